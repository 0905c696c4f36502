/*
 * Rewrites a dictionary array so that nulls live in its keys and not in its dictionary.
 * normalize_dictionary_nulls checks the array and key type, returns early when the dictionary has
 * no nulls, and otherwise picks the renumber instance for the key type. Key and dictionary types
 * stay as they were.
 */
#include "torvo/encoding/structural/dictionary_nulls.h"

#include <fmt/format.h>

#include <limits>

#include "platform/arrow/compute/selection.h"

namespace torvo::encoding {
namespace {

// Two passes: number the non-null entries, then map each key through those numbers. Dictionary [a,
// null, b] gives new_number [0, -1, 1] and kept [0, 2]; keys [2, 1, 0] become [1, null, 0] over
// [a, b].
template <class T>
Result<arrow::ArrayRef> renumber(const arrow::DictionaryArray& dict) {
  using C = typename T::c_type;
  const auto& values = *dict.dictionary();
  const int64_t n = values.length();
  std::vector<int64_t> new_number(static_cast<size_t>(n), -1);
  std::vector<uint64_t> kept;
  int64_t nulls = 0;
  for (int64_t p = 0; p < n; ++p) {
    if (values.is_null(p)) {
      ++nulls;
      continue;
    }
    const int64_t number = p - nulls;
    // Checked for every kept entry, used by a key or not: with int8 keys, number 127 passes and
    // 128 fails.
    if (static_cast<uint64_t>(number) > static_cast<uint64_t>(std::numeric_limits<C>::max())) {
      return fail(missing_value_error());
    }
    new_number[static_cast<size_t>(p)] = number;
    kept.push_back(static_cast<uint64_t>(p));
  }
  const auto& keys = dict.indices()->template as<arrow::PrimitiveArray<T>>();
  std::vector<std::optional<C>> out;
  out.reserve(static_cast<size_t>(keys.length()));
  for (int64_t i = 0; i < keys.length(); ++i) {
    // Must come before the range checks: the value under a null key means nothing and could be out
    // of range.
    if (keys.is_null(i)) {
      out.emplace_back();
      continue;
    }
    const C key = keys.value(i);
    if constexpr (std::is_signed_v<C>) {
      if (key < 0) return fail(missing_value_error());
    }
    // With an empty dictionary, n is 0 and any non-null key fails here.
    if (static_cast<uint64_t>(key) >= static_cast<uint64_t>(n)) return fail(missing_value_error());
    const int64_t number = new_number[static_cast<size_t>(key)];
    // The key pointed at a null entry, so the key itself becomes null.
    if (number < 0) {
      out.emplace_back();
    } else {
      out.emplace_back(static_cast<C>(number));
    }
  }
  auto new_keys = arrow::PrimitiveArray<T>::from(out, dict.key_type());
  auto positions = arrow::UInt64Array::from_values(kept);
  // kept is ascending, so entries keep their order and land at the numbers given above.
  TRY_ASSIGN(auto new_dict, arrow::compute::take(values, *positions));
  TRY_ASSIGN(auto result, arrow::DictionaryArray::make(dict.type(), new_keys, new_dict));
  return arrow::ArrayRef(std::move(result));
}

}  // namespace

Result<arrow::ArrayRef> normalize_dictionary_nulls(arrow::ArrayRef array) {
  const auto* dict = array->try_as<arrow::DictionaryArray>();
  if (!dict) {
    return fail(TorvoError::internal(
        fmt::format("Data type is not a dictionary: {}", array->type().to_string())));
  }
  using arrow::TypeId;
  const TypeId key = dict->key_type().id();
  // Runs before the null count is looked at, so an unsupported key type fails even when there is
  // nothing to rewrite.
  switch (key) {
    case TypeId::kInt8: case TypeId::kInt16: case TypeId::kInt32: case TypeId::kInt64:
    case TypeId::kUInt8: case TypeId::kUInt16: case TypeId::kUInt32: case TypeId::kUInt64:
      break;
    default:
      return fail(TorvoError::not_supported(
          fmt::format("Unsupported dictionary key type: {}", dict->key_type().to_string())));
  }
  // Null keys alone need no work; the same array is handed back.
  if (dict->dictionary()->null_count() == 0) return array;
  switch (key) {
    case TypeId::kInt8: return renumber<arrow::Int8Type>(*dict);
    case TypeId::kInt16: return renumber<arrow::Int16Type>(*dict);
    case TypeId::kInt32: return renumber<arrow::Int32Type>(*dict);
    case TypeId::kInt64: return renumber<arrow::Int64Type>(*dict);
    case TypeId::kUInt8: return renumber<arrow::UInt8Type>(*dict);
    case TypeId::kUInt16: return renumber<arrow::UInt16Type>(*dict);
    case TypeId::kUInt32: return renumber<arrow::UInt32Type>(*dict);
    // Just kUInt64 can get here, since the first switch turned the other types away.
    default: return renumber<arrow::UInt64Type>(*dict);
  }
}

}  // namespace torvo::encoding
