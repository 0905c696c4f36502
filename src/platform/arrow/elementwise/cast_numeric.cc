// Casts among Boolean, integers, floats and decimals.
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/arrow/builder.h"
#include "platform/arrow/elementwise/cast_internal.h"
#include "platform/arrow/type_traits.h"

namespace arrow::compute::ew {

// The table is filled once, on the first call, and the returned reference stays valid for the rest
// of the program. The index is not checked. It stops at 10^76 because 10^77 is larger than a
// signed 256-bit integer can hold.
const i256& pow10_i256(int n) {
  static const auto table = [] {
    std::array<i256, 77> t;
    t[0] = i256(1);
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * i256(10);
    return t;
  }();
  return table[static_cast<size_t>(n)];
}

// Works on the unscaled integer. From scale 3 to 1, 1.250 is held as 1250: dividing by 100 gives q
// = 12 and r = 50, and 50 + 50 >= 100 moves q to 13, which reads 1.3.
std::optional<i256> rescale_decimal(const i256& v, int from_scale, int to_scale) {
  const int d = to_scale - from_scale;
  // Zero leaves early, so it converts between any two scales, even where the factor would be too
  // large.
  if (d == 0 || v.is_zero()) return v;
  if (d > 0) {
    if (d > 76) return std::nullopt;
    return i256::checked_mul(v, pow10_i256(d));
  }
  const int k = -d;
  if (k > 76) return i256(0);  // |v| < 10^77 / 2 rounds to zero
  const i256& p = pow10_i256(k);
  i256 q = *i256::checked_div(v, p);
  i256 r = *i256::checked_rem(v, p);
  // The remainder takes the sign of v, so it is made positive before the tie test. Doubling it
  // cannot overflow, as it is below 10^76.
  if (r.is_negative()) r = -r;
  if (r + r >= p) q += v.is_negative() ? i256(-1) : i256(1);  // half away from zero
  return q;
}

// The bound is exclusive on both sides: precision 5 admits -99999 to 99999. From 77 digits on
// there is no table entry to compare with.
bool fits_precision(const i256& v, int precision) {
  if (precision >= 77) return true;
  const i256& limit = pow10_i256(precision);
  return v < limit && v > -limit;
}

// Copies the ArrayData before changing its type, so the input array keeps its own.
ArrayRef relabel(const Array& in, DataType type) {
  auto data = std::make_shared<ArrayData>(*in.data());
  data->type = std::move(type);
  return make_array(std::move(data));
}

bool is_numeric_like(const DataType& t) {
  return t.id() == TypeId::kBoolean || t.is_numeric() || t.id() == TypeId::kDecimal128 ||
         t.id() == TypeId::kDecimal256;
}

namespace {

template <class T>
inline constexpr bool kIsDec = std::is_same_v<T, i128> || std::is_same_v<T, i256>;
template <class T>
inline constexpr bool kIsFloat =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, Float16>;

// Fields of a side that is not decimal stay 0, which is also the right scale for an integer.
struct NumContext {
  int in_scale = 0;
  int out_scale = 0;
  int out_precision = 0;
};

i256 to_i256(i128 v) { return i256::from_i128(v); }
i256 to_i256(const i256& v) { return v; }

// Drops any fraction. A large value is split into a 53-bit integer and a power of two: 2^64 gives
// m = 0.5 and e = 65, so r starts at 2^52 and is multiplied by 2^12.
std::optional<i256> double_to_i256(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // The limit lies just under 2^63, so the conversion to int64_t is defined. Larger doubles have
  // no fraction bits left to lose.
  if (std::fabs(x) < 9.2e18) return i256(static_cast<int64_t>(x));
  int e = 0;
  const double m = std::frexp(std::fabs(x), &e);
  i256 r(static_cast<int64_t>(std::ldexp(m, 53)));
  for (int shift = e - 53; shift > 0;) {
    // 2^62 is the largest power of two that an int64_t holds, so bigger shifts take several
    // rounds.
    const int step = shift > 62 ? 62 : shift;
    auto next = i256::checked_mul(r, i256(int64_t{1} << step));
    if (!next) return std::nullopt;
    r = *next;
    shift -= step;
  }
  return x < 0 ? -r : r;
}

double decimal_to_double(const i256& v, int scale) {
  const double d = v.to_double();
  return scale >= 0 ? d / std::pow(10.0, scale) : d * std::pow(10.0, -scale);
}

template <class O>
std::optional<O> from_decimal_value(const i256& v, const NumContext& c);

// Integer (or bool) value to O.
template <class O, class I>
std::optional<O> from_integer(I v, const NumContext& c) {
  if constexpr (std::is_same_v<O, bool>) {
    return v != 0;
  } else if constexpr (std::is_same_v<O, Float16>) {
    return Float16::from_double(static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<O>) {
    return static_cast<O>(v);
  } else if constexpr (kIsDec<O>) {
    // Unsigned values go through i128, because a uint64 above 2^63 - 1 would turn negative as
    // int64_t.
    const i256 x =
        std::is_signed_v<I> ? i256(static_cast<int64_t>(v)) : i256::from_i128(static_cast<i128>(v));
    return from_decimal_value<O>(x, NumContext{0, c.out_scale, c.out_precision});
  } else {
    // Compares by mathematical value, so -1 does not pass as a large unsigned number.
    if (!std::in_range<O>(v)) return std::nullopt;
    return static_cast<O>(v);
  }
}

template <class O>
std::optional<O> from_double(double v, const NumContext& c) {
  if constexpr (std::is_same_v<O, bool>) {
    // NaN compares unequal to 0 and so becomes true, while -0.0 becomes false.
    return v != 0;
  } else if constexpr (std::is_same_v<O, Float16>) {
    return Float16::from_double(v);
  } else if constexpr (std::is_floating_point_v<O>) {
    return static_cast<O>(v);
  } else if constexpr (kIsDec<O>) {
    if (!std::isfinite(v)) return std::nullopt;
    // Scaling happens in binary: 1.005 * 100 comes out just below 100.5 and rounds to 100, giving
    // 1.00 at scale 2.
    const double scaled = std::round(c.out_scale >= 0 ? v * std::pow(10.0, c.out_scale)
                                                      : v / std::pow(10.0, -c.out_scale));
    if (!(std::fabs(scaled) < std::pow(10.0, c.out_precision))) return std::nullopt;
    auto x = double_to_i256(scaled);
    // The test on doubles above is approximate, so the exact integer is checked again.
    if (!x || !fits_precision(*x, c.out_precision)) return std::nullopt;
    if constexpr (std::is_same_v<O, i128>)
      return *x->to_i128();
    else
      return *x;
  } else {
    if (std::isnan(v)) return std::nullopt;
    // Truncating before the range test lets -0.5 become 0 for an unsigned target.
    const double t = std::trunc(v);
    constexpr int bits = std::numeric_limits<O>::digits;  // excludes the sign bit
    // 2^bits is exact as a double, whereas the maximum of a 64-bit type would round up to it;
    // hence the strict t < hi.
    const double hi = std::ldexp(1.0, bits);
    const double lo = std::is_signed_v<O> ? -hi : 0.0;
    if (!(t >= lo && t < hi)) return std::nullopt;
    return static_cast<O>(t);
  }
}

template <class O>
std::optional<O> from_decimal_value(const i256& v, const NumContext& c) {
  if constexpr (std::is_same_v<O, bool>) {
    return !v.is_zero();
  } else if constexpr (kIsFloat<O>) {
    return from_double<O>(decimal_to_double(v, c.in_scale), c);
  } else if constexpr (kIsDec<O>) {
    auto x = rescale_decimal(v, c.in_scale, c.out_scale);
    if (!x || !fits_precision(*x, c.out_precision)) return std::nullopt;
    if constexpr (std::is_same_v<O, i128>) {
      auto n = x->to_i128();
      if (!n) return std::nullopt;
      return *n;
    } else {
      return *x;
    }
  } else {
    // Rounds half away from zero, so decimal -1.50 gives -2, where from_double would give -1.
    auto x = rescale_decimal(v, c.in_scale, 0);
    if (!x) return std::nullopt;
    // i128 covers the ranges of both int64 and uint64, so one comparison serves each integer
    // target.
    auto n = x->to_i128();
    if (!n || *n < static_cast<i128>(std::numeric_limits<O>::min()) ||
        *n > static_cast<i128>(std::numeric_limits<O>::max())) {
      return std::nullopt;
    }
    return static_cast<O>(*n);
  }
}

template <class O, class I>
std::optional<O> convert(const I& v, const NumContext& c) {
  if constexpr (kIsDec<I>) {
    return from_decimal_value<O>(to_i256(v), c);
  } else if constexpr (std::is_same_v<I, Float16>) {
    return from_double<O>(v.to_double(), c);
  } else if constexpr (std::is_floating_point_v<I>) {
    return from_double<O>(static_cast<double>(v), c);
  } else if constexpr (std::is_same_v<I, bool>) {
    // Widened first because std::in_range does not accept bool.
    return from_integer<O>(static_cast<int32_t>(v), c);
  } else {
    return from_integer<O>(v, c);
  }
}

// Calls f.template operator()<Traits>() for the numeric-like kinds.
template <class F>
Result<ArrayRef> visit_numeric(const DataType& t, F&& f) {
  // The constexpr branch also keeps f from being instantiated for types that it cannot handle.
  return visit_type(t, [&]<class T>() -> Result<ArrayRef> {
    if constexpr (std::is_same_v<T, BooleanType> || std::is_same_v<T, Decimal128Type> ||
                  std::is_same_v<T, Decimal256Type> || std::is_same_v<T, Float16Type> ||
                  std::is_same_v<T, Float32Type> || std::is_same_v<T, Float64Type> ||
                  std::is_same_v<T, Int8Type> || std::is_same_v<T, Int16Type> ||
                  std::is_same_v<T, Int32Type> || std::is_same_v<T, Int64Type> ||
                  std::is_same_v<T, UInt8Type> || std::is_same_v<T, UInt16Type> ||
                  std::is_same_v<T, UInt32Type> || std::is_same_v<T, UInt64Type>) {
      return f.template operator()<T>();
    } else {
      return fail(ArrowError::cast("not a numeric type: " + t.to_string()));
    }
  });
}

template <class T>
struct CType {
  using type = typename T::c_type;
};
template <>
struct CType<BooleanType> {
  using type = bool;
};

template <class TI, class TO>
Result<ArrayRef> run(const Array& in, const DataType& to, const CastOptions& options) {
  using I = typename CType<TI>::type;
  using O = typename CType<TO>::type;
  NumContext c;
  if (in.type().is_decimal()) c.in_scale = in.type().scale();
  if (to.is_decimal()) {
    c.out_scale = to.scale();
    c.out_precision = to.precision();
  }
  auto read = [&](int64_t i) -> I {
    if constexpr (std::is_same_v<TI, BooleanType>) {
      return in.as<BooleanArray>().value(i);
    } else {
      return in.as<PrimitiveArray<TI>>().value(i);
    }
  };
  if constexpr (std::is_same_v<TO, BooleanType>) {
    BooleanBuilder b(in.length());
    for (int64_t i = 0; i < in.length(); ++i) {
      if (in.is_null(i)) {
        b.append_null();
      } else {
        // The dereference holds because each path to bool returns a value. Strict mode therefore
        // has nothing to reject here, and options goes unused.
        b.append(*convert<bool>(read(i), c));
      }
    }
    return b.finish();
  } else {
    return map_values<O>(in, to, options, [&](int64_t i) { return convert<O>(read(i), c); });
  }
}

}  // namespace

Result<ArrayRef> cast_numeric(const Array& in, const DataType& to, const CastOptions& options) {
  // Resolves the source type first and the target type inside it, so run is instantiated for each
  // pair of the 14 kinds.
  return visit_numeric(in.type(), [&]<class TI>() {
    return visit_numeric(to, [&]<class TO>() { return run<TI, TO>(in, to, options); });
  });
}

}  // namespace arrow::compute::ew
