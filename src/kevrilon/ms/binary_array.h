// Binary data arrays of mzML: base64 text, optionally zlib-compressed, holding little-endian
// numbers. Both fragment parsers collect a <binaryDataArray> into a BinaryArrayState and decode it
// at its end tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kevrilon/ms/mzml_error.h"
#include "platform/runtime/thread_pool.h"

namespace kevrilon::ms {

// Which row field an array feeds: none (not kept), first (m/z or time) or intensity.
enum class ArrayKind : uint8_t { kNone, kFirst, kIntensity };

struct BinaryArrayState {
  std::string text;  // collected base64 text, trimmed piece by piece
  // The text when it came as one piece in memory that outlives the array's close (the fragment's
  // own buffer), not copied into `text`, which is then empty.
  std::string_view held;
  // The held text lies in bytes that may be written (a fragment parsed in place):
  // close_array_into decodes it there.
  bool held_is_writable = false;
  std::optional<std::string> codec;  // accession of a compression the reader refuses
  bool zlib = false;
  bool integer = false;  // the numbers are integers of `precision` bits
  ArrayKind kind = ArrayKind::kNone;
  uint8_t precision = 0;  // 0 = undeclared, read as 64
  double scale = 1.0;     // factor to the stored unit (time arrays: to seconds)
  // Values the document declares for the array; bounds the zlib output.
  std::optional<uint64_t> declared_length;
};

// The decoded bytes of one array, valid until the next decode with the same scratch.
struct DecodedArray {
  ArrayKind kind = ArrayKind::kNone;
  uint8_t precision = 64;
  bool integer = false;
  double scale = 1.0;
  std::span<const uint8_t> bytes;
};

// Large blocks of a parse (a file read whole, an array's decoded and inflated bytes) are mapped
// on their own and advised for 2 MiB pages: the first touch of fresh memory costs a page fault
// per 4 KiB otherwise, which for a few MiB took longer than decoding them. A block of at least
// kLargeBlockBytes takes whole 2 MiB pages (on small pages where the system has none to give).
inline constexpr size_t kLargeBlockBytes = size_t{1} << 20;
// `bytes` of fresh memory on whole 2 MiB pages; throws std::bad_alloc when refused.
void* allocate_large_block(size_t bytes);
// Frees a block of allocate_large_block(bytes).
void free_large_block(void* block, size_t bytes) noexcept;

// Fresh memory of kFaultedInBytes or more on small pages (a long array's values, a file of a
// few hundred KiB read whole) has its whole pages faulted in by one call before it is written:
// about half the cost of a fault per 4 KiB page as each is first written. fault_in does that for
// [data, data + bytes); the contents stay as they are, and where the system cannot, the pages
// fault as they are written.
inline constexpr size_t kFaultedInBytes = size_t{64} << 10;
void fault_in(void* data, size_t bytes) noexcept;
// fault_in for memory that is often taken again after a free, and so resident already (a batch's
// column values in what the file read whole left): only the pages not resident yet are populated.
// Populating a resident page still walks it, about a third of a fresh page's cost, while asking
// which pages are resident is one more system call (about as much as populating 15 to 30 resident
// pages), so memory that is almost always fresh goes through fault_in.
void fault_in_absent(void* data, size_t bytes) noexcept;

// One block of allocate_large_block, owned.
class LargeBlock {
 public:
  explicit LargeBlock(size_t bytes)
      : data_(static_cast<char*>(allocate_large_block(bytes))), size_(bytes) {}
  LargeBlock(LargeBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeBlock& operator=(LargeBlock&&) = delete;
  ~LargeBlock() { free_large_block(data_, size_); }

  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t size_;
};

// Allocates like std::allocator, but a value grown into place without an initial value is left
// unset instead of zeroed: decoded and inflated bytes are written over at once. Large blocks
// come from allocate_large_block.
template <class T>
struct NoFillAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoFillAllocator<U>;
  };
  NoFillAllocator() = default;
  template <class U>
  NoFillAllocator(const NoFillAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n >= kLargeBlockBytes / sizeof(T)) {
      if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
      return static_cast<T*>(allocate_large_block(n * sizeof(T)));
    }
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n >= kLargeBlockBytes / sizeof(T)) {
      free_large_block(p, n * sizeof(T));
    } else {
      std::allocator<T>::deallocate(p, n);
    }
  }
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// Bytes that a resize leaves unset.
using ByteBuffer = std::vector<uint8_t, NoFillAllocator<uint8_t>>;

