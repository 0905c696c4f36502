// Logical equality of arrays: values under nulls and physical offsets do not matter.
#include <cstring>

#include "platform/arrow/array.h"

namespace arrow {
namespace {

// Declared ahead because nested types recurse: list_equal calls this function for child values,
// and this function calls list_equal.
bool ranges_equal(const Array& a, const Array& b, int64_t as, int64_t bs, int64_t n);

// Positions as and bs are relative to each array's own offset, which is added here to get bit
// positions.
bool validity_equal(const Array& a, const Array& b, int64_t as, int64_t bs, int64_t n) {
  const uint8_t* va = a.null_bitmap_data();
  const uint8_t* vb = b.null_bitmap_data();
  // Without a bitmap a slot is valid, except in the Null type where it is null, so the two cases
  // must not be mixed.
  if (va == nullptr && vb == nullptr) return a.type().is_null() == b.type().is_null();
  if (va != nullptr && vb != nullptr) {
    return bit_util::bitmap_equals(va, a.offset() + as, vb, b.offset() + bs, n);
  }
  // One side has no bitmap: the other must be all valid in the range.
  const Array& with = va ? a : b;
  // Takes the start from the side that owns the bitmap. If only b has one, with offset 8 and bs 2,
  // counting starts at bit 10 and must find n set bits.
  const int64_t start = (va ? as : bs) + with.offset();
  return bit_util::count_set_bits(with.null_bitmap_data(), start, n) == n;
}

// Tests for a bitmap, not for actual nulls. A bitmap with all bits set merely sends the comparison
// down the slot-by-slot path, with the same result.
bool has_nulls(const Array& a) { return a.null_bitmap_data() != nullptr; }

// Looks at the validity of a alone, which suffices only because ranges_equal has already matched
// the validity of both sides.
template <class F>
bool each_valid(const Array& a, int64_t as, int64_t n, F&& f) {
  for (int64_t i = 0; i < n; ++i) {
    if (a.is_valid(as + i) && !f(i)) return false;
  }
  return true;
}

// Compares bytes, not numbers: floating-point NaNs with the same bits are equal, while 0.0 and
// -0.0 differ.
template <class T>
bool primitive_equal(const Array& a, const Array& b, int64_t as, int64_t bs, int64_t n) {
  using C = typename T::c_type;
  const auto& pa = a.as<PrimitiveArray<T>>();
  const auto& pb = b.as<PrimitiveArray<T>>();
  const auto* ra = reinterpret_cast<const uint8_t*>(pa.raw_values());
  const auto* rb = reinterpret_cast<const uint8_t*>(pb.raw_values());
  if (!has_nulls(a) && !has_nulls(b)) {
    // The n == 0 test keeps memcmp from being called with null pointers for empty arrays.
    return n == 0 || std::memcmp(ra + as * sizeof(C), rb + bs * sizeof(C), n * sizeof(C)) == 0;
  }
  return each_valid(a, as, n, [&](int64_t i) {
    return std::memcmp(ra + (as + i) * sizeof(C), rb + (bs + i) * sizeof(C), sizeof(C)) == 0;
  });
}

template <class T>
bool binary_equal(const Array& a, const Array& b, int64_t as, int64_t bs, int64_t n) {
  const auto& sa = a.as<BaseBinaryArray<T>>();
  const auto& sb = b.as<BaseBinaryArray<T>>();
  return each_valid(a, as, n, [&](int64_t i) { return sa.value(as + i) == sb.value(bs + i); });
}

// Lengths are compared first, then the child ranges at each side's own offsets. Slot 1 of offsets
// [0, 2, 5] and [10, 12, 15] has length 3 on both sides, so child values from 2 and from 12 are
// compared.
template <class L>
bool list_equal(const L& la, const L& lb, int64_t as, int64_t bs, int64_t n) {
  return each_valid(la, as, n, [&](int64_t i) {
    const int64_t len = la.value_length(as + i);
    if (len != lb.value_length(bs + i)) return false;
    return ranges_equal(*la.values(), *lb.values(), la.value_offset(as + i),
                        lb.value_offset(bs + i), len);
  });
}

bool fallback_equal(const Array& a, const Array& b, int64_t as, int64_t bs, int64_t n) {
  // Type-only kinds: equal when they share the same data and range.
  return a.data() == b.data() && as == bs && n >= 0;
}

// Both arrays must have the same type, and the ranges must lie within them; the callers check
// this.
bool ranges_equal(const Array& a, const Array& b, int64_t as, int64_t bs, int64_t n) {
  if (n == 0) return true;
  // Handled before validity_equal because a slot can be null in two ways: by its own bit or by a
  // key that points to a null value. Comparing the bitmaps would tell these apart. Keys are not
  // compared either: key 0 into [x, y] equals key 1 into [y, x].
  if (a.type_id() == TypeId::kDictionary) {
    const auto& da = a.as<DictionaryArray>();
    const auto& db = b.as<DictionaryArray>();
    const auto& va = *da.dictionary();
    const auto& vb = *db.dictionary();
    for (int64_t i = 0; i < n; ++i) {
      // The slot is tested first, so a key under a null is not used as an index.
      const bool a_ok = a.is_valid(as + i) && va.is_valid(da.key(as + i));
      const bool b_ok = b.is_valid(bs + i) && vb.is_valid(db.key(bs + i));
      if (a_ok != b_ok) return false;
      if (a_ok && !ranges_equal(va, vb, da.key(as + i), db.key(bs + i), 1)) return false;
    }
    return true;
  }
  if (!validity_equal(a, b, as, bs, n)) return false;
  return visit_type(a.type(), [&]<class T>() -> bool {
    if constexpr (std::is_same_v<T, NullType>) {
      return true;
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      const auto& ba = a.as<BooleanArray>();
      const auto& bb = b.as<BooleanArray>();
      // validity_equal has passed, so a missing bitmap on a means that b is all valid in this
      // range too, and the bits can be compared in bulk.
      if (!has_nulls(a)) {
        return bit_util::bitmap_equals(ba.values_data(), a.offset() + as, bb.values_data(),
                                       b.offset() + bs, n);
      }
      return each_valid(a, as, n, [&](int64_t i) { return ba.value(as + i) == bb.value(bs + i); });
    } else if constexpr (PrimitiveTraits<T>) {
      return primitive_equal<T>(a, b, as, bs, n);
    } else if constexpr (kIsBinaryLike<T>) {
      return binary_equal<T>(a, b, as, bs, n);
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      const auto& fa = a.as<FixedSizeBinaryArray>();
      const auto& fb = b.as<FixedSizeBinaryArray>();
      return each_valid(a, as, n, [&](int64_t i) { return fa.value(as + i) == fb.value(bs + i); });
    } else if constexpr (std::is_same_v<T, ListType> || std::is_same_v<T, LargeListType> ||
                         std::is_same_v<T, MapType>) {
      return list_equal(a.as<BaseListArray<T>>(), b.as<BaseListArray<T>>(), as, bs, n);
    } else if constexpr (std::is_same_v<T, FixedSizeListType>) {
      const auto& fa = a.as<FixedSizeListArray>();
      const auto& fb = b.as<FixedSizeListArray>();
      const int64_t size = fa.list_size();
      // Without nulls the child values of neighbouring lists are contiguous, so 3 lists of size 4
      // become one comparison of 12 values.
      if (!has_nulls(a)) {
        return ranges_equal(*fa.values(), *fb.values(), fa.value_offset(as), fb.value_offset(bs),
                            n * size);
      }
      return each_valid(a, as, n, [&](int64_t i) {
        return ranges_equal(*fa.values(), *fb.values(), fa.value_offset(as + i),
                            fb.value_offset(bs + i), size);
      });
    } else if constexpr (std::is_same_v<T, StructType>) {
      const auto& sa = a.as<StructArray>();
      const auto& sb = b.as<StructArray>();
      for (int c = 0; c < sa.num_fields(); ++c) {
        const Array& ca = *sa.field(c);
        const Array& cb = *sb.field(c);
        // Under a null parent the child values may differ freely, so a struct with a bitmap is
        // compared row by row and its null rows are skipped.
        if (!has_nulls(a)) {
          if (!ranges_equal(ca, cb, as, bs, n)) return false;
        } else if (!each_valid(a, as, n, [&](int64_t i) {
                     return ranges_equal(ca, cb, as + i, bs + i, 1);
                   })) {
          return false;
        }
      }
      return true;
    } else {
      return fallback_equal(a, b, as, bs, n);
    }
  });
}

}  // namespace

bool Array::equals(const Array& other) const {
  if (this == &other) return true;
  if (length_ != other.length_ || !(type() == other.type())) return false;
  // A cheap early exit. Dictionary arrays are left out because their count covers null keys but
  // not keys that point to null values, so equal arrays may have different counts.
  if (type_id() != TypeId::kDictionary && null_count() != other.null_count()) return false;
  return ranges_equal(*this, other, 0, 0, length_);
}

bool Array::range_equals(const Array& other, int64_t start, int64_t other_start,
                         int64_t length) const {
  if (!(type() == other.type())) return false;
  if (start < 0 || other_start < 0 || length < 0 || start + length > length_ ||
      other_start + length > other.length_) {
    return false;
  }
  // There is no null count shortcut here, since the stored counts describe whole arrays and not
  // the ranges.
  return ranges_equal(*this, other, start, other_start, length);
}

}  // namespace arrow
