// Queries of one shape reuse what was planned for the table's version, and never across
// versions or tables: each answer below must be the one its own version gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/arrow/array.h"
#include "torvodb/connection.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using arrow::DataType;

// The same ten numbers stored three ways: x = k/10 rounded to a float, as float32, as float64
// (the float's exact value) or as uint8 k. `x <= 0.1` holds for k <= 1 on the float32 column
// (0.1 becomes 0.1f) but only for k = 0 on the float64 column (0.1f is above 0.1).
enum class XType { kFloat32, kFloat64, kUInt8 };

arrow::RecordBatch rows(XType type) {
  std::vector<std::optional<int64_t>> id;
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<uint8_t> u8;
  for (int k = 0; k < 10; ++k) {
    id.push_back(k);
    f32.push_back(static_cast<float>(k) / 10.0f);
    f64.push_back(static_cast<double>(static_cast<float>(k) / 10.0f));
    u8.push_back(static_cast<uint8_t>(k));
  }
  arrow::ArrayRef x;
  DataType t = DataType::float32();
  switch (type) {
    case XType::kFloat32:
      x = arrow::Float32Array::from_values(f32);
      break;
    case XType::kFloat64:
      x = arrow::Float64Array::from_values(f64);
      t = DataType::float64();
      break;
    case XType::kUInt8:
      x = arrow::UInt8Array::from_values(u8);
      t = DataType::uint8();
      break;
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("x", t, false)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from(id), x});
}

// The ids `x <= bound` selects on a table of `type`, worked out in the column's own type.
std::vector<int64_t> expected(XType type, double bound) {
  std::vector<int64_t> out;
  for (int k = 0; k < 10; ++k) {
    const float f = static_cast<float>(k) / 10.0f;
    const bool in = type == XType::kFloat32   ? f <= static_cast<float>(bound)
                    : type == XType::kFloat64 ? static_cast<double>(f) <= bound
                                              : k <= bound;
    if (in) out.push_back(k);
  }
  return out;
}

class PlanReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_plan_reuse");
    db = testing::connect_to(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static Result<std::vector<int64_t>> ids(const NativeTable& table, const std::string& filter) {
    TableQuery q;
    q.filter = TableFilter::sql(filter);
    return testing::query_ids(table, q);
  }
  // Answers `x <= b` for each bound (one shape, other literals) and checks each answer.
  static void check(const NativeTable& table, XType type, const std::string& where) {
    for (const char* bound : {"0.1", "0.3", "0.7", "0.5"}) {
      auto got = ids(table, std::string("x <= ") + bound);
      ASSERT_TRUE(got) << where << ": " << got.error().to_string();
      EXPECT_EQ(*got, expected(type, std::stod(bound))) << where << ", x <= " << bound;
    }
  }
  static void overwrite(const NativeTable& table, XType type) {
    AddRequest add;
    add.mode = AddRequest::Mode::kOverwrite;
    add.data = std::make_shared<BatchListSource>(std::vector{rows(type)});
    auto added = table.add(std::move(add));
    ASSERT_TRUE(added) << added.error().to_string();
  }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
};

TEST_F(PlanReuseTest, EachVersionPlansItsOwnSchemaAfterCommitsCheckoutsAndOtherConnections) {
  auto table = testing::create_from(*db, "t", {rows(XType::kFloat64)});
  check(*table, XType::kFloat64, "version 1");
  // Another connection overwrites the table with x as float32.
  auto other_db = testing::connect_to(dir);
  auto other = other_db->open_table({.name = "t"});
  ASSERT_TRUE(other);
  overwrite(**other, XType::kFloat32);
  check(**other, XType::kFloat32, "version 2 through the writer");
  ASSERT_TRUE(table->checkout_latest());
  check(*table, XType::kFloat32, "version 2 through the first connection");
  // An integer column: 0.5 does not become an integer, and 300 does not fit.
  overwrite(*table, XType::kUInt8);
  for (const char* filter : {"x <= 3", "x <= 300", "x <= 0.5"}) {
    auto got = ids(*table, filter);
    auto fresh_db = testing::connect_to(dir);
    auto fresh = ids(**fresh_db->open_table({.name = "t"}), filter);
    ASSERT_EQ(got.has_value(), fresh.has_value()) << filter;
    if (got) {
      EXPECT_EQ(*got, *fresh) << filter;
    } else {
      EXPECT_EQ(got.error().to_string(), fresh.error().to_string()) << filter;
    }
  }
  EXPECT_EQ(*ids(*table, "x <= 3"), expected(XType::kUInt8, 3));
  // Back to each earlier version, then to the latest again.
  ASSERT_TRUE(table->checkout(1));
  check(*table, XType::kFloat64, "checkout of version 1");
  ASSERT_TRUE(table->checkout(2));
  check(*table, XType::kFloat32, "checkout of version 2");
  ASSERT_TRUE(table->checkout_latest());
  EXPECT_EQ(*ids(*table, "x <= 5"), expected(XType::kUInt8, 5));
}

