/*
 * Implements count, min and max as shared, stateless function objects that hand out a fresh
 * accumulator for each aggregation. Planning first asks a function which argument types it
 * accepts, through coerce_aggregate_fields, and then creates an accumulator for the accepted type.
 * Batches go into the accumulator through update, partial results from other accumulators through
 * merge, and evaluate gives both the final value and the state that merge takes.
 */
#include "platform/query/physical/aggregate.h"

#include <fmt/format.h>

#include "platform/arrow/compute/min_max.h"
#include "platform/query/common/arrow_scalar.h"

namespace query {
namespace {

namespace ac = arrow::compute;

Result<void> one_argument(std::string_view name, std::span<const arrow::DataType> args) {
  if (args.size() != 1) {
    return fail(QueryError::plan(
        fmt::format("{} function requires 1 argument, got {}", name, args.size())));
  }
  return {};
}

// Keeps only a running total, so its state is an Int64 that merge can add directly. A count over
// no rows is 0, not null.
class CountAccumulator final : public Accumulator {
 public:
  Result<void> update(const arrow::ArrayRef& values) override {
    // Only non-null rows count: a batch of 5 rows with 2 nulls adds 3. The logical null count is
    // used rather than the physical one, so nulls that an encoding expresses through its values
    // are included.
    count_ += values->length() - values->logical_null_count();
    return {};
  }
  Result<void> merge(const ScalarValue& other) override {
    if (!other.is_null()) count_ += other.value<arrow::Int64Type>();
    return {};
  }
  Result<ScalarValue> evaluate() const override { return ScalarValue::int64(count_); }

 private:
  int64_t count_ = 0;
};

// Holds the best value so far as a scalar of the argument type, starting as a typed null, so
// evaluate on no input gives a null of that type.
class MinMaxAccumulator final : public Accumulator {
 public:
  MinMaxAccumulator(arrow::DataType type, bool is_max)
      : running_(ac::Scalar::null(std::move(type))), is_max_(is_max) {}
  Result<void> update(const arrow::ArrayRef& values) override {
    // The accumulator's type is fixed at creation. A batch of another type means the arguments
    // were not coerced to it, which is reported as an internal error.
    if (values->type() != running_.type()) {
      return fail(QueryError::internal(
          fmt::format("{} accumulator of {} updated with {}", is_max_ ? "max" : "min",
                      running_.type().to_string(), values->type().to_string())));
    }
    TRY_ASSIGN(ac::Scalar batch, is_max_ ? ac::max(*values) : ac::min(*values));
    fold(batch);
    return {};
  }
  Result<void> merge(const ScalarValue& other) override {
    TRY_ASSIGN(ac::Scalar s, to_arrow_scalar(other));
    fold(s);
    return {};
  }
  Result<ScalarValue> evaluate() const override { return from_arrow_scalar(running_); }

 private:
  // Shared by update and merge, so a batch's extreme and another accumulator's state are combined
  // by the same rule.
  void fold(const ac::Scalar& s) {
    running_ = is_max_ ? ac::merge_max(running_, s) : ac::merge_min(running_, s);
  }
  ac::Scalar running_;
  bool is_max_;
};

class Count final : public AggregateUDF {
 public:
  std::string_view name() const override { return "count"; }
  AggregateKind kind() const override { return AggregateKind::kCount; }
  Result<arrow::DataType> return_type(std::span<const arrow::DataType>) const override {
    return arrow::DataType::int64();
  }
  Result<std::vector<arrow::DataType>> coerce_types(
      std::span<const arrow::DataType> args) const override {
    // Count accepts arguments of whatever type and number, since it only looks at nulls.
    return std::vector<arrow::DataType>(args.begin(), args.end());
  }
  Result<std::unique_ptr<Accumulator>> create_accumulator(const arrow::DataType&) const override {
    return std::unique_ptr<Accumulator>(std::make_unique<CountAccumulator>());
  }
};

class MinMax final : public AggregateUDF {
 public:
  explicit MinMax(bool is_max) : is_max_(is_max) {}
  std::string_view name() const override { return is_max_ ? "max" : "min"; }
  AggregateKind kind() const override {
    return is_max_ ? AggregateKind::kMax : AggregateKind::kMin;
  }
  Result<arrow::DataType> return_type(std::span<const arrow::DataType> args) const override {
    TRY(one_argument(name(), args));
    // Returns the type as given, so a dictionary argument must go through coerce_types first for
    // this to match the unwrapped type.
    return args[0];
  }
  Result<std::vector<arrow::DataType>> coerce_types(
      std::span<const arrow::DataType> args) const override {
    TRY(one_argument(name(), args));
    // Dictionaries are ordered by their values.
    const auto& t = args[0].is_dictionary() ? args[0].dictionary_value_type() : args[0];
    if (t.is_nested()) {
      return fail(QueryError::plan(
          fmt::format("{} does not support arguments of type {}", name(), t.to_string())));
    }
    // A dictionary of strings is accepted as plain strings, so the caller has to cast the column
    // before update sees it.
    return std::vector<arrow::DataType>{t};
  }
  Result<std::unique_ptr<Accumulator>> create_accumulator(
      const arrow::DataType& arg) const override {
    return std::unique_ptr<Accumulator>(std::make_unique<MinMaxAccumulator>(arg, is_max_));
  }

 private:
  bool is_max_;
};

}  // namespace

const AggregateUDF& count_udaf() {
  // Built on first use and shared from then on. This is sound across threads because the object is
  // immutable and running state lives in accumulators.
  static const Count instance;
  return instance;
}
const AggregateUDF& min_udaf() {
  static const MinMax instance(false);
  return instance;
}
const AggregateUDF& max_udaf() {
  static const MinMax instance(true);
  return instance;
}
const AggregateUDF& aggregate_udf(AggregateKind kind) {
  switch (kind) {
    case AggregateKind::kCount:
      return count_udaf();
    case AggregateKind::kMin:
      return min_udaf();
    default:
      return max_udaf();
  }
}

Result<std::vector<arrow::Field>> coerce_aggregate_fields(const AggregateUDF& f,
                                                          std::span<const arrow::Field> args) {
  std::vector<arrow::DataType> types;
  types.reserve(args.size());
  for (const auto& a : args) types.push_back(a.type());
  TRY_ASSIGN(std::vector<arrow::DataType> accepted, f.coerce_types(types));
  // The loop below indexes accepted by argument position, so a differing count has to stop here.
  if (accepted.size() != args.size()) {
    return fail(QueryError::internal(fmt::format("{} coerced {} arguments into {} types", f.name(),
                                                 args.size(), accepted.size())));
  }
  std::vector<arrow::Field> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    out.emplace_back(args[i].name(), std::move(accepted[i]), args[i].nullable(),
                     args[i].metadata());
  }
  return out;
}

ExprRef count_all() {
  // The literal is never null, so counting its non-null values counts every row.
  return make(
      AggregateFunction{AggregateKind::kCount,
                        {lit(ScalarValue::from<arrow::Int32Type>(1, arrow::DataType::int32()))},
                        false,
                        nullptr});
}

}  // namespace query
