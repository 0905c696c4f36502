#pragma once

// State the whole process shares, made fit for the child of a fork.
//
// A child of fork has only the thread that forked. A lock another thread held at that moment
// stays held in the child for good, and what it guarded may be half changed: the child's first
// use of it would wait for ever. Such state registers here, in one of two ways.
//
//   // A leaf lock whose state the child needs as it was (no thread holding it waits for
//   // anything): taken before each fork, let go on both sides after it.
//   runtime::hold_across_fork(mappings_mu);
//
//   // State the child may start afresh (a cache): `renew` runs in the child, on its one thread,
//   // before fork returns there, for as long as the registration lives.
//   runtime::ForkRenewal renewal([this] {
//     if (!runtime::free_at_fork(mu_)) new (&entries_) std::vector<Entry>;  // left as it was
//   });
//
// Renewing never destroys what the parent's threads were changing: it is left in memory, and
// whatever the child still points into stays valid.

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace runtime {

// `mu` is locked in the parent before each later fork and unlocked on both sides after it. Only
// for a leaf lock that lives for the rest of the process; the fork waits for its holder.
void hold_across_fork(std::mutex& mu);
void hold_across_fork(std::shared_mutex& mu);

// In the child of a fork: whether `mu` was free when the process forked. When it was not, the
// thread holding it is not in the child: `mu` is made anew, unlocked, and what it guards was
// perhaps being changed, so the caller must renew that too.
bool free_at_fork(std::mutex& mu);

// Runs `renew` in the child of every fork made while this lives. `renew` must not register or
// unregister anything itself.
class ForkRenewal {
 public:
  explicit ForkRenewal(std::function<void()> renew);
  ~ForkRenewal();
  ForkRenewal(const ForkRenewal&) = delete;
  ForkRenewal& operator=(const ForkRenewal&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace runtime
