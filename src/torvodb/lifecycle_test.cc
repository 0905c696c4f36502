// A database used as the store uses it: tables created, listed, opened, appended to and queried,
// across reconnects and from a second process; hostile table names; damaged tables.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/namespace/table_dir_test_util.h"
#include "torvodb/connection.h"
#include "torvodb/table.h"
#include "torvodb/test_util.h"

// Exercises the database layer end to end against real directories. Most checks write small
// batches through rows and append, read them back through window and ids, and compare with literal
// id lists, so the expectations depend on which rows mixed_batch leaves without a score. Two tests
// need a second process: they start this same binary with one disabled test selected and pass the
// directory in the environment, and the parent judges the child by its exit status and by what it
// left on disk. The remaining tests shape table directories by hand before connecting or creating,
// to see which errors and listings result.
extern char** environ;

namespace torvodb {
namespace {

namespace fs = std::filesystem;
using torvo::ns::testing::kUnfinishedForms;
using torvo::ns::testing::leave_unfinished;
using torvo::testing::mixed_batch;

// Carries the database directory to the child process, and also acts as its switch: the disabled
// tests skip themselves when it is unset, so running them by hand does nothing.
constexpr const char* kChildDirVariable = "TORVODB_SECOND_PROCESS_DIR";

std::shared_ptr<BatchListSource> rows(int64_t first, int64_t n) {
  return std::make_shared<BatchListSource>(std::vector<arrow::RecordBatch>{mixed_batch(first, n)});
}

// Leaves the request's mode at its default, which adds to the rows already there: 10 rows and then
// append(table, 10, 20) give the count of 30 checked below. A failure is returned to the caller,
// so calls are wrapped in ASSERT_TRUE.
Result<void> append(const NativeTable& table, int64_t first, int64_t n) {
  AddRequest add;
  add.data = rows(first, n);
  TRY(table.add(std::move(add)));
  return {};
}

// Ids of `id >= from` with a non-null score, `limit` of them after `offset`, as (id, name).
TableQuery window(int64_t from, uint64_t limit, uint64_t offset = 0) {
  TableQuery q;
  // The filter applies before offset and limit, so rows without a score use up neither. window(10,
  // 2, 4) matches 10, 12, 13, 14, 15, 17 and so on, skips four and returns 15 and 17. The query
  // asks for no ordering; the expected lists hold the ids in the order they were written.
  q.filter = TableFilter::sql("id >= " + std::to_string(from) + " AND score IS NOT NULL");
  q.limit = limit;
  q.offset = offset;
  q.selection.value = ColumnSelection::Columns{"id", "name"};
  return q;
}

// A failed query is recorded as a test failure and gives an empty list, so the calling test
// carries on to its later checks instead of dereferencing an error.
std::vector<int64_t> ids(const NativeTable& table, const TableQuery& q) {
  auto out = testing::query_ids(table, q);
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? *out : std::vector<int64_t>{};
}

// As with ids, a failed listing yields an empty vector. A check for an empty database still cannot
// pass on an error, because the EXPECT here has already failed the test.
std::vector<std::string> names(const Database& db) {
  auto listed = db.table_names({});
  EXPECT_TRUE(listed) << listed.error().to_string();
  return listed ? *listed : std::vector<std::string>{};
}

// Runs this test binary again with only the disabled `test` selected and the database directory
// in the environment; its exit status.
int run_second_process(const std::string& test, const fs::path& dir) {
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  // Resolves to the running test binary whatever its name or the working directory, which ties
  // this helper to Linux.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDirVariable) + "=" + dir.string());
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave these dangling. env_text must also outlive the spawn call.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number rather than setting errno. Here -1 stands for a child that
  // could not be started, could not be waited for, or was ended by a signal, so it never looks
  // like an exit status.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The half of the round trip that runs in the second process (disabled in a plain run).
TEST(SecondProcessTest, DISABLED_AppendsAndCreatesBesideTheFirst) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "run by RoundTripTest";
  auto conn = connect({.uri = dir});
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto& db = *conn->database;
  EXPECT_EQ(names(db), std::vector<std::string>{"spectra"});
  auto table = db.open_table({.name = "spectra"});
  ASSERT_TRUE(table) << table.error().to_string();
  // The parent's 10 created and 20 appended rows, committed before this process started.
  EXPECT_EQ(*(*table)->count_rows(), 30u);
  EXPECT_EQ(ids(**table, window(20, 3)), (std::vector<int64_t>{20, 22, 23}));
  ASSERT_TRUE(append(**table, 100, 10));
  // Ten rows were appended, ids 100 to 109, and two of them have no score, so 8 match even though
  // the limit is 100.
  EXPECT_EQ(ids(**table, window(100, 100)).size(), 8u);
  // The parent looks for this table by name and expects its single row, so the name and the row
  // count have to agree with RoundTripTest.
  ASSERT_TRUE(testing::create_from(db, "runs", {mixed_batch(0, 1)}));
}

// The first block ends the connection and its table handle before the second connection opens, so
// what is read afterwards comes from the directory and not from state held by the first. The child
// then runs while the second connection still holds its table open.
TEST(RoundTripTest, TablesLiveAcrossReconnectsAndProcesses) {
  auto dir = testing::fresh_test_dir("torvodb_round_trip");
  {
    auto conn = connect({.uri = dir.string()});
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto& db = *conn->database;
    EXPECT_TRUE(names(db).empty());
    auto table = testing::create_from(db, "spectra", {mixed_batch(0, 10)});
    ASSERT_TRUE(table);
    ASSERT_TRUE(append(*table, 10, 20));
    EXPECT_EQ(names(db), std::vector<std::string>{"spectra"});
    // Rows 11 and 16 have no score.
    EXPECT_EQ(ids(*table, window(10, 5)), (std::vector<int64_t>{10, 12, 13, 14, 15}));
    EXPECT_EQ(ids(*table, window(10, 2, 4)), (std::vector<int64_t>{15, 17}));
  }

  auto conn = connect({.uri = dir.string()});
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(names(*conn->database), std::vector<std::string>{"spectra"});
  auto table = conn->database->open_table({.name = "spectra"});
  ASSERT_TRUE(table) << table.error().to_string();
  // Creation made version 1 and the append version 2.
  EXPECT_EQ(*(*table)->version(), 2u);
  EXPECT_EQ(*(*table)->count_rows(), 30u);
  EXPECT_EQ(ids(**table, window(0, 4)), (std::vector<int64_t>{0, 2, 3, 4}));

  // A skipped test also exits with 0, so the status alone does not show that the child did its
  // work. The count of 40 and the table "runs" below do.
  ASSERT_EQ(run_second_process("SecondProcessTest.DISABLED_AppendsAndCreatesBesideTheFirst", dir),
            0);

  // This connection reads without a consistency interval: the held version until asked.
  EXPECT_EQ(*(*table)->count_rows(), 30u);
  ASSERT_TRUE((*table)->checkout_latest());
  EXPECT_EQ(*(*table)->count_rows(), 40u);
  EXPECT_EQ(names(*conn->database), (std::vector<std::string>{"runs", "spectra"}));
  auto again = connect({.uri = dir.string()});
  ASSERT_TRUE(again);
  auto reopened = again->database->open_table({.name = "spectra"});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ids(**reopened, window(100, 3, 1)), (std::vector<int64_t>{102, 103, 104}));
  auto runs = again->database->open_table({.name = "runs"});
  ASSERT_TRUE(runs);
  EXPECT_EQ(*(*runs)->count_rows(), 1u);
  fs::remove_all(dir);
}

// No name reaches outside the database directory: creating, opening and dropping refuse it
// before anything is written.
TEST(HostileNameTest, NamesThatCouldLeaveTheDirectoryAreRefused) {
  torvo::testing::ScratchDir scratch("torvodb_hostile");
  const fs::path dir = scratch.path() / "db";
  auto conn = connect({.uri = dir.string()});
  ASSERT_TRUE(conn);
  auto& db = *conn->database;
  // The last entry needs its explicit length: built from the literal alone, the string would end
  // at the NUL and become the valid-looking "x".
  const std::string hostile[] = {
      "",   "..",   ".",   "...",   "../x",  "x/..",     "a/b", "a\\b",
      "/x", "x\tb", "x\r", "\x01x", "x\x7f", "\xc3\xa9", "a b", std::string("x\0y", 3)};
  for (const auto& name : hostile) {
    TableCreationRequest create;
    create.name = name;
    create.data = rows(0, 1);
    auto created = db.create_table(std::move(create));
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().kind(), ErrorKind::kInvalidTableName) << name;
    EXPECT_EQ(created.error().name(), name);
    auto opened = db.open_table({.name = name});
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().kind(), ErrorKind::kInvalidTableName) << name;
  }
  // Dropping does not check names, but a name is one path segment under the directory.
  auto dropped = db.drop_table("../db", {});
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(fs::exists(dir));
  std::vector<fs::path> made;
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
    made.push_back(entry.path());
  }
  // The walk starts at the parent of the database directory, so it would show anything written
  // beside it as well as inside it. Finding only the directory itself means that the refused calls
  // left no trace.
  EXPECT_EQ(made, std::vector<fs::path>{dir});
}

