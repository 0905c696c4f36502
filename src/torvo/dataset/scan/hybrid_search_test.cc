// Searches restricted by a search of the other kind: a nearest-neighbour scan whose rows a
// full-text query chooses (before the search) or filters (after it), and a full-text scan whose
// rows a nearest-neighbour query chooses or ranks. Every combination runs on a table with both
// indexes, one whose last fragment was appended after them, and one without any index, against
// brute force over the same rows; then the refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/arrow/builder.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/scan/fts_search.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/io/test_util.h"

namespace torvo::scan {
namespace {

using index::BooleanQuery;
using index::FtsQuery;
using index::FullTextSearchQuery;
using index::MatchQuery;
using index::PhraseQuery;

// Checks scans that combine a nearest-neighbour search with a full-text search by working out the
// expected rows in plain C++. make_docs draws the rows, tables stores them once in four layouts,
// and tokens, l2 and nearest_of compute answers straight from docs(). run turns a scan's batch
// into ids with one value column, which the tests compare with those answers or with the text
// search run alone. Ids must equal positions in docs(), since the brute force looks rows up by id.
// The tests share the tables, so none of them may change one.
constexpr int kRows = 400;  // four fragments of 100
// Drawing the vectors, packing them into the column and measuring distances all rely on this one
// length.
constexpr int kDim = 8;

struct Doc {
  int64_t id;
  std::string body;
  std::vector<float> vec;
};

// The fixed seed keeps the rows the same from run to run with one standard library. The tests lean
// on that: their probes, word choices and least row counts suit these rows, so a changed draw here
// can break them.
std::vector<Doc> make_docs() {
  std::mt19937 rng(4343);
  std::vector<double> weights;
  // The weights make w0 twenty times as likely as w19, which is why w19 serves as the rare word.
  for (int i = 0; i < 20; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 12);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<Doc> docs;
  for (int d = 0; d < kRows; ++d) {
    Doc doc{d, "", {}};
    const int l = len(rng);
    // Counting from 0, words 3, 6 and 9 follow a comma, so both the index and the brute-force
    // tokenizer have punctuation to drop.
    for (int k = 0; k < l; ++k) doc.body += (k ? (k % 3 == 0 ? ", " : " ") : "") + ("w" + std::to_string(word(rng)));
    // The vector is drawn after the body from the same generator, so a change to the text changes
    // the vectors as well.
    for (int i = 0; i < kDim; ++i) doc.vec.push_back(noise(rng));
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Kept for the whole process, so the references that probe() hands out stay valid.
const std::vector<Doc>& docs() {
  static const auto* d = new std::vector<Doc>(make_docs());
  return *d;
}

// Covers rows from up to but not including to. The column order matters: one test renames the
// vector column by its position, 2.
arrow::RecordBatch docs_batch(int from, int to) {
  std::vector<int64_t> ids;
  std::vector<std::string> bodies;
  std::vector<float> vec;
  for (int i = from; i < to; ++i) {
    ids.push_back(docs()[i].id);
    bodies.push_back(docs()[i].body);
    // A fixed-size list column stores its values end to end: row i of the batch owns the values
    // from i * kDim up to (i + 1) * kDim.
    vec.insert(vec.end(), docs()[i].vec.begin(), docs()[i].vec.end());
  }
  auto vectors = *arrow::FixedSizeListArray::make(
      arrow::Field("item", arrow::DataType::float32(), true), kDim,
      arrow::Float32Array::from_values(vec));
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(bodies),
               vectors});
}

io::testing::TempDir& root() {
  static io::testing::TempDir dir;
  return dir;
}

// The vector index is built on builder.dataset, which already has the text index. Starting from ds
// again would give a dataset without it.
std::shared_ptr<Dataset> with_indexes(std::shared_ptr<Dataset> ds) {
  auto params = std::make_shared<InvertedIndexParameters>();
  params->params_json =
      R"({"with_position": true, "stem": false, "remove_stop_words": false, "ascii_folding": false})";
  CreateIndexBuilder builder(ds, {"body"}, IndexType::kInverted, params);
  auto entry = builder.execute();
  EXPECT_TRUE(entry) << entry.error().to_string();
  testing::VectorIndexSpec spec;
  // The flat kind keeps whole vectors instead of compressed codes, so distances from the index can
  // be compared with brute force.
  spec.type = "IVF_FLAT";
  // vector_query asks for this many probes; raise both together, or searches may skip partitions
  // and miss true neighbours.
  spec.num_partitions = 4;
  auto indexed = testing::create_vector_index(builder.dataset, "vec", "vec_idx", spec);
  EXPECT_TRUE(indexed) << indexed.error().to_string();
  return *indexed;
}

// One stored layout of the same 400 rows. The brute force reads docs(), which still holds deleted
// rows, so deleted must list their ids exactly.
struct Table {
  std::string name;
  std::shared_ptr<Dataset> ds;
  bool indexed;                // phrase queries need the full-text index
  std::set<int64_t> deleted{};
};

// Built once, on first use, and shared by the tests. The first entry must stay the one with both
// indexes over all its rows, because several tests take tables().front() and expect index nodes in
// its plans.
const std::vector<Table>& tables() {
  static const auto* t = [] {
    auto* out = new std::vector<Table>;
    auto whole = testing::create_table((root().path() / "whole").string(), {docs_batch(0, kRows)},
                                       100, Session::make_default());
    EXPECT_TRUE(whole) << whole.error().to_string();
    out->push_back({"both indexes", with_indexes(*whole), true});
    auto part = testing::create_table((root().path() / "part").string(), {docs_batch(0, 300)}, 100,
                                      Session::make_default());
    EXPECT_TRUE(part) << part.error().to_string();
    // The append follows both index builds, so rows 300 to 399 are in neither index and a search
    // has to read them another way.
    auto appended = testing::append_table(with_indexes(*part), {docs_batch(300, kRows)}, 100);
    EXPECT_TRUE(appended) << appended.error().to_string();
    out->push_back({"last fragment appended after the indexes", *appended, true});
    // The probes' own rows, each the nearest to its probe, deleted in indexed and appended
    // fragments.
    auto deleted = testing::delete_offsets(*appended, 0, {17, 99});
    EXPECT_TRUE(deleted) << deleted.error().to_string();
    // Each deletion starts from the previous result, so the last dataset lacks all four rows.
    // Offset 50 of fragment 2 is id 250.
    deleted = testing::delete_offsets(*deleted, 2, {50});
    EXPECT_TRUE(deleted) << deleted.error().to_string();
    // Offset 21 of fragment 3 is id 321, a row outside both indexes.
    deleted = testing::delete_offsets(*deleted, 3, {21});
    EXPECT_TRUE(deleted) << deleted.error().to_string();
    // These ids are the offsets above plus 100 for each earlier fragment. A mismatch would make
    // the brute force expect rows that are gone.
    out->push_back({"appended, with deleted rows", *deleted, true, {17, 99, 250, 321}});
    auto plain = testing::create_table((root().path() / "plain").string(), {docs_batch(0, kRows)},
                                       100, Session::make_default());
    EXPECT_TRUE(plain) << plain.error().to_string();
    // With no index here, phrase queries are left out, and the other searches have to read the
    // rows themselves.
    out->push_back({"no index", *plain, false});
    return out;
  }();
  return *t;
}

// ---- brute force ----

std::set<std::string> tokens(const std::string& text) {
  std::set<std::string> out;
  std::string cur;
  // The added space ends the last word, which would otherwise be lost. The text "w3, w11" gives w3
  // and w11, and a repeated word is kept once.
  for (char c : text + " ") {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += c;
    } else if (!cur.empty()) {
      out.insert(cur);
      cur.clear();
    }
  }
  return out;
}

// Whole tokens are compared, so w1 doesn't match a body that holds only w11.
bool holds_any(int64_t id, const std::vector<std::string>& words) {
  const auto t = tokens(docs()[id].body);
  return std::any_of(words.begin(), words.end(), [&](const auto& w) { return t.contains(w); });
}

// The scan filter of the cases, and the same test in C++.
constexpr const char* kFilter = "id % 3 != 0";
// Must agree with kFilter. Of the probes' own rows, 17 and 250 pass, while 99 and 321 are
// multiples of 3 and don't.
bool passes(int64_t id) { return id % 3 != 0; }

// The sum is left without a square root. That doesn't change the order, and the order is all the
// tests take from it; they never compare it with a returned _distance.
double l2(int64_t id, const std::vector<float>& q) {
  double sum = 0;
  for (int i = 0; i < kDim; ++i) {
    const double d = double{docs()[id].vec[i]} - q[i];
    sum += d * d;
  }
  return sum;
}

// The k nearest of `ids` to `q`, nearest first.
std::vector<int64_t> nearest_of(std::vector<int64_t> ids, const std::vector<float>& q, size_t k) {
  // Equal distances are settled by the smaller id, which makes the expected order definite.
  std::sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) {
    const double da = l2(a, q), db = l2(b, q);
    return da != db ? da < db : a < b;
  });
  // With fewer than k ids, all of them are returned, as a search over too few rows would do.
  if (ids.size() > k) ids.resize(k);
  return ids;
}

