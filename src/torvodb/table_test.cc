/*
 * Exercises tables end to end in real directories on disk, after checking the JSON form of column
 * definitions as plain text. A fixture gives its tests an empty directory, a database connected to
 * it and a separate writer, so data can arrive without passing through the table under test. The
 * expected version numbers and row counts build on the commits made earlier in the same test, so
 * adding or moving a commit shifts the later ones. The second half creates tables through the
 * database and checks how modes, settings, store wrappers and option providers combine.
 */
#include "torvodb/table.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <thread>

#include "torvo/dataset/commit/version_listing.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/memory_store.h"
#include "torvodb/connection.h"
#include "torvodb/mirroring_store.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every accepted form reads as its definitions; every other text is refused with the reader's
// description and where it stopped. Keys other than those read are skipped with their values,
// whatever the values hold.
TEST(TableDefinitionTest, ReadsEveryAcceptedFormAndRefusesTheRest) {
  // A case with a value in expected is compared by value and its error text is not looked at; a
  // case with nullopt must match the error text exactly, position included.
  struct Case {
    std::string json;
    std::optional<std::vector<ColumnDefinition>> expected;  // nullopt: refused
    std::string error = {};                                 // the refusal's text
  };
  const ColumnDefinition physical{PhysicalColumn{}};
  // An absent dest_column and one written as null both read as nullopt, so this one value serves
  // the object form that leaves the key out and the array form that spells it as null.
  const ColumnDefinition embed{EmbeddingDefinition{"text", std::nullopt, "e"}};
  const ColumnDefinition embed_dest{EmbeddingDefinition{"text", "vec", "e"}};
  // Positions count from 1 and name the last character the reader took in: in [{"kind":7}] the 7
  // is the tenth character, and a refused variant name is reported at its closing quote. A key
  // that is read may stand only once, while a skipped key may repeat. The last case nests 200
  // lists and is refused at the 128th opening bracket, long before a closing one is reached.
  const Case cases[] = {
      {"[]", std::vector<ColumnDefinition>{}},
      {" \n[{\"kind\":\"Physical\"}]\t", std::vector{physical}},
      {R"([["Physical"]])", std::vector{physical}},
      {R"([{"kind":{"Physical":null}}])", std::vector{physical}},
      {R"([{"kind":"Physical","extra":[1,2]}])", std::vector{physical}},
      {R"([{"kind":"Physical","extra":{"a":1,"a":2}}])", std::vector{physical}},
      {R"([{"x":1,"kind":"Physical","x":2}])", std::vector{physical}},
      {R"([{"kind":{"Embedding":{"source_column":"text","embedding_name":"e"}}}])",
       std::vector{embed}},
      {R"([{"kind":{"Embedding":["text",null,"e"]}}])", std::vector{embed}},
      {R"([{"kind":{"Embedding":{"source_column":"text","dest_column":"vec","embedding_name":"e","x":1}}}])",
       std::vector{embed_dest}},
      {R"([{"kind":{"Embedding":{"source_column":"text","embedding_name":"e","x":{"k":1,"k":1}}}}])",
       std::vector{embed}},
      {R"([{"kind":"Embedding"}])", std::nullopt,
       "invalid type: unit variant, expected newtype variant at line 1 column 20"},
      {R"([{"kind":"Other"}])", std::nullopt,
       "unknown variant `Other`, expected `Physical` or `Embedding` at line 1 column 16"},
      {R"([{"kind":{"Other":null}}])", std::nullopt,
       "unknown variant `Other`, expected `Physical` or `Embedding` at line 1 column 17"},
      {R"([{"kind":7}])", std::nullopt,
       "invalid type: integer `7`, expected enum ColumnKind at line 1 column 10"},
      {R"([{"kind":{"Physical":1}}])", std::nullopt,
       "invalid type: integer `1`, expected unit at line 1 column 22"},
      {R"([{"kind":{"Physical":null,"Embedding":null}}])", std::nullopt,
       "expected value at line 1 column 25"},
      {R"([{}])", std::nullopt, "missing field `kind` at line 1 column 3"},
      {"[\n  {\"kind\": \"Physical\"},\n  {}\n]", std::nullopt,
       "missing field `kind` at line 3 column 4"},
      {R"([{"kind":"Physical","kind":"Physical"}])", std::nullopt,
       "duplicate field `kind` at line 1 column 26"},
      {R"([5])", std::nullopt,
       "invalid type: integer `5`, expected struct ColumnDefinition at line 1 column 2"},
      {R"([[]])", std::nullopt,
       "invalid length 0, expected struct ColumnDefinition with 1 element at line 1 column 3"},
      {R"([["Physical","Physical"]])", std::nullopt, "trailing characters at line 1 column 13"},
      {R"([{"kind":{"Embedding":{"source_column":"text"}}}])", std::nullopt,
       "missing field `embedding_name` at line 1 column 46"},
      {R"([{"kind":{"Embedding":{"source_column":"a","source_column":"b","embedding_name":"e"}}}])",
       std::nullopt, "duplicate field `source_column` at line 1 column 58"},
      {R"([{"kind":{"Embedding":{"source_column":1,"embedding_name":"e"}}}])", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"([{"kind":{"Embedding":"x"}}])", std::nullopt,
       "invalid type: string \"x\", expected struct EmbeddingDefinition at line 1 column 25"},
      {R"([{"kind":{"Embedding":["text","e"]}}])", std::nullopt,
       "invalid length 2, expected struct EmbeddingDefinition with 3 elements at line 1 column 34"},
      {R"([] x)", std::nullopt, "trailing characters at line 1 column 4"},
      {R"([{"kind":"Physical"},])", std::nullopt, "expected value at line 1 column 21"},
      {R"([{"kind":"Physical"})", std::nullopt, "EOF while parsing a list at line 1 column 20"},
      {R"({"kind":"Physical"})", std::nullopt,
       "invalid type: map, expected a sequence at line 1 column 19"},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt,
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = column_definitions_from_json(c.json);
    if (c.expected) {
      // The assertion has to come before the dereference below. When it fails it leaves the whole
      // test body, so the cases after the failing one do not run.
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(TableDefinitionTest, WritesTheCompactFormAndReadsItBack) {
  std::vector<ColumnDefinition> defs{{PhysicalColumn{}},
                                     {EmbeddingDefinition{"text", std::nullopt, "e"}}};
  const std::string text = *column_definitions_to_json(defs);
  // The writer spells out a missing dest_column as null instead of leaving the key out, and puts
  // no spaces between tokens. The reader takes both spellings, but a stored text compared byte for
  // byte would notice a change here.
  EXPECT_EQ(
      text,
      R"([{"kind":"Physical"},{"kind":{"Embedding":{"source_column":"text","dest_column":null,"embedding_name":"e"}}}])");
  EXPECT_EQ(*column_definitions_from_json(text), defs);

  arrow::Schema schema(std::vector<arrow::Field>{arrow::Field("a", arrow::DataType::int64(), true),
                                                 arrow::Field("b", arrow::DataType::utf8(), true)});
  // The definitions travel inside the Arrow schema: to_schema produces a schema from which
  // from_schema can rebuild them, and two plain fields come back as two definitions.
  auto def = TableDefinition::from_physical_schema(schema);
  auto stored = *def.to_schema();
  auto back = TableDefinition::from_schema(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->column_definitions.size(), 2u);
  // The definitions are read from the schema metadata under this key. Broken JSON there surfaces
  // as a runtime error that puts its own prefix before the reader's unchanged text, position
  // included.
  auto broken = TableDefinition::from_schema(
      schema.with_metadata({{std::string(kColumnDefinitionsKey), "[{\"kind\":7}]"}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::kRuntime);
  EXPECT_EQ(broken.error().to_string(),
            "Runtime error: Failed to deserialize column definitions: invalid type: integer `7`, "
            "expected enum ColumnKind at line 1 column 10");
}

class NativeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test processes that run at the same time
    // out of each other's directories.
    dir = fs::temp_directory_path() /
          ("torvodb_table_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left this directory behind, and a process id can
    // come round again. Old versions found here would shift the version numbers the tests expect.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The database finds a table called runs in the directory runs.torvo, so the writer's path and
    // the default name in open() must stay in step.
    writer = torvo::testing::local_table((dir / "runs.torvo").string());
    ConnectRequest request;
    request.uri = dir.string();
    auto conn = connect(request);
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use db
    // without checking it for null.
    ASSERT_TRUE(conn) << conn.error().to_string();
    db = conn->database;
  }
  void TearDown() override { fs::remove_all(dir); }

  // An ASSERT macro returns without a value and cannot be used in a function that returns one. A
  // failure is therefore recorded with EXPECT and handed on as null, and callers check the pointer
  // before they use it.
  std::shared_ptr<NativeTable> open(const std::string& name = "runs") {
    auto table = db->open_table({.name = name});
    EXPECT_TRUE(table) << table.error().to_string();
    return table ? *table : nullptr;
  }

  fs::path dir;
  // Commits straight to the table's directory, as another process would. A table that is already
  // open has to find these versions by itself.
  torvo::testing::TestTable writer;
  std::shared_ptr<ListingDatabase> db;
};

TEST_F(NativeTableTest, OpensByNameAndRefusesMissingOrBadNames) {
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 10)}));
  auto table = open();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->to_string(), "NativeTable(runs, uri=" + (dir / "runs.torvo").string() +
                                    ", read_consistency_interval=None)");
  EXPECT_EQ(table->id(), "runs");
  EXPECT_EQ(*table->count_rows(), 10u);
  EXPECT_EQ(*db->table_names({}), std::vector<std::string>{"runs"});

  auto missing = db->open_table({.name = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kTableNotFound);
  EXPECT_EQ(missing.error().to_string(), "Table 'nope' was not found");
  // The space makes the name invalid, and the error differs from the one for a well-formed name
  // that has no table.
  auto bad = db->open_table({.name = "a b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidTableName);
  // The name is valid and its table exists, so the refusal comes from the namespace path alone:
  // with a namespace, the place of the table is not derived from its name.
  auto ns = db->open_table({.name = "runs", .namespace_path = {"x"}});
  EXPECT_EQ(ns.error().to_string(),
            "Invalid input, Location must be provided when namespace is not empty");
  // An explicit location is opened without checking the name.
  auto located = db->open_table({.name = "any name", .location = (dir / "runs.torvo").string()});
  EXPECT_TRUE(located);
}

TEST_F(NativeTableTest, DamagedTableFailsAloneWithTheEngineText) {
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 3)}));
  // A healthy neighbour in the same database directory, opened after the damage to show that one
  // unreadable table does not keep the database from serving the others.
  auto other = torvo::testing::local_table((dir / "other.torvo").string());
  ASSERT_TRUE(other.append({torvo::testing::mixed_batch(0, 4)}));
  // Each manifest in the directory is cut, so there is no older readable version that an open
  // could fall back to.
  for (const auto& entry : fs::directory_iterator(dir / "runs.torvo" / "_versions")) {
    fs::resize_file(entry.path(), 7);  // cut every manifest
  }
  auto damaged = db->open_table({.name = "runs"});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), ErrorKind::kTorvo);
  EXPECT_TRUE(damaged.error().to_string().starts_with("torvo error: "));
  auto fine = open("other");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine->count_rows(), 4u);
}

