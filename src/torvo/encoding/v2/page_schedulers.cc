#include "torvo/encoding/v2/page_schedulers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "torvo/encoding/compression/compression.h"
#include "torvo/encoding/v2/bitpacked.h"
#include "torvo/encoding/v2/bitpacked_stream.h"
#include "torvo/io/io_runtime.h"

namespace torvo::encoding {

namespace {

using arrow::BufferRef;
using arrow::DataType;
using arrow::TypeId;

// An array's buffers, moved in (a braced list would copy each one).
template <class... Buffers>
std::vector<BufferRef> buffers_of(Buffers&&... buffers) {
  std::vector<BufferRef> out;
  out.reserve(sizeof...(Buffers));
  (out.emplace_back(std::forward<Buffers>(buffers)), ...);
  return out;
}

// A copy of `ranges` for work that outlives the call.
std::vector<RowRange> owned(std::span<const RowRange> ranges) {
  return {ranges.begin(), ranges.end()};
}

uint64_t total_rows(std::span<const RowRange> ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.size();
  return n;
}

Result<BufferPosition> buffer_at(std::span<const BufferPosition> buffers, uint32_t index) {
  if (index >= buffers.size()) {
    return std::unexpected(corrupt_page(fmt::format(
        "page description names buffer {} of a page with {} buffers", index, buffers.size())));
  }
  return buffers[index];
}

Result<void> check_window(uint64_t skip, uint64_t n, uint64_t available) {
  if (skip > available || n > available - skip) {
    return std::unexpected(corrupt_page(
        fmt::format("rows {}..{} asked of a page holding {}", skip, skip + n, available)));
  }
  return {};
}

// ---- flat values --------------------------------------------------------------------------

class LoadedValuePage final : public PhysicalPageDecoder {
 public:
  LoadedValuePage(uint64_t bytes_per_value, std::vector<BufferRef> buffers)
      : bytes_per_value_(bytes_per_value), buffers_(std::move(buffers)) {
    for (const auto& b : buffers_) total_ += static_cast<uint64_t>(b->size());
  }

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t skip = rows_to_skip * bytes_per_value_;
    uint64_t take = num_rows * bytes_per_value_;
    if (bytes_per_value_ > 0) {
      TRY(check_window(rows_to_skip, num_rows, total_ / bytes_per_value_));
    }
    BufferRef single;
    arrow::MutableBuffer gathered;
    bool copied = false;
    for (const auto& b : buffers_) {
      if (take == 0) break;
      const auto len = static_cast<uint64_t>(b->size());
      // A window that starts where a buffer ends comes from the next buffer, uncopied when it
      // ends there too.
      if (len <= skip) {
        skip -= len;
        continue;
      }
      const uint64_t piece = std::min(take, len - skip);
      if (!copied && single == nullptr && piece == take) {
        single = b->slice(static_cast<int64_t>(skip), static_cast<int64_t>(piece));
        take = 0;
        break;
      }
      if (!copied) gathered.reserve(static_cast<int64_t>(take));
      copied = true;
      gathered.append(b->data() + skip, static_cast<int64_t>(piece));
      take -= piece;
      skip = 0;
    }
    BufferRef data = single ? single : (copied ? gathered.finish() : arrow::Buffer::empty());
    // Typed readers expect aligned values; a slice of the file may not be.
    if (bytes_per_value_ > 1 &&
        reinterpret_cast<uintptr_t>(data->data()) % std::min<uint64_t>(bytes_per_value_, 8) != 0) {
      data = arrow::Buffer::copy(data->data(), data->size());
    }
    return fixed_width_block(std::move(data), bytes_per_value_ * 8, num_rows);
  }

 private:
  uint64_t bytes_per_value_;
  std::vector<BufferRef> buffers_;
  uint64_t total_ = 0;
};

class ValuePageScheduler final : public PageScheduler {
 public:
  std::string debug_string() const override {
    return fmt::format(
        "ValuePageScheduler {{ bytes_per_value: {}, buffer_offset: {}, buffer_size: {}, "
        "compression_config: CompressionConfig {{ scheme: {}, level: {} }} }}",
        bytes_per_value_, buffer_.position, buffer_.size,
        compression_scheme_name(compression_config_.scheme),
        compression_config_.level ? fmt::format("Some({})", *compression_config_.level) : "None");
  }
  ValuePageScheduler(uint64_t bytes_per_value, BufferPosition buffer, CompressionConfig config)
      : bytes_per_value_(bytes_per_value), buffer_(buffer), compression_config_(config) {}
  uint64_t bits_per_value() const { return bytes_per_value_ * 8; }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    if (compression_config_.scheme == CompressionScheme::kNone) {
      // One range whose bytes are in memory, for a caller that waits for the page at once (a
      // narrow read): the page loads now, with no request or buffer lists.
      if (ranges.size() == 1 && io->caller_waits) {
        const RowRange& r = ranges[0];
        if (r.end <= buffer_.size / std::max<uint64_t>(bytes_per_value_, 1)) {
          if (auto held = io->held({buffer_.position + r.start * bytes_per_value_,
                                    buffer_.position + r.end * bytes_per_value_})) {
            std::vector<BufferRef> buffers;
            buffers.push_back(held->to_arrow());
            return PageDecoderFuture::ready(
                std::make_shared<LoadedValuePage>(bytes_per_value_, std::move(buffers)));
          }
        }
      }
      std::vector<io::ByteRange> bytes;
      for (const auto& r : ranges) {
        if (r.end > buffer_.size / std::max<uint64_t>(bytes_per_value_, 1)) {
          return PageDecoderFuture::ready(std::unexpected(corrupt_page(fmt::format(
              "rows up to {} asked of a value buffer of {} bytes", r.end, buffer_.size))));
        }
        bytes.push_back({buffer_.position + r.start * bytes_per_value_,
                         buffer_.position + r.end * bytes_per_value_});
      }
      return read_then(io, std::move(bytes), top_level_row,
                       [width = bytes_per_value_](
                           std::vector<BufferRef> buffers) -> Result<PhysicalPageDecoderRef> {
                         return std::make_shared<LoadedValuePage>(width, std::move(buffers));
                       });
    }
    // A compressed buffer is one unit: read it whole, then keep the wanted ranges. It is
    // decompressed once, as the page loads, so every decode of the loaded page cuts plain bytes
    // and needs no lock; a failed decompression is the load's error.
    return read_then(io, {{buffer_.position, buffer_.position + buffer_.size}}, top_level_row,
                     [self = *this, ranges = owned(ranges)](
                         std::vector<BufferRef> buffers) {
                       return self.decompress(ranges, std::move(buffers));
                     });
  }

  // The values of `ranges` laid end to end, when the buffer is plain and its bytes are held:
  // found as schedule_ranges would find them, so counted alike; nullopt (nothing counted)
  // otherwise, and for anything schedule_ranges would report.
  std::optional<BufferRef> held_values(std::span<const RowRange> ranges,
                                       const EncodingsIoRef& io) const {
    if (compression_config_.scheme != CompressionScheme::kNone || bytes_per_value_ == 0 ||
        ranges.empty()) {
      return std::nullopt;
    }
    const uint64_t capacity = buffer_.size / bytes_per_value_;
    const auto bytes_of = [&](const RowRange& r) -> io::ByteRange {
      return {buffer_.position + r.start * bytes_per_value_,
              buffer_.position + r.end * bytes_per_value_};
    };
    const auto aligned = [&](BufferRef data) {
      // Typed readers expect aligned values; a slice of the file may not be.
      if (bytes_per_value_ > 1 && reinterpret_cast<uintptr_t>(data->data()) %
                                          std::min<uint64_t>(bytes_per_value_, 8) !=
                                      0) {
        return arrow::Buffer::copy(data->data(), data->size());
      }
      return data;
    };
    if (ranges.size() == 1) {
      const RowRange& r = ranges[0];
      if (r.start >= r.end || r.end > capacity) return std::nullopt;
      auto held = io->held(bytes_of(r));
      if (!held) return std::nullopt;
      return aligned(held->to_arrow());
    }
    // Ascending stretches apart from each other: the request submit_request would make, whose
    // held bytes it would take the same way.
    std::vector<io::ByteRange> bytes;
    bytes.reserve(ranges.size());
    uint64_t total = 0;
    for (const auto& r : ranges) {
      if (r.start >= r.end || r.end > capacity) return std::nullopt;
      const io::ByteRange b = bytes_of(r);
      if (!bytes.empty() && b.start <= bytes.back().end) return std::nullopt;
      bytes.push_back(b);
      total += b.length();
    }
    auto held = io->scheduler.held(bytes);
    if (!held || held->size() != bytes.size()) return std::nullopt;
    arrow::MutableBuffer gathered;
    gathered.reserve(static_cast<int64_t>(total));
    for (const auto& piece : *held) {
      gathered.append(piece.data(), static_cast<int64_t>(piece.size()));
    }
    return gathered.finish();
  }

