// Code a caller hands to a write (its data source and that source's stream, its progress
// callback, its embedding functions) failing or throwing: the write fails with an error, the
// process goes on, the table keeps its version and rows, and the next write works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "platform/arrow/builder.h"
#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/namespace/dir/directory_namespace.h"
#include "torvo/namespace/namespace.h"
#include "torvo/namespace/test_util.h"
#include "torvo/table/commit.h"
#include "torvodb/connection.h"
#include "torvodb/embedding.h"
#include "torvodb/test_util.h"
#include "torvodb/write_exec.h"

namespace torvodb {
namespace {

using arrow::DataType;
using ::testing::HasSubstr;

// How caller code fails at its appointed call.
enum class Failure : uint8_t { kThrowStd, kThrowOther, kReturnError };

// Counts the calls of every piece of caller code of one write; the call numbered `at` fails.
struct Trigger {
  Failure how = Failure::kThrowStd;
  int64_t at = -1;  // -1: never
  std::atomic<int64_t> calls{0};
  // True when this call is the one that fails by returning an error; throws when it fails by
  // throwing.
  bool fire() {
    if (calls.fetch_add(1) != at) return false;
    if (how == Failure::kThrowStd) throw std::runtime_error("boom");
    if (how == Failure::kThrowOther) throw 42;
    return true;
  }
};

// For code that is not to fail.
Trigger& unused_trigger() {
  static Trigger never;
  return never;
}

const char* failure_text(Failure how) {
  switch (how) {
    case Failure::kThrowStd:
      return "boom";
    case Failure::kThrowOther:
      return "unknown exception";
    case Failure::kReturnError:
      return "refused";
  }
  return "";
}

arrow::RecordBatch texts(int64_t first, int64_t n) {
  std::vector<int32_t> ids;
  std::vector<std::string> values;
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(static_cast<int32_t>(i));
    values.push_back(std::string(static_cast<size_t>(i % 7), 'x'));
  }
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int32(), false), arrow::Field("text", DataType::utf8(), true)});
  std::vector<arrow::ArrayRef> columns = {arrow::Int32Array::from_values(ids),
                                          arrow::StringArray::from_values(values)};
  return *arrow::RecordBatch::make(schema, std::move(columns));
}

// The text lengths as Float32; fails where the trigger says.
struct Lengths final : EmbeddingFunction {
  explicit Lengths(Trigger* t) : trigger(t) {}
  Result<arrow::DataType> output_type() const override { return DataType::float32(); }
  Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef& source) const override {
    if (trigger != nullptr && trigger->fire()) return fail(Error::runtime("refused"));
    const auto& text = source->as<arrow::StringArray>();
    std::vector<float> out;
    for (int64_t i = 0; i < text.length(); ++i) {
      out.push_back(static_cast<float>(text.value(i).size()));
    }
    return arrow::ArrayRef(arrow::Float32Array::from_values(out));
  }
  Trigger* trigger;
};

// Where a source fails.
enum class SourcePart : uint8_t { kSchema, kNumRows, kRescannable, kScan, kNext };

// Batches of `rows` rows each; the named part fails where the trigger says (kNext: every pull
// counts, the end of the stream too).
class FailingSource final : public RecordBatchSource {
 public:
  FailingSource(std::vector<arrow::RecordBatch> batches, SourcePart part, Trigger* trigger)
      : batches_(std::move(batches)), part_(part), trigger_(trigger) {}
  arrow::SchemaRef schema() const override {
    check(SourcePart::kSchema);
    return batches_.front().schema();
  }
  query::exec::SendableRecordBatchStream scan() const override {
    // A refusal that does not throw gives no stream.
    if (part_ == SourcePart::kScan && trigger_->fire()) return nullptr;
    return std::make_unique<Stream>(this);
  }
  std::optional<uint64_t> num_rows() const override {
    check(SourcePart::kNumRows);
    uint64_t rows = 0;
    for (const auto& b : batches_) rows += static_cast<uint64_t>(b.num_rows());
    return rows;
  }
  bool rescannable() const override {
    check(SourcePart::kRescannable);
    return true;
  }

