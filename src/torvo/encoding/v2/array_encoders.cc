/*
 * Turns the values of a page into encoded blocks, together with a tree of ArrayEncoding nodes that
 * describes how they are stored. create_array_encoder looks at the page's arrays and builds a
 * matching tree of encoders; an encoder such as BasicEncoder then takes one layer off the block,
 * here validity, and hands the rest to the encoder it holds. Buffers are numbered from one counter
 * passed down as buffer_index, so the order in which encoders raise it is part of the layout. Only
 * the children of a packed struct count on their own. Unexpected blocks and types come back as
 * errors.
 */
#include "torvo/encoding/v2/array_encoders.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/arrow/bit_util.h"
#include "torvo/encoding/v2/bitpacked.h"
#include "torvo/encoding/v2/page_schedulers.h"

namespace torvo::encoding {

namespace {

using arrow::BufferRef;
using arrow::DataType;
using arrow::TypeId;
using Mode = NullableEncoding::Mode;

TorvoError unexpected_block(std::string_view expected, const DataBlock& block) {
  return TorvoError::internal(
      fmt::format("Expected {} data block but got {}", expected, to_string(block.kind())));
}

// Describes one stored buffer: `index` is the number taken from the page's counter and `bits` the
// width of one value, 1 for a validity bitmap and 8 for raw bytes.
ArrayEncodingRef flat(uint64_t bits, uint32_t index,
                      std::optional<CompressionConfig> compression = std::nullopt) {
  return ArrayEncoding::make(FlatEncoding{bits, index, std::move(compression)});
}

// The variable-width part of a binary block and its validity (nullptr when none).
struct VarWidthInput {
  VariableWidthBlock values;
  BufferRef nulls;
};

// Brings the three shapes a page of strings can have into one: only nulls, nullable, and plain. A
// nullable block around anything but variable-width values falls through to the error.
Result<VarWidthInput> split_var_width(DataBlock block) {
  if (const auto* a = block.as_all_null()) {
    const uint64_t n = a->num_values;
    // Each row of a null page is empty, so all offsets are 0: 3 rows take 4 offsets of 8 bytes, 32
    // bytes in all. The bitmap starts with its bits clear, which marks the rows null.
    auto offsets = arrow::Buffer::zeroed(static_cast<int64_t>((n + 1) * 8));
    auto nulls = arrow::bit_util::make_bitmap(static_cast<int64_t>(n), false);
    return VarWidthInput{
        VariableWidthBlock{TorvoBuffer(), TorvoBuffer::from_arrow_buffer(offsets), 64, n, {}},
        nulls};
  }
  if (auto* nb = block.as_nullable(); nb && nb->data && nb->data->as_variable_width()) {
    return VarWidthInput{std::move(*nb->data->as_variable_width()), nb->nulls.arrow_buffer()};
  }
  if (auto* v = block.as_variable_width()) return VarWidthInput{std::move(*v), nullptr};
  return std::unexpected(unexpected_block("variable width", block));
}

// Any width other than 64 is read as 32 bits. Row i spans offset i to offset i + 1, so callers
// also ask for index num_values, the end of the last row.
int64_t offset_at(const VariableWidthBlock& b, uint64_t i) {
  return b.bits_per_offset == 64 ? b.offsets.arrow_buffer()->data_as<int64_t>()[i]
                                 : b.offsets.arrow_buffer()->data_as<int32_t>()[i];
}

// Indices first, then the items, on the page's one buffer counter.
Result<EncodedArray> encode_dictionary(const ArrayEncoder& indices_encoder,
                                       const ArrayEncoder& items_encoder, DataBlock indices,
                                       const DataType& key_type, DataBlock items,
                                       const DataType& items_type, uint32_t num_items,
                                       uint32_t* buffer_index) {
  TRY_ASSIGN(auto encoded_indices,
             indices_encoder.encode(std::move(indices), key_type, buffer_index));
  // The dictionary block stores its indices as a fixed-width block, so an indices encoder that
  // returns them inside a nullable wrapper is refused here, before the items are encoded.
  auto* fixed = encoded_indices.data.as_fixed_width();
  if (fixed == nullptr)
    return std::unexpected(unexpected_block("fixed width", encoded_indices.data));
  TRY_ASSIGN(auto encoded_items, items_encoder.encode(std::move(items), items_type, buffer_index));
  return EncodedArray{dictionary_block(std::move(*fixed), std::move(encoded_items.data)),
                      ArrayEncoding::make(DictionaryEncoding{encoded_indices.encoding,
                                                             encoded_items.encoding, num_items})};
}

}  // namespace

Result<EncodedArray> ValueEncoder::encode(DataBlock block, const DataType&,
                                          uint32_t* buffer_index) const {
  const uint32_t index = (*buffer_index)++;
  const auto* f = block.as_fixed_width();
  if (f == nullptr) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot encode a data block of type {} with ValueEncoder", to_string(block.kind()))));
  }
  // Made before the block is moved into the result, because `f` points into it.
  auto encoding = flat(f->bits_per_value, index);
  return EncodedArray{std::move(block), std::move(encoding)};
}

