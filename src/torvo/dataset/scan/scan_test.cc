#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include "torvo/core/blob.h"
#include "torvo/core/schema_projection.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/fragment_scan.h"
#include "torvo/dataset/scan/gated_reads_test_util.h"
#include "torvo/dataset/scan/index_stubs_test_util.h"
#include "torvo/dataset/scan/pushdown_scan.h"
#include "torvo/dataset/scan/row_selection.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scan_test_util.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/commit.h"
#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"

namespace torvo::scan {
namespace {

template <class T>
bool has_text(const Result<T>& r, std::string_view text) {
  return !r.has_value() && r.error().to_string().find(text) != std::string::npos;
}

// ---- random filters, as SQL text and as a three-valued row evaluation ----

using Truth = std::optional<bool>;

struct Filter {
  std::string text;
  std::function<Truth(const Row&)> eval;
};

template <class T>
Truth compare(const std::optional<T>& v, const std::string& op, const T& lit) {
  if (!v) return std::nullopt;
  if (op == "<") return *v < lit;
  if (op == "<=") return *v <= lit;
  if (op == "=") return *v == lit;
  if (op == "<>") return *v != lit;
  if (op == ">") return *v > lit;
  return *v >= lit;
}

Filter random_filter(std::mt19937& rng, int depth, const std::vector<Row>& rows) {
  std::uniform_int_distribution<int> pick(0, depth > 0 ? 8 : 5);
  static const char* kOps[] = {"<", "<=", "=", "<>", ">", ">="};
  std::string op = kOps[std::uniform_int_distribution<int>(0, 5)(rng)];
  switch (pick(rng)) {
    case 0: {
      int32_t lit = std::uniform_int_distribution<int32_t>(-12, 20)(rng);
      return {fmt::format("a {} {}", op, lit),
              [op, lit](const Row& r) { return compare(r.a, op, lit); }};
    }
    case 1: {
      double lit = std::uniform_int_distribution<int>(-4, 10)(rng) * 0.5;
      return {fmt::format("f {} {:.1f}", op, lit),
              [op, lit](const Row& r) { return compare(r.f, op, lit); }};
    }
    case 2: {
      std::string lit = "k" + std::to_string(std::uniform_int_distribution<int>(0, 9)(rng));
      return {fmt::format("s {} '{}'", op, lit),
              [op, lit](const Row& r) { return compare(r.s, op, lit); }};
    }
    case 3: {
      // System columns in filters.
      bool by_offset = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      uint64_t lit = std::uniform_int_distribution<uint64_t>(0, 400)(rng);
      if (by_offset) {
        return {fmt::format("_rowoffset {} {}", op, lit), [op, lit](const Row& r) {
                  return compare(std::optional<uint64_t>(r.row_offset), op, lit);
                }};
      }
      int64_t id = static_cast<int64_t>(lit);
      return {fmt::format("id {} {}", op, id),
              [op, id](const Row& r) { return compare(std::optional<int64_t>(r.id), op, id); }};
    }
    case 4: {
      bool on_a = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      bool negate = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      std::string col = on_a ? "a" : "s";
      return {fmt::format("{} IS {}NULL", col, negate ? "NOT " : ""),
              [on_a, negate](const Row& r) -> Truth {
                bool null = on_a ? !r.a : !r.s;
                return negate ? !null : null;
              }};
    }
    case 5: {
      // Rows named by system column: some stored (perhaps deleted), some unknown.
      static const char* kColumns[] = {"_rowid", "_rowaddr", "_rowoffset"};
      int which = std::uniform_int_distribution<int>(0, 2)(rng);
      std::vector<uint64_t> values;
      int n = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int i = 0; i < n; ++i) {
        const Row& r = rows[std::uniform_int_distribution<size_t>(0, rows.size() - 1)(rng)];
        uint64_t v = which == 0 ? r.row_id : which == 1 ? r.row_addr : r.row_offset;
        if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) v += 100000;
        values.push_back(v);
      }
      auto value_of = [which](const Row& r) {
        return which == 0 ? r.row_id : which == 1 ? r.row_addr : r.row_offset;
      };
      std::string text = values.size() == 1
                             ? fmt::format("{} = {}", kColumns[which], values[0])
                             : fmt::format("{} IN ({})", kColumns[which], fmt::join(values, ", "));
      return {text, [values, value_of](const Row& r) -> Truth {
                if (!r.live) return false;  // a deleted row has no offset of its own
                return std::find(values.begin(), values.end(), value_of(r)) != values.end();
              }};
    }
    case 6: {
      auto x = random_filter(rng, depth - 1, rows), y = random_filter(rng, depth - 1, rows);
      return {fmt::format("({}) AND ({})", x.text, y.text), [x, y](const Row& r) -> Truth {
                Truth p = x.eval(r), q = y.eval(r);
                if (p == false || q == false) return false;
                if (!p || !q) return std::nullopt;
                return true;
              }};
    }
    case 7: {
      auto x = random_filter(rng, depth - 1, rows), y = random_filter(rng, depth - 1, rows);
      return {fmt::format("({}) OR ({})", x.text, y.text), [x, y](const Row& r) -> Truth {
                Truth p = x.eval(r), q = y.eval(r);
                if (p == true || q == true) return true;
                if (!p || !q) return std::nullopt;
                return false;
              }};
    }
    default: {
      auto x = random_filter(rng, depth - 1, rows);
      return {fmt::format("NOT ({})", x.text), [x](const Row& r) -> Truth {
                Truth p = x.eval(r);
                if (!p) return std::nullopt;
                return !*p;
              }};
    }
  }
}

TEST(ScanTest, MatchesRowByRowEvaluation) {
  std::mt19937 rng(20261218);
  const std::vector<std::string> all_columns = {"id",     "a",        "s",         "f",
                                                "_rowid", "_rowaddr", "_rowoffset"};
  for (bool stable : {false, true}) {
    // Five fragments; the second loses its first rows, the fourth every row, the fifth a few.
    Fixture fx =
        make_table(rng, {37, 64, 5, 20, 90},
                   {{1, {0, 1, 2, 40, 63}},
                    {3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
                    {4, {7, 8, 9, 50}}},
                   stable);
    for (int trial = 0; trial < 150; ++trial) {
      ScanRequest req;
      std::vector<std::string> columns;
      for (const auto& c : all_columns) {
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) columns.push_back(c);
      }
      if (columns.empty()) columns.push_back("s");
      std::shuffle(columns.begin(), columns.end(), rng);
      req.columns = columns;
      std::optional<Filter> filter;
      if (trial % 5 != 0) {
        filter = random_filter(rng, 2, fx.rows);
        req.filter = filter->text;
      }
      if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
        req.limit = std::uniform_int_distribution<uint64_t>(0, 60)(rng);
      }
      if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
        req.offset = std::uniform_int_distribution<uint64_t>(0, 120)(rng);
      }
      req.early_read = trial % 2 == 0 ? EarlyRead::kAll : EarlyRead::kFilterColumns;
      req.batch_size = std::uniform_int_distribution<uint32_t>(1, 40)(rng);
      req.fragment_readahead = std::uniform_int_distribution<uint64_t>(1, 4)(rng);

      // Every fourth trial sorts by a column and then by id, so that the order is total.
      std::vector<const Row*> order;
      for (const auto& r : fx.rows) order.push_back(&r);
      if (trial % 4 == 3) {
        static const char* kKeys[] = {"a", "s", "f", "id"};
        OrderingEntry key{kKeys[std::uniform_int_distribution<int>(0, 3)(rng)],
                          std::uniform_int_distribution<int>(0, 1)(rng) == 1,
                          std::uniform_int_distribution<int>(0, 1)(rng) == 1};
        req.ordering = {key, {"id", true, false}};
        auto compare_key = [&](const Row& x, const Row& y) -> int {
          auto cmp = [&](const auto& u, const auto& v) -> int {
            if (!u && !v) return 0;
            if (!u) return key.nulls_first ? -1 : 1;
            if (!v) return key.nulls_first ? 1 : -1;
            int c = *u < *v ? -1 : (*v < *u ? 1 : 0);
            return key.ascending ? c : -c;
          };
          if (key.column == "a") return cmp(x.a, y.a);
          if (key.column == "s") return cmp(x.s, y.s);
          if (key.column == "f") return cmp(x.f, y.f);
          return cmp(std::optional<int64_t>(x.id), std::optional<int64_t>(y.id));
        };
        std::stable_sort(order.begin(), order.end(), [&](const Row* x, const Row* y) {
          int c = compare_key(*x, *y);
          return c != 0 ? c < 0 : x->id < y->id;
        });
      }

      auto want = expected_rows(
          order, [&](const Row& r) { return !filter || filter->eval(r) == true; }, req);
      auto got = scan_all(fx.dataset, req);
      ASSERT_TRUE(got.has_value()) << req.filter.value_or("") << ": " << got.error().to_string();
      std::vector<std::string> names;
      for (const auto& f : got->schema()->fields()) names.push_back(f.name());
      ASSERT_EQ(names, columns);
      ASSERT_EQ(table_rows(*got), want)
          << "stable=" << stable << " filter=" << req.filter.value_or("-")
          << " limit=" << req.limit.value_or(99999) << " offset=" << req.offset.value_or(0)
          << " late=" << (req.early_read == EarlyRead::kFilterColumns)
          << " order=" << (req.ordering.empty() ? "-" : req.ordering.front().column);
    }
  }
}

// Filters that keep nearly every row over batches of thousands: the kept rows go on as slices
// of the decoded batch, also where the verdict is null and with late columns, a window of
// matching rows and deleted rows.
TEST(ScanTest, FiltersKeepingLongRunsOfRows) {
  std::mt19937 rng(4096);
  Fixture fx = make_table(rng, {3000, 2500}, {{0, {10, 11, 1500, 2999}}, {1, {0, 700}}}, false);
  struct Case {
    std::string filter;
    std::function<bool(const Row&)> keep;
  };
  const std::vector<Case> cases = {
      {"id <> 777", [](const Row& r) { return r.id != 777; }},
      {"id < 1000 OR id >= 1100", [](const Row& r) { return r.id < 1000 || r.id >= 1100; }},
      // Past 2,000 the verdict is false or null: both drop the row.
      {"id < 2000 OR a > 100", [](const Row& r) { return r.id < 2000; }},
      {"a IS NOT NULL OR id < 2600", [](const Row& r) { return r.a || r.id < 2600; }},
  };
  const std::vector<std::string> columns = {"id", "a", "s", "_rowoffset"};
  for (const auto& c : cases) {
    for (EarlyRead early : {EarlyRead::kAll, EarlyRead::kFilterColumns}) {
      for (bool window : {false, true}) {
        SCOPED_TRACE(fmt::format("{} late={} window={}", c.filter,
                                 early == EarlyRead::kFilterColumns, window));
        ScanRequest req;
        req.columns = columns;
        req.filter = c.filter;
        req.early_read = early;
        req.batch_size = 2048;
        if (window) {
          req.offset = 300;
          req.limit = 2500;
        }
        std::vector<const Row*> order;
        for (const auto& r : fx.rows) order.push_back(&r);
        auto want = expected_rows(order, c.keep, req);
        auto got = scan_all(fx.dataset, req);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(table_rows(*got), want);
      }
    }
  }
}

// Which requested columns wait for the filter under each early-read policy; the filter's own
// columns never do.
TEST(ScanTest, EarlyReadPolicies) {
  using arrow::DataType;
  TestTable table = testing::memory_table("widths");
  const auto vector_of = [](int32_t n) {
    return DataType::fixed_size_list(DataType::float32(), n);
  };
  const std::vector<arrow::Field> fields = {
      arrow::Field("k", DataType::int32(), true),
      arrow::Field("f64", DataType::float64(), true),
      arrow::Field("fsb16", DataType::fixed_size_binary(16), true),
      arrow::Field("flag", DataType::boolean(), true),
      arrow::Field("text", DataType::utf8(), true),
      arrow::Field("v249", vector_of(249), true),  // 996 bytes a value
      arrow::Field("v250", vector_of(250), true),
  };
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : fields) columns.push_back(arrow::new_null_array(f.type(), 3));
  ASSERT_TRUE(table.append(
      {arrow::RecordBatch::make_unchecked(arrow::Schema::make(fields), std::move(columns), 3)}));
  auto ds = table.open().value();
  auto schema = filter_schema(*ds).value();
  auto late_columns = [&](EarlyRead policy, std::vector<int32_t> late_ids, const char* filter) {
    FilteredReadOptions options;
    for (const auto& f : fields) options.columns.push_back(f.name());
    options.early_read = policy;
    options.late_field_ids = std::move(late_ids);
    if (filter) options.full_filter = filter_to_expression(filter, schema).value();
    return FilteredReadExec::try_new(ds, options).value()->late_columns();
  };
  using Names = std::vector<std::string>;
  const int32_t text_id = ds->manifest().schema.fields[4].id;
  const int32_t k_id = ds->manifest().schema.fields[0].id;
  EXPECT_EQ(late_columns(EarlyRead::kAll, {}, "k = 1"), Names{});
  EXPECT_EQ(late_columns(EarlyRead::kFilterColumns, {}, "k = 1"),
            (Names{"f64", "fsb16", "flag", "text", "v249", "v250"}));
  EXPECT_EQ(late_columns(EarlyRead::kByWidth, {}, "k = 1"),
            (Names{"fsb16", "flag", "text", "v249", "v250"}));
  // A filter column listed as late is read first all the same.
  EXPECT_EQ(late_columns(EarlyRead::kAllExcept, {text_id, k_id}, "k = 1"), Names{"text"});
  // Without a filter nothing is left for later.
  EXPECT_EQ(late_columns(EarlyRead::kFilterColumns, {}, nullptr), Names{});
  // Stores that are neither local nor in memory read values below 1,000 bytes first.
  const std::string scheme = ds->store()->scheme;
  ds->store()->scheme = "s3";
  EXPECT_EQ(late_columns(EarlyRead::kByWidth, {}, "k = 1"), (Names{"flag", "text", "v250"}));
  ds->store()->scheme = scheme;
}

// Two live tables whose columns share names but not types: each read takes its own table's
// column types, for the output, the filter's columns and the columns read after it.
TEST(ScanTest, EachTableIsReadWithItsOwnColumnTypes) {
  using arrow::DataType;
  auto make = [](const char* name, bool swapped) {
    TestTable table = testing::memory_table(name);
    arrow::Int32Builder ints;
    arrow::StringBuilder texts;
    for (int i = 0; i < 3; ++i) {
      ints.append(i * 10);
      texts.append(fmt::format("t{}", i));
    }
    auto int_field = [](const char* n) { return arrow::Field(n, DataType::int32(), true); };
    auto text_field = [](const char* n) { return arrow::Field(n, DataType::utf8(), true); };
    auto schema = swapped ? arrow::Schema::make({text_field("x"), int_field("y")})
                          : arrow::Schema::make({int_field("x"), text_field("y")});
    auto columns =
        swapped ? std::vector<arrow::ArrayRef>{texts.finish().value(), ints.finish().value()}
                : std::vector<arrow::ArrayRef>{ints.finish().value(), texts.finish().value()};
    EXPECT_TRUE(table.append({arrow::RecordBatch::make_unchecked(schema, columns, 3)}));
    return table.open().value();
  };
  const auto plain = make("plain", false);
  const auto swapped = make("swapped", true);
  using Rows = std::vector<std::vector<std::string>>;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [ds, x_type, filter, want] :
         {std::tuple{plain, DataType::int32(), "x > 5", Rows{{"t1", "10"}, {"t2", "20"}}},
          std::tuple{swapped, DataType::utf8(), "x > 't0'", Rows{{"10", "t1"}, {"20", "t2"}}}}) {
      SCOPED_TRACE(fmt::format("round {}, filter {}", round, filter));
      FilteredReadOptions options;
      options.columns = {"y", "x"};
      options.early_read = EarlyRead::kFilterColumns;
      ASSERT_OK_AND_ASSIGN(auto schema, filter_schema(*ds));
      ASSERT_OK_AND_ASSIGN(options.full_filter, filter_to_expression(filter, schema));
      ASSERT_OK_AND_ASSIGN(auto read, FilteredReadExec::try_new(ds, options));
      EXPECT_EQ(read->late_columns(), std::vector<std::string>{"y"});
      const auto out = *read->schema();
      EXPECT_EQ(out.field(1).type(), x_type);
      EXPECT_NE(out.field(0).type(), x_type);
      ScanRequest req;
      req.columns = options.columns;
      req.filter = filter;
      ASSERT_OK_AND_ASSIGN(auto got, scan_all(ds, req));
      EXPECT_EQ(got.schema()->field(1).type(), x_type);
      EXPECT_EQ(table_rows(got), want);
    }
  }
}

TEST(ScanTest, OutputColumnsFromExpressions) {
  std::mt19937 rng(11);
  Fixture fx = make_table(rng, {25, 25}, {{0, {0, 5, 6}}, {1, {24}}}, false);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Pairs expressions;
    std::optional<std::string> filter;
    bool with_row_id;
    std::vector<std::string> names;
    std::function<std::vector<std::string>(const Row&)> cells;
  };
  auto twice = [](const Row& r) { return r.a ? std::to_string(*r.a * 2) : "null"; };
  const Case cases[] = {
      {{{"x", "*"}, {"twice", "a * 2"}},
       std::nullopt,
       false,
       {"id", "a", "s", "f", "twice"},
       [&](const Row& r) {
         return std::vector<std::string>{cell(r, "id"), cell(r, "a"), cell(r, "s"), cell(r, "f"),
                                         twice(r)};
       }},
      {{{"pos", "_rowoffset"}, {"k", "s"}},
       "a > 0",
       true,
       {"pos", "k", "_rowid"},
       [&](const Row& r) {
         return std::vector<std::string>{cell(r, "_rowoffset"), cell(r, "s"), cell(r, "_rowid")};
       }},
      // No expression: no output column but the row id asked for.
      {{},
       std::nullopt,
       true,
       {"_rowid"},
       [&](const Row& r) { return std::vector<std::string>{cell(r, "_rowid")}; }},
      // The row id the flag asks for comes last, also where the expressions name it.
      {{{"_rowid", "_rowid"}, {"i", "id"}},
       std::nullopt,
       true,
       {"i", "_rowid"},
       [&](const Row& r) {
         return std::vector<std::string>{cell(r, "id"), cell(r, "_rowid")};
       }},
  };
  for (const auto& c : cases) {
    ScanRequest req;
    req.expressions = c.expressions;
    req.filter = c.filter;
    req.with_row_id = c.with_row_id;
    auto got = scan_all(fx.dataset, req);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<std::string> names;
    for (const auto& f : got->schema()->fields()) names.push_back(f.name());
    EXPECT_EQ(names, c.names);
    std::vector<std::vector<std::string>> want;
    for (const auto& r : fx.rows) {
      if (r.live && (!c.filter || (r.a && *r.a > 0))) want.push_back(c.cells(r));
    }
    EXPECT_EQ(table_rows(*got), want);
  }
  ScanRequest duplicate;
  duplicate.expressions = Pairs{{"id", "id"}, {"x", "*"}};
  EXPECT_TRUE(has_text(plan_scan(fx.dataset, duplicate), "Duplicate column name: id"));
}

