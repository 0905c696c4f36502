/*
 * Plans a filter once and reuses the plan for texts that differ just in their literals.
 * filter_shape splits a text into a key with typed markers and a list of literals; bind_filter
 * looks the key up and puts the new literals into the stored plan, and after a miss insert stores
 * a plan the caller made. Slot values travel in the order of slots_, by node address, not in the
 * order of the text. keep_compiled and compiled do the same for physical expressions, per schema.
 * Separate mutexes guard the table of shapes and the compiled forms; plan trees are shared, not
 * edited.
 */
#include "torvo/dataset/scan/filter_template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "platform/base/ascii.h"
#include "platform/base/utf8.h"
#include "platform/query/parser/keywords.h"
#include "platform/query/physical/literals.h"
#include "torvo/sql/literal_cast.h"
#include "torvo/sql/planner.h"

namespace torvo::scan {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes from 0x80 up count as letters, so a UTF-8 name stays one word. The cast matters where char
// is signed and such bytes are negative.
bool starts_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// A digit continues a word without starting one, so the 2 in `col2` is never taken for a literal.
bool in_word(char c) { return starts_word(c) || is_digit(c) || c == '$'; }

// Words that may stand before a parenthesis without calling a function.
bool opens_group(std::string_view word) {
  // Without this list `a in (1, 2)` would look like a call to `in` and filter_shape would refuse
  // it.
  for (std::string_view k : {"in", "and", "or", "not"}) {
    if (base::ascii_iequals(word, k)) return true;
  }
  return false;
}

// The last character before `at` that is not white space, or '\0'.
char previous_mark(std::string_view text, size_t at) {
  while (at > 0) {
    --at;
    if (!is_space(text[at])) return text[at];
  }
  return '\0';
}

// The end of the quoted text starting at `at` (a doubled quote stands for itself), with its
// content; nullopt when it does not end.
std::optional<size_t> quoted_end(std::string_view text, size_t at, std::string* content) {
  // For `'it''s'` at 0 the content becomes `it's` and the result is 7, the index just after the
  // closing quote.
  const char quote = text[at];
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != quote) {
      if (content) content->push_back(text[i]);
      continue;
    }
    // The doubled quote has to be tested before the end is reported, and the extra step skips its
    // second half.
    if (i + 1 < text.size() && text[i + 1] == quote) {
      if (content) content->push_back(quote);
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::nullopt;
}

// A number as the planner reads it: an Int64 when it fits, else nullopt (left in the shape).
std::optional<query::ScalarValue> number_value(std::string_view digits, bool decimal) {
  if (!decimal) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Overflow ends here too: 9223372036854775808 is one above the Int64 range, so its digits
    // remain in the key.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return query::ScalarValue::int64(v);
  }
  // Correctly rounded, as the planner's strtod reads it, with no copy of the digits.
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return query::ScalarValue::float64(d);
}

// Calls `marker(kind)` for each marker of a shape's key in order and `plain(text)` for the text
// between them (quoted identifiers copied whole); false when a marker has no kind, a quote does
// not end or a call refuses.
template <class Marker, class Plain>
bool walk_key(std::string_view key, Marker&& marker, Plain&& plain) {
  // The key `a = ?i AND b = ?s` gives plain("a = "), marker('i'), plain(" AND b = "), marker('s')
  // and a last plain(""). The text from `from` up to `i` has been walked but not yet handed out.
  size_t from = 0;
  size_t i = 0;
  while (i < key.size()) {
    const char c = key[i];
    // A '?' inside a quoted identifier is part of a name, not a marker. `from` stays put, so the
    // identifier goes out with the text around it.
    if (c == '"' || c == '`') {
      auto end = quoted_end(key, i, nullptr);
      if (!end) return false;
      i = *end;
      continue;
    }
    if (c != '?') {
      ++i;
      continue;
    }
    if (i + 1 >= key.size()) return false;
    plain(key.substr(from, i - from));
    if (!marker(key[i + 1])) return false;
    i += 2;
    from = i;
  }
  plain(key.substr(from));
  return true;
}

