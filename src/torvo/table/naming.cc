#include "torvo/table/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "torvo/table/versions_dir.h"

namespace torvo::table {

namespace {

constexpr std::string_view kExtension = "manifest";

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view to_string(ManifestNamingScheme scheme) {
  return scheme == ManifestNamingScheme::V1 ? "V1" : "V2";
}

io::ObjectPath manifest_path(ManifestNamingScheme scheme, const io::ObjectPath& base,
                             uint64_t version) {
  io::ObjectPath dir = base.child(kVersionsDir);
  if (is_detached_version(version)) return dir.child(fmt::format("d{}.manifest", version));
  if (scheme == ManifestNamingScheme::V1) return dir.child(fmt::format("{}.manifest", version));
  return dir.child(fmt::format("{:020}.manifest", ~version));
}

std::optional<uint64_t> parse_version(ManifestNamingScheme scheme, std::string_view name) {
  size_t dot = name.find('.');
  if (dot == name.npos) return std::nullopt;
  auto value = parse_u64(name.substr(0, dot));
  if (!value) return std::nullopt;
  return scheme == ManifestNamingScheme::V1 ? *value : ~*value;
}

std::optional<ManifestNamingScheme> detect_scheme(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name[0] == 'd') return ManifestNamingScheme::V2;
  if (name.size() >= kExtension.size() && name.ends_with(kExtension)) {
    return name.size() == 29 ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
  }
  return std::nullopt;
}

ManifestNamingScheme detect_scheme_staging(std::string_view name) {
  // Counted in characters: skip UTF-8 continuation bytes.
  size_t chars = 0;
  for (char c : name) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    if (chars == 20) return c == '.' ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
    ++chars;
  }
  return ManifestNamingScheme::V1;
}

Result<ManifestNamingScheme> detect_naming_scheme_from_path(const io::ObjectPath& path) {
  if (path.is_root()) {
    return fail(TorvoError::corrupt_file(path.as_str(),
                                         "Path does not follow known manifest naming convention."));
  }
  std::string_view name = path.filename();
  if (auto s = detect_scheme(name)) return *s;
  return detect_scheme_staging(name);
}

std::optional<ManifestLocation> location_from_object_meta(const io::ObjectMeta& meta) {
  std::string_view name = meta.location.filename();
  if (name.empty()) return std::nullopt;
  auto scheme = detect_scheme(name);
  if (!scheme) return std::nullopt;
  auto version = parse_version(*scheme, name);
  if (!version) return std::nullopt;
  return ManifestLocation{*version, meta.location, meta.size, *scheme, meta.e_tag};
}

std::optional<ManifestLocation> detached_location_from_object_meta(const io::ObjectMeta& meta) {
  std::string_view name = meta.location.filename();
  if (name.empty() || name[0] != 'd') return std::nullopt;
  name.remove_prefix(1);
  size_t dot = name.find('.');
  if (dot == name.npos) return std::nullopt;
  auto version = parse_u64(name.substr(0, dot));
  if (!version) return std::nullopt;
  return ManifestLocation{*version, meta.location, meta.size, ManifestNamingScheme::V2, meta.e_tag};
}

