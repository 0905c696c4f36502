/*
 * Builds immutable arrays from single values or from ranges of existing arrays. Builders collect
 * values, offsets and validity in growable buffers, and nested builders pass values on to child
 * builders whose lengths must stay in step with the parent. The usual append_array() checks the
 * source type and range, copies the selected values, then adds validity, which also advances the
 * length. finish() moves the buffers into a new array and resets the builder for another batch.
 * make_builder() creates the builder tree for a type by recursion.
 */
#include "platform/arrow/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/arrow/utf8.h"

namespace arrow {
namespace {

std::unexpected<ArrowError> invalid(std::string message) {
  return fail(ArrowError::invalid_argument(std::move(message)));
}

// Gatekeeper for most append_array() methods; the code after it reads raw pointers without further
// range checks. Field names may differ, so a list whose item has another name is still accepted.
Result<void> check_source(const DataType& want, const Array& src, int64_t offset, int64_t length) {
  if (!src.type().equals_ignoring_field_names(want)) {
    return invalid(fmt::format("Cannot append an array of type {} to a builder of type {}",
                               src.type().to_string(), want.to_string()));
  }
  // Written with a subtraction because offset + length could overflow. The earlier tests make it
  // valid: with 10 values, offset 8 and length 3, 3 > 10 - 8 rejects the range.
  if (offset < 0 || length < 0 || offset > src.length() || length > src.length() - offset) {
    return invalid(fmt::format("Range [{}, {}+{}) is out of bounds of an array of length {}",
                               offset, offset, length, src.length()));
  }
  return {};
}

// Offsets src[1..length] moved so that src[0] lands on `base`.
template <class O>
void append_rebased_offsets(TypedBufferBuilder<O>& out, const O* src, int64_t length, O base) {
  // `src` must have length + 1 readable entries. For src {5, 8, 12} and base 20 this appends 23
  // and 27; the 20 is not appended, because the builder already ends with an offset for that
  // position.
  out.reserve(length);
  for (int64_t i = 1; i <= length; ++i) out.append(static_cast<O>(base + (src[i] - src[0])));
}

// Offsets builders start with the leading 0.
template <class O>
void start_offsets(TypedBufferBuilder<O>& out, int64_t capacity) {
  // n slots need n + 1 offsets, since slot i spans offsets i to i + 1. The leading 0 also means
  // that back() has a value to read in an empty builder.
  out.reserve(capacity + 1);
  out.append(0);
}

}  // namespace

// ---- ArrayBuilder ----

void ArrayBuilder::append_validity_n(int64_t n, bool valid) {
  // The bitmap is created lazily: while there are no nulls only length_ advances. The first null
  // fills in ones for the earlier slots. For example, 5 valid slots followed by 2 nulls write five
  // ones and two zeros, leaving length_ 7 and null_count_ 2.
  if (n <= 0) return;
  if (!valid) {
    if (validity_.length() < length_) validity_.append_n(length_ - validity_.length(), true);
    validity_.append_n(n, false);
    null_count_ += n;
  } else if (null_count_ > 0) {
    // Once a null exists the bitmap must grow with every append, or later bits would land at the
    // wrong slots.
    validity_.append_n(n, true);
  }
  length_ += n;
}

void ArrayBuilder::append_validity_from(const Array& src, int64_t offset, int64_t length) {
  // Call this last in append_array(), because it advances length_. It has no checks of its own and
  // relies on the range having been checked.
  const uint8_t* bits = src.null_bitmap_data();
  if (bits == nullptr || src.null_count() == 0) {
    // A source without a bitmap is all valid, except for the null type, whose slots are all null
    // although it has no bitmap.
    append_validity_n(length, !src.type().is_null());
    return;
  }
  // Bitmaps are addressed from the start of their buffer, so the array's own offset is added to
  // the caller's. Only the selected range is counted: nulls elsewhere in the source do not force a
  // bitmap here.
  const int64_t nulls = length - bit_util::count_set_bits(bits, src.offset() + offset, length);
  if (nulls == 0) {
    append_validity_n(length, true);
    return;
  }
  if (validity_.length() < length_) validity_.append_n(length_ - validity_.length(), true);
  validity_.append_bits(bits, src.offset() + offset, length);
  null_count_ += nulls;
  length_ += length;
}

BufferRef ArrayBuilder::finish_validity(int64_t* null_count) {
  *null_count = null_count_;
  // Stays null when there are no nulls, which is how an array without a bitmap is expressed. Since
  // length_ is reset below, callers must save it before calling this.
  BufferRef out;
  if (null_count_ > 0) {
    if (validity_.length() < length_) validity_.append_n(length_ - validity_.length(), true);
    out = validity_.finish();
  }
  // Clears the builder in the path without nulls too, so the next batch starts with an empty
  // bitmap.
  validity_.clear();
  null_count_ = 0;
  length_ = 0;
  return out;
}

// ---- Null ----

Result<void> NullBuilder::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  // A null array has no values to copy, so only the length counts.
  append_nulls(length);
  return {};
}

