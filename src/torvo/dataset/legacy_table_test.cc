// A table stored in legacy data files against the same table in 2.0 files: every road gives the
// same rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/take_rows.h"

namespace torvo {
namespace {

using arrow::DataType;
using testing::memory_table;
using testing::TestTable;

arrow::SchemaRef table_schema() {
  auto st = DataType::struct_(
      {arrow::Field("a", DataType::int32(), false), arrow::Field("b", DataType::utf8(), true)});
  return arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("x", DataType::float64(), true),
       arrow::Field("name", DataType::utf8(), true),
       arrow::Field("tags", DataType::list(DataType::int32()), true),
       arrow::Field("vec", DataType::fixed_size_list(DataType::float32(), 2), false),
       arrow::Field("st", st, true)});
}

arrow::RecordBatch rows(int64_t start, int64_t n) {
  auto schema = table_schema();
  std::string id = "[", x = "[", name = "[", tags = "[", vec = "[", st = "[";
  for (int64_t i = start; i < start + n; ++i) {
    std::string sep = i == start ? "" : ",";
    id += sep + std::to_string(i);
    x += sep + std::to_string((i * 37) % 1000) + ".5";
    name += sep + (i % 5 == 0 ? std::string("null") : "\"n" + std::to_string(i % 50) + "\"");
    tags += sep + "[" + (i % 3 == 0 ? "" : std::to_string(i) + "," + std::to_string(-i)) + "]";
    vec += sep + "[" + std::to_string(i) + "," + std::to_string(i % 9) + "]";
    st += sep + "{\"a\":" + std::to_string(i % 11) +
          ",\"b\":" + (i % 4 == 0 ? std::string("null") : "\"s" + std::to_string(i % 13) + "\"") +
          "}";
  }
  std::vector<arrow::ArrayRef> columns;
  for (auto [text, i] : {std::pair{id, 0}, {x, 1}, {name, 2}, {tags, 3}, {vec, 4}, {st, 5}}) {
    columns.push_back(arrow::testing::json_array(schema->field(i).type(), text + "]"));
  }
  return *arrow::RecordBatch::make(schema, columns);
}

struct Tables {
  TestTable legacy = memory_table("legacy");
  TestTable modern = memory_table("modern");
  Tables() {
    legacy.data_storage_version = encoding::TorvoFileVersion::kLegacy;
    modern.data_storage_version = encoding::TorvoFileVersion::kV2_0;
  }
  void append(const std::vector<arrow::RecordBatch>& batches, uint64_t rows_per_file) {
    ASSERT_TRUE(legacy.append(batches, rows_per_file).has_value());
    ASSERT_TRUE(modern.append(batches, rows_per_file).has_value());
  }
};

void expect_same(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
  ASSERT_EQ(a.num_rows(), b.num_rows());
  ASSERT_EQ(a.num_columns(), b.num_columns());
  for (int c = 0; c < a.num_columns(); ++c) {
    EXPECT_EQ(a.schema()->field(c).name(), b.schema()->field(c).name());
    EXPECT_TRUE(a.column(c)->equals(*b.column(c))) << a.schema()->field(c).name() << "\n"
                                                   << a.column(c)->to_string() << "\n"
                                                   << b.column(c)->to_string();
  }
}

void expect_same_scans(const Tables& t, const std::vector<std::string>& filters) {
  auto legacy = t.legacy.open();
  auto modern = t.modern.open();
  ASSERT_TRUE(legacy.has_value()) << legacy.error().to_string();
  ASSERT_TRUE(modern.has_value()) << modern.error().to_string();
  EXPECT_EQ(*(*legacy)->count_rows(), *(*modern)->count_rows());
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    scan::ScanRequest request;
    if (!filter.empty()) request.filter = filter;
    request.with_row_id = true;
    request.with_row_address = true;
    request.batch_size = 700;
    auto a = scan::scan_all(*legacy, request);
    auto b = scan::scan_all(*modern, request);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    expect_same(*a, *b);
  }
}

const std::vector<std::string> kFilters{"",
                                        "id < 100",
                                        "x > 500 AND id % 7 = 0",
                                        "name = 'n5'",
                                        "name IS NULL",
                                        "st.a IN (1, 2, 3) OR id >= 3400",
                                        "st.b IS NULL",
                                        "id != 17"};

