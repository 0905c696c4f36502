#include "torvodb/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;

// Names a scratch directory but does not create it, which the tests of directory creation rely on.
// The tree is deleted when the object goes out of scope, also when a failed ASSERT returns early
// from the test.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test programs running at the same time apart, and the counter separates
    // instances within one process: process 4242 gets torvodb_test_4242_0, then
    // torvodb_test_4242_1.
    path_ = fs::temp_directory_path() /
            ("torvodb_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(ConnectTest, RemoteLocationsAreRefusedByTheirPrefix) {
  for (std::string uri : {"db", "dbx", "dbfiles/store", "db://host/x"}) {
    auto conn = connect({.uri = uri});
    ASSERT_FALSE(conn) << uri;
    EXPECT_EQ(conn.error().kind(), ErrorKind::kRuntime) << uri;
  }
}

TEST(ConnectTest, LocalPathIsCreatedAndKeptAsGiven) {
  TempDir dir;
  auto nested = dir.path() / "a" / "b";
  // On a local path connect resolves the store with no options and leaves storage_options empty,
  // so "region" is accepted and then dropped. The new_table_ key still counts because
  // new_table_config reads the request's map before the path and URL branches part.
  auto conn =
      connect({.uri = nested.string(),
               .storage_options = {{"region", "x"}, {"new_table_enable_stable_row_ids", "true"}}});
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_TRUE(fs::is_directory(nested));
  const auto& db = *conn->database;
  EXPECT_EQ(db.uri(), nested.string());
  EXPECT_FALSE(db.query_string);
  EXPECT_TRUE(db.storage_options.empty());
  EXPECT_EQ(db.new_table_config.enable_stable_row_ids, true);
  EXPECT_FALSE(db.new_table_config.enable_v2_manifest_paths);
  EXPECT_EQ(db.to_string(),
            "ListingDatabase(uri=" + nested.string() + ", read_consistency_interval=None)");
  auto file_form = connect({.uri = "file://" + (dir.path() / "c").string()});
  ASSERT_TRUE(file_form) << file_form.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir.path() / "c"));
}

// A location that cannot be a directory is refused with the system's reason; one that exists
// is taken as it is.
TEST(ConnectTest, LocalPathUnderAFileIsRefused) {
  TempDir dir;
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "file") << "x";
  const struct {
    std::string uri;
    std::optional<std::errc> refused;
  } cases[] = {
      {(dir.path() / "file" / "db").string(), std::errc::not_a_directory},
      {"file://" + (dir.path() / "file" / "db").string(), std::errc::not_a_directory},
      {dir.path().string(), std::nullopt},
      {(dir.path() / "new").string(), std::nullopt},
  };
  // stat on a path below a regular file fails with ENOTDIR rather than ENOENT, so
  // ensure_database_directory returns before it tries to create anything. The existing directory
  // passes on the stat itself.
  for (const auto& c : cases) {
    auto conn = connect({.uri = c.uri});
    if (!c.refused) {
      EXPECT_TRUE(conn) << c.uri << ": " << conn.error().to_string();
      continue;
    }
    ASSERT_FALSE(conn) << c.uri;
    EXPECT_EQ(conn.error().kind(), ErrorKind::kCreateDir) << c.uri;
    EXPECT_NE(conn.error().to_string().find(std::make_error_code(*c.refused).message()),
              std::string::npos)
        << conn.error().to_string();
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
}