TEST_F(PlanReuseTest, TablesWithTheSameColumnNamesPlanAlone) {
  auto wide = testing::create_from(*db, "wide", {rows(XType::kFloat64)});
  auto narrow = testing::create_from(*db, "narrow", {rows(XType::kFloat32)});
  for (int round = 0; round < 2; ++round) {
    check(*wide, XType::kFloat64, "float64 table");
    check(*narrow, XType::kFloat32, "float32 table");
  }
}

TEST_F(PlanReuseTest, CreatingAndDroppingAnIndexPlansAfresh) {
  auto table = testing::create_from(*db, "t", {rows(XType::kFloat32)});
  auto plan = [&](const std::string& filter) {
    TableQuery q;
    q.filter = TableFilter::sql(filter);
    auto text = table->explain_plan(q, false);
    EXPECT_TRUE(text) << text.error().to_string();
    return text ? *text : std::string();
  };
  check(*table, XType::kFloat32, "before the index");
  EXPECT_EQ(plan("x <= 0.2").find("ScalarIndexQuery"), std::string::npos) << plan("x <= 0.2");
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kBTree;
  index.columns = {"x"};
  index.name = "x_idx";
  ASSERT_TRUE(table->create_index(index));
  check(*table, XType::kFloat32, "with the index");
  EXPECT_NE(plan("x <= 0.4").find("ScalarIndexQuery"), std::string::npos) << plan("x <= 0.4");
  ASSERT_TRUE(table->drop_index("x_idx"));
  check(*table, XType::kFloat32, "after the index is dropped");
  EXPECT_EQ(plan("x <= 0.6").find("ScalarIndexQuery"), std::string::npos) << plan("x <= 0.6");
}

// 300 rows whose string column holds three values, first met in an order that depends on
// `shift`: each version (and table) below stores its pages' dictionaries in another order, so a
// dictionary read for one file and used for another answers with the wrong rows.
arrow::RecordBatch labelled_rows(int shift) {
  std::vector<std::optional<int64_t>> id;
  std::vector<std::optional<std::string_view>> label;
  static const std::string_view kLabels[] = {"a0", "a1", "a2"};
  for (int k = 0; k < 300; ++k) {
    id.push_back(k);
    label.push_back(kLabels[(k + shift) % 3]);
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("s", DataType::utf8(), false)});
  return *arrow::RecordBatch::make(schema,
                                   {arrow::Int64Array::from(id), arrow::StringArray::from(label)});
}

std::vector<int64_t> labelled_ids(int shift, int label) {
  std::vector<int64_t> out;
  for (int k = 0; k < 300; ++k) {
    if ((k + shift) % 3 == label) out.push_back(k);
  }
  return out;
}

TEST_F(PlanReuseTest, PageDictionariesBelongToTheirOwnFiles) {
  auto check_labels = [&](const NativeTable& table, int shift, const std::string& where) {
    for (int round = 0; round < 2; ++round) {  // the second round reads kept dictionaries
      for (int label : {0, 2, 1}) {
        auto got = ids(table, "s = 'a" + std::to_string(label) + "'");
        ASSERT_TRUE(got) << where << ": " << got.error().to_string();
        EXPECT_EQ(*got, labelled_ids(shift, label)) << where << ", label " << label;
      }
    }
  };
  auto table = testing::create_from(*db, "t", {labelled_rows(0)});
  auto same_names = testing::create_from(*db, "u", {labelled_rows(2)});
  check_labels(*table, 0, "version 1");
  check_labels(*same_names, 2, "another table");
  auto other_db = testing::connect_to(dir);
  auto other = other_db->open_table({.name = "t"});
  ASSERT_TRUE(other);
  {
    AddRequest add;
    add.mode = AddRequest::Mode::kOverwrite;
    add.data = std::make_shared<BatchListSource>(std::vector{labelled_rows(1)});
    ASSERT_TRUE((*other)->add(std::move(add)));
  }
  ASSERT_TRUE(table->checkout_latest());
  check_labels(*table, 1, "version 2 through the first connection");
  check_labels(**other, 1, "version 2 through the writer");
  ASSERT_TRUE(table->checkout(1));
  check_labels(*table, 0, "checkout of version 1");
  check_labels(*same_names, 2, "another table again");
}

