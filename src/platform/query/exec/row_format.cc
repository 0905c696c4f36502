/*
 * Turns column values into bytes or integers whose unsigned order matches the order of the values.
 * Columns are handled one after another, each appending a marker byte and its encoded value to the
 * row strings, so earlier columns decide a comparison first. order_key maps numbers to unsigned
 * integers and put_be writes them high byte first, which makes byte order agree with numeric
 * order. Sort rows and key rows share this path; the equality flag merges floats that count as
 * equal keys. sort_keys_of skips the strings and keeps the integers for a single column.
 */
#include "platform/query/exec/row_format.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/arrow/type_traits.h"

namespace query::exec {
namespace {

// Lies between the null markers 0 and 2, so this byte alone places nulls before or after values.
// Markers are not inverted for descending fields, which keeps null placement independent of
// direction.
constexpr char kValid = 1;

// Big-endian bytes of an unsigned value, inverted for descending order.
template <class U>
void put_be(std::string& out, U v, bool invert) {
  // The cast drops the high bits that integer promotion adds to small types: uint8_t 1 becomes
  // 0xFE.
  if (invert) v = static_cast<U>(~v);
  for (int s = static_cast<int>(sizeof(U)) - 1; s >= 0; --s) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v >> (s * 8))));
  }
}

template <class C>
struct Unsigned {
  using type = std::make_unsigned_t<C>;
};
template <>
struct Unsigned<__int128> {
  using type = unsigned __int128;
};

// Maps a value to an unsigned integer with the same order.
template <class C>
auto order_key(C v, bool equality) {
  if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>) {
    using U = std::conditional_t<sizeof(C) == 4, uint32_t, uint64_t>;
    if (equality) {
      if (v == 0) v = 0;  // -0 equals +0
      // NaN has many bit patterns; one is chosen so that equal keys give equal bytes.
      if (std::isnan(v)) v = std::numeric_limits<C>::quiet_NaN();
    }
    U bits = std::bit_cast<U>(v);
    constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
    // Negative floats grow in magnitude as their bits grow, so all their bits are flipped; the
    // others get the top bit set and land above them. As float, -1 goes from 0xBF800000 to
    // 0x407FFFFF and +1 from 0x3F800000 to 0xBF800000.
    return (bits & kSign) ? static_cast<U>(~bits) : static_cast<U>(bits | kSign);
  } else if constexpr (std::is_same_v<C, arrow::Float16>) {
    uint16_t bits = v.bits();
    if (equality) {
      if ((bits & 0x7FFF) == 0) bits = 0;
      if (v.is_nan()) bits = 0x7E00;
    }
    return (bits & 0x8000) ? static_cast<uint16_t>(~bits) : static_cast<uint16_t>(bits | 0x8000);
  } else if constexpr (std::is_signed_v<C> || std::is_same_v<C, __int128>) {
    using U = typename Unsigned<C>::type;
    constexpr U kSign = U{1} << (sizeof(U) * 8 - 1);
    // Flipping the sign bit moves negatives below zero in unsigned order: for int8_t, -1 goes from
    // 0xFF to 0x7F and 0 becomes 0x80.
    return static_cast<U>(static_cast<U>(v) ^ kSign);
  } else {
    return v;
  }
}

template <class C>
constexpr bool kEncodable =
    (std::is_integral_v<C> && !std::is_same_v<C, bool>) || std::is_same_v<C, float> ||
    std::is_same_v<C, double> || std::is_same_v<C, arrow::Float16> || std::is_same_v<C, __int128>;

