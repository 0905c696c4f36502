#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "torvo/core/field.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/merge_insert/merge_insert.h"
#include "torvo/dataset/write/metadata_update.h"
#include "torvo/io/test_util.h"
#include "torvo/io/url.h"
#include "torvo/namespace/dir/directory_namespace.h"
#include "torvo/namespace/dir/manifest_catalog.h"
#include "torvo/namespace/error.h"
#include "torvo/namespace/ids.h"
#include "torvo/namespace/schema_json.h"
#include "torvo/namespace/table_dir_test_util.h"
#include "torvo/namespace/test_util.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/version_lock.h"

namespace torvo::ns {
namespace {

using ::testing::HasSubstr;
using testing::ipc_bytes;
using testing::kUnfinishedForms;
using testing::leave_unfinished;
using testing::rows_batch;
using ::testing::StartsWith;
using testing::TempRoot;
namespace fs = std::filesystem;

using Parts = std::vector<std::string>;

std::shared_ptr<DirectoryNamespace> open_ns(const std::string& root, bool manifest,
                                            bool versions = false) {
  DirectoryNamespaceOptions options(root);
  options.manifest_enabled = manifest;
  options.table_version_storage_enabled = versions;
  auto built = std::move(options).build();
  EXPECT_TRUE(built) << built.error().to_string();
  return *built;
}

std::string message_of(const TorvoError& e) {
  return e.source() ? e.source()->to_string() : e.message();
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : message_of(r.error());
}

std::vector<std::string> root_entries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

CreateTableRequest create_req(Parts id) {
  CreateTableRequest r;
  r.id = std::move(id);
  return r;
}

// ---------------------------------------------------------------------------------------------

TEST(NamespaceFailureTest, DisplayDebugAndNumbers) {
  EXPECT_EQ(NamespaceFailure(NamespaceFailureCode::kTableNotFound, "").to_string(),
            "Table not found: ");
  EXPECT_EQ(NamespaceFailure(NamespaceFailureCode::kInternal, "x").to_string(),
            "Internal error: x");
  EXPECT_EQ(NamespaceFailure(NamespaceFailureCode::kTableSchemaValidationError, "m").to_string(),
            "Table schema validation error: m");
  EXPECT_EQ(NamespaceFailure(NamespaceFailureCode::kPermissionDenied, "q\"\n").to_string(),
            "Permission denied: q\"\n");
  EXPECT_EQ(NamespaceFailure(NamespaceFailureCode::kTableSchemaValidationError, "a\"b").debug_string(),
            "TableSchemaValidationError { message: \"a\\\"b\" }");
  EXPECT_EQ(static_cast<int>(NamespaceFailureCode::kConcurrentModification), 14);
  EXPECT_EQ(static_cast<int>(NamespaceFailureCode::kThrottled), 21);
  EXPECT_EQ(static_cast<int>(NamespaceFailureCode::kUnsupported), 0);

  TorvoError e = namespace_failure(NamespaceFailureCode::kConcurrentModification, "M");
  EXPECT_THAT(e.to_string(), StartsWith("Namespace error: Concurrent modification: M, "));
  EXPECT_EQ(failure_code(e), NamespaceFailureCode::kConcurrentModification);
  EXPECT_EQ(failure_code(TorvoError::namespace_error("plain")), std::nullopt);
}

TEST(IdentifierTest, ObjectIdsAndQuoting) {
  EXPECT_EQ(build_object_id({}, "t"), "t");
  EXPECT_EQ(build_object_id({"lab", "runs"}, "spectra"), "lab$runs$spectra");
  auto [levels, name] = parse_object_id("a$b$t");
  EXPECT_EQ(levels, (Parts{"a", "b"}));
  EXPECT_EQ(name, "t");
  EXPECT_EQ(parse_object_id("a$").first, Parts{"a"});
  EXPECT_EQ(parse_object_id("a$").second, "");
  EXPECT_EQ(parse_object_id("").second, "");
  EXPECT_TRUE(parse_object_id("").first.empty());
  EXPECT_EQ(escape_sql_string("it's"), "it''s");
  EXPECT_EQ(escape_sql_string("''"), "''''");
  EXPECT_EQ(*resolve_table_uri("memory://bucket/root", "t.torvo"), "memory://bucket/root/t.torvo");
  EXPECT_EQ(*resolve_table_uri("memory://bucket/root/", "t.torvo"), "memory://bucket/root/t.torvo");
  EXPECT_EQ(version_object_id("ns$t", 5), "ns$t$00000000000000000005");
  EXPECT_EQ(version_object_id("t", -5), "t$-0000000000000000005");
  EXPECT_EQ(id_list_text({"lab", "t\"x"}), "[\"lab\", \"t\\\"x\"]");
}

TEST(IdentifierTest, TableNameFromId) {
  EXPECT_EQ(*table_name_from_id(Parts{"spectra"}), "spectra");
  EXPECT_EQ(error_text(table_name_from_id(std::nullopt)),
            "Directory namespace table ID cannot be empty");
  EXPECT_EQ(error_text(table_name_from_id(Parts{})),
            "Multi-level table IDs are only supported when manifest mode is enabled, but got: []");
  EXPECT_EQ(error_text(table_name_from_id(Parts{"lab", "t"})),
            "Multi-level table IDs are only supported when manifest mode is enabled, but got: "
            "[\"lab\", \"t\"]");
}

// Every identifier that could name something outside the root, collide with another object id,
// or is not text, is refused by every operation in both modes, and nothing is written.
TEST(IdentifierTest, UnsafePartsAreRefusedEverywhere) {
  const std::vector<Parts> bad = {{"../x"}, {"a/b"}, {""},    {"."},     {".."},
                                  {"a$b"},  {"a\\b"}, {"a\nb"}, {"a", ".."}, {"", "t"},
                                  // Text that is not UTF-8: a lone byte, a cut sequence, a
                                  // surrogate, and one inside a namespace level.
                                  {"\xFF\xFE"}, {"a\xC3"}, {"\xED\xA0\x80"}, {"lab", "\xFF"}};
  for (bool manifest : {false, true}) {
    TempRoot root;
    auto ns = open_ns(root.str(), manifest);
    const auto before = root_entries(root.path());
    const auto data = ipc_bytes({rows_batch(0, 2)});
    for (const auto& id : bad) {
      if (!manifest && id.size() > 1) continue;  // directory mode refuses these for their length
      SCOPED_TRACE(id_list_text(id) + (manifest ? " manifest" : " directory"));
      auto created = ns->create_table(create_req(id), data);
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().kind(), TorvoErrorKind::kInvalidInput);
      DeclareTableRequest declare;
      declare.id = id;
      EXPECT_EQ(ns->declare_table(declare).error().kind(), TorvoErrorKind::kInvalidInput);
      DropTableRequest drop;
      drop.id = id;
      EXPECT_EQ(ns->drop_table(drop).error().kind(), TorvoErrorKind::kInvalidInput);
      DescribeTableRequest describe;
      describe.id = id;
      EXPECT_EQ(ns->describe_table(describe).error().kind(), TorvoErrorKind::kInvalidInput);
      TableExistsRequest exists;
      exists.id = id;
      EXPECT_EQ(ns->table_exists(exists).error().kind(), TorvoErrorKind::kInvalidInput);
      DeregisterTableRequest deregister;
      deregister.id = id;
      EXPECT_EQ(ns->deregister_table(deregister).error().kind(), TorvoErrorKind::kInvalidInput);
      if (manifest) {
        RegisterTableRequest reg;
        reg.id = id;
        reg.location = "somewhere";
        EXPECT_EQ(ns->register_table(reg).error().kind(), TorvoErrorKind::kInvalidInput);
        // "." and ".." are refused as table names only: as namespace levels they are keys.
        if (id.back() == "." || id.back() == "..") continue;
        CreateNamespaceRequest cn;
        cn.id = id;
        EXPECT_EQ(ns->create_namespace(cn).error().kind(), TorvoErrorKind::kInvalidInput);
        ListTablesRequest lt;
        lt.namespace_id = id;
        EXPECT_EQ(ns->list_tables(lt).error().kind(), TorvoErrorKind::kInvalidInput);
      }
    }
    EXPECT_EQ(root_entries(root.path()), before);
    auto listed = ns->list_tables({.namespace_id = Parts{}});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->tables.empty());
  }
  // The well-formed two-part id beside them works in manifest mode.
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  CreateNamespaceRequest cn;
  cn.id = Parts{"a"};
  ASSERT_TRUE(ns->create_namespace(cn));
  ASSERT_TRUE(ns->create_table(create_req({"a", "b"}), ipc_bytes({rows_batch(0, 1)})));
  auto listed = ns->list_tables({.namespace_id = Parts{"a"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->tables, Parts{"b"});
}

// A table's directory is one path segment, which a file system caps at 255 bytes: a name whose
// directory could not be made is refused when the table or its namespace is created, and one
// that just fits is made.
TEST(IdentifierTest, NamesTooLongForAFileNameAreRefusedAtCreate) {
  const std::string table_max(249, 't');  // "<name>.torvo": 255 bytes
  const std::string ns_max(244, 'n');     // "<8 hex digits>_<namespace>$<one byte>": 255 bytes
  struct Case {
    bool manifest;
    Parts ns;
    Parts table;
    bool fits;
  };
  const Case cases[] = {
      {false, {}, {table_max}, true},
      {false, {}, {table_max + "t"}, false},
      {true, {}, {table_max}, true},
      {true, {}, {table_max + "t"}, false},
      {true, {ns_max}, {ns_max, "t"}, true},
      {true, {ns_max}, {ns_max, "tt"}, false},
      {true, {"a", std::string(242, 'n')}, {"a", std::string(242, 'n'), "t"}, true},
      {true, {"a", std::string(242, 'n')}, {"a", std::string(242, 'n'), "tt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes in {} mode, fits: {}", join_object_id(c.table).size(),
                             c.manifest ? "manifest" : "directory", c.fits));
    TempRoot root;
    auto ns = open_ns(root.str(), c.manifest);
    for (size_t n = 1; n <= c.ns.size(); ++n) {
      CreateNamespaceRequest cn;
      cn.id = Parts(c.ns.begin(), c.ns.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_TRUE(ns->create_namespace(cn)) << id_list_text(*cn.id);
    }
    const auto before = root_entries(root.path());
    auto created = ns->create_table(create_req(c.table), ipc_bytes({rows_batch(0, 2)}));
    DeclareTableRequest declare;
    declare.id = c.table;
    declare.id->back().front() = 'd';  // another table of a name as long
    auto declared = ns->declare_table(declare);
    if (c.fits) {
      ASSERT_TRUE(created) << created.error().to_string();
      ASSERT_TRUE(declared) << declared.error().to_string();
      size_t longest = 0;
      for (const auto& e : root_entries(root.path())) longest = std::max(longest, e.size());
      EXPECT_EQ(longest, kMaxSegmentBytes);
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(created.error().to_string(), HasSubstr("more than the 255 bytes"));
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_EQ(root_entries(root.path()), before);
  }
  // A namespace none of whose tables could fit is refused itself, at every level.
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  CreateNamespaceRequest cn;
  cn.id = Parts{"a"};
  ASSERT_TRUE(ns->create_namespace(cn));
  for (const Parts& id :
       {Parts{ns_max + "n"}, Parts{std::string(300, 'n')}, Parts{"a", std::string(243, 'n')}}) {
    SCOPED_TRACE(join_object_id(id).size());
    cn.id = id;
    auto refused = ns->create_namespace(cn);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
    NamespaceExistsRequest exists;
    exists.id = id;
    EXPECT_FALSE(ns->namespace_exists(exists));
  }
}

TEST(RegisterLocationTest, Guards) {
  struct Case {
    std::string location;
    std::string message_start;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"s3://bucket/t", "Absolute URIs are not allowed for register_table"},
      {"/abs/t", "Absolute paths are not allowed for register_table"},
      {"\\abs", "Absolute paths are not allowed for register_table"},
      {"C:/t", "Absolute paths are not allowed for register_table"},
      {"a/../b", "Path traversal is not allowed"},
      {"a..b", "Path traversal is not allowed"},
      {"a%2E%2Eb", "Path traversal is not allowed"},
      {"", "The location must name a directory below the root"},
      {"/", "Absolute paths are not allowed for register_table"},
      {".", "The location must name a directory below the root"},
      {"./.", "The location must name a directory below the root"},
      {"__manifest", "The catalog directory cannot be registered as a table"},
      {"__manifest/data", "The catalog directory cannot be registered as a table"},
      {"data/t.torvo", ""},
      {"t.torvo/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto checked = check_register_location(c.location);
    if (c.message_start.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_THAT(message_of(checked.error()), StartsWith(c.message_start));
    }
  }
}

// A catalog location is a URL reference within the root; one that resolves to anywhere outside
// it is refused.
TEST(TableLocationTest, ResolvedAsUrlReferencesAndKeptBelowTheRoot) {
  struct Case {
    std::string root;
    std::string location;
    std::string uri;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/tmp/r", "t.torvo", "file:///tmp/r/t.torvo"},
      {"/tmp/r/", "a/t.torvo", "file:///tmp/r/a/t.torvo"},
      {"/tmp/r", "\xC3\xA9t\xC3\xA9.torvo", "file:///tmp/r/%C3%A9t%C3%A9.torvo"},
      {"/tmp/r", "%C3%A9t%C3%A9.torvo", "file:///tmp/r/%C3%A9t%C3%A9.torvo"},
      {"/tmp/r", "a%2Fb", "file:///tmp/r/a%2Fb"},
      {"/tmp/r", "x/../t", "file:///tmp/r/t"},
      {"/tmp/r", "t?v=1", "file:///tmp/r/t?v=1"},
      {"/tmp/r", "t#part", "file:///tmp/r/t#part"},
      {"/tmp/r", "/tmp/r/t", "file:///tmp/r/t"},
      {"/tmp/r", "file:///tmp/r/t", "file:///tmp/r/t"},
      {"memory://bucket/root", "t.torvo", "memory://bucket/root/t.torvo"},
      {"memory://bucket/root/", "t.torvo", "memory://bucket/root/t.torvo"},
      {"/tmp/r", "../t", ""},
      {"/tmp/r", "%2e%2e/t", ""},
      {"/tmp/r", "a/../../t", ""},
      {"/tmp/r", "/tmp/rx/t", ""},
      {"/tmp/r", "/etc/passwd", ""},
      {"/tmp/r", "file:///etc/passwd", ""},
      {"/tmp/r", "memory://bucket/t", ""},
      {"/tmp/r", "//host/tmp/r/t", ""},
      {"memory://bucket/root", "//other/root/t", ""},
      {"/tmp/r", "", "file:///tmp/r/"},
      {"/tmp/r", ".", "file:///tmp/r/"},
      {"/tmp/r", "x/..", "file:///tmp/r/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.location);
    auto uri = resolve_table_uri(c.root, c.location);
    if (c.uri.empty()) {
      ASSERT_FALSE(uri) << *uri;
      EXPECT_EQ(uri.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_THAT(message_of(uri.error()),
                  StartsWith("Failed to join URI '" + c.root + "' with '" + c.location + "': "));
    } else {
      ASSERT_TRUE(uri) << uri.error().to_string();
      EXPECT_EQ(*uri, c.uri);
    }
  }
  // The location a directory name is stored as resolves to that one directory, whatever it holds.
  for (std::string segment : {"%2e%2e", "a%2Fb", "a?b#c", "it's \xE2\x80\xAE"}) {
    SCOPED_TRACE(segment);
    auto uri = resolve_table_uri("/tmp/r", location_of_segment(segment));
    ASSERT_TRUE(uri) << uri.error().to_string();
    auto url = io::Url::parse(*uri);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->to_file_path(), "/tmp/r/" + segment);
  }
}

// Every kind of name, in both modes, is created, found, described, listed and dropped at one
// directory of the root: "<name>.torvo" for a table of the root, "<hex>_lab$<name>" for one in
// the namespace lab. Names that differ only by case are two tables. Once dropped, the name is
// free again.
TEST(TableNamesTest, OneDirectoryPerNameInEveryOperation) {
  const Parts names = {"plain",       "\xC3\xA9t\xC3\xA9", "%2e%2e", "a%2Fb", "a%20b", "%",
                       "a?b",         "a#b",               "a~b",    "a*b",   "a b",   "it's",
                       "\xE2\x80\xAEgpj", "\xE6\x97\xA5\xE6\x9C\xAC", "Case", "case"};
  struct Mode {
    bool manifest;
    Parts levels;
    bool url_root = false;  // the root given as a file URL rather than a path
  };
  for (const Mode& mode : {Mode{false, {}}, Mode{false, {}, true}, Mode{true, {}},
                           Mode{true, {"lab"}}}) {
    SCOPED_TRACE((mode.manifest ? "manifest " + id_list_text(mode.levels) : "directory") +
                 (mode.url_root ? " url" : ""));
    TempRoot root;
    auto ns = open_ns((mode.url_root ? "file://" : "") + root.str(), mode.manifest);
    if (!mode.levels.empty()) {
      CreateNamespaceRequest lab;
      lab.id = mode.levels;
      ASSERT_TRUE(ns->create_namespace(lab));
    }
    auto id_of = [&](const std::string& name) {
      Parts id = mode.levels;
      id.push_back(name);
      return id;
    };
    const auto before = root_entries(root.path());
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      auto created = ns->create_table(create_req(id_of(name)), ipc_bytes({rows_batch(0, 2)}));
      ASSERT_TRUE(created) << created.error().to_string();
      if (mode.levels.empty()) {
        EXPECT_TRUE(fs::is_directory(root.path() / (name + ".torvo")));
      } else {
        auto entries = root_entries(root.path());
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](const auto& e) { return e.ends_with("_lab$" + name); }),
                  1);
      }
      TableExistsRequest exists;
      exists.id = id_of(name);
      EXPECT_TRUE(ns->table_exists(exists)) << error_text(ns->table_exists(exists));
      DescribeTableRequest describe;
      describe.id = id_of(name);
      describe.open_dataset = true;
      auto described = ns->describe_table(describe);
      ASSERT_TRUE(described) << described.error().to_string();
      EXPECT_EQ(described->version, 1);
      auto opened = Dataset::open(*described->location);
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ((*opened)->count_rows().value(), 2u);
      EXPECT_THAT(error_text(ns->create_table(create_req(id_of(name)),
                                              ipc_bytes({rows_batch(0, 1)}))),
                  HasSubstr("exists"));
    }
    Parts sorted = names;
    std::sort(sorted.begin(), sorted.end());
    auto listed = ns->list_tables({.namespace_id = mode.levels});
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::sort(listed->tables.begin(), listed->tables.end());
    EXPECT_EQ(listed->tables, sorted);
    EXPECT_EQ(root_entries(root.path()).size(), before.size() + names.size());
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      DropTableRequest drop;
      drop.id = id_of(name);
      auto dropped = ns->drop_table(drop);
      ASSERT_TRUE(dropped) << dropped.error().to_string();
      TableExistsRequest exists;
      exists.id = id_of(name);
      EXPECT_FALSE(ns->table_exists(exists));
    }
    EXPECT_EQ(root_entries(root.path()), before);
    // The name is free again.
    ASSERT_TRUE(ns->create_table(create_req(id_of(names[1])), ipc_bytes({rows_batch(0, 1)})));
    EXPECT_EQ(ns->list_tables({.namespace_id = mode.levels})->tables, Parts{names[1]});
  }
}

