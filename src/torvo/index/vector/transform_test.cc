/*
 * Exercises partition search, the batch transformers, the chains built per quantizer and the
 * conversions out of a quantizer value, mostly by comparing exact column names, values, error
 * kinds and messages. Small batches are built by shared helpers, go through one transformer or a
 * whole chain, and the result is read back by column position, so column order is part of what is
 * pinned. Several tests feed a transformer its own output to show that an already processed batch
 * passes unchanged. Two tests read an environment setting first, because it decides whether a
 * centroid graph is built. The last test walks chains one step at a time to follow a null vector
 * through them.
 */
#include "torvo/index/vector/transform.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "platform/arrow/buffer.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/linalg/normalize.h"

namespace torvo::index {
namespace {

using testing::fsl32;
using testing::random_floats;

// Row ids start at 100, so an id read after filtering names its source row: 103 is row 3. The
// metadata pair k=v is there for tests that check a transformer carries the schema's metadata
// across. The ids are sized from the vector list, so both columns have equal length, also when the
// list is empty.
arrow::RecordBatch batch_of(const std::shared_ptr<const arrow::FixedSizeListArray>& vectors,
                            const std::string& name = "vec") {
  std::vector<uint64_t> ids(static_cast<size_t>(vectors->length()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 100 + i;
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field(name, vectors->type(), true)},
                                    arrow::Metadata{{"k", "v"}});
  return arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), vectors}).value();
}

// Comparing this list with an expected one checks the order of the columns as well as which are
// present.
std::vector<std::string> names(const arrow::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f.name());
  return out;
}

TEST(FindPartitionsTest, RanksNearestFirst) {
  // The centroids are (1,0), (0,3) and (-1,0), and the query is the origin, so the squared
  // distances are 1, 9 and 1. Centroids 0 and 2 tie, which is why the test fixes the id of the
  // last rank alone and leaves the order of the tied pair open.
  auto centroids = fsl32({1, 0, 0, 3, -1, 0}, 2);
  auto q = arrow::Float32Array::from_values(std::vector<float>{0, 0});
  auto [ids, d] = find_partitions(*centroids, *q, 3, DistanceType::kL2).value();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[2], 1u);
  EXPECT_EQ(d, (std::vector<float>{1, 1, 9}));
  // Asking for no partitions is a success with an empty list, not an error.
  EXPECT_TRUE(find_partitions(*centroids, *q, 0, DistanceType::kL2).value().first.empty());
  // A count above the number of centroids is cut down to it: 10 asked for, 3 returned.
  EXPECT_EQ(find_partitions(*centroids, *q, 10, DistanceType::kL2).value().first.size(), 3u);

  // Under hamming the query 0x0F differs from 0x00 in four bits, from 0xFF in four bits and from
  // 0x0F in none, so centroid 2 wins without a tie.
  auto bytes = fixed_size_list_from_values<uint8_t>({0x00, 0xFF, 0x0F}, 1).value();
  auto hq = arrow::UInt8Array::from_values(std::vector<uint8_t>{0x0F});
  EXPECT_EQ(find_partitions(*bytes, *hq, 1, DistanceType::kHamming).value().first,
            std::vector<uint32_t>{2});
  // Two centroids of width 16 meet a query of 8 values; the message gives the centroid width
  // first, then the query's.
  auto wide = fsl32(std::vector<float>(32, 0), 16);
  auto r = find_partitions(*wide, *arrow::Float32Array::from_values(std::vector<float>(8, 0)), 1,
                           DistanceType::kL2);
  EXPECT_EQ(r.error().message(),
            "Invalid argument error: Centroids and vectors have different dimensions: 16 != 8");
}

// The dimensions are compared first, then the element types, then the distance the element type
// allows: floats by l2 or dot, bytes by hamming.
TEST(FindPartitionsTest, RefusesOtherTypesAndDistancesTheElementTypeDoesNotAllow) {
  // The float centroids are two wide and the byte ones one wide. A query must match that width to
  // get past the dimension check and reach the later ones.
  auto floats = fsl32({1, 0, 0, 3}, 2);
  auto bytes = fixed_size_list_from_values<uint8_t>({0x00, 0xFF}, 1).value();
  // Int8 on both sides shows that equal types are not enough: the element type itself has to be
  // one the search handles, hence the odd looking text "Int8 != Int8".
  auto int8s =
      arrow::FixedSizeListArray::make(
          arrow::Field("item", arrow::DataType::int8(), true), 1,
          arrow::Int8Array::make(arrow::DataType::int8(),
                                 arrow::Buffer::from_vector(std::vector<uint8_t>{1, 2}), 2),
          std::nullopt)
          .value();
  auto f32 = arrow::Float32Array::from_values(std::vector<float>{0, 0});
  auto f64 = arrow::Float64Array::from_values(std::vector<double>{0, 0});
  // Three doubles are wrong in both width and type against the float centroids, so the message
  // that comes back tells which check runs first.
  auto long_f64 = arrow::Float64Array::from_values(std::vector<double>{0, 0, 0});
  auto u8 = arrow::UInt8Array::from_values(std::vector<uint8_t>{0x0F});
  auto i8 = arrow::Int8Array::make(arrow::DataType::int8(),
                                   arrow::Buffer::from_vector(std::vector<uint8_t>{1}), 1);
  struct Case {
    const char* name;
    std::shared_ptr<const arrow::FixedSizeListArray> centroids;
    arrow::ArrayRef query;
    DistanceType type;
    TorvoErrorKind kind;
    std::string message;
  };
  // Shared prefix of the type errors; the centroid type is printed before the query type.
  const std::string types = "Invalid argument error: Centroids and vectors have different types: ";
  // The float query is sliced to one value for the byte centroids, since at its full length of two
  // it would fail on dimensions instead of types. Mismatched shapes and types come back as kArrow
  // errors, while a distance the element type has no search for is kInternal.
  const std::vector<Case> cases = {
      {"a double query of floats", floats, f64, DistanceType::kL2, TorvoErrorKind::kArrow,
       types + "Float32 != Float64"},
      {"a float query of bytes", bytes, f32->slice(0, 1), DistanceType::kHamming,
       TorvoErrorKind::kArrow, types + "UInt8 != Float32"},
      {"an element type of none", int8s, i8, DistanceType::kL2, TorvoErrorKind::kArrow,
       types + "Int8 != Int8"},
      {"the dimensions before the types", floats, long_f64, DistanceType::kL2,
       TorvoErrorKind::kArrow,
       "Invalid argument error: Centroids and vectors have different dimensions: 2 != 3"},
      {"floats under hamming", floats, f32, DistanceType::kHamming, TorvoErrorKind::kInternal,
       "KMeans::find_partitions: hamming is not supported"},
      {"floats under cosine", floats, f32, DistanceType::kCosine, TorvoErrorKind::kInternal,
       "KMeans::find_partitions: cosine is not supported"},
      {"bytes under l2", bytes, u8, DistanceType::kL2, TorvoErrorKind::kInternal,
       "KMeans::find_partitions: l2 is not supported"},
      {"bytes under dot", bytes, u8, DistanceType::kDot, TorvoErrorKind::kInternal,
       "KMeans::find_partitions: dot is not supported"},
  };
  // The loop stops at the first case that unexpectedly succeeds, because reading the error of a
  // successful result would not be valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = find_partitions(*c.centroids, *c.query, 2, c.type);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SubIndexTypeTest, ParsesTheTwoKinds) {
  // The names are matched with their case: "HNSW" is a kind, "hnsw" is an error that repeats the
  // text as given.
  EXPECT_EQ(sub_index_type_from("FLAT").value(), SubIndexType::kFlat);
  EXPECT_EQ(sub_index_type_from("HNSW").value(), SubIndexType::kHnsw);
  EXPECT_EQ(sub_index_type_from("hnsw").error().message(), "unknown sub index type hnsw");
}

