// LocalWriter: PositionedWriter for one file of a "file" store. It writes a temporary file in the
// final file's directory and, at shutdown, renames it over the final path in one step, so readers
// see the old file (or none) or the whole new one. Dropped before shutdown, it leaves no file.
// One owner at a time.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/io_tracker.h"
#include "torvo/io/traits.h"

namespace torvo::io {

class LocalWriter final : public PositionedWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Creates the parent directories and the temporary file for the store path `path`.
  static Result<std::unique_ptr<PositionedWriter>> create(const ObjectPath& path,
                                                          IOTracker tracker);
  ~LocalWriter() override;

  WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) override;
  WriteResultOr<void> flush() override;
  WriteResultOr<void> close() override;
  Result<std::uint64_t> tell() override;
  Result<WriteResult> shutdown() override;

 private:
  enum class State { kWriting, kClosing, kClosed, kPoisoned };
  LocalWriter(std::string path, std::string temp_path, int fd, IOTracker tracker);
  WriteResultOr<void> write_buffer_out();
  WriteResultOr<std::size_t> write_file(std::span<const std::uint8_t> data);
  Result<WriteResult> commit();

  State state_ = State::kWriting;
  std::uint64_t position_ = 0;
  const std::string path_;  // the store path text
  std::string temp_path_;   // removed on drop unless moved into place
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  IOTracker tracker_;
  std::optional<WriteResult> result_;
};

}  // namespace torvo::io
