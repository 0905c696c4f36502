#include "torvo/encoding/structural/field_encoders.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/encoding/structural/dictionary_nulls.h"

namespace torvo::encoding {
namespace {

using arrow::TypeId;

TorvoError broken(std::string text) { return TorvoError::internal(std::move(text)); }

// The array without its validity bitmap (its nulls live in the levels now).
arrow::ArrayRef without_nulls(const arrow::ArrayRef& array) {
  if (array->data()->buffers.empty() || !array->data()->buffers[0]) return array;
  auto data = std::make_shared<arrow::ArrayData>(*array->data());
  data->buffers[0] = nullptr;
  data->null_count = 0;
  return arrow::make_array(std::move(data));
}

// A dictionary array without validity whose null slots hold key 0 (a key that exists), so no
// reader of the keys follows a stale key out of the dictionary.
Result<arrow::ArrayRef> dictionary_without_nulls(const arrow::ArrayRef& array) {
  const auto& d = *array->data();
  if (d.validity_data() == nullptr) return array;
  const auto width = d.type.dictionary_key_type().value_byte_width();
  if (!width || *width <= 0) return fail(broken("dictionary keys of no fixed width"));
  const auto w = static_cast<size_t>(*width);
  const auto n = static_cast<size_t>(d.length);
  std::vector<uint8_t> keys(n * w, 0);
  const uint8_t* src = d.buffers[1]->data() + static_cast<size_t>(d.offset) * w;
  for (size_t i = 0; i < n; ++i) {
    if (d.is_valid(static_cast<int64_t>(i))) std::memcpy(&keys[i * w], src + i * w, w);
  }
  arrow::ArrayDataRef dictionary = d.dictionary;
  if (dictionary == nullptr || dictionary->length == 0) {
    auto builder = arrow::make_builder(d.type.dictionary_value_type(), 1);
    if (!builder) return fail(TorvoError::internal(builder.error().to_string()));
    (*builder)->append_empty_value();
    auto one = (*builder)->finish();
    if (!one) return fail(TorvoError::internal(one.error().to_string()));
    dictionary = (*one)->data();
  }
  return arrow::make_array(arrow::ArrayData::make_unchecked(
      d.type, d.length, {nullptr, arrow::Buffer::from_vector(keys)}, {}, std::move(dictionary), 0,
      0));
}

// The array with its validity ANDed with `parent` (one flag per element).
arrow::ArrayRef with_parent_nulls(const arrow::ArrayRef& array, const Validity& parent) {
  if (array->type().id() == TypeId::kNull) return array;
  const auto& d = *array->data();
  Validity flags = validity_from_bitmap(d.validity_data(), d.offset, d.length);
  for (size_t i = 0; i < flags.size(); ++i) flags[i] = flags[i] && parent[i];
  // The bitmap must line up with the array's offset.
  Validity shifted(static_cast<size_t>(d.offset), 1);
  shifted.insert(shifted.end(), flags.begin(), flags.end());
  int64_t nulls = 0;
  auto bitmap = pack_validity(shifted, nulls);
  auto data = std::make_shared<arrow::ArrayData>(d);
  if (data->buffers.empty()) data->buffers.resize(1);
  data->buffers[0] = bitmap;
  data->null_count = nulls;
  return arrow::make_array(std::move(data));
}

std::optional<Validity> validity_of(const arrow::Array& array) {
  if (array.null_bitmap_data() == nullptr) return std::nullopt;
  return validity_from_bitmap(array.null_bitmap_data(), array.offset(), array.length());
}

class PrimitiveEncoder final : public StructuralEncoder {
 public:
  PrimitiveEncoder(Field field, uint32_t column, TorvoFileVersion version,
                   std::shared_ptr<const CompressionStrategy> compression,
                   const EncoderOptions& options)
      : field_(std::move(field)),
        column_(column),
        version_(version),
        compression_(std::move(compression)),
        queue_(options.column_cache_bytes, options.retain_input_arrays) {}

