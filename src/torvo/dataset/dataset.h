// Session and Dataset: a handle on one version of one table.
//
//   auto session = Session::make_default();
//   TRY_ASSIGN(auto ds, Dataset::open("/data/t", {.session = session}));         // latest
//   TRY_ASSIGN(auto v2, ds->checkout_version(2));
//   TRY_ASSIGN(auto gold, ds->checkout_tag("gold"));
//   TRY_ASSIGN(auto exp, ds->checkout_branch("exp", std::nullopt));
//   TRY_ASSIGN(auto batch, ds->read_all({"id"}, {.with_row_id = true}));
//
// A handle is immutable and shared; every other version is a new handle. Sessions hold the
// caches that every handle opened through them shares (keys set apart by table URI).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/core/debug_text.h"
#include "torvo/core/deletion_vector.h"
#include "torvo/core/error.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/registry.h"
#include "torvo/table/commit.h"
#include "torvo/table/manifest.h"
#include "torvo/table/naming.h"
#include "torvo/table/row_id_index.h"
#include "torvo/table/row_ids.h"

namespace torvo {

// A version's transaction as a metadata-cache value ("txn/<version>"): its message, or the bytes
// of a stored one already checked (table::plain_transaction), parsed when asked for.
struct CachedTransaction {
  std::variant<table::pb::Transaction, std::string> transaction;

  Result<table::pb::Transaction> message() const;
  // The encoded size stands for what the message holds beyond itself: measuring its memory
  // exactly goes through reflection, whose first use in a process costs milliseconds.
  uint64_t deep_size_within(DeepSizeContext&) const {
    if (const auto* bytes = std::get_if<std::string>(&transaction)) return bytes->size();
    return std::get<table::pb::Transaction>(transaction).ByteSizeLong();
  }
};

// An index kind a caller brings to a session rather than one the engine builds in. The session
// only keeps it under its name; the index code that asks for a kind by name decides what it
// needs of the extension.
class IndexExtension {
 public:
  virtual ~IndexExtension() = default;
};

class Session {
 public:
  static constexpr uint64_t kDefaultIndexCacheBytes = 6ull << 30;
  static constexpr uint64_t kDefaultMetadataCacheBytes = 1ull << 30;

  Session(uint64_t index_cache_bytes, uint64_t file_metadata_cache_bytes,
          std::shared_ptr<io::ObjectStoreRegistry> registry);
  static std::shared_ptr<Session> make_default();

  const TorvoCache& index_cache() const { return index_cache_; }
  const TorvoCache& file_metadata_cache() const { return file_metadata_cache_; }
  const std::shared_ptr<io::ObjectStoreRegistry>& registry() const { return registry_; }

  // Registers `extension` under `name`, replacing what the name held; the session keeps it for
  // as long as it lives. Safe while other threads read the session.
  void register_index_extension(std::string name, std::shared_ptr<const IndexExtension> extension);
  // The extension registered under `name` (compared byte for byte), or null.
  std::shared_ptr<const IndexExtension> index_extension(std::string_view name) const;
  // The registered names, in byte order.
  std::vector<std::string> index_extension_names() const;

  // Entries in both caches, plus the registered index extensions.
  uint64_t cache_num_items() const;
  // Session { index_cache: IndexCache(items=3), file_metadata_cache: TorvoCache(items=2,
  // size_bytes=640), index_extensions: ["ext"] }
  std::string debug_string() const;
  DebugValue debug_value() const;

 private:
  TorvoCache index_cache_;
  TorvoCache file_metadata_cache_;
  // Guards index_extensions_ only; taken with no other lock held.
  mutable std::mutex extensions_mutex_;
  // Ordered by name, so the debug text lists the names the same way every time.
  std::map<std::string, std::shared_ptr<const IndexExtension>, std::less<>> index_extensions_;
  std::shared_ptr<io::ObjectStoreRegistry> registry_;
};

// Where one branch of a table lives: the root for the main branch, "<root>/tree/<name>" else.
struct BranchLocation {
  io::ObjectPath path;
  std::string uri;
  std::optional<std::string> branch;