// ---------------------------------------------------------------------------------------------
// Directory mode

TEST(DirectoryModeTest, CreateReadBackListDescribeDrop) {
  TempRoot root;
  auto ns = open_ns(root.str(), false);
  EXPECT_EQ(ns->id_string(), "DirectoryNamespace { root: " + root.str() + " }");
  auto created = ns->create_table(create_req({"b"}), ipc_bytes({rows_batch(0, 3), rows_batch(3, 2),
                                                                rows_batch(5, 1)}));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->version, 1);
  EXPECT_EQ(created->location, root.str() + "/b.torvo");
  EXPECT_FALSE(created->storage_options);
  ASSERT_TRUE(ns->create_table(create_req({"a"}), ipc_bytes({})));
  fs::create_directory(root.path() / "notes");
  std::ofstream(root.path() / "c.torvo.txt") << "x";

  // The rows come back in stream order.
  auto ds = Dataset::open(*created->location);
  ASSERT_TRUE(ds);
  auto all = (*ds)->read_all({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->num_rows(), 6);
  const auto* ids = all->column_by_name("id")->try_as<arrow::Int64Array>();
  for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(ids->value(i), i);

  auto listed = ns->list_tables({.namespace_id = Parts{}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->tables, (Parts{"a", "b"}));
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}, .page_token = "a"})->tables, Parts{"b"});
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}, .limit = 1})->tables, Parts{"a"});
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}, .limit = -1})->tables.size(), 2u);
  // Without manifest mode every child namespace is refused as one, an id no catalog could hold
  // included.
  for (const Parts& child : {Parts{"x"}, Parts{""}, Parts{"a$b"}}) {
    auto refused = ns->list_tables({.namespace_id = child});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kNotSupported);
    EXPECT_EQ(error_text(refused),
              "Child namespaces are only supported when manifest mode is enabled");
  }
  EXPECT_EQ(error_text(ns->list_tables({})), "Namespace ID is required");

  DescribeTableRequest describe;
  describe.id = Parts{"b"};
  describe.open_dataset = true;
  auto described = ns->describe_table(describe);
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_EQ(described->version, 1);
  EXPECT_EQ(described->table, "b");
  EXPECT_EQ(described->namespace_, Parts{});
  EXPECT_EQ(described->location, described->uri);
  ASSERT_TRUE(described->schema);
  EXPECT_EQ(schema_json_text(*described->schema),
            "{\"fields\":[{\"name\":\"id\",\"type\":{\"type\":\"int64\"},\"nullable\":false},"
            "{\"name\":\"name\",\"type\":{\"type\":\"utf8\"},\"nullable\":true}]}");
  ASSERT_TRUE(described->metadata);
  const TextMap expected_counts = {{"total_data_file_rows", "6"}, {"total_data_files", "1"},
                                   {"total_deletion_file_rows", "0"}, {"total_deletion_files", "0"},
                                   {"total_fragments", "1"},          {"total_rows", "6"}};
  for (const auto& [key, value] : expected_counts) EXPECT_EQ(described->metadata->at(key), value) << key;
  EXPECT_GT(std::stoull(described->metadata->at("total_files_size")), 0u);
  EXPECT_EQ(described->metadata->size(), 7u);

  auto again = ns->create_table(create_req({"b"}), ipc_bytes({rows_batch(0, 1)}));
  EXPECT_THAT(error_text(again), StartsWith("Failed to create Torvo dataset: "));
  EXPECT_EQ((*Dataset::open(*created->location))->count_rows().value(), 6u);

  DropTableRequest drop;
  drop.id = Parts{"b"};
  auto dropped = ns->drop_table(drop);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->location, root.str() + "/b.torvo");
  EXPECT_FALSE(fs::exists(root.path() / "b.torvo"));
  EXPECT_THAT(error_text(ns->drop_table(drop)), StartsWith("Failed to drop table b: "));
}

// The options as built: trailing "/" dropped from the root, storage options given twice merged
// (the later value winning), and version rows refused without the catalog before anything opens.
TEST(DirectoryModeTest, OptionsAsBuilt) {
  TempRoot root;
  for (bool manifest : {false, true}) {
    SCOPED_TRACE(manifest ? "manifest" : "directory");
    DirectoryNamespaceOptions options(root.str() + "///");
    options.manifest_enabled = manifest;
    options.with_storage_options({{"a", "1"}, {"b", "2"}}).with_storage_options({{"b", "3"}});
    // No vendor kind exists: an enabled vendor leaves the build as it is.
    options.vendor_properties["enabled"] = "TrUe";
    auto ns = *std::move(options).build();
    EXPECT_EQ(ns->id_string(), "DirectoryNamespace { root: " + root.str() + " }");
    auto created =
        ns->create_table(create_req({manifest ? "m" : "d"}), ipc_bytes({rows_batch(0, 1)}));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->storage_options, (TextMap{{"a", "1"}, {"b", "3"}}));
    // Without a credential vendor, lookups and declarations answer no storage options.
    DescribeTableRequest describe;
    describe.id = Parts{manifest ? "m" : "d"};
    EXPECT_FALSE(ns->describe_table(describe)->storage_options);
    DeclareTableRequest declare;
    declare.id = Parts{manifest ? "md" : "dd"};
    EXPECT_FALSE(ns->declare_table(declare)->storage_options);
    // The catalog gives a table's location as a URL, the directory form as a path below a path.
    EXPECT_EQ(created->location,
              manifest ? "file://" + root.str() + "/m.torvo" : root.str() + "/d.torvo");
  }
  const std::string never = (root.path() / "never").string();
  DirectoryNamespaceOptions refused(never);
  refused.manifest_enabled = false;
  refused.table_version_storage_enabled = true;
  auto built = std::move(refused).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_EQ(message_of(built.error()),
            "table_version_storage_enabled requires manifest_enabled=true");
  EXPECT_FALSE(fs::exists(never));
}

