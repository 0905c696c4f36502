#include "torvo/dataset/cleanup/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "platform/runtime/buffered.h"
#include "platform/runtime/shared_memo.h"
#include "torvo/dataset/refs.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/local_fs_store.h"
#include "torvo/table/commit.h"
#include "torvo/table/naming.h"
#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/records.h"
#include "torvo/table/version_lock.h"
#include "torvo/table/version_summary.h"

namespace torvo {

namespace {

using Clock = std::chrono::system_clock;

// A manifest that records no commit time is not known to be old, so an age limit keeps it.
std::optional<Clock::time_point> commit_time(unsigned __int128 timestamp_nanos) {
  if (timestamp_nanos == 0) return std::nullopt;
  if (timestamp_nanos > static_cast<unsigned __int128>(INT64_MAX)) {
    // Past the clock's range (year 2262): a date of the calendar is later than any cutoff, a
    // time beyond the calendar counts as 1970, as the version's summary shows it.
    return table::utc_date_time_of_nanos(timestamp_nanos) == table::UtcDateTime{}
               ? Clock::time_point()
               : Clock::time_point::max();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(timestamp_nanos))));
}

std::optional<Clock::time_point> commit_time(const table::Manifest& m) {
  return commit_time(m.timestamp_nanos);
}

std::string segment(std::string_view name) { return io::ObjectPath().child(name).as_str(); }

void add_references(FileReferences& refs, const table::Manifest& m,
                    const std::vector<table::IndexMetadata>& indices) {
  // Recorded whatever base a file names: a base may be this table's own directory. File names
  // are unique, so a name from another base matches no other file here.
  for (const auto& f : *m.fragments) {
    for (const auto& file : f.files) refs.data_files.insert("data/" + segment(file.path));
    if (f.deletion_file) {
      auto path = table::deletion_file_path(io::ObjectPath(), f.id, *f.deletion_file);
      refs.deletion_files.insert(path.as_str());
    }
  }
  if (m.transaction_file)
    refs.transaction_files.insert("_transactions/" + segment(*m.transaction_file));
  for (const auto& index : indices) refs.index_ids.insert(table::uuid_to_string(index.uuid));
}

Result<uint64_t> parse_u64_setting(const std::string& key, const std::string& value) {
  std::string_view s = value;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::string reason;
  uint64_t out = 0;
  if (value.empty()) {
    reason = "cannot parse integer from empty string";
  } else {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || p != s.data() + s.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      reason = "invalid digit found in string";
    } else if (ec == std::errc::result_out_of_range) {
      reason = "number too large to fit in target type";
    }
    for (char c : s) {
      if (c < '0' || c > '9') reason = "invalid digit found in string";
    }
  }
  if (!reason.empty()) {
    return fail(TorvoError::cleanup(
        fmt::format("Error encountered while parsing {} as u64: {}", key, reason)));
  }
  return out;
}

const std::string* setting(const table::Manifest& m, const std::string& key) {
  auto it = m.config.find(key);
  return it == m.config.end() ? nullptr : &it->second;
}

// The versions come from the manifest locations alone: the cutoff needs only their numbers,
// which the names give, and reading every manifest after each commit that triggers a cleanup
// would cost one read per version kept. A manifest that cannot be read is met by the cleanup
// itself, which reads the ones it judges.
Result<uint64_t> cutoff_for_retained_versions(const Dataset& dataset, uint64_t n) {
  TRY_ASSIGN(auto versions, dataset.versions());
  if (versions.empty() || n == 0) {
    // Keeping zero versions would remove every version, the current one's files among them: the
    // setting is refused, naming itself, rather than taken as that or as no limit.
    return fail(TorvoError::cleanup(
        "torvo.auto_cleanup.retain_versions must be at least 1 on a table with versions"));
  }
  if (versions.size() > n) return versions[versions.size() - n].version;
  return versions.front().version;
}

struct ManifestRead {
  table::ManifestLocation location;
  table::Manifest manifest;
  std::vector<table::IndexMetadata> indices;
};

// Reads `read(store, location)` of each location up to the store's I/O parallelism at once,
// handing each answer to `use` on the calling thread as it arrives. The first failed read fails,
// except for a manifest gone since the listing: another cleanup removed that old version, and
// the files only it named are that cleanup's to remove.
template <class T>
Result<void> for_each_read(
    const Dataset& dataset, std::vector<table::ManifestLocation> locations,
    Result<T> (*read)(const io::ObjectStore&, table::ManifestLocation),
    const std::function<void(T&)>& use) {
  TRY_ASSIGN(uint64_t limit, dataset.store()->io_parallelism());
  if (limit == 0) limit = std::max<uint64_t>(locations.size(), 1);
  auto reads = runtime::buffered_map(
      io::io_pool(), static_cast<size_t>(limit), std::move(locations),
      [store = dataset.store(), read](table::ManifestLocation loc) -> Result<T> {
        return read(*store, std::move(loc));
      },
      runtime::BufferedOrder::kUnordered);
  while (auto joined = reads.next()) {
    if (!*joined) {
      return fail(
          TorvoError::internal("manifest read ended abnormally: " + joined->error().to_string()));
    }
    Result<T>& got = **joined;
    if (!got) {
      const auto* client = unbox<io::ClientError>(got.error().source());
      if (client && client->kind == io::ClientError::Kind::kNotFound) continue;
      return fail(std::move(got).error());
    }
    use(*got);
  }
  return {};
}

Result<ManifestRead> read_whole(const io::ObjectStore& store, table::ManifestLocation loc) {
  TRY_ASSIGN(auto manifest, table::read_manifest(store, loc.path, loc.size));
  TRY_ASSIGN(auto indices, table::read_index_section(store, loc.path, loc.size, manifest));
  return ManifestRead{std::move(loc), std::move(manifest), std::move(indices)};
}