// A request for `columns` by name, or as (name, name) expression pairs, with a filter that
// keeps every row or none.
ScanRequest request_of(const std::vector<std::string>& columns, bool expressions, bool filtered) {
  ScanRequest req;
  if (expressions) {
    req.expressions.emplace();
    for (const auto& n : columns) req.expressions->emplace_back(n, n);
  } else {
    req.columns = columns;
  }
  if (filtered) req.filter = "id >= 0";
  return req;
}

// The row-id and row-address flags put their columns after the requested ones, _rowid first,
// also when the request names them elsewhere.
TEST(ScanTest, RowColumnFlagsPutTheirColumnsLast) {
  std::mt19937 rng(12);
  Fixture fx = make_table(rng, {10}, {}, false);
  using Names = std::vector<std::string>;
  struct Case {
    Names columns;
    bool expressions;  // the names as (name, name) expression pairs
    Names want;
  };
  const Case cases[] = {
      // A flag's column comes last even where the columns name it, and never twice.
      {{"a"}, false, {"a", "_rowid", "_rowaddr"}},
      {{"_rowid", "a"}, false, {"a", "_rowid", "_rowaddr"}},
      {{"a", "_rowaddr", "_rowid"}, false, {"a", "_rowid", "_rowaddr"}},
      {{"a"}, true, {"a", "_rowid", "_rowaddr"}},
      {{"_rowid", "a"}, true, {"a", "_rowid", "_rowaddr"}},
      {{"_rowaddr", "a"}, true, {"a", "_rowid", "_rowaddr"}},
      // "*" is every column of the table, where it is named, by name as by expression.
      {{"*"}, false, {"id", "a", "s", "f", "_rowid", "_rowaddr"}},
      {{"_rowaddr", "*"}, false, {"id", "a", "s", "f", "_rowid", "_rowaddr"}},
      {{"*"}, true, {"id", "a", "s", "f", "_rowid", "_rowaddr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.columns, ","), c.expressions));
    for (bool filtered : {false, true}) {
      ScanRequest req = request_of(c.columns, c.expressions, filtered);
      req.with_row_id = true;
      req.with_row_address = true;
      auto got = scan_all(fx.dataset, req);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      Names names;
      for (const auto& f : got->schema()->fields()) names.push_back(f.name());
      EXPECT_EQ(names, c.want);
      EXPECT_EQ(got->num_rows(), 10);
    }
  }
}

// Row i of the blob tables below: a short value, one above the inline limit (packed), one above
// the dedicated threshold, no value, an empty value, and a row deleted after the write.
std::optional<std::string> blob_row(int64_t i) {
  switch (i) {
    case 0:
      return std::string("ab");
    case 1:
      return std::string(70000, 'p');
    case 2:
      return std::string(120000, 'd');
    case 3:
      return std::nullopt;
    case 4:
      return std::string();
    default:
      return std::string("gone");
  }
}
constexpr int64_t kBlobRows = 6;
constexpr int64_t kDeletedBlobRow = 5;

// Columns id, s (text: row 3 null, row 4 empty) and b: a blob v2 column on 2.2 files, a
// legacy blob field before; the last row deleted.
// With `vector`, a column vec of two floats too: (i, 0) at row i.
std::shared_ptr<Dataset> blob_table(const std::string& uri, encoding::TorvoFileVersion version,
                                    bool vector = false) {
  const bool v2 = version == encoding::TorvoFileVersion::kV2_2;
  arrow::Int64Builder ids;
  arrow::StringBuilder s;
  arrow::LargeBinaryBuilder data;
  arrow::StringBuilder refs;
  for (int64_t i = 0; i < kBlobRows; ++i) {
    ids.append(i);
    auto value = blob_row(i);
    s.append_option(value ? std::optional<std::string>("s" + value->substr(0, 2)) : std::nullopt);
    data.append_option(value);
    refs.append_option(std::optional<std::string>());
  }
  arrow::ArrayRef b = *data.finish();
  arrow::Field b_field("b", b->type(), true, {{std::string(kBlobMetaKey), "true"}});
  if (v2) {
    std::vector<arrow::Field> members = {
        arrow::Field("data", arrow::DataType::large_binary(), true),
        arrow::Field("uri", arrow::DataType::utf8(), true)};
    b = *arrow::StructArray::make(members, {b, *refs.finish()});
    b_field = arrow::Field("b", b->type(), true,
                           {{"ARROW:extension:name", "torvo.blob.v2"},
                            {"torvo-encoding:blob-dedicated-size-threshold", "100000"}});
  }
  std::vector<arrow::Field> fields = {arrow::Field("id", arrow::DataType::int64(), false),
                                      arrow::Field("s", arrow::DataType::utf8(), true), b_field};
  std::vector<arrow::ArrayRef> columns = {*ids.finish(), *s.finish(), b};
  if (vector) {
    std::vector<float> values;
    for (int64_t i = 0; i < kBlobRows; ++i) values.insert(values.end(), {float(i), 0.0F});
    columns.push_back(
        *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true), 2,
                                         arrow::Float32Array::from_values(values)));
    fields.emplace_back("vec", columns.back()->type(), true);
  }
  auto schema = arrow::Schema::make(std::move(fields));
  auto batch = *arrow::RecordBatch::make(schema, std::move(columns));
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.data_storage_version = version;
  auto ds = InsertBuilder(uri).with_params(params).insert_stream(
      testing::stream_of(batch.schema(), {batch}), *Schema::try_from_arrow(*batch.schema()));
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  if (!ds) return nullptr;
  auto deleted = delete_rows(*ds, fmt::format("id = {}", kDeletedBlobRow));
  EXPECT_TRUE(deleted.has_value()) << deleted.error().to_string();
  return deleted ? deleted->new_dataset : nullptr;
}

// Every column of a scan comes out in the form its blob read mode asks, with the values
// written: blob v2 columns asked for their values as the bytes behind their descriptions (in
// the form of their field), otherwise as descriptions; legacy blob fields as their bytes;
// text as stored under every mode. A mode asking a legacy blob field for its description is
// refused.
TEST(ScanTest, BlobReadModesGiveEachColumnInTheFormAsked) {
  using V = encoding::TorvoFileVersion;
  std::map<std::string, std::shared_ptr<Dataset>> tables;
  for (auto [name, version] : {std::pair{"v2", V::kV2_2}, std::pair{"2.0", V::kV2_0},
                               std::pair{"2.1", V::kV2_1}, std::pair{"legacy", V::kLegacy}}) {
    tables[name] = blob_table(fmt::format("memory:///blob_modes_{}", name), version);
    ASSERT_NE(tables[name], nullptr) << name;
  }
  auto id_of = [&](const std::string& table, const std::string& column) {
    for (const auto& f : tables[table]->manifest().schema.fields) {
      if (f.name == column) return static_cast<uint32_t>(f.id);
    }
    return uint32_t{0};
  };
  const uint32_t v2_b = id_of("v2", "b");
  const uint32_t v2_s = id_of("v2", "s");
  using Kind = BlobReadMode::Kind;
  enum class Want { kValues, kDescriptions, kBytes, kLegacyDescriptions, kRefused };
  struct Case {
    std::string table;
    BlobReadMode mode;
    std::vector<std::string> columns;  // empty: every column
    bool expressions = false;
    std::optional<std::string> filter = std::nullopt;
    std::optional<uint64_t> limit = std::nullopt;
    bool with_row_address = false;
    Want want = Want::kValues;
    std::vector<int64_t> rows = {0, 1, 2, 3, 4};
    bool descending = false;  // sorted by id, highest first
    bool deleted = false;     // deleted rows too
    const char* refusal = "";
  };
  const std::vector<std::string> all = {"id", "s", "b"};
  std::vector<Case> cases = {
      {"v2", {Kind::kAllBinary, {}}, all},
      {"v2", {Kind::kAllBinary, {}}, {}},
      {"v2", {Kind::kAllBinary, {}}, {"b", "id"}, true},
      {"v2", {Kind::kAllBinary, {}}, all, false, "id >= 1", 2, false, Want::kValues, {1, 2}},
      {"v2",
       {Kind::kAllBinary, {}},
       {"id", "b"},
       false,
       std::nullopt,
       3,
       true,
       Want::kValues,
       {0, 1, 2}},
      {"v2", {Kind::kAllBinary, {}}, {"id", "b", "_rowaddr"}, false, "s IS NULL OR id = 0"},
      {"v2", {Kind::kSomeBlobsBinary, {v2_b}}, all},
      {"v2", {Kind::kSomeBinary, {v2_b}}, all},
      {"v2", {Kind::kBlobsDescriptions, {}}, all, false, {}, {}, false, Want::kDescriptions},
      {"v2", {Kind::kAllDescriptions, {}}, all, false, {}, {}, false, Want::kDescriptions},
      {"v2", {Kind::kSomeBlobsBinary, {v2_s}}, all, false, {}, {}, false, Want::kDescriptions},
      {"v2", {Kind::kSomeBinary, {v2_s}}, all, true, {}, {}, false, Want::kDescriptions},
  };
  cases[5].rows = {0, 3};
  for (const char* table : {"v2", "2.1"}) {
    Case sorted{table, {Kind::kAllBinary, {}}, all};
    sorted.want = sorted.table == "v2" ? Want::kValues : Want::kBytes;
    sorted.descending = true;
    sorted.limit = 4;
    sorted.rows = {4, 3, 2, 1};
    cases.push_back(sorted);
    Case deleted = sorted;
    deleted.descending = false;
    deleted.limit.reset();
    deleted.deleted = true;
    deleted.columns = {"id", "b", "_rowid"};
    deleted.rows = {0, 1, 2, 3, 4, -1};  // the deleted row last, as nulls
    cases.push_back(deleted);
  }
  for (const char* table : {"2.0", "2.1", "legacy"}) {
    const uint32_t b = id_of(table, "b");
    for (auto mode :
         {BlobReadMode{Kind::kAllBinary, {}}, BlobReadMode{Kind::kBlobsDescriptions, {}},
          BlobReadMode{Kind::kSomeBlobsBinary, {b}}, BlobReadMode{Kind::kSomeBinary, {b}}}) {
      cases.push_back({table, mode, all, false, {}, {}, false, Want::kBytes});
    }
    cases.push_back(
        {table, {Kind::kAllBinary, {}}, all, true, "id >= 1", 2, false, Want::kBytes, {1, 2}});
    // Files before 2.0 store blob values as plain ones: they hold no descriptions.
    const bool plain = std::string(table) == "legacy";
    const Want described = plain ? Want::kRefused : Want::kLegacyDescriptions;
    const char* none = "its data file is of a format before 2.0";
    cases.push_back({table, {Kind::kAllDescriptions, {}}, all, false, {}, {}, false, described});
    cases.push_back(
        {table, {Kind::kSomeBinary, {b + 1}}, {"b", "id"}, false, {}, {}, false, described});
    cases.push_back({table,
                     {Kind::kSomeBlobsBinary, {b + 1}},
                     {"id", "b"},
                     false,
                     "id >= 1",
                     2,
                     true,
                     described,
                     {1, 2}});
    cases.push_back(
        {table, {Kind::kAllDescriptions, {}}, {}, false, "id > 2", {}, false, described, {3, 4}});
    for (size_t i = cases.size() - 4; i < cases.size() && plain; ++i) cases[i].refusal = none;
    Case named{table, {Kind::kAllDescriptions, {}}, {"id", "b"}, true};
    named.want = Want::kRefused;
    named.refusal = "legacy blob fields change form in columns asked by name only";
    cases.push_back(named);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} [{}] expressions {} filter {} limit {}", c.table,
                             c.mode.debug_string(), fmt::join(c.columns, ","), c.expressions,
                             c.filter.value_or("-"), c.limit.value_or(0)));
    ScanRequest req = request_of(c.columns, c.expressions, false);
    req.blob_handling = c.mode;
    req.filter = c.filter;
    req.limit = c.limit;
    req.with_row_address = c.with_row_address;
    if (c.descending) req.ordering = {{"id", false}};
    req.include_deleted_rows = c.deleted;
    auto got = scan_all(tables[c.table], req);
    if (c.want == Want::kRefused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kNotSupported);
      EXPECT_TRUE(has_text(got, c.refusal)) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<std::string> names, wanted = c.columns.empty() ? all : c.columns;
    if (c.with_row_address) wanted.emplace_back("_rowaddr");
    for (const auto& f : got->schema()->fields()) names.push_back(f.name());
    EXPECT_EQ(names, wanted);
    const auto& ids = got->column_by_name("id")->as<arrow::Int64Array>();
    std::vector<int64_t> rows;
    for (int64_t r = 0; r < got->num_rows(); ++r)
      rows.push_back(ids.is_null(r) ? -1 : ids.value(r));
    ASSERT_EQ(rows, c.rows);
    const auto& b = got->column_by_name("b");
    for (int64_t r = 0; r < got->num_rows(); ++r) {
      SCOPED_TRACE(rows[static_cast<size_t>(r)]);
      if (rows[static_cast<size_t>(r)] < 0) {
        // A deleted row shows no value in any form, its blob neither.
        EXPECT_TRUE(b->is_null(r));
        EXPECT_TRUE(got->column_by_name("_rowid")->is_null(r));
        continue;
      }
      auto written = blob_row(rows[static_cast<size_t>(r)]);
      const auto text_written = written;
      // Legacy files store an empty value as they store a null one, and read it back as null.
      if (c.table == "legacy" && written && written->empty()) written.reset();
      if (const auto s = got->column_by_name("s")) {
        const auto& text = s->as<arrow::StringArray>();
        ASSERT_EQ(text.is_null(r), !text_written);
        if (text_written) {
          EXPECT_EQ(text.value(r), "s" + text_written->substr(0, 2));
        }
      }
      switch (c.want) {
        case Want::kValues: {
          const auto& st = b->as<arrow::StructArray>();
          ASSERT_EQ(st.num_fields(), 2);
          ASSERT_EQ(st.is_null(r), !written);
          if (!written) break;
          const auto& data = st.field_by_name("data")->as<arrow::LargeBinaryArray>();
          ASSERT_FALSE(data.is_null(r));
          EXPECT_TRUE(data.value(r) == *written);
          EXPECT_TRUE(st.field_by_name("uri")->is_null(r));
          break;
        }
        case Want::kDescriptions: {
          ASSERT_TRUE(b->type() == BLOB_V2_DESCRIPTION_TYPE());
          const auto& st = b->as<arrow::StructArray>();
          ASSERT_EQ(st.is_null(r), !written);
          if (!written) break;
          // Inline up to 64 KiB, packed up to the column's threshold, dedicated above it.
          const uint8_t kind = written->size() > 100000 ? 2 : written->size() > 65536 ? 1 : 0;
          EXPECT_EQ(st.field_by_name("kind")->as<arrow::UInt8Array>().value(r), kind);
          break;
        }
        case Want::kBytes: {
          const auto& bytes = b->as<arrow::LargeBinaryArray>();
          ASSERT_EQ(bytes.is_null(r), !written);
          if (written) {
            EXPECT_TRUE(bytes.value(r) == *written);
          }
          break;
        }
        case Want::kLegacyDescriptions: {
          // Where each value lies in the data file: its position and size.
          ASSERT_TRUE(b->type() == BLOB_DESCRIPTION_TYPE());
          const auto& st = b->as<arrow::StructArray>();
          const auto& size = st.field_by_name("size")->as<arrow::UInt64Array>();
          if (!written) {
            // 2.1 pages give a null; 2.0 pages the null's stored description, of no bytes.
            EXPECT_TRUE(st.is_null(r) || size.value(r) == 0);
            break;
          }
          ASSERT_FALSE(st.is_null(r));
          EXPECT_EQ(size.value(r), written->size());
          break;
        }
        case Want::kRefused:
          break;
      }
    }
  }
}

// A search of the 3 rows nearest (x, 0) in the column vec, under a blob read mode.
ScanRequest nearest_under(const Dataset& ds, std::vector<std::string> columns, BlobReadMode mode,
                          float x) {
  ScanRequest req;
  req.columns = std::move(columns);
  req.blob_handling = std::move(mode);
  auto set = set_vector_query(req, ds, "vec",
                              arrow::Float32Array::from_values(std::vector<float>{x, 0.0F}), 3);
  EXPECT_TRUE(set.has_value()) << set.error().to_string();
  return req;
}

std::vector<std::string> names_of(const arrow::RecordBatch& batch) {
  std::vector<std::string> names;
  for (const auto& f : batch.schema()->fields()) names.push_back(f.name());
  return names;
}