Result<EncodedArray> BasicEncoder::encode(DataBlock block, const DataType& type,
                                          uint32_t* buffer_index) const {
  // A page of only nulls stores no buffer: the counter stays where it is and the encoding has no
  // children.
  if (block.as_all_null()) {
    return EncodedArray{std::move(block),
                        ArrayEncoding::make(NullableEncoding{Mode::kAllNulls, nullptr, nullptr})};
  }
  if (auto* nb = block.as_nullable()) {
    // The validity takes its number before the values are encoded. With the counter at 4, the
    // bitmap is buffer 4 and the values start at 5.
    const uint32_t validity = (*buffer_index)++;
    TRY_ASSIGN(auto values, values_encoder_->encode(std::move(*nb->data), type, buffer_index));
    return EncodedArray{nullable_block(std::move(values.data), nb->nulls.arrow_buffer()),
                        ArrayEncoding::make(NullableEncoding{Mode::kSomeNulls, flat(1, validity),
                                                             values.encoding})};
  }
  // Without a bitmap the counter goes to the values encoder untouched, and the mode records that
  // there is no validity buffer to look for.
  TRY_ASSIGN(auto values, values_encoder_->encode(std::move(block), type, buffer_index));
  return EncodedArray{std::move(values.data), ArrayEncoding::make(NullableEncoding{
                                                  Mode::kNoNulls, nullptr, values.encoding})};
}

std::string BasicEncoder::debug_text() const {
  return fmt::format("BasicEncoder {{ values_encoder: {} }}", values_encoder_->debug_text());
}

Result<EncodedArray> FslEncoder::encode(DataBlock block, const DataType& type,
                                        uint32_t* buffer_index) const {
  // The field encoders always hand in a matching type and block; one that does not is refused
  // as an internal error rather than ending the process, like every broken expectation here.
  if (type.id() != TypeId::kFixedSizeList) {
    return std::unexpected(TorvoError::internal(
        fmt::format("Expected fixed size list data type and got {}", type.to_string())));
  }
  auto* l = block.as_fixed_size_list();
  if (l == nullptr || !l->child) return std::unexpected(unexpected_block("fixed size list", block));
  // The validity of the lists is not handled here: select_encoder wraps this encoder in a
  // BasicEncoder, which takes it off first. The items go on as one run, so 3 lists of dimension 4
  // reach the inner encoder as 12 values.
  TRY_ASSIGN(auto items,
             items_encoder_->encode(std::move(*l->child), type.value_type(), buffer_index));
  return EncodedArray{DataBlock(FixedSizeListBlock{
                          std::make_unique<DataBlock>(std::move(items.data)), l->dimension}),
                      ArrayEncoding::make(FixedSizeListEncoding{dimension_, items.encoding})};
}

std::string FslEncoder::debug_text() const {
  return fmt::format("FslEncoder {{ items_encoder: {}, dimension: {} }}",
                     items_encoder_->debug_text(), dimension_);
}

Result<EncodedArray> FixedSizeBinaryEncoder::encode(DataBlock block, const DataType&,
                                                    uint32_t* buffer_index) const {
  // The BasicEncoder around this encoder has already removed the validity, so a block that is
  // still nullable is refused.
  const auto* v = block.as_variable_width();
  if (v == nullptr) return std::unexpected(unexpected_block("variable width", block));
  const uint64_t n = v->num_values;
  // Null slots may span no bytes: they get byte_width zero bytes so every row has its place.
  arrow::MutableBuffer bytes(static_cast<int64_t>(n * byte_width_));
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t start = offset_at(*v, i);
    const auto len = static_cast<uint64_t>(offset_at(*v, i + 1) - start);
    // With a width of 4, rows of 4, 0 and 4 bytes give 12 bytes with zeros in the middle, and row
    // i starts at i * 4. An empty row is taken for a null one, since the bitmap is not available
    // here; common_byte_width turns down pages with valid empty strings for that reason.
    if (len == byte_width_) {
      bytes.append(v->data.data() + start, static_cast<int64_t>(len));
    } else if (len == 0) {
      bytes.append_fill(0, static_cast<int64_t>(byte_width_));
    } else {
      return std::unexpected(TorvoError::internal(
          fmt::format("a value of {} bytes on a page of {}-byte values", len, byte_width_)));
    }
  }
  TRY_ASSIGN(auto encoded,
             bytes_encoder_->encode(fixed_width_block(bytes.finish(), 8 * byte_width_, n),
                                    DataType::fixed_size_binary(static_cast<int32_t>(byte_width_)),
                                    buffer_index));
  return EncodedArray{std::move(encoded.data),
                      ArrayEncoding::make(FixedSizeBinaryEncoding{encoded.encoding, byte_width_})};
}

std::string FixedSizeBinaryEncoder::debug_text() const {
  return fmt::format("FixedSizeBinaryEncoder {{ bytes_encoder: {}, byte_width: {} }}",
                     bytes_encoder_->debug_text(), byte_width_);
}

