#include "torvo/core/row_addr_mask.h"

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

bool has_nulls(const RowAddrSetWithNulls& a, const RowAddrSetWithNulls& b) {
  return !a.null_rows.inner.empty() || !b.null_rows.inner.empty();
}

}  // namespace

RowAddrMaskWithNulls RowAddrMaskWithNulls::or_(RowAddrMaskWithNulls left,
                                               RowAddrMaskWithNulls right) {
  const bool nulls = has_nulls(left.set_, right.set_);
  if (left.kind_ == MaskKind::kAllowList && right.kind_ == MaskKind::kAllowList) {
    const auto& a = left.set_;
    const auto& b = right.set_;
    Set n = nulls ? (a.null_rows | b.null_rows) - (definite(a) | definite(b)) : Set();
    Set rows = (a.rows | b.rows) | n;
    return allow_list({std::move(rows), std::move(n)});
  }
  if (left.kind_ == MaskKind::kBlockList && right.kind_ == MaskKind::kBlockList) {
    const auto& a = left.set_;
    const auto& b = right.set_;
    Set da = definite(a);
    Set db = definite(b);
    Set n = nulls ? ((a.null_rows & db) | (b.null_rows & da)) | (a.null_rows & b.null_rows) : Set();
    Set rows = (std::move(da) & db) | n;
    return block_list({std::move(rows), std::move(n)});
  }
  const auto& x = left.kind_ == MaskKind::kAllowList ? left.set_ : right.set_;
  const auto& y = left.kind_ == MaskKind::kAllowList ? right.set_ : left.set_;
  Set dx = definite(x);
  Set dy = definite(y);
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
    Set n = nulls ? ((a.null_rows & b.null_rows) | (a.null_rows - b.rows)) | (b.null_rows - a.rows)
                  : Set();
    return block_list({a.rows | b.rows, std::move(n)});
  }
  const auto& x = left.kind_ == MaskKind::kAllowList ? left.set_ : right.set_;
  const auto& y = left.kind_ == MaskKind::kAllowList ? right.set_ : left.set_;
  Set n = nulls ? ((x.null_rows & y.null_rows) | (x.null_rows - y.rows)) | (y.null_rows & x.rows)
                : Set();
  return allow_list({x.rows - y.rows, std::move(n)});
}

}  // namespace torvo
