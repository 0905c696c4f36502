/*
 * Runs the JSON SQL functions by name, and contains_tokens through its own accessor, and compares
 * their results mostly as display text. fn() finds a function, call() invokes it over columns or
 * scalars, and one() narrows that to one document, one text argument and row 0. Documents come
 * either from encode(), which turns JSON text into stored bytes, or from lambdas that write the
 * big-endian words by hand to get values and damage the encoder does not produce. Errors are
 * expected outcomes too: they are turned into strings, so a table row can demand an exact message.
 */
#include "torvo/sql/json_functions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/arrow/builder.h"
#include "platform/base/comma_locale_test_util.h"
#include "platform/jsonb/jsonb.h"
#include "torvo/sql/contains_tokens.h"

namespace torvo::sql {
namespace {

using query::ColumnarValue;
using query::ScalarValue;
using ::testing::HasSubstr;

// json_functions() returns a fresh vector, kept alive for the whole loop by the range-for; the
// result is a copy of the reference, so it outlives that vector. An unknown name gives nullptr,
// which call() reports.
query::ScalarUDFRef fn(std::string_view name) {
  for (auto& f : json_functions()) {
    if (f->name() == name) return f;
  }
  return nullptr;
}

std::string encode(std::string_view json) {
  // Bad JSON in a test is reported together with its text, and the empty string lets the rest of
  // the test go on to its own checks.
  auto bytes = jsonb::encode_json_text(json);
  EXPECT_TRUE(bytes) << json;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Builds a document column with one row per entry. nullopt makes an SQL null row, whereas the text
// "null" makes a row that holds the JSON null; several tests rest on that difference.
arrow::ArrayRef docs(const std::vector<std::optional<std::string>>& texts) {
  arrow::LargeBinaryBuilder b;
  for (const auto& t : texts) t ? b.append(encode(*t)) : b.append_null();
  return *b.finish();
}

// A text argument as a scalar, which applies to every document row of the call; nullopt gives the
// null path, key or value.
ColumnarValue text(std::optional<std::string> s) { return ScalarValue::utf8(std::move(s)); }

// Invokes with a row count of 0, so the count has to come from the arguments. The result must be
// an array even when every argument is a scalar, because std::get throws on the other alternative.
// A failed invoke comes back as the error for the caller to inspect.
query::Result<arrow::ArrayRef> call(std::string_view name, std::vector<ColumnarValue> args) {
  auto f = fn(name);
  EXPECT_NE(f, nullptr) << name;
  TRY_ASSIGN(ColumnarValue out, f->invoke(args, 0));
  return std::get<arrow::ArrayRef>(out);
}

// Row 0 of a one-document call, as display text ("NULL" for null).
std::string one(std::string_view name, std::string_view json, std::string_view arg) {
  // A failed call becomes "error: " plus its message, so success and failure share one
  // expected-text column in the tables.
  auto r = call(name, {docs({std::string(json)}), text(std::string(arg))});
  if (!r) return "error: " + r.error().message();
  auto s = ScalarValue::from_array(**r, 0);
  return s ? s->to_string() : "bad";
}

// One call of a function over one document and one text argument, and its row 0 as one()
// shows it.
struct OneCallCase {
  const char* fn;
  const char* doc;
  const char* arg;
  // Compared with display text, where "NULL" is the SQL null and "null" is the JSON null that
  // json_extract writes.
  std::string want;
};

TEST(JsonGetters, TypedConversionsFollowTheRules) {
  // The last rows fix how a key is read. Text that parses as an integer is a position, so "+2"
  // finds 30, "-1" and "3" find nothing, and "1" finds nothing in {"1": 20} because an object has
  // no positions. 123456789012345678901 is too large for a 64-bit integer and so is looked up as a
  // name. Names match exactly, including case and spaces.
  const std::vector<OneCallCase> cases = {
      {"json_get_int", R"({"a": 5})", "a", "5"},
      {"json_get_int", R"({"a": 5})", "b", "NULL"},
      {"json_get_int", R"({"a": null})", "a", "NULL"},
      {"json_get_int", R"({"a": "12"})", "a", "12"},
      {"json_get_int", R"({"a": "12.5"})", "a", "13"},
      {"json_get_int", R"({"a": "-12.5"})", "a", "-13"},
      {"json_get_int", R"({"a": 2.5})", "a", "3"},
      {"json_get_int", R"({"a": true})", "a", "1"},
      {"json_get_int", R"({"a": "1e3"})", "a", "1000"},
      {"json_get_int", R"({"a": 9223372036854775807})", "a", "9223372036854775807"},
      {"json_get_int", R"({"a": 18446744073709551615})", "a",
       "error: Failed to convert to integer: InvalidCast"},
      {"json_get_int", R"({"a": " 12"})", "a", "error: Failed to convert to integer: InvalidCast"},
      {"json_get_int", R"({"a": "+5"})", "a", "5"},
      {"json_get_int", R"({"a": "+-5"})", "a", "error: Failed to convert to integer: InvalidCast"},
      {"json_get_int", R"({"a": "-+5"})", "a", "error: Failed to convert to integer: InvalidCast"},
      {"json_get_int", R"({"a": "--5"})", "a", "error: Failed to convert to integer: InvalidCast"},
      {"json_get_int", R"({"a": [1]})", "a", "error: Failed to convert to integer: InvalidCast"},
      {"json_get_float", R"({"a": 3})", "a", "3"},
      {"json_get_float", R"({"a": false})", "a", "0"},
      {"json_get_float", R"({"a": "x"})", "a", "error: Failed to convert to float: InvalidCast"},
      {"json_get_bool", R"({"a": "YES"})", "a", "true"},
      {"json_get_bool", R"({"a": "No"})", "a", "false"},
      {"json_get_bool", R"({"a": 1})", "a", "error: Failed to convert to boolean: InvalidCast"},
      {"json_get_bool", R"({"a": "t"})", "a", "error: Failed to convert to boolean: InvalidCast"},
      {"json_get_string", R"({"a": "x\"y"})", "a", "x\"y"},
      {"json_get_string", R"({"a": 1.0})", "a", "1.0"},
      {"json_get_string", R"({"a": 7})", "a", "7"},
      {"json_get_string", R"({"a": 1e16})", "a", "1e+16"},
      {"json_get_string", R"({"a": 0.00001})", "a", "0.00001"},
      {"json_get_string", R"({"a": [1, 2]})", "a",
       "error: Failed to convert to string: InvalidCast"},
      {"json_get_int", "[10, 20, 30]", "2", "30"},
      {"json_get_int", "[10, 20, 30]", "+2", "30"},
      {"json_get_int", "[10, 20, 30]", "3", "NULL"},
      {"json_get_int", "[10, 20, 30]", "-1", "NULL"},
      {"json_get_int", R"({"1": 20})", "1", "NULL"},
      {"json_get_int", R"({"a": 1, "A": 2})", "A", "2"},
      {"json_get_int", R"({"a": 1, "A": 2})", " a", "NULL"},
      {"json_get_int", R"({"": 4})", "", "4"},
      {"json_get_int", R"({"123456789012345678901": 4})", "123456789012345678901", "4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one(c.fn, c.doc, c.arg), c.want) << c.fn << " " << c.doc << " " << c.arg;
  }
}

// Decimal numbers and extension values, which the text encoder never writes: documents built by
// hand as {"a": <entry, payload>}.
TEST(JsonGetters, DecimalsAndExtensionValues) {
  // Appends the low `bytes` bytes of v, highest first. `bytes` may be at most 8, since shifting a
  // 64-bit value by 64 or more is undefined; wider decimals therefore get their upper bytes
  // separately.
  auto put = [](std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // Lays out an object with one member: the header (object, one member), the key entry (string,
  // one byte), the value entry, then the key and the payload. An entry keeps its type in the top 4
  // bits and its length in the low 28, so a 10-byte decimal gets 0x2000000a. The value's payload
  // starts at byte 13: three words and the letter "a".
  auto member_a = [&](uint32_t type, const std::string& payload) {
    std::string out;
    for (const uint32_t w : {0x40000001u, 0x10000001u,
                             (type << 28) | static_cast<uint32_t>(payload.size())}) {
      put(out, w, 4);
    }
    return out.append("a").append(payload);
  };
  // Tag, unscaled value in `width` bytes (sign-extended), scale.
  auto decimal = [&](int64_t unscaled, uint8_t scale, int width = 8) {
    // The padding repeats the sign, so a wider decimal has the same value: -12345 in 16 bytes is
    // eight 0xff bytes followed by its 8-byte form. `width` must be at least 8, as the low 8 bytes
    // are written in any case.
    std::string out(1, '\x70');
    for (int i = 8; i < width; ++i) out.push_back(unscaled < 0 ? '\xff' : '\0');
    put(out, static_cast<uint64_t>(unscaled), 8);
    out.push_back(static_cast<char>(scale));
    return member_a(2, out);
  };
  // Entry type 6 marks an extension value. It can be found like any member, but no typed getter
  // converts it.
  const std::string extension = member_a(6, std::string("\x01\x02\x03", 3));
  struct Case {
    const char* fn;
    // A std::string and not a char pointer, because the documents contain zero bytes that would
    // end a C string.
    std::string doc;
    std::string want;
  };
  // The value is the unscaled number divided by ten to the scale: 12345 with scale 2 is 123.45,
  // read as 123 by the integer getter, and -25 with scale 1 is -2.5, which rounds to -3. The
  // three-byte number has the decimal tag but too few bytes and fails in conversion, while entry
  // type 7 already fails in the member lookup, hence its different message.
  const Case cases[] = {
      {"json_get_int", decimal(12345, 2), "123"},
      {"json_get_float", decimal(12345, 2), "123.45"},
      {"json_get_string", decimal(12345, 2), "123.45"},
      {"json_get_bool", decimal(12345, 2), "error: Failed to convert to boolean: InvalidCast"},
      {"json_get_int", decimal(-25, 1), "-3"},
      {"json_get_string", decimal(-25, 1), "-2.5"},
      {"json_get_string", decimal(5, 2), "0.05"},
      {"json_get_int", decimal(5, 2), "0"},
      {"json_get_string", decimal(7, 0), "7"},
      {"json_get_string", decimal(-12345, 2, 16), "-123.45"},
      {"json_get_int", decimal(-12345, 2, 32), "-123"},
      {"json_get_float", decimal(12345, 2, 32), "123.45"},
      {"json_get_int", decimal(std::numeric_limits<int64_t>::max(), 0, 16),
       "9223372036854775807"},
      // The upper half's lowest byte set: 2^64 more than the largest Int64.
      {"json_get_int", decimal(std::numeric_limits<int64_t>::max(), 0, 16).replace(13 + 8, 1, "\x01"),
       "error: Failed to convert to integer: InvalidCast"},
      {"json_get_int", member_a(2, "\x70\x01\x02"),
       "error: Failed to convert to integer: InvalidJsonb"},
      {"json_get_int", extension, "error: Failed to convert to integer: InvalidCast"},
      {"json_get_float", extension, "error: Failed to convert to float: InvalidCast"},
      {"json_get_bool", extension, "error: Failed to convert to boolean: InvalidCast"},
      {"json_get_string", extension, "error: Failed to convert to string: InvalidCast"},
      {"json_get_string", member_a(7, "x"), "error: Failed to get field 'a': InvalidJsonb"},
  };
  for (const auto& c : cases) {
    // Both arguments are scalars here, yet the result is still an array whose row 0 is read.
    auto r = call(c.fn, {ScalarValue::large_binary(c.doc), text("a")});
    std::string got;
    if (!r) {
      got = "error: " + r.error().message();
    } else {
      auto value = ScalarValue::from_array(**r, 0);
      got = value ? value->to_string() : "bad";
    }
    // The expected text labels a failure because the document is binary and would not print
    // legibly.
    EXPECT_EQ(got, c.want) << c.fn << " " << c.want;
  }
  // The extension value is found and handed back whole; the decimal reads as its number.
  auto found = call("json_get", {ScalarValue::large_binary(extension), text("a")});
  ASSERT_TRUE(found) << found.error().message();
  // json_get hands back stored JSON without converting it, so a value that no typed getter accepts
  // is still a non-null result.
  EXPECT_FALSE((*found)->is_null(0));
  auto extracted = call("json_extract", {ScalarValue::large_binary(decimal(12345, 2)), text("$.a")});
  ASSERT_TRUE(extracted) << extracted.error().message();
  EXPECT_EQ(ScalarValue::from_array(**extracted, 0)->to_string(), "123.45");
}

// Numbers held as text read the same under a host program's decimal-comma locale.
TEST(JsonGetters, TextNumbersDoNotDependOnTheLocale) {
  ::base::testing::CommaDecimalLocale comma;
  // Skipped rather than passed: without a decimal-comma locale, a parser that follows the locale
  // would satisfy the checks below as well.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  // A locale-dependent strtod would stop at the point here and read 1, and the integer case below
  // would give 12 instead of 13.
  EXPECT_EQ(one("json_get_float", R"({"a": "1.5"})", "a"), "1.5");
  EXPECT_EQ(one("json_get_int", R"({"a": "12.5"})", "a"), "13");
}

TEST(JsonPathFunctions, ExtractExistsAndArrays) {
  // json_extract returns the first match only, so $.a[*] over [5, 6] gives 5. A stored null is the
  // text null and exists, whereas a path without a match gives SQL null. json_array_length gives 0
  // for a match that is not an array, null for no match, and counts a nested array as one element,
  // so [1, [2, 3]] has length 2. Blanks around a path are ignored.
  const std::vector<OneCallCase> cases = {
      {"json_extract", R"({"a": "abc"})", "$.a", "\"abc\""},
      {"json_extract", R"({"a": null})", "$.a", "null"},
      {"json_extract", R"({"a": {"b": [1, "x"]}})", "$.a", "{\"b\":[1,\"x\"]}"},
      {"json_extract", R"({"a": [5, 6]})", "$.a[*]", "5"},
      {"json_extract", R"({"a": [5, 6]})", " \t$.a[1]\n", "6"},
      {"json_extract", R"({"a": {"x": {"b": 1}}})", "$..b", "1"},
      {"json_extract", R"({"a": 1})", "$.b", "NULL"},
      {"json_extract", R"({"a": 1})", "$.a[", "error: Invalid JSONPath '$.a[': InvalidJsonPath"},
      {"json_exists", R"({"a": null})", "$.a", "true"},
      {"json_exists", R"({"a": 1})", "$.b", "false"},
      {"json_array_length", R"({"a": [1, 2, 3]})", "$.a", "3"},
      {"json_array_length", R"({"a": []})", "$.a", "0"},
      {"json_array_length", R"({"a": {"x": 1}})", "$.a", "0"},
      {"json_array_length", R"({"b": 1})", "$.a", "NULL"},
      {"json_array_length", "[1, [2, 3]]", "$", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one(c.fn, c.doc, c.arg), c.want) << c.fn << " " << c.doc << " " << c.arg;
  }
}

// Filter predicates keep the children of an array or object that satisfy them: comparisons
// with values or other paths, existence tests, and && || ! between them.
TEST(JsonPathFunctions, FilterPredicatesKeepMatchingChildren) {
  // Each person differs in one useful way: only bob has `pet`, and it is null; only cy has `ids`,
  // and an age stored as a float. `min` lies outside the array so that a filter can reach it
  // through `$`.
  const char* people = R"({"p": [{"n": "ann", "age": 31}, {"n": "bob", "age": 17, "pet": null},
                                 {"n": "cy", "age": 40.0, "ids": [1, 2]}], "min": 18})";
  // Several filters keep more than one child and show only the first: `@.age < 18 || @.ids` keeps
  // bob and cy and gives "bob". The large numbers are chosen where doubles lose digits:
  // 9007199254740993 is 2^53 + 1, whose nearest double is 2^53, so a comparison through doubles
  // would call the two equal. The closing rows lack an operand, use a wildcard in an operand, have
  // no test at all, or leave a parenthesis open; each is an invalid path, not an empty result.
  const std::vector<OneCallCase> cases = {
      {"json_extract", people, "$.p[?(@.age > 18)].n", "\"ann\""},
      {"json_extract", people, "$.p[?(@.age < 18)].n", "\"bob\""},
      {"json_extract", people, "$.p[?(@.age == 40)].n", "\"cy\""},  // 40 equals 40.0
      {"json_extract", people, "$.p[?(@.age >= 40 )].n", "\"cy\""},
      {"json_extract", people, "$.p[?(@.n == 'bob')].age", "17"},
      {"json_extract", people, "$.p[?(@.n != \"ann\" && @.age > 30)].n", "\"cy\""},
      {"json_extract", people, "$.p[?(@.age < 18 || @.ids)].n", "\"bob\""},
      {"json_extract", people, "$.p[?(!(@.age < 35))].n", "\"cy\""},
      // A missing member is no null.
      {"json_extract", people, "$.p[?(@.pet == null)].n", "\"bob\""},
      {"json_extract", people, "$.p[?(@.pet)].n", "\"bob\""},
      {"json_extract", people, "$.p[?(@.age < $.min)].n", "\"bob\""},
      {"json_extract", people, "$.p[?@.age > 35].n", "\"cy\""},
      {"json_extract", people, "$.p[?(@.ids[1] == 2)].n", "\"cy\""},
      {"json_extract", people, "$.p[?(@.n > 'b')].n", "\"bob\""},
      {"json_extract", people, "$.p[?(@.n > 5)].n", "NULL"},  // no order across kinds
      {"json_extract", "[3, 1, 4]", "$[?(@ < 2)]", "1"},
      // Integers meet floats exactly, not through the nearest double of the integer.
      {"json_extract", "[9007199254740993]", "$[?(@ == 9007199254740992.0)]", "NULL"},
      {"json_extract", "[9007199254740993]", "$[?(@ > 9007199254740992.0)]", "9007199254740993"},
      {"json_extract", "[9223372036854775807]", "$[?(@ < 9223372036854775808.0)]",
       "9223372036854775807"},
      {"json_extract", "[18446744073709551615]", "$[?(18446744073709551616.0 > @)]",
       "18446744073709551615"},
      {"json_extract", "[-9223372036854775807, 2]", "$[?(@ < 0 && @ > -9223372036854775808.0)]",
       "-9223372036854775807"},
      {"json_extract", "[2.5, 2]", "$[?(@ == 2)]", "2"},
      {"json_extract", R"({"a": {"x": 1, "y": 2}})", "$.a[?(@ == 2)]", "2"},
      {"json_exists", people, "$.p[?(@.age > 50)]", "false"},
      {"json_exists", people, "$.p[?(@.age > 39)]", "true"},
      {"json_array_length", people, "$.p[?(@.n == 'cy')].ids", "2"},
      {"json_array_length", people, "$.p[?(@.n == 'ann')].ids", "NULL"},
      {"json_extract", people, "$.p[?(@.age >)]",
       "error: Invalid JSONPath '$.p[?(@.age >)]': InvalidJsonPath"},
      {"json_extract", people, "$.p[?(@.* == 1)]",
       "error: Invalid JSONPath '$.p[?(@.* == 1)]': InvalidJsonPath"},
      {"json_extract", people, "$.p[?(1)]", "error: Invalid JSONPath '$.p[?(1)]': InvalidJsonPath"},
      {"json_extract", people, "$.p[?(@.age > 1]",
       "error: Invalid JSONPath '$.p[?(@.age > 1]': InvalidJsonPath"},
  };
  for (const auto& c : cases) {
    // The document is left out of the message because nearly all rows share `people`; the path
    // tells them apart.
    EXPECT_EQ(one(c.fn, c.doc, c.arg), c.want) << c.fn << " " << c.arg;
  }
  // Nesting is bounded: a text built to exhaust the stack is refused, not evaluated.
  const std::string deep =
      "$.p[?" + std::string(100000, '(') + "@.n" + std::string(100000, ')') + "]";
  // Only the end of the message is matched, since it quotes the whole path, here more than 200000
  // characters.
  EXPECT_THAT(one("json_exists", people, deep), HasSubstr("InvalidJsonPath"));
  // Negation nests just as parentheses do, so a long run of `!` has to meet the limit too.
  EXPECT_THAT(one("json_exists", people, "$.p[?" + std::string(100000, '!') + "@.n]"),
              HasSubstr("InvalidJsonPath"));
  // Moderate nesting must still work: four parentheses and a double negation leave the plain
  // existence test of `n`, which holds for each person.
  EXPECT_EQ(one("json_exists", people, "$.p[?((((!!@.n))))]"), "true");
  // The same filters must work through the functions that do not return JSON text: here the path
  // leads to cy's ids [1, 2], which hold 2.
  auto contains = call("json_array_contains",
                       {docs({std::string(people)}), text("$.p[?(@.n == 'cy')].ids"), text("2")});
  ASSERT_TRUE(contains) << contains.error().to_string();
  EXPECT_EQ(ScalarValue::from_array(**contains, 0)->to_string(), "true");
  auto typed =
      call("json_extract_with_type", {docs({std::string(people)}), text("$.p[?(@.age > 35)].age")});
  ASSERT_TRUE(typed) << typed.error().to_string();
  // Field 1 is the tag. The match is cy's age 40.0, a float with a whole value, and it is tagged 2
  // (kInt64).
  EXPECT_EQ((*typed)->as<arrow::StructArray>().field(1)->as<arrow::UInt8Array>().value(0), 2);
}

