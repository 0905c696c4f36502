#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/aligned_alloc.h"
#include "platform/base/huge_pages.h"
#include "platform/base/checked.h"
#include "platform/base/civil_date.h"
#include "platform/base/endian.h"
#include "platform/base/intended_wrap.h"
#include "platform/base/temp_name.h"
#include "platform/base/thread_random.h"

namespace base {
namespace {

TEST(ThreadRandomTest, EachThreadKeepsItsOwnGeneratorSeededFromTheSystem) {
  std::mt19937_64* const mine = &thread_random();
  EXPECT_EQ(&thread_random(), mine);
  // The first values of a thread's generator: another thread's, and a fixed seed's, differ.
  auto first_values_on_a_new_thread = [mine] {
    std::array<std::uint64_t, 4> values{};
    std::thread([&] {
      std::mt19937_64& rng = thread_random();
      EXPECT_NE(&rng, mine);
      for (auto& v : values) v = rng();
    }).join();
    return values;
  };
  const auto a = first_values_on_a_new_thread();
  const auto b = first_values_on_a_new_thread();
  EXPECT_NE(a, b);
  std::mt19937_64 default_seeded;
  std::array<std::uint64_t, 4> fixed{};
  for (auto& v : fixed) v = default_seeded();
  EXPECT_NE(a, fixed);
}

// Every byte asked for is written, for lengths short of, at and past one word of a random device,
// and two draws differ. Each byte of a window of 16 left as it was filled would be a 2^-128 chance.
TEST(SystemRandomTest, FillsEveryByteAskedForAndNothingBeyond) {
  for (const size_t n : {size_t{5}, size_t{16}, size_t{17}, size_t{257}}) {
    SCOPED_TRACE(n);
    for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
      std::vector<uint8_t> a(n + 8, fill);
      std::vector<uint8_t> b(n + 8, fill);
      system_random(std::span(a).first(n));
      system_random(std::span(b).first(n));
      EXPECT_NE(a, b);
      for (size_t at = 0; at + 16 <= n; ++at) {
        const auto window = std::span(a).subspan(at, 16);
        EXPECT_TRUE(std::any_of(window.begin(), window.end(), [&](uint8_t v) { return v != fill; }))
            << "left as it was from " << at;
      }
      // The end of a draw is written too: its last 5 to 16 bytes are not all as they were.
      EXPECT_TRUE(std::any_of(a.begin() + static_cast<std::ptrdiff_t>(n > 16 ? n - 16 : 0),
                              a.begin() + static_cast<std::ptrdiff_t>(n),
                              [&](uint8_t v) { return v != fill; }));
      for (size_t i = n; i < a.size(); ++i) {
        EXPECT_EQ(a[i], fill) << "written past the end at " << i;
      }
    }
  }
}

// What a process draws next: from its thread's generator, a temporary name and the system.
struct Draws {
  std::array<std::uint64_t, 2> generator{};
  std::array<char, 16> temp_name{};
  std::uint64_t system = 0;
};

Draws draw() {
  Draws d;
  for (auto& v : d.generator) v = thread_random()();
  const std::string name = random_temp_name("", static_cast<int>(d.temp_name.size()));
  std::copy(name.begin(), name.end(), d.temp_name.begin());
  d.system = system_random_u64();
  return d;
}

// Children of one parent draw apart from it and from each other: a generator copied by the fork
// would hand every process the same names.
TEST(ThreadRandomTest, ForkedChildrenDrawApartFromTheirParentAndEachOther) {
  (void)draw();  // the parent's generator is seeded before the forks copy it
  constexpr int kChildren = 3;
  std::vector<Draws> drawn;
  for (int i = 0; i < kChildren; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const Draws d = draw();
      const bool sent = ::write(fds[1], &d, sizeof d) == static_cast<ssize_t>(sizeof d);
      std::_Exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    Draws d;
    const ssize_t got = ::read(fds[0], &d, sizeof d);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof d));
    drawn.push_back(d);
  }
  drawn.push_back(draw());
  for (size_t a = 0; a < drawn.size(); ++a) {
    for (size_t b = a + 1; b < drawn.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "draws " << a << " and " << b);
      EXPECT_NE(drawn[a].generator, drawn[b].generator);
      EXPECT_NE(drawn[a].temp_name, drawn[b].temp_name);
      EXPECT_NE(drawn[a].system, drawn[b].system);
    }
  }
}

