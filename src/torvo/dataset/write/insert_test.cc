/*
 * Drives inserts at three depths: the checks alone (validate_insert, resolve_target_bases),
 * opening a destination through InsertBuilder, and whole inserts into in-memory stores. The larger
 * tests are tables of cases walked by one loop, with SCOPED_TRACE naming the row that fails. Tests
 * that need a table build it through the fixture's table_, then hand its URI and session to the
 * builder so both work on the same table. Refusal tests look at the error kind and text, and
 * several also compare the store's object listing with the one expected before the attempt, which
 * shows whether a refused insert left anything behind.
 */
#include "torvo/dataset/write/insert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/io/memory_store.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;
using ::testing::HasSubstr;
using testing::mixed_batch;
using testing::mixed_schema;

// Dereferences the conversion result without looking at it, so it is only for schemas that are
// known to convert. Tests that expect a refused conversion call Schema::try_from_arrow themselves
// and inspect the error.
Schema engine(const arrow::SchemaRef& schema) { return *Schema::try_from_arrow(*schema); }

arrow::SchemaRef with_fields(std::vector<arrow::Field> fields) {
  return arrow::Schema::make(std::move(fields));
}

// The only non-nullable column of the four. That is what separates the append cases below: data
// without name is accepted, because rows can hold null there, while data without id is refused.
const arrow::Field kId("id", arrow::DataType::int64(), false);
const arrow::Field kName("name", arrow::DataType::utf8(), true);
const arrow::Field kScore("score", arrow::DataType::float64(), true);
const arrow::Field kValues("values", arrow::DataType::list(arrow::DataType::float64()), true);

// Keeps the table handle alive beside the dataset a test works on, since tests need its store, URI
// and session after the dataset has been opened. GoogleTest builds a new fixture for each test, so
// table_ starts out default-constructed in every one of them.
class InsertTest : public ::testing::Test {
 protected:
  // A table of mixed_schema with 5 rows, at version 1.
  std::shared_ptr<Dataset> existing_table(const std::string& name) {
    // Replaces the handle of any earlier call, so table_.store and table_.session belong to the
    // latest table. Datasets returned before are held by their own shared pointers.
    table_ = testing::memory_table(name);
    // EXPECT instead of ASSERT, because the ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(table_.append({mixed_batch(0, 5)}).has_value());
    auto ds = table_.open();
    EXPECT_TRUE(ds.has_value());
    return *ds;
  }

  testing::TestTable table_;
};

