/*
 * Computes the argument types a scalar function call is coerced to and the field it returns, and
 * finds functions by name or alias. Planning takes target types from coerce_arguments and the
 * result field from return_field_of, while invoke works on arrays or single values, with
 * expand_scalars bridging implementations that know only arrays. The registry is a list of layers
 * searched from the newest back. A group's layer holds a pointer shared by copies of the registry,
 * so its functions are made once for all of them.
 */
#include "platform/query/logical/functions.h"

#include <fmt/format.h>

#include <set>

#include "platform/arrow/builder.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/base/intended_wrap.h"
#include "platform/query/logical/expr.h"

namespace query {

// A multiplicative hash mix: the products are meant to wrap modulo 2^64.
KEV_INTENDED_WRAP size_t Signature::hash() const {
  // Volatility stays below 31, so kind and volatility cannot collide here: kAny with kStable gives
  // 1 * 31 + 1 = 32. In the steps below the multiplication binds tighter than ^, so the order of
  // the types matters.
  size_t h = static_cast<size_t>(kind) * 31 + static_cast<size_t>(volatility);
  for (const auto& t : types) h = h * 1000003 ^ t.hash();
  return h * 1000003 ^ arg_count;
}

std::string Signature::debug_string() const {
  std::string form;
  switch (kind) {
    case Kind::kExact: {
      form = "Exact([";
      for (size_t i = 0; i < types.size(); ++i) form += (i ? ", " : "") + types[i].to_string();
      form += "])";
      break;
    }
    case Kind::kAny:
      form = fmt::format("Any({})", arg_count);
      break;
    case Kind::kVariadicAny:
      form = "VariadicAny";
      break;
    case Kind::kUserDefined:
      form = "UserDefined";
      break;
  }
  // Indexed by the numeric value of Volatility, so the order must follow the enum's declaration.
  static constexpr std::string_view kVolatility[] = {"Immutable", "Stable", "Volatile"};
  return fmt::format("Signature {{ type_signature: {}, volatility: {} }}", form,
                     kVolatility[static_cast<int>(volatility)]);
}

// An array is handed back as it is, its length not compared with `rows`; only a scalar is
// expanded.
Result<arrow::ArrayRef> to_array(const ColumnarValue& v, int64_t rows) {
  if (const auto* a = std::get_if<arrow::ArrayRef>(&v)) return *a;
  return std::get<ScalarValue>(v).to_array(rows);
}

std::string ScalarUDF::display_name(const std::vector<ExprRef>& args) const {
  std::string s = std::string(name()) + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ",";
    s += args[i]->to_string();
  }
  return s + ")";
}

Result<arrow::Field> ScalarUDF::return_field(std::span<const arrow::DataType> args) const {
  TRY_ASSIGN(arrow::DataType t, return_type(args));
  return arrow::Field(std::string(name()), std::move(t), true);
}

Result<std::vector<arrow::DataType>> ScalarUDF::coerce_types(
    std::span<const arrow::DataType>) const {
  return fail(QueryError::not_implemented(
      fmt::format("Function {} does not implement coerce_types", name())));
}

// Both vectors get one entry per argument, so index i means the same argument in each. Only a bare
// Literal node is passed on as a value; a literal under a cast counts as nullopt.
Result<arrow::Field> return_field_of(const ScalarUDF& f, const std::vector<ExprRef>& args,
                                     const DFSchema& schema) {
  std::vector<arrow::DataType> types;
  std::vector<std::optional<ScalarValue>> literals;
  for (const auto& a : args) {
    TRY_ASSIGN(arrow::DataType t, data_type(*a, schema));
    types.push_back(std::move(t));
    const auto* l = a->as<Literal>();
    literals.push_back(l ? std::optional<ScalarValue>(l->value) : std::nullopt);
  }
  return f.return_field_from_args(types, literals);
}

// Works on types alone and inserts no casts: the caller gets one target type per argument, in
// order.
Result<std::vector<arrow::DataType>> coerce_arguments(const ScalarUDF& f,
                                                      std::span<const arrow::DataType> args) {
  const Signature& sig = f.signature();
  switch (sig.kind) {
    case Signature::Kind::kExact: {
      if (args.size() != sig.types.size()) {
        return fail(
            QueryError::plan(fmt::format("Function '{}' expects {} arguments but received {}",
                                         f.name(), sig.types.size(), args.size())));
      }
      for (size_t i = 0; i < args.size(); ++i) {
        // Equal types skip the cast check, and the message counts arguments from 1.
        if (args[i] != sig.types[i] && !arrow::compute::can_cast(args[i], sig.types[i])) {
          return fail(QueryError::plan(
              fmt::format("Function '{}' cannot take argument {} of type {}: expected {}", f.name(),
                          i + 1, args[i].to_string(), sig.types[i].to_string())));
        }
      }
      return sig.types;
    }
    case Signature::Kind::kAny:
      if (args.size() != sig.arg_count) {
        return fail(
            QueryError::plan(fmt::format("Function '{}' expects {} arguments but received {}",
                                         f.name(), sig.arg_count, args.size())));
      }
      return std::vector<arrow::DataType>(args.begin(), args.end());
    case Signature::Kind::kVariadicAny:
      return std::vector<arrow::DataType>(args.begin(), args.end());
    case Signature::Kind::kUserDefined: {
      TRY_ASSIGN(std::vector<arrow::DataType> types, f.coerce_types(args));
      // The result is read by position, so an override of coerce_types() that returns too few or
      // too many types is reported as an internal error.
      if (types.size() != args.size()) {
        return fail(
            QueryError::internal(fmt::format("Function '{}' coerced {} arguments into {} types",
                                             f.name(), args.size(), types.size())));
      }
      return types;
    }
  }
  return fail(QueryError::internal("unknown signature kind"));
}

