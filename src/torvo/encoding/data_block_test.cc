/*
 * Checks data blocks, their builders and their conversion to Arrow arrays, mostly on blocks made
 * by hand so that counts, bitmaps and offsets can disagree on purpose. The helpers at the top
 * assemble such blocks without checking them. Builder tests append ranges, finish, and look at the
 * raw buffers; conversion tests compare with arrays parsed from JSON, or compare buffer addresses
 * where sharing matters. Malformed input must come back as an error value, and the last test cuts
 * real buffers byte by byte to look for reads outside them.
 */
#include "torvo/encoding/data_block.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/arrow/json_array.h"
#include "torvo/encoding/data_block_builder.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using arrow::DataType;
using arrow::testing::json_array;
using testing::buffer_of;
using testing::fixed_width;
using testing::values_of;
using testing::variable_width;

// Validity is one bit per value, lowest bit first, with 1 for a valid value: {0b101} over 1, 2, 3
// makes the second value null. The bitmap length is not compared with the values, so tests can
// pass one that is too short.
DataBlock nullable_of(DataBlock inner, std::vector<uint8_t> bitmap) {
  return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(inner)),
                                     TorvoBuffer::from_vec(std::move(bitmap)), BlockInfo()});
}

// The child need not hold whole lists: 3 items with dimension 2, and dimension 0, are both used
// below as malformed input.
DataBlock fsl_of(DataBlock child, uint64_t dimension) {
  return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), dimension});
}

DataBlock struct_of(std::vector<DataBlock> children,
                    std::optional<arrow::NullBuffer> validity = std::nullopt) {
  StructDataBlock s;
  s.children = std::move(children);
  s.validity = std::move(validity);
  return DataBlock(std::move(s));
}

// A vector built from a braced list would copy its elements; forwarding each argument to push_back
// moves the blocks instead. The fold over the comma runs left to right, so child order is argument
// order.
template <class... B>
std::vector<DataBlock> blocks(B&&... b) {
  std::vector<DataBlock> out;
  (out.push_back(std::forward<B>(b)), ...);
  return out;
}

// The values "a", "bb" and "c": 4 bytes of data and 4 offsets of 4 bytes, which is the 4 + 16 in
// the expected sizes below.
DataBlock strings_abc() { return variable_width({0, 1, 3, 4}, "abbc"); }

DataBlock dictionary_of(std::vector<uint8_t> indices, DataBlock dictionary) {
  // Taken before the vector is moved from. Index values are not checked against the dictionary, so
  // out-of-range ones can be built.
  const uint64_t n = indices.size();
  return DataBlock(DictionaryDataBlock{
      FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(indices)), 8, n, BlockInfo()},
      std::make_unique<DataBlock>(std::move(dictionary))});
}