// Each row of the answer to `filter` as "id x y", read by column name ("-" for a column the
// version has not got); the first error of the query or its stream.
Result<std::vector<std::string>> id_x_y(const NativeTable& table, const std::string& filter) {
  TableQuery q;
  q.filter = TableFilter::sql(filter);
  TRY_ASSIGN(auto stream, table.query(q, {}));
  std::vector<std::string> out;
  while (true) {
    auto next = stream->next();
    if (!next) return fail(from_query(next.error()));
    if (!*next) return out;
    const arrow::RecordBatch& batch = **next;
    auto text = [&](std::string_view name, int64_t i) -> std::string {
      auto column = batch.column_by_name(name);
      if (!column) return "-";
      if (column->type().id() == arrow::TypeId::kFloat64) {
        return std::to_string(column->as<arrow::Float64Array>().value(i));
      }
      return std::to_string(column->as<arrow::Int64Array>().value(i));
    };
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      out.push_back(text("id", i) + " " + text("x", i) + " " + text("y", i));
    }
  }
}

// The rows id >= `from` of ten rows whose x is id / 4 and, when `y`, whose y is id * 3.
std::vector<std::string> expected_id_x_y(int from, bool y) {
  std::vector<std::string> out;
  for (int k = from; k < 10; ++k) {
    out.push_back(std::to_string(int64_t{k}) + " " + std::to_string(k / 4.0) + " " +
                  (y ? std::to_string(int64_t{k} * 3) : "-"));
  }
  return out;
}

// A read of a fragment opens each of its data files for the fields that file holds: a column
// added later lives in a file of its own, and a table with the same names may hold them in
// other files, columns and field ids.
TEST_F(PlanReuseTest, EachDataFileGivesItsOwnColumnsInEveryVersionAndTable) {
  std::vector<std::optional<int64_t>> id;
  std::vector<double> x;
  for (int k = 0; k < 10; ++k) {
    id.push_back(k);
    x.push_back(k / 4.0);
  }
  auto id_x = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("x", DataType::float64(), false)});
  auto table = testing::create_from(
      *db, "t", {*arrow::RecordBatch::make(id_x, {arrow::Int64Array::from(id),
                                                  arrow::Float64Array::from_values(x)})});
  auto check_rows = [](const NativeTable& t, bool y, const std::string& where) {
    for (int from : {2, 7, 0}) {
      auto got = id_x_y(t, "id >= " + std::to_string(from));
      ASSERT_TRUE(got) << where << ": " << got.error().to_string();
      EXPECT_EQ(*got, expected_id_x_y(from, y)) << where << ", id >= " << from;
    }
  };
  check_rows(*table, false, "version 1");
  ASSERT_TRUE(table->add_columns({{"y", "id * 3"}}));
  check_rows(*table, true, "y added in a file of its own");
  // The same names held in one file, in another order: y first, so every field id differs.
  std::vector<int64_t> y;
  for (int k = 0; k < 10; ++k) y.push_back(k * 3);
  auto y_x_id = arrow::Schema::make({arrow::Field("y", DataType::int64(), false),
                                     arrow::Field("x", DataType::float64(), false),
                                     arrow::Field("id", DataType::int64(), false)});
  auto other = testing::create_from(
      *db, "u",
      {*arrow::RecordBatch::make(y_x_id, {arrow::Int64Array::from_values(y),
                                          arrow::Float64Array::from_values(x),
                                          arrow::Int64Array::from(id)})});
  for (int round = 0; round < 2; ++round) {
    check_rows(*other, true, "the table of the same names");
    check_rows(*table, true, "the first table again");
  }
  ASSERT_TRUE(table->checkout(1));
  check_rows(*table, false, "checkout of version 1");
  ASSERT_TRUE(table->checkout_latest());
  check_rows(*table, true, "the latest version again");
}

