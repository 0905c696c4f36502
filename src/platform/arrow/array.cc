/*
 * Gives typed, read-only views over shared ArrayData and the functions that build them.
 * make_array() picks the class from the type id; the constructors then cache raw pointers into the
 * buffers, which stay alive through `data_`, and build child arrays the same way. Constructors
 * take the layout on trust, so checks belong before them: in the make() functions that return a
 * Result, or in make_array_checked(). The from() functions go through builders or fill the buffers
 * themselves. All-null arrays are put together recursively by null_data().
 */
#include "platform/arrow/array.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/builder.h"
#include "platform/arrow/pretty_print.h"

namespace arrow {
namespace {

// Stands in for an absent offsets or values buffer, so that the cached pointers of an empty array
// are not null. Its 16 zero bytes read as two offsets of 0 at either width, 32 or 64 bits, which
// describes an array with no content.
alignas(64) const int64_t kZeroOffsets[2] = {0, 0};

std::unexpected<ArrowError> invalid(std::string message) {
  return fail(ArrowError::invalid_argument(std::move(message)));
}

// Offsets of a variable-size layout, tolerating a missing buffer for an empty array.
template <class O>
const O* offsets_of(const ArrayData& d) {
  const BufferRef& b = d.buffers[1];
  // The array's offset is left out here, since kZeroOffsets has just two entries and a larger
  // offset would point past them.
  if (!b || b->size() == 0) return reinterpret_cast<const O*>(kZeroOffsets);
  return b->data_as<O>() + d.offset;
}

// The validity buffer for a new array. A bitmap without nulls is dropped, and the arrays built
// from this slot start at offset 0, so the bitmap has to start at bit 0 too, wherever the
// NullBuffer began.
std::vector<BufferRef> validity_slot(const std::optional<NullBuffer>& nulls) {
  if (!nulls || nulls->null_count() == 0) return {nullptr};
  return {nulls->rebased_buffer()};
}

int64_t nulls_count(const std::optional<NullBuffer>& nulls) {
  return nulls ? nulls->null_count() : 0;
}

Result<void> check_nulls_length(const std::optional<NullBuffer>& nulls, int64_t length) {
  if (nulls && nulls->length() != length) {
    return invalid(fmt::format("Incorrect length of null buffer, expected {} got {}", length,
                               nulls->length()));
  }
  return {};
}

// Whether `child` has a null in a slot (relative to child offset 0 .. n) where the parent,
// mapped by `parent_slot`, is valid.
bool has_unmasked_nulls(const Array& child, const std::optional<NullBuffer>& parent_nulls,
                        int64_t per_parent) {
  // The cheap answers come first: a child without nulls cannot offend, and without parent nulls
  // there is nothing to mask the child's.
  if (child.null_count() == 0) return false;
  if (!parent_nulls) return true;
  // Child slot i belongs to parent i / per_parent: with 3 values per list, slot 7 lies in list 2.
  // A null there is accepted when list 2 is itself null. The lower bound of 1 keeps the division
  // defined when per_parent is 0.
  for (int64_t i = 0; i < child.length(); ++i) {
    if (child.is_null(i) && parent_nulls->is_valid(i / std::max<int64_t>(per_parent, 1))) {
      return true;
    }
  }
  return false;
}

// Adds up whole buffer allocations, through children and dictionary. A slice therefore reports the
// full size of the buffers it points into, and a buffer referenced twice is counted twice. With
// `structures` the sizes of the describing objects are added as well.
int64_t data_memory(const ArrayData& d, bool structures) {
  int64_t total = structures ? static_cast<int64_t>(sizeof(ArrayData) + sizeof(Array)) : 0;
  for (const auto& b : d.buffers) {
    if (b)
      total += b->allocation_capacity() + (structures ? static_cast<int64_t>(sizeof(Buffer)) : 0);
  }
  for (const auto& c : d.children) total += data_memory(*c, structures);
  if (d.dictionary) total += data_memory(*d.dictionary, structures);
  return total;
}

}  // namespace

// The other members read `data_` and not the parameter, which has been moved from by then. The
// null type is marked apart through `all_null_`, because its slots are all null although it has no
// bitmap that says so.
Array::Array(ArrayDataRef data)
    : data_(std::move(data)),
      null_bitmap_(data_->validity_data()),
      length_(data_->length),
      offset_(data_->offset),
      all_null_(data_->type.id() == TypeId::kNull) {
  // Without nulls the bitmap is never consulted.
  if (data_->null_count == 0) null_bitmap_ = nullptr;
}

// The one place where a type id becomes a concrete array class; constructors call it again for
// their children. Nothing is validated beyond the constructors' asserts. A type that no branch
// names gets a plain Array, which still offers length, nulls and data but no typed access.
ArrayRef make_array(ArrayDataRef data) {
  return visit_type(data->type, [&]<class T>() -> ArrayRef {
    if constexpr (std::is_same_v<T, NullType>) {
      return std::make_shared<NullArray>(std::move(data));
    } else if constexpr (std::is_same_v<T, BooleanType>) {
      return std::make_shared<BooleanArray>(std::move(data));
    } else if constexpr (PrimitiveTraits<T>) {
      return std::make_shared<PrimitiveArray<T>>(std::move(data));
    } else if constexpr (kIsBinaryLike<T>) {
      return std::make_shared<BaseBinaryArray<T>>(std::move(data));
    } else if constexpr (std::is_same_v<T, FixedSizeBinaryType>) {
      return std::make_shared<FixedSizeBinaryArray>(std::move(data));
    } else if constexpr (std::is_same_v<T, ListType> || std::is_same_v<T, LargeListType>) {
      return std::make_shared<BaseListArray<T>>(std::move(data));
    } else if constexpr (std::is_same_v<T, MapType>) {
      return std::make_shared<MapArray>(std::move(data));
    } else if constexpr (std::is_same_v<T, FixedSizeListType>) {
      return std::make_shared<FixedSizeListArray>(std::move(data));
    } else if constexpr (std::is_same_v<T, StructType>) {
      return std::make_shared<StructArray>(std::move(data));
    } else if constexpr (std::is_same_v<T, DictionaryType>) {
      return std::make_shared<DictionaryArray>(std::move(data));
    } else {
      return std::make_shared<Array>(std::move(data));
    }
  });
}

Result<ArrayRef> make_array_checked(ArrayDataRef data) {
  // Validation has to come first, because the constructors follow offsets and children without
  // checking them. On failure the error is returned and no array is made.
  TRY(data->validate_full());
  return make_array(std::move(data));
}

ArrayRef new_empty_array(const DataType& type) { return new_null_array(type, 0); }

namespace {
// Builds the data of an array of `length` nulls, calling itself for children and dictionary.
// Zeroed memory does most of the work: zero validity bits mean null, and zero offsets make every
// list or string empty.
ArrayDataRef null_data(const DataType& type, int64_t length) {
  const DataTypeLayout layout = type.layout();
  std::vector<BufferRef> buffers;
  std::vector<ArrayDataRef> children;
  ArrayDataRef dictionary;
  const bool has_validity = layout.buffers[0].kind == BufferSpec::kBitmap;
  // With no slots there is nothing to mark, so the bitmap is left out.
  buffers.push_back(has_validity && length > 0 ? bit_util::make_bitmap(length, false) : nullptr);
  for (size_t i = 1; i < layout.buffers.size(); ++i) {
    const BufferSpec& spec = layout.buffers[i];
    int64_t bytes = 0;
    if (spec.kind == BufferSpec::kBitmap) bytes = bit_util::bytes_for_bits(length);
    // One element more than `length`, because offsets need it and the same formula serves plain
    // values, which then have a spare one. For length 3 and width 4 this gives 16 bytes: four
    // offsets, or three values and the spare. Buffers of other kinds stay at 0 bytes.
    if (spec.kind == BufferSpec::kFixedWidth) bytes = (length + 1) * spec.byte_width;  // offsets
    buffers.push_back(Buffer::zeroed(bytes));
  }
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap:
    case TypeId::kListView:
    case TypeId::kLargeListView:
      // The zeroed offsets refer to no child slot, so an empty child is enough.
      children.push_back(null_data(type.value_field().type(), 0));
      break;
    case TypeId::kFixedSizeList:
      // Lists of fixed size have no offsets and occupy their child slots even when null: 3 lists
      // of size 4 need a child of 12.
      children.push_back(null_data(type.value_field().type(), length * type.list_size()));
      break;
    case TypeId::kStruct:
    case TypeId::kUnion:
      // Children run parallel to the parent, one slot for each of its slots.
      for (const auto& f : type.fields()) children.push_back(null_data(f.type(), length));
      break;
    case TypeId::kRunEndEncoded:
      children.push_back(null_data(type.field(0).type(), 0));
      children.push_back(null_data(type.field(1).type(), 0));
      break;
    case TypeId::kDictionary:
      // The keys are all null, so no slot looks anything up and the dictionary can be empty.
      dictionary = null_data(type.dictionary_value_type(), 0);
      break;
    default:
      break;
  }
  // The null type counts all its slots as null without a bitmap. Another type without a validity
  // bitmap reports 0 here, and its nulls are found in the children.
  const int64_t nulls = has_validity || type.id() == TypeId::kNull ? length : 0;
  return ArrayData::make_unchecked(type, length, std::move(buffers), std::move(children),
                                   std::move(dictionary), 0, nulls);
}
}  // namespace