TEST(CheckedTest, CastRefusesValueChanges) {
  EXPECT_EQ(checked_cast<std::int8_t>(127).value(), 127);
  EXPECT_FALSE(checked_cast<std::int8_t>(128).has_value());
  EXPECT_FALSE(checked_cast<std::uint32_t>(-1).has_value());
  EXPECT_FALSE(checked_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_EQ(checked_cast<std::uint64_t>(std::int64_t{5}).value(), 5u);
  EXPECT_EQ(checked_cast<std::int32_t>(std::int64_t{-2147483648LL}).value(), INT32_MIN);
  EXPECT_FALSE(checked_cast<std::int32_t>(std::int64_t{-2147483649LL}).has_value());
}

TEST(CheckedTest, ArithmeticDetectsOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(checked_add<std::int64_t>(kMax, 1).has_value());
  EXPECT_EQ(checked_add<std::int64_t>(kMax - 1, 1).value(), kMax);
  EXPECT_FALSE(checked_sub<std::int64_t>(std::numeric_limits<std::int64_t>::min(), 1).has_value());
  EXPECT_FALSE(checked_mul<std::uint32_t>(65536u, 65536u).has_value());
  EXPECT_EQ(checked_mul<std::uint32_t>(65535u, 65537u).value(), 4294967295u);
  EXPECT_FALSE(checked_round_up<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), 64));
  EXPECT_EQ(checked_round_up<std::uint64_t>(65, 64).value(), 128u);
  EXPECT_EQ(round_up<std::uint32_t>(64, 64), 64u);
}

TEST(CheckedTest, SaturatingSumsAndProductsHoldAtTheLargestValue) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case { std::uint64_t a, b, sum, product; };
  const Case cases[] = {
      {0, 0, 0, 0},
      {kMax, 0, kMax, 0},
      {kMax - 1, 1, kMax, kMax - 1},
      {kMax, 1, kMax, kMax},
      {kMax, kMax, kMax, kMax},
      {std::uint64_t{1} << 63, std::uint64_t{1} << 63, kMax, kMax},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, kMax},
      {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 33) - 1,
       kMax - ((std::uint64_t{1} << 32) - 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
  EXPECT_EQ(saturating_add<std::uint32_t>(4294967295u, 1u), 4294967295u);
  EXPECT_EQ(saturating_mul<std::uint32_t>(65536u, 65536u), 4294967295u);
}

// The wrapping steps are exact modulo 2^N for every width, the narrow ones too: C++ promotes
// uint8_t and uint16_t to int, where 65535 * 65535 would overflow. At compile time such an
// overflow is an error, so these are checked there as well as at run time.
TEST(IntendedWrapTest, EveryWidthWrapsModuloItsOwnSize) {
  static_assert(wrapping_mul<std::uint16_t>(65535, 65535) == 1);
  static_assert(wrapping_sub<std::uint16_t>(0, 1) == 65535);
  static_assert(wrapping_add<std::uint8_t>(255, 1) == 0);
  static_assert(wrapping_mul<std::uint64_t>(std::uint64_t{1} << 63, 2) == 0);
  volatile std::uint16_t big16 = 65535;
  volatile std::uint8_t big8 = 255;
  volatile std::uint32_t big32 = 4294967295u;
  EXPECT_EQ(wrapping_mul<std::uint16_t>(big16, big16), 1u);
  EXPECT_EQ(wrapping_mul<std::uint16_t>(big16, 2), 65534u);
  EXPECT_EQ(wrapping_add<std::uint16_t>(big16, 2), 1u);
  EXPECT_EQ(wrapping_sub<std::uint16_t>(1, big16), 2u);
  EXPECT_EQ(wrapping_mul<std::uint8_t>(big8, big8), 1u);
  EXPECT_EQ(wrapping_sub<std::uint8_t>(0, big8), 1u);
  EXPECT_EQ(wrapping_mul<std::uint32_t>(big32, big32), 1u);
  EXPECT_EQ(wrapping_add<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), 2), 1u);
}