TEST(UsableRowsTest, NullNaNAndInfinity) {
  // Four rows of three values, so index i lies in row i / 3: index 4 puts the NaN in row 1, while
  // 9 and 10 both fall in row 3. Negative zero and a subnormal are finite, so row 3 must survive.
  std::vector<float> v(4 * 3, 1.0f);
  v[4] = NAN;
  v[9] = -0.0f;
  v[10] = 1e-40f;  // subnormal is fine
  auto values = arrow::Float32Array::from_values(v);
  // Validity bits run from the lowest bit up: 0b1011 has bits 0, 1 and 3 set and bit 2 clear. Row
  // 2 holds plain ones, so its null bit alone is what removes it.
  std::vector<uint8_t> valid{0b1011};  // row 2 null
  auto list =
      arrow::FixedSizeListArray::make(arrow::Field("item", values->type(), true), 3, values, 4,
                                      arrow::NullBuffer(arrow::Buffer::from_vector(valid), 0, 4, 1))
          .value();
  // Row 1 goes for its NaN and row 2 for its null. The result lists the surviving row numbers in
  // ascending order, not a mask.
  EXPECT_EQ(usable_vector_rows(*list), (std::vector<uint32_t>{0, 3}));
}

// Two rows of two elements each, made from `T` values.
template <class A, class T>
std::shared_ptr<const arrow::FixedSizeListArray> two_vectors(std::vector<T> values) {
  auto child = A::from_values(values);
  return arrow::FixedSizeListArray::make(arrow::Field("item", child->type(), true), 2, child)
      .value();
}

TEST(TransformTest, KeepFiniteKeepsOnlyVectorsOfFloatOrByteElements) {
  struct Case {
    const char* what;
    std::shared_ptr<const arrow::FixedSizeListArray> vectors;
    int64_t rows;
  };
  // In the float64 case the second row is (NaN, 4), so one row is left. Every value of the 16 and
  // 32 bit integer cases is finite, yet no row is kept: the element type decides before the values
  // do.
  const std::vector<Case> cases = {
      {"int8", two_vectors<arrow::Int8Array, int8_t>({1, -2, 3, 4}), 2},
      {"uint8", two_vectors<arrow::UInt8Array, uint8_t>({1, 2, 3, 255}), 2},
      {"float64", two_vectors<arrow::Float64Array, double>({1, 2, NAN, 4}), 1},
      {"int16", two_vectors<arrow::Int16Array, int16_t>({1, 2, 3, 4}), 0},
      {"int32", two_vectors<arrow::Int32Array, int32_t>({1, 2, 3, 4}), 0},
      {"uint16", two_vectors<arrow::UInt16Array, uint16_t>({1, 2, 3, 4}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto kept = KeepFiniteVectors("vec").transform(batch_of(c.vectors)).value();
    EXPECT_EQ(kept.num_rows(), c.rows);
    // The columns stay even when every row is dropped, so later steps still find the schema they
    // expect.
    EXPECT_EQ(names(kept), (std::vector<std::string>{"_rowid", "vec"}));
  }
}

TEST(TransformTest, FlattenKeepFiniteAndNormalize) {
  // Two rows holding 2 and 1 vectors.
  auto inner = fsl32({1, 2, 3, 4, 5, 6}, 2);
  // Offsets 0, 2, 3 give row 0 the inner vectors 0 and 1, and row 1 the inner vector 2. Flattening
  // therefore yields the row ids 7, 7, 9.
  std::vector<int32_t> offs{0, 2, 3};
  auto lists = arrow::ListArray::make(arrow::Field("item", inner->type(), true),
                                      arrow::Buffer::from_vector(offs), inner)
                   .value();
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("vec", lists->type(), true)});
  auto batch = arrow::RecordBatch::make(
                   schema, {arrow::UInt64Array::from_values(std::vector<uint64_t>{7, 9}), lists})
                   .value();
  auto flat = Flatten("vec").transform(batch).value();
  EXPECT_EQ(flat.num_rows(), 3);
  EXPECT_EQ(flat.column(0)->as<arrow::UInt64Array>().value(1), 7u);
  EXPECT_EQ(flat.column(0)->as<arrow::UInt64Array>().value(2), 9u);
  // The vectors come out in their stored order; flattening changes the row structure, not the
  // values.
  EXPECT_TRUE(flat.column(1)->equals(*inner));

  // The rows are (1,2), (NaN,0), (inf,1) and (3,4). One bad element is enough to drop a row, so
  // rows 0 and 3 remain and the second kept id is 103.
  auto dirty = batch_of(fsl32({1, 2, NAN, 0, INFINITY, 1, 3, 4}, 2));
  auto kept = KeepFiniteVectors("vec").transform(dirty).value();
  EXPECT_EQ(kept.num_rows(), 2);
  EXPECT_EQ(kept.column(0)->as<arrow::UInt64Array>().value(1), 103u);
  // A column with the right name but a scalar type is an error. That differs from a batch lacking
  // the column altogether, which the filter lets through.
  auto ids = arrow::RecordBatch::make(
                 arrow::Schema::make({arrow::Field("vec", arrow::DataType::int32(), true)}),
                 {arrow::Int32Array::from_values(std::vector<int32_t>{1})})
                 .value();
  EXPECT_EQ(KeepFiniteVectors("vec").transform(ids).error().message(),
            "KeepFiniteVectors: column vec is not a fixed size list: Int32");

  // (3,4) has length 5 and becomes (0.6, 0.8). With no output name given, the result takes the
  // place of the input column, so names and order stay the same.
  auto normal = NormalizeTransformer("vec").transform(batch_of(fsl32({3, 4}, 2))).value();
  EXPECT_EQ(names(normal), (std::vector<std::string>{"_rowid", "vec"}));
  EXPECT_EQ(normal.schema()->metadata().at("k"), "v");
  EXPECT_FLOAT_EQ(list_values<float>(normal.column(1)->as<arrow::FixedSizeListArray>())[0], 0.6f);
  auto missing = NormalizeTransformer("nope").transform(normal);
  // Searching backwards from position 0 can match at the very start or nowhere, so this is a
  // prefix check. Whatever the message adds after that prefix is left open.
  EXPECT_EQ(missing.error().message().rfind(
                "Normalize Transform: column nope not found in RecordBatch", 0),
            0u);
}

