// Arrow arrays to DataBlock: values of all arrays joined, nulls as one validity bitmap, nested
// fixed-size lists and structs as nested blocks, statistics computed once at the end.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/elementwise/cast.h"
#include "torvo/encoding/data_block.h"

namespace torvo::encoding {

std::optional<uint64_t> fixed_byte_width(const arrow::DataType& type) {
  using arrow::TypeId;
  switch (type.id()) {
    case TypeId::kInt8:
    case TypeId::kUInt8:
      return 1;
    case TypeId::kInt16:
    case TypeId::kUInt16:
    case TypeId::kFloat16:
      return 2;
    case TypeId::kInt32:
    case TypeId::kUInt32:
    case TypeId::kFloat32:
    case TypeId::kDate32:
    case TypeId::kTime32:
      return 4;
    case TypeId::kInt64:
    case TypeId::kUInt64:
    case TypeId::kFloat64:
    case TypeId::kTimestamp:
    case TypeId::kDate64:
    case TypeId::kTime64:
    case TypeId::kDuration:
      return 8;
    case TypeId::kInterval:
      switch (type.interval_unit()) {
        case arrow::IntervalUnit::kYearMonth:
          return 4;
        case arrow::IntervalUnit::kDayTime:
          return 8;
        case arrow::IntervalUnit::kMonthDayNano:
          return 16;
      }
      return std::nullopt;
    case TypeId::kFixedSizeBinary:
      return type.byte_width() < 0
                 ? std::nullopt
                 : std::optional<uint64_t>(static_cast<uint64_t>(type.byte_width()));
    case TypeId::kFixedSizeList: {
      auto child = fixed_byte_width(type.value_type());
      if (!child || type.list_size() < 0) return std::nullopt;
      return *child * static_cast<uint64_t>(type.list_size());
    }
    case TypeId::kDecimal128:
      return 16;
    case TypeId::kDecimal256:
      return 32;
    default:
      return std::nullopt;
  }
}

namespace {

using arrow::ArrayRef;
using arrow::TypeId;

TorvoError unsupported_type(const arrow::DataType& type) {
  return TorvoError::not_supported(
      fmt::format("Field with data type {} cannot be converted to data block", type.to_string()));
}

// The array's value bytes for `length` values of `width` bytes, after its offset.
Result<std::span<const uint8_t>> value_bytes(const arrow::ArrayData& d, uint64_t width) {
  const auto& buf = d.buffers.size() > 1 ? d.buffers[1] : nullptr;
  const uint64_t start = static_cast<uint64_t>(d.offset) * width;
  const uint64_t size = static_cast<uint64_t>(d.length) * width;
  if (size == 0) return std::span<const uint8_t>();
  if (!buf || static_cast<uint64_t>(buf->size()) < start + size) {
    return fail(TorvoError::invalid_input(fmt::format(
        "array of type {} lacks the {} value bytes its length needs", d.type.to_string(), size)));
  }
  return std::span<const uint8_t>(buf->data() + start, size);
}

Result<DataBlock> fixed_width_block(std::span<const ArrayRef> arrays, uint64_t num_values,
                                    uint64_t width) {
  // One array's value bytes are already the block's bytes, laid out as a page takes them, and
  // Arrow buffers never change: a slice shares them where a copy would only double what the page
  // holds until it is written. Several arrays need one buffer, so they are copied into it.
  if (arrays.size() == 1) {
    const auto& d = *arrays[0]->data();
    TRY_ASSIGN(auto bytes, value_bytes(d, width));
    TorvoBuffer data;
    if (!bytes.empty()) {
      data = TorvoBuffer::from_arrow_buffer(d.buffers[1]->slice(
          d.offset * static_cast<int64_t>(width), d.length * static_cast<int64_t>(width)));
    }
    return DataBlock(FixedWidthDataBlock{std::move(data), width * 8, num_values, BlockInfo()});
  }
  arrow::MutableBuffer out(static_cast<int64_t>(width * num_values));
  for (const auto& a : arrays) {
    TRY_ASSIGN(auto bytes, value_bytes(*a->data(), width));
    out.append(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_mutable(std::move(out)), width * 8,
                                       num_values, BlockInfo()});
}

Result<DataBlock> boolean_block(std::span<const ArrayRef> arrays, uint64_t num_values) {
  arrow::BooleanBufferBuilder bits(static_cast<int64_t>(num_values));
  for (const auto& a : arrays) {
    const auto& d = *a->data();
    if (d.length == 0) continue;
    if (d.buffers.size() < 2 || !d.buffers[1] ||
        d.buffers[1]->size() < arrow::bit_util::bytes_for_bits(d.offset + d.length)) {
      return fail(TorvoError::invalid_input("Boolean array lacks the value bits its length needs"));
    }
    bits.append_bits(d.buffers[1]->data(), d.offset, d.length);
  }
  return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_arrow_buffer(bits.finish()), 1, num_values,
                                       BlockInfo()});
}