// A legacy blob field inside a struct, asked as a description: the struct's other members come
// as stored, and each description points at the value's bytes in the data file.
TEST(ScanTest, LegacyBlobDescriptionsInsideStructsPointAtTheBytes) {
  const arrow::Field b("b", arrow::DataType::large_binary(), true,
                       {{std::string(kBlobMetaKey), "true"}});
  const arrow::Field name("name", arrow::DataType::utf8(), true);
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::LargeBinaryBuilder values;
  for (int64_t i = 0; i < 5; ++i) {
    ids.append(i);
    names.append(fmt::format("n{}", i));
    values.append_option(blob_row(i));
  }
  auto st = *arrow::StructArray::make({name, b}, {*names.finish(), *values.finish()});
  auto schema = arrow::Schema::make(
      {arrow::Field("id", arrow::DataType::int64(), false), arrow::Field("st", st->type(), true)});
  auto batch = *arrow::RecordBatch::make(schema, {*ids.finish(), st});
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.data_storage_version = encoding::TorvoFileVersion::kV2_1;
  auto ds =
      InsertBuilder("memory:///nested_legacy_blobs")
          .with_params(params)
          .insert_stream(testing::stream_of(schema, {batch}), *Schema::try_from_arrow(*schema));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  const Field& stored = (*ds)->manifest().schema.fields.at(1);
  const auto b_id = static_cast<uint32_t>(stored.children.at(1).id);
  for (bool described : {true, false}) {
    SCOPED_TRACE(described);
    ScanRequest req;
    req.columns = {"st", "id"};
    req.filter = "id >= 1";
    req.blob_handling = described ? BlobReadMode{BlobReadMode::Kind::kSomeBinary, {}}
                                  : BlobReadMode{BlobReadMode::Kind::kSomeBinary, {b_id}};
    auto got = scan_all(*ds, req);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(names_of(*got), (std::vector<std::string>{"st", "id"}));
    ASSERT_EQ(got->num_rows(), 4);
    const auto& out = got->column(0)->as<arrow::StructArray>();
    const auto& got_names = out.field_by_name("name")->as<arrow::StringArray>();
    auto location =
        locate_data_file((*ds)->files(), (*ds)->manifest().fragments->at(0).files.at(0));
    ASSERT_TRUE(location.has_value()) << location.error().to_string();
    auto file = location->store->open_reader(location->path);
    ASSERT_TRUE(file.has_value());
    for (int64_t r = 0; r < 4; ++r) {
      const int64_t i = r + 1;
      SCOPED_TRACE(i);
      EXPECT_EQ(got_names.value(r), fmt::format("n{}", i));
      const auto written = blob_row(i);
      if (!described) {
        const auto& bytes = out.field_by_name("b")->as<arrow::LargeBinaryArray>();
        ASSERT_EQ(bytes.is_null(r), !written);
        if (written) {
          EXPECT_TRUE(bytes.value(r) == *written);
        }
        continue;
      }
      ASSERT_TRUE(out.field_by_name("b")->type() == BLOB_DESCRIPTION_TYPE());
      const auto& d = out.field_by_name("b")->as<arrow::StructArray>();
      if (!written) {
        EXPECT_TRUE(d.is_null(r));
        continue;
      }
      const uint64_t at = d.field_by_name("position")->as<arrow::UInt64Array>().value(r);
      const uint64_t size = d.field_by_name("size")->as<arrow::UInt64Array>().value(r);
      ASSERT_EQ(size, written->size());
      if (size == 0) continue;
      auto bytes = (*file)->read_range({at, at + size});
      ASSERT_TRUE(bytes.has_value());
      EXPECT_TRUE(bytes->as_string_view() == *written);
    }
  }
}

// A nearest-neighbour search under a mode asking a blob v2 column for its values gives the
// values of the rows it finds, beside their distances.
TEST(ScanTest, SearchesGiveBlobValuesWhereTheModeAsks) {
  auto ds = blob_table("memory:///blob_search", encoding::TorvoFileVersion::kV2_2, true);
  ASSERT_NE(ds, nullptr);
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    ScanRequest req = nearest_under(*ds, {"id", "b"}, {BlobReadMode::Kind::kAllBinary, {}}, 10);
    if (filtered) {
      req.filter = "id != 4";
      req.prefilter = true;
    }
    auto got = scan_all(ds, req);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(names_of(*got), (std::vector<std::string>{"id", "b", "_distance"}));
    const auto& ids = got->column_by_name("id")->as<arrow::Int64Array>();
    std::vector<int64_t> rows;
    for (int64_t r = 0; r < got->num_rows(); ++r) rows.push_back(ids.value(r));
    // The deleted row 5 is never found.
    EXPECT_EQ(rows, filtered ? (std::vector<int64_t>{3, 2, 1}) : (std::vector<int64_t>{4, 3, 2}));
    const auto& b = got->column_by_name("b")->as<arrow::StructArray>();
    for (int64_t r = 0; r < got->num_rows(); ++r) {
      auto written = blob_row(rows[static_cast<size_t>(r)]);
      ASSERT_EQ(b.is_null(r), !written);
      if (written) {
        EXPECT_TRUE(b.field_by_name("data")->as<arrow::LargeBinaryArray>().value(r) == *written);
      }
    }
  }
}

// Legacy blob fields under a search: as descriptions or bytes as the mode asks, those of the
// rows found, in the order found.
TEST(ScanTest, SearchesGiveLegacyBlobFieldsInTheFormAsked) {
  using V = encoding::TorvoFileVersion;
  using Kind = BlobReadMode::Kind;
  // Files before 2.0 hold no descriptions: their bytes alone.
  for (auto [version, kind] :
       {std::pair{V::kV2_1, Kind::kAllBinary}, std::pair{V::kV2_1, Kind::kAllDescriptions},
        std::pair{V::kLegacy, Kind::kAllBinary}}) {
    const bool bytes = kind == Kind::kAllBinary;
    SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(version), bytes));
    auto ds = blob_table(
        fmt::format("memory:///legacy_blob_search_{}_{}", static_cast<int>(version), bytes),
        version, true);
    ASSERT_NE(ds, nullptr);
    auto got = scan_all(ds, nearest_under(*ds, {"b", "id"}, {kind, {}}, 1));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(names_of(*got), (std::vector<std::string>{"b", "id", "_distance"}));
    const auto& ids = got->column_by_name("id")->as<arrow::Int64Array>();
    ASSERT_EQ(got->num_rows(), 3);
    const auto& b = got->column_by_name("b");
    for (int64_t r = 0; r < got->num_rows(); ++r) {
      const auto written = blob_row(ids.value(r));
      ASSERT_TRUE(written.has_value());
      if (bytes) {
        EXPECT_TRUE(b->as<arrow::LargeBinaryArray>().value(r) == *written) << ids.value(r);
      } else {
        const auto& size =
            b->as<arrow::StructArray>().field_by_name("size")->as<arrow::UInt64Array>();
        EXPECT_EQ(size.value(r), written->size()) << ids.value(r);
      }
    }
  }
}

// A full-text search under such a mode as well.
TEST(ScanTest, FullTextSearchesGiveBlobValuesWhereTheModeAsks) {
  auto ds = blob_table("memory:///blob_text_search", encoding::TorvoFileVersion::kV2_2);
  ASSERT_NE(ds, nullptr);
  ScanRequest req;
  req.columns = {"id", "b"};
  req.blob_handling = {BlobReadMode::Kind::kSomeBlobsBinary,
                       {static_cast<uint32_t>(ds->manifest().schema.fields.at(2).id)}};
  ASSERT_TRUE(
      set_full_text_query(
          req, *ds, index::FullTextSearchQuery{index::MatchQuery::from_text("sab", "s"), {}, {}})
          .has_value());
  auto got = scan_all(ds, req);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->num_rows(), 1);
  EXPECT_EQ(got->column_by_name("id")->as<arrow::Int64Array>().value(0), 0);
  const auto& b = got->column_by_name("b")->as<arrow::StructArray>();
  EXPECT_TRUE(b.field_by_name("data")->as<arrow::LargeBinaryArray>().value(0) == "ab");
  EXPECT_NE(got->column_by_name("_score"), nullptr);
}

// An expression over a blob v2 column is computed over its descriptions: a mode asking the
// column for its values is refused there rather than giving the expression another input.
TEST(ScanTest, BlobValuesAreNotGivenToExpressions) {
  auto ds = blob_table("memory:///blob_expressions", encoding::TorvoFileVersion::kV2_2);
  ASSERT_NE(ds, nullptr);
  ScanRequest req;
  req.expressions = {{"id", "id"}, {"none", "b IS NULL"}};
  req.blob_handling = {BlobReadMode::Kind::kAllBinary, {}};
  auto got = scan_all(ds, req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_TRUE(has_text(got, "an expression reads it")) << got.error().to_string();
  req.blob_handling = {BlobReadMode::Kind::kAllDescriptions, {}};
  got = scan_all(ds, req);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->num_rows(), 5);
}

// An aggregate's arguments are cast to what its function accepts: a dictionary column's values
// for min and max, which then compare as text; count takes any type as it is; an argument of
// no accepted type, or naming no column, is refused before any row is read.
TEST(ScanTest, AggregateArgumentsAreCastToWhatTheFunctionAccepts) {
  using query::AggregateFunction;
  using query::AggregateKind;
  const auto dict_type =
      arrow::DataType::dictionary(arrow::DataType::int32(), arrow::DataType::utf8());
  auto schema =
      arrow::Schema::make({arrow::Field("d", dict_type, true),
                           arrow::Field("l", arrow::DataType::list(arrow::DataType::int32()), true),
                           arrow::Field("x", arrow::DataType::int64(), true)});
  const query::DFSchema df(schema);
  auto call = [](AggregateKind kind, const char* column) {
    return query::make(AggregateFunction{kind, {query::col(column)}});
  };
  auto arg_type = [&](const query::ExprRef& e) {
    return query::data_type(*e->as<AggregateFunction>()->args.front(), df).value();
  };
  auto max_d = coerce_aggregate_expr(call(AggregateKind::kMax, "d"), schema);
  ASSERT_TRUE(max_d.has_value()) << max_d.error().to_string();
  EXPECT_EQ(arg_type(*max_d), arrow::DataType::utf8());
  auto count_d = coerce_aggregate_expr(call(AggregateKind::kCount, "d"), schema);
  ASSERT_TRUE(count_d.has_value());
  EXPECT_EQ(arg_type(*count_d), dict_type);
  auto max_x = coerce_aggregate_expr(call(AggregateKind::kMax, "x"), schema);
  ASSERT_TRUE(max_x.has_value());
  EXPECT_EQ(arg_type(*max_x), arrow::DataType::int64());
  EXPECT_FALSE(coerce_aggregate_expr(call(AggregateKind::kMin, "l"), schema).has_value());
  EXPECT_FALSE(coerce_aggregate_expr(call(AggregateKind::kMax, "nope"), schema).has_value());

  // The cast argument reads a dictionary batch as its values.
  sql::FilterPlanner planner(schema);
  auto physical = planner.create_physical_expr((*max_d)->as<AggregateFunction>()->args.front());
  ASSERT_TRUE(physical.has_value()) << physical.error().to_string();
  auto values = arrow::DictionaryArray::make(arrow::Int32Array::from({1, 0, 1}),
                                             arrow::StringArray::from_values({"b", "a"}));
  ASSERT_TRUE(values.has_value());
  auto batch = arrow::RecordBatch::make_unchecked(
      schema,
      {*values, arrow::new_null_array(schema->field(1).type(), 3),
       arrow::Int64Array::from({1, 2, 3})},
      3);
  auto read = (*physical)->evaluate_to_array(batch);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)->as<arrow::StringArray>().value(0), "a");
  EXPECT_EQ((*read)->as<arrow::StringArray>().value(1), "b");
}

TEST(ScanTest, AggregatesOverFilteredRows) {
  std::mt19937 rng(5);
  Fixture fx = make_table(rng, {40, 40}, {{0, {0, 1, 2}}, {1, {39}}}, false);
  using query::AggregateFunction;
  using query::AggregateKind;
  auto agg = [](AggregateKind kind, std::vector<query::ExprRef> args) {
    return query::make(AggregateFunction{kind, std::move(args)});
  };
  ScanRequest req;
  req.filter = "f >= 0";
  req.aggregate = ScanAggregate{{query::col("s")},
                                {query::alias(agg(AggregateKind::kCount, {}), "rows"),
                                 query::alias(agg(AggregateKind::kMax, {query::col("a")}), "top")}};
  auto got = scan_all(fx.dataset, req);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::map<std::string, std::pair<int64_t, std::optional<int32_t>>> want;
  for (const auto& r : fx.rows) {
    if (!r.live || !r.f || *r.f < 0) continue;
    auto& [rows, top] = want[r.s ? *r.s : "null"];
    ++rows;
    if (r.a && (!top || *r.a > *top)) top = r.a;
  }
  std::map<std::string, std::pair<int64_t, std::optional<int32_t>>> seen;
  for (const auto& row : table_rows(*got)) {
    ASSERT_EQ(row.size(), 3u);
    seen[row[0]] = {std::stoll(row[1]),
                    row[2] == "null" ? std::nullopt : std::optional<int32_t>(std::stoi(row[2]))};
  }
  EXPECT_EQ(seen, want);

  // Settings of a call that leave count, min and max as they are: DISTINCT on a minimum or a
  // maximum, an order of the rows, IGNORE NULLS. The answers are those of the plain calls.
  {
    auto with = [&](AggregateKind kind, auto set) {
      AggregateFunction f{kind, {query::col("a")}};
      set(f);
      return query::make(std::move(f));
    };
    ScanRequest same = req;
    same.aggregate->aggregates = {query::alias(with(AggregateKind::kCount,
                                                    [](AggregateFunction& f) {
                                                      f.args.clear();
                                                      f.order_by = {{query::col("a"), false, true}};
                                                    }),
                                               "rows"),
                                  query::alias(with(AggregateKind::kMax,
                                                    [](AggregateFunction& f) {
                                                      f.distinct = true;
                                                      f.null_treatment =
                                                          query::NullTreatment::kIgnoreNulls;
                                                    }),
                                               "top")};
    auto again = scan_all(fx.dataset, same);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(table_rows(*again), table_rows(*got));
  }

  // Group keys and arguments over operands of two types (an Int32 column and an Int64
  // literal) are reconciled as filters are, not refused at evaluation.
  {
    ScanRequest mixed = req;
    mixed.aggregate = ScanAggregate{
        {query::binary(query::col("a"), query::Operator::kModulo,
                       query::lit(query::ScalarValue::int64(3)))},
        {query::alias(agg(AggregateKind::kCount, {}), "rows"),
         query::alias(agg(AggregateKind::kMax,
                          {query::binary(query::col("a"), query::Operator::kPlus,
                                         query::lit(query::ScalarValue::int64(1)))}),
                      "top")}};
    auto grouped = scan_all(fx.dataset, mixed);
    ASSERT_TRUE(grouped.has_value()) << grouped.error().to_string();
    std::map<std::string, std::pair<int64_t, std::optional<int64_t>>> want_mixed;
    for (const auto& r : fx.rows) {
      if (!r.live || !r.f || *r.f < 0) continue;
      auto& [rows, top] = want_mixed[!r.a ? "null" : std::to_string(*r.a % 3)];
      ++rows;
      if (r.a && (!top || *r.a + 1 > *top)) top = int64_t{*r.a} + 1;
    }
    std::map<std::string, std::pair<int64_t, std::optional<int64_t>>> seen_mixed;
    for (const auto& row : table_rows(*grouped)) {
      ASSERT_EQ(row.size(), 3u);
      seen_mixed[row[0]] = {std::stoll(row[1]), row[2] == "null"
                                                    ? std::nullopt
                                                    : std::optional<int64_t>(std::stoll(row[2]))};
    }
    EXPECT_EQ(seen_mixed, want_mixed);
  }

  struct Refused {
    std::function<void(ScanRequest&)> set;
    std::string message;
  };
  auto call = [](AggregateKind kind, std::vector<query::ExprRef> args,
                 const std::function<void(AggregateFunction&)>& set) {
    AggregateFunction f{kind, std::move(args)};
    set(f);
    return query::make(std::move(f));
  };
  const Refused refused[] = {
      {[](ScanRequest& r) { r.limit = 3; }, "Cannot use limit/offset with aggregate"},
      {[](ScanRequest& r) {
         r.ordering = {{"id", true, false}};
       },
       "Cannot use order_by with aggregate"},
      {[](ScanRequest& r) { r.aggregate->aggregates = {query::alias(query::col("a"), "x")}; },
       "Expected aggregate function expression, got Column"},
      {[](ScanRequest& r) { r.aggregate->group_by = {query::col("nope")}; },
       "Column nope does not exist"},
      {[&](ScanRequest& r) {
         r.aggregate->aggregates = {agg(AggregateKind::kMin, {query::col("gone")})};
       },
       "Column gone does not exist"},
      // What the aggregation cannot compute is refused by name, never computed without it.
      {[&](ScanRequest& r) {
         r.aggregate->aggregates = {call(AggregateKind::kCount, {query::col("a")},
                                         [](AggregateFunction& f) { f.distinct = true; })};
       },
       "Aggregate count(DISTINCT a) is not supported: a count of distinct values"},
      {[&](ScanRequest& r) {
         r.aggregate->aggregates = {
             call(AggregateKind::kMax, {query::col("a")}, [](AggregateFunction& f) {
               f.filter = query::binary(query::col("f"), query::Operator::kGt,
                                        query::lit(query::ScalarValue::int64(0)));
             })};
       },
       "is not supported: a FILTER clause"},
      {[&](ScanRequest& r) {
         r.aggregate->aggregates = {call(
             AggregateKind::kCount, {query::col("a")},
             [](AggregateFunction& f) { f.null_treatment = query::NullTreatment::kRespectNulls; })};
       },
       "is not supported: RESPECT NULLS"},
      {[&](ScanRequest& r) {
         r.aggregate->aggregates = {
             call(AggregateKind::kMin, {query::col("a"), query::col("f")}, [](auto&) {})};
       },
       "Aggregate min(a, f) is not supported: more than one argument"},
      {[&](ScanRequest& r) {
         r.aggregate->aggregates = {call(AggregateKind::kMax, {}, [](auto&) {})};
       },
       "Aggregate max() is not supported: no argument"},
      // The output of an aggregate is its groups and values: settings of output rows are
      // refused with it.
      {[](ScanRequest& r) { r.columns = {"a"}; }, "Cannot use columns with aggregate"},
      {[](ScanRequest& r) {
         r.expressions = std::vector<std::pair<std::string, std::string>>{{"a", "a"}};
       },
       "Cannot use expressions with aggregate"},
      {[](ScanRequest& r) { r.with_row_id = true; }, "Cannot use with_row_id with aggregate"},
      {[](ScanRequest& r) { r.with_row_address = true; },
       "Cannot use with_row_address with aggregate"},
      {[](ScanRequest& r) { r.strict_batch_size = true; },
       "Cannot use strict_batch_size with aggregate"},
  };
  for (const auto& c : refused) {
    ScanRequest bad = req;
    c.set(bad);
    EXPECT_TRUE(has_text(plan_scan(fx.dataset, bad), c.message)) << c.message;
  }
}

