#include "torvo/index/vector/builder/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

using testing::fsl32;

// Three partitions of 2-d float vectors around (0, 0), (10, 0) and (0, 10); `empty` of them
// loads no rows. The same change must come out whether the vectors are the stored ones or taken
// from the table by row id.
struct Layout {
  std::vector<std::vector<std::pair<uint64_t, std::vector<float>>>> stored{3};
  std::optional<size_t> empty;
  bool empty_as_batch = false;  // a batch of no rows rather than no batch

  IvfPartitionRows rows() const {
    return [this](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
      std::vector<uint64_t> ids;
      std::vector<float> values;
      if (empty != p) {
        for (const auto& [id, v] : stored[p]) {
          ids.push_back(id);
          values.insert(values.end(), v.begin(), v.end());
        }
      } else if (!empty_as_batch) {
        return std::vector<arrow::RecordBatch>{};
      }
      auto list = fsl32(values, 2);
      auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                         arrow::Field("flat", list->type(), true)});
      return std::vector<arrow::RecordBatch>{
          arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), list}).value()};
    };
  }
  IvfRowTake take() const {
    return [this](const std::vector<uint64_t>& ids) -> Result<IvfRowVectors> {
      std::map<uint64_t, std::vector<float>> table;
      for (size_t p = 0; p < stored.size(); ++p) {
        if (empty == p) continue;
        for (const auto& [id, v] : stored[p]) table[id] = v;
      }
      IvfRowVectors out;
      std::vector<float> values;
      for (uint64_t id : ids) {
        out.ids.push_back(id);
        values.insert(values.end(), table.at(id).begin(), table.at(id).end());
      }
      out.vectors = fsl32(values, 2);
      return out;
    };
  }
};

// slot, row id, vector of every arriving row
using Placed = std::multiset<std::tuple<size_t, uint64_t, std::vector<float>>>;
// The two halves of a split come out in either order (the training starts at random): the lower
// centroid is given the split partition's slot `p`, and the rows follow their centroid.
Placed placed_of(const IvfLayoutChange& change, std::optional<size_t> split,
                 std::vector<float>* centroids) {
  const auto c = list_values<float>(*change.centroids);
  centroids->assign(c.begin(), c.end());
  const size_t last = change.arriving.size() - 1;
  const bool swap = split && std::lexicographical_compare(centroids->begin() + 2 * last,
                                                          centroids->begin() + 2 * last + 2,
                                                          centroids->begin() + 2 * *split,
                                                          centroids->begin() + 2 * *split + 2);
  if (swap) {
    std::swap_ranges(centroids->begin() + 2 * *split, centroids->begin() + 2 * *split + 2,
                     centroids->begin() + 2 * last);
  }
  auto slot_of = [&](size_t s) { return !swap ? s : s == last ? *split : s == *split ? last : s; };
  Placed out;
  for (size_t s = 0; s < change.arriving.size(); ++s) {
    for (const auto& b : change.arriving[s]) {
      const auto& ids = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
      const auto values =
          list_values<float>(b.column_by_name("flat")->as<arrow::FixedSizeListArray>());
      const auto& parts = b.column_by_name("__ivf_part_id")->as<arrow::UInt32Array>();
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        // Every moved row carries the partition it joins.
        EXPECT_EQ(parts.value(i), s) << "row " << ids.value(i);
        auto v = values.subspan(static_cast<size_t>(i) * 2, 2);
        out.emplace(slot_of(s), ids.value(i), std::vector<float>(v.begin(), v.end()));
      }
    }
  }
  return out;
}