TEST_F(NativeTableTest, CheckoutPinsAndLatestFollows) {
  // Three appends of five rows give versions 1 to 3 with 5, 10 and 15 rows, which is why version 2
  // counts 10 below.
  for (int v = 0; v < 3; ++v) ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(v * 5, 5)}));
  auto table = open();
  ASSERT_TRUE(table);
  EXPECT_EQ(*table->version(), 3u);
  ASSERT_TRUE(table->checkout(2));
  EXPECT_EQ(*table->version(), 2u);
  EXPECT_EQ(*table->count_rows(), 10u);
  // A pinned table refuses writes before any work is done. The same text comes back from the
  // delete, update and column operations tested further down.
  EXPECT_EQ(table->ensure_mutable().error().to_string(),
            "Invalid input, table cannot be modified when a specific version is checked out");
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(100, 1)}));  // another writer
  EXPECT_EQ(*table->version(), 2u);
  // A checkout of a version that does not exist must leave the existing pin in place, and not drop
  // it or move to the latest version.
  EXPECT_FALSE(table->checkout(99));
  EXPECT_EQ(*table->version(), 2u);
  // Clears the pin as well as moving forward: the table now sees version 4, which the other writer
  // added, and may be modified again.
  ASSERT_TRUE(table->checkout_latest());
  EXPECT_EQ(*table->version(), 4u);
  EXPECT_TRUE(table->ensure_mutable());

  auto versions = table->list_versions();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 4u);
  // The list runs from the oldest version to the newest, so the entry at index i is version i + 1
  // and back() is the latest.
  for (size_t i = 0; i < versions->size(); ++i) EXPECT_EQ((*versions)[i].version, i + 1);
  // The metadata values are text, not numbers. Three appends of five rows and one of a single row
  // make 16 rows, in one fragment for each append.
  EXPECT_EQ(versions->back().metadata.at("total_rows"), "16");
  EXPECT_EQ(versions->back().metadata.at("total_fragments"), "4");

  auto def = table->table_definition();
  ASSERT_TRUE(def) << def.error().to_string();
  // One definition is expected for each field of the schema, so the two lists can be walked side
  // by side.
  EXPECT_EQ(def->column_definitions.size(), static_cast<size_t>(def->schema.num_fields()));
  EXPECT_EQ(table->prewarm_data({}).error().to_string(),
            "TorvoDBError: not supported: prewarm_data is currently only supported on remote "
            "tables.");
}

