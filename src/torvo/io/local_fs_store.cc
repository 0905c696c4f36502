#include "torvo/io/local_fs_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/base/thread_random.h"
#include "torvo/io/durable.h"

namespace torvo::io {
namespace fs = std::filesystem;
namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// A missing file is a common answer (a commit asks whether the next version exists): the text is
// joined without a format string.
ClientError os_error(const std::string& path, std::error_code ec, std::string_view what) {
  if (ec == std::errc::no_such_file_or_directory)
    return ClientError::not_found(path, std::string(what) + ": " + ec.message(), ec);
  return ClientError::generic(kLocalStoreLabel,
                              std::string(what) + ' ' + path + ": " + ec.message(), ec);
}

// Closes the descriptor when the last holder lets go.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::int64_t mtime_micros(const struct stat& st) {
  const std::int64_t us =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
  return us < 0 ? 0 : us;
}

ObjectMeta meta_from_stat(const ObjectPath& path, const struct stat& st) {
  ObjectMeta m;
  m.location = path;
  m.last_modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(mtime_micros(st))));
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.e_tag = local_e_tag(static_cast<std::uint64_t>(st.st_ino), mtime_micros(st), m.size);
  return m;
}

// Staging files are named "<name>#<n>"; listings skip them.
bool is_staging_name(std::string_view name) {
  const auto hash = name.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == name.size()) return false;
  for (char c : name.substr(hash + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// Files are written and moved by their names as text: no path is parsed into components on the
// way (its code and heap would be touched once more by every process that only writes a few files).
// The number comes from the system's random source: a counter or a generator would be copied
// into the child of a fork, whose staging files would then take its parent's names.
std::string staging_path(const std::string& target) {
  return target + "#" + std::to_string(base::system_random_u64());
}

// Called when a file could not be made for want of its directory.
ClientResult<void> create_parent_dirs(const std::string& file, const std::string& path) {
  if (auto ec = make_directories(fs::path(file).parent_path()))
    return std::unexpected(os_error(path, ec, "Unable to create directory for"));
  return {};
}

// A staging file written whole, and its e-tag as its descriptor gave it before the close (none
// if that failed): moved into place, the file keeps the inode, size and modification time the
// e-tag is made of.
struct Staged {
  std::string path;
  std::optional<std::string> e_tag;
};

// Writes the payload to a new staging file beside `target`.
ClientResult<Staged> write_staging(const std::string& target, const std::string& path,
                                   const PutPayload& payload) {
  std::string staging = staging_path(target);
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // The directory usually exists; it is made only when the first try says it is missing.
  if (fd < 0 && errno == ENOENT) {
    TRY(create_parent_dirs(target, path));
    fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0)
    return std::unexpected(os_error(path, last_errno(), "Unable to create staging file for"));
  Fd guard(fd);
  for (const auto& chunk : payload.chunks) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        auto ec = n < 0 ? last_errno() : std::make_error_code(std::errc::io_error);
        ::unlink(staging.c_str());
        return std::unexpected(os_error(path, ec, "Unable to write"));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  Staged out{std::move(staging), {}};
  if (struct stat st; ::fstat(fd, &st) == 0) out.e_tag = meta_from_stat(ObjectPath(), st).e_tag;
  return out;
}

// The move itself; with `overwrite` false an existing `to` is an AlreadyExists error.
ClientResult<void> rename_into_place(const std::string& from, const std::string& to,
                                     bool overwrite, const std::string& to_path) {
  if (overwrite) {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(os_error(to_path, last_errno(), "Unable to rename to"));
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return std::unexpected(ClientError::already_exists(to_path));
  if (errno != EINVAL && errno != ENOSYS)
    return std::unexpected(os_error(to_path, last_errno(), "Unable to rename to"));
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing name atomically.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return std::unexpected(ClientError::already_exists(to_path));
    return std::unexpected(os_error(to_path, last_errno(), "Unable to link to"));
  }
  ::unlink(from.c_str());
  return {};
}

// Moves `from` onto `to`; with `overwrite` false an existing `to` is an AlreadyExists error. A
// move that does not replace is how a commit publishes its version: what was written before it
// is on the disk before the new name, and the new name is on the disk when this returns.
ClientResult<void> move_into_place(const std::string& from, const std::string& to, bool overwrite,
                                   const std::string& to_path) {
  if (overwrite) {
    TRY(rename_into_place(from, to, overwrite, to_path));
    defer_file_flush(to);
    defer_directory_flush(parent_directory(to));
    return {};
  }
  if (auto ec = flush_before_publishing(from, to))
    return std::unexpected(os_error(to_path, ec, "Unable to flush before publishing"));
  TRY(rename_into_place(from, to, overwrite, to_path));
  note_published(to);
  if (auto ec = sync_directory(parent_directory(to)))
    return std::unexpected(os_error(to_path, ec, "Unable to flush the directory of"));
  return {};
}

class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(std::string target, std::string staging, std::string path, PutOptions options,
              int fd)
      : target_(std::move(target)),
        staging_(std::move(staging)),
        path_(std::move(path)),
        options_(options),
        fd_(std::make_shared<Fd>(fd)) {}
  ~LocalUpload() override {
    if (!finished_) ::unlink(staging_.c_str());
  }

  std::string debug_string() const override { return fmt::format("LocalUpload({})", path_); }

  PendingPart put_part(PutPayload payload) override {
    const std::uint64_t offset = next_offset_;
    next_offset_ += payload.content_length();
    return [fd = fd_, offset, payload = std::move(payload), path = path_]() -> ClientResult<void> {
      std::uint64_t pos = offset;
      for (const auto& chunk : payload.chunks) {
        std::size_t done = 0;
        while (done < chunk.size()) {
          ssize_t n = ::pwrite(fd->fd, chunk.data() + done, chunk.size() - done,
                               static_cast<off_t>(pos + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0)
            return std::unexpected(
                os_error(path, n < 0 ? last_errno() : std::make_error_code(std::errc::io_error),
                         "Unable to write part of"));
          done += static_cast<std::size_t>(n);
        }
        pos += chunk.size();
      }
      return {};
    };
  }

  ClientResult<PutResult> complete() override {
    TRY(move_into_place(staging_, target_, options_.mode == PutMode::kOverwrite, path_));
    finished_ = true;
    struct stat st;
    if (::stat(target_.c_str(), &st) != 0)
      return std::unexpected(os_error(path_, last_errno(), "Unable to stat"));
    return PutResult{meta_from_stat(ObjectPath(), st).e_tag, std::nullopt};
  }

  ClientResult<void> abort() override {
    finished_ = true;
    if (::unlink(staging_.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(os_error(path_, last_errno(), "Unable to remove staging file of"));
    return {};
  }

 private:
  std::string target_;
  std::string staging_;
  std::string path_;
  PutOptions options_;
  std::shared_ptr<Fd> fd_;
  std::uint64_t next_offset_ = 0;
  bool finished_ = false;
};

}  // namespace

// Taken as text: most directories are made at the first mkdir, and only a missing parent asks
// for the name to be parsed.
std::error_code make_directories(const std::string& dir) {
  const auto made = [&dir]() -> std::optional<std::error_code> {
    if (::mkdir(dir.c_str(), 0777) == 0) {
      defer_directory_flush(parent_directory(dir));
      return std::error_code();
    }
    if (errno != EEXIST) return std::nullopt;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::error_code();
    return std::make_error_code(std::errc::file_exists);
  };
  if (auto ec = made()) return *ec;
  if (errno != ENOENT) return last_errno();
  const fs::path whole(dir);
  const fs::path parent = whole.parent_path();
  if (parent.empty() || parent == whole)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  if (auto ec = make_directories(parent)) return ec;
  if (auto ec = made()) return *ec;
  return last_errno();
}

std::string local_e_tag(std::uint64_t inode, std::int64_t mtime_us, std::uint64_t size) {
  // Made for every file opened or stated: written in place rather than through a format string.
  std::string text;
  text.reserve(3 * 16 + 2);
  const auto hex = [&](std::uint64_t value) {
    char digits[16];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value, 16).ptr);
  };
  hex(inode);
  text += '-';
  hex(static_cast<std::uint64_t>(mtime_us < 0 ? 0 : mtime_us));
  text += '-';
  hex(size);
  return text;
}

base::Result<std::size_t, std::error_code> pread_fully(int fd, std::uint8_t* out,
                                                       std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string LocalFileSystemStore::debug_string() const {
  return fmt::format("LocalFileSystem({})", root_);
}

namespace {

// The name to_filesystem gives, as text: a read or a stat needs no path parsed into components.
std::string system_name(const std::string& root, const ObjectPath& path) {
  std::string name = root;
  if (path.is_root()) return name;
  if (name.empty() || name.back() != '/') name.push_back('/');
  name += path.as_str();
  return name;
}

}  // namespace

fs::path LocalFileSystemStore::to_filesystem(const ObjectPath& path) const {
  return fs::path(system_name(root_, path));
}

ClientResult<PutResult> LocalFileSystemStore::put_opts(const ObjectPath& path, PutPayload payload,
                                                       const PutOptions& options) {
  const std::string target = system_name(root_, path);
  TRY_ASSIGN(Staged staged, write_staging(target, path.as_str(), payload));
  auto moved =
      move_into_place(staged.path, target, options.mode == PutMode::kOverwrite, path.as_str());
  if (!moved) {
    ::unlink(staged.path.c_str());
    return std::unexpected(std::move(moved).error());
  }
  if (staged.e_tag) return PutResult{std::move(staged.e_tag), std::nullopt};
  TRY_ASSIGN(auto meta, head(path));
  return PutResult{meta.e_tag, std::nullopt};
}

ClientResult<std::unique_ptr<MultipartUpload>> LocalFileSystemStore::put_multipart_opts(
    const ObjectPath& path, const PutOptions& options) {
  const std::string target = system_name(root_, path);
  std::string staging = staging_path(target);
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    TRY(create_parent_dirs(target, path.as_str()));
    fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0)
    return std::unexpected(
        os_error(path.as_str(), last_errno(), "Unable to create staging file for"));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<LocalUpload>(target, staging, path.as_str(), options, fd));
}

