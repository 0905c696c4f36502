// A full-text index follows its rows through compaction: every term finds exactly the live rows
// whose text holds it, at their new addresses, and rows deleted before the rewrite are gone.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/index/inverted/index.h"

namespace torvo::optimize {
namespace {

// Runs one table through index build, delete, compaction, append, index optimize and a second
// compaction, and after each compaction and the optimize compares the index's search hits with an
// answer worked out from a plain scan. The generated rows draw on a small fixed vocabulary, so the
// expected addresses for a word come from string matching alone, independent of the index. The
// dataset handle is replaced or advanced at each step, and the set of replaced fragment ids grows
// across compactions, so the steps must stay in this order.
const std::vector<std::string> kWords = {"peptide",  "spectrum", "charge", "retention", "precursor",
                                         "fragment", "ion",      "mass",   "scan",      "centroid",
                                         "profile",  "isotope",  "window", "trypsin"};

arrow::SchemaRef schema() {
  return arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                              arrow::Field("body", arrow::DataType::utf8(), true)});
}

// Row i: two to five words picked by i; every 10th row null.
arrow::RecordBatch rows(int64_t first, int64_t n) {
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  std::vector<std::optional<std::string_view>> views;
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(i);
    std::string text;
    for (int64_t k = 0; k < 2 + (i % 4); ++k) {
      // The modulus must equal the size of kWords. Row 1 has three words at positions 5, 8 and 17
      // % 14 = 3, giving "fragment scan retention".
      text += (k ? " " : "") + kWords[static_cast<size_t>((i * 5 + k * k * 3 + i / 7) % 14)];
    }
    texts.push_back(text);
  }
  // The views point into texts, so they are taken only once texts has stopped growing; a
  // reallocation in the first loop would leave earlier views dangling.
  for (int64_t i = 0; i < n; ++i) {
    views.push_back((first + i) % 10 == 9 ? std::nullopt
                                          : std::optional<std::string_view>(texts[i]));
  }
  return *arrow::RecordBatch::make(
      schema(), {arrow::Int64Array::from_values(ids), arrow::StringArray::from(views)});
}

// Address -> text of every live row.
std::map<uint64_t, std::string> live_texts(const std::shared_ptr<const Dataset>& ds) {
  scan::ScanRequest r;
  r.columns = {"body"};
  r.with_row_address = true;
  auto batch = scan::scan_all(ds, r);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  std::map<uint64_t, std::string> out;
  const auto& body = *batch->column(0)->try_as<arrow::StringArray>();
  const auto& addr = *batch->column(1)->try_as<arrow::UInt64Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) {
    // Null bodies are left out, so a hit on a null row shows up as an unexpected address.
    if (!body.is_null(i)) out[addr.value(i)] = std::string(body.value(i));
  }
  return out;
}

// Matches whole space-separated words, because "ion" also occurs inside "retention". In "retention
// ion" the match at 6 is refused since a 't' precedes it, and the one at 10 is accepted.
bool holds(const std::string& text, const std::string& word) {
  size_t at = 0;
  while ((at = text.find(word, at)) != std::string::npos) {
    const bool starts = at == 0 || text[at - 1] == ' ';
    const bool ends = at + word.size() == text.size() || text[at + word.size()] == ' ';
    if (starts && ends) return true;
    // Skipping the whole refused match loses nothing: the words contain no space, so no other word
    // can start inside it.
    at += word.size();
  }
  return false;
}

std::set<uint64_t> fragment_ids(const Dataset& ds) {
  std::set<uint64_t> out;
  for (const auto& f : *ds.manifest().fragments) out.insert(f.id);
  return out;
}

// The hits in live fragments; none may lie in a fragment a compaction replaced. Rows of
// fragments that a delete removed whole may stay in the index: reads never reach them.
std::set<uint64_t> live_hits(const index::Bm25Hits& hits, const std::set<uint64_t>& live,
                             const std::set<uint64_t>& replaced, const std::string& what) {
  std::set<uint64_t> out;
  for (uint64_t addr : hits.row_ids) {
    // The upper 32 bits of a row address are the fragment id and the lower 32 the row's offset in
    // it.
    EXPECT_FALSE(replaced.contains(addr >> 32)) << what << ": a replaced fragment's row " << addr;
    if (live.contains(addr >> 32)) {
      // A set would hide an address returned twice, so the insert itself is checked.
      EXPECT_TRUE(out.insert(addr).second) << what << " repeats";
    }
  }
  return out;
}