 private:
  Result<PhysicalPageDecoderRef> decompress(std::span<const RowRange> ranges,
                                            std::vector<BufferRef> buffers) const {
    TRY_ASSIGN(auto compressor, buffer_compressor_for(compression_config_));
    std::vector<uint8_t> plain;
    TRY(compressor->decompress(buffers[0]->span<uint8_t>(), &plain));
    auto whole = arrow::Buffer::from_vector(plain);
    std::vector<BufferRef> pieces;
    for (const auto& r : ranges) {
      const uint64_t start = r.start * bytes_per_value_;
      const uint64_t end = r.end * bytes_per_value_;
      if (end > plain.size()) {
        return std::unexpected(corrupt_page(fmt::format(
            "bytes {}..{} asked of a buffer that decompresses to {}", start, end, plain.size())));
      }
      pieces.push_back(
          whole->slice(static_cast<int64_t>(start), static_cast<int64_t>(end - start)));
    }
    return std::make_shared<LoadedValuePage>(bytes_per_value_, std::move(pieces));
  }

  uint64_t bytes_per_value_;
  BufferPosition buffer_;
  CompressionConfig compression_config_;
};

// ---- bitmaps -------------------------------------------------------------------------------

struct BitmapChunk {
  BufferRef bytes;
  uint64_t bit_offset;
  uint64_t length;
};

class LoadedBitmapPage final : public PhysicalPageDecoder {
 public:
  explicit LoadedBitmapPage(std::vector<BitmapChunk> chunks) : chunks_(std::move(chunks)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t available = 0;
    for (const auto& c : chunks_) available += c.length;
    TRY(check_window(rows_to_skip, num_rows, available));
    auto out =
        arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(num_rows)));
    out.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(num_rows)));
    uint64_t written = 0;
    for (const auto& c : chunks_) {
      if (written == num_rows) break;
      if (rows_to_skip >= c.length) {
        rows_to_skip -= c.length;
        continue;
      }
      const uint64_t n = std::min(c.length - rows_to_skip, num_rows - written);
      arrow::bit_util::copy_bitmap(
          c.bytes->data(), static_cast<int64_t>(c.bit_offset + rows_to_skip),
          static_cast<int64_t>(n), out.data(), static_cast<int64_t>(written));
      written += n;
      rows_to_skip = 0;
    }
    return fixed_width_block(out.finish(), 1, num_rows);
  }

 private:
  std::vector<BitmapChunk> chunks_;
};

class DenseBitmapScheduler final : public PageScheduler {
 public:
  std::string debug_string() const override {
    return fmt::format("DenseBitmapScheduler {{ buffer_offset: {} }}", buffer_.position);
  }
  explicit DenseBitmapScheduler(BufferPosition buffer) : buffer_(buffer) {}

  // For a caller that waits at once: the bits of one range whose bytes are held, from bit 0 of a
  // buffer of their own, as the loaded page decodes them (counted as schedule_ranges counts its
  // read). Nullopt, with nothing read or counted, otherwise.
  std::optional<BufferRef> held_bits(std::span<const RowRange> ranges,
                                     const EncodingsIoRef& io) const {
    if (ranges.size() != 1 || !io->caller_waits) return std::nullopt;
    const RowRange& r = ranges[0];
    if (r.start >= r.end || (r.end + 7) / 8 > buffer_.size) return std::nullopt;
    auto held = io->held({buffer_.position + r.start / 8, buffer_.position + (r.end + 7) / 8});
    if (!held) return std::nullopt;
    const auto n = static_cast<int64_t>(r.size());
    auto out = arrow::Buffer::allocate(arrow::bit_util::bytes_for_bits(n));
    out.resize(arrow::bit_util::bytes_for_bits(n));
    arrow::bit_util::copy_bitmap(held->data(), static_cast<int64_t>(r.start % 8), n, out.data(), 0);
    return out.finish();
  }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    std::vector<io::ByteRange> bytes;
    std::vector<BitmapChunk> chunks;
    for (const auto& r : ranges) {
      if ((r.end + 7) / 8 > buffer_.size) {
        return PageDecoderFuture::ready(std::unexpected(corrupt_page(
            fmt::format("bits up to {} asked of a bitmap of {} bytes", r.end, buffer_.size))));
      }
      bytes.push_back({buffer_.position + r.start / 8, buffer_.position + (r.end + 7) / 8});
      chunks.push_back({nullptr, r.start % 8, r.size()});
    }
    return read_then(io, std::move(bytes), top_level_row,
                     [chunks = std::move(chunks)](
                         std::vector<BufferRef> buffers) mutable -> Result<PhysicalPageDecoderRef> {
                       for (size_t i = 0; i < chunks.size(); ++i) chunks[i].bytes = buffers[i];
                       return std::make_shared<LoadedBitmapPage>(std::move(chunks));
                     });
  }

 private:
  BufferPosition buffer_;
};

// ---- nullable ------------------------------------------------------------------------------

class LoadedNullablePage final : public PhysicalPageDecoder {
 public:
  LoadedNullablePage(PhysicalPageDecoderRef validity, PhysicalPageDecoderRef values)
      : validity_(std::move(validity)), values_(std::move(values)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    if (values_ == nullptr) return all_null_block(num_rows);
    if (validity_ == nullptr) return values_->decode(rows_to_skip, num_rows);
    TRY_ASSIGN(auto validity, validity_->decode(rows_to_skip, num_rows));
    const auto* bits = validity.as_fixed_width();
    if (bits == nullptr) return std::unexpected(corrupt_page("validity that is not a bitmap"));
    TRY_ASSIGN(auto values, values_->decode(rows_to_skip, num_rows));
    return nullable_block(std::move(values), bits->data.arrow_buffer());
  }

 private:
  PhysicalPageDecoderRef validity_;
  PhysicalPageDecoderRef values_;
};

class BasicPageScheduler final : public PageScheduler {
 public:
  std::string debug_string() const override {
    std::string mode = "All";
    if (values_ && validity_) {
      mode = fmt::format("Some(DataSchedulers {{ validity: {}, values: {} }})",
                         validity_->debug_string(), values_->debug_string());
    } else if (values_) {
      mode = fmt::format("None({})", values_->debug_string());
    }
    return fmt::format("BasicPageScheduler {{ mode: {} }}", mode);
  }
  BasicPageScheduler(PageSchedulerRef validity, PageSchedulerRef values)
      : validity_(std::move(validity)),
        values_(std::move(values)),
        plain_values_(dynamic_cast<const ValuePageScheduler*>(values_.get())),
        bitmap_(dynamic_cast<const DenseBitmapScheduler*>(validity_.get())) {}