// The table's live rows that `keep` keeps.
std::vector<int64_t> all_ids(const Table& table, const std::function<bool(int64_t)>& keep) {
  std::vector<int64_t> out;
  // Ids come out in ascending order. Every id below kRows is considered, so this fits only tables
  // that hold the whole corpus.
  for (int64_t id = 0; id < kRows; ++id) {
    if (!table.deleted.contains(id) && keep(id)) out.push_back(id);
  }
  return out;
}

// ---- scans ----

struct Hit {
  int64_t id;
  float value;  // _distance or _score
};

// Hits stay in the order the scan returned them, which the tests check along with the rows. The
// schema is kept so that column names and positions can be checked too.
struct Answer {
  std::vector<Hit> hits;
  arrow::SchemaRef schema;
  std::vector<int64_t> ids() const {
    std::vector<int64_t> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }
};

// The caller names the Float32 column to read, _distance or _score. Every request has to output
// id, because rows are recognised by it.
Result<Answer> run(const std::shared_ptr<Dataset>& ds, const ScanRequest& req,
                   const std::string& value) {
  TRY_ASSIGN(auto batch, scan_all(ds, req));
  Answer out;
  out.schema = batch.schema();
  // A missing column becomes an error the test can print, where reading it would dereference a
  // null pointer.
  if (!batch.column_by_name("id") || !batch.column_by_name(value)) {
    return fail(TorvoError::internal("the scan's output lacks id or " + value));
  }
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  const auto& values = batch.column_by_name(value)->as<arrow::Float32Array>();
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.hits.push_back({ids.value(i), values.value(i)});
  return out;
}

Query vector_query(const Dataset& ds, const std::vector<float>& q, size_t k) {
  // set_vector_query writes into a request, so a throwaway one receives the query. The caller can
  // then place the copy in nearest or in query_filter.
  ScanRequest scratch;
  auto set = set_vector_query(scratch, ds, "vec", arrow::Float32Array::from_values(q), k);
  EXPECT_TRUE(set) << set.error().to_string();
  scratch.nearest->minimum_nprobes = 4;  // every partition: the index answers exactly
  return *scratch.nearest;
}

// The limit belongs to the text search itself and is apart from the scan's own limit. Without one,
// every matching row is found.
FullTextSearchQuery text_query(FtsQuery q, std::optional<int64_t> limit = std::nullopt) {
  return FullTextSearchQuery{std::move(q), limit, std::nullopt};
}

MatchQuery match(const std::string& terms) { return MatchQuery::from_text(terms, "body"); }

// Rows need the must word; the should word only raises the score of those that hold it.
FtsQuery must_should(const std::string& must, const std::string& should) {
  BooleanQuery b;
  b.must.push_back(FtsQuery(match(must)));
  b.should.push_back(FtsQuery(match(should)));
  return FtsQuery(std::move(b));
}