TEST(DataBlock, CountsSizesAndNullability) {
  struct Case {
    std::string name;
    DataBlock block;
    uint64_t num_values;
    uint64_t data_size;
    bool nullable;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", DataBlock(), 0, 0, false});
  cases.push_back({"AllNull", DataBlock(AllNullDataBlock{9}), 9, 0, true});
  cases.push_back(
      {"Constant", DataBlock(ConstantDataBlock{TorvoBuffer::from_vec({1, 2}), 7}), 7, 2, false});
  // 10 values of 4 bytes plus a 2-byte bitmap make 42.
  cases.push_back({"Nullable", nullable_of(fixed_width(std::vector<uint32_t>(10)), {0xff, 0x03}),
                   10, 42, true});
  cases.push_back(
      {"FixedSizeList", fsl_of(fixed_width(std::vector<uint16_t>(12)), 3), 4, 24, false});
  // 4 offsets of 4 bytes and 10 data bytes make 26; the second value, from 4 to 4, is empty.
  cases.push_back({"VariableWidth", variable_width({0, 4, 4, 10}, "0123456789"), 3, 26, false});
  // The count of 4 is given to the block, as raw buffers do not reveal it; sizes 5, 0 and 7 add up
  // to 12.
  cases.push_back({"Opaque",
                   DataBlock(OpaqueBlock{{TorvoBuffer::from_vec({1, 2, 3, 4, 5}), TorvoBuffer(),
                                          TorvoBuffer::from_vec({1, 2, 3, 4, 5, 6, 7})},
                                         4,
                                         BlockInfo()}),
                   4, 12, false});
  // The first child has 7 values and the second 3, and the first one counts. The struct's own
  // validity, though all null, adds nothing to the size and does not make the block nullable; the
  // next case is nullable through a child.
  cases.push_back({"StructFirstChildCounts",
                   struct_of(blocks(fixed_width(std::vector<uint8_t>(7)), strings_abc()),
                             arrow::NullBuffer::all_null(7)),
                   7, 7 + 4 + 16, false});
  cases.push_back(
      {"StructWithNullableChild",
       struct_of(blocks(fixed_width(std::vector<uint8_t>(2)), DataBlock(AllNullDataBlock{2}))), 2,
       2, true});
  // 5 one-byte indices give the count; the size also takes in the dictionary's 4 data bytes and 16
  // offset bytes.
  cases.push_back(
      {"Dictionary", dictionary_of({0, 1, 0, 2, 1}, strings_abc()), 5, 5 + 4 + 16, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.block.num_values(), c.num_values);
    EXPECT_EQ(c.block.data_size(), c.data_size);
    if (c.block.kind() != DataBlockKind::kOpaque) {
      ASSERT_OK_AND_ASSIGN(bool nullable, c.block.is_nullable());
      EXPECT_EQ(nullable, c.nullable);
    }
    EXPECT_FALSE(c.block.debug_string().empty());
  }
  // Position 6 is the opaque row, skipped in the loop because is_nullable() returns an error for
  // it. A row added before it shifts this index.
  EXPECT_TORVO_ERROR(cases[6].block.is_nullable(), TorvoErrorKind::kInternal,
                     "Does not make sense to ask if an Opaque block is nullable");
  EXPECT_EQ(DataBlock().debug_string(), "Empty");
  EXPECT_EQ(fixed_width(std::vector<uint8_t>{})
                .debug_string()
                .rfind("FixedWidth(FixedWidthDataBlock { data: ", 0),
            0u);
}

// A clone shares every buffer and owns fresh nested blocks, for every nesting kind.
TEST(DataBlock, CloneSharesBuffersAndCopiesNesting) {
  DataBlock original = struct_of(blocks(nullable_of(fixed_width<int32_t>({1, 2, 3}), {0b101}),
                                        fsl_of(fixed_width<int16_t>({1, 2, 3, 4, 5, 6}), 2),
                                        dictionary_of({0, 1, 1}, strings_abc())));
  DataBlock copy = original.clone();
  EXPECT_EQ(copy.debug_string(), original.debug_string());
  const auto& a = original.as_struct()->children;
  const auto& b = copy.as_struct()->children;
  ASSERT_EQ(b.size(), 3u);
  // Each copy must own its nested block, or two owners would free the same one; equal data
  // addresses in the next lines show that the bytes themselves were not duplicated.
  EXPECT_NE(a[0].as_nullable()->data.get(), b[0].as_nullable()->data.get());
  EXPECT_EQ(a[0].as_nullable()->nulls.data(), b[0].as_nullable()->nulls.data());
  EXPECT_EQ(a[0].as_nullable()->data->as_fixed_width()->data.data(),
            b[0].as_nullable()->data->as_fixed_width()->data.data());
  EXPECT_NE(a[1].as_fixed_size_list()->child.get(), b[1].as_fixed_size_list()->child.get());
  EXPECT_NE(a[2].as_dictionary()->dictionary.get(), b[2].as_dictionary()->dictionary.get());
  EXPECT_EQ(a[2].as_dictionary()->dictionary->as_variable_width()->data.data(),
            b[2].as_dictionary()->dictionary->as_variable_width()->data.data());
}

TEST(DataBlock, MalformedShapesDoNotDivideByZero) {
  // The count of a list block is child values over dimension, so dimension 0 needs its own answer;
  // a struct without children has no first child to count by. Both answer 0.
  EXPECT_EQ(fsl_of(fixed_width(std::vector<uint8_t>(4)), 0).num_values(), 0u);
  EXPECT_EQ(struct_of({}).num_values(), 0u);
}

// --- Builders ---

TEST(DataBlockBuilder, FixedWidthRangesFromSeveralBlocks) {
  const DataBlock a = fixed_width(std::vector<uint32_t>{10, 20, 30, 40, 50});
  const DataBlock b = fixed_width(std::vector<uint32_t>{60});
  DataBlockBuilder builder(64);
  ASSERT_OK(builder.append(a, 2, 4));
  ASSERT_OK(builder.append(b, 0, 1));
  ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
  const auto* fw = out.as_fixed_width();
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->num_values, 3u);
  EXPECT_EQ(fw->data.size(), 12u);
  EXPECT_EQ(values_of<uint32_t>(fw->data), (std::vector<uint32_t>{30, 40, 60}));
  EXPECT_TRUE(fw->block_info.is_empty());
}

