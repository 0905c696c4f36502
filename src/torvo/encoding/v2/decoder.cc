#include "torvo/encoding/v2/decoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/array_data.h"
#include "platform/arrow/bit_util.h"
#include "torvo/encoding/v2/page_block.h"

namespace torvo::encoding {

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

// A null dictionary value reads as a null key.
Result<ArrayRef> normalize_dictionary(ArrayRef array) {
  if (array->logical_null_count() == array->null_count()) return array;
  auto nulls = array->logical_nulls();
  auto data = std::make_shared<arrow::ArrayData>(*array->data());
  data->buffers[0] = nulls->rebased_buffer();
  data->offset = 0;
  data->null_count = arrow::kUnknownNullCount;
  auto sliced = array->data();
  if (sliced->offset != 0) {
    return std::unexpected(TorvoError::internal("decoded dictionary arrays start at 0"));
  }
  TRY_ASSIGN(auto checked, arrow::ArrayData::make(data->type, data->length, data->buffers,
                                                  data->children, data->dictionary));
  return arrow::make_array(std::move(checked));
}

struct ScheduledPage {
  PhysicalPageDecoderRef decoder;
  uint64_t rows;
};

class PrimitiveFieldDecoder final : public FieldDecoder {
 public:
  PrimitiveFieldDecoder(DataType type, std::vector<ScheduledPage> pages, bool should_validate)
      : type_(std::move(type)), pages_(std::move(pages)), should_validate_(should_validate) {}

  Result<ArrayRef> drain(uint64_t n) override {
    std::vector<ArrayRef> parts;
    while (n > 0) {
      if (page_idx_ >= pages_.size()) {
        return std::unexpected(TorvoError::internal("drained past the scheduled rows"));
      }
      const ScheduledPage& page = pages_[page_idx_];
      const uint64_t take = std::min(n, page.rows - rows_drained_);
      TRY_ASSIGN(auto block, page.decoder->decode(rows_drained_, take));
      if (block->value_count() != take) {
        return std::unexpected(corrupt_page(
            fmt::format("page decoded {} values where {} were asked", block->value_count(), take)));
      }
      TRY_ASSIGN(auto array, to_arrow(*block, type_, should_validate_));
      if (type_.id() == TypeId::kDictionary) {
        TRY_ASSIGN(array, normalize_dictionary(array));
      }
      parts.push_back(std::move(array));
      n -= take;
      rows_drained_ += take;
      if (rows_drained_ == page.rows) {
        ++page_idx_;
        rows_drained_ = 0;
      }
    }
    if (parts.empty()) return arrow::new_empty_array(type_);
    return concat_arrays(parts, type_);
  }

 private:
  DataType type_;
  std::vector<ScheduledPage> pages_;
  bool should_validate_;
  size_t page_idx_ = 0;
  uint64_t rows_drained_ = 0;
};

// Walks ascending ranges over pages of the given row counts: calls f(page, page-relative ranges).
template <class Rows, class F>
Result<void> for_each_page(const std::vector<Rows>& pages, const std::vector<RowRange>& ranges,
                           F&& f) {
  size_t page_idx = 0;
  uint64_t page_start = 0;
  size_t range_idx = 0;
  while (range_idx < ranges.size()) {
    const RowRange range = ranges[range_idx];
    if (range.size() == 0) {
      ++range_idx;
      continue;
    }
    while (page_idx < pages.size() && page_start + pages[page_idx].rows <= range.start) {
      page_start += pages[page_idx].rows;
      ++page_idx;
    }
    if (page_idx >= pages.size()) {
      return std::unexpected(TorvoError::invalid_input(fmt::format(
          "rows {}..{} asked of a column of {} rows", range.start, range.end, page_start)));
    }
    const uint64_t page_rows = pages[page_idx].rows;
    std::vector<RowRange> local;
    while (range_idx < ranges.size()) {
      const RowRange r = ranges[range_idx];
      if (r.size() == 0) {
        ++range_idx;
        continue;
      }
      if (r.start >= page_start + page_rows) break;
      const uint64_t s = std::max(r.start, page_start) - page_start;
      const uint64_t e = std::min(page_rows, r.end - page_start);
      local.push_back({s, e});
      if (page_start + e < r.end) break;  // the range goes on into the next page
      ++range_idx;
    }
    TRY(f(page_idx, page_start, local));
    page_start += page_rows;
    ++page_idx;
  }
  return {};
}

struct PrimitivePage {
  PageSchedulerRef scheduler;
  uint64_t rows;
};

class PrimitiveFieldScheduler final : public FieldScheduler {
 public:
  PrimitiveFieldScheduler(DataType type, std::vector<PrimitivePage> pages, bool should_validate)
      : type_(std::move(type)), pages_(std::move(pages)), should_validate_(should_validate) {
    for (const auto& p : pages_) num_rows_ += p.rows;
  }