TEST(JsonPathFunctions, ArrayContainsComparesJsonText) {
  // A null value is passed on as a null argument, which is how the last check below gets its NULL.
  auto contains = [](const char* doc, const char* path, std::optional<std::string> v) {
    auto r = call("json_array_contains", {docs({std::string(doc)}), text(path), text(std::move(v))});
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? ScalarValue::from_array(**r, 0)->to_string() : "";
  };
  // A string element is found by its bare text or by its quoted JSON form, and the case must
  // match.
  EXPECT_EQ(contains(R"({"tags": ["x", "y"]})", "$.tags", "x"), "true");
  EXPECT_EQ(contains(R"({"tags": ["x", "y"]})", "$.tags", "\"x\""), "true");
  EXPECT_EQ(contains(R"({"tags": ["x", "y"]})", "$.tags", "X"), "false");
  for (const char* v : {"1", "2.5", "true", "null"}) {
    EXPECT_EQ(contains(R"({"n": [1, 2.5, true, null]})", "$.n", v), "true") << v;
  }
  // Text is compared, not number: 1 and 1.0 are equal as numbers but are written differently.
  EXPECT_EQ(contains(R"({"n": [1]})", "$.n", "1.0"), "false");
  // Elements are written compactly before the comparison, so a nested array matches only when the
  // value has no space after the comma.
  EXPECT_EQ(contains(R"({"n": [[1, 2]]})", "$.n", "[1,2]"), "true");
  EXPECT_EQ(contains(R"({"n": [[1, 2]]})", "$.n", "[1, 2]"), "false");
  // A match that is not an array holds no elements, which gives false and not an error.
  EXPECT_EQ(contains(R"({"n": {"a": 1}})", "$.n", "1"), "false");
  EXPECT_EQ(contains(R"({"n": [1]})", "$.n", std::nullopt), "NULL");
}