// 40 rows: x = id / 4 and s = "a" + id % 3, each null on every seventh row.
arrow::RecordBatch mixed_rows() {
  std::vector<std::optional<int64_t>> id;
  std::vector<std::optional<double>> x;
  std::vector<std::optional<std::string_view>> s;
  static const std::string_view kLabels[] = {"a0", "a1", "a2"};
  for (int k = 0; k < 40; ++k) {
    id.push_back(k);
    x.push_back(k % 7 == 3 ? std::nullopt : std::optional<double>(k / 4.0));
    s.push_back(k % 7 == 5 ? std::nullopt : std::optional(kLabels[k % 3]));
  }
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("x", DataType::float64(), true),
                                     arrow::Field("s", DataType::utf8(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from(id), arrow::Float64Array::from(x),
               arrow::StringArray::from(s)});
}

// The ids `q` selects through `table` (at its latest version) and through a handle of a
// connection of its own, whose version is another manifest object with nothing kept for it;
// the two must agree, errors included.
void expect_as_fresh(const NativeTable& table, const fs::path& dir, const std::string& name,
                     const TableQuery& q, const std::string& where) {
  auto got = testing::query_ids(table, q);
  auto fresh_db = testing::connect_to(dir);
  auto fresh_table = fresh_db->open_table({.name = name});
  ASSERT_TRUE(fresh_table);
  auto fresh = testing::query_ids(**fresh_table, q);
  ASSERT_EQ(got.has_value(), fresh.has_value())
      << where << ": " << (got ? fresh.error().to_string() : got.error().to_string());
  if (got) {
    EXPECT_EQ(*got, *fresh) << where;
  } else {
    EXPECT_EQ(got.error().to_string(), fresh.error().to_string()) << where;
  }
}

TableQuery filtered(const std::string& filter, std::vector<std::string> columns = {}) {
  TableQuery q;
  q.filter = TableFilter::sql(filter);
  if (!columns.empty()) q.selection.value = ColumnSelection::Columns{std::move(columns)};
  return q;
}

// Filters of one shape with other literals (numbers, strings, IN lists, NULL), and literals of
// another type in the same place, each answered as a handle that never planned before answers.
TEST_F(PlanReuseTest, FiltersOfOneShapeAnswerWithTheirOwnLiterals) {
  auto table = testing::create_from(*db, "t", {mixed_rows()});
  const std::vector<std::vector<std::string>> shapes = {
      {"x >= 1.5 AND x <= 4.25", "x >= 6.0 AND x <= 9.5", "x >= 0.25 AND x <= 0.5"},
      {"x >= 2 AND x < 5", "x >= 7 AND x < 8"},
      {"s = 'a1' AND id > 10", "s = 'a2' AND id > 30", "s = 'a0' AND id > 0"},
      {"s IN ('a0', 'a2') AND id < 20", "s IN ('a1', 'zz') AND id < 35"},
      {"id IN (1, 5, 9, 13)", "id IN (2, 3, 30, 39)", "id IN (0, 4, 8, 12)"},
      {"x IS NULL OR id < 3", "x IS NULL OR id < 30"},
      {"s IS NOT NULL AND s <> 'a1' AND x > 2.5", "s IS NOT NULL AND s <> 'a0' AND x > 7.5"},
      {"x = NULL OR id = 4", "x = NULL OR id = 17"},
      // The same places given an integer, a decimal and a string: never one type's plan.
      {"id < 3", "id < 2.5", "id < '7'", "id < 30", "id < 29.5"},
      {"x < 2", "x < 2.25", "x < '3.5'", "x < 4"},
      {"s = 'a1' AND id > 3", "s = 1 AND id > 3", "s = 'a2' AND id > 3.5"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& shape : shapes) {
      for (const auto& filter : shape) {
        expect_as_fresh(*table, dir, "t", filtered(filter), filter);
        expect_as_fresh(*table, dir, "t", filtered(filter, {"s", "id"}), filter + ", s and id");
      }
    }
  }
}

// A filter compiled for a read of some columns is compiled again for a read of others: the
// read's own columns decide where the row columns the filter names are found.
TEST_F(PlanReuseTest, FiltersAreCompiledForTheColumnsOfEachRead) {
  auto table = testing::create_from(*db, "t", {mixed_rows()});
  for (int round = 0; round < 2; ++round) {
    for (const auto& columns : std::vector<std::vector<std::string>>{
             {"id"}, {"id", "x"}, {"s", "id", "x"}, {"x", "id"}}) {
      for (const char* filter : {"_rowoffset < 20 AND x > 1.5", "_rowoffset < 9 AND x > 0.75",
                                 "id > 5 AND _rowoffset < 30"}) {
        expect_as_fresh(*table, dir, "t", filtered(filter, columns), filter);
      }
    }
  }
}