// Every slot is null, so the length doubles as the null count and no bitmap is stored.
Result<ArrayRef> NullBuilder::finish() {
  const int64_t n = length_;
  length_ = 0;
  null_count_ = 0;
  return make_array(ArrayData::make_unchecked(DataType::null(), n, {nullptr}, {}, nullptr, 0, n));
}

// ---- Boolean ----

void BooleanBuilder::append_nulls(int64_t n) {
  // A null still takes one value bit, because values and validity are indexed by the same slot
  // number.
  values_.append_n(n, false);
  append_validity_n(n, false);
}

void BooleanBuilder::append_values(const std::vector<bool>& values) {
  values_.reserve(static_cast<int64_t>(values.size()));
  for (bool v : values) values_.append(v);
  append_validity_n(static_cast<int64_t>(values.size()), true);
}

Result<void> BooleanBuilder::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  const auto& b = src.as<BooleanArray>();
  // Bits cannot be reached by advancing a byte pointer, so the array's offset and the caller's are
  // passed as one bit position.
  values_.append_bits(b.values_data(), b.offset() + offset, length);
  append_validity_from(src, offset, length);
  return {};
}

Result<ArrayRef> BooleanBuilder::finish() {
  // Read before finish_validity(), which sets length_ to 0. The other finish methods follow the
  // same order.
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  BufferRef values = values_.finish();
  return make_array(ArrayData::make_unchecked(type_, n, {std::move(validity), std::move(values)},
                                              {}, nullptr, 0, nulls));
}

// ---- Primitive ----

namespace {
template <class T>
DataType default_type() {
  // These two types are made from their interval unit; the others need only their type id.
  if constexpr (std::is_same_v<T, IntervalDayTimeType>) {
    return DataType::interval(IntervalUnit::kDayTime);
  } else if constexpr (std::is_same_v<T, IntervalMonthDayNanoType>) {
    return DataType::interval(IntervalUnit::kMonthDayNano);
  } else {
    return DataType::from_id(T::kTypeId);
  }
}
}  // namespace

template <class T>
PrimitiveBuilder<T>::PrimitiveBuilder(int64_t capacity, std::optional<DataType> type)
    : ArrayBuilder(type ? std::move(*type) : default_type<T>()) {
  // The given type may carry more detail than T does, but it has to be one that T can represent.
  // This is checked in debug builds only.
  assert(T::matches(type_));
  reserve(capacity);
}

template <class T>
void PrimitiveBuilder<T>::append_values(std::span<const c_type> values, const uint8_t* valid) {
  // `valid` holds one byte per value, not one bit, and needs as many entries as `values`. Values
  // marked invalid are copied as well, so that slots stay aligned.
  const int64_t n = static_cast<int64_t>(values.size());
  values_.append(values.data(), n);
  if (valid == nullptr) {
    append_validity_n(n, true);
    return;
  }
  for (int64_t i = 0; i < n; ++i) append_validity(valid[i] != 0);
}

template <class T>
Result<void> PrimitiveBuilder<T>::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  if (length == 0) return {};
  // Only the caller's offset is added to the pointer here, whereas append_validity_from() also
  // adds the array's offset for the bitmap.
  values_.append(src.as<PrimitiveArray<T>>().raw_values() + offset, length);
  append_validity_from(src, offset, length);
  return {};
}

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveBuilder<T>::finish_typed() {
  // Returns the concrete array type, and finish() converts it to the general reference, so both
  // share one implementation.
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  BufferRef values = values_.finish();
  return std::make_shared<const PrimitiveArray<T>>(ArrayData::make_unchecked(
      type_, n, {std::move(validity), std::move(values)}, {}, nullptr, 0, nulls));
}

