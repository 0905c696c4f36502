// Restoring an old version as the latest one, and cloning a table's version into a new table.
#include <gtest/gtest.h>

#include <filesystem>

#include "torvo/dataset/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using testing::ids_of;
using torvo::testing::mixed_batch;

// Checks what happens to a table's versions and rows when an old version is restored, when a
// version is cloned into a new table and when a stale handle appends after a prune. Helpers append
// batches with known consecutive ids, so a version's contents can be checked as a plain range of
// ids. The fixture prepares five versions for the restore and clone tests, which then compare
// version numbers, rows and errors. A handle keeps reading its own version until it is moved, so
// the order of checkout, append and restore decides the outcome.
std::vector<int64_t> range(int64_t n) { return testing::iota_ids(n); }

// Commits one new version holding ids start to start + n - 1 on top of what the table has. A
// failed ASSERT leaves only this helper, not the calling test, so callers check the version or the
// rows afterwards.
void append(const NativeTable& table, int64_t start, int64_t n) {
  AddRequest add;
  add.data = std::make_shared<BatchListSource>(std::vector{mixed_batch(start, n)});
  auto added = table.add(std::move(add));
  ASSERT_TRUE(added) << added.error().to_string();
}

// Version v holds ids 0 to 2v - 1, so the tests can derive expected rows from a version number:
// version 3 gives range(6).
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("torvodb_history");
    db = testing::connect_to(dir);
    ASSERT_TRUE(db);
    // Versions 1 to 5 holding 2, 4, ..., 10 rows.
    table = testing::create_from(*db, "runs", {mixed_batch(0, 2)});
    ASSERT_TRUE(table);
    // Version 2 adds ids 2 and 3, and version 5 adds ids 8 and 9.
    for (int v = 2; v <= 5; ++v) append(*table, (v - 1) * 2, 2);
    // Catches an append that failed inside the helper before a test builds on the wrong history.
    ASSERT_EQ(*table->version(), 5u);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::shared_ptr<ListingDatabase> db;
  std::shared_ptr<NativeTable> table;
};

// A table held at version 1 by one connection while another appends up to version 8 (160 rows)
// and prunes every older version: the holder's appends of 42 and 45 rows never take the numbers
// the prune freed below version 8. The first is refused (nothing is left to check it against),
// the table untouched; after checking out the latest version both land, as versions 9 and 10,
// where every connection reads them.
TEST(PrunedHistoryTest, AnAppendFromAnOldVersionLandsAfterTheNewestOrIsRefused) {
  const fs::path dir = testing::fresh_test_dir("torvodb_pruned_history");
  auto mine = testing::connect_to(dir);
  ASSERT_TRUE(mine);
  auto held = testing::create_from(*mine, "runs", {mixed_batch(0, 3)});
  ASSERT_TRUE(held);
  {
    // A second connection does the appending, so the handle held above stays at version 1.
    auto theirs = testing::connect_to(dir);
    auto other = theirs->open_table({.name = "runs"});
    ASSERT_TRUE(other) << other.error().to_string();
    int64_t next = 3;
    // Seven appends lead from version 1 to version 8, and their 157 rows plus the first 3 make
    // 160.
    for (int64_t n : {20, 21, 22, 23, 24, 25, 22}) {
      append(**other, next, n);
      next += n;
    }
    ASSERT_EQ(*(*other)->version(), 8u);
    // An age of zero makes all versions but the latest old enough to go. Versions 1 to 7 are
    // removed, including the one `held` stands on.
    auto pruned =
        (*other)->optimize({OptimizeRequest::Prune{.older_than = std::chrono::nanoseconds(0)}});
    ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
    EXPECT_EQ(pruned->prune->removed_versions, 7u);
  }
  ASSERT_EQ(*held->version(), 1u);
  // Opens the table anew and returns its version and row count. A failed open yields {0, 0}, which
  // equals none of the expected pairs, so the caller's comparison fails too.
  auto latest_seen = [&](ListingDatabase& db) {
    auto opened = db.open_table({.name = "runs"});
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return std::pair<uint64_t, uint64_t>{0, 0};
    return std::pair<uint64_t, uint64_t>{*(*opened)->version(), *(*opened)->count_rows()};
  };

  AddRequest add;
  add.data = std::make_shared<BatchListSource>(std::vector{mixed_batch(1000, 42)});
  auto refused = held->add(std::move(add));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Please retry from the latest version (8)"),
            std::string::npos)
      << refused.error().to_string();
  // The refusal must leave both sides alone: the handle stays at 1, and a new connection still
  // finds version 8 with 160 rows.
  EXPECT_EQ(*held->version(), 1u);
  EXPECT_EQ(latest_seen(*testing::connect_to(dir)), (std::pair<uint64_t, uint64_t>{8, 160}));

  // Moves the handle to version 8, which still exists, so the same append that was refused can now
  // be checked and committed as version 9.
  ASSERT_TRUE(held->checkout_latest());
  append(*held, 1000, 42);
  EXPECT_EQ(*held->version(), 9u);
  append(*held, 2000, 45);
  EXPECT_EQ(*held->version(), 10u);
  // 160 rows plus 42 and 45.
  EXPECT_EQ(*held->count_rows(), 247u);
  EXPECT_EQ(latest_seen(*testing::connect_to(dir)), (std::pair<uint64_t, uint64_t>{10, 247}));
  // The connection that created the table at version 1 has to see the new state as well, not what
  // it first knew.
  EXPECT_EQ(latest_seen(*mine), (std::pair<uint64_t, uint64_t>{10, 247}));
  fs::remove_all(dir);
}