  Result<std::vector<LayoutPage>> maybe_encode(const arrow::ArrayRef& input,
                                               RepDefCollector collector, uint64_t row_number,
                                               uint64_t num_rows) override {
    arrow::ArrayRef array = input;
    if (array->type().id() == TypeId::kNull) {
      TRY(collector.push_validity(Validity(static_cast<size_t>(array->length()), 0)));
    } else {
      if (array->type().id() == TypeId::kDictionary) {
        TRY_ASSIGN(array, normalize_dictionary_nulls(array));
      }
      if (auto v = validity_of(*array)) {
        TRY(collector.push_validity(std::move(*v)));
        if (array->type().id() == TypeId::kDictionary) {
          TRY_ASSIGN(array, dictionary_without_nulls(array));
        } else {
          array = without_nulls(array);
        }
      } else {
        TRY(collector.push_all_valid(static_cast<uint64_t>(array->length())));
      }
    }
    if (!first_row_) first_row_ = row_number;
    rows_ += num_rows;
    collectors_.push_back(std::move(collector));
    auto ready = queue_.insert(std::move(array));
    if (!ready) return std::vector<LayoutPage>{};
    return encode(std::move(*ready));
  }

  Result<std::vector<LayoutPage>> flush() override {
    auto ready = queue_.flush();
    if (!ready || ready->empty()) return std::vector<LayoutPage>{};
    return encode(std::move(*ready));
  }

  uint32_t num_columns() const override { return 1; }

 private:
  Result<std::vector<LayoutPage>> encode(std::vector<arrow::ArrayRef> arrays) {
    std::vector<RepDefCollector> collectors = std::move(collectors_);
    collectors_.clear();
    const uint64_t row_number = first_row_.value_or(0);
    const uint64_t num_rows = rows_;
    first_row_.reset();
    rows_ = 0;
    uint64_t num_values = 0;
    for (const auto& a : arrays) num_values += static_cast<uint64_t>(a->length());
    PageEncodeTask task;
    {
      auto levels = serialize_levels(collectors);
      if (!levels) return fail(std::move(levels).error());
      task.levels = std::move(*levels);
    }
    bool simple = true, info = false;
    for (const auto& c : collectors) {
      simple &= c.layers().size() == 1;
      for (const auto& l : c.layers()) {
        info |= l.kind != RepDefLayer::Kind::kValidity || l.validity.has_value();
      }
    }
    DataBlock values;
    if (field_.data_type() && field_.data_type()->id() == TypeId::kNull) {
      values = DataBlock(AllNullDataBlock{num_values});
    } else {
      TRY_ASSIGN(values, from_arrow_arrays(arrays, num_values));
    }
    task.field = field_;
    task.values = std::move(values);
    task.simple_levels = simple;
    task.level_info_present = info;
    task.compression_strategy = compression_;
    task.num_rows = num_rows;
    task.row_number = row_number;
    task.column_index = column_;
    task.version = version_;
    TRY_ASSIGN(LayoutPage page, encode_page(std::move(task)));
    std::vector<LayoutPage> out;
    out.push_back(std::move(page));
    return out;
  }

  Field field_;
  uint32_t column_;
  TorvoFileVersion version_;
  std::shared_ptr<const CompressionStrategy> compression_;
  ArrayAccumulator queue_;
  std::vector<RepDefCollector> collectors_;
  std::optional<uint64_t> first_row_;
  uint64_t rows_ = 0;
};

class StructEncoder final : public StructuralEncoder {
 public:
  explicit StructEncoder(std::vector<std::unique_ptr<StructuralEncoder>> children)
      : children_(std::move(children)) {}

  Result<std::vector<LayoutPage>> maybe_encode(const arrow::ArrayRef& array,
                                               RepDefCollector collector, uint64_t row_number,
                                               uint64_t num_rows) override {
    const auto* st = array->try_as<arrow::StructArray>();
    if (st == nullptr) return fail(broken("Struct encoder used for non-struct data"));
    std::vector<arrow::ArrayRef> children = st->fields();  // already cut to the struct's rows
    if (auto v = validity_of(*array)) {
      for (auto& c : children) c = with_parent_nulls(c, *v);
      TRY(collector.push_validity(std::move(*v)));
    } else {
      TRY(collector.push_all_valid(static_cast<uint64_t>(array->length())));
    }
    std::vector<LayoutPage> out;
    for (size_t i = 0; i < children_.size() && i < children.size(); ++i) {
      TRY_ASSIGN(auto pages,
                 children_[i]->maybe_encode(children[i], collector, row_number, num_rows));
      for (auto& p : pages) out.push_back(std::move(p));
    }
    return out;
  }

  Result<std::vector<LayoutPage>> flush() override {
    std::vector<LayoutPage> out;
    for (auto& c : children_) {
      TRY_ASSIGN(auto pages, c->flush());
      for (auto& p : pages) out.push_back(std::move(p));
    }
    return out;
  }

