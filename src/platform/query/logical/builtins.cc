// The built-in scalar functions of FunctionRegistry::with_builtins().
#include <fmt/format.h>

#include <chrono>
#include <regex>

#include "platform/arrow/builder.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/expr.h"
#include "platform/query/logical/functions.h"

namespace query {
namespace {

using arrow::ArrayRef;
using arrow::DataType;

// A function with its own return-field rule and an all-array body (scalars expanded).
class BuiltinUDF : public ScalarUDF {
 public:
  using FieldFn = std::function<Result<arrow::Field>(std::span<const DataType>,
                                                     std::span<const std::optional<ScalarValue>>)>;
  BuiltinUDF(std::string name, Signature sig, FieldFn field, ScalarFn fn)
      : name_(std::move(name)),
        sig_(std::move(sig)),
        field_(std::move(field)),
        fn_(std::move(fn)) {}
  std::string_view name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  // Runs the field rule with every literal unknown. Functions whose type depends on a literal,
  // such as get_field and arrow_cast, therefore return a plan error here; their type has to be
  // asked for through return_field_from_args.
  Result<DataType> return_type(std::span<const DataType> types) const override {
    std::vector<std::optional<ScalarValue>> none(types.size());
    TRY_ASSIGN(arrow::Field f, field_(types, none));
    return f.type();
  }
  Result<arrow::Field> return_field_from_args(
      std::span<const DataType> types,
      std::span<const std::optional<ScalarValue>> literals) const override {
    return field_(types, literals);
  }
  // Arguments reach the body as they come. A body that wants arrays only is wrapped in
  // expand_scalars, as in array_has; the others test for scalars themselves.
  Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const override {
    return fn_(args, rows);
  }

