// What a merge does with each row of the source joined to the target, as a code the action
// expression computes per joined row:
//
//   TRY_ASSIGN(query::ExprRef action, build_action_expr(params, joined_schema));
//   // joined rows: struct column "source" (the source's columns), struct column "target" (the
//   // target's columns and `_rowaddr`, null where the row has no target row)
//   TRY_ASSIGN(MergeAction a, planned_merge_action(codes.value(i)));
//
// Keys follow SQL: a source row whose key holds a null never matches a target row; it counts as
// a source row without a target row, and is inserted when inserts are on.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/arrow/type.h"
#include "platform/query/logical/expr.h"
#include "torvo/core/error.h"
#include "torvo/dataset/write/merge_insert/merge_insert_node.h"
#include "torvo/sql/merge_action.h"

namespace torvo::sql {
class FilterPlanner;
}

namespace torvo {

using sql::MergeAction;

inline constexpr std::string_view kActionColumn = "__action";

// The action of a code the merge's own action expression computed. Any code but 0 to 4 is a
// broken plan: an Internal error "Invalid action code {code}: " and the decoder's text.
Result<MergeAction> planned_merge_action(uint8_t code);
// The same, for the write nodes, whose streams answer the query engine's own internal error.
query::Result<MergeAction> planned_merge_action_in_plan(uint8_t code);

// CASE WHEN <not matched> THEN 2 WHEN <matched ...> THEN 1|3|4 WHEN <not matched by source ...>
// THEN 3 ELSE 0 END, branches only for the behaviours `params` asks for, codes as UInt8. The
// UpdateIf text is parsed over `joined` (its `source.` and `target.` names are fields of the
// two struct columns); a DeleteIf condition's plain column names are read from "target".
Result<query::ExprRef> build_action_expr(const MergeInsertParams& params,
                                         const arrow::SchemaRef& joined);

// A merge condition must give Booleans over the planner's schema; `what` names it in the error
// ("expression", "a 'when matched update if' expression").
Result<void> check_boolean_condition(const sql::FilterPlanner& planner,
                                     const query::ExprRef& condition, std::string_view what);

// A column of the "source" or "target" struct of the joined rows: nullable (a joined row without
// a partner holds nulls on that side) and, at every depth of its structs, without the table's
// primary-key marks, which a key field in a nullable side breaks: a schema holding them is one
// no condition could be planned over.
arrow::Field joined_side_field(const arrow::Field& f);

// The expression with every column reference that names no relation read from the struct
// column `relation` instead; every other node is kept.
Result<query::ExprRef> qualify_columns(const query::ExprRef& expr, std::string_view relation);

}  // namespace torvo
