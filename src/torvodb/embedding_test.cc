/*
 * Checks how embedding columns are computed and stored, from a direct call on one batch, through a
 * wrapped stream, up to creating tables and adding rows. Small fake functions stand in for models:
 * one derives a number from the text length or integer in a row, so expected columns can be worked
 * out by hand, while the others fail, throw or return nothing. The table tests use a fresh
 * directory, write through a connection, then read the columns back from the table's current
 * dataset. Refused calls are followed by checks of row counts, versions or table names, since a
 * failure must leave nothing behind. Adds find their functions by name in a registry, whereas
 * creation is handed the function objects directly.
 */
#include "torvodb/embedding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>

#include "platform/arrow/builder.h"
#include "torvodb/connection.h"
#include "torvodb/requests.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

using arrow::DataType;
using ::testing::HasSubstr;

// The source's text lengths (Int32 source: the values) times `scale`, as Float32; with
// `bitmap`, the last row is null.
struct LengthTimes final : EmbeddingFunction {
  explicit LengthTimes(float s, bool bitmap = false) : scale(s), with_bitmap(bitmap) {}
  Result<arrow::DataType> output_type() const override { return DataType::float32(); }
  // With scale 2, the text "bcd" gives 6 and the integer 1 gives 2. The values are gathered in a
  // plain vector first, so both output forms below start from the same numbers.
  Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef& source) const override {
    // Counted on entry, so a test can tell how often the function ran whatever it returned.
    calls.fetch_add(1);
    std::vector<float> out;
    for (int64_t i = 0; i < source->length(); ++i) {
      // try_as yields null when the source is not a string array, which selects the integer
      // branch. That lets one fake serve both the "text" and the "id" column.
      if (const auto* text = source->try_as<arrow::StringArray>()) {
        out.push_back(scale * static_cast<float>(text->value(i).size()));
      } else {
        out.push_back(scale * static_cast<float>(source->as<arrow::Int32Array>().value(i)));
      }
    }
    // from_values builds an array without a validity bitmap, and compute_embeddings marks the
    // resulting field as not nullable. The builder path below exists to produce the other case.
    if (!with_bitmap) return arrow::ArrayRef(arrow::Float32Array::from_values(out));
    arrow::Float32Builder b;
    // Written as i + 1 < size because size() is unsigned: size() - 1 would wrap around for an
    // empty vector. The value computed for the last row is dropped in favour of the null.
    for (size_t i = 0; i + 1 < out.size(); ++i) b.append(out[i]);
    b.append_null();  // the last row has no embedding
    return arrow::ArrayRef(b.finish_typed());
  }
  float scale;
  bool with_bitmap;
  // Mutable because embed_column is const, and atomic because several definitions may share one
  // instance and be computed on different threads.
  mutable std::atomic<int> calls{0};
};

struct Failing final : EmbeddingFunction {
  // Answers normally, so the error can come only from embed_column.
  Result<arrow::DataType> output_type() const override { return DataType::float32(); }
  Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef&) const override {
    return fail(Error::runtime("model offline"));
  }
};

// Cannot say what it produces.
struct NoOutputType final : EmbeddingFunction {
  // Same message as Failing gives, but from the type query, which table creation makes in order to
  // build the schema.
  Result<arrow::DataType> output_type() const override {
    return fail(Error::runtime("model offline"));
  }
  Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef& source) const override {
    return source;
  }
};

// Throws from the call named by `where`: a std::exception, or with `plain`, an int.
struct Throwing final : EmbeddingFunction {
  // Selects the one call that throws; the other one behaves normally, so a test knows which step
  // its error came from.
  enum Where { kEmbed, kOutputType };
  explicit Throwing(Where w, bool p = false) : where(w), plain(p) {}
  Result<arrow::DataType> output_type() const override {
    if (where == kOutputType) raise();
    return DataType::float32();
  }
  Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef& source) const override {
    if (where == kEmbed) raise();
    // One value per source row, so an instance set to throw from output_type still computes a
    // column of the right length.
    return arrow::ArrayRef(
        arrow::Float32Array::from_values(std::vector<float>(source->length(), 1.0f)));
  }
  // Never returns. The int has no what() text, so callers must catch it separately and report
  // "unknown exception", while the runtime_error's own text reaches the message.
  void raise() const {
    if (plain) throw 7;
    throw std::runtime_error("model crashed");
  }
  Where where;
  bool plain;
};

// Reports success without an array.
struct NoArray final : EmbeddingFunction {
  Result<arrow::DataType> output_type() const override { return DataType::float32(); }
  Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef&) const override {
    // A successful Result holding a null array pointer: checking the Result for an error does not
    // reveal it, the pointer has to be tested too.
    return arrow::ArrayRef{};
  }
};

