/*
 * Finds the smallest or largest value of an array and carries it as a Scalar, a data type paired
 * with a variant value. min and max both run extreme, which lets extreme_row locate the winning
 * row and then reads that row through Scalar::from_array. Dictionary arrays are scanned over their
 * dictionary, limited to the entries that valid keys reference. The same compare_values overloads
 * order array slots and, through compare_scalars, finished scalars, so merging per-batch results
 * with merge_min or merge_max agrees with scanning the rows together.
 */
#include "platform/arrow/compute/min_max.h"

#include <fmt/format.h>

#include <bit>
#include <compare>
#include <cstring>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/gather.h"

namespace arrow::compute {
namespace {

// IEEE total order of floats as signed integers.
int64_t total_order(double v) {
  // Positive values keep their bits. For negative ones the shift gives all ones, then 0x7FFF...,
  // so the xor flips everything but the sign and larger magnitudes sort lower. Thus -0.0 maps to
  // -1 and +0.0 to 0.
  const auto i = std::bit_cast<int64_t>(v);
  return i ^ static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
}
int64_t total_order(float v) {
  // The same folding in 32 bits, widened on return: -1.0f (0xBF800000) becomes 0xC07FFFFF and
  // -2.0f (0xC0000000) becomes 0xBFFFFFFF, which is the smaller signed number.
  const auto i = std::bit_cast<int32_t>(v);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}
int64_t total_order(Float16 v) { return float16_total_order_key(v.bits()); }

int sign(std::strong_ordering c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Fields are compared in turn without converting between units, so one day beats zero days with
// 90,000,000 ms. As a non-template, this overload is preferred to the generic template below.
int compare_values(const IntervalDayTime& a, const IntervalDayTime& b) {
  if (a.days != b.days) return a.days < b.days ? -1 : 1;
  return sign(a.milliseconds <=> b.milliseconds);
}
// Months decide first, then days, then nanoseconds: one month sorts above zero months and 40 days.
int compare_values(const IntervalMonthDayNano& a, const IntervalMonthDayNano& b) {
  if (a.months != b.months) return a.months < b.months ? -1 : 1;
  if (a.days != b.days) return a.days < b.days ? -1 : 1;
  return sign(a.nanoseconds <=> b.nanoseconds);
}
template <class C>
int compare_values(const C& a, const C& b) {
  // With plain < a NaN would compare as neither smaller nor larger, and the winner would depend on
  // row order. The integer keys give each bit pattern a fixed place.
  if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double> ||
                std::is_same_v<C, Float16>) {
    return sign(total_order(a) <=> total_order(b));
  } else if constexpr (std::is_same_v<C, std::string_view> || std::is_same_v<C, std::string>) {
    const int c = a.compare(b);  // byte-wise, as unsigned bytes
    // compare may return any magnitude, while callers are promised -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else {
    return a < b ? -1 : (b < a ? 1 : 0);
  }
}

using internal::kSmallInteger;

// Widens small integers to the two integer alternatives of ScalarValue, so an int8_t -5 is stored
// as int64_t -5 and a uint8_t 200 as uint64_t 200. Other types are passed on unchanged and must
// already be alternatives of the variant.
template <class C>
ScalarValue to_scalar_value(const C& v) {
  if constexpr (kSmallInteger<C> && std::is_signed_v<C>) {
    return static_cast<int64_t>(v);
  } else if constexpr (kSmallInteger<C>) {
    return static_cast<uint64_t>(v);
  } else {
    return v;
  }
}

// Row of the smallest (or largest) value among the rows `use` accepts; -1 when there is none.
// Unsupported (nested) types give nullopt.
template <class Use>
std::optional<int64_t> extreme_row(const Array& a, bool want_max, Use&& use) {
  // Stays empty unless one of the type branches below runs scan, which is how an unhandled type is
  // told apart from an array with no accepted row (-1).
  std::optional<int64_t> found;
  const auto scan = [&](auto&& value_at) {
    int64_t best = -1;
    for (int64_t i = 0; i < a.length(); ++i) {
      // The filter comes before any value is read, so the contents of rejected slots have no
      // influence.
      if (!use(i)) continue;
      if (best < 0) {
        best = i;
        continue;
      }
      const int c = compare_values(value_at(i), value_at(best));
      // The comparison is strict, so among equal values the first row wins.
      if (want_max ? c > 0 : c < 0) best = i;
    }
    found = best;
  };
  visit_type(a.type(), [&]<class T>() {
    if constexpr (std::is_same_v<T, BooleanType>) {
      const auto& b = a.as<BooleanArray>();
      scan([&](int64_t i) { return b.value(i); });
    } else if constexpr (PrimitiveTraits<T>) {
      if (a.type().is_supported()) {
        const auto& p = a.as<PrimitiveArray<T>>();
        scan([&](int64_t i) { return p.value(i); });
      }
    } else if constexpr (kIsBinaryLike<T>) {
      const auto& b = a.as<BaseBinaryArray<T>>();
      scan([&](int64_t i) { return b.value(i); });
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      const auto& b = a.as<FixedSizeBinaryArray>();
      scan([&](int64_t i) { return b.value(i); });
    }
  });
  return found;
}

// Shared body of min and max. The result is a null Scalar when no row qualifies, which includes an
// empty array, and an error when extreme_row has no ordering for the type.
Result<Scalar> extreme(const Array& values, bool want_max) {
  const char* name = want_max ? "max" : "min";
  if (values.type_id() == TypeId::kNull) return Scalar::null(values.type());
  if (const auto* dict = values.try_as<DictionaryArray>()) {
    const Array& d = *dict->dictionary();
    // One flag per dictionary entry keeps the comparisons to one per distinct entry instead of one
    // per row. With dictionary [b, a, c] and keys [0, 2, null] the flags are 1, 0, 1, so the
    // minimum is b: the unreferenced a does not count.
    std::vector<uint8_t> used(static_cast<size_t>(d.length()), 0);
    for (int64_t i = 0; i < values.length(); ++i) {
      // Validity is tested first because the key stored under a null slot need not be a usable
      // index.
      if (dict->is_valid(i)) used[static_cast<size_t>(dict->key(i))] = 1;
    }
    const auto row = extreme_row(
        d, want_max, [&](int64_t i) { return used[static_cast<size_t>(i)] != 0 && d.is_valid(i); });
    if (!row) return fail(internal::unsupported_type(name, values.type()));
    // The null carries the value type, matching what from_array returns for a non-null dictionary
    // result.
    if (*row < 0) return Scalar::null(d.type());
    return Scalar::from_array(d, *row);
  }
  const auto row = extreme_row(values, want_max, [&](int64_t i) { return values.is_valid(i); });
  if (!row) return fail(internal::unsupported_type(name, values.type()));
  if (*row < 0) return Scalar::null(values.type());
  return Scalar::from_array(values, *row);
}

std::string hex(std::string_view bytes) {
  std::string out = "0x";
  // The cast hands fmt a number from 0 to 255, so byte 0xff prints as ff whether or not char is
  // signed.
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

// Reads one slot into the variant. Range, dictionary, support and null checks come in that order,
// so the typed reads below see a valid slot of a supported type.
Result<Scalar> Scalar::from_array(const Array& array, int64_t i) {
  const DataType& type = array.type();
  if (i < 0 || i >= array.length()) {
    return fail(ArrowError::invalid_argument(
        fmt::format("Scalar::from_array: slot {} of an array of length {}", i, array.length())));
  }
  if (const auto* dict = array.try_as<DictionaryArray>()) {
    if (dict->is_null(i)) return null(dict->value_type());
    // The recursive call applies the same checks to the dictionary, so a key out of range is an
    // error and a null entry gives a null Scalar.
    return from_array(*dict->dictionary(), dict->key(i));
  }
  if (!type.is_supported()) return fail(internal::unsupported_type("Scalar", type));
  if (array.is_null(i)) return null(type);
  std::optional<ScalarValue> value;
  visit_type(type, [&]<class T>() {
    if constexpr (std::is_same_v<T, BooleanType>) {
      value = array.as<BooleanArray>().value(i);
    } else if constexpr (PrimitiveTraits<T>) {
      value = to_scalar_value(array.as<PrimitiveArray<T>>().value(i));
    } else if constexpr (kIsBinaryLike<T>) {
      value = std::string(array.as<BaseBinaryArray<T>>().value(i));
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      value = std::string(array.as<FixedSizeBinaryArray>().value(i));
    }
  });
  // Reached by supported types that match none of the branches above, such as nested ones.
  if (!value) return fail(internal::unsupported_type("Scalar", type));
  return Scalar(type, std::move(*value));
}

// Builds the array through a one-slot builder. The value must be held in the alternative that fits
// type_, since the constructor accepts any pairing.
Result<ArrayRef> Scalar::to_array() const {
  if (is_null()) return new_null_array(type_, 1);
  TRY_ASSIGN(std::unique_ptr<ArrayBuilder> builder, make_builder(type_, 1));
  // Starts as a failure that a branch replaces once it has appended. A mismatch, such as a string
  // held under an integer type, therefore leaves this error standing.
  Result<void> appended = fail(ArrowError::invalid_argument(
      fmt::format("Scalar::to_array: value does not match type {}", type_.to_string())));
  visit_type(type_, [&]<class T>() {
    if constexpr (std::is_same_v<T, BooleanType>) {
      if (const bool* v = get_if<bool>())
        appended = (builder->as<BooleanBuilder>().append(*v), Result<void>{});
    } else if constexpr (PrimitiveTraits<T>) {
      using C = typename T::c_type;
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Integers are stored widened, so any pair of small integers is accepted and cast
            // back: an Int8 scalar holding int64_t 7 appends int8_t 7. Floats, decimals and
            // intervals must match the builder's C type exactly.
            if constexpr ((kSmallInteger<C> && kSmallInteger<V>) || std::is_same_v<C, V>) {
              builder->as<PrimitiveBuilder<T>>().append(static_cast<C>(v));
              appended = {};
            }
          },
          value_);
    } else if constexpr (kIsBinaryLike<T>) {
      if (const auto* v = get_if<std::string>()) {
        builder->as<BaseBinaryBuilder<T>>().append(*v);
        appended = {};
      }
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      if (const auto* v = get_if<std::string>()) {
        // This append reports its own result, which is kept so that a refused value fails the
        // call.
        appended = builder->as<FixedSizeBinaryBuilder>().append(*v);
      }
    }
  });
  TRY(std::move(appended));
  return builder->finish();
}

std::string Scalar::to_string() const {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, Float16>) {
          return v.to_string();
        } else if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, i128> || std::is_same_v<V, i256>) {
          // The variant holds a bare integer for decimals, so the scale has to come from the type.
          return decimal_to_string(v, type_.scale());
        } else if constexpr (std::is_same_v<V, IntervalDayTime>) {
          return fmt::format("{}d {}ms", v.days, v.milliseconds);
        } else if constexpr (std::is_same_v<V, IntervalMonthDayNano>) {
          return fmt::format("{}mo {}d {}ns", v.months, v.days, v.nanoseconds);
        } else if constexpr (std::is_same_v<V, std::string>) {
          // Text and binary share the std::string alternative, and the type decides between
          // printing it as is and as hex.
          return type_.is_string() ? v : hex(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value_);
}