template <class T>
Result<ArrayRef> PrimitiveBuilder<T>::finish() {
  return finish_typed();
}

// ---- Binary ----

template <class T>
BaseBinaryBuilder<T>::BaseBinaryBuilder(int64_t item_capacity, int64_t byte_capacity)
    : ArrayBuilder(DataType::from_id(T::kTypeId)) {
  // The offsets must hold their first 0 before anything is appended, as appends continue from the
  // last offset.
  start_offsets(offsets_, item_capacity);
  data_.reserve(byte_capacity);
  reserve_validity(item_capacity);
}

template <class T>
Result<void> BaseBinaryBuilder<T>::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  // Leaves before so[0] is read, so an empty source needs no readable offsets.
  if (length == 0) return {};
  const auto& s = src.as<BaseBinaryArray<T>>();
  const offset_type* so = s.raw_value_offsets() + offset;
  const offset_type first = so[0];
  // Copies just the bytes that the range covers. With source offsets {4, 6, 9}, 5 bytes are taken
  // starting at byte 4; if the builder's last offset was 10, the new ones are 12 and 15.
  data_.append(s.raw_data() + first, static_cast<int64_t>(so[length] - first));
  // back() returns a reference into storage that the reserve inside may replace. The helper takes
  // its base by value, so it keeps the old end offset.
  append_rebased_offsets(offsets_, so, length, offsets_.back());
  append_validity_from(src, offset, length);
  return {};
}

template <class T>
Result<ArrayRef> BaseBinaryBuilder<T>::finish() {
  const int64_t bytes = data_.size();
  // Tested before any buffer is handed over, so this error leaves the builder's contents in place.
  if (bytes > static_cast<int64_t>(std::numeric_limits<offset_type>::max())) {
    return invalid(fmt::format("{} array of {} bytes overflows its offsets; use the large type",
                               type_.to_string(), bytes));
  }
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  BufferRef offsets = offsets_.finish();
  BufferRef data = data_.finish();
  // Puts back the leading 0 that left with the finished buffer, so the builder can be used again.
  // It comes before the text check, so the builder is ready even when that check returns an error.
  offsets_.append(0);
  if constexpr (T::kIsUtf8) {
    if (!validate_utf8(data->data(), data->size())) {
      const auto* off = offsets->data_as<offset_type>();
      for (int64_t i = 0; i < n; ++i) {
        if (!validate_utf8(data->data() + off[i], static_cast<int64_t>(off[i + 1] - off[i]))) {
          return invalid(fmt::format("Invalid UTF8 sequence at string index {}", i));
        }
      }
      return invalid("Invalid UTF8 sequence");
    }
  }
  return make_array(ArrayData::make_unchecked(
      type_, n, {std::move(validity), std::move(offsets), std::move(data)}, {}, nullptr, 0, nulls));
}

// ---- Fixed size binary ----

FixedSizeBinaryBuilder::FixedSizeBinaryBuilder(int32_t byte_width, int64_t capacity)
    : ArrayBuilder(DataType::fixed_size_binary(byte_width)), byte_width_(byte_width) {
  reserve(capacity);
}

Result<void> FixedSizeBinaryBuilder::append(std::string_view v) {
  // Values are stored back to back without offsets, so one value of another width would shift all
  // that follow it.
  if (static_cast<int64_t>(v.size()) != byte_width_) {
    return invalid(
        fmt::format("Byte slice does not have the same length as "
                    "FixedSizeBinaryBuilder value lengths: {} != {}",
                    v.size(), byte_width_));
  }
  append_unchecked(reinterpret_cast<const uint8_t*>(v.data()));
  return {};
}

Result<void> FixedSizeBinaryBuilder::append_array(const Array& src, int64_t offset,
                                                  int64_t length) {
  TRY(check_source(type_, src, offset, length));
  const auto& s = src.as<FixedSizeBinaryArray>();
  // Positions are in bytes: with width 16, offset 2 and length 3, 48 bytes are copied starting at
  // byte 32.
  values_.append(s.raw_values() + offset * byte_width_, length * byte_width_);
  append_validity_from(src, offset, length);
  return {};
}

Result<ArrayRef> FixedSizeBinaryBuilder::finish() {
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  return make_array(ArrayData::make_unchecked(type_, n, {std::move(validity), values_.finish()}, {},
                                              nullptr, 0, nulls));
}

// ---- Lists ----

