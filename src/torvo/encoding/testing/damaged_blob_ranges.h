// For tests of blob readers: stored (position, size) descriptions that a damaged file may hold.
#pragma once

#include <cstdint>
#include <vector>

namespace torvo::encoding::testing {

struct DamagedBlobRange {
  uint64_t position = 0;
  uint64_t size = 0;
  // What the refusal says; nullptr when the range lies within the file and is read.
  const char* error = nullptr;
};

// Ranges that end past a file of `file_size` bytes (at least 4), however far; one whose end
// overflows (refused with `overflow_error`); and two within it, one ending exactly at its end.
inline std::vector<DamagedBlobRange> damaged_blob_ranges(uint64_t file_size,
                                                         const char* overflow_error) {
  const char* const past = "runs past the end of the file";
  return {
      {0, uint64_t{1} << 40, past}, {0, uint64_t{1} << 50, past},
      {0, uint64_t{1} << 63, past}, {0, UINT64_MAX, past},
      {file_size, 1, past},         {file_size + 1000, 1, past},
      {file_size - 3, 4, past},     {UINT64_MAX - 3, 10, overflow_error},
      {file_size - 3, 3, nullptr},  {1, 3, nullptr},
  };
}

}  // namespace torvo::encoding::testing