// Finds the width shared by the rows that have bytes. Rows ab, null, cd give 2. A valid empty
// string gives no width, because FixedSizeBinaryEncoder would store it as zero bytes and its
// length would be lost. A page of only empty nulls gives none either, as no width was seen.
std::optional<uint64_t> common_byte_width(const std::vector<arrow::ArrayRef>& arrays) {
  std::optional<uint64_t> width;
  for (const auto& a : arrays) {
    const bool large = is_large_binary(a->type_id());
    for (int64_t i = 0; i < a->length(); ++i) {
      const int64_t o0 =
          large ? a->data()->values<int64_t>(1)[i] : a->data()->values<int32_t>(1)[i];
      const int64_t o1 =
          large ? a->data()->values<int64_t>(1)[i + 1] : a->data()->values<int32_t>(1)[i + 1];
      const auto len = static_cast<uint64_t>(o1 - o0);
      // A null row without bytes says nothing about the width and is skipped. A null row that does
      // span bytes is compared like a value, because the encoder copies its bytes without knowing
      // that it is null.
      if (len == 0) {
        if (a->is_valid(i)) return std::nullopt;
        continue;
      }
      if (!width) width = len;
      if (*width != len) return std::nullopt;
    }
  }
  return width;
}

// The compressor is looked up before the encoder is constructed, so a failing lookup comes back as
// an error and no encoder is made.
Result<std::shared_ptr<const BinaryEncoder>> BinaryEncoder::make(
    ArrayEncoderRef indices_encoder, std::optional<CompressionConfig> compression_config) {
  std::shared_ptr<BufferCompressor> compressor;
  if (compression_config) {
    TRY_ASSIGN(compressor, buffer_compressor_for(*compression_config));
  }
  return std::shared_ptr<const BinaryEncoder>(new BinaryEncoder(
      std::move(indices_encoder), std::move(compression_config), std::move(compressor)));
}

// Every broken invariant below (a block of another kind, a page total near 2^63, a bitmap
// shorter than its rows, index data that is not fixed-width or wider than 64 bits) fails the
// page with an Internal error instead of ending the program: the encoder runs inside the
// caller's process, which stays up to report the refused write.
Result<EncodedArray> BinaryEncoder::encode(DataBlock block, const DataType&,
                                           uint32_t* buffer_index) const {
  TRY_ASSIGN(auto input, split_var_width(std::move(block)));
  const VariableWidthBlock& values = input.values;
  const uint64_t n = values.num_values;
  // Validity is folded into the row ends, so the page needs no bitmap buffer. Rows ab, null, cde
  // have the running ends 2, 2, 5 and a null_adjustment of 6, and are stored as 2, 8, 5. An entry
  // of 6 or more marks a null row, and taking 6 off gives its end back.
  std::vector<uint64_t> indices(n);
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Ends are summed from the row lengths and not copied from the offsets, so they count from 0
    // whatever the first offset is. There is one entry per row, without a leading 0.
    total += static_cast<uint64_t>(offset_at(values, i + 1) - offset_at(values, i));
    indices[i] = total;
  }
  uint64_t null_adjustment = 0;
  if (n > 0) {
    // The largest entry a null row can get is total + total + 1. Keeping total below 2^63 - 1
    // keeps that sum within 64 bits.
    if (total >= (uint64_t{1} << 63) - 1) {
      return std::unexpected(
          TorvoError::internal("Indices array with strings up to 2^63 is too large for this "
                               "encoding"));
    }
    // One more than the largest possible end, so the entry of a valid row cannot reach it.
    null_adjustment = total + 1;
    // Measured before the loop below, which reads one bit per row.
    if (input.nulls != nullptr &&
        static_cast<uint64_t>(input.nulls->size()) <
            static_cast<uint64_t>(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(n)))) {
      return std::unexpected(TorvoError::internal("a validity bitmap shorter than its rows"));
    }
    if (input.nulls != nullptr) {
      for (uint64_t i = 0; i < n; ++i) {
        if (!arrow::bit_util::get_bit(input.nulls->data(), static_cast<int64_t>(i))) {
          indices[i] += null_adjustment;
        }
      }
    }
  }
  // Nulls are ordinary numbers by now, so the block goes to the indices encoder without a bitmap
  // and is expected back as fixed-width data.
  TRY_ASSIGN(auto encoded_indices,
             indices_encoder_->encode(fixed_width_block(arrow::Buffer::from_vector(indices), 64, n),
                                      DataType::uint64(), buffer_index));
  const auto* fixed = encoded_indices.data.as_fixed_width();
  if (fixed == nullptr) {
    return std::unexpected(unexpected_block("fixed width", encoded_indices.data));
  }
  // This limit also keeps the cast of the width to uint8_t further down from cutting it off.
  if (fixed->bits_per_value > 64) {
    return std::unexpected(
        TorvoError::internal("assertion failed: encoded_indices_data.bits_per_value <= 64"));
  }
  // Bytes from the first row's start (offsets of a page block start at 0).
  const int64_t first = n > 0 ? offset_at(values, 0) : 0;
  // `total` includes the bytes of null rows that span some, so the slice lines up with the ends
  // computed above.
  BufferRef bytes = values.data.arrow_buffer()->slice(first, static_cast<int64_t>(total));
  // Only the string bytes are compressed. The ends still refer to positions in the uncompressed
  // bytes, so those have to be restored before a row can be cut out.
  if (buffer_compressor_ != nullptr) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(bytes->size()));
    TRY(buffer_compressor_->compress(bytes->span<uint8_t>(), &out));
    bytes = arrow::Buffer::from_vector(out);
  }
  // Taken after the indices are encoded, so the bytes are numbered after the buffers of the
  // indices.
  const uint32_t bytes_index = (*buffer_index)++;
  auto encoding = ArrayEncoding::make(BinaryEncoding{
      encoded_indices.encoding,
      flat(8, bytes_index,
           compression_config_ ? std::optional<CompressionConfig>(*compression_config_)
                               : std::nullopt),
      null_adjustment});
  // The block carries n row ends where a plain variable-width block has n + 1 offsets.
  return EncodedArray{variable_width_block(fixed->data.arrow_buffer(),
                                           static_cast<uint8_t>(fixed->bits_per_value),
                                           std::move(bytes), n),
                      std::move(encoding)};
}

