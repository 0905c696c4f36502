// Property: any expression tree renders to SQL that parses back to the same tree.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/query/parser/parser.h"
#include "platform/query/parser/test_util.h"

namespace query::sql {
namespace {

using testing::stripped;

// Builds random trees over one random engine: expr() picks a node type, the children come from
// further expr() calls with a smaller depth, and leaf() ends a branch. Nodes are filled in
// directly rather than parsed, so a shape added here must be one that SQL text can express, or the
// test fails on a tree the parser can't return.
class TreeGenerator {
 public:
  explicit TreeGenerator(uint32_t seed) : rng_(seed) {}

  Expr expr(int depth) {
    // Stops at depth 0, and one time in four before that, so trees come out lopsided as well as
    // full. With depth 1 a binary node gets two leaves, since both children are drawn with depth
    // 0.
    if (depth <= 0 || pick(4) == 0) return leaf();
    switch (pick(20)) {
      case 0:
      case 1:
      case 2:
        // Elements in braces are evaluated left to right, so the draws from rng_ happen in a fixed
        // order and a seed gives the same tree. Ordinary function arguments have no such fixed
        // order.
        return make(BinaryOp{expr(depth - 1), binary_op(), expr(depth - 1)});
      case 3: {
        constexpr UnaryOperator kOps[] = {UnaryOperator::kNot, UnaryOperator::kMinus,
                                          UnaryOperator::kPlus, UnaryOperator::kPGBitwiseNot};
        return make(UnaryOp{kOps[pick(4)], expr(depth - 1)});
      }
      case 4:
        // The draw gives the raw enumerator values 0 to 7, so a kind with a higher value is not
        // tested until the bound grows.
        return make(IsTest{static_cast<IsKind>(pick(8)), expr(depth - 1)});
      case 5:
        return make(IsDistinctFrom{expr(depth - 1), coin(), expr(depth - 1)});
      case 6: {
        std::vector<Expr> list;
        for (int i = 0, n = 1 + pick(3); i < n; ++i) list.push_back(expr(depth - 1));
        return make(InList{expr(depth - 1), std::move(list), coin()});
      }
      case 7:
        return make(Between{expr(depth - 1), coin(), expr(depth - 1), expr(depth - 1)});
      case 8: {
        auto kind = static_cast<MatchKind>(pick(5));
        std::optional<Value> escape;
        // Only kinds up to kSimilarTo can get an escape, which relies on the order in which
        // MatchKind declares its values.
        if (kind <= MatchKind::kSimilarTo && coin()) escape = Value::single_quoted("!");
        return make(Like{kind, coin(), expr(depth - 1), expr(depth - 1), escape});
      }
      case 9: {
        auto kind = static_cast<CastKind>(pick(4));
        return make(Cast{kind, expr(depth - 1), data_type(), std::nullopt});
      }
      case 10: {
        Function f;
        f.name = pick(3) == 0 ? ObjectName{{"a", 0}, {"fn", 0}} : ObjectName{ident()};
        for (int i = 0, n = pick(3); i < n; ++i) {
          f.args.push_back(FunctionArg{std::nullopt, Box<Expr>(expr(depth - 1))});
        }
        // The named wildcard goes in after the positional arguments, and is the sole argument when
        // the loop above ran zero times.
        if (pick(4) == 0) f.args.push_back(FunctionArg{Ident{"named", 0}, WildcardArg{}});
        if (pick(4) == 0) f.filter = Box<Expr>(expr(depth - 1));
        return make(std::move(f));
      }
      case 11: {
        Case c;
        if (coin()) c.operand = Box<Expr>(expr(depth - 1));
        for (int i = 0, n = 1 + pick(2); i < n; ++i) {
          c.branches.push_back(CaseWhen{expr(depth - 1), expr(depth - 1)});
        }
        if (coin()) c.else_result = Box<Expr>(expr(depth - 1));
        return make(std::move(c));
      }
      case 12: {
        std::vector<AccessStep> chain;
        // The chain opens with a subscript, so a name step can only follow one. subscript() gets
        // the depth unreduced because it subtracts one itself, as query() does.
        chain.push_back(AccessStep{std::nullopt, subscript(depth)});
        for (int i = 0, n = pick(3); i < n; ++i) {
          if (coin()) {
            chain.push_back(AccessStep{ident(), {}});
          } else {
            chain.push_back(AccessStep{std::nullopt, subscript(depth)});
          }
        }
        return make(CompoundFieldAccess{expr(depth - 1), std::move(chain)});
      }
      case 13:
        return make(AtTimeZone{expr(depth - 1), expr(depth - 1)});
      case 14:
        return make(Nested{expr(depth - 1)});
      case 15: {
        std::vector<Expr> items;
        for (int i = 0, n = pick(3); i < n; ++i) items.push_back(expr(depth - 1));
        return make(Array{std::move(items), coin()});
      }
      case 16: {
        std::vector<Expr> items;
        // Two or three items, because one item in parentheses is plain grouping in SQL and not a
        // tuple.
        for (int i = 0, n = 2 + pick(2); i < n; ++i) items.push_back(expr(depth - 1));
        return make(Tuple{std::move(items)});
      }
      case 17:
        return make(AnyAll{expr(depth - 1), BinaryOperator::kEq, coin(), expr(depth - 1)});
      case 18:
        return make(Collate{expr(depth - 1), ObjectName{ident()}});
      default:
        // Reached only by draw 19, so the forms in special_form() share one twentieth of the
        // non-leaf draws.
        return special_form(depth);
    }
  }

