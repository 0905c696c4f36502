// A table whose store answers slowly and fails calls at random while other handles of the same
// table commit: every call ends in its answer or the store's error, and the table read afresh is
// at a version that holds whole appends only, every reported one among them. The table is local:
// its data files are written past the client store, its listings, reads and commits through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "torvo/dataset/faulty_store_test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvodb/connection.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

using ::testing::HasSubstr;

// The handles share their connection's cache of table files, so a plain handle's read can wait
// on the slow handle's load of the same file; when that load fails, the waiting call fails with
// this internal error rather than the load's own, which belongs to the call that ran it. Such an
// append is not reported, and is then checked as any unreported one: wholly there or gone.
constexpr std::string_view kSharedLoadLost = "Failed to retrieve error from cache loader";

// The ids of appends: append k of writer w holds ids from (w + 1) * 100000 + k * 10.
int64_t first_id(int writer, int k) { return (writer + 1) * 100000 + k * 10; }

// Whether `ids` (sorted) are the first rows and whole appends among `appends` (first id ->
// count), holding every one of `must`.
::testing::AssertionResult whole_appends(const std::vector<int64_t>& ids, int64_t base_rows,
                                         const std::map<int64_t, int64_t>& appends,
                                         const std::set<int64_t>& must) {
  std::set<int64_t> left(ids.begin(), ids.end());
  if (left.size() != ids.size()) return ::testing::AssertionFailure() << "a row twice";
  for (int64_t i = 0; i < base_rows; ++i) {
    if (left.erase(i) == 0) return ::testing::AssertionFailure() << "first row " << i << " lost";
  }
  for (const auto& [start, n] : appends) {
    int64_t present = 0;
    for (int64_t i = start; i < start + n; ++i) present += left.erase(i);
    if (present != 0 && present != n) {
      return ::testing::AssertionFailure()
             << "append from " << start << " half there (" << present << " of " << n << ")";
    }
    if (present == 0 && must.contains(start)) {
      return ::testing::AssertionFailure() << "reported append from " << start << " missing";
    }
  }
  if (!left.empty()) return ::testing::AssertionFailure() << "row " << *left.begin() << " unknown";
  return ::testing::AssertionSuccess();
}

// Whether `rows` is a count some version may have: the first rows and at most every append.
::testing::AssertionResult possible_count(uint64_t rows, int64_t base_rows,
                                          const std::map<int64_t, int64_t>& appends) {
  int64_t most = base_rows;
  for (const auto& [start, n] : appends) most += n;
  if (static_cast<int64_t>(rows) < base_rows || static_cast<int64_t>(rows) > most) {
    return ::testing::AssertionFailure() << rows << " rows";
  }
  return ::testing::AssertionSuccess();
}

// A call's outcome: its answer is right, or it failed with the store's text after the store
// failed a call.
template <typename Outcome>
void expect_answer_or_store_error(const Outcome& outcome, const torvo::testing::FaultyStore& faulty,
                                  int failures_before) {
  if (!outcome) {
    EXPECT_GT(faulty.random_failures.load(), failures_before)
        << "a call failed with no failure of the store: " << outcome.error().to_string();
    EXPECT_THAT(outcome.error().to_string(), HasSubstr("injected"));
  } else {
    EXPECT_TRUE(*outcome);
  }
}