  // A page of plain numbers: the held values (with their validity) become the array at once.
  std::optional<HeldRows> held_rows(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    const DataType& type, uint64_t top_level_row) const override {
    if (plain_values_ == nullptr || (validity_ && !bitmap_) || !io->caller_waits ||
        !type.is_numeric() ||
        static_cast<uint64_t>(type.bit_width()) != plain_values_->bits_per_value()) {
      return std::nullopt;
    }
    const uint64_t rows = total_rows(ranges);
    if (rows == 0 || rows > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const auto n = static_cast<int64_t>(rows);
    if (!validity_) {
      auto values = plain_values_->held_values(ranges, io);
      if (!values) return std::nullopt;
      return HeldRows{
          arrow::ArrayData::make_unchecked(type, n, buffers_of(nullptr, std::move(*values)), {},
                                           nullptr, 0, 0),
          std::nullopt};
    }
    // The validity is read first, as schedule_ranges reads it; from there on, a part that is
    // not held takes schedule_ranges' road with what was read.
    if (auto bits = bitmap_->held_bits(ranges, io)) {
      auto values = plain_values_->held_values(ranges, io);
      if (!values) {
        std::vector<BitmapChunk> chunks = {{*bits, 0, rows}};
        return HeldRows{nullptr,
                        loaded_page(PageDecoderFuture::ready(
                                        std::make_shared<LoadedBitmapPage>(std::move(chunks))),
                                    values_->schedule_ranges(ranges, io, top_level_row))};
      }
      const int64_t nulls = n - arrow::bit_util::count_set_bits((*bits)->data(), 0, n);
      return HeldRows{arrow::ArrayData::make_unchecked(
                          type, n,
                          buffers_of(nulls == 0 ? nullptr : std::move(*bits), std::move(*values)),
                          {}, nullptr, 0, nulls),
                      std::nullopt, true};
    }
    auto validity = validity_->schedule_ranges(ranges, io, top_level_row);
    std::optional<BufferRef> values;
    if (validity.is_ready()) values = plain_values_->held_values(ranges, io);
    if (!values) {
      return HeldRows{nullptr, loaded_page(std::move(validity),
                                           values_->schedule_ranges(ranges, io, top_level_row))};
    }
    auto bits_page = validity.get();
    Result<DataBlock> bits = bits_page ? (*bits_page)->decode(0, rows)
                                       : Result<DataBlock>(std::unexpected(bits_page.error()));
    const FixedWidthDataBlock* bitmap = bits ? bits->as_fixed_width() : nullptr;
    if (bitmap == nullptr ||
        static_cast<int64_t>(bitmap->data.size()) < arrow::bit_util::bytes_for_bits(n)) {
      // Reported as the page's decode reports it.
      std::vector<BufferRef> buffers;
      buffers.push_back(std::move(*values));
      auto values_page = PageDecoderFuture::ready(std::make_shared<LoadedValuePage>(
          plain_values_->bits_per_value() / 8, std::move(buffers)));
      return HeldRows{nullptr,
                      loaded_page(PageDecoderFuture::ready(std::move(bits_page)),
                                  std::move(values_page))};
    }
    const int64_t nulls = n - arrow::bit_util::count_set_bits(bitmap->data.data(), 0, n);
    BufferRef null_bits = nulls == 0 ? nullptr : bitmap->data.arrow_buffer();
    return HeldRows{arrow::ArrayData::make_unchecked(
                        type, n, buffers_of(std::move(null_bits), std::move(*values)), {}, nullptr,
                        0, nulls),
                    std::nullopt, true};
  }

  // Plain values without a validity bitmap: their held bytes as they are.
  std::optional<BufferRef> held_plain(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                      uint64_t bits) const override {
    if (plain_values_ == nullptr || validity_ || !io->caller_waits ||
        plain_values_->bits_per_value() != bits) {
      return std::nullopt;
    }
    return plain_values_->held_values(ranges, io);
  }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    std::optional<PageDecoderFuture> validity;
    std::optional<PageDecoderFuture> values;
    if (validity_) validity = validity_->schedule_ranges(ranges, io, top_level_row);
    if (values_) values = values_->schedule_ranges(ranges, io, top_level_row);
    return loaded_page(std::move(validity), std::move(values));
  }

 private:
  // The page of its scheduled parts. The values are waited for first: when they fail, that is
  // the page's error and the validity is not waited for.
  static PageDecoderFuture loaded_page(std::optional<PageDecoderFuture> validity,
                                       std::optional<PageDecoderFuture> values) {
    // Both parts loaded already (their bytes were in memory): so is the page.
    if ((!validity || validity->is_ready()) && (!values || values->is_ready())) {
      PhysicalPageDecoderRef validity_page;
      PhysicalPageDecoderRef values_page;
      if (values) {
        auto page = values->get();
        if (!page) return PageDecoderFuture::ready(std::move(page));
        values_page = std::move(*page);
      }
      if (validity) {
        auto page = validity->get();
        if (!page) return PageDecoderFuture::ready(std::move(page));
        validity_page = std::move(*page);
      }
      return PageDecoderFuture::ready(
          std::make_shared<LoadedNullablePage>(std::move(validity_page), std::move(values_page)));
    }
    return PageDecoderFuture([validity = std::move(validity),
                              values =
                                  std::move(values)]() mutable -> Result<PhysicalPageDecoderRef> {
      PhysicalPageDecoderRef validity_page;
      PhysicalPageDecoderRef values_page;
      if (values) {
        TRY_ASSIGN(values_page, values->get());
      }
      if (validity) {
        TRY_ASSIGN(validity_page, validity->get());
      }
      return std::make_shared<LoadedNullablePage>(std::move(validity_page), std::move(values_page));
    });
  }

  PageSchedulerRef validity_;  // null: no nulls
  PageSchedulerRef values_;    // null: all null
  const ValuePageScheduler* plain_values_;  // values_ when a plain value buffer
  const DenseBitmapScheduler* bitmap_;      // validity_ when a plain bitmap
};

// ---- binary --------------------------------------------------------------------------------

class VariableBinaryPageDecoder final : public PhysicalPageDecoder {
 public:
  VariableBinaryPageDecoder(std::vector<uint64_t> indices, BufferRef validity,
                            PhysicalPageDecoderRef bytes_decoder)
      : indices_(std::move(indices)),
        validity_(std::move(validity)),
        bytes_decoder_(std::move(bytes_decoder)) {}

  // The block's offsets are 64-bit for every field type; building the field's array narrows
  // them for the 32-bit types and refuses bytes past what those can address.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    TRY(check_window(rows_to_skip, num_rows, indices_.size() - 1));
    const uint64_t first = indices_[rows_to_skip];
    std::vector<int64_t> offsets(num_rows + 1);
    for (uint64_t i = 0; i <= num_rows; ++i) {
      offsets[i] = static_cast<int64_t>(indices_[rows_to_skip + i] - first);
    }
    BufferRef bytes = arrow::Buffer::empty();
    if (offsets[num_rows] != 0) {
      TRY_ASSIGN(auto decoded,
                 bytes_decoder_->decode(first, static_cast<uint64_t>(offsets[num_rows])));
      const auto* f = decoded.as_fixed_width();
      if (f == nullptr) return std::unexpected(corrupt_page("binary page bytes are not bytes"));
      bytes = f->data.arrow_buffer();
    }
    auto block =
        variable_width_block(arrow::Buffer::from_vector(offsets), 64, std::move(bytes), num_rows);
    const auto valid = static_cast<uint64_t>(arrow::bit_util::count_set_bits(
        validity_->data(), static_cast<int64_t>(rows_to_skip), static_cast<int64_t>(num_rows)));
    if (valid == num_rows) return block;
    return nullable_block(
        std::move(block),
        arrow::bit_util::copy_bitmap_to_buffer(
            validity_->data(), static_cast<int64_t>(rows_to_skip), static_cast<int64_t>(num_rows)));
  }

 private:
  std::vector<uint64_t> indices_;  // 1 + scheduled rows; entry k = end of row k within the bytes
  BufferRef validity_;
  PhysicalPageDecoderRef bytes_decoder_;
};