// The manifests, with their index sections.
Result<void> for_each_manifest(const Dataset& dataset,
                               std::vector<table::ManifestLocation> locations,
                               const std::function<void(ManifestRead&)>& use) {
  return for_each_read<ManifestRead>(dataset, std::move(locations), &read_whole, use);
}

struct StampRead {
  table::ManifestLocation location;
  table::Manifest::Stamp stamp;
};

Result<StampRead> read_stamp(const io::ObjectStore& store, table::ManifestLocation loc) {
  TRY_ASSIGN(auto stamp, table::read_manifest_stamp(store, loc.path, loc.size));
  return StampRead{std::move(loc), stamp};
}

// Only the versions and commit times: a manifest's fragments are most of its bytes, and a table
// of many fragments would pay to decode each of its versions whole.
Result<void> for_each_stamp(const Dataset& dataset, std::vector<table::ManifestLocation> locations,
                            const std::function<void(StampRead&)>& use) {
  return for_each_read<StampRead>(dataset, std::move(locations), &read_stamp, use);
}

}  // namespace

CleanupStats& CleanupStats::operator+=(const CleanupStats& o) {
  removed_bytes += o.removed_bytes;
  removed_versions += o.removed_versions;
  removed_data_files += o.removed_data_files;
  removed_transaction_files += o.removed_transaction_files;
  removed_index_files += o.removed_index_files;
  removed_deletion_files += o.removed_deletion_files;
  return *this;
}

// `committed` is absent for a manifest that records no time (`commit_time`): under an age limit
// such a version is kept, not dated 1970 and removed.
bool is_old_version(const CleanupOptions& options, uint64_t current, uint64_t version,
                    std::optional<Clock::time_point> committed) {
  if (version >= current) return false;
  if (options.cutoff_time && !(committed && *committed < *options.cutoff_time)) return false;
  if (options.cutoff_version && !(version < *options.cutoff_version)) return false;
  return true;
}

Result<void> CleanupOptions::set_delete_rate_limit(uint64_t n) {
  if (n == 0) {
    return fail(
        TorvoError::cleanup(fmt::format("delete_rate_limit must be greater than 0, got {}", n)));
  }
  delete_rate_limit = n;
  return {};
}

Result<VersionSurvey> survey_manifests(const Dataset& dataset, const CleanupOptions& options,
                                       const std::set<uint64_t>& tagged_versions) {
  VersionSurvey survey;
  const uint64_t current = dataset.version();
  // The whole listing is taken before the first manifest is read: only locations are held, a
  // few bytes a version beside the manifests, which are still read at most io_parallelism at a
  // time; and a listing that fails part-way leaves a survey nothing may be removed by (a file a
  // version not yet seen uses would pass for unused), so it is refused before any read.
  TRY_ASSIGN(auto locations, dataset.guarded_commit_handler().list_manifest_locations(
                                 dataset.base(), *dataset.store()));
  TRY(for_each_manifest(dataset, std::move(locations), [&](ManifestRead& read) {
    const table::Manifest& manifest = read.manifest;
    survey.versions.insert(manifest.version);
    auto time = commit_time(manifest);
    bool old = is_old_version(options, current, manifest.version, time);
    bool tagged = tagged_versions.contains(manifest.version);
    bool kept = !old || tagged;
    if (tagged && old) survey.removable_tagged_versions.insert(manifest.version);
    add_references(kept ? survey.kept_files : survey.removable_files, manifest, read.indices);
    if (kept) {
      // A kept version without a commit time counts from the clock's start: it bounds the files
      // a write in flight may have left, and an unknown bound must keep them all.
      const Clock::time_point kept_time = time.value_or(Clock::time_point());
      if (!survey.earliest_kept_time || kept_time < *survey.earliest_kept_time) {
        survey.earliest_kept_time = kept_time;
      }
    } else {
      survey.removable_manifests.insert_or_assign(std::string(read.location.path.as_str()),
                                                  manifest.version);
    }
  }));
  return survey;
}

namespace {

enum class Listing { kVersions, kTransactions, kData, kIndices, kDeletions };

std::string_view extension_of(std::string_view location) {
  size_t slash = location.rfind('/');
  std::string_view last = slash == location.npos ? location : location.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == last.npos || dot + 1 == last.size()) return {};
  return last.substr(dot + 1);
}

std::string relative_path(const io::ObjectPath& base, const io::ObjectPath& location) {
  std::string_view text = location.as_str();
  std::string_view b = base.as_str();
  if (!b.empty()) {
    if (text.starts_with(b) && (text.size() == b.size() || text[b.size()] == '/')) {
      text.remove_prefix(std::min(text.size(), b.size() + 1));
    }
  }
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view seg = text.substr(start, slash == text.npos ? text.npos : slash - start);
    if (!seg.empty()) {
      if (!out.empty()) out.push_back('/');
      out += seg;
    }
    if (slash == text.npos) break;
    start = slash + 1;
  }
  return out;
}

// What a listed file is kept by: the set of kept references that would hold it, and its key
// there; no set for a file no version can name.
struct Reference {
  const std::unordered_set<std::string> FileReferences::*set = nullptr;
  std::string key;
};

