// Helpers shared by fts_search_test.cc and fts_search_nodes_test.cc.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/fts_exec.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/query_error.h"

namespace torvo::scan {
namespace {

namespace qe = query::exec;
using index::BooleanQuery;
using index::BoostQuery;
using index::FtsQuery;
using index::FullTextSearchQuery;
using index::MatchQuery;
using index::Operator;
using index::PhraseQuery;

// Builds a small corpus, the tables stored from it and the queries to ask of them, and feeds
// hand-made batches to single plan nodes. make_docs draws the rows, docs keeps them in memory, and
// tables writes them out through docs_batch, so a scan's answer can be compared with the rows it
// came from. A row's id equals its position in docs(). For node tests, rows wraps id and score
// pairs in a BatchesExec, and run drains a node back into such pairs. It all sits in an unnamed
// namespace, so each including source file gets its own corpus, directory and tables.
constexpr int kRows = 400;         // four fragments of 100
constexpr int kIndexedRows = 300;  // the partly indexed table's index covers three

struct Doc {
  int64_t id;
  std::string body;
  std::string title;
  int64_t year;
};

// The random parts come from one generator with a fixed seed, so the same standard library gives
// the same rows on every run. An extra draw anywhere shifts the rows after it.
inline std::vector<Doc> make_docs() {
  std::mt19937 rng(43);
  std::vector<double> weights;
  // Falling weights make w0 thirty times as likely as w29, so queries can pick both common and
  // rare words.
  for (int i = 0; i < 30; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 20), title_len(1, 3), title_word(0, 9);
  std::vector<Doc> docs;
  for (int d = 0; d < kRows; ++d) {
    // Years repeat after 50 rows: id 73 gets 1970 + 23 = 1993.
    Doc doc{d, "", "", 1970 + d % 50};
    const int l = len(rng);
    // Counting from 0, words 4, 8, 12 and 16 follow a comma, so a tokenizer that split at spaces
    // alone would get terms with punctuation in them.
    for (int k = 0; k < l; ++k)
      doc.body += (k ? (k % 4 == 0 ? ", " : " ") : "") + ("w" + std::to_string(word(rng)));
    const int t = title_len(rng);
    for (int k = 0; k < t; ++k) {
      const int w = title_word(rng);
      // Capitals stay apart from lower case without an index's lower-casing.
      doc.title += (k ? " " : "") + std::string(w == 3 && d % 2 ? "T" : "t") + std::to_string(w);
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Built on first use and never freed, so references into it hold until the process ends.
inline const std::vector<Doc>& docs() {
  static const auto* d = new std::vector<Doc>(make_docs());
  return *d;
}

// Takes the half-open range: docs_batch(0, 300) and docs_batch(300, 400) meet without a gap or an
// overlap.
inline arrow::RecordBatch docs_batch(int from, int to) {
  std::vector<int64_t> ids, years;
  std::vector<std::string> bodies, titles;
  for (int i = from; i < to; ++i) {
    ids.push_back(docs()[i].id);
    bodies.push_back(docs()[i].body);
    titles.push_back(docs()[i].title);
    years.push_back(docs()[i].year);
  }
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("title", arrow::DataType::utf8(), true),
                                     arrow::Field("year", arrow::DataType::int64(), false)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(bodies),
               arrow::StringArray::from_values(titles), arrow::Int64Array::from_values(years)});
}

// One directory serves the tables below, so each needs a subdirectory name of its own.
inline io::testing::TempDir& root() {
  static io::testing::TempDir dir;
  return dir;
}

// Stemming, stop words and folding are turned off to keep the index's terms close to the words as
// written. Positions are kept by default because cases() holds phrase queries. Use the returned
// dataset from here on: it is the builder's after execute(), not the ds passed in.
inline std::shared_ptr<Dataset> with_index(std::shared_ptr<Dataset> ds, const std::string& column,
                                           bool positions = true) {
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json = fmt::format(
      R"({{"with_position": {}, "stem": false, "remove_stop_words": false, "ascii_folding": false}})",
      positions ? "true" : "false");
  CreateIndexBuilder builder(ds, {column}, IndexType::kInverted, params);
  auto entry = builder.execute();
  EXPECT_TRUE(entry) << entry.error().to_string();
  return builder.dataset;
}

// Offsets count within a fragment, so with 100 rows in each the deleted ids are 1, 2, 3, 304 and
// 305. The second call starts from the first one's result, so the returned dataset lacks all five.
inline std::shared_ptr<Dataset> delete_some(std::shared_ptr<Dataset> ds) {
  auto first = testing::delete_offsets(ds, 0, {1, 2, 3});
  EXPECT_TRUE(first) << first.error().to_string();
  auto last = testing::delete_offsets(*first, 3, {4, 5});
  EXPECT_TRUE(last) << last.error().to_string();
  return *last;
}

struct Tables {
  std::shared_ptr<Dataset> full;     // every row indexed, nothing deleted
  std::shared_ptr<Dataset> indexed;  // every row indexed, kDeleted deleted
  std::shared_ptr<Dataset>
      appended;  // the last fragment appended after the index, kDeleted deleted
};

inline const Tables& tables() {
  static const Tables* t = [] {
    auto* out = new Tables;
    auto full = testing::create_table((root().path() / "full").string(), {docs_batch(0, kRows)},
                                      100, Session::make_default());
    EXPECT_TRUE(full) << full.error().to_string();
    out->full = with_index(*full, "body");
    // The deletions go into the dataset that delete_some returns; out->full goes on serving every
    // row.
    out->indexed = delete_some(out->full);
    auto part = testing::create_table((root().path() / "part").string(),
                                      {docs_batch(0, kIndexedRows)}, 100, Session::make_default());
    EXPECT_TRUE(part);
    // The index exists before the append, so rows 300 to 399 lie outside it. Deleting last removes
    // rows from both an indexed fragment and the appended one.
    auto appended =
        testing::append_table(with_index(*part, "body"), {docs_batch(kIndexedRows, kRows)}, 100);
    EXPECT_TRUE(appended) << appended.error().to_string();
    out->appended = delete_some(*appended);
    return out;
  }();
  return *t;
}

inline MatchQuery match(std::string terms, Operator op = Operator::kOr,
                        std::string column = "body") {
  MatchQuery m = MatchQuery::from_text(std::move(terms), std::move(column));
  m.op = op;
  return m;
}

inline FtsQuery boolean(std::vector<FtsQuery> must, std::vector<FtsQuery> should,
                        std::vector<FtsQuery> must_not) {
  BooleanQuery b;
  b.must = std::move(must);
  b.should = std::move(should);
  b.must_not = std::move(must_not);
  return FtsQuery(std::move(b));
}

// One query in two forms: fts5 is the SQLite FTS5 expression that selects the same rows. It covers
// which rows match, not their scores.
struct Case {
  std::string name;
  FtsQuery query;
  std::string fts5;
};

// Clauses that change only the score are left out of the FTS5 text: w9 beside a must clause, and
// w1 as the second part of the boost. Without a must clause a row needs one of the should words,
// hence (w6 OR w11).
inline std::vector<Case> cases() {
  return {
      {"or", match("w3 w17"), "w3 OR w17"},
      {"and", match("w2 w5", Operator::kAnd), "w2 AND w5"},
      {"phrase", PhraseQuery{"body", "w0 w1", 0}, "\"w0 w1\""},
      {"must should must_not", boolean({match("w2")}, {match("w9")}, {match("w4")}), "w2 NOT w4"},
      {"should must_not", boolean({}, {match("w6"), match("w11")}, {match("w0")}),
       "(w6 OR w11) NOT w0"},
      {"two musts", boolean({match("w3"), match("w5")}, {}, {}), "w3 AND w5"},
      {"must phrase", boolean({PhraseQuery{"body", "w1 w2", 0}}, {}, {match("w7")}),
       "\"w1 w2\" NOT w7"},
      {"boost", BoostQuery{match("w7"), match("w1"), 0.5f}, "w7"},
  };
}

// ---- the nodes on hand-made inputs ----

// Yields its batches, then (when set) an error; counts the polls of its streams in `polls`.
class BatchesExec final : public qe::ExecBase {
 public:
  // The base class is initialized before the members, so schema is still whole when the plan
  // properties copy it; only the last initializer moves it away.
  BatchesExec(std::vector<arrow::RecordBatch> batches, bool fail,
              arrow::SchemaRef schema = fts_result_schema())
      : ExecBase(qe::PlanProperties(qe::EquivalenceProperties(schema),
                                    qe::Partitioning::round_robin_batch(1),
                                    qe::EmissionType::kIncremental, qe::Boundedness::kBounded)),
        batches_(std::move(batches)),
        fail_(fail),
        schema_(std::move(schema)) {}
  std::string fmt_as(qe::DisplayFormatType) const override { return "Batches"; }
  std::string_view name() const override { return "BatchesExec"; }
  std::vector<qe::ExecutionPlanRef> children() const override { return {}; }
  // The given children are ignored, as this node is a leaf. The copy starts a counter of its own,
  // so polls of the copy don't show in the original's.
  query::Result<qe::ExecutionPlanRef> with_new_children(
      std::vector<qe::ExecutionPlanRef>) const override {
    return std::make_shared<BatchesExec>(batches_, fail_, schema_);
  }
  query::Result<qe::SendableRecordBatchStream> execute(int,
                                                       const qe::TaskContextRef&) const override {
    // Each stream has its own position, so executing the node again replays it from the first
    // batch. The position is held by pointer because the lambda can't change its own captures.
    auto pos = std::make_shared<size_t>(0);
    return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
        schema_,
        [batches = batches_, fail = fail_, pos,
         polls = polls]() -> query::Result<std::optional<arrow::RecordBatch>> {
          // Polls that return the end or the error count too: draining two batches without a
          // failure takes three.
          ++*polls;
          if (*pos < batches.size()) return batches[(*pos)++];
          // The error comes once. Stepping past the end makes both tests fail on the next poll,
          // which then reports the end of the stream.
          if (fail && *pos == batches.size()) {
            ++*pos;
            return std::unexpected(query::QueryError::execution("child failed"));
          }
          return std::nullopt;
        }));
  }