// Whichever way a local location is spelt, the directory connect makes is the one the store
// writes the tables to, and no other: not the text with its scheme cut off, not a step of a ".."
// walk, not the escaped name.
TEST(ConnectTest, DirectoryIsTheOneTheStoreResolves) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path cwd = dir.path() / "cwd";
  const fs::path home = dir.path() / "home";
  for (const auto& d : {root, cwd, home}) fs::create_directories(d);
  const std::string abs = root.string();
  // "file:" followed by a path without its leading "/" names a path below the working directory,
  // as the same text without "file:" does, and not one below the root.
  const std::string below_root = root.relative_path().string();
  // not_made lists what a more literal reading of the location would create. For "up/x/../dots"
  // the result is cwd/up/dots and cwd/up/x must be absent, since ".." is resolved before any
  // directory is made.
  const struct {
    std::string uri;
    fs::path made;
    std::vector<fs::path> not_made;
  } cases[] = {
      {"file:" + below_root + "/rel", cwd / below_root / "rel", {root / "rel"}},
      {"file:up/y/../file_dots", cwd / "up" / "file_dots", {cwd / "up" / "y"}},
      {"file:" + abs + "/one_slash", root / "one_slash", {}},
      {"file://" + abs + "/three", root / "three", {}},
      {"file://somehost" + abs + "/host", root / "host", {cwd / "somehost"}},
      {"file://localhost" + abs + "/local", root / "local", {cwd / "localhost"}},
      {"file://" + abs + "/a%20b", root / "a b", {root / "a%20b"}},
      {"file://" + abs + "/x/../url_dots", root / "url_dots", {root / "x"}},
      {"file:" + abs + "/q?engine=e", root / "q", {root / "q?engine=e"}},
      {"plain/dir", cwd / "plain" / "dir", {}},
      {"up/x/../dots", cwd / "up" / "dots", {cwd / "up" / "x"}},
      {abs + "/p/x/../dots", root / "p" / "dots", {root / "p" / "x"}},
      {abs + "/c%20d", root / "c%20d", {root / "c d"}},  // a plain path has no escapes
      {"~/db", home / "db", {cwd / "~"}},
  };
  const fs::path was = fs::current_path();
  fs::current_path(cwd);
  {
    // "~/db" must expand to the test's own home. USERPROFILE is cleared as well, so that a value
    // inherited from the environment cannot take part in the lookup.
    torvo::io::testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    torvo::io::testing::ScopedEnv at_home("HOME", home.string());
    for (const auto& c : cases) {
      auto conn = connect({.uri = c.uri});
      ASSERT_TRUE(conn) << c.uri << ": " << conn.error().to_string();
      EXPECT_EQ("/" + conn->database->base_path.as_str(), c.made.string()) << c.uri;
      EXPECT_TRUE(fs::is_directory(c.made)) << c.uri;
      for (const auto& stray : c.not_made)
        EXPECT_FALSE(fs::exists(stray)) << c.uri << ": " << stray;
    }
  }
  fs::current_path(was);
  // Catches strays that no case lists: the top-level names must be "plain", "up" and the first
  // component of below_root, for example "tmp" when root lies under /tmp. Both vectors are sorted
  // because directory iteration has no defined order.
  std::vector<std::string> in_cwd;
  for (const auto& entry : fs::directory_iterator(cwd)) in_cwd.push_back(entry.path().filename());
  std::ranges::sort(in_cwd);
  std::vector<std::string> expected{"plain", "up", fs::path(below_root).begin()->string()};
  std::ranges::sort(expected);
  EXPECT_EQ(in_cwd, expected);
}

// The later engine replaces the earlier one, so "e" wins over "a" and goes into the scheme. The
// other pairs are encoded again in their order: "flag" gains an "=" with an empty value, and "a+b"
// decodes to "a b" and is written back as "a+b".
TEST(ConnectTest, UrlQueryKeepsOptionsAndEngine) {
  auto conn = connect({.uri = "memory://db?engine=a&x=1&engine=e&flag&sp=a+b"});
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(conn->database->uri(), "memory+e://db");
  EXPECT_EQ(conn->database->query_string, "x=1&flag=&sp=a+b");
  // Escapes decode as UTF-8, each bad sequence as one U+FFFD, and are spelled again on the way
  // out; valid multi-byte text comes through as it was.
  for (auto [query, kept] :
       {std::pair{"a=%FF", "a=%EF%BF%BD"}, std::pair{"%C3%A9=%C3%A9", "%C3%A9=%C3%A9"},
        std::pair{"k=%E2%82+x%80%C3", "k=%EF%BF%BD+x%EF%BF%BD%EF%BF%BD"},
        std::pair{"k=%ED%A0%80", "k=%EF%BF%BD%EF%BF%BD%EF%BF%BD"}}) {
    // "%E2%82" is a three-byte character cut short and counts as one bad sequence, while the stray
    // "%80" and "%C3" count as one each. "%ED%A0%80" would spell a surrogate, which UTF-8 forbids,
    // so its three bytes are replaced separately.
    auto escaped = connect({.uri = std::string("memory://db?") + query});
    ASSERT_TRUE(escaped) << query << ": " << escaped.error().to_string();
    EXPECT_EQ(escaped->database->query_string, std::string(kept)) << query;
  }
  auto plain = connect({.uri = "memory://db"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->database->query_string, "");
  EXPECT_EQ(*table_uri(*plain->database, "runs"), "memory://db/runs.torvo?");
  auto mirrored = connect({.uri = "memory://db?mirroredStore="});
  ASSERT_FALSE(mirrored);
  EXPECT_EQ(mirrored.error().to_string(),
            "TorvoDBError: not supported: mirrored store is not supported on windows");
  auto unknown = connect({.uri = "s3x://bucket/db"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("No object store provider found for scheme"),
            std::string::npos);
}

TEST(ConnectTest, NewTableOptionsAreChecked) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string error;  // empty: accepted
  };
  // Booleans must be exactly "true" or "false": "True" fails on its case and " true" on its
  // leading space, which the message repeats, hence the two spaces after "received".
  const Case cases[] = {
      {{{"new_table_data_storage_version", "STABLE"}}, ""},
      {{{"new_table_data_storage_version", "2.1"}}, ""},
      {{{"new_table_data_storage_version", "2.4"}}, "Unknown Torvo storage version: 2.4"},
      {{{"new_table_enable_v2_manifest_paths", "True"}},
       "Invalid input, enable_v2_manifest_paths must be a boolean, received True"},
      {{{"new_table_enable_stable_row_ids", " true"}},
       "Invalid input, enable_stable_row_ids must be a boolean, received  true"},
  };
  for (const auto& c : cases) {
    auto conn = connect({.uri = "memory://db", .storage_options = c.options});
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().to_string();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().to_string().find(c.error), std::string::npos)
          << conn.error().to_string();
    }
  }
}