// The vector column moves to the end as `flat`, values unchanged; a batch without it is an index
// error naming it, and one that already holds a `flat` column is refused by the column append.
TEST(TransformTest, FlatMovesTheVectorColumnLast) {
  // The vector column sits between two others, so that moving it to the end is visible and the
  // order of the remaining columns can be checked.
  auto vectors = fsl32({1, 2, 3, 4}, 2);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int32(), true),
                                     arrow::Field("vector", vectors->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), true)});
  auto batch = arrow::RecordBatch::make(
                   schema, {arrow::Int32Array::from_values(std::vector<int32_t>{1, 2}), vectors,
                            arrow::UInt64Array::from_values(std::vector<uint64_t>{7, 9})})
                   .value();
  auto flat = FlatTransformer("vector").transform(batch);
  ASSERT_TRUE(flat.has_value()) << flat.error().to_string();
  EXPECT_EQ(names(*flat), (std::vector<std::string>{"id", "_rowid", "flat"}));
  EXPECT_TRUE(flat->column(2)->equals(*vectors));
  // The field is nullable though no vector is null, as the stored column is.
  EXPECT_TRUE(flat->schema()->field(2).nullable());

  // The helper names its column "vec", so "vector" is absent here.
  auto missing = FlatTransformer("vector").transform(batch_of(vectors));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kIndex);
  EXPECT_EQ(missing.error().message(), "FlatTransform: column vector not found in batch");

  // Both columns are valid vectors; the clash of names is the one reason for the refusal.
  auto with_flat =
      arrow::RecordBatch::make(arrow::Schema::make({arrow::Field("vector", vectors->type(), true),
                                                    arrow::Field("flat", vectors->type(), true)}),
                               {vectors, vectors})
          .value();
  EXPECT_FALSE(FlatTransformer("vector").transform(with_flat).has_value());
}

// Float64 vectors are stored as floats: a finite value past the float range becomes the largest
// float of its sign, so its row keeps finite distances; infinities and NaN stay as they are.
TEST(TransformTest, FlatNarrowsDoublesPastTheFloatRangeToTheLargestFloat) {
  // Eight values at width 2 make four rows. The largest float is about 3.4e38, so 4e38, -4e38 and
  // 1e300 are finite doubles out of its range, while 1.5 and -0.25 convert exactly.
  const std::vector<double> values = {1.5, 4e38, -4e38, 1e300, INFINITY, -INFINITY, NAN, -0.25};
  auto vectors = fixed_size_list_from_values<double>(values, 2).value();
  auto flat = FlatTransformer("vec").transform(batch_of(vectors));
  ASSERT_TRUE(flat.has_value()) << flat.error().to_string();
  const auto got = list_values<float>(flat->column(1)->as<arrow::FixedSizeListArray>());
  ASSERT_EQ(got.size(), values.size());
  // Six values can be compared with ==. Index 6 is NaN, which never equals itself and needs isnan,
  // and so index 7 is checked on its own as well.
  const std::vector<float> want = {1.5f, FLT_MAX, -FLT_MAX, FLT_MAX, INFINITY, -INFINITY};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_TRUE(std::isnan(got[6]));
  EXPECT_EQ(got[7], -0.25f);
}

TEST(TransformTest, PartitionAssignmentLossAndFilter) {
  // With centroids (0,0) and (10,10), the vector (1,0) is at squared distance 1 from the first,
  // (9,10) at 1 from the second and (0,2) at 4 from the first.
  auto centroids = fsl32({0, 0, 10, 10}, 2);
  auto batch = batch_of(fsl32({1, 0, 9, 10, 0, 2}, 2));
  auto out =
      PartitionTransformer(centroids, DistanceType::kL2, "vec", true).transform(batch).value();
  EXPECT_EQ(names(out),
            (std::vector<std::string>{"_rowid", "vec", "__ivf_part_id", "__centroid_dist"}));
  const auto& parts = out.column(2)->as<arrow::UInt32Array>();
  EXPECT_EQ(parts.value(0), 0u);
  EXPECT_EQ(parts.value(1), 1u);
  EXPECT_EQ(parts.value(2), 0u);
  // The loss is the sum of the distances to the assigned centroids and is kept as text in the
  // schema metadata, so it travels with the batch rather than in a column.
  EXPECT_EQ(out.schema()->metadata().at("_loss"), "6");  // 1 + 1 + 4
  // A second pass changes nothing.
  EXPECT_TRUE(PartitionTransformer(centroids, DistanceType::kL2, "vec", true)
                  .transform(out)
                  .value()
                  .equals(out));
  // Placed before without distances, carrying an earlier pass's loss: the placement stands,
  // the distances are added, and the loss is theirs.
  auto placed = torvo::arrow_ext::batch_drop_column(out, "__centroid_dist").value();
  // The value 2 is deliberately not the true sum. Getting 6 back shows that the loss is worked out
  // again from the new distances, neither kept nor added to the old one.
  placed = torvo::arrow_ext::batch_add_metadata(placed, "_loss", "2").value();
  auto redone = PartitionTransformer(centroids, DistanceType::kL2, "vec", true).transform(placed);
  ASSERT_TRUE(redone.has_value()) << redone.error().to_string();
  // Adding the distances to a batch that is already placed gives the same column order as doing
  // both in one pass.
  EXPECT_EQ(names(*redone), names(out));
  EXPECT_EQ(redone->schema()->metadata().at("_loss"), "6");
  // The upper bound is exclusive: the range {1, 2} keeps partition 1 alone. That is source row 1,
  // whose id is 101.
  auto only1 = PartitionFilter("__ivf_part_id", {1, 2}).transform(out).value();
  EXPECT_EQ(only1.num_rows(), 1);
  EXPECT_EQ(only1.column(0)->as<arrow::UInt64Array>().value(0), 101u);
  // Centroids of width 3 cannot place vectors of width 2; the search's dimension error comes out
  // through the transformer.
  auto bad = PartitionTransformer(fsl32({0, 0, 0}, 3), DistanceType::kL2, "vec").transform(batch);
  EXPECT_NE(bad.error().message().find("Centroids and vectors have different dimensions"),
            std::string::npos);
}

// The rendering names every field in declared order, the centroids and the index among them.
TEST(TransformTest, PartitionTransformerRendersEveryField) {
  // Two centroids get no centroid graph unless the process setting asks for one always.
  const char* speedup = std::getenv("TORVO_USE_HNSW_SPEEDUP_INDEXING");
  // The expected text depends on the environment, so the test works out which ending applies
  // instead of assuming that the setting is absent.
  const bool always = speedup != nullptr && std::string_view(speedup) == "enabled";
  // The type is rendered by the type's own to_string rather than spelled out here, so this pins
  // the layout and field order and not how a list type prints.
  EXPECT_EQ(PartitionTransformer(fsl32({0, 0, 10, 10}, 2), DistanceType::kDot, "vec", true)
                .debug_string(),
            "PartitionTransformer { centroids: " + fsl32({0, 0, 10, 10}, 2)->type().to_string() +
                " [[0, 0], [10, 10]], distance_type: Dot, input_column: \"vec\", output_column: "
                "\"__ivf_part_id\", with_distance: true, index: " +
                (always ? "Some(SimpleIndex)" : "None") + " }");
}

