// The options of a nearest-neighbour search drawn at random against brute force: probe counts,
// refine factors, distance bounds, indexed-only searches, k beyond the rows, the filter before
// or after the search, batch sizes and the distance column, over every index kind and float
// metric, with and without stable row ids, through deletes, compactions and appends around the
// index build. bench/vector_options/run.sh runs more seeds.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/scan/vector_search_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/linalg/distance_order.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

constexpr int kWidth = 4;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Stored {
  int64_t id;
  std::vector<float> vec;
};

// Vectors spread over [-10, 10]; every ninth repeats an earlier one, so that distances tie, and
// about one in twenty holds a NaN, which gives it no distance under any metric.
std::vector<Stored> stored_rows(int64_t first, int n, std::mt19937& rng) {
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  std::vector<Stored> rows;
  for (int i = 0; i < n; ++i) {
    Stored r{first + i, {}};
    for (int c = 0; c < kWidth; ++c) r.vec.push_back(coord(rng));
    if (i >= 9 && i % 9 == 0) r.vec = rows[static_cast<size_t>(i / 9)].vec;
    if (rng() % 20 == 0) r.vec[rng() % kWidth] = kNaN;
    rows.push_back(std::move(r));
  }
  return rows;
}

arrow::RecordBatch stored_batch(const std::vector<Stored>& rows) {
  std::vector<int64_t> ids;
  std::vector<float> values;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    values.insert(values.end(), r.vec.begin(), r.vec.end());
  }
  auto vectors = fsl_f32(values, kWidth);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("vec", vectors->type(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vectors});
}

constexpr const char* kKinds[] = {"none",          "IVF_FLAT",    "IVF_PQ",     "IVF_SQ",
                                  "IVF_HNSW_FLAT", "IVF_HNSW_SQ", "IVF_HNSW_PQ"};
constexpr DistanceType kMetrics[] = {DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot};

// Distances an index stores exactly (the others are quantized until refined).
bool exact_distances(const std::string& kind) {
  return kind == "IVF_FLAT" || kind == "IVF_HNSW_FLAT";
}

Result<std::shared_ptr<Dataset>> build_index(std::shared_ptr<Dataset> ds, const std::string& kind,
                                             DistanceType metric, size_t partitions) {
  auto params = small_index_params(kind, metric, partitions);
  CreateIndexBuilder builder(ds, {"vec"}, IndexType::kVector, params);
  builder.name = "vec_idx";
  TRY(builder.execute());
  return builder.dataset;
}

// The table, the rows it should hold by id, and the ids its index covers.
struct Table {
  std::shared_ptr<Dataset> ds;
  std::map<int64_t, Stored> model;
  std::set<int64_t> indexed;
  std::string kind;
  DistanceType metric = DistanceType::kL2;
  size_t partitions = 1;
  int64_t next_id = 0;
};

std::string id_filter(std::mt19937& rng) {
  const int m = 2 + static_cast<int>(rng() % 4);
  return fmt::format("id % {} = {}", m, rng() % m);
}

bool passes_id_filter(const std::string& f, int64_t id) {
  long m = 0, r = 0;
  EXPECT_EQ(std::sscanf(f.c_str(), "id %% %ld = %ld", &m, &r), 2) << f;
  return m > 0 && id % m == r;
}