// A drop removes the table's directory tree from the disk whichever local scheme names the root;
// a table whose directory is gone fails to drop.
TEST(DirectoryModeTest, ADropRemovesTheTreeUnderEitherLocalScheme) {
  for (const char* scheme : {"file://", "file-object-store://"}) {
    for (bool manifest : {false, true}) {
      SCOPED_TRACE(std::string(scheme) + (manifest ? " manifest" : " directory"));
      TempRoot root;
      auto ns = open_ns(scheme + root.str(), manifest);
      for (const char* name : {"a", "b"}) {
        ASSERT_TRUE(ns->create_table(create_req({name}), ipc_bytes({rows_batch(0, 3)})));
        ASSERT_TRUE(fs::exists(root.path() / (std::string(name) + ".torvo")));
      }
      DropTableRequest drop;
      drop.id = Parts{"a"};
      ASSERT_TRUE(ns->drop_table(drop));
      EXPECT_FALSE(fs::exists(root.path() / "a.torvo"));
      EXPECT_TRUE(fs::exists(root.path() / "b.torvo"));

      fs::remove_all(root.path() / "b.torvo");
      drop.id = Parts{"b"};
      EXPECT_THAT(error_text(ns->drop_table(drop)),
                  StartsWith(manifest ? "Failed to delete table directory: "
                                      : "Failed to drop table b: "));
    }
  }
}

TEST(DirectoryModeTest, RequestDataErrors) {
  TempRoot root;
  auto ns = open_ns(root.str(), false);
  EXPECT_EQ(error_text(ns->create_table(create_req({"t"}), {})),
            "Request data (Arrow IPC stream) is required for create_table");
  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_THAT(error_text(ns->create_table(create_req({"t"}), garbage)),
              StartsWith("Invalid Arrow IPC stream: "));
  EXPECT_FALSE(fs::exists(root.path() / "t.torvo"));
  // The identifier is checked before the data.
  EXPECT_THAT(error_text(ns->create_table(create_req({"a", "b"}), {})),
              StartsWith("Multi-level table IDs"));
}

TEST(DirectoryModeTest, DeclareDeregisterAndMarkers) {
  TempRoot root;
  auto ns = open_ns(root.str(), false);
  DeclareTableRequest declare;
  declare.id = Parts{"t"};
  declare.location = root.str() + "/t.torvo///";
  auto declared = ns->declare_table(declare);
  ASSERT_TRUE(declared) << declared.error().to_string();
  EXPECT_EQ(declared->location, root.str() + "/t.torvo");
  EXPECT_EQ(error_text(ns->declare_table(declare)), "table t already exists");
  declare.location = "elsewhere";
  EXPECT_THAT(error_text(ns->declare_table(declare)), StartsWith("Cannot declare table t at"));

  TableExistsRequest exists;
  exists.id = Parts{"t"};
  EXPECT_TRUE(ns->table_exists(exists));
  DescribeTableRequest describe;
  describe.id = Parts{"t"};
  describe.open_dataset = true;
  auto described = ns->describe_table(describe);
  ASSERT_TRUE(described);
  EXPECT_FALSE(described->version);
  // A reserved table is not listed until it is written.
  EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{}})->tables.empty());

  DeregisterTableRequest deregister;
  deregister.id = Parts{"t"};
  ASSERT_TRUE(ns->deregister_table(deregister));
  EXPECT_EQ(error_text(ns->deregister_table(deregister)), "Table is already deregistered: t");
  EXPECT_EQ(error_text(ns->table_exists(exists)), "Table is deregistered: t");
  // A deregistered table's directory stays taken: by its reservation, else by being there.
  declare.location.reset();
  EXPECT_EQ(error_text(ns->declare_table(declare)), "table t already exists");
  fs::remove(root.path() / "t.torvo" / ".torvo-reserved");
  EXPECT_EQ(error_text(ns->declare_table(declare)), "Table already exists: t");
  exists.id = Parts{"missing"};
  EXPECT_EQ(error_text(ns->table_exists(exists)), "Table does not exist: missing");

  // A written table is listed until it is deregistered.
  ASSERT_TRUE(ns->create_table(create_req({"w"}), ipc_bytes({rows_batch(0, 1)})));
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}})->tables, Parts{"w"});
  deregister.id = Parts{"w"};
  ASSERT_TRUE(ns->deregister_table(deregister));
  EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{}})->tables.empty());
}

// The markers are the files of those names, never a user's file whose name ends in one: such a
// directory is a table that exists, neither reserved nor deregistered.
TEST(DirectoryModeTest, FilesEndingLikeAMarkerAreNoMarkers) {
  TempRoot root;
  auto ns = open_ns(root.str(), false);
  for (const auto& [name, file] :
       {std::pair{"u", "x.torvo-reserved"}, std::pair{"live", "notes.torvo-deregistered"}}) {
    SCOPED_TRACE(name);
    fs::create_directories(root.path() / (std::string(name) + ".torvo"));
    std::ofstream(root.path() / (std::string(name) + ".torvo") / file) << "user data";
    DeclareTableRequest declare;
    declare.id = Parts{name};
    EXPECT_EQ(error_text(ns->declare_table(declare)), "Table already exists: " + std::string(name));
    EXPECT_FALSE(fs::exists(root.path() / (std::string(name) + ".torvo") / ".torvo-reserved"));
    TableExistsRequest exists;
    exists.id = Parts{name};
    EXPECT_TRUE(ns->table_exists(exists)) << error_text(ns->table_exists(exists));
  }
}

// In both modes such a directory is no table: not found, not listed, free to declare, and the
// next creation makes the table in it.
TEST(UnfinishedTableTest, ADirectoryWithoutAVersionIsNoTableAndTheNextCreationMakesIt) {
  for (const bool manifest : {false, true}) {
    for (const auto& [form, entries] : kUnfinishedForms) {
      SCOPED_TRACE(form + (manifest ? " in manifest mode" : " in directory mode"));
      TempRoot root;
      auto ns = open_ns(root.str(), manifest);
      ASSERT_TRUE(ns->create_table(create_req({"a"}), ipc_bytes({rows_batch(0, 2)})));
      for (const char* name : {"t", "d", "u"}) {
        leave_unfinished(root.path() / (std::string(name) + ".torvo"), entries);
      }
      EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}})->tables, Parts{"a"});
      TableExistsRequest exists;
      exists.id = Parts{"t"};
      EXPECT_EQ(error_text(ns->table_exists(exists)), "Table does not exist: t");
      for (const bool open : {false, true}) {
        DescribeTableRequest describe;
        describe.id = Parts{"t"};
        describe.open_dataset = open;
        EXPECT_EQ(error_text(ns->describe_table(describe)), "Table does not exist: t");
      }

      auto created = ns->create_table(create_req({"t"}), ipc_bytes({rows_batch(0, 3)}));
      ASSERT_TRUE(created) << created.error().to_string();
      EXPECT_TRUE(ns->table_exists(exists));
      DescribeTableRequest describe;
      describe.id = Parts{"t"};
      describe.open_dataset = true;
      auto described = ns->describe_table(describe);
      ASSERT_TRUE(described) << described.error().to_string();
      EXPECT_EQ(described->version, 1);
      EXPECT_EQ((*Dataset::open(root.str() + "/t.torvo"))->count_rows().value(), 3u);

      DeclareTableRequest declare;
      declare.id = Parts{"d"};
      auto declared = ns->declare_table(declare);
      ASSERT_TRUE(declared) << declared.error().to_string();
      EXPECT_TRUE(fs::exists(root.path() / "d.torvo" / ".torvo-reserved"));
      // The catalog names a declared table; a directory is not listed while reserved.
      EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}})->tables,
                (manifest ? Parts{"a", "d", "t"} : Parts{"a", "t"}));

      if (!manifest) {
        // Dropped as any table directory is (the catalog has no row for it to drop).
        DropTableRequest drop;
        drop.id = Parts{"u"};
        ASSERT_TRUE(ns->drop_table(drop));
        EXPECT_FALSE(fs::exists(root.path() / "u.torvo"));
      }
    }
  }
}