// A block claiming more values than its bytes hold: a range whose byte positions pass 2^64 is
// refused, not wrapped back inside the bytes and copied from there.
TEST(DataBlockBuilder, FixedWidthRangesPastTheLargestBytePositionAreRefused) {
  const DataBlock claims(FixedWidthDataBlock{buffer_of(std::vector<uint64_t>{1, 2}), 64,
                                             uint64_t{1} << 62, BlockInfo()});
  // 2^61 * 8 is 2^64, which wraps to 0, so the two ranges would come out as bytes 0..8 and 8..16,
  // both inside the 16 real bytes. The claimed count of 2^62 lets them past the count check, which
  // leaves the multiplication check to refuse them.
  for (const uint64_t start : {uint64_t{1} << 61, (uint64_t{1} << 61) + 1}) {
    SCOPED_TRACE(start);
    DataBlockBuilder builder(64);
    EXPECT_FALSE(builder.append(claims, start, start + 1).has_value());
  }
}

TEST(DataBlockBuilder, VariableWidthOffsetsStartAtZero) {
  // Offsets 5, 8, 8, 12: values "fgh", "", "ijkl" of the bytes at 5..11.
  const DataBlock a = variable_width({5, 8, 8, 12}, "abcdefghijkl");
  DataBlockBuilder builder(0);
  ASSERT_OK(builder.append(a, 0, 3));
  ASSERT_OK(builder.append(a, 1, 1));  // an empty range adds nothing
  ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
  const auto* vw = out.as_variable_width();
  ASSERT_NE(vw, nullptr);
  EXPECT_EQ(vw->num_values, 3u);
  // Lengths 3, 0 and 4 added up from 0. The source's start of 5 is gone, and so are the five bytes
  // before it.
  EXPECT_EQ(values_of<int32_t>(vw->offsets), (std::vector<int32_t>{0, 3, 3, 7}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vw->data.data()), vw->data.size()),
            "fghijkl");
}

TEST(DataBlockBuilder, SixtyFourBitOffsetsStaySixtyFourBits) {
  const DataBlock a(VariableWidthBlock{TorvoBuffer::from_vec({'x', 'y'}),
                                       TorvoBuffer::from_typed_vec(std::vector<int64_t>{0, 1, 2}),
                                       64, 2, BlockInfo()});
  DataBlockBuilder builder(0);
  ASSERT_OK(builder.append(a, 1, 2));
  ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
  EXPECT_EQ(out.as_variable_width()->bits_per_offset, 64);
  // The one value copied is "y", at 1..2 in the source and 0..1 in the result. A single byte would
  // fit 32-bit offsets, but the width follows the source block.
  EXPECT_EQ(values_of<int64_t>(out.as_variable_width()->offsets), (std::vector<int64_t>{0, 1}));
}