// Partition sizes of another count than the model's partitions are refused, with or without
// centroids, rather than read as a layout needing no change.
TEST(IvfAdjustmentTest, SizesOfAnotherCountThanThePartitionsAreRefused) {
  const Quantizer flat = FlatQuantizer{2, DistanceType::kL2};
  Layout layout;
  IvfModel with_centroids;
  with_centroids.centroids = fsl32({0, 0, 10, 0, 0, 10}, 2);
  IvfModel without_centroids;
  without_centroids.offsets = {0, 6};
  without_centroids.lengths = {6, 6};
  struct Case {
    const IvfModel* model;
    std::vector<uint64_t> sizes;
  };
  for (const Case& c : {Case{&with_centroids, {6, 6}}, Case{&with_centroids, {}},
                        Case{&with_centroids, {6, 6, 6, 6}}, Case{&without_centroids, {6}},
                        Case{&without_centroids, {6, 6, 6}}}) {
    SCOPED_TRACE(c.sizes.size());
    auto planned = plan_ivf_adjustment(*c.model, c.sizes, layout.rows(), DistanceType::kL2,
                                       {UINT64_MAX, 0}, flat, layout.take());
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_NE(planned.error().to_string().find("partition sizes were given for an IVF model"),
              std::string::npos)
        << planned.error().to_string();
  }
  // Matching counts with nothing to change stay as they are.
  auto same = plan_ivf_adjustment(with_centroids, {6, 6, 6}, layout.rows(), DistanceType::kL2,
                                  {UINT64_MAX, 0}, flat, layout.take());
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_FALSE(same->has_value());
}

// A partition that loads no rows, joined, split, or read as a neighbour of the one split, gives
// without a row lookup the change it gives with one.
TEST(IvfAdjustmentTest, APartitionThatLoadsNoRowsIsAdjustedAsWithARowLookup) {
  IvfModel model;
  model.centroids = fsl32({0, 0, 10, 0, 0, 10}, 2);
  const Quantizer flat = FlatQuantizer{2, DistanceType::kL2};
  Layout layout;
  const float spread[6][2] = {{-1, 0}, {1, 0}, {-2, 0}, {2, 0}, {-3, 0}, {3, 0}};
  for (uint64_t i = 0; i < 6; ++i) {
    layout.stored[0].push_back({i, {spread[i][0], spread[i][1]}});
    layout.stored[1].push_back({10 + i, {10.0f + spread[i][0], spread[i][1]}});
    layout.stored[2].push_back({20 + i, {spread[i][1], 10.0f + spread[i][0]}});
  }
  struct Case {
    const char* name;
    size_t empty;
    std::vector<uint64_t> sizes;
    IvfAdjustThresholds thresholds;
    size_t slots;
    std::optional<size_t> split;  // the partition whose halves may come out in either order
  };
  const std::vector<Case> cases = {
      {"join of the empty partition", 1, {6, 0, 6}, {UINT64_MAX, 3}, 2, std::nullopt},
      {"split beside an empty neighbour", 1, {6, 0, 5}, {5, 0}, 4, 0},
      {"split of a partition whose rows are gone", 0, {6, 5, 5}, {5, 0}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool as_batch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_batch ? ", a batch of no rows" : ", no batch"));
      layout.empty = c.empty;
      layout.empty_as_batch = as_batch;
      auto looked_up = plan_ivf_adjustment(model, c.sizes, layout.rows(), DistanceType::kL2,
                                           c.thresholds, flat, layout.take());
      ASSERT_TRUE(looked_up.has_value()) << looked_up.error().to_string();
      ASSERT_TRUE(looked_up->has_value());
      auto stored = plan_ivf_adjustment(model, c.sizes, layout.rows(), DistanceType::kL2,
                                        c.thresholds, flat, IvfRowTake{});
      ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
      ASSERT_TRUE(stored->has_value());
      const IvfLayoutChange& want = **looked_up;
      const IvfLayoutChange& got = **stored;
      EXPECT_EQ(got.source.size(), c.slots);
      EXPECT_EQ(got.source, want.source);
      EXPECT_EQ(got.leaving, want.leaving);
      EXPECT_EQ(got.dropped, want.dropped);
      std::vector<float> got_centroids, want_centroids;
      ASSERT_EQ(got.arriving.size(), want.arriving.size());
      EXPECT_EQ(placed_of(got, c.split, &got_centroids), placed_of(want, c.split, &want_centroids));
      EXPECT_EQ(got_centroids, want_centroids);
    }
  }
}

