// An index serves the column its field ids name, whatever the index is called: an index of each
// kind named like another column of the same type answers as the scan without indexes does,
// after appends and an optimize, after a compaction that remaps it at once, after one that
// defers the remap, and after a deferred one followed by one that remaps at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/plan.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index/remap.h"
#include "torvo/dataset/index_list_cache.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/delete.h"

namespace torvo::dsindex {
namespace {

using arrow::DataType;

// Shared by the column type, the generator and the probe key: `vector_of` fills this many floats
// for a row and `rows` cuts the flat value arrays into lists of this length, so the three change
// together.
constexpr int32_t kDim = 4;

// `rows` builds its vector arrays with an item field of the same name, type and nullability. If
// one of the two changes alone, the arrays no longer have the type the schema declares for `va`
// and `vb`.
arrow::DataType vector_type() {
  return DataType::fixed_size_list(arrow::Field("item", DataType::float32(), true), kDim);
}

// Pairs of columns of one type whose values never agree: an index built or brought up to date
// from the wrong one of a pair answers other rows.
arrow::SchemaRef table_schema() {
  // Field order matters: `rows` pushes its columns by position, the nine builders first and then
  // the two vector columns. The static keeps one schema object for all batches.
  static const auto schema = arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("a", DataType::int64(), true),
      arrow::Field("b", DataType::int64(), true),
      arrow::Field("s", DataType::utf8(), true),
      arrow::Field("t", DataType::utf8(), true),
      arrow::Field("la", DataType::list(arrow::Field("item", DataType::utf8(), true)), true),
      arrow::Field("lb", DataType::list(arrow::Field("item", DataType::utf8(), true)), true),
      arrow::Field("ja", DataType::large_binary(), true),
      arrow::Field("jb", DataType::large_binary(), true),
      arrow::Field("va", vector_type(), true),
      arrow::Field("vb", vector_type(), true),
  });
  return schema;
}

// Row `id`'s vector in `va` (`which` 0) or `vb` (1): the two columns lie far apart.
std::vector<float> vector_of(int64_t id, int which) {
  // Each pair of id and column seeds its own generator, e.g. row 3 takes seed 7 for `va` and 8 for
  // `vb`. The vector depends on nothing but the arguments, so `nearest` can recompute a stored
  // row's vector as its search key without reading the table.
  std::mt19937 rng(static_cast<uint32_t>(id * 2 + which + 1));
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> v(kDim);
  // Components of `va` lie around 50 to 51, those of `vb` around 0 to 1. Seen from a `vb` key,
  // squared L2 distances stay at about 4 or less within `vb` but exceed 9000 to anything in `va`.
  for (auto& x : v) x = unit(rng) + (which == 0 ? 50.0f : 0.0f);
  return v;
}