bool of_type(const query::ScalarValue& v, arrow::TypeId id) {
  return !v.is_null() && v.data_type().id() == id;
}

// walk_key with each marker paired with the shape's next literal: `literal(kind, value)`; false
// when they do not pair up in number or a call refuses.
template <class Literal, class Plain>
bool pair_literals(const FilterShape& shape, Literal&& literal, Plain&& plain) {
  size_t next = 0;
  const bool walked = walk_key(
      shape.key,
      [&](char kind) { return next < shape.params.size() && literal(kind, shape.params[next++]); },
      plain);
  // Literals left over after the last marker are a mismatch as well.
  return walked && next == shape.params.size();
}

}  // namespace

std::optional<std::string> filter_text(const FilterShape& shape) {
  std::string out;
  out.reserve(shape.key.size() + 24 * shape.params.size());
  const bool paired = pair_literals(
      shape,
      [&](char kind, const query::ScalarValue& v) {
        if (kind == 'i' && of_type(v, arrow::TypeId::kInt64)) {
          // A negative value is written with its sign, though filter_shape would then keep sign
          // and digits in the key; literal_reads_back refuses such values for that reason.
          out += std::to_string(v.value<arrow::Int64Type>());
        } else if (kind == 'f' && of_type(v, arrow::TypeId::kFloat64) &&
                   std::isfinite(v.value<arrow::Float64Type>())) {
          // Fixed notation of the largest or smallest doubles runs to a few hundred digits.
          char buffer[400];
          // Fixed notation avoids exponents, which filter_shape does not read as one literal. A
          // whole double such as 2.0 comes out as `2`, without a point.
          auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer,
                                         v.value<arrow::Float64Type>(), std::chars_format::fixed);
          if (ec != std::errc()) return false;
          out.append(buffer, end);
        } else if (kind == 's' && of_type(v, arrow::TypeId::kUtf8)) {
          out.push_back('\'');
          for (char c : v.bytes()) {
            // Doubling the quote is the inverse of what quoted_end undoes.
            if (c == '\'') out.push_back('\'');
            out.push_back(c);
          }
          out.push_back('\'');
        } else {
          return false;
        }
        return true;
      },
      [&](std::string_view text) { out.append(text); });
  if (!paired) return std::nullopt;
  return out;
}

namespace {

// Whether filter_shape reads the text filter_text writes for `v` back as `v` under `kind`.
bool literal_reads_back(char kind, const query::ScalarValue& v) {
  switch (kind) {
    case 'i':
      // filter_shape never takes a signed number as a literal, so a negative value could not come
      // back as a parameter.
      return of_type(v, arrow::TypeId::kInt64) && v.value<arrow::Int64Type>() >= 0;
    case 'f': {
      if (!of_type(v, arrow::TypeId::kFloat64)) return false;
      const double d = v.value<arrow::Float64Type>();
      // Far from the smallest doubles, which a reader may take as out of range.
      return std::isfinite(d) && d >= 0x1p-1000 && d != std::trunc(d);
    }
    case 's':
      return of_type(v, arrow::TypeId::kUtf8);
    default:
      return false;
  }
}

std::optional<query::Operator> comparison_of(std::string_view op) {
  if (op == "=" || op == "==") return query::Operator::kEq;
  if (op == "!=" || op == "<>") return query::Operator::kNotEq;
  if (op == "<") return query::Operator::kLt;
  if (op == "<=") return query::Operator::kLtEq;
  if (op == ">") return query::Operator::kGt;
  if (op == ">=") return query::Operator::kGtEq;
  return std::nullopt;
}

}  // namespace