TEST_F(HistoryTest, RestoreCommitsTheCheckedOutVersionAsTheLatest) {
  ASSERT_TRUE(table->checkout(3));
  ASSERT_TRUE(table->restore());
  // Restore also ends the checkout: the handle is no longer pinned and follows the new version 6.
  EXPECT_FALSE(table->dataset().pinned_version());
  EXPECT_EQ(*table->version(), 6u);
  // Version 3 held six rows, so the latest version goes from ten rows back to six, while the list
  // below still counts all six versions.
  EXPECT_EQ(ids_of(*table), range(6));
  auto versions = table->list_versions();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 6u);
  EXPECT_EQ(versions->back().metadata.at("total_rows"), "6");

  // The restored version is what everybody reads from now on, and writes build on it.
  auto again = db->open_table({.name = "runs"});
  ASSERT_TRUE(again);
  EXPECT_EQ(ids_of(**again), range(6));
  append(*table, 6, 1);
  EXPECT_EQ(*table->version(), 7u);
  EXPECT_EQ(ids_of(*table), range(7));
}

TEST_F(HistoryTest, RestoreBuildsOnVersionsOthersCommittedMeanwhile) {
  auto other = db->open_table({.name = "runs"});
  ASSERT_TRUE(other);
  ASSERT_TRUE(table->checkout(2));
  append(**other, 10, 3);  // version 6, committed after the checkout
  ASSERT_TRUE(table->restore());
  // Version 6 was taken by the other handle, so the restore has to commit as 7 even though this
  // handle was checked out before that append.
  EXPECT_EQ(*table->version(), 7u);
  // The result is exactly version 2, ids 0 to 3. The three rows the other handle added are not
  // merged in.
  EXPECT_EQ(ids_of(*table), range(4));
  ASSERT_TRUE((*other)->checkout_latest());
  EXPECT_EQ(ids_of(**other), range(4));
}

TEST_F(HistoryTest, RestoreWithoutCheckoutChangesNothing) {
  auto refused = table->restore();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid input, you must run checkout before running restore");
  // After the refusal the history must still have its five versions, with no extra commit.
  ASSERT_TRUE(table->checkout_latest());
  EXPECT_EQ(table->list_versions()->size(), 5u);
}

TEST_F(HistoryTest, CloneSharesTheSourceFilesAndThenGoesItsOwnWay) {
  auto clone = db->clone_table({.target_name = "copy", .source_uri = table->uri()});
  ASSERT_TRUE(clone) << clone.error().to_string();
  EXPECT_EQ((*clone)->name(), "copy");
  EXPECT_EQ((*clone)->uri(), (dir / "copy.torvo").string());
  // A clone takes over the source's version number instead of starting at 1.
  EXPECT_EQ(*(*clone)->version(), 5u);
  EXPECT_EQ(ids_of(**clone), range(10));
  EXPECT_EQ(*db->table_names({}), (std::vector<std::string>{"copy", "runs"}));
  // Nothing was copied: the clone has no data directory of its own.
  EXPECT_FALSE(fs::exists(dir / "copy.torvo" / "data"));

  // Both tables now append separately: id 100 goes to the clone and id 10 to the source, and
  // neither may show up in the other.
  append(**clone, 100, 1);
  EXPECT_EQ(ids_of(*table), range(10));
  append(*table, 10, 1);
  // Opening the clone by name shows that its rows can be read without the handle that clone_table
  // returned.
  auto reopened = db->open_table({.name = "copy"});
  ASSERT_TRUE(reopened);
  auto expected = range(10);
  expected.push_back(100);
  EXPECT_EQ(ids_of(**reopened), expected);
}

