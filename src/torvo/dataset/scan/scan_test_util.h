// Helpers shared by scan_test.cc and scan_indexed_test.cc.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/gated_reads_test_util.h"
#include "torvo/dataset/scan/index_stubs_test_util.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/deletion.h"

namespace torvo::scan {
namespace {

using testing::TestTable;

// ---- a reference table kept beside the stored one ----

struct Row {
  // The defaults matter: the three optional columns start out null, so a builder that leaves them
  // alone stores nulls in `a`, `s` and `f`.
  int64_t id = 0;
  std::optional<int32_t> a;
  std::optional<std::string> s;
  std::optional<double> f;
  // Not stored columns. make_table fills these in after the appends, and a deleted row keeps
  // row_offset 0, so check `live` before reading it.
  uint64_t row_id = 0, row_addr = 0, row_offset = 0;
  bool live = true;
};

inline arrow::SchemaRef table_schema() {
  using arrow::DataType;
  // Field order is a contract with to_batch, which passes its arrays by position. Only `id` is
  // non-nullable, matching the one Row member that is not optional.
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("a", DataType::int32(), true),
      arrow::Field("s", DataType::utf8(), true),
      arrow::Field("f", DataType::float64(), true),
  });
}

inline arrow::RecordBatch to_batch(const std::vector<Row>& rows) {
  arrow::Int64Builder id;
  arrow::Int32Builder a;
  arrow::StringBuilder s;
  arrow::Float64Builder f;
  for (const auto& r : rows) {
    id.append(r.id);
    a.append_option(r.a);
    if (r.s) {
      s.append(*r.s);
    } else {
      s.append_null();
    }
    f.append_option(r.f);
  }
  // The arrays must stay in table_schema order and each hold rows.size() entries, which the loop
  // ensures by appending exactly once per column for each row, null or not.
  return arrow::RecordBatch::make_unchecked(
      table_schema(),
      {id.finish().value(), a.finish().value(), s.finish().value(), f.finish().value()},
      static_cast<int64_t>(rows.size()));
}

struct Fixture {
  TestTable table = testing::memory_table("scan");
  std::shared_ptr<Dataset> dataset;
  // Deleted rows stay here with `live` false, so positions still line up with physical offsets.
  std::vector<Row> rows;  // every stored row, in fragment and offset order
};

// Fragments of `sizes` rows (one append each), then the deletions: (fragment index, offsets).
// `a_of`, when given, sets column a from the fragment's index and the row's offset in it.
inline Fixture make_table(std::mt19937& rng, const std::vector<int>& sizes,
                          const std::vector<std::pair<size_t, std::vector<uint32_t>>>& deletions,
                          bool stable_row_ids,
                          const std::function<std::optional<int32_t>(size_t, int)>& a_of = nullptr,
                          std::optional<TestTable> table = std::nullopt) {
  Fixture fx;
  // A table passed in must be empty: the address loop below indexes fx.rows by counting every
  // physical row in the manifest, and would run past the end if earlier rows existed.
  if (table) fx.table = std::move(*table);
  fx.table.stable_row_ids = stable_row_ids;
  std::uniform_int_distribution<int> small(0, 9);
  int64_t next_id = 0;
  for (size_t fragment = 0; fragment < sizes.size(); ++fragment) {
    const int n = sizes[fragment];
    std::vector<Row> batch;
    for (int i = 0; i < n; ++i) {
      Row r;
      r.id = next_id++;
      // Null for one draw in ten, otherwise a multiple of 3 shifted by 10, from -10 to 17.
      if (small(rng) != 0) r.a = static_cast<int32_t>(small(rng) * 3 - 10);
      // Overrides the random value after its draws are made, so the same seed gives the same `s`
      // and `f` with or without a_of. An empty result makes the cell null.
      if (a_of) r.a = a_of(fragment, i);
      if (small(rng) > 1) r.s = "k" + std::to_string(small(rng));
      if (small(rng) != 0) r.f = small(rng) * 0.5 - 1.0;
      batch.push_back(std::move(r));
    }
    EXPECT_TRUE(fx.table.append({to_batch(batch)}).has_value());
    fx.rows.insert(fx.rows.end(), batch.begin(), batch.end());
  }
  // Opened before any deletion. `fragments` refers into this dataset's manifest, so `first` has to
  // stay alive until the deletion loop ends.
  auto first = fx.table.open().value();
  const auto& fragments = *first->manifest().fragments;
  size_t i = 0;
  for (const auto& fragment : fragments) {
    // `i` is not reset between fragments: it walks fx.rows in step with the manifest, which relies
    // on fragments being listed in append order.
    for (uint64_t off = 0; off < *fragment.physical_rows; ++off, ++i) {
      fx.rows[i].row_addr =
          make_row_addr(static_cast<uint32_t>(fragment.id), static_cast<uint32_t>(off));
      // With stable ids the id is the row's position in the whole table, starting at 0; without
      // them it equals the address.
      fx.rows[i].row_id = stable_row_ids ? i : fx.rows[i].row_addr;
    }
  }
  for (const auto& [index, offsets] : deletions) {
    EXPECT_TRUE(fx.table.delete_rows(fragments[index].id, offsets).has_value());
    // Turns a fragment-local offset into an index in fx.rows. With sizes {3, 4, 5}, index 2 gives
    // start 7, so offset 1 marks row 8.
    size_t start = 0;
    for (size_t k = 0; k < index; ++k) start += *fragments[k].physical_rows;
    for (uint32_t off : offsets) fx.rows[start + off].live = false;
  }
  // Must run after all deletions, because offsets number live rows only: if the second of four
  // rows is deleted, the others get 0, 1 and 2.
  uint64_t offset = 0;
  for (auto& r : fx.rows) {
    if (r.live) r.row_offset = offset++;
  }
  // Opened again so that the returned dataset reflects the deletions, which `first` predates.
  fx.dataset = fx.table.open().value();
  return fx;
}

