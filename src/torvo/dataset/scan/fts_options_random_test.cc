// Random full-text scans of tables whose index covers only part of their rows: each seed draws an
// analysis (stemming, stop words built in or custom, case, folding, a token length limit), the
// index's workers, how many rows the index was built over, whether an optimize added the next
// ones as a partition of their own, and rows appended after that, which the scan searches flat.
// Match queries (Or and And) with drawn limits (0, 1, a few, huge), WAND factors and filters
// applied before the search find the rows, with the scores, of a brute-force BM25 over every row
// of the table as the model cuts them: as one index over all rows would. A negative limit is
// refused.
//
// Seeds: TORVO_FTS_SCAN_OPTIONS_SEEDS (how many, default 60) from TORVO_FTS_SCAN_OPTIONS_START
// (default 1); bench/fts_options/run.sh runs many more.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/index/inverted/analysis_model_test_util.h"
#include "torvo/io/test_util.h"

namespace torvo::scan {
namespace {

using index::Operator;

// Everything a seed decides comes from one generator, so a failing seed can be run alone by making
// it the start and asking for one seed.
std::vector<uint64_t> seeds() {
  return index::seeds_from_env("TORVO_FTS_SCAN_OPTIONS_SEEDS", "TORVO_FTS_SCAN_OPTIONS_START", 60);
}

// Made on first use and shared by the tests of this process, so each table needs a directory name
// of its own: the first test takes a fixed name, the random one puts its seed in the name.
io::testing::TempDir& root() {
  static io::testing::TempDir dir;
  return dir;
}

// Rows [from, to) of texts. The id is the row's position in texts, not in the batch:
// rows_of(texts, 4, 10) yields ids 4 to 9. Batches written one after another therefore keep id
// equal to position, which the filters and the expected scores rely on.
arrow::RecordBatch rows_of(const std::vector<std::string>& texts, size_t from, size_t to) {
  std::vector<int64_t> ids;
  for (size_t i = from; i < to; ++i) ids.push_back(int64_t(i));
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids),
               arrow::StringArray::from_values(std::vector<std::string>(
                   texts.begin() + int64_t(from), texts.begin() + int64_t(to)))});
}

// ids[i] scored scores[i]; both are in the order the scan yielded the rows.
struct Answer {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
};

// Runs one full-text query through the whole scanner. A refusal, whether on setting the query or
// while scanning, comes back as the failed Result, so callers can check its message. An empty
// filter means none.
Result<Answer> search(const std::shared_ptr<Dataset>& ds, const index::FtsQuery& query,
                      std::optional<int64_t> limit, std::optional<float> wand,
                      const std::string& filter) {
  ScanRequest req;
  req.columns = {"id"};
  TRY(set_full_text_query(req, *ds, index::FullTextSearchQuery{query, limit, wand}));
  if (!filter.empty()) {
    req.filter = filter;
    // Without this the filter would run on the rows the search had already cut at its limit, and a
    // limit of 3 could answer fewer than 3 rows although more of them pass.
    req.prefilter = true;
  }
  TRY_ASSIGN(auto batch, scan_all(ds, req));
  Answer out;
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  // The request names only id; the scan adds the _score column by itself.
  const auto& scores = batch.column_by_name("_score")->as<arrow::Float32Array>();
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    out.ids.push_back(uint64_t(ids.value(i)));
    out.scores.push_back(scores.value(i));
  }
  // The scan gives the searched rows best first.
  return out;
}

// A filter applied before the search chooses the rows searched, not the statistics they are
// scored with: rows appended after the index keep the scores of the unfiltered search.
index::FtsQuery match(const std::string& text, Operator op) {
  index::MatchQuery m = index::MatchQuery::from_text(text, "body");
  m.op = op;
  return m;
}

