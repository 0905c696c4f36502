/*
 * Turns logical expressions into trees of physical nodes and evaluates those trees against record
 * batches. create_physical_expr fixes one timestamp and one type cache, then create walks the
 * logical tree, resolving columns to positions and refusing mismatched operands, so coercion has
 * to come first. During evaluation a node receives an array or a scalar from each child and runs a
 * kernel on them; many nodes hand back a scalar when their inputs were all scalars. selected_rows
 * uses this to filter rows, and with_literals rebuilds a tree with new constants while sharing
 * untouched subtrees.
 */
#include "platform/query/physical/expr.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "platform/arrow/builder.h"
#include "platform/arrow/elementwise/arithmetic.h"
#include "platform/arrow/elementwise/boolean.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/elementwise/comparison.h"
#include "platform/arrow/elementwise/like.h"
#include "platform/arrow/type_traits.h"
#include "platform/query/common/arrow_scalar.h"
#include "platform/query/common/stack.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/physical/literals.h"

namespace query {

namespace ac = arrow::compute;
using arrow::ArrayRef;
using arrow::DataType;

// For callers that need one value per row: a scalar result is repeated to the batch's row count.
Result<ArrayRef> PhysicalExpr::evaluate_to_array(const arrow::RecordBatch& batch) const {
  TRY_ASSIGN(ColumnarValue v, evaluate(batch));
  return to_array(v, batch.num_rows());
}

// The field is named after the expression's text and has no metadata. Nodes that carry metadata or
// a planned field override this.
Result<arrow::Field> PhysicalExpr::return_field(const arrow::Schema& schema) const {
  TRY_ASSIGN(DataType type, data_type(schema));
  TRY_ASSIGN(bool null, nullable(schema));
  return arrow::Field(to_string(), std::move(type), null);
}

// Finds the column by position alone; the name serves only for messages and display. With 3
// columns, indexes 0 to 2 pass and 3 fails. The returned pointer refers into the schema, so it
// must not outlive it.
Result<const arrow::Field*> ColumnExpr::field(const arrow::Schema& input) const {
  if (index_ < 0 || index_ >= input.num_fields()) {
    return fail(QueryError::internal(fmt::format(
        "PhysicalExpr Column references column '{}' at index {} (zero-based) but input schema "
        "only has {} columns",
        name_, index_, input.num_fields())));
  }
  return &input.field(index_);
}

Result<ColumnarValue> ColumnExpr::evaluate(const arrow::RecordBatch& batch) const {
  // Called for its bounds check only: a batch with fewer columns than the plan expected gives an
  // error instead of an out-of-range read.
  TRY(field(*batch.schema()));
  return ColumnarValue(batch.column(index_));
}

Result<DataType> ColumnExpr::data_type(const arrow::Schema& input) const {
  TRY_ASSIGN(const arrow::Field* f, field(input));
  return f->type();
}

Result<bool> ColumnExpr::nullable(const arrow::Schema& input) const {
  TRY_ASSIGN(const arrow::Field* f, field(input));
  return f->nullable();
}

std::string ColumnExpr::to_string() const { return fmt::format("{}@{}", name_, index_); }

namespace {

// Releases children from a queue rather than from inside their parent's destructor, so that
// dropping a chain thousands of operators long does not recurse once per level.
thread_local std::vector<PhysicalExprRef>* t_releasing = nullptr;

// The outermost call owns the queue and drains it. Destructors that run during the drain land here
// again, find t_releasing set, and only append their children before returning. For a chain of
// 10,000 operators the call depth therefore stays at a few frames while the queue does the
// walking.
void release_later(PhysicalExprRef a, PhysicalExprRef b = nullptr) {
  if (t_releasing) {
    if (a) t_releasing->push_back(std::move(a));
    if (b) t_releasing->push_back(std::move(b));
    return;
  }
  std::vector<PhysicalExprRef> pending;
  if (a) pending.push_back(std::move(a));
  if (b) pending.push_back(std::move(b));
  // Must be set before the first reset below, because that reset may already run a child's
  // destructor.
  t_releasing = &pending;
  while (!pending.empty()) {
    PhysicalExprRef next = std::move(pending.back());
    pending.pop_back();
    // Destroys the node only if this was the last reference; a subtree shared with another plan
    // just loses one owner.
    next.reset();
  }
  // The queue is a local that is about to go away, so a later release on this thread has to start
  // a new one.
  t_releasing = nullptr;
}

// A one-row result back to a scalar (when every input was a scalar).
Result<ColumnarValue> as_scalar(const ArrayRef& one) {
  TRY_ASSIGN(ScalarValue s, ScalarValue::from_array(*one, 0));
  return ColumnarValue(std::move(s));
}

bool is_scalar(const ColumnarValue& v) { return std::holds_alternative<ScalarValue>(v); }

Result<ArrayRef> one_row(const ColumnarValue& v) { return to_array(v, 1); }

// Applies a kernel taking (array, array) or (array, Scalar): scalars stay scalars as long as one
// side is an array; two scalars give a scalar.
template <class AA, class AS>
Result<ColumnarValue> apply_binary(const ColumnarValue& l, const ColumnarValue& r, int64_t rows,
                                   AA&& array_array, AS&& array_scalar,
                                   std::optional<ac::CompareOp> mirrored = std::nullopt) {
  (void)mirrored;
  // Two constants are computed once as one-row arrays, whatever the row count, and the single
  // result becomes a scalar again.
  if (is_scalar(l) && is_scalar(r)) {
    TRY_ASSIGN(ArrayRef a, one_row(l));
    TRY_ASSIGN(ArrayRef b, one_row(r));
    TRY_ASSIGN(ArrayRef out, array_array(a, b));
    return as_scalar(out);
  }
  // Nested values have no kernel scalar: they are compared as arrays.
  if (!is_scalar(l) && is_scalar(r) && !std::get<ScalarValue>(r).data_type().is_nested()) {
    TRY_ASSIGN(ac::Scalar s, to_arrow_scalar(std::get<ScalarValue>(r)));
    TRY_ASSIGN(ArrayRef out, array_scalar(std::get<ArrayRef>(l), s));
    return ColumnarValue(std::move(out));
  }
  // Reached with two arrays, a scalar on the left only, or a nested scalar on the right. Scalars
  // are repeated to the row count so both sides have equal length. Operators that cannot be
  // mirrored, such as 10 - x, take this path.
  TRY_ASSIGN(ArrayRef a, to_array(l, rows));
  TRY_ASSIGN(ArrayRef b, to_array(r, rows));
  TRY_ASSIGN(ArrayRef out, array_array(a, b));
  return ColumnarValue(std::move(out));
}

// A constant that ignores the batch and stays a scalar, leaving it to the parent to decide whether
// it needs expanding. It is nullable exactly when its value is null, and its field carries the
// metadata that came with the logical literal.
class LiteralExpr final : public PhysicalExpr {
 public:
  LiteralExpr(ScalarValue v, std::optional<FieldMetadata> metadata)
      : value_(std::move(v)), metadata_(std::move(metadata)) {}
  const ScalarValue& value() const { return value_; }
  const std::optional<FieldMetadata>& metadata() const { return metadata_; }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch&) const override { return value_; }
  Result<DataType> data_type(const arrow::Schema&) const override { return value_.data_type(); }
  Result<bool> nullable(const arrow::Schema&) const override { return value_.is_null(); }
  Result<arrow::Field> return_field(const arrow::Schema&) const override {
    return arrow::Field(to_string(), value_.data_type(), value_.is_null(),
                        metadata_.value_or(FieldMetadata{}));
  }
  // Prints through the logical Literal, so physical and logical plans show constants the same way.
  std::string to_string() const override { return make(Literal{value_, metadata_})->to_string(); }
  std::vector<PhysicalExprRef> children() const override { return {}; }