std::string BinaryEncoder::debug_text() const {
  std::string compression = "None";
  if (compression_config_) {
    compression = fmt::format("Some(CompressionConfig {{ scheme: {}, level: {} }})",
                              compression_scheme_name(compression_config_->scheme),
                              compression_config_->level
                                  ? fmt::format("Some({})", *compression_config_->level)
                                  : std::string("None"));
  }
  return fmt::format("BinaryEncoder {{ indices_encoder: {}, compression_config: {} }}",
                     indices_encoder_->debug_text(), compression);
}

Result<EncodedArray> FsstArrayEncoder::encode(DataBlock block, const DataType& type,
                                              uint32_t* buffer_index) const {
  std::vector<uint8_t> table;
  DataBlock compressed;
  const auto* nullable = block.as_nullable();
  if (block.as_variable_width() == nullptr && block.as_all_null() == nullptr &&
      (nullable == nullptr || !nullable->data || nullable->data->as_variable_width() == nullptr)) {
    return std::unexpected(TorvoError::internal("Expected variable width data block"));
  }
  // Offsets of either width are compressed (LargeUtf8 and LargeBinary pages included): the
  // compressor reads them as 64-bit values and the stored page holds running ends either way.
  // A page of only nulls has no bytes to train on: it keeps an empty table and is handed on as
  // it is, as the binary encoding stores such a page.
  if (!block.as_all_null()) {
    TRY_ASSIGN(auto input, split_var_width(std::move(block)));
    const VariableWidthBlock& values = input.values;
    std::vector<int64_t> offsets(values.num_values + 1);
    // The bound is inclusive to take in the end of the last row: 3 rows give 4 offsets, and an
    // empty page gives 1.
    for (uint64_t i = 0; i <= values.num_values; ++i) offsets[i] = offset_at(values, i);
    FsstCompressed out = fsst_compress(values.data.bytes(), offsets);
    table = std::move(out.symbol_table);
    compressed = variable_width_block(arrow::Buffer::from_vector(out.offsets), 64,
                                      arrow::Buffer::from_vector(out.bytes), values.num_values);
    // Compression changes the length of the rows but not their number or order, so the original
    // bitmap still fits. It goes back around the block because the inner encoder has to mark the
    // null rows.
    if (input.nulls != nullptr) compressed = nullable_block(std::move(compressed), input.nulls);
  } else {
    table = fsst_compress({}, std::vector<int64_t>{0}).symbol_table;
    compressed = std::move(block);
  }
  // The symbol table is kept in the encoding and not in a page buffer, so only the inner encoder
  // moves the counter.
  TRY_ASSIGN(auto inner, inner_encoder_->encode(std::move(compressed), type, buffer_index));
  return EncodedArray{std::move(inner.data),
                      ArrayEncoding::make(FsstEncoding{inner.encoding, std::move(table)})};
}

std::string FsstArrayEncoder::debug_text() const {
  return fmt::format("FsstArrayEncoder {{ inner_encoder: {} }}", inner_encoder_->debug_text());
}

Result<EncodedArray> DictionaryEncoder::encode(DataBlock block, const DataType& type,
                                               uint32_t* buffer_index) const {
  if (type.id() != TypeId::kUtf8) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("DictionaryEncoder only supports string arrays but got {}", type.to_string())));
  }
  TRY_ASSIGN(auto array, to_arrow(block, type, false));
  const auto& strings = array->as<arrow::StringArray>();
  const auto n = static_cast<uint64_t>(strings.length());
  // Index 0 stands for null and items are numbered from 1, so index k belongs to the item at
  // position k - 1. Rows a, null, b, a give the indices 1, 0, 2, 1 and the items a, b. The keys
  // are views into the strings of `array` and not into item_bytes, whose storage can move as it
  // grows, so `array` must outlive the map.
  std::unordered_map<std::string_view, uint8_t> seen;
  std::vector<uint8_t> indices;
  indices.reserve(n);
  std::vector<int32_t> item_offsets{0};
  std::string item_bytes;
  for (int64_t i = 0; i < strings.length(); ++i) {
    if (strings.is_null(i)) {
      indices.push_back(0);
      continue;
    }
    const std::string_view v = strings.value(i);
    auto it = seen.find(v);
    if (it == seen.end()) {
      // Tested before the insert: the 255th string still gets index 255, the highest a byte can
      // hold, while a 256th would wrap to 0 and read as null.
      if (seen.size() == kMaxDictionaryItems) {
        return std::unexpected(
            TorvoError::internal("a dictionary page holds at most 255 distinct strings"));
      }
      it = seen.emplace(v, static_cast<uint8_t>(seen.size() + 1)).first;
      item_bytes.append(v);
      // The cast loses nothing: the items are distinct strings of a Utf8 array, whose own offsets
      // are 32 bits wide.
      item_offsets.push_back(static_cast<int32_t>(item_bytes.size()));
    }
    indices.push_back(it->second);
  }
  // A page without any string still gets one item, a null, so its indices, all 0, have a
  // dictionary to go with and num_items is 1.
  DataBlock items = seen.empty()
                        ? all_null_block(1)
                        : variable_width_block(arrow::Buffer::from_vector(item_offsets), 32,
                                               arrow::Buffer::copy(item_bytes), seen.size());
  const auto num_items = static_cast<uint32_t>(seen.empty() ? 1 : seen.size());
  return encode_dictionary(*indices_encoder_, *items_encoder_,
                           fixed_width_block(arrow::Buffer::from_vector(indices), 8, n),
                           DataType::uint8(), std::move(items), DataType::utf8(), num_items,
                           buffer_index);
}