// Whether a listed file goes: unreferenced, and either old enough or known to belong to a
// removed version. `reference` is set to what would keep it.
bool classify_listed_file(const VersionSurvey& survey, const std::string& rel, std::string_view ext,
                          bool recent, Reference& reference) {
  reference = {};
  auto decide_in = [&](const std::unordered_set<std::string> FileReferences::*set,
                       const std::string& key) {
    reference = {set, key};
    if ((survey.kept_files.*set).contains(key)) return false;
    return !recent || (survey.removable_files.*set).contains(key);
  };
  if (rel.starts_with("_versions/.tmp")) return !recent;
  if (rel.starts_with("_indices")) {
    // Only files inside an index's own directory go with that index; a file lying directly in
    // `_indices` belongs to no index, and no version could ever say whether it is in use.
    size_t first = rel.find('/');
    if (first == std::string::npos) return false;
    size_t second = rel.find('/', first + 1);
    if (second == std::string::npos) return false;
    std::string id = rel.substr(first + 1, second - first - 1);
    return decide_in(&FileReferences::index_ids, id);
  }
  if ((ext == "bin" || ext == "arrow") && rel.starts_with("_deletions")) {
    return decide_in(&FileReferences::deletion_files, rel);
  }
  if (ext == "txn" && rel.starts_with("_transactions")) {
    return decide_in(&FileReferences::transaction_files, rel);
  }
  if (ext == "torvo" && rel.starts_with("data")) {
    return decide_in(&FileReferences::data_files, rel);
  }
  if (ext == "blob" && rel.starts_with("data/") && std::count(rel.begin(), rel.end(), '/') == 2) {
    size_t first = rel.find('/');
    size_t second = rel.find('/', first + 1);
    std::string owner = "data/" + rel.substr(first + 1, second - first - 1) + ".torvo";
    return decide_in(&FileReferences::data_files, owner);
  }
  return false;
}

bool classify_listed_file(const VersionSurvey& survey, const std::string& rel, std::string_view ext,
                          bool recent) {
  Reference unused;
  return classify_listed_file(survey, rel, ext, recent, unused);
}

constexpr std::pair<std::string_view, Listing> kListedDirs[] = {
    {"_versions", Listing::kVersions},
    {"_transactions", Listing::kTransactions},
    {"data", Listing::kData},
    {"_indices", Listing::kIndices},
    {"_deletions", Listing::kDeletions}};

// The version and commit time of every local manifest this process has read, by path and tag. A
// manifest is written once; anything written at its path later has another tag (inode,
// modification time and size).
struct CommitTime {
  uint64_t version = 0;
  std::optional<Clock::time_point> time;
};

class CommitTimes : public runtime::SharedMemo<std::string, CommitTime, size_t{1} << 16> {
 public:
  using Entry = CommitTime;

  static std::optional<std::string> key(const io::ObjectStore& store,
                                        const table::ManifestLocation& location) {
    if (!store.local_files() || !location.e_tag) return std::nullopt;
    return std::string(location.path.as_str()) + '\n' + *location.e_tag;
  }
};

CommitTimes& commit_times() {
  static CommitTimes* times = new CommitTimes;
  return *times;
}

// The files below local directories as the local store lists them, from their names alone where
// an earlier walk saw a file of the same inode at the same path: a table's directories hold a
// file per version and per fragment, and a stat of each at every automatic cleanup would cost
// each commit the table's whole history. Only for files written once and never read here (data
// and transaction files); a manifest, whose commit time is read, is stated each time, so that one
// written over in place is read again. Kept only for the check that a cleanup removes nothing,
// whose "no" is always settled by the survey: an entry out of date can only make the check pass
// a cleanup over or send it to the survey, never remove a file.
class LocalWalks {
 public:
  // Every file below the store path `dir` (the engine's local stores are rooted at the file
  // system's root); false where a directory below it cannot be read. A missing `dir` holds no
  // file.
  bool walk(const io::ObjectPath& dir, bool stat_each, std::vector<io::ObjectMeta>& out) {
    const int fd = ::open(("/" + dir.as_str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    return walk_open(fd, dir, stat_each, out);
  }

 private:
  struct Entry {
    ino_t inode = 0;
    io::ObjectMeta meta;
  };

  // Takes `fd` over.
  bool walk_open(int fd, const io::ObjectPath& dir, bool stat_each,
                 std::vector<io::ObjectMeta>& out) {
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      ::close(fd);
      return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
    std::vector<std::string> subdirs;
    for (;;) {
      // Set before each read of the names: the stats between them may leave an errno of their
      // own (a file removed while walked), which is no failure to read the directory.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) return false;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      struct stat st{};
      bool stated = false;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) continue;  // removed while walked
        stated = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        subdirs.emplace_back(name);
        continue;
      }
      if (io::is_staging_name(name)) continue;
      io::ObjectPath path = dir.child(name);
      if (!stated) {
        if (auto known = stat_each ? std::nullopt : find(path.as_str(), entry->d_ino)) {
          out.push_back(std::move(*known));
          continue;
        }
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) continue;  // removed while walked
      }
      io::ObjectMeta meta = io::meta_from_stat(path, st);
      if (!stat_each) add(path.as_str(), st.st_ino, meta);
      out.push_back(std::move(meta));
    }
    for (const std::string& name : subdirs) {
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        return false;
      }
      if (!walk_open(child, dir.child(name), stat_each, out)) return false;
    }
    return true;
  }

  std::optional<io::ObjectMeta> find(const std::string& path, ino_t inode) {
    auto entry = entries_.find(path);
    if (!entry || entry->inode != inode) return std::nullopt;
    return std::move(entry->meta);
  }

  void add(const std::string& path, ino_t inode, const io::ObjectMeta& meta) {
    entries_.set(path, Entry{inode, meta});
  }

  runtime::SharedMemo<std::string, Entry, size_t{1} << 18> entries_;
};

LocalWalks& local_walks() {
  static LocalWalks* walks = new LocalWalks;
  return *walks;
}

// The files below `dir` modified at or before `until` (all of them without it), as
// list_all_modified_until gives them; nullopt where they cannot be read.
std::optional<std::vector<io::ObjectMeta>> files_modified_until(
    const io::ObjectStore& store, const io::ObjectPath& dir,
    std::optional<Clock::time_point> until) {
  std::vector<io::ObjectMeta> out;
  if (store.local_files()) {
    const bool manifests = dir.filename() == table::kVersionsDir;
    if (!local_walks().walk(dir, manifests, out)) return std::nullopt;
    if (until) std::erase_if(out, [&](const io::ObjectMeta& m) { return m.last_modified > *until; });
    return out;
  }
  auto listing = store.list_all_modified_until(dir, until);
  while (auto item = listing.next()) {
    if (!*item) {
      const auto* client = unbox<io::ClientError>(item->error().source());
      if (client && client->kind == io::ClientError::Kind::kNotFound) continue;
      return std::nullopt;
    }
    out.push_back(std::move(**item));
  }
  return out;
}