// Stored documents whose elements are damaged: an array element is read only when its turn
// comes, so what was read before a damaged element counts and the rest of the document does
// not matter.
TEST(JsonPathFunctions, ArrayElementsAreReadInPlace) {
  // The array [1, "ab", 3] with its second element's entry made to claim more bytes than the
  // document holds, or an unknown kind.
  const std::string good = encode(R"([1, "ab", 3])");
  // Stops the test if the encoding is not the expected 22 bytes, because the edits below write at
  // fixed offsets: entries start at bytes 4, 8 and 12, payloads at 16.
  ASSERT_EQ(good.size(), 4u + 3 * 4 + 2 + 2 + 2);  // header, entries, payloads
  // Overwrites the top byte of an element's entry, which holds its kind and the highest 4 bits of
  // its length. With 0x1f the entry of "ab" goes from 0x10000002 to 0x1f000002: still a string,
  // but one that claims 251658242 bytes.
  auto with_entry = [&](size_t element, uint8_t top) {
    std::string bytes = good;
    bytes[4 + 4 * element] = static_cast<char>(top);
    return bytes;
  };
  const std::string long_second = with_entry(1, 0x1f);  // string, length past the end
  const std::string odd_second = with_entry(1, 0x70);   // kind 7
  const std::string odd_first = with_entry(0, 0x70);
  // {"a": <the damaged array>, "b": [7]}: members are read as the path reaches them.
  auto in_object = [&](const std::string& array) {
    // The intact second member shows whether damage in the first one stops a path that does not
    // need it.
    const std::string b = encode("[7]");
    std::string out;
    auto put = [&](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    // Object header for two members, two one-byte key entries, then two container entries whose
    // lengths must equal the sizes of the nested documents: 22 bytes for the array gives
    // 0x50000016.
    put(0x40000002);
    put(0x10000001);
    put(0x10000001);
    put(0x50000000 | static_cast<uint32_t>(array.size()));
    put(0x50000000 | static_cast<uint32_t>(b.size()));
    // Payloads follow in the order of their entries: both keys joined as "ab", then both values.
    return out + "ab" + array + b;
  };
  auto run = [](std::string_view name, const std::string& doc, const char* path,
                std::optional<std::string> value = std::nullopt) -> std::string {
    // The column is built directly from the bytes; docs() would try to parse them as JSON text.
    arrow::LargeBinaryBuilder b;
    b.append(doc);
    std::vector<ColumnarValue> args{*b.finish(), text(path)};
    // The third argument is added only when given, since json_array_length refuses more than two.
    if (value) args.push_back(text(*value));
    auto r = call(name, std::move(args));
    if (!r) return "error: " + r.error().message();
    return ScalarValue::from_array(**r, 0)->to_string();
  };
  struct Case {
    const char* fn;
    std::string doc;
    const char* path;
    std::optional<std::string> value;
    std::string want;
  };
  // Counting ends at the first damaged element, so damage in second place gives 1. If the first
  // element cannot be read, or the root header is cut short, `$` is reported as no array, whereas
  // a path that must step into the cut document fails with InvalidEOF. json_array_contains finds 1
  // ahead of the damage but not 3 behind it. With `$.*` the damaged first match does not end the
  // search: 7 is still found in the second array.
  const std::vector<Case> cases = {
      {"json_array_length", good, "$", std::nullopt, "3"},
      {"json_array_length", long_second, "$", std::nullopt, "1"},
      {"json_array_length", odd_second, "$", std::nullopt, "1"},
      {"json_array_length", odd_first, "$", std::nullopt,
       "error: Path '$' does not point to an array"},
      {"json_array_length", std::string("\x80\x00", 2), "$", std::nullopt,
       "error: Path '$' does not point to an array"},
      {"json_array_length", std::string("\x80\x00", 2), "$.a", std::nullopt,
       "error: Failed to get array length at path '$.a': InvalidEOF"},
      {"json_array_length", in_object(odd_second), "$.b", std::nullopt, "1"},
      {"json_array_length", in_object(odd_second), "$.a", std::nullopt, "1"},
      {"json_array_contains", long_second, "$", "1", "true"},
      {"json_array_contains", long_second, "$", "3", "false"},
      {"json_array_contains", odd_first, "$", "1", "false"},
      {"json_array_contains", in_object(odd_first), "$.*", "7", "true"},
      {"json_array_contains", std::string("\x80\x00", 2), "$.a", "1",
       "error: Failed to check array contains at path '$.a': InvalidEOF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.fn, c.doc, c.path, c.value), c.want) << c.fn << " " << c.path;
  }
}

// Key lookups and path selections read a document where it lies: only the items on their way
// are read, so damage elsewhere in the document does not fail them, and an item is handed on
// with its own bytes.
TEST(JsonLookups, ReadOnlyTheItemsTheyReach) {
  // Appends one word with its highest byte first, the order of headers and entries.
  auto put = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  // Reads such a word back. The cast to uint8_t matters where char is signed: a byte of 0x80 or
  // more would otherwise be sign-extended and overwrite the higher bytes.
  auto word = [](const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
  };
  // An object of two members with one-letter keys, each value given by its entry and payload.
  auto object = [&](std::string_view keys, uint32_t first, const std::string& first_payload,
                    uint32_t second, const std::string& second_payload) {
    // `keys` must be exactly two characters, because both key entries claim one byte each; the
    // offsets of the values depend on it.
    std::string out;
    for (const uint32_t w : {0x40000002u, 0x10000001u, 0x10000001u, first, second}) put(out, w);
    return out.append(keys).append(first_payload).append(second_payload);
  };
  // The entry for a nested array, object or scalar document: kind 5 with the byte length in the
  // low 28 bits.
  auto container = [](const std::string& bytes) {
    return 0x50000000 | static_cast<uint32_t>(bytes.size());
  };
  std::string damaged = encode(R"([1, "ab", 3])");
  // Byte 8 is the top of the second element's entry, after the 4-byte header and the first entry.
  // The elements on either side stay readable.
  damaged[4 + 4] = static_cast<char>(0x70);  // [1, <an element of kind 7>, 3]
  // A scalar document is a header word, one entry at byte 4 and the payload from byte 8. Putting
  // that entry and payload straight into an object makes 5 a plain member, and json_get has to
  // rebuild exactly these bytes from it.
  const std::string five = encode("5");
  // {"k": 5, "d": <the damaged array>}
  const std::string doc = object("kd", word(five, 4), five.substr(8), container(damaged), damaged);
  // {"a": [1, 2], "z": <the damaged array>}: a filter naming only `@` reads only what it tests.
  const std::string pair = encode("[1, 2]");
  // The damage sits in `z`, which the path $.a does not pass, so an error shows that more of the
  // document was read than the path needs.
  const std::string filtered = object("az", container(pair), pair, container(damaged), damaged);
  std::string unreadable_scalar;  // a scalar whose entry has kind 7
  put(unreadable_scalar, 0x20000000);
  put(unreadable_scalar, 0x70000000);

  // {"k": <a value whose header has kind 7>}, {"k": <two bytes>}, {"k": <the scalar above>}
  const std::string seven("\x70\x00\x00\x00", 4);
  const std::string unknown_kind = object("kz", container(seven), seven, word(five, 4), five.substr(8));
  // An array header cut after two of its four bytes, which gives InvalidEOF where an unknown kind
  // gives InvalidJsonb.
  const std::string two_bytes("\x80\x00", 2);
  const std::string too_short =
      object("kz", container(two_bytes), two_bytes, word(five, 4), five.substr(8));
  const std::string holds_unreadable_scalar = object(
      "kz", container(unreadable_scalar), unreadable_scalar, word(five, 4), five.substr(8));

  // Describes each result by its shape: a value/tag pair for json_extract_with_type, "five" or
  // "bytes" for binary JSON, and display text for the rest.
  auto run = [&](std::string_view name, const std::string& bytes, const char* arg) -> std::string {
    arrow::LargeBinaryBuilder b;
    b.append(bytes);
    auto r = call(name, {*b.finish(), text(arg)});
    if (!r) return "error: " + r.error().message();
    if (name == "json_extract_with_type") {
      const auto& s = (*r)->as<arrow::StructArray>();
      return (s.field(0)->is_null(0) ? "NULL/" : "value/") +
             std::to_string(s.field(1)->as<arrow::UInt8Array>().value(0));
    }
    if (name == "json_get") {
      const auto& out = (*r)->as<arrow::LargeBinaryArray>();
      // "five" demands byte equality with the scalar document for 5, not merely an equal number.
      return out.is_null(0) ? "NULL" : std::string(out.value(0)) == five ? "five" : "bytes";
    }
    return ScalarValue::from_array(**r, 0)->to_string();
  };
  struct Case {
    const char* fn;
    std::string doc;
    const char* arg;
    std::string want;
  };
  // Work is done only as far as a result needs it. json_exists and the tag of $.d succeed on the
  // damaged array, while json_extract has to write its elements and fails. The filter `@ > 1`
  // reads only the array it tests, but naming `$` inside the filter brings in the whole document
  // and so the damage in `z`. In the damaged array element 0 is reachable, but element 2 is not,
  // as the way there passes the entry of element 1.
  const std::vector<Case> cases = {
      {"json_get", doc, "k", "five"},  // a scalar member becomes a scalar document
      {"json_get_int", doc, "k", "5"},
      {"json_get_string", doc, "k", "5"},
      {"json_get", doc, "d", "bytes"},
      {"json_get", doc, "x", "NULL"},
      {"json_extract", doc, "$.k", "5"},
      {"json_exists", doc, "$.k", "true"},
      {"json_exists", doc, "$.d", "true"},
      {"json_extract_with_type", doc, "$.k", "value/2"},
      {"json_extract_with_type", doc, "$.d", "value/5"},
      {"json_extract_with_type", unreadable_scalar, "$", "value/4"},
      {"json_extract", doc, "$.d", "error: Failed to select values from path '$.d': InvalidJsonb"},
      {"json_extract", filtered, "$.a[?(@ > 1)]", "2"},
      {"json_extract", filtered, "$.a[?(@ > $.a[0])]",
       "error: Failed to select values from path '$.a[?(@ > $.a[0])]': InvalidJsonb"},
      {"json_get", damaged, "0", "bytes"},
      {"json_get_int", damaged, "0", "1"},
      {"json_get_int", damaged, "2", "error: Failed to get array element [2]: InvalidJsonb"},
      // A typed getter tests only the kind of what it found: a damaged container is still a
      // container, which converts to nothing; a value of no known kind fails the null test.
      {"json_get_int", doc, "d", "error: Failed to convert to integer: InvalidCast"},
      {"json_get_string", doc, "d", "error: Failed to convert to string: InvalidCast"},
      {"json_get_bool", unknown_kind, "k", "error: Failed to check null: InvalidJsonb"},
      {"json_get_float", too_short, "k", "error: Failed to check null: InvalidEOF"},
      {"json_get_int", holds_unreadable_scalar, "k", "error: Failed to check null: InvalidJsonb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.fn, c.doc, c.arg), c.want) << c.fn << " " << c.arg;
  }
}

// Covers what is common to the functions: how null rows and null arguments pass through, the
// checks on argument count and type, and which damage a lookup notices.
TEST(JsonFrame, NullsArgumentChecksAndMalformedDocuments) {
  // A null document gives null even with a path that does not parse.
  auto r = call("json_extract", {docs({R"({"a": 1})", std::nullopt, "[1]"}), text("$.a")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->length(), 3);
  // The null document stays null in its own row and does not disturb its neighbours.
  EXPECT_TRUE((*r)->is_null(1));
  auto bad_path_on_null = call("json_extract", {docs({std::nullopt}), text("$[")});
  // The unfinished path raises no error because the only document is null; the same kind of path
  // over a real document fails the call.
  ASSERT_TRUE(bad_path_on_null);
  EXPECT_TRUE((*bad_path_on_null)->is_null(0));
  auto null_key = call("json_get", {docs({R"({"a": 1})"}), text(std::nullopt)});
  ASSERT_TRUE(null_key);
  // A null key gives a null row even though the document is valid.
  EXPECT_TRUE((*null_key)->is_null(0));

  auto arity = call("json_array_length", {docs({"[1]"}), text("$"), text("$")});
  ASSERT_FALSE(arity);
  // The count is checked first, and the message names the function and the number it expects.
  EXPECT_EQ(arity.error().message(), "json_array_length requires exactly 2 arguments");
  auto first = call("json_get", {text("x"), text("a")});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "First argument must be LargeBinary");
  EXPECT_EQ(first.error().kind(), query::QueryErrorKind::kExecution);

  arrow::LargeBinaryBuilder b;
  // The explicit length keeps the zero byte; the bytes are an object header cut to half its size.
  b.append(std::string("\x40\x00", 2));
  auto truncated = call("json_get", {*b.finish(), text("a")});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "Failed to get field 'a': InvalidEOF");
  // A member name is looked for in objects only: behind an array or scalar header it finds
  // nothing, however damaged the rest; a position still reads the array and meets the damage.
  struct Damaged {
    // Shown through SCOPED_TRACE, as the binary document itself would not identify the case in a
    // failure message.
    std::string name;
    std::string doc;
    std::string key;
    std::string expected;  // "null" or the error message
  };
  // "a" is a name, so an array or scalar header alone settles the answer as null; "0" is a
  // position, so the entries must be read and are not there. A header of no known kind, or an
  // object that lacks the member it claims, fails even for a name.
  const std::vector<Damaged> damaged = {
      {"array claiming two elements", std::string("\x80\x00\x00\x02", 4), "a", "null"},
      {"array with a cut entry", std::string("\x80\x00\x00\x01\x20", 5), "a", "null"},
      {"scalar without its entry", std::string("\x20\x00\x00\x01", 4), "a", "null"},
      {"array read by position", std::string("\x80\x00\x00\x02", 4), "0",
       "Failed to get array element [0]: InvalidEOF"},
      {"header of no kind", std::string("\xE0\x00\x00\x00", 4), "a",
       "Failed to get field 'a': InvalidJsonb"},
      {"object claiming a member", std::string("\x40\x00\x00\x01", 4), "a",
       "Failed to get field 'a': InvalidEOF"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    arrow::LargeBinaryBuilder d;
    d.append(c.doc);
    auto got = call("json_get", {*d.finish(), text(c.key)});
    if (c.expected == "null") {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE((*got)->is_null(0));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.expected);
    }
  }

  // A column without rows must give an empty result array, neither an error nor a single row.
  auto empty = call("json_exists", {docs({}), text("$")});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->length(), 0);
}

TEST(JsonGet, ReturnsBinaryJsonThatChains) {
  // Each step takes the previous result column as its document argument: {"b": [7, 8]}, then [7,
  // 8], then element 1, which is 8. It works only while json_get returns complete documents in a
  // LargeBinary column.
  auto inner = call("json_get", {docs({R"({"a": {"b": [7, 8]}, "n": null})"}), text("a")});
  ASSERT_TRUE(inner);
  auto deeper = call("json_get", {*inner, text("b")});
  ASSERT_TRUE(deeper);
  auto last = call("json_get_int", {*deeper, text("1")});
  ASSERT_TRUE(last);
  EXPECT_EQ(ScalarValue::from_array(**last, 0)->to_string(), "8");
  auto null_member = call("json_get", {docs({R"({"n": null})"}), text("n")});
  ASSERT_TRUE(null_member);
  EXPECT_FALSE((*null_member)->is_null(0));  // the JSON null, not SQL null
}

// A number gets the integer tag when its value is whole and fits Int64, however it was written:
// 3.0 is tagged 2. 1e300 is whole but too large, and 9223372036854775808 is one more than the
// maximum, so both are tagged 3.
TEST(JsonExtractWithType, TagsDescribeTheFirstMatch) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"42", 2}, {"-7", 2}, {"3.0", 2}, {"9223372036854775807", 2}, {"2.5", 3}, {"1e300", 3},
      {"9223372036854775808", 3}, {"true", 1}, {"false", 1}, {"\"s\"", 4}, {"[]", 5}, {"{}", 6},
      {"null", 0}};
  for (const auto& [value, tag] : cases) {
    auto r = call("json_extract_with_type", {docs({"{\"v\": " + value + "}"}), text("$.v")});
    ASSERT_TRUE(r) << r.error().to_string();
    const auto* s = (*r)->try_as<arrow::StructArray>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->field(1)->as<arrow::UInt8Array>().value(0), tag) << value;
    // The value is non-null for each case, including the JSON null, whose tag 0 is also the tag of
    // a missing match.
    EXPECT_FALSE(s->field(0)->is_null(0)) << value;
  }
  // Stored decimals (unscaled value, scale) are tagged from their digits: through a double the
  // first would round to 2^63 and the second to a whole number.
  const auto decimal = [](__int128 unscaled, uint8_t scale) {
    // A complete scalar document: the scalar header, a number entry of 0x12 = 18 bytes, and the
    // decimal tag; the 16-byte unscaled value and the scale follow. The length 9 is given because
    // the literal contains zero bytes.
    std::string b("\x20\x00\x00\x00\x20\x00\x00\x12\x70", 9);
    for (int shift = 120; shift >= 0; shift -= 8) {
      b.push_back(static_cast<char>(static_cast<uint8_t>(unscaled >> shift)));
    }
    b.push_back(static_cast<char>(scale));
    return b;
  };
  // Held as __int128 so that max64 + 1 and the products with 10 and 100 below do not overflow.
  const __int128 max64 = std::numeric_limits<int64_t>::max();
  // The cases lie on both sides of each limit: max64 * 100 with scale 2 is exactly the largest
  // Int64 and gets 2, while (max64 + 1) * 10 with scale 1 is one more and gets 3. 300 with scale 2
  // is the whole number 3. With scale 200, 5 is a tiny fraction and gets 3, but zero stays whole
  // and gets 2.
  const std::vector<std::tuple<__int128, uint8_t, int>> decimals = {
      {max64, 0, 2},           {123456789012345675, 1, 3}, {300, 2, 2},
      {-max64 - 1, 0, 2},      {max64 + 1, 0, 3},          {(max64 + 1) * 10, 1, 3},
      {max64 * 100, 2, 2},     {-max64 * 10 - 15, 1, 3},   {5, 200, 3},
      {0, 200, 2},             {-(max64 + 2), 0, 3},       {(max64 + 1) * 10 + 1, 1, 3}};
  for (const auto& [unscaled, scale, tag] : decimals) {
    arrow::LargeBinaryBuilder b;
    b.append(decimal(unscaled, scale));
    auto r = call("json_extract_with_type", {*b.finish(), text("$")});
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& s = (*r)->as<arrow::StructArray>();
    // Streams cannot print __int128, so the message narrows the value after dividing it by 10, and
    // int{scale} keeps the scale from printing as a character.
    EXPECT_EQ(s.field(1)->as<arrow::UInt8Array>().value(0), tag)
        << static_cast<int64_t>(unscaled / 10) << " scale " << int{scale};
  }
  // Row 0 has a document without the member, row 1 has no document. Both give a non-null struct
  // with a null value and tag 0, so a reader must test field 0 to tell them from a stored JSON
  // null.
  auto missing = call("json_extract_with_type", {docs({"{}", std::nullopt}), text("$.v")});
  ASSERT_TRUE(missing);
  const auto& s = (*missing)->as<arrow::StructArray>();
  for (int64_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(s.is_null(i));
    EXPECT_TRUE(s.field(0)->is_null(i));
    EXPECT_EQ(s.field(1)->as<arrow::UInt8Array>().value(i), 0);
  }
}

