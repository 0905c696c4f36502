#include "torvodb/connection.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/base/utf8.h"
#include "torvo/io/local_reader.h"
#include "torvo/io/object_path.h"
#include "torvo/io/registry.h"
#include "torvo/io/storage_options.h"
#include "torvo/io/url.h"

namespace torvodb {

namespace {

constexpr std::string_view kStorageVersionKey = "new_table_data_storage_version";
constexpr std::string_view kV2ManifestPathsKey = "new_table_enable_v2_manifest_paths";
constexpr std::string_view kStableRowIdsKey = "new_table_enable_stable_row_ids";

Result<std::optional<bool>> bool_option(const std::map<std::string, std::string>& options,
                                        std::string_view key, std::string_view what) {
  auto it = options.find(std::string(key));
  if (it == options.end()) return std::optional<bool>();
  if (it->second == "true") return std::optional<bool>(true);
  if (it->second == "false") return std::optional<bool>(false);
  return fail(
      Error::invalid_input(std::string(what) + " must be a boolean, received " + it->second));
}

Result<NewTableConfig> new_table_config(const std::map<std::string, std::string>& options) {
  NewTableConfig config;
  if (options.empty()) return config;
  if (auto it = options.find(std::string(kStorageVersionKey)); it != options.end()) {
    auto version = torvo::encoding::parse_file_version(it->second);
    if (!version) return fail(from_torvo(version.error()));
    config.data_storage_version = *version;
  }
  TRY_ASSIGN(config.enable_v2_manifest_paths,
             bool_option(options, kV2ManifestPathsKey, "enable_v2_manifest_paths"));
  TRY_ASSIGN(config.enable_stable_row_ids,
             bool_option(options, kStableRowIdsKey, "enable_stable_row_ids"));
  return config;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string form_decode(std::string_view text) {
  std::string plus;
  plus.reserve(text.size());
  for (char c : text) plus += c == '+' ? ' ' : c;
  // Escapes may spell bytes that are no UTF-8; as a form's decoding does, each bad sequence reads
  // as U+FFFD, so that the query kept on the URL is always text.
  return base::utf8_lossy(torvo::io::percent_decode(plus));
}

Pairs parse_form(std::string_view query) {
  Pairs pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view segment = query.substr(start, end - start);
    if (!segment.empty()) {
      size_t eq = segment.find('=');
      std::string_view key = segment.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : segment.substr(eq + 1);
      pairs.emplace_back(form_decode(key), form_decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

torvo::io::ObjectStoreParams store_params(const std::map<std::string, std::string>& options) {
  torvo::io::ObjectStoreParams params;
  if (!options.empty()) {
    params.storage_options_accessor =
        torvo::io::StorageOptionsAccessor::with_static_options(torvo::io::StorageOptions(options));
  }
  return params;
}

}  // namespace

Result<void> ensure_database_directory(std::string_view location,
                                       const torvo::io::ObjectPath& directory) {
  // The directory is the one the store resolved from the location, not the location's text with
  // its scheme cut off: "file://host/abs", a query, escapes, "~" and ".." would otherwise name
  // another place than the one every table is written to.
  const std::string path = torvo::io::local_file_path(directory);
  // Most connections find the directory: one stat says so, without building a path to walk.
  struct stat found {};
  if (::stat(path.c_str(), &found) == 0) return {};
  std::error_code ec(errno, std::generic_category());
  // A path the system will not look at (permission refused on a parent) is reported here rather
  // than taken for present: every table of the database would fail on it all the same, and this
  // error names the place.
  if (ec != std::errc::no_such_file_or_directory) {
    return fail(Error::create_dir(std::string(location), ec));
  }
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) return fail(Error::create_dir(std::string(location), ec));
  return {};
}

Result<std::shared_ptr<NativeTable>> Connection::create_table(CreateTableRequest request) const {
  if (!request.table.data) return fail(Error::invalid_input("a table needs a data source"));
  TRY_ASSIGN(request.table.data, guard_source(std::move(request.table.data)));
  TRY_ASSIGN(auto definition,
             new_table_definition(*request.table.data->schema(), request.embeddings));
  TRY_ASSIGN(arrow::Schema stored, definition.to_schema());
  auto schema = std::make_shared<const arrow::Schema>(std::move(stored));
  // Wrapped also without embeddings: the batches then pass unchanged under the new schema, so
  // that every table made here stores its column definitions.
  request.table.data = std::make_shared<EmbeddingScannable>(
      std::move(request.embeddings), std::move(request.table.data), std::move(schema));
  return database->create_table(std::move(request.table));
}

Result<Connection> connect(ConnectRequest request) {
  const std::string& uri = request.uri;
  if (uri.size() >= 2 && uri.compare(0, 2, "db") == 0) {
    return fail(
        Error::runtime("cannot connect to TorvoDB Cloud unless the 'remote' feature is enabled"));
  }
  // An interval is a span of time: a negative one has no reading, and every table opened under
  // it would refresh with a window no shorter than its lifetime.
  if (request.read_consistency_interval && request.read_consistency_interval->count() < 0) {
    return fail(Error::invalid_input(
        fmt::format("read_consistency_interval must not be negative, got {} ns",
                    request.read_consistency_interval->count())));
  }
  auto url = torvo::io::Url::parse(uri);
  TRY_ASSIGN(auto config, new_table_config(request.storage_options));
  std::map<std::string, std::string> options;
  for (const auto& [k, v] : request.storage_options) {
    if (k != kStorageVersionKey && k != kV2ManifestPathsKey && k != kStableRowIdsKey) {
      options.emplace(k, v);
    }
  }

  auto db = std::make_shared<ListingDatabase>();
  db->read_consistency_interval = request.read_consistency_interval;
  db->new_table_config = config;

  if (!url || url->scheme.size() == 1) {
    // A local path (a drive letter parses as a one-character scheme).
    db->session = request.session ? request.session : torvo::Session::make_default();
    auto resolved = torvo::io::from_uri_and_params(*db->session->registry(), uri, store_params({}));
    if (!resolved) return fail(from_torvo(resolved.error()));
    if (resolved->first->scheme == "file") TRY(ensure_database_directory(uri, resolved->second));
    db->object_store = resolved->first;
    db->base_path = resolved->second;
    db->uri_ = uri;
  } else {
    std::optional<std::string> engine;
    std::string query;
    for (auto& [key, value] : parse_form(url->query.value_or(""))) {
      if (key == "engine") {
        engine = value;
      } else if (key == "mirroredStore") {
        return fail(Error::not_supported("mirrored store is not supported on windows"));
      } else {
        if (!query.empty()) query += '&';
        query += form_encode(key) + "=" + form_encode(value);
      }
    }
    db->query_string = query;
    // The URL without its query, a fragment kept; the text is otherwise left as written rather
    // than put in the URL standard's serialised form: the store is resolved from this text, and
    // table locations are built on it, so they name the objects the caller's own text names.
    std::string plain = uri;
    size_t question = uri.find('?');
    size_t hash = uri.find('#');
    if (question != std::string::npos && (hash == std::string::npos || question < hash)) {
      plain = uri.substr(0, question) + (hash == std::string::npos ? "" : uri.substr(hash));
    }
    std::string db_uri = plain;
    if (engine) {
      size_t colon = plain.find(':');
      db_uri = plain.substr(0, colon) + "+" + *engine + plain.substr(colon);
    }
    db->session = request.session ? request.session : torvo::Session::make_default();
    auto resolved =
        torvo::io::from_uri_and_params(*db->session->registry(), plain, store_params(options));
    if (!resolved) return fail(from_torvo(resolved.error()));
    if (resolved->first->scheme == "file") TRY(ensure_database_directory(plain, resolved->second));
    db->object_store = resolved->first;
    db->base_path = resolved->second;
    db->uri_ = db_uri;
    db->storage_options = std::move(options);
  }

  Connection connection;
  connection.embedding_registry =
      request.embedding_registry ? request.embedding_registry : std::make_shared<MemoryRegistry>();
  db->embedding_registry = connection.embedding_registry;
  connection.database = std::move(db);
  return connection;
}

}  // namespace torvodb