 private:
  ScalarValue value_;
  std::optional<FieldMetadata> metadata_;
};

// Converts its input to a fixed type. The safe flag marks TRY_CAST, which can yield null where a
// plain CAST would fail, so it affects both nullability and the printed name.
class CastExpr final : public PhysicalExpr {
 public:
  CastExpr(PhysicalExprRef in, DataType type, bool safe)
      : in_(std::move(in)), type_(std::move(type)), safe_(safe) {}
  ~CastExpr() override { release_later(std::move(in_)); }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    TRY_ASSIGN(ColumnarValue v, in_->evaluate(batch));
    ac::CastOptions options;
    options.safe = safe_;
    // The cast kernel takes arrays, so a scalar goes through a one-row array and back.
    if (is_scalar(v)) {
      TRY_ASSIGN(ArrayRef one, one_row(v));
      TRY_ASSIGN(ArrayRef out, ac::cast(one, type_, options));
      return as_scalar(out);
    }
    TRY_ASSIGN(ArrayRef out, ac::cast(std::get<ArrayRef>(v), type_, options));
    return ColumnarValue(std::move(out));
  }
  Result<DataType> data_type(const arrow::Schema&) const override { return type_; }
  Result<bool> nullable(const arrow::Schema& s) const override {
    // Even a non-null input can give null here, when a value does not convert.
    if (safe_) return true;
    return in_->nullable(s);
  }
  std::string to_string() const override {
    return fmt::format("{}({} AS {})", safe_ ? "TRY_CAST" : "CAST", in_->to_string(),
                       type_.to_string());
  }
  std::vector<PhysicalExprRef> children() const override { return {in_}; }
  PhysicalExprRef with_children(std::vector<PhysicalExprRef> c) const {
    return std::make_shared<CastExpr>(std::move(c[0]), type_, safe_);
  }

 private:
  PhysicalExprRef in_;
  DataType type_;
  bool safe_;
};

ac::CompareOp compare_op(Operator op) {
  switch (op) {
    case Operator::kEq:
      return ac::CompareOp::kEq;
    case Operator::kNotEq:
      return ac::CompareOp::kNotEq;
    case Operator::kLt:
      return ac::CompareOp::kLt;
    case Operator::kLtEq:
      return ac::CompareOp::kLtEq;
    case Operator::kGt:
      return ac::CompareOp::kGt;
    default:
      return ac::CompareOp::kGtEq;
  }
}

ac::ArithmeticOp arithmetic_op(Operator op) {
  switch (op) {
    case Operator::kPlus:
      return ac::ArithmeticOp::kAdd;
    case Operator::kMinus:
      return ac::ArithmeticOp::kSubtract;
    case Operator::kMultiply:
      return ac::ArithmeticOp::kMultiply;
    case Operator::kDivide:
      return ac::ArithmeticOp::kDivide;
    default:
      return ac::ArithmeticOp::kRemainder;
  }
}

// Joins two string arrays row by row; a null on either side makes the row null, while an empty
// string does not. Both arrays must have the same length, which the expanded helper in
// BinaryPhys::apply ensures by expanding scalars first.
Result<ArrayRef> concat_strings(const ArrayRef& a, const ArrayRef& b) {
  if (a->type_id() != arrow::TypeId::kUtf8 || b->type_id() != arrow::TypeId::kUtf8) {
    return fail(QueryError::not_implemented("|| on " + a->type().to_string()));
  }
  const auto& x = a->as<arrow::StringArray>();
  const auto& y = b->as<arrow::StringArray>();
  arrow::StringBuilder out;
  for (int64_t i = 0; i < x.length(); ++i) {
    if (x.is_null(i) || y.is_null(i)) {
      out.append_null();
    } else {
      std::string s(x.value(i));
      s += y.value(i);
      out.append(s);
    }
  }
  return out.finish();
}

// Shifts each value by its own row's amount. Null rows are handled before the amount is examined,
// so a negative amount fails the whole call only when its row has both values present.
template <class T>
Result<ArrayRef> shift_right_typed(const ArrayRef& a, const arrow::Int32Array& n) {
  using C = typename T::c_type;
  constexpr int kBits = static_cast<int>(sizeof(C) * 8);
  const auto& x = a->as<arrow::PrimitiveArray<T>>();
  arrow::PrimitiveBuilder<T> out(x.length());
  for (int64_t i = 0; i < x.length(); ++i) {
    if (x.is_null(i) || n.is_null(i)) {
      out.append_null();
      continue;
    }
    const int32_t k = n.value(i);
    if (k < 0) {
      return fail(
          QueryError::execution(fmt::format("Cannot shift right by a negative amount ({})", k)));
    }
    const C v = x.value(i);
    // Shifting by the width or more leaves only the sign: 0, or -1 for a negative value.
    if (k >= kBits) {
      out.append(v < 0 ? C(-1) : C(0));
    } else {
      // Small types are promoted to int for the shift, hence the cast back. For Int8, -100 >> 3 is
      // -13: the arithmetic shift rounds towards negative infinity.
      out.append(static_cast<C>(v >> k));
    }
  }
  return out.finish();
}

// Arithmetic shift for signed types, logical for unsigned ones, in the left operand's own type.
Result<ArrayRef> shift_right(const ArrayRef& a, const ArrayRef& b) {
  using arrow::TypeId;
  // The amount is Int32 whatever the left type is, which is why create exempts this operator from
  // its equal-types check.
  if (b->type_id() != TypeId::kInt32) {
    return fail(QueryError::internal("shift amount must be Int32, got " + b->type().to_string()));
  }
  const auto& n = b->as<arrow::Int32Array>();
  // A left side of the Null type has nothing to shift, so it is already the all-null result.
  if (a->type().is_null()) return a;
  const auto refused = [&] {
    return fail(QueryError::not_implemented(">> on " + a->type().to_string()));
  };
  if (!a->type().is_integer()) return refused();
  return arrow::visit_type(a->type(), [&]<class T>() -> Result<ArrayRef> {
    if constexpr (requires { typename T::c_type; }) {
      using C = typename T::c_type;
      // Leaves integer element types only. Without this filter the shift template would be
      // instantiated for floating-point types, where >> does not compile.
      if constexpr (std::is_integral_v<C> && !std::is_same_v<C, bool>) {
        return shift_right_typed<T>(a, n);
      }
    }
    return refused();
  });
}