// The unfiltered search serves as the reference here, not the model: each filtered search must
// return exactly its rows that pass, with equal scores. Statistics counted over the passing rows
// alone would shift the scores and fail the comparison.
TEST(FullTextScanOptions, AFilterLeavesTheScoresOfAppendedRowsAsTheyAre) {
  // Rows 0 to 3 are indexed and 4 to 9 appended. "fox cat" as And or as a phrase matches only rows
  // 4 and 5, both appended, while Or matches every row but 2. So each filter below keeps at least
  // one row of every query: for the phrase, id >= 5 keeps row 5 and the other two keep row 4.
  const std::vector<std::string> texts = {"fox",     "fox dog", "dog", "cat", "fox fox cat",
                                          "fox cat", "dog cat", "fox", "cat", "dog fox"};
  auto table = testing::create_table((root().path() / "filtered_flat").string(),
                                     {rows_of(texts, 0, 4)}, 4, Session::make_default());
  ASSERT_TRUE(table) << table.error().to_string();
  auto params = std::make_shared<InvertedIndexParameters>();
  // Positions are needed because a phrase query is refused on an index built without them.
  params->params_json = R"({"stem": false, "remove_stop_words": false, "with_position": true})";
  CreateIndexBuilder builder(*table, {"body"}, IndexType::kInverted, params);
  ASSERT_TRUE(builder.execute());
  auto ds = testing::append_table(builder.dataset, {rows_of(texts, 4, texts.size())}, 3);
  ASSERT_TRUE(ds) << ds.error().to_string();
  for (const auto& [name, query] : std::vector<std::pair<std::string, index::FtsQuery>>{
           {"or", match("fox cat", Operator::kOr)},
           {"and", match("fox cat", Operator::kAnd)},
           {"phrase", index::PhraseQuery{"body", "fox cat", 0}}}) {
    SCOPED_TRACE(name);
    auto all = search(*ds, query, std::nullopt, std::nullopt, "");
    ASSERT_TRUE(all) << all.error().to_string();
    // Keyed by id, so the comparison is of rows and scores, not of their order.
    std::map<uint64_t, float> unfiltered;
    for (size_t i = 0; i < all->ids.size(); ++i) unfiltered[all->ids[i]] = all->scores[i];
    const std::vector<std::pair<std::string, std::function<bool(uint64_t)>>> filters = {
        {"id >= 5", [](uint64_t id) { return id >= 5; }},
        {"id % 2 = 0", [](uint64_t id) { return id % 2 == 0; }},
        {"id = 4", [](uint64_t id) { return id == 4; }}};
    for (const auto& [filter, passes] : filters) {
      auto some = search(*ds, query, std::nullopt, std::nullopt, filter);
      ASSERT_TRUE(some) << some.error().to_string();
      std::map<uint64_t, float> want;
      for (const auto& [id, score] : unfiltered) {
        if (passes(id)) want[id] = score;
      }
      // An empty expectation would let a search that finds nothing pass.
      ASSERT_FALSE(want.empty()) << filter;
      std::map<uint64_t, float> got;
      for (size_t i = 0; i < some->ids.size(); ++i) got[some->ids[i]] = some->scores[i];
      EXPECT_EQ(got, want) << filter;
    }
  }
}