// Every value follows from the row's id, so `rows(200, 20)` continues what `rows(0, 200)` began,
// and the rows a probe selects can be worked out by hand.
arrow::RecordBatch rows(int64_t start, int64_t n) {
  arrow::Int64Builder id, a, b;
  arrow::StringBuilder s, t;
  arrow::ListBuilder la(std::make_unique<arrow::StringBuilder>());
  arrow::ListBuilder lb(std::make_unique<arrow::StringBuilder>());
  arrow::LargeBinaryBuilder ja, jb;
  std::vector<float> va, vb;
  auto json = [](arrow::LargeBinaryBuilder& out, int64_t v) {
    auto bytes = jsonb::encode_json_text(fmt::format(R"({{"a": {}}})", v)).value();
    out.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  for (int64_t i = start; i < start + n; ++i) {
    id.append(i);
    a.append(i);
    // Over the 220 rows used here `a` holds 0 to 219 and `b` holds 1000 to 1219. The ranges do not
    // meet, so a filter on `b` evaluated over `a` picks different rows.
    b.append(i + 1000);
    s.append(fmt::format("alpha{} delta{}", i % 3, i));
    t.append(fmt::format("beta{} gamma{}", i % 5, i));
    // Items go into the child builder first, then `append` on the list builder closes the row's
    // list. Row 7 gets ["x1"] in `la` and ["y3", "z2"] in `lb`; the different prefixes keep the
    // labels of the two columns apart.
    la.values_as<arrow::StringBuilder>().append(fmt::format("x{}", i % 3));
    la.append();
    lb.values_as<arrow::StringBuilder>().append(fmt::format("y{}", i % 4));
    lb.values_as<arrow::StringBuilder>().append(fmt::format("z{}", i % 5));
    lb.append();
    json(ja, i);
    // `jb` holds just 100 to 106. `ja` has those numbers too, but in other rows: row 103 has 103
    // in `ja` and 105 in `jb`, so a search for 103 in the wrong column still finds the wrong row.
    json(jb, i % 7 + 100);
    for (float x : vector_of(i, 0)) va.push_back(x);
    for (float x : vector_of(i, 1)) vb.push_back(x);
  }
  auto vectors = [](const std::vector<float>& values) -> arrow::ArrayRef {
    return *arrow::FixedSizeListArray::make(arrow::Field("item", DataType::float32(), true), kDim,
                                            arrow::Float32Array::from_values(values));
  };
  std::vector<arrow::ArrayRef> columns;
  // The order of this list is the order of the schema's first nine fields. Swapping two builders
  // of one type would still give a valid batch, but with the columns of a pair exchanged.
  for (arrow::ArrayBuilder* builder : std::initializer_list<arrow::ArrayBuilder*>{
           &id, &a, &b, &s, &t, &la, &lb, &ja, &jb}) {
    columns.push_back(builder->finish().value());
  }
  columns.push_back(vectors(va));
  columns.push_back(vectors(vb));
  return arrow::RecordBatch::make(table_schema(), std::move(columns)).value();
}

// A question put to the table, through its indexes or without them.
struct Probe {
  std::string label;
  // Called once for each way of answering. The flag may change how the rows are found but not
  // which rows are asked for, as `expect_same_answers` compares the two results directly.
  std::function<void(scan::ScanRequest&, const Dataset&, bool through_index)> set;
};

Probe filter(std::string sql) {
  return {sql, [sql](scan::ScanRequest& r, const Dataset&, bool through_index) {
            r.filter = sql;
            r.use_scalar_index = through_index;
          }};
}

// A full-text match on `column`; without the index, the filter that selects the same rows.
Probe match(std::string column, std::string terms, std::string same_rows) {
  return {"match " + terms,
          [=](scan::ScanRequest& r, const Dataset& ds, bool through_index) {
            // The side without the index sends no full-text query at all. `same_rows` has to be
            // derived from the formulas in `rows`: "beta3" is in `t` exactly where id % 5 = 3, and
            // "gamma215" in row 215 alone.
            if (!through_index) {
              r.filter = same_rows;
              return;
            }
            auto set = scan::set_full_text_query(
                r, ds,
                index::FullTextSearchQuery{index::FtsQuery{index::MatchQuery::from_text(terms, column)},
                                           std::nullopt, std::nullopt});
            ASSERT_TRUE(set.has_value()) << set.error().to_string();
          }};
}

// The 5 rows nearest row `id`'s vector in `vb`, searching every partition.
Probe nearest(int64_t id) {
  return {fmt::format("nearest row {}", id),
          [id](scan::ScanRequest& r, const Dataset& ds, bool through_index) {
            auto key = arrow::Float32Array::from_values(vector_of(id, 1));
            auto set = scan::set_vector_query(r, ds, "vb", key, 5);
            ASSERT_TRUE(set.has_value()) << set.error().to_string();
            // Equal to `num_partitions` in `kind_cases`. With fewer partitions probed, the search
            // could miss a near row in the other one and differ from the exact search for a reason
            // that has nothing to do with columns. The two values change together.
            // `set_vector_query` comes first because it fills `r.nearest`.
            r.nearest->minimum_nprobes = 2;
            r.nearest->use_index = through_index;
          }};
}

struct KindCase {
  std::string label;
  std::string column;  // indexed
  std::string name;    // another column's
  IndexType type;
  std::shared_ptr<const IndexParams> params;
  // The first one is also planned on its own in `expect_same_answers`, so for kinds asked through
  // filters it must be a filter the index can serve.
  std::vector<Probe> probes;
};

std::shared_ptr<const IndexParams> builtin(IndexType type) {
  return std::make_shared<ScalarIndexParameters>(*ScalarIndexParameters::for_builtin(type));
}

std::vector<KindCase> kind_cases() {
  // On `b`, 1015 is row 15, and the list finds rows 3 and 219. The filters "b = 15" and "b < 20"
  // match nothing in `b` but would match one and twenty rows in `a`. Rows above 1212 are 213 to
  // 219, which exist only once the append has run; before it both sides answer nothing.
  const std::vector<Probe> ranges = {filter("b = 1015"), filter("b = 15"), filter("b > 1212"),
                                     filter("b < 20"), filter("b IN (3, 1003, 1219)")};
  // The Bloom filter case takes these instead of `ranges`: such a filter can tell whether a value
  // may be present, but knows nothing of order, so it cannot help with < or >.
  const std::vector<Probe> equalities = {filter("b = 1015"), filter("b = 15"),
                                         filter("b IN (3, 1003, 1219)")};
  // The path names the member that `rows` writes into each document, so the B-tree inside holds
  // the numbers 100 to 106 for `jb`.
  auto json = std::make_shared<ScalarIndexParameters>(
      ScalarIndexParams{"json", R"({"target_index_type": "btree", "path": "$.a"})"});
  auto inverted = std::make_shared<InvertedIndexParameters>();
  index::IvfBuildParams ivf;
  ivf.num_partitions = 2;
  auto flat = std::make_shared<VectorIndexParameters>(
      VectorIndexParameters::ivf_flat(ivf, linalg::DistanceType::kL2));
  // Filter cases other than the ranges also carry a probe that the neighbouring column alone would
  // satisfy: 'x1' occurs in `la` but not `lb`, 'delta4' in `s` but not `t`, and 15 in `ja` but not
  // `jb`. The two-label probe needs id % 4 = 2 and id % 5 = 3 together, which gives ids 18, 38, 58
  // and so on.
  return {
      {"btree", "b", "a", IndexType::kBTree, builtin(IndexType::kBTree), ranges},
      {"bitmap", "b", "a", IndexType::kBitmap, builtin(IndexType::kBitmap), ranges},
      {"zonemap", "b", "a", IndexType::kZoneMap, builtin(IndexType::kZoneMap), ranges},
      {"bloomfilter", "b", "a", IndexType::kBloomFilter, builtin(IndexType::kBloomFilter),
       equalities},
      {"labellist",
       "lb",
       "la",
       IndexType::kLabelList,
       builtin(IndexType::kLabelList),
       {filter("array_has_any(lb, ['y1'])"), filter("array_has_all(lb, ['y2', 'z3'])"),
        filter("array_has_any(lb, ['x1'])")}},
      {"ngram",
       "t",
       "s",
       IndexType::kNGram,
       builtin(IndexType::kNGram),
       {filter("contains(t, 'gamma21')"), filter("contains(t, 'beta3')"),
        filter("contains(t, 'delta4')")}},
      {"json",
       "jb",
       "ja",
       IndexType::kScalar,
       json,
       {filter("json_get_int(jb, 'a') = 103"), filter("json_get_int(jb, 'a') = 15"),
        filter("json_get_int(jb, 'a') > 104")}},
      {"inverted",
       "t",
       "s",
       IndexType::kInverted,
       inverted,
       {match("t", "beta3", "id % 5 = 3"), match("t", "gamma215", "id = 215"),
        match("t", "gamma7", "id = 7")}},
      {"ivf flat",
       "vb",
       "va",
       IndexType::kIvfFlat,
       flat,
       {nearest(3), nearest(150), nearest(205), nearest(219)}},
  };
}

std::vector<int64_t> answered_ids(const std::shared_ptr<const Dataset>& ds, const Probe& probe,
                                  bool through_index) {
  scan::ScanRequest r;
  r.columns = {"id"};
  probe.set(r, *ds, through_index);
  auto batch = scan::scan_all(ds, r);
  // EXPECT rather than ASSERT, as a fatal assertion needs a function that returns void. On failure
  // the caller gets an empty list and the error stays recorded.
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  std::vector<int64_t> out;
  if (!batch) return out;
  const auto& ids = batch->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.value(i));
  // An index and a plain scan may return rows in different orders, so both lists are sorted before
  // they are compared. Duplicates are kept: a row answered twice through the index shows up as a
  // difference.
  std::sort(out.begin(), out.end());
  return out;
}