TEST(DataBlockBuilder, NestedKinds) {
  {  // All null: 5 + 2 values.
    DataBlockBuilder builder(0);
    ASSERT_OK(builder.append(DataBlock(AllNullDataBlock{5}), 0, 5));
    ASSERT_OK(builder.append(DataBlock(AllNullDataBlock{4}), 2, 4));
    ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
    EXPECT_EQ(out.as_all_null()->num_values, 7u);
  }
  {  // Fixed-size list of dimension 2: list 1 is child values 2 and 3.
    DataBlockBuilder builder(0);
    ASSERT_OK(builder.append(fsl_of(fixed_width(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), 2), 1, 2));
    ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
    EXPECT_EQ(out.as_fixed_size_list()->dimension, 2u);
    EXPECT_EQ(values_of<uint8_t>(out.as_fixed_size_list()->child->as_fixed_width()->data),
              (std::vector<uint8_t>{3, 4}));
  }
  {  // Nullable: validity bits 1 and 2 with values 1 and 2.
    DataBlockBuilder builder(1000);
    ASSERT_OK(builder.append(nullable_of(fixed_width(std::vector<uint16_t>{7, 8, 9, 10}), {0b1010}),
                             1, 3));
    ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
    const auto* n = out.as_nullable();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nulls.size(), 1u);
    // 0b1010 has bit 1 set and bit 2 clear. Moved to positions 0 and 1 they read 0b01, so the
    // value 8 is valid and 9 is null.
    EXPECT_EQ(n->nulls.data()[0], 0b01);
    EXPECT_EQ(values_of<uint16_t>(n->data->as_fixed_width()->data), (std::vector<uint16_t>{8, 9}));
  }
  {  // Struct: every child gets the range; the result has no validity.
    DataBlockBuilder builder(999);
    ASSERT_OK(
        builder.append(struct_of(blocks(fixed_width(std::vector<uint8_t>{1, 2, 3}), strings_abc()),
                                 arrow::NullBuffer::all_null(3)),
                       1, 3));
    ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
    const auto* s = out.as_struct();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->validity.has_value());
    EXPECT_EQ(values_of<uint8_t>(s->children[0].as_fixed_width()->data),
              (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(values_of<int32_t>(s->children[1].as_variable_width()->offsets),
              (std::vector<int32_t>{0, 2, 3}));
  }
  {  // Bitmap: bits 3..9 of a boolean block.
    DataBlockBuilder builder(0);
    const DataBlock bits(
        FixedWidthDataBlock{TorvoBuffer::from_vec({0b11001000, 0b10}), 1, 10, BlockInfo()});
    ASSERT_OK(builder.append(bits, 3, 10));
    ASSERT_OK_AND_ASSIGN(DataBlock out, std::move(builder).finish());
    const auto* fw = out.as_fixed_width();
    EXPECT_EQ(fw->bits_per_value, 1u);
    EXPECT_EQ(fw->num_values, 7u);
    // Lowest bit first, bits 3..9 of the source read 1, 0, 0, 1, 1, 0, 1, crossing from the first
    // byte into the second. Packed again from bit 0 they give 0b1011001, with bit 7 left clear.
    EXPECT_EQ(fw->data.data()[0], 0b1011001);
  }
}

TEST(DataBlockBuilder, BuildersDescribeThemselves) {
  ASSERT_OK_AND_ASSIGN(auto s, make_builder(struct_of(blocks(fixed_width(std::vector<uint8_t>{1}),
                                                             fixed_width(std::vector<uint8_t>{1}),
                                                             fixed_width(std::vector<uint8_t>{1}))),
                                            1000));
  EXPECT_NE(s->debug_string().find("StructDataBlockBuilder"), std::string::npos);
  ASSERT_OK_AND_ASSIGN(auto n,
                       make_builder(nullable_of(fixed_width(std::vector<uint8_t>{1}), {1}), 1000));
  EXPECT_NE(n->debug_string().find("NullableDataBlockBuilder { inner: FixedWidthDataBlockBuilder"),
            std::string::npos);
}

