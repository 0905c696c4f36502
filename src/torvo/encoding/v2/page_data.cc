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

// Bits of one fixed-width value, 0 when the type is not stored as fixed-width values.
uint64_t fixed_bits(const DataType& type) {
  if (type.id() == TypeId::kBoolean) return 1;
  if (type.id() == TypeId::kFixedSizeBinary) return 8 * static_cast<uint64_t>(type.byte_width());
  if (auto w = type.value_byte_width()) return 8 * static_cast<uint64_t>(*w);
  return 0;
}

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
  auto add = [&](const DataBlock& b) {
    auto sub = page_buffers(b);
    out.insert(out.end(), sub.begin(), sub.end());
  };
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

Result<arrow::ArrayDataRef> to_data(const DataBlock& block, const DataType& type);

Result<arrow::ArrayDataRef> values_data(const DataBlock& block, const DataType& type,
                                        BufferRef validity) {
  const TypeId id = type.id();
  const uint64_t n = block.num_values();
  const auto len = static_cast<int64_t>(n);
  if (const auto* f = block.as_fixed_width()) {
    const uint64_t bits = fixed_bits(type);
    if (bits == 0 || bits != f->bits_per_value) {
      TRY(corrupt(fmt::format("page of {} bits per value cannot hold {}", f->bits_per_value,
                              type.to_string())));
    }
    const uint64_t need = bits == 1 ? (n + 7) / 8 : n * (bits / 8);
    if (f->data.size() < need) {
      TRY(corrupt(
          fmt::format("value buffer holds {} bytes, {} rows need {}", f->data.size(), n, need)));
    }
    return arrow::ArrayData::make_unchecked(type, len,
                                            {std::move(validity), f->data.arrow_buffer()});
  }
  if (const auto* v = block.as_variable_width();
      v && (is_small_binary(id) || is_large_binary(id))) {
    const uint32_t want = is_large_binary(id) ? 64 : 32;
    const uint64_t count = n + 1;
    if (v->bits_per_offset != 32 && v->bits_per_offset != 64) {
      TRY(corrupt("variable-width offsets of an unknown width"));
    }
    if (v->offsets.size() < count * v->bits_per_offset / 8)
      TRY(corrupt("offsets buffer too short"));
    BufferRef offsets = v->offsets.arrow_buffer();
    auto read = [&](uint64_t i) -> int64_t {
      return v->bits_per_offset == 64 ? offsets->data_as<int64_t>()[i]
                                      : offsets->data_as<int32_t>()[i];
    };
    const auto bytes = static_cast<int64_t>(v->data.size());
    for (uint64_t i = 0; i < count; ++i) {
      const int64_t o = read(i);
      if (o < 0 || o > bytes || (i > 0 && o < read(i - 1))) {
        TRY(corrupt("variable-width offsets out of order or past the data"));
      }
    }
    if (v->bits_per_offset != want) {
      if (want == 32 && read(n) > INT32_MAX) TRY(corrupt("offsets overflow 32 bits"));
      auto out = arrow::Buffer::allocate(static_cast<int64_t>(count * want / 8));
      for (uint64_t i = 0; i < count; ++i) {
        if (want == 64) {
          int64_t x = read(i);
          out.append(&x, 8);
        } else {
          auto x = static_cast<int32_t>(read(i));
          out.append(&x, 4);
        }
      }
      offsets = out.finish();
    }
    return arrow::ArrayData::make_unchecked(type, len,
                                            {std::move(validity), offsets, v->data.arrow_buffer()});
  }
  if (const auto* l = block.as_fixed_size_list();
      l && id == TypeId::kFixedSizeList && l->child &&
      l->dimension == static_cast<uint64_t>(type.list_size())) {
    TRY_ASSIGN(auto child, to_data(*l->child, type.value_type()));
    if (static_cast<uint64_t>(child->length) != n * l->dimension) {
      TRY(corrupt("fixed-size list items do not match the rows"));
    }
    return arrow::ArrayData::make_unchecked(type, len, {std::move(validity)}, {child});
  }
  if (const auto* s = block.as_struct();
      s && id == TypeId::kStruct && s->children.size() == static_cast<size_t>(type.num_fields())) {
    std::vector<arrow::ArrayDataRef> children;
    for (int f = 0; f < type.num_fields(); ++f) {
      TRY_ASSIGN(auto c, to_data(s->children[static_cast<size_t>(f)], type.field(f).type()));
      if (c->length != len) TRY(corrupt("struct children differ in length"));
      children.push_back(std::move(c));
    }
    return arrow::ArrayData::make_unchecked(type, len, {std::move(validity)}, std::move(children));
  }
  if (const auto* d = block.as_dictionary(); d && id == TypeId::kDictionary && d->dictionary) {
    TRY_ASSIGN(auto keys, values_data(DataBlock(d->indices), type.dictionary_key_type(), nullptr));
    TRY_ASSIGN(auto dict, to_data(*d->dictionary, type.dictionary_value_type()));
    return arrow::ArrayData::make_unchecked(type, len, {std::move(validity), keys->buffers[1]}, {},
                                            dict);
  }
  TRY(corrupt(
      fmt::format("a {} page cannot be read as {}", to_string(block.kind()), type.to_string())));
  return nullptr;
}

Result<arrow::ArrayDataRef> to_data(const DataBlock& block, const DataType& type) {
  if (const auto* a = block.as_all_null()) {
    return arrow::new_null_array(type, static_cast<int64_t>(a->num_values))->data();
  }
  if (const auto* nb = block.as_nullable()) {
    if (!nb->data) TRY(corrupt("nullable page without values"));
    const uint64_t n = nb->data->num_values();
    if (nb->nulls.size() < (n + 7) / 8) TRY(corrupt("validity bitmap shorter than the page"));
    return values_data(*nb->data, type, nb->nulls.arrow_buffer());
  }
  return values_data(block, type, nullptr);
}

}  // namespace

Result<ArrayRef> to_arrow(const DataBlock& block, const DataType& type, bool validate) {
  TRY_ASSIGN(auto data, to_data(block, type));
  if (validate) TRY(data->validate_full());
  return arrow::make_array(std::move(data));
}

}  // namespace torvo::encoding
