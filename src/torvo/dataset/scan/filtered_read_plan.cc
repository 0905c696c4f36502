#include "torvo/dataset/scan/filtered_read.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/bit_util.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/scan/scalar_index_exec.h"
#include "torvo/file/reading.h"
#include "torvo/file/tasks_here.h"
#include "torvo/sql/planner.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/session.h"
#include "torvo/table/row_versions.h"
#include "torvo/dataset/scan/filtered_read_parts.h"

namespace torvo::scan {

// ---- planning ----

namespace {

// The offsets of `ranges` whose row addresses the mask selects, as ranges. Walks the listed
// offsets of the fragment, not every row: an index answer of a few rows over a large fragment
// costs what those rows cost. The offsets are taken from the bitmap in blocks, and runs of
// consecutive ones become one range at a time.
std::vector<RowRange> mask_ranges(uint32_t fragment_id, const std::vector<RowRange>& ranges,
                                  const RowAddrMask& mask) {
  const bool allow = mask.is_allow_list();
  auto entry = mask.rows().inner.find(fragment_id);
  if (entry == mask.rows().inner.end()) return allow ? std::vector<RowRange>{} : ranges;
  if (entry->second.is_full()) return allow ? ranges : std::vector<RowRange>{};
  const RoaringBitmap& listed = entry->second.bitmap();
  std::vector<RowRange> out;
  auto push = [&](uint64_t start, uint64_t end) {
    if (start >= end) return;
    if (!out.empty() && out.back().end == start) {
      out.back().end = end;
    } else {
      out.push_back({start, end});
    }
  };
  constexpr uint32_t kBlock = 256;
  uint32_t block[kBlock];
  for (const auto& r : ranges) {
    if (r.start >= r.end) continue;
    uint64_t cursor = r.start;
    if (r.start <= UINT32_MAX) {
      roaring_uint32_iterator_t it;
      roaring_init_iterator(&listed.roaring, &it);
      roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(r.start));
      bool past_end = false;
      while (it.has_value && !past_end) {
        const uint32_t n = roaring_read_uint32_iterator(&it, block, kBlock);
        for (uint32_t i = 0; i < n;) {
          const uint64_t first = block[i];
          if (first >= r.end) {
            past_end = true;
            break;
          }
          // The run of consecutive offsets starting at `first`, within this range.
          uint32_t j = i + 1;
          while (j < n && block[j] == block[j - 1] + 1 && block[j] < r.end) ++j;
          const uint64_t last = block[j - 1];
          if (allow) {
            push(first, last + 1);
          } else {
            push(cursor, first);
            cursor = last + 1;
          }
          i = j;
        }
      }
    }
    if (!allow) push(cursor, r.end);
  }
  return out;
}

// Whether reading an index answer row range by row range would cost more than reading the
// fragment (from the answer's first row to its last) and filtering it: a range costs about what a
// hundred-odd rows of a plain read do, so an answer of more than one range per 128 live rows is
// read whole.
bool scattered_answer(const std::vector<RowRange>& selected, uint64_t live_rows) {
  return selected.size() > 16 && selected.size() * 128 > live_rows;
}

}  // namespace