ArrayRef new_null_array(const DataType& type, int64_t length) {
  return make_array(null_data(type, length));
}

// Nulls as a reader of the values sees them. In a dictionary array a slot is also null when its
// key points at a null entry: keys [0, 1, null] over the dictionary ["a", null] have one null in
// their own bitmap, but slots 1 and 2 are both logically null.
std::optional<NullBuffer> Array::logical_nulls() const {
  if (type_id() != TypeId::kDictionary) return nulls();
  const auto& dict = static_cast<const DictionaryArray&>(*this);
  const Array& values = *dict.dictionary();
  const int64_t value_nulls = values.logical_null_count();
  // Without null entries in the dictionary the keys' own bitmap already gives the answer, and the
  // loop is spared.
  if (value_nulls == 0) return nulls();
  BooleanBufferBuilder b(length_);
  for (int64_t i = 0; i < length_; ++i) {
    // The order matters: the key beneath a null slot may hold any number, so it must not be used
    // as an index before the slot is known to be valid.
    b.append(is_valid(i) && values.is_valid(dict.key(i)));
  }
  return NullBuffer::make(b.finish(), 0, length_);
}

int64_t Array::logical_null_count() const {
  if (type_id() != TypeId::kDictionary) return null_count();
  // An absent NullBuffer means no nulls, not an unknown count.
  auto n = logical_nulls();
  return n ? n->null_count() : 0;
}

