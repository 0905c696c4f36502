// A random generator of the calling thread's own, for jitter and temporary names (not for
// secrets), and bytes straight from the system's random source, for every id that names a file, a
// transaction or an index.
//
//   uint64_t delay = base::thread_random()() % 100;
//   std::array<uint8_t, 16> bytes;  base::system_random(bytes);
//   uint64_t id = base::system_random_u64();
#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace base {

// Seeded with 256 bits from the system's random source the first time the thread asks, and again
// the first time it asks in the child of a fork: a child's copy of its parent's generator would
// draw what its parent and its siblings draw. The generator lives on the heap: its 2.5 KB are
// not part of every thread's block of thread-local storage, which a thread fills in on its first
// use of any of the module's thread-locals.
std::mt19937_64& thread_random();

// Fills `out` from the system's random source: one getrandom call where the system has it (no
// device object to set up, which in a virtual machine asks the processor its features several
// times), else std::random_device.
void system_random(std::span<uint8_t> out);
uint64_t system_random_u64();

// Fills `out` from the operating system's random source alone; answers 0, or the errno of its
// failure.
int os_random(std::span<uint8_t> out);

}  // namespace base
