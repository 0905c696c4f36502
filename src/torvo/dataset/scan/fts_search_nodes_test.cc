/*
 * Exercises the full-text search nodes directly: each test builds a node by hand over small
 * in-memory child plans, runs it, and compares row ids, scores, errors, metrics or debug text with
 * values worked out in advance. Most tests are tables of named cases walked by one loop, with
 * SCOPED_TRACE naming the case that failed. The flat match filter tests feed batches from
 * text_rows through the node and read the surviving rows back with kept, which relies on the row
 * number being the third column. Several tests share the dataset behind tables().full and so also
 * its caches, which is why they compare relative figures or rebuild the expected text where
 * earlier runs can change a count.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/arrow/array_data.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/plan.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/dataset/scan/fts_exec.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/fts_search_test_util.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {
namespace {

// Covers how the node merges its three inputs by row id. Scores repeated within should are added
// up, a row must appear in each must input to survive, and any row present in must_not is dropped.
// The result comes back best score first, cut to the limit.
TEST(FullTextNodes, BooleanSumsIntersectsAndExcludes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  index::FtsSearchParams unlimited, two;
  // Only the last table case uses this limit; the other parameter set keeps its default, which
  // returns every matching row.
  two.limit = 2;
  struct NodeCase {
    std::string name;
    qe::ExecutionPlanRef should;
    std::vector<qe::ExecutionPlanRef> must;
    qe::ExecutionPlanRef must_not;
    index::FtsSearchParams params;
    Pairs expected;
  };
  // In "must filters should", row 9 has the best should score (4.0) but is missing from must, so
  // only row 7 is left with 0.5 + 1.0 = 1.5. Repeats differ by side: should adds 1.5 and 2.0 into
  // 3.5, while a must input keeps the last of 1.0 and 3.0. With two musts, rows 8 and 9 are each
  // in one input only, so row 7 remains with 1.0 + 3.0 = 4.0. A must_not row excludes even with
  // score 0.
  const std::vector<NodeCase> node_cases = {
      {"nothing", rows({}), {}, rows({}), unlimited, {}},
      {"should summed", rows({{7, 1.5f}, {8, 1.0f}, {7, 2.0f}}), {}, rows({}), unlimited,
       {{7, 3.5f}, {8, 1.0f}}},
      {"must filters should", rows({{7, 0.5f}, {9, 4.0f}}), {rows({{7, 1.0f}})}, rows({}), unlimited,
       {{7, 1.5f}}},
      {"last must score", rows({}), {rows({{7, 1.0f}, {7, 3.0f}})}, rows({}), unlimited, {{7, 3.0f}}},
      {"empty must", rows({{7, 1.0f}}), {rows({})}, rows({}), unlimited, {}},
      {"two musts summed", rows({}), {rows({{7, 1.0f}, {8, 2.0f}}), rows({{7, 3.0f}, {9, 1.0f}})},
       rows({}), unlimited, {{7, 4.0f}}},
      {"must_not", rows({{7, 5.0f}, {8, 1.0f}}), {}, rows({{7, 0.0f}}), unlimited, {{8, 1.0f}}},
      {"limit", rows({{1, 1.0f}, {2, 5.0f}, {3, 3.0f}, {4, 4.0f}, {5, 2.0f}}), {}, rows({}), two,
       {{2, 5.0f}, {4, 4.0f}}},
  };
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.name);
    auto node = std::make_shared<BooleanQueryExec>(BooleanQuery{}, c.params, c.should, c.must, c.must_not);
    // The exact comparison below covers order as well as content, so a correct set of rows in the
    // wrong ranking also fails.
    auto got = run(node);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }
  // NaN ranks above every number, -NaN below.
  auto node = std::make_shared<BooleanQueryExec>(
      BooleanQuery{}, unlimited, rows({{1, -nan}, {2, 1.0f}, {3, nan}}), std::vector<qe::ExecutionPlanRef>{}, rows({}));
  auto got = run(node);
  ASSERT_TRUE(got);
  // Only ids are checked here, because NaN compares unequal to itself and a comparison of whole
  // pairs would fail even on a correct result.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].first, 3u);
  EXPECT_EQ((*got)[1].first, 2u);
  EXPECT_EQ((*got)[2].first, 1u);
}

// The output rows are those of the positive input, each lowered by negative_boost times every
// negative score of the same row. Row 1 gets 2.0 - 0.5 * 1.0 - 0.5 * 1.0 = 1.0. Row 4 occurs only
// on the negative side and produces no output.
TEST(FullTextNodes, BoostLowersPositiveRowsByTheNegativeScore) {
  index::FtsSearchParams params;
  auto node = std::make_shared<BoostQueryExec>(
      BoostQuery{match("a"), match("b"), 0.5f}, params, rows({{1, 2.0f}, {2, 1.0f}, {3, 0.25f}}),
      rows({{1, 1.0f}, {4, 9.0f}, {1, 1.0f}}));
  auto got = run(node);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (Pairs{{1, 1.0f}, {2, 1.0f}, {3, 0.25f}}));  // ties by row id
  struct BoostCase {
    std::string name;
    Pairs positive, negative;
    float negative_boost;
    Pairs expected;
  };
  // Worked values: 2.0 - 0.5 * 1.0 - 0.5 * 2.0 = 0.5 for the repeated negative, and 1.0 - 0.5 *
  // 4.0 = -1.0 for the row that sinks below zero yet is still returned. A row repeated on the
  // positive side keeps its last score, 4.0, and is not summed to 5.0 as a should input would be.
  const std::vector<BoostCase> boost_cases = {
      {"each negative occurrence applies", {{5, 2.0f}}, {{5, 1.0f}, {5, 2.0f}}, 0.5f, {{5, 0.5f}}},
      {"no weight", {{5, 2.0f}, {6, 1.0f}}, {{5, 9.0f}}, 0.0f, {{5, 2.0f}, {6, 1.0f}}},
      {"below zero stays, ranked last",
       {{5, 1.0f}, {6, 0.5f}},
       {{5, 4.0f}},
       0.5f,
       {{6, 0.5f}, {5, -1.0f}}},
      {"last positive score", {{5, 1.0f}, {5, 4.0f}}, {}, 0.5f, {{5, 4.0f}}},
      {"no positive rows", {}, {{5, 1.0f}}, 0.5f, {}},
  };
  for (const auto& c : boost_cases) {
    SCOPED_TRACE(c.name);
    auto boosted =
        run(std::make_shared<BoostQueryExec>(BoostQuery{match("a"), match("b"), c.negative_boost},
                                             params, rows(c.positive), rows(c.negative)));
    ASSERT_TRUE(boosted) << boosted.error().to_string();
    EXPECT_EQ(*boosted, c.expected);
  }
  // Changed after the loop so that the cases above run without a limit. Row 2 comes second in the
  // input but scores higher, so the cut must follow the ranking and not the arrival order.
  params.limit = 1;
  auto limited = run(std::make_shared<BoostQueryExec>(BoostQuery{match("a"), match("b"), 0.5f}, params,
                                                      rows({{1, 2.0f}, {2, 3.0f}}), rows({})));
  ASSERT_TRUE(limited);
  EXPECT_EQ(*limited, (Pairs{{2, 3.0f}}));
}

// A combining node cannot rank rows until it has read its inputs, so a failure in any child must
// replace the whole result. Handing out rows gathered before the failure would look like a
// complete answer.
TEST(FullTextNodes, AFailedChildEndsTheStreamWithOneErrorAndNoRows) {
  index::FtsSearchParams params;
  const auto good = rows({{1, 1.0f}, {2, 2.0f}});
  // The failing child is given rows as well, so a node that passed on partial input would have
  // something to show. It takes each child position of both node types in turn.
  const auto bad = rows({{3, 1.0f}, {4, 1.0f}}, /*fail=*/true);
  const std::vector<std::pair<std::string, qe::ExecutionPlanRef>> nodes = {
      {"boolean should", std::make_shared<BooleanQueryExec>(BooleanQuery{}, params, bad,
                                                            std::vector<qe::ExecutionPlanRef>{}, good)},
      {"boolean must", std::make_shared<BooleanQueryExec>(BooleanQuery{}, params, good,
                                                          std::vector<qe::ExecutionPlanRef>{bad}, good)},
      {"boolean must_not", std::make_shared<BooleanQueryExec>(
                               BooleanQuery{}, params, good, std::vector<qe::ExecutionPlanRef>{}, bad)},
      {"boost positive", std::make_shared<BoostQueryExec>(BoostQuery{match("a"), match("b"), 0.5f},
                                                          params, bad, good)},
      {"boost negative", std::make_shared<BoostQueryExec>(BoostQuery{match("a"), match("b"), 0.5f},
                                                          params, good, bad)},
  };
  for (const auto& [name, node] : nodes) {
    SCOPED_TRACE(name);
    auto stream = node->execute(0, qe::TaskContext::make_default());
    // Execution itself succeeds; the child's error surfaces on the first pull from the stream.
    ASSERT_TRUE(stream);
    auto first = (*stream)->next();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().to_string().find("child failed"), std::string::npos);
    // After the error the stream reports its end: a successful result holding no batch. A consumer
    // that keeps polling therefore sees neither a repeated error nor late rows.
    auto after = (*stream)->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
  }
}

