#include "torvo/dataset/row_meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "platform/arrow/bit_util.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/batch_edits.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/io/io_runtime.h"

namespace torvo {

namespace {

// The fragment positions of the batch's rows, as ranges in selection order.
Result<std::vector<io::RowRange>> batch_positions(const RowMetaOptions& options,
                                                  uint32_t batch_offset, int64_t rows) {
  TRY_ASSIGN(auto sub, options.selection.slice(batch_offset, static_cast<uint64_t>(rows)));
  return sub.to_row_ranges();
}

// Per-row versions of a run sequence at the given positions; 1 for every row without one.
arrow::ArrayRef versions_at(const RowVersionSequence* runs,
                            const std::vector<io::RowRange>& positions, int64_t rows) {
  arrow::UInt64Builder b;
  b.reserve(rows);
  if (!runs) {
    for (int64_t i = 0; i < rows; ++i) b.append(1);
    return *b.finish();
  }
  std::vector<uint64_t> ends;
  uint64_t end = 0;
  for (const auto& run : *runs) ends.push_back(end += run.span.len());
  for (const auto& r : positions) {
    for (uint64_t p = r.start; p < r.end; ++p) {
      auto it = std::upper_bound(ends.begin(), ends.end(), p);
      // Past the last run there is no value: the column comes out short and its append fails.
      if (it == ends.end()) break;
      b.append((*runs)[static_cast<size_t>(it - ends.begin())].version);
    }
  }
  return *b.finish();
}

// A batch that has the column already fails with the append's schema error.
Result<arrow::RecordBatch> with_column(const arrow::RecordBatch& batch, const arrow::Field& field,
                                       arrow::ArrayRef column) {
  TRY_ASSIGN(auto out, arrow_ext::batch_try_with_column(batch, field, std::move(column)));
  return out;
}

}  // namespace

Result<arrow::RecordBatch> add_row_meta_columns(const arrow::RecordBatch& batch,
                                                uint32_t batch_offset, uint32_t fragment_id,
                                                const RowMetaOptions& options) {
  const int64_t n = batch.num_rows();
  const DeletionVector* deletions =
      options.deletion_vector && !options.deletion_vector->is_none()
          ? options.deletion_vector.get()
          : nullptr;
  const bool need_addrs =
      options.with_row_addr || (options.with_row_id && !options.row_id_sequence) || deletions;
  const bool need_positions = need_addrs || options.with_row_id ||
                              options.with_row_last_updated_at_version ||
                              options.with_row_created_at_version;
  std::vector<io::RowRange> positions;
  if (need_positions) {
    TRY_ASSIGN(positions, batch_positions(options, batch_offset, n));
  }

  arrow::ArrayRef addrs;
  if (need_addrs) {
    std::vector<uint64_t> values;
    values.reserve(static_cast<size_t>(n));
    const uint64_t high = static_cast<uint64_t>(fragment_id) << 32;
    for (const auto& r : positions) {
      auto start = static_cast<uint32_t>(r.start), end = static_cast<uint32_t>(r.end);
      for (uint32_t p = start; p < end; ++p) values.push_back(high | p);
    }
    addrs = arrow::UInt64Array::from_values(values);
  }
  arrow::ArrayRef ids;
  if (options.with_row_id) {
    if (options.row_id_sequence) {
      std::vector<uint64_t> wanted;
      wanted.reserve(static_cast<size_t>(n));
      for (const auto& r : positions) {
        for (uint64_t p = r.start; p < r.end; ++p) wanted.push_back(p);
      }
      TRY_ASSIGN(auto values, options.row_id_sequence->select(wanted));
      ids = arrow::UInt64Array::from_values(values);
    } else {
      ids = addrs;
    }
  }
  std::shared_ptr<const arrow::BooleanArray> keep;
  if (deletions) {
    const auto& a = addrs->as<arrow::UInt64Array>();
    std::vector<bool> bits(static_cast<size_t>(a.length()));
    for (int64_t i = 0; i < a.length(); ++i) {
      bits[static_cast<size_t>(i)] = !deletions->contains(static_cast<uint32_t>(a.value(i)));
    }
    keep = arrow::BooleanArray::from_values(bits);
  }

  arrow::RecordBatch out = batch;
  if (options.with_row_id) {
    TRY_ASSIGN(out, with_column(out, ROW_ID_FIELD(), ids));
  }
  if (options.with_row_addr) {
    TRY_ASSIGN(out, with_column(out, ROW_ADDR_FIELD(), addrs));
  }
  if (options.with_row_last_updated_at_version) {
    TRY_ASSIGN(out, with_column(out, ROW_LAST_UPDATED_AT_VERSION_FIELD(),
                                versions_at(options.last_updated_at_version_sequence.get(),
                                            positions, n)));
  }
  if (options.with_row_created_at_version) {
    TRY_ASSIGN(out, with_column(out, ROW_CREATED_AT_VERSION_FIELD(),
                                versions_at(options.created_at_version_sequence.get(), positions,
                                            n)));
  }
  if (!keep) return out;
  if (options.make_deletions_null) return null_out_deleted_rows(out, *keep);
  TRY_ASSIGN(auto filtered, arrow::compute::filter_record_batch(out, *keep));
  return filtered;
}

Result<arrow::ArrayRef> null_out_rows(const arrow::ArrayRef& column, std::string_view name,
                                      const arrow::BooleanArray& keep) {
  // A Null-typed column has no validity buffer to narrow and every row is null already.
  if (column->type().id() == arrow::TypeId::kNull) return column;
  const int64_t n = column->length();
  // The bits line up with the column's own offset, which applies to every buffer.
  const auto& data = *column->data();
  arrow::BooleanBufferBuilder bits(data.offset + n);
  for (int64_t i = 0; i < data.offset; ++i) bits.append(false);
  for (int64_t i = 0; i < n; ++i) bits.append(column->is_valid(i) && keep.value(i));
  auto buffers = data.buffers;
  if (buffers.empty()) {
    return fail(TorvoError::invalid_input(
        fmt::format("column {} of type {} has no validity to null deleted rows", name,
                    column->type().to_string())));
  }
  buffers[0] = bits.finish();
  TRY_ASSIGN(auto rebuilt, arrow::ArrayData::make(data.type, data.length, std::move(buffers),
                                                  data.children, data.dictionary, data.offset));
  return arrow::make_array(std::move(rebuilt));
}

Result<arrow::RecordBatch> null_out_deleted_rows(const arrow::RecordBatch& batch,
                                                 const arrow::BooleanArray& keep) {
  const int64_t n = batch.num_rows();
  if (keep.true_count() == n) return batch;
  std::vector<arrow::ArrayRef> columns;
  // A column that gains nulls is nullable from here on, whatever its field said.
  std::vector<arrow::Field> fields = batch.schema()->fields();
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& name = batch.schema()->field(i).name();
    const arrow::ArrayRef& column = batch.column(i);
    if (name == kRowIdColumn || name == kRowAddrColumn) {
      columns.push_back(column);
      continue;
    }
    if (column->type().id() != arrow::TypeId::kNull) {
      fields[static_cast<size_t>(i)] = fields[static_cast<size_t>(i)].with_nullable(true);
    }
    TRY_ASSIGN(auto nulled, null_out_rows(column, name, keep));
    columns.push_back(std::move(nulled));
  }
  auto schema = arrow::Schema::make(std::move(fields), batch.schema()->metadata());
  TRY_ASSIGN(auto out, arrow::RecordBatch::make(schema, std::move(columns),
                                                arrow::RecordBatchOptions{true, n}));
  return out;
}

