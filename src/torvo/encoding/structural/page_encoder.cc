#include "torvo/encoding/structural/page_encoder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace torvo::encoding {

bool use_mini_block(const DataBlock& block, const arrow::Metadata& metadata) {
  if (auto it = metadata.find(kStructuralEncodingMetaKey); it != metadata.end()) {
    return it->second == "miniblock";
  }
  auto stat = block.get_stat(Stat::kMaxLength);
  if (!stat) return false;
  auto v = stat_values(*stat);
  return v.size() == 1 && v[0] < 256;
}

bool use_full_zip(const arrow::Metadata& metadata) {
  auto it = metadata.find(kStructuralEncodingMetaKey);
  return it == metadata.end() || it->second == "fullzip";
}

std::optional<TorvoBuffer> unravel_validity(const PageLevels& levels, uint64_t num_values) {
  if (!levels.def || levels.def_meaning.empty()) return std::nullopt;
  const auto inner = levels.def_meaning.front();
  if (inner != DefinitionMeaning::kNullableItem && inner != DefinitionMeaning::kNullableList &&
      inner != DefinitionMeaning::kNullableAndEmptyableList) {
    return std::nullopt;
  }
  const uint16_t visible = levels.max_visible_def.value_or(UINT16_MAX);
  std::vector<uint8_t> bits((num_values + 7) / 8, 0);
  uint64_t slot = 0;
  for (uint16_t d : *levels.def) {
    if (d > visible) continue;
    if (slot >= num_values) break;
    if (d == 0) bits[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
    ++slot;
  }
  return TorvoBuffer::from_vec(std::move(bits));
}

namespace {

uint32_t bit_width(uint16_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

uint16_t max_of(const std::optional<std::vector<uint16_t>>& levels) {
  uint16_t m = 0;
  if (levels) {
    for (auto v : *levels) m = std::max(m, v);
  }
  return m;
}

bool any_bit(const TorvoBuffer& bits, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if ((bits.data()[i / 8] >> (i % 8)) & 1) return true;
  }
  return false;
}

}  // namespace

void widen_booleans(DataBlock& block) {
  if (auto* fw = block.as_fixed_width()) {
    if (fw->bits_per_value != 1) return;
    std::vector<uint8_t> bytes(fw->num_values);
    const uint8_t* bits = fw->data.data();
    for (uint64_t i = 0; i < fw->num_values; ++i) bytes[i] = (bits[i / 8] >> (i % 8)) & 1;
    fw->data = TorvoBuffer::from_vec(std::move(bytes));
    fw->bits_per_value = 8;
    fw->block_info = BlockInfo();
    fw->compute_stat();
  } else if (auto* fsl = block.as_fixed_size_list()) {
    widen_booleans(*fsl->child);
  } else if (auto* nullable = block.as_nullable()) {
    widen_booleans(*nullable->data);
  } else if (auto* st = block.as_struct()) {
    for (auto& c : st->children) widen_booleans(c);
  }
}

namespace {

// The rows of a struct of fixed-width fields as one fixed-width value each: the fields' bytes
// side by side, in field order. None when some field is not of whole bytes.
std::optional<DataBlock> packed_rows(const StructDataBlock& st) {
  uint64_t row_bytes = 0;
  uint64_t n = 0;
  for (const auto& c : st.children) {
    const auto* fw = c.as_fixed_width();
    if (fw == nullptr || fw->bits_per_value % 8 != 0) return std::nullopt;
    if (&c != &st.children.front() && fw->num_values != n) return std::nullopt;
    n = fw->num_values;
    if (fw->data.size() < n * (fw->bits_per_value / 8)) return std::nullopt;
    row_bytes += fw->bits_per_value / 8;
  }
  if (row_bytes == 0) return std::nullopt;
  std::vector<uint8_t> rows(n * row_bytes);
  uint64_t at = 0;
  for (const auto& c : st.children) {
    const auto* fw = c.as_fixed_width();
    const uint64_t w = fw->bits_per_value / 8;
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(rows.data() + i * row_bytes + at, fw->data.data() + i * w, w);
    }
    at += w;
  }
  FixedWidthDataBlock out{TorvoBuffer::from_vec(std::move(rows)), row_bytes * 8, n, BlockInfo()};
  out.compute_stat();
  return DataBlock(std::move(out));
}

}  // namespace

