// Searches whose filter or output names a row column (_rowid, _rowaddr, _rowoffset and the two
// row versions): every search kind, with the filter run before the search and after it, on
// tables in legacy and current files, with stable row ids and without, with and without search
// indexes, after appends, an update and deletions. The row columns a plain scan reads are the
// truth each search's rows are checked against.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "torvo/core/system_columns.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/update.h"
#include "torvo/io/test_util.h"

namespace torvo::scan {
namespace {

using index::FtsQuery;
using index::FullTextSearchQuery;
using index::MatchQuery;

constexpr int kDim = 4;
constexpr int kPartitions = 2;
constexpr int64_t kFirstRows = 120;  // three fragments, then one appended
constexpr int64_t kRows = 160;

std::vector<float> vec_of(int64_t id) {
  std::vector<float> v;
  for (int i = 0; i < kDim; ++i) {
    v.push_back(static_cast<float>((id * 37 + i * 11) % 101) / 10.0f - 5.0f);
  }
  return v;
}

// Builds the rows with ids in [from, to). The values derive from the id, so the first load and the
// append can be made separately and still agree. Id 7 gets the body "w1 w2" (7 % 3 and 7 % 5), and
// a few ids such as 0 get the same word twice.
arrow::RecordBatch rows_batch(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  std::vector<std::string> bodies;
  std::vector<float> vec, multi;
  std::vector<int32_t> offsets{0};
  for (int64_t id = from; id < to; ++id) {
    ids.push_back(id);
    bodies.push_back(fmt::format("w{} w{}", id % 3, id % 5));
    const auto v = vec_of(id);
    vec.insert(vec.end(), v.begin(), v.end());
    // The second vector of `mv` comes from an id 1000 higher, which lets a query aim at one row's
    // second vector by asking for vec_of(id + 1000).
    const auto w = vec_of(id + 1000);
    multi.insert(multi.end(), v.begin(), v.end());
    multi.insert(multi.end(), w.begin(), w.end());
    // List offsets count vectors, not floats, so a row adds 2 although it appended 8 floats to
    // `multi`. They start at 0 in each batch, whatever `from` is.
    offsets.push_back(offsets.back() + 2);
  }
  auto field = arrow::Field("item", arrow::DataType::float32(), true);
  auto vectors = *arrow::FixedSizeListArray::make(field, kDim, arrow::Float32Array::from_values(vec));
  auto subs = *arrow::FixedSizeListArray::make(field, kDim, arrow::Float32Array::from_values(multi));
  auto mv = *arrow::ListArray::make(arrow::Field("item", subs->type(), true),
                                    arrow::Buffer::from_vector(offsets), subs);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("body", arrow::DataType::utf8(), true),
                                     arrow::Field("vec", vectors->type(), true),
                                     arrow::Field("mv", mv->type(), true)});
  return *arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(ids), arrow::StringArray::from_values(bodies),
               vectors, mv});
}

// One directory for all the tables, made on first use and kept until the process ends, because the
// datasets cached by tables() go on reading from it.
io::testing::TempDir& root() {
  static io::testing::TempDir dir;
  return dir;
}

// The position in this array is also the index into each `truth` entry, so a change of order or
// length here has to be matched by the array sizes in Table and row_columns().
constexpr std::array<std::string_view, 5> kRowColumns = {
    kRowIdColumn, kRowAddrColumn, kRowOffsetColumn, kRowCreatedAtVersionColumn,
    kRowLastUpdatedAtVersionColumn};

struct Table {
  std::string name;
  std::shared_ptr<Dataset> ds;
  // Row versions are recorded with stable row ids only; a take of a row whose fragment records
  // none gives null where a scan gives 1, so the version columns are checked where recorded.
  bool versions;
  // id -> the row columns, in the order of kRowColumns, as a plain scan reads them.
  std::map<int64_t, std::array<uint64_t, 5>> truth;
};