// Builds a batch of "id" (Int32, not nullable) and "text" (Utf8, nullable). Ids are row positions
// and start at 0 in every batch, so texts({"a", "bcd"}) has ids 0 and 1. Expected values for
// functions over "id" rely on this numbering. An empty list gives a batch with the same schema and
// no rows.
arrow::RecordBatch texts(std::vector<std::string> values) {
  std::vector<int32_t> ids;
  for (size_t i = 0; i < values.size(); ++i) ids.push_back(static_cast<int32_t>(i));
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int32(), false), arrow::Field("text", DataType::utf8(), true)});
  std::vector<arrow::ArrayRef> columns = {arrow::Int32Array::from_values(ids),
                                          arrow::StringArray::from_values(values)};
  return *arrow::RecordBatch::make(schema, std::move(columns));
}

// Takes the source column, destination column and function name, in that order. With no
// destination the column is named after its source, as "text_embedding" for "text".
EmbeddingDefinition def(std::string source, std::optional<std::string> dest, std::string name) {
  return EmbeddingDefinition{std::move(source), std::move(dest), std::move(name)};
}

TEST(EmbeddingTest, ComputesOneColumnPerDefinitionInOrder) {
  auto once = std::make_shared<LengthTimes>(1.0f);
  auto twice = std::make_shared<LengthTimes>(2.0f, /*bitmap=*/true);
  EmbeddingList list = {{def("text", std::nullopt, "len"), once},
                        {def("id", "id_vec", "twice"), twice}};
  // The text lengths are 1, 3 and 0. The ids 0, 1 and 2 doubled give 0, 2 and 4, but the last of
  // these is replaced by a null.
  auto out = compute_embeddings(texts({"a", "bcd", ""}), list);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Two input columns come first, then one per definition in list order, which is why the checks
  // below use positions 2 and 3.
  ASSERT_EQ(out->num_columns(), 4);
  EXPECT_EQ(out->schema()->field(2).name(), "text_embedding");
  EXPECT_FALSE(out->schema()->field(2).nullable()) << "no bitmap: not nullable";
  EXPECT_EQ(out->schema()->field(3).name(), "id_vec");
  EXPECT_TRUE(out->schema()->field(3).nullable()) << "a validity bitmap: nullable";
  EXPECT_TRUE(
      out->column(2)->equals(*arrow::Float32Array::from_values(std::vector<float>{1, 3, 0})));
  EXPECT_EQ(out->column(3)->as<arrow::Float32Array>().value(1), 2.0f);
  EXPECT_TRUE(out->column(3)->is_null(2));

  // The second definition's source is missing: the first still ran and was waited for.
  EmbeddingList missing = {{def("text", std::nullopt, "len"), once},
                           {def("nope", std::nullopt, "len"), once}};
  // The instance already ran in the computation above, so the check compares with a baseline, not
  // with an absolute count.
  const int before = once->calls.load();
  auto bad = compute_embeddings(texts({"a"}), missing);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_THAT(bad.error().to_string(), HasSubstr("Source column 'nope' not found"));
  // Both definitions share this instance. A rise of exactly one shows that the first definition
  // ran and had been counted by the time the call returned, and that the second never reached its
  // function.
  EXPECT_EQ(once->calls.load(), before + 1);
  // The missing source ends the computation, whatever the threads already started return.
  EmbeddingList failing_then_missing = {
      {def("text", std::nullopt, "f"), std::make_shared<Failing>()},
      {def("nope", std::nullopt, "len"), once}};
  auto missing_wins = compute_embeddings(texts({"a"}), failing_then_missing);
  ASSERT_FALSE(missing_wins.has_value());
  // Failing reports "model offline" for the first definition, yet the missing source of the second
  // is what the caller sees. The error therefore does not depend on which thread finishes first.
  EXPECT_THAT(missing_wins.error().to_string(), HasSubstr("Source column 'nope' not found"));

  EmbeddingList failing = {{def("text", std::nullopt, "f"), std::make_shared<Failing>()}};
  auto err = compute_embeddings(texts({"a"}), failing);
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().to_string(), HasSubstr("model offline"));

  // The destination "id" is already a column of the batch, so the result would hold two fields of
  // one name.
  EmbeddingList clash = {{def("text", "id", "len"), once}};
  EXPECT_FALSE(compute_embeddings(texts({"a"}), clash).has_value());
}