// Each search node reads only partition 0 of its children and yields one partition itself; its
// rows are (_rowid, _score), both nullable, as the table's row-id field is.
TEST(FullTextNodes, SearchNodesAskForSingleChildPartitionsAndHaveOnePartition) {
  index::FtsSearchParams params;
  const std::vector<qe::ExecutionPlanRef> no_must;
  const BoostQuery boost{match("a"), match("b"), 0.5f};
  struct NodeCase {
    std::string name;
    qe::ExecutionPlanRef node;
    // Expected number of child plans: should and must_not make two, each must clause adds one, and
    // a prefilter made of row ids counts as the single child of an index search.
    size_t children;
  };
  const std::vector<NodeCase> node_cases = {
      {"boolean", std::make_shared<BooleanQueryExec>(BooleanQuery{}, params, rows({}), no_must,
                                                     rows({})),
       2},
      {"boolean with must",
       std::make_shared<BooleanQueryExec>(BooleanQuery{}, params, rows({}),
                                          std::vector<qe::ExecutionPlanRef>{rows({})}, rows({})),
       3},
      {"boost", std::make_shared<BoostQueryExec>(boost, params, rows({}), rows({})), 2},
      {"match without prefilter",
       std::make_shared<IndexQueryExec>(tables().full, match("a"), params,
                                        std::vector<table::IndexMetadata>{}, PrefilterSource{}),
       0},
      {"match with prefilter",
       std::make_shared<IndexQueryExec>(
           tables().full, match("a"), params, std::vector<table::IndexMetadata>{},
           PrefilterSource{PrefilterKind::kFilteredRowIds, rows({}), {}}),
       1},
  };
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.node->children().size(), c.children);
    // One requirement is expected per child, so the node without children must return an empty
    // list. Were a requirement missing, a child with several partitions could be left unmerged,
    // and rows outside partition 0 would be lost.
    EXPECT_EQ(c.node->required_input_distribution(),
              std::vector<qe::Distribution>(c.children, qe::Distribution::single_partition()));
    auto first = c.node->partition_statistics(0);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, qe::Statistics::new_unknown(*fts_result_schema()));
    const auto schema = c.node->schema();
    ASSERT_EQ(schema->num_fields(), 2);
    // Parents find the id and the score by these positions and types, so every search node has to
    // present the same two fields in the same order.
    EXPECT_EQ(schema->field(0), ROW_ID_FIELD());
    EXPECT_EQ(schema->field(1), arrow::Field("_score", arrow::DataType::float32(), true));
    // Without a partition number the statistics describe the whole plan, and they need one entry
    // for each of the two output columns.
    auto whole = c.node->partition_statistics(std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->column_statistics.size(), 2u);
    // Partition 1 is past the end of a plan with one partition; it must be refused as an internal
    // error and not answered with unknown statistics.
    auto beyond = c.node->partition_statistics(1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind(), query::QueryErrorKind::kInternal);
  }
}