ClientResult<GetResult> LocalFileSystemStore::get_opts(const ObjectPath& path,
                                                       const GetOptions& options) {
  const std::string file = system_name(root_, path);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(path.as_str(), last_errno(), "Unable to open file"));
  auto handle = std::make_shared<Fd>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return std::unexpected(os_error(path.as_str(), last_errno(), "Unable to stat"));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(ClientError::not_found(path.as_str(), "is a directory"));
  GetResult result;
  result.meta = meta_from_stat(path, st);
  ByteRange range{0, result.meta.size};
  if (options.range) {
    TRY_ASSIGN(range, resolve_range(kLocalStoreLabel, *options.range, result.meta.size));
  }
  result.range = range;
  if (!options.head) {
    result.read_body = [handle, range, p = path.as_str()]() -> ClientResult<Bytes> {
      MutableBytes buf;
      if (!MutableBytes::try_allocate(range.length(), buf))
        return std::unexpected(ClientError::generic(
            kLocalStoreLabel, "out of memory", std::make_error_code(std::errc::not_enough_memory)));
      auto n = pread_fully(handle->fd, buf.data(), buf.size(), range.start);
      if (!n) return std::unexpected(os_error(p, n.error(), "Unable to read"));
      Bytes all = std::move(buf).freeze();
      return *n == all.size() ? all : all.slice(0, *n);
    };
  }
  return result;
}