TEST(EmbeddingTest, ScannableShapesBatchesToTheTableSchemaStrictly) {
  // The same source object is scanned again for each case below, which works only because it can
  // be rescanned.
  auto source = std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{texts({"ab", "c"}), texts({"defg"})});
  // The scale makes the batches differ in what they can be cast to: "ab" and "c" give 100 and 50,
  // which fit Int8, while "defg" gives 200, above its maximum of 127.
  EmbeddingList list = {{def("text", std::nullopt, "len"), std::make_shared<LengthTimes>(50.0f)}};
  struct Case {
    DataType type;
    const char* error;  // empty: the batches come through
    bool extra_field = false;  // the table has a column the batches lack
    size_t batches = 1;        // that come through before the error
  };
  // The Int8 case lets one batch through before the error. In the last case the batches have three
  // columns after embedding (id, text, text_embedding) against four table fields, so none comes
  // through.
  const Case cases[] = {
      {DataType::float64(), ""},
      {DataType::int8(), "Can't cast value 200"},  // strict: no silent null
      // Fewer columns than the table: the record batch's own mismatch, for every batch.
      {DataType::float64(), "number of columns(3) must match number of fields(4) in schema",
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.to_string() + (c.extra_field ? " with a column more" : ""));
    std::vector<arrow::Field> fields = {arrow::Field("id", DataType::int32(), false),
                                        arrow::Field("text", DataType::utf8(), true),
                                        arrow::Field("text_embedding", c.type, true)};
    if (c.extra_field) fields.emplace_back("other", DataType::int64(), true);
    auto schema = arrow::Schema::make(std::move(fields));
    EmbeddingScannable wrapped(list, source, schema);
    EXPECT_EQ(wrapped.schema(), schema);
    // The count is the source's, two rows plus one, because embedding adds columns and not rows.
    EXPECT_EQ(wrapped.num_rows(), std::optional<uint64_t>(3));
    EXPECT_TRUE(wrapped.rescannable());
    auto stream = wrapped.scan();
    std::vector<arrow::RecordBatch> got;
    std::optional<Error> error;
    // Each pull has three outcomes: an error, an empty optional for the end of the stream, or a
    // batch. Only the empty optional leaves the loop, so batches after a failed one are still
    // pulled. If several fail, the last error is kept.
    while (true) {
      auto item = stream->next();
      if (!item) {
        error = from_query(item.error());
        continue;  // the stream stays usable after a failed batch
      }
      if (!*item) break;
      // The first dereference opens the Result, the second the optional inside it.
      got.push_back(std::move(**item));
    }
    // Tests the first character, so an empty string means that no error is expected.
    if (!*c.error) {
      ASSERT_FALSE(error.has_value()) << error->to_string();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(*got[0].schema() == *schema);
      // The function returned Float32 values; 4 characters times 50 is 200, cast to the table's
      // Float64 type.
      EXPECT_TRUE(
          got[1].column(2)->equals(*arrow::Float64Array::from_values(std::vector<double>{200})));
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_THAT(error->to_string(), HasSubstr(c.error));
      // Both failures, the strict cast and the column mismatch, keep the Arrow kind when converted
      // from the query error.
      EXPECT_EQ(error->kind(), ErrorKind::kArrow) << error->to_string();
      EXPECT_EQ(got.size(), c.batches) << "the first batch fits Int8";
    }
  }
}