// A scan of the column id in batches of 100 rows: its plan and its stream.
std::pair<query::exec::ExecutionPlanRef, query::exec::SendableRecordBatchStream> id_scan(
    const std::shared_ptr<Dataset>& ds, std::optional<std::string> filter,
    std::optional<uint64_t> limit, std::optional<uint64_t> offset, uint64_t readahead) {
  ScanRequest req;
  req.columns = {"id"};
  req.filter = std::move(filter);
  req.limit = limit;
  req.offset = offset;
  req.batch_size = 100;
  req.fragment_readahead = readahead;
  auto plan = plan_scan(ds, req).value();
  sql::PlanExecutionOptions opts;
  opts.skip_summary = true;
  return {plan, sql::execute_plan(plan, opts).value()};
}

TEST(ScanTest, ReadingStopsOnceTheLimitIsMet) {
  TestTable table = testing::memory_table("limit");
  auto ds = counted_table(table, 20, 1000);  // 200 batches of 100 rows in all
  struct Case {
    std::optional<std::string> filter;
    uint64_t limit;
    int64_t max_batches;
  };
  const Case cases[] = {
      // Row positions are known before reading: exactly the batches needed.
      {std::nullopt, 150, 2},
      // At most the two fragments being read ahead (10 batches each) are read, of 200.
      {"a >= 0", 10, 20},
      {"a = 3", 30, 20},
  };
  for (const auto& c : cases) {
    auto [plan, stream] = id_scan(ds, c.filter, c.limit, std::nullopt, 2);
    auto batches = query::exec::collect_stream(*stream).value();
    int64_t rows = 0;
    for (const auto& b : batches) rows += b.num_rows();
    EXPECT_EQ(rows, static_cast<int64_t>(c.limit));
    int64_t read = plan->metrics()->sum_by_name("batches_read").value_or(0);
    EXPECT_GE(read, 1);
    EXPECT_LE(read, c.max_batches) << c.filter.value_or("no filter");
  }
}

// A fragment stops reading once the rows it has handed on fill the window of a filtered limit,
// however far ahead of a slow consumer its reader may run.
TEST(ScanTest, AFragmentStopsReadingOnceItFillsTheWindow) {
  TestTable table = testing::memory_table("window_stop");
  auto ds = counted_table(table, 1, 1000);  // 10 batches of 100 rows
  struct Case {
    std::string filter;
    std::optional<uint64_t> limit, offset;
    int64_t rows, batches;
  };
  const Case cases[] = {
      {"a >= 0", 150, std::nullopt, 150, 2},
      {"a >= 0", 50, 100, 50, 2},          // the window ends at row 150
      {"a = 3", 20, std::nullopt, 20, 2},  // 14 matching rows a batch
      {"a >= 0", std::nullopt, std::nullopt, 1000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " " + std::to_string(c.limit.value_or(0)));
    auto [plan, stream] = id_scan(ds, c.filter, c.limit, c.offset, 1);
    auto first = stream->next().value();
    ASSERT_TRUE(first.has_value());
    int64_t rows = first->num_rows();
    // Time for a reader that does not stop to read the whole fragment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto rest = query::exec::collect_stream(*stream).value();
    for (const auto& b : rest) rows += b.num_rows();
    EXPECT_EQ(rows, c.rows);
    const auto metrics = plan->metrics().value();
    EXPECT_EQ(metrics.sum_by_name("batches_read"), c.batches);
    EXPECT_EQ(metrics.sum_by_name("fragments_scanned"), 1);
  }
}

// Answers the ranged reads of one data file that stop short of its end (its pages, not the tail
// that opens it) with a body that fails to arrive: the file opens and every batch of it fails.
class FailingPageBodies final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    auto got = inner_->get_opts(p, o);
    if (got && o.range && !file.empty() && p.as_str().find(file) != std::string::npos &&
        o.range->end < got->meta.size) {
      got->read_body = [] {
        return io::ClientResult<io::Bytes>(
            std::unexpected(io::ClientError::generic("Failing", "bad sector")));
      };
    }
    return got;
  }
  std::string file;  // a part of the failing file's path
};

// A fragment counts as scanned once a batch of it is read, not when its files open: one whose
// every batch fails to read is not counted.
TEST(ScanTest, AFragmentWithNoBatchReadIsNotCountedAsScanned) {
  TestTable table = testing::memory_table("failing_fragment");
  // Files large enough that their pages are read apart from the tail that opens them.
  ASSERT_TRUE(counted_table(table, 3, 20000));
  auto failing = std::make_shared<FailingPageBodies>(table.store->inner);
  TestTable view = table;
  view.store = std::make_shared<io::ObjectStore>(*table.store);
  view.store->inner = failing;
  view.session = Session::make_default();
  auto ds = view.open().value();
  failing->file = ds->manifest().fragments->at(1).files[0].path;
  FilteredReadOptions options;
  options.columns = {"id"};
  options.batch_size = 1000;
  options.fragment_readahead = 1;  // one segment a fragment
  auto node = FilteredReadExec::try_new(ds, options).value();
  auto stream = node->execute(0, query::exec::TaskContext::make_default()).value();
  int64_t rows = 0, errors = 0;
  while (errors < 1000) {
    auto item = stream->next();
    if (!item) {
      ++errors;
      continue;
    }
    if (!*item) break;
    rows += (*item)->num_rows();
  }
  EXPECT_EQ(errors, 20);  // each batch of the failing fragment
  EXPECT_EQ(rows, 40000);
  const auto metrics = node->metrics().value();
  EXPECT_EQ(metrics.sum_by_name("fragments_scanned"), 2);
  EXPECT_EQ(metrics.sum_by_name("rows_scanned"), 40000);
}

TEST(ScanTest, FragmentsAreReadAtOnceUpToTheReadahead) {
  TestTable table = testing::memory_table("parallel");
  ASSERT_TRUE(counted_table(table, 6, 50));
  for (uint64_t readahead : {2, 3}) {
    auto gated = std::make_shared<GatedFirstReads>(table.store->inner, static_cast<int>(readahead));
    TestTable view = table;
    view.store = std::make_shared<io::ObjectStore>(*table.store);
    view.store->inner = gated;
    view.session = Session::make_default();
    auto ds = view.open().value();
    ScanRequest req;
    req.columns = {"id"};
    req.filter = "id >= 0";
    req.fragment_readahead = readahead;
    auto plan = plan_scan(ds, req).value();
    gated->arm();
    auto stream = sql::execute_plan(plan, sql::PlanExecutionOptions{}).value();
    auto batches = query::exec::collect_stream(*stream).value();
    int64_t rows = 0;
    for (const auto& b : batches) rows += b.num_rows();
    EXPECT_EQ(rows, 300) << readahead;
    EXPECT_EQ(gated->gave_up(), 0) << readahead;
    EXPECT_EQ(gated->most_waiting(), static_cast<int>(readahead));
  }
}

// A read-ahead at the top of its range reads every row once, from one fragment or several, with
// a filter or none: the fragments are cut into no more segments than they have rows.
TEST(ScanTest, AReadaheadAtTheTopOfItsRangeReadsEveryRow) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (int fragments : {1, 3}) {
    TestTable table = testing::memory_table("readahead_top");
    auto ds = counted_table(table, fragments, 40);
    for (uint64_t readahead : {kMax, kMax - 1, kMax / 2 + 1}) {
      for (const std::optional<std::string>& filter :
           {std::optional<std::string>{}, std::optional<std::string>{"id >= 5"}}) {
        ScanRequest req;
        req.columns = {"id"};
        req.filter = filter;
        req.batch_size = 7;
        req.fragment_readahead = readahead;
        ASSERT_OK_AND_ASSIGN(auto plan, plan_scan(ds, req));
        auto stream = sql::execute_plan(plan, sql::PlanExecutionOptions{}).value();
        auto batches = query::exec::collect_stream(*stream).value();
        int64_t rows = 0;
        for (const auto& b : batches) rows += b.num_rows();
        EXPECT_EQ(rows, 40 * fragments - (filter ? 5 : 0))
            << fragments << " fragments, read-ahead " << readahead << ", " << filter.value_or("");
      }
    }
  }
}

// The read node of a plan, depth first.
std::shared_ptr<const FilteredReadExec> read_node(const query::exec::ExecutionPlanRef& plan) {
  if (auto read = std::dynamic_pointer_cast<const FilteredReadExec>(plan)) return read;
  for (const auto& child : plan->children()) {
    if (auto found = read_node(child)) return found;
  }
  return nullptr;
}

// A request's I/O buffer size bounds what the read holds ahead of its consumer, whether the scan
// is planned afresh or from the kept scan of its shape; without one the read takes its default.
TEST(ScanTest, TheIoBufferSizeOfTheRequestBoundsTheRead) {
  TestTable table = testing::memory_table("io_buffer");
  auto ds = counted_table(table, 3, 10);
  const std::optional<uint64_t> sizes[] = {std::nullopt, uint64_t{1} << 20, 1, std::nullopt};
  for (const auto& size : sizes) {
    for (int planned = 0; planned < 2; ++planned) {  // the second from the kept scan
      ScanRequest req;
      req.columns = {"id"};
      req.filter = "id >= 3";
      req.io_buffer_size = size;
      ASSERT_OK_AND_ASSIGN(auto plan, plan_scan(ds, req));
      auto read = read_node(plan);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->options().io_buffer_size_bytes, size);
      auto stream = sql::execute_plan(plan, sql::PlanExecutionOptions{}).value();
      auto batches = query::exec::collect_stream(*stream).value();
      int64_t rows = 0;
      for (const auto& b : batches) rows += b.num_rows();
      EXPECT_EQ(rows, 27);
    }
  }
}

// A table whose manifest names a data-file version this build does not know is refused by its
// scans, never read as a version it knows.
TEST(ScanTest, AnUnknownDataFileVersionIsRefused) {
  TestTable table = testing::memory_table("unknown_version");
  auto ds = counted_table(table, 2, 10);
  table::Manifest m =
      table::Manifest::next_from(ds->manifest(), ds->manifest().schema, ds->manifest().fragments);
  m.data_format.version = "9.9";
  auto handler = table::commit_handler_for_scheme("memory");
  ASSERT_TRUE(handler
                  ->commit(m, nullptr, table.base, *table.store, table::write_manifest_file,
                           table::ManifestNamingScheme::V2, nullptr)
                  .has_value());
  ASSERT_OK_AND_ASSIGN(ds, table.open());
  for (const char* filter : {"", "id >= 3", "id >= 3"}) {
    ScanRequest req;
    req.columns = {"id"};
    if (*filter) req.filter = filter;
    auto plan = plan_scan(ds, req);
    ASSERT_FALSE(plan.has_value()) << filter;
    EXPECT_EQ(plan.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(plan.error().to_string().find("Unknown Torvo storage version: 9.9"),
              std::string::npos)
        << plan.error().to_string();
  }
  // Index files of such a table are neither read nor written as those of another version.
  auto version = dsindex::index_store_version(*ds);
  ASSERT_FALSE(version.has_value());
  EXPECT_NE(version.error().to_string().find("Unknown Torvo storage version: 9.9"),
            std::string::npos)
      << version.error().to_string();
}

// Partitions of one execution share the read: pulled from several threads at once they return
// every matching row once between them, with or without a window of matching rows.
TEST(ScanTest, OutputPartitionsShareOneRead) {
  TestTable table = testing::memory_table("partitions");
  auto ds = counted_table(table, 6, 500);
  struct Case {
    std::string what;
    std::optional<RowRange> after;
    size_t want_rows;
  };
  const std::vector<Case> cases = {
      {"whole read", std::nullopt, 3000 - 429},  // 429 multiples of 7 below 3000
      {"window of matching rows", RowRange{100, 1300}, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilteredReadOptions options;
    options.columns = {"id"};
    options.full_filter = filter_to_expression("a <> 0", filter_schema(*ds).value()).value();
    options.scan_range_after_filter = c.after;
    options.batch_size = 64;
    options.output_partitions = 3;
    auto node = FilteredReadExec::try_new(ds, options).value();
    ASSERT_EQ(node->output_partition_count(), 3);
    auto context = query::exec::TaskContext::make_default();
    std::vector<std::vector<int64_t>> ids(3);
    std::vector<std::thread> threads;
    std::vector<query::exec::SendableRecordBatchStream> streams;
    for (int p = 0; p < 3; ++p) streams.push_back(node->execute(p, context).value());
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([&, p] {
        while (auto batch = streams[static_cast<size_t>(p)]->next().value()) {
          const auto& column = batch->column(0)->as<arrow::Int64Array>();
          for (int64_t i = 0; i < column.length(); ++i)
            ids[static_cast<size_t>(p)].push_back(column.value(i));
        }
      });
    }
    for (auto& t : threads) t.join();
    std::vector<int64_t> all;
    for (const auto& part : ids) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a row came twice";
    ASSERT_EQ(all.size(), c.want_rows);
    for (int64_t id : all) EXPECT_NE(id % 7, 0);
    // Each partition's wait for its turn at the shared read is timed apart.
    std::set<int> waited;
    const auto metrics = node->metrics().value();
    for (const auto& m : metrics.iter()) {
      if (m->name() == "task_wait_time" && m->value() > 0) {
        waited.insert(m->partition().value_or(-1));
      }
    }
    EXPECT_EQ(waited, (std::set<int>{0, 1, 2}));
    if (!c.after) {
      // The one-partition read in plan order gives the same rows.
      options.output_partitions = 1;
      auto single = FilteredReadExec::try_new(ds, options).value();
      auto stream = single->execute(0, context).value();
      std::vector<int64_t> ordered;
      while (auto batch = stream->next().value()) {
        const auto& column = batch->column(0)->as<arrow::Int64Array>();
        for (int64_t i = 0; i < column.length(); ++i) ordered.push_back(column.value(i));
      }
      EXPECT_EQ(ordered, all);
      const auto single_metrics = single->metrics().value();
      EXPECT_GT(single_metrics.sum_by_name("task_wait_time").value_or(0), 0);
    }
  }
  // A partition executed after the others have finished and gone finds the read over.
  FilteredReadOptions options;
  options.columns = {"id"};
  options.output_partitions = 2;
  auto node = FilteredReadExec::try_new(ds, options).value();
  auto context = query::exec::TaskContext::make_default();
  {
    auto first = node->execute(0, context).value();
    EXPECT_EQ(query::exec::collect_stream(*first).value().size() > 0, true);
  }
  auto late = node->execute(1, context).value();
  EXPECT_TRUE(query::exec::collect_stream(*late).value().empty());
  // Its one pull, which finds the read closed, is timed like any other.
  bool late_timed = false;
  const auto late_metrics = node->metrics().value();
  for (const auto& m : late_metrics.iter()) {
    if (m->name() == "task_wait_time" && m->partition() == 1 && m->value() > 0) late_timed = true;
  }
  EXPECT_TRUE(late_timed);
  options.output_partitions = 0;
  EXPECT_FALSE(FilteredReadExec::try_new(ds, options).has_value());
}

// The read counts the fragments it reads, the planned row ranges its rows reach and the rows it
// reads before the filter.
TEST(ScanTest, ReadCountsFragmentsRangesAndRows) {
  TestTable table = testing::memory_table("read_counts");
  auto ds = counted_table(table, 3, 10);
  struct Case {
    std::string what;
    std::optional<RowRange> before;
    std::vector<uint64_t> picked;  // row addresses an index input picks
    int64_t fragments, ranges, rows;
  };
  const std::vector<Case> cases = {
      {"whole table", std::nullopt, {}, 3, 3, 30},
      {"range over three fragments", RowRange{5, 25}, {}, 3, 3, 20},
      {"range within one fragment", RowRange{12, 17}, {}, 1, 1, 5},
      {"picked rows of two fragments",
       std::nullopt,
       {make_row_addr(1, 2), make_row_addr(2, 9)},
       2,
       2,
       2},
      {"picked rows apart in one fragment",
       std::nullopt,
       {make_row_addr(1, 1), make_row_addr(1, 8)},
       1,
       2,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilteredReadOptions options;
    options.columns = {"id"};
    options.batch_size = 4;
    options.scan_range_before_filter = c.before;
    query::exec::ExecutionPlanRef input;
    if (!c.picked.empty()) input = row_selection_index_input(*ds, c.picked).value();
    auto node = FilteredReadExec::try_new(ds, options, input).value();
    auto stream = node->execute(0, query::exec::TaskContext::make_default()).value();
    const auto batches = query::exec::collect_stream(*stream).value();
    int64_t rows = 0;
    for (const auto& b : batches) rows += b.num_rows();
    EXPECT_EQ(rows, c.rows);
    const auto metrics = node->metrics().value();
    EXPECT_EQ(metrics.sum_by_name("fragments_scanned"), c.fragments);
    EXPECT_EQ(metrics.sum_by_name("ranges_scanned"), c.ranges);
    EXPECT_EQ(metrics.sum_by_name("rows_scanned"), c.rows);
  }
}

// The read's I/O gauges follow its one scheduler: a read that stops early reads fewer bytes.
TEST(ScanTest, IoGaugesCountTheReadsOfTheScan) {
  TestTable table = testing::memory_table("gauges");
  auto ds = counted_table(table, 20, 1000);
  auto io_of = [&](std::optional<uint64_t> limit) {
    ScanRequest req;
    req.columns = {"id", "a"};
    req.limit = limit;
    req.batch_size = 100;
    req.fragment_readahead = 1;
    auto plan = plan_scan(ds, req).value();
    sql::PlanExecutionOptions opts;
    opts.skip_summary = true;
    auto stream = sql::execute_plan(plan, opts).value();
    EXPECT_TRUE(query::exec::collect_stream(*stream).has_value());
    auto metrics = plan->metrics().value();
    return std::array<int64_t, 3>{metrics.sum_by_name("iops").value_or(-1),
                                  metrics.sum_by_name("requests").value_or(-1),
                                  metrics.sum_by_name("bytes_read").value_or(-1)};
  };
  const auto full = io_of(std::nullopt);
  const auto limited = io_of(150);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GT(limited[i], 0) << i;
    EXPECT_GE(full[i], limited[i]) << i;
  }
  // 20 fragments against one: far more bytes.
  EXPECT_GT(full[2], 5 * limited[2]);
}

TEST(ScanTest, BatchSizes) {
  TestTable table = testing::memory_table("sizes");
  auto ds = counted_table(table, 1, 20000);
  struct Case {
    std::optional<uint32_t> batch_size;
    const char* env;
    bool strict;
    std::optional<std::string> filter;
    std::vector<int64_t> want;  // batch sizes, or the first few and the count check below
  };
  const Case cases[] = {
      {std::nullopt, nullptr, false, std::nullopt, {8192, 8192, 3616}},
      {std::nullopt, "5000", false, std::nullopt, {5000, 5000, 5000, 5000}},
      {std::nullopt, "junk", false, std::nullopt, {8192, 8192, 3616}},
      {std::nullopt, "+5000", false, std::nullopt, {5000, 5000, 5000, 5000}},
      {std::nullopt, "0", false, std::nullopt, {8192, 8192, 3616}},
      {7000, "5000", false, std::nullopt, {7000, 7000, 6000}},
      // The strict re-cut takes the environment's size before the request's.
      {7000, "5000", true, std::nullopt, {5000, 5000, 5000, 5000}},
      // More rows than a batch counts is no batch size, strict or not.
      {7000, "4294967296", true, std::nullopt, {7000, 7000, 6000}},
      {7000, "9223372036854775808", true, std::nullopt, {7000, 7000, 6000}},
      {7000, "18446744073709551615", true, std::nullopt, {7000, 7000, 6000}},
      {std::nullopt, "9223372036854775808", false, std::nullopt, {8192, 8192, 3616}},
      // a = 0 keeps a seventh of each batch: uneven batches, re-cut when strict.
      {7000, nullptr, false, "a = 0", {1000, 1000, 858}},
      {1000, nullptr, true, "a = 0", {1000, 1000, 858}},
      {900, nullptr, true, "a = 0", {900, 900, 900, 158}},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("TORVO_DEFAULT_BATCH_SIZE", c.env, 1);
    } else {
      unsetenv("TORVO_DEFAULT_BATCH_SIZE");
    }
    ScanRequest req;
    req.columns = {"id", "a"};
    req.batch_size = c.batch_size;
    req.strict_batch_size = c.strict;
    req.filter = c.filter;
    auto stream = scan_stream(ds, req).value();
    auto batches = query::exec::collect_stream(*stream).value();
    std::vector<int64_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.num_rows());
    EXPECT_EQ(sizes, c.want) << c.batch_size.value_or(0) << " " << (c.env ? c.env : "-");
  }
  unsetenv("TORVO_DEFAULT_BATCH_SIZE");

  // Reading the other columns for the matching rows only keeps within the batch size too.
  ScanRequest late;
  late.columns = {"id", "a"};
  late.filter = "a <> 0";
  late.batch_size = 900;
  late.early_read = EarlyRead::kFilterColumns;
  auto stream = scan_stream(ds, late).value();
  int64_t rows = 0;
  auto batches = query::exec::collect_stream(*stream).value();
  for (const auto& b : batches) {
    EXPECT_LE(b.num_rows(), 900);
    rows += b.num_rows();
  }
  EXPECT_EQ(rows, 20000 - 2858);
}

