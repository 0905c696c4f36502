#include "torvo/namespace/dir/directory_namespace.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/base/decimal.h"
#include "platform/base/thread_random.h"
#include "platform/jsonb/jsonb.h"
#include "torvo/core/json_reader.h"
#include "torvo/core/utf8.h"
#include "torvo/dataset/commit/version_listing.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/io/registry.h"
#include "torvo/io/storage_options.h"
#include "torvo/io/url.h"
#include "torvo/namespace/error.h"
#include "torvo/namespace/ids.h"
#include "torvo/namespace/table_dir.h"
#include "torvo/table/naming.h"
#include "torvo/table/version_lock.h"

namespace torvo::ns {

namespace {

TorvoError ns_error(std::string message, Location loc = Location::current()) {
  return TorvoError::namespace_error(std::move(message), loc);
}

TorvoError io_other(std::string message, Location loc = Location::current()) {
  return TorvoError::io(box_error(IoError{IoErrorKind::kOther, std::move(message)}), loc);
}

std::string trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

Result<const std::vector<std::string>*> require_table_id(const Id& id) {
  if (!id) return fail(TorvoError::invalid_input("Table ID is required"));
  if (id->empty()) return fail(TorvoError::invalid_input("Table ID cannot be empty"));
  TRY(check_table_id_parts(*id));
  return &*id;
}

// The catalog object id of a table id, for reading its version rows: an absent or empty id
// names no table, so it matches no row. The parts of any other id are checked still: a part
// holding "$" would reach another table's rows.
Result<std::string> version_rows_table_id(const Id& id) {
  if (!id || id->empty()) return std::string();
  TRY(check_table_id_parts(*id));
  return join_object_id(*id);
}

Result<const std::vector<std::string>*> require_namespace_id(const Id& id) {
  if (!id) return fail(TorvoError::invalid_input("Namespace ID is required"));
  TRY(check_namespace_parts(*id));
  return &*id;
}

const arrow::StringArray* string_column(const arrow::RecordBatch& batch, std::string_view name,
                                        TorvoError* error) {
  auto column = batch.column_by_name(name);
  if (!column) {
    *error = TorvoError::io("Column '" + std::string(name) + "' not found");
    return nullptr;
  }
  const auto* strings = column->try_as<arrow::StringArray>();
  if (!strings) *error = TorvoError::io("Column '" + std::string(name) + "' is not a string array");
  return strings;
}

// Eight random hexadecimal digits, "_", the object id.
constexpr size_t kGeneratedPrefixBytes = 9;
std::string generate_table_dir_name(std::string_view object_id) {
  return fmt::format("{:08x}_{}", static_cast<uint32_t>(base::system_random_u64()), object_id);
}

// {"k":"v",...} with JSON string escapes.
std::string properties_json(const TextMap& properties) {
  std::string out = "{";
  bool first = true;
  auto quote = [&](std::string_view s) {
    out += '"';
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (u < 0x20) out += fmt::format("\\u{:04x}", u);
      else out += c;
    }
    out += '"';
  };
  for (const auto& [k, v] : properties) {
    if (!first) out += ',';
    first = false;
    quote(k);
    out += ':';
    quote(v);
  }
  out += '}';
  return out;
}

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (u < 0x20) out += fmt::format("\\u{:04x}", u);
    else out += c;
  }
  return out + "\"";
}

// A version from the file name of a manifest under _versions; V2 names hold the complement.
std::optional<uint64_t> version_from_file_name(std::string_view name) {
  if (!name.ends_with(".manifest")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 9);
  if (stem.empty() || stem.starts_with('d')) return std::nullopt;
  // Leading zeros are allowed in any number: the stem's value, not its length, decides.
  const std::optional<uint64_t> v = base::parse_unsigned_decimal(stem);
  if (!v) return std::nullopt;
  return *v >= (uint64_t{1} << 63) ? ~*v : *v;
}

// Whether a path within a table's directory names a file that a committed version reads or that
// marks the table: its data, deletion, index, transaction and tag files, any manifest, and the
// namespace's markers.
bool is_committed_table_file(std::string_view relative) {
  const size_t slash = relative.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view top = relative.substr(0, slash);
    if (top == table::kDataDir || top == table::kDeletionsDir || top == table::kIndicesDir ||
        top == table::kTransactionsDir || top == table::kRefsDir) {
      return true;
    }
  } else if (relative == kReservedMarker || relative == kDeregisteredMarker) {
    return true;
  }
  return relative.ends_with(".manifest");
}

