// ObjectStore: the handle through which the engine reaches storage. It wraps one client store
// (local disk, memory, or a caller's store) with the I/O settings that readers, writers and the
// scan scheduler take from it, and the store's I/O totals. Immutable after construction and
// shared by std::shared_ptr; copying it shares the client store and the totals.
//
//   auto store = ObjectStore::local();
//   TRY_ASSIGN(auto reader, store->open_reader(path));
//   TRY_ASSIGN(auto writer, store->create_writer(path));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/io/client_store.h"
#include "torvo/io/io_tracker.h"
#include "torvo/io/storage_options.h"
#include "torvo/io/traits.h"
#include "torvo/io/url.h"

namespace torvo::io {

// A caller's wrapper around a client store; it gets the store prefix and the store to wrap.
class ObjectStoreWrapper {
 public:
  virtual ~ObjectStoreWrapper() = default;
  virtual std::shared_ptr<ClientStore> wrap(const std::string& store_prefix,
                                            std::shared_ptr<ClientStore> store) = 0;
};

struct ObjectStoreParams {
  std::optional<std::uint64_t> block_size;
  // A caller-supplied client store and the URL it serves.
  std::optional<std::pair<std::shared_ptr<ClientStore>, Url>> object_store;
  std::chrono::nanoseconds s3_credentials_refresh_offset = std::chrono::seconds(60);
  std::shared_ptr<ObjectStoreWrapper> object_store_wrapper;
  std::shared_ptr<StorageOptionsAccessor> storage_options_accessor;
  bool use_constant_size_upload_parts = false;
  std::optional<bool> list_is_lexically_ordered;

  // The accessor's initial options, or none.
  std::optional<StorageOptions> initial_storage_options() const;
  // Block sizes, store identity + URL text, refresh offsets, wrapper identity, accessor
  // identity texts and the two flags, in that order.
  friend bool operator==(const ObjectStoreParams& a, const ObjectStoreParams& b);
};

class WriteWatches;
// A new set of watches (write_watch.h), for each handle made anew.
std::shared_ptr<WriteWatches> new_write_watches();

class ObjectStore {
 public:
  std::shared_ptr<ClientStore> inner;
  std::string scheme;
  std::uint64_t block_size = 4096;
  std::uint64_t max_iop_size = 16 * 1024 * 1024;
  bool use_constant_size_upload_parts = false;
  bool list_is_lexically_ordered = false;
  std::uint64_t io_parallelism_default = 8;  // the field; io_parallelism() applies the override
  std::uint64_t download_retry_count = 3;
  IOTracker io_tracker;
  std::string store_prefix;
  // Shared by the copies of this handle, as the totals are: what writers finish or copy under a
  // watched directory is recorded there, whichever copy they write through.
  std::shared_ptr<WriteWatches> write_watches = new_write_watches();
  // Set only where the client is this system's own over the local file system, rooted at its
  // root, so that an object's file is "/" + its path. Only then may files be opened, listed,
  // locked or stat'ed on the disk directly, past the client. A client the caller hands over is
  // never taken for one, whatever the scheme of its URL: the objects are wherever it keeps them.
  bool on_local_disk = false;

  // The local fast paths: a "file" location whose objects are the disk's files.
  bool local_files() const { return on_local_disk && scheme == "file"; }

  // --- Construction (registry.h has the registry and location resolution). ---
  // A handle around a caller's client store; see ObjectStoreRegistry for the prefix rule.
  // Stands for the engine's `ObjectStore::new` (a C++ keyword).
  static Result<std::shared_ptr<ObjectStore>> create(
      std::shared_ptr<ClientStore> store, const Url& url, std::optional<std::uint64_t> block_size,
      std::shared_ptr<ObjectStoreWrapper> wrapper, bool use_constant_size_upload_parts,
      bool list_is_lexically_ordered, std::uint64_t download_retry_count);
  // The local file system ("file:///"), unwrapped.
  static std::shared_ptr<ObjectStore> local();
  // A new, empty in-memory store ("memory:///"), unwrapped.
  static std::shared_ptr<ObjectStore> memory();

  // TORVO_IO_THREADS when set, else the store's own parallelism. A malformed value is an error.
  Result<std::uint64_t> io_parallelism() const;
  IoStats io_stats() const { return io_tracker.stats(); }
  std::string debug_string() const;

  // --- Operations. ---
  Result<std::shared_ptr<RangeReader>> open_reader(const ObjectPath& path) const;
  // A small object (size <= block_size) is read whole once, whatever the scheme.
  Result<std::shared_ptr<RangeReader>> open_reader_with_size(const ObjectPath& path,
                                                             std::uint64_t size) const;
  Result<std::unique_ptr<PositionedWriter>> create_writer(const ObjectPath& path) const;
  Result<WriteResult> put(const ObjectPath& path, std::span<const std::uint8_t> content) const;
  // The same for an object under a fresh name (a new uuid) that nothing reads before a commit
  // names it: a local store writes it at its path directly, not through a renamed temporary
  // file (a path already there is replaced as above). Other stores write it as above.
  Result<std::unique_ptr<PositionedWriter>> create_new_writer(const ObjectPath& path) const;
  Result<WriteResult> put_new(const ObjectPath& path, std::span<const std::uint8_t> content) const;
  // Makes the directory `dir` (with its missing parents) and then each of `children` in it,
  // where the store has directories (a local one); elsewhere nothing. For a writer about to
  // write into several directories it knows are new: each write would otherwise find its
  // directory missing first and make it then. An existing directory is no error.
  Result<void> make_directories(const ObjectPath& dir,
                                std::span<const std::string_view> children) const;
  [[nodiscard]] Result<void> delete_object(const ObjectPath& path) const;
  [[nodiscard]] Result<void> copy(const ObjectPath& from, const ObjectPath& to) const;
  // False for a missing object; other failures are errors.
  Result<bool> exists(const ObjectPath& path) const;
  Result<std::uint64_t> size(const ObjectPath& path) const;
  Result<Bytes> read_one_all(const ObjectPath& path) const;
  // Names of the sub-directories, then of the objects, directly under `dir`.
  Result<std::vector<std::string>> list_dir(const ObjectPath& dir) const;
  // Every object under `prefix`; transient listing failures are retried (at most 5 in all),
  // resuming after the last object delivered.
  Stream<Result<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) const;
  [[nodiscard]] Result<void> remove_dir_all(const ObjectPath& dir) const;
  Stream<Result<ObjectPath>> remove_stream(Stream<Result<ObjectPath>> paths) const;
  // Objects under `dir`, with `until` only those last modified at or before it.
  Stream<Result<ObjectMeta>> list_all_modified_until(
      const ObjectPath& dir, std::optional<std::chrono::system_clock::time_point> until) const;
};

// Client errors become IO errors (with the client error as source).
TorvoError io_error(ClientError error, Location loc = Location::current());
// An engine error travelling through the client interface: generic, store "N/A".
ClientError to_client_error(const TorvoError& error);
// Number of download retries the options ask for ("download_retry_count", ASCII case ignored);
// 3 when absent or malformed.
std::uint64_t download_retry_count_from_options(const StorageOptions& options);

}  // namespace torvo::io
