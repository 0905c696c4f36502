/*
 * Reads values stored back to back in a bit stream, with no blocks or padding between them. The
 * scheduler turns each row range into a byte range plus the bit positions at which the rows start
 * and end. When the bytes arrive they are paired with those positions as pieces and kept, still
 * packed, in a page decoder. Unpacking happens on each decode call, which walks the pieces in
 * order as if they were one run of rows. The widths are checked both when a scheduler is made and
 * when bits are decoded, as decoding can also be called directly.
 */
#include "torvo/encoding/v2/bitpacked_stream.h"

#include <fmt/format.h>

#include "torvo/encoding/v2/page_data.h"
#include "torvo/encoding/v2/page_schedulers_internal.h"

namespace torvo::encoding {
namespace {

// Stored values of 1 to 64 bits, read into values of any whole number of bytes at least as wide.
// An output narrower than the stored values is refused: each value's bits would run into the
// next value's output and past the end of the last one.
bool bit_stream_widths_ok(uint64_t bits, uint64_t out_bits) {
  return bits != 0 && bits <= 64 && out_bits % 8 == 0 && out_bits >= bits;
}

// Counts the whole values in a piece by taking off the bits before the first value and the unused
// bits of the last byte. Two bytes with start bit 3 and end bits 1, at 3 bits a value, leave 16 -
// 3 - 7 = 6 bits, so 2 values.
uint64_t piece_values(const BitStreamPiece& p, uint64_t bits) {
  const uint64_t total = 8 * static_cast<uint64_t>(p.bytes->size());
  const uint64_t tail = p.end_bits ? 8 - *p.end_bits : 0;
  // A piece shorter than its own margins counts as empty; the subtraction below would otherwise
  // wrap to a huge count.
  if (total < p.start_bit + tail) return 0;
  return (total - p.start_bit - tail) / bits;
}

class BitStreamPageDecoder final : public PhysicalPageDecoder {
 public:
  BitStreamPageDecoder(std::vector<BitStreamPiece> pieces, uint64_t bits, uint64_t out_bits,
                       bool is_signed)
      : pieces_(std::move(pieces)), bits_(bits), out_bits_(out_bits), signed_(is_signed) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    return decode_bit_stream(pieces_, bits_, out_bits_, signed_, rows_to_skip, num_rows);
  }

 private:
  std::vector<BitStreamPiece> pieces_;
  uint64_t bits_;
  uint64_t out_bits_;
  bool signed_;
};

class BitStreamScheduler final : public PageScheduler {
 public:
  BitStreamScheduler(uint64_t bits, uint64_t out_bits, BufferPosition buffer, bool is_signed)
      : bits_(bits), out_bits_(out_bits), buffer_(buffer), signed_(is_signed) {}

  std::string debug_string() const override {
    return fmt::format(
        "BitpackedScheduler {{ bits_per_value: {}, uncompressed_bits_per_value: {}, "
        "buffer_offset: {}, signed: {} }}",
        bits_, out_bits_, buffer_.position, signed_);
  }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    std::vector<io::ByteRange> bytes;
    std::vector<std::pair<uint8_t, std::optional<uint8_t>>> bits;
    for (const auto& r : ranges) {
      // The bit positions are checked before the bytes are: rows near 2^64 / bits_ would wrap
      // them, and an end near 2^64 would round up to byte 0.
      uint64_t end = 0;
      // The order of the tests matters: `end` holds the true product only if the multiplication
      // did not overflow. Once this passes, bits_ * r.start can't overflow either, since start is
      // at most end.
      if (r.start > r.end || __builtin_mul_overflow(bits_, r.end, &end) ||
          detail::bytes_for_bits(end) > buffer_.size) {
        return PageDecoderFuture::ready(
            std::unexpected(corrupt_page("bit-packed rows asked past the page's buffer")));
      }
      const uint64_t start = bits_ * r.start;
      // Rows 2..5 at 5 bits are bits 10..25, so bytes 1..4 are read, with start bit 2 and end bits
      // 1. Two ranges that meet inside a byte each read that byte.
      bytes.push_back({buffer_.position + start / 8, buffer_.position + detail::bytes_for_bits(end)});
      // An end on a byte boundary is left unset, not stored as 0: piece_values would take 0 to
      // mean that none of the last byte's 8 bits belong.
      bits.emplace_back(static_cast<uint8_t>(start % 8),
                        end % 8 ? std::optional<uint8_t>(static_cast<uint8_t>(end % 8))
                                : std::nullopt);
    }
    // Everything the callback needs is captured by value, so it does not reach back into the
    // scheduler.
    return read_then(io, std::move(bytes), top_level_row,
                     [bits = std::move(bits), b = bits_, o = out_bits_, s = signed_](
                         std::vector<arrow::BufferRef> buffers) -> Result<PhysicalPageDecoderRef> {
                       std::vector<BitStreamPiece> pieces;
                       for (size_t i = 0; i < buffers.size() && i < bits.size(); ++i) {
                         pieces.push_back({std::move(buffers[i]), bits[i].first, bits[i].second});
                       }
                       return std::make_shared<BitStreamPageDecoder>(std::move(pieces), b, o, s);
                     });
  }