// The boolean node takes back one, two or three children, or as many as it has (two and one per
// must clause); any other count is refused.
TEST(FullTextNodes, BooleanNodeTakesNewChildrenOfItsShapesOnly) {
  // Builds a new plan on every call, so the pointer comparisons below can tell which child ended
  // up in which position.
  const auto one = [] { return std::vector<qe::ExecutionPlanRef>{rows({})}; };
  struct Case {
    size_t must_clauses;
    size_t given;
    bool accepted;
    // Number of must children expected after the replacement; it is meaningful only when the
    // replacement is accepted and stays 0 in refused cases.
    size_t must_after;
  };
  // Three children are accepted even by a node without must clauses, and the third then becomes a
  // must. Larger counts have to equal 2 plus the existing must clauses: with one clause 4 is
  // refused, with two clauses 4 is accepted, and with three clauses 5 is needed.
  const Case cases[] = {
      {0, 0, false, 0}, {0, 1, true, 0}, {0, 2, true, 0}, {0, 3, true, 1}, {0, 4, false, 0},
      {1, 3, true, 1},  {1, 4, false, 0}, {2, 4, true, 2}, {2, 5, false, 0}, {3, 5, true, 3},
      {3, 4, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} must clauses, {} children", c.must_clauses, c.given));
    std::vector<qe::ExecutionPlanRef> must;
    for (size_t i = 0; i < c.must_clauses; ++i) must.push_back(one().front());
    auto node = std::make_shared<BooleanQueryExec>(BooleanQuery{}, index::FtsSearchParams{},
                                                   rows({}), must, rows({}));
    ASSERT_EQ(node->children().size(), 2 + c.must_clauses);
    std::vector<qe::ExecutionPlanRef> given;
    for (size_t i = 0; i < c.given; ++i) given.push_back(one().front());
    auto replaced = node->with_new_children(given);
    if (!c.accepted) {
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().kind(), query::QueryErrorKind::kInternal);
      EXPECT_NE(replaced.error().to_string().find("Unexpected number of children"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    const auto children = (*replaced)->children();
    ASSERT_EQ(children.size(), 2 + c.must_after);
    // Children are laid out as should, then must_not, then the must inputs. The checks are on
    // identity, so swapping two plans of equal content would still be caught.
    EXPECT_EQ(children[0].get(), given[0].get());
    // A single child keeps the node's must_not.
    EXPECT_EQ(children[1].get(), c.given >= 2 ? given[1].get() : node->children()[1].get());
    for (size_t i = 2; i < children.size(); ++i) EXPECT_EQ(children[i].get(), given[i].get());
  }
}

// A node with a prefilter takes exactly one child, one without none: a filtered search is never
// rebuilt without its filter.
TEST(FullTextNodes, IndexSearchNodesTakeNewChildrenByTheirPrefilter) {
  // Phrase and match queries go through the same node type, so each child count is tried with
  // both.
  const index::PhraseQuery phrase{"body", "red fox", 0};
  struct Case {
    std::string name;
    FtsLeafQuery query;
    bool prefiltered;
    // Number of children handed to with_new_children, independent of how many the node has.
    size_t given;
    std::string error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"match, none, no child", match("a"), false, 0, ""},
      {"match, none, one child", match("a"), false, 1, "Unexpected prefilter source"},
      {"match, rows, no child", match("a"), true, 0, "Unexpected prefilter source"},
      {"match, rows, one child", match("a"), true, 1, ""},
      {"match, rows, two children", match("a"), true, 2, "Unexpected number of children"},
      {"phrase, none, no child", phrase, false, 0, ""},
      {"phrase, none, one child", phrase, false, 1, "Unexpected prefilter source"},
      // Dropping the prefilter would widen the search to rows the filter left out.
      {"phrase, rows, no child", phrase, true, 0, "Unexpected prefilter source"},
      {"phrase, rows, one child", phrase, true, 1, ""},
      {"phrase, rows, two children", phrase, true, 2, "Unexpected number of children"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default source stands for no prefilter, and the node then has no child. The other kind
    // carries its row-id plan inside the source, which the node exposes as its child.
    PrefilterSource source;
    if (c.prefiltered) source = PrefilterSource{PrefilterKind::kFilteredRowIds, rows({}), {}};
    auto node = std::make_shared<IndexQueryExec>(tables().full, c.query, index::FtsSearchParams{},
                                                 std::vector<table::IndexMetadata>{}, source);
    // The vector is filled with copies of one pointer, so all given children are the same plan.
    // That suffices here, since the accepted cases pass at most one.
    std::vector<qe::ExecutionPlanRef> given(c.given, rows({}));
    auto replaced = node->with_new_children(given);
    if (!c.error.empty()) {
      ASSERT_FALSE(replaced);
      // Two messages are told apart: a count that contradicts the prefilter complains about the
      // source, while more than one child is refused for the count itself.
      EXPECT_NE(replaced.error().to_string().find(c.error), std::string::npos);
      continue;
    }
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    // A reference cast throws if the rebuilt node were of another type, which fails the test at
    // this point.
    const auto& got = dynamic_cast<const IndexQueryExec&>(**replaced);
    EXPECT_EQ(got.children().size(), c.given);
    // The accepted cases are exactly those where the child count agrees with the prefilter, so the
    // expected kind can be read off the count.
    EXPECT_EQ(got.prefilter_source().kind,
              c.given == 0 ? PrefilterKind::kNone : PrefilterKind::kFilteredRowIds);
    if (c.given == 1) {
      EXPECT_EQ(got.children().front().get(), given.front().get());
    }
  }
}

// Runs flat_search without an index, over documents held in memory. The first half checks which
// documents match for each query kind, the second half recomputes the scores by hand.
TEST(FullTextNodes, FlatSearchFollowsTheQueryKind) {
  // Documents 0..4; without an index they are cut as an index of default parameters cuts them
  // (lower-cased), while a fuzzy query's terms keep their case, as over an index.
  const std::vector<std::string> texts = {"quick brown fox", "brown quick dog", "quick quick",
                                          "Quick fox", "lazy brown dog fox"};
  std::vector<FlatDocument> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({i, texts[i]});
  // A document without text can match nothing, but it still counts in the collection statistics
  // used for the scores further down.
  docs.push_back({9, std::nullopt});
  // Reduces a search to its set of matching ids, so the match checks depend on neither scores nor
  // output order. EXPECT is used because the ASSERT macros return without a value and cannot
  // appear in a lambda that returns one.
  auto ids = [&](const FtsLeafQuery& q) {
    auto hits = flat_search(docs, q, nullptr);
    EXPECT_TRUE(hits) << hits.error().to_string();
    return std::set<uint64_t>(hits->row_ids.begin(), hits->row_ids.end());
  };
  // Either word is enough, so document 4 matches through "fox" alone, and document 3 matches
  // although its text has a capital Q.
  EXPECT_EQ(ids(match("quick fox", Operator::kOr, "t")), (std::set<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ids(match("quick fox", Operator::kAnd, "t")), (std::set<uint64_t>{0, 3}));
  EXPECT_EQ(ids(match("QUICK Fox", Operator::kAnd, "t")), (std::set<uint64_t>{0, 3}));
  // Phrase order matters: document 0 holds both words, but as "quick brown", so only document 1
  // matches.
  EXPECT_EQ(ids(PhraseQuery{"t", "brown quick", 0}), (std::set<uint64_t>{1}));
  // A slop of 1 allows one word in between, which admits "quick brown fox" beside the adjacent
  // "Quick fox" of document 3.
  EXPECT_EQ(ids(PhraseQuery{"t", "quick fox", 1}), (std::set<uint64_t>{0, 3}));
  // "quack" differs from "quick" by one substitution, so fuzziness 1 reaches the four documents
  // containing "quick".
  MatchQuery fuzzy = match("quack", Operator::kOr, "t");
  fuzzy.fuzziness = 1;
  EXPECT_EQ(ids(fuzzy), (std::set<uint64_t>{0, 1, 2, 3}));
  // The first two characters must now match exactly. "qu" is common to both words, so the result
  // does not change.
  fuzzy.prefix_length = 2;
  EXPECT_EQ(ids(fuzzy), (std::set<uint64_t>{0, 1, 2, 3}));
  // Three edits would turn "Qu" into other short words, but the exact prefix "Qu" matches no
  // lower-cased token, so nothing is found. The lower-case form that follows reaches "quick" with
  // three insertions.
  fuzzy.terms = "Qu";
  fuzzy.fuzziness = 3;
  fuzzy.prefix_length = 2;
  EXPECT_EQ(ids(fuzzy), (std::set<uint64_t>{}));
  fuzzy.terms = "qu";
  EXPECT_EQ(ids(fuzzy), (std::set<uint64_t>{0, 1, 2, 3}));
  // BM25 with the documents' own statistics: "quick quick" (twice, short) ranks first.
  auto hits = flat_search(docs, match("quick", Operator::kOr, "t"), nullptr);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->row_ids.size(), 4u);
  // The null document is included in n = 6 and in the average length: the five texts have 3 + 3 +
  // 2 + 2 + 4 = 14 tokens, divided by 6. Four documents contain "quick", hence nq = 4.
  const float n = 6, nq = 4, avgdl = 14.0f / 6.0f;
  // With these figures idf is ln(2.5 / 4.5 + 1), about 0.442. Adding 1 inside the logarithm keeps
  // it positive even for a term found in most documents, as here.
  const float idf = std::log((n - nq + 0.5f) / (nq + 0.5f) + 1.0f);
  // BM25 with k1 = 1.2 and b = 0.75, where 2.2 is k1 + 1. Two occurrences in two tokens give about
  // 0.633, one in two tokens about 0.469, and one in three tokens about 0.396, so both the
  // frequency and the length terms are exercised.
  auto bm25 = [&](float tf, float dl) { return tf * 2.2f / ((dl * 0.75f / avgdl + 0.25f) * 1.2f + tf) * idf; };
  // Keyed by row id so the score checks do not depend on the order in which the hits are returned.
  std::map<uint64_t, float> got;
  for (size_t i = 0; i < hits->row_ids.size(); ++i) got[hits->row_ids[i]] = hits->scores[i];
  EXPECT_FLOAT_EQ(got[0], bm25(1, 3));
  EXPECT_FLOAT_EQ(got[1], bm25(1, 3));
  EXPECT_FLOAT_EQ(got[2], bm25(2, 2));
  EXPECT_FLOAT_EQ(got[3], bm25(1, 2));
  // Empty terms give a successful search with no hits, not an error.
  EXPECT_TRUE(ids(match("", Operator::kOr, "t")).empty());
  // A token repeated in the query counts once.
  auto twice = flat_search(docs, match("quick quick", Operator::kOr, "t"), nullptr);
  ASSERT_TRUE(twice);
  std::map<uint64_t, float> got_twice;
  for (size_t i = 0; i < twice->row_ids.size(); ++i)
    got_twice[twice->row_ids[i]] = twice->scores[i];
  // The maps are compared exactly: dropping the repeated token has to lead to the same
  // calculation, so no tolerance is needed.
  EXPECT_EQ(got_twice, got);
}

// Batches of (title, body, n): each text array holds the rows of one batch.
std::shared_ptr<BatchesExec> text_rows(const std::vector<std::vector<std::string>>& bodies) {
  // Both text columns carry the same strings, title as utf8 with 32-bit offsets and body as
  // large_utf8 with 64-bit ones, so a test can reach either layout by choosing the column.
  auto schema = arrow::Schema::make({arrow::Field("title", arrow::DataType::utf8(), true),
                                     arrow::Field("body", arrow::DataType::large_utf8(), true),
                                     arrow::Field("n", arrow::DataType::int64(), false)});
  std::vector<arrow::RecordBatch> batches;
  // Runs on across batches and is not reset, so a value identifies a row of the whole input.
  // Batches of 3, 1 and 2 rows are numbered 0 to 2, 3, and 4 to 5.
  int64_t n = 0;
  for (const auto& rows : bodies) {
    std::vector<int64_t> ns;
    for (size_t i = 0; i < rows.size(); ++i) ns.push_back(n++);
    arrow::LargeStringBuilder body;
    for (const auto& r : rows) body.append(r);
    batches.push_back(*arrow::RecordBatch::make(
        schema, {arrow::StringArray::from_values(rows), *body.finish(),
                 arrow::Int64Array::from_values(ns)}));
  }
  return std::make_shared<BatchesExec>(std::move(batches), false, schema);
}

// The n of every kept row, batch by batch.
Result<std::vector<std::vector<int64_t>>> kept(const qe::ExecutionPlanRef& node) {
  auto batches = qe::collect(node, qe::TaskContext::make_default());
  // Turns the query engine's error into this project's error type, so callers can look for the
  // original message in its text.
  if (!batches) return fail(sql::from_query_error(batches.error()));
  std::vector<std::vector<int64_t>> out;
  for (const auto& b : *batches) {
    // A filter may drop rows but must leave the columns alone, so every batch is checked against
    // the schema the node announces.
    if (!(*b.schema() == *node->schema())) return fail(TorvoError::internal("schema changed"));
    std::vector<int64_t> ns;
    // Reads the third column by position; any input used with this helper has to place its int64
    // row number there.
    for (int64_t i = 0; i < b.num_rows(); ++i) ns.push_back(b.column(2)->as<arrow::Int64Array>().value(i));
    // Appended even when empty, so a test can see that a batch without matches was still emitted.
    out.push_back(std::move(ns));
  }
  return out;
}

// The filter decides only whether a row holds some token of the query; it computes no score. The
// tokens come from the column's index where there is one, and from the default tokenizer
// otherwise.
TEST(FullTextNodes, FlatMatchFilterKeepsRowsHoldingAQueryToken) {
  // "title" has no index (cut as by an index of default parameters); "body" has the table's
  // lower-casing index.
  const std::vector<std::vector<std::string>> input = {
      {"Hello, world!", "W1 and w2", "nothing here"}, {"quiet"}, {"w1-world", ""}};
  struct FilterCase {
    std::string name;
    std::string column;
    std::string terms;
    std::vector<std::vector<int64_t>> expected;  // per input batch, also when empty
  };
  // "W1 quiet" keeps rows 1, 3 and 4 although none of them holds both words. "and" keeps nothing
  // although row 1 contains it, since the default tokenizer drops it from the query. Terms that
  // leave no token select no row at all, as opposed to every row.
  const std::vector<FilterCase> filter_cases = {
      {"the default tokens", "title", "world", {{0}, {}, {4}}},
      {"lower-cased without an index", "title", "World", {{0}, {}, {4}}},
      {"any token, whatever the operator", "title", "W1 quiet", {{1}, {3}, {4}}},
      {"stop words dropped without an index", "title", "and", {{}, {}, {}}},
      {"no token in the terms", "title", " ,; ", {{}, {}, {}}},
      {"the index lower-cases", "body", "W1", {{1}, {}, {4}}},
      {"the index's tokens", "body", "HELLO nothing", {{0, 2}, {}, {}}},
  };
  for (const auto& c : filter_cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for the And operator, so the rows kept for a query of two words show that
    // the filter ignores it.
    MatchQuery q = match(c.terms, Operator::kAnd, c.column);
    auto node = std::make_shared<FlatMatchFilterExec>(tables().full, q, index::FtsSearchParams{},
                                                      text_rows(input));
    auto got = kept(node);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }
  auto input_plan = text_rows(input);
  auto node = std::make_shared<FlatMatchFilterExec>(tables().full, match("w1", Operator::kOr, "body"),
                                                    index::FtsSearchParams{}, input_plan);
  EXPECT_EQ(node->fmt_as(qe::DisplayFormatType::kDefault), "FlatMatchFilter: column=body, query=w1");
  EXPECT_EQ(node->fmt_as(qe::DisplayFormatType::kTreeRender), "FlatMatchFilter\ncolumn=body\nquery=w1");
  EXPECT_EQ(node->name(), "FlatMatchFilterExec");
  // The search parameters print their floats with a fractional part, as the queries do.
  for (const auto& [wand, text] : std::vector<std::pair<float, std::string>>{
           {1.0f, "wand_factor: 1.0,"}, {0.0f, "wand_factor: 0.0,"}, {2.5f, "wand_factor: 2.5,"},
           {1e20f, "wand_factor: 1e20,"}}) {
    index::FtsSearchParams params;
    params.wand_factor = wand;
    // The node is built for its text only and is not executed.
    const std::string debug =
        FlatMatchFilterExec(tables().full, match("w1"), params, input_plan).debug_string();
    EXPECT_NE(debug.find("params: FtsSearchParams { limit: None, " + text), std::string::npos)
        << debug;
  }
  // Parents can keep using the input's columns by position, since the filter adds and removes
  // none.
  EXPECT_TRUE(*node->schema() == *input_plan->schema());
  EXPECT_EQ(node->properties().output_partitioning().partition_count(), 1);
  // Executed so that the original node has metrics; without this run the comparison with the
  // rebuilt node would prove nothing.
  ASSERT_TRUE(kept(node));
  auto rebuilt = node->with_new_children({input_plan});
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE((*rebuilt)->metrics()->iter().empty());  // a new node starts without metrics
  EXPECT_FALSE(node->metrics()->iter().empty());
  // The filter needs its input, so an empty child list is refused and no node without a source is
  // created.
  EXPECT_FALSE(node->with_new_children({}).has_value());
}

// Texts ["w1", null, "zz"] whose null slot still holds "w1", made from buffers as a reader
// or a kernel may leave them.
template <typename Offset>
arrow::ArrayRef text_with_bytes_under_null(arrow::DataType type) {
  // Validity bits are read from the lowest up, so 0b101 marks slots 0 and 2 as present and slot 1
  // as null.
  auto validity = arrow::Buffer::from_vector(std::vector<uint8_t>{0b101});
  // Slot 1 covers bytes 2 to 4, which hold the second "w1". Code that reads the bytes without
  // consulting the validity bits would find a match there. Offset must be the type's offset width:
  // int32_t for utf8, int64_t for large_utf8.
  auto offsets = arrow::Buffer::from_vector(std::vector<Offset>{0, 2, 4, 6});
  auto bytes = arrow::Buffer::copy(reinterpret_cast<const uint8_t*>("w1w1zz"), 6);
  auto data = arrow::ArrayData::make(std::move(type), 3, {validity, offsets, bytes});
  EXPECT_TRUE(data) << data.error().to_string();
  return arrow::make_array(*data);
}

// A null row must be dropped because it is null, not because its slot happens to be empty. Writing
// and reading back is included since a storage layout may leave other bytes, or none, under a
// null.
TEST(FullTextNodes, FlatMatchFilterNeverKeepsANullRowWhateverItsSlotHolds) {
  auto schema = arrow::Schema::make({arrow::Field("title", arrow::DataType::utf8(), true),
                                     arrow::Field("body", arrow::DataType::large_utf8(), true),
                                     arrow::Field("n", arrow::DataType::int64(), false)});
  const auto batch = *arrow::RecordBatch::make(
      schema, {text_with_bytes_under_null<int32_t>(arrow::DataType::utf8()),
               text_with_bytes_under_null<int64_t>(arrow::DataType::large_utf8()),
               arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2})});
  // Confirms that the hand-made buffers are understood as intended; if slot 1 counted as valid,
  // keeping it would be correct and the test would be meaningless.
  ASSERT_EQ(batch.column(0)->null_count(), 1);
  // The same rows in memory and read back from stored files of each layout.
  struct Source {
    std::string name;
    std::optional<encoding::TorvoFileVersion> version;  // none: the batch as built
  };
  const std::vector<Source> sources = {
      {"in memory", std::nullopt},
      {"stored 2.0", encoding::TorvoFileVersion::kV2_0},
      {"stored 2.1", encoding::TorvoFileVersion::kV2_1},
      {"stored 2.2", encoding::TorvoFileVersion::kV2_2},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    arrow::RecordBatch rows = batch;
    if (source.version) {
      commit::InsertParams params;
      params.write.data_storage_version = *source.version;
      // The version number is part of the path, so each layout is written to a dataset of its own.
      auto ds = commit::insert_batches(
          (root().path() / ("null_slots_" + std::to_string(static_cast<int>(*source.version))))
              .string(),
          nullptr, {batch}, params);
      ASSERT_TRUE(ds) << ds.error().to_string();
      ScanRequest req;
      req.columns = {"title", "body", "n"};
      auto read = scan_all(*ds, req);
      ASSERT_TRUE(read) << read.error().to_string();
      rows = *read;
      // Checks that the null came back from storage before the filter runs, so a failure below
      // points to the filter and not to the round trip.
      ASSERT_EQ(rows.num_rows(), 3);
      ASSERT_TRUE(rows.column(0)->is_null(1));
      ASSERT_TRUE(rows.column(1)->is_null(1));
    }
    auto plan = std::make_shared<BatchesExec>(std::vector<arrow::RecordBatch>{rows}, false,
                                              rows.schema());
    for (const std::string column : {"title", "body"}) {
      SCOPED_TRACE(column);
      auto node = std::make_shared<FlatMatchFilterExec>(
          tables().full, match("w1", Operator::kOr, column), index::FtsSearchParams{}, plan);
      auto got = kept(node);
      ASSERT_TRUE(got) << got.error().to_string();
      // Row 0 is a real match, row 1 is null over the bytes "w1", and row 2 holds "zz", so only
      // row 0 may remain.
      EXPECT_EQ(*got, (std::vector<std::vector<int64_t>>{{0}}));
    }
  }
}

