/*
 * Checks the value behaviour of types, fields and schemas: printed text, equality, hashing, buffer
 * layout, lookup by name, projection and extension names. The type tests are mostly tables of
 * factory calls with expected results, so a new kind or parameter is covered by adding a row. The
 * schema and field tests build small values by hand and compare changed copies with them. The
 * tests share no state and can run in any order.
 */
#include "platform/arrow/type.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/arrow/test_util.h"

namespace arrow {
namespace {

TEST(DataTypeTest, DisplayTextIsStable) {
  // Used twice below: with metadata added for the FixedSizeList row, and unchanged for the Union
  // row. with_metadata() returns a new Field, so the Union text must not show the metadata.
  const Field item("item", DataType::int32(), true);
  const struct {
    DataType type;
    // Views of string literals, which stay valid for the whole run, so the table needs no copies.
    std::string_view text;
  } kCases[] = {
      {DataType::null(), "Null"},
      {DataType::boolean(), "Boolean"},
      {DataType::int8(), "Int8"},
      {DataType::int16(), "Int16"},
      {DataType::int32(), "Int32"},
      {DataType::int64(), "Int64"},
      {DataType::uint8(), "UInt8"},
      {DataType::uint64(), "UInt64"},
      {DataType::float16(), "Float16"},
      {DataType::float32(), "Float32"},
      {DataType::float64(), "Float64"},
      {DataType::utf8(), "Utf8"},
      {DataType::large_utf8(), "LargeUtf8"},
      {DataType::binary(), "Binary"},
      {DataType::large_binary(), "LargeBinary"},
      {DataType::utf8_view(), "Utf8View"},
      {DataType::binary_view(), "BinaryView"},
      {DataType::date32(), "Date32"},
      {DataType::date64(), "Date64"},
      {DataType::time32(TimeUnit::kMillisecond), "Time32(Millisecond)"},
      {DataType::time64(TimeUnit::kNanosecond), "Time64(Nanosecond)"},
      {DataType::timestamp(TimeUnit::kMicrosecond), "Timestamp(Microsecond, None)"},
      {DataType::timestamp(TimeUnit::kNanosecond, "UTC"), "Timestamp(Nanosecond, Some(\"UTC\"))"},
      {DataType::timestamp(TimeUnit::kSecond, "+01:00"), "Timestamp(Second, Some(\"+01:00\"))"},
      {DataType::duration(TimeUnit::kSecond), "Duration(Second)"},
      {DataType::interval(IntervalUnit::kMonthDayNano), "Interval(MonthDayNano)"},
      {DataType::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {DataType::decimal128(38, 10), "Decimal128(38, 10)"},
      {DataType::decimal256(76, -2), "Decimal256(76, -2)"},
      {DataType::decimal32(9, 2), "Decimal32(9, 2)"},
      {DataType::list(DataType::int32()),
       "List(Field { name: \"item\", data_type: Int32, nullable: true })"},
      {DataType::large_list(Field("x", DataType::utf8(), false)),
       "LargeList(Field { name: \"x\", data_type: Utf8, nullable: false })"},
      {DataType::fixed_size_list(item.with_metadata({{"k", "v"}}), 4),
       "FixedSizeList(Field { name: \"item\", data_type: Int32, nullable: true, metadata: "
       "{\"k\": \"v\"} }, 4)"},
      {DataType::struct_({Field("a", DataType::int8(), true), Field("b", DataType::utf8(), false)}),
       "Struct([Field { name: \"a\", data_type: Int8, nullable: true }, Field { name: \"b\", "
       "data_type: Utf8, nullable: false }])"},
      {DataType::dictionary(DataType::int32(), DataType::utf8()), "Dictionary(Int32, Utf8)"},
      {DataType::map(DataType::utf8(), DataType::int64()),
       "Map(Field { name: \"entries\", data_type: Struct([Field { name: \"key\", data_type: Utf8, "
       "nullable: false }, Field { name: \"value\", data_type: Int64, nullable: true }]), "
       "nullable: false }, false)"},
      {DataType::union_({item}, {}, UnionMode::kDense),
       "Union([Field { name: \"item\", data_type: Int32, nullable: true }], [0], Dense)"},
  };
  // The comparison is on the exact text, including spaces and quotes, because the text also serves
  // as a lookup key. The Union row passes no type ids and still expects [0], so it also covers the
  // default codes.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.type.to_string(), c.text);
  }
}

// The table order matters: the checks at the end pick rows 13, 14 and 17 by position, so a row
// inserted before them shifts those indices.
TEST(DataTypeTest, EqualityCoversEveryParameter) {
  // Each row differs from its neighbour in exactly one parameter.
  const std::vector<DataType> distinct = {
      DataType::int32(),
      DataType::uint32(),
      DataType::timestamp(TimeUnit::kSecond),
      DataType::timestamp(TimeUnit::kMillisecond),
      DataType::timestamp(TimeUnit::kMillisecond, "UTC"),
      DataType::timestamp(TimeUnit::kMillisecond, "utc"),
      DataType::timestamp(TimeUnit::kMillisecond, ""),
      DataType::fixed_size_binary(2),
      DataType::fixed_size_binary(3),
      DataType::decimal128(10, 2),
      DataType::decimal128(10, 3),
      DataType::decimal128(11, 2),
      DataType::decimal256(10, 2),
      DataType::list(DataType::int32()),
      DataType::list(Field("element", DataType::int32(), true)),
      DataType::list(Field("item", DataType::int32(), false)),
      DataType::list(Field("item", DataType::int32(), true, {{"a", "b"}})),
      DataType::large_list(DataType::int32()),
      DataType::fixed_size_list(DataType::int32(), 2),
      DataType::fixed_size_list(DataType::int32(), 3),
      DataType::map(DataType::utf8(), DataType::int32(), false),
      DataType::map(DataType::utf8(), DataType::int32(), true),
      DataType::dictionary(DataType::int8(), DataType::utf8()),
      DataType::dictionary(DataType::int16(), DataType::utf8()),
      DataType::dictionary(DataType::int8(), DataType::large_utf8()),
      DataType::interval(IntervalUnit::kDayTime),
      DataType::interval(IntervalUnit::kYearMonth),
  };
  std::unordered_set<DataType> set;
  for (size_t i = 0; i < distinct.size(); ++i) {
    for (size_t j = 0; j < distinct.size(); ++j) {
      // Every ordered pair is compared, so equality must hold on the diagonal alone and give the
      // same answer in both directions. Note the time zone rows: none, "UTC", "utc" and the empty
      // text are four different types.
      EXPECT_EQ(distinct[i] == distinct[j], i == j)
          << distinct[i].to_string() << " vs " << distinct[j].to_string();
    }
    set.insert(distinct[i]);
  }
  // The set uses std::hash<DataType> together with operator==. Two different types whose hashes
  // collide would still both be kept, so this count does not show that hashes are distinct.
  EXPECT_EQ(set.size(), distinct.size());
  // Equal values built separately are equal and hash alike.
  const DataType a = DataType::struct_({Field("x", DataType::list(DataType::utf8()), true)});
  // Built by its own factory calls rather than copied from a, so equality has to compare the
  // nested fields by content; comparing the shared parameter pointers would not be enough.
  const DataType b = DataType::struct_({Field("x", DataType::list(DataType::utf8()), true)});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // Names of nested fields can be ignored on request.
  EXPECT_TRUE(distinct[13].equals_ignoring_field_names(distinct[14]));
  // Row 13 is List and row 17 is LargeList with the same element. Ignoring field names must not
  // blur the type kind itself.
  EXPECT_FALSE(distinct[13].equals_ignoring_field_names(distinct[17]));
}

// width is the expected value_byte_width(), and ipc_buffers counts the layout slots that are not
// kAlwaysNull. For example, Utf8 has validity, offsets and data, giving 3, while Struct has
// validity alone, giving 1. A sparse union sends type ids only; a dense one adds offsets, giving
// 2.
TEST(DataTypeTest, LayoutMatchesTheStandardBuffers) {
  const struct {
    DataType type;
    std::optional<int32_t> width;
    int ipc_buffers;
  } kCases[] = {
      {DataType::null(), std::nullopt, 0},
      {DataType::boolean(), std::nullopt, 2},
      {DataType::int16(), 2, 2},
      {DataType::float16(), 2, 2},
      {DataType::date64(), 8, 2},
      {DataType::interval(IntervalUnit::kYearMonth), 4, 2},
      {DataType::interval(IntervalUnit::kDayTime), 8, 2},
      {DataType::interval(IntervalUnit::kMonthDayNano), 16, 2},
      {DataType::decimal128(5, 1), 16, 2},
      {DataType::decimal256(5, 1), 32, 2},
      {DataType::fixed_size_binary(7), 7, 2},
      {DataType::utf8(), std::nullopt, 3},
      {DataType::large_binary(), std::nullopt, 3},
      {DataType::utf8_view(), std::nullopt, 2},
      {DataType::list(DataType::int8()), std::nullopt, 2},
      {DataType::list_view(Field("item", DataType::int8(), true)), std::nullopt, 3},
      {DataType::fixed_size_list(DataType::int8(), 3), std::nullopt, 1},
      {DataType::struct_({}), std::nullopt, 1},
      {DataType::map(DataType::utf8(), DataType::utf8()), std::nullopt, 2},
      {DataType::dictionary(DataType::uint16(), DataType::utf8()), std::nullopt, 2},
      {DataType::union_({}, {}, UnionMode::kSparse), std::nullopt, 1},
      {DataType::union_({}, {}, UnionMode::kDense), std::nullopt, 2},
  };
  for (const auto& c : kCases) {
    // All rows run through the same two checks, so a failure is tied to its row by the type text
    // added here.
    SCOPED_TRACE(c.type.to_string());
    EXPECT_EQ(c.type.value_byte_width(), c.width);
    EXPECT_EQ(c.type.layout().num_ipc_buffers(), c.ipc_buffers);
  }
  // Boolean has no byte width in the table above because its values are packed bits; bit_width()
  // is where its size shows up.
  EXPECT_EQ(DataType::boolean().bit_width(), 1);
  // Slot 0 is validity, so slot 1 holds the offsets, which are 64-bit for the large variant.
  EXPECT_EQ(DataType::large_utf8().layout().buffers[1].byte_width, 8);
  // Slot 1 of a dictionary holds the keys, so its width follows the uint16 key type and not the
  // Utf8 values.
  EXPECT_EQ(
      DataType::dictionary(DataType::uint16(), DataType::utf8()).layout().buffers[1].byte_width, 2);
  // The table counts 2 buffers for Utf8View, validity and views; the data buffers vary in number
  // and are signalled by this flag instead.
  EXPECT_TRUE(DataType::utf8_view().layout().variadic);
}

TEST(SchemaTest, LookupMissNamesTheFieldAndTheValidNames) {
  // The name "mz" appears twice with different types, so the type of the field found tells which
  // of the two was returned.
  const Schema schema({Field("mz", DataType::float64(), false),
                       Field("intensity", DataType::float32(), true),
                       Field("mz", DataType::int8(), true)});
  ASSERT_OK_AND_ASSIGN(int i, schema.index_of("intensity"));
  EXPECT_EQ(i, 1);
  ASSERT_OK_AND_ASSIGN(const Field* f, schema.field_with_name("mz"));
  EXPECT_EQ(f->type(), DataType::float64());  // first match
  // The message lists names in schema order and keeps duplicates, so "mz" is expected twice.
  EXPECT_ARROW_ERROR(schema.index_of("rt"), ArrowErrorKind::kSchema,
                     "Schema error: Unable to get field named \"rt\". Valid fields: [\"mz\", "
                     "\"intensity\", \"mz\"]");
  EXPECT_EQ(schema.find_field("rt"), nullptr);
}

TEST(SchemaTest, EqualityIncludesMetadataAtEveryLevel) {
  // The base value for the checks below. The with_ methods are const and return changed copies, so
  // each comparison starts from the same f.
  const Field f("a", DataType::int32(), true, {{"k", "1"}});
  EXPECT_EQ(f, Field("a", DataType::int32(), true, {{"k", "1"}}));
  EXPECT_NE(f, f.with_metadata({{"k", "2"}}));
  EXPECT_NE(f, f.with_nullable(false));
  EXPECT_NE(f, f.with_name("b"));
  EXPECT_EQ(f, f.with_dict(7, true));  // dictionary ids ride along but do not count
  const Schema s({f}, {{"owner", "x"}});
  EXPECT_EQ(s, Schema({f}, {{"owner", "x"}}));
  EXPECT_NE(s, Schema({f}));
  // An index may be repeated: projecting {0, 0} from a one-field schema gives two fields with the
  // same name.
  ASSERT_OK_AND_ASSIGN(Schema p, s.project({0, 0}));
  EXPECT_EQ(p.num_fields(), 2);
  EXPECT_EQ(p.metadata(), s.metadata());
  // Index 1 is one past the only field, the smallest index that must be refused.
  EXPECT_FALSE(s.project({1}).has_value());
}

TEST(FieldTest, ExtensionNameComesFromTheReservedKey) {
  // The storage type is plain FixedSizeBinary(2); the extension exists only as metadata. The keys
  // are string_view constants, which do not convert implicitly to std::string, hence the explicit
  // conversions.
  const Field bf16("item", DataType::fixed_size_binary(2), true,
                   {{std::string(kExtensionNameKey), "torvo.bfloat16"},
                    {std::string(kExtensionMetadataKey), ""}});
  EXPECT_EQ(bf16.extension_name(), "torvo.bfloat16");
  EXPECT_EQ(Field("x", DataType::int8(), true).extension_name(), std::nullopt);
  // Pins the literal key text, since these names are shared with other Arrow implementations
  // through field metadata.
  EXPECT_EQ(kExtensionNameKey, "ARROW:extension:name");
  EXPECT_EQ(kExtensionMetadataKey, "ARROW:extension:metadata");
}

}  // namespace
}  // namespace arrow
