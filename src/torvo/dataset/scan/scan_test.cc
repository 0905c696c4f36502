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

template <class T>
bool has_text(const Result<T>& r, std::string_view text) {
  return !r.has_value() && r.error().to_string().find(text) != std::string::npos;
}

// ---- a reference table kept beside the stored one ----

struct Row {
  int64_t id = 0;
  std::optional<int32_t> a;
  std::optional<std::string> s;
  std::optional<double> f;
  uint64_t row_id = 0, row_addr = 0, row_offset = 0;
  bool live = true;
};

arrow::SchemaRef table_schema() {
  using arrow::DataType;
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("a", DataType::int32(), true),
      arrow::Field("s", DataType::utf8(), true),
      arrow::Field("f", DataType::float64(), true),
  });
}

arrow::RecordBatch to_batch(const std::vector<Row>& rows) {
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
  return arrow::RecordBatch::make_unchecked(
      table_schema(),
      {id.finish().value(), a.finish().value(), s.finish().value(), f.finish().value()},
      static_cast<int64_t>(rows.size()));
}

struct Fixture {
  TestTable table = testing::memory_table("scan");
  std::shared_ptr<Dataset> dataset;
  std::vector<Row> rows;  // every stored row, in fragment and offset order
};

// Fragments of `sizes` rows (one append each), then the deletions: (fragment index, offsets).
// `a_of`, when given, sets column a from the fragment's index and the row's offset in it.
Fixture make_table(
    std::mt19937& rng, const std::vector<int>& sizes,
    const std::vector<std::pair<size_t, std::vector<uint32_t>>>& deletions, bool stable_row_ids,
    const std::function<std::optional<int32_t>(size_t, int)>& a_of = nullptr,
    std::optional<TestTable> table = std::nullopt) {
  Fixture fx;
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
      if (small(rng) != 0) r.a = static_cast<int32_t>(small(rng) * 3 - 10);
      if (a_of) r.a = a_of(fragment, i);
      if (small(rng) > 1) r.s = "k" + std::to_string(small(rng));
      if (small(rng) != 0) r.f = small(rng) * 0.5 - 1.0;
      batch.push_back(std::move(r));
    }
    EXPECT_TRUE(fx.table.append({to_batch(batch)}).has_value());
    fx.rows.insert(fx.rows.end(), batch.begin(), batch.end());
  }
  auto first = fx.table.open().value();
  const auto& fragments = *first->manifest().fragments;
  size_t i = 0;
  for (const auto& fragment : fragments) {
    for (uint64_t off = 0; off < *fragment.physical_rows; ++off, ++i) {
      fx.rows[i].row_addr =
          make_row_addr(static_cast<uint32_t>(fragment.id), static_cast<uint32_t>(off));
      fx.rows[i].row_id = stable_row_ids ? i : fx.rows[i].row_addr;
    }
  }
  for (const auto& [index, offsets] : deletions) {
    EXPECT_TRUE(fx.table.delete_rows(fragments[index].id, offsets).has_value());
    size_t start = 0;
    for (size_t k = 0; k < index; ++k) start += *fragments[k].physical_rows;
    for (uint32_t off : offsets) fx.rows[start + off].live = false;
  }
  uint64_t offset = 0;
  for (auto& r : fx.rows) {
    if (r.live) r.row_offset = offset++;
  }
  fx.dataset = fx.table.open().value();
  return fx;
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

// ---- comparing a scan's output with the reference ----

std::string cell(const arrow::Array& array, int64_t i) {
  if (array.is_null(i)) return "null";
  switch (array.type().id()) {
    case arrow::TypeId::kInt64:
      return std::to_string(array.as<arrow::Int64Array>().value(i));
    case arrow::TypeId::kInt32:
      return std::to_string(array.as<arrow::Int32Array>().value(i));
    case arrow::TypeId::kUInt64:
      return std::to_string(array.as<arrow::UInt64Array>().value(i));
    case arrow::TypeId::kFloat64:
      return fmt::format("{}", array.as<arrow::Float64Array>().value(i));
    case arrow::TypeId::kUtf8:
      return std::string(array.as<arrow::StringArray>().value(i));
    default:
      return "?";
  }
}

std::string cell(const Row& r, const std::string& column) {
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("null"); };
  if (column == "id") return std::to_string(r.id);
  if (column == "a") return opt(r.a);
  if (column == "s") return r.s ? *r.s : "null";
  if (column == "f") return opt(r.f);
  if (column == "_rowid") return std::to_string(r.row_id);
  if (column == "_rowaddr") return std::to_string(r.row_addr);
  return std::to_string(r.row_offset);
}

std::vector<std::vector<std::string>> table_rows(const arrow::RecordBatch& batch) {
  std::vector<std::vector<std::string>> out(static_cast<size_t>(batch.num_rows()));
  for (int c = 0; c < batch.num_columns(); ++c) {
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      out[static_cast<size_t>(i)].push_back(cell(*batch.column(c), i));
    }
  }
  return out;
}