std::string_view file_name(std::string_view path) {
  const size_t at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

const jsonb::Value* find_member(const jsonb::Value& object, std::string_view key) {
  for (const auto& [k, v] : object.members()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A version record from a catalog row's metadata; nothing when it is unreadable.
std::optional<TableVersion> version_from_catalog_row(int64_t version, std::string_view metadata) {
  using Kind = jsonb::Value::Kind;
  // Keys the record does not read are dropped first, whatever they hold (the value reader
  // refuses a repeated key at any depth); a text the strict reader does not take is given to
  // the value reader whole.
  static constexpr std::array<json::ListedKey, 3> kListed{
      {{"manifest_path"}, {"manifest_size"}, {"e_tag"}}};
  const auto known = json::listed_members(metadata, kListed);
  auto parsed = jsonb::parse_json_text(known ? std::string_view(*known) : metadata);
  if (!parsed || parsed->kind() != Kind::kObject) return std::nullopt;
  const auto* path = find_member(*parsed, "manifest_path");
  if (!path || path->kind() != Kind::kString) return std::nullopt;
  TableVersion out;
  out.version = version;
  out.manifest_path = path->as_string();
  if (const auto* size = find_member(*parsed, "manifest_size")) {
    if (size->kind() == Kind::kInt64) out.manifest_size = size->as_int64();
    if (size->kind() == Kind::kUInt64 &&
        size->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out.manifest_size = static_cast<int64_t>(size->as_uint64());
    }
  }
  if (const auto* tag = find_member(*parsed, "e_tag"); tag && tag->kind() == Kind::kString) {
    out.e_tag = tag->as_string();
  }
  return out;
}

void sort_versions(std::vector<TableVersion>& versions, bool descending) {
  std::stable_sort(versions.begin(), versions.end(), [&](const auto& a, const auto& b) {
    return descending ? a.version > b.version : a.version < b.version;
  });
}

void apply_limit(std::vector<TableVersion>& versions, std::optional<int32_t> limit) {
  if (limit && *limit >= 0 && static_cast<size_t>(*limit) < versions.size()) {
    versions.resize(static_cast<size_t>(*limit));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

// The root is kept without trailing slashes: every location handed out is the root, "/" and the
// table's directory, and a table must have one location text however its root was written
// (memory://bucket/db/ would otherwise name it memory://bucket/db//t.torvo, and the same table
// opened through memory://bucket/db memory://bucket/db/t.torvo). Locations given with a request
// are compared trimmed for the same reason.
DirectoryNamespaceOptions::DirectoryNamespaceOptions(std::string r)
    : root(trim_trailing_slashes(r)) {}

DirectoryNamespaceOptions& DirectoryNamespaceOptions::with_storage_options(
    const TextMap& options) {
  if (!storage_options) storage_options = TextMap{};
  for (const auto& [k, v] : options) (*storage_options)[k] = v;
  return *this;
}

Result<std::shared_ptr<DirectoryNamespace>> DirectoryNamespaceOptions::build() && {
  if (table_version_storage_enabled && !manifest_enabled) {
    return fail(
        TorvoError::invalid_input("table_version_storage_enabled requires manifest_enabled=true"));
  }
  io::ObjectStoreParams params;
  if (storage_options) {
    params.storage_options_accessor = io::StorageOptionsAccessor::with_static_options(
        io::StorageOptions(storage_options->begin(), storage_options->end()));
  }
  // A namespace made without a session gets one of its own: its object-store registry resolves
  // the root, and the tables it opens share that session's caches as they would a given one.
  if (!session) session = Session::make_default();
  auto located = io::from_uri_and_params(*session->registry(), root, params);
  if (!located) {
    return fail(ns_error("Failed to create object store: " + located.error().to_string()));
  }
  DirectoryNamespace::Parts parts;
  parts.root = root;
  parts.store = located->first;
  parts.base_path = located->second;
  parts.storage_options = storage_options;
  parts.session = session;
  parts.listing_fallback = listing_fallback;
  parts.report_managed_versioning = report_managed_versioning;
  parts.table_version_storage_enabled = table_version_storage_enabled;
  if (manifest_enabled) {
    CatalogOptions catalog_options{root,           storage_options,
                                   session,        commit_retries,
                                   catalog_optimization_enabled, table_version_storage_enabled};
    // A catalog that cannot be opened fails the build: going on without it would hide the
    // tables only the catalog records and let new ones be created around it.
    TRY_ASSIGN(parts.catalog, ManifestCatalog::open(std::move(catalog_options)));
  }
  // No credential vendor kind exists for any location scheme, so vendor_properties (even with
  // "enabled" set to true) leave the namespace without one: table locations carry only the
  // namespace's own storage options.
  return std::make_shared<DirectoryNamespace>(std::move(parts));
}

std::string DirectoryNamespace::id_string() const {
  // A password in the root's URL is never shown.
  return "DirectoryNamespace { root: " + io::displayed_location(p_.root) + " }";
}

// ---------------------------------------------------------------------------------------------
// Shared pieces

std::string DirectoryNamespace::dir_table_uri(std::string_view name) const {
  const std::string segment = std::string(name) + std::string(kTableSuffix);
  // A local root is a path, and its conversion to a file URL escapes the segment; a URL root
  // takes it escaped already, so that "%", "?" and "#" stay part of the name.
  const auto url = io::Url::parse(p_.root);
  const bool url_root = url && url->scheme.size() > 1;
  return p_.root + "/" + (url_root ? location_of_segment(segment) : segment);
}

Result<io::ObjectPath> DirectoryNamespace::path_below_root(const std::string& uri) const {
  TRY_ASSIGN(io::ObjectPath path, io::object_path_from_uri(*p_.session->registry(), uri));
  std::vector<std::string_view> rest;
  if (!path.strip_prefix(p_.base_path, rest) || rest.empty() || rest.front() == kCatalogName) {
    return fail(TorvoError::invalid_input("Table location '" + uri +
                                          "' does not lie below the namespace root"));
  }
  return path;
}

Result<io::ObjectPath> DirectoryNamespace::dir_table_path(std::string_view name) const {
  TRY(check_id_part(name));
  TRY_ASSIGN(io::ObjectPath path, path_below_root(dir_table_uri(name)));
  if (path.parent() != p_.base_path) {
    return fail(TorvoError::invalid_input("Table name " + id_list_text({std::string(name)}) +
                                          " does not name a directory of the namespace root"));
  }
  return path;
}

Result<std::string> DirectoryNamespace::new_catalog_location(const std::vector<std::string>& levels,
                                                             const std::string& name,
                                                             const std::string& object_id) const {
  const bool by_name = levels.empty() && p_.listing_fallback;
  std::vector<std::string> id = levels;
  id.push_back(name);
  TRY(check_table_dir_fits(
      id, by_name ? name.size() + kTableSuffix.size() : kGeneratedPrefixBytes + object_id.size()));
  return location_of_segment(by_name ? name + std::string(kTableSuffix)
                                     : generate_table_dir_name(object_id));
}

DirectoryNamespace::TableStatus DirectoryNamespace::table_status(std::string_view name) const {
  TableStatus status;
  auto path = dir_table_path(name);
  if (!path) return status;
  auto listed = p_.store->list_dir(*path);
  if (!listed) return status;
  status.exists = !listed->empty();
  // The markers are files, so their entry names are tested whole.
  for (const auto& entry : *listed) {
    if (entry == kDeregisteredMarker) status.deregistered = true;
    if (entry == kReservedMarker) status.reserved = true;
  }
  // Left by a writer killed before its table's first commit, it would otherwise be a table that
  // exists and cannot be opened, for good: one no creation, declaration or listing gets past.
  if (unfinished_table_dir(*p_.store, *path, *listed)) {
    status.exists = false;
    status.unfinished = true;
  }
  return status;
}

Result<std::pair<std::shared_ptr<io::ObjectStore>, io::ObjectPath>> DirectoryNamespace::locate(
    std::string_view location) const {
  io::ObjectStoreParams params;
  if (p_.storage_options) {
    params.storage_options_accessor = io::StorageOptionsAccessor::with_static_options(
        io::StorageOptions(p_.storage_options->begin(), p_.storage_options->end()));
  }
  return io::from_uri_and_params(*p_.session->registry(), location, params);
}

OpenOptions DirectoryNamespace::open_options() const {
  OpenOptions options;
  options.session = p_.session;
  if (p_.storage_options) {
    io::ObjectStoreParams params;
    params.storage_options_accessor = io::StorageOptionsAccessor::with_static_options(
        io::StorageOptions(p_.storage_options->begin(), p_.storage_options->end()));
    options.store_params = params;
  }
  return options;
}

Result<std::vector<std::string>> DirectoryNamespace::list_directory_tables() const {
  auto listed = p_.store->list_dir(p_.base_path);
  if (!listed) {
    return fail(TorvoError::io(
        box_error(IoError{IoErrorKind::kOther,
                          "Failed to list directory: " + listed.error().to_string()})));
  }
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    std::string e = trim_trailing_slashes(entry);
    if (e.size() <= kTableSuffix.size() || !e.ends_with(kTableSuffix)) continue;
    std::string name = e.substr(0, e.size() - kTableSuffix.size());
    // Only what a lookup of the name finds again is a table of the namespace.
    auto path = dir_table_path(name);
    if (!path || path->filename() != e) continue;
    const TableStatus status = table_status(name);
    if (status.deregistered || status.reserved || status.unfinished) continue;
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::shared_ptr<Dataset>> DirectoryNamespace::write_new_table(
    const std::string& uri, std::span<const uint8_t> data, bool manifest_mode) const {
  if (data.empty()) {
    return fail(ns_error("Request data (Arrow IPC stream) is required for create_table"));
  }
  auto reader = arrow::ipc::StreamReader::open(
      arrow::Buffer::copy(data.data(), static_cast<int64_t>(data.size())));
  if (!reader) {
    const std::string text = reader.error().to_string();
    return fail(manifest_mode ? io_other("Failed to read IPC stream: " + text)
                              : ns_error("Invalid Arrow IPC stream: " + text));
  }
  std::vector<arrow::RecordBatch> batches;
  while (true) {
    auto next = (*reader)->next();
    if (!next) {
      const std::string text = next.error().to_string();
      return fail(manifest_mode ? io_other("Failed to collect batches: " + text)
                                : ns_error("Failed to read batch from IPC stream: " + text));
    }
    if (!*next) break;
    batches.push_back(std::move(**next));
  }
  arrow::SchemaRef schema = (*reader)->schema();
  if (batches.empty()) {
    if (manifest_mode) return fail(io_other("No data provided for table creation"));
    batches.push_back(arrow::RecordBatch::make_empty(schema));
  } else if (manifest_mode) {
    schema = batches.front().schema();
  }
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.session = p_.session;
  params.store_params = open_options().store_params;
  auto source = std::make_unique<arrow::VectorRecordBatchReader>(schema, std::move(batches));
  auto written = InsertBuilder(uri).with_params(params).insert_reader(std::move(source));
  if (!written) {
    const std::string text = written.error().to_string();
    return fail(manifest_mode ? io_other("Failed to write dataset: " + text)
                              : ns_error("Failed to create Torvo dataset: " + text));
  }
  return std::move(*written);
}

// ---------------------------------------------------------------------------------------------
// Tables

Result<CreateTableResponse> DirectoryNamespace::create_table(CreateTableRequest request,
                                                             std::span<const uint8_t> data) const {
  CreateTableResponse response;
  response.version = 1;
  if (p_.storage_options && !p_.storage_options->empty()) {
    response.storage_options = p_.storage_options;
  }
  if (!p_.catalog) {
    TRY_ASSIGN(std::string name, table_name_from_id(request.id));
    TRY(check_table_dir_fits({name}, name.size() + kTableSuffix.size()));
    TRY(dir_table_path(name));
    const std::string uri = dir_table_uri(name);
    TRY(write_new_table(uri, data, false));
    response.location = uri;
    return response;
  }
  TRY_ASSIGN(const auto* id, require_table_id(request.id));
  auto [levels, name] = split_table_id(*id);
  const std::string object_id = build_object_id(levels, name);
  TRY_ASSIGN(bool taken, p_.catalog->contains_object(object_id));
  if (taken) return fail(TorvoError::io("Table '" + name + "' already exists"));
  TRY_ASSIGN(const std::string dir, new_catalog_location(levels, name, object_id));
  TRY_ASSIGN(std::string location, resolve_table_uri(p_.root, dir));
  TRY_ASSIGN(io::ObjectPath path, path_below_root(location));
  TRY(write_new_table(location, data, true));
  auto inserted =
      p_.catalog->insert_rows({CatalogRow{object_id, CatalogObjectType::kTable, dir, {}}});
  if (!inserted) {
    // The dataset is this call's own (it was created at version 1 just now): a table the
    // catalog does not name is removed again rather than left to block the name.
    (void)p_.store->remove_dir_all(path);
    return fail(std::move(inserted).error());
  }
  response.location = location;
  return response;
}

Result<void> DirectoryNamespace::remove_table_dir(const std::string& relative_location) const {
  // A location outside the root, the root itself or the catalog is never removed.
  auto path_of = [&](std::string_view location) -> std::optional<io::ObjectPath> {
    auto uri = resolve_table_uri(p_.root, location);
    if (!uri) return std::nullopt;
    auto path = path_below_root(*uri);
    return path ? std::optional(std::move(*path)) : std::nullopt;
  };
  const auto dir = path_of(relative_location);
  if (!dir) return {};
  // Another row pointing at the same directory, or at one inside it or above it, keeps it.
  TRY_ASSIGN(auto rows, p_.catalog->query("object_type = 'table'", {"location"}));
  TorvoError column_error = TorvoError::internal("");
  const auto* locations = string_column(rows, "location", &column_error);
  if (!locations) return fail(column_error);
  for (int64_t i = 0; i < rows.num_rows(); ++i) {
    if (locations->is_null(i)) continue;
    const auto other = path_of(locations->value(i));
    if (other && (other->starts_with(*dir) || dir->starts_with(*other))) return {};
  }
  // A directory that is already gone fails the drop like any other removal failure (on a local
  // store); the catalog row is deleted by then.
  auto removed = p_.store->remove_dir_all(*dir);
  if (!removed) {
    return fail(ns_error("Failed to delete table directory: " + removed.error().to_string()));
  }
  return {};
}

Result<DropTableResponse> DirectoryNamespace::drop_table(DropTableRequest request) const {
  if (!p_.catalog) {
    TRY_ASSIGN(std::string name, table_name_from_id(request.id));
    TRY_ASSIGN(io::ObjectPath path, dir_table_path(name));
    auto removed = p_.store->remove_dir_all(path);
    if (!removed) {
      return fail(ns_error("Failed to drop table " + name + ": " + removed.error().to_string()));
    }
    return DropTableResponse{request.id, dir_table_uri(name)};
  }
  TRY_ASSIGN(const auto* id, require_table_id(request.id));
  auto [levels, name] = split_table_id(*id);
  const std::string object_id = build_object_id(levels, name);
  TRY_ASSIGN(auto entry, p_.catalog->find_table(object_id));
  if (!entry) return fail(ns_error("Table '" + name + "' not found"));
  // The table's version rows go with it: a table created again under this id must not list the
  // dropped one's versions.
  TRY(p_.catalog->delete_rows("object_id = '" + escape_sql_string(object_id) +
                                  "' OR (object_type = 'table_version' AND starts_with(object_id, '" +
                                  escape_sql_string(object_id) + "$'))",
                              "Failed to delete"));
  TRY_ASSIGN(std::string location, resolve_table_uri(p_.root, entry->location));
  TRY(remove_table_dir(entry->location));
  return DropTableResponse{request.id, location};
}

Result<ListTablesResponse> DirectoryNamespace::list_tables(ListTablesRequest request) const {
  if (!request.namespace_id) {
    return fail(TorvoError::invalid_input("Namespace ID is required"));
  }
  auto catalog_tables = [&](const std::vector<std::string>& levels,
                            std::vector<std::string>* locations) -> Result<std::vector<std::string>> {
    std::string filter = "object_type = 'table'";
    std::string prefix;
    if (!levels.empty()) {
      prefix = join_object_id(levels) + "$";
      filter += " AND starts_with(object_id, '" + escape_sql_string(prefix) + "')";
    }
    // The filter and the columns are this code's own and always plan: a failure here is the
    // catalog's read, reported as such ("Failed to read batch: ...") rather than as a failed
    // filter or projection.
    TRY_ASSIGN(auto batch, p_.catalog->query(filter, {"object_id", "location"}));
    TorvoError column_error = TorvoError::internal("");
    const auto* ids = string_column(batch, "object_id", &column_error);
    const auto* locs = ids ? string_column(batch, "location", &column_error) : nullptr;
    if (!ids || !locs) return fail(column_error);
    std::vector<std::string> names;
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      std::string_view rest = ids->value(i).substr(prefix.size());
      if (rest.find(kObjectIdSeparator) != std::string_view::npos) continue;
      names.emplace_back(rest);
      if (locations && !locs->is_null(i)) locations->emplace_back(locs->value(i));
    }
    return names;
  };
  std::vector<std::string> names;
  if (!request.namespace_id->empty()) {
    if (!p_.catalog) {
      return fail(TorvoError::not_supported(
          "Child namespaces are only supported when manifest mode is enabled"));
    }
    TRY(check_namespace_parts(*request.namespace_id));
    TRY_ASSIGN(names, catalog_tables(*request.namespace_id, nullptr));
  } else if (p_.catalog && !p_.listing_fallback) {
    TRY_ASSIGN(names, catalog_tables({}, nullptr));
  } else if (p_.catalog) {
    std::vector<std::string> locations;
    TRY_ASSIGN(names, catalog_tables({}, &locations));
    // A directory is the catalog's when a row's location resolves to it.
    std::set<std::string> known;
    for (const auto& l : locations) {
      if (auto uri = resolve_table_uri(p_.root, l)) known.insert(std::move(*uri));
    }
    TRY_ASSIGN(auto dir_names, list_directory_tables());
    for (auto& n : dir_names) {
      auto uri = resolve_table_uri(p_.root, location_of_segment(n + std::string(kTableSuffix)));
      if (uri && known.contains(*uri)) continue;
      names.push_back(std::move(n));
    }
  } else {
    TRY_ASSIGN(names, list_directory_tables());
  }
  // Every listing is ordered and paged here, the catalog's of a child namespace too: a limit or
  // a page token is never passed over.
  std::sort(names.begin(), names.end());
  if (request.page_token) {
    std::erase_if(names, [&](const std::string& n) { return n <= *request.page_token; });
  }
  if (request.limit && *request.limit >= 0 && static_cast<size_t>(*request.limit) < names.size()) {
    names.resize(static_cast<size_t>(*request.limit));
  }
  return ListTablesResponse{std::move(names), {}};
}

Result<void> DirectoryNamespace::table_exists(TableExistsRequest request) const {
  if (p_.catalog) {
    auto in_catalog = [&]() -> Result<void> {
      TRY_ASSIGN(const auto* id, require_table_id(request.id));
      auto [levels, name] = split_table_id(*id);
      // Only a table's row answers: a child namespace of the same id is not a table.
      TRY_ASSIGN(auto entry, p_.catalog->find_table(build_object_id(levels, name)));
      if (!entry) return fail(ns_error("Table '" + name + "' not found"));
      return {};
    }();
    // An id refused as such (absent, empty, a part that would leave the root) is refused the
    // same way by the directory: its own error is the clearer answer.
    if (in_catalog || !p_.listing_fallback ||
        in_catalog.error().kind() == TorvoErrorKind::kInvalidInput) {
      return in_catalog;
    }
  }
  TRY_ASSIGN(std::string name, table_name_from_id(request.id));
  const TableStatus status = table_status(name);
  if (!status.exists) return fail(ns_error("Table does not exist: " + name));
  if (status.deregistered) return fail(ns_error("Table is deregistered: " + name));
  return {};
}

Result<DescribeTableResponse> DirectoryNamespace::describe_table_in_catalog(
    const DescribeTableRequest& request, bool& catalogued) const {
  catalogued = false;
  TRY_ASSIGN(const auto* id, require_table_id(request.id));
  const std::string object_id = join_object_id(*id);
  TRY_ASSIGN(auto entry, p_.catalog->find_table(object_id));
  if (!entry) return fail(ns_error("Table '" + object_id + "' not found"));
  catalogued = true;
  DescribeTableResponse response;
  response.table = id->back();
  response.namespace_ = std::vector<std::string>(id->begin(), id->end() - 1);
  TRY_ASSIGN(std::string location, resolve_table_uri(p_.root, entry->location));
  response.location = location;
  response.uri = location;
  if (request.open_dataset.value_or(false)) {
    // Opened with the namespace's storage options and session, as the directory form opens it:
    // the table lies under the same root and its store may need them to be read at all.
    auto opened = Dataset::open(location, open_options());
    if (!opened) {
      // A declared table holds no dataset yet; anything else that fails to open is an error.
      auto located = locate(location);
      bool reserved = false;
      if (located) {
        auto listed = located->first->list_dir(located->second);
        reserved = listed && std::any_of(listed->begin(), listed->end(), [](const auto& e) {
                     return std::string_view(e) == kReservedMarker;
                   });
      }
      if (reserved) return response;
      return fail(ns_error("Failed to open table dataset at '" + location +
                           "': " + opened.error().to_string()));
    }
    std::shared_ptr<Dataset> ds = *opened;
    if (request.version) {
      TRY_ASSIGN(ds, ds->checkout_version(static_cast<uint64_t>(*request.version)));
    }
    response.version = static_cast<int64_t>(ds->version());
    TRY_ASSIGN(auto arrow_schema, ds->manifest().schema.to_arrow());
    TRY_ASSIGN(response.schema, describe_schema_as_json(arrow_schema));
  }
  return response;
}

Result<DescribeTableResponse> DirectoryNamespace::describe_table(
    DescribeTableRequest request) const {
  if (p_.catalog) {
    bool catalogued = false;
    auto found = describe_table_in_catalog(request, catalogued);
    if (found) {
      if (p_.report_managed_versioning) found->managed_versioning = true;
      return found;
    }
    // Only a table the catalog does not hold is looked for by listing: a catalogued one that
    // fails to open fails with its own reason, not as a table that does not exist.
    if (catalogued || !p_.listing_fallback || !request.id || request.id->size() != 1) {
      return found;
    }
  }
  TRY_ASSIGN(std::string name, table_name_from_id(request.id));
  DescribeTableResponse response;
  response.table = name;
  response.namespace_ = std::vector<std::string>{};
  response.location = dir_table_uri(name);
  response.uri = response.location;
  if (p_.report_managed_versioning) response.managed_versioning = true;
  const TableStatus status = table_status(name);
  if (!status.exists) return fail(ns_error("Table does not exist: " + name));
  if (status.deregistered) return fail(ns_error("Table is deregistered: " + name));
  if (!request.open_dataset.value_or(false)) return response;
  auto opened = Dataset::open(*response.location, open_options());
  if (!opened) {
    if (status.reserved) return response;
    return fail(ns_error("Table directory exists but cannot load dataset " + name + ": " +
                         opened.error().debug_string()));
  }
  std::shared_ptr<Dataset> ds = *opened;
  if (request.version) {
    TRY_ASSIGN(ds, ds->checkout_version(static_cast<uint64_t>(*request.version)));
  }
  response.version = static_cast<int64_t>(ds->version());
  TRY_ASSIGN(auto arrow_schema, ds->manifest().schema.to_arrow());
  TRY_ASSIGN(response.schema, describe_schema_as_json(arrow_schema));
  response.metadata = commit::version_info(ds->manifest()).metadata;
  return response;
}

Result<DeclareTableResponse> DirectoryNamespace::declare_table(DeclareTableRequest request) const {
  DeclareTableResponse response;
  if (p_.report_managed_versioning) response.managed_versioning = true;
  auto write_marker = [&](const io::ObjectPath& path, const std::string& what) -> Result<void> {
    auto put = p_.store->inner->put_opts(path, io::PutPayload(io::Bytes()),
                                         io::PutOptions{io::PutMode::kCreate});
    if (put) return {};
    if (put.error().kind == io::ClientError::Kind::kAlreadyExists ||
        put.error().kind == io::ClientError::Kind::kPrecondition) {
      return fail(ns_error(what + " already exists"));
    }
    return fail(ns_error("Failed to create " + what + ": " + put.error().to_string()));
  };
  if (!p_.catalog) {
    TRY_ASSIGN(std::string name, table_name_from_id(request.id));
    TRY(check_table_dir_fits({name}, name.size() + kTableSuffix.size()));
    const std::string location = dir_table_uri(name);
    if (request.location && trim_trailing_slashes(*request.location) != location) {
      return fail(ns_error("Cannot declare table " + name + " at location " +
                           trim_trailing_slashes(*request.location) + ", must be at location " +
                           location));
    }
    const TableStatus status = table_status(name);
    if (status.exists && !status.reserved) return fail(ns_error("Table already exists: " + name));
    TRY_ASSIGN(io::ObjectPath path, dir_table_path(name));
    TRY(write_marker(path.child(kReservedMarker), "table " + name));
    response.location = location;
    return response;
  }
  TRY_ASSIGN(const auto* id, require_table_id(request.id));
  auto [levels, name] = split_table_id(*id);
  const std::string object_id = build_object_id(levels, name);
  TRY_ASSIGN(auto entry, p_.catalog->find_table(object_id));
  if (entry) return fail(ns_error("Table '" + name + "' already exists"));
  TRY_ASSIGN(const std::string dir, new_catalog_location(levels, name, object_id));
  TRY_ASSIGN(std::string location, resolve_table_uri(p_.root, dir));
  TRY_ASSIGN(io::ObjectPath path, path_below_root(location));
  if (request.location && trim_trailing_slashes(*request.location) != location) {
    return fail(ns_error("Cannot declare table " + name + " at location " +
                         trim_trailing_slashes(*request.location) + ", must be at location " +
                         location));
  }
  // Opened, then finished with no byte written: a failure of either step is told by its text.
  auto writer = p_.store->create_writer(path.child(kReservedMarker));
  if (!writer) {
    return fail(ns_error("Failed to create .torvo-reserved file for table " + name + ": " +
                         writer.error().to_string()));
  }
  if (auto finished = (*writer)->shutdown(); !finished) {
    return fail(ns_error("Failed to finalize .torvo-reserved file for table " + name + ": " +
                         finished.error().to_string()));
  }
  TRY(p_.catalog->insert_rows({CatalogRow{object_id, CatalogObjectType::kTable, dir, {}}}));
  response.location = location;
  return response;
}

Result<RegisterTableResponse> DirectoryNamespace::register_table(
    RegisterTableRequest request) const {
  if (!p_.catalog) {
    return fail(TorvoError::not_supported(
        "register_table is only supported when manifest mode is enabled"));
  }
  TRY_ASSIGN(const auto* id, require_table_id(request.id));
  TRY(check_register_location(request.location));
  auto [levels, name] = split_table_id(*id);
  const std::string object_id = build_object_id(levels, name);
  for (size_t n = 1; n <= levels.size(); ++n) {
    const std::string prefix =
        join_object_id(std::vector<std::string>(levels.begin(), levels.begin() + n));
    TRY_ASSIGN(bool present, p_.catalog->contains_object(prefix));
    if (!present) return fail(ns_error("Parent namespace '" + prefix + "' does not exist"));
  }
  TRY_ASSIGN(bool taken, p_.catalog->contains_object(object_id));
  if (taken) return fail(ns_error("Table '" + object_id + "' already exists"));
  TRY(p_.catalog->insert_rows(
      {CatalogRow{object_id, CatalogObjectType::kTable, request.location, {}}}));
  return RegisterTableResponse{request.location};
}

Result<DeregisterTableResponse> DirectoryNamespace::deregister_table(
    DeregisterTableRequest request) const {
  if (!p_.catalog) {
    TRY_ASSIGN(std::string name, table_name_from_id(request.id));
    const std::string location = dir_table_uri(name);
    const TableStatus status = table_status(name);
    if (!status.exists) return fail(ns_error("Table does not exist: " + name));
    if (status.deregistered) return fail(ns_error("Table is already deregistered: " + name));
    TRY_ASSIGN(io::ObjectPath path, dir_table_path(name));
    auto put = p_.store->inner->put_opts(path.child(kDeregisteredMarker),
                                         io::PutPayload(io::Bytes()),
                                         io::PutOptions{io::PutMode::kCreate});
    if (!put) {
      if (put.error().kind == io::ClientError::Kind::kAlreadyExists ||
          put.error().kind == io::ClientError::Kind::kPrecondition) {
        return fail(ns_error("Table is already deregistered: " + name));
      }
      return fail(ns_error("Failed to create deregistration marker for table " + name + ": " +
                           put.error().to_string()));
    }
    return DeregisterTableResponse{request.id, location};
  }
  TRY_ASSIGN(const auto* id, require_table_id(request.id));
  auto [levels, name] = split_table_id(*id);
  const std::string object_id = build_object_id(levels, name);
  TRY_ASSIGN(auto entry, p_.catalog->find_table(object_id));
  if (!entry) return fail(ns_error("Table '" + object_id + "' not found"));
  // The table's version rows go with it: a table registered again under this id, perhaps over
  // another directory, must not list the old one's versions.
  TRY(p_.catalog->delete_rows("object_id = '" + escape_sql_string(object_id) +
                                  "' OR (object_type = 'table_version' AND starts_with(object_id, '" +
                                  escape_sql_string(object_id) + "$'))",
                              "Failed to delete"));
  TRY_ASSIGN(std::string location, resolve_table_uri(p_.root, entry->location));
  return DeregisterTableResponse{request.id, location};
}

// ---------------------------------------------------------------------------------------------
// Child namespaces

Result<ListNamespacesResponse> DirectoryNamespace::list_namespaces(
    ListNamespacesRequest request) const {
  if (!p_.catalog) {
    if (request.id && !request.id->empty()) {
      return fail(ns_error(
          "Directory namespace only supports root namespace operations, but got namespace ID: " +
          id_list_text(*request.id) + ". Expected empty ID."));
    }
    return ListNamespacesResponse{};
  }
  TRY_ASSIGN(const auto* id, require_namespace_id(request.id));
  // The filter takes the namespaces under the id; those further down are passed over here. A
  // filter that kept only the direct children would match the ids against a pattern, where a
  // name's own '%' and '_' would be wildcards; namespace rows are few beside the tables' rows.
  std::string prefix = id->empty() ? "" : join_object_id(*id) + "$";
  std::string filter = "object_type = 'namespace'";
  if (!prefix.empty()) filter += " AND starts_with(object_id, '" + escape_sql_string(prefix) + "')";
  TRY_ASSIGN(auto batch, p_.catalog->query(filter, {"object_id"}));
  TorvoError column_error = TorvoError::internal("");
  const auto* ids = string_column(batch, "object_id", &column_error);
  if (!ids) return fail(column_error);
  ListNamespacesResponse response;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    std::string_view rest = ids->value(i).substr(prefix.size());
    if (rest.find(kObjectIdSeparator) == std::string_view::npos) {
      response.namespaces.emplace_back(rest);
    }
  }
  return response;
}

Result<DescribeNamespaceResponse> DirectoryNamespace::describe_namespace(
    DescribeNamespaceRequest request) const {
  if (!p_.catalog) {
    if (request.id && !request.id->empty()) {
      return fail(ns_error(
          "Directory namespace only supports root namespace operations, but got namespace ID: " +
          id_list_text(*request.id) + ". Expected empty ID."));
    }
    return DescribeNamespaceResponse{TextMap{}};
  }
  TRY_ASSIGN(const auto* id, require_namespace_id(request.id));
  if (id->empty()) return DescribeNamespaceResponse{TextMap{}};
  const std::string object_id = join_object_id(*id);
  TRY_ASSIGN(auto batch,
             p_.catalog->query("object_id = '" + escape_sql_string(object_id) +
                                   "' AND object_type = 'namespace'",
                               {"object_id", "metadata"}));
  if (batch.num_rows() == 0) return fail(ns_error("Namespace '" + object_id + "' not found"));
  if (batch.num_rows() > 1) {
    return fail(TorvoError::io(fmt::format("Expected exactly 1 namespace with id '{}', found {}",
                                           object_id, batch.num_rows())));
  }
  TorvoError column_error = TorvoError::internal("");
  const auto* metadata = string_column(batch, "metadata", &column_error);
  if (!metadata) return fail(column_error);
  if (metadata->is_null(0)) return DescribeNamespaceResponse{};
  auto parsed = jsonb::parse_json_text(metadata->value(0));
  auto bad = [&](std::string why) -> Result<DescribeNamespaceResponse> {
    return fail(TorvoError::io("Failed to deserialize metadata for namespace '" + object_id +
                               "': " + why));
  };
  if (!parsed) return bad(parsed.error().to_string());
  if (parsed->kind() != jsonb::Value::Kind::kObject) return bad("expected a JSON object");
  TextMap properties;
  for (const auto& [k, v] : parsed->members()) {
    if (v.kind() != jsonb::Value::Kind::kString) return bad("expected string values");
    properties[k] = v.as_string();
  }
  return DescribeNamespaceResponse{std::move(properties)};
}

Result<CreateNamespaceResponse> DirectoryNamespace::create_namespace(
    CreateNamespaceRequest request) const {
  if (!p_.catalog) {
    if (!request.id || request.id->empty()) {
      return fail(ns_error("Root namespace already exists and cannot be created"));
    }
    return fail(TorvoError::not_supported(
        "Child namespaces are only supported when manifest mode is enabled"));
  }
  TRY_ASSIGN(const auto* id, require_namespace_id(request.id));
  if (id->empty()) return fail(ns_error("Root namespace already exists and cannot be created"));
  for (size_t n = 1; n < id->size(); ++n) {
    const std::string prefix =
        join_object_id(std::vector<std::string>(id->begin(), id->begin() + n));
    TRY_ASSIGN(bool present, p_.catalog->contains_object(prefix));
    if (!present) return fail(ns_error("Parent namespace '" + prefix + "' does not exist"));
  }
  const std::string object_id = join_object_id(*id);
  // A table in it is at least "$" and one byte more.
  TRY(check_namespace_dir_fits(*id, kGeneratedPrefixBytes + object_id.size() + 2));
  TRY_ASSIGN(bool taken, p_.catalog->contains_object(object_id));
  if (taken) return fail(ns_error("Namespace '" + object_id + "' already exists"));
  std::optional<std::string> metadata;
  if (request.properties && !request.properties->empty()) {
    // Kept as a JSON object, which holds UTF-8 only: other bytes are refused here, by name.
    for (const auto& [k, v] : *request.properties) {
      TRY(check_utf8_text(k, "Namespace property key"));
      TRY(check_utf8_text(v, fmt::format("Namespace property value of {}", debug_quote(k))));
    }
    metadata = properties_json(*request.properties);
  }
  TRY(p_.catalog->insert_rows(
      {CatalogRow{object_id, CatalogObjectType::kNamespace, std::nullopt, metadata}}));
  return CreateNamespaceResponse{request.properties};
}

Result<DropNamespaceResponse> DirectoryNamespace::drop_namespace(
    DropNamespaceRequest request) const {
  if (!p_.catalog) {
    if (!request.id || request.id->empty()) return fail(ns_error("Root namespace cannot be dropped"));
    return fail(TorvoError::not_supported(
        "Child namespaces are only supported when manifest mode is enabled"));
  }
  TRY_ASSIGN(const auto* id, require_namespace_id(request.id));
  if (id->empty()) return fail(ns_error("Root namespace cannot be dropped"));
  const std::string object_id = join_object_id(*id);
  // Only a namespace's own row is dropped: the id of a table or a table version names no
  // namespace, and deleting its row would take that table out of the catalog.
  TRY_ASSIGN(uint64_t rows, p_.catalog->count("object_id = '" + escape_sql_string(object_id) +
                                              "' AND object_type = 'namespace'"));
  if (rows == 0) return fail(ns_error("Namespace '" + object_id + "' not found"));
  TRY_ASSIGN(uint64_t inside, p_.catalog->count("starts_with(object_id, '" +
                                                escape_sql_string(object_id) + "$')"));
  if (inside > 0) {
    return fail(ns_error(fmt::format("Namespace '{}' is not empty (contains {} child objects)",
                                     object_id, inside)));
  }
  TRY(p_.catalog->delete_object(object_id));
  return DropNamespaceResponse{};
}

Result<void> DirectoryNamespace::namespace_exists(NamespaceExistsRequest request) const {
  if (!p_.catalog) {
    if (!request.id || request.id->empty()) return {};
    return fail(ns_error("Child namespaces are only supported when manifest mode is enabled"));
  }
  TRY_ASSIGN(const auto* id, require_namespace_id(request.id));
  if (id->empty()) return {};
  const std::string object_id = join_object_id(*id);
  TRY_ASSIGN(bool present, p_.catalog->contains_object(object_id));
  if (!present) return fail(ns_error("Namespace '" + object_id + "' not found"));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Table versions

Result<std::string> DirectoryNamespace::resolve_table_location(const Id& id) const {
  DescribeTableRequest request;
  request.id = id;
  request.open_dataset = false;
  TRY_ASSIGN(auto described, describe_table(std::move(request)));
  if (!described.location) {
    return fail(ns_error("Table location not found for: " +
                         (id ? "Some(" + id_list_text(*id) + ")" : std::string("None"))));
  }
  return *described.location;
}

namespace {

// The version rows of one table: (version, metadata), only rows directly under the table.
// A version row of the catalog: the version its id names, the id as stored (which need not be
// the form this layer writes, "t$7" or "t$0009" among them) and its metadata.
struct CatalogVersion {
  int64_t version;
  std::string object_id;
  std::string metadata;
};

Result<std::vector<CatalogVersion>> catalog_versions(const ManifestCatalog& catalog,
                                                     const std::string& table_object_id) {
  const std::string prefix = table_object_id + "$";
  TRY_ASSIGN(auto batch, catalog.query("object_type = 'table_version' AND starts_with(object_id, '" +
                                           escape_sql_string(prefix) + "')",
                                       {"object_id", "metadata"}));
  TorvoError column_error = TorvoError::internal("");
  const auto* ids = string_column(batch, "object_id", &column_error);
  const auto* metadata = ids ? string_column(batch, "metadata", &column_error) : nullptr;
  if (!ids || !metadata) return fail(column_error);
  std::vector<CatalogVersion> out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    std::string_view rest = ids->value(i).substr(prefix.size());
    // A further piece makes the row a version of a table nested below this one, not of this
    // table: the prefix alone would list those too.
    if (rest.find(kObjectIdSeparator) != std::string_view::npos) continue;
    auto v = base::parse_signed_decimal(rest);
    if (!v) continue;
    out.push_back(CatalogVersion{
        *v, std::string(ids->value(i)),
        metadata->is_null(i) ? std::string() : std::string(metadata->value(i))});
  }
  return out;
}

struct VersionFile {
  uint64_t version;
  io::ObjectMeta meta;
};

Result<std::vector<VersionFile>> list_version_files(const io::ObjectStore& store,
                                                    const io::ObjectPath& base,
                                                    const std::string& location) {
  std::vector<VersionFile> out;
  // The directory's own level only, not every object below it: a version of the table is the
  // object `_versions/<name>` that checkout, commit and cleanup address, and a copy further down
  // (a backup directory, say) would list a version twice, or one no checkout finds, and hand
  // the copy to a batch delete of versions.
  auto stream = table::list_versions_dir(store, base);
  while (auto item = stream.next()) {
    if (!*item) {
      return fail(ns_error("Failed to list manifest files for table at '" + location +
                           "': " + item->error().to_string()));
    }
    auto v = version_from_file_name(file_name((*item)->location.as_str()));
    if (!v) continue;
    out.push_back(VersionFile{*v, std::move(**item)});
  }
  return out;
}

}  // namespace

Result<ListTableVersionsResponse> DirectoryNamespace::list_table_versions(
    ListTableVersionsRequest request) const {
  ListTableVersionsResponse response;
  const bool descending = request.descending.value_or(false);
  if (versions_in_catalog()) {
    TRY_ASSIGN(const std::string object_id, version_rows_table_id(request.id));
    TRY_ASSIGN(auto rows, catalog_versions(*p_.catalog, object_id));
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return descending ? a.version > b.version : a.version < b.version;
    });
    if (request.limit && *request.limit >= 0 && static_cast<size_t>(*request.limit) < rows.size()) {
      rows.resize(static_cast<size_t>(*request.limit));
    }
    for (const auto& row : rows) {
      if (auto tv = version_from_catalog_row(row.version, row.metadata)) {
        response.versions.push_back(std::move(*tv));
      }
    }
    return response;
  }
  TRY_ASSIGN(std::string location, resolve_table_location(request.id));
  TRY_ASSIGN(auto located, locate(location));
  TRY_ASSIGN(auto files, list_version_files(*located.first, located.second, location));
  for (auto& f : files) {
    TableVersion tv;
    tv.version = static_cast<int64_t>(f.version);
    tv.manifest_path = f.meta.location.as_str();
    tv.manifest_size = static_cast<int64_t>(f.meta.size);
    tv.e_tag = f.meta.e_tag;
    tv.timestamp_millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                              f.meta.last_modified.time_since_epoch())
                              .count();
    response.versions.push_back(std::move(tv));
  }
  sort_versions(response.versions, descending);
  apply_limit(response.versions, request.limit);
  return response;
}

Result<CreateTableVersionResponse> DirectoryNamespace::create_table_version(
    CreateTableVersionRequest request) const {
  // Versions count from 1, as the tables' own do: 0 names none, and a negative one read unsigned
  // for the file name is a number past every real version, which the latest-version lookup
  // would then take for the table's newest.
  if (request.version < 1) {
    return fail(TorvoError::invalid_input(
        fmt::format("Table version must be at least 1, got {}", request.version)));
  }
  TRY_ASSIGN(std::string location, resolve_table_location(request.id));
  TRY_ASSIGN(auto located, locate(location));
  const auto& [store, base] = located;
  const auto scheme = request.naming_scheme == std::optional<std::string>("V1")
                          ? table::ManifestNamingScheme::V1
                          : table::ManifestNamingScheme::V2;
  const uint64_t version = static_cast<uint64_t>(request.version);
  const io::ObjectPath final_path = table::manifest_path(scheme, base, version);
  // The staging manifest must lie inside this table's directory and must be no file a committed
  // version reads: nothing outside the table is read, and no committed version is consumed.
  io::ObjectPath staging;
  if (request.manifest_path.find("://") != std::string::npos) {
    auto staged = locate(request.manifest_path);
    if (!staged || staged->first.get() != store.get()) {
      return fail(ns_error("Failed to read staging manifest at '" + request.manifest_path +
                           "': the staging manifest must lie inside the table directory"));
    }
    staging = staged->second;
  } else {
    auto parsed = io::ObjectPath::parse(request.manifest_path);
    if (!parsed) {
      return fail(ns_error("Failed to read staging manifest at '" + request.manifest_path +
                           "': " + parsed.error().message));
    }
    staging = *parsed;
  }
  const std::string base_prefix = base.as_str().empty() ? "" : base.as_str() + "/";
  if (!staging.as_str().starts_with(base_prefix) || staging.as_str() == base.as_str()) {
    return fail(ns_error("Failed to read staging manifest at '" + request.manifest_path +
                         "': the staging manifest must lie inside the table directory"));
  }
  if (is_committed_table_file(std::string_view(staging.as_str()).substr(base_prefix.size()))) {
    return fail(ns_error("Failed to read staging manifest at '" + request.manifest_path +
                         "': the staging manifest must not be a file of the table's versions"));
  }
  // The table is read by the one naming scheme of its version files: a version named under the
  // other would leave the whole table unreadable, so only a table without versions may take
  // either. A version has one file: one already written under the other scheme counts as taken.
  auto listed = table::list_manifest_locations(*store, base);
  if (!listed) {
    return fail(ns_error(fmt::format("Failed to create version {} for table at '{}': {}", version,
                                     location, listed.error().to_string())));
  }
  for (const auto& existing : *listed) {
    if (existing.version == version) {
      return fail(ns_error(
          fmt::format("Version {} already exists for table at '{}'", version, location)));
    }
  }
  for (const auto& existing : *listed) {
    if (existing.naming_scheme != scheme) {
      return fail(ns_error(fmt::format(
          "Cannot create version {} for table at '{}' with naming scheme {}: the table's "
          "versions are named by {}",
          version, location, table::to_string(scheme), table::to_string(existing.naming_scheme))));
    }
  }
  // Obtaining the staged object and reading its body fail with messages of their own.
  auto staged = store->inner->get_opts(staging, io::GetOptions{});
  if (!staged) {
    return fail(ns_error("Failed to read staging manifest at '" + request.manifest_path +
                         "': " + staged.error().to_string()));
  }
  auto bytes = staged->bytes();
  if (!bytes) {
    return fail(ns_error("Failed to read staging manifest bytes at '" + request.manifest_path +
                         "': " + bytes.error().to_string()));
  }
  const int64_t size = static_cast<int64_t>(bytes->size());
  auto put = store->inner->put_opts(final_path, io::PutPayload(*bytes),
                                    io::PutOptions{io::PutMode::kCreate});
  if (!put) {
    if (put.error().kind == io::ClientError::Kind::kAlreadyExists ||
        put.error().kind == io::ClientError::Kind::kPrecondition) {
      return fail(ns_error(
          fmt::format("Version {} already exists for table at '{}'", version, location)));
    }
    return fail(ns_error(fmt::format("Failed to create version {} for table at '{}': {}", version,
                                     location, put.error().to_string())));
  }
  (void)store->inner->delete_object(staging);
  TableVersion tv;
  tv.version = request.version;
  tv.manifest_path = final_path.as_str();
  tv.manifest_size = size;
  tv.e_tag = put->e_tag;
  if (versions_in_catalog()) {
    TRY_ASSIGN(const auto* id, require_table_id(request.id));
    const std::string metadata =
        "{\"e_tag\":" + (tv.e_tag ? json_quote(*tv.e_tag) : std::string("null")) +
        ",\"manifest_path\":" + json_quote(tv.manifest_path) +
        fmt::format(",\"manifest_size\":{}", size) +
        ",\"naming_scheme\":" + json_quote(request.naming_scheme.value_or("V2")) + "}";
    // The version file is committed by now: a catalog that cannot record it leaves the
    // version without its row rather than reporting as failed a version that exists.
    (void)p_.catalog->insert_rows({CatalogRow{
        version_object_id(join_object_id(*id), request.version), CatalogObjectType::kTableVersion,
        std::nullopt, metadata}});
  }
  return CreateTableVersionResponse{std::move(tv)};
}

Result<DescribeTableVersionResponse> DirectoryNamespace::describe_table_version(
    DescribeTableVersionRequest request) const {
  if (versions_in_catalog() && request.version) {
    TRY_ASSIGN(const std::string table_id, version_rows_table_id(request.id));
    const std::string object_id = version_object_id(table_id, *request.version);
    TRY_ASSIGN(auto batch, p_.catalog->query("object_id = '" + escape_sql_string(object_id) +
                                                 "' AND object_type = 'table_version'",
                                             {"metadata"}));
    TorvoError column_error = TorvoError::internal("");
    const auto* metadata = string_column(batch, "metadata", &column_error);
    if (!metadata) return fail(column_error);
    if (batch.num_rows() > 0 && !metadata->is_null(0)) {
      if (auto tv = version_from_catalog_row(*request.version, metadata->value(0))) {
        return DescribeTableVersionResponse{std::move(*tv)};
      }
    }
    return fail(
        ns_error(fmt::format("Version {} not found in manifest for table {}", *request.version,
                             id_list_text(request.id.value_or(std::vector<std::string>{})))));
  }
  TRY_ASSIGN(std::string location, resolve_table_location(request.id));
  auto opened = Dataset::open(location, open_options());
  if (!opened) {
    return fail(ns_error("Failed to open table at '" + location + "': " +
                         opened.error().to_string()));
  }
  std::shared_ptr<Dataset> ds = *opened;
  if (request.version) {
    auto checked = ds->checkout_version(static_cast<uint64_t>(*request.version));
    if (!checked) {
      return fail(ns_error(fmt::format("Failed to checkout version {} for table at '{}': {}",
                                       *request.version, location, checked.error().to_string())));
    }
    ds = *checked;
  }
  TableVersion tv;
  tv.version = static_cast<int64_t>(ds->version());
  tv.manifest_path = ds->location().path.as_str();
  if (ds->location().size) tv.manifest_size = static_cast<int64_t>(*ds->location().size);
  tv.e_tag = ds->location().e_tag;
  // A stored time holds up to 2^63 seconds: its milliseconds past INT64_MAX (a damaged record,
  // some 292 million years on) are left out, as an unrecorded time is, rather than wrapped to a
  // negative or made-up moment.
  const unsigned __int128 millis = ds->manifest().timestamp_nanos / 1000000;
  if (millis <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    tv.timestamp_millis = static_cast<int64_t>(millis);
  }
  if (auto summary = commit::version_info(ds->manifest()).metadata; !summary.empty()) {
    tv.metadata = std::move(summary);
  }
  return DescribeTableVersionResponse{std::move(tv)};
}

Result<BatchDeleteTableVersionsResponse> DirectoryNamespace::batch_delete_table_versions(
    BatchDeleteTableVersionsRequest request) const {
  std::vector<VersionRange> ranges;
  for (auto r : request.ranges) {
    // Versions count from 1 (a version below that is never created), so a negative start can
    // only be a caller's mistake: it is reported instead of being answered with nothing deleted.
    if (r.start < 0) {
      return fail(TorvoError::invalid_input(
          fmt::format("Version range start must not be negative, got {}", r.start)));
    }
    if (r.end <= 0) r.end = r.start;
    if (r.start <= r.end) ranges.push_back(r);
  }
  auto in_ranges = [&](int64_t v) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const VersionRange& r) { return v >= r.start && v <= r.end; });
  };
  // The version files of the table that fall in the ranges, found by listing what exists.
  auto delete_files = [&](bool best_effort) -> Result<int64_t> {
    TRY_ASSIGN(std::string location, resolve_table_location(request.id));
    TRY_ASSIGN(auto located, locate(location));
    TRY_ASSIGN(auto files, list_version_files(*located.first, located.second, location));
    int64_t deleted = 0;
    // Held like a cleanup's removals: a commit's check for newer versions and its put are never
    // split by a removal that frees a number below a version that stays.
    TRY_ASSIGN(auto lock, table::lock_versions(*located.first, located.second,
                                               table::VersionLockMode::kExclusive));
    // Each range is walked upward, in the caller's order of ranges: a delete that fails stops
    // the walk, and what is gone by then must be the versions before it, not whatever the
    // listing happened to hand out first (names of the newer scheme list newest first).
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.version < b.version; });
    std::vector<bool> done(files.size(), false);
    for (const auto& r : ranges) {
      auto at = std::lower_bound(files.begin(), files.end(), static_cast<uint64_t>(r.start),
                                 [](const auto& f, uint64_t v) { return f.version < v; });
      for (; at != files.end() && at->version <= static_cast<uint64_t>(r.end); ++at) {
        const size_t i = static_cast<size_t>(at - files.begin());
        // A version of two ranges was already removed by the first: gone, as a second delete
        // of it would find.
        if (done[i]) continue;
        done[i] = true;
        auto removed = located.first->inner->delete_object(at->meta.location);
        if (removed) {
          ++deleted;
        } else if (removed.error().kind != io::ClientError::Kind::kNotFound && !best_effort) {
          return fail(ns_error(fmt::format("Failed to delete version {} for table at '{}': {}",
                                           at->version, location, removed.error().to_string())));
        }
      }
    }
    return deleted;
  };
  if (!versions_in_catalog()) {
    TRY_ASSIGN(int64_t deleted, delete_files(false));
    return BatchDeleteTableVersionsResponse{deleted};
  }
  TRY_ASSIGN(const std::string table_id, version_rows_table_id(request.id));
  if (ranges.empty()) return BatchDeleteTableVersionsResponse{0};
  TRY_ASSIGN(auto rows, catalog_versions(*p_.catalog, table_id));
  std::string in_list;
  int64_t count = 0;
  for (const auto& row : rows) {
    if (!in_ranges(row.version)) continue;
    if (!in_list.empty()) in_list += ", ";
    // The row's own id: the id this layer would write for the version may not be the one stored,
    // and a row counted as deleted must be the row removed.
    in_list += "'" + escape_sql_string(row.object_id) + "'";
    ++count;
  }
  if (count > 0) {
    TRY(p_.catalog->delete_rows("object_type = 'table_version' AND object_id IN (" + in_list + ")",
                                "Failed to batch delete table versions across multiple tables"));
  }
  (void)delete_files(true);
  return BatchDeleteTableVersionsResponse{count};
}

}  // namespace torvo::ns
