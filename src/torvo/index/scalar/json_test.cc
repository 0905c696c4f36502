// The JSON index: its details record, the typing of extracted values, its parameters, and
// filters on json_get_*(doc, path) answered through a target index like a scan of the documents.
#include "torvo/index/scalar/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "platform/jsonb/jsonb.h"
#include "torvo/index/training_data.h"
#include "torvo/sql/json_functions.h"

namespace torvo::index {
namespace {

using query::ScalarValue;

// Encodes each text to binary JSON and keeps a null entry as a null slot, so a missing document
// stays distinct from a document without the path. An unparsable text fails the expectation,
// naming the text.
arrow::ArrayRef documents(const std::vector<std::optional<std::string>>& texts) {
  std::vector<std::string> bytes;
  std::vector<std::optional<std::string_view>> views;
  // The views pushed below point into the strings held here. Without the reservation a growing
  // vector would move its strings, and the characters of short ones move with them, leaving
  // earlier views dangling. One slot per text is enough, since nulls add no string.
  bytes.reserve(texts.size());
  for (const auto& t : texts) {
    if (!t) {
      views.emplace_back(std::nullopt);
      continue;
    }
    auto encoded = jsonb::encode_json_text(*t);
    EXPECT_TRUE(encoded.has_value()) << *t;
    bytes.emplace_back(encoded->begin(), encoded->end());
    views.emplace_back(bytes.back());
  }
  return arrow::LargeBinaryArray::from(views);
}

// Builds a training stream: the documents as value plus a _rowid made from the row's position
// alone. Row 4, for example, gets make_row_addr(1, 4) whatever the batch size. The filter test
// recomputes the same addresses to look rows up, so the two formulas must stay equal.
std::unique_ptr<BatchStream> stream_of(const arrow::ArrayRef& docs, int64_t batch_rows) {
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < docs->length(); ++i) {
    ids.push_back(make_row_addr(static_cast<uint32_t>(i % 3), static_cast<uint64_t>(i)));
  }
  auto id_array = arrow::UInt64Array::from_values(ids);
  auto schema = arrow::Schema::make({arrow::Field("value", docs->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  // Cuts both columns at the same offsets, so that ids stay beside their documents; 5 rows in
  // batches of 2 give 2, 2 and 1. batch_rows must be above zero or the loop does not advance. An
  // empty column yields a stream with a schema and no batch.
  for (int64_t s = 0; s < docs->length(); s += batch_rows) {
    const int64_t n = std::min(batch_rows, docs->length() - s);
    batches.push_back(
        *arrow::RecordBatch::make(schema, {docs->slice(s, n), id_array->slice(s, n)}));
  }
  return query::exec::MemoryStream::make(schema, batches);
}

std::unique_ptr<BatchStream> doc_stream(const std::vector<std::optional<std::string>>& texts,
                                        int64_t batch_rows) {
  return stream_of(documents(texts), batch_rows);
}

TEST(JsonIndexDetailsTest, RoundTripsAndSkipsUnknownFields) {
  const JsonIndexDetails details{"$.a", IndexDetails{"/torvo.table.BTreeIndexDetails", "\x08\x01"}};
  auto back = JsonIndexDetails::decode(details.encode());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->path, "$.a");
  EXPECT_EQ(back->target_details, details.target_details);

  // An empty path and an absent target write nothing at all, so the empty message and empty bytes
  // are the same record. Decoding empty bytes therefore succeeds, and a missing target shows up
  // only when someone needs it.
  const JsonIndexDetails empty{"", std::nullopt};
  EXPECT_EQ(empty.encode(), "");
  auto none = JsonIndexDetails::decode("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->path, "");
  EXPECT_FALSE(none->target_details.has_value());

  // A varint field 3 and a fixed 64-bit field 4 before the path are skipped.
  const std::string with_unknown = std::string("\x18\x96\x01", 3) + std::string("\x21", 1) +
                                   std::string(8, '\0') + details.encode();
  auto skipped = JsonIndexDetails::decode(with_unknown);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->path, "$.a");
  // Three kinds of malformed input: a path whose stated length runs past the end, a path field
  // with the wrong wire type, and a tag that breaks off. Each must be an IO error and not a partly
  // filled record.
  for (const std::string& bad :
       {std::string("\x0a\x05$.a", 5), std::string("\x0b", 1), std::string("\x80", 1)}) {
    auto failed = JsonIndexDetails::decode(bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), TorvoErrorKind::kIO);
  }
}

// Fields given more than once read as the library reads them: the last path wins, and the
// target's details given twice are merged field by field (the later one's fields win).
TEST(JsonIndexDetailsTest, RepeatedFieldsReadAsTheLibraryReadsThem) {
  struct Case {
    std::string what, bytes, path, url, value;
  };
  // Lengths are passed explicitly with the byte strings. Some literals are split, as in "\x01"
  // "a", because a hex escape takes in every hex digit that follows: joined, the letter a would
  // become part of the escape. Letters such as u and v are not hex digits and need no split.
  const Case cases[] = {
      {"target twice, url then value", std::string("\x12\x03\x0a\x01u\x12\x03\x12\x01v", 10), "",
       "u", "v"},
      {"target twice, the later url wins",
       std::string("\x12\x06\x0a\x01u\x12\x01v\x12\x03\x0a\x01w", 13), "", "w", "v"},
      {"path twice around the target",
       std::string("\x0a\x01" "a\x12\x03\x0a\x01u\x0a\x01" "b", 11), "b", "u", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = JsonIndexDetails::decode(c.bytes);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->path, c.path);
    ASSERT_TRUE(read->target_details.has_value());
    EXPECT_EQ(read->target_details->type_url, c.url);
    EXPECT_EQ(read->target_details->value, c.value);
  }
}

// Opening the index and the JSON form of its details both need details naming a known target.
TEST(JsonIndexDetailsTest, OpeningNeedsAKnownTarget) {
  auto plugin = *IndexPluginRegistry::global()->get_by_name("json");
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "j", TorvoCache::disabled());
  // The error text is checked for both load_index and details_json, the kind only for
  // details_json.
  struct Case {
    std::string value;
    TorvoErrorKind kind;
    std::string error;
  };
  // The first value is a valid message without a target, so it gets past decoding and fails when
  // the target is asked for. The second decodes too and fails at the plugin lookup. Only the third
  // fails in decoding, because its target field announces more bytes than follow.
  const std::vector<Case> cases = {
      {"", TorvoErrorKind::kInternal, "Expected option to have value"},
      {JsonIndexDetails{"$.a", IndexDetails{"/torvo.table.VectorIndexDetails", ""}}.encode(),
       TorvoErrorKind::kInvalidInput, "No scalar index plugin found for name vector"},
      {std::string("\x12\x09", 2), TorvoErrorKind::kIO, "failed to decode Protobuf message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const IndexDetails details{std::string(kJsonDetailsUrl), c.value};
    auto index = plugin->load_index(store, details, TorvoCache::disabled());
    ASSERT_FALSE(index.has_value());
    EXPECT_NE(index.error().to_string().find(c.error), std::string::npos)
        << index.error().to_string();
    auto json = plugin->details_json(details);
    ASSERT_FALSE(json.has_value()) << *json;
    EXPECT_EQ(json.error().kind(), c.kind);
    EXPECT_NE(json.error().to_string().find(c.error), std::string::npos)
        << json.error().to_string();
  }
}

TEST(JsonExtractionTest, TypesTheColumnFromTheFirstInformativeRow) {
  // The chosen type is checked in each case, including those whose conversion fails, because
  // typing and conversion are separate steps: extraction settles the type and convert_json_values
  // then has to fit each value into it.
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> docs;
    std::string type;  // chosen type, or "" when extraction fails
    std::string want;  // converted values, or the start of the error
  };
  // A path that is missing and a JSON null behave differently. The first converts to a null, as
  // the {} row among the booleans shows. The second does not choose a type, but once a later 7
  // makes the column Int64, converting the JSON null fails.
  const std::vector<Case> cases = {
      {"missing everywhere", {"{}", std::nullopt, "{\"b\": 1}"}, "Utf8", "[null, null, null]"},
      {"json null first",
       {"{\"a\": null}", "{\"a\": 7}"},
       "Int64",
       "Failed to deserialize JSONB to i64 at index 0: "},
      // Positions count within the batch: the third row opens the second batch of two.
      {"int then float",
       {"{\"a\": 1}", "{}", "{\"a\": 1.5}"},
       "Int64",
       "Failed to deserialize JSONB to i64 at index 0: "},
      {"float then int", {"{\"a\": 1.5}", "{\"a\": 1}"}, "Float64", "[1.5, 1]"},
      // Whole numbers stored as doubles are tagged as integers, but only Float64 converts them.
      {"whole floats first",
       {"{\"a\": 1.0}", "{\"a\": 1e2}", "{\"a\": -0.0}", "{\"a\": -9223372036854775809}",
        "{\"a\": 7}", "{\"a\": 2.5}"},
       "Float64",
       "[1, 100, -0, -9.223372036854776e+18, 7, 2.5]"},
      {"negative zero and extremes", {"{\"a\": -0.0}", "{\"a\": 1e308}", "{\"a\": 5e-324}"},
       "Float64", "[-0, 1e+308, 5e-324]"},
      {"int then whole float",
       {"{\"a\": 1}", "{\"a\": 2.0}"},
       "Int64",
       "Failed to deserialize JSONB to i64 at index 1: "},
      {"big unsigned as float",
       {"{\"a\": 0.5}", "{\"a\": 9223372036854775808}"},
       "Float64",
       "[0.5, 9.223372036854776e+18]"},
      {"big unsigned as int",
       {"{\"a\": 1}", "{\"a\": 9223372036854775808}"},
       "Int64",
       "Failed to deserialize JSONB to i64 at index 1: "},
      {"string then object",
       {"{\"a\": \"x\"}", "{\"a\": {\"k\": [1]}}", "{\"a\": 3}"},
       "Utf8",
       "[\"x\", \"{\"k\":[1]}\", \"3\"]"},
      {"booleans", {"{\"a\": true}", "{}", "{\"a\": false}"}, "Boolean", "[true, null, false]"},
      {"bool then number",
       {"{\"a\": true}", "{\"a\": 0}"},
       "Boolean",
       "Failed to deserialize JSONB to bool at index 1: "},
      // Numbers past a double are stored as infinities, floats the column holds as they are.
      {"infinities", {"{\"a\": 1e400}", "{\"a\": 2.5}", "{\"a\": -1e400}"}, "Float64",
       "[inf, 2.5, -inf]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Batches of two rows make the error positions meaningful: in "int then whole float" the
    // second row is index 1 of the first batch, while a failing third row would be index 0 of the
    // second. Changing this size changes the expected messages.
    auto stream = doc_stream(c.docs, 2);
    auto extracted = extract_typed_json(*stream, "$.a");
    ASSERT_TRUE(extracted.has_value()) << extracted.error().to_string();
    EXPECT_EQ(extracted->value_type.to_string(), c.type);
    auto converted = convert_json_values(*extracted);
    // A wanted text starting with "Failed" selects the error branch; anything else is compared
    // with the whole converted column. Converted values that could start with that word would be
    // no problem, as their list starts with a bracket.
    if (c.want.starts_with("Failed")) {
      ASSERT_FALSE(converted.has_value());
      EXPECT_NE(converted.error().to_string().find(c.want), std::string::npos)
          << converted.error().to_string();
      continue;
    }
    ASSERT_TRUE(converted.has_value()) << converted.error().to_string();
    // Column 0 is value. The batches are printed as one list, so the expected text does not depend
    // on where the stream was cut.
    std::vector<arrow::ArrayRef> parts;
    for (const auto& b : *converted) parts.push_back(b.column(0));
    std::string text = "[";
    for (const auto& p : parts) {
      for (int64_t i = 0; i < p->length(); ++i) {
        auto v = *ScalarValue::from_array(*p, i);
        if (text.size() > 1) text += ", ";
        // Strings get quotes so that a number turned into text is told apart from a number: the 3
        // in "string then object" must come out as "3". Null is tested first, so a null in a Utf8
        // column prints without quotes.
        text += v.is_null()                                  ? "null"
                : v.data_type().id() == arrow::TypeId::kUtf8 ? "\"" + v.to_string() + "\""
                                                             : v.to_string();
      }
    }
    EXPECT_EQ(text + "]", c.want);
  }
  // Stored decimals: a whole one within the Int64 range types the column as Int64 and is read
  // from its digits; a fraction types it as Float64.
  const auto decimal = [](int64_t unscaled, uint8_t scale) {
    // The length is given because the prefix contains zero bytes; built from the literal alone,
    // the string would end at the first one.
    std::string b("\x20\x00\x00\x00\x20\x00\x00\x0a\x70", 9);
    // Appends the eight bytes of the unscaled number, highest first, with the scale after them.
    // The value is the number divided by ten to the scale: (-300, 2) is -3.00 and reads back as
    // -3. The cast to unsigned makes the shifts work on the plain bit pattern of negative numbers.
    for (int shift = 56; shift >= 0; shift -= 8) {
      b.push_back(static_cast<char>(static_cast<uint8_t>(static_cast<uint64_t>(unscaled) >> shift)));
    }
    b.push_back(static_cast<char>(scale));
    return b;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it survives only if no step goes
  // through floating point. In the second group 12345678901234567.5 falls between doubles and
  // rounds to 1.2345678901234568e+16, the expected loss once the column is Float64.
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> decimals = {
      {{decimal(INT64_MAX, 0), decimal(9007199254740993, 0), decimal(-300, 2)},
       "Int64",
       "9223372036854775807 9007199254740993 -3"},
      {{decimal(123456789012345675, 1), decimal(5, 1)}, "Float64", "1.2345678901234568e+16 0.5"},
  };
  for (const auto& [stored, type, want] : decimals) {
    std::vector<std::optional<std::string_view>> views(stored.begin(), stored.end());
    auto stream = stream_of(arrow::LargeBinaryArray::from(views), 8);
    // Each stored document is itself the number, so the path is the root. The batch size of 8
    // exceeds the row count, which puts all values in the one batch read below through front().
    auto typed = extract_typed_json(*stream, "$");
    ASSERT_TRUE(typed.has_value()) << typed.error().to_string();
    EXPECT_EQ(typed->value_type.to_string(), type);
    auto converted = convert_json_values(*typed);
    ASSERT_TRUE(converted.has_value()) << converted.error().to_string();
    std::string text;
    const auto& column = *converted->front().column(0);
    for (int64_t i = 0; i < column.length(); ++i) {
      text += (i ? " " : "") + ScalarValue::from_array(column, i)->to_string();
    }
    EXPECT_EQ(text, want);
  }
  // Arrays and objects keep their bytes.
  auto arrays = doc_stream({"{\"a\": [1, 2]}", "{\"a\": {\"b\": 1}}"}, 5);
  auto extracted = extract_typed_json(*arrays, "$.a");
  ASSERT_TRUE(extracted.has_value());
  EXPECT_EQ(extracted->value_type, arrow::DataType::large_binary());
  // No batches, and no row ids.
  auto empty = query::exec::MemoryStream::make(doc_stream({}, 1)->schema(), {});
  auto none = extract_typed_json(*empty, "$.a");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("No batches in stream"), std::string::npos);
  // This stream has no batches either, yet the error is the one for the absent column and not "No
  // batches in stream": the column lookup comes before the first batch is read.
  auto no_ids = query::exec::MemoryStream::make(
      arrow::Schema::make({arrow::Field("value", arrow::DataType::large_binary(), true)}), {});
  auto missing = extract_typed_json(*no_ids, "$.a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("Expected option to have value"), std::string::npos);
}

TEST(JsonIndexPluginTest, ChecksParameters) {
  auto plugin = *IndexPluginRegistry::global()->get_by_name("json");
  const arrow::Field docs("doc", arrow::DataType::large_binary(), true);
  struct Case {
    std::string params;
    std::string error;  // "" when accepted
  };
  // Parameters may be an object or an array; the array holds target type, target parameters and
  // path in that order, and needs all three even when the middle one is null. The target's own
  // parameters are JSON inside a string, which is why a nested object is refused. Columns in the
  // messages count from 1: the 16 characters of the two-element array end at column 16.
  const std::vector<Case> cases = {
      {R"({"target_index_type": "btree", "path": "$.a"})", ""},
      {R"({"target_index_type": "btree", "path": "$.a", "target_index_parameters": null})", ""},
      {R"({"target_index_type": "btree", "path": "$.a", "target_index_parameters": "{\"zone_size\": 8}"})",
       ""},
      {R"(["bloomfilter", null, "$.a"])", ""},
      {R"(["btree", "$.a"])",
       "invalid length 2, expected struct JsonIndexParameters with 3 elements at line 1 column 16"},
      {R"({"target_index_type": "btree"})", "missing field `path` at line 1 column 30"},
      {R"({"path": "$.a"})", "missing field `target_index_type` at line 1 column 15"},
      {R"({"target_index_type": "btree", "path": "$.a", "path": "$.b"})",
       "duplicate field `path` at line 1 column 52"},
      {R"({"target_index_type": "btree", "path": "$.a", "target_index_parameters": {}})",
       "invalid type: map, expected a string at line 1 column 75"},
      {R"({"target_index_type": 5, "path": "$.a"})",
       "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"(["btree", null, null])", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"target_index_type": "btree", "path": "$.a"} x)",
       "trailing characters at line 1 column 47"},
      {R"({"target_index_type": "BTree", "path": "$.a"})",
       "No scalar index plugin found for name BTree"},
      {R"({"target_index_type": "labellist", "path": "$.a"})",
       "LabelList index can only be created on List or LargeList"},
      // The path is kept with the index's details: bytes that are not UTF-8 are refused by name.
      {"{\"target_index_type\": \"btree\", \"path\": \"$.\xff\"}",
       R"(JSON index path is not valid UTF-8: "$.\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // Both the wrapper's checks and the target's surface from this one call. A labellist target is
    // refused here for the column it would get, before any document is read. Plugin names are
    // matched by exact case, so BTree is not found although btree is.
    auto request = plugin->new_training_request(c.params, docs);
    if (c.error.empty()) {
      EXPECT_TRUE(request.has_value()) << request.error().to_string();
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_NE(request.error().to_string().find(c.error), std::string::npos)
          << request.error().to_string();
    }
  }
  // The parameters are acceptable here, so the refusal comes from the column's type alone.
  auto text_column = plugin->new_training_request(R"({"target_index_type": "btree", "path": "$"})",
                                                  arrow::Field("t", arrow::DataType::utf8(), true));
  ASSERT_FALSE(text_column.has_value());
  EXPECT_NE(text_column.error().to_string().find(
                "A JSON index can only be created on a Binary or LargeBinary field."),
            std::string::npos);
}

TEST(JsonQueryParserTest, AcceptsOnlyTypedGettersOfItsPath) {
  auto functions = sql::json_functions();
  // After reporting an unknown name this still returns some function, so that the test goes on
  // with the failure recorded and does not dereference nothing. The result is meaningless in that
  // case.
  auto fn = [&](std::string_view name) {
    for (const auto& f : functions) {
      if (f->name() == name) return f;
    }
    ADD_FAILURE() << name;
    return functions.front();
  };
  auto call = [&](std::string_view name, std::vector<query::ExprRef> args) {
    return query::make(query::ScalarFunction{fn(name), std::move(args)});
  };
  JsonQueryParser parser("$.a", std::make_shared<SargableQueryParser>("idx", false));
  const auto doc = query::col("doc");
  // The getters take a key ("a" reads what "$.a" selects). json_extract's JSON text is not what
  // the target holds, so it is never a reference, not even with the index's path.
  const auto a = query::lit(ScalarValue::utf8("a"));
  const auto path = query::lit(ScalarValue::utf8("$.a"));
  struct Case {
    query::ExprRef expr;
    std::string want;  // type, or "" for no reference
  };
  // A reference needs a typed getter, exactly two arguments and a key that selects the index's
  // path. The type returned is the getter's, not LargeBinary, which is the column's. Accepting
  // json_get or another key would answer a filter from values it does not talk about.
  const std::vector<Case> cases = {
      {call("json_get_int", {doc, a}), "Int64"},
      {call("json_get_float", {doc, a}), "Float64"},
      {call("json_get_bool", {doc, a}), "Boolean"},
      {call("json_get_string", {doc, a}), "Utf8"},
      {call("json_extract", {doc, path}), ""},
      {call("json_extract", {doc, a}), ""},
      {call("json_get_int", {doc, path}), ""},  // the member named "$.a"
      {call("json_get_int", {doc, query::lit(ScalarValue::utf8("b"))}), ""},
      {call("json_get_int", {doc, query::lit(ScalarValue::utf8("0"))}), ""},
      {call("json_get", {doc, a}), ""},
      {call("json_get_int", {doc, a, a}), ""},
      {doc, ""},
  };
  for (const auto& c : cases) {
    auto type = parser.resolve_reference(*c.expr, arrow::DataType::large_binary());
    EXPECT_EQ(type ? type->to_string() : "", c.want) << c.expr->to_string();
  }
  // No path is passed here: the parse methods take only the column, and the path is matched
  // earlier, in resolve_reference. The answer is the target's own, with its query wrapped so that
  // the path is shown along with it.
  auto answer = parser.parse_comparison("doc", ScalarValue::int64(5), query::Operator::kEq);
  ASSERT_TRUE(answer.has_value());
  const auto& search = std::get<ScalarIndexSearch>(answer->index_expr->node);
  EXPECT_EQ(search.query->format_for_column("c"), "Json(c = 5->$.a)");
  // LIKE is not among the methods the JSON parser overrides, so it gets no answer from the index.
  EXPECT_FALSE(parser.parse_like("doc", query::Like{}, ScalarValue::utf8("x%")).has_value());
  const JsonQuery q(SargableQuery::equals(ScalarValue::int64(5)), "$.a");
  // Equality needs both the path and the target's query to match; each of the two unequal cases
  // below changes just one of them.
  EXPECT_TRUE(q.query_equals(JsonQuery(SargableQuery::equals(ScalarValue::int64(5)), "$.a")));
  EXPECT_FALSE(q.query_equals(JsonQuery(SargableQuery::equals(ScalarValue::int64(5)), "$.b")));
  EXPECT_FALSE(q.query_equals(JsonQuery(SargableQuery::equals(ScalarValue::int64(6)), "$.a")));
  // The path prints as every debug text prints a text, control characters by code point.
  const std::string text =
      JsonQuery(SargableQuery::equals(ScalarValue::int64(5)), "$.\x01\"").debug_string();
  EXPECT_TRUE(text.ends_with(", path: \"$.\\u{1}\\\"\" }")) << text;
}

// Tells the planner that doc has an index and no other column does. It reports the type of the
// stored documents; the type of the extracted values comes from the parser's resolve_reference.
class JsonColumnLookup final : public ColumnIndexLookup {
 public:
  explicit JsonColumnLookup(IndexQueryParserRef parser) : parser_(std::move(parser)) {}
  std::optional<ColumnIndexInfo> find_index(const std::string& column) const override {
    if (column != "doc") return std::nullopt;
    return ColumnIndexInfo{arrow::DataType::large_binary(), parser_};
  }

 private:
  IndexQueryParserRef parser_;
};

// Hands the same index to every request, whatever names are asked for, so the search expression
// runs against exactly the index under test.
class StoreLoader final : public IndexLoader {
 public:
  explicit StoreLoader(ScalarIndexRef index) : index_(std::move(index)) {}
  Result<ScalarIndexRef> load_index(const std::string&, const std::string&,
                                    IndexSearchMetrics*) override {
    return index_;
  }

 private:
  ScalarIndexRef index_;
};

// Documents with a random integer at $.a, or without it, or null.
void random_docs(size_t n, uint64_t seed, std::vector<std::optional<std::string>>& texts,
                 std::vector<std::optional<int64_t>>& values) {
  // The engine's sequence is fixed by the standard, and plain remainders are used in place of a
  // library distribution, whose results may differ between platforms. A seed therefore gives the
  // same documents everywhere.
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    // One pick in 12 gives a null document, one a document without the member, the rest a value.
    // Both of the first two record no value, since IS NULL on the getter must find either. The two
    // vectors grow together, so index i means the same row in both.
    const auto pick = rng() % 12;
    if (pick == 0) {
      texts.emplace_back(std::nullopt);
      values.emplace_back(std::nullopt);
    } else if (pick == 1) {
      texts.emplace_back("{\"b\": 1}");
      values.emplace_back(std::nullopt);
    } else {
      // The value runs from -5 to 14. The cast comes before the subtraction because the remainder
      // is unsigned: 2 - 5 must give -3 and not wrap to a huge number.
      const int64_t v = static_cast<int64_t>(rng() % 20) - 5;
      texts.emplace_back(fmt::format("{{\"a\": {}, \"c\": \"x\"}}", v));
      values.emplace_back(v);
    }
  }
}

// Filters on json_get_int(doc, 'a') through B-tree and bitmap targets give the rows a scan
// of the documents gives, before and after an update with more documents.
TEST(JsonIndexTest, StatisticsAreNotOffered) {
  // The target is null, so the error must come from the wrapper itself, without asking the target.
  JsonIndex index(nullptr, "$.a");
  auto stats = index.statistics();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_TRUE(stats.error().to_string().starts_with("Not supported: not yet implemented, "))
      << stats.error().to_string();
}

TEST(JsonIndexTest, AnswersFiltersLikeAScanOfTheDocuments) {
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<int64_t>> values;
  random_docs(600, 5, texts, values);
  std::vector<std::optional<std::string>> more_texts;
  std::vector<std::optional<int64_t>> more_values;
  random_docs(150, 6, more_texts, more_values);
  auto functions = sql::json_functions();
  query::ScalarUDFRef get_int;
  for (const auto& f : functions) {
    if (f->name() == "json_get_int") get_int = f;
  }
  const auto ref = query::make(
      query::ScalarFunction{get_int, {query::col("doc"), query::lit(ScalarValue::utf8("a"))}});
  auto lit = [](int64_t v) { return query::lit(ScalarValue::int64(v)); };
  struct Filter {
    query::ExprRef expr;
    std::function<bool(int64_t)> keep;  // none: IS NULL
  };
  // The list filter holds both ends of the generated range, -5 and 14, and 99, which no document
  // has. The inequality also checks that rows without a value stay out, as SQL comparison with
  // null is not true.
  const std::vector<Filter> filters = {
      {query::binary(ref, query::Operator::kEq, lit(3)), [](int64_t v) { return v == 3; }},
      {query::binary(ref, query::Operator::kGt, lit(7)), [](int64_t v) { return v > 7; }},
      {query::binary(ref, query::Operator::kNotEq, lit(0)), [](int64_t v) { return v != 0; }},
      {query::in_list(ref, {lit(-5), lit(14), lit(99)}, false),
       [](int64_t v) { return v == -5 || v == 14; }},
      {query::unary(query::UnaryKind::kIsNull, ref), nullptr},
  };
  // Row i of `docs` has the address doc_stream gives it.
  auto check = [&](ScalarIndexRef index, const IndexQueryParserRef& parser,
                   const std::vector<std::optional<int64_t>>& docs) {
    // An ASSERT that fails in here leaves only this lambda; the test body goes on with its next
    // step. The loader shares ownership of the index for the whole loop.
    StoreLoader loader(std::move(index));
    for (const auto& f : filters) {
      SCOPED_TRACE(f.expr->to_string());
      auto plan = plan_index_filter(f.expr, JsonColumnLookup(parser), true);
      ASSERT_TRUE(plan.has_value());
      ASSERT_NE(plan->index_expr, nullptr);
      // With no residual filter the index must answer the whole predicate, so a wrong row cannot
      // be hidden by a later check of the documents. The exact result kind below asks the same of
      // the search.
      EXPECT_EQ(plan->residual_filter, nullptr);
      IndexSearchMetrics metrics;
      auto result = evaluate_index_expr(*plan->index_expr, loader, &metrics);
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(result->kind, SearchResult::Kind::kExact);
      for (size_t i = 0; i < docs.size(); ++i) {
        // The value is tested for presence before it is read; a filter without a keep function is
        // the IS NULL one and matches just the rows with no value. Each row is checked both ways,
        // so extra rows fail as well as lost ones.
        const bool match = f.keep ? docs[i] && f.keep(*docs[i]) : !docs[i];
        EXPECT_EQ(result->mask.selected(make_row_addr(i % 3, i)), match) << i;
      }
    }
  };
  auto os = io::ObjectStore::memory();
  auto plugin = *IndexPluginRegistry::global()->get_by_name("json");
  for (const std::string target : {"btree", "bitmap"}) {
    SCOPED_TRACE(target);
    auto store = *TorvoIndexStore::make(os, "json/" + target, TorvoCache::disabled());
    auto request = plugin->new_training_request(
        fmt::format(R"({{"target_index_type": "{}", "path": "$.a"}})", target),
        arrow::Field("doc", arrow::DataType::large_binary(), true));
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    auto built = plugin->train(*doc_stream(texts, 128), *store, **request, std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(built->index_details.type_url, kJsonDetailsUrl);
    EXPECT_EQ(built->index_version, 0u);
    // The recorded files must be what the store lists after training, so a file the target wrote
    // but did not report, or the reverse, shows up here.
    EXPECT_EQ(built->files, *store->list_files_with_sizes());
    // From here on only the stored details are used to find the plugin, open the index and build
    // the parser, as when an existing index is opened. The request made for training plays no
    // further part.
    auto found = IndexPluginRegistry::global()->get_by_details_url(built->index_details);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->name(), "Json");
    auto index = (*found)->load_index(store, built->index_details, TorvoCache::disabled());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto parser = (*found)->new_query_parser("j", built->index_details);
    ASSERT_NE(parser, nullptr);
    check(*index, parser, values);
    EXPECT_EQ((*found)->details_json(built->index_details),
              R"({"path":"$.a","target_details":{}})");

    // The update takes documents, as training does.
    std::vector<std::optional<std::string>> all_texts = texts;
    all_texts.insert(all_texts.end(), more_texts.begin(), more_texts.end());
    std::vector<std::optional<int64_t>> all_values = values;
    all_values.insert(all_values.end(), more_values.begin(), more_values.end());
    // All 750 rows fit in one batch of up to 1000, so batch[0] holds the whole set and can be
    // sliced below.
    auto all = doc_stream(all_texts, 1000);
    auto batch = *query::exec::collect_stream(*all);
    // The new rows are cut from the joined stream to keep their addresses: the first is row 600,
    // make_row_addr(0, 600). A stream built from more_texts alone would start again at row 0 and
    // clash with rows already indexed.
    auto extra = query::exec::MemoryStream::make(
        batch[0].schema(), {batch[0].slice(static_cast<int64_t>(texts.size()),
                                           static_cast<int64_t>(more_texts.size()))});
    // The update writes into a directory of its own, and the updated index is then opened from
    // there, so the check sees what was written and not the state of the index in memory.
    auto dest = *TorvoIndexStore::make(os, "json2/" + target, TorvoCache::disabled());
    auto updated_ok = (*index)->update(*extra, *dest);
    ASSERT_TRUE(updated_ok.has_value()) << updated_ok.error().to_string();
    // The details from training are reused, because an update changes neither the path nor the
    // target's details. The check then covers old and new rows together.
    auto updated = (*found)->load_index(dest, built->index_details, TorvoCache::disabled());
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    check(*updated, parser, all_values);
  }
}

}  // namespace
}  // namespace torvo::index