TEST(EmbeddingTest, AddsComputeTheTablesEmbeddingColumns) {
  auto dir = testing::fresh_test_dir("embedding_add");
  auto db = testing::connect_to(dir);
  // A table whose "text_embedding" column is computed by "len" from "text".
  auto first = texts({"a"});
  // The table is put together by hand, without an embedding function: the definition only records
  // that column 2 is computed by "len", and the seed row brings its own value, 1 for "a".
  // Computing is thus first needed by an add.
  TableDefinition definition = TableDefinition::from_physical_schema(
      arrow::Schema({first.schema()->field(0), first.schema()->field(1),
                     arrow::Field("text_embedding", DataType::float32(), true)}));
  definition.column_definitions[2].kind = def("text", std::nullopt, "len");
  // to_schema writes the definitions into the schema, and the seed batch must carry that schema
  // for the table to know its embedding column.
  auto schema = std::make_shared<const arrow::Schema>(*definition.to_schema());
  std::vector<arrow::ArrayRef> columns = {first.column(0), first.column(1),
                                          arrow::Float32Array::from_values(std::vector<float>{1})};
  auto seed = *arrow::RecordBatch::make(schema, std::move(columns));
  auto table = testing::create_from(*db, "docs", {seed});
  ASSERT_TRUE(table);

  auto registry = std::make_shared<MemoryRegistry>();
  // The registry is still empty here. The add must fail and not store a null in the embedding
  // column, even though that field is nullable.
  AddRequest missing;
  missing.data = std::make_shared<SingleBatchSource>(texts({"xyz"}));
  missing.embedding_registry = registry;
  auto refused = table->add(missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kEmbeddingFunctionNotFound);
  EXPECT_EQ(refused.error().message(),
            "Table was defined with an embedding column `len` but no embedding function was found "
            "with that name within the registry.");
  EXPECT_EQ(*table->count_rows(), 1u);

  // The request holds a shared pointer to the registry, so this registration is seen by `missing`
  // and by the copies made from it below.
  registry->register_function("len", std::make_shared<LengthTimes>(1.0f));
  // A column the table lacks is named as such, also when embedding columns are computed.
  auto with_lang = texts({"xyz"});
  auto lang_schema = arrow::Schema::make({with_lang.schema()->field(0),
                                          with_lang.schema()->field(1),
                                          arrow::Field("lang", DataType::utf8(), true)});
  std::vector<arrow::ArrayRef> lang_columns = {with_lang.column(0), with_lang.column(1),
                                               arrow::StringArray::from_values({"en"})};
  // Copies the request to keep its registry, and replaces only the data.
  AddRequest extra = missing;
  extra.data = std::make_shared<SingleBatchSource>(
      *arrow::RecordBatch::make(lang_schema, std::move(lang_columns)));
  auto unknown = table->add(extra);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(),
            "Invalid input, field 'lang' does not exist in table schema");
  EXPECT_EQ(*table->count_rows(), 1u);

  // The refused add left this source usable, so the same request now succeeds with "xyz".
  AddRequest add = missing;
  auto added = table->add(add);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(*table->count_rows(), 2u);
  auto current = table->dataset().get();
  ASSERT_TRUE(current.has_value());
  auto rows = (*current)->read_all({"text", "text_embedding"});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // The 1 was stored with the seed row; the 3 is the length of "xyz", computed by the add.
  EXPECT_TRUE(rows->column(1)->equals(*arrow::Float32Array::from_values(std::vector<float>{1, 3})));
  std::filesystem::remove_all(dir);
}

Connection connect_at(const std::filesystem::path& dir) {
  auto conn = connect({.uri = dir.string()});
  // EXPECT and not ASSERT, because a fatal googletest assertion can be used only in functions
  // returning void.
  EXPECT_TRUE(conn) << conn.error().to_string();
  return *conn;
}

// The batches hold just the data columns. The embeddings travel beside them in the request, and
// creation computes their columns from the batches.
CreateTableRequest create_request(std::string name, std::vector<arrow::RecordBatch> batches,
                                  EmbeddingList embeddings) {
  CreateTableRequest request;
  request.table.name = std::move(name);
  request.table.data = std::make_shared<BatchListSource>(std::move(batches));
  request.embeddings = std::move(embeddings);
  return request;
}

