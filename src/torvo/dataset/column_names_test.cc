// Every call that takes column names, run with each kind of name: a nested field path, quoted
// components (one naming a child whose name holds a "."), the same name unquoted, a system
// column and a path that names nothing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/field_path.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/fragment_updater.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/schema_change.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;

// id 0..3; st {a: 10+id, b: 20+id, "x.y": 30+id}. Only a child may hold a "." in its name (a
// top-level name with one is refused), so that child is reached by quoting its component.
std::shared_ptr<Dataset> names_table(const std::string& uri, TorvoFileVersion version) {
  // The children start ten apart, so a value tells both its column and its row: 31 can only be
  // `x.y` at id 1, and a read that reached the wrong child shows in the tens digit.
  const std::vector<arrow::Field> inner{arrow::Field("a", arrow::DataType::int64(), true),
                                        arrow::Field("b", arrow::DataType::int64(), true),
                                        arrow::Field("x.y", arrow::DataType::int64(), true)};
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("st", arrow::DataType::struct_(inner), true)});
  auto ints = [](int64_t base) {
    return arrow::Int64Array::from_values(std::vector<int64_t>{base, base + 1, base + 2, base + 3});
  };
  auto st = arrow::StructArray::make(inner, {ints(10), ints(20), ints(30)}, 4, std::nullopt);
  // gtest's ASSERT macros return without a value, so a helper that returns a dataset has to check
  // with EXPECT.
  EXPECT_TRUE(st.has_value());
  auto batch = *arrow::RecordBatch::make(schema, {ints(0), *st});
  WriteParams params = WriteParams::with_storage_version(version);
  params.mode = WriteMode::kCreate;
  auto arrow_schema = Schema::try_from_arrow(*schema);
  EXPECT_TRUE(arrow_schema.has_value()) << arrow_schema.error().to_string();
  auto created = InsertBuilder(uri).with_params(params).insert_stream(
      testing::stream_of(schema, {batch}), *arrow_schema);
  EXPECT_TRUE(created.has_value()) << created.error().to_string();
  return *created;
}

// A call with one name: the integers it gives (the values it read, the ids of the rows it
// sorted or kept, the field ids it reached), or its error.
using Call = std::function<Result<std::vector<int64_t>>(const std::shared_ptr<Dataset>&,
                                                        const std::string&)>;

// Only the named column's values come back, but id is asked for beside it so that the column's
// place in the output is checked too. An error of the scan passes through unchanged for the case
// to match its text.
Result<std::vector<int64_t>> scan_column(const std::shared_ptr<Dataset>& ds,
                                         const std::string& name) {
  scan::ScanRequest request;
  request.columns = {"id", name};
  TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
  // The output column must carry the name as the request wrote it, quotes included: "`st`.`b`" has
  // to come back under that spelling, not as "st.b" or "b".
  if (rows.num_columns() != 2 || rows.schema()->fields()[1].name() != name) {
    return fail(TorvoError::internal("the output is not id and the column named " + name));
  }
  return testing::integer_values(*rows.column(1));
}

// Each column is stored in rising order, so the sort is descending: an ordering that was ignored
// would give 0, 1, 2, 3 instead of 3, 2, 1, 0. The sort column is not among the output columns, so
// the scan must resolve it for the ordering alone.
Result<std::vector<int64_t>> sorted_ids(const std::shared_ptr<Dataset>& ds,
                                        const std::string& name) {
  scan::ScanRequest request;
  request.columns = {"id"};
  request.ordering = {{.column = name, .ascending = false}};
  TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
  return testing::integer_values(*rows.column(0));
}

// The name within its filter: the values of each column differ.
Result<std::vector<int64_t>> filtered_ids(const std::shared_ptr<Dataset>& ds,
                                          const std::string& filter) {
  scan::ScanRequest request;
  request.columns = {"id"};
  // The wrong column would change the ids kept: "st.b >= 22" gives 2 and 3, but tested on st.a
  // (10..13) it would keep no row and on `x.y` (30..33) all four.
  request.filter = filter;
  TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
  return testing::integer_values(*rows.column(0));
}

Result<std::vector<int64_t>> taken(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  // The offsets fall, so the result must follow the order asked for and not that of storage: st.b
  // gives 23, 21.
  const std::vector<uint64_t> offsets{3, 1};
  TRY_ASSIGN(auto rows, take::take(ds, offsets, take::ProjectionSpec::columns({{name, name}})));
  return testing::integer_values(*rows.column(0));
}

