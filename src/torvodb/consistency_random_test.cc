// Several connections on one directory, each with its own read-consistency interval (none, zero,
// a nanosecond, a few milliseconds, an hour, the longest there is), writing, reading and checking
// out at random against a model of the versions committed and when. What each read may see:
//   - none: the version the table opened at, last wrote or last checked out as the latest;
//   - zero: the newest committed version;
//   - an hour or more: the version its cache was last loaded at (opening, its own write, whose
//     add loads the table again, or the first read after a checkout of the latest);
//   - a nanosecond or a few milliseconds: from every version committed more than the interval
//     and a margin for the load before the read, up to the newest one;
// and in every mode a checked-out version exactly, rows equal to the model's rows of the version
// read, and no read older than one before it on the same table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "torvo/dataset/test_util.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// A load of the latest version may take this long on a loaded machine: an eventual read may be
// this much older than its interval, since a loaded value ages from the end of its load.
constexpr auto kLoadMargin = 250ms;

struct Handle {
  std::optional<std::chrono::nanoseconds> interval;
  std::shared_ptr<NativeTable> table;
  std::optional<uint64_t> pinned;
  // Exact modes: the version a read returns (none); the version the cache holds (an hour or more),
  // absent once a checkout of the latest emptied it.
  std::optional<uint64_t> held;
  uint64_t last_seen = 0;  // the newest version any read or write of this handle met

  bool lazy() const { return !interval; }
  bool strong() const { return interval && interval->count() == 0; }
  bool hourly() const { return interval && *interval >= 1h; }
};

std::string describe(const std::optional<std::chrono::nanoseconds>& interval) {
  if (!interval) return "none";
  return std::to_string(interval->count()) + "ns";
}

struct Model {
  // Rows and commit-finish time of each version; index 0 unused.
  std::vector<std::vector<int64_t>> rows{{}};
  std::vector<Clock::time_point> committed{Clock::time_point()};
  std::vector<bool> overwrite{false};
  uint64_t latest() const { return rows.size() - 1; }
  bool overwritten_since(uint64_t version) const {
    for (uint64_t v = version + 1; v < overwrite.size(); ++v) {
      if (overwrite[v]) return true;
    }
    return false;
  }
  // The newest version whose commit had returned before `t`; 0 when none.
  uint64_t committed_before(Clock::time_point t) const {
    uint64_t v = 0;
    for (uint64_t i = 1; i < committed.size(); ++i) {
      if (committed[i] < t) v = i;
    }
    return v;
  }
};

std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<int64_t> range_ids(int64_t first, int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = first; i < first + n; ++i) out.push_back(i);
  return out;
}

std::shared_ptr<const RecordBatchSource> rows_of(int64_t first, int64_t n) {
  return std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(first, n)});
}

