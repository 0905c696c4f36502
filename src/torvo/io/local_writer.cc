#include "torvo/io/local_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "platform/base/temp_name.h"
#include "platform/runtime/future.h"
#include "torvo/io/durable.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/local_fs_store.h"
#include "torvo/io/local_reader.h"

namespace torvo::io {
namespace fs = std::filesystem;
namespace {

// Every this many bytes written, the writer starts their disk writes.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

// Files of fewer bytes than this are renamed into place on the calling thread.
constexpr std::uint64_t kRenameHereBytes = std::uint64_t{1} << 20;

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

std::string e_tag_of(const struct stat& st) {
  const std::int64_t us =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
  return local_e_tag(static_cast<std::uint64_t>(st.st_ino), us,
                     static_cast<std::uint64_t>(st.st_size));
}

// The file's creation, and a small file's rename at shutdown, run on the calling thread, as its
// writes do: each is a system call or two, which the caller would wait for anyway, and handing
// it to the I/O pool and back cost more than the call (two thread switches per file, several
// files per commit). An exception is answered as a task of the pool that threw would be.
template <class F, class OnJoinError>
auto run_here(F&& fn, OnJoinError&& on_join_error) -> std::invoke_result_t<F&> {
  auto result = runtime::detail::invoke_catching(fn);
  if (!result) return on_join_error(std::move(result).error());
  return std::move(result).value();
}

}  // namespace

LocalWriter::LocalWriter(std::string path, std::string temp_path, int fd, IOTracker tracker,
                         bool in_place)
    : path_(std::move(path)),
      temp_path_(std::move(temp_path)),
      in_place_(in_place),
      fd_(fd),
      tracker_(std::move(tracker)) {
  buffer_.reserve(kBufferSize);
}

LocalWriter::~LocalWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Result<std::unique_ptr<PositionedWriter>> LocalWriter::create(const ObjectPath& path,
                                                              IOTracker tracker) {
  const fs::path final_path = local_file_path(path);
  if (!final_path.has_parent_path() || path.is_root())
    return fail(TorvoError::io("file path must have parent"));
  const fs::path parent = final_path.parent_path();
  auto on_join = [](runtime::JoinError e) -> Result<std::unique_ptr<PositionedWriter>> {
    return fail(TorvoError::io(fmt::format("spawn_blocking failed: {}", e.to_string())));
  };
  return run_here(
      [&]() -> Result<std::unique_ptr<PositionedWriter>> {
        using Made = Result<std::unique_ptr<PositionedWriter>>;
        bool made_directories = false;
        auto made = base::with_temp_name(".tmp", [&](const std::string& name) -> std::optional<Made> {
          std::string temp = (parent / name).string();
          int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          // The directory usually exists; it is made only when the first try says it is missing.
          if (fd < 0 && errno == ENOENT && !made_directories) {
            made_directories = true;
            if (auto ec = make_directories(parent)) return Made(fail(TorvoError::from_io(ec)));
            fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          }
          if (fd >= 0) {
            return Made(std::unique_ptr<PositionedWriter>(
                new LocalWriter(path.as_str(), std::move(temp), fd, std::move(tracker))));
          }
          if (errno == EEXIST) return std::nullopt;
          return Made(fail(TorvoError::from_io(errno_code())));
        });
        if (!made) return fail(TorvoError::io("too many temporary files exist"));
        return std::move(*made);
      },
      on_join);
}

Result<std::unique_ptr<PositionedWriter>> LocalWriter::create_in_place(const ObjectPath& path,
                                                                       IOTracker tracker) {
  // The name is "/" and the path's text, so it has a parent unless the path is the root; it is
  // cut as text, not parsed into components.
  if (path.is_root()) return fail(TorvoError::io("file path must have parent"));
  std::string file = local_file_path(path);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // The directory usually exists; it is made only when the first try says it is missing.
  if (fd < 0 && errno == ENOENT) {
    const std::string parent = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
    if (auto ec = make_directories(parent)) return fail(TorvoError::from_io(ec));
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  // Written before under the same name (a commit tried again): replaced whole, as any file is.
  if (fd < 0 && errno == EEXIST) return create(path, std::move(tracker));
  if (fd < 0) return fail(TorvoError::from_io(errno_code()));
  return std::unique_ptr<PositionedWriter>(
      new LocalWriter(path.as_str(), std::move(file), fd, std::move(tracker), /*in_place=*/true));
}

WriteResultOr<std::size_t> LocalWriter::write_file(std::span<const std::uint8_t> data) {
  while (true) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(WriteError::other(errno_code().message()));
    return static_cast<std::size_t>(n);
  }
}

void LocalWriter::start_writeback(std::uint64_t min_bytes) {
  const std::uint64_t in_file = position_ - buffer_.size();
  if (in_file - written_back_ < min_bytes || in_file == written_back_) return;
  // Only a start (no wait): a failure here shows in the flush of the commit.
  (void)::sync_file_range(fd_, static_cast<off_t>(written_back_),
                          static_cast<off_t>(in_file - written_back_), SYNC_FILE_RANGE_WRITE);
  written_back_ = in_file;
}

WriteResultOr<void> LocalWriter::write_buffer_out() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    auto n = write_file(std::span(buffer_).subspan(done));
    if (!n) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      return std::unexpected(
          WriteError{WriteError::Kind::kWriteZero, "failed to write the buffered data"});
    }
    done += *n;
  }
  buffer_.clear();
  return {};
}

