// Filters over row addresses built on RowAddrTreeMap.
//
//   RowAddrMask: an allow list (rows in the set pass) or a block list (rows in the set don't).
//   RowAddrMaskWithNulls: the same with a second set of rows whose answer is null, combined with
//   SQL's three-valued OR / AND.
#pragma once

#include <cstdint>
#include <string>

#include "platform/arrow/array.h"
#include "torvo/core/error.h"
#include "torvo/core/row_addr_tree_map.h"

namespace torvo {

enum class MaskKind : uint8_t { kAllowList, kBlockList };

class RowAddrMask {
 public:
  static RowAddrMask allow_list(RowAddrTreeMap rows) {
    return RowAddrMask(MaskKind::kAllowList, std::move(rows));
  }
  static RowAddrMask block_list(RowAddrTreeMap rows) {
    return RowAddrMask(MaskKind::kBlockList, std::move(rows));
  }

  // The two-element Binary form: element 0 the block list, element 1 the allow list, each the
  // byte form of a set or null. With an allow list the result allows it minus the block list;
  // otherwise it blocks the block list (nothing when absent). A damaged set is an IO error.
  static Result<RowAddrMask> from_arrow(const arrow::Array& array);

  MaskKind kind() const { return kind_; }
  bool is_allow_list() const { return kind_ == MaskKind::kAllowList; }
  const RowAddrTreeMap& rows() const { return rows_; }
  RowAddrTreeMap& rows() { return rows_; }

  // Whether the address passes. A Full fragment passes (allow) or is blocked (block) whole.
  bool selected(uint64_t addr) const { return rows_.contains(addr) == is_allow_list(); }

  friend bool operator==(const RowAddrMask& a, const RowAddrMask& b) {
    return a.kind_ == b.kind_ && a.rows_ == b.rows_;
  }

 private:
  RowAddrMask(MaskKind kind, RowAddrTreeMap rows) : kind_(kind), rows_(std::move(rows)) {}

  MaskKind kind_;
  RowAddrTreeMap rows_;
};

struct RowAddrSetWithNulls {
  // The listed rows: allowed rows of an allow list, blocked rows of a block list.
  RowAddrTreeMap rows;
  // Rows whose answer is null, whatever `rows` says.
  RowAddrTreeMap null_rows;

  friend bool operator==(const RowAddrSetWithNulls&, const RowAddrSetWithNulls&) = default;
};

class RowAddrMaskWithNulls {
 public:
  static RowAddrMaskWithNulls allow_list(RowAddrSetWithNulls set) {
    return RowAddrMaskWithNulls(MaskKind::kAllowList, std::move(set));
  }
  static RowAddrMaskWithNulls block_list(RowAddrSetWithNulls set) {
    return RowAddrMaskWithNulls(MaskKind::kBlockList, std::move(set));
  }

  MaskKind kind() const { return kind_; }
  const RowAddrSetWithNulls& set() const { return set_; }
  // The set itself, taken out of a mask that is not used again.
  RowAddrSetWithNulls take_set() && { return std::move(set_); }

  // Row-wise three-valued OR and AND.
  static RowAddrMaskWithNulls or_(RowAddrMaskWithNulls left, RowAddrMaskWithNulls right);
  static RowAddrMaskWithNulls and_(RowAddrMaskWithNulls left, RowAddrMaskWithNulls right);

  friend bool operator==(const RowAddrMaskWithNulls& a, const RowAddrMaskWithNulls& b) {
    return a.kind_ == b.kind_ && a.set_ == b.set_;
  }

 private:
  RowAddrMaskWithNulls(MaskKind kind, RowAddrSetWithNulls set)
      : kind_(kind), set_(std::move(set)) {}

  MaskKind kind_;
  RowAddrSetWithNulls set_;
};

}  // namespace torvo
