/*
 * Merges several record batch streams, each ascending by partition id, and builds the partitions
 * of a product-quantized index file from the result. The merger keeps one cursor per stream with
 * at most one batch read ahead, plus a heap holding the partition id of each stream that still has
 * rows, so a partition is gathered without reading whole streams. The writer walks partitions
 * upward from 0, puts rows of existing indexes before merged ones, transposes the codes once and
 * hands the partition to the builder. Rows held in memory can take the same path by being turned
 * into a stream first.
 */
#include "torvo/index/vector/legacy/partition_streams.h"

#include <string>
#include <utility>

#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index::legacy {
namespace {

namespace layout = ivf_layout;

// Shared by the code that reads the id and the code that builds batches in placed_rows_stream, so
// both agree on the name.
constexpr std::string_view kPartIdColumn = "__ivf_part_id";

// The result is an IO error whatever kind `e` had; the original survives only as text after the
// prefix.
TorvoError read_failure(std::string_view prefix, const TorvoError& e) {
  return TorvoError::io(std::string(prefix) + e.to_string());
}

}  // namespace

// Counts from the row ids rather than the codes, because `codes` stays empty when no code column
// was asked for.
uint64_t ShuffledPartitionRows::num_rows() const {
  uint64_t n = 0;
  for (const auto& ids : row_ids) n += static_cast<uint64_t>(ids->length());
  return n;
}

// Only row 0 is looked at, so the answer holds for the whole batch only if its rows share one
// partition.
Result<uint32_t> shuffled_batch_partition(const arrow::RecordBatch& batch) {
  auto column = batch.column_by_name(kPartIdColumn);
  if (!column) return fail(TorvoError::index("part id column not found"));
  const auto* ids = column->try_as<arrow::UInt32Array>();
  if (ids == nullptr) {
    return fail(TorvoError::index("part id column is " + column->type().to_string() +
                                  ", not UInt32"));
  }
  // Without this check value(0) below would read past the end of a zero-length array.
  if (ids->length() == 0) return fail(TorvoError::internal("an empty batch has no partition"));
  return ids->value(0);
}

// `ahead` has three layers: the outer optional says whether a read was made, the Result whether it
// failed, the inner optional whether the stream had ended. A failure or an end is kept too, so a
// second peek() repeats it without reading again. The reference points into the cursor and must
// not be used after take() or after the cursor is moved.
Result<std::optional<arrow::RecordBatch>>& ShuffledPartitionMerger::Cursor::peek() {
  if (!ahead) ahead = stream->next();
  return *ahead;
}

Result<std::optional<arrow::RecordBatch>> ShuffledPartitionMerger::Cursor::take() {
  if (ahead) {
    auto item = std::move(*ahead);
    // Moving from the optional leaves it engaged, so without the reset the next peek() would
    // return the moved-from item.
    ahead.reset();
    return item;
  }
  return stream->next();
}

Result<ShuffledPartitionMerger> ShuffledPartitionMerger::make(std::vector<ShuffledStream> streams) {
  ShuffledPartitionMerger merger;
  for (auto& stream : streams) {
    Cursor cursor{std::move(stream), std::nullopt};
    // `first` refers into `cursor`, so every use of it has to come before the cursor is moved into
    // the list.
    auto& first = cursor.peek();
    if (!first) return fail(read_failure("failed to read batch: ", first.error()));
    if (!*first) return fail(TorvoError::io("failed to read batch: end of stream"));
    // An empty first batch keeps the stream's place in the list but takes no part.
    if ((*first)->num_rows() > 0) {
      TRY_ASSIGN(uint32_t p, shuffled_batch_partition(**first));
      // cursors_.size() is the slot this cursor gets at the push below; the third stream, for
      // example, sees size 2 and lands at index 2.
      merger.heap_.push(Entry{p, merger.cursors_.size()});
    }
    merger.cursors_.push_back(std::move(cursor));
  }
  return merger;
}