// The table's version list is the engine's summary of each version: the same counts and
// commit times, and a commit time past what the clock holds reads as the epoch, not as a time
// wrapped round to before it.
TEST_F(NativeTableTest, VersionsAreListedWithTheEnginesSummaryOfEach) {
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 5)}));
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(5, 3)}));
  // One nanosecond more than a signed 64-bit count can hold, and so the smallest value that must
  // read as the epoch. It is set after two ordinary appends, so that only the third version
  // carries it.
  writer.commit_timestamp_nanos =
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(8, 1)}));
  auto table = open();
  ASSERT_TRUE(table);
  auto versions = table->list_versions();
  ASSERT_TRUE(versions) << versions.error().to_string();
  // Opens the same directory again through the engine, so the expected summaries do not come from
  // the table being tested.
  auto ds = writer.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  auto infos = torvo::commit::version_infos(**ds);
  ASSERT_TRUE(infos.has_value()) << infos.error().to_string();
  ASSERT_EQ(versions->size(), 3u);
  ASSERT_EQ(infos->size(), 3u);
  for (size_t i = 0; i < versions->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*versions)[i].version, i + 1);
    EXPECT_EQ((*versions)[i].version, (*infos)[i].version);
    EXPECT_EQ((*versions)[i].timestamp, (*infos)[i].timestamp);
    EXPECT_EQ((*versions)[i].metadata, (*infos)[i].metadata);
  }
  // Guards the check after it: an ordinary commit must keep its real time, or a reader that
  // answered the epoch for all versions would pass unnoticed.
  EXPECT_GT((*versions)[0].timestamp.time_since_epoch().count(), 0);
  EXPECT_EQ((*versions)[2].timestamp.time_since_epoch().count(), 0);
  // The unusable commit time does not cost the version the rest of its summary: 5 + 3 + 1 rows are
  // still reported.
  EXPECT_EQ((*versions)[2].metadata.at("total_rows"), "9");
}

// Another kind of table: it hands every operation to a native one and is not one itself.
class ForwardingTable final : public BaseTable {
 public:
  // The inner table must not be null, because the forwarding methods dereference it without a
  // check.
  explicit ForwardingTable(std::shared_ptr<const BaseTable> inner) : t_(std::move(inner)) {}
  using Plan = Result<query::exec::ExecutionPlanRef>;
  using Options = std::optional<std::map<std::string, std::string>>;
  // Adds its own wrapping text, so a failure traced in a loop over several tables shows which of
  // them was in use.
  std::string to_string() const override { return "Forwarding(" + t_->to_string() + ")"; }
  std::string debug_string() const override { return t_->debug_string(); }
  // The one answer that must not be forwarded: passing on the inner table's would make the wrapper
  // pass for a native table. The method is const, so the std::any holds a pointer to const, and a
  // cast has to name exactly that type.
  std::any as_any() const override { return this; }
  // The accessors that return references hand out the inner table's own objects. They stay valid
  // as long as something keeps that table alive, which this wrapper does through its shared
  // pointer.
  const std::string& name() const override { return t_->name(); }
  const std::vector<std::string>& namespace_path() const override { return t_->namespace_path(); }
  const std::string& id() const override { return t_->id(); }
  Result<arrow::Schema> schema() const override { return t_->schema(); }
  Result<uint64_t> count_rows(const std::optional<std::string>& f = std::nullopt) const override {
    return t_->count_rows(f);
  }
  Result<uint64_t> count_rows(const query::ExprRef& f) const override { return t_->count_rows(f); }
  Plan create_plan(const TableQuery& q, const QueryRunOptions& o) const override {
    return t_->create_plan(q, o);
  }
  Result<query::exec::SendableRecordBatchStream> query(const TableQuery& q,
                                                       const QueryRunOptions& o) const override {
    return t_->query(q, o);
  }
  Result<std::string> explain_plan(const TableQuery& q, bool v) const override {
    return t_->explain_plan(q, v);
  }
  Result<std::string> analyze_plan(const TableQuery& q, const QueryRunOptions& o) const override {
    return t_->analyze_plan(q, o);
  }
  // Requests taken by value are moved on, so the data they carry is handed over without another
  // copy. Those taken by reference are passed through as they are.
  Result<AddOutcome> add(AddRequest r) const override { return t_->add(std::move(r)); }
  Result<TableDeleteResult> delete_rows(const std::string& p) const override {
    return t_->delete_rows(p);
  }
  Result<TableUpdateResult> update(const UpdateRequest& r) const override { return t_->update(r); }
  Result<void> create_index(CreateIndexRequest r) const override {
    return t_->create_index(std::move(r));
  }
  Result<std::vector<IndexDescription>> list_indices() const override {
    return t_->list_indices();
  }
  Result<void> drop_index(const std::string& n) const override { return t_->drop_index(n); }
  Result<void> prewarm_index(const std::string& n) const override { return t_->prewarm_index(n); }
  Result<void> prewarm_data(const std::vector<std::string>& c) const override {
    return t_->prewarm_data(c);
  }
  Result<std::optional<IndexStatistics>> index_stats(const std::string& n) const override {
    return t_->index_stats(n);
  }
  Result<MergeResult> merge_insert(const MergeInsertRequest& r,
                                   std::shared_ptr<const RecordBatchSource> s) const override {
    return t_->merge_insert(r, std::move(s));
  }
  TableTagHandle tags() const override { return t_->tags(); }
  Result<OptimizeStatistics> optimize(OptimizeRequest r) const override {
    return t_->optimize(std::move(r));
  }
  Result<uint64_t> add_columns(
      const std::vector<std::pair<std::string, std::string>>& c) const override {
    return t_->add_columns(c);
  }
  Result<uint64_t> alter_columns(const std::vector<torvo::ColumnAlteration>& a) const override {
    return t_->alter_columns(a);
  }
  Result<uint64_t> drop_columns(const std::vector<std::string>& p) const override {
    return t_->drop_columns(p);
  }
  Result<uint64_t> version() const override { return t_->version(); }
  Result<void> checkout(uint64_t v) const override { return t_->checkout(v); }
  Result<void> checkout_tag(const std::string& tag) const override { return t_->checkout_tag(tag); }
  Result<void> checkout_latest() const override { return t_->checkout_latest(); }
  Result<void> restore() const override { return t_->restore(); }
  Result<std::vector<TableVersion>> list_versions() const override { return t_->list_versions(); }
  Result<TableDefinition> table_definition() const override { return t_->table_definition(); }
  const std::string& uri() const override { return t_->uri(); }
  Options storage_options() const override { return t_->storage_options(); }
  Options initial_storage_options() const override { return t_->initial_storage_options(); }
  Result<Options> latest_storage_options() const override { return t_->latest_storage_options(); }
  Result<void> wait_for_index(const std::vector<std::string>& n,
                              std::chrono::nanoseconds timeout) const override {
    return t_->wait_for_index(n, timeout);
  }
  Result<TableStats> stats() const override { return t_->stats(); }
  Plan create_insert_exec(query::exec::ExecutionPlanRef input,
                          torvo::WriteParams params) const override {
    return t_->create_insert_exec(std::move(input), std::move(params));
  }