// Each kind of damage to one table gives this layer's error with the engine's text, and the
// database's other table stays usable.
TEST(DamagedTableTest, FailsAloneWithTheEngineText) {
  // One way of damaging a table and what must follow. `shows` picks the operation run after the
  // damage, and `kind` is the error that operation must give.
  struct Case {
    std::string what;
    std::function<void(const fs::path& table_dir)> damage;
    // Where the damage shows: opening the table, reading rows, or checking out version 1.
    enum class Shows { kOpen, kRead, kCheckout } shows;
    ErrorKind kind;
  };
  auto each_in = [](const fs::path& d, const std::function<void(const fs::path&)>& f) {
    for (const auto& entry : fs::directory_iterator(d)) f(entry.path());
  };
  auto garbage = [](const fs::path& p) {
    // The size is read before the stream opens, because opening with trunc empties the file. The
    // file keeps its length, so only its contents are wrong.
    const auto size = fs::file_size(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  };
  const Case cases[] = {
      {"no manifest", [](const fs::path& t) { fs::remove_all(t / "_versions"); },
       Case::Shows::kOpen, ErrorKind::kTableNotFound},
      {"cut manifests",
       [&](const fs::path& t) { each_in(t / "_versions", [](auto p) { fs::resize_file(p, 7); }); },
       Case::Shows::kOpen, ErrorKind::kTorvo},
      {"overwritten manifests", [&](const fs::path& t) { each_in(t / "_versions", garbage); },
       Case::Shows::kOpen, ErrorKind::kTorvo},
      {"missing data files",
       [&](const fs::path& t) { each_in(t / "data", [](auto p) { fs::remove(p); }); },
       Case::Shows::kRead, ErrorKind::kTorvo},
      {"overwritten data files", [&](const fs::path& t) { each_in(t / "data", garbage); },
       Case::Shows::kRead, ErrorKind::kTorvo},
      {"unreadable first version",
       [&](const fs::path& t) {
         each_in(t / "_versions", [&](const fs::path& p) {
           if (p.filename().string().starts_with("1.") ||
               p.filename().string().ends_with("18446744073709551614.manifest")) {
             garbage(p);
           }
         });
       },
       Case::Shows::kCheckout, ErrorKind::kTorvo},
  };
  // Each case builds its own directory and tables, so one kind of damage cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    torvo::testing::ScratchDir scratch("torvodb_damaged");
    auto db = testing::connect_to(scratch.path());
    ASSERT_TRUE(db);
    auto runs = testing::create_from(*db, "runs", {mixed_batch(0, 3)});
    // The append gives "runs" a second version, so that the checkout case has an older version to
    // ask for while the latest one stays intact.
    ASSERT_TRUE(runs && append(*runs, 3, 3));
    ASSERT_TRUE(testing::create_from(*db, "other", {mixed_batch(0, 4)}));
    c.damage(scratch.path() / "runs.torvo");
    // A new connection: nothing of the table is cached from before the damage.
    db = testing::connect_to(scratch.path());

    std::optional<Error> error;
    auto opened = db->open_table({.name = "runs"});
    if (!opened) {
      // If a table expected to fail on opening does open, neither branch below runs, `error` stays
      // empty and the assertion after them reports it.
      error = opened.error();
    } else if (c.shows == Case::Shows::kRead) {
      auto read = testing::query_ids(**opened, window(0, 10));
      if (!read) error = read.error();
    } else if (c.shows == Case::Shows::kCheckout) {
      auto pinned = (*opened)->checkout(1);
      if (!pinned) error = pinned.error();
      // The latest version still reads.
      EXPECT_EQ(ids(**opened, window(0, 10)), (std::vector<int64_t>{0, 2, 3, 4, 5}));
    }
    ASSERT_TRUE(error) << "no failure";
    // Catches damage that shows too early: a read or checkout case whose table already failed to
    // open would also have set `error`.
    EXPECT_EQ(bool(opened), c.shows != Case::Shows::kOpen);
    EXPECT_EQ(error->kind(), c.kind) << error->to_string();
    // The engine's own text is shown, or held as the source of a missing table.
    if (c.kind == ErrorKind::kTorvo) {
      ASSERT_TRUE(error->torvo_error());
      EXPECT_EQ(error->to_string(), "torvo error: " + error->torvo_error()->to_string());
    } else {
      ASSERT_TRUE(error->source());
      EXPECT_NE(error->source()->to_string().find("runs.torvo"), std::string::npos)
          << error->source()->to_string();
    }

    // The damaged table keeps its name in the listing in every case, even with its whole _versions
    // directory gone.
    EXPECT_EQ(names(*db), (std::vector<std::string>{"other", "runs"}));
    auto other = db->open_table({.name = "other"});
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_EQ(ids(**other, window(0, 10)), (std::vector<int64_t>{0, 2, 3}));
    ASSERT_TRUE(append(**other, 4, 2));
    EXPECT_EQ(*(*other)->count_rows(), 6u);
  }
}