// Appends column `array` to every row. Returns false for an unsupported type.
bool append_column(const arrow::Array& array, SortField field, bool equality,
                   std::vector<std::string>& rows, std::vector<bool>* has_null) {
  const bool invert = field.descending;
  const char null_byte = field.nulls_first ? 0 : 2;
  const int64_t n = array.length();
  // A null writes only its marker, with no value bytes. The flag is set but never cleared here, so
  // a null in any key column marks the row.
  auto put_null = [&](int64_t i) {
    rows[static_cast<size_t>(i)].push_back(null_byte);
    if (has_null) (*has_null)[static_cast<size_t>(i)] = true;
  };
  return arrow::visit_type(array.type(), [&]<class T>() -> bool {
    if constexpr (std::is_same_v<T, arrow::NullType>) {
      for (int64_t i = 0; i < n; ++i) put_null(i);
      return true;
    } else if constexpr (std::is_same_v<T, arrow::BooleanType>) {
      const auto& a = array.as<arrow::BooleanArray>();
      for (int64_t i = 0; i < n; ++i) {
        if (a.is_null(i)) {
          put_null(i);
        } else {
          auto& r = rows[static_cast<size_t>(i)];
          r.push_back(kValid);
          put_be<uint8_t>(r, a.value(i) ? 1 : 0, invert);
        }
      }
      return true;
    } else if constexpr (arrow::kIsBinaryLike<T>) {
      const auto& a = array.as<arrow::BaseBinaryArray<T>>();
      for (int64_t i = 0; i < n; ++i) {
        if (a.is_null(i)) {
          put_null(i);
          continue;
        }
        auto& r = rows[static_cast<size_t>(i)];
        r.push_back(kValid);
        // 0x00 is escaped as 0x00 0xFF and the value ends with 0x00 0x00: prefix-free and
        // ordered byte-wise.
        const auto flip = [invert](uint8_t b) { return static_cast<char>(invert ? ~b : b); };
        // "a" becomes 61 00 00 and "a\0" becomes 61 00 FF 00 00, so the shorter sorts first. When
        // inverted, the terminator flips too: "a" gives 9E FF FF and "ab" gives 9E 9D FF FF, so
        // the longer sorts first.
        for (char c : a.value(i)) {
          r.push_back(flip(static_cast<uint8_t>(c)));
          if (c == 0) r.push_back(flip(0xFF));
        }
        r.push_back(flip(0));
        r.push_back(flip(0));
      }
      return true;
    } else if constexpr (std::is_same_v<T, arrow::FixedSizeBinaryType>) {
      const auto& a = array.as<arrow::FixedSizeBinaryArray>();
      for (int64_t i = 0; i < n; ++i) {
        if (a.is_null(i)) {
          put_null(i);
          continue;
        }
        auto& r = rows[static_cast<size_t>(i)];
        r.push_back(kValid);
        // Values of one column share a width, so they need neither escapes nor a terminator.
        for (char c : a.value(i)) put_be<uint8_t>(r, static_cast<uint8_t>(c), invert);
      }
      return true;
    } else if constexpr (arrow::PrimitiveTraits<T>) {
      using C = typename T::c_type;
      if constexpr (kEncodable<C>) {
        const auto& a = array.as<arrow::PrimitiveArray<T>>();
        const C* values = a.raw_values();
        for (int64_t i = 0; i < n; ++i) {
          if (a.is_null(i)) {
            put_null(i);
            continue;
          }
          auto& r = rows[static_cast<size_t>(i)];
          r.push_back(kValid);
          put_be(r, order_key(values[i], equality), invert);
        }
        return true;
      } else {
        return false;
      }
    } else {
      return false;
    }
  });
}

QueryError unsupported(const arrow::DataType& type) {
  return QueryError::not_implemented(
      fmt::format("Row encoding of type {} is not supported", type.to_string()));
}

}  // namespace

// Must accept the same types as the branches of append_column, or a type approved here would still
// fail to encode.
bool row_encodable(const arrow::DataType& type) {
  return arrow::visit_type(type, [&]<class T>() -> bool {
    if constexpr (std::is_same_v<T, arrow::NullType> || std::is_same_v<T, arrow::BooleanType> ||
                  arrow::kIsBinaryLike<T> || std::is_same_v<T, arrow::FixedSizeBinaryType>) {
      return true;
    } else if constexpr (arrow::PrimitiveTraits<T>) {
      return kEncodable<typename T::c_type>;
    } else {
      return false;
    }
  });
}

bool sort_keys_of(const arrow::Array& column, SortField field, SortKeys& out) {
  return arrow::visit_type(column.type(), [&]<class T>() -> bool {
    if constexpr (arrow::PrimitiveTraits<T> && !std::is_same_v<T, arrow::BooleanType>) {
      using C = typename T::c_type;
      // Wider values, such as __int128, do not fit the 64-bit key.
      if constexpr (kEncodable<C> && sizeof(C) <= 8) {
        const auto& a = column.as<arrow::PrimitiveArray<T>>();
        const C* values = a.raw_values();
        const auto n = static_cast<size_t>(a.length());
        out.keys.resize(n);
        for (size_t i = 0; i < n; ++i) {
          // Null slots get a key too, but the rank decides before it is read. Inverting all 64
          // bits reverses the order even for narrower types: 5 and 7 become 2^64-6 and 2^64-8.
          const uint64_t k = order_key(values[i], false);
          out.keys[i] = field.descending ? ~k : k;
        }
        // Cleared first because the caller may pass an `out` that still holds another column's
        // ranks.
        out.ranks.clear();
        if (a.null_count() > 0) {
          out.ranks.assign(n, 1);
          const uint8_t null_rank = field.nulls_first ? 0 : 2;
          for (size_t i = 0; i < n; ++i) {
            if (a.is_null(static_cast<int64_t>(i))) out.ranks[i] = null_rank;
          }
        }
        return true;
      } else {
        return false;
      }
    } else {
      return false;
    }
  });
}

Result<std::vector<std::string>> encode_sort_rows(std::span<const arrow::ArrayRef> columns,
                                                  std::span<const SortField> fields) {
  if (columns.empty()) return std::vector<std::string>{};
  // The first column sets the row count. The other columns must have the same length, and `fields`
  // needs an entry for each column, since neither is checked.
  std::vector<std::string> rows(static_cast<size_t>(columns[0]->length()));
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!append_column(*columns[c], fields[c], false, rows, nullptr)) {
      return fail(unsupported(columns[c]->type()));
    }
  }
  return rows;
}

Result<KeyRows> encode_key_rows(std::span<const arrow::ArrayRef> columns) {
  KeyRows out;
  if (columns.empty()) return out;
  auto n = static_cast<size_t>(columns[0]->length());
  out.keys.resize(n);
  out.has_null.assign(n, false);
  for (const arrow::ArrayRef& col : columns) {
    // Only equality matters for keys, so the default direction and null placement will do.
    if (!append_column(*col, SortField{}, true, out.keys, &out.has_null)) {
      return fail(unsupported(col->type()));
    }
  }
  return out;
}

}  // namespace query::exec