// A text inside a struct is taken by its path, also where the path's names hold a dot; a row
// whose struct is null holds no document, whatever its child's slot holds. Both flat nodes.
TEST(FullTextNodes, FlatNodesTakeATextInsideAStructByItsPath) {
  // Row 1 has "w1" in the child array but is null at the struct level, so looking at the child's
  // own validity alone would wrongly match it. Row 2 lacks the word, which leaves rows 0 and 3.
  const std::vector<std::string> texts = {"w1 w2", "w1", "w2", "w1 w1"};
  auto child = arrow::StringArray::from_values(texts);
  // Both fields share one child array, so the two paths must select the same rows. The second name
  // contains a dot and needs backticks in the path, or it would be read as two levels.
  std::vector<arrow::Field> fields = {arrow::Field("body", child->type(), true),
                                      arrow::Field("a.b", child->type(), true)};
  auto meta = *arrow::StructArray::make(
      fields, {child, child}, arrow::NullBuffer::from_bools({true, false, true, true}));
  // The row id serves the flat search, which reports its hits by that id, and the row number in
  // third place serves the kept helper.
  auto schema = arrow::Schema::make(
      {arrow::Field("meta", meta->type(), true), ROW_ID_FIELD(),
       arrow::Field("n", arrow::DataType::int64(), false)});
  auto batch = *arrow::RecordBatch::make(
      schema, {meta, arrow::UInt64Array::from_values(std::vector<uint64_t>{10, 11, 12, 13}),
               arrow::Int64Array::from_values(std::vector<int64_t>{0, 1, 2, 3})});
  auto input = std::make_shared<BatchesExec>(std::vector<arrow::RecordBatch>{batch}, false, schema);
  for (const std::string column : {"meta.body", "meta.`a.b`"}) {
    SCOPED_TRACE(column);
    auto filter = std::make_shared<FlatMatchFilterExec>(
        tables().full, match("w1", Operator::kOr, column), index::FtsSearchParams{}, input);
    auto got = kept(filter);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<std::vector<int64_t>>{{0, 3}}));
    // With no index entries the search falls back on the default tokenizer. Rows 0 and 3 come out
    // as ids 10 and 13.
    auto search = std::make_shared<FlatQueryExec>(tables().full, match("w1", Operator::kOr, column),
                                                  index::FtsSearchParams{},
                                                  std::vector<table::IndexMetadata>{}, input);
    auto hits = run(search);
    ASSERT_TRUE(hits) << hits.error().to_string();
    std::set<uint64_t> rows;
    for (const auto& [id, score] : *hits) rows.insert(id);
    EXPECT_EQ(rows, (std::set<uint64_t>{10, 13}));
  }
  // A path the rows do not reach fails as a missing column does.
  auto lacking = std::make_shared<FlatQueryExec>(tables().full, match("w1", Operator::kOr, "meta.c"),
                                                 index::FtsSearchParams{},
                                                 std::vector<table::IndexMetadata>{}, input);
  // The flat search resolves its column when it is executed, so the call itself fails and there is
  // no stream to pull from.
  auto refused = lacking->execute(0, qe::TaskContext::make_default());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Unable to get field named \"meta.c\""),
            std::string::npos)
      << refused.error().to_string();
  auto filter = std::make_shared<FlatMatchFilterExec>(
      tables().full, match("w1", Operator::kOr, "meta.c"), index::FtsSearchParams{}, input);
  // The filter looks for its column in the batches, so the same path fails while the plan is being
  // read, with a different message.
  auto none = kept(filter);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("Column meta.c not found in batch"), std::string::npos)
      << none.error().to_string();
}

