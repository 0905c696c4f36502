// The label-list index against a brute-force reading of the lists, before and after an update
// and a remap; its query parser through the filter splitter; damaged and odd index files.
#include "torvo/index/scalar/label_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/arrow/array_data.h"
#include "platform/arrow/buffer.h"
#include "platform/query/logical/functions.h"
#include "torvo/index/registry.h"
#include "torvo/index/training_data.h"

namespace torvo {
// Shared with the other index tests of this binary.
void PrintTo(const RowAddrTreeMap& map, std::ostream* os);
}  // namespace torvo

namespace torvo::index {
namespace {

using query::ScalarValue;
using List = std::optional<std::vector<std::optional<int64_t>>>;

// Lays the lists end to end in one values array, with offsets of the list type's own width. For
// {[9], null, [2]} the values are 9, 1, 5, 2, the offsets 0, 1, 3, 4 and the validity true, false,
// true.
template <class ListArrayT>
arrow::ArrayRef make_lists(const std::vector<List>& lists) {
  using Offset = typename ListArrayT::offset_type;
  // The leading 0 makes one offset more than there are lists: list i spans offsets[i] up to, but
  // not including, offsets[i + 1].
  std::vector<Offset> offsets = {0};
  std::vector<std::optional<int64_t>> values;
  std::vector<bool> valid;
  for (const auto& l : lists) {
    valid.push_back(l.has_value());
    // A null list still spans values here, as a list array may let it: labels the queries ask
    // for, which belong to no row.
    const std::vector<std::optional<int64_t>> hidden = {1, 5};
    // Binds to whichever vector applies without copying it. `hidden` is declared in the loop body,
    // so it lives as long as this reference does.
    const auto& elements = l ? *l : hidden;
    values.insert(values.end(), elements.begin(), elements.end());
    // Must follow the insert: the end of this list is the count of values so far, and also the
    // start of the next one.
    offsets.push_back(static_cast<Offset>(values.size()));
  }
  auto array = ListArrayT::make(
      arrow::Field("item", arrow::DataType::int64(), true), arrow::Buffer::from_vector(offsets),
      arrow::Int64Array::from(values), arrow::NullBuffer::from_bools(valid));
  // EXPECT rather than ASSERT, because the ASSERT macros return void and this helper returns an
  // array.
  EXPECT_TRUE(array.has_value());
  return *array;
}

// Parallel vectors of equal length: `lists[i]` is the list of the row whose id is `ids[i]`. Code
// that skips or drops a row has to do so in both.
struct Rows {
  std::vector<List> lists;
  std::vector<uint64_t> ids;
};

// Turns the rows into the training layout, with the list column first because unnesting takes the
// first column as the lists. `batch_rows` must be above 0 or the loop below would not advance. 900
// rows at 111 give eight full batches and one of 12; no rows give no batches.
std::unique_ptr<BatchStream> stream_of(const Rows& rows, int64_t batch_rows, bool large = false) {
  auto lists = large ? make_lists<arrow::LargeListArray>(rows.lists)
                     : make_lists<arrow::ListArray>(rows.lists);
  auto ids = arrow::UInt64Array::from_values(rows.ids);
  auto schema = arrow::Schema::make({arrow::Field("value", lists->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  // Slices of one array, so that unnesting reads offsets that don't start at 0.
  for (int64_t s = 0; s < lists->length(); s += batch_rows) {
    // The last batch takes what is left, so a slice does not run past the end of the array.
    const int64_t n = std::min(batch_rows, lists->length() - s);
    batches.push_back(*arrow::RecordBatch::make(schema, {lists->slice(s, n), ids->slice(s, n)}));
  }
  return query::exec::MemoryStream::make(schema, batches);
}

// The seed fixes the outcome, so a failing run can be repeated. About one list in ten is null, the
// others have 0 to 4 elements, and an element is null about once in 17, else a label from 0 to 8.
// Labels may repeat within a list. `fragments` must hold no duplicates, or row ids would repeat.
Rows random_rows(const std::vector<uint32_t>& fragments, uint32_t per_fragment, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Rows rows;
  for (uint32_t f : fragments) {
    // Offsets go 0, 3, 6 and so on, which leaves holes between the row ids of a fragment.
    for (uint32_t i = 0; i < per_fragment; ++i) rows.ids.push_back(make_row_addr(f, i * 3));
  }
  // Row ids reach the index out of order and with fragments mixed, so a build that relied on
  // sorted input would show up in the comparisons.
  std::shuffle(rows.ids.begin(), rows.ids.end(), rng);
  for (size_t i = 0; i < rows.ids.size(); ++i) {
    if (rng() % 10 == 0) {
      // The null list is still pushed before moving on, which keeps `lists` in step with `ids`.
      rows.lists.emplace_back(std::nullopt);
      continue;
    }
    std::vector<std::optional<int64_t>> l;
    for (uint64_t n = rng() % 5; n > 0; --n) {
      l.push_back(rng() % 17 == 0 ? std::nullopt : std::optional<int64_t>(rng() % 9));
    }
    rows.lists.emplace_back(std::move(l));
  }
  return rows;
}

// The expected answer, worked out list by list. A null list goes to `nulls` alone, whatever the
// labels, so the two sets don't overlap. An empty list is selected by none of the queries used
// here, since each asks for at least one label.
NullableRowAddrSet brute_force(const LabelListQuery& q, const Rows& rows) {
  NullableRowAddrSet out;
  for (size_t i = 0; i < rows.ids.size(); ++i) {
    if (!rows.lists[i]) {
      out.nulls.insert(rows.ids[i]);
      continue;
    }
    // As array_has_any / array_has_all answer: a null label is found in no list, not even in
    // one holding a null element.
    auto holds = [&](const ScalarValue& label) {
      // Returns before the value is read below. It also means an all-labels query with a null
      // label selects nothing: {4, null} finds lists holding 4 when asked for any, and no list
      // when asked for all.
      if (label.is_null()) return false;
      // Kept as an optional so that it compares directly with the elements; a null element differs
      // from any present value.
      const std::optional<int64_t> want = label.value<arrow::Int64Type>();
      return std::find(rows.lists[i]->begin(), rows.lists[i]->end(), want) != rows.lists[i]->end();
    };
    const bool match = q.kind() == LabelListQuery::Kind::kHasAllLabels
                           ? std::all_of(q.labels().begin(), q.labels().end(), holds)
                           : std::any_of(q.labels().begin(), q.labels().end(), holds);
    if (match) out.selected.insert(rows.ids[i]);
  }
  return out;
}

// Eight label sets, each asked both ways, make 16 queries. 42 lies outside the 0 to 8 that
// random_rows draws, so it is found nowhere. {0, 0} asks for one label twice, which must answer as
// {0} does. The null label stands alone, last, and on both sides of a real label, so its position
// must not matter.
std::vector<LabelListQuery> queries() {
  std::vector<LabelListQuery> out;
  // A null that still carries the Int64 type, the same type as the indexed elements.
  const auto null_label = *ScalarValue::null_of(arrow::DataType::int64());
  const std::vector<std::vector<ScalarValue>> label_sets = {
      {ScalarValue::int64(1)},
      {ScalarValue::int64(42)},
      {ScalarValue::int64(2), ScalarValue::int64(5)},
      {ScalarValue::int64(0), ScalarValue::int64(0)},
      {ScalarValue::int64(3), ScalarValue::int64(7), ScalarValue::int64(8)},
      {null_label},
      {ScalarValue::int64(4), null_label},
      {null_label, ScalarValue::int64(4), null_label},
  };
  for (const auto& labels : label_sets) {
    out.emplace_back(LabelListQuery::Kind::kHasAnyLabel, labels);
    out.emplace_back(LabelListQuery::Kind::kHasAllLabels, labels);
  }
  return out;
}

// Holds the index to two separate readings of the same rows: brute_force, and the query evaluated
// as a plain filter. `rows` must be what the index covers at that stage and must not be empty. A
// failed ASSERT leaves only this helper; the calling test goes on.
void expect_matches(LabelListIndex& index, const Rows& rows, const std::string& stage) {
  for (const auto& q : queries()) {
    SCOPED_TRACE(stage + ": " + q.debug_string());
    IndexSearchMetrics metrics;
    auto got = index.search(q, &metrics);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // An exact answer is the row set itself, not a superset to be checked again, so the
    // comparisons below can demand equality.
    EXPECT_EQ(got->kind, SearchResult::Kind::kExact);
    const auto want = brute_force(q, rows);
    EXPECT_EQ(got->rows.selected, want.selected);
    EXPECT_EQ(got->rows.nulls, want.nulls);
    // The same question as a filter over the column, as a scan without the index answers it.
    auto batch = query::exec::collect_stream(*stream_of(rows, static_cast<int64_t>(rows.ids.size()) + 1));
    ASSERT_TRUE(batch.has_value());
    // The batch size is one more than the row count, so all rows land in a single batch and a
    // position in it is also an index into `rows.ids`.
    ASSERT_EQ(batch->size(), 1U);
    std::vector<int64_t> selected, nulls;
    ASSERT_TRUE(evaluate_query(q, (*batch)[0], "value", selected, nulls).has_value());
    RowAddrTreeMap scan_selected, scan_nulls;
    // The filter answers with positions in the batch while the index answers with row ids, so
    // positions are translated before the two are compared.
    for (int64_t r : selected) scan_selected.insert(rows.ids[static_cast<size_t>(r)]);
    for (int64_t r : nulls) scan_nulls.insert(rows.ids[static_cast<size_t>(r)]);
    EXPECT_EQ(got->rows.selected, scan_selected);
    EXPECT_EQ(got->rows.nulls, scan_nulls);
  }
}

// Each directory in `os` acts as a store of its own, which lets several indexes share one object
// store although their lookup files have the same name.
std::shared_ptr<TorvoIndexStore> new_store(const std::shared_ptr<io::ObjectStore>& os,
                                           const std::string& dir) {
  auto store = TorvoIndexStore::make(os, dir, TorvoCache::with_capacity(16 << 20));
  EXPECT_TRUE(store.has_value());
  return *store;
}

// Runs one index through its life for both offset widths: train into a, update into b, remap into
// c. Each stage is loaded from its files and checked before the next builds on it, so a mismatch
// names the stage that caused it.
TEST(LabelListIndexTest, AnswersLikeTheListsBeforeAndAfterUpdateAndRemap) {
  auto os = io::ObjectStore::memory();
  // One cache serves the loads of every stage, so an entry of one stage answering for another
  // would show as a mismatch.
  auto cache = TorvoCache::with_capacity(16 << 20);
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "LargeList" : "List");
    const std::string dir = large ? "large" : "small";
    // Three fragments of 300 rows each. The numbers are not consecutive, so fragment numbers
    // cannot be mistaken for positions.
    Rows base = random_rows({0, 2, 5}, 300, 7);
    auto store = new_store(os, dir + "/a");
    auto stream = stream_of(base, 111, large);
    ASSERT_TRUE(train_label_list_index(*stream, *store).has_value());
    auto index = LabelListIndex::load(store, cache);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    expect_matches(**index, base, "trained");

    // Appended rows of a new fragment, null lists among them.
    Rows extra = random_rows({8}, 200, 8);
    auto updated_store = new_store(os, dir + "/b");
    auto more = stream_of(extra, 64, large);
    // The two-argument form comes from the base class. The using declaration in LabelListIndex
    // keeps it visible; otherwise the three-argument override would hide it.
    ASSERT_TRUE((*index)->update(*more, *updated_store).has_value());
    auto updated = LabelListIndex::load(updated_store, cache);
    ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
    // The update has to answer for old and new rows together. Fragment 8 is not in `base`, so
    // joining the two keeps row ids unique.
    Rows all = base;
    all.lists.insert(all.lists.end(), extra.lists.begin(), extra.lists.end());
    all.ids.insert(all.ids.end(), extra.ids.begin(), extra.ids.end());
    expect_matches(**updated, all, "updated");

    // Compaction: every 4th row deleted, fragment 2 moved to fragment 9.
    RowAddrMapping mapping;
    // `kept` is built alongside the mapping and is the expected content after the remap. Of the
    // 1100 rows, the 275 at positions 0, 4, 8 and so on are dropped and 825 stay.
    Rows kept;
    for (size_t i = 0; i < all.ids.size(); ++i) {
      const uint64_t id = all.ids[i];
      if (i % 4 == 0) {
        // Three cases: a row mapped to nullopt is deleted, a row mapped to an address moves there,
        // and a row missing from the mapping stays where it is.
        mapping[id] = std::nullopt;
        continue;
      }
      uint64_t to = id;
      // The offset is kept and only the fragment changes: offset 6 of fragment 2 becomes offset 6
      // of fragment 9. No other row uses fragment 9, so moved rows cannot collide with existing
      // ones.
      if (row_addr_fragment(id) == 2) mapping[id] = to = make_row_addr(9, row_addr_offset(id));
      kept.lists.push_back(all.lists[i]);
      kept.ids.push_back(to);
    }
    auto remapped_store = new_store(os, dir + "/c");
    ASSERT_TRUE((*updated)->remap(mapping, *remapped_store).has_value());
    auto remapped = LabelListIndex::load(remapped_store, cache);
    ASSERT_TRUE(remapped.has_value()) << remapped.error().to_string();
    expect_matches(**remapped, kept, "remapped");
    auto frags = (*remapped)->calculate_included_frags();
    ASSERT_TRUE(frags.has_value());
    // The first argument is the number of values that follow. Fragment 2 must be gone, since its
    // rows were either deleted or moved to 9.
    EXPECT_EQ(*frags, RoaringBitmap::bitmapOf(4, 0, 5, 8, 9));
  }
}

TEST(LabelListIndexTest, UnnestsListsAndRecordsNullLists) {
  // r1 = [1, 2], r2 = [1], r3 = null, r4 = [], r5 = [2, 2], behind a row that the slice drops.
  Rows rows{
      {List({{9}}), List({{1, 2}}), List({{1}}), std::nullopt, List(std::in_place), List({{2, 2}})},
      {100, 1, 2, 3, 4, 5}};
  // The slice starts at offset 1, behind the 9. The null list spans a hidden 1 and 5, so the
  // values are 9, 1, 2, 1, 1, 5, 2, 2, and of these only the ones belonging to r1, r2 and r5 may
  // come out.
  auto lists = make_lists<arrow::ListArray>(rows.lists)->slice(1, 5);
  auto ids = arrow::UInt64Array::from_values(rows.ids)->slice(1, 5);
  auto schema = arrow::Schema::make({arrow::Field("value", lists->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  auto input =
      query::exec::MemoryStream::make(schema, {*arrow::RecordBatch::make(schema, {lists, ids})});
  auto collector = std::make_shared<NullListCollector>();
  // Recording has to sit before unnesting: a null list yields no element rows, so its row id is no
  // longer there downstream.
  auto recorded = record_null_lists(*input, collector);
  auto unnested = unnest_lists(*recorded);
  ASSERT_TRUE(unnested.has_value());
  // Draining the outer stream is what pulls batches through the recorder, so the collector may be
  // checked only after this.
  auto batches = query::exec::collect_stream(**unnested);
  ASSERT_TRUE(batches.has_value());
  ASSERT_EQ(batches->size(), 1u);
  const auto& out = (*batches)[0];
  EXPECT_EQ(out.schema()->field(0).type(), arrow::DataType::int64());
  // r1 gives 1 and 2, r2 gives 1, r5 gives 2 twice. Duplicates within a list are kept here, and
  // the row ids below repeat to match: 1, 1, 2, 5, 5.
  EXPECT_EQ(out.column(0)->to_string(), arrow::Int64Array::from({1, 2, 1, 2, 2})->to_string());
  EXPECT_EQ(out.column(1)->to_string(),
            arrow::UInt64Array::from_values(std::vector<uint64_t>{1, 1, 2, 5, 5})->to_string());
  RowAddrTreeMap nulls;
  nulls.insert(3);
  // Only r3 is recorded. The empty list r4 adds no element row either, but it is not null and must
  // not be reported as such.
  EXPECT_EQ(collector->rows, nulls);

  // A batch without `_rowid` fails the stream.
  auto no_ids = arrow::Schema::make({arrow::Field("value", lists->type(), true)});
  auto bad = query::exec::MemoryStream::make(no_ids, {*arrow::RecordBatch::make(no_ids, {lists})});
  auto failing = record_null_lists(*bad, collector);
  // record_null_lists returns a plain stream and no Result, so the missing column surfaces when
  // the first batch is read.
  auto item = failing->next();
  ASSERT_FALSE(item.has_value());
  EXPECT_NE(item.error().to_string().find("Expected option to have value"), std::string::npos);
}

// `f(tags, literal)` for the registry's function `name`.
query::ExprRef call(const std::string& name, std::vector<query::ExprRef> args) {
  // Static, so the registry is built on the first call and reused by the later ones.
  static const auto registry = query::FunctionRegistry::with_builtins();
  return query::make(query::ScalarFunction{registry.scalar(name), std::move(args)});
}

// Builds a one-row list array and takes its row as the scalar. The literal is a List with 32-bit
// offsets even where a test puts it beside a LargeList column.
query::ExprRef list_literal(std::vector<std::optional<int64_t>> values) {
  return query::lit(*ScalarValue::from_one_row(make_lists<arrow::ListArray>({List(values)})));
}

// Stands in for a table with a single index: `tags` has the label-list parser, any other column
// has none. The column type is passed in, so the same filter can be planned over List and
// LargeList.
class OneIndexLookup final : public ColumnIndexLookup {
 public:
  explicit OneIndexLookup(arrow::DataType type) : type_(std::move(type)) {}
  std::optional<ColumnIndexInfo> find_index(const std::string& column) const override {
    if (column != "tags") return std::nullopt;
    return ColumnIndexInfo{type_, std::make_shared<LabelListQueryParser>("tags_idx")};
  }

 private:
  arrow::DataType type_;
};

// Runs whole filters through the planner, so the parser is tested together with the splitting of a
// filter into an index part and a remainder.
TEST(LabelListQueryParserTest, TurnsArrayFunctionsIntoLabelQueries) {
  const auto list = arrow::DataType::list(arrow::DataType::int64());
  const auto large = arrow::DataType::large_list(arrow::DataType::int64());
  const auto tags = query::col("tags");
  const auto five = query::lit(ScalarValue::int64(5));
  const auto null = query::lit(*ScalarValue::null_of(arrow::DataType::int64()));
  struct Case {
    std::string name;
    arrow::DataType type;
    query::ExprRef filter;
    std::string want;  // the index part, or "" when nothing is indexable
  };
  // array_has becomes an any-label query with one label, and the labels of a list literal keep
  // their order, as in [2, 1]. A constant cast must end up as the same query as the plain literal.
  // An empty `want` marks filters that have to stay with the scan, among them a null label, a List
  // literal against a LargeList column, a list with no labels and a wrong number of arguments.
  const std::vector<Case> cases = {
      {"has", list, call("array_has", {tags, five}), "HasAnyLabel([Int64(5)])"},
      {"has on large", large, call("array_has", {tags, five}), "HasAnyLabel([Int64(5)])"},
      {"has a cast", list,
       call("array_has", {tags, call("arrow_cast", {query::lit(ScalarValue::utf8("5")),
                                                    query::lit(ScalarValue::utf8("Int64"))})}),
       "HasAnyLabel([Int64(5)])"},
      {"has null", list, call("array_has", {tags, null}), ""},
      {"has any", list, call("array_has_any", {tags, list_literal({5})}), "HasAnyLabel([Int64(5)])"},
      {"has all", list, call("array_has_all", {tags, list_literal({2, 1})}),
       "HasAllLabels([Int64(2), Int64(1)])"},
      {"has any on large", large, call("array_has_any", {tags, list_literal({5})}), ""},
      {"has any of nothing", list, call("array_has_any", {tags, list_literal({})}), ""},
      {"one argument", list, call("array_has", {tags}), ""},
      {"three arguments", list, call("array_has", {tags, five, five}), ""},
      {"other column", list, call("array_has", {query::col("x"), five}), ""},
      {"negated", list, query::not_(call("array_has", {tags, five})), "NOT(HasAnyLabel([Int64(5)]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_index_filter(c.filter, OneIndexLookup(c.type), true);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    if (c.want.empty()) {
      EXPECT_EQ(plan->index_expr, nullptr);
      continue;
    }
    ASSERT_NE(plan->index_expr, nullptr);
    // No remainder and an exact result mean that the index answers the whole filter and no row is
    // checked again.
    EXPECT_EQ(plan->residual_filter, nullptr);
    EXPECT_TRUE(plan->index_result_exact);
    const auto* leaf = &plan->index_expr->node;
    // A negated filter wraps the search in a Not node, so the pointer steps down one level to
    // reach the search itself.
    if (const auto* n = std::get_if<ScalarIndexExpr::Not>(leaf)) leaf = &n->child->node;
    const auto& search = std::get<ScalarIndexSearch>(*leaf);
    EXPECT_EQ(search.index_name, "tags_idx");
    // The query's text doesn't mention the negation, which lives in the enclosing node, so the
    // prefix is put back for the comparison.
    EXPECT_EQ(c.want.starts_with("NOT") ? "NOT(" + search.query->debug_string() + ")"
                                        : search.query->debug_string(),
              c.want);
  }
  // The query as a filter over the column, and equality by variant and label order.
  LabelListQuery all(LabelListQuery::Kind::kHasAllLabels,
                     {ScalarValue::int64(1), ScalarValue::int64(2)});
  LabelListQuery reversed(LabelListQuery::Kind::kHasAllLabels,
                          {ScalarValue::int64(2), ScalarValue::int64(1)});
  // Takes its labels from `all`, so the two differ in kind alone, just as `all` and `reversed`
  // differ in order alone. Each inequality below therefore tests one thing.
  LabelListQuery any(LabelListQuery::Kind::kHasAnyLabel, all.labels());
  // As a filter over the column it answers like the index: [1, 2], [2, 1, 3], [2], [], null.
  Rows rows{{List({{1, 2}}), List({{2, 1, 3}}), List({{2}}), List(std::in_place), std::nullopt},
            {0, 1, 2, 3, 4}};
  // Five rows at five per batch give one batch, so the positions expected below are those of the
  // list above.
  auto batch = *query::exec::collect_stream(*stream_of(rows, 5));
  for (const auto& [q, selected] : std::vector<std::pair<LabelListQuery, std::vector<int64_t>>>{
           {all, {0, 1}}, {any, {0, 1, 2}}}) {
    std::vector<int64_t> got, nulls;
    ASSERT_TRUE(evaluate_query(q, batch[0], "value", got, nulls).has_value()) << q.debug_string();
    // [2, 1, 3] holds both labels in another order and with one extra, so it counts for all. [2]
    // counts only for any, and [] for neither.
    EXPECT_EQ(got, selected) << q.format_for_column("value");
    EXPECT_EQ(nulls, std::vector<int64_t>{4});
  }
  EXPECT_TRUE(all.query_equals(LabelListQuery(all)));
  EXPECT_FALSE(all.query_equals(reversed));
  EXPECT_FALSE(all.query_equals(any));
  // A query of another class must compare unequal, so the class has to be checked before the
  // labels are.
  EXPECT_FALSE(all.query_equals(*SargableQuery::is_null()));
}

// The plugin's own checks, and the label-list query answered through it.
TEST(LabelListIndexTest, PluginTrainsOpensAndRefuses) {
  auto plugin = *IndexPluginRegistry::global()->get_by_name("labellist");
  EXPECT_EQ(plugin->version(), 1u);
  const arrow::Field tags("tags", arrow::DataType::list(arrow::DataType::int64()), true);
  // The column type is refused when the request is made, before any data is read.
  auto refused =
      plugin->new_training_request("{}", arrow::Field("x", arrow::DataType::int64(), true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "LabelList index can only be created on List or LargeList type columns. Column "
                "has type Int64"),
            std::string::npos);
  auto request = plugin->new_training_request("{}", tags);
  ASSERT_TRUE(request.has_value());
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "p");
  Rows rows{{List({{1, 2}}), List({{2, 3}}), List(std::in_place), std::nullopt}, {0, 1, 2, 3}};
  // An empty fragment list is still a list and asks for fragment training, which is refused. The
  // nullopt in the next call asks for the whole index.
  auto fragments = plugin->train(*stream_of(rows, 4), *store, **request, std::vector<uint32_t>{});
  ASSERT_FALSE(fragments.has_value());
  EXPECT_NE(fragments.error().to_string().find("does not support fragment training"),
            std::string::npos);
  auto built = plugin->train(*stream_of(rows, 4), *store, **request, std::nullopt);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ(built->index_details.type_url, kLabelListDetailsUrl);
  EXPECT_EQ(built->index_version, 1u);
  // The details returned by training are handed back for loading, the same round trip a table
  // makes with a stored index.
  auto index = plugin->load_index(store, built->index_details, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  // Row 0 matches through 1 and row 1 through 3. Row 2 is an empty list and matches nothing, and
  // row 3 is null. Passing no metrics must be accepted.
  auto got = (*index)->search(LabelListQuery(LabelListQuery::Kind::kHasAnyLabel,
                                             {ScalarValue::int64(1), ScalarValue::int64(3)}),
                              nullptr);
  ASSERT_TRUE(got.has_value());
  RowAddrTreeMap selected, nulls;
  selected.insert(0);
  selected.insert(1);
  nulls.insert(3);
  EXPECT_EQ(got->rows.selected, selected);
  EXPECT_EQ(got->rows.nulls, nulls);
  // A query of a class this index does not answer has to give an error, not an empty result, which
  // would read as "no rows".
  EXPECT_FALSE((*index)->search(*SargableQuery::is_null(), nullptr).has_value());
}

// An index written while the labels a null list spans were still taken holds them under that
// list's row: the row is answered as null alone, whatever is asked.
TEST(LabelListIndexTest, LabelsStoredForANullListLeaveItNull) {
  // The state is written by hand because training through unnest_lists would drop the labels that
  // a null list spans.
  BitmapState state;
  state.value_type = arrow::DataType::int64();
  // Row 100 is a null list that spanned [5, 6]; row 103 is [5].
  state.entries[OrderableScalarValue(ScalarValue::int64(5))] = RowAddrTreeMap::from_addrs({100, 103});
  state.entries[OrderableScalarValue(ScalarValue::int64(6))] = RowAddrTreeMap::from_addrs({100});
  const RowAddrTreeMap nulls = RowAddrTreeMap::from_addrs({100});
  auto store = new_store(io::ObjectStore::memory(), "spanned");
  ASSERT_TRUE(write_label_list_index(state, nulls, *store).has_value());
  auto index = LabelListIndex::load(store, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  struct Case {
    LabelListQuery query;
    std::vector<uint64_t> selected;
  };
  // The stored rows are {100, 103} for 5 and {100} for 6. Asking for 5 leaves {103} once the null
  // row is taken out. Asking for both intersects to {100}, which leaves nothing. The last case
  // gives the labels in reverse, so the null row must go wherever it turns up.
  const std::vector<Case> cases = {
      {{LabelListQuery::Kind::kHasAnyLabel, {ScalarValue::int64(5)}}, {103}},
      {{LabelListQuery::Kind::kHasAnyLabel, {ScalarValue::int64(6)}}, {}},
      {{LabelListQuery::Kind::kHasAllLabels, {ScalarValue::int64(5), ScalarValue::int64(6)}}, {}},
      {{LabelListQuery::Kind::kHasAnyLabel, {ScalarValue::int64(6), ScalarValue::int64(5)}}, {103}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.debug_string());
    auto got = (*index)->search(c.query, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->rows.selected, RowAddrTreeMap::from_addrs(c.selected));
    EXPECT_EQ(got->rows.nulls, nulls);
  }
}

// The lookup file's metadata holds the number of the buffer with the null rows as text. This test
// feeds that text in good and bad forms and expects a load error, not an index that has lost its
// null lists.
TEST(LabelListIndexTest, NullListBufferIndexIsChecked) {
  auto os = io::ObjectStore::memory();
  BitmapState state;
  state.value_type = arrow::DataType::int64();
  state.entries[OrderableScalarValue(ScalarValue::int64(4))].insert(7);
  RowAddrTreeMap nulls;
  nulls.insert(8);
  // Writes the null rows as a global buffer and `key_value` under the key; returns the
  // buffer's number.
  auto write = [&](const std::string& dir, std::optional<std::string> key_value) {
    auto store = new_store(os, dir);
    std::map<std::string, std::string> metadata;
    // Without a value the key is left out altogether, which is a different case from a key whose
    // value cannot be read.
    if (key_value) metadata[std::string(kLabelListNullsKey)] = *key_value;
    EXPECT_TRUE(
        write_bitmap_lookup({{"buffer", nulls.serialize()}}, state, *store, metadata).has_value());
    auto reader = store->open_index_file(std::string(kBitmapLookupFile));
    EXPECT_TRUE(reader.has_value());
    // The writer records the buffer's number in the schema metadata under the name it was given,
    // here "buffer".
    return std::pair{store, (*reader)->schema()->metadata().at("buffer")};
  };
  // A first store is written only to learn that number. The later ones write the same single
  // buffer, so the cases can be built around `n`.
  const std::string n = write("probe", std::nullopt).second;
  struct Case {
    std::string value;
    bool loads;
  };
  // A plain number loads, with or without a plus sign. 4294967296 is 2^32, one more than 32 bits
  // can hold. The last case is a readable number that points at no buffer: if `n` were 1, it would
  // be 117.
  const std::vector<Case> cases = {{"+" + n, true},       {n, true},      {"-" + n, false},
                                   {"", false},           {"0x1", false}, {"4294967296", false},
                                   {"1" + n + "7", false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.value);
    auto store = write("k" + std::to_string(i), c.value).first;
    auto index = LabelListIndex::load(store, TorvoCache::disabled());
    ASSERT_EQ(index.has_value(), c.loads) << (index ? "" : index.error().to_string());
    if (c.loads) {
      EXPECT_EQ((*index)->list_nulls(), nulls);
    } else if (i + 1 < cases.size()) {
      // The last case is kept out of this check: its number parses, so it fails later and with
      // another message.
      EXPECT_NE(
          index.error().to_string().find(
              "LabelList metadata key torvo:label_list_nulls had invalid global buffer index " +
              c.value + ": "),
          std::string::npos)
          << index.error().to_string();
    }
  }
  // Without the key there are no null lists.
  auto store = new_store(os, "nokey");
  ASSERT_TRUE(write_bitmap_lookup({}, state, *store).has_value());
  auto index = LabelListIndex::load(store, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value());
  // No key is a valid state and loads as an empty set, unlike a key with a bad value.
  EXPECT_TRUE((*index)->list_nulls().inner.empty());
}

// A damaged file may fail to load or fail a search, but whatever is answered has to be right.
TEST(LabelListIndexTest, DamagedFilesNeverGiveWrongRows) {
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "dmg");
  Rows rows = random_rows({0, 1}, 200, 3);
  ASSERT_TRUE(train_label_list_index(*stream_of(rows, 50), *store).has_value());
  const auto path = *store->path_of(kBitmapLookupFile);
  // The intact bytes stay in memory and each trial starts from a copy, so damage does not add up
  // from one trial to the next.
  const std::string good = os->read_one_all(path)->to_string();
  std::mt19937_64 rng(9);
  int failures = 0;
  for (int trial = 0; trial < 16; ++trial) {
    std::string bad = good;
    if (trial % 4 == 0) {
      // Every fourth trial cuts the file. The remainder lies below the full size, so at least one
      // byte is always lost.
      bad.resize(rng() % bad.size());
    } else {
      // The XOR value runs from 1 to 255 and is not 0, so each step really changes the byte it
      // hits.
      for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    ASSERT_TRUE(
        os->put(path, {reinterpret_cast<const uint8_t*>(bad.data()), bad.size()}).has_value());
    auto index = LabelListIndex::load(store, TorvoCache::disabled());
    if (!index) {
      ++failures;
      continue;
    }
    for (const auto& q : queries()) {
      auto got = (*index)->search(q, nullptr);
      // A load that succeeds doesn't prove the file whole, so a search may still fail, and that
      // counts as noticing the damage.
      if (!got) {
        ++failures;
        continue;
      }
      const auto want = brute_force(q, rows);
      EXPECT_EQ(got->rows.selected, want.selected) << q.debug_string();
      EXPECT_EQ(got->rows.nulls, want.nulls) << q.debug_string();
    }
  }
  // Guards the test itself: if no trial failed, the damage would not be reaching anything the
  // index reads.
  EXPECT_GT(failures, 0) << "damage went unnoticed every time";
  ASSERT_TRUE(store->delete_index_file(std::string(kBitmapLookupFile)).has_value());
  EXPECT_FALSE(LabelListIndex::load(store, TorvoCache::disabled()).has_value());
}

}  // namespace
}  // namespace torvo::index

namespace torvo::index {
namespace {

// Float labels, NaN and both zeros among them: the index answers as the query's own filter
// (array_has_any / array_has_all) does over the lists.
// A label of another type than the lists' items is refused by name, never answered with the
// lists holding the smallest label: over Int64 labels, a text or the float 2.0.
TEST(LabelListIndexTest, LabelsOfAnotherTypeAreRefused) {
  // The searched labels pair a valid Int64(1) with one of a foreign type. The valid one must not
  // rescue the query, for any or for all, and 2.0 is refused even though it equals a whole number.
  Rows rows = random_rows({0, 1}, 100, 3);
  auto store = new_store(io::ObjectStore::memory(), "other-type");
  ASSERT_TRUE(train_label_list_index(*stream_of(rows, 64), *store).has_value());
  auto index = LabelListIndex::load(store, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  for (const auto& label : {ScalarValue::utf8("x"), ScalarValue::float64(2.0)}) {
    for (auto kind : {LabelListQuery::Kind::kHasAnyLabel, LabelListQuery::Kind::kHasAllLabels}) {
      const LabelListQuery q(kind, {ScalarValue::int64(1), label});
      SCOPED_TRACE(q.debug_string());
      auto got = (*index)->search(q, nullptr);
      ASSERT_FALSE(got.has_value()) << got->rows.selected.debug_string();
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(got.error().to_string().find("index on Int64 values cannot be searched for a " +
                                             label.data_type().to_string() + " value"),
                std::string::npos)
          << got.error().to_string();
    }
  }
}

TEST(LabelListIndexTest, FloatLabelsAnswerLikeTheFilter) {
  std::mt19937_64 rng(21);
  // NaN and the two zeros are the values on which orderings and equality rules tend to differ, so
  // an index and a filter could disagree about them.
  const std::vector<double> pool = {1.5, -0.0, 0.0, std::nan(""), 2.0, -3.25};
  std::vector<std::optional<double>> elements;
  std::vector<int32_t> offsets = {0};
  std::vector<bool> valid;
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < 400; ++i) {
    ids.push_back(make_row_addr(i % 4, i));
    valid.push_back(rng() % 9 != 0);
    // A null list gets no elements here, so its two offsets are equal, unlike the null lists of
    // make_lists.
    for (uint64_t n = valid.back() ? rng() % 4 : 0; n > 0; --n) {
      elements.push_back(rng() % 13 == 0 ? std::nullopt
                                         : std::optional<double>(pool[rng() % pool.size()]));
    }
    offsets.push_back(static_cast<int32_t>(elements.size()));
  }
  auto lists = *arrow::ListArray::make(
      arrow::Field("item", arrow::DataType::float64(), true), arrow::Buffer::from_vector(offsets),
      arrow::Float64Array::from(elements), arrow::NullBuffer::from_bools(valid));
  auto schema = arrow::Schema::make({arrow::Field("value", lists->type(), true),
                                     arrow::Field("_rowid", arrow::DataType::uint64(), false)});
  auto batch = *arrow::RecordBatch::make(schema, {lists, arrow::UInt64Array::from_values(ids)});
  auto os = io::ObjectStore::memory();
  auto store = new_store(os, "floats");
  // The 400 rows arrive as 150 and 250, so the second batch reads offsets from the middle of the
  // array. The whole batch is kept for the filter, whose positions then index `ids` directly.
  auto stream =
      query::exec::MemoryStream::make(schema, {batch.slice(0, 150), batch.slice(150, 250)});
  ASSERT_TRUE(train_label_list_index(*stream, *store).has_value());
  auto index = LabelListIndex::load(store, TorvoCache::disabled());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  // Each zero is asked for on its own, and 7.0 is not in the pool. No result is written down:
  // whether one zero finds the other, or NaN finds itself, is settled by the filter, and the index
  // has to agree.
  const std::vector<std::vector<double>> label_sets = {
      {1.5}, {0.0}, {-0.0}, {std::nan("")}, {2.0, -3.25}, {0.0, 1.5}, {7.0}};
  for (const auto& set : label_sets) {
    std::vector<ScalarValue> labels;
    for (double x : set) labels.push_back(ScalarValue::float64(x));
    for (auto kind : {LabelListQuery::Kind::kHasAnyLabel, LabelListQuery::Kind::kHasAllLabels}) {
      const LabelListQuery q(kind, labels);
      SCOPED_TRACE(q.debug_string());
      std::vector<int64_t> selected, nulls;
      ASSERT_TRUE(evaluate_query(q, batch, "value", selected, nulls).has_value());
      NullableRowAddrSet want;
      for (int64_t i : selected) want.selected.insert(ids[static_cast<size_t>(i)]);
      for (int64_t i : nulls) want.nulls.insert(ids[static_cast<size_t>(i)]);
      auto got = (*index)->search(q, nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->rows.selected, want.selected);
      EXPECT_EQ(got->rows.nulls, want.nulls);
    }
  }
}

}  // namespace
}  // namespace torvo::index
