/*
 * Checks reading of settings, session sharing and plan execution from the outside, by comparing
 * session pointers and by running tiny in-memory plans. The cache of sessions belongs to the
 * process, so tests here can meet sessions built by earlier ones; they compare identities and
 * bounds rather than exact cache counts. MetricsExec is the probe: it sits above a one-shot leaf,
 * notes the batch size and session id of the task context it is executed with, and records the
 * metrics it was given. Settings passed through environment variables are unset again once used,
 * because a leftover value would change the sessions of later tests.
 */
#include "torvo/sql/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/arrow/builder.h"
#include "platform/query/exec/basic_nodes.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/planner.h"

namespace torvo::sql {
namespace {

using query::exec::RecordBatch;

// The expected result for one raw value of the variable, read with 4 as the fallback.
struct EnvCase {
  const char* value;  // nullptr: unset
  uint64_t want;
};

TEST(ReadUnsignedEnv, MalformedValuesGiveTheDefault) {
  // The fallback 4 differs from the parsed results 12 and 0, so a fallback can't pass for a parse.
  // The last two values straddle the 64-bit limit: 2^64 - 1 is accepted, while one more overflows
  // and gives 4.
  const std::vector<EnvCase> cases = {
      {nullptr, 4}, {"", 4}, {"abc", 4}, {"-3", 4}, {"7 ", 4}, {"+", 4}, {"1GB", 4},
      {"+12", 12}, {"0", 0}, {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 4}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("TORVO_TEST_UNSIGNED", c.value, 1);
    } else {
      ::unsetenv("TORVO_TEST_UNSIGNED");
    }
    // A null pointer must not be streamed as a C string, hence the label for the unset case.
    EXPECT_EQ(read_unsigned_env("TORVO_TEST_UNSIGNED", 4), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("TORVO_TEST_UNSIGNED");
}

// Equality here is pointer equality: two calls share a session when they return the same object.
TEST(NewSessionContext, EqualOptionsShareOneSessionAndTheLeastRecentlyUsedIsEvicted) {
  PlanExecutionOptions plain;
  PlanExecutionOptions with_batch = plain;
  with_batch.batch_size = 1024;
  // The batch size and skip_summary apply to a run, not to a session, so setting them must not
  // lead to a second session.
  with_batch.skip_summary = true;
  EXPECT_EQ(new_session_context(plain), new_session_context(with_batch));
  PlanExecutionOptions resolved = plain;
  // Spelling out the value that an unset option resolves to must find the same session as leaving
  // it unset.
  resolved.mem_pool_size = resolve_mem_pool_size(std::nullopt);
  EXPECT_EQ(new_session_context(plain), new_session_context(resolved));
  PlanExecutionOptions zero_partitions = plain;
  // An explicit 0 asks for the engine's default partition count, yet it is a different key from an
  // unset option.
  zero_partitions.target_partition = 0;
  EXPECT_NE(new_session_context(plain), new_session_context(zero_partitions));

  // Five distinct keys through a cache of four: the oldest goes.
  auto first = new_session_context(plain);
  // With the plain session that makes five keys. Plain was used last before the loop, so
  // partitions 1 to 3 fill the remaining places of a cache of four and partition 4 pushes plain
  // out.
  for (uint64_t p = 1; p <= 4; ++p) {
    PlanExecutionOptions o;
    o.target_partition = p;
    new_session_context(o);
  }
  EXPECT_LE(cached_session_count(), session_cache_size());
  // Holding `first` keeps the evicted session alive, so the rebuilt one cannot be allocated at the
  // same address and the comparison is meaningful.
  EXPECT_NE(new_session_context(plain), first);
}

TEST(NewSessionContext, RegistersTheEngineFunctions) {
  auto session = new_session_context(PlanExecutionOptions{});
  const auto& registry = session->state()->function_registry();
  for (const char* name : {"contains_tokens", "json_extract", "json_extract_with_type", "json_exists",
                           "json_get", "json_get_string", "json_get_int", "json_get_float",
                           "json_get_bool", "json_array_contains", "json_array_length", "st_area"}) {
    EXPECT_NE(registry.scalar(name), nullptr) << name;
  }
  // The lookup succeeds and only the call fails: the name is registered, and invoking it explains
  // which build feature is needed.
  auto st = registry.scalar("st_within");
  auto r = st->invoke(std::vector<query::ColumnarValue>{query::ScalarValue::binary("a"),
                                                        query::ScalarValue::binary("b")},
                      1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Function 'st_within' requires the `geo` feature. Rebuild with `--features geo` to "
            "enable geospatial functions.");
}

// One static schema serves all batches and streams of these tests, so they agree on it by
// construction.
arrow::SchemaRef schema_v() {
  static const auto s = arrow::Schema::make({arrow::Field("v", arrow::DataType::int64(), true)});
  return s;
}

// A batch of n rows holding 0 to n - 1; make_unchecked leaves it to this function that the column
// matches the schema and the row count.
RecordBatch batch_of(int64_t n) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) b.append(i);
  return RecordBatch::make_unchecked(schema_v(), {*b.finish()}, n);
}

// A leaf over a OneShotExec that records named metrics when it runs.
class MetricsExec final : public query::exec::ExecutionPlan {
 public:
  // Each tuple is (is a gauge, metric name, value); false makes a counter.
  MetricsExec(query::exec::ExecutionPlanRef input, std::vector<std::tuple<bool, std::string, int64_t>> metrics)
      : input_(std::move(input)), metrics_spec_(std::move(metrics)) {}
  std::string fmt_as(query::exec::DisplayFormatType) const override { return "MetricsExec"; }
  std::string_view name() const override { return "MetricsExec"; }
  const query::exec::PlanProperties& properties() const override { return input_->properties(); }
  std::vector<query::exec::ExecutionPlanRef> children() const override { return {input_}; }
  query::Result<query::exec::ExecutionPlanRef> with_new_children(
      std::vector<query::exec::ExecutionPlanRef>) const override {
    // The node returns itself and ignores the children offered, so the tests keep looking at the
    // very object that runs. shared_from_this needs the node to be owned by a shared_ptr, hence
    // make_shared throughout.
    return shared_from_this();
  }
  query::Result<query::exec::SendableRecordBatchStream> execute(
      int partition, const query::exec::TaskContextRef& ctx) const override {
    // The context is noted before the input is executed, so the fields are filled even when the
    // input then refuses to run.
    seen_batch_size = ctx->batch_size();
    seen_session_id = ctx->session_id();
    query::exec::MetricBuilder b(metrics_, partition);
    // Metrics are added when the node is executed, not while batches are pulled, so they are
    // complete before the first batch is read.
    for (const auto& [gauge, name, value] : metrics_spec_) (gauge ? b.gauge(name) : b.counter(name))->add(value);
    return input_->execute(partition, ctx);
  }
  std::optional<query::exec::MetricsSet> metrics() const override { return metrics_.clone_inner(); }
  // Mutable because execute is const; they hold what the latest execution saw.
  mutable int64_t seen_batch_size = 0;
  mutable std::string seen_session_id;

