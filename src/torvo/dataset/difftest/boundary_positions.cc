// The child's reads whose arguments are positions, lengths and counts: scans with an offset and a
// limit and under their sizes, takes of live-row offsets, of ranges of them and of row ids, and
// checkouts of versions; the fragment reads and the searches are in boundary_fragment_reads.cc
// and boundary_search.cc. Each runs only when its setting is given, at the setting's value, and
// its answer is held against the table's own rows: an error, or the right rows; any other answer
// is a "wrong" line (which fails the case).
#include "torvo/dataset/difftest/boundary_positions.h"

#include <fmt/format.h>

#include <limits>

#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/sql/query_error.h"

namespace boundary {

// Copies the int64 column "id" in row order, so a read checked through here has to ask for that
// column. Order matters, because expect_ids compares the lists element by element.
Ids ids_of(const arrow::RecordBatch& batch) {
  const auto& column = batch.column_by_name("id")->as<arrow::Int64Array>();
  return Ids(column.values().begin(), column.values().end());
}

// A failed read passes on as its error, which lets a call be wrapped directly and leaves
// expect_ids to judge whether the refusal was allowed.
IdsResult ids_of(const torvo::Result<arrow::RecordBatch>& batch) {
  if (!batch) return torvo::fail(batch.error());
  return ids_of(*batch);
}

// The count is always the full one, but only the first four ids are spelled out: 7, 8, 9, 10, 11
// gives "5 rows 7,8,9,10".
std::string ids_text(const Ids& ids) {
  std::string out = fmt::format("{} rows", ids.size());
  for (size_t i = 0; i < ids.size() && i < 4; ++i) out += (i ? "," : " ") + std::to_string(ids[i]);
  return out;
}

namespace {

// An error that is the allocation of what was asked for failing: no refusal of the request.
bool out_of_memory(const std::string& message) {
  // Only the message is left to go by here, so this matches the names of the standard exceptions
  // and the "max_size()" wording that the standard library uses for oversized containers.
  return message.find("bad_alloc") != std::string::npos ||
         message.find("length_error") != std::string::npos ||
         message.find("max_size()") != std::string::npos;
}

}  // namespace

void expect_ids(const std::string& op, const IdsResult& got, const Ids& want,
                bool must_answer) {
  // Tested before the other cases so that running out of memory is wrong even when must_answer is
  // false; further down it would pass as an ordinary refusal.
  if (!got && out_of_memory(got.error().to_string())) {
    // Each line is flushed at once, so it is already in the output if a later read ends the
    // process.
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
    // Reached by a right answer and by a refusal that the caller allows; both are reported as
    // ordinary results.
    report<Ids>(op, got, ids_text);
  }
}

void expect_count(const std::string& op, const torvo::Result<arrow::RecordBatch>& got,
                  uint64_t want, bool at_most) {
  const uint64_t n = got ? static_cast<uint64_t>(got->num_rows()) : 0;
  // With at_most and a want of 5, counts 1 to 5 pass while 0 and 6 are wrong; with a want of 0
  // only 0 passes. An error is never wrong here and goes to the report below.
  if (got && (at_most ? n > want || (want > 0 && n == 0) : n != want)) {
    std::cout << op << "\twrong\t" << n << " rows, want " << (at_most ? "1 to " : "") << want
              << "\n"
              << std::flush;
  } else {
    report<arrow::RecordBatch>(op, got, digest);
  }
}

Ids window(const Ids& all, uint64_t from, uint64_t count) {
  // This has to come before the subtraction below, which would wrap around for a start past the
  // end.
  if (from >= all.size()) return {};
  // Clamping the count, not computing from + count, keeps huge values from overflowing: of 10 ids,
  // from 8 with a count of 5 leaves min(5, 2) = 2.
  const uint64_t n = std::min<uint64_t>(count, all.size() - from);
  return Ids(all.begin() + static_cast<ptrdiff_t>(from),
             all.begin() + static_cast<ptrdiff_t>(from + n));
}

uint32_t narrow(uint64_t v) {
  // A plain cast would keep only the low bits and turn 4294967296 into 0; here it becomes
  // 4294967295, so a huge setting stays huge as a 32-bit argument.
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Builds the expected answers for the fragment and address reads from one full read with row
// addresses. If that read fails the result is empty, and position_reads skips those checks.
std::optional<FirstFragment> first_fragment(const Dataset& ds) {
  FirstFragment f{ds.manifest().fragments->front(), 0, {}, {}, {}};
  for (const auto& fragment : *ds.manifest().fragments) {
    // Filled for every fragment, since an address under test may point into another one; a
    // fragment without a recorded row count is taken as having 0.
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
    // An address holds the fragment id in its high 32 bits and the row offset in the low 32:
    // offset 5 of fragment 2 is 8589934597. Deleted rows are not read back, so they show up as
    // gaps in the offsets.
    if ((a >> 32) == f.fragment.id) f.live[a & 0xFFFFFFFFull] = ids[i];
    f.by_address[a] = ids[i];
  }
  return f;
}

namespace {

// Puts v in the limit, in the offset and in both. With v = 3 on five rows the windows are 1+3, 3+1
// and 3+3, and the last wants just the rows at 3 and 4.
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
  // The wanted ids follow the order of the request, not of the table. With v = 0 the same row is
  // wanted twice, so duplicates must not be merged.
  Ids want = v < all.size() ? Ids{all[v], all[0]} : Ids{all[0]};
  expect_ids("take offsets v,0", ids_of(torvo::take::take(ds, unordered, projection())), want);
  want = v < all.size() ? Ids{all[0], all[v]} : Ids{all[0]};
  expect_ids("take offsets 0,v", ids_of(torvo::take::take(ds, ascending, projection())), want);
}

// Tries v as the end of a range from the first row, as the end of one from the last row, and as
// both ends of an empty range.
void take_ranges(const std::shared_ptr<const Dataset>& ds, const Ids& all, uint64_t v) {
  const uint64_t last = all.size() - 1;
  for (auto [start, end] : {std::pair{uint64_t{0}, v}, std::pair{last, v}, std::pair{v, v}}) {
    // The callback is asked for ranges until it returns nothing; this flag makes it hand out
    // exactly one.
    bool given = false;
    auto stream = torvo::take::take_range_stream(
        ds,
        [&, start = start, end = end]() -> std::optional<torvo::Result<torvo::take::RowRange>> {
          if (given) return std::nullopt;
          given = true;
          return torvo::take::RowRange{start, end};
        },
        std::make_shared<const torvo::Schema>(ds->manifest().schema), 1);
    // Folds a failure to open the stream and a failure while reading it into one result, so
    // expect_ids treats both as a refusal.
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
    // A reversed range counts as empty: on ten rows with v = 4, the range 9..4 wants no rows.
    // Without the comparison, end - start would wrap to a huge count.
    expect_ids(fmt::format("take range {}..{}", start, end), got,
               window(all, start, end > start ? end - start : 0), end <= all.size());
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
  // The table's own row ids, read back with the rows, decide which of the requested ids exist and
  // which id value each must return.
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
      // One unknown id is enough to make a refusal of the whole request acceptable; if it is
      // answered instead, the known rows must still come back in request order.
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

// A checkout that succeeds must give the very version asked for. Versions from 1 up to the current
// one must open, while 0 or a later number may be refused.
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
    // A fresh request each time, so that only one size differs from the defaults and a wrong
    // answer points at that size.
    torvo::scan::ScanRequest req;
    req.columns = {"id"};
    set(req);
    // A refusal of the size is accepted, since must_answer is left off; an answer with missing,
    // extra or reordered rows is not.
    expect_ids(fmt::format("scan {} {}", name, v), ids_of(torvo::scan::scan_all(ds, req)), all);
  }
  torvo::ReadOptions read;
  read.batch_size = narrow(v);
  expect_ids(fmt::format("read batch size {}", read.batch_size), ids_of(ds->read_all({"id"}, read)),
             all);
}

}  // namespace

void position_reads(const std::shared_ptr<const Dataset>& ds, const Settings& settings) {
  // Every setting read further down has to be listed here too, or a run that gives only that
  // setting returns early without checking anything.
  const std::vector<std::string> names = {"scan_window",  "take_offset_pair", "take_range",
                                          "fragment_range", "fragment_take",
                                          "fragment_batch_size", "search_window", "fts_limit",
                                          "take_row_id", "checkout_version", "scan_sizes",
                                          "take_address_pair"};
  if (std::none_of(names.begin(), names.end(),
                   [&](const std::string& n) { return settings.values.contains(n); })) {
    return;
  }
  // This plain read with default options is the reference the row checks compare with, so nothing
  // can be judged if it fails.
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
  // Only the checks that need the first fragment's offsets and addresses depend on it; the others
  // run regardless.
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
