// Filters split into index searches and a residual, evaluated, and compared with the same filter
// over every row.
#include "torvo/index/expression.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <random>

#include "platform/query/logical/coercion.h"
#include "platform/query/logical/functions.h"
#include "platform/query/physical/expr.h"
#include "torvo/index/scalar/bitmap.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/training_data.h"

namespace torvo::index {
namespace {

using query::col;
using query::ExprRef;
using query::lit;
using query::Operator;
using query::ScalarValue;

// Stands in for the table's index list: it maps a column's text to its type and parser. The
// planner sees nothing else, so a test changes what can be searched by editing this map, without
// touching the trained indexes.
class MapLookup final : public ColumnIndexLookup {
 public:
  std::map<std::string, ColumnIndexInfo> indexes;
  std::optional<ColumnIndexInfo> find_index(const std::string& column) const override {
    auto it = indexes.find(column);
    // Nullopt tells the planner that the column has no index, so its predicates stay in the
    // residual, as those on z do.
    if (it == indexes.end()) return std::nullopt;
    return it->second;
  }
};

// Hands out loaded indexes by index name; the column serves only the error text. Tests replace an
// entry to count its searches, or erase it to make loading fail.
class MapLoader final : public IndexLoader {
 public:
  std::map<std::string, ScalarIndexRef> indexes;
  Result<ScalarIndexRef> load_index(const std::string& column, const std::string& name,
                                    IndexSearchMetrics*) override {
    auto it = indexes.find(name);
    if (it == indexes.end()) {
      return std::unexpected(TorvoError::internal("Scanner created plan for index query on index " +
                                                  name + " for column " + column +
                                                  " but no usable index exists with that name"));
    }
    return it->second;
  }
};

// x: Int64 (B-tree), y: Utf8 (bitmap), b: Boolean (bitmap), z: Float64 (no index).
class IndexFilterTest : public ::testing::Test {
 protected:
  // The seed is fixed, so each run gets the same rows. The batch, schema and addresses must be in
  // place before index_columns, which reads all three.
  void SetUp() override {
    std::mt19937_64 rng(17);
    const size_t n = 3000;
    std::vector<std::optional<int64_t>> x;
    std::vector<std::optional<std::string_view>> y;
    std::vector<std::optional<bool>> b;
    std::vector<std::optional<double>> z;
    static const std::vector<std::string> words = {"ab", "abc", "b", "ba", "c"};
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < n; ++i) {
      // The first part of the address cycles through 0, 1, 2 while the second is the row number,
      // so addresses are unique but are not batch positions: row 4 has the parts 1 and 4. Masks
      // must be asked through ids_, not with a row number.
      ids.push_back(make_row_addr(static_cast<uint32_t>(i % 3), static_cast<uint32_t>(i)));
      // About a tenth of x is null and the rest lies in 0 to 49. Nulls matter here, since a NOT
      // over a search must leave them out just as the SQL filter does.
      x.push_back(rng() % 10 == 0 ? std::nullopt : std::optional<int64_t>(rng() % 50));
      y.push_back(rng() % 8 == 0 ? std::nullopt
                                 : std::optional<std::string_view>(words[rng() % 5]));
      b.push_back(rng() % 6 == 0 ? std::nullopt : std::optional<bool>(rng() % 2));
      // z has no nulls and no index, so its predicates show what happens to the part of a filter
      // that can't be searched.
      z.push_back(static_cast<double>(rng() % 100) / 10);
    }
    ids_ = arrow::UInt64Array::from_values(ids);
    schema_ = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true),
                                   arrow::Field("y", arrow::DataType::utf8(), true),
                                   arrow::Field("b", arrow::DataType::boolean(), true),
                                   arrow::Field("z", arrow::DataType::float64(), true)});
    batch_ = *arrow::RecordBatch::make(
        schema_, {arrow::Int64Array::from(x), arrow::StringArray::from(y),
                  arrow::BooleanArray::from(b), arrow::Float64Array::from(z)});
    index_columns({{"x", true}, {"y", false}, {"b", false}});
  }

  // Trains an index on each column of the batch: a B-tree where the flag is set, else a bitmap.
  void index_columns(const std::vector<std::pair<std::string, bool>>& columns) {
    auto os = io::ObjectStore::memory();
    // ASSERT_TRUE returns from the enclosing function, which is why this one is void and does the
    // training itself.
    for (const auto& [column, kind] : columns) {
      auto store = *TorvoIndexStore::make(os, column, TorvoCache::disabled());
      TrainingColumns rows{batch_.column(*schema_->index_of(column)), ids_};
      auto stream = training_stream(rows, 500);
      ScalarIndexRef index;
      if (kind) {
        ASSERT_TRUE(train_btree_index(*stream, *store, 128).has_value());
        index = *BTreeIndex::load(store, TorvoCache::disabled());
      } else {
        ASSERT_TRUE(train_bitmap_index(*stream, *store).has_value());
        index = *BitmapIndex::load(store, TorvoCache::disabled());
      }
      // The name here and the one given to the parser below must be the same text: the parser
      // writes it into each search, and evaluation loads the index by it.
      loader_.indexes[column + "_idx"] = index;
      // The false flag declares the searches exact. planned() relies on that when it expects a
      // kExact result.
      lookup_.indexes[column] = {rows.values->type(),
                                 std::make_shared<SargableQueryParser>(column + "_idx", false)};
    }
  }

  // Rows of `filter` over the whole batch.
  std::set<uint64_t> brute_force(const ExprRef& filter) {
    return rows_where(filter, [](int64_t) { return true; });
  }

  // Evaluates the filter with the query engine, without any index, and returns the addresses of
  // the rows that pass it and for which `keep`, given the row number, holds. A null filter passes
  // all rows, which is how an absent residual is handled and how a bare mask is turned into a set
  // of rows.
  std::set<uint64_t> rows_where(const ExprRef& filter, const std::function<bool(int64_t)>& keep) {
    std::set<uint64_t> out;
    std::vector<bool> pass(static_cast<size_t>(batch_.num_rows()), true);
    if (filter) {
      // Filters here mix types, such as the Int64 column x with a Float64 literal, so they are
      // coerced before the physical expression is built. The checks are EXPECT because ASSERT
      // can't be used in a function that returns a value.
      auto coerced = query::coerce(filter, query::DFSchema(*schema_));
      EXPECT_TRUE(coerced.has_value()) << filter->to_string();
      auto physical = query::create_physical_expr(*coerced, query::DFSchema(*schema_));
      EXPECT_TRUE(physical.has_value()) << filter->to_string();
      auto mask = (*physical)->evaluate_to_array(batch_);
      EXPECT_TRUE(mask.has_value());
      const auto& bools = (*mask)->as<arrow::BooleanArray>();
      // A null outcome counts as not selected, as in a SQL WHERE. Validity is tested first because
      // the value of a null slot means nothing.
      for (int64_t i = 0; i < batch_.num_rows(); ++i) pass[i] = bools.is_valid(i) && bools.value(i);
    }
    for (int64_t i = 0; i < batch_.num_rows(); ++i) {
      if (pass[static_cast<size_t>(i)] && keep(i)) out.insert(ids_->value(i));
    }
    return out;
  }

  // Index searches, then the residual on the rows they leave.
  std::set<uint64_t> planned(const ExprRef& filter, IndexFilterPlan* plan_out = nullptr) {
    auto plan = plan_index_filter(filter, lookup_, true);
    EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
    if (plan_out) *plan_out = *plan;
    // No mask means that nothing was searched and all rows go on to the residual. That differs
    // from an empty allow list, which selects no row.
    std::optional<RowAddrMask> mask;
    if (plan->index_expr) {
      auto result = evaluate_index_expr(*plan->index_expr, loader_, nullptr);
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      // Exact is expected because the fixture's parsers ask for no recheck and `few_rows` keeps
      // its default of 0, which turns the early cut off.
      EXPECT_EQ(result->kind, SearchResult::Kind::kExact);
      mask = result->mask;
    }
    // The residual is computed over the whole batch and then intersected with the mask. Since it
    // judges each row by itself, this gives the same rows as running it on the masked ones.
    return rows_where(plan->residual_filter,
                      [&](int64_t i) { return !mask || mask->selected(ids_->value(i)); });
  }

  arrow::SchemaRef schema_;
  arrow::RecordBatch batch_;
  // Entry i is the address of batch row i, and the indexes are trained with these same addresses.
  // That is what makes a mask comparable with a brute-force answer.
  std::shared_ptr<const arrow::UInt64Array> ids_;
  MapLookup lookup_;
  MapLoader loader_;
};

