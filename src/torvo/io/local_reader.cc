#include "torvo/io/local_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "torvo/io/io_runtime.h"
#include "torvo/io/local_fs_store.h"

namespace torvo::io {
namespace fs = std::filesystem;

struct LocalObjectReader::Handle {
  int fd = -1;
  explicit Handle(int f) : fd(f) {}
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

ClientError generic_os(std::string message, std::error_code ec) {
  return ClientError::generic(kLocalStoreLabel, std::move(message), ec);
}

ClientError join_to_client(const runtime::JoinError& e) {
  return ClientError::join_error(e.to_string());
}

}  // namespace

std::string local_file_path(const ObjectPath& path) { return "/" + path.as_str(); }

LocalObjectReader::LocalObjectReader(std::shared_ptr<Handle> file, ObjectPath path,
                                     std::optional<std::uint64_t> known_size,
                                     std::uint64_t block_size, IOTracker tracker)
    : file_(std::move(file)),
      path_(std::move(path)),
      block_size_(block_size),
      io_tracker_(std::move(tracker)) {
  if (known_size) size_.set(*known_size);
}

Result<std::shared_ptr<RangeReader>> LocalObjectReader::open(
    const ObjectPath& path, std::uint64_t block_size, std::optional<std::uint64_t> known_size,
    IOTracker tracker) {
  const std::string file_path = local_file_path(path);
  // Opened on the caller's thread: it waits for the descriptor either way, and handing one
  // open() to the I/O pool costs a thread wake-up on every query.
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(TorvoError::not_found(path.as_str()));
    return fail(TorvoError::from_io(errno_code()));
  }
  auto handle = std::make_shared<Handle>(fd);
  // A directory opens for reading but is no object: refused here as the store's get refuses it,
  // not handed out with the directory's size for its reads to fail later.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail(TorvoError::not_found(path.as_str()));
  }
  return std::shared_ptr<RangeReader>(new LocalObjectReader(
      std::move(handle), path, known_size, block_size, std::move(tracker)));
}

std::string LocalObjectReader::debug_string() const {
  const std::uint64_t* size = size_.get();
  return fmt::format(
      "LocalObjectReader {{ file: File {{ fd: {} }}, path: {}, size: {}, block_size: {}, "
      "io_tracker: {} }}",
      file_->fd, path_.as_str(), size ? fmt::format("OnceCell({})", *size) : "OnceCell(Uninit)",
      block_size_, io_tracker_.debug_string());
}

ClientResult<std::uint64_t> LocalObjectReader::size() {
  // One lookup at a time; a failed lookup leaves the cell empty for the next caller.
  auto r = size_.get_or_try_init([&]() -> ClientResult<std::uint64_t> {
    return run_blocking(
        [file = file_]() -> ClientResult<std::uint64_t> {
          struct stat st;
          if (::fstat(file->fd, &st) != 0)
            return std::unexpected(generic_os(
                fmt::format("Unable to stat: {}", errno_code().message()), errno_code()));
          return static_cast<std::uint64_t>(st.st_size);
        },
        [](runtime::JoinError e) -> ClientResult<std::uint64_t> {
          return std::unexpected(join_to_client(e));
        });
  });
  if (!r) return std::unexpected(std::move(r).error());
  return **r;
}

// Reads at least this large check the file's size before they allocate.
constexpr std::uint64_t kCheckedReadBytes = std::uint64_t{64} << 20;

ClientResult<Bytes> LocalObjectReader::read_range(ByteRange range) {
  // Positional reads on the calling thread: the caller waits for the bytes either way, and the
  // scheduler's reads already run as tasks of the I/O pool, so a further hand-off would only add
  // latency.
  const std::uint64_t n = range.length();
  // A range from a damaged record can ask for far more than the file holds: a large read is
  // held to the file's end before its buffer is allocated, so it fails as the short read it is.
  if (n >= kCheckedReadBytes) {
    struct stat st {};
    if (::fstat(file_->fd, &st) == 0) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const std::uint64_t held = range.start >= size ? 0 : std::min(n, size - range.start);
      if (held != n) return std::unexpected(short_read_error(kLocalStoreLabel, n, held));
    }
  }
  MutableBytes buf;
  if (!MutableBytes::try_allocate(n, buf))
    return std::unexpected(
        generic_os("out of memory", std::make_error_code(std::errc::not_enough_memory)));
  auto got = pread_fully(file_->fd, buf.data(), n, range.start);
  if (!got) return std::unexpected(generic_os(got.error().message(), got.error()));
  if (*got != n) return std::unexpected(short_read_error(kLocalStoreLabel, n, *got));
  io_tracker_.record_read(n);
  return std::move(buf).freeze();
}