TEST_F(HistoryTest, CloneOfAVersionOrATag) {
  // The tag names version 2 while the latest is 5, so a clone that ignored the tag would show ten
  // rows instead of four.
  ASSERT_TRUE(table->tags().create("early", 2));
  auto by_version =
      db->clone_table({.target_name = "v3", .source_uri = table->uri(), .source_version = 3});
  ASSERT_TRUE(by_version) << by_version.error().to_string();
  EXPECT_EQ(*(*by_version)->version(), 3u);
  EXPECT_EQ(ids_of(**by_version), range(6));
  auto by_tag =
      db->clone_table({.target_name = "early", .source_uri = table->uri(), .source_tag = "early"});
  ASSERT_TRUE(by_tag) << by_tag.error().to_string();
  EXPECT_EQ(*(*by_tag)->version(), 2u);
  EXPECT_EQ(ids_of(**by_tag), range(4));
}

TEST_F(HistoryTest, CloneRefusals) {
  const std::string source = table->uri();
  const std::string missing = (dir / "nothing.torvo").string();
  struct Case {
    const char* what;
    CloneTableRequest request;
    ErrorKind kind;
    std::string text;  // empty: only the kind is checked
  };
  // Apart from the field that provokes the refusal, a request is mostly valid, so the expected
  // kind points to one check. Where two things are wrong, the case fixes which check comes first.
  const Case cases[] = {
      {"namespace",
       {.target_name = "c", .target_namespace = {"x"}, .source_uri = source},
       ErrorKind::kNotSupported,
       "TorvoDBError: not supported: Namespace parameter is not supported for listing database. "
       "Only root namespace is supported."},
      {"deep",
       {.target_name = "c", .source_uri = source, .is_shallow = false},
       ErrorKind::kNotSupported,
       "TorvoDBError: not supported: Deep clone is not yet implemented"},
      {"bad name", {.target_name = "../c", .source_uri = source}, ErrorKind::kInvalidTableName, ""},
      {"version and tag",
       {.target_name = "c", .source_uri = source, .source_version = 1, .source_tag = "t"},
       ErrorKind::kInvalidInput,
       "Invalid input, Cannot specify both source_version and source_tag"},
      // The source is opened first: a missing one fails before the version-and-tag check.
      {"missing source",
       {.target_name = "c", .source_uri = missing, .source_version = 1, .source_tag = "t"},
       ErrorKind::kTorvo,
       ""},
      {"unknown tag",
       {.target_name = "c", .source_uri = source, .source_tag = "nope"},
       ErrorKind::kTorvo,
       ""},
      {"unknown version",
       {.target_name = "c", .source_uri = source, .source_version = 42},
       ErrorKind::kTorvo,
       ""},
      {"existing target",
       {.target_name = "runs", .source_uri = source, .source_version = 1},
       ErrorKind::kTableAlreadyExists,
       "Table 'runs' already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = db->clone_table(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  // None of the refused requests may leave a table behind or touch the source.
  EXPECT_EQ(*db->table_names({}), std::vector<std::string>{"runs"});
  EXPECT_EQ(*table->version(), 5u);
  EXPECT_EQ(ids_of(*table), range(10));
}

// An in-memory database has no directory to look in, so this checks that the clone resolves the
// source's URI to the store of the same connection and can read its rows there.
TEST(CloneInMemoryTest, TheCloneIsFoundInTheSameStore) {
  ConnectRequest request;
  request.uri = "memory://clone_db";
  auto conn = connect(request);
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto source = testing::create_from(*conn->database, "src", {mixed_batch(0, 3)});
  ASSERT_TRUE(source);
  auto clone = conn->database->clone_table({.target_name = "dst", .source_uri = source->uri()});
  ASSERT_TRUE(clone) << clone.error().to_string();
  EXPECT_EQ(ids_of(**clone), range(3));
}

}  // namespace
}  // namespace torvodb