TEST(EndianTest, ByteOrderOfLoadsAndStores) {
  std::uint8_t buf[8];
  store_le<std::uint32_t>(buf, 0x01020304u);
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(buf[3], 0x01);
  EXPECT_EQ(load_le<std::uint32_t>(buf), 0x01020304u);
  EXPECT_EQ(load_be<std::uint32_t>(buf), 0x04030201u);

  store_be<std::uint16_t>(buf, 0xABCD);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[1], 0xCD);

  store_le<double>(buf, -2.5);
  EXPECT_EQ(load_le<double>(buf), -2.5);
  store_be<std::int64_t>(buf, -2);
  EXPECT_EQ(buf[7], 0xFE);
  EXPECT_EQ(load_be<std::int64_t>(buf), -2);

  // Unaligned addresses work.
  std::uint8_t wide[16] = {};
  store_le<std::uint64_t>(wide + 3, 0x1122334455667788ull);
  EXPECT_EQ(load_le<std::uint64_t>(wide + 3), 0x1122334455667788ull);
}

TEST(AlignedAllocTest, AlignmentCapacityAndZeroedTail) {
  for (std::size_t size : {1u, 63u, 64u, 65u, 1000u, 4096u}) {
    auto p = aligned_allocate(size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_aligned(p.get(), kBufferAlignment)) << size;
    std::size_t cap = aligned_capacity(size);
    EXPECT_EQ(cap % kCapacityMultiple, 0u);
    EXPECT_GE(cap, size);
    EXPECT_LT(cap - size, kCapacityMultiple);
    for (std::size_t i = size; i < cap; ++i) ASSERT_EQ(p[i], 0) << size << " " << i;
  }
  EXPECT_EQ(aligned_allocate(0), nullptr);
  EXPECT_EQ(aligned_capacity(0), 0u);
  auto wide = aligned_allocate(10, 4096);
  EXPECT_TRUE(is_aligned(wide.get(), 4096));
}

// Heap buffers sit inside plain allocations, moved up to their alignment: each alignment and size
// keeps its start, its zeroed tail and its whole capacity, and buffers freed out of their order of
// allocation free what was allocated (the sanitizer build checks the frees and the writes).
TEST(AlignedAllocTest, HeapBuffersOfEveryAlignmentFreeInAnyOrder) {
  std::vector<AlignedBytes> held;
  for (std::size_t alignment : {1u, 8u, 16u, 32u, 64u, 128u, 256u, 4096u, 65536u}) {
    for (std::size_t size : {1u, 7u, 64u, 65u, 1000u, 4097u, 300000u}) {
      SCOPED_TRACE(std::to_string(size) + " at " + std::to_string(alignment));
      auto p = aligned_allocate(size, alignment);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(is_aligned(p.get(), std::max<std::size_t>(alignment, sizeof(void*))));
      const std::size_t cap = aligned_capacity(size);
      for (std::size_t i = size; i < cap; ++i) ASSERT_EQ(p[i], 0) << i;
      std::memset(p.get(), 0x5A, cap);
      held.push_back(std::move(p));
    }
  }
  // Every other one first, then the rest from the back.
  for (std::size_t i = 0; i < held.size(); i += 2) held[i].reset();
  while (!held.empty()) {
    if (held.back()) {
      EXPECT_EQ(held.back()[0], 0x5A);
    }
    held.pop_back();
  }
  EXPECT_THROW(aligned_allocate(10, 48), std::bad_alloc);
}

