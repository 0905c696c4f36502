// Internal building blocks of the selection kernels (take, filter, interleave, concat).
//
// Main entry points (namespace arrow::compute::internal):
//   Piece{source, start, length}: `length` consecutive slots of sources[source] from logical
//     slot `start`; source kNullSource stands for `length` null slots.
//   push_piece(pieces, piece): appends, merging with the previous piece when contiguous.
//   gather(type, sources, pieces): one new array holding the pieces in order, in the standard
//     layout (offsets rebased from 0, fresh validity). Works for every supported type, nested
//     included; dictionaries of different sources are merged (used values only, deduplicated)
//     and keys remapped, failing with a dictionary-key-overflow error when the merged
//     dictionary does not fit the key type.
//   OutputBuffer: an uninitialised aligned allocation to fill before sharing it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/arrow/array_data.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"
#include "platform/arrow/type.h"

namespace arrow::compute::internal {

inline constexpr int32_t kNullSource = -1;

struct Piece {
  int32_t source;
  int64_t start;
  int64_t length;
};

inline void push_piece(std::vector<Piece>& pieces, Piece p) {
  if (p.length == 0) return;
  if (!pieces.empty()) {
    Piece& last = pieces.back();
    if (last.source == p.source &&
        (p.source == kNullSource || last.start + last.length == p.start)) {
      last.length += p.length;
      return;
    }
  }
  pieces.push_back(p);
}

Result<ArrayDataRef> gather(const DataType& type, std::span<const ArrayData* const> sources,
                            std::span<const Piece> pieces);

// Aligned allocation of `size` bytes whose contents start uninitialised (the padding past
// `size` is zeroed). Write through data(), then share with finish().
class OutputBuffer {
 public:
  explicit OutputBuffer(int64_t size);
  uint8_t* data() { return data_; }
  template <class T>
  T* data_as() {
    return reinterpret_cast<T*>(data_);
  }
  BufferRef finish() { return std::move(buffer_); }

 private:
  uint8_t* data_;
  BufferRef buffer_;
};

// A bitmap of `length` bits, all cleared, to fill before sharing.
OutputBuffer zeroed_bitmap(int64_t length);

// Built-in integers of at most 64 bits (not bool, and not the 128-bit decimal storage, which
// some standard library modes count as integral).
template <class C>
constexpr bool kSmallInteger =
    std::is_integral_v<C> && !std::is_same_v<C, bool> && !std::is_same_v<C, __int128> &&
    !std::is_same_v<C, unsigned __int128>;

// Error for a type the kernels do not handle (the type-only kinds).
ArrowError unsupported_type(std::string_view kernel, const DataType& type);

}  // namespace arrow::compute::internal