// Creates the table, appends, updates, deletes and last of all indexes, so the indexes are built
// on the version that already has its changes. The delete removes ids 3, 14, ... 157, which is 15
// of the 160 rows and leaves 145 live.
Result<std::shared_ptr<Dataset>> build(const std::string& name,
                                       encoding::TorvoFileVersion version, bool stable,
                                       bool indexed) {
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.max_rows_per_file = 40;
  params.data_storage_version = version;
  params.enable_stable_row_ids = stable;
  auto batch = rows_batch(0, kFirstRows);
  TRY_ASSIGN(auto ds, InsertBuilder((root().path() / name).string())
                          .with_params(params)
                          .insert_stream(testing::stream_of(batch.schema(), {batch}),
                                         *Schema::try_from_arrow(*batch.schema())));
  TRY_ASSIGN(ds, testing::append_table(ds, {rows_batch(kFirstRows, kRows)}, 40));
  // Later versions for some rows: created (the append), updated and deleted.
  TRY_ASSIGN(auto plan, plan_update(*ds, "id % 9 = 0", {{"body", "'w1 w7'"}}));
  // Each step works on the dataset the step before returned. Deleting from `ds` instead of
  // updated.new_dataset would start from the version before the update.
  TRY_ASSIGN(auto updated, update_rows(ds, std::move(plan)));
  TRY_ASSIGN(auto deleted, delete_rows(updated.new_dataset, "id % 11 = 3"));
  ds = deleted.new_dataset;
  if (!indexed) return ds;
  auto fts = std::make_shared<InvertedIndexParameters>();
  fts->params_json =
      R"({"with_position": false, "stem": false, "remove_stop_words": false, "ascii_folding": false})";
  // Only `body` and `vec` get an index. The multivector search on `mv` therefore has none to use,
  // in the indexed tables too.
  CreateIndexBuilder builder(ds, {"body"}, IndexType::kInverted, fts);
  TRY(builder.execute());
  testing::VectorIndexSpec spec;
  spec.type = "IVF_FLAT";
  spec.num_partitions = kPartitions;
  return testing::create_vector_index(builder.dataset, "vec", "vec_idx", spec);
}

// Reads the expected values with a scan that has no search and no filter. Deleted rows do not come
// out of it, so the map has no entry for them and a lookup of such an id with at() throws.
Result<std::map<int64_t, std::array<uint64_t, 5>>> row_columns(
    const std::shared_ptr<Dataset>& ds) {
  ScanRequest req;
  req.columns = {"id"};
  for (auto c : kRowColumns) req.columns.emplace_back(c);
  TRY_ASSIGN(auto batch, scan_all(ds, req));
  std::map<int64_t, std::array<uint64_t, 5>> out;
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    auto& row = out[ids.value(i)];
    for (size_t c = 0; c < kRowColumns.size(); ++c) {
      row[c] = batch.column_by_name(kRowColumns[c])->as<arrow::UInt64Array>().value(i);
    }
  }
  return out;
}

// The tables are built once, on the first call, and the vector is never freed, so references to it
// stay valid through the whole run. A table that fails to build is reported and left out, and the
// others are still tested.
const std::vector<Table>& tables() {
  static const auto* t = [] {
    using V = encoding::TorvoFileVersion;
    auto* out = new std::vector<Table>;
    for (auto [name, version, stable, indexed] :
         {std::tuple{"legacy files", V::kLegacy, false, false},
          std::tuple{"current files", V::kV2_1, false, false},
          std::tuple{"stable row ids", V::kV2_1, true, false},
          std::tuple{"indexed", V::kV2_1, false, true},
          std::tuple{"stable row ids, indexed", V::kV2_1, true, true}}) {
      auto ds = build(fmt::format("t{}", out->size()), version, stable, indexed);
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(ds) << name << ": " << ds.error().to_string();
      if (!ds) continue;
      auto truth = row_columns(*ds);
      EXPECT_TRUE(truth) << name << ": " << truth.error().to_string();
      if (!truth) continue;
      out->push_back({name, *ds, stable, std::move(*truth)});
    }
    return out;
  }();
  return *t;
}

FullTextSearchQuery text(const std::string& word) {
  return FullTextSearchQuery{FtsQuery(MatchQuery::from_text(word, "body")), std::nullopt,
                             std::nullopt};
}

arrow::ArrayRef key_of(std::vector<float> v) { return arrow::Float32Array::from_values(v); }

// `nearest` selects which expectation the prefiltered run is held to. It is false for the vector
// search with a full-text query filter: `prefilter` also moves that query filter ahead of the
// search, so the ranking from a run without it does not predict the rows.
struct Search {
  std::string name;
  bool nearest;  // ranked by distance among k: prefiltered, the k nearest of the passing rows
  std::function<Result<void>(ScanRequest&, const Dataset&, size_t k)> set;
};