// Puts the column on the left, the side the planner looks for it: SplitShapes shows that `5 < x`
// is left to the residual.
ExprRef cmp(const std::string& c, Operator op, ScalarValue v) {
  return query::binary(col(c), op, lit(v));
}
ExprRef i64(int64_t v) { return lit(ScalarValue::int64(v)); }

// Compares random filters two ways: the plan's rows with the filter's rows, and the index
// expression turned back into SQL with the rows its searches select.
TEST_F(IndexFilterTest, RandomFiltersMatchTheFullFilter) {
  std::mt19937_64 rng(5);
  const std::vector<Operator> ops = {Operator::kEq,   Operator::kNotEq, Operator::kLt,
                                     Operator::kLtEq, Operator::kGt,    Operator::kGtEq};
  std::function<ExprRef(int)> make = [&](int depth) -> ExprRef {
    // Picks 9 to 11 are NOT, AND and OR. Beyond depth 3 they are out of reach, so recursion stops
    // at depth 4 and a path holds at most four of them.
    const auto pick = rng() % (depth > 3 ? 9 : 12);
    const auto op = ops[rng() % ops.size()];
    // Gives -3 to 52, past both ends of x's 0 to 49, so some comparisons select no row and others
    // all rows that aren't null.
    const int64_t v = static_cast<int64_t>(rng() % 56) - 3;
    // "zz" and "a" don't occur in y. They sort after and before all its words, so equality finds
    // nothing, while ranges and the prefix `a%` still have something to answer.
    static const std::vector<std::string> words = {"ab", "abc", "b", "zz", "a"};
    const std::string w = words[rng() % words.size()];
    switch (pick) {
      case 0:
        return cmp("x", op, ScalarValue::int64(v));
      case 1:
        return cmp("y", op, ScalarValue::utf8(w));
      case 2:
        return cmp("z", op, ScalarValue::float64(static_cast<double>(v) / 5));
      case 3:
        return query::unary(rng() % 2 ? query::UnaryKind::kIsNull : query::UnaryKind::kIsNotNull,
                            col(rng() % 2 ? "x" : "y"));
      case 4:
        // The list can hold a duplicate: v = 4 gives 4, 7, 7 and v = 7 gives 7, 10, 7. A repeated
        // value must not change the rows.
        return query::in_list(col("x"), {i64(v), i64(v + 3), i64(7)}, rng() % 2);
      case 5:
        return query::make(query::Between{col("x"), rng() % 2 == 0, i64(v), i64(v + 10)});
      case 6:
        return query::make(
            query::Like{false, col("y"), lit(ScalarValue::utf8(w + "%")), std::nullopt, false});
      case 7: {
        const auto kinds = {query::UnaryKind::kIsTrue, query::UnaryKind::kIsFalse};
        return query::unary(*(kinds.begin() + rng() % 2), col("b"));
      }
      case 8:
        // Either the boolean column itself as the predicate, or a bound such as 5.5 that no Int64
        // can hold, which must stay in the residual rather than be rounded.
        return rng() % 2 ? col("b")
                         : cmp("x", op, ScalarValue::float64(static_cast<double>(v) + 0.5));
      case 9:
        return query::not_(make(depth + 1));
      case 10:
        // C++ leaves open which of the two arguments is built first, so the same seed may give
        // other trees with another compiler. The checks below therefore don't depend on particular
        // trees.
        return query::and_(make(depth + 1), make(depth + 1));
      default:
        return query::or_(make(depth + 1), make(depth + 1));
    }
  };
  // Counts the filters that used an index. Without a search, planned() only runs the whole filter
  // as its residual and would agree with brute_force trivially.
  int indexed = 0;
  for (int i = 0; i < 400; ++i) {
    auto filter = make(0);
    IndexFilterPlan plan;
    auto got = planned(filter, &plan);
    if (plan.index_expr) {
      ++indexed;
      // The index expression's own filter selects the rows its searches answer.
      auto answer = evaluate_index_expr(*plan.index_expr, loader_, nullptr);
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      // With a null filter, rows_where returns just the mask's rows. The two sides also have to
      // agree on nulls: NOT([x = 1]) must leave out rows where x is null, as `NOT x = 1` does.
      EXPECT_EQ(brute_force(index_expr_to_filter(*plan.index_expr)),
                rows_where(nullptr, [&](int64_t r) { return answer->mask.selected(ids_->value(r)); }))
          << plan.index_expr->to_string() << "\nas a filter: "
          << index_expr_to_filter(*plan.index_expr)->to_string();
    }
    // ASSERT stops at the first mismatch; the message prints the filter and both halves of its
    // split, enough to rebuild the case by hand.
    ASSERT_EQ(got, brute_force(filter))
        << filter->to_string()
        << "\nindex: " << (plan.index_expr ? plan.index_expr->to_string() : "-")
        << "\nresidual: " << (plan.residual_filter ? plan.residual_filter->to_string() : "-");
  }
  EXPECT_GT(indexed, 200);
}