// Only the reading half of the updater is exercised: it is opened on the table's first fragment,
// one batch is taken from it and none is handed back.
Result<std::vector<int64_t>> updater_read(const std::shared_ptr<Dataset>& ds,
                                          const std::string& name) {
  TRY_ASSIGN(auto updater,
             FragmentUpdater::open(ds, ds->manifest().fragments->front(), {name}, std::nullopt));
  TRY_ASSIGN(const arrow::RecordBatch* rows, updater.next());
  // A null batch is turned into an error first, since the column count is read through the
  // pointer.
  if (rows == nullptr || rows->num_columns() != 1) {
    return fail(TorvoError::internal("the updater's batch is not the one column"));
  }
  return testing::integer_values(*rows->column(0));
}

// The field ids a new version's schema has, in pre-order.
std::vector<int64_t> field_ids(const Dataset& ds) {
  std::vector<int64_t> ids;
  // A std::function, because the lambda calls itself by name for the children, which a lambda held
  // in an auto variable cannot do. The parent's id is pushed before its children's, which gives
  // the pre-order.
  std::function<void(const Field&)> walk = [&](const Field& f) {
    ids.push_back(f.id);
    for (const auto& c : f.children) walk(c);
  };
  for (const auto& f : ds.manifest().schema.fields) walk(f);
  return ids;
}

// The ids are read from the dataset that the drop returns. The remaining fields must keep their
// ids: without st.b (3) the list is 0, 1, 2, 4, with no renumbering.
Result<std::vector<int64_t>> dropped(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  TRY_ASSIGN(auto after, drop_columns(ds, {name}));
  return field_ids(*after);
}

Result<std::vector<int64_t>> renamed(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  TRY_ASSIGN(auto after,
             alter_columns(ds, {{.path = name, .rename = "r", .nullable = {}, .data_type = {}}}));
  std::vector<int64_t> ids;
  for (const auto& path : all_field_paths(after->manifest().schema.fields)) {
    // A rename changes the last component only, so the new name is "r" for a top-level column and
    // "st.r" for a child of st. The id found there shows which field was renamed: 3 for st.b, 4
    // for st.`x.y`.
    if (path == "r" || path == "st.r") {
      // The path was just listed from this same schema, so it resolves and the result can be
      // dereferenced.
      ids.push_back(resolve_field_path(after->manifest().schema.fields, path)->id);
    }
  }
  return ids;
}