ClientResult<void> LocalObjectReader::read_range_into(
    ByteRange range, std::span<const std::span<std::uint8_t>> parts) {
  const std::uint64_t n = range.length();
  std::uint64_t room = 0;
  for (const auto& part : parts) room += part.size();
  if (room != n) {
    return std::unexpected(generic_os(
        fmt::format("a read of {} bytes at {} into {} bytes of buffers", n, range.start, room),
        std::make_error_code(std::errc::invalid_argument)));
  }
  // The parts still to fill: the first one from `skip` on.
  std::vector<iovec> io;
  io.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  std::size_t first = 0, skip = 0;
  std::uint64_t done = 0;
  while (done < n) {
    while (first < parts.size() && skip == parts[first].size()) ++first, skip = 0;
    io.clear();
    for (std::size_t i = first; i < parts.size() && io.size() < IOV_MAX; ++i) {
      const std::size_t from = i == first ? skip : 0;
      if (parts[i].size() > from) io.push_back({parts[i].data() + from, parts[i].size() - from});
    }
    ssize_t got = ::preadv(file_->fd, io.data(), static_cast<int>(io.size()),
                           static_cast<off_t>(range.start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(generic_os(errno_code().message(), errno_code()));
    if (got == 0) return std::unexpected(short_read_error(kLocalStoreLabel, n, done));
    done += static_cast<std::uint64_t>(got);
    // Step over what this read filled.
    for (auto left = static_cast<std::size_t>(got); left > 0;) {
      const std::size_t take = std::min(left, parts[first].size() - skip);
      skip += take;
      left -= take;
      if (skip == parts[first].size() && left > 0) ++first, skip = 0;
    }
  }
  io_tracker_.record_read(n);
  return {};
}

ClientResult<Bytes> LocalObjectReader::read_all() {
  // The whole file from its first byte, by positional reads: a reader is shared (kept by a
  // table, handed to several tasks), so a read that went through the descriptor's position
  // would answer a second call, or a second thread, with what the first left over.
  auto bytes = run_blocking(
      [file = file_]() -> ClientResult<Bytes> {
        std::vector<std::uint8_t> out;
        struct stat st;
        if (::fstat(file->fd, &st) == 0 && st.st_size > 0) {
          try {
            out.reserve(static_cast<std::size_t>(st.st_size));
          } catch (const std::bad_alloc&) {
            return std::unexpected(
                generic_os("out of memory", std::make_error_code(std::errc::not_enough_memory)));
          }
        }
        std::uint8_t chunk[64 * 1024];
        while (true) {
          ssize_t k = ::pread(file->fd, chunk, sizeof(chunk), static_cast<off_t>(out.size()));
          if (k < 0 && errno == EINTR) continue;
          if (k < 0) return std::unexpected(generic_os(errno_code().message(), errno_code()));
          if (k == 0) break;
          out.insert(out.end(), chunk, chunk + k);
        }
        return Bytes::from_vector(std::move(out));
      },
      [](runtime::JoinError e) -> ClientResult<Bytes> {
        return std::unexpected(join_to_client(e));
      });
  if (bytes) io_tracker_.record_read(bytes->size());
  return bytes;
}

Result<void> remove_local_dir(const ObjectPath& path) {
  const fs::path dir = local_file_path(path);
  std::error_code ec;
  // Only a path that is not there is NotFound; one the system cannot look up (a name too long,
  // a symlink loop) is the failure it is.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::not_found) return fail(TorvoError::not_found(path.as_str()));
  if (ec) return fail(TorvoError::from_io(ec));
  // A directory is removed with everything in it; a link is removed itself, never what it points
  // at. Anything else (a file where a directory was named) is refused, not deleted: the caller
  // named a directory, and removing a file by that name would lose what it was not asked to.
  if (status.type() != fs::file_type::directory && status.type() != fs::file_type::symlink) {
    return fail(TorvoError::from_io(std::make_error_code(std::errc::not_a_directory)));
  }
  fs::remove_all(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return fail(TorvoError::not_found(path.as_str()));
    return fail(TorvoError::from_io(ec));
  }
  return {};
}

Result<void> copy_local_file(const ObjectPath& from, const ObjectPath& to) {
  const fs::path src = local_file_path(from);
  const fs::path dst = local_file_path(to);
  std::error_code ec;
  if (dst.has_parent_path()) {
    fs::create_directories(dst.parent_path(), ec);
    if (ec) return fail(TorvoError::from_io(ec));
  }
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return fail(TorvoError::not_found(from.as_str()));
    return fail(TorvoError::from_io(ec));
  }
  return {};
}

}  // namespace torvo::io