  // The main branch's location of the table this branch belongs to.
  Result<BranchLocation> root_location() const;
  // The location of `branch` (absent or "main": the root).
  Result<BranchLocation> resolve(const std::optional<std::string>& branch) const;
};

struct OpenOptions {
  // Absent: a new session with caches of these sizes.
  std::shared_ptr<Session> session;
  uint64_t index_cache_bytes = Session::kDefaultIndexCacheBytes;
  uint64_t metadata_cache_bytes = Session::kDefaultMetadataCacheBytes;
  // The version to open: a number, a tag, or a branch with an optional number (the latest
  // when none is set). The table's root is opened first; a branch, and a tag on one, is reached
  // from it by a checkout. A tag that cannot be read before the open is read again after it,
  // and only that read's failure is reported.
  std::optional<uint64_t> version;
  std::optional<std::string> tag;
  std::optional<std::string> branch;
  std::optional<io::ObjectStoreParams> store_params;
  // Storage options over those of the store parameters' accessor (equal keys: these win).
  std::optional<io::StorageOptions> storage_options;
  std::optional<file::FileReaderOptions> reader_options;
  // A manifest already read: opened as it is, at its own version (only its location is looked
  // up; nothing is read or cached for it).
  std::shared_ptr<const table::Manifest> manifest;
  // The handler that finds and commits the table's versions; unset, the location's scheme
  // chooses it.
  std::shared_ptr<const table::CommitHandler> commit_handler;

  OpenOptions set_session(std::shared_ptr<Session> s) && {
    session = std::move(s);
    return std::move(*this);
  }
  // Opens version `n` of the main branch, whatever version, tag or branch was chosen before.
  OpenOptions set_version_number(uint64_t n) && {
    version = n;
    tag.reset();
    branch.reset();
    return std::move(*this);
  }
};

// System columns and deletion handling of a read.
struct ReadOptions {
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_row_offset = false;
  // Per row, the version that last updated it and the one that created it (1 where unrecorded).
  bool with_row_last_updated_at_version = false;
  bool with_row_created_at_version = false;
  uint32_t batch_size = 8192;
};

// A handle never changes once made and is passed around shared, so a copy of it is the shared
// pointer itself, and a handle on another manifest of the same table is made from its Parts:
// neither needs an operation of its own. The store of tags and branches is not kept either;
// each asks for current_branch_location(), a few fields copied.
class Dataset : public std::enable_shared_from_this<Dataset> {
 public:
  struct Parts {
    std::shared_ptr<io::ObjectStore> store;
    io::ObjectPath base;
    std::string uri;
    std::shared_ptr<const table::Manifest> manifest;
    table::ManifestLocation location;
    std::shared_ptr<Session> session;
    std::shared_ptr<const table::CommitHandler> commit_handler;
    std::optional<file::FileReaderOptions> reader_options;
    std::optional<io::ObjectStoreParams> store_params;
  };
  explicit Dataset(Parts parts);

  // Opens the latest version, or the version / tag / branch the options name. A missing
  // requested version is "version N not found".
  // One call with one record of options, rather than a builder filled step by step: every
  // setting is a plain field the caller sets before the call, an absent one keeps its default,
  // and the read settings are fields of the same record, so there is nothing a builder would
  // hold between its steps.
  static Result<std::shared_ptr<Dataset>> open(std::string_view uri, OpenOptions options = {});
  // Same, on a store already at hand; `base` is the table's directory in it.
  static Result<std::shared_ptr<Dataset>> open_in(std::shared_ptr<io::ObjectStore> store,
                                                  io::ObjectPath base, std::string uri,
                                                  OpenOptions options = {});

  // Reads and checks one manifest file, through the session's manifest cache.
  static Result<std::shared_ptr<const table::Manifest>> load_manifest(
      const io::ObjectStore& store, const table::ManifestLocation& location, const std::string& uri,
      const Session& session);

  // Another version of this table; absent version: the latest. Absent branch: the main branch.
  Result<std::shared_ptr<Dataset>> checkout(std::optional<uint64_t> version,
                                            const std::optional<std::string>& branch) const;
  Result<std::shared_ptr<Dataset>> checkout_version(uint64_t version) const;
  Result<std::shared_ptr<Dataset>> checkout_tag(const std::string& tag) const;
  // A new handle on the latest manifest rather than this one moved to it: a dataset handle is
  // shared and never changes under its holders (a scan keeps reading the version it began on),
  // and the latest manifest is read by checkout with no version, so no separate load is kept.
  Result<std::shared_ptr<Dataset>> checkout_latest() const;
  // The same table, branch and settings standing on another manifest of this branch.
  std::shared_ptr<Dataset> with_manifest(std::shared_ptr<const table::Manifest> manifest,
                                         table::ManifestLocation location) const;
  // The newest version number of this branch; reads no manifest.
  Result<uint64_t> resolve_latest_version() const;

