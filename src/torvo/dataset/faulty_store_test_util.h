// A store for tests whose n-th call fails: wraps a client store and passes every call on, except
// the `fail_at`-th one (1-based), which fails before or after reaching the inner store. It may
// also fail calls at random and make every call wait a random while first.
//
//   auto faulty = std::make_shared<FaultyStore>(store->inner);
//   store->inner = faulty;
//   faulty->arm(3, /*after=*/false);  ...  faulty->tripped();  faulty->fail_at = 0;
//   faulty->fail_randomly(/*one_in=*/4, /*seed=*/7);  faulty->max_delay_us = 5000;
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "torvo/io/client_store.h"
#include "torvo/io/object_store.h"

namespace torvo::testing {

// Passes every call on; the `fail_at`-th call (1-based) fails, before or after reaching the
// store.
class FaultyStore final : public io::ClientStore {
 public:
  explicit FaultyStore(std::shared_ptr<io::ClientStore> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "Faulty"; }

  std::atomic<int> calls{0};
  std::atomic<int> fail_at{0};
  // How the failing call fails: 0 returns an error, 1 throws a standard exception ("injected"),
  // 2 throws something else.
  std::atomic<int> throws{0};
  // A failing read answers with its bytes less the last one instead of an error.
  std::atomic<bool> short_reads{false};
  // Every call first waits a random time of 0 to this many microseconds.
  std::atomic<int> max_delay_us{0};
  // Calls that failed at random since fail_randomly().
  std::atomic<int> random_failures{0};

  // Besides the `fail_at`-th call, each call fails with chance 1 / `one_in` (0: never), before
  // or after reaching the store, at random; the draws follow `seed`.
  void fail_randomly(int one_in, uint64_t seed) {
    std::lock_guard lock(rng_mutex_);
    rng_.seed(seed);
    random_failures = 0;
    one_in_ = one_in;
  }

  void arm(int at, bool after) {
    calls = 0;
    tripped_ = false;
    fail_after_ = after;
    fail_at = at;
  }

  io::ClientResult<io::PutResult> put_opts(const io::ObjectPath& p, io::PutPayload d,
                                           const io::PutOptions& o) override {
    return run([&] { return inner_->put_opts(p, std::move(d), o); });
  }
  io::ClientResult<std::unique_ptr<io::MultipartUpload>> put_multipart_opts(
      const io::ObjectPath& p, const io::PutOptions& o) override {
    auto upload = run([&] { return inner_->put_multipart_opts(p, o); });
    if (!upload) return upload;
    return std::make_unique<FaultyUpload>(this, std::move(*upload));
  }
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    delay();
    if (short_reads && !o.head && calls + 1 == fail_at.load()) {
      ++calls;
      tripped_ = true;
      auto got = inner_->get_opts(p, o);
      if (!got) return got;
      auto body = std::move(got->read_body);
      got->read_body = [body]() -> io::ClientResult<io::Bytes> {
        auto bytes = body ? body() : io::ClientResult<io::Bytes>(io::Bytes());
        if (!bytes || bytes->size() == 0) return bytes;
        return bytes->slice(0, bytes->size() - 1);
      };
      return got;
    }
    return run([&] { return inner_->get_opts(p, o); });
  }
  io::ClientResult<io::Bytes> get_range(const io::ObjectPath& p, io::ByteRange r) override {
    delay();
    if (short_reads && calls + 1 == fail_at.load()) {
      ++calls;
      tripped_ = true;
      auto got = inner_->get_range(p, r);
      if (!got || got->size() == 0) return got;
      return got->slice(0, got->size() - 1);
    }
    return run([&] { return inner_->get_range(p, r); });
  }
  io::ClientResult<io::ObjectMeta> head(const io::ObjectPath& p) override {
    return run([&] { return inner_->head(p); });
  }
  io::ClientResult<void> delete_object(const io::ObjectPath& p) override {
    return run([&] { return inner_->delete_object(p); });
  }
  io::MetaStream list(const std::optional<io::ObjectPath>& p) override {
    if (trip()) {
      std::vector<io::ClientResult<io::ObjectMeta>> items;
      items.emplace_back(std::unexpected(injected()));
      return io::MetaStream::from_vector(std::move(items));
    }
    return inner_->list(p);
  }
  io::ClientResult<io::ListResult> list_with_delimiter(
      const std::optional<io::ObjectPath>& p) override {
    return run([&] { return inner_->list_with_delimiter(p); });
  }
  io::ClientResult<void> copy(const io::ObjectPath& a, const io::ObjectPath& b) override {
    return run([&] { return inner_->copy(a, b); });
  }
  io::ClientResult<void> rename(const io::ObjectPath& a, const io::ObjectPath& b) override {
    return run([&] { return inner_->rename(a, b); });
  }
  io::ClientResult<void> copy_if_not_exists(const io::ObjectPath& a,
                                            const io::ObjectPath& b) override {
    return run([&] { return inner_->copy_if_not_exists(a, b); });
  }
  io::ClientResult<void> rename_if_not_exists(const io::ObjectPath& a,
                                              const io::ObjectPath& b) override {
    return run([&] { return inner_->rename_if_not_exists(a, b); });
  }