TEST(EmbeddingTest, ATableCreatedWithEmbeddingsStoresAndComputesThem) {
  auto dir = testing::fresh_test_dir("embedding_create");
  auto conn = connect_at(dir);
  auto len = std::make_shared<LengthTimes>(1.0f);
  auto twice = std::make_shared<LengthTimes>(2.0f);
  EmbeddingList list = {{def("text", std::nullopt, "len"), len},
                        {def("id", "id_vec", "twice"), twice}};
  auto created = conn.create_table(create_request("docs", {texts({"ab", "c"})}, list));
  ASSERT_TRUE(created) << created.error().to_string();

  // Definitions stand in field order, one per column: the two data columns are physical, the
  // computed ones carry their source, destination and function name.
  const std::vector<ColumnDefinition> expected = {
      {PhysicalColumn{}},
      {PhysicalColumn{}},
      {def("text", std::nullopt, "len")},
      {def("id", "id_vec", "twice")},
  };
  // Reopened through another connection: the definitions come from the stored schema.
  auto table = connect_at(dir).database->open_table({.name = "docs"});
  ASSERT_TRUE(table) << table.error().to_string();
  auto schema = (*table)->schema();
  ASSERT_TRUE(schema) << schema.error().to_string();
  // Compared as exact text because this is the stored form that a later connection reads. An
  // omitted destination stays null here and is not replaced by the derived name "text_embedding".
  EXPECT_EQ(schema->metadata().at(std::string(kColumnDefinitionsKey)),
            R"([{"kind":"Physical"},{"kind":"Physical"},)"
            R"({"kind":{"Embedding":{"source_column":"text","dest_column":null,"embedding_name":"len"}}},)"
            R"({"kind":{"Embedding":{"source_column":"id","dest_column":"id_vec","embedding_name":"twice"}}}])");
  // The data's fields, then the embeddings: nullable as their sources are.
  const arrow::Schema fields({arrow::Field("id", DataType::int32(), false),
                              arrow::Field("text", DataType::utf8(), true),
                              arrow::Field("text_embedding", DataType::float32(), true),
                              arrow::Field("id_vec", DataType::float32(), false)});
  // The metadata is stripped first, since the stored schema carries the definitions and would
  // otherwise differ from the plain fields.
  EXPECT_TRUE(schema->with_metadata({}) == fields) << schema->to_string();
  auto definition = (*table)->table_definition();
  ASSERT_TRUE(definition) << definition.error().to_string();
  EXPECT_EQ(definition->column_definitions, expected);

  // The first version's rows were computed on creation, the added rows by the add.
  auto registry = std::make_shared<MemoryRegistry>();
  // Functions are not stored with the table, only their names are, so the add needs a registry
  // that knows both.
  registry->register_function("len", len);
  registry->register_function("twice", twice);
  AddRequest add;
  add.data = std::make_shared<SingleBatchSource>(texts({"wxyz"}));
  add.embedding_registry = registry;
  auto added = (*table)->add(add);
  ASSERT_TRUE(added) << added.error().to_string();
  auto current = (*table)->dataset().get();
  ASSERT_TRUE(current);
  auto rows = (*current)->read_all({"text_embedding", "id_vec"});
  ASSERT_TRUE(rows) << rows.error().to_string();
  // "ab" and "c" gave 2 and 1 on creation, "wxyz" gives 4 in the add.
  EXPECT_TRUE(
      rows->column(0)->equals(*arrow::Float32Array::from_values(std::vector<float>{2, 1, 4})));
  // Ids 0 and 1 doubled are 0 and 2. The added batch numbers its rows from 0 again, hence the last
  // 0.
  EXPECT_TRUE(
      rows->column(1)->equals(*arrow::Float32Array::from_values(std::vector<float>{0, 2, 0})));

  // A registry without the table's functions: the add names the missing one.
  add.embedding_registry = std::make_shared<MemoryRegistry>();
  // Both functions are absent; the error names "len", the first in column order.
  auto refused = (*table)->add(add);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kEmbeddingFunctionNotFound);
  EXPECT_TRUE(refused.error().to_string().starts_with("Embedding function 'len' was not found."))
      << refused.error().to_string();
  // Two rows from creation and one from the successful add; the refused one added nothing.
  EXPECT_EQ(*(*table)->count_rows(), 3u);
  std::filesystem::remove_all(dir);
}

// An add request that names no registry computes the embeddings with the functions of the
// connection its table came from, whether the table was made or opened through it.
TEST(EmbeddingTest, AnAddRequestAtItsDefaultsUsesTheConnectionsFunctions) {
  auto dir = testing::fresh_test_dir("embedding_add_defaults");
  auto registry = std::make_shared<MemoryRegistry>();
  auto len = std::make_shared<LengthTimes>(1.0f);
  registry->register_function("len", len);
  // The registry is attached to the connection here, and the add requests below leave theirs
  // unset.
  auto conn = connect({.uri = dir.string(), .embedding_registry = registry});
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto created = conn->create_table(
      create_request("docs", {texts({"ab"})}, {{def("text", std::nullopt, "len"), len}}));
  ASSERT_TRUE(created) << created.error().to_string();
  auto opened = conn->database->open_table({.name = "docs"});
  ASSERT_TRUE(opened) << opened.error().to_string();

  // One add goes through the handle returned by creation, the other through the handle from
  // open_table, so both ways of obtaining a table are covered.
  for (const auto& [table, value] : {std::pair{*created, "xyz"}, std::pair{*opened, "wxyz"}}) {
    auto added = AddDataRequest{table, {.data = std::make_shared<SingleBatchSource>(texts({value}))}}
                     .execute();
    ASSERT_TRUE(added) << added.error().to_string();
  }
  auto current = (*opened)->dataset().get();
  ASSERT_TRUE(current);
  auto rows = (*current)->read_all({"text_embedding"});
  ASSERT_TRUE(rows) << rows.error().to_string();
  // The field is nullable, so a skipped computation could pass as nulls; the count rules that out
  // before the values are compared.
  EXPECT_EQ(rows->column(0)->null_count(), 0);
  EXPECT_TRUE(
      rows->column(0)->equals(*arrow::Float32Array::from_values(std::vector<float>{2, 3, 4})));

  // A registry of the caller's that throws fails the add.
  struct ThrowingRegistry final : EmbeddingRegistry {
    std::string debug_string() const override { return "ThrowingRegistry"; }
    std::unordered_set<std::string> functions() const override { return {}; }
    void register_function(const std::string&, std::shared_ptr<EmbeddingFunction>) override {}
    // Throws during the lookup itself, before there is a function to call. The message checked
    // below names the registry, not the embedding computation, as the source of the exception.
    std::shared_ptr<EmbeddingFunction> get(const std::string&) const override {
      throw std::runtime_error("registry offline");
    }
  };
  auto thrown = AddDataRequest{*opened,
                               {.data = std::make_shared<SingleBatchSource>(texts({"q"})),
                                .embedding_registry = std::make_shared<ThrowingRegistry>()}}
                    .execute();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().to_string(),
            "Runtime error: The embedding registry threw an exception: registry offline");

  // A connection whose registry lacks the function refuses the add instead of storing nulls.
  auto bare = connect_at(dir).database->open_table({.name = "docs"});
  ASSERT_TRUE(bare) << bare.error().to_string();
  auto refused =
      AddDataRequest{*bare, {.data = std::make_shared<SingleBatchSource>(texts({"q"}))}}.execute();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kEmbeddingFunctionNotFound);
  // One row from creation and two from the adds in the loop; neither the throwing registry nor the
  // bare connection added any.
  EXPECT_EQ(*(*bare)->count_rows(), 3u);
  std::filesystem::remove_all(dir);
}