// validate_insert takes the context by reference and may rewrite its mode, so each case checks the
// outcome and the mode left behind. An append or overwrite aimed at nothing must come back as
// kCreate, since later steps read the mode from the context.
TEST_F(InsertTest, ChecksFollowTheModeAndTheTable) {
  struct Case {
    const char* name;
    bool exists;
    WriteMode mode;
    arrow::SchemaRef data;
    // Empty means the insert must be accepted. Otherwise the kind must match and message must
    // occur in the error text; an empty message occurs in any text, so such rows check the kind
    // alone.
    std::optional<TorvoErrorKind> error;
    std::string message;
    // Read only for accepted inserts; rows that expect an error fill it without effect.
    WriteMode mode_after;
  };
  // Has an ordinary id column beside the reserved name, so the name is the reason for the refusal.
  // It is tried on create and on overwrite, the two modes in which the data's schema becomes the
  // table's.
  auto reserved = with_fields({kId, arrow::Field("_rowoffset", arrow::DataType::int64(), true)});
  const std::vector<Case> cases = {
      {"create new", false, WriteMode::kCreate, mixed_schema(), {}, "", WriteMode::kCreate},
      {"create existing", true, WriteMode::kCreate, mixed_schema(),
       TorvoErrorKind::kDatasetAlreadyExists, "", WriteMode::kCreate},
      {"append to nothing creates",
       false,
       WriteMode::kAppend,
       mixed_schema(),
       {},
       "",
       WriteMode::kCreate},
      {"overwrite nothing creates",
       false,
       WriteMode::kOverwrite,
       mixed_schema(),
       {},
       "",
       WriteMode::kCreate},
      {"append reordered, lacking a nullable column",
       true,
       WriteMode::kAppend,
       with_fields({kScore, kId, kValues}),
       {},
       "",
       WriteMode::kAppend},
      {"append with nullability changed",
       true,
       WriteMode::kAppend,
       with_fields({kId.with_nullable(true), kName, kScore, kValues}),
       {},
       "",
       WriteMode::kAppend},
      {"append with an extra column", true, WriteMode::kAppend,
       with_fields({kId, kName, kScore, kValues, arrow::Field("x", arrow::DataType::int8(), true)}),
       TorvoErrorKind::kSchemaMismatch, "", WriteMode::kAppend},
      {"append lacking a non-nullable column", true, WriteMode::kAppend,
       with_fields({kName, kScore, kValues}), TorvoErrorKind::kSchemaMismatch, "",
       WriteMode::kAppend},
      {"append with another type", true, WriteMode::kAppend,
       with_fields({kId, kName, arrow::Field("score", arrow::DataType::float32(), true), kValues}),
       TorvoErrorKind::kSchemaMismatch, "", WriteMode::kAppend},
      {"overwrite takes any schema",
       true,
       WriteMode::kOverwrite,
       with_fields({kName}),
       {},
       "",
       WriteMode::kOverwrite},
      {"reserved name", false, WriteMode::kCreate, reserved, TorvoErrorKind::kInvalidInput,
       "The column _rowoffset is a reserved name and cannot be used in a Torvo dataset",
       WriteMode::kCreate},
      {"reserved name on overwrite", true, WriteMode::kOverwrite, reserved,
       TorvoErrorKind::kInvalidInput, "is a reserved name", WriteMode::kOverwrite},
  };
  // Numbers the tables, so that each case with an existing one gets its own name: checks0, checks1
  // and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertContext context;
    context.params.mode = c.mode;
    if (c.exists) {
      context.destination = existing_table("checks" + std::to_string(n++));
    } else {
      // The destination holds either an opened dataset or a URI string. With the string there is
      // no dataset to compare against, which is how a case states that no table exists.
      context.destination = std::string("memory:///nothing");
    }
    auto out = validate_insert(context, engine(c.data));
    if (c.error) {
      // Must stop here on failure, because the next lines call error(), which needs a refused
      // result.
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), *c.error);
      EXPECT_THAT(out.error().to_string(), HasSubstr(c.message));
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(context.params.mode, c.mode_after);
    }
  }
}

// Two properties of an existing table bind an insert whatever the caller passes: whether its row
// ids are stable, and the writer feature flags in its manifest.
TEST_F(InsertTest, AppendFollowsTheTablesRowIdsAndWriterFlags) {
  for (bool stable : {false, true}) {
    table_ = testing::memory_table(stable ? "flags-stable" : "flags-plain");
    table_.stable_row_ids = stable;
    ASSERT_TRUE(table_.append({mixed_batch(0, 2)}).has_value());
    InsertContext context;
    context.destination = *table_.open();
    context.params.mode = WriteMode::kAppend;
    // Asks for the opposite of what the table has. With a table of plain row ids the parameter
    // goes in as true and must come out as false, so a validation that left it untouched would
    // fail in both rounds.
    context.params.enable_stable_row_ids = !stable;
    ASSERT_TRUE(validate_insert(context, engine(mixed_schema())).has_value());
    EXPECT_EQ(context.params.enable_stable_row_ids, stable);
  }
  // 63 has the six lowest bits set and must be accepted; 64 is the next bit alone and must be
  // refused. The pair pins the boundary from both sides.
  for (uint64_t flags : {63ull, 64ull}) {
    auto ds = existing_table("writer-flags" + std::to_string(flags));
    // Rebuilds the dataset from its own parts, with the manifest slot left null until the altered
    // copy is ready. The slot must be filled before parts is moved into the new Dataset below.
    Dataset::Parts parts{
        ds->store(),   ds->base(),           ds->uri(),    nullptr,     ds->location(),
        ds->session(), ds->commit_handler(), std::nullopt, std::nullopt};
    // A copy, so the flags change in memory only: neither ds nor the stored table sees them.
    auto manifest = std::make_shared<table::Manifest>(ds->manifest());
    manifest->writer_feature_flags = flags;
    parts.manifest = manifest;
    InsertContext context;
    context.destination = std::make_shared<Dataset>(std::move(parts));
    // Overwrite accepts any schema, which leaves the flags as the thing that decides between the
    // two rounds.
    context.params.mode = WriteMode::kOverwrite;
    auto out = validate_insert(context, engine(mixed_schema()));
    EXPECT_EQ(out.has_value(), flags == 63);
    if (!out) {
      EXPECT_EQ(out.error().kind(), TorvoErrorKind::kNotSupported);
      // The error must report the offending value itself, on a line of its own.
      EXPECT_THAT(out.error().to_string(), HasSubstr("\n Flags: 64"));
    }
  }
}