TEST(LegacyTableTest, AgreesWithA2xCopyOnScansFiltersTakesAndIndexes) {
  Tables t;
  t.append({rows(0, 1500), rows(1500, 1500)}, 2500);
  t.append({rows(3000, 500)}, 2500);
  expect_same_scans(t, kFilters);

  auto legacy = *t.legacy.open();
  auto modern = *t.modern.open();
  EXPECT_EQ(legacy->manifest().data_format.version, "0.1");
  const auto& file = legacy->manifest().fragments->front().files.front();
  EXPECT_EQ(file.file_major_version, 0u);
  EXPECT_EQ(file.file_minor_version, 2u);
  std::vector<uint64_t> offsets{3499, 0, 2501, 2, 2, 1200};
  auto schema = std::make_shared<const Schema>(legacy->manifest().schema);
  auto a = take::take(legacy, offsets, take::ProjectionSpec::of_schema(schema));
  auto b = take::take(modern, offsets, take::ProjectionSpec::of_schema(schema));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  expect_same(*a, *b);

  ASSERT_TRUE(t.legacy.delete_rows(0, {1, 2, 3, 700}).has_value());
  ASSERT_TRUE(t.modern.delete_rows(0, {1, 2, 3, 700}).has_value());
  expect_same_scans(t, kFilters);

  for (TestTable* table : {&t.legacy, &t.modern}) {
    auto ds = table->open();
    ASSERT_TRUE(ds.has_value());
    CreateIndexBuilder builder(*ds, {"id"}, IndexType::kBTree,
                               std::make_shared<ScalarIndexParameters>(
                                   *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  }
  t.append({rows(3500, 300)}, 2500);
  expect_same_scans(t, {"id = 42", "id >= 3450", "id < 5 OR id = 3790", "id IN (2, 3, 4, 900)"});
}

TEST(LegacyTableTest, NullsTheLayoutCannotStoreAreRefusedWithNothingCommitted) {
  TestTable t = memory_table("refused");
  t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  ASSERT_TRUE(t.append({rows(0, 10)}).has_value());
  auto schema = table_schema();
  auto good = rows(10, 3);
  auto columns = good.columns();
  columns[1] = arrow::testing::json_array(DataType::float64(), "[1.0, null, 2.0]");
  auto bad = *arrow::RecordBatch::make(schema, columns);
  auto appended = t.append({bad});
  ASSERT_FALSE(appended.has_value());
  EXPECT_NE(appended.error().to_string().find("The field `x` holds null values"), std::string::npos)
      << appended.error().to_string();
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value());
  EXPECT_EQ((*ds)->version(), 1u);
  EXPECT_EQ(*(*ds)->count_rows(), 10u);
}

// A 2.0 packed struct is one column: the fields after it are found in theirs.
TEST(LegacyTableTest, ColumnsAfterAPackedStructReadBackAtVersion20) {
  const arrow::Field peak(
      "peak",
      DataType::struct_({arrow::Field("mz", DataType::float64(), true),
                         arrow::Field("charge", DataType::int32(), true)}),
      true, {{"packed", "true"}});
  auto schema = arrow::Schema::make({peak, arrow::Field("scan", DataType::int64(), true)});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::testing::json_array(
                   peak.type(), R"([{"mz": 1.5, "charge": 2}, {"mz": 2.5, "charge": 3}])"),
               arrow::testing::json_array(DataType::int64(), "[7, 8]")});
  TestTable table = memory_table("packed");
  table.data_storage_version = encoding::TorvoFileVersion::kV2_0;
  ASSERT_TRUE(table.append({batch}, 10).has_value());
  auto ds = table.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  for (const std::vector<std::string>& columns :
       std::vector<std::vector<std::string>>{{"scan"}, {"peak", "scan"}, {"peak"}}) {
    SCOPED_TRACE(columns.front() + "/" + std::to_string(columns.size()));
    scan::ScanRequest request;
    request.columns = columns;
    auto got = scan::scan_all(*ds, request);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->num_columns(), static_cast<int>(columns.size()));
    for (int c = 0; c < got->num_columns(); ++c) {
      EXPECT_TRUE(got->column(c)->equals(*batch.column_by_name(columns[c])))
          << columns[c] << ": " << got->column(c)->to_string();
    }
  }
}

}  // namespace
}  // namespace torvo
