#include "torvo/index/checksum.h"

#include <xxhash.h>

#include <string>

#include "platform/query/common/scalar_value.h"

namespace torvo::index {

namespace {

template <class A>
void hash_binary(XXH64_state_t* state, const arrow::Array& array, int64_t row) {
  auto v = static_cast<const A&>(array).value(row);
  const uint64_t len = v.size();
  XXH64_update(state, &len, sizeof(len));
  XXH64_update(state, v.data(), v.size());
}

void hash_value(XXH64_state_t* state, const arrow::Array& array, int64_t row) {
  const uint8_t valid = array.is_valid(row) ? 1 : 0;
  XXH64_update(state, &valid, 1);
  if (!valid) return;
  const auto& type = array.type();
  switch (type.id()) {
    case arrow::TypeId::kBoolean: {
      const uint8_t b = array.as<arrow::BooleanArray>().value(row) ? 1 : 0;
      XXH64_update(state, &b, 1);
      return;
    }
    case arrow::TypeId::kUtf8:
      return hash_binary<arrow::StringArray>(state, array, row);
    case arrow::TypeId::kLargeUtf8:
      return hash_binary<arrow::LargeStringArray>(state, array, row);
    case arrow::TypeId::kBinary:
      return hash_binary<arrow::BinaryArray>(state, array, row);
    case arrow::TypeId::kLargeBinary:
      return hash_binary<arrow::LargeBinaryArray>(state, array, row);
    default:
      break;
  }
  const int32_t bits = type.bit_width();
  if (bits >= 8 && bits % 8 == 0 && array.data()->buffers.size() > 1 &&
      array.data()->buffers[1] != nullptr) {
    const auto width = static_cast<size_t>(bits / 8);
    const uint8_t* base = array.data()->buffers[1]->data();
    XXH64_update(state, base + static_cast<size_t>(array.offset() + row) * width, width);
    return;
  }
  // Anything else by its display text: slower, but indexed types rarely land here.
  auto scalar = query::ScalarValue::from_array(array, row);
  const std::string text = scalar ? scalar->to_string() : std::string("?");
  XXH64_update(state, text.data(), text.size());
}

}  // namespace

uint64_t checksum_rows(std::span<const arrow::ArrayRef> arrays, int64_t offset, int64_t length,
                       uint64_t seed) {
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, seed);
  for (int64_t row = offset; row < offset + length; ++row) {
    for (const auto& array : arrays) hash_value(state, *array, row);
  }
  const uint64_t out = XXH64_digest(state);
  XXH64_freeState(state);
  return out;
}

uint64_t checksum_bytes(std::span<const uint8_t> bytes, uint64_t seed) {
  return XXH64(bytes.data(), bytes.size(), seed);
}

}  // namespace torvo::index