// Pins the exact split by its text, where the random test checks rows alone and would accept a
// plan that searches too little.
TEST_F(IndexFilterTest, SplitShapes) {
  struct Case {
    ExprRef filter;
    std::string index;     // "" = none
    std::string residual;  // "" = none
  };
  // Two opposite bounds on x become one range in either order. An OR with z isn't split at all: a
  // row with x = 9 and z = 2 passes the filter, yet a search for x = 1 would drop it. NOT over x =
  // 1 AND z = 2 isn't split either, since it means NOT x = 1 OR NOT z = 2, which is again an OR
  // with an unindexed side.
  const std::vector<Case> cases = {
      {query::and_(cmp("x", Operator::kGt, ScalarValue::int64(5)),
                   cmp("z", Operator::kEq, ScalarValue::float64(3))),
       "[x > 5]@x_idx", "z = Float64(3)"},
      {query::and_(cmp("x", Operator::kGtEq, ScalarValue::int64(5)),
                   cmp("x", Operator::kLt, ScalarValue::int64(10))),
       "[x >= 5 && x < 10]@x_idx", ""},
      {query::and_(cmp("x", Operator::kLt, ScalarValue::int64(10)),
                   cmp("x", Operator::kGtEq, ScalarValue::int64(5))),
       "[x >= 5 && x < 10]@x_idx", ""},
      {query::or_(cmp("x", Operator::kEq, ScalarValue::int64(1)),
                  cmp("z", Operator::kEq, ScalarValue::float64(2))),
       "", "x = Int64(1) OR z = Float64(2)"},
      {query::binary(i64(5), Operator::kLt, col("x")), "", "Int64(5) < x"},
      {query::not_(cmp("x", Operator::kEq, ScalarValue::int64(1))), "NOT([x = 1]@x_idx)", ""},
      // Two leaves of two indexes: joined without spaces.
      {query::and_(cmp("x", Operator::kEq, ScalarValue::int64(1)),
                   query::not_(cmp("y", Operator::kEq, ScalarValue::utf8("ab")))),
       "AND([x = 1]@x_idx,NOT([y = ab]@y_idx))", ""},
      {query::not_(query::and_(cmp("x", Operator::kEq, ScalarValue::int64(1)),
                               cmp("z", Operator::kEq, ScalarValue::float64(2)))),
       "", "NOT (x = Int64(1) AND z = Float64(2))"},
      // A lossy conversion stays in the residual: 5.5 is no integer.
      {cmp("x", Operator::kGtEq, ScalarValue::float64(5.5)), "", "x >= Float64(5.5)"},
      {cmp("x", Operator::kGtEq, ScalarValue::float64(5.0)), "[x >= 5]@x_idx", ""},
  };
  for (const auto& c : cases) {
    // No schema is passed, so the filter isn't simplified first and the residual keeps the text of
    // the case.
    auto plan = plan_index_filter(c.filter, lookup_, true);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->index_expr ? plan->index_expr->to_string() : "", c.index)
        << c.filter->to_string();
    EXPECT_EQ(plan->residual_filter ? plan->residual_filter->to_string() : "", c.residual)
        << c.filter->to_string();
    // Exactness is about the searched part alone: `x > 5 AND z = 3` is exact although z stays in
    // the residual.
    EXPECT_EQ(plan->index_result_exact, plan->index_expr != nullptr);
  }
  auto off = plan_index_filter(cases[0].filter, lookup_, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->index_expr, nullptr);
  // With indexes turned off the flag is true without an index expression. With them on and nothing
  // to search, the loop above expects false, so the flag must be read together with index_expr.
  EXPECT_TRUE(off->index_result_exact);
}