std::string DictionaryEncoder::debug_text() const {
  return fmt::format("DictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                     indices_encoder_->debug_text(), items_encoder_->debug_text());
}

Result<EncodedArray> AlreadyDictionaryEncoder::encode(DataBlock block, const DataType& type,
                                                      uint32_t* buffer_index) const {
  // As for every encoder here, a type or block the field encoder never hands in is an internal
  // error returned, not the end of the process.
  if (type.id() != TypeId::kDictionary) {
    return std::unexpected(TorvoError::internal("Expected dictionary type"));
  }
  DataBlock indices;
  DataBlock dictionary;
  if (auto* d = block.as_dictionary(); d && d->dictionary) {
    indices = DataBlock(std::move(d->indices));
    dictionary = std::move(*d->dictionary);
  } else if (const auto* a = block.as_all_null()) {
    // Each row of a null page gets key 0, and the dictionary holds a single null. The keys are as
    // wide as the type asks for: with 32-bit keys, 5 rows take 20 zero bytes.
    const auto width = static_cast<int64_t>(*type.dictionary_key_type().value_byte_width());
    indices = fixed_width_block(arrow::Buffer::zeroed(width * static_cast<int64_t>(a->num_values)),
                                static_cast<uint64_t>(8 * width), a->num_values);
    dictionary = all_null_block(1);
  } else {
    return std::unexpected(TorvoError::internal("Expected dictionary data"));
  }
  const auto num_items = static_cast<uint32_t>(dictionary.num_values());
  return encode_dictionary(*indices_encoder_, *items_encoder_, std::move(indices),
                           type.dictionary_key_type(), std::move(dictionary),
                           type.dictionary_value_type(), num_items, buffer_index);
}

std::string AlreadyDictionaryEncoder::debug_text() const {
  return fmt::format("AlreadyDictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                     indices_encoder_->debug_text(), items_encoder_->debug_text());
}

// Accepts decimal digits with one optional leading plus. Empty text, any other character or a
// number past 64 bits gives the default without an error. The variable is read again on each call.
uint64_t dictionary_threshold() {
  const char* env = std::getenv("TORVO_DICT_ENCODING_THRESHOLD");
  if (env == nullptr) return kDefaultDictionaryThreshold;
  std::string_view text(env);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultDictionaryThreshold;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultDictionaryThreshold;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication: value * 10 + digit fits in 64 bits exactly when value is
    // at most (UINT64_MAX - digit) / 10.
    if (value > (UINT64_MAX - digit) / 10) return kDefaultDictionaryThreshold;
    value = value * 10 + digit;
  }
  return value;
}

// Expects Utf8 arrays. Pages with fewer rows than the threshold are turned down at once. With a
// threshold of 100, a page of 500 rows qualifies with up to 99 distinct strings; with a threshold
// of 1000, the item limit of a dictionary page is reached first.
bool prefers_dictionary(const std::vector<arrow::ArrayRef>& arrays, uint64_t threshold) {
  uint64_t count = 0;
  for (const auto& a : arrays) count += static_cast<uint64_t>(a->length());
  if (count < threshold) return false;
  // An exact count: pages stop at the threshold (or at the 255 items a page can index).
  std::unordered_set<std::string_view> distinct;
  for (const auto& a : arrays) {
    const auto& s = a->as<arrow::StringArray>();
    for (int64_t i = 0; i < s.length(); ++i) {
      // Nulls share index 0 and take no item, so they do not count towards the limit.
      if (s.is_null(i)) continue;
      distinct.insert(s.value(i));
      // Stops at the first string too many, so a page of varied strings is not hashed to its end.
      // The second test mirrors the limit in DictionaryEncoder::encode, which would otherwise fail
      // on a page chosen here.
      if (distinct.size() >= threshold || distinct.size() > kMaxDictionaryItems) return false;
    }
  }
  return true;
}

namespace {

// A child's values as one fixed-width block: fixed-size lists become one wide value per row.
Result<FixedWidthDataBlock> packed_child(DataBlock block) {
  // Lists of dimension 3 over 30 items of 32 bits become 10 values of 96 bits; the bytes stay
  // where they are and only the width and count change. A list inside a list multiplies the width
  // again on the way out of the recursion.
  if (const auto* l = block.as_fixed_size_list()) {
    if (!l->child) return std::unexpected(unexpected_block("fixed size list", block));
    if (l->child->as_nullable() != nullptr) {
      return std::unexpected(TorvoError::invalid_input(
          "Packed struct encoder cannot pack nullable fixed-width data blocks"));
    }
    const uint64_t dimension = l->dimension;
    TRY_ASSIGN(auto items, packed_child(std::move(*l->child)));
    if (dimension == 0) return std::unexpected(TorvoError::invalid_input("fixed-size list of 0"));
    return FixedWidthDataBlock{std::move(items.data), items.bits_per_value * dimension,
                               items.num_values / dimension, BlockInfo()};
  }
  // Nullable and all-null blocks are not fixed-width either, so a child that holds nulls is
  // refused here.
  auto* f = block.as_fixed_width();
  if (f == nullptr) {
    return std::unexpected(TorvoError::invalid_input(
        "Packed struct encoder currently only implemented for fixed-width data blocks"));
  }
  return std::move(*f);
}

// No values of `type`, in the block its values would take in a packed struct.
DataBlock empty_values(const DataType& type) {
  // The shape follows the type, so that the checks in PackedStructEncoder::encode apply to an
  // empty page as well: booleans stay 1 bit wide and lists keep their dimension. A type without a
  // packed width ends as an all-null block, and the packing step refuses it.
  if (type.id() == TypeId::kFixedSizeList) {
    return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(empty_values(type.value_type())),
                                        static_cast<uint64_t>(std::max(type.list_size(), 0))});
  }
  if (type.id() == TypeId::kBoolean) return fixed_width_block(arrow::Buffer::empty(), 1, 0);
  if (auto width = packed_width(type)) {
    return fixed_width_block(arrow::Buffer::empty(), *width * 8, 0);
  }
  return all_null_block(0);
}

}  // namespace

