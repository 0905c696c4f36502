/*
 * Packs fixed-width integers into blocks of 1024 values at one bit width per page, and reads
 * ranges of rows back out of such a page. On the write side the encoder checks the block's shape,
 * bounds the width, packs the values and describes the result, taking buffer indices from a
 * counter it shares with its caller. On the read side the factory checks the recorded widths
 * before it builds a scheduler. The scheduler plans reads of whole blocks, unpacks the asked rows
 * once the bytes arrive, and hands them to a decoder that merely slices them.
 */
#include "torvo/encoding/v2/bitpacked.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "torvo/bitpacking/bitpacking.h"

namespace torvo::encoding {

namespace {

using arrow::BufferRef;
using arrow::DataType;
using arrow::TypeId;

// Writer and reader both divide row numbers by this. A block at width w takes 1024 * w / 8 = 128 *
// w bytes, which is the 128 in load and unpack, so the three must change together.
constexpr uint64_t kBlock = 1024;

// Signed and unsigned types share a width because packing works on raw bits. The 0 means "not an
// integer type", and encode refuses it.
uint64_t integer_width(const DataType& type) {
  switch (type.id()) {
    case TypeId::kInt8:
    case TypeId::kUInt8:
      return 8;
    case TypeId::kInt16:
    case TypeId::kUInt16:
      return 16;
    case TypeId::kInt32:
    case TypeId::kUInt32:
      return 32;
    case TypeId::kInt64:
    case TypeId::kUInt64:
      return 64;
    default:
      return 0;
  }
}

// Widths are bounded before a kernel runs (by encode when writing, by bitpacked_scheduler when
// reading), so a refusal from one is reported as internal, not as a corrupt page.
TorvoError kernel_error(const bitpacking::BitpackError& e) {
  return TorvoError::internal(e.message());
}

// Every block goes through one zero-filled scratch block before it is packed, full ones too:
// one loop for aligned and unaligned input, the same bytes either way (the last block's padding
// is zeros as it must be).
template <class U>
Result<BufferRef> pack(const FixedWidthDataBlock& block, uint64_t width) {
  const uint64_t n = block.num_values;
  // Dividing the byte size keeps the test free of overflow, which n * sizeof(U) would not be. The
  // memcpy below relies on it to stay inside the input.
  if (n > block.data.size() / sizeof(U)) {
    return std::unexpected(TorvoError::internal("bit packing input shorter than its values"));
  }
  // Words of U in one packed block: at width 5 in 32-bit words, 1024 * 5 / 32 = 160. The division
  // is exact for each width because 1024 is a multiple of every word size used here.
  const uint64_t words = kBlock * width / (8 * sizeof(U));
  // Rounds up: 1024 values take one block and 1025 take two. No values take none, and the result
  // is an empty buffer.
  const uint64_t blocks = n / kBlock + (n % kBlock != 0);
  std::vector<U> out(blocks * words);
  std::vector<U> scratch(kBlock);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t count = std::min(kBlock, n - b * kBlock);
    // Without this the last block would carry values of the block before it. Of 2500 values the
    // third block holds 452, and the other 572 slots would still show the second block.
    std::fill(scratch.begin(), scratch.end(), U{0});
    std::memcpy(scratch.data(), block.data.data() + b * kBlock * sizeof(U), count * sizeof(U));
    auto st =
        bitpacking::pack_block<U>(width, scratch.data(), kBlock, out.data() + b * words, words);
    if (!st) return std::unexpected(kernel_error(st.error()));
  }
  return arrow::Buffer::from_vector(out);
}

// The value width picks the word type, the packed width only how many bits of it are kept. The
// default case stands for 64, so a width of 0 must have been refused before this call.
Result<BufferRef> pack_any(const FixedWidthDataBlock& block, uint64_t value_width, uint64_t width) {
  switch (value_width) {
    case 8:
      return pack<uint8_t>(block, width);
    case 16:
      return pack<uint16_t>(block, width);
    case 32:
      return pack<uint32_t>(block, width);
    default:
      return pack<uint64_t>(block, width);
  }
}

// Holds values that are already unpacked, so decoding is a bounds check and a slice. Rows are
// counted within the scheduled ranges laid end to end, not within the page: after scheduling
// 10..20 and 50..60, row 10 here is page row 50.
class BitpackedForNonNegPageDecoder final : public PhysicalPageDecoder {
 public:
  BitpackedForNonNegPageDecoder(uint64_t value_bits, BufferRef values, uint64_t rows)
      : value_bits_(value_bits), decoded_values_(std::move(values)), rows_(rows) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // The first test makes the subtraction in the second one sound; comparing rows_to_skip +
    // num_rows instead could wrap.
    if (rows_to_skip > rows_ || num_rows > rows_ - rows_to_skip) {
      return std::unexpected(corrupt_page("rows asked past the scheduled rows of a packed page"));
    }
    const uint64_t b = value_bits_ / 8;
    return fixed_width_block(decoded_values_->slice(static_cast<int64_t>(rows_to_skip * b),
                                                    static_cast<int64_t>(num_rows * b)),
                             value_bits_, num_rows);
  }

