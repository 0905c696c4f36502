// The child's reads whose arguments are positions, lengths and counts: scans with an offset and a
// limit, takes of live-row offsets and of ranges of them, a fragment's range reads, takes and
// batch tasks, searches under k, a refine factor and a maximum of probes, and a full-text
// search's limit. Each runs only when its setting is given, at the setting's value, and its
// answer is held against the table's own rows: an error, or the right rows; any other answer is
// a "wrong" line (which fails the case).
#include <fmt/format.h>

#include <limits>

#include "torvo/dataset/difftest/boundary.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/sql/query_error.h"

namespace boundary {
namespace {

using Ids = std::vector<int64_t>;
using IdsResult = torvo::Result<Ids>;

Ids ids_of(const arrow::RecordBatch& batch) {
  const auto& column = batch.column_by_name("id")->as<arrow::Int64Array>();
  return Ids(column.values().begin(), column.values().end());
}

IdsResult ids_of(const torvo::Result<arrow::RecordBatch>& batch) {
  if (!batch) return torvo::fail(batch.error());
  return ids_of(*batch);
}

std::string ids_text(const Ids& ids) {
  std::string out = fmt::format("{} rows", ids.size());
  for (size_t i = 0; i < ids.size() && i < 4; ++i) out += (i ? "," : " ") + std::to_string(ids[i]);
  return out;
}

// An error that is the allocation of what was asked for failing: no refusal of the request.
bool out_of_memory(const std::string& message) {
  return message.find("bad_alloc") != std::string::npos ||
         message.find("length_error") != std::string::npos ||
         message.find("max_size()") != std::string::npos;
}

// An answer must be `want`; with `must_answer`, an error is wrong too.
void expect_ids(const std::string& op, const IdsResult& got, const Ids& want,
                bool must_answer = false) {
  if (!got && out_of_memory(got.error().to_string())) {
    std::cout << op << "\twrong\trefused only by running out of memory: "
              << got.error().to_string().substr(0, 200) << "\n"
              << std::flush;
  } else if (got && *got != want) {
    std::cout << op << "\twrong\t" << ids_text(*got) << ", want " << ids_text(want) << "\n"
              << std::flush;
  } else if (!got && must_answer) {
    std::cout << op << "\twrong\trefused a read within the table: "
              << got.error().to_string().substr(0, 200) << "\n"
              << std::flush;
  } else {
    report<Ids>(op, got, ids_text);
  }
}

// An answer must hold `want` rows; `at_most`: no more than `want`, and at least one.
void expect_count(const std::string& op, const torvo::Result<arrow::RecordBatch>& got,
                  uint64_t want, bool at_most = false) {
  const uint64_t n = got ? static_cast<uint64_t>(got->num_rows()) : 0;
  if (got && (at_most ? n > want || (want > 0 && n == 0) : n != want)) {
    std::cout << op << "\twrong\t" << n << " rows, want " << (at_most ? "1 to " : "") << want
              << "\n"
              << std::flush;
  } else {
    report<arrow::RecordBatch>(op, got, digest);
  }
}

// The ids of [from, from + count) of `all`, the count saturating at its end.
Ids window(const Ids& all, uint64_t from, uint64_t count) {
  if (from >= all.size()) return {};
  const uint64_t n = std::min<uint64_t>(count, all.size() - from);
  return Ids(all.begin() + static_cast<ptrdiff_t>(from),
             all.begin() + static_cast<ptrdiff_t>(from + n));
}

uint32_t narrow(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// The batches of a fragment's batch tasks, run in turn; a stream that does not end is cut off.
IdsResult drain(torvo::Result<std::unique_ptr<torvo::file::BatchTaskStream>> tasks) {
  if (!tasks) return torvo::fail(tasks.error());
  Ids out;
  for (int n = 0;; ++n) {
    if (n > 100000) {
      return torvo::fail(torvo::TorvoError::internal("batch tasks do not end"));
    }
    TRY_ASSIGN(auto task, (*tasks)->next_task());
    if (!task) return out;
    TRY_ASSIGN(auto batch, task->run());
    const Ids ids = ids_of(batch);
    out.insert(out.end(), ids.begin(), ids.end());
  }
}

void scan_windows(const std::shared_ptr<const Dataset>& ds, const Ids& all, uint64_t v) {
  for (auto [offset, limit] : {std::pair{uint64_t{1}, v}, std::pair{v, uint64_t{1}},
                               std::pair{v, v}}) {
    torvo::scan::ScanRequest req;
    req.columns = {"id"};
    req.offset = offset;
    req.limit = limit;
    // Offsets and limits the engine keeps as signed counts are owed an answer.
    constexpr uint64_t kSigned = std::numeric_limits<int64_t>::max();
    expect_ids(fmt::format("scan window {}+{}", offset, limit),
               ids_of(torvo::scan::scan_all(ds, req)), window(all, offset, limit),
               offset <= kSigned && limit <= kSigned);
  }
}

void take_offset_pairs(const std::shared_ptr<const Dataset>& ds, const Ids& all, uint64_t v) {
  auto projection = [] { return torvo::take::ProjectionSpec::columns({{"id", "id"}}); };
  // Unordered, an offset past the live rows is left out; in order it may be refused.
  const std::vector<uint64_t> unordered = {v, 0}, ascending = {0, v};
  Ids want = v < all.size() ? Ids{all[v], all[0]} : Ids{all[0]};
  expect_ids("take offsets v,0", ids_of(torvo::take::take(ds, unordered, projection())), want);
  want = v < all.size() ? Ids{all[0], all[v]} : Ids{all[0]};
  expect_ids("take offsets 0,v", ids_of(torvo::take::take(ds, ascending, projection())), want);
}

void take_ranges(const std::shared_ptr<const Dataset>& ds, const Ids& all, uint64_t v) {
  const uint64_t last = all.size() - 1;
  for (auto [start, end] : {std::pair{uint64_t{0}, v}, std::pair{last, v}, std::pair{v, v}}) {
    bool given = false;
    auto stream = torvo::take::take_range_stream(
        ds,
        [&, start = start, end = end]() -> std::optional<torvo::Result<torvo::take::RowRange>> {
          if (given) return std::nullopt;
          given = true;
          return torvo::take::RowRange{start, end};
        },
        std::make_shared<const torvo::Schema>(ds->manifest().schema), 1);
    IdsResult got = [&]() -> IdsResult {
      if (!stream) return torvo::fail(stream.error());
      auto batches = query::exec::collect_stream(**stream);
      if (!batches) return torvo::fail(torvo::sql::from_query_error(batches.error()));
      Ids out;
      for (const auto& b : *batches) {
        const Ids ids = ids_of(b);
        out.insert(out.end(), ids.begin(), ids.end());
      }
      return out;
    }();
    expect_ids(fmt::format("take range {}..{}", start, end), got,
               window(all, start, end > start ? end - start : 0), end <= all.size());
  }
}

// The first fragment: its stored rows, and the id of each live one by its offset; and the id of
// every live row of the table by its address, and each fragment's stored rows.
struct FirstFragment {
  torvo::table::Fragment fragment;
  uint64_t physical = 0;
  std::map<uint64_t, int64_t> live;
  std::map<uint64_t, int64_t> by_address;
  std::map<uint64_t, uint64_t> stored_rows;

  // The live rows' ids of [start, end), in order.
  Ids between(uint64_t start, uint64_t end) const {
    Ids out;
    for (auto it = live.lower_bound(start); it != live.end() && it->first < end; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
};

std::optional<FirstFragment> first_fragment(const Dataset& ds) {
  FirstFragment f{ds.manifest().fragments->front(), 0, {}, {}, {}};
  for (const auto& fragment : *ds.manifest().fragments) {
    f.stored_rows[fragment.id] = fragment.physical_rows.value_or(0);
  }
  f.physical = f.fragment.physical_rows.value_or(0);
  torvo::ReadOptions options;
  options.with_row_address = true;
  auto rows = ds.read_all({"id"}, options);
  if (!rows) return std::nullopt;
  const Ids ids = ids_of(*rows);
  const auto& addrs = rows->column_by_name("_rowaddr")->as<arrow::UInt64Array>();
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t a = addrs.value(static_cast<int64_t>(i));
    if ((a >> 32) == f.fragment.id) f.live[a & 0xFFFFFFFFull] = ids[i];
    f.by_address[a] = ids[i];
  }
  return f;
}

void fragment_ranges(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                     uint64_t v) {
  const uint32_t s = narrow(v);
  for (auto [start, end] : {std::pair{uint32_t{0}, v}, std::pair{s, v},
                            std::pair{s, uint64_t{s} + 1}, std::pair{s, f.physical}}) {
    auto got = torvo::take::read_range(*ds, f.fragment, ds->manifest().schema, {}, start, end);
    // Within the fragment the rows are owed; past it, or reversed, a refusal will do.
    expect_ids(fmt::format("fragment read range {}..{}", start, end), ids_of(got),
               f.between(start, std::min(end, f.physical)), start <= end && end <= f.physical);
  }
}

void fragment_takes(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                    uint64_t v) {
  const uint32_t s = narrow(v);
  for (const std::vector<uint32_t>& offsets : {std::vector<uint32_t>{s},
                                               std::vector<uint32_t>{0, s},
                                               std::vector<uint32_t>{s, 0}}) {
    const std::string op = fmt::format("fragment take offsets {}", fmt::join(offsets, ","));
    auto got =
        ids_of(torvo::take::take_offsets(*ds, f.fragment, ds->manifest().schema, {}, offsets));
    if (s >= f.physical) {
      // An offset past the stored rows names no row of the fragment.
      if (got) {
        std::cout << op << "\twrong\tanswered " << ids_text(*got) << " for an offset past "
                  << f.physical << " stored rows\n"
                  << std::flush;
      } else {
        report<Ids>(op, got, ids_text);
      }
      continue;
    }
    Ids want;
    for (uint32_t o : offsets) {
      if (auto it = f.live.find(o); it != f.live.end()) want.push_back(it->second);
    }
    expect_ids(op, got, want, true);
  }
}

void fragment_batch_tasks(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                          uint64_t v) {
  const uint32_t s = narrow(v);
  torvo::FileFragment fragment(ds, f.fragment, 0);
  auto reader = fragment.open(ds->manifest().schema, {});
  if (!reader) return report<Ids>("fragment batch tasks", torvo::fail(reader.error()), ids_text);
  const uint32_t physical = narrow(f.physical);
  const Ids live = f.between(0, f.physical);
  expect_ids(fmt::format("fragment full batch tasks of {}", s),
             drain(reader->full_batch_tasks(s)), live);
  expect_ids(fmt::format("fragment range batch tasks 0..{} of {}", physical, s),
             drain(reader->range_batch_tasks(0, physical, s, false)), live);
  expect_ids(fmt::format("fragment range batch tasks {}..{}", s, s),
             drain(reader->range_batch_tasks(s, s, 3, false)), Ids{}, s < f.physical);
  expect_ids(fmt::format("fragment range batch tasks 0..{} after deletions", s),
             drain(reader->range_batch_tasks(0, s, 3, true)), window(live, 0, s),
             s <= f.live.size());
}

torvo::Result<arrow::RecordBatch> nearest(const std::shared_ptr<const Dataset>& ds,
                                           const std::string& column, uint64_t k,
                                           const std::function<void(torvo::scan::ScanRequest&)>& set) {
  torvo::scan::ScanRequest req;
  req.columns = {"id"};
  std::vector<float> key(kDim, 0.25f);
  TRY(torvo::scan::set_vector_query(req, *ds, column, arrow::Float32Array::from_values(key), k));
  req.nearest->minimum_nprobes = 2;
  set(req);
  return torvo::scan::scan_all(ds, req);
}

void search_windows(const std::shared_ptr<const Dataset>& ds, uint64_t rows, uint64_t v) {
  for (int c = 0; c < 4; ++c) {
    const std::string column = "v" + std::to_string(c);
    if (!has_column(*ds, column)) continue;
    // Without the index every row is a candidate: k of them, or all.
    expect_count("flat search k " + column,
                 nearest(ds, column, v, [](auto& r) { r.nearest->use_index = false; }),
                 std::min(v, rows));
    expect_count("search k refined " + column, nearest(ds, column, v, [](auto& r) {
                   r.nearest->refine_factor = std::numeric_limits<uint32_t>::max();
                 }),
                 std::min(v, rows), true);
    expect_count("search maximum probes " + column,
                 nearest(ds, column, 5, [v](auto& r) { r.nearest->maximum_nprobes = v; }),
                 std::min<uint64_t>(5, rows), true);
    expect_count("search minimum probes " + column,
                 nearest(ds, column, 5, [v](auto& r) { r.nearest->minimum_nprobes = v; }),
                 std::min<uint64_t>(5, rows), true);
    expect_count("search ef " + column,
                 nearest(ds, column, 5, [v](auto& r) { r.nearest->ef = v; }),
                 std::min<uint64_t>(5, rows), true);
    expect_count("flat search window " + column, nearest(ds, column, 10, [v](auto& r) {
                   r.nearest->use_index = false;
                   r.offset = v;
                   r.limit = 1;
                 }),
                 v < std::min<uint64_t>(10, rows) ? 1 : 0);
  }
}

torvo::Result<arrow::RecordBatch> full_text(
    const std::shared_ptr<const Dataset>& ds, std::optional<int64_t> limit,
    const std::function<void(torvo::scan::ScanRequest&)>& set = [](auto&) {}) {
  torvo::scan::ScanRequest req;
  req.columns = {"id"};
  TRY(torvo::scan::set_full_text_query(
      req, *ds,
      torvo::index::FullTextSearchQuery{torvo::index::MatchQuery::from_text("w3", "body"), limit,
                                        std::nullopt}));
  set(req);
  return torvo::scan::scan_all(ds, req);
}

void full_text_limits(const std::shared_ptr<const Dataset>& ds, uint64_t v) {
  if (!has_column(*ds, "body")) return;
  auto unlimited = full_text(ds, std::nullopt);
  report<arrow::RecordBatch>("full text unlimited", unlimited, digest);
  if (!unlimited) return;
  const uint64_t matches = static_cast<uint64_t>(unlimited->num_rows());
  const auto limit = static_cast<int64_t>(v);
  auto limited = full_text(ds, limit);
  if (limit < 0 && limited) {
    std::cout << "full text limit\twrong\tanswered " << limited->num_rows()
              << " rows under the limit " << limit << "\n"
              << std::flush;
  } else {
    expect_count("full text limit", limited, std::min(v, matches));
  }
  for (auto [offset, count] : {std::pair{uint64_t{1}, v}, std::pair{v, uint64_t{1}}}) {
    expect_count(fmt::format("full text window {}+{}", offset, count),
                 full_text(ds, std::nullopt,
                           [offset, count](auto& r) {
                             r.offset = offset;
                             r.limit = count;
                           }),
                 offset >= matches ? 0 : std::min(count, matches - offset));
  }
}

// Takes by stable row id (or, without stable ids, by the address a row id is), one alone and one
// after a row id of the table.
void take_row_ids(const std::shared_ptr<const Dataset>& ds, uint64_t v) {
  torvo::ReadOptions options;
  options.with_row_id = true;
  auto rows = ds->read_all({"id"}, options);
  if (!rows) return report<arrow::RecordBatch>("take row ids", rows, digest);
  const Ids ids = ids_of(*rows);
  const auto& row_ids = rows->column_by_name("_rowid")->as<arrow::UInt64Array>();
  std::map<uint64_t, int64_t> by_row_id;
  for (size_t i = 0; i < ids.size(); ++i) by_row_id[row_ids.value(static_cast<int64_t>(i))] = ids[i];
  auto plan = torvo::take::ProjectionSpec::columns({{"id", "id"}}).into_plan(ds);
  if (!plan) return report<Ids>("take row ids", torvo::fail(plan.error()), ids_text);
  const auto projection = std::make_shared<const torvo::sql::ProjectionPlan>(*plan);
  const uint64_t first = row_ids.value(0);
  for (const std::vector<uint64_t>& wanted : {std::vector<uint64_t>{v},
                                              std::vector<uint64_t>{first, v}}) {
    Ids want;
    bool all_there = true;
    for (uint64_t id : wanted) {
      auto it = by_row_id.find(id);
      all_there = all_there && it != by_row_id.end();
      if (it != by_row_id.end()) want.push_back(it->second);
    }
    // A row id the table lacks is left out, or refused.
    expect_ids(fmt::format("take row ids {}", fmt::join(wanted, ",")),
               ids_of(torvo::take::take_rows(
                   torvo::take::TakeRequest::by_row_ids(ds, wanted, projection))),
               want, all_there);
  }
}

void checkout_versions(const std::shared_ptr<const Dataset>& ds, uint64_t v) {
  auto got = ds->checkout_version(v);
  const std::string op = "checkout version";
  if (got && (*got)->version() != v) {
    std::cout << op << "\twrong\tversion " << (*got)->version() << " for version " << v << "\n"
              << std::flush;
  } else if (!got && v >= 1 && v <= ds->version()) {
    std::cout << op << "\twrong\trefused a version of the table: "
              << got.error().to_string().substr(0, 200) << "\n"
              << std::flush;
  } else {
    report<std::shared_ptr<Dataset>>(op, got,
                                     [](const auto& d) { return std::to_string(d->version()); });
  }
}

// A scan's sizes change how it reads, never what it answers.
void scan_sizes(const std::shared_ptr<const Dataset>& ds, const Ids& all, uint64_t v) {
  const std::pair<const char*, std::function<void(torvo::scan::ScanRequest&)>> sizes[] = {
      {"batch size", [v](auto& r) { r.batch_size = narrow(v); }},
      {"batch readahead", [v](auto& r) { r.batch_readahead = v; }},
      {"fragment readahead", [v](auto& r) { r.fragment_readahead = v; }},
      {"io buffer size", [v](auto& r) { r.io_buffer_size = v; }},
  };
  for (const auto& [name, set] : sizes) {
    torvo::scan::ScanRequest req;
    req.columns = {"id"};
    set(req);
    expect_ids(fmt::format("scan {} {}", name, v), ids_of(torvo::scan::scan_all(ds, req)), all);
  }
  torvo::ReadOptions read;
  read.batch_size = narrow(v);
  expect_ids(fmt::format("read batch size {}", read.batch_size), ids_of(ds->read_all({"id"}, read)),
             all);
}

// Takes by row address: the first fragment's first row with an offset of it (or, past 32 bits,
// a whole address), in order and out of it.
void take_address_pairs(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                        uint64_t v) {
  const uint64_t base = f.fragment.id << 32;
  const uint64_t address = v <= 0xFFFFFFFFull ? base | v : v;
  auto plan = torvo::take::ProjectionSpec::columns({{"id", "id"}}).into_plan(ds);
  if (!plan) return report<Ids>("take addresses", torvo::fail(plan.error()), ids_text);
  const auto projection = std::make_shared<const torvo::sql::ProjectionPlan>(*plan);
  const auto first = f.live.begin();
  for (const std::vector<uint64_t>& addrs : {std::vector<uint64_t>{base | first->first, address},
                                             std::vector<uint64_t>{address,
                                                                   base | first->first}}) {
    Ids want;
    bool all_there = true;
    for (uint64_t a : addrs) {
      // A deleted row is left out; an address of no stored row may be refused.
      const auto rows = f.stored_rows.find(a >> 32);
      all_there = all_there && rows != f.stored_rows.end() && (a & 0xFFFFFFFFull) < rows->second;
      if (auto it = f.by_address.find(a); it != f.by_address.end()) want.push_back(it->second);
    }
    expect_ids(fmt::format("take addresses {}", fmt::join(addrs, ",")),
               ids_of(torvo::take::take_rows(
                   torvo::take::TakeRequest::by_row_addrs(ds, addrs, projection))),
               want, all_there);
  }
}

}  // namespace

void position_reads(const std::shared_ptr<const Dataset>& ds, const Settings& settings) {
  const std::vector<std::string> names = {"scan_window",  "take_offset_pair", "take_range",
                                          "fragment_range", "fragment_take",
                                          "fragment_batch_size", "search_window", "fts_limit",
                                          "take_row_id", "checkout_version", "scan_sizes",
                                          "take_address_pair"};
  if (std::none_of(names.begin(), names.end(),
                   [&](const std::string& n) { return settings.values.contains(n); })) {
    return;
  }
  auto all = ds->read_all({"id"}, {});
  if (!all) return report<arrow::RecordBatch>("positions: rows", all, digest);
  const Ids ids = ids_of(*all);
  auto first = first_fragment(*ds);
  if (auto v = settings.u64("scan_window")) scan_windows(ds, ids, *v);
  if (auto v = settings.u64("take_offset_pair")) take_offset_pairs(ds, ids, *v);
  if (auto v = settings.u64("search_window")) search_windows(ds, ids.size(), *v);
  if (auto v = settings.u64("fts_limit")) full_text_limits(ds, *v);
  if (auto v = settings.u64("take_row_id")) take_row_ids(ds, *v);
  if (auto v = settings.u64("checkout_version")) checkout_versions(ds, *v);
  if (auto v = settings.u64("scan_sizes")) scan_sizes(ds, ids, *v);
  if (first) {
    if (auto v = settings.u64("fragment_range")) fragment_ranges(ds, *first, *v);
    if (auto v = settings.u64("fragment_take")) fragment_takes(ds, *first, *v);
    if (auto v = settings.u64("fragment_batch_size")) fragment_batch_tasks(ds, *first, *v);
    if (auto v = settings.u64("take_address_pair")) take_address_pairs(ds, *first, *v);
  }
  // Last: a range the take does not bound may end the process.
  if (auto v = settings.u64("take_range")) take_ranges(ds, ids, *v);
}

}  // namespace boundary
