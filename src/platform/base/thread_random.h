// A random generator of the calling thread's own, for names and jitter (not for secrets), and
// bytes straight from the system's random source.
//
//   uint64_t id = base::thread_random()();
//   std::array<uint8_t, 16> bytes;  base::system_random(bytes);
#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace base {

// Seeded from the system's random source the first time the thread asks. The generator lives on
// the heap: its 2.5 KB are not part of every thread's block of thread-local storage, which a
// thread fills in on its first use of any of the module's thread-locals.
std::mt19937_64& thread_random();

// Fills `out` from the system's random source: one getrandom call where the system has it (no
// device object to set up, which in a virtual machine asks the processor its features several
// times), else std::random_device.
void system_random(std::span<uint8_t> out);

}  // namespace base