// The rows of mixed_rows() and labelled_rows() as (id, s), s empty where it is null.
using IdLabel = std::vector<std::pair<int64_t, std::optional<std::string>>>;
IdLabel mixed_id_labels() {
  IdLabel out;
  for (int k = 0; k < 40; ++k) {
    out.emplace_back(k, k % 7 == 5 ? std::nullopt : std::optional("a" + std::to_string(k % 3)));
  }
  return out;
}
IdLabel labelled_id_labels(int shift) {
  IdLabel out;
  for (int k = 0; k < 300; ++k) out.emplace_back(k, "a" + std::to_string((k + shift) % 3));
  return out;
}

// After each event that makes another version (a commit through another connection, a new
// index, a dropped one, an overwrite with another schema) and a checkout of an older one, each
// filter selects the rows of its version: nothing planned for one version is served for
// another, nor for a table of the same column names and version numbers.
TEST_F(PlanReuseTest, EveryVersionAndTableAnswersWithItsOwnRows) {
  struct Filter {
    std::string text;
    std::function<bool(int64_t, const std::optional<std::string>&)> keeps;
  };
  const std::vector<Filter> filters = {
      {"id >= 3 AND id <= 12", [](int64_t id, const auto&) { return id >= 3 && id <= 12; }},
      {"id >= 20 AND id <= 31", [](int64_t id, const auto&) { return id >= 20 && id <= 31; }},
      {"s = 'a1' AND id < 25", [](int64_t id, const auto& s) { return s == "a1" && id < 25; }},
      {"s = 'a2' AND id < 9", [](int64_t id, const auto& s) { return s == "a2" && id < 9; }},
  };
  auto check = [&](const NativeTable& table, const IdLabel& rows, const std::string& where) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& f : filters) {
        std::vector<int64_t> want;
        for (const auto& [id, s] : rows) {
          if (f.keeps(id, s)) want.push_back(id);
        }
        auto got = ids(table, f.text);
        ASSERT_TRUE(got) << where << ", " << f.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, want) << where << ", " << f.text;
      }
    }
  };
  auto table = testing::create_from(*db, "t", {mixed_rows()});
  auto twin = testing::create_from(*db, "u", {labelled_rows(1)});  // id and s, other rows
  const IdLabel v1 = mixed_id_labels();
  check(*table, v1, "version 1");
  check(*twin, labelled_id_labels(1), "a table of the same names and version");
  auto other_db = testing::connect_to(dir);
  auto other = other_db->open_table({.name = "t"});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->delete_rows("id % 2 = 0"));
  ASSERT_TRUE(table->checkout_latest());
  IdLabel v2;
  for (const auto& row : v1) {
    if (row.first % 2 != 0) v2.push_back(row);
  }
  check(*table, v2, "after a delete through another connection");
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kBTree;
  index.columns = {"id"};
  index.name = "id_idx";
  ASSERT_TRUE(table->create_index(index));
  check(*table, v2, "with an index on id");
  ASSERT_TRUE(table->drop_index("id_idx"));
  check(*table, v2, "after the index is dropped");
  {
    AddRequest add;
    add.mode = AddRequest::Mode::kOverwrite;
    add.data = std::make_shared<BatchListSource>(std::vector{labelled_rows(2)});
    ASSERT_TRUE(table->add(std::move(add)));
  }
  check(*table, labelled_id_labels(2), "overwritten with another schema");
  check(*twin, labelled_id_labels(1), "the table of the same names again");
  ASSERT_TRUE(table->checkout(1));
  check(*table, v1, "checkout of version 1");
  ASSERT_TRUE(table->checkout_latest());
  check(*table, labelled_id_labels(2), "the latest version again");
}