ClientResult<ObjectMeta> LocalFileSystemStore::head(const ObjectPath& path) {
  struct stat st;
  const std::string file = system_name(root_, path);
  if (::stat(file.c_str(), &st) != 0)
    return std::unexpected(os_error(path.as_str(), last_errno(), "Unable to stat"));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(ClientError::not_found(path.as_str(), "is a directory"));
  return meta_from_stat(path, st);
}

ClientResult<void> LocalFileSystemStore::delete_object(const ObjectPath& path) {
  if (::unlink(to_filesystem(path).c_str()) != 0)
    return std::unexpected(os_error(path.as_str(), last_errno(), "Unable to delete"));
  return {};
}

namespace {

// A listed entry's name below the store's root. The entries of a walk from inside the root
// start with the root's own text, so a cut is enough: a listing of a large directory would
// otherwise take each name apart into components.
std::string relative_to_root(const fs::path& entry, const fs::path& root) {
  const std::string_view text = entry.native();
  std::string_view r = root.native();
  while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
  if (text.starts_with(r) && text.size() > r.size() && (r.ends_with('/') || text[r.size()] == '/')) {
    std::string_view rest = text.substr(r.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.find("//") == rest.npos && rest.find("/./") == rest.npos &&
        !rest.starts_with("./") && rest.find("/../") == rest.npos && !rest.starts_with("../")) {
      return std::string(rest);
    }
  }
  return entry.lexically_relative(root).generic_string();
}

}  // namespace

