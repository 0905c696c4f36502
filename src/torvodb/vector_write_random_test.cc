// Adds of vectors holding NaN, infinities and zeros, with the NaN check on and off, then searches
// of what was written under every float metric, with batch limits, timeouts and indexed-only
// searches drawn at random, against brute force (bench/vector_options/run.sh runs more seeds).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "torvo/linalg/distance_order.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/table.h"
#include "torvodb/table_indices.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

constexpr int kDim = 3;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row as the test models it: `vec` is the column that is searched and checked for NaN, `multi`
// holds the one or two sub-vectors of the list column "mv".
struct Row {
  int64_t id;
  std::vector<float> vec;
  std::vector<std::vector<float>> multi;
};

// A value: mostly a number, sometimes a zero, an infinity of either sign or (with `nan`) a NaN.
float special(std::mt19937& rng, bool nan) {
  std::normal_distribution<float> number(0.0f, 2.0f);
  // Out of 100 picks, 0-74 give a number, 75-84 zero, 85-89 plus infinity, 90-94 minus infinity
  // and 95-99 a NaN of either sign, or one more number when NaN is not allowed.
  const uint32_t pick = rng() % 100;
  return pick < 75   ? number(rng)
         : pick < 85 ? 0.0f
         : pick < 90 ? kInf
         : pick < 95 ? -kInf
         : nan       ? (rng() % 2 ? kNaN : -kNaN)
                     : number(rng);
}

// Ids run on from `first` without gaps, which lets the caller hand out the next free id by adding
// `n`. All randomness comes from `rng`, so the order of draws here is part of what a seed means.
std::vector<Row> make_rows(std::mt19937& rng, int64_t first, int n, bool nan) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    Row r{first + i, std::vector<float>(kDim), {}};
    // Special values in about one vector of four, so that most rows stay searchable.
    const bool odd = rng() % 4 == 0;
    // The draw for `odd` gates NaN only: a vector that is not picked can still hold zeros and
    // infinities.
    for (auto& x : r.vec) x = odd ? special(rng, nan) : special(rng, false);
    r.multi.resize(1 + rng() % 2);
    for (auto& v : r.multi) {
      v.resize(kDim);
      // Sub-vectors skip the `odd` draw, so with `nan` set any of them may hold a NaN, even in a
      // row whose `vec` has none.
      for (auto& x : v) x = special(rng, nan);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Flattens the rows into one batch with the columns "id", "vec" and "mv". The values of each
// vector column lie end to end in a single float array, so every vector must have exactly kDim
// values for the fixed-size lists to line up.
arrow::RecordBatch rows_batch(const std::vector<Row>& rows) {
  std::vector<int64_t> ids;
  std::vector<float> flat, multi;
  std::vector<int32_t> offsets{0};
  for (const auto& r : rows) {
    ids.push_back(r.id);
    flat.insert(flat.end(), r.vec.begin(), r.vec.end());
    for (const auto& v : r.multi) multi.insert(multi.end(), v.begin(), v.end());
    // Offsets count sub-vectors, not floats: rows with two sub-vectors and then one give {0, 2, 3}
    // over nine floats.
    offsets.push_back(offsets.back() + static_cast<int32_t>(r.multi.size()));
  }
  const arrow::Field item("item", arrow::DataType::float32(), true);
  auto vec = *arrow::FixedSizeListArray::make(item, kDim, arrow::Float32Array::from_values(flat));
  auto sub = *arrow::FixedSizeListArray::make(item, kDim, arrow::Float32Array::from_values(multi));
  auto mv = *arrow::ListArray::make(arrow::Field("item", sub->type(), true),
                                    arrow::Buffer::from_vector(offsets), sub);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true),
                                     arrow::Field("vec", vec->type(), true),
                                     arrow::Field("mv", mv->type(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec, mv});
}

// Looks at `vec` alone. A NaN that is only in `multi` does not count, so the test expects such a
// row to be accepted even with the check on.
bool holds_nan(const Row& r) {
  return std::any_of(r.vec.begin(), r.vec.end(), [](float x) { return std::isnan(x); });
}

