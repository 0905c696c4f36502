/*
 * Decodes a row address mask from its Arrow form and combines null-aware masks by set algebra
 * alone. A block list stands for all rows outside its set, which cannot be listed, so or_ and and_
 * each treat the pairings of kinds separately. OR yields an allow list only from two allow lists,
 * and AND a block list only from two block lists.
 */
#include "torvo/core/row_addr_mask.h"

#include <fmt/format.h>

namespace torvo {

namespace {

using Set = RowAddrTreeMap;

Set operator|(Set a, const Set& b) {
  a.union_in_place(b);
  return a;
}
Set operator&(Set a, const Set& b) {
  a.intersect_in_place(b);
  return a;
}
Set operator-(Set a, const Set& b) {
  a.difference_in_place(b);
  return a;
}

// The rows with a definite listed answer.
Set definite(const RowAddrSetWithNulls& s) { return s.rows - s.null_rows; }

// With no nulls on either side the result has none, so the callers skip that part of the algebra.
bool has_nulls(const RowAddrSetWithNulls& a, const RowAddrSetWithNulls& b) {
  return !a.null_rows.inner.empty() || !b.null_rows.inner.empty();
}

}  // namespace

Result<RowAddrMask> RowAddrMask::from_arrow(const arrow::Array& array) {
  const auto* binary = dynamic_cast<const arrow::BinaryArray*>(&array);
  // The cast fails for other array types, LargeBinary included.
  if (binary == nullptr || binary->length() < 2) {
    return fail(TorvoError::invalid_input(
        fmt::format("a row address mask is a Binary array of two elements, got {} of length {}",
                    array.type().to_string(), array.length())));
  }
  // An absent list is kept apart from an empty one: an absent allow list restricts nothing, while
  // an empty one passes no row.
  auto read = [&](int64_t i) -> Result<std::optional<Set>> {
    if (binary->is_null(i)) return std::optional<Set>();
    const std::string_view bytes = binary->value(i);
    TRY_ASSIGN(Set set, Set::deserialize_from(std::span(
                            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    return std::optional<Set>(std::move(set));
  };
  // Both elements are decoded before either is used, so damage in one fails the call whatever the
  // other holds.
  TRY_ASSIGN(std::optional<Set> block, read(0));
  TRY_ASSIGN(std::optional<Set> allow, read(1));
  if (allow) {
    if (block) return allow_list(std::move(*allow) - *block);
    return allow_list(std::move(*allow));
  }
  return block_list(block ? std::move(*block) : Set());
}

RowAddrMaskWithNulls RowAddrMaskWithNulls::or_(RowAddrMaskWithNulls left,
                                               RowAddrMaskWithNulls right) {
  const bool nulls = has_nulls(left.set_, right.set_);
  if (left.kind_ == MaskKind::kAllowList && right.kind_ == MaskKind::kAllowList) {
    const auto& a = left.set_;
    const auto& b = right.set_;
    // A null survives OR only where neither side is definitely true: null row 3 against an allowed
    // row 3 gives true.
    Set n = nulls ? (a.null_rows | b.null_rows) - (definite(a) | definite(b)) : Set();
    Set rows = (a.rows | b.rows) | n;
    return allow_list({std::move(rows), std::move(n)});
  }
  if (left.kind_ == MaskKind::kBlockList && right.kind_ == MaskKind::kBlockList) {
    const auto& a = left.set_;
    const auto& b = right.set_;
    Set da = definite(a);
    Set db = definite(b);
    // Definite rows here are the false ones, and null OR false is null.
    Set n = nulls ? ((a.null_rows & db) | (b.null_rows & da)) | (a.null_rows & b.null_rows) : Set();
    Set rows = (std::move(da) & db) | n;
    return block_list({std::move(rows), std::move(n)});
  }
  // OR and AND are symmetric, so the operands can be swapped to make x the allow list and y the
  // block list.
  const auto& x = left.kind_ == MaskKind::kAllowList ? left.set_ : right.set_;
  const auto& y = left.kind_ == MaskKind::kAllowList ? right.set_ : left.set_;
  Set dx = definite(x);
  Set dy = definite(y);
  // The second term also covers rows that are null on both sides, since dx holds no null rows of
  // x.
  Set n = nulls ? (x.null_rows & dy) | (y.null_rows - dx) : Set();
  Set rows = (std::move(dy) - dx) | n;
  return block_list({std::move(rows), std::move(n)});
}

RowAddrMaskWithNulls RowAddrMaskWithNulls::and_(RowAddrMaskWithNulls left,
                                                RowAddrMaskWithNulls right) {
  const bool nulls = has_nulls(left.set_, right.set_);
  if (left.kind_ == MaskKind::kAllowList && right.kind_ == MaskKind::kAllowList) {
    const auto& a = left.set_;
    const auto& b = right.set_;
    Set n = nulls ? ((a.null_rows & b.null_rows) | (a.null_rows & b.rows)) | (b.null_rows & a.rows)
                  : Set();
    return allow_list({a.rows & b.rows, std::move(n)});
  }
  if (left.kind_ == MaskKind::kBlockList && right.kind_ == MaskKind::kBlockList) {
    const auto& a = left.set_;
    const auto& b = right.set_;
    // A row that is null on one side and definitely blocked on the other is false, so it must not
    // stay null.
    Set n = nulls ? ((a.null_rows & b.null_rows) | (a.null_rows - b.rows)) | (b.null_rows - a.rows)
                  : Set();
    return block_list({a.rows | b.rows, std::move(n)});
  }
  const auto& x = left.kind_ == MaskKind::kAllowList ? left.set_ : right.set_;
  const auto& y = left.kind_ == MaskKind::kAllowList ? right.set_ : left.set_;
  // Row 7 allowed by x and null in y gives null, even though the subtraction below removes it from
  // rows.
  Set n = nulls ? ((x.null_rows & y.null_rows) | (x.null_rows - y.rows)) | (y.null_rows & x.rows)
                : Set();
  return allow_list({x.rows - y.rows, std::move(n)});
}

}  // namespace torvo