template <class O>
Result<DataBlock> variable_width_block(std::span<const ArrayRef> arrays, uint64_t num_values) {
  arrow::TypedBufferBuilder<O> offsets(static_cast<int64_t>(num_values) + 1);
  offsets.append(O{0});
  std::vector<TorvoBuffer> pieces;
  pieces.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto& d = *a->data();
    const auto& off_buf = d.buffers.size() > 1 ? d.buffers[1] : nullptr;
    const auto& data_buf = d.buffers.size() > 2 ? d.buffers[2] : nullptr;
    const uint64_t count = static_cast<uint64_t>(d.length) + 1;
    const uint64_t off_start = static_cast<uint64_t>(d.offset) * sizeof(O);
    if (!off_buf || static_cast<uint64_t>(off_buf->size()) < off_start + count * sizeof(O)) {
      if (d.length == 0) continue;  // an empty array may carry no offsets at all
      return fail(TorvoError::invalid_input(
          fmt::format("array of type {} lacks the offsets its length needs", d.type.to_string())));
    }
    auto load = [&](uint64_t i) {
      O v;
      std::memcpy(&v, off_buf->data() + off_start + i * sizeof(O), sizeof(O));
      return v;
    };
    const O first = load(0);
    const O last_out = offsets.back();
    for (uint64_t i = 1; i < count; ++i) {
      offsets.append(static_cast<O>(load(i) - first + last_out));  // wraps like the source
    }
    const O last = load(count - 1);
    using U = std::make_unsigned_t<O>;
    const uint64_t begin = static_cast<U>(first);
    const uint64_t end = static_cast<U>(last);
    const uint64_t data_size = data_buf ? static_cast<uint64_t>(data_buf->size()) : 0;
    if (first < 0 || last < first || end > data_size) {
      return fail(TorvoError::invalid_input(
          fmt::format("array of type {} has offsets {}..{} outside its {} data bytes",
                      d.type.to_string(), first, last, data_size)));
    }
    if (end > begin) {
      pieces.push_back(TorvoBuffer::from_arrow_buffer(
          data_buf->slice(static_cast<int64_t>(begin), static_cast<int64_t>(end - begin))));
    }
  }
  if (static_cast<uint64_t>(offsets.length()) != num_values + 1) {
    return fail(TorvoError::invalid_input("variable-width arrays hold fewer offsets than values"));
  }
  return DataBlock(VariableWidthBlock{
      TorvoBuffer::concat_all(std::move(pieces)), TorvoBuffer::from_arrow_buffer(offsets.finish()),
      static_cast<uint8_t>(sizeof(O) * 8), num_values, BlockInfo()});
}

// `count` null values of `type` spelled out: a bitmap of no valid bit over zeroed values, layer
// by layer down a fixed-size list, or nullopt for a type of no fixed width.
std::optional<DataBlock> null_values_of(const arrow::DataType& type, uint64_t count) {
  const TorvoBuffer none = TorvoBuffer::from_vec(std::vector<uint8_t>((count + 7) / 8, 0));
  DataBlock values;
  if (type.id() == TypeId::kFixedSizeList) {
    if (type.list_size() <= 0) return std::nullopt;
    const auto n = static_cast<uint64_t>(type.list_size());
    auto items = null_values_of(type.value_type(), count * n);
    if (!items) return std::nullopt;
    values = DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(*items)), n});
  } else {
    const std::optional<uint64_t> width =
        type.id() == TypeId::kBoolean ? std::optional<uint64_t>(0) : fixed_byte_width(type);
    if (!width) return std::nullopt;
    const uint64_t bits = type.id() == TypeId::kBoolean ? 1 : 8 * *width;
    values = DataBlock(FixedWidthDataBlock{
        TorvoBuffer::from_vec(std::vector<uint8_t>((count * bits + 7) / 8, 0)), bits, count,
        BlockInfo()});
  }
  return DataBlock(
      NullableDataBlock{std::make_unique<DataBlock>(std::move(values)), none, BlockInfo()});
}