// Goes back through make_array(), so the slice has the same concrete class and its cached pointers
// fit the new offset. Bounds are the caller's duty; slice_checked() tests them.
ArrayRef Array::slice(int64_t offset, int64_t length) const {
  return make_array(data_->slice(offset, length));
}

Result<ArrayRef> Array::slice_checked(int64_t offset, int64_t length) const {
  // The sum offset + length is not formed, as it could overflow. Testing offset against length_
  // first keeps the subtraction from going negative. For 10 slots, offset 8 with length 3 fails
  // since 3 > 2, while offset 10 with length 0 passes as an empty slice.
  if (offset < 0 || length < 0 || offset > length_ || length > length_ - offset) {
    return invalid(fmt::format("Slice [{}, {}+{}) is out of bounds of an array of length {}",
                               offset, offset, length, length_));
  }
  return slice(offset, length);
}

int64_t Array::memory_size() const { return data_memory(*data_, true); }
int64_t Array::buffer_memory_size() const { return data_memory(*data_, false); }

std::string Array::to_string() const { return format_array(*this, 20); }
std::string Array::to_string_full() const { return format_array(*this, -1); }

// ---- Null / Boolean ----

std::shared_ptr<const NullArray> NullArray::make(int64_t length) {
  // The null count is given outright, as there is no bitmap it could be counted from.
  return std::make_shared<NullArray>(
      ArrayData::make_unchecked(DataType::null(), length, {nullptr}, {}, nullptr, 0, length));
}

BooleanArray::BooleanArray(ArrayDataRef data) : Array(std::move(data)) {
  assert(matches(type()));
  const BufferRef& b = data_->buffers[1];
  // `values_` stays at the start of the buffer, because a pointer cannot address a single bit.
  // Whoever reads a value has to add `offset_` to the bit index, as true_count() does.
  values_ = b ? b->data() : reinterpret_cast<const uint8_t*>(kZeroOffsets);
}

// Counts slots that are valid and true. The bit beneath a null may be set, so with nulls present
// each word of values is masked with the same slots' validity before counting. It takes 64 slots
// at a time and a shorter last word: 70 slots are read as 64 and then 6.
int64_t BooleanArray::true_count() const {
  if (null_bitmap_ == nullptr) return bit_util::count_set_bits(values_, offset_, length_);
  int64_t n = 0;
  for (int64_t i = 0; i < length_; i += 64) {
    const int w = static_cast<int>(std::min<int64_t>(64, length_ - i));
    n += std::popcount(bit_util::load_partial_word(values_, offset_ + i, w) &
                       bit_util::load_partial_word(null_bitmap_, offset_ + i, w));
  }
  return n;
}