DataType value_type_of(const ColumnarValue& v) {
  if (const auto* s = std::get_if<ScalarValue>(&v)) return s->data_type();
  return std::get<ArrayRef>(v)->type();
}

// `=` / `!=` of lists and structs, one row at a time: whole values compare structurally, a null
// on either side gives null.
Result<ArrayRef> nested_equal(const ArrayRef& a, const ArrayRef& b, Operator op) {
  // Structural comparison is only meaningful within one type, so a mismatch is an error rather
  // than "not equal".
  if (a->type() != b->type()) {
    return fail(QueryError::internal(
        fmt::format("cannot compare {} with {}", a->type().to_string(), b->type().to_string())));
  }
  arrow::BooleanBuilder out;
  for (int64_t i = 0; i < a->length(); ++i) {
    if (a->is_null(i) || b->is_null(i)) {
      out.append_null();
    } else {
      // One-row slices let array_equals compare a whole list or struct, however deep. Only a null
      // at the top level makes the row null; nulls inside the value are left to that comparison.
      const bool eq = arrow::array_equals(a->slice(i, 1), b->slice(i, 1));
      out.append(op == Operator::kEq ? eq : !eq);
    }
  }
  return out.finish();
}

// A two-operand operator. evaluate computes the left side, may stop there for AND and OR, then
// arranges the operands so that a lone scalar is on the right where the operator allows it, and
// lets apply choose the kernel. The recursive methods run inside with_stack_room because a long
// chain of operators nests as deep as it is long.
class BinaryPhys final : public PhysicalExpr {
 public:
  BinaryPhys(PhysicalExprRef l, Operator op, PhysicalExprRef r)
      : l_(std::move(l)), op_(op), r_(std::move(r)) {}
  ~BinaryPhys() override { release_later(std::move(l_), std::move(r_)); }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    return with_stack_room([&]() -> Result<ColumnarValue> {
      const int64_t rows = batch.num_rows();
      TRY_ASSIGN(ColumnarValue l, l_->evaluate(batch));
      if (op_ == Operator::kAnd || op_ == Operator::kOr) {
        // The right side is skipped when the left already decides every row.
        if (auto decided = short_circuit(l, rows)) return *decided;
      }
      TRY_ASSIGN(ColumnarValue r, r_->evaluate(batch));
      if (is_comparison(op_)) {
        // A scalar on the left: mirror the operator so the kernel sees the array first.
        if (is_scalar(l) && !is_scalar(r)) {
          // Swapping the sides needs the mirrored operator, not the negated one: 5 < x becomes x >
          // 5. Equality and inequality read the same both ways.
          return apply(r, l, rows, *mirror(op_));
        }
        return apply(l, r, rows, op_);
      }
      if (op_ == Operator::kAnd || op_ == Operator::kOr) {
        // AND and OR are symmetric, so the operands swap without changing the operator.
        if (is_scalar(l) && !is_scalar(r)) return apply(r, l, rows, op_);
      }
      return apply(l, r, rows, op_);
    });
  }
  Result<DataType> data_type(const arrow::Schema& s) const override {
    return with_stack_room([&]() -> Result<DataType> {
      if (is_comparison(op_) || op_ == Operator::kAnd || op_ == Operator::kOr) {
        return DataType::boolean();
      }
      if (op_ == Operator::kStringConcat) return DataType::utf8();
      // Arithmetic and shifts report the left operand's type. For arithmetic create has checked
      // that the right side has the same type; for a shift the right side is only the amount.
      return l_->data_type(s);
    });
  }
  Result<bool> nullable(const arrow::Schema& s) const override {
    return with_stack_room([&]() -> Result<bool> {
      TRY_ASSIGN(bool a, l_->nullable(s));
      TRY_ASSIGN(bool b, r_->nullable(s));
      // An upper bound: null AND false is false, yet a nullable operand still makes the result
      // count as nullable.
      return a || b;
    });
  }
  std::string to_string() const override {
    return with_stack_room([&]() -> std::string {
      return fmt::format("{} {} {}", l_->to_string(), query::to_string(op_), r_->to_string());
    });
  }
  std::vector<PhysicalExprRef> children() const override { return {l_, r_}; }
  PhysicalExprRef with_children(std::vector<PhysicalExprRef> c) const {
    return std::make_shared<BinaryPhys>(std::move(c[0]), op_, std::move(c[1]));
  }

 private:
  // Returns the left value when it settles AND or OR for the whole batch, otherwise nothing. False
  // settles AND and true settles OR; a null settles neither, since the right side can still change
  // the outcome.
  std::optional<ColumnarValue> short_circuit(const ColumnarValue& l, int64_t rows) const {
    const bool is_and = op_ == Operator::kAnd;
    if (const auto* s = std::get_if<ScalarValue>(&l)) {
      // For AND, is_and is true, so only a false scalar differs from it and is returned; for OR
      // only a true one does.
      if (!s->is_null() && s->bool_value() != is_and) return l;
      return std::nullopt;
    }
    const auto& a = std::get<ArrayRef>(l)->as<arrow::BooleanArray>();
    // One null row is enough to need the right side: null AND false is false, but null AND true is
    // null.
    if (a.null_count() != 0) return std::nullopt;
    const int64_t decided = is_and ? a.false_count() : a.true_count();
    // With 4 rows, AND stops here only when false_count is 4. Three false rows are not enough,
    // because the fourth still depends on the right side.
    if (decided == rows) return l;
    return std::nullopt;
  }

  static Result<ColumnarValue> apply(const ColumnarValue& l, const ColumnarValue& r, int64_t rows,
                                     Operator op) {
    // Ordinary comparison kernels are bypassed for lists and structs, and only for equality. An
    // ordering operator on nested values goes on to the kernel below.
    if ((op == Operator::kEq || op == Operator::kNotEq) && value_type_of(l).is_nested()) {
      return apply_binary(
          l, r, rows, [&](const ArrayRef& a, const ArrayRef& b) { return nested_equal(a, b, op); },
          [](const ArrayRef&, const ac::Scalar&) -> Result<ArrayRef> {
            // apply_binary sends a nested right-hand scalar down the array path, so this runs only
            // if a nested left side meets a scalar that is not nested, a mismatch create refuses.
            return fail(QueryError::internal("nested values have no kernel scalar"));
          });
    }
    if (is_comparison(op)) {
      const auto k = compare_op(op);
      return apply_binary(
          l, r, rows, [&](const ArrayRef& a, const ArrayRef& b) { return ac::compare(k, a, b); },
          [&](const ArrayRef& a, const ac::Scalar& b) { return ac::compare(k, a, b); });
    }
    if (op == Operator::kAnd || op == Operator::kOr) {
      // Kleene logic lets a known side win over a null: false AND null is false, and true OR null
      // is true. This agrees with what short_circuit returns early.
      const auto k = op == Operator::kAnd ? ac::BooleanOp::kAndKleene : ac::BooleanOp::kOrKleene;
      return apply_binary(
          l, r, rows, [&](const ArrayRef& a, const ArrayRef& b) { return ac::boolean_op(k, a, b); },
          [&](const ArrayRef& a, const ac::Scalar& b) { return ac::boolean_op(k, a, b); });
    }
    if (is_arithmetic(op)) {
      // The final true in both calls asks for checked arithmetic, so an Int8 sum such as 100 + 100
      // is reported as an overflow instead of wrapping.
      const auto k = arithmetic_op(op);
      return apply_binary(
          l, r, rows,
          [&](const ArrayRef& a, const ArrayRef& b) { return ac::arithmetic(k, a, b, true); },
          [&](const ArrayRef& a, const ac::Scalar& b) { return ac::arithmetic(k, a, b, true); });
    }
    // For operations that work on two arrays only. Scalars are expanded to the row count, or to a
    // single row when both sides are scalars, in which case the result is turned back into a
    // scalar.
    const auto expanded = [&](auto f) -> Result<ColumnarValue> {
      const bool scalars = is_scalar(l) && is_scalar(r);
      const int64_t n = scalars ? 1 : rows;
      TRY_ASSIGN(ArrayRef a, to_array(l, n));
      TRY_ASSIGN(ArrayRef b, to_array(r, n));
      TRY_ASSIGN(ArrayRef out, f(a, b));
      if (scalars) return as_scalar(out);
      return ColumnarValue(std::move(out));
    };
    if (op == Operator::kStringConcat) return expanded(concat_strings);
    return expanded(shift_right);
  }

  PhysicalExprRef l_;
  Operator op_;
  PhysicalExprRef r_;
};

