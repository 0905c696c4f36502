/*
 * Tests the session configuration, the memory pool and disk manager that refuse requests over a
 * limit, the session cache, the metric sets and the plan printer. Each test builds its own
 * objects, so none relies on state left by another. The refusal test goes furthest: it runs real
 * sort and join plans on a pool that is too small, then the sort on a larger one. Several
 * expectations depend on the steps before them, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/query/exec/filter_projection.h"
#include "platform/query/exec/hash_join.h"
#include "platform/query/exec/sort.h"
#include "platform/query/exec/test_util.h"

namespace query::exec {
namespace {

using namespace testing;

TEST(SessionConfig, Defaults) {
  SessionConfig c;
  EXPECT_EQ(c.options().default_schema, "public");
  EXPECT_EQ(c.options().default_null_ordering, "nulls_max");
  EXPECT_GE(c.target_partitions(), 1);  // 0 means the processor count
  // Each with_ call returns a changed copy. The calls here start again from c, which is why the
  // last check can still see the default batch size.
  EXPECT_EQ(c.with_target_partitions(3).target_partitions(), 3);
  EXPECT_EQ(c.with_batch_size(17).batch_size(), 17);
  EXPECT_EQ(c.batch_size(), 8192);  // copies do not change the original
}

TEST(FairSpillPool, SplitsWhatNonSpillingConsumersLeaveAmongSpillingOnes) {
  auto pool = std::make_shared<FairSpillPool>(1000);
  MemoryReservation fixed = MemoryConsumer("MergeInsert").register_with(pool);
  // Growing the non-spilling consumer first fixes what is left for the others: 1000 - 400 = 600.
  ASSERT_TRUE(fixed.try_grow(400).has_value());
  MemoryReservation s1 = MemoryConsumer("s1").with_can_spill(true).register_with(pool);
  MemoryReservation s2 = MemoryConsumer("s2").with_can_spill(true).register_with(pool);
  EXPECT_EQ(pool->num_spill(), 2);
  // Each spilling consumer may hold (1000 - 400) / 2 = 300.
  EXPECT_TRUE(s1.try_grow(300).has_value());
  // One unit over the share of 300 is refused, although 1000 - 400 - 300 = 300 units are still
  // free. The refusal must leave s2 unchanged, because the full 300 is granted just below.
  auto refused = s2.try_grow(301);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryErrorKind::kResourcesExhausted);
  // The message has to name the consumer that was refused, so that a failed query can be traced to
  // its operator.
  EXPECT_NE(refused.error().message().find("s2"), std::string::npos);
  EXPECT_TRUE(s2.try_grow(300).has_value());
  // Non-spilling consumers only get what is actually free.
  EXPECT_FALSE(fixed.try_grow(1).has_value());
  EXPECT_EQ(pool->reserved(), 1000);
  {
    MemoryReservation gone = std::move(s1);  // dropping returns everything
  }
  // 1000 less the 300 held by s1. Its registration goes as well, which lowers the number of
  // spilling consumers to one.
  EXPECT_EQ(pool->reserved(), 700);
  EXPECT_EQ(pool->num_spill(), 1);
  // Takes the 300 just returned, so fixed holds 700 and the pool is full at 1000. Shrinking by 100
  // then leaves 600 and 900.
  EXPECT_TRUE(fixed.try_grow(300).has_value());
  fixed.shrink(100);
  EXPECT_EQ(fixed.size(), 600);
  EXPECT_EQ(pool->reserved(), 900);
}

// A sort or join whose reservation is refused fails with ResourcesExhausted.
TEST(FairSpillPool, RefusalFailsSortAndJoinCleanly) {
  auto schema = int_schema({"a", "b"});
  std::mt19937_64 rng(1);
  // The same source feeds the sort and both sides of the join, as 5000 rows in batches of 500.
  auto input = source_rows(schema, {random_rows(rng, 5000, 2, 100, 0.1)}, 500);
  RuntimeEnvOptions options;
  options.memory_pool = std::make_shared<FairSpillPool>(16 * 1024);
  auto env = RuntimeEnv::make(options);
  auto ctx = SessionContext(SessionConfig(), env).task_ctx();
  auto a = column(schema, "a");
  EXEC_ASSIGN(auto sort, SortExec::make({{a}}, input));
  EXEC_ASSIGN(auto join,
              HashJoinExec::make(input, input, {{a, a}}, JoinType::kInner,
                                 PartitionMode::kCollectLeft, NullEquality::kNullEqualsNothing));
  // The explicit conversions give both elements one type, which the braced list needs because sort
  // and join point to different classes.
  for (ExecutionPlanRef plan : {ExecutionPlanRef(sort), ExecutionPlanRef(join)}) {
    auto r = collect(plan, ctx);
    ASSERT_FALSE(r.has_value()) << plan->name();
    EXPECT_EQ(r.error().kind(), QueryErrorKind::kResourcesExhausted) << r.error().to_string();
  }
  // Checked after both failures, so a reservation leaked by either plan would show up here.
  EXPECT_EQ(env->memory_pool()->reserved(), 0);  // everything given back
  // With room, the same plans run.
  options.memory_pool = std::make_shared<FairSpillPool>(64 << 20);
  auto roomy = SessionContext(SessionConfig(), RuntimeEnv::make(options)).task_ctx();
  EXEC_ASSIGN(auto sorted_rows, collect(sort, roomy));
  EXPECT_EQ(rows_of(sorted_rows).size(), 5000u);
}

TEST(DiskManager, TempFilesCountAgainstTheLimitAndGoAway) {
  auto dm = DiskManager::make_os_tmp(100);
  EXEC_ASSIGN(auto f, dm->create_tmp_file("sorting"));
  // A copy of the path, since f is reset before the path is looked up again.
  std::filesystem::path path = f->path();
  {
    // The inner scope closes the stream, so all 60 bytes have reached the file before its size is
    // measured.
    std::ofstream out(path, std::ios::binary);
    out << std::string(60, 'x');
  }
  ASSERT_TRUE(f->update_disk_usage().has_value());
  EXPECT_EQ(dm->used_disk_space(), 60);
  EXEC_ASSIGN(auto g, dm->create_tmp_file("sorting"));
  {
    std::ofstream out(g->path(), std::ios::binary);
    out << std::string(50, 'y');
  }
  // 60 + 50 = 110 exceeds the limit of 100. The 50 bytes are counted even though the update fails,
  // as the total of 50 after f is gone shows.
  auto over = g->update_disk_usage();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), QueryErrorKind::kResourcesExhausted);
  // Dropping the last reference deletes the file and takes its 60 bytes off the total.
  f.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(dm->used_disk_space(), 50);

  auto disabled = DiskManager::make_disabled();
  // A disabled manager can still be constructed. The error comes only when a file is requested,
  // and has the same kind as a full disk budget.
  auto r = disabled->create_tmp_file("sorting");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryErrorKind::kResourcesExhausted);
}

TEST(SessionCache, KeepsTheMostRecentlyUsedSessions) {
  SessionCache cache(2);
  int made = 0;
  // Counts its calls, so the test can tell a hit from a newly made session.
  auto make = [&] {
    ++made;
    return std::make_shared<SessionContext>();
  };
  auto a = cache.get_or_create("a", make);
  auto b = cache.get_or_create("b", make);
  EXPECT_EQ(cache.get_or_create("a", make), a);  // hit, and "a" becomes the most recent
  cache.get_or_create("c", make);                // evicts "b"
  EXPECT_EQ(made, 3);
  EXPECT_EQ(cache.get_or_create("a", make), a);
  // Creating "b" again evicts "c", as "a" was used just before. The local b keeps the old session
  // alive, so the new one cannot reuse its address and the pointer comparison is reliable.
  EXPECT_NE(cache.get_or_create("b", make), b);
  EXPECT_EQ(made, 4);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(Metrics, AggregateSortAndDisplay) {
  ExecutionPlanMetricsSet set;
  for (int p = 0; p < 2; ++p) {
    BaselineMetrics baseline(set, p);
    // Partition 0 records 10 rows and 1000 bytes, partition 1 records 11 and 2000. This gives the
    // 21 rows, 2 batches and 3000 bytes expected below.
    baseline.record_output(10 + p, 1000 * (p + 1));
    baseline.done();
    MetricBuilder(set, p).counter("rows_scanned")->add(5);
    // Gauges combine by maximum, so the peaks 100 and 200 show as 200, while the counters add up
    // to 5 + 5 = 10.
    MetricBuilder(set, p).gauge("peak")->set_max(100 * (p + 1));
  }
  MetricsSet m = set.clone_inner();
  EXPECT_EQ(m.output_rows(), 21);
  MetricsSet shown = m.aggregate_by_name().sorted_for_display().timestamps_removed();
  std::string text = shown.to_string();
  // The text is matched only at its start and end, because the elapsed time between them differs
  // from run to run.
  EXPECT_TRUE(text.starts_with("output_rows=21, output_batches=2, output_bytes=3000, "
                               "elapsed_compute="))
      << text;
  EXPECT_TRUE(text.ends_with("peak=200, rows_scanned=10")) << text;
  EXPECT_EQ(text.find("timestamp"), std::string::npos);
  // Uses m rather than shown, whose timestamps have been removed.
  for (const MetricRef& metric : m.iter()) {
    if (metric->kind() == MetricKind::kEndTimestamp) {
      EXPECT_GT(metric->value(), 0);
    }
  }
}

// Metrics are held by their set, many to an allocation: more than fit in one, mixed with one
// registered from outside, keep their order, and every reference (a stream's counter) stays
// good after the node's set is gone.
TEST(Metrics, OutliveTheirSetAndKeepTheirOrder) {
  std::vector<MetricRef> kept;
  MetricsSet cloned;
  {
    ExecutionPlanMetricsSet set;
    for (int i = 0; i < 30; ++i) {
      // Registered just before counter 13, so it takes position 13 and the later counters move up
      // by one.
      if (i == 13) set.register_metric(std::make_shared<Metric>(MetricKind::kGauge, "outside", 0));
      kept.push_back(MetricBuilder(set, i % 3)
                         .counter("c" + std::to_string(i) + std::string(20, 'x')));  // a long name
      kept.back()->add(i);
    }
    cloned = set.clone_inner();
  }
  ASSERT_EQ(cloned.iter().size(), 31u);
  // at walks the cloned set and i walks the counters. They agree up to 12; after the outside
  // metric, position 14 holds counter 13.
  for (size_t at = 0, i = 0; at < cloned.iter().size(); ++at) {
    const MetricRef& m = cloned.iter()[at];
    if (at == 13) {
      EXPECT_EQ(m->name(), "outside");
      continue;
    }
    // The clone refers to the same metric objects, so adding through kept is visible through m.
    EXPECT_EQ(m.get(), kept[i].get());
    EXPECT_EQ(m->name(), "c" + std::to_string(i) + std::string(20, 'x'));
    EXPECT_EQ(m->partition(), static_cast<int>(i % 3));
    kept[i]->add(1);
    EXPECT_EQ(m->value(), static_cast<int64_t>(i) + 1);
    ++i;
  }
  // Counter 29 started at 29 and gained 1 in the loop above.
  EXPECT_EQ(cloned.sum_by_name("c29" + std::string(20, 'x')), 30);
}

TEST(Display, ThreeFormats) {
  auto schema = int_schema({"a", "b"});
  auto input = source_rows(schema, {{{1, 2}}}, 1);
  EXEC_ASSIGN(
      auto filter,
      FilterExec::make(std::make_shared<CompareLiteral>(0, CompareLiteral::Op::kGt, 3), input));
  // The flags mean descending and not nulls first, printed as DESC NULLS LAST. The fetch of 10
  // makes the default format print TopK.
  EXEC_ASSIGN(auto sort, SortExec::make({{column(schema, "a"), true, false}}, filter, 10));
  auto limit = std::make_shared<GlobalLimitExec>(sort, 1, 10);
  EXPECT_EQ(display_plan(*limit, DisplayFormatType::kDefault),
            "GlobalLimitExec: skip=1, fetch=10\n"
            "  SortExec: TopK(fetch=10), expr=[a@0 DESC NULLS LAST], "
            "preserve_partitioning=[false]\n"
            "    FilterExec: #0 > 3\n"
            "      TestSourceExec: test\n");
  std::string tree = display_plan(*limit, DisplayFormatType::kTreeRender);
  // Each box is as wide as its longest line plus a space on either side: the 19 characters of the
  // sort key give a border of 21.
  EXPECT_EQ(tree,
            "┌─────────────────┐\n"
            "│ GlobalLimitExec │\n"
            "│ skip=1          │\n"
            "│ limit=10        │\n"
            "└─────────────────┘\n"
            "  │\n"
            "┌─────────────────────┐\n"
            "│ SortExec            │\n"
            "│ limit=10            │\n"
            "│ a@0 DESC NULLS LAST │\n"
            "└─────────────────────┘\n"
            "  │\n"
            "┌──────────────────┐\n"
            "│ FilterExec       │\n"
            "│ predicate=#0 > 3 │\n"
            "└──────────────────┘\n"
            "  │\n"
            "┌────────────────┐\n"
            "│ TestSourceExec │\n"
            "│ test           │\n"
            "└────────────────┘\n")
      << tree;
  EXPECT_EQ(limit->debug_string(), "GlobalLimitExec { skip=1, fetch=10 }");
}

}  // namespace
}  // namespace query::exec