// The cells of the request's columns for the live rows of `order` that `keep` passes, within
// the request's offset and limit.
std::vector<std::vector<std::string>> expected_rows(const std::vector<const Row*>& order,
                                                    const std::function<bool(const Row&)>& keep,
                                                    const ScanRequest& req) {
  std::vector<std::vector<std::string>> want;
  uint64_t skipped = 0;
  for (const Row* row : order) {
    const Row& r = *row;
    if (!r.live || !keep(r)) continue;
    if (skipped < req.offset.value_or(0)) {
      ++skipped;
      continue;
    }
    if (req.limit && want.size() == *req.limit) break;
    std::vector<std::string> cells;
    for (const auto& c : req.columns) cells.push_back(cell(r, c));
    want.push_back(std::move(cells));
  }
  return want;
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
    auto columns = swapped ? std::vector<arrow::ArrayRef>{texts.finish().value(), ints.finish().value()}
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
      // The older-style flag moves the row id last even where the expressions name it.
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

  struct Refused {
    std::function<void(ScanRequest&)> set;
    std::string message;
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
  };
  for (const auto& c : refused) {
    ScanRequest bad = req;
    c.set(bad);
    EXPECT_TRUE(has_text(plan_scan(fx.dataset, bad), c.message)) << c.message;
  }
}

// ---- an index answer as the read's input ----

std::shared_ptr<Dataset> counted_table(TestTable& table, int fragments, int rows_per_fragment);

query::exec::ExecutionPlanRef index_input(arrow::RecordBatch batch) {
  return std::make_shared<sql::OneShotExec>(
      query::exec::MemoryStream::make(batch.schema(), {std::move(batch)}));
}

TEST(ScanTest, IndexAnswerSelectsTheRowsOfCoveredFragments) {
  std::mt19937 rng(7);
  Fixture fx = make_table(rng, {30, 30, 30}, {{0, {1, 2, 3}}, {2, {0}}}, false);
  auto schema = filter_schema(*fx.dataset).value();
  auto full = filter_to_expression("f >= 0", schema).value();
  auto refine = filter_to_expression("a IS NOT NULL", schema).value();
  // Every even row of fragments 0 and 1; fragment 2 is not covered.
  RowAddrTreeMap even;
  for (uint32_t frag : {0u, 1u}) {
    for (uint32_t o = 0; o < 30; o += 2) even.insert(make_row_addr(frag, o));
  }
  using Kind = IndexLookupResult::Kind;
  struct Case {
    Kind kind;
    std::optional<RowRange> after;
    std::function<bool(const Row&)> want;
  };
  auto covered = [](const Row& r) { return (r.row_addr >> 32) < 2; };
  auto selected = [](const Row& r) { return (r.row_addr & 0xffffffff) % 2 == 0; };
  auto f_ok = [](const Row& r) { return r.f && *r.f >= 0; };
  const Case cases[] = {
      // Exact: the selected rows of covered fragments take the refine filter only.
      {Kind::kExact, std::nullopt,
       [&](const Row& r) { return covered(r) ? selected(r) && r.a.has_value() : f_ok(r); }},
      // At most: selected rows still take the whole filter.
      {Kind::kAtMost, std::nullopt,
       [&](const Row& r) { return covered(r) ? selected(r) && f_ok(r) : f_ok(r); }},
      // At least: rows it leaves out may match too, so every row takes the whole filter.
      {Kind::kAtLeast, std::nullopt, [&](const Row& r) { return f_ok(r); }},
  };
  for (const auto& c : cases) {
    IndexLookupResult answer;
    answer.kind = c.kind;
    answer.mask = RowAddrMask::allow_list(even);
    answer.fragments_covered.add(0);
    answer.fragments_covered.add(1);
    FilteredReadOptions options;
    options.columns = {"id"};
    options.full_filter = full;
    options.refine_filter = refine;
    auto node = FilteredReadExec::try_new(fx.dataset, options,
                                          index_input(serialize_index_result(answer).value()))
                    .value();
    auto stream = sql::execute_plan(node, {}).value();
    auto got = testing::concat(query::exec::collect_stream(*stream).value());
    std::vector<std::vector<std::string>> want;
    for (const auto& r : fx.rows) {
      if (r.live && c.want(r)) want.push_back({std::to_string(r.id)});
    }
    EXPECT_EQ(table_rows(got), want) << static_cast<int>(c.kind);
  }
}

