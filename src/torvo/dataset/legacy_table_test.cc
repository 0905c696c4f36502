// A table stored in legacy data files against the same table in 2.0 files: every road gives the
// same rows.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "platform/arrow/json_array.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/fragment_updater.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/new_columns.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using arrow::DataType;
using testing::memory_table;
using testing::TestTable;

// The fields that may be null are x, name, tags, st and st.b; id, vec and st.a may not. The mix of
// numbers, strings, a list, a fixed-size list and a struct takes the reads through differently
// shaped columns.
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

// Values depend on the row number alone, so batches made with consecutive starts continue one
// table. Row 15 gets x 555.5, a null name, empty tags, vec [15, 6] and st {a: 4, b: "s2"}; row 4
// gets x 148.5, name "n4", tags [4, -4] and a null st.b.
arrow::RecordBatch rows(int64_t start, int64_t n) {
  auto schema = table_schema();
  std::string id = "[", x = "[", name = "[", tags = "[", vec = "[", st = "[";
  for (int64_t i = start; i < start + n; ++i) {
    std::string sep = i == start ? "" : ",";
    id += sep + std::to_string(i);
    x += sep + std::to_string((i * 37) % 1000) + ".5";
    // The nulls made here are confined to strings, in name and st.b. The number columns stay free
    // of them, because the legacy layout refuses a null in x, and tags uses empty lists instead of
    // null ones.
    name += sep + (i % 5 == 0 ? std::string("null") : "\"n" + std::to_string(i % 50) + "\"");
    tags += sep + "[" + (i % 3 == 0 ? "" : std::to_string(i) + "," + std::to_string(-i)) + "]";
    vec += sep + "[" + std::to_string(i) + "," + std::to_string(i % 9) + "]";
    st += sep + "{\"a\":" + std::to_string(i % 11) +
          ",\"b\":" + (i % 4 == 0 ? std::string("null") : "\"s" + std::to_string(i % 13) + "\"") +
          "}";
  }
  std::vector<arrow::ArrayRef> columns;
  for (auto [text, i] : {std::pair{id, 0}, {x, 1}, {name, 2}, {tags, 3}, {vec, 4}, {st, 5}}) {
    // The texts were left open in the loop above; the closing bracket is added here, which also
    // makes n = 0 come out as valid empty arrays.
    columns.push_back(arrow::testing::json_array(schema->field(i).type(), text + "]"));
  }
  return *arrow::RecordBatch::make(schema, columns);
}

// A pair of tables that receive identical appends and differ in their storage version. The
// constructor sets the versions so that they are in place before the first append writes a file.
struct Tables {
  TestTable legacy = memory_table("legacy");
  TestTable modern = memory_table("modern");
  Tables() {
    legacy.data_storage_version = encoding::TorvoFileVersion::kLegacy;
    modern.data_storage_version = encoding::TorvoFileVersion::kV2_0;
  }
  void append(const std::vector<arrow::RecordBatch>& batches, uint64_t rows_per_file) {
    // A failed assertion leaves just this helper, so the caller goes on; if the legacy append
    // fails, the modern table doesn't get the batches either.
    ASSERT_TRUE(legacy.append(batches, rows_per_file).has_value());
    ASSERT_TRUE(modern.append(batches, rows_per_file).has_value());
  }
};

// Strict about order: rows and columns are compared by position, with names and values both
// checked. The two size checks are fatal because the loop indexes b with the column numbers of a.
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

// The rows at these live-row offsets, every column.
void expect_same_takes(const std::shared_ptr<Dataset>& legacy,
                       const std::shared_ptr<Dataset>& modern,
                       const std::vector<uint64_t>& offsets) {
  // One projection, made from the legacy table's schema, serves both takes. That works as long as
  // both tables have been through the same schema changes.
  auto schema = std::make_shared<const Schema>(legacy->manifest().schema);
  auto a = take::take(legacy, offsets, take::ProjectionSpec::of_schema(schema));
  auto b = take::take(modern, offsets, take::ProjectionSpec::of_schema(schema));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  expect_same(*a, *b);
}

// Opens both tables afresh, so it sees whatever the preceding steps committed. Row ids and
// addresses are requested as well, which makes the comparison cover where the rows are placed and
// not just what they hold.
void expect_same_scans(const Tables& t, const std::vector<std::string>& filters) {
  auto legacy = t.legacy.open();
  auto modern = t.modern.open();
  ASSERT_TRUE(legacy.has_value()) << legacy.error().to_string();
  ASSERT_TRUE(modern.has_value()) << modern.error().to_string();
  EXPECT_EQ(*(*legacy)->count_rows(), *(*modern)->count_rows());
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    scan::ScanRequest request;
    // The empty string stands for a scan without a filter and must not reach the request as filter
    // text.
    if (!filter.empty()) request.filter = filter;
    request.with_row_id = true;
    request.with_row_address = true;
    // A fixed batch size keeps these scans away from page statistics; expect_same_reads below is
    // the helper that covers that road.
    request.batch_size = 700;
    auto a = scan::scan_all(*legacy, request);
    auto b = scan::scan_all(*modern, request);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    expect_same(*a, *b);
  }
}

// The filters touch numbers, strings, nulls and struct children, alone and combined. Ids from 3400
// on lie in the second append, so the OR filter needs rows from both appends.
const std::vector<std::string> kFilters{"",
                                        "id < 100",
                                        "x > 500 AND id % 7 = 0",
                                        "name = 'n5'",
                                        "name IS NULL",
                                        "st.a IN (1, 2, 3) OR id >= 3400",
                                        "st.b IS NULL",
                                        "id != 17"};

