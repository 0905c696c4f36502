// Deletes, updates and appends from several threads on separate handles of one table. Every
// operation that reports success is replayed into SQLite in the order of the versions it
// committed; each version, checked out afterwards, must equal SQLite's table after the
// operations up to it, and each reported count must equal SQLite's changes(). A delete or update
// sees the rows of the version it read: an append committed meanwhile does not conflict with it,
// so the filters only ever match the rows of the first version, for which commit order and
// snapshot order agree.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/update.h"

namespace torvo {
namespace {

using testing::mixed_batch;
using testing::mixed_schema;

// id|name|score, with "N" for null; sorted.
using Rows = std::vector<std::string>;

// Both sides format scores through this one function, so equal doubles give equal text. "{}"
// prints the shortest text that reads back as the same double, so a small difference in a score
// still shows.
std::string score_text(double v) { return fmt::format("{}", v); }

// Owns a private in-memory database for its lifetime. Copying is barred because two owners would
// close the same handle.
struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() { sqlite3_open(":memory:", &db); }
  ~Sqlite() { sqlite3_close(db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Runs the statement; the rows it changed.
  int64_t exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n"
        << sql;
    sqlite3_free(error);
    // SQLite counts the rows a statement matched, even if their values stay the same: an UPDATE
    // adding 1 to a null score leaves null and still counts the row. A DELETE that matches nothing
    // gives 0.
    return sqlite3_changes(db);
  }
  Rows rows() {
    Rows out;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, name, score FROM t", -1, &q, nullptr), SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::string row = std::to_string(sqlite3_column_int64(q, 0)) + "|";
      // The type is checked first because the text of a NULL column is a null pointer, which must
      // not be appended to a string.
      row += sqlite3_column_type(q, 1) == SQLITE_NULL
                 ? "N"
                 : reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
      row += "|";
      row += sqlite3_column_type(q, 2) == SQLITE_NULL ? "N" : score_text(sqlite3_column_double(q, 2));
      out.push_back(std::move(row));
    }
    sqlite3_finalize(q);
    // The query has no ORDER BY, so the order is fixed here. It is text order, "10|" before "2|",
    // which is fine since engine_rows sorts the same way.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The rows of mixed_batch(start, n), as the engine stores them.
  void insert(const arrow::RecordBatch& batch) {
    const auto& id = batch.column_by_name("id")->as<arrow::Int64Array>();
    const auto& name = batch.column_by_name("name")->as<arrow::StringArray>();
    const auto& score = batch.column_by_name("score")->as<arrow::Float64Array>();
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      // 17 significant digits are enough for a double to survive the trip through SQL text
      // unchanged.
      exec(fmt::format("INSERT INTO t VALUES ({}, {}, {})", id.value(i),
                       name.is_null(i) ? "NULL" : "'" + std::string(name.value(i)) + "'",
                       score.is_null(i) ? "NULL" : fmt::format("{:.17g}", score.value(i))));
    }
  }
};

// A failed read records a test failure and returns no rows, so the caller's comparison still runs.
Rows engine_rows(const Dataset& ds) {
  auto all = ds.read_all({"id", "name", "score"});
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  Rows out;
  if (!all) return out;
  const auto& id = all->column_by_name("id")->as<arrow::Int64Array>();
  const auto& name = all->column_by_name("name")->as<arrow::StringArray>();
  const auto& score = all->column_by_name("score")->as<arrow::Float64Array>();
  for (int64_t i = 0; i < all->num_rows(); ++i) {
    out.push_back(std::to_string(id.value(i)) + "|" +
                  (name.is_null(i) ? "N" : std::string(name.value(i))) + "|" +
                  (score.is_null(i) ? "N" : score_text(score.value(i))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

enum class Kind { kDelete, kUpdate, kAppend };

// What a thread remembers of one successful operation so that it can be replayed later. The
// version is the sort key; count stays 0 for appends and is not compared for them.
struct Done {
  uint64_t version = 0;
  Kind kind = Kind::kDelete;
  std::string filter;      // delete and update
  int64_t append_from = 0;  // append
  uint64_t count = 0;      // rows deleted or updated, as reported
};

class ConcurrentMutationTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConcurrentMutationTest, ThreadsReplayedInCommitOrderEqualSqlite) {
  constexpr int64_t kRows = 300;
  constexpr int kThreads = 4;
  constexpr int kOpsPerThread = 5;
  constexpr int64_t kAppendRows = 6;
  auto session = Session::make_default();
  WriteParams create;
  create.mode = WriteMode::kCreate;
  create.session = session;
  // 300 rows at no more than 50 per file spread the first version over at least six files, so
  // operations touch several fragments.
  create.max_rows_per_file = 50;
  create.enable_stable_row_ids = GetParam();
  // The two parameter values get separate tables, since both may run in one process.
  const std::string uri = fmt::format("memory:///race{}", GetParam() ? "_stable" : "");
  auto first = InsertBuilder(uri).with_params(create).insert_stream(
      testing::stream_of(mixed_schema(), {mixed_batch(0, kRows)}),
      *Schema::try_from_arrow(*mixed_schema()));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  std::shared_ptr<Dataset> base = *first;

  RetrySettings retries;
  // The other three threads run 15 operations between them, so 100 retries leave ample room. Only
  // deletes and updates receive this setting.
  retries.conflict_retries = 100;
  std::mutex mu;
  std::vector<Done> done;
  std::vector<std::string> errors;
  {
    // Leaving this scope joins every thread, after which done and errors can be read without the
    // lock. What the threads borrow by reference is declared earlier and outlives them; t is
    // copied because the loop changes it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Fixed seeds make each thread's sequence of operations repeatable; how the threads
        // interleave still varies from run to run.
        std::mt19937 rng(1234 + t);
        for (int op = 0; op < kOpsPerThread; ++op) {
          // Each operation starts from the newest version at this moment. Commits that land
          // between here and its own are what exercise the conflict handling.
          auto handle = base->checkout_latest();
          if (!handle) {
            std::lock_guard lock(mu);
            errors.push_back(handle.error().to_string());
            return;
          }
          Done d;
          const int choice = static_cast<int>(rng() % 3);
          const int64_t k = static_cast<int64_t>(rng() % 13);
          Result<void> outcome;
          if (choice == 0) {
            d.kind = Kind::kDelete;
            // With k = 5 and a third draw of 2 this is "id % 13 = 5 AND id < 200", matching ids 5,
            // 18, up to 187 where they still exist.
            d.filter = fmt::format("id % 13 = {} AND id < {}", k, 100 + 50 * (rng() % 4));
            auto out = delete_rows(*handle, d.filter, retries);
            if (out) {
              d.version = out->new_dataset->version();
              d.count = out->num_deleted_rows;
            } else {
              outcome = fail(out.error());
            }
          } else if (choice == 1) {
            d.kind = Kind::kUpdate;
            // The bound keeps updates off appended rows, whose ids start at 10000. Two updates may
            // pick the same remainder, and then both increments must survive.
            d.filter = fmt::format("id % 7 = {} AND id < {}", k % 7, kRows);
            auto plan = plan_update(**handle, d.filter, {{"score", "score + 1"}});
            if (!plan) {
              outcome = fail(plan.error());
            } else if (auto out = update_rows(*handle, std::move(*plan), retries)) {
              d.version = out->new_dataset->version();
              d.count = out->num_updated_rows;
            } else {
              outcome = fail(out.error());
            }
          } else {
            d.kind = Kind::kAppend;
            // Gives each append its own id range: thread 2, operation 3 starts at 12030 and the
            // next at 12040, leaving room for six rows. Overlapping ids would break the primary
            // key in the replay.
            d.append_from = 10000 + t * 1000 + op * 10;
            WriteParams append;
            append.mode = WriteMode::kAppend;
            append.session = session;
            auto out = InsertBuilder(*handle).with_params(append).insert_stream(
                testing::stream_of(mixed_schema(), {mixed_batch(d.append_from, kAppendRows)}),
                *Schema::try_from_arrow(*mixed_schema()));
            if (out) {
              d.version = (*out)->version();
            } else {
              outcome = fail(out.error());
            }
          }
          // Taken only after the operation has finished, so the lock serializes the bookkeeping
          // and not the commits.
          std::lock_guard lock(mu);
          if (outcome) {
            done.push_back(std::move(d));
          } else {
            errors.push_back(outcome.error().to_string());
          }
        }
      });
    }
  }
  // With generous retries every operation lands; each gets a version of its own.
  EXPECT_EQ(errors, std::vector<std::string>{});
  ASSERT_EQ(done.size(), static_cast<size_t>(kThreads * kOpsPerThread));
  // Threads reach the lock in any order after committing, so done may hold version 6 before
  // version 5.
  std::sort(done.begin(), done.end(), [](const Done& a, const Done& b) { return a.version < b.version; });
  // Version 1 is the create, so the 20 operations must hold versions 2 to 21 without gap or
  // duplicate. A delete that matched nothing also takes one.
  for (size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i].version, 2 + i);

  Sqlite sqlite;
  sqlite.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  sqlite.insert(mixed_batch(0, kRows));
  auto latest = base->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->version(), 1 + done.size());
  for (const Done& d : done) {
    SCOPED_TRACE(fmt::format("version {}", d.version));
    switch (d.kind) {
      case Kind::kDelete:
        EXPECT_EQ(static_cast<uint64_t>(sqlite.exec("DELETE FROM t WHERE " + d.filter)), d.count)
            << d.filter;
        break;
      case Kind::kUpdate:
        EXPECT_EQ(static_cast<uint64_t>(sqlite.exec("UPDATE t SET score = score + 1 WHERE " + d.filter)),
                  d.count)
            << d.filter;
        break;
      case Kind::kAppend:
        sqlite.insert(mixed_batch(d.append_from, kAppendRows));
        break;
    }
    auto at = (*latest)->checkout_version(d.version);
    ASSERT_TRUE(at.has_value()) << at.error().to_string();
    // Stops at the first version that differs, since later ones build on it.
    ASSERT_EQ(engine_rows(**at), sqlite.rows());
  }
}

INSTANTIATE_TEST_SUITE_P(StableRowIds, ConcurrentMutationTest, ::testing::Bool());

}  // namespace
}  // namespace torvo