// One boolean input to one boolean output, never null except for NOT.
Result<ArrayRef> unary_boolean(UnaryKind kind, const ArrayRef& in) {
  if (kind == UnaryKind::kIsNull) return ac::is_null(in);
  if (kind == UnaryKind::kIsNotNull) return ac::is_not_null(in);
  if (kind == UnaryKind::kNot) return ac::not_(in);
  // An untyped NULL is neither true nor false, so IS NOT TRUE and IS NOT FALSE hold for each row
  // while IS TRUE and IS FALSE do not. It is handled here because the cast to BooleanArray below
  // would not fit this type.
  if (in->type().is_null()) {
    const bool v = kind == UnaryKind::kIsNotTrue || kind == UnaryKind::kIsNotFalse;
    return arrow::BooleanArray::from_values(std::vector<bool>(in->length(), v));
  }
  const auto& a = in->as<arrow::BooleanArray>();
  std::vector<bool> out(static_cast<size_t>(a.length()));
  for (int64_t i = 0; i < a.length(); ++i) {
    const bool valid = a.is_valid(i);
    // Reads the value only when the row is valid, as the slot behind a null has no meaning.
    const bool v = valid && a.value(i);
    bool r = false;
    switch (kind) {
      case UnaryKind::kIsTrue:
        r = valid && v;
        break;
      case UnaryKind::kIsNotTrue:
        r = !(valid && v);
        break;
      case UnaryKind::kIsFalse:
        r = valid && !v;
        break;
      default:
        // The remaining kind is IS NOT FALSE, which a null row satisfies: valid is false, so the
        // negation gives true.
        r = !(valid && !v);
        break;
    }
    out[static_cast<size_t>(i)] = r;
  }
  return arrow::BooleanArray::from_values(out);
}

Result<ArrayRef> negate_array(const ArrayRef& in) {
  if (in->type().is_null()) return in;
  // The factor is cast to the column's own type so that both operands of the multiplication match
  // and the result keeps that type.
  TRY_ASSIGN(ScalarValue minus_one, cast_scalar(ScalarValue::int64(-1), in->type(), false));
  TRY_ASSIGN(ac::Scalar m, to_arrow_scalar(minus_one));
  // x * -1: exact for floats, and the checked form reports MIN * -1 as an overflow.
  return ac::arithmetic(ac::ArithmeticOp::kMultiply, in, m, true);
}

// One-operand operators: negation keeps its input's type, while NOT and the IS tests give
// booleans. A scalar input is computed as one row and returned as a scalar.
class UnaryPhys final : public PhysicalExpr {
 public:
  UnaryPhys(UnaryKind kind, PhysicalExprRef in) : kind_(kind), in_(std::move(in)) {}
  ~UnaryPhys() override { release_later(std::move(in_)); }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    TRY_ASSIGN(ColumnarValue v, in_->evaluate(batch));
    const bool scalar = is_scalar(v);
    TRY_ASSIGN(ArrayRef a, to_array(v, scalar ? 1 : batch.num_rows()));
    ArrayRef out;
    if (kind_ == UnaryKind::kNegative) {
      TRY_ASSIGN(out, negate_array(a));
    } else {
      TRY_ASSIGN(out, unary_boolean(kind_, a));
    }
    if (scalar) return as_scalar(out);
    return ColumnarValue(std::move(out));
  }
  Result<DataType> data_type(const arrow::Schema& s) const override {
    if (kind_ == UnaryKind::kNegative) return in_->data_type(s);
    return DataType::boolean();
  }
  Result<bool> nullable(const arrow::Schema& s) const override {
    // Negation and NOT pass a null through. The IS tests answer true or false even for null, so
    // their result is never nullable.
    if (kind_ == UnaryKind::kNegative || kind_ == UnaryKind::kNot) return in_->nullable(s);
    return false;
  }
  std::string to_string() const override {
    return fmt::format("{}({})", Expr{Unary{kind_, nullptr}}.kind_name(), in_->to_string());
  }
  std::vector<PhysicalExprRef> children() const override { return {in_}; }
  PhysicalExprRef with_children(std::vector<PhysicalExprRef> c) const {
    return std::make_shared<UnaryPhys>(kind_, std::move(c[0]));
  }

 private:
  UnaryKind kind_;
  PhysicalExprRef in_;
};