 private:
  std::string name_;
  Signature sig_;
  FieldFn field_;
  ScalarFn fn_;
};

// Text argument `i` of a call, which must be a literal string (a field or type name).
Result<std::string> literal_text(std::span<const std::optional<ScalarValue>> literals, size_t i,
                                 std::string_view function) {
  // The order of the tests matters: the index is checked before the slot is read, and the slot
  // before its value. An absent literal means the argument is not a constant, so no type could be
  // derived from it at planning time.
  if (i >= literals.size() || !literals[i] || literals[i]->is_null() ||
      !literals[i]->data_type().is_string()) {
    // Arguments are counted from 1 in the message: index 1 is reported as argument 2.
    return fail(QueryError::plan(
        fmt::format("{} expects a string literal as argument {}", function, i + 1)));
  }
  return std::string(literals[i]->bytes());
}

// Rows of `out` taken from `src`, null where `valid` says so.
Result<ArrayRef> masked(const ArrayRef& src, const arrow::Array& parent) {
  // Without null parents the child is returned as it is, and no copy is made.
  if (parent.null_count() == 0) return src;
  TRY_ASSIGN(auto b, arrow::make_builder(src->type(), src->length()));
  for (int64_t i = 0; i < src->length(); ++i) {
    // A struct's child can hold a value in a row where the struct itself is null, so the parent's
    // nulls must be laid over it. Parent [ok, null] with child [1, 2] gives [1, null]. Both arrays
    // must have the same length.
    if (parent.is_null(i)) {
      b->append_null();
    } else {
      // Copies one row, including a null of the child's own.
      TRY(b->append_array(*src, i, 1));
    }
  }
  return b->finish();
}

// Builds a two-string test that yields a boolean. The test is a plain function pointer, so only
// lambdas without captures can be passed. It never sees a null: if either side is null the row is
// null, not false.
ScalarUDFRef string_predicate(std::string name, bool (*test)(std::string_view, std::string_view)) {
  const auto utf8 = DataType::utf8();
  return make_scalar_udf(std::move(name), {utf8, utf8}, DataType::boolean(), Volatility::kImmutable,
                         expand_scalars([test](std::span<const ArrayRef> a) -> Result<ArrayRef> {
                           const auto& x = a[0]->as<arrow::StringArray>();
                           const auto& y = a[1]->as<arrow::StringArray>();
                           arrow::BooleanBuilder out(x.length());
                           for (int64_t i = 0; i < x.length(); ++i) {
                             if (x.is_null(i) || y.is_null(i)) {
                               out.append_null();
                             } else {
                               out.append(test(x.value(i), y.value(i)));
                             }
                           }
                           return out.finish();
                         }));
}

// Upper-cases ASCII letters only. Bytes of multi-byte UTF-8 characters fall outside a to z and are
// kept, so the text stays valid and its byte length does not change.
ScalarUDFRef upper() {
  return make_scalar_udf("upper", {DataType::utf8()}, DataType::utf8(), Volatility::kImmutable,
                         expand_scalars([](std::span<const ArrayRef> a) -> Result<ArrayRef> {
                           const auto& x = a[0]->as<arrow::StringArray>();
                           arrow::StringBuilder out;
                           for (int64_t i = 0; i < x.length(); ++i) {
                             if (x.is_null(i)) {
                               out.append_null();
                               continue;
                             }
                             std::string s(x.value(i));
                             for (char& c : s) {
                               // In ASCII a small letter lies 32 above its capital: 'a' is 97 and
                               // 'A' is 65.
                               if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                             }
                             out.append(s);
                           }
                           return out.finish();
                         }));
}

// The groups of the first match (the whole match when the pattern has none); null on no match.
ScalarUDFRef regexp_match() {
  const DataType result = DataType::list(DataType::utf8());
  return make_scalar_udf(
      "regexp_match", {DataType::utf8(), DataType::utf8()}, result, Volatility::kImmutable,
      expand_scalars([](std::span<const ArrayRef> a) -> Result<ArrayRef> {
        const auto& x = a[0]->as<arrow::StringArray>();
        const auto& p = a[1]->as<arrow::StringArray>();
        arrow::ListBuilder out(std::make_unique<arrow::StringBuilder>());
        // Remembers the pattern that `re` was built from. A constant pattern, expanded to one copy
        // per row, is thus compiled once, while a column of changing patterns recompiles at each
        // change.
        std::optional<std::string> compiled_for;
        std::regex re;
        for (int64_t i = 0; i < x.length(); ++i) {
          if (x.is_null(i) || p.is_null(i)) {
            out.append_null();
            continue;
          }
          const std::string pattern(p.value(i));
          if (compiled_for != pattern) {
            // The regex library reports a bad pattern by throwing; it is turned into an error
            // result here, which fails the whole call and not just the row.
            try {
              re = std::regex(pattern, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
              return fail(QueryError::execution(
                  fmt::format("Regular expression did not compile: {}: {}", pattern, e.what())));
            }
            // Set only after a successful compile, so it always describes what `re` holds.
            compiled_for = pattern;
          }
          std::cmatch m;
          const std::string_view text = x.value(i);
          // The end is passed explicitly because a string view has no terminating zero. The search
          // finds a match anywhere in the text; a pattern must anchor itself to cover all of it.
          if (!std::regex_search(text.data(), text.data() + text.size(), m, re)) {
            out.append_null();
            continue;
          }
          auto& values = out.values_as<arrow::StringBuilder>();
          // The match holds the whole text plus one entry per group, so size 1 means the pattern
          // has no groups. On "a 12-34", \d+ gives [12] and (\d+)-(\d+) gives [12, 34].
          if (m.size() == 1) {
            values.append(m.str(0));
          } else {
            for (size_t g = 1; g < m.size(); ++g) {
              // A group that took no part becomes null and keeps its place: (a)|(b) on "b" gives
              // [null, b].
              m[g].matched ? values.append(m.str(g)) : values.append_null();
            }
          }
          // Closes the list for this row over the values just appended, so it has to come after
          // them.
          out.append();
        }
        return out.finish();
      }));
}

// Returns one scalar for the whole call, whatever the row count, so all rows of a batch share one
// instant. Separate calls read the clock again; now_at gives a caller a fixed value to use
// instead.
ScalarUDFRef now() {
  const DataType t = DataType::timestamp(arrow::TimeUnit::kNanosecond, "+00:00");
  return make_scalar_udf("now", {}, t, Volatility::kStable,
                         [t](std::span<const ColumnarValue>, int64_t) -> Result<ColumnarValue> {
                           const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
                           return ColumnarValue(ScalarValue::from<arrow::TimestampType>(ns, t));
                         });
}

// The result type is that of the named child, so the name must be known at planning time and has
// to be a string literal.
ScalarUDFRef get_field() {
  auto field = [](std::span<const DataType> types,
                  std::span<const std::optional<ScalarValue>> literals) -> Result<arrow::Field> {
    if (types.size() != 2 || types[0].id() != arrow::TypeId::kStruct) {
      return fail(QueryError::plan("get_field expects a struct and a field name"));
    }
    TRY_ASSIGN(std::string name, literal_text(literals, 1, "get_field"));
    for (const auto& f : types[0].fields()) {
      // Nullable even if the child is declared otherwise, because a null struct gives a null
      // field. With duplicate names the first one decides the type.
      if (f.name() == name) return f.with_nullable(true);
    }
    return fail(QueryError::plan(fmt::format("Field {} not found in struct", name)));
  };
  ScalarFn fn = [](std::span<const ColumnarValue> args, int64_t rows) -> Result<ColumnarValue> {
    // A scalar struct is handled as an array of one row and turned back into a scalar at the end,
    // so a constant input gives a constant result.
    const bool scalar = std::holds_alternative<ScalarValue>(args[0]);
    TRY_ASSIGN(ArrayRef s, to_array(args[0], scalar ? 1 : rows));
    // Read as a scalar without a check, relying on the field rule's demand for a literal name.
    const auto& name = std::get<ScalarValue>(args[1]);
    const auto& st = s->as<arrow::StructArray>();
    ArrayRef child = st.field_by_name(name.bytes());
    if (!child) return fail(QueryError::execution(fmt::format("Field {} not found", name.bytes())));
    // Applies the struct's own nulls, which the child array does not carry.
    TRY_ASSIGN(ArrayRef out, masked(child, st));
    if (scalar) {
      TRY_ASSIGN(ScalarValue v, ScalarValue::from_array(*out, 0));
      return ColumnarValue(std::move(v));
    }
    return ColumnarValue(std::move(out));
  };
  return std::make_shared<BuiltinUDF>("get_field", Signature::any(2, Volatility::kImmutable), field,
                                      fn);
}

// Arguments alternate between a literal name and a value: ('a', 1, 'b', x) makes a struct with
// children a and b. One helper derives the children for both planning and execution, so the two
// follow the same naming and pairing rules.
ScalarUDFRef named_struct() {
  auto fields = [](std::span<const DataType> types,
                   std::span<const std::optional<ScalarValue>> literals)
      -> Result<std::vector<arrow::Field>> {
    // No arguments make a struct of no children (a struct none of whose children a cast keeps).
    if (types.size() % 2 != 0) {
      return fail(QueryError::plan("named_struct requires an even number of arguments"));
    }
    std::vector<arrow::Field> out;
    for (size_t i = 0; i < types.size(); i += 2) {
      TRY_ASSIGN(std::string name, literal_text(literals, i, "named_struct"));
      out.emplace_back(std::move(name), types[i + 1], true);
    }
    return out;
  };
  auto field = [fields](
                   std::span<const DataType> types,
                   std::span<const std::optional<ScalarValue>> literals) -> Result<arrow::Field> {
    TRY_ASSIGN(std::vector<arrow::Field> f, fields(types, literals));
    return arrow::Field("named_struct", DataType::struct_(std::move(f)), true);
  };
  ScalarFn fn = [fields](std::span<const ColumnarValue> args,
                         int64_t rows) -> Result<ColumnarValue> {
    std::vector<DataType> types;
    std::vector<std::optional<ScalarValue>> names;
    std::vector<ArrayRef> children;
    bool all_scalars = true;
    // One array among the arguments is enough to make the result an array of `rows` rows. With no
    // arguments the flag stays true, and the result is a single struct scalar.
    for (const auto& a : args) all_scalars &= std::holds_alternative<ScalarValue>(a);
    const int64_t n = all_scalars ? 1 : rows;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i % 2 == 0) {
        // Name slots are even, value slots odd. Names are read as scalars, which relies on the
        // literal check made by the field rule.
        names.push_back(std::get<ScalarValue>(args[i]));
        types.push_back(DataType::utf8());
        continue;
      }
      // An empty slot keeps names and types the same length, so that index i means the same
      // argument in both.
      names.emplace_back();
      TRY_ASSIGN(ArrayRef c, to_array(args[i], n));
      types.push_back(c->type());
      children.push_back(std::move(c));
    }
    TRY_ASSIGN(std::vector<arrow::Field> f, fields(types, names));
    // The length is passed explicitly because a struct without children has no child to take it
    // from.
    TRY_ASSIGN(auto st,
               arrow::StructArray::make(std::move(f), std::move(children), n, std::nullopt));
    if (all_scalars) {
      TRY_ASSIGN(ScalarValue v, ScalarValue::from_array(*st, 0));
      return ColumnarValue(std::move(v));
    }
    return ColumnarValue(ArrayRef(st));
  };
  return std::make_shared<BuiltinUDF>("named_struct",
                                      Signature::variadic_any(Volatility::kImmutable), field, fn);
}

// Elements of list row `i` as scalars (nullopt for a null row).
Result<std::optional<std::vector<ScalarValue>>> list_row(const arrow::Array& list, int64_t i) {
  // A null row gives nullopt, while an empty list gives an empty vector; array_has treats the two
  // differently.
  if (list.is_null(i)) return std::optional<std::vector<ScalarValue>>();
  ArrayRef values;
  // The two list classes are unrelated types here, so each needs its own cast; any other array is
  // an error.
  if (const auto* l = list.try_as<arrow::ListArray>()) {
    values = l->value(i);
  } else if (const auto* ll = list.try_as<arrow::LargeListArray>()) {
    values = ll->value(i);
  } else {
    return fail(QueryError::plan("array functions expect a list, got " + list.type().to_string()));
  }
  std::vector<ScalarValue> out;
  for (int64_t k = 0; k < values->length(); ++k) {
    // Null elements are kept as null scalars, so positions and count match the list.
    TRY_ASSIGN(ScalarValue v, ScalarValue::from_array(*values, k));
    out.push_back(std::move(v));
  }
  return std::optional(std::move(out));
}

bool contains_value(const std::vector<ScalarValue>& list, const ScalarValue& v) {
  for (const auto& x : list) {
    // Null elements are skipped, so a null never counts as found, not even for a null `v`.
    if (!x.is_null() && x == v) return true;
  }
  return false;
}

// With kOne the second argument is a single value; with kAny and kAll it is itself a list of
// needles.
enum class HasMode { kOne, kAny, kAll };

// The needle as a value of the list's element type, when the two are numbers of different
// types: a literal 5 is an Int64, and compared as it stands it equals no element of an Int32
// list. Converted only when it converts back to itself: 5.5 is in no list of integers, nor
// 2^40 in a list of Int32, nor anything in a list of another kind. nullopt: no element can
// equal it.
std::optional<ScalarValue> as_element(const ScalarValue& needle, const DataType& element) {
  if (needle.is_null() || needle.data_type() == element) return needle;
  // Where either side is not a number no conversion is tried, and the plain comparison decides.
  if (!needle.data_type().is_numeric() || !element.is_numeric()) return needle;
  auto cast = cast_scalar(needle, element, /*safe=*/true);
  // A value that does not fit ends here: 2^40 has no Int32 form, so no element can equal it.
  if (!cast || cast->is_null()) return std::nullopt;
  auto back = cast_scalar(*cast, needle.data_type(), /*safe=*/true);
  // The way back exposes a lossy cast: 5.5 becomes 5 as an Int32 and returns as 5.0, which
  // differs, whereas Int64 5 returns as 5 and is accepted.
  if (!back || !(*back == needle)) return std::nullopt;
  return std::move(*cast);
}

// The element type of a list or large list.
DataType element_type_of(const arrow::Array& list) { return list.type().value_type(); }

ScalarUDFRef array_has(std::string name, HasMode mode) {
  ScalarFn fn = expand_scalars([mode](std::span<const ArrayRef> a) -> Result<ArrayRef> {
    arrow::BooleanBuilder out(a[0]->length());
    for (int64_t i = 0; i < a[0]->length(); ++i) {
      TRY_ASSIGN(auto haystack, list_row(*a[0], i));
      // A null list or a null second argument makes the row null, unlike a value that is merely
      // not found, which gives false.
      if (!haystack || a[1]->is_null(i)) {
        out.append_null();
        continue;
      }
      const DataType element = element_type_of(*a[0]);
      if (mode == HasMode::kOne) {
        TRY_ASSIGN(ScalarValue needle, ScalarValue::from_array(*a[1], i));
        const auto typed = as_element(needle, element);
        // An unconvertible needle counts as not found, so the answer is false and not an error.
        out.append(typed && contains_value(*haystack, *typed));
        continue;
      }
      TRY_ASSIGN(auto needles, list_row(*a[1], i));
      if (!needles) {
        out.append_null();
        continue;
      }
      // The starting values settle an empty needle list: any stays false and all stays true.
      bool any = false;
      bool all = true;
      for (const auto& n : *needles) {
        const auto typed = as_element(n, element);
        // A null needle is never found, so it makes array_has_all false. For [1, 2, 3] and needles
        // [2, 5], the two steps give any = true and all = false.
        const bool has = !n.is_null() && typed && contains_value(*haystack, *typed);
        any |= has;
        all &= has;
      }
      out.append(mode == HasMode::kAny ? any : all);
    }
    return out.finish();
  });
  // Only the first argument is checked to be a list at planning time; whether the second is one
  // shows up when list_row reads it.
  auto field = [name](std::span<const DataType> types, auto) -> Result<arrow::Field> {
    if (types.size() != 2 || !types[0].is_list_like()) {
      return fail(QueryError::plan(name + " expects a list and a value"));
    }
    return arrow::Field(name, DataType::boolean(), true);
  };
  return std::make_shared<BuiltinUDF>(name, Signature::any(2, Volatility::kImmutable), field, fn);
}

// Type names as the columnar library displays them.
std::optional<DataType> parse_type_name(std::string_view name) {
  using arrow::TimeUnit;
  // Built once and then shared by all calls. A type can be named in arrow_cast only if it is
  // listed here, which for timestamps means those without a time zone.
  static const std::vector<DataType> kKnown = {DataType::null(),
                                               DataType::boolean(),
                                               DataType::int8(),
                                               DataType::int16(),
                                               DataType::int32(),
                                               DataType::int64(),
                                               DataType::uint8(),
                                               DataType::uint16(),
                                               DataType::uint32(),
                                               DataType::uint64(),
                                               DataType::float16(),
                                               DataType::float32(),
                                               DataType::float64(),
                                               DataType::utf8(),
                                               DataType::large_utf8(),
                                               DataType::binary(),
                                               DataType::large_binary(),
                                               DataType::date32(),
                                               DataType::date64(),
                                               DataType::timestamp(TimeUnit::kSecond),
                                               DataType::timestamp(TimeUnit::kMillisecond),
                                               DataType::timestamp(TimeUnit::kMicrosecond),
                                               DataType::timestamp(TimeUnit::kNanosecond),
                                               DataType::list(DataType::float16()),
                                               DataType::list(DataType::float32()),
                                               DataType::list(DataType::float64()),
                                               DataType::list(DataType::int64()),
                                               DataType::list(DataType::utf8())};
  for (const auto& t : kKnown) {
    // Compares with the type's own display text, so the spelling must match exactly, including
    // case and spaces.
    if (t.to_string() == name) return t;
  }
  return std::nullopt;
}

// The target type comes from the text of the second argument, so that argument must be a literal
// and its name must be known to parse_type_name. Otherwise planning fails.
ScalarUDFRef arrow_cast() {
  auto field = [](std::span<const DataType> types,
                  std::span<const std::optional<ScalarValue>> literals) -> Result<arrow::Field> {
    if (types.size() != 2) return fail(QueryError::plan("arrow_cast expects 2 arguments"));
    TRY_ASSIGN(std::string name, literal_text(literals, 1, "arrow_cast"));
    auto t = parse_type_name(name);
    if (!t) return fail(QueryError::plan("Unsupported type name in arrow_cast: " + name));
    return arrow::Field("arrow_cast", *t, true);
  };
  ScalarFn fn = [field](std::span<const ColumnarValue> args,
                        int64_t rows) -> Result<ColumnarValue> {
    // Slot 0 stays empty because the field rule reads only the name in slot 1.
    std::vector<std::optional<ScalarValue>> literals{std::nullopt, std::get<ScalarValue>(args[1])};
    const bool scalar = std::holds_alternative<ScalarValue>(args[0]);
    TRY_ASSIGN(ArrayRef in, to_array(args[0], scalar ? 1 : rows));
    std::vector<DataType> types{in->type(), DataType::utf8()};
    // Execution finds the type by the same rule as planning, so the array produced has the type
    // that was announced.
    TRY_ASSIGN(arrow::Field f, field(types, literals));
    TRY_ASSIGN(ArrayRef out,
               arrow::compute::cast(in, f.type(), arrow::compute::CastOptions::strict()));
    if (scalar) {
      TRY_ASSIGN(ScalarValue v, ScalarValue::from_array(*out, 0));
      return ColumnarValue(std::move(v));
    }
    return ColumnarValue(std::move(out));
  };
  return std::make_shared<BuiltinUDF>("arrow_cast", Signature::any(2, Volatility::kImmutable),
                                      field, fn);
}

}  // namespace