TEST(DirectoryModeTest, NamespacesOnlyAtRoot) {
  TempRoot root;
  auto ns = open_ns(root.str(), false);
  EXPECT_TRUE(ns->list_namespaces({})->namespaces.empty());
  EXPECT_TRUE(ns->namespace_exists({}));
  NamespaceExistsRequest e;
  e.id = Parts{"a"};
  EXPECT_EQ(ns->namespace_exists(e).error().kind(), TorvoErrorKind::kNamespace);
  CreateNamespaceRequest c;
  c.id = Parts{"a"};
  EXPECT_EQ(ns->create_namespace(c).error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_EQ(error_text(ns->drop_namespace({})), "Root namespace cannot be dropped");
  RegisterTableRequest reg;
  reg.id = Parts{"t"};
  EXPECT_EQ(error_text(ns->register_table(reg)),
            "register_table is only supported when manifest mode is enabled");
  EXPECT_EQ(error_text(ns->count_table_rows({})), "count_table_rows not implemented");
  EXPECT_EQ(ns->count_table_rows({}).error().kind(), TorvoErrorKind::kNotSupported);
}

TEST(SchemaJsonTest, TypeTable) {
  using arrow::DataType;
  using arrow::Field;
  struct Case {
    DataType type;
    std::string json;
  };
  const std::vector<Case> cases = {
      {DataType::dictionary(DataType::int32(), DataType::utf8()), "{\"type\":\"utf8\"}"},
      {DataType::decimal128(38, 10), "{\"type\":\"decimal128\",\"length\":38010}"},
      {DataType::decimal256(76, 0), "{\"type\":\"decimal256\",\"length\":76000}"},
      {DataType::decimal32(5, -2), "{\"type\":\"decimal32\",\"length\":4998}"},
      {DataType::fixed_size_list(Field("item", DataType::float32(), false), 128),
       "{\"type\":\"fixed_size_list\",\"length\":128,\"fields\":[{\"name\":\"item\",\"type\":{"
       "\"type\":\"float32\"},\"nullable\":false}]}"},
      {DataType::timestamp(arrow::TimeUnit::kMicrosecond, "UTC"), "{\"type\":\"timestamp\"}"},
      {DataType::struct_({}), "{\"type\":\"struct\",\"fields\":[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    auto schema = describe_schema_as_json(arrow::Schema({Field("f", c.type, true)}));
    ASSERT_TRUE(schema) << schema.error().to_string();
    EXPECT_EQ(schema_json_text(*schema),
              "{\"fields\":[{\"name\":\"f\",\"type\":" + c.json + ",\"nullable\":true}]}");
  }
  auto refused = describe_schema_as_json(arrow::Schema({Field(
      "s", DataType::struct_({Field("l", DataType::list(DataType::utf8_view()), true)}), true)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kNamespace);
  EXPECT_THAT(message_of(refused.error()),
              StartsWith("View types are not yet supported for JSON conversion: "));
  auto sorted_map = describe_type_as_json(DataType::map(DataType::utf8(), DataType::int32(), true));
  EXPECT_THAT(error_text(sorted_map), StartsWith("Map types with keys_sorted=true"));
  auto map = describe_type_as_json(DataType::map(DataType::utf8(), DataType::int32(), false));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->fields->size(), 1u);
  EXPECT_EQ((*map->fields)[0].data_type->type_name, "struct");
}

// ---------------------------------------------------------------------------------------------
// Manifest mode

TEST(ManifestModeTest, NamespacesTablesAndListing) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  ASSERT_TRUE(ns->catalog());
  EXPECT_TRUE(fs::exists(root.path() / "__manifest"));
  CreateNamespaceRequest c;
  c.id = Parts{"lab"};
  c.properties = TextMap{{"owner", "o'brien"}};
  ASSERT_TRUE(ns->create_namespace(c));
  EXPECT_EQ(error_text(ns->create_namespace(c)), "Namespace 'lab' already exists");
  c.id = Parts{"lab", "sub"};
  c.properties.reset();
  ASSERT_TRUE(ns->create_namespace(c));
  c.id = Parts{"x", "y"};
  EXPECT_EQ(error_text(ns->create_namespace(c)), "Parent namespace 'x' does not exist");

  const auto data = ipc_bytes({rows_batch(0, 4)});
  auto t1 = ns->create_table(create_req({"t1"}), data);
  ASSERT_TRUE(t1) << t1.error().to_string();
  EXPECT_THAT(*t1->location, HasSubstr("/t1.torvo"));
  auto t2 = ns->create_table(create_req({"lab", "t2"}), data);
  ASSERT_TRUE(t2) << t2.error().to_string();
  EXPECT_THAT(*t2->location, HasSubstr("_lab$t2"));
  ASSERT_TRUE(ns->create_table(create_req({"lab", "sub", "t3"}), data));
  EXPECT_EQ(error_text(ns->create_table(create_req({"lab", "t2"}), data)),
            "Table 't2' already exists");

  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}})->tables, Parts{"t1"});
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{"lab"}})->tables, Parts{"t2"});
  EXPECT_EQ(ns->list_namespaces({{.id = Parts{}}})->namespaces, Parts{"lab"});
  EXPECT_EQ(ns->list_namespaces({{.id = Parts{"lab"}}})->namespaces, Parts{"sub"});
  EXPECT_EQ(ns->describe_namespace({{.id = Parts{"lab"}}})->properties,
            (TextMap{{"owner", "o'brien"}}));
  EXPECT_FALSE(ns->describe_namespace({{.id = Parts{"lab", "sub"}}})->properties);
  EXPECT_EQ(error_text(ns->drop_namespace({{.id = Parts{"lab"}}})),
            "Namespace 'lab' is not empty (contains 3 child objects)");

  // A child namespace's listing is ordered and paged like the root's.
  ASSERT_TRUE(ns->create_table(create_req({"lab", "b2"}), data));
  ASSERT_TRUE(ns->create_table(create_req({"lab", "a2"}), data));
  ListTablesRequest paged{.namespace_id = Parts{"lab"}};
  EXPECT_EQ(ns->list_tables(paged)->tables, (Parts{"a2", "b2", "t2"}));
  paged.limit = 2;
  EXPECT_EQ(ns->list_tables(paged)->tables, (Parts{"a2", "b2"}));
  paged.page_token = "a2";
  EXPECT_EQ(ns->list_tables(paged)->tables, (Parts{"b2", "t2"}));
  for (const char* name : {"a2", "b2"}) {
    DropTableRequest gone;
    gone.id = Parts{"lab", name};
    ASSERT_TRUE(ns->drop_table(gone));
  }

  // A table's id names no namespace: dropping it as one leaves the table in the catalog.
  EXPECT_EQ(error_text(ns->drop_namespace({{.id = Parts{"lab", "t2"}}})),
            "Namespace 'lab$t2' not found");
  TableExistsRequest t2_exists;
  t2_exists.id = Parts{"lab", "t2"};
  EXPECT_TRUE(ns->table_exists(t2_exists)) << error_text(ns->table_exists(t2_exists));
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{"lab"}})->tables, Parts{"t2"});

  DescribeTableRequest d;
  d.id = Parts{"lab", "t2"};
  d.open_dataset = true;
  auto described = ns->describe_table(d);
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_EQ(described->version, 1);
  EXPECT_EQ(described->namespace_, Parts{"lab"});
  d.id = Parts{"lab", "nope"};
  EXPECT_EQ(error_text(ns->describe_table(d)), "Table 'lab$nope' not found");

  // Reopened, the namespace sees the same catalog.
  auto reopened = open_ns(root.str(), true);
  EXPECT_EQ(reopened->list_tables({.namespace_id = Parts{"lab", "sub"}})->tables, Parts{"t3"});

  DropTableRequest drop;
  drop.id = Parts{"lab", "t2"};
  ASSERT_TRUE(ns->drop_table(drop));
  EXPECT_EQ(error_text(ns->drop_table(drop)), "Table 't2' not found");
  EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{"lab"}})->tables.empty());
}

// Properties are stored as a JSON object, which holds UTF-8 only: a key or value with other bytes
// is refused by name and no namespace is made; well-formed text outside ASCII reads back as given.
TEST(ManifestModeTest, NamespacePropertiesThatAreNotUtf8AreRefused) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  struct Case {
    std::string id;
    TextMap properties;
    std::string error;  // empty: created and read back
  };
  const Case cases[] = {
      {"k", TextMap{{"ok", "v"}, {"k\xff", "v"}},
       R"(Namespace property key is not valid UTF-8: "k\xff")"},
      {"v", TextMap{{"owner", "\xc0\xaf"}},
       R"(Namespace property value of "owner" is not valid UTF-8: "\xc0\xaf")"},
      {"fine", TextMap{{"caf\xc3\xa9", "\xe2\x82\xac"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto created = ns->create_namespace({{.id = Parts{c.id}}, c.properties});
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().to_string();
      EXPECT_EQ(ns->describe_namespace({{.id = Parts{c.id}}})->properties, c.properties);
      continue;
    }
    EXPECT_EQ(error_text(created), c.error);
    EXPECT_FALSE(ns->namespace_exists({{.id = Parts{c.id}}}).has_value());
  }
  // A table's name is a part of its id, refused alike before any file is made.
  const auto data = ipc_bytes({rows_batch(0, 1)});
  for (const Parts& id : {Parts{"t\xff"}, Parts{"fine", "\xfe"}}) {
    EXPECT_THAT(error_text(ns->create_table(create_req(id), data)),
                HasSubstr("must be valid UTF-8"));
  }
  EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{}})->tables.empty());
  EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{"fine"}})->tables.empty());
}

// Child namespaces at their edges: an absent id, a parent missing one level up, an empty
// property map, a name outside ASCII, a table's id asked for as a namespace.
TEST(ManifestModeTest, ChildNamespacesAtTheirEdges) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  const std::string required = "Namespace ID is required";
  EXPECT_EQ(error_text(ns->list_namespaces({})), required);
  EXPECT_EQ(error_text(ns->describe_namespace({})), required);
  EXPECT_EQ(error_text(ns->namespace_exists({})), required);
  EXPECT_EQ(error_text(ns->create_namespace({})), required);
  EXPECT_EQ(error_text(ns->drop_namespace({})), required);
  EXPECT_TRUE(ns->namespace_exists({{.id = Parts{}}}));
  EXPECT_EQ(ns->describe_namespace({{.id = Parts{}}})->properties, TextMap{});

  ASSERT_TRUE(ns->create_namespace({{.id = Parts{"a"}}, TextMap{}}));
  EXPECT_FALSE(ns->describe_namespace({{.id = Parts{"a"}}})->properties);
  EXPECT_EQ(error_text(ns->create_namespace({{.id = Parts{"a", "b", "c"}}})),
            "Parent namespace 'a$b' does not exist");
  ASSERT_TRUE(ns->create_namespace({{.id = Parts{"a", "\xC3\xA9t\xC3\xA9"}}}));
  ASSERT_TRUE(ns->create_namespace({{.id = Parts{"a", "\xC3\xA9t\xC3\xA9", "c"}}}));
  EXPECT_EQ(ns->list_namespaces({{.id = Parts{"a"}}})->namespaces, Parts{"\xC3\xA9t\xC3\xA9"});
  EXPECT_TRUE(ns->list_namespaces({{.id = Parts{"x"}}})->namespaces.empty());

  ASSERT_TRUE(ns->create_table(create_req({"a", "t"}), ipc_bytes({rows_batch(0, 1)})));
  EXPECT_EQ(error_text(ns->create_namespace({{.id = Parts{"a", "t"}}})),
            "Namespace 'a$t' already exists");
  EXPECT_EQ(error_text(ns->describe_namespace({{.id = Parts{"a", "t"}}})),
            "Namespace 'a$t' not found");
  EXPECT_EQ(error_text(ns->namespace_exists({{.id = Parts{"a", "t"}}})), "<ok>");
  EXPECT_EQ(error_text(ns->drop_namespace({{.id = Parts{"a"}}})),
            "Namespace 'a' is not empty (contains 3 child objects)");

  // Properties another writer stored: read back when they are a JSON object of strings (space
  // around it allowed), else the describe fails while the namespace stays found.
  struct Stored {
    std::string id, metadata;
    std::optional<TextMap> properties;  // absent: the describe fails
  };
  const std::vector<Stored> stored = {{"p1", " {\"k\":\"v\"}\n", TextMap{{"k", "v"}}},
                                      {"p2", "not json", std::nullopt},
                                      {"p3", "[\"k\"]", std::nullopt},
                                      {"p4", "{\"k\":1}", std::nullopt}};
  for (const auto& c : stored) {
    SCOPED_TRACE(c.metadata);
    ASSERT_TRUE(
        ns->catalog()->insert_rows({{c.id, CatalogObjectType::kNamespace, {}, c.metadata}}));
    auto described = ns->describe_namespace({{.id = Parts{c.id}}});
    if (c.properties) {
      ASSERT_TRUE(described) << described.error().to_string();
      EXPECT_EQ(described->properties, c.properties);
    } else {
      EXPECT_THAT(error_text(described),
                  StartsWith("Failed to deserialize metadata for namespace '" + c.id + "': "));
    }
    EXPECT_TRUE(ns->namespace_exists({{.id = Parts{c.id}}}));
  }
}

// A namespace level "." or ".." is a key of the catalog like any other: the namespace is made,
// listed, described and dropped by it, and a table in it gets one directory directly below the
// root, named after the whole object id, so the level never reads as a path of its own.
TEST(ManifestModeTest, NamespaceLevelsOfDotsAreKeysOnly) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  for (const Parts& id : {Parts{"."}, Parts{".."}, Parts{"..", "."}}) {
    SCOPED_TRACE(id_list_text(id));
    ASSERT_TRUE(ns->create_namespace({{.id = id}, TextMap{{"k", "v"}}}));
    EXPECT_EQ(error_text(ns->namespace_exists({{.id = id}})), "<ok>");
    EXPECT_EQ(ns->describe_namespace({{.id = id}})->properties, (TextMap{{"k", "v"}}));
  }
  auto listed = ns->list_namespaces({{.id = Parts{}}});
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::sort(listed->namespaces.begin(), listed->namespaces.end());
  EXPECT_EQ(listed->namespaces, (Parts{".", ".."}));
  EXPECT_EQ(ns->list_namespaces({{.id = Parts{".."}}})->namespaces, Parts{"."});

  const auto before = root_entries(root.path());
  for (const Parts& id : {Parts{"..", "t"}, Parts{"..", ".", "t"}, Parts{".", "t"}}) {
    SCOPED_TRACE(id_list_text(id));
    ASSERT_TRUE(ns->create_table(create_req(id), ipc_bytes({rows_batch(0, 3)})));
    DescribeTableRequest describe;
    describe.id = id;
    describe.open_dataset = true;
    auto described = ns->describe_table(describe);
    ASSERT_TRUE(described) << described.error().to_string();
    auto opened = Dataset::open(*described->location);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ((*opened)->count_rows().value(), 3u);
    ListTablesRequest in_it;
    in_it.namespace_id = Parts(id.begin(), id.end() - 1);
    EXPECT_EQ(ns->list_tables(in_it)->tables, Parts{"t"});
  }
  // One new directory per table, each below the root and named for its whole id.
  auto after = root_entries(root.path());
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 3u);
  for (const std::string suffix : {"_..$t", "_..$.$t", "_.$t"}) {
    EXPECT_EQ(std::count_if(added.begin(), added.end(),
                            [&](const auto& e) { return e.ends_with(suffix); }),
              1)
        << suffix;
  }
  // A table name is still refused as "." or "..": it is the one part a table id ends in.
  EXPECT_EQ(ns->create_table(create_req({"..", ".."}), ipc_bytes({rows_batch(0, 1)}))
                .error()
                .kind(),
            TorvoErrorKind::kInvalidInput);

  DropTableRequest drop;
  drop.id = Parts{".", "t"};
  ASSERT_TRUE(ns->drop_table(drop));
  ASSERT_TRUE(ns->drop_namespace({{.id = Parts{"."}}}));
  EXPECT_EQ(error_text(ns->namespace_exists({{.id = Parts{"."}}})), "Namespace '.' not found");
  EXPECT_EQ(error_text(ns->drop_namespace({{.id = Parts{".."}}})),
            "Namespace '..' is not empty (contains 3 child objects)");
}