// 60 rows: x = id / 4 (null on every seventh row), u = id * 4 as uint8, s = "a" + id % 3.
arrow::RecordBatch indexed_rows() {
  std::vector<std::optional<int64_t>> id;
  std::vector<std::optional<double>> x;
  std::vector<uint8_t> u;
  std::vector<std::optional<std::string_view>> s;
  static const std::string_view kLabels[] = {"a0", "a1", "a2"};
  for (int k = 0; k < 60; ++k) {
    id.push_back(k);
    x.push_back(k % 7 == 3 ? std::nullopt : std::optional<double>(k / 4.0));
    u.push_back(static_cast<uint8_t>(k * 4));
    s.push_back(kLabels[k % 3]);
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("x", DataType::float64(), true),
       arrow::Field("u", DataType::uint8(), false), arrow::Field("s", DataType::utf8(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from(id), arrow::Float64Array::from(x),
               arrow::UInt8Array::from_values(u), arrow::StringArray::from(s)});
}

// A scan kept for one request serves later requests of its shape with their own literals, and
// no other: each query below, asked again and again of one handle, answers and plans (index
// searches and their bounds included) exactly as a handle that never planned before. The
// literals change which rows and which index ranges answer, and which of them fit the column's
// type (u is uint8: 300 is no bound its index can take).
TEST_F(PlanReuseTest, KeptScansServeTheirShapeWithEachRequestsLiterals) {
  auto table = testing::create_from(*db, "t", {indexed_rows()});
  for (const auto& [column, kind] :
       {std::pair{"x", IndexKind::Kind::kBTree}, std::pair{"u", IndexKind::Kind::kBTree},
        std::pair{"s", IndexKind::Kind::kBitmap}, std::pair{"id", IndexKind::Kind::kBTree}}) {
    CreateIndexRequest index;
    index.index.kind = kind;
    index.columns = {column};
    index.name = std::string(column) + "_idx";
    ASSERT_TRUE(table->create_index(index));
  }
  const std::vector<std::vector<std::string>> shapes = {
      {"x >= 1.5 AND x <= 4.25", "x >= 6.0 AND x <= 9.5", "x >= 9.0 AND x <= 2.0",
       "x >= 0.0 AND x <= 0.0"},
      {"x >= 2 AND x <= 5", "x >= 11 AND x <= 14"},
      {"u >= 30 AND u <= 200", "u >= 30 AND u <= 300", "u >= 100 AND u <= 250",
       "u >= 0 AND u <= 256", "u >= 3.5 AND u <= 40"},
      {"u = 36", "u = 300", "u = 44"},
      {"s = 'a1' AND x > 2.5", "s = 'a2' AND x > 7.5", "s = 'zz' AND x > 0.5"},
      {"x IS NULL AND id < 20", "x = 2.5 AND id < 20", "x IS NULL AND id < 50"},
      {"id >= 5 AND id <= 9 AND u >= 24", "id >= 40 AND id <= 58 AND u >= 200"},
      {"id = 4 OR id = 17", "id = 5 OR id = 5", "id = 30 OR id = 2"},
  };
  struct Window {
    std::optional<uint64_t> limit, offset;
  };
  const std::vector<Window> windows = {{}, {3, std::nullopt}, {4, 2}, {0, std::nullopt}};
  auto explain = [](const NativeTable& t, const TableQuery& q) {
    auto text = t.explain_plan(q, false);
    return text ? *text : text.error().to_string();
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& shape : shapes) {
      for (const auto& filter : shape) {
        for (const auto& window : windows) {
          for (const auto& columns : std::vector<std::vector<std::string>>{{}, {"s", "id"}}) {
            TableQuery q = filtered(filter, columns);
            q.limit = window.limit;
            q.offset = window.offset;
            const std::string where = filter + ", limit " +
                                      std::to_string(window.limit.value_or(99)) + ", offset " +
                                      std::to_string(window.offset.value_or(0)) + ", " +
                                      std::to_string(columns.size()) + " columns";
            expect_as_fresh(*table, dir, "t", q, where);
            auto fresh_db = testing::connect_to(dir);
            auto fresh = fresh_db->open_table({.name = "t"});
            ASSERT_TRUE(fresh);
            EXPECT_EQ(explain(*table, q), explain(**fresh, q)) << where;
          }
        }
      }
    }
  }
}

// `text` given as its shape with `params` in the places of its literals (its own without).
TableQuery shaped(const std::string& text, std::optional<std::vector<query::ScalarValue>> params,
                  std::vector<std::string> columns = {}) {
  auto shape = torvo::scan::filter_shape(text);
  EXPECT_TRUE(shape) << text;
  if (params) shape->params = std::move(*params);
  TableQuery q;
  q.filter = TableFilter::shaped(std::make_shared<const torvo::scan::FilterShape>(*shape));
  if (!columns.empty()) q.selection.value = ColumnSelection::Columns{std::move(columns)};
  return q;
}