// The full-text scan alone (checked against FTS5 elsewhere): id -> score, best first.
std::vector<Hit> text_search(const std::shared_ptr<Dataset>& ds, const FullTextSearchQuery& q,
                             bool filtered) {
  ScanRequest req;
  req.columns = {"id"};
  req.full_text_query = q;
  if (filtered) {
    req.filter = kFilter;
    req.prefilter = true;
  }
  auto got = run(ds, req, "_score");
  EXPECT_TRUE(got) << got.error().to_string();
  // A failed search has already been recorded above. The empty list then stops the callers at
  // their own checks for hits.
  return got ? got->hits : std::vector<Hit>{};
}

// Equal neighbours are allowed, and an answer with fewer than two hits passes trivially.
void expect_ascending(const Answer& a) {
  for (size_t i = 1; i < a.hits.size(); ++i) EXPECT_LE(a.hits[i - 1].value, a.hits[i].value);
}
void expect_descending(const Answer& a) {
  for (size_t i = 1; i < a.hits.size(); ++i) EXPECT_GE(a.hits[i - 1].value, a.hits[i].value);
}

// The row's own vector, so that row is at distance 0 and comes first wherever it is a candidate.
// It still works as a probe in a table where the row is deleted.
const std::vector<float>& probe(int row) { return docs()[row].vec; }

// A nearest-neighbour scan whose rows a full-text query chooses: the k nearest of the rows the
// full-text search finds among those passing the filter (its own limit kept), through the
// exact distances. Queries of every kind.
TEST(HybridSearch, FullTextQueryChoosesTheRowsOfANearestSearch) {
  // needs_index marks queries that can't run on the table without an index.
  struct Case {
    std::string name;
    FullTextSearchQuery query;
    bool needs_index;
  };
  const std::vector<Case> cases = {
      {"match Or", text_query(match("w3 w11")), false},
      {"match of a rare word", text_query(match("w19")), false},
      {"match limited to its 15 best", text_query(match("w2 w7"), 15), false},
      {"boolean", text_query(must_should("w1", "w4")), false},
      {"phrase", text_query(FtsQuery(PhraseQuery{"body", "w0 w1", 0})), true},
  };
  for (const auto& table : tables()) {
    for (const auto& c : cases) {
      // Only the phrase on the "no index" table is skipped; the other four queries run on all four
      // tables.
      if (c.needs_index && !table.indexed) continue;
      for (bool filtered : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, filter {}", table.name, c.name, filtered));
        const auto q = probe(17);
        ScanRequest req;
        req.columns = {"id"};
        req.nearest = vector_query(*table.ds, q, 10);
        req.query_filter = c.query;
        // This makes the text query choose the candidates. Without it the nearest search would run
        // first and the query would thin out its ten rows.
        req.prefilter = true;
        if (filtered) req.filter = kFilter;
        auto got = run(table.ds, req, "_distance");
        ASSERT_TRUE(got) << got.error().to_string();
        std::vector<int64_t> found;
        std::map<int64_t, float> score_of;
        // The same text search runs alone, with the same filter and limit, to give the candidates.
        // For the limited query the ten nearest come from its 15 best rows, not from every match.
        for (const auto& h : text_search(table.ds, c.query, filtered)) {
          found.push_back(h.id);
          score_of[h.id] = h.value;
        }
        // Two empty answers would agree and prove nothing.
        ASSERT_FALSE(found.empty());
        // The ids are compared as a list, so a right set of rows in the wrong order fails.
        EXPECT_EQ(got->ids(), nearest_of(found, q, 10));
        expect_ascending(*got);
        // Asked for, each row's full-text score comes along.
        req.columns = {"id", "_score"};
        // The second run changes only the output columns, so it must return the same rows in the
        // same order.
        auto scored = run(table.ds, req, "_score");
        ASSERT_TRUE(scored) << scored.error().to_string();
        EXPECT_EQ(scored->ids(), got->ids());
        for (const auto& h : scored->hits) EXPECT_FLOAT_EQ(h.value, score_of[h.id]) << h.id;
        // Brute force knows which rows match but not their scores, so it can't tell which rows a
        // limit keeps. Limited matches and the other query kinds are checked only against the text
        // search above.
        if (const auto* m = std::get_if<MatchQuery>(&c.query.query.node()); m && !c.query.limit) {
          // The same rows by brute force: the query's one or two words.
          const size_t space = m->terms.find(' ');
          // "w3 w11" splits at its space into w3 and w11, and "w19" stays whole. A third word
          // would end up inside the second.
          const std::vector<std::string> words =
              space == std::string::npos
                  ? std::vector<std::string>{m->terms}
                  : std::vector<std::string>{m->terms.substr(0, space), m->terms.substr(space + 1)};
          // A match query joins its words with Or by default, so holding any one of them is
          // enough.
          EXPECT_EQ(got->ids(), nearest_of(all_ids(table, [&](int64_t id) {
                                             return holds_any(id, words) && (!filtered || passes(id));
                                           }),
                                           q, 10));
        }
      }
    }
  }
}

// The columns each take of a plan fetches (shown in parentheses).
std::vector<std::set<std::string>> fetched_by_takes(const std::string& plan) {
  std::vector<std::set<std::string>> out;
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);) {
    // Reads the text that display_plan prints, so it depends on that wording. Lines of other nodes
    // are skipped.
    if (line.find("Take: columns=") == std::string::npos) continue;
    std::set<std::string> columns;
    for (size_t at = line.find('('); at != std::string::npos; at = line.find('(', at + 1)) {
      // Takes the text between the brackets: for columns=id, (body), (vec) the set is body and
      // vec, and id is left out as it was already there.
      columns.insert(line.substr(at + 1, line.find(')', at) - at - 1));
    }
    out.push_back(std::move(columns));
  }
  return out;
}