TEST(ConnectTest, ReadConsistencyFollowsTheInterval) {
  using std::chrono::seconds;
  auto mode = [](std::optional<std::chrono::nanoseconds> interval) {
    auto conn = connect({.uri = "memory://db", .read_consistency_interval = interval});
    return conn->database->read_consistency().mode;
  };
  EXPECT_EQ(mode(std::nullopt), ReadConsistency::Mode::kManual);
  EXPECT_EQ(mode(seconds(0)), ReadConsistency::Mode::kStrong);
  EXPECT_EQ(mode(seconds(5)), ReadConsistency::Mode::kEventual);
  auto conn =
      connect({.uri = "memory://db", .read_consistency_interval = std::chrono::milliseconds(2500)});
  EXPECT_EQ(conn->database->to_string(),
            "ListingDatabase(uri=memory://db, read_consistency_interval=2.5s)");

  // At the edges: the shortest and longest spans open tables under them; a negative one is
  // refused at the connect, before any table is opened under it (which ended the process).
  using std::chrono::nanoseconds;
  // The smallest values reach the division in DatasetConsistencyWrapper, where a quarter of 1 ns
  // or 3 ns rounds down to a window of 0; INT64_MAX reaches the cap of 3 seconds.
  for (nanoseconds interval : {nanoseconds(1), nanoseconds(3), nanoseconds(INT64_MAX)}) {
    SCOPED_TRACE(interval.count());
    auto db = connect({.uri = "memory://db", .read_consistency_interval = interval});
    ASSERT_TRUE(db) << db.error().to_string();
    TableCreationRequest create;
    create.name = "t" + std::to_string(interval.count());
    create.data = std::make_shared<BatchListSource>(
        std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(0, 3)});
    auto table = db->database->create_table(create);
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_EQ(*(*table)->count_rows(), 3u);
  }
  for (nanoseconds interval : {nanoseconds(-1), nanoseconds(INT64_MIN)}) {
    auto refused = connect({.uri = "memory://db", .read_consistency_interval = interval});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(
        refused.error().to_string(),
        fmt::format("Invalid input, read_consistency_interval must not be negative, got {} ns",
                    interval.count()));
  }
}

TEST(ListingDatabaseTest, TableNamesRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Dots are allowed inside a name, yet "." and ".." are refused. "\xc3\xa9" is one accented
  // letter in valid UTF-8, and it is refused too.
  const Case cases[] = {{"runs", true},  {"a.b-c_1", true}, {"", false},    {"a/b", false},
                        {"..", false},   {".", false},      {"x\n", false}, {"\xc3\xa9", false},
                        {"a\\b", false}, {"a b", false}};
  for (const auto& c : cases) EXPECT_EQ(bool(validate_table_name(c.name)), c.valid) << c.name;
  EXPECT_EQ(validate_table_name("").error().to_string(),
            "Invalid table name (\"\"): Table names cannot be empty strings");
}