// LIKE and ILIKE with an optional NOT, the variations held in options_. The negation is left to
// the kernel, which receives the options, so no separate NOT step follows.
class LikePhys final : public PhysicalExpr {
 public:
  LikePhys(PhysicalExprRef in, PhysicalExprRef pattern, ac::LikeOptions options)
      : in_(std::move(in)), pattern_(std::move(pattern)), options_(options) {}
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    TRY_ASSIGN(ColumnarValue v, in_->evaluate(batch));
    TRY_ASSIGN(ColumnarValue p, pattern_->evaluate(batch));
    const bool scalars = is_scalar(v) && is_scalar(p);
    const int64_t n = scalars ? 1 : batch.num_rows();
    TRY_ASSIGN(ArrayRef values, to_array(v, n));
    ArrayRef out;
    // A constant non-null pattern is passed once for the whole column instead of being repeated
    // per row. A null pattern takes the array form below, where it is an ordinary null value.
    if (const auto* s = std::get_if<ScalarValue>(&p); s && !s->is_null()) {
      TRY_ASSIGN(out, ac::like(values, s->bytes(), options_));
    } else {
      TRY_ASSIGN(ArrayRef patterns, to_array(p, n));
      TRY_ASSIGN(out, ac::like(values, patterns, options_));
    }
    if (scalars) return as_scalar(out);
    return ColumnarValue(std::move(out));
  }
  Result<DataType> data_type(const arrow::Schema&) const override { return DataType::boolean(); }
  Result<bool> nullable(const arrow::Schema& s) const override {
    TRY_ASSIGN(bool a, in_->nullable(s));
    TRY_ASSIGN(bool b, pattern_->nullable(s));
    return a || b;
  }
  std::string to_string() const override {
    return fmt::format("{} {}{} {}", in_->to_string(), options_.negated ? "NOT " : "",
                       options_.case_insensitive ? "ILIKE" : "LIKE", pattern_->to_string());
  }
  std::vector<PhysicalExprRef> children() const override { return {in_, pattern_}; }
  PhysicalExprRef with_children(std::vector<PhysicalExprRef> c) const {
    return std::make_shared<LikePhys>(std::move(c[0]), std::move(c[1]), options_);
  }

 private:
  PhysicalExprRef in_;
  PhysicalExprRef pattern_;
  ac::LikeOptions options_;
};

// The items of a literal IN list as a hash set, looked up once per row instead of compared with
// every item. Keys follow `=`: -0 is +0, and a NaN equals nothing (it is left out of the set and
// never looked up).
class LiteralSet {
 public:
  // Nullopt unless every item is a literal of one type whose values hash as `=` compares them.
  static std::optional<LiteralSet> of(const std::vector<PhysicalExprRef>& list) {
    if (list.empty()) return std::nullopt;
    LiteralSet set;
    for (const auto& item : list) {
      const auto* lit = dynamic_cast<const LiteralExpr*>(item.get());
      if (!lit) return std::nullopt;
      const ScalarValue& v = lit->value();
      // The first item fixes the set's type, and later items must match it exactly. This has to
      // happen before key is called, since key chooses its float handling from type_. An untyped
      // NULL first is not hashable, so such a list is left to the general path.
      if (&item == &list.front()) {
        set.type_ = v.data_type();
        if (!hashable(set.type_)) return std::nullopt;
      } else if (v.data_type() != set.type_) {
        return std::nullopt;
      }
      if (v.is_null()) {
        // A null item cannot match anything, so it is kept as a flag that changes what a miss
        // means.
        set.has_null_ = true;
      } else if (auto key = set.key(v)) {
        // Duplicates collapse here, which leaves the membership test unchanged.
        set.values_.insert(std::move(*key));
      }
    }
    return set;
  }

  const DataType& type() const { return type_; }

  // x IN (list) under three-valued logic: true when found, else null when the list holds a
  // null, else false; a null x gives null.
  Result<ArrayRef> lookup(const arrow::Array& values, bool negated) const {
    arrow::BooleanBuilder out(values.length());
    for (int64_t i = 0; i < values.length(); ++i) {
      if (values.is_null(i)) {
        out.append_null();
        continue;
      }
      // The values must have the set's type, because a key of another type would not be found;
      // InListPhys::evaluate compares the types before calling.
      TRY_ASSIGN(ScalarValue v, ScalarValue::from_array(values, i));
      const std::optional<ScalarValue> k = key(v);
      if (k && values_.contains(*k)) {
        // For the list (1, 2, NULL), 1 gives true, and false under NOT IN. A null in the list does
        // not matter once a match is found.
        out.append(!negated);
      } else if (has_null_) {
        // With the list (1, 2, NULL), 3 might equal the unknown item, so the answer is null. NOT
        // IN gives null as well, because negating a null leaves it null.
        out.append_null();
      } else {
        // With the list (1, 2), 3 gives false, and true under NOT IN. A NaN has no key and ends up
        // here too, as it equals no item.
        out.append(negated);
      }
    }
    return out.finish();
  }

 private:
  static bool hashable(const DataType& t) {
    using arrow::TypeId;
    return t.is_integer() || t.id() == TypeId::kFloat32 || t.id() == TypeId::kFloat64 ||
           t.is_binary_like() || t.id() == TypeId::kBoolean || t.is_decimal() ||
           t.id() == TypeId::kDate32 || t.id() == TypeId::kDate64 ||
           t.id() == TypeId::kTimestamp;
  }

  // The value as a set key (scalars compare floats by bits), nullopt for NaN.
  std::optional<ScalarValue> key(const ScalarValue& v) const {
    // Set lookup compares float bits, but = treats -0 and +0 as equal. Both zeros are therefore
    // stored and looked up as +0; other numbers pass through unchanged. The same function serves
    // building and lookup, which keeps the two sides consistent.
    if (type_.id() == arrow::TypeId::kFloat64) {
      const double d = v.value<arrow::Float64Type>();
      if (std::isnan(d)) return std::nullopt;
      if (d == 0) return ScalarValue::from<arrow::Float64Type>(0.0, type_);
    } else if (type_.id() == arrow::TypeId::kFloat32) {
      const float f = v.value<arrow::Float32Type>();
      if (std::isnan(f)) return std::nullopt;
      if (f == 0) return ScalarValue::from<arrow::Float32Type>(0.0f, type_);
    }
    return v;
  }

  DataType type_;
  std::unordered_set<ScalarValue> values_;
  bool has_null_ = false;
};