 private:
  uint64_t bits_;
  uint64_t out_bits_;
  BufferPosition buffer_;
  bool signed_;
};

}  // namespace

Result<DataBlock> decode_bit_stream(std::span<const BitStreamPiece> pieces, uint64_t bits,
                                    uint64_t out_bits, bool is_signed, uint64_t rows_to_skip,
                                    uint64_t num_rows) {
  if (!bit_stream_widths_ok(bits, out_bits)) {
    return std::unexpected(corrupt_page(
        fmt::format("bit-packed page of {} bits in {}-bit values", bits, out_bits)));
  }
  const uint64_t width = out_bits / 8;
  // Limits the output to 2^40 rows and 2^43 bytes, so num_rows * width below can't wrap. The width
  // check has already ruled out a width of 0 as divisor.
  if (num_rows > (uint64_t{1} << 40) || num_rows > (uint64_t{1} << 43) / width) {
    return std::unexpected(corrupt_page("too many rows asked"));
  }
  std::vector<uint8_t> out(num_rows * width, 0);
  uint64_t produced = 0;
  uint64_t skip = rows_to_skip;
  for (const auto& piece : pieces) {
    if (produced == num_rows) break;
    const uint64_t count = piece_values(piece, bits);
    // Pieces that lie wholly before the first wanted row are passed over by count, without
    // touching their bits. What is left of `skip` is a position inside the first piece used, and
    // later pieces start at 0.
    if (skip >= count) {
      skip -= count;
      continue;
    }
    const uint8_t* p = piece.bytes->data();
    for (uint64_t v = skip; v < count && produced < num_rows; ++v) {
      const uint64_t first = piece.start_bit + v * bits;
      uint64_t value = 0;
      for (uint64_t k = 0; k < bits; ++k) {
        const uint64_t bit = first + k;
        // Bit k of the value is bit first + k of the stream, lowest bit first within each byte, so
        // a value may straddle bytes freely.
        value |= static_cast<uint64_t>((p[bit / 8] >> (bit % 8)) & 1) << k;
      }
      const bool negative = is_signed && ((value >> (bits - 1)) & 1);
      // Fills the bits above the stored ones: a signed 4-bit 0b1111 becomes all ones, which is -1.
      // At 64 bits there is nothing to fill, and a shift by 64 would be undefined.
      if (negative && bits < 64) value |= ~uint64_t{0} << bits;
      // Output bytes past the eighth (values wider than 64 bits) carry the sign.
      for (uint64_t i = 0; i < width; ++i) {
        // Writes the value lowest byte first. The test on i also keeps the shift below 64.
        out[produced * width + i] =
            i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : negative ? 0xFF : 0;
      }
      ++produced;
    }
    skip = 0;
  }
  return fixed_width_block(arrow::Buffer::from_vector(out), out_bits, num_rows);
}

// Refuses bad widths before any read is planned; the scheduler multiplies by the stored width
// without looking at it again.
Result<PageSchedulerRef> bit_stream_scheduler(const BitpackedEncoding& e, BufferPosition buffer) {
  const uint64_t b = e.compressed_bits_per_value;
  const uint64_t o = e.uncompressed_bits_per_value;
  if (!bit_stream_widths_ok(b, o)) {
    return std::unexpected(
        corrupt_page(fmt::format("bit-packed page of {} bits in {}-bit values", b, o)));
  }
  return std::make_shared<BitStreamScheduler>(b, o, buffer, e.is_signed);
}

}  // namespace torvo::encoding