TEST(ContainsTokens, EveryQueryTokenMustOccur) {
  const auto f = contains_tokens_udf();
  EXPECT_EQ(f, contains_tokens_udf());  // one shared object
  // Both arguments are scalars, so the row count of 1 is passed explicitly and the result is a
  // scalar, not an array as in call().
  auto run = [&](std::optional<std::string> t, std::optional<std::string> q) {
    auto r = f->invoke(std::vector<ColumnarValue>{ScalarValue::utf8(t), ScalarValue::utf8(q)}, 1);
    EXPECT_TRUE(r);
    return std::get<ScalarValue>(*r).to_string();
  };
  // Order does not matter, but case does. "_" and "-" part tokens just as spaces do.
  EXPECT_EQ(run("Hello, world!", "world Hello"), "true");
  EXPECT_EQ(run("Hello, world!", "hello"), "false");
  EXPECT_EQ(run("snake_case-name", "name case snake"), "true");
  // A query without tokens asks for nothing, so it holds for any text; "!!!" has no tokens either.
  EXPECT_EQ(run("abc", ""), "true");
  EXPECT_EQ(run("abc", "!!!"), "true");
  EXPECT_EQ(run("!!!", "a"), "false");
  // A token repeated in the query needs only one occurrence in the text.
  EXPECT_EQ(run("a b", "a a"), "true");
  EXPECT_EQ(run("café ２０２４ ½", "café ２０２４ ½"), "true");
  // Letters and numbers of every script join a token (½ and Ⅰ are numbers, ٣ a digit); marks,
  // symbols, "_" and spaces of other kinds part tokens.
  EXPECT_EQ(run("a½b aⅠb a٣b a２b", "a"), "false");
  // Whole tokens are compared: "a" alone is not found in this text, because the number characters
  // join it to "b", but the joined tokens themselves are found.
  EXPECT_EQ(run("a½b aⅠb a٣b a２b", "a½b aⅠb a٣b a２b"), "true");
  EXPECT_EQ(run("x😀y a\u00A0b", "x y a b"), "true");
  // The combining accent is a mark and parts the word: the text is not composed into é first, so
  // "e" and "t" are separate tokens.
  EXPECT_EQ(run("e\u0301t", "e t"), "true");
  EXPECT_EQ(run(std::nullopt, "a"), "NULL");
  // The two nulls differ: a null text gives null, while a null query behaves like an empty one and
  // gives true.
  EXPECT_EQ(run("a", std::nullopt), "true");

  arrow::StringBuilder texts;
  texts.append("x y");
  texts.append("y");
  arrow::StringBuilder queries;
  queries.append("x");
  queries.append("y");
  auto r = f->invoke(std::vector<ColumnarValue>{*texts.finish(), *queries.finish()}, 2);
  ASSERT_TRUE(r);
  const auto& out = std::get<arrow::ArrayRef>(*r)->as<arrow::BooleanArray>();
  EXPECT_TRUE(out.value(0));
  // Row 1 holds "y", and so does its own query row, yet the result is false because the "x" of
  // query row 0 is what every text row is tested against.
  EXPECT_FALSE(out.value(1));  // only the first query row is read

  arrow::LargeStringBuilder large;
  large.append("x");
  // A LargeUtf8 column is refused rather than converted, so the text column has to arrive in a
  // type the function accepts.
  auto wrong = f->invoke(std::vector<ColumnarValue>{*large.finish(), ScalarValue::utf8("x")}, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "First argument of contains_tokens can't be cast to string");
}

}  // namespace
}  // namespace torvo::sql