// Texts that begin with characters a LIKE pattern reads as wildcards or escapes, beside texts
// that a wrong reading of such a pattern would select.
const std::vector<std::optional<std::string_view>> kTexts = {
    "a",    "a%",   "a%b",  "a%bc", "a\\b", "a\\bc", "ab",  "ab%",  "abc", "abcd",
    "abxc", "abxd", "axb",  "a_b",  "a_bc", "b",     "ba",  "é",    "éa",  std::nullopt};

// s: Utf8 (B-tree), t: LargeUtf8 (B-tree), u: Utf8 (bitmap).
class TextPrefixFilterTest : public IndexFilterTest {
 protected:
  // Replaces the base data without calling the base SetUp, so x, y, b and z don't exist here and
  // the inherited helpers work on s, t and u.
  void SetUp() override {
    std::vector<std::optional<std::string_view>> texts;
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < 400; ++i) {
      // There are 20 texts and 7 shares no factor with 20, so each text appears 20 times in the
      // 400 rows, in scattered order: entries 0, 7, 14, 1 and so on.
      texts.push_back(kTexts[(i * 7) % kTexts.size()]);
      ids.push_back(make_row_addr(i % 2, i));
    }
    ids_ = arrow::UInt64Array::from_values(ids);
    schema_ = arrow::Schema::make({arrow::Field("s", arrow::DataType::utf8(), true),
                                   arrow::Field("t", arrow::DataType::large_utf8(), true),
                                   arrow::Field("u", arrow::DataType::utf8(), true)});
    batch_ = *arrow::RecordBatch::make(
        schema_, {arrow::StringArray::from(texts), arrow::LargeStringArray::from(texts),
                  arrow::StringArray::from(texts)});
    index_columns({{"s", true}, {"t", true}, {"u", false}});
  }
};

// Without an explicit escape character the backslash acts as one: `a\%b%` has the literal prefix
// `a%b`. With '#' as the escape, a backslash is ordinary text.
ExprRef like(const std::string& c, const std::string& pattern,
             std::optional<char32_t> escape = std::nullopt, bool case_insensitive = false) {
  return query::make(
      query::Like{false, col(c), lit(ScalarValue::utf8(pattern)), escape, case_insensitive});
}

// Takes the prefix as a ScalarValue so that null and LargeUtf8 prefixes can be passed too. The
// registry is static and built once for all calls.
ExprRef starts_with(const std::string& c, ScalarValue prefix) {
  static const auto registry = query::FunctionRegistry::with_builtins();
  return query::make(
      query::ScalarFunction{registry.scalar("starts_with"), {col(c), lit(std::move(prefix))}});
}