// The index entry records field ids, so a nested name must give the id of the leaf (3 for st.b)
// and not that of its parent st (1).
Result<std::vector<int64_t>> indexed(const std::shared_ptr<Dataset>& ds, const std::string& name) {
  CreateIndexBuilder builder(ds, {name}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  TRY_ASSIGN(auto entry, builder.execute());
  // The entry holds 32-bit ids; the copy widens them so that every call gives the same type to
  // compare.
  return std::vector<int64_t>(entry.fields.begin(), entry.fields.end());
}

// Only the builder is made and no merge is run, because the key is checked there. An accepted name
// therefore gives an empty list, which is what the `id` case wants along with an empty error.
Result<std::vector<int64_t>> merge_key(const std::shared_ptr<Dataset>& ds,
                                       const std::string& name) {
  TRY(MergeInsertBuilder::try_new(ds, {name}));
  return std::vector<int64_t>();
}

struct Case {
  // A label for the trace of a failure; it does not choose what runs.
  std::string call;
  Call run;
  // In the filter cases this is the whole expression, such as "st.b >= 22".
  std::string name;
  std::vector<int64_t> want;
  std::string error;  // a part of the error's text; empty: the call succeeds
};

// Field ids: id 0, st 1, st.a 2, st.b 3, st.`x.y` 4.
std::vector<Case> cases() {
  // `rows` stands for the id column and for _rowid alike: in this newly written table both run
  // from 0 to 3.
  const std::vector<int64_t> b{20, 21, 22, 23}, dotted{30, 31, 32, 33}, rows{0, 1, 2, 3};
  // The system column _rowid can be scanned, sorted by, filtered on, taken and read by the
  // updater, but the calls that change or key on a column (drop, rename, index, merge key) must
  // refuse it. Unquoted, st.x.y is three components, so it names nothing although a child "x.y"
  // exists.
  return {
      {"scan", scan_column, "st.b", b, ""},
      {"scan", scan_column, "`st`.`b`", b, ""},
      {"scan", scan_column, "st.`x.y`", dotted, ""},
      {"scan", scan_column, "`id`", rows, ""},
      {"scan", scan_column, "_rowid", rows, ""},
      {"scan", scan_column, "st.x.y", {}, "Column st.x.y does not exist"},
      {"scan", scan_column, "st.z", {}, "Column st.z does not exist"},
      {"sort", sorted_ids, "st.b", {3, 2, 1, 0}, ""},
      {"sort", sorted_ids, "st.`x.y`", {3, 2, 1, 0}, ""},
      {"sort", sorted_ids, "_rowid", {3, 2, 1, 0}, ""},
      {"sort", sorted_ids, "st.z", {}, "Column st.z does not exist"},
      {"filter", filtered_ids, "st.b >= 22", {2, 3}, ""},
      {"filter", filtered_ids, "st.`x.y` >= 32", {2, 3}, ""},
      {"filter", filtered_ids, "_rowid >= 2", {2, 3}, ""},
      {"filter", filtered_ids, "st.z >= 2", {}, "st.z"},
      {"take", taken, "st.b", {23, 21}, ""},
      {"take", taken, "st.`x.y`", {33, 31}, ""},
      {"take", taken, "_rowid", {3, 1}, ""},
      {"updater", updater_read, "st.b", b, ""},
      {"updater", updater_read, "`st`.b", b, ""},
      {"updater", updater_read, "st.`x.y`", dotted, ""},
      {"updater", updater_read, "_rowid", rows, ""},
      {"updater", updater_read, "st.z", {}, "st.z"},
      {"drop", dropped, "st.b", {0, 1, 2, 4}, ""},
      {"drop", dropped, "st.`x.y`", {0, 1, 2, 3}, ""},
      {"drop", dropped, "_rowid", {}, "_rowid"},
      {"rename", renamed, "st.b", {3}, ""},
      {"rename", renamed, "st.`x.y`", {4}, ""},
      {"rename", renamed, "_rowid", {}, "_rowid"},
      {"index", indexed, "st.b", {3}, ""},
      {"index", indexed, "st.`x.y`", {4}, ""},
      {"index", indexed, "_rowid", {}, "_rowid"},
      {"merge key", merge_key, "`id`", {}, ""},
      {"merge key", merge_key, "st.b", {}, "st.b"},
      {"merge key", merge_key, "_rowid", {}, "_rowid"},
  };
}

// The parameter is the file version the tables are written in. The fixture keeps no state; each
// test builds its own tables.
class ColumnNamesTest : public ::testing::TestWithParam<TorvoFileVersion> {};

TEST_P(ColumnNamesTest, EachCallTakesEachKindOfName) {
  int n = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.call + " " + c.name);
    // A new table for each case, because drop, rename and index commit changes that a later case
    // must not see. The counter keeps the URIs apart, as the table is written in create mode.
    auto ds = names_table("memory:///names_" + std::to_string(n++), GetParam());
    auto got = c.run(ds, c.name);
    testing::expect_integers_or_error(got, c.want, c.error);
  }
}

// k 0..3 and v (named `name`) 10..13, in two fragments of two rows.
Result<std::shared_ptr<Dataset>> odd_name_table(const std::string& uri, const std::string& name,
                                                TorvoFileVersion version) {
  auto schema = arrow::Schema::make({arrow::Field("k", arrow::DataType::int64(), false),
                                     arrow::Field(name, arrow::DataType::int64(), true)});
  auto ints = [](int64_t base) {
    return arrow::Int64Array::from_values(std::vector<int64_t>{base, base + 1, base + 2, base + 3});
  };
  auto batch = *arrow::RecordBatch::make(schema, {ints(0), ints(10)});
  WriteParams params = WriteParams::with_storage_version(version);
  params.mode = WriteMode::kCreate;
  // Four rows at two a file make two fragments, k 0..1 and k 2..3. Compaction needs two to merge,
  // and the takes use rows from both.
  params.max_rows_per_file = 2;
  // Errors are returned and not expected away as in names_table, since one test wants the write to
  // be refused.
  TRY_ASSIGN(auto table_schema, Schema::try_from_arrow(*schema));
  return InsertBuilder(uri).with_params(params).insert_stream(testing::stream_of(schema, {batch}),
                                                              table_schema);
}