  uint32_t num_columns() const override {
    uint32_t n = 0;
    for (const auto& c : children_) n += c->num_columns();
    return n;
  }

 private:
  std::vector<std::unique_ptr<StructuralEncoder>> children_;
};

// The values of lists [first, last) with those of null lists taken out.
template <class ListT>
Result<arrow::ArrayRef> child_values(const ListT& list, bool drop_null_lists) {
  const auto* off = list.raw_value_offsets();
  const int64_t n = list.length();
  const int64_t first = n == 0 ? 0 : off[0];
  const int64_t last = n == 0 ? 0 : off[n];
  if (first < 0 || last < first) return fail(broken("list offsets run backwards"));
  if (!drop_null_lists) return list.values()->slice(first, last - first);
  std::vector<bool> keep(static_cast<size_t>(last - first), false);
  for (int64_t i = 0; i < n; ++i) {
    if (list.is_null(i)) continue;
    for (int64_t j = off[i]; j < off[i + 1]; ++j) keep[static_cast<size_t>(j - first)] = true;
  }
  auto mask = arrow::BooleanArray::from_values(keep);
  auto r = arrow::compute::filter(list.values()->slice(first, last - first), *mask);
  if (!r) return fail(TorvoError::internal(r.error().to_string()));
  return *r;
}

class ListEncoder final : public StructuralEncoder {
 public:
  explicit ListEncoder(std::unique_ptr<StructuralEncoder> child) : child_(std::move(child)) {}

  Result<std::vector<LayoutPage>> maybe_encode(const arrow::ArrayRef& array,
                                               RepDefCollector collector, uint64_t row_number,
                                               uint64_t num_rows) override {
    arrow::ArrayRef values;
    if (const auto* l = array->try_as<arrow::ListArray>()) {
      TRY_ASSIGN(values, push(*l, collector));
    } else if (const auto* ll = array->try_as<arrow::LargeListArray>()) {
      TRY_ASSIGN(values, push(*ll, collector));
    } else if (const auto* m = array->try_as<arrow::MapArray>()) {
      TRY_ASSIGN(values,
                 push(static_cast<const arrow::BaseListArray<arrow::MapType>&>(*m), collector));
    } else {
      return fail(broken("List encoder used for non-list data"));
    }
    return child_->maybe_encode(values, std::move(collector), row_number, num_rows);
  }
  Result<std::vector<LayoutPage>> flush() override { return child_->flush(); }
  uint32_t num_columns() const override { return child_->num_columns(); }

 private:
  template <class ListT>
  Result<arrow::ArrayRef> push(const ListT& list, RepDefCollector& collector) {
    const auto* off = list.raw_value_offsets();
    std::vector<int64_t> offsets(off, off + list.length() + 1);
    TRY_ASSIGN(bool covered, collector.push_offsets(offsets, validity_of(list)));
    return child_values(list, covered);
  }