// Must be called with ascending `p`. If the heap's top is at partition 2 and `p` is 3, the call
// returns at once with nothing added, and so does every later one. Arrays are appended to `out`,
// which is not cleared. After a failure `out` may hold part of the partition, and the failing
// stream has no heap entry any more.
Result<void> ShuffledPartitionMerger::merge_partition(uint32_t p,
                                                      std::optional<std::string_view> code_column,
                                                      ShuffledPartitionRows& out) {
  while (!heap_.empty()) {
    // A copy, because pop() destroys the element and top.stream is needed after it.
    const Entry top = heap_.top();
    if (top.partition != p) return {};
    heap_.pop();
    Cursor& cursor = cursors_[top.stream];
    // An entry is pushed only after peek() found a non-empty batch, so this hands out that stored
    // batch and does not touch the stream.
    auto item = cursor.take();
    if (!item) return fail(read_failure("failed to read batch: ", item.error()));
    if (!*item) return fail(TorvoError::io("failed to read batch: unexpected end of stream"));
    const arrow::RecordBatch& batch = **item;
    auto ids = batch.column_by_name(layout::kRowIdColumn);
    if (!ids) return fail(TorvoError::index("row id column not found"));
    if (ids->type_id() != arrow::TypeId::kUInt64) {
      return fail(TorvoError::index("row id column is " + ids->type().to_string() +
                                    ", not UInt64"));
    }
    // Codes and row ids are pushed once per batch each, which keeps codes[i] and row_ids[i]
    // paired.
    if (code_column) {
      auto codes = batch.column_by_name(*code_column);
      if (!codes) {
        return fail(TorvoError::index("code column " + std::string(*code_column) + " not found"));
      }
      const auto* list = codes->try_as<arrow::FixedSizeListArray>();
      if (list == nullptr || list->value_type().id() != arrow::TypeId::kUInt8) {
        return fail(TorvoError::index("code column " + std::string(*code_column) + " is " +
                                      codes->type().to_string() +
                                      ", not a fixed-size list of UInt8"));
      }
      out.codes.push_back(codes);
    }
    out.row_ids.push_back(ids);
    // The following batch has to be read now, since the heap can order this stream only by the
    // partition that comes next.
    auto& next = cursor.peek();
    if (!next) return fail(read_failure("IVF Shuffler::failed to read batch: ", next.error()));
    // The stream's end, or an empty batch, ends its part in the merge.
    if (!*next || (*next)->num_rows() == 0) continue;
    TRY_ASSIGN(uint32_t q, shuffled_batch_partition(**next));
    // If `q` equals `p`, this stream is again the largest index at `p` and comes out next, so its
    // batches stay together before a lower stream gets its turn.
    heap_.push(Entry{q, top.stream});
  }
  return {};
}

