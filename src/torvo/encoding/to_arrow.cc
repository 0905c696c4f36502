// DataBlock to Arrow array data: the block's buffers become the array's buffers without a copy;
// only a dictionary converted to a plain type is expanded value by value.
#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/bit_util.h"
#include "torvo/encoding/data_block.h"
#include "torvo/encoding/data_block_builder.h"

namespace torvo::encoding {
namespace {

using arrow::ArrayDataRef;
using arrow::BufferRef;
using arrow::DataType;

// Builds array data, always checking the structure (so no later read goes out of bounds) and,
// with `validate`, every value.
Result<ArrayDataRef> assemble(DataType type, int64_t length, std::vector<BufferRef> buffers,
                              std::vector<ArrayDataRef> children, ArrayDataRef dictionary,
                              int64_t null_count, bool validate) {
  auto data =
      arrow::ArrayData::make_unchecked(std::move(type), length, std::move(buffers),
                                       std::move(children), std::move(dictionary), 0, null_count);
  if (validate) {
    TRY(data->validate_full());
  } else {
    TRY(data->validate());
  }
  return data;
}

// Numbers and booleans: their structure is two buffer sizes, checked without the type's layout.
bool plain_number(const DataType& type) {
  return type.is_numeric() || type.id() == arrow::TypeId::kBoolean;
}

// A flat array of `buffers` (validity, values[, data]); validity is already checked against
// `length` and holds `null_count` nulls.
Result<ArrayDataRef> flat_array(const DataType& type, int64_t length,
                                std::vector<BufferRef> buffers, int64_t null_count, bool validate) {
  // The short path below covers numbers and booleans without full validation. Other types go to
  // assemble, because offsets, for one, need more than a size comparison. Nothing below looks at
  // the validity buffer, so the caller must have measured it first.
  if (validate || !plain_number(type)) {
    return assemble(type, length, std::move(buffers), {}, nullptr, null_count, validate);
  }
  // Booleans are bit-packed, so this is their final figure: 10 of them need 2 bytes. For numbers
  // the product below replaces it: 10 values of 32 bits need 40 bytes. The overflow test matters
  // because a wrapped product could be small enough to pass the size check.
  int64_t need = arrow::bit_util::bytes_for_bits(length);
  if (type.id() != arrow::TypeId::kBoolean &&
      __builtin_mul_overflow(length, static_cast<int64_t>(type.bit_width() / 8), &need)) {
    return fail(TorvoError::internal(fmt::format("{} values of type {} need more bytes than fit in 64 bits",
                                                 length, type.to_string())));
  }
  // A missing buffer counts as 0 bytes, so it passes for an empty array and fails for one with
  // values. A buffer longer than needed is accepted.
  const int64_t have = buffers[1] ? buffers[1]->size() : 0;
  if (have < need) {
    return fail(TorvoError::internal(fmt::format(
        "Buffer 1 of array of type {} holds {} bytes, needs {}", type.to_string(), have, need)));
  }
  return arrow::ArrayData::make_unchecked(type, length, std::move(buffers), {}, nullptr, 0,
                                          null_count);
}

// Block counts are unsigned and Arrow lengths are signed; without this test a count of 2^63 or
// more would turn into a negative length.
Result<int64_t> checked_length(uint64_t n) {
  if (n > static_cast<uint64_t>(INT64_MAX)) {
    return fail(TorvoError::internal(fmt::format("block of {} values is too long", n)));
  }
  return static_cast<int64_t>(n);
}

// Declared ahead because blocks nest: the nullable, list, struct and dictionary converters call
// back into it for what they contain.
Result<ArrayDataRef> convert(DataBlock&& block, const DataType& type, bool validate);

// The buffers of a fixed-width block as an array of `type`, the validity slot left empty.
Result<std::vector<BufferRef>> fixed_width_buffers(const FixedWidthDataBlock& b,
                                                   const DataType& type) {
  // These types are refused first because the width comparison below describes one plain value
  // buffer, while they need offsets, children, a dictionary or no buffer at all.
  if (type.id() == arrow::TypeId::kDictionary || type.is_nested() || type.is_binary_like() ||
      type.id() == arrow::TypeId::kNull) {
    return fail(TorvoError::internal(fmt::format("a fixed-width block of {} bits cannot become {}",
                                                 b.bits_per_value, type.to_string())));
  }
  if (static_cast<uint64_t>(type.bit_width()) != b.bits_per_value) {
    return fail(TorvoError::internal(
        fmt::format("a fixed-width block of {} bits cannot become {} ({} bits per value)",
                    b.bits_per_value, type.to_string(), type.bit_width())));
  }
  // Slot 0 stays null, which stands for all rows valid; convert_nullable fills it when there are
  // nulls.
  std::vector<BufferRef> buffers(2);
  buffers[1] = b.data.into_arrow_buffer();
  return buffers;
}

// The buffers of a variable-width block as an array of `type`, the validity slot left empty.
Result<std::vector<BufferRef>> variable_width_buffers(const VariableWidthBlock& b,
                                                      const DataType& type) {
  using arrow::TypeId;
  const bool small = type.id() == TypeId::kUtf8 || type.id() == TypeId::kBinary;
  const bool large = type.id() == TypeId::kLargeUtf8 || type.id() == TypeId::kLargeBinary;
  // Offsets are handed over as they are, neither widened nor narrowed, so their width must be the
  // one the type reads: 32 bits for Utf8 and Binary, 64 for the large forms. Any other type sets
  // neither flag and is refused.
  if (!(small && b.bits_per_offset == 32) && !(large && b.bits_per_offset == 64)) {
    return fail(TorvoError::internal(
        fmt::format("a variable-width block with {}-bit offsets cannot become {}",
                    b.bits_per_offset, type.to_string())));
  }
  std::vector<BufferRef> buffers(3);
  buffers[1] = b.offsets.into_arrow_buffer();
  buffers[2] = b.data.into_arrow_buffer();
  return buffers;
}

Result<ArrayDataRef> convert_fixed_width(FixedWidthDataBlock&& b, const DataType& type,
                                         bool validate) {
  TRY_ASSIGN(int64_t length, checked_length(b.num_values));
  TRY_ASSIGN(auto buffers, fixed_width_buffers(b, type));
  return flat_array(type, length, std::move(buffers), 0, validate);
}

// Unlike numbers, the result goes through assemble even without `validate`, so offsets and data
// still get the structural check.
Result<ArrayDataRef> convert_variable_width(VariableWidthBlock&& b, const DataType& type,
                                            bool validate) {
  TRY_ASSIGN(int64_t length, checked_length(b.num_values));
  TRY_ASSIGN(auto buffers, variable_width_buffers(b, type));
  return assemble(type, length, std::move(buffers), {}, nullptr, 0, validate);
}

// Has to run before null_count, which reads `length` bits and does no size check itself. 10 values
// need 2 bytes; a longer bitmap is accepted.
Result<void> check_validity_size(const TorvoBuffer& nulls, int64_t length) {
  if (static_cast<int64_t>(nulls.size()) < arrow::bit_util::bytes_for_bits(length)) {
    return fail(TorvoError::internal(fmt::format(
        "validity bitmap of {} bytes is too short for {} values", nulls.size(), length)));
  }
  return {};
}

// A set bit marks a valid row, so the nulls are what is left: 10 rows with 7 set bits give 3. Bits
// past `length` are not counted.
int64_t null_count(const TorvoBuffer& nulls, int64_t length) {
  return length - arrow::bit_util::count_set_bits(nulls.data(), 0, length);
}

// Works in two ways. Fixed-width and variable-width values are assembled together with the bitmap;
// other blocks are converted first and then get the bitmap in slot 0 of a copied descriptor.
Result<ArrayDataRef> convert_nullable(NullableDataBlock&& b, const DataType& type, bool validate) {
  if (!b.data) return fail(TorvoError::internal("nullable block without values"));
  // Flat values take the bitmap straight into their buffers: one array, checked once.
  std::vector<BufferRef> buffers;
  uint64_t values = 0;
  if (const auto* f = b.data->as_fixed_width()) {
    values = f->num_values;
    TRY(checked_length(values));
    TRY_ASSIGN(buffers, fixed_width_buffers(*f, type));
  } else if (const auto* v = b.data->as_variable_width()) {
    values = v->num_values;
    TRY(checked_length(values));
    TRY_ASSIGN(buffers, variable_width_buffers(*v, type));
  }
  // Both helpers return two or three slots, so an empty vector means that neither flat branch ran.
  if (!buffers.empty()) {
    const auto length = static_cast<int64_t>(values);
    TRY(check_validity_size(b.nulls, length));
    const int64_t nulls = null_count(b.nulls, length);
    if (nulls != 0) buffers[0] = b.nulls.into_arrow_buffer();
    return flat_array(type, length, std::move(buffers), nulls, validate);
  }
  TRY_ASSIGN(ArrayDataRef inner, convert(std::move(*b.data), type, validate));
  const int64_t length = inner->length;
  TRY(check_validity_size(b.nulls, length));
  // Slot 0 is written below, so an array without buffers, such as one of type Null, has to be
  // refused first.
  if (inner->buffers.empty()) {
    return fail(TorvoError::internal(
        fmt::format("arrays of type {} carry no validity bitmap", type.to_string())));
  }
  const int64_t nulls = null_count(b.nulls, length);
  // The copy takes the new bitmap and null count while the value buffers stay shared with `inner`.
  // The check made on `inner` did not cover this bitmap, so the copy is checked again.
  auto out = std::make_shared<arrow::ArrayData>(*inner);
  out->buffers[0] = nulls == 0 ? nullptr : b.nulls.into_arrow_buffer();
  out->null_count = nulls;
  if (validate) {
    TRY(out->validate_full());
  } else {
    TRY(out->validate());
  }
  return ArrayDataRef(std::move(out));
}

Result<ArrayDataRef> convert_fixed_size_list(FixedSizeListBlock b, const DataType& type,
                                             bool validate) {
  if (type.id() != arrow::TypeId::kFixedSizeList) {
    return fail(TorvoError::internal(
        fmt::format("Expected FixedSizeList data type and got {}", type.to_string())));
  }
  if (b.dimension == 0 || !b.child || static_cast<uint64_t>(type.list_size()) != b.dimension) {
    return fail(
        TorvoError::internal(fmt::format("a fixed-size-list block of dimension {} cannot become {}",
                                         b.dimension, type.to_string())));
  }
  // The row count comes from the child: 12 items at dimension 4 make 3 lists. It is read before
  // the child is moved into convert. The test above has already ruled out a division by zero.
  const uint64_t lists = b.child->num_values() / b.dimension;
  TRY_ASSIGN(int64_t length, checked_length(lists));
  TRY_ASSIGN(ArrayDataRef child, convert(std::move(*b.child), type.value_type(), validate));
  // The one null slot is the validity. Keeping it present, though empty, lets convert_nullable put
  // a bitmap there.
  return assemble(type, length, {nullptr}, {std::move(child)}, nullptr, 0, validate);
}

Result<ArrayDataRef> convert_struct(StructDataBlock b, const DataType& type, bool validate) {
  if (type.id() != arrow::TypeId::kStruct) {
    return fail(TorvoError::internal("Expected Struct, got " + type.to_string()));
  }
  std::vector<ArrayDataRef> children;
  const size_t pairs = std::min(b.children.size(), static_cast<size_t>(type.num_fields()));
  int64_t length = 0;
  for (size_t i = 0; i < pairs; ++i) {
    TRY_ASSIGN(ArrayDataRef child,
               convert(std::move(b.children[i]), type.field(static_cast<int>(i)).type(), validate));
    length = child->length;
    children.push_back(std::move(child));
  }
  BufferRef validity;
  int64_t null_count = 0;
  if (b.validity) {
    if (b.validity->length() < length) {
      return fail(TorvoError::internal(fmt::format(
          "struct validity of {} values is too short for {} rows", b.validity->length(), length)));
    }
    if (b.validity->null_count() > 0) {
      // The count below starts at bit 0, so the buffer has to begin with the first row. Nulls are
      // counted again because the bitmap may be longer than the rows, and nulls past the last row
      // must not count.
      validity = b.validity->rebased_buffer();
      null_count = arrow::bit_util::count_set_bits(validity->data(), 0, length);
      null_count = length - null_count;
    }
  }
  return assemble(type, length, {validity}, std::move(children), nullptr, null_count, validate);
}

struct NarrowKeys {
  int64_t length = 0;
  std::vector<BufferRef> buffers;  // validity (null when every key is valid), keys
  int64_t null_count = 0;
};

// Indices wider than the column's keys, as those keys. A null row's index may have been widened
// only because the null value it points at lies past what the keys count: such rows become null
// keys. Any other index the keys cannot hold is not this column's.
Result<NarrowKeys> narrow_keys(const FixedWidthDataBlock& indices, const DataType& key,
                               const arrow::ArrayData& values) {
  const uint64_t from = indices.bits_per_value / 8;
  // One-byte indices are refused too: this runs only for indices wider than the keys, and no
  // integer key is narrower than a byte. The multiplication catches widths that are not whole
  // bytes: 12 / 8 gives 1, and 1 * 8 is not 12.
  if (from * 8 != indices.bits_per_value || (from != 2 && from != 4 && from != 8)) {
    return fail(TorvoError::internal(
        fmt::format("Unsupported dictionary index bit width: {} bits", indices.bits_per_value)));
  }
  TRY_ASSIGN(int64_t length, checked_length(indices.num_values));
  // Compared by division, so a huge count cannot wrap the product and pass. Each later read of
  // `from` bytes then stays inside the buffer.
  if (static_cast<uint64_t>(length) > indices.data.size() / from) {
    return fail(TorvoError::internal(fmt::format(
        "dictionary indices of {} bytes are too short for {} values", indices.data.size(), length)));
  }
  const uint64_t to = static_cast<uint64_t>(key.bit_width()) / 8;
  // The largest index the keys can hold: 127 for signed 8-bit keys, 255 for unsigned ones. The
  // shift stays below 64 because the caller comes here only when the indices, at most 64 bits
  // wide, are wider than the keys.
  const uint64_t most = (uint64_t{1} << (key.bit_width() - (key.is_signed_integer() ? 1 : 0))) - 1;
  const auto value_is_null = [&](uint64_t k) {
    // An index past the end of the dictionary points at no value, so it does not count as null and
    // leads to the error below.
    if (k >= static_cast<uint64_t>(values.length)) return false;
    const auto& bits = values.buffers.empty() ? nullptr : values.buffers[0];
    return values.type.id() == arrow::TypeId::kNull ||
           (bits && !arrow::bit_util::get_bit(bits->data(), values.offset + static_cast<int64_t>(k)));
  };
  arrow::MutableBuffer out(length * static_cast<int64_t>(to));
  out.resize(length * static_cast<int64_t>(to));
  arrow::BooleanBufferBuilder valid(length);
  int64_t nulls = 0;
  for (int64_t i = 0; i < length; ++i) {
    uint64_t k = 0;  // little-endian: the low bytes carry the index
    std::memcpy(&k, indices.data.data() + static_cast<uint64_t>(i) * from, from);
    const bool fits = k <= most;
    if (!fits && !value_is_null(k)) {
      return fail(TorvoError::internal(fmt::format(
          "dictionary index {} does not fit keys of type {}", k, key.to_string())));
    }
    // With unsigned 8-bit keys, index 300 pointing at a null value becomes key 0 with its validity
    // bit clear. Zero is only a filler that fits the key type; the clear bit keeps it from being
    // read as a reference to the first value.
    if (!fits) {
      k = 0;
      ++nulls;
    }
    valid.append(fits);
    std::memcpy(out.data() + static_cast<uint64_t>(i) * to, &k, to);
  }
  NarrowKeys keys{length, {nullptr, out.finish()}, nulls};
  if (nulls > 0) keys.buffers[0] = valid.finish();
  return keys;
}

Result<ArrayDataRef> convert_dictionary(DictionaryDataBlock b, const DataType& type,
                                        bool validate) {
  if (type.id() != arrow::TypeId::kDictionary) {
    TRY_ASSIGN(DataBlock plain, expand_dictionary(std::move(b)));
    return convert(std::move(plain), type, validate);
  }
  if (!b.dictionary) return fail(TorvoError::internal("dictionary block without a dictionary"));
  // The values are converted before the keys because narrow_keys has to look up which of them are
  // null.
  TRY_ASSIGN(ArrayDataRef values,
             convert(std::move(*b.dictionary), type.dictionary_value_type(), validate));
  const DataType& key = type.dictionary_key_type();
  // Only wider indices are narrowed. Those of the key's own width are passed on without a copy,
  // and narrower ones are refused by the width check in fixed_width_buffers.
  if (key.is_integer() && b.indices.bits_per_value > static_cast<uint64_t>(key.bit_width())) {
    TRY_ASSIGN(auto keys, narrow_keys(b.indices, key, *values));
    return assemble(type, keys.length, std::move(keys.buffers), {}, std::move(values),
                    keys.null_count, validate);
  }
  TRY_ASSIGN(ArrayDataRef keys, convert_fixed_width(std::move(b.indices), key, validate));
  // The key array is taken apart: its length and buffers become those of the dictionary array,
  // whose own buffers describe keys and not values.
  return assemble(type, keys->length, keys->buffers, {}, std::move(values), 0, validate);
}

Result<ArrayDataRef> convert(DataBlock&& block, const DataType& type, bool validate) {
  switch (block.kind()) {
    case DataBlockKind::kEmpty:
      return arrow::new_empty_array(type)->data();
    case DataBlockKind::kConstant:
      return fail(TorvoError::internal("not yet implemented"));
    case DataBlockKind::kAllNull: {
      TRY_ASSIGN(int64_t length, checked_length(block.as_all_null()->num_values));
      return arrow::new_null_array(type, length)->data();
    }
    case DataBlockKind::kNullable:
      return convert_nullable(std::move(*block.as_nullable()), type, validate);
    case DataBlockKind::kFixedWidth:
      return convert_fixed_width(std::move(*block.as_fixed_width()), type, validate);
    case DataBlockKind::kFixedSizeList:
      return convert_fixed_size_list(std::move(*block.as_fixed_size_list()), type, validate);
    case DataBlockKind::kVariableWidth:
      return convert_variable_width(std::move(*block.as_variable_width()), type, validate);
    case DataBlockKind::kOpaque:
      return fail(TorvoError::internal("Cannot convert OpaqueBlock to Arrow"));
    case DataBlockKind::kStruct:
      return convert_struct(std::move(*block.as_struct()), type, validate);
    case DataBlockKind::kDictionary:
      return convert_dictionary(std::move(*block.as_dictionary()), type, validate);
  }
  // The switch has no default, so a compiler can warn about a kind without a case; this line
  // catches a value outside the enum.
  return fail(TorvoError::internal("unknown data block kind"));
}

// Copies one dictionary value per index into a new block, so indices 1, 0, 1 over the values a, b
// give b, a, b. `estimate` only sizes the builder.
template <class T>
Result<DataBlock> gather(const TypedBuffer<T>& indices, const DataBlock& dictionary,
                         uint64_t estimate) {
  const uint64_t dict_len = dictionary.num_values();
  DataBlockBuilder builder(estimate);
  for (T index : indices) {
    const uint64_t x = static_cast<uint64_t>(index);
    // Indices are compared as unsigned numbers, so a byte holding -1 is looked up as 255.
    if (x >= dict_len) {
      return fail(TorvoError::internal(fmt::format(
          "dictionary index {} is out of range for a dictionary of {} values", x, dict_len)));
    }
    TRY(builder.append(dictionary, x, x + 1));
  }
  return std::move(builder).finish();
}

}  // namespace

Result<arrow::ArrayDataRef> into_array_data(DataBlock block, const arrow::DataType& type,
                                            bool validate) {
  return convert(std::move(block), type, validate);
}

Result<DataBlock> expand_dictionary(DictionaryDataBlock block) {
  // Later steps depend on the order of these checks: the width is settled before anything is
  // divided by w / 8, a missing dictionary is refused before it is read, and an empty one before
  // the estimate divides by its length.
  const uint64_t w = block.indices.bits_per_value;
  if (w != 8 && w != 16 && w != 32 && w != 64) {
    return fail(
        TorvoError::internal(fmt::format("Unsupported dictionary index bit width: {} bits", w)));
  }
  const uint64_t n = block.indices.num_values;
  // Without rows there is nothing to look up, so a missing or empty dictionary is no error here.
  if (n == 0) return DataBlock(AllNullDataBlock{0});
  if (!block.dictionary) return fail(TorvoError::internal("dictionary block without a dictionary"));
  const DataBlock& dictionary = *block.dictionary;
  const uint64_t dict_len = dictionary.num_values();
  if (dict_len == 0) {
    return fail(TorvoError::internal("dictionary indices point into an empty dictionary"));
  }
  // Compared by division: n * (w / 8) wraps for a stored count past 2^64 / (w / 8).
  if (n > block.indices.data.size() / (w / 8)) {
    return fail(TorvoError::internal(
        fmt::format("dictionary indices of {} bytes are too short for {} values",
                    block.indices.data.size(), n)));
  }
  // The buffer may hold more bytes than the rows use. The slice limits gather, which walks all it
  // is given, to exactly n indices.
  TRY_ASSIGN(TorvoBuffer index_bytes, block.indices.data.slice_bytes(0, n * (w / 8)));
  // Only a reservation hint: the product is taken in 128 bits and saturated so that a huge
  // dictionary cannot wrap it into a tiny reservation.
  const unsigned __int128 wide =
      static_cast<unsigned __int128>(dictionary.data_size()) * (n + dict_len - 1) / dict_len;
  // Example: 4 values in 40 bytes and 10 indices give 40 * 13 / 4 = 130 bytes, a little above the
  // proportional 100.
  const uint64_t estimate = wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
  switch (w) {
    case 8: {
      TRY_ASSIGN(auto v, index_bytes.borrow_to_typed_slice<uint8_t>());
      return gather(v, dictionary, estimate);
    }
    case 16: {
      TRY_ASSIGN(auto v, index_bytes.borrow_to_typed_slice<uint16_t>());
      return gather(v, dictionary, estimate);
    }
    case 32: {
      TRY_ASSIGN(auto v, index_bytes.borrow_to_typed_slice<uint32_t>());
      return gather(v, dictionary, estimate);
    }
    default: {
      TRY_ASSIGN(auto v, index_bytes.borrow_to_typed_slice<uint64_t>());
      return gather(v, dictionary, estimate);
    }
  }
}

}  // namespace torvo::encoding