  std::unique_ptr<StructuralEncoder> child_;
};

bool has_list_descendant(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kListView:
    case TypeId::kLargeListView:
    case TypeId::kMap:
      return true;
    case TypeId::kFixedSizeList:
      return has_list_descendant(type.value_type());
    case TypeId::kStruct:
      for (const auto& f : type.fields()) {
        if (has_list_descendant(f.type())) return true;
      }
      return false;
    default:
      return false;
  }
}

Result<arrow::ArrayRef> arrow_result(arrow::Result<arrow::ArrayRef> r) {
  if (!r) return fail(TorvoError::internal(r.error().to_string()));
  return *r;
}

// Lists whose mask flag is set become empty null lists, at any depth below fixed-size lists
// and structs; lengths never change.
Result<arrow::ArrayRef> clear_masked_lists(const arrow::ArrayRef& array, const Validity& mask) {
  const arrow::DataType& type = array->type();
  const int64_t n = array->length();
  auto repacked = [&]() {
    int64_t nulls = 0;
    auto v = validity_of(*array);
    arrow::BufferRef bits = v ? pack_validity(*v, nulls) : nullptr;
    return std::make_pair(bits, nulls);
  };
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap: {
      const bool large = type.id() == TypeId::kLargeList;
      std::vector<int64_t> offsets{0};
      Validity valid;
      std::vector<uint64_t> take;
      const auto& d = *array->data();
      auto at = [&](int64_t i) -> int64_t {
        return large ? d.values<int64_t>(1)[i] : d.values<int32_t>(1)[i];
      };
      for (int64_t i = 0; i < n; ++i) {
        if (mask[static_cast<size_t>(i)]) {
          offsets.push_back(offsets.back());
          valid.push_back(0);
          continue;
        }
        for (int64_t j = at(i); j < at(i + 1); ++j) take.push_back(static_cast<uint64_t>(j));
        offsets.push_back(offsets.back() + at(i + 1) - at(i));
        valid.push_back(array->is_valid(i) ? 1 : 0);
      }
      auto indices = arrow::UInt64Array::from_values(take);
      TRY_ASSIGN(auto items,
                 arrow_result(arrow::compute::take(*arrow::make_array(d.children[0]), *indices)));
      int64_t nulls = 0;
      Validity shown = valid;
      auto bits = pack_validity(shown, nulls);
      if (!bits)
        bits = arrow::Buffer::from_vector(std::vector<uint8_t>((valid.size() + 7) / 8, 0xFF));
      arrow::BufferRef off_buf;
      if (large) {
        off_buf = arrow::Buffer::from_vector(offsets);
      } else {
        off_buf = arrow::Buffer::from_vector(std::vector<int32_t>(offsets.begin(), offsets.end()));
      }
      return arrow::make_array(arrow::ArrayData::make_unchecked(
          type, n, {bits, off_buf}, {items->data()}, nullptr, 0, nulls));
    }
    case TypeId::kFixedSizeList: {
      if (!has_list_descendant(type.value_type())) return array;
      const auto& fsl = array->as<arrow::FixedSizeListArray>();
      const auto dim = static_cast<size_t>(fsl.list_size());
      Validity expanded;
      expanded.reserve(mask.size() * dim);
      for (uint8_t m : mask) expanded.insert(expanded.end(), dim, m);
      auto items = fsl.values()->slice(fsl.value_offset(0), n * fsl.list_size());
      TRY_ASSIGN(auto cleared, clear_masked_lists(items, expanded));
      auto [bits, nulls] = repacked();
      return arrow::make_array(
          arrow::ArrayData::make_unchecked(type, n, {bits}, {cleared->data()}, nullptr, 0, nulls));
    }
    case TypeId::kStruct: {
      if (!has_list_descendant(type)) return array;
      const auto& st = array->as<arrow::StructArray>();
      std::vector<arrow::ArrayDataRef> children;
      for (const auto& c : st.fields()) {
        if (has_list_descendant(c->type())) {
          TRY_ASSIGN(auto cleared, clear_masked_lists(c, mask));
          children.push_back(cleared->data());
        } else {
          children.push_back(c->data());
        }
      }
      auto [bits, nulls] = repacked();
      return arrow::make_array(arrow::ArrayData::make_unchecked(
          type, n, {bits}, std::move(children), nullptr, 0, nulls));
    }
    default:
      return array;
  }
}

class FixedSizeListEncoder final : public StructuralEncoder {
 public:
  explicit FixedSizeListEncoder(std::unique_ptr<StructuralEncoder> child)
      : child_(std::move(child)) {}

  Result<std::vector<LayoutPage>> maybe_encode(const arrow::ArrayRef& array,
                                               RepDefCollector collector, uint64_t row_number,
                                               uint64_t num_rows) override {
    const auto* fsl = array->try_as<arrow::FixedSizeListArray>();
    if (fsl == nullptr) {
      return fail(broken("FixedSizeList encoder used for non-fixed-size-list data"));
    }
    auto validity = validity_of(*array);
    const auto dim = static_cast<uint64_t>(fsl->list_size());
    const auto rows = static_cast<uint64_t>(array->length());
    auto items = fsl->values()->slice(fsl->value_offset(0), array->length() * fsl->list_size());
    if (validity && has_list_descendant(fsl->value_type())) {
      // Lists under a null row become empty null lists, so their levels line up.
      Validity mask;
      mask.reserve(rows * dim);
      for (uint8_t v : *validity) mask.insert(mask.end(), dim, v ? 0 : 1);
      TRY_ASSIGN(items, clear_masked_lists(items, mask));
    }
    TRY(collector.push_fixed_size_list(std::move(validity), dim, rows));
    // Pages below count items as their rows.
    return child_->maybe_encode(items, std::move(collector), row_number, num_rows * dim);
  }
  Result<std::vector<LayoutPage>> flush() override { return child_->flush(); }
  uint32_t num_columns() const override { return child_->num_columns(); }

 private:
  std::unique_ptr<StructuralEncoder> child_;
};