TEST(ScanTest, IndexSearchNodeFeedsTheRead) {
  std::mt19937 rng(9);
  Fixture fx = make_table(rng, {20, 20, 20}, {{0, {0, 2}}, {1, {4}}}, false);
  RowAddrTreeMap low, even;
  for (uint32_t frag : {0u, 1u, 2u}) {
    for (uint32_t o = 0; o < 20; ++o) {
      if (o < 10) low.insert(make_row_addr(frag, o));
      if (o % 2 == 0) even.insert(make_row_addr(frag, o));
    }
  }
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["low_idx"] = std::make_shared<FixedIndex>(index::SearchResult::Kind::kExact, low);
  loader->by_name["even_idx"] =
      std::make_shared<FixedIndex>(index::SearchResult::Kind::kExact, even);
  using E = index::ScalarIndexExpr;
  auto search = [](std::string name) { return null_search("a", std::move(name)); };
  auto expr = std::make_shared<const E>(E{E::And{search("low_idx"), search("even_idx")}});
  // Fragment 2 is indexed by one of the two only: it is read with the whole filter.
  auto node = std::make_shared<ScalarIndexExec>(
      fx.dataset, expr, loader,
      std::vector<table::IndexMetadata>{index_covering("low_idx", {0, 1, 2}),
                                        index_covering("even_idx", {0, 1})});
  EXPECT_EQ(node->fmt_as(query::exec::DisplayFormatType::kDefault),
            "ScalarIndexQuery: query=" + expr->to_string());
  auto schema = filter_schema(*fx.dataset).value();
  FilteredReadOptions options;
  options.columns = {"id"};
  options.full_filter = filter_to_expression("id >= 45", schema).value();
  auto read = FilteredReadExec::try_new(fx.dataset, options, node).value();
  auto stream = sql::execute_plan(read, {}).value();
  auto got = testing::concat(query::exec::collect_stream(*stream).value());
  std::vector<std::vector<std::string>> want;
  for (const auto& r : fx.rows) {
    uint32_t frag = static_cast<uint32_t>(r.row_addr >> 32);
    uint32_t off = static_cast<uint32_t>(r.row_addr);
    bool pass = frag < 2 ? off < 10 && off % 2 == 0 : r.id >= 45;
    if (r.live && pass) want.push_back({std::to_string(r.id)});
  }
  EXPECT_EQ(table_rows(got), want);
  EXPECT_EQ(read->children().size(), 1u);
  EXPECT_FALSE(node->with_new_children({node}).has_value());
}

// Hands on its inner node's stream but is no index search node itself: a read fed by it takes the
// answer from the batch the search yields.
class BatchOfSearch final : public query::exec::ExecBase {
 public:
  explicit BatchOfSearch(query::exec::ExecutionPlanRef inner)
      : ExecBase(inner->properties()), inner_(std::move(inner)) {}
  std::string fmt_as(query::exec::DisplayFormatType format) const override {
    return inner_->fmt_as(format);
  }
  std::string_view name() const override { return "BatchOfSearch"; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef>) const override {
    return std::static_pointer_cast<const query::exec::ExecutionPlan>(shared_from_this());
  }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& context) const override {
    return inner_->execute(partition, context);
  }

 private:
  query::exec::ExecutionPlanRef inner_;
};

// A search node's metrics with the times left out: name, partition and count; timestamps as set
// or not.
std::vector<std::string> search_metrics(const query::exec::ExecutionPlan& node) {
  using query::exec::MetricKind;
  std::vector<std::string> out;
  const auto metrics = node.metrics();
  for (const auto& m : metrics->iter()) {
    std::string value = std::to_string(m->value());
    if (m->is_timestamp()) value = m->value() != 0 ? "set" : "unset";
    if (m->kind() == MetricKind::kElapsedCompute || m->kind() == MetricKind::kTime) value = "time";
    out.push_back(fmt::format("{}@{}={}", m->name(), m->partition().value_or(-1), value));
  }
  return out;
}

