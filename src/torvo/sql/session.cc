#include "torvo/sql/session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/runtime/fork.h"
#include "torvo/sql/contains_tokens.h"
#include "torvo/sql/json_functions.h"
#include "torvo/sql/query_error.h"

namespace torvo::sql {
namespace {

using query::exec::SessionContext;

struct SessionCacheKey {
  uint64_t mem_pool_size;
  uint64_t max_temp_directory_size;
  std::optional<uint64_t> target_partition;
  bool spilling;
  bool operator==(const SessionCacheKey&) const = default;
};

struct CacheEntry {
  SessionCacheKey key;
  std::shared_ptr<SessionContext> session;
  // The task context of a query of the session's own batch size: a cached session's state is
  // never changed (every query of its key shares it), so neither is this.
  query::exec::TaskContextRef context;
  std::chrono::steady_clock::time_point last_used;
};

// A list searched from the front rather than a hashed map: it holds a handful of sessions (four
// unless the environment says otherwise), which a walk compares faster than a key is hashed, and
// the eviction of the least recently used walks the whole list anyway.
struct SessionCache {
  std::mutex mu;  // guards entries; held while a missing session is built
  std::vector<CacheEntry> entries;
};

SessionCache& session_cache() {
  static SessionCache* cache = new SessionCache();  // lives to the end of the process
  // A child forked while another thread built or dropped a session starts with none cached.
  static runtime::ForkRenewal renewal([] {
    if (!runtime::free_at_fork(cache->mu)) new (&cache->entries) std::vector<CacheEntry>;
  });
  return *cache;
}

// Set to any text, the empty one included; bytes that are no text count as unset.
bool spilling_bypassed() {
  const char* raw = std::getenv("TORVO_BYPASS_SPILLING");
  return raw != nullptr && base::is_valid_utf8(std::string_view(raw));
}

// Placeholders so that geospatial names plan and then say what is missing.
query::ScalarUDFRef geo_placeholder(std::string name) {
  return query::make_scalar_udf(
      name, {arrow::DataType::binary(), arrow::DataType::binary()}, arrow::DataType::boolean(),
      query::Volatility::kImmutable,
      [name](std::span<const query::ColumnarValue> args,
             int64_t rows) -> query::Result<query::ColumnarValue> {
        for (const auto& a : args) TRY(query::to_array(a, rows));
        return query::fail(query::QueryError::plan(
            "Function '" + name +
            "' requires the `geo` feature. Rebuild with `--features geo` to enable geospatial "
            "functions."));
      });
}

// The storage engine's own functions, beside the built-ins.
std::vector<query::ScalarUDFRef> torvo_functions() {
  std::vector<query::ScalarUDFRef> out{contains_tokens_udf()};
  for (auto& f : json_functions()) out.push_back(std::move(f));
  for (const char* name :
       {"st_intersects", "st_contains", "st_within", "st_touches", "st_crosses", "st_overlaps",
        "st_covers", "st_coveredby", "st_distance", "st_area", "st_length"}) {
    out.push_back(geo_placeholder(name));
  }
  return out;
}

// The query engine counts bytes, rows and partitions in signed types; the settings are unsigned.
// A value past the engine's range is taken as its largest value (no pool, file or batch can
// reach that far either), never cast into a negative one that would refuse every request.
template <class T>
T saturated(uint64_t value) {
  return static_cast<T>(
      std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<T>::max())));
}

std::shared_ptr<SessionContext> build_session(const PlanExecutionOptions& options, bool spilling) {
  query::exec::ConfigOptions config;
  if (options.target_partition)
    config.target_partitions = saturated<int>(*options.target_partition);
  query::exec::RuntimeEnvOptions env;
  if (spilling && !spilling_bypassed()) {
    const auto pool = resolve_mem_pool_size(options.mem_pool_size);
    const auto temp = resolve_max_temp_directory_size(options.max_temp_directory_size);
    env.memory_pool = std::make_shared<query::exec::FairSpillPool>(saturated<int64_t>(pool));
    env.disk_manager = query::exec::DiskManager::make_os_tmp(saturated<int64_t>(temp));
  }
  auto session = std::make_shared<SessionContext>(query::exec::SessionConfig(config),
                                                  query::exec::RuntimeEnv::make(env));
  session->register_udf_group(&torvo_functions);
  return session;
}

class SummaryReportingStream final : public query::exec::RecordBatchStream {
 public:
  SummaryReportingStream(query::exec::SendableRecordBatchStream inner,
                         query::exec::ExecutionPlanRef plan, PlanExecutionOptions options)
      : inner_(std::move(inner)),
        schema_(inner_->schema()),
        plan_(std::move(plan)),
        options_(std::move(options)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<query::exec::RecordBatch>> next() override {
    auto item = inner_->next();
    if (item && !*item && plan_) {
      auto plan = std::move(plan_);
      plan_.reset();
      // Gathered only for a caller that takes it: nothing else reads it.
      if (!options_.skip_summary && options_.summary_callback) {
        ExecutionSummary summary;
        collect_execution_summary(*plan, summary);
        (*options_.summary_callback)(summary);
      }
      options_.summary_callback.reset();
    }
    return item;
  }

 private:
  query::exec::SendableRecordBatchStream inner_;
  arrow::SchemaRef schema_;
  query::exec::ExecutionPlanRef plan_;  // taken when the summary is reported
  PlanExecutionOptions options_;
};

}  // namespace