class TopLevelEncoder final : public FieldEncoder {
 public:
  explicit TopLevelEncoder(std::unique_ptr<StructuralEncoder> inner) : inner_(std::move(inner)) {}

  Result<std::vector<EncodedPage>> maybe_encode(const arrow::ArrayRef& array) override {
    const auto n = static_cast<uint64_t>(array->length());
    TRY_ASSIGN(auto pages, inner_->maybe_encode(array, RepDefCollector(), rows_, n));
    rows_ += n;
    return convert(std::move(pages));
  }
  Result<std::vector<EncodedPage>> flush() override {
    TRY_ASSIGN(auto pages, inner_->flush());
    return convert(std::move(pages));
  }
  Result<std::vector<EncodedColumn>> finish() override {
    return std::vector<EncodedColumn>(inner_->num_columns());
  }
  uint32_t num_columns() const override { return inner_->num_columns(); }

 private:
  static std::vector<EncodedPage> convert(std::vector<LayoutPage> pages) {
    std::vector<EncodedPage> out;
    out.reserve(pages.size());
    for (auto& p : pages) {
      EncodedPage& e = out.emplace_back();
      for (auto& b : p.buffers) e.data.push_back(b.into_arrow_buffer());
      e.layout = std::make_shared<const pb21::PageLayout>(std::move(p.layout));
      e.num_rows = p.num_rows;
      e.row_number = p.row_number;
      e.column_idx = p.column_index;
    }
    return out;
  }

  std::unique_ptr<StructuralEncoder> inner_;
  uint64_t rows_ = 0;
};

}  // namespace

bool is_primitive_like(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::kFixedSizeList:
      return is_primitive_like(type.value_type());
    case TypeId::kBinaryView:
    case TypeId::kUtf8View:
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kListView:
    case TypeId::kLargeListView:
    case TypeId::kStruct:
    case TypeId::kUnion:
    case TypeId::kDictionary:
    case TypeId::kMap:
    case TypeId::kRunEndEncoded:
      return false;
    default:
      return true;
  }
}

namespace {

// `under_list`: a list or map layer lies above the field.
Result<std::unique_ptr<StructuralEncoder>> create_encoder(
    const Field& field, TorvoFileVersion version,
    const std::shared_ptr<const CompressionStrategy>& compression, ColumnIndexCounter& counter,
    const EncoderOptions& options, bool under_list) {
  TRY_ASSIGN(arrow::DataType type, field.data_type());
  auto leaf = [&]() -> std::unique_ptr<StructuralEncoder> {
    const uint32_t column = counter.take(field.id);
    return std::make_unique<PrimitiveEncoder>(field, column, version, compression, options);
  };
  auto only_child = [&](bool list) -> Result<std::unique_ptr<StructuralEncoder>> {
    if (field.children.empty()) return fail(broken("Expected option to have value"));
    return create_encoder(field.children[0], version, compression, counter, options,
                          under_list || list);
  };
  if (field.is_blob()) {
    return fail(TorvoError::not_supported(fmt::format(
        "blob field {} cannot be written to files of version {}", field.name, to_string(version))));
  }
  if (is_primitive_like(type)) return leaf();
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList: {
      TRY_ASSIGN(auto child, only_child(true));
      return std::unique_ptr<StructuralEncoder>(new ListEncoder(std::move(child)));
    }
    case TypeId::kFixedSizeList: {
      if (type.value_type().id() != TypeId::kStruct) break;
      if (version < TorvoFileVersion::kV2_2) {
        return fail(TorvoError::not_supported(
            fmt::format("FixedSizeList<Struct> is only supported in Torvo file format 2.2+, "
                        "current version: {}",
                        to_string(version))));
      }
      // Its rows would be read back as rows of the file, not of the list above.
      if (under_list) {
        return fail(TorvoError::not_supported(fmt::format(
            "field {}: FixedSizeList<Struct> inside a list or map cannot be written", field.name)));
      }
      TRY_ASSIGN(auto child, only_child(false));
      return std::unique_ptr<StructuralEncoder>(new FixedSizeListEncoder(std::move(child)));
    }
    case TypeId::kMap: {
      if (type.keys_sorted()) {
        return fail(TorvoError::not_supported(
            "Map data type is not supported with keys_sorted=true now, current value is true"));
      }
      if (version < TorvoFileVersion::kV2_2) {
        return fail(TorvoError::not_supported(fmt::format(
            "Map data type is only supported in Torvo file format 2.2+, current version: {}",
            to_string(version))));
      }
      if (field.children.empty()) {
        return fail(TorvoError::schema("Map should have an entries child"));
      }
      const Field& entries = field.children[0];
      TRY_ASSIGN(arrow::DataType entries_type, entries.data_type());
      if (entries_type.id() != TypeId::kStruct) {
        return fail(TorvoError::schema("Map entries field must be a Struct<key, value>"));
      }
      if (entries.children.size() < 2) {
        return fail(
            TorvoError::schema("Map entries struct must contain both key and value fields"));
      }
      if (entries.children[0].nullable) {
        return fail(TorvoError::schema(
            fmt::format("Map key field '{}' must be non-nullable: map keys are never null",
                        entries.children[0].name)));
      }
      TRY_ASSIGN(auto child, only_child(true));
      return std::unique_ptr<StructuralEncoder>(new ListEncoder(std::move(child)));
    }
    case TypeId::kStruct: {
      if (field.is_packed_struct() || type.fields().empty()) return leaf();
      std::vector<std::unique_ptr<StructuralEncoder>> children;
      for (const Field& c : field.children) {
        TRY_ASSIGN(auto enc, create_encoder(c, version, compression, counter, options, under_list));
        children.push_back(std::move(enc));
      }
      return std::unique_ptr<StructuralEncoder>(new StructEncoder(std::move(children)));
    }
    case TypeId::kDictionary:
      if (is_primitive_like(type.dictionary_value_type())) return leaf();
      return fail(TorvoError::not_supported(
          fmt::format("cannot encode a dictionary column whose value type is a logical type ({})",
                      type.dictionary_value_type().to_string())));
    default:
      break;
  }
  return fail(TorvoError::not_supported(
      fmt::format("field {} of type {} cannot be written to files of version {}", field.name,
                  type.to_string(), to_string(version))));
}

}  // namespace