TEST(UnfinishedTableTest, ADirectoryWithoutAVersionIsNoTableAndTheNextCreationMakesIt) {
  for (const auto& [form, entries] : kUnfinishedForms) {
    SCOPED_TRACE(form);
    torvo::testing::ScratchDir scratch("torvodb_unfinished");
    auto db = testing::connect_to(scratch.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::create_from(*db, "other", {mixed_batch(0, 4)}));
    // Three unfinished directories for three outcomes: "t" is created over in the default mode,
    // "u" in the open-existing mode, and "v" is left alone until it is dropped.
    for (const char* name : {"t", "u", "v"}) {
      leave_unfinished(scratch.path() / (std::string(name) + ".torvo"), entries);
    }
    // A table that lost its manifests after a commit is still named: its damage is reported.
    leave_unfinished(scratch.path() / "lost.torvo", {"_transactions/1-0b8e.txn", "data/"});

    EXPECT_EQ(names(*db), (std::vector<std::string>{"lost", "other"}));
    auto page = db->list_tables({.limit = 10});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->tables, (std::vector<std::string>{"lost", "other"}));
    EXPECT_EQ(*db->is_listed("t"), false);
    EXPECT_EQ(*db->is_listed("lost"), true);
    auto opened = db->open_table({.name = "t"});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::kTableNotFound);

    // Created over, in either creation mode, the table has its first version and its rows.
    auto t = testing::create_from(*db, "t", {mixed_batch(0, 5)});
    ASSERT_TRUE(t);
    EXPECT_EQ(*t->version(), 1u);
    TableCreationRequest existing;
    existing.name = "u";
    existing.data = rows(0, 3);
    // This mode would open a table that was already there. The count of 3 shows that the
    // unfinished directory did not pass for one and the given rows were written.
    existing.mode = TableCreationMode::open_existing();
    auto u = db->create_table(std::move(existing));
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(*(*u)->count_rows(), 3u);
    TableCreationRequest again;
    again.name = "t";
    again.data = rows(0, 1);
    auto second = db->create_table(std::move(again));
    // Now that "t" has a version, the same default-mode creation that succeeded above is refused.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::kTableAlreadyExists);

    // A new connection sees the same; the directory still unfinished is dropped as a table is.
    db = testing::connect_to(scratch.path());
    EXPECT_EQ(names(*db), (std::vector<std::string>{"lost", "other", "t", "u"}));
    auto reopened = db->open_table({.name = "t"});
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(ids(**reopened, window(0, 10)), (std::vector<int64_t>{0, 2, 3, 4}));
    ASSERT_TRUE(append(**reopened, 5, 2));
    EXPECT_EQ(*(*reopened)->count_rows(), 7u);
    // "v" is absent from the listing just checked, yet dropping it succeeds and removes its
    // directory.
    ASSERT_TRUE(db->drop_table("v", {}));
    EXPECT_FALSE(fs::exists(scratch.path() / "v.torvo"));
  }
}