// A filter given as its shape and literals answers as its text does, through whatever the
// version keeps: asked between the texts of its shape, after a commit from another connection,
// an overwrite with another type, an index created and dropped, checkouts, and on a second table
// with the same column names. Each literal changes the answer, so a kept literal shows.
TEST_F(PlanReuseTest, ShapedFiltersAnswerAsTheirTextsInEveryVersionAndTable) {
  using query::ScalarValue;
  auto table = testing::create_from(*db, "t", {rows(XType::kFloat64)});
  auto other_table = testing::create_from(*db, "u", {rows(XType::kFloat32)});
  // Each answer (or error) must be the text's through a handle that never planned before, and
  // on a float column the ids worked out in the column's type.
  const auto check_shaped = [&](const NativeTable& t, const std::string& name, XType type,
                                const std::string& where) {
    std::vector<std::pair<std::string, ScalarValue>> asked;
    for (double bound : {0.1, 0.3, 0.7, 0.5}) {
      asked.emplace_back("x <= 0.9", ScalarValue::float64(bound));
    }
    for (int64_t bound : {3, 300, 6}) asked.emplace_back("x <= 9", ScalarValue::int64(bound));
    for (const auto& [shape_of, value] : asked) {
      TableQuery q = shaped(shape_of, std::vector{value});
      const std::string text =
          *torvo::scan::filter_text({torvo::scan::filter_shape(shape_of)->key, {value}});
      auto got = testing::query_ids(t, q);
      // The text of the shape between its shaped requests, through the same handle.
      auto by_text = ids(t, text);
      auto fresh_db = testing::connect_to(dir);
      auto fresh = fresh_db->open_table({.name = name});
      ASSERT_TRUE(fresh);
      auto want = ids(**fresh, text);
      ASSERT_EQ(got.has_value(), want.has_value())
          << where << ", " << text << ": " << (got ? want : got).error().to_string();
      ASSERT_EQ(by_text.has_value(), want.has_value()) << where << ", " << text;
      if (!want) {
        EXPECT_EQ(got.error().to_string(), want.error().to_string()) << where << ", " << text;
        continue;
      }
      EXPECT_EQ(*got, *want) << where << ", " << text;
      EXPECT_EQ(*by_text, *want) << where << ", " << text;
      if (type != XType::kUInt8) {
        const double bound = value.data_type().id() == arrow::TypeId::kFloat64
                                 ? value.value<arrow::Float64Type>()
                                 : static_cast<double>(value.value<arrow::Int64Type>());
        EXPECT_EQ(*got, expected(type, bound)) << where << ", " << text;
      }
    }
  };
  for (int round = 0; round < 2; ++round) {
    check_shaped(*table, "t", XType::kFloat64, "version 1");
    check_shaped(*other_table, "u", XType::kFloat32, "the other table");
  }
  auto other_db = testing::connect_to(dir);
  auto writer = other_db->open_table({.name = "t"});
  ASSERT_TRUE(writer);
  overwrite(**writer, XType::kFloat32);
  ASSERT_TRUE(table->checkout_latest());
  check_shaped(*table, "t", XType::kFloat32, "version 2, written by another connection");
  CreateIndexRequest index;
  index.index.kind = IndexKind::Kind::kBTree;
  index.columns = {"x"};
  index.name = "x_idx";
  ASSERT_TRUE(table->create_index(index));
  check_shaped(*table, "t", XType::kFloat32, "with the index");
  ASSERT_TRUE(table->drop_index("x_idx"));
  check_shaped(*table, "t", XType::kFloat32, "after the index is dropped");
  overwrite(*table, XType::kUInt8);
  check_shaped(*table, "t", XType::kUInt8, "overwritten as uint8");
  ASSERT_TRUE(table->checkout(1));
  for (int round = 0; round < 2; ++round) {
    // The checked-out handle's own answers, worked out in the column's type.
    for (double bound : {0.1, 0.7, 0.3}) {
      auto got =
          testing::query_ids(*table, shaped("x <= 0.9", std::vector{ScalarValue::float64(bound)}));
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, expected(XType::kFloat64, bound)) << "checkout of version 1, " << bound;
    }
  }
  ASSERT_TRUE(table->checkout_latest());
  check_shaped(*table, "t", XType::kUInt8, "the latest version again");
  check_shaped(*other_table, "u", XType::kFloat32, "the other table at the end");
}