// A write of no rows commits nothing; a row whose id the catalog holds under any type is refused
// and commits nothing; the object test matches whole ids, a quote in them included.
TEST(ManifestModeTest, CatalogInsertsAtTheirEdges) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  ASSERT_TRUE(ns->create_namespace({{.id = Parts{"o'x"}}}));
  auto catalog = ns->catalog();
  const uint64_t version = (*catalog->current())->version();
  ASSERT_TRUE(catalog->insert_rows({}));
  EXPECT_EQ((*catalog->current())->version(), version);
  // The merge's own refusal names no conflict: it is reported as the failed write it is.
  auto again = catalog->insert_rows({{"o'x", CatalogObjectType::kTable, "o.torvo", {}}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TorvoErrorKind::kIO);
  EXPECT_THAT(again.error().to_string(),
              HasSubstr("Failed to execute merge insert into manifest: "));
  EXPECT_THAT(again.error().to_string(), HasSubstr("found matching row with key values: "));
  EXPECT_EQ((*catalog->current())->version(), version);
  EXPECT_EQ(catalog->contains_object("o'x"), true);
  EXPECT_EQ(catalog->contains_object("o'"), false);
  EXPECT_EQ(catalog->contains_object("o"), false);
}

// A table made from request data in manifest mode: the data's errors, each leaving no catalog
// row; an id the catalog holds as a namespace is refused before the data is read.
TEST(ManifestModeTest, RequestDataErrors) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  ASSERT_TRUE(ns->create_namespace({{.id = Parts{"lab"}}}));
  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    Parts id;
    std::vector<uint8_t> data;
    TorvoErrorKind kind;
    std::string text;  // its start
  };
  const std::vector<Case> cases = {
      {{"t"},
       {},
       TorvoErrorKind::kNamespace,
       "Request data (Arrow IPC stream) is required for create_table"},
      {{"t"}, ipc_bytes({}), TorvoErrorKind::kIO, "No data provided for table creation"},
      {{"t"}, garbage, TorvoErrorKind::kIO, "Failed to read IPC stream: "},
      {{},
       ipc_bytes({rows_batch(0, 1)}),
       TorvoErrorKind::kInvalidInput,
       "Table ID cannot be empty"},
      {{"lab"}, {}, TorvoErrorKind::kIO, "Table 'lab' already exists"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto created = ns->create_table(create_req(c.id), c.data);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), c.kind) << created.error().to_string();
    EXPECT_THAT(message_of(created.error()), StartsWith(c.text));
  }
  EXPECT_EQ(*ns->catalog()->count("object_type = 'table'"), 0u);
}

// Lookups in manifest mode: a root table only a directory holds is found by its directory, a
// declared table without data is described without a version, and a version asked for without
// opening the table is not answered.
TEST(ManifestModeTest, TableLookupsBesideTheCatalog) {
  TempRoot root;
  ASSERT_TRUE(
      open_ns(root.str(), false)->create_table(create_req({"d"}), ipc_bytes({rows_batch(0, 2)})));
  auto ns = open_ns(root.str(), true);
  TableExistsRequest exists;
  exists.id = Parts{"d"};
  EXPECT_TRUE(ns->table_exists(exists)) << error_text(ns->table_exists(exists));
  DescribeTableRequest describe;
  describe.id = Parts{"d"};
  describe.open_dataset = true;
  auto described = ns->describe_table(describe);
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_EQ(described->version, 1);

  exists.id = Parts{"a", "d"};
  EXPECT_THAT(error_text(ns->table_exists(exists)), StartsWith("Multi-level table IDs"));
  describe.id = Parts{"a", "d"};
  EXPECT_EQ(error_text(ns->describe_table(describe)), "Table 'a$d' not found");

  // A declaration does not look for its namespace; its directory is named after the object id.
  DeclareTableRequest declare;
  declare.id = Parts{"nowhere", "t"};
  auto declared = ns->declare_table(declare);
  ASSERT_TRUE(declared) << declared.error().to_string();
  EXPECT_THAT(*declared->location, HasSubstr("_nowhere$t"));
  EXPECT_FALSE(declared->managed_versioning);
  declare.id = Parts{"r"};
  ASSERT_TRUE(ns->declare_table(declare));
  describe.id = Parts{"r"};
  described = ns->describe_table(describe);
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_FALSE(described->version);
  EXPECT_FALSE(described->managed_versioning);

  describe.id = Parts{"d"};
  describe.open_dataset = false;
  describe.version = 3;
  described = ns->describe_table(describe);
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_FALSE(described->version);
  EXPECT_FALSE(described->storage_options);

  // A catalogued table whose versions are gone fails to open with that reason; it is not looked
  // for again by listing, which would answer that it does not exist.
  auto created = ns->create_table(create_req({"c"}), ipc_bytes({rows_batch(0, 2)}));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->location);
  std::string dir = *created->location;
  if (dir.starts_with("file://")) dir = dir.substr(7);
  std::filesystem::remove_all(std::filesystem::path(dir) / "_versions");
  describe = DescribeTableRequest{};
  describe.id = Parts{"c"};
  describe.open_dataset = true;
  EXPECT_THAT(error_text(ns->describe_table(describe)),
              StartsWith("Failed to open table dataset at"));
}

// A catalog that another writer left holding a table's row twice: the lookup names the count
// rather than pick one of the rows (a table of the root would be looked for as a directory then).
TEST(ManifestModeTest, ATableRowHeldTwiceFailsItsLookup) {
  TempRoot root;
  DirectoryNamespaceOptions options(root.str());
  options.catalog_optimization_enabled = false;
  auto ns = *std::move(options).build();
  ASSERT_TRUE(ns->create_namespace({{.id = Parts{"lab"}}}));
  ASSERT_TRUE(ns->create_table(create_req({"lab", "t"}), ipc_bytes({rows_batch(0, 1)})));
  auto rows = (*ns->catalog()->current())->read_all({});
  ASSERT_TRUE(rows) << rows.error().to_string();
  WriteParams append;
  append.mode = WriteMode::kAppend;
  auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
      rows->schema(), std::vector<arrow::RecordBatch>{*rows});
  ASSERT_TRUE(InsertBuilder(root.str() + "/__manifest")
                  .with_params(append)
                  .insert_reader(std::move(reader)));
  ASSERT_EQ(*ns->catalog()->count("object_id = 'lab$t'"), 2u);
  DescribeTableRequest describe;
  describe.id = Parts{"lab", "t"};
  auto described = ns->describe_table(describe);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind(), TorvoErrorKind::kIO);
  EXPECT_THAT(described.error().to_string(),
              HasSubstr("Expected exactly 1 table with id 'lab$t', found 2"));
}

TEST(ManifestModeTest, DropNeverRemovesRootCatalogOrSharedDirectories) {
  TempRoot root;
  auto ns = open_ns(root.str(), true);
  ASSERT_TRUE(ns->create_table(create_req({"keep"}), ipc_bytes({rows_batch(0, 2)})));
  // Registered locations that name the root or the catalog are refused outright.
  for (std::string location : {"", "__manifest", ".", "/"}) {
    RegisterTableRequest reg;
    reg.id = Parts{"bad"};
    reg.location = location;
    EXPECT_EQ(ns->register_table(reg).error().kind(), TorvoErrorKind::kInvalidInput) << location;
  }
  // Rows that point there anyway (written by some other writer) are dropped without touching
  // the directories.
  ASSERT_TRUE(ns->catalog()->insert_rows({{"r1", CatalogObjectType::kTable, "", {}},
                                          {"r2", CatalogObjectType::kTable, "__manifest", {}},
                                          {"r3", CatalogObjectType::kTable, "keep.torvo", {}}}));
  for (std::string id : {"r1", "r2", "r3"}) {
    DropTableRequest drop;
    drop.id = Parts{id};
    ASSERT_TRUE(ns->drop_table(drop)) << id;
  }
  EXPECT_TRUE(fs::exists(root.path()));
  EXPECT_TRUE(fs::exists(root.path() / "__manifest"));
  EXPECT_TRUE(fs::exists(root.path() / "keep.torvo"));
  DescribeTableRequest d;
  d.id = Parts{"keep"};
  d.open_dataset = true;
  EXPECT_EQ(ns->describe_table(d)->version, 1);

  // A registered multi-segment location is removed when its table is dropped.
  fs::create_directories(root.path() / "data" / "deep.torvo");
  std::ofstream(root.path() / "data" / "deep.torvo" / "f") << "x";
  RegisterTableRequest reg;
  reg.id = Parts{"deep"};
  reg.location = "data/deep.torvo";
  ASSERT_TRUE(ns->register_table(reg));
  DropTableRequest drop;
  drop.id = Parts{"deep"};
  ASSERT_TRUE(ns->drop_table(drop));
  EXPECT_FALSE(fs::exists(root.path() / "data" / "deep.torvo"));
  EXPECT_TRUE(fs::exists(root.path() / "keep.torvo"));
}