// Enough centroid values for the centroid graph: Int8 vectors then still reach their nearest
// centroid (as Float32), and vectors of another width are refused rather than read past.
TEST(TransformTest, CentroidGraphServesOnlyVectorsOfItsOwnKind) {
  // A thousand centroids of a thousand values make exactly 1,000,000 values, which is enough for
  // the graph to be built by default.
  const size_t k = 1000, d = 1000;
  std::vector<float> c(k * d, 0.0f);
  // Centroid j is 100 at position j and zero elsewhere. A vector of the same shape is at distance
  // 0 from its own centroid and at 2 * 100 * 100 = 20000 from each other one, so there is a single
  // right answer even for an approximate search.
  for (size_t j = 0; j < k; ++j) c[j * d + j] = 100.0f;
  auto centroids = fsl32(c, static_cast<int32_t>(d));
  // The peak of 100 fits in an int8, whose largest value is 127, so the vectors match their
  // centroids exactly once widened to float.
  std::vector<int8_t> v(3 * d, 0);
  const size_t near[3] = {7, 512, 999};
  for (size_t r = 0; r < 3; ++r) v[r * d + near[r]] = 100;
  auto child = arrow::Int8Array::from_values(v);
  auto int8 = arrow::FixedSizeListArray::make(arrow::Field("item", child->type(), true),
                                              static_cast<int32_t>(d), child)
                  .value();
  const PartitionTransformer graph(centroids, DistanceType::kL2, "vec");
  const char* speedup = std::getenv("TORVO_USE_HNSW_SPEEDUP_INDEXING");
  // With the setting at "disabled" no graph can be expected, so this check is skipped. The
  // assignments further down must hold either way.
  if (speedup == nullptr || std::string_view(speedup) != "disabled") {
    EXPECT_NE(graph.debug_string().find(", index: Some(SimpleIndex) }"), std::string::npos)
        << graph.debug_string();
  }
  // One value fewer than a million is scanned.
  if (speedup == nullptr || std::string_view(speedup) != "enabled") {
    // 999 * 1001 is 999,999 values, one short of the point where the graph starts. The setting
    // "enabled" asks for a graph at any size, so the check is skipped then.
    const PartitionTransformer under(fsl32(std::vector<float>(999 * 1001, 0.0f), 1001),
                                     DistanceType::kL2, "vec");
    EXPECT_NE(under.debug_string().find(", index: None }"), std::string::npos);
  }
  auto out = graph.transform(batch_of(int8));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto& parts = out->column_by_name("__ivf_part_id")->as<arrow::UInt32Array>();
  // The partition ids must be 7, 512 and 999, the positions of the peaks.
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(parts.value(static_cast<int64_t>(r)), near[r]) << r;

  // Two-wide vectors against thousand-wide centroids: the width has to be compared before the
  // graph is searched, because the search reads as many values as the centroids have.
  auto narrow = PartitionTransformer(centroids, DistanceType::kL2, "vec")
                    .transform(batch_of(fsl32({1, 2, 3, 4}, 2)));
  ASSERT_FALSE(narrow.has_value());
  EXPECT_NE(narrow.error().message().find("Centroids and vectors have different dimensions"),
            std::string::npos);
}

TEST(TransformTest, ChainsPerQuantizer) {
  auto centroids = fsl32({0, 0, 0, 0, 5, 5, 5, 5}, 4);
  auto data = random_floats(4 * 300, 3);
  auto vectors = fsl32(data, 4);
  auto batch = batch_of(vectors);
  // Reduces each step to its class name by cutting the debug string at the first space or
  // parenthesis. "ResidualTransform" has neither, so the search yields npos and substr returns the
  // whole string. Changing how a debug string begins would break the comparisons below.
  auto chain_names = [](const IvfTransformer& t) {
    std::vector<std::string> out;
    for (const auto& x : t.transformers())
      out.push_back(x->debug_string().substr(0, x->debug_string().find_first_of(" (")));
    return out;
  };
  // Two sub-vectors split the four dimensions into pairs, and four bits allow 16 codewords for
  // each pair, which keeps training on 300 vectors short.
  PQBuildParams p;
  p.num_sub_vectors = 2;
  p.num_bits = 4;
  p.max_iters = 5;
  auto pq = p.build(*vectors).value();

  // Order matters here. Normalisation comes before the finite filter, so the filter sees the
  // values normalisation produced. Residuals need the partition id, so assignment comes before
  // them, and encoding comes last because it replaces the vectors.
  IvfTransformer cos_pq(centroids, DistanceType::kCosine, "vec", pq, std::nullopt);
  EXPECT_EQ(
      chain_names(cos_pq),
      (std::vector<std::string>{"Flatten", "NormalizeTransformer", "KeepFiniteVectors",
                                "PartitionTransformer", "ResidualTransform", "PQTransformer"}));
  // Dot codes the vectors themselves, so there is no residual step. Giving a range adds the
  // partition filter straight after the assignment that writes the ids it reads, so the encoder
  // does not work on rows that are about to be dropped.
  IvfTransformer dot_pq(centroids, DistanceType::kDot, "vec", pq, std::make_pair(0u, 1u));
  EXPECT_EQ(chain_names(dot_pq),
            (std::vector<std::string>{"Flatten", "KeepFiniteVectors", "PartitionTransformer",
                                      "PartitionFilter", "PQTransformer"}));

  // L2 + PQ: the codes are those of the residuals.
  IvfTransformer l2_pq(centroids, DistanceType::kL2, "vec", pq, std::nullopt);
  // The column is already a plain fixed size list, so the leading Flatten step has nothing to
  // unfold and the rows keep their order. All values are finite, so no row is dropped, and the
  // output can be compared with codes computed from the full input.
  auto out = l2_pq.transform(batch).value();
  EXPECT_EQ(names(out), (std::vector<std::string>{"_rowid", "__ivf_part_id", "__pq_code"}));
  // The cast does no check of its own. It relies on the names just compared, which put the
  // partition ids at position 1.
  auto parts = std::static_pointer_cast<const arrow::UInt32Array>(out.column(1));
  // The residuals are recomputed from the ids the chain assigned, so the comparison tests the
  // encoding and not a second, possibly different, assignment. The ids are passed as a raw
  // pointer, which stays valid while the shared pointer above lives.
  auto residuals = compute_residual(*centroids, *vectors, std::nullopt, parts.get()).value();
  EXPECT_TRUE(out.column(2)->equals(*pq.encode(*residuals).value()));

  auto sq = ScalarQuantizer::build(*vectors, 8).value();
  auto sq_out = IvfTransformer(centroids, DistanceType::kL2, "vec", sq, std::nullopt)
                    .transform(batch)
                    .value();
  EXPECT_EQ(names(sq_out), (std::vector<std::string>{"_rowid", "__ivf_part_id", "__sq_code"}));
  // Scalar quantization codes the vectors as they are, even under l2 where product quantization
  // takes residuals.
  EXPECT_TRUE(sq_out.column(2)->equals(*sq.transform(*vectors).value()));

  auto flat_out =
      IvfTransformer(centroids, DistanceType::kL2, "vec", FlatQuantizer{4}, std::nullopt)
          .transform(batch)
          .value();
  EXPECT_EQ(names(flat_out), (std::vector<std::string>{"_rowid", "__ivf_part_id", "flat"}));

  // The quantizer is built in place as the RaBitQ kind, so the type argument names the held kind
  // explicitly instead of leaving it to conversion.
  const Quantizer rq = Quantizer(
      std::in_place_type<RabitQuantizer>,
      RabitQuantizer::build(*fsl32(std::vector<float>(8, 0), 8), RabitRotationType::kFast, 1)
          .value());
  // Both centroids are the same point, so each vector ties between them. The test looks at the
  // column names and not at the ids, which makes the tie harmless.
  auto c8 = fsl32(std::vector<float>(16, 0.5f), 8);
  auto v8 = fsl32(random_floats(8 * 50, 4), 8);
  // Both distances must give the same columns, since the factor columns are written for dot as
  // well as for l2.
  for (auto type : {DistanceType::kL2, DistanceType::kDot}) {
    auto rq_out = IvfTransformer(c8, type, "vec", rq, std::nullopt).transform(batch_of(v8)).value();
    EXPECT_EQ(names(rq_out), (std::vector<std::string>{"_rowid", "__ivf_part_id", "_rabit_codes",
                                                       "__add_factors", "__scale_factors"}));
  }
}