// Recognises a call of now() and returns `start_ns` as its value, so a caller can give every such
// call in a query the same instant. Anything else, including a `now` that has arguments or does
// not return a timestamp, yields nullopt and is left to the caller.
std::optional<ScalarValue> now_at(const Expr& e, int64_t start_ns) {
  const auto* f = e.as<ScalarFunction>();
  if (!f || !f->args.empty() || f->func->name() != "now") return std::nullopt;
  auto type = f->func->return_type({});
  if (!type || type->id() != arrow::TypeId::kTimestamp) return std::nullopt;
  // The number is stored without rescaling, which fits the built-in now(), whose type counts
  // nanoseconds.
  return ScalarValue::from<arrow::TimestampType>(start_ns, *type);
}

namespace {

// A new built-in has to be added to this list to be registered. The three array_has functions
// share one builder and differ only in mode.
std::vector<ScalarUDFRef> builtin_functions() {
  return {
      string_predicate("starts_with",
                       [](std::string_view s, std::string_view p) { return s.starts_with(p); }),
      string_predicate("contains",
                       [](std::string_view s, std::string_view p) {
                         return s.find(p) != std::string_view::npos;
                       }),
      upper(),
      regexp_match(),
      now(),
      get_field(),
      named_struct(),
      array_has("array_has", HasMode::kOne),
      array_has("array_has_any", HasMode::kAny),
      array_has("array_has_all", HasMode::kAll),
      arrow_cast(),
  };
}

}  // namespace

FunctionRegistry FunctionRegistry::with_builtins() {
  FunctionRegistry r;
  // Hands over the function that makes the list, not the list itself.
  r.register_group(&builtin_functions);
  return r;
}

}  // namespace query