// The read takes an index search node's answer straight from the node, not through its batch: the
// rows, the error and the node's metrics are those of a read fed the batch. Over exact, at-most
// and at-least answers, a fragment one index does not cover, a filter beside the index, a failing
// search, with and without deleted rows.
TEST(ScanTest, IndexSearchAnswersTheReadAsItsBatchDoes) {
  RowAddrTreeMap low, even;
  for (uint32_t frag : {0u, 1u, 2u}) {
    for (uint32_t o = 0; o < 20; ++o) {
      if (o < 10) low.insert(make_row_addr(frag, o));
      if (o % 2 == 0) even.insert(make_row_addr(frag, o));
    }
  }
  using K = index::SearchResult::Kind;
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["low_exact"] = std::make_shared<FixedIndex>(K::kExact, low);
  loader->by_name["even_at_most"] = std::make_shared<FixedIndex>(K::kAtMost, even);
  loader->by_name["low_at_least"] = std::make_shared<FixedIndex>(K::kAtLeast, low);
  using E = index::ScalarIndexExpr;
  auto search = [](std::string name) { return null_search("a", std::move(name)); };
  const std::vector<table::IndexMetadata> indices = {
      index_covering("low_exact", {0, 1, 2}), index_covering("even_at_most", {0, 1}),
      index_covering("low_at_least", {0, 1, 2})};
  struct Case {
    std::string name;
    index::ScalarIndexExprRef expr;
    std::string filter;
    bool fails = false;
  };
  const Case cases[] = {
      {"exact", search("low_exact"), "id >= 3"},
      {"at most, fragment 2 not covered", search("even_at_most"), "id >= 5"},
      {"at least", search("low_at_least"), "id < 50"},
      {"and, fragment 2 covered by one", std::make_shared<const E>(E{E::And{
                                             search("low_exact"), search("even_at_most")}}),
       "id >= 1"},
      {"or", std::make_shared<const E>(E{E::Or{search("low_exact"), search("even_at_most")}}),
       "id >= 0"},
      {"search fails", search("missing"), "id >= 0", true},
  };
  using Deletions = std::vector<std::pair<size_t, std::vector<uint32_t>>>;
  for (const Deletions& deletions : {Deletions{}, Deletions{{0, {0, 2, 9}}, {2, {4, 5}}}}) {
    std::mt19937 rng(21);
    Fixture fx = make_table(rng, {20, 20, 20}, deletions, false);
    auto schema = filter_schema(*fx.dataset).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (deletions.empty() ? "" : ", with deletions"));
      // The rows read, or the error's text.
      auto read = [&](const query::exec::ExecutionPlanRef& input)
          -> std::pair<std::vector<std::vector<std::string>>, std::string> {
        FilteredReadOptions options;
        options.columns = {"id", "a"};
        options.full_filter = filter_to_expression(c.filter, schema).value();
        auto node = FilteredReadExec::try_new(fx.dataset, options, input).value();
        auto stream = sql::execute_plan(node, {}).value();
        auto got = query::exec::collect_stream(*stream);
        if (!got) return {{}, sql::from_query_error(got.error()).to_string()};
        return {table_rows(testing::concat(*got)), ""};
      };
      auto direct = std::make_shared<ScalarIndexExec>(fx.dataset, c.expr, loader, indices);
      auto batched = std::make_shared<ScalarIndexExec>(fx.dataset, c.expr, loader, indices);
      auto [rows, error] = read(direct);
      auto [batch_rows, batch_error] = read(std::make_shared<BatchOfSearch>(batched));
      EXPECT_EQ(rows, batch_rows);
      EXPECT_EQ(error, batch_error);
      EXPECT_EQ(!error.empty(), c.fails) << error;
      EXPECT_EQ(rows.empty(), c.fails);
      EXPECT_EQ(search_metrics(*direct), search_metrics(*batched));
    }
  }
}

// An exact index on column a, built from the reference rows (deleted ones included, as a real
// index holds them until it is rebuilt).
class ReferenceIndex final : public SearchOnlyIndex {
 public:
  explicit ReferenceIndex(const std::vector<Row>& rows) : rows_(rows) {}
  Result<index::SearchResult> search(const index::ScalarQuery& query,
                                     index::IndexSearchMetrics*) override {
    const auto& q = dynamic_cast<const index::SargableQuery&>(query);
    std::vector<int32_t> wanted;
    if (const auto* eq = std::get_if<index::SargableQuery::Equals>(&q.variant())) {
      wanted.push_back(eq->value.value<arrow::Int32Type>());
    } else if (const auto* in = std::get_if<index::SargableQuery::IsIn>(&q.variant())) {
      for (const auto& v : in->values) wanted.push_back(v.value<arrow::Int32Type>());
    } else {
      return fail(TorvoError::not_supported("only equality and IN lists here"));
    }
    index::SearchResult out;
    for (const auto& r : rows_) {
      if (r.a && std::find(wanted.begin(), wanted.end(), *r.a) != wanted.end()) {
        out.rows.selected.insert(r.row_addr);
      }
    }
    return out;
  }

 private:
  std::vector<Row> rows_;
};

class IndexOnA final : public index::ColumnIndexLookup {
 public:
  std::optional<index::ColumnIndexInfo> find_index(const std::string& column) const override {
    if (column != "a") return std::nullopt;
    return index::ColumnIndexInfo{arrow::DataType::int32(),
                                  std::make_shared<index::SargableQueryParser>("a_idx", false)};
  }
};

// The reference index on a, covering fragments 0 and 1 only.
ScanIndexes index_on_a_of_first_two(const std::vector<Row>& rows) {
  auto loader = std::make_shared<FixedLoader>();
  loader->by_name["a_idx"] = std::make_shared<ReferenceIndex>(rows);
  table::IndexMetadata meta;
  meta.name = "a_idx";
  RoaringBitmap covered;
  covered.add(0);
  covered.add(1);
  meta.fragment_bitmap = std::make_shared<const RoaringBitmap>(covered);
  return ScanIndexes{std::make_shared<IndexOnA>(), loader, {meta}};
}

