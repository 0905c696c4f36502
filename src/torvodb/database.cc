/*
 * Implements a database whose tables are directories named "<name>.torvo" under one base path.
 * There is no catalog: listing and dropping work on the directory entries themselves, and the
 * paging calls build on one sorted listing. Creating, opening and cloning first settle a location,
 * either the request's own or one built from uri, name and query string, then combine storage
 * options and hand over to NativeTable. Tables created or opened here share the database's
 * session, while a clone gets a session of its own. Namespaces other than the root are refused,
 * except that create and open accept one together with an explicit location.
 */
#include "torvodb/database.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/base/utf8.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/io/storage_options.h"
#include "torvo/namespace/table_dir.h"
#include "torvodb/mirroring_store.h"
#include "torvodb/table.h"

namespace torvodb {

namespace {

// Shared by rename_table, drop_table and drop_all_tables; the two listing calls carry a longer
// text of their own.
constexpr const char* kNamespaceParameter =
    "Namespace parameter is not supported for listing database.";
constexpr const char* kNamespaceOperations =
    "Namespace operations are not supported for listing database";

// The ASCII ranges are spelled out, so the answer does not depend on the locale, and each byte of
// a multi-byte UTF-8 letter is refused.
bool table_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The text is quoted and escaped, so a present value "None" prints as Some("None") and stays
// distinct from an absent one.
std::string names_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : "None";
}

}  // namespace

// Each setting has three states: None means the database leaves it open, while Some(false) is a
// choice that create_table acts on.
std::string NewTableConfig::debug_string() const {
  auto opt_bool = [](const std::optional<bool>& b) {
    return b ? fmt::format("Some({})", *b) : std::string("None");
  };
  return fmt::format(
      "NewTableConfig {{ data_storage_version: {}, enable_v2_manifest_paths: {}, "
      "enable_stable_row_ids: {} }}",
      data_storage_version
          ? fmt::format("Some({})", torvo::encoding::to_string(*data_storage_version))
          : "None",
      opt_bool(enable_v2_manifest_paths), opt_bool(enable_stable_row_ids));
}

// The cases are told apart by presence first, then by count: no interval gives the
// default-constructed value, 0ns gives strong, and 5s gives eventual with 5s kept as its interval.
ReadConsistency ReadConsistency::from_interval(std::optional<std::chrono::nanoseconds> interval) {
  if (!interval) return {};
  if (interval->count() == 0) return {Mode::kStrong, {}};
  return {Mode::kEventual, *interval};
}

// The order of the checks decides the message. An empty string would pass the character test,
// since all_of is true on an empty range, and would then be reported as made of periods, so it is
// caught first. "a.b" passes, "a/b" fails on the characters, and ".." fails on the last check.
Result<void> validate_table_name(const std::string& name) {
  if (name.empty()) {
    return fail(Error::invalid_table_name(name, "Table names cannot be empty strings"));
  }
  // Neither '/' nor '?' nor '%' is admitted, so a valid name adds exactly one path segment to the
  // uri that table_uri builds and cannot start a query string.
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return table_name_char(static_cast<unsigned char>(c)); })) {
    return fail(Error::invalid_table_name(
        name,
        "Table names can only contain alphanumeric characters, underscores, hyphens, and periods"));
  }
  // Refused although the pattern admits it: the directory namespace over this database
  // refuses "." and ".." as table ids, and a table only of periods is one it could not name.
  if (name.find_first_not_of('.') == std::string::npos) {
    return fail(Error::invalid_table_name(name, "Table names cannot be made of periods only"));
  }
  return {};
}

// With uri "data/db", name "t" and query string "a=b" the result is "data/db/t.torvo?a=b". The
// name is checked first, so no location is built from an invalid one.
Result<std::string> table_uri(const ListingDatabase& db, const std::string& name) {
  if (auto ok = validate_table_name(name); !ok) return fail(ok.error());
  std::string uri = db.uri();
  // A trailing slash or backslash already serves as the separator, so "db/" gives "db/t.torvo" and
  // not "db//t.torvo".
  if (uri.empty() || (uri.back() != '/' && uri.back() != '\\')) uri += '/';
  uri += name;
  uri += ".torvo";
  // The query string is held apart from the uri because it has to follow the table's directory;
  // appended earlier, it would swallow the name.
  if (db.query_string) uri += "?" + *db.query_string;
  return uri;
}