// For each seed the same drawn parameters configure both the index and the model. The model cuts
// the drawn words into tokens, expected() scores them by brute force, and every scan is compared
// with that. All draws share one generator, so adding or moving one changes the table and queries
// of every seed after that point.
TEST(FullTextScanOptionsRandom, PartlyIndexedTablesScoreAsOneIndexOverAllRows) {
  int searched = 0, found = 0, cut = 0;
  for (uint64_t seed : seeds()) {
    std::mt19937_64 rng(seed * 104729);
    const index::Script script = index::script_of(index::Language::kEnglish);
    index::Model model;
    model.params.lower_case = rng() % 4 != 0;
    model.params.stem = rng() % 2 == 0;
    model.params.remove_stop_words = rng() % 2 == 0;
    model.params.ascii_folding = rng() % 2 == 0;
    model.params.with_position = rng() % 2 == 0;
    model.params.max_token_length =
        index::pick(rng, std::vector<std::optional<uint64_t>>{40, std::nullopt, 7});
    model.params.num_workers = 1 + rng() % 3;
    // The built-in list stands unless a custom one is drawn below; the model's list must match
    // what the index's parameters say.
    model.stop_words = index::english_stop_words();
    for (char c = 'A'; c <= 'Z'; ++c) model.lower[std::string(1, c)] = std::string(1, char(c + 32));
    model.stemmer = std::make_unique<index::Stemmer>(index::Language::kEnglish);

    // "running" and "runs" share a stem, so with stemming on a query for one also finds rows
    // holding the other; the short common words exercise stop word removal. With the 24 made
    // below, the vocabulary has 30 words.
    std::vector<std::string> vocabulary = {"the", "this", "and", "was", "running", "runs"};
    for (int i = 0; i < 24; ++i) {
      std::string w;
      for (size_t n = 2 + rng() % 5; n > 0; --n) w += index::pick(rng, script.letters).first;
      vocabulary.push_back(w + index::pick(rng, script.endings));
    }
    // A custom list holds 0 to 3 words and replaces the built-in one. A list that is set but empty
    // differs from no list: it removes nothing, where an unset one leaves the built-in words in
    // force.
    if (rng() % 3 == 0) {
      model.params.custom_stop_words = std::vector<std::string>{};
      for (int i = rng() % 4; i > 0; --i) {
        model.params.custom_stop_words->push_back(index::pick(rng, vocabulary));
      }
      model.stop_words = std::set<std::string>(model.params.custom_stop_words->begin(),
                                               model.params.custom_stop_words->end());
    }
    // Weights 1, 1/2, ... 1/30 add up to about 4, so the commonest word takes about a quarter of
    // the draws and the rarest under one in a hundred. Shuffling them lets any word, a stop word
    // included, be the common one.
    std::vector<double> weights;
    for (size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / double(i + 1));
    std::shuffle(weights.begin(), weights.end(), rng);
    std::discrete_distribution<size_t> word(weights.begin(), weights.end());
    // Capitalises about one word in four, in rows and queries alike. With lower casing off, "Runs"
    // and "runs" are then different tokens.
    auto written = [&](const std::string& w) {
      return rng() % 4 == 0 ? std::string(1, char(std::toupper(w[0]))) + w.substr(1) : w;
    };
    const size_t n = 150 + rng() % 350;
    std::vector<std::string> texts;
    std::vector<std::vector<std::string>> doc_tokens;
    std::vector<uint64_t> ids;
    for (size_t d = 0; d < n; ++d) {
      std::vector<std::string> words;
      std::string text;
      // Rows have 0 to 13 words; one of none is an empty string, not a null, and yields no token.
      for (size_t k = rng() % 14; k > 0; --k) {
        words.push_back(written(vocabulary[word(rng)]));
        text += (text.empty() ? "" : index::pick(rng, std::vector<std::string>{" ", ", "})) +
                words.back();
      }
      texts.push_back(text);
      // The model gets the words before they are joined, so a tokenizer that splits the text
      // elsewhere shows up as a difference.
      doc_tokens.push_back(model.tokens(words));
      ids.push_back(d);
    }
    // Rows [0, indexed) indexed at creation, [indexed, optimized) added by an optimize, the
    // rest appended after it and searched flat.
    const uint64_t rows_per_file = 30 + rng() % 90;
    // Between 1 and n - 1 rows are indexed, and optimized below stays under n too. With n = 200
    // and indexed = 150 it lies in 150 to 199, so each seed leaves at least one row to search
    // flat.
    const size_t indexed = 1 + rng() % (n - 1);
    const size_t optimized = rng() % 2 ? indexed + rng() % (n - indexed) : indexed;
    const std::string what =
        fmt::format("seed {} rows {} per file {} indexed {} optimized {} params {}", seed, n,
                    rows_per_file, indexed, optimized, model.params.debug_string());
    SCOPED_TRACE(what);

    auto table =
        testing::create_table((root().path() / fmt::format("t{}", seed)).string(),
                              {rows_of(texts, 0, indexed)}, rows_per_file, Session::make_default());
    ASSERT_TRUE(table) << table.error().to_string();
    auto params = std::make_shared<InvertedIndexParameters>();
    params->params_json = model.params.to_creation_json().dump();
    CreateIndexBuilder builder(*table, {"body"}, IndexType::kInverted, params);
    auto entry = builder.execute();
    ASSERT_TRUE(entry) << entry.error().to_string();
    std::shared_ptr<Dataset> ds = builder.dataset;
    if (optimized > indexed) {
      auto appended =
          testing::append_table(ds, {rows_of(texts, indexed, optimized)}, rows_per_file);
      ASSERT_TRUE(appended) << appended.error().to_string();
      ds = *appended;
      // Has to come before the last append, whose rows must stay outside the index.
      ASSERT_TRUE(dsindex::optimize_indices(ds, IndexOptimizeOptions{}));
    }
    if (n > optimized) {
      auto appended = testing::append_table(ds, {rows_of(texts, optimized, n)}, rows_per_file);
      ASSERT_TRUE(appended) << appended.error().to_string();
      ds = *appended;
    }

    // The index's rows score with the index's statistics, the appended ones with those of the
    // index and the appended rows together; a new index whose rows yield no token leaves no
    // partition and counts none of its rows, while an optimize counts every row it adds.
    auto expected = [&](const std::vector<std::string>& query, bool is_or) {
      std::vector<std::vector<std::string>> counted;
      std::vector<uint64_t> counted_ids;
      // The second range is empty when no optimize ran, and then adds nothing.
      for (auto [from, to] : {std::pair{size_t{0}, indexed}, std::pair{indexed, optimized}}) {
        // Only the range built at creation starts at 0, as indexed is at least 1. If its single
        // row were "the" with stop words removed, the row would not count in the statistics.
        if (from == 0 &&
            std::all_of(doc_tokens.begin() + int64_t(from), doc_tokens.begin() + int64_t(to),
                        [](const auto& t) { return t.empty(); })) {
          continue;
        }
        counted.insert(counted.end(), doc_tokens.begin() + int64_t(from),
                       doc_tokens.begin() + int64_t(to));
        counted_ids.insert(counted_ids.end(), ids.begin() + int64_t(from),
                           ids.begin() + int64_t(to));
      }
      auto out = counted.empty() ? std::map<uint64_t, float>{}
                                 : index::model_bm25(counted, counted_ids, query, is_or);
      if (optimized < n) {
        auto flat = counted;
        auto flat_ids = counted_ids;
        flat.insert(flat.end(), doc_tokens.begin() + int64_t(optimized), doc_tokens.end());
        flat_ids.insert(flat_ids.end(), ids.begin() + int64_t(optimized), ids.end());
        // With 100 rows indexed, 20 optimized and 80 appended, rows 0 to 119 keep the scores from
        // 120 counted rows, and only rows 120 to 199 take theirs from this pass over all 200.
        for (const auto& [id, score] : index::model_bm25(flat, flat_ids, query, is_or)) {
          if (id >= optimized) out[id] = score;
        }
      }
      return out;
    };
    for (int q = 0; q < 30; ++q) {
      std::vector<std::string> words;
      std::string text;
      for (size_t k = 1 + rng() % 3; k > 0; --k) {
        words.push_back(written(vocabulary[word(rng)]));
        text += (text.empty() ? "" : " ") + words.back();
      }
      const Operator op = rng() % 2 ? Operator::kOr : Operator::kAnd;
      // All matching rows with their scores, before any limit. The filter below erases rows from
      // this finished map, so it cannot change the scores of those left.
      auto all = expected(model.tokens(words), op == Operator::kOr);
      // The largest value checks that a limit far above the row count does not overflow on its way
      // through the plan.
      const std::optional<int64_t> limit =
          index::pick(rng, std::vector<std::optional<int64_t>>{
                               std::nullopt, 0, 1, 3, 10, std::numeric_limits<int64_t>::max()});
      const std::optional<float> wand =
          index::pick(rng, std::vector<std::optional<float>>{std::nullopt, 1.0f, 0.0f, 0.5f, 2.0f});
      std::string filter;
      switch (rng() % 3) {
        case 0:
          break;
        case 1: {
          // From 1 to n: row 0 passes in every case, and n itself lets all rows through.
          const uint64_t below = 1 + rng() % n;
          filter = fmt::format("id < {}", below);
          std::erase_if(all, [&](const auto& e) { return e.first >= below; });
          break;
        }
        default: {
          const uint64_t k = 2 + rng() % 5;
          filter = fmt::format("id % {} = 0", k);
          std::erase_if(all, [&](const auto& e) { return e.first % k != 0; });
        }
      }
      const std::string name =
          fmt::format("'{}' {} limit {} wand {} filter '{}'", text,
                      op == Operator::kOr ? "or" : "and", limit ? std::to_string(*limit) : "none",
                      wand ? fmt::format("{}", *wand) : "none", filter);
      auto got = search(ds, match(text, op), limit, wand, filter);
      ASSERT_TRUE(got) << name << ": " << got.error().to_string();
      const uint64_t k = limit ? uint64_t(*limit) : std::numeric_limits<uint64_t>::max();
      found += !all.empty();
      cut += k < all.size();
      ++searched;
      // The condition is false only for a factor of 2 with a limit that really cuts, such as 10 of
      // 12 matches: above 1, weak-AND pruning may skip rows that belong in the top. When the limit
      // keeps every match, no factor excuses a missing row.
      index::expect_top(got->ids, got->scores, all, k, k >= all.size() || wand.value_or(1) <= 1,
                        name);
    }
    auto refused = search(ds, match("x", Operator::kOr), -1, std::nullopt, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("Limit must be non-negative"), std::string::npos)
        << refused.error().to_string();
  }
  // Shows how much the run exercised: few queries with rows, or few cut by a limit, would make a
  // pass mean little. A failed ASSERT leaves the test before this line.
  std::cout << "searched " << searched << " queries (" << found << " found rows, " << cut
            << " cut by their limit)\n";
}

}  // namespace
}  // namespace torvo::scan
