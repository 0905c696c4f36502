// A random generator of the calling thread's own, for names and jitter (not for secrets).
//
//   uint64_t id = base::thread_random()();
#pragma once

#include <random>

namespace base {

// Seeded from the system's random source the first time the thread asks. The generator lives on
// the heap: its 2.5 KB are not part of every thread's block of thread-local storage, which a
// thread fills in on its first use of any of the module's thread-locals.
std::mt19937_64& thread_random();

}  // namespace base
