/*
 * Chooses a shared type for the operands of query expressions and rewrites those expressions so
 * that their operands have it. The type rules come first: small helpers for numbers, dates and
 * dictionaries feed comparison_coercion and arithmetic_coercion, which return an empty optional
 * when no shared type exists, and the functions above them turn that into a plan error. The
 * rewriting half looks up operand types through a TypeCache, asks a rule for the target, and
 * passes each operand to coerce_to, which converts literals at once and wraps other expressions in
 * casts. Join keys follow a stricter rule set of their own.
 */
#include "platform/query/logical/coercion.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/elementwise/cast.h"
#include "platform/query/logical/functions.h"
#include "platform/query/physical/aggregate.h"

namespace query {
namespace {

using arrow::DataType;
using arrow::TypeId;

int int_width(const DataType& t) { return t.bit_width(); }

DataType signed_of_width(int bits) {
  switch (bits) {
    case 8:
      return DataType::int8();
    case 16:
      return DataType::int16();
    case 32:
      return DataType::int32();
    default:
      return DataType::int64();
  }
}
DataType unsigned_of_width(int bits) {
  switch (bits) {
    case 8:
      return DataType::uint8();
    case 16:
      return DataType::uint16();
    case 32:
      return DataType::uint32();
    default:
      return DataType::uint64();
  }
}

// Decimal digits an integer type needs.
int int_digits(const DataType& t) {
  // Counts the digits of the largest magnitude: 255 needs 3, 65535 needs 5, 4294967295 needs 10.
  // Signedness changes the count only at 64 bits, where the signed maximum has 19 digits and the
  // unsigned one 20.
  switch (t.bit_width()) {
    case 8:
      return 3;
    case 16:
      return 5;
    case 32:
      return 10;
    default:
      return t.is_signed_integer() ? 19 : 20;
  }
}

// Treats an integer as a decimal of scale 0 and gives nothing for other types, so numeric_coercion
// has to deal with floats before calling this.
std::optional<DataType> decimal_coercion(const DataType& l, const DataType& r) {
  auto as_decimal = [](const DataType& t) -> std::optional<std::pair<int, int>> {
    if (t.is_decimal()) return std::pair<int, int>{t.precision(), t.scale()};
    if (t.is_integer()) return std::pair<int, int>{int_digits(t), 0};
    return std::nullopt;
  };
  auto a = as_decimal(l);
  auto b = as_decimal(r);
  if (!a || !b) return std::nullopt;
  const int scale = std::max(a->second, b->second);
  // Whole digits and scale are maximised separately so neither side loses digits while the sum
  // fits in 38. Decimal(10,2) with Int32, taken as (10,0), gives scale 2 and 10 whole digits,
  // hence Decimal(12,2).
  const int whole = std::max(a->first - a->second, b->first - b->second);
  const int precision = std::min(whole + scale, 38);
  return DataType::decimal128(static_cast<uint8_t>(precision), static_cast<int8_t>(scale));
}

std::optional<DataType> numeric_coercion(const DataType& l, const DataType& r) {
  // Decimals are handled before the is_numeric test below. A float beside a decimal moves both to
  // Float64; otherwise the result stays decimal.
  if (l.is_decimal() || r.is_decimal()) {
    if (l.is_floating() || r.is_floating()) return DataType::float64();
    return decimal_coercion(l, r);
  }
  if (!l.is_numeric() || !r.is_numeric()) return std::nullopt;
  if (l == r) return l;
  if (l.is_floating() || r.is_floating()) {
    if (l.id() == TypeId::kFloat64 || r.id() == TypeId::kFloat64) return DataType::float64();
    // Float32 and Float16 hold every value of 8/16-bit integers exactly.
    const DataType& other = l.is_floating() ? r : l;
    if (other.is_floating() || int_width(other) <= 16) return DataType::float32();
    // Float32 has a 24-bit significand, so a 32-bit integer such as 16777217 would be rounded;
    // wider integers therefore go to Float64.
    return DataType::float64();
  }
  if (l.is_signed_integer() == r.is_signed_integer()) {
    const int w = std::max(int_width(l), int_width(r));
    return l.is_signed_integer() ? signed_of_width(w) : unsigned_of_width(w);
  }
  const DataType& u = l.is_unsigned_integer() ? l : r;
  const DataType& s = l.is_unsigned_integer() ? r : l;
  // No signed integer type here holds the full UInt64 range. Twenty digits with scale 0 cover both
  // 18446744073709551615 and the smallest Int64.
  if (int_width(u) == 64) return DataType::decimal128(20, 0);
  // A signed type needs twice the unsigned width to hold its values. Int32 with UInt32 gives
  // max(32, 64), so Int64; Int16 with UInt8 gives max(16, 16), so Int16.
  return signed_of_width(std::max(int_width(s), int_width(u) * 2));
}

bool is_temporal_point(const DataType& t) {
  return t.id() == TypeId::kDate32 || t.id() == TypeId::kDate64 || t.id() == TypeId::kTimestamp;
}

std::optional<DataType> temporal_coercion(const DataType& l, const DataType& r) {
  if (!is_temporal_point(l) || !is_temporal_point(r)) return std::nullopt;
  if (l.id() == TypeId::kTimestamp && r.id() == TypeId::kTimestamp) {
    const auto unit = std::max(l.time_unit(), r.time_unit());
    // The left zone wins when both sides have one; the right zone is used only when the left has
    // none.
    return DataType::timestamp(unit, l.timezone() ? l.timezone() : r.timezone());
  }
  // A date beside a timestamp takes the timestamp's type unchanged, including its unit and zone.
  if (l.id() == TypeId::kTimestamp) return l;
  if (r.id() == TypeId::kTimestamp) return r;
  return DataType::date64();  // Date32 with Date64
}

// Looks through one level of dictionary encoding. The result is a reference into the argument, so
// the argument must outlive it.
const DataType& value_type(const DataType& t) {
  return t.is_dictionary() ? t.dictionary_value_type() : t;
}

}  // namespace

// The order of the tests matters: equal types and nulls leave first, so the later branches see two
// different, non-null types. Dictionaries are unwrapped, so two identical dictionary types yield
// their value type, not the dictionary type.
std::optional<DataType> comparison_coercion(const DataType& l0, const DataType& r0) {
  const DataType& l = value_type(l0);
  const DataType& r = value_type(r0);
  if (l == r) return l;
  if (l.is_null()) return r;
  if (r.is_null()) return l;
  if (auto t = numeric_coercion(l, r)) return t;
  if (l.is_string() && r.is_string()) {
    return l.id() == TypeId::kLargeUtf8 || r.id() == TypeId::kLargeUtf8 ? DataType::large_utf8()
                                                                        : DataType::utf8();
  }
  // Text meets a number or a date: the text is read as that type.
  if (l.is_string() && (r.is_numeric() || r.is_decimal() || is_temporal_point(r))) return r;
  if (r.is_string() && (l.is_numeric() || l.is_decimal() || is_temporal_point(l))) return l;
  if (auto t = temporal_coercion(l, r)) return t;
  const auto binaryish = [](const DataType& t) { return t.is_binary_like(); };
  // Equal binary types have already returned, so this settles only mixed ones.
  if (binaryish(l) && binaryish(r)) return DataType::binary();
  // Lists meet element-wise (`l = []` compares a List(Int64) with a List(Null)).
  const auto is_list = [](const DataType& t) {
    return t.id() == TypeId::kList || t.id() == TypeId::kLargeList;
  };
  if (is_list(l) && is_list(r)) {
    // Recurses on the item types, so nested lists are resolved level by level, and one pair of
    // items without a common type rejects the whole pair of lists.
    auto item = comparison_coercion(l.value_field().type(), r.value_field().type());
    if (!item) return std::nullopt;
    // The merged item field takes the left name and is marked nullable whatever the inputs said.
    const arrow::Field field(l.value_field().name(), *item, true);
    return l.id() == TypeId::kLargeList || r.id() == TypeId::kLargeList
               ? DataType::large_list(field)
               : DataType::list(field);
  }
  return std::nullopt;
}

// Stricter than comparison_coercion: text and dates are not accepted, so a string plus an integer
// has no common type. An untyped null takes the other side's numeric type, and two nulls become
// Int64.
std::optional<DataType> arithmetic_coercion(const DataType& l0, const DataType& r0) {
  const DataType& l = value_type(l0);
  const DataType& r = value_type(r0);
  if (l.is_null() && r.is_null()) return DataType::int64();
  if (l.is_null()) return r.is_numeric() || r.is_decimal() ? std::optional(r) : std::nullopt;
  if (r.is_null()) return l.is_numeric() || l.is_decimal() ? std::optional(l) : std::nullopt;
  return numeric_coercion(l, r);
}

// The operator appears only in the error message; it does not influence the chosen type.
Result<DataType> arithmetic_result_type(const DataType& l, Operator op, const DataType& r) {
  auto t = arithmetic_coercion(l, r);
  if (!t) {
    return fail(
        QueryError::plan(fmt::format("Cannot coerce arithmetic expression {} {} {} to valid types",
                                     l.to_string(), to_string(op), r.to_string())));
  }
  return *t;
}

// Folds comparison_coercion from left to right. Int32, UInt32, Float32 first become Int64, then
// Float64. An empty span gives Null, and a single type comes back as it is, with any dictionary
// encoding kept.
Result<DataType> common_type(std::span<const DataType> types, std::string_view what) {
  if (types.empty()) return DataType::null();
  DataType t = types[0];
  for (size_t i = 1; i < types.size(); ++i) {
    auto c = comparison_coercion(t, types[i]);
    if (!c) {
      return fail(
          QueryError::plan(fmt::format("There isn't a common type to coerce {} and {} in {}",
                                       t.to_string(), types[i].to_string(), what)));
    }
    t = *c;
  }
  return t;
}

Result<ScalarValue> cast_scalar(const ScalarValue& v, const DataType& type, bool safe) {
  if (v.data_type() == type) return v;
  // A null needs no conversion, only a new type, so it skips the cast and cannot fail there.
  if (v.is_null()) return ScalarValue::null_of(type);
  // The cast works on arrays, so the value makes a round trip through an array of one row.
  TRY_ASSIGN(arrow::ArrayRef one, v.to_array(1));
  arrow::compute::CastOptions options;
  options.safe = safe;
  TRY_ASSIGN(arrow::ArrayRef out, arrow::compute::cast(one, type, options));
  return ScalarValue::from_array(*out, 0);
}

namespace {

// `e` as `type`: literals converted now (kept as a cast when that fails, so the failure shows
// where the value is used), everything else wrapped in a cast.
Result<ExprRef> coerce_to(const ExprRef& e, const DataType& type, TypeCache& tc) {
  TRY_ASSIGN(DataType have, tc.of(e));
  if (have == type) return e;
  if (const auto* l = e->as<Literal>()) {
    // A failed conversion is not returned as an error here; control falls through to the can_cast
    // test and the ordinary cast.
    if (auto converted = cast_scalar(l->value, type, false)) {
      return make(Literal{std::move(*converted), l->metadata});
    }
  }
  if (!arrow::compute::can_cast(have, type)) {
    return fail(QueryError::plan(fmt::format("Cannot cast {} of type {} to {}", e->to_string(),
                                             have.to_string(), type.to_string())));
  }
  return cast(e, type);
}

// Accepts Boolean and untyped null only. Numbers and text are rejected, not converted; `what`
// names the context in the error.
Result<ExprRef> to_boolean(const ExprRef& e, TypeCache& tc, std::string_view what) {
  TRY_ASSIGN(DataType t, tc.of(e));
  if (t.id() == TypeId::kBoolean) return e;
  if (t.is_null()) return coerce_to(e, DataType::boolean(), tc);
  return fail(QueryError::plan(
      fmt::format("Cannot infer common argument type for {}: {} is {}, not Boolean", what,
                  e->to_string(), t.to_string())));
}

// Handles a single node and does not recurse: it reads the types of the node's direct operands and
// rebuilds the node around the coerced ones. Nodes that need no change are returned as they are.
Result<ExprRef> coerce_node(const ExprRef& e, TypeCache& tc) {
  if (const auto* b = e->as<BinaryExpr>()) {
    TRY_ASSIGN(DataType lt, tc.of(b->left));
    TRY_ASSIGN(DataType rt, tc.of(b->right));
    if (b->op == Operator::kAnd || b->op == Operator::kOr) {
      TRY_ASSIGN(ExprRef l, to_boolean(b->left, tc, "logical boolean operation"));
      TRY_ASSIGN(ExprRef r, to_boolean(b->right, tc, "logical boolean operation"));
      return binary(l, b->op, r);
    }
    std::optional<DataType> t;
    if (is_comparison(b->op)) {
      t = comparison_coercion(lt, rt);
      if (!t) {
        return fail(QueryError::plan(
            fmt::format("Cannot infer common argument type for comparison operation {} {} {}",
                        lt.to_string(), to_string(b->op), rt.to_string())));
      }
    } else if (b->op == Operator::kStringConcat) {
      // Other operand types are not rejected at this point: an integer operand gets Utf8 as its
      // target, and coerce_to decides whether the cast is possible.
      t = lt.id() == TypeId::kLargeUtf8 || rt.id() == TypeId::kLargeUtf8 ? DataType::large_utf8()
                                                                         : DataType::utf8();
    } else if (b->op == Operator::kBitwiseShiftRight) {
      if (!value_type(lt).is_integer() && !lt.is_null()) {
        return fail(QueryError::plan("Shift requires integer operands, got " + lt.to_string()));
      }
      // The two sides of a shift need no common type. The left operand keeps its own, which the
      // result is built on, and only the shift count becomes Int32.
      TRY_ASSIGN(ExprRef r, coerce_to(b->right, DataType::int32(), tc));
      return binary(b->left, b->op, r);
    } else {
      TRY_ASSIGN(t, arithmetic_result_type(lt, b->op, rt));
    }
    TRY_ASSIGN(ExprRef l, coerce_to(b->left, *t, tc));
    TRY_ASSIGN(ExprRef r, coerce_to(b->right, *t, tc));
    return binary(l, b->op, r);
  }
  if (const auto* u = e->as<Unary>()) {
    if (u->kind == UnaryKind::kNegative) {
      TRY_ASSIGN(DataType t, tc.of(u->expr));
      if (!t.is_numeric() && !t.is_decimal() && !t.is_null()) {
        return fail(QueryError::plan("Negation only supports numeric types, got " + t.to_string()));
      }
      // An untyped null gets a concrete type before negation, Int64, the same choice
      // arithmetic_coercion makes for two nulls.
      if (t.is_null()) return unary(u->kind, lit(ScalarValue::int64(std::nullopt)));
      return e;
    }
    // A null test works on operands of any type, so nothing is coerced; the remaining unary kinds
    // need a Boolean operand.
    if (u->kind == UnaryKind::kIsNull || u->kind == UnaryKind::kIsNotNull) return e;
    TRY_ASSIGN(ExprRef x, to_boolean(u->expr, tc, u->kind == UnaryKind::kNot ? "NOT" : "IS"));
    return unary(u->kind, x);
  }
  if (const auto* w = e->as<Between>()) {
    std::vector<DataType> types;
    for (const auto& c : e->children()) {
      TRY_ASSIGN(DataType t, tc.of(c));
      types.push_back(t);
    }
    // One type is found for the value and both bounds together. An Int32 value between an Int64
    // and a Float64 bound makes all three Float64.
    TRY_ASSIGN(DataType t, common_type(types, "BETWEEN"));
    TRY_ASSIGN(ExprRef x, coerce_to(w->expr, t, tc));
    TRY_ASSIGN(ExprRef lo, coerce_to(w->low, t, tc));
    TRY_ASSIGN(ExprRef hi, coerce_to(w->high, t, tc));
    return make(Between{x, w->negated, lo, hi});
  }
  if (e->is<InList>()) {
    std::vector<DataType> types;
    for (const auto& c : e->children()) {
      TRY_ASSIGN(DataType t, tc.of(c));
      types.push_back(t);
    }
    TRY_ASSIGN(DataType t, common_type(types, "IN list"));
    std::vector<ExprRef> kids;
    for (const auto& c : e->children()) {
      TRY_ASSIGN(ExprRef k, coerce_to(c, t, tc));
      kids.push_back(std::move(k));
    }
    // The children are passed back in the order children() listed them, which with_children relies
    // on to put each in its place.
    return with_children(*e, std::move(kids));
  }
  if (const auto* k = e->as<Like>()) {
    TRY_ASSIGN(DataType lt, tc.of(k->expr));
    TRY_ASSIGN(DataType pt, tc.of(k->pattern));
    const auto stringish = [](const DataType& t) { return t.is_string() || t.is_null(); };
    if (!stringish(value_type(lt)) || !stringish(value_type(pt))) {
      return fail(QueryError::plan(
          fmt::format("There isn't a common type to coerce {} and {} in {} expression",
                      lt.to_string(), pt.to_string(), k->case_insensitive ? "ILIKE" : "LIKE")));
    }
    // The type of the matched expression decides, and the pattern follows it. Untyped nulls and
    // dictionary-encoded text are cast to plain text here too.
    const DataType t = lt.id() == TypeId::kLargeUtf8 ? DataType::large_utf8() : DataType::utf8();
    TRY_ASSIGN(ExprRef x, coerce_to(k->expr, t, tc));
    TRY_ASSIGN(ExprRef p, coerce_to(k->pattern, t, tc));
    return make(Like{k->negated, x, p, k->escape, k->case_insensitive});
  }
  if (const auto* c = e->as<Case>()) {
    std::vector<DataType> types;
    for (const auto& [w, t] : c->when_then) {
      TRY_ASSIGN(DataType d, tc.of(t));
      types.push_back(d);
    }
    // The ELSE result takes part in choosing the type, so an Int32 THEN with a Float64 ELSE turns
    // the whole CASE into Float64. WHEN conditions are left out of that choice and must be
    // Boolean.
    if (c->else_expr) {
      TRY_ASSIGN(DataType d, tc.of(c->else_expr));
      types.push_back(d);
    }
    TRY_ASSIGN(DataType t, common_type(types, "CASE"));
    Case out;
    for (const auto& [w, r] : c->when_then) {
      TRY_ASSIGN(ExprRef cw, to_boolean(w, tc, "CASE WHEN"));
      TRY_ASSIGN(ExprRef cr, coerce_to(r, t, tc));
      out.when_then.emplace_back(cw, cr);
    }
    if (c->else_expr) {
      TRY_ASSIGN(out.else_expr, coerce_to(c->else_expr, t, tc));
    }
    return make(std::move(out));
  }
  if (const auto* f = e->as<ScalarFunction>()) {
    std::vector<DataType> types;
    for (const auto& a : f->args) {
      TRY_ASSIGN(DataType t, tc.of(a));
      types.push_back(t);
    }
    // The function's own signature picks the targets. The loop below indexes `want` by argument,
    // so it must hold a type for each one.
    TRY_ASSIGN(std::vector<DataType> want, coerce_arguments(*f->func, types));
    std::vector<ExprRef> args;
    for (size_t i = 0; i < f->args.size(); ++i) {
      TRY_ASSIGN(ExprRef a, coerce_to(f->args[i], want[i], tc));
      args.push_back(std::move(a));
    }
    return make(ScalarFunction{f->func, std::move(args)});
  }
  if (const auto* g = e->as<AggregateFunction>()) {
    std::vector<DataType> types;
    for (const auto& a : g->args) {
      TRY_ASSIGN(DataType t, tc.of(a));
      types.push_back(t);
    }
    TRY_ASSIGN(std::vector<DataType> want, aggregate_udf(g->func).coerce_types(types));
    // Starts from a copy so that everything except the arguments and the filter carries over
    // unchanged.
    AggregateFunction out = *g;
    // Stops at the shorter list: arguments beyond the types in `want` keep the type they have.
    for (size_t i = 0; i < out.args.size() && i < want.size(); ++i) {
      TRY_ASSIGN(out.args[i], coerce_to(out.args[i], want[i], tc));
    }
    if (out.filter) {
      TRY_ASSIGN(out.filter, to_boolean(out.filter, tc, "aggregate FILTER"));
    }
    return make(std::move(out));
  }
  return e;
}

}  // namespace

Result<ExprRef> coerce(const ExprRef& e, const DFSchema& schema) {
  // Types are resolved against this schema, and one cache serves the whole walk, so it lives
  // exactly as long as this call.
  TypeCache tc(schema);
  return transform_up(e, [&](const ExprRef& n) { return coerce_node(n, tc); });
}

// Dictionary keys are compared by value type, so a dictionary of Utf8 joins with plain Utf8 as
// Utf8. Lists of different types, which comparison_coercion could merge, have no common type here.
Result<DataType> join_key_type(const DataType& left, const DataType& right) {
  const DataType& l = value_type(left);
  const DataType& r = value_type(right);
  std::optional<DataType> t;
  if (l == r) {
    t = l;
  } else if (l.is_null() || r.is_null()) {
    t = l.is_null() ? r : l;
  } else if (l.is_string() && r.is_string()) {
    t = comparison_coercion(l, r);
  } else if (l.is_binary_like() && r.is_binary_like()) {
    t = DataType::binary();
  } else if ((l.is_numeric() || l.is_decimal()) && (r.is_numeric() || r.is_decimal())) {
    t = numeric_coercion(l, r);
  } else {
    // Text is not read as a number or a date here: one unparsable key would fail the whole join.
    t = temporal_coercion(l, r);
  }
  if (!t) {
    return fail(QueryError::plan(
        fmt::format("Cannot join on keys of types {} and {}: they have no common type",
                    left.to_string(), right.to_string())));
  }
  return *t;
}

Result<JoinKeys> coerce_join_keys(const JoinKeys& on, const DFSchema& left, const DFSchema& right) {
  JoinKeys out;
  out.reserve(on.size());
  // Each side's keys are resolved against that side's schema, so the two caches must not be
  // swapped: the same column name may have a different type on the other side.
  TypeCache left_types(left);
  TypeCache right_types(right);
  for (const auto& [l, r] : on) {
    TRY_ASSIGN(DataType lt, left_types.of(l));
    TRY_ASSIGN(DataType rt, right_types.of(r));
    // Each pair gets its own type, independent of the other pairs. Output keeps the input order,
    // and the first pair that fails ends the call with its error.
    TRY_ASSIGN(DataType t, join_key_type(lt, rt));
    TRY_ASSIGN(ExprRef lc, coerce_to(l, t, left_types));
    TRY_ASSIGN(ExprRef rc, coerce_to(r, t, right_types));
    out.emplace_back(std::move(lc), std::move(rc));
  }
  return out;
}

}  // namespace query
