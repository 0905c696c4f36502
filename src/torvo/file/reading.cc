#include "torvo/file/reading.h"

#include <fmt/format.h>

#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/decoder.h"

namespace torvo::file {
namespace {

// The decoders' reads go through the reader's chunking adapter.
class ReaderPageIo final : public encoding::PageIo {
 public:
  explicit ReaderPageIo(std::shared_ptr<const TorvoEncodingsIo> io) : io_(std::move(io)) {}
  Result<std::vector<arrow::BufferRef>> submit_request(
      const std::vector<encoding::ByteRange>& ranges, uint64_t priority) override {
    std::vector<ByteRange> converted;
    converted.reserve(ranges.size());
    for (const auto& r : ranges) converted.push_back({r.start, r.end});
    return io_->submit_request(converted, priority);
  }

 private:
  std::shared_ptr<const TorvoEncodingsIo> io_;
};

// The decode scheduler takes ascending ranges; a selection that steps back (unsorted indices,
// ranges listed out of order) is read as consecutive ascending runs, keeping the caller's order.
class DecodeStream final : public BatchStream {
 public:
  DecodeStream(std::shared_ptr<const encoding::DecodeBatchScheduler> scheduler,
               std::shared_ptr<const TorvoEncodingsIo> io, std::vector<encoding::RowRange> ranges,
               uint32_t batch_size)
      : scheduler_(std::move(scheduler)), io_(std::move(io)), batch_size_(batch_size) {
    for (const auto& r : ranges) {
      if (runs_.empty() || runs_.back().back().end > r.start) runs_.emplace_back();
      runs_.back().push_back(r);
    }
  }

  Result<std::optional<arrow::RecordBatch>> next() override {
    while (true) {
      if (!current_) {
        if (next_run_ == runs_.size()) return std::nullopt;
        current_.emplace(scheduler_, io_, std::move(runs_[next_run_++]), batch_size_);
      }
      TRY_ASSIGN(std::optional<arrow::RecordBatch> batch, current_->next());
      if (batch) return batch;
      current_.reset();
    }
  }

 private:
  std::shared_ptr<const encoding::DecodeBatchScheduler> scheduler_;
  ReaderPageIo io_;
  uint32_t batch_size_;
  std::vector<std::vector<encoding::RowRange>> runs_;
  size_t next_run_ = 0;
  std::optional<encoding::BatchDecodeStream> current_;
};

Result<std::vector<encoding::RowRange>> row_ranges(const ReadBatchParams& params,
                                                   uint64_t num_rows) {
  auto refuse = [&] {
    return fail(TorvoError::invalid_input(
        fmt::format("cannot read {} from file with {} rows", params.to_string(), num_rows)));
  };
  using P = ReadBatchParams;
  std::vector<encoding::RowRange> out;
  if (auto* r = std::get_if<P::Range>(&params.value)) {
    if (r->end > num_rows) return refuse();
    if (r->start < r->end) out.push_back({r->start, r->end});
  } else if (auto* rs = std::get_if<P::Ranges>(&params.value)) {
    for (const auto& r : rs->ranges) {
      if (r.end > num_rows) return refuse();
      if (r.start < r.end) out.push_back({r.start, r.end});
    }
  } else if (std::holds_alternative<P::RangeFull>(params.value)) {
    if (num_rows > 0) out.push_back({0, num_rows});
  } else if (auto* to = std::get_if<P::RangeTo>(&params.value)) {
    if (to->end > num_rows) return refuse();
    if (to->end > 0) out.push_back({0, to->end});
  } else if (auto* from = std::get_if<P::RangeFrom>(&params.value)) {
    if (from->start >= num_rows) return refuse();
    out.push_back({from->start, num_rows});
  } else {
    // Consecutive indices become one range; the order of the list is kept.
    for (uint32_t row : std::get<P::Indices>(params.value).rows) {
      if (row >= num_rows) return refuse();
      if (!out.empty() && out.back().end == row) {
        ++out.back().end;
      } else {
        out.push_back({row, uint64_t{row} + 1});
      }
    }
  }
  return out;
}

}  // namespace

std::string ReadBatchParams::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Range>) {
          return fmt::format("Range({}..{})", v.start, v.end);
        } else if constexpr (std::is_same_v<T, Ranges>) {
          std::vector<std::string> parts;
          for (const auto& r : v.ranges) parts.push_back(fmt::format("{}..{}", r.start, r.end));
          return fmt::format("Ranges([{}])", fmt::join(parts, ", "));
        } else if constexpr (std::is_same_v<T, RangeFull>) {
          return "RangeFull";
        } else if constexpr (std::is_same_v<T, RangeTo>) {
          return fmt::format("RangeTo(..{})", v.end);
        } else if constexpr (std::is_same_v<T, RangeFrom>) {
          return fmt::format("RangeFrom({}..)", v.start);
        } else {
          return fmt::format("Indices([{}])", fmt::join(v.rows, ", "));
        }
      },
      value);
}

Result<std::unique_ptr<BatchStream>> read_stream(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection) {
  const CachedFileMetadata& meta = *reader.metadata();
  if (is_structural(meta.version())) {
    return fail(TorvoError::not_supported(
        fmt::format("reading data files of version {} is not supported yet",
                    encoding::to_string(meta.version()))));
  }
  ReaderProjection p = projection ? std::move(*projection) : reader.base_projection();
  TRY(resolve_projection(p, meta.column_infos.size()));
  TRY_ASSIGN(std::vector<encoding::RowRange> ranges, row_ranges(params, reader.num_rows()));

  std::vector<encoding::ColumnInfo> columns;
  columns.reserve(p.column_indices.size());
  for (uint32_t index : p.column_indices) {
    const ColumnInfo& info = *meta.column_infos[index];
    encoding::ColumnInfo& column = columns.emplace_back();
    for (const PageInfo& page : *info.page_infos) {
      TRY_ASSIGN(encoding::ArrayEncodingRef description,
                 encoding::from_proto(std::get<encodings::ArrayEncoding>(page.encoding)));
      encoding::PageInfo& out = column.pages.emplace_back();
      out.num_rows = page.num_rows;
      out.encoding = std::move(description);
      for (const BufferDescriptor& b : *page.buffer_offsets_and_sizes) {
        out.buffers.push_back({b.position, b.size});
      }
    }
  }
  TRY_ASSIGN(arrow::Schema arrow_schema, p.schema->to_arrow());
  TRY_ASSIGN(auto scheduler, encoding::DecodeBatchScheduler::make(
                                 std::make_shared<const arrow::Schema>(std::move(arrow_schema)),
                                 columns, reader.options().validate_on_decode));
  return std::unique_ptr<BatchStream>(new DecodeStream(std::move(scheduler), reader.scheduler(),
                                                       std::move(ranges),
                                                       std::max<uint32_t>(batch_size, 1)));
}

Result<std::vector<arrow::RecordBatch>> read_all(const FileReader& reader,
                                                 const ReadBatchParams& params, uint32_t batch_size,
                                                 std::optional<ReaderProjection> projection) {
  TRY_ASSIGN(auto stream, read_stream(reader, params, batch_size, std::move(projection)));
  std::vector<arrow::RecordBatch> out;
  while (true) {
    TRY_ASSIGN(std::optional<arrow::RecordBatch> batch, stream->next());
    if (!batch) break;
    out.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace torvo::file
