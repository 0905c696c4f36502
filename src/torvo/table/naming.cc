#include "torvo/table/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/runtime/shared_memo.h"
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

namespace {

// The name of a version's manifest in the version directory: "d<version>" for a detached one,
// the version in V1, its complement in 20 digits in V2. Every open makes it: written in place.
std::string manifest_file_name(ManifestNamingScheme scheme, uint64_t version) {
  const bool detached = is_detached_version(version);
  const bool complement = !detached && scheme == ManifestNamingScheme::V2;
  char digits[20];
  const char* end = std::to_chars(digits, digits + sizeof digits, complement ? ~version : version).ptr;
  const auto length = static_cast<size_t>(end - digits);
  std::string name;
  name.reserve(1 + sizeof digits + 1 + kExtension.size());
  if (detached) name += 'd';
  if (complement) name.append(sizeof digits - length, '0');
  name.append(digits, length);
  name += '.';
  name += kExtension;
  return name;
}

}  // namespace

io::ObjectPath manifest_path(ManifestNamingScheme scheme, const io::ObjectPath& base,
                             uint64_t version) {
  return base.child(kVersionsDir).child(manifest_file_name(scheme, version));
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

namespace {

// The scheme of a listed name that may be an attached version's manifest. A detached version's
// manifest ("d" and its number) has a name of its own in any directory: it says nothing of the
// directory's scheme, and counting it as V2 would make a V1 directory look mixed.
std::optional<ManifestNamingScheme> listed_scheme(std::string_view name) {
  if (!name.empty() && name[0] == 'd') return std::nullopt;
  return detect_scheme(name);
}

}  // namespace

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
  // Like every manifest name, a detached one has a "." after its number; a bare "d12" is a
  // stray file, not a version.
  const size_t dot = name.find('.');
  if (dot == name.npos) return std::nullopt;
  auto version = parse_u64(name.substr(0, dot));
  if (!version) return std::nullopt;
  return ManifestLocation{*version, meta.location, meta.size, ManifestNamingScheme::V2, meta.e_tag};
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

__int128 nanos_of(const timespec& t) {
  return static_cast<__int128>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The test hooks' values; kNotHooked while the real ones are used.
constexpr int64_t kNotHooked = -1;
std::atomic<int64_t> hooked_clock{kNotHooked};  // nanoseconds since the epoch
std::atomic<int64_t> hooked_file_system{kNotHooked};
std::atomic<int> failing_directory_reads{0};  // an errno, 0: none

// The real-time clocks, both read before the directory's stat.
struct ClockReadings {
  __int128 coarse = 0;
  __int128 fine = 0;
};

ClockReadings read_clocks() {
  if (const int64_t hooked = hooked_clock.load(std::memory_order_relaxed); hooked != kNotHooked) {
    return {hooked, hooked};
  }
  timespec coarse{};
  timespec fine{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  ::clock_gettime(CLOCK_REALTIME, &fine);
  return {nanos_of(coarse), nanos_of(fine)};
}

// A directory as one stat found it, with the unique id of the mount it was found on where the
// kernel gives one (never reused while the system runs, unlike a device number).
struct DirTimes {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  std::optional<uint64_t> mount;
};

constexpr unsigned kUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE, newer than some headers

// 0, or the errno of the failed stat.
int stat_dir(const std::string& path, DirTimes& out) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | kUniqueMountId,
              &sx) == 0) {
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.inode = sx.stx_ino;
    // Times not given stay zero: never trusted.
    if (sx.stx_mask & STATX_MTIME) out.modified = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    if (sx.stx_mask & STATX_CTIME) out.changed = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if (sx.stx_mask & kUniqueMountId) out.mount = sx.stx_mnt_id;
    return 0;
  }
  // A kernel or sandbox without statx.
  if (errno != ENOSYS && errno != EPERM) return errno;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.modified = st.st_mtim;
  out.changed = st.st_ctim;
  return 0;
}

