// Sessions of the query engine for the storage engine's plans, and plan execution.
//
//   PlanExecutionOptions opts;  opts.batch_size = 1024;  opts.summary_callback = ...;
//   SendableRecordBatchStream s = TRY(execute_plan(plan, opts));   // one output partition
//   ...pull to the end: the callback receives the I/O and index counters of every node
// Executions with equal options share one cached session (at most TORVO_SESSION_CACHE_SIZE,
// default 4, least recently used evicted); every session knows contains_tokens and the json_*
// functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/query/exec/plan.h"
#include "torvo/core/error.h"

namespace torvo::sql {

struct ExecutionSummary {
  std::map<std::string, uint64_t> other_counts;
  uint64_t iops = 0;
  uint64_t requests = 0;
  uint64_t bytes_read = 0;
  uint64_t indices_loaded = 0;
  uint64_t parts_loaded = 0;
  uint64_t index_comparisons = 0;
};

struct PlanExecutionOptions {
  std::optional<uint64_t> mem_pool_size;
  std::optional<uint64_t> max_temp_directory_size;
  std::optional<uint64_t> batch_size;
  std::optional<uint64_t> target_partition;  // 0: the engine's default
  std::shared_ptr<const std::function<void(const ExecutionSummary&)>> summary_callback;
  bool use_spilling = false;
  bool skip_summary = false;
};

// An unsigned setting: "+"? digits, within 64 bits; anything else (unset included) is `fallback`.
uint64_t read_unsigned_env(const char* name, uint64_t fallback);
uint64_t resolve_mem_pool_size(std::optional<uint64_t> value);            // TORVO_MEM_POOL_SIZE
uint64_t resolve_max_temp_directory_size(std::optional<uint64_t> value);  // TORVO_MAX_TEMP_...
// TORVO_SESSION_CACHE_SIZE, read once per process.
size_t session_cache_size();

std::shared_ptr<query::exec::SessionContext> new_session_context(const PlanExecutionOptions& options);
// Sessions built so far that are still cached (for tests and diagnostics).
size_t cached_session_count();

// Runs partition 0 of a one-partition plan in the options' session.
Result<query::exec::SendableRecordBatchStream> execute_plan(query::exec::ExecutionPlanRef plan,
                                                            PlanExecutionOptions options);
// Adds the named counters (and the iops/requests/bytes_read gauges) of every node.
void collect_execution_summary(const query::exec::ExecutionPlan& plan, ExecutionSummary& summary);

}  // namespace torvo::sql