class BinaryPageScheduler final : public PageScheduler {
 public:
  std::string debug_string() const override {
    return fmt::format(
        "BinaryPageScheduler {{ indices_scheduler: {}, bytes_scheduler: {}, offsets_type: {}, "
        "null_adjustment: {} }}",
        indices_scheduler_->debug_string(), bytes_scheduler_->debug_string(),
        large_offsets_ ? "Int64" : "Int32", null_adjustment_);
  }
  BinaryPageScheduler(PageSchedulerRef indices, PageSchedulerRef bytes, bool large_offsets,
                      uint64_t null_adjustment)
      : indices_scheduler_(std::move(indices)),
        bytes_scheduler_(std::move(bytes)),
        large_offsets_(large_offsets),
        null_adjustment_(null_adjustment) {
    const auto* plain = dynamic_cast<const ValuePageScheduler*>(bytes_scheduler_.get());
    if (plain != nullptr && plain->bits_per_value() == 8) plain_bytes_ = plain;
  }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    // Phase one, now: the index values, with the one before each range as its base.
    auto index_ranges = index_ranges_of(ranges);
    auto index_page = indices_scheduler_->schedule_ranges(index_ranges, io, top_level_row);
    return after_indices(std::move(index_page), ranges, std::move(index_ranges), io,
                         top_level_row);
  }

  // Strings whose indices and bytes are held: the rows' array at once, its offsets made at the
  // type's width. A part that is not held goes on as schedule_ranges goes, with what was read.
  std::optional<HeldRows> held_rows(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    const DataType& type, uint64_t top_level_row) const override {
    const TypeId id = type.id();
    const bool small = id == TypeId::kUtf8 || id == TypeId::kBinary;
    if (!io->caller_waits || (!small && !is_large_binary(id))) return std::nullopt;
    auto index_ranges = index_ranges_of(ranges);
    // The index values, and what keeps them.
    std::shared_ptr<const void> owner;
    const uint64_t* values = nullptr;
    if (auto plain = indices_scheduler_->held_plain(index_ranges, io, 64)) {
      values = (*plain)->data_as<uint64_t>();
      owner = std::move(*plain);
    } else {
      static const DataType index_type = DataType::uint64();
      auto index = indices_scheduler_->held_rows(index_ranges, io, index_type, top_level_row);
      if (!index) return std::nullopt;
      if (index->page) {
        return HeldRows{nullptr, after_indices(std::move(*index->page), ranges,
                                               std::move(index_ranges), io, top_level_row)};
      }
      if (index->nullable) return HeldRows{nullptr, PageDecoderFuture::ready(not_indices())};
      values = index->data->buffers[1]->data_as<uint64_t>();
      owner = std::move(index->data);
    }
    const uint64_t rows = total_rows(ranges);
    // The usual road from here on, for the index values now in hand.
    const auto from_indices = [&] {
      return PageDecoderFuture([owner, values, ranges = owned(ranges), io,
                                bytes_scheduler = bytes_scheduler_, adjustment = null_adjustment_,
                                top_level_row]() -> Result<PhysicalPageDecoderRef> {
        return load_from(values, ranges, io, *bytes_scheduler, adjustment, top_level_row);
      });
    };
    const int64_t offset_width = small ? 4 : 8;
    arrow::MutableBuffer offsets(static_cast<int64_t>(rows + 1) * offset_width);
    // The rows' validity: a few rows' bits stay on the stack (copied out below when one is null).
    constexpr int64_t kSmallValidity = 64;
    const int64_t validity_bytes = arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows));
    uint8_t small_validity[kSmallValidity] = {};
    arrow::MutableBuffer large_validity;
    uint8_t* validity = small_validity;
    if (validity_bytes > kSmallValidity) {
      large_validity.resize(validity_bytes);
      validity = large_validity.data();
    }
    std::vector<RowRange> byte_ranges;
    auto walked = small ? walk(values, ranges, null_adjustment_, offsets.data_as<int32_t>(),
                               validity, byte_ranges)
                        : walk(values, ranges, null_adjustment_, offsets.data_as<int64_t>(),
                               validity, byte_ranges);
    if (!walked) return HeldRows{nullptr, PageDecoderFuture::ready(std::unexpected(walked.error()))};
    const uint64_t total = *walked;
    // Too many bytes for 32-bit offsets: the usual road reports it.
    if (small && total > static_cast<uint64_t>(INT32_MAX)) return HeldRows{nullptr, from_indices()};
    offsets.set_size(static_cast<int64_t>(rows + 1) * offset_width);
    BufferRef bytes = arrow::Buffer::empty();
    if (byte_ranges.empty()) {
      // Read as the usual road reads nothing; no byte of it is used.
      auto none = bytes_scheduler_->schedule_ranges(byte_ranges, io, top_level_row).get();
      if (!none) return HeldRows{nullptr, PageDecoderFuture::ready(std::move(none))};
    } else {
      if (plain_bytes_ != nullptr) {
        auto held = plain_bytes_->held_values(byte_ranges, io);
        if (!held) return HeldRows{nullptr, from_indices()};
        bytes = std::move(*held);
      } else {
        static const DataType byte_type = DataType::uint8();
        auto held = bytes_scheduler_->held_rows(byte_ranges, io, byte_type, top_level_row);
        if (!held) return HeldRows{nullptr, from_indices()};
        if (held->page) {
          return HeldRows{nullptr, with_bytes(values, owner, ranges, null_adjustment_,
                                              std::move(*held->page))};
        }
        if (held->nullable) return HeldRows{nullptr, PageDecoderFuture::ready(not_bytes())};
        bytes = held->data->buffers[1];
      }
    }
    const auto valid = static_cast<uint64_t>(
        arrow::bit_util::count_set_bits(validity, 0, static_cast<int64_t>(rows)));
    BufferRef nulls;
    if (valid != rows) {
      nulls = arrow::bit_util::copy_bitmap_to_buffer(validity, 0, static_cast<int64_t>(rows));
    }
    const auto n = static_cast<int64_t>(rows);
    return HeldRows{arrow::ArrayData::make_unchecked(
                        type, n, buffers_of(std::move(nulls), offsets.finish(), std::move(bytes)),
                        {}, nullptr, 0, static_cast<int64_t>(rows - valid)),
                    std::nullopt};
  }

 private:
  static std::vector<RowRange> index_ranges_of(std::span<const RowRange> ranges) {
    std::vector<RowRange> index_ranges;
    index_ranges.reserve(ranges.size());
    for (const auto& r : ranges) index_ranges.push_back({r.start > 0 ? r.start - 1 : 0, r.end});
    return index_ranges;
  }
  static Result<PhysicalPageDecoderRef> not_indices() {
    return std::unexpected(corrupt_page("binary page indices are not 64-bit values"));
  }
  static Result<PhysicalPageDecoderRef> not_bytes() {
    return std::unexpected(corrupt_page("binary page bytes are not bytes"));
  }

  // Phase two of schedule_ranges, in a task: the byte reads wait only for the index values, not
  // for the consumer.
  PageDecoderFuture after_indices(PageDecoderFuture index_page, std::span<const RowRange> ranges,
                                  std::vector<RowRange> index_ranges, const EncodingsIoRef& io,
                                  uint64_t top_level_row) const {
    auto task = load_after(io, [index_page = std::move(index_page), ranges = owned(ranges),
                                index_ranges = std::move(index_ranges), io,
                                bytes_scheduler = bytes_scheduler_, adjustment = null_adjustment_,
                                top_level_row]() mutable -> Result<PhysicalPageDecoderRef> {
      return load_bytes(index_page, ranges, index_ranges, io, *bytes_scheduler, adjustment,
                        top_level_row);
    });
    return PageDecoderFuture([task = std::move(task)]() mutable -> Result<PhysicalPageDecoderRef> {
      auto joined = task.get();
      if (!joined) {
        return std::unexpected(TorvoError::wrapped(box_text(joined.error().to_string())));
      }
      return std::move(*joined);
    });
  }

  // The rows' ends within their bytes laid end to end (ends[0] = 0), their validity bits (set:
  // valid; the bitmap starts cleared) and the byte ranges of the page they lie at, from the
  // index values of `ranges` (each range's base first, but for one starting at row 0). Returns
  // the rows' bytes in all.
  template <class Offset>
  static Result<uint64_t> walk(const uint64_t* values, std::span<const RowRange> ranges,
                               uint64_t adjustment, Offset* ends, uint8_t* validity,
                               std::vector<RowRange>& byte_ranges) {
    auto end_of = [&](uint64_t v) { return v >= adjustment ? v - adjustment : v; };
    ends[0] = 0;
    uint64_t base = 0;
    uint64_t cursor = 0;
    uint64_t row = 0;
    for (const auto& r : ranges) {
      const uint64_t len = r.size();
      const uint64_t window = r.start == 0 ? len : len + 1;
      const uint64_t* w = values + cursor;
      cursor += window;
      uint64_t prev = 0;
      size_t k = 0;
      if (r.start != 0) {
        prev = end_of(w[0]);
        k = 1;
      }
      const uint64_t first = prev;
      for (; k < window; ++k) {
        const uint64_t v = end_of(w[k]);
        if (v < prev) return std::unexpected(corrupt_page("binary page row ends out of order"));
        base += v - prev;
        ends[row + 1] = static_cast<Offset>(base);
        if (w[k] < adjustment) arrow::bit_util::set_bit(validity, static_cast<int64_t>(row));
        ++row;
        prev = v;
      }
      if (prev != first) byte_ranges.push_back({first, prev});
    }
    return base;
  }

  static Result<PhysicalPageDecoderRef> load_bytes(PageDecoderFuture& index_future,
                                                   std::span<const RowRange> ranges,
                                                   std::span<const RowRange> index_ranges,
                                                   const EncodingsIoRef& io,
                                                   const PageScheduler& bytes_scheduler,
                                                   uint64_t adjustment, uint64_t top_level_row) {
    const uint64_t index_count = total_rows(index_ranges);
    TRY_ASSIGN(auto index_page, index_future.get());
    TRY_ASSIGN(auto index_block, index_page->decode(0, index_count));
    const auto* index_values = index_block.as_fixed_width();
    if (index_values == nullptr || index_values->bits_per_value != 64 ||
        index_values->data.size() < index_count * 8) {
      return not_indices();
    }
    return load_from(index_values->data.arrow_buffer()->data_as<uint64_t>(), ranges, io,
                     bytes_scheduler, adjustment, top_level_row);
  }

  // The walk of the index values at 64 bits, for the usual page decoder.
  struct Walked {
    std::vector<uint64_t> ends;
    BufferRef validity;
    std::vector<RowRange> byte_ranges;
  };
  static Result<Walked> walk_wide(const uint64_t* values, std::span<const RowRange> ranges,
                                  uint64_t adjustment) {
    const uint64_t rows = total_rows(ranges);
    Walked out{std::vector<uint64_t>(rows + 1), nullptr, {}};
    arrow::MutableBuffer validity(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
    validity.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
    TRY(walk(values, ranges, adjustment, out.ends.data(), validity.data(), out.byte_ranges));
    out.validity = validity.finish();
    return out;
  }

  // Phase two: the byte ranges the index values point at.
  static Result<PhysicalPageDecoderRef> load_from(const uint64_t* values,
                                                  std::span<const RowRange> ranges,
                                                  const EncodingsIoRef& io,
                                                  const PageScheduler& bytes_scheduler,
                                                  uint64_t adjustment, uint64_t top_level_row) {
    TRY_ASSIGN(auto walked, walk_wide(values, ranges, adjustment));
    TRY_ASSIGN(auto bytes_page,
               bytes_scheduler.schedule_ranges(walked.byte_ranges, io, top_level_row).get());
    return std::make_shared<VariableBinaryPageDecoder>(
        std::move(walked.ends), std::move(walked.validity), std::move(bytes_page));
  }

  // The page over bytes scheduled already, for the index values in hand (kept by `owner`).
  static PageDecoderFuture with_bytes(const uint64_t* values, std::shared_ptr<const void> owner,
                                      std::span<const RowRange> ranges, uint64_t adjustment,
                                      PageDecoderFuture bytes) {
    return PageDecoderFuture([values, owner = std::move(owner), ranges = owned(ranges), adjustment,
                              bytes = std::move(bytes)]() mutable -> Result<PhysicalPageDecoderRef> {
      TRY_ASSIGN(auto walked, walk_wide(values, ranges, adjustment));
      TRY_ASSIGN(auto bytes_page, bytes.get());
      return std::make_shared<VariableBinaryPageDecoder>(
          std::move(walked.ends), std::move(walked.validity), std::move(bytes_page));
    });
  }

  PageSchedulerRef indices_scheduler_;
  PageSchedulerRef bytes_scheduler_;
  bool large_offsets_;
  uint64_t null_adjustment_;
  const ValuePageScheduler* plain_bytes_ = nullptr;  // bytes_scheduler_ when a plain byte buffer
};