// Works because true_count() leaves nulls out: [true, null, false] gives 3 - 1 - 1 = 1.
int64_t BooleanArray::false_count() const { return length_ - null_count() - true_count(); }

// Built unchecked: the caller guarantees that `values` holds `length` bits starting at bit 0, and
// that `nulls`, if given, covers exactly `length` slots.
std::shared_ptr<const BooleanArray> BooleanArray::make(BufferRef values, int64_t length,
                                                       std::optional<NullBuffer> nulls) {
  const int64_t null_count = nulls_count(nulls);
  auto validity = validity_slot(nulls);
  return std::make_shared<BooleanArray>(ArrayData::make_unchecked(
      DataType::boolean(), length, {validity[0], std::move(values)}, {}, nullptr, 0, null_count));
}

std::shared_ptr<const BooleanArray> BooleanArray::from(
    std::initializer_list<std::optional<bool>> values) {
  return from(std::vector<std::optional<bool>>(values));
}

std::shared_ptr<const BooleanArray> BooleanArray::from(
    const std::vector<std::optional<bool>>& values) {
  BooleanBuilder b(static_cast<int64_t>(values.size()));
  for (const auto& v : values) b.append_option(v);
  return std::static_pointer_cast<const BooleanArray>(*b.finish());
}

std::shared_ptr<const BooleanArray> BooleanArray::from_values(const std::vector<bool>& values) {
  // Packed bit by bit, since std::vector<bool> gives no access to its storage.
  BooleanBufferBuilder bits(static_cast<int64_t>(values.size()));
  for (bool v : values) bits.append(v);
  return make(bits.finish(), static_cast<int64_t>(values.size()));
}

// ---- Primitive ----

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveArray<T>::make(DataType type, BufferRef values,
                                                                 int64_t length,
                                                                 std::optional<NullBuffer> nulls) {
  // Unchecked like BooleanArray::make(): `values` must hold at least `length` elements, and
  // `nulls` must cover the same number of slots.
  const int64_t null_count = nulls_count(nulls);
  auto validity = validity_slot(nulls);
  return std::make_shared<const PrimitiveArray<T>>(ArrayData::make_unchecked(
      std::move(type), length, {validity[0], std::move(values)}, {}, nullptr, 0, null_count));
}

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveArray<T>::from(
    std::initializer_list<std::optional<c_type>> values, std::optional<DataType> type) {
  return from(std::vector<std::optional<c_type>>(values), std::move(type));
}

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveArray<T>::from(
    const std::vector<std::optional<c_type>>& values, std::optional<DataType> type) {
  PrimitiveBuilder<T> b(static_cast<int64_t>(values.size()), std::move(type));
  for (const auto& v : values) b.append_option(v);
  return b.finish_typed();
}

// For input without nulls: the whole span is appended in one call, where from() has to look at
// each optional.
template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveArray<T>::from_values(
    std::span<const c_type> values, std::optional<DataType> type) {
  PrimitiveBuilder<T> b(static_cast<int64_t>(values.size()), std::move(type));
  b.append_values(values);
  return b.finish_typed();
}

// ---- Binary ----

template <class T>
BaseBinaryArray<T>::BaseBinaryArray(ArrayDataRef data) : Array(std::move(data)) {
  assert(T::matches(type()));
  // `offsets_` already includes the array's offset, but `data_bytes_` does not, because offsets
  // count from the start of the data buffer. With offsets [0, 3, 5, 9], a slice starting at slot 2
  // points at the 5, and its first value is bytes 5 to 9.
  offsets_ = offsets_of<offset_type>(*data_);
  const BufferRef& b = data_->buffers[2];
  data_bytes_ = b ? b->data() : reinterpret_cast<const uint8_t*>(kZeroOffsets);
}

template <class T>
Result<std::shared_ptr<const BaseBinaryArray<T>>> BaseBinaryArray<T>::make(
    BufferRef offsets, BufferRef data, int64_t length, std::optional<NullBuffer> nulls) {
  // Checked here because the bare validity buffer passed on below no longer carries its length in
  // slots. The offsets and data are then checked by ArrayData::make(), whose error is handed up.
  TRY(check_nulls_length(nulls, length));
  auto validity = validity_slot(nulls);
  TRY_ASSIGN(auto d, ArrayData::make(DataType::from_id(T::kTypeId), length,
                                     {validity[0], std::move(offsets), std::move(data)}));
  return std::make_shared<const BaseBinaryArray<T>>(std::move(d));
}

template <class T>
std::shared_ptr<const BaseBinaryArray<T>> BaseBinaryArray<T>::from(
    std::initializer_list<std::optional<std::string_view>> values) {
  return from(std::vector<std::optional<std::string_view>>(values));
}