TEST(ConsistencyRandomTest, ReadsSeeWhatTheirIntervalAllows) {
  // The longest an interval can be too: its cache never expires within the run.
  const std::optional<std::chrono::nanoseconds> intervals[] = {
      std::nullopt, 0ns, 1ns, 1ms, 5ms, 1h, std::chrono::nanoseconds::max()};
  auto [first, count] = testing::seed_range("TORVODB_CONSISTENCY_SEEDS", 12);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto dir = testing::fresh_test_dir("consistency_random_" + std::to_string(seed));
    Model model;
    int64_t next_id = 0;

    const int handles = 2 + static_cast<int>(rng() % 3);
    std::vector<Handle> hs(handles);
    std::string layout;
    for (auto& h : hs) {
      h.interval = intervals[rng() % std::size(intervals)];
      layout += describe(h.interval) + " ";
    }
    SCOPED_TRACE("intervals " + layout);
    for (size_t i = 0; i < hs.size(); ++i) {
      auto conn = connect({.uri = dir.string(), .read_consistency_interval = hs[i].interval});
      ASSERT_TRUE(conn) << conn.error().to_string();
      if (i == 0) {
        const int64_t n = 1 + static_cast<int64_t>(rng() % 4);
        auto created = conn->database->create_table({.name = "t", .data = rows_of(next_id, n)});
        ASSERT_TRUE(created) << created.error().to_string();
        hs[i].table = *created;
        model.rows.push_back(range_ids(next_id, n));
        model.committed.push_back(Clock::now());
        model.overwrite.push_back(false);
        next_id += n;
      } else {
        auto opened = conn->database->open_table({.name = "t"});
        ASSERT_TRUE(opened) << opened.error().to_string();
        hs[i].table = *opened;
      }
      hs[i].held = model.latest();
      hs[i].last_seen = model.latest();
    }

    const int steps = 30 + static_cast<int>(rng() % 30);
    for (int step = 0; step < steps; ++step) {
      Handle& h = hs[rng() % hs.size()];
      const uint64_t op = rng() % 12;
      SCOPED_TRACE(::testing::Message()
                   << "step " << step << " op " << op << " on interval " << describe(h.interval));
      if (op < 4) {
        // A write: an append, or now and then an overwrite.
        const bool overwrite = op == 0 && rng() % 3 == 0;
        const int64_t n = 1 + static_cast<int64_t>(rng() % 5);
        AddRequest add;
        add.data = rows_of(next_id, n);
        if (overwrite) add.mode = AddRequest::Mode::kOverwrite;
        // The version the write starts from, when the mode fixes it.
        std::optional<uint64_t> view;
        if (h.strong()) {
          view = model.latest();
        } else if (h.lazy()) {
          view = h.held;
        } else if (h.hourly()) {
          view = h.held.value_or(model.latest());
          h.held = view;
        }
        auto added = h.table->add(add);
        if (h.pinned) {
          ASSERT_FALSE(added) << "a write on a checked-out table was taken";
          EXPECT_THAT(added.error().to_string(),
                      HasSubstr("cannot be modified when a specific version is checked out"));
          continue;
        }
        // A write that did not see an overwrite committed since its version is refused: an
        // append cannot be rebased over it, an overwrite is asked to try again.
        const bool may_conflict = model.overwritten_since(view.value_or(h.last_seen));
        const bool must_conflict = may_conflict && view.has_value();
        if (!added) {
          ASSERT_TRUE(may_conflict) << added.error().to_string();
          EXPECT_THAT(added.error().to_string(), HasSubstr(overwrite ? "Retryable commit conflict"
                                                                     : "Incompatible transaction"));
          continue;
        }
        ASSERT_FALSE(must_conflict) << "a write over an overwrite it did not see was taken";
        ASSERT_EQ(added->version, model.latest() + 1);
        std::vector<int64_t> rows = overwrite ? std::vector<int64_t>() : model.rows.back();
        for (int64_t id : range_ids(next_id, n)) rows.push_back(id);
        model.rows.push_back(std::move(rows));
        model.committed.push_back(Clock::now());
        model.overwrite.push_back(overwrite);
        next_id += n;
        h.last_seen = added->version;
        // The writer follows its own write (an hour's cache is loaded again by the add's last
        // look at the table).
        h.held = added->version;
      } else if (op < 9) {
        const auto started = Clock::now();
        auto v1 = h.table->version();
        ASSERT_TRUE(v1) << v1.error().to_string();
        auto ids = testing::query_ids(*h.table, {});
        ASSERT_TRUE(ids) << ids.error().to_string();
        auto v2 = h.table->version();
        ASSERT_TRUE(v2) << v2.error().to_string();
        uint64_t expected = 0;
        if (h.pinned) {
          expected = *h.pinned;
        } else if (h.strong()) {
          expected = model.latest();
        } else if (h.lazy()) {
          expected = *h.held;
        } else if (h.hourly()) {
          if (!h.held) h.held = model.latest();
          expected = *h.held;
        }
        if (expected != 0) {
          EXPECT_EQ(*v1, expected);
          EXPECT_EQ(*v2, expected);
          EXPECT_EQ(sorted(*ids), sorted(model.rows[expected]));
        } else {
          // A few milliseconds: anything from what the interval forces in up to the newest.
          const uint64_t forced =
              std::max(h.last_seen, model.committed_before(started - *h.interval - kLoadMargin));
          EXPECT_LE(forced, *v1) << "a read older than its interval allows";
          EXPECT_LE(*v1, *v2) << "a read went back";
          EXPECT_LE(*v2, model.latest());
          bool matched = false;
          for (uint64_t v = *v1; v <= *v2 && v <= model.latest(); ++v) {
            matched = matched || sorted(*ids) == sorted(model.rows[v]);
          }
          EXPECT_TRUE(matched) << "rows of no version between " << *v1 << " and " << *v2;
        }
        if (!h.pinned) {
          EXPECT_GE(*v1, h.last_seen) << "a read went back";
          h.last_seen = std::max(h.last_seen, *v2);
        }
      } else if (op < 10) {
        auto done = h.table->checkout_latest();
        ASSERT_TRUE(done) << done.error().to_string();
        h.pinned.reset();
        h.last_seen = model.latest();
        h.held = h.hourly() ? std::nullopt : std::optional<uint64_t>(model.latest());
      } else if (op < 11) {
        const uint64_t v = 1 + rng() % model.latest();
        auto done = h.table->checkout(v);
        ASSERT_TRUE(done) << done.error().to_string();
        h.pinned = v;
      } else {
        // A pause: mostly short, sometimes past every short interval and the load margin, so
        // that an eventual read after it must see everything committed before it.
        const auto pause =
            rng() % 4 == 0 ? kLoadMargin + 20ms : std::chrono::milliseconds(rng() % 8);
        std::this_thread::sleep_for(pause);
      }
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace torvodb
