/*
 * Exercises the 2.0 decoding path piece by piece: index coalescing, list priorities, rebased
 * offsets, the refusal of children, the scheduling of a request and the batch stream. Scheduling
 * and decoding are run apart and share just the channel message type. A scripted root plays the
 * scheduler while the test reads what arrives on the channel; for the stream, the test writes the
 * messages by hand and a counting root plays the decoder.
 */
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/v2/decoder_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace torvo::encoding {
namespace {

TEST(CoalesceIndices, KeepsOrderAndRepeats) {
  struct Case {
    std::vector<uint64_t> rows;
    std::vector<RowRange> want;
  };
  // In the first case 5, 6, 7 become 5..8 and 2, 3 become 2..4. The second 3 does not follow the
  // first by one, so it opens a range of its own, 3..4, and the repeat survives.
  const Case cases[] = {
      {{5, 6, 7, 2, 3, 3, 10}, {{5, 8}, {2, 4}, {3, 4}, {10, 11}}},
      {{9}, {{9, 10}}},
      {{}, {}},
      {{0, 1, 2, 3}, {{0, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(coalesce_indices(c.rows), c.want);
}

TEST(ListPriorityRange, AdvancesTheListsAsTheirItemsPass) {
  // Entry k is the first item of list k and the final 5 closes the last list. Position 3 is
  // therefore where list 1 begins, which gives 100 + 1.
  auto offsets = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{0, 3, 5});
  ListPriorityRange range(std::make_unique<SimplePriorityRange>(100), offsets);
  range.advance(3);  // list 0 done
  EXPECT_EQ(range.current_priority(), 101u);
  range.advance(2);  // position 5: no larger offset, stays at the last list
  EXPECT_EQ(range.current_priority(), 102u);
  // The copy stays at position 5 while the original goes on to 9. Both lie at or past the final
  // offset, so both still read 102.
  auto copy = range.clone();
  range.advance(4);
  EXPECT_EQ(range.current_priority(), 102u);
  EXPECT_EQ(copy->current_priority(), 102u);
  EXPECT_NE(range.debug_string().find("offsets.len(): 3"), std::string::npos);
}

TEST(ListOffsets, ABatchOverThe32BitItemLimitOfAListIsRefused) {
  const uint64_t limit = 2'147'483'647;
  // Lists 1 and 2 hold limit + 1 items together; each alone fits.
  const std::vector<uint64_t> ends{0, 5, 5 + limit, 6 + limit};
  // List 1 runs from 5 to 5 + limit, so rebased to 0 it ends exactly at limit, the largest value a
  // signed 32-bit offset can hold.
  auto fits = detail::list_offsets(ends.data(), 1, 1, false);
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  EXPECT_TRUE(detail::list_offsets(ends.data(), 1, 2, true).has_value());
  // Rebased, list 2 ends at 6 + limit - 5 = limit + 1, one too many for 32 bits. The 64-bit call
  // above takes the same two lists.
  auto over = detail::list_offsets(ends.data(), 1, 2, false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_NE(over.error().to_string().find(
                "loading a batch of 2 lists would require creating an array with over i32::MAX "
                "items and we don't yet support returning smaller than requested batches"),
            std::string::npos)
      << over.error().to_string();
}

// A decoder without children refuses one, naming itself.
class LeafDecoder final : public FieldDecoder {
 public:
  std::string debug_string() const override { return "LeafDecoder"; }
  Result<void> wait_for_loaded(uint64_t) override { return {}; }
  uint64_t rows_loaded() const override { return 1; }
  uint64_t num_rows() const override { return 1; }
  uint64_t rows_drained() const override { return 0; }
  // The tests hand leaves over but do not drain them, so a call that lands here shows up as an
  // error.
  Result<DrainedTask> drain(uint64_t) override {
    return std::unexpected(TorvoError::internal("unused"));
  }
  const arrow::DataType& data_type() const override { return type_; }

 private:
  arrow::DataType type_ = arrow::DataType::int32();
};

TEST(FieldDecoder, LeavesRefuseChildren) {
  LeafDecoder leaf;
  // LeafDecoder does not override accept_child, so this call runs the base class's version, which
  // takes the name in its message from debug_string().
  auto got = leaf.accept_child({{0}, std::make_unique<LeafDecoder>()});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find(
                "The decoder LeafDecoder does not expect children but received a child"),
            std::string::npos);
}

// A root whose job schedules fixed steps, records the priority of each step, and can fail at
// a chosen step.
struct ScriptedRoot final : public FieldScheduler {
  std::vector<uint64_t> steps;
  // Compared with the index of the step about to run; -1 matches none of them.
  int fail_at = -1;
  bool fail_job = false;
  // Mutable because schedule_ranges is const and its jobs hold the root by const reference, yet
  // each step must leave its trace here.
  mutable std::vector<uint64_t> priorities;
  mutable size_t next = 0;  // steps taken, over every job

  struct Job final : public SchedulingJob {
    const ScriptedRoot& root;
    uint64_t rows;
    Job(const ScriptedRoot& r, uint64_t n) : root(r), rows(n) {}
    std::string debug_string() const override { return "ScriptedJob"; }
    Result<ScheduledScanLine> schedule_next(SchedulingContext&,
                                            const PriorityRange& priority) override {
      // Recorded before the failure check, so a failing step leaves its priority too: the second
      // case expects 0 and 3 although its step 1 fails.
      root.priorities.push_back(priority.current_priority());
      if (static_cast<int>(root.next) == root.fail_at) {
        return std::unexpected(TorvoError::io("disk on fire"));
      }
      ScheduledScanLine line;
      // The index is not checked, so a case must list a step for each call that gets this far.
      line.rows_scheduled = root.steps[root.next++];
      return line;
    }
    uint64_t num_rows() const override { return rows; }
  };

  std::string debug_string() const override { return "ScriptedRoot"; }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    if (fail_job) return std::unexpected(TorvoError::invalid_input("no such rows"));
    uint64_t n = 0;
    for (const auto& r : ranges) n += r.size();
    return std::make_unique<Job>(*this, n);
  }
  uint64_t num_rows() const override { return 1000; }
};

// Each case runs one request through a scripted root: the messages it sent (a running total of
// rows scheduled, or nullopt for an error, which is the last) and the priority of each step.
TEST(ScheduleRequest, SendsRunningTotalsAtTheirPrioritiesUntilAFailureOrTheReceiverGoes) {
  struct Case {
    const char* name;
    std::vector<uint64_t> steps;
    std::vector<RowRange> ranges;
    int fail_at;
    bool fail_job;
    bool receiver_gone;
    std::vector<std::optional<uint64_t>> messages;
    std::vector<uint64_t> priorities;
  };
  // Priorities count the rows scheduled so far, not row numbers: the ranges 10..15 and 0..2 give 0
  // and then 5. With the receiver gone one step still runs, because the closed channel is noticed
  // when its line is sent.
  const Case cases[] = {
      {"two steps", {4, 6}, {{0, 10}}, -1, false, false, {4, 10}, {0, 4}},
      {"a failing step is the last message", {3, 5}, {{0, 8}}, 1, false, false,
       {3, std::nullopt}, {0, 3}},
      {"a failing job is the only message", {}, {{0, 8}}, -1, true, false, {std::nullopt}, {}},
      {"stops once the receiver is gone", {1, 1, 1}, {{0, 3}}, -1, false, true, {}, {0}},
      {"ranges that step back keep their order", {5, 2}, {{10, 15}, {0, 2}}, -1, false, false,
       {5, 7}, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRoot root;
    root.steps = c.steps;
    root.fail_at = c.fail_at;
    root.fail_job = c.fail_job;
    auto [tx, rx] = runtime::unbounded_channel<ScanLineMessage>();
    if (c.receiver_gone) rx.close();
    // The sender is moved in, so no copy stays in the test. One left here would keep the channel
    // open and the receive loop below would not end.
    schedule_request(root, c.ranges, nullptr, std::move(tx));
    std::vector<std::optional<uint64_t>> got;
    if (!c.receiver_gone) {
      while (auto m = rx.recv()) {  // ends: the sender was dropped
        if (auto* line = std::get_if<ScheduledScanLine>(&*m)) {
          got.push_back(line->rows_scheduled);
        } else {
          EXPECT_TRUE(std::holds_alternative<TorvoError>(*m));
          got.push_back(std::nullopt);
        }
      }
    }
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(root.priorities, c.priorities);
  }
}

// A root that takes any child and drains whatever it is asked for.
class CountingRoot final : public FieldDecoder {
 public:
  // The count lives in the test, as the root is moved into the stream and can't be asked
  // afterwards. The int must outlive the root.
  CountingRoot(uint64_t rows, int* children) : rows_(rows), children_(children) {}
  std::string debug_string() const override { return "CountingRoot"; }
  Result<void> accept_child(DecoderReady) override {
    ++*children_;
    return {};
  }
  Result<void> wait_for_loaded(uint64_t) override { return {}; }
  uint64_t rows_loaded() const override { return rows_; }
  uint64_t num_rows() const override { return rows_; }
  uint64_t rows_drained() const override { return drained_; }
  Result<DrainedTask> drain(uint64_t n) override {
    drained_ += n;
    // Carries a row count and no decoding work, so the stream test calls get() on the failed task
    // alone.
    return DrainedTask{nullptr, n};
  }
  const arrow::DataType& data_type() const override { return type_; }

 private:
  uint64_t rows_;
  int* children_;
  uint64_t drained_ = 0;
  arrow::DataType type_ = arrow::DataType::struct_({});
};

// Scheduling that ends early cuts the batch being prepared; an error becomes one failing task
// and the stream goes on; the root's own decoder (empty path) never reaches the root.
TEST(LegacyDecodeStream, BatchesFollowWhatWasScheduled) {
  auto [tx, rx] = runtime::unbounded_channel<ScanLineMessage>();
  int children = 0;
  auto root = std::make_unique<CountingRoot>(10'000, &children);
  ScheduledScanLine first;
  first.rows_scheduled = 3000;
  first.decoders.push_back({{}, std::make_unique<LeafDecoder>()});
  first.decoders.push_back({{0}, std::make_unique<LeafDecoder>()});
  ASSERT_TRUE(tx.send(std::move(first)).has_value());
  ASSERT_TRUE(tx.send(TorvoError::io("disk on fire")).has_value());
  ScheduledScanLine second;
  // A running total, not an addition: the message raises the scheduled rows from 3000 to 5000,
  // which is why 5000 - 4096 = 904 rows are left for the last batch.
  second.rows_scheduled = 5000;
  ASSERT_TRUE(tx.send(std::move(second)).has_value());
  // Dropping the sender ends the channel. Otherwise the stream, told of 10,000 rows, would wait
  // for the ones that are not scheduled.
  tx = {};
  LegacyDecodeStream stream(std::move(root), std::move(rx), 10'000, 4096);
  std::vector<uint64_t> sizes;
  int errors = 0;
  while (auto task = stream.next_task()) {
    // The failed task reports no rows, which tells it apart from the batches here.
    if (task->num_rows() == 0) {
      ++errors;
      EXPECT_FALSE(task->get().has_value());
    } else {
      sizes.push_back(task->num_rows());
    }
  }
  EXPECT_EQ(errors, 1);
  // The error took the first 4096 rows' turn; then 4096 of the 5000 scheduled, then the rest.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{4096, 904}));
  EXPECT_EQ(children, 1);
}

}  // namespace
}  // namespace torvo::encoding