// The k and v columns of a batch, v's nulls as -1: a column the read lost comes back as nulls.
Result<std::vector<int64_t>> k_and_v(const arrow::RecordBatch& rows, const std::string& name) {
  // The k values come first, then the named column's: rows (2, 12) and (3, 13) give 2, 3, 12, 13.
  // The name is compared as given, so the caller passes the spelling its read should produce.
  if (rows.num_columns() != 2 || rows.schema()->fields()[1].name() != name) {
    return fail(TorvoError::internal("the output is not k and the column named " + name));
  }
  std::vector<int64_t> out = testing::integer_values(*rows.column(0));
  const auto& v = *rows.column(1);
  std::vector<int64_t> values = testing::integer_values(v);
  for (int64_t i = 0; i < v.length(); ++i) {
    // No stored value is negative, so -1 can only mean a null.
    out.push_back(v.is_null(i) ? -1 : values[static_cast<size_t>(i)]);
  }
  return out;
}

// Each way a table's rows come back, for a column whose name needs quoting as a path: every
// one must find the column the write stored, by the name itself.
using OddNameCall =
    std::function<Result<std::vector<int64_t>>(std::shared_ptr<Dataset>&, const std::string&)>;

// A list of one component makes the whole name a single step of the path, whatever characters it
// holds; the formatter decides on the quoting.
std::string quoted(const std::string& name) {
  const std::vector<std::string> one{name};
  return format_field_path(one);
}

// Quotes every name, even a plain one, and doubles each backtick within: x`y becomes `x``y`, and a
// lone backtick becomes four. Filter text needs this, as v-1 would otherwise read as a
// subtraction. Going byte by byte is enough for UTF-8, where no byte of a multi-byte character
// equals a backtick.
std::string backticked(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  return out + "`";
}

// The label is also the key under which the test looks up the wanted rows, so a new call needs an
// entry there: map::at throws without one. The dataset comes by non-const reference because a call
// may move the handle to a later version.
const std::vector<std::pair<std::string, OddNameCall>>& odd_name_calls() {
  static const std::vector<std::pair<std::string, OddNameCall>> calls = {
      {"scan all",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         // An empty request names no column, so the name must come back as stored, without quotes.
         TRY_ASSIGN(auto rows, scan::scan_all(ds, scan::ScanRequest{}));
         return k_and_v(rows, name);
       }},
      {"scan the column",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         scan::ScanRequest request;
         request.columns = {"k", quoted(name)};
         TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
         // A scan names its columns as the request writes them.
         return k_and_v(rows, quoted(name));
       }},
      {"filter on the column",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         scan::ScanRequest request;
         request.filter = backticked(name) + " >= 12";
         TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
         return k_and_v(rows, name);
       }},
      {"take with the table's schema",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         // One row from each fragment, the later one first: the result must be k 3, 0 and then 13,
         // 10.
         const std::vector<uint64_t> offsets{3, 0};
         TRY_ASSIGN(auto rows,
                    take::take(ds, offsets,
                               take::ProjectionSpec::of_schema(
                                   std::make_shared<const Schema>(ds->manifest().schema))));
         return k_and_v(rows, name);
       }},
      {"take the column",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         const std::vector<uint64_t> offsets{3, 0};
         // The first of each pair names the output column, the second is the path to read. Only
         // the path is quoted, so the output is checked against the plain name.
         TRY_ASSIGN(auto rows,
                    take::take(ds, offsets,
                               take::ProjectionSpec::columns({{"k", "k"}, {name, quoted(name)}})));
         return k_and_v(rows, name);
       }},
      {"range take",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         bool given = false;
         TRY_ASSIGN(auto stream, take::take_range_stream(
                                     ds,
                                     [&]() -> std::optional<Result<take::RowRange>> {
                                       // The stream asks this source for ranges until it gives
                                       // nullopt; the flag makes it give exactly one.
                                       if (given) return std::nullopt;
                                       given = true;
                                       // The end is exclusive: rows 1, 2 and 3, which cross the
                                       // boundary between the fragments at row 2. Only the first
                                       // batch is read below, so it must hold all three.
                                       return take::RowRange{1, 4};
                                     },
                                     std::make_shared<const Schema>(ds->manifest().schema), 1));
         auto item = stream->next();
         // Two layers are told apart here: a failed read, then a stream that ended without a
         // batch.
         if (!item) return fail(TorvoError::internal(item.error().to_string()));
         if (!*item) return fail(TorvoError::internal("the range stream gave no batch"));
         return k_and_v(**item, name);
       }},
      {"compaction",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         optimize::CompactionSettings settings;
         // Above the table's four rows, so that both two-row fragments fall short of the target
         // and are merged.
         settings.target_rows = 8;
         TRY_ASSIGN(auto counts, optimize::compact_dataset(ds, settings));
         // A compaction that did nothing would leave the same rows to read, so the merge itself is
         // checked before the scan. The handle must already show the new version with its single
         // fragment.
         if (counts.fragments_replaced != 2 || ds->manifest().fragments->size() != 1) {
           return fail(TorvoError::internal("the two fragments were not compacted into one"));
         }
         TRY_ASSIGN(auto rows, scan::scan_all(ds, scan::ScanRequest{}));
         return k_and_v(rows, name);
       }},
      {"index on the column",
       [](std::shared_ptr<Dataset>& ds, const std::string& name) -> Result<std::vector<int64_t>> {
         CreateIndexBuilder builder(ds, {quoted(name)}, IndexType::kBTree,
                                    std::make_shared<ScalarIndexParameters>(
                                        *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
         TRY_ASSIGN(auto entry, builder.execute());
         // Field ids follow the schema's order: k is 0 and the named column 1.
         if (entry.fields != std::vector<int32_t>{1}) {
           return fail(TorvoError::internal("the index is not on the column"));
         }
         // The handle still stands at the version before the index, so it is moved to the latest
         // one before the filter runs. The rows must equal those of the filter without an index.
         TRY_ASSIGN(ds, ds->checkout_latest());
         scan::ScanRequest request;
         request.filter = backticked(name) + " >= 12";
         TRY_ASSIGN(auto rows, scan::scan_all(ds, request));
         return k_and_v(rows, name);
       }},
  };
  return calls;
}