// On failure the builder keeps the partitions added before the failing one.
Result<void> write_legacy_pq_partitions(
    LegacyIvfPqFileBuilder& builder, const LegacyPqQuantizer& quantizer, uint32_t num_partitions,
    std::vector<ShuffledStream> streams,
    const std::vector<std::shared_ptr<const IvfIndex>>& existing) {
  // With no streams the heap is empty and each merge_partition call returns at once, leaving only
  // the existing indexes' rows.
  TRY_ASSIGN(auto merger, ShuffledPartitionMerger::make(std::move(streams)));
  const size_t width = quantizer.pq.num_sub_vectors;
  for (uint32_t p = 0; p < num_partitions; ++p) {
    std::vector<uint64_t> ids;
    std::vector<uint8_t> codes;  // row-major
    for (const auto& index : existing) {
      if (!index->is_legacy()) return fail(TorvoError::index("Invalid sub index"));
      TRY_ASSIGN(auto entry, index->load_partition(p, /*write_cache=*/true, nullptr));
      if (!entry->legacy) return fail(TorvoError::index("Invalid sub index"));
      const LegacyPqPartition& part = *entry->legacy;
      // Skipping empty partitions also keeps the division by num_rows() in the error text below
      // from dividing by zero.
      if (part.num_rows() == 0) continue;
      TRY_ASSIGN(auto row_major, part.row_major_codes());
      // Codes that do not fit the rows are refused: passing the partition over would drop its
      // rows from the merged index without a word.
      if (size_t want = 0; __builtin_mul_overflow(part.num_rows(), width, &want) ||
                           row_major.size() != want) {
        return fail(TorvoError::index("partition " + std::to_string(p) + " of index " +
                                      index->uuid() + " holds codes of " +
                                      std::to_string(row_major.size() / part.num_rows()) +
                                      " bytes, the merge codes of " + std::to_string(width)));
      }
      ids.insert(ids.end(), part.row_ids().begin(), part.row_ids().end());
      codes.insert(codes.end(), row_major.begin(), row_major.end());
    }
    // Fresh for each partition, since merge_partition only appends.
    ShuffledPartitionRows shuffled;
    TRY(merger.merge_partition(p, layout::kPqCodeColumn, shuffled));
    for (size_t i = 0; i < shuffled.row_ids.size(); ++i) {
      const auto& list = shuffled.codes[i]->as<arrow::FixedSizeListArray>();
      // With width 2, a batch of 3 ids must bring 3 lists of 2 bytes. Any other shape would shift
      // the codes of all rows gathered after it against their ids.
      if (static_cast<size_t>(list.list_size()) != width ||
          list.length() != shuffled.row_ids[i]->length()) {
        return fail(TorvoError::index("shuffled rows of partition " + std::to_string(p) +
                                      " carry codes of " + std::to_string(list.list_size()) +
                                      " bytes, the merge codes of " + std::to_string(width)));
      }
      auto v = list_values<uint8_t>(list);
      codes.insert(codes.end(), v.begin(), v.end());
      const auto& r = shuffled.row_ids[i]->as<arrow::UInt64Array>();
      for (int64_t k = 0; k < r.length(); ++k) ids.push_back(r.value(k));
    }
    if (ids.size() > UINT32_MAX) {
      return fail(TorvoError::index("partition " + std::to_string(p) + " holds " +
                                    std::to_string(ids.size()) + " rows, more than a partition can"));
    }
    // Every source's codes are gathered row-major into one buffer and the whole partition is
    // transposed once, rather than each source transposed into its place: the existing
    // partitions (stored column-major) and the shuffled batches (row-major) come in different
    // layouts, and one gathered block keeps the single transpose the only place codes move.
    TRY_ASSIGN(auto transposed, pq_transpose_codes(codes, ids.size(), width));
    TRY_ASSIGN(auto part, LegacyPqPartition::make(quantizer, std::move(transposed), std::move(ids)));
    // Reached for partitions without rows as well, so a partition's position in the builder stays
    // equal to `p`.
    TRY(builder.add_partition(part));
  }
  return {};
}

// Expects placed.codes[p] row-major with `code_width` bytes for each id in placed.row_ids[p].
// Walking `p` upward gives the ascending order the merger relies on.
Result<ShuffledStream> placed_rows_stream(const LegacyNewRows& placed, size_t code_width) {
  auto code_type = arrow::DataType::fixed_size_list(
      arrow::Field(std::string(layout::kCodeItemName), arrow::DataType::uint8(), true),
      static_cast<int32_t>(code_width));
  auto schema = arrow::Schema::make(
      {arrow::Field(std::string(layout::kRowIdColumn), arrow::DataType::uint64(), true),
       arrow::Field(std::string(kPartIdColumn), arrow::DataType::uint32(), false),
       arrow::Field(std::string(layout::kPqCodeColumn), code_type, false)});
  std::vector<arrow::RecordBatch> batches;
  for (size_t p = 0; p < placed.row_ids.size(); ++p) {
    const auto& ids = placed.row_ids[p];
    // An empty batch would end the stream's part in the merge: with ids {7, 8}, {}, {9}, a batch
    // for partition 1 would lose id 9.
    if (ids.empty()) continue;
    auto codes = fixed_size_list_from_values<uint8_t>(placed.codes[p],
                                                      static_cast<int32_t>(code_width));
    if (!codes) return fail(TorvoError(codes.error()));
    std::vector<uint32_t> parts(ids.size(), static_cast<uint32_t>(p));
    auto batch = arrow::RecordBatch::make(
        schema, {arrow::UInt64Array::from_values(ids), arrow::UInt32Array::from_values(parts),
                 arrow::ArrayRef(*codes)});
    if (!batch) return fail(TorvoError(batch.error()));
    batches.push_back(std::move(*batch));
  }
  return ShuffledStream(
      std::make_unique<arrow::VectorRecordBatchReader>(std::move(schema), std::move(batches)));
}

}  // namespace torvo::index::legacy
