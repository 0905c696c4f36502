// An open legacy (0.x) data file: its metadata, page table and statistics page table (through
// the engine cache when one is given, shared by every reader of the same path), and reads of
// batches, row ranges, rows by number and the stored page statistics.
//
//   TRY_ASSIGN(auto reader, LegacyFileReader::open(store, path, schema, fragment_id,
//                                                  min_field_id, max_field_id, &cache));
//   TRY_ASSIGN(arrow::RecordBatch rows, reader->read_range(90, 120, projection));
//   TRY_ASSIGN(arrow::RecordBatch some, reader->take({7, 3, 3}, projection));  // in that order
//
// The caller supplies the schema (with its dictionary values loaded) and the field id range the
// file's page table covers; the file's own schema record is not read. Reads add nothing to the
// projection and drop no rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/file/legacy/metadata.h"
#include "torvo/io/object_store.h"
#include "torvo/io/read_batch_params.h"

namespace torvo::file::legacy {

using io::ReadBatchParams;

class LegacyFileReader {
 public:
  static Result<std::shared_ptr<const LegacyFileReader>> open(
      const io::ObjectStore& store, const io::ObjectPath& path, Schema schema, uint32_t fragment_id,
      int32_t field_id_offset, int32_t max_field_id, const TorvoCache* cache);
  // `metadata` null: read (through the cache when given).
  static Result<std::shared_ptr<const LegacyFileReader>> open_with_reader(
      std::shared_ptr<io::RangeReader> reader, std::shared_ptr<const Metadata> metadata,
      Schema schema, uint32_t fragment_id, int32_t field_id_offset, int32_t max_field_id,
      const TorvoCache* cache);
  // The tail of the file holds the footer and usually the whole metadata message.
  static Result<std::shared_ptr<const Metadata>> read_metadata(io::RangeReader& reader,
                                                               const TorvoCache* cache);

  // Rows of one batch (a selection counted from the batch's first row) of `projection`'s fields.
  // Fields are read side by side, at most the store's I/O parallelism at once, except on a store
  // whose small reads run inline (a local file): there on the calling thread. A range or a take
  // over several batches reads those batches side by side instead.
  Result<arrow::RecordBatch> read_batch(int32_t batch_id, const ReadBatchParams& params,
                                        const Schema& projection) const;
  // Rows start..end of the whole file. `on_calling_thread`: every read of the range runs on the
  // calling thread, for callers that already run many reads side by side.
  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end, const Schema& projection,
                                        bool on_calling_thread = false) const;
  // The rows at `rows` (file positions, any order, repeats kept), in that order.
  Result<arrow::RecordBatch> take(std::span<const uint32_t> rows, const Schema& projection,
                                  bool on_calling_thread = false) const;
  // The stored statistics columns of the fields `ids`; none without statistics for them.
  Result<std::optional<arrow::RecordBatch>> read_page_stats(std::span<const int32_t> ids) const;
  // One field of one batch, its pages looked up in `table`.
  Result<arrow::ArrayRef> read_field(const Field& field, int32_t batch_id,
                                     const LegacyPageTable& table,
                                     const ReadBatchParams& params) const;

  const Schema& schema() const { return schema_; }
  const Metadata& metadata() const { return *metadata_; }
  const LegacyPageTable& page_table() const { return *page_table_; }
  uint64_t num_rows() const { return metadata_->num_rows(); }
  int32_t num_batches() const { return metadata_->num_batches(); }
  const std::shared_ptr<io::RangeReader>& object_reader() const { return reader_; }
  // FileReader { fragment: 3, path: "data/x.torvo" }
  DebugValue debug_value() const;
  std::string debug_string() const { return debug_value().render(false); }

  // As a part of a cached value (a legacy index keeps its files open): the object reader, the
  // metadata, the page table, the schema and the statistics page table. The four shared ones
  // count once per measurement.
  uint64_t shallow_size() const { return sizeof(*this); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const;

  LegacyFileReader(std::shared_ptr<io::RangeReader> reader, std::shared_ptr<const Metadata> meta,
                   std::shared_ptr<const LegacyPageTable> pages,
                   std::shared_ptr<const LegacyStatisticsTable> stats, Schema schema,
                   uint32_t fragment_id, uint64_t file_size)
      : reader_(std::move(reader)),
        metadata_(std::move(meta)),
        page_table_(std::move(pages)),
        stats_(std::move(stats)),
        schema_(std::move(schema)),
        fragment_id_(fragment_id),
        file_size_(file_size) {}

 private:
  // read_batch through `reader`, with at most `parallelism` field reads in flight.
  Result<arrow::RecordBatch> read_batch_with(const std::shared_ptr<io::RangeReader>& reader,
                                             int32_t batch_id, const ReadBatchParams& params,
                                             const Schema& projection, uint64_t parallelism) const;
  Result<arrow::ArrayRef> read_field_with(const std::shared_ptr<io::RangeReader>& reader,
                                          const Field& field, int32_t batch_id,
                                          const LegacyPageTable& table,
                                          const ReadBatchParams& params) const;
  // The fixed-width pages that rows [start, end) of `batch_id` need of `field`, as byte ranges.
  void plain_byte_ranges(const Field& field, int32_t batch_id, uint64_t start, uint64_t end,
                         std::vector<io::ByteRange>& out) const;
  // A reader that serves the fixed-width pages of `parts` (batch, rows) from one read per run of
  // adjacent pages, or the file's own reader when runs would save nothing. With `direct`, each
  // plain fixed-width column of the projection (primitives other than booleans) is read by the
  // same runs straight into one buffer, batch after batch, and set in (*direct)[field]; a column
  // with a page that does not hold its rows is left null, for the page-by-page read to report.
  Result<std::shared_ptr<io::RangeReader>> with_runs_read(
      std::span<const std::pair<int32_t, std::pair<uint64_t, uint64_t>>> parts,
      const Schema& projection, std::vector<arrow::ArrayRef>* direct = nullptr) const;
  // A byte range some read of a file needs: read into `into` (its length) when set, else kept
  // for a decoder to read later.
  struct Piece {
    io::ByteRange range;
    uint8_t* into = nullptr;
  };
  // `pieces` read with one read per run of adjacent pieces; a reader that serves the kept ones.
  Result<std::shared_ptr<io::RangeReader>> read_pieces(std::vector<Piece> pieces) const;
  Result<const LegacyPageEntry*> lookup_page(const LegacyPageTable& table, const Field& field,
                                             int32_t batch_id) const;
  Result<void> check_page_fits(const LegacyPageEntry& page, uint64_t bytes) const;
  Result<arrow::ArrayRef> read_list(const std::shared_ptr<io::RangeReader>& reader,
                                    const Field& field, const arrow::DataType& type,
                                    int32_t batch_id, const LegacyPageTable& table,
                                    const ReadBatchParams& params) const;

  std::shared_ptr<io::RangeReader> reader_;
  std::shared_ptr<const Metadata> metadata_;
  std::shared_ptr<const LegacyPageTable> page_table_;
  std::shared_ptr<const LegacyStatisticsTable> stats_;
  Schema schema_;
  uint32_t fragment_id_;
  uint64_t file_size_;
};

}  // namespace torvo::file::legacy
