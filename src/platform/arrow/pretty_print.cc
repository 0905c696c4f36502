/*
 * Renders array elements as text by dispatching on the array's type. format_array joins the texts
 * that format_value returns, and format_value calls back into format_array for list values and
 * into itself for struct members and dictionary entries, so nested types are printed by mutual
 * recursion. Leaves end in scalar_text, quoted_bytes or the decimal conversion.
 */
#include "platform/arrow/pretty_print.h"

#include <fmt/format.h>

namespace arrow {
namespace {

// With `text` set, bytes from 0x80 up pass through so UTF-8 stays readable; without it they are
// escaped, so 0xff becomes \xff. Control bytes are escaped in both modes: a newline prints as
// \x0a.
std::string quoted_bytes(std::string_view v, bool text) {
  std::string out = "\"";
  for (char ch : v) {
    // Plain char may be signed, and a negative value would fail the c >= 0x80 test below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (text && c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

template <class C>
std::string scalar_text(const C& v) {
  if constexpr (std::is_same_v<C, Float16>) {
    return v.to_string();
  } else if constexpr (std::is_same_v<C, i128>) {
    return i128_to_string(v);
  } else if constexpr (std::is_same_v<C, i256>) {
    return v.to_string();
  } else if constexpr (std::is_same_v<C, IntervalDayTime>) {
    return fmt::format("{}d{}ms", v.days, v.milliseconds);
  } else if constexpr (std::is_same_v<C, IntervalMonthDayNano>) {
    return fmt::format("{}m{}d{}ns", v.months, v.days, v.nanoseconds);
  } else if constexpr (std::is_same_v<C, int8_t> || std::is_same_v<C, uint8_t>) {
    return fmt::format("{}", static_cast<int>(v));
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace

std::string format_value(const Array& a, int64_t i) {
  // Dictionary arrays are left out here and handled in their own branch, where a valid key can
  // still lead to a null entry.
  if (a.type_id() != TypeId::kDictionary && a.is_null(i)) return "null";
  return visit_type(a.type(), [&]<class T>() -> std::string {
    if constexpr (std::is_same_v<T, NullType>) {
      return "null";
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      return a.as<BooleanArray>().value(i) ? "true" : "false";
    } else if constexpr (std::is_same_v<T, Decimal128Type>) {
      // The decimal branches come before the general primitive one because the text needs the
      // scale, which is held by the type and not by the value.
      return decimal_to_string(a.as<Decimal128Array>().value(i), a.type().scale());
    } else if constexpr (std::is_same_v<T, Decimal256Type>) {
      return decimal_to_string(a.as<Decimal256Array>().value(i), a.type().scale());
    } else if constexpr (PrimitiveTraits<T>) {
      return scalar_text(a.as<PrimitiveArray<T>>().value(i));
    } else if constexpr (kIsBinaryLike<T>) {
      return quoted_bytes(a.as<BaseBinaryArray<T>>().value(i), T::kIsUtf8);
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      return quoted_bytes(a.as<FixedSizeBinaryArray>().value(i), false);
    } else if constexpr (std::is_same_v<T, ListType> || std::is_same_v<T, LargeListType> ||
                         std::is_same_v<T, MapType>) {
      // Nested lists are cut at 10 elements whatever limit the outer call has; a list of 12 ends
      // in ", ...(2 more)".
      return format_array(*a.as<BaseListArray<T>>().value(i), 10);
    } else if constexpr (std::is_same_v<T, FixedSizeListType>) {
      return format_array(*a.as<FixedSizeListArray>().value(i), 10);
    } else if constexpr (std::is_same_v<T, StructType>) {
      const auto& s = a.as<StructArray>();
      std::string out = "{";
      for (int c = 0; c < s.num_fields(); ++c) {
        if (c) out += ", ";
        // The row index is passed on unchanged, so field(c) has to line up with the struct's own
        // rows, also after slicing.
        out +=
            s.struct_fields()[static_cast<size_t>(c)].name() + ": " + format_value(*s.field(c), i);
      }
      return out + "}";
    } else if constexpr (std::is_same_v<T, DictionaryType>) {
      const auto& d = a.as<DictionaryArray>();
      if (d.is_null(i)) return "null";
      // The recursion prints "null" when the key points at a null dictionary entry.
      return format_value(*d.dictionary(), d.key(i));
    } else {
      return "?";
    }
  });
}

std::string format_array(const Array& array, int64_t max_items) {
  std::string out = "[";
  const int64_t n = array.length();
  const int64_t shown = max_items < 0 ? n : std::min(n, max_items);
  for (int64_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += format_value(array, i);
  }
  if (shown < n) out += fmt::format(", ...({} more)", n - shown);
  return out + "]";
}

}  // namespace arrow