// starts_with and LIKE with a literal prefix are answered through the index of a Utf8 or
// LargeUtf8 column, with the LIKE kept as the residual where the index alone can't answer it;
// either way the rows are the filter's.
TEST_F(TextPrefixFilterTest, PrefixPredicatesAreSearchedThroughTheIndex) {
  struct Case {
    std::function<ExprRef(const std::string&)> filter;
    // The literal text with escapes removed, which is what the index must be asked for.
    std::optional<std::string> prefix;  // nullopt: no index search, or not one search
    // With a prefix, tells whether a residual must remain. Without one, true skips the check that
    // nothing was searched, which suits the AND of two LIKEs, where only the rows are compared.
    bool residual;
  };
  // A single trailing `%` is answered by the prefix search alone. Anything after the first
  // wildcard needs the LIKE again: for `ab%c` the prefix finds ab, ab%, abc, abcd, abxc and abxd,
  // and the residual keeps abc and abxc. A pattern that starts with a wildcard has no prefix to
  // search, and one without an unescaped wildcard is an equality, which this path leaves to the
  // residual.
  const std::vector<Case> cases = {
      {[](auto c) { return like(c, "ab%"); }, "ab", false},
      {[](auto c) { return like(c, "ab%c"); }, "ab", true},
      {[](auto c) { return like(c, "ab_d"); }, "ab", true},
      {[](auto c) { return like(c, "ab%%"); }, "ab", true},
      {[](auto c) { return like(c, "a\\%b%"); }, "a%b", false},
      {[](auto c) { return like(c, "a\\_b%"); }, "a_b", false},
      {[](auto c) { return like(c, "a\\\\b%"); }, "a\\b", false},
      // An escape before an ordinary character only makes it literal.
      {[](auto c) { return like(c, "a\\bc%"); }, "abc", false},
      {[](auto c) { return like(c, "a#%b%", U'#'); }, "a%b", false},
      {[](auto c) { return like(c, "a\\%", U'#'); }, "a\\", false},
      {[](auto c) { return like(c, "é%"); }, "é", false},
      {[](auto c) { return like(c, "%b"); }, std::nullopt, false},
      {[](auto c) { return like(c, "_b"); }, std::nullopt, false},
      {[](auto c) { return like(c, "ab"); }, std::nullopt, false},
      {[](auto c) { return like(c, ""); }, std::nullopt, false},
      // Escaped wildcards only: an exact match, not a prefix.
      {[](auto c) { return like(c, "a\\%"); }, std::nullopt, false},
      {[](auto c) { return like(c, "a\\\\\\%"); }, std::nullopt, false},
      {[](auto c) { return like(c, "ab%", std::nullopt, true); }, std::nullopt, false},
      {[](auto c) { return starts_with(c, ScalarValue::utf8("ab")); }, "ab", false},
      {[](auto c) { return starts_with(c, ScalarValue::utf8("a%")); }, "a%", false},
      {[](auto c) { return starts_with(c, *ScalarValue::from_bytes("a_", arrow::DataType::large_utf8())); }, "a_", false},
      {[](auto c) { return starts_with(c, ScalarValue::utf8(std::nullopt)); }, std::nullopt,
       false},
      {[](auto c) { return query::and_(like(c, "a%c"), like(c, "ab%")); }, std::nullopt, true},
  };
  // Covers both index kinds and both string types. On t, a Utf8 pattern has to become a LargeUtf8
  // prefix.
  for (const std::string column : {"s", "t", "u"}) {
    const arrow::DataType type = schema_->field(*schema_->index_of(column)).type();
    for (const auto& c : cases) {
      auto filter = c.filter(column);
      SCOPED_TRACE(filter->to_string());
      IndexFilterPlan plan;
      // Rows are compared for all cases before the shape of the plan is looked at; the same call
      // fills `plan`.
      EXPECT_EQ(planned(filter, &plan), brute_force(filter));
      if (!c.prefix) {
        if (!c.residual) {
          EXPECT_EQ(plan.index_expr, nullptr);
        }
        continue;
      }
      ASSERT_NE(plan.index_expr, nullptr);
      // Expects the root to be a single search; std::get throws if it is an AND, OR or NOT.
      const auto& search = std::get<ScalarIndexSearch>(plan.index_expr->node);
      EXPECT_EQ(search.index_name, column + "_idx");
      // The expected prefix is built in the column's own type, so a query left in the literal's
      // type would not match for t.
      EXPECT_TRUE(search.query->query_equals(
          *SargableQuery::like_prefix(*ScalarValue::from_bytes(*c.prefix, type))))
          << search.query->debug_string();
      EXPECT_EQ(plan.residual_filter != nullptr, c.residual);
    }
  }
}

// Counts the searches of the index it wraps.
class CountingIndex final : public ScalarIndex {
 public:
  explicit CountingIndex(ScalarIndexRef inner) : inner_(std::move(inner)) {}
  IndexType index_type() const override { return inner_->index_type(); }
  Result<SearchResult> search(const ScalarQuery& query, IndexSearchMetrics* metrics) override {
    // Recorded before the inner search runs, so a search that fails is counted too.
    queries.push_back(query.debug_string());
    return inner_->search(query, metrics);
  }
  Result<std::string> statistics() override { return inner_->statistics(); }
  Result<void> prewarm() override { return inner_->prewarm(); }
  Result<RoaringBitmap> calculate_included_frags() override {
    return inner_->calculate_included_frags();
  }
  Result<void> update(BatchStream& data, IndexStore& dest,
                      const RetainedRowFilter* retained) override {
    return inner_->update(data, dest, retained);
  }
  Result<void> remap(const RowAddrMapping& mapping, IndexStore& dest) override {
    return inner_->remap(mapping, dest);
  }
  uint64_t shallow_size() const override { return sizeof(CountingIndex); }
  uint64_t deep_size_within(DeepSizeContext& ctx) const override {
    return shared_part_size(inner_.get(), ctx);
  }
  std::vector<std::string> queries;

 private:
  ScalarIndexRef inner_;
};