// Nulls of every layer below the first spelled out (null_values_of): a value description holds
// an all-null block only as the items of the outermost layer of a fixed-size list, where it
// stands for the whole list; below that, its layers' descriptions need the items' width.
void spell_out_inner_nulls(DataBlock& block, const arrow::DataType& type) {
  if (type.id() != TypeId::kFixedSizeList) return;
  if (block.as_all_null()) {
    if (auto spelled = null_values_of(type, block.num_values())) block = std::move(*spelled);
    return;
  }
  DataBlock* inner = &block;
  if (auto* nullable = inner->as_nullable()) inner = nullable->data.get();
  if (auto* fsl = inner->as_fixed_size_list()) {
    spell_out_inner_nulls(*fsl->child, type.value_type());
    if (fsl->child->as_all_null()) {
      if (auto spelled = null_values_of(type.value_type(), fsl->child->num_values())) {
        *fsl->child = std::move(*spelled);
      }
    }
  }
}

Result<DataBlock> fixed_size_list_block(std::span<const ArrayRef> arrays, uint64_t num_values,
                                        BlockRules rules) {
  const auto& type = arrays.front()->type();
  const int32_t size = type.list_size();
  // A block counts its lists as its items divided by the list size: lists of no items would
  // leave the count unknown (every such list reads back as nothing), so they get no block. The
  // writer refuses such columns before this with its reason.
  if (size <= 0) return fail(unsupported_type(type));
  const uint64_t n = static_cast<uint64_t>(size);
  std::vector<ArrayRef> children;
  children.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto& d = *a->data();
    if (d.children.size() != 1 || !d.children[0]) {
      return fail(TorvoError::invalid_input("FixedSizeList array has no values array"));
    }
    const int64_t start = d.offset * size;
    const int64_t length = d.length * size;
    if (d.children[0]->length < start + length) {
      return fail(TorvoError::invalid_input("FixedSizeList values are shorter than its lists"));
    }
    children.push_back(arrow::make_array(d.children[0]->slice(start, length)));
  }
  TRY_ASSIGN(DataBlock child, from_arrow_arrays(children, num_values * n, rules));
  if (rules != BlockRules::kPage2_0) spell_out_inner_nulls(child, type.value_type());
  return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), n});
}

Result<DataBlock> struct_block(std::span<const ArrayRef> arrays, uint64_t num_values,
                               const std::optional<arrow::NullBuffer>& validity, BlockRules rules) {
  const auto& type = arrays.front()->type();
  StructDataBlock out;
  for (int k = 0; k < type.num_fields(); ++k) {
    std::vector<ArrayRef> columns;
    columns.reserve(arrays.size());
    for (const auto& a : arrays) {
      const auto& d = *a->data();
      if (d.children.size() != static_cast<size_t>(type.num_fields()) ||
          !d.children[static_cast<size_t>(k)] ||
          d.children[static_cast<size_t>(k)]->length < d.offset + d.length) {
        return fail(TorvoError::invalid_input("struct array lacks a column for one of its fields"));
      }
      columns.push_back(
          arrow::make_array(d.children[static_cast<size_t>(k)]->slice(d.offset, d.length)));
    }
    TRY_ASSIGN(DataBlock child, from_arrow_arrays(columns, num_values, rules));
    out.children.push_back(std::move(child));
  }
  out.validity = validity;
  return DataBlock(std::move(out));
}

// Key width in bytes and signedness of a dictionary key type.
Result<std::pair<uint64_t, bool>> key_layout(const arrow::DataType& key) {
  if (!key.is_integer()) return fail(TorvoError::invalid_input("Invalid dictionary index type"));
  return std::pair<uint64_t, bool>{static_cast<uint64_t>(key.bit_width()) / 8,
                                   key.is_signed_integer()};
}

uint64_t max_key(uint64_t width, bool is_signed) {
  const uint64_t bits = width * 8 - (is_signed ? 1 : 0);
  return bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
}

