// 2.0 pages of fixed-width structures: fixed-size lists over a page of items, fixed-size binary
// values, and packed structs (each row's fields side by side in one buffer).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "platform/arrow/array.h"
#include "platform/base/checked.h"
#include "torvo/encoding/v2/page_schedulers.h"
#include "torvo/encoding/v2/page_schedulers_internal.h"

namespace torvo::encoding::detail {

namespace {

using arrow::BufferRef;
using arrow::DataType;
using arrow::TypeId;

// ---- fixed-size lists ----------------------------------------------------------------------

// Rows of a damaged page whose items would be numbered past 2^64: wrapped, they would name
// the page's first items instead.
TorvoError past_items(uint64_t first, uint64_t rows, uint64_t dimension) {
  return corrupt_page(fmt::format("{} rows from row {} of a fixed-size list page of dimension {} "
                                  "have items past 2^64",
                                  rows, first, dimension));
}

// Works in item counts over the decoder of the items page. A list of lists nests one of these in
// another, and each level multiplies by its own dimension before asking the level below.
class FixedListPageDecoder final : public PhysicalPageDecoder {
 public:
  FixedListPageDecoder(PhysicalPageDecoderRef items, uint64_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // With dimension 3, skipping 2 rows and taking 4 skips 6 items and takes 12. Both products are
    // checked before the items decoder is called, so it never sees a wrapped count.
    const auto skip = base::checked_mul(rows_to_skip, dimension_);
    const auto take = base::checked_mul(num_rows, dimension_);
    if (!skip || !take) return std::unexpected(past_items(rows_to_skip, num_rows, dimension_));
    TRY_ASSIGN(auto items, items_->decode(*skip, *take));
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
    // Holds one item range per row range, in the same order, so the items come back in row order.
    // With dimension 4, rows [2, 5) become items [8, 20).
    std::vector<RowRange> items;
    for (const auto& r : ranges) {
      const auto start = base::checked_mul(r.start, dimension_);
      const auto end = base::checked_mul(r.end, dimension_);
      if (!start || !end) {
        // The `std::min` keeps the row count in the message from wrapping below zero: a backwards
        // range reports 0 rows.
        return PageDecoderFuture::ready(
            std::unexpected(past_items(r.start, r.end - std::min(r.start, r.end), dimension_)));
      }
      items.push_back({*start, *end});
    }
    // The items are scheduled while the capture is initialised, before this method returns; only
    // waiting for their decoder is left to the future. The span passed down views the local
    // vector, which dies on return, so an items scheduler must not keep it. The dimension is
    // captured by value, so the future does not depend on this scheduler staying alive.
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

// Presents fixed-width values as a variable-width block by computing the offsets, which the page
// does not store: value i starts at i * byte_width_.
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
    // The offsets below are derived from `byte_width_` alone, so the bytes must really have that
    // stride or the offsets would cut values in the wrong places. A width of 16 needs a block of
    // 128 bits per value.
    if (fixed == nullptr || fixed->bits_per_value != 8 * byte_width_) {
      return std::unexpected(corrupt_page("fixed-size binary page without fixed-width bytes"));
    }
    // One offset more than there are rows, the last being the end of the final value. Three rows
    // of width 4 give 0, 4, 8, 12; no rows give the single offset 0.
    std::vector<int64_t> offsets(num_rows + 1);
    for (uint64_t i = 0; i <= num_rows; ++i) offsets[i] = static_cast<int64_t>(i * byte_width_);
    return variable_width_block(arrow::Buffer::from_vector(offsets), 64, fixed->data.arrow_buffer(),
                                num_rows);
  }