// ---- FSST ----------------------------------------------------------------------------------

class FsstPageDecoder final : public PhysicalPageDecoder {
 public:
  FsstPageDecoder(PhysicalPageDecoderRef inner, std::shared_ptr<const std::vector<uint8_t>> table)
      : inner_(std::move(inner)), symbol_table_(std::move(table)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    TRY_ASSIGN(auto block, inner_->decode(rows_to_skip, num_rows));
    const auto* nb = block.as_nullable();
    const DataBlock* inner = nb ? nb->data.get() : &block;
    const auto* values = inner ? inner->as_variable_width() : nullptr;
    if (values == nullptr) {
      return std::unexpected(corrupt_page("Received non-variable width data from inner decoder"));
    }
    // The binary decoder gives 64-bit offsets for every string type; the page's column type
    // brings them to its own width afterwards.
    if (values->bits_per_offset != 64 || values->offsets.size() < (values->num_values + 1) * 8) {
      return std::unexpected(corrupt_page("FSST page without variable-width values"));
    }
    std::span<const int64_t> offsets(values->offsets.arrow_buffer()->data_as<int64_t>(),
                                     values->num_values + 1);
    TRY_ASSIGN(auto plain, fsst_decompress(*symbol_table_, values->data.bytes(), offsets));
    auto out = variable_width_block(arrow::Buffer::from_vector(plain.offsets), 64,
                                    arrow::Buffer::from_vector(plain.bytes), values->num_values);
    return nb ? nullable_block(std::move(out), nb->nulls.arrow_buffer()) : std::move(out);
  }

 private:
  PhysicalPageDecoderRef inner_;
  std::shared_ptr<const std::vector<uint8_t>> symbol_table_;
};

class FsstPageScheduler final : public PageScheduler {
 public:
  // The symbol table is named by its size: its 2312 bytes would fill the text.
  std::string debug_string() const override {
    return fmt::format("FsstPageScheduler {{ inner_scheduler: {}, symbol_table: {} bytes }}",
                       inner_->debug_string(), symbol_table_->size());
  }
  FsstPageScheduler(PageSchedulerRef inner, std::vector<uint8_t> table)
      : inner_(std::move(inner)),
        symbol_table_(std::make_shared<const std::vector<uint8_t>>(std::move(table))) {}

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    return PageDecoderFuture([inner = inner_->schedule_ranges(ranges, io, top_level_row),
                              table = symbol_table_]() mutable -> Result<PhysicalPageDecoderRef> {
      TRY_ASSIGN(auto loaded, inner.get());
      return std::make_shared<FsstPageDecoder>(std::move(loaded), table);
    });
  }

 private:
  PageSchedulerRef inner_;
  std::shared_ptr<const std::vector<uint8_t>> symbol_table_;
};

// ---- dictionary ----------------------------------------------------------------------------

// Utf8 columns: one-byte indices (0 = null) resolved against the items.
class DictionaryStringPageDecoder final : public PhysicalPageDecoder {
 public:
  DictionaryStringPageDecoder(arrow::ArrayRef items, PhysicalPageDecoderRef indices)
      : items_(std::move(items)), indices_(std::move(indices)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    TRY_ASSIGN(auto block, indices_->decode(rows_to_skip, num_rows));
    TRY_ASSIGN(auto keys_array, to_arrow(block, DataType::uint8(), false));
    return strings(*keys_array, *items_, num_rows);
  }

  // The strings `keys` (1-based, 0 or a null key for a null) pick from `items`.
  static Result<DataBlock> strings(const arrow::Array& keys_array, const arrow::Array& items_array,
                                   uint64_t num_rows) {
    const auto& keys = keys_array.as<arrow::UInt8Array>();
    const auto& items = items_array.as<arrow::StringArray>();
    // A first pass checks the keys and sizes the value bytes, so they are allocated once.
    int64_t total_bytes = 0;
    for (int64_t i = 0; i < keys.length(); ++i) {
      const uint8_t k = keys.is_valid(i) ? keys.value(i) : 0;
      if (k > items.length()) {
        return std::unexpected(corrupt_page(
            fmt::format("dictionary index {} past the {} items of the page", k, items.length())));
      }
      if (k != 0 && !items.is_null(k - 1)) total_bytes += items.value_length(k - 1);
    }
    std::vector<int64_t> offsets{0};
    offsets.reserve(num_rows + 1);
    arrow::MutableBuffer bytes(total_bytes);
    arrow::MutableBuffer nulls(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(num_rows)));
    nulls.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(num_rows)));
    bool any_null = false;
    for (int64_t i = 0; i < keys.length(); ++i) {
      const uint8_t k = keys.is_valid(i) ? keys.value(i) : 0;
      if (k == 0 || items.is_null(k - 1)) {
        any_null = true;
      } else {
        arrow::bit_util::set_bit(nulls.data(), i);
        const auto v = items.value(k - 1);
        bytes.append(v.data(), static_cast<int64_t>(v.size()));
      }
      offsets.push_back(bytes.size());
    }
    auto out =
        variable_width_block(arrow::Buffer::from_vector(offsets), 64, bytes.finish(), num_rows);
    return any_null ? nullable_block(std::move(out), nulls.finish()) : std::move(out);
  }

 private:
  arrow::ArrayRef items_;
  PhysicalPageDecoderRef indices_;
};

// Dictionary columns: the keys as written, over the whole dictionary.
class DictionaryBlockPageDecoder final : public PhysicalPageDecoder {
 public:
  DictionaryBlockPageDecoder(std::shared_ptr<const DataBlock> dictionary,
                             PhysicalPageDecoderRef indices)
      : dictionary_(std::move(dictionary)), indices_(std::move(indices)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    TRY_ASSIGN(auto indices, indices_->decode(rows_to_skip, num_rows));
    auto* keys = indices.as_fixed_width();
    if (keys == nullptr) {
      return std::unexpected(corrupt_page("dictionary page indices are not fixed-width"));
    }
    // Each decoded piece owns a copy of the dictionary block; the copy shares its buffers.
    return dictionary_block(std::move(*keys), dictionary_->clone());
  }

 private:
  std::shared_ptr<const DataBlock> dictionary_;
  PhysicalPageDecoderRef indices_;
};

// A page's dictionary decoded to strings by the first read of the page, kept with its scheduler
// (which lives as long as the file's decode plan) when its buffers are small: every read of the
// page decodes the same items, and a narrow read would otherwise read and decode them again each
// time. Larger ones (or ones that share a larger buffer) are decoded by every read, so a kept plan
// stays about as big as it is weighed.
class DictionaryItems {
 public:
  static constexpr uint64_t kMaxKeptBytes = 1024;