TEST(ScanTest, ScalarIndexesAnswerTheirPartOfTheFilter) {
  std::mt19937 rng(13);
  Fixture fx = make_table(rng, {40, 40, 40}, {{0, {0, 1, 2, 3}}, {2, {10, 11}}}, false);
  // Fragment 2 was appended after the index was built.
  ScanIndexes indexes = index_on_a_of_first_two(fx.rows);
  struct Case {
    std::string filter;
    std::function<bool(const Row&)> pass;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {"a = 5", [](const Row& r) { return r.a == 5; }, std::nullopt},
      {"a = 5 AND f >= 0", [](const Row& r) { return r.a == 5 && r.f && *r.f >= 0; }, std::nullopt},
      {"a IN (-1, 8) AND s IS NOT NULL",
       [](const Row& r) { return (r.a == -1 || r.a == 8) && r.s; }, 3},
  };
  for (const auto& c : cases) {
    for (bool use : {true, false}) {
      ScanRequest req;
      req.columns = {"id", "a"};
      req.filter = c.filter;
      req.limit = c.limit;
      req.indexes = indexes;
      req.use_scalar_index = use;
      auto plan = plan_scan(fx.dataset, req).value();
      EXPECT_EQ(plan->children().size(), use ? 1u : 0u) << c.filter;
      auto got = scan_all(fx.dataset, req).value();
      std::vector<std::vector<std::string>> want;
      for (const auto& r : fx.rows) {
        if (c.limit && want.size() == *c.limit) break;
        if (r.live && c.pass(r)) want.push_back({cell(r, "id"), cell(r, "a")});
      }
      EXPECT_EQ(table_rows(got), want) << c.filter << " index=" << use;
    }
  }
}

// An exact answer broken into many short ranges is read over its span and its rows picked out
// of it: the rows, their order and their system columns are those of the plain filter, across
// deletions inside the span, batches and segments that cut its ranges, a refine filter ANDed in,
// a limit, and a fragment the index does not cover.
TEST(ScanTest, ScatteredExactAnswersGiveThePlainFiltersRows) {
  std::mt19937 rng(17);
  Fixture fx = make_table(rng, {700, 700, 300},
                          {{0, {5, 6, 100, 101, 102, 400}}, {1, {0, 350, 699}}}, true);
  ScanIndexes indexes = index_on_a_of_first_two(fx.rows);
  // Every value but -10 (and null): about one row in five breaks the answer's ranges.
  const std::string in = "a IN (-7, -4, -1, 2, 5, 8, 11, 14, 17)";
  struct Case {
    std::string filter;
    std::optional<uint64_t> limit;
    uint32_t batch_size;
  };
  const Case cases[] = {
      {in, std::nullopt, 8192},
      {in, std::nullopt, 37},
      {in + " AND f >= 0", std::nullopt, 64},
      {in, 300, 50},
      {in + " AND s IS NOT NULL", 900, 8192},
  };
  for (const auto& c : cases) {
    for (uint64_t readahead : {1, 8}) {
      ScanRequest req;
      req.columns = {"id", "a", "s", "_rowid", "_rowoffset"};
      req.filter = c.filter;
      req.limit = c.limit;
      req.batch_size = c.batch_size;
      req.fragment_readahead = readahead;
      req.indexes = indexes;
      req.use_scalar_index = true;
      auto got = table_rows(scan_all(fx.dataset, req).value());
      req.use_scalar_index = false;
      auto plain = table_rows(scan_all(fx.dataset, req).value());
      EXPECT_EQ(got, plain) << c.filter << " batch " << c.batch_size << " readahead " << readahead;
      EXPECT_GT(got.size(), c.limit.value_or(1000) / 2) << c.filter;
    }
  }
}

