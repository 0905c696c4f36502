/*
 * Sorts by working on 32-bit row numbers and never moving array values. The valid rows are split
 * from the nulls, ordered either by an order-preserving unsigned 64-bit key or by a three-way
 * comparison, and joined with the nulls at the requested end. Equal values are ordered by
 * ascending row number on each path, so descending and limited results agree with a stable full
 * sort. Dictionary arrays first sort their dictionary through the same routine and then use the
 * ranks as keys. Run detection is separate: the columns add marks to one shared boundary vector,
 * which is then cut into ranges.
 */
#include "platform/arrow/compute/sort.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "platform/arrow/compute/gather.h"
#include "platform/arrow/type_traits.h"

namespace arrow::compute {
namespace {

// ---- order keys ---------------------------------------------------------------------------

constexpr uint64_t signed_key(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
// IEEE total order as an unsigned key: negative values have all bits flipped, positive ones
// only the sign bit.
constexpr uint64_t float64_key(double v) {
  // The sign bit decides the mask. +0.0 becomes 0x8000000000000000 and -0.0 becomes
  // 0x7FFFFFFFFFFFFFFF, so -0 lands directly below +0. For negatives a larger magnitude has larger
  // bits, and flipping all of them reverses that order.
  const auto u = std::bit_cast<uint64_t>(v);
  return u ^ ((u >> 63) != 0 ? ~uint64_t{0} : uint64_t{1} << 63);
}
constexpr uint64_t float32_key(float v) {
  const auto u = std::bit_cast<uint32_t>(v);
  // The arithmetic stays in 32 bits and the result is zero-extended, so the upper half of the key
  // is the same for each row and the radix sort can skip those four passes.
  return u ^ ((u >> 31) != 0 ? ~uint32_t{0} : uint32_t{1} << 31);
}
constexpr uint64_t float16_key(Float16 v) {
  // The xor with 0x8000 puts keys with bit 15 set below those without it, which turns a two's
  // complement order into an unsigned one.
  return static_cast<uint16_t>(float16_total_order_key(v.bits())) ^ 0x8000u;
}

// Order key of slot i for the kinds whose order fits an unsigned 64-bit integer; nullptr for
// the others.
template <class T>
uint64_t primitive_key(const PrimitiveArray<T>& a, int64_t i) {
  using C = typename T::c_type;
  const C v = a.value(i);
  if constexpr (std::is_same_v<C, double>) {
    return float64_key(v);
  } else if constexpr (std::is_same_v<C, float>) {
    return float32_key(v);
  } else if constexpr (std::is_same_v<C, Float16>) {
    return float16_key(v);
  } else if constexpr (internal::kSmallInteger<C> && std::is_signed_v<C>) {
    // Flipping the sign bit puts negatives first in unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF
    // and 1 becomes 0x8000000000000001.
    return signed_key(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}

// Selects the types whose order primitive_key can express in 64 bits. The condition must stay in
// step with the branches there: a type accepted here without a matching branch would fall through
// to the plain unsigned cast.
template <class T>
constexpr bool is_keyed() {
  if constexpr (PrimitiveTraits<T>) {
    using C = typename T::c_type;
    return internal::kSmallInteger<C> || std::is_floating_point_v<C> || std::is_same_v<C, Float16>;
  } else {
    return false;
  }
}

// ---- three-way comparison for the other kinds ---------------------------------------------

template <class C>
int three_way(const C& a, const C& b) {
  const auto c = a <=> b;
  // The result is exactly -1, 0 or 1, whatever ordering type <=> yields. sort_compared negates it
  // for descending order, so the range matters.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
// The first field that differs decides, with no normalisation between fields: 1 day and 0 ms sorts
// above 0 days and 90000000 ms, although the latter is the longer time.
int compare_interval(const IntervalDayTime& a, const IntervalDayTime& b) {
  if (int c = three_way(a.days, b.days)) return c;
  return three_way(a.milliseconds, b.milliseconds);
}
int compare_interval(const IntervalMonthDayNano& a, const IntervalMonthDayNano& b) {
  if (int c = three_way(a.months, b.months)) return c;
  if (int c = three_way(a.days, b.days)) return c;
  return three_way(a.nanoseconds, b.nanoseconds);
}
// string_view compares chars as unsigned bytes, so 0xC3 sorts above 'z' (0x7A), and a proper
// prefix sorts before the longer string. compare may return any int, hence the reduction to -1, 0
// or 1.
int compare_bytes(std::string_view a, std::string_view b) { return three_way(a.compare(b), 0); }

// ---- sorting of the valid rows ------------------------------------------------------------

// Stable LSD radix sort of rows by key, 8 bits per pass (few enough buckets for the scatter to
// stay cache friendly); passes where every key has the same digit are skipped.
template <class KeyOf>
void radix_sort(std::vector<uint32_t>& rows, KeyOf&& key_of) {
  // Needs at least one row, because a[0] is read below; sort_keyed sends short inputs elsewhere.
  // Rows must arrive in ascending order, since stability is what breaks ties by row here.
  constexpr int kBits = 8;
  constexpr int kPasses = 64 / kBits;
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  struct Entry {
    uint64_t key;
    uint32_t row;
  };
  const size_t n = rows.size();
  // One scan fills the histograms of all eight passes. That works because reordering the entries
  // between passes does not change how often each digit occurs. A 32-bit counter is enough, as the
  // row count is limited to the UInt32 range.
  std::vector<std::array<uint32_t, size_t{1} << kBits>> hist(kPasses);
  for (auto& h : hist) h.fill(0);
  std::vector<Entry> a(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key_of(rows[i]);
    a[i] = {k, rows[i]};
    for (int p = 0; p < kPasses; ++p) ++hist[p][(k >> (p * kBits)) & kMask];
  }
  for (int p = 0; p < kPasses; ++p) {
    auto& h = hist[p];
    // If the first entry's digit accounts for all n rows, the pass would copy the entries
    // unchanged. Unsigned values below 256, for example, need at most the lowest pass. Descending
    // keys benefit too, as inverted zero bytes are all 0xFF.
    if (h[(a[0].key >> (p * kBits)) & kMask] == n) continue;
    // Turns counts into start offsets in place: counts 2, 0, 3 become 0, 2, 2. The scatter then
    // advances each offset as it writes, so entries with equal digits keep their order, which
    // later passes depend on.
    uint32_t sum = 0;
    for (auto& c : h) {
      const uint32_t count = c;
      c = sum;
      sum += count;
    }
    for (size_t i = 0; i < n; ++i) b[h[(a[i].key >> (p * kBits)) & kMask]++] = a[i];
    // The newest order is in a again after the swap, so it does not matter whether the number of
    // executed passes is odd or even.
    a.swap(b);
  }
  for (size_t i = 0; i < n; ++i) rows[i] = a[i].row;
}

// The first `m` rows in (key, row) order, by a bounded max-heap; keys are computed on the fly,
// so only the m heap entries are allocated.
template <class KeyOf>
std::vector<uint32_t> top_k_keyed(const std::vector<uint32_t>& rows, KeyOf&& key_of, size_t m) {
  using Entry = std::pair<uint64_t, uint32_t>;
  std::vector<Entry> heap;
  heap.reserve(m);
  // With m == 0 the heap stays empty, and heap.front() in the loop must not be reached.
  if (m > 0) {
    for (uint32_t row : rows) {
      const Entry e{key_of(row), row};
      if (heap.size() < m) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end());
      } else if (e < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = e;
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  // sort_heap leaves the entries ascending by key and then row, so the seconds can be copied out
  // as they stand.
  std::sort_heap(heap.begin(), heap.end());
  std::vector<uint32_t> out;
  out.reserve(heap.size());
  for (const Entry& e : heap) out.push_back(e.second);
  return out;
}

// Sorts rows by key_of(row) (ties by row); `m` limits the result.
template <class KeyOf>
std::vector<uint32_t> sort_keyed(std::vector<uint32_t> rows, KeyOf&& key_of, bool descending,
                                 std::optional<size_t> m) {
  // Inverting the key reverses the value order but leaves the row half of the tie-break ascending.
  // Keys 1, 1, 2 in rows 0, 1, 2 therefore give 2, 0, 1 when descending; reversing a finished
  // ascending result would give 2, 1, 0.
  const auto key = [&](uint32_t row) { return descending ? ~key_of(row) : key_of(row); };
  if (m && *m < rows.size()) return top_k_keyed(rows, key, *m);
  // Short inputs do not repay filling and walking eight tables of 256 counters. The pair
  // comparison orders by key and then row, the same result as the radix path, and this branch also
  // keeps empty input away from radix_sort.
  if (rows.size() < 256) {
    std::vector<std::pair<uint64_t, uint32_t>> pairs(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) pairs[i] = {key(rows[i]), rows[i]};
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = pairs[i].second;
    return rows;
  }
  radix_sort(rows, key);
  return rows;
}

// Sorts rows by a three-way comparison of two rows (ties by row); `m` limits the result.
template <class Cmp>
std::vector<uint32_t> sort_compared(std::vector<uint32_t> rows, bool descending,
                                    std::optional<size_t> m, Cmp cmp) {
  const auto before = [&](uint32_t a, uint32_t b) {
    // Only the value comparison is negated. The row comparison below stays ascending, which makes
    // this a strict total order, so the unstable std::sort and std::partial_sort have just one
    // possible result.
    const int c = descending ? -cmp(a, b) : cmp(a, b);
    return c < 0 || (c == 0 && a < b);
  };
  if (!m || *m >= rows.size()) {
    std::sort(rows.begin(), rows.end(), before);  // ties by row: the order is stable
    return rows;
  }
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*m), rows.end(),
                    before);
  rows.resize(*m);
  return rows;
}

// Row numbers in ascending order in both lists. The null list is emitted as it is, so nulls keep
// their row order for descending sorts as well.
struct Split {
  std::vector<uint32_t> valid;
  std::vector<uint32_t> nulls;
};

template <class Valid>
Split split_rows(int64_t n, Valid&& valid, bool may_have_nulls = true) {
  Split s;
  // Without nulls the list is simply 0 to n - 1, and the predicate is not called.
  if (!may_have_nulls) {
    s.valid.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < s.valid.size(); ++i) s.valid[i] = static_cast<uint32_t>(i);
    return s;
  }
  s.valid.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    (valid(i) ? s.valid : s.nulls).push_back(static_cast<uint32_t>(i));
  }
  return s;
}

// Declared ahead because it and dictionary_ranks call each other: ranking a dictionary means
// sorting its values.
Result<std::vector<uint32_t>> sorted_rows(const Array& values, const SortOptions& options,
                                          std::optional<int64_t> limit);

// Dense ranks of the dictionary values (equal values share a rank); nullopt marks null values.
Result<std::vector<std::optional<uint64_t>>> dictionary_ranks(const Array& dict) {
  // Ascending with nulls last, so the loop can stop at the first null. For the values pear, apple,
  // null, fig, apple the order is 1, 4, 3, 0, 2 and the ranks are 2, 0, nullopt, 1, 0.
  TRY_ASSIGN(std::vector<uint32_t> order, sorted_rows(dict, SortOptions{false, false}, {}));
  std::vector<std::optional<uint64_t>> ranks(static_cast<size_t>(dict.length()));
  uint64_t rank = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t row = order[i];
    if (dict.is_null(row)) break;  // nulls are last
    // Equal values must share a rank. Otherwise two rows with different keys for the same text
    // would be ordered by dictionary position instead of by row.
    if (i > 0 && !dict.range_equals(dict, order[i - 1], row, 1)) ++rank;
    ranks[row] = rank;
  }
  return ranks;
}

Result<std::vector<uint32_t>> sorted_rows(const Array& values, const SortOptions& options,
                                          std::optional<int64_t> limit) {
  if (!values.type().is_supported()) {
    return fail(internal::unsupported_type("sort_to_indices", values.type()));
  }
  const int64_t n = values.length();
  // A negative limit counts as 0 and one above the length as the length, so k is the exact size of
  // the result.
  const size_t k =
      limit ? static_cast<size_t>(std::clamp<int64_t>(*limit, 0, n)) : static_cast<size_t>(n);
  const auto physical_valid = [&](int64_t i) { return values.is_valid(i); };

  Split split;
  std::vector<uint32_t> sorted;
  // Rows of valid values needed after the nulls placed first.
  const auto needed = [&](const Split& s) -> std::optional<size_t> {
    // With nulls first they use up the limit: limit 5 and 2 nulls leave 3 valid rows to find. With
    // nulls last the valid rows may fill the whole limit, so k is returned. No limit gives
    // nullopt, which selects a full sort.
    if (!limit) return std::nullopt;
    const size_t before = options.nulls_first ? std::min(k, s.nulls.size()) : 0;
    return k - before;
  };

  Result<void> done;
  const bool handled = visit_type(values.type(), [&]<class T>() -> bool {
    if constexpr (std::is_same_v<T, NullType>) {
      split = split_rows(n, [](int64_t) { return false; });
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      const auto& a = values.as<BooleanArray>();
      split = split_rows(n, physical_valid, values.null_count() > 0);
      // split.valid may be moved from in the same call that evaluates needed(split), because
      // needed reads nothing but the null list. Keep it that way, since the evaluation order of
      // arguments is unspecified.
      sorted = sort_keyed(
          std::move(split.valid), [&](uint32_t r) -> uint64_t { return a.value(r) ? 1 : 0; },
          options.descending, needed(split));
    } else if constexpr (is_keyed<T>()) {
      const auto& a = values.as<PrimitiveArray<T>>();
      split = split_rows(n, physical_valid, values.null_count() > 0);
      sorted = sort_keyed(
          std::move(split.valid), [&](uint32_t r) { return primitive_key(a, r); },
          options.descending, needed(split));
    } else if constexpr (std::is_same_v<T, Decimal128Type> || std::is_same_v<T, Decimal256Type> ||
                         std::is_same_v<T, IntervalDayTimeType> ||
                         std::is_same_v<T, IntervalMonthDayNanoType>) {
      const auto& a = values.as<PrimitiveArray<T>>();
      split = split_rows(n, physical_valid, values.null_count() > 0);
      sorted = sort_compared(split.valid, options.descending, needed(split),
                             [&](uint32_t x, uint32_t y) {
                               if constexpr (std::is_same_v<T, IntervalDayTimeType> ||
                                             std::is_same_v<T, IntervalMonthDayNanoType>) {
                                 return compare_interval(a.value(x), a.value(y));
                               } else {
                                 return three_way(a.value(x), a.value(y));
                               }
                             });
    } else if constexpr (kIsBinaryLike<T>) {
      const auto& a = values.as<BaseBinaryArray<T>>();
      split = split_rows(n, physical_valid, values.null_count() > 0);
      sorted = sort_compared(
          split.valid, options.descending, needed(split),
          [&](uint32_t x, uint32_t y) { return compare_bytes(a.value(x), a.value(y)); });
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      const auto& a = values.as<FixedSizeBinaryArray>();
      split = split_rows(n, physical_valid, values.null_count() > 0);
      sorted = sort_compared(
          split.valid, options.descending, needed(split),
          [&](uint32_t x, uint32_t y) { return compare_bytes(a.value(x), a.value(y)); });
    } else if constexpr (std::is_same_v<T, DictionaryType>) {
      const auto& a = values.as<DictionaryArray>();
      auto ranks = dictionary_ranks(*a.dictionary());
      if (!ranks) {
        // Returning true reports the type as handled, so the caller returns this stored error
        // instead of a generic one about the outer type.
        done = fail(ranks.error());
        return true;
      }
      // A row is null if its own slot is null or its key points at a null value. Validity is
      // tested first so that the key of a null slot is never used as an index.
      split = split_rows(n, [&](int64_t i) {
        return a.is_valid(i) && (*ranks)[static_cast<size_t>(a.key(i))].has_value();
      });
      sorted = sort_keyed(
          std::move(split.valid),
          [&](uint32_t r) { return *(*ranks)[static_cast<size_t>(a.key(r))]; }, options.descending,
          needed(split));
    } else {
      return false;
    }
    return true;
  });
  if (!handled) return fail(internal::unsupported_type("sort_to_indices", values.type()));
  TRY(std::move(done));

  std::vector<uint32_t> out;
  out.reserve(k);
  const auto append = [&](const std::vector<uint32_t>& rows) {
    // Whichever group comes first takes what it needs and the second fills the remainder, so the
    // total stops at k.
    const size_t take = std::min(rows.size(), k - out.size());
    out.insert(out.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(take));
  };
  if (options.nulls_first) {
    append(split.nulls);
    append(sorted);
  } else {
    append(sorted);
    append(split.nulls);
  }
  return out;
}

// ---- partition ----------------------------------------------------------------------------

// Sets boundary[i] when row i differs from row i - 1 in this column.
void mark_boundaries(const Array& a, std::vector<uint8_t>& boundary) {
  // Marks are only ever added, so calling this for several columns gives the union of their
  // boundaries. Rows marked by an earlier column are skipped without comparing values. Index 0 is
  // left alone, as it has no previous row.
  const int64_t n = a.length();
  const auto nulls_differ = [&](int64_t i) { return a.is_valid(i - 1) != a.is_valid(i); };
  const auto mark = [&](auto&& same_value) {
    for (int64_t i = 1; i < n; ++i) {
      if (boundary[static_cast<size_t>(i)]) continue;
      // A change between null and valid is a boundary by itself. Past that test both rows have the
      // same validity, so values are compared only when both are valid and the contents of null
      // slots play no part.
      if (nulls_differ(i) || (a.is_valid(i) && !same_value(i - 1, i))) {
        boundary[static_cast<size_t>(i)] = 1;
      }
    }
  };
  const bool fast = visit_type(a.type(), [&]<class T>() -> bool {
    if constexpr (PrimitiveTraits<T>) {
      const auto& p = a.as<PrimitiveArray<T>>();
      const auto* bytes = reinterpret_cast<const uint8_t*>(p.raw_values());
      constexpr size_t w = sizeof(typename T::c_type);
      mark([&](int64_t x, int64_t y) {
        // Comparing bytes also keeps +0 and -0 apart, unlike ==, in line with the sort order.
        return std::memcmp(bytes + x * w, bytes + y * w, w) == 0;  // bitwise: NaN equals NaN
      });
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      const auto& b = a.as<BooleanArray>();
      mark([&](int64_t x, int64_t y) { return b.value(x) == b.value(y); });
    } else if constexpr (kIsBinaryLike<T>) {
      const auto& b = a.as<BaseBinaryArray<T>>();
      mark([&](int64_t x, int64_t y) { return b.value(x) == b.value(y); });
    } else {
      return false;
    }
    return true;
  });
  // The remaining types use the general slot comparison, one call per row not yet marked.
  if (!fast) {
    for (int64_t i = 1; i < n; ++i) {
      if (!boundary[static_cast<size_t>(i)] && !a.range_equals(a, i - 1, i, 1)) {
        boundary[static_cast<size_t>(i)] = 1;
      }
    }
  }
}

}  // namespace

Result<std::shared_ptr<const UInt32Array>> sort_to_indices(const Array& values,
                                                           const SortOptions& options,
                                                           std::optional<int64_t> limit) {
  // This limit also protects the narrowing casts and the 32-bit counters further down, so it has
  // to come before any sorting.
  if (values.length() > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return fail(ArrowError::invalid_argument(
        fmt::format("sort_to_indices: {} rows do not fit UInt32 indices", values.length())));
  }
  TRY_ASSIGN(std::vector<uint32_t> rows, sorted_rows(values, options, limit));
  return UInt32Array::make(DataType::uint32(), Buffer::from_vector(rows),
                           static_cast<int64_t>(rows.size()));
}

Result<std::vector<Range>> partition(std::span<const ArrayRef> columns) {
  if (columns.empty()) {
    return fail(ArrowError::invalid_argument("partition: at least one column is needed"));
  }
  const int64_t n = columns.front()->length();
  for (const ArrayRef& c : columns) {
    if (c->length() != n) {
      return fail(ArrowError::invalid_argument(
          fmt::format("partition: columns have different lengths: {} and {}", n, c->length())));
    }
    if (!c->type().is_supported()) return fail(internal::unsupported_type("partition", c->type()));
  }
  // One byte per row, shared by all columns. The length check above is what allows each column to
  // index it directly.
  std::vector<uint8_t> boundary(static_cast<size_t>(n), 0);
  for (const ArrayRef& c : columns) mark_boundaries(*c, boundary);
  std::vector<Range> ranges;
  int64_t start = 0;
  for (int64_t i = 1; i <= n; ++i) {
    // i == n closes the last run and is tested first, so boundary[n] is not read. Marks at 2, 4
    // and 5 with n = 6 give [0,2), [2,4), [4,5), [5,6). With n = 0 the loop does not run and the
    // result is empty.
    if (i == n || boundary[static_cast<size_t>(i)]) {
      ranges.push_back({start, i});
      start = i;
    }
  }
  return ranges;
}

}  // namespace arrow::compute
