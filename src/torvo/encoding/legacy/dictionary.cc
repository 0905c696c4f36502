#include "torvo/encoding/legacy/dictionary.h"

#include <fmt/format.h>

#include <vector>

#include "torvo/encoding/legacy/plain.h"

namespace torvo::encoding::legacy {

using arrow::ArrayRef;
using arrow::DataType;

namespace {

template <class A>
Result<void> check_keys(const arrow::Array& keys, int64_t n) {
  const auto& typed = keys.as<A>();
  for (int64_t i = 0; i < typed.length(); ++i) {
    auto k = typed.value(i);
    bool bad;
    if constexpr (std::is_signed_v<decltype(k)>) {
      bad = k < 0 || static_cast<int64_t>(k) >= n;
    } else {
      bad = static_cast<uint64_t>(k) >= static_cast<uint64_t>(n);
    }
    if (bad) {
      return fail(TorvoError::arrow(fmt::format(
          "Invalid argument error: Invalid dictionary key {} at index {}, expected 0 <= key < {}",
          k, i, n)));
    }
  }
  return {};
}

// Every key is a valid index into `n` values.
Result<void> check_key_range(const arrow::Array& keys, int64_t n) {
  switch (keys.type_id()) {
    case arrow::TypeId::kInt8:
      return check_keys<arrow::Int8Array>(keys, n);
    case arrow::TypeId::kInt16:
      return check_keys<arrow::Int16Array>(keys, n);
    case arrow::TypeId::kInt32:
      return check_keys<arrow::Int32Array>(keys, n);
    case arrow::TypeId::kInt64:
      return check_keys<arrow::Int64Array>(keys, n);
    case arrow::TypeId::kUInt8:
      return check_keys<arrow::UInt8Array>(keys, n);
    case arrow::TypeId::kUInt16:
      return check_keys<arrow::UInt16Array>(keys, n);
    case arrow::TypeId::kUInt32:
      return check_keys<arrow::UInt32Array>(keys, n);
    case arrow::TypeId::kUInt64:
      return check_keys<arrow::UInt64Array>(keys, n);
    default:
      return fail(TorvoError::arrow("Dictionary encoding does not support index type: " +
                                    keys.type().to_string()));
  }
}

}  // namespace

Result<uint64_t> DictionaryEncoder::encode(std::span<const ArrayRef> arrays) {
  if (!key_type_.is_integer()) {
    return fail(
        TorvoError::schema("DictionaryEncoder: unsupported key type: " + key_type_.to_string()));
  }
  TRY_ASSIGN(uint64_t position, writer_.tell());
  // Arrays of another type, and an empty list, are a caller's mistake the file writer never
  // makes. The first ends this one write with an error rather than the process, which is a
  // caller's program; the second writes nothing and answers the position, as a page of no rows.
  std::vector<ArrayRef> keys;
  keys.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto* dict = a->try_as<arrow::DictionaryArray>();
    if (dict == nullptr || dict->indices()->type() != key_type_) {
      return fail(TorvoError::schema("a dictionary page of " + key_type_.to_string() +
                                     " keys cannot hold " + a->type().to_string()));
    }
    keys.push_back(dict->indices());
  }
  if (keys.empty()) return position;
  PlainEncoder plain(writer_, key_type_);
  TRY(plain.encode(keys));
  return position;
}

Result<ArrayRef> DictionaryDecoder::with_values(const ReadBatchParams& params) const {
  const DataType& key_type = type_.dictionary_key_type();
  if (!key_type.is_integer()) {
    return fail(TorvoError::arrow("Dictionary encoding does not support index type: " +
                                  key_type.to_string()));
  }
  // The file reader gives no values when the file's schema stored none for the column: a
  // damaged file, reported as an error like any other.
  if (values_ == nullptr) {
    return fail(TorvoError::invalid_input("the dictionary values of a " + type_.to_string() +
                                          " column were not loaded"));
  }
  PlainDecoder keys_decoder(reader_, key_type, position_, length_);
  TRY_ASSIGN(ArrayRef keys, keys_decoder.get(params));
  TRY(check_key_range(*keys, values_->length()));
  TRY_ASSIGN(auto out, arrow::DictionaryArray::make(DataType::dictionary(key_type, values_->type()),
                                                    keys, values_));
  return ArrayRef(std::move(out));
}

Result<ArrayRef> DictionaryDecoder::get_range(uint64_t start, uint64_t end) const {
  return with_values(ReadBatchParams::Range{start, end});
}

Result<ArrayRef> DictionaryDecoder::take(const arrow::UInt32Array& rows) const {
  auto indices = std::static_pointer_cast<const arrow::UInt32Array>(arrow::make_array(rows.data()));
  return with_values(ReadBatchParams::Indices{std::move(indices)});
}

}  // namespace torvo::encoding::legacy
