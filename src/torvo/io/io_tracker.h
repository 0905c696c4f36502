// IoStats / IOTracker: the running I/O totals of one store, shared by the store handle, its
// statistics wrapper and the local readers and writers made from it. Updates and renderings go
// through one lock; an operation count and its byte count always move together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace torvo::io {

struct IoStats {
  std::uint64_t read_iops = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t write_iops = 0;
  std::uint64_t written_bytes = 0;

  std::string debug_string() const;
  friend bool operator==(const IoStats&, const IoStats&) = default;
};

// Copies share one record.
class IOTracker {
 public:
  IOTracker() : state_(std::make_shared<State>()) {}

  void record_read(std::uint64_t bytes) {
    std::lock_guard lock(state_->mu);
    state_->stats.read_iops += 1;
    state_->stats.read_bytes += bytes;
  }
  void record_write(std::uint64_t bytes) {
    std::lock_guard lock(state_->mu);
    state_->stats.write_iops += 1;
    state_->stats.written_bytes += bytes;
  }
  IoStats stats() const {
    std::lock_guard lock(state_->mu);
    return state_->stats;
  }
  // Never waits for the lock: shows a placeholder while it is held.
  std::string debug_string() const;
  bool same_record(const IOTracker& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mu;  // leaf lock, held for two additions at most
    IoStats stats;
  };
  std::shared_ptr<State> state_;
};

}  // namespace torvo::io