const std::vector<Search>& searches() {
  static const std::vector<Search> all = {
      {"nearest", true,
       [](ScanRequest& r, const Dataset& ds, size_t k) -> Result<void> {
         TRY(set_vector_query(r, ds, "vec", key_of(vec_of(7)), k));
         // Probing as many partitions as the index has makes the search look at all of them. With
         // fewer, rows in an unprobed partition would be missing and the ranking could not serve
         // as the reference. set_vector_query has to come first, since it fills the optional
         // dereferenced here.
         r.nearest->minimum_nprobes = kPartitions;
         return {};
       }},
      {"nearest, refined", true,
       [](ScanRequest& r, const Dataset& ds, size_t k) -> Result<void> {
         TRY(set_vector_query(r, ds, "vec", key_of(vec_of(50)), k));
         r.nearest->minimum_nprobes = kPartitions;
         r.nearest->refine_factor = 2;
         return {};
       }},
      {"multivector", true,
       [](ScanRequest& r, const Dataset& ds, size_t k) -> Result<void> {
         // Two query vectors laid end to end, 8 floats cut into lists of kDim. The first equals
         // the first vector of row 12, the second equals the second vector of row 40 (40 + 1000).
         auto a = vec_of(12), b = vec_of(1040);
         a.insert(a.end(), b.begin(), b.end());
         auto keys = *arrow::FixedSizeListArray::make(
             arrow::Field("item", arrow::DataType::float32(), true), kDim,
             arrow::Float32Array::from_values(a));
         return set_vector_query(r, ds, "mv", keys, k);
       }},
      {"full text", false,
       [](ScanRequest& r, const Dataset& ds, size_t) -> Result<void> {
         return set_full_text_query(r, ds, text("w1"));
       }},
      {"nearest, full-text query filter", false,
       [](ScanRequest& r, const Dataset& ds, size_t k) -> Result<void> {
         TRY(set_vector_query(r, ds, "vec", key_of(vec_of(3)), k));
         r.nearest->minimum_nprobes = kPartitions;
         r.query_filter = text("w2");
         return {};
       }},
      {"full text, vector query filter", false,
       [](ScanRequest& r, const Dataset& ds, size_t k) -> Result<void> {
         TRY(set_full_text_query(r, ds, text("w0")));
         Query q;
         TRY(set_vector_query(r, ds, "vec", key_of(vec_of(90)), k));
         // set_vector_query leaves its query in r.nearest, so the query is copied out before the
         // reset. Without the reset the request would hold two main searches instead of a
         // full-text search with a vector query as its filter.
         q = *r.nearest;
         q.minimum_nprobes = kPartitions;
         r.nearest.reset();
         r.query_filter = q;
         return {};
       }},
  };
  return all;
}

constexpr size_t kK = 30;

// The ids of a search's rows in order, and the row column `column` of each when it is output.
struct Rows {
  std::vector<int64_t> ids;
  std::vector<uint64_t> values;
};

// Runs one search and reads back its ids. `adjust` comes after the search's own settings, so it
// can replace the column list or add a filter. Columns are looked up by name because the scan adds
// a _distance or _score column to the output. An empty `value` leaves Rows::values empty.
Result<Rows> run(const Table& t, const Search& s, size_t k,
                 const std::function<void(ScanRequest&)>& adjust, const std::string& value = "") {
  ScanRequest req;
  req.columns = {"id"};
  TRY(s.set(req, *t.ds, k));
  adjust(req);
  TRY_ASSIGN(auto batch, scan_all(t.ds, req));
  Rows out;
  const auto& ids = batch.column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.ids.push_back(ids.value(i));
  if (!value.empty()) {
    const auto column = batch.column_by_name(value);
    const auto* values = column ? column->try_as<arrow::UInt64Array>() : nullptr;
    // A missing column or one of another type becomes an error the test can print with its
    // context, rather than a null dereference.
    if (!values) return fail(TorvoError::internal("no UInt64 column " + value));
    for (int64_t i = 0; i < batch.num_rows(); ++i) out.values.push_back(values->value(i));
  }
  return out;
}