namespace {
// Used when the caller gives only a child builder: the item is nullable and takes the child's
// type.
Field default_item(const ArrayBuilder& values) { return Field("item", values.type(), true); }

template <class T>
DataType list_type_of(Field item) {
  if constexpr (std::is_same_v<T, ListType>) {
    return DataType::list(std::move(item));
  } else {
    return DataType::large_list(std::move(item));
  }
}
}  // namespace

// These constructors do not delegate: the item type must be read before `values` is moved, and
// the order of evaluating a delegated call's arguments is unspecified.
template <class T>
BaseListBuilder<T>::BaseListBuilder(std::unique_ptr<ArrayBuilder> values, int64_t capacity)
    : ArrayBuilder(list_type_of<T>(default_item(*values))), values_(std::move(values)) {
  // The base class is initialised before the members, so default_item() has read the child's type
  // by the time values_ takes the pointer.
  start_offsets(offsets_, capacity);
  reserve_validity(capacity);
}

template <class T>
BaseListBuilder<T>::BaseListBuilder(Field item, std::unique_ptr<ArrayBuilder> values,
                                    int64_t capacity)
    : ArrayBuilder(list_type_of<T>(std::move(item))), values_(std::move(values)) {
  start_offsets(offsets_, capacity);
  reserve_validity(capacity);
}

template <class T>
Result<void> BaseListBuilder<T>::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  if (length == 0) return {};
  const auto& s = src.as<BaseListArray<T>>();
  const offset_type* so = s.raw_value_offsets() + offset;
  const offset_type first = so[0];
  // Must be read before the child append below, which changes the child's length. With 10 child
  // values and source offsets {3, 5, 9}, 6 values are copied from position 3 and the new offsets
  // are 12 and 16.
  const offset_type base = static_cast<offset_type>(values_->length());
  TRY(values_->append_array(*s.values(), first, so[length] - first));
  append_rebased_offsets(offsets_, so, length, base);
  append_validity_from(src, offset, length);
  return {};
}

template <class T>
Result<ArrayRef> BaseListBuilder<T>::finish() {
  // Only 32-bit offsets need this test. It runs before the child is finished, so the child's
  // values are still there after the error.
  if constexpr (std::is_same_v<offset_type, int32_t>) {
    if (values_->length() > std::numeric_limits<int32_t>::max()) {
      return invalid(
          fmt::format("List of {} child values overflows its 32-bit offsets", values_->length()));
    }
  }
  // The child's length is read from its builder above because finishing the child empties that
  // builder.
  TRY_ASSIGN(ArrayRef child, values_->finish());
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  BufferRef offsets = offsets_.finish();
  offsets_.append(0);
  return make_array(ArrayData::make_unchecked(type_, n, {std::move(validity), std::move(offsets)},
                                              {child->data()}, nullptr, 0, nulls));
}

FixedSizeListBuilder::FixedSizeListBuilder(std::unique_ptr<ArrayBuilder> values, int32_t list_size,
                                           int64_t capacity)
    : ArrayBuilder(DataType::fixed_size_list(default_item(*values), list_size)),
      values_(std::move(values)),
      list_size_(list_size) {
  reserve(capacity);
}

FixedSizeListBuilder::FixedSizeListBuilder(Field item, std::unique_ptr<ArrayBuilder> values,
                                           int32_t list_size, int64_t capacity)
    : ArrayBuilder(DataType::fixed_size_list(std::move(item), list_size)),
      values_(std::move(values)),
      list_size_(list_size) {
  reserve(capacity);
}

// A null list still occupies list_size_ child slots, since positions are computed and not stored.
// With list size 3, a null adds 3 child nulls, or 3 empty values if the item field does not allow
// nulls.
void FixedSizeListBuilder::append_null() {
  if (type_.value_field().nullable()) {
    values_->append_nulls(list_size_);
  } else {
    values_->append_empty_values(list_size_);
  }
  append_validity(false);
}

void FixedSizeListBuilder::append_empty_value() {
  values_->append_empty_values(list_size_);
  append_validity(true);
}

Result<void> FixedSizeListBuilder::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  const auto& s = src.as<FixedSizeListArray>();
  // List positions become child positions here: 4 lists of size 3 copy 12 child values.
  TRY(values_->append_array(*s.values(), s.value_offset(offset), length * list_size_));
  append_validity_from(src, offset, length);
  return {};
}