// Each flat kind is taken out of a quantizer value that holds it, with its dimension and distance;
// any other kind is refused by the kind asked for.
TEST(TransformTest, FlatKindsComeOutOfAQuantizerValueOnlyWhenItHoldsThem) {
  auto vectors = fsl32(random_floats(4 * 40, 5), 4);
  // Dimensions 4 and 32 and distances other than the default l2 are used, so a conversion
  // returning a default-made struct would be noticed. The position in the array is what the loop
  // uses to know which conversion should succeed.
  const Quantizer values[] = {FlatQuantizer{4, DistanceType::kCosine},
                              FlatBinQuantizer{32, DistanceType::kHamming},
                              ScalarQuantizer::build(*vectors, 8).value()};
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    auto flat = FlatQuantizer::from_quantizer(values[i]);
    auto bin = FlatBinQuantizer::from_quantizer(values[i]);
    // Index 0 converts to the float kind, index 1 to the binary kind, and index 2, a scalar
    // quantizer, to neither.
    ASSERT_EQ(flat.has_value(), i == 0);
    ASSERT_EQ(bin.has_value(), i == 1);
    if (flat) {
      EXPECT_EQ(flat->dim, 4u);
      EXPECT_EQ(flat->distance_type, DistanceType::kCosine);
    } else {
      EXPECT_EQ(flat.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(flat.error().to_string().find("quantizer is not FlatQuantizer"), std::string::npos)
          << flat.error().to_string();
    }
    if (bin) {
      EXPECT_EQ(bin->dim, 32u);
      EXPECT_EQ(bin->distance_type, DistanceType::kHamming);
    } else {
      EXPECT_EQ(bin.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(bin.error().to_string().find("quantizer is not FlatBinQuantizer"),
                std::string::npos)
          << bin.error().to_string();
    }
  }
  // Packed bit vectors pass through as flat codes too.
  auto bits =
      arrow::FixedSizeListArray::make(
          arrow::Field("item", arrow::DataType::uint8(), true), 4,
          arrow::UInt8Array::from_values(std::vector<uint8_t>{1, 2, 3, 4, 250, 251, 252, 253}))
          .value();
  // One all-zero centroid leaves a single partition to choose, so the test is about the vectors
  // passing through and not about the placement.
  auto centres = arrow::FixedSizeListArray::make(
                     arrow::Field("item", arrow::DataType::uint8(), true), 4,
                     arrow::UInt8Array::from_values(std::vector<uint8_t>{0, 0, 0, 0}))
                     .value();
  // The held quantizer has dimension 32, counted in bits, while the list is 4 bytes wide: 4 * 8 =
  // 32.
  auto out = IvfTransformer(centres, DistanceType::kHamming, "vec", values[1], std::nullopt)
                 .transform(batch_of(bits));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(names(*out), (std::vector<std::string>{"_rowid", "__ivf_part_id", "flat"}));
  // The packed bytes must come out as uint8, without the cast to float that other flat vectors may
  // go through.
  EXPECT_TRUE(out->column(2)->equals(*bits));
}

// A RaBitQ quantizer comes out of a quantizer value whole, rotation and all, whichever rotation
// it was built with.
TEST(TransformTest, RabitQuantizerComesOutOfAQuantizerValueWithItsRotation) {
  auto training = fsl32(random_floats(16 * 40, 9), 16);
  // The two quantizers differ in rotation type and in bit count, so a conversion that assumed
  // either one would fail for the other.
  const RabitQuantizer fast = RabitQuantizer::build(*training, RabitRotationType::kFast, 1).value();
  const RabitQuantizer dense =
      RabitQuantizer::build(*training, RabitRotationType::kMatrix, 2).value();
  for (const RabitQuantizer& held : {fast, dense}) {
    SCOPED_TRACE(static_cast<int>(held.rotation_type));
    auto out = RabitQuantizer::from_quantizer(Quantizer(held));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->rotation_type, held.rotation_type);
    EXPECT_EQ(out->code_dim, held.code_dim);
    EXPECT_EQ(out->num_bits, held.num_bits);
    // The signs and the matrix are both compared for both quantizers, whichever of them a given
    // rotation uses, so losing or mixing up either one shows.
    EXPECT_EQ(out->fast_rotation_signs, held.fast_rotation_signs);
    EXPECT_EQ(out->rotate_mat, held.rotate_mat);
    // The same rotation codes the same vectors to the same bits.
    EXPECT_TRUE(out->quantize(*training).value()->equals(*held.quantize(*training).value()));
  }
}

// Turns a conversion into "no error" or its error and drops the converted value. That gives every
// kind the same function signature, which lets the table below hold the conversions as plain
// function pointers.
template <class Q>
std::optional<TorvoError> error_converting(const Quantizer& q) {
  auto r = Q::from_quantizer(q);
  if (r) return std::nullopt;
  return r.error();
}

