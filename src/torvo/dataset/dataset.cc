#include "torvo/dataset/dataset.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/cache/object_keyed_cache.h"
#include "torvo/core/debug_text.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index_list_cache.h"
#include "torvo/dataset/refs.h"
#include "torvo/file/legacy/metadata.h"
#include "torvo/file/reading.h"
#include "torvo/table/deletion.h"
#include "torvo/table/guarded_commit.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/transaction.h"

namespace torvo {

Session::Session(uint64_t index_cache_bytes, uint64_t file_metadata_cache_bytes,
                 std::shared_ptr<io::ObjectStoreRegistry> registry)
    : index_cache_(TorvoCache::with_capacity(index_cache_bytes)),
      file_metadata_cache_(TorvoCache::with_capacity(file_metadata_cache_bytes)),
      registry_(std::move(registry)) {}

std::shared_ptr<Session> Session::make_default() {
  return std::make_shared<Session>(kDefaultIndexCacheBytes, kDefaultMetadataCacheBytes,
                                   io::ObjectStoreRegistry::new_default());
}

void Session::register_index_extension(std::string name,
                                       std::shared_ptr<const IndexExtension> extension) {
  std::lock_guard lock(extensions_mutex_);
  index_extensions_.insert_or_assign(std::move(name), std::move(extension));
}

std::shared_ptr<const IndexExtension> Session::index_extension(std::string_view name) const {
  std::lock_guard lock(extensions_mutex_);
  const auto it = index_extensions_.find(name);
  return it == index_extensions_.end() ? nullptr : it->second;
}

std::vector<std::string> Session::index_extension_names() const {
  std::lock_guard lock(extensions_mutex_);
  std::vector<std::string> names;
  names.reserve(index_extensions_.size());
  for (const auto& entry : index_extensions_) names.push_back(entry.first);
  return names;
}

uint64_t Session::cache_num_items() const {
  std::lock_guard lock(extensions_mutex_);
  return index_cache_.entry_count() + file_metadata_cache_.entry_count() +
         index_extensions_.size();
}

std::string Session::debug_string() const { return debug_value().render(false); }

DebugValue Session::debug_value() const {
  std::vector<DebugValue> names;
  for (const std::string& name : index_extension_names()) names.push_back(DebugValue::text(name));
  return DebugValue::record(
             "Session",
             {{"index_cache",
               DebugValue::atom(fmt::format("IndexCache(items={})", index_cache_.entry_count()))},
              {"file_metadata_cache",
               DebugValue::atom(fmt::format("TorvoCache(items={}, size_bytes={})",
                                            file_metadata_cache_.entry_count(),
                                            file_metadata_cache_.total_weight()))},
              {"index_extensions", DebugValue::list(std::move(names))}});
}

namespace {

std::string join_text(std::string base, std::string_view segment) {
  while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
  if (base.empty() || base.back() != '/') base.push_back('/');
  base += segment;
  return base;
}

// The text before "tree/<branch>" at the end of `text`, trailing separators removed.
Result<std::string> find_root_path(const std::string& text, const std::string& branch) {
  for (char sep : {'/', '\\'}) {
    std::string suffix = "tree" + std::string(1, sep) + branch;
    if (sep == '\\') std::replace(suffix.begin(), suffix.end(), '/', '\\');
    if (text.size() >= suffix.size() && text.ends_with(suffix)) {
      std::string root = text.substr(0, text.size() - suffix.size());
      char trailing = !root.empty() && root.back() == '/' ? '/' : '\\';
      while (!root.empty() && root.back() == trailing) root.pop_back();
      return root;
    }
  }
  return fail(TorvoError::invalid_input(
      fmt::format("Can not find the root location of branch {} by uri {}", branch, text)));
}

}  // namespace

Result<BranchLocation> BranchLocation::root_location() const {
  if (!branch) return *this;
  TRY_ASSIGN(std::string root_path, find_root_path(path.as_str(), *branch));
  TRY_ASSIGN(std::string root_uri, find_root_path(uri, *branch));
  auto parsed = io::ObjectPath::parse(root_path);
  if (!parsed) return fail(TorvoError::io(box_text(parsed.error().message)));
  return BranchLocation{*parsed, root_uri, std::nullopt};
}

Result<BranchLocation> BranchLocation::resolve(const std::optional<std::string>& wanted) const {
  if (wanted == branch) return *this;
  TRY_ASSIGN(BranchLocation root, root_location());
  if (!wanted || *wanted == "main") return root;
  std::string path_text = join_text(root.path.as_str(), "tree");
  std::string uri_text = join_text(root.uri, "tree");
  size_t start = 0;
  while (true) {
    size_t slash = wanted->find('/', start);
    std::string_view piece = std::string_view(*wanted).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    path_text = join_text(path_text, piece);
    uri_text = join_text(uri_text, piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto parsed = io::ObjectPath::parse(path_text);
  if (!parsed) return fail(TorvoError::io(box_text(parsed.error().message)));
  return BranchLocation{*parsed, uri_text, wanted};
}

Dataset::Dataset(Parts parts)
    : store_(std::move(parts.store)),
      base_(std::move(parts.base)),
      uri_(std::move(parts.uri)),
      manifest_(std::move(parts.manifest)),
      location_(std::move(parts.location)),
      session_(std::move(parts.session)),
      commit_handler_(std::move(parts.commit_handler)),
      guarded_commit_handler_(table::guard_commit_handler(commit_handler_)),
      reader_options_(std::move(parts.reader_options)),
      store_params_(std::move(parts.store_params)),
      index_cache_(session_->index_cache().with_key_prefix(uri_)),
      metadata_cache_(session_->file_metadata_cache().with_key_prefix(uri_)) {
  for (const auto& f : *manifest_->fragments) {
    fragment_bitmap_.add(static_cast<uint32_t>(f.id));
  }
}

Result<std::shared_ptr<const table::Manifest>> Dataset::load_manifest(
    const io::ObjectStore& store, const table::ManifestLocation& location, const std::string& uri,
    const Session& session) {
  TorvoCache cache = session.file_metadata_cache().with_key_prefix(uri);
  // Every load keeps the manifest it read, a checkout's too: a handle opened again on the same
  // version through this session then costs no read. Only a location with an e-tag identifies
  // the file's content; without one the key carries the path's version only, which a table
  // never rewrites.
  // One get-or-insert, not a get then an insert: opens of one version at once share one read.
  ManifestKey key{location.version, location.e_tag};
  auto loaded = cache.get_or_insert_keyed(key, [&]() -> Result<table::Manifest> {
    auto read = table::read_manifest_with_tail(store, location.path, location.size);
    if (!read) {
      const auto& err = read.error();
      const auto* client = unbox<io::ClientError>(err.source());
      if (client && client->kind == io::ClientError::Kind::kNotFound) {
        return fail(TorvoError::dataset_not_found(location.path.as_str(), err.to_string()));
      }
      return fail(std::move(read).error());
    }
    TRY(table::check_reader_flags(read->manifest));
    // The index list and the transaction usually sit in the bytes just read: keep them for the
    // index registry and the commit path. A section there that does not decode makes the
    // version unreadable.
    TRY_ASSIGN(auto indices, table::index_section_in_tail(*read));
    if (indices) {
      commit::cache_index_list(session.index_cache().with_key_prefix(uri), read->manifest.version,
                               std::move(*indices));
    }
    // A plain transaction is checked from its bytes, which are kept and parsed only when asked
    // for; any other is parsed and checked here.
    if (auto plain = table::plain_transaction_in_tail(*read)) {
      cache.insert(TransactionKey{read->manifest.version}.key_text(),
                   std::make_shared<const CachedTransaction>(
                       CachedTransaction{std::string(plain->begin(), plain->end())}));
      return std::move(read->manifest);
    }
    TRY_ASSIGN(auto txn, table::transaction_in_tail(*read));
    if (txn) {
      TRY(table::Transaction::from_pb(*txn));
      cache.insert(TransactionKey{read->manifest.version}.key_text(),
                   std::make_shared<const CachedTransaction>(CachedTransaction{std::move(*txn)}));
    }
    return std::move(read->manifest);
  });
  if (!loaded) return fail(std::move(loaded).error());
  return std::shared_ptr<const table::Manifest>(std::move(*loaded));
}

namespace {

// The open's own settings folded in: its storage options merged over the accessor's (a new
// accessor, keeping the old one's source of renewed options), and a session of the cache sizes
// asked for when none is given.
void settle_open_options(OpenOptions& options) {
  if (options.storage_options) {
    io::ObjectStoreParams params = options.store_params.value_or(io::ObjectStoreParams{});
    io::StorageOptions merged = params.initial_storage_options().value_or(io::StorageOptions{});
    for (auto& [key, value] : *options.storage_options) merged[key] = std::move(value);
    const auto& old = params.storage_options_accessor;
    params.storage_options_accessor =
        old && old->has_provider()
            ? io::StorageOptionsAccessor::with_provider(std::move(merged), old->provider())
            : io::StorageOptionsAccessor::with_static_options(std::move(merged));
    options.store_params = std::move(params);
    options.storage_options.reset();
  }
  if (!options.session) {
    options.session = std::make_shared<Session>(options.index_cache_bytes,
                                                options.metadata_cache_bytes,
                                                io::ObjectStoreRegistry::new_default());
  }
}

// By the records: a manifest handed to an open comes from a read of its file, which refused a
// dictionary field without its record (the read tells such fields by their type), so the fields
// with a record are those whose values are to be loaded.
bool has_dictionary(const std::vector<Field>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const Field& f) {
    return f.dictionary.has_value() || has_dictionary(f.children);
  });
}

// A manifest handed to the open, with the dictionary values of a legacy table's schema loaded
// from its file when it names some.
Result<std::shared_ptr<const table::Manifest>> given_manifest(
    const io::ObjectStore& store, const table::ManifestLocation& location,
    std::shared_ptr<const table::Manifest> manifest) {
  if (manifest->data_format.version != "0.1" || !has_dictionary(manifest->schema.fields)) {
    return manifest;
  }
  auto loaded = std::make_shared<table::Manifest>(*manifest);
  TRY_ASSIGN(auto reader, store.open_reader(location.path));
  TRY(file::legacy::load_schema_dictionaries(loaded->schema, reader));
  return std::shared_ptr<const table::Manifest>(std::move(loaded));
}

// The manifest of `location`, found as the latest version of `where`. That version can be gone
// before its file is read: another handle committed a newer one and pruned the older versions
// meanwhile (a prune keeps the latest version, so only a superseded one goes). The latest is
// then looked up again, for as long as the lookup finds a newer version; `location` is left at
// the version read. A missing file of a version still the latest is the failure.
Result<std::shared_ptr<const table::Manifest>> load_latest_manifest(
    const table::CommitHandler& handler, const BranchLocation& where, const io::ObjectStore& store,
    const Session& session, table::ManifestLocation& location) {
  while (true) {
    auto manifest = Dataset::load_manifest(store, location, where.uri, session);
    if (manifest || manifest.error().kind() != TorvoErrorKind::kDatasetNotFound) return manifest;
    auto again = handler.resolve_latest_location(where.path, store);
    if (!again || again->version <= location.version) return manifest;
    location = std::move(*again);
  }
}

}  // namespace

Result<std::shared_ptr<Dataset>> Dataset::open(std::string_view uri, OpenOptions options) {
  // Without a handler of the caller's, refuses locations no built-in handler can commit to; the
  // handler then follows the store's scheme, which is the location's. A caller's handler serves
  // any location.
  if (!options.commit_handler) TRY(table::commit_handler_from_url(uri));
  settle_open_options(options);
  if (options.store_params && options.store_params->object_store) {
    // A client the caller made: wrapped as it is, the table at the path of its URL. Stores other
    // than local directories list in lexical order.
    const io::ObjectStoreParams& params = *options.store_params;
    const auto& [client, url] = *params.object_store;
    const io::StorageOptions storage =
        io::storage_options_from_env(params.initial_storage_options().value_or(io::StorageOptions{}));
    TRY_ASSIGN(auto store, io::ObjectStore::create(client, url, params.block_size,
                                                   params.object_store_wrapper,
                                                   params.use_constant_size_upload_parts,
                                                   url.scheme != "file",
                                                   io::download_retry_count_from_options(storage)));
    // The base is the URL path's segments: a doubled "/" adds no empty segment, as a ready
    // client's URL may well have one where the caller joined its own parts.
    std::string segments;
    for (char c : url.path)
      if (c != '/' || segments.empty() || segments.back() != '/') segments.push_back(c);
    auto path = io::ObjectPath::from_url_path(segments);
    if (!path) return fail(TorvoError::io(path.error().message));
    return open_in(std::move(store), std::move(*path), std::string(uri), std::move(options));
  }
  // Resolved through the session's registry, also when the session was made just now: the
  // dataset's later opens and commits through that session then share the store.
  TRY_ASSIGN(auto resolved,
             io::from_uri_and_params(*options.session->registry(), uri,
                                     options.store_params.value_or(io::ObjectStoreParams{})));
  return open_in(std::move(resolved.first), std::move(resolved.second), std::string(uri),
                 std::move(options));
}

Result<std::shared_ptr<Dataset>> Dataset::open_in(std::shared_ptr<io::ObjectStore> store,
                                                  io::ObjectPath base, std::string uri,
                                                  OpenOptions options) {
  settle_open_options(options);
  auto session = options.session;
  auto given = options.commit_handler ? options.commit_handler
                                      : table::commit_handler_for_scheme(store->scheme);
  auto handler = table::guard_commit_handler(given);
  // The table is always opened at its root; a branch is reached from there by a checkout.
  BranchLocation root{base, uri, std::nullopt};
  std::optional<uint64_t> version = options.tag ? std::nullopt : options.version;
  std::optional<std::string> branch = options.tag ? std::nullopt : options.branch;
  bool to_branch = !options.tag && options.branch.has_value();
  bool tag_read = false;
  if (options.tag) {
    // A tag that cannot be read here is read again through the opened table, whose error is
    // the one reported. A tag on a branch opens that branch.
    if (auto tag = read_tag_contents(*store, root, *options.tag)) {
      tag_read = true;
      version = tag->version;
      branch = std::move(tag->branch);
      to_branch = branch.has_value();
    } else {
      to_branch = true;
    }
  }
  table::ManifestLocation location;
  std::shared_ptr<const table::Manifest> manifest;
  if (options.manifest) {
    TRY_ASSIGN(location, handler->resolve_version_location(root.path, options.manifest->version,
                                                           *store));
    TRY_ASSIGN(manifest, given_manifest(*store, location, options.manifest));
  } else {
    if (version) {
      // A version the handler does not find may still be the latest one (a handler that cannot
      // look versions up directly); the check below tells.
      auto found = handler->resolve_version_location(root.path, *version, *store);
      if (!found && found.error().kind() == TorvoErrorKind::kVersionNotFound) {
        found = handler->resolve_latest_location(root.path, *store);
      }
      if (!found) return fail(std::move(found).error());
      location = std::move(*found);
    } else {
      auto found = handler->resolve_latest_location(root.path, *store);
      if (!found && found.error().kind() == TorvoErrorKind::kNotFound) {
        return fail(TorvoError::dataset_not_found(root.path.as_str(),
                                                  box_error(std::move(found).error())));
      }
      if (!found) return fail(std::move(found).error());
      location = std::move(*found);
    }
    TRY_ASSIGN(manifest, version ? load_manifest(*store, location, root.uri, *session)
                                 : load_latest_manifest(*handler, root, *store, *session, location));
  }
  auto opened = std::make_shared<Dataset>(
      Parts{std::move(store), root.path, root.uri, std::move(manifest), std::move(location),
            session, std::move(given), options.reader_options, options.store_params});
  if (to_branch) {
    if (options.tag && !tag_read) {
      // Read now, the tag still names its own version and branch: those are opened, as a
      // checkout of the tag would.
      TRY_ASSIGN(TagContents tag,
                 read_tag_contents(*opened->store(), opened->current_branch_location(),
                                   *options.tag));
      return opened->checkout(tag.version, tag.branch);
    }
    if (branch != opened->manifest().branch) {
      // "main" names the main branch, which lies at the root.
      if (!options.tag && branch == "main") branch.reset();
      return opened->checkout(version, branch);
    }
  }
  if (version && opened->version() != *version) {
    return fail(TorvoError::version_not_found(fmt::format("version {} not found", *version)));
  }
  return opened;
}

BranchLocation Dataset::current_branch_location() const {
  // A manifest that records its branch as "main" lies at the root, as one that records none.
  return BranchLocation{base_, uri_, main_as_none(manifest_->branch)};
}

Result<std::vector<std::pair<uint64_t, std::string>>> Dataset::branch_identifier() const {
  // A manifest recording the branch "main" is the main branch's, as everywhere else here: its
  // lineage is the empty one. Looking "main" up as a branch would refuse the name, and with it
  // fail every cleanup of a table whose writer records the main branch by name.
  const auto branch = main_as_none(manifest_->branch);
  if (!branch) return std::vector<std::pair<uint64_t, std::string>>{};
  Branches branches(store_, current_branch_location());
  TRY_ASSIGN(BranchContents contents, branches.get(*branch));
  return std::move(contents.version_mapping);
}

// A reference is given by which checkout is called rather than as one value of three kinds
// handed to one entry: a version of this handle's branch (checkout_version), a tag
// (checkout_tag, which reads the tag and lands on its version and branch) or a version of a
// named branch (here). Every caller knows which kind it holds, so such a value would only be
// built to be taken apart again; "main" given by name is read as the main branch where the name
// is resolved, in open_in and in the branch location.
Result<std::shared_ptr<Dataset>> Dataset::checkout(std::optional<uint64_t> version,
                                                   const std::optional<std::string>& branch) const {
  TRY_ASSIGN(BranchLocation where, current_branch_location().resolve(branch));
  table::ManifestLocation location;
  if (version) {
    TRY_ASSIGN(location,
               guarded_commit_handler_->resolve_version_location(where.path, *version, *store_));
  } else {
    TRY_ASSIGN(location, guarded_commit_handler_->resolve_latest_location(where.path, *store_));
  }
  // A manifest that records its branch as "main" lies at the root, as one that records none:
  // asked for the main branch, it is already checked out.
  if (same_branch(manifest_->branch, branch) && manifest_->version == location.version &&
      location_.naming_scheme == location.naming_scheme && location_.e_tag && location.e_tag &&
      *location_.e_tag == *location.e_tag) {
    // The cache is still asked first, as every load asks it (a lookup costs no read): its hit
    // and miss counts then tell the same of a checkout that found nothing new as of one that
    // loaded a version.
    TorvoCache cache = session_->file_metadata_cache().with_key_prefix(where.uri);
    if (auto cached = cache.get_keyed(ManifestKey{location.version, location.e_tag})) {
      return std::make_shared<Dataset>(Parts{store_, where.path, where.uri, std::move(cached),
                                             std::move(location), session_, commit_handler_,
                                             reader_options_, store_params_});
    }
    return std::make_shared<Dataset>(*this);
  }
  TRY_ASSIGN(auto manifest,
             version ? load_manifest(*store_, location, where.uri, *session_)
                     : load_latest_manifest(*guarded_commit_handler_, where, *store_, *session_,
                                            location));
  return std::make_shared<Dataset>(Parts{store_, where.path, where.uri, std::move(manifest),
                                         std::move(location), session_, commit_handler_,
                                         reader_options_, store_params_});
}

std::shared_ptr<Dataset> Dataset::with_manifest(std::shared_ptr<const table::Manifest> manifest,
                                                table::ManifestLocation location) const {
  return std::make_shared<Dataset>(Parts{store_, base_, uri_, std::move(manifest),
                                         std::move(location), session_, commit_handler_,
                                         reader_options_, store_params_});
}

std::string Dataset::debug_string() const {
  return DebugValue::record("Dataset",
                            {{"uri", DebugValue::text(uri_)},
                             {"base", DebugValue::text(base_.as_str())},
                             {"version", DebugValue::integer(manifest_->version)},
                             {"cache_num_items", DebugValue::integer(session_->cache_num_items())}})
      .render(false);
}

Result<std::shared_ptr<Dataset>> Dataset::checkout_version(uint64_t version) const {
  return checkout(version, manifest_->branch);
}

Result<std::shared_ptr<Dataset>> Dataset::checkout_latest() const {
  return checkout(std::nullopt, manifest_->branch);
}

Result<uint64_t> Dataset::resolve_latest_version() const {
  TRY_ASSIGN(auto location, guarded_commit_handler_->resolve_latest_location(base_, *store_));
  return location.version;
}

Result<std::shared_ptr<Dataset>> Dataset::checkout_tag(const std::string& tag) const {
  TRY_ASSIGN(TagContents contents, read_tag_contents(*store_, current_branch_location(), tag));
  return checkout(contents.version, contents.branch);
}

Result<std::vector<table::ManifestLocation>> Dataset::versions() const {
  TRY_ASSIGN(auto all, guarded_commit_handler_->list_manifest_locations(base_, *store_));
  std::ranges::stable_sort(all, {}, &table::ManifestLocation::version);
  return all;
}

const table::Fragment* Dataset::fragment(uint64_t id) const {
  for (const auto& f : *manifest_->fragments) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

namespace {

// "DeletionFile { read_version: 12, id: 977, file_type: Bitmap, num_deleted_rows: Some(40),
// base_id: None }", the form messages name a deletion file in.
std::string deletion_file_text(const table::DeletionFile& file) {
  auto optional_text = [](const auto& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
  };
  return fmt::format(
      "DeletionFile {{ read_version: {}, id: {}, file_type: {}, num_deleted_rows: {}, base_id: {} "
      "}}",
      file.read_version, file.id,
      file.file_type == table::DeletionFileType::kBitmap ? "Bitmap" : "Array",
      optional_text(file.num_deleted_rows), optional_text(file.base_id));
}

}  // namespace

Result<io::ObjectPath> Dataset::deletion_file_root(const table::DeletionFile& file) const {
  if (!file.base_id) return base_;
  auto it = manifest_->base_paths.find(*file.base_id);
  if (it == manifest_->base_paths.end()) {
    return fail(TorvoError::invalid_input(fmt::format(
        "base_path id {} not found for deletion_file {}", *file.base_id, deletion_file_text(file))));
  }
  if (!it->second.is_dataset_root) {
    return fail(TorvoError::internal(
        fmt::format("base_path id {} is not a dataset root for deletion_file {}", *file.base_id,
                    deletion_file_text(file))));
  }
  TRY_ASSIGN(auto path, io::object_path_from_uri(*session_->registry(), it->second.path));
  return path;
}

Result<std::shared_ptr<const DeletionVector>> Dataset::deletion_vector(
    const table::Fragment& fragment) const {
  if (!fragment.deletion_file) return std::make_shared<const DeletionVector>();
  const auto& file = *fragment.deletion_file;
  TRY_ASSIGN(io::ObjectPath root, deletion_file_root(file));
  std::string key = table::deletion_cache_key(fragment.id, file);
  if (auto hit = metadata_cache_.get<DeletionVector>(key)) return hit;
  TRY_ASSIGN(auto vector, table::read_deletion_file(*store_, root, fragment.id, file));
  auto shared = std::make_shared<const DeletionVector>(std::move(vector));
  metadata_cache_.insert(key, shared);
  return shared;
}

Result<std::shared_ptr<const table::RowIdSequence>> Dataset::row_id_sequence(
    const table::Fragment& fragment) const {
  // Refused here, for every caller: a caller handed no sequence would take the rows' addresses
  // for their ids, and those name other rows of the table or none.
  if (!fragment.row_id_meta) return fail(TorvoError::internal("Missing row id meta"));
  // Inline and external sequences of a fragment share one cache entry.
  RowIdSequenceKey key{fragment.id};
  return metadata_cache_.get_or_insert_keyed(key, [&]() -> Result<table::RowIdSequence> {
    io::Bytes read;
    std::string_view bytes;
    if (const auto* inline_bytes = std::get_if<std::string>(&fragment.row_id_meta->value)) {
      bytes = *inline_bytes;
    } else {
      // Stored in a file of its own: a byte range of it, the path relative to the table's root.
      const auto& external = std::get<table::ExternalFile>(fragment.row_id_meta->value);
      if (external.size > UINT64_MAX - external.offset) {
        return fail(TorvoError::corrupt_file(
            base_.child(external.path).as_str(),
            fmt::format("row-id sequence of fragment {} at offset {} of {} bytes ends past the "
                        "largest position",
                        fragment.id, external.offset, external.size)));
      }
      TRY_ASSIGN(auto reader, store_->open_reader(base_.child(external.path)));
      auto range = reader->read_range({external.offset, external.offset + external.size});
      if (!range) return fail(io::io_error(std::move(range).error()));
      read = std::move(*range);
      bytes = read.as_string_view();
    }
    TRY_ASSIGN(auto seq, table::RowIdSequence::decode(bytes));
    // A sequence that does not cover the fragment's rows would map ids to the wrong rows.
    if (fragment.physical_rows && seq.len() != *fragment.physical_rows) {
      return fail(TorvoError::corrupt_file(
          base_.as_str(), fmt::format("row-id sequence of fragment {} holds {} ids but the "
                                      "fragment has {} rows",
                                      fragment.id, seq.len(), *fragment.physical_rows)));
    }
    return seq;
  });
}

Result<std::shared_ptr<const table::RowIdIndex>> Dataset::row_id_index() const {
  // Kept with the indexes rather than the file metadata: it maps every row of the version, so
  // its size is that of an index and is charged to the index budget.
  RowIdIndexKey key{manifest_->version};
  return index_cache_.get_or_insert_keyed(key, [&]() -> Result<table::RowIdIndex> {
    std::vector<table::FragmentRowIds> inputs;
    // Fragment by fragment rather than several reads at once: sequences are nearly always
    // inline in the manifest, and the index is built once a version and then cached, so only a
    // table of many sequence or deletion files pays a read for each here.
    for (const auto& f : *manifest_->fragments) {
      TRY_ASSIGN(auto seq, row_id_sequence(f));
      // A deletion file that cannot be read is an error, never "no deletions": taken as none,
      // the rows it deletes would be found again through the index and handed back as live.
      TRY_ASSIGN(auto deletions, deletion_vector(f));
      inputs.push_back({static_cast<uint32_t>(f.id), std::move(seq), std::move(deletions)});
    }
    return table::RowIdIndex::build(inputs);
  });
}

Result<table::pb::Transaction> CachedTransaction::message() const {
  if (const auto* message = std::get_if<table::pb::Transaction>(&transaction)) return *message;
  const auto& bytes = std::get<std::string>(transaction);
  table::pb::Transaction parsed;
  if (!parsed.ParseFromString(bytes)) {
    return fail(TorvoError::io(fmt::format("failed to decode a {} message of {} bytes",
                                           parsed.GetTypeName(), bytes.size())));
  }
  return parsed;
}

// The checked message is handed out (the table's own code is its only reader): its callers take
// from it what they need, and a conversion of every operation would be paid for nothing.
Result<std::optional<table::pb::Transaction>> Dataset::read_transaction() const {
  std::string key = TransactionKey{manifest_->version}.key_text();
  if (auto hit = metadata_cache_.get<CachedTransaction>(key)) {
    TRY_ASSIGN(auto message, hit->message());
    return std::optional<table::pb::Transaction>(std::move(message));
  }
  std::optional<table::pb::Transaction> txn;
  if (manifest_->transaction_section) {
    TRY_ASSIGN(
        txn, table::read_transaction_section(*store_, location_.path, location_.size, *manifest_));
    TRY(table::check_transaction(*txn));
  } else if (manifest_->transaction_file) {
    TRY_ASSIGN(auto read,
               table::read_transaction_file(*store_, base_, *manifest_->transaction_file));
    txn = std::move(read);
  }
  // What is handed out, and kept, is a transaction its record can be made of: a message that
  // decodes but breaks a rule of its operation fails here, as it fails every other reader.
  if (txn) TRY(table::Transaction::from_pb(*txn));
  if (txn)
    metadata_cache_.insert(key, std::make_shared<const CachedTransaction>(CachedTransaction{*txn}));
  return txn;
}

namespace {

// What a version keeps of the data files it opened, kept with its manifest object: no entry
// outlives the version, and one dataset root never finds another's (a manifest object read
// under another root or store gets a list of its own).
std::shared_ptr<const KeptDataFiles> kept_data_files(
    const std::shared_ptr<const table::Manifest>& manifest,
    const std::shared_ptr<io::ObjectStore>& store, const io::ObjectPath& base) {
  // Never destroyed: entries may outlive, at exit, what their values point into.
  static auto& cache = *new ObjectKeyedCache<table::Manifest, KeptDataFiles>(16);
  // Room for the files a few narrow reads open, not for every file of a large version.
  constexpr size_t kKeptFilesPerVersion = 128;
  if (auto hit = cache.find(manifest); hit && hit->belongs_to(store, base)) return hit;
  auto made = std::make_shared<const KeptDataFiles>(store, base, kKeptFilesPerVersion);
  cache.insert(manifest, made);
  return made;
}

}  // namespace

DatasetFiles Dataset::files() const {
  std::map<uint32_t, table::BasePath> bases(manifest_->base_paths.begin(),
                                            manifest_->base_paths.end());
  // The schema is the manifest's own, kept alive with it: a read opens files without copying it.
  return DatasetFiles{std::shared_ptr<const Schema>(manifest_, &manifest_->schema),
                      store_,
                      base_,
                      metadata_cache_,
                      reader_options_,
                      std::move(bases),
                      session_->registry(),
                      store_params_,
                      kept_data_files(manifest_, store_, base_)};
}

}  // namespace torvo

namespace torvo {

Result<uint64_t> Dataset::count_rows() const {
  // One fragment after another: each count is its metadata (a deletion file at most, and a data
  // file's footer only where an old record lacks its row count), so there is little worth
  // overlapping, and the first failure ends the sum as a concurrent count would.
  uint64_t total = 0;
  auto self = std::make_shared<const Dataset>(*this);
  for (size_t i = 0; i < manifest_->fragments->size(); ++i) {
    FileFragment fragment(self, (*manifest_->fragments)[i], i);
    TRY_ASSIGN(uint64_t n, fragment.count_rows());
    total += n;
  }
  return total;
}

Result<arrow::RecordBatch> Dataset::read_all(const std::vector<std::string>& columns,
                                             const ReadOptions& options) const {
  Schema projection = manifest_->schema;
  if (!columns.empty()) {
    projection.fields.clear();
    for (const auto& name : columns) {
      auto it = std::find_if(manifest_->schema.fields.begin(), manifest_->schema.fields.end(),
                             [&](const Field& f) { return f.name == name; });
      if (it == manifest_->schema.fields.end()) {
        return fail(TorvoError::invalid_input(fmt::format("column {} does not exist", name)));
      }
      projection.fields.push_back(*it);
    }
  }
  auto self = std::make_shared<const Dataset>(*this);
  std::vector<arrow::RecordBatch> parts;
  for (size_t i = 0; i < manifest_->fragments->size(); ++i) {
    FileFragment fragment(self, (*manifest_->fragments)[i], i);
    TRY_ASSIGN(auto batch, fragment.read(&projection, options));
    parts.push_back(std::move(batch));
  }
  if (parts.empty()) {
    // Nothing stored: an empty batch of the projection (plus the system columns asked for).
    FileFragment none(self, table::Fragment{}, 0);
    std::vector<arrow::Field> fields;
    std::vector<arrow::ArrayRef> arrays;
    for (Field f : projection.fields) {
      describe_blob_v2(f);
      TRY_ASSIGN(auto af, f.to_arrow());
      arrays.push_back(arrow::new_empty_array(af.type()));
      fields.push_back(std::move(af));
    }
    for (auto [on, field] :
         {std::pair{options.with_row_id, &ROW_ID_FIELD()},
          std::pair{options.with_row_address, &ROW_ADDR_FIELD()},
          std::pair{options.with_row_last_updated_at_version,
                    &ROW_LAST_UPDATED_AT_VERSION_FIELD()},
          std::pair{options.with_row_created_at_version, &ROW_CREATED_AT_VERSION_FIELD()},
          std::pair{options.with_row_offset, &ROW_OFFSET_FIELD()}}) {
      if (!on) continue;
      fields.push_back(*field);
      arrays.push_back(arrow::new_empty_array(field->type()));
    }
    return arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), std::move(arrays),
                                    arrow::RecordBatchOptions{true, 0});
  }
  return arrow::compute::concat_batches(parts.front().schema(), parts);
}

}  // namespace torvo