// Whether a cleanup under `options` is sure to remove nothing: no version is old, and every
// file listed as older than the earliest version is one that stays whatever names it, or one
// the handle's own version names. A
// survey would then read every manifest and every file it names only to keep them all. This
// reads just the manifests whose commit time the process has not seen yet. Any failure answers
// false, and the survey meets and reports it.
bool removes_nothing(const Dataset& dataset, const CleanupOptions& options) {
  const uint64_t current = dataset.version();
  const auto& store = *dataset.store();
  // The versions of a local table as its directory holds them; any other by its commit handler.
  std::optional<std::vector<table::ManifestLocation>> locations;
  std::optional<std::vector<io::ObjectMeta>> version_files;  // read once for both uses
  if (store.local_files() &&
      dynamic_cast<const table::RenameCommitHandler*>(dataset.commit_handler().get())) {
    version_files = files_modified_until(store, dataset.base().child(table::kVersionsDir),
                                         std::nullopt);
    if (!version_files) return false;
    locations.emplace();
    for (const auto& meta : *version_files) {
      // The walk goes into directories below "_versions" too, whose files are no versions.
      if (!table::in_versions_dir(dataset.base(), meta.location)) continue;
      if (auto location = table::location_from_object_meta(meta)) {
        locations->push_back(std::move(*location));
      }
    }
  } else {
    auto listed = dataset.guarded_commit_handler().list_manifest_locations(dataset.base(), store);
    if (!listed) return false;
    locations = std::move(*listed);
  }
  std::optional<Clock::time_point> earliest;
  bool old = false;
  auto count = [&](const CommitTimes::Entry& e) {
    if (is_old_version(options, current, e.version, e.time)) old = true;
    if (e.time && (!earliest || *e.time < *earliest)) earliest = e.time;
  };
  std::vector<table::ManifestLocation> unknown;
  for (auto& location : *locations) {
    auto key = CommitTimes::key(store, location);
    auto known = key ? commit_times().find(*key) : std::nullopt;
    if (known) {
      count(*known);
    } else {
      unknown.push_back(std::move(location));
    }
    if (old) return false;
  }
  auto read = for_each_stamp(dataset, std::move(unknown), [&](StampRead& r) {
    CommitTimes::Entry e{r.stamp.version, commit_time(r.stamp.timestamp_nanos)};
    if (auto key = CommitTimes::key(store, r.location)) commit_times().set(*key, e);
    count(e);
  });
  if (!read || old) return false;
  // The handle's own version is never old, so what it names stays; files it does not name are
  // left to the survey.
  std::optional<VersionSurvey> own;
  auto named_by_own = [&](const std::string& rel, std::string_view ext, bool recent) {
    if (!own) {
      const auto& location = dataset.location();
      auto indices = table::read_index_section(store, location.path, location.size,
                                               dataset.manifest());
      if (!indices) return false;
      own.emplace();
      add_references(own->kept_files, dataset.manifest(), *indices);
    }
    return !classify_listed_file(*own, rel, ext, recent);
  };
  const VersionSurvey nothing_named;
  const auto recent_threshold = Clock::now() - std::chrono::hours(24 * 7);
  for (const auto& [dir, kind] : kListedDirs) {
    std::optional<std::vector<io::ObjectMeta>> files;
    if (kind == Listing::kVersions && version_files) {
      files = std::move(version_files);
      if (earliest) {
        std::erase_if(*files, [&](const io::ObjectMeta& m) { return m.last_modified > *earliest; });
      }
    } else {
      files = files_modified_until(store, dataset.base().child(dir), earliest);
    }
    if (!files) return false;
    for (const auto& meta : *files) {
      bool recent = !options.remove_recent_files && meta.last_modified >= recent_threshold;
      std::string rel = relative_path(dataset.base(), meta.location);
      std::string_view ext = extension_of(meta.location.as_str());
      if (classify_listed_file(nothing_named, rel, ext, recent) &&
          !named_by_own(rel, ext, recent)) {
        return false;
      }
    }
  }
  return true;
}