  Result<std::unique_ptr<FieldDecoder>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                        PageIo& io,
                                                        uint64_t priority) const override {
    std::vector<ScheduledPage> scheduled;
    TRY(for_each_page(
        pages_, ranges,
        [&](size_t page, uint64_t page_start, const std::vector<RowRange>& local) -> Result<void> {
          uint64_t rows = 0;
          for (const auto& r : local) rows += r.size();
          TRY_ASSIGN(auto decoder, pages_[page].scheduler->schedule_ranges(
                                       local, io, priority + page_start + local[0].start));
          scheduled.push_back({std::move(decoder), rows});
          return {};
        }));
    return std::make_unique<PrimitiveFieldDecoder>(type_, std::move(scheduled), should_validate_);
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  std::vector<PrimitivePage> pages_;
  bool should_validate_;
  uint64_t num_rows_ = 0;
};

// ---- lists ---------------------------------------------------------------------------------

struct ListPage {
  PageSchedulerRef offsets;
  uint64_t rows;
  uint64_t null_offset_adjustment;
  uint64_t num_items;
  uint64_t items_start;  // first item of the page within the items column
};

class ListFieldDecoder final : public FieldDecoder {
 public:
  ListFieldDecoder(DataType type, std::vector<uint64_t> lengths, arrow::BufferRef validity,
                   bool any_null, std::unique_ptr<FieldDecoder> items)
      : type_(std::move(type)),
        lengths_(std::move(lengths)),
        validity_(std::move(validity)),
        any_null_(any_null),
        items_(std::move(items)) {}

  Result<ArrayRef> drain(uint64_t n) override {
    if (n > lengths_.size() - next_) {
      return std::unexpected(TorvoError::internal("drained past the scheduled lists"));
    }
    const bool large = type_.id() == TypeId::kLargeList;
    arrow::MutableBuffer offsets(static_cast<int64_t>((n + 1) * (large ? 8 : 4)));
    uint64_t total = 0;
    auto push = [&](uint64_t v) -> Result<void> {
      if (large) {
        offsets.append_value(static_cast<int64_t>(v));
      } else {
        if (v > INT32_MAX) {
          return std::unexpected(TorvoError::not_supported(
              "a list batch of more than 2,147,483,647 items needs 64-bit offsets"));
        }
        offsets.append_value(static_cast<int32_t>(v));
      }
      return {};
    };
    TRY(push(0));
    for (uint64_t i = 0; i < n; ++i) {
      total += lengths_[next_ + i];
      TRY(push(total));
    }
    TRY_ASSIGN(auto items, items_->drain(total));
    arrow::BufferRef nulls;
    if (any_null_) {
      nulls = arrow::bit_util::copy_bitmap_to_buffer(validity_->data(), static_cast<int64_t>(next_),
                                                     static_cast<int64_t>(n));
    }
    next_ += n;
    auto data = arrow::ArrayData::make_unchecked(
        type_, static_cast<int64_t>(n), {std::move(nulls), offsets.finish()}, {items->data()});
    TRY(data->validate());
    return arrow::make_array(std::move(data));
  }

