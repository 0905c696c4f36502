// 2.0 pages of variable-width values: binary (row ends and bytes), FSST over a binary page, and
// dictionaries (keys over a page of items).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "torvo/encoding/compression/compression.h"
#include "torvo/encoding/v2/page_schedulers.h"
#include "torvo/encoding/v2/page_schedulers_internal.h"

namespace torvo::encoding::detail {

namespace {

using arrow::BufferRef;
using arrow::DataType;
using arrow::TypeId;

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
    // Every writer lifts a null row's index by one more than the page's bytes: with no lift no
    // index tells a null row from a valid one (each would read as null).
    if (adjustment == 0 && total_rows(ranges) > 0) {
      return std::unexpected(corrupt_page("a binary page with a null_adjustment of 0"));
    }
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
    // 64-bit offsets, as every 2.0 binary decoder makes them: rows repeating a long item can pass
    // 2 GiB on one page; the column's reader narrows them to its type (fit_variable_width).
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
      // Both reads are queued already; the items come first, so a page whose two reads both
      // fail reports the items' failure, and the indices are awaited only once the items are
      // decoded.
      TRY_ASSIGN(auto items_decoder, items_page.get());
      TRY_ASSIGN(auto items, items_decoder->decode(0, num_items));
      if (decode_dict) {
        // Validated, unlike the keys: every row that picks an item takes its bytes as they are,
        // so items from a damaged page (offsets past their bytes, text that is not UTF-8) are
        // refused once here rather than handed out row by row.
        TRY_ASSIGN(auto item_array, to_arrow(items, items_type, true));
        // Only string columns are written with one-byte indices over their items; a page of
        // this kind on a column of another type comes from a damaged or foreign file.
        if (item_array->try_as<arrow::StringArray>() == nullptr) {
          return std::unexpected(corrupt_page(fmt::format(
              "a dictionary page of strings on a column of type {}", items_type.to_string())));
        }
        memo->keep(item_array);
        TRY_ASSIGN(auto indices, indices_page.get());
        return std::make_shared<DictionaryStringPageDecoder>(std::move(item_array),
                                                             std::move(indices));
      }
      TRY_ASSIGN(auto indices, indices_page.get());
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

}  // namespace

Result<PageSchedulerRef> binary_scheduler(const BinaryEncoding& b,
                                          std::span<const BufferPosition> buffers,
                                          const DataType& type) {
  TRY_ASSIGN(auto indices, required(b.indices, buffers, DataType::uint64()));
  TRY_ASSIGN(auto bytes, required(b.bytes, buffers, DataType::uint8()));
  const bool large = is_large_binary(type.id());
  return std::make_shared<BinaryPageScheduler>(std::move(indices), std::move(bytes), large,
                                               b.null_adjustment);
}

Result<PageSchedulerRef> fsst_scheduler(const FsstEncoding& f,
                                        std::span<const BufferPosition> buffers,
                                        const DataType& type) {
  TRY_ASSIGN(auto inner, required(f.binary, buffers, type));
  return std::make_shared<FsstPageScheduler>(std::move(inner), f.symbol_table);
}

Result<PageSchedulerRef> dictionary_scheduler(const DictionaryEncoding& d,
                                              std::span<const BufferPosition> buffers,
                                              const DataType& type) {
  const bool is_dict = type.id() == TypeId::kDictionary;
  const DataType key_type = is_dict ? type.dictionary_key_type() : DataType::uint8();
  const DataType items_type = is_dict ? type.dictionary_value_type() : type;
  TRY_ASSIGN(auto indices, required(d.indices, buffers, key_type));
  TRY_ASSIGN(auto items, required(d.items, buffers, items_type));
  return std::make_shared<DictionaryPageScheduler>(std::move(indices), std::move(items),
                                                   d.num_dictionary_items, items_type, !is_dict);
}

}  // namespace torvo::encoding::detail
