#include "torvo/encoding/v2/page_schedulers.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "torvo/encoding/compression/compression.h"
#include "torvo/encoding/v2/bitpacked.h"
#include "torvo/encoding/v2/bitpacked_stream.h"
#include "torvo/encoding/v2/page_schedulers_internal.h"
#include "torvo/io/io_runtime.h"

namespace torvo::encoding {

namespace detail {

using arrow::BufferRef;
using arrow::DataType;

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

TorvoError backwards(const RowRange& r) {
  return corrupt_page(fmt::format("row range {}..{} of a page ends before it starts", r.start, r.end));
}

Result<void> check_window(uint64_t skip, uint64_t n, uint64_t available) {
  if (skip > available || n > available - skip) {
    // Named by its first row and count: a damaged window's end may lie past 2^64.
    return std::unexpected(corrupt_page(
        fmt::format("{} rows from row {} asked of a page holding {}", n, skip, available)));
  }
  return {};
}

Result<PageSchedulerRef> required(const ArrayEncodingRef& e, std::span<const BufferPosition> b,
                                  const DataType& type) {
  if (e == nullptr) return std::unexpected(corrupt_page("page description is missing a part"));
  return page_scheduler_for(*e, b, type);
}

// ---- flat values --------------------------------------------------------------------------

LoadedValuePage::LoadedValuePage(uint64_t bytes_per_value, std::vector<BufferRef> buffers)
    : bytes_per_value_(bytes_per_value), buffers_(std::move(buffers)) {
  for (const auto& b : buffers_) total_ += static_cast<uint64_t>(b->size());
}

Result<DataBlock> LoadedValuePage::decode(uint64_t rows_to_skip, uint64_t num_rows) const {
  if (bytes_per_value_ > 0) {
    TRY(check_window(rows_to_skip, num_rows, total_ / bytes_per_value_));
  }
  // Within the held bytes once the window is checked, so neither product wraps.
  uint64_t skip = rows_to_skip * bytes_per_value_;
  uint64_t take = num_rows * bytes_per_value_;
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

std::string ValuePageScheduler::debug_string() const {
  return fmt::format(
      "ValuePageScheduler {{ bytes_per_value: {}, buffer_offset: {}, buffer_size: {}, "
      "compression_config: CompressionConfig {{ scheme: {}, level: {} }} }}",
      bytes_per_value_, buffer_.position, buffer_.size,
      compression_scheme_name(compression_config_.scheme),
      compression_config_.level ? fmt::format("Some({})", *compression_config_.level) : "None");
}

PageDecoderFuture ValuePageScheduler::schedule_ranges(std::span<const RowRange> ranges,
                                                      const EncodingsIoRef& io,
                                                      uint64_t top_level_row) const {
  if (compression_config_.scheme == CompressionScheme::kNone) {
    // One range whose bytes are in memory, for a caller that waits for the page at once (a
    // narrow read): the page loads now, with no request or buffer lists.
    if (ranges.size() == 1 && io->caller_waits) {
      const RowRange& r = ranges[0];
      if (r.start <= r.end && r.end <= buffer_.size / std::max<uint64_t>(bytes_per_value_, 1)) {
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
      if (r.start > r.end) return PageDecoderFuture::ready(std::unexpected(backwards(r)));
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
                   [self = *this, ranges = owned(ranges)](std::vector<BufferRef> buffers) {
                     return self.decompress(ranges, std::move(buffers));
                   });
}

std::optional<BufferRef> ValuePageScheduler::held_values(std::span<const RowRange> ranges,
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
    if (bytes_per_value_ > 1 &&
        reinterpret_cast<uintptr_t>(data->data()) % std::min<uint64_t>(bytes_per_value_, 8) != 0) {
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

Result<PhysicalPageDecoderRef> ValuePageScheduler::decompress(
    std::span<const RowRange> ranges, std::vector<BufferRef> buffers) const {
  TRY_ASSIGN(auto compressor, buffer_compressor_for(compression_config_));
  std::vector<uint8_t> plain;
  TRY(compressor->decompress(buffers[0]->span<uint8_t>(), &plain));
  auto whole = arrow::Buffer::from_vector(plain);
  const uint64_t held = plain.size() / std::max<uint64_t>(bytes_per_value_, 1);
  std::vector<BufferRef> pieces;
  for (const auto& r : ranges) {
    if (r.start > r.end) return std::unexpected(backwards(r));
    // Compared in rows, as the plain road compares them: the byte offsets of a damaged row
    // number near 2^64 / bytes_per_value would wrap back into the buffer and read its first rows.
    if (r.end > held) {
      return std::unexpected(corrupt_page(
          fmt::format("rows up to {} asked of a buffer that decompresses to {} bytes", r.end,
                      plain.size())));
    }
    const uint64_t start = r.start * bytes_per_value_;
    const uint64_t end = r.end * bytes_per_value_;
    pieces.push_back(whole->slice(static_cast<int64_t>(start), static_cast<int64_t>(end - start)));
  }
  return std::make_shared<LoadedValuePage>(bytes_per_value_, std::move(pieces));
}

}  // namespace detail

namespace {

using arrow::BufferRef;
using arrow::DataType;
using arrow::TypeId;
using detail::buffer_at;
using detail::buffers_of;
using detail::bytes_for_bits;
using detail::check_window;
using detail::LoadedValuePage;
using detail::owned;
using detail::required;
using detail::total_rows;
using detail::ValuePageScheduler;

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
    if (r.start >= r.end || bytes_for_bits(r.end) > buffer_.size) return std::nullopt;
    auto held = io->held({buffer_.position + r.start / 8, buffer_.position + bytes_for_bits(r.end)});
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
      // Rounded up without a sum that wraps: an end near 2^64 would round to byte 0.
      if (r.start > r.end || bytes_for_bits(r.end) > buffer_.size) {
        return PageDecoderFuture::ready(std::unexpected(corrupt_page(
            fmt::format("bits {}..{} asked of a bitmap of {} bytes", r.start, r.end,
                        buffer_.size))));
      }
      bytes.push_back({buffer_.position + r.start / 8, buffer_.position + bytes_for_bits(r.end)});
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

}  // namespace

std::optional<uint64_t> packed_width(const DataType& type) {
  if (type.id() == TypeId::kFixedSizeList) {
    auto item = packed_width(type.value_type());
    if (!item || type.list_size() <= 0) return std::nullopt;
    // Nested lists of a stored type can multiply past 64 bits: no width, never a wrapped one.
    uint64_t width = 0;
    if (__builtin_mul_overflow(*item, static_cast<uint64_t>(type.list_size()), &width)) {
      return std::nullopt;
    }
    return width;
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

TorvoError corrupt_page(std::string message, Location loc) {
  return TorvoError::corrupt_file("data file page", std::move(message), loc);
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
        // Each inner scheduler is made with the type of what it reads: the validity is a bitmap
        // of Booleans whatever the column holds (as a list's items are of its value type and a
        // fixed-size binary's bytes of their width), so each decodes its own buffer.
        TRY_ASSIGN(auto validity, required(n->validity, buffers, DataType::boolean()));
        TRY_ASSIGN(auto values, required(n->values, buffers, type));
        return std::make_shared<BasicPageScheduler>(std::move(validity), std::move(values));
      }
    }
  }
  if (const auto* b = encoding.as<BinaryEncoding>()) {
    return detail::binary_scheduler(*b, buffers, type);
  }
  if (const auto* f = encoding.as<FsstEncoding>()) return detail::fsst_scheduler(*f, buffers, type);
  if (const auto* d = encoding.as<DictionaryEncoding>()) {
    return detail::dictionary_scheduler(*d, buffers, type);
  }
  if (const auto* l = encoding.as<FixedSizeListEncoding>()) {
    return detail::fixed_size_list_scheduler(*l, buffers, type);
  }
  if (const auto* f = encoding.as<FixedSizeBinaryEncoding>()) {
    return detail::fixed_size_binary_scheduler(*f, buffers, type);
  }
  if (const auto* p = encoding.as<PackedStructEncoding>()) {
    return detail::packed_struct_scheduler(*p, buffers, type);
  }
  // A list's offsets pages reach here unwrapped by the list field's scheduler, so a List met
  // here describes another column's page; it is refused rather than its offsets read as values.
  // Struct marks a header column, which holds no page data. The description is named in its
  // short form, its whole tree on one line; the record's debug rendering would repeat every
  // wrapper and field name around the same tree.
  return std::unexpected(
      corrupt_page(fmt::format("Unsupported array encoding: {}", encoding.to_string())));
}

}  // namespace torvo::encoding
