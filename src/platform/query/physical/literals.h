// The literal values of a compiled expression, read and replaced: an expression compiled once
// for a shape of filter takes the values of each later filter of that shape.
//
//   if (const ScalarValue* v = literal_value(*node)) ...;        // null: not a literal
//   auto other = with_literals(compiled, {{literal_node, ScalarValue::int64(7)}});
#pragma once

#include <map>
#include <optional>

#include "platform/query/physical/expr.h"

namespace query {

// The value of a literal node; null for any other node.
const ScalarValue* literal_value(const PhysicalExpr& e);

// `e` with each literal node named in `values` replaced by a literal of its new value (with the
// node's metadata), the nodes above it rebuilt and every other node shared. Nullopt when a node
// above a replaced literal is not rebuilt from its children alone (a call, a CASE, whose result
// field was worked out from the old values), or a named node is not a literal.
std::optional<PhysicalExprRef> with_literals(
    const PhysicalExprRef& e, const std::map<const PhysicalExpr*, ScalarValue>& values);

}  // namespace query