// A vector no distance ranks (NaN or infinite values; under cosine one of zero length, which
// gets no code) is placed by no split or join: one in the partition rebuilt is left out (and
// counted so), one in a neighbour stays where it is stored, so a search probing that partition
// meets it as before; every other row still lands in exactly one slot.
TEST(IvfAdjustmentTest, AVectorThatCannotBeRankedIsLeftWhereItIsStored) {
  IvfModel model;
  model.centroids = fsl32({1, 0, 0, 1, -1, 0}, 2);
  const float tilt[6] = {-0.3f, 0.3f, -0.2f, 0.2f, -0.1f, 0.1f};
  constexpr uint64_t kOdd = 99;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    DistanceType dt;
    std::vector<float> odd;  // the vector no distance ranks
    size_t odd_in;
    std::vector<uint64_t> sizes;
    IvfAdjustThresholds thresholds;
    size_t rebuilt;  // the partition split or joined
    uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {"split, zero row in the partition split",
       DistanceType::kCosine,
       {0, 0},
       0,
       {7, 6, 6},
       {6, 0},
       0,
       1},
      {"split, zero row in a neighbour", DistanceType::kCosine, {0, 0}, 1, {7, 6, 6}, {6, 0}, 0, 0},
      {"join, zero row in the partition joined",
       DistanceType::kCosine,
       {0, 0},
       0,
       {2, 6, 6},
       {UINT64_MAX, 3},
       0,
       1},
      {"split, NaN row in the partition split",
       DistanceType::kL2,
       {nan, 1},
       0,
       {7, 6, 6},
       {6, 0},
       0,
       1},
      {"split, NaN row in a neighbour", DistanceType::kL2, {nan, 1}, 1, {7, 6, 6}, {6, 0}, 0, 0},
      {"split, infinite row in a neighbour",
       DistanceType::kL2,
       {inf, 0},
       2,
       {7, 6, 6},
       {6, 0},
       0,
       0},
      {"split, NaN row in a neighbour, dot",
       DistanceType::kDot,
       {1, nan},
       1,
       {7, 6, 6},
       {6, 0},
       0,
       0},
      {"join, NaN row in the partition joined",
       DistanceType::kL2,
       {nan, nan},
       0,
       {2, 6, 6},
       {UINT64_MAX, 3},
       0,
       1},
  };
  for (const Case& c : cases) {
    const Quantizer flat = FlatQuantizer{2, c.dt};
    Layout layout;
    for (uint64_t i = 0; i < 6; ++i) {
      layout.stored[0].push_back({i, {1.0f, tilt[i]}});
      layout.stored[1].push_back({10 + i, {tilt[i], 1.0f}});
      layout.stored[2].push_back({20 + i, {-1.0f, tilt[i]}});
    }
    layout.stored[c.odd_in].push_back({kOdd, c.odd});
    for (const bool looked_up : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (looked_up ? ", rows taken by id" : ", stored rows"));
      auto planned = plan_ivf_adjustment(model, c.sizes, layout.rows(), c.dt, c.thresholds, flat,
                                         looked_up ? layout.take() : IvfRowTake{});
      if (!planned || !*planned) {
        ADD_FAILURE() << (planned ? "no change" : planned.error().to_string());
        continue;
      }
      const IvfLayoutChange& change = **planned;
      EXPECT_EQ(change.dropped, c.dropped);
      std::multiset<uint64_t> arrived;
      for (const auto& slot : change.arriving) {
        for (const auto& b : slot) {
          const auto& ids = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
          for (int64_t i = 0; i < b.num_rows(); ++i) arrived.insert(ids.value(i));
        }
      }
      std::multiset<uint64_t> left;
      for (const auto& slot : change.leaving) left.insert(slot.begin(), slot.end());
      EXPECT_EQ(arrived.count(kOdd), 0u);
      EXPECT_EQ(left.count(kOdd), 0u);
      // The rebuilt partition's other rows all arrive once; a neighbour's arrive iff they left.
      for (size_t q = 0; q < layout.stored.size(); ++q) {
        for (const auto& [id, v] : layout.stored[q]) {
          if (id == kOdd) continue;
          EXPECT_EQ(arrived.count(id), q == c.rebuilt ? 1u : left.count(id)) << "row " << id;
        }
      }
    }
  }
}