// Reverses the suffix that table_uri adds. The last dot counts, so "a.b.torvo" gives "a.b";
// ".torvo" has no name before the dot and gives nothing. The result is not checked with
// validate_table_name: "my table.torvo" is listed as "my table", although table_uri refuses that
// name.
std::optional<std::string> table_name_of_entry(const std::string& entry) {
  // An entry that is not valid UTF-8 is skipped, so one such directory does not fail the whole
  // listing.
  if (entry == ".." || !base::is_valid_utf8(entry)) return std::nullopt;
  auto dot = entry.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (entry.compare(dot + 1, std::string::npos, "torvo") != 0) return std::nullopt;
  return entry.substr(0, dot);
}

std::string ListingDatabase::debug_string() const {
  std::string options;
  // The separator depends on the text gathered so far, so it appears between pairs and not before
  // the first.
  for (const auto& [k, v] : storage_options) {
    options += fmt::format("{}{:?}: {:?}", options.empty() ? "" : ", ", k, v);
  }
  // A mirroring wrapper shows its secondary store; another kind only that it is there.
  std::string wrapper = "None";
  // The cast of a null pointer gives null, so an unset wrapper passes both branches and stays
  // "None".
  if (const auto* mirroring =
          dynamic_cast<const MirroringObjectStoreWrapper*>(store_wrapper.get())) {
    wrapper = "Some(" + mirroring->debug_string() + ")";
  } else if (store_wrapper) {
    wrapper = "Some(ObjectStoreWrapper)";
  }
  return fmt::format(
      "ListingDatabase {{ object_store: {}, query_string: {}, uri: {:?}, base_path: {:?}, "
      "store_wrapper: {}, read_consistency_interval: {}, storage_options: {{{}}}, "
      "storage_options_provider: {}, new_table_config: {}, session: Session }}",
      object_store ? object_store->scheme : std::string("None"), names_text(query_string), uri_,
      base_path.as_str(), wrapper,
      read_consistency_interval ? interval_seconds_text(*read_consistency_interval) + "s" : "None",
      options,
      storage_options_provider ? names_text(storage_options_provider->provider_id()) : "None",
      new_table_config.debug_string());
}

std::string ListingDatabase::to_string() const {
  return fmt::format(
      "ListingDatabase(uri={}, read_consistency_interval={})", uri_,
      read_consistency_interval ? interval_seconds_text(*read_consistency_interval) + "s" : "None");
}

ReadConsistency ListingDatabase::read_consistency() const {
  return ReadConsistency::from_interval(read_consistency_interval);
}

// The root has no child namespaces, so an absent or empty path gets an empty response and no
// error; a longer path is refused.
Result<ListNamespacesResponse> ListingDatabase::list_namespaces(
    const std::optional<std::vector<std::string>>& namespace_path) const {
  if (!namespace_path || namespace_path->empty()) return ListNamespacesResponse{};
  return fail(Error::not_supported(kNamespaceOperations));
}

// This and the next two operations refuse without looking at the path, so even the root's empty
// path is an error here, unlike in list_namespaces.
Result<void> ListingDatabase::create_namespace(const std::vector<std::string>&) const {
  return fail(Error::not_supported(kNamespaceOperations));
}
Result<void> ListingDatabase::drop_namespace(const std::vector<std::string>&) const {
  return fail(Error::not_supported(kNamespaceOperations));
}
Result<void> ListingDatabase::describe_namespace(const std::vector<std::string>&) const {
  return fail(Error::not_supported(kNamespaceOperations));
}

// Lists the base path afresh on each call and keeps nothing between calls, so a table made by
// another process shows up in the next listing. Entries that are not tables are passed over
// silently; a failure of the listing itself is returned.
Result<std::vector<std::string>> ListingDatabase::list_table_names() const {
  auto entries = object_store->list_dir(base_path);
  if (!entries) return fail(from_torvo(entries.error()));
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    auto name = table_name_of_entry(entry);
    // A directory left by a creation that never finished holds no table: listed, it would name
    // one that no open finds.
    if (!name || torvo::ns::unfinished_table_dir(*object_store, base_path.child(entry))) continue;
    names.push_back(std::move(*name));
  }
  // The order is a precondition for the callers: table_names and list_tables run upper_bound on
  // the result, and is_listed runs binary_search. The order in which list_dir returns entries is
  // not relied on.
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  return names;
}