// Runs the comparison at each stage of a table's life: after two appends, after deletions, and
// with an index that covers part of the rows. The stages build on one another, so their order
// matters.
TEST(LegacyTableTest, AgreesWithA2xCopyOnScansFiltersTakesAndIndexes) {
  Tables t;
  // At 2500 rows a file these 3000 rows don't fit one file, so the scans and takes below cross
  // from one fragment to the next even before the second append.
  t.append({rows(0, 1500), rows(1500, 1500)}, 2500);
  t.append({rows(3000, 500)}, 2500);
  expect_same_scans(t, kFilters);

  auto legacy = *t.legacy.open();
  auto modern = *t.modern.open();
  // The table's version text and the version numbers in its file records differ for legacy data:
  // the text is "0.1" while the files carry 0 and 2. Both are pinned here.
  EXPECT_EQ(legacy->manifest().data_format.version, "0.1");
  const auto& file = legacy->manifest().fragments->front().files.front();
  EXPECT_EQ(file.file_major_version, 0u);
  EXPECT_EQ(file.file_minor_version, 2u);
  // The offsets are out of order, repeat 2 and include 3499, the last of the 3500 rows; the result
  // has to keep the requested order and the repetition.
  expect_same_takes(legacy, modern, {3499, 0, 2501, 2, 2, 1200});

  // Both tables must lose the same rows, or the comparisons that follow would report a difference
  // that has nothing to do with the format.
  ASSERT_TRUE(t.legacy.delete_rows(0, {1, 2, 3, 700}).has_value());
  ASSERT_TRUE(t.modern.delete_rows(0, {1, 2, 3, 700}).has_value());
  expect_same_scans(t, kFilters);

  for (TestTable* table : {&t.legacy, &t.modern}) {
    // The handles opened earlier date from before the deletions, so the index is built from a
    // newly opened dataset.
    auto ds = table->open();
    ASSERT_TRUE(ds.has_value());
    CreateIndexBuilder builder(*ds, {"id"}, IndexType::kBTree,
                               std::make_shared<ScalarIndexParameters>(
                                   *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  }
  // These rows arrive after the index was built. Filters such as id >= 3450 and id = 3790 must
  // therefore combine what the index finds with rows it has not covered.
  t.append({rows(3500, 300)}, 2500);
  expect_same_scans(t, {"id = 42", "id >= 3450", "id < 5 OR id = 3790", "id IN (2, 3, 4, 900)"});
}

// The first append holds null names, at ids 0 and 5, and succeeds; the second has a null in a
// float column and fails. So the refusal depends on the column's type and not on nulls as such.
TEST(LegacyTableTest, NullsTheLayoutCannotStoreAreRefusedWithNothingCommitted) {
  TestTable t = memory_table("refused");
  t.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  ASSERT_TRUE(t.append({rows(0, 10)}).has_value());
  auto schema = table_schema();
  auto good = rows(10, 3);
  auto columns = good.columns();
  // The schema declares x nullable and the batch itself is valid Arrow data; the refusal has to
  // come from the legacy write.
  columns[1] = arrow::testing::json_array(DataType::float64(), "[1.0, null, 2.0]");
  auto bad = *arrow::RecordBatch::make(schema, columns);
  auto appended = t.append({bad});
  ASSERT_FALSE(appended.has_value());
  EXPECT_NE(appended.error().to_string().find("The field `x` holds null values"), std::string::npos)
      << appended.error().to_string();
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value());
  // Version 1 is the first append's. Finding it still the latest, with 10 rows, shows that the
  // refused append left no partial commit.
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
  // Reading scan alone has to locate it past the struct without reading the struct, while the
  // other two projections read peak with and without a column after it.
  for (const std::vector<std::string>& columns :
       std::vector<std::vector<std::string>>{{"scan"}, {"peak", "scan"}, {"peak"}}) {
    SCOPED_TRACE(columns.front() + "/" + std::to_string(columns.size()));
    scan::ScanRequest request;
    request.columns = columns;
    auto got = scan::scan_all(*ds, request);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->num_columns(), static_cast<int>(columns.size()));
    for (int c = 0; c < got->num_columns(); ++c) {
      // Columns are looked up in the source batch by their requested names, so this also checks
      // that the result follows the order of the request.
      EXPECT_TRUE(got->column(c)->equals(*batch.column_by_name(columns[c])))
          << columns[c] << ": " << got->column(c)->to_string();
    }
  }
}

// ---- Fragments whose legacy files are cut into batches of different sizes ----
//
// The same changes made to a legacy table and to a 2.0 copy: rows written in batches of 7, a
// column added by an expression (its file in one batch), merges whose source holds some
// columns only (each writes them to a new file of the fragment, batched as the first file is) and
// a column added by a function. Each legacy fragment then holds files cut at different rows, and
// every road through them gives the 2.0 copy's rows.

arrow::DataType cut_vector_type() {
  // The child field, its name and nullability included, has to agree with the one that cut_rows
  // passes to FixedSizeListArray::make, since the array is placed under a schema field of this
  // type.
  return DataType::fixed_size_list(arrow::Field("item", DataType::float32(), true), 4);
}

// Rows with the given ids: k = id % 11, v = 2 id, s = "w<id % 9> t<id>", a vector of its own.
arrow::RecordBatch cut_rows(const std::vector<int64_t>& ids) {
  // For id 121 this gives k = 0, v = 242, s = "w4 t121" and vec = {121, 2, 1, 1}. The later steps
  // overwrite some of these, so the original values tell a changed row from an untouched one.
  std::vector<int64_t> k, v;
  std::vector<std::string> s;
  std::vector<float> vec;
  for (int64_t id : ids) {
    k.push_back(id % 11);
    v.push_back(2 * id);
    s.push_back(fmt::format("w{} t{}", id % 9, id));
    for (float x :
         {static_cast<float>(id), static_cast<float>(id % 7), static_cast<float>(id % 3), 1.0f}) {
      // The vectors are laid end to end, four floats per id, which is the flat form the fixed-size
      // list is built over below.
      vec.push_back(x);
    }
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), true), arrow::Field("k", DataType::int64(), true),
       arrow::Field("v", DataType::int64(), true), arrow::Field("s", DataType::utf8(), true),
       arrow::Field("vec", cut_vector_type(), true)});
  auto vectors = *arrow::FixedSizeListArray::make(arrow::Field("item", DataType::float32(), true),
                                                  4, arrow::Float32Array::from_values(vec));
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::Int64Array::from_values(k),
               arrow::Int64Array::from_values(v), arrow::StringArray::from_values(s), vectors});
}