 private:
  PhysicalPageDecoderRef bytes_;
  uint64_t byte_width_;
};

// Passes row ranges to the bytes scheduler unscaled, since a row is one value there, unlike a
// fixed-size list, whose rows span several items. The offset width appears in the debug text only;
// it does not change what is scheduled.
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
  // Only the description changes, not the bytes: lists stored side by side already have their
  // items in flat order. Five rows of a 3-item list of 4-byte values arrive as width 12, n 5, and
  // become a child of width 4, n 15. Lists of lists recurse until a type that is not a list is
  // reached.
  if (type.id() == TypeId::kFixedSizeList) {
    const auto m = static_cast<uint64_t>(type.list_size());
    return DataBlock(FixedSizeListBlock{
        std::make_unique<DataBlock>(shaped(std::move(bytes), type.value_type(), width / m, n * m)),
        m});
  }
  return DataBlock(FixedWidthDataBlock{std::move(bytes), width * 8, n, BlockInfo()});
}

// Turns rows into columns. `data_` holds just the scheduled ranges, back to back, so
// `rows_to_skip` counts from the first scheduled row and not from the start of the page.
class PackedStructPageDecoder final : public PhysicalPageDecoder {
 public:
  PackedStructPageDecoder(std::vector<uint8_t> data, std::vector<arrow::Field> fields,
                          std::vector<uint64_t> widths, uint64_t row_bytes)
      : data_(std::move(data)),
        fields_(std::move(fields)),
        widths_(std::move(widths)),
        row_bytes_(row_bytes) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // Checked as a window: a sum of the two near 2^64 would wrap back into the page.
    TRY(check_window(rows_to_skip, num_rows, data_.size() / row_bytes_));
    StructDataBlock out;
    // Byte offset of the current field within a row. Fields follow one another without padding, in
    // the order of `fields_`: widths 4, 1 and 8 put them at 0, 4 and 5 of a 13-byte row.
    uint64_t at = 0;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const uint64_t w = widths_[i];
      std::vector<uint8_t> bytes(num_rows * w);
      // Points at this field in the first wanted row; stepping by `row_bytes_` reaches the same
      // field in the next row. Values may lie unaligned in the row, so they are copied as bytes
      // and never read through a typed pointer.
      const uint8_t* src = data_.data() + rows_to_skip * row_bytes_ + at;
      for (uint64_t r = 0; r < num_rows; ++r) {
        std::memcpy(&bytes[r * w], src + r * row_bytes_, w);
      }
      out.children.push_back(
          shaped(TorvoBuffer::from_vec(std::move(bytes)), fields_[i].type(), w, num_rows));
      // Must advance for each field, in the order the widths were summed, or the later fields
      // would read their neighbours' bytes.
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

// Reads whole rows even though the fields are separated later: a field's bytes are scattered over
// the rows, so they are split apart only in the decoder.
class PackedStructPageScheduler final : public PageScheduler {
 public:
  PackedStructPageScheduler(std::vector<arrow::Field> fields, std::vector<uint64_t> widths,
                            BufferPosition buffer)
      : fields_(std::move(fields)), widths_(std::move(widths)), buffer_(buffer) {
    // This sum cannot wrap and is not 0, because `packed_struct_scheduler` refuses such widths
    // before constructing the scheduler.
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
      // Tested first because the next check looks at the end alone; together they bound the start
      // as well.
      if (r.start > r.end) return PageDecoderFuture::ready(std::unexpected(backwards(r)));
      // Dividing the buffer size, instead of multiplying the row, keeps the check free of overflow
      // and also bounds the products below. A 100-byte buffer of 13-byte rows has 7 rows, so a
      // range ending at 8 is refused.
      if (r.end > buffer_.size / row_bytes_) {
        return PageDecoderFuture::ready(std::unexpected(corrupt_page(fmt::format(
            "rows up to {} asked of a packed struct buffer of {} bytes", r.end, buffer_.size))));
      }
      // For a buffer at position 1000 with 13-byte rows, rows [2, 4) are read from file bytes
      // [1026, 1052).
      bytes.push_back(
          {buffer_.position + r.start * row_bytes_, buffer_.position + r.end * row_bytes_});
    }
    return read_then(io, std::move(bytes), top_level_row,
                     [fields = fields_, widths = widths_, row = row_bytes_](
                         std::vector<BufferRef> buffers) -> Result<PhysicalPageDecoderRef> {
                       // Joins the buffers into one run of rows, which lets the decoder find a row
                       // by multiplication without knowing the ranges. The buffers therefore have
                       // to arrive in the order of the ranges.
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
  // Sum of the widths, used as a divisor here and in the decoder, so it must not be 0.
  uint64_t row_bytes_ = 0;
};

}  // namespace

Result<PageSchedulerRef> fixed_size_list_scheduler(const FixedSizeListEncoding& l,
                                                   std::span<const BufferPosition> buffers,
                                                   const DataType& type) {
  // The dimension comes from the page and the list size from the column's type. They must agree,
  // since the page's value scales the ranges and shapes the decoded block.
  if (type.id() != TypeId::kFixedSizeList || l.dimension == 0 ||
      l.dimension != static_cast<uint64_t>(type.list_size())) {
    return std::unexpected(corrupt_page("fixed-size list page does not match its column"));
  }
  TRY_ASSIGN(auto items, required(l.items, buffers, type.value_type()));
  return std::make_shared<FixedListScheduler>(std::move(items), l.dimension);
}

Result<PageSchedulerRef> fixed_size_binary_scheduler(const FixedSizeBinaryEncoding& f,
                                                     std::span<const BufferPosition> buffers,
                                                     const DataType& type) {
  if (!type.is_binary_like()) {
    return std::unexpected(corrupt_page("FixedSizeBinary only supports binary and utf8 types"));
  }
  // The upper limit makes the cast to `int32_t` below exact, and also keeps `8 * byte_width_` in
  // the decoder from overflowing.
  if (f.byte_width == 0 || f.byte_width > INT32_MAX) {
    return std::unexpected(
        corrupt_page(fmt::format("fixed-size binary page of {}-byte values", f.byte_width)));
  }
  // The bytes are scheduled as fixed-size binary and not as the column's own type, because the
  // page stores no offsets; the decoder adds them afterwards.
  TRY_ASSIGN(auto bytes, required(f.bytes, buffers,
                                  DataType::fixed_size_binary(static_cast<int32_t>(f.byte_width))));
  const bool large = is_large_binary(type.id());
  return std::make_shared<FixedSizeBinaryPageScheduler>(std::move(bytes), f.byte_width,
                                                        large ? 8 : 4);
}

Result<PageSchedulerRef> packed_struct_scheduler(const PackedStructEncoding& p,
                                                 std::span<const BufferPosition> buffers,
                                                 const DataType& type) {
  // The type is the stored schema's, so a packed page under another type, or a child type of no
  // fixed width, is a file this reader cannot read rather than a fault of the code calling it:
  // reported as a damaged page and as not supported.
  if (type.id() != TypeId::kStruct)
    return std::unexpected(corrupt_page("Struct datatype expected"));
  TRY_ASSIGN(auto buffer, buffer_at(buffers, p.buffer_index));
  // Each child's place and width in a row follow from the struct's types alone, so the
  // children's own descriptions (`inner`) are not needed to read the page and are not built.
  std::vector<uint64_t> widths;
  // Row width so far. The constructor and the decoder repeat this walk over the same widths in the
  // same order, so this is the one place where the sum is checked.
  uint64_t row = 0;
  for (const auto& f : type.fields()) {
    auto w = packed_width(f.type());
    if (!w) {
      return std::unexpected(TorvoError::not_supported(
          fmt::format("Expecting fixed stride data type, found {}", f.type().to_string())));
    }
    widths.push_back(*w);
    if (__builtin_add_overflow(row, *w, &row)) {
      return std::unexpected(corrupt_page("a packed struct row wider than 2^64 bytes"));
    }
  }
  // Catches a struct without fields as well as one whose fields all have width 0. Either would
  // lead to a division by zero when rows are counted from the buffer size.
  if (row == 0) return std::unexpected(corrupt_page("a packed struct page of empty rows"));
  return std::make_shared<PackedStructPageScheduler>(type.fields(), std::move(widths), buffer);
}

}  // namespace torvo::encoding::detail