TorvoError keys_too_narrow(int64_t values, const arrow::DataType& key) {
  return TorvoError::invalid_input(fmt::format("dictionary of {} values does not fit keys of type {}",
                                               values, key.to_string()));
}

Result<ArrayRef> join_dictionaries(std::span<const ArrayRef> arrays) {
  if (arrays.size() == 1) return arrays.front();
  auto joined = arrow::compute::concat(arrays);
  if (joined) return *joined;
  if (joined.error().kind() != arrow::ArrowErrorKind::kDictionaryKeyOverflow) {
    return fail(
        TorvoError::internal("failed to join dictionary arrays: " + joined.error().to_string()));
  }
  const auto& value_type = arrays.front()->type().dictionary_value_type();
  const auto wide = arrow::DataType::dictionary(arrow::DataType::uint32(), value_type);
  std::vector<ArrayRef> cast;
  cast.reserve(arrays.size());
  for (const auto& a : arrays) {
    auto c = arrow::compute::cast(a, wide);
    if (!c) {
      return fail(
          TorvoError::internal("failed to widen dictionary keys: " + c.error().to_string()));
    }
    cast.push_back(*c);
  }
  auto rejoined = arrow::compute::concat(cast);
  if (!rejoined) {
    if (rejoined.error().kind() == arrow::ArrowErrorKind::kDictionaryKeyOverflow) {
      return fail(TorvoError::not_supported(
          "not implemented: Dictionary arrays with more than 2^32 unique values"));
    }
    return fail(
        TorvoError::internal("failed to join dictionary arrays: " + rejoined.error().to_string()));
  }
  // The wider keys only count the values: a page is read back as the column's own type, whose
  // keys cannot address them, so the page is refused rather than stored unreadable. The join
  // keeps only the values the keys use, so no narrower keys would do either.
  return fail(keys_too_narrow((*rejoined)->as<arrow::DictionaryArray>().dictionary()->length(),
                              arrays.front()->type().dictionary_key_type()));
}

Result<DataBlock> dictionary_block(std::span<const ArrayRef> arrays,
                                   const std::optional<arrow::NullBuffer>& validity) {
  TRY_ASSIGN(ArrayRef joined, join_dictionaries(arrays));
  const auto& d = *joined->data();
  if (!d.dictionary) return fail(TorvoError::invalid_input("dictionary array has no dictionary"));
  ArrayRef values = arrow::make_array(d.dictionary);
  TRY_ASSIGN(auto layout, key_layout(d.type.dictionary_key_type()));
  auto [width, is_signed] = layout;
  TRY_ASSIGN(auto key_bytes, value_bytes(d, width));
  const uint64_t n = static_cast<uint64_t>(d.length);

  FixedWidthDataBlock indices;
  indices.num_values = n;
  if (!validity) {
    // Share the key bytes when the slice lines up with the buffer, else copy them once.
    if (key_bytes.empty()) {
      indices.data = TorvoBuffer();
    } else {
      indices.data = TorvoBuffer::from_arrow_buffer(d.buffers[1]->slice(
          d.offset * static_cast<int64_t>(width), d.length * static_cast<int64_t>(width)));
    }
    indices.bits_per_value = width * 8;
  } else {
    uint64_t null_index;
    if (values->null_count() > 0) {
      null_index = 0;
      while (values->is_valid(static_cast<int64_t>(null_index))) ++null_index;
    } else {
      null_index = static_cast<uint64_t>(values->length());
      const ArrayRef pieces[] = {values, arrow::new_null_array(values->type(), 1)};
      auto extended = arrow::compute::concat(pieces);
      if (!extended) {
        return fail(TorvoError::internal("failed to add a null dictionary value: " +
                                         extended.error().to_string()));
      }
      values = *extended;
    }
    uint64_t out_width = width;
    if (null_index > max_key(width, is_signed)) {
      if (null_index > std::numeric_limits<uint32_t>::max()) {
        return fail(TorvoError::not_supported(
            "not implemented: Dictionary arrays with 2^32 unique value (or more) and a null"));
      }
      out_width = 4;
    }
    arrow::MutableBuffer out(static_cast<int64_t>(n * out_width));
    out.resize(static_cast<int64_t>(n * out_width));
    uint8_t* dst = out.data();
    if (out_width == width) {
      if (!key_bytes.empty()) std::memcpy(dst, key_bytes.data(), key_bytes.size());
    } else {
      // Widen to unsigned 32-bit; keys under nulls are overwritten below anyway.
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t key = 0;
        std::memcpy(&key, key_bytes.data() + i * width, width);
        const uint32_t k32 = static_cast<uint32_t>(key);
        std::memcpy(dst + i * 4, &k32, 4);
      }
    }
    const uint64_t nk = null_index;  // little-endian: the low bytes carry the value
    for (uint64_t i = 0; i < n; ++i) {
      if (!validity->is_valid(static_cast<int64_t>(i)))
        std::memcpy(dst + i * out_width, &nk, out_width);
    }
    indices.data = TorvoBuffer::from_mutable(std::move(out));
    indices.bits_per_value = out_width * 8;
  }
  TRY_ASSIGN(DataBlock dictionary, from_arrow_array(values));
  return DataBlock(
      DictionaryDataBlock{std::move(indices), std::make_unique<DataBlock>(std::move(dictionary))});
}

