/*
 * Runs the array builders through append and finish, then compares the result with the source
 * array, its printed form or an expected error. The first two tests loop over sample_arrays() and
 * get their builders from make_builder, so a type added to the samples is covered without a new
 * test. The others fix particular values, error texts and the order of calls: child values go in
 * before the parent slot that owns them, and several mistakes surface in finish() and not in
 * append.
 */
#include "platform/arrow/builder.h"

#include <gtest/gtest.h>

#include "platform/arrow/test_util.h"

namespace arrow {
namespace {

using testing::sample_arrays;

TEST(BuilderTest, MakeBuilderRoundTripsEveryType) {
  for (const auto& s : sample_arrays()) {
    SCOPED_TRACE(s.name);
    // The calls below take a start and a count, so a sample needs at least three rows for the last
    // append's count not to go negative.
    const Array& a = *s.array;
    ASSERT_OK_AND_ASSIGN(auto b, make_builder(a.type(), 4));
    EXPECT_EQ(b->type(), a.type());
    // In pieces, including from a slice, so source offsets are exercised.
    ASSERT_OK(b->append_array(a, 0, 2));
    // Row 0 of slice(2) is row 2 of the sample, which fills the gap between rows 0-1 above and the
    // rows from 3 on below.
    ASSERT_OK(b->append_array(*a.slice(2), 0, 1));
    ASSERT_OK(b->append_array(a, 3, a.length() - 3));
    EXPECT_EQ(b->length(), a.length());
    ASSERT_OK_AND_ASSIGN(ArrayRef out, b->finish());
    ASSERT_OK(out->validate_full());
    EXPECT_ARRAYS_EQUAL(s.array, out);
    // The builder is empty and reusable after finish().
    EXPECT_EQ(b->length(), 0);
    ASSERT_OK(b->append_array(a, 1, 2));
    ASSERT_OK_AND_ASSIGN(ArrayRef again, b->finish());
    EXPECT_ARRAYS_EQUAL(a.slice(1, 2), again);
  }
}

TEST(BuilderTest, NullsAndEmptyValuesOfEveryType) {
  for (const auto& s : sample_arrays()) {
    SCOPED_TRACE(s.name);
    const DataType& t = s.array->type();
    if (t.is_dictionary()) continue;  // needs a dictionary; covered below
    ASSERT_OK_AND_ASSIGN(auto b, make_builder(t));
    // The slots become null, empty value, null, null.
    b->append_null();
    b->append_empty_value();
    b->append_nulls(2);
    ASSERT_OK_AND_ASSIGN(ArrayRef out, b->finish());
    ASSERT_OK(out->validate_full());
    ASSERT_EQ(out->length(), 4);
    EXPECT_TRUE(out->is_null(0));
    // An empty value of the Null type is itself null, so slot 1 is valid for the other types only
    // and the null count is 4 instead of 3.
    EXPECT_EQ(out->is_valid(1), !t.is_null());
    EXPECT_TRUE(out->is_null(3));
    EXPECT_EQ(out->null_count(), t.is_null() ? 4 : 3);
  }
}

TEST(BuilderTest, TypedBuildersProduceTheValuesAppended) {
  Int64Builder ints(2);
  ints.append(5), ints.append_null(), ints.append_option(7);
  const int64_t more[] = {8, 9};
  const uint8_t valid[] = {1, 0};
  // The second validity entry is 0, so 9 goes in as null although a value is supplied for it.
  ints.append_values(more, valid);
  EXPECT_EQ(ints.finish_typed()->to_string(), "[5, null, 7, 8, null]");

  StringBuilder strs(4, 1024);
  strs.append("mz"), strs.append(""), strs.append_null();
  // Counts bytes, not slots: "mz" gives 2, the empty string and the null give none.
  EXPECT_EQ(strs.value_data_length(), 2);
  ASSERT_OK_AND_ASSIGN(auto s, strs.finish());
  EXPECT_EQ(s->to_string(), "[\"mz\", \"\", null]");

  LargeBinaryBuilder bins;
  // The explicit length is needed because the literal starts with a zero byte, at which a plain C
  // string would end.
  bins.append(std::string_view("\x00\xff", 2));
  ASSERT_OK_AND_ASSIGN(auto bin, bins.finish());
  EXPECT_EQ(bin->as<LargeBinaryArray>().value(0), std::string_view("\x00\xff", 2));

  FixedSizeBinaryBuilder fsb(2);
  ASSERT_OK(fsb.append("ab"));
  EXPECT_ARROW_ERROR(fsb.append("abc"), ArrowErrorKind::kInvalidArgument, "3 != 2");

  BooleanBuilder bools;
  bools.append(true), bools.append_null(), bools.append_values({false, true});
  ASSERT_OK_AND_ASSIGN(auto bs, bools.finish());
  EXPECT_EQ(bs->to_string(), "[true, null, false, true]");
  // The null slot counts as neither true nor false, so the two counts add up to 3 of the 4 slots.
  EXPECT_EQ(bs->as<BooleanArray>().true_count(), 2);
  EXPECT_EQ(bs->as<BooleanArray>().false_count(), 1);

  Decimal128Builder dec(0, DataType::decimal128(10, 2));
  // The appended integer is unscaled; with scale 2, 12345 reads as 123.45.
  dec.append(12345);
  ASSERT_OK_AND_ASSIGN(auto d, dec.finish());
  EXPECT_EQ(d->type(), DataType::decimal128(10, 2));
  EXPECT_EQ(d->to_string(), "[123.45]");
}

TEST(BuilderTest, StringBuilderRefusesInvalidUtf8) {
  StringBuilder b;
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The append itself reports
  // nothing; finish() finds the bad string and names its index.
  b.append("ok"), b.append("\xC3\x28");
  EXPECT_ARROW_ERROR(b.finish(), ArrowErrorKind::kInvalidArgument,
                     "Invalid UTF8 sequence at string index 1");
  BinaryBuilder bin;
  // The same bytes are accepted here, since binary values carry no encoding rule.
  bin.append("\xC3\x28");
  ASSERT_OK(bin.finish());
}

TEST(BuilderTest, NestedBuildersCheckChildLengths) {
  FixedSizeListBuilder fsl(std::make_unique<Int32Builder>(), 3);
  fsl.values_as<Int32Builder>().append(1);
  // One list slot of width 3 needs three child values, but only one was appended.
  fsl.append(true);
  EXPECT_ARROW_ERROR(fsl.finish(), ArrowErrorKind::kInvalidArgument,
                     "Length of the child array (1) must be the multiple of the value length (3)");

  std::vector<std::unique_ptr<ArrayBuilder>> children;
  children.push_back(std::make_unique<Int32Builder>());
  children.push_back(std::make_unique<Int32Builder>());
  StructBuilder st({Field("a", DataType::int32(), true), Field("b", DataType::int32(), true)},
                   std::move(children));
  // Only child 0 receives a value, so the struct has one slot while child 1 is still empty.
  st.field_builder_as<Int32Builder>(0).append(1);
  st.append(true);
  EXPECT_ARROW_ERROR(st.finish(), ArrowErrorKind::kInvalidArgument,
                     "field_builder 1 (\"b\") are of unequal lengths: (1 != 0)");

  // FSL built with a reserved capacity, for the vector columns of the engine.
  FixedSizeListBuilder vec(std::make_unique<Float32Builder>(8), 4, 2);
  for (int row = 0; row < 2; ++row) {
    // Four child values precede each append(true), so two rows use up exactly the eight values 0
    // to 7.
    for (int k = 0; k < 4; ++k)
      vec.values_as<Float32Builder>().append(static_cast<float>(row * 4 + k));
    vec.append(true);
  }
  ASSERT_OK_AND_ASSIGN(auto v, vec.finish());
  EXPECT_EQ(v->to_string(), "[[0, 1, 2, 3], [4, 5, 6, 7]]");
}

TEST(BuilderTest, DictionaryBuilderKeepsTheDictionaryAndReportsKeyOverflow) {
  const DataType type = DataType::dictionary(DataType::int8(), DataType::utf8());
  ASSERT_OK_AND_ASSIGN(auto b, make_builder(type));
  auto& d = b->as<DictionaryBuilder>();
  d.set_dictionary(StringArray::from({"a", "b"}));
  // Keys index the dictionary set above: 1 is "b", 0 is "a".
  d.append_key(1), d.append_null(), d.append_key(0);
  ASSERT_OK_AND_ASSIGN(auto out, d.finish());
  EXPECT_EQ(out->to_string(), "[\"b\", null, \"a\"]");
  d.set_dictionary(StringArray::from({"a"}));
  // 300 is above the int8 maximum of 127; the error is held back until finish().
  d.append_key(300);
  EXPECT_ARROW_ERROR(d.finish(), ArrowErrorKind::kDictionaryKeyOverflow,
                     "Dictionary key bigger than the key type");
}

TEST(BuilderTest, TypeOnlyKindsHaveNoBuilder) {
  EXPECT_ARROW_ERROR(make_builder(DataType::utf8_view()), ArrowErrorKind::kNotYetImplemented,
                     "Not yet implemented: make_builder for Utf8View");
  EXPECT_ARROW_ERROR(make_builder(DataType::int32()).value()->append_array(*Int64Array::from({1})),
                     ArrowErrorKind::kInvalidArgument, "Cannot append an array of type Int64");
}

}  // namespace
}  // namespace arrow