// The reference distance, worked out in double from the definition. A result of NaN means that the
// row has no distance, and the caller drops it from the expected answer.
double oracle_distance(const std::string& metric, const std::vector<float>& q,
                       const std::vector<float>& v) {
  double dot = 0, qq = 0, vv = 0, l2 = 0;
  for (int i = 0; i < kDim; ++i) {
    dot += double{q[i]} * v[i];
    qq += double{q[i]} * q[i];
    vv += double{v[i]} * v[i];
    l2 += (double{q[i]} - v[i]) * (double{q[i]} - v[i]);
  }
  if (metric == "l2") return l2;
  // A zero vector makes this 0/0, and a vector with an infinity makes it infinity over infinity or
  // worse. Both come out as NaN, so under cosine such rows are not expected back.
  if (metric == "cosine") return 1.0 - dot / (std::sqrt(qq) * std::sqrt(vv));
  // One infinity in `v` gives a distance of plus or minus infinity; two that pull in opposite
  // directions under the key's signs sum to NaN.
  return 1.0 - dot;
}

// Totals shared by all seeds of a run. Failures are collected as text instead of being raised at
// once, so one bad seed does not stop the others.
struct Outcome {
  uint64_t adds = 0, refused_adds = 0, searches = 0, timeouts = 0;
  std::vector<std::string> failures;
};

struct Answer {
  std::vector<int64_t> ids;
  std::vector<float> distances;  // empty when the answer has no _distance column
  std::vector<int64_t> batch_rows;
  // Starts as true and is set by each batch that arrives, so an answer without batches keeps true.
  // The check of the answer allows for that when there are no ids.
  bool has_distances = true;
};

Result<Answer> run_query(const NativeTable& table, const TableQuery& q,
                         const QueryRunOptions& options) {
  TRY_ASSIGN(auto stream, table.query(q, options));
  Answer out;
  while (true) {
    auto item = stream->next();
    if (!item) return fail(from_query(item.error()));
    if (!*item) return out;
    out.batch_rows.push_back((*item)->num_rows());
    const auto& ids = (*item)->column_by_name("id")->as<arrow::Int64Array>();
    const auto distances = (*item)->column_by_name("_distance");
    out.has_distances = distances != nullptr;
    for (int64_t i = 0; i < ids.length(); ++i) {
      out.ids.push_back(ids.value(i));
      if (distances) out.distances.push_back(distances->as<arrow::Float32Array>().value(i));
    }
  }
}