// A filter on a row column, alone or with one on a data column, after the search keeps the
// search's rows that pass it, in their order; before a nearest search, the k nearest of the
// rows passing it; the column asked for, by name or by expression, holds what a plain scan
// reads for the row.
TEST(SearchRowColumns, FiltersAndOutputsOnRowColumnsMatchThePlainScan) {
  // With no tables the loops below would do nothing and the test would pass without checking
  // anything.
  ASSERT_FALSE(tables().empty());
  for (const auto& t : tables()) {
    for (const auto& s : searches()) {
      auto unfiltered = run(t, s, kK, [](ScanRequest&) {});
      ASSERT_TRUE(unfiltered) << t.name << ", " << s.name << ": "
                              << unfiltered.error().to_string();
      ASSERT_GT(unfiltered->ids.size(), 4u) << t.name << ", " << s.name;
      Rows ranking;
      if (s.nearest) {
        // kRows is at least the number of live rows, so this run ranks the whole table. A filter
        // does not change distances, so the k nearest passing rows are the first k of this ranking
        // that pass.
        auto every = run(t, s, kRows, [](ScanRequest&) {});
        ASSERT_TRUE(every) << every.error().to_string();
        ranking = *every;
      }
      for (size_t c = 0; c < kRowColumns.size(); ++c) {
        const std::string column(kRowColumns[c]);
        if (!t.versions && column.find("version") != std::string::npos) continue;
        std::vector<uint64_t> seen;
        // at() throws if the search returned a row that the plain scan does not have, such as a
        // deleted one.
        for (int64_t id : unfiltered->ids) seen.push_back(t.truth.at(id)[c]);
        std::sort(seen.begin(), seen.end());
        // The threshold is taken from the search's own rows, so the filter without the data term
        // keeps at least one of them. With 30 distinct values it is seen[15], and 15 rows pass.
        // Where many rows share a value, as with row versions, more can pass.
        const uint64_t median = seen[seen.size() / 2];
        for (bool with_data : {false, true}) {
          const std::string filter =
              fmt::format("{} >= {}{}", column, median, with_data ? " AND id % 2 = 0" : "");
          // The same condition as the SQL text above, written over the reference values; the two
          // have to change together.
          auto pass = [&](int64_t id) {
            return t.truth.at(id)[c] >= median && (!with_data || id % 2 == 0);
          };
          SCOPED_TRACE(fmt::format("{}, {}, filter {}", t.name, s.name, filter));
          // Filtering after the search does not fetch replacements, so the expected list may be
          // shorter than kK.
          std::vector<int64_t> after;
          std::copy_if(unfiltered->ids.begin(), unfiltered->ids.end(), std::back_inserter(after),
                       pass);
          // The three rounds output the id alone (the filter column is read but not returned), the
          // row column by name, and the row column through an expression named "v".
          for (int how = 0; how < 3; ++how) {
            auto got = run(t, s, kK, [&](ScanRequest& r) {
              r.filter = filter;
              if (how == 1) r.columns = {"id", column};
              if (how == 2) r.expressions = {{{"id", "id"}, {"v", column}}};
            }, how == 0 ? "" : how == 1 ? column : "v");
            ASSERT_TRUE(got) << how << ": " << got.error().to_string();
            EXPECT_EQ(got->ids, after) << how;
            for (size_t i = 0; how > 0 && i < got->ids.size(); ++i) {
              EXPECT_EQ(got->values.at(i), t.truth.at(got->ids[i])[c]) << "id " << got->ids[i];
            }
          }
          auto before = run(t, s, kK, [&](ScanRequest& r) {
            r.filter = filter;
            r.prefilter = true;
          });
          ASSERT_TRUE(before) << before.error().to_string();
          if (s.nearest) {
            std::vector<int64_t> want;
            std::copy_if(ranking.ids.begin(), ranking.ids.end(), std::back_inserter(want), pass);
            // If 40 rows pass, the first 30 are expected; if 20 pass, all 20 are.
            if (want.size() > kK) want.resize(kK);
            EXPECT_EQ(before->ids, want);
          } else {
            // For these searches the check is that each returned row passes the filter, not which
            // rows return or in what order.
            for (int64_t id : before->ids) EXPECT_TRUE(pass(id)) << "id " << id;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvo::scan