// Answers whether list_table_names would contain the name. On a local store a single lstat usually
// settles it; in the remaining cases the whole listing is read and searched.
Result<bool> ListingDatabase::is_listed(const std::string& name) const {
  // Only a valid name takes the short way, since it is certain to be one plain path segment. Other
  // names go to the listing, which can contain names that the validation refuses.
  if (object_store->scheme == "file" && validate_table_name(name)) {
    // The engine's local stores are rooted at the file system's root; the listing names every
    // entry "<name>.torvo", whatever its type.
    const std::string entry = "/" + base_path.child(name + ".torvo").as_str();
    struct stat st;
    // lstat does not follow symbolic links, so a link counts as an entry even when its target is
    // gone, in line with a listing that names entries of whatever type.
    if (::lstat(entry.c_str(), &st) == 0) {
      return !torvo::ns::unfinished_table_dir(*object_store, base_path.child(name + ".torvo"));
    }
    // ENOENT is the one definite no. Another error, such as a denied permission, leaves the
    // question open and falls through to the listing, which gives its own answer or error. errno
    // is read before another call can change it.
    if (errno == ENOENT) return false;
  }
  TRY_ASSIGN(auto names, list_table_names());
  return std::ranges::binary_search(names, name);
}

// One page of names, with start_after exclusive: from a, b, c, d with start_after "b" and limit 1
// the result is c. Unlike list_tables, the result does not tell whether more names follow.
Result<std::vector<std::string>> ListingDatabase::table_names(
    const TableNamesRequest& request) const {
  if (!request.namespace_path.empty()) {
    return fail(Error::not_supported(
        "Namespace parameter is not supported for listing database. Only root namespace is "
        "supported."));
  }
  TRY_ASSIGN(auto names, list_table_names());
  if (request.start_after) {
    // upper_bound finds the first name greater than start_after, so that name need not exist: if
    // "b" was dropped between two pages, the next page still begins at "c".
    names.erase(names.begin(), std::upper_bound(names.begin(), names.end(), *request.start_after));
  }
  // A limit of zero is honoured and gives an empty list.
  if (request.limit && names.size() > *request.limit) names.resize(*request.limit);
  return names;
}

// Pages through the names with a token: a, b, c with limit 2 gives a, b and token "b", and the
// call with that token gives c and no token. Each page comes from a fresh listing, so a table
// created meanwhile under a name before the token is not met by the later pages.
Result<ListTablesResponse> ListingDatabase::list_tables(const ListTablesRequest& request) const {
  if (request.namespace_path && !request.namespace_path->empty()) {
    return fail(Error::not_supported(
        "Namespace parameter is not supported for listing database. Only root namespace is "
        "supported."));
  }
  TRY_ASSIGN(auto names, list_table_names());
  if (request.page_token) {
    names.erase(names.begin(), std::upper_bound(names.begin(), names.end(), *request.page_token));
  }
  ListTablesResponse response;
  // A negative limit counts as no limit. The token is set only when names are really cut off, so a
  // page that holds exactly the remaining names ends the walk without an extra empty page.
  if (request.limit && *request.limit >= 0 && names.size() > static_cast<size_t>(*request.limit)) {
    names.resize(static_cast<size_t>(*request.limit));
    // The next call starts after the last name returned; with nothing returned, at the start.
    response.page_token =
        names.empty() ? (request.page_token ? *request.page_token : std::string()) : names.back();
  }
  // Moved last, because the token above is taken from names.back().
  response.tables = std::move(names);
  return response;
}

// Refused in every case; the namespaces only choose which message is returned, and the two table
// names are not looked at.
Result<void> ListingDatabase::rename_table(const std::string&, const std::string&,
                                           const std::vector<std::string>& current_namespace,
                                           const std::vector<std::string>& new_namespace) const {
  if (current_namespace.empty() && new_namespace.empty()) {
    return fail(Error::not_supported("rename_table is not supported in TorvoDB OSS"));
  }
  return fail(Error::not_supported(kNamespaceParameter));
}

// The name does not pass through validate_table_name, so a table that the listing shows under an
// unusual name can still be dropped.
Result<void> ListingDatabase::drop_table(const std::string& name,
                                         const std::vector<std::string>& namespace_path) const {
  if (!namespace_path.empty()) return fail(Error::not_supported(kNamespaceParameter));
  return drop_tables({name});
}