 private:
  uint64_t value_bits_;
  BufferRef decoded_values_;
  uint64_t rows_;
};

// Keeps just the two widths and the buffer's place, and scheduling changes none of them, so one
// scheduler can serve many requests.
class BitpackedForNonNegScheduler final : public PageScheduler {
 public:
  BitpackedForNonNegScheduler(uint64_t width, uint64_t value_bits, BufferPosition buffer)
      : compressed_bit_width_(width), uncompressed_bits_per_value_(value_bits), buffer_(buffer) {}

  std::string debug_string() const override {
    return fmt::format(
        "BitpackedForNonNegScheduler {{ compressed_bit_width: {}, uncompressed_bits_per_value: {}, "
        "buffer_offset: {} }}",
        compressed_bit_width_, uncompressed_bits_per_value_, buffer_.position);
  }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    // Unpacking must use the word type the values were packed in. bitpacked_scheduler lets through
    // 8, 16, 32 and 64 only, so the default case is 64.
    switch (uncompressed_bits_per_value_) {
      case 8:
        return load<uint8_t>(ranges, io, top_level_row);
      case 16:
        return load<uint16_t>(ranges, io, top_level_row);
      case 32:
        return load<uint32_t>(ranges, io, top_level_row);
      default:
        return load<uint64_t>(ranges, io, top_level_row);
    }
  }

 private:
  // A run of ranges served by one contiguous read of blocks [first_block, end_block). Groups, byte
  // ranges and returned buffers correspond by index.
  struct Group {
    uint64_t first_block;
    uint64_t end_block;
    std::vector<RowRange> ranges;
  };

  // Whole blocks are read; ranges that share a block share its read. No ranges read nothing and
  // decode no values: the ask is the caller's slip, and an empty answer harms no read, where a
  // stop would end the process over it.
  template <class U>
  PageDecoderFuture load(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                         uint64_t top_level_row) const {
    // At width 3 a block is 384 bytes. This has to match the size that pack writes.
    const uint64_t block_bytes = 128 * compressed_bit_width_;
    // Whole blocks the buffer holds. Ranges are checked against it in blocks, not bytes: rows
    // near 2^64 would wrap both the rounding up to a block and the block's byte offset.
    const uint64_t blocks_held = block_bytes == 0 ? UINT64_MAX : buffer_.size / block_bytes;
    std::vector<Group> groups;
    uint64_t rows = 0;
    for (const auto& r : ranges) {
      if (r.end < r.start) {  // its size would wrap to near 2^64 values
        return PageDecoderFuture::ready(std::unexpected(TorvoError::invalid_input(
            fmt::format("row range {}..{} of a packed page ends before it starts", r.start,
                        r.end))));
      }
      // Skipped before blocks are worked out: the empty range 5..5 would otherwise round out to
      // block 0 and cause a read for no rows.
      if (r.size() == 0) continue;
      rows += r.size();
      const uint64_t first = r.start / kBlock;
      const uint64_t end = r.end / kBlock + (r.end % kBlock != 0 ? 1 : 0);
      if (end > blocks_held) {
        return PageDecoderFuture::ready(std::unexpected(corrupt_page(fmt::format(
            "rows up to {} asked of a packed buffer of {} bytes", r.end, buffer_.size))));
      }
      // Ranges must arrive in ascending order, since a merge moves only end_block and unpack
      // subtracts first_block from later block numbers. For example, 0..10 and 500..1030 cover
      // blocks [0, 1) and [0, 2) and merge into [0, 2). A following 2048..2050 starts at block 2,
      // which is not below 2, so it opens a new group even though the blocks touch.
      if (!groups.empty() && first < groups.back().end_block) {
        groups.back().end_block = std::max(groups.back().end_block, end);
        groups.back().ranges.push_back(r);
      } else {
        groups.push_back({first, end, {r}});
      }
    }
    std::vector<io::ByteRange> bytes;
    for (const auto& g : groups) {
      bytes.push_back({buffer_.position + g.first_block * block_bytes,
                       buffer_.position + g.end_block * block_bytes});
    }
    // The callback takes a copy of the scheduler and owns the groups, so it does not depend on
    // this object or on the caller's ranges still being there when the bytes arrive.
    return read_then(
        io, std::move(bytes), top_level_row,
        [self = *this, groups = std::move(groups), rows](std::vector<arrow::BufferRef> buffers) {
          return self.unpack<U>(groups, rows, buffers);
        });
  }

  // Walks the ranges in the order they were asked, unpacks each block they touch into scratch and
  // appends only the wanted rows. The result therefore holds exactly `rows` values with no gaps.
  template <class U>
  Result<PhysicalPageDecoderRef> unpack(const std::vector<Group>& groups, uint64_t rows,
                                        const std::vector<arrow::BufferRef>& buffers) const {
    const uint64_t block_bytes = 128 * compressed_bit_width_;
    const uint64_t words = kBlock * compressed_bit_width_ / (8 * sizeof(U));
    std::vector<U> out;
    out.reserve(rows);
    std::vector<U> scratch(kBlock);
    std::vector<U> packed(words);
    for (size_t g = 0; g < groups.size(); ++g) {
      // Names the block now in scratch, so neighbouring ranges in one block unpack it once.
      // UINT64_MAX can't be a real block, because row numbers divided by 1024 stay far below it.
      uint64_t current = UINT64_MAX;
      for (const auto& r : groups[g].ranges) {
        for (uint64_t u = r.start; u < r.end;) {
          const uint64_t block = u / kBlock;
          if (block != current) {
            // Copied out first: the file bytes need not be aligned for U.
            std::memcpy(packed.data(),
                        buffers[g]->data() + (block - groups[g].first_block) * block_bytes,
                        block_bytes);
            auto st = bitpacking::unpack_block<U>(compressed_bit_width_, packed.data(), words,
                                                  scratch.data());
            if (!st) return std::unexpected(kernel_error(st.error()));
            current = block;
          }
          // Cuts the copy at the block's end. Range 1000..1030 takes 24 values from slot 1000 of
          // block 0, then 6 values from slot 0 of block 1.
          const uint64_t stop = std::min(r.end, (block + 1) * kBlock);
          out.insert(out.end(), scratch.begin() + static_cast<ptrdiff_t>(u % kBlock),
                     scratch.begin() + static_cast<ptrdiff_t>(u % kBlock + (stop - u)));
          u = stop;
        }
      }
    }
    return std::make_shared<BitpackedForNonNegPageDecoder>(uncompressed_bits_per_value_,
                                                           arrow::Buffer::from_vector(out), rows);
  }

  uint64_t compressed_bit_width_;
  uint64_t uncompressed_bits_per_value_;
  BufferPosition buffer_;
};