TEST(ScanTest, RefusedRequests) {
  TestTable table = testing::memory_table("refused");
  auto ds = counted_table(table, 1, 10);
  struct Case {
    std::function<void(ScanRequest&)> set;
    std::string message;
  };
  const Case cases[] = {
      {[](ScanRequest& r) { r.substrait_filter = "\x01"; },
       "Substrait filter is not supported in this build"},
      // The settings are checked before the filter is turned into an expression.
      {[](ScanRequest& r) {
         r.substrait_filter = "\x01";
         r.columns = {"id"};
         r.include_deleted_rows = true;
       },
       "include_deleted_rows is set but with_row_id is false"},
      {[](ScanRequest& r) {
         r.substrait_filter = "\x01";
         r.aggregate = ScanAggregate{};
         r.offset = 1;
       },
       "Cannot use limit/offset with aggregate"},
      {[](ScanRequest& r) { r.filter = "id + 1"; }, "does not return a boolean"},
      // The row columns after the table's, _rowoffset last.
      {[](ScanRequest& r) { r.filter = "nope > 1"; },
       "No field named nope. Valid fields are id, a, s, f, _rowid, _rowaddr, "
       "_row_last_updated_at_version, _row_created_at_version, _rowoffset."},
      {[](ScanRequest& r) {
         r.columns = {"id", "missing"};
       },
       "Column missing does not exist"},
      {[](ScanRequest& r) { r.columns = {"*", "id"}; }, "Duplicate column name: id"},
      // A plain name given twice, as a path or an expression given twice is.
      {[](ScanRequest& r) { r.columns = {"id", "id"}; }, "Duplicate column name: id"},
      {[](ScanRequest& r) {
         r.columns = {"a", "_rowid", "_rowid"};
         r.filter = "id > 0";
       },
       "Duplicate column name: _rowid"},
      // An expression naming no column of the table fails as it is planned, listing them all.
      {[](ScanRequest& r) {
         r.expressions = std::vector<std::pair<std::string, std::string>>{{"z", "zz + 1"}};
       },
       "No field named zz. Valid fields are id, a, s, f, _rowid"},
      // System column names are matched exactly.
      {[](ScanRequest& r) {
         r.columns = {"id", "_ROWID"};
       },
       "Column _ROWID does not exist"},
      // An aggregate is refused a limit before an ordering.
      {[](ScanRequest& r) {
         r.aggregate = ScanAggregate{};
         r.ordering = {{"id", true, false}};
         r.limit = 3;
       },
       "Cannot use limit/offset with aggregate"},
      {[](ScanRequest& r) {
         r.aggregate = ScanAggregate{};
         r.ordering = {{"id", true, false}};
       },
       "Cannot use order_by with aggregate. Apply ordering to the result instead."},
      {[](ScanRequest& r) {
         r.nearest = Query{};
         r.full_text_query =
             index::FullTextSearchQuery{index::FtsQuery{index::MatchQuery{}}, {}, {}};
       },
       "Invalid user input: Cannot have both nearest and full text search"},
      // The filter is planned before the sources are chosen, so its error comes first.
      {[](ScanRequest& r) {
         r.nearest = Query{};
         r.full_text_query =
             index::FullTextSearchQuery{index::FtsQuery{index::MatchQuery{}}, {}, {}};
         r.filter = "nope > 1";
       },
       "nope"},
      {[](ScanRequest& r) {
         r.nearest = Query{};
         r.limit = 2;
         r.aggregate = ScanAggregate{};
       },
       "Cannot use limit/offset with aggregate"},
      // Computed values only: nothing to read rows by.
      {[](ScanRequest& r) {
         r.expressions =
             std::vector<std::pair<std::string, std::string>>{{"one", "1"}, {"two", "1 + 1"}};
       },
       "Not supported: Scans must request at least one column.  Received only dynamic "
       "expressions: [(Int64(1), \"one\"), (Int64(1) + Int64(1), \"two\")]"},
      // ... but a filter that does not plan is reported first.
      {[](ScanRequest& r) {
         r.expressions = std::vector<std::pair<std::string, std::string>>{{"one", "1"}};
         r.filter = "nope > 1";
       },
       "nope"},
  };
  for (const auto& c : cases) {
    ScanRequest req;
    c.set(req);
    auto planned = plan_scan(ds, req);
    EXPECT_TRUE(has_text(planned, c.message))
        << c.message << " / " << (planned ? "planned" : planned.error().to_string());
  }
  // A computed value beside a stored or system column is read for every row; no output column
  // at all still counts the rows.
  for (const auto& exprs : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"one", "1"}, {"i", "id"}}, {{"one", "1"}, {"r", "_rowid"}}, {}}) {
    ScanRequest req;
    req.expressions = exprs;
    auto got = scan_all(ds, req);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->num_rows(), 10);
    EXPECT_EQ(got->num_columns(), static_cast<int>(exprs.size()));
  }

  FilteredReadOptions no_columns;
  EXPECT_TRUE(has_text(FilteredReadExec::try_new(ds, no_columns), "nothing to scan"));
  // Asking for deleted rows brings the row id along, so there is something to scan.
  FilteredReadOptions only_deleted_rows;
  only_deleted_rows.with_deleted_rows = true;
  EXPECT_TRUE(FilteredReadExec::try_new(ds, only_deleted_rows).has_value());
  FilteredReadOptions after_without_filter;
  after_without_filter.columns = {"id"};
  after_without_filter.scan_range_after_filter = RowRange{0, 5};
  EXPECT_TRUE(has_text(FilteredReadExec::try_new(ds, after_without_filter),
                       "scan_range_after_filter requires a filter to be applied"));
}

// ---- deleted rows shown ----

// Three fragments of 8 rows: fragment 0 with rows 1 and 6 deleted (a list of offsets), fragment 1
// with rows 0, 3 and 7 deleted (a bitmap), fragment 2 with every row deleted.
constexpr uint64_t kShownRows = 8;
bool shown_deleted(uint64_t fragment, uint64_t offset) {
  return (fragment == 0 && (offset == 1 || offset == 6)) ||
         (fragment == 1 && (offset == 0 || offset == 3 || offset == 7)) || fragment == 2;
}

arrow::RecordBatch shown_rows_batch() {
  using arrow::DataType;
  const std::vector<arrow::Field> st_fields = {arrow::Field("a", DataType::int32(), true),
                                               arrow::Field("b", DataType::utf8(), true)};
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("s", DataType::utf8(), true),
                                     arrow::Field("st", DataType::struct_(st_fields), true)});
  arrow::Int64Builder id;
  arrow::StringBuilder s;
  arrow::Int32Builder a;
  arrow::StringBuilder b;
  for (int64_t i = 0; i < static_cast<int64_t>(3 * kShownRows); ++i) {
    id.append(i);
    s.append("s" + std::to_string(i));
    a.append(static_cast<int32_t>(i * 10));
    b.append("b" + std::to_string(i));
  }
  auto st = arrow::StructArray::make(st_fields, {*a.finish(), *b.finish()});
  EXPECT_TRUE(st.has_value());
  return arrow::RecordBatch::make_unchecked(schema, {*id.finish(), *s.finish(), *st},
                                            static_cast<int64_t>(3 * kShownRows));
}

// One row as text, "-" for a null, by the batch's own columns but _rowid.
std::string shown_row_text(const arrow::RecordBatch& batch, int64_t r) {
  std::string out;
  for (int c = 0; c < batch.num_columns(); ++c) {
    const std::string& name = batch.schema()->field(c).name();
    if (name == kRowIdColumn) continue;
    const arrow::Array& column = *batch.column(c);
    out += name + "=";
    if (column.is_null(r)) {
      out += "-";
    } else if (name == "id") {
      out += std::to_string(column.as<arrow::Int64Array>().value(r));
    } else if (name == "s") {
      out += std::string(column.as<arrow::StringArray>().value(r));
    } else if (name == "st") {
      const auto& st = column.as<arrow::StructArray>();
      const auto& a = st.field(0)->as<arrow::Int32Array>();
      const auto& b = st.field(1)->as<arrow::StringArray>();
      out += "{" + (a.is_null(r) ? "-" : std::to_string(a.value(r))) + "," +
             (b.is_null(r) ? "-" : std::string(b.value(r))) + "}";
    } else {
      out += std::to_string(column.as<arrow::UInt64Array>().value(r));
    }
    out += " ";
  }
  return out;
}

// What every read showing deleted rows gives for `columns` (_rowid left out), in fragment order,
// for the rows `wanted` picks: a deleted row is null but for its address.
std::vector<std::string> shown_expected(const std::vector<std::string>& columns,
                                        const std::function<bool(uint64_t, bool)>& wanted) {
  std::vector<std::string> out;
  uint64_t live_before = 0;
  for (uint64_t f = 0; f < 3; ++f) {
    for (uint64_t o = 0; o < kShownRows; ++o) {
      const bool deleted = shown_deleted(f, o);
      const uint64_t i = f * kShownRows + o;
      std::string row;
      for (const auto& name : columns) {
        if (name == kRowIdColumn) continue;
        row += name + "=";
        if (name == kRowAddrColumn) {
          row += std::to_string((f << 32) | o);
        } else if (deleted) {
          row += "-";
        } else if (name == "id") {
          row += std::to_string(i);
        } else if (name == "s") {
          row += "s" + std::to_string(i);
        } else if (name == "st") {
          row += "{" + std::to_string(i * 10) + ",b" + std::to_string(i) + "}";
        } else if (name == kRowOffsetColumn) {
          row += std::to_string(live_before);
        } else {
          row += "1";  // the row versions of a table written once
        }
        row += " ";
      }
      if (!deleted) ++live_before;
      if (wanted(i, deleted)) out.push_back(row);
    }
  }
  return out;
}

struct ShownRead {
  std::vector<std::string> rows;
  std::vector<std::string> columns;          // as the batches hold them
  std::vector<std::optional<uint64_t>> ids;  // _rowid, row by row
};

ShownRead shown_read_of(const std::vector<arrow::RecordBatch>& batches) {
  ShownRead out;
  for (const auto& batch : batches) {
    if (out.columns.empty()) {
      for (const auto& f : batch.schema()->fields()) out.columns.push_back(f.name());
    }
    const auto row_id = batch.column_by_name(std::string(kRowIdColumn));
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      out.rows.push_back(shown_row_text(batch, r));
      if (row_id && row_id->is_valid(r)) {
        out.ids.emplace_back(row_id->template as<arrow::UInt64Array>().value(r));
      } else {
        out.ids.emplace_back();
      }
    }
  }
  return out;
}

ShownRead shown_read_of(const query::exec::ExecutionPlanRef& node) {
  auto stream = node->execute(0, query::exec::TaskContext::make_default());
  EXPECT_TRUE(stream.has_value());
  if (!stream) return {};
  auto batches = query::exec::collect_stream(**stream);
  EXPECT_TRUE(batches.has_value());
  return batches ? shown_read_of(*batches) : ShownRead{};
}

// Deleted rows asked for come out in their places as rows of nulls, _rowid null too and
// _rowaddr naming the row, through every read that can give them, over every data-file version,
// nested and string columns, both forms of deletion file and a fragment with every row
// deleted. A filter judges them by what they show.
TEST(ScanTest, ShownDeletedRowsAreRowsOfNullsOnEveryRead) {
  using V = encoding::TorvoFileVersion;
  const auto every = [](uint64_t, bool) { return true; };
  for (const auto version : {V::kLegacy, V::kV2_0, V::kV2_1, V::kV2_2}) {
    for (const bool stable : {false, true}) {
      SCOPED_TRACE(fmt::format("version {} stable {}", static_cast<int>(version), stable));
      TestTable t =
          testing::memory_table(fmt::format("shown_{}_{}", static_cast<int>(version), stable));
      t.data_storage_version = version;
      t.stable_row_ids = stable;
      ASSERT_TRUE(t.append({shown_rows_batch()}, kShownRows).has_value());
      ASSERT_TRUE(t.delete_rows(0, {1, 6}).has_value());
      ASSERT_TRUE(t.delete_rows(1, {0, 3, 7}, /*bitmap=*/true).has_value());
      ASSERT_TRUE(t.delete_rows(2, {0, 1, 2, 3, 4, 5, 6, 7}).has_value());
      auto ds = *t.open();
      // The ids of the live rows, by address, from a read without deleted rows.
      std::map<uint64_t, uint64_t> live_ids;
      {
        ScanRequest r;
        r.columns = {"_rowid", "_rowaddr"};
        auto live = scan_all(ds, r);
        ASSERT_TRUE(live.has_value()) << live.error().to_string();
        const auto& id = live->column_by_name("_rowid")->as<arrow::UInt64Array>();
        const auto& addr = live->column_by_name("_rowaddr")->as<arrow::UInt64Array>();
        for (int64_t i = 0; i < live->num_rows(); ++i) live_ids[addr.value(i)] = id.value(i);
        ASSERT_EQ(live_ids.size(), 11u);
      }
      // The _rowid of the read's rows, in fragment order: null for a deleted row where `nulls`.
      const auto ids_of = [&](const std::function<bool(uint64_t, bool)>& wanted, bool nulls) {
        std::vector<std::optional<uint64_t>> out;
        uint64_t addr_i = 0;
        for (uint64_t f = 0; f < 3; ++f) {
          for (uint64_t o = 0; o < kShownRows; ++o, ++addr_i) {
            const bool deleted = shown_deleted(f, o);
            if (!wanted(addr_i, deleted)) continue;
            const uint64_t addr = (f << 32) | o;
            if (deleted) {
              // A deleted row keeps its id where the read does not null it.
              out.emplace_back(nulls ? std::nullopt
                                     : std::optional<uint64_t>(stable ? addr_i : addr));
            } else {
              out.emplace_back(live_ids.at(addr));
            }
          }
        }
        return out;
      };

      struct Case {
        const char* name;
        std::vector<std::string> columns;
        std::optional<std::string> filter;
        std::function<bool(uint64_t, bool)> wanted;
      };
      const std::vector<Case> cases = {
          {"every column", {"id", "s", "st", "_rowid", "_rowaddr"}, {}, every},
          {"no _rowaddr", {"st", "id", "_rowid"}, {}, every},
          {"row offsets and versions",
           {"s", "_rowid", "_rowoffset", "_row_created_at_version"},
           {},
           every},
          {"filter on values",
           {"id", "s", "_rowid"},
           "id >= 3",
           [](uint64_t i, bool deleted) { return !deleted && i >= 3; }},
          {"filter on a nested value",
           {"id", "st", "_rowid", "_rowaddr"},
           "st.a < 100",
           [](uint64_t i, bool deleted) { return !deleted && i < 10; }},
          {"filter on the null id",
           {"id", "s", "_rowid", "_rowaddr"},
           "_rowid IS NULL",
           [](uint64_t, bool deleted) { return deleted; }},
          {"filter on addresses",
           {"s", "_rowid", "_rowaddr"},
           "_rowaddr >= 4294967296",
           [](uint64_t i, bool) { return i >= kShownRows; }},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRequest r;
        r.columns = c.columns;
        r.filter = c.filter;
        r.include_deleted_rows = true;
        auto got = scan_all(ds, r);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        const ShownRead read = shown_read_of(std::vector<arrow::RecordBatch>{*got});
        EXPECT_EQ(read.columns, c.columns);
        EXPECT_EQ(read.rows, shown_expected(c.columns, c.wanted));
        EXPECT_EQ(read.ids, ids_of(c.wanted, true));
      }

      // A row window over the shown rows, with no filter: a table of legacy files takes it on
      // the rows its read shows; the filtered read of current files has no window of its own.
      {
        ScanRequest r;
        r.columns = {"id", "s", "_rowid"};
        r.include_deleted_rows = true;
        r.limit = 5;
        r.offset = 2;
        auto got = scan_all(ds, r);
        if (version == V::kLegacy) {
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          const auto window = [](uint64_t i, bool) { return i >= 2 && i < 7; };
          const ShownRead read = shown_read_of(std::vector<arrow::RecordBatch>{*got});
          EXPECT_EQ(read.rows, shown_expected(r.columns, window));
          EXPECT_EQ(read.ids, ids_of(window, true));
        } else {
          ASSERT_FALSE(got.has_value());
          EXPECT_NE(got.error().to_string().find(
                        "with_deleted_rows is not supported when there is a scan range"),
                    std::string::npos)
              << got.error().to_string();
        }
      }

      // The read node asked directly, without _rowid: it brings the column along.
      FilteredReadOptions options;
      options.columns = {"id", "s", "st"};
      options.with_deleted_rows = true;
      auto node = FilteredReadExec::try_new(ds, options);
      ASSERT_TRUE(node.has_value()) << node.error().to_string();
      const ShownRead direct = shown_read_of(*node);
      EXPECT_EQ(direct.columns, (std::vector<std::string>{"id", "s", "st", "_rowid"}));
      EXPECT_EQ(direct.rows, shown_expected(direct.columns, every));
      EXPECT_EQ(direct.ids, ids_of(every, true));
      for (const auto& field : (*node)->schema()->fields()) {
        EXPECT_TRUE(field.nullable()) << field.name();
      }

      // The readers below the scan null the same rows; they keep a deleted row's id.
      const std::vector<std::string> names = {"id", "s", "st"};
      std::vector<arrow::RecordBatch> by_fragment;
      for (size_t i = 0; i < ds->manifest().fragments->size(); ++i) {
        FileFragment fragment(ds, ds->manifest().fragments->at(i), i);
        FragmentOpenConfig open;
        open.with_row_id = true;
        open.with_row_address = true;
        auto reader = fragment.open(*project_by_names(ds->manifest().schema, names), open);
        ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
        reader->make_deletions_null = true;
        auto stream = reader->read(io::ReadBatchParams::Range{0, kShownRows}, 3);
        ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
        while (true) {
          auto batch = (*stream)->next();
          ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
          if (!*batch) break;
          by_fragment.push_back(std::move(**batch));
        }
      }
      const ShownRead fragments = shown_read_of(by_fragment);
      EXPECT_EQ(fragments.rows, shown_expected(fragments.columns, every));
      EXPECT_EQ(fragments.ids, ids_of(every, false));

      auto projection =
          std::make_shared<const Schema>(*project_by_names(ds->manifest().schema, names));
      TorvoScanConfig scan_config;
      scan_config.with_make_deletions_null = true;
      scan_config.with_row_id = true;
      scan_config.with_row_address = true;
      const ShownRead scanned = shown_read_of(
          TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt, projection, scan_config));
      EXPECT_EQ(scanned.columns, (std::vector<std::string>{"id", "s", "st", "_rowid", "_rowaddr"}));
      EXPECT_EQ(scanned.rows, shown_expected(scanned.columns, every));
      EXPECT_EQ(scanned.ids, ids_of(every, false));

      if (version == V::kLegacy) {
        auto planner = sql::FilterPlanner(*filter_schema(*ds));
        auto filter = *planner.optimize_expr(*planner.parse_filter("id IS NULL OR id >= 0"));
        PushdownScanConfig pushdown_config;
        pushdown_config.make_deletions_null = true;
        pushdown_config.with_row_id = true;
        pushdown_config.with_row_address = true;
        auto pushdown = TorvoPushdownScanExec::make(ds, ds->manifest().fragments, projection,
                                                    filter, pushdown_config);
        ASSERT_TRUE(pushdown.has_value()) << pushdown.error().to_string();
        const ShownRead pushed = shown_read_of(*pushdown);
        EXPECT_EQ(pushed.rows, shown_expected(pushed.columns, every));
        EXPECT_EQ(pushed.ids, ids_of(every, false));
      }
    }
  }
}

