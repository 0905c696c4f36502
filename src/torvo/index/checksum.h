// Checksums of decoded index rows. Data files carry no checksums of their own, so an index
// records one per page (or per bitmap) and checks it on reading: a damaged file then fails
// instead of answering with rows it never held.
#pragma once

#include <cstdint>
#include <span>

#include "platform/arrow/array.h"

namespace torvo::index {

// XXH64 over rows [offset, offset + length) of `arrays` (each row: a validity byte, then the
// value's bytes), continuing from `seed`.
uint64_t checksum_rows(std::span<const arrow::ArrayRef> arrays, int64_t offset, int64_t length,
                       uint64_t seed = 0);
uint64_t checksum_bytes(std::span<const uint8_t> bytes, uint64_t seed);

}  // namespace torvo::index