  arrow::ArrayRef kept() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  void keep(const arrow::ArrayRef& items) {
    if (static_cast<uint64_t>(items->memory_size()) > kMaxKeptBytes) return;
    std::lock_guard lock(mu_);
    if (!items_) items_ = items;
  }

 private:
  mutable std::mutex mu_;
  arrow::ArrayRef items_;
};

class DictionaryPageScheduler final : public PageScheduler {
 public:
  std::string debug_string() const override {
    return fmt::format(
        "DictionaryPageScheduler {{ indices_scheduler: {}, items_scheduler: {}, "
        "num_dictionary_items: {}, should_decode_dict: {} }}",
        indices_scheduler_->debug_string(), items_scheduler_->debug_string(), num_dictionary_items_,
        should_decode_dict_);
  }
  DictionaryPageScheduler(PageSchedulerRef indices, PageSchedulerRef items, uint32_t num_items,
                          DataType items_type, bool should_decode_dict)
      : indices_scheduler_(std::move(indices)),
        items_scheduler_(std::move(items)),
        num_dictionary_items_(num_items),
        items_type_(std::move(items_type)),
        should_decode_dict_(should_decode_dict),
        items_(std::make_shared<DictionaryItems>()) {}

  // Strings over items kept by an earlier read: the held keys pick them at once.
  std::optional<HeldRows> held_rows(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    const DataType& type, uint64_t top_level_row) const override {
    if (!io->caller_waits || type.id() != arrow::TypeId::kUtf8) return std::nullopt;
    auto kept = items_->kept();
    if (!kept) return std::nullopt;
    // Keys without a validity bitmap are picked from their held bytes as they are.
    if (auto plain = indices_scheduler_->held_plain(ranges, io, 8)) {
      const auto n = static_cast<int64_t>(total_rows(ranges));
      if (auto strings = picked_strings((*plain)->data(), nullptr, 0, n,
                                        kept->as<arrow::StringArray>(), type)) {
        if (!*strings) {
          return HeldRows{nullptr, PageDecoderFuture::ready(std::unexpected(strings->error()))};
        }
        return HeldRows{std::move(**strings), std::nullopt};
      }
      std::vector<BufferRef> buffers;
      buffers.push_back(std::move(*plain));
      return HeldRows{nullptr, with_kept_items(PageDecoderFuture::ready(std::make_shared<LoadedValuePage>(
                                                   1, std::move(buffers))),
                                               std::move(kept))};
    }
    static const DataType key_type = DataType::uint8();
    auto keys = indices_scheduler_->held_rows(ranges, io, key_type, top_level_row);
    if (!keys) return std::nullopt;
    if (keys->page) {
      return HeldRows{nullptr, with_kept_items(std::move(*keys->page), std::move(kept))};
    }
    const auto rows = static_cast<uint64_t>(keys->data->length);
    const arrow::ArrayData& k = *keys->data;
    if (auto strings = picked_strings(k.buffers[1]->data(), k.buffers[0] ? k.buffers[0]->data() : nullptr,
                                      k.offset, k.length, kept->as<arrow::StringArray>(), type)) {
      if (!*strings) {
        return HeldRows{nullptr, PageDecoderFuture::ready(std::unexpected(strings->error()))};
      }
      return HeldRows{std::move(**strings), std::nullopt};
    }
    // Decoded as the page's decoder decodes the same keys, failures included.
    auto array = [&]() -> Result<arrow::ArrayRef> {
      TRY_ASSIGN(auto block, DictionaryStringPageDecoder::strings(*arrow::make_array(keys->data),
                                                                  *kept, rows));
      return to_arrow(std::move(block), type, false);
    }();
    if (!array) return HeldRows{nullptr, PageDecoderFuture::ready(std::unexpected(array.error()))};
    return HeldRows{(*array)->data(), std::nullopt};
  }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    auto indices_page = indices_scheduler_->schedule_ranges(ranges, io, top_level_row);
    if (auto kept = items_->kept()) return with_kept_items(std::move(indices_page), std::move(kept));
    const RowRange all_items[] = {{0, num_dictionary_items_}};
    auto items_page = items_scheduler_->schedule_ranges(all_items, io, top_level_row);
    return PageDecoderFuture([indices_page = std::move(indices_page),
                              items_page = std::move(items_page), num_items = num_dictionary_items_,
                              items_type = items_type_, decode_dict = should_decode_dict_,
                              memo = items_]() mutable -> Result<PhysicalPageDecoderRef> {
      TRY_ASSIGN(auto indices, indices_page.get());
      TRY_ASSIGN(auto items_decoder, items_page.get());
      TRY_ASSIGN(auto items, items_decoder->decode(0, num_items));
      if (decode_dict) {
        TRY_ASSIGN(auto item_array, to_arrow(items, items_type, true));
        // Only string columns are written with one-byte indices over their items; a page of
        // this kind on a column of another type comes from a damaged or foreign file.
        if (item_array->try_as<arrow::StringArray>() == nullptr) {
          return std::unexpected(corrupt_page(fmt::format(
              "a dictionary page of strings on a column of type {}", items_type.to_string())));
        }
        memo->keep(item_array);
        return std::make_shared<DictionaryStringPageDecoder>(std::move(item_array),
                                                             std::move(indices));
      }
      return std::make_shared<DictionaryBlockPageDecoder>(
          std::make_shared<const DataBlock>(std::move(items)), std::move(indices));
    });
  }

 private:
  // The utf8 strings one-byte `keys` (1-based, 0 or a null key for a null) pick from `items`,
  // built straight at 32-bit offsets, as the page's decoder and its conversion to `type` would
  // give them (its failure for a key past the items included). Nullopt for strings too long
  // for 32-bit offsets, which that road reports.
  // `keys` holds `n` keys from `offset` on, `key_valid` their validity (null: all valid).
  static std::optional<Result<arrow::ArrayDataRef>> picked_strings(
      const uint8_t* keys, const uint8_t* key_valid, int64_t offset, int64_t n,
      const arrow::StringArray& items, const DataType& type) {
    const int32_t* item_ends = items.raw_value_offsets();
    const uint8_t* item_bytes = items.raw_data();
    const int64_t num_items = items.length();
    // A key's item, 1-based; 0 for a null key or a null item.
    const auto item_of = [&](int64_t i) -> int64_t {
      if (key_valid != nullptr && !arrow::bit_util::get_bit(key_valid, offset + i)) return 0;
      const int64_t k = keys[offset + i];
      return k == 0 || items.is_null(k - 1) ? 0 : k;
    };
    int64_t total_bytes = 0;
    int64_t nulls = 0;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t k = key_valid == nullptr || arrow::bit_util::get_bit(key_valid, offset + i)
                            ? keys[offset + i]
                            : 0;
      if (k > num_items) {
        return Result<arrow::ArrayDataRef>(std::unexpected(corrupt_page(
            fmt::format("dictionary index {} past the {} items of the page", k, num_items))));
      }
      if (const int64_t item = item_of(i); item != 0) {
        total_bytes += item_ends[item] - item_ends[item - 1];
      } else {
        ++nulls;
      }
    }
    if (total_bytes > INT32_MAX) return std::nullopt;
    arrow::MutableBuffer offsets((n + 1) * 4);
    arrow::MutableBuffer bytes(total_bytes);
    // Made only when a row is null.
    arrow::MutableBuffer valid;
    if (nulls > 0) valid.resize(arrow::bit_util::bytes_for_bits(n));
    auto* out = offsets.data_as<int32_t>();
    uint8_t* to = bytes.data();
    int32_t end = 0;
    out[0] = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (const int64_t item = item_of(i); item != 0) {
        if (nulls > 0) arrow::bit_util::set_bit(valid.data(), i);
        const int32_t len = item_ends[item] - item_ends[item - 1];
        if (len > 0) std::memcpy(to + end, item_bytes + item_ends[item - 1], static_cast<size_t>(len));
        end += len;
      }
      out[i + 1] = end;
    }
    offsets.set_size((n + 1) * 4);
    bytes.set_size(total_bytes);
    return Result<arrow::ArrayDataRef>(arrow::ArrayData::make_unchecked(
        type, n, buffers_of(nulls == 0 ? nullptr : valid.finish(), offsets.finish(), bytes.finish()),
        {}, nullptr, 0, nulls));
  }

  static PageDecoderFuture with_kept_items(PageDecoderFuture indices_page, arrow::ArrayRef kept) {
    return PageDecoderFuture([indices_page = std::move(indices_page),
                              kept = std::move(kept)]() mutable -> Result<PhysicalPageDecoderRef> {
      TRY_ASSIGN(auto indices, indices_page.get());
      return std::make_shared<DictionaryStringPageDecoder>(kept, std::move(indices));
    });
  }

  PageSchedulerRef indices_scheduler_;
  PageSchedulerRef items_scheduler_;
  uint32_t num_dictionary_items_;
  DataType items_type_;
  bool should_decode_dict_;
  std::shared_ptr<DictionaryItems> items_;
};