// Without a table to take rows from, the stored rows must be flat ones: rows of another storage
// want the table, and flat rows that are not whole name the column at fault.
TEST(IvfAdjustmentTest, StoredRowsWithoutTheirVectorsNameWhatIsMissing) {
  const auto ids = arrow::UInt64Array::from_values(std::vector<uint64_t>{4, 9});
  const arrow::ArrayRef vectors = fsl32({0, 1, 2, 3}, 2);
  const arrow::ArrayRef codes = arrow::Int32Array::from({1, 2});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, arrow::ArrayRef>> columns;
    std::string error;   // empty: the rows load
    bool empty = false;  // the batch keeps its columns but none of its rows
  };
  const std::vector<Case> cases = {
      {"flat rows", {{"_rowid", ids}, {"flat", vectors}}, ""},
      {"no flat rows", {{"_rowid", ids}, {"flat", vectors}}, "", true},
      {"rows of another storage",
       {{"_rowid", ids}, {"__pq_code", vectors}},
       "dataset not set before split partition"},
      {"no rows of another storage",
       {{"_rowid", ids}, {"__pq_code", vectors}},
       "dataset not set before split partition",
       true},
      {"flat rows without row ids",
       {{"flat", vectors}},
       "flat partition rows lack a UInt64 _rowid"},
      {"flat rows with other row ids",
       {{"_rowid", codes}, {"flat", vectors}},
       "flat partition rows lack a UInt64 _rowid"},
      {"flat values that are no vectors",
       {{"_rowid", ids}, {"flat", codes}},
       "flat partition rows hold flat as Int32, not a fixed-size list of Float32 or UInt8 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> arrays;
    for (const auto& [name, array] : c.columns) {
      fields.emplace_back(name, array->type(), true);
      arrays.push_back(c.empty ? array->slice(0, 0) : array);
    }
    auto batch = arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), arrays);
    ASSERT_TRUE(batch.has_value());
    const IvfPartitionRows rows = [&](uint64_t) -> Result<std::vector<arrow::RecordBatch>> {
      return std::vector<arrow::RecordBatch>{*batch};
    };
    auto got = load_partition_vectors(rows, 0, IvfRowTake{});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->ids, (c.empty ? std::vector<uint64_t>{} : std::vector<uint64_t>{4, 9}));
      EXPECT_EQ(got->vectors->length(), c.empty ? 0 : 2);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
  }
}

// Flat rows loaded without the table come as a take gives them: in ascending row ids, whatever
// order the partition's batches hold, a row stored with several vectors keeping each of them.
TEST(IvfAdjustmentTest, FlatRowsWithoutATakeComeInRowIdOrder) {
  auto batch_of = [](std::vector<uint64_t> ids, std::vector<float> values) {
    const arrow::ArrayRef id_array = arrow::UInt64Array::from_values(ids);
    const arrow::ArrayRef flat = fsl32(values, 1);
    return *arrow::RecordBatch::make(
        arrow::Schema::make({arrow::Field("_rowid", id_array->type(), true),
                             arrow::Field("flat", flat->type(), true)}),
        {id_array, flat});
  };
  const IvfPartitionRows rows = [&](uint64_t) -> Result<std::vector<arrow::RecordBatch>> {
    return std::vector<arrow::RecordBatch>{batch_of({9, 3}, {90, 30}),
                                           batch_of({5, 3, 9}, {50, 31, 91})};
  };
  auto got = load_partition_vectors(rows, 0, IvfRowTake{});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->ids, (std::vector<uint64_t>{3, 3, 5, 9, 9}));
  const auto values = list_values<float>(*got->vectors);
  EXPECT_EQ(std::vector<float>(values.begin(), values.end()),
            (std::vector<float>{30, 31, 50, 90, 91}));
}