FilteredReadPlan plan_filtered_read(const std::vector<LoadedFragment>& fragments,
                                    const FilteredReadOptions& options,
                                    const IndexLookupResult* index) {
  using Kind = IndexLookupResult::Kind;
  uint64_t offset = 0, limit = kNoLimit;
  if (const auto& after = options.scan_range_after_filter) {
    offset = after->start;
    limit = after->end - after->start;
  }
  uint64_t rows_before = 0;
  std::map<uint32_t, std::vector<RowRange>> all_rows, limited;
  bool limit_reached = false;
  // The after-filter window can be cut at planning only while every fragment so far is answered
  // exactly by the index: the matches of a fragment read with the filter are known only when it
  // is read, and they come first in output order.
  bool plannable = true;
  // Covered fragments read whole with the full filter (index answers scattered too thinly).
  std::unordered_set<uint32_t> scattered;
  for (const auto& loaded : fragments) {
    std::vector<RowRange> ranges;
    if (const auto& b = options.scan_range_before_filter) {
      if (rows_before >= b->end) break;
      ranges = valid_row_ranges(loaded.physical_rows, loaded.deletions.get());
      uint64_t n = loaded.num_rows;
      uint64_t skip = b->start > rows_before ? b->start - rows_before : 0;
      uint64_t lo = std::max(b->start, rows_before);
      uint64_t hi = std::min(b->end, rows_before + n);
      uint64_t take = hi > lo ? hi - lo : 0;
      if (skip != 0 || take != n) ranges = cut_ranges(ranges, skip, take);
      rows_before += n;
      if (ranges.empty()) continue;
    } else {
      ranges = valid_row_ranges(loaded.physical_rows, loaded.deletions.get());
    }
    auto id = static_cast<uint32_t>(loaded.fragment.id);
    std::vector<RowRange> selected;
    const bool covered = index && index->fragments_covered.contains(id);
    if (covered) {
      selected = mask_ranges(id, ranges, index->mask);
      // Exact answers are picked out of their span after planning instead.
      if (index->kind != Kind::kExact && scattered_answer(selected, loaded.num_rows)) {
        scattered.insert(id);
      }
    }
    if (!covered || scattered.contains(id)) {
      // No row outside the answer's first and last row can match unless the answer may leave
      // matches out, so a scattered answer is read over that span alone.
      if (covered && index->kind != Kind::kAtLeast) {
        ranges = intersect_ranges(ranges, {{selected.front().start, selected.back().end}});
      }
      if (!ranges.empty()) plannable = false;
      all_rows[id] = std::move(ranges);
    } else {
      // An answer that may leave matches out (every row it selects matches, others may too):
      // unless the window is filled from its own rows, the fragment is read whole with the full
      // filter.
      const bool subset = index->kind == Kind::kAtLeast;
      if (index->kind == Kind::kAtMost) {
        all_rows[id] = std::move(selected);
      } else if (options.refine_filter) {
        // What the refine filter keeps is known only once read.
        if (!(subset ? ranges : selected).empty()) plannable = false;
        all_rows[id] = subset ? std::move(ranges) : std::move(selected);
      } else if (plannable) {
        all_rows[id] = subset ? ranges : selected;
        apply_offset_and_limit(selected, offset, limit);
        limited[id] = std::move(selected);
      } else {
        all_rows[id] = subset ? std::move(ranges) : std::move(selected);
      }
    }
    if (limit == 0) {
      limit_reached = true;
      break;
    }
  }

  FilteredReadPlan plan;
  plan.rows = limit_reached ? std::move(limited) : std::move(all_rows);
  for (const auto& loaded : fragments) {
    auto id = static_cast<uint32_t>(loaded.fragment.id);
    auto it = plan.rows.find(id);
    if (it == plan.rows.end() || it->second.empty()) continue;
    const std::optional<query::ExprRef>* filter = &options.full_filter;
    if (index && index->fragments_covered.contains(id) && !scattered.contains(id)) {
      if (index->kind == Kind::kExact || (index->kind == Kind::kAtLeast && limit_reached)) {
        filter = &options.refine_filter;
      }
    }
    if (*filter) {
      plan.filters[id] = **filter;
    } else {
      plan.filters.erase(id);
    }
    // Read range by range, a scattered exact answer would cost more than reading its span; the
    // span's other rows are dropped by the ranges, with no filter evaluated for them.
    if (index && index->kind == Kind::kExact && index->fragments_covered.contains(id) &&
        scattered_answer(it->second, loaded.num_rows)) {
      std::vector<RowRange> span = intersect_ranges(
          valid_row_ranges(loaded.physical_rows, loaded.deletions.get()),
          {{it->second.front().start, it->second.back().end}});
      plan.kept[id] = std::exchange(it->second, std::move(span));
    }
  }
  if (options.scan_range_after_filter && !limit_reached) {
    plan.scan_range_after_filter = options.scan_range_after_filter;
  }
  return plan;
}

Result<void> check_read_ranges(uint32_t fragment_id, std::span<const RowRange> ranges,
                               uint64_t addressable) {
  for (const auto& range : ranges) {
    if (range.end > addressable) {
      return fail(TorvoError::internal(
          fmt::format("Invalid read of range {}..{} for fragment {} with {} addressable rows",
                      range.start, range.end, fragment_id, addressable)));
    }
  }
  return {};
}

const arrow::SchemaRef& index_result_schema() {
  static const arrow::SchemaRef schema = arrow::Schema::make({
      arrow::Field("result", arrow::DataType::binary(), true),
      arrow::Field("discriminant", arrow::DataType::uint32(), true),
      arrow::Field("fragments_covered", arrow::DataType::binary(), true),
  });
  return schema;
}

Result<arrow::RecordBatch> serialize_index_result(const IndexLookupResult& result) {
  arrow::BinaryBuilder mask;
  std::vector<uint8_t> rows = result.mask.rows().serialize();
  std::string_view bytes(reinterpret_cast<const char*>(rows.data()), rows.size());
  if (result.mask.is_allow_list()) {
    mask.append_null();
    mask.append(bytes);
  } else {
    mask.append(bytes);
    mask.append_null();
  }
  arrow::UInt32Builder kind;
  kind.append(static_cast<uint32_t>(result.kind));
  kind.append(static_cast<uint32_t>(result.kind));
  arrow::BinaryBuilder covered;
  std::string bitmap(result.fragments_covered.getSizeInBytes(true), '\0');
  result.fragments_covered.write(bitmap.data(), true);
  covered.append(bitmap);
  covered.append_null();
  TRY_ASSIGN(auto mask_array, mask.finish());
  TRY_ASSIGN(auto kind_array, kind.finish());
  TRY_ASSIGN(auto covered_array, covered.finish());
  return arrow::RecordBatch::make_unchecked(index_result_schema(),
                                            {mask_array, kind_array, covered_array}, 2);
}