Result<ArrayRef> FixedSizeListBuilder::finish() {
  // With no offsets, the child length alone ties values to lists: 5 lists of size 3 need exactly
  // 15 values. Callers who fill the child builder directly have to keep to this.
  if (values_->length() != length_ * list_size_) {
    return invalid(fmt::format(
        "Length of the child array ({}) must be the multiple of the value length ({}) and the "
        "array length ({})",
        values_->length(), list_size_, length_));
  }
  TRY_ASSIGN(ArrayRef child, values_->finish());
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  return make_array(ArrayData::make_unchecked(type_, n, {std::move(validity)}, {child->data()},
                                              nullptr, 0, nulls));
}

// ---- Struct ----

StructBuilder::StructBuilder(std::vector<Field> fields,
                             std::vector<std::unique_ptr<ArrayBuilder>> children)
    : ArrayBuilder(DataType::struct_(std::move(fields))), children_(std::move(children)) {
  // Children are matched to fields by index, so they must come in field order. Only the count is
  // checked, and only in debug builds.
  assert(children_.size() == type_.fields().size());
}

void StructBuilder::reserve(int64_t additional) {
  reserve_validity(additional);
  for (auto& c : children_) c->reserve(additional);
}

// A null struct adds one slot to every child to keep the lengths equal. Children whose field is
// not nullable get an empty value, so they do not gain a null that their field forbids.
void StructBuilder::append_null() {
  for (size_t i = 0; i < children_.size(); ++i) {
    if (type_.fields()[i].nullable()) {
      children_[i]->append_null();
    } else {
      children_[i]->append_empty_value();
    }
  }
  append_validity(false);
}

void StructBuilder::append_empty_value() {
  for (auto& c : children_) c->append_empty_value();
  append_validity(true);
}

Result<void> StructBuilder::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  const auto& s = src.as<StructArray>();
  for (size_t i = 0; i < children_.size(); ++i) {
    // The children get the same offset and length as the struct, because row i of the struct is
    // row i of every field.
    TRY(children_[i]->append_array(*s.field(static_cast<int>(i)), offset, length));
  }
  append_validity_from(src, offset, length);
  return {};
}

Result<ArrayRef> StructBuilder::finish() {
  std::vector<ArrayDataRef> children;
  // All lengths are compared before the first child is finished. Merging the two loops would leave
  // some children already emptied when a later one fails the test.
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->length() != length_) {
      return invalid(fmt::format(
          "StructBuilder and field_builder {} (\"{}\") are of unequal lengths: ({} != {})", i,
          type_.fields()[i].name(), length_, children_[i]->length()));
    }
  }
  for (auto& c : children_) {
    TRY_ASSIGN(ArrayRef child, c->finish());
    children.push_back(child->data());
  }
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  return make_array(ArrayData::make_unchecked(type_, n, {std::move(validity)}, std::move(children),
                                              nullptr, 0, nulls));
}

// ---- Map ----

MapBuilder::MapBuilder(std::unique_ptr<ArrayBuilder> keys, std::unique_ptr<ArrayBuilder> values,
                       int64_t capacity)
    : ArrayBuilder(DataType::map(keys->type(), values->type())),
      keys_(std::move(keys)),
      items_(std::move(values)) {
  // Offsets count key and value pairs, so one offsets buffer serves both child builders.
  start_offsets(offsets_, capacity);
  reserve_validity(capacity);
}

MapBuilder::MapBuilder(DataType type, std::unique_ptr<ArrayBuilder> keys,
                       std::unique_ptr<ArrayBuilder> values, int64_t capacity)
    : ArrayBuilder(std::move(type)), keys_(std::move(keys)), items_(std::move(values)) {
  start_offsets(offsets_, capacity);
  reserve_validity(capacity);
}

Result<void> MapBuilder::append_array(const Array& src, int64_t offset, int64_t length) {
  TRY(check_source(type_, src, offset, length));
  if (length == 0) return {};
  const auto& s = src.as<MapArray>();
  const int32_t* so = s.raw_value_offsets() + offset;
  const int32_t first = so[0];
  // Read before the keys are appended. The key count stands for both children, which must have
  // equal lengths.
  const int32_t base = static_cast<int32_t>(keys_->length());
  const auto& entries = s.entries()->as<StructArray>();
  // Entry field 0 holds the keys and field 1 the values. Both copy the same range: source offsets
  // {2, 3, 6} take 4 pairs starting at pair 2.
  TRY(keys_->append_array(*entries.field(0), first, so[length] - first));
  TRY(items_->append_array(*entries.field(1), first, so[length] - first));
  append_rebased_offsets(offsets_, so, length, base);
  append_validity_from(src, offset, length);
  return {};
}