// x IN (a, b, ...) as (x = a) OR (x = b) ... under three-valued logic, so a null item makes a
// non-matching row null rather than false. A list of literals is a hash lookup.
class InListPhys final : public PhysicalExpr {
 public:
  InListPhys(PhysicalExprRef in, std::vector<PhysicalExprRef> list, bool negated)
      : in_(std::move(in)),
        list_(std::move(list)),
        negated_(negated),
        set_(LiteralSet::of(list_)) {}
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    TRY_ASSIGN(ColumnarValue v, in_->evaluate(batch));
    bool scalars = is_scalar(v);
    // The set applies only if the tested value has exactly the items' type. Otherwise evaluation
    // goes on to the comparison kernels below, as it does when some item is not a literal.
    if (set_ && value_type_of(v) == set_->type()) {
      TRY_ASSIGN(ArrayRef values, to_array(v, scalars ? 1 : batch.num_rows()));
      TRY_ASSIGN(ArrayRef out, set_->lookup(*values, negated_));
      if (scalars) return as_scalar(out);
      return ColumnarValue(std::move(out));
    }
    std::vector<ColumnarValue> items;
    items.reserve(list_.size());
    for (const auto& item : list_) {
      TRY_ASSIGN(ColumnarValue iv, item->evaluate(batch));
      // The result is a scalar only if the tested value and every item are scalars. One column
      // among the items is enough to need a result per row, so all items are evaluated before the
      // row count is chosen.
      scalars = scalars && is_scalar(iv);
      items.push_back(std::move(iv));
    }
    // A constant tested against columns compares row by row like any other operand.
    const int64_t n = scalars ? 1 : batch.num_rows();
    TRY_ASSIGN(ArrayRef values, to_array(v, n));
    ArrayRef acc;
    for (const ColumnarValue& iv : items) {
      ArrayRef eq;
      if (const auto* s = std::get_if<ScalarValue>(&iv)) {
        TRY_ASSIGN(ac::Scalar k, to_arrow_scalar(*s));
        TRY_ASSIGN(eq, ac::eq(values, k));
      } else {
        TRY_ASSIGN(ArrayRef item_values, to_array(iv, n));
        TRY_ASSIGN(eq, ac::eq(values, item_values));
      }
      if (acc) {
        // Accumulates the equalities under Kleene logic. For x = 3 in (1, NULL, 3) the steps are
        // false, null, true: a later match overrides an earlier null.
        TRY_ASSIGN(acc, ac::or_kleene(acc, eq));
      } else {
        acc = std::move(eq);
      }
    }
    // An empty list leaves no comparison to start from. Nothing is a member of it, so each row is
    // false, a null x included, and NOT IN turns that into true.
    if (!acc) acc = arrow::BooleanArray::from_values(std::vector<bool>(n, false));
    if (negated_) {
      // Negating after the last OR keeps null rows null, which matches what the set lookup returns
      // for NOT IN.
      TRY_ASSIGN(acc, ac::not_(acc));
    }
    if (scalars) return as_scalar(acc);
    return ColumnarValue(std::move(acc));
  }
  Result<DataType> data_type(const arrow::Schema&) const override { return DataType::boolean(); }
  // A null from x or from an item can reach the result, so one nullable input is enough. Whether a
  // match would hide that null depends on the data and is not considered.
  Result<bool> nullable(const arrow::Schema& s) const override {
    TRY_ASSIGN(bool a, in_->nullable(s));
    if (a) return true;
    for (const auto& i : list_) {
      TRY_ASSIGN(bool b, i->nullable(s));
      if (b) return true;
    }
    return false;
  }
  std::string to_string() const override {
    std::string items;
    for (size_t i = 0; i < list_.size(); ++i) items += (i ? ", " : "") + list_[i]->to_string();
    return fmt::format("{}{} IN ({})", in_->to_string(), negated_ ? " NOT" : "", items);
  }
  // The tested value comes first and the items follow in order; with_children relies on this
  // layout to take them apart again.
  std::vector<PhysicalExprRef> children() const override {
    std::vector<PhysicalExprRef> v{in_};
    v.insert(v.end(), list_.begin(), list_.end());
    return v;
  }
  PhysicalExprRef with_children(std::vector<PhysicalExprRef> c) const {
    PhysicalExprRef in = std::move(c[0]);
    c.erase(c.begin());
    // Constructing a new node also rebuilds the literal set, so replaced items are not looked up
    // in the old one.
    return std::make_shared<InListPhys>(std::move(in), std::move(c), negated_);
  }

 private:
  PhysicalExprRef in_;
  std::vector<PhysicalExprRef> list_;
  bool negated_;
  // Built from list_ in the constructor, so it must stay declared after it: members are
  // initialised in declaration order.
  std::optional<LiteralSet> set_;
};

// CASE in its searched form. evaluate first notes which branch each row takes, then copies each
// output row from that branch's result. It returns an array even when its inputs are constants.
class CasePhys final : public PhysicalExpr {
 public:
  CasePhys(std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> when_then,
           PhysicalExprRef else_expr, DataType type)
      : when_then_(std::move(when_then)), else_(std::move(else_expr)), type_(std::move(type)) {}
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    const int64_t n = batch.num_rows();
    // The branch each row takes (-1: ELSE); every branch is evaluated over the whole batch.
    std::vector<int> branch(static_cast<size_t>(n), -1);
    std::vector<ArrayRef> results;
    for (size_t b = 0; b < when_then_.size(); ++b) {
      TRY_ASSIGN(ArrayRef cond, when_then_[b].first->evaluate_to_array(batch));
      const auto& c = cond->as<arrow::BooleanArray>();
      for (int64_t i = 0; i < n; ++i) {
        // The first true condition wins, because a row that already has a branch is skipped: for x
        // = 5, WHEN x > 3 followed by WHEN x > 4 keeps branch 0. A null condition counts as not
        // true, so the row moves on to the next WHEN.
        if (branch[i] < 0 && c.is_valid(i) && c.value(i)) branch[i] = static_cast<int>(b);
      }
      TRY_ASSIGN(ArrayRef r, when_then_[b].second->evaluate_to_array(batch));
      results.push_back(std::move(r));
    }
    ArrayRef otherwise;
    if (else_) {
      TRY_ASSIGN(otherwise, else_->evaluate_to_array(batch));
    }
    TRY_ASSIGN(auto builder, arrow::make_builder(type_, n));
    for (int64_t i = 0; i < n; ++i) {
      const ArrayRef& src = branch[i] >= 0 ? results[branch[i]] : otherwise;
      // Only a missing ELSE leaves the source empty, so an unmatched row becomes null.
      if (!src) {
        builder->append_null();
      } else {
        // Copies row i from position i, which works because evaluate_to_array gave each branch the
        // batch's full length.
        TRY(builder->append_array(*src, i, 1));
      }
    }
    TRY_ASSIGN(ArrayRef out, builder->finish());
    return ColumnarValue(std::move(out));
  }
  Result<DataType> data_type(const arrow::Schema&) const override { return type_; }
  Result<bool> nullable(const arrow::Schema& s) const override {
    // Without ELSE an unmatched row is null. With it, only the results matter: a nullable
    // condition merely sends the row onwards and cannot make the output null.
    if (!else_) return true;
    for (const auto& [w, t] : when_then_) {
      TRY_ASSIGN(bool b, t->nullable(s));
      if (b) return true;
    }
    return else_->nullable(s);
  }
  std::string to_string() const override {
    std::string s = "CASE";
    for (const auto& [w, t] : when_then_) {
      s += " WHEN " + w->to_string() + " THEN " + t->to_string();
    }
    if (else_) s += " ELSE " + else_->to_string();
    return s + " END";
  }
  std::vector<PhysicalExprRef> children() const override {
    // Flattened as when, then, when, then, and last the optional ELSE, so an odd number of
    // children means an ELSE is present.
    std::vector<PhysicalExprRef> v;
    for (const auto& [w, t] : when_then_) {
      v.push_back(w);
      v.push_back(t);
    }
    if (else_) v.push_back(else_);
    return v;
  }

 private:
  std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> when_then_;
  PhysicalExprRef else_;
  DataType type_;
};

