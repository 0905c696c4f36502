// Helpers shared by scalar_index_test.cc and scalar_index_damaged_test.cc.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/test_util.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/file/small_read.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/scalar/zonemap.h"
#include "torvo/index/training_data.h"
#include "torvo/io/scheduler.h"

namespace torvo {
// GoogleTest finds this overload by argument-dependent lookup when it prints a value, so a failed
// comparison of row sets shows the map's debug text. It has to stay in this namespace, not in
// torvo::index, for the lookup to reach it.
inline void PrintTo(const RowAddrTreeMap& map, std::ostream* os) { *os << map.debug_string(); }
}  // namespace torvo

namespace torvo::index {
namespace {

using query::ScalarValue;
using Q = std::shared_ptr<const SargableQuery>;

// Picks the trainer and loader in train_and_load and load, and the null-key rule in index_answer.
enum class Kind { kBTree, kBitmap };

// The two columns in `rows` run in parallel: the value at position i belongs to the row address at
// position i. `type` repeats the type of the values, so that a test can hand it to queries_for.
struct Table {
  arrow::DataType type;
  TrainingColumns rows;
};

// Row addresses of `fragments`, `per_fragment` rows each, with a gap in the offsets.
inline std::vector<uint64_t> addresses(const std::vector<uint32_t>& fragments,
                                       uint32_t per_fragment) {
  std::vector<uint64_t> out;
  for (uint32_t f : fragments) {
    // Offsets rise strictly, so no address repeats within a fragment: i = 0, 1, 100 give 0, 2,
    // 200, and from i = 101 on the added 1 gives 203, 205 and so on. Both the odd offsets below
    // 203 and the even ones above 200 are therefore absent.
    for (uint32_t i = 0; i < per_fragment; ++i) out.push_back(make_row_addr(f, i * 2 + (i > 100)));
  }
  return out;
}

// Draws everything from the caller's generator, so the sequence of rng() calls is part of the
// result: adding or reordering a draw changes the table a given seed yields. `cardinality` must be
// positive, as it is the divisor in pick().
inline arrow::ArrayRef make_values(const arrow::DataType& type, size_t n, std::mt19937_64& rng,
                                   int cardinality) {
  auto pick = [&] {
    // Yields integers from -(cardinality / 3) up to, but not including, cardinality - cardinality
    // / 3. With 10 that is -3 to 6. The subtraction comes after the cast to a signed type, so
    // results can be negative.
    return static_cast<int64_t>(rng() % static_cast<uint64_t>(cardinality)) - cardinality / 3;
  };
  switch (type.id()) {
    case arrow::TypeId::kInt64: {
      std::vector<std::optional<int64_t>> v;
      // About one slot in nine is null. pick() runs only for the others, so a null consumes one
      // draw and a value two.
      for (size_t i = 0; i < n; ++i)
        v.push_back(rng() % 9 == 0 ? std::nullopt : std::optional(pick()));
      return arrow::Int64Array::from(v);
    }
    case arrow::TypeId::kFloat64: {
      std::vector<std::optional<double>> v;
      for (size_t i = 0; i < n; ++i) {
        // Five of the thirteen cases plant the values whose ordering is delicate: null, NaN, both
        // zeros and negative infinity. Positive infinity is never planted, though queries_for asks
        // for it.
        switch (rng() % 13) {
          case 0:
            v.push_back(std::nullopt);
            break;
          case 1:
            v.push_back(std::nan(""));
            break;
          case 2:
            v.push_back(-0.0);
            break;
          case 3:
            v.push_back(0.0);
            break;
          case 4:
            v.push_back(-HUGE_VAL);
            break;
          default:
            // Quarters are exact in binary, and value_of divides the same way, so an equality
            // query on a generated value hits it without rounding error.
            v.push_back(static_cast<double>(pick()) / 4);
            break;
        }
      }
      return arrow::Float64Array::from(v);
    }
    default: {
      std::vector<std::string> text;
      // Adding the cardinality keeps the number positive: with 10, the texts run from "k7" to
      // "k16". They sort as text, not as numbers, so "k10" comes before "k7".
      for (size_t i = 0; i < n; ++i) text.push_back("k" + std::to_string(pick() + cardinality));
      // The views point into `text`, which is filled completely first. Taking them while it still
      // grew would leave them dangling after a reallocation.
      std::vector<std::optional<std::string_view>> v;
      for (size_t i = 0; i < n; ++i) {
        v.push_back(rng() % 11 == 0 ? std::nullopt : std::optional<std::string_view>(text[i]));
      }
      return arrow::StringArray::from(v);
    }
  }
}

// One generator seeded with `seed` first shuffles the addresses and then draws the values, so
// equal arguments give an equal table within one standard library. After the shuffle, neither
// column arrives sorted.
inline Table make_table(const arrow::DataType& type, const std::vector<uint32_t>& fragments,
                        uint32_t per_fragment, uint64_t seed, int cardinality) {
  std::mt19937_64 rng(seed);
  auto ids = addresses(fragments, per_fragment);
  std::shuffle(ids.begin(), ids.end(), rng);
  Table t{type, {}};
  t.rows.values = make_values(type, ids.size(), rng, cardinality);
  t.rows.ids = arrow::UInt64Array::from_values(ids);
  return t;
}

// Maps an integer onto the value domain of make_values, except that text gets no shift here:
// queries_for adds the cardinality itself.
inline ScalarValue value_of(const arrow::DataType& type, int64_t i) {
  switch (type.id()) {
    case arrow::TypeId::kInt64:
      return ScalarValue::int64(i);
    case arrow::TypeId::kFloat64:
      return ScalarValue::float64(static_cast<double>(i) / 4);
    default:
      return ScalarValue::utf8("k" + std::to_string(i));
  }
}

inline std::vector<Q> queries_for(const arrow::DataType& type, int cardinality) {
  using RB = RangeBound;
  std::vector<Q> out;
  // The generated integers are lo to hi - 1. With a cardinality of 10, lo is -3 and hi is 7, and
  // the points below become -8, -3, 0, 1, 2, 6 and 10: both ends, the middle, and one point
  // outside on either side.
  const int lo = -cardinality / 3, hi = cardinality - cardinality / 3;
  const std::vector<int64_t> points = {lo - 5, lo, 0, 1, (lo + hi) / 2, hi - 1, hi + 3};
  // Text needs the same shift as in make_values to meet the generated keys: with 10, v(-3) is
  // "k7", the text made for -3.
  auto v = [&](int64_t i) {
    return type.id() == arrow::TypeId::kUtf8 ? value_of(type, i + cardinality) : value_of(type, i);
  };
  for (int64_t a : points) {
    out.push_back(SargableQuery::equals(v(a)));
    out.push_back(SargableQuery::range(RB::included(v(a)), RB::unbounded()));
    out.push_back(SargableQuery::range(RB::excluded(v(a)), RB::unbounded()));
    out.push_back(SargableQuery::range(RB::unbounded(), RB::included(v(a))));
    out.push_back(SargableQuery::range(RB::unbounded(), RB::excluded(v(a))));
    // b = a leaves a single point that only the doubly included range can match, and b = a - 3
    // turns a numeric range upside down. For text the order may differ: with a cardinality of 10
    // and a = 1, the bounds are "k11" and "k8", which is a proper range.
    for (int64_t b : {a, a + 1, a + 7, a - 3}) {
      out.push_back(SargableQuery::range(RB::included(v(a)), RB::included(v(b))));
      out.push_back(SargableQuery::range(RB::included(v(a)), RB::excluded(v(b))));
      out.push_back(SargableQuery::range(RB::excluded(v(a)), RB::excluded(v(b))));
      out.push_back(SargableQuery::range(RB::excluded(v(a)), RB::included(v(b))));
    }
  }
  out.push_back(SargableQuery::is_null());
  out.push_back(SargableQuery::is_in({}));
  // Mixes an absent key, v(hi + 2), with a repeated one, v(lo), so a row must not be counted
  // twice.
  out.push_back(SargableQuery::is_in({v(lo), v(hi + 2), v(1), v(lo)}));
  out.push_back(SargableQuery::is_in({v(0), v(hi - 1)}));
  if (type.id() == arrow::TypeId::kFloat64) {
    // Each special value is tried as a key and as all four one-sided bounds, because NaN and the
    // two zeros are where a total order and ordinary float comparison part ways.
    for (double x : {std::nan(""), -0.0, 0.0, -HUGE_VAL, HUGE_VAL}) {
      out.push_back(SargableQuery::equals(ScalarValue::float64(x)));
      out.push_back(SargableQuery::range(RB::included(ScalarValue::float64(x)), RB::unbounded()));
      out.push_back(SargableQuery::range(RB::excluded(ScalarValue::float64(x)), RB::unbounded()));
      out.push_back(SargableQuery::range(RB::unbounded(), RB::excluded(ScalarValue::float64(x))));
      out.push_back(SargableQuery::range(RB::unbounded(), RB::included(ScalarValue::float64(x))));
    }
    out.push_back(
        SargableQuery::is_in({ScalarValue::float64(0.0), ScalarValue::float64(std::nan(""))}));
  }
  if (type.id() == arrow::TypeId::kUtf8) {
    // "k" starts every non-null generated text and "x" none, while "k1" contains the matches of
    // "k12".
    for (std::string p : {"k", "k1", "k2", "k12", "x", ""}) {
      out.push_back(SargableQuery::like_prefix(ScalarValue::utf8(p)));
    }
  }
  // A null key or bound compares as null with every row, or as false where the other bound
  // already fails the row.
  const ScalarValue null = *ScalarValue::null_of(type);
  out.push_back(SargableQuery::equals(null));
  out.push_back(SargableQuery::is_in({null}));
  out.push_back(SargableQuery::is_in({v(1), null, v(hi - 1)}));
  for (const RB& bound : {RB::included(null), RB::excluded(null)}) {
    out.push_back(SargableQuery::range(bound, RB::unbounded()));
    out.push_back(SargableQuery::range(RB::unbounded(), bound));
    out.push_back(SargableQuery::range(bound, bound));
    // With integer rows, the range from 0 to null is false for -1, which fails the lower bound,
    // but null for 1, which passes it.
    out.push_back(SargableQuery::range(RB::included(v(0)), bound));
    out.push_back(SargableQuery::range(bound, RB::excluded(v((lo + hi) / 2))));
  }
  if (type.id() == arrow::TypeId::kUtf8) out.push_back(SargableQuery::like_prefix(null));
  return out;
}


// The rows a filter over every row selects, and those where it is null.
inline NullableRowAddrSet brute_force(const ScalarQuery& q, const TrainingColumns& rows) {
  // Evaluates the query over the whole table as one batch, with no index involved. This is the
  // reference that index_answer builds on.
  auto batch =
      arrow::RecordBatch::make(training_schema(rows.values->type()), {rows.values, rows.ids});
  EXPECT_TRUE(batch.has_value());
  std::vector<int64_t> selected, nulls;
  // evaluate_query reports positions in the batch, not addresses, and the loops below translate
  // them through the id column. The error text is only formed when the check fails, so error() is
  // not called on a success.
  auto st = evaluate_query(q, *batch, "value", selected, nulls);
  EXPECT_TRUE(st.has_value()) << st.error().to_string();
  NullableRowAddrSet out;
  for (int64_t i : selected) out.selected.insert(rows.ids->value(i));
  for (int64_t i : nulls) out.nulls.insert(rows.ids->value(i));
  return out;
}

// What an index of `kind` answers over `rows`: what a filter over every row answers, but for a
// bitmap asked for null by value, which finds the null rows as a key lookup does.
inline NullableRowAddrSet index_answer(Kind kind, const ScalarQuery& query,
                                       const TrainingColumns& rows) {
  // A query of another class leaves `q` null, and with it `eq` and `in`, so it falls through to
  // brute_force.
  const auto* q = dynamic_cast<const SargableQuery*>(&query);
  const auto* eq = q ? std::get_if<SargableQuery::Equals>(&q->variant()) : nullptr;
  const auto* in = q ? std::get_if<SargableQuery::IsIn>(&q->variant()) : nullptr;
  bool null_key = eq != nullptr && eq->value.is_null();
  std::vector<ScalarValue> listed;
  // Splits the list into a null flag and the non-null keys. If the query is no list, the loop runs
  // over an empty vector.
  for (const auto& v : in ? in->values : std::vector<ScalarValue>{}) {
    if (v.is_null()) {
      null_key = true;
    } else {
      listed.push_back(v);
    }
  }
  if (kind != Kind::kBitmap || !null_key) return brute_force(query, rows);
  // `nulls` stays empty on this path: the null rows count as selected. For the list 1, null, 6 the
  // answer is the rows holding 1 or 6 plus the null rows; for equality with null it is the null
  // rows alone.
  NullableRowAddrSet out;
  if (in) out.selected = brute_force(*SargableQuery::is_in(listed), rows).selected;
  out.selected.union_in_place(brute_force(*SargableQuery::is_null(), rows).selected);
  return out;
}

inline std::shared_ptr<TorvoIndexStore> new_store(const std::shared_ptr<io::ObjectStore>& os,
                                                  const std::string& dir) {
  auto store = TorvoIndexStore::make(os, dir, TorvoCache::with_capacity(64 << 20));
  EXPECT_TRUE(store.has_value());
  return *store;
}

// Writes the index to `store` and reads it back from there, so a test covers the stored form as
// well. An error from training or loading goes to the caller instead of failing an assertion,
// which lets a test expect it.
inline Result<ScalarIndexRef> train_and_load(Kind kind, const TrainingColumns& rows,
                                             IndexStoreRef store, const TorvoCache& cache) {
  auto stream = training_stream(rows, 700);
  if (kind == Kind::kBTree) {
    TRY(train_btree_index(*stream, *store, 64));
    TRY_ASSIGN(auto index, BTreeIndex::load(store, cache));
    return index;
  }
  TRY(train_bitmap_index(*stream, *store));
  TRY_ASSIGN(auto index, BitmapIndex::load(store, cache));
  return index;
}

// Opens an index already written to `store` without training it again, so `kind` has to match the
// kind that was trained.
inline Result<ScalarIndexRef> load(Kind kind, IndexStoreRef store, const TorvoCache& cache) {
  if (kind == Kind::kBTree) {
    TRY_ASSIGN(auto index, BTreeIndex::load(store, cache));
    return index;
  }
  TRY_ASSIGN(auto index, BitmapIndex::load(store, cache));
  return index;
}

}  // namespace
}  // namespace torvo::index