 private:
  // Shares ownership with whoever else holds the table. State such as a pinned version is
  // therefore the inner table's own and is seen through all its handles.
  std::shared_ptr<const BaseTable> t_;
};

TEST_F(NativeTableTest, OperationsReachTheNativeTableAndAsAnyTellsItApart) {
  for (int v = 0; v < 2; ++v) ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(v * 5, 5)}));
  std::shared_ptr<NativeTable> native = open();
  ASSERT_TRUE(native);
  const std::shared_ptr<const BaseTable> ops = native;
  const auto other = std::make_shared<const ForwardingTable>(ops);

  const std::any found = ops->as_any();
  // The pointer form of any_cast answers null when the stored type differs, where the value form
  // would throw. It matches the exact type only and knows nothing of base classes, hence the const
  // in the type named here.
  const auto* const* as_native = std::any_cast<const NativeTable*>(&found);
  ASSERT_NE(as_native, nullptr);
  EXPECT_EQ(*as_native, native.get());
  const std::any other_found = other->as_any();
  EXPECT_EQ(std::any_cast<const NativeTable*>(&other_found), nullptr);
  EXPECT_NE(std::any_cast<const ForwardingTable*>(&other_found), nullptr);

  // Through the operations alone, a pin reaches the native table's holder and guards its writes.
  for (const BaseTable* table : {ops.get(), static_cast<const BaseTable*>(other.get())}) {
    SCOPED_TRACE(table->to_string());
    EXPECT_EQ(table->name(), "runs");
    EXPECT_EQ(table->uri(), (dir / "runs.torvo").string());
    ASSERT_TRUE(table->checkout(1));
    // The pin is set through the interface but read back through the native handle, which shows
    // that the two share one state.
    EXPECT_EQ(*native->version(), 1u);
    EXPECT_EQ(*table->count_rows(), 5u);
    auto pinned = table->delete_rows("true");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().kind(), ErrorKind::kInvalidInput);
    // The filter "true" matches all rows, so a delete that slipped through the guard would show up
    // here as a count of 0.
    EXPECT_EQ(*native->count_rows(), 5u);
    ASSERT_TRUE(table->checkout_latest());
    EXPECT_EQ(*table->version(), 2u);
    EXPECT_EQ(*table->count_rows(), 10u);
  }
}

TEST_F(NativeTableTest, DeleteCommitsOneVersionAndRefusesACheckedOutTable) {
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 10)}));
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(10, 10)}));
  auto table = open();
  ASSERT_TRUE(table);
  // Rows 0 to 9 and 10 to 19 lie in separate appends, so this range takes five rows from each, yet
  // both parts land in the single version 3.
  auto deleted = table->delete_rows("id >= 5 AND id < 15");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->num_deleted_rows, 10u);
  EXPECT_EQ(deleted->version, 3u);
  EXPECT_EQ(*table->version(), 3u);
  EXPECT_EQ(*table->count_rows(), 10u);
  EXPECT_EQ(*table->count_rows("id < 5 OR id >= 15"), 10u);
  // A delete that matches no row succeeds and still commits: the version goes from 3 to 4 although
  // the rows stay the same.
  auto none = table->delete_rows("id > 100");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_deleted_rows, 0u);
  EXPECT_EQ(none->version, 4u);

  // A filter that names an unknown column fails before anything is committed, unlike the filter
  // above that merely matches nothing.
  auto bad = table->delete_rows("missing = 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kTorvo);
  EXPECT_EQ(*table->version(), 4u);

  ASSERT_TRUE(table->checkout(2));
  auto pinned = table->delete_rows("id = 1");
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().to_string(),
            "Invalid input, table cannot be modified when a specific version is checked out");
  ASSERT_TRUE(table->checkout_latest());
  EXPECT_EQ(*table->version(), 4u);
  EXPECT_EQ(*table->count_rows(), 10u);
  // Version 2 still holds every row.
  ASSERT_TRUE(table->checkout(2));
  EXPECT_EQ(*table->count_rows(), 20u);
}

TEST_F(NativeTableTest, UpdateCommitsOneVersionAndRefusesACheckedOutTable) {
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 10)}));
  auto table = open();
  ASSERT_TRUE(table);
  // An assigned value is an SQL expression and not a literal, so a string needs its own quotes
  // inside the C++ string. Of the ids 0 to 9, six are 4 or more.
  auto updated = table->update({.filter = "id >= 4", .assignments = {{"name", "'changed'"}}});
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->num_updated_rows, 6u);
  EXPECT_EQ(updated->version, 2u);
  EXPECT_EQ(*table->version(), 2u);
  EXPECT_EQ(*table->count_rows("name = 'changed'"), 6u);
  EXPECT_EQ(*table->count_rows(), 10u);

  // With no filter the update would apply to the whole table, so the unknown column is the only
  // thing left to refuse.
  auto bad = table->update({.filter = std::nullopt, .assignments = {{"missing", "1"}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("Column 'missing' does not exist"), std::string::npos);
  // An empty list of assignments is an error and not a silent success, so neither of these two
  // calls adds a version.
  auto none = table->update({.filter = "id = 1", .assignments = {}});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("No updates provided"), std::string::npos);
  EXPECT_EQ(*table->version(), 2u);

  ASSERT_TRUE(table->checkout(1));
  auto pinned = table->update({.filter = std::nullopt, .assignments = {{"name", "'x'"}}});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().to_string(),
            "Invalid input, table cannot be modified when a specific version is checked out");
  // Version 1 was written before the update and keeps its old values, since an update commits a
  // new version and leaves earlier ones readable.
  EXPECT_EQ(*table->count_rows("name = 'changed'"), 0u);
}