// Works from the listing, so unfinished table directories and entries without the table suffix
// stay where they are.
Result<void> ListingDatabase::drop_all_tables(
    const std::vector<std::string>& namespace_path) const {
  if (!namespace_path.empty()) return fail(Error::not_supported(kNamespaceParameter));
  TRY_ASSIGN(auto names, list_table_names());
  return drop_tables(names);
}

// Removes the directories in the order given and stops at the first failure, without undoing
// earlier removals: for a, b, c with b missing, a is gone, c remains and the error names b.
Result<void> ListingDatabase::drop_tables(const std::vector<std::string>& names) const {
  // No commit handler is asked first: the handlers a database location can choose (renaming,
  // conditional put, unsafe) keep nothing of a table outside its directory. The one choice that
  // fails, for "s3+ddb://", is for a location no built-in store opens.
  for (const auto& name : names) {
    // One escaped segment: a name cannot reach outside the database directory.
    auto path = base_path.child(fmt::format("{}.{}", name, "torvo"));
    auto removed = object_store->remove_dir_all(path);
    if (!removed) {
      // A missing directory means a missing table here, so the error is recast with the table's
      // name and carries the store's error along as its cause.
      if (removed.error().kind() == torvo::TorvoErrorKind::kNotFound) {
        return fail(Error::table_not_found(name, torvo::box_error(removed.error())));
      }
      return fail(from_torvo(removed.error()));
    }
  }
  return {};
}

namespace {

// "true" or "false" exactly; anything else is refused with `message`.
Result<std::optional<bool>> per_call_bool(const torvo::io::StorageOptions& options, const char* key,
                                          const char* message) {
  // An absent key gives an empty optional, which lets create_table tell "not set" from "false".
  // The match is exact, so "True" and "1" are refused.
  auto it = options.find(key);
  if (it == options.end()) return std::optional<bool>();
  if (it->second == "true") return std::optional<bool>(true);
  if (it->second == "false") return std::optional<bool>(false);
  return fail(Error::invalid_input(message));
}

}  // namespace