Result<std::unique_ptr<StructuralEncoder>> create_structural_encoder(
    const Field& field, TorvoFileVersion version,
    std::shared_ptr<const CompressionStrategy> compression, ColumnIndexCounter& counter,
    const EncoderOptions& options) {
  return create_encoder(field, version, compression, counter, options, false);
}

Result<std::unique_ptr<FieldEncoder>> make_structural_field_encoder(const Field& field,
                                                                    TorvoFileVersion version,
                                                                    ColumnIndexCounter& counter,
                                                                    const EncoderOptions& options) {
  auto compression = std::make_shared<const DefaultCompressionStrategy>(version);
  TRY_ASSIGN(auto inner, create_structural_encoder(field, version, compression, counter, options));
  return std::unique_ptr<FieldEncoder>(new TopLevelEncoder(std::move(inner)));
}

Result<PagesInMemory> encode_in_memory(const arrow::Schema& schema,
                                       std::span<const arrow::RecordBatch> batches,
                                       TorvoFileVersion version, const EncoderOptions& options) {
  auto compression = std::make_shared<const DefaultCompressionStrategy>(version);
  ColumnIndexCounter counter;
  std::vector<std::unique_ptr<StructuralEncoder>> encoders;
  for (const arrow::Field& f : schema.fields()) {
    TRY_ASSIGN(Field field, Field::try_from_arrow(f));
    TRY_ASSIGN(auto enc, create_structural_encoder(field, version, compression, counter, options));
    encoders.push_back(std::move(enc));
  }
  PagesInMemory out;
  out.columns.resize(counter.next);
  out.buffers.resize(counter.next);
  auto keep = [&](std::vector<LayoutPage> pages) {
    for (auto& p : pages) {
      StructuralPage& page = out.columns[p.column_index].pages.emplace_back();
      page.num_rows = p.num_rows;
      page.row_number = p.row_number;
      page.layout = std::move(p.layout);
      out.buffers[p.column_index].push_back(std::move(p.buffers));
    }
  };
  for (const auto& batch : batches) {
    const auto n = static_cast<uint64_t>(batch.num_rows());
    if (n == 0) continue;
    for (size_t i = 0; i < encoders.size(); ++i) {
      TRY_ASSIGN(auto pages, encoders[i]->maybe_encode(batch.column(static_cast<int>(i)),
                                                       RepDefCollector(), out.num_rows, n));
      keep(std::move(pages));
    }
    out.num_rows += n;
  }
  for (auto& e : encoders) {
    TRY_ASSIGN(auto pages, e->flush());
    keep(std::move(pages));
  }
  return out;
}

}  // namespace torvo::encoding