TEST(DataBlockBuilder, BrokenPreconditionsAreErrors) {
  EXPECT_TORVO_ERROR(DataBlockBuilder(0).finish(), TorvoErrorKind::kInternal,
                     "DataBlockBuilder didn't see any data");
  // Each pointer goes into a unique_ptr first thing in the loop, so the block is freed at the end
  // of its turn. The last block is 12 bits wide, neither 1 nor a multiple of 8.
  for (DataBlock* b : {new DataBlock(), new DataBlock(ConstantDataBlock{TorvoBuffer(), 1}),
                       new DataBlock(OpaqueBlock{{}, 0, BlockInfo()}),
                       new DataBlock(dictionary_of({0}, strings_abc())),
                       new DataBlock(FixedWidthDataBlock{TorvoBuffer(), 12, 0, BlockInfo()})}) {
    std::unique_ptr<DataBlock> owned(b);
    EXPECT_TORVO_ERROR(make_builder(*owned, 0), TorvoErrorKind::kInternal,
                       "not yet implemented: make_builder for ");
  }
  const DataBlock ints = fixed_width(std::vector<uint32_t>{1, 2});
  {
    DataBlockBuilder builder(0);
    // This append settles the builder on 32-bit values. The blocks that follow are held against
    // that choice; none of them replaces the kind builder.
    ASSERT_OK(builder.append(ints, 0, 1));
    EXPECT_TORVO_ERROR(builder.append(fixed_width(std::vector<uint64_t>{1}), 0, 1),
                       TorvoErrorKind::kInternal, "of 32 bits given a block of 64 bits");
    EXPECT_TORVO_ERROR(builder.append(strings_abc(), 0, 1), TorvoErrorKind::kInternal,
                       "cannot append a VariableWidth block");
    EXPECT_TORVO_ERROR(builder.append(ints, 1, 3), TorvoErrorKind::kInternal, "out of bounds");
    EXPECT_TORVO_ERROR(builder.append(ints, 2, 1), TorvoErrorKind::kInternal, "out of bounds");
  }
  {  // Data shorter than its value count.
    DataBlockBuilder builder(0);
    const DataBlock short_data(
        FixedWidthDataBlock{TorvoBuffer::from_vec({1, 2, 3}), 32, 4, BlockInfo()});
    // The range 0..1 is within the claimed 4 values but needs 4 bytes of the 3 there are, so the
    // byte check has to catch it.
    EXPECT_TORVO_ERROR(builder.append(short_data, 0, 1), TorvoErrorKind::kInternal,
                       "out of bounds");
  }
  {  // Offsets past the data, decreasing offsets, too few offsets, short validity.
    DataBlockBuilder builder(0);
    EXPECT_TORVO_ERROR(builder.append(variable_width({0, 2, 9}, "abc"), 0, 2),
                       TorvoErrorKind::kInternal, "data bytes");
    // Both ends, 0 and 1, are inside the data; only the walk over the offsets meets the step from
    // 3 down to 1.
    EXPECT_TORVO_ERROR(builder.append(variable_width({0, 3, 1}, "abc"), 0, 2),
                       TorvoErrorKind::kInternal, "decreasing offsets");
    DataBlock few(VariableWidthBlock{TorvoBuffer::from_vec({'a'}),
                                     TorvoBuffer::from_typed_vec(std::vector<int32_t>{0, 1}), 32, 5,
                                     BlockInfo()});
    // 2 offsets describe 1 value while the block claims 5, so 0..3 passes the count check and
    // fails against the offsets.
    EXPECT_TORVO_ERROR(builder.append(few, 0, 3), TorvoErrorKind::kInternal, "offsets");
    DataBlockBuilder nullable(0);
    EXPECT_TORVO_ERROR(
        nullable.append(nullable_of(fixed_width(std::vector<uint8_t>(12)), {0xff}), 0, 12),
        TorvoErrorKind::kInternal, "bits");
  }
}

// --- Conversion to Arrow ---

TEST(IntoArrayData, SimpleKinds) {
  ASSERT_OK_AND_ASSIGN(auto empty, into_array_data(DataBlock(), DataType::utf8(), true));
  EXPECT_EQ(empty->length, 0);
  EXPECT_TRUE(empty->type == DataType::utf8());
  ASSERT_OK_AND_ASSIGN(auto nulls,
                       into_array_data(DataBlock(AllNullDataBlock{5}), DataType::int32(), true));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::int32(), "[null, null, null, null, null]"),
                      arrow::make_array(nulls));
  ASSERT_OK_AND_ASSIGN(
      auto some, into_array_data(nullable_of(fixed_width(std::vector<int32_t>{1, 2, 3}), {0b101}),
                                 DataType::int32(), true));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::int32(), "[1, null, 3]"), arrow::make_array(some));
  ASSERT_OK_AND_ASSIGN(
      auto none, into_array_data(nullable_of(fixed_width(std::vector<int32_t>{1, 2, 3}), {0b111}),
                                 DataType::int32(), false));
  // With 0b111 no value is null, so the bitmap is dropped even though the block came with one:
  // buffers[0] is the validity slot of an Arrow array and stays null without it.
  EXPECT_EQ(none->null_count, 0);
  EXPECT_EQ(none->buffers[0], nullptr);
}

