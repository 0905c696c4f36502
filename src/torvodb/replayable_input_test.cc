/*
 * Checks the three kinds of input through the factory that chooses them, using sources whose
 * timing the tests control. gated_input() produces ids 0 to 19 and can hold the background drain
 * halfway, which lets a test open or drop streams while the spill is incomplete. ids_of() then
 * drains a stream, so that a comparison with range() shows lost, repeated or reordered rows at
 * once.
 */
#include "torvodb/replayable_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "torvo/dataset/test_util.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

namespace fs = std::filesystem;
namespace qe = query::exec;
using torvo::testing::mixed_batch;
using torvo::testing::mixed_schema;

// Returns the ids gathered so far on an error as well as at the end. Without `error` a failure
// shows only as a list that is too short.
std::vector<int64_t> ids_of(qe::RecordBatchStream& stream, std::string* error = nullptr) {
  std::vector<int64_t> ids;
  while (true) {
    auto item = stream.next();
    if (!item) {
      if (error) *error = item.error().to_string();
      return ids;
    }
    if (!*item) return ids;
    const auto& col = (*item)->column_by_name("id")->as<arrow::Int64Array>();
    for (int64_t i = 0; i < col.length(); ++i) ids.push_back(col.value(i));
  }
}

std::vector<int64_t> range(int64_t n) { return testing::iota_ids(n); }

// Four batches of 5 rows with no size hint; the last two wait for `gate`, and `fail_at_end`
// puts an error item after them.
qe::SendableRecordBatchStream gated_input(std::shared_future<void> gate, bool fail_at_end = false) {
  // The counter is shared, so copies of the callable advance one position instead of each starting
  // again at 0.
  auto pos = std::make_shared<int>(0);
  return std::make_unique<qe::FunctionStream>(
      mixed_schema(),
      [pos, gate, fail_at_end]() -> query::Result<std::optional<arrow::RecordBatch>> {
        const int i = (*pos)++;
        // Calls 0 and 1 give ids 0 to 9 at once; call 2 blocks until the gate opens. Later calls
        // need no wait, since they come after it.
        if (i == 2) gate.wait();
        if (i < 4) return mixed_batch(i * 5, 5);
        if (i == 4 && fail_at_end) return query::fail(query::QueryError::execution("source broke"));
        return std::nullopt;
      });
}

TEST(ReplayableInputTest, WithoutRetriesTheStreamIsHandedOutOnce) {
  std::promise<void> gate;
  // Without retries the test thread itself reads the source, so a closed gate would hang it.
  gate.set_value();
  auto input = make_replayable_input(gated_input(gate.get_future().share()), 0);
  ASSERT_TRUE(input);
  EXPECT_NE(dynamic_cast<OneShotInput*>(input->get()), nullptr);
  EXPECT_EQ((*input)->size_hint(), (std::pair<uint64_t, std::optional<uint64_t>>{1, 1}));
  auto first = (*input)->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), range(20));
  EXPECT_EQ((*input)->size_hint(), (std::pair<uint64_t, std::optional<uint64_t>>{0, 0}));
  EXPECT_FALSE((*input)->next());
  // The stream was moved out by the first next(), so all three attempts come back null.
  EXPECT_EQ((*input)->skip(3), 3u);
}

TEST(ReplayableInputTest, OneAnnouncedBatchIsKeptInMemoryWhateverItsSize) {
  auto single = qe::MemoryStream::make(mixed_schema(), {mixed_batch(0, 7)});
  auto input = make_replayable_input(std::move(single), 3, /*memory_limit=*/0);
  ASSERT_TRUE(input) << input.error().to_string();
  EXPECT_NE(dynamic_cast<InMemoryInput*>(input->get()), nullptr);
  EXPECT_EQ((*input)->skip(2), 0u);
  auto a = (*input)->next();
  // nth(1) passes over one replay and returns the following one, which still starts at the first
  // batch.
  auto b = (*input)->nth(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size_hint(), (std::pair<int64_t, std::optional<int64_t>>{1, 1}));
  EXPECT_EQ(ids_of(*a), range(7));
  EXPECT_EQ(ids_of(*b), range(7));

  std::vector<query::Result<arrow::RecordBatch>> items;
  // The single item is an error, yet the stream counts as one announced batch. It is therefore
  // read inside the factory, and the failure comes from there, not from a later replay.
  items.emplace_back(std::unexpected(query::QueryError::execution("unreadable")));
  auto broken = make_replayable_input(
      std::make_unique<qe::MemoryStream>(mixed_schema(), std::move(items)), 3);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("unreadable"), std::string::npos);
}