// The OR of all values has its top bit where the widest value has it: 5 (0b101) and 8 (0b1000)
// give 0b1101, so 4 bits. U is unsigned, so a negative value shows its sign as the top bit; an
// 8-bit -1 reads as 255 and needs all 8.
template <class U>
uint64_t or_width(const arrow::Array& a) {
  // The raw buffer starts at the unsliced array's first value, so a slice's offset has to be added
  // by hand.
  const U* v = reinterpret_cast<const U*>(a.data()->buffers[1]->data()) + a.offset();
  U acc = 0;
  for (int64_t i = 0; i < a.length(); ++i) {
    // A null slot may hold arbitrary bits, which must not widen the whole page.
    if (a.is_valid(i)) acc |= v[i];
  }
  return acc == 0 ? 0 : static_cast<uint64_t>(std::bit_width(acc));
}

}  // namespace

Result<EncodedArray> BitpackedForNonNegArrayEncoder::encode(DataBlock block, const DataType& type,
                                                            uint32_t* buffer_index) const {
  const uint64_t value_width = integer_width(type);
  if (value_width == 0) {
    return std::unexpected(TorvoError::internal(
        "internal error: entered unreachable code: BitpackedForNonNegArrayEncoder only supports "
        "data types of UInt8, Int8, UInt16, Int16, UInt32, Int32, UInt64, Int64"));
  }
  // A block of nulls has no values to pack. It goes back as it came, and no buffer index is used
  // up.
  if (block.as_all_null()) {
    return EncodedArray{
        std::move(block),
        ArrayEncoding::make(NullableEncoding{NullableEncoding::Mode::kAllNulls, nullptr, nullptr})};
  }
  auto* nb = block.as_nullable();
  const bool nullable = nb != nullptr;
  const FixedWidthDataBlock* values =
      nullable ? (nb->data ? nb->data->as_fixed_width() : nullptr) : block.as_fixed_width();
  // Catches several cases at once: a nullable block without data, data that is not fixed width,
  // and values whose width disagrees with the type. pack_any trusts the type's width, so a
  // mismatch would misread the bytes.
  if (values == nullptr || values->bits_per_value != value_width) {
    return std::unexpected(TorvoError::invalid_input(
        "Bitpacking only supports fixed width data blocks or a nullable data block with fixed "
        "width data block inside or a all null data block"));
  }
  // The width is kept within what a page can record and read back: at least one bit (a width of
  // 0 would write no bits for values that are not all zero) and at most the values' own width
  // (more would only pad every value). The caller chose it from the values, so this changes
  // nothing for a width that fits them.
  const uint64_t width = std::min(std::max<uint64_t>(compressed_bit_width_, 1), value_width);
  // Validity takes its index before the values. With the counter at 3, a nullable block gets
  // validity 3 and values 4, while a block without nulls gets values 3. The refusals above come
  // first and leave the counter untouched.
  const uint32_t validity = nullable ? (*buffer_index)++ : 0;
  const uint32_t index = (*buffer_index)++;
  TRY_ASSIGN(auto packed, pack_any(*values, value_width, width));
  // The block states the packed width and the true value count, while its data is padded to whole
  // blocks: 1025 values at width 3 occupy 768 bytes.
  auto packed_block = fixed_width_block(std::move(packed), width, values->num_values);
  auto description = ArrayEncoding::make(BitpackedForNonNegEncoding{width, value_width, index});
  if (!nullable) return EncodedArray{std::move(packed_block), std::move(description)};
  return EncodedArray{
      nullable_block(std::move(packed_block), nb->nulls.arrow_buffer()),
      ArrayEncoding::make(NullableEncoding{NullableEncoding::Mode::kSomeNulls,
                                           ArrayEncoding::make(FlatEncoding{1, validity, {}}),
                                           std::move(description)})};
}