// Path of the file whose appearance starts both creators. The ready files are named after it, so
// they land in the same directory.
constexpr const char* kCreatorGoVariable = "TORVODB_CREATOR_GO";

// One of the creators of the race below (disabled in a plain run): says it is ready, waits for
// the file that lets both go, then creates "t"; exits 0 having created it, 3 finding it made by
// the other.
TEST(SecondProcessTest, DISABLED_CreatesTheTableAtOnce) {
  const char* dir = std::getenv(kChildDirVariable);
  const char* go = std::getenv(kCreatorGoVariable);
  if (dir == nullptr || go == nullptr) GTEST_SKIP() << "run by UnfinishedTableTest";
  auto db = testing::connect_to(dir);
  // Written after connecting, so that little besides the creation is left to do once the go file
  // appears. The process id keeps the two creators' files apart, which the parent's count of two
  // relies on.
  std::ofstream(std::string(go) + ".ready." + std::to_string(::getpid())) << "ready";
  while (!fs::exists(go)) std::this_thread::yield();
  TableCreationRequest create;
  create.name = "t";
  create.data = rows(0, 5);
  auto made = db->create_table(std::move(create));
  // _Exit ends the process at once, before the test framework can replace the status with its own,
  // so the parent receives exactly 0, 3 or 1. A 1 means an error other than the table already
  // existing.
  if (made) std::_Exit(0);
  std::_Exit(made.error().kind() == ErrorKind::kTableAlreadyExists ? 3 : 1);
}