// Each trained kind is taken out only of a value holding it, as it was trained; a value of any
// other kind is refused with that kind's own error.
TEST(TransformTest, TrainedKindsComeOutOfAQuantizerValueOnlyWhenItHoldsThem) {
  auto training = fsl32(random_floats(16 * 40, 9), 16);
  const ProductQuantizer pq =
      PQBuildParams{.num_sub_vectors = 4, .num_bits = 4, .max_iters = 2, .codebook = {}}
          .build(*training)
          .value();
  const ScalarQuantizer sq = ScalarQuantizer::build(*training, 8).value();
  const RabitQuantizer rq = RabitQuantizer::build(*training, RabitRotationType::kFast, 1).value();
  // The order of this array is relied on below: the numbers 2, 3 and 4 in the conversion table and
  // in the closing checks are positions in it.
  const Quantizer values[] = {FlatQuantizer{16, DistanceType::kL2},
                              FlatBinQuantizer{16, DistanceType::kHamming}, pq, sq, rq};
  struct Conversion {
    size_t holds;  // the index of the kind in the quantizer value
    std::optional<TorvoError> (*convert)(const Quantizer&);
    TorvoErrorKind kind;
    std::string text;
  };
  // The product and scalar kinds refuse with kIndex, the RaBitQ kind with kInvalidInput, so a
  // caller that branches on the error kind cannot treat the three alike.
  const Conversion conversions[] = {
      {2, &error_converting<ProductQuantizer>, TorvoErrorKind::kIndex,
       "Expect to be a ProductQuantizer"},
      {3, &error_converting<ScalarQuantizer>, TorvoErrorKind::kIndex,
       "Expect to be a ScalarQuantizer"},
      {4, &error_converting<RabitQuantizer>, TorvoErrorKind::kInvalidInput,
       "Cannot convert non-RabitQuantizer to RabitQuantizer"},
  };
  for (const auto& c : conversions) {
    // Three conversions over five values make 15 pairs, of which three succeed: the ones where the
    // position equals the held kind.
    for (size_t i = 0; i < std::size(values); ++i) {
      SCOPED_TRACE(c.text + " of kind " + std::to_string(i));
      auto error = c.convert(values[i]);
      ASSERT_EQ(!error.has_value(), i == c.holds);
      if (!error) continue;
      EXPECT_EQ(error->kind(), c.kind);
      EXPECT_NE(error->to_string().find(c.text), std::string::npos) << error->to_string();
    }
  }
  // The trained state is compared too, because a value of the right kind with its codebook or
  // bounds lost would still pass the loop above.
  EXPECT_EQ(ProductQuantizer::from_quantizer(values[2])->codebook, pq.codebook);
  const ScalarQuantizer sq_out = ScalarQuantizer::from_quantizer(values[3]).value();
  EXPECT_EQ(std::make_pair(sq_out.lo, sq_out.hi), std::make_pair(sq.lo, sq.hi));
}

TEST(TransformTest, ResidualErrors) {
  // One centroid of width 8 against one vector of width 16.
  auto c8 = fsl32(std::vector<float>(8, 0), 8);
  auto v16 = fsl32(std::vector<float>(16, 0), 16);
  EXPECT_EQ(
      compute_residual(*c8, *v16, std::nullopt, nullptr).error().message(),
      "Compute residual vector: centroid and vector length mismatch: centroid: 8, vector: 16");
  // The doubles have the right width, so the check that fails is the one on element types.
  std::vector<double> d(8, 0);
  auto v64 = fixed_size_list_from_values<double>(d, 8).value();
  EXPECT_EQ(compute_residual(*c8, *v64, std::nullopt, nullptr).error().message(),
            "Compute residual vector: centroids and vector type mismatch: centroid: Float32, "
            "vector: Float64");
  // A partition id without a centroid is refused rather than read out of bounds.
  auto ids = arrow::UInt32Array::from_values(std::vector<uint32_t>{5});
  EXPECT_FALSE(compute_residual(*c8, *fsl32(std::vector<float>(8, 1), 8), std::nullopt, ids.get())
                   .has_value());
  // Neither partition ids nor a distance type to find them by; fewer ids than vectors.
  auto neither = compute_residual(*c8, *fsl32(std::vector<float>(8, 1), 8), std::nullopt, nullptr);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().message(), "provide either partitions or distance type");
  // Sixteen values at width 8 are two centroids, which makes the id 1 valid. The count is then the
  // one thing wrong: two vectors with one id.
  auto c16 = fsl32(std::vector<float>(16, 0), 8);
  auto one_id = arrow::UInt32Array::from_values(std::vector<uint32_t>{1});
  auto short_ids =
      compute_residual(*c16, *fsl32(std::vector<float>(16, 1), 8), std::nullopt, one_id.get());
  ASSERT_FALSE(short_ids.has_value());
  EXPECT_EQ(short_ids.error().message(),
            "Compute residual vector: 2 vectors but only 1 partition ids");
  // The transformer does not place vectors itself. A batch that has vectors but no partition ids
  // is an error, so the assignment has to run earlier in a chain.
  auto batch = batch_of(fsl32(std::vector<float>(8, 1), 8));
  EXPECT_EQ(ResidualTransform(c8, "vec").transform(batch).error().message(),
            "Compute residual vector: partition id column not found: __ivf_part_id");
}

// Copies the viewed values into an owning vector that can be compared with an expected one. The
// span must still point into a living array at the call, so callers keep the batch in a variable.
std::vector<float> as_vector(std::span<const float> s) { return {s.begin(), s.end()}; }

// Int8 vectors leave as Float32 residuals under a field of the same name and nullability; a batch
// already coded passes as it is, even without partition ids; the differences are exact.
TEST(TransformTest, ResidualsOfEveryKindOfBatch) {
  // Centroid 0 is (0.5, 4) and centroid 3 is (7, -7); the two between them are zero. With ids 0
  // and 3, a residual taken against the wrong centroid gives visibly different numbers.
  auto centroids = fsl32({0.5f, 4.0f, 0, 0, 0, 0, 7, -7}, 2);
  auto parts = arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 3});
  // Adds the partition ids and declares the vector field non-nullable, unlike the helper's
  // default, so a transformer that rebuilt the field with default settings would be caught. It
  // fits batches of two rows, the length of the ids.
  auto with_parts = [&](const arrow::RecordBatch& b) {
    return arrow::RecordBatch::make(
               arrow::Schema::make(
                   {b.schema()->field(0), arrow::Field("vec", b.column(1)->type(), false),
                    arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true)},
                   b.schema()->metadata()),
               {b.column(0), b.column(1), parts})
        .value();
  };
  const ResidualTransform residual(centroids, "vec");
  EXPECT_EQ(residual.debug_string(), "ResidualTransform");

  // Row 0 is (1.5 - 0.5, 2 - 4) = (1, -2), and row 1 equals its centroid, which leaves zeros.
  auto floats = residual.transform(with_parts(batch_of(fsl32({1.5f, 2.0f, 7, -7}, 2)))).value();
  EXPECT_EQ(as_vector(list_values<float>(floats.column(1)->as<arrow::FixedSizeListArray>())),
            (std::vector<float>{1.0f, -2.0f, 0, 0}));

  // Widened to float, (1,2) - (0.5,4) is (0.5, -2) and (9,-9) - (7,-7) is (2, -2). The results are
  // exact in binary, so they can be compared with ==.
  auto int8 = two_vectors<arrow::Int8Array, int8_t>({1, 2, 9, -9});
  auto widened = residual.transform(with_parts(batch_of(int8))).value();
  EXPECT_EQ(names(widened), (std::vector<std::string>{"_rowid", "vec", "__ivf_part_id"}));
  EXPECT_EQ(widened.schema()->field(1).type().to_string(), fsl32({0, 0}, 2)->type().to_string());
  EXPECT_FALSE(widened.schema()->field(1).nullable());
  EXPECT_EQ(widened.schema()->metadata().at("k"), "v");
  EXPECT_EQ(as_vector(list_values<float>(widened.column(1)->as<arrow::FixedSizeListArray>())),
            (std::vector<float>{0.5f, -2.0f, 2, -2}));

  // This batch has neither vectors nor partition ids. It passes because the presence of a code
  // column is looked at before the other columns are required.
  auto coded = arrow::RecordBatch::make(
                   arrow::Schema::make({arrow::Field("__pq_code", arrow::DataType::uint8(), true)}),
                   {arrow::UInt8Array::from_values(std::vector<uint8_t>{1})})
                   .value();
  EXPECT_TRUE(residual.transform(coded).value().equals(coded));

  // No vectors and no ids give an empty list that still has width 2, so the type stays usable for
  // later steps.
  auto none = compute_residual(*centroids, *fsl32({}, 2), std::nullopt,
                               arrow::UInt32Array::from_values(std::vector<uint32_t>{}).get())
                  .value();
  EXPECT_EQ(none->length(), 0);
  EXPECT_EQ(none->list_size(), 2);
  // Without partition ids each vector is taken against its nearest centroid.
  auto nearest =
      compute_residual(*centroids, *fsl32({7, -7, 0.5f, 4.0f}, 2), DistanceType::kL2, nullptr)
          .value();
  EXPECT_EQ(as_vector(list_values<float>(*nearest)), (std::vector<float>{0, 0, 0, 0}));
}