  // The forms with their own syntax: EXTRACT, SUBSTRING, TRIM, subqueries, windows, ...
  Expr special_form(int depth) {
    // Draw 9 has no case of its own and lands in default, which builds the window function.
    switch (pick(13)) {
      case 10:
        return coin() ? make(Convert{expr(depth - 1), data_type(), {}})
                      : make(Convert{expr(depth - 1), std::nullopt, {Ident{"utf8", 0}}});
      case 11:
        return make(IsNormalized{
            expr(depth - 1), coin() ? std::optional<std::string>("NFC") : std::nullopt, coin()});
      case 12:
        return make(MemberOf{expr(depth - 1), expr(depth - 1)});
      case 0:
        return make(Extract{"YEAR", expr(depth - 1)});
      case 1:
        return make(CeilFloor{coin(), expr(depth - 1),
                              coin() ? std::optional<std::string>("DAY") : std::nullopt});
      case 2:
        return make(Position{expr(depth - 1), expr(depth - 1)});
      case 3: {
        Substring sub{expr(depth - 1), Box<Expr>(expr(depth - 1)), std::nullopt, coin()};
        if (coin()) sub.length = Box<Expr>(expr(depth - 1));
        return make(std::move(sub));
      }
      case 4: {
        auto where = static_cast<TrimWhere>(pick(4));
        Trim trim{where, std::nullopt, expr(depth - 1), {}};
        // With a direction, a coin decides whether what is set or left out. For kNone the first
        // coin chooses between setting what and adding one entry to characters, so characters is
        // filled only when there is neither a direction nor a what.
        if (where != TrimWhere::kNone || coin()) {
          if (coin() || where == TrimWhere::kNone) trim.what = Box<Expr>(expr(depth - 1));
        } else {
          trim.characters.push_back(expr(depth - 1));
        }
        return make(std::move(trim));
      }
      case 5:
        return make(Interval{make(Literal{Value::single_quoted("1")}), "DAY",
                             coin() ? std::optional<std::string>("HOUR") : std::nullopt});
      case 6:
        return make(InSubquery{expr(depth - 1), query(depth), coin()});
      case 7:
        return make(Exists{query(depth), coin()});
      case 8:
        return make(Subquery{query(depth)});
      default: {
        Function f;
        f.name = {Ident{"rank", 0}};
        WindowSpec w;
        w.partition_by.push_back(expr(depth - 1));
        w.order_by.push_back(OrderByExpr{expr(depth - 1), coin(), std::nullopt});
        f.over = Box<WindowSpec>(std::move(w));
        return make(std::move(f));
      }
    }
  }

  // Builds a SELECT with one item, one table and an optional WHERE. strip_query() in the test
  // helpers visits just the items and the WHERE, so another clause with expressions added here
  // needs a matching visit there.
  Query query(int depth) {
    Select select;
    select.projection.push_back(SelectItem{SelectItemKind::kExpr, expr(depth - 1), {}, {}});
    select.from.push_back(TableRef{{ident()}, std::nullopt, std::nullopt});
    if (coin()) select.selection = expr(depth - 1);
    return Query{SetExpr{std::move(select)}, {}, std::nullopt, std::nullopt};
  }

 private:
  // The type of the node selects the alternative that Expr holds. The node is moved in, so the
  // subtrees built for it are not copied again here.
  template <class T>
  static Expr make(T node) {
    return Expr{Expr::Node(std::move(node))};
  }
  // Gives 0 to n - 1, and n must be above zero because of the modulo. The C++ standard fixes the
  // output of mt19937 but not that of uniform_int_distribution, so the plain modulo keeps the
  // trees the same across standard libraries.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool coin() { return pick(2) == 0; }

  Ident ident() {
    // Unquoted names must pass is_identifier_start() and is_identifier_part(), as _rowid, #tag,
    // a$1 and the non-ASCII ones do. Backticks carry names that could not stand bare: my col would
    // split into two words, and x`y contains the delimiter itself.
    static const Ident kNames[] = {
        {"a", 0},       {"price", 0},    {"_rowid", 0}, {"#tag", 0},     {"@v", 0},
        {"ñame", 0},    {"数据", 0},     {"a$1", 0},    {"my col", '`'}, {"x`y", '`'},
        {"Upper", '`'}, {"select", '`'}, {"", '`'},
    };
    return kNames[pick(std::size(kNames))];
  }