TEST_F(NativeTableTest, SchemaChangesCommitAVersionEachAndRefuseACheckedOutTable) {
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 10)}));
  auto table = open();
  ASSERT_TRUE(table);
  // The append made version 1. Each successful change from here on returns the version it
  // committed, so the numbers climb from 2 to 7 in the order of the calls.
  auto dropped = table->drop_columns({"values"});
  ASSERT_TRUE(dropped) << dropped.error().to_string();
  EXPECT_EQ(*dropped, 2u);
  // The column is found by its old name, and the empty members leave its nullability and type as
  // they are. The later steps have to use the new name.
  auto renamed = table->alter_columns(
      {{.path = "score", .rename = "points", .nullable = {}, .data_type = {}}});
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(*renamed, 3u);
  auto added = table->add_null_columns({arrow::Field("flag", arrow::DataType::boolean(), true)});
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 4u);
  auto schema = table->schema();
  ASSERT_TRUE(schema);
  std::vector<std::string> names;
  for (const auto& f : schema->fields()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "points", "flag"}));
  // The new column is null in all ten rows and rules none of them out, so the 8 comes from points:
  // a row where the comparison is false or null does not count.
  EXPECT_EQ(*table->count_rows("flag IS NULL AND points >= 0"), 8u);
  // The pair is the new column's name and the SQL expression that computes it from the columns
  // already there.
  auto computed = table->add_columns({{"id_plus", "id + 1"}});
  ASSERT_TRUE(computed) << computed.error().to_string();
  EXPECT_EQ(*computed, 5u);
  EXPECT_EQ(*table->count_rows("id_plus = id + 1"), 10u);

  // Columns the caller computes: from each batch of rows, or as one stream in table order.
  auto doubled_schema = arrow::Schema::make({arrow::Field("id_twice", arrow::DataType::int64(), true)});
  // The function is called with batches that hold the columns named in the last argument, here
  // just id, and returns the new column for the same rows. The values are matched to the rows by
  // position, so the output must keep both the order and the number of rows.
  auto by_function = table->add_columns_by_function(
      [&](const arrow::RecordBatch& rows) -> torvo::Result<arrow::RecordBatch> {
        const auto& ids = rows.column_by_name("id")->as<arrow::Int64Array>();
        std::vector<int64_t> out;
        for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i) * 2);
        // This constructor does not check that the schema, the columns and the row count agree, so
        // the code calling it has to make sure they do.
        return arrow::RecordBatch::make_unchecked(doubled_schema,
                                                  {arrow::Int64Array::from_values(out)},
                                                  rows.num_rows());
      },
      doubled_schema, std::vector<std::string>{"id"});
  ASSERT_TRUE(by_function) << by_function.error().to_string();
  EXPECT_EQ(*by_function, 6u);
  EXPECT_EQ(*table->count_rows("id_twice = id * 2"), 10u);
  auto tag_schema = arrow::Schema::make({arrow::Field("tag", arrow::DataType::int64(), true)});
  std::vector<int64_t> tags;
  for (int64_t i = 0; i < 10; ++i) tags.push_back(100 + i);
  // The stream carries no key to join on. Its rows are laid beside the table's in order, so it
  // must supply exactly as many as the table holds.
  auto from_stream = table->add_columns_from_stream(torvo::testing::stream_of(
      tag_schema, {arrow::RecordBatch::make_unchecked(
                      tag_schema, {arrow::Int64Array::from_values(tags)}, 10)}));
  ASSERT_TRUE(from_stream) << from_stream.error().to_string();
  EXPECT_EQ(*from_stream, 7u);
  EXPECT_EQ(*table->count_rows("tag >= 100"), 10u);
  // A stream one row short is refused and commits nothing.
  auto short_stream = table->add_columns_from_stream(torvo::testing::stream_of(
      arrow::Schema::make({arrow::Field("late", arrow::DataType::int64(), true)}),
      {arrow::RecordBatch::make_unchecked(
          arrow::Schema::make({arrow::Field("late", arrow::DataType::int64(), true)}),
          {arrow::Int64Array::from_values(std::vector<int64_t>(9, 1))}, 9)}));
  ASSERT_FALSE(short_stream);
  // Still the version of the last successful call: neither the short stream above nor the failed
  // drop below leaves a version behind.
  EXPECT_EQ(*table->version(), 7u);

  auto bad = table->drop_columns({"nope"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("Column nope does not exist in the dataset"),
            std::string::npos);
  EXPECT_EQ(*table->version(), 7u);
  ASSERT_TRUE(table->checkout(2));
  auto pinned = table->drop_columns({"name"});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().to_string(),
            "Invalid input, table cannot be modified when a specific version is checked out");
}

TEST_F(NativeTableTest, StorageOptionsComeFromTheDatabaseAndTheRequest) {
  ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(0, 2)}));
  auto plain = open();
  ASSERT_TRUE(plain);
  // Without options from either side the answer is an absent value and not an empty map. The
  // latest options are wrapped in a Result as well, hence the extra dereference in the next line.
  EXPECT_FALSE(plain->initial_storage_options());
  EXPECT_FALSE(*plain->latest_storage_options());

  ConnectRequest request;
  request.uri = "file://" + dir.string();
  request.storage_options = {{"a", "1"}, {"b", "2"}};
  auto conn = connect(request);
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The request's options are laid over the database's key by key: a is given by both and takes
  // the request's 9, while b is kept from the connection.
  auto table = conn->database->open_table({.name = "runs", .storage_options = {{"a", "9"}}});
  ASSERT_TRUE(table) << table.error().to_string();
  auto initial = (*table)->initial_storage_options();
  ASSERT_TRUE(initial);
  EXPECT_EQ(*initial, (std::map<std::string, std::string>{{"a", "9"}, {"b", "2"}}));
  // Two dereferences are needed, one for the Result and one for the optional in it. No provider is
  // set here, so the latest options are just the initial ones.
  EXPECT_EQ(**(*table)->latest_storage_options(), *initial);
}