// resolve_target_bases turns the bases a caller asks for into TargetBase entries with an object
// store each. It also gives ids to bases that a create registers and writes them back into the
// params.
TEST_F(InsertTest, TargetBasesByIdNameOrPath) {
  // Takes the path before the root flag, while BasePath stores the flag before the path; the
  // reordering happens here once instead of in every row.
  auto base = [](uint32_t id, std::optional<std::string> name, std::string path, bool root) {
    return table::BasePath{id, std::move(name), root, std::move(path)};
  };
  // Id 3 has no name, so it can be found only by id or by path. Id 2 is left out on purpose of the
  // map, which gives the unknown-id case a value between two known ones.
  const std::map<uint32_t, table::BasePath> existing = {
      {1, base(1, "hot", "memory:///hot", false)},
      {3, base(3, std::nullopt, "memory:///cold", true)},
  };
  struct Case {
    const char* name;
    bool table_exists;
    WriteMode mode;
    std::optional<std::vector<table::BasePath>> initial;
    std::optional<std::vector<uint32_t>> by_id;
    std::optional<std::vector<std::string>> by_name;
    std::string error;                  // empty: succeeds
    std::vector<uint32_t> target_ids;   // of the result
    std::vector<bool> roots;            // of the result
    std::vector<uint32_t> initial_ids;  // written back
  };
  // Targets keep the order and the duplicates of the request: {3, 1, 3} resolves to {3, 1, 3}. For
  // new bases, id 0 stands for not yet assigned, so {0, 0} becomes {1, 2}, and the name b can
  // already be resolved to 2 in the same call. The next id is fixed before the list is walked: {7,
  // 0} becomes {7, 1}, not {7, 8}, because the explicit 7 does not move the counter.
  const std::vector<Case> cases = {
      {"none asked", true, WriteMode::kAppend, {}, {}, {}, "", {}, {}, {}},
      {"by id in turn",
       true,
       WriteMode::kAppend,
       {},
       std::vector<uint32_t>{3, 1, 3},
       {},
       "",
       {3, 1, 3},
       {true, false, true},
       {}},
      {"by name and by path",
       true,
       WriteMode::kAppend,
       {},
       {},
       std::vector<std::string>{"hot", "memory:///cold"},
       "",
       {1, 3},
       {false, true},
       {}},
      {"unknown name",
       true,
       WriteMode::kAppend,
       {},
       {},
       std::vector<std::string>{"warm"},
       "Base reference 'warm' not found in available bases",
       {},
       {},
       {}},
      {"unknown id",
       true,
       WriteMode::kAppend,
       {},
       std::vector<uint32_t>{2},
       {},
       "Target base ID 2 not found in available bases",
       {},
       {},
       {}},
      {"both lists",
       true,
       WriteMode::kAppend,
       {},
       std::vector<uint32_t>{1},
       std::vector<std::string>{"hot"},
       "Cannot specify both target_base_names_or_paths and target_bases. Use one or the other.",
       {},
       {},
       {}},
      {"new bases outside create",
       true,
       WriteMode::kOverwrite,
       std::vector<table::BasePath>{base(0, "x", "memory:///x", false)},
       {},
       {},
       "Cannot register new bases in Overwrite mode. Only CREATE mode can register new bases.",
       {},
       {},
       {}},
      {"new bases get ids",
       false,
       WriteMode::kCreate,
       std::vector<table::BasePath>{base(0, "a", "memory:///a", false),
                                    base(0, "b", "memory:///b", true)},
       {},
       std::vector<std::string>{"b"},
       "",
       {2},
       {true},
       {1, 2}},
      {"next id is taken before the walk",
       false,
       WriteMode::kCreate,
       std::vector<table::BasePath>{base(7, "a", "memory:///a", false),
                                    base(0, "b", "memory:///b", false)},
       {},
       {},
       "",
       {},
       {},
       {7, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the call changes initial_bases in place and the ids are
    // read back from it further down.
    WriteParams params;
    params.mode = c.mode;
    params.initial_bases = c.initial;
    params.target_bases = c.by_id;
    params.target_base_names_or_paths = c.by_name;
    // A null map stands for a table that does not exist yet, which is the situation of a create.
    auto out = resolve_target_bases(params, c.table_exists ? &existing : nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_THAT(out.error().to_string(), HasSubstr(c.error));
      // A refused case ends here; what the params hold after a refusal is not checked.
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    std::vector<uint32_t> ids;
    std::vector<bool> roots;
    // The result wraps an optional list. value_or turns an absent list into an empty one, so the
    // loop also covers the cases that asked for no target.
    for (const auto& t : out->value_or(std::vector<TargetBase>{})) {
      ids.push_back(t.base_id);
      roots.push_back(t.is_dataset_root);
      EXPECT_TRUE(t.object_store);
    }
    // Asking for no target must give an absent list and not an empty one. That includes the last
    // case, which registers new bases but names none of them as a target.
    EXPECT_EQ(out->has_value(), !c.target_ids.empty());
    EXPECT_EQ(ids, c.target_ids);
    EXPECT_EQ(roots, c.roots);
    std::vector<uint32_t> assigned;
    for (const auto& b : params.initial_bases.value_or(std::vector<table::BasePath>{})) {
      assigned.push_back(b.id);
    }
    // Compares ids by position, so it also checks that the bases keep the order in which the
    // caller listed them.
    EXPECT_EQ(assigned, c.initial_ids);
  }
}

// The file version an insert uses depends on the mode as well as the request: an append has to
// follow the table, while a create or an overwrite may choose.
TEST_F(InsertTest, StorageVersionOfTheContext) {
  struct Case {
    bool exists;
    WriteMode mode;
    std::optional<TorvoFileVersion> requested;
    TorvoFileVersion expected;
  };
  // The existing table is at 2.0. An append that requests 2.1 therefore stays at 2.0, while an
  // overwrite with the same request moves to 2.1. With nothing requested, create and overwrite
  // both give 2.0.
  const std::vector<Case> cases = {
      {false, WriteMode::kCreate, {}, TorvoFileVersion::kV2_0},
      {false, WriteMode::kAppend, TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_1},
      {true, WriteMode::kAppend, TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_0},
      {true, WriteMode::kOverwrite, TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_1},
      {true, WriteMode::kOverwrite, {}, TorvoFileVersion::kV2_0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    std::string uri = "memory:///version" + std::to_string(n++);
    if (c.exists) {
      table_ = testing::memory_table(uri.substr(10));
      ASSERT_TRUE(table_.append({mixed_batch(0, 1)}).has_value());
    }
    WriteParams params;
    params.mode = c.mode;
    params.data_storage_version = c.requested;
    // The URI and the session together must lead the builder to the table made above. The first
    // two cases run before any table is made and use the session of the default-constructed
    // handle.
    params.session = table_.session;
    auto context = InsertBuilder(uri).with_params(params).open_destination();
    ASSERT_TRUE(context.has_value()) << context.error().to_string();
    // Opening a location without a table succeeds and yields a null dataset; only the pointer
    // tells the two situations apart.
    EXPECT_EQ(context->dataset() != nullptr, c.exists);
    EXPECT_EQ(context->storage_version, c.expected);
  }
}

// A refusal has to come before the first write, because a data file left by a refused insert would
// belong to no version of the table.
TEST_F(InsertTest, RefusedInsertsWriteNothing) {
  auto ds = existing_table("refused");
  // Taken after the five rows are in, so the listing already holds the table's own objects and any
  // difference comes from the refused inserts.
  auto before = testing::list_objects(*table_.store);
  // Differs from the table by a column it does not have, which an append must refuse.
  auto extra = with_fields({kId, arrow::Field("extra", arrow::DataType::int8(), true)});
  // Rows that would make a whole data file: the schema is refused before any is written.
  auto extra_rows = arrow::RecordBatch::make(
      extra,
      {arrow::Int64Array::from_values(std::vector<int64_t>{1, 2, 3}),
       arrow::Int8Array::from_values(std::vector<int8_t>{4, 5, 6})},
      arrow::RecordBatchOptions{true, 3});
  ASSERT_TRUE(extra_rows.has_value());
  struct Case {
    const char* name;
    WriteMode mode;
    arrow::SchemaRef data;
    std::vector<arrow::RecordBatch> batches;
    TorvoErrorKind kind;
  };
  // The mismatch is tried with and without rows. With an empty stream there is no batch to
  // examine, so the refusal must come from the schema alone.
  const std::vector<Case> cases = {
      {"create existing", WriteMode::kCreate, mixed_schema(), {mixed_batch(0, 3)},
       TorvoErrorKind::kDatasetAlreadyExists},
      {"append mismatch, no rows", WriteMode::kAppend, extra, {}, TorvoErrorKind::kSchemaMismatch},
      {"append mismatch", WriteMode::kAppend, extra, {*extra_rows},
       TorvoErrorKind::kSchemaMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteParams params;
    params.mode = c.mode;
    params.session = table_.session;
    auto out = InsertBuilder(table_.uri)
                   .with_params(params)
                   .execute_uncommitted(testing::stream_of(c.data, c.batches), engine(c.data));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind);
    // The cases share one table, so this also makes sure that each case starts from the same state
    // as the one before it.
    EXPECT_EQ(testing::list_objects(*table_.store), before);
  }
}

// Values of no bytes cannot be read back from a data file of any version: a table of them is
// refused before a data file or a version is written, whichever version it asks for.
TEST_F(InsertTest, ZeroWidthBinaryIsRefusedBeforeAnyFile) {
  auto schema =
      with_fields({kId, arrow::Field("empty", arrow::DataType::fixed_size_binary(0), true)});
  // The row count is passed explicitly both to the array and to the batch: values of zero bytes
  // need an empty buffer, from which no count could be worked out.
  auto rows = arrow::RecordBatch::make(
      schema,
      {arrow::Int64Array::from_values(std::vector<int64_t>{1, 2}),
       *arrow::FixedSizeBinaryArray::make(0, arrow::Buffer::copy(nullptr, 0), 2)},
      arrow::RecordBatchOptions{true, 2});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  table_ = testing::memory_table("zero_width");
  // All rounds create at the same URI. That works because each leaves the store empty; had one
  // written a table, the next would find it there and fail for another reason than the column
  // type.
  for (TorvoFileVersion version : {TorvoFileVersion::kLegacy, TorvoFileVersion::kV2_0,
                                   TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_3}) {
    SCOPED_TRACE(static_cast<int>(version));
    WriteParams params;
    params.mode = WriteMode::kCreate;
    params.data_storage_version = version;
    params.session = table_.session;
    auto out = InsertBuilder(table_.uri)
                   .with_params(params)
                   .insert_stream(testing::stream_of(schema, {*rows}), engine(schema));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kNotSupported) << out.error().to_string();
    // The message must name the column and its type, so that a caller with many columns can find
    // the one to change.
    EXPECT_NE(out.error().to_string().find("field empty: FixedSizeBinary(0) cannot be written"),
              std::string::npos)
        << out.error().to_string();
    EXPECT_EQ(testing::list_objects(*table_.store), std::vector<std::string>{});
  }
}

// A dictionary column whose value type's name holds colons of its own (dates, times,
// timestamps, decimals, fixed-size binary) has no stored type name that reads back: such a
// column is refused, with the type's name, before anything is written, whether it comes as a
// new table's schema or as a new all-null column of a table, which stays as it was. A
// dictionary of strings still makes a table.
TEST_F(InsertTest, DictionariesWhoseValueTypeNameHoldsColonsAreRefusedBeforeAnyFile) {
  using arrow::DataType;
  // Timestamps appear with and without a time zone, since both spellings must be refused.
  const std::vector<DataType> values = {
      DataType::date32(),
      DataType::date64(),
      DataType::timestamp(arrow::TimeUnit::kMicrosecond, "UTC"),
      DataType::timestamp(arrow::TimeUnit::kSecond),
      DataType::time64(arrow::TimeUnit::kNanosecond),
      DataType::duration(arrow::TimeUnit::kMillisecond),
      DataType::decimal128(10, 2),
      DataType::fixed_size_binary(3),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.to_string());
    const auto type = DataType::dictionary(DataType::int32(), value);
    // Converted directly instead of through engine(), because here the error is the expected
    // result.
    auto schema = Schema::try_from_arrow(*with_fields({kId, arrow::Field("tag", type, true)}));
    ASSERT_FALSE(schema.has_value()) << "a schema it cannot read back was made";
    EXPECT_EQ(schema.error().kind(), TorvoErrorKind::kSchema);
    EXPECT_THAT(schema.error().message(), HasSubstr("Unsupported dictionary type: dict:"));

    // A table of its own for each value type, so the listing and the version are compared with an
    // untouched table each time.
    auto ds = existing_table("dict_column");
    const auto before = testing::list_objects(*table_.store);
    auto added = add_null_columns(ds, {arrow::Field("tag", type, true)});
    ASSERT_FALSE(added.has_value()) << "a column it cannot read back was added";
    EXPECT_EQ(added.error().kind(), TorvoErrorKind::kSchema);
    EXPECT_EQ(testing::list_objects(*table_.store), before);
    // Opened again from the store, because ds would go on showing the version it was opened at
    // even if another had been written.
    ASSERT_OK_AND_ASSIGN(auto reopened, table_.open());
    EXPECT_EQ(reopened->version(), ds->version());
    // The version alone would not show a damaged table, so the rows are read as well.
    EXPECT_TRUE(reopened->read_all({}).has_value());
  }
  auto strings = Schema::try_from_arrow(*with_fields(
      {kId, arrow::Field("tag", DataType::dictionary(DataType::int32(), DataType::utf8()), true)}));
  ASSERT_TRUE(strings.has_value()) << strings.error().to_string();
  // The stored name puts the value type between colons: dict, string, int32, false. A value type
  // whose own name has colons would add parts in the middle, and the pieces could no longer be
  // told apart. Index 1 is the tag column, after id.
  EXPECT_EQ(strings->fields[1].logical_type.text(), "dict:string:int32:false");
}

// A store object supplied by the caller is accepted only together with a commit handler, even
// under the memory scheme, for which commit_handler_for_scheme can supply one.
TEST_F(InsertTest, ACallerMadeStoreNeedsItsOwnCommitHandler) {
  auto handler = table::commit_handler_for_scheme("memory");
  struct Case {
    const char* name;
    std::string uri;
    std::shared_ptr<const table::CommitHandler> handler;
    std::string refusal;  // empty: the table is created
  };
  const std::vector<Case> cases = {
      {"no handler", "memory:///custom", nullptr,
       "when creating a dataset with a custom object store the commit_handler must also be "
       "specified"},
      {"given handler", "memory:///custom", handler, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case. The refused case can then expect it to be wholly empty, and the
    // accepted one can create its table at the same URI.
    auto client = io::InMemoryStore::make();
    WriteParams params;
    params.session = Session::make_default();
    params.commit_handler = c.handler;
    // store_params is optional and has to be given a value before object_store can be set through
    // it.
    params.store_params = io::ObjectStoreParams{};
    params.store_params->object_store =
        std::pair{std::shared_ptr<io::ClientStore>(client), *io::Url::parse("memory:///custom")};
    auto out = InsertBuilder(c.uri).with_params(params).insert_stream(
        testing::stream_of(mixed_schema(), {mixed_batch(0, 4)}), engine(mixed_schema()));
    if (c.refusal.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ((*out)->version(), 1u);
      EXPECT_EQ(*(*out)->count_rows(), 4u);
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(out.error().to_string(), HasSubstr(c.refusal));
    // Refused before anything was written into the caller's store.
    auto store = io::ObjectStore::create(client, *io::Url::parse("memory:///custom"), std::nullopt,
                                         nullptr, false, false, 3);
    // Wraps the same client the builder received, so the listing shows what reached the caller's
    // store and not some other store behind the same URI.
    ASSERT_TRUE(store.has_value());
    EXPECT_THAT(testing::list_objects(**store), ::testing::IsEmpty());
  }
}


// A location that names a DynamoDB-tracked table is refused by name: no handler here could
// commit to it alongside the other writers of that table.
TEST_F(InsertTest, DynamoDbLocationIsRefusedWithoutAHandler) {
  // The second spelling is in upper case and has no query, so the refusal must depend on the
  // scheme alone, compared without regard to case.
  for (const char* uri : {"s3+ddb://bucket/t?ddbTableName=versions", "S3+DDB://bucket/t"}) {
    SCOPED_TRACE(uri);
    WriteParams params;
    params.session = table_.session;
    // Opening is enough to trigger the refusal; no stream or schema is needed.
    auto context = InsertBuilder(uri).with_params(params).open_destination();
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(context.error().to_string().find(
                  "`s3+ddb://` scheme requires `dynamodb` feature to be enabled"),
              std::string::npos)
        << context.error().to_string();
  }
}

}  // namespace
}  // namespace torvo