// Every probe answers the same rows through the index as without it; `covered`: the index
// covers every fragment, and a filter's plan searches it.
void expect_same_answers(const std::shared_ptr<const Dataset>& ds, const KindCase& c,
                         const std::string& stage, bool covered) {
  for (const auto& probe : c.probes) {
    SCOPED_TRACE(stage + ": " + probe.label);
    // The expected side is computed afresh from the current version, so the same probes hold after
    // deletes, compactions and appends without any list of expected ids.
    EXPECT_EQ(answered_ids(ds, probe, true), answered_ids(ds, probe, false));
  }
  // The stages after an append or a compaction pass false: new fragments need not be in the index
  // yet, but answers through it must still be complete.
  if (!covered) return;
  auto entries = load_indices_by_name(*ds, c.name);
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  // One entry under the name is required, so an optimize that left a second entry beside the old
  // one would fail here even with right answers.
  ASSERT_EQ(entries->size(), 1u) << stage;
  for (const auto& f : *ds->manifest().fragments) {
    EXPECT_TRUE(entries->front().fragment_bitmap->contains(static_cast<uint32_t>(f.id)))
        << stage << ": fragment " << f.id;
  }
  // These two kinds are asked through a full-text or vector query, not through a filter, so the
  // plan check below is not for them.
  if (c.type == IndexType::kInverted || c.type == IndexType::kIvfFlat) return;
  scan::ScanRequest r;
  r.columns = {"id"};
  c.probes.front().set(r, *ds, true);
  auto plan = scan::plan_scan(ds, r);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const std::string text =
      query::exec::display_plan(**plan, query::exec::DisplayFormatType::kDefault);
  EXPECT_NE(text.find(c.name), std::string::npos) << stage << ": " << text;
}

