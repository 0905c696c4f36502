// Read side of 2.1+ files: rows of a schema's fields decoded from their leaf columns. Each leaf
// gives its values and levels for the rows asked for, page by page; the nesting (struct
// validity, list offsets) is rebuilt from the levels, innermost layer first.
// A leaf's pages are decoded for the batches that read them: what the batches reading one page
// share of its decoding is made by the first that needs it (below), and each batch takes its
// rows from it, page by page in row order. So no per-column queue of page decoders is drained
// between batches, and no decode task with a text form stands between a page and its batch.
//
//   auto reader = StructuralReader::make(schema, columns, /*validate=*/true);
//   StructuralBatchStream stream(reader, io, {{0, 100}, {250, 300}}, 8192);
//   while (auto batch = stream.next()) ...   // Result<std::optional<RecordBatch>>
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/encoding/compression/levels.h"
#include "torvo/encoding/v2/page_schedulers.h"

namespace torvo::encoding {

struct StructuralPage {
  uint64_t num_rows = 0;
  uint64_t row_number = 0;  // the page's first row in the file
  pb21::PageLayout layout;
  std::vector<BufferPosition> buffers;
};

struct StructuralColumn {
  std::vector<StructuralPage> pages;
};

// The buffers of a page that every read of it needs beside its values: a mini-block page's chunk
// table, dictionary and repetition index, all of a constant or all-null page, and a full-zip
// page's repetition index when the reader is set to keep it (cache_repetition_index). Read once
// per column and kept, so later reads fetch only values.
struct PageState {
  std::vector<uint32_t> indices;  // positions among the page's buffers, ascending
  std::vector<TorvoBuffer> buffers;
  uint64_t heap_bytes() const;
};
using PageStates = std::vector<std::shared_ptr<const PageState>>;

// Which of the page's buffers its state holds; a full-zip page's repetition index only with
// `keep_full_zip_index`.
std::vector<uint32_t> page_state_buffers(const StructuralPage& page, bool keep_full_zip_index);
// The states of every page of a column, read in one request and returned in page order: one
// request lets the store coalesce the small neighbouring reads, and a column's states are of use
// only whole (a read may reach any page). A failure fails the whole column, naming no page.
Result<PageStates> prepare_page_states(const io::TorvoEncodingsIo& io,
                                       const StructuralColumn& column, bool keep_full_zip_index);

// Keeps columns' page states between reads (the file reader's cache). It is the one cache a
// read's scheduling uses, so nothing else hands the schedulers a cache of their own.
class PageStateSource {
 public:
  virtual ~PageStateSource() = default;
  // The states of the `column`-th column read; `prepare` reads them when none are kept.
  virtual Result<std::shared_ptr<const PageStates>> states(
      size_t column, const std::function<Result<PageStates>()>& prepare) = 0;
  // Whether the states hold full-zip pages' repetition indices; without them each read of such a
  // page fetches its index with its values.
  virtual bool keeps_full_zip_index() const = 0;
};

class MiniBlockPageReader;
struct ConstantPageRows;

// What the batches reading one page share of its decoding, made by the first that needs it.
struct PageMemo {
  std::mutex mu;
  std::shared_ptr<const MiniBlockPageReader> mini_block;
  std::shared_ptr<const ConstantPageRows> constant;
};

// Where the buffers of a page come from.
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual Result<std::vector<TorvoBuffer>> load(size_t column, size_t page) = 0;
  // The page's shared decoding; null when the source keeps none (each read decodes afresh).
  virtual std::shared_ptr<PageMemo> memo(size_t /*column*/, size_t /*page*/) { return nullptr; }
  // Byte ranges of the file outside the pages (blob values), one buffer per range.
  virtual Result<std::vector<TorvoBuffer>> read(std::vector<io::ByteRange> ranges,
                                                uint64_t priority) = 0;
  // The size of what those ranges count into, when known.
  virtual std::optional<uint64_t> object_size() const { return std::nullopt; }
};

// Buffers already in memory: per column, per page.
class MemoryPageSource final : public PageSource {
 public:
  // `external`: the bytes that out-of-line positions count into (from position 0).
  explicit MemoryPageSource(std::vector<std::vector<std::vector<TorvoBuffer>>> pages,
                            TorvoBuffer external = {})
      : pages_(std::move(pages)), external_(std::move(external)) {}
  Result<std::vector<TorvoBuffer>> load(size_t column, size_t page) override;
  Result<std::vector<TorvoBuffer>> read(std::vector<io::ByteRange> ranges,
                                        uint64_t priority) override;
  std::shared_ptr<PageMemo> memo(size_t column, size_t page) override;
  std::optional<uint64_t> object_size() const override { return external_.size(); }

 private:
  std::vector<std::vector<std::vector<TorvoBuffer>>> pages_;
  TorvoBuffer external_;
  struct Memos {
    std::mutex mu;
    std::vector<std::vector<std::shared_ptr<PageMemo>>> pages;
  };
  std::unique_ptr<Memos> memos_ = std::make_unique<Memos>();
};

// One page's buffers: the reads it needs are queued when it is made; get() waits for them the
// first time and shares the buffers with every later caller. Thread-safe.
class PageFetch {
 public:
  PageFetch(std::vector<TorvoBuffer> kept, std::vector<size_t> read_at,
            io::EncodingsReadFuture pending)
      : buffers_(std::move(kept)), read_at_(std::move(read_at)), pending_(std::move(pending)) {}
  Result<std::vector<TorvoBuffer>> get();
  const std::shared_ptr<PageMemo>& memo() const { return memo_; }