TEST(ListingDatabaseTest, ListsPagesAndDropsTables) {
  TempDir dir;
  auto conn = connect({.uri = dir.path().string()});
  ASSERT_TRUE(conn);
  const auto& db = *conn->database;
  // The ending is matched by case, so "RUNS.TORVO" is left out along with "runs". One suffix is
  // removed, which makes "a.b.torvo" the table "a.b"; "x.torvo" is listed although it is a file,
  // and ".torvo" is skipped because its table name would be empty.
  for (auto name : {"c.torvo", "a.torvo", "b.torvo", "a.b.torvo", "RUNS.TORVO", "runs"}) {
    fs::create_directories(dir.path() / name);
  }
  std::ofstream(dir.path() / "x.torvo") << "file";
  std::ofstream(dir.path() / "notes.txt") << "n";
  std::ofstream(dir.path() / ".torvo") << "n";

  EXPECT_EQ(*db.table_names({}), (std::vector<std::string>{"a", "a.b", "b", "c", "x"}));
  EXPECT_EQ(*db.table_names({.start_after = "b"}), (std::vector<std::string>{"c", "x"}));
  EXPECT_TRUE(db.table_names({.limit = 0})->empty());
  EXPECT_FALSE(db.table_names({.namespace_path = {"ns"}}));
  // The look at one entry answers as the listing does, whatever the entry is.
  const auto listed = *db.table_names({});
  // The binary search relies on the listing being sorted. The empty name is the sharp case:
  // ".torvo" exists on disk, yet is_listed must answer false as the listing does.
  for (std::string name : {"a", "a.b", "x", "c", "RUNS", "runs", "notes", "nope", "", "../a"}) {
    auto one = db.is_listed(name);
    ASSERT_TRUE(one) << name;
    EXPECT_EQ(*one, std::ranges::binary_search(listed, name)) << name;
  }

  auto page = db.list_tables({.limit = 2});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->tables, (std::vector<std::string>{"a", "a.b"}));
  ASSERT_TRUE(page->page_token);
  auto rest = db.list_tables({.page_token = page->page_token, .limit = 10});
  EXPECT_EQ(rest->tables, (std::vector<std::string>{"b", "c", "x"}));
  EXPECT_FALSE(rest->page_token);
  EXPECT_EQ(db.list_tables({.limit = -1})->tables.size(), 5u);

  ASSERT_TRUE(db.drop_table("b", {}));
  EXPECT_FALSE(fs::exists(dir.path() / "b.torvo"));
  auto missing = db.drop_table("nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kTableNotFound);
  // A name with a separator stays one entry of the database directory.
  fs::create_directories(dir.path() / "outside.torvo");
  // Followed as a path, this name would climb out of the database directory and come back to
  // outside.torvo, which exists, so its survival shows that the separator is not acted on.
  auto sneaky = db.drop_table("../" + dir.path().filename().string() + "/outside", {});
  EXPECT_FALSE(sneaky);
  EXPECT_TRUE(fs::exists(dir.path() / "outside.torvo"));

  EXPECT_EQ(db.rename_table("a", "z", {}, {}).error().to_string(),
            "TorvoDBError: not supported: rename_table is not supported in TorvoDB OSS");
  // The tables go in name order; "x.torvo" is a file, which a directory's removal refuses
  // rather than deletes, so the drop stops there with the store's error and keeps it.
  auto dropped = db.drop_all_tables({});
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().to_string().find("Not a directory"), std::string::npos)
      << dropped.error().to_string();
  // Before the drop the tables were a, a.b, c, outside and x. x sorts last, so the others are gone
  // when the drop fails; "runs" was never a table and is untouched.
  EXPECT_EQ(*db.table_names({}), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "x.torvo"));
  EXPECT_TRUE(fs::exists(dir.path() / "runs"));
}

struct NoEmbedding final : EmbeddingFunction {
  Result<arrow::DataType> output_type() const override { return arrow::DataType::int32(); }
  Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef& source) const override {
    return source;
  }
};

// Names are case-sensitive and a second registration under a name replaces the first, so three
// calls leave two entries, "f" holding f2 and "F" holding f1. An unknown name yields a null
// pointer.
TEST(EmbeddingRegistryTest, RegisterReplacesAndGetFinds) {
  MemoryRegistry registry;
  EXPECT_EQ(registry.get("f"), nullptr);
  auto f1 = std::make_shared<NoEmbedding>();
  auto f2 = std::make_shared<NoEmbedding>();
  registry.register_function("f", f1);
  registry.register_function("f", f2);
  registry.register_function("F", f1);
  EXPECT_EQ(registry.get("f"), f2);
  EXPECT_EQ(registry.functions().size(), 2u);
}

}  // namespace
}  // namespace torvodb
