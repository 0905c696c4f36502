// The child's searches: a nearest-neighbour search of each vector column and a full-text search,
// under the case's k, probes, ef and refine factor; and, under a position setting, searches at k,
// probes, ef, a refine factor, a window and a full-text limit at their edges, each answer's
// length held against the table's rows.
#include <fmt/format.h>

#include <limits>

#include "torvo/dataset/difftest/boundary_positions.h"
#include "torvo/dataset/scan/scanner.h"

namespace boundary {
namespace {

// Searches one column for a fixed key of kDim values, each 0.25, and reads back just the ids.
// `set` runs after the query and the default probes are in place, so a caller may dereference
// r.nearest and its value wins over the defaults here.
torvo::Result<arrow::RecordBatch> nearest(const std::shared_ptr<const Dataset>& ds,
                                           const std::string& column, uint64_t k,
                                           const std::function<void(torvo::scan::ScanRequest&)>& set) {
  torvo::scan::ScanRequest req;
  req.columns = {"id"};
  std::vector<float> key(kDim, 0.25f);
  TRY(torvo::scan::set_vector_query(req, *ds, column, arrow::Float32Array::from_values(key), k));
  // write_table builds its vector indexes with two partitions, so two probes cover such an index
  // whole. It is set before `set` runs, which lets the minimum-probes search replace it.
  req.nearest->minimum_nprobes = 2;
  set(req);
  return torvo::scan::scan_all(ds, req);
}

// Searches "body" for the word w3. A count can be bounded in two places: `limit` travels inside
// the full-text query, while `set` can put an offset and a limit on the scan request around it.
// full_text_limits tries both.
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

}  // namespace

// Runs one search per vector column and one full-text search with whatever the case sets, and
// reports each answer's digest or its error. No length is checked here; search_windows and
// full_text_limits do that.
void search_reads(const std::shared_ptr<const Dataset>& ds, const Settings& settings) {
  // Four is only an upper bound: the shapes in table_shapes give v0 alone or v0 and v1, and
  // columns the table lacks are skipped without a report.
  for (int v = 0; v < 4; ++v) {
    const std::string column = "v" + std::to_string(v);
    if (!has_column(*ds, column)) continue;
    // A new request for each column, so the vector query of one never carries over into the next.
    auto req = scan_request(settings);
    req.columns = {"id"};
    std::vector<float> key(kDim, 0.25f);
    auto set = torvo::scan::set_vector_query(req, *ds, column, arrow::Float32Array::from_values(key),
                                             settings.u64("k").value_or(5));
    // When the query is refused, the search settings are skipped and the refusal is reported below
    // in place of an answer, so the column still gets its report.
    if (set && req.nearest) {
      req.nearest->minimum_nprobes = settings.u64("nprobes").value_or(2);
      // ef and the refine factor are written only when the case gives them; otherwise the request
      // keeps its own defaults, unlike k and the probes, which fall back to 5 and 2 here.
      if (auto e = settings.u64("ef")) req.nearest->ef = *e;
      if (auto r = settings.u64("refine_factor")) req.nearest->refine_factor = static_cast<uint32_t>(*r);
    }
    report<arrow::RecordBatch>("search " + column,
                               set ? torvo::scan::scan_all(ds, req)
                                   : torvo::Result<arrow::RecordBatch>(torvo::fail(set.error())),
                               digest);
  }
  if (has_column(*ds, "body")) {
    auto req = scan_request(settings);
    req.columns = {"id"};
    auto set = torvo::scan::set_full_text_query(
        req, *ds,
        torvo::index::FullTextSearchQuery{torvo::index::MatchQuery::from_text("w3", "body"), std::nullopt, std::nullopt});
    // The case's k serves as the row limit of the full-text scan. The query's own limit stays
    // empty.
    if (set && settings.u64("k")) req.limit = *settings.u64("k");
    report<arrow::RecordBatch>("full text", set ? torvo::scan::scan_all(ds, req)
                                                : torvo::Result<arrow::RecordBatch>(
                                                      torvo::fail(set.error())),
                               digest);
  }
}

// Puts the edge value v in one search parameter after another. `rows` must be the number of rows a
// search can return, since each expected length is capped by it.
void search_windows(const std::shared_ptr<const Dataset>& ds, uint64_t rows, uint64_t v) {
  for (int c = 0; c < 4; ++c) {
    const std::string column = "v" + std::to_string(c);
    if (!has_column(*ds, column)) continue;
    // Without the index every row is a candidate: k of them, or all.
    expect_count("flat search k " + column,
                 nearest(ds, column, v, [](auto& r) { r.nearest->use_index = false; }),
                 std::min(v, rows));
    // k and the refine factor are large together: with k above 4294967297 their product no longer
    // fits 64 bits. The answer is still expected to hold min(v, rows) rows.
    expect_count("search k refined " + column, nearest(ds, column, v, [](auto& r) {
                   r.nearest->refine_factor = std::numeric_limits<uint32_t>::max();
                 }),
                 std::min(v, rows), true);
    // nearest has already set a minimum of 2 probes, so v = 0 or 1 also puts the maximum below the
    // minimum.
    expect_count("search maximum probes " + column,
                 nearest(ds, column, 5, [v](auto& r) { r.nearest->maximum_nprobes = v; }),
                 std::min<uint64_t>(5, rows), true);
    expect_count("search minimum probes " + column,
                 nearest(ds, column, 5, [v](auto& r) { r.nearest->minimum_nprobes = v; }),
                 std::min<uint64_t>(5, rows), true);
    // With k at 5, v = 0 or 1 gives an ef smaller than the number of rows asked for.
    expect_count("search ef " + column,
                 nearest(ds, column, 5, [v](auto& r) { r.nearest->ef = v; }),
                 std::min<uint64_t>(5, rows), true);
    // The window is cut from the 10 nearest rows, not from the table. With 10 rows or more, offset
    // 9 still gives one row and offset 10 gives none.
    expect_count("flat search window " + column, nearest(ds, column, 10, [v](auto& r) {
                   r.nearest->use_index = false;
                   r.offset = v;
                   r.limit = 1;
                 }),
                 v < std::min<uint64_t>(10, rows) ? 1 : 0);
  }
}

// The unlimited search comes first because its row count is the measure for the limited ones. If
// it fails, its error is reported and there is nothing to hold the others against.
void full_text_limits(const std::shared_ptr<const Dataset>& ds, uint64_t v) {
  if (!has_column(*ds, "body")) return;
  auto unlimited = full_text(ds, std::nullopt);
  report<arrow::RecordBatch>("full text unlimited", unlimited, digest);
  if (!unlimited) return;
  const uint64_t matches = static_cast<uint64_t>(unlimited->num_rows());
  // The query takes a signed limit, so the upper half of the unsigned range turns negative:
  // 18446744073709551615 becomes -1 and 9223372036854775808 the smallest int64.
  const auto limit = static_cast<int64_t>(v);
  auto limited = full_text(ds, limit);
  // Rows returned under a negative limit count as a wrong answer. A refusal of such a limit goes
  // to expect_count like the other results.
  if (limit < 0 && limited) {
    std::cout << "full text limit\twrong\tanswered " << limited->num_rows()
              << " rows under the limit " << limit << "\n"
              << std::flush;
  } else {
    expect_count("full text limit", limited, std::min(v, matches));
  }
  // The edge value is tried once as the count, after skipping one row, and once as the offset of a
  // single row.
  for (auto [offset, count] : {std::pair{uint64_t{1}, v}, std::pair{v, uint64_t{1}}}) {
    // The expected length is worked out without adding offset and count, a sum that would wrap to
    // 0 for 1 + 18446744073709551615. Testing offset >= matches first keeps matches - offset from
    // wrapping: with 40 matches, offset 1 and that count give 39.
    expect_count(fmt::format("full text window {}+{}", offset, count),
                 full_text(ds, std::nullopt,
                           [offset, count](auto& r) {
                             r.offset = offset;
                             r.limit = count;
                           }),
                 offset >= matches ? 0 : std::min(count, matches - offset));
  }
}

}  // namespace boundary