// Checks the literals against their markers without building the text. A shape with no literals is
// refused, as filter_shape never returns one.
bool reads_back(const FilterShape& shape) {
  const bool paired = pair_literals(shape, literal_reads_back, [](std::string_view) {});
  return paired && !shape.params.empty();
}

// Accepts just a chain of `name op literal` joined by AND: `a >= ?i AND b = ?s` gives two
// comparisons, while OR, parentheses or quoted names give nullopt. The results point into
// shape.params, so the shape must outlive them and its list must not change meanwhile.
std::optional<std::vector<sql::ColumnComparison>> plain_comparisons(const FilterShape& shape) {
  constexpr size_t kMaxClauses = 16;
  const std::string_view key = shape.key;
  if (shape.params.empty() || shape.params.size() > kMaxClauses) return std::nullopt;
  std::vector<sql::ColumnComparison> out;
  out.reserve(shape.params.size());
  size_t i = 0;
  // Counts blanks alone; a tab or line break in the key makes the whole match fail.
  const auto spaces = [&] {
    const size_t from = i;
    while (i < key.size() && key[i] == ' ') ++i;
    return i - from;
  };
  const auto run_of = [&](auto&& in_run) {
    const size_t from = i;
    while (i < key.size() && in_run(key[i])) ++i;
    return key.substr(from, i - from);
  };
  spaces();
  // Each turn consumes one clause and its marker, so the literals and markers stay in step without
  // a separate index.
  for (const query::ScalarValue& value : shape.params) {
    if (!out.empty()) {
      // " AND ": the literal before and the name after stay apart.
      if (spaces() == 0) return std::nullopt;
      // The word runs to the next blank, so `AND(b` is not accepted as AND.
      const std::string_view word = run_of([](char c) { return c != ' '; });
      if (!base::ascii_iequals(word, "and") || spaces() == 0) return std::nullopt;
    }
    // An upper-case letter ends the run: in `aB = ?i` the name would be `a`, and the match then
    // fails because no operator follows.
    const std::string_view name =
        run_of([](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    if (!query::sql::reads_as_identifier(name)) return std::nullopt;
    spaces();
    const auto op =
        comparison_of(run_of([](char c) { return c == '<' || c == '>' || c == '=' || c == '!'; }));
    if (!op) return std::nullopt;
    spaces();
    // The length test covers both bytes of the marker before either is read.
    if (i + 2 > key.size() || key[i] != '?' || !literal_reads_back(key[i + 1], value)) {
      return std::nullopt;
    }
    if (key[i + 1] == 's' && !base::is_valid_utf8(value.bytes())) return std::nullopt;
    i += 2;
    out.push_back(sql::ColumnComparison{name, *op, &value});
  }
  spaces();
  // Text may remain once the literals are used up. In `a = ?i AND b = -5` the second number is
  // still in the key, and ignoring it would drop a condition.
  if (i != key.size()) return std::nullopt;
  return out;
}

// `a > 5 AND b = 'x'` gives the key `a > ?i AND b = ?s` with 5 and x as parameters. Blanks and
// letter case are copied as written, so texts that differ in them get different keys.
std::optional<FilterShape> filter_shape(std::string_view text) {
  FilterShape out;
  out.key.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Quotes and digits within a comment would be misread as literals, and a '?' from the text
    // could not be told from a marker in the key.
    if ((c == '-' && i + 1 < text.size() && text[i + 1] == '-') ||
        (c == '/' && i + 1 < text.size() && text[i + 1] == '*') || c == '?') {
      return std::nullopt;
    }
    if (starts_word(c)) {
      size_t end = i;
      while (end < text.size() && in_word(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      size_t next = end;
      while (next < text.size() && is_space(text[next])) ++next;
      // A call may give another value each time (now(), random()); a prefixed string (E'..',
      // X'..') is read by rules of its own.
      if (next < text.size() && text[next] == '(' && !opens_group(word)) return std::nullopt;
      // This looks directly after the word, unlike the test for a call: `E'x'` is refused, but a
      // word, a blank and then a string pass.
      if (end < text.size() && (text[end] == '\'' || text[end] == '&')) return std::nullopt;
      out.key.append(word);
      i = end;
      continue;
    }
    if (is_digit(c)) {
      size_t end = i;
      while (end < text.size() && is_digit(text[end])) ++end;
      bool decimal = false;
      // A point belongs to the number just when a digit follows it. In `1.` the digits are `1`,
      // and the point after them keeps the number in the key.
      if (end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
        decimal = true;
        ++end;
        while (end < text.size() && is_digit(text[end])) ++end;
      }
      const std::string_view digits = text.substr(i, end - i);
      // Signs, exponents and other number forms stay in the shape as written.
      const char before = previous_mark(text, i);
      // The sign test cannot tell `a = -5` from `a - 5`, so both keep the 5 in the key. In `1e-5`
      // the 1 fails because a word character follows and the 5 because of the minus, so the whole
      // number is kept as written.
      const bool plain = before != '-' && before != '+' && before != '.' &&
                         (end == text.size() || (!in_word(text[end]) && text[end] != '.'));
      std::optional<query::ScalarValue> value;
      if (plain) value = number_value(digits, decimal);
      if (value) {
        out.key.append(decimal ? "?f" : "?i");
        out.params.push_back(std::move(*value));
      } else {
        // Since the digits become part of the key, texts with different numbers here do not share
        // a template.
        out.key.append(digits);
      }
      i = end;
      continue;
    }
    if (c == '\'') {
      std::string content;
      auto end = quoted_end(text, i, &content);
      if (!end) return std::nullopt;
      out.key.append("?s");
      out.params.push_back(query::ScalarValue::utf8(std::move(content)));
      i = *end;
      continue;
    }
    if (c == '"' || c == '`') {
      auto end = quoted_end(text, i, nullptr);
      if (!end) return std::nullopt;
      // The quotes and doubled quotes are kept, so walk_key later finds the same end of the
      // identifier.
      out.key.append(text.substr(i, *end - i));
      i = *end;
      continue;
    }
    out.key.push_back(c);
    ++i;
  }
  // Without literals there is nothing to swap.
  if (out.params.empty()) return std::nullopt;
  return out;
}

// Matches the plan's literals to the parameters by value. For `a > 5 AND b < 9` the literals 5 and
// 9 match one parameter each and become two slots; in `a = 5 AND b = 5` each literal matches both
// parameters, so no template is made.
std::optional<FilterTemplate> FilterTemplate::make(const query::ExprRef& planned,
                                                   const std::vector<query::ScalarValue>& params) {
  FilterTemplate out;
  out.planned_ = planned;
  out.params_ = params.size();
  std::vector<int> uses(params.size(), 0);
  bool ambiguous = false;
  query::visit(planned, [&](const query::ExprRef& e) {
    const auto* l = e->as<query::Literal>();
    if (!l || l->value.is_null() || ambiguous) return !ambiguous;
    std::optional<size_t> match;
    for (size_t p = 0; p < params.size(); ++p) {
      // The planned literal may have another type than the parameter read from the text, so the
      // comparison is made in the literal's type.
      auto converted = sql::coerce_scalar_to_type(params[p], l->value.data_type());
      if (!converted || !(*converted == l->value)) continue;
      if (match) ambiguous = true;
      match = p;
    }
    if (match && !ambiguous) {
      ++uses[*match];
      // The node address is the key, which stays valid because planned_ holds the tree. A literal
      // that matches no parameter gets no slot and keeps its value in every bound filter, as a
      // number left in the key must.
      out.slots_.emplace(e.get(), Slot{*match, l->value});
    }
    return true;
  });
  if (ambiguous) return std::nullopt;
  for (int n : uses) {
    // Zero uses means the parameter is not visible in the plan as a literal, so a new value would
    // have no effect; two or more means it was planned into several places.
    if (n != 1) return std::nullopt;
  }
  out.slot_nodes_.reserve(out.slots_.size());
  // Copied in the order of slots_, so index i here is index i in the result of slot_values. The
  // lower_bound searches also rely on this being address order.
  for (const auto& entry : out.slots_) out.slot_nodes_.push_back(entry.first);
  out.shallow_ = out.find_above_slots(planned, 0);
  if (out.shallow_) {
    // rebind looks nodes up by binary search, which needs this order; std::less gives pointers
    // from separate allocations a total order.
    std::sort(out.above_slots_.begin(), out.above_slots_.end(), std::less<const query::Expr*>());
  } else {
    // The walk stopped early and the list is incomplete. bind_values takes the transform_up path
    // instead.
    out.above_slots_.clear();
  }
  out.columns_ = sql::columns_in_expr(planned);
  out.compiles_to_literals_ = true;
  query::visit(planned, [&](const query::ExprRef& e) {
    // A function or CASE anywhere in the plan makes keep_compiled return without storing a form.
    if (e->as<query::ScalarFunction>() || e->as<query::Case>()) out.compiles_to_literals_ = false;
    return out.compiles_to_literals_;
  });
  return out;
}

// Returns one value per slot in the order of slots_, each converted to its planned literal's type.
// On nullopt these parameters cannot use the template.
std::optional<std::vector<query::ScalarValue>> FilterTemplate::slot_values(
    const std::vector<query::ScalarValue>& params) const {
  if (params.size() != params_) return std::nullopt;
  std::vector<query::ScalarValue> out;
  out.reserve(slots_.size());
  for (const auto& [node, slot] : slots_) {
    const arrow::DataType& type = slot.planned.data_type();
    auto converted = sql::coerce_scalar_to_type(params[slot.param], type);
    if (!converted) return std::nullopt;
    // Literals that meet as one value may plan otherwise (`a = 'x' OR a = 'x'` is `a = 'x'`).
    for (size_t p = 0; p < params.size(); ++p) {
      // The comparison is made in the slot's type, after conversion, because that is where two
      // literals written differently could become equal.
      if (p == slot.param) continue;
      auto other = sql::coerce_scalar_to_type(params[p], type);
      if (other && *other == *converted) return std::nullopt;
    }
    out.push_back(std::move(*converted));
  }
  return out;
}

// Records each node with a slot somewhere beneath it, children before parents. For `a > 5 AND b IS
// NULL` with a slot at 5, the comparison and the AND are recorded and `b IS NULL` is not. The
// depth limit also bounds the recursion of rebind, which follows the same tree.
bool FilterTemplate::find_above_slots(const query::ExprRef& e, size_t depth) {
  if (depth > kMaxRebindDepth) return false;
  const size_t before = above_slots_.size();
  bool below = false;
  for (const auto& child : e->children()) {
    if (!find_above_slots(child, depth + 1)) return false;
    // The list having grown since `before` means that a deeper node was recorded, so this node
    // lies above a slot too.
    below = below || slots_.contains(child.get()) || above_slots_.size() > before;
  }
  if (below) above_slots_.push_back(e.get());
  return true;
}

// Copies just the path from the root to the slots. Needs the sorted lists built by make, and
// values in the order of slot_nodes_.
query::ExprRef FilterTemplate::rebind(const query::ExprRef& e,
                                      const std::vector<query::ScalarValue>& values) const {
  const query::Expr* node = e.get();
  auto at = std::lower_bound(slot_nodes_.begin(), slot_nodes_.end(), node,
                             std::less<const query::Expr*>());
  if (at != slot_nodes_.end() && *at == node) {
    const query::ScalarValue& value = values[static_cast<size_t>(at - slot_nodes_.begin())];
    // Only the value changes; the metadata of the planned literal is carried over.
    return query::make(query::Literal{value, e->as<query::Literal>()->metadata});
  }
  if (!std::binary_search(above_slots_.begin(), above_slots_.end(), node,
                          std::less<const query::Expr*>())) {
    // No slot beneath, so the planned subtree is shared with the result rather than copied.
    return e;
  }
  if (const auto* b = e->as<query::BinaryExpr>()) {
    // The most frequent node above a slot, made without a list of its operands.
    query::ExprRef left = rebind(b->left, values);
    return query::make(query::BinaryExpr{std::move(left), b->op, rebind(b->right, values)});
  }
  std::vector<query::ExprRef> children = e->children();
  for (auto& child : children) child = rebind(child, values);
  return query::with_children(*e, std::move(children));
}

std::optional<query::ExprRef> FilterTemplate::bind_values(
    const std::vector<query::ScalarValue>& values) const {
  // The size test protects the indexing in rebind, which has no check of its own.
  if (shallow_ && values.size() == slot_nodes_.size()) return rebind(planned_, values);
  // values[i] goes to slot_nodes_[i], which is ordered by address.
  auto bound =
      query::transform_up(planned_, [&](const query::ExprRef& e) -> query::Result<query::ExprRef> {
        auto at = std::lower_bound(slot_nodes_.begin(), slot_nodes_.end(), e.get(),
                                   std::less<const query::Expr*>());
        if (at == slot_nodes_.end() || *at != e.get()) return e;
        const query::ScalarValue& value = values[static_cast<size_t>(at - slot_nodes_.begin())];
        return query::make(query::Literal{value, e->as<query::Literal>()->metadata});
      });
  if (!bound) return std::nullopt;
  return std::move(*bound);
}

std::optional<query::ExprRef> FilterTemplate::bind(
    const std::vector<query::ScalarValue>& params) const {
  auto values = slot_values(params);
  if (!values) return std::nullopt;
  return bind_values(*values);
}

std::optional<query::PhysicalExprRef> FilterTemplate::compiled(
    const BoundFilter& bound, const arrow::SchemaRef& schema) const {
  // The values are ordered by the slots of the template that bound them, so with another template
  // they could land on the wrong literals.
  if (bound.from.get() != this || bound.values.size() != slots_.size()) return std::nullopt;
  std::map<const query::PhysicalExpr*, query::ScalarValue> values;
  query::PhysicalExprRef expr;
  {
    // The lock covers just the search. The rebuild below works on `expr` and a local map, so other
    // threads need not wait for it.
    std::lock_guard lock(compiled_->mu);
    for (const Compiled& form : compiled_->forms) {
      if (form.schema != schema) continue;
      expr = form.expr;
      for (size_t i = 0; i < form.slot_nodes.size(); ++i) {
        values.emplace(form.slot_nodes[i], bound.values[i]);
      }
      break;
    }
  }
  if (!expr) return std::nullopt;
  return query::with_literals(expr, values);
}

bool FilterTemplate::has_compiled(const arrow::SchemaRef& schema) const {
  std::lock_guard lock(compiled_->mu);
  return std::any_of(compiled_->forms.begin(), compiled_->forms.end(),
                     [&](const Compiled& form) { return form.schema == schema; });
}

// Finds the physical literal that holds each bound value and stores the expression with those
// nodes for the schema. When a value cannot be placed exactly once, nothing is stored and a form
// kept earlier stays.
void FilterTemplate::keep_compiled(const BoundFilter& bound, const arrow::SchemaRef& schema,
                                   const query::PhysicalExprRef& physical) const {
  if (!compiles_to_literals_ || bound.from.get() != this || bound.values.size() != slots_.size() ||
      !schema) {
    return;
  }
  // One entry per slot, null until its literal is found.
  Compiled form{schema, physical, std::vector<const query::PhysicalExpr*>(slots_.size(), nullptr)};
  bool kept = true;
  // An explicit stack walks the tree, so a deep expression does not deepen the call stack.
  std::vector<const query::PhysicalExpr*> pending{physical.get()};
  while (kept && !pending.empty()) {
    const query::PhysicalExpr* node = pending.back();
    pending.pop_back();
    for (const auto& child : node->children()) pending.push_back(child.get());
    const query::ScalarValue* value = query::literal_value(*node);
    if (value == nullptr || value->is_null()) continue;
    for (size_t i = 0; i < bound.values.size(); ++i) {
      if (!(bound.values[i] == *value)) continue;
      // A value met twice (a BETWEEN compiles its operand twice) is not told apart.
      if (form.slot_nodes[i] != nullptr) kept = false;
      form.slot_nodes[i] = node;
    }
  }
  // A null entry means compilation left no literal equal to that value, so a later value could not
  // be put in.
  for (const auto* node : form.slot_nodes) kept = kept && node != nullptr;
  if (!kept) return;
  // Every node above a literal must be one that is rebuilt with another value.
  std::map<const query::PhysicalExpr*, query::ScalarValue> same;
  for (size_t i = 0; i < form.slot_nodes.size(); ++i) same.emplace(form.slot_nodes[i], bound.values[i]);
  // A trial rebuild with the values already there; if it fails, compiled could not use the form
  // either.
  if (!query::with_literals(physical, same)) return;
  std::lock_guard lock(compiled_->mu);
  // The old form of this schema goes first, so replacing it does not push out another schema's
  // form. After that the front entry, the one stored longest ago, makes room when the list is
  // full.
  std::erase_if(compiled_->forms, [&](const Compiled& c) { return c.schema == schema; });
  if (compiled_->forms.size() >= CompiledForms::kMax) compiled_->forms.erase(compiled_->forms.begin());
  compiled_->forms.push_back(std::move(form));
}

std::optional<query::ExprRef> FilterTemplates::bind(const FilterShape& shape) const {
  auto bound = bind_filter(shape);
  if (!bound) return std::nullopt;
  return std::move(bound->expr);
}

// Returns nullopt both for an unknown key and for literals the template cannot take; the caller
// sees no difference and has to plan the text in either case.
std::optional<BoundFilter> FilterTemplates::bind_filter(const FilterShape& shape) const {
  std::shared_ptr<const FilterTemplate> found;
  {
    // Copying the shared pointer under the lock keeps the template alive even if insert replaces
    // it while the values are being bound.
    std::lock_guard lock(mu_);
    auto it = by_shape_.find(shape.key);
    if (it == by_shape_.end()) return std::nullopt;
    found = it->second;
  }
  auto values = found->slot_values(shape.params);
  if (!values) return std::nullopt;
  auto expr = found->bind_values(*values);
  if (!expr) return std::nullopt;
  return BoundFilter{std::move(*expr), std::move(found), std::move(*values)};
}

// `planned` must be the plan of this very shape with its own literals, since make matches the two
// by value. It is returned as it is, without a rebind.
std::optional<BoundFilter> FilterTemplates::insert(const FilterShape& shape,
                                                   const query::ExprRef& planned) {
  auto made = FilterTemplate::make(planned, shape.params);
  if (!made) return std::nullopt;
  auto kept = std::make_shared<const FilterTemplate>(std::move(*made));
  std::vector<query::ScalarValue> values;
  // Same order as slot_values gives, so the result fits compiled and keep_compiled like one from
  // bind_filter.
  for (const auto& entry : kept->slots_) values.push_back(entry.second.planned);
  {
    std::lock_guard lock(mu_);
    // A full table refuses new keys and evicts nothing, though a known key can still be replaced.
    // On nullopt the caller still has its own plan to run.
    if (by_shape_.size() >= kMaxShapes && !by_shape_.contains(shape.key)) return std::nullopt;
    by_shape_.insert_or_assign(shape.key, kept);
  }
  return BoundFilter{planned, std::move(kept), std::move(values)};
}

}  // namespace torvo::scan