TEST(FullTextNodes, FlatMatchFilterRefusals) {
  const std::vector<std::vector<std::string>> input = {{"w1"}};
  struct Refusal {
    std::string name;
    MatchQuery query;
    std::string text;
    // Whether the input was polled before the refusal. A query without a column can be refused
    // straight away, while the other two faults show only once a batch has arrived.
    bool reads_input;
  };
  const std::vector<Refusal> refusals = {
      {"no column", MatchQuery::from_text("w1", std::nullopt),
       "column not set for MatchQuery MatchQuery { column: None, terms: \"w1\", boost: 1.0, "
       "fuzziness: Some(0), max_expansions: 50, operator: Or, prefix_length: 0 }",
       false},
      {"column not in the batch", match("w1", Operator::kOr, "year"),
       "Column year not found in batch", true},
      {"not a string", match("w1", Operator::kOr, "id"), "Column id is not a string", true},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto rows_plan = text_rows(input);
    qe::ExecutionPlanRef source = rows_plan;
    // The usual input has no "id" column, so this case gets one with a numeric "id"; otherwise it
    // would end in the missing-column error.
    if (r.name == "not a string") {
      // A batch whose "id" is a number.
      auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
      rows_plan = std::make_shared<BatchesExec>(
          std::vector<arrow::RecordBatch>{*arrow::RecordBatch::make(
              schema, {arrow::Int64Array::from_values(std::vector<int64_t>{1})})},
          false, schema);
      source = rows_plan;
    }
    auto node = std::make_shared<FlatMatchFilterExec>(tables().full, r.query,
                                                      index::FtsSearchParams{}, source);
    auto stream = node->execute(0, qe::TaskContext::make_default());
    // All three refusals come from the first pull and not from execution, also the one that needs
    // no input.
    ASSERT_TRUE(stream);
    auto first = (*stream)->next();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().to_string().find(r.text), std::string::npos) << first.error().to_string();
    // The poll counter belongs to the input plan, which is why the typed pointer is kept beside
    // the general one and is reassigned together with it.
    EXPECT_EQ(*rows_plan->polls > 0, r.reads_input);
  }
}