// Runs one seed: creates a table, adds batches to it while `model` mirrors what it should hold,
// then compares searches with a brute-force answer from `model`. Every choice is drawn from one
// generator in a fixed order, so adding or moving a draw changes what all existing seeds do.
void random_writes(uint32_t seed, const fs::path& dir, Outcome& outcome) {
  std::mt19937 rng(seed);
  // Grows with each step and starts every failure message, so a message lists the steps that led
  // up to it.
  std::string story = fmt::format("seed {}: ", seed);
  auto db = testing::connect_to(dir);
  std::map<int64_t, Row> model;
  int64_t next_id = 0;
  auto first = make_rows(rng, 0, 30 + static_cast<int>(rng() % 30), false);
  for (const auto& r : first) model[r.id] = r;
  next_id = static_cast<int64_t>(first.size());
  auto table = testing::create_from(*db, fmt::format("t{}", seed), {rows_batch(first)});
  // create_from has already recorded the failure.
  if (!table) return;
  std::set<int64_t> indexed;
  const bool with_index = rng() % 2 == 0;
  const int adds = 2 + static_cast<int>(rng() % 4);
  for (int a = 0; a < adds; ++a) {
    // There are 2 to 5 adds, so the index is built before add 1 or 2. At least one add goes before
    // it and one after it, as with 5 adds: 0 and 1 before, 2 to 4 after.
    if (with_index && a == adds / 2) {
      // An index over what is there by now; later adds are rows it does not cover.
      CreateIndexRequest index;
      index.index.kind = IndexKind::Kind::kIvfFlat;
      index.columns = {"vec"};
      index.index.vector.num_partitions = 2;
      auto made = table->create_index(index);
      if (!made) {
        outcome.failures.push_back(story + "the index build failed: " + made.error().to_string());
        return;
      }
      // A snapshot of the ids at build time. Rows added later stay out of it, and this is how
      // indexed-only searches know what to expect.
      for (const auto& [id, row] : model) indexed.insert(id);
      story += "index, ";
    }
    const int n = 1 + static_cast<int>(rng() % 20);
    auto rows = make_rows(rng, next_id, n, true);
    const bool skip = rng() % 2 == 0;
    // Decides, together with `skip`, whether the add must be refused. It is taken over all rows
    // before they are split into batches, since the add succeeds or fails as a whole.
    const bool nan = std::any_of(rows.begin(), rows.end(), holds_nan);
    AddRequest add;
    // Several batches and write partitions: a NaN in one fails the whole add.
    std::vector<arrow::RecordBatch> batches;
    for (size_t at = 0; at < rows.size();) {
      // Batches have 1 to 8 rows, and the last is cut to what remains.
      const size_t len = std::min(rows.size() - at, size_t{1} + rng() % 8);
      batches.push_back(
          rows_batch(std::vector<Row>(rows.begin() + static_cast<ptrdiff_t>(at),
                                      rows.begin() + static_cast<ptrdiff_t>(at + len))));
      at += len;
    }
    add.data = std::make_shared<BatchListSource>(batches);
    add.skip_nan_check = skip;
    if (rng() % 2) add.write_parallelism = 1 + rng() % 3;
    const std::string what =
        fmt::format("{}add {} of {} rows in {} batches{}{}", story, a, n, batches.size(),
                    nan ? " holding NaN" : "", skip ? ", NaN check skipped" : "");
    ++outcome.adds;
    auto added = table->add(add);
    if (nan && !skip) {
      ++outcome.refused_adds;
      if (added) {
        outcome.failures.push_back(what + ": written although the check is on");
        return;
      }
      // A refusal with the wrong message is noted, but the run goes on: the model is unchanged
      // either way, and the row count below still checks that nothing was written.
      if (added.error().to_string().find("Vector column contains NaN values") ==
          std::string::npos) {
        outcome.failures.push_back(what + ": refused with " + added.error().to_string());
      }
    } else if (!added) {
      outcome.failures.push_back(what + ": failed: " + added.error().to_string());
      return;
    } else {
      for (const auto& r : rows) model[r.id] = r;
      // Moves only after a successful add, so the ids of a refused add are used again by the next
      // one and stay unique in the table.
      next_id += n;
    }
    story += fmt::format("add {}{}{}{}, ", n, nan ? " NaN" : "", skip ? " skip" : "",
                         nan && !skip ? " refused" : "");
    // A refused add writes nothing; a skipped check writes every row, NaN included.
    auto counted = table->count_rows();
    if (!counted || *counted != model.size()) {
      outcome.failures.push_back(fmt::format(
          "{}: the table holds {} rows, want {}", what,
          counted ? std::to_string(*counted) : counted.error().to_string(), model.size()));
      return;
    }
  }
  const char* metrics[] = {"l2", "cosine", "dot"};
  for (int s = 0; s < 6; ++s) {
    std::vector<float> key(kDim);
    std::normal_distribution<float> number(0.0f, 2.0f);
    for (auto& x : key) x = number(rng);
    const std::string metric = metrics[rng() % 3];
    TableQuery q;
    q.selection.value = ColumnSelection::Columns{"id"};
    q.nearest = VectorSearch{"vec", {arrow::Float32Array::from_values(key)}};
    q.nearest->metric = metric;
    q.nearest->use_index = rng() % 2 == 0;
    q.indexed_only = !indexed.empty() && rng() % 3 == 0;
    // Indexed-only goes through the index even when use_index is off. Without an index both
    // settings leave a plain scan, and any metric will do.
    const bool through_index = !indexed.empty() && (q.nearest->use_index || q.indexed_only);
    if (through_index && metric != "l2") continue;  // the index measures l2
    // The limit is never below the number of rows, so the whole answer can be compared as a set,
    // with no cut-off among near-equal distances.
    q.limit = model.size() + rng() % 5;
    // Without the automatic score column the answer holds _distance only where the selection
    // names it; the rows and their order stay as they are.
    q.no_auto_score_columns = rng() % 3 == 0;
    const bool names_distance = q.no_auto_score_columns && rng() % 2 == 0;
    if (names_distance) q.selection.value = ColumnSelection::Columns{"id", "_distance"};
    const bool wants_distances = !q.no_auto_score_columns || names_distance;
    QueryRunOptions options;
    const uint32_t batch_pick = rng() % 4;
    // 0 stands for no limit in the check further down; the other picks give 1, or 2 to 11 rows.
    options.max_batch_rows = batch_pick == 0 ? 0 : batch_pick == 1 ? 1 : 2 + rng() % 10;
    // No timeout, none at all, one no search meets, one a search may or may not meet, an hour.
    const uint32_t timeout_pick = rng() % 5;
    // A pick of 4 sets nothing, which leaves the search without a timeout.
    if (timeout_pick == 0) options.timeout = std::chrono::nanoseconds(0);
    if (timeout_pick == 1) options.timeout = std::chrono::nanoseconds(1 + rng() % 1000);
    if (timeout_pick == 2) options.timeout = std::chrono::microseconds(50 + rng() % 2000);
    if (timeout_pick == 3) options.timeout = std::chrono::hours(1);
    const std::string what = fmt::format(
        "{}search {} under {}{}{}{}, batches of {}, timeout {}", story, s, metric,
        q.nearest->use_index ? "" : " exact", q.indexed_only ? " indexed only" : "",
        q.no_auto_score_columns ? (names_distance ? ", _distance selected" : ", no score column")
                                : "",
        options.max_batch_rows,
        options.timeout ? fmt::format("{} s {} ns", options.timeout->whole_seconds(),
                                      options.timeout->subsec_nanoseconds())
                        : "none");
    ++outcome.searches;
    auto got = run_query(*table, q, options);
    if (!got) {
      // A timeout error is a valid result for any limit under an hour, and so is an answer in
      // time. With an hour or no limit at all, the same error counts as a failure.
      if (options.timeout && *options.timeout < std::chrono::hours(1) &&
          got.error().to_string().find("Query timeout after") != std::string::npos) {
        ++outcome.timeouts;
        continue;
      }
      outcome.failures.push_back(what + ": failed: " + got.error().to_string());
      continue;
    }
    // Every row with a distance (only those the index covers when the search is indexed only),
    // each at its distance, in the total order of distances; none twice; no batch over the
    // limit.
    std::map<int64_t, double> want;
    for (const auto& [id, row] : model) {
      if (q.indexed_only && !indexed.contains(id)) continue;
      const double d = oracle_distance(metric, key, row.vec);
      // Rows without a distance (a NaN in the vector, or a zero vector under cosine) must not be
      // returned, so they are left out here and would fail the lookup below.
      if (!std::isnan(d)) want[id] = d;
    }
    // A vector with an infinity has no place among an index's partitions: an indexed search
    // answers the rows at a finite distance, and may leave the others out.
    size_t left_out = 0;
    if (through_index) {
      for (const auto& [id, d] : want) {
        // Counts the rows at infinity that are really absent. If 50 rows are wanted, 3 of them at
        // infinity, and one of those 3 comes back, left_out is 2 and the answer must have 48 ids.
        left_out +=
            std::isinf(d) && std::find(got->ids.begin(), got->ids.end(), id) == got->ids.end();
      }
    }
    // Equal counts, together with no repeated id and no unknown id in the loop below, prove that
    // the answer is exactly the wanted set.
    bool sound = got->ids.size() + left_out == want.size() &&
                 got->has_distances == (wants_distances || got->ids.empty());
    std::set<int64_t> seen;
    // Stops at the first bad row. Every earlier id is therefore known to be in `want`, which the
    // want.at() lookup of the previous row relies on.
    for (size_t i = 0; sound && i < got->ids.size(); ++i) {
      const auto it = want.find(got->ids[i]);
      if (!got->has_distances) {
        // No distance column: the rows still come in the order of their distances.
        sound = seen.insert(got->ids[i]).second && it != want.end();
        if (sound && i > 0) {
          const double prev = want.at(got->ids[i - 1]);
          // Neighbours closer than the float error may come in either order: after 20 the slack is
          // 0.02, so 19.99 passes and 19.97 does not. An infinite `prev` gets no slack, because
          // infinity minus infinity is NaN and would fail every comparison.
          const double slack = std::isfinite(prev) ? 1e-3 * std::max(1.0, std::abs(prev)) : 0.0;
          sound = it->second == prev || it->second >= prev - slack;
        }
        continue;
      }
      const float d = got->distances[i];
      // An infinite distance must match exactly, since the difference of two infinities is NaN. A
      // finite one may differ by a thousandth, and by at least 0.001: 250 allows 0.25. Equal
      // neighbours pass the order check, as only a distance that sorts before the previous one
      // fails it.
      sound = seen.insert(got->ids[i]).second && it != want.end() &&
              (std::isinf(it->second)
                   ? d == it->second
                   : std::abs(d - it->second) <= 1e-3 * std::max(1.0, std::abs(it->second))) &&
              (i == 0 || !torvo::linalg::total_order_less(d, got->distances[i - 1]));
    }
    for (int64_t b : got->batch_rows) {
      sound &= options.max_batch_rows == 0 || b <= static_cast<int64_t>(options.max_batch_rows);
    }
    if (!sound) {
      // Prints both lists in full: `got` in the order returned, to show ordering faults, and
      // `want` by id.
      std::vector<std::string> parts;
      for (size_t i = 0; i < got->ids.size(); ++i) {
        parts.push_back(got->has_distances ? fmt::format("{}@{}", got->ids[i], got->distances[i])
                                           : std::to_string(got->ids[i]));
      }
      std::vector<std::string> wanted;
      for (const auto& [id, d] : want) wanted.push_back(fmt::format("{}@{}", id, d));
      outcome.failures.push_back(
          fmt::format("{}: got {} rows{} [{}] in batches [{}], want {} rows{} [{}]", what,
                      got->ids.size(), got->has_distances ? "" : " without distances",
                      fmt::join(parts, ","), fmt::join(got->batch_rows, ","), want.size(),
                      left_out ? fmt::format(" ({} at infinity may be left out)", left_out) : "",
                      fmt::join(wanted, ",")));
    }
  }
}