// A merge source of `id` and the columns `names` (int64, or utf8 for "s") for the ids that
// `pick` takes, each value `value(name, id)`.
arrow::RecordBatch source_of(const std::vector<std::string>& names,
                             const std::function<bool(int64_t)>& pick,
                             const std::function<std::string(const std::string&, int64_t)>& value) {
  std::vector<int64_t> ids;
  // The range matches the 200 ids of the larger fixture. For a smaller table, pick has to bound
  // the ids itself, as the 30-row test does.
  for (int64_t id = 0; id < 200; ++id) {
    if (pick(id)) ids.push_back(id);
  }
  std::vector<arrow::Field> fields{arrow::Field("id", DataType::int64(), true)};
  std::vector<arrow::ArrayRef> columns{arrow::Int64Array::from_values(ids)};
  for (const auto& name : names) {
    if (name == "s") {
      std::vector<std::string> texts;
      for (int64_t id : ids) texts.push_back(value(name, id));
      fields.emplace_back(name, DataType::utf8(), true);
      columns.push_back(arrow::StringArray::from_values(texts));
    } else {
      std::vector<int64_t> ints;
      // Values pass through text so that one callback can serve both types. For any name other
      // than "s" the callback must return a decimal number, as stoll throws on other text.
      for (int64_t id : ids) ints.push_back(std::stoll(value(name, id)));
      fields.emplace_back(name, DataType::int64(), true);
      columns.push_back(arrow::Int64Array::from_values(ints));
    }
  }
  return *arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), std::move(columns));
}

// Updates the rows whose id the source holds and inserts nothing. The source may hold a subset of
// the columns; the others keep their values. Source ids that were deleted find no match and drop
// out: id 5 is picked by id % 4 = 1 but is gone after the delete step.
Result<std::shared_ptr<Dataset>> merge_some_columns(std::shared_ptr<Dataset> ds,
                                                    const arrow::RecordBatch& source) {
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(ds, {"id"}));
  builder.when_matched(WhenMatched::update_all()).when_not_matched(WhenNotMatched::kDoNothing);
  TRY_ASSIGN(auto job, builder.try_build());
  TRY_ASSIGN(auto out, job.execute(MergeInsertSource::of(source.schema(), {source})));
  // The result is a new dataset, so callers must carry on with it; a further step applied to the
  // old handle would start from the earlier version.
  return out.new_dataset;
}

using Step = std::function<Result<std::shared_ptr<Dataset>>(std::shared_ptr<Dataset>)>;

// The changes that leave each fragment's files cut differently, in order.
std::vector<std::pair<std::string, Step>> cutting_steps() {
  // The order is part of the fixture: y reads the merged v together with x, and z needs x, v and
  // k. Each step takes the dataset that the one before returned and adds one more file to the
  // fragments, apart from the delete, which marks rows.
  return {
      {"delete",
       [](std::shared_ptr<Dataset> ds) -> Result<std::shared_ptr<Dataset>> {
         // Removes ids 5, 18 and so on up to 187, 15 of the 200. Deleting first means that every
         // later step writes to fragments that already have deleted rows.
         TRY_ASSIGN(auto out, delete_rows(ds, "id % 13 = 5"));
         return out.new_dataset;
       }},
      {"add x",
       [](std::shared_ptr<Dataset> ds) {
         return add_columns(ds, {{"x", "id * 3"}});
       }},
      {"merge v, s",
       [](std::shared_ptr<Dataset> ds) {
         // Touches ids 1, 5, 9 and so on. Id 121 becomes v = -121 and s = "m4 u121", so a negative
         // v or a leading m marks a merged row.
         return merge_some_columns(ds, source_of(
                                           {"v", "s"}, [](int64_t id) { return id % 4 == 1; },
                                           [](const std::string& name, int64_t id) {
                                             return name == "v"
                                                        ? std::to_string(-id)
                                                        : fmt::format("m{} u{}", id % 9, id);
                                           }));
       }},
      {"merge k",
       [](std::shared_ptr<Dataset> ds) {
         // Picks ids divisible by 6 and gives them k from 100 to 104, well above the 0 to 10 of
         // the original values. Id 121 isn't picked and keeps k = 0.
         return merge_some_columns(
             ds, source_of(
                     {"k"}, [](int64_t id) { return id % 6 == 0; },
                     [](const std::string&, int64_t id) { return std::to_string(100 + id % 5); }));
       }},
      {"add y by function",
       [](std::shared_ptr<Dataset> ds) {
         auto schema = arrow::Schema::make({arrow::Field("y", DataType::int64(), true)});
         NewColumnFunction sum =
             [schema](const arrow::RecordBatch& rows) -> Result<arrow::RecordBatch> {
           const auto& v = rows.column_by_name("v")->as<arrow::Int64Array>();
           const auto& x = rows.column_by_name("x")->as<arrow::Int64Array>();
           std::vector<int64_t> y;
           // For a merged row y is -id + 3 id = 2 id, for the others 2 id + 3 id = 5 id. A stale v
           // would show up as the wrong multiple.
           for (int64_t i = 0; i < rows.num_rows(); ++i) y.push_back(v.value(i) + x.value(i));
           return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(y)});
         };
         return add_columns_by_function(ds, sum, schema, std::vector<std::string>{"v", "x"});
       }},
      {"add z",
       [](std::shared_ptr<Dataset> ds) {
         // The expression draws on three different files: x from the one-batch file, v and k from
         // the files of the two merges. They have to be lined up by row although their batches end
         // at different places.
         return add_columns(ds, {{"z", "x + v + k"}});
       }},
  };
}

struct CutTables {
  // Declared before the datasets, and so destroyed after them: the directory outlives the handles
  // that read from it.
  testing::ScratchDir dir{"legacy_cut"};
  std::shared_ptr<Dataset> legacy, modern;
};

// Both tables made and changed alike: 200 rows in files of 150, batches of 7.
void make_cut_tables(CutTables& t) {
  using Made = std::tuple<std::shared_ptr<Dataset>*, encoding::TorvoFileVersion, const char*>;
  // The tuples carry pointers to the two members, so the loop fills the fixture in place and the
  // storage version and directory name are the differences between the rounds.
  for (const auto& [ds, version, name] :
       {Made{&t.legacy, encoding::TorvoFileVersion::kLegacy, "legacy"},
        Made{&t.modern, encoding::TorvoFileVersion::kV2_0, "modern"}}) {
    std::vector<int64_t> ids(200);
    std::iota(ids.begin(), ids.end(), 0);
    const auto rows = cut_rows(ids);
    WriteParams params;
    params.mode = WriteMode::kCreate;
    params.data_storage_version = version;
    // 200 rows make a fragment of 150 and one of 50. In the first, 150 = 21 * 7 + 3, so its last
    // batch is a short one of 3 rows.
    params.max_rows_per_file = 150;
    params.max_rows_per_group = 7;
    auto created = InsertBuilder((t.dir.path() / name).string())
                       .with_params(params)
                       .insert_stream(query::exec::MemoryStream::make(rows.schema(), {rows}),
                                      *Schema::try_from_arrow(*rows.schema()));
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    *ds = *created;
  }
  // Both tables finish a step before the next begins. A failure returns from here with the fixture
  // half made, which is why the test checks for fatal failures right after the call.
  for (const auto& [label, step] : cutting_steps()) {
    SCOPED_TRACE(label);
    for (auto* ds : {&t.legacy, &t.modern}) {
      auto next = step(*ds);
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      *ds = *next;
    }
  }
}