Result<ArrayRef> MapBuilder::finish() {
  // Both tests run before either child is finished, so on these errors the pairs remain in the
  // builders.
  if (keys_->length() != items_->length()) {
    return invalid(fmt::format("Map keys ({}) and values ({}) differ in length", keys_->length(),
                               items_->length()));
  }
  if (keys_->null_count() > 0) return invalid("Map keys cannot contain nulls");
  TRY_ASSIGN(ArrayRef keys, keys_->finish());
  TRY_ASSIGN(ArrayRef items, items_->finish());
  const DataType& entries_type = type_.value_field().type();
  // The entries struct has no nulls of its own; a missing map is marked in the outer bitmap. Its
  // length comes from the finished array because the key builder has been reset by now.
  auto entries = ArrayData::make_unchecked(entries_type, keys->length(), {nullptr},
                                           {keys->data(), items->data()}, nullptr, 0, 0);
  const int64_t n = length_;
  int64_t nulls = 0;
  BufferRef validity = finish_validity(&nulls);
  BufferRef offsets = offsets_.finish();
  offsets_.append(0);
  return make_array(ArrayData::make_unchecked(type_, n, {std::move(validity), std::move(offsets)},
                                              {std::move(entries)}, nullptr, 0, nulls));
}

// ---- Dictionary ----

DictionaryBuilder::DictionaryBuilder(DataType type, int64_t capacity)
    : ArrayBuilder(std::move(type)) {
  // The keys live in an ordinary builder of the key type, which also keeps the validity. The
  // assert vanishes in release builds, so the key type must be one that make_builder() accepts.
  auto keys = make_builder(type_.dictionary_key_type(), capacity);
  assert(keys.has_value());
  keys_ = std::move(*keys);
}

// Returns no error, so a key that does not fit is remembered in a flag and reported by finish().
// For 8-bit signed keys, 300 sets the flag and stores 0, which keeps the number of slots right.
void DictionaryBuilder::append_key(int64_t key) {
  visit_integer(type_.dictionary_key_type().id(), [&]<class K>() {
    if (!std::in_range<K>(key)) {
      key_overflow_ = true;
      key = 0;
    }
    using Traits = typename IntegerTraits<K>::type;
    keys_->as<PrimitiveBuilder<Traits>>().append(static_cast<K>(key));
  });
  // The base class counters are updated by hand, since the bitmap belongs to keys_ and the usual
  // validity methods are not used here.
  ++length_;
}

void DictionaryBuilder::append_null() {
  keys_->append_null();
  ++length_;
  ++null_count_;
}

Result<void> DictionaryBuilder::append_array(const Array& src, int64_t offset, int64_t length) {
  // Requires full type equality, which is stricter than check_source(), where field names are
  // ignored.
  if (src.type_id() != TypeId::kDictionary || !(src.type() == type_)) {
    return fail(ArrowError::not_yet_implemented(fmt::format(
        "appending {} to a dictionary builder of {}", src.type().to_string(), type_.to_string())));
  }
  const auto& s = src.as<DictionaryArray>();
  // Keys are copied unchanged and so have meaning for one dictionary only. The first source
  // supplies it, and later sources must refer to the same data.
  if (!dictionary_) dictionary_ = s.dictionary();
  if (dictionary_->data() != s.dictionary()->data()) {
    return fail(ArrowError::not_yet_implemented(
        "appending a dictionary array with another dictionary (merge dictionaries first)"));
  }
  TRY(keys_->append_array(*s.indices(), offset, length));
  length_ += length;
  // Taken from the key builder, which has just counted the nulls in the appended range.
  null_count_ = keys_->null_count();
  return {};
}

Result<ArrayRef> DictionaryBuilder::finish() {
  if (key_overflow_) {
    key_overflow_ = false;
    return fail(ArrowError::dictionary_key_overflow());
  }
  TRY_ASSIGN(ArrayRef keys, keys_->finish());
  length_ = 0;
  null_count_ = 0;
  // Without a dictionary from append_array(), the result gets an empty one of the value type. An
  // adopted dictionary is copied as a reference and stays in the builder, so it also applies to
  // the next batch.
  ArrayRef dict = dictionary_ ? dictionary_ : new_empty_array(type_.dictionary_value_type());
  TRY_ASSIGN(auto out, DictionaryArray::make(type_, std::move(keys), std::move(dict)));
  return ArrayRef(std::move(out));
}

