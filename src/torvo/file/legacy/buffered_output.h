// The byte sink of a legacy data file, with a buffer in front of the store's writer. A legacy
// file is written as many small pages (one per column per batch), and every write call ends with
// a flush of the store's writer; handing each page on at once would cost a system call per page
// on a local store. The pages gather here instead and go on in pieces of about kHandOnBytes.
//
//   BufferedOutput out(std::move(sink));
//   TRY(io::write_all(out, page));     // buffered
//   TRY(out.hand_on_full());           // the buffer to the sink once it holds kHandOnBytes
//   TRY(out.flush_sink());             // the sink's own flush; buffered bytes stay buffered
//   TRY(out.flush());                  // everything to the sink, then the sink's flush
//
// Positions (tell) count every byte accepted, buffered or not, so records found again by their
// positions are unaffected. A store's writer publishes nothing before it is shut down (a local
// file appears under its name at shutdown, an upload completes at shutdown), so holding bytes
// here changes nothing a reader can see; shutdown hands on the rest first. One owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/traits.h"

namespace torvo::file::legacy {

class BufferedOutput final : public io::PositionedWriter {
 public:
  static constexpr std::size_t kHandOnBytes = std::size_t{1} << 20;

  explicit BufferedOutput(std::unique_ptr<io::PositionedWriter> sink, std::uint64_t position = 0)
      : sink_(std::move(sink)), position_(position) {}

  io::WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) override;
  // The buffer to the sink, then the sink's flush.
  io::WriteResultOr<void> flush() override;
  io::WriteResultOr<void> close() override;
  Result<std::uint64_t> tell() override { return position_; }
  Result<io::WriteResult> shutdown() override;

  // The buffer to the sink when it holds at least kHandOnBytes.
  io::WriteResultOr<void> hand_on_full();
  // The sink's own flush (what it has been handed), leaving the buffer as it is.
  io::WriteResultOr<void> flush_sink() { return sink_->flush(); }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  io::WriteResultOr<void> hand_on();

  std::unique_ptr<io::PositionedWriter> sink_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t position_;
};

}  // namespace torvo::file::legacy