 private:
  DataType type_;
  std::vector<uint64_t> lengths_;
  arrow::BufferRef validity_;
  bool any_null_;
  std::unique_ptr<FieldDecoder> items_;
  uint64_t next_ = 0;
};

class ListFieldScheduler final : public FieldScheduler {
 public:
  ListFieldScheduler(DataType type, std::vector<ListPage> pages, FieldSchedulerRef items)
      : type_(std::move(type)), pages_(std::move(pages)), items_(std::move(items)) {
    for (const auto& p : pages_) num_rows_ += p.rows;
  }

  Result<std::unique_ptr<FieldDecoder>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                        PageIo& io,
                                                        uint64_t priority) const override {
    uint64_t rows = 0;
    for (const auto& r : ranges) rows += r.size();
    std::vector<uint64_t> lengths;
    lengths.reserve(rows);
    arrow::MutableBuffer validity(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
    validity.resize(arrow::bit_util::bytes_for_bits(static_cast<int64_t>(rows)));
    bool any_null = false;
    std::vector<RowRange> item_ranges;
    TRY(for_each_page(
        pages_, ranges,
        [&](size_t page_idx, uint64_t page_start,
            const std::vector<RowRange>& local) -> Result<void> {
          const ListPage& page = pages_[page_idx];
          std::vector<RowRange> offset_ranges;
          uint64_t count = 0;
          for (const auto& r : local) {
            offset_ranges.push_back({r.start > 0 ? r.start - 1 : 0, r.end});
            count += offset_ranges.back().size();
          }
          TRY_ASSIGN(auto decoder, page.offsets->schedule_ranges(
                                       offset_ranges, io, priority + page_start + local[0].start));
          TRY_ASSIGN(auto block, decoder->decode(0, count));
          if (block->kind != PageBlock::Kind::kFixedWidth || block->bits_per_value != 64 ||
              static_cast<uint64_t>(block->data->size()) < count * 8) {
            return std::unexpected(corrupt_page("list offsets are not 64-bit values"));
          }
          const auto* v = block->data->data_as<uint64_t>();
          const uint64_t adj = page.null_offset_adjustment;
          auto end_of = [&](uint64_t x) { return x >= adj ? x - adj : x; };
          size_t cursor = 0;
          for (const auto& r : local) {
            uint64_t prev = 0;
            if (r.start > 0) prev = end_of(v[cursor++]);
            const uint64_t first = prev;
            for (uint64_t row = r.start; row < r.end; ++row) {
              const uint64_t x = v[cursor++];
              const uint64_t end = end_of(x);
              if (end < prev || end > page.num_items) {
                return std::unexpected(corrupt_page("list offsets out of order or past the items"));
              }
              if (x < adj) {
                arrow::bit_util::set_bit(validity.data(), static_cast<int64_t>(lengths.size()));
              } else {
                any_null = true;
              }
              lengths.push_back(end - prev);
              prev = end;
            }
            if (prev > first) {
              const RowRange items{page.items_start + first, page.items_start + prev};
              if (!item_ranges.empty() && item_ranges.back().end == items.start) {
                item_ranges.back().end = items.end;
              } else {
                item_ranges.push_back(items);
              }
            }
          }
          return {};
        }));
    if (!item_ranges.empty() && item_ranges.back().end > items_->num_rows()) {
      return std::unexpected(corrupt_page("list offsets point past the items column"));
    }
    TRY_ASSIGN(auto items, items_->schedule_ranges(item_ranges, io, priority));
    return std::make_unique<ListFieldDecoder>(type_, std::move(lengths), validity.finish(),
                                              any_null, std::move(items));
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  std::vector<ListPage> pages_;
  FieldSchedulerRef items_;
  uint64_t num_rows_ = 0;
};

// ---- structs -------------------------------------------------------------------------------

class StructFieldDecoder final : public FieldDecoder {
 public:
  StructFieldDecoder(DataType type, std::vector<std::unique_ptr<FieldDecoder>> children)
      : type_(std::move(type)), children_(std::move(children)) {}

  Result<ArrayRef> drain(uint64_t n) override {
    std::vector<arrow::ArrayDataRef> children;
    for (auto& c : children_) {
      TRY_ASSIGN(auto array, c->drain(n));
      children.push_back(array->data());
    }
    return arrow::make_array(arrow::ArrayData::make_unchecked(type_, static_cast<int64_t>(n),
                                                              {nullptr}, std::move(children)));
  }

 private:
  DataType type_;
  std::vector<std::unique_ptr<FieldDecoder>> children_;
};

class StructFieldScheduler final : public FieldScheduler {
 public:
  StructFieldScheduler(DataType type, std::vector<FieldSchedulerRef> children, uint64_t rows)
      : type_(std::move(type)), children_(std::move(children)), num_rows_(rows) {
    if (!children_.empty()) num_rows_ = children_[0]->num_rows();
  }

  Result<std::unique_ptr<FieldDecoder>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                        PageIo& io,
                                                        uint64_t priority) const override {
    for (const auto& r : ranges) {
      if (r.end > num_rows_) {
        return std::unexpected(TorvoError::invalid_input(
            fmt::format("rows {}..{} asked of a column of {} rows", r.start, r.end, num_rows_)));
      }
    }
    std::vector<std::unique_ptr<FieldDecoder>> children;
    for (const auto& c : children_) {
      TRY_ASSIGN(auto d, c->schedule_ranges(ranges, io, priority));
      children.push_back(std::move(d));
    }
    return std::make_unique<StructFieldDecoder>(type_, std::move(children));
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  DataType type_;
  std::vector<FieldSchedulerRef> children_;
  uint64_t num_rows_;
};

Result<const ColumnInfo*> next_column(const std::vector<ColumnInfo>& columns, size_t* column) {
  if (*column >= columns.size()) {
    return std::unexpected(corrupt_page("the file has fewer columns than its schema needs"));
  }
  return &columns[(*column)++];
}

}  // namespace

Result<FieldSchedulerRef> field_scheduler_for(const arrow::Field& field,
                                              const std::vector<ColumnInfo>& columns,
                                              size_t* column, bool should_validate) {
  const DataType& type = field.type();
  TRY_ASSIGN(const ColumnInfo* info, next_column(columns, column));
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList: {
      std::vector<ListPage> pages;
      uint64_t items_start = 0;
      for (const auto& p : info->pages) {
        const auto* list = p.encoding ? p.encoding->as<ListEncoding>() : nullptr;
        if (list == nullptr || list->offsets == nullptr) {
          return std::unexpected(corrupt_page("a list column page is not a list offsets page"));
        }
        if (p.num_rows == 0) continue;
        if (list->num_items > UINT64_MAX / 2 - items_start) {
          return std::unexpected(corrupt_page("list pages reference more items than can exist"));
        }
        TRY_ASSIGN(auto offsets, page_scheduler_for(*list->offsets, p.buffers, DataType::uint64()));
        pages.push_back({std::move(offsets), p.num_rows, list->null_offset_adjustment,
                         list->num_items, items_start});
        items_start += list->num_items;
      }
      TRY_ASSIGN(auto items,
                 field_scheduler_for(type.value_field(), columns, column, should_validate));
      if (items->num_rows() < items_start) {
        return std::unexpected(corrupt_page("list pages reference more items than were written"));
      }
      return std::make_shared<ListFieldScheduler>(type, std::move(pages), std::move(items));
    }
    case TypeId::kStruct: {
      uint64_t rows = 0;
      for (const auto& p : info->pages) {
        if (p.encoding == nullptr || p.encoding->as<StructEncoding>() == nullptr) {
          return std::unexpected(corrupt_page("a struct header column holds data pages"));
        }
        rows += p.num_rows;
      }
      std::vector<FieldSchedulerRef> children;
      for (const auto& child : type.fields()) {
        TRY_ASSIGN(auto c, field_scheduler_for(child, columns, column, should_validate));
        if (!children.empty() && c->num_rows() != children[0]->num_rows()) {
          return std::unexpected(corrupt_page("struct children hold different row counts"));
        }
        children.push_back(std::move(c));
      }
      return std::make_shared<StructFieldScheduler>(type, std::move(children), rows);
    }
    default: {
      std::vector<PrimitivePage> pages;
      for (const auto& p : info->pages) {
        if (p.num_rows == 0) continue;
        if (p.encoding == nullptr) return std::unexpected(corrupt_page("page without encoding"));
        TRY_ASSIGN(auto scheduler, page_scheduler_for(*p.encoding, p.buffers, type));
        pages.push_back({std::move(scheduler), p.num_rows});
      }
      return std::make_shared<PrimitiveFieldScheduler>(type, std::move(pages), should_validate);
    }
  }
}