TEST_F(NativeTableTest, TagsNameVersionsAndCheckoutFollowsThem) {
  for (int v = 0; v < 3; ++v) ASSERT_TRUE(writer.append({torvo::testing::mixed_batch(v, 1)}));
  auto table = open();
  auto tags = table->tags();
  // Creating never moves an existing tag: the second create fails even though version 3 exists,
  // and only update points the name elsewhere.
  ASSERT_TRUE(tags.create("stable", 2));
  EXPECT_EQ(
      tags.create("stable", 3).error().to_string(),
      "torvo error: " + torvo::TorvoError::ref_conflict("tag stable already exists").to_string());
  EXPECT_EQ(*tags.get_version("stable"), 2u);
  ASSERT_TRUE(tags.update("stable", 3));
  EXPECT_EQ(*tags.get_version("stable"), 3u);
  EXPECT_EQ(tags.list()->size(), 1u);
  // Two different refusals: the first names a version the table does not have, the second is not
  // an acceptable tag name although version 1 exists.
  EXPECT_FALSE(tags.create("stable2", 99));
  EXPECT_FALSE(tags.create(".x", 1));
  // Pins the table to the version the tag names at this moment, which is 3 because of the update
  // above. The table then goes back to the latest version before the tag is removed.
  ASSERT_TRUE(table->checkout_tag("stable"));
  EXPECT_EQ(*table->version(), 3u);
  ASSERT_TRUE(table->checkout_latest());
  ASSERT_TRUE(tags.remove("stable"));
  EXPECT_FALSE(tags.get_version("stable"));
  // Removing a tag that is no longer there is an error and not a no-op, so a caller that may
  // remove twice has to expect the failure.
  EXPECT_FALSE(tags.remove("stable"));
}

TEST(IntervalTextTest, ShortestSeconds) {
  EXPECT_EQ(interval_seconds_text(5s), "5");
  EXPECT_EQ(interval_seconds_text(0s), "0");
  // Trailing zeros are dropped, and so is the decimal point when nothing follows it.
  EXPECT_EQ(interval_seconds_text(250ms), "0.25");
  EXPECT_EQ(interval_seconds_text(1500ms), "1.5");
  // The seconds need 18 significant digits here, more than a 64-bit float can hold, so this text
  // has to be built from the whole nanoseconds.
  EXPECT_EQ(interval_seconds_text(std::chrono::nanoseconds(100000000000000001)),
            "100000000.000000001");
  // The display's: the seconds as a 64-bit float, in its shortest plain decimal (never an
  // exponent, no digits the float does not hold).
  EXPECT_EQ(interval_float_seconds_text(5s), "5");
  EXPECT_EQ(interval_float_seconds_text(1500ms), "1.5");
  // Common float formatting would switch to 1e-09 for a value this small, so the plain form has to
  // be asked for.
  EXPECT_EQ(interval_float_seconds_text(1ns), "0.000000001");
  EXPECT_EQ(interval_float_seconds_text(std::chrono::nanoseconds(100000000000000001)),
            "100000000");
  // The exact value is 9223372036.854775807 seconds. The shortest decimal that reads back as the
  // same float ends in 776.
  EXPECT_EQ(interval_float_seconds_text(std::chrono::nanoseconds(INT64_MAX)),
            "9223372036.854776");
}

}  // namespace
}  // namespace torvodb

namespace torvodb {
namespace {

// Reuses the parent fixture's directory and database, but its tests make their tables through the
// database instead of the writer. The table called runs is therefore not part of them.
class CreateTableTest : public NativeTableTest {
 protected:
  std::shared_ptr<const RecordBatchSource> rows(int64_t start, int64_t n) {
    return std::make_shared<BatchListSource>(
        std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(start, n)});
  }
  // The rows start at id 0 and the request holds only a name, data and a mode. Tests that need a
  // location, a namespace or write parameters set them on the returned value.
  TableCreationRequest request(const std::string& name, int64_t n,
                               TableCreationMode mode = TableCreationMode::create()) {
    TableCreationRequest r;
    r.name = name;
    r.data = rows(0, n);
    r.mode = std::move(mode);
    return r;
  }
};

TEST_F(CreateTableTest, CreatesVersionOneAndHandlesAnExistingTableByMode) {
  auto created = db->create_table(request("spectra", 5));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(*(*created)->version(), 1u);
  EXPECT_EQ(*(*created)->count_rows(), 5u);
  EXPECT_TRUE(fs::is_directory(dir / "spectra.torvo"));
  auto ds = *(*created)->dataset().get();
  // Creation writes this default into the table's own configuration. It is stored with the
  // manifest, so it is there for later readers of the table too.
  EXPECT_EQ(ds->manifest().config.at("torvo.auto_cleanup.interval"), "20");

  auto again = db->create_table(request("spectra", 3));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Table 'spectra' already exists");

  // When the table exists this mode opens it and leaves the supplied rows aside: the count stays
  // 5, not 3 or 8.
  auto opened = db->create_table(request("spectra", 3, TableCreationMode::open_existing()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*(*opened)->count_rows(), 5u);

  TableCreationRequest other_schema;
  other_schema.name = "spectra";
  other_schema.mode = TableCreationMode::open_existing();
  // Keeps the first column only. The rows offered to an existing table are not written, but their
  // schema must still match the table's.
  auto narrow = torvo::testing::mixed_batch(0, 2).project({0}).value();
  other_schema.data = std::make_shared<SingleBatchSource>(narrow);
  auto mismatch = db->create_table(std::move(other_schema));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "Schema Error: Provided schema does not match existing table schema");

  // Overwriting adds a version to the same table and does not start over, so the result is version
  // 2 and not a new version 1.
  auto replaced = db->create_table(request("spectra", 2, TableCreationMode::overwrite()));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(*(*replaced)->count_rows(), 2u);
  EXPECT_EQ(*(*replaced)->version(), 2u);
}

TEST_F(CreateTableTest, ConcurrentCreatesOfOneTableHaveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race" + std::to_string(round);
    // Several threads add to these counters at the same time, so they are atomic. The threads only
    // count, and the checks run on the main thread after the joins.
    std::atomic<int> created{0}, already{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Each thread offers a different number of rows, from 2 to 5, so the requests are not
        // copies of one another.
        auto r = db->create_table(request(name, 2 + t));
        if (r) {
          ++created;
        } else if (r.error().kind() == ErrorKind::kTableAlreadyExists) {
          ++already;
        }
      });
    }
    // The threads hold references to the name and the counters, which belong to this round of the
    // loop. They have to finish before the round ends and before the counters are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(created, 1) << name;
    // One winner and three losers account for all four threads, so no create failed with some
    // other error, such as a commit conflict passed on as it was.
    EXPECT_EQ(already, 3) << name;
    auto table = db->open_table({.name = name});
    ASSERT_TRUE(table);
    EXPECT_EQ(*(*table)->version(), 1u);  // nothing replaced the winner's version
  }
}