// Shapes given with their literals through kept scans, index searches, limits and offsets answer
// and plan as their texts through a handle that never planned before; literals that do not read
// back as the shape (signs, whole decimals) answer as their text too, and literals that do not
// pair with the shape's markers are refused.
TEST_F(PlanReuseTest, ShapedFiltersPlanAsTheirTextsThroughKeptScans) {
  using query::ScalarValue;
  auto table = testing::create_from(*db, "t", {indexed_rows()});
  for (const char* column : {"x", "u", "id"}) {
    CreateIndexRequest index;
    index.index.kind = IndexKind::Kind::kBTree;
    index.columns = {column};
    index.name = std::string(column) + "_idx";
    ASSERT_TRUE(table->create_index(index));
  }
  const auto f = [](double v) { return ScalarValue::float64(v); };
  const auto i = [](int64_t v) { return ScalarValue::int64(v); };
  struct Case {
    std::string shape_of;
    std::vector<ScalarValue> params;
  };
  const std::vector<Case> cases = {
      {"x >= 1.5 AND x <= 4.25", {f(1.5), f(4.25)}},
      {"x >= 1.5 AND x <= 4.25", {f(6.25), f(9.5)}},
      {"x >= 1.5 AND x <= 4.25", {f(9.5), f(2.25)}},
      {"x >= 1.5 AND x <= 4.25", {f(-1.5), f(2.25)}},  // written with a sign
      {"x >= 1.5 AND x <= 4.25", {f(3.0), f(5.0)}},    // written as integers
      {"x >= 2 AND x <= 5", {i(11), i(14)}},
      {"u >= 30 AND u <= 200", {i(30), i(300)}},
      {"u >= 30 AND u <= 200", {i(100), i(250)}},
      {"u >= 30 AND u <= 200", {i(-4), i(40)}},  // written with a sign
      {"id >= 5 AND id <= 9 AND u >= 24", {i(40), i(58), i(200)}},
      {"id >= 5 AND id <= 9 AND u >= 24", {i(5), i(9), i(24)}},
  };
  struct Window {
    std::optional<uint64_t> limit, offset;
  };
  auto explain = [](const NativeTable& t, const TableQuery& q) {
    auto text = t.explain_plan(q, false);
    return text ? *text : text.error().to_string();
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const torvo::scan::FilterShape given{torvo::scan::filter_shape(c.shape_of)->key, c.params};
      const std::string text = *torvo::scan::filter_text(given);
      for (const Window& window : {Window{}, Window{3, std::nullopt}, Window{4, 2}}) {
        for (const auto& columns : std::vector<std::vector<std::string>>{{}, {"s", "id"}}) {
          TableQuery q = shaped(c.shape_of, c.params, columns);
          TableQuery as_text = filtered(text, columns);
          q.limit = as_text.limit = window.limit;
          q.offset = as_text.offset = window.offset;
          const std::string where = text + ", limit " + std::to_string(window.limit.value_or(99)) +
                                    ", offset " + std::to_string(window.offset.value_or(0)) + ", " +
                                    std::to_string(columns.size()) + " columns";
          auto got = testing::query_ids(*table, q);
          auto fresh_db = testing::connect_to(dir);
          auto fresh = fresh_db->open_table({.name = "t"});
          ASSERT_TRUE(fresh);
          auto want = testing::query_ids(**fresh, as_text);
          // The text between shaped requests, through the same handle.
          auto by_text = testing::query_ids(*table, as_text);
          ASSERT_EQ(got.has_value(), want.has_value())
              << where << ": " << (got ? want : got).error().to_string();
          ASSERT_EQ(by_text.has_value(), want.has_value()) << where;
          EXPECT_EQ(explain(*table, q), explain(**fresh, as_text)) << where;
          if (!want) {
            EXPECT_EQ(got.error().to_string(), want.error().to_string()) << where;
            continue;
          }
          EXPECT_EQ(*got, *want) << where;
          EXPECT_EQ(*by_text, *want) << where;
        }
      }
    }
  }
  for (const auto& params : std::vector<std::vector<ScalarValue>>{
           {f(1.5)}, {f(1.5), f(2.5), f(3.5)}, {i(1), ScalarValue::utf8("2")}}) {
    auto got = testing::query_ids(*table, shaped("x >= 1.5 AND x <= 4.25", params));
    ASSERT_FALSE(got) << params.size();
    EXPECT_NE(got.error().to_string().find("markers"), std::string::npos)
        << got.error().to_string();
  }
  TableQuery missing;
  missing.filter = TableFilter::shaped(nullptr);
  EXPECT_FALSE(testing::query_ids(*table, missing));
}

}  // namespace
}  // namespace torvodb
