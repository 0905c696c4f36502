/*
 * Runs prepare_input_stream on small in-memory streams and checks what comes out: the engine
 * schema, the batches still yielded, the size hint and the errors. dict_batch and stream_of build
 * most inputs, and HintedStream takes the memory stream's place where a test must choose the hint
 * itself. One batch has already been taken from the input when preparation returns, so a test
 * looks at the schema or hint first and drains the stream afterwards. The tests share no state.
 */
#include "torvo/sql/input_stream.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/json_array.h"
#include "platform/query/error.h"

namespace torvo::sql {
namespace {

namespace a = arrow;
using a::DataType;

// One nullable dictionary column d, with values and keys given apart, so a test sets the
// dictionary's size and the row count independently: {"x", "y"} with {0, 1, 1} is two values over
// three rows.
a::RecordBatch dict_batch(std::vector<std::string> dictionary, std::vector<int32_t> keys) {
  auto type = DataType::dictionary(DataType::int32(), DataType::utf8());
  a::StringBuilder values;
  for (const auto& v : dictionary) values.append(v);
  a::Int32Builder indices;
  for (auto k : keys) indices.append(k);
  auto dict =
      a::DictionaryArray::make(type, indices.finish().value(), values.finish().value()).value();
  auto schema = a::Schema::make({a::Field("d", type, true)});
  return a::RecordBatch::make(schema, std::vector<a::ArrayRef>{dict}).value();
}

// The items are results, so a test can put an error where a batch would be. The schema is passed
// apart from the batches and may disagree with them.
query::exec::SendableRecordBatchStream stream_of(a::SchemaRef schema,
                                                 std::vector<query::Result<a::RecordBatch>> items) {
  return std::make_unique<query::exec::MemoryStream>(std::move(schema), std::move(items));
}

TEST(InputStreamTest, FirstBatchFillsDictionariesAndIsStillYielded) {
  auto first = dict_batch({"x", "y"}, {0, 1, 1});
  auto second = dict_batch({"z"}, {0});
  auto third = dict_batch({"w"}, {0, 0});
  // The dictionaries hold 2, 1 and 1 values and the batches 3, 1 and 2 rows, so the checks below
  // can tell which batch filled the schema and in what order the batches return.
  auto prepared = prepare_input_stream(stream_of(first.schema(), {first, second, third}));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_EQ(prepared->schema.fields.size(), 1u);
  const auto& dictionary = prepared->schema.fields[0].dictionary;
  ASSERT_TRUE(dictionary && dictionary->values);
  EXPECT_EQ(dictionary->values->length(), 2);  // the first batch's, not a later one's
  // One held batch plus the two still in the memory stream.
  EXPECT_EQ(prepared->stream->size_hint().first, 3);
  std::vector<int64_t> rows;
  while (auto item = prepared->stream->next()) {
    // An empty optional is the end of the stream; an error ends the loop through its condition.
    // Either way the counts gathered so far are compared below.
    if (!*item) break;
    rows.push_back((*item)->num_rows());
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{3, 1, 2}));
}

TEST(InputStreamTest, EmptyInputsAndFailures) {
  auto batch = dict_batch({"x"}, {0});
  // Without a batch there are no dictionary values to load, yet preparation succeeds and the first
  // next() is already the end.
  auto empty = prepare_input_stream(stream_of(batch.schema(), {}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->schema.fields[0].dictionary && empty->schema.fields[0].dictionary->values);
  EXPECT_FALSE(*empty->stream->next());

  // A batch without rows is still a batch: it must come out first, with its 0 rows, ahead of the
  // one-row batch.
  auto zero_rows = dict_batch({"x"}, {});
  auto zero = prepare_input_stream(stream_of(batch.schema(), {zero_rows, batch}));
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero->stream->next())->num_rows(), 0);
  EXPECT_EQ((*zero->stream->next())->num_rows(), 1);

  // The error stands where the first batch would be, so it must surface from the preparation
  // itself and not from a later next().
  auto failing = prepare_input_stream(
      stream_of(batch.schema(), {std::unexpected(query::QueryError::execution("bad input"))}));
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().to_string().find("bad input"), std::string::npos);

  // A schema field the first batch does not carry.
  auto wider = a::Schema::make({a::Field("d", batch.schema()->field(0).type(), true),
                                a::Field("e", DataType::int32(), true)});
  auto missing = prepare_input_stream(stream_of(wider, {batch}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("column 'e' does not exist in the record batch"),
            std::string::npos);
}