// Calls a scalar function on its evaluated arguments. The result field is worked out at planning
// time and stored, so type, nullability and metadata are answered from it without looking at the
// schema.
class FunctionPhys final : public PhysicalExpr {
 public:
  FunctionPhys(ScalarUDFRef f, std::vector<PhysicalExprRef> args, arrow::Field field,
               std::optional<std::string> display)
      : f_(std::move(f)),
        args_(std::move(args)),
        field_(std::move(field)),
        display_(std::move(display)) {}
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    std::vector<ColumnarValue> values;
    for (const auto& a : args_) {
      TRY_ASSIGN(ColumnarValue v, a->evaluate(batch));
      values.push_back(std::move(v));
    }
    // Arguments may be a mix of arrays and scalars. The row count is passed along because it
    // cannot be derived from the arguments when they are all scalars or there are none.
    return f_->invoke(values, batch.num_rows());
  }
  Result<DataType> data_type(const arrow::Schema&) const override { return field_.type(); }
  Result<bool> nullable(const arrow::Schema&) const override { return field_.nullable(); }
  Result<arrow::Field> return_field(const arrow::Schema&) const override { return field_; }
  std::string to_string() const override {
    // A given display name replaces the generated name(args) text, including in the printed form
    // of parent nodes.
    if (display_) return *display_;
    std::string s = std::string(f_->name()) + "(";
    for (size_t i = 0; i < args_.size(); ++i) s += (i ? ", " : "") + args_[i]->to_string();
    return s + ")";
  }
  std::vector<PhysicalExprRef> children() const override { return args_; }

 private:
  ScalarUDFRef f_;
  std::vector<PhysicalExprRef> args_;
  arrow::Field field_;
  std::optional<std::string> display_;
};

}  // namespace

PhysicalExprRef column_expr(std::string name, int index) {
  return std::make_shared<ColumnExpr>(std::move(name), index);
}
PhysicalExprRef literal_expr(ScalarValue value) {
  return std::make_shared<LiteralExpr>(std::move(value), std::nullopt);
}
PhysicalExprRef literal_expr(ScalarValue value, std::optional<FieldMetadata> metadata) {
  // Empty metadata is stored as absent, so the two ways of saying "none" give identical literals.
  if (metadata && metadata->empty()) metadata.reset();
  return std::make_shared<LiteralExpr>(std::move(value), std::move(metadata));
}
PhysicalExprRef cast_expr(PhysicalExprRef input, DataType type, bool safe) {
  return std::make_shared<CastExpr>(std::move(input), std::move(type), safe);
}
PhysicalExprRef scalar_function_expr(ScalarUDFRef func, std::vector<PhysicalExprRef> args,
                                     arrow::Field return_field) {
  return std::make_shared<FunctionPhys>(std::move(func), std::move(args), std::move(return_field),
                                        std::nullopt);
}
PhysicalExprRef scalar_function_expr(ScalarUDFRef func, std::vector<PhysicalExprRef> args,
                                     arrow::Field return_field, std::string display_name) {
  return std::make_shared<FunctionPhys>(std::move(func), std::move(args), std::move(return_field),
                                        std::move(display_name));
}

namespace {

// Plans one logical node after its children. now_ns and the type cache are passed down unchanged,
// so the whole tree sees a single instant and shares the types already worked out.
Result<PhysicalExprRef> create(const ExprRef& e, const DFSchema& schema, int64_t now_ns,
                               TypeCache& types) {
  return with_stack_room([&]() -> Result<PhysicalExprRef> {
    const auto plan = [&](const ExprRef& x) { return create(x, schema, now_ns, types); };
    // Tested before the other kinds, so an expression that now_at can answer for this instant
    // becomes a plain constant and is not planned as a call.
    if (auto at = now_at(*e, now_ns)) return literal_expr(std::move(*at));
    if (const auto* c = e->as<Column>()) {
      // The name is resolved to a position once, here. Evaluation uses only that position, so
      // batches must have their columns in this schema's order.
      TRY_ASSIGN(size_t i, schema.index_of(*c));
      return column_expr(c->name, static_cast<int>(i));
    }
    if (const auto* l = e->as<Literal>()) return literal_expr(l->value, l->metadata);
    // An alias only renames, so it leaves no node in the physical tree.
    if (const auto* a = e->as<Alias>()) return plan(a->expr);
    if (const auto* b = e->as<BinaryExpr>()) {
      TRY_ASSIGN(PhysicalExprRef l, plan(b->left));
      TRY_ASSIGN(PhysicalExprRef r, plan(b->right));
      TRY_ASSIGN(DataType lt, types.of(b->left));
      TRY_ASSIGN(DataType rt, types.of(b->right));
      // The kernels expect both sides in one type and no cast is inserted here. Int32 + Int64 is
      // therefore refused; the coercion step must have wrapped one side in a cast beforehand.
      if (b->op != Operator::kBitwiseShiftRight && lt != rt) {
        return fail(QueryError::internal(
            fmt::format("operands of {} have different types {} and {}: coerce first", e->to_string(),
                        lt.to_string(), rt.to_string())));
      }
      return PhysicalExprRef(std::make_shared<BinaryPhys>(l, b->op, r));
    }
    if (const auto* u = e->as<Unary>()) {
      TRY_ASSIGN(PhysicalExprRef in, plan(u->expr));
      return PhysicalExprRef(std::make_shared<UnaryPhys>(u->kind, in));
    }
    if (const auto* w = e->as<Between>()) {
      // x BETWEEN lo AND hi == x >= lo AND x <= hi; NOT BETWEEN is its negation.
      ExprRef range =
          and_(binary(w->expr, Operator::kGtEq, w->low), binary(w->expr, Operator::kLtEq, w->high));
      // Planning the rewritten form reuses the comparison and AND rules, nulls included: 9 BETWEEN
      // NULL AND 5 is null AND false, which is false. The tested expression occurs twice in the
      // rewrite, so it is planned and evaluated twice.
      return plan(w->negated ? not_(range) : range);
    }
    if (const auto* in = e->as<InList>()) {
      TRY_ASSIGN(PhysicalExprRef x, plan(in->expr));
      std::vector<PhysicalExprRef> items;
      for (const auto& i : in->list) {
        TRY_ASSIGN(PhysicalExprRef p, plan(i));
        items.push_back(std::move(p));
      }
      return PhysicalExprRef(std::make_shared<InListPhys>(x, std::move(items), in->negated));
    }
    if (const auto* k = e->as<Like>()) {
      TRY_ASSIGN(PhysicalExprRef x, plan(k->expr));
      TRY_ASSIGN(PhysicalExprRef p, plan(k->pattern));
      ac::LikeOptions options;
      // A backslash is the escape character unless the query names another.
      options.escape = k->escape ? k->escape : std::optional<char32_t>(U'\\');
      options.case_insensitive = k->case_insensitive;
      options.negated = k->negated;
      return PhysicalExprRef(std::make_shared<LikePhys>(x, p, options));
    }
    if (const auto* c = e->as<Cast>()) {
      TRY_ASSIGN(PhysicalExprRef x, plan(c->expr));
      // try_cast becomes the safe flag, so a TRY_CAST is planned as a nullable cast.
      return cast_expr(x, c->type, c->try_cast);
    }
    if (const auto* f = e->as<ScalarFunction>()) {
      std::vector<PhysicalExprRef> args;
      for (const auto& a : f->args) {
        TRY_ASSIGN(PhysicalExprRef p, plan(a));
        args.push_back(std::move(p));
      }
      // Worked out from the logical arguments and the schema, since the physical node keeps only
      // the finished field.
      TRY_ASSIGN(arrow::Field field, return_field_of(*f->func, f->args, schema));
      return scalar_function_expr(f->func, std::move(args), std::move(field));
    }
    if (const auto* k = e->as<Case>()) {
      std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> branches;
      for (const auto& [w, t] : k->when_then) {
        TRY_ASSIGN(PhysicalExprRef pw, plan(w));
        TRY_ASSIGN(PhysicalExprRef pt, plan(t));
        branches.emplace_back(pw, pt);
      }
      PhysicalExprRef otherwise;
      if (k->else_expr) {
        TRY_ASSIGN(otherwise, plan(k->else_expr));
      }
      // The type of the whole CASE, not of its first branch. It decides which builder evaluate
      // uses to collect rows from the different branches.
      TRY_ASSIGN(DataType t, types.of(e));
      return PhysicalExprRef(std::make_shared<CasePhys>(std::move(branches), otherwise, t));
    }
    return fail(QueryError::not_implemented(
        fmt::format("Physical plan does not support logical expression {}", e->to_string())));
  });
}

}  // namespace