  // No number here is negative; a minus sign in a tree comes from UnaryOp.
  Value value() {
    switch (pick(12)) {
      case 0:
        return Value::number(std::to_string(pick(1000)));
      case 1:
        return Value::number("1.5e-3");
      case 2:
        return Value::number(".5");
      case 3:
        // One above the largest signed 64-bit integer, so a trip through int64_t would lose it.
        return Value::number("9223372036854775808");
      case 4:
        // In an ordinary string the single quote has to be doubled, while the backslash and the
        // double quotes stand for themselves.
        return Value::single_quoted("it's \\ \"q\"");
      case 5:
        return Value{ValueKind::kDoubleQuotedString, "say \"hi\" 'x'", {}};
      case 6:
        return Value::boolean(coin());
      case 7:
        return Value::null();
      case 8:
        return Value{ValueKind::kHexString, "0aF", {}};
      case 9:
        return Value{ValueKind::kEscapedString, "a'b\\c\nd", {}};
      case 10:
        return Value{ValueKind::kDollarQuotedString, "a'b", "t"};
      default:
        return Value{ValueKind::kNationalString, "n'n", {}};
    }
  }

  // Makes no call back to expr(), which is what ends the recursion.
  Expr leaf() {
    switch (pick(8)) {
      case 7:
        return make(IntroducedString{"_utf8", Value::single_quoted("a'b")});
      case 0:
      case 1:
        return make(Identifier{ident()});
      case 2:
        return make(CompoundIdentifier{{ident(), ident(), ident()}});
      case 3:
      case 4:
        return make(Literal{value()});
      case 5: {
        DataType date;
        date.kind = coin() ? DataTypeKind::kDate : DataTypeKind::kTimestamp;
        return make(TypedString{date, Value::single_quoted("2024-01-31")});
      }
      default: {
        Function f;
        f.name = {Ident{"CURRENT_DATE", 0}};
        f.args_kind = ArgsKind::kNone;
        return make(std::move(f));
      }
    }
  }

  BinaryOperator binary_op() {
    // Covers the values from 0 through kArrowAt, so an operator declared after kArrowAt is not
    // drawn.
    return static_cast<BinaryOperator>(pick(static_cast<int>(BinaryOperator::kArrowAt) + 1));
  }

  DataType data_type() {
    DataType t;
    switch (pick(6)) {
      case 0:
        t.kind = DataTypeKind::kInt;
        t.is_unsigned = coin();
        break;
      case 1:
        t.kind = DataTypeKind::kDecimal;
        t.precision = 10;
        t.scale = 2;
        break;
      case 2:
        t.kind = DataTypeKind::kTimestamp;
        t.precision = 3;
        break;
      case 3:
        t.kind = DataTypeKind::kVarchar;
        break;
      case 4: {
        DataType inner;
        inner.kind = DataTypeKind::kBigInt;
        t.kind = DataTypeKind::kArray;
        t.element.push_back(inner);
        t.bracket_array = coin();
        break;
      }
      default:
        t.kind = DataTypeKind::kCustom;
        t.custom_name = {ident()};
        break;
    }
    return t;
  }

  Subscript subscript(int depth) {
    Subscript s;
    // A slice draws its three parts independently, so some or all of them may be missing. A plain
    // subscript always has its index.
    if (pick(4) == 0) {
      s.is_slice = true;
      if (coin()) s.index = Box<Expr>(expr(depth - 1));
      if (coin()) s.upper = Box<Expr>(expr(depth - 1));
      if (coin()) s.stride = Box<Expr>(expr(depth - 1));
    } else {
      s.index = Box<Expr>(expr(depth - 1));
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(RoundTripTest, RandomTreesRenderAndParseBack) {
  // The fixed seed makes a failure repeat on the next run.
  TreeGenerator gen(4242);
  for (int i = 0; i < 20000; ++i) {
    // Depth cycles through 1 to 5, which gives 4000 trees for each limit.
    Expr tree = gen.expr(1 + i % 5);
    std::string sql = to_sql(tree);
    auto parsed = parse_expression(sql);
    // The streamed message is evaluated only when the assertion fails, so error() is not called
    // after a successful parse.
    ASSERT_TRUE(parsed.has_value()) << sql << "\n" << parsed.error().to_string();
    // Parentheses the renderer added for precedence come back as Nested nodes.
    ASSERT_EQ(stripped(*parsed), stripped(tree)) << sql << "\nreparsed: " << to_sql(*parsed);
    // A parsed tree carries its parentheses, so it round-trips exactly.
    std::string again = to_sql(*parsed);
    auto reparsed = parse_expression(again);
    ASSERT_TRUE(reparsed.has_value()) << again;
    // Compared without stripping, so a parenthesis gained or lost in this second pass fails the
    // test.
    ASSERT_EQ(*reparsed, *parsed) << again;
  }
}

}  // namespace
}  // namespace query::sql