TEST(ScanTest, RowCountsAndStatistics) {
  std::mt19937 rng(3);
  Fixture fx = make_table(rng, {30, 30}, {{0, {0, 1}}, {1, {5}}}, false);
  struct Case {
    std::optional<std::string> filter;
    std::function<bool(const Row&)> pass;
  };
  const Case cases[] = {
      {std::nullopt, [](const Row&) { return true; }},
      {"a IS NULL", [](const Row& r) { return !r.a; }},
      {"_rowoffset < 10", [](const Row& r) { return r.row_offset < 10; }},
      {"id > 1000000", [](const Row&) { return false; }},
  };
  for (const auto& c : cases) {
    uint64_t want = 0;
    for (const auto& r : fx.rows) want += r.live && c.pass(r) ? 1 : 0;
    EXPECT_EQ(count_rows(fx.dataset, c.filter).value(), want) << c.filter.value_or("-");
  }
  // Every row deleted: nothing to count, with or without a filter.
  Fixture emptied = make_table(rng, {4}, {{0, {0, 1, 2, 3}}}, false);
  for (const auto& c : cases) {
    auto n = count_rows(emptied.dataset, c.filter);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(*n, 0u) << c.filter.value_or("-");
  }

  ScanRequest req;
  req.columns = {"id"};
  auto stats = plan_scan(fx.dataset, req).value()->partition_statistics(std::nullopt).value();
  EXPECT_EQ(stats.num_rows, query::exec::Precision::exact(57));
  req.filter = "id > 3";
  req.limit = 5;
  stats = plan_scan(fx.dataset, req).value()->partition_statistics(std::nullopt).value();
  EXPECT_EQ(stats.num_rows, query::exec::Precision::inexact(5));
}

// The row count of one partition of a read shared by several is that partition's even share of
// the read's rows, and only an estimate.
TEST(ScanTest, PartitionStatisticsSplitTheRowsOverThePartitions) {
  TestTable table = testing::memory_table("partition_stats");
  auto ds = counted_table(table, 2, 5);
  using query::exec::Precision;
  struct Case {
    std::string what;
    uint32_t partitions;
    std::optional<int> partition;
    std::optional<RowRange> before;
    std::optional<RowRange> after;
    Precision want;
  };
  const std::vector<Case> cases = {
      {"whole read, no partition named", 4, std::nullopt, std::nullopt, std::nullopt,
       Precision::exact(10)},
      {"one of four partitions", 4, 0, std::nullopt, std::nullopt, Precision::inexact(2)},
      {"the last of four partitions", 4, 3, std::nullopt, std::nullopt, Precision::inexact(2)},
      {"one partition in plan order", 1, 0, std::nullopt, std::nullopt, Precision::exact(10)},
      {"range before the filter", 1, 0, RowRange{0, 3}, std::nullopt, Precision::exact(3)},
      {"range before the filter over two partitions", 2, 1, RowRange{0, 8}, std::nullopt,
       Precision::inexact(4)},
      {"range after the filter over two partitions", 2, 1, std::nullopt, RowRange{0, 3},
       Precision::inexact(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilteredReadOptions options;
    options.columns = {"id"};
    options.output_partitions = c.partitions;
    options.scan_range_before_filter = c.before;
    if (c.after) {
      options.full_filter = filter_to_expression("a <> 0", filter_schema(*ds).value()).value();
      options.scan_range_after_filter = c.after;
    }
    auto node = FilteredReadExec::try_new(ds, options).value();
    EXPECT_EQ(node->partition_statistics(c.partition).value().num_rows, c.want);
  }
}

// A fragment whose record lacks a row count leaves the read's count unknown: the statistics
// fail rather than guess. A read takes one child, its index input, at most.
TEST(ScanTest, StatisticsNeedEveryFragmentsRecordedCounts) {
  TestTable table = testing::memory_table("unrecorded_stats");
  auto ds = counted_table(table, 2, 5);
  ASSERT_TRUE(table.delete_rows(1, {0}).has_value());
  ds = *table.open();
  const auto& stored = *ds->manifest().fragments;
  ASSERT_TRUE(stored[1].deletion_file.has_value());
  table::Fragment no_rows = stored[0];
  no_rows.physical_rows.reset();
  table::Fragment no_deleted = stored[1];
  no_deleted.deletion_file->num_deleted_rows.reset();
  struct Case {
    std::string what;
    std::vector<table::Fragment> fragments;
    std::optional<int64_t> rows;  // none: refused
  };
  const std::vector<Case> cases = {
      {"recorded", stored, 9},
      {"no physical rows", {no_rows, stored[1]}, std::nullopt},
      {"no deleted count", {stored[0], no_deleted}, std::nullopt},
      {"none listed", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilteredReadOptions options;
    options.columns = {"id"};
    options.fragments = c.fragments;
    auto node = FilteredReadExec::try_new(ds, options).value();
    // The display counts the fragments the read was given, an empty list too.
    EXPECT_NE(node->fmt_as(query::exec::DisplayFormatType::kDefault)
                  .find(fmt::format("num_fragments={},", c.fragments.size())),
              std::string::npos);
    auto stats = node->partition_statistics(std::nullopt);
    if (!c.rows) {
      ASSERT_FALSE(stats.has_value());
      EXPECT_NE(stats.error().to_string().find("Fragments are missing row count stats"),
                std::string::npos)
          << stats.error().to_string();
      continue;
    }
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->num_rows, query::exec::Precision::exact(*c.rows));
  }
  FilteredReadOptions options;
  options.columns = {"id"};
  auto node = FilteredReadExec::try_new(ds, options).value();
  auto two = node->with_new_children({node, node});
  ASSERT_FALSE(two.has_value());
  EXPECT_NE(two.error().to_string().find("A FilteredReadExec cannot have two children"),
            std::string::npos);
}

// Counts past what the statistics hold, from stored records or the caller's fragments, leave
// the count unknown instead of wrapping to a negative exact count; a window cuts them back to a
// count again, and a window longer than a fetch holds is no fetch.
TEST(ScanTest, StatisticsOfCountsPastTheLargestCount) {
  TestTable table = testing::memory_table("huge_stats");
  auto ds = counted_table(table, 1, 5);
  const table::Fragment stored = ds->manifest().fragments->at(0);
  auto with_rows = [&](uint64_t rows) {
    table::Fragment f = stored;
    f.physical_rows = rows;
    return f;
  };
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
  using query::exec::Precision;
  struct Case {
    std::string what;
    std::vector<uint64_t> rows;
    std::optional<RowRange> before;
    int partitions;
    Precision want;
  };
  const std::vector<Case> cases = {
      {"largest count", {kLargest}, std::nullopt, 1, Precision::exact(INT64_MAX)},
      {"one past it", {kLargest, 1}, std::nullopt, 1, Precision::absent()},
      {"2^63 twice", {uint64_t{1} << 63, uint64_t{1} << 63}, std::nullopt, 1, Precision::absent()},
      {"2^64-1 alone", {kTop}, std::nullopt, 1, Precision::absent()},
      {"2^64-1 and more", {kTop, kTop, 7}, std::nullopt, 1, Precision::absent()},
      {"2^62 three times", {uint64_t{1} << 62, uint64_t{1} << 62, uint64_t{1} << 62},
       std::nullopt, 1, Precision::absent()},
      {"a window cuts it", {kTop, kTop}, RowRange{10, 25}, 1, Precision::exact(15)},
      {"a window too wide", {kTop}, RowRange{0, kTop}, 1, Precision::absent()},
      // A window counts only the rows it covers: one reaching past the rows has fewer, one
      // starting at or past them none.
      {"a window past the end", {15}, RowRange{10, 100}, 1, Precision::exact(5)},
      {"a window starting past the end", {15}, RowRange{20, 100}, 1, Precision::exact(0)},
      {"a window starting at the end", {15}, RowRange{15, 16}, 1, Precision::exact(0)},
      {"a window of the last row", {15}, RowRange{14, 100}, 1, Precision::exact(1)},
      {"split in two", {kTop}, std::nullopt, 2, Precision::inexact(INT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilteredReadOptions options;
    options.columns = {"id"};
    std::vector<table::Fragment> fragments;
    for (uint64_t r : c.rows) fragments.push_back(with_rows(r));
    options.fragments = fragments;
    options.scan_range_before_filter = c.before;
    options.output_partitions = c.partitions;
    auto node = FilteredReadExec::try_new(ds, options).value();
    auto stats = node->partition_statistics(c.partitions > 1 ? std::optional<int>(0) : std::nullopt);
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(stats->num_rows, c.want) << stats->num_rows.to_string();
    if (c.before) {
      const uint64_t len = c.before->end - c.before->start;
      EXPECT_EQ(node->fetch(), len > kLargest ? std::nullopt
                                              : std::optional<int64_t>(static_cast<int64_t>(len)));
    }
  }
}

TEST(ScanTest, PlanTextAndLimitAbsorption) {
  TestTable table = testing::memory_table("text");
  auto ds = counted_table(table, 3, 10);
  ScanRequest req;
  req.columns = {"id", "_rowid"};
  auto plan = plan_scan(ds, req).value();
  EXPECT_EQ(plan->fmt_as(query::exec::DisplayFormatType::kDefault),
            fmt::format("TorvoRead: uri={}, projection=[id], num_fragments=3, range_before=None, "
                        "range_after=None, row_id=true, row_addr=false, full_filter=--, "
                        "refine_filter=--",
                        ds->base().child("data").as_str()));
  auto limited = plan->with_fetch(5);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ((*limited)->fetch(), 5);
  EXPECT_FALSE((*limited)->with_fetch(3).has_value());
  auto rows = scan_all(ds, req).value();
  EXPECT_EQ(rows.num_rows(), 30);

  // The row window of an unfiltered read ends at the version's live rows.
  struct Window {
    std::optional<uint64_t> limit, offset;
    std::string range;
  };
  for (const auto& w : std::vector<Window>{{5, 20, "Some(20..25)"},
                                           {20, 25, "Some(25..30)"},
                                           {std::nullopt, 200, "Some(30..30)"},
                                           {~uint64_t{0} >> 1, std::nullopt, "Some(0..30)"},
                                           {0, std::nullopt, "Some(0..0)"}}) {
    ScanRequest windowed;
    windowed.columns = {"id"};
    windowed.limit = w.limit;
    windowed.offset = w.offset;
    auto text = plan_scan(ds, windowed).value()->fmt_as(query::exec::DisplayFormatType::kDefault);
    EXPECT_NE(text.find("range_before=" + w.range), std::string::npos) << text;
  }
}

// A read whose rows an index input picks, with no filter besides, takes a limit over the picked
// rows: cutting the first rows of the table before the index answer would lose the picked ones.
TEST(ScanTest, LimitOverAnIndexAnswerWithoutFilterCountsPickedRows) {
  TestTable table = testing::memory_table("picked");
  auto ds = counted_table(table, 3, 10);
  FilteredReadOptions options;
  options.columns = {"id"};
  auto picked = row_selection_index_input(
                    *ds, {make_row_addr(2, 7), make_row_addr(1, 4), make_row_addr(2, 3)})
                    .value();
  auto node = FilteredReadExec::try_new(ds, options, picked).value();
  auto limited = node->with_fetch(2);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ((*limited)->fetch(), 2);
  auto stream = (*limited)->execute(0, query::exec::TaskContext::make_default()).value();
  const auto batches = query::exec::collect_stream(*stream).value();
  std::vector<int64_t> ids;
  for (const auto& b : batches) {
    const auto& column = b.column(0)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < column.length(); ++i) ids.push_back(column.value(i));
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{14, 23}));
}

// A sorted scan with a limit keeps only the top rows while sorting: the plan's rules move the
// limit into the sort.
TEST(ScanTest, SortedLimitBecomesATopKSort) {
  TestTable table = testing::memory_table("topk");
  auto ds = counted_table(table, 3, 10);
  ScanRequest req;
  req.columns = {"id"};
  req.ordering = {{"id", false, false}};
  req.limit = 4;
  req.offset = 2;
  auto plan = plan_scan(ds, req).value();
  const std::string text =
      query::exec::display_plan(*plan, query::exec::DisplayFormatType::kDefault);
  EXPECT_NE(text.find("TopK(fetch=6)"), std::string::npos) << text;
  auto rows = scan_all(ds, req).value();
  const auto& ids = rows.column(0)->as<arrow::Int64Array>();
  EXPECT_EQ(std::vector<int64_t>(ids.values().begin(), ids.values().end()),
            (std::vector<int64_t>{27, 26, 25, 24}));
}

// A version's filters are planned against its schema as converted from the manifest's own
// fields; planned against the Arrow schema converted back, every filter means the same.
TEST(ScanTest, VersionFiltersPlanAsOverTheArrowSchemaRoundTrip) {
  using arrow::DataType;
  TestTable table = testing::memory_table("kinds");
  const std::vector<arrow::Field> fields = {
      arrow::Field("x", DataType::float32(), true),
      arrow::Field("i8", DataType::int8(), true),
      arrow::Field("s",
                   DataType::struct_({arrow::Field("a", DataType::float32(), true),
                                      arrow::Field("b", DataType::utf8(), true)}),
                   true),
      arrow::Field("l", DataType::list(arrow::Field("item", DataType::float64(), true)), true),
      arrow::Field("doc", DataType::utf8(), true, {{"ARROW:extension:name", "arrow.json"}}),
      arrow::Field("t", DataType::large_utf8(), true),
  };
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : fields) columns.push_back(arrow::new_null_array(f.type(), 2));
  columns[2] = arrow::StructArray::make(fields[2].type().fields(),
                                        {arrow::new_null_array(DataType::float32(), 2),
                                         arrow::new_null_array(DataType::utf8(), 2)})
                   .value();  // a 2.0 file stores no null struct
  auto appended = table.append(
      {arrow::RecordBatch::make_unchecked(arrow::Schema::make(fields), std::move(columns), 2)});
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  auto ds = table.open().value();
  auto arrow_schema = filter_schema(*ds).value();
  for (const char* filter : {"x = 0.1", "x >= 10 AND i8 = 3", "i8 = 300", "s.a > 1.5 OR s.b = 'q'",
                             "array_has(l, 2)", "json_extract(doc, '$.a') = 'b'", "t LIKE 'a%'",
                             "_rowid < 5 AND _rowaddr >= 0", "x IN (1, 2.5)", "missing = 1"}) {
    SCOPED_TRACE(filter);
    auto ours = version_filter(*ds, filter);
    auto round_trip = filter_to_expression(filter, arrow_schema);
    ASSERT_EQ(ours.has_value(), round_trip.has_value());
    if (ours) {
      EXPECT_EQ((*ours)->to_string(), (*round_trip)->to_string());
    } else {
      EXPECT_EQ(ours.error().to_string(), round_trip.error().to_string());
    }
  }
}

// The same rows in two tables, each to be asked first by one road.
std::pair<Fixture, Fixture> twin_tables(unsigned seed) {
  std::mt19937 rng_a(seed);
  std::mt19937 rng_b(seed);
  Fixture by_shape =
      make_table(rng_a, {30, 20}, {{0, {3, 4}}}, false, nullptr, testing::memory_table("by_shape"));
  Fixture by_text =
      make_table(rng_b, {30, 20}, {{0, {3, 4}}}, false, nullptr, testing::memory_table("by_text"));
  return {std::move(by_shape), std::move(by_text)};
}

// `shape` asked of `by_shape` and its text of `by_text`, over `columns`: the plans read the same,
// the rows are the same, and a failure is the same failure. A shape whose literals do not match
// its markers fails as such. With `scan_may_fail` a scan may fail too, as its text's does.
void expect_shape_answers_as_text(const Fixture& by_shape, const Fixture& by_text,
                                  const FilterShape& shape, std::vector<std::string> columns,
                                  bool scan_may_fail) {
  ScanRequest shaped_req;
  shaped_req.columns = std::move(columns);
  shaped_req.shaped_filter = std::make_shared<const FilterShape>(shape);
  auto planned = plan_scan(by_shape.dataset, shaped_req);
  const auto text = filter_text(shape);
  if (!text) {
    ASSERT_FALSE(planned.has_value());
    EXPECT_TRUE(has_text(planned, "do not match its markers"));
    return;
  }
  ScanRequest text_req;
  text_req.columns = shaped_req.columns;
  text_req.filter = *text;
  auto expected = plan_scan(by_text.dataset, text_req);
  ASSERT_EQ(planned.has_value(), expected.has_value())
      << (expected ? "" : expected.error().to_string());
  if (!expected) {
    EXPECT_EQ(planned.error().to_string(), expected.error().to_string());
    return;
  }
  auto plan_text = [](const Fixture& fx, const query::exec::ExecutionPlanRef& plan) {
    std::string out = plan->fmt_as(query::exec::DisplayFormatType::kDefault);
    const std::string uri = fx.dataset->base().child("data").as_str();
    if (auto at = out.find(uri); at != std::string::npos) out.erase(at, uri.size());
    return out;
  };
  EXPECT_EQ(plan_text(by_shape, *planned), plan_text(by_text, *expected));
  auto got = scan_all(by_shape.dataset, shaped_req);
  auto want = scan_all(by_text.dataset, text_req);
  if (!scan_may_fail) {
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(want.has_value()) << want.error().to_string();
  }
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) {
    EXPECT_EQ(got.error().to_string(), want.error().to_string());
    return;
  }
  EXPECT_TRUE(got->equals(*want)) << got->to_string() << "\n" << want->to_string();
}

