// LocalWriter: PositionedWriter for one file of a "file" store. It writes a temporary file in the
// final file's directory and, at shutdown, renames it over the final path in one step, so readers
// see the old file (or none) or the whole new one. Dropped before shutdown, it leaves no file.
// One owner at a time.
//
// A file under a fresh name that no reader opens before a commit names it (a data or transaction
// file) needs no such step: `create_in_place` writes it at its final path, and a rename less per
// file is much of what a small commit costs. Dropped before shutdown, it too leaves no file.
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
  // Creates the parent directories and the file `path` itself; where `path` exists already,
  // the writer is `create`'s, which replaces it whole at shutdown.
  static Result<std::unique_ptr<PositionedWriter>> create_in_place(const ObjectPath& path,
                                                                   IOTracker tracker);
  ~LocalWriter() override;

  WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) override;
  WriteResultOr<void> flush() override;
  WriteResultOr<void> close() override;
  Result<std::uint64_t> tell() override;
  Result<WriteResult> shutdown() override;

 private:
  enum class State { kWriting, kClosing, kClosed, kPoisoned };
  LocalWriter(std::string path, std::string temp_path, int fd, IOTracker tracker,
              bool in_place = false);
  WriteResultOr<void> write_buffer_out();
  WriteResultOr<std::size_t> write_file(std::span<const std::uint8_t> data);
  // Starts the disk writes of what reached the file since the last start, once that is at
  // least `min_bytes`: the commit that flushes the file then waits for little.
  void start_writeback(std::uint64_t min_bytes);
  Result<WriteResult> commit();

  State state_ = State::kWriting;
  std::uint64_t position_ = 0;
  std::uint64_t written_back_ = 0;  // bytes of the file whose disk writes have been started
  const std::string path_;  // the store path text
  std::string temp_path_;   // removed on drop unless moved into place (or finished in place)
  const bool in_place_;     // temp_path_ is the final path: nothing to move at shutdown
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  IOTracker tracker_;
  std::optional<WriteResult> result_;
  // The file's e-tag as the descriptor gave it just before it was closed (empty if that
  // failed): a rename keeps the inode, size and modification time it is made of.
  std::string e_tag_;
};

}  // namespace torvo::io