Result<EncodedArray> PackedStructEncoder::encode(DataBlock block, const DataType& type,
                                                 uint32_t* buffer_index) const {
  // A page of no rows (an empty batch) may come as an all-null block, and so may its children:
  // with nothing to hold, each child is an empty block of its own width.
  if (block.num_values() == 0 && type.id() == TypeId::kStruct) {
    StructDataBlock empty;
    for (const auto& f : type.fields()) empty.children.push_back(empty_values(f.type()));
    block = DataBlock(std::move(empty));
  }
  // Null structs arrive as a nullable block around the struct, or as an all-null block. They are
  // the caller's data, not a broken invariant: the page keeps no validity, so they are refused as
  // input, with the text writers give when they check a batch before any encoder takes it
  // (check_struct_rows_2_0).
  const auto null_structs = [] {
    return std::unexpected(TorvoError::invalid_input(
        "a packed struct column cannot hold null structs in 2.0 data files"));
  };
  if (block.as_all_null() && block.num_values() > 0) return null_structs();
  if (auto* nullable = block.as_nullable(); nullable && nullable->data->as_struct()) {
    // Moved through a local because `nullable` lives inside `block`: assigning its data straight
    // to `block` would move from an object that the assignment itself can destroy.
    DataBlock inner = std::move(*nullable->data);  // the struct keeps its validity
    block = std::move(inner);
  }
  auto* st = block.as_struct();
  if (st == nullptr || type.id() != TypeId::kStruct) {
    return std::unexpected(TorvoError::internal("Struct datatype expected"));
  }
  if (st->validity && st->validity->null_count() > 0) return null_structs();
  const auto& fields = type.fields();
  const size_t k = std::min({st->children.size(), inner_encoders_.size(), fields.size()});
  if (k == 0) return std::unexpected(TorvoError::invalid_input("a packed struct needs a child"));
  std::vector<ArrayEncodingRef> inner;
  std::vector<FixedWidthDataBlock> children;
  for (size_t i = 0; i < k; ++i) {
    uint32_t own = 0;  // each child numbers its buffers from 0
    // The children count on `own`, so they leave the page's counter alone. Their bytes all end up
    // in the one zipped buffer, which takes a single page number after the copy.
    TRY_ASSIGN(auto encoded,
               inner_encoders_[i]->encode(std::move(st->children[i]), fields[i].type(), &own));
    inner.push_back(std::move(encoded.encoding));
    TRY_ASSIGN(auto fw, packed_child(std::move(encoded.data)));
    if (fw.bits_per_value % 8 != 0) {
      return std::unexpected(TorvoError::invalid_input(fmt::format(
          "TorvoBuffer::zip_into_one only supports full-byte buffers currently and received a "
          "buffer with {} bits per value",
          fw.bits_per_value)));
    }
    // A reader finds each child's place in the row from its type alone, so a value whose width
    // the type does not fix (a struct inside the struct) would be written but never read back.
    if (packed_width(fields[i].type()) != fw.bits_per_value / 8) {
      // Also reached when packed_width has no answer for the type, because an empty optional is
      // unequal to any number.
      return std::unexpected(TorvoError::invalid_input(
          "Packed struct encoder currently only implemented for fixed-width data blocks"));
    }
    children.push_back(std::move(fw));
  }
  // Each child is measured against the first one before anything is copied, so the memcpy calls
  // below stay inside their sources. Rows are not padded: a 4-byte and a 2-byte child make a row
  // of 4 + 2 = 6 bytes.
  const uint64_t n = children[0].num_values;
  uint64_t row = 0;
  for (const auto& c : children) {
    if (c.num_values != n || c.data.size() < n * (c.bits_per_value / 8)) {
      return std::unexpected(TorvoError::internal("packed struct children of different lengths"));
    }
    row += c.bits_per_value / 8;
  }
  std::vector<uint8_t> zipped(n * row);
  uint64_t at = 0;
  for (const auto& c : children) {
    const uint64_t w = c.bits_per_value / 8;
    const uint8_t* src = c.data.data();
    // Fills one child's column of the rows at a time. With children of 4 and 2 bytes, row 2 starts
    // at byte 12: the first child goes to bytes 12 to 15 and the second, with `at` at 4, to bytes
    // 16 and 17.
    for (uint64_t r = 0; r < n; ++r) std::memcpy(&zipped[r * row + at], src + r * w, w);
    at += w;
  }
  const uint32_t index = (*buffer_index)++;
  return EncodedArray{DataBlock(FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(zipped)),
                                                    row * 8, n, BlockInfo()}),
                      ArrayEncoding::make(PackedStructEncoding{std::move(inner), index})};
}