// Without prefilter the first search runs over every row, then the other query and the filter
// keep some of its rows, nearest first: a match query keeps those of the k nearest that hold one
// of its words; a nearest query keeps the k nearest of the rows the full-text search finds. The
// filter node adds no column, and the scan's limit cuts the answer, not the search. What the
// query filter, the filter and an ordering read is taken once, for the search's rows, before
// either filter runs.
TEST(HybridSearch, PostfiltersKeepSomeRowsOfTheFirstSearch) {
  // Both directions share one test body. The words, the probe and k are picked so that at_least
  // holds for every table, with and without the filter.
  struct Case {
    std::string name;
    bool nearest_first;  // a nearest search filtered by a match query; else the other way round
    int probe;
    size_t k;
    std::vector<std::string> words;
    std::vector<std::string> columns;
    std::string added;  // the column the search adds to those asked for
    size_t at_least;    // rows the answer holds at least
    std::string read;   // the column the query filter reads
  };
  const std::vector<Case> cases = {
      {"match query after a nearest search", true, 250, 40, {"w0", "w5"}, {"id", "body"},
       "_distance", 4, "body"},
      {"nearest query after a full-text search", false, 321, 12, {"w6", "w8"},
       {"id", "_distance"}, "_score", 5, "vec"},
  };
  for (const auto& table : tables()) {
    for (const auto& c : cases) {
      for (bool filtered : {false, true}) {
        for (bool ordered : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, {}, filter {}, by descending id {}", table.name, c.name,
                                   filtered, ordered));
          const auto q = probe(c.probe);
          const auto text = text_query(match(c.words[0] + " " + c.words[1]));
          // The brute-force twin of the match query built just above; both read the same two
          // words.
          auto holds = [&](int64_t id) { return holds_any(id, c.words); };
          ScanRequest req;
          req.columns = c.columns;
          // Whichever query sits in nearest or full_text_query runs first, and the one in
          // query_filter then works on its rows.
          if (c.nearest_first) {
            req.nearest = vector_query(*table.ds, q, c.k);
            req.query_filter = text;
          } else {
            req.full_text_query = text;
            req.query_filter = vector_query(*table.ds, q, c.k);
          }
          if (filtered) req.filter = kFilter;
          // Sorts by id, largest first, as the trace text says. This replaces the order by
          // distance.
          if (ordered) req.ordering = {{"id", false, false}};
          auto got = run(table.ds, req, "_distance");
          ASSERT_TRUE(got) << got.error().to_string();
          std::vector<int64_t> want;
          // When the nearest search goes first, it ranks every live row and the words are tested
          // afterwards. When the text search goes first, only rows holding a word are ranked.
          const auto ranked = c.nearest_first ? all_ids(table, [](int64_t) { return true; })
                                              : all_ids(table, holds);
          for (int64_t id : nearest_of(ranked, q, c.k)) {
            // The filter is tested after the cut to k, so rows it drops aren't replaced by farther
            // ones.
            if ((!c.nearest_first || holds(id)) && (!filtered || passes(id))) want.push_back(id);
          }
          // at_least must not go below 4, because the window check below reads up to the fourth
          // expected row.
          ASSERT_GE(want.size(), c.at_least);
          if (c.nearest_first) {
            // Fewer than k rows show that the words were applied after the search. Applied before
            // it, they would have left the search free to fill up to k.
            EXPECT_LT(want.size(), c.k);
          }
          if (ordered) {
            // Sorting through reverse iterators gives descending order.
            std::sort(want.rbegin(), want.rend());
          } else {
            expect_ascending(*got);
          }
          EXPECT_EQ(got->ids(), want);
          // The search adds exactly one column to those asked for, and it comes last. Anything the
          // filters had to read must not show up in the output.
          ASSERT_EQ(got->schema->fields().size(), c.columns.size() + 1);
          EXPECT_EQ(got->schema->fields().back().name(), c.added);

          // One take fetches all that the filters and the ordering read.
          std::set<std::string> read{c.read};
          // Both kFilter and the ordering read id, so either one adds it to what the take has to
          // fetch.
          if (filtered || ordered) read.insert("id");
          auto plan = plan_scan(table.ds, req);
          ASSERT_TRUE(plan) << plan.error().to_string();
          const std::string shown =
              query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
          int takes = 0;
          for (const auto& columns : fetched_by_takes(shown)) {
            // Takes that fetch none of these columns are passed over, since other output columns
            // may be fetched later.
            if (std::ranges::none_of(read, [&](const auto& n) { return columns.contains(n); })) {
              continue;
            }
            ++takes;
            // A take that fetches one of the columns has to fetch them all.
            for (const auto& name : read) EXPECT_TRUE(columns.contains(name)) << name << "\n" << shown;
          }
          // Together with the check above, this means the filters' columns come in one fetch and
          // not again further up the plan.
          EXPECT_EQ(takes, 1) << shown;

          req.limit = 3;
          // With limit 3 and offset 1 the answer is the expected rows at positions 1, 2 and 3. A
          // limit passed down to the search would change k and with it the rows.
          req.offset = 1;
          auto window = run(table.ds, req, "_distance");
          ASSERT_TRUE(window) << window.error().to_string();
          EXPECT_EQ(window->ids(), std::vector<int64_t>(want.begin() + 1, want.begin() + 4));
        }
      }
    }
  }
}