uint64_t read_unsigned_env(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  std::string_view text(raw);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return fallback;
  }
  uint64_t value = 0;
  for (char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t resolve_mem_pool_size(std::optional<uint64_t> value) {
  return value ? *value : read_unsigned_env("TORVO_MEM_POOL_SIZE", 100ULL * 1024 * 1024);
}

uint64_t resolve_max_temp_directory_size(std::optional<uint64_t> value) {
  return value ? *value : read_unsigned_env("TORVO_MAX_TEMP_DIRECTORY_SIZE", 100ULL << 30);
}

size_t session_cache_size() {
  static const size_t size = read_unsigned_env("TORVO_SESSION_CACHE_SIZE", 4);
  return size;
}

namespace {

// The session of `options` and its task context, from the cache.
std::pair<std::shared_ptr<SessionContext>, query::exec::TaskContextRef> cached_session(
    const PlanExecutionOptions& options) {
  // A session that does not spill has no pool or temporary directory of its own, so their sizes
  // (and the environment that may give them) do not tell its sessions apart.
  const bool spilling = options.use_spilling && !spilling_bypassed();
  const SessionCacheKey key{
      spilling ? resolve_mem_pool_size(options.mem_pool_size) : 0,
      spilling ? resolve_max_temp_directory_size(options.max_temp_directory_size) : 0,
      options.target_partition, spilling};
  SessionCache& cache = session_cache();
  std::lock_guard lock(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  for (auto& e : cache.entries) {
    if (e.key == key) {
      e.last_used = now;
      return {e.session, e.context};
    }
  }
  const size_t capacity = session_cache_size();
  if (!cache.entries.empty() && cache.entries.size() >= capacity) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->last_used < oldest->last_used) oldest = it;
    }
    cache.entries.erase(oldest);
  }
  auto session = build_session(options, key.spilling);
  auto context = std::make_shared<const query::exec::TaskContext>(
      session->session_id(), session->state()->config(), session->state()->runtime_env());
  cache.entries.push_back({key, session, context, now});
  return {std::move(session), std::move(context)};
}

}  // namespace

std::shared_ptr<SessionContext> new_session_context(const PlanExecutionOptions& options) {
  return cached_session(options).first;
}

size_t cached_session_count() {
  SessionCache& cache = session_cache();
  std::lock_guard lock(cache.mu);
  return cache.entries.size();
}

Result<query::exec::SendableRecordBatchStream> execute_plan(query::exec::ExecutionPlanRef plan,
                                                            PlanExecutionOptions options) {
  auto [session, context] = cached_session(options);
  // The plans handed here are built to give one output stream; another is a fault of the code
  // that built it, said as such rather than ending the process.
  if (plan->output_partition_count() != 1) {
    return fail(TorvoError::internal("execute_plan expects a plan with one output partition"));
  }
  if (options.batch_size) {
    context = std::make_shared<const query::exec::TaskContext>(
        session->session_id(),
        session->state()->config().with_batch_size(saturated<int64_t>(*options.batch_size)),
        session->state()->runtime_env());
  }
  auto stream = plan->execute(0, context);
  if (!stream) return fail(from_query_error(stream.error()));
  return query::exec::SendableRecordBatchStream(std::make_unique<SummaryReportingStream>(
      std::move(*stream), std::move(plan), std::move(options)));
}

void collect_execution_summary(const query::exec::ExecutionPlan& plan, ExecutionSummary& summary) {
  if (auto metrics = plan.metrics()) {
    const auto field = [&](const std::string& name) -> uint64_t* {
      if (name == "iops") return &summary.iops;
      if (name == "requests") return &summary.requests;
      if (name == "bytes_read") return &summary.bytes_read;
      if (name == "indices_loaded") return &summary.indices_loaded;
      if (name == "parts_loaded") return &summary.parts_loaded;
      if (name == "index_comparisons") return &summary.index_comparisons;
      return nullptr;
    };
    for (const auto& m : metrics->iter()) {
      if (m->kind() != query::exec::MetricKind::kCount) continue;
      const auto v = static_cast<uint64_t>(m->value());
      if (uint64_t* f = field(m->name())) {
        *f += v;
      } else {
        summary.other_counts[m->name()] += v;
      }
    }
    for (const auto& m : metrics->iter()) {
      if (m->kind() != query::exec::MetricKind::kGauge) continue;
      const std::string name = m->name();
      if (name == "iops" || name == "requests" || name == "bytes_read") {
        *field(name) += static_cast<uint64_t>(m->value());
      }
    }
  }
  for (const auto& child : plan.children()) collect_execution_summary(*child, summary);
}

}  // namespace torvo::sql