WriteResultOr<std::size_t> LocalWriter::write(std::span<const std::uint8_t> data) {
  if (state_ != State::kWriting)
    return std::unexpected(
        WriteError::other(fmt::format("cannot write to LocalWriter for {} after shutdown", path_)));
  if (buffer_.size() + data.size() > kBufferSize) TRY(write_buffer_out());
  std::size_t taken;
  if (data.size() < kBufferSize) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    taken = data.size();
  } else {
    TRY_ASSIGN(taken, write_file(data));
  }
  position_ += taken;
  start_writeback(kWritebackBytes);
  return taken;
}

WriteResultOr<void> LocalWriter::flush() {
  if (state_ != State::kWriting)
    return std::unexpected(
        WriteError::other(fmt::format("cannot write to LocalWriter for {} after shutdown", path_)));
  return write_buffer_out();
}

Result<WriteResult> LocalWriter::commit() {
  const std::string final_path = local_file_path(*ObjectPath::parse(path_));
  auto on_join = [](runtime::JoinError e) -> Result<std::string> {
    return fail(TorvoError::io(fmt::format("spawn_blocking failed: {}", e.to_string())));
  };
  std::string temp = std::move(temp_path_);
  temp_path_.clear();
  const auto persist = [&]() -> Result<std::string> {
    if (!in_place_ && ::rename(temp.c_str(), final_path.c_str()) != 0) {
      auto ec = errno_code();
      ::unlink(temp.c_str());
      return fail(TorvoError::io(
          fmt::format("failed to persist temp file to {}: {}", final_path, ec.message())));
    }
    // Flushed with the commit that names it (see durable.h).
    note_published(final_path);
    defer_file_flush(final_path);
    defer_directory_flush(parent_directory(final_path));
    if (!e_tag_.empty()) return std::move(e_tag_);
    struct stat st;
    if (::stat(final_path.c_str(), &st) != 0)
      return fail(TorvoError::io(fmt::format("failed to read metadata for {}: {}", final_path,
                                             errno_code().message())));
    return e_tag_of(st);
  };
  // A large file's finish is the I/O pool's work: the file system may place the file's blocks
  // first (ext4 does for a file that replaces another, and at the close of a large new one). A
  // small file's is one quick call.
  TRY_ASSIGN(std::string e_tag, position_ < kRenameHereBytes ? run_here(persist, on_join)
                                                             : run_blocking(persist, on_join));
  tracker_.record_write(position_);
  return WriteResult{position_, std::move(e_tag)};
}

WriteResultOr<void> LocalWriter::close() {
  while (true) {
    switch (state_) {
      case State::kWriting: {
        TRY(write_buffer_out());
        start_writeback(0);
        state_ = State::kPoisoned;
        // Read from the descriptor, which needs no walk of the path as a stat after the
        // close would.
        if (struct stat st; ::fstat(fd_, &st) == 0) e_tag_ = e_tag_of(st);
        if (::close(fd_) != 0) {
          fd_ = -1;
          state_ = State::kWriting;
          return std::unexpected(WriteError::other(errno_code().message()));
        }
        fd_ = -1;
        state_ = State::kClosing;
        break;
      }
      case State::kClosing: {
        auto r = commit();
        if (!r) return std::unexpected(WriteError::other(r.error().to_string()));
        result_ = std::move(*r);
        state_ = State::kClosed;
        break;
      }
      case State::kClosed:
        return {};
      case State::kPoisoned:
        return std::unexpected(
            WriteError::other(fmt::format("LocalWriter for {} is in poisoned state", path_)));
    }
  }
}

Result<std::uint64_t> LocalWriter::tell() {
  if (state_ == State::kPoisoned)
    return fail(TorvoError::io(box_error(
        WriteError::other(fmt::format("LocalWriter for {} is in poisoned state", path_)))));
  return position_;
}

Result<WriteResult> LocalWriter::shutdown() {
  auto r = close();
  if (!r) {
    return fail(TorvoError::io(
        fmt::format("failed to shutdown local writer for {}: {}", path_, r.error().message)));
  }
  return *result_;
}

}  // namespace torvo::io