MetaStream LocalFileSystemStore::list(const std::optional<ObjectPath>& prefix) {
  const ObjectPath base = prefix.value_or(ObjectPath());
  const fs::path dir = to_filesystem(base);
  struct State {
    fs::recursive_directory_iterator it;
    ObjectPath base;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  state->base = base;
  std::error_code ec;
  state->it = fs::recursive_directory_iterator(dir, ec);
  if (ec) state->done = true;  // a missing directory lists nothing
  const fs::path root = root_;
  return MetaStream([state, root]() -> std::optional<ClientResult<ObjectMeta>> {
    while (!state->done) {
      if (state->it == fs::recursive_directory_iterator()) {
        state->done = true;
        break;
      }
      const fs::directory_entry entry = *state->it;
      std::error_code ec;
      state->it.increment(ec);
      if (ec) {
        state->done = true;
        return ClientResult<ObjectMeta>(std::unexpected(ClientError::generic(
            kLocalStoreLabel, fmt::format("Unable to walk dir: {}", ec.message()), ec)));
      }
      const std::string name = entry.path().filename().string();
      if (entry.is_directory(ec) || is_staging_name(name)) continue;
      std::string rel = relative_to_root(entry.path(), root);
      auto loc = ObjectPath::parse(rel);
      if (!loc) {
        return ClientResult<ObjectMeta>(
            std::unexpected(ClientError::invalid_path(loc.error().message)));
      }
      struct stat st;
      if (::stat(entry.path().c_str(), &st) != 0) continue;  // removed while listing
      return ClientResult<ObjectMeta>(meta_from_stat(*loc, st));
    }
    return std::nullopt;
  });
}

ClientResult<ListResult> LocalFileSystemStore::list_with_delimiter(
    const std::optional<ObjectPath>& prefix) {
  const ObjectPath base = prefix.value_or(ObjectPath());
  ListResult out;
  std::error_code ec;
  fs::directory_iterator it(to_filesystem(base), ec);
  if (ec) return out;  // a missing directory lists nothing
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto loc = ObjectPath::parse(base.is_root() ? name : base.as_str() + "/" + name);
    if (!loc) return std::unexpected(ClientError::invalid_path(loc.error().message));
    std::error_code e2;
    if (entry.is_directory(e2)) {
      out.common_prefixes.push_back(*loc);
    } else if (!is_staging_name(name)) {
      struct stat st;
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      out.objects.push_back(meta_from_stat(*loc, st));
    }
  }
  return out;
}

ClientResult<void> LocalFileSystemStore::copy_impl(const ObjectPath& from, const ObjectPath& to,
                                                   bool overwrite) {
  const fs::path src = to_filesystem(from);
  const fs::path dst = to_filesystem(to);
  TRY(create_parent_dirs(dst, to.as_str()));
  const fs::path staging = staging_path(dst);
  std::error_code ec;
  fs::copy_file(src, staging, ec);
  if (ec) {
    ::unlink(staging.c_str());
    return std::unexpected(os_error(from.as_str(), ec, "Unable to copy"));
  }
  auto moved = move_into_place(staging, dst, overwrite, to.as_str());
  if (!moved) ::unlink(staging.c_str());
  return moved;
}

ClientResult<void> LocalFileSystemStore::copy(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, true);
}

ClientResult<void> LocalFileSystemStore::copy_if_not_exists(const ObjectPath& from,
                                                            const ObjectPath& to) {
  return copy_impl(from, to, false);
}

ClientResult<void> LocalFileSystemStore::rename_impl(const ObjectPath& from, const ObjectPath& to,
                                                     bool overwrite) {
  const fs::path src = to_filesystem(from);
  const fs::path dst = to_filesystem(to);
  // Most renames find both the source and the destination's directory: try that first.
  auto moved = move_into_place(src, dst, overwrite, to.as_str());
  if (moved || moved.error().kind != ClientError::Kind::kNotFound) return moved;
  struct stat st;
  if (::stat(src.c_str(), &st) != 0)
    return std::unexpected(os_error(from.as_str(), last_errno(), "Unable to rename"));
  TRY(create_parent_dirs(dst, to.as_str()));
  return move_into_place(src, dst, overwrite, to.as_str());
}

ClientResult<void> LocalFileSystemStore::rename(const ObjectPath& from, const ObjectPath& to) {
  return rename_impl(from, to, true);
}

ClientResult<void> LocalFileSystemStore::rename_if_not_exists(const ObjectPath& from,
                                                              const ObjectPath& to) {
  return rename_impl(from, to, false);
}

}  // namespace torvo::io