// The 2.0 page rule: the dictionaries are laid end to end with each array's keys moved past the
// dictionaries before it, and null rows point at one null value appended at the end. An array
// whose dictionary is one laid down already (slices of one column's array, batch after batch)
// points into that one instead of adding a copy. When the keys still outgrow the key type (the
// batches built equal dictionaries apart), the arrays are joined first, which keeps each distinct
// value once; keys that do not fit even then are refused.
Result<DataBlock> page_dictionary_block(std::span<const ArrayRef> arrays) {
  const arrow::DataType& type = arrays.front()->type();
  std::vector<ArrayRef> dicts;
  std::vector<int64_t> starts;  // of each of `dicts`
  std::vector<int64_t> keys;
  int64_t base = 0;
  bool has_null = false;
  for (const auto& a : arrays) {
    const auto& d = a->as<arrow::DictionaryArray>();
    int64_t start = base;
    // The same values by pointer among all laid down; by value only against the last (batches
    // that each built an equal dictionary), so that many distinct ones cost no more than before.
    auto same = std::find_if(dicts.begin(), dicts.end(), [&](const ArrayRef& laid) {
      return laid->data() == d.dictionary()->data();
    });
    if (same == dicts.end() && !dicts.empty() && dicts.back()->equals(*d.dictionary())) {
      same = dicts.end() - 1;
    }
    if (same != dicts.end()) {
      start = starts[static_cast<size_t>(same - dicts.begin())];
    } else {
      dicts.push_back(d.dictionary());
      starts.push_back(base);
      base += d.dictionary()->length();
    }
    for (int64_t i = 0; i < d.length(); ++i) {
      if (d.is_null(i)) {
        has_null = true;
        keys.push_back(-1);
      } else {
        keys.push_back(start + d.key(i));
      }
    }
  }
  if (has_null) {
    for (auto& k : keys) {
      if (k < 0) k = base;
    }
    dicts.push_back(arrow::new_null_array(type.dictionary_value_type(), 1));
    base += 1;
  }
  TRY_ASSIGN(auto layout, key_layout(type.dictionary_key_type()));
  auto [width, is_signed] = layout;
  if (base > 0 && static_cast<uint64_t>(base - 1) > max_key(width, is_signed)) {
    if (arrays.size() > 1) {
      if (auto joined = arrow::compute::concat(arrays)) {
        const ArrayRef one[] = {*joined};
        return page_dictionary_block(one);
      }
    }
    return fail(keys_too_narrow(base, type.dictionary_key_type()));
  }
  arrow::MutableBuffer out(static_cast<int64_t>(keys.size() * width));
  for (int64_t k : keys) out.append(&k, static_cast<int64_t>(width));  // little-endian low bytes
  TRY_ASSIGN(DataBlock dictionary,
             from_arrow_arrays(dicts, static_cast<uint64_t>(base), BlockRules::kPage2_0));
  return DataBlock(
      DictionaryDataBlock{FixedWidthDataBlock{TorvoBuffer::from_mutable(std::move(out)), width * 8,
                                              keys.size(), BlockInfo()},
                          std::make_unique<DataBlock>(std::move(dictionary))});
}
}  // namespace

Result<DataBlock> from_arrow_array(const arrow::ArrayRef& array, BlockRules rules) {
  const ArrayRef arrays[] = {array};
  return from_arrow_arrays(arrays, static_cast<uint64_t>(array->length()), rules);
}

