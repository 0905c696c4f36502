// LocalObjectReader: RangeReader over one open local file, for stores of the scheme "file".
// Reads are positional (pread), so any number run at once on one reader from any threads; the
// file is closed when the reader and every read in progress have let go of it. Every successful
// read is counted in the store's IOTracker.
#pragma once

#include <memory>
#include <string>

#include "platform/runtime/once.h"
#include "torvo/core/error.h"
#include "torvo/io/io_tracker.h"
#include "torvo/io/traits.h"

namespace torvo::io {

class LocalObjectReader final : public RangeReader {
 public:
  // Opens `path` for reading. A missing file is NotFound naming the store path.
  static Result<std::shared_ptr<RangeReader>> open(const ObjectPath& path, std::uint64_t block_size,
                                                   std::optional<std::uint64_t> known_size,
                                                   IOTracker tracker);

  std::string debug_string() const override;
  const ObjectPath& path() const override { return path_; }
  std::uint64_t block_size() const override { return block_size_; }
  std::uint64_t io_parallelism() const override { return 8; }
  ClientResult<std::uint64_t> size() override;
  ClientResult<Bytes> read_range(ByteRange range) override;
  // One positional vectored read per at most IOV_MAX parts, straight into them.
  ClientResult<void> read_range_into(ByteRange range,
                                     std::span<const std::span<std::uint8_t>> parts) override;
  bool reads_small_ranges_inline() const override { return true; }
  // The whole file, from byte 0 to its end.
  ClientResult<Bytes> read_all() override;

  struct Handle;  // the shared file descriptor

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  LocalObjectReader(std::shared_ptr<Handle> file, ObjectPath path,
                    std::optional<std::uint64_t> known_size, std::uint64_t block_size,
                    IOTracker tracker);

  const std::shared_ptr<Handle> file_;
  const ObjectPath path_;
  runtime::OnceCell<std::uint64_t> size_;
  const std::uint64_t block_size_;
  IOTracker io_tracker_;
};

// The file-system path of a store path of the local store rooted at "/".
std::string local_file_path(const ObjectPath& path);
// Removes the directory and everything below it; a missing directory is NotFound.
[[nodiscard]] Result<void> remove_local_dir(const ObjectPath& path);
// Copies a file, creating the destination's parent directories and replacing an existing file.
[[nodiscard]] Result<void> copy_local_file(const ObjectPath& from, const ObjectPath& to);

}  // namespace torvo::io