Result<IndexLookupResult> decode_index_result(const arrow::RecordBatch& batch) {
  if (batch.num_rows() != 2) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Expected a batch with exactly 2 rows but there are {} rows", batch.num_rows())));
  }
  if (batch.num_columns() != 3) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Expected a batch with exactly 3 columns but there are {} columns", batch.num_columns())));
  }
  // The kind code and the encoded answer are read below as these types, row 0 as a code: a
  // batch of another form (a fault of the search, not of the caller) is said so, not misread.
  if (batch.column(1)->type().id() != arrow::TypeId::kUInt32 ||
      batch.column(2)->type().id() != arrow::TypeId::kBinary || batch.column(1)->is_null(0)) {
    return fail(TorvoError::internal("the index search gave a batch of an unexpected form"));
  }
  IndexLookupResult out;
  TRY_ASSIGN(out.mask, RowAddrMask::from_arrow(*batch.column(0)));
  uint32_t kind = batch.column(1)->as<arrow::UInt32Array>().value(0);
  if (kind >= 3) {
    return fail(
        TorvoError::invalid_input(fmt::format("Invalid IndexExprResult discriminant: {}", kind)));
  }
  out.kind = static_cast<IndexLookupResult::Kind>(kind);
  // The null flag of the bitmap is not consulted: a missing bitmap reads as a malformed one.
  std::string_view bytes = batch.column(2)->as<arrow::BinaryArray>().value(0);
  try {
    out.fragments_covered = RoaringBitmap::readSafe(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    return fail(TorvoError::io(fmt::format("could not read the covered fragments: {}", e.what())));
  }
  return out;
}

Result<std::vector<uint64_t>> live_row_starts(const Dataset& dataset) {
  const auto& fragments = *dataset.manifest().fragments;
  std::vector<uint64_t> out{0};
  out.reserve(fragments.size() + 1);
  auto self = dataset.shared_from_this();
  for (const auto& fragment : fragments) {
    TRY_ASSIGN(uint64_t rows, FileFragment(self, fragment, 0).count_rows());
    out.push_back(out.back() + rows);
  }
  return out;
}

uint32_t default_batch_size(const io::ObjectStore& store) {
  uint64_t env = sql::read_unsigned_env("TORVO_DEFAULT_BATCH_SIZE", 0);
  // 0 rows, or more than a batch can count, is no batch size: the block-size rule applies.
  if (env > 0 && env <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(env);
  // A block of 2^34 bytes or more gives more rows than a batch can count: the largest batch,
  // never the quotient's low 32 bits (0 rows, or 3).
  const uint64_t rows = std::max<uint64_t>(store.block_size / 4, 8192);
  return static_cast<uint32_t>(std::min<uint64_t>(rows, std::numeric_limits<uint32_t>::max()));
}

runtime::ThreadPool& reader_pool() {
  return runtime::blocking_pool_or([]() -> runtime::ThreadPool& {
    static std::unique_ptr<runtime::ThreadPool> pool =
        runtime::ThreadPool::make_blocking("torvo-scan");
    return *pool;
  });
}

uint64_t fragment_readahead(std::optional<uint64_t> configured, const io::ObjectStore& store) {
  if (configured) return std::max<uint64_t>(1, *configured);
  static const uint64_t env = sql::read_unsigned_env("TORVO_DEFAULT_FRAGMENT_READAHEAD", 0);
  // A setting of 0 fragments ahead asks for no read-ahead figure at all, so the store's own
  // default applies rather than a crawl of one fragment at a time.
  if (env > 0) return env;
  // Held at the top: a parallelism past half the type would wrap to a read-ahead of 0 or 1.
  const uint64_t parallelism = std::max<uint64_t>(1, store.io_parallelism().value_or(1));
  return parallelism > UINT64_MAX / 2 ? UINT64_MAX : 2 * parallelism;
}

uint64_t default_read_buffer_bytes(const io::ObjectStore& store) {
  constexpr int kShift = 25;  // 32 MiB a parallel read
  const uint64_t parallelism = std::max<uint64_t>(1, store.io_parallelism().value_or(1));
  return parallelism > (UINT64_MAX >> kShift) ? UINT64_MAX : parallelism << kShift;
}

}  // namespace torvo::scan