// A filter given as its shape plans, answers and fails as its text does, on a version's first
// query (nothing planned before) and on a later one; a whole decimal, which its text writes as
// an integer, included.
TEST(ScanTest, ShapedFiltersPlanAnswerAndFailAsTheirText) {
  using query::ScalarValue;
  struct Case {
    std::string text;
    std::vector<ScalarValue> values;  // the shape's literals; empty: the text's own
  };
  const std::vector<Case> cases = {
      {"f >= 0.25 AND f <= 2.75", {}},
      {"f >= 0.25 AND f <= 2.75", {ScalarValue::float64(0.0), ScalarValue::float64(3.0)}},
      {"f >= 0.25 AND f <= 2.75", {ScalarValue::float64(-0.5), ScalarValue::float64(1e300)}},
      {"id > 3 AND a = 5", {}},
      {"a >= 0.5", {ScalarValue::float64(-4.0)}},
      {"s = 'k3' OR id < 4", {}},
      {"a = 3000000000", {}},
      {"missing >= 0.5", {}},
      {"s >= 0.5 AND s <= 1.5", {}},
      {"id > 3", {ScalarValue::utf8("x")}},
      {"id > 3", {ScalarValue::int64(1), ScalarValue::int64(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto own = filter_shape(c.text);
    ASSERT_TRUE(own.has_value());
    auto [by_shape, by_text] = twin_tables(7);
    // The case's values, then the text's own (bound to what the first planned, if kept), then
    // the case's again.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      FilterShape shape = *own;
      if (round != 1 && !c.values.empty()) shape.params = c.values;
      expect_shape_answers_as_text(by_shape, by_text, shape, {"id", "f", "s"},
                                   /*scan_may_fail=*/false);
    }
  }
}

}  // namespace
}  // namespace torvo::scan

namespace torvo::scan {
namespace {

struct ShapeCase {
  std::string key;
  std::vector<query::ScalarValue> params;
  bool plain;  // plain_comparisons takes it
};

std::vector<ShapeCase> shape_cases() {
  using query::ScalarValue;
  const auto i = [](int64_t v) { return ScalarValue::int64(v); };
  const auto f = [](double v) { return ScalarValue::float64(v); };
  const auto s = [](std::string v) { return ScalarValue::utf8(std::move(v)); };
  std::vector<ShapeCase> cases = {
      {"a = ?i", {i(5)}, true},
      {"f >= ?f AND f <= ?f", {f(0.25), f(2.75)}, true},
      {"id > ?i AND a < ?i AND s <> ?s AND f != ?f AND id == ?i",
       {i(3), i(6), s("k3"), f(0.5), i(4)},
       true},
      {"s = ?s", {s("it's")}, true},
      {"s = ?s", {s("")}, true},
      {"s = ?s", {s("k\xc3\xbc\\n")}, true},
      {"  a=?i  and  f<?f ", {i(2), f(1.5)}, true},
      {"id >= ?i", {i(std::numeric_limits<int64_t>::max())}, true},
      {"f > ?f", {f(0x1p-1000)}, true},
      {"f < ?f", {f(4503599627370495.5)}, true},
      {"x2 <= ?i", {i(7)}, true},  // digits in the name
      {"_x2 = ?i", {i(7)}, true},
      {"rt >= ?f", {f(0.5)}, true},       // a column the text names in another case
      {"missing = ?i", {i(1)}, true},     // no such column: fails as the text fails
      {"a = ?s", {s("x")}, true},         // a literal of another kind
      {"a = ?i", {i(3000000000)}, true},  // out of the column's range
      {"s >= ?f", {f(0.5)}, true},
      // Taken from the text.
      {"date = ?s", {s("x")}, false},  // type keyword
      {"not = ?i", {i(1)}, false},
      {"true = ?i", {i(1)}, false},
      {"and = ?i", {i(1)}, false},
      {"RT >= ?f", {f(0.5)}, false},  // upper case
      {"Id > ?i", {i(3)}, false},
      {"`a` = ?i", {i(5)}, false},  // quoted
      {"\"s\" = ?s", {s("k3")}, false},
      {"2a = ?i", {i(5)}, false},
      {"a$ = ?i", {i(5)}, false},
      {"a = ?i OR f < ?f", {i(5), f(0.5)}, false},
      {"a = ?i AND NOT f < ?f", {i(5), f(0.5)}, false},
      {"(a = ?i)", {i(5)}, false},
      {"a <=> ?i", {i(5)}, false},
      {"a = ?iAND f < ?f", {i(5), f(0.5)}, false},
      {"a = ?i AND", {i(5)}, false},
      {"a\t= ?i", {i(5)}, false},
      {"a.b = ?i", {i(5)}, false},
      {"a = - ?i", {i(5)}, false},
      {"a = ?f", {f(2.0)}, false},  // a whole decimal, which the text writes as an integer
      {"a = ?i", {i(-1)}, false},   // written with a sign
      {"f = ?f", {f(std::numeric_limits<double>::infinity())}, false},
      {"a = ?i", {f(0.5)}, false},           // a literal of another kind than its marker
      {"s = ?s", {s("\xff")}, false},        // not UTF-8
      {"a = ?i AND f < ?f", {i(5)}, false},  // too few literals
      {"a = ?i", {i(5), i(6)}, false},       // too many
  };
  ShapeCase many{"", {}, false};
  for (int k = 0; k < 17; ++k) {
    if (k > 0) many.key += " AND ";
    many.key += "id > ?i";
    many.params.push_back(i(k));
  }
  cases.push_back(many);
  many.key.resize(many.key.rfind(" AND "));
  many.params.pop_back();
  many.plain = true;
  cases.push_back(many);
  return cases;
}

// A shape plain_comparisons takes is built into the expression the planner parses from its
// text (equal as trees and as printed), or refused exactly where that parse fails; its text reads
// back as the shape itself.
TEST(ScanTest, PlainComparisonShapesBuildWhatTheirTextParsesTo) {
  using arrow::DataType;
  const auto schema = arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("a", DataType::int32(), true),
      arrow::Field("s", DataType::utf8(), true),
      arrow::Field("f", DataType::float64(), true),
      arrow::Field("Rt", DataType::float64(), true),
      arrow::Field("x2", DataType::uint8(), true),
      arrow::Field("_x2", DataType::int16(), true),
      arrow::Field("date", DataType::utf8(), true),
  });
  const sql::FilterPlanner planner(schema);
  for (const auto& c : shape_cases()) {
    SCOPED_TRACE(c.key);
    const FilterShape shape{c.key, c.params};
    auto clauses = plain_comparisons(shape);
    ASSERT_EQ(clauses.has_value(), c.plain);
    if (!clauses) continue;
    EXPECT_TRUE(reads_back(shape));
    auto text = filter_text(shape);
    ASSERT_TRUE(text.has_value());
    auto again = filter_shape(*text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->key, shape.key);
    EXPECT_EQ(again->params, shape.params);
    auto built = planner.comparisons_filter(*clauses);
    auto parsed = planner.parse_filter(*text);
    ASSERT_EQ(built.has_value(), parsed.has_value())
        << (parsed ? (*parsed)->debug_string() : parsed.error().to_string());
    if (!parsed) continue;
    EXPECT_TRUE(**built == **parsed) << (*built)->debug_string() << "\n"
                                     << (*parsed)->debug_string();
    EXPECT_EQ((*built)->debug_string(), (*parsed)->debug_string());
    EXPECT_EQ((*built)->to_string(), (*parsed)->to_string());
  }
}

// A shape plans, answers and fails as its text does, whichever road it takes: on a version's
// first query and on later ones with other literals.
TEST(ScanTest, ShapesOfEveryFormPlanAnswerAndFailAsTheirText) {
  for (const auto& c : shape_cases()) {
    SCOPED_TRACE(c.key);
    auto [by_shape, by_text] = twin_tables(11);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      FilterShape shape{c.key, c.params};
      // The second round moves each number by one step of its kind.
      if (round == 1) {
        for (auto& v : shape.params) {
          if (v.data_type().id() == arrow::TypeId::kInt64 &&
              v.value<arrow::Int64Type>() < std::numeric_limits<int64_t>::max()) {
            v = query::ScalarValue::int64(v.value<arrow::Int64Type>() + 1);
          } else if (v.data_type().id() == arrow::TypeId::kFloat64) {
            v = query::ScalarValue::float64(v.value<arrow::Float64Type>() + 0.25);
          }
        }
      }
      expect_shape_answers_as_text(by_shape, by_text, shape, {"id", "a", "f", "s"},
                                   /*scan_may_fail=*/true);
    }
  }
}

}  // namespace
}  // namespace torvo::scan

namespace torvo::scan {
namespace {

// A fragment whose recorded row count exceeds the rows of its data files: its ranges reach past
// what the files can address, and the read refuses them before reading. A count past the 2^32
// rows a fragment's row addresses reach is refused as a damaged record by the reads and by the
// count (whose sum of the fragments' rows it would otherwise wrap, and whose segments' sizes once
// wrapped to a batch each, more of them than memory holds). A count below the files' rows is
// refused by the reads too (the count itself answers the record).
// `ds` with its fragments' records replaced, as a damaged manifest would give them; nothing is
// committed.
std::shared_ptr<const Dataset> with_fragments(const TestTable& table, const Dataset& ds,
                                              std::vector<table::Fragment> fragments) {
  table::Manifest manifest = ds.manifest();
  manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(std::move(fragments));
  Dataset::Parts parts{table.store,
                       ds.base(),
                       ds.uri(),
                       std::make_shared<const table::Manifest>(manifest),
                       ds.location(),
                       table.session,
                       ds.commit_handler(),
                       {},
                       {}};
  return std::make_shared<const Dataset>(parts);
}

TEST(ScanTest, RangesPastTheDataFilesAreRefused) {
  TestTable table = testing::memory_table("miscounted");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 4)}).has_value());
  auto ds = *table.open();
  for (const uint64_t count : {uint64_t{1}, uint64_t{3}, uint64_t{6}, uint64_t{1} << 32,
                               (uint64_t{1} << 32) + 1, uint64_t{1} << 63, ~uint64_t{0}}) {
    SCOPED_TRACE(count);
    auto fragments = *ds->manifest().fragments;
    fragments.front().physical_rows = count;
    auto miscounted = with_fragments(table, *ds, fragments);
    const bool addressable = count <= (uint64_t{1} << 32);
    const std::string damaged =
        fmt::format("fragment {} records {} rows, more than the 2^32 its row addresses reach",
                    fragments.front().id, count);
    auto counted = miscounted->count_rows();
    if (addressable) {
      EXPECT_EQ(counted.value_or(0), count);
    } else {
      ASSERT_FALSE(counted.has_value());
      EXPECT_NE(counted.error().to_string().find(damaged), std::string::npos)
          << counted.error().to_string();
    }
    for (const bool filtered : {false, true}) {
      SCOPED_TRACE(filtered ? "filtered" : "plain");
      ScanRequest req;
      req.columns = {"id", "name"};
      if (filtered) req.filter = "id >= 0";
      auto got = scan_all(miscounted, req);
      ASSERT_FALSE(got.has_value());
      const std::string text = got.error().to_string();
      // A count below the rows of the data file: the scan would return the first rows only and
      // drop the rest unseen. Refused as a damaged file, as a fragment's open refuses it.
      if (count < 4) {
        EXPECT_EQ(got.error().kind(), TorvoErrorKind::kCorruptFile) << text;
        EXPECT_NE(text.find(fmt::format("data file holds 4 rows but its fragment {} has {}",
                                        fragments.front().id, count)),
                  std::string::npos)
            << text;
        continue;
      }
      if (!addressable) {
        EXPECT_NE(text.find(damaged), std::string::npos) << text;
        continue;
      }
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInternal) << text;
      // The refusal names the first piece the read was cut into: the whole range while small.
      const std::string tail =
          fmt::format(" for fragment {} with 4 addressable rows", fragments.front().id);
      if (count == 6) {
        EXPECT_EQ(got.error().message(), "Invalid read of range 0..6" + tail);
        // The fragment fails as it opens, before any batch of it, whatever the read-ahead cut
        // it into.
        for (const uint64_t readahead : {uint64_t{1}, uint64_t{4}}) {
          ScanRequest cut = req;
          cut.batch_size = 1;
          cut.fragment_readahead = readahead;
          auto stream = scan_stream(miscounted, cut);
          ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
          auto first = (*stream)->next();
          ASSERT_FALSE(first.has_value()) << readahead;
          EXPECT_NE(first.error().to_string().find("Invalid read of range 0..6" + tail),
                    std::string::npos)
              << first.error().to_string();
        }
      } else {
        EXPECT_TRUE(got.error().message().starts_with("Invalid read of range 0..") &&
                    got.error().message().ends_with(tail))
            << text;
      }
    }
  }
}

// A fragment whose files hold fewer rows than its record claims fails once, at its place, however
// many pieces the read-ahead cuts it into; the fragments around it give all their rows.
TEST(ScanTest, AFragmentThatCannotOpenFailsOnceInItsPlace) {
  TestTable table = testing::memory_table("miscounted_middle");
  ASSERT_TRUE(table.append({testing::mixed_batch(0, 30)}, 10).has_value());
  auto ds = *table.open();
  auto fragments = *ds->manifest().fragments;
  ASSERT_EQ(fragments.size(), 3u);
  fragments[1].physical_rows = 15;
  auto miscounted = with_fragments(table, *ds, fragments);
  for (const uint64_t readahead : {uint64_t{1}, uint64_t{2}, uint64_t{4}, uint64_t{16}}) {
    SCOPED_TRACE(readahead);
    ScanRequest req;
    req.columns = {"id"};
    req.batch_size = 4;
    req.fragment_readahead = readahead;
    auto stream = scan_stream(miscounted, req);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    // "ids a..b" per batch, "error" per failure.
    std::vector<std::string> items;
    for (int guard = 0; guard < 100; ++guard) {
      auto next = (*stream)->next();
      if (!next) {
        EXPECT_NE(next.error().to_string().find("Invalid read of range 0..15 for fragment"),
                  std::string::npos)
            << next.error().to_string();
        items.emplace_back("error");
        continue;
      }
      if (!*next) break;
      const auto& id = (*next)->column_by_name("id")->as<arrow::Int64Array>();
      items.push_back(fmt::format("ids {}..{}", id.value(0), id.value(id.length() - 1)));
    }
    EXPECT_EQ(items, (std::vector<std::string>{"ids 0..3", "ids 4..7", "ids 8..9", "error",
                                               "ids 20..23", "ids 24..27", "ids 28..29"}));
  }
}