  bool tripped() const { return tripped_; }

 private:
  // Completing an upload is a store call of its own; its parts travel with it.
  class FaultyUpload final : public io::MultipartUpload {
   public:
    FaultyUpload(FaultyStore* store, std::unique_ptr<io::MultipartUpload> inner)
        : store_(store), inner_(std::move(inner)) {}
    std::string debug_string() const override { return "FaultyUpload"; }
    io::PendingPart put_part(io::PutPayload payload) override {
      return inner_->put_part(std::move(payload));
    }
    io::ClientResult<io::PutResult> complete() override {
      return store_->run([&] { return inner_->complete(); });
    }
    io::ClientResult<void> abort() override { return inner_->abort(); }

   private:
    FaultyStore* store_;
    std::unique_ptr<io::MultipartUpload> inner_;
  };

  static io::ClientError injected() { return io::ClientError::generic("Faulty", "injected"); }
  void maybe_throw() const {
    if (throws == 1) throw std::runtime_error("injected");
    if (throws == 2) throw 42;
  }
  void delay() {
    const int most = max_delay_us.load();
    if (most <= 0) return;
    int us = 0;
    {
      std::lock_guard lock(rng_mutex_);
      us = static_cast<int>(rng_() % (static_cast<uint64_t>(most) + 1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  // Whether this call fails at random, and if so whether after reaching the store.
  std::optional<bool> random_failure() {
    std::lock_guard lock(rng_mutex_);
    if (one_in_ <= 0 || rng_() % static_cast<uint64_t>(one_in_) != 0) return std::nullopt;
    ++random_failures;
    return rng_() % 2 == 0;
  }
  bool trip() {
    delay();
    int n = ++calls;
    if (n != fail_at.load() && !random_failure()) return false;
    tripped_ = true;
    maybe_throw();
    return true;
  }
  template <typename F>
  auto run(F&& call) -> decltype(call()) {
    delay();
    int n = ++calls;
    std::optional<bool> after;
    if (n == fail_at.load()) {
      after = fail_after_;
    } else {
      after = random_failure();
    }
    if (!after) return call();
    tripped_ = true;
    if (*after) (void)call();
    maybe_throw();
    return std::unexpected(injected());
  }

  std::shared_ptr<io::ClientStore> inner_;
  std::atomic<bool> tripped_{false};
  bool fail_after_ = false;
  std::mutex rng_mutex_;
  std::mt19937_64 rng_;
  int one_in_ = 0;
};

// Hands the stores a write or an open makes to a faulty one kept here (the last one made).
struct FaultyStoreWrapper final : io::ObjectStoreWrapper {
  std::shared_ptr<io::ClientStore> wrap(const std::string&,
                                        std::shared_ptr<io::ClientStore> s) override {
    faulty = std::make_shared<FaultyStore>(std::move(s));
    return faulty;
  }
  std::shared_ptr<FaultyStore> faulty;
};

}  // namespace torvo::testing
