// IoStats / IOTracker: the running I/O totals of one store, shared by the store handle, its
// statistics wrapper and the local readers and writers made from it. An operation count and its
// byte count always move together.
#pragma once

#include <array>
#include <cstddef>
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

// Copies share one record. The record is split into per-thread shards, each behind its own lock,
// so that concurrent readers never wait on one another; stats() takes every shard's lock and
// sums them, which gives the exact totals of all updates finished before it.
class IOTracker {
 public:
  IOTracker() : state_(std::make_shared<State>()) {}

  void record_read(std::uint64_t bytes);
  void record_write(std::uint64_t bytes);
  IoStats stats() const;
  // Never waits for a lock: shows a placeholder while one is held.
  std::string debug_string() const;
  bool same_record(const IOTracker& other) const { return state_ == other.state_; }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;  // leaf lock, held for two additions at most
    IoStats stats;  // guarded by mu
  };
  struct State {
    std::array<Shard, kShards> shards;
  };
  Shard& shard() const;

  std::shared_ptr<State> state_;
};

}  // namespace torvo::io