// A first batch whose column contradicts the stream's own schema, at the top or below it, is the
// input's fault: a schema error naming the field, not an internal one.
TEST(InputStreamTest, AFirstBatchThatContradictsItsSchemaIsASchemaError) {
  // `declared` is the type in the stream's schema and `given` the type in the batch, whose rows
  // come from `json`; `text` is the part of the message that names the field.
  struct Case {
    const char* name;
    DataType declared;
    DataType given;
    const char* json;
    const char* text;
  };
  // The message names the place where the types part: c itself for a leaf, the inner item for a
  // list, and c with its child y for a struct.
  const Case cases[] = {
      {"another leaf type", DataType::int32(), DataType::int64(), "[1, 2]",
       "field c from an array of type Int64"},
      {"another item type", DataType::list(a::Field("item", DataType::int32(), true)),
       DataType::list(a::Field("item", DataType::int64(), true)), "[[1], null]",
       "field item from an array of type Int64"},
      {"a member the schema lacks",
       DataType::struct_({a::Field("x", DataType::int32(), true)}),
       DataType::struct_({a::Field("y", DataType::int32(), true)}), R"([{"y": 1}])",
       "field c has no child y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto declared = a::Schema::make({a::Field("c", c.declared, true)});
    auto given = a::Schema::make({a::Field("c", c.given, true)});
    // Built with its own schema, the batch is consistent in itself and disagrees only with what
    // the stream declares.
    auto batch =
        a::RecordBatch::make(given, {a::testing::json_array(c.given, c.json)}).value();
    auto prepared = prepare_input_stream(stream_of(declared, {batch}));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), TorvoErrorKind::kSchema) << prepared.error().to_string();
    EXPECT_NE(prepared.error().to_string().find(c.text), std::string::npos)
        << prepared.error().to_string();
  }
}

// Preparing streams whose schemas are alike but not the same gives each its own engine schema,
// and a schema that fails keeps failing the same way.
TEST(InputStreamTest, EachSchemaIsConvertedAsItIs) {
  const auto ints = [](std::string name, bool nullable, a::Metadata metadata) {
    return a::Field(std::move(name), DataType::int32(), nullable, std::move(metadata));
  };
  // Each later case departs from the plain one in a single respect, so a schema taken for its near
  // twin would show in the comparison.
  const struct {
    const char* what;
    std::vector<a::Field> fields;
    a::Metadata metadata;
  } kCases[] = {
      {"plain", {ints("a", true, {}), ints("b", true, {})}, {}},
      {"not nullable", {ints("a", false, {}), ints("b", true, {})}, {}},
      {"field metadata", {ints("a", true, {{"k", "v"}}), ints("b", true, {})}, {}},
      {"schema metadata", {ints("a", true, {}), ints("b", true, {})}, {{"s", "1"}}},
      {"renamed", {ints("a", true, {}), ints("c", true, {})}, {}},
      {"reordered", {ints("b", true, {}), ints("a", true, {})}, {}},
  };
  // The second round meets schemas that were converted before, so a result that depended on an
  // earlier preparation would show here.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kCases) {
      auto schema = a::Schema::make(c.fields, c.metadata);
      auto prepared = prepare_input_stream(stream_of(schema, {}));
      ASSERT_TRUE(prepared) << c.what << ": " << prepared.error().to_string();
      auto fresh = Schema::try_from_arrow(*schema);
      ASSERT_TRUE(fresh) << c.what;
      EXPECT_EQ(prepared->schema, *fresh) << c.what << " round " << round;
    }
  }
  auto twice = a::Schema::make({ints("a", true, {}), ints("a", true, {})});
  for (int round = 0; round < 2; ++round) {
    auto failed = prepare_input_stream(stream_of(twice, {}));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("Duplicate field name \"a\""), std::string::npos)
        << failed.error().to_string();
  }
}

// An input that says how much is left without saying it right, as hints may.
class HintedStream final : public query::exec::RecordBatchStream {
 public:
  // The batch is yielded once and then the stream ends. The hint stays the same before and after,
  // so the test alone decides what the prepared stream has to add one to.
  HintedStream(a::RecordBatch batch, std::pair<int64_t, std::optional<int64_t>> hint)
      : batch_(std::move(batch)), hint_(hint) {}
  a::SchemaRef schema() const override { return batch_.schema(); }
  query::Result<std::optional<a::RecordBatch>> next() override {
    if (sent_) return std::optional<a::RecordBatch>();
    sent_ = true;
    return std::optional<a::RecordBatch>(batch_);
  }
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override { return hint_; }

 private:
  a::RecordBatch batch_;
  std::pair<int64_t, std::optional<int64_t>> hint_;
  bool sent_ = false;
};

// The held first batch adds one to the input's hint until it is handed out; a bound at the
// largest count stays there, and an upper bound that cannot grow is dropped.
TEST(InputStreamTest, SizeHintCountsTheHeldBatchWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  using Hint = std::pair<int64_t, std::optional<int64_t>>;
  // For {2, kMax - 1} both bounds grow by one, to {3, kMax}. For {2, kMax} the upper bound has no
  // room left and goes, while the lower still becomes 3.
  const struct {
    Hint input;  // what the input says after its first batch was taken
    Hint held;   // what the prepared stream says while it holds that batch
  } kCases[] = {
      {{0, 0}, {1, 1}},
      {{4, std::nullopt}, {5, std::nullopt}},
      {{kMax, std::nullopt}, {kMax, std::nullopt}},
      {{kMax, kMax}, {kMax, std::nullopt}},
      {{2, kMax}, {3, std::nullopt}},
      {{2, kMax - 1}, {3, kMax}},
  };
  auto batch = dict_batch({"x"}, {0});
  for (const auto& c : kCases) {
    auto prepared = prepare_input_stream(std::make_unique<HintedStream>(batch, c.input));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_EQ(prepared->stream->size_hint(), c.held) << c.input.first;
    ASSERT_TRUE(*prepared->stream->next());
    // With the held batch gone the input's hint must come through unaltered, even {kMax, kMax}.
    EXPECT_EQ(prepared->stream->size_hint(), c.input) << c.input.first;
  }
}

}  // namespace
}  // namespace torvo::sql