std::chrono::nanoseconds deletion_interval(std::string scheme, uint64_t rate_limit) {
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  uint64_t factor = scheme.find("s3") != std::string::npos   ? 1000
                    : scheme.find("az") != std::string::npos ? 256
                                                             : 1;
  uint64_t per_second = std::max<uint64_t>(rate_limit, 1);
  per_second = per_second > UINT64_MAX / factor ? UINT64_MAX : per_second * factor;
  if (per_second > 1'000'000'000) return std::chrono::nanoseconds(1);
  return std::chrono::nanoseconds((1'000'000'000 + per_second - 1) / per_second);
}

// Whether the table's handler places every version it commits as a file the versions directory
// lists (ours over the object store); an external manifest store may record a version under a
// staging name that only its next reader finalizes, and a caller's handler may keep it anywhere.
bool lists_every_version(const Dataset& dataset) {
  const table::CommitHandler* handler = dataset.commit_handler().get();
  return dynamic_cast<const table::RenameCommitHandler*>(handler) != nullptr ||
         dynamic_cast<const table::ConditionalPutCommitHandler*>(handler) != nullptr ||
         dynamic_cast<const table::UnsafeCommitHandler*>(handler) != nullptr;
}

// Adds to `locations` the versions above every one known (surveyed or listed) that the handler
// resolves though the listing does not show them: placed since the survey by a handler whose
// versions the directory does not list yet, they keep their files like any other.
Result<void> add_unlisted_versions(const Dataset& dataset, const std::set<uint64_t>& surveyed,
                                   std::vector<table::ManifestLocation>& locations) {
  if (lists_every_version(dataset)) return {};
  std::optional<uint64_t> highest;
  auto consider = [&](uint64_t v) {
    if (!table::is_detached_version(v) && (!highest || v > *highest)) highest = v;
  };
  for (uint64_t v : surveyed) consider(v);
  for (const auto& l : locations) consider(l.version);
  if (!highest) return {};
  for (uint64_t v = *highest + 1; !table::is_detached_version(v); ++v) {
    auto found = dataset.guarded_commit_handler().resolve_version_location(dataset.base(), v,
                                                                           *dataset.store());
    if (!found) {
      const auto kind = found.error().kind();
      if (kind == TorvoErrorKind::kNotFound || kind == TorvoErrorKind::kVersionNotFound) break;
      return fail(std::move(found).error());
    }
    locations.push_back(std::move(*found));
  }
  return {};
}

}  // namespace

Result<CleanupStats> remove_unreferenced_files(const Dataset& dataset,
                                               const CleanupOptions& options,
                                               VersionSurvey survey) {
  CleanupStats stats;
  const auto recent_threshold = Clock::now() - std::chrono::hours(24 * 7);
  const auto& store = *dataset.store();
  std::optional<TorvoError> measure_error;
  // A manifest gone since the survey (another cleanup removed that version) counts neither
  // here nor when this one removes it.
  std::map<std::string, uint64_t> manifest_sizes;
  {
    std::vector<std::string> paths;
    for (const auto& [path, version] : survey.removable_manifests) paths.push_back(path);
    // Up to the store's I/O parallelism at once; an unknown or zero one asks for all together.
    uint64_t limit = store.io_parallelism().value_or(0);
    if (limit == 0) limit = std::max<uint64_t>(paths.size(), 1);
    auto sizes = runtime::buffered_map(
        io::io_pool(), static_cast<size_t>(limit), paths,
        [store = dataset.store()](std::string path) -> Result<uint64_t> {
          return store->size(io::ObjectPath::from_lenient(path));
        },
        runtime::BufferedOrder::kOrdered);
    // The first failed request ends the measuring: no further size is asked for (the requests
    // under way are cancelled or awaited), and the error is returned once the removals are done.
    for (const auto& path : paths) {
      auto joined = sizes.next();
      if (!joined) break;
      if (!*joined) {
        measure_error = TorvoError::internal("manifest size request ended abnormally: " +
                                             joined->error().to_string());
        break;
      }
      Result<uint64_t>& size = **joined;
      if (!size) {
        const auto* client = unbox<io::ClientError>(size.error().source());
        if (client && client->kind == io::ClientError::Kind::kNotFound) continue;
        measure_error = size.error();
        break;
      }
      manifest_sizes[path] = *size;
    }
    sizes.stop();
  }
  std::optional<std::chrono::nanoseconds> interval;
  if (options.delete_rate_limit) {
    interval = deletion_interval(store.scheme, *options.delete_rate_limit);
  }
  auto next_slot = std::chrono::steady_clock::now();
  auto pace = [&] {
    if (interval) {
      std::this_thread::sleep_until(next_slot);
      // Past a slot missed by more than a period the next deletion goes at once, not a period
      // later: the asked rate still holds on average, and at most one is ever made up.
      next_slot = std::max(next_slot + *interval, std::chrono::steady_clock::now());
    }
  };
  // Whether the object was there to remove.
  auto remove_now = [&](const io::ObjectPath& path) -> Result<bool> {
    auto r = store.delete_object(path);
    if (!r) {
      const auto* client = unbox<io::ClientError>(r.error().source());
      if (client && client->kind == io::ClientError::Kind::kNotFound) return false;
      return fail(std::move(r).error());
    }
    return true;
  };
  // Listed first and removed after, under the version lock held exclusive: a commit confirms
  // under the lock held shared that the files it adds are there, so none of them goes between
  // its look and its put; and a version placed since the survey (whose files it named, found
  // there) is read under the hold, its files then kept. Without a pace the removals are held at
  // once; with one, each file is held on its own (the files one reference keeps, an index's or
  // a data file's with its blobs, together), so that commits are not kept waiting through the
  // pauses.
  struct Removal {
    io::ObjectMeta meta;
    Listing kind;
    Reference reference;
  };
  std::vector<Removal> removals;
  for (const auto& [dir, kind] : kListedDirs) {
    // Files newer than the earliest kept version may be a write's in flight, unless none is.
    const bool every_data_file = options.no_write_in_flight && kind == Listing::kData;
    auto listing = store.list_all_modified_until(
        dataset.base().child(dir),
        every_data_file ? std::nullopt : survey.earliest_kept_time);
    while (auto item = listing.next()) {
      if (!*item) {
        const auto* client = unbox<io::ClientError>(item->error().source());
        if (client && client->kind == io::ClientError::Kind::kNotFound) continue;
        return fail(std::move(*item).error());
      }
      const auto& meta = **item;
      std::string rel = relative_path(dataset.base(), meta.location);
      bool recent = !options.remove_recent_files && !every_data_file &&
                    meta.last_modified >= recent_threshold;
      Reference reference;
      if (!classify_listed_file(survey, rel, extension_of(meta.location.as_str()), recent,
                                reference)) {
        continue;
      }
      removals.push_back({meta, kind, std::move(reference)});
    }
  }
  std::stable_sort(removals.begin(), removals.end(), [](const Removal& a, const Removal& b) {
    return std::tie(a.kind, a.reference.key) < std::tie(b.kind, b.reference.key);
  });
  table::VersionLock lock;
  auto hold = [&]() -> Result<void> {
    if (lock.held()) return {};
    TRY_ASSIGN(lock,
               table::lock_versions(store, dataset.base(), table::VersionLockMode::kExclusive));
    if (!lock.held()) return {};
    TRY_ASSIGN(auto locations,
               dataset.guarded_commit_handler().list_manifest_locations(dataset.base(), store));
    TRY(add_unlisted_versions(dataset, survey.versions, locations));
    std::erase_if(locations, [&](const table::ManifestLocation& l) {
      return survey.versions.contains(l.version);
    });
    return for_each_manifest(dataset, std::move(locations), [&](ManifestRead& read) {
      survey.versions.insert(read.manifest.version);
      add_references(survey.kept_files, read.manifest, read.indices);
    });
  };
  for (size_t i = 0; i < removals.size(); ++i) {
    const Removal& removal = removals[i];
    const bool unit_start = i == 0 || removals[i - 1].kind != removal.kind ||
                            removals[i - 1].reference.key != removal.reference.key;
    if (interval && unit_start) lock.release();
    pace();
    TRY(hold());
    const auto& [meta, kind, reference] = removal;
    if (reference.set && (survey.kept_files.*reference.set).contains(reference.key)) continue;
    stats.removed_bytes += meta.size;
    switch (kind) {
      case Listing::kTransactions:
        ++stats.removed_transaction_files;
        break;
      case Listing::kData:
        ++stats.removed_data_files;
        break;
      case Listing::kIndices:
        ++stats.removed_index_files;
        break;
      case Listing::kDeletions:
        ++stats.removed_deletion_files;
        break;
      case Listing::kVersions:
        break;
    }
    TRY(remove_now(meta.location));
  }
  // Manifests go under the table's version lock, held exclusive: a commit checks under it that
  // no version at or above its number is listed before it places its own, and a removal between
  // that check and its put would free a number below the newest version for it to take. Held
  // as the files' removals are.
  for (const auto& [path, version] : survey.removable_manifests) {
    if (interval) {
      lock.release();
      pace();
    }
    TRY(hold());
    TRY_ASSIGN(const bool removed, remove_now(io::ObjectPath::from_lenient(path)));
    auto size = manifest_sizes.find(path);
    if (removed && size != manifest_sizes.end()) {
      stats.removed_bytes += size->second;
      ++stats.removed_versions;
    }
  }
  lock.release();
  if (measure_error) return fail(std::move(*measure_error));
  return stats;
}

namespace {

// Whether the base path `id` of a branch manifest is the directory of the table being cleaned.
// Compared as locations, not as texts: "/t" and "/t/" name one directory, and a file a branch
// still reads must never be taken for another table's. Only a base that is a table's root
// holds its files under data/ and _deletions/; the files of any other base lie elsewhere.
bool names_cleaned_table(const Dataset& dataset, const table::Manifest& m,
                         std::optional<uint32_t> id) {
  if (!id) return false;
  auto it = m.base_paths.find(*id);
  if (it == m.base_paths.end() || !it->second.is_dataset_root) return false;
  auto path = io::object_path_from_uri(*dataset.session()->registry(), it->second.path);
  return path && *path == dataset.base();
}

// Moves `key` to the kept side, whichever side it was on.
void keep(std::unordered_set<std::string>& kept, std::unordered_set<std::string>& removable,
          std::string key) {
  removable.erase(key);
  kept.insert(std::move(key));
}

// Cleans every referenced branch with its own automatic settings, the branches made from one
// version one after another. The groups run in turn on the caller: a branch's cleanup waits on
// pool reads of its own, and pool threads waiting on the same pool could starve it.
Result<CleanupStats> clean_referenced_branches(const Dataset& dataset,
                                               const ReferencedBranches& referenced) {
  std::map<uint64_t, std::vector<std::string>> groups;
  for (const auto& [name, version] : referenced) groups[version].push_back(name);
  CleanupStats total;
  // Groups run one after another, not at once: each branch run already reads its manifests with
  // the store's I/O parallelism, and a failing branch then stops the run before later branches
  // start removing files.
  for (const auto& [version, names] : groups) {
    for (const auto& name : names) {
      std::optional<std::string> branch;
      if (name != "main") branch = name;
      TRY_ASSIGN(auto checked_out, dataset.checkout(std::nullopt, branch));
      TRY_ASSIGN(auto options, auto_cleanup_options(*checked_out, checked_out->manifest()));
      if (!options) continue;
      options->error_if_tagged_old_versions = false;
      options->include_referenced_branches = false;
      TRY_ASSIGN(auto stats, cleanup_old_versions(*checked_out, *options));
      total += stats;
    }
  }
  return total;
}

}  // namespace

Result<ReferencedBranches> find_referenced_branches(const Dataset& dataset,
                                                    const CleanupOptions& options) {
  TRY_ASSIGN(auto current, dataset.branch_identifier());
  Branches branches(dataset.store(), dataset.current_branch_location());
  TRY_ASSIGN(auto all, branches.list());
  using Mapping = std::vector<std::pair<uint64_t, std::string>>;
  std::vector<std::pair<Mapping, std::string>> lineages;
  for (auto& [name, contents] : all) lineages.emplace_back(contents.version_mapping, name);
  std::sort(lineages.begin(), lineages.end(), std::greater<>());
  const size_t c = current.size();
  ReferencedBranches candidates;
  for (const auto& [mapping, name] : lineages) {
    if (mapping.size() <= c || !std::equal(current.begin(), current.end(), mapping.begin())) {
      continue;
    }
    if (mapping[c].first == 0) continue;  // leaves from no version of this branch
    candidates.emplace_back(name, mapping[c].first);
  }
  // A branch counts when the version it leaves from is one these options call old. The checks
  // are taken as they finish: the first that fails ends the step, dropping the others. As for
  // every manifest of the run, the handle's version and those above it are never old, whatever
  // the limits say: the run keeps them, so a branch leaving from one depends on nothing it
  // removes (with no limit set, every version below the handle's counts).
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto checks = runtime::buffered_map(
      io::io_pool(), std::max<size_t>(candidates.size(), 1), std::move(order),
      [&dataset, &options, &candidates,
       current_version = dataset.version()](size_t i) -> Result<std::pair<size_t, bool>> {
        TRY_ASSIGN(auto location, dataset.guarded_commit_handler().resolve_version_location(
                                      dataset.base(), candidates[i].second, *dataset.store()));
        TRY_ASSIGN(auto m, table::read_manifest(*dataset.store(), location.path, location.size));
        // Here an untimed version counts as old, the safe side of this step: a branch leaving
        // from it keeps the files it uses, whether or not the survey keeps the version.
        auto time = commit_time(m).value_or(Clock::time_point());
        return std::make_pair(i, m.version < current_version &&
                                     (!options.cutoff_time || time < *options.cutoff_time) &&
                                     (!options.cutoff_version || m.version < *options.cutoff_version));
      },
      runtime::BufferedOrder::kUnordered);
  std::vector<bool> old(candidates.size(), false);
  for (size_t done = 0; done < candidates.size(); ++done) {
    auto joined = checks.next();
    if (!joined || !*joined) {
      return fail(TorvoError::internal("referenced-branch check ended abnormally"));
    }
    auto& checked = **joined;
    if (!checked) return fail(std::move(checked).error());
    old[checked->first] = checked->second;
  }
  ReferencedBranches out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (old[i]) out.push_back(candidates[i]);
  }
  return out;
}

Result<void> keep_branch_referenced_files(const Dataset& dataset, VersionSurvey& survey,
                                          const ReferencedBranches& referenced) {
  for (const auto& [name, version] : referenced) {
    TRY_ASSIGN(BranchLocation where, dataset.current_branch_location().resolve(name));
    TRY_ASSIGN(auto locations, dataset.guarded_commit_handler().list_manifest_locations(
                                   where.path, *dataset.store()));
    TRY(for_each_manifest(dataset, std::move(locations), [&](ManifestRead& read) {
      const table::Manifest& m = read.manifest;
      bool uses_ours = false;
      for (const auto& f : *m.fragments) {
        for (const auto& file : f.files) {
          if (!names_cleaned_table(dataset, m, file.base_id)) continue;
          keep(survey.kept_files.data_files, survey.removable_files.data_files,
               "data/" + segment(file.path));
          uses_ours = true;
        }
        if (f.deletion_file && names_cleaned_table(dataset, m, f.deletion_file->base_id)) {
          keep(survey.kept_files.deletion_files, survey.removable_files.deletion_files,
               table::deletion_file_path(io::ObjectPath(), f.id, *f.deletion_file).as_str());
          uses_ours = true;
        }
      }
      for (const auto& index : read.indices) {
        if (!names_cleaned_table(dataset, m, index.base_id)) continue;
        keep(survey.kept_files.index_ids, survey.removable_files.index_ids,
             table::uuid_to_string(index.uuid));
        uses_ours = true;
      }
      // The version the branch left from stays beside the files it still reads.
      if (uses_ours) {
        std::erase_if(survey.removable_manifests,
                      [v = version](const auto& e) { return e.second == v; });
      }
    }));
  }
  return {};
}

Result<CleanupStats> cleanup_old_versions(const Dataset& dataset, CleanupOptions options) {
  TRY_ASSIGN(auto referenced, find_referenced_branches(dataset, options));
  CleanupStats branch_stats;
  if (options.include_referenced_branches) {
    TRY_ASSIGN(branch_stats, clean_referenced_branches(dataset, referenced));
  }
  Tags tags(dataset.store(), dataset.current_branch_location());
  TRY_ASSIGN(auto tag_map, tags.list());
  std::set<uint64_t> tagged;
  for (const auto& [name, t] : tag_map) {
    // A tag stored with the branch "main" (by another writer, or before) is one of main's.
    if (same_branch(t.branch, dataset.manifest().branch)) tagged.insert(t.version);
  }
  if (referenced.empty() && !options.no_write_in_flight && removes_nothing(dataset, options)) {
    return CleanupStats{};
  }
  TRY_ASSIGN(auto survey, survey_manifests(dataset, options, tagged));
  if (options.error_if_tagged_old_versions && !survey.removable_tagged_versions.empty()) {
    // Only this branch's tags are named: a tag of another branch on the same version number
    // protects nothing here, and deleting it would not let the run go on.
    std::vector<std::string> entries;
    for (const auto& [name, t] : tag_map) {
      if (same_branch(t.branch, dataset.manifest().branch) &&
          survey.removable_tagged_versions.contains(t.version)) {
        entries.push_back(fmt::format("{:?}: {}", name, t.version));
      }
    }
    return fail(TorvoError::cleanup(fmt::format(
        "{} tagged version(s) have been marked for cleanup. Either set "
        "`error_if_tagged_old_versions=false` or delete the following tag(s) to enable cleanup: "
        "{{{}}}",
        entries.size(), fmt::join(entries, ", "))));
  }
  if (!referenced.empty()) {
    TRY(keep_branch_referenced_files(dataset, survey, referenced));
  }
  return remove_unreferenced_files(dataset, options, std::move(survey));
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  using std::chrono::nanoseconds;
  auto error = [&](std::string reason) {
    return fail(TorvoError::cleanup(fmt::format(
        "Error encountered while parsing torvo.auto_cleanup.older_than as std::time::Duration: "
        "{}",
        reason)));
  };
  if (text.empty()) return error("value was empty");
  if (text == "0") return nanoseconds(0);
  struct Unit {
    std::string_view word;
    unsigned __int128 nanos;
  };
  static const Unit kUnits[] = {
      {"nanos", 1},
      {"nsec", 1},
      {"ns", 1},
      {"usec", 1000},
      {"us", 1000},
      {"\xc2\xb5s", 1000},
      {"millis", 1000000},
      {"msec", 1000000},
      {"ms", 1000000},
      {"seconds", 1000000000ull},
      {"second", 1000000000ull},
      {"secs", 1000000000ull},
      {"sec", 1000000000ull},
      {"s", 1000000000ull},
      {"minutes", 60000000000ull},
      {"minute", 60000000000ull},
      {"mins", 60000000000ull},
      {"min", 60000000000ull},
      {"m", 60000000000ull},
      {"hours", 3600000000000ull},
      {"hour", 3600000000000ull},
      {"hrs", 3600000000000ull},
      {"hr", 3600000000000ull},
      {"h", 3600000000000ull},
      {"days", 86400000000000ull},
      {"day", 86400000000000ull},
      {"d", 86400000000000ull},
      {"weeks", 604800000000000ull},
      {"week", 604800000000000ull},
      {"wks", 604800000000000ull},
      {"wk", 604800000000000ull},
      {"w", 604800000000000ull},
      {"months", 2630016000000000ull},
      {"month", 2630016000000000ull},
      {"M", 2630016000000000ull},
      {"years", 31557600000000000ull},
      {"year", 31557600000000000ull},
      {"yrs", 31557600000000000ull},
      {"yr", 31557600000000000ull},
      {"y", 31557600000000000ull},
  };
  unsigned __int128 total = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      return error(fmt::format("expected number at {}", i));
    }
    size_t start = i;
    unsigned __int128 number = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      if (number > (static_cast<unsigned __int128>(1) << 100)) {
        return error(
            "number is too large or cannot be represented without a lack of precision "
            "(values below 1ns are not supported)");
      }
      ++i;
    }
    std::string_view digits = text.substr(start, i - start);
    // A unit is a run of letters (µ among them), ended by a space, the next number or the end;
    // any other character is refused where it stands.
    size_t unit_start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
           !std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (text.substr(i, 2) == "\xc2\xb5") {
        i += 2;
        continue;
      }
      if (!std::isalpha(static_cast<unsigned char>(text[i]))) {
        return error(fmt::format("invalid character at {}", i));
      }
      ++i;
    }
    std::string_view word = text.substr(unit_start, i - unit_start);
    if (word.empty()) {
      return error(fmt::format("time unit needed, for example {0}sec or {0}ms", digits));
    }
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.word == word) unit = &u;
    }
    if (!unit) {
      return error(fmt::format(
          "unknown time unit \"{}\", supported units: ns, us/µs, ms, sec, min, hours, days, "
          "weeks, months, years (and few variations)",
          word));
    }
    // Ages are nanoseconds of the system clock, which spans some 292 years either side of 1970:
    // a longer one is refused as too large rather than wrapped into a cutoff in the future. The
    // item is checked before it is multiplied: a number near 2^100 of a long unit passes even
    // 128 bits.
    const auto room = static_cast<unsigned __int128>(INT64_MAX) - total;
    if (number > room / unit->nanos) {
      return error(
          "number is too large or cannot be represented without a lack of precision "
          "(values below 1ns are not supported)");
    }
    total += number * unit->nanos;
    any = true;
  }
  if (!any) return error("value was empty");
  return nanoseconds(static_cast<int64_t>(total));
}