template <class T>
std::shared_ptr<const BaseBinaryArray<T>> BaseBinaryArray<T>::from(
    const std::vector<std::optional<std::string_view>>& values) {
  // Built unchecked: literal inputs; invalid UTF-8 is caught by validate_full().
  TypedBufferBuilder<offset_type> offsets(static_cast<int64_t>(values.size()) + 1);
  // Sized once for every value's bytes, so the values are copied once.
  int64_t total = 0;
  for (const auto& v : values) total += v ? static_cast<int64_t>(v->size()) : 0;
  MutableBuffer bytes(total);
  BooleanBufferBuilder valid(static_cast<int64_t>(values.size()));
  // There is one offset more than there are values; this first 0 is where value 0 begins.
  offsets.append(0);
  int64_t nulls = 0;
  for (const auto& v : values) {
    if (v) bytes.append(v->data(), static_cast<int64_t>(v->size()));
    // Appended for nulls too, which repeat the previous end and so have length zero: ["ab", null,
    // "c"] gives the offsets [0, 2, 2, 3].
    offsets.append(static_cast<offset_type>(bytes.size()));
    valid.append(v.has_value());
    nulls += !v.has_value();
  }
  const int64_t n = static_cast<int64_t>(values.size());
  return std::make_shared<const BaseBinaryArray<T>>(ArrayData::make_unchecked(
      DataType::from_id(T::kTypeId), n,
      {nulls ? valid.finish() : nullptr, offsets.finish(), bytes.finish()}, {}, nullptr, 0, nulls));
}

template <class T>
std::shared_ptr<const BaseBinaryArray<T>> BaseBinaryArray<T>::from_values(
    const std::vector<std::string>& values) {
  // The views point into `values`, which outlives the call; from() copies the bytes.
  std::vector<std::optional<std::string_view>> views(values.begin(), values.end());
  return from(views);
}

// ---- Fixed size binary ----

FixedSizeBinaryArray::FixedSizeBinaryArray(ArrayDataRef data) : Array(std::move(data)) {
  assert(matches(type()));
  byte_width_ = type().byte_width();
  const BufferRef& b = data_->buffers[1];
  // Unlike BooleanArray, the offset is folded into the pointer: at width 16 and offset 2 it moves
  // on 32 bytes. For a missing buffer it is left out, so the pointer stays within kZeroOffsets.
  values_ = (b ? b->data() : reinterpret_cast<const uint8_t*>(kZeroOffsets)) +
            (b ? offset_ * byte_width_ : 0);
}

Result<std::shared_ptr<const FixedSizeBinaryArray>> FixedSizeBinaryArray::make(
    int32_t byte_width, BufferRef values, int64_t length, std::optional<NullBuffer> nulls) {
  TRY(check_nulls_length(nulls, length));
  auto validity = validity_slot(nulls);
  TRY_ASSIGN(auto d, ArrayData::make(DataType::fixed_size_binary(byte_width), length,
                                     {validity[0], std::move(values)}));
  return std::make_shared<const FixedSizeBinaryArray>(std::move(d));
}

Result<std::shared_ptr<const FixedSizeBinaryArray>> FixedSizeBinaryArray::from(
    int32_t byte_width, const std::vector<std::optional<std::string_view>>& values) {
  FixedSizeBinaryBuilder b(byte_width, static_cast<int64_t>(values.size()));
  for (const auto& v : values) {
    if (v) {
      // A refused value ends the build; its error is returned and the values appended so far are
      // dropped.
      TRY(b.append(*v));
    } else {
      b.append_null();
    }
  }
  TRY_ASSIGN(auto out, b.finish());
  return std::static_pointer_cast<const FixedSizeBinaryArray>(out);
}

// ---- Lists ----

template <class T>
BaseListArray<T>::BaseListArray(ArrayDataRef data) : Array(std::move(data)) {
  assert(T::matches(type()));
  offsets_ = offsets_of<offset_type>(*data_);
  // The child is kept whole even when this array is a slice, since the offsets index it from its
  // own first slot. The first list may thus start well past value 0.
  values_ = make_array(data_->children[0]);
}