// The normaliser's refusal of integer vectors comes back as it is; a named output column is
// appended, nullable, and the input stays.
TEST(TransformTest, NormalizeIntoAnOutputColumnAndRefuseIntegers) {
  auto ints = arrow::Int32Array::from_values(std::vector<int32_t>{3, 4});
  auto int_vectors =
      arrow::FixedSizeListArray::make(arrow::Field("item", ints->type(), true), 2, ints).value();
  auto refused = NormalizeTransformer("vec").transform(batch_of(int_vectors));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kArrow);
  EXPECT_NE(refused.error().to_string().find("Normalize only supports float array, got: Int32"),
            std::string::npos)
      << refused.error().to_string();

  auto out =
      NormalizeTransformer("vec", "unit").transform(batch_of(fsl32({3, 4, 0, 0}, 2))).value();
  EXPECT_EQ(names(out), (std::vector<std::string>{"_rowid", "vec", "unit"}));
  EXPECT_TRUE(out.schema()->field(2).nullable());
  // The input still holds 3 and not 0.6: with an output name the normalised copy goes elsewhere.
  EXPECT_EQ(list_values<float>(out.column(1)->as<arrow::FixedSizeListArray>())[0], 3.0f);
  // Index 1 is the second value of the first row, 4 / 5 = 0.8.
  EXPECT_FLOAT_EQ(list_values<float>(out.column(2)->as<arrow::FixedSizeListArray>())[1], 0.8f);
  // An untrained quantizer is enough here, since the debug string is made from the column names
  // alone.
  EXPECT_EQ(PQTransformer("vec", ProductQuantizer{}).debug_string(),
            "PQTransformer(input=vec, output=__pq_code)");
}

// Placed batches pass; an empty batch has an empty id column and a loss of -0; Int8 vectors are
// placed as floats, element types that do not pair are refused; the filter keeps its range in
// order.
TEST(TransformTest, PartitionAssignmentEdges) {
  auto centroids = fsl32({0, 0, 10, 10}, 2);
  const PartitionTransformer assign(centroids, DistanceType::kL2, "vec");
  auto placed = assign.transform(batch_of(fsl32({1, 1}, 2))).value();
  // The second pass sees the id column and returns the batch as it is.
  EXPECT_TRUE(assign.transform(placed).value().equals(placed));

  auto empty = assign.transform(batch_of(fsl32({}, 2))).value();
  EXPECT_EQ(empty.column_by_name("__ivf_part_id")->length(), 0);
  // The loss of no rows is written with its sign. Read as a number it equals zero, but a text
  // comparison with "0" would fail.
  EXPECT_EQ(empty.schema()->metadata().at("_loss"), "-0");

  auto int8 =
      assign.transform(batch_of(two_vectors<arrow::Int8Array, int8_t>({9, 9, 1, 0}))).value();
  // (9,9) is at squared distance 2 from (10,10) and 162 from the origin, so it goes to partition
  // 1; (1,0) goes to partition 0.
  const auto& int8_ids = int8.column_by_name("__ivf_part_id")->as<arrow::UInt32Array>();
  EXPECT_EQ(int8_ids.value(0), 1u);
  EXPECT_EQ(int8_ids.value(1), 0u);
  // Half precision centroids with Float32 vectors are refused, while the Int8 vectors above were
  // accepted against Float32 centroids: the widening covers particular pairs and is not a general
  // cast.
  auto halves = fixed_size_list_from_values<linalg::f16>(
                    {linalg::f16::from_float(0), linalg::f16::from_float(0)}, 2)
                    .value();
  auto mixed =
      PartitionTransformer(halves, DistanceType::kL2, "vec").transform(batch_of(fsl32({1, 1}, 2)));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().message().find("Centroids and vectors have incompatible types"),
            std::string::npos);

  std::vector<uint32_t> part_ids{4, 2, 5, 3, 1};
  auto parted =
      arrow::RecordBatch::make(
          arrow::Schema::make({arrow::Field("__ivf_part_id", arrow::DataType::uint32(), true)}),
          {arrow::UInt32Array::from_values(part_ids)})
          .value();
  // The range holds 2, 3 and 4. The id 5 sits on the excluded upper bound and 1 lies below the
  // range; the rest keep their input order 4, 2, 3 and are not sorted.
  auto kept = PartitionFilter("__ivf_part_id", {2, 5}).transform(parted).value();
  std::vector<uint32_t> got;
  for (int64_t r = 0; r < kept.num_rows(); ++r)
    got.push_back(kept.column(0)->as<arrow::UInt32Array>().value(r));
  EXPECT_EQ(got, (std::vector<uint32_t>{4, 2, 3}));
  // Equal bounds form an empty range, so even id 3 is dropped. The result is a batch of no rows
  // with the full schema, not an error.
  auto none = PartitionFilter("__ivf_part_id", {3, 3}).transform(parted).value();
  EXPECT_EQ(none.num_rows(), 0);
  EXPECT_EQ(none.schema()->to_string(), parted.schema()->to_string());
}