Result<std::shared_ptr<const DecodeBatchScheduler>> DecodeBatchScheduler::make(
    arrow::SchemaRef schema, const std::vector<ColumnInfo>& columns, bool should_validate) {
  auto out = std::shared_ptr<DecodeBatchScheduler>(new DecodeBatchScheduler());
  size_t column = 0;
  for (const auto& field : schema->fields()) {
    TRY_ASSIGN(auto f, field_scheduler_for(field, columns, &column, should_validate));
    if (!out->fields_.empty() && f->num_rows() != out->num_rows_) {
      return std::unexpected(corrupt_page("top-level columns hold different row counts"));
    }
    out->num_rows_ = f->num_rows();
    out->fields_.push_back(std::move(f));
  }
  out->schema_ = std::move(schema);
  return std::shared_ptr<const DecodeBatchScheduler>(std::move(out));
}

BatchDecodeStream::BatchDecodeStream(std::shared_ptr<const DecodeBatchScheduler> scheduler,
                                     PageIo& io, std::vector<RowRange> ranges, uint32_t batch_size)
    : scheduler_(std::move(scheduler)),
      io_(io),
      ranges_(std::move(ranges)),
      batch_size_(std::max<uint32_t>(batch_size, 1)) {}

Result<std::optional<arrow::RecordBatch>> BatchDecodeStream::next() {
  std::vector<RowRange> batch;
  uint64_t rows = 0;
  while (rows < batch_size_ && range_idx_ < ranges_.size()) {
    const RowRange& r = ranges_[range_idx_];
    if (r.start > r.end || r.end > scheduler_->num_rows() ||
        (range_idx_ > 0 && r.start < ranges_[range_idx_ - 1].end)) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("row range {}..{} is out of order or outside the {} rows of the file",
                      r.start, r.end, scheduler_->num_rows())));
    }
    const uint64_t take = std::min<uint64_t>(batch_size_ - rows, r.size() - range_pos_);
    if (take > 0) batch.push_back({r.start + range_pos_, r.start + range_pos_ + take});
    rows += take;
    range_pos_ += take;
    if (range_pos_ == r.size()) {
      ++range_idx_;
      range_pos_ = 0;
    }
  }
  if (rows == 0) return std::optional<arrow::RecordBatch>{};
  std::vector<ArrayRef> columns;
  for (const auto& field : scheduler_->fields()) {
    TRY_ASSIGN(auto decoder, field->schedule_ranges(batch, io_, batch[0].start));
    TRY_ASSIGN(auto array, decoder->drain(rows));
    columns.push_back(std::move(array));
  }
  return std::optional<arrow::RecordBatch>(arrow::RecordBatch::make_unchecked(
      scheduler_->schema(), std::move(columns), static_cast<int64_t>(rows)));
}

}  // namespace torvo::encoding