// ---- fixed-size lists ----------------------------------------------------------------------

class FixedListPageDecoder final : public PhysicalPageDecoder {
 public:
  FixedListPageDecoder(PhysicalPageDecoderRef items, uint64_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    TRY_ASSIGN(auto items, items_->decode(rows_to_skip * dimension_, num_rows * dimension_));
    return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(items)), dimension_});
  }

 private:
  PhysicalPageDecoderRef items_;
  uint64_t dimension_;
};

class FixedListScheduler final : public PageScheduler {
 public:
  std::string debug_string() const override {
    return fmt::format("FixedListScheduler {{ items_scheduler: {}, dimension: {} }}",
                       items_scheduler_->debug_string(), dimension_);
  }
  FixedListScheduler(PageSchedulerRef items, uint64_t dimension)
      : items_scheduler_(std::move(items)), dimension_(dimension) {}

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    std::vector<RowRange> items;
    for (const auto& r : ranges) items.push_back({r.start * dimension_, r.end * dimension_});
    return PageDecoderFuture([items = items_scheduler_->schedule_ranges(items, io, top_level_row),
                              dimension = dimension_]() mutable -> Result<PhysicalPageDecoderRef> {
      TRY_ASSIGN(auto decoder, items.get());
      return std::make_shared<FixedListPageDecoder>(std::move(decoder), dimension);
    });
  }

 private:
  PageSchedulerRef items_scheduler_;
  uint64_t dimension_;
};

class FixedSizeBinaryPageDecoder final : public PhysicalPageDecoder {
 public:
  FixedSizeBinaryPageDecoder(PhysicalPageDecoderRef bytes, uint64_t byte_width)
      : bytes_(std::move(bytes)), byte_width_(byte_width) {}

  // The bytes page holds one value of `byte_width` bytes per row, as the encoder writes it, so
  // rows are asked of it as they are. The offsets are 64-bit whatever the column's type: turning
  // the block into the column's array narrows them for Binary and Utf8.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    TRY_ASSIGN(auto bytes, bytes_->decode(rows_to_skip, num_rows));
    const auto* fixed = bytes.as_fixed_width();
    if (fixed == nullptr || fixed->bits_per_value != 8 * byte_width_) {
      return std::unexpected(corrupt_page("fixed-size binary page without fixed-width bytes"));
    }
    std::vector<int64_t> offsets(num_rows + 1);
    for (uint64_t i = 0; i <= num_rows; ++i) offsets[i] = static_cast<int64_t>(i * byte_width_);
    return variable_width_block(arrow::Buffer::from_vector(offsets), 64, fixed->data.arrow_buffer(),
                                num_rows);
  }

 private:
  PhysicalPageDecoderRef bytes_;
  uint64_t byte_width_;
};

class FixedSizeBinaryPageScheduler final : public PageScheduler {
 public:
  std::string debug_string() const override {
    return fmt::format(
        "FixedSizeBinaryPageScheduler {{ bytes_scheduler: {}, byte_width: {}, bytes_per_offset: "
        "{} }}",
        bytes_scheduler_->debug_string(), byte_width_, bytes_per_offset_);
  }
  FixedSizeBinaryPageScheduler(PageSchedulerRef bytes, uint64_t byte_width,
                               uint32_t bytes_per_offset)
      : bytes_scheduler_(std::move(bytes)),
        byte_width_(byte_width),
        bytes_per_offset_(bytes_per_offset) {}

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    return PageDecoderFuture([bytes = bytes_scheduler_->schedule_ranges(ranges, io, top_level_row),
                              width = byte_width_]() mutable -> Result<PhysicalPageDecoderRef> {
      TRY_ASSIGN(auto decoder, bytes.get());
      return std::make_shared<FixedSizeBinaryPageDecoder>(std::move(decoder), width);
    });
  }

 private:
  PageSchedulerRef bytes_scheduler_;
  uint64_t byte_width_;
  // Of the decoded column: 4, or 8 for the large types; set from the column's type alone, so no
  // other width reaches a decode.
  uint32_t bytes_per_offset_;
};


// `n` values of `width` bytes shaped by `type`: fixed-size lists become list blocks.
DataBlock shaped(TorvoBuffer bytes, const DataType& type, uint64_t width, uint64_t n) {
  if (type.id() == TypeId::kFixedSizeList) {
    const auto m = static_cast<uint64_t>(type.list_size());
    return DataBlock(FixedSizeListBlock{
        std::make_unique<DataBlock>(shaped(std::move(bytes), type.value_type(), width / m, n * m)),
        m});
  }
  return DataBlock(FixedWidthDataBlock{std::move(bytes), width * 8, n, BlockInfo()});
}

class PackedStructPageDecoder final : public PhysicalPageDecoder {
 public:
  PackedStructPageDecoder(std::vector<uint8_t> data, std::vector<arrow::Field> fields,
                          std::vector<uint64_t> widths, uint64_t row_bytes)
      : data_(std::move(data)),
        fields_(std::move(fields)),
        widths_(std::move(widths)),
        row_bytes_(row_bytes) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    if (rows_to_skip + num_rows > data_.size() / row_bytes_) {
      return std::unexpected(corrupt_page(
          fmt::format("rows {}..{} asked of a packed struct page of {} rows", rows_to_skip,
                      rows_to_skip + num_rows, data_.size() / row_bytes_)));
    }
    StructDataBlock out;
    uint64_t at = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const uint64_t w = widths_[i];
      std::vector<uint8_t> bytes(num_rows * w);
      const uint8_t* src = data_.data() + rows_to_skip * row_bytes_ + at;
      for (uint64_t r = 0; r < num_rows; ++r) {
        std::memcpy(&bytes[r * w], src + r * row_bytes_, w);
      }
      out.children.push_back(
          shaped(TorvoBuffer::from_vec(std::move(bytes)), fields_[i].type(), w, num_rows));
      at += w;
    }
    return DataBlock(std::move(out));
  }

 private:
  std::vector<uint8_t> data_;
  std::vector<arrow::Field> fields_;
  std::vector<uint64_t> widths_;
  uint64_t row_bytes_;
};

class PackedStructPageScheduler final : public PageScheduler {
 public:
  PackedStructPageScheduler(std::vector<arrow::Field> fields, std::vector<uint64_t> widths,
                            BufferPosition buffer)
      : fields_(std::move(fields)), widths_(std::move(widths)), buffer_(buffer) {
    for (uint64_t w : widths_) row_bytes_ += w;
  }

  std::string debug_string() const override {
    std::vector<std::string> names;
    for (const auto& f : fields_) names.push_back(f.name());
    return fmt::format("PackedStructPageScheduler {{ fields: [{}], buffer_offset: {} }}",
                       fmt::join(names, ", "), buffer_.position);
  }

  PageDecoderFuture schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                    uint64_t top_level_row) const override {
    std::vector<io::ByteRange> bytes;
    for (const auto& r : ranges) {
      if (r.end > buffer_.size / row_bytes_) {
        return PageDecoderFuture::ready(std::unexpected(corrupt_page(fmt::format(
            "rows up to {} asked of a packed struct buffer of {} bytes", r.end, buffer_.size))));
      }
      bytes.push_back(
          {buffer_.position + r.start * row_bytes_, buffer_.position + r.end * row_bytes_});
    }
    return read_then(io, std::move(bytes), top_level_row,
                     [fields = fields_, widths = widths_, row = row_bytes_](
                         std::vector<BufferRef> buffers) -> Result<PhysicalPageDecoderRef> {
                       std::vector<uint8_t> data;
                       for (const auto& b : buffers) {
                         data.insert(data.end(), b->data(), b->data() + b->size());
                       }
                       return std::make_shared<PackedStructPageDecoder>(
                           std::move(data), std::move(fields), std::move(widths), row);
                     });
  }

 private:
  std::vector<arrow::Field> fields_;
  std::vector<uint64_t> widths_;
  BufferPosition buffer_;
  uint64_t row_bytes_ = 0;
};

Result<PageSchedulerRef> required(const ArrayEncodingRef& e, std::span<const BufferPosition> b,
                                  const DataType& type) {
  if (e == nullptr) return std::unexpected(corrupt_page("page description is missing a part"));
  return page_scheduler_for(*e, b, type);
}

}  // namespace