TEST(EmbeddingTest, ATableCreatedWithoutEmbeddingsStoresOnePhysicalColumnPerField) {
  auto dir = testing::fresh_test_dir("embedding_create_plain");
  auto conn = connect_at(dir);
  auto first = conn.create_table(create_request("plain", {texts({"a"})}, {}));
  ASSERT_TRUE(first) << first.error().to_string();
  auto schema = (*first)->schema();
  ASSERT_TRUE(schema);
  // Definitions are stored even when no column is computed, one "Physical" entry for each field.
  EXPECT_EQ(schema->metadata().at(std::string(kColumnDefinitionsKey)),
            R"([{"kind":"Physical"},{"kind":"Physical"}])");
  EXPECT_EQ(*(*first)->count_rows(), 1u);

  // The same data again opens the table: the schema compared is the one with the definitions.
  auto again = create_request("plain", {texts({"b"})}, {});
  // The request's schema has no definitions of its own, while the stored one does, so they must be
  // filled in before the two are compared.
  again.table.mode = TableCreationMode::open_existing();
  auto opened = conn.create_table(std::move(again));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // Still one row: opening an existing table this way does not append the "b" row of the request.
  EXPECT_EQ(*(*opened)->count_rows(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(EmbeddingTest, TableCreationRefusesEmbeddingsItCannotBuild) {
  auto dir = testing::fresh_test_dir("embedding_create_refused");
  auto conn = connect_at(dir);
  auto len = std::make_shared<LengthTimes>(1.0f);
  auto no_type = std::make_shared<NoOutputType>();
  struct Case {
    const char* what;
    EmbeddingList embeddings;
    std::string error;
  };
  // Source names are matched by case, so "Text" does not find "text". The case pairing "body" with
  // a function that has no type fixes the order of the checks. In the overlong case the bytes c0
  // af are a two-byte spelling of a slash, which UTF-8 forbids. Its literal is split before "en"
  // because 'e' is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"missing source", {{def("body", std::nullopt, "len"), len}},
       "Invalid input, Source column 'body' not found in schema"},
      {"missing source of the second",
       {{def("text", std::nullopt, "len"), len}, {def("Text", "v", "len"), len}},
       "Invalid input, Source column 'Text' not found in schema"},
      {"the source is looked up first", {{def("body", std::nullopt, "x"), no_type}},
       "Invalid input, Source column 'body' not found in schema"},
      {"no output type", {{def("text", std::nullopt, "x"), no_type}},
       "Runtime error: model offline"},
      {"no function", {{def("text", "vec", "x"), nullptr}},
       "Invalid input, no embedding function was given for the column 'vec'"},
      // The definitions are stored as JSON, which holds UTF-8 text only.
      {"destination not UTF-8", {{def("text", "v\xff", "len"), len}},
       R"(Invalid input, Embedding destination column is not valid UTF-8: "v\xff")"},
      {"function name not UTF-8", {{def("text", std::nullopt, "\xff"), len}},
       R"(Invalid input, Embedding function name is not valid UTF-8: "\xff")"},
      {"overlong form in the second",
       {{def("text", std::nullopt, "len"), len}, {def("id", "v", "l\xc0\xaf" "en"), len}},
       R"(Invalid input, Embedding function name is not valid UTF-8: "l\xc0\xafen")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without rows there is nothing to embed, yet the error must be the same: the checks depend on
    // the schema and the request, not on the data.
    for (bool with_rows : {true, false}) {
      auto rows = with_rows ? std::vector<std::string>{"a"} : std::vector<std::string>{};
      auto created = conn.create_table(create_request("docs", {texts(rows)}, c.embeddings));
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().to_string(), c.error);
    }
  }
  // An embedding column named as a data column: the engine refuses the schema, with rows or
  // without.
  for (bool with_rows : {true, false}) {
    auto rows = with_rows ? std::vector<std::string>{"a"} : std::vector<std::string>{};
    auto created =
        conn.create_table(create_request("docs", {texts(rows)}, {{def("text", "id", "len"), len}}));
    ASSERT_FALSE(created) << with_rows;
    EXPECT_THAT(created.error().to_string(), HasSubstr(R"(Duplicate field name "id")"));
  }
  // A data column whose name is not UTF-8, as the source of an embedding or not.
  auto named = arrow::Schema::make({arrow::Field("t\xff", DataType::utf8(), true)});
  auto odd = *arrow::RecordBatch::make(named, {arrow::StringArray::from_values({"a"})});
  for (const auto& embeddings :
       {EmbeddingList{}, EmbeddingList{{def("t\xff", std::nullopt, "len"), len}}}) {
    auto created = conn.create_table(create_request("docs", {odd}, embeddings));
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().to_string(), HasSubstr(R"(is not valid UTF-8: "t\xff")"));
  }
  // All attempts used names in the same directory, so an empty list shows that none of them left a
  // table behind.
  EXPECT_TRUE(conn.database->table_names({})->empty());
  std::filesystem::remove_all(dir);
}