// Settles the location and the settings, then tries to create. Only when that reports an existing
// table, and the mode is kOpenExisting, does it open the table and compare schemas; existence is
// thus learned from the attempt and not from a lookup beforehand. Where database and call both set
// a new-table option, the database wins for storage version and manifest paths, and the call wins
// for stable row ids.
Result<std::shared_ptr<NativeTable>> ListingDatabase::create_table(
    TableCreationRequest request) const {
  if (!request.namespace_path.empty() && !request.location) {
    return fail(Error::invalid_input("Location must be provided when namespace is not empty"));
  }
  if (!request.data) return fail(Error::invalid_input("a table needs a data source"));
  // From here on the guarded source stands in for the caller's, both for the schema and for the
  // data that is written.
  TRY_ASSIGN(request.data, guard_source(std::move(request.data)));
  std::string location;
  if (request.location) {
    location = *request.location;
  } else {
    TRY_ASSIGN(location, table_uri(*this, request.name));
  }

  // The call's own new-table settings travel in its store options.
  std::optional<torvo::encoding::TorvoFileVersion> call_version;
  std::optional<bool> call_v2_paths, call_stable_ids;
  const torvo::io::StorageOptions* call_options = nullptr;
  // Each level on the way to the options may be absent, so each is tested before the pointer is
  // taken.
  if (request.write_params && request.write_params->store_params &&
      request.write_params->store_params->storage_options_accessor &&
      request.write_params->store_params->storage_options_accessor->initial_options()) {
    call_options =
        &*request.write_params->store_params->storage_options_accessor->initial_options();
  }
  if (call_options && !call_options->empty()) {
    // The settings are parsed before the table is created, so a malformed value fails the call
    // before the creation starts.
    if (auto it = call_options->find("new_table_data_storage_version"); it != call_options->end()) {
      auto version = torvo::encoding::parse_file_version(it->second);
      if (!version) return fail(from_torvo(version.error()));
      call_version = *version;
    }
    TRY_ASSIGN(call_v2_paths, per_call_bool(*call_options, "new_table_enable_v2_manifest_paths",
                                            "enable_v2_manifest_paths must be a boolean"));
    TRY_ASSIGN(call_stable_ids, per_call_bool(*call_options, "new_table_enable_stable_row_ids",
                                              "enable_stable_row_ids must be a boolean"));
  }

  torvo::WriteParams params = request.write_params.value_or(torvo::WriteParams{});
  // With neither options nor a provider in the database, the caller's store parameters go through
  // untouched, including the accessor's own provider.
  if (!storage_options.empty() || storage_options_provider) {
    if (!params.store_params) params.store_params = torvo::io::ObjectStoreParams{};
    torvo::io::StorageOptions merged;
    if (params.store_params->storage_options_accessor &&
        params.store_params->storage_options_accessor->initial_options()) {
      merged = *params.store_params->storage_options_accessor->initial_options();
    }
    // emplace leaves an existing key alone: a caller's region=a meets the database's region=b and
    // timeout=5, and the merged options hold region=a and timeout=5.
    for (const auto& [key, value] : storage_options) merged.emplace(key, value);  // caller wins
    // The database's source renews the options (without one they stay as they are): a source of
    // the caller's own accessor is not carried into the new one.
    params.store_params->storage_options_accessor =
        torvo::io::StorageOptionsAccessor::with_provider(std::move(merged),
                                                         storage_options_provider);
  }
  params.data_storage_version =
      new_table_config.data_storage_version ? new_table_config.data_storage_version : call_version;
  // The test is on presence, not on the value: a database setting of false counts as set and beats
  // a call's true. When neither side sets it, params keeps the value it came with.
  if (auto v2 = new_table_config.enable_v2_manifest_paths
                    ? new_table_config.enable_v2_manifest_paths
                    : call_v2_paths) {
    params.enable_v2_manifest_paths = *v2;
  }
  // The call's value wins for this one setting.
  if (auto stable = call_stable_ids ? call_stable_ids : new_table_config.enable_stable_row_ids) {
    params.enable_stable_row_ids = *stable;
  }
  // The other creation modes leave params.mode as the caller's write parameters have it.
  if (request.mode.kind == TableCreationMode::Kind::kOverwrite) {
    params.mode = torvo::WriteMode::kOverwrite;
  }
  // The database's session replaces one set in the write parameters.
  params.session = session;

  // Taken before the source is handed to the creation, because the comparison with an existing
  // table further down still needs it.
  auto input_schema = request.data->schema();
  auto created = NativeTable::create(location, request.name, request.namespace_path, *request.data,
                                     store_wrapper, std::move(params), read_consistency_interval,
                                     request.namespace_client);
  if (created) (*created)->set_embedding_registry(embedding_registry);
  if (created || created.error().kind() != ErrorKind::kTableAlreadyExists) return created;

  // In the other modes an existing table is the caller's error and is returned unchanged.
  if (request.mode.kind != TableCreationMode::Kind::kOpenExisting) return created;
  OpenTableRequest open;
  open.name = request.name;
  open.namespace_path = request.namespace_path;
  // The table found is the one at the location asked for: opened by its name alone it would be
  // another table of the database (or, under a namespace path, refused for want of a location).
  open.location = request.location;
  // The callback receives the prepared request and its return value replaces it entirely, so it
  // can change the name or location too. It runs only once a table has been found to exist.
  if (request.mode.on_open) open = request.mode.on_open(std::move(open));
  TRY_ASSIGN(auto existing, open_table(open));
  TRY_ASSIGN(auto existing_schema, existing->schema());
  // Names, types, nullability and metadata, position by position.
  if (!(existing_schema == *input_schema)) {
    return fail(Error::schema("Provided schema does not match existing table schema"));
  }
  return existing;
}

// Takes the location from the request or builds it from the name, lays the request's storage
// options over the database's, and opens the table with the shared session. An explicit location
// bypasses table_uri, and with it the name check made there.
Result<std::shared_ptr<NativeTable>> ListingDatabase::open_table(
    const OpenTableRequest& request) const {
  if (!request.namespace_path.empty() && !request.location) {
    return fail(Error::invalid_input("Location must be provided when namespace is not empty"));
  }
  std::string location;
  if (request.location) {
    location = *request.location;
  } else {
    TRY_ASSIGN(location, table_uri(*this, request.name));
  }
  torvo::OpenOptions options;
  options.session = session;
  // When no side has options or a provider, store_params stays unset, so no empty set of options
  // is passed on.
  if (!storage_options.empty() || storage_options_provider || !request.storage_options.empty()) {
    torvo::io::StorageOptions merged = request.storage_options;
    // emplace only fills gaps: keys already in the request keep their values, and the database
    // supplies the rest.
    for (const auto& [key, value] : storage_options) merged.emplace(key, value);  // request wins
    torvo::io::ObjectStoreParams params;
    params.storage_options_accessor =
        torvo::io::StorageOptionsAccessor::with_provider(std::move(merged),
                                                         storage_options_provider);
    options.store_params = std::move(params);
  }
  TRY_ASSIGN(auto table, NativeTable::open(location, request.name, request.namespace_path,
                                           store_wrapper, std::move(options),
                                           read_consistency_interval, request.namespace_client,
                                           request.managed_versioning));
  table->set_embedding_registry(embedding_registry);
  return table;
}