// The batch offsets of each data file of the fragment that still serves a field.
std::vector<std::vector<int32_t>> live_layouts(const Dataset& ds, const table::Fragment& fragment) {
  std::vector<std::vector<int32_t>> out;
  for (const auto& file : fragment.files) {
    // The open can succeed and still yield a null reader; such a file is left out of the result
    // rather than reported as a failure.
    auto reader = open_data_file(ds.files(), file, nullptr, {});
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    if (!reader || !*reader) continue;
    EXPECT_TRUE((*reader)->legacy);
    // The offsets include the end of the last batch as well as the starts: a file of 150 rows in
    // one batch gives {0, 150}.
    if ((*reader)->legacy) out.push_back((*reader)->legacy->metadata().batch_offsets);
  }
  return out;
}

// On failure this records the error and returns a batch without rows or columns, so that the
// caller's loop can go on to its next case. Code that looks columns up in the result has to allow
// for their absence.
arrow::RecordBatch scanned(const std::shared_ptr<Dataset>& ds, scan::ScanRequest request) {
  auto rows = scan::scan_all(ds, std::move(request));
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  return rows ? *rows : arrow::RecordBatch::make_empty(arrow::Schema::make({}));
}

// The first row's value of each of the int64 columns `names`.
std::vector<int64_t> first_values(const arrow::RecordBatch& rows,
                                  const std::vector<std::string>& names) {
  // Reads row 0 without a check, so the caller has to make sure that there is a row and that the
  // named columns are int64.
  std::vector<int64_t> out;
  for (const auto& name : names) {
    out.push_back(rows.column_by_name(name)->as<arrow::Int64Array>().value(0));
  }
  return out;
}

std::vector<int64_t> sorted_ids(const arrow::RecordBatch& rows) {
  std::vector<int64_t> out;
  // A missing id column, as in the empty batch that scanned returns on failure, gives an empty
  // list instead of a null dereference.
  if (auto column = rows.column_by_name("id")) {
    const auto& ids = column->as<arrow::Int64Array>();
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i));
  }
  // Searches may return the same rows in different orders, so ids are sorted before they are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Most of these filters combine columns of different files. The BETWEEN range spans the fragment
// border at id 150. The last one selects merged rows alone: an unmerged row has y = 5 id, which is
// above 300 once id exceeds 100, while id 121 passes with y = 242 and k = 0.
const std::vector<std::string> kCutFilters{"v < 0",
                                           "x > 300 AND s >= 'm5'",
                                           "k > 100 OR v < -180",
                                           "id BETWEEN 140 AND 160",
                                           "z % 5 = 0 AND y > 0",
                                           "s = 'm4 u121' OR s = 'm4 u49'",
                                           "y < 300 AND k < 5 AND id > 100"};

// Full and filtered scans (by page statistics or not, every column read with the filter or
// taken after it), counts, takes by offset and by address: the legacy table's rows are the
// 2.0 copy's.
void expect_same_reads(const std::shared_ptr<Dataset>& legacy,
                       const std::shared_ptr<Dataset>& modern,
                       const std::vector<std::string>& filters) {
  scan::ScanRequest all;
  all.with_row_id = true;
  all.with_row_address = true;
  all.batch_size = 100;
  // This full scan also establishes that row ids and addresses agree between the tables, which the
  // take by address further down relies on.
  expect_same(scanned(legacy, all), scanned(modern, all));
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    scan::ScanRequest request = all;
    request.filter = filter;
    // A read of a set batch size never goes by page statistics.
    request.batch_size.reset();
    // The 2.0 copy is read once per filter, with the default settings, and serves as the reference
    // for the four ways of reading the legacy table.
    const auto expected = scanned(modern, request);
    // Guards against an empty comparison: two readers that both lost all rows would otherwise
    // agree.
    EXPECT_GT(expected.num_rows(), 0);
    for (bool pushdown : {true, false}) {
      for (auto early : {scan::EarlyRead::kAll, scan::EarlyRead::kFilterColumns}) {
        SCOPED_TRACE(fmt::format("pushdown {} early {}", pushdown, static_cast<int>(early)));
        // The two settings vary independently. The first permits or forbids the scan by page
        // statistics, the second decides which columns are read before the filter has chosen the
        // rows; none of the four combinations may change the result.
        request.allow_pushdown_scan = pushdown;
        request.early_read = early;
        expect_same(scanned(legacy, request), expected);
      }
    }
    // Counting takes its own path and returns no rows, so it is compared separately from the
    // scans.
    auto a = scan::count_rows(legacy, filter);
    auto b = scan::count_rows(modern, filter);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(*a, *b);
  }
  const uint64_t n = *legacy->count_rows();
  ASSERT_EQ(n, *modern->count_rows());
  // Offsets count live rows. With the 185 rows of the first call they are 184, 0, 166, 167, 6, 7,
  // 92 and 6: out of order, with 6 repeated. The first fragment has 138 live rows, so 166, 167 and
  // 184 fall in the second.
  expect_same_takes(legacy, modern, {n - 1, 0, n * 9 / 10, n * 9 / 10 + 1, 6, 7, n / 2, 6});
  auto schema = std::make_shared<const Schema>(legacy->manifest().schema);
  // Addresses of scattered rows, largest first.
  scan::ScanRequest picked;
  picked.columns = {"id"};
  // One part picks scattered rows, the other a dense run across the border between the two
  // original fragments at id 150.
  picked.filter = "id % 17 = 3 OR id BETWEEN 145 AND 153";
  picked.with_row_address = true;
  // The addresses come from the 2.0 copy and are used on both tables, which is valid because both
  // have gone through the same writes.
  const auto found = scanned(modern, picked);
  std::vector<uint64_t> addrs;
  const auto& found_addrs = found.column_by_name("_rowaddr")->as<arrow::UInt64Array>();
  // Walking backwards turns the order of the scan around, so the take has to return rows in the
  // requested order and not in storage order.
  for (int64_t i = found_addrs.length() - 1; i >= 0; --i) addrs.push_back(found_addrs.value(i));
  std::vector<arrow::RecordBatch> takes;
  for (const auto& ds : {legacy, modern}) {
    // The plan is bound to a dataset, so one is made for each table even though the projection is
    // the same.
    auto plan = take::ProjectionSpec::of_schema(schema).into_plan(ds);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto rows = take::take_rows(take::TakeRequest::by_row_addrs(
        ds, addrs, std::make_shared<const sql::ProjectionPlan>(std::move(*plan))));
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    takes.push_back(std::move(*rows));
  }
  // One row per address, so an address dropped by both tables is noticed too; comparing the two
  // takes with each other would miss that.
  EXPECT_EQ(takes.front().num_rows(), static_cast<int64_t>(addrs.size()));
  expect_same(takes.front(), takes.back());
}