uint32_t env_or(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  // The fallback applies only when the variable is unset; text that does not start with a number
  // reads as 0.
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Seeds [VECTOR_WRITE_START, + VECTOR_WRITE_SEEDS), 40 from 0 unless set.
TEST(VectorWriteRandom, NanCheckAndSearchesOfWhatWasWritten) {
  const uint32_t start = env_or("VECTOR_WRITE_START", 0);
  const uint32_t seeds = env_or("VECTOR_WRITE_SEEDS", 40);
  const fs::path dir = testing::fresh_test_dir("torvodb_vector_write");
  Outcome outcome;
  for (uint32_t seed = start; seed < start + seeds; ++seed) {
    // Each seed gets its own subdirectory, so a seed gives the same tables whether it runs alone
    // or in a range.
    random_writes(seed, dir / std::to_string(seed), outcome);
  }
  fs::remove_all(dir);
  std::cout << fmt::format(
      "{} adds ({} refused), {} searches ({} timed out) over {} seeds, {} wrong\n", outcome.adds,
      outcome.refused_adds, outcome.searches, outcome.timeouts, seeds, outcome.failures.size());
  // Reports at most 20 failures in detail; the line printed above carries the full count.
  for (size_t i = 0; i < std::min<size_t>(outcome.failures.size(), 20); ++i) {
    ADD_FAILURE() << outcome.failures[i];
  }
  EXPECT_TRUE(outcome.failures.empty());
}

}  // namespace
}  // namespace torvodb