void expect_index_finds_live_rows(const std::shared_ptr<Dataset>& ds,
                                  const std::set<uint64_t>& replaced, const std::string& stage) {
  auto entry = dsindex::load_index_by_name(*ds, "body_idx");
  // The lookup can succeed and still find no index of that name, so both layers are tested before
  // the double dereference below.
  ASSERT_TRUE(entry.has_value() && *entry) << stage;
  auto opened = dsindex::open_scalar_index_from_metadata(*ds, "body", **entry);
  ASSERT_TRUE(opened.has_value()) << stage << ": " << opened.error().to_string();
  // The cast pointer is borrowed from opened, which has to stay in scope for all the searches.
  auto* inverted = dynamic_cast<index::InvertedIndex*>(opened->get());
  ASSERT_NE(inverted, nullptr) << stage;
  const auto texts = live_texts(ds);
  const auto live = fragment_ids(*ds);
  for (const auto& word : kWords) {
    // Comparing complete sets catches both a live row the index lost and a row it should not
    // return.
    std::set<uint64_t> expected;
    for (const auto& [addr, text] : texts) {
      if (holds(text, word)) expected.insert(addr);
    }
    auto hits = inverted->bm25_search(word, {}, index::Operator::kOr);
    ASSERT_TRUE(hits.has_value()) << stage << ": " << hits.error().to_string();
    EXPECT_EQ(live_hits(*hits, live, replaced, stage + ": " + word), expected)
        << stage << ": " << word;
  }
  // Two words, both required.
  auto both = inverted->bm25_search("peptide charge", {}, index::Operator::kAnd);
  ASSERT_TRUE(both.has_value());
  std::set<uint64_t> expected;
  for (const auto& [addr, text] : texts) {
    // A row holding just one of the two words must not appear, so this also tells kAnd apart from
    // kOr.
    if (holds(text, "peptide") && holds(text, "charge")) expected.insert(addr);
  }
  EXPECT_EQ(live_hits(*both, live, replaced, stage), expected) << stage;
}

TEST(FullTextCompaction, IndexFollowsTheRowsThroughARewrite) {
  // Also with the entry as older writers left it, without details: they are read from the
  // parameters stored with the index.
  for (bool older_writer : {false, true}) {
    SCOPED_TRACE(older_writer ? "entry without details" : "entry as written");
    auto session = Session::make_default();
    // Each pass gets its own path and session, so the second does not start from the first one's
    // table.
    auto created = testing::create_table(older_writer ? "memory:///fts-older" : "memory:///fts",
                                         {rows(0, 600)}, 25, session);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    auto ds = *created;
    auto params = std::make_shared<InvertedIndexParameters>();
    // Stemming and stop-word removal are off so that the indexed terms stay comparable with the
    // literal words holds() looks for.
    params->params_json = R"({"with_position": true, "stem": false, "remove_stop_words": false})";
    CreateIndexBuilder builder(ds, {"body"}, IndexType::kInverted, params);
    builder.name = "body_idx";
    auto entry = builder.execute();
    ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
    // The version that contains the new index is the builder's dataset, not the handle passed to
    // it.
    ds = builder.dataset;
    if (older_writer) {
      auto older = testing::rewrite_as_older_writer(ds, {"body_idx"});
      ASSERT_TRUE(older.has_value()) << older.error().to_string();
      ds = *older;
      // Confirms that the entry really lost its details; otherwise the second pass would merely
      // repeat the first.
      ASSERT_FALSE((**dsindex::load_index_by_name(*ds, "body_idx")).index_details);
    }
    // Deleted after the index was built: the index still names these rows until the rewrite.
    auto deleted = delete_rows(ds, "id % 7 = 3 OR (id >= 100 AND id < 150)");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
    ds = deleted->new_dataset;

    CompactionSettings s;
    s.target_rows = 200;
    // Taken before compacting, because compact_dataset moves ds on to the new version.
    auto before = fragment_ids(*ds);
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_GT(counts->fragments_replaced, 0u);
    auto after = **dsindex::load_index_by_name(*ds, "body_idx");
    // A new uuid shows that the index itself was rewritten rather than its old entry kept.
    EXPECT_NE(after.uuid, entry->uuid);
    auto replaced = before;
    for (uint64_t id : fragment_ids(*ds)) replaced.erase(id);
    // Ids that vanished must match the reported count; a new fragment reusing an old id would make
    // this set too small.
    ASSERT_EQ(replaced.size(), counts->fragments_replaced);
    for (uint64_t id : fragment_ids(*ds)) {
      EXPECT_TRUE(after.fragment_bitmap->contains(static_cast<uint32_t>(id))) << id;
    }
    for (uint64_t id : replaced) {
      EXPECT_FALSE(after.fragment_bitmap->contains(static_cast<uint32_t>(id))) << id;
    }
    expect_index_finds_live_rows(ds, replaced, "after compaction");

    // New rows, then the index brought up to date over them.
    auto appended = testing::append_table(ds, {rows(600, 90)}, 30);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    ds = *appended;
    auto optimized = dsindex::optimize_indices(ds, IndexOptimizeOptions{});
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    // The append and index optimize are expected to replace no data fragments, so the earlier
    // replaced set still applies.
    expect_index_finds_live_rows(ds, replaced, "after appends and an index optimize");
    // And a second compaction over the merged index.
    before = fragment_ids(*ds);
    auto again = compact_dataset(ds, s);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    ASSERT_GT(again->fragments_replaced, 0u);
    for (uint64_t id : fragment_ids(*ds)) before.erase(id);
    // The ids accumulate, so the last check also fails if a merge brings back addresses from the
    // first compaction's sources.
    replaced.insert(before.begin(), before.end());
    expect_index_finds_live_rows(ds, replaced, "after a second compaction");
  }
}

}  // namespace
}  // namespace torvo::optimize