// The searches of the indexes built below, each answered with every column.
void expect_same_searches(const std::shared_ptr<Dataset>& legacy,
                          const std::shared_ptr<Dataset>& modern) {
  // Each entry pairs a label with a function that turns a plain request into one kind of search.
  // The dataset is passed along because the full-text and vector setters need it.
  std::vector<std::pair<std::string, std::function<void(scan::ScanRequest&, const Dataset&)>>>
      searches{
          {"btree", [](scan::ScanRequest& r, const Dataset&) { r.filter = "v < -100 AND z > 0"; }},
          {"bitmap", [](scan::ScanRequest& r, const Dataset&) { r.filter = "k = 101 OR k = 3"; }},
          {"full text",
           [](scan::ScanRequest& r, const Dataset& ds) {
             auto set = scan::set_full_text_query(
                 r, ds,
                 index::FullTextSearchQuery{
                     index::FtsQuery{index::MatchQuery::from_text("u121 m3", "s")}, std::nullopt,
                     std::nullopt});
             ASSERT_TRUE(set.has_value()) << set.error().to_string();
           }},
          {"nearest, prefiltered",
           [](scan::ScanRequest& r, const Dataset& ds) {
             // The key has the four dimensions of vec. Its first component, 130, dominates because
             // the first component of each vector is the id, so the neighbours come from around id
             // 130.
             auto key = arrow::Float32Array::from_values(std::vector<float>{130, 0.5f, 0.5f, 1});
             auto set = scan::set_vector_query(r, ds, "vec", key, 9);
             ASSERT_TRUE(set.has_value()) << set.error().to_string();
             // Equal to the number of partitions the index is built with, so all of them are
             // searched. With fewer, the result could depend on how training happened to split the
             // vectors of each table.
             r.nearest->minimum_nprobes = 2;
             // Since x = 3 id, this keeps the even ids. With the prefilter the nine nearest are
             // chosen among those rows, instead of being thinned out afterwards.
             r.filter = "x % 2 = 0";
             r.prefilter = true;
           }},
      };
  for (const auto& [label, set] : searches) {
    SCOPED_TRACE(label);
    std::vector<arrow::RecordBatch> got;
    for (const auto& ds : {legacy, modern}) {
      scan::ScanRequest r;
      // Names columns that the index in use doesn't cover, so their values have to be fetched from
      // the other data files for the rows found.
      r.columns = {"id", "k", "v", "s", "x", "y", "z"};
      set(r, *ds);
      got.push_back(scanned(ds, r));
    }
    EXPECT_GT(got.back().num_rows(), 0);
    // Which rows are found is checked first, without regard to order; the map below then compares
    // their contents by id.
    EXPECT_EQ(sorted_ids(got.front()), sorted_ids(got.back()));
    // Each row's other columns, as the 2.0 copy holds them.
    std::map<int64_t, std::string> rows;
    for (const auto& batch : got) {
      for (int64_t i = 0; i < batch.num_rows(); ++i) {
        std::string text;
        for (const auto& name : {"k", "v", "s", "x", "y", "z"}) {
          text += batch.column_by_name(name)->slice(i, 1)->to_string();
        }
        const int64_t id = batch.column_by_name("id")->as<arrow::Int64Array>().value(i);
        // The legacy batch comes first in got and fills the map, and the second batch is checked
        // against it. The test is by address, so batch has to stay a reference. An id missing from
        // the map reads as empty text and fails the comparison.
        if (&batch == &got.front()) {
          rows[id] = text;
        } else {
          EXPECT_EQ(rows[id], text) << "id " << id;
        }
      }
    }
  }
}