// ---- comparing a scan's output with the reference ----

inline std::string cell(const arrow::Array& array, int64_t i) {
  // Nulls are caught before the typed reads, since the value slot of a null entry carries no
  // meaning.
  if (array.is_null(i)) return "null";
  switch (array.type().id()) {
    case arrow::TypeId::kInt64:
      return std::to_string(array.as<arrow::Int64Array>().value(i));
    case arrow::TypeId::kInt32:
      return std::to_string(array.as<arrow::Int32Array>().value(i));
    case arrow::TypeId::kUInt64:
      return std::to_string(array.as<arrow::UInt64Array>().value(i));
    case arrow::TypeId::kFloat64:
      // Uses the same format as the Row overload, so equal doubles give equal text, for example
      // "-1" for -1.0 on both sides.
      return fmt::format("{}", array.as<arrow::Float64Array>().value(i));
    case arrow::TypeId::kUtf8:
      return std::string(array.as<arrow::StringArray>().value(i));
    default:
      return "?";
  }
}

inline std::string cell(const Row& r, const std::string& column) {
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("null"); };
  if (column == "id") return std::to_string(r.id);
  if (column == "a") return opt(r.a);
  // A stored string "null" would look the same as a missing one; make_table avoids this by
  // generating only "k0" to "k9".
  if (column == "s") return r.s ? *r.s : "null";
  if (column == "f") return opt(r.f);
  if (column == "_rowid") return std::to_string(r.row_id);
  if (column == "_rowaddr") return std::to_string(r.row_addr);
  // Every name not matched above ends up here, so a misspelt column yields the row offset rather
  // than an error.
  return std::to_string(r.row_offset);
}

inline std::vector<std::vector<std::string>> table_rows(const arrow::RecordBatch& batch) {
  std::vector<std::vector<std::string>> out(static_cast<size_t>(batch.num_rows()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      // Going column by column, each row's cells are appended in batch column order, which must
      // equal the request's column order to compare with expected_rows.
      out[static_cast<size_t>(i)].push_back(cell(*batch.column(c), i));
    }
  }
  return out;
}

// The cells of the request's columns for the live rows of `order` that `keep` passes, within
// the request's offset and limit.
inline std::vector<std::vector<std::string>> expected_rows(
    const std::vector<const Row*>& order, const std::function<bool(const Row&)>& keep,
    const ScanRequest& req) {
  std::vector<std::vector<std::string>> want;
  uint64_t skipped = 0;
  for (const Row* row : order) {
    const Row& r = *row;
    if (!r.live || !keep(r)) continue;
    // The offset counts only rows that are live and pass `keep`. With offset 2 and limit 3, the
    // third to fifth such rows are returned.
    if (skipped < req.offset.value_or(0)) {
      ++skipped;
      continue;
    }
    // Tested before adding a row, so a limit of 0 gives an empty result.
    if (req.limit && want.size() == *req.limit) break;
    std::vector<std::string> cells;
    for (const auto& c : req.columns) cells.push_back(cell(r, c));
    want.push_back(std::move(cells));
  }
  return want;
}

// ---- an index answer as the read's input ----

inline std::shared_ptr<Dataset> counted_table(TestTable& table, int fragments,
                                              int rows_per_fragment);

// ---- limits, batch sizes, options ----

inline std::shared_ptr<Dataset> counted_table(TestTable& table, int fragments,
                                              int rows_per_fragment) {
  // Values are predictable without a reference table: ids run from 0 and `a` is id modulo 7, so id
  // 9 has `a` 2, while `s` and `f` are all null.
  std::vector<Row> rows;
  for (int i = 0; i < fragments * rows_per_fragment; ++i) {
    Row r;
    r.id = i;
    r.a = i % 7;
    rows.push_back(r);
  }
  EXPECT_TRUE(table.append({to_batch(rows)}, static_cast<uint64_t>(rows_per_fragment)));
  return table.open().value();
}

}  // namespace
}  // namespace torvo::scan
