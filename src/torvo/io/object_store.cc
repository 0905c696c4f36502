/*
 * Gives the engine one handle for reading, writing, copying, listing and deleting objects, and
 * decides per call whether to work on the disk's files or through the client in `inner`. Where
 * local_files() holds, open_reader, writers, copies, directory making and tree removal go straight
 * to the disk, while heads, single deletes and listings use `inner` either way. Writers are handed
 * the watches that cover their path, and copy() records into the same set. Returned streams own
 * their state through shared_ptr and keep no pointer to the handle. Client errors become engine
 * errors on the way out.
 */
#include "torvo/io/object_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/ascii.h"
#include "torvo/io/guarded_store.h"
#include "torvo/io/local_fs_store.h"
#include "torvo/io/local_reader.h"
#include "torvo/io/local_writer.h"
#include "torvo/io/write_watch.h"
#include "torvo/io/object_reader.h"
#include "torvo/io/object_writer.h"
#include "torvo/io/providers.h"
#include "torvo/io/registry.h"
#include "torvo/io/settings.h"
#include "torvo/io/tracking_store.h"

namespace torvo::io {

// The result is an IO error whatever the client error's kind was, so code that must tell a missing
// object apart has to test the kind before calling this, as copy() and exists() do.
TorvoError io_error(ClientError error, Location loc) {
  return TorvoError::io(box_error(std::move(error)), loc);
}

// Only the text survives the crossing: a NotFound from the source given to remove_stream() becomes
// generic here and would come back through io_error() as an IO error.
ClientError to_client_error(const TorvoError& error) {
  return ClientError::generic("N/A", error.to_string());
}

std::uint64_t download_retry_count_from_options(const StorageOptions& options) {
  for (const auto& [key, value] : options) {
    if (!base::ascii_iequals(key, "download_retry_count")) continue;
    // The first matching key decides, even when its value is malformed. "7" gives 7, "x" gives 3,
    // and "0" stays 0, which allows no second get for a lost body.
    return parse_unsigned(value).value_or(3);
  }
  return 3;
}

std::optional<StorageOptions> ObjectStoreParams::initial_storage_options() const {
  if (!storage_options_accessor) return std::nullopt;
  return storage_options_accessor->initial_options();
}

bool operator==(const ObjectStoreParams& a, const ObjectStoreParams& b) {
  if (a.block_size != b.block_size) return false;
  // Presence is compared first, so that the next test may dereference both sides once `a` is known
  // to hold a store.
  if (a.object_store.has_value() != b.object_store.has_value()) return false;
  if (a.object_store && (a.object_store->first != b.object_store->first ||
                         a.object_store->second.to_string() != b.object_store->second.to_string()))
    return false;
  if (a.s3_credentials_refresh_offset != b.s3_credentials_refresh_offset) return false;
  if (a.object_store_wrapper != b.object_store_wrapper) return false;
  // Both null or both set from here on; without this the identity() calls below could go through a
  // null accessor.
  if ((a.storage_options_accessor == nullptr) != (b.storage_options_accessor == nullptr))
    return false;
  if (a.storage_options_accessor &&
      a.storage_options_accessor->identity() != b.storage_options_accessor->identity())
    return false;
  return a.use_constant_size_upload_parts == b.use_constant_size_upload_parts &&
         a.list_is_lexically_ordered == b.list_is_lexically_ordered;
}

// Builds `inner` from the inside out: the guard, then the caller's wrapper, then the tracking
// layer, which therefore counts requests as the engine issues them, before the wrapper sees them.
// `on_local_disk` keeps its default of false, so even a "file" URL takes the client path here.
Result<std::shared_ptr<ObjectStore>> ObjectStore::create(
    std::shared_ptr<ClientStore> store, const Url& url, std::optional<std::uint64_t> block_size,
    std::shared_ptr<ObjectStoreWrapper> wrapper, bool use_constant_size_upload_parts,
    bool list_is_lexically_ordered, std::uint64_t download_retry_count) {
  auto handle = std::make_shared<ObjectStore>();
  handle->scheme = url.scheme;
  // With no size given, "file" gets 4096 and other schemes 65536. The value is also the limit up
  // to which open_reader_with_size() fetches an object whole.
  handle->block_size = block_size.value_or(url.scheme == "file" ? 4096 : 65536);
  auto registry = ObjectStoreRegistry::default_registry();
  if (auto provider = registry->get_provider(url.scheme)) {
    TRY_ASSIGN(handle->store_prefix, provider->store_prefix_for_url(url, std::nullopt));
  } else {
    // An unregistered scheme still gets a prefix: scheme "foo" with authority "bucket" gives
    // "foo$bucket".
    handle->store_prefix = url.scheme + "$" + url.authority();
  }
  // The caller's client and what its wrapper makes of it are called behind the guard.
  store = guard_client_store(std::move(store));
  if (wrapper) {
    // The wrapper is passed the store prefix, so the prefix has to be settled before this step.
    TRY_ASSIGN(store, wrap_by_caller(*wrapper, handle->store_prefix, std::move(store)));
  }
  handle->inner = std::make_shared<IoTrackingStore>(std::move(store), handle->io_tracker);
  // A malformed setting fails create() here, whereas local() and memory() have no way to report it
  // and take the default.
  TRY_ASSIGN(handle->max_iop_size, io::max_iop_size());
  handle->io_parallelism_default = 64;
  handle->use_constant_size_upload_parts = use_constant_size_upload_parts;
  handle->list_is_lexically_ordered = list_is_lexically_ordered;
  handle->download_retry_count = download_retry_count;
  return handle;
}

std::shared_ptr<ObjectStore> ObjectStore::local() { return scratch_store(false); }

std::shared_ptr<ObjectStore> ObjectStore::memory() { return scratch_store(true); }

Result<std::uint64_t> ObjectStore::io_parallelism() const {
  TRY_ASSIGN(auto override, io_threads_override());
  // As for the variable: a store set to 0 concurrent reads would never start one.
  return std::max<std::uint64_t>(override.value_or(io_parallelism_default), 1);
}

std::string ObjectStore::debug_string() const {
  // Shows the parallelism field without the environment override, so printing cannot fail on a
  // malformed variable. Doubled braces print as single ones.
  return fmt::format(
      "ObjectStore {{ inner: {}, scheme: \"{}\", block_size: {}, max_iop_size: {}, "
      "use_constant_size_upload_parts: {}, list_is_lexically_ordered: {}, io_parallelism: {}, "
      "download_retry_count: {}, io_tracker: {}, store_prefix: \"{}\" }}",
      inner->debug_string(), scheme, block_size, max_iop_size, use_constant_size_upload_parts,
      list_is_lexically_ordered, io_parallelism_default, download_retry_count,
      io_tracker.debug_string(), store_prefix);
}

Result<std::shared_ptr<RangeReader>> ObjectStore::open_reader(const ObjectPath& path) const {
  // The local reader opens its file now, so a missing file fails this call with NotFound. The
  // client reader sends nothing yet, and a missing object shows at its first size or read.
  if (local_files()) return LocalObjectReader::open(path, block_size, std::nullopt, io_tracker);
  return std::shared_ptr<RangeReader>(std::make_shared<CloudObjectReader>(
      inner, path, block_size, std::nullopt, download_retry_count));
}

Result<std::shared_ptr<RangeReader>> ObjectStore::open_reader_with_size(const ObjectPath& path,
                                                                        std::uint64_t size) const {
  // Tested before the local case, so small local files go through `inner` too. With a block size
  // of 4096, a size of 4096 takes this branch and 4097 does not. Nothing is opened here and the
  // given size is taken on trust, so a missing object fails at the first read.
  if (block_size >= size) {
    return std::shared_ptr<RangeReader>(
        std::make_shared<SmallReader>(inner, path, download_retry_count, size, local_files()));
  }
  if (local_files()) return LocalObjectReader::open(path, block_size, size, io_tracker);
  return std::shared_ptr<RangeReader>(
      std::make_shared<CloudObjectReader>(inner, path, block_size, size, download_retry_count));
}

Result<std::unique_ptr<PositionedWriter>> ObjectStore::create_writer(const ObjectPath& path) const {
  std::unique_ptr<PositionedWriter> writer;
  if (local_files()) {
    TRY_ASSIGN(writer, LocalWriter::create(path, io_tracker));
  } else {
    TRY_ASSIGN(writer, ObjectWriter::create(*this, path));
  }
  // The covering watches are looked up when the writer is made, not when it finishes; a watch
  // opened later is not among those handed over.
  return recording_writer(std::move(writer), path, write_watches->covering(path));
}

Result<std::unique_ptr<PositionedWriter>> ObjectStore::create_new_writer(
    const ObjectPath& path) const {
  // create_writer() already adds the recording layer, so its result is returned as it is; wrapping
  // it again would record the object twice.
  if (!local_files()) return create_writer(path);
  TRY_ASSIGN(auto writer, LocalWriter::create_in_place(path, io_tracker));
  return recording_writer(std::move(writer), path, write_watches->covering(path));
}

namespace {

// Takes the creation result unopened, so put() and put_new() share one path for a writer that
// could not be made. If writing fails, the writer is dropped without shutdown and the object is
// never finished.
Result<WriteResult> write_whole(Result<std::unique_ptr<PositionedWriter>> made,
                                std::span<const std::uint8_t> content) {
  TRY_ASSIGN(auto writer, std::move(made));
  auto written = write_all(*writer, content);
  if (!written) return fail(TorvoError::io(box_error(std::move(written).error())));
  return writer->shutdown();
}

}  // namespace

Result<WriteResult> ObjectStore::put(const ObjectPath& path,
                                     std::span<const std::uint8_t> content) const {
  return write_whole(create_writer(path), content);
}

Result<WriteResult> ObjectStore::put_new(const ObjectPath& path,
                                         std::span<const std::uint8_t> content) const {
  return write_whole(create_new_writer(path), content);
}

Result<void> ObjectStore::make_directories(const ObjectPath& dir,
                                           std::span<const std::string_view> children) const {
  if (!local_files()) return {};
  const std::string parent = local_file_path(dir);
  // The parent is made even when `children` is empty. The first failure ends the call, and
  // directories made before it stay.
  if (auto ec = io::make_directories(parent)) return fail(TorvoError::from_io(ec));
  for (std::string_view child : children) {
    if (auto ec = io::make_directories(parent + '/' + std::string(child))) {
      return fail(TorvoError::from_io(ec));
    }
  }
  return {};
}

Result<void> ObjectStore::delete_object(const ObjectPath& path) const {
  // The watches are not told: an object recorded as written stays recorded after its deletion
  // until it is forgotten there.
  auto r = inner->delete_object(path);
  if (!r) return fail(io_error(std::move(r).error()));
  return {};
}

Result<void> ObjectStore::copy(const ObjectPath& from, const ObjectPath& to) const {
  if (local_files()) {
    TRY(copy_local_file(from, to));
  } else if (auto r = inner->copy(from, to); !r) {
    // A missing source is NotFound naming it, as a local copy reports it.
    if (r.error().kind == ClientError::Kind::kNotFound) {
      return fail(TorvoError::not_found(from.as_str()));
    }
    return fail(io_error(std::move(r).error()));
  }
  // The size costs a further head request, so it is asked for only when some watch covers the
  // target. The copy is already in place by then, so an error from this step does not mean that
  // nothing was copied.
  if (!write_watches->covering(to).empty()) {
    TRY_ASSIGN(std::uint64_t copied, size(to));
    write_watches->record(to, copied);
  }
  return {};
}

Result<bool> ObjectStore::exists(const ObjectPath& path) const {
  auto r = inner->head(path);
  if (r) return true;
  if (r.error().kind == ClientError::Kind::kNotFound) return false;
  return fail(io_error(std::move(r).error()));
}

Result<std::uint64_t> ObjectStore::size(const ObjectPath& path) const {
  auto r = inner->head(path);
  // A missing object is an IO error here, unlike in exists() and copy().
  if (!r) return fail(io_error(std::move(r).error()));
  return r->size;
}

Result<Bytes> ObjectStore::read_one_all(const ObjectPath& path) const {
  // For a missing object the error kind depends on the store: NotFound from opening a local file,
  // IO from the failed read through a client.
  TRY_ASSIGN(auto reader, open_reader(path));
  auto bytes = reader->read_all();
  if (!bytes) return fail(io_error(std::move(bytes).error()));
  return std::move(*bytes);
}

Result<std::vector<std::string>> ObjectStore::list_dir(const ObjectPath& dir) const {
  auto r = inner->list_with_delimiter(dir);
  if (!r) return fail(io_error(std::move(r).error()));
  std::vector<std::string> names;
  // Names are last path segments and are not sorted across the two groups: with root/b.txt,
  // root/a/x and root/c/copy, listing root puts "a" and "c" before "b.txt".
  for (const auto& p : r->common_prefixes) names.emplace_back(p.filename());
  for (const auto& m : r->objects) names.emplace_back(m.location.filename());
  return names;
}

namespace {

bool retryable(const ClientError& e) {
  using K = ClientError::Kind;
  // Lists the kinds for which asking again is pointless; any other kind counts as transient.
  return e.kind != K::kNotFound && e.kind != K::kInvalidPath && e.kind != K::kNotSupported &&
         e.kind != K::kNotImplemented;
}

}  // namespace

Stream<Result<ObjectMeta>> ObjectStore::list(const std::optional<ObjectPath>& prefix) const {
  struct State {
    std::optional<ObjectPath> prefix;
    std::optional<ObjectPath> last;
    // Kept so that a retry can start a new listing even after the handle is gone.
    std::shared_ptr<ClientStore> store;
    MetaStream current;
    int retries = 0;
  };
  auto state = std::make_shared<State>();
  state->prefix = prefix;
  state->store = inner;
  state->current = inner->list(prefix);
  return Stream<Result<ObjectMeta>>([state]() -> std::optional<Result<ObjectMeta>> {
    while (true) {
      auto item = state->current.next();
      if (!item) return std::nullopt;
      if (item->has_value()) {
        // Must be noted before the next line moves the item away; a retry resumes from this path.
        state->last = (*item)->location;
        return Result<ObjectMeta>(std::move(**item));
      }
      ClientError error = std::move(*item).error();
      // With six failures in a row, five are retried at once without a pause and the sixth is
      // delivered.
      if (!retryable(error) || state->retries >= 5)
        return Result<ObjectMeta>(fail(io_error(std::move(error))));
      ++state->retries;  // never reset: one listing retries at most 5 times in all
      // After d/1 to d/3 were delivered, the new listing starts past d/3 and goes on with d/4, so
      // nothing repeats. If nothing was delivered yet, it starts from the beginning.
      state->current = state->last ? state->store->list_with_offset(state->prefix, *state->last)
                                   : state->store->list(state->prefix);
    }
  });
}

Result<void> ObjectStore::remove_dir_all(const ObjectPath& dir) const {
  if (local_files()) return remove_local_dir(dir);
  auto listing = std::make_shared<MetaStream>(inner->list(dir));
  PathStream paths([listing]() -> std::optional<ClientResult<ObjectPath>> {
    auto item = listing->next();
    if (!item) return std::nullopt;
    // A listing failure travels through the delete stream and surfaces in the loop below.
    if (!item->has_value())
      return ClientResult<ObjectPath>(std::unexpected(std::move(*item).error()));
    return ClientResult<ObjectPath>(std::move((*item)->location));
  });
  auto deleted = inner->delete_stream(std::move(paths));
  // The deleted paths are not needed, but failures show only in the items, so the stream is
  // drained. The first error returns at once, and objects deleted before it stay deleted.
  while (auto item = deleted.next()) {
    if (!item->has_value()) return fail(io_error(std::move(*item).error()));
  }
  // A local store reached through the object-store client deletes the files but not their
  // directories: the tree goes as under "file", a missing one NotFound as there.
  if (on_local_disk && scheme == "file-object-store") return remove_local_dir(dir);
  return {};
}

Stream<Result<ObjectPath>> ObjectStore::remove_stream(Stream<Result<ObjectPath>> paths) const {
  auto source = std::make_shared<Stream<Result<ObjectPath>>>(std::move(paths));
  // Adapts the engine's stream to the client's error type; the second lambda below converts the
  // results back.
  PathStream client_paths([source]() -> std::optional<ClientResult<ObjectPath>> {
    auto item = source->next();
    if (!item) return std::nullopt;
    if (!item->has_value())
      return ClientResult<ObjectPath>(std::unexpected(to_client_error(item->error())));
    return ClientResult<ObjectPath>(std::move(**item));
  });
  auto deleted = std::make_shared<PathStream>(inner->delete_stream(std::move(client_paths)));
  return Stream<Result<ObjectPath>>([deleted]() -> std::optional<Result<ObjectPath>> {
    auto item = deleted->next();
    if (!item) return std::nullopt;
    if (!item->has_value()) return Result<ObjectPath>(fail(io_error(std::move(*item).error())));
    return Result<ObjectPath>(std::move(**item));
  });
}

Stream<Result<ObjectMeta>> ObjectStore::list_all_modified_until(
    const ObjectPath& dir, std::optional<std::chrono::system_clock::time_point> until) const {
  auto listing = std::make_shared<MetaStream>(inner->list(dir));
  return Stream<Result<ObjectMeta>>([listing, until]() -> std::optional<Result<ObjectMeta>> {
    // Skips newer objects within one pull, since returning nullopt for them would end the stream
    // early. Unlike list(), a listing error is delivered at once, with no retry.
    while (auto item = listing->next()) {
      if (!item->has_value()) return Result<ObjectMeta>(fail(io_error(std::move(*item).error())));
      // An object modified exactly at `until` is kept.
      if (until && (*item)->last_modified > *until) continue;
      return Result<ObjectMeta>(std::move(**item));
    }
    return std::nullopt;
  });
}

}  // namespace torvo::io
