#include "torvo/file/legacy/buffered_output.h"

namespace torvo::file::legacy {

io::WriteResultOr<void> BufferedOutput::hand_on() {
  if (buffer_.empty()) return {};
  // On failure the buffer is kept whole: what the sink took of it is unknown to the caller, and
  // the file is abandoned anyway.
  TRY(io::write_all(*sink_, buffer_));
  buffer_.clear();
  return {};
}

io::WriteResultOr<std::size_t> BufferedOutput::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::size_t{0};
  if (buffer_.size() + data.size() > kHandOnBytes) TRY(hand_on());
  if (data.size() >= kHandOnBytes) {
    // A large piece goes straight on, without a copy through the buffer.
    TRY_ASSIGN(std::size_t taken, sink_->write(data));
    position_ += taken;
    return taken;
  }
  if (buffer_.capacity() < kHandOnBytes) buffer_.reserve(kHandOnBytes);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  position_ += data.size();
  return data.size();
}

io::WriteResultOr<void> BufferedOutput::hand_on_full() {
  if (buffer_.size() < kHandOnBytes) return {};
  return hand_on();
}

io::WriteResultOr<void> BufferedOutput::flush() {
  TRY(hand_on());
  return sink_->flush();
}

io::WriteResultOr<void> BufferedOutput::close() {
  TRY(hand_on());
  return sink_->close();
}

Result<io::WriteResult> BufferedOutput::shutdown() {
  auto handed = hand_on();
  if (!handed) return fail(TorvoError::io(handed.error().to_string()));
  return sink_->shutdown();
}

}  // namespace torvo::file::legacy