// Coded batches pass the code transforms; SQ takes float vectors only; the finite filter passes
// batches without its column and batches of no rows.
TEST(TransformTest, QuantizerTransformsOnCodedAndOddBatches) {
  auto vectors = fsl32(random_floats(4 * 20, 5), 4);
  PQBuildParams p;
  p.num_sub_vectors = 2;
  p.num_bits = 4;
  p.max_iters = 2;
  // Encoding takes the vector column away, so a second pass can work only if the transformer looks
  // for its own output column before asking for its input.
  const PQTransformer pq("vec", p.build(*vectors).value());
  auto coded = pq.transform(batch_of(vectors)).value();
  EXPECT_EQ(names(coded), (std::vector<std::string>{"_rowid", "__pq_code"}));
  EXPECT_TRUE(pq.transform(coded).value().equals(coded));

  const SQTransformer sq("vec", ScalarQuantizer::build(*vectors, 8).value());
  auto sq_coded = sq.transform(batch_of(vectors)).value();
  EXPECT_EQ(names(sq_coded), (std::vector<std::string>{"_rowid", "__sq_code"}));
  // Integer vectors get as far as the scalar quantizer and are turned down there by element type,
  // although the column name and the list shape are right.
  auto ints = two_vectors<arrow::Int32Array, int32_t>({1, 2, 3, 4});
  EXPECT_EQ(sq.transform(batch_of(ints)).error().message(), "unsupported data type: Int32");

  // A missing column means there is nothing to filter, so the batch passes unchanged instead of
  // failing as it does in the normaliser.
  auto other = batch_of(vectors, "other");
  EXPECT_TRUE(KeepFiniteVectors("vec").transform(other).value().equals(other));
  auto no_rows = batch_of(fsl32({}, 4));
  EXPECT_TRUE(KeepFiniteVectors("vec").transform(no_rows).value().equals(no_rows));
}

// Vectors of 8 `T` values made from floats.
template <class T>
FslPtr typed_vectors(const std::vector<float>& values) {
  // Half floats are made through from_float while the other types take a plain cast. The choice is
  // made at compile time, so each instantiation compiles just the branch that suits its type. The
  // number of values has to be a multiple of 8.
  std::vector<T> typed;
  for (float x : values) {
    if constexpr (std::is_same_v<T, linalg::f16>) {
      typed.push_back(linalg::f16::from_float(x));
    } else {
      typed.push_back(static_cast<T>(x));
    }
  }
  return fixed_size_list_from_values<T>(typed, 8).value();
}

// Three vectors of 8 values, the middle one null over finite values that would place and code
// like any other vector's.
template <class T>
FslPtr middle_null(const std::vector<float>& values) {
  // The new list shares the child values and changes only the validity, so the null row still has
  // real numbers beneath it. A step that ignored validity would produce a believable partition or
  // code for it, which the null checks then expose. The length is given as 3, so 24 values are
  // needed.
  auto plain = typed_vectors<T>(values);
  return arrow::FixedSizeListArray::make(plain->value_field(), 8, plain->values(), 3,
                                         arrow::NullBuffer::from_bools({true, false, true}))
      .value();
}

// A null vector stays null in everything the chain makes of it (its partition, its cast, its
// residual, its code and factors) when the finite-vector filter is left out of the chain; the
// whole chain drops its row.
TEST(TransformTest, ANullVectorStaysNullInWhatEveryChainMakesOfIt) {
  const std::vector<float> values = random_floats(8 * 3, 21, 0.5f, 4.5f);
  auto training = fsl32(random_floats(8 * 300, 22, 0.0f, 5.0f), 8);
  // Sixteen values at width 8 are two centroids, one all zeros and the other all fives.
  std::vector<float> two(16, 0.0f);
  std::fill(two.begin() + 8, two.end(), 5.0f);
  // Eight bits mean 256 codewords for each sub-vector, which is why the training set has 300
  // vectors.
  const ProductQuantizer pq =
      PQBuildParams{.num_sub_vectors = 2, .num_bits = 8, .max_iters = 2, .codebook = {}}
          .build(*training)
          .value();
  const Quantizer sq = ScalarQuantizer::build(*training, 8).value();
  const Quantizer rq = RabitQuantizer::build(*training, RabitRotationType::kFast, 1).value();
  struct Case {
    const char* what;
    FslPtr centroids;
    FslPtr vectors;
    DistanceType type;
    Quantizer quantizer;
  };
  // Centroids are given in the same element type as the vectors. The cases together cover the
  // casts of flat vectors, normalisation, residuals, all the code kinds here and the RaBitQ
  // factors.
  const std::vector<Case> cases = {
      {"flat float", fsl32(two, 8), middle_null<float>(values), DistanceType::kL2,
       FlatQuantizer{8}},
      {"flat half", typed_vectors<linalg::f16>(two), middle_null<linalg::f16>(values),
       DistanceType::kL2, FlatQuantizer{8}},
      {"flat double", typed_vectors<double>(two), middle_null<double>(values), DistanceType::kDot,
       FlatQuantizer{8}},
      {"flat cosine", fsl32(two, 8), middle_null<float>(values), DistanceType::kCosine,
       FlatQuantizer{8}},
      {"pq residuals", fsl32(two, 8), middle_null<float>(values), DistanceType::kL2, pq},
      {"pq dot", fsl32(two, 8), middle_null<float>(values), DistanceType::kDot, pq},
      {"sq", fsl32(two, 8), middle_null<float>(values), DistanceType::kL2, sq},
      {"rabitq l2", fsl32(two, 8), middle_null<float>(values), DistanceType::kL2, rq},
      {"rabitq dot", fsl32(two, 8), middle_null<float>(values), DistanceType::kDot, rq},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const IvfTransformer chain(c.centroids, c.type, "vec", c.quantizer, std::nullopt);
    arrow::RecordBatch out = batch_of(c.vectors);
    for (const auto& t : chain.transformers()) {
      // The finite filter would drop the null row at once and leave nothing to follow. It is
      // recognised by its class, so the loop does not depend on its position in the chain.
      if (dynamic_cast<const KeepFiniteVectors*>(t.get()) != nullptr) continue;
      auto next = t->transform(out);
      ASSERT_TRUE(next.has_value()) << t->debug_string() << ": " << next.error().to_string();
      out = *next;
    }
    ASSERT_EQ(out.num_rows(), 3);
    // Counting starts at 1 because column 0 is the row id, which is present for every row, null
    // vector or not.
    for (int i = 1; i < out.num_columns(); ++i) {
      SCOPED_TRACE(out.schema()->field(i).name());
      const auto& column = *out.column(i);
      // Exactly one null, at row 1, is required. The check on the neighbours rules out a null mask
      // that has shifted.
      EXPECT_EQ(column.null_count(), 1);
      EXPECT_TRUE(column.is_null(1));
      EXPECT_TRUE(column.is_valid(0) && column.is_valid(2));
    }
    // Run as a whole, the chain includes the filter, so two rows remain. The second has id 102,
    // which shows that the row removed was the middle one.
    auto whole = chain.transform(batch_of(c.vectors));
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    ASSERT_EQ(whole->num_rows(), 2);
    EXPECT_EQ(whole->column(0)->as<arrow::UInt64Array>().value(1), 102u);
    // With the null row gone, no output column may hold a null of its own making.
    for (int i = 1; i < whole->num_columns(); ++i) EXPECT_EQ(whole->column(i)->null_count(), 0);
  }
}

}  // namespace
}  // namespace torvo::index