// An ordering names a column of the table, matched as the sort matches it: a name that is no
// column is refused whether or not any row would come back, and one that differs only in case
// sorts by the column it names.
TEST(ScanTest, OrderingColumnsAreColumnsOfTheTable) {
  TestTable table = testing::memory_table("ordering_columns");
  auto ds = counted_table(table, 2, 5);
  const std::function<void(ScanRequest&)> shapes[] = {
      [](ScanRequest&) {},
      [](ScanRequest& r) { r.filter = "id > 100000"; },
      [](ScanRequest& r) { r.limit = 0; },
      [](ScanRequest& r) { r.columns = {"a"}; },
  };
  for (const auto& name : {std::string("nope"), std::string("a.nope")}) {
    for (const auto& shape : shapes) {
      ScanRequest req;
      shape(req);
      req.ordering = {{name, true, false}};
      auto planned = plan_scan(ds, req);
      EXPECT_TRUE(has_text(planned, "Column " + name + " does not exist"))
          << (planned ? "planned" : planned.error().to_string());
    }
  }
  ScanRequest req;
  req.columns = {"a"};
  req.ordering = {{"ID", false, false}};
  auto got = scan_all(ds, req);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->num_rows(), 10);
  ASSERT_EQ(got->num_columns(), 1);
  const auto& a = got->column(0)->as<arrow::Int32Array>();
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(a.value(i), (9 - i) % 7) << i;
}


// A filtered, sorted scan whose early-read policy leaves columns until after the filter reads
// them after the sort and its limit, for the rows kept, and gives what the same scan reading
// every column with its filter gives: rows, order among ties, nulls first or last, deleted rows,
// stable row ids, nested columns, expressions and an empty table.
TEST(ScanTest, SortedScansTakeLateColumnsAfterTheSort) {
  using arrow::DataType;
  const arrow::Field x("x", DataType::int32(), true);
  const arrow::Field y("y", DataType::utf8(), true);
  const auto schema = arrow::Schema::make({
      arrow::Field("k", DataType::int32(), true),
      arrow::Field("name", DataType::utf8(), true),
      arrow::Field("st", DataType::struct_({x, y}), true),
      arrow::Field("tags", DataType::list(arrow::Field("item", DataType::int32(), true)), true),
      arrow::Field("w", DataType::float64(), true),
  });
  constexpr int kRows = 70;
  arrow::Int32Builder k, sx, item;
  arrow::StringBuilder name, sy;
  arrow::Float64Builder w;
  std::vector<int32_t> offsets{0};
  std::vector<bool> struct_valid;
  for (int i = 0; i < kRows; ++i) {
    k.append_option(i % 7 == 3 ? std::nullopt : std::optional<int32_t>(i % 5));  // ties, nulls
    if (i % 11 == 4) {
      name.append_null();
    } else {
      name.append(fmt::format("n{:02}", (i * 37) % kRows));
    }
    sx.append_option(i % 6 == 1 ? std::nullopt : std::optional<int32_t>((i * 13) % 9));
    sy.append(fmt::format("y{}", i));
    struct_valid.push_back(i % 13 != 5);
    for (int t = 0; t < i % 4; ++t) item.append(i * 10 + t);
    offsets.push_back(offsets.back() + i % 4);
    w.append_option(i % 9 == 2 ? std::nullopt : std::optional<double>((i * 29) % 17 * 0.5));
  }
  auto st = arrow::StructArray::make(std::vector<arrow::Field>{x, y},
                                     {sx.finish().value(), sy.finish().value()},
                                     arrow::NullBuffer::from_bools(struct_valid));
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  auto tags = arrow::ListArray::make(arrow::Field("item", DataType::int32(), true),
                                     arrow::Buffer::from_vector(offsets), item.finish().value());
  ASSERT_TRUE(tags.has_value()) << tags.error().to_string();
  auto batch = arrow::RecordBatch::make(
      schema, std::vector<arrow::ArrayRef>{k.finish().value(), name.finish().value(), *st, *tags,
                                           w.finish().value()});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();

  struct Case {
    std::string what;
    std::vector<std::string> columns;
    std::optional<std::vector<std::pair<std::string, std::string>>> expressions;
    std::string filter;
    std::vector<OrderingEntry> ordering;
    std::optional<uint64_t> limit, offset;
    bool row_flags = false;
  };
  const std::vector<Case> cases = {
      {"top-k over ties, nulls last", {"name", "st", "tags", "k"}, {}, "k IS NULL OR k >= 1",
       {{"k", true, false}}, 3, {}},
      {"descending, nulls first, a window", {"tags", "k", "name"}, {}, "w IS NOT NULL",
       {{"k", false, true}}, 10, 5},
      {"every row, by a column read late otherwise", {"tags", "name", "st"}, {}, "k <> 2",
       {{"name", true, true}}, {}, {}},
      {"by a nested field", {"st", "tags", "w"}, {}, "k < 4", {{"st.x", false, false}}, 7, {}},
      {"two keys and the row flags", {"name", "tags"}, {}, "k IS NOT NULL",
       {{"k", true, true}, {"w", false, false}}, 9, 2, true},
      {"row columns named", {"_rowid", "name", "_rowaddr", "st"}, {}, "w > 1",
       {{"w", true, false}}, 6, {}},
      {"expressions", {}, {{{"t", "tags"}, {"twice", "w * 2"}, {"nm", "name"}}}, "k >= 0",
       {{"k", false, false}}, 5, {}},
      {"no row passes", {"name", "tags"}, {}, "k > 100", {{"k", true, false}}, 3, {}},
      {"offset past the rows", {"name", "tags"}, {}, "k >= 0", {{"k", true, false}}, 4, 500},
  };
  for (const bool stable : {false, true}) {
    for (const bool empty : {false, true}) {
      TestTable table = testing::memory_table(fmt::format("late_sort_{}_{}", stable, empty));
      table.stable_row_ids = stable;
      table.data_storage_version = encoding::TorvoFileVersion::kV2_1;  // null structs
      ASSERT_OK(table.append(std::vector<arrow::RecordBatch>{*batch}, 40));
      if (empty) {
        ASSERT_OK(table.set_fragments({}));
      } else {
        const auto first = table.open().value();
        ASSERT_OK(table.delete_rows((*first->manifest().fragments)[0].id, {0, 6, 9, 21}));
        ASSERT_OK(table.delete_rows((*first->manifest().fragments)[1].id, {3}));
      }
      const auto ds = table.open().value();
      std::vector<int32_t> wide_ids;
      for (const auto& f : ds->manifest().schema.fields) {
        if (f.name == "name" || f.name == "st" || f.name == "tags") wide_ids.push_back(f.id);
      }
      for (const auto& c : cases) {
        ScanRequest req;
        req.columns = c.columns;
        req.expressions = c.expressions;
        req.filter = c.filter;
        req.ordering = c.ordering;
        req.limit = c.limit;
        req.offset = c.offset;
        req.with_row_id = c.row_flags;
        req.with_row_address = c.row_flags;
        req.batch_size = 8;
        ASSERT_OK_AND_ASSIGN(const auto want, scan_all(ds, req));
        for (const EarlyRead early :
             {EarlyRead::kFilterColumns, EarlyRead::kByWidth, EarlyRead::kAllExcept}) {
          SCOPED_TRACE(fmt::format("{} stable={} empty={} policy={}", c.what, stable, empty,
                                   static_cast<int>(early)));
          ScanRequest late = req;
          late.early_read = early;
          late.late_field_ids = wide_ids;
          ASSERT_OK_AND_ASSIGN(const auto plan, plan_scan(ds, late));
          const std::string text =
              query::exec::display_plan(*plan, query::exec::DisplayFormatType::kDefault);
          const auto take_at = text.find("Take:");
          const auto sort_at = text.find("SortExec");
          ASSERT_NE(sort_at, std::string::npos) << text;
          ASSERT_NE(take_at, std::string::npos) << text;
          EXPECT_LT(take_at, sort_at) << text;
          ASSERT_OK_AND_ASSIGN(const auto got, scan_all(ds, late));
          EXPECT_TRUE(got.equals(want)) << "got\n" << got.to_string() << "\nwant\n"
                                        << want.to_string() << "\n" << text;
        }
        // Reading every column with the filter leaves nothing to take.
        ASSERT_OK_AND_ASSIGN(const auto plan, plan_scan(ds, req));
        EXPECT_EQ(query::exec::display_plan(*plan, query::exec::DisplayFormatType::kDefault)
                      .find("Take:"),
                  std::string::npos);
      }
    }
  }
}


// Blob columns of a sorted scan stay in its read when the other columns wait for the sort: a
// take would give a blob v2 column's bytes where the read gives its description.
TEST(ScanTest, SortedScansKeepBlobColumnsInTheirRead) {
  for (const auto version : {encoding::TorvoFileVersion::kV2_1, encoding::TorvoFileVersion::kV2_2}) {
    SCOPED_TRACE(static_cast<int>(version));
    auto ds = blob_table(fmt::format("memory:///sorted_blobs_{}", static_cast<int>(version)),
                         version);
    ASSERT_NE(ds, nullptr);
    ScanRequest req;
    req.columns = {"b", "s", "id"};
    req.filter = "id >= 1";
    req.ordering = {{"id", false, false}};
    req.limit = 3;
    ASSERT_OK_AND_ASSIGN(const auto want, scan_all(ds, req));
    req.early_read = EarlyRead::kFilterColumns;
    ASSERT_OK_AND_ASSIGN(const auto plan, plan_scan(ds, req));
    const std::string text =
        query::exec::display_plan(*plan, query::exec::DisplayFormatType::kDefault);
    EXPECT_NE(text.find("(s)"), std::string::npos) << text;
    EXPECT_EQ(text.find("(b)"), std::string::npos) << text;
    ASSERT_OK_AND_ASSIGN(const auto got, scan_all(ds, req));
    EXPECT_TRUE(got.equals(want)) << got.to_string() << "\n" << want.to_string();
  }
}

// Rows of a wide struct beside two plain columns: id, w, and s {a int32, b utf8 (a long text),
// inner {p int32, q utf8}, l list<int64>, `d.e` int32}, with the nulls the file version stores:
// none in a legacy file's numbers, null structs from 2.1 on.
arrow::RecordBatch wide_struct_rows(int rows, encoding::TorvoFileVersion version) {
  const bool null_numbers = version != encoding::TorvoFileVersion::kLegacy;
  const bool null_structs = version == encoding::TorvoFileVersion::kV2_1;
  using arrow::DataType;
  const arrow::Field p("p", DataType::int32(), true);
  const arrow::Field q("q", DataType::utf8(), true);
  const arrow::Field item("item", DataType::int64(), true);
  const std::vector<arrow::Field> members = {
      arrow::Field("a", DataType::int32(), true),
      arrow::Field("b", DataType::utf8(), true),
      arrow::Field("inner", DataType::struct_({p, q}), true),
      arrow::Field("l", DataType::list(item), true),
      arrow::Field("d.e", DataType::int32(), true),
  };
  arrow::Int64Builder id;
  arrow::StringBuilder w, b, iq;
  arrow::Int32Builder a, ip, de;
  arrow::Int64Builder li;
  std::vector<int32_t> offsets{0};
  std::vector<bool> valid;
  std::mt19937 rng(7);  // texts that do not compress away
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < rows; ++i) {
    id.append(i);
    w.append(fmt::format("w{}", i % 4));
    a.append_option(null_numbers && i % 7 == 2 ? std::nullopt : std::optional<int32_t>(i % 9 - 3));
    std::string text = fmt::format("b{}-", i % 5);
    for (int k = 0; k < 2000; ++k) text.push_back(static_cast<char>('a' + letter(rng)));
    b.append(text);
    ip.append_option(null_numbers && i % 5 == 1 ? std::nullopt : std::optional<int32_t>(i % 4));
    iq.append(fmt::format("q{}", i % 6));
    for (int k = 0; k < i % 3; ++k) li.append(i % 8 + k);
    offsets.push_back(offsets.back() + i % 3);
    de.append(i % 20);
    valid.push_back(!null_structs || i % 11 != 6);
  }
  auto inner = arrow::StructArray::make(std::vector<arrow::Field>{p, q},
                                        {ip.finish().value(), iq.finish().value()})
                   .value();
  auto l = arrow::ListArray::make(item, arrow::Buffer::from_vector(offsets), li.finish().value())
               .value();
  auto st = arrow::StructArray::make(members,
                                     {a.finish().value(), b.finish().value(), inner, l,
                                      de.finish().value()},
                                     arrow::NullBuffer::from_bools(valid))
                .value();
  const auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                           arrow::Field("w", DataType::utf8(), true),
                                           arrow::Field("s", st->type(), true)});
  return arrow::RecordBatch::make(schema, {id.finish().value(), w.finish().value(), st}).value();
}

// wide_struct_rows written to `table` in fragments of 40 rows, some of them deleted.
std::shared_ptr<Dataset> wide_struct_table(TestTable& table, encoding::TorvoFileVersion version) {
  table.data_storage_version = version;
  const auto batch = wide_struct_rows(100, version);
  auto appended = table.append({batch}, 40);
  EXPECT_TRUE(appended.has_value()) << appended.error().to_string();
  const auto first = table.open().value();
  EXPECT_TRUE(table.delete_rows((*first->manifest().fragments)[0].id, {0, 5, 6, 17}).has_value());
  EXPECT_TRUE(table.delete_rows((*first->manifest().fragments)[2].id, {1, 2}).has_value());
  return table.open().value();
}

// A filter on fields inside a struct the output does not show reads only those fields, and
// answers as the same scan that reads the whole struct does: nested paths, lists and structs
// inside the struct, a quoted name holding a dot, the struct itself, row columns, a sort on a
// nested field, deleted rows, under each file version.
TEST(ScanTest, NestedFiltersAnswerAsOverTheWholeStruct) {
  using V = encoding::TorvoFileVersion;
  struct Case {
    std::string filter;
    std::vector<std::string> columns;
    std::vector<OrderingEntry> ordering;
    bool none;  // no row passes
  };
  const std::vector<Case> cases = {
      {"s.a > 3", {"id"}, {}, false},
      {"s.inner.p = 2 OR s.a IS NULL", {"id", "w"}, {}, false},
      {"array_has(s.l, 5)", {"id"}, {}, false},
      {"s.l IS NOT NULL", {"id"}, {}, false},
      {"s.`d.e` < 10 AND w = 'w1'", {"w", "id"}, {}, false},
      {"s.b LIKE 'b1%' AND s.inner.q = 'q3'", {"id"}, {}, false},
      {"s.inner IS NULL OR s.a = 1", {"id"}, {}, false},
      {"s IS NOT NULL AND s.a < 0", {"id"}, {}, false},
      {"s.a >= 0 AND _rowid > 3", {"id", "_rowid"}, {}, false},
      {"s.a > 0", {"id"}, {{"s.inner.p", true, false}, {"id", false, false}}, false},
      {"s.a > 100", {"id"}, {}, true},
  };
  std::vector<std::pair<Case, bool>> cases_by_read;
  for (const auto& c : cases) {
    for (const bool pushdown : {false, true}) cases_by_read.emplace_back(c, pushdown);
  }
  for (const V version : {V::kLegacy, V::kV2_0, V::kV2_1}) {
    TestTable table = testing::memory_table(fmt::format("nested_{}", static_cast<int>(version)));
    const auto ds = wide_struct_table(table, version);
    // A legacy table's filtered scans also take the pushdown read where it fits.
    for (const auto& [c, pushdown] : cases_by_read) {
      SCOPED_TRACE(fmt::format("{} version={} pushdown={}", c.filter, static_cast<int>(version),
                               pushdown));
      ScanRequest req;
      req.allow_pushdown_scan = pushdown;
      req.columns = c.columns;
      req.filter = c.filter;
      req.ordering = c.ordering;
      // Small batches: several per fragment (the pushdown read takes none of a given size).
      if (!pushdown) req.batch_size = 16;
      ScanRequest whole = req;
      whole.columns.push_back("s");
      ASSERT_OK_AND_ASSIGN(const auto got, scan_all(ds, req));
      ASSERT_OK_AND_ASSIGN(const auto with_struct, scan_all(ds, whole));
      ASSERT_OK_AND_ASSIGN(const auto want, with_struct.without_column("s"));
      EXPECT_EQ(want.num_rows() == 0, c.none);
      EXPECT_TRUE(got.equals(want)) << got.to_string() << "\n" << want.to_string();
    }
  }
}

// Counts the bytes asked of the data files.
class DataBytesRead final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    auto got = inner_->get_opts(p, o);
    if (got && data_file(p)) bytes_ += got->range.length();
    return got;
  }
  io::ClientResult<std::vector<io::Bytes>> get_ranges(
      const io::ObjectPath& p, const std::vector<io::ByteRange>& r) override {
    if (data_file(p)) {
      for (const auto& range : r) bytes_ += range.length();
    }
    return inner_->get_ranges(p, r);
  }
  uint64_t take() { return bytes_.exchange(0); }

 private:
  static bool data_file(const io::ObjectPath& p) {
    return p.as_str().find("/data/") != std::string::npos;
  }
  std::atomic<uint64_t> bytes_{0};
};

// A filter on a struct's narrow field reads that field, not the struct's long texts beside it,
// by either read of a legacy table.
TEST(ScanTest, NestedFilterReadsOnlyTheFieldsItNames) {
  using V = encoding::TorvoFileVersion;
  for (const auto& [version, pushdown] :
       {std::pair{V::kLegacy, false}, std::pair{V::kLegacy, true}, std::pair{V::kV2_0, false},
        std::pair{V::kV2_1, false}}) {
    SCOPED_TRACE(fmt::format("version={} pushdown={}", static_cast<int>(version), pushdown));
    TestTable table = testing::memory_table(
        fmt::format("nested_bytes_{}_{}", static_cast<int>(version), pushdown));
    wide_struct_table(table, version);
    auto counted = std::make_shared<DataBytesRead>(table.store->inner);
    auto bytes_of = [&](std::vector<std::string> columns) {
      // A session of its own: no file's metadata is kept from the other scan.
      TestTable view = table;
      view.store = std::make_shared<io::ObjectStore>(*table.store);
      view.store->inner = counted;
      view.session = Session::make_default();
      auto ds = view.open().value();
      ScanRequest req;
      req.columns = std::move(columns);
      req.filter = "s.a > 3";
      req.allow_pushdown_scan = pushdown;
      counted->take();
      auto rows = scan_all(ds, req);
      EXPECT_TRUE(rows.has_value() && rows->num_rows() > 0);
      return counted->take();
    };
    const uint64_t filtered_only = bytes_of({"id"});
    const uint64_t whole = bytes_of({"id", "s"});
    EXPECT_GT(filtered_only, 0U);
    // The struct's texts are some 200 kB; the filter's field and the ids a few kB.
    EXPECT_LT(filtered_only * 10, whole) << filtered_only << " " << whole;
  }
}

}  // namespace
}  // namespace torvo::scan