// A full-text scan whose rows a nearest search chooses. A match query scores the candidates flat;
// any other query is the whole search joined with them by _rowid, its scores unchanged.
TEST(HybridSearch, NearestQueryChoosesTheRowsOfAFullTextSearch) {
  for (const auto& table : tables()) {
    for (bool filtered : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, filter {}", table.name, filtered));
      const auto q = probe(99);
      // The candidates are found before any word is tested: the 60 nearest live rows that pass the
      // filter.
      const auto candidates =
          nearest_of(all_ids(table, [&](int64_t id) { return !filtered || passes(id); }), q, 60);
      const std::set<int64_t> chosen(candidates.begin(), candidates.end());
      auto request = [&](FullTextSearchQuery text) {
        ScanRequest req;
        req.columns = {"id"};
        // The join works on _rowid as well, so asking for it in the output checks that the column
        // isn't returned twice.
        req.with_row_id = true;
        req.full_text_query = std::move(text);
        req.query_filter = vector_query(*table.ds, q, 60);
        req.prefilter = true;
        if (filtered) req.filter = kFilter;
        return req;
      };

      // A match query: the candidates holding a word, best first.
      auto matched = run(table.ds, request(text_query(match("w2 w9"))), "_score");
      ASSERT_TRUE(matched) << matched.error().to_string();
      std::set<int64_t> want;
      for (int64_t id : candidates) {
        // Only candidates count here. A row that holds a word but lies beyond the 60 nearest must
        // stay out.
        if (holds_any(id, {"w2", "w9"})) want.insert(id);
      }
      ASSERT_FALSE(want.empty());
      auto ids = matched->ids();
      EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), want);
      // The set comparison hides repeated ids; the count reveals them.
      EXPECT_EQ(ids.size(), want.size());
      expect_descending(*matched);
      // Each row holds at least one of the words, so a score of zero would mean it wasn't scored
      // for its match.
      for (const auto& h : matched->hits) EXPECT_GT(h.value, 0.0f);
      // Its limit keeps the best of them.
      auto best = run(table.ds, request(text_query(match("w2 w9"), 4)), "_score");
      ASSERT_TRUE(best) << best.error().to_string();
      ASSERT_EQ(best->hits.size(), 4u);
      // Scores are compared instead of ids because rows with equal scores may come in either order
      // at the cut.
      for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(best->hits[i].value, matched->hits[i].value);

      // A boolean query (and a phrase with an index): the search's own rows and scores.
      std::vector<FullTextSearchQuery> others = {text_query(must_should("w1", "w3"))};
      // The phrase joins the list only where the table has a text index.
      if (table.indexed) others.push_back(text_query(FtsQuery(PhraseQuery{"body", "w0 w1", 0})));
      for (const auto& other : others) {
        auto joined = run(table.ds, request(other), "_score");
        ASSERT_TRUE(joined) << joined.error().to_string();
        std::vector<Hit> expected;
        // The search runs unfiltered over the whole table because kFilter has already acted in
        // choosing the candidates. Its hits come best first, and the loop keeps that order.
        for (const auto& h : text_search(table.ds, other, false)) {
          if (chosen.contains(h.id)) expected.push_back(h);
        }
        ASSERT_FALSE(expected.empty());
        // Sizes are checked first so that the loop below can index both lists.
        ASSERT_EQ(joined->hits.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
          // Row and score are compared position by position: the join must neither reorder the
          // search's hits nor change their scores.
          EXPECT_EQ(joined->hits[i].id, expected[i].id) << i;
          EXPECT_FLOAT_EQ(joined->hits[i].value, expected[i].value) << i;
        }
        int row_ids = 0;
        for (const auto& f : joined->schema->fields()) row_ids += f.name() == "_rowid";
        // A join brings _rowid in from both sides, and only one may reach the output.
        EXPECT_EQ(row_ids, 1);
        EXPECT_EQ(joined->schema->fields().back().name(), "_rowid");
        // The scan's limit takes the best candidates, not the best of the whole search.
        auto limited = request(other);
        limited.limit = 3;
        auto first = run(table.ds, limited, "_score");
        ASSERT_TRUE(first) << first.error().to_string();
        // If the limit cut the text search before the join, its three best rows might not be
        // candidates at all and the answer would come up short.
        ASSERT_EQ(first->hits.size(), std::min<size_t>(3, expected.size()));
        for (size_t i = 0; i < first->hits.size(); ++i) EXPECT_EQ(first->hits[i].id, expected[i].id);
      }
    }
  }
}