namespace {
// Checks a list's child against its declared item field. With `per_parent` above 0, as in fixed
// size lists, a null item beneath a null list is accepted. With 0, as for lists with offsets, any
// null in the child fails a non-nullable item, even one that no valid list refers to.
Result<void> check_item(const Field& item, const Array& values, const DataType& list_type,
                        const std::optional<NullBuffer>& nulls, int64_t per_parent) {
  if (!(values.type() == item.type())) {
    return invalid(fmt::format("{} expected data type {} got {} for \"{}\"", list_type.to_string(),
                               item.type().to_string(), values.type().to_string(), item.name()));
  }
  if (!item.nullable() && per_parent > 0 && has_unmasked_nulls(values, nulls, per_parent)) {
    return invalid(fmt::format("Found unmasked nulls for non-nullable {} field \"{}\"",
                               type_id_name(list_type.id()), item.name()));
  }
  if (!item.nullable() && per_parent == 0 && values.null_count() > 0) {
    return invalid(fmt::format("Non-nullable field of {} \"{}\" cannot contain nulls",
                               type_id_name(list_type.id()), item.name()));
  }
  return {};
}
}  // namespace

template <class T>
Result<std::shared_ptr<const BaseListArray<T>>> BaseListArray<T>::make(
    Field item, BufferRef offsets, ArrayRef values, std::optional<NullBuffer> nulls) {
  // The length follows from the offsets, one fewer than there are: 16 bytes of 32-bit offsets are
  // 4 offsets and so 3 lists. An empty buffer would give -1 and is raised to 0. `offsets` itself
  // must not be null.
  const int64_t n_offsets = offsets->size() / static_cast<int64_t>(sizeof(offset_type));
  const int64_t length = std::max<int64_t>(n_offsets - 1, 0);
  TRY(check_nulls_length(nulls, length));
  DataType type;
  if constexpr (std::is_same_v<T, ListType>) {
    type = DataType::list(item);
  } else if constexpr (std::is_same_v<T, LargeListType>) {
    type = DataType::large_list(item);
  } else {
    type = DataType::map(item);
  }
  TRY(check_item(item, *values, type, std::nullopt, 0));
  // The child's own offset applies: list offsets index the child as the child array sees it.
  ArrayDataRef child = values->data();
  auto validity = validity_slot(nulls);
  TRY_ASSIGN(auto d, ArrayData::make(std::move(type), length, {validity[0], std::move(offsets)},
                                     {std::move(child)}));
  return std::make_shared<const BaseListArray<T>>(std::move(d));
}

// Field 0 of the entries struct holds the keys and field 1 the items. StructArray has already cut
// both to the struct's own range, so the map's offsets fit them directly.
ArrayRef MapArray::keys() const { return values_->as<StructArray>().field(0); }
ArrayRef MapArray::items() const { return values_->as<StructArray>().field(1); }

Result<std::shared_ptr<const MapArray>> MapArray::make(Field entries_field, BufferRef offsets,
                                                       ArrayRef entries, bool keys_sorted,
                                                       std::optional<NullBuffer> nulls) {
  // These two type checks must precede the cast to StructArray below and the access to its field
  // 0.
  if (entries_field.type().id() != TypeId::kStruct || entries_field.type().num_fields() != 2) {
    return invalid(fmt::format("MapArray entries must be a struct of two fields, got {}",
                               entries_field.type().to_string()));
  }
  if (!(entries->type() == entries_field.type())) {
    return invalid(fmt::format("MapArray expected entries of type {} got {}",
                               entries_field.type().to_string(), entries->type().to_string()));
  }
  const auto& s = entries->as<StructArray>();
  // Counted over all entries, so a null key is refused even where no map refers to it.
  if (s.field(0)->null_count() > 0) return invalid("MapArray keys cannot contain nulls");
  if (entries->null_count() > 0) return invalid("MapArray entries cannot contain nulls");
  // Map offsets are 32 bits wide, hence the 4: 12 bytes hold 3 offsets and describe 2 maps.
  const int64_t n_offsets = offsets->size() / 4;
  const int64_t length = std::max<int64_t>(n_offsets - 1, 0);
  TRY(check_nulls_length(nulls, length));
  auto validity = validity_slot(nulls);
  TRY_ASSIGN(auto d, ArrayData::make(DataType::map(std::move(entries_field), keys_sorted), length,
                                     {validity[0], std::move(offsets)}, {entries->data()}));
  return std::make_shared<const MapArray>(std::move(d));
}

FixedSizeListArray::FixedSizeListArray(ArrayDataRef data) : Array(std::move(data)) {
  assert(matches(type()));
  list_size_ = type().list_size();
  // The child is not shifted by this array's offset. In a slice at offset 2 with lists of size 3,
  // the first list begins at child value 6.
  values_ = make_array(data_->children[0]);
}