namespace {

class MergedStream final : public file::BatchStream {
 public:
  explicit MergedStream(std::vector<std::unique_ptr<file::BatchStream>> streams)
      : streams_(std::move(streams)) {}

  // The data files' batches of one cycle are read at once: every file after the first on the I/O
  // pool, the first here. Their results are taken in file order, the first failure winning;
  // every read is joined before this returns, as each owns its stream only while it runs.
  // A failed read ends the stream: the files whose reads went through have moved on and the
  // failed one may not have, so a later cycle could join rows of different positions.
  Result<std::optional<arrow::RecordBatch>> next() override {
    if (failed_) return std::optional<arrow::RecordBatch>();
    const auto read_of = [](file::BatchStream* stream) {
      return [stream] { return stream->next(); };
    };
    std::deque<io::SideTask<decltype(read_of(nullptr))>> others;
    for (size_t i = 1; i < streams_.size(); ++i) others.emplace_back(read_of(streams_[i].get()));
    std::vector<Result<std::optional<arrow::RecordBatch>>> items;
    items.reserve(streams_.size());
    if (!streams_.empty()) items.push_back(streams_[0]->next());
    for (auto& other : others) items.push_back(other.join());
    std::vector<arrow::RecordBatch> batches;
    for (auto& item : items) {
      if (!item) {
        failed_ = true;
        return fail(std::move(item).error());
      }
      if (!*item) return std::optional<arrow::RecordBatch>();
      batches.push_back(std::move(**item));
    }
    TRY_ASSIGN(auto merged, join_batches(std::move(batches)));
    return std::optional<arrow::RecordBatch>(std::move(merged));
  }

