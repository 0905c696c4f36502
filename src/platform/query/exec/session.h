// Sessions, configuration and the runtime environment of query execution: memory pools with
// named reservations, the temporary-file manager, and the task context handed to every stream.
//
//   auto pool = std::make_shared<FairSpillPool>(64 << 20);
//   MemoryReservation r =
//   MemoryConsumer("ExternalSorter").with_can_spill(true).register_with(pool);
//   TRY(r.try_grow(bytes));       // ResourcesExhausted when the pool refuses
//   auto env = RuntimeEnv::make(RuntimeEnvOptions{.memory_pool = pool});
//   auto ctx = SessionContext(SessionConfig().with_batch_size(1024), env).task_ctx();
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/query/error.h"
#include "platform/query/logical/functions.h"
#include "platform/runtime/thread_pool.h"

namespace query::exec {

// ---- Configuration ----

struct ConfigOptions {
  std::string default_catalog = "query";
  std::string default_schema = "public";
  std::string default_null_ordering = "nulls_max";
  // 0 means the number of processors.
  int target_partitions = 0;
  int64_t batch_size = 8192;
};

class SessionConfig {
 public:
  SessionConfig() = default;
  explicit SessionConfig(ConfigOptions options) : options_(std::move(options)) {}
  const ConfigOptions& options() const { return options_; }
  ConfigOptions& options_mut() { return options_; }
  int target_partitions() const;
  int64_t batch_size() const { return options_.batch_size; }
  SessionConfig with_batch_size(int64_t n) const;
  SessionConfig with_target_partitions(int n) const;

 private:
  ConfigOptions options_;
};

// ---- Memory ----

class MemoryReservation;

class MemoryConsumer {
 public:
  explicit MemoryConsumer(std::string name) : name_(std::move(name)) {}
  MemoryConsumer with_can_spill(bool can_spill) const {
    MemoryConsumer c = *this;
    c.can_spill_ = can_spill;
    return c;
  }
  const std::string& name() const { return name_; }
  bool can_spill() const { return can_spill_; }
  MemoryReservation register_with(const std::shared_ptr<class MemoryPool>& pool) const;

 private:
  std::string name_;
  bool can_spill_ = false;
};

// A pool decides whether a reservation may grow. Every method is safe from any thread.
class MemoryPool {
 public:
  virtual ~MemoryPool() = default;
  virtual void register_consumer(const MemoryConsumer& c) = 0;
  virtual void unregister_consumer(const MemoryConsumer& c) = 0;
  // `current` is the reservation's size before growing.
  virtual Result<void> try_grow(const MemoryConsumer& c, int64_t current, int64_t additional) = 0;
  virtual void grow(const MemoryConsumer& c, int64_t additional) = 0;
  virtual void shrink(const MemoryConsumer& c, int64_t bytes) = 0;
  virtual int64_t reserved() const = 0;
  virtual std::string name() const = 0;
};

class UnboundedMemoryPool final : public MemoryPool {
 public:
  void register_consumer(const MemoryConsumer&) override {}
  void unregister_consumer(const MemoryConsumer&) override {}
  Result<void> try_grow(const MemoryConsumer& c, int64_t current, int64_t additional) override;
  void grow(const MemoryConsumer& c, int64_t additional) override;
  void shrink(const MemoryConsumer& c, int64_t bytes) override;
  int64_t reserved() const override;
  std::string name() const override { return "unbounded"; }

 private:
  mutable std::mutex mu_;
  int64_t used_ = 0;  // guarded by mu_
};

// A pool of `size` bytes shared fairly among spilling consumers. Consumers that cannot spill
// take what is free; each of the k spilling consumers may hold up to (size - unspillable) / k.
class FairSpillPool final : public MemoryPool {
 public:
  explicit FairSpillPool(int64_t size) : size_(size) {}
  void register_consumer(const MemoryConsumer& c) override;
  void unregister_consumer(const MemoryConsumer& c) override;
  Result<void> try_grow(const MemoryConsumer& c, int64_t current, int64_t additional) override;
  void grow(const MemoryConsumer& c, int64_t additional) override;
  void shrink(const MemoryConsumer& c, int64_t bytes) override;
  int64_t reserved() const override;
  std::string name() const override { return "fair"; }
  int64_t pool_size() const { return size_; }
  int num_spill() const;

