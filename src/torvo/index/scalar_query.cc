/*
 * Renders a scalar query as debug text, as text over a column and as a query-engine expression,
 * compares two queries, and checks a query's values against an index's key type. The text and
 * expression forms and the equality test each visit the same variant with one handler per
 * alternative, so an alternative added to it fails to compile until each visitor handles it. The
 * value check picks out alternatives by hand instead and lets the rest through. prefix_successor()
 * stands apart: it works on plain text and gives the upper end of the texts sharing a prefix.
 */
#include "torvo/index/scalar_query.h"

#include <fmt/format.h>

#include "platform/base/overloaded.h"
#include "platform/base/utf8.h"
#include "torvo/index/orderable_scalar.h"

namespace torvo::index {

namespace {

// The value is read only for a bounded side; an unbounded one holds just a default value, which
// stays out of the text.
std::string bound_debug(const RangeBound& b) {
  switch (b.kind) {
    case RangeBound::Kind::kIncluded:
      return "Included(" + b.value.debug_string() + ")";
    case RangeBound::Kind::kExcluded:
      return "Excluded(" + b.value.debug_string() + ")";
    default:
      return "Unbounded";
  }
}

query::ExprRef column(const std::string& name) {
  return query::make(query::Column{std::nullopt, name});
}

}  // namespace

// The null test comes first, so a null passes even when its own type could not be compared with
// the keys.
Result<void> check_value_type(const query::ScalarValue& value, const arrow::DataType& key_type,
                              std::string_view index_kind) {
  if (value.is_null() || comparable_types(key_type, value.data_type())) return {};
  return std::unexpected(TorvoError::invalid_input(
      fmt::format("{} index on {} values cannot be searched for a {} value", index_kind,
                  key_type.to_string(), value.data_type().to_string())));
}

// Stops at the first value refused: list values in their order, a range's lower bound before its
// upper. Alternatives not tested here, full-text search and IS NULL among them, fall through to
// success, so an index that cannot answer them has to refuse them itself.
Result<void> check_value_types(const SargableQuery& query, const arrow::DataType& key_type,
                               std::string_view index_kind) {
  const auto& v = query.variant();
  if (const auto* eq = std::get_if<SargableQuery::Equals>(&v)) {
    return check_value_type(eq->value, key_type, index_kind);
  }
  if (const auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
    for (const auto& value : in->values) TRY(check_value_type(value, key_type, index_kind));
  }
  if (const auto* range = std::get_if<SargableQuery::Range>(&v)) {
    for (const RangeBound* b : {&range->lower, &range->upper}) {
      // An unbounded side is skipped because its default value says nothing about the type being
      // searched for.
      if (b->bounded()) TRY(check_value_type(b->value, key_type, index_kind));
    }
  }
  return {};
}

std::string SargableQuery::debug_string() const {
  return std::visit(
      base::Overloaded{
          [](const Range& r) {
            return "Range(" + bound_debug(r.lower) + ", " + bound_debug(r.upper) + ")";
          },
          [](const IsIn& r) {
            std::string out = "IsIn([";
            for (size_t i = 0; i < r.values.size(); ++i) {
              out += (i ? ", " : "") + r.values[i].debug_string();
            }
            return out + "])";
          },
          [](const Equals& r) { return "Equals(" + r.value.debug_string() + ")"; },
          [](const FullTextSearch& r) { return "FullTextSearch(" + r.query.debug_string() + ")"; },
          [](const IsNull&) { return std::string("IsNull"); },
          [](const LikePrefix& r) { return "LikePrefix(" + r.value.debug_string() + ")"; },
      },
      v_);
}

// Values print without their types here, unlike in debug_string(): an included 1 to an included 5
// over c gives "c >= 1 && c <= 5". A LIKE prefix goes in as it stands, so a_b gives "c LIKE
// 'a_b%'", while to_sql_expr() escapes the underscore.
std::string SargableQuery::format_for_column(const std::string& c) const {
  return std::visit(
      base::Overloaded{
          [&](const Range& r) -> std::string {
            auto lower = [&] {
              return fmt::format("{} {} {}", c,
                                 r.lower.kind == RangeBound::Kind::kIncluded ? ">=" : ">",
                                 r.lower.value.to_string());
            };
            auto upper = [&] {
              return fmt::format("{} {} {}", c,
                                 r.upper.kind == RangeBound::Kind::kIncluded ? "<=" : "<",
                                 r.upper.value.to_string());
            };
            // These tests must come before lower() and upper() are called: both lambdas treat
            // every kind but included as excluded, so an unbounded side would print as a strict
            // comparison with a default value.
            if (!r.lower.bounded() && !r.upper.bounded()) return "true";
            if (!r.lower.bounded()) return upper();
            if (!r.upper.bounded()) return lower();
            return lower() + " && " + upper();
          },
          [&](const IsIn& r) {
            std::string values;
            for (size_t i = 0; i < r.values.size(); ++i) {
              values += (i ? "," : "") + r.values[i].to_string();
            }
            return fmt::format("{} IN [{}]", c, values);
          },
          [&](const Equals& r) { return fmt::format("{} = {}", c, r.value.to_string()); },
          [&](const FullTextSearch& r) { return fmt::format("fts({})", r.query.query.display()); },
          [&](const IsNull&) { return fmt::format("{} IS NULL", c); },
          [&](const LikePrefix& r) { return fmt::format("{} LIKE '{}%'", c, r.value.to_string()); },
      },
      v_);
}

query::ExprRef SargableQuery::to_sql_expr(const std::string& c) const {
  using query::Operator;
  return std::visit(
      base::Overloaded{
          [&](const Range& r) -> query::ExprRef {
            auto cmp = [&](const RangeBound& b, Operator incl, Operator excl) {
              return query::binary(column(c), b.kind == RangeBound::Kind::kIncluded ? incl : excl,
                                   query::lit(b.value));
            };
            // The literal does not mention the column, so it is true for null rows too, whereas a
            // comparison with a bound is null on them.
            if (!r.lower.bounded() && !r.upper.bounded()) {
              return query::lit(query::ScalarValue::boolean(true));
            }
            if (!r.lower.bounded()) return cmp(r.upper, Operator::kLtEq, Operator::kLt);
            if (!r.upper.bounded()) return cmp(r.lower, Operator::kGtEq, Operator::kGt);
            // BETWEEN takes in both ends, so it fits only when both bounds are included: 1 to 5
            // becomes c BETWEEN 1 AND 5. With either end excluded the range becomes two
            // comparisons joined by AND, such as c >= 1 AND c < 5.
            if (r.lower.kind == RangeBound::Kind::kIncluded &&
                r.upper.kind == RangeBound::Kind::kIncluded) {
              return query::make(query::Between{column(c), false, query::lit(r.lower.value),
                                                query::lit(r.upper.value)});
            }
            return query::and_(cmp(r.lower, Operator::kGtEq, Operator::kGt),
                               cmp(r.upper, Operator::kLtEq, Operator::kLt));
          },
          [&](const IsIn& r) {
            std::vector<query::ExprRef> list;
            for (const auto& v : r.values) list.push_back(query::lit(v));
            return query::in_list(column(c), std::move(list), false);
          },
          [&](const Equals& r) {
            return query::binary(column(c), Operator::kEq, query::lit(r.value));
          },
          [&](const FullTextSearch& r) {
            // The query's display text is the whole pattern: no '%' is appended and no escape
            // character is set, unlike for a LIKE prefix.
            return query::make(query::Like{
                false, column(c), query::lit(query::ScalarValue::utf8(r.query.query.display())),
                std::nullopt, false});
          },
          [&](const IsNull&) { return query::unary(query::UnaryKind::kIsNull, column(c)); },
          [&](const LikePrefix& r) {
            // A null or non-text value stays the pattern unchanged, with no '%' added: Int64(7)
            // gives c LIKE Int64(7).
            query::ScalarValue pattern = r.value;
            const auto id = r.value.data_type().id();
            if (!r.value.is_null() &&
                (id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8)) {
              // The prefix is matched as it stands: its '%', '_' and backslashes are escaped, so
              // that every index testing rows with this expression selects by starts-with.
              std::string escaped;
              // Going byte by byte is sound in UTF-8, since these three ASCII characters never
              // occur inside a multi-byte character. The prefix a_b becomes a\_b, and the '%'
              // added afterwards is the pattern's only wildcard.
              for (char ch : r.value.bytes()) {
                if (ch == '%' || ch == '_' || ch == '\\') escaped += '\\';
                escaped += ch;
              }
              // The pattern keeps the prefix's string type (Utf8 or LargeUtf8).
              pattern = *query::ScalarValue::from_bytes(escaped + "%", r.value.data_type());
            }
            // The escape character goes with every pattern: on a null or a non-text one, which
            // matches no row (or fails the plan's type check) whatever its escape, it changes
            // nothing, and one form of the expression serves every prefix.
            return query::make(query::Like{false, column(c), query::lit(pattern), U'\\', false});
          },
      },
      v_);
}

bool SargableQuery::query_equals(const ScalarQuery& other) const {
  const auto* o = dynamic_cast<const SargableQuery*>(&other);
  // Another kind of ScalarQuery makes the cast null and compares unequal. Equal variant indexes
  // are what let the std::get calls below run without throwing.
  if (o == nullptr || o->v_.index() != v_.index()) return false;
  return std::visit(
      base::Overloaded{
          [&](const Range& r) {
            const auto& p = std::get<Range>(o->v_);
            return r.lower == p.lower && r.upper == p.upper;
          },
          [&](const IsIn& r) { return r.values == std::get<IsIn>(o->v_).values; },
          [&](const Equals& r) { return r.value == std::get<Equals>(o->v_).value; },
          [&](const FullTextSearch& r) { return r.query == std::get<FullTextSearch>(o->v_).query; },
          [&](const IsNull&) { return true; },
          [&](const LikePrefix& r) { return r.value == std::get<LikePrefix>(o->v_).value; },
      },
      v_);
}

// Raises the last code point by one, dropping trailing ones that are already the highest. "ab"
// gives "ac"; "a" followed by U+10FFFF gives "b". UTF-8 bytes sort in code point order, so the
// range from the prefix up to but excluding the result holds just the texts that start with the
// prefix.
std::optional<std::string> prefix_successor(std::string_view prefix) {
  // Decode to code points; the input is valid UTF-8 text of the column.
  std::vector<char32_t> cps;
  for (size_t i = 0; i < prefix.size();) {
    const base::Utf8Char ch = base::decode_utf8_at(prefix, i);
    cps.push_back(ch.code_point);
    i += ch.length;
  }
  while (!cps.empty()) {
    const char32_t c = cps.back();
    // U+D800 to U+DFFF are surrogates, which UTF-8 cannot encode, so the successor of U+D7FF is
    // U+E000.
    const char32_t next = c == 0xD7FF ? 0xE000 : c + 1;
    if (next <= 0x10FFFF) {
      cps.back() = next;
      std::string out;
      for (char32_t cp : cps) base::append_utf8(out, cp);
      return out;
    }
    // The last code point has no successor, so the carry moves to the one before it.
    cps.pop_back();
  }
  // Reached for an empty prefix or one made only of U+10FFFF: no text lies above all those
  // starting with it, so the range has no upper end.
  return std::nullopt;
}

}  // namespace torvo::index