// In a chain of ANDs, a half-open range and the other half on the same index are searched once,
// as one range; the answer stays the filter's. Same-side bounds, other columns and bounds under
// an OR are searched as written.
TEST_F(IndexFilterTest, BothHalvesOfARangeInAChainAreSearchedOnce) {
  // The wrappers replace the loader's entries under the same names, so plans need no change to
  // reach them. The typed pointers are kept for reading `queries` later.
  auto x = std::make_shared<CountingIndex>(loader_.indexes["x_idx"]);
  auto y = std::make_shared<CountingIndex>(loader_.indexes["y_idx"]);
  loader_.indexes["x_idx"] = x;
  loader_.indexes["y_idx"] = y;
  const auto y_is = [](const char* w) { return cmp("y", Operator::kEq, ScalarValue::utf8(w)); };
  const auto x_op = [](Operator op, int64_t v) { return cmp("x", op, ScalarValue::int64(v)); };
  struct Case {
    ExprRef filter;
    size_t x_searches, y_searches;
  };
  // In the first three cases y stands between the two halves, so they sit in different ANDs and
  // have to be found along the chain. Two lower bounds stay two searches, and so do an equality
  // and a bound on y. Under the OR merging would be wrong: a row with y = b and x = 3 passes the
  // filter but lies outside 10 to 30.
  const std::vector<Case> cases = {
      {query::and_(query::and_(y_is("ab"), x_op(Operator::kGtEq, 10)), x_op(Operator::kLtEq, 30)),
       1, 1},
      {query::and_(query::and_(x_op(Operator::kGt, 10), y_is("b")), x_op(Operator::kLt, 20)), 1, 1},
      {query::and_(query::and_(x_op(Operator::kLt, 40), y_is("b")), x_op(Operator::kGtEq, 5)), 1,
       1},
      // An empty window: the lower bound above the upper one.
      {query::and_(query::and_(y_is("c"), x_op(Operator::kGt, 30)), x_op(Operator::kLt, 10)), 1, 1},
      {query::and_(query::and_(y_is("ab"), x_op(Operator::kGtEq, 10)), x_op(Operator::kGtEq, 20)),
       2, 1},
      {query::and_(query::and_(x_op(Operator::kGtEq, 10), y_is("ab")),
                   cmp("y", Operator::kLt, ScalarValue::utf8("b"))),
       1, 2},
      {query::and_(query::or_(x_op(Operator::kGtEq, 10), y_is("b")), x_op(Operator::kLtEq, 30)), 2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter->to_string());
    // The wrappers outlive a case, so the previous case's searches must be dropped before
    // counting.
    x->queries.clear();
    y->queries.clear();
    // planned() evaluates the index expression once and brute_force() uses no index, so the counts
    // below are those of one evaluation.
    EXPECT_EQ(planned(c.filter), brute_force(c.filter));
    EXPECT_EQ(x->queries.size(), c.x_searches) << fmt::format("{}", fmt::join(x->queries, "; "));
    EXPECT_EQ(y->queries.size(), c.y_searches);
  }
}

// An AND reached from the root through ANDs whose left side selects at most `few_rows` rows
// answers with those rows as a superset and leaves its right side unsearched; with more rows on
// the left, or below a NOT or an OR, both sides are searched and the answer stays exact. Either
// way the whole filter over the answer's rows gives the filter's rows.
TEST_F(IndexFilterTest, AFewRowsOnTheLeftOfAnAndLeaveItsRightSideUnsearched) {
  // Only y is wrapped: it is the right side of the AND, whose search should be saved.
  auto y = std::make_shared<CountingIndex>(loader_.indexes["y_idx"]);
  loader_.indexes["y_idx"] = y;
  const ExprRef x_is_1 = cmp("x", Operator::kEq, ScalarValue::int64(1));
  const ExprRef both = query::and_(x_is_1, cmp("y", Operator::kEq, ScalarValue::utf8("ab")));
  const std::set<uint64_t> x_rows = brute_force(x_is_1);
  // Keeps the `size - 1` case well above 0, since a limit of 0 turns the cut off and would test
  // something else.
  ASSERT_GT(x_rows.size(), 10u);
  struct Case {
    ExprRef filter;
    uint64_t few_rows;
    bool cut;
  };
  // The limit is inclusive: a left side of exactly `few_rows` rows is cut, one row more is not.
  // The z condition goes to the residual and so doesn't get in the way. Under NOT a superset would
  // lose rows: one with x = 1 and y = b passes NOT (x = 1 AND y = ab), but it is in the left
  // side's rows and would be excluded.
  const std::vector<Case> cases = {
      {both, x_rows.size(), true},
      {query::and_(both, cmp("z", Operator::kGt, ScalarValue::float64(2))), x_rows.size(), true},
      {both, x_rows.size() - 1, false},
      {both, 0, false},
      {query::not_(both), 1000, false},
      {query::or_(both, cmp("x", Operator::kEq, ScalarValue::int64(2))), 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {} rows", c.filter->to_string(), c.few_rows));
    y->queries.clear();
    auto plan = plan_index_filter(c.filter, lookup_, true);
    ASSERT_TRUE(plan.has_value());
    ASSERT_NE(plan->index_expr, nullptr);
    auto result = evaluate_index_expr(*plan->index_expr, loader_, nullptr, c.few_rows);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(y->queries.size(), c.cut ? 0u : 1u);
    EXPECT_EQ(result->kind, c.cut ? SearchResult::Kind::kAtMost : SearchResult::Kind::kExact);
    auto selected = [&](int64_t i) { return result->mask.selected(ids_->value(i)); };
    if (c.cut) {
      // The cut answer is the left side's rows unchanged, not merely some superset of the filter's
      // rows.
      EXPECT_EQ(rows_where(nullptr, selected), x_rows);
    }
    // Applies the whole filter, not the plan's residual. For x = 1 AND y = ab the residual is
    // empty, so after a cut nothing else would test y.
    EXPECT_EQ(rows_where(c.filter, selected), brute_force(c.filter));
  }
}

// A search that needs a recheck may return too many rows, and its negation would then return too
// few: if rows 1 to 3 come back for x = 1 but only 1 and 2 match, NOT drops row 3 and no residual
// can bring it back.
TEST_F(IndexFilterTest, RecheckedSearchesAreNotNegated) {
  lookup_.indexes["x"].parser = std::make_shared<SargableQueryParser>("x_idx", true);
  auto plan =
      plan_index_filter(query::not_(cmp("x", Operator::kEq, ScalarValue::int64(1))), lookup_, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->index_expr, nullptr);
  auto direct = plan_index_filter(cmp("x", Operator::kEq, ScalarValue::int64(1)), lookup_, true);
  ASSERT_TRUE(direct.has_value());
  // The plain comparison may still be searched, but its plan must say that the rows aren't exact.
  EXPECT_FALSE(direct->index_result_exact);
}

// The comparison counts as a level: 499 NOTs above it make 500, equal to kMaxFilterDepth and
// accepted, while 500 NOTs make 501 and are refused with an error.
TEST_F(IndexFilterTest, NestingLimit) {
  auto nested = [&](int depth) {
    ExprRef e = cmp("x", Operator::kEq, ScalarValue::int64(1));
    for (int i = 0; i < depth; ++i) e = query::not_(e);
    return e;
  };
  EXPECT_TRUE(plan_index_filter(nested(499), lookup_, true).has_value());
  auto too_deep = plan_index_filter(nested(500), lookup_, true);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(
      too_deep.error().to_string().find(
          "the filter expression is too long, torvo limit the max number of conditions to 500"),
      std::string::npos);
}

TEST_F(IndexFilterTest, MissingIndexIsAnError) {
  // Erased from the loader alone. The lookup still offers the column, so planning succeeds and the
  // failure shows when evaluation loads the index.
  loader_.indexes.erase("x_idx");
  auto plan = plan_index_filter(cmp("x", Operator::kEq, ScalarValue::int64(1)), lookup_, true);
  ASSERT_TRUE(plan.has_value());
  auto result = evaluate_index_expr(*plan->index_expr, loader_, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find("no usable index exists with that name"),
            std::string::npos);
}

}  // namespace
}  // namespace torvo::index