// The search nodes' debug texts hold every field in order: the dataset, the query, the
// parameters, where the rows come from, the plan properties and the metrics.
TEST(FullTextNodes, DebugTextsNameEveryField) {
  const auto& ds = tables().full;
  // Stops right before the cache's item count, which depends on what ran earlier; the cases below
  // therefore compare this part only as a prefix.
  const std::string dataset = "Dataset { uri: \"" + ds->uri() + "\", base: \"" +
                              ds->base().as_str() + "\", version: " +
                              std::to_string(ds->version()) + ", cache_num_items: ";
  // Metrics are empty here because the nodes in the case table are printed without having been
  // executed.
  const std::string properties =
      "properties: PlanProperties { partitioning: RoundRobinBatch(1), emission: Final, "
      "boundedness: Bounded }, metrics: [] }";
  const auto rows_plan = text_rows({{"w1"}});
  struct Case {
    std::string name;
    qe::ExecutionPlanRef node;
    std::string source;  // the field after `params`
  };
  // The last two cases differ by the optional allowed input. Because the properties must follow
  // the source field directly, the plain flat case also shows that this field is left out entirely
  // when unset.
  const Case cases[] = {
      {"match",
       std::make_shared<IndexQueryExec>(ds, MatchQuery::from_text("w1", "t"),
                                        index::FtsSearchParams{},
                                        std::vector<table::IndexMetadata>{}, PrefilterSource{}),
       "prefilter_source: None"},
      {"phrase with rows",
       std::make_shared<IndexQueryExec>(
           ds, PhraseQuery{"t", "w1 w2", 0}, index::FtsSearchParams{},
           std::vector<table::IndexMetadata>{},
           PrefilterSource{PrefilterKind::kFilteredRowIds, rows_plan, {}}),
       "prefilter_source: FilteredRowIds(" + rows_plan->debug_string() + ")"},
      {"flat",
       std::make_shared<FlatQueryExec>(ds, MatchQuery::from_text("w1", "t"),
                                       index::FtsSearchParams{},
                                       std::vector<table::IndexMetadata>{}, rows_plan),
       "unindexed_input: " + rows_plan->debug_string()},
      {"flat with the rows a filter lets through",
       std::make_shared<FlatQueryExec>(
           ds, MatchQuery::from_text("w1", "t"), index::FtsSearchParams{},
           std::vector<table::IndexMetadata>{}, rows_plan, std::nullopt, rows_plan),
       "unindexed_input: " + rows_plan->debug_string() +
           ", allowed_input: " + rows_plan->debug_string()},
  };
  // The nodes that combine others print their children whole.
  const auto other = text_rows({{"w2"}});
  // The two children hold different texts, so printing them in swapped order would be noticed.
  const BoostQuery boost{match("w1"), match("w2"), 0.5f};
  const std::string boost_text =
      BoostQueryExec(boost, index::FtsSearchParams{}, rows_plan, other).debug_string();
  EXPECT_NE(boost_text.find("positive: " + rows_plan->debug_string() + ", negative: " +
                            other->debug_string() + ", " + properties),
            std::string::npos)
      << boost_text;
  // The must side prints as an optional value wrapped around its plan, while should and must_not,
  // which the node always has, print bare.
  const std::string boolean_text =
      BooleanQueryExec(BooleanQuery{}, index::FtsSearchParams{}, rows_plan,
                       std::vector<qe::ExecutionPlanRef>{other}, rows_plan)
          .debug_string();
  EXPECT_NE(boolean_text.find("should: " + rows_plan->debug_string() + ", must: Some(" +
                              other->debug_string() + "), must_not: " + rows_plan->debug_string() +
                              ", " + properties),
            std::string::npos)
      << boolean_text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.node->debug_string();
    EXPECT_TRUE(text.starts_with(std::string(c.node->name()) + " { dataset: " + dataset)) << text;
    EXPECT_NE(text.find(", params: FtsSearchParams { "), std::string::npos) << text;
    // The leading brace closes the search parameters, so this match also pins the order:
    // parameters, source, properties, with nothing in between.
    EXPECT_NE(text.find(" }, " + c.source + ", " + properties), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(properties)) << text;
  }
  // The flat match filter prints its input whole and its metrics, but no plan properties.
  auto filter = std::make_shared<FlatMatchFilterExec>(ds, match("w1", Operator::kOr, "body"),
                                                      index::FtsSearchParams{}, rows_plan);
  // The dataset's text holds its cache's item count, which a run changes: taken each time.
  const auto filter_head = [&] {
    return "FlatMatchFilterExec { dataset: " + dataset_debug_text(ds.get()) +
           ", input: " + rows_plan->debug_string() + ", query: " +
           match("w1", Operator::kOr, "body").debug_string() +
           ", params: FtsSearchParams { limit: None, wand_factor: 1.0, "
           "fuzziness: Some(0), max_expansions: 50, phrase_slop: None, "
           "prefix_length: 0 }, metrics: ";
  };
  // Compared in full before the run, while the metrics list is still empty.
  EXPECT_EQ(filter->debug_string(), filter_head() + "[] }");
  ASSERT_TRUE(kept(filter));
  const std::string run = filter->debug_string();
  // The head is computed again because the run may have changed the cache count. After it, the
  // metrics list holds entries, among them one output row for the single "w1" text.
  EXPECT_TRUE(run.starts_with(filter_head() + "[")) << run;
  EXPECT_NE(run.find(", output_rows=1,"), std::string::npos) << run;
}