 private:
  const int64_t size_;
  mutable std::mutex mu_;  // guards the three counters
  int num_spill_ = 0;
  int64_t spillable_ = 0;
  int64_t unspillable_ = 0;
};

// Bytes held by one consumer; returns everything to the pool when destroyed.
class MemoryReservation {
 public:
  MemoryReservation(MemoryConsumer consumer, std::shared_ptr<MemoryPool> pool);
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();

  int64_t size() const { return size_; }
  const MemoryConsumer& consumer() const { return consumer_; }
  Result<void> try_grow(int64_t bytes);
  // Grows or shrinks to exactly `bytes`.
  Result<void> try_resize(int64_t bytes);
  void grow(int64_t bytes);
  void shrink(int64_t bytes);
  void free();

 private:
  void release();
  MemoryConsumer consumer_;
  std::shared_ptr<MemoryPool> pool_;
  int64_t size_ = 0;
};

// ---- Temporary files ----

class DiskManager;

// A file removed when the last handle goes; its size counts against the manager's limit.
class TempFile {
 public:
  TempFile(std::filesystem::path path, std::shared_ptr<DiskManager> manager)
      : path_(std::move(path)), manager_(std::move(manager)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Records the file's current size; fails when the total of all temp files passes the limit.
  Result<void> update_disk_usage();
  int64_t current_size() const { return size_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<DiskManager> manager_;
  int64_t size_ = 0;
};

class DiskManager : public std::enable_shared_from_this<DiskManager> {
 public:
  static constexpr int64_t kDefaultMaxTempDirectorySize = int64_t{100} << 30;
  // Files go in a fresh directory under the OS temp directory, created on first use.
  static std::shared_ptr<DiskManager> make_os_tmp(
      int64_t max_temp_directory_size = kDefaultMaxTempDirectorySize);
  static std::shared_ptr<DiskManager> make_disabled();
  ~DiskManager();

  bool tmp_files_enabled() const { return enabled_; }
  int64_t max_temp_directory_size() const { return max_size_; }
  int64_t used_disk_space() const;
  Result<std::shared_ptr<TempFile>> create_tmp_file(std::string_view purpose);

 private:
  friend class TempFile;
  DiskManager(bool enabled, int64_t max_size) : enabled_(enabled), max_size_(max_size) {}
  Result<void> adjust(int64_t delta);
  bool enabled_;
  int64_t max_size_;
  mutable std::mutex mu_;  // guards the fields below
  std::filesystem::path dir_;
  int64_t used_ = 0;
  uint64_t next_id_ = 0;
};

// ---- Runtime environment, session, task context ----

struct RuntimeEnvOptions {
  std::shared_ptr<MemoryPool> memory_pool;    // unbounded when null
  std::shared_ptr<DiskManager> disk_manager;  // OS temp dir when null
  // When null: the blocking pool of the caller's runtime context, else the shared execution pool.
  std::shared_ptr<runtime::ThreadPool> pool;
};

class RuntimeEnv {
 public:
  static std::shared_ptr<RuntimeEnv> make(RuntimeEnvOptions options = {});
  const std::shared_ptr<MemoryPool>& memory_pool() const { return memory_pool_; }
  const std::shared_ptr<DiskManager>& disk_manager() const { return disk_manager_; }
  // Where concurrently executed partitions run.
  runtime::ThreadPool& pool() const;

 private:
  std::shared_ptr<MemoryPool> memory_pool_;
  std::shared_ptr<DiskManager> disk_manager_;
  std::shared_ptr<runtime::ThreadPool> pool_;  // null: chosen per call, see RuntimeEnvOptions
};

class TaskContext {
 public:
  TaskContext(std::string session_id, SessionConfig config, std::shared_ptr<RuntimeEnv> env)
      : session_id_(std::move(session_id)), config_(std::move(config)), env_(std::move(env)) {}
  static std::shared_ptr<TaskContext> make_default();
  const std::string& session_id() const { return session_id_; }
  const SessionConfig& session_config() const { return config_; }
  int64_t batch_size() const { return config_.batch_size(); }
  const std::shared_ptr<RuntimeEnv>& runtime_env() const { return env_; }
  const std::shared_ptr<MemoryPool>& memory_pool() const { return env_->memory_pool(); }

 private:
  std::string session_id_;
  SessionConfig config_;
  std::shared_ptr<RuntimeEnv> env_;
};
using TaskContextRef = std::shared_ptr<const TaskContext>;

// A planner of SQL syntax into expressions that a session carries for its users. The engine's own
// conversion needs none, so a session starts with none; the handles travel with copies of the
// state.
class ExprPlanner {
 public:
  virtual ~ExprPlanner() = default;
  virtual std::string_view name() const = 0;
};
using ExprPlannerRef = std::shared_ptr<const ExprPlanner>;

// Configuration, runtime and registries of one session. Copies are independent (the runtime env
// and registered functions are shared handles); a copy keeps the session id. Not synchronized:
// register functions before the state is shared between threads.
class SessionState {
 public:
  SessionState(SessionConfig config, std::shared_ptr<RuntimeEnv> env);
  const std::string& session_id() const { return session_id_; }
  const SessionConfig& config() const { return config_; }
  SessionConfig& config_mut() { return config_; }
  const std::shared_ptr<RuntimeEnv>& runtime_env() const { return env_; }
  TaskContextRef task_ctx() const;
  // Built-in scalar functions plus those registered here; a registration replaces a function of
  // the same name.
  const FunctionRegistry& function_registry() const { return functions_; }
  void register_udf(ScalarUDFRef f) { functions_.register_scalar(std::move(f)); }
  // The functions `make` returns, made when a query first looks one of them up.
  void register_udf_group(FunctionRegistry::ScalarGroup make) { functions_.register_group(make); }
  const std::vector<ExprPlannerRef>& expr_planners() const { return expr_planners_; }
  void register_expr_planner(ExprPlannerRef p) { expr_planners_.push_back(std::move(p)); }

 private:
  std::string session_id_;
  SessionConfig config_;
  std::shared_ptr<RuntimeEnv> env_;
  FunctionRegistry functions_;
  std::vector<ExprPlannerRef> expr_planners_;
};

class SessionContext {
 public:
  SessionContext() : SessionContext(SessionConfig(), RuntimeEnv::make()) {}
  SessionContext(SessionConfig config, std::shared_ptr<RuntimeEnv> env)
      : state_(std::make_shared<SessionState>(std::move(config), std::move(env))) {}
  const std::shared_ptr<SessionState>& state() const { return state_; }
  const std::string& session_id() const { return state_->session_id(); }
  TaskContextRef task_ctx() const { return state_->task_ctx(); }
  // Changes the shared state: call before the context is used from several threads.
  void register_udf(ScalarUDFRef f) { state_->register_udf(std::move(f)); }
  void register_udf_group(FunctionRegistry::ScalarGroup make) { state_->register_udf_group(make); }

 private:
  std::shared_ptr<SessionState> state_;
};

// Keeps the most recently used sessions by key, so that repeated work with the same settings
// reuses one session (and its pool and registries).
class SessionCache {
 public:
  static constexpr size_t kDefaultCapacity = 4;
  explicit SessionCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  std::shared_ptr<SessionContext> get_or_create(
      const std::string& key, const std::function<std::shared_ptr<SessionContext>()>& make);
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;                                                       // guards entries_
  std::list<std::pair<std::string, std::shared_ptr<SessionContext>>> entries_;  // MRU first
};

}  // namespace query::exec