// An exact index answer of a few rows in one fragment, with no filter left, is read in one batch
// on the consumer's thread straight from its pages. It gives the rows, order and nulls of the
// same answer read batch by batch on reader threads, and of the stored table: rows at a page's
// edges, across pages and fragments, beside and among deleted rows, on a local store (whose
// reads are kept and held) and in memory.
TEST(ScanTest, OneBatchAnswersGiveTheRowsOfTheBatchedRead) {
  // Small pages: a fragment's int64 column spans about ten of them.
  io::testing::ScopedEnv pages("TORVO_FILE_WRITER_MAX_PAGE_BYTES", "256");
  testing::ScratchDir dir("scan-one-batch");
  for (bool local : {true, false}) {
    std::mt19937 rng(41);
    Fixture fx = make_table(
        rng, {300, 300, 300}, {{1, {0, 31, 32, 33, 63, 64, 100, 299}}}, false, nullptr,
        local ? testing::local_table((dir.path() / "t").string()) : testing::memory_table("one"));
    auto schema = filter_schema(*fx.dataset).value();
    auto full = filter_to_expression("id >= 0", schema).value();
    using Offsets = std::vector<std::pair<uint32_t, uint32_t>>;  // (fragment, offset)
    auto span = [](uint32_t fragment, uint32_t from, uint32_t to, uint32_t step = 1) {
      Offsets out;
      for (uint32_t o = from; o < to; o += step) out.push_back({fragment, o});
      return out;
    };
    const std::pair<std::string, Offsets> cases[] = {
        {"first row", {{0, 0}}},
        {"last row", {{0, 299}}},
        {"each row of the first pages", span(0, 0, 70)},
        {"page edges", {{0, 31}, {0, 32}, {0, 63}, {0, 64}, {0, 127}, {0, 128}}},
        {"across pages", span(0, 20, 140, 9)},
        {"rows beside deleted ones", {{1, 1}, {1, 30}, {1, 34}, {1, 62}, {1, 65}, {1, 298}}},
        {"deleted rows among them", span(1, 0, 120, 3)},
        {"only deleted rows", {{1, 31}, {1, 32}, {1, 299}}},
        {"a whole fragment", span(2, 0, 300)},
        {"across fragments", {{0, 299}, {1, 1}, {2, 0}}},
    };
    const std::vector<std::string> column_sets[] = {
        {"id", "a", "s", "f", "_rowid", "_rowaddr", "_rowoffset"},
        {"s", "f"},
        {"_rowid", "a"},
    };
    for (const auto& [name, offsets] : cases) {
      RowAddrTreeMap rows;
      for (const auto& [fragment, offset] : offsets) rows.insert(make_row_addr(fragment, offset));
      IndexLookupResult answer;
      answer.kind = IndexLookupResult::Kind::kExact;
      answer.mask = RowAddrMask::allow_list(rows);
      for (uint32_t f : {0u, 1u, 2u}) answer.fragments_covered.add(f);
      for (const auto& columns : column_sets) {
        ScanRequest want_req;
        want_req.columns = columns;
        auto want = expected_rows(
            [&] {
              std::vector<const Row*> order;
              for (const auto& r : fx.rows) order.push_back(&r);
              return order;
            }(),
            [&](const Row& r) { return rows.contains(r.row_addr); }, want_req);
        for (uint32_t batch_size : {8192u, 300u, 1u, 7u}) {
          FilteredReadOptions options;
          options.columns = columns;
          options.full_filter = full;
          options.batch_size = batch_size;
          auto node = FilteredReadExec::try_new(
                          fx.dataset, options, index_input(serialize_index_result(answer).value()))
                          .value();
          auto stream = sql::execute_plan(node, {}).value();
          auto batches = query::exec::collect_stream(*stream).value();
          for (const auto& b : batches) {
            EXPECT_LE(b.num_rows(), static_cast<int64_t>(batch_size)) << name;
          }
          const auto got = batches.empty() ? std::vector<std::vector<std::string>>()
                                           : table_rows(testing::concat(batches));
          EXPECT_EQ(got, want) << name << " local " << local << " batch " << batch_size
                                      << " columns " << columns.size();
        }
      }
    }
  }
}

// 24 fragments whose column a holds the fragment's index (null in every seventh row), with
// deletions in five of them, and an index on a that covers all but fragments 10 to 13.
struct ManyFragments {
  Fixture fx;
  ScanIndexes indexes;
};

ManyFragments many_fragments(bool stable_row_ids) {
  std::mt19937 rng(29);
  ManyFragments out{make_table(rng, std::vector<int>(24, 20),
                               {{0, {1, 2}}, {3, {7}}, {5, {0, 19}}, {11, {4}}, {23, {0, 5, 6}}},
                               stable_row_ids,
                               [](size_t fragment, int row) -> std::optional<int32_t> {
                                 if (row % 7 == 3) return std::nullopt;
                                 return static_cast<int32_t>(fragment);
                               }),
                    {}};
  out.indexes = index_on_a_of_first_two(out.fx.rows);
  RoaringBitmap covered;
  for (uint32_t f = 0; f < 24; ++f) {
    if (f < 10 || f > 13) covered.add(f);
  }
  out.indexes.indices.front().fragment_bitmap = std::make_shared<const RoaringBitmap>(covered);
  return out;
}