// Takes one pair of tables through reads, index searches, deletes and updates, schema changes and
// compaction, comparing after each stage. The stages share the fixture and rely on the state the
// previous one left.
TEST(LegacyTableTest, FragmentsWhoseFilesAreCutDifferentlyReadAsA2xCopy) {
  CutTables t;
  make_cut_tables(t);
  // An assertion that fails inside make_cut_tables returns from that function alone. Without this
  // check the test would go on with null datasets.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // The fixture: fragment 0 holds files cut every 7 rows (the first, the merges' and the
  // function's) beside files of one batch (the columns added by expression).
  const auto& fragment = t.legacy->manifest().fragments->front();
  // One file from the insert and one each for x, the merge of v and s, the merge of k, y and z.
  // The delete adds no data file.
  ASSERT_EQ(fragment.files.size(), 6u);
  std::vector<int32_t> sevens;
  for (int32_t r = 0; r < 150; r += 7) sevens.push_back(r);
  // The loop ends at 147, the start of the short last batch, so the end of the file has to be
  // added by hand.
  sevens.push_back(150);
  const std::vector<int32_t> wide{0, 150};
  // The layouts follow the order in which the files were added: insert, x, v with s, k, y, z. The
  // offsets run to 150 although 12 of these rows are deleted, so files are cut by physical rows.
  EXPECT_EQ(live_layouts(*t.legacy, fragment),
            (std::vector<std::vector<int32_t>>{sevens, wide, sevens, sevens, sevens, wide}));
  // One row through every change: merged v and s, its own k, x, y = v + x, z = x + v + k.
  scan::ScanRequest one;
  one.columns = {"k", "v", "s", "x", "y", "z"};
  one.filter = "id = 121";
  const auto row = scanned(t.legacy, one);
  ASSERT_EQ(row.num_rows(), 1);
  EXPECT_EQ(row.column_by_name("s")->to_string(),
            arrow::StringArray::from_values({"m4 u121"})->to_string());
  // Here x is 3 * 121 = 363 and y = -121 + 363 = 242. Since k is 0, z comes to the same 242; the
  // unmerged v would have given 605 for both.
  EXPECT_EQ(first_values(row, {"k", "v", "x", "y", "z"}),
            (std::vector<int64_t>{0, -121, 363, 242, 242}));

  expect_same_reads(t.legacy, t.modern, kCutFilters);

  // Indexes trained on columns of each layout, and searches whose other columns are taken from
  // the rest of the files.
  index::IvfBuildParams ivf;
  // Has to stay in step with the number of probes in expect_same_searches, which counts on
  // searching all partitions.
  ivf.num_partitions = 2;
  // The indexed columns come from three files: v and s from one merge, k from the other, and vec
  // from the insert. The columns x, y and z have no index and are reached through the rows the
  // searches find.
  const std::vector<std::tuple<std::string, IndexType, std::shared_ptr<const IndexParams>>> indexes{
      {"v", IndexType::kBTree,
       std::make_shared<ScalarIndexParameters>(
           *ScalarIndexParameters::for_builtin(IndexType::kBTree))},
      {"k", IndexType::kBitmap,
       std::make_shared<ScalarIndexParameters>(
           *ScalarIndexParameters::for_builtin(IndexType::kBitmap))},
      {"s", IndexType::kInverted, std::make_shared<InvertedIndexParameters>()},
      {"vec", IndexType::kIvfFlat,
       std::make_shared<VectorIndexParameters>(
           VectorIndexParameters::ivf_flat(ivf, linalg::DistanceType::kL2))}};
  for (auto* ds : {&t.legacy, &t.modern}) {
    for (const auto& [column, type, params] : indexes) {
      SCOPED_TRACE(column);
      CreateIndexBuilder builder(*ds, {column}, type, params);
      auto entry = builder.execute();
      ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    }
  }
  expect_same_searches(t.legacy, t.modern);

  // Deletes and updates that find their rows through columns of both layouts.
  for (auto* ds : {&t.legacy, &t.modern}) {
    // The filter joins z, from a one-batch file, with s, from a file cut every 7 rows, so finding
    // the rows to delete already depends on lining the two up.
    auto deleted = delete_rows(*ds, "z % 7 = 1 AND s >= 'm'");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    EXPECT_GT(deleted->num_deleted_rows, 0u);
    // The plan is made on the dataset that the delete returned and carried out on that same
    // dataset, so that it describes the rows as they are after the deletion.
    auto plan = plan_update(*deleted->new_dataset, std::string("v < -60 AND z % 2 = 0"),
                            {{"s", "'updated'"}});
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    auto updated = update_rows(deleted->new_dataset, *plan);
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    // The counts of deleted and updated rows are checked to be positive because the comparisons
    // below would pass just as well if neither write had done anything.
    EXPECT_GT(updated->num_updated_rows, 0u);
    *ds = updated->new_dataset;
  }
  // The same filters still find rows. Id 121 has v = -121 and z = 242, so its s is now 'updated',
  // but id 49 has v = -49 and keeps "m4 u49" for the filter on s.
  expect_same_reads(t.legacy, t.modern, kCutFilters);
  expect_same_searches(t.legacy, t.modern);

  // A column dropped and one cast (written to a file of its own): what is left reads alike.
  for (auto* ds : {&t.legacy, &t.modern}) {
    auto dropped = drop_columns(*ds, {"y"});
    ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
    ColumnAlteration cast;
    cast.path = "x";
    // The largest x is at most 3 * 199 = 597, so narrowing from int64 to int32 loses nothing.
    cast.data_type = DataType::int32();
    auto altered = alter_columns(*dropped, {cast});
    ASSERT_TRUE(altered.has_value()) << altered.error().to_string();
    *ds = *altered;
  }
  // With y gone, the filters that name it can't be used any more, so this shorter list takes over
  // for the remaining stages.
  const std::vector<std::string> later{"v < 0", "x > 300 AND s >= 'm5'", "k > 100 OR v < -180",
                                       "z % 5 = 0 AND x > 0"};
  expect_same_reads(t.legacy, t.modern, later);

  // Compaction rewrites the fragments the indexes cover from all their files, in batches of 5.
  for (auto* ds : {&t.legacy, &t.modern}) {
    optimize::CompactionSettings settings;
    // The target is above the 200 rows the table started with, so no fragment counts as large
    // enough to be left alone on account of its size.
    settings.target_rows = 1000;
    // Differs from the 7 used when the table was made, so the rewritten file is cut at new places
    // and can't simply keep the old batches.
    settings.max_rows_per_group = 5;
    settings.allow_binary_copy = true;
    auto counts = optimize::compact_dataset(*ds, settings);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    // Without this check a compaction that found nothing to do would leave the reads below
    // unchanged and passing.
    EXPECT_GT(counts->fragments_replaced, 0u);
  }
  // The fragments the compaction wrote hold one file each; the update's fragment, which no
  // index covers, is left as it was.
  const auto& compacted = t.legacy->manifest().fragments->back();
  EXPECT_EQ(compacted.files.size(), 1u);
  EXPECT_EQ(compacted.physical_rows, t.modern->manifest().fragments->back().physical_rows);
  expect_same_reads(t.legacy, t.modern, later);
}