std::string PackedStructEncoder::debug_text() const {
  std::vector<std::string> inner;
  for (const auto& e : inner_encoders_) inner.push_back(e->debug_text());
  return fmt::format("PackedStructEncoder {{ inner_encoders: [{}] }}", fmt::join(inner, ", "));
}

namespace {

// The choice for values that get no special treatment: BasicEncoder deals with the validity and
// ValueEncoder stores the values as they are.
ArrayEncoderRef basic_value() {
  return std::make_shared<BasicEncoder>(std::make_shared<ValueEncoder>());
}

// Malformed or out-of-range text gives no level, which binary_encoder_for handles as if none had
// been set, so a bad level does not fail the write.
std::optional<int32_t> parse_level(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound is one past INT32_MAX so that -2147483648 gets through; the range test at the end
    // turns down the positive 2147483648. Stopping here also keeps a long run of digits from
    // overflowing `value`.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool at_or_after_2_1(TorvoFileVersion v) {
  // Relies on the enum numbering its versions in rising order.
  return static_cast<uint8_t>(v) >= static_cast<uint8_t>(TorvoFileVersion::kV2_1);
}

uint64_t data_size(const std::vector<arrow::ArrayRef>& arrays) {
  uint64_t n = 0;
  for (const auto& a : arrays) n += static_cast<uint64_t>(a->buffer_memory_size());
  return n;
}

Result<ArrayEncoderRef> binary_encoder_for(const std::vector<arrow::ArrayRef>& arrays,
                                           const DataType& type, TorvoFileVersion version,
                                           const arrow::Metadata* metadata) {
  // Tries, in this order, a compression scheme named in the metadata, FSST for large Utf8 or
  // Binary pages from 2.1 on, and the plain binary encoder. A scheme name that is not recognised
  // falls through to the automatic choice and raises no error.
  ArrayEncoderRef indices = basic_value();
  if (metadata != nullptr) {
    auto it = metadata->find("torvo-encoding:compression");
    if (it != metadata->end()) {
      if (auto scheme = parse_compression_scheme(it->second)) {
        // Unlike the automatic choice below, FSST asked for by name applies at any file version
        // and to the large types too. Its inner BinaryEncoder gets no compression of its own, and
        // a level in the metadata is not read.
        if (*scheme == CompressionScheme::kFsst) {
          TRY_ASSIGN(auto inner, BinaryEncoder::make(indices, std::nullopt));
          return std::make_shared<FsstArrayEncoder>(std::move(inner));
        }
        std::optional<int32_t> level;
        if (auto l = metadata->find("torvo-encoding:compression-level"); l != metadata->end()) {
          level = parse_level(l->second);
        }
        TRY_ASSIGN(auto encoder, BinaryEncoder::make(indices, CompressionConfig{*scheme, level}));
        return encoder;
      }
    }
  }
  TRY_ASSIGN(auto encoder, BinaryEncoder::make(indices, std::nullopt));
  if (at_or_after_2_1(version) && (type.id() == TypeId::kUtf8 || type.id() == TypeId::kBinary) &&
      data_size(arrays) > kAutoFsstBytes) {
    return std::make_shared<FsstArrayEncoder>(std::move(encoder));
  }
  return encoder;
}

Result<ArrayEncoderRef> select_encoder(const std::vector<arrow::ArrayRef>& arrays,
                                       const DataType& type, bool use_dictionary,
                                       TorvoFileVersion version, const arrow::Metadata* metadata) {
  // In the recursion `type` narrows to the part being encoded while `arrays` stays the whole page,
  // except for the dictionary probe. A branch that reads values out of `arrays` must therefore
  // check their type first. The inner calls get no metadata, so settings on the field do not reach
  // its parts.
  switch (type.id()) {
    case TypeId::kInt8:
    case TypeId::kInt16:
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kUInt8:
    case TypeId::kUInt16:
    case TypeId::kUInt32:
    case TypeId::kUInt64:
      // For dictionary keys or a struct member, `arrays` holds the parent, and a bit width
      // measured on it would say nothing about the part. Those use the plain encoder, as do files
      // before 2.1.
      if (at_or_after_2_1(version) && arrays[0]->type() == type) {
        return std::make_shared<BitpackedForNonNegArrayEncoder>(non_negative_bit_width(arrays),
                                                                type);
      }
      return basic_value();
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
      if (use_dictionary) {
        // Indices are chosen for a probe of every one-byte index.
        std::vector<uint8_t> probe(kMaxDictionaryItems);
        // The probe ends at 254 while indices can reach 255, but both numbers need 8 bits, so a
        // bit width measured on the probe holds for the highest index too.
        for (size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<uint8_t>(i);
        TRY_ASSIGN(auto indices, select_encoder({arrow::UInt8Array::from_values(probe)},
                                                DataType::uint8(), false, version, nullptr));
        // The page's own strings are passed, so a byte width they share also holds for the items,
        // which are the distinct strings among them.
        TRY_ASSIGN(auto items, select_encoder(arrays, DataType::utf8(), false, version, nullptr));
        return std::make_shared<DictionaryEncoder>(std::move(indices), std::move(items));
      }
      // common_byte_width reads offsets straight from the arrays, so their own type is tested here
      // and not `type`, which may name the values of a dictionary or a struct member.
      if (at_or_after_2_1(version) && arrays[0]->type().is_binary_like()) {
        if (auto width = common_byte_width(arrays)) {
          // The string arrays are not of type uint8, so this call selects the plain value encoder,
          // which takes fixed-width blocks of any width.
          TRY_ASSIGN(auto bytes,
                     select_encoder(arrays, DataType::uint8(), false, version, nullptr));
          return std::make_shared<BasicEncoder>(
              std::make_shared<FixedSizeBinaryEncoder>(std::move(bytes), *width));
        }
      }
      return binary_encoder_for(arrays, type, version, metadata);
    case TypeId::kFixedSizeList: {
      TRY_ASSIGN(auto items,
                 select_encoder(arrays, type.value_type(), use_dictionary, version, nullptr));
      // The wrapper stores the validity of the lists; nulls among the items are left to the items
      // encoder.
      return std::make_shared<BasicEncoder>(
          std::make_shared<FslEncoder>(std::move(items), static_cast<uint32_t>(type.list_size())));
    }
    case TypeId::kDictionary: {
      TRY_ASSIGN(auto indices,
                 select_encoder(arrays, type.dictionary_key_type(), false, version, nullptr));
      TRY_ASSIGN(auto items,
                 select_encoder(arrays, type.dictionary_value_type(), false, version, nullptr));
      return std::make_shared<AlreadyDictionaryEncoder>(std::move(indices), std::move(items));
    }
    case TypeId::kStruct: {
      // Each child gets the encoder its own type selects; a child that does not encode to
      // whole-byte fixed-width values is refused when the page is packed.
      std::vector<ArrayEncoderRef> inner;
      for (const auto& f : type.fields()) {
        TRY_ASSIGN(auto child, select_encoder(arrays, f.type(), use_dictionary, version, nullptr));
        inner.push_back(std::move(child));
      }
      // Not wrapped in a BasicEncoder, since a packed struct page keeps no validity and its
      // encoder refuses null structs.
      return std::make_shared<PackedStructEncoder>(std::move(inner));
    }
    default:
      // Lists, maps, unions and views (children of a packed struct) are refused by their type:
      // the values encoder could not hold their blocks.
      if (type.is_nested() || !type.is_supported()) {
        return std::unexpected(TorvoError::not_supported(
            fmt::format("2.0 pages cannot hold values of type {}", type.to_string())));
      }
      return basic_value();
  }
}

}  // namespace

std::string CoreArrayEncodingStrategy::debug_text() const {
  return fmt::format("CoreArrayEncodingStrategy {{ version: {} }}", variant_name(version_));
}

Result<ArrayEncoderRef> CoreArrayEncodingStrategy::create_array_encoder(
    const std::vector<arrow::ArrayRef>& arrays, const arrow::Field& field) const {
  // Has to come first, because arrays[0] is read here and in select_encoder. Its type stands for
  // the whole page, so the arrays are expected to share it.
  if (arrays.empty()) return std::unexpected(TorvoError::internal("a page needs an array"));
  const DataType& type = arrays[0]->type();
  // Distinct strings are counted only for Utf8, the one type DictionaryEncoder accepts. The type
  // test on the left also keeps prefers_dictionary from treating other arrays as strings.
  const bool use_dictionary =
      type.id() == TypeId::kUtf8 && prefers_dictionary(arrays, dictionary_threshold());
  return select_encoder(arrays, type, use_dictionary, version_, &field.metadata());
}

}  // namespace torvo::encoding