Result<std::shared_ptr<const FixedSizeListArray>> FixedSizeListArray::make(
    Field item, int32_t size, ArrayRef values, std::optional<NullBuffer> nulls) {
  // Size 0 is taken out before the modulo and division below. Such lists have no values to derive
  // a length from, so it comes from `nulls`, or is 0 without them.
  if (size <= 0) {
    if (size < 0) return invalid(fmt::format("Size cannot be negative, got {}", size));
    return make(std::move(item), size, std::move(values), nulls ? nulls->length() : 0, nulls);
  }
  if (values->length() % size != 0) {
    return invalid(fmt::format(
        "Incorrect length of values buffer for FixedSizeListArray, expected a multiple of {} got "
        "{}",
        size, values->length()));
  }
  // The length is exact after the check above: 12 values at size 4 make 3 lists, while 13 are
  // refused.
  return make(std::move(item), size, values, values->length() / size, std::move(nulls));
}

Result<std::shared_ptr<const FixedSizeListArray>> FixedSizeListArray::make(
    Field item, int32_t size, ArrayRef values, int64_t length, std::optional<NullBuffer> nulls) {
  if (size < 0) return invalid(fmt::format("Size cannot be negative, got {}", size));
  TRY(check_nulls_length(nulls, length));
  // Too few values are an error, but surplus ones are allowed and cut off when the child is sliced
  // below: 2 lists of size 3 given 8 values keep the first 6.
  if (values->length() < length * size) {
    return invalid(fmt::format("FixedSizeListArray of {} lists of size {} needs {} values, got {}",
                               length, size, length * size, values->length()));
  }
  DataType type = DataType::fixed_size_list(item, size);
  // `nulls` is passed on here, unlike for lists with offsets, because a null list still owns
  // `size` child slots whose content does not matter.
  TRY(check_item(item, *values, type, nulls, size));
  auto validity = validity_slot(nulls);
  // The child keeps its own offset (FSL children start at the list offset 0 here).
  TRY_ASSIGN(auto d, ArrayData::make(std::move(type), length, {validity[0]},
                                     {values->data()->slice(0, length * size)}));
  return std::make_shared<const FixedSizeListArray>(std::move(d));
}

// ---- Struct ----

StructArray::StructArray(ArrayDataRef data) : Array(std::move(data)) {
  assert(matches(type()));
  fields_.reserve(data_->children.size());
  for (const auto& c : data_->children) {
    // Children are addressed with the parent's offset; hand them out sliced to match.
    if (offset_ == 0 && c->length == length_) {
      fields_.push_back(make_array(c));
    } else {
      fields_.push_back(make_array(c->slice(offset_, length_)));
    }
  }
}

// Searches in field order, so the first of several equal names wins. An unknown name gives
// nullptr, which the caller has to test for.
ArrayRef StructArray::field_by_name(std::string_view name) const {
  const auto& fs = type().fields();
  for (size_t i = 0; i < fs.size(); ++i) {
    if (fs[i].name() == name) return fields_[i];
  }
  return nullptr;
}

Result<std::shared_ptr<const StructArray>> StructArray::make(std::vector<Field> fields,
                                                             std::vector<ArrayRef> children,
                                                             std::optional<NullBuffer> nulls) {
  // Without children there is no child length to take over, so the length comes from `nulls`, or
  // is 0. Fields without children are refused here, before children[0] is read.
  if (children.empty()) {
    if (!fields.empty()) {
      return invalid(fmt::format(
          "Incorrect number of arrays for StructArray fields, expected {} got 0", fields.size()));
    }
    return make(std::move(fields), std::move(children), nulls ? nulls->length() : 0, nulls);
  }
  // The first child sets the length; the overload called next compares all the others with it.
  const int64_t length = children[0]->length();
  return make(std::move(fields), std::move(children), length, std::move(nulls));
}