std::vector<std::string> catalog_index_names(const DirectoryNamespace& ns) {
  std::vector<std::string> names;
  auto ds = ns.catalog()->current();
  EXPECT_TRUE(ds);
  auto entries = commit::load_indices(**ds);
  EXPECT_TRUE(entries);
  for (const auto& e : **entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ManifestModeTest, CatalogIndexesAfterTheFirstWrite) {
  for (bool optimize : {true, false}) {
    TempRoot root;
    DirectoryNamespaceOptions options(root.str());
    options.catalog_optimization_enabled = optimize;
    auto ns = *std::move(options).build();
    EXPECT_TRUE(catalog_index_names(*ns).empty());  // a new catalog has none
    ASSERT_TRUE(ns->create_namespace({{.id = Parts{"o'brien"}}}));
    const auto names = catalog_index_names(*ns);
    if (optimize) {
      EXPECT_EQ(names, (Parts{"base_objects_label_list", "object_id_btree", "object_type_bitmap"}));
    } else {
      EXPECT_TRUE(names.empty());
    }
    // Lookups through the indexes still see rows written after them, and deletions.
    ASSERT_TRUE(ns->create_table(create_req({"o'brien", "t"}), ipc_bytes({rows_batch(0, 1)})));
    EXPECT_EQ(ns->list_tables({.namespace_id = Parts{"o'brien"}})->tables, Parts{"t"});
    DropTableRequest drop;
    drop.id = Parts{"o'brien", "t"};
    ASSERT_TRUE(ns->drop_table(drop));
    EXPECT_TRUE(ns->list_tables({.namespace_id = Parts{"o'brien"}})->tables.empty());
    EXPECT_TRUE(ns->namespace_exists({{.id = Parts{"o'brien"}}}));
  }
}

// Each catalog write adds a fragment; the maintenance after it compacts them, so the catalog stays
// small however many tables come and go, and every table is still found.
TEST(ManifestModeTest, CatalogWritesAreCompactedAway) {
  TempRoot root;
  auto ns = *DirectoryNamespaceOptions(root.str()).build();
  for (int i = 0; i < 24; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_TRUE(ns->create_table(create_req({name}), ipc_bytes({rows_batch(0, 1)})));
    if (i % 3 == 0) {
      DropTableRequest drop;
      drop.id = Parts{name};
      ASSERT_TRUE(ns->drop_table(drop));
    }
  }
  auto catalog = ns->catalog()->current();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().to_string();
  EXPECT_LE((*catalog)->manifest().fragments->size(), 2u);
  auto listed = ns->list_tables({.namespace_id = Parts{}});
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(listed->tables.size(), 16u);
  for (int i = 0; i < 24; ++i) {
    TableExistsRequest exists;
    exists.id = Parts{"t" + std::to_string(i)};
    EXPECT_EQ(ns->table_exists(exists).has_value(), i % 3 != 0) << i;
  }
}

TEST(ManifestModeTest, OlderCatalogsAreBroughtUpToDate) {
  TempRoot root;
  {
    // A catalog written without the primary-key position on object_id.
    auto plain = arrow::Schema::make({arrow::Field("object_id", arrow::DataType::utf8(), false),
                                      arrow::Field("object_type", arrow::DataType::utf8(), false),
                                      arrow::Field("location", arrow::DataType::utf8(), true),
                                      arrow::Field("metadata", arrow::DataType::utf8(), true)});
    WriteParams params;
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        plain, std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_empty(plain)});
    ASSERT_TRUE(InsertBuilder(root.str() + "/__manifest").with_params(params).insert_reader(
        std::move(reader)));
  }
  auto ns = open_ns(root.str(), true, true);
  auto ds = *ns->catalog()->current();
  const auto& field = ds->manifest().schema.fields.front();
  const auto key = field.metadata.find(kPrimaryKeyPositionKey);
  EXPECT_EQ(field.unenforced_primary_key_position, 0u);
  ASSERT_NE(key, field.metadata.end());
  EXPECT_EQ(key->second, "0");
  EXPECT_EQ(ds->manifest().config.at("table_version_storage_enabled"), "true");
  const uint64_t version = ds->version();
  // Opening it again commits nothing.
  auto again = open_ns(root.str(), true, true);
  EXPECT_EQ((*again->catalog()->current())->version(), version);

  // A catalog created by this opening does not get the setting until it is opened again.
  TempRoot fresh;
  auto created = open_ns(fresh.str(), true, true);
  EXPECT_FALSE((*created->catalog()->current())->manifest().config.contains(
      "table_version_storage_enabled"));
  auto reopened = open_ns(fresh.str(), true, true);
  EXPECT_EQ((*reopened->catalog()->current())->manifest().config.at("table_version_storage_enabled"),
            "true");

  // A setting of another spelling is written as "true", once.
  auto held = *reopened->catalog()->current();
  ASSERT_TRUE(MetadataUpdate(held, MetadataTarget::kConfig,
                             {{"table_version_storage_enabled", "TRUE"}})
                  .execute());
  auto respelled = *open_ns(fresh.str(), true, true)->catalog()->current();
  EXPECT_EQ(respelled->version(), held->version() + 1);
  EXPECT_EQ(respelled->manifest().config.at("table_version_storage_enabled"), "true");
}

// Inserts the table row "t" into the catalog through `held`, keyed on object_id as the catalog's
// own inserts are; an existing id fails the merge.
Result<void> insert_catalog_row(std::shared_ptr<Dataset> held, const std::string& location) {
  arrow::StringBuilder ids, types, locations, metadata;
  arrow::ListBuilder bases(arrow::Field("object_id", arrow::DataType::utf8(), true),
                           std::make_unique<arrow::StringBuilder>());
  ids.append("t");
  types.append("table");
  locations.append(location);
  metadata.append_option(std::nullopt);
  bases.append_null();
  std::vector<arrow::ArrayRef> columns = {*ids.finish(), *types.finish(), *locations.finish(),
                                          *metadata.finish(), *bases.finish()};
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(catalog_schema(), columns));
  TRY_ASSIGN(auto builder, MergeInsertBuilder::try_new(std::move(held), {"object_id"}));
  builder.when_matched(WhenMatched::fail())
      .when_not_matched(WhenNotMatched::kInsertAll)
      .conflict_retries(5)
      .use_index(false);
  TRY_ASSIGN(auto job, builder.try_build());
  TRY(job.execute(MergeInsertSource::of(catalog_schema(), {batch})));
  return {};
}

// A catalog an older writer left unkeyed, or one an earlier migration gave only the metadata
// entry, is keyed on opening exactly like a new one: two writers holding the same version cannot
// both record the same id.
TEST(ManifestModeTest, MigratedCatalogsRefuseADuplicateIdFromARacingWriter) {
  auto write_unkeyed = [](const std::string& root) {
    auto plain = arrow::Schema::make(
        {arrow::Field("object_id", arrow::DataType::utf8(), false, {{"keep", "me"}}),
         arrow::Field("object_type", arrow::DataType::utf8(), false),
         arrow::Field("location", arrow::DataType::utf8(), true),
         arrow::Field("metadata", arrow::DataType::utf8(), true),
         arrow::Field("base_objects",
                      arrow::DataType::list(arrow::Field("object_id", arrow::DataType::utf8(), true)),
                      true)});
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        plain, std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_empty(plain)});
    auto written = InsertBuilder(root + "/__manifest").with_params(WriteParams{}).insert_reader(
        std::move(reader));
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? *written : nullptr;
  };
  struct Case {
    const char* label;
    bool half_migrated;  // holds the entry but no position, as the earlier migration left it
  };
  for (const Case c : {Case{"unkeyed", false}, Case{"entry without position", true}}) {
    SCOPED_TRACE(c.label);
    TempRoot root;
    auto old = write_unkeyed(root.str());
    ASSERT_TRUE(old);
    if (c.half_migrated) {
      Schema schema = old->manifest().schema;
      schema.fields.front().metadata[std::string(kPrimaryKeyPositionKey)] = "0";
      schema.fields.front().unenforced_primary_key_position.reset();
      ASSERT_TRUE(commit_operation(old, table::op::Overwrite{.fragments = {}, .schema = schema}));
      auto stored = *Dataset::open(root.str() + "/__manifest", OpenOptions{});
      ASSERT_TRUE(stored->manifest().schema.fields.front().metadata.contains(kPrimaryKeyPositionKey));
      ASSERT_TRUE(stored->manifest().schema.unenforced_primary_key().empty());
    }
    auto ns = open_ns(root.str(), true);
    auto opened = *ns->catalog()->current();
    const Field& in_hand = opened->manifest().schema.fields.front();
    EXPECT_EQ(in_hand.unenforced_primary_key_position, 0u);
    EXPECT_EQ(in_hand.metadata,
              (Metadata{{"keep", "me"}, {std::string(kPrimaryKeyPositionKey), "0"}}));

    const std::string uri = root.str() + "/__manifest";
    auto first = *Dataset::open(uri, OpenOptions{});
    auto second = *Dataset::open(uri, OpenOptions{});
    ASSERT_EQ(first->version(), second->version());
    const auto keys = first->manifest().schema.unenforced_primary_key();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.front()->name, "object_id");
    ASSERT_TRUE(insert_catalog_row(first, "a.torvo"));
    auto duplicate = insert_catalog_row(second, "b.torvo");
    ASSERT_FALSE(duplicate);
    EXPECT_THAT(duplicate.error().to_string(), HasSubstr("found matching row"));
    EXPECT_EQ(*(*Dataset::open(uri, OpenOptions{}))->count_rows(), 1u);

    // Nothing is left to migrate on the next opening.
    const uint64_t version = (*Dataset::open(uri, OpenOptions{}))->version();
    auto again = open_ns(root.str(), true);
    EXPECT_EQ((*again->catalog()->current())->version(), version);
  }
}

// A catalog table without the key column is opened as it is, but no row can be merged into it.
TEST(ManifestModeTest, WritesIntoACatalogWithoutTheKeyColumnFailToMakeTheMerge) {
  TempRoot root;
  {
    auto other = arrow::Schema::make({arrow::Field("name", arrow::DataType::utf8(), true)});
    auto reader = std::make_unique<arrow::VectorRecordBatchReader>(
        other, std::vector<arrow::RecordBatch>{arrow::RecordBatch::make_empty(other)});
    ASSERT_TRUE(InsertBuilder(root.str() + "/__manifest").with_params(WriteParams{}).insert_reader(
        std::move(reader)));
  }
  auto ns = open_ns(root.str(), true);
  const uint64_t version = (*ns->catalog()->current())->version();
  auto wrote = ns->catalog()->insert_rows({{"t", CatalogObjectType::kTable, "t.torvo", {}}});
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind(), TorvoErrorKind::kIO);
  EXPECT_THAT(wrote.error().to_string(), HasSubstr("Failed to create merge builder: "));
  EXPECT_EQ((*ns->catalog()->current())->version(), version);
}

TEST(ManifestModeTest, BrokenCatalogFailsTheBuild) {
  TempRoot root;
  fs::create_directories(root.path() / "__manifest" / "_versions");
  std::ofstream(root.path() / "__manifest" / "_versions" / "1.manifest") << "not a manifest";
  DirectoryNamespaceOptions options(root.str());
  auto built = std::move(options).build();
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().to_string(), HasSubstr("Failed to open manifest dataset"));
}

// Data files with no version yet are a catalog that another process is creating (or that a
// creation left behind when it died): opening creates the catalog rather than failing.
TEST(ManifestModeTest, CatalogWithDataButNoVersionIsCreated) {
  TempRoot root;
  fs::create_directories(root.path() / "__manifest" / "data");
  std::ofstream(root.path() / "__manifest" / "data" / "left-behind.torvo") << "half written";
  auto ns = open_ns(root.str(), true);
  ASSERT_TRUE(ns->create_table({{.id = Parts{"t"}}}, ipc_bytes({rows_batch(0, 1)})));
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}})->tables, Parts{"t"});
}

TEST(ManifestModeTest, MemoryRootWorks) {
  DirectoryNamespaceOptions options("memory://bucket/db///");
  options.table_version_storage_enabled = true;
  auto built = std::move(options).build();
  ASSERT_TRUE(built) << built.error().to_string();
  auto ns = *built;
  EXPECT_EQ(ns->root(), "memory://bucket/db");
  auto created = ns->create_table(create_req({"t"}), ipc_bytes({rows_batch(0, 3)}));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->location, "memory://bucket/db/t.torvo");
  ListTableVersionsRequest lv;
  lv.id = Parts{"t"};
  auto listed = ns->list_table_versions(lv);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->versions.empty());  // versions of this table are not in the catalog
  EXPECT_EQ(ns->list_tables({.namespace_id = Parts{}})->tables, Parts{"t"});
}

// The reservation marker is opened and then finished with no byte: a store that refuses the
// finish is told apart from one that refuses the open, and the refused table stays free.
TEST(ManifestModeTest, DeclareTellsARefusedMarkerFinishByItsText) {
  class RefusesMarkers final : public io::testing::ForwardingStore {
   public:
    using ForwardingStore::ForwardingStore;
    io::ClientResult<io::PutResult> put_opts(const io::ObjectPath& p, io::PutPayload d,
                                             const io::PutOptions& o) override {
      if (p.filename() == ".torvo-reserved") {
        return std::unexpected(io::ClientError::generic("Refusing", "no markers here"));
      }
      return ForwardingStore::put_opts(p, std::move(d), o);
    }
  };
  auto built = DirectoryNamespaceOptions("memory://bucket/declare-refused").build();
  ASSERT_TRUE(built) << built.error().to_string();
  auto ns = *built;
  const auto real = ns->store()->inner;
  ns->store()->inner = std::make_shared<RefusesMarkers>(real);
  DeclareTableRequest declare;
  declare.id = Parts{"t"};
  const std::string text = error_text(ns->declare_table(declare));
  ns->store()->inner = real;
  EXPECT_THAT(text, StartsWith("Failed to finalize .torvo-reserved file for table t: "));
  EXPECT_THAT(text, HasSubstr("no markers here"));
  TableExistsRequest exists;
  exists.id = Parts{"t"};
  EXPECT_FALSE(ns->table_exists(exists));
  EXPECT_TRUE(ns->declare_table(declare));
}

// ---------------------------------------------------------------------------------------------
// Table versions

class TableVersionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ns = open_ns(root.str(), true, GetParam());
    ASSERT_TRUE(ns->create_table(create_req({"t"}), ipc_bytes({rows_batch(0, 1)})));
    ASSERT_TRUE(ns->create_table(create_req({"other"}), ipc_bytes({rows_batch(0, 1)})));
  }
  // A staged manifest under the table's directory.
  std::string stage(const std::string& table, const std::string& name, std::string content) {
    fs::create_directories(root.path() / (table + ".torvo") / "_versions");
    const fs::path p = root.path() / (table + ".torvo") / "_versions" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  Result<CreateTableVersionResponse> create_version(int64_t v, const std::string& staging,
                                                    std::optional<std::string> scheme = {}) {
    CreateTableVersionRequest r;
    r.id = Parts{"t"};
    r.version = v;
    r.manifest_path = staging;
    r.naming_scheme = scheme;
    return ns->create_table_version(r);
  }
  // The version numbers the table id lists, in order; none on an error.
  std::vector<int64_t> listed_versions(const Id& id) {
    ListTableVersionsRequest lv;
    lv.id = id;
    auto listed = ns->list_table_versions(lv);
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<int64_t> versions;
    if (listed) {
      for (const auto& v : listed->versions) versions.push_back(v.version);
    }
    return versions;
  }
  TempRoot root;
  std::shared_ptr<DirectoryNamespace> ns;
};

TEST_P(TableVersionTest, CreateListDescribe) {
  const std::string staged = stage("t", "5.manifest-staged", "12345");
  auto created = create_version(5, staged, "V2");
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->version->version, 5);
  EXPECT_EQ(created->version->manifest_size, 5);
  EXPECT_THAT(created->version->manifest_path,
              HasSubstr("t.torvo/_versions/18446744073709551610.manifest"));
  EXPECT_FALSE(fs::exists(staged));
  // The version is taken whichever scheme the second request names.
  for (const char* scheme : {"V1", "V2"}) {
    EXPECT_EQ(error_text(create_version(5, stage("t", "5.manifest-b", "x"), scheme)),
              "Version 5 already exists for table at '" +
                  *ns->resolve_table_location(Parts{"t"}) + "'");
  }
  EXPECT_TRUE(fs::exists(root.path() / "t.torvo" / "_versions" / "5.manifest-b"));
  ASSERT_TRUE(create_version(7, stage("t", "7.manifest-c", "1234567")));  // V2 name

  ListTableVersionsRequest lv;
  lv.id = Parts{"t"};
  lv.descending = true;
  auto listed = ns->list_table_versions(lv);
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<int64_t> versions;
  for (const auto& v : listed->versions) versions.push_back(v.version);
  if (GetParam()) {
    EXPECT_EQ(versions, (std::vector<int64_t>{7, 5}));
  } else {
    EXPECT_EQ(versions, (std::vector<int64_t>{7, 5, 1}));  // the table's own first version too
  }
  DescribeTableVersionRequest dv;
  dv.id = Parts{"t"};
  dv.version = 7;
  if (GetParam()) {
    auto described = ns->describe_table_version(dv);
    ASSERT_TRUE(described) << described.error().to_string();
    EXPECT_EQ(described->version.manifest_size, 7);
    EXPECT_FALSE(described->version.metadata);
  }
  dv.version = 1;
  if (!GetParam()) {
    dv.id = Parts{"other"};  // "t" holds staged bytes that are no manifests
    auto described = ns->describe_table_version(dv);
    ASSERT_TRUE(described) << described.error().to_string();
    EXPECT_EQ(described->version.version, 1);
    EXPECT_TRUE(described->version.timestamp_millis);
    // The dataset source carries the version's summary counts; the catalog source has none.
    ASSERT_TRUE(described->version.metadata);
    EXPECT_EQ(described->version.metadata->at("total_fragments"), "1");
    EXPECT_EQ(described->version.metadata->size(), 7u);
  } else {
    EXPECT_EQ(error_text(ns->describe_table_version(dv)),
              "Version 1 not found in manifest for table [\"t\"]");
  }
}

// The described time is the manifest's in whole milliseconds while they fit 64 signed bits; a
// damaged manifest's time past that (its seconds near 2^63) is left out, never wrapped into a
// negative or made-up moment.
TEST_P(TableVersionTest, ADescribedTimePastSixtyFourBitMillisecondsIsLeftOut) {
  if (GetParam()) GTEST_SKIP() << "the catalog source describes no time";
  using u128 = unsigned __int128;
  constexpr u128 kMaxMillis = std::numeric_limits<int64_t>::max();
  const struct {
    const char* name;
    u128 nanos;
    std::optional<int64_t> millis;
  } cases[] = {
      {"2^64-1 ns", UINT64_MAX, int64_t{18446744073709}},
      {"the last whole millisecond", kMaxMillis * 1000000 + 999999,
       std::numeric_limits<int64_t>::max()},
      {"one millisecond past", (kMaxMillis + 1) * 1000000, std::nullopt},
      {"2^127 ns, stored as the last second", u128{1} << 127, std::nullopt},
  };
  const std::string location = *ns->resolve_table_location(Parts{"other"});
  auto opened = Dataset::open(location);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const io::ObjectPath path = (*opened)->location().path;
  auto store = io::ObjectStore::local();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = table::read_manifest(*store, path, std::nullopt);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    manifest->timestamp_nanos = c.nanos;
    // Written again without its sections: their positions were those of the old file.
    manifest->index_section.reset();
    manifest->transaction_section.reset();
    ASSERT_TRUE(table::write_manifest_file(*store, path, *manifest, nullptr, nullptr));
    DescribeTableVersionRequest dv;
    dv.id = Parts{"other"};
    dv.version = 1;
    auto described = ns->describe_table_version(dv);
    ASSERT_TRUE(described) << described.error().to_string();
    EXPECT_EQ(described->version.timestamp_millis, c.millis);
  }
}

// The rows of a table as its latest version reads them; empty when it does not open.
std::vector<int64_t> read_ids(const std::string& location) {
  std::vector<int64_t> out;
  auto ds = Dataset::open(location);
  EXPECT_TRUE(ds) << ds.error().to_string();
  if (!ds) return out;
  auto all = (*ds)->read_all({});
  EXPECT_TRUE(all) << all.error().to_string();
  if (!all) return out;
  const auto* ids = all->column_by_name("id")->try_as<arrow::Int64Array>();
  for (int64_t i = 0; i < all->num_rows(); ++i) out.push_back(ids->value(i));
  return out;
}

// A table is read by the one naming scheme of its version files: a version asked for under the
// other is refused before anything is written, the staged file stays and the table still reads.
// A table without versions takes either scheme, and from then on only that one.
TEST_P(TableVersionTest, AVersionNamedByAnotherSchemeThanTheTablesIsRefused) {
  const std::string location = *ns->resolve_table_location(Parts{"t"});
  const fs::path versions = root.path() / "t.torvo" / "_versions";
  const std::string staged = stage("t", "2.manifest-v1", "12");
  EXPECT_EQ(error_text(create_version(2, staged, "V1")),
            "Cannot create version 2 for table at '" + location +
                "' with naming scheme V1: the table's versions are named by V2");
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(versions / "2.manifest"));
  EXPECT_EQ(read_ids(location), (std::vector<int64_t>{0}));
  DescribeTableRequest describe;
  describe.id = Parts{"t"};
  describe.open_dataset = true;
  EXPECT_EQ(ns->describe_table(describe).value().version, 1);

  DeclareTableRequest declare;
  declare.id = Parts{"fresh"};
  ASSERT_TRUE(ns->declare_table(declare));
  const std::string fresh = *ns->resolve_table_location(Parts{"fresh"});
  auto in_fresh = [&](int64_t v, std::optional<std::string> scheme) {
    CreateTableVersionRequest r;
    r.id = Parts{"fresh"};
    r.version = v;
    r.manifest_path = stage("fresh", std::to_string(v) + ".manifest-s", "x");
    r.naming_scheme = std::move(scheme);
    return ns->create_table_version(r);
  };
  const struct {
    int64_t version;
    std::optional<std::string> scheme;
    std::string outcome;  // the file name written, or the refusal's text
  } steps[] = {
      {3, "V1", "3.manifest"},
      {4, std::nullopt,
       "Cannot create version 4 for table at '" + fresh +
           "' with naming scheme V2: the table's versions are named by V1"},
      {4, "v1",
       "Cannot create version 4 for table at '" + fresh +
           "' with naming scheme V2: the table's versions are named by V1"},
      {4, "V1", "4.manifest"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{} {}", step.version, step.scheme.value_or("-")));
    auto out = in_fresh(step.version, step.scheme);
    if (step.outcome.ends_with(".manifest")) {
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_TRUE(out->version->manifest_path.ends_with("fresh.torvo/_versions/" + step.outcome))
          << out->version->manifest_path;
    } else {
      EXPECT_EQ(error_text(out), step.outcome);
    }
  }
}

// A staging path that names a file the table's versions read, or a file marking the table, is
// refused before anything is read, moved or deleted: the file keeps its bytes, no version is
// written and the table reads back as before.
TEST_P(TableVersionTest, StagingAtAFileOfTheTableIsRefused) {
  const std::string location = *ns->resolve_table_location(Parts{"t"});
  const fs::path dir = root.path() / "t.torvo";
  // Fill the directories a table's versions read from, beside what creation wrote.
  for (const char* made : {"_deletions/1-0-1.arrow", "_indices/u/index.idx",
                           "_refs/tags/a.json", "_versions/d9.manifest", "_latest.manifest",
                           ".torvo-reserved", "data/sub/extra.torvo"}) {
    fs::create_directories((dir / made).parent_path());
    std::ofstream(dir / made, std::ios::binary) << "kept";
  }
  std::vector<fs::path> files;
  for (const char* sub : {"data", "_versions", "_transactions"}) {
    for (const auto& e : fs::directory_iterator(dir / sub)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  for (const char* made : {"_deletions/1-0-1.arrow", "_indices/u/index.idx",
                           "_refs/tags/a.json", "_latest.manifest", ".torvo-reserved",
                           "data/sub/extra.torvo"}) {
    files.push_back(dir / made);
  }
  ASSERT_GE(files.size(), 10u);
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::set<fs::path> before;
  for (const auto& e : fs::recursive_directory_iterator(dir)) before.insert(e.path());
  for (const auto& file : files) {
    const std::string content = bytes(file);
    for (const std::string& given : {file.string(), "file://" + file.string()}) {
      SCOPED_TRACE(given);
      EXPECT_EQ(error_text(create_version(3, given)),
                "Failed to read staging manifest at '" + given +
                    "': the staging manifest must not be a file of the table's versions");
      EXPECT_EQ(bytes(file), content);
    }
  }
  std::set<fs::path> after;
  for (const auto& e : fs::recursive_directory_iterator(dir)) after.insert(e.path());
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_ids(location), (std::vector<int64_t>{0}));
  // A staged file anywhere else in the directory is still taken.
  fs::create_directories(dir / "staging");
  std::ofstream(dir / "staging" / "m", std::ios::binary) << "abc";
  auto created = create_version(3, (dir / "staging" / "m").string());
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->version->manifest_size, 3);
  EXPECT_FALSE(fs::exists(dir / "staging" / "m"));
}

// Manifest file names are read by their value: padding of any length, a "+" sign and both
// naming schemes decode, while detached, signed, non-numeric, out-of-range and foreign names are
// left out.
TEST_P(TableVersionTest, ListedFileNamesDecodeByTheirValue) {
  if (GetParam()) GTEST_SKIP() << "the catalog source does not list files";
  for (const std::string name :
       {"000000000000000000000005.manifest", "+9.manifest", "18446744073709551603.manifest",
        "d3.manifest", "x.manifest", "-2.manifest", "18446744073709551616.manifest",
        "0000000000000000000018446744073709551616.manifest", ".manifest", "4.manifest.tmp"}) {
    stage("t", name, "x");
  }
  // 18446744073709551603 is the complement of 12; 1 is the table's own first version.
  EXPECT_EQ(listed_versions(Parts{"t"}), (std::vector<int64_t>{1, 5, 9, 12}));
}