 private:
  query::exec::ExecutionPlanRef input_;
  std::vector<std::tuple<bool, std::string, int64_t>> metrics_spec_;
  query::exec::ExecutionPlanMetricsSet metrics_;
};

TEST(ExecutePlan, ReportsTheSummaryOnceAtTheEnd) {
  auto leaf = std::make_shared<OneShotExec>(query::exec::MemoryStream::make(schema_v(), {batch_of(3)}));
  auto inner = std::make_shared<MetricsExec>(
      leaf, std::vector<std::tuple<bool, std::string, int64_t>>{{false, "iops", 3}, {false, "custom", 2}, {true, "custom_gauge", 9}});
  auto outer = std::make_shared<MetricsExec>(
      inner, std::vector<std::tuple<bool, std::string, int64_t>>{{true, "iops", 5}, {false, "bytes_read", 7}});
  // The callback captures these by reference, so they must outlive the stream that calls it.
  int calls = 0;
  ExecutionSummary got;
  PlanExecutionOptions options;
  options.batch_size = 1024;
  options.summary_callback = std::make_shared<const std::function<void(const ExecutionSummary&)>>(
      [&](const ExecutionSummary& s) {
        ++calls;
        got = s;
      });
  auto stream = execute_plan(outer, options);
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(outer->seen_batch_size, 1024);
  auto first = (*stream)->next();
  ASSERT_TRUE(first && *first);
  // The first pull returned the only batch, and the end has not been seen yet, so no summary is
  // due.
  EXPECT_EQ(calls, 0);
  // The first of these pulls reaches the end and triggers the callback; the other two check that
  // pulling past the end does not report again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*stream)->next());
  EXPECT_EQ(calls, 1);
  // The iops counter of the inner node (3) and the iops gauge of the outer one (5) add up to 8. Of
  // the other names, the counter "custom" is kept and the gauge "custom_gauge" is left out.
  EXPECT_EQ(got.iops, 8U);
  EXPECT_EQ(got.bytes_read, 7U);
  EXPECT_EQ(got.other_counts, (std::map<std::string, uint64_t>{{"custom", 2}}));

  auto again = execute_plan(outer, options);
  ASSERT_FALSE(again);  // the one-shot leaf is exhausted
  EXPECT_THAT(again.error().to_string(), ::testing::HasSubstr("OneShotExec has already been executed"));
}

TEST(ExecutePlan, SkipSummaryNeverCalls) {
  auto leaf = std::make_shared<OneShotExec>(query::exec::MemoryStream::make(schema_v(), {batch_of(1)}));
  int calls = 0;
  PlanExecutionOptions options;
  options.skip_summary = true;
  options.summary_callback = std::make_shared<const std::function<void(const ExecutionSummary&)>>(
      [&](const ExecutionSummary&) { ++calls; });
  auto stream = execute_plan(leaf, options);
  ASSERT_TRUE(stream);
  // A summary is due only at the end of the stream, so the zero below proves something only after
  // a full drain.
  while (true) {
    auto item = (*stream)->next();
    ASSERT_TRUE(item);
    if (!*item) break;
  }
  EXPECT_EQ(calls, 0);
}

// Each run's task context is its session's, with the run's own batch size when it gives one;
// a run with its own batch size leaves the next run's context as the session's.
TEST(ExecutePlan, TaskContextsAreTheSessionsWithTheRunsBatchSize) {
  // Unset sizes alternate with 7 and 3, so a run's own batch size that stuck to the shared session
  // would show up in the next unset run.
  for (const std::optional<uint64_t> batch :
       {std::optional<uint64_t>(), std::optional<uint64_t>(7), std::optional<uint64_t>(),
        std::optional<uint64_t>(3)}) {
    for (std::optional<uint64_t> partitions :
         {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
      PlanExecutionOptions options;
      options.batch_size = batch;
      options.target_partition = partitions;
      auto leaf =
          std::make_shared<OneShotExec>(query::exec::MemoryStream::make(schema_v(), {batch_of(1)}));
      auto plan = std::make_shared<MetricsExec>(
          leaf, std::vector<std::tuple<bool, std::string, int64_t>>{});
      ASSERT_TRUE(execute_plan(plan, options));
      // Asking again with the same options returns the cached session the run used, which gives
      // the id to compare with.
      auto session = new_session_context(options);
      EXPECT_EQ(plan->seen_session_id, session->session_id());
      EXPECT_EQ(plan->seen_batch_size,
                batch ? static_cast<int64_t>(*batch) : session->state()->config().batch_size());
    }
  }
}

// The pool and temporary directory sizes tell sessions apart only when they spill: a session
// that does not spill is the same one whatever the environment says of them.
TEST(NewSessionContext, OnlySpillingSessionsFollowTheSpillSizes) {
  PlanExecutionOptions plain;
  PlanExecutionOptions spilling;
  spilling.use_spilling = true;
  ::setenv("TORVO_MEM_POOL_SIZE", "1048576", 1);
  // Both sessions stay referenced to the end of the test, so an unequal pointer later really means
  // another session.
  auto plain_first = new_session_context(plain);
  auto spilling_first = new_session_context(spilling);
  ::setenv("TORVO_MEM_POOL_SIZE", "2097152", 1);
  EXPECT_EQ(new_session_context(plain), plain_first);
  EXPECT_NE(new_session_context(spilling), spilling_first);
  ::unsetenv("TORVO_MEM_POOL_SIZE");
  PlanExecutionOptions plain_sized = plain;
  plain_sized.max_temp_directory_size = 1 << 20;
  EXPECT_EQ(new_session_context(plain_sized), new_session_context(plain));
  PlanExecutionOptions spilling_sized = spilling;
  spilling_sized.max_temp_directory_size = 1 << 20;
  EXPECT_NE(new_session_context(spilling_sized), new_session_context(spilling));
}

// The unsigned settings at the edges of the engine's signed counts: a value past the engine's
// range is its largest one, never a negative pool that refuses every request nor a partition
// count cut to its low bits.
TEST(NewSessionContext, SettingsAtTheirEdgesAreTakenOrSaturated) {
  // Values on both sides of the signed 32-bit and 64-bit limits. Cut to 32 bits, 2^32 + 1 and 2^32
  // + 3 would turn into the believable counts 1 and 3, and 2^32 into 0.
  const uint64_t edges[] = {0,          1,           (1ull << 31) - 1, 1ull << 31,
                            1ull << 32, (1ull << 32) + 1, (1ull << 32) + 3, (1ull << 63) - 1,
                            1ull << 63, UINT64_MAX};
  const query::exec::MemoryConsumer consumer("edge");
  for (uint64_t v : edges) {
    SCOPED_TRACE(v);
    // The expected size in bytes: 2^63 and UINT64_MAX both become INT64_MAX, smaller values stay
    // as they are.
    const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
    for (bool from_env : {false, true}) {
      PlanExecutionOptions options;
      options.use_spilling = true;
      if (from_env) {
        ::setenv("TORVO_MEM_POOL_SIZE", std::to_string(v).c_str(), 1);
        ::setenv("TORVO_MAX_TEMP_DIRECTORY_SIZE", std::to_string(v).c_str(), 1);
      } else {
        options.mem_pool_size = v;
        options.max_temp_directory_size = v;
      }
      // The variables are read while the session is built, so they can be unset right after this
      // call.
      auto session = new_session_context(options);
      ::unsetenv("TORVO_MEM_POOL_SIZE");
      ::unsetenv("TORVO_MAX_TEMP_DIRECTORY_SIZE");
      const auto& env = session->state()->runtime_env();
      auto* pool = dynamic_cast<query::exec::FairSpillPool*>(env->memory_pool().get());
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(pool->pool_size(), bytes);
      EXPECT_EQ(env->disk_manager()->max_temp_directory_size(), bytes);
      // A request of 1 MiB is granted by every pool that large.
      const bool granted = pool->try_grow(consumer, 0, 1 << 20).has_value();
      EXPECT_EQ(granted, v >= (1u << 20));
      // The pool belongs to a cached session that a later round may get again, so the reservation
      // is handed back.
      if (granted) pool->shrink(consumer, 1 << 20);
    }
    PlanExecutionOptions partitions;
    partitions.target_partition = v;
    const auto& config = new_session_context(partitions)->state()->config();
    if (v == 0) {
      EXPECT_EQ(config.target_partitions(), query::exec::SessionConfig().target_partitions());
    } else {
      // Partition counts are an int: 2^31 - 1 passes unchanged, and 2^31 and above become INT_MAX.
      EXPECT_EQ(config.target_partitions(), static_cast<int>(std::min<uint64_t>(v, INT_MAX)));
    }
    // A run's batch size reaches its task context whole or as the largest one (0 rows as 1).
    PlanExecutionOptions batch;
    batch.batch_size = v;
    auto leaf =
        std::make_shared<OneShotExec>(query::exec::MemoryStream::make(schema_v(), {batch_of(1)}));
    auto plan =
        std::make_shared<MetricsExec>(leaf, std::vector<std::tuple<bool, std::string, int64_t>>{});
    ASSERT_TRUE(execute_plan(plan, batch));
    // For v = 0 the task context sees 1 row; for UINT64_MAX it sees INT64_MAX.
    EXPECT_EQ(plan->seen_batch_size, std::max<int64_t>(bytes, 1));
  }
}

// Any text in TORVO_BYPASS_SPILLING, the empty one included, turns spilling off; bytes that are
// no text count as an unset variable.
TEST(NewSessionContext, SpillingIsBypassedByAnyTextOnly) {
  PlanExecutionOptions plain;
  PlanExecutionOptions spilling;
  spilling.use_spilling = true;
  struct Case {
    const char* value;
    bool bypassed;
  };
  // "0" still bypasses, since the variable's presence as text counts and not its meaning. The last
  // value is not valid UTF-8.
  for (const Case& c : {Case{"", true}, Case{"0", true}, Case{"\xff\xfe", false}}) {
    ::setenv("TORVO_BYPASS_SPILLING", c.value, 1);
    auto unspilled = new_session_context(plain);
    // A bypassed spilling request must land on the very session of the non-spilling options.
    EXPECT_EQ(new_session_context(spilling) == unspilled, c.bypassed) << c.value;
  }
  ::unsetenv("TORVO_BYPASS_SPILLING");
}

}  // namespace
}  // namespace torvo::sql
