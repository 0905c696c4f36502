#include "platform/runtime/fork.h"

#include <pthread.h>

#include <new>
#include <utility>
#include <vector>

namespace runtime {
namespace {

struct Renewal {
  std::uint64_t id;
  std::function<void()> renew;
};

// What is registered, guarded by its own lock, which is itself held across each fork (a leaf:
// registering only adds to or removes from these lists).
struct Registry {
  std::mutex mu;
  std::vector<std::mutex*> held;
  std::vector<std::shared_mutex*> held_shared;
  std::vector<Renewal> renewals;
  std::uint64_t next_id = 1;

  static Registry& get() {
    static Registry* registry = [] {
      auto* made = new Registry;  // never destroyed: registrations may outlive static destruction
      ::pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *registry;
  }
  static void prepare() {
    Registry& r = get();
    r.mu.lock();
    for (std::mutex* mu : r.held) mu->lock();
    for (std::shared_mutex* mu : r.held_shared) mu->lock();
  }
  static void let_go(Registry& r) {
    for (auto it = r.held_shared.rbegin(); it != r.held_shared.rend(); ++it) (*it)->unlock();
    for (auto it = r.held.rbegin(); it != r.held.rend(); ++it) (*it)->unlock();
  }
  static void parent() {
    Registry& r = get();
    let_go(r);
    r.mu.unlock();
  }
  // In the child the forking thread holds every lock taken in prepare, so it may let them go.
  static void child() {
    Registry& r = get();
    let_go(r);
    for (const Renewal& renewal : r.renewals) renewal.renew();
    r.mu.unlock();
  }
};

}  // namespace

void hold_across_fork(std::mutex& mu) {
  Registry& r = Registry::get();
  std::lock_guard lock(r.mu);
  r.held.push_back(&mu);
}

void hold_across_fork(std::shared_mutex& mu) {
  Registry& r = Registry::get();
  std::lock_guard lock(r.mu);
  r.held_shared.push_back(&mu);
}

bool free_at_fork(std::mutex& mu) {
  if (mu.try_lock()) {
    mu.unlock();
    return true;
  }
  // Its holder is gone: nothing will ever unlock it, and no other thread of the child can be
  // waiting on it yet.
  new (&mu) std::mutex;
  return false;
}

ForkRenewal::ForkRenewal(std::function<void()> renew) {
  Registry& r = Registry::get();
  std::lock_guard lock(r.mu);
  id_ = r.next_id++;
  r.renewals.push_back({id_, std::move(renew)});
}

ForkRenewal::~ForkRenewal() {
  Registry& r = Registry::get();
  std::lock_guard lock(r.mu);
  std::erase_if(r.renewals, [&](const Renewal& renewal) { return renewal.id == id_; });
}

}  // namespace runtime