 private:
  // An error return has no place in the calls but next: there a refusal throws too.
  void check(SourcePart part) const {
    if (part == part_ && trigger_->fire()) throw std::runtime_error("refused");
  }
  struct Stream final : query::exec::RecordBatchStream {
    explicit Stream(const FailingSource* s) : source(s) {}
    arrow::SchemaRef schema() const override { return source->batches_.front().schema(); }
    query::Result<std::optional<arrow::RecordBatch>> next() override {
      if (source->part_ == SourcePart::kNext && source->trigger_->fire()) {
        return std::unexpected(to_query_error(Error::runtime("refused")));
      }
      if (pos == source->batches_.size()) return std::nullopt;
      return std::optional<arrow::RecordBatch>(source->batches_[pos++]);
    }
    const FailingSource* source;
    size_t pos = 0;
  };

  std::vector<arrow::RecordBatch> batches_;
  SourcePart part_;
  Trigger* trigger_;
};

std::vector<arrow::RecordBatch> batches_of(int count, int64_t first = 100) {
  std::vector<arrow::RecordBatch> out;
  for (int i = 0; i < count; ++i) out.push_back(texts(first + 3 * i, 3));
  return out;
}

Connection connect_at(const std::filesystem::path& dir) {
  auto conn = connect({.uri = dir.string()});
  EXPECT_TRUE(conn) << conn.error().to_string();
  return *conn;
}

// A table "docs" of 4 rows whose "text_embedding" column is computed by "len" from "text".
std::shared_ptr<NativeTable> embedded_table(const Connection& conn) {
  CreateTableRequest request;
  request.table.name = "docs";
  request.table.data =
      std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{texts(0, 4)});
  request.embeddings = {
      {EmbeddingDefinition{"text", std::nullopt, "len"}, std::make_shared<Lengths>(nullptr)}};
  auto created = conn.create_table(std::move(request));
  EXPECT_TRUE(created) << created.error().to_string();
  return created ? *created : nullptr;
}

// The table's version and rows, as a later reader sees them.
struct State {
  uint64_t version;
  uint64_t rows;
  friend bool operator==(const State&, const State&) = default;
};
State state_of(const NativeTable& table) { return State{*table.version(), *table.count_rows()}; }