Result<LayoutPage> encode_page(PageEncodeTask task) {
  const auto& strategy = *task.compression_strategy;
  const uint64_t num_values = task.values.num_values();
  // A struct without fields counts no values, so it always ends here: its page keeps the levels,
  // and its nulls and lists read back as written instead of being refused as unsupported.
  if (num_values == 0) {
    return encode_all_null_page(AllNullForm::kComplex, std::move(task.levels), strategy,
                                task.version, 0, task.num_rows, task.row_number, task.column_index);
  }
  const auto validity = unravel_validity(task.levels, num_values);
  if (validity && !any_bit(*validity, num_values)) {
    return encode_all_null_page(task.simple_levels ? AllNullForm::kSimple : AllNullForm::kComplex,
                                std::move(task.levels), strategy, task.version, num_values,
                                task.num_rows, task.row_number, task.column_index);
  }
  TRY_ASSIGN(auto type, task.field.data_type());
  if (type.id() == arrow::TypeId::kStruct && type.num_fields() == 0) {
    if (task.level_info_present) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Empty structs with rep/def information are not yet supported.  The field {} is an "
          "empty struct that either has nulls or is in a list.",
          task.field.name)));
    }
    return encode_all_null_page(AllNullForm::kSimple, std::move(task.levels), strategy,
                                task.version, num_values, num_values, task.row_number,
                                task.column_index);
  }
  // The conversion from Arrow has computed the statistics already; only a block built without
  // them gets them here. The test asks for the longest value, which a fixed-size list answers from
  // its items: a variable-width item block refuses a second computation.
  if (!task.values.get_stat(Stat::kMaxLength) && !task.values.as_struct()) {
    TRY(task.values.compute_stat());
  }
  if (task.version >= TorvoFileVersion::kV2_2) {
    TRY_ASSIGN(auto scalar,
               find_constant_scalar(task.values, validity ? &*validity : nullptr, type));
    if (scalar) {
      return encode_constant_page(*scalar, std::move(task.levels), task.num_rows, task.row_number,
                                  task.column_index);
    }
  }
  // Full-zip values are whole bytes each, so booleans take one byte apiece there. A packed
  // struct of fixed-width fields has no per-value form of its own: its rows go as fixed-width
  // values of all the fields' bytes, which the reader splits again by the fields' types.
  auto full_zip = [&]() {
    widen_booleans(task.values);
    if (const auto* st = task.values.as_struct()) {
      if (auto rows = packed_rows(*st)) task.values = std::move(*rows);
    }
    return encode_full_zip_page(task.column_index, task.field, strategy, std::move(task.values),
                                std::move(task.levels), task.row_number, task.num_rows);
  };
  if (const auto* st = task.values.as_struct()) {
    for (const auto& c : st->children) {
      if (!c.as_fixed_width()) return full_zip();
    }
  }
  const uint64_t n = std::max(task.levels.rep ? task.levels.rep->size() : 0,
                              task.levels.def ? task.levels.def->size() : 0);
  const uint32_t w = bit_width(max_of(task.levels.rep)) + bit_width(max_of(task.levels.def));
  // Dictionary values stay mini-block pages however dense the levels are, as long as each
  // chunk fits; one that does not is written full-zip with the values looked up (below).
  if (n > 0 && w > 0 && !task.values.as_dictionary() &&
      static_cast<double>(n) / static_cast<double>(num_values) * 4096.0 >
          static_cast<double>(131072u / w)) {
    return full_zip();
  }
  const bool large = task.version >= TorvoFileVersion::kV2_2;
  // Levels that crowd a few values (a long run of empty or null lists) can give a chunk more
  // levels or bytes than the mini-block format holds even when the page as a whole is not heavy;
  // such a page is written full-zip instead of failing. Without levels a chunk holds only what
  // the value compressor cut, which always fits.
  const bool has_levels = task.levels.rep || task.levels.def;
  if (auto* dict = task.values.as_dictionary()) {
    DataBlock indices(FixedWidthDataBlock(dict->indices));
    TRY(indices.compute_stat());
    std::optional<DataBlock> dictionary(dict->dictionary->clone());
    if (!has_levels) {
      return encode_mini_block_page(task.column_index, task.field, strategy, std::move(indices),
                                    std::move(task.levels), task.row_number, std::move(dictionary),
                                    task.num_rows, large);
    }
    TRY_ASSIGN(auto page,
               encode_mini_block_page_if_it_fits(task.column_index, task.field, strategy,
                                                 std::move(indices), task.levels, task.row_number,
                                                 std::move(dictionary), task.num_rows, large));
    if (page) return std::move(*page);
    // A full-zip page has no dictionary: it holds the values themselves, and the reader makes
    // a dictionary of them again for the column's type.
    TRY_ASSIGN(task.values, expand_dictionary(std::move(*dict)));
    TRY(task.values.compute_stat());
    return full_zip();
  }
  TRY_ASSIGN(auto dictionary,
             decide_dictionary_encoding(task.values, task.field.metadata, task.version));
  auto mini_block = [&](DataBlock values,
                        std::optional<DataBlock> dict) -> Result<std::optional<LayoutPage>> {
    if (!has_levels) {
      TRY_ASSIGN(auto page,
                 encode_mini_block_page(task.column_index, task.field, strategy, std::move(values),
                                        std::move(task.levels), task.row_number, std::move(dict),
                                        task.num_rows, large));
      return std::optional<LayoutPage>(std::move(page));
    }
    return encode_mini_block_page_if_it_fits(task.column_index, task.field, strategy,
                                             std::move(values), task.levels, task.row_number,
                                             std::move(dict), task.num_rows, large);
  };
  if (dictionary) {
    TRY_ASSIGN(auto page,
               mini_block(std::move(dictionary->indices), std::move(dictionary->dictionary)));
    if (page) return std::move(*page);
    return full_zip();
  }
  if (use_mini_block(task.values, task.field.metadata)) {
    TRY_ASSIGN(auto page,
               mini_block(has_levels ? task.values.clone() : std::move(task.values), std::nullopt));
    if (page) return std::move(*page);
    return full_zip();
  }
  if (use_full_zip(task.field.metadata)) return full_zip();
  return fail(TorvoError::invalid_input(fmt::format(
      "Cannot determine structural encoding for field {}.  This typically indicates an invalid "
      "value of the field metadata key torvo-encoding:structural-encoding",
      task.field.name)));
}

}  // namespace torvo::encoding
