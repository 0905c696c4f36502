/*
 * Checks that work runs under the context that was current when it was submitted, whichever pool
 * and submission call it goes through, and that nothing of it stays behind. Contexts are told
 * apart by address, read with current_context() inside the work. Reference counts show when a task
 * that was queued, aborted or refused has let go of its context. The remaining tests cover nested
 * scopes, bind_context on a plain thread and the lazy start of a blocking pool's threads.
 */
#include "platform/runtime/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/thread_pool.h"

namespace runtime {
namespace {

using Submit = std::function<void(ThreadPool&, std::function<void()>)>;

// Every way work reaches a pool; each returns once the work has run.
const struct {
  const char* name;
  Submit submit;
} kSubmitForms[] = {
    {"submit", [](ThreadPool& p, std::function<void()> f) { (void)p.submit(f).get(); }},
    {"spawn", [](ThreadPool& p, std::function<void()> f) { (void)p.spawn(f).join(); }},
    {"detached",
     [](ThreadPool& p, std::function<void()> f) {
       // Detached work gives no handle to join, so the latch stands in for one; it also keeps this
       // frame alive while the work uses f and done by reference.
       std::latch done(1);
       p.spawn_detached([&] {
         f();
         done.count_down();
       });
       done.wait();
     }},
    {"spawn_or_run",
     [](ThreadPool& p, std::function<void()> f) {
       std::latch done(1);
       p.spawn_or_run(
           [&] {
             f();
             done.count_down();
           },
           [](const JoinError&) {});
       done.wait();
     }},
};

TEST(RuntimeContextTest, WorkCarriesTheSubmittersContextAcrossPools) {
  auto own = std::shared_ptr<ThreadPool>(ThreadPool::make_blocking("own-pool"));
  auto context = std::make_shared<const RuntimeContext>(own);
  // The outer work blocks a thread of this pool until the inner work has run. The inner work goes
  // to a different pool, so the two never compete for a thread.
  auto first = ThreadPool::make_fixed("first", 2);
  auto second = ThreadPool::make_blocking("second");
  auto fallback = ThreadPool::make_blocking("fallback");
  for (const auto& form : kSubmitForms) {
    SCOPED_TRACE(form.name);
    for (const bool in_context : {true, false}) {
      SCOPED_TRACE(in_context);
      const RuntimeContext* seen_first = nullptr;
      const RuntimeContext* seen_second = nullptr;
      ThreadPool* blocking = nullptr;
      {
        ContextScope scope(in_context ? context : nullptr);
        // Returns only after the nested work has run, so the plain pointers written on pool
        // threads can be read below without further synchronisation.
        form.submit(*first, [&] {
          seen_first = current_context().get();
          // A hop from the first pool to the second keeps the context.
          form.submit(*second, [&] {
            seen_second = current_context().get();
            // With a context set this gives its own pool and the fallback is not called; without
            // one it gives the fallback pool.
            blocking = &blocking_pool_or([&]() -> ThreadPool& { return *fallback; });
          });
        });
      }
      EXPECT_EQ(seen_first, in_context ? context.get() : nullptr);
      EXPECT_EQ(seen_second, in_context ? context.get() : nullptr);
      EXPECT_EQ(blocking, in_context ? own.get() : fallback.get());
      // The pool threads went back to no context, and the calling thread's is gone with the scope.
      EXPECT_EQ(first->submit([] { return current_context().get(); }).get().value(), nullptr);
      EXPECT_EQ(second->submit([] { return current_context().get(); }).get().value(), nullptr);
      EXPECT_EQ(current_context(), nullptr);
    }
  }
}

TEST(RuntimeContextTest, ScopesNestAndPutThePreviousContextBack) {
  auto a = std::make_shared<const RuntimeContext>(ThreadPool::make_blocking("a"));
  auto b = std::make_shared<const RuntimeContext>(ThreadPool::make_blocking("b"));
  ContextScope outer(a);
  {
    ContextScope inner(b);
    EXPECT_EQ(current_context(), b);
    {
      // A null scope hides b without losing it: b is saved in the scope and comes back when the
      // scope ends.
      ContextScope cleared(nullptr);
      EXPECT_EQ(current_context(), nullptr);
    }
    EXPECT_EQ(current_context(), b);
  }
  EXPECT_EQ(current_context(), a);
}

TEST(RuntimeContextTest, WorkThatNeverRunsLetsGoOfTheContext) {
  auto context = std::make_shared<const RuntimeContext>(ThreadPool::make_blocking("ctx"));
  auto pool = ThreadPool::make_fixed("busy", 1);
  std::latch release(1);
  // Occupies the pool's only thread, so the two tasks submitted next stay queued, each with its
  // captured context.
  auto blocker = pool->submit([&] { release.wait(); });
  std::optional<Future<int>> dropped;
  JoinHandle<int> aborted;
  {
    ContextScope scope(context);
    dropped = pool->submit([] { return 1; });
    aborted = pool->spawn([] { return 2; });
  }
  // The local reference and one for each queued task; the scope's own reference went when it
  // ended.
  EXPECT_EQ(context.use_count(), 3);
  EXPECT_TRUE(aborted.abort());
  // Aborting frees the queued task's context at once, though its handle is still held and the pool
  // is still blocked.
  EXPECT_EQ(context.use_count(), 2);
  release.count_down();
  pool->shutdown_now();  // may cancel `dropped` or have run it; either way the task is gone
  dropped.reset();
  (void)aborted.join();
  EXPECT_EQ(context.use_count(), 1);
  {
    ContextScope scope(context);
    auto after = pool->submit([] { return 3; });  // the pool is stopped: cancelled at once
    EXPECT_EQ(after.get().error().to_string(), JoinError::cancelled().to_string());
  }
  EXPECT_EQ(context.use_count(), 1);
}

TEST(RuntimeContextTest, BoundWorkRunsUnderTheContextOnAPlainThread) {
  auto context = std::make_shared<const RuntimeContext>(ThreadPool::make_blocking("ctx"));
  std::function<const RuntimeContext*()> bound;
  {
    ContextScope scope(context);
    // The context is captured here, while the scope is open, and not when the bound function is
    // called.
    bound = bind_context([] { return current_context().get(); });
  }
  const RuntimeContext* seen = nullptr;
  // The thread is joined within the statement, so seen is written before it is read.
  std::thread([&] { seen = bound(); }).join();
  EXPECT_EQ(seen, context.get());
  EXPECT_EQ(current_context(), nullptr);
}

TEST(RuntimeContextTest, ABlockingPoolStartsThreadsOnlyForWork) {
  auto pool = ThreadPool::make_blocking("lazy");
  EXPECT_EQ(pool->started_thread_count(), 0u);
  EXPECT_EQ(pool->submit([] { return 1; }).get().value(), 1);
  // Only a lower bound: the test fixes that threads come with work, not how many.
  EXPECT_GE(pool->started_thread_count(), 1u);
}

}  // namespace
}  // namespace runtime