 private:
  std::shared_ptr<PageMemo> memo_ = std::make_shared<PageMemo>();
  std::mutex mu_;
  std::vector<TorvoBuffer> buffers_;  // the page's buffers once read; those of its state before
  std::vector<size_t> read_at_;       // where the read's buffers go
  std::optional<io::EncodingsReadFuture> pending_;
  std::optional<TorvoError> error_;
};

// Byte ranges read through `io`, one buffer per range.
Result<std::vector<TorvoBuffer>> read_buffers(const io::TorvoEncodingsIo& io,
                                              std::vector<io::ByteRange> ranges, uint64_t priority);

// Page buffers read through the file's I/O; the last page of each column stays loaded, since
// consecutive batches mostly fall in the same page. A page's value buffers are read whole (all
// of a mini-block page's chunks, all of a full-zip page's rows), not cut to the rows one batch
// needs, so that the batches sharing the page share one read of it. Used by one thread at a
// time.
class PageLoader final : public PageSource {
 public:
  PageLoader(EncodingsIoRef io, std::shared_ptr<const std::vector<StructuralColumn>> columns,
             std::shared_ptr<PageStateSource> states = nullptr)
      : io_(std::move(io)),
        columns_(std::move(columns)),
        cached_(columns_->size()),
        state_source_(std::move(states)),
        states_(columns_->size()) {}
  Result<std::vector<TorvoBuffer>> load(size_t column, size_t page) override;
  Result<std::vector<TorvoBuffer>> read(std::vector<io::ByteRange> ranges,
                                        uint64_t priority) override;
  // The page's buffers with their reads queued, without waiting for them (but for the column's
  // page states, read once when none are kept).
  Result<std::shared_ptr<PageFetch>> fetch(size_t column, size_t page);
  std::shared_ptr<PageMemo> memo(size_t column, size_t page) override;
  std::optional<uint64_t> object_size() const override { return io_->scheduler.known_size(); }
  const EncodingsIoRef& io() const { return io_; }
  // The page states of the `column`-th column, read (or found kept) once.
  Result<void> prepare_states(size_t column);

 private:
  EncodingsIoRef io_;
  std::shared_ptr<const std::vector<StructuralColumn>> columns_;
  std::vector<std::optional<std::pair<size_t, std::shared_ptr<PageFetch>>>> cached_;
  std::shared_ptr<PageStateSource> state_source_;
  std::vector<std::shared_ptr<const PageStates>> states_;  // per column, once asked for
};

class StructuralReader {
 public:
  // `columns`: the leaf columns of the schema's fields, depth first; `num_rows`: the file's.
  static Result<std::shared_ptr<const StructuralReader>> make(arrow::SchemaRef schema,
                                                              std::vector<StructuralColumn> columns,
                                                              uint64_t num_rows, bool validate);
  const arrow::SchemaRef& schema() const { return schema_; }
  const std::shared_ptr<const std::vector<StructuralColumn>>& columns() const { return columns_; }
  uint64_t num_rows() const { return num_rows_; }
  // The rows of `ranges` (ascending within each, any order between them) as one batch.
  Result<arrow::RecordBatch> read(const std::vector<RowRange>& ranges, PageSource& pages) const;

 private:
  arrow::SchemaRef schema_;
  std::shared_ptr<const std::vector<StructuralColumn>> columns_;
  bool validate_ = true;
  uint64_t num_rows_ = 0;
};

// One batch of a read: the page reads it needs were queued when it was handed out; run() decodes
// it on the calling thread, once. Holds what it reads from, so it may outlive its stream.
class StructuralBatchTask {
 public:
  StructuralBatchTask(std::shared_ptr<const StructuralReader> reader, std::vector<RowRange> rows,
                      std::unique_ptr<PageSource> pages);
  uint64_t num_rows() const { return num_rows_; }
  Result<arrow::RecordBatch> run();

 private:
  std::shared_ptr<const StructuralReader> reader_;
  std::vector<RowRange> rows_;
  std::unique_ptr<PageSource> pages_;
  uint64_t num_rows_ = 0;
};

// The batches of at most `batch_size` rows over `ranges`, in the order given, as tasks. Handing
// a task out queues the reads of the pages it needs; a page that consecutive batches share is
// read once. Used by one thread at a time; the tasks may run on any thread, at once.
class StructuralTaskStream {
 public:
  StructuralTaskStream(std::shared_ptr<const StructuralReader> reader, EncodingsIoRef io,
                       std::vector<RowRange> ranges, uint32_t batch_size,
                       std::shared_ptr<PageStateSource> states = nullptr);
  // nullopt: no more batches.
  Result<std::optional<StructuralBatchTask>> next_task();

 private:
  std::shared_ptr<const StructuralReader> reader_;
  PageLoader loader_;
  std::vector<RowRange> ranges_;
  size_t range_ = 0;
  uint64_t position_ = 0;  // within ranges_[range_]
  uint32_t batch_size_;
};

// Batches of at most `batch_size` rows over `ranges`, in the order given, each decoded when it
// is pulled.
class StructuralBatchStream {
 public:
  StructuralBatchStream(std::shared_ptr<const StructuralReader> reader, EncodingsIoRef io,
                        std::vector<RowRange> ranges, uint32_t batch_size,
                        std::shared_ptr<PageStateSource> states = nullptr)
      : tasks_(std::move(reader), std::move(io), std::move(ranges), batch_size, std::move(states)) {
  }
  Result<std::optional<arrow::RecordBatch>> next();

 private:
  StructuralTaskStream tasks_;
};

}  // namespace torvo::encoding