std::optional<uint64_t> packed_width(const DataType& type) {
  if (type.id() == TypeId::kFixedSizeList) {
    auto item = packed_width(type.value_type());
    if (!item || type.list_size() <= 0) return std::nullopt;
    return *item * static_cast<uint64_t>(type.list_size());
  }
  if (type.id() == TypeId::kBoolean) return std::nullopt;
  auto w = type.value_byte_width();
  if (!w || *w <= 0) return std::nullopt;
  return static_cast<uint64_t>(*w);
}

PageDecoderFuture PageDecoderFuture::ready(Result<PhysicalPageDecoderRef> result) {
  PageDecoderFuture f;
  f.ready_.emplace(std::move(result));
  return f;
}

Result<PhysicalPageDecoderRef> PageDecoderFuture::get() {
  if (ready_) {
    auto out = std::move(*ready_);
    ready_.reset();
    return out;
  }
  if (!wait_) return std::unexpected(TorvoError::internal("a page future was waited on twice"));
  auto wait = std::move(wait_);
  wait_ = nullptr;
  return wait();
}

std::optional<PageScheduler::HeldRows> PageScheduler::held_rows(std::span<const RowRange>,
                                                                const EncodingsIoRef&,
                                                                const DataType&, uint64_t) const {
  return std::nullopt;
}

std::optional<BufferRef> PageScheduler::held_plain(std::span<const RowRange>,
                                                   const EncodingsIoRef&, uint64_t) const {
  return std::nullopt;
}

Result<std::vector<BufferRef>> page_buffers(io::EncodingsReadFuture& reads) {
  TRY_ASSIGN(auto bytes, reads.get());
  std::vector<BufferRef> buffers;
  buffers.reserve(bytes.size());
  for (auto& b : bytes) buffers.push_back(b.to_arrow());
  return buffers;
}

TorvoError corrupt_page(std::string message) {
  return TorvoError::corrupt_file("data file page", std::move(message));
}

// Nested parts are built for the values they hold (a validity bitmap, 64-bit row ends, bytes,
// dictionary keys, list items) rather than for the field's type: the type is read only where it
// shapes the values (a dictionary's items, a fixed-size list's items, a packed struct's fields).
Result<PageSchedulerRef> page_scheduler_for(const ArrayEncoding& encoding,
                                            std::span<const BufferPosition> buffers,
                                            const DataType& type) {
  if (const auto* f = encoding.as<FlatEncoding>()) {
    TRY_ASSIGN(auto buffer, buffer_at(buffers, f->buffer_index));
    if (f->bits_per_value == 1) return std::make_shared<DenseBitmapScheduler>(buffer);
    if (f->bits_per_value % 8 != 0) {
      return std::unexpected(corrupt_page(fmt::format(
          "not yet implemented: bits_per_value ({}) that is not a multiple of 8",
          f->bits_per_value)));
    }
    // Values of no bytes would give every row the same empty place: no writer makes them.
    if (f->bits_per_value == 0) {
      return std::unexpected(corrupt_page("flat page of 0 bits per value"));
    }
    CompressionConfig config = f->compression.value_or(CompressionConfig{});
    // Refused as soon as the page is described: no read of it could decode.
    if (config.scheme == CompressionScheme::kFsst) {
      return std::unexpected(
          TorvoError::invalid_input("fsst is not usable as a general buffer compressor"));
    }
    return std::make_shared<ValuePageScheduler>(f->bits_per_value / 8, buffer, config);
  }
  if (const auto* b = encoding.as<BitpackedForNonNegEncoding>()) {
    TRY_ASSIGN(auto buffer, buffer_at(buffers, b->buffer_index));
    return bitpacked_scheduler(*b, buffer);
  }
  if (const auto* b = encoding.as<BitpackedEncoding>()) {
    TRY_ASSIGN(auto buffer, buffer_at(buffers, b->buffer_index));
    return bit_stream_scheduler(*b, buffer);
  }
  if (const auto* n = encoding.as<NullableEncoding>()) {
    switch (n->mode) {
      case NullableEncoding::Mode::kAllNulls:
        return std::make_shared<BasicPageScheduler>(nullptr, nullptr);
      case NullableEncoding::Mode::kNoNulls: {
        TRY_ASSIGN(auto values, required(n->values, buffers, type));
        return std::make_shared<BasicPageScheduler>(nullptr, std::move(values));
      }
      case NullableEncoding::Mode::kSomeNulls: {
        TRY_ASSIGN(auto validity, required(n->validity, buffers, DataType::boolean()));
        TRY_ASSIGN(auto values, required(n->values, buffers, type));
        return std::make_shared<BasicPageScheduler>(std::move(validity), std::move(values));
      }
    }
  }
  if (const auto* b = encoding.as<BinaryEncoding>()) {
    TRY_ASSIGN(auto indices, required(b->indices, buffers, DataType::uint64()));
    TRY_ASSIGN(auto bytes, required(b->bytes, buffers, DataType::uint8()));
    const bool large = is_large_binary(type.id());
    return std::make_shared<BinaryPageScheduler>(std::move(indices), std::move(bytes), large,
                                                 b->null_adjustment);
  }
  if (const auto* f = encoding.as<FsstEncoding>()) {
    TRY_ASSIGN(auto inner, required(f->binary, buffers, type));
    return std::make_shared<FsstPageScheduler>(std::move(inner), f->symbol_table);
  }
  if (const auto* d = encoding.as<DictionaryEncoding>()) {
    const bool is_dict = type.id() == TypeId::kDictionary;
    const DataType key_type = is_dict ? type.dictionary_key_type() : DataType::uint8();
    const DataType items_type = is_dict ? type.dictionary_value_type() : type;
    TRY_ASSIGN(auto indices, required(d->indices, buffers, key_type));
    TRY_ASSIGN(auto items, required(d->items, buffers, items_type));
    return std::make_shared<DictionaryPageScheduler>(std::move(indices), std::move(items),
                                                     d->num_dictionary_items, items_type, !is_dict);
  }
  if (const auto* l = encoding.as<FixedSizeListEncoding>()) {
    if (type.id() != TypeId::kFixedSizeList || l->dimension == 0 ||
        l->dimension != static_cast<uint64_t>(type.list_size())) {
      return std::unexpected(corrupt_page("fixed-size list page does not match its column"));
    }
    TRY_ASSIGN(auto items, required(l->items, buffers, type.value_type()));
    return std::make_shared<FixedListScheduler>(std::move(items), l->dimension);
  }
  if (const auto* f = encoding.as<FixedSizeBinaryEncoding>()) {
    if (!type.is_binary_like()) {
      return std::unexpected(corrupt_page("FixedSizeBinary only supports binary and utf8 types"));
    }
    if (f->byte_width == 0 || f->byte_width > INT32_MAX) {
      return std::unexpected(corrupt_page(
          fmt::format("fixed-size binary page of {}-byte values", f->byte_width)));
    }
    TRY_ASSIGN(auto bytes,
               required(f->bytes, buffers,
                        DataType::fixed_size_binary(static_cast<int32_t>(f->byte_width))));
    const bool large = is_large_binary(type.id());
    return std::make_shared<FixedSizeBinaryPageScheduler>(std::move(bytes), f->byte_width,
                                                          large ? 8 : 4);
  }
  if (const auto* p = encoding.as<PackedStructEncoding>()) {
    if (type.id() != TypeId::kStruct)
      return std::unexpected(corrupt_page("Struct datatype expected"));
    TRY_ASSIGN(auto buffer, buffer_at(buffers, p->buffer_index));
    // Each child's place and width in a row follow from the struct's types alone, so the
    // children's own descriptions (`inner`) are not needed to read the page and are not built.
    std::vector<uint64_t> widths;
    uint64_t row = 0;
    for (const auto& f : type.fields()) {
      auto w = packed_width(f.type());
      if (!w) {
        return std::unexpected(TorvoError::not_supported(
            fmt::format("Expecting fixed stride data type, found {}", f.type().to_string())));
      }
      widths.push_back(*w);
      row += *w;
    }
    if (row == 0) return std::unexpected(corrupt_page("a packed struct page of empty rows"));
    return std::make_shared<PackedStructPageScheduler>(type.fields(), std::move(widths), buffer);
  }
  // A list's offsets pages reach here unwrapped by the list field's scheduler, so a List met
  // here describes another column's page; it is refused rather than its offsets read as values.
  // Struct marks a header column, which holds no page data.
  return std::unexpected(
      corrupt_page(fmt::format("Unsupported array encoding: {}", encoding.to_string())));
}

}  // namespace torvo::encoding
