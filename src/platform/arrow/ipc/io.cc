/*
 * Moves bytes between Arrow buffers and either memory or POSIX file descriptors. Output gathers
 * small writes in a buffer that flush or close empties; sequential input serves small reads from a
 * similar buffer, while positioned reads go straight to their source. System call failures become
 * io errors that carry errno, and calls interrupted by a signal are repeated.
 */
#include "platform/arrow/ipc/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace arrow::ipc {
namespace {

std::unexpected<ArrowError> os_error(std::string_view what, const std::string& path) {
  // Saved first, because formatting the message may itself change errno.
  const int e = errno;
  return fail(ArrowError::io(fmt::format("{} {}: {}", what, path, std::strerror(e)),
                             std::error_code(e, std::generic_category())));
}

Result<int> open_fd(const std::string& path, int flags) {
  int fd;
  do {
    // The mode matters only when O_CREAT makes a new file. O_CLOEXEC keeps the descriptor from
    // leaking into programs this process starts.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error("cannot open", path);
  return fd;
}

// Size of a regular file, -1 for anything else.
int64_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Large reads are done in pieces so that a lying length never allocates more than was read.
constexpr int64_t kMaxReadChunk = int64_t{64} << 20;

}  // namespace

Result<void> BufferOutputStream::write(const void* data, int64_t size) {
  buffer_.append(data, size);
  return {};
}

Result<std::unique_ptr<FileOutputStream>> FileOutputStream::open(const std::string& path) {
  TRY_ASSIGN(int fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC));
  return std::unique_ptr<FileOutputStream>(new FileOutputStream(fd, path));
}

FileOutputStream::~FileOutputStream() {
  // The result is dropped here, so a caller who needs to know that the last bytes were written has
  // to call close() itself.
  if (fd_ >= 0) (void)close();
}

Result<void> FileOutputStream::write_all(const uint8_t* data, int64_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, static_cast<size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot write", path_);
    }
    // A write may take only part of the data, so the loop carries on from the first byte not yet
    // accepted.
    data += n;
    size -= n;
  }
  return {};
}