// A Float64 model is split and joined on its own values: the rows below sit nearer one centroid
// than another by less than single precision tells apart, and each must go to the nearer one.
// The partitions store their rows as flat storage does, in single precision; the vectors placed
// are the table's.
TEST(IvfAdjustmentTest, AFloat64ModelPlacesRowsByTheirDoubleDistances) {
  using Rows = std::vector<std::vector<std::pair<uint64_t, double>>>;  // dim 1, per partition
  auto one_d = [](const std::vector<double>& v) {
    return fixed_size_list_from_values<double>(v, 1).value();
  };
  auto batches_of = [](const Rows& stored) -> IvfPartitionRows {
    return [stored](uint64_t p) -> Result<std::vector<arrow::RecordBatch>> {
      std::vector<uint64_t> ids;
      std::vector<float> values;
      for (const auto& [id, x] : stored[p]) {
        ids.push_back(id);
        values.push_back(static_cast<float>(x));
      }
      auto list = fsl32(values, 1);
      auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                         arrow::Field("flat", list->type(), true)});
      return std::vector<arrow::RecordBatch>{
          arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), list}).value()};
    };
  };
  auto take_of = [&](const Rows& stored) -> IvfRowTake {
    return [&, stored](const std::vector<uint64_t>& ids) -> Result<IvfRowVectors> {
      std::map<uint64_t, double> table;
      for (const auto& part : stored) {
        for (const auto& [id, x] : part) table[id] = x;
      }
      IvfRowVectors out;
      std::vector<double> values;
      for (uint64_t id : ids) {
        out.ids.push_back(id);
        values.push_back(table.at(id));
      }
      out.vectors = one_d(values);
      return out;
    };
  };
  const Quantizer flat = FlatQuantizer{1, DistanceType::kL2};
  struct Case {
    const char* name;
    std::vector<double> centroids;
    Rows stored;
    std::vector<uint64_t> sizes;
    IvfAdjustThresholds thresholds;
    uint64_t row;                   // the row whose placement single precision cannot decide
    double nearest;                 // the centroid it must arrive under
    std::vector<uint64_t> leaving;  // rows listed as leaving their old slot, all slots together
  };
  Rows split_rows(2);
  for (uint64_t i = 0; i < 10; ++i) split_rows[0].push_back({i, i % 2 == 0 ? 10.0 : -10.0});
  split_rows[1].push_back({100, 10.0 + 1e-9});
  const std::vector<Case> cases = {
      // 1+2.9e-9 is 8.4e-18 from 1 and 1e-20 from 1+3e-9 in double; all three are 1 as floats.
      {"join",
       {-100.0, 1.0, 1.0 + 3e-9},
       Rows{{{7, 1.0 + 2.9e-9}}, {}, {}},
       {1, 10, 10},
       {UINT64_MAX, 2},
       7,
       1.0 + 3e-9,
       {}},
      // Row 100 is 9e-18 from its own centroid 10+4e-9 and 1e-18 from the new centroid 10.
      {"split", {0.0, 10.0 + 4e-9}, split_rows, {10, 1}, {5, 0}, 100, 10.0, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IvfModel model;
    model.centroids = one_d(c.centroids);
    auto planned = plan_ivf_adjustment(model, c.sizes, batches_of(c.stored), DistanceType::kL2,
                                       c.thresholds, flat, take_of(c.stored));
    ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
    ASSERT_TRUE(planned->has_value());
    const IvfLayoutChange& change = **planned;
    ASSERT_EQ(change.centroids->value_type().id(), arrow::TypeId::kFloat64);
    const auto centroids = list_values<double>(*change.centroids);
    std::optional<size_t> arrived_in;
    for (size_t s = 0; s < change.arriving.size(); ++s) {
      for (const auto& b : change.arriving[s]) {
        const auto& ids = b.column_by_name("_rowid")->as<arrow::UInt64Array>();
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          if (ids.value(i) == c.row) arrived_in = s;
        }
      }
    }
    ASSERT_TRUE(arrived_in.has_value());
    EXPECT_EQ(centroids[*arrived_in], c.nearest) << "arrived in slot " << *arrived_in;
    std::vector<uint64_t> left;
    for (const auto& slot : change.leaving) left.insert(left.end(), slot.begin(), slot.end());
    EXPECT_EQ(left, c.leaving);
  }
}

}  // namespace
}  // namespace torvo::index