enum class Path { kAppend, kRemapAtOnce, kRemapDeferred, kRemapDeferredThenAtOnce };

class IndexNamedLikeAnotherColumn : public ::testing::TestWithParam<Path> {};

TEST_P(IndexNamedLikeAnotherColumn, AnswersFromItsOwnColumn) {
  const Path path = GetParam();
  // The body is a lambda called on the spot: a failed ASSERT returns from the lambda only, and the
  // remaining kinds still run.
  for (const auto& c : kind_cases()) [&] {
    SCOPED_TRACE(c.label);
    auto session = Session::make_default();
    // Label and path together make the uri unique, so no two cases work on the same table.
    const std::string uri = fmt::format("memory:///named-{}-{}", c.label, static_cast<int>(path));
    // At 100 rows a fragment, the 200 rows give two fragments.
    ASSERT_OK_AND_ASSIGN(auto ds,
                         testing::create_table(uri, {rows(0, 200)}, 100, session));
    CreateIndexBuilder builder(ds, {c.column}, c.type, c.params);
    builder.name = c.name;
    auto created = builder.execute();
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    ds = builder.dataset;
    expect_same_answers(ds, c, "created", true);

    // Each compaction deletes a ninth of the rows first, so that it rewrites every fragment.
    auto compact = [&](const std::string& deleted_rows, bool defer, const std::string& stage) {
      // The rows that probes name among the first 200, ids 3, 7, 15 and 150, leave 3, 7, 6 and 6
      // when divided by 9. Neither deletion (remainders 2 and 5) removes them, so those probes
      // still have something to find.
      auto deleted = delete_rows(ds, deleted_rows);
      ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
      ds = deleted->new_dataset;
      optimize::CompactionSettings s;
      s.defer_index_remap = defer;
      auto counts = optimize::compact_dataset(ds, s);
      ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
      // Without this a compaction that found nothing to do would pass every later check and test
      // no remapping.
      ASSERT_GT(counts->fragments_replaced, 0u);
      // The table is opened again by uri but with the same session, so whatever the session caches
      // from before the compaction stays in play for the checks.
      ASSERT_OK_AND_ASSIGN(ds, Dataset::open(uri, OpenOptions{}.set_session(session)));
      expect_same_answers(ds, c, stage, false);
    };
    if (path != Path::kAppend) {
      compact("id % 9 = 2", path != Path::kRemapAtOnce, "compacted");
    }
    // The first compaction's deferred remap is still pending here, so the second one has to move
    // rows of an index whose stored addresses are already out of date. No optimize may run in
    // between.
    if (path == Path::kRemapDeferredThenAtOnce) {
      compact("id % 9 = 5", false, "compacted again, remapped at once");
    }

    // Ids 200 to 219 land in a fragment the index has not seen. The probes for rows 205, 215 and
    // 219 get their rows from here on, first from unindexed data and after the optimize from the
    // index.
    ASSERT_OK_AND_ASSIGN(ds, testing::append_table(ds, {rows(200, 20)}, 100));
    expect_same_answers(ds, c, "appended", false);
    ASSERT_OK(optimize_indices(ds, IndexOptimizeOptions{}));
    expect_same_answers(ds, c, "optimized", true);
  }();
}

