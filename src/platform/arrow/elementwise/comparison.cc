#include "platform/arrow/elementwise/comparison.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/elementwise/kernel_util.h"
#include "platform/arrow/type_traits.h"

namespace arrow::compute {
namespace {

using ew::Operand;

template <CompareOp Op, class C>
inline bool apply(const C& a, const C& b) {
  if constexpr (Op == CompareOp::kEq) {
    return a == b;
  } else if constexpr (Op == CompareOp::kNotEq) {
    return !(a == b);
  } else if constexpr (Op == CompareOp::kLt) {
    return a < b;
  } else if constexpr (Op == CompareOp::kLtEq) {
    return a <= b;
  } else if constexpr (Op == CompareOp::kGt) {
    return a > b;
  } else {
    return a >= b;
  }
}

// Sets bit i of `out` (zeroed) to pred(i), a whole byte per 8 rows so the loop stays branch-free.
template <class Pred>
void pack_bits(uint8_t* out, int64_t n, Pred&& pred) {
  const int64_t full = n / 8;
  for (int64_t b = 0; b < full; ++b) {
    const int64_t i = b * 8;
    unsigned byte = 0;
    for (int k = 0; k < 8; ++k) byte |= static_cast<unsigned>(pred(i + k)) << k;
    out[b] = static_cast<uint8_t>(byte);
  }
  for (int64_t i = full * 8; i < n; ++i) {
    if (pred(i)) bit_util::set_bit(out, i);
  }
}

// Writes get(l, i) op get(r, i) as bits. A broadcast right side is read once, outside the loop.
template <CompareOp Op, class Get>
ArrayRef compare_with(const Operand& l, const Operand& r, int64_t n, Get&& get) {
  BufferRef validity = ew::combine_validity(l, r, n);
  MutableBuffer bits;
  bits.resize(bit_util::bytes_for_bits(n));
  uint8_t* out = bits.data();
  if (!(l.all_null() || r.all_null())) {
    if (r.broadcast && !l.broadcast) {
      const auto rv = get(1, 0);
      pack_bits(out, n, [&](int64_t i) { return apply<Op>(get(0, i), rv); });
    } else {
      pack_bits(out, n, [&](int64_t i) { return apply<Op>(get(0, l.at(i)), get(1, r.at(i))); });
    }
  }
  return ew::make_fixed(DataType::boolean(), n, std::move(validity), bits.finish());
}

// (Not-)equality of a binary array and a broadcast value: lengths from the offsets decide most
// rows branch-free; the bytes are compared only for rows of the right length.
template <CompareOp Op, class A>
ArrayRef binary_equals_scalar(const Operand& l, const Operand& r, int64_t n, const A& values,
                              std::string_view s) {
  BufferRef validity = ew::combine_validity(l, r, n);
  MutableBuffer bits;
  bits.resize(bit_util::bytes_for_bits(n) + 8);  // whole words below
  uint8_t* out = bits.data();
  if (!r.all_null()) {
    const auto* offsets = values.raw_value_offsets();
    const uint8_t* data = values.raw_data();
    const auto k = static_cast<typename A::offset_type>(s.size());
    pack_bits(out, n, [&](int64_t i) { return offsets[i + 1] - offsets[i] == k; });
    if (k > 0) {
      for (int64_t w = 0; w * 64 < n; ++w) {
        uint64_t word;
        std::memcpy(&word, out + w * 8, 8);
        uint64_t differ = 0;
        for (uint64_t rest = word; rest != 0; rest &= rest - 1) {
          const int j = std::countr_zero(rest);
          const uint8_t* p = data + offsets[w * 64 + j];
          const bool ne = k == 1 ? p[0] != static_cast<uint8_t>(s[0]) : std::memcmp(p, s.data(), k);
          differ |= uint64_t{ne} << j;
        }
        word &= ~differ;
        std::memcpy(out + w * 8, &word, 8);
      }
    }
    if constexpr (Op == CompareOp::kNotEq) {
      for (int64_t b = 0; b < bit_util::bytes_for_bits(n); ++b) {
        out[b] = static_cast<uint8_t>(~out[b]);
      }
      if (n % 8 != 0) out[n / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
    }
  }
  bits.resize(bit_util::bytes_for_bits(n));
  return ew::make_fixed(DataType::boolean(), n, std::move(validity), bits.finish());
}

// Both sides viewed as A once, so the loop does no per-row type check.
template <class A>
struct Typed {
  const A* a[2];
  explicit Typed(const Array* const* arrays) : a{&arrays[0]->as<A>(), &arrays[1]->as<A>()} {}
};

template <CompareOp Op>
Result<ArrayRef> run(const Operand& l, const Operand& r, int64_t n) {
  const Array* arrays[2] = {l.array, r.array};
  const DataType& type = l.array->type();
  return visit_type(type, [&]<class T>() -> Result<ArrayRef> {
    if constexpr (std::is_same_v<T, NullType>) {
      return compare_with<Op>(l, r, n, [](int, int64_t) { return 0; });
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      const Typed<BooleanArray> t(arrays);
      return compare_with<Op>(l, r, n, [&](int s, int64_t i) { return t.a[s]->value(i); });
    } else if constexpr (kIsBinaryLike<T>) {
      const Typed<BaseBinaryArray<T>> t(arrays);
      if constexpr (Op == CompareOp::kEq || Op == CompareOp::kNotEq) {
        if (r.broadcast && !l.broadcast) {
          return binary_equals_scalar<Op>(l, r, n, *t.a[0], t.a[1]->value(0));
        }
      }
      return compare_with<Op>(l, r, n, [&](int s, int64_t i) { return t.a[s]->value(i); });
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      const Typed<FixedSizeBinaryArray> t(arrays);
      return compare_with<Op>(l, r, n, [&](int s, int64_t i) { return t.a[s]->value(i); });
    } else if constexpr (requires { typename T::c_type; }) {
      using C = typename T::c_type;
      if constexpr (std::is_same_v<C, Float16>) {
        return compare_with<Op>(l, r, n, [&](int s, int64_t i) {
          return arrays[s]->template as<PrimitiveArray<T>>().value(i).to_float();
        });
      } else if constexpr (std::is_same_v<C, IntervalDayTime> ||
                           std::is_same_v<C, IntervalMonthDayNano>) {
        if constexpr (Op == CompareOp::kEq || Op == CompareOp::kNotEq) {
          return compare_with<Op>(l, r, n, [&](int s, int64_t i) {
            return arrays[s]->template as<PrimitiveArray<T>>().value(i);
          });
        }
      } else if constexpr (std::is_same_v<T, Decimal32Type> || std::is_same_v<T, Decimal64Type>) {
        // type-only kinds: no typed arrays
      } else if constexpr (std::is_same_v<T, IntervalYearMonthType>) {
        if constexpr (Op == CompareOp::kEq || Op == CompareOp::kNotEq) {
          return compare_with<Op>(l, r, n, [&](int s, int64_t i) {
            return arrays[s]->data()->template values<C>(1)[i];
          });
        }
      } else if constexpr (std::is_arithmetic_v<C>) {
        auto values = [](const Array* a) -> const C* {
          const BufferRef& b = a->data()->buffers[1];
          return b ? b->template data_as<C>() + a->offset() : nullptr;
        };
        const C* v[2] = {values(l.array), values(r.array)};
        return compare_with<Op>(l, r, n, [&](int s, int64_t i) { return v[s][i]; });
      } else {
        return compare_with<Op>(l, r, n, [&](int s, int64_t i) {
          return arrays[s]->template as<PrimitiveArray<T>>().value(i);
        });
      }
    }
    return fail(ArrowError::not_yet_implemented(
        fmt::format("Comparison of {} values is not supported", type.to_string())));
  });
}

bool comparable(const DataType& a, const DataType& b) {
  if (a.equals_ignoring_field_names(b)) return true;
  return a.id() == TypeId::kTimestamp && b.id() == TypeId::kTimestamp &&
         a.time_unit() == b.time_unit();
}

Result<ArrayRef> dispatch(CompareOp op, ArrayRef lhs, ArrayRef rhs, bool broadcast) {
  // Dictionaries compare by value.
  if (lhs->type().is_dictionary()) {
    TRY_ASSIGN(lhs, cast(lhs, lhs->type().dictionary_value_type()));
  }
  if (rhs->type().is_dictionary()) {
    TRY_ASSIGN(rhs, cast(rhs, rhs->type().dictionary_value_type()));
  }
  if (!comparable(lhs->type(), rhs->type())) {
    return fail(ArrowError::invalid_argument(fmt::format("Invalid comparison operation: {} vs {}",
                                                         lhs->type().to_string(),
                                                         rhs->type().to_string())));
  }
  const Operand l{lhs.get()}, r{rhs.get(), broadcast};
  TRY_ASSIGN(const int64_t n, ew::output_length(l, r, "compare"));
  switch (op) {
    case CompareOp::kEq:
      return run<CompareOp::kEq>(l, r, n);
    case CompareOp::kNotEq:
      return run<CompareOp::kNotEq>(l, r, n);
    case CompareOp::kLt:
      return run<CompareOp::kLt>(l, r, n);
    case CompareOp::kLtEq:
      return run<CompareOp::kLtEq>(l, r, n);
    case CompareOp::kGt:
      return run<CompareOp::kGt>(l, r, n);
    case CompareOp::kGtEq:
      return run<CompareOp::kGtEq>(l, r, n);
  }
  return fail(ArrowError::compute("unknown comparison operator"));
}

}  // namespace

Result<ArrayRef> compare(CompareOp op, const ArrayRef& lhs, const ArrayRef& rhs) {
  return dispatch(op, lhs, rhs, false);
}

Result<ArrayRef> compare(CompareOp op, const ArrayRef& lhs, const Scalar& rhs) {
  TRY_ASSIGN(ArrayRef one, rhs.to_array());
  return dispatch(op, lhs, one, true);
}

}  // namespace arrow::compute
