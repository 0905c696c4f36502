/*
 * Builds arrays three ways, from literals, from raw buffers and from existing child arrays, and
 * checks what can be read back and which inputs are refused. The tests that loop over
 * sample_arrays() apply the same checks to each sampled type, while the others pin exact values,
 * rendered text or error messages. Elements are mostly compared through their printed form, so one
 * helper serves fixed-width, string, nested and dictionary arrays alike. Refusals are matched on
 * the error kind plus a fragment of the message, which makes the wording of those messages part of
 * what is tested.
 */
#include "platform/arrow/array.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/arrow/builder.h"
#include "platform/arrow/pretty_print.h"
#include "platform/arrow/test_util.h"

namespace arrow {
namespace {

using testing::sample_arrays;

// Element texts of an array, the reference every slicing test compares against.
std::vector<std::string> texts(const Array& a) {
  // Null slots contribute the text "null", so comparing two of these vectors also compares where
  // the nulls sit.
  std::vector<std::string> out;
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(format_value(a, i));
  return out;
}

// Guards the samples themselves. The slicing test takes slices at offset 2 and needs lengths of 2
// or more, and its null counts would prove little on samples without nulls.
TEST(ArrayTest, SamplesOfEveryTypeAreValid) {
  for (const auto& s : sample_arrays()) {
    SCOPED_TRACE(s.name);
    ASSERT_OK(s.array->validate_full());
    EXPECT_GE(s.array->length(), 6);
    // The logical count is used because a dictionary array can have null elements that come from
    // its dictionary while its keys are all valid.
    EXPECT_GT(s.array->logical_null_count(), 0);
  }
}

// Tries each offset and length pair, so byte-aligned and unaligned validity offsets are both
// reached. A sample of 6 elements gives 7 + 6 + ... + 1 = 28 slices.
TEST(ArrayTest, SlicesOfEveryTypeKeepTheirValues) {
  for (const auto& s : sample_arrays()) {
    SCOPED_TRACE(s.name);
    const Array& a = *s.array;
    const auto all = texts(a);
    // The bound is inclusive so that the empty slice starting exactly at the end is covered too.
    for (int64_t off = 0; off <= a.length(); ++off) {
      for (int64_t len = 0; off + len <= a.length(); ++len) {
        ArrayRef slice = a.slice(off, len);
        ASSERT_EQ(slice->length(), len);
        ASSERT_OK(slice->validate_full());
        const auto got = texts(*slice);
        ASSERT_EQ(got, std::vector<std::string>(all.begin() + off, all.begin() + off + len))
            << off << "+" << len;
        // Counted through the parent at off + i, so a slice that kept the parent's null count
        // instead of its own range's would fail here.
        int64_t nulls = 0;
        for (int64_t i = 0; i < len; ++i) nulls += a.is_null(off + i);
        EXPECT_EQ(slice->null_count(), nulls);
        EXPECT_TRUE(slice->equals(*slice->slice(0)));
        // The arguments are the start in `a`, the start in the slice and the length: element off
        // of `a` must match element 0 of the slice.
        EXPECT_TRUE(a.range_equals(*slice, off, 0, len));
        // A slice of a slice addresses the same values.
        if (len >= 2) {
          // Offsets have to add up. With off 2 and len 3, the inner slice(1, 2) must show elements
          // 3 and 4 of `a`, not 1 and 2.
          EXPECT_EQ(texts(*slice->slice(1, len - 1)),
                    std::vector<std::string>(all.begin() + off + 1, all.begin() + off + len));
        }
      }
    }
    // Starting at 2 with the full length runs two elements past the end. slice_checked reports
    // that as having no value, while plain slice shortens the request, as the next check shows.
    EXPECT_FALSE(a.slice_checked(2, a.length()).has_value());
    EXPECT_EQ(a.slice(a.length() - 1, 100)->length(), 1);  // clamped
  }
}

TEST(ArrayTest, EqualityIgnoresValuesUnderNullsButNotValues) {
  auto a = Int32Array::from({1, std::nullopt, 3});
  // Same logical content, different value under the null.
  auto values = Buffer::from_vector(std::vector<int32_t>{1, 99, 3});
  // Slot 1 holds 99 in the values buffer but its validity bit is clear, so equality must consult
  // validity before it looks at the value.
  auto b =
      Int32Array::make(DataType::int32(), values, 3, NullBuffer::from_bools({true, false, true}));
  EXPECT_TRUE(a->equals(*b));
  // This and the next three checks each change one thing against `a`: a value, the validity of a
  // slot, the element type, and the length.
  EXPECT_FALSE(a->equals(*Int32Array::from({1, std::nullopt, 4})));
  EXPECT_FALSE(a->equals(*Int32Array::from({1, 2, 3})));
  EXPECT_FALSE(a->equals(*Int64Array::from({1, std::nullopt, 3})));
  EXPECT_FALSE(a->equals(*Int32Array::from({1, std::nullopt})));
  // Offsets differ, content equal.
  auto longer = Int32Array::from({0, 1, std::nullopt, 3});
  // Skipping the leading 0 leaves 1, null, 3 at offset 1, so values and validity must both be read
  // relative to the offset.
  EXPECT_TRUE(a->equals(*longer->slice(1)));
  // Floats compare bitwise, so NaN equals NaN.
  const double nan = std::nan("");
  // Comparing with == would fail here, since NaN is unequal to itself under IEEE rules.
  EXPECT_TRUE(Float64Array::from({nan})->equals(*Float64Array::from({nan})));
  // Strings with different offsets and data layout.
  EXPECT_TRUE(
      StringArray::from({"ab", "c"})->equals(*StringArray::from({"x", "ab", "c"})->slice(1)));
  // Dictionaries compare by decoded values; keys to a null value count as null.
  auto d1 = *DictionaryArray::make(Int8Array::from({0, 1, 2}),
                                   StringArray::from({"a", "b", std::nullopt}));
  // Both sides decode to "a", "b", null although the dictionaries are in opposite order. In d1 the
  // null comes from key 2 pointing at a null value, in d2 from the key itself being null.
  auto d2 =
      *DictionaryArray::make(Int8Array::from({1, 0, std::nullopt}), StringArray::from({"b", "a"}));
  EXPECT_TRUE(d1->equals(*d2));
}

// A dictionary element is null for one of two reasons: its key is null, or its valid key selects a
// null dictionary value. The keys' own validity covers just the first, so the two counts differ.
TEST(ArrayTest, DictionaryLogicalNullsIncludeKeysToNullValues) {
  auto dict = StringArray::from({"a", std::nullopt});
  // Keys 0, 1, null, 0 decode to "a", null, null, "a": slot 1 is null through the dictionary and
  // slot 2 through its key.
  ASSERT_OK_AND_ASSIGN(auto d,
                       DictionaryArray::make(Int32Array::from({0, 1, std::nullopt, 0}), dict));
  EXPECT_EQ(d->null_count(), 1);  // physical: the keys only
  EXPECT_EQ(d->logical_null_count(), 2);
  // The result is optional, so it is asserted to be present before the bitmap is read.
  auto nulls = d->logical_nulls();
  ASSERT_TRUE(nulls.has_value());
  EXPECT_TRUE(nulls->is_valid(0));
  EXPECT_FALSE(nulls->is_valid(1));
  EXPECT_FALSE(nulls->is_valid(2));
  EXPECT_EQ(d->to_string(), "[\"a\", null, null, \"a\"]");
  EXPECT_EQ(d->key(3), 0);
  // Slot 1 prints as 1 here, because the indices keep the raw key even where the decoded element
  // is null.
  EXPECT_EQ(d->indices()->to_string(), "[0, 1, null, 0]");
}

TEST(ArrayTest, NullAndEmptyArraysExistForEveryType) {
  for (const auto& s : sample_arrays()) {
    const DataType& t = s.array->type();
    SCOPED_TRACE(t.to_string());
    // A null array must still carry a complete layout for its type, including offsets, children or
    // a dictionary where needed, which is why full validation comes first.
    ArrayRef nulls = new_null_array(t, 5);
    ASSERT_OK(nulls->validate_full());
    EXPECT_EQ(nulls->length(), 5);
    EXPECT_EQ(nulls->type(), t);
    EXPECT_EQ(nulls->logical_null_count(), 5);
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(format_value(*nulls, i), "null");
    ArrayRef empty = new_empty_array(t);
    ASSERT_OK(empty->validate_full());
    EXPECT_EQ(empty->length(), 0);
    // The new empty array and a zero-length slice of a populated one may hold quite different
    // buffers, yet they must compare equal.
    EXPECT_TRUE(empty->equals(*s.array->slice(0, 0)));
  }
}

TEST(ArrayTest, ZeroLengthArraysMayOmitTheirBuffers) {
  // Some writers send no bytes at all for empty columns; such arrays must be usable.
  const DataType dict = DataType::dictionary(DataType::int32(), DataType::utf8());
  // Each row lists as many null buffers as its layout has: validity and values for fixed-width
  // types and dictionary keys, plus separate offsets and data for utf8. The dictionary row still
  // supplies its dictionary.
  const struct {
    DataType type;
    std::vector<BufferRef> buffers;
    ArrayDataRef dictionary;
  } kCases[] = {
      {DataType::int32(), {nullptr, nullptr}, nullptr},
      {DataType::boolean(), {nullptr, nullptr}, nullptr},
      {DataType::utf8(), {nullptr, nullptr, nullptr}, nullptr},
      {DataType::fixed_size_binary(4), {nullptr, nullptr}, nullptr},
      {DataType::decimal256(10, 1), {nullptr, nullptr}, nullptr},
      {dict, {nullptr, nullptr}, StringArray::from({"a"})->data()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type.to_string());
    // After the length of 0 and the buffers come the children, none here, and then the dictionary,
    // which is null for the other types.
    ASSERT_OK_AND_ASSIGN(auto data, ArrayData::make(c.type, 0, c.buffers, {}, c.dictionary));
    ArrayRef a = make_array(data);
    EXPECT_EQ(a->to_string(), "[]");
    EXPECT_TRUE(a->equals(*new_empty_array(c.type)));
    // Passing the array through a builder checks that appending zero elements copes with absent
    // buffers, not just reading and comparing.
    ASSERT_OK_AND_ASSIGN(auto b, make_builder(c.type));
    // The downcast applies to dictionary types alone. The builder receives the array's own
    // dictionary before anything is appended, so both sides refer to the same values.
    if (c.type.is_dictionary()) b->as<DictionaryBuilder>().set_dictionary(make_array(c.dictionary));
    ASSERT_OK(b->append_array(*a));
    ASSERT_OK_AND_ASSIGN(auto out, b->finish());
    EXPECT_EQ(out->length(), 0);
  }
}

TEST(ArrayTest, ValidationRefusesBrokenLayouts) {
  // A literal converts to a string_view that stops at its first NUL. The key bytes 0 and 2 in the
  // table therefore pass an explicit length, without which the buffer would be empty.
  auto bytes = [](std::string_view s) { return Buffer::copy(s); };
  auto i32 = [](std::vector<int32_t> v) { return Buffer::from_vector(v); };
  // Some rows need their numbers traced. Offsets 0, 3, 2 make slot 1 end before it starts. In the
  // invalid UTF-8 row, string 1 is C3 28, and 28 cannot continue a sequence. In the cut character
  // row, E2 82 AC is a valid character as a whole, but offsets 1, 3, 4 split it between strings 1
  // and 2, so checking the data buffer in one piece would miss it.
  const struct {
    const char* name;
    // ArrayData::make runs while the table is being built, and its outcome is stored here. The
    // loop below inspects errors that already exist.
    Result<ArrayDataRef> made;
    std::string_view message;
  } kCases[] = {
      {"offsets decrease",
       ArrayData::make(DataType::utf8(), 2, {nullptr, i32({0, 3, 2}), bytes("abc")}),
       "offsets are not monotonic at slot 1"},
      {"offsets past the data",
       ArrayData::make(DataType::binary(), 2, {nullptr, i32({0, 1, 9}), bytes("abc")}),
       "out of bounds of the data buffer"},
      {"too few offsets", ArrayData::make(DataType::utf8(), 3, {nullptr, i32({0, 1}), bytes("a")}),
       "needs 4 offsets"},
      {"invalid UTF-8",
       ArrayData::make(DataType::utf8(), 2, {nullptr, i32({0, 1, 3}), bytes("a\xC3\x28")}),
       "Invalid UTF8 sequence at string index 1"},
      {"a character cut between two strings",
       ArrayData::make(DataType::utf8(), 3, {nullptr, i32({0, 1, 3, 4}), bytes("a\xE2\x82\xAC")}),
       "Invalid UTF8 sequence at string index 1"},
      {"bitmap too small",
       ArrayData::make(DataType::int32(), 9,
                       {Buffer::copy(std::string_view("\xff")), i32(std::vector<int32_t>(9))}),
       "Validity bitmap of 1 bytes is too small for 9 slots"},
      {"values too short", ArrayData::make(DataType::int64(), 3, {nullptr, i32({1, 2})}),
       "holds 8 bytes, needs 24"},
      {"wrong buffer count", ArrayData::make(DataType::int64(), 0, {nullptr}),
       "Expected 2 buffers"},
      {"list child too short",
       ArrayData::make(DataType::list(DataType::int32()), 1, {nullptr, i32({0, 2})},
                       {Int32Array::from({1})->data()}),
       "out of bounds of the child array"},
      {"list child of the wrong type",
       ArrayData::make(DataType::list(DataType::int32()), 1, {nullptr, i32({0, 1})},
                       {Int64Array::from({1})->data()}),
       "child 0 has type Int64, expected Int32"},
      {"fixed size list child too short",
       ArrayData::make(DataType::fixed_size_list(DataType::int32(), 2), 2, {nullptr},
                       {Int32Array::from({1, 2, 3})->data()}),
       "Values length 3 is less than the length (2) multiplied by the value size (2)"},
      {"struct child too short",
       ArrayData::make(DataType::struct_({Field("a", DataType::int32(), true)}), 2, {nullptr},
                       {Int32Array::from({1})->data()}),
       "Struct child array #0 has length smaller than expected"},
      {"dictionary key out of range",
       ArrayData::make(DataType::dictionary(DataType::int8(), DataType::utf8()), 2,
                       {nullptr, Buffer::copy(std::string_view("\x00\x02", 2))}, {},
                       StringArray::from({"a", "b"})->data()),
       "Dictionary key 2 at slot 1 is outside the dictionary of 2 values"},
      {"negative dictionary key",
       ArrayData::make(DataType::dictionary(DataType::int8(), DataType::utf8()), 1,
                       {nullptr, Buffer::copy(std::string_view("\xff", 1))}, {},
                       StringArray::from({"a"})->data()),
       "Dictionary key -1"},
      // Lengths whose byte sizes pass 64 bits: none may wrap into a size the buffers hold.
      {"values of a length whose bytes wrap",
       ArrayData::make(DataType::int64(), int64_t{1} << 61, {nullptr, i32({1, 2})}),
       "past 64 bits"},
      {"bitmap of the longest length",
       ArrayData::make(DataType::int64(), INT64_MAX,
                       {Buffer::copy(std::string_view("\xff")), i32({1, 2})}),
       "Validity bitmap of 1 bytes is too small"},
      {"offsets of the longest length",
       ArrayData::make(DataType::large_utf8(), INT64_MAX, {nullptr, i32({0, 0}), bytes("")}),
       "needs more offsets than fit in 64 bits"},
      {"offsets of a length whose bytes wrap",
       ArrayData::make(DataType::utf8(), (int64_t{1} << 62) - 1, {nullptr, i32({0, 0}), bytes("")}),
       "needs more offsets than fit in 64 bits"},
      {"fixed size lists whose values wrap",
       ArrayData::make(DataType::fixed_size_list(DataType::int32(), 4), int64_t{1} << 62, {nullptr},
                       {Int32Array::from({1})->data()}),
       "hold more values than fit in 64 bits"},
      {"offset plus length past 64 bits",
       ArrayData::make(DataType::int8(), INT64_MAX, {nullptr, bytes("ab")}, {}, nullptr, 2),
       "overflows 64 bits"},
      {"time32 with a 64-bit unit",
       ArrayData::make(DataType::time32(TimeUnit::kNanosecond), 0, {nullptr, Buffer::empty()}),
       "Invalid unit"},
  };
  // The length rows are chosen so that a plain 64-bit product comes out as 0, which a tiny buffer
  // would satisfy: 2^61 values of 8 bytes, 2^62 offsets of 4 bytes, and 2^62 lists of 4 values,
  // which is 2^64 in each case. At INT64_MAX, adding one for the extra offset already overflows.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Asserted rather than expected, because the lines after it read the error, which exists only
    // if construction failed.
    ASSERT_FALSE(c.made.has_value());
    EXPECT_EQ(c.made.error().kind(), ArrowErrorKind::kInvalidArgument);
    // The table holds fragments, so a substring search is enough, and the full message is printed
    // on a mismatch.
    EXPECT_NE(c.made.error().message().find(c.message), std::string::npos)
        << c.made.error().message();
  }
  // Values under a null may cover a non-empty, even invalid, byte range only through offsets
  // that stay in bounds; a zero-length array may have no offsets at all.
  ASSERT_OK(ArrayData::make(DataType::utf8(), 0, {nullptr, Buffer::empty(), Buffer::empty()}));
}

TEST(ArrayTest, ViewArraysAreCheckedButOnlyPlainArrays) {
  // In the Arrow format a view holds up to 12 bytes inline and longer values live in a data
  // buffer. The third string has 26 bytes, so it exercises the second form.
  ArrayRef v = testing::make_view_array(DataType::utf8_view(),
                                        {"short", std::nullopt, "a value longer than twelve"});
  ASSERT_OK(v->validate_full());
  EXPECT_EQ(v->length(), 3);
  EXPECT_EQ(v->null_count(), 1);
  // A view array is not a StringArray, whose layout uses offsets, so the downcast must yield null.
  EXPECT_EQ(v->try_as<StringArray>(), nullptr);
  // A view that points past its data buffer is refused.
  auto d = std::make_shared<ArrayData>(*v->data());
  // `d` is a copy of the array's data, so replacing its buffer leaves `v` intact. Buffer 2 follows
  // validity and views; cut to 10 bytes, it no longer covers the 26-byte value at slot 2.
  d->buffers[2] = d->buffers[2]->slice(0, 10);
  EXPECT_ARROW_ERROR(d->validate_full(), ArrowErrorKind::kInvalidArgument,
                     "View at slot 2 points outside its data buffers");
  // The byte FF cannot occur in UTF-8. The binary view below holds the same byte and is accepted,
  // so the text check depends on the type.
  ArrayRef bad = testing::make_view_array(DataType::utf8_view(), {"\xff"});
  EXPECT_ARROW_ERROR(bad->validate_full(), ArrowErrorKind::kInvalidArgument, "Invalid UTF8");
  ASSERT_OK(testing::make_view_array(DataType::binary_view(), {"\xff"})->validate_full());
}

TEST(ArrayTest, ListsFromPartsAreChecked) {
  auto values = Int32Array::from({1, 2, 3, 4});
  // Offsets 0, 1, 1, 4 describe three lists of 1, 0 and 3 values. The middle one prints as null
  // rather than [] because its validity bit is clear.
  ASSERT_OK_AND_ASSIGN(
      auto list, ListArray::make(Field("item", DataType::int32(), true),
                                 Buffer::from_vector(std::vector<int32_t>{0, 1, 1, 4}), values,
                                 NullBuffer::from_bools({true, false, true})));
  EXPECT_EQ(list->to_string(), "[[1], null, [2, 3, 4]]");
  // The length is the difference of neighbouring offsets, 4 - 1 = 3.
  EXPECT_EQ(list->value_length(2), 3);
  // The large variant takes 64-bit offsets. The first offset need not be 0: with 2 and 4 there is
  // one list, and the child's first two values belong to none.
  ASSERT_OK_AND_ASSIGN(
      auto large, LargeListArray::make(Field("item", DataType::int32(), true),
                                       Buffer::from_vector(std::vector<int64_t>{2, 4}), values));
  EXPECT_EQ(large->to_string(), "[[3, 4]]");
  // The three refusals that follow are a field type that disagrees with the child, a null in a
  // child declared non-nullable, and an end offset of 5 over 4 values.
  EXPECT_ARROW_ERROR(ListArray::make(Field("item", DataType::int64(), true),
                                     Buffer::from_vector(std::vector<int32_t>{0, 1}), values),
                     ArrowErrorKind::kInvalidArgument, "expected data type Int64 got Int32");
  EXPECT_ARROW_ERROR(ListArray::make(Field("item", DataType::int32(), false),
                                     Buffer::from_vector(std::vector<int32_t>{0, 1}),
                                     Int32Array::from({std::nullopt})),
                     ArrowErrorKind::kInvalidArgument, "cannot contain nulls");
  EXPECT_ARROW_ERROR(ListArray::make(Field("item", DataType::int32(), true),
                                     Buffer::from_vector(std::vector<int32_t>{0, 5}), values),
                     ArrowErrorKind::kInvalidArgument, "out of bounds");
  // The child's own offset applies: offsets index the child as the child array sees it.
  ASSERT_OK_AND_ASSIGN(
      auto on_slice,
      ListArray::make(Field("item", DataType::int32(), true),
                      Buffer::from_vector(std::vector<int32_t>{0, 2}), values->slice(2)));
  // Offsets 0 and 2 select the whole two-element slice, which holds 3 and 4. Applied to the
  // unsliced child they would give 1 and 2.
  EXPECT_EQ(on_slice->to_string(), "[[3, 4]]");
}

TEST(ArrayTest, FixedSizeListsFromChildSizeAndValidity) {
  auto values = Float32Array::from({1, 2, 3, 4, std::nullopt, 6});
  const Field item("item", DataType::float32(), true);
  // No length is passed: it follows from 6 child values at 2 per list. The third list covers child
  // slots 4 and 5 and is null as a whole.
  ASSERT_OK_AND_ASSIGN(auto fsl, FixedSizeListArray::make(
                                     item, 2, values, NullBuffer::from_bools({true, true, false})));
  EXPECT_EQ(fsl->length(), 3);
  EXPECT_EQ(fsl->to_string(), "[[1, 2], [3, 4], null]");
  // Moving on by one list has to skip two child values.
  EXPECT_EQ(fsl->slice(1)->to_string(), "[[3, 4], null]");
  EXPECT_ARROW_ERROR(FixedSizeListArray::make(item, 4, values), ArrowErrorKind::kInvalidArgument,
                     "expected a multiple of 4 got 6");
  // The bitmap has to describe lists, not child values: here it has 1 slot for 3 lists.
  EXPECT_ARROW_ERROR(FixedSizeListArray::make(item, 2, values, NullBuffer::from_bools({true})),
                     ArrowErrorKind::kInvalidArgument, "Incorrect length of null buffer");
  // A non-nullable item may hold nulls only under a null list.
  const Field strict("item", DataType::float32(), false);
  // The null at child slot 4 falls in list 4 / 2 = 2, which is itself null, so the non-nullable
  // item is not violated. Without the list validity, the same child is refused just below.
  ASSERT_OK(
      FixedSizeListArray::make(strict, 2, values, NullBuffer::from_bools({true, true, false})));
  EXPECT_ARROW_ERROR(FixedSizeListArray::make(strict, 2, values), ArrowErrorKind::kInvalidArgument,
                     "Found unmasked nulls for non-nullable FixedSizeList field \"item\"");
  // Size 0 needs an explicit length.
  ASSERT_OK_AND_ASSIGN(auto zero,
                       FixedSizeListArray::make(item, 0, Float32Array::from({}), 3, std::nullopt));
  // With a size of 0, no number of child values could determine the list count, so the 3 must come
  // from the caller.
  EXPECT_EQ(zero->length(), 3);
  // Nested: FSL of FSL.
  ASSERT_OK_AND_ASSIGN(auto inner, FixedSizeListArray::make(item, 1, values));
  // The six one-element lists become two outer lists of three. Child slot 4 shows as [null], a
  // valid list with a null element, in contrast to the null list earlier.
  ASSERT_OK_AND_ASSIGN(auto outer,
                       FixedSizeListArray::make(Field("item", inner->type(), true), 3, inner));
  EXPECT_EQ(outer->to_string(), "[[[1], [2], [3]], [[4], [null], [6]]]");
}

TEST(ArrayTest, StructsFromPartsReportTheOffendingField) {
  auto a = Int32Array::from({1, 2, 3});
  auto b = StringArray::from({"x", std::nullopt, "z"});
  // Both fields are declared non-nullable, so the null in `b` is an error unless the struct is
  // null at that slot.
  const Field fa("a", DataType::int32(), false), fb("b", DataType::utf8(), false);
  EXPECT_ARROW_ERROR(StructArray::make({fa, Field("b", DataType::large_utf8(), true)}, {a, b}),
                     ArrowErrorKind::kInvalidArgument,
                     "Incorrect datatype for StructArray field \"b\", expected LargeUtf8 got Utf8");
  // The types match here, and the refusal comes from `b` having two values beside the three of
  // `a`.
  EXPECT_ARROW_ERROR(StructArray::make({fa, fb}, {a, b->slice(0, 2)}),
                     ArrowErrorKind::kInvalidArgument,
                     "Incorrect array length for StructArray field \"b\", expected 3 got 2");
  EXPECT_ARROW_ERROR(StructArray::make({fa, fb}, {a, b}), ArrowErrorKind::kInvalidArgument,
                     "Found unmasked nulls for non-nullable StructArray field \"b\"");
  // Masked by the struct's own validity: accepted.
  ASSERT_OK_AND_ASSIGN(
      auto s, StructArray::make({fa, fb}, {a, b}, NullBuffer::from_bools({true, false, true})));
  EXPECT_EQ(s->to_string(), "[{a: 1, b: \"x\"}, null, {a: 3, b: \"z\"}]");
  // field() reflects the slice of the struct: the child starts at slot 1, where `b` has a null of
  // its own.
  EXPECT_EQ(s->slice(1)->as<StructArray>().field(1)->to_string(), "[null, \"z\"]");
  EXPECT_EQ(s->field_by_name("b"), s->field(1));
  // An unknown name gives null rather than an error, so callers have to test the result.
  EXPECT_EQ(s->field_by_name("c"), nullptr);
  // Without children there is nothing to take a length from, so it is passed explicitly, followed
  // by the absent validity.
  ASSERT_OK_AND_ASSIGN(auto empty, StructArray::make({}, {}, 4, std::nullopt));
  EXPECT_EQ(empty->length(), 4);
}

TEST(ArrayTest, MapsAndDictionariesFromParts) {
  const DataType map_type = DataType::map(DataType::utf8(), DataType::int32());
  // The entries field comes from the map type, and its struct fields are reused below, so names,
  // types and nullability agree with that type when the parts are joined.
  const Field entries = map_type.value_field();
  ASSERT_OK_AND_ASSIGN(
      auto s, StructArray::make(entries.type().fields(), {StringArray::from({"a", "b", "c"}),
                                                          Int32Array::from({1, std::nullopt, 3})}));
  // Offsets 0, 2, 3 give two maps, the first with entries "a" and "b", the second with "c".
  ASSERT_OK_AND_ASSIGN(
      auto m, MapArray::make(entries, Buffer::from_vector(std::vector<int32_t>{0, 2, 3}), s));
  EXPECT_EQ(m->type(), map_type);
  // keys() spans the entries of both maps, whereas value(0) is limited to the first map's entries.
  EXPECT_EQ(m->keys()->to_string(), "[\"a\", \"b\", \"c\"]");
  EXPECT_EQ(m->value(0)->to_string(), "[{key: \"a\", value: 1}, {key: \"b\", value: null}]");
  EXPECT_ARROW_ERROR(MapArray::make(entries, Buffer::from_vector(std::vector<int32_t>{0, 4}), s),
                     ArrowErrorKind::kInvalidArgument, "out of bounds");

  // Only key 0 is in range for a dictionary of one value, so the error names key 3 and its slot.
  EXPECT_ARROW_ERROR(DictionaryArray::make(Int8Array::from({0, 3}), StringArray::from({"a"})),
                     ArrowErrorKind::kInvalidArgument, "Dictionary key 3 at slot 1");
  EXPECT_ARROW_ERROR(DictionaryArray::make(Float32Array::from({0}), StringArray::from({"a"})),
                     ArrowErrorKind::kInvalidArgument, "Dictionary key type must be an integer");
  // Null keys may hold any value.
  auto keys = Int8Array::make(DataType::int8(), Buffer::copy(std::string_view("\x00\x7f", 2)), 2,
                              NullBuffer::from_bools({true, false}));
  // The second key is 127, far outside the one-value dictionary, but it is null and the range
  // check must skip it.
  ASSERT_OK(DictionaryArray::make(keys, StringArray::from({"a"})));
}

TEST(ArrayTest, MemorySizeCountsBuffersAndStructures) {
  // The values take 100 * 8 = 800 bytes, and the next multiple of 64 is 832. That total leaves no
  // room for a validity bitmap, as no element is null.
  auto a = Int64Array::from_values(std::vector<int64_t>(100, 7));
  EXPECT_EQ(a->buffer_memory_size(), 832);  // 800 bytes rounded up to 64
  EXPECT_GT(a->memory_size(), a->buffer_memory_size());
  // Two slots need one validity byte, three 32-bit offsets and the three bytes of "abc". Each
  // buffer is rounded up separately, giving 3 * 64.
  auto s = StringArray::from({"abc", std::nullopt});
  // validity 1 -> 64, offsets 12 -> 64, data 3 -> 64
  EXPECT_EQ(s->buffer_memory_size(), 192);
  // Slices report the allocation they share.
  EXPECT_EQ(a->slice(10, 5)->buffer_memory_size(), 832);
}

// A downcast is checked against the array's actual type: try_as gives null on a mismatch, as when
// a 32-bit array is asked for as 64-bit.
TEST(ArrayTest, DowncastsCheckTheKind) {
  ArrayRef a = Int32Array::from({1});
  EXPECT_NE(a->try_as<Int32Array>(), nullptr);
  EXPECT_EQ(a->try_as<Int64Array>(), nullptr);
  EXPECT_EQ(a->try_as<StringArray>(), nullptr);
  ArrayRef ts = TimestampArray::from({1}, DataType::timestamp(TimeUnit::kSecond, "UTC"));
  // The value read is the raw count in the type's unit; unit and timezone stay in the type.
  EXPECT_EQ(ts->as<TimestampArray>().value(0), 1);
  EXPECT_EQ(ts->type().timezone(), "UTC");
  ArrayRef dt = IntervalDayTimeArray::from({IntervalDayTime{1, 2}});
  EXPECT_NE(dt->try_as<IntervalDayTimeArray>(), nullptr);
  // Interval kinds are told apart as well, though both are intervals.
  EXPECT_EQ(dt->try_as<IntervalYearMonthArray>(), nullptr);
  // Decimal values are read without assuming 16-byte alignment.
  auto d = Decimal128Array::from({i128{1} << 90, -5}, DataType::decimal128(38, 3));
  // 2^90 is 1237940039285380274899124224, and a scale of 3 places the decimal point before the
  // last three digits. In the same way -5 becomes -0.005.
  EXPECT_EQ(d->to_string(), "[1237940039285380274899124.224, -0.005]");
  // Starting 8 bytes in leaves 24 bytes, enough for one 16-byte value that straddles the two
  // originals. The unchecked constructor builds it without validation.
  auto shifted = ArrayData::make_unchecked(d->type(), 1, {nullptr, d->values_buffer()->slice(8)});
  // In little-endian order, the upper half of 2^90, which is 2^26, becomes the low word, and the
  // lower half of -5 becomes the high word.
  EXPECT_EQ(make_array(shifted)->as<Decimal128Array>().value(0),
            static_cast<i128>((static_cast<u128>(static_cast<uint64_t>(-5)) << 64) |
                              (uint64_t{1} << 26)));
}

}  // namespace
}  // namespace arrow