Result<Table> random_table(std::mt19937& rng, uint32_t seed, bool stable, std::string* story) {
  Table t;
  t.kind = kKinds[rng() % std::size(kKinds)];
  t.metric = kMetrics[rng() % std::size(kMetrics)];
  t.partitions = 1 + rng() % 4;
  auto add = [&](int n) {
    auto rows = stored_rows(t.next_id, n, rng);
    for (const auto& r : rows) t.model[r.id] = r;
    t.next_id += n;
    return stored_batch(rows);
  };
  const std::string uri = fmt::format("memory:///vector_options/{}_{}", seed, stable);
  const uint64_t per_file = 20 + rng() % 60;
  TRY_ASSIGN(t.ds, testing::create_table(uri, {add(40 + static_cast<int>(rng() % 80))}, per_file,
                                         Session::make_default(), stable));
  *story += fmt::format("{} under {}, {} partitions, {} rows of at most {} a file", t.kind,
                        linalg::to_string(t.metric), t.partitions, t.next_id, per_file);
  // Deletes, appends and compactions before the build; deletes and compactions after it (the
  // index remapped), then appends the index does not cover.
  auto mutate = [&](int step, bool appends) -> Result<void> {
    switch (step) {
      case 0: {
        const std::string f = id_filter(rng);
        TRY_ASSIGN(auto out, delete_rows(t.ds, f));
        t.ds = out.new_dataset;
        std::erase_if(t.model, [&](const auto& e) { return passes_id_filter(f, e.first); });
        *story += ", delete " + f;
        return {};
      }
      case 1: {
        optimize::CompactionSettings settings;
        settings.target_rows = 20 + rng() % 200;
        TRY(optimize::compact_dataset(t.ds, settings));
        *story += ", compact";
        return {};
      }
      default: {
        if (!appends) return {};
        const int n = 3 + static_cast<int>(rng() % 30);
        TRY_ASSIGN(t.ds, testing::append_table(t.ds, {add(n)}, per_file));
        *story += fmt::format(", append {}", n);
        return {};
      }
    }
  };
  for (int s = static_cast<int>(rng() % 3); s > 0; --s) TRY(mutate(rng() % 3, true));
  if (t.kind != "none" && t.model.size() >= 30) {
    TRY_ASSIGN(t.ds, build_index(t.ds, t.kind, t.metric, t.partitions));
    for (const auto& [id, row] : t.model) t.indexed.insert(id);
    *story += ", build";
    for (int s = static_cast<int>(rng() % 3); s > 0; --s) TRY(mutate(rng() % 2, false));
    std::erase_if(t.indexed, [&](int64_t id) { return !t.model.contains(id); });
  } else {
    t.kind = "none";
  }
  for (int s = static_cast<int>(rng() % 3); s > 0; --s) TRY(mutate(2, true));
  return t;
}

struct Hit {
  int64_t id;
  uint64_t row_id;
  float distance;
};

struct Outcome {
  uint64_t searches = 0;
  uint64_t refused = 0;
  std::vector<std::string> failures;
};

Result<std::vector<Hit>> run(const std::shared_ptr<Dataset>& ds, ScanRequest req,
                             std::vector<std::string>* names = nullptr) {
  req.columns = {"id"};
  req.with_row_id = true;
  TRY_ASSIGN(auto batch, scan_all(ds, req));
  if (names) {
    for (const auto& f : batch.schema()->fields()) names->push_back(f.name());
  }
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  const auto& rows = batch.column_by_name("_rowid")->as<arrow::UInt64Array>();
  const auto distance = batch.column_by_name("_distance");
  std::vector<Hit> out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    out.push_back({ids.value(i), rows.value(i),
                   distance ? distance->as<arrow::Float32Array>().value(i) : kNaN});
  }
  return out;
}

// The partitions the index searches of the plan reported, summed over its index search nodes.
int64_t partitions_searched(const query::exec::ExecutionPlanRef& plan) {
  int64_t sum = 0;
  if (plan->name() == "ANNSubIndexExec") {
    sum += plan->metrics().value().sum_by_name("partitions_searched").value_or(0);
  }
  for (const auto& child : plan->children()) sum += partitions_searched(child);
  return sum;
}

// Runs the search's plan and counts the partitions it searched.
Result<int64_t> probes_of(const std::shared_ptr<Dataset>& ds, ScanRequest req) {
  req.columns = {"id"};
  TRY_ASSIGN(auto plan, plan_scan(ds, req));
  sql::PlanExecutionOptions options;
  options.skip_summary = true;
  TRY_ASSIGN(auto stream, sql::execute_plan(plan, options));
  if (auto rows = query::exec::collect_stream(*stream); !rows) {
    return fail(TorvoError::internal(rows.error().to_string()));
  }
  return partitions_searched(plan);
}