std::string BitpackedForNonNegArrayEncoder::debug_text() const {
  return fmt::format(
      "BitpackedForNonNegArrayEncoder {{ compressed_bit_width: {}, original_data_type: {} }}",
      compressed_bit_width_, original_data_type_.to_string());
}

// Takes the widest or_width over the arrays, so one width serves them all.
uint64_t non_negative_bit_width(const std::vector<arrow::ArrayRef>& arrays) {
  uint64_t width = 0;
  for (const auto& a : arrays) {
    if (a->length() == 0 || a->null_count() == a->length()) continue;
    // The first array's type decides how every array is read, so all of them must share it.
    switch (integer_width(arrays[0]->type())) {
      case 8:
        width = std::max(width, or_width<uint8_t>(*a));
        break;
      case 16:
        width = std::max(width, or_width<uint16_t>(*a));
        break;
      case 32:
        width = std::max(width, or_width<uint32_t>(*a));
        break;
      default:
        width = std::max(width, or_width<uint64_t>(*a));
    }
  }
  // Empty, all-null and all-zero input would come out as 0, a width that bitpacked_scheduler
  // refuses to read.
  return std::max<uint64_t>(width, 1);
}

// The gate for widths read from a page description: the scheduler's word type and block arithmetic
// depend on both and do not check them again.
Result<PageSchedulerRef> bitpacked_scheduler(const BitpackedForNonNegEncoding& e,
                                             BufferPosition buffer) {
  const uint64_t w = e.uncompressed_bits_per_value;
  if (w != 8 && w != 16 && w != 32 && w != 64) {
    return std::unexpected(TorvoError::invalid_input(
        "BitpackedForNonNegPageDecoder should only has uncompressed_bits_per_value of 8, 16, 32, "
        "or 64"));
  }
  // No value fits in 0 bits: such a page would read back as zeros whatever was written.
  if (e.compressed_bits_per_value == 0 || e.compressed_bits_per_value > w) {
    return std::unexpected(corrupt_page(fmt::format("bit-packed page of {} bits in {}-bit values",
                                                    e.compressed_bits_per_value, w)));
  }
  return std::make_shared<BitpackedForNonNegScheduler>(e.compressed_bits_per_value, w, buffer);
}

}  // namespace torvo::encoding