TEST(CallerCodeTest, AFailingSourceFailsTheWriteAndChangesNothing) {
  auto dir = testing::fresh_test_dir("caller_source");
  auto conn = connect_at(dir);
  auto table = embedded_table(conn);
  ASSERT_TRUE(table);
  const State before = state_of(*table);
  auto registry = std::make_shared<MemoryRegistry>();
  registry->register_function("len", std::make_shared<Lengths>(nullptr));
  struct Case {
    SourcePart part;
    int64_t at;
    Failure how;
    const char* error;
  };
  const Case cases[] = {
      {SourcePart::kSchema, 0, Failure::kThrowStd, "The data source threw an exception: boom"},
      {SourcePart::kNumRows, 0, Failure::kThrowOther,
       "The data source threw an exception: unknown exception"},
      {SourcePart::kRescannable, 0, Failure::kThrowStd, "The data source threw an exception"},
      {SourcePart::kScan, 0, Failure::kThrowStd, "The data source threw an exception: boom"},
      {SourcePart::kScan, 0, Failure::kReturnError, "Runtime error: The data source gave no stream"},
      {SourcePart::kNext, 0, Failure::kThrowStd, "The data source threw an exception: boom"},
      {SourcePart::kNext, 2, Failure::kThrowOther,
       "The data source threw an exception: unknown exception"},
      {SourcePart::kNext, 3, Failure::kThrowStd, "boom"},  // the pull that would end the stream
      {SourcePart::kNext, 1, Failure::kReturnError, "Runtime error: refused"},
  };
  for (const auto& c : cases) {
    for (std::optional<uint64_t> parallelism : {std::optional<uint64_t>(), {1}, {2}}) {
      for (bool embedded : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "part " << static_cast<int>(c.part) << " at " << c.at << " parallelism "
                     << parallelism.value_or(0) << " embedded " << embedded);
        Trigger trigger{.how = c.how, .at = c.at};
        std::vector<arrow::RecordBatch> batches = batches_of(3);
        if (!embedded) {
          // The caller computed the column itself.
          for (auto& b : batches) {
            b = *compute_embeddings(b, {{EmbeddingDefinition{"text", std::nullopt, "len"},
                                         std::make_shared<Lengths>(nullptr)}});
          }
        }
        AddRequest add;
        add.data = std::make_shared<FailingSource>(batches, c.part, &trigger);
        add.write_parallelism = parallelism;
        if (embedded) add.embedding_registry = registry;
        auto added = table->add(add);
        ASSERT_FALSE(added);
        EXPECT_THAT(added.error().to_string(), HasSubstr(c.error));
        EXPECT_EQ(state_of(*table), before);
      }
    }
  }
  // A table created from a failing source is not there.
  for (SourcePart part : {SourcePart::kSchema, SourcePart::kScan, SourcePart::kNext}) {
    Trigger trigger{.how = Failure::kThrowStd, .at = 0};
    CreateTableRequest request;
    request.table.name = "other";
    request.table.data = std::make_shared<FailingSource>(batches_of(2), part, &trigger);
    auto created = conn.create_table(std::move(request));
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().to_string(), HasSubstr("The data source threw an exception: boom"));
    EXPECT_EQ(*conn.database->table_names({}), std::vector<std::string>{"docs"});
  }
  Trigger never;
  AddRequest add;
  add.data = std::make_shared<FailingSource>(batches_of(3), SourcePart::kNext, &never);
  add.embedding_registry = registry;
  auto added = table->add(add);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(state_of(*table), (State{before.version + 1, before.rows + 9}));
  std::filesystem::remove_all(dir);
}

// A progress callback that throws while rows come in fails the add before anything is
// committed; one that throws at the final report, after the commit, leaves the add committed and
// reported as such.
TEST(CallerCodeTest, AThrowingProgressCallbackFailsOnlyAnAddNotYetCommitted) {
  auto dir = testing::fresh_test_dir("caller_progress");
  auto conn = connect_at(dir);
  auto table = embedded_table(conn);
  ASSERT_TRUE(table);
  auto registry = std::make_shared<MemoryRegistry>();
  registry->register_function("len", std::make_shared<Lengths>(nullptr));
  State before = state_of(*table);
  for (bool final_report : {false, true}) {
    for (Failure how : {Failure::kThrowStd, Failure::kThrowOther}) {
      SCOPED_TRACE(::testing::Message()
                   << "final " << final_report << " how " << static_cast<int>(how));
      AddRequest add;
      add.data = std::make_shared<BatchListSource>(batches_of(3));
      add.embedding_registry = registry;
      add.progress_callback = [final_report, how](const WriteProgress& progress) {
        if (progress.done != final_report) return;
        if (how == Failure::kThrowStd) throw std::runtime_error("boom");
        throw 42;
      };
      auto added = table->add(add);
      if (final_report) {
        ASSERT_TRUE(added) << added.error().to_string();
        before = State{before.version + 1, before.rows + 9};
      } else {
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().to_string(),
                  std::string("Runtime error: The progress callback threw an exception: ") +
                      failure_text(how));
      }
      EXPECT_EQ(state_of(*table), before);
    }
  }
  std::filesystem::remove_all(dir);
}