TEST(IntoArrayData, SharesBuffers) {
  DataBlock strings = strings_abc();
  // Taken before the block is moved away. Equal addresses afterwards show that the conversion
  // passed the buffers on; in a Utf8 array buffers[1] holds the offsets and buffers[2] the bytes.
  const uint8_t* offsets = strings.as_variable_width()->offsets.data();
  const uint8_t* bytes = strings.as_variable_width()->data.data();
  ASSERT_OK_AND_ASSIGN(auto data, into_array_data(std::move(strings), DataType::utf8(), true));
  EXPECT_EQ(data->buffers[1]->data(), offsets);
  EXPECT_EQ(data->buffers[2]->data(), bytes);
  EXPECT_ARRAYS_EQUAL(json_array(DataType::utf8(), "[\"a\", \"bb\", \"c\"]"),
                      arrow::make_array(data));
}

TEST(IntoArrayData, FixedSizeListsAndStructs) {
  ASSERT_OK_AND_ASSIGN(auto lists,
                       into_array_data(fsl_of(fixed_width(std::vector<float>(12, 1.5f)), 4),
                                       DataType::fixed_size_list(DataType::float32(), 4), true));
  EXPECT_EQ(lists->length, 3);
  const DataType point = DataType::struct_({arrow::Field("a", DataType::int8(), true)});
  ASSERT_OK_AND_ASSIGN(
      auto rows,
      into_array_data(
          struct_of(blocks(fixed_width(std::vector<int8_t>{1, 2, 3, 4, 5, 6})),
                    arrow::NullBuffer::from_bools({true, false, true, true, false, true})),
          point, true));
  EXPECT_EQ(rows->length, 6);
  // The two false entries are the struct's own nulls; the child has none, so the count comes from
  // the struct level alone.
  EXPECT_EQ(rows->null_count, 2);
  EXPECT_TORVO_ERROR(into_array_data(struct_of(blocks(fixed_width(std::vector<int8_t>{1}))),
                                     DataType::int32(), true),
                     TorvoErrorKind::kInternal, "Expected Struct, got Int32");
  EXPECT_TORVO_ERROR(
      into_array_data(fsl_of(fixed_width(std::vector<int8_t>{1, 2}), 2), DataType::int8(), true),
      TorvoErrorKind::kInternal, "Expected FixedSizeList data type and got Int8");
}

// The type asked for decides: Utf8 makes the conversion replace each index by its string, a
// Dictionary type keeps indices and dictionary apart.
TEST(IntoArrayData, DictionariesStayEncodedOrExpand) {
  ASSERT_OK_AND_ASSIGN(
      auto plain, into_array_data(dictionary_of({2, 0, 2}, strings_abc()), DataType::utf8(), true));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::utf8(), "[\"c\", \"a\", \"c\"]"),
                      arrow::make_array(plain));
  const DataType dict_type = DataType::dictionary(DataType::uint8(), DataType::utf8());
  ASSERT_OK_AND_ASSIGN(auto encoded,
                       into_array_data(dictionary_of({2, 0, 2}, strings_abc()), dict_type, true));
  EXPECT_TRUE(encoded->type == dict_type);
  EXPECT_EQ(encoded->dictionary->length, 3);
  EXPECT_EQ(values_of<uint8_t>(TorvoBuffer::from_arrow_buffer(encoded->buffers[1])),
            (std::vector<uint8_t>{2, 0, 2}));
  // Without indices the type is not held against the dictionary: strings asked for as Int64 give
  // an empty array.
  ASSERT_OK_AND_ASSIGN(auto none,
                       into_array_data(dictionary_of({}, strings_abc()), DataType::int64(), true));
  EXPECT_EQ(none->length, 0);
}

TEST(IntoArrayData, BadBlocksAreErrorsNotCrashes) {
  EXPECT_TORVO_ERROR(
      into_array_data(DataBlock(OpaqueBlock{{}, 1, BlockInfo()}), DataType::int32(), true),
      TorvoErrorKind::kInternal, "Cannot convert OpaqueBlock to Arrow");
  DataBlock wide_indices(
      DictionaryDataBlock{FixedWidthDataBlock{TorvoBuffer::from_vec({0, 0, 0}), 24, 1, BlockInfo()},
                          std::make_unique<DataBlock>(strings_abc())});
  EXPECT_TORVO_ERROR(into_array_data(std::move(wide_indices), DataType::utf8(), true),
                     TorvoErrorKind::kInternal, "Unsupported dictionary index bit width: 24 bits");
  DataBlock empty_wide(DictionaryDataBlock{FixedWidthDataBlock{TorvoBuffer(), 24, 0, BlockInfo()},
                                           std::make_unique<DataBlock>(strings_abc())});
  EXPECT_TORVO_ERROR(expand_dictionary(std::move(*empty_wide.as_dictionary())),
                     TorvoErrorKind::kInternal, "24 bits");
  // These cases must fail under both settings, so the checks behind them cannot be part of full
  // validation alone.
  for (bool validate : {true, false}) {
    SCOPED_TRACE(validate);
    // Values shorter than their count.
    EXPECT_FALSE(into_array_data(DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec({1, 2}), 32, 4,
                                                               BlockInfo()}),
                                 DataType::int32(), validate)
                     .has_value());
    // Values shorter than their count behind a validity bitmap, numbers and booleans.
    EXPECT_FALSE(
        into_array_data(nullable_of(DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec({1, 2}), 32,
                                                                  4, BlockInfo()}),
                                    {0b1011}),
                        DataType::int32(), validate)
            .has_value());
    // 12 booleans need 2 bytes and there is 1; a size worked out as 12 / 8 without rounding up
    // would miss the shortage.
    EXPECT_FALSE(into_array_data(DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec({0xff}), 1, 12,
                                                               BlockInfo()}),
                                 DataType::boolean(), validate)
                     .has_value());
    // A width that is not the type's.
    EXPECT_TORVO_ERROR(
        into_array_data(fixed_width(std::vector<int64_t>{1}), DataType::int32(), validate),
        TorvoErrorKind::kInternal, "cannot become Int32");
    // Offsets beyond the data, offsets of the wrong width.
    EXPECT_FALSE(
        into_array_data(variable_width({0, 2, 40}, "abc"), DataType::utf8(), validate).has_value());
    EXPECT_TORVO_ERROR(into_array_data(strings_abc(), DataType::large_utf8(), validate),
                       TorvoErrorKind::kInternal, "32-bit offsets cannot become LargeUtf8");
    // A validity bitmap too short for the values.
    EXPECT_TORVO_ERROR(into_array_data(nullable_of(fixed_width(std::vector<int8_t>(20)), {0xff}),
                                       DataType::int8(), validate),
                       TorvoErrorKind::kInternal, "too short");
    // Dictionary indices past the dictionary.
    EXPECT_TORVO_ERROR(
        into_array_data(dictionary_of({0, 7}, strings_abc()), DataType::utf8(), validate),
        TorvoErrorKind::kInternal, "dictionary index 7 is out of range");
    // Children of the wrong length.
    EXPECT_FALSE(into_array_data(fsl_of(fixed_width(std::vector<int8_t>{1, 2, 3}), 2),
                                 DataType::fixed_size_list(DataType::int8(), 3), validate)
                     .has_value());
  }
  // Only full validation walks every offset and every string.
  EXPECT_FALSE(
      into_array_data(variable_width({0, 3, 1, 4}, "abcd"), DataType::utf8(), true).has_value());
  // The offsets fit the data here, so the failure must come from the text: 0xff and 0xfe occur in
  // no UTF-8 string.
  EXPECT_FALSE(
      into_array_data(variable_width({0, 2}, "\xff\xfe"), DataType::utf8(), true).has_value());
}

// Every truncation of every buffer of a block gives an error or a sound array, never a read
// outside the buffers (the sanitizer build checks the second half of that).
TEST(IntoArrayData, TruncatedBuffersNeverReadOutOfBounds) {
  // Strings, a list and a dictionary under one struct, with nulls at several levels, so that
  // bitmaps, offsets, values and indices are all among the buffers to cut.
  const DataType type = DataType::struct_(
      {arrow::Field("s", DataType::utf8(), true),
       arrow::Field("l", DataType::fixed_size_list(DataType::int16(), 2), true),
       arrow::Field("d", DataType::dictionary(DataType::int8(), DataType::utf8()), true)});
  ASSERT_OK_AND_ASSIGN(
      auto dict, arrow::DictionaryArray::make(json_array(DataType::int8(), "[0, 0, null, 1, 0]"),
                                              json_array(DataType::utf8(), "[\"x\", \"yy\"]")));
  ASSERT_OK_AND_ASSIGN(
      const arrow::ArrayRef source,
      arrow::StructArray::make(
          type.fields(),
          {json_array(DataType::utf8(), "[\"abc\", null, null, \"\", \"defgh\"]"),
           json_array(type.field(1).type(), "[[1, 2], null, null, [null, 4], [5, 6]]"), dict},
          arrow::NullBuffer::from_bools({true, false, true, true, true})));
  // Buffers reached through the block, to be cut one at a time.
  auto buffers_of = [](DataBlock& block) {
    std::vector<TorvoBuffer*> out;
    // std::function gives the lambda a name it can call itself by. The visiting order depends only
    // on the shape of the block, so a position in the result means the same buffer in each block
    // made from the same source.
    std::function<void(DataBlock&)> walk = [&](DataBlock& b) {
      if (auto* n = b.as_nullable()) {
        out.push_back(&n->nulls);
        walk(*n->data);
      } else if (auto* f = b.as_fixed_width()) {
        out.push_back(&f->data);
      } else if (auto* v = b.as_variable_width()) {
        out.push_back(&v->offsets);
        out.push_back(&v->data);
      } else if (auto* l = b.as_fixed_size_list()) {
        walk(*l->child);
      } else if (auto* s = b.as_struct()) {
        for (auto& c : s->children) walk(c);
      } else if (auto* d = b.as_dictionary()) {
        out.push_back(&d->indices.data);
        walk(*d->dictionary);
      }
    };
    walk(block);
    return out;
  };
  ASSERT_OK_AND_ASSIGN(DataBlock probe, from_arrow_array(source));
  const size_t count = buffers_of(probe).size();
  // Guards against an empty success: if the walk or the conversion stopped reaching the nested
  // buffers, the loops below would have little to cut and still pass.
  ASSERT_GE(count, 8u);
  for (size_t which = 0; which < count; ++which) {
    // keep is the number of bytes left, from 0 to one less than the full size. The end is known
    // only once a fresh block exists, so the loop breaks from inside.
    for (uint64_t keep = 0;; ++keep) {
      ASSERT_OK_AND_ASSIGN(DataBlock block, from_arrow_array(source));
      // Points into block, so it is good only until the block is moved or assigned; after that the
      // buffers are looked up again.
      TorvoBuffer* target = buffers_of(block)[which];
      if (keep >= target->size()) break;
      ASSERT_OK_AND_ASSIGN(*target, target->slice_bytes(0, keep));
      // The second type asks for plain Utf8 in place of the dictionary, so each cut is tried on
      // both the encoded and the expanded path.
      for (const DataType& as :
           {type, DataType::struct_(
                      {type.field(0), type.field(1), arrow::Field("d", DataType::utf8(), true)})}) {
        // Full validation is off, so cuts that it would refuse can get further. An error and an
        // array are both accepted; a returned array is printed in full so that its contents are
        // really read.
        auto result = into_array_data(std::move(block), as, false);
        if (result.has_value()) {
          (void)arrow::make_array(*result)->to_string_full();
        }
        // The conversion took the block, so the second type needs a new one with the same cut.
        ASSERT_OK_AND_ASSIGN(block, from_arrow_array(source));
        ASSERT_OK_AND_ASSIGN(*buffers_of(block)[which],
                             buffers_of(block)[which]->slice_bytes(0, keep));
      }
    }
  }
}

}  // namespace
}  // namespace torvo::encoding
