// Scalar functions: the interface, a simple constructor, the scalar-expanding adapter and a
// registry of functions by name.
//
//   auto f = make_scalar_udf("twice", {Int64}, Int64, Volatility::kImmutable,
//                            [](std::span<const ColumnarValue> args, int64_t rows) {...});
//   FunctionRegistry reg = FunctionRegistry::with_builtins();  reg.scalar("starts_with")
// Arguments and results are ColumnarValue: an array of the batch's rows or one scalar for all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "platform/query/common/scalar_value.h"
#include "platform/query/error.h"

namespace query {

struct Expr;
using ExprRef = std::shared_ptr<const Expr>;

using ColumnarValue = std::variant<arrow::ArrayRef, ScalarValue>;
// The value as an array of `rows` rows (scalars repeated).
Result<arrow::ArrayRef> to_array(const ColumnarValue& v, int64_t rows);

enum class Volatility : uint8_t { kImmutable, kStable, kVolatile };

struct Signature {
  // kExact: these argument types (others are cast to them); kAny: `arg_count` arguments of any
  // types, kept as they are; kUserDefined: the function's coerce_types() decides.
  enum class Kind : uint8_t { kExact, kAny, kVariadicAny, kUserDefined };
  Kind kind = Kind::kExact;
  std::vector<arrow::DataType> types;  // kExact
  size_t arg_count = 0;                // kAny
  Volatility volatility = Volatility::kImmutable;

  static Signature exact(std::vector<arrow::DataType> t, Volatility v) {
    return {Kind::kExact, std::move(t), 0, v};
  }
  static Signature any(size_t n, Volatility v) { return {Kind::kAny, {}, n, v}; }
  static Signature variadic_any(Volatility v) { return {Kind::kVariadicAny, {}, 0, v}; }
  static Signature user_defined(Volatility v) { return {Kind::kUserDefined, {}, 0, v}; }

  bool operator==(const Signature&) const = default;
  size_t hash() const;
  // "Signature { type_signature: Any(1), volatility: Immutable }"
  std::string debug_string() const;
};

class ScalarUDF {
 public:
  virtual ~ScalarUDF() = default;
  virtual std::string debug_string() const { return "ScalarUDF(" + std::string(name()) + ")"; }
  virtual bool equals(const ScalarUDF& other) const {
    return this == &other || (name() == other.name() && typeid(*this) == typeid(other));
  }
  virtual size_t hash() const { return std::hash<std::string_view>{}(name()); }
  template <class T>
  const T* downcast() const {
    return dynamic_cast<const T*>(this);
  }
  virtual std::string_view name() const = 0;
  virtual std::vector<std::string> aliases() const { return {}; }
  // "name(a,b)": comma, no space.
  virtual std::string display_name(const std::vector<ExprRef>& args) const;
  virtual std::string schema_name(const std::vector<ExprRef>& args) const {
    return display_name(args);
  }
  virtual const Signature& signature() const = 0;
  virtual Result<arrow::DataType> return_type(std::span<const arrow::DataType> args) const = 0;
  // Defaults to a field named after the function, nullable.
  virtual Result<arrow::Field> return_field(std::span<const arrow::DataType> args) const;
  // For functions whose result depends on literal arguments (a field name, a type name):
  // `literals[i]` is set where argument i is a literal. Defaults to return_field(types).
  virtual Result<arrow::Field> return_field_from_args(
      std::span<const arrow::DataType> types,
      std::span<const std::optional<ScalarValue>> literals) const {
    (void)literals;
    return return_field(types);
  }
  virtual Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const = 0;
  // Types the arguments are cast to under a kUserDefined signature.
  virtual Result<std::vector<arrow::DataType>> coerce_types(
      std::span<const arrow::DataType> args) const;
};
using ScalarUDFRef = std::shared_ptr<const ScalarUDF>;

using ScalarFn =
    std::function<Result<ColumnarValue>(std::span<const ColumnarValue> args, int64_t rows)>;
using ArrayFn = std::function<Result<arrow::ArrayRef>(std::span<const arrow::ArrayRef> args)>;

// A function of exact argument types and a fixed return type.
ScalarUDFRef make_scalar_udf(std::string name, std::vector<arrow::DataType> args,
                             arrow::DataType ret, Volatility volatility, ScalarFn fn);
// Wraps an all-array implementation: scalar arguments are expanded to arrays of the length of
// the last array argument, and the result becomes a scalar again when every argument was one.
ScalarFn expand_scalars(ArrayFn fn);

// Argument types after coercion to the function's signature (a planning error if impossible).
Result<std::vector<arrow::DataType>> coerce_arguments(const ScalarUDF& f,
                                                      std::span<const arrow::DataType> args);

// The return field of `f` applied to `args` over `schema` (literal arguments passed on).
struct Expr;
class DFSchema;
Result<arrow::Field> return_field_of(const ScalarUDF& f, const std::vector<ExprRef>& args,
                                     const DFSchema& schema);

// When `e` is a call of now(): its value in a query that started at `start_ns` (nanoseconds since
// the Unix epoch), so that every call in one query sees one instant.
std::optional<ScalarValue> now_at(const Expr& e, int64_t start_ns);

// A registration replaces an earlier function of the same name or alias.
class FunctionRegistry {
 public:
  using ScalarGroup = std::vector<ScalarUDFRef> (*)();

  // starts_with, contains, regexp_match, upper, now, get_field, named_struct, array_has,
  // array_has_any, array_has_all, arrow_cast.
  static FunctionRegistry with_builtins();
  void register_scalar(ScalarUDFRef f);
  // Registers the functions `make` returns, made only when a lookup or a listing first needs
  // them (most queries call no function), then shared by every copy of this registry.
  void register_group(ScalarGroup make);
  // Exact name or alias; nullptr when unknown.
  ScalarUDFRef scalar(std::string_view name) const;
  // Every name and alias, sorted.
  std::vector<std::string> scalar_names() const;

 private:
  using ByName = std::map<std::string, ScalarUDFRef, std::less<>>;
  struct Group;
  // Registrations in order, a group's functions in their own layer: later layers win.
  struct Layer {
    ByName scalars;
    std::shared_ptr<Group> group;
    const ByName& functions() const;
  };
  std::vector<Layer> layers_;
};

}  // namespace query
