/*
 * Joins two row sets by testing left rows against the whole right side, one key pair at a time.
 * Matches come out in left order as they are found, and unmatched right rows follow at the end
 * when the join type keeps them.
 */
#include "platform/query/exec/reference.h"

namespace query::exec::testing {

Rows reference_join(const Rows& left, const Rows& right,
                    const std::vector<std::pair<size_t, size_t>>& keys, JoinType type,
                    bool nulls_equal, size_t left_width, size_t right_width) {
  Rows out;
  std::vector<bool> right_matched(right.size(), false);
  for (const Row& l : left) {
    bool matched = false;
    for (size_t j = 0; j < right.size(); ++j) {
      bool eq = true;
      for (const auto& [lk, rk] : keys) {
        const Value& a = l[lk];
        const Value& b = right[j][rk];
        // A null never matches a value, and two nulls match only under nulls_equal. With no keys,
        // eq stays true and every pair joins.
        eq = eq && ((a && b) ? *a == *b : (nulls_equal && !a && !b));
      }
      if (!eq) continue;
      matched = true;
      right_matched[j] = true;
      Row r = l;
      r.insert(r.end(), right[j].begin(), right[j].end());
      out.push_back(std::move(r));
    }
    if (!matched && (type == JoinType::kLeft || type == JoinType::kFull)) {
      Row r = l;
      r.resize(left_width + right_width);
      out.push_back(std::move(r));
    }
  }
  if (type == JoinType::kRight || type == JoinType::kFull) {
    for (size_t j = 0; j < right.size(); ++j) {
      if (right_matched[j]) continue;
      Row r(left_width);
      r.insert(r.end(), right[j].begin(), right[j].end());
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace query::exec::testing