namespace {

class SimpleScalarUDF final : public ScalarUDF {
 public:
  SimpleScalarUDF(std::string name, Signature sig, arrow::DataType ret, ScalarFn fn)
      : name_(std::move(name)), sig_(std::move(sig)), ret_(std::move(ret)), fn_(std::move(fn)) {}
  std::string_view name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  // The argument types are ignored, as the result type was fixed at construction.
  Result<arrow::DataType> return_type(std::span<const arrow::DataType>) const override {
    return ret_;
  }
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    return fn_(args, rows);
  }

 private:
  std::string name_;
  Signature sig_;
  arrow::DataType ret_;
  ScalarFn fn_;
};

}  // namespace

ScalarUDFRef make_scalar_udf(std::string name, std::vector<arrow::DataType> args,
                             arrow::DataType ret, Volatility volatility, ScalarFn fn) {
  return std::make_shared<SimpleScalarUDF>(std::move(name),
                                           Signature::exact(std::move(args), volatility),
                                           std::move(ret), std::move(fn));
}

ScalarFn expand_scalars(ArrayFn fn) {
  return [fn = std::move(fn)](std::span<const ColumnarValue> args,
                              int64_t rows) -> Result<ColumnarValue> {
    // -1 means no array was seen, which keeps an empty batch (length 0) apart from a call with
    // scalars only. Beside a 3-row array a scalar becomes 3 rows; with scalars alone each becomes
    // 1 row, and row 0 of the result is turned back into a scalar.
    int64_t len = -1;
    for (const auto& a : args) {
      if (const auto* arr = std::get_if<arrow::ArrayRef>(&a)) len = (*arr)->length();
    }
    const bool all_scalars = len < 0;
    if (all_scalars) len = args.empty() ? rows : 1;
    std::vector<arrow::ArrayRef> arrays;
    for (const auto& a : args) {
      TRY_ASSIGN(arrow::ArrayRef arr, to_array(a, len));
      arrays.push_back(std::move(arr));
    }
    TRY_ASSIGN(arrow::ArrayRef out, fn(arrays));
    if (all_scalars && !args.empty()) {
      TRY_ASSIGN(ScalarValue s, ScalarValue::from_array(*out, 0));
      return ColumnarValue(std::move(s));
    }
    return ColumnarValue(std::move(out));
  };
}

// Layers hold this through a shared_ptr: a once_flag cannot be copied, and copies of a registry
// must see the same functions.
struct FunctionRegistry::Group {
  explicit Group(ScalarGroup make) : make(make) {}
  ScalarGroup make;
  std::once_flag once;
  ByName scalars;  // filled once, then only read
};

const FunctionRegistry::ByName& FunctionRegistry::Layer::functions() const {
  if (!group) return scalars;
  // Concurrent first callers wait here until the map is filled, so the reads afterwards need no
  // lock.
  std::call_once(group->once, [g = group.get()] {
    for (auto& f : g->make()) {
      // Aliases are entered first because the next statement moves `f` away. That move takes place
      // in the assignment itself, after f->name() has been read for the key.
      for (const auto& a : f->aliases()) g->scalars[a] = f;
      g->scalars[std::string(f->name())] = std::move(f);
    }
  });
  return group->scalars;
}

void FunctionRegistry::register_scalar(ScalarUDFRef f) {
  // A group's layer answers from the group alone, so a function put into that layer's own map
  // would not be found. A fresh layer also lets it win over the group.
  if (layers_.empty() || layers_.back().group) layers_.emplace_back();
  ByName& scalars = layers_.back().scalars;
  for (const auto& a : f->aliases()) scalars[a] = f;
  scalars[std::string(f->name())] = std::move(f);
}

void FunctionRegistry::register_group(ScalarGroup make) {
  layers_.push_back(Layer{{}, std::make_shared<Group>(make)});
}

ScalarUDFRef FunctionRegistry::scalar(std::string_view name) const {
  // Stops at the first layer that knows the name, so groups registered earlier than that layer
  // stay unmade.
  for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
    const ByName& scalars = layer->functions();
    if (auto it = scalars.find(name); it != scalars.end()) return it->second;
  }
  return nullptr;
}

std::vector<std::string> FunctionRegistry::scalar_names() const {
  // The set sorts the names and merges those found in several layers; walking all layers makes
  // every group.
  std::set<std::string> names;
  for (const auto& layer : layers_) {
    for (const auto& [k, v] : layer.functions()) names.insert(k);
  }
  return {names.begin(), names.end()};
}

}  // namespace query