// An indexed read over many fragments gives what the plain filter does, whichever fragments the
// answer falls in: one, the first and the last, none, only ones the index does not cover; with
// deletions in them, a refine filter, a window of matching rows and the row columns.
TEST(ScanTest, IndexedReadsOverManyFragmentsGiveThePlainFiltersRows) {
  struct Case {
    std::string filter;
    std::function<bool(const Row&)> pass;
    std::optional<uint64_t> offset, limit;
  };
  const Case cases[] = {
      {"a = 3", [](const Row& r) { return r.a == 3; }, {}, {}},
      {"a IN (0, 23)", [](const Row& r) { return r.a == 0 || r.a == 23; }, {}, {}},
      {"a IN (0, 23)", [](const Row& r) { return r.a == 0 || r.a == 23; }, 2, 20},
      {"a = 99", [](const Row&) { return false; }, {}, {}},
      {"a = 11", [](const Row& r) { return r.a == 11; }, {}, {}},
      // The first search selects a few rows: the second is left to the read's filter.
      {"a IN (0, 23) AND a IN (5, 23)", [](const Row& r) { return r.a == 23; }, {}, {}},
      {"a IN (2, 12, 20) AND f >= 0",
       [](const Row& r) { return (r.a == 2 || r.a == 12 || r.a == 20) && r.f && *r.f >= 0; }, {},
       {}},
  };
  for (bool stable : {false, true}) {
    ManyFragments t = many_fragments(stable);
    std::vector<const Row*> order;
    for (const auto& r : t.fx.rows) order.push_back(&r);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter + (stable ? " stable row ids" : ""));
      ScanRequest req;
      req.columns = {"id", "a", "_rowid", "_rowoffset"};
      req.filter = c.filter;
      req.offset = c.offset;
      req.limit = c.limit;
      req.indexes = t.indexes;
      req.use_scalar_index = true;
      EXPECT_EQ(plan_scan(t.fx.dataset, req).value()->children().size(), 1u);
      auto got = table_rows(scan_all(t.fx.dataset, req).value());
      req.use_scalar_index = false;
      auto plain = table_rows(scan_all(t.fx.dataset, req).value());
      EXPECT_EQ(got, plain);
      EXPECT_EQ(got, expected_rows(order, c.pass, req));
    }
  }
}

// Keeps the path of every object read through it.
class RecordedReads final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    note(p);
    return inner_->get_opts(p, o);
  }
  io::ClientResult<std::vector<io::Bytes>> get_ranges(
      const io::ObjectPath& p, const std::vector<io::ByteRange>& r) override {
    note(p);
    return inner_->get_ranges(p, r);
  }
  std::set<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(paths_, {});
  }

 private:
  void note(const io::ObjectPath& p) {
    std::lock_guard lock(mu_);
    paths_.insert(p.as_str());
  }
  std::mutex mu_;
  std::set<std::string> paths_;
};