INSTANTIATE_TEST_SUITE_P(Maintenance, IndexNamedLikeAnotherColumn,
                         ::testing::Values(Path::kAppend, Path::kRemapAtOnce,
                                           Path::kRemapDeferred,
                                           Path::kRemapDeferredThenAtOnce),
                         [](const ::testing::TestParamInfo<Path>& info) -> std::string {
                           // GoogleTest requires these names to be unique, not empty and made of
                           // letters and digits, so a new `Path` value needs its own branch here.
                           switch (info.param) {
                             case Path::kAppend: return "AppendThenOptimize";
                             case Path::kRemapAtOnce: return "CompactRemapAtOnce";
                             case Path::kRemapDeferred: return "CompactRemapDeferred";
                             case Path::kRemapDeferredThenAtOnce:
                               return "CompactRemapDeferredThenAtOnce";
                           }
                           return "";
                         });

// A remapped full-text entry records the details its index's parameters make and the version
// its postings are written in, not what the old entry held (here: version 0 and the details of
// default parameters, where the index keeps positions); also while a deferred compaction's
// reuse entry stands, when the index is opened behind the reuse entry's rewriting of its answers.
TEST(IndexRemap, AFullTextEntryTakesItsDetailsAndVersionFromTheIndex) {
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "under a reuse entry" : "alone");
    auto session = Session::make_default();
    const std::string uri = std::string("memory:///remap-fts-") + (deferred ? "deferred" : "alone");
    ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table(uri, {rows(0, 200)}, 100, session));
    auto params = std::make_shared<InvertedIndexParameters>();
    params->params_json = R"({"with_position": true})";
    CreateIndexBuilder builder(ds, {"s"}, IndexType::kInverted, params);
    builder.name = "idx";
    ASSERT_OK_AND_ASSIGN(auto created, builder.execute());
    ds = builder.dataset;
    // The cached entry is set to version 0 below. If the index itself were written in version 0,
    // the final comparison could not tell a fresh value from the stale one.
    ASSERT_NE(created.index_version, 0);
    if (deferred) {
      ASSERT_OK_AND_ASSIGN(ds, testing::delete_then_compact_deferring_remap(ds, "id % 9 = 2"));
      ASSERT_TRUE(frag_reuse_index_uuid(*ds).value().has_value());
    }
    ASSERT_OK_AND_ASSIGN(auto listed, commit::load_indices(*ds));
    // A copy, because the loaded list is left as it is. Only the entry of the index under test is
    // altered; with a deferred compaction the list also holds the reuse entry, which must stay
    // intact.
    std::vector<table::IndexMetadata> stale(listed->begin(), listed->end());
    for (auto& e : stale) {
      if (e.uuid != created.uuid) continue;
      e.index_version = 0;
      auto details = std::make_shared<google::protobuf::Any>();
      details->set_type_url(created.index_details->type_url());
      e.index_details = details;
    }
    // The altered list is put in the cache under the current version, so what is stored does not
    // change. `ds` must keep this version until the remap has run, or the remap would look up
    // another list.
    commit::cache_index_list(ds->index_cache(), ds->version(), std::move(stale));

    const auto from = static_cast<uint32_t>(ds->manifest().fragments->front().id);
    // A single move, from the first row of the first fragment to the first row of the next id. It
    // only feeds the index remap; no table data moves.
    const index::RowAddrMapping moved = {{make_row_addr(from, 0), make_row_addr(from + 1, 0)}};
    ASSERT_OK_AND_ASSIGN(auto outcome, remap_single_index(*ds, created.uuid, moved));
    ASSERT_EQ(outcome.kind, IndexRemapOutcome::Kind::kRewritten);
    EXPECT_EQ(outcome.rewritten->new_index_version, static_cast<uint32_t>(created.index_version));
    EXPECT_EQ(outcome.rewritten->new_index_details,
              (table::TypedDetails{created.index_details->type_url(),
                                   created.index_details->value()}));
  }
}