// The local file systems whose times are in nanoseconds, taken from the coarse real-time clock
// or a finer value never below it.
bool stamps_from_coarse_clock(uint32_t magic) {
  switch (magic) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

// What each mount seen so far stamps with, by unique mount id: a mount's file system never
// changes.
using MountKinds = runtime::SharedMemo<uint64_t, bool, 256>;

MountKinds& mount_kinds() {
  static MountKinds* kinds = new MountKinds;
  return *kinds;
}

bool dir_stamps_from_coarse_clock(const std::string& path, const DirTimes& found) {
  if (const int64_t hooked = hooked_file_system.load(std::memory_order_relaxed);
      hooked != kNotHooked) {
    return stamps_from_coarse_clock(static_cast<uint32_t>(hooked));
  }
  if (found.mount) {
    if (auto known = mount_kinds().find(*found.mount)) return *known;
  }
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  const bool coarse = stamps_from_coarse_clock(static_cast<uint32_t>(fs.f_type));
  if (found.mount) {
    // Kept only if nothing was mounted over the path between the two calls.
    DirTimes again;
    if (stat_dir(path, again) != 0 || again.mount != found.mount || again.inode != found.inode) {
      return false;
    }
    mount_kinds().set(*found.mount, coarse);
  }
  return coarse;
}

// Whether the directory's times, as a stat made after `now` was read found them, show every
// later change of its names (see kSettledLocallyNanos).
bool times_settled(const std::string& path, const DirTimes& found, const ClockReadings& now) {
  if (found.modified.tv_nsec == 0 || found.changed.tv_nsec == 0) return false;
  const __int128 latest = std::max(nanos_of(found.modified), nanos_of(found.changed));
  if (now.fine > latest + kSettledElsewhereNanos) return true;
  if (now.coarse <= latest + kSettledLocallyNanos) return false;
  return dir_stamps_from_coarse_clock(path, found);
}

VersionsDirStamp stamp_of(std::string dir, const DirTimes& found) {
  return VersionsDirStamp{std::move(dir), found.device, found.inode, found.modified,
                          found.changed};
}

// The newest version of a local "_versions" directory as last found by reading its names, with
// the directory's identity and times at that read. While the directory keeps them, its names
// are the same, and so is the newest version. A hint is kept only when the times were trusted
// at the read (times_settled).
struct LatestHint {
  uint64_t version = 0;
  ManifestNamingScheme scheme = ManifestNamingScheme::V2;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
};

bool unchanged(const LatestHint& hint, const DirTimes& found) {
  return hint.device == found.device && hint.inode == found.inode &&
         same_time(hint.modified, found.modified) && same_time(hint.changed, found.changed);
}

using LatestHints = runtime::SharedMemo<std::string, LatestHint, 4096>;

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

// No version file at all: reported as the table missing, which is what every caller of the
// latest lookup makes of it (an open, a commit, a checkout of the latest), rather than as a
// missing object each caller must translate. The uri is the table's; the `_versions` directory
// that held no manifest is named in the text.
TorvoError no_manifest(const io::ObjectPath& base) {
  return TorvoError::dataset_not_found(
      base.as_str(),
      "Manifest file does not exist under " + base.child(kVersionsDir).as_str());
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
  // The errno of a failed read of the names; 0 when none failed.
  int error() const { return error_; }

  // The next name ("." and ".." among them); nullopt at the end, or where a read fails
  // (error() then says why).
  std::optional<std::string_view> next() {
    while (at_ >= filled_) {
      if (done_) return std::nullopt;
      const int failing = failing_directory_reads.load(std::memory_order_relaxed);
      const ssize_t got = failing != 0 ? -1 : ::getdents64(fd_, buffer_, sizeof buffer_);
      if (got <= 0) {
        done_ = true;
        if (got < 0) error_ = failing != 0 ? failing : errno;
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
  int error_ = 0;
  alignas(dirent64) char buffer_[4096];
};

// The newest version of a local directory (none when it holds no version file), with the
// directory's stamp when its times were trusted at the read.
struct LocalLatest {
  std::optional<ManifestLocation> location;
  std::optional<VersionsDirStamp> stamp;
};

// A local directory is read by names alone; only the winner is asked for its size and tag.
Result<LocalLatest> find_latest_local(const io::ObjectStore& store, const io::ObjectPath& base) {
  io::ObjectPath dir = base.child(kVersionsDir);
  // The engine's local stores are rooted at the file system's root. Names only: no request
  // per file.
  std::string fs_dir = "/" + dir.as_str();
  // Read before the stat, and the stat made before the names are read: see times_settled.
  const ClockReadings read_at = read_clocks();
  DirTimes found;
  const int stat_error = stat_dir(fs_dir, found);
  // A table not created yet, or being created, has no version directory: it holds no version,
  // and neither a read of it nor a listing would find one.
  if (stat_error == ENOENT) return fail(no_manifest(base));
  const bool stated = stat_error == 0;
  if (stated) {
    auto hint = latest_hints().find(fs_dir);
    if (hint && unchanged(*hint, found)) {
      if (auto hinted = hinted_latest(store, base, *hint)) {
        LocalLatest latest{std::move(hinted), std::nullopt};
        // A hint may have been kept before the times could be trusted: the stamp waits for them.
        if (times_settled(fs_dir, found, read_at)) latest.stamp = stamp_of(std::move(fs_dir), found);
        return latest;
      }
    }
  }
  DirectoryNames names(fs_dir);
  if (!names.opened()) {
    return fail(TorvoError::from_io(std::error_code(errno, std::generic_category())));
  }
  std::optional<ManifestNamingScheme> seen;
  std::optional<uint64_t> best;
  std::string best_name;
  // Names are taken as the directory gives them, bytes and all, not with bad UTF-8 replaced:
  // every version's name is ASCII, so a name that is not UTF-8 names no version, and the store's
  // own listing, which settles a mixed-schemes refusal, sees the same bytes.
  while (const auto next = names.next()) {
    const std::string_view name = *next;
    auto scheme = listed_scheme(name);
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
    if (!best || *version > *best) {
      best = *version;
      best_name.assign(name);
    }
  }
  // A read that stopped short may have missed the newest name.
  if (names.error() != 0) {
    return fail(TorvoError::from_io(std::error_code(names.error(), std::generic_category())));
  }
  if (!best) return LocalLatest{};
  // The size and tag are the store's own, as its reads give them, so that a read made by this
  // location agrees with it.
  io::ObjectPath path = dir.child(best_name);
  auto head = store.inner->head(path);
  if (!head) return fail(io::io_error(std::move(head).error()));
  LocalLatest latest{ManifestLocation{*best, path, head->size, *seen, head->e_tag}, std::nullopt};
  // The listed name is the version's own (not one that parses to it, "007" for "7"). A hint is
  // kept even where the times cannot be trusted yet: it is taken up only after the hinted
  // version's file is found and the next version's is not (hinted_latest), and versions are
  // made one after another, so a newer version missed here is found then.
  if (stated && best_name == manifest_file_name(*seen, *best)) {
    latest_hints().set(fs_dir, LatestHint{*best, *seen, found.device, found.inode,
                                          found.modified, found.changed});
  }
  // The stamp is a promise that the names are the same while the times are: only for times
  // that show every later change.
  if (stated && times_settled(fs_dir, found, read_at)) {
    latest.stamp = stamp_of(std::move(fs_dir), found);
  }
  return latest;
}

}  // namespace

void note_placed_version(const io::ObjectStore& store, const io::ObjectPath& base,
                         const ManifestLocation& location) {
  if (!store.local_files() || is_detached_version(location.version)) return;
  if (location.path.filename() != manifest_file_name(location.naming_scheme, location.version)) {
    return;
  }
  // Stated after the placing: whatever changed the directory since is caught by the next
  // lookup's stat, or by its look for the next version.
  std::string fs_dir = "/" + base.child(kVersionsDir).as_str();
  DirTimes found;
  if (stat_dir(fs_dir, found) != 0) return;
  latest_hints().set(std::move(fs_dir),
                     LatestHint{location.version, location.naming_scheme, found.device,
                                found.inode, found.modified, found.changed});
}

bool in_versions_dir(const io::ObjectPath& base, const io::ObjectPath& path) {
  return path.parent() == base.child(kVersionsDir);
}

io::Stream<Result<io::ObjectMeta>> list_versions_dir(const io::ObjectStore& store,
                                                     const io::ObjectPath& base) {
  // Only the directory's own level: a version of the table is the object `_versions/<name>`
  // that checkout, commit and cleanup all address, so an object further down, whatever its
  // name, is none of its versions. Filtered, not listed by delimiter: the listing stays a
  // stream, one object at a time, and keeps the store's retries of transient failures.
  auto listing = std::make_shared<io::Stream<Result<io::ObjectMeta>>>(
      store.list(base.child(kVersionsDir)));
  return io::Stream<Result<io::ObjectMeta>>(
      [listing, dir = base.child(kVersionsDir)]() -> std::optional<Result<io::ObjectMeta>> {
        while (auto item = listing->next()) {
          if (!*item || (**item).location.parent() == dir) return item;
        }
        return std::nullopt;
      });
}

namespace {

// The newest version by listing the directory.
Result<ManifestLocation> resolve_listed(const io::ObjectStore& store, const io::ObjectPath& base) {
  auto stream = list_versions_dir(store, base);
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

}  // namespace

bool versions_dir_unchanged(const VersionsDirStamp& stamp) {
  struct stat st{};
  return ::stat(stamp.dir.c_str(), &st) == 0 && st.st_dev == stamp.device &&
         st.st_ino == stamp.inode && same_time(st.st_mtim, stamp.modified) &&
         same_time(st.st_ctim, stamp.changed);
}

Result<std::optional<ManifestLocation>> find_latest_manifest(const io::ObjectStore& store,
                                                             const io::ObjectPath& base) {
  // The directory is read on the disk only where the store's files are the disk's: a caller's
  // client under a "file" URL is listed like any other store.
  if (store.local_files()) {
    TRY_ASSIGN(auto local, find_latest_local(store, base));
    return std::move(local.location);
  }
  auto listed = store.inner->list_with_delimiter(base.child(kVersionsDir));
  if (!listed) return fail(io::io_error(std::move(listed).error()));
  std::optional<ManifestNamingScheme> seen;
  std::optional<ManifestLocation> best;
  for (const auto& meta : listed->objects) {
    std::string_view name = meta.location.filename();
    auto scheme = listed_scheme(name);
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

namespace {

// The objects of the versions directory that `recognise` names a version, in listing order.
Result<std::vector<ManifestLocation>> list_recognised(
    const io::ObjectStore& store, const io::ObjectPath& base,
    std::optional<ManifestLocation> (*recognise)(const io::ObjectMeta&)) {
  std::vector<ManifestLocation> out;
  auto stream = list_versions_dir(store, base);
  while (auto item = stream.next()) {
    if (!*item) return fail(std::move(*item).error());
    if (auto loc = recognise(**item)) out.push_back(std::move(*loc));
  }
  return out;
}

}  // namespace

// Gathered whole, in the order the store lists: every caller reads all of it, and the commit
// handler orders it newest first when asked; a listing that fails fails the call. Detached
// versions are listed apart.
Result<std::vector<ManifestLocation>> list_manifest_locations(const io::ObjectStore& store,
                                                              const io::ObjectPath& base) {
  return list_recognised(store, base, location_from_object_meta);
}

Result<std::vector<ManifestLocation>> list_detached_manifest_locations(const io::ObjectStore& store,
                                                                       const io::ObjectPath& base) {
  return list_recognised(store, base, detached_location_from_object_meta);
}

Result<StampedLocation> resolve_latest_with_stamp(const io::ObjectStore& store,
                                                  const io::ObjectPath& base) {
  // A local directory is read by names; whatever stops that (a mixed directory included) is
  // settled by the listing below.
  if (store.local_files()) {
    auto local = find_latest_local(store, base);
    if (local && local->location) {
      return StampedLocation{std::move(*local->location), std::move(local->stamp)};
    }
    if (!local && local.error().kind() == TorvoErrorKind::kDatasetNotFound) {
      return fail(std::move(local).error());
    }
  }
  TRY_ASSIGN(auto listed, resolve_listed(store, base));
  return StampedLocation{std::move(listed), std::nullopt};
}

Result<ManifestLocation> resolve_latest_location(const io::ObjectStore& store,
                                                 const io::ObjectPath& base) {
  TRY_ASSIGN(auto latest, resolve_latest_with_stamp(store, base));
  return std::move(latest.location);
}

Result<ManifestLocation> resolve_version_location(const io::ObjectStore& store,
                                                  const io::ObjectPath& base, uint64_t version) {
  // The V1 name is asked for too, not handed out unchecked: a version with neither file is
  // reported here as one that does not exist, which the commit path and the open tell from a
  // store failure, rather than later as a read of a missing file. A detached version has one
  // name, asked for the same way: a missing one is refused here, and a found one brings its size.
  for (auto scheme : {ManifestNamingScheme::V2, ManifestNamingScheme::V1}) {
    io::ObjectPath path = manifest_path(scheme, base, version);
    auto head = store.inner->head(path);
    if (head) return ManifestLocation{version, path, head->size, scheme, head->e_tag};
    if (head.error().kind != io::ClientError::Kind::kNotFound) {
      return fail(io::io_error(std::move(head).error()));
    }
    if (is_detached_version(version)) break;
  }
  // A commit asks for the version after its own, which is most often missing: the error's text
  // is joined without a format string.
  return fail(
      TorvoError::version_not_found("version " + std::to_string(version) + " does not exist"));
}

namespace testing {

void set_settling_clock(std::optional<timespec> now) {
  hooked_clock.store(now ? static_cast<int64_t>(nanos_of(*now)) : kNotHooked,
                     std::memory_order_relaxed);
}

void fail_directory_reads(int error) {
  failing_directory_reads.store(error, std::memory_order_relaxed);
}

void set_file_system_type(std::optional<uint32_t> magic) {
  hooked_file_system.store(magic ? static_cast<int64_t>(*magic) : kNotHooked,
                           std::memory_order_relaxed);
}

}  // namespace testing

Result<std::optional<uint64_t>> newest_listed_version(const io::ObjectStore& store,
                                                      const io::ObjectPath& base) {
  std::optional<uint64_t> newest;
  auto consider = [&](std::string_view name) {
    auto scheme = listed_scheme(name);
    if (!scheme) return;
    auto version = parse_version(*scheme, name);
    if (version && !is_detached_version(*version) && (!newest || *version > *newest)) {
      newest = *version;
    }
  };
  if (store.local_files()) {
    // The engine's local stores are rooted at the file system's root. Names only.
    const std::string dir = "/" + base.child(kVersionsDir).as_str();
    auto unlisted = [&](int error) {
      return TorvoError::io(
          box_text(fmt::format("cannot list the versions directory {}: {}", dir,
                               std::error_code(error, std::generic_category()).message())));
    };
    DirectoryNames names(dir);
    if (!names.opened()) {
      if (errno == ENOENT) return newest;
      return fail(unlisted(errno));
    }
    while (const auto name = names.next()) consider(*name);
    // A listing that stopped short may have missed the newest name.
    if (names.error() != 0) return fail(unlisted(names.error()));
    return newest;
  }
  auto listed = store.inner->list_with_delimiter(base.child(kVersionsDir));
  if (!listed) {
    if (listed.error().kind == io::ClientError::Kind::kNotFound) return newest;
    return fail(io::io_error(std::move(listed).error()));
  }
  for (const auto& meta : listed->objects) consider(meta.location.filename());
  return newest;
}

}  // namespace torvo::table