namespace torvo::index {
namespace {

// Which column text a predicate's operand resolves to: nested fields become a field path
// (quoted where a name needs it), tried before a plain column name.
TEST(IndexSplitTest, NestedFieldsResolveToTheirPath) {
  static const auto registry = query::FunctionRegistry::with_builtins();
  // Builds get_field(e, name); nesting the calls gives longer paths, so get(get(s, a), z) stands
  // for s.a.z.
  auto get = [](query::ExprRef e, std::string name) {
    return query::make(query::ScalarFunction{
        registry.scalar("get_field"), {std::move(e), lit(ScalarValue::utf8(std::move(name)))}});
  };
  MapLookup lookup;
  // Keys are spelled as the planner must ask for them. Backticks keep the column named `u.v` apart
  // from field v of a column u. There is no loader because the test stops at the plan.
  for (const std::string name : {"s.a", "s.`b c`", "t", "`u.v`"}) {
    lookup.indexes[name] = {arrow::DataType::int64(),
                            std::make_shared<SargableQueryParser>(name + "_idx", false)};
  }
  struct Case {
    ExprRef operand;
    std::string index;  // "" when nothing is indexable
  };
  // An index on a parent says nothing about its fields: neither s.a.z nor t.a may fall back to the
  // index on s.a or t.
  const std::vector<Case> cases = {
      {get(col("s"), "a"), "s.a_idx"},
      {get(col("s"), "b c"), "s.`b c`_idx"},
      {get(get(col("s"), "a"), "z"), ""},
      {col("t"), "t_idx"},
      {col("u.v"), "`u.v`_idx"},
      {get(col("s"), "x"), ""},
      // A field of an indexed column is not the column.
      {get(col("t"), "a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand->to_string());
    auto filter = query::binary(c.operand, Operator::kEq, lit(ScalarValue::int64(4)));
    auto plan = plan_index_filter(filter, lookup, true);
    ASSERT_TRUE(plan.has_value());
    if (c.index.empty()) {
      EXPECT_EQ(plan->index_expr, nullptr);
      continue;
    }
    ASSERT_NE(plan->index_expr, nullptr);
    EXPECT_EQ(std::get<ScalarIndexSearch>(plan->index_expr->node).index_name, c.index);
  }
}

// A null value or bound compares as null with every row, so the key lookups decline it, each
// of the three ways a value reaches them; the same shapes with values are answered.
TEST(IndexSplitTest, SargableQueryParserDeclinesNullValues) {
  // The parser is called directly, so the null reaches it without any planner step that might deal
  // with it first.
  const SargableQueryParser parser("x_idx", false);
  const ScalarValue null = ScalarValue::int64(std::nullopt), one = ScalarValue::int64(1);
  for (const Operator op : {Operator::kEq, Operator::kNotEq, Operator::kLt, Operator::kLtEq,
                            Operator::kGt, Operator::kGtEq}) {
    EXPECT_FALSE(parser.parse_comparison("x", null, op).has_value());
    EXPECT_TRUE(parser.parse_comparison("x", one, op).has_value());
  }
  struct RangeCase {
    RangeBound lower, upper;
    bool answered;
  };
  // One null bound is enough to decline, even beside a usable one. The range from 1 included to 1
  // excluded is empty yet still answered, as is the one without bounds: the parser judges nulls,
  // not whether a range is useful.
  const std::vector<RangeCase> ranges = {
      {RangeBound::included(null), RangeBound::unbounded(), false},
      {RangeBound::unbounded(), RangeBound::excluded(null), false},
      {RangeBound::excluded(one), RangeBound::included(null), false},
      {RangeBound::included(one), RangeBound::excluded(one), true},
      {RangeBound::unbounded(), RangeBound::unbounded(), true},
  };
  for (const auto& r : ranges) {
    EXPECT_EQ(parser.parse_range("x", r.lower, r.upper).has_value(), r.answered);
  }
  // In SQL, `x IN (1, NULL, 3)` is null rather than false for x = 2, so a single null in the list
  // affects the whole predicate.
  EXPECT_FALSE(parser.parse_in_list("x", {one, null, ScalarValue::int64(3)}).has_value());
  EXPECT_FALSE(parser.parse_in_list("x", {null}).has_value());
  EXPECT_TRUE(parser.parse_in_list("x", {one, ScalarValue::int64(3)}).has_value());
  // An empty list contains no null and is therefore answered.
  EXPECT_TRUE(parser.parse_in_list("x", {}).has_value());
}

// The parsers of one column answer in their order: the first that answers wins, one that
// declines passes the predicate on, and none answering leaves it to the filter.
TEST(IndexSplitTest, MultiQueryParserAsksItsParsersInOrder) {
  // Overrides just the one pure virtual method, so its parse calls use the base class defaults,
  // which answer nothing.
  class Declining final : public IndexQueryParser {
   public:
    std::string debug_string() const override { return "Declining"; }
  };
  // The index names differ so that the planned search reveals which parser answered.
  auto exact = std::make_shared<SargableQueryParser>("exact_idx", false);
  auto recheck = std::make_shared<SargableQueryParser>("zone_idx", true);
  auto declining = std::make_shared<Declining>();
  struct Case {
    std::vector<IndexQueryParserRef> parsers;
    std::string index;  // "" when nothing is indexable
  };
  // Position decides, not quality: with the rechecking parser first, zone_idx wins although
  // exact_idx could answer exactly. An empty parser list behaves like one whose parsers all
  // decline.
  const std::vector<Case> cases = {
      {{exact, recheck}, "exact_idx"},
      {{recheck, exact}, "zone_idx"},
      {{declining, recheck}, "zone_idx"},
      {{declining}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto multi = std::make_shared<MultiQueryParser>(c.parsers);
    SCOPED_TRACE(multi->debug_string());
    MapLookup lookup;
    lookup.indexes["x"] = {arrow::DataType::int64(), multi};
    auto plan = plan_index_filter(
        query::binary(col("x"), Operator::kLt, lit(ScalarValue::int64(3))), lookup, true);
    ASSERT_TRUE(plan.has_value());
    if (c.index.empty()) {
      EXPECT_EQ(plan->index_expr, nullptr);
      continue;
    }
    ASSERT_NE(plan->index_expr, nullptr);
    EXPECT_EQ(std::get<ScalarIndexSearch>(plan->index_expr->node).index_name, c.index);
  }
  // Nested parsers print in their own form; in the pretty form below, each takes one line and ends
  // with a comma.
  EXPECT_EQ(MultiQueryParser({exact, declining}).debug_string(),
            "MultiQueryParser { parsers: [SargableQueryParser { index_name: \"exact_idx\", "
            "needs_recheck: false }, Declining] }");
  EXPECT_EQ(MultiQueryParser({exact, declining}).pretty_debug_string(),
            "MultiQueryParser {\n"
            "    parsers: [\n"
            "        SargableQueryParser { index_name: \"exact_idx\", needs_recheck: false },\n"
            "        Declining,\n"
            "    ],\n"
            "}");
  EXPECT_EQ(MultiQueryParser({}).debug_string(), "MultiQueryParser { parsers: [] }");
  EXPECT_EQ(MultiQueryParser({}).pretty_debug_string(), "MultiQueryParser {\n    parsers: [],\n}");
}

// arrow_cast of a literal is a constant; of a column it is not.
TEST(IndexSplitTest, ArrowCastOfALiteralIsAConstant) {
  static const auto registry = query::FunctionRegistry::with_builtins();
  auto cast = [](ExprRef e, std::string type) {
    return query::make(query::ScalarFunction{
        registry.scalar("arrow_cast"), {std::move(e), lit(ScalarValue::utf8(std::move(type)))}});
  };
  struct Case {
    ExprRef value;
    std::optional<ScalarValue> want;
  };
  // The cast is carried out first and its result then converted to the column's type: "12" becomes
  // Int32 12 and then Int64 12. Text that doesn't parse and a type name that doesn't exist both
  // yield no constant instead of an error.
  const std::vector<Case> cases = {
      {cast(lit(ScalarValue::utf8("12")), "Int32"), ScalarValue::int64(12)},
      {cast(lit(ScalarValue::float64(2.0)), "Int64"), ScalarValue::int64(2)},
      {cast(lit(ScalarValue::utf8("x")), "Int64"), std::nullopt},
      {cast(lit(ScalarValue::utf8("1")), "NoSuchType"), std::nullopt},
      {cast(col("y"), "Int64"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The column type is Int64 throughout, whatever type the cast names, so the wanted values are
    // Int64 too.
    auto got = literal_for_column(*c.value, arrow::DataType::int64());
    EXPECT_EQ(got, c.want) << c.value->to_string();
  }
}

}  // namespace
}  // namespace torvo::index