Result<std::shared_ptr<const StructArray>> StructArray::make(std::vector<Field> fields,
                                                             std::vector<ArrayRef> children,
                                                             int64_t length,
                                                             std::optional<NullBuffer> nulls) {
  // Comes before the loop, which indexes both vectors by the same i.
  if (fields.size() != children.size()) {
    return invalid(
        fmt::format("Incorrect number of arrays for StructArray fields, expected {} got {}",
                    fields.size(), children.size()));
  }
  TRY(check_nulls_length(nulls, length));
  std::vector<ArrayDataRef> child_data;
  child_data.reserve(children.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    const Array& c = *children[i];
    if (!(c.type() == f.type())) {
      return invalid(
          fmt::format("Incorrect datatype for StructArray field \"{}\", expected {} got {}",
                      f.name(), f.type().to_string(), c.type().to_string()));
    }
    if (c.length() != length) {
      return invalid(
          fmt::format("Incorrect array length for StructArray field \"{}\", expected {} got {}",
                      f.name(), length, c.length()));
    }
    // A null in a non-nullable field is accepted only where the struct itself is null, since no
    // valid row shows it there.
    if (!f.nullable() && has_unmasked_nulls(c, nulls, 1)) {
      return invalid(
          fmt::format("Found unmasked nulls for non-nullable StructArray field \"{}\"", f.name()));
    }
    child_data.push_back(c.data());
  }
  auto validity = validity_slot(nulls);
  // Assembled unchecked, as the loop has compared types, lengths and nulls already. The struct
  // starts at offset 0, while a child given as a slice keeps its own offset in its data.
  auto d = ArrayData::make_unchecked(DataType::struct_(std::move(fields)), length, {validity[0]},
                                     std::move(child_data), nullptr, 0, nulls_count(nulls));
  return std::make_shared<const StructArray>(std::move(d));
}

// ---- Dictionary ----

DictionaryArray::DictionaryArray(ArrayDataRef data) : Array(std::move(data)) {
  assert(matches(type()));
  // The keys are a shallow copy that shares the buffers, offset and nulls but has the plain key
  // type. Changing the type is essential: make_array() would otherwise build another
  // DictionaryArray, which would do the same without end. A copy is needed because `data_` may be
  // shared with other arrays.
  auto keys = std::make_shared<ArrayData>(*data_);
  keys->type = type().dictionary_key_type();
  keys->dictionary = nullptr;
  indices_ = make_array(std::move(keys));
  dictionary_ = make_array(data_->dictionary);
}

// Reads the raw key in its stored width and widens it to int64_t. Validity is not looked at, so
// the result means nothing for a null slot; test is_valid(i) first, as logical_nulls() does. `i`
// must lie within the array.
int64_t DictionaryArray::key(int64_t i) const {
  int64_t out = 0;
  visit_integer(key_type().id(), [&]<class K>() {
    out = static_cast<int64_t>(data_->buffers[1]->data_as<K>()[offset_ + i]);
  });
  return out;
}

Result<std::shared_ptr<const DictionaryArray>> DictionaryArray::make(ArrayRef indices,
                                                                     ArrayRef dictionary) {
  DataType type = DataType::dictionary(indices->type(), dictionary->type());
  return make(std::move(type), std::move(indices), std::move(dictionary));
}

Result<std::shared_ptr<const DictionaryArray>> DictionaryArray::make(DataType type,
                                                                     ArrayRef indices,
                                                                     ArrayRef dictionary) {
  // Tested first, because the key type asked for next exists only on a dictionary type.
  if (type.id() != TypeId::kDictionary) {
    return invalid(fmt::format("Expected a dictionary type, got {}", type.to_string()));
  }
  if (!(indices->type() == type.dictionary_key_type())) {
    return invalid(fmt::format("Dictionary key type {} does not match the indices' type {}",
                               type.dictionary_key_type().to_string(),
                               indices->type().to_string()));
  }
  // The new array takes over the keys' buffers together with their offset, so sliced indices work
  // without copying: keys at offset 4 give a dictionary array at offset 4. `k` refers into
  // `indices`, which therefore must stay alive, and unmoved, until the data is made.
  const ArrayData& k = *indices->data();
  TRY_ASSIGN(auto d, ArrayData::make(std::move(type), k.length, k.buffers, {}, dictionary->data(),
                                     k.offset));
  return std::make_shared<const DictionaryArray>(std::move(d));
}

bool array_equals(const ArrayRef& a, const ArrayRef& b) {
  // Two null references are equal; a null one and an array are not. Past this line both can be
  // dereferenced.
  if (!a || !b) return a == b;
  return a->equals(*b);
}

// The member templates are defined in this source file, so other files can link only to the
// instances listed here. A further element type has to be added to the list, or its uses fail at
// link time.
#define ARROW_INSTANTIATE(T) template class PrimitiveArray<T>;
ARROW_FOR_EACH_PRIMITIVE_TYPE(ARROW_INSTANTIATE)
#undef ARROW_INSTANTIATE
template class BaseBinaryArray<Utf8Type>;
template class BaseBinaryArray<LargeUtf8Type>;
template class BaseBinaryArray<BinaryType>;
template class BaseBinaryArray<LargeBinaryType>;
template class BaseListArray<ListType>;
template class BaseListArray<LargeListType>;
template class BaseListArray<MapType>;

}  // namespace arrow
