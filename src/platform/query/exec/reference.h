// Naive reference results for checking the hash join against (tests only).
#pragma once

#include "platform/query/exec/hash_join.h"
#include "platform/query/exec/test_util.h"

namespace query::exec::testing {

// Nested-loop equi-join on (left column, right column) key pairs; rows of the padded side are
// all nulls.
Rows reference_join(const Rows& left, const Rows& right,
                    const std::vector<std::pair<size_t, size_t>>& keys, JoinType type,
                    bool nulls_equal, size_t left_width = 2, size_t right_width = 2);

}  // namespace query::exec::testing
