/*
 * Wraps Arrow buffers as data blocks, lists the buffers of a block, and turns a block back into an
 * Arrow array. The way back has two steps: fit_offsets walks the block and its type together down
 * to the variable-width parts, checking their offsets and replacing them in place where the width
 * differs, then into_array_data builds the array from the fitted block. A failure in either step
 * comes back as a corrupt-file error.
 */
#include "torvo/encoding/v2/page_data.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/array_data.h"
#include "platform/arrow/bit_util.h"

namespace torvo::encoding {

namespace {

using arrow::ArrayRef;
using arrow::BufferRef;
using arrow::DataType;
using arrow::TypeId;

bool is_small_binary(TypeId id) { return id == TypeId::kUtf8 || id == TypeId::kBinary; }

Result<void> corrupt(std::string message) {
  return std::unexpected(TorvoError::corrupt_file("page", std::move(message)));
}

}  // namespace

bool is_large_binary(TypeId id) { return id == TypeId::kLargeUtf8 || id == TypeId::kLargeBinary; }

DataBlock all_null_block(uint64_t n) { return AllNullDataBlock{n}; }

DataBlock fixed_width_block(BufferRef data, uint64_t bits_per_value, uint64_t n) {
  return FixedWidthDataBlock{TorvoBuffer::from_arrow_buffer(std::move(data)), bits_per_value, n,
                             BlockInfo()};
}

DataBlock variable_width_block(BufferRef offsets, uint8_t bits_per_offset, BufferRef data,
                               uint64_t n) {
  return VariableWidthBlock{TorvoBuffer::from_arrow_buffer(std::move(data)),
                            TorvoBuffer::from_arrow_buffer(std::move(offsets)), bits_per_offset, n,
                            BlockInfo()};
}

DataBlock nullable_block(DataBlock inner, BufferRef nulls) {
  return NullableDataBlock{std::make_unique<DataBlock>(std::move(inner)),
                           TorvoBuffer::from_arrow_buffer(std::move(nulls)), BlockInfo()};
}

DataBlock dictionary_block(FixedWidthDataBlock indices, DataBlock dictionary) {
  return DictionaryDataBlock{std::move(indices),
                             std::make_unique<DataBlock>(std::move(dictionary))};
}

std::vector<BufferRef> page_buffers(const DataBlock& block) {
  std::vector<BufferRef> out;
  // Nested blocks append their whole list at the point where they are met, so the result is in
  // depth-first order.
  auto add = [&](const DataBlock& b) {
    auto sub = page_buffers(b);
    out.insert(out.end(), sub.begin(), sub.end());
  };
  // A block of none of these kinds adds nothing, and neither does a missing child.
  if (const auto* f = block.as_fixed_width()) {
    out.push_back(f->data.arrow_buffer());
  } else if (const auto* v = block.as_variable_width()) {
    out.push_back(v->offsets.arrow_buffer());
    out.push_back(v->data.arrow_buffer());
  } else if (const auto* c = block.as_constant()) {
    out.push_back(c->data.arrow_buffer());
  } else if (const auto* n = block.as_nullable()) {
    out.push_back(n->nulls.arrow_buffer());
    if (n->data) add(*n->data);
  } else if (const auto* l = block.as_fixed_size_list()) {
    if (l->child) add(*l->child);
  } else if (const auto* o = block.as_opaque()) {
    for (const auto& b : o->buffers) out.push_back(b.arrow_buffer());
  } else if (const auto* s = block.as_struct()) {
    for (const auto& child : s->children) add(child);
  } else if (const auto* d = block.as_dictionary()) {
    out.push_back(d->indices.data.arrow_buffer());
    if (d->dictionary) add(*d->dictionary);
  }
  return out;
}

namespace {

// Checks `count` offsets of type From and, when `want` bits differ, rewrites them at that width
// in the same pass.
template <class From>
Result<void> fit_offsets_from(VariableWidthBlock& v, uint32_t want, uint64_t count) {
  // fit_variable_width has already made sure that the buffer holds `count` offsets of this width.
  const From* in = v.offsets.arrow_buffer()->data_as<From>();
  const auto bytes = static_cast<int64_t>(v.data.size());
  const bool same = want == sizeof(From) * 8;
  arrow::MutableBuffer out;
  int32_t* narrow = nullptr;
  int64_t* wide = nullptr;
  if (!same) {
    out.reserve(static_cast<int64_t>(count * want / 8));
    if (want == 32) {
      narrow = out.data_as<int32_t>();
    } else {
      wide = out.data_as<int64_t>();
    }
  }
  int64_t prev = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const auto o = static_cast<int64_t>(in[i]);
    // The first offset need not be 0, and equal neighbours are empty values. With 10 data bytes,
    // offsets 2, 5, 5, 10 pass, while 2, 5, 4 and 2, 11 fail.
    if (o < 0 || o > bytes || (i > 0 && o < prev)) {
      return corrupt("variable-width offsets out of order or past the data");
    }
    prev = o;
    // The cast may cut off high bits here; the check after the loop then discards the whole
    // result.
    if (narrow != nullptr) narrow[i] = static_cast<int32_t>(o);
    if (wide != nullptr) wide[i] = o;
  }
  if (same) return {};
  // The offsets ascend, so `prev` now holds the largest and one comparison covers them all.
  if (want == 32 && prev > INT32_MAX) return corrupt("offsets overflow 32 bits");
  out.set_size(static_cast<int64_t>(count * want / 8));
  // Buffer and width change together, and only after the checks have passed, so an error leaves
  // the block as it was.
  v.offsets = TorvoBuffer::from_arrow_buffer(out.finish());
  v.bits_per_offset = static_cast<uint8_t>(want);
  return {};
}

// Checks a variable-width block's offsets (ascending, inside the data; a damaged page must not
// lead to reads out of bounds) and brings them to the width `type` wants: the 2.0 binary
// decoders make 64-bit offsets for every binary type.
Result<void> fit_variable_width(VariableWidthBlock& v, const DataType& type) {
  const TypeId id = type.id();
  if (!is_small_binary(id) && !is_large_binary(id)) return {};
  const uint32_t want = is_large_binary(id) ? 64 : 32;
  // One more offset than values: three values need four offsets, 16 bytes at 32 bits, and even an
  // empty block needs one.
  const uint64_t count = v.num_values + 1;
  // Must come before the dispatch below, which reads any width other than 64 as 32-bit offsets.
  if (v.bits_per_offset != 32 && v.bits_per_offset != 64) {
    return corrupt("variable-width offsets of an unknown width");
  }
  if (v.offsets.size() < count * v.bits_per_offset / 8) return corrupt("offsets buffer too short");
  if (v.bits_per_offset == 64) return fit_offsets_from<int64_t>(v, want, count);
  return fit_offsets_from<int32_t>(v, want, count);
}

Result<void> fit_offsets(DataBlock& block, const DataType& type) {
  if (auto* n = block.as_nullable()) {
    // The nullable wrapper has no type of its own, so the inner block is fitted against the same
    // type.
    if (!n->data) return corrupt("nullable page without values");
    return fit_offsets(*n->data, type);
  }
  if (auto* v = block.as_variable_width()) return fit_variable_width(*v, type);
  if (auto* l = block.as_fixed_size_list(); l && l->child && type.id() == TypeId::kFixedSizeList) {
    return fit_offsets(*l->child, type.value_type());
  }
  if (auto* st = block.as_struct(); st && type.id() == TypeId::kStruct) {
    // Children are paired with fields by position; a surplus on either side is not visited here.
    const size_t n = std::min(st->children.size(), static_cast<size_t>(type.num_fields()));
    for (size_t f = 0; f < n; ++f) {
      TRY(fit_offsets(st->children[f], type.field(static_cast<int>(f)).type()));
    }
  }
  // Only the dictionary's values can carry offsets; the indices are fixed-width.
  if (auto* d = block.as_dictionary(); d && d->dictionary && type.id() == TypeId::kDictionary) {
    return fit_offsets(*d->dictionary, type.dictionary_value_type());
  }
  return {};
}

}  // namespace

Result<ArrayRef> to_arrow(const DataBlock& block, const DataType& type, bool validate) {
  // Fitting may replace the offsets inside the block, so the caller's const block is cloned first.
  return to_arrow(block.clone(), type, validate);
}

Result<ArrayRef> to_arrow(DataBlock&& block, const DataType& type, bool validate) {
  TRY(fit_offsets(block, type));
  // Any other misfit of block and type can only come from a damaged page.
  auto data = into_array_data(std::move(block), type, validate);
  if (!data) {
    const TorvoError& e = data.error();
    // The error is rebuilt as a corrupt page, keeping its message, or its full text when the
    // message is empty.
    return std::unexpected(
        TorvoError::corrupt_file("page", e.message().empty() ? e.to_string() : e.message()));
  }
  return arrow::make_array(std::move(*data));
}

}  // namespace torvo::encoding