namespace {

// The newest version of a local "_versions" directory as last found by reading its names, with
// the directory's identity and modification time at that read. While the directory keeps them,
// its names are the same, and so is the newest version. A hint is kept only when the directory
// had not changed for a while before the read: a change within the file system's clock tick of
// the read could leave the modification time as it was.
struct LatestHint {
  uint64_t version = 0;
  ManifestNamingScheme scheme = ManifestNamingScheme::V2;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

constexpr std::chrono::milliseconds kSettledFor{100};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::system_clock::time_point time_point_of(const timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

bool unchanged(const LatestHint& hint, const struct stat& st) {
  return hint.device == st.st_dev && hint.inode == st.st_ino && same_time(hint.modified, st.st_mtim);
}

class LatestHints {
 public:
  std::optional<LatestHint> find(const std::string& dir) {
    std::lock_guard lock(mu_);
    auto it = hints_.find(dir);
    if (it == hints_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& dir, const LatestHint& hint) {
    std::lock_guard lock(mu_);
    if (hints_.size() >= kMaxHints) hints_.clear();
    hints_.insert_or_assign(dir, hint);
  }

 private:
  static constexpr size_t kMaxHints = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, LatestHint> hints_;
};

LatestHints& latest_hints() {
  static LatestHints* hints = new LatestHints;
  return *hints;
}

// The hinted version when the directory is unchanged since the hint, its file is there and the
// next version's is not.
std::optional<ManifestLocation> hinted_latest(const io::ObjectStore& store,
                                              const io::ObjectPath& base, const LatestHint& hint) {
  if (is_detached_version(hint.version + 1)) return std::nullopt;
  io::ObjectPath path = manifest_path(hint.scheme, base, hint.version);
  auto head = store.inner->head(path);
  if (!head) return std::nullopt;
  auto next = store.inner->head(manifest_path(hint.scheme, base, hint.version + 1));
  if (next || next.error().kind != io::ClientError::Kind::kNotFound) return std::nullopt;
  return ManifestLocation{hint.version, path, head->size, hint.scheme, head->e_tag};
}

TorvoError no_manifest(const io::ObjectPath& base) {
  return TorvoError::dataset_not_found(
      base.as_str(),
      fmt::format("Manifest file does not exist under {}", base.child(kVersionsDir).as_str()));
}

// The names in a directory, read into a buffer of its own: opendir's is 32 KB, all fresh memory
// in a new process, for a versions directory that mostly holds a few names.
class DirectoryNames {
 public:
  explicit DirectoryNames(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC)) {}
  DirectoryNames(const DirectoryNames&) = delete;
  DirectoryNames& operator=(const DirectoryNames&) = delete;
  ~DirectoryNames() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool opened() const { return fd_ >= 0; }

  // The next name ("." and ".." among them); nullopt at the end, or where a read fails (as
  // readdir stops).
  std::optional<std::string_view> next() {
    while (at_ >= filled_) {
      if (done_) return std::nullopt;
      const ssize_t got = ::getdents64(fd_, buffer_, sizeof buffer_);
      if (got <= 0) {
        done_ = true;
        return std::nullopt;
      }
      filled_ = static_cast<size_t>(got);
      at_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + at_);
    at_ += entry->d_reclen;
    return std::string_view(entry->d_name);
  }

 private:
  int fd_;
  size_t at_ = 0;
  size_t filled_ = 0;
  bool done_ = false;
  alignas(dirent64) char buffer_[4096];
};

// A local directory is read by names alone; only the winner is asked for its size and tag.
Result<std::optional<ManifestLocation>> find_latest_local(const io::ObjectStore& store,
                                                          const io::ObjectPath& base) {
  io::ObjectPath dir = base.child(kVersionsDir);
  // The engine's local stores are rooted at the file system's root. Names only: no request
  // per file.
  std::string fs_dir = "/" + dir.as_str();
  const auto read_at = std::chrono::system_clock::now();
  struct stat dir_stat{};
  const bool stated = ::stat(fs_dir.c_str(), &dir_stat) == 0;
  // A table not created yet, or being created, has no version directory: it holds no version,
  // and neither a read of it nor a listing would find one.
  if (!stated && errno == ENOENT) return fail(no_manifest(base));
  if (stated) {
    auto hint = latest_hints().find(fs_dir);
    if (hint && unchanged(*hint, dir_stat)) {
      if (auto found = hinted_latest(store, base, *hint)) return found;
    }
  }
  DirectoryNames names(fs_dir);
  if (!names.opened()) {
    return fail(TorvoError::from_io(std::error_code(errno, std::generic_category())));
  }
  std::optional<ManifestNamingScheme> seen;
  std::optional<std::pair<uint64_t, std::string>> best;
  while (const auto next = names.next()) {
    const std::string_view name = *next;
    auto scheme = detect_scheme(name);
    if (!scheme) continue;
    if (seen && *seen != *scheme) {
      return fail(io_error(IoErrorKind::kInvalidData,
                           fmt::format("Found multiple manifest naming schemes in the same "
                                       "directory: {} and {}",
                                       to_string(*seen), to_string(*scheme))));
    }
    seen = scheme;
    auto version = parse_version(*scheme, name);
    if (!version) continue;
    if (!best || *version > best->first) best = std::pair(*version, std::string(name));
  }
  if (!best) return std::optional<ManifestLocation>();
  io::ObjectPath path = dir.child(best->second);
  auto head = store.inner->head(path);
  if (!head) return fail(io::io_error(std::move(head).error()));
  if (stated && time_point_of(dir_stat.st_mtim) + kSettledFor < read_at &&
      path == manifest_path(*seen, base, best->first)) {
    latest_hints().set(fs_dir, LatestHint{best->first, *seen, dir_stat.st_dev, dir_stat.st_ino,
                                          dir_stat.st_mtim});
  }
  return std::optional<ManifestLocation>(
      ManifestLocation{best->first, path, head->size, *seen, head->e_tag});
}

}  // namespace

std::optional<VersionsDirStamp> settled_versions_dir(const io::ObjectStore& store,
                                                     const io::ObjectPath& base) {
  if (store.scheme != "file") return std::nullopt;
  VersionsDirStamp stamp;
  stamp.dir = "/" + base.child(kVersionsDir).as_str();
  const auto read_at = std::chrono::system_clock::now();
  struct stat st{};
  if (::stat(stamp.dir.c_str(), &st) != 0) return std::nullopt;
  for (const timespec& t : {st.st_mtim, st.st_ctim}) {
    if (t.tv_nsec == 0 || time_point_of(t) + kSettledFor >= read_at) return std::nullopt;
  }
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

bool versions_dir_unchanged(const VersionsDirStamp& stamp) {
  struct stat st{};
  return ::stat(stamp.dir.c_str(), &st) == 0 && st.st_dev == stamp.device &&
         st.st_ino == stamp.inode && same_time(st.st_mtim, stamp.modified) &&
         same_time(st.st_ctim, stamp.changed);
}

Result<std::optional<ManifestLocation>> find_latest_manifest(const io::ObjectStore& store,
                                                             const io::ObjectPath& base) {
  if (store.scheme == "file") return find_latest_local(store, base);
  auto listed = store.inner->list_with_delimiter(base.child(kVersionsDir));
  if (!listed) return fail(io::io_error(std::move(listed).error()));
  std::optional<ManifestNamingScheme> seen;
  std::optional<ManifestLocation> best;
  for (const auto& meta : listed->objects) {
    std::string_view name = meta.location.filename();
    auto scheme = detect_scheme(name);
    if (!scheme) continue;
    if (seen && *seen != *scheme) {
      return fail(io_error(IoErrorKind::kInvalidData,
                           fmt::format("Found multiple manifest naming schemes in the same "
                                       "directory: {} and {}",
                                       to_string(*seen), to_string(*scheme))));
    }
    seen = scheme;
    auto version = parse_version(*scheme, name);
    if (!version) continue;
    if (!best || *version > best->version) {
      best = ManifestLocation{*version, meta.location, meta.size, *scheme, meta.e_tag};
    }
  }
  return best;
}

Result<std::vector<ManifestLocation>> list_manifest_locations(const io::ObjectStore& store,
                                                              const io::ObjectPath& base) {
  std::vector<ManifestLocation> out;
  auto stream = store.list(base.child(kVersionsDir));
  while (auto item = stream.next()) {
    if (!*item) return fail(std::move(*item).error());
    if (auto loc = location_from_object_meta(**item)) out.push_back(std::move(*loc));
  }
  return out;
}

Result<ManifestLocation> resolve_latest_location(const io::ObjectStore& store,
                                                 const io::ObjectPath& base) {
  // A local directory is read by names; whatever stops that (a mixed directory included) is
  // settled by the listing below.
  if (store.scheme == "file") {
    auto local = find_latest_manifest(store, base);
    if (local && *local) return std::move(**local);
    if (!local && local.error().kind() == TorvoErrorKind::kDatasetNotFound) {
      return fail(std::move(local).error());
    }
  }
  auto stream = store.list(base.child(kVersionsDir));
  std::optional<ManifestLocation> newest;
  // Listed in lexical order, a first V2 name is the newest version; the entries after it are
  // read only up to a bound, for the listing errors among them.
  bool first_is_newest = false;
  size_t entries = 0;
  while (auto item = stream.next()) {
    if (!*item) return fail(std::move(*item).error());
    auto location = location_from_object_meta(**item);
    if (!location) continue;
    ++entries;
    if (!newest) {
      first_is_newest =
          store.list_is_lexically_ordered && location->naming_scheme == ManifestNamingScheme::V2;
      newest = std::move(*location);
      continue;
    }
    if (first_is_newest) {
      if (entries >= 1000) break;
      continue;
    }
    if (location->naming_scheme != newest->naming_scheme) {
      return fail(TorvoError::internal(
          fmt::format("Found multiple manifest naming schemes in the same directory: {} and {}. "
                      "Use `migrate_manifest_paths_v2` to migrate the directory.",
                      to_string(newest->naming_scheme), to_string(location->naming_scheme))));
    }
    if (location->version > newest->version) newest = std::move(*location);
  }
  if (!newest) return fail(no_manifest(base));
  return std::move(*newest);
}

Result<ManifestLocation> resolve_version_location(const io::ObjectStore& store,
                                                  const io::ObjectPath& base, uint64_t version) {
  for (auto scheme : {ManifestNamingScheme::V2, ManifestNamingScheme::V1}) {
    io::ObjectPath path = manifest_path(scheme, base, version);
    auto head = store.inner->head(path);
    if (head) return ManifestLocation{version, path, head->size, scheme, head->e_tag};
    if (head.error().kind != io::ClientError::Kind::kNotFound) {
      return fail(io::io_error(std::move(head).error()));
    }
    if (is_detached_version(version)) break;
  }
  return fail(TorvoError::version_not_found(fmt::format("version {} does not exist", version)));
}

}  // namespace torvo::table