// Every writer that gives a fragment a new file of some columns (a merge of some columns, a
// column computed by a function, one taken from a stream) takes a fragment whose files are cut
// at different rows: 30 rows in batches of 4 with deletions, then a column added by expression
// in one batch. The new file is cut as the first one is, and filters find the new values.
TEST(LegacyTableTest, InPlaceColumnWritesTakeAFragmentWhoseFilesAreCutDifferently) {
  // A case holds a writer, a filter that needs the new values together with older columns, and the
  // ids that filter must find, worked out by hand.
  struct WriterCase {
    std::string name;
    Step write;
    std::string filter;
    std::vector<int64_t> ids;
  };
  auto int64_schema = [](const char* name) {
    return arrow::Schema::make({arrow::Field(name, DataType::int64(), true)});
  };
  // Live ids: 0..29 but those with id % 7 = 3; k = id % 11, x = 10 id.
  std::vector<int64_t> live;
  for (int64_t id = 0; id < 30; ++id) {
    // Leaves out 3, 10, 17 and 24, so 26 of the 30 rows are live.
    if (id % 7 != 3) live.push_back(id);
  }
  const std::vector<WriterCase> cases{
      {"merge of some columns",
       [](std::shared_ptr<Dataset> ds) {
         // Gives the even ids k = 100 + id. With x = 10 id below 150 that leaves 0 to 14, and 10
         // is missing from the expected ids because it was deleted before the merge.
         return merge_some_columns(
             ds, source_of(
                     {"k"}, [](int64_t id) { return id < 30 && id % 2 == 0; },
                     [](const std::string&, int64_t id) { return std::to_string(100 + id); }));
       },
       "k >= 100 AND x < 150",
       {0, 2, 4, 6, 8, 12, 14}},
      {"column by function",
       [int64_schema](std::shared_ptr<Dataset> ds) {
         auto schema = int64_schema("y");
         // Here y = 10 id + 1, so y % 20 = 1 holds for even ids. Of those, 0, 2, 12 and 22 have k
         // below 3; 24 would as well, but it is deleted.
         NewColumnFunction plus =
             [schema](const arrow::RecordBatch& rows) -> Result<arrow::RecordBatch> {
           const auto& x = rows.column_by_name("x")->as<arrow::Int64Array>();
           std::vector<int64_t> y;
           for (int64_t i = 0; i < rows.num_rows(); ++i) y.push_back(x.value(i) + 1);
           return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(y)});
         };
         return add_columns_by_function(ds, plus, schema, std::vector<std::string>{"x"});
       },
       "y % 20 = 1 AND k < 3",
       {0, 2, 12, 22}},
      {"column from a stream",
       [int64_schema, live](std::shared_ptr<Dataset> ds) {
         // Each live row's position among the live rows.
         std::vector<int64_t> positions(live.size());
         // The stream supplies 26 values, one per live row and none for the deleted ones. Id 23
         // has three deleted ids before it and gets w = 20, and id 25 gets 21. Of the six ids from
         // there on, 28 and 29 fail k < 6.
         std::iota(positions.begin(), positions.end(), 0);
         auto schema = int64_schema("w");
         auto values =
             *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(positions)});
         return add_columns_from_stream(ds, query::exec::MemoryStream::make(schema, {values}));
       },
       "w >= 20 AND k < 6",
       {23, 25, 26, 27}},
  };
  // A case that fails stops there; the next still runs.
  auto run = [&live](const WriterCase& c) {
    testing::ScratchDir dir("legacy_writers");
    std::vector<int64_t> ids(30);
    std::iota(ids.begin(), ids.end(), 0);
    const auto rows = cut_rows(ids);
    WriteParams params;
    params.mode = WriteMode::kCreate;
    params.data_storage_version = encoding::TorvoFileVersion::kLegacy;
    // 30 rows in batches of 4 make seven full batches and a last one of 2.
    params.max_rows_per_group = 4;
    auto ds = InsertBuilder((dir.path() / "t").string())
                  .with_params(params)
                  .insert_stream(query::exec::MemoryStream::make(rows.schema(), {rows}),
                                 *Schema::try_from_arrow(*rows.schema()));
    ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
    auto deleted = delete_rows(*ds, "id % 7 = 3");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    // Added after the delete and before the writer under test, so the writer meets a fragment with
    // deletions and two files whose batches differ.
    auto added = add_columns(deleted->new_dataset, {{"x", "id * 10"}});
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    auto written = c.write(*added);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();

    const std::vector<int32_t> fours{0, 4, 8, 12, 16, 20, 24, 28, 30};
    const auto& fragment = (*written)->manifest().fragments->front();
    // The last entry is the writer's own file. It has the batches of the first file, not the
    // single batch of x, and covers all 30 physical rows although 4 are deleted.
    EXPECT_EQ(live_layouts(**written, fragment),
              (std::vector<std::vector<int32_t>>{fours, {0, 30}, fours}));
    // The request sets no batch size, so the first round is free to go by page statistics; those
    // of the new file have to fit its values for the filter to find the right rows.
    for (bool pushdown : {true, false}) {
      SCOPED_TRACE(pushdown);
      scan::ScanRequest request;
      request.filter = c.filter;
      request.allow_pushdown_scan = pushdown;
      EXPECT_EQ(sorted_ids(scanned(*written, request)), c.ids);
    }
    scan::ScanRequest all;
    all.columns = {"id"};
    // A scan without a filter shows that the writer neither lost a row nor brought a deleted one
    // back.
    EXPECT_EQ(sorted_ids(scanned(*written, all)), live);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A legacy fragment holds a file of every field: no write commits one without (an append of
// rows lacking a nullable column is refused). A table whose record lists one anyway, here with
// the file of the added column x taken out of fragment 1, reads x there as nulls on every road
// (scans by page statistics or not, counts, takes, the updater a merge opens), as the 2.0 copy
// edited alike does; writes that would commit the fragment still lacking x are refused.
TEST(LegacyTableTest, AFragmentWithoutAColumnReadsItAsNulls) {
  std::vector<int64_t> ids(150);
  std::iota(ids.begin(), ids.end(), 0);
  const auto rows = cut_rows(ids);
  // Fields 0 and 2 are id and v, so a batch of this schema lacks k, s and vec. It is used near the
  // end for the append that must be refused.
  auto lacking_schema = arrow::Schema::make({rows.schema()->field(0), rows.schema()->field(2)});
  const auto lacking =
      *arrow::RecordBatch::make(lacking_schema, {rows.column(0)->slice(0, 5), rows.column(2)->slice(0, 5)});
  // On the local file system, so that a file of one table can be copied into the other.
  testing::ScratchDir dir("legacy_missing");
  TestTable legacy_table = testing::local_table((dir.path() / "legacy").string());
  TestTable modern_table = testing::local_table((dir.path() / "modern").string());
  legacy_table.data_storage_version = encoding::TorvoFileVersion::kLegacy;
  modern_table.data_storage_version = encoding::TorvoFileVersion::kV2_0;
  std::shared_ptr<Dataset> legacy, modern;
  for (auto [table, ds] :
       {std::pair{&legacy_table, &legacy}, std::pair{&modern_table, &modern}}) {
    // At 60 rows a file the 150 ids make fragments of 60, 60 and 30, and fragment 1 holds ids 60
    // to 119.
    ASSERT_TRUE(table->append({rows}, 60).has_value());
    auto opened = table->open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    auto added = add_columns(*opened, {{"x", "id * 3"}});
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    // The column was added last, so its field is at the back of the schema. The id is what data
    // file records refer to.
    const int32_t x = (*added)->manifest().schema.fields.back().id;
    ASSERT_TRUE(table
                    ->edit_manifest([x](table::Manifest& manifest) {
                      // The fragment list is shared and const, so it is copied, changed and put
                      // back as a new list instead of being edited in place.
                      auto fragments = *manifest.fragments;
                      // Matches files whose field list is exactly x. The file from the insert
                      // carries the other columns and stays.
                      std::erase_if(fragments[1].files, [x](const table::DataFile& file) {
                        return file.fields == std::vector<int32_t>{x};
                      });
                      manifest.fragments =
                          std::make_shared<const std::vector<table::Fragment>>(fragments);
                    })
                    .has_value());
    // The handle in added still shows the table before the edit, so the table is opened again to
    // read the changed record.
    opened = table->open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    *ds = *opened;
  }
  // Confirms that the edit took effect: one file is left of two.
  ASSERT_EQ(legacy->manifest().fragments->at(1).files.size(), 1u);
  // For the edited fragment these cover a null test alone, one combined with a column that is
  // present, one under OR, and its negation. The last finds ids 55 to 59 and 120 to 149, on both
  // sides of the fragment without x.
  const std::vector<std::string> filters{"x IS NULL", "x IS NULL AND id % 3 = 0",
                                         "x > 150 OR x IS NULL", "id >= 55 AND x IS NOT NULL"};
  expect_same_reads(legacy, modern, filters);
  {
    scan::ScanRequest request;
    request.columns = {"id", "x"};
    request.filter = "x IS NULL";
    // Exactly the ids of fragment 1. Comparing the two tables alone wouldn't show whether both
    // return too many or too few.
    EXPECT_EQ(sorted_ids(scanned(legacy, request)),
              std::vector<int64_t>(ids.begin() + 60, ids.begin() + 120));
  }

  // The updater a merge opens reads x there as nulls, beside the columns a file holds.
  for (const std::vector<std::string>& read :
       std::vector<std::vector<std::string>>{{"x"}, {"x", "v", "_rowid"}, {"s", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(read));
    // In the first round x is the sole column asked for and no file holds it, so the number of
    // rows can't be taken from the data of a requested column.
    auto updater = FragmentUpdater::open(legacy, legacy->manifest().fragments->at(1), read,
                                         std::nullopt);
    ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
    int64_t count = 0;
    while (true) {
      auto batch = updater->next();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      // A successful result without a batch marks the end of the fragment; errors were caught by
      // the assertion before.
      if (!*batch) break;
      for (int c = 0; c < (*batch)->num_columns(); ++c) {
        const auto& field = (*batch)->schema()->field(c).name();
        // Both directions are checked: x is null in all rows of the batch, and the columns that do
        // have a file contain no nulls.
        EXPECT_EQ((*batch)->column(c)->null_count(), field == "x" ? (*batch)->num_rows() : 0)
            << field;
      }
      count += (*batch)->num_rows();
    }
    EXPECT_EQ(count, 60);
  }

  // Writes that would leave fragment 1 in the record without x, or add one without k and s.
  const uint64_t before = legacy->version();
  // Id 70 lies in fragment 1, so the merge would add a file of s to it and commit its record still
  // lacking x.
  auto merged = merge_some_columns(
      legacy, source_of(
                  {"s"}, [](int64_t id) { return id == 70; },
                  [](const std::string&, int64_t id) { return fmt::format("m{}", id); }));
  ASSERT_FALSE(merged.has_value());
  EXPECT_THAT(merged.error().to_string(), ::testing::HasSubstr("does not contain field"));
  auto plan = plan_update(*legacy, std::string("id = 70"), {{"s", "'updated'"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // Planning succeeds and the write is what fails. The updated row is written out whole, and its
  // x, read as null, is an int64 that the legacy layout can't store. Hence the message differs
  // from that of the merge.
  auto updated = update_rows(legacy, *plan);
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().to_string(), ::testing::HasSubstr("holds null values"));
  WriteParams append;
  append.mode = WriteMode::kAppend;
  auto appended = InsertBuilder(legacy).with_params(append).insert_stream(
      query::exec::MemoryStream::make(lacking_schema, {lacking}),
      *Schema::try_from_arrow(*lacking_schema));
  ASSERT_FALSE(appended.has_value());
  EXPECT_THAT(appended.error().to_string(), ::testing::HasSubstr("does not contain field"));
  EXPECT_EQ(*legacy->resolve_latest_version(), before);

  // Nor does any write commit a 2.x fragment into a legacy table; one whose record holds such a
  // fragment (the 2.0 copy's last one, its files copied over) reads each fragment in its own
  // format, but through the page statistics that only legacy files keep, which refuse it.
  const table::Fragment current = modern->manifest().fragments->back();
  for (const auto& file : current.files) {
    // The files are copied under the same names below the other table's data directory, because
    // the fragment record put in next refers to them by those paths.
    auto copied = legacy_table.store->copy(modern_table.base.child("data").child(file.path),
                                           legacy_table.base.child("data").child(file.path));
    ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  }
  ASSERT_TRUE(legacy_table
                  .edit_manifest([&current](table::Manifest& manifest) {
                    auto fragments = *manifest.fragments;
                    fragments.back() = current;
                    manifest.fragments =
                        std::make_shared<const std::vector<table::Fragment>>(fragments);
                  })
                  .has_value());
  auto mixed = legacy_table.open();
  ASSERT_TRUE(mixed.has_value()) << mixed.error().to_string();
  // Makes sure that the table really is mixed: the last fragment is in the 2.x format and the
  // first is still legacy.
  EXPECT_EQ((*mixed)->manifest().fragments->back().files.front().file_major_version, 2u);
  EXPECT_EQ((*mixed)->manifest().fragments->front().files.front().file_major_version, 0u);
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter);
    scan::ScanRequest request;
    request.filter = filter;
    request.with_row_address = true;
    // Page statistics are ruled out here, so each fragment can be read in its own format; the same
    // request is then repeated with them allowed.
    request.allow_pushdown_scan = false;
    expect_same(scanned(*mixed, request), scanned(modern, request));
    EXPECT_EQ(*scan::count_rows(*mixed, filter), *scan::count_rows(modern, filter));
    request.allow_pushdown_scan = true;
    auto refused = scan::scan_all(*mixed, request);
    // The scan has to fail as a whole; returning just the rows of the legacy fragments would be a
    // wrong answer without any sign of it.
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().to_string(),
                ::testing::HasSubstr("legacy function called on v2 file"));
  }
  // The offsets reach all three fragments: 0 and 3 are in the first, 61 is in the one without x,
  // and 120, 125 and 149 are in the 2.x one. A single take thus combines both formats and the
  // filled-in nulls.
  expect_same_takes(*mixed, modern, {149, 0, 61, 125, 120, 3});
}

}  // namespace
}  // namespace torvo
