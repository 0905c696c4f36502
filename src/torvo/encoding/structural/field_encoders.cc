#include "torvo/encoding/structural/field_encoders.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/core/blob.h"
#include "torvo/encoding/structural/dictionary_nulls.h"

namespace torvo::encoding {
namespace {

using arrow::TypeId;

TorvoError broken(std::string text, Location loc = Location::current()) {
  return TorvoError::internal(std::move(text), loc);
}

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

// Always a copy of the bits, one byte a row: the layers never keep the caller's bitmaps alive,
// so there is no option to share them.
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

  Result<std::vector<LayoutPageJob>> maybe_encode(const arrow::ArrayRef& input, OutOfLineBuffers&,
                                                  RepDefCollector collector, uint64_t row_number,
                                                  uint64_t num_rows) override {
    arrow::ArrayRef array = input;
    if (array->type().id() == TypeId::kNull) {
      TRY(collector.push_validity(Validity(static_cast<size_t>(array->length()), 0)));
    } else {
      if (array->type().id() == TypeId::kDictionary) {
        TRY_ASSIGN(array, normalize_dictionary_nulls(array));
      }
      // The validity goes into the levels as a copy, whatever the input-buffer setting says: the
      // levels keep a flag a value, in the layout the level encoder reads, and the page outlives
      // the caller's batch (as the struct's validity below).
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
    if (!ready) return std::vector<LayoutPageJob>{};
    return encode(std::move(*ready));
  }

  Result<std::vector<LayoutPageJob>> flush(OutOfLineBuffers&) override {
    auto ready = queue_.flush();
    if (!ready || ready->empty()) return std::vector<LayoutPageJob>{};
    return encode(std::move(*ready));
  }

  uint32_t num_columns() const override { return 1; }

 private:
  // Hands the queued arrays and their collectors to one page job on the CPU pool.
  std::vector<LayoutPageJob> encode(std::vector<arrow::ArrayRef> arrays) {
    std::vector<RepDefCollector> collectors = std::move(collectors_);
    collectors_.clear();
    const uint64_t row_number = first_row_.value_or(0);
    const uint64_t num_rows = rows_;
    first_row_.reset();
    rows_ = 0;
    std::vector<LayoutPageJob> out;
    out.push_back(LayoutPageJob::on_cpu_pool(
        [field = field_, column = column_, version = version_, compression = compression_,
         arrays = std::move(arrays), collectors = std::move(collectors), row_number,
         num_rows]() mutable {
          return encode_leaf_page(std::move(field), column, version, std::move(compression),
                                  std::move(arrays), std::move(collectors), row_number, num_rows);
        }));
    return out;
  }

  // The job's body: levels and values of the page, then its layout.
  static Result<LayoutPage> encode_leaf_page(Field field, uint32_t column, TorvoFileVersion version,
                                             std::shared_ptr<const CompressionStrategy> compression,
                                             std::vector<arrow::ArrayRef> arrays,
                                             std::vector<RepDefCollector> collectors,
                                             uint64_t row_number, uint64_t num_rows) {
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
    collectors.clear();
    // Joined before the page's own checks: the nulls were taken out as the arrays came in, so a
    // page those checks find all-null joins arrays of no values, and the copy is spent only on
    // values a page keeps.
    DataBlock values;
    if (field.data_type() && field.data_type()->id() == TypeId::kNull) {
      values = DataBlock(AllNullDataBlock{num_values});
    } else {
      TRY_ASSIGN(values, from_arrow_arrays(arrays, num_values));
    }
    arrays.clear();
    task.field = std::move(field);
    task.values = std::move(values);
    task.simple_levels = simple;
    task.level_info_present = info;
    task.compression_strategy = std::move(compression);
    task.num_rows = num_rows;
    task.row_number = row_number;
    task.column_index = column;
    task.version = version;
    return encode_page(std::move(task));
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

// The struct's validity is always copied into its levels: no setting keeps the input's buffers
// instead, as the copy is a bitmap of the rows and the pages outlive the caller's batch.
class StructEncoder final : public StructuralEncoder {
 public:
  explicit StructEncoder(std::vector<std::unique_ptr<StructuralEncoder>> children)
      : children_(std::move(children)) {}

  Result<std::vector<LayoutPageJob>> maybe_encode(const arrow::ArrayRef& array,
                                                  OutOfLineBuffers& external,
                                                  RepDefCollector collector, uint64_t row_number,
                                                  uint64_t num_rows) override {
    const auto* st = array->try_as<arrow::StructArray>();
    if (st == nullptr) return fail(broken("Struct encoder used for non-struct data"));
    std::vector<arrow::ArrayRef> children = st->fields();  // already cut to the struct's rows
    // A copy of the validity, whatever the input-buffer setting: the levels keep a flag a row,
    // in the layout the level encoder reads, and outlive the caller's batch.
    if (auto v = validity_of(*array)) {
      for (auto& c : children) c = with_parent_nulls(c, *v);
      TRY(collector.push_validity(std::move(*v)));
    } else {
      TRY(collector.push_all_valid(static_cast<uint64_t>(array->length())));
    }
    std::vector<LayoutPageJob> out;
    for (size_t i = 0; i < children_.size() && i < children.size(); ++i) {
      TRY_ASSIGN(auto pages, children_[i]->maybe_encode(children[i], external, collector,
                                                        row_number, num_rows));
      for (auto& p : pages) out.push_back(std::move(p));
    }
    return out;
  }

  Result<std::vector<LayoutPageJob>> flush(OutOfLineBuffers& external) override {
    std::vector<LayoutPageJob> out;
    for (auto& c : children_) {
      TRY_ASSIGN(auto pages, c->flush(external));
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

// The offsets and the validity are always copied into the levels, as the struct's validity is:
// no setting keeps the input's buffers instead, as the levels are cut from them row by row and
// the pages outlive the caller's batch.
class ListEncoder final : public StructuralEncoder {
 public:
  explicit ListEncoder(std::unique_ptr<StructuralEncoder> child) : child_(std::move(child)) {}

  Result<std::vector<LayoutPageJob>> maybe_encode(const arrow::ArrayRef& array,
                                                  OutOfLineBuffers& external,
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
      // Maps share this encoder (a map is a list of its entries), so one text serves both.
      return fail(broken("List encoder used for non-list data"));
    }
    return child_->maybe_encode(values, external, std::move(collector), row_number, num_rows);
  }
  Result<std::vector<LayoutPageJob>> flush(OutOfLineBuffers& external) override {
    return child_->flush(external);
  }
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
      // Kept lists keep their nested lists as written: only a masked row's lists need
      // emptying, so no further pass runs over the taken items.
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

  Result<std::vector<LayoutPageJob>> maybe_encode(const arrow::ArrayRef& array,
                                                  OutOfLineBuffers& external,
                                                  RepDefCollector collector, uint64_t row_number,
                                                  uint64_t num_rows) override {
    const auto* fsl = array->try_as<arrow::FixedSizeListArray>();
    if (fsl == nullptr) {
      return fail(broken("FixedSizeList encoder used for non-fixed-size-list data"));
    }
    // The validity is always copied, a byte a row, with no setting to keep the caller's bitmap:
    // no layer holds a caller's buffers past the call, and the copy costs one byte a row.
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
    // The layer counts the array's own rows: at the top level and under structs that is the
    // row count passed in, and under a list (refused at creation) only the array's is right.
    TRY(collector.push_fixed_size_list(std::move(validity), dim, rows));
    // Pages below count items as their rows.
    return child_->maybe_encode(items, external, std::move(collector), row_number, num_rows * dim);
  }
  Result<std::vector<LayoutPageJob>> flush(OutOfLineBuffers& external) override {
    return child_->flush(external);
  }
  uint32_t num_columns() const override { return child_->num_columns(); }

 private:
  std::unique_ptr<StructuralEncoder> child_;
};

// The (position, size) children of a legacy blob column's description.
const std::vector<arrow::Field>& legacy_description_children() {
  static const std::vector<arrow::Field> children = {
      arrow::Field("position", arrow::DataType::uint64(), false),
      arrow::Field("size", arrow::DataType::uint64(), false)};
  return children;
}

// A copy of `bytes` as a buffer of its own, so no page or file write pins the caller's batch.
arrow::BufferRef copy_of(std::string_view bytes) {
  return arrow::Buffer::copy(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int64_t>(bytes.size()));
}

// Blob values (LargeBinary) written out of line; the column holds one (position, size) per
// value. A null keeps its levels in `position` (definition << 16 | repetition) with size 0, an
// empty value is (0, 0). Pages carry a BlobLayout around the description page's layout.
class BlobEncoder final : public StructuralEncoder {
 public:
  explicit BlobEncoder(std::unique_ptr<StructuralEncoder> descriptions)
      : descriptions_(std::move(descriptions)) {}

  Result<std::vector<LayoutPageJob>> maybe_encode(const arrow::ArrayRef& array,
                                                  OutOfLineBuffers& external,
                                                  RepDefCollector collector, uint64_t row_number,
                                                  uint64_t num_rows) override {
    const auto n = static_cast<uint64_t>(array->length());
    if (auto v = validity_of(*array)) {
      TRY(collector.push_validity(std::move(*v)));
    } else {
      TRY(collector.push_all_valid(n));
    }
    const auto* values = array->try_as<arrow::LargeBinaryArray>();
    if (values == nullptr) {
      return fail(TorvoError::invalid_input(
          fmt::format("Expected LargeBinary array, got {}", array->type().to_string())));
    }
    // The levels go into the descriptions of this array's nulls, while one page of
    // descriptions can hold several arrays under one meaning of the levels. So every layer
    // counts as nullable: an array without nulls at some layer would otherwise number its
    // levels apart from one that has them.
    collector.make_every_layer_nullable();
    TRY_ASSIGN(PageLevels levels, serialize_levels(std::span(&collector, 1)));
    if (!meaning_) meaning_ = levels.def_meaning;
    if (*meaning_ != levels.def_meaning) {
      return fail(broken("the arrays of a blob column disagree on their levels"));
    }
    if ((levels.def && levels.def->size() != n) || (levels.rep && levels.rep->size() != n)) {
      return fail(broken("blob levels and values differ in count"));
    }
    std::vector<uint64_t> positions(n), sizes(n);
    for (uint64_t j = 0; j < n; ++j) {
      const auto i = static_cast<int64_t>(j);
      if (values->is_null(i)) {
        if (!levels.def) return fail(broken("Expected option to have value"));
        const uint64_t rep = levels.rep ? (*levels.rep)[j] : 0;
        positions[j] = (uint64_t{(*levels.def)[j]} << 16) | rep;
      } else if (values->value_length(i) > 0) {
        const std::string_view bytes = values->value(i);
        positions[j] = external.add(copy_of(bytes));
        sizes[j] = bytes.size();
      }
    }
    auto described = arrow::StructArray::make(
        legacy_description_children(),
        {arrow::UInt64Array::from_values(positions), arrow::UInt64Array::from_values(sizes)});
    if (!described) return fail(TorvoError::internal(described.error().to_string()));
    TRY_ASSIGN(auto pages, descriptions_->maybe_encode(*described, external, RepDefCollector(),
                                                       row_number, num_rows));
    return wrap(std::move(pages), levels.def_meaning);
  }

  Result<std::vector<LayoutPageJob>> flush(OutOfLineBuffers& external) override {
    TRY_ASSIGN(auto pages, descriptions_->flush(external));
    return wrap(
        std::move(pages),
        meaning_.value_or(std::vector<DefinitionMeaning>{DefinitionMeaning::kAllValidItem}));
  }

  uint32_t num_columns() const override { return descriptions_->num_columns(); }

 private:
  // Each description page, once encoded, gets a BlobLayout around its own layout.
  static std::vector<LayoutPageJob> wrap(std::vector<LayoutPageJob> jobs,
                                         const std::vector<DefinitionMeaning>& meaning) {
    for (auto& job : jobs) {
      job = std::move(job).then([meaning](LayoutPage page) -> Result<LayoutPage> {
        if (page.layout.layout_case() == pb21::PageLayout::LAYOUT_NOT_SET ||
            page.layout.has_blob_layout()) {
          return fail(broken("Expected inner encoding to return structural layout"));
        }
        pb21::PageLayout outer;
        auto* blob = outer.mutable_blob_layout();
        *blob->mutable_inner_layout() = std::move(page.layout);
        for (DefinitionMeaning m : meaning) {
          blob->add_layers(static_cast<pb21::RepdefLayer>(static_cast<int>(m) + 1));
        }
        page.layout = std::move(outer);
        return page;
      });
    }
    return jobs;
  }

  std::unique_ptr<StructuralEncoder> descriptions_;
  std::optional<std::vector<DefinitionMeaning>> meaning_;
};

// The children of a blob v2 input array, checked for presence and type.
struct BlobV2Children {
  const arrow::UInt8Array* kinds;
  const arrow::LargeBinaryArray* data;
  const arrow::StringArray* uris;
  const arrow::UInt32Array* ids;
  const arrow::UInt64Array* blob_sizes;
  const arrow::UInt64Array* given;
};

Result<BlobV2Children> blob_v2_children(const arrow::Array& array) {
  const auto* st = array.try_as<arrow::StructArray>();
  if (st == nullptr) return fail(broken("Struct encoder used for non-struct data"));
  const auto& fields = array.type().fields();
  auto child = [&](std::string_view name) -> Result<arrow::ArrayRef> {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name() == name) return st->field(static_cast<int>(i));
    }
    return fail(TorvoError::invalid_input(fmt::format("Blob v2 struct missing `{}` field", name)));
  };
  TRY_ASSIGN(auto kind_a, child("kind"));
  TRY_ASSIGN(auto data_a, child("data"));
  TRY_ASSIGN(auto uri_a, child("uri"));
  TRY_ASSIGN(auto id_a, child("blob_id"));
  TRY_ASSIGN(auto size_a, child("blob_size"));
  TRY_ASSIGN(auto position_a, child("position"));
  BlobV2Children c{kind_a->try_as<arrow::UInt8Array>(),  data_a->try_as<arrow::LargeBinaryArray>(),
                   uri_a->try_as<arrow::StringArray>(),  id_a->try_as<arrow::UInt32Array>(),
                   size_a->try_as<arrow::UInt64Array>(), position_a->try_as<arrow::UInt64Array>()};
  if (!c.kinds || !c.data || !c.uris || !c.ids || !c.blob_sizes || !c.given) {
    return fail(TorvoError::invalid_input(
        "Blob v2 struct children must be kind: UInt8, data: LargeBinary, uri: Utf8, blob_id: "
        "UInt32, blob_size: UInt64 and position: UInt64"));
  }
  return c;
}

}  // namespace

Result<void> check_blob_v2_rows(const arrow::Array& array) {
  TRY_ASSIGN(const BlobV2Children c, blob_v2_children(array));
  uint64_t uri_bytes = 0;
  for (int64_t i = 0; i < array.length(); ++i) {
    if (!array.is_valid(i) || !c.kinds->is_valid(i)) continue;
    const uint8_t kind = c.kinds->raw_values()[i];
    if (kind > 3) return fail(TorvoError::invalid_input(fmt::format("Unknown blob kind {}", kind)));
    if (kind == 3) uri_bytes += c.uris->value(i).size();
    // The URIs are stored as one string column of 32-bit offsets: a batch past that is refused
    // before anything is built, naming the blobs rather than the offsets of an inner array.
    if (uri_bytes > static_cast<uint64_t>(INT32_MAX)) {
      return fail(TorvoError::invalid_input("blob URIs of one batch exceed 2 GiB"));
    }
  }
  return {};
}

namespace {

// Blob v2: each row says by its kind where its data lives; inline data (kind 0) is written out
// of line and every row becomes a five-field description. Nulls stay in the levels.
class BlobV2Encoder final : public StructuralEncoder {
 public:
  explicit BlobV2Encoder(std::unique_ptr<StructuralEncoder> descriptions)
      : descriptions_(std::move(descriptions)) {}

  Result<std::vector<LayoutPageJob>> maybe_encode(const arrow::ArrayRef& array,
                                                  OutOfLineBuffers& external,
                                                  RepDefCollector collector, uint64_t row_number,
                                                  uint64_t num_rows) override {
    TRY_ASSIGN(const BlobV2Children c, blob_v2_children(*array));
    const auto* st = &array->as<arrow::StructArray>();
    const auto n = static_cast<uint64_t>(array->length());
    const auto* kinds = c.kinds;
    const auto* data = c.data;
    const auto* uris = c.uris;
    const auto* ids = c.ids;
    const auto* blob_sizes = c.blob_sizes;
    const auto* given = c.given;
    std::vector<uint8_t> kind(n);
    std::vector<uint64_t> position(n), size(n);
    std::vector<uint32_t> blob_id(n);
    std::vector<int32_t> uri_offsets(n + 1, 0);
    std::string uri_bytes;
    for (uint64_t r = 0; r < n; ++r) {
      const auto i = static_cast<int64_t>(r);
      if (st->is_valid(i) && kinds->is_valid(i)) {
        kind[r] = kinds->raw_values()[i];
        switch (kind[r]) {
          case 0: {
            const std::string_view bytes = data->value(i);
            position[r] = external.add(copy_of(bytes));
            size[r] = bytes.size();
            break;
          }
          case 1:
            position[r] = given->raw_values()[i];
            size[r] = blob_sizes->raw_values()[i];
            blob_id[r] = ids->raw_values()[i];
            break;
          case 2:
            size[r] = blob_sizes->raw_values()[i];
            blob_id[r] = ids->raw_values()[i];
            break;
          case 3:
            position[r] = given->is_valid(i) ? given->raw_values()[i] : 0;
            size[r] = blob_sizes->is_valid(i) ? blob_sizes->raw_values()[i] : 0;
            blob_id[r] = ids->is_valid(i) ? ids->raw_values()[i] : 0;
            uri_bytes += uris->value(i);
            break;
          default:
            return fail(TorvoError::invalid_input(fmt::format("Unknown blob kind {}", kind[r])));
        }
      }
      if (uri_bytes.size() > static_cast<size_t>(INT32_MAX)) {
        return fail(TorvoError::invalid_input("blob URIs of one batch exceed 2 GiB"));
      }
      uri_offsets[r + 1] = static_cast<int32_t>(uri_bytes.size());
    }
    auto uri = arrow::StringArray::make(
        arrow::Buffer::from_vector(uri_offsets),
        arrow::Buffer::copy(reinterpret_cast<const uint8_t*>(uri_bytes.data()),
                            static_cast<int64_t>(uri_bytes.size())),
        static_cast<int64_t>(n));
    if (!uri) return fail(TorvoError::internal(uri.error().to_string()));
    auto described = arrow::StructArray::make(
        BLOB_V2_DESCRIPTION_FIELDS(),
        {arrow::UInt8Array::from_values(kind), arrow::UInt64Array::from_values(position),
         arrow::UInt64Array::from_values(size), arrow::UInt32Array::from_values(blob_id), *uri});
    if (!described) return fail(TorvoError::arrow(described.error().to_string()));
    // The rows' nulls ride on the description array, so the leaf records them as its own
    // layer and a reader of the packed column sees them.
    arrow::ArrayRef rows = *described;
    if (array->null_count() > 0) {
      int64_t nulls = 0;
      auto bits = pack_validity(*validity_of(*array), nulls);
      auto data = std::make_shared<arrow::ArrayData>(*rows->data());
      data->buffers[0] = std::move(bits);
      data->null_count = nulls;
      rows = arrow::make_array(std::move(data));
    }
    return descriptions_->maybe_encode(rows, external, std::move(collector), row_number, num_rows);
  }

  Result<std::vector<LayoutPageJob>> flush(OutOfLineBuffers& external) override {
    return descriptions_->flush(external);
  }
  uint32_t num_columns() const override { return descriptions_->num_columns(); }

 private:
  std::unique_ptr<StructuralEncoder> descriptions_;
};

class TopLevelEncoder final : public FieldEncoder {
 public:
  explicit TopLevelEncoder(std::unique_ptr<StructuralEncoder> inner) : inner_(std::move(inner)) {}

  Result<std::vector<PageJob>> maybe_encode(const arrow::ArrayRef& array,
                                            OutOfLineBuffers& external) override {
    const auto n = static_cast<uint64_t>(array->length());
    TRY_ASSIGN(auto pages, inner_->maybe_encode(array, external, RepDefCollector(), rows_, n));
    rows_ += n;
    return convert(std::move(pages));
  }
  Result<std::vector<PageJob>> flush(OutOfLineBuffers& external) override {
    TRY_ASSIGN(auto pages, inner_->flush(external));
    return convert(std::move(pages));
  }
  Result<std::vector<EncodedColumn>> finish(OutOfLineBuffers&) override {
    return std::vector<EncodedColumn>(inner_->num_columns());
  }
  uint32_t num_columns() const override { return inner_->num_columns(); }

 private:
  static std::vector<PageJob> convert(std::vector<LayoutPageJob> jobs) {
    std::vector<PageJob> out;
    out.reserve(jobs.size());
    for (auto& job : jobs) {
      out.push_back(std::move(job).then([](LayoutPage p) -> Result<EncodedPage> {
        EncodedPage e;
        for (auto& b : p.buffers) e.data.push_back(b.into_arrow_buffer());
        e.layout = std::make_shared<const pb21::PageLayout>(std::move(p.layout));
        e.num_rows = p.num_rows;
        e.row_number = p.row_number;
        e.column_idx = p.column_index;
        return e;
      }));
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
    // Blob descriptions carry no list levels for values with bytes, so lists above a blob
    // column would lose their shape.
    if (under_list) {
      return fail(TorvoError::not_supported(
          fmt::format("field {}: blob fields inside a list or map cannot be written", field.name)));
    }
    const bool v2 = type.id() == TypeId::kStruct;
    if (!v2 && type.id() != TypeId::kBinary && type.id() != TypeId::kLargeBinary) {
      return fail(TorvoError::invalid_input(
          fmt::format("Blob encoding only supports Binary/LargeBinary or v2 Struct, got {}",
                      type.to_string())));
    }
    if (v2 && version < TorvoFileVersion::kV2_2) {
      return fail(TorvoError::invalid_input("Blob v2 struct input requires file version >= 2.2"));
    }
    const arrow::Field description(
        field.name,
        v2 ? BLOB_V2_DESCRIPTION_TYPE() : arrow::DataType::struct_(legacy_description_children()),
        field.nullable, {{"torvo-encoding:packed", "true"}});
    TRY_ASSIGN(Field inner, Field::try_from_arrow(description));
    inner.id = field.id;
    const uint32_t column = counter.take(field.id);
    auto descriptions =
        std::make_unique<PrimitiveEncoder>(std::move(inner), column, version, compression, options);
    if (v2) return std::unique_ptr<StructuralEncoder>(new BlobV2Encoder(std::move(descriptions)));
    return std::unique_ptr<StructuralEncoder>(new BlobEncoder(std::move(descriptions)));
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
            fmt::format("Map key field '{}' must be non-nullable according to Arrow Map "
                        "specification",
                        entries.children[0].name)));
      }
      TRY_ASSIGN(auto child, only_child(true));
      return std::unique_ptr<StructuralEncoder>(new ListEncoder(std::move(child)));
    }
    case TypeId::kStruct: {
      if (field.is_packed_struct() && version < TorvoFileVersion::kV2_2) {
        // Refused here rather than by the page's compression, once the columns before it have
        // taken a batch: only 2.2 packs values of no fixed width.
        for (const arrow::Field& c : type.fields()) {
          if (c.type().is_binary_like()) {
            return fail(TorvoError::not_supported(
                "Variable packed struct encoding requires Torvo file version 2.2 or later"));
          }
        }
      }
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

// The 2.1+ strategy is this function over the file's one compression strategy, not an object:
// nothing prints or composes it. Leaf encoders get their own field only: the page encoding reads
// the written field's metadata, and no step reads the top-level field's.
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
  OutOfLineBuffers external(0);
  auto keep_external = [&] {
    for (const auto& b : external.take()) {
      out.external.insert(out.external.end(), b->data(), b->data() + b->size());
      out.external.resize((out.external.size() + 63) / 64 * 64, 0);
    }
  };
  out.columns.resize(counter.next);
  out.buffers.resize(counter.next);
  auto keep = [&](std::vector<LayoutPageJob> jobs) -> Result<void> {
    for (auto& job : jobs) {
      TRY_ASSIGN(LayoutPage p, std::move(job).wait());
      StructuralPage& page = out.columns[p.column_index].pages.emplace_back();
      page.num_rows = p.num_rows;
      page.row_number = p.row_number;
      page.layout = std::move(p.layout);
      out.buffers[p.column_index].push_back(std::move(p.buffers));
    }
    return {};
  };
  // A batch's pages of every column encode together; they are kept in column order.
  std::vector<LayoutPageJob> pending;
  auto add = [&](std::vector<LayoutPageJob> jobs) {
    for (auto& job : jobs) pending.push_back(std::move(job));
  };
  for (const auto& batch : batches) {
    const auto n = static_cast<uint64_t>(batch.num_rows());
    if (n == 0) continue;
    for (size_t i = 0; i < encoders.size(); ++i) {
      TRY_ASSIGN(auto pages, encoders[i]->maybe_encode(batch.column(static_cast<int>(i)), external,
                                                       RepDefCollector(), out.num_rows, n));
      add(std::move(pages));
    }
    TRY(keep(std::exchange(pending, {})));
    out.num_rows += n;
  }
  keep_external();
  for (auto& e : encoders) {
    TRY_ASSIGN(auto pages, e->flush(external));
    add(std::move(pages));
  }
  TRY(keep(std::exchange(pending, {})));
  keep_external();
  return out;
}

}  // namespace torvo::encoding