// The flat node refuses a query without a column; its metrics of that execution stay registered,
// the counters at 0 and the start recorded.
TEST(FullTextNodes, FlatQueryRefusedForWantOfAColumnKeepsItsMetrics) {
  // The refusal comes from execute, so no stream exists to carry the figures; they have to be read
  // from the node.
  auto node = std::make_shared<FlatQueryExec>(tables().full, MatchQuery::from_text("w1", std::nullopt),
                                              index::FtsSearchParams{},
                                              std::vector<table::IndexMetadata>{},
                                              text_rows({{"w1"}}));
  auto stream = node->execute(0, qe::TaskContext::make_default());
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().to_string().find("column not set for MatchQuery "), std::string::npos);
  auto metrics = node->metrics();
  ASSERT_TRUE(metrics);
  for (const char* name : {"indices_loaded", "parts_loaded", "index_comparisons", "partitions_searched"}) {
    // Comparing with an optional 0 separates a counter that was registered and left at zero from
    // one that was not registered, which would give no value.
    EXPECT_EQ(metrics->sum_by_name(name), std::optional<int64_t>(0)) << name;
  }
  EXPECT_GT(metrics->sum_by_name("start_timestamp").value_or(0), 0);

  // A column the rows lack fails with the schema's error for its name.
  auto lacking = std::make_shared<FlatQueryExec>(tables().full, MatchQuery::from_text("w1", "c"),
                                                 index::FtsSearchParams{},
                                                 std::vector<table::IndexMetadata>{},
                                                 text_rows({{"w1"}}));
  auto refused = lacking->execute(0, qe::TaskContext::make_default());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Schema error: Unable to get field named \"c\""),
            std::string::npos)
      << refused.error().to_string();
}

// The index search nodes name a query without a column by its kind and terms, and a column
// without a full-text index by its name; neither opens an index. A query without a column is
// refused before the partition's counters are registered, so the failed call leaves no figures.
TEST(FullTextNodes, IndexSearchRefusalsNameTheQuery) {
  // The list of index entries is empty in every case, so naming column "t" is enough to reach the
  // error about a missing index.
  struct Case {
    std::string name;
    FtsLeafQuery query;
    std::string text;
    bool counted;  // the partition's counters registered
  };
  const std::vector<Case> cases = {
      {"match, no column", MatchQuery::from_text("w1 w2", std::nullopt),
       "column not set for MatchQuery w1 w2", false},
      {"phrase, no column", PhraseQuery{std::nullopt, "red fox", 2},
       "column not set for PhraseQuery red fox", false},
      {"phrase, no index", PhraseQuery{"t", "red fox", 0}, "No Inverted index found for column t",
       true},
      {"match, no index", MatchQuery::from_text("w1", "t"), "No Inverted index found for column t",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node =
        std::make_shared<IndexQueryExec>(tables().full, c.query, index::FtsSearchParams{},
                                         std::vector<table::IndexMetadata>{}, PrefilterSource{});
    auto stream = node->execute(0, qe::TaskContext::make_default());
    std::string error;
    // The test accepts the refusal either from execute or from the first pull, since only the text
    // and the registered counters matter here.
    if (!stream) {
      error = stream.error().to_string();
    } else {
      auto first = (*stream)->next();
      ASSERT_FALSE(first);
      error = first.error().to_string();
    }
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    auto metrics = node->metrics();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->sum_by_name("indices_loaded").value_or(0), 0);
    for (const char* name :
         {"indices_loaded", "parts_loaded", "index_comparisons", "partitions_searched"}) {
      // Presence is checked and not the value: a refused query without a column leaves no counter,
      // while a column without an index leaves all four registered.
      EXPECT_EQ(metrics->sum_by_name(name).has_value(), c.counted) << name;
    }
  }
}