// Buffers reused from one array to the next.
struct DecodeScratch {
  ByteBuffer decoded;
  ByteBuffer inflated;
};

// Back to the initial state, keeping the text buffer's room for the next array.
void reset_array(BinaryArrayState& state);

// Applies an encoding parameter of a <binaryDataArray> (number type, zlib, a refused compression);
// false when the accession is none of them.
bool apply_encoding_param(std::string_view accession, BinaryArrayState& state);

// Appends one text piece of <binary> (already unescaped) without its surrounding white space.
// A first piece that `outlives_close` is only pointed to, not copied, until another one comes.
void collect_text(BinaryArrayState& state, std::string_view piece, bool outlives_close = false);

// Decodes a closed array: nullopt when it is of a kind the row does not keep. A refused
// compression fails before the kind is looked at. A long text is decoded on `pool` when given.
MzmlResult<std::optional<DecodedArray>> close_array(BinaryArrayState& state,
                                                    DecodeScratch& scratch,
                                                    runtime::ThreadPool* pool = nullptr);

// close_array, then the values of a kept array into `mz` (kind first, as to_float64_values) or
// `intensity` (as to_float32_values): the same values and the same failures. A zlib stream of
// numbers already of the values' width, whose declared length sizes it, is inflated straight
// into the values instead of through `scratch`. The array's bytes are not handed back. A text
// decoded on this thread is decoded where it lies rather than into `scratch`: the state's own
// copy always, a held text when the state's `held_is_writable`; the text is spent then.
MzmlResult<std::optional<DecodedArray>> close_array_into(BinaryArrayState& state,
                                                         DecodeScratch& scratch,
                                                         std::vector<double>& mz,
                                                         std::vector<float>& intensity,
                                                         runtime::ThreadPool* pool = nullptr);

// close_array then to_float32_values in one step, for arrays long enough that their bytes matter
// (a chromatogram has a point per spectrum of its run): the base64 is decoded where its text lies
// and a zlib stream is inflated and converted a window at a time, so the values are the only copy
// of the array beside its text. The same values and the same failures; false when the array is
// of a kind the row does not keep. The state's text is spent, and so is a held text when
// `held_is_writable` (it lies in the caller's own bytes): it is decoded there, not in a copy.
MzmlResult<bool> close_array_as_floats(BinaryArrayState& state, std::vector<float>& out,
                                       bool held_is_writable = false);

// Strict base64 (standard alphabet, canonical '=' padding, zero unused bits) into `out`. A long
// text is decoded piece by piece on `pool` when given: the same bytes and the same failure.
MzmlResult<void> decode_base64(std::string_view text, ByteBuffer& out,
                               runtime::ThreadPool* pool = nullptr);

// One complete zlib stream (bytes after its end are ignored) into `out`; output beyond `limit`
// bytes is a malformed array rather than memory spent on a hostile stream. `expected`, the size
// the document declares, sizes the output once instead of growing it by doubling (a guess only:
// any size inflates alike).
MzmlResult<void> inflate_zlib(std::span<const uint8_t> in, ByteBuffer& out, size_t limit = SIZE_MAX,
                              size_t expected = 0);

// The most bytes an array may inflate to: twice its declared values at `precision` bits, plus
// 64 KiB of slack; 64 MiB when the document declares no length. Never more than a deflate stream
// of `compressed_bytes` can produce (about 1,032 times its size), whatever length is declared.
inline constexpr size_t kMaxDeflateRatio = 1032;
size_t inflate_limit(std::optional<uint64_t> declared_length, uint8_t precision,
                     size_t compressed_bytes = SIZE_MAX);

// Numbers of the decoded bytes in the target width, times the array's scale; the byte count must
// be a multiple of the stored width.
MzmlResult<void> to_float64_values(const DecodedArray& array, std::vector<double>& out);
MzmlResult<void> to_float32_values(const DecodedArray& array, std::vector<float>& out);

}  // namespace kevrilon::ms