TEST(UnfinishedTableTest, TwoProcessesCreatingOverOneAtOnceMeetAtOneTable) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SecondProcessTest.DISABLED_CreatesTheTableAtOnce";
  std::string disabled = "--gtest_also_run_disabled_tests";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    torvo::testing::ScratchDir scratch("torvodb_unfinished_race");
    // Six rounds over three forms run each form twice: rounds 0 and 3 use the first, 1 and 4 the
    // second, 2 and 5 the third.
    leave_unfinished(scratch.path() / "t.torvo", kUnfinishedForms[round % 3].second);
    const fs::path go = scratch.path() / "go";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildDirVariable) + "=" + scratch.path().string());
    env_text.push_back(std::string(kCreatorGoVariable) + "=" + go.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pids[2] = {};
    for (pid_t& pid : pids) {
      ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    }
    // Waiting for both ready files before writing the go file keeps the first child from finishing
    // its creation while the second is still starting. The go file's own name lacks the
    // "go.ready." prefix, so it is not counted.
    const auto ready = [&] {
      return std::ranges::count_if(fs::directory_iterator(scratch.path()), [](const auto& e) {
        return e.path().filename().string().starts_with("go.ready.");
      });
    };
    while (ready() < 2) std::this_thread::yield();
    std::ofstream(go) << "go";
    std::vector<int> codes;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      codes.push_back(WEXITSTATUS(status));
    }
    // Either process may win, so the codes are sorted before comparing. Two zeros would mean that
    // both believed they had created the table.
    std::ranges::sort(codes);
    EXPECT_EQ(codes, (std::vector<int>{0, 3}));
    auto db = testing::connect_to(scratch.path());
    auto t = db->open_table({.name = "t"});
    ASSERT_TRUE(t) << t.error().to_string();
    // One version with five rows shows that the loser left nothing behind: had both creations
    // taken effect, there would be a second version or ten rows.
    EXPECT_EQ(*(*t)->version(), 1u);
    EXPECT_EQ(*(*t)->count_rows(), 5u);
  }
}

}  // namespace
}  // namespace torvodb