// The index is opened and its partitions counted before the prefilter is awaited, so that a
// search whose filter fails still shows the index it took up, as a search that succeeds does.
TEST(FullTextNodes, AFailingPrefilterLeavesTheIndexCounted) {
  // Runs the same search twice, once with a prefilter that fails and once with none, and compares
  // how many partitions each reports.
  const auto& ds = tables().full;
  auto listed = commit::load_indices(*ds);
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<table::IndexMetadata> entries;
  for (const auto& e : **listed) entries.push_back(e);
  // With no entries the search would end in a missing-index error before any prefilter mattered.
  ASSERT_FALSE(entries.empty());
  const auto counted = [&](PrefilterSource source, bool fails) {
    auto node = std::make_shared<IndexQueryExec>(ds, match("w1"), index::FtsSearchParams{},
                                                 entries, std::move(source));
    auto stream = node->execute(0, qe::TaskContext::make_default());
    EXPECT_TRUE(stream) << stream.error().to_string();
    // Returns impossible figures instead of reading a stream that does not exist; the check for a
    // positive count below then fails too.
    if (!stream) return std::pair<int64_t, int64_t>{-1, -1};
    auto first = (*stream)->next();
    EXPECT_EQ(first.has_value(), !fails);
    if (!first) {
      EXPECT_NE(first.error().to_string().find("child failed"), std::string::npos);
    }
    // Read after the first pull, because the counts are taken while the search is running.
    auto metrics = node->metrics();
    return std::pair<int64_t, int64_t>{metrics->sum_by_name("partitions_searched").value_or(0),
                                       metrics->sum_by_name("indices_loaded").value_or(0)};
  };
  // Whether the index is loaded or found in the session's cache depends on the searches run
  // before; the partitions are counted either way.
  const auto failed = counted(
      PrefilterSource{PrefilterKind::kFilteredRowIds, rows({{1, 0.0f}}, /*fail=*/true), {}}, true);
  const auto good = counted(PrefilterSource{}, false);
  // Guards the equality that follows, which would otherwise hold trivially if both runs counted
  // zero.
  EXPECT_GT(good.first, 0);
  EXPECT_EQ(failed.first, good.first);
}

// An entry on the column whose index is not a full-text one is refused by the search itself, as
// its execution error, by every node that searches the column's index; the flat search, which
// takes only the index's tokenizer and statistics, searches its rows as without an index.
TEST(FullTextNodes, AnIndexOfAnotherKindIsTheSearchsExecutionError) {
  // Puts a B-tree index on a text column and hands its entry to the search nodes directly, so the
  // kind of the index is discovered by the search and not filtered out beforehand.
  auto table = testing::create_table((root().path() / "btree_title").string(), {docs_batch(0, 100)},
                                     100, Session::make_default());
  ASSERT_TRUE(table) << table.error().to_string();
  CreateIndexBuilder builder(*table, {"title"}, IndexType::kBTree,
                             std::make_shared<ScalarIndexParameters>(
                                 *ScalarIndexParameters::for_builtin(IndexType::kBTree)));
  auto btree = builder.execute();
  ASSERT_TRUE(btree) << btree.error().to_string();
  const std::shared_ptr<const Dataset> ds = builder.dataset;
  // The entry returned by the build is the only one passed, so the nodes have no full-text index
  // to prefer over it.
  const std::vector<table::IndexMetadata> entries = {*btree};
  struct Case {
    std::string name;
    qe::ExecutionPlanRef node;
  };
  const std::vector<Case> cases = {
      {"match",
       std::make_shared<IndexQueryExec>(ds, MatchQuery::from_text("t1", "title"),
                                        index::FtsSearchParams{}, entries, PrefilterSource{})},
      {"phrase",
       std::make_shared<IndexQueryExec>(ds, PhraseQuery{"title", "t1 t2", 0},
                                        index::FtsSearchParams{}, entries, PrefilterSource{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = c.node->execute(0, qe::TaskContext::make_default());
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto first = (*stream)->next();
    ASSERT_FALSE(first);
    // The whole message and its kind are pinned, so neither a generic internal error nor an empty
    // result would pass.
    EXPECT_EQ(first.error().kind(), query::QueryErrorKind::kExecution);
    EXPECT_EQ(first.error().to_string(),
              "Execution error: Index for column title is not an inverted index");
  }
  // The rows searched are separate from the table's own. Ids 10 and 12 contain the token "t1", and
  // id 11 does not.
  auto schema = arrow::Schema::make(
      {arrow::Field("title", arrow::DataType::utf8(), true), ROW_ID_FIELD()});
  auto batch = *arrow::RecordBatch::make(
      schema, {arrow::StringArray::from_values({"t1 t2", "t3", "t1"}),
               arrow::UInt64Array::from_values(std::vector<uint64_t>{10, 11, 12})});
  auto input = std::make_shared<BatchesExec>(std::vector<arrow::RecordBatch>{batch}, false, schema);
  auto flat = [&](std::vector<table::IndexMetadata> indices) {
    return run(std::make_shared<FlatQueryExec>(ds, MatchQuery::from_text("t1", "title"),
                                               index::FtsSearchParams{}, std::move(indices),
                                               input));
  };
  auto with_btree = flat(entries);
  ASSERT_TRUE(with_btree) << with_btree.error().to_string();
  auto without = flat({});
  ASSERT_TRUE(without) << without.error().to_string();
  // Scores are part of the comparison, so the unusable index must influence neither the tokens nor
  // the statistics.
  EXPECT_EQ(*with_btree, *without);
  std::set<uint64_t> rows;
  for (const auto& [id, score] : *with_btree) rows.insert(id);
  EXPECT_EQ(rows, (std::set<uint64_t>{10, 12}));
}

// Deleted fragments are removed from whatever the mask lets through: an allow list loses their
// rows, a block list gains them, and a mask that is not set becomes one that excludes only them.
TEST(FullTextNodes, FragmentsAnIndexRecordsAsDeletedAreMaskedOut) {
  // A row address keeps the fragment number in the upper 32 bits and the row's offset in the lower
  // 32, so b is row 7 of fragment 1.
  const uint64_t a = 5, b = (1ull << 32) | 7, c = (2ull << 32) | 1;  // fragments 0, 1, 2
  RoaringBitmap deleted;
  deleted.add(1);
  auto allow = std::make_shared<const RowAddrMask>(RowAddrMask::allow_list(RowAddrTreeMap::from_addrs({a, b})));
  auto block = std::make_shared<const RowAddrMask>(RowAddrMask::block_list(RowAddrTreeMap::from_addrs({a})));
  struct MaskCase {
    std::string name;
    std::shared_ptr<const RowAddrMask> mask;
    RoaringBitmap fragments;
    std::vector<bool> selected;  // a, b, c
  };
  // Row b lies in the deleted fragment 1 and is off in the first three cases, even where the allow
  // list names it. In the allow list case c is off because it is not listed, and in the last case
  // b is back because no fragment is deleted.
  const std::vector<MaskCase> mask_cases = {
      {"everything allowed", nullptr, deleted, {true, false, true}},
      {"an allow list", allow, deleted, {true, false, false}},
      {"a block list", block, deleted, {false, false, true}},
      {"nothing deleted", block, RoaringBitmap{}, {false, true, true}},
  };
  for (const auto& m : mask_cases) {
    SCOPED_TRACE(m.name);
    auto out = mask_without_fragments(m.mask, m.fragments);
    if (m.fragments.isEmpty()) {
      // With nothing to remove, the same shared mask has to come back, so the usual case costs no
      // copy.
      EXPECT_EQ(out, m.mask);
    }
    ASSERT_TRUE(out);
    EXPECT_EQ((std::vector<bool>{out->selected(a), out->selected(b), out->selected(c)}), m.selected);
  }
}

}  // namespace
}  // namespace torvo::scan