// ---- make_builder ----

Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type, int64_t capacity) {
  // The lambda is compiled once per type tag, and `if constexpr` drops the other branches, so a
  // builder template is instantiated only for tags it supports.
  return visit_type(type, [&]<class T>() -> Result<std::unique_ptr<ArrayBuilder>> {
    if constexpr (std::is_same_v<T, NullType>) {
      return std::make_unique<NullBuilder>();
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      return std::make_unique<BooleanBuilder>(capacity);
    } else if constexpr (PrimitiveTraits<T>) {
      // Passes the full type on, because T alone would give the default from default_type().
      return std::make_unique<PrimitiveBuilder<T>>(capacity, type);
    } else if constexpr (kIsBinaryLike<T>) {
      // Byte capacity 0 means that string data is allocated on first use; only the offsets and
      // validity are reserved up front.
      return std::make_unique<BaseBinaryBuilder<T>>(capacity, 0);
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      return std::make_unique<FixedSizeBinaryBuilder>(type.byte_width(), capacity);
    } else if constexpr (std::is_same_v<T, ListType> || std::is_same_v<T, LargeListType>) {
      // A child that cannot be built ends the call here, so an unsupported type deep inside a
      // nested one is reported to the outermost caller.
      TRY_ASSIGN(auto child, make_builder(type.value_field().type(), capacity));
      return std::make_unique<BaseListBuilder<T>>(type.value_field(), std::move(child), capacity);
    } else if constexpr (std::is_same_v<T, FixedSizeListType>) {
      // The child needs room for all items: 10 lists of size 3 reserve 30 values.
      TRY_ASSIGN(auto child, make_builder(type.value_field().type(), capacity * type.list_size()));
      return std::make_unique<FixedSizeListBuilder>(type.value_field(), std::move(child),
                                                    type.list_size(), capacity);
    } else if constexpr (std::is_same_v<T, StructType>) {
      std::vector<std::unique_ptr<ArrayBuilder>> children;
      for (const auto& f : type.fields()) {
        TRY_ASSIGN(auto child, make_builder(f.type(), capacity));
        children.push_back(std::move(child));
      }
      return std::make_unique<StructBuilder>(type.fields(), std::move(children));
    } else if constexpr (std::is_same_v<T, MapType>) {
      TRY_ASSIGN(auto keys, make_builder(type.map_key_field().type(), capacity));
      TRY_ASSIGN(auto values, make_builder(type.map_value_field().type(), capacity));
      // The whole type is passed so that the entry fields are kept as given, where the other
      // constructor derives a map type from its two children.
      return std::make_unique<MapBuilder>(type, std::move(keys), std::move(values), capacity);
    } else if constexpr (std::is_same_v<T, DictionaryType>) {
      // append_key() writes through an integer builder, so other key types have to be refused
      // before the builder exists.
      if (!type.dictionary_key_type().is_integer()) {
        return fail(ArrowError::invalid_argument(
            fmt::format("Dictionary key type must be an integer, got {}",
                        type.dictionary_key_type().to_string())));
      }
      return std::make_unique<DictionaryBuilder>(type, capacity);
    } else {
      return fail(ArrowError::not_yet_implemented("make_builder for " + type.to_string()));
    }
  });
}

// The template bodies are defined in this source file, so other files can link only against the
// instantiations listed from here on. A new primitive type has to be in the macro's list.
#define ARROW_INSTANTIATE(T) template class PrimitiveBuilder<T>;
ARROW_FOR_EACH_PRIMITIVE_TYPE(ARROW_INSTANTIATE)
#undef ARROW_INSTANTIATE
template class BaseBinaryBuilder<Utf8Type>;
template class BaseBinaryBuilder<LargeUtf8Type>;
template class BaseBinaryBuilder<BinaryType>;
template class BaseBinaryBuilder<LargeBinaryType>;
// The list builders also need a line per type; without it, code that uses them compiles but does
// not link.
template class BaseListBuilder<ListType>;
template class BaseListBuilder<LargeListType>;

}  // namespace arrow
