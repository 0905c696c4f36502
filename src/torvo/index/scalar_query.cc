#include "torvo/index/scalar_query.h"

#include <fmt/format.h>

namespace torvo::index {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string bound_debug(const RangeBound& b) {
  switch (b.kind) {
    case RangeBound::Kind::kIncluded:
      return "Included(" + b.value.to_string() + ")";
    case RangeBound::Kind::kExcluded:
      return "Excluded(" + b.value.to_string() + ")";
    default:
      return "Unbounded";
  }
}

query::ExprRef column(const std::string& name) {
  return query::make(query::Column{std::nullopt, name});
}

}  // namespace

std::string SargableQuery::debug_string() const {
  return std::visit(
      Overload{
          [](const Range& r) {
            return "Range(" + bound_debug(r.lower) + ", " + bound_debug(r.upper) + ")";
          },
          [](const IsIn& r) {
            std::string out = "IsIn([";
            for (size_t i = 0; i < r.values.size(); ++i) {
              out += (i ? ", " : "") + r.values[i].to_string();
            }
            return out + "])";
          },
          [](const Equals& r) { return "Equals(" + r.value.to_string() + ")"; },
          [](const IsNull&) { return std::string("IsNull"); },
          [](const LikePrefix& r) { return "LikePrefix(" + r.value.to_string() + ")"; },
      },
      v_);
}

std::string SargableQuery::format_for_column(const std::string& c) const {
  return std::visit(
      Overload{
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
          [&](const IsNull&) { return fmt::format("{} IS NULL", c); },
          [&](const LikePrefix& r) { return fmt::format("{} LIKE '{}%'", c, r.value.to_string()); },
      },
      v_);
}

query::ExprRef SargableQuery::to_sql_expr(const std::string& c) const {
  using query::Operator;
  return std::visit(
      Overload{
          [&](const Range& r) -> query::ExprRef {
            auto cmp = [&](const RangeBound& b, Operator incl, Operator excl) {
              return query::binary(column(c), b.kind == RangeBound::Kind::kIncluded ? incl : excl,
                                   query::lit(b.value));
            };
            if (!r.lower.bounded() && !r.upper.bounded()) {
              return query::lit(query::ScalarValue::boolean(true));
            }
            if (!r.lower.bounded()) return cmp(r.upper, Operator::kLtEq, Operator::kLt);
            if (!r.upper.bounded()) return cmp(r.lower, Operator::kGtEq, Operator::kGt);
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
          [&](const IsNull&) { return query::unary(query::UnaryKind::kIsNull, column(c)); },
          [&](const LikePrefix& r) {
            query::ScalarValue pattern = r.value;
            const auto id = r.value.data_type().id();
            if (!r.value.is_null() && id == arrow::TypeId::kUtf8) {
              pattern = query::ScalarValue::utf8(std::string(r.value.bytes()) + "%");
            }
            return query::make(
                query::Like{false, column(c), query::lit(pattern), std::nullopt, false});
          },
      },
      v_);
}

bool SargableQuery::query_equals(const ScalarQuery& other) const {
  const auto* o = dynamic_cast<const SargableQuery*>(&other);
  if (o == nullptr || o->v_.index() != v_.index()) return false;
  return std::visit(
      Overload{
          [&](const Range& r) {
            const auto& p = std::get<Range>(o->v_);
            return r.lower == p.lower && r.upper == p.upper;
          },
          [&](const IsIn& r) { return r.values == std::get<IsIn>(o->v_).values; },
          [&](const Equals& r) { return r.value == std::get<Equals>(o->v_).value; },
          [&](const IsNull&) { return true; },
          [&](const LikePrefix& r) { return r.value == std::get<LikePrefix>(o->v_).value; },
      },
      v_);
}

std::optional<std::string> prefix_successor(std::string_view prefix) {
  // Decode to code points; the input is valid UTF-8 text of the column.
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < prefix.size();) {
    const auto c = static_cast<unsigned char>(prefix[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < len && i + k < prefix.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(prefix[i + k]) & 0x3F);
    }
    cps.push_back(cp);
    i += len;
  }
  while (!cps.empty()) {
    uint32_t c = cps.back();
    uint32_t next = c == 0xD7FF ? 0xE000 : c + 1;
    if (next <= 0x10FFFF) {
      cps.back() = next;
      std::string out;
      for (uint32_t cp : cps) {
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
      }
      return out;
    }
    cps.pop_back();
  }
  return std::nullopt;
}

}  // namespace torvo::index