// Random writes through caller code that fails or throws at a random call: the embedding
// functions (one or two definitions), the source's stream, the progress callback. Each write
// either fails with the failure's text and leaves the table as it was, or (when the failing call
// never comes) commits all its rows; the next write always works.
TEST(CallerCodeRandomTest, FailingCallerCodeLeavesNoHalfWrittenTable) {
  auto dir = testing::fresh_test_dir("caller_random");
  auto conn = connect_at(dir);
  auto [first, count] = testing::seed_range("TORVODB_CALLER_CODE_SEEDS", 60);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const std::string name = "t" + std::to_string(seed);
    const bool two = rng() % 2 == 0;
    Trigger trigger;
    trigger.how = static_cast<Failure>(rng() % 3);
    enum Target { kEmbedding, kStream, kProgress } target = static_cast<Target>(rng() % 3);
    if (target == kProgress && trigger.how == Failure::kReturnError) {
      trigger.how = Failure::kThrowStd;  // a callback has no error to return
    }
    const int batches = 1 + static_cast<int>(rng() % 4);
    trigger.at = static_cast<int64_t>(rng() % static_cast<uint64_t>(batches * (two ? 2 : 1) + 2));

    CreateTableRequest create;
    create.table.name = name;
    create.table.data =
        std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{texts(0, 2)});
    create.embeddings = {
        {EmbeddingDefinition{"text", std::nullopt, "len"}, std::make_shared<Lengths>(nullptr)}};
    if (two) {
      create.embeddings.push_back(
          {EmbeddingDefinition{"text", "second", "len2"}, std::make_shared<Lengths>(nullptr)});
    }
    auto created = conn.create_table(std::move(create));
    ASSERT_TRUE(created) << created.error().to_string();
    auto table = *created;
    const State before = state_of(*table);

    auto registry = std::make_shared<MemoryRegistry>();
    auto function = std::make_shared<Lengths>(target == kEmbedding ? &trigger : nullptr);
    registry->register_function("len", function);
    registry->register_function("len2", function);
    AddRequest add;
    add.data = std::make_shared<FailingSource>(batches_of(batches), SourcePart::kNext,
                                               target == kStream ? &trigger : &unused_trigger());
    add.embedding_registry = registry;
    const uint64_t parallelism = rng() % 4;
    if (parallelism > 0) add.write_parallelism = parallelism;
    if (target == kProgress) {
      add.progress_callback = [&trigger](const WriteProgress& progress) {
        if (!progress.done) trigger.fire();
      };
    }
    auto added = table->add(add);
    // The failing call came when the trigger counted past it.
    if (trigger.calls.load() > trigger.at) {
      ASSERT_FALSE(added) << "the failure was not reported";
      EXPECT_THAT(added.error().to_string(), HasSubstr(failure_text(trigger.how)));
      EXPECT_EQ(state_of(*table), before);
    } else {
      ASSERT_TRUE(added) << added.error().to_string();
      EXPECT_EQ(state_of(*table),
                (State{before.version + 1, before.rows + 3 * static_cast<uint64_t>(batches)}));
    }
    // A later write with sound caller code works and keeps every committed row.
    const State after = state_of(*table);
    registry->register_function("len", std::make_shared<Lengths>(nullptr));
    registry->register_function("len2", std::make_shared<Lengths>(nullptr));
    AddRequest again;
    again.data = std::make_shared<BatchListSource>(batches_of(1, 500));
    again.embedding_registry = registry;
    auto redone = table->add(again);
    ASSERT_TRUE(redone) << redone.error().to_string();
    EXPECT_EQ(state_of(*table), (State{after.version + 1, after.rows + 3}));
    auto current = table->dataset().get();
    ASSERT_TRUE(current);
    auto rows = (*current)->read_all({"text", "text_embedding"});
    ASSERT_TRUE(rows) << rows.error().to_string();
    const auto& text = rows->column(0)->as<arrow::StringArray>();
    const auto& embedded = rows->column(1)->as<arrow::Float32Array>();
    for (int64_t i = 0; i < rows->num_rows(); ++i) {
      ASSERT_EQ(embedded.value(i), static_cast<float>(text.value(i).size())) << "row " << i;
    }
  }
  std::filesystem::remove_all(dir);
}