  // Shared with the streams, so a test can read the count while a stream runs or after it is gone.
  std::shared_ptr<int> polls = std::make_shared<int>(0);

 private:
  std::vector<arrow::RecordBatch> batches_;
  bool fail_;
  arrow::SchemaRef schema_;
};

inline qe::ExecutionPlanRef rows(std::vector<std::pair<uint64_t, float>> r, bool fail = false) {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  for (const auto& [id, s] : r) {
    ids.push_back(id);
    scores.push_back(s);
  }
  // Split in two batches so that nodes read more than one.
  std::vector<arrow::RecordBatch> batches;
  // Five rows give batches of two and three. One row gives an empty batch and then the row, and no
  // rows give two empty batches, so nodes meet empty input too.
  const size_t half = ids.size() / 2;
  for (auto [from, to] : {std::pair{size_t{0}, half}, std::pair{half, ids.size()}}) {
    batches.push_back(*arrow::RecordBatch::make(
        fts_result_schema(), {arrow::UInt64Array::from_values(
                                  std::vector<uint64_t>(ids.begin() + from, ids.begin() + to)),
                              arrow::Float32Array::from_values(std::vector<float>(
                                  scores.begin() + from, scores.begin() + to))}));
  }
  return std::make_shared<BatchesExec>(std::move(batches), fail);
}

using Pairs = std::vector<std::pair<uint64_t, float>>;

// The node's batches: exactly one on success.
inline Result<Pairs> run(const qe::ExecutionPlanRef& node) {
  auto batches = qe::collect(node, qe::TaskContext::make_default());
  if (!batches) return fail(sql::from_query_error(batches.error()));
  // An empty answer has to arrive as one batch with no rows; a stream without batches is an error
  // here.
  if (batches->size() != 1) return fail(TorvoError::internal("expected exactly one batch"));
  Pairs out;
  const auto& b = batches->front();
  for (int64_t i = 0; i < b.num_rows(); ++i) {
    out.emplace_back(b.column(0)->as<arrow::UInt64Array>().value(i),
                     b.column(1)->as<arrow::Float32Array>().value(i));
  }
  return out;
}

}  // namespace
}  // namespace torvo::scan