  // Every version of this branch, ascending, by location: the summaries of their manifests are
  // read by those that want them (commit::version_infos), so a listing that needs only the
  // versions (cleanup's survey, a checkout) reads no manifest.
  Result<std::vector<table::ManifestLocation>> versions() const;

  uint64_t version() const { return manifest_->version; }
  // Dataset { uri: "mem://t", base: "t", version: 3, cache_num_items: 5 }
  std::string debug_string() const;
  const table::Manifest& manifest() const { return *manifest_; }
  std::shared_ptr<const table::Manifest> manifest_ptr() const { return manifest_; }
  const table::ManifestLocation& location() const { return location_; }
  const std::shared_ptr<io::ObjectStore>& store() const { return store_; }
  const io::ObjectPath& base() const { return base_; }
  const std::string& uri() const { return uri_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  // The handler the table was opened with: the caller's own object when one was given.
  const std::shared_ptr<const table::CommitHandler>& commit_handler() const {
    return commit_handler_;
  }
  // The same handler as the engine calls it: a caller's handler behind a guard that turns a
  // throw from any of its calls into an error of that call.
  const table::CommitHandler& guarded_commit_handler() const { return *guarded_commit_handler_; }
  const TorvoCache& metadata_cache() const { return metadata_cache_; }
  const TorvoCache& index_cache() const { return index_cache_; }
  const RoaringBitmap& fragment_bitmap() const { return fragment_bitmap_; }
  BranchLocation current_branch_location() const;
  // The lineage of this handle's branch (empty on the main branch, which reads nothing): its
  // branch file's version mapping.
  Result<std::vector<std::pair<uint64_t, std::string>>> branch_identifier() const;
  const std::optional<io::ObjectStoreParams>& store_params() const { return store_params_; }
  // The options its data files are read with, as opened (absent: the readers' defaults).
  const std::optional<file::FileReaderOptions>& reader_options() const { return reader_options_; }

  const table::Fragment* fragment(uint64_t id) const;
  // The directory a deletion file lies under: the table's own, or a dataset-root base path.
  Result<io::ObjectPath> deletion_file_root(const table::DeletionFile& file) const;
  // The fragment's deletions through the metadata cache; none when it has no deletion file.
  Result<std::shared_ptr<const DeletionVector>> deletion_vector(
      const table::Fragment& fragment) const;
  // The fragment's stable row ids through the metadata cache, never null. A fragment without
  // them, and a sequence whose length is not the fragment's row count, is refused.
  Result<std::shared_ptr<const table::RowIdSequence>> row_id_sequence(
      const table::Fragment& fragment) const;
  // Row id -> row address of the live rows of this version, built once per version and cached.
  // A deletion file that cannot be read fails the build; nothing is cached then.
  Result<std::shared_ptr<const table::RowIdIndex>> row_id_index() const;
  // The transaction that produced this version (from the manifest file's section, else its
  // transaction file), through the metadata cache; absent when the version records none.
  Result<std::optional<table::pb::Transaction>> read_transaction() const;
  // What opening a data file needs of this dataset.
  DatasetFiles files() const;

  // Live rows of the version (reads deletion files where counts are not recorded).
  Result<uint64_t> count_rows() const;
  // Every live row, in fragment order; `columns` empty: every column.
  Result<arrow::RecordBatch> read_all(const std::vector<std::string>& columns,
                                      const ReadOptions& options = {}) const;

 private:
  std::shared_ptr<io::ObjectStore> store_;
  io::ObjectPath base_;
  std::string uri_;
  std::shared_ptr<const table::Manifest> manifest_;
  table::ManifestLocation location_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<const table::CommitHandler> commit_handler_;
  std::shared_ptr<const table::CommitHandler> guarded_commit_handler_;
  std::optional<file::FileReaderOptions> reader_options_;
  std::optional<io::ObjectStoreParams> store_params_;
  RoaringBitmap fragment_bitmap_;
  TorvoCache index_cache_;
  TorvoCache metadata_cache_;
};

}  // namespace torvo
