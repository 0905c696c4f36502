// Row-id sequences: the stable row ids of a fragment's rows, in row order, as a list of
// segments (a range, a range with holes, a range with a presence bitmap, sorted or unsorted
// values).
//
//   auto seq = RowIdSequence::from_range(100, 110);
//   seq.select(offsets) -> ids;  seq.get(3);  seq.position(105);
//   std::string bytes = seq.encode();  TRY_ASSIGN(auto back, RowIdSequence::decode(bytes));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "torvo/cache/deep_size.h"
#include "torvo/core/error.h"

namespace torvo::table {

namespace pb {
class U64Segment;
}

// Values as offsets from a base in 16 or 32 bits, or as themselves.
class EncodedU64Array {
 public:
  struct U16 {
    uint64_t base = 0;
    std::vector<uint16_t> offsets;
  };
  struct U32 {
    uint64_t base = 0;
    std::vector<uint32_t> offsets;
  };
  struct U64 {
    std::vector<uint64_t> values;
  };
  using Value = std::variant<U16, U32, U64>;

  EncodedU64Array() : value_(U64{}) {}
  explicit EncodedU64Array(Value v) : value_(std::move(v)) {}
  // The narrowest width that holds the values.
  static EncodedU64Array from_values(std::span<const uint64_t> values);

  uint64_t len() const;
  uint64_t at(uint64_t i) const;  // i < len()
  std::optional<uint64_t> get(uint64_t i) const;
  // Bisection over non-decreasing values: (found, index or insertion point).
  std::pair<bool, uint64_t> search(uint64_t value) const;
  const Value& value() const { return value_; }
  uint64_t heap_size() const;
  friend bool operator==(const EncodedU64Array& a, const EncodedU64Array& b);

 private:
  Value value_;
};

struct SegmentBitmap {
  std::vector<uint8_t> data;
  uint64_t len = 0;  // bits
  // A stored bitmap may hold fewer bytes than its range needs: the bits it lacks are clear.
  bool get(uint64_t i) const { return i / 8 < data.size() && ((data[i / 8] >> (i % 8)) & 1); }
  uint64_t count_ones() const;
  uint64_t count_ones_before(uint64_t k) const;
  friend bool operator==(const SegmentBitmap&, const SegmentBitmap&) = default;
};

class U64Segment {
 public:
  struct Range {
    uint64_t start = 0, end = 0;
  };
  struct RangeWithHoles {
    uint64_t start = 0, end = 0;
    EncodedU64Array holes;
  };
  struct RangeWithBitmap {
    uint64_t start = 0, end = 0;
    SegmentBitmap bitmap;
  };
  struct SortedArray {
    EncodedU64Array values;
  };
  struct Array {
    EncodedU64Array values;
  };
  using Value = std::variant<Range, RangeWithHoles, RangeWithBitmap, SortedArray, Array>;

  explicit U64Segment(Value v) : value_(std::move(v)) {}
  // The cheapest form for the values (a run becomes a Range, unsorted values an Array). The
  // statistics that choose it are taken here, in the same pass: no caller has them beforehand.
  static U64Segment from_values(std::vector<uint64_t> values);

  uint64_t len() const;
  std::optional<uint64_t> get(uint64_t position) const;
  std::optional<uint64_t> position(uint64_t id) const;
  // The ids in sequence order. Walked forward only, and whole: no reader goes backwards
  // through a segment, and select() walks its offsets with a cursor of its own.
  std::vector<uint64_t> values() const;
  // A new segment without the values at `positions`, in the cheapest form; an Array stays an
  // Array. Repeated positions and positions past the end are ignored.
  U64Segment delete_positions(std::span<const uint32_t> positions) const;
  // Up to `len` values from `offset`, in the cheapest form.
  U64Segment slice(uint64_t offset, uint64_t len) const;
  // (least, greatest) id; none for an empty segment.
  std::optional<std::pair<uint64_t, uint64_t>> span() const;
  const Value& value() const { return value_; }
  uint64_t heap_size() const;
  friend bool operator==(const U64Segment& a, const U64Segment& b);

 private:
  Value value_;
};

// The stored message form of one segment; a message without a kind is an InvalidInput error.
void segment_to_pb(const U64Segment& segment, pb::U64Segment* message);
Result<U64Segment> segment_from_pb(const pb::U64Segment& message);

class RowIdSequence {
 public:
  RowIdSequence() = default;
  explicit RowIdSequence(std::vector<U64Segment> segments) : segments_(std::move(segments)) {}
  static RowIdSequence from_range(uint64_t start, uint64_t end) {
    return RowIdSequence({U64Segment(U64Segment::Range{start, end})});
  }

  uint64_t len() const;
  std::optional<uint64_t> get(uint64_t position) const;
  // The ids at ascending offsets; offsets past the end yield nothing. A decreasing offset is an
  // error ("Selection is not sorted").
  Result<std::vector<uint64_t>> select(std::span<const uint64_t> offsets) const;
  // Appends `other`, joining a Range that ends where the next begins.
  void extend(RowIdSequence other);
  const std::vector<U64Segment>& segments() const { return segments_; }

  std::string encode() const;
  static Result<RowIdSequence> decode(std::span<const uint8_t> bytes);
  static Result<RowIdSequence> decode(std::string_view bytes) {
    return decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  uint64_t deep_size_within(DeepSizeContext&) const;
  friend bool operator==(const RowIdSequence&, const RowIdSequence&) = default;

 private:
  std::vector<U64Segment> segments_;
};

}  // namespace torvo::table

#include "torvo/cache/cache_keys.h"
#include "torvo/cache/torvo_cache.h"

namespace torvo {
template <>
struct CacheValueOf<RowIdSequenceKey> {
  using type = table::RowIdSequence;
};
}  // namespace torvo
