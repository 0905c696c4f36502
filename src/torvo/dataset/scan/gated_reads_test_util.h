// A store for scan tests that holds back reads until enough of them wait together.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "torvo/io/test_util.h"

namespace torvo::scan {

// Holds the first read of each data file until `wanted` such reads wait together, so the scan
// finishes only if it reads that many fragments at once. A wait that stays short of them gives
// up after a long bound and is counted, so a serial read fails the test instead of hanging.
class GatedFirstReads final : public io::testing::ForwardingStore {
 public:
  GatedFirstReads(std::shared_ptr<io::ClientStore> inner, int wanted)
      : ForwardingStore(std::move(inner)), wanted_(wanted) {}
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    gate(p);
    return inner_->get_opts(p, o);
  }
  io::ClientResult<std::vector<io::Bytes>> get_ranges(
      const io::ObjectPath& p, const std::vector<io::ByteRange>& r) override {
    gate(p);
    return inner_->get_ranges(p, r);
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  int most_waiting() {
    std::lock_guard lock(mu_);
    return most_waiting_;
  }
  int gave_up() {
    std::lock_guard lock(mu_);
    return gave_up_;
  }

 private:
  void gate(const io::ObjectPath& p) {
    std::unique_lock lock(mu_);
    const bool data_file = p.as_str().find("/data/") != std::string::npos;
    if (!armed_ || !data_file || !seen_.insert(p.as_str()).second) return;
    ++waiting_;
    most_waiting_ = std::max(most_waiting_, waiting_);
    const uint64_t round = round_;
    if (waiting_ >= wanted_) {
      waiting_ = 0;
      ++round_;
      cv_.notify_all();
      return;
    }
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return round_ != round; })) {
      ++gave_up_;
      --waiting_;
    }
  }
  const int wanted_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  std::set<std::string> seen_;
  int waiting_ = 0, most_waiting_ = 0, gave_up_ = 0;
  uint64_t round_ = 0;
};

}  // namespace torvo::scan