// Each seed: a handle over a store that waits up to 0-5 ms before each call and fails one call
// in 2 to 20 (an error or an exception, before or after its work), running appends, counts,
// scans, version listings and checkouts, while 1-3 handles over the plain store append. Every
// call of the slow handle answers rightly or fails with the store's text; the plain handles'
// appends all succeed, but for those that waited on a failed load of the slow handle's; afterwards the table opened afresh holds the first rows and whole
// appends, each reported one among them, at every version it lists, and the slow handle works
// again once its store stops failing.
TEST(SlowStoreRandomTest, CallsEndInTheirAnswerOrTheStoresErrorWhileOthersCommit) {
  auto dir = testing::fresh_test_dir("slow_store_random");
  auto db = testing::connect_to(dir);
  ASSERT_TRUE(db);
  auto [first, count] = testing::seed_range("TORVODB_SLOW_STORE_SEEDS", 40);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const std::string name = "s" + std::to_string(seed);
    auto wrapper = std::make_shared<torvo::testing::FaultyStoreWrapper>();
    TableCreationRequest create;
    create.name = name;
    create.data = std::make_shared<BatchListSource>(
        std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(0, 4)});
    torvo::WriteParams params;
    params.store_params = torvo::io::ObjectStoreParams{};
    params.store_params->object_store_wrapper = wrapper;
    create.write_params = params;
    auto created = db->create_table(std::move(create));
    ASSERT_TRUE(created) << created.error().to_string();
    std::shared_ptr<NativeTable> slow = *created;
    ASSERT_TRUE(wrapper->faulty) << "the wrapper was not asked";
    auto& faulty = *wrapper->faulty;
    const std::string location = slow->uri();

    const std::vector<int> one_in = {2, 3, 5, 20};
    const int fail_one_in = one_in[rng() % one_in.size()];
    faulty.max_delay_us = static_cast<int>(rng() % 5001);
    faulty.throws = static_cast<int>(rng() % 2);
    faulty.fail_randomly(fail_one_in, rng());
    const int writers = 1 + static_cast<int>(rng() % 3);
    SCOPED_TRACE(::testing::Message() << "one call in " << fail_one_in << " fails, waits up to "
                                      << faulty.max_delay_us << " us, " << writers << " writers");

    // first id -> rows of every append tried, and those reported made.
    std::mutex mutex;
    std::map<int64_t, int64_t> appends;
    std::set<int64_t> reported;
    std::vector<std::string> writer_errors;
    int shared_load_lost = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w, n = 1 + static_cast<int64_t>(rng() % 3)] {
        auto table = db->open_table({.name = name, .location = location});
        if (!table) {
          std::lock_guard lock(mutex);
          writer_errors.push_back(table.error().to_string());
          return;
        }
        for (int k = 0; k < 4 && !stop; ++k) {
          const int64_t start = first_id(w, k);
          {
            std::lock_guard lock(mutex);
            appends[start] = n;
          }
          AddRequest add;
          add.data = std::make_shared<BatchListSource>(
              std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(start, n)});
          auto added = (*table)->add(add);
          std::lock_guard lock(mutex);
          if (added) {
            reported.insert(start);
          } else if (added.error().to_string().find(kSharedLoadLost) != std::string::npos) {
            ++shared_load_lost;
          } else {
            writer_errors.push_back(added.error().to_string());
          }
        }
      });
    }

    // The slow handle's own calls.
    const int slow_writer = writers;  // its appends take ids of their own
    int own = 0;
    std::set<int64_t> own_made;
    const int calls = 6 + static_cast<int>(rng() % 9);
    for (int call = 0; call < calls; ++call) {
      const uint64_t op = rng() % 5;
      SCOPED_TRACE(::testing::Message() << "call " << call << " op " << op);
      const int64_t n = 1 + static_cast<int64_t>(rng() % 3);
      const int64_t start = first_id(slow_writer, own);
      const int failures_before = faulty.random_failures.load();
      // The answer must be one a version of the table gives, holding the handle's own appends.
      // Every append is listed before it starts, so the list taken after an answer holds all
      // the answer may show.
      auto tried = [&] {
        std::lock_guard lock(mutex);
        return appends;
      };
      auto run = [&]() -> Result<::testing::AssertionResult> {
        switch (op) {
          case 0: {
            {
              std::lock_guard lock(mutex);
              appends[start] = n;
            }
            ++own;
            AddRequest add;
            add.data = std::make_shared<BatchListSource>(
                std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(start, n)});
            TRY_ASSIGN(auto added, slow->add(add));
            own_made.insert(start);
            {
              std::lock_guard lock(mutex);
              reported.insert(start);
            }
            return added.version > 1 ? ::testing::AssertionSuccess()
                                     : ::testing::AssertionFailure() << "version " << added.version;
          }
          case 1: {
            TRY_ASSIGN(auto rows, slow->count_rows());
            return possible_count(rows, 4, tried());
          }
          case 2: {
            TRY_ASSIGN(auto ids, testing::query_ids(*slow, {}));
            std::sort(ids.begin(), ids.end());
            return whole_appends(ids, 4, tried(), own_made);
          }
          case 3: {
            TRY_ASSIGN(auto versions, slow->list_versions());
            for (size_t i = 1; i < versions.size(); ++i) {
              if (versions[i].version <= versions[i - 1].version) {
                return ::testing::AssertionFailure() << "versions out of order";
              }
            }
            return versions.empty() ? ::testing::AssertionFailure() << "no versions"
                                    : ::testing::AssertionSuccess();
          }
          default: {
            TRY(slow->checkout_latest());
            TRY_ASSIGN(auto ids, testing::query_ids(*slow, {}));
            std::sort(ids.begin(), ids.end());
            return whole_appends(ids, 4, tried(), own_made);
          }
        }
      };
      expect_answer_or_store_error(run(), faulty, failures_before);
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_THAT(writer_errors, ::testing::IsEmpty()) << "an append over the plain store failed";
    if (shared_load_lost > 0) {
      EXPECT_GT(faulty.random_failures.load(), 0)
          << "an append lost a shared load with no failure of the slow store";
    }

    // Afresh, over the plain store: whole appends at the latest version and at every one listed.
    auto fresh = db->open_table({.name = name, .location = location});
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    auto ids = testing::query_ids(**fresh, {});
    ASSERT_TRUE(ids) << ids.error().to_string();
    std::sort(ids->begin(), ids->end());
    EXPECT_TRUE(whole_appends(*ids, 4, appends, reported));
    auto rows = (*fresh)->count_rows();
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(*rows, ids->size());
    auto versions = (*fresh)->list_versions();
    ASSERT_TRUE(versions) << versions.error().to_string();
    for (const auto& v : *versions) {
      SCOPED_TRACE(::testing::Message() << "version " << v.version);
      ASSERT_TRUE((*fresh)->checkout(v.version)) << "cannot check out a listed version";
      auto at = testing::query_ids(**fresh, {});
      ASSERT_TRUE(at) << at.error().to_string();
      std::sort(at->begin(), at->end());
      EXPECT_TRUE(whole_appends(*at, 4, appends, {}));
    }

    // The slow handle works again once its store stops failing.
    faulty.fail_randomly(0, 0);
    faulty.max_delay_us = 0;
    const int64_t start = first_id(slow_writer, own);
    AddRequest add;
    add.data = std::make_shared<BatchListSource>(
        std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(start, 2)});
    auto again = slow->add(add);
    ASSERT_TRUE(again) << again.error().to_string();
    auto after = testing::query_ids(*slow, {});
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_TRUE(std::count(after->begin(), after->end(), start) == 1);
  }
}

