/*
 * Checks the JSON parser, the binary writer and the renderer against fixed tables of texts, bytes
 * and error codes, and by sending values through them in a chain. Helpers encode text, print bytes
 * as hex and build nested trees together with the text expected for them. Deep trees are handled
 * on a thread with a small stack, so that recursion per level would show up as a crash. Damaged
 * encodings are given to the renderer to see that it rejects them or falls back to plain text.
 */
#include "platform/jsonb/jsonb.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/comma_locale_test_util.h"

namespace jsonb {
namespace {

using Bytes = std::vector<uint8_t>;

// A text that does not encode is recorded as a failure and yields empty bytes, so the calling test
// carries on with its other rows. An ASSERT could not be used, since it needs a function returning
// void.
Bytes encode(std::string_view text) {
  auto r = encode_json_text(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(Bytes{});
}

// Gives the upper-case, space-separated form in which the table of ByteLayouts is written, so that
// a mismatch prints as two readable lines.
std::string hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

// Pins the stored format byte for byte. Since encodings may outlive the program that wrote them, a
// changed row here means that existing data would be read differently.
TEST(BinaryJsonTest, ByteLayouts) {
  struct Case {
    std::string text;
    std::string bytes;
    std::string rendered;
  };
  // To read the row with keys b and a: 40 00 00 02 is an object of two members, then come two key
  // entries of length 1, a null entry and a container entry of length 8. The data follows as 61
  // 62, with a sorted first, and then the array's own header and its single entry for true. A
  // nested array's length covers its header and entries, here 4 + 4 bytes.
  const Case cases[] = {
      {"null", "20 00 00 00 00 00 00 00", "null"},
      {"true", "20 00 00 00 40 00 00 00", "true"},
      {"false", "20 00 00 00 30 00 00 00", "false"},
      {"1", "20 00 00 00 20 00 00 02 50 01", "1"},
      {"0", "20 00 00 00 20 00 00 01 00", "0"},
      {"-1", "20 00 00 00 20 00 00 02 40 FF", "-1"},
      {"300", "20 00 00 00 20 00 00 03 50 01 2C", "300"},
      {"-200", "20 00 00 00 20 00 00 03 40 FF 38", "-200"},
      {"70000", "20 00 00 00 20 00 00 05 50 00 01 11 70", "70000"},
      {"1.5", "20 00 00 00 20 00 00 09 60 3F F8 00 00 00 00 00 00", "1.5"},
      {"\"a\"", "20 00 00 00 10 00 00 01 61", "\"a\""},
      {"[1,2]", "80 00 00 02 20 00 00 02 20 00 00 02 50 01 50 02", "[1,2]"},
      {"{\"a\":1}", "40 00 00 01 10 00 00 01 20 00 00 02 61 50 01", "{\"a\":1}"},
      {"{\"b\":[true],\"a\":null}",
       "40 00 00 02 10 00 00 01 10 00 00 01 00 00 00 00 50 00 00 08 61 62 80 00 00 01 40 00 00 00",
       "{\"a\":null,\"b\":[true]}"},
      {"[]", "80 00 00 00", "[]"},
      {"{}", "40 00 00 00", "{}"},
      {"18446744073709551615", "20 00 00 00 20 00 00 09 50 FF FF FF FF FF FF FF FF",
       "18446744073709551615"},
      {"-9223372036854775808", "20 00 00 00 20 00 00 09 40 80 00 00 00 00 00 00 00",
       "-9223372036854775808"},
      {"NaN", "20 00 00 00 20 00 00 01 10", "null"},
      {"nan", "20 00 00 00 20 00 00 01 10", "null"},
      {"+Infinity", "20 00 00 00 20 00 00 01 20", "null"},
      {"-infinity", "20 00 00 00 20 00 00 01 30", "null"},
      {"1e400", "20 00 00 00 20 00 00 01 20", "null"},
      {"-0", "20 00 00 00 20 00 00 01 00", "0"},
  };
  for (const auto& c : cases) {
    Bytes b = encode(c.text);
    EXPECT_EQ(hex(b), c.bytes) << c.text;
    EXPECT_EQ(binary_json_to_text(b), c.rendered) << c.text;
    // The text alone would not prove much, because invalid bytes also render as something; this
    // makes sure that the fallback was not taken.
    EXPECT_TRUE(is_valid_binary_json(b)) << c.text;
  }
}

// Goes from text through the encoding and back, so one row covers the lenient grammar, the number
// kinds and the output form together.
TEST(BinaryJsonTest, RenderedText) {
  struct Case {
    std::string text;
    std::string rendered;
  };
  // Several rows sit on a boundary. 1e15 is the last power of ten written out in full and 1e16 the
  // first with an exponent; 0.00001 and 0.000001 do the same at the small end. A trailing point
  // leaves an integer, so "1." gives 1, whereas 1e2 is a double and gives 100.0. A lone surrogate
  // escape stays as literal text, which is why its backslash comes back doubled, and an absent
  // array element becomes null.
  const Case cases[] = {
      {"2.0", "2.0"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"1.", "1"},
      {"007", "7"},
      {".5", "0.5"},
      {"1e2", "100.0"},
      {"1e16", "1e+16"},
      {"0.000001", "1e-6"},
      {"0.00001", "0.00001"},
      {"1e15", "1000000000000000.0"},
      {"1.5e-7", "1.5e-7"},
      {"123.456e5", "12345600.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"0x1F", "31"},
      {"-0x10", "-16"},
      {"0x1.8", "1.5"},
      {"'it\"s'", "\"it\\\"s\""},
      {"\"\\u0001/\"", "\"\\u0001/\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u{0041}\"", "\"A\""},
      {"\"\\uD800\"", "\"\\\\uD800\""},
      {"\"\\uD800\\u0041\"", "\"\\\\uD800\\\\u0041\""},
      {"{b:1,a:2}", "{\"a\":2,\"b\":1}"},
      {"{$x_1:1,\xC3\xA9t\xC3\xA9:2}", "{\"$x_1\":1,\"\xC3\xA9t\xC3\xA9\":2}"},
      {"[1,,2]", "[1,null,2]"},
      {"[1,]", "[1,null]"},
      {"[,]", "[null,null]"},
      {"TRUE", "true"},
      {"Null", "null"},
      {"", "null"},
      {"   ", "null"},
      {"\\n", "null"},
      {" \\t[1,\\x0C2]\\r ", "[1,2]"},
      {"{\"k\":\"a\\nb\\tc\\\\\"}", "{\"k\":\"a\\nb\\tc\\\\\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binary_json_to_text(encode(c.text)), c.rendered) << c.text;
  }
}

// Covers both the code and its wording, as encode_json_text passes the wording on to callers as
// its error.
TEST(JsonTextTest, ParseErrors) {
  struct Case {
    std::string text;
    ParseCode code;
    std::string description;
  };
  // Close neighbours are there on purpose, because a small change of the text can change the code:
  // "n" ends in kInvalidEOF but "nu" in kExpectedSomeIdent, and "tru" differs from "trux" in the
  // same way. A trailing comma is an error in an object, though the rendering table accepts one in
  // an array.
  const Case cases[] = {
      {"1 x", ParseCode::kUnexpectedTrailingCharacters, "trailing characters"},
      {"truex", ParseCode::kUnexpectedTrailingCharacters, "trailing characters"},
      {"tru", ParseCode::kInvalidEOF, "EOF while parsing a value"},
      {"trux", ParseCode::kExpectedSomeIdent, "expected ident"},
      {"n", ParseCode::kInvalidEOF, "EOF while parsing a value"},
      {"nu", ParseCode::kExpectedSomeIdent, "expected ident"},
      {"nul", ParseCode::kExpectedSomeIdent, "expected ident"},
      {"Na", ParseCode::kInvalidEOF, "EOF while parsing a value"},
      {"Infin", ParseCode::kInvalidEOF, "EOF while parsing a value"},
      {"-NaN", ParseCode::kInvalidNumberValue, "invalid number"},
      {"-Infx", ParseCode::kExpectedSomeIdent, "expected ident"},
      {"-", ParseCode::kInvalidNumberValue, "invalid number"},
      {"1e", ParseCode::kInvalidNumberValue, "invalid number"},
      {"1.2.3", ParseCode::kInvalidNumberValue, "invalid number"},
      {"0x", ParseCode::kInvalidNumberValue, "invalid number"},
      {"0x100000000000000000000000000000000", ParseCode::kInvalidNumberValue, "invalid number"},
      {"@", ParseCode::kExpectedSomeValue, "expected value"},
      {"'abc", ParseCode::kInvalidEOF, "EOF while parsing a value"},
      {"\"\\'\"", ParseCode::kInvalidEscaped, "invalid escaped '27'"},
      {"\"\\x\"", ParseCode::kInvalidEscaped, "invalid escaped '78'"},
      {"\"\\u12G4\"", ParseCode::kInvalidHex, "invalid hex '47'"},
      {"\"\xFF\"", ParseCode::kInvalidStringValue, "invalid string"},
      {"[1 2]", ParseCode::kExpectedArrayCommaOrEnd, "expected `,` or `]`"},
      {"[1", ParseCode::kInvalidEOF, "EOF while parsing a value"},
      {"{\"a\" 1}", ParseCode::kExpectedColon, "expected `:`"},
      {"{\"a\":1 \"b\":2}", ParseCode::kExpectedObjectCommaOrEnd, "expected `,` or `}`"},
      {"{\"a\":}", ParseCode::kExpectedSomeValue, "expected value"},
      {"{\"a\":1,\"a\":2}", ParseCode::kObjectDuplicateKey, "duplicate object attribute \"a\""},
      {"{a:1,'a':2}", ParseCode::kObjectDuplicateKey, "duplicate object attribute \"a\""},
      {"{\"a\":1,}", ParseCode::kObjectKeyInvalidCharacter,
       "object attribute name cannot be invalid character"},
      {"{1:2}", ParseCode::kObjectKeyInvalidNumber, "object attribute name cannot be a number"},
      {"{\x80:1}", ParseCode::kObjectKeyInvalidCharacter,
       "object attribute name cannot be invalid character"},
      {"{abc", ParseCode::kInvalidEOF, "EOF while parsing a value"},
      {"{\xC3(:1}", ParseCode::kInvalidStringValue, "invalid string"},
      {std::string(2000, '['), ParseCode::kRecursionLimitExceeded, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_text(c.text);
    // Stops the test if the text parses after all, because error() may only be read when there is
    // no value. The label is cut to 40 characters to keep the row of 2000 brackets readable.
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().code, c.code) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().description(), c.description) << c.text.substr(0, 40);
  }
  // Positions count from 1: the x is the third byte of the text.
  EXPECT_EQ(parse_json_text("1 x").error().to_string(), "trailing characters, pos 3");
}

// The kind decides which number tag is written, so these limits affect the stored bytes as well as
// the value.
TEST(JsonTextTest, NumberKinds) {
  // One above the largest uint64_t. The next line is one below the smallest int64_t; both leave
  // the integer kinds and become doubles.
  EXPECT_EQ(parse_json_text("18446744073709551616")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(parse_json_text("-9223372036854775809")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(parse_json_text("-9223372036854775808")->kind(), Value::Kind::kInt64);
  // The sign of an integer zero is lost, while -0.0 keeps it as a double. That is why "-0" encodes
  // to the bare zero tag in ByteLayouts.
  EXPECT_EQ(parse_json_text("-0")->kind(), Value::Kind::kUInt64);
  EXPECT_EQ(parse_json_text("1.0")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(parse_json_text("0x1.8")->as_double(), 1.5);
  EXPECT_EQ(parse_json_text("-0x8000000000000000")->as_int64(), INT64_MIN);
  EXPECT_EQ(parse_json_text("0.1")->as_double(), 0.1);
  // Too small for a double, so the result is zero rather than an error, and the line after it
  // checks that the sign survives.
  EXPECT_EQ(parse_json_text("1e-400")->as_double(), 0.0);
  EXPECT_TRUE(std::signbit(parse_json_text("-1e-400")->as_double()));
}

// A value tree written and read back renders the same text every time it is written again.
TEST(BinaryJsonTest, RoundTripOfEveryKind) {
  // The members are listed out of order, at both levels, so that the expected text also proves the
  // sorting: the empty key comes first, then a, then z.
  Value tree = Value::object(
      {{"z", Value::array({Value::null(), Value::boolean(true), Value::boolean(false)})},
       {"a", Value::object({{"s", Value::string(std::string(300, 'x'))},
                            {"i", Value::int64(-70000)},
                            {"i64", Value::int64(INT64_MIN)},
                            {"u", Value::uint64(UINT64_MAX)},
                            {"d", Value::float64(-2.5e-300)}})},
       {"", Value::array({})}});
  Bytes bytes = write_binary_json(tree).value();
  std::string text = binary_json_to_text(bytes);
  EXPECT_EQ(text,
            "{\"\":[],\"a\":{\"d\":-2.5e-300,\"i\":-70000,\"i64\":-9223372036854775808,\"s\":\"" +
                std::string(300, 'x') + "\",\"u\":18446744073709551615},\"z\":[null,true,false]}");
  auto reparsed = parse_json_text(text);
  ASSERT_TRUE(reparsed.has_value());
  // Equality includes the kind, so the numbers are chosen to parse back to the kind they were
  // built with: the signed ones are negative, because a positive integer would return as kUInt64.
  EXPECT_EQ(*reparsed, tree);
  // The same tree must give the same bytes, which holds because the member order and the number
  // widths depend on the values alone.
  EXPECT_EQ(write_binary_json(*reparsed).value(), bytes);
}

// Runs `body` on a thread with a stack of 512 KiB, so that a walk recursing once per level of a
// deep tree overflows it at once instead of only past the main thread's larger stack.
void on_small_stack(std::function<void()> body) {
  // The ASSERT macros return from the enclosing function, so a failed setup leaves this helper
  // without running the body; the calling test then goes on with a failure recorded.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer and one void pointer, so the lambda captures
  // nothing and receives the body's address as its argument.
  auto run = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // The thread uses body through a pointer to this function's parameter, so the function must not
  // return before the thread has ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// `levels` arrays (or objects under key "k", alternately) around a 1.
Value nested(size_t levels) {
  // Grows from the inside out, moving the tree so far into its new parent. Each level then costs
  // the same however deep the tree is; copying would make 100000 levels quadratic. With no levels
  // the result is the plain 1.
  Value v = Value::int64(1);
  for (size_t i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      // The element is pushed rather than given in braces, since the elements of a braced list are
      // const and would be copied.
      std::vector<Value> items;
      items.push_back(std::move(v));
      v = Value::array(std::move(items));
    } else {
      std::vector<Value::Member> members;
      members.emplace_back("k", std::move(v));
      v = Value::object(std::move(members));
    }
  }
  return v;
}

// Spells out the rendering expected for nested() without using the code under test. For two levels
// it opens with the object, then the array, and gives {"k":[1]}.
std::string nested_text(size_t levels) {
  std::string open, close;
  for (size_t n = levels; n > 0; --n) {
    const size_t i = n - 1;  // the level, counted from the innermost
    open += i % 2 == 0 ? "[" : "{\"k\":";
    // The loop runs from the outermost level inwards, so a later closer belongs before the ones
    // already there.
    close.insert(close.begin(), i % 2 == 0 ? ']' : '}');
  }
  return open + "1" + close;
}

// Containers nest as deep as the renderer reads back and no deeper: the write of a deeper tree
// is refused, and a tree far deeper still is built, copied, compared and destroyed without the
// stack growing with its depth.
TEST(BinaryJsonTest, DeepTreesAreRefusedOrWrittenWithoutExhaustingTheStack) {
  on_small_stack([] {
    // The outermost container counts as depth 0, so a limit of 128 allows 129 levels. Both loops
    // are set around this number.
    const size_t deepest = static_cast<size_t>(kMaxDepth) + 1;
    for (size_t levels : {deepest - 1, deepest}) {
      auto written = write_binary_json(nested(levels));
      ASSERT_TRUE(written.has_value()) << levels << ": " << written.error();
      EXPECT_EQ(binary_json_to_text(*written), nested_text(levels)) << levels;
      EXPECT_TRUE(is_valid_binary_json(*written)) << levels;
    }
    // One level too many checks the exact limit. At 100000 levels, even a small stack frame per
    // level would use up the 512 KiB.
    for (size_t levels : {deepest + 1, size_t{100000}}) {
      Value tree = nested(levels);
      auto written = write_binary_json(tree);
      ASSERT_FALSE(written.has_value()) << levels;
      EXPECT_EQ(written.error(),
                "JSON value nested too deeply to encode: more than 129 levels of arrays and objects");
      Value copy = tree;
      EXPECT_TRUE(copy == tree);
      // Built separately, so the comparison is between two trees that share no nodes.
      Value other = nested(levels);
      EXPECT_TRUE(other == tree);
      // A difference at the innermost level only.
      other = nested(levels - 1);
      EXPECT_FALSE(other == tree);
      // The target already holds a deep tree, so this assignment has to release one as well as
      // copy the other.
      copy = other;
      EXPECT_TRUE(copy == other);
    }
    // A wide object beside a deep one: copies and compares every member.
    Value wide = Value::object({{"a", nested(5000)}, {"b", Value::string("x")}, {"c", nested(3)}});
    Value copy = wide;
    EXPECT_TRUE(copy == wide);
    // Only the member b differs, between two that are equal, so the result is wrong if a member is
    // skipped.
    EXPECT_FALSE(copy == Value::object({{"a", nested(5000)}, {"b", Value::string("y")},
                                        {"c", nested(3)}}));
  });
}

TEST(BinaryJsonTest, InvalidBytesNeverCrashAndFallBack) {
  EXPECT_EQ(binary_json_to_text({}), "null");
  // Two bytes are too few for a header, so the input is shown as it stands, which here happens to
  // look like JSON.
  EXPECT_EQ(binary_json_to_text(Bytes{0x7B, 0x7D}), "{}");
  // The header is a valid scalar one, but the entry's type bits, 0x70000000, match no type. The
  // expected string is given its length because it contains zero bytes, where a plain literal
  // would end.
  EXPECT_EQ(binary_json_to_text(Bytes{0x20, 0x00, 0x00, 0x00, 0x70, 0, 0, 0}),
            std::string("\x20\x00\x00\x00\x70\x00\x00\x00", 8));
  EXPECT_EQ(binary_json_to_text(Bytes{0xFF, 0xFE, 0x41}),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "A");
  // Every truncation of a valid encoding is rejected by the reader, not read past its end.
  Bytes full = encode("{\"b\":[true,\"xyz\",1.5,{\"c\":-7}],\"a\":null}");
  // Stops short of the full size, since the complete encoding is valid. The data ends with the
  // number inside the innermost object, so with a single byte missing a stored length already
  // reaches past the end.
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(is_valid_binary_json(cut)) << n;
    (void)binary_json_to_text(cut);
  }
  // Flipping any byte never crashes the renderer.
  for (size_t i = 0; i < full.size(); ++i) {
    // Nothing is compared for these inputs, because a flipped byte may leave a valid encoding, for
    // instance when it only changes a letter of a string.
    for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes bad = full;
      bad[i] ^= flip;
      (void)binary_json_to_text(bad);
    }
  }
  // Nesting deeper than the limit renders through the fallback instead of recursing on.
  Bytes deep = {0x80, 0, 0, 0};
  for (int i = 0; i < 2000; ++i) {
    uint32_t len = static_cast<uint32_t>(deep.size());
    Bytes outer = {0x80,
                   0,
                   0,
                   1,
                   static_cast<uint8_t>(0x50 | (len >> 24)),
                   static_cast<uint8_t>(len >> 16),
                   static_cast<uint8_t>(len >> 8),
                   static_cast<uint8_t>(len)};
    // The inner encoding becomes the data of the single element, so its size must be taken before
    // it is wrapped.
    outer.insert(outer.end(), deep.begin(), deep.end());
    deep = std::move(outer);
  }
  EXPECT_FALSE(is_valid_binary_json(deep));
  // The outermost header starts with 0x80, a byte that cannot begin a UTF-8 character, so the
  // fallback text opens with a replacement character instead of a bracket.
  EXPECT_EQ(binary_json_to_text(deep).substr(0, 3), "\xEF\xBF\xBD");  // raw fallback
  // The entry claims 0x00FFFFFF bytes, or 16777215, for a nested container while the buffer ends
  // right behind it.
  EXPECT_FALSE(is_valid_binary_json(Bytes{0x80, 0, 0, 1, 0x50, 0xFF, 0xFF, 0xFF}));
}

// Bytes that are no encoding render as their own text, each invalid UTF-8 sequence as one
// U+FFFD: a multi-byte character cut short is one sequence, a stray byte another.
TEST(BinaryJsonTest, InvalidBytesRenderEachBadSequenceAsOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  // The number of replacements is the point of these rows: one per bad sequence, not one per byte.
  // The valid two-byte character in the last row must come through untouched before the stray
  // byte.
  const struct {
    Bytes bytes;
    std::string text;
  } kCases[] = {
      {{0xE2, 0x82}, r},                    // a three-byte character missing its last byte
      {{0x41, 0xF0, 0x9F, 0x98}, "A" + r},  // a four-byte one missing its last byte
      {{0xE2, 0x82, 0xFF}, r + r},          // cut short, then a byte no sequence starts with
      {{0xC3, 0xA9, 0x80}, "\xC3\xA9" + r},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(binary_json_to_text(c.bytes), c.text) << hex(c.bytes);
  }
}

// Decimals are never written from JSON text but may be stored by others: the scale byte is an
// unsigned power of ten to divide by.
TEST(BinaryJsonTest, DecimalsRenderAsDoubles) {
  // Assembles a scalar encoding by hand. The entry length is 10: one byte for the tag 0x70, eight
  // for the unscaled integer and one for the scale.
  auto decimal = [](int64_t unscaled, uint8_t scale) {
    Bytes b = {0x20, 0, 0, 0, 0x20, 0, 0, 10, 0x70};
    for (int i = 7; i >= 0; --i)
      b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(unscaled) >> (8 * i)));
    b.push_back(scale);
    return b;
  };
  EXPECT_EQ(binary_json_to_text(decimal(12345, 2)), "123.45");
  EXPECT_EQ(binary_json_to_text(decimal(-5, 1)), "-0.5");
  // A scale above 127 shows that the byte is read as unsigned. Taken as signed, 200 would be -56
  // and the result would be 3e+56.
  EXPECT_EQ(binary_json_to_text(decimal(3, 200)), "3e-200");
}

// A '.' with no hexadecimal digit after it is no fraction, as for decimal numbers.
TEST(JsonTextTest, HexadecimalPointWithoutDigitsIsAnInteger) {
  // Checks the kind as well as the value, since a point taken for a fraction would turn the number
  // into a double and change how it is stored.
  for (const auto& [text, value] : {std::pair<std::string, uint64_t>{"0x1.", 1}, {"0x1F.", 31}}) {
    auto v = parse_json_text(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->kind(), Value::Kind::kUInt64) << text;
    EXPECT_EQ(v->as_uint64(), value) << text;
  }
  EXPECT_EQ(parse_json_text("-0x2.")->as_int64(), -2);
  // Digits after a hexadecimal point count in sixteenths, so .8 is 8/16 and the value is 2.5.
  EXPECT_EQ(parse_json_text("0x2.8")->as_double(), 2.5);
}

// The host program may have chosen a locale in which the decimal separator is a comma; stored
// numbers must not depend on it.
TEST(JsonTextTest, NumbersDoNotDependOnTheLocale) {
  // Held in an optional so that it can be destroyed by the reset below, ahead of the end of the
  // scope.
  std::optional<base::testing::CommaDecimalLocale> comma(std::in_place);
  // Without such a locale the checks would pass and show nothing, so the test is reported as
  // skipped.
  if (!comma->active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  auto half = parse_json_text("1.5");
  auto big = parse_json_text("2.5e3");
  // Covers the writing direction too: a comma as decimal separator would make two numbers look
  // like four in this array.
  auto list = binary_json_to_text(encode("[0.25,-7.125]"));
  // Parsing and rendering are finished by now, and only their stored results are checked
  // afterwards.
  comma.reset();
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->as_double(), 1.5);
  EXPECT_EQ(big->as_double(), 2500.0);
  EXPECT_EQ(list, "[0.25,-7.125]");
}

}  // namespace
}  // namespace jsonb
