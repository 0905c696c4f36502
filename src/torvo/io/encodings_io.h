// TorvoEncodingsIo: the page decoders' reads of one data file, through the file's FileScheduler.
//
//   auto io = std::make_shared<const TorvoEncodingsIo>(file_scheduler, /*read_chunk_size=*/8 <<
//   20); EncodingsReadFuture f = io->submit_request({{0, 100}, {4096, 9000}}, /*priority=*/row);
//   TRY_ASSIGN(std::vector<Bytes> buffers, f.get());  // one buffer per range, request order
//
// The request reaches the scan scheduler during submit_request; the future only waits. Ranges
// may come in any order and may overlap (the scan scheduler takes them in ascending order of
// their starts, so they are sorted and merged first). A stretch longer than read_chunk_size is read as near-equal pieces
// that get() joins again, so one huge page never becomes one huge read. A range that lies in one
// piece shares its memory. Shared by std::shared_ptr; copies share the scheduler's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/bytes.h"
#include "torvo/io/scheduler.h"

namespace torvo::io {

// The answer to one submit_request; get() waits for it (once). Owns everything it needs, so it
// may be moved to another thread.
class EncodingsReadFuture {
 public:
  EncodingsReadFuture() = default;
  EncodingsReadFuture(EncodingsReadFuture&&) noexcept = default;
  EncodingsReadFuture& operator=(EncodingsReadFuture&&) noexcept = default;

  // A future that is already resolved (no read needed, or a request refused before submission).
  static EncodingsReadFuture ready(Result<std::vector<Bytes>> result);

  // One buffer per requested range, or the read's error.
  Result<std::vector<Bytes>> get();
  // get() would answer without waiting for a read.
  bool ready() const { return ready_.has_value() || (reads_ && reads_->ready()); }

 private:
  friend struct TorvoEncodingsIo;
  std::optional<ReadFuture> reads_;
  std::optional<Result<std::vector<Bytes>>> ready_;
  std::vector<ByteRange> requested_;
  std::vector<ByteRange> pieces_;  // submitted: ascending, disjoint
};

struct TorvoEncodingsIo {
  FileScheduler scheduler;
  std::uint64_t read_chunk_size = 0;  // positive; 0 is taken as 1
  // The reader waits for each page on the thread that scheduled it, at once (a read of one
  // batch from a local file): reads that need an earlier read's bytes (a string page's bytes, a
  // list page's items) are made there when the page is waited for, not by an I/O-pool task
  // that the waiting thread would only have to wake.
  bool caller_waits = false;

  // `ranges` are [start, end) file positions. Empty ranges give empty buffers. One range is asked
  // for as a list of one: a separate single-range call would make the same request and wait the
  // same way, so it would add a second road to one read without saving anything.
  EncodingsReadFuture submit_request(std::vector<ByteRange> ranges, std::uint64_t priority) const;
  // The bytes of one range when they are in memory already, with no request made (counted as
  // submit_request counts one); nullopt when the range needs a read (or is empty).
  std::optional<Bytes> held(ByteRange range) const { return scheduler.held_one(range); }
  DebugValue debug_value() const;
  std::string debug_string() const { return debug_value().render(false); }
};

}  // namespace torvo::io