// A remap while a deferred compaction's reuse entry stands opens the index through that entry:
// a kind that cannot move rows is still dropped, as without the entry, rather than failing.
TEST(IndexRemap, KindsThatCannotMoveRowsAreDroppedWhileAReuseEntryStands) {
  struct Case {
    std::string label;
    std::string column;
    IndexType type;
    std::shared_ptr<const IndexParams> params;
  };
  // Zone maps and Bloom filters summarise whole blocks of rows and hold no entry for a single row,
  // so there is nothing to move. The JSON case wraps a zone map and is expected to share its fate.
  const std::vector<Case> cases = {
      {"zonemap", "b", IndexType::kZoneMap, builtin(IndexType::kZoneMap)},
      {"bloomfilter", "b", IndexType::kBloomFilter, builtin(IndexType::kBloomFilter)},
      {"json over a zone map", "jb", IndexType::kScalar,
       std::make_shared<ScalarIndexParameters>(
           ScalarIndexParams{"json", R"({"target_index_type": "zonemap", "path": "$.a"})"})},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.label);
    auto session = Session::make_default();
    const std::string uri = "memory:///remap-under-reuse-" + c.label;
    ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table(uri, {rows(0, 200)}, 100, session));
    CreateIndexBuilder builder(ds, {c.column}, c.type, c.params);
    builder.name = "idx";
    auto created = builder.execute();
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    ds = builder.dataset;
    ASSERT_OK_AND_ASSIGN(ds, testing::delete_then_compact_deferring_remap(ds, "id % 9 = 2"));
    ASSERT_TRUE(frag_reuse_index_uuid(*ds).value().has_value());

    const auto& first = ds->manifest().fragments->front();
    const auto from = static_cast<uint32_t>(first.id);
    const index::RowAddrMapping moved = {{make_row_addr(from, 0), make_row_addr(from + 1, 0)}};
    ASSERT_OK_AND_ASSIGN(auto entry, load_index_by_name(*ds, "idx"));
    ASSERT_TRUE(entry.has_value());
    auto outcome = remap_single_index(*ds, entry->uuid, moved);
    // A drop is an outcome, not an error: the call must succeed first, and only then does the kind
    // of outcome count.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->kind, IndexRemapOutcome::Kind::kDropped);
  }();
}

}  // namespace
}  // namespace torvo::dsindex