TEST_F(CreateTableTest, EmptyInputAndBadRequests) {
  // A batch with no rows still carries its schema. That is enough for a first version with all the
  // columns, and later appends have something to match.
  auto empty = db->create_table(request("empty", 0));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*(*empty)->version(), 1u);
  EXPECT_EQ(*(*empty)->count_rows(), 0u);
  EXPECT_EQ((*empty)->schema()->num_fields(), torvo::testing::mixed_batch(0, 1).num_columns());

  // Used as a path, this name would lead out of the database's directory. The check after it makes
  // sure that nothing was created there before the refusal.
  auto bad_name = db->create_table(request("../up", 1));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind(), ErrorKind::kInvalidTableName);
  EXPECT_FALSE(fs::exists(dir.parent_path() / "up.torvo"));

  TableCreationRequest ns = request("t", 1);
  ns.namespace_path = {"a"};
  EXPECT_EQ(db->create_table(std::move(ns)).error().to_string(),
            "Invalid input, Location must be provided when namespace is not empty");

  TableCreationRequest bad_option = request("t", 1);
  // The parameters are nested optionals, so the outer one has to be given a value before a member
  // of the inner one can be set.
  bad_option.write_params = torvo::WriteParams{};
  bad_option.write_params->store_params = torvo::io::ObjectStoreParams{};
  // The text "True" is refused because of its capital letter, while the lower-case true and false
  // are accepted in the next test. The refusal shows that a mistyped setting is reported and not
  // taken as off.
  bad_option.write_params->store_params->storage_options_accessor =
      torvo::io::StorageOptionsAccessor::with_static_options(
          {{"new_table_enable_stable_row_ids", "True"}});
  EXPECT_EQ(db->create_table(std::move(bad_option)).error().to_string(),
            "Invalid input, enable_stable_row_ids must be a boolean");
}

TEST_F(CreateTableTest, NewTableSettingsFollowTheirPrecedence) {
  ConnectRequest connect_request;
  connect_request.uri = dir.string();
  // The setting for new tables travels among the storage options, so the connection can give a
  // default to all the tables created through it.
  connect_request.storage_options = {{"new_table_enable_stable_row_ids", "true"}};
  auto conn = connect(connect_request);
  ASSERT_TRUE(conn);
  auto stable = conn->database->create_table(request("stable", 3));
  ASSERT_TRUE(stable) << stable.error().to_string();
  // Stable row ids set a feature flag in the manifest. The test asks only that some flag is set
  // here and none for the table that turns the setting off.
  EXPECT_NE((*(*stable)->dataset().get())->manifest().reader_feature_flags, 0u);

  // The call's "false" wins over the connection's "true" for stable row ids.
  TableCreationRequest off = request("plain", 3);
  off.write_params = torvo::WriteParams{};
  off.write_params->store_params = torvo::io::ObjectStoreParams{};
  off.write_params->store_params->storage_options_accessor =
      torvo::io::StorageOptionsAccessor::with_static_options(
          {{"new_table_enable_stable_row_ids", "false"}});
  auto plain = conn->database->create_table(std::move(off));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ((*(*plain)->dataset().get())->manifest().reader_feature_flags, 0u);
}

// Mirrors the writes of a table that go through its store (its manifests: a local store writes
// data files to disk directly) to an in-memory store, which then tells what it was sent.
struct Mirror {
  std::shared_ptr<torvo::io::InMemoryStore> secondary = torvo::io::InMemoryStore::make();
  // Members are initialized in the order they are declared, so the store must stay above the
  // wrapper that is built from it.
  std::shared_ptr<MirroringObjectStoreWrapper> wrapper =
      std::make_shared<MirroringObjectStoreWrapper>(secondary);