TEST(ReplayableInputTest, SpilledStreamsReplayFromTheStartBeforeAndAfterTheDrainEnds) {
  for (uint64_t limit : {uint64_t{0}, uint64_t{700}, kWriteSpillMemoryLimit}) {
    SCOPED_TRACE(limit);
    std::promise<void> gate;
    auto input = make_replayable_input(gated_input(gate.get_future().share()), 2, limit);
    ASSERT_TRUE(input) << input.error().to_string();
    auto* spilled = dynamic_cast<SpilledInput*>(input->get());
    ASSERT_NE(spilled, nullptr);
    EXPECT_TRUE(fs::path(spilled->folder()).filename().string().starts_with(".tmp"));
    auto early = (*input)->next();  // the drain waits at the gate
    // The gate has to open before `early` is read: this thread would otherwise wait for batches
    // that only the blocked drain can supply.
    gate.set_value();
    EXPECT_EQ(ids_of(*early), range(20));
    auto late = (*input)->next();
    EXPECT_EQ(ids_of(*late), range(20));
    // Both replays have been read to the end, so the spill is complete by now. The 20 rows are
    // expected to outgrow limits of 0 and 700 bytes but to fit in the default one, which leaves no
    // file.
    EXPECT_EQ(fs::exists(fs::path(spilled->folder()) / "spill.arrows"), limit < 1000);
  }
}

TEST(ReplayableInputTest, AnInputErrorReachesEveryReplayAfterTheBatchesBeforeIt) {
  for (uint64_t limit : {uint64_t{0}, kWriteSpillMemoryLimit}) {
    SCOPED_TRACE(limit);
    std::promise<void> gate;
    gate.set_value();
    auto input = make_replayable_input(gated_input(gate.get_future().share(), true), 1, limit);
    ASSERT_TRUE(input);
    for (int replay = 0; replay < 2; ++replay) {
      std::string error;
      auto stream = (*input)->next();
      auto ids = ids_of(*stream, &error);
      EXPECT_NE(error.find("source broke"), std::string::npos) << error;
      // A replay follows the drain: it sees some first batches, in order, then the error.
      EXPECT_LE(ids.size(), 20u);
      // Comparing with a range of the same length accepts any count but demands a gapless run from
      // id 0.
      EXPECT_EQ(ids, range(static_cast<int64_t>(ids.size())));
    }
  }
}

TEST(ReplayableInputTest, DroppingTheInputLetsTheDrainFinishThenRemovesTheFolder) {
  std::promise<void> gate;
  auto input = make_replayable_input(gated_input(gate.get_future().share()), 2, 0);
  ASSERT_TRUE(input);
  // Copied into a path of its own, because the input that owns the string is reset before the path
  // is used again.
  const fs::path folder = dynamic_cast<SpilledInput&>(**input).folder();
  auto stream = (*input)->next();
  input->reset();
  // The waiting drain and the open stream still hold the folder, though the input is gone.
  EXPECT_TRUE(fs::exists(folder));
  gate.set_value();
  EXPECT_EQ(ids_of(*stream), range(20));
  stream.reset();
  // The drain task lets go of the folder as it ends.
  for (int i = 0; i < 500 && fs::exists(folder); ++i) {
    // The task ends on another thread and gives no signal, so the test polls for up to 500 waits
    // of 10 ms, about 5 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ReplayableInputTest, AFolderThatCannotBeMadeStopsTheWriteBeforeItStarts) {
  const char* before = std::getenv("TMPDIR");
  // The text is copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", "/nonexistent/torvodb-spill", 1);
  std::promise<void> gate;
  gate.set_value();
  // Retries above 0 and a source without a size hint lead to the spill, the one choice that needs
  // a folder.
  auto input = make_replayable_input(gated_input(gate.get_future().share()), 2);
  // The variable is restored before the assertions, since a failed ASSERT leaves the function and
  // later tests in this process would inherit the bad path. A variable that was unset is unset
  // again, not set to an empty string.
  if (before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().kind(), ErrorKind::kTorvo);
  EXPECT_NE(input.error().to_string().find("Failed to create temp dir: "), std::string::npos)
      << input.error().to_string();
}

}  // namespace
}  // namespace torvodb
