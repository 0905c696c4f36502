// Repetition and definition levels of nested columns.
//
// Write side: every field encoder on the way from a top-level field down to a leaf pushes its
// layer (struct validity, list offsets, fixed-size list) on a RepDefCollector; the leaf keeps
// one collector per array, and serialize_levels turns the collectors of one page into the
// page's level streams. Read side: a LevelUnraveler per decoded piece of a page gives back, one
// layer at a time from the innermost, the validity bitmaps and offsets of the nesting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/buffer.h"
#include "torvo/encoding/structural/mini_block_page.h"

namespace torvo::encoding {

// One flag per entry, 1 = valid.
using Validity = std::vector<uint8_t>;

// Reads `length` bits from `bits` at bit `offset` (all valid without a bitmap).
Validity validity_from_bitmap(const uint8_t* bits, int64_t offset, int64_t length);

struct RepDefLayer {
  enum class Kind : uint8_t { kValidity, kOffsets, kFixedSizeList };
  Kind kind = Kind::kValidity;
  std::optional<Validity> validity;
  uint64_t num_values = 0;
  std::vector<int64_t> offsets;  // kOffsets: num_values + 1, the first 0
  uint64_t special_count = 0;
  bool any_empty_list = false;
  uint64_t dimension = 0;  // kFixedSizeList
};

class RepDefCollector {
 public:
  Result<void> push_validity(Validity validity);
  Result<void> push_all_valid(uint64_t len);
  Result<void> push_fixed_size_list(std::optional<Validity> validity, uint64_t dimension,
                                    uint64_t num_values);
  // Offsets as the list array holds them (they need not start at 0). True when a null list
  // covers child values: the caller must drop those values before encoding the child.
  Result<bool> push_offsets(std::span<const int64_t> offsets, std::optional<Validity> validity);

  // Gives every validity and fixed-size-list layer a bitmap, all valid where it had none, so
  // that the levels of this array mean what those of any other array of the column mean,
  // whatever nulls each holds.
  void make_every_layer_nullable();

  const std::vector<RepDefLayer>& layers() const { return layers_; }

 private:
  Result<void> check_len(uint64_t len);
  std::optional<uint64_t> expected_len_;
  std::vector<RepDefLayer> layers_;
};

// The collectors of the arrays of one page, in arrival order.
Result<PageLevels> serialize_levels(std::span<const RepDefCollector> collectors);

// ---- read side ----------------------------------------------------------------------------

// The levels come from a stored page, so what would break the unraveller's own invariants (a
// definition level past the page's layers, a layer asked for as the wrong kind, unravelling past
// the last layer) is an error of the read, never a crash or a silent misreading: a damaged page
// fails with its reason.
class LevelUnraveler {
 public:
  LevelUnraveler(std::optional<std::vector<uint16_t>> rep, std::optional<std::vector<uint16_t>> def,
                 std::vector<DefinitionMeaning> def_meaning, uint64_t num_items);

  // One item layer: one flag per entry visible at this layer; nullopt when the layer holds no
  // nulls here (all valid, or no definition levels at all), where a run of set flags would only
  // be built to be found all set: the array is then made without a validity buffer.
  Result<std::optional<Validity>> decode_validity();
  // One list layer: appends this piece's list ends to `offsets` (which holds the running start)
  // and the lists' validity.
  Result<void> decode_offsets(std::vector<int64_t>& offsets, Validity& validity, bool& any_null);
  // Keeps every `dimension`-th definition level (a fixed-size list layer).
  Result<void> decimate(uint64_t dimension);
  // Entries visible at the current layer.
  uint64_t current_entries() const;
  bool layer_can_be_null() const;

 private:
  std::optional<std::vector<uint16_t>> rep_;
  std::optional<std::vector<uint16_t>> def_;
  std::vector<DefinitionMeaning> def_meaning_;
  std::vector<uint16_t> level_to_lists_;
  size_t cursor_ = 0;
  uint16_t consumed_level_ = 0;
  uint16_t lists_consumed_ = 0;
  uint64_t entries_ = 0;  // entries of the current layer when no levels say it
};

// The unravelers of every piece of one leaf column, in row order.
class CompositeLevelUnraveler {
 public:
  explicit CompositeLevelUnraveler(std::vector<LevelUnraveler> pieces)
      : pieces_(std::move(pieces)) {}
  // Validity of `num_values` entries (the sum over the pieces must match), or nullptr when no
  // entry is null.
  Result<arrow::BufferRef> decode_validity(uint64_t num_values, int64_t& null_count);
  // Offsets from 0 (32- or 64-bit little-endian) and the lists' validity.
  struct Offsets {
    arrow::BufferRef offsets;
    arrow::BufferRef validity;  // nullptr: all valid
    int64_t null_count = 0;
    uint64_t num_lists = 0;
    uint64_t num_items = 0;
  };
  Result<Offsets> decode_offsets(bool large);
  Result<void> decimate(uint64_t dimension);

 private:
  std::vector<LevelUnraveler> pieces_;
};

// Bit-packed validity from flags (nullptr when every flag is set).
arrow::BufferRef pack_validity(const Validity& flags, int64_t& null_count);

}  // namespace torvo::encoding