// An indexed read reads nothing of the covered fragments the answer finds no rows in: neither
// their data files nor their deletion files. The fragments the index does not cover are read.
TEST(ScanTest, IndexedReadsOpenOnlyTheFragmentsTheAnswerFindsRowsIn) {
  ManyFragments t = many_fragments(false);
  const std::set<uint64_t> uncovered = {10, 11, 12, 13};
  struct Case {
    std::string filter;
    std::set<uint64_t> answered;
  };
  const Case cases[] = {
      {"a = 3", {3}},
      {"a IN (0, 23)", {0, 23}},
      {"a = 99", {}},
      {"a IN (0, 23) AND a IN (5, 23)", {0, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto recorded = std::make_shared<RecordedReads>(t.fx.table.store->inner);
    TestTable view = t.fx.table;
    view.store = std::make_shared<io::ObjectStore>(*t.fx.table.store);
    view.store->inner = recorded;
    view.session = Session::make_default();  // nothing of the fragments cached
    auto ds = view.open().value();
    ScanRequest req;
    req.columns = {"id", "_rowid"};
    req.filter = c.filter;
    req.indexes = t.indexes;
    req.use_scalar_index = true;
    auto plan = plan_scan(ds, req).value();
    recorded->take();
    auto stream = sql::execute_plan(plan, sql::PlanExecutionOptions{}).value();
    ASSERT_TRUE(query::exec::collect_stream(*stream).has_value());
    const std::set<std::string> read = recorded->take();
    std::set<uint64_t> touched;
    for (const auto& fragment : *ds->manifest().fragments) {
      std::vector<std::string> paths;
      for (const auto& file : fragment.files) paths.push_back("/" + file.path);
      if (fragment.deletion_file) {
        paths.push_back(
            table::deletion_file_path(ds->base(), fragment.id, *fragment.deletion_file).as_str());
      }
      for (const auto& path : read) {
        for (const auto& own : paths) {
          if (path.ends_with(own)) touched.insert(fragment.id);
        }
      }
    }
    std::set<uint64_t> want = uncovered;
    want.insert(c.answered.begin(), c.answered.end());
    EXPECT_EQ(touched, want);
  }
}

TEST(ScanTest, MalformedIndexAnswersAreRefused) {
  TestTable table = testing::memory_table("bad-index");
  auto ds = counted_table(table, 1, 10);
  IndexLookupResult answer;
  answer.fragments_covered.add(0);
  auto good = serialize_index_result(answer).value();
  auto binary = [](std::vector<std::optional<std::string>> values) {
    arrow::BinaryBuilder b;
    for (const auto& v : values) {
      if (v) {
        b.append(*v);
      } else {
        b.append_null();
      }
    }
    return b.finish().value();
  };
  auto kinds = [](std::vector<uint32_t> values) {
    arrow::UInt32Builder b;
    for (uint32_t v : values) b.append(v);
    return b.finish().value();
  };
  auto with = [&](std::vector<arrow::ArrayRef> columns, int64_t rows) {
    std::vector<arrow::Field> fields;
    for (size_t i = 0; i < columns.size(); ++i) {
      fields.push_back(index_result_schema()->field(static_cast<int>(i)));
    }
    return arrow::RecordBatch::make_unchecked(arrow::Schema::make(fields), std::move(columns),
                                              rows);
  };
  struct Case {
    arrow::RecordBatch batch;
    std::string message;
  };
  const Case cases[] = {
      {with({binary({"", std::nullopt, std::nullopt}), kinds({0, 0, 0}),
             binary({"", std::nullopt, std::nullopt})},
            3),
       "Expected a batch with exactly 2 rows but there are 3 rows"},
      {with({good.column(0), good.column(1)}, 2), "2 columns"},
      {with({good.column(0), kinds({3, 3}), good.column(2)}, 2),
       "Invalid IndexExprResult discriminant: 3"},
      {with({good.column(0), good.column(1), binary({"", std::nullopt})}, 2),
       "could not read the covered fragments"},
  };
  for (const auto& c : cases) {
    FilteredReadOptions options;
    options.columns = {"id"};
    auto node = FilteredReadExec::try_new(ds, options, index_input(c.batch)).value();
    auto stream = sql::execute_plan(node, {}).value();
    auto got = query::exec::collect_stream(*stream);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_NE(sql::from_query_error(got.error()).to_string().find(c.message), std::string::npos)
        << sql::from_query_error(got.error()).to_string();
  }
}

// ---- limits, batch sizes, options ----

std::shared_ptr<Dataset> counted_table(TestTable& table, int fragments, int rows_per_fragment) {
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
    ScanRequest req;
    req.columns = {"id"};
    req.filter = c.filter;
    req.limit = c.limit;
    req.batch_size = 100;
    req.fragment_readahead = 2;
    auto plan = plan_scan(ds, req).value();
    sql::PlanExecutionOptions opts;
    opts.skip_summary = true;
    auto stream = sql::execute_plan(plan, opts).value();
    auto batches = query::exec::collect_stream(*stream).value();
    int64_t rows = 0;
    for (const auto& b : batches) rows += b.num_rows();
    EXPECT_EQ(rows, static_cast<int64_t>(c.limit));
    int64_t read = plan->metrics()->sum_by_name("batches_read").value_or(0);
    EXPECT_GE(read, 1);
    EXPECT_LE(read, c.max_batches) << c.filter.value_or("no filter");
  }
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
  options.output_partitions = 0;
  EXPECT_FALSE(FilteredReadExec::try_new(ds, options).has_value());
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
      {7000, "5000", false, std::nullopt, {7000, 7000, 6000}},
      // The strict re-cut takes the environment's size before the request's.
      {7000, "5000", true, std::nullopt, {5000, 5000, 5000, 5000}},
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
      {[](ScanRequest& r) { r.filter = "id + 1"; }, "does not return a boolean"},
      {[](ScanRequest& r) { r.filter = "nope > 1"; }, "nope"},
      {[](ScanRequest& r) {
         r.columns = {"id", "missing"};
       },
       "Column missing does not exist"},
      {[](ScanRequest& r) {
         r.nearest = Query{};
         r.full_text_query = index::FullTextSearchQuery{index::FtsQuery{index::MatchQuery{}}, {}, {}};
       },
       "Invalid user input: Cannot have both nearest and full text search"},
      // The filter is planned before the sources are chosen, so its error comes first.
      {[](ScanRequest& r) {
         r.nearest = Query{};
         r.full_text_query = index::FullTextSearchQuery{index::FtsQuery{index::MatchQuery{}}, {}, {}};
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
         r.expressions = std::vector<std::pair<std::string, std::string>>{{"one", "1"},
                                                                          {"two", "1 + 1"}};
       },
       "Not supported: Scans must request at least one column.  Received only dynamic "
       "expressions: [(Int64(1), \"one\"), (Int64(1) + Int64(1), \"two\")]"},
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
  };
  for (const auto& c : cases) {
    uint64_t want = 0;
    for (const auto& r : fx.rows) want += r.live && c.pass(r) ? 1 : 0;
    EXPECT_EQ(count_rows(fx.dataset, c.filter).value(), want) << c.filter.value_or("-");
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
      arrow::Field("s", DataType::struct_({arrow::Field("a", DataType::float32(), true),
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
  for (const char* filter :
       {"x = 0.1", "x >= 10 AND i8 = 3", "i8 = 300", "s.a > 1.5 OR s.b = 'q'", "array_has(l, 2)",
        "json_extract(doc, '$.a') = 'b'", "t LIKE 'a%'", "_rowid < 5 AND _rowaddr >= 0",
        "x IN (1, 2.5)", "missing = 1"}) {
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
  Fixture by_shape = make_table(rng_a, {30, 20}, {{0, {3, 4}}}, false, nullptr,
                                testing::memory_table("by_shape"));
  Fixture by_text = make_table(rng_b, {30, 20}, {{0, {3, 4}}}, false, nullptr,
                               testing::memory_table("by_text"));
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