// Makes a shallow clone: it resolves the source to one exact version, commits a Clone operation
// that refers to it by path and version as the target's first version, then opens the target. This
// method itself copies no data files.
Result<std::shared_ptr<NativeTable>> ListingDatabase::clone_table(
    const CloneTableRequest& request) const {
  if (!request.target_namespace.empty()) {
    return fail(Error::not_supported(
        "Namespace parameter is not supported for listing database. Only root namespace is "
        "supported."));
  }
  if (!request.is_shallow) return fail(Error::not_supported("Deep clone is not yet implemented"));
  // Checked before the source is opened, so an invalid target name fails without touching storage.
  TRY(validate_table_name(request.target_name));

  torvo::io::ObjectStoreParams store_params;
  if (!storage_options.empty()) {
    store_params.storage_options_accessor =
        torvo::io::StorageOptionsAccessor::with_static_options(storage_options);
  }
  torvo::OpenOptions source_options;
  source_options.session = session;
  source_options.store_params = store_params;
  auto source = torvo::Dataset::open(request.source_uri, std::move(source_options));
  if (!source) return fail(from_torvo(source.error()));

  if (request.source_version && request.source_tag) {
    return fail(Error::invalid_input("Cannot specify both source_version and source_tag"));
  }
  // The referenced version as a dataset: a tag resolves to its branch and version.
  std::shared_ptr<torvo::Dataset> referenced = *source;
  if (request.source_tag) {
    auto tagged = (*source)->checkout_tag(*request.source_tag);
    if (!tagged) return fail(from_torvo(tagged.error()));
    // No checkout is needed when the wanted version is the one already open: with the source
    // opened at version 7, a request for 7 uses that dataset directly.
    referenced = std::move(*tagged);
  } else if (request.source_version && *request.source_version != (*source)->version()) {
    auto versioned = (*source)->checkout_version(*request.source_version);
    if (!versioned) return fail(from_torvo(versioned.error()));
    referenced = std::move(*versioned);
  }

  TRY_ASSIGN(auto target, table_uri(*this, request.target_name));
  torvo::table::op::Clone clone;
  clone.is_shallow = true;
  clone.ref_name = request.source_tag;
  // The number is read from the resolved dataset, so it is concrete even when the request gave a
  // tag or nothing. If the source opened at version 7 and nothing was asked for, the clone refers
  // to 7, and later commits to the source do not change that.
  clone.ref_version = referenced->version();
  clone.ref_path = referenced->uri();
  clone.branch_name = referenced->current_branch_location().branch;
  torvo::commit::CommitBuilder builder(target);
  builder.session = session;
  builder.store = referenced->store();
  builder.commit_handler = referenced->commit_handler();
  builder.store_params = store_params;
  // A clone only ever makes a table's first version; an existing target stays as it is.
  builder.require_new_table = true;
  auto cloned = std::move(builder).execute(torvo::table::Transaction::create(0, std::move(clone)));
  if (!cloned) {
    // The target is not looked up before the commit; that the name is taken is learned here, from
    // the commit's own error.
    if (cloned.error().kind() == torvo::TorvoErrorKind::kDatasetAlreadyExists) {
      return fail(Error::table_already_exists(request.target_name));
    }
    return fail(from_torvo(cloned.error()));
  }

  // The clone keeps caches of its own; the registry is shared so that the same store (an
  // in-memory one included) is found again.
  torvo::OpenOptions options;
  options.session = std::make_shared<torvo::Session>(torvo::Session::kDefaultIndexCacheBytes,
                                                     torvo::Session::kDefaultMetadataCacheBytes,
                                                     session->registry());
  // The commit is done by now, so if this open fails, the cloned table stays in the database.
  TRY_ASSIGN(auto table,
             NativeTable::open(target, request.target_name, request.target_namespace,
                               store_wrapper, std::move(options), read_consistency_interval,
                               request.namespace_client));
  table->set_embedding_registry(embedding_registry);
  return table;
}

}  // namespace torvodb