Result<void> FileOutputStream::write(const void* data, int64_t size) {
  if (fd_ < 0) return fail(ArrowError::io(fmt::format("write to closed file {}", path_)));
  if (size <= 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Counts bytes accepted from the caller, including those still waiting in the buffer.
  position_ += size;
  if (pending_ + size <= kBufferSize) {
    std::memcpy(buffer_ + pending_, bytes, static_cast<size_t>(size));
    pending_ += size;
    return {};
  }
  // Older bytes must go out before these to keep the file in order. After that, a block of at
  // least kBufferSize skips the extra copy.
  TRY(flush());
  if (size >= kBufferSize) return write_all(bytes, size);
  std::memcpy(buffer_, bytes, static_cast<size_t>(size));
  pending_ = size;
  return {};
}

Result<void> FileOutputStream::flush() {
  if (fd_ < 0 || pending_ == 0) return {};
  const int64_t n = pending_;
  // Cleared before writing, so that after a failure a later close() does not send the same bytes
  // again behind a partial write.
  pending_ = 0;
  return write_all(buffer_, n);
}

Result<void> FileOutputStream::close() {
  if (fd_ < 0) return {};
  // The flush result is held back until the descriptor is closed, so a failed flush does not leak
  // it. The flush error takes precedence over one from close.
  Result<void> flushed = flush();
  const int rc = ::close(fd_);
  fd_ = -1;
  TRY(flushed);
  if (rc != 0) return os_error("cannot close", path_);
  return {};
}

Result<BufferRef> BufferInputStream::read(int64_t size) {
  // A request past the end is shortened to what is left, and a negative one becomes zero, so an
  // empty buffer marks the end.
  const int64_t n = std::clamp<int64_t>(size, 0, buffer_->size() - position_);
  BufferRef out = buffer_->slice(position_, n);
  position_ += n;
  return out;
}

Result<std::unique_ptr<FileInputStream>> FileInputStream::open(const std::string& path) {
  TRY_ASSIGN(int fd, open_fd(path, O_RDONLY));
  return std::unique_ptr<FileInputStream>(new FileInputStream(fd, path, file_size(fd)));
}

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FileInputStream::remaining() const {
  // -1 means the size is unknown, as with a pipe. The floor of zero covers a file that grew after
  // opening and was read past its first size.
  return size_ < 0 ? -1 : std::max<int64_t>(0, size_ - consumed_);
}

// Keeps reading until size bytes have arrived or the input ends, so a count below size means end
// of input and not merely a short read. Both branches of read() rely on that.
Result<int64_t> FileInputStream::read_raw(uint8_t* out, int64_t size) {
  int64_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd_, out + got, static_cast<size_t>(size - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read", path_);
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<BufferRef> FileInputStream::read(int64_t size) {
  if (size <= 0) return Buffer::empty();
  const int64_t avail = pending_.size() - pending_pos_;
  MutableBuffer out;
  // The first reservation is held to one chunk, and to what a regular file can still supply,
  // however large the request is.
  out.reserve(std::min({size, kMaxReadChunk, remaining() < 0 ? size : avail + remaining()}));
  while (out.size() < size) {
    const int64_t buffered = pending_.size() - pending_pos_;
    if (buffered > 0) {
      const int64_t n = std::min(buffered, size - out.size());
      out.append(pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      continue;
    }
    const int64_t need = size - out.size();
    // Reached only once pending_ is used up, so reading directly into the result cannot overtake
    // buffered bytes. Smaller needs refill pending_ and are copied from it on the next pass.
    if (need >= kBufferSize) {
      const int64_t chunk = std::min(need, kMaxReadChunk);
      out.reserve(chunk);
      TRY_ASSIGN(int64_t got, read_raw(out.data() + out.size(), chunk));
      out.set_size(out.size() + got);
      if (got < chunk) break;
    } else {
      pending_.clear();
      pending_pos_ = 0;
      pending_.reserve(kBufferSize);
      TRY_ASSIGN(int64_t got, read_raw(pending_.data(), kBufferSize));
      pending_.set_size(got);
      if (got == 0) break;
    }
  }
  // Counts bytes handed to callers, not bytes fetched. At end of input the result is shorter than
  // requested without an error, so callers must check its size.
  consumed_ += out.size();
  return out.finish();
}

Result<BufferRef> BufferReader::read_at(int64_t offset, int64_t size) {
  // Written as a subtraction because offset + size could overflow. With 100 bytes, offset 90 and
  // size 11 fail since 11 > 10, while offset 100 with size 0 is allowed.
  if (offset < 0 || size < 0 || offset > buffer_->size() || size > buffer_->size() - offset) {
    return fail(ArrowError::io(fmt::format("read of {} bytes at {} is outside the {} bytes", size,
                                           offset, buffer_->size())));
  }
  return buffer_->slice(offset, size);
}

Result<std::unique_ptr<ReadableFile>> ReadableFile::open(const std::string& path) {
  TRY_ASSIGN(int fd, open_fd(path, O_RDONLY));
  const int64_t size = file_size(fd);
  // No object owns the descriptor yet, so it has to be closed by hand on this path. A known size
  // is required for the range check in read_at.
  if (size < 0) {
    ::close(fd);
    return fail(ArrowError::io(fmt::format("{} is not a regular file", path)));
  }
  return std::unique_ptr<ReadableFile>(new ReadableFile(fd, path, size));
}

ReadableFile::~ReadableFile() { ::close(fd_); }

Result<BufferRef> ReadableFile::read_at(int64_t offset, int64_t size) {
  if (offset < 0 || size < 0 || offset > size_ || size > size_ - offset) {
    return fail(ArrowError::io(fmt::format("read of {} bytes at {} is outside the {} bytes of {}",
                                           size, offset, size_, path_)));
  }
  MutableBuffer out(size);
  int64_t got = 0;
  while (got < size) {
    // pread takes its own offset and leaves the file position alone, so calls do not depend on
    // their order.
    const ssize_t n = ::pread(fd_, out.data() + got, static_cast<size_t>(size - got),
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read", path_);
    }
    // The range was checked against the size seen at opening, so reaching the end here means the
    // file has shrunk since.
    if (n == 0) {
      return fail(ArrowError::io(fmt::format("{} ended early (truncated while open?)", path_)));
    }
    got += n;
  }
  out.set_size(size);
  return out.finish();
}

}  // namespace arrow::ipc
