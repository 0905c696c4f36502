/*
 * Drives the spill, the shared stream, the replay node, the strict batch size stream and the
 * one-shot node with small int64 batches whose values count upwards, so a lost, repeated or
 * reordered row shows up as a wrong number. Helpers build the batches from a start value and turn
 * streams back into lists of values or short texts, which the tests compare whole. Sources with
 * scripted errors, a throw or a drop flag stand in for real inputs. Several tests pull both ends
 * of a stream on one thread, so their order of calls is chosen so that no pull has to wait for a
 * later line of the same thread.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "platform/arrow/builder.h"
#include "platform/query/exec/basic_nodes.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/shared_stream.h"
#include "torvo/sql/spill.h"

namespace torvo::sql {
namespace {

namespace fs = std::filesystem;
using query::exec::MemoryStream;
using query::exec::RecordBatch;
using Batches = std::vector<std::vector<int64_t>>;
using ::testing::HasSubstr;

// The function-local static is built once, so batches and streams made here refer to one schema
// object.
arrow::SchemaRef schema_v() {
  static const auto s = arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)});
  return s;
}

// A batch holding [start, start + n).
RecordBatch batch_of(int64_t start, int64_t n) {
  // batch_of(5, 3) holds 5, 6, 7, and n = 0 gives a batch with the column but no rows. The row
  // count is passed apart from the column, so n has to equal the number of values appended.
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) b.append(start + i);
  return RecordBatch::make_unchecked(schema_v(), {*b.finish()}, n);
}

// Column 0 must be an int64 array. Validity is not looked at, which is enough here because
// batch_of appends no nulls.
std::vector<int64_t> values(const RecordBatch& b) {
  std::vector<int64_t> out;
  const auto& a = b.column(0)->as<arrow::Int64Array>();
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.value(i));
  return out;
}

// The batches of the stream as value lists, until the end; an error item fails the test.
Batches drain(query::exec::RecordBatchStream& s) {
  Batches out;
  while (true) {
    auto item = s.next();
    // A failed EXPECT does not leave the function, so the next line checks the item again before
    // it is dereferenced. The message is evaluated only on failure, which keeps error() from being
    // called on a good item.
    EXPECT_TRUE(item) << item.error().to_string();
    if (!item || !*item) return out;
    out.push_back(values(**item));
  }
}

// Mirrors a writer loop that sends batch_of(i * rows, rows): expected(2, 3) is {0, 1, 2}, {3, 4,
// 5}. Batch borders are part of the result, so a reader that merged or split batches would not
// compare equal.
Batches expected(int batches, int64_t rows) {
  Batches out;
  for (int i = 0; i < batches; ++i) out.push_back(values(batch_of(i * rows, rows)));
  return out;
}

// ---- spill ------------------------------------------------------------------------------------

struct SpillCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  uint64_t memory_limit;
  // Whether the spill file is expected to exist once all six batches of 100 rows are written.
  bool on_disk;
};

class SpillTest : public ::testing::TestWithParam<SpillCase> {};

TEST_P(SpillTest, ReplaysEveryBatchInOrderAndRemovesItsFolder) {
  const SpillCase& c = GetParam();
  // Declared outside the block so that the folder can still be looked for after the handles and
  // both read streams are destroyed.
  fs::path folder;
  {
    auto spill = new_temp_batch_spill(schema_v(), c.memory_limit);
    ASSERT_TRUE(spill) << spill.error().to_string();
    auto& [writer, reader] = *spill;
    // The path is known before any file exists, and with a high limit no file ever appears, so the
    // folder is derived from the path.
    folder = fs::path(reader.path()).parent_path();
    // The mask keeps the nine permission bits; what is left must be exactly 0700, with nothing for
    // group or others.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    auto early = reader.read();  // created before anything was written
    const Batches all = expected(6, 100);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(writer.write(batch_of(i * 100, 100)));
      // With i == 1 two batches are written and two are pulled. A third pull would have to wait
      // for a batch that this same thread has yet to write.
      if (i == 1) {
        // Two batches taken early; the rest follows after a possible move to disk.
        for (int k = 0; k < 2; ++k) {
          auto item = early->next();
          ASSERT_TRUE(item && *item);
          EXPECT_EQ(values(**item), all[static_cast<size_t>(k)]);
        }
      }
    }
    // Checked before finish(), so the answer depends on the accounted size and the limit alone.
    EXPECT_EQ(fs::exists(reader.path()), c.on_disk);
    ASSERT_TRUE(writer.finish());
    // The early stream goes on from its own position: it has had batches 0 and 1, so 2 to 5
    // remain, even if the batches went to disk in between.
    EXPECT_EQ(drain(*early), Batches(all.begin() + 2, all.end()));
    // A stream opened after the end still starts at the first batch; what the early stream
    // consumed is not taken from it.
    auto late = reader.read();
    EXPECT_EQ(drain(*late), all);
    EXPECT_EQ(drain(*late), Batches{});  // an ended stream stays ended
    EXPECT_EQ(writer.write(batch_of(0, 1)).error().message(), "Spill has already been finished");
    EXPECT_EQ(writer.finish().error().message(), "Spill has already been finished");
  }
  EXPECT_FALSE(fs::exists(folder)) << folder;
}

// A batch of 100 int64 values needs at least 800 bytes, so a limit of 2500 is passed by the fourth
// batch at the latest (4 * 800 = 3200), while a limit of 0 is passed by the first.
INSTANTIATE_TEST_SUITE_P(Limits, SpillTest,
                         ::testing::Values(SpillCase{"memory", 1ULL << 30, false},
                                           SpillCase{"disk_from_first_batch", 0, true},
                                           SpillCase{"disk_after_some", 2500, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Spill, ConsumerStoppingEarlyStillRemovesTheFolder) {
  fs::path folder;
  {
    // A limit of 0 puts the first batch on disk already, so the stream below reads from the file
    // and there is a file to remove.
    auto spill = new_temp_batch_spill(schema_v(), 0);
    ASSERT_TRUE(spill);
    auto& [writer, reader] = *spill;
    folder = fs::path(reader.path()).parent_path();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.write(batch_of(i * 10, 10)));
    ASSERT_TRUE(writer.finish());
    auto stream = reader.read();
    auto first = stream->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(values(**first), values(batch_of(0, 10)));
    // The stream is dropped with its file still open and three batches unread.
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Spill, AccountedSizeAtTheLimitStaysInMemory) {
  const RecordBatch b = batch_of(0, 100);
  // The accounted size is the capacity of the allocations, not the bytes in use. In the Arrow
  // layout buffers[1] holds the values and buffers[0] the validity bitmap, which may be absent and
  // then counts as 0.
  const uint64_t size = static_cast<uint64_t>(b.column(0)->data()->buffers[1]->allocation_capacity()) +
                        (b.column(0)->data()->buffers[0]
                             ? static_cast<uint64_t>(b.column(0)->data()->buffers[0]->allocation_capacity())
                             : 0);
  // The limit itself is still allowed: if the batch were accounted at 800 bytes, a limit of 800
  // would keep it in memory and 799 would send it to disk.
  for (const auto& [limit, disk] : {std::pair{size, false}, std::pair{size - 1, true}}) {
    auto spill = new_temp_batch_spill(schema_v(), limit);
    ASSERT_TRUE(spill);
    ASSERT_TRUE(spill->first.write(b));
    EXPECT_EQ(fs::exists(spill->second.path()), disk) << limit;
    // The same buffers written again are not counted twice.
    ASSERT_TRUE(spill->first.write(b));
    // Counting the buffers again would give 2 * size, which is over the first limit, and a file
    // would appear where none is expected.
    EXPECT_EQ(fs::exists(spill->second.path()), disk) << limit;
  }
}

TEST(Spill, ReaderFollowsAWriterOnAnotherThread) {
  auto spill = new_temp_batch_spill(schema_v(), 3000);
  ASSERT_TRUE(spill);
  auto& [writer, reader] = *spill;
  // Opened before the producer starts, so the reader may ask for batches that are not written yet.
  // The result must be the same whichever thread is ahead.
  auto stream = reader.read();
  std::thread producer([&writer] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer.write(batch_of(i * 7, 7)));
    ASSERT_TRUE(writer.finish());
  });
  // Can return only after the producer has called finish() or failed, since the end of the stream
  // is what stops the loop. The join comes before the writer it refers to goes out of scope.
  const Batches got = drain(*stream);
  producer.join();
  EXPECT_EQ(got, expected(50, 7));
}

TEST(Spill, PublishedErrorReachesEveryReader) {
  // The same outcome is required with the batches in memory and with the batches on disk.
  for (uint64_t limit : {uint64_t{1} << 30, uint64_t{0}}) {
    auto spill = new_temp_batch_spill(schema_v(), limit);
    ASSERT_TRUE(spill);
    auto& [writer, reader] = *spill;
    ASSERT_TRUE(writer.write(batch_of(0, 3)));
    auto a = reader.read();
    auto b = reader.read();
    writer.publish_error(query::QueryError::io("disk gone"));
    // The error overtakes the batch written before it: neither reader has pulled anything yet, and
    // still the first item of each is the error, not the three rows.
    auto first = a->next();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), query::QueryErrorKind::kIo);
    auto second = b->next();
    ASSERT_FALSE(second);
    // The error object can be handed out only once. The second reader gets an execution error
    // whose message is the text of the first, including its \"IO error: \" prefix.
    EXPECT_EQ(second.error().kind(), query::QueryErrorKind::kExecution);
    EXPECT_EQ(second.error().message(), "IO error: disk gone");
    // After its error the stream ends: the call succeeds and holds no batch.
    auto after = a->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    EXPECT_EQ(writer.write(batch_of(0, 1)).error().message(), "Spill has sent an error");
    EXPECT_EQ(writer.finish().error().message(), "Spill has sent an error");
    // A failed spill stays failed: a refused finish does not make it a finished one.
    EXPECT_EQ(writer.write(batch_of(0, 1)).error().message(), "Spill has sent an error");
  }
}

TEST(Spill, WriterDroppedBeforeFinishEndsReadersWithAnError) {
  auto spill = new_temp_batch_spill(schema_v(), 1 << 20);
  ASSERT_TRUE(spill);
  // The read handle is moved out so that it stays usable by itself while the write handle is
  // destroyed below.
  auto reader = std::move(spill->second);
  ASSERT_TRUE(spill->first.write(batch_of(0, 2)));
  auto stream = reader.read();
  { auto gone = std::move(spill->first); }
  // Unlike a published error, a dropped writer lets the reader have the batches already written;
  // the error takes the place of the end that finish() would have given.
  auto item = stream->next();
  ASSERT_TRUE(item && *item);
  auto end = stream->next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "Spill has been dropped before reader has finish.");
}

// A spill file that is gone or cut short is one Arrow error of the read stream, which then ends.
TEST(Spill, ALostOrDamagedFileIsOneErrorThenTheEnd) {
  // With a limit of 0 all three batches are in the file, so nothing in memory can hide the damage.
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short" : "removed");
    auto spill = new_temp_batch_spill(schema_v(), 0);
    ASSERT_TRUE(spill);
    auto& [writer, reader] = *spill;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.write(batch_of(i * 5, 5)));
    ASSERT_TRUE(writer.finish());
    const fs::path file(reader.path());
    ASSERT_TRUE(fs::exists(file));
    if (cut) {
      // Halving the file loses its tail. Some batches may still be readable, so the test fixes the
      // number of errors but not the number of rows.
      fs::resize_file(file, fs::file_size(file) / 2);
    } else {
      fs::remove(file);
    }
    auto stream = reader.read();
    int errors = 0;
    int64_t rows = 0;
    // Three batches, one error and the end take at most five pulls. The bound of ten makes a
    // stream that repeats its error fail the count below instead of looping for ever.
    for (int pulls = 0; pulls < 10; ++pulls) {
      auto item = stream->next();
      if (!item) {
        ++errors;
        EXPECT_EQ(item.error().kind(), query::QueryErrorKind::kArrow) << item.error().to_string();
        continue;
      }
      if (!*item) break;
      rows += (*item)->num_rows();
    }
    EXPECT_EQ(errors, 1);
    // Fifteen rows (3 * 5) would mean that the damage went unnoticed.
    EXPECT_LT(rows, 15);
    auto after = stream->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST(Spill, EmptyInputEndsAtOnce) {
  auto spill = new_temp_batch_spill(schema_v(), 0);
  ASSERT_TRUE(spill);
  ASSERT_TRUE(spill->first.finish());
  // The file is made by the first batch that needs it, not by the limit: even at 0 an empty spill
  // leaves none.
  EXPECT_FALSE(fs::exists(spill->second.path()));
  auto s = spill->second.read();
  EXPECT_EQ(drain(*s), Batches{});
}

// ---- shared stream and replay -------------------------------------------------------------------

SharedSource items_source(std::vector<SharedItem> items) {
  // Items and position sit behind shared pointers, so copies of the returned function advance one
  // common position. Past the last item it keeps returning nullopt, the end of the source.
  auto shared = std::make_shared<std::vector<SharedItem>>(std::move(items));
  auto pos = std::make_shared<size_t>(0);
  return [shared, pos]() -> std::optional<SharedItem> {
    if (*pos >= shared->size()) return std::nullopt;
    return (*shared)[(*pos)++];
  };
}

// Shows a batch by its first value, so it needs at least one row; front() on an empty list is
// undefined.
std::string describe(const std::optional<SharedItem>& item) {
  if (!item) return "end";
  if (!*item) return "error: " + item->error().to_string();
  return std::to_string(values(**item).front());
}

TEST(SharedStream, BothHalvesSeeEveryItemInOrder) {
  // Each row is a schedule of pulls, 0 for the left half and 1 for the right. Each side gets four:
  // three items and the end.
  const std::vector<std::vector<int>> orders = {
      {0, 0, 0, 0, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 1, 0, 1, 1, 0, 1}};
  for (const auto& order : orders) {
    // The capacity has to be unbounded: in the first schedule the left half takes everything
    // before the right half starts, and a bounded one would make it wait on the only thread.
    auto [left, right] = split_stream_in_two(
        items_source({batch_of(1, 1), std::unexpected(TorvoError::io("boom")), batch_of(3, 1)}),
        ShareCapacity::unbounded());
    std::vector<std::string> seen[2];
    for (int side : order) seen[side].push_back(describe(side == 0 ? left.next() : right.next()));
    for (const auto& s : seen) {
      ASSERT_EQ(s.size(), 4U);
      EXPECT_EQ(s[0], "1");
      EXPECT_EQ(s[2], "3");
      EXPECT_EQ(s[3], "end");
    }
    // The half that pulled the error has it as it was; the other half has a Cloned copy.
    const int puller = order[0] == order[1] ? order[0] : -1;
    // Equal first entries mean that one half made both of the first two pulls and so pulled the
    // error, the second item. In {0, 0, 1, 0, ...} that is the left half; {0, 1, 0, 1, ...} gives
    // -1 and the error texts are left unchecked.
    if (puller >= 0) {
      EXPECT_THAT(seen[puller][1], HasSubstr("boom"));
      EXPECT_THAT(seen[1 - puller][1], HasSubstr("Cloned error: "));
      EXPECT_THAT(seen[1 - puller][1], HasSubstr("boom"));
    }
  }
}

TEST(SharedStream, BoundedCapacityHoldsTheLeaderBack) {
  auto [left, right] = split_stream_in_two(
      items_source({batch_of(1, 1), batch_of(2, 1), batch_of(3, 1)}), ShareCapacity::bounded(1));
  // Pulling item 1 queues a copy for the right half, which fills the only slot.
  EXPECT_EQ(describe(left.next()), "1");
  std::atomic<bool> second_done = false;
  std::thread leader([&] {
    EXPECT_EQ(describe(left.next()), "2");
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A slow machine cannot make this fail wrongly: the leader stays blocked however long the sleep
  // takes, because only the next line frees the slot.
  EXPECT_FALSE(second_done);  // waits until the right half takes its copy of item 1
  EXPECT_EQ(describe(right.next()), "1");
  leader.join();
  EXPECT_TRUE(second_done);
  EXPECT_EQ(describe(right.next()), "2");
  // The roles change here: the right half has caught up and pulls item 3 from the source itself,
  // leaving the copy that the left half takes next.
  EXPECT_EQ(describe(right.next()), "3");
  EXPECT_EQ(describe(left.next()), "3");
  EXPECT_EQ(describe(left.next()), "end");
}

TEST(SharedStream, DroppedHalfNeverBlocksTheOther) {
  auto halves = split_stream_in_two(
      items_source({batch_of(1, 1), batch_of(2, 1), batch_of(3, 1)}), ShareCapacity::bounded(1));
  StreamHalf left = std::move(halves.first);
  { StreamHalf gone = std::move(halves.second); }
  // With one slot and one thread, a copy still queued for the dropped half would make the second
  // pull wait for ever.
  EXPECT_EQ(describe(left.next()), "1");
  EXPECT_EQ(describe(left.next()), "2");
  EXPECT_EQ(describe(left.next()), "3");
  EXPECT_EQ(describe(left.next()), "end");
}

// Dropping the half that read ahead leaves the other half's copies queued for it, bounded or
// not; dropping the half that has copies waiting frees their slots for the other.
TEST(SharedStream, DroppingAHalfKeepsTheOthersCopies) {
  for (auto capacity : {ShareCapacity::unbounded(), ShareCapacity::bounded(2)}) {
    SCOPED_TRACE(capacity.to_string());
    auto halves = split_stream_in_two(
        items_source({batch_of(1, 1), batch_of(2, 1), batch_of(3, 1)}), capacity);
    StreamHalf right = std::move(halves.second);
    {
      StreamHalf left = std::move(halves.first);
      EXPECT_EQ(describe(left.next()), "1");
      // Two copies now wait for the right half, exactly what bounded(2) can hold; a third pull
      // would block.
      EXPECT_EQ(describe(left.next()), "2");
    }
    EXPECT_EQ(describe(right.next()), "1");
    EXPECT_EQ(describe(right.next()), "2");
    // The queued copies are used up, so the remaining half now pulls from the source itself.
    EXPECT_EQ(describe(right.next()), "3");
    EXPECT_EQ(describe(right.next()), "end");
  }
  auto halves = split_stream_in_two(
      items_source({batch_of(1, 1), batch_of(2, 1), batch_of(3, 1), batch_of(4, 1)}),
      ShareCapacity::bounded(2));
  StreamHalf left = std::move(halves.first);
  EXPECT_EQ(describe(left.next()), "1");
  EXPECT_EQ(describe(left.next()), "2");
  { StreamHalf gone = std::move(halves.second); }  // its two copies held both slots
  EXPECT_EQ(describe(left.next()), "3");
  EXPECT_EQ(describe(left.next()), "4");
  EXPECT_EQ(describe(left.next()), "end");
}

// A source that throws ends the shared stream for both halves: the half that pulled gets the
// throw as its error, the other half, waiting meanwhile for the puller, its copies and then the
// failure; each half once and then its end, and neither waits for ever.
TEST(SharedStream, ASourceThatThrowsEndsBothHalvesWithAnError) {
  for (auto capacity : {ShareCapacity::unbounded(), ShareCapacity::bounded(2)}) {
    SCOPED_TRACE(capacity.to_string());
    std::atomic<int> pulls = 0;
    // A handshake with the source: entered says that the second pull is under way, release lets it
    // throw.
    std::atomic<bool> entered = false, release = false;
    auto [left, right] = split_stream_in_two(
        [&]() -> std::optional<SharedItem> {
          if (pulls++ == 0) return SharedItem(batch_of(1, 1));
          entered = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          throw std::runtime_error("boom");
        },
        capacity);
    EXPECT_EQ(describe(left.next()), "1");
    std::string thrown;
    // This thread must be inside the source before the other one starts, or the right half could
    // become the puller and the expected texts would change sides.
    std::thread puller([&] { thrown = describe(left.next()); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::string> right_seen;
    std::thread other([&] {
      // Three pulls: the queued copy of item 1, then the failure after waiting for the puller,
      // then the end.
      for (int i = 0; i < 3; ++i) right_seen.push_back(describe(right.next()));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the right half now waits
    release = true;
    puller.join();
    other.join();
    EXPECT_THAT(thrown, HasSubstr("the shared stream's source threw an exception: boom"));
    EXPECT_EQ(describe(left.next()), "end");
    ASSERT_EQ(right_seen.size(), 3u);
    EXPECT_EQ(right_seen[0], "1");
    EXPECT_THAT(right_seen[1],
                HasSubstr("Other half of shared stream panic'd while polling inner stream"));
    EXPECT_EQ(right_seen[2], "end");
    // One call gave the batch and one threw. Neither half may call the source again after the
    // throw.
    EXPECT_EQ(pulls, 2);
  }
}

// A one-partition leaf plan that counts its executions. Each successful one yields a batch, an
// error and another batch, so a consumer that stops at the error loses a visible item.
class CountingSource final : public query::exec::ExecutionPlan {
 public:
  CountingSource()
      : props_(query::exec::EquivalenceProperties(schema_v()), query::exec::Partitioning::unknown(1),
               query::exec::EmissionType::kIncremental, query::exec::Boundedness::kBounded) {}
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "CountingSource"; }
  std::string_view name() const override { return "CountingSource"; }
  const query::exec::PlanProperties& properties() const override { return props_; }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int, const query::exec::TaskContextRef&) const override {
    // Counted before the failure check, so a start that fails counts too.
    ++executions;
    if (fail_next) {
      // Clears itself, so just the next execution fails and a retry succeeds.
      fail_next = false;
      return query::fail(query::QueryError::execution("cannot start"));
    }
    std::vector<query::Result<RecordBatch>> items = {
        batch_of(0, 2), query::fail(query::QueryError::execution("bad row")), batch_of(2, 2)};
    return std::make_unique<MemoryStream>(schema_v(), std::move(items));
  }
  // Mutable because execute() is const, yet has to count and to clear the flag.
  mutable int executions = 0;
  mutable bool fail_next = false;

 private:
  query::exec::PlanProperties props_;
};

// Unlike drain, it records an error as an item and goes on pulling, because batches may follow an
// error. It returns only when the stream reports its end.
std::vector<std::string> drain_texts(query::exec::RecordBatchStream& s) {
  std::vector<std::string> out;
  while (true) {
    auto item = s.next();
    if (!item) {
      out.push_back("error: " + item.error().to_string());
      continue;
    }
    if (!*item) return out;
    out.push_back(std::to_string(values(**item).front()));
  }
}

TEST(ReplayExec, RunsTheInputOnceForTwoExecutions) {
  auto source = std::make_shared<CountingSource>();
  source->fail_next = true;
  auto replay = std::make_shared<ReplayExec>(ShareCapacity::unbounded(), source);
  // The debug text shows whether a half is saved, and whether it has been handed out.
  const auto state = [&](std::string_view cached, std::string_view taken) {
    return fmt::format(
        "ReplayExec {{ capacity: Unbounded, input: {}, inner_state: InnerState {{ cached: "
        "{}, taken: {} }} }}",
        source->debug_string(), cached, taken);
  };
  auto ctx = query::exec::TaskContext::make_default();
  auto failed = replay->execute(0, ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot start");  // the node stays fresh
  EXPECT_EQ(replay->debug_string(), state("false", "false"));
  auto first = replay->execute(0, ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(replay->debug_string(), state("true", "false"));
  // The first half is drained before the second is asked for, so all its copies have to queue up;
  // the unbounded capacity allows that.
  const auto a = drain_texts(**first);
  auto second = replay->execute(0, ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(replay->debug_string(), state("false", "true"));
  const auto b = drain_texts(**second);
  // One failed start and one real run. The second replay adds none, since it takes the saved half.
  EXPECT_EQ(source->executions, 2);
  ASSERT_EQ(a.size(), 3U);
  ASSERT_EQ(b.size(), 3U);
  EXPECT_EQ(a[0], "0");
  EXPECT_EQ(b[0], "0");
  EXPECT_EQ(a[2], "2");
  EXPECT_EQ(b[2], "2");
  EXPECT_THAT(a[1], HasSubstr("bad row"));
  EXPECT_THAT(b[1], HasSubstr("Cloned error: "));
  auto third = replay->execute(0, ctx);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "ReplayExec can only be executed twice");
  // A rebuilt node would lose the half the first execution left for the second.
  auto rebuilt = replay->with_new_children({source});
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(), "not implemented");
  EXPECT_EQ(replay->fmt_as(query::exec::DisplayFormatType::kDefault), "Replay: capacity=Unbounded");
  EXPECT_EQ(replay->fmt_as(query::exec::DisplayFormatType::kTreeRender), "Replay\ncapacity=Unbounded");
}

// ---- strict batch size and one-shot nodes -------------------------------------------------------

TEST(StrictBatchSize, EveryBatchHasTheSizeButTheLast) {
  // The requested size, the row counts of the input batches, and the row counts expected to come
  // out.
  struct Case {
    uint64_t size;
    std::vector<int64_t> input;
    std::vector<int64_t> want;
  };
  // One more than the largest int64_t, so the sizes around it show whether a conversion to a
  // signed row count goes wrong.
  constexpr uint64_t k63 = uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {3, {2, 2, 2}, {3, 3}},
      {3, {7}, {3, 3, 1}},
      {3, {3, 0}, {3}},
      {3, {0, 0}, {}},
      {3, {1, 5, 1}, {3, 3, 1}},
      {0, {2}, {1, 1}},  // 0 is taken as 1
      {1, {2, 0, 1}, {1, 1, 1}},
      // No batch holds that many rows: every row comes out in the one last batch.
      {uint64_t{1} << 32, {2, 3}, {5}},
      {k63 - 1, {2, 3}, {5}},
      {k63, {2, 3}, {5}},
      {UINT64_MAX, {2, 0, 3}, {5}},
  };
  for (const auto& c : cases) {
    std::vector<RecordBatch> in;
    int64_t start = 0;
    // The start runs on over the batches: input {1, 5, 1} holds rows 0, 1 to 5 and 6. With size 3
    // they must come out as 0-2, 3-5 and 6.
    for (int64_t n : c.input) {
      in.push_back(batch_of(start, n));
      start += n;
    }
    auto s = strict_batch_size_stream(MemoryStream::make(schema_v(), in), c.size);
    std::vector<int64_t> sizes;
    std::vector<int64_t> all;
    // Bounded, so that a stream that never ends fails here rather than hangs.
    for (int k = 0; k < 16; ++k) {
      auto item = s->next();
      ASSERT_TRUE(item) << item.error().to_string();
      if (!*item) break;
      auto b = values(**item);
      sizes.push_back(static_cast<int64_t>(b.size()));
      all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.want) << "batch size " << c.size;
    // After the loop above start is the total number of rows, so 0 to start - 1 is the whole input
    // in order.
    std::vector<int64_t> order(static_cast<size_t>(start));
    std::iota(order.begin(), order.end(), 0);
    EXPECT_EQ(all, order);  // rows keep their order
  }
}

TEST(StrictBatchSize, InputErrorPassesAndBufferedRowsFollow) {
  std::vector<query::Result<RecordBatch>> items = {
      batch_of(0, 2), query::fail(query::QueryError::execution("mid")), batch_of(2, 2)};
  auto s = strict_batch_size_stream(std::make_unique<MemoryStream>(schema_v(), std::move(items)), 3);
  // Rows 0 and 1 were read before the error but do not fill a batch of 3, so the error comes out
  // first. They are kept, and row 2 then completes {0, 1, 2}.
  auto err = s->next();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "mid");
  EXPECT_EQ(drain(*s), (Batches{{0, 1, 2}, {3}}));
  // Built only to be printed; the empty stream inside is never run.
  StrictBatchSizeExec node(std::make_shared<OneShotExec>(MemoryStream::make(schema_v(), {})), 3);
  for (auto f : {query::exec::DisplayFormatType::kDefault, query::exec::DisplayFormatType::kVerbose,
                 query::exec::DisplayFormatType::kTreeRender}) {
    EXPECT_EQ(node.fmt_as(f), "StrictBatchSizeExec");
  }
}

// A child whose batches do not all hold its columns fails the stream with an external error,
// narrower after wider and wider after narrower, without reading a column a batch lacks.
TEST(StrictBatchSize, BatchesOfOtherColumnsFailTheStream) {
  auto two = arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true),
                                  arrow::Field("w", arrow::DataType::int64(), true)});
  auto wide = [&](int64_t start) {
    return *arrow::RecordBatch::make(
        two, {arrow::Int64Array::from({start}), arrow::Int64Array::from({start})});
  };
  const std::vector<std::pair<RecordBatch, RecordBatch>> orders = {{wide(0), batch_of(1, 1)},
                                                                   {batch_of(0, 1), wide(1)}};
  for (const auto& [first, second] : orders) {
    std::vector<query::Result<RecordBatch>> items = {first, second};
    // The stream declares the columns of the first batch, so the second is the odd one. Size 4 is
    // more than the two rows together, so the batches have to be joined and the mismatch shows at
    // the first pull.
    auto s = strict_batch_size_stream(
        std::make_unique<MemoryStream>(first.schema(), std::move(items)), 4);
    auto item = s->next();
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().kind(), query::QueryErrorKind::kExternal) << item.error().to_string();
    EXPECT_NE(item.error().to_string().find("cannot be joined"), std::string::npos)
        << item.error().to_string();
  }
}

TEST(OneShotExec, ExecutesOnceAndShowsWhenExhausted) {
  auto schema = arrow::Schema::make({arrow::Field("a", arrow::DataType::int64(), true),
                                     arrow::Field("b", arrow::DataType::int64(), true),
                                     arrow::Field("c", arrow::DataType::int64(), true)});
  OneShotExec node(MemoryStream::make(schema, {}));
  using F = query::exec::DisplayFormatType;
  EXPECT_EQ(node.fmt_as(F::kDefault), "OneShotStream: columns=[a,b,c]");
  EXPECT_EQ(node.fmt_as(F::kTreeRender), "OneShotStream\nexhausted=\ncolumns=[a,b,c]");
  auto ctx = query::exec::TaskContext::make_default();
  // The returned stream is dropped at once. Handing it out is what exhausts the node, whether or
  // not anything was read.
  ASSERT_TRUE(node.execute(0, ctx));
  EXPECT_EQ(node.fmt_as(F::kVerbose), "OneShotStream: EXHAUSTEDcolumns=[a,b,c]");
  EXPECT_FALSE(node.execute(0, ctx));
  OneShotExec empty(MemoryStream::make(arrow::Schema::make({}), {}));
  EXPECT_EQ(empty.fmt_as(F::kDefault), "OneShotStream: columns=[]");
  // Fields with empty names keep their places, first or not.
  struct Case { std::vector<std::string> names; const char* listed; };
  // The separator depends on a field's position, not on the text so far: {\"\", \"b\"} gives [,b].
  // A single unnamed column therefore prints as [], just like no columns at all.
  for (const Case& c : {Case{{"", "b"}, "[,b]"}, Case{{"", "", "c"}, "[,,c]"},
                        Case{{"a", "", "c"}, "[a,,c]"}, Case{{""}, "[]"}, Case{{"a", ""}, "[a,]"}}) {
    std::vector<arrow::Field> fields;
    for (const auto& n : c.names) fields.emplace_back(n, arrow::DataType::int64(), true);
    OneShotExec named(MemoryStream::make(arrow::Schema::make(fields), {}));
    EXPECT_EQ(named.fmt_as(F::kDefault), std::string("OneShotStream: columns=") + c.listed);
    EXPECT_EQ(named.fmt_as(F::kTreeRender),
              std::string("OneShotStream\nexhausted=\ncolumns=") + c.listed);
  }
}

// A stream of one batch that notes when it is dropped.
class NotingStream final : public query::exec::RecordBatchStream {
 public:
  // The flag is shared with the test, which reads it after the stream is gone.
  explicit NotingStream(std::shared_ptr<std::atomic<bool>> dropped) : dropped_(std::move(dropped)) {}
  ~NotingStream() override { dropped_->store(true); }
  arrow::SchemaRef schema() const override { return schema_v(); }
  query::Result<std::optional<RecordBatch>> next() override {
    // A successful result holding an empty optional is the end; a bare nullopt would not say as
    // clearly which layer is empty.
    if (done_) return std::optional<RecordBatch>();
    done_ = true;
    return std::optional<RecordBatch>(batch_of(0, 2));
  }

 private:
  std::shared_ptr<std::atomic<bool>> dropped_;
  bool done_ = false;
};

TEST(OneShotExec, NameAndSchemaHoldAfterTheStreamIsTaken) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto node = std::make_shared<OneShotExec>(std::make_unique<NotingStream>(dropped));
  const arrow::SchemaRef before = node->schema();
  EXPECT_EQ(node->name(), "OneShotExec");
  EXPECT_EQ(*before, *schema_v());
  EXPECT_EQ(node->properties().output_partitioning().partition_count(), 1);
  auto ctx = query::exec::TaskContext::make_default();
  auto stream = node->execute(0, ctx);
  ASSERT_TRUE(stream.has_value());
  // Taken out whole: the node no longer holds it.
  EXPECT_FALSE(dropped->load());
  EXPECT_EQ(node->name(), "OneShotExec");
  // Compares the references, where the check before execution compared contents: the node must
  // still answer with the schema it gave before its stream left.
  EXPECT_EQ(node->schema(), before);
  auto again = node->execute(0, ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().to_string(), HasSubstr("OneShotExec has already been executed"));
  // The stream taken out must outlive the node, so destroying the node may not set the flag.
  node.reset();
  EXPECT_FALSE(dropped->load());
  // Resets the stream pointer inside the result, not the result itself; this destroys the stream
  // and sets the flag.
  stream->reset();
  EXPECT_TRUE(dropped->load());
}

TEST(OneShotExec, DroppingAnUnexecutedNodeDropsItsStream) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto node = std::make_shared<OneShotExec>(std::make_unique<NotingStream>(dropped));
  EXPECT_FALSE(dropped->load());
  node.reset();
  EXPECT_TRUE(dropped->load());
}

TEST(OneShotExec, AOneItemStreamYieldsItsBatchThenEndsForGood) {
  OneShotExec node(MemoryStream::make(schema_v(), {batch_of(7, 3)}));
  auto stream = node.execute(0, query::exec::TaskContext::make_default());
  ASSERT_TRUE(stream.has_value());
  auto first = (*stream)->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->num_rows(), 3);
  // Pulled twice, because a stream that has ended must go on reporting the end.
  for (int poll = 0; poll < 2; ++poll) {
    auto after = (*stream)->next();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

}  // namespace
}  // namespace torvo::sql