Result<PhysicalExprRef> create_physical_expr(const ExprRef& e, const DFSchema& schema,
                                             const ExecutionProps& props) {
  // Props that have started supply the query's own start time, so expressions planned in separate
  // calls agree on the current time. Otherwise the clock is read for this call alone.
  const int64_t now_ns =
      props.started() ? props.query_start_ns() : ExecutionProps::starting_now().query_start_ns();
  // One cache serves the whole tree, because each binary node asks for its operands' types and
  // nested operators would otherwise have them derived again at each level.
  TypeCache types(schema);
  return create(e, schema, now_ns, types);
}

Result<PhysicalExprRef> create_physical_expr(const ExprRef& e, const DFSchema& schema) {
  return create_physical_expr(e, schema, ExecutionProps());
}

// Gives the value only if the node itself is a literal; a cast around a literal returns null. The
// pointer refers into the node and is valid only while the node lives.
const ScalarValue* literal_value(const PhysicalExpr& e) {
  const auto* l = dynamic_cast<const LiteralExpr*>(&e);
  return l ? &l->value() : nullptr;
}

namespace {

// `node` over `children`, for the kinds of node that are rebuilt from their children alone.
std::optional<PhysicalExprRef> rebuilt(const PhysicalExpr& node,
                                       std::vector<PhysicalExprRef> children) {
  // Each with_children expects the layout its own children method returns. CASE, function calls
  // and other kinds are not listed, so a changed child below one of them makes the whole
  // replacement give nullopt.
  if (const auto* n = dynamic_cast<const CastExpr*>(&node)) return n->with_children(children);
  if (const auto* n = dynamic_cast<const BinaryPhys*>(&node)) return n->with_children(children);
  if (const auto* n = dynamic_cast<const UnaryPhys*>(&node)) return n->with_children(children);
  if (const auto* n = dynamic_cast<const LikePhys*>(&node)) return n->with_children(children);
  if (const auto* n = dynamic_cast<const InListPhys*>(&node)) return n->with_children(children);
  return std::nullopt;
}

}  // namespace

// Returns the tree with the literals named in values replaced, found by node address rather than
// by content. Gives nullopt if an address belongs to a node that is not a literal, or if a changed
// child sits under a kind of node rebuilt does not handle. The input tree is left as it was.
std::optional<PhysicalExprRef> with_literals(
    const PhysicalExprRef& e, const std::map<const PhysicalExpr*, ScalarValue>& values) {
  if (auto value = values.find(e.get()); value != values.end()) {
    const auto* l = dynamic_cast<const LiteralExpr*>(e.get());
    if (!l) return std::nullopt;
    // The new value keeps the old literal's metadata, so the field it reports differs only where
    // the value does.
    return literal_expr(value->second, l->metadata());
  }
  std::vector<PhysicalExprRef> children = e->children();
  bool changed = false;
  for (PhysicalExprRef& child : children) {
    auto replaced = with_literals(child, values);
    if (!replaced) return std::nullopt;
    // Compares pointers: an untouched subtree comes back as the same node, so this detects a real
    // replacement without comparing contents.
    if (*replaced != child) {
      child = std::move(*replaced);
      changed = true;
    }
  }
  // Returning the same node lets unchanged parts be shared between both trees. It also means kinds
  // that cannot be rebuilt cause no failure as long as nothing beneath them changed.
  if (!changed) return e;
  return rebuilt(*e, std::move(children));
}

// Gives the row indexes where the predicate is true, in ascending order. A constant predicate is
// expanded to the batch first, so a literal true selects every row.
Result<std::vector<int64_t>> selected_rows(const PhysicalExpr& predicate,
                                           const arrow::RecordBatch& batch) {
  TRY_ASSIGN(ArrayRef mask, predicate.evaluate_to_array(batch));
  // A bare NULL, or an expression of the Null type, is never true.
  if (mask->type_id() == arrow::TypeId::kNull) return std::vector<int64_t>{};
  if (mask->type_id() != arrow::TypeId::kBoolean) {
    return fail(QueryError::plan("Filter predicate must return BOOLEAN values, got " +
                                 mask->type().to_string()));
  }
  const auto& m = mask->as<arrow::BooleanArray>();
  std::vector<int64_t> out;
  for (int64_t i = 0; i < m.length(); ++i) {
    // Null is treated like false, as in a WHERE clause: the mask true, null, false, true gives
    // rows 0 and 3.
    if (m.is_valid(i) && m.value(i)) out.push_back(i);
  }
  return out;
}

}  // namespace query