 private:
  std::vector<std::unique_ptr<file::BatchStream>> streams_;
  bool failed_ = false;
};

class RowMetaStream final : public file::BatchStream {
 public:
  RowMetaStream(std::unique_ptr<file::BatchStream> input, uint32_t fragment_id,
                std::shared_ptr<const RowMetaOptions> options)
      : input_(std::move(input)), fragment_id_(fragment_id), options_(std::move(options)) {}

  // A failed input batch ends the stream: its row count is unknown, so the offsets of any batch
  // after it would name the wrong rows. A failure of this batch's own step is only that batch's.
  Result<std::optional<arrow::RecordBatch>> next() override {
    if (failed_) return std::optional<arrow::RecordBatch>();
    auto batch = input_->next();
    if (!batch) {
      failed_ = true;
      return fail(std::move(batch).error());
    }
    if (!*batch) return std::optional<arrow::RecordBatch>();
    uint32_t at = offset_;
    offset_ += static_cast<uint32_t>((*batch)->num_rows());  // wraps, as positions are 32-bit
    TRY_ASSIGN(auto out, add_row_meta_columns(**batch, at, fragment_id_, *options_));
    return std::optional<arrow::RecordBatch>(std::move(out));
  }

 private:
  std::unique_ptr<file::BatchStream> input_;
  uint32_t fragment_id_;
  std::shared_ptr<const RowMetaOptions> options_;
  uint32_t offset_ = 0;
  bool failed_ = false;
};

}  // namespace

Result<arrow::RecordBatch> join_batches(std::vector<arrow::RecordBatch> batches) {
  arrow::RecordBatch merged = std::move(batches.front());
  for (size_t k = 1; k < batches.size(); ++k) {
    const arrow::RecordBatch& batch = batches[k];
    if (merged.num_rows() != batch.num_rows()) {
      return fail(TorvoError(arrow::ArrowError::invalid_argument(
          fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                      merged.num_rows(), batch.num_rows()))));
    }
    for (int i = 0; i < batch.num_columns(); ++i) {
      const arrow::Field& field = batch.schema()->field(i);
      // A struct column whose sub-columns live in several files: one column of them all.
      if (auto at = merged.schema()->find_index(field.name())) {
        TRY_ASSIGN(auto column, merge_children(merged.column(*at), batch.column(i)));
        std::vector<arrow::Field> fields = merged.schema()->fields();
        std::vector<arrow::ArrayRef> columns = merged.columns();
        fields[static_cast<size_t>(*at)] =
            arrow::Field(field.name(), column->type(), field.nullable(), field.metadata());
        columns[static_cast<size_t>(*at)] = std::move(column);
        TRY_ASSIGN(merged, arrow::RecordBatch::make(
                               arrow::Schema::make(std::move(fields), merged.schema()->metadata()),
                               std::move(columns),
                               arrow::RecordBatchOptions{true, merged.num_rows()}));
        continue;
      }
      TRY_ASSIGN(merged, arrow_ext::batch_try_with_column(merged, field, batch.column(i)));
    }
  }
  return merged;
}

std::unique_ptr<file::BatchStream> merge_batch_streams(
    std::vector<std::unique_ptr<file::BatchStream>> streams) {
  return std::make_unique<MergedStream>(std::move(streams));
}

std::unique_ptr<file::BatchStream> wrap_with_row_meta(std::unique_ptr<file::BatchStream> input,
                                                      uint32_t fragment_id,
                                                      std::shared_ptr<const RowMetaOptions> options) {
  return std::make_unique<RowMetaStream>(std::move(input), fragment_id, std::move(options));
}

}  // namespace torvo