// The sorted ids of a dataset's live rows.
torvo::Result<std::vector<int64_t>> dataset_ids(const torvo::Dataset& ds) {
  TRY_ASSIGN(auto batch, ds.read_all({"id"}));
  const auto* ids = batch.column(0)->try_as<arrow::Int64Array>();
  std::vector<int64_t> out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.push_back(ids->value(i));
  std::sort(out.begin(), out.end());
  return out;
}

torvo::Result<std::shared_ptr<torvo::Dataset>> append_to(std::shared_ptr<torvo::Dataset> ds,
                                                         int64_t start, int64_t n) {
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kAppend;
  const arrow::RecordBatch batch = torvo::testing::mixed_batch(start, n);
  return torvo::InsertBuilder(std::move(ds))
      .with_params(params)
      .insert_stream(torvo::testing::stream_of(batch.schema(), {batch}),
                     *torvo::Schema::try_from_arrow(*batch.schema()));
}

// The same over a table in memory, whose data files, manifests and commits all go through the
// slow store: appends, counts, scans and reopenings of the latest through it, while handles
// over the same objects without it append; every call answers rightly or fails with the store's
// text, and every version holds whole appends, each reported one among them.
TEST(SlowStoreRandomTest, InMemoryEveryWriteGoesThroughTheSlowStore) {
  auto [first, count] = testing::seed_range("TORVODB_SLOW_STORE_SEEDS", 40);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto store = torvo::io::ObjectStore::memory();
    auto plain = std::make_shared<torvo::io::ObjectStore>(*store);
    auto faulty = std::make_shared<torvo::testing::FaultyStore>(store->inner);
    store->inner = faulty;
    torvo::testing::TestTable made;
    made.store = plain;
    made.base = *torvo::io::ObjectPath::parse("t");
    made.uri = "memory:///t";
    ASSERT_TRUE(made.append({torvo::testing::mixed_batch(0, 4)}).has_value());
    auto open = [&](const std::shared_ptr<torvo::io::ObjectStore>& over,
                    std::optional<uint64_t> version = std::nullopt) {
      torvo::OpenOptions options;
      options.session = torvo::Session::make_default();
      options.version = version;
      return torvo::Dataset::open_in(over, made.base, made.uri, options);
    };
    auto slow = open(store);
    ASSERT_TRUE(slow.has_value()) << slow.error().to_string();

    const std::vector<int> one_in = {2, 3, 5, 20};
    const int fail_one_in = one_in[rng() % one_in.size()];
    // Set in place of the store's own client, it is no caller's code: it fails by errors only
    // (a caller's store that throws is guarded where the caller hands it over).
    faulty->max_delay_us = static_cast<int>(rng() % 5001);
    faulty->fail_randomly(fail_one_in, rng());
    const int writers = 1 + static_cast<int>(rng() % 3);
    SCOPED_TRACE(::testing::Message() << "one call in " << fail_one_in << " fails, waits up to "
                                      << faulty->max_delay_us << " us, " << writers << " writers");

    std::mutex mutex;
    std::map<int64_t, int64_t> appends;
    std::set<int64_t> reported;
    std::vector<std::string> writer_errors;
    auto tried = [&] {
      std::lock_guard lock(mutex);
      return appends;
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w, n = 1 + static_cast<int64_t>(rng() % 3)] {
        for (int k = 0; k < 4; ++k) {
          const int64_t start = first_id(w, k);
          {
            std::lock_guard lock(mutex);
            appends[start] = n;
          }
          auto ds = open(plain);
          auto added = ds ? append_to(*ds, start, n) : std::move(ds);
          std::lock_guard lock(mutex);
          if (added) {
            reported.insert(start);
          } else {
            writer_errors.push_back(added.error().to_string());
          }
        }
      });
    }
    int own = 0;
    std::set<int64_t> own_made;
    const int calls = 6 + static_cast<int>(rng() % 9);
    for (int call = 0; call < calls; ++call) {
      const uint64_t op = rng() % 4;
      SCOPED_TRACE(::testing::Message() << "call " << call << " op " << op);
      const int failures_before = faulty->random_failures.load();
      auto run = [&]() -> torvo::Result<::testing::AssertionResult> {
        switch (op) {
          case 0: {
            const int64_t start = first_id(writers, own++);
            const int64_t n = 1 + static_cast<int64_t>(rng() % 3);
            {
              std::lock_guard lock(mutex);
              appends[start] = n;
            }
            TRY_ASSIGN(*slow, append_to(*slow, start, n));
            own_made.insert(start);
            std::lock_guard lock(mutex);
            reported.insert(start);
            return ::testing::AssertionSuccess();
          }
          case 1: {
            TRY_ASSIGN(auto rows, (*slow)->count_rows());
            return possible_count(rows, 4, tried());
          }
          case 2: {
            TRY_ASSIGN(auto ids, dataset_ids(**slow));
            return whole_appends(ids, 4, tried(), own_made);
          }
          default: {
            TRY_ASSIGN(*slow, open(store));
            TRY_ASSIGN(auto ids, dataset_ids(**slow));
            return whole_appends(ids, 4, tried(), own_made);
          }
        }
      };
      expect_answer_or_store_error(run(), *faulty, failures_before);
    }
    for (auto& t : threads) t.join();
    EXPECT_THAT(writer_errors, ::testing::IsEmpty()) << "an append without the slow store failed";

    auto fresh = open(plain);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    auto ids = dataset_ids(**fresh);
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    EXPECT_TRUE(whole_appends(*ids, 4, appends, reported));
    auto versions = (*fresh)->versions();
    ASSERT_TRUE(versions.has_value()) << versions.error().to_string();
    for (const auto& v : *versions) {
      SCOPED_TRACE(::testing::Message() << "version " << v.version);
      auto at = open(plain, v.version);
      ASSERT_TRUE(at.has_value()) << at.error().to_string();
      auto got = dataset_ids(**at);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(whole_appends(*got, 4, appends, {}));
    }
  }
}

}  // namespace
}  // namespace torvodb