  // Objects it holds whose location contains `part`.
  size_t holding(const std::string& part) const {
    // Lists the whole store, without a prefix, because the location of a table in it begins with
    // the path of the test directory.
    auto all = torvo::io::collect(secondary->list(std::nullopt));
    EXPECT_TRUE(all.has_value());
    size_t n = 0;
    // A failed listing has already been recorded as a test failure; the empty fallback lets the
    // count finish as 0 instead of reading a missing value.
    for (const auto& meta : all.value_or(std::vector<torvo::io::ObjectMeta>{})) {
      n += meta.location.as_str().find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

// The database's store wrapper reaches the stores of the tables it creates and opens, and a
// caller's own wrapper is used alone; the two together are refused before any byte is written.
TEST_F(CreateTableTest, StoreWrapperOfTheDatabaseOrTheCallIsUsedButNeverBoth) {
  struct Case {
    const char* name;
    bool database_wrapper;
    bool call_wrapper;
  };
  const Case cases[] = {
      {"none", false, false},
      {"the database's", true, false},
      {"the call's", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix gives each combination a table of its own: wrapped_, wrapped_d, wrapped_c and
    // wrapped_dc. A create in one case can therefore not run into the table of another.
    const std::string name = std::string("wrapped_") + (c.database_wrapper ? "d" : "") +
                             (c.call_wrapper ? "c" : "");
    Mirror database_mirror, call_mirror;
    // Works on a copy of the database object, so a wrapper set for one case does not stay on the
    // fixture's database for the next.
    auto wrapped = std::make_shared<ListingDatabase>(*db);
    if (c.database_wrapper) wrapped->store_wrapper = database_mirror.wrapper;
    TableCreationRequest r = request(name, 4);
    if (c.call_wrapper) {
      r.write_params = torvo::WriteParams{};
      r.write_params->store_params = torvo::io::ObjectStoreParams{};
      r.write_params->store_params->object_store_wrapper = call_mirror.wrapper;
    }
    auto created = wrapped->create_table(std::move(r));
    const std::string table_dir = name + ".torvo/";
    if (c.database_wrapper && c.call_wrapper) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().kind(), ErrorKind::kOther);
      EXPECT_EQ(created.error().to_string(),
                "can not patch param because object store is already set");
      // The conflict is found before any storage is touched: there is no directory on disk, and
      // neither mirror was sent an object for this table.
      EXPECT_FALSE(fs::exists(dir / (name + ".torvo")));
      EXPECT_EQ(database_mirror.holding(table_dir) + call_mirror.holding(table_dir), 0u);
      continue;
    }
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(*(*created)->count_rows(), 4u);
    // Both mirrors are checked in each case, so the test also fails when a wrapper that was not
    // asked for receives the manifests.
    EXPECT_EQ(database_mirror.holding(table_dir + "_versions/") > 0, c.database_wrapper);
    EXPECT_EQ(call_mirror.holding(table_dir + "_versions/") > 0, c.call_wrapper);

    // An open through the database writes through its wrapper as well.
    auto opened = wrapped->open_table({.name = name});
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The create already sent manifests to the mirror, so the add has to be seen as growth over
    // this number and not as a count above zero.
    const size_t before = database_mirror.holding(table_dir + "_versions/");
    AddRequest add;
    add.data = rows(100, 2);
    ASSERT_TRUE((*opened)->add(std::move(add)));
    EXPECT_EQ(database_mirror.holding(table_dir + "_versions/") > before, c.database_wrapper);
  }

  // An open whose own store parameters carry a wrapper takes no second one either.
  ASSERT_TRUE(db->create_table(request("plain", 2)));
  Mirror first, second;
  torvo::OpenOptions options;
  options.store_params = torvo::io::ObjectStoreParams{};
  options.store_params->object_store_wrapper = first.wrapper;
  // Opens by path and passes the database's wrapper directly, which makes the clash with the one
  // in the options visible without a database in between. The error text is the same as for a
  // create.
  auto refused = NativeTable::open((dir / "plain.torvo").string(), "plain", {}, second.wrapper,
                                   std::move(options), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "can not patch param because object store is already set");
}

// Hands out fresh options, counting the times it is asked.
class CountingProvider final : public torvo::io::StorageOptionsSource {
 public:
  explicit CountingProvider(std::string id) : id_(std::move(id)) {}
  base::Result<std::optional<torvo::io::StorageOptions>, std::string> fetch() override {
    ++fetches;
    // The returned token is the provider's own id, so the options a table ends up with tell which
    // provider was asked. They carry no expiry time.
    return std::optional<torvo::io::StorageOptions>({{"token", id_}});
  }
  std::string provider_id() const override { return id_; }
  std::atomic<int> fetches{0};

 private:
  std::string id_;
};

// The database's provider renews the options of the tables it creates and opens; a provider the
// caller's own options carry is never kept. Options that expired long ago make every table ask
// its provider, if it has one, at once.
TEST_F(CreateTableTest, StorageOptionsProviderOfTheDatabaseRenewsItsTablesOptions) {
  // One millisecond after the epoch, long past on a normal clock. A table with a provider
  // therefore cannot answer from these options and has to fetch.
  const torvo::io::StorageOptions expired = {{"expires_at_millis", "1"}};
  struct Case {
    const char* name;
    bool database_provider;
    std::map<std::string, std::string> database_options;
    bool call_provider;
    // The options the table answers as the latest: the database provider's, else the initial.
    bool renewed;
  };
  const Case cases[] = {
      {"the database's provider", true, {}, false, true},
      {"the database's provider over the call's", true, {{"region", "x"}}, true, true},
      {"database options without a provider drop the call's", false, {{"region", "x"}}, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto database_provider = std::make_shared<CountingProvider>("database");
    auto call_provider = std::make_shared<CountingProvider>("call");
    auto provided = std::make_shared<ListingDatabase>(*db);
    provided->storage_options = c.database_options;
    if (c.database_provider) provided->storage_options_provider = database_provider;
    // The index of the case within the array, taken by pointer arithmetic. This works only while
    // the loop variable is a reference to the array's element and not a copy.
    const std::string name = std::string("provided_") + std::to_string(&c - cases);
    TableCreationRequest r = request(name, 3);
    r.write_params = torvo::WriteParams{};
    r.write_params->store_params = torvo::io::ObjectStoreParams{};
    r.write_params->store_params->storage_options_accessor =
        c.call_provider ? torvo::io::StorageOptionsAccessor::with_provider(expired, call_provider)
                        : torvo::io::StorageOptionsAccessor::with_static_options(expired);
    auto created = provided->create_table(std::move(r));
    ASSERT_TRUE(created) << created.error().to_string();
    torvo::io::StorageOptions initial = expired;
    // Inserting a range into a map leaves keys that are already there alone, so the expiry stays
    // and the database only adds its region.
    initial.insert(c.database_options.begin(), c.database_options.end());
    // The initial options stay what the create was given even after a provider has renewed them;
    // only the latest options change.
    EXPECT_EQ((*created)->initial_storage_options(), initial);
    const torvo::io::StorageOptions renewed = {{"token", "database"}};
    auto latest = (*created)->latest_storage_options();
    ASSERT_TRUE(latest) << latest.error().to_string();
    EXPECT_EQ(*latest, c.renewed ? renewed : initial);
    // One fetch covers the create and the question for the latest options together, so the renewed
    // options are kept and not fetched again at each use.
    EXPECT_EQ(database_provider->fetches, c.renewed ? 1 : 0);
    EXPECT_EQ(call_provider->fetches, 0);

    auto opened = provided->open_table({.name = name, .storage_options = expired});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto reopened_latest = (*opened)->latest_storage_options();
    ASSERT_TRUE(reopened_latest) << reopened_latest.error().to_string();
    EXPECT_EQ(*reopened_latest, c.renewed ? renewed : initial);
    // The reopened table starts from the expired options again and does not share what the first
    // one fetched, so the count goes from 1 to 2.
    EXPECT_EQ(database_provider->fetches, c.renewed ? 2 : 0);
  }

  // Without storage options, a provider alone gives new tables an accessor: one whose options
  // never expire, so it is never asked.
  auto provider = std::make_shared<CountingProvider>("database");
  auto provided = std::make_shared<ListingDatabase>(*db);
  provided->storage_options_provider = provider;
  auto created = provided->create_table(request("provided_alone", 2));
  ASSERT_TRUE(created) << created.error().to_string();
  // An empty map and not an absent value: the provider alone is enough for the table to have an
  // options accessor, unlike a table with neither options nor provider.
  EXPECT_EQ((*created)->initial_storage_options(), torvo::io::StorageOptions{});
  auto latest = (*created)->latest_storage_options();
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(*latest, std::optional<torvo::io::StorageOptions>(torvo::io::StorageOptions{}));
  EXPECT_EQ(provider->fetches, 0);
}

TEST_F(CreateTableTest, DebugTextShowsTheStoreWrapperAndTheProvider) {
  const std::string bare = db->debug_string();
  EXPECT_NE(bare.find(", store_wrapper: None, "), std::string::npos) << bare;
  EXPECT_NE(bare.find(", storage_options_provider: None, "), std::string::npos) << bare;
  auto dressed = std::make_shared<ListingDatabase>(*db);
  // The temporary Mirror is gone after this line, but the wrapper is held by a shared pointer and
  // lives on in the database object.
  dressed->store_wrapper = Mirror().wrapper;
  dressed->storage_options_provider = std::make_shared<CountingProvider>("vault");
  const std::string text = dressed->debug_string();
  EXPECT_NE(text.find(", store_wrapper: Some(MirroringObjectStoreWrapper { secondary: InMemory "
                      "}), read_consistency_interval: "),
            std::string::npos)
      << text;
  // A provider is shown by its id alone, so writing the text needs no fetch and shows none of the
  // options it would hand out.
  EXPECT_NE(text.find(", storage_options_provider: Some(\"vault\"), new_table_config: "),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace torvodb