Result<std::optional<CleanupOptions>> auto_cleanup_options(const Dataset& dataset,
                                                           const table::Manifest& manifest) {
  const std::string* interval_text = setting(manifest, "torvo.auto_cleanup.interval");
  if (!interval_text) return std::optional<CleanupOptions>();
  TRY_ASSIGN(uint64_t interval, parse_u64_setting("torvo.auto_cleanup.interval", *interval_text));
  if (interval != 0 && manifest.version % interval != 0) return std::optional<CleanupOptions>();
  CleanupOptions options;
  if (const auto* text = setting(manifest, "torvo.auto_cleanup.older_than")) {
    TRY_ASSIGN(auto age, parse_duration(*text));
    auto now = Clock::now();
    auto span = std::chrono::duration_cast<Clock::duration>(age);
    // Never before the clock's earliest time.
    options.cutoff_time = span > now.time_since_epoch() ? Clock::time_point() : now - span;
  }
  if (const auto* text = setting(manifest, "torvo.auto_cleanup.retain_versions")) {
    TRY_ASSIGN(uint64_t n, parse_u64_setting("torvo.auto_cleanup.retain_versions", *text));
    TRY_ASSIGN(options.cutoff_version, cutoff_for_retained_versions(dataset, n));
  }
  if (const auto* text = setting(manifest, "torvo.auto_cleanup.referenced_branch")) {
    if (*text == "true") {
      options.include_referenced_branches = true;
    } else if (*text == "false") {
      options.include_referenced_branches = false;
    } else {
      return fail(TorvoError::cleanup(
          "Error encountered while parsing torvo.auto_cleanup.referenced_branch as bool: "
          "provided string was not `true` or `false`"));
    }
  }
  if (const auto* text = setting(manifest, "torvo.auto_cleanup.delete_rate_limit")) {
    TRY_ASSIGN(uint64_t limit, parse_u64_setting("torvo.auto_cleanup.delete_rate_limit", *text));
    TRY(options.set_delete_rate_limit(limit));
  }
  return std::optional<CleanupOptions>(options);
}

void auto_cleanup_hook(const Dataset& dataset) { auto_cleanup_hook(dataset, dataset.manifest()); }

void auto_cleanup_hook(const Dataset& dataset, const table::Manifest& manifest) {
  auto options = auto_cleanup_options(dataset, manifest);
  if (!options || !*options) return;
  (void)cleanup_old_versions(dataset, **options);
}

}  // namespace torvo
