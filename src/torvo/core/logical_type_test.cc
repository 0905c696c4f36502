/*
 * Checks the text names of column types in both directions, plus the integer parser behind stored
 * sizes and widths. Tables of cases are run through from_arrow_type, to_arrow_type or both, and
 * compare the exact text, type, error kind and error message. Naming and reading do not cover the
 * same set: some types get a name that cannot be read back, and some texts are read although no
 * type is named that way. The last tests cover the nesting limit of fixed-size lists and the edges
 * of integer parsing.
 */
#include "torvo/core/logical_type.h"

#include <gtest/gtest.h>

namespace torvo {
namespace {

using arrow::DataType;
using arrow::Field;
using arrow::TimeUnit;

// Each case is named, its text compared, then read back and compared with the type it started
// from. A new case belongs here only if its text holds everything needed to rebuild the type;
// kinds that need children go in NamesOfNestedKinds.
TEST(LogicalTypeTest, RoundTripsEveryReadableType) {
  struct Case {
    DataType type;
    std::string text;
  };
  // An element's whole name comes before its list size, so sizes read from the innermost level
  // outwards: a list of 3 lists of 2 floats ends in float:2:3. In fixed_size_binary:2:4 the 2 is
  // the byte width and the 4 is the list size. A dictionary puts its value type before its key
  // type, and a timestamp without a zone writes a dash in the zone's place.
  const Case cases[] = {
      {DataType::null(), "null"},
      {DataType::boolean(), "bool"},
      {DataType::int8(), "int8"},
      {DataType::int16(), "int16"},
      {DataType::int32(), "int32"},
      {DataType::int64(), "int64"},
      {DataType::uint8(), "uint8"},
      {DataType::uint16(), "uint16"},
      {DataType::uint32(), "uint32"},
      {DataType::uint64(), "uint64"},
      {DataType::float16(), "halffloat"},
      {DataType::float32(), "float"},
      {DataType::float64(), "double"},
      {DataType::utf8(), "string"},
      {DataType::large_utf8(), "large_string"},
      {DataType::binary(), "binary"},
      {DataType::large_binary(), "large_binary"},
      {DataType::date32(), "date32:day"},
      {DataType::date64(), "date64:ms"},
      {DataType::time32(TimeUnit::kSecond), "time32:s"},
      {DataType::time32(TimeUnit::kMillisecond), "time32:ms"},
      {DataType::time64(TimeUnit::kMicrosecond), "time64:us"},
      {DataType::time64(TimeUnit::kNanosecond), "time64:ns"},
      {DataType::duration(TimeUnit::kSecond), "duration:s"},
      {DataType::duration(TimeUnit::kNanosecond), "duration:ns"},
      {DataType::timestamp(TimeUnit::kNanosecond), "timestamp:ns:-"},
      {DataType::timestamp(TimeUnit::kMicrosecond, "UTC"), "timestamp:us:UTC"},
      {DataType::fixed_size_binary(16), "fixed_size_binary:16"},
      {DataType::decimal128(38, -2), "decimal:128:38:-2"},
      {DataType::decimal256(76, 10), "decimal:256:76:10"},
      {DataType::dictionary(DataType::int32(), DataType::utf8()), "dict:string:int32:false"},
      {DataType::fixed_size_list(DataType::float32(), 8), "fixed_size_list:float:8"},
      {DataType::fixed_size_list(DataType::fixed_size_list(DataType::float32(), 2), 3),
       "fixed_size_list:fixed_size_list:float:2:3"},
      {DataType::fixed_size_list(DataType::fixed_size_binary(2), 4),
       "fixed_size_list:fixed_size_binary:2:4"},
      {DataType::fixed_size_list(bfloat16_item_field(), 4), "fixed_size_list:torvo.bfloat16:4"},
  };
  for (const auto& c : cases) {
    // ASSERT ends the test before a failed result is dereferenced, whereas the EXPECT comparisons
    // let the remaining cases run.
    auto lt = LogicalType::from_arrow_type(c.type);
    ASSERT_TRUE(lt.has_value()) << c.text << ": " << lt.error().to_string();
    EXPECT_EQ(lt->text(), c.text);
    auto back = lt->to_arrow_type();
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.type) << c.text;
  }
}

// Covers naming alone, since most of these texts are refused by to_arrow_type. The names list,
// struct and map say nothing of their children, and time32:us pairs a width with a unit the reader
// rejects. The zone +01:00 and the dictionary's timestamp:s:- bring extra colons into the text,
// which UnreadableTexts shows being refused.
TEST(LogicalTypeTest, NamesOfNestedKinds) {
  auto s = DataType::struct_({Field("a", DataType::int32(), true)});
  struct Case {
    DataType type;
    std::string text;
  };
  const Case cases[] = {
      {s, "struct"},
      {DataType::list(DataType::int32()), "list"},
      {DataType::list(s), "list.struct"},
      {DataType::large_list(DataType::int32()), "large_list"},
      {DataType::large_list(s), "large_list.struct"},
      {DataType::map(DataType::utf8(), DataType::int32()), "map"},
      {DataType::fixed_size_list(s, 2), "fixed_size_list:struct:2"},
      {DataType::time32(TimeUnit::kMicrosecond), "time32:us"},
      {DataType::timestamp(TimeUnit::kSecond, "+01:00"), "timestamp:s:+01:00"},
      {DataType::dictionary(DataType::int8(), DataType::timestamp(TimeUnit::kSecond)),
       "dict:timestamp:s:-:int8:false"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogicalType::from_arrow_type(c.type)->text(), c.text);
}

// Types without a name give a kSchema error that spells out the type. A struct is allowed directly
// inside one fixed-size list, where it is named fixed_size_list:struct:2, but a second list around
// it makes the type unnameable.
TEST(LogicalTypeTest, UnnameableTypes) {
  auto s = DataType::struct_({Field("a", DataType::int32(), true)});
  struct Case {
    DataType type;
    std::string message;
  };
  // Where the expected message is built with to_string, the case follows whatever spelling the
  // type itself prints; the literal ones pin that spelling too.
  const Case cases[] = {
      {DataType::interval(arrow::IntervalUnit::kDayTime),
       "Unsupported data type: Interval(DayTime)"},
      {DataType::utf8_view(), "Unsupported data type: Utf8View"},
      {DataType::decimal64(18, 2), "Unsupported data type: Decimal64(18, 2)"},
      {DataType::map(DataType::utf8(), DataType::int32(), true),
       "Unsupported map data type with keys_sorted=true: " +
           DataType::map(DataType::utf8(), DataType::int32(), true).to_string()},
      {DataType::fixed_size_list(DataType::list(DataType::int32()), 2),
       "Unsupported data type: " +
           DataType::fixed_size_list(DataType::list(DataType::int32()), 2).to_string()},
      {DataType::fixed_size_list(DataType::fixed_size_list(s, 2), 2),
       "Unsupported data type: " +
           DataType::fixed_size_list(DataType::fixed_size_list(s, 2), 2).to_string()},
  };
  for (const auto& c : cases) {
    auto r = LogicalType::from_arrow_type(c.type);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kSchema);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Pins which error wins as well as its wording. An unknown time unit is reported as kArrow, while
// the other refusals are kSchema.
TEST(LogicalTypeTest, UnreadableTexts) {
  struct Case {
    std::string text;
    TorvoErrorKind kind;
    std::string message;
  };
  // For decimals the numbers are parsed before the width is judged: decimal:64:10:2 is refused for
  // its width, yet decimal:64:abc:2 complains of the digit first. A precision of 300 and a scale
  // of -200 fall outside the ranges the parser is given. A bad fixed_size_binary size, by
  // contrast, is reported as an unsupported type quoting the whole text.
  const Case cases[] = {
      {"time32:us", TorvoErrorKind::kSchema, "Unsupported logical type: time32:us"},
      {"time64:ms", TorvoErrorKind::kSchema, "Unsupported logical type: time64:ms"},
      {"timestamp:s:+01:00", TorvoErrorKind::kSchema,
       "Unsupported timestamp type: timestamp:s:+01:00"},
      {"timestamp:h:-", TorvoErrorKind::kArrow, "Unsupported TimeUnit: h"},
      {"dict:timestamp:s:-:int8:false", TorvoErrorKind::kSchema,
       "Unsupported dictionary type: dict:timestamp:s:-:int8:false"},
      {"decimal:64:10:2", TorvoErrorKind::kSchema,
       "Only Decimal128 and Decimal256 is supported. Found 64"},
      {"decimal:64:abc:2", TorvoErrorKind::kSchema, "invalid digit found in string"},
      {"decimal:128:300:2", TorvoErrorKind::kSchema, "number too large to fit in target type"},
      {"decimal:128:38:-200", TorvoErrorKind::kSchema, "number too small to fit in target type"},
      {"decimal:128:38", TorvoErrorKind::kSchema, "Unsupported decimal type: decimal:128:38"},
      {"fixed_size_list:4", TorvoErrorKind::kSchema, "Unsupported logical type: fixed_size_list:4"},
      {"fixed_size_list:float:", TorvoErrorKind::kSchema, "cannot parse integer from empty string"},
      {"fixed_size_list:struct:2", TorvoErrorKind::kSchema, "Unsupported logical type: struct"},
      {"fixed_size_binary:-1", TorvoErrorKind::kSchema,
       "Unsupported logical type: fixed_size_binary:-1"},
      {"fixed_size_binary:4:4", TorvoErrorKind::kSchema,
       "Unsupported logical type: fixed_size_binary:4:4"},
      {"list", TorvoErrorKind::kSchema, "Unsupported logical type: list"},
      {"struct", TorvoErrorKind::kSchema, "Unsupported logical type: struct"},
      {"map", TorvoErrorKind::kSchema, "Unsupported logical type: map"},
      {"", TorvoErrorKind::kSchema, "Unsupported logical type: "},
  };
  for (const auto& c : cases) {
    // The constructor stores any text unchecked, so a bad one first shows up when the type is
    // asked for.
    auto r = LogicalType(c.text).to_arrow_type();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Texts that are read but not written back the same way: blob and json both give large_binary,
  // whose own name is large_binary.
  EXPECT_EQ(LogicalType("blob").to_arrow_type().value(), DataType::large_binary());
  EXPECT_EQ(LogicalType("json").to_arrow_type().value(), DataType::large_binary());
  // The last part of a dictionary text leaves no trace in the type: true here gives the same type
  // that is named with false.
  EXPECT_EQ(LogicalType("dict:string:int32:true").to_arrow_type().value(),
            DataType::dictionary(DataType::int32(), DataType::utf8()));
  // Signs are accepted where they do no harm, so +128 and +5 read as 128 and 5, and -0 as a scale
  // of 0.
  EXPECT_EQ(LogicalType("decimal:+128:+5:-0").to_arrow_type().value(), DataType::decimal128(5, 0));
  EXPECT_EQ(LogicalType("int32").debug_string(), "LogicalType(\"int32\")");
}

// Fixed-size lists nest as deep as any other type may and no deeper, both ways: a stored type
// text of a hundred thousand levels is refused at once, not walked level by level.
TEST(LogicalTypeTest, FixedSizeListsNestUpToTheLimit) {
  // Wraps from the inside out, giving each level its own size so that swapped levels are noticed:
  // two levels make a list of 2 whose elements are lists of 1.
  auto nested = [](int levels, DataType inner) {
    for (int i = 0; i < levels; ++i) inner = DataType::fixed_size_list(inner, i + 1);
    return inner;
  };
  // Must spell what nested builds with the same arguments: text(2, "float") gives
  // fixed_size_list:fixed_size_list:float:1:2, with the innermost size first.
  auto text = [](int levels, const std::string& inner) {
    std::string t;
    for (int i = 0; i < levels; ++i) t += "fixed_size_list:";
    t += inner;
    for (int i = 1; i <= levels; ++i) t += ":" + std::to_string(i);
    return t;
  };
  const int limit = LogicalType::kMaxNesting;
  // The limit is inclusive, so 64 levels must still pass in both directions.
  for (int levels : {1, 2, limit}) {
    SCOPED_TRACE(levels);
    auto named = LogicalType::from_arrow_type(nested(levels, DataType::float32()));
    ASSERT_TRUE(named.has_value()) << named.error().to_string();
    // Comparing inside EXPECT_TRUE keeps a failure short; at 64 levels the prefixes alone take
    // 1024 characters.
    EXPECT_TRUE(named->text() == text(levels, "float"));
    auto back = named->to_arrow_type();
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(*back == nested(levels, DataType::float32()));
  }
  auto too_deep = LogicalType::from_arrow_type(nested(limit + 1, DataType::float32()));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(),
            "Unsupported data type: fixed-size lists nested deeper than 64 levels");
  // One level past the limit shows where it lies; 100000 levels shows that a huge text gets the
  // same short message, without being echoed in it.
  for (int levels : {limit + 1, 100000}) {
    SCOPED_TRACE(levels);
    auto r = LogicalType(text(levels, "float")).to_arrow_type();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kSchema);
    EXPECT_EQ(r.error().message(),
              "Unsupported logical type: fixed-size lists nested deeper than 64 levels");
  }
  // The innermost element, bfloat16 among them, and each level's size are read as before.
  const std::string bf16 = "fixed_size_list:fixed_size_list:torvo.bfloat16:2:3";
  // The last number belongs to the outermost list, hence 3 outside and 2 inside. Naming the result
  // again proves that the bfloat16 mark on the innermost element survived the reading.
  auto half = LogicalType(bf16).to_arrow_type();
  ASSERT_TRUE(half.has_value()) << half.error().to_string();
  EXPECT_EQ(half->list_size(), 3);
  EXPECT_EQ(half->value_type().list_size(), 2);
  EXPECT_EQ(LogicalType::from_arrow_type(*half)->text(), bf16);
  // A bad size on an inner level refuses the whole text, and the message quotes all of it rather
  // than the inner part.
  auto bad_inner = LogicalType("fixed_size_list:fixed_size_list:float:-2:3").to_arrow_type();
  ASSERT_FALSE(bad_inner.has_value());
  EXPECT_EQ(bad_inner.error().message(),
            "Unsupported logical type: fixed_size_list:fixed_size_list:float:-2:3");
}

// The range given here is that of int32, whose largest value is 2147483647, so 3000000000 is too
// large and its negative too small. A lone sign counts as a bad digit, while only a text with
// nothing in it is called empty.
TEST(LogicalTypeTest, IntegerParseMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {{"", "cannot parse integer from empty string"},
                        {"-", "invalid digit found in string"},
                        {"+", "invalid digit found in string"},
                        {"1 2", "invalid digit found in string"},
                        {"3000000000", "number too large to fit in target type"},
                        {"-3000000000", "number too small to fit in target type"}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_signed(c.text, INT32_MIN, INT32_MAX).error(), c.error) << c.text;
  }
  // The lower bound itself is accepted, which a parser that negates a positive int32 would get
  // wrong.
  EXPECT_EQ(parse_signed("-2147483648", INT32_MIN, INT32_MAX).value(), INT32_MIN);
  // Without signed parsing a minus is a bad digit, so -1 is not reported as too small.
  EXPECT_EQ(parse_unsigned("-1", 255).error(), "invalid digit found in string");
}

}  // namespace
}  // namespace torvo
