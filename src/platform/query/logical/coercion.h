// Type coercion: the common types of operands, and the pass that inserts the casts.
//
//   comparison_coercion(Int32, Float64) == Float64     (operands of = < IN BETWEEN CASE ...)
//   arithmetic_coercion(Int8, Int64) == Int64
//   coerce(expr, schema): casts inserted so each operator sees operands of one type;
//     literals are converted in place, functions and aggregates get the types of their
//     signatures.
//   join_key_type(l, r) / coerce_join_keys(on, left, right): equi-join key types.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/query/error.h"
#include "platform/query/logical/expr.h"

namespace query {

std::optional<arrow::DataType> comparison_coercion(const arrow::DataType& l,
                                                   const arrow::DataType& r);
std::optional<arrow::DataType> arithmetic_coercion(const arrow::DataType& l,
                                                   const arrow::DataType& r);
// Result type of `l op r` for arithmetic operators.
Result<arrow::DataType> arithmetic_result_type(const arrow::DataType& l, Operator op,
                                               const arrow::DataType& r);
// The common comparison type of all `types` (`what` names the construct in the error).
Result<arrow::DataType> common_type(std::span<const arrow::DataType> types, std::string_view what);

Result<ExprRef> coerce(const ExprRef& e, const DFSchema& schema);

// Equi-join keys: the type both key columns of a pair are cast to before hashing and comparing
// (numbers widen, texts and binaries meet in their common form, dictionaries count as their
// values). A planning error when the two types have none, such as text against a number.
//   join_key_type(Int32, Int64) == Int64      join_key_type(Utf8, Int64) -> error
Result<arrow::DataType> join_key_type(const arrow::DataType& left, const arrow::DataType& right);
// The key pairs of a join between `left` and `right`, each side cast to its pair's key type.
using JoinKeys = std::vector<std::pair<ExprRef, ExprRef>>;
Result<JoinKeys> coerce_join_keys(const JoinKeys& on, const DFSchema& left, const DFSchema& right);

// A literal converted to `type` with the engine's cast; an error if it does not convert.
Result<ScalarValue> cast_scalar(const ScalarValue& v, const arrow::DataType& type, bool safe);

}  // namespace query