// A commit handler that counts its calls; the one the trigger names fails.
class CountingHandler final : public torvo::table::CommitHandler {
 public:
  CountingHandler(std::shared_ptr<const torvo::table::CommitHandler> inner, Trigger* trigger)
      : inner_(std::move(inner)), trigger_(trigger) {}
  std::string debug_string() const override { return "CountingHandler"; }
  torvo::table::CommitResult commit(
      torvo::table::Manifest& manifest, const std::vector<torvo::table::IndexMetadata>* indices,
      const torvo::io::ObjectPath& base, const torvo::io::ObjectStore& store,
      const torvo::table::ManifestWriter& writer, torvo::table::ManifestNamingScheme scheme,
      const torvo::table::pb::Transaction* transaction) const override {
    if (trigger_->fire()) {
      return std::unexpected(torvo::table::CommitError::failed(torvo::TorvoError::io("refused")));
    }
    return inner_->commit(manifest, indices, base, store, writer, scheme, transaction);
  }
  torvo::Result<torvo::table::ManifestLocation> resolve_latest_location(
      const torvo::io::ObjectPath& base, const torvo::io::ObjectStore& store) const override {
    if (trigger_->fire()) return torvo::fail(torvo::TorvoError::io("refused"));
    return inner_->resolve_latest_location(base, store);
  }
  torvo::Result<torvo::table::ManifestLocation> resolve_version_location(
      const torvo::io::ObjectPath& base, uint64_t version,
      const torvo::io::ObjectStore& store) const override {
    if (trigger_->fire()) return torvo::fail(torvo::TorvoError::io("refused"));
    return inner_->resolve_version_location(base, version, store);
  }
  torvo::Result<std::vector<torvo::table::ManifestLocation>> list_manifest_locations(
      const torvo::io::ObjectPath& base, const torvo::io::ObjectStore& store) const override {
    if (trigger_->fire()) return torvo::fail(torvo::TorvoError::io("refused"));
    return inner_->list_manifest_locations(base, store);
  }

 private:
  std::shared_ptr<const torvo::table::CommitHandler> inner_;
  Trigger* trigger_;
};

// A namespace over another that counts the calls reaching it; the one the trigger names fails.
class CountingNamespace final : public torvo::ns::Namespace {
 public:
  CountingNamespace(std::shared_ptr<const torvo::ns::Namespace> inner, Trigger* trigger)
      : inner_(std::move(inner)), trigger_(trigger) {}
  std::string id_string() const override { return "CountingNamespace"; }
  torvo::Result<torvo::ns::DescribeTableResponse> describe_table(
      torvo::ns::DescribeTableRequest r) const override {
    if (trigger_->fire()) return refused();
    return inner_->describe_table(std::move(r));
  }
  torvo::Result<torvo::ns::ListTableVersionsResponse> list_table_versions(
      torvo::ns::ListTableVersionsRequest r) const override {
    if (trigger_->fire()) return refused();
    return inner_->list_table_versions(std::move(r));
  }
  torvo::Result<torvo::ns::CreateTableVersionResponse> create_table_version(
      torvo::ns::CreateTableVersionRequest r) const override {
    if (trigger_->fire()) return refused();
    return inner_->create_table_version(std::move(r));
  }
  torvo::Result<torvo::ns::DescribeTableVersionResponse> describe_table_version(
      torvo::ns::DescribeTableVersionRequest r) const override {
    if (trigger_->fire()) return refused();
    return inner_->describe_table_version(std::move(r));
  }

 private:
  static std::unexpected<torvo::TorvoError> refused() {
    return std::unexpected(torvo::TorvoError::io("refused"));
  }
  std::shared_ptr<const torvo::ns::Namespace> inner_;
  Trigger* trigger_;
};