Result<DataBlock> from_arrow_arrays(std::span<const arrow::ArrayRef> arrays, uint64_t num_values,
                                    BlockRules rules) {
  if (arrays.empty() || num_values == 0) return DataBlock(AllNullDataBlock{0});
  const arrow::DataType& type = arrays.front()->type();
  uint64_t total = 0;
  for (const auto& a : arrays) {
    if (!a) return fail(TorvoError::invalid_input("missing array in data block conversion"));
    if (!(a->type() == type)) {
      return fail(TorvoError::invalid_input(
          fmt::format("arrays of one data block must share a type: {} and {}", type.to_string(),
                      a->type().to_string())));
    }
    total += static_cast<uint64_t>(a->length());
  }
  const bool page = rules == BlockRules::kPage2_0;
  if (page && type.id() == TypeId::kDictionary) {
    if (total != num_values) {
      return fail(TorvoError::invalid_input(fmt::format(
          "data block of {} values given arrays holding {} values", num_values, total)));
    }
    return page_dictionary_block(arrays);
  }
  if (total != num_values) {
    return fail(TorvoError::invalid_input(
        fmt::format("data block of {} values given arrays holding {} values", num_values, total)));
  }

  // One validity bitmap over all arrays; dictionary arrays count keys of null values as null.
  std::optional<arrow::NullBuffer> validity;
  {
    std::vector<std::optional<arrow::NullBuffer>> masks;
    masks.reserve(arrays.size());
    bool any = false;
    for (const auto& a : arrays) {
      masks.push_back(a->logical_nulls());
      any = any || masks.back().has_value();
    }
    if (any) {
      arrow::BooleanBufferBuilder bits(static_cast<int64_t>(num_values));
      uint64_t null_count = 0;
      for (size_t i = 0; i < arrays.size(); ++i) {
        if (masks[i]) {
          bits.append_bits(masks[i]->data(), masks[i]->offset(), masks[i]->length());
          null_count += static_cast<uint64_t>(masks[i]->null_count());
        } else {
          bits.append_n(arrays[i]->length(), true);
        }
      }
      if (null_count == num_values) return DataBlock(AllNullDataBlock{num_values});
      validity = arrow::NullBuffer(bits.finish(), 0, static_cast<int64_t>(num_values),
                                   static_cast<int64_t>(null_count));
    }
  }

  DataBlock block;
  switch (type.id()) {
    case TypeId::kNull:
      return DataBlock(AllNullDataBlock{num_values});
    case TypeId::kBoolean: {
      TRY_ASSIGN(block, boolean_block(arrays, num_values));
      break;
    }
    case TypeId::kUtf8:
    case TypeId::kBinary: {
      TRY_ASSIGN(block, variable_width_block<int32_t>(arrays, num_values));
      break;
    }
    case TypeId::kLargeUtf8:
    case TypeId::kLargeBinary: {
      TRY_ASSIGN(block, variable_width_block<int64_t>(arrays, num_values));
      break;
    }
    case TypeId::kFixedSizeList: {
      TRY_ASSIGN(block, fixed_size_list_block(arrays, num_values, rules));
      break;
    }
    case TypeId::kStruct: {
      TRY_ASSIGN(block, struct_block(arrays, num_values, validity, rules));
      break;
    }
    case TypeId::kDictionary:
      // Nulls travel as the index of a null dictionary value, never as a bitmap.
      return dictionary_block(arrays, validity);
    default: {
      auto width = fixed_byte_width(type);
      // 2.0 pages store every value of a fixed byte width, Decimal32/64 included.
      if (!width && page && type.value_byte_width()) {
        width = static_cast<uint64_t>(*type.value_byte_width());
      }
      if (!width || type.id() == TypeId::kFixedSizeList) return fail(unsupported_type(type));
      TRY_ASSIGN(block, fixed_width_block(arrays, num_values, *width));
      break;
    }
  }

  // A fixed-size list has no statistics of its own: its child got them in its own conversion.
  if (!page && block.kind() != DataBlockKind::kFixedSizeList) TRY(block.compute_stat());

  if (!validity) return block;
  return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(block)),
                                     TorvoBuffer::from_arrow_buffer(validity->buffer()),
                                     BlockInfo()});
}

}  // namespace torvo::encoding