// An embedding function that throws fails the batch with a Runtime error, on the thread that
// pulls the stream (one definition) and on the threads of several definitions alike; the other
// threads are still waited for, and the stream goes on with the next batch.
// A function that throws, or answers success without an array, fails its batch.
TEST(EmbeddingTest, AThrowingFunctionFailsItsBatchAndTheStreamGoesOn) {
  auto len = std::make_shared<LengthTimes>(1.0f);
  auto throws = std::make_shared<Throwing>(Throwing::kEmbed);
  auto throws_plain = std::make_shared<Throwing>(Throwing::kEmbed, /*plain=*/true);
  auto no_array = std::make_shared<NoArray>();
  const std::string no_array_error =
      "Runtime error: Embedding function returned success without an array";
  struct Case {
    const char* what;
    EmbeddingList embeddings;
    std::string error;
  };
  // A single definition reports "Task panicked", several report "Thread panicked", so the wording
  // shows which path ran. Each case has a definition on "text" and names its destination; the
  // stream part below needs both.
  const Case cases[] = {
      {"one definition",
       {{def("text", "t", "x"), throws}},
       "Runtime error: Task panicked during embedding computation: model crashed"},
      {"one definition, not a std::exception",
       {{def("text", "t", "x"), throws_plain}},
       "Runtime error: Task panicked during embedding computation: unknown exception"},
      {"the first of two",
       {{def("text", "t", "x"), throws}, {def("id", "i", "len"), len}},
       "Runtime error: Thread panicked during embedding computation: model crashed"},
      {"the second of two",
       {{def("text", "t", "len"), len}, {def("id", "i", "x"), throws_plain}},
       "Runtime error: Thread panicked during embedding computation: unknown exception"},
      {"both of two",
       {{def("text", "t", "x"), throws}, {def("id", "i", "x"), throws}},
       "Runtime error: Thread panicked during embedding computation: model crashed"},
      {"one definition without an array", {{def("text", "t", "x"), no_array}}, no_array_error},
      {"the second of two without an array",
       {{def("text", "t", "len"), len}, {def("id", "i", "x"), no_array}},
       no_array_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The batch function is called directly first, then through the stream, and both must give the
    // same error text.
    auto direct = compute_embeddings(texts({"a"}), c.embeddings);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().to_string(), c.error);

    // The second batch has no "text": its error is the missing source, and the stream still
    // ends normally after it.
    auto no_text = *texts({"b"}).project({0});
    // The first batch reaches the faulty function, while the second, cut down to "id", fails
    // earlier on its missing source. The different errors show that the stream moved on and did
    // not repeat the first one.
    auto source =
        std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{texts({"a"}), no_text});
    std::vector<arrow::Field> fields = texts({}).schema()->fields();
    for (const auto& [definition, fn] : c.embeddings) {
      // Dereferences the destination, so a case added to the list above must name one and cannot
      // rely on the derived name.
      fields.emplace_back(*definition.dest_column, DataType::float32(), true);
    }
    EmbeddingScannable wrapped(c.embeddings, source, arrow::Schema::make(std::move(fields)));
    auto stream = wrapped.scan();
    std::vector<std::string> errors;
    // Two errors and the end of the stream take three pulls. The limit of four keeps a stream that
    // never ends from hanging the test.
    for (int pulls = 0; pulls < 4; ++pulls) {
      auto item = stream->next();
      if (item && !*item) break;
      ASSERT_FALSE(item.has_value()) << "no batch can come through";
      errors.push_back(from_query(item.error()).to_string());
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], c.error);
    EXPECT_THAT(errors[1], HasSubstr("Source column 'text' not found"));
  }
}