// Which searches and nodes each combination plans on the fully indexed table.
TEST(HybridSearch, PlansOfEachCombination) {
  // This table has no rows outside its indexes, so a flat node in a plan comes from the
  // combination of queries and not from an unindexed fragment.
  const auto& ds = tables().front().ds;
  const Query vq = vector_query(*ds, probe(5), 10);
  const auto tq = text_query(match("w1"));
  const auto phrase = text_query(FtsQuery(PhraseQuery{"body", "w0 w1", 0}));
  struct Case {
    std::string name;
    std::function<void(ScanRequest&)> set;
    // Pieces of text the printed plan must contain, and pieces it must not.
    std::vector<std::string> shown, absent;
  };
  const std::vector<Case> cases = {
      {"nearest, prefilter, full-text query filter",
       [&](ScanRequest& r) {
         // The text index supplies the rows and their distances are computed directly, so the
         // vector index isn't searched.
         r.nearest = vq;
         r.query_filter = tq;
         r.prefilter = true;
         r.filter = kFilter;
       },
       {" MatchQueryExec: MatchQuery: column=body, query=w1", "KNNVectorDistance"},
       {"ANNSubIndex", "FlatMatchFilter"}},
      {"nearest, postfilter, full-text query filter",
       [&](ScanRequest& r) {
         // Without prefilter the vector index is searched first. The match then only tests the
         // rows found, without a search of the text index.
         r.nearest = vq;
         r.query_filter = tq;
         r.filter = kFilter;
       },
       {"ANNSubIndex", "FlatMatchFilter: column=body, query=w1", "TorvoFilter"},
       {" MatchQueryExec:"}},
      {"full text, prefilter, vector query filter, match query",
       [&](ScanRequest& r) {
         // A match query can be scored on the candidates alone, so no join and no search of the
         // text index are needed.
         r.full_text_query = tq;
         r.query_filter = vq;
         r.prefilter = true;
       },
       {"ANNSubIndex", "FlatMatchQuery: column=body, query=w1"},
       {"HashJoin", " MatchQueryExec:"}},
      {"full text, prefilter, vector query filter, phrase query",
       [&](ScanRequest& r) {
         // A phrase isn't scored flat: its whole search runs and is joined with the candidates.
         r.full_text_query = phrase;
         r.query_filter = vq;
         r.prefilter = true;
       },
       {"ANNSubIndex", "HashJoin", "PhraseQuery: column=body"},
       {"FlatMatchQuery"}},
      {"full text, postfilter, vector query filter",
       [&](ScanRequest& r) {
         // The text search goes first and distances are computed only for its rows, so neither the
         // vector index nor a join appears.
         r.full_text_query = tq;
         r.query_filter = vq;
       },
       {" MatchQueryExec: MatchQuery: column=body, query=w1", "KNNVectorDistance"},
       {"ANNSubIndex", "HashJoin"}},
      // A filter may name the search's own column beside a query filter, as it may without one.
      {"nearest, full-text query filter, a filter on the distance",
       [&](ScanRequest& r) {
         r.nearest = vq;
         r.query_filter = tq;
         // The bound is far above any distance in this data, so the term drops nothing; what
         // counts is that it plans and shows up in the plan.
         r.filter = "_distance < 100000.0";
       },
       {"ANNSubIndex", "FlatMatchFilter: column=body, query=w1", "< Float32(100000)"},
       {}},
      {"nearest, prefilter, full-text query filter, a filter on the distance",
       [&](ScanRequest& r) {
         r.nearest = vq;
         r.query_filter = tq;
         r.prefilter = true;
         // Joins a term on the search's own column with one on a stored column, which prefiltering
         // has to handle at different points.
         r.filter = "_distance < 100000.0 AND " + std::string(kFilter);
       },
       {" MatchQueryExec: MatchQuery: column=body, query=w1", "< Float32(100000)"},
       {}},
      {"full text, vector query filter, a filter on the score",
       [&](ScanRequest& r) {
         r.full_text_query = tq;
         r.query_filter = vq;
         r.filter = "_score > 0.0";
       },
       {"MatchQuery: column=body, query=w1", "> Float32(0)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRequest req;
    // The case's function runs next and fills in the rest, so a case could replace these columns
    // as well.
    req.columns = {"id"};
    c.set(req);
    auto plan = plan_scan(ds, req);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const std::string text =
        query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
    // The leading space in " MatchQueryExec:" matters: it keeps the text from matching inside a
    // longer node name that ends the same way.
    for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

// A full-text search computes output expressions, or an aggregate, over the rows it finds, as
// a plain scan and a nearest search do: the same rows as the search with columns by name.
TEST(HybridSearch, AFullTextSearchTakesOutputExpressionsAndAnAggregate) {
  using query::AggregateFunction;
  using query::AggregateKind;
  for (const auto& table : tables()) {
    SCOPED_TRACE(table.name);
    const FullTextSearchQuery tq = text_query(match("w1 w5"));
    // The reference run names its column directly; both requests below must find these same rows.
    const std::vector<Hit> plain = text_search(table.ds, tq, false);
    ASSERT_FALSE(plain.empty());

    ScanRequest computed;
    computed.full_text_query = tq;
    // id is passed through as an expression so that each computed row can be matched with a hit of
    // the plain search.
    computed.expressions = std::vector<std::pair<std::string, std::string>>{{"id", "id"},
                                                                            {"twice", "id * 2"}};
    auto got = scan_all(table.ds, computed);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<std::string> names;
    for (const auto& f : got->schema()->fields()) names.push_back(f.name());
    // _score wasn't asked for, yet it follows the computed columns.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "twice", "_score"}));
    const auto& ids = got->column_by_name("id")->as<arrow::Int64Array>();
    const auto& twice = got->column_by_name("twice")->as<arrow::Int64Array>();
    const auto& scores = got->column_by_name("_score")->as<arrow::Float32Array>();
    ASSERT_EQ(got->num_rows(), static_cast<int64_t>(plain.size()));
    for (int64_t i = 0; i < got->num_rows(); ++i) {
      // Comparing by position checks the order as well: computing expressions must keep the best
      // row first.
      EXPECT_EQ(ids.value(i), plain[i].id);
      EXPECT_EQ(twice.value(i), 2 * plain[i].id);
      // Exact equality is intended: both requests run the same search, so the scores must not
      // differ at all.
      EXPECT_EQ(scores.value(i), plain[i].value);
    }

    ScanRequest counted;
    counted.full_text_query = tq;
    // A count without arguments counts rows. It needs no stored column, yet it must still cover
    // just the rows the search found.
    counted.aggregate = ScanAggregate{
        {}, {query::alias(query::make(AggregateFunction{AggregateKind::kCount, {}}), "rows")}};
    auto count = scan_all(table.ds, counted);
    ASSERT_TRUE(count.has_value()) << count.error().to_string();
    // No grouping is asked for, so the counts come down to one row.
    ASSERT_EQ(count->num_rows(), 1);
    EXPECT_EQ(count->column(0)->as<arrow::Int64Array>().value(0),
              static_cast<int64_t>(plain.size()));
  }
}

// Each case must fail while the scan is planned, with an error containing the given text. Several
// requests break two rules at once, and their text pins down which one is reported, so reordering
// the checks in planning can fail this test.
TEST(HybridSearch, QueryFilterRefusals) {
  const auto& ds = tables().front().ds;
  const Query vq = vector_query(*ds, probe(0), 5);
  const FullTextSearchQuery tq = text_query(match("w1"));
  struct Case {
    std::string name;
    std::function<void(ScanRequest&)> set;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a query filter without a search", [&](ScanRequest& r) { r.query_filter = tq; },
       "Query filter can only be used with full text search or vector search"},
      {"a vector query filter without a search", [&](ScanRequest& r) { r.query_filter = vq; },
       "Query filter can only be used with full text search or vector search"},
      {"a vector query filter of a vector search",
       [&](ScanRequest& r) {
         r.nearest = vq;
         r.query_filter = vq;
       },
       "Query filter can't be used with vector search"},
      {"a full-text query filter of a full-text search",
       [&](ScanRequest& r) {
         r.full_text_query = tq;
         r.query_filter = tq;
       },
       "Fts filter can't be used with fts search"},
      {"both searches and a vector query filter",
       [&](ScanRequest& r) {
         // With both searches set, the refusal for the vector search is the one reported.
         r.nearest = vq;
         r.full_text_query = tq;
         r.query_filter = vq;
       },
       "Query filter can't be used with vector search"},
      {"a filter that does not plan comes first",
       [&](ScanRequest& r) {
         // Two things are wrong here: the column doesn't exist, and the query filter has no search
         // to filter. The filter's error wins.
         r.filter = "no_such_column > 1";
         r.query_filter = tq;
       },
       "no_such_column"},
      {"a phrase filtering a nearest search afterwards",
       [&](ScanRequest& r) {
         // prefilter stays unset, so the phrase would have to test rows after the search. The same
         // phrase is accepted where it chooses the rows beforehand.
         r.nearest = vq;
         r.query_filter = text_query(FtsQuery(PhraseQuery{"body", "w0 w1", 0}));
       },
       "Only Match queries are supported currently when using FTS as a post-filter"},
      {"a boolean query filtering a nearest search afterwards",
       [&](ScanRequest& r) {
         r.nearest = vq;
         r.query_filter = text_query(must_should("w1", "w2"));
       },
       "Only Match queries are supported currently when using FTS as a post-filter"},
      // The text filtering a nearest search's rows, before it or after it, has its limit
      // checked as a full-text search does.
      {"a text query filter's negative limit",
       [&](ScanRequest& r) {
         // The negative limit sits on the text query itself, not on the scan.
         r.nearest = vq;
         r.query_filter = text_query(match("w1"), -1);
       },
       "Limit must be non-negative"},
      {"a text query filter's negative limit before the search",
       [&](ScanRequest& r) {
         r.nearest = vq;
         r.prefilter = true;
         r.query_filter = text_query(match("w1"), -1);
       },
       "Limit must be non-negative"},
      {"deleted rows in a nearest search with a full-text query filter",
       [&](ScanRequest& r) {
         r.with_row_id = true;
         // Each search has its own refusal of deleted rows; a query filter of the other kind must
         // not hide it or change its wording.
         r.include_deleted_rows = true;
         r.nearest = vq;
         r.prefilter = true;
         r.query_filter = tq;
       },
       "Cannot include deleted rows in a nearest neighbor search"},
      {"deleted rows in a full-text search with a vector query filter",
       [&](ScanRequest& r) {
         r.with_row_id = true;
         r.include_deleted_rows = true;
         r.full_text_query = tq;
         r.prefilter = true;
         r.query_filter = vq;
       },
       "Cannot include deleted rows in an FTS search"},
      // A filter that does not plan is reported before either search is refused.
      {"deleted rows in a nearest search with a filter that does not plan",
       [&](ScanRequest& r) {
         r.with_row_id = true;
         r.include_deleted_rows = true;
         r.nearest = vq;
         // The same request as the nearest search refused above, but with a broken filter and no
         // query filter: now the filter's error is expected.
         r.filter = "nope > 1";
       },
       "nope"},
      {"deleted rows in a full-text search with a filter that does not plan",
       [&](ScanRequest& r) {
         r.with_row_id = true;
         r.include_deleted_rows = true;
         r.full_text_query = tq;
         r.filter = "nope > 1";
       },
       "nope"},
      // So is it before a search's own checks, with or without prefiltering.
      {"a match on a missing column with a filter that does not plan",
       [&](ScanRequest& r) {
         // The match names a column the table lacks, so this would fail even without the filter.
         r.full_text_query = text_query(MatchQuery::from_text("w1", "no_col"));
         r.filter = "nope > 1";
       },
       "nope"},
      {"a prefiltered match on a missing column with a filter that does not plan",
       [&](ScanRequest& r) {
         r.full_text_query = text_query(MatchQuery::from_text("w1", "no_col"));
         r.prefilter = true;
         r.filter = "nope > 1";
       },
       "nope"},
      {"a nearest search for no row with a filter that does not plan",
       [&](ScanRequest& r) {
         r.nearest = vq;
         // Asking for no rows is a fault of its own, which must not be reported before the
         // filter's.
         r.nearest->k = 0;
         r.filter = "nope > 1";
       },
       "nope"},
      {"a prefiltered nearest search for no row with a filter that does not plan",
       [&](ScanRequest& r) {
         r.nearest = vq;
         r.nearest->k = 0;
         r.prefilter = true;
         r.filter = "nope > 1";
       },
       "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRequest req;
    req.columns = {"id"};
    c.set(req);
    // Planning is enough: no rows are read, so a request refused only during execution would fail
    // this test.
    auto plan = plan_scan(ds, req);
    ASSERT_FALSE(plan);
    // Only part of the message is looked for, so the wording around it may change freely.
    EXPECT_NE(plan.error().to_string().find(c.text), std::string::npos) << plan.error().to_string();
  }
}

// Under a match query the nearest rows are scored into _score: a table whose vector column is
// itself named _score gets the array library's refusal of the second column of that name.
TEST(HybridSearch, AVectorColumnNamedScoreCannotBeScoredIntoOnePlanned) {
  // This local batch hides the docs() function for the rest of the test. Forty rows fit in one
  // fragment.
  const auto docs = docs_batch(0, 40);
  std::vector<arrow::Field> fields = docs.schema()->fields();
  // Field 2 is the vector column in docs_batch. Its type and nullability are kept, so the old
  // column data still fits the new schema.
  fields[2] = arrow::Field("_score", fields[2].type(), fields[2].nullable());
  auto renamed = arrow::RecordBatch::make(arrow::Schema::make(std::move(fields)), docs.columns());
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  auto ds = testing::create_table((root().path() / "score_named_vector").string(), {*renamed},
                                  100, Session::make_default());
  ASSERT_TRUE(ds) << ds.error().to_string();
  ScanRequest req;
  req.columns = {"id"};
  // Writes the query into req.nearest, from where the next lines move it.
  ASSERT_TRUE(set_vector_query(req, **ds, "_score", arrow::Float32Array::from_values(probe(3)), 5));
  req.query_filter = *req.nearest;
  // Has to be cleared: a nearest search left here beside the full-text one would be refused for a
  // different reason.
  req.nearest.reset();
  req.full_text_query = text_query(match("w1"));
  req.prefilter = true;
  auto plan = plan_scan(*ds, req);
  // The clash shows while planning, before any row is scored.
  ASSERT_FALSE(plan);
  // The kind is checked as well as the text, so the array library's error must pass through
  // without being turned into another kind.
  EXPECT_EQ(plan.error().kind(), TorvoErrorKind::kArrow) << plan.error().to_string();
  EXPECT_NE(plan.error().to_string().find("Can not append column _score on schema"),
            std::string::npos)
      << plan.error().to_string();
}

// A filter may name a full-text search's _score: the terms that do are applied to the rows
// found (and a limit counts only the rows that pass them), the others before the search when
// prefiltering.
TEST(HybridSearch, FilterTermsNamingTheScoreRunOnTheRowsFound) {
  for (const auto& table : tables()) {
    SCOPED_TRACE(table.name);
    const FullTextSearchQuery tq = text_query(match("w3 w11"));
    const std::vector<Hit> all = text_search(table.ds, tq, false);
    // Searched under the filter, so that its fourth and fifth best are those of the passing rows;
    // they can differ from those in all.
    const std::vector<Hit> passing = text_search(table.ds, tq, true);
    // The cut reads the fourth and fifth hits and the last case needs two rows below it; eight
    // leaves room to spare.
    ASSERT_GE(all.size(), 8u);
    ASSERT_GE(passing.size(), 8u);
    auto cut_of = [](const std::vector<Hit>& hits) {
      // Scores 5, 4, 3, 2.5 and 1.5 give a cut of 2, so the fifth row is the first to stay.
      return (hits[3].value + hits[4].value) / 2;  // halfway between the 4th and 5th best
    };
    auto below = [](const std::vector<Hit>& hits, float cut) {
      std::vector<int64_t> out;
      // Walks the hits best first, so the ids come out in the order the scan should return them.
      for (const auto& h : hits) {
        if (h.value < cut) out.push_back(h.id);
      }
      return out;
    };
    struct Case {
      std::string filter;
      bool prefilter;
      std::optional<uint64_t> limit;
      std::vector<int64_t> want;
    };
    // fmt writes a float in the shortest form that reads back as the same value, so the filter's
    // text gets the same cut as the comparison in C++.
    const float cut = cut_of(all), cut_passing = cut_of(passing);
    std::vector<Case> cases = {
        {fmt::format("_score < {}", cut), false, std::nullopt, below(all, cut)},
        {fmt::format("_score < {}", cut), true, std::nullopt, below(all, cut)},
        {fmt::format("{} AND _score < {}", kFilter, cut_passing), true, std::nullopt,
         below(passing, cut_passing)},
        {fmt::format("_score < {}", cut), true, 2, below(all, cut)},
    };
    // The last case has limit 2, so only the first two rows below the cut remain. A limit applied
    // before the score term would pick the two best rows, which lie above the cut, and return
    // nothing.
    cases.back().want.resize(2);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, prefilter {}", c.filter, c.prefilter));
      ScanRequest req;
      req.columns = {"id"};
      req.full_text_query = tq;
      req.filter = c.filter;
      req.prefilter = c.prefilter;
      // This is the scan's limit, not the text query's, so it counts rows that have passed the
      // whole filter.
      req.limit = c.limit;
      auto got = run(table.ds, req, "_score");
      ASSERT_TRUE(got) << got.error().to_string();
      // prefilter must make no difference to a term on _score, which exists only once the search
      // has run.
      EXPECT_EQ(got->ids(), c.want);
    }
  }
}

// A vector query's arguments are checked in a hybrid search as in a nearest-neighbour scan:
// the vector query filtering a full-text search (before or after it) and the nearest search a
// full-text query chooses the rows of.
TEST(HybridSearch, BadVectorArgumentsAreRefusedInEveryCombination) {
  // Three faults in two places, each with and without prefiltering, make twelve scans, and all of
  // them must be refused.
  const auto& ds = tables().front().ds;
  const FullTextSearchQuery tq = text_query(match("w1"));
  struct Bad {
    std::string name;
    // Spoils one argument of a query that is otherwise good, so the refusal can come only from
    // that argument.
    std::function<void(Query&)> spoil;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"k of 2^63", [](Query& q) { q.k = uint64_t{1} << 63; }, "k must be at most"},
      {"a maximum of 0 probes", [](Query& q) { q.maximum_nprobes = 0; },
       "maximum_nprobes must be positive"},
      {"inf in the query",
       [](Query& q) {
         // The values are copied and a new array is made, because the query holds its key by
         // pointer and an Arrow array isn't edited in place.
         auto values = q.key->as<arrow::Float32Array>().values();
         std::vector<float> key(values.begin(), values.end());
         key[2] = std::numeric_limits<float>::infinity();
         q.key = arrow::Float32Array::from_values(key);
       },
       "Query vector must hold finite values only"},
  };
  for (const auto& b : bad) {
    for (bool nearest_first : {false, true}) {
      for (bool prefilter : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, nearest search {}, prefilter {}", b.name, nearest_first,
                                 prefilter));
        // Built afresh for each combination, so one fault never carries over into the next.
        Query vq = vector_query(*ds, probe(0), 5);
        b.spoil(vq);
        ScanRequest req;
        req.columns = {"id"};
        req.prefilter = prefilter;
        // Puts the spoiled query in the place of the main search or of the filter; the text query
        // takes the other one.
        if (nearest_first) {
          req.nearest = vq;
          req.query_filter = tq;
        } else {
          req.full_text_query = tq;
          req.query_filter = vq;
        }
        // The whole scan runs, so the refusal may come while planning or while reading. On success
        // the row count is printed to show what came back.
        auto got = scan_all(ds, req);
        ASSERT_FALSE(got) << got->num_rows() << " rows";
        EXPECT_NE(got.error().to_string().find(b.text), std::string::npos)
            << got.error().to_string();
      }
    }
  }
}

}  // namespace
}  // namespace torvo::scan
