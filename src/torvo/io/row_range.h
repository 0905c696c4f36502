// A half-open range of rows, start included, end excluded: the one row-range type of the
// engine, shared by the read parameters, the file readers and the decoders.
#pragma once

#include <cstdint>

namespace torvo::io {

struct RowRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Callers keep start <= end; an inverted range is not sized.
  std::uint64_t size() const { return end - start; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

}  // namespace torvo::io