// A catalog row's last piece is one signed decimal number or the row is left out: a second
// sign, a sign alone and an empty piece are no versions. A table id that is absent or empty
// names no table's rows: it lists nothing, describes nothing and deletes nothing.
TEST_P(TableVersionTest, CatalogRowsNameOneSignedNumber) {
  if (!GetParam()) GTEST_SKIP() << "the directory source lists files";
  std::vector<CatalogRow> rows;
  for (const std::string piece : {"+-5", "-+6", "--7", "+", "-", "", "+8", "-3", "0009"}) {
    rows.push_back({"t$" + piece, CatalogObjectType::kTableVersion, std::nullopt,
                    R"({"manifest_path":"m/)" + piece + R"("})"});
  }
  ASSERT_TRUE(ns->catalog()->insert_rows(std::move(rows)));
  EXPECT_EQ(listed_versions(Parts{"t"}), (std::vector<int64_t>{-3, 8, 9}));
  EXPECT_EQ(listed_versions(Id()), std::vector<int64_t>{});
  EXPECT_EQ(listed_versions(Parts{}), std::vector<int64_t>{});
  // Describing or deleting a version of no table finds no row either.
  for (const Id& id : {Id(), Id(Parts{})}) {
    DescribeTableVersionRequest dv;
    dv.id = id;
    dv.version = 8;
    EXPECT_EQ(error_text(ns->describe_table_version(dv)),
              "Version 8 not found in manifest for table []");
    BatchDeleteTableVersionsRequest del;
    del.id = id;
    del.ranges = {{8, 9}};
    auto deleted = ns->batch_delete_table_versions(del);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(deleted->deleted_count, 0);
  }
  EXPECT_EQ(listed_versions(Parts{"t"}), (std::vector<int64_t>{-3, 8, 9}));
}

// A delete removes the rows it counts: a version row whose id is not in the padded form this
// layer writes ("t$7", "t$0009", "t$+8") is removed by its own id, and a second delete of the same
// range finds nothing left.
TEST_P(TableVersionTest, CatalogRowsCountedDeletedAreTheRowsRemoved) {
  if (!GetParam()) GTEST_SKIP() << "the directory source deletes files";
  std::vector<CatalogRow> rows;
  for (const std::string piece : {"7", "0009", "+8", "10"}) {
    rows.push_back({"t$" + piece, CatalogObjectType::kTableVersion, std::nullopt,
                    R"({"manifest_path":"m/)" + piece + R"("})"});
  }
  ASSERT_TRUE(ns->catalog()->insert_rows(std::move(rows)));
  const struct {
    std::vector<VersionRange> ranges;
    int64_t deleted;
    std::vector<int64_t> left;
  } steps[] = {
      {{{7, 0}}, 1, {8, 9, 10}},
      {{{7, 0}}, 0, {8, 9, 10}},
      {{{8, 9}}, 2, {10}},
      {{{1, 100}}, 1, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{}..{}", step.ranges[0].start, step.ranges[0].end));
    BatchDeleteTableVersionsRequest del;
    del.id = Parts{"t"};
    del.ranges = step.ranges;
    auto deleted = ns->batch_delete_table_versions(del);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(deleted->deleted_count, step.deleted);
    EXPECT_EQ(listed_versions(Parts{"t"}), step.left);
  }
}

// A version row of the catalog skips the keys it does not read, whatever they hold (a newer
// writer's field); a row naming its path twice is no version.
TEST_P(TableVersionTest, CatalogRowsSkipKeysTheyDoNotRead) {
  if (!GetParam()) GTEST_SKIP() << "versions are listed from files";
  ASSERT_TRUE(ns->catalog()->insert_rows(
      {{"t$7", CatalogObjectType::kTableVersion, {},
        R"({"x":{"a":1,"a":2},"manifest_path":"t.torvo/_versions/7.manifest","y":[1e400],)"
        R"("manifest_size":9,"z\u00e9":"\ud83d\ude00","e_tag":"e7"})"},
       {"t$8", CatalogObjectType::kTableVersion, {},
        R"({"manifest_path":"a","manifest_path":"b","manifest_size":1})"}}));
  ListTableVersionsRequest lv;
  lv.id = Parts{"t"};
  auto listed = ns->list_table_versions(lv);
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<int64_t> versions;
  for (const auto& v : listed->versions) {
    versions.push_back(v.version);
    if (v.version != 7) continue;
    EXPECT_EQ(v.manifest_path, "t.torvo/_versions/7.manifest");
    EXPECT_EQ(v.manifest_size, 9);
    EXPECT_EQ(v.e_tag, "e7");
  }
  EXPECT_EQ(versions, (std::vector<int64_t>{7}));
}

TEST_P(TableVersionTest, StagingOutsideTheTableIsRefusedAndSurvives) {
  const std::string foreign = stage("other", "1.manifest", "precious");
  auto created = create_version(9, foreign);
  ASSERT_FALSE(created);
  EXPECT_THAT(error_text(created), StartsWith("Failed to read staging manifest at '"));
  EXPECT_TRUE(fs::exists(foreign));
  // A committed version file of the table itself is not a staging manifest either.
  const std::string own = stage("t", "3.manifest", "x");
  EXPECT_FALSE(create_version(9, own));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_EQ(create_version(0, stage("t", "0.manifest-s", "x")).error().kind(),
            TorvoErrorKind::kInvalidInput);
  EXPECT_EQ(create_version(-3, stage("t", "n.manifest-s", "x")).error().kind(),
            TorvoErrorKind::kInvalidInput);
}

TEST_P(TableVersionTest, BatchDeleteWorksOnWhatExists) {
  for (int64_t v : {2, 3, 4}) {
    ASSERT_TRUE(create_version(v, stage("t", std::to_string(v) + ".manifest-s", "x")));
  }
  BatchDeleteTableVersionsRequest r;
  r.id = Parts{"t"};
  r.ranges = {{-1, 3}};
  EXPECT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(ns->batch_delete_table_versions(r).error().kind(), TorvoErrorKind::kInvalidInput);
  r.ranges = {{0, std::numeric_limits<int64_t>::max()}};
  const auto start = std::chrono::steady_clock::now();
  auto deleted = ns->batch_delete_table_versions(r);
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // V2-named files, counted as removed: the three recorded versions, and without the catalog
  // also the table's own first version file.
  EXPECT_EQ(deleted->deleted_count, GetParam() ? 3 : 4);
  EXPECT_EQ(ns->batch_delete_table_versions(r)->deleted_count, 0);
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(root.path() / "t.torvo" / "_versions")) {
    left += e.path().filename().string().ends_with(".manifest");
  }
  EXPECT_EQ(left, 0u);
}

// Sets or clears the file's immutable flag, which makes its removal fail for any user; false
// where the file system or the user's rights allow no such flag.
bool set_immutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A version file that cannot be removed stops the delete there: each range is walked upward in
// the caller's order, so what is gone is every version walked before it, under either naming
// scheme of the files (the newer one lists its names newest first).
TEST(TableVersionFilesTest, AFailedFileDeleteKeepsItAndTheVersionsWalkedAfterIt) {
  struct Case {
    std::string what;
    std::vector<VersionRange> ranges;
    std::set<uint64_t> left;
  };
  const std::vector<Case> cases = {
      {"one range", {{2, 8}}, {5, 6, 7, 8}},
      {"ranges in the caller's order", {{6, 8}, {2, 5}}, {5}},
      {"overlapping ranges", {{6, 7}, {2, 8}}, {5, 8}},
  };
  for (const bool v1 : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (v1 ? " (V1 names)" : " (V2 names)"));
      TempRoot root;
      auto ns = open_ns(root.str(), true);
      ASSERT_TRUE(ns->create_table(create_req({"t"}), ipc_bytes({rows_batch(0, 1)})));
      const fs::path dir = root.path() / "t.torvo" / "_versions";
      for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
      auto name = [&](uint64_t v) {
        return v1 ? fmt::format("{}.manifest", v)
                  : fmt::format("{:020}.manifest", std::numeric_limits<uint64_t>::max() - v);
      };
      for (uint64_t v = 2; v <= 8; ++v) std::ofstream(dir / name(v)) << "x";
      if (!set_immutable(dir / name(5), true)) GTEST_SKIP() << "no immutable files here";
      BatchDeleteTableVersionsRequest r;
      r.id = Parts{"t"};
      r.ranges = c.ranges;
      auto deleted = ns->batch_delete_table_versions(r);
      set_immutable(dir / name(5), false);
      ASSERT_FALSE(deleted);
      EXPECT_THAT(message_of(deleted.error()),
                  StartsWith("Failed to delete version 5 for table at '"));
      std::set<uint64_t> left;
      for (uint64_t v = 2; v <= 8; ++v) {
        if (fs::exists(dir / name(v))) left.insert(v);
      }
      EXPECT_EQ(left, c.left);
    }
  }
}

// A copy of a version file in a directory below "_versions" is no version of the table: the
// listing leaves it out and a delete of every version leaves it in place.
TEST_P(TableVersionTest, FilesBelowTheVersionsDirectoryAreNoVersions) {
  if (GetParam()) GTEST_SKIP() << "the catalog lists its rows, not files";
  ASSERT_TRUE(create_version(2, stage("t", "2.manifest-s", "x")));
  const std::vector<int64_t> versions = listed_versions(Parts{"t"});
  ASSERT_FALSE(versions.empty());
  const fs::path dir = root.path() / "t.torvo" / "_versions";
  fs::create_directories(dir / "backup");
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) fs::copy_file(e.path(), dir / "backup" / e.path().filename());
  }
  EXPECT_EQ(listed_versions(Parts{"t"}), versions);
  BatchDeleteTableVersionsRequest r;
  r.id = Parts{"t"};
  r.ranges = {{0, std::numeric_limits<int64_t>::max()}};
  auto deleted = ns->batch_delete_table_versions(r);
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->deleted_count, static_cast<int64_t>(versions.size()));
  EXPECT_FALSE(fs::is_empty(dir / "backup"));
}

// The deletes wait for a commit that holds the table's version lock between its look at the
// versions and its put: a deleted version below one that stays would otherwise free a number
// for that put below the newest version.
TEST_P(TableVersionTest, BatchDeleteWaitsForACommitHoldingTheVersionLock) {
  ASSERT_TRUE(create_version(2, stage("t", "2.manifest-s", "x")));
  auto store = io::ObjectStore::local();
  const auto base = io::ObjectPath::from_lenient((root.path() / "t.torvo").string());
  auto held = table::lock_versions(*store, base, table::VersionLockMode::kShared);
  ASSERT_TRUE(held.has_value() && held->held());
  BatchDeleteTableVersionsRequest r;
  r.id = Parts{"t"};
  r.ranges = {{1, 1}};
  std::atomic<bool> done = false;
  Result<BatchDeleteTableVersionsResponse> deleted = BatchDeleteTableVersionsResponse{};
  std::thread deleter([&] {
    deleted = ns->batch_delete_table_versions(r);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  held->release();
  deleter.join();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(deleted->deleted_count, GetParam() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(CatalogOrFiles, TableVersionTest, ::testing::Bool());

// Once the version file is written the version exists: a catalog that cannot take its row does
// not turn the creation into a failure (a retry would only meet "already exists").
TEST(TableVersionCatalogTest, AVersionWrittenStaysCreatedWhenTheCatalogRowFails) {
  TempRoot root;
  auto ns = open_ns(root.str(), true, true);
  ASSERT_TRUE(ns->create_table(create_req({"t"}), ipc_bytes({rows_batch(0, 1)})));
  const fs::path staged = root.path() / "t.torvo" / "_versions" / "4.manifest-staged";
  std::ofstream(staged, std::ios::binary) << "1234";
  // The catalog's own commits need its transaction directory; a file in its place fails them.
  fs::remove_all(root.path() / "__manifest" / "_transactions");
  std::ofstream(root.path() / "__manifest" / "_transactions") << "in the way";
  CreateTableVersionRequest r;
  r.id = Parts{"t"};
  r.version = 4;
  r.manifest_path = staged.string();
  auto created = ns->create_table_version(r);
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->version);
  EXPECT_EQ(created->version->manifest_size, 4);
  EXPECT_TRUE(fs::exists("/" + created->version->manifest_path)) << created->version->manifest_path;
  EXPECT_FALSE(fs::exists(staged));
}


}  // namespace
}  // namespace torvo::ns