std::string hits_text(const std::vector<Hit>& hits) {
  std::vector<std::string> parts;
  for (const auto& h : hits) parts.push_back(fmt::format("{}@{}", h.id, h.distance));
  return fmt::format("[{}]", fmt::join(parts, ","));
}

bool near(double got, double want) {
  return std::abs(got - want) <= 1e-3 * std::max(1.0, std::abs(want));
}

void random_searches(uint32_t seed, bool stable, Outcome& outcome) {
  std::mt19937 rng(seed);
  std::string story = fmt::format("seed {}, stable row ids {}: ", seed, stable);
  auto made = random_table(rng, seed, stable, &story);
  if (!made) {
    outcome.failures.push_back(story + ": building the table failed: " + made.error().to_string());
    return;
  }
  const Table& t = *made;
  // The rows as a full scan reads them.
  ScanRequest all_rows;
  auto live = run(t.ds, all_rows);
  if (!live || live->size() != t.model.size()) {
    outcome.failures.push_back(story + ": the full scan lost rows");
    return;
  }
  std::map<int64_t, uint64_t> row_id;
  for (const auto& h : *live) row_id[h.id] = h.row_id;
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  for (int q = 0; q < 10; ++q) {
    std::vector<float> key(kWidth);
    for (auto& x : key) x = coord(rng);
    if (rng() % 4 == 0 && !t.model.empty()) {
      key = t.model.begin()->second.vec;  // a stored vector: distance 0
    }
    for (auto& x : key) x = std::isnan(x) ? 1.0f : x;
    const size_t rows = t.model.size();
    const size_t pick = rng() % 8;
    const size_t k = pick == 0   ? rows + 1 + rng() % 20
                     : pick == 1 ? 1
                                 : 1 + rng() % std::max<size_t>(rows, 1);
    ScanRequest req;
    auto set = set_vector_query(req, *t.ds, "vec", arrow::Float32Array::from_values(key), k);
    if (!set) {
      outcome.failures.push_back(story + ": the query was refused: " + set.error().to_string());
      return;
    }
    Query& n = *req.nearest;
    n.metric_type = t.metric;
    n.use_index = rng() % 5 != 0;
    const bool indexed = t.kind != "none" && n.use_index;
    // Probes: every partition, or a bound below it (the maximum may sit under the minimum).
    const bool full_probe = rng() % 3 != 0;
    if (full_probe) {
      n.minimum_nprobes = t.partitions + rng() % 3;
      if (rng() % 2) n.maximum_nprobes = n.minimum_nprobes + rng() % 3;
    } else {
      n.minimum_nprobes = 1 + rng() % 3;
      n.maximum_nprobes = 1 + rng() % std::max<size_t>(1, t.partitions - 1);
    }
    if (rng() % 2) {
      n.refine_factor =
          rng() % 3 == 0 ? static_cast<uint32_t>(std::max<size_t>(rows, 1)) : 1 + rng() % 4;
    }
    // The graph's beam: wide enough to reach every row, or drawn small (below k it is refused).
    const size_t wanted = k * n.refine_factor.value_or(1);
    n.ef = rng() % 4 == 0 ? 1 + rng() % 20 : full_probe ? rows * rows : wanted + rng() % 20;
    const bool hnsw = indexed && t.kind.starts_with("IVF_HNSW");
    req.fast_search = rng() % 4 == 0;
    const bool with_filter = rng() % 3 == 0;
    const std::string filter = with_filter ? id_filter(rng) : std::string();
    if (with_filter) req.filter = filter;
    req.prefilter = rng() % 2 == 0;

    // The distance of every row the search may answer, in double precision (NaN: none).
    std::map<int64_t, double> oracle;
    for (const auto& [id, row] : t.model) {
      if (req.fast_search && (!indexed || !t.indexed.contains(id))) continue;
      if (with_filter && req.prefilter && !passes_id_filter(filter, id)) continue;
      oracle[id] = distance(t.metric, key, row.vec);
    }
    std::vector<double> sorted;
    for (const auto& [id, d] : oracle) {
      if (!std::isnan(d)) sorted.push_back(d);
    }
    std::sort(sorted.begin(), sorted.end());
    // On the exact path, every row's distance as the engine computes it in single precision.
    std::map<int64_t, float> engine;
    if (!indexed && !t.model.empty()) {
      ScanRequest every;
      auto all = set_vector_query(every, *t.ds, "vec", arrow::Float32Array::from_values(key), rows);
      ASSERT_TRUE(all) << all.error().to_string();
      every.nearest->metric_type = t.metric;
      every.nearest->use_index = false;
      auto hits = run(t.ds, every);
      ASSERT_TRUE(hits) << hits.error().to_string();
      for (const auto& h : *hits) engine[h.id] = h.distance;
    }
    // Bounds at a midpoint between distances far enough apart that rounding cannot move a row
    // across; on the exact path also at a row's own distance, where the lower end keeps the row
    // and the upper end drops it.
    auto bound = [&]() -> std::optional<float> {
      const uint32_t b = rng() % 8;
      if (sorted.empty() || b >= 5) return std::nullopt;
      if (b == 4) return rng() % 2 ? std::numeric_limits<float>::infinity() : -1e30f;
      const size_t i = rng() % sorted.size();
      if (b == 3 && !engine.empty()) {
        return std::next(engine.begin(), static_cast<ptrdiff_t>(i % engine.size()))->second;
      }
      if (i + 1 < sorted.size() && sorted[i + 1] - sorted[i] > 1e-2 * std::max(1.0, sorted[i])) {
        return static_cast<float>((sorted[i] + sorted[i + 1]) / 2);
      }
      return std::nullopt;
    };
    n.lower_bound = bound();
    n.upper_bound = bound();
    if (n.lower_bound && n.upper_bound && *n.lower_bound > *n.upper_bound && rng() % 2) {
      std::swap(n.lower_bound, n.upper_bound);
    }
    const bool bounded = n.lower_bound || n.upper_bound;
    const std::string what =
        fmt::format("{}; query {} k {}{} nprobes {}..{} ef {} refine {}{}{}{} bounds [{}, {})",
                    story, q, k, n.use_index ? "" : " exact", n.minimum_nprobes,
                    n.maximum_nprobes ? std::to_string(*n.maximum_nprobes) : "-", *n.ef,
                    n.refine_factor ? std::to_string(*n.refine_factor) : "-",
                    req.fast_search ? " fast_search" : "", with_filter ? ", filter " + filter : "",
                    req.prefilter ? " before" : " after",
                    n.lower_bound ? fmt::format("{}", *n.lower_bound) : "-",
                    n.upper_bound ? fmt::format("{}", *n.upper_bound) : "-");
    ++outcome.searches;
    auto got = run(t.ds, req);
    if (!got && hnsw && *n.ef < wanted &&
        got.error().to_string().find("ef must be greater than or equal to k") !=
            std::string::npos) {
      ++outcome.refused;
      continue;
    }
    if (!got) {
      outcome.failures.push_back(what + ": failed: " + got.error().to_string());
      continue;
    }
    const auto fail = [&](const std::string& why) {
      outcome.failures.push_back(fmt::format("{}: {}: got {}", what, why, hits_text(*got)));
    };
    // What holds of every answer: rows of the table at their own row ids, once each, passing the
    // filter, at most k, ascending by distance and then row id, every distance within the bounds.
    const bool exact = !indexed || exact_distances(t.kind) || n.refine_factor.has_value();
    std::set<int64_t> seen;
    bool sound = got->size() <= k;
    for (size_t i = 0; i < got->size() && sound; ++i) {
      const Hit& h = (*got)[i];
      const auto at = oracle.find(h.id);
      sound = seen.insert(h.id).second && at != oracle.end() && row_id.at(h.id) == h.row_id &&
              !std::isnan(h.distance) && (!with_filter || passes_id_filter(filter, h.id)) &&
              (!n.lower_bound || h.distance >= *n.lower_bound) &&
              (!n.upper_bound || h.distance < *n.upper_bound) &&
              (!exact || near(h.distance, at->second));
      if (i > 0) {
        const Hit& p = (*got)[i - 1];
        sound &= linalg::total_order_less(p.distance, h.distance) ||
                 (p.distance == h.distance && p.row_id < h.row_id);
      }
    }
    if (!sound) {
      fail("a row that should not be there, out of order or at a wrong distance");
      continue;
    }
    // The answer is the brute force one where the search looks at every row it may: an exact
    // search, or every partition probed with distances exact or refined over all candidates
    // (quantized distances decide which rows pass the bounds before the refine does).
    const bool refined_all = n.refine_factor && k * *n.refine_factor >= rows;
    const bool whole = !indexed || (full_probe && (!hnsw || *n.ef >= rows) &&
                                    (exact_distances(t.kind) || (refined_all && !bounded)));
    if (whole) {
      // The k nearest within the bounds, ties by row id; a filter after the search then keeps
      // those that pass.
      std::vector<std::tuple<double, uint64_t, int64_t>> ranked;
      size_t at_bound = 0;
      for (const auto& [id, d] : oracle) {
        if (std::isnan(d)) continue;
        const auto exact_at = engine.find(id);
        const bool known = exact_at != engine.end();
        const bool on_bound = !known && ((n.lower_bound && near(d, *n.lower_bound)) ||
                                         (n.upper_bound && near(d, *n.upper_bound)));
        const float f = known ? exact_at->second : static_cast<float>(d);
        if (!on_bound &&
            ((n.lower_bound && f < *n.lower_bound) || (n.upper_bound && f >= *n.upper_bound))) {
          continue;
        }
        at_bound += on_bound;
        ranked.emplace_back(d, row_id.at(id), id);
      }
      std::sort(ranked.begin(), ranked.end());
      // Rows at a bound in single precision (the engine's distance decides) or a near tie at the
      // k-th place leave which rows come out open.
      const bool open = at_bound > 0 || (ranked.size() > k &&
                                         std::get<0>(ranked[k]) != std::get<0>(ranked[k - 1]) &&
                                         near(std::get<0>(ranked[k]), std::get<0>(ranked[k - 1])));
      if (ranked.size() > k) ranked.resize(k);
      if (with_filter && !req.prefilter) {
        std::erase_if(ranked,
                      [&](const auto& r) { return !passes_id_filter(filter, std::get<2>(r)); });
      }
      bool same = open || got->size() == ranked.size();
      const auto d_at = [&](size_t i) { return std::get<0>(ranked[i]); };
      for (size_t i = 0; same && !open && i < got->size(); ++i) {
        // A row whose distance no neighbour nearly shares is the one at its place.
        const bool alone = (i == 0 || !near(d_at(i - 1), d_at(i))) &&
                           (i + 1 == ranked.size() || !near(d_at(i + 1), d_at(i)));
        same =
            near((*got)[i].distance, d_at(i)) && (!alone || (*got)[i].id == std::get<2>(ranked[i]));
      }
      if (!same) {
        std::vector<std::string> w;
        for (const auto& r : ranked)
          w.push_back(fmt::format("{}@{}", std::get<2>(r), std::get<0>(r)));
        fail(fmt::format("want [{}]", fmt::join(w, ",")));
        continue;
      }
    }
    // The probes stay within the maximum, and a full probe searches every partition (of an
    // index that still covers a live row: with none, nothing is searched).
    if (indexed && !req.fast_search && (n.maximum_nprobes || full_probe)) {
      auto probes = probes_of(t.ds, req);
      const auto most = static_cast<int64_t>(n.maximum_nprobes.value_or(t.partitions));
      const auto every = static_cast<int64_t>(t.partitions);
      if (!probes || *probes > std::min(most, every) ||
          (full_probe && !t.indexed.empty() && *probes != every)) {
        fail(fmt::format("{} partitions searched of {}",
                         probes ? std::to_string(*probes) : probes.error().to_string(), every));
      }
    }
    // Knobs that must not change the answer: the batch size, and leaving the distance out of
    // the output.
    if (q % 3 == 0) {
      ScanRequest batched = req;
      batched.batch_size = static_cast<uint32_t>(1 + rng() % 7);
      auto again = run(t.ds, batched);
      bool equal = again && again->size() == got->size();
      for (size_t i = 0; equal && i < got->size(); ++i) {
        equal = (*again)[i].id == (*got)[i].id && (*again)[i].distance == (*got)[i].distance;
      }
      if (!equal)
        fail("batches of " + std::to_string(*batched.batch_size) + " gave another answer");
    }
    if (q % 3 == 1) {
      ScanRequest bare = req;
      bare.score_columns = false;
      std::vector<std::string> names;
      auto again = run(t.ds, bare, &names);
      bool equal = again && again->size() == got->size() &&
                   names == std::vector<std::string>{"id", "_rowid"};
      for (size_t i = 0; equal && i < got->size(); ++i) equal = (*again)[i].id == (*got)[i].id;
      if (!equal) {
        fail(fmt::format("without the distance column: [{}] {}", fmt::join(names, ","),
                         again ? hits_text(*again) : again.error().to_string()));
      }
    }
  }
  // Settings refused with a clear error, never a search.
  ScanRequest req;
  auto set = set_vector_query(req, *t.ds, "vec",
                              arrow::Float32Array::from_values(std::vector<float>{1, 2, 3, 4}), 3);
  ASSERT_TRUE(set) << set.error().to_string();
  struct Refusal {
    std::function<void(Query&)> set;
    std::string text;
    bool or_answer = false;  // an answer is right too
  };
  const Refusal refusals[] = {
      {[](Query& n) { n.maximum_nprobes = 0; }, "maximum_nprobes must be positive"},
      {[](Query& n) { n.lower_bound = kNaN; }, "lower_bound must be a number, not NaN"},
      {[](Query& n) { n.upper_bound = kNaN; }, "upper_bound must be a number, not NaN"},
      {[](Query& n) { n.k = 0; }, "k must be positive"},
      // Only an index multiplies k by the factor; an exact search never looks at it. An index
      // none of whose rows are live any more may be passed over for the exact search.
      {[](Query& n) { n.refine_factor = 0; },
       t.kind == "none" ? std::string() : "Refine factor cannot be zero",
       t.kind != "none" && t.indexed.empty()},
  };
  for (const auto& r : refusals) {
    ScanRequest bad = req;
    r.set(*bad.nearest);
    auto out = run(t.ds, bad);
    if (r.text.empty()) {
      if (!out) {
        outcome.failures.push_back(story + ": refused without cause: " + out.error().to_string());
      }
      continue;
    }
    if (out && r.or_answer) continue;
    ++outcome.refused;
    if (out || out.error().to_string().find(r.text) == std::string::npos) {
      outcome.failures.push_back(fmt::format("{}: want the refusal \"{}\", got {}", story, r.text,
                                             out ? hits_text(*out) : out.error().to_string()));
    }
  }
}

// Seeds [VECTOR_OPTIONS_START, + VECTOR_OPTIONS_SEEDS), 60 from 0 unless set.
TEST(VectorOptionsRandom, SearchOptionsAgreeWithBruteForce) {
  const auto start = static_cast<uint32_t>(env_or("VECTOR_OPTIONS_START", 0));
  const auto seeds = static_cast<uint32_t>(env_or("VECTOR_OPTIONS_SEEDS", 60));
  Outcome outcome;
  for (uint32_t seed = start; seed < start + seeds; ++seed) {
    for (bool stable : {false, true}) random_searches(seed, stable, outcome);
  }
  std::cout << fmt::format("{} searches and {} refusals over {} seeds, {} wrong\n",
                           outcome.searches, outcome.refused, seeds, outcome.failures.size());
  for (size_t i = 0; i < std::min<size_t>(outcome.failures.size(), 20); ++i) {
    ADD_FAILURE() << outcome.failures[i];
  }
  EXPECT_TRUE(outcome.failures.empty());
}

}  // namespace
}  // namespace torvo::scan