bool Scalar::operator==(const Scalar& other) const {
  // Equal variant indexes are what make the std::get below succeed. Two nulls of the same type
  // compare equal.
  if (!(type_ == other.type_) || value_.index() != other.value_.index()) return false;
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        const V& w = std::get<V>(other.value_);
        if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
          // Bit comparison also keeps -0.0 and +0.0 apart, as the MIN/MAX order does.
          return std::memcmp(&v, &w, sizeof(V)) == 0;  // bitwise, so NaN equals NaN
        } else {
          return v == w;
        }
      },
      value_);
}

int compare_scalars(const Scalar& a, const Scalar& b) {
  if (a.is_null() || b.is_null()) return sign(!a.is_null() <=> !b.is_null());
  // Scalars holding different alternatives are ordered by alternative position, because std::get
  // on the other one would throw.
  if (a.value().index() != b.value().index()) return sign(a.value().index() <=> b.value().index());
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return 0;
        } else {
          return compare_values(v, std::get<V>(b.value()));
        }
      },
      a.value());
}

Result<Scalar> min(const Array& values) { return extreme(values, false); }
Result<Scalar> max(const Array& values) { return extreme(values, true); }

// A null running value acts as the neutral start, so an accumulator can begin with a null Scalar.
// On a tie the running value is kept.
Scalar merge_min(const Scalar& running, const Scalar& next) {
  if (running.is_null()) return next;
  if (next.is_null()) return running;
  return compare_scalars(next, running) < 0 ? next : running;
}

Scalar merge_max(const Scalar& running, const Scalar& next) {
  if (running.is_null()) return next;
  if (next.is_null()) return running;
  return compare_scalars(next, running) > 0 ? next : running;
}

}  // namespace arrow::compute