// A throw while a table is created or added to is an error of that call: nothing is created
// or added, and the same call with a sound function then works.
TEST(EmbeddingTest, AThrowingFunctionLeavesNoTableAndNoVersionBehind) {
  auto dir = testing::fresh_test_dir("embedding_throws");
  auto conn = connect_at(dir);
  auto len = std::make_shared<LengthTimes>(1.0f);
  struct Case {
    const char* what;
    EmbeddingList embeddings;
    std::string error;
  };
  // The first case fails when rows are computed, the other two when the schema is built. In the
  // last one the first function is sound, so its type had been given before the second threw.
  const Case cases[] = {
      {"embed_column",
       {{def("text", std::nullopt, "len"), std::make_shared<Throwing>(Throwing::kEmbed)}},
       "Runtime error: Task panicked during embedding computation: model crashed"},
      {"output_type",
       {{def("text", std::nullopt, "len"), std::make_shared<Throwing>(Throwing::kOutputType)}},
       "Runtime error: Embedding function threw while giving its output type: model crashed"},
      {"output_type of the second",
       {{def("text", std::nullopt, "len"), len},
        {def("id", "v", "x"), std::make_shared<Throwing>(Throwing::kOutputType, true)}},
       "Runtime error: Embedding function threw while giving its output type: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same table name is used in each round, so a table left over from one case would also
    // disturb the next.
    auto created = conn.create_table(create_request("docs", {texts({"a", "bc"})}, c.embeddings));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), c.error);
    EXPECT_TRUE(conn.database->table_names({})->empty());
  }
  auto created = conn.create_table(
      create_request("docs", {texts({"a", "bc"})}, {{def("text", std::nullopt, "len"), len}}));
  ASSERT_TRUE(created) << created.error().to_string();
  auto table = *created;
  // Taken after creation as the baseline: failed adds must not move it, the successful one by
  // exactly one.
  const uint64_t version = *table->version();

  auto registry = std::make_shared<MemoryRegistry>();
  AddRequest add;
  // Two batches in one source, used by all the adds below; a refused add must leave it readable
  // from the start again.
  add.data = std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{texts({"def"}), texts({"ghij"})});
  add.embedding_registry = registry;
  for (bool plain : {false, true}) {
    // Registering under an existing name replaces the handle, so the request itself stays the same
    // while the function behind "len" changes.
    registry->register_function("len", std::make_shared<Throwing>(Throwing::kEmbed, plain));
    auto refused = table->add(add);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              std::string("Runtime error: Task panicked during embedding computation: ") +
                  (plain ? "unknown exception" : "model crashed"));
    EXPECT_EQ(*table->version(), version);
    EXPECT_EQ(*table->count_rows(), 2u);
  }
  registry->register_function("len", len);
  auto added = table->add(add);
  ASSERT_TRUE(added) << added.error().to_string();
  // Both batches are committed together, so two batches still make one new version.
  EXPECT_EQ(*table->version(), version + 1);
  auto current = table->dataset().get();
  ASSERT_TRUE(current);
  auto rows = (*current)->read_all({"text_embedding"});
  ASSERT_TRUE(rows) << rows.error().to_string();
  // "a" and "bc" were computed on creation, "def" and "ghij" by the add. Any rows kept from the
  // refused adds would show up here as extra values.
  EXPECT_TRUE(
      rows->column(0)->equals(*arrow::Float32Array::from_values(std::vector<float>{1, 2, 3, 4})));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvodb
