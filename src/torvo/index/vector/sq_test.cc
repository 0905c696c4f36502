/*
 * Checks scalar quantization from training to graph search. The quantizer tests train on small
 * hand-made lists and compare exact bounds, bytes and error texts; the storage tests wrap codes in
 * record batches, load them with try_from_batches and compare an evaluator's distances with sums
 * worked out by hand. Several tests fill in the ScalarQuantizer fields directly instead of
 * training, so the scale is known in advance: bounds 0 and 255 make one step exactly 1. Where
 * single-row and all-row scoring are both checked, they must agree, since callers may use either.
 * The last test runs the whole path: train, encode, store, build a graph and search it.
 */
#include "torvo/index/vector/sq.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::fsl32;
using testing::random_floats;

// Builds the two-column batch that try_from_batches reads, with row ids first_row, first_row + 1
// and so on. The code field takes its width from the list itself, so codes of any list size fit.
// When consecutive batches get consecutive starts, as in ChunkLookupAndDistances, a row's id
// equals its position in the storage. An empty list gives a batch with the same schema and no
// rows.
arrow::RecordBatch code_batch(const std::shared_ptr<const arrow::FixedSizeListArray>& codes,
                              uint64_t first_row) {
  std::vector<uint64_t> ids(static_cast<size_t>(codes->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = first_row + i;
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     sq_code_field(static_cast<size_t>(codes->list_size()))});
  return arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), codes}).value();
}

TEST(SqTest, BoundsAndCodes) {
  // The NaN must leave no trace in the bounds, which stay at the smallest and largest ordinary
  // values, -1 and 3.
  auto train = fsl32({-1.0f, 0.5f, 3.0f, NAN}, 1);
  auto sq = ScalarQuantizer::build(*train, 8).value();
  EXPECT_EQ(sq.lo, -1.0);
  EXPECT_EQ(sq.hi, 3.0);
  // With bounds -1 and 3, the value 1.0 gives (1 + 1) * 255 / 4 = 127.5, which is truncated to 127
  // rather than rounded to 128. The values -7 and 9 lie outside the bounds and clamp to 0 and 255,
  // and NaN is coded as 0.
  auto codes = sq.transform(*fsl32({-1.0f, 1.0f, 3.0f, -7.0f, 9.0f, NAN}, 1)).value();
  EXPECT_EQ(std::vector<uint8_t>(list_values<uint8_t>(*codes).begin(), list_values<uint8_t>(*codes).end()),
            (std::vector<uint8_t>{0, 127, 255, 0, 255, 0}));
  // Equal bounds make the divisor hi - lo zero. The codes must then be 0, even for 5 and 6, which
  // lie above both bounds. The width is set to 2 as well, because transform refuses vectors whose
  // width differs from dim.
  ScalarQuantizer flat = sq;
  flat.hi = flat.lo;
  flat.dim = 2;
  auto zeros = flat.transform(*fsl32({5, 6}, 2)).value();
  EXPECT_EQ(list_values<uint8_t>(*zeros)[1], 0);

  // Half and double vectors encode like their float values.
  std::vector<linalg::f16> h{linalg::f16::from_float(1.0f)};
  auto hv = arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float16(), true), 1,
                                            arrow::Float16Array::from_values(h)).value();
  // The encoded array is a temporary that lives until the end of the full expression, so its byte
  // is read within that same expression.
  EXPECT_EQ(list_values<uint8_t>(*sq.transform(*hv).value())[0], 127);

  // The list shape is right and only the element type is wrong, so this reaches the type check.
  // The plain Int32 array below has no list around it and gets a different text.
  auto ints = arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::int32(), true), 1,
                                              arrow::Int32Array::from_values(std::vector<int32_t>{1})).value();
  EXPECT_EQ(ScalarQuantizer::build(*ints, 8).error().message(), "SQ builder: unsupported data type: Int32");
  EXPECT_EQ(ScalarQuantizer::build(*arrow::Int32Array::from_values(std::vector<int32_t>{1}), 8)
                .error()
                .message(),
            "SQ builder: input is not a FixedSizeList: Int32");
  // The list width is 1, the same as sq.dim, so the element type alone is the reason for the
  // refusal. transform words it differently from build.
  EXPECT_EQ(sq.transform(*ints).error().message(), "Expect to be a float vector array, got: Int32");
}

// Bounds are learned from finite values only: with none there are no bounds, and the build is
// refused rather than handing back a quantizer that codes every vector alike.
TEST(SqTest, BoundsComeFromFiniteValuesAndNoneIsRefused) {
  // Each of the two vectors has one infinite component and one finite one. A vector is not dropped
  // as a whole: -2 comes from the first and 1 from the second. An infinite bound would make hi -
  // lo infinite and leave no usable step.
  auto mixed = fsl32({INFINITY, -2.0f, 1.0f, -INFINITY}, 2);
  auto sq = ScalarQuantizer::build(*mixed, 8).value();
  EXPECT_EQ(sq.lo, -2.0);
  EXPECT_EQ(sq.hi, 1.0);
  struct Case {
    const char* name;
    std::vector<float> values;
    const char* message;
  };
  // The message counts vectors, not components: four values at width 2 are reported as 2 vectors.
  // The empty list shows that having no input at all ends in the same refusal.
  const std::vector<Case> cases = {
      {"no vectors", {}, "SQ builder: no finite training values among 0 vectors"},
      {"all NaN", {NAN, NAN, NAN, NAN}, "SQ builder: no finite training values among 2 vectors"},
      {"NaN and infinite", {NAN, INFINITY, -INFINITY, NAN},
       "SQ builder: no finite training values among 2 vectors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = ScalarQuantizer::build(*fsl32(c.values, 2), 8);
    // This has to stop the test on failure, because the next line reads error(), which exists only
    // when the build was refused.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.message);
  }
}

// A slice trains on its own vectors only, whatever lies beside them in the child values, for
// every element type; a child that is itself a slice counts from its own offset.
TEST(SqTest, ASliceTrainsOnItsOwnVectors) {
  // Rows 1 and 2 hold 0, 1, 2, 3. Their neighbours, -100 and 7 before and 100 and 50 after, lie
  // outside that range, so reading even one vector too far on either side changes a bound.
  const std::vector<double> values = {-100, 7, 0, 1, 2, 3, 100, 50};  // dimension 2
  // Produces the same numbers in each element type. They are small whole numbers that half, float
  // and double hold exactly, so one set of expected bounds and codes serves all three types.
  auto of_type = [&](const arrow::DataType& type) -> arrow::ArrayRef {
    switch (type.id()) {
      case arrow::TypeId::kFloat16: {
        std::vector<linalg::f16> h;
        for (double v : values) h.push_back(linalg::f16::from_float(static_cast<float>(v)));
        return arrow::Float16Array::from_values(h);
      }
      case arrow::TypeId::kFloat32: {
        std::vector<float> f(values.begin(), values.end());
        return arrow::Float32Array::from_values(f);
      }
      default:
        return arrow::Float64Array::from_values(values);
    }
  };
  for (const auto& type : {arrow::DataType::float16(), arrow::DataType::float32(),
                           arrow::DataType::float64()}) {
    SCOPED_TRACE(type.to_string());
    // The field type and the child array must agree, so both are derived from the same loop
    // variable.
    auto whole = arrow::FixedSizeListArray::make(arrow::Field("item", type, true), 2,
                                                 of_type(type)).value();
    // Rows 1 and 2 of the list: values 0, 1, 2, 3.
    auto sq = ScalarQuantizer::build(*whole->slice(1, 2), 8).value();
    // Ignoring the slice offset would bring in -100 as the lower bound, and running on to the end
    // of the child would bring in 100 as the upper one.
    EXPECT_EQ(sq.lo, 0.0);
    EXPECT_EQ(sq.hi, 3.0);
    // The same rows over a child that starts one vector in.
    auto inner = arrow::FixedSizeListArray::make(arrow::Field("item", type, true), 2,
                                                 of_type(type)->slice(2, 6)).value();
    // Here the child itself begins two values in, so the list's row 0 is the pair 0, 1. Starting
    // from the front of the child's buffer would find -100 again, while slicing to two rows keeps
    // 100 and 50 out.
    auto from_inner = ScalarQuantizer::build(*inner->slice(0, 2), 8).value();
    EXPECT_EQ(from_inner.lo, 0.0);
    EXPECT_EQ(from_inner.hi, 3.0);
    // Encoding has to respect the slice just as training does. With bounds 0 and 3 a whole unit is
    // 255 / 3 = 85 codes, so 0, 1, 2, 3 become 0, 85, 170, 255.
    auto codes = sq.transform(*whole->slice(1, 2)).value();
    const auto c = list_values<uint8_t>(*codes);
    EXPECT_EQ(std::vector<uint8_t>(c.begin(), c.end()), (std::vector<uint8_t>{0, 85, 170, 255}));
  }
}

// Vectors of another width than the quantizer's are refused rather than coded at their own
// width, whatever their element type.
TEST(SqTest, VectorsOfAnotherWidthAreRefused) {
  // The bounds are set by hand, and the zero vectors used below lie well inside them, so the width
  // is the only thing that can cause a refusal.
  const ScalarQuantizer sq{.dim = 4, .num_bits = 8, .lo = -1.0, .hi = 1.0};
  auto halves = [](size_t n, int32_t width) {
    return arrow::FixedSizeListArray::make(
               arrow::Field("item", arrow::DataType::float16(), true), width,
               arrow::Float16Array::from_values(std::vector<linalg::f16>(n, linalg::f16())))
        .value();
  };
  auto doubles = [](size_t n, int32_t width) {
    return arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float64(), true),
                                           width,
                                           arrow::Float64Array::from_values(std::vector<double>(n)))
        .value();
  };
  struct Case {
    std::shared_ptr<const arrow::FixedSizeListArray> vectors;
    std::string refusal;  // empty: coded
  };
  // Widths below and above 4 are both covered. The last case has 16 values, which would divide
  // evenly into rows of 4, so a check on the total number of values would let it through; the list
  // size itself has to be compared.
  const std::vector<Case> cases = {
      {fsl32(std::vector<float>(8), 4), ""},
      {fsl32(std::vector<float>(9), 3), "SQ: vectors of dimension 3 do not fit a quantizer of dimension 4"},
      {fsl32(std::vector<float>(10), 5), "SQ: vectors of dimension 5 do not fit a quantizer of dimension 4"},
      {halves(6, 2), "SQ: vectors of dimension 2 do not fit a quantizer of dimension 4"},
      {doubles(16, 8), "SQ: vectors of dimension 8 do not fit a quantizer of dimension 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vectors->type().to_string());
    auto codes = sq.transform(*c.vectors);
    if (c.refusal.empty()) {
      ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
      // The coded list keeps the input's width, so each output row still belongs to one input
      // vector.
      EXPECT_EQ((*codes)->list_size(), 4);
      continue;
    }
    ASSERT_FALSE(codes.has_value());
    EXPECT_EQ(codes.error().message(), c.refusal);
  }
}

// Training and encoding use the same data, so no component lies outside the bounds and nothing is
// clamped. The error left over is then purely that of truncating to a step.
TEST(SqTest, ReconstructionErrorIsBelowOneStep) {
  auto data = random_floats(32 * 500, 4, -3, 5);
  auto vectors = fsl32(data, 32);
  auto sq = ScalarQuantizer::build(*vectors, 8).value();
  // The array needs a name of its own because codes is only a view into its values and is read
  // throughout the loop below.
  auto code_array = sq.transform(*vectors).value();
  auto codes = list_values<uint8_t>(*code_array);
  const double step = (sq.hi - sq.lo) / 255.0;
  double sum_sq = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // decode returns the lower edge of a code's step, so the error runs from 0 up to one step. The
    // 1e-9 margins absorb floating-point rounding, for instance when a component falls exactly on
    // an edge.
    const double e = data[i] - sq.decode(codes[i]);
    EXPECT_GE(e, -1e-9);  // truncation: the code's value never exceeds the component
    EXPECT_LT(e, step + 1e-9);
    sum_sq += e * e;
  }
  // Truncation error is uniform over one step: mean square about step^2 / 3.
  EXPECT_NEAR(sum_sq / static_cast<double>(data.size()), step * step / 3, step * step / 10);
}

TEST(SqStorageTest, ChunkLookupAndDistances) {
  // With bounds 0 and 255 the scale is 1 and a whole number in that range is its own code, so
  // distances can be read as plain integer sums.
  auto sq = ScalarQuantizer{.dim = 2, .num_bits = 8, .lo = 0.0, .hi = 255.0};
  auto codes = [](size_t rows, uint8_t v) {
    return fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>(rows * 2, v), 2).value();
  };
  // The middle batch has no rows. The third starts its row ids at 100, so ids and positions match
  // over the whole storage despite the gap.
  auto storage = ScalarQuantizationStorage::try_from_batches(
                     {code_batch(codes(100, 1), 0), code_batch(codes(0, 0), 100),
                      code_batch(codes(150, 2), 100)},
                     sq, DistanceType::kL2).value();
  // There is one more offset than there are chunks. Chunk i covers the positions from offsets[i]
  // up to, but not including, offsets[i + 1], so the repeated 100 is the empty chunk.
  EXPECT_EQ(storage->offsets(), (std::vector<uint64_t>{0, 100, 100, 250}));
  // Position 100 is the end of the first chunk, the start of the empty one and the start of the
  // third. The lookup must settle on the third, the only one that has a row there.
  EXPECT_EQ(storage->chunk_for_id(100).first, 100u);
  EXPECT_EQ(storage->codes_of(100)[0], 2);
  EXPECT_EQ(storage->codes_of(99)[0], 1);
  EXPECT_EQ(storage->row_id_at(249), 249u);
  // 250 is one past the last row, which gives an empty span rather than a failure.
  EXPECT_TRUE(storage->codes_of(250).empty());
  // All rows at once walk the chunks in order, past the empty one, as each row alone is found.
  auto by_row = storage->dist_calculator_from_id(0).value();
  const std::vector<float> all = by_row->distances_to_all(250);
  ASSERT_EQ(all.size(), 250u);
  for (uint32_t p = 0; p < 250; ++p) EXPECT_EQ(all[p], by_row->distance_to(p)) << p;
  // Rows 0 to 99 have the same codes as row 0, so their distance is 0. From row 100 on, both codes
  // differ by 1, so the first non-zero distance marks the chunk border.
  EXPECT_EQ(all[99], 0.0f);
  EXPECT_GT(all[100], 0.0f);

  // Query codes (10, 20) against row codes (13, 16): 25 at scale 1.
  auto one = ScalarQuantizationStorage::try_from_batches(
                 {code_batch(fixed_size_list_from_values<uint8_t>({13, 16}, 2).value(), 0)}, sq,
                 DistanceType::kL2).value();
  auto eval = one->dist_calculator_for_query(*arrow::Float32Array::from_values(std::vector<float>{10, 20}),
                                             std::nullopt).value();
  EXPECT_EQ(eval->distance_to(0), 25.0f);
  // With all codes zero the product sum is 0, so the dot distance is (1 - 0) * 1 = 1, which shows
  // the constant term on its own.
  auto dot = ScalarQuantizationStorage::try_from_batches(
                 {code_batch(fixed_size_list_from_values<uint8_t>({0, 0}, 2).value(), 0)}, sq,
                 DistanceType::kDot).value();
  auto d = dot->dist_calculator_for_query(*arrow::Float32Array::from_values(std::vector<float>{0, 0}),
                                          std::nullopt).value();
  EXPECT_EQ(d->distance_to(0), 1.0f);
  // The query has the right number of values, so its Int32 type is the reason for the refusal.
  EXPECT_FALSE(one->dist_calculator_for_query(*arrow::Int32Array::from_values(std::vector<int32_t>{1, 2}),
                                              std::nullopt).has_value());
}

// Code sums past 2^32: from 66,052 dimensions of codes 255 apart the squared sum no longer fits
// 32 bits; the distance is still the whole sum, under both measures.
TEST(SqStorageTest, WideCodesSumWithoutWrapping) {
  // The widths sit on either side of the 32-bit limit. 66051 * 65025 = 4,294,966,275 is still
  // below 2^32 = 4,294,967,296, while 66052 * 65025 = 4,295,031,300 is above it. At 200000 the sum
  // is 13,005,000,000, more than three times 2^32.
  for (size_t dim : {size_t{66051}, size_t{66052}, size_t{200000}}) {
    auto sq = ScalarQuantizer{.dim = dim, .num_bits = 8, .lo = 0.0, .hi = 255.0};
    const double full = 65025.0 * static_cast<double>(dim);
    struct Case {
      DistanceType type;
      uint8_t row_code;
      float query_value;
      double want;
    };
    // Both cases reach 255 * 255 = 65025 per dimension: L2 through the difference between 255 and
    // 0, dot through the product of two codes of 255. The scale is 1, so the expected values are
    // the sums themselves.
    const Case cases[] = {{DistanceType::kL2, 255, 0.0f, full},
                          {DistanceType::kDot, 255, 255.0f, 1.0 - full}};
    for (const auto& c : cases) {
      auto storage = ScalarQuantizationStorage::try_from_batches(
                         {code_batch(fixed_size_list_from_values<uint8_t>(
                                         std::vector<uint8_t>(dim, c.row_code),
                                         static_cast<int32_t>(dim)).value(),
                                     0)},
                         sq, c.type).value();
      auto eval = storage->dist_calculator_for_query(
                             *arrow::Float32Array::from_values(std::vector<float>(dim, c.query_value)),
                             std::nullopt).value();
      // The comparison allows a few units in the last place of a float, far less than a wrap would
      // cause: at 66052 dimensions a 32-bit sum would come out as 64,004 instead of about 4.3
      // billion.
      EXPECT_FLOAT_EQ(eval->distance_to(0), static_cast<float>(c.want))
          << dim << " " << linalg::to_string(c.type);
      EXPECT_FLOAT_EQ(eval->distances_to_all(1)[0], static_cast<float>(c.want)) << dim;
    }
  }
}

// The query is coded against the quantizer's bounds (truncated, clamped, NaN as 0) and each
// measure is the integer sum times ((end - start) / 255)^2; Dot is (1 - sum) times that.
TEST(SqStorageTest, QueryCodesAndMeasuresAtTheBounds) {
  // One step is 2 / 255 under bounds 0 and 2, and its square is 4 / 65025.
  const double scale = 4.0 / 65025.0;
  // Returns the middle of a code's step, so that rounding to float cannot move the value into a
  // neighbouring code. at(12) is 12.5 * 2 / 255, which encodes as 12.5 and is truncated to 12.
  auto at = [](double code) { return static_cast<float>((code + 0.5) * 2.0 / 255.0); };
  struct Case {
    const char* what;
    double lo, hi;
    DistanceType type;
    std::vector<uint8_t> row;
    std::vector<float> query;
    double want;
  };
  // Query codes 12 and 17 against row codes 10 and 20 give 4 + 9 = 13 for L2, half of that for
  // cosine, and 1 - (120 + 340) = -459 for dot. Equal bounds make the scale 0, so even a dot
  // distance with large codes becomes 0. The two-value query is compared with the first two row
  // codes only, which is why the remaining 255s add nothing.
  const std::vector<Case> cases = {
      {"query bytes 127, 255, 255, 0 against themselves",
       0,
       2,
       DistanceType::kL2,
       {127, 255, 255, 0},
       {1.0f, 2.0f, 3.0f, -1.0f},
       0},
      {"l2 of codes 3 and -2 apart",
       0,
       2,
       DistanceType::kL2,
       {10, 20, 0, 0},
       {at(12), at(17), 0, 0},
       13 * scale},
      // Cosine codes are those of unit vectors: half their squared distance is 1 - cos.
      {"cosine as half of l2",
       0,
       2,
       DistanceType::kCosine,
       {10, 20, 0, 0},
       {at(12), at(17), 0, 0},
       13 * scale / 2},
      {"dot is one less the sum",
       0,
       2,
       DistanceType::kDot,
       {10, 20, 0, 0},
       {at(12), at(17), 0, 0},
       -459 * scale},
      {"dot of zero codes", 0, 2, DistanceType::kDot, {0, 0, 0, 0}, {0, 0, 0, 0}, scale},
      {"NaN codes as 0", 0, 2, DistanceType::kL2, {0, 0, 0, 0}, {NAN, NAN, NAN, NAN}, 0},
      {"bounds of one point", 1, 1, DistanceType::kDot, {200, 9, 0, 1}, {5, 6, 7, 8}, 0},
      {"a shorter query on its own length",
       0,
       2,
       DistanceType::kL2,
       {255, 255, 255, 255},
       {2.0f, 2.0f},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScalarQuantizer sq{.dim = 4, .num_bits = 8, .lo = c.lo, .hi = c.hi};
    auto storage =
        ScalarQuantizationStorage::try_from_batches(
            {code_batch(fixed_size_list_from_values<uint8_t>(c.row, 4).value(), 0)}, sq, c.type)
            .value();
    auto eval = storage->dist_calculator_for_query(*arrow::Float32Array::from_values(c.query),
                                                   std::nullopt);
    ASSERT_TRUE(eval.has_value()) << eval.error().to_string();
    EXPECT_FLOAT_EQ((*eval)->distance_to(0), static_cast<float>(c.want));
    EXPECT_FLOAT_EQ((*eval)->distances_to_all(1)[0], static_cast<float>(c.want));
  }
}

// Bounds near the float limits: the squared range is past every float (and, for double bounds
// past 1e154, past every double). Distances stay finite numbers, the query's own row is 0 and
// comes first, and the rest keep their order up to where they all saturate.
TEST(SqStorageTest, BoundsNearTheFloatLimitsGiveFiniteDistances) {
  // With bounds of 3e38 either way the squared step is about 5.5e72, beyond a float but not a
  // double; with 1e300 it overflows a double too. An infinite scale times the query row's zero sum
  // would be NaN, so these cases need more than a clamp of the finished product.
  struct Case {
    const char* what;
    double lo, hi;
    DistanceType type;
  };
  const Case cases[] = {
      {"float bounds, l2", -3e38, 3e38, DistanceType::kL2},
      {"float bounds, cosine", -3e38, 3e38, DistanceType::kCosine},
      {"float bounds, dot", -3e38, 3e38, DistanceType::kDot},
      {"double bounds, l2", -1e300, 1e300, DistanceType::kL2},
      {"double bounds, dot", -1e300, 1e300, DistanceType::kDot},
  };
  // Rows of codes: the query's own, one step away, and the far corners.
  const std::vector<uint8_t> rows = {127, 127, 128, 127, 0, 255, 255, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScalarQuantizer sq{.dim = 2, .num_bits = 8, .lo = c.lo, .hi = c.hi};
    auto storage = ScalarQuantizationStorage::try_from_batches(
                       {code_batch(fixed_size_list_from_values<uint8_t>(rows, 2).value(), 0)}, sq,
                       c.type).value();
    auto eval = storage->dist_calculator_from_id(0).value();
    const std::vector<float> all = eval->distances_to_all(4);
    ASSERT_EQ(all.size(), 4u);
    for (uint32_t p = 0; p < 4; ++p) {
      EXPECT_TRUE(std::isfinite(all[p])) << p << ": " << all[p];
      // Single-row and all-row scoring must saturate in the same way, hence the exact comparison.
      EXPECT_EQ(eval->distance_to(p), all[p]) << p;
    }
    if (c.type == DistanceType::kDot) {
      // Every product sum is far from 1: all rows saturate at the least finite float.
      EXPECT_EQ(all[0], -FLT_MAX);
      EXPECT_EQ(all[3], -FLT_MAX);
    } else {
      EXPECT_EQ(all[0], 0.0f);
      for (uint32_t p = 1; p < 4; ++p) EXPECT_GT(all[p], 0.0f) << p;
      // Equality is allowed because one step may already exceed the float range: under the float
      // bounds a code sum of 1 is scaled to about 5.5e72, so row 1 saturates just as the corner
      // does.
      EXPECT_LE(all[1], all[2]);
      EXPECT_EQ(all[2], FLT_MAX);
    }
  }
}

// Each malformed stored batch is refused with the text naming what is wrong.
TEST(SqStorageTest, MalformedBatchesAreRefusedByName) {
  auto sq = ScalarQuantizer{.dim = 2, .num_bits = 8, .lo = 0.0, .hi = 1.0};
  auto ids = arrow::UInt64Array::from_values(std::vector<uint64_t>{7, 8});
  auto codes = fixed_size_list_from_values<uint8_t>({1, 2, 3, 4}, 2).value();
  auto wide = fixed_size_list_from_values<float>({1, 2, 3, 4}, 2).value();
  // Takes both vectors by value so they can be moved into the schema and the batch; the cases pass
  // temporaries built on the spot.
  auto batch = [](std::vector<arrow::Field> fields, std::vector<arrow::ArrayRef> columns) {
    return arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), std::move(columns))
        .value();
  };
  const arrow::Field id_field("_rowid", arrow::DataType::uint64(), true);
  struct Case {
    arrow::RecordBatch batch;
    DistanceType type;
    std::string message;
  };
  // Each case has a single fault. The float column has the right name and width but the wrong
  // element type, and the hamming case has two well-formed columns, so only its distance type can
  // be refused.
  const Case cases[] = {
      {batch({sq_code_field(2)}, {codes}), DistanceType::kL2,
       "Row ID column not found in the batch"},
      {batch({id_field}, {ids}), DistanceType::kL2, "SQ code column not found in the batch"},
      {batch({id_field, arrow::Field("__sq_code", wide->type(), true)}, {ids, wide}),
       DistanceType::kDot, "SQ code column is not FixedSizeList<u8>"},
      {batch({id_field, sq_code_field(2)}, {ids, codes}), DistanceType::kHamming,
       "We should not reach here: sq distance can only be L2 or Dot"},
  };
  for (const auto& c : cases) {
    auto got = ScalarQuantizationStorage::try_from_batches({c.batch}, sq, c.type);
    ASSERT_FALSE(got) << c.message;
    // Searches for the message inside the full error text, which may carry more than the message.
    // The check after the loop compares the kind and the exact message for one case.
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos)
        << got.error().to_string();
  }
  auto missing = ScalarQuantizationStorage::try_from_batches({cases[0].batch}, sq,
                                                             DistanceType::kL2);
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(missing.error().message(), "Row ID column not found in the batch");
  // The batch that was refused under hamming loads under cosine, although the refusal text names
  // only L2 and Dot.
  auto good = ScalarQuantizationStorage::try_from_batches(
      {batch({id_field, sq_code_field(2)}, {ids, codes})}, sq, DistanceType::kCosine);
  ASSERT_TRUE(good);
  // The ids 7 and 8 differ from the positions 0 and 1, so this shows that stored row ids are
  // returned and not row numbers.
  EXPECT_EQ((*good)->all_row_ids(), (std::vector<uint64_t>{7, 8}));
}

TEST(SqStorageTest, GraphOverCodesFindsNearNeighbours) {
  const size_t dim = 16, n = 1500;
  auto data = random_floats(dim * n, 9);
  auto vectors = fsl32(data, dim);
  auto sq = ScalarQuantizer::build(*vectors, 8).value();
  // Row ids start at 0, so the id of a hit can be compared directly with the index of the query
  // vector.
  auto storage = ScalarQuantizationStorage::try_from_batches(
                     {code_batch(sq.transform(*vectors).value(), 0)}, sq, DistanceType::kL2).value();
  auto graph = HNSW::build(*storage, {}).value();
  // Each stored vector, as a query, finds itself first.
  size_t self = 0;
  for (uint32_t i = 0; i < 100; ++i) {
    // Cuts vector i out of the flat data: for i = 2 and dim = 16 that is values 32 up to, but not
    // including, 48. The query is the original float vector, not its decoded codes.
    std::vector<float> q(data.begin() + i * dim, data.begin() + (i + 1) * dim);
    HnswQueryParams params;
    params.ef = 32;
    auto hits = graph.search(*arrow::Float32Array::from_values(q), 1, params, *storage, nullptr).value();
    // The comparison binds tighter than +=, so this adds 1 when the nearest hit's row id is the
    // query's own index and 0 otherwise.
    self += hits.column(1)->as<arrow::UInt64Array>().value(0) == i;
  }
  // Two misses in 100 are tolerated. Graph search is approximate, and vectors that fall on the
  // same codes have equal distances, so finding itself is not guaranteed for each query.
  EXPECT_GE(self, 98u);
}

}  // namespace
}  // namespace torvo::index