// Large buffers (4 MiB and up) get a mapping of their own, so freeing one hands its pages back at
// once, whoever ends up freeing it; smaller ones, and alignments past the page size, come from
// the heap. Either way the alignment, the zeroed tail and the whole capacity hold.
TEST(AlignedAllocTest, LargeAllocationsAreUnmappedWhenFreed) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t threshold = std::size_t{4} << 20;
  struct Case {
    std::size_t size;
    std::size_t alignment;
    bool mapped;
  };
  const Case cases[] = {
      {threshold - kCapacityMultiple, kBufferAlignment, false},
      {threshold - kCapacityMultiple + 1, kBufferAlignment, true},  // its capacity is 4 MiB
      {threshold, kBufferAlignment, true},
      {threshold + 1, kBufferAlignment, true},
      {3 * threshold + page + 7, page, true},
      {threshold, 2 * page, false},
      {page, kBufferAlignment, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.alignment));
    auto p = aligned_allocate(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_aligned(p.get(), c.alignment));
    const std::size_t cap = aligned_capacity(c.size);
    for (std::size_t i = c.size; i < cap; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memset(p.get(), 0xA5, cap);  // the whole capacity is writable
    EXPECT_EQ(p[cap - 1], 0xA5);
    std::uint8_t* start = p.get();
    const std::size_t length = (cap + page - 1) / page * page;
    if (c.mapped) {
      EXPECT_EQ(::msync(start, length, MS_ASYNC), 0);
    }
    // Handed to a shared owner, as buffers are, and freed there.
    {
      std::shared_ptr<std::uint8_t[]> shared(p.release(), AlignedFree{});
      EXPECT_EQ(shared[0], 0xA5);
    }
    if (!c.mapped) continue;
    errno = 0;
    EXPECT_EQ(::msync(start, length, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM);
  }
}

}  // namespace
// From 1 MiB on a buffer is whole huge pages of a mapping of its own, at a huge-page boundary
// whatever alignment up to a huge page is asked for; every byte of those pages goes back when it
// is freed (the unaligned head and the tail mapped beside it went back at once). A buffer under
// 1 MiB comes from the heap.
TEST(AlignedAllocTest, BuffersFromOneMebibyteAreWholeHugePagesOfTheirOwn) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mib = std::size_t{1} << 20;
  struct Case {
    std::size_t size;
    std::size_t alignment;
    std::size_t mapped;  // bytes of its mapping, 0 for a heap buffer
  };
  const Case cases[] = {
      {mib - kCapacityMultiple, kBufferAlignment, 0},
      {mib - kCapacityMultiple + 1, kBufferAlignment, kHugePageBytes},  // its capacity is 1 MiB
      {kHugePageBytes, kBufferAlignment, kHugePageBytes},
      {kHugePageBytes + 1, page, 2 * kHugePageBytes},
      {5 * mib + 3, kHugePageBytes, 3 * kHugePageBytes},
      {mib, 2 * kHugePageBytes, 0},  // an alignment past the huge page: from the heap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.alignment));
    AlignedBytes p = aligned_allocate(c.size, c.alignment);
    std::uint8_t* start = p.get();
    ASSERT_TRUE(start != nullptr && is_aligned(start, c.alignment));
    const std::size_t cap = aligned_capacity(c.size);
    // Zero past the size, and every byte of the capacity writable.
    EXPECT_TRUE(std::all_of(start + c.size, start + cap, [](std::uint8_t b) { return b == 0; }));
    std::fill(start, start + cap, std::uint8_t{0x5A});
    EXPECT_EQ(start[cap - 1], 0x5A);
    if (c.mapped != 0) {
      EXPECT_TRUE(is_aligned(start, kHugePageBytes));
      EXPECT_EQ(huge_pages_length(cap), c.mapped);
      EXPECT_EQ(::msync(start, c.mapped, MS_ASYNC), 0);
      // What was mapped beyond it for the alignment went back at once.
      errno = 0;
      EXPECT_EQ(::msync(start + c.mapped, page, MS_ASYNC), -1);
      EXPECT_EQ(errno, ENOMEM);
    }
    p.reset();
    if (c.mapped == 0) continue;
    for (std::size_t at = 0; at < c.mapped; at += page) {
      errno = 0;
      ASSERT_EQ(::msync(start + at, page, MS_ASYNC), -1) << at;
      ASSERT_EQ(errno, ENOMEM);
    }
  }
}

TEST(CivilDate, DaysAndDatesRoundTripAcrossEras) {
  // Known days, then a walk over every day of 800 years around the epoch and far years of both
  // signs: each day's date is a valid one and maps back to the same day.
  struct Case { int64_t y; unsigned m, d; int64_t days; };
  for (const Case& c : {Case{1970, 1, 1, 0}, Case{1969, 12, 31, -1}, Case{2000, 2, 29, 11'016},
                        Case{1600, 3, 1, -135'080}, Case{0, 1, 1, -719'528},
                        Case{-1, 12, 31, -719'529}, Case{9999, 12, 31, 2'932'896}}) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
  auto check = [](int64_t day) {
    int64_t y;
    unsigned m, d;
    civil_from_days(day, &y, &m, &d);
    ASSERT_GE(m, 1u);
    ASSERT_LE(m, 12u);
    ASSERT_GE(d, 1u);
    ASSERT_LE(d, 31u);
    ASSERT_EQ(days_from_civil(y, m, d), day) << y << "-" << m << "-" << d;
  };
  for (int64_t day = -146'097; day <= 146'097; ++day) check(day);
  for (int64_t day : {int64_t{-95'000'000'000}, int64_t{95'000'000'000}, int64_t{-2'147'483'648},
                      int64_t{2'147'483'647}}) {
    check(day);
  }
}

}  // namespace base
