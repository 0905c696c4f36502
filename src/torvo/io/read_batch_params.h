// ReadBatchParams: which rows of a file or fragment a read wants, with the operations the file
// readers need (sub-selection, validation against a row count, row offsets and row ranges).
// Immutable value type; copies share their lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/io/row_range.h"

namespace torvo::io {

struct RowRange32 {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const RowRange32&, const RowRange32&) = default;
};

// Row offsets as an Arrow array of unsigned 32-bit values (nulls allowed).
using RowOffsets = std::shared_ptr<const arrow::UInt32Array>;

class ReadBatchParams {
 public:
  struct Range {
    std::uint64_t start, end;
  };
  struct Ranges {
    std::shared_ptr<const std::vector<RowRange>> ranges;
  };
  struct RangeFull {};
  struct RangeTo {
    std::uint64_t end;
  };
  struct RangeFrom {
    std::uint64_t start;
  };
  struct Indices {
    RowOffsets indices;
  };
  using Variant = std::variant<Range, Ranges, RangeFull, RangeTo, RangeFrom, Indices>;

  // Implicit from any variant, so that a selection reads as `ReadBatchParams::Range{0, 10}`.
  template <class T>
  requires std::is_constructible_v<Variant, T> ReadBatchParams(T v)
      : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  static ReadBatchParams ranges(std::vector<RowRange> r) {
    return ReadBatchParams(Ranges{std::make_shared<const std::vector<RowRange>>(std::move(r))});
  }
  static ReadBatchParams indices(const std::vector<std::uint32_t>& rows) {
    return ReadBatchParams(Indices{arrow::UInt32Array::from_values(rows)});
  }

  const Variant& variant() const { return v_; }
  // "Range(2..7)", "Ranges([0..5, 7..9])", "RangeFull", "RangeTo(..5)", "RangeFrom(5..)",
  // "Indices([4, null])". The open ends keep their ".." so that the file readers' refusals show a
  // selection as a range is written ("RangeTo(..5)", not "RangeTo(5)"). The alternate form puts
  // the payload on a line of its own, indented by four and followed by a comma:
  // "Range(\n    2..7,\n)".
  std::string to_string(bool alternate = false) const;

  Result<ReadBatchParams> slice(std::uint64_t offset, std::uint64_t length) const;
  Result<RowOffsets> to_row_offsets() const;
  RowOffsets to_row_offsets_with_total(std::uint32_t total) const;
  Result<std::vector<RowRange>> to_row_ranges() const;
  // The ranges of to_row_ranges() in 32 bits, all at once rather than lazily: every caller walks
  // them to the end.
  Result<std::vector<RowRange32>> row_range_iter() const;
  bool is_valid_for_length(std::uint64_t length) const;

 private:
  Variant v_;
};

}  // namespace torvo::io
