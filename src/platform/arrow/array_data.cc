/*
 * Builds array data, slices it, and checks that its buffers, children and dictionary agree with
 * its type. ArrayData::make assembles an object through make_unchecked and then runs validate_impl
 * in full mode, so a failed check comes back as an error instead of an array. validate_impl works
 * from cheap facts to costly ones: lengths and buffer sizes first, then children and type-specific
 * limits, and last the passes that read slot contents. The order matters, because the later passes
 * index buffers without testing sizes again. It then calls itself on the dictionary and the
 * children.
 */
#include "platform/arrow/array_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/arrow/type_traits.h"
#include "platform/arrow/utf8.h"

namespace arrow {
namespace {

// Returns the bare std::unexpected rather than a Result, so the same helper serves functions that
// return Result<void> and Result<ArrayDataRef>.
std::unexpected<ArrowError> invalid(std::string message) {
  return fail(ArrowError::invalid_argument(std::move(message)));
}

// Nulls in the range [offset, offset + length). The Null type has no bitmap yet counts as all
// null, so it is handled before the missing-bitmap case, which means all valid. The bitmap must
// already be known to hold offset + length bits, since nothing is checked here.
int64_t count_nulls(const ArrayData& d) {
  if (d.type.id() == TypeId::kNull) return d.length;
  const uint8_t* v = d.validity_data();
  if (v == nullptr) return 0;
  return d.length - bit_util::count_set_bits(v, d.offset, d.length);
}

bool has_validity_slot(TypeId id) {
  return id != TypeId::kNull && id != TypeId::kUnion && id != TypeId::kRunEndEncoded;
}

// An absent buffer or a slot past the end counts as 0 bytes, so callers can compare sizes without
// a separate null test.
int64_t buffer_size(const ArrayData& d, size_t i) {
  return i < d.buffers.size() && d.buffers[i] ? d.buffers[i]->size() : 0;
}

// Offsets of slots [offset, offset + length] for variable-size layouts.
template <class O>
Result<void> check_offsets(const ArrayData& d, int64_t limit, const char* what, bool full) {
  // One past the last slot, counted from the start of the buffer and not from the array offset.
  const int64_t end = d.offset + d.length;  // the caller has checked that this fits
  if (d.length == 0 && buffer_size(d, 1) == 0) return {};  // tolerated: no offsets at all
  int64_t need = 0;
  // N slots need N + 1 offsets. With offset 2, length 3 and 32-bit offsets, end is 5 and need is 6
  // x 4 = 24 bytes. INT64_MAX is tested first because end + 1 would itself overflow.
  if (end == INT64_MAX || __builtin_mul_overflow(end + 1, static_cast<int64_t>(sizeof(O)), &need)) {
    return invalid(fmt::format("{} array of length {} needs more offsets than fit in 64 bits",
                               d.type.to_string(), d.length));
  }
  if (buffer_size(d, 1) < need) {
    return invalid(fmt::format("{} array of length {} needs {} offsets, buffer holds {} bytes",
                               d.type.to_string(), d.length, end + 1, buffer_size(d, 1)));
  }
  // Here need is at least one offset, so passing the size test also proves that the buffer is not
  // null.
  const O* off = d.buffers[1]->data_as<O>();
  const int64_t first = static_cast<int64_t>(off[d.offset]);
  const int64_t last = static_cast<int64_t>(off[end]);
  // Checking the two ends is enough in the cheap mode to bound the range as a whole. Offsets in
  // between may still be out of order until the full pass below.
  if (first < 0 || first > last || last > limit) {
    return invalid(fmt::format("{} offsets [{}, {}] out of bounds of the {} of length {}",
                               d.type.to_string(), first, last, what, limit));
  }
  // Once the offsets are known not to decrease, each one lies between first and last, so each slot
  // lies within the limit as well. check_utf8 relies on this when it reads the data.
  if (full) {
    for (int64_t i = d.offset; i < end; ++i) {
      if (off[i] > off[i + 1]) {
        return invalid(fmt::format("{} offsets are not monotonic at slot {}: {} > {}",
                                   d.type.to_string(), i - d.offset, static_cast<int64_t>(off[i]),
                                   static_cast<int64_t>(off[i + 1])));
      }
    }
  }
  return {};
}

// Must run after check_offsets in full mode, because it uses the offsets as they are. Validity is
// not consulted: bytes under a null slot must be valid UTF-8 too, as the range is tested as one
// piece.
template <class O>
Result<void> check_utf8(const ArrayData& d) {
  if (d.length == 0 || buffer_size(d, 1) == 0) return {};
  const O* off = d.buffers[1]->data_as<O>();
  // With no data buffer the limit given to check_offsets was 0, so the offsets in the range are
  // all 0 and there is no text to test.
  const uint8_t* data = d.buffers[2] ? d.buffers[2]->data() : nullptr;
  const int64_t first = static_cast<int64_t>(off[d.offset]);
  const int64_t last = static_cast<int64_t>(off[d.offset + d.length]);
  // Whole range first (fast), then every offset at the start of a character (valid bytes cut
  // inside a character make two invalid strings); only on failure find the slot, so the message
  // can name it.
  if (data == nullptr) return {};
  // The bytes C3 A9 form one valid character, but offsets 0, 1, 2 split it into two broken
  // strings. The whole-range test accepts them; the loop then finds A9 at offset 1, and A9 & C0 is
  // 80, the mark of a continuation byte.
  if (validate_utf8(data + first, last - first)) {
    bool cut = false;
    for (int64_t i = 1; i < d.length && !cut; ++i) {
      const int64_t at = static_cast<int64_t>(off[d.offset + i]);
      // An offset equal to last may point just past the buffer, so the bounds are tested before
      // data[at] is read. Empty strings repeat an offset, which is harmless here.
      cut = at > first && at < last && (data[at] & 0xC0) == 0x80;
    }
    if (!cut) return {};
  }
  // Reached only when a quick test has failed. The index reported is relative to the array offset,
  // while s and e are positions in the data buffer.
  for (int64_t i = 0; i < d.length; ++i) {
    const int64_t s = static_cast<int64_t>(off[d.offset + i]);
    const int64_t e = static_cast<int64_t>(off[d.offset + i + 1]);
    if (!validate_utf8(data + s, e - s)) {
      return invalid(fmt::format("Invalid UTF8 sequence at string index {} ({}..{})", i, s, e));
    }
  }
  // Valid strings joined together are valid, so the loop above is expected to find the slot; this
  // return keeps the failure an error in any case.
  return invalid("Invalid UTF8 sequence");
}

// Views: inline up to 12 bytes, else (prefix, buffer index, offset) into a data buffer.
Result<void> check_views(const ArrayData& d) {
  // May be null for an empty array, in which case the loop below does not run.
  const auto* views = d.buffers[1] ? d.buffers[1]->data() : nullptr;
  // Slots 0 and 1 hold the validity and the views, so the buffer index in a view counts from slot
  // 2. The subtraction needs the buffer count check in validate_impl to have passed.
  const size_t data_buffers = d.buffers.size() - 2;
  for (int64_t i = 0; i < d.length; ++i) {
    // Views under null slots are skipped, so their 16 bytes may hold anything.
    if (!d.is_valid(i)) continue;
    const uint8_t* v = views + (d.offset + i) * 16;
    int32_t len, index, off;
    // memcpy reads the fields without assuming that the view is aligned for int32_t.
    std::memcpy(&len, v, 4);
    if (len < 0) return invalid(fmt::format("View at slot {} has a negative length {}", i, len));
    // A view has 16 bytes, 4 of them the length, which leaves 12 for the string itself. Length 12
    // is still inline; length 13 refers to a data buffer.
    if (len <= 12) {
      if (d.type.id() == TypeId::kUtf8View && !validate_utf8(v + 4, len)) {
        return invalid(fmt::format("Invalid UTF8 sequence at string index {}", i));
      }
      continue;
    }
    std::memcpy(&index, v + 8, 4);
    std::memcpy(&off, v + 12, 4);
    // The tests run left to right: the index must be proved in range before it selects a buffer,
    // and the buffer must exist before its size is read. The sum is taken in 64 bits, since two
    // large int32_t values would overflow.
    if (index < 0 || static_cast<size_t>(index) >= data_buffers || !d.buffers[2 + index] ||
        off < 0 || off + static_cast<int64_t>(len) > d.buffers[2 + index]->size()) {
      return invalid(fmt::format("View at slot {} points outside its data buffers", i));
    }
    // The length is above 12 here and the range is in bounds, so 4 bytes can be read on both
    // sides. A stale prefix would make comparisons that look at the prefix first disagree with the
    // data.
    if (std::memcmp(v + 4, d.buffers[2 + index]->data() + off, 4) != 0) {
      return invalid(fmt::format("View at slot {} has a prefix that differs from its data", i));
    }
    if (d.type.id() == TypeId::kUtf8View &&
        !validate_utf8(d.buffers[2 + index]->data() + off, len)) {
      return invalid(fmt::format("Invalid UTF8 sequence at string index {}", i));
    }
  }
  return {};
}

// Also rejects a null child, so the checks that follow in validate_impl can dereference children
// freely.
Result<void> check_child_type(const ArrayData& d, size_t i, const DataType& expected) {
  const auto& child = d.children[i];
  if (!child) return invalid(fmt::format("{} array has a missing child {}", d.type.to_string(), i));
  if (!(child->type == expected)) {
    return invalid(fmt::format("{} array child {} has type {}, expected {}", d.type.to_string(), i,
                               child->type.to_string(), expected.to_string()));
  }
  return {};
}

// Relies on validate_impl having checked that the key type is an integer, that the dictionary is
// present and that the keys buffer is large enough. Keys under null slots are ignored.
Result<void> check_dictionary_keys(const ArrayData& d) {
  if (d.length == 0) return {};  // the keys buffer may be absent
  const int64_t n = d.dictionary->length;
  Result<void> out;
  visit_integer(d.type.dictionary_key_type().id(), [&]<class K>() {
    // The array offset is applied to the pointer here, so keys[i] and is_valid(i) refer to the
    // same slot.
    const K* keys = d.buffers[1]->data_as<K>() + d.offset;
    for (int64_t i = 0; i < d.length; ++i) {
      if (!d.is_valid(i)) continue;
      const K k = keys[i];
      // Negative keys wrap to huge unsigned values, so one comparison covers both ends.
      if (static_cast<uint64_t>(static_cast<int64_t>(k)) >= static_cast<uint64_t>(n) ||
          (sizeof(K) == 8 && static_cast<uint64_t>(k) > static_cast<uint64_t>(INT64_MAX))) {
        // The return below leaves only the lambda, so the error travels out through this captured
        // variable. For example, an int8 key of -1 widens to -1 in 64 bits, becomes 2^64 - 1 as
        // unsigned, and fails against a dictionary of any valid length.
        out =
            invalid(fmt::format("Dictionary key {} at slot {} is outside the dictionary of {} "
                                "values",
                                static_cast<int64_t>(k), i, n));
        return;
      }
    }
  });
  return out;
}

// With full false no slot contents are read apart from the first and last offsets of variable-size
// layouts. With full true the contents are checked too, and the flag is passed on to the
// dictionary and the children.
Result<void> validate_impl(const ArrayData& d, bool full) {
  const DataType& t = d.type;
  if (d.length < 0) return invalid(fmt::format("Array length is negative: {}", d.length));
  if (d.offset < 0) return invalid(fmt::format("Array offset is negative: {}", d.offset));
  int64_t end = 0;
  // The size checks below are all based on end, so the sum must be known to fit before it is used.
  if (__builtin_add_overflow(d.offset, d.length, &end)) {
    return invalid(fmt::format("Array offset {} plus length {} overflows 64 bits", d.offset,
                               d.length));
  }
  const DataTypeLayout layout = t.layout();
  const size_t want = layout.buffers.size();
  // Variadic layouts may have more buffers than the layout lists, but not fewer. This comes before
  // any access to d.buffers by index.
  if (layout.variadic ? d.buffers.size() < want : d.buffers.size() != want) {
    return invalid(fmt::format("Expected {} buffers in array of type {}, got {}", want,
                               t.to_string(), d.buffers.size()));
  }
  if (d.null_count < 0 || d.null_count > d.length) {
    return invalid(fmt::format("Null count {} out of range for an array of length {}", d.null_count,
                               d.length));
  }
  if (has_validity_slot(t.id())) {
    if (d.buffers[0]) {
      // The bitmap must reach the end of the slice, not just cover length bits: offset 6 and
      // length 5 need 11 bits, which is 2 bytes.
      if (d.buffers[0]->size() < bit_util::bytes_for_bits(end)) {
        return invalid(fmt::format("Validity bitmap of {} bytes is too small for {} slots",
                                   d.buffers[0]->size(), end));
      }
    } else if (d.null_count != 0) {
      // A missing bitmap means that all slots are valid, so a non-zero count contradicts it.
      return invalid(fmt::format("Array of type {} has {} nulls but no validity bitmap",
                                 t.to_string(), d.null_count));
    }
  } else if (!d.buffers.empty() && d.buffers[0]) {
    return invalid(fmt::format("Array of type {} cannot have a validity bitmap", t.to_string()));
  }
  if (t.id() != TypeId::kDictionary && d.dictionary) {
    return invalid(fmt::format("Array of type {} cannot have a dictionary", t.to_string()));
  }
  // Fixed-size buffers must hold every slot up to offset + length.
  for (size_t i = 1; i < want; ++i) {
    // Slot 0 was handled above, which is why the loop starts at 1.
    const BufferSpec& spec = layout.buffers[i];
    int64_t need = 0;
    if (spec.kind == BufferSpec::kBitmap) need = bit_util::bytes_for_bits(end);
    // These layouts hold end + 1 offsets rather than end values, and an empty array may omit them,
    // so the plain size rule would be wrong for them.
    if (spec.kind == BufferSpec::kFixedWidth &&
        (t.is_binary_like() || t.id() == TypeId::kList || t.id() == TypeId::kLargeList ||
         t.id() == TypeId::kMap)) {
      continue;  // offsets: checked below
    }
    if (spec.kind == BufferSpec::kFixedWidth &&
        __builtin_mul_overflow(end, static_cast<int64_t>(spec.byte_width), &need)) {
      return invalid(fmt::format("Buffer {} of array of type {} would need {} x {} bytes, past 64 bits",
                                 i, t.to_string(), end, spec.byte_width));
    }
    // A need of 0 lets an empty array at offset 0 leave out its buffers. With length 0 but a
    // non-zero offset, the skipped slots must still be present.
    if (need > 0 && buffer_size(d, i) < need) {
      return invalid(fmt::format("Buffer {} of array of type {} holds {} bytes, needs {}", i,
                                 t.to_string(), buffer_size(d, i), need));
    }
  }

  size_t want_children = 0;
  // Lists have a single child whatever their offset width, while structs, unions and run-end
  // encoded arrays have one for each field of the type. Other types must have none.
  switch (t.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kFixedSizeList:
    case TypeId::kMap:
    case TypeId::kListView:
    case TypeId::kLargeListView:
      want_children = 1;
      break;
    case TypeId::kStruct:
    case TypeId::kUnion:
    case TypeId::kRunEndEncoded:
      want_children = t.fields().size();
      break;
    default:
      break;
  }
  if (d.children.size() != want_children) {
    return invalid(fmt::format("Expected {} child arrays in array of type {}, got {}",
                               want_children, t.to_string(), d.children.size()));
  }
  for (size_t i = 0; i < want_children; ++i)
    TRY(check_child_type(d, i, t.field(static_cast<int>(i)).type()));

  switch (t.id()) {
    case TypeId::kUtf8:
    case TypeId::kBinary:
      // The limit is the data size in bytes, so the last offset may equal it but not exceed it.
      TRY(check_offsets<int32_t>(d, buffer_size(d, 2), "data buffer", full));
      if (full && t.id() == TypeId::kUtf8) TRY(check_utf8<int32_t>(d));
      break;
    case TypeId::kLargeUtf8:
    case TypeId::kLargeBinary:
      TRY(check_offsets<int64_t>(d, buffer_size(d, 2), "data buffer", full));
      if (full && t.id() == TypeId::kLargeUtf8) TRY(check_utf8<int64_t>(d));
      break;
    case TypeId::kList:
    case TypeId::kMap:
      // List offsets count child slots, not bytes, so the limit is the child's logical length.
      TRY(check_offsets<int32_t>(d, d.children[0]->length, "child array", full));
      break;
    case TypeId::kLargeList:
      TRY(check_offsets<int64_t>(d, d.children[0]->length, "child array", full));
      break;
    case TypeId::kFixedSizeList: {
      if (t.list_size() < 0) {
        return invalid(fmt::format("Fixed size list size is negative: {}", t.list_size()));
      }
      int64_t need = 0;
      // The child is not sliced along with the parent, so it must cover the skipped lists too.
      // With offset 2, length 3 and list size 4, end is 5 and the child needs 20 values.
      if (__builtin_mul_overflow(end, static_cast<int64_t>(t.list_size()), &need)) {
        return invalid(fmt::format("{} lists of size {} hold more values than fit in 64 bits", end,
                                   t.list_size()));
      }
      if (d.children[0]->length < need) {
        return invalid(fmt::format(
            "Values length {} is less than the length ({}) multiplied by the value size ({}) "
            "for {}",
            d.children[0]->length, end, t.list_size(), t.to_string()));
      }
      break;
    }
    case TypeId::kStruct:
      for (size_t i = 0; i < d.children.size(); ++i) {
        // The parent's offset applies to the children at read time, so each child must reach end
        // and not just length.
        if (d.children[i]->length < end) {
          return invalid(fmt::format(
              "Struct child array #{} has length smaller than expected for struct array ({} < {})",
              i, d.children[i]->length, end));
        }
      }
      break;
    case TypeId::kFixedSizeBinary:
      // A negative size would not be caught by the buffer loop above if it led to a negative need,
      // since only needs above 0 are compared there.
      if (t.byte_width() < 0) {
        return invalid(fmt::format("Fixed size binary width is negative: {}", t.byte_width()));
      }
      break;
    case TypeId::kDictionary:
      // Must hold before check_dictionary_keys dispatches on the key type.
      if (!t.dictionary_key_type().is_integer()) {
        return invalid(fmt::format("Dictionary key type must be an integer, got {}",
                                   t.dictionary_key_type().to_string()));
      }
      if (!d.dictionary) return invalid("Dictionary array has no dictionary");
      if (!(d.dictionary->type == t.dictionary_value_type())) {
        return invalid(fmt::format("Dictionary of type {} does not match the value type {}",
                                   d.dictionary->type.to_string(),
                                   t.dictionary_value_type().to_string()));
      }
      break;
    case TypeId::kTime32:
      if (t.time_unit() != TimeUnit::kSecond && t.time_unit() != TimeUnit::kMillisecond) {
        return invalid(fmt::format("Invalid unit for {}", t.to_string()));
      }
      break;
    case TypeId::kTime64:
      if (t.time_unit() != TimeUnit::kMicrosecond && t.time_unit() != TimeUnit::kNanosecond) {
        return invalid(fmt::format("Invalid unit for {}", t.to_string()));
      }
      break;
    default:
      break;
  }

  if (full) {
    // Reading the bitmap is possible here because its size was checked against end above.
    const int64_t counted = count_nulls(d);
    if (counted != d.null_count) {
      return invalid(fmt::format("Null count {} does not match the {} nulls in the bitmap",
                                 d.null_count, counted));
    }
    if (t.id() == TypeId::kUtf8View || t.id() == TypeId::kBinaryView) TRY(check_views(d));
    if (t.id() == TypeId::kDictionary) {
      // Needs only the dictionary's length, so it can run before the dictionary itself is
      // validated on the next line.
      TRY(check_dictionary_keys(d));
      TRY(validate_impl(*d.dictionary, true));
    }
    // A child is validated over its own whole range, including values that no slot of the parent
    // refers to.
    for (const auto& c : d.children) TRY(validate_impl(*c, true));
  } else {
    // The dictionary was found to be non-null in the switch above.
    if (t.id() == TypeId::kDictionary) TRY(validate_impl(*d.dictionary, false));
    for (const auto& c : d.children) TRY(validate_impl(*c, false));
  }
  return {};
}

}  // namespace

// The buffer must not be null. The nulls are counted into a local first, because the return
// statement moves the buffer away.
NullBuffer NullBuffer::make(BufferRef buffer, int64_t offset, int64_t length) {
  const int64_t nulls = length - bit_util::count_set_bits(buffer->data(), offset, length);
  return {std::move(buffer), offset, length, nulls};
}

NullBuffer NullBuffer::from_bools(const std::vector<bool>& valid) {
  BooleanBufferBuilder b(static_cast<int64_t>(valid.size()));
  for (bool v : valid) b.append(v);
  return make(b.finish(), 0, static_cast<int64_t>(valid.size()));
}

// At offset 0 the shared buffer is returned as it is, so it may contain bits beyond length_.
// Callers must keep using the length and not the buffer size.
BufferRef NullBuffer::rebased_buffer() const {
  if (offset_ == 0) return buffer_;
  return bit_util::copy_bitmap_to_buffer(bits_, offset_, length_);
}

Result<ArrayDataRef> ArrayData::make(DataType type, int64_t length, std::vector<BufferRef> buffers,
                                     std::vector<ArrayDataRef> children, ArrayDataRef dictionary,
                                     int64_t offset) {
  // Tested before anything else because the null count below is taken before validation runs, and
  // it would use these values as bit positions.
  if (length < 0 || offset < 0) {
    return invalid(
        fmt::format("Array length {} and offset {} must not be negative", length, offset));
  }
  for (const auto& c : children) {
    if (!c) return invalid("Array has a missing child");
  }
  // Count nulls only from a bitmap known to be large enough; validation reports the rest.
  const bool countable = type.id() == TypeId::kNull ||
                         (!buffers.empty() && buffers[0] &&
                          buffers[0]->size() >= bit_util::bytes_for_bits(offset + length));
  // An absent bitmap gets a count of 0, which is exact. For one that is too small, 0 is a
  // placeholder, and the size check in validate_full rejects the array.
  ArrayDataRef d = make_unchecked(std::move(type), length, std::move(buffers), std::move(children),
                                  std::move(dictionary), offset, countable ? kUnknownNullCount : 0);
  TRY(d->validate_full());
  return d;
}

ArrayDataRef ArrayData::make_unchecked(DataType type, int64_t length,
                                       std::vector<BufferRef> buffers,
                                       std::vector<ArrayDataRef> children, ArrayDataRef dictionary,
                                       int64_t offset, int64_t null_count) {
  auto d = std::make_shared<ArrayData>();
  d->type = std::move(type);
  d->length = length;
  d->offset = offset;
  d->buffers = std::move(buffers);
  d->children = std::move(children);
  d->dictionary = std::move(dictionary);
  // Comes last because count_nulls reads the type, range and buffers set above. When it has to
  // count, the bitmap must cover offset + length bits; a count passed in is taken as given.
  d->null_count = null_count == kUnknownNullCount ? count_nulls(*d) : null_count;
  return d;
}

// Buffers, children and dictionary are shared, and only the offset, length and null count change.
// On an array with offset 3 and length 10, slice(4, 20) clamps the length to 6 and gives offset 7;
// slice(12, 5) gives an empty array.
ArrayDataRef ArrayData::slice(int64_t off, int64_t len) const {
  off = std::clamp<int64_t>(off, 0, length);
  len = std::clamp<int64_t>(len, 0, length - off);
  auto d = std::make_shared<ArrayData>(*this);
  d->offset = offset + off;
  d->length = len;
  // The first three cases know the count without reading bits: slices of an all-null or null-free
  // array stay so. Only a mixed array pays for a recount over its new range.
  if (type.id() == TypeId::kNull) {
    d->null_count = len;
  } else if (null_count == 0) {
    d->null_count = 0;
  } else if (null_count == length && validity_data() != nullptr) {
    d->null_count = len;
  } else {
    d->null_count = count_nulls(*d);
  }
  return d;
}

Result<void> ArrayData::validate() const { return validate_impl(*this, false); }
Result<void> ArrayData::validate_full() const { return validate_impl(*this, true); }

// The result shares the bitmap and keeps the array's bit offset. The Null type has no bitmap to
// share, so one with all bits clear is built on each call, except for an empty array.
std::optional<NullBuffer> ArrayData::nulls() const {
  if (type.id() == TypeId::kNull) {
    return length == 0 ? std::nullopt : std::optional<NullBuffer>(NullBuffer::all_null(length));
  }
  if (null_count == 0 || validity_data() == nullptr) return std::nullopt;
  return NullBuffer(buffers[0], offset, length, null_count);
}

}  // namespace arrow