TEST_P(ColumnNamesTest, ANameNeedingQuotesReadsBackByEveryWay) {
  const std::vector<int64_t> all{0, 1, 2, 3, 10, 11, 12, 13};
  // The wanted rows depend on the call alone, never on the name, with k's values before the
  // column's. A filter of ">= 12" keeps the rows with k 2 and 3.
  const std::map<std::string, std::vector<int64_t>> want = {
      {"scan all", all},
      {"scan the column", all},
      {"filter on the column", {2, 3, 12, 13}},
      {"take with the table's schema", {3, 0, 13, 10}},
      {"take the column", {3, 0, 13, 10}},
      {"range take", {1, 2, 3, 11, 12, 13}},
      {"compaction", all},
      {"index on the column", {2, 3, 12, 13}},
  };
  // Backticks alone, doubled, inside and around a name, then blanks, non-ASCII letters and
  // characters an expression could take as operators. "`v`" looks quoted already: taken as a path
  // it would mean a column v. "k2" needs no quotes but begins with the other column's name.
  const std::vector<std::string> names = {"x`y", "`",    "``", "`v`", "a b", " ",
                                          "ü",   "日本", "*",  "k2",  "v-1"};
  int n = 0;
  for (const auto& name : names) {
    for (const auto& [call, run] : odd_name_calls()) {
      SCOPED_TRACE(call + " [" + name + "]");
      auto ds = odd_name_table("memory:///odd_" + std::to_string(n++), name, GetParam());
      // Fatal, because the table is dereferenced on the next line.
      ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
      testing::expect_integers_or_error(run(*ds, name), want.at(call), "");
    }
  }
}

// A name no path can reach as one top-level column is refused before anything is stored.
TEST_P(ColumnNamesTest, ANameThatCannotBeReadBackIsRefusedAtTheWrite) {
  // "x.y" would read as two components, and "k" repeats the name of the table's first column.
  for (const std::string name : {"x.y", "k"}) {
    SCOPED_TRACE("[" + name + "]");
    // The lengths, 3 and 1, give each name a URI of its own; a further name needs a length not yet
    // used.
    const std::string uri = "memory:///refused_" + std::to_string(name.size());
    auto ds = odd_name_table(uri, name, GetParam());
    ASSERT_FALSE(ds.has_value());
    // The refusal must come before any version is stored, so there is no table to open at the URI.
    EXPECT_FALSE(Dataset::open(uri).has_value());
  }
}

// Each test above runs once for each of these three file versions.
INSTANTIATE_TEST_SUITE_P(Versions, ColumnNamesTest,
                         ::testing::Values(TorvoFileVersion::kLegacy, TorvoFileVersion::kV2_0,
                                           TorvoFileVersion::kV2_1));

}  // namespace
}  // namespace torvo