// Hands the engine's store to a faulty one kept here.
struct FaultyWrapper final : torvo::io::ObjectStoreWrapper {
  std::shared_ptr<torvo::io::ClientStore> wrap(const std::string&,
                                               std::shared_ptr<torvo::io::ClientStore> s) override {
    faulty = std::make_shared<torvo::testing::FaultyStore>(std::move(s));
    return faulty;
  }
  std::shared_ptr<torvo::testing::FaultyStore> faulty;
};

// Random calls (appends, counts, scans, version listings, checkouts of the latest) of a table
// whose commit handler, client store or version-managing namespace is the caller's and fails
// (returns an error, throws a standard exception or something else; a store also reads short)
// at a random call. Each call
// ends in its right answer or an error with the failure's text; the table, opened afresh without
// the caller's code, is at a version whose rows are the model's (an append whose failure came
// after its commit may count as made); and the call works again once the code stops failing.
TEST(CallerCodeRandomTest, FailingHandlersStoresAndNamespacesLeaveATableAtAVersion) {
  auto dir = testing::fresh_test_dir("caller_commit_random");
  auto db = testing::connect_to(dir);
  ASSERT_TRUE(db);
  auto [first, count] = testing::seed_range("TORVODB_CALLER_CODE_SEEDS", 60);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    enum Target { kHandler, kStore, kNamespace } target = static_cast<Target>(rng() % 3);
    SCOPED_TRACE(::testing::Message() << "target " << static_cast<int>(target));
    const std::string name = "c" + std::to_string(seed);
    const std::string location = (dir / (name + ".torvo")).string();
    Trigger trigger;  // disarmed while the table is made
    auto wrapper = std::make_shared<FaultyWrapper>();
    std::shared_ptr<NativeTable> table;
    std::vector<int64_t> model = testing::iota_ids(4);  // the ids of the latest version
    uint64_t version = 1;
    if (target == kNamespace) {
      torvo::ns::DirectoryNamespaceOptions options((dir / ("ns_" + name)).string());
      options.report_managed_versioning = true;
      options.table_version_storage_enabled = true;
      auto ns = std::move(options).build();
      ASSERT_TRUE(ns) << ns.error().to_string();
      auto created =
          (*ns)->create_table({{.id = std::vector<std::string>{"t"}}},
                              torvo::ns::testing::ipc_bytes({torvo::testing::mixed_batch(0, 4)},
                                                            torvo::testing::mixed_schema()));
      ASSERT_TRUE(created) << created.error().to_string();
      OpenTableRequest open;
      open.name = "t";
      open.location = *created->location;
      open.namespace_client = std::make_shared<CountingNamespace>(*ns, &trigger);
      open.managed_versioning = true;
      auto opened = db->open_table(open);
      ASSERT_TRUE(opened) << opened.error().to_string();
      table = *opened;
    } else {
      TableCreationRequest create;
      create.name = name;
      create.data = std::make_shared<BatchListSource>(
          std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(0, 4)});
      torvo::WriteParams params;
      if (target == kHandler) {
        auto inner = torvo::table::commit_handler_from_url(location);
        ASSERT_TRUE(inner) << inner.error().to_string();
        params.commit_handler = std::make_shared<CountingHandler>(*inner, &trigger);
      } else {
        params.store_params = torvo::io::ObjectStoreParams{};
        params.store_params->object_store_wrapper = wrapper;
      }
      create.write_params = params;
      auto created = db->create_table(std::move(create));
      ASSERT_TRUE(created) << created.error().to_string();
      table = *created;
      if (target == kStore) {
        ASSERT_TRUE(wrapper->faulty) << "the wrapper was not asked";
      }
    }
    const std::string plain_location = table->uri();
    int64_t next_id = 100;
    const int calls = 3 + static_cast<int>(rng() % 4);
    for (int call = 0; call < calls; ++call) {
      const uint64_t op = rng() % 5;
      const auto how = static_cast<Failure>(rng() % 3);
      const int64_t at = static_cast<int64_t>(rng() % 12);
      SCOPED_TRACE(::testing::Message() << "call " << call << " op " << op << " fails at " << at
                                        << " as " << static_cast<int>(how));
      const bool short_read = rng() % 3 == 0;
      // Arms the caller's code for this call, or disarms it.
      auto arm = [&](bool on) {
        trigger.how = how;
        trigger.calls = 0;
        trigger.at = on ? at : -1;
        if (wrapper->faulty) {
          wrapper->faulty->throws = how == Failure::kThrowStd     ? 1
                                    : how == Failure::kThrowOther ? 2
                                                                  : 0;
          // An error return reads short instead, now and then.
          wrapper->faulty->short_reads = how == Failure::kReturnError && short_read;
          wrapper->faulty->arm(on ? static_cast<int>(at) + 1 : 0, rng() % 2 == 0);
        }
      };
      auto fired = [&] {
        return trigger.calls.load() > trigger.at || (wrapper->faulty && wrapper->faulty->tripped());
      };
      // The call itself: an error, or whether its answer is the model's.
      const int64_t n = 1 + static_cast<int64_t>(rng() % 3);
      auto run = [&]() -> Result<bool> {
        switch (op) {
          case 0: {
            AddRequest add;
            add.data = std::make_shared<BatchListSource>(
                std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(next_id, n)});
            TRY_ASSIGN(auto added, table->add(add));
            return added.version > version;
          }
          case 1: {
            TRY_ASSIGN(auto rows, table->count_rows());
            return rows == model.size();
          }
          case 2: {
            TRY_ASSIGN(auto ids, testing::query_ids(*table, {}));
            std::sort(ids.begin(), ids.end());
            return ids == model;
          }
          case 3: {
            TRY_ASSIGN(auto versions, table->list_versions());
            return !versions.empty() && versions.back().version == version;
          }
          default: {
            TRY(table->checkout_latest());
            TRY_ASSIGN(auto v, table->version());
            return v == version;
          }
        }
      };
      arm(true);
      auto outcome = run();
      const bool failed_call = fired();
      arm(false);
      if (!outcome) {
        ASSERT_TRUE(failed_call) << "a call failed with no failure of the caller's code: "
                                 << outcome.error().to_string();
        const std::string text = outcome.error().to_string();
        const std::string expected =
            target == kStore && how == Failure::kReturnError ? std::string("injected")
            : target == kStore && how == Failure::kThrowStd  ? std::string("injected")
                                                             : std::string(failure_text(how));
        // A short read is no error of the store's: the engine names what it found wrong.
        if (!(target == kStore && how == Failure::kReturnError && short_read)) {
          EXPECT_THAT(text, HasSubstr(expected));
        }
      } else {
        EXPECT_TRUE(*outcome) << "a call answered other than the model";
      }
      // The table as a reader without the caller's code finds it.
      auto reopened = db->open_table({.name = "x", .location = plain_location});
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      auto now = (*reopened)->version();
      ASSERT_TRUE(now) << now.error().to_string();
      auto ids = testing::query_ids(**reopened, {});
      ASSERT_TRUE(ids) << ids.error().to_string();
      std::sort(ids->begin(), ids->end());
      std::vector<int64_t> appended = model;
      for (int64_t i = next_id; i < next_id + n; ++i) appended.push_back(i);
      if (op == 0 && (outcome || *now == version + 1)) {
        // Committed, whatever the call said.
        EXPECT_EQ(*now, version + 1);
        EXPECT_EQ(*ids, appended);
        model = appended;
        version = *now;
        next_id += n;
      } else {
        EXPECT_EQ(*now, version) << "a failed call changed the table";
        EXPECT_EQ(*ids, model);
      }
      // The same call through the same table works once the code stops failing.
      if (!outcome) {
        auto again = run();
        ASSERT_TRUE(again) << again.error().to_string();
        if (op == 0) {
          version += 1;
          model = appended;
          next_id += n;
        } else {
          EXPECT_TRUE(*again) << "a call answered other than the model";
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvodb
