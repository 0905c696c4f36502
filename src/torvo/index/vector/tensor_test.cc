/*
 * Checks the stored form of vector matrices at two levels: single tensors, then IVF records that
 * carry one as their centroids. Tensor cases send a fixed-size list through tensor_from_fsl,
 * serialized bytes, decode_tensor and fsl_from_tensor and compare both ends, or hand-build a
 * message that breaks a rule and expect a refusal. Several refusals compare the exact error text,
 * so rewording a message in tensor.cc breaks them. The IVF cases exercise from_pb, to_pb and
 * add_partition in the same way. Tests share no state, but within one a base message is often
 * copied and altered, so changing the base reaches the later cases.
 */
#include "torvo/index/vector/tensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::fsl32;

// d is the list size, so six values with d = 3 make two rows. T cannot be deduced from a braced
// list, which is why callers spell it out.
template <class T>
std::shared_ptr<const arrow::FixedSizeListArray> list_of(std::vector<T> v, int32_t d) {
  return fixed_size_list_from_values<T>(v, d).value();
}

TEST(TensorTest, RoundTripsEveryElementTypeThroughBytes) {
  // Values sit at the edges of their types: 1e300 does not fit a float, and -0.0 differs from 0.0
  // only in its sign bit, so a conversion on the way could lose them where a byte copy does not.
  std::vector<arrow::ArrayRef> arrays{
      list_of<float>({1.5f, -2, 3, 4, 5, 6}, 3),
      list_of<double>({1e300, -0.0, 7}, 1),
      list_of<uint8_t>({0, 255, 7, 9}, 2),
      list_of<arrow::Float16>({arrow::Float16::from_float(1), arrow::Float16::from_float(-0.5f)}, 2),
  };
  auto u16 = arrow::UInt16Array::from_values(std::vector<uint16_t>{1, 65535});
  arrays.push_back(arrow::FixedSizeListArray::make(arrow::Field("item", u16->type(), true), 2, u16).value());
  auto u64 = arrow::UInt64Array::from_values(std::vector<uint64_t>{1, ~uint64_t{0}, 3, 4});
  arrays.push_back(arrow::FixedSizeListArray::make(arrow::Field("item", u64->type(), true), 2, u64).value());
  for (const auto& a : arrays) {
    const auto& list = a->as<arrow::FixedSizeListArray>();
    auto t = tensor_from_fsl(list).value();
    // Going through real bytes puts the wire check and the parse of decode_tensor into the trip,
    // not just the two converters.
    auto bytes = t.SerializeAsString();
    auto back = fsl_from_tensor(decode_tensor(bytes).value()).value();
    EXPECT_TRUE(back->equals(list)) << list.type().to_string();
  }
  // A slice writes only its own rows.
  auto sliced = fsl32({1, 2, 3, 4, 5, 6}, 2)->slice(1, 2);
  // The slice skips 1 row of 2 values, so the copy must start at value 2 and take 4 values: 3, 4,
  // 5, 6. Ignoring the offset would store 1, 2, 3, 4 under the same [2, 2] shape.
  auto t = tensor_from_fsl(sliced->as<arrow::FixedSizeListArray>()).value();
  EXPECT_EQ(t.shape(0), 2u);
  EXPECT_TRUE(fsl_from_tensor(t).value()->equals(*fsl32({3, 4, 5, 6}, 2)));
}

TEST(TensorTest, ShapesAndShortData) {
  pb::Tensor t;
  t.set_data_type(pb::Tensor::FLOAT32);
  // The number of dimensions is checked first, so t needs no data. add_shape appends: t goes from
  // one dimension to three and is not read while it has two.
  t.add_shape(4096);
  EXPECT_EQ(fsl_from_tensor(t).error().message(), "only accept 2-D tensor shape, got: [4096]");
  t.add_shape(3);
  t.add_shape(4);
  EXPECT_EQ(fsl_from_tensor(t).error().message(), "only accept 2-D tensor shape, got: [4096, 3, 4]");

  pb::Tensor short_data;
  short_data.set_data_type(pb::Tensor::FLOAT32);
  short_data.add_shape(2);
  short_data.add_shape(4);
  std::vector<float> four{1, 2, 3, 4};
  // Shape [2, 4] of 4-byte floats needs 32 bytes and this holds 16. The cases below copy this
  // message and replace its data, shape or type.
  short_data.set_data(reinterpret_cast<const char*>(four.data()), 16);
  // Data holding fewer or more values than the shape is damaged, never padded or cut.
  struct Case {
    size_t values;
    const char* message;
  };
  const std::vector<float> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const Case& c : {Case{4, "Tensor shape [2, 4] does not match to data len: 4"},
                        Case{0, "Tensor shape [2, 4] does not match to data len: 0"},
                        Case{9, "Tensor shape [2, 4] does not match to data len: 9"}}) {
    pb::Tensor t2 = short_data;
    // The size check works in bytes, but the message reports whole values: 9 floats are 36 bytes,
    // shown as 36 / 4 = 9.
    t2.set_data(reinterpret_cast<const char*>(nine.data()), c.values * sizeof(float));
    auto r = fsl_from_tensor(t2);
    ASSERT_FALSE(r.has_value()) << c.values;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIndex);
    EXPECT_EQ(r.error().message(), c.message);
  }
  pb::Tensor exact = short_data;
  exact.set_data(reinterpret_cast<const char*>(nine.data()), 8 * sizeof(float));
  EXPECT_TRUE(fsl_from_tensor(exact).value()->equals(*fsl32({1, 2, 3, 4, 5, 6, 7, 8}, 4)));

  pb::Tensor empty;
  empty.set_data_type(pb::Tensor::FLOAT32);
  empty.add_shape(0);
  empty.add_shape(16);
  // With no rows there are no bytes to derive a width from, so the list size of 16 has to come
  // from the shape.
  auto e = fsl_from_tensor(empty).value();
  EXPECT_EQ(e->length(), 0);
  EXPECT_EQ(e->list_size(), 16);

  // A damaged shape must not turn into an enormous allocation.
  pb::Tensor huge = short_data;
  // 4000000000 columns exceed the int32 limit of 2147483647, so the refusal comes before rows and
  // columns are multiplied or a buffer is made.
  huge.set_shape(0, 4000000000u);
  huge.set_shape(1, 4000000000u);
  EXPECT_FALSE(fsl_from_tensor(huge).has_value());
  // Shapes whose byte count wraps past 2^64 to the bytes there are (none here), and rows longer
  // than a vector's list size: refused.
  struct Shape {
    pb::Tensor::DataType type;
    uint32_t rows, cols;
    const char* message;
  };
  for (const Shape& c :
       {Shape{pb::Tensor::FLOAT64, 1u << 31, 1u << 30,
              "Tensor shape [2147483648, 1073741824] does not match to data len: 0"},
        Shape{pb::Tensor::FLOAT32, 1u << 31, 1u << 31,
              "Tensor shape [2147483648, 2147483648] has rows longer than a vector holds"},
        Shape{pb::Tensor::FLOAT32, 0, 1u << 31,
              "Tensor shape [0, 2147483648] has rows longer than a vector holds"},
        Shape{pb::Tensor::FLOAT16, 4294967295u, 4294967295u,
              "Tensor shape [4294967295, 4294967295] has rows longer than a vector holds"}}) {
    // No data is set, so a byte count wrapped to 0 would look like a match. In the first case 2^61
    // values of 8 bytes are 2^64, caught by the overflow check; with 0 rows the product really is
    // 0, and just the column limit refuses it.
    pb::Tensor wraps;
    wraps.set_data_type(c.type);
    wraps.add_shape(c.rows);
    wraps.add_shape(c.cols);
    auto r = fsl_from_tensor(wraps);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  pb::Tensor bf = short_data;
  // The 16 bytes would be exactly right for 8 values of 2 bytes, so the size cannot cause this
  // refusal: BFLOAT16 has an enumerator but no row in kTypes.
  bf.set_data_type(pb::Tensor::BFLOAT16);
  EXPECT_FALSE(fsl_from_tensor(bf).has_value());
}

TEST(TensorTest, RowCountsPastThirtyTwoBitsAreRefusedNotWrapped) {
  // Lists of no values make arrays of any length cheap.
  auto none = arrow::Float32Array::from_values(std::vector<float>{});
  // The largest count the shape holds is 4294967295. Cast to 32 bits, the next two would be stored
  // as 0 and 1 rows.
  const uint64_t most = std::numeric_limits<uint32_t>::max();
  for (uint64_t rows : {most, most + 1, most + 2}) {
    // With a list size of 0 the row count cannot be worked out from the values, so it is passed
    // explicitly.
    auto list = arrow::FixedSizeListArray::make(arrow::Field("item", none->type(), true), 0, none,
                                                static_cast<int64_t>(rows), std::nullopt)
                    .value();
    auto t = tensor_from_fsl(*list);
    if (rows > most) {
      ASSERT_FALSE(t.has_value()) << rows;
      EXPECT_EQ(t.error().kind(), TorvoErrorKind::kIndex);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    // The tensor carries no data, and 4294967295 * 0 values need none, so the row count survives
    // through the shape alone.
    auto back = fsl_from_tensor(decode_tensor(t->SerializeAsString()).value()).value();
    EXPECT_EQ(static_cast<uint64_t>(back->length()), rows);
    EXPECT_EQ(back->list_size(), 0);
  }
}

TEST(TensorTest, DamagedBytesAreAnError) {
  auto good = tensor_from_fsl(*fsl32({1, 2, 3, 4}, 2)).value().SerializeAsString();
  EXPECT_TRUE(decode_tensor(good).has_value());
  for (size_t cut : {good.size() - 1, good.size() / 2, size_t{1}}) {
    // Data is the last field written, so losing one byte leaves its length prefix promising 16
    // bytes with 15 present. A cut to 1 byte leaves a tag with no value.
    auto r = decode_tensor(std::string_view(good).substr(0, cut));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
  }
  std::string garbage = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  EXPECT_FALSE(decode_tensor(garbage).has_value());
  // Unknown fields are skipped; unpacked shape values are read like packed ones.
  std::string unpacked;
  // A tag is the field number times 8 plus the wire type. 0x10 is field 2 as a varint, one tag per
  // shape value; a packed shape would use 0x12, length-delimited.
  unpacked += '\x08'; unpacked += '\x02';          // data_type FLOAT32
  unpacked += '\x10'; unpacked += '\x01';          // shape 1 (unpacked)
  unpacked += '\x10'; unpacked += '\x02';          // shape 2 (unpacked)
  unpacked += '\x20'; unpacked += '\x05';          // field 4 varint: unknown
  unpacked += '\x1a'; unpacked += '\x08';          // data, 8 bytes
  float two[2] = {7, 8};
  unpacked.append(reinterpret_cast<const char*>(two), 8);
  EXPECT_TRUE(fsl_from_tensor(decode_tensor(unpacked).value()).value()->equals(*fsl32({7, 8}, 2)));
  // A stored element type no name is known for is named by its number.
  for (int type : {8, 99, -1}) {
    pb::Tensor t = decode_tensor(unpacked).value();
    // DataType_Name returns an empty string for these numbers, which makes fsl_from_tensor fall
    // back to the number itself.
    t.set_data_type(static_cast<pb::Tensor::DataType>(type));
    auto refused = fsl_from_tensor(t);
    ASSERT_FALSE(refused.has_value()) << type;
    EXPECT_EQ(refused.error().message(), "pb tensor type not supported: " + std::to_string(type));
  }
}

TEST(IvfModelTest, FromRecordRules) {
  pb::Ivf older;
  for (float f : {1, 2, 3, 4, 5, 6, 7, 8}) older.add_centroids(f);
  older.add_lengths(3);
  older.add_lengths(5);
  // The flat centroids carry no dimension: 8 floats over 2 lengths give 2 rows of 4. Absent
  // offsets become the running sum of the lengths, 0 and 3.
  auto m = IvfModel::from_pb(older).value();
  EXPECT_EQ(m.centroids->length(), 2);
  EXPECT_EQ(m.centroids->list_size(), 4);
  EXPECT_EQ(m.offsets, (std::vector<uint64_t>{0, 3}));
  EXPECT_FALSE(m.loss.has_value());

  pb::Ivf both = older;
  *both.mutable_centroids_tensor() = tensor_from_fsl(*fsl32({9, 9}, 1)).value();
  EXPECT_EQ(IvfModel::from_pb(both).value().centroids->list_size(), 1);  // the tensor wins

  pb::Ivf lens;
  for (uint32_t l : {3u, 0u, 5u}) lens.add_lengths(l);
  // The empty middle partition shares its offset, 3, with the one after it.
  EXPECT_EQ(IvfModel::from_pb(lens).value().offsets, (std::vector<uint64_t>{0, 3, 3}));
  lens.add_offsets(10);
  lens.add_offsets(1);
  lens.add_offsets(2);
  // Stored offsets take precedence over the running sum and are kept as they are, even out of
  // order.
  EXPECT_EQ(IvfModel::from_pb(lens).value().offsets, (std::vector<uint64_t>{10, 1, 2}));
  EXPECT_EQ(IvfModel::from_pb(pb::Ivf{}).value().num_partitions(), 0u);
}

// A tensor may hold integers, centroids may not: a search would measure them as floats.
TEST(IvfModelTest, CentroidsOfIntegersAreRefused) {
  struct Case {
    pb::Tensor::DataType type;
    int width;
    bool accepted;
  };
  for (const Case& c : {Case{pb::Tensor::FLOAT16, 2, true}, Case{pb::Tensor::FLOAT32, 4, true},
                        Case{pb::Tensor::FLOAT64, 8, true}, Case{pb::Tensor::UINT8, 1, true},
                        Case{pb::Tensor::UINT16, 2, false}, Case{pb::Tensor::UINT32, 4, false},
                        Case{pb::Tensor::UINT64, 8, false}}) {
    SCOPED_TRACE(pb::Tensor::DataType_Name(c.type));
    pb::Ivf record;
    // Two lengths match the two centroid rows set below, so the partition count gives no reason to
    // refuse.
    record.add_lengths(1);
    record.add_lengths(1);
    pb::Tensor& t = *record.mutable_centroids_tensor();
    t.set_data_type(c.type);
    t.add_shape(2);
    t.add_shape(4);
    // 2 rows of 4 values are 8 values of c.width bytes. The size is exact for each type, so the
    // element type decides the outcome; UINT8 is the one integer type this table accepts.
    t.set_data(std::string(static_cast<size_t>(8 * c.width), '\0'));
    auto model = IvfModel::from_pb(record);
    EXPECT_EQ(model.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(model.error().to_string().find("IVF record has centroids of type "),
                std::string::npos)
          << model.error().to_string();
    }
  }
}

TEST(IvfModelTest, RoundTripsThroughTheRecordBytes) {
  IvfModel m;
  m.centroids = fsl32({1, 2, 3, 4, 5, 6}, 3);
  m.offsets = {0, 10};
  m.lengths = {10, 7};
  m.loss = 0.0;
  auto record = m.to_pb().value();
  // to_pb writes centroids as a tensor and leaves the older flat field empty.
  EXPECT_EQ(record.centroids_size(), 0);
  const std::string bytes = record.SerializeAsString();
  pb::Ivf read;
  ASSERT_TRUE(read.ParseFromString(bytes));
  EXPECT_TRUE(read.has_loss());  // an optional 0.0 is still written
  auto back = IvfModel::from_pb(read).value();
  EXPECT_TRUE(back.centroids->equals(*m.centroids));
  EXPECT_EQ(back.offsets, m.offsets);
  EXPECT_EQ(back.lengths, m.lengths);
  EXPECT_EQ(back.loss, std::optional<double>(0.0));
}

TEST(IvfModelTest, APartitionTooLongForItsLengthIsRefusedAndLeavesTheModelAsItWas) {
  IvfModel m;
  ASSERT_TRUE(m.add_partition(3).has_value());
  ASSERT_TRUE(m.add_partition(0).has_value());
  ASSERT_TRUE(m.add_partition(std::numeric_limits<uint32_t>::max()).has_value());
  // 2^32 is one more than a 32-bit length holds; the call before it used the largest that fits.
  auto refused = m.add_partition(uint64_t{1} << 32);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex);
  // Both vectors are checked because a refusal after only one had grown would leave them with
  // different sizes.
  EXPECT_EQ(m.offsets, (std::vector<uint64_t>{0, 3, 3}));
  EXPECT_EQ(m.lengths, (std::vector<uint32_t>{3, 0, std::numeric_limits<uint32_t>::max()}));
  ASSERT_TRUE(m.add_partition(5).has_value());
  // The new offset is the previous offset plus the previous length, 3 + 4294967295 = 4294967298.
  // That is past 32 bits, so offsets need 64 even though each length fits in 32.
  EXPECT_EQ(m.offsets.back(), 3 + uint64_t{std::numeric_limits<uint32_t>::max()});
}

}  // namespace
}  // namespace torvo::index
