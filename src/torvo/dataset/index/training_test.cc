/*
 * Tests the training data loader against a small in-memory table whose contents can be computed
 * from the row number. Most tests start from four_fragments, which gives 198 live rows in four
 * fragments, and compare a stream, a plan or a schema with what the formula in rows predicts. The
 * lookup test instead swaps the fragment list in a copied manifest, to get gaps between fragment
 * ids. The helpers read_all and ids_read drain a stream, so a stream is handed to one of them
 * once.
 */
#include "torvo/dataset/index/training.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"

namespace torvo {
namespace {

using testing::TestTable;

// One non-null column beside two nullable ones, so the schema tests meet both kinds.
arrow::SchemaRef schema() {
  return arrow::Schema::make({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("rt", arrow::DataType::float64(), true),
      arrow::Field("name", arrow::DataType::utf8(), true),
  });
}

// Row i: id i, rt (i * 37) % 100 (null every 9th row), name "n<i>".
arrow::RecordBatch rows(int64_t first, int64_t n) {
  std::vector<std::optional<int64_t>> ids;
  std::vector<std::optional<double>> rts;
  std::vector<std::optional<std::string>> names;
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(i);
    // 37 and 100 share no factor, so 100 rows in a row would give 100 different values, and in
    // mixed order: rows 0 to 3 give 0, 37, 74, 11. Storage order therefore cannot pass for sorted
    // order. Rows 4, 13, 22 and so on are null.
    rts.push_back(i % 9 == 4 ? std::nullopt : std::optional<double>((i * 37) % 100));
    names.push_back("n" + std::to_string(i));
  }
  // The views point into the strings of `names`, so they are made once that vector has stopped
  // growing, as growth could move the strings.
  std::vector<std::optional<std::string_view>> views(names.begin(), names.end());
  return *arrow::RecordBatch::make(schema(),
                                   {arrow::Int64Array::from(ids), arrow::Float64Array::from(rts),
                                    arrow::StringArray::from(views)});
}

// Fragments 0..3 of 50 rows; rows 3 and 7 of fragment 1 deleted.
std::shared_ptr<const Dataset> four_fragments(TestTable& table) {
  EXPECT_TRUE(table.append({rows(0, 200)}, 50).has_value());
  // With 50 rows to a fragment, offsets 3 and 7 of fragment 1 are the rows with ids 53 and 57.
  EXPECT_TRUE(table.delete_rows(1, {3, 7}).has_value());
  // Opened after the delete, so that the returned version already lacks the two rows.
  return *table.open();
}

// Joins the batches into one, so that tests can compare neighbouring rows across batch borders. It
// expects at least one batch; a stream that may yield none has to be collected another way.
arrow::RecordBatch read_all(query::exec::RecordBatchStream& stream) {
  auto batches = query::exec::collect_stream(stream);
  EXPECT_TRUE(batches.has_value());
  EXPECT_FALSE(batches->empty());
  return testing::concat(*batches);
}

// Checks the id lookup and the unwrapping of its result together, over fragment lists made by
// hand. Only the fragment ids count here, as no rows are read through these datasets.
TEST(TrainingDataTest, FragmentLookupWalksBothListsOnce) {
  TestTable table = testing::memory_table("lookup");
  auto ds = four_fragments(table);
  // A version whose fragments are 1, 3 and 5.
  auto manifest = std::make_shared<table::Manifest>(ds->manifest());
  std::vector<table::Fragment> odd;
  for (uint64_t id : {1u, 3u, 5u}) {
    // Each entry is a copy of the table's first fragment under a new id, which is enough for a
    // lookup that compares nothing but ids.
    odd.push_back(ds->manifest().fragments->front());
    odd.back().id = id;
  }
  manifest->fragments = std::make_shared<const std::vector<table::Fragment>>(odd);
  // The same table under another manifest.
  auto with_manifest = [&] {
    // The lambda sees `manifest` by reference, so calling it again after the fragment list is
    // replaced further down gives a dataset over the new list.
    return Dataset(Dataset::Parts{.store = ds->store(),
                                  .base = ds->base(),
                                  .uri = ds->uri(),
                                  .manifest = manifest,
                                  .location = ds->location(),
                                  .session = ds->session(),
                                  .commit_handler = nullptr,
                                  .reader_options = std::nullopt,
                                  .store_params = std::nullopt});
  };
  Dataset odd_ds = with_manifest();
  struct Case {
    std::vector<uint32_t> ids;
    std::vector<std::optional<uint64_t>> found;
    std::string error;  // of collect_found_fragments
  };
  // Covers no ids, hits alone, and ids before, between and after the fragments. The error names
  // the first absent id in list order: for {0, 3, 4, 9} that is 0, although 4 and 9 are absent
  // too, and for {3, 7, 8} it is 7.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{3, 5}, {3, 5}, ""},
      {{0, 3, 4, 9}, {std::nullopt, 3, std::nullopt, std::nullopt}, "No fragment with id 0"},
      {{2, 3}, {std::nullopt, 3}, "No fragment with id 2"},
      {{3, 7, 8}, {3, std::nullopt, std::nullopt}, "No fragment with id 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.size());
    auto found = fragments_for_sorted_ids(odd_ds, c.ids);
    // The loop indexes both vectors by the same i, so a difference in size has to end the test
    // here.
    ASSERT_EQ(found.size(), c.found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].has_value(), c.found[i].has_value());
      if (found[i] && c.found[i]) {
        EXPECT_EQ(found[i]->id, *c.found[i]);
      }
    }
    // The lookup result is moved away, so every check on it has to come before this call.
    auto collected = collect_found_fragments(c.ids, std::move(found));
    if (c.error.empty()) {
      ASSERT_TRUE(collected.has_value());
      EXPECT_EQ(collected->size(), c.ids.size());
    } else {
      ASSERT_FALSE(collected.has_value());
      EXPECT_EQ(collected.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(collected.error().to_string().find(c.error), std::string::npos);
    }
  }
  // No fragments at all.
  manifest->fragments = std::make_shared<const std::vector<table::Fragment>>();
  Dataset empty = with_manifest();
  // With no fragments the merge loop does not run at all, and the id is settled by the loop after
  // it.
  auto none = fragments_for_sorted_ids(empty, {4});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].has_value());
}

// Reads the same rows under different requests. The column names and the row count are checked for
// each, the sort and the addresses for the requests that ask for them.
TEST(TrainingDataTest, ColumnsOrderAndLiveRows) {
  TestTable table = testing::memory_table("scan");
  auto ds = four_fragments(table);
  struct Case {
    TrainingDataRequest request;
    std::vector<std::string> columns;
  };
  // Order 0 sorts. The default 1 and the 2 used here both leave the scan's own order, as any value
  // but 0 does.
  const std::vector<Case> cases = {
      {{}, {"value"}},
      {{.with_row_ids = true}, {"value", "_rowid"}},
      {{.with_row_ids = true, .with_row_addrs = true, .order = 0}, {"value", "_rowid", "_rowaddr"}},
      {{.with_row_addrs = true, .order = 2}, {"value", "_rowaddr"}},
  };
  for (const auto& c : cases) {
    auto stream = scan_training_data(std::nullopt, ds, "rt", c.request);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    auto batch = read_all(**stream);
    std::vector<std::string> names;
    for (const auto& f : batch.schema()->fields()) names.push_back(f.name());
    EXPECT_EQ(names, c.columns);
    // 200 rows written less the 2 deleted ones; an ASSERT, because the loops below rely on having
    // the rows.
    ASSERT_EQ(batch.num_rows(), 198);
    const auto& values = static_cast<const arrow::Float64Array&>(*batch.column(0));
    if (c.request.order == 0) {
      // Nulls first, then ascending.
      for (int64_t i = 1; i < batch.num_rows(); ++i) {
        // A null may follow only another null. A value right after a null is the one change from
        // nulls to values and has nothing to be compared with.
        if (values.is_null(i)) {
          ASSERT_TRUE(values.is_null(i - 1)) << i;
        } else if (!values.is_null(i - 1)) {
          // Equality is allowed because values repeat every 100 rows: rows 5 and 105 both hold 85.
          ASSERT_LE(values.value(i - 1), values.value(i)) << i;
        }
      }
    }
    if (c.request.with_row_addrs) {
      // In both requests that ask for it, the address is the last column.
      const auto& addrs = static_cast<const arrow::UInt64Array&>(*batch.column(names.size() - 1));
      for (int64_t i = 0; i < batch.num_rows(); ++i) {
        // The value at each address is that of the row written there; deleted rows are gone.
        const uint64_t frag = addrs.value(i) >> 32, offset = addrs.value(i) & 0xffffffff;
        ASSERT_FALSE(frag == 1 && (offset == 3 || offset == 7));
        // Undoes the layout of the table: fragment 2, offset 10 is id 110, whose value is 4070 %
        // 100 = 70. This ties each value to its address even when the stream is sorted.
        const int64_t id = static_cast<int64_t>(frag * 50 + offset);
        if (id % 9 == 4) {
          EXPECT_TRUE(values.is_null(i));
        } else {
          EXPECT_EQ(values.value(i), static_cast<double>((id * 37) % 100));
        }
      }
    }
  }

  // A sorted request reaches the loader's own column check, so its exact wording can be asserted.
  auto missing = scan_training_data(std::nullopt, ds, "nope", {.order = 0});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("Column nope not found"), std::string::npos);
  // Unsorted, the projection itself refuses the column.
  EXPECT_FALSE(scan_training_data(std::nullopt, ds, "nope", {.order = 2}).has_value());
}

// Looks at the plan instead of the data, because columns that were read and then dropped would
// leave no trace in the stream.
TEST(TrainingDataTest, ReadsOnlyTheIndexedColumn) {
  TestTable table = testing::memory_table("projection");
  auto ds = four_fragments(table);
  auto plan = plan_training_scan(std::nullopt, ds, "rt", {.with_row_ids = true});
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  // Starts at the root and follows the first child at each level until a node has none; that leaf
  // is where the projection is displayed.
  auto node = *plan;
  while (!node->children().empty()) node = node->children().front();
  const std::string leaf = node->fmt_as(query::exec::DisplayFormatType::kDefault);
  // The leaf shows the dataset's own column name, rt, and not "value", the name the stream gives
  // it.
  EXPECT_NE(leaf.find("projection=[rt]"), std::string::npos) << leaf;
  EXPECT_NE(leaf.find("row_id=true"), std::string::npos) << leaf;
}

TEST(TrainingDataTest, FragmentIdsAndTheTrainFlag) {
  TestTable table = testing::memory_table("load");
  auto ds = four_fragments(table);
  // Unsorted ids with a repetition: fragments 0 and 2 once each.
  auto stream =
      load_training_data(ds, "id", {.with_row_addrs = true}, true, std::vector<uint32_t>{2, 0, 2});
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto batch = read_all(**stream);
  // Fragments 0 and 2 have no deleted rows, so 50 each; reading the repeated fragment 2 twice
  // would give 150.
  ASSERT_EQ(batch.num_rows(), 100);
  const auto& ids = static_cast<const arrow::Int64Array&>(*batch.column(0));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // Fragment 0 holds ids 0 to 49 and fragment 2 holds ids 100 to 149.
    EXPECT_TRUE(ids.value(i) < 50 || (ids.value(i) >= 100 && ids.value(i) < 150)) << ids.value(i);
  }

  // Fragment 1 exists and 9 does not; a single unknown id is enough to fail the call.
  auto absent = load_training_data(ds, "id", {}, true, std::vector<uint32_t>{1, 9});
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().to_string().find("No fragment with id 9"), std::string::npos);

  auto untrained = load_training_data(ds, "rt", {.with_row_ids = true}, false, std::nullopt);
  ASSERT_TRUE(untrained.has_value()) << untrained.error().to_string();
  // The two fields are "value" and "_rowid", present although nothing was read.
  EXPECT_EQ((*untrained)->schema()->num_fields(), 2);
  auto none = query::exec::collect_stream(**untrained);
  ASSERT_TRUE(none.has_value());
  for (const auto& b : *none) EXPECT_EQ(b.num_rows(), 0);
}

// The ids of column "id" in stream order.
std::vector<int64_t> ids_read(query::exec::RecordBatchStream& stream) {
  // Unlike read_all, this accepts a stream without batches and returns an empty list, which the
  // case of an empty id list needs. Column 0 is cast without a check, so the stream must have been
  // loaded from an int64 column.
  auto batches = query::exec::collect_stream(stream);
  EXPECT_TRUE(batches.has_value());
  std::vector<int64_t> out;
  for (const auto& b : *batches) {
    const auto& ids = static_cast<const arrow::Int64Array&>(*b.column(0));
    for (int64_t i = 0; i < b.num_rows(); ++i) out.push_back(ids.value(i));
  }
  return out;
}

// The ids from `first` up to but not including `end`, less those in `skip`: id_range(50, 100, {53,
// 57}) gives the 48 live rows of fragment 1.
std::vector<int64_t> id_range(int64_t first, int64_t end, std::vector<int64_t> skip = {}) {
  std::vector<int64_t> out;
  for (int64_t i = first; i < end; ++i) {
    if (std::find(skip.begin(), skip.end(), i) == skip.end()) out.push_back(i);
  }
  return out;
}

// Compares whole id sequences, so a wrong fragment, a wrong order and a fragment read twice would
// each show up.
TEST(TrainingDataTest, FragmentChoiceIdsOverListOverAll) {
  TestTable table = testing::memory_table("choice");
  auto ds = four_fragments(table);
  const auto& all = *ds->manifest().fragments;
  // Fragment 3 holds ids 150 to 199. No id list below that is paired with it names fragment 3, so
  // the ids read tell which of the two was used.
  const std::vector<table::Fragment> third_only{all[3]};
  auto concat = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::optional<std::vector<table::Fragment>> fragments;
    std::optional<std::vector<uint32_t>> ids;
    std::vector<int64_t> expected;
  };
  // Ids 3, 1, 3 are expected as fragment 1 and then 3, since the loader sorts them before the
  // lookup. The empty id list comes with a fragment list, to show that it still counts as given
  // and falls back to neither that list nor the whole table.
  const std::vector<Case> cases = {
      {"every fragment", std::nullopt, std::nullopt,
       concat(id_range(0, 50), concat(id_range(50, 100, {53, 57}), id_range(100, 200)))},
      {"the given list", third_only, std::nullopt, id_range(150, 200)},
      {"ids 3, 1, 3: fragment 1 then 3, once each", std::nullopt,
       std::vector<uint32_t>{3, 1, 3}, concat(id_range(50, 100, {53, 57}), id_range(150, 200))},
      {"ids win over the list", third_only, std::vector<uint32_t>{0}, id_range(0, 50)},
      {"an empty id list reads nothing", third_only, std::vector<uint32_t>{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Natural order: fragments in the order chosen, rows in address order.
    auto stream = load_training_data(ds, "id", {.order = 2}, c.fragments, true, c.ids);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_EQ(ids_read(**stream), c.expected);
  }
  // An id the table lacks fails the whole call, even next to ids it has and a given list.
  auto absent = load_training_data(ds, "id", {}, third_only, true, std::vector<uint32_t>{0, 4});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(absent.error().to_string().find("No fragment with id 4"), std::string::npos);
}

// Loads each column without training and then with it, and compares the two schemas, because a
// consumer should be able to treat both streams alike.
TEST(TrainingDataTest, UntrainedStreamHasTheColumnTypeAndNoBatch) {
  TestTable table = testing::memory_table("untrained");
  auto ds = four_fragments(table);
  struct Case {
    std::string column;
    TrainingDataRequest request;
    std::vector<std::pair<std::string, arrow::DataType>> fields;
  };
  const std::vector<Case> cases = {
      {"rt", {}, {{"value", arrow::DataType::float64()}}},
      {"name",
       {.with_row_ids = true, .with_row_addrs = true, .order = 0},
       {{"value", arrow::DataType::utf8()},
        {"_rowid", arrow::DataType::uint64()},
        {"_rowaddr", arrow::DataType::uint64()}}},
      {"id", {.with_row_addrs = true}, {{"value", arrow::DataType::int64()},
                                         {"_rowaddr", arrow::DataType::uint64()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Fragment ids are not looked at without training, not even one the table lacks.
    auto stream = load_training_data(ds, c.column, c.request, std::nullopt, false,
                                     std::vector<uint32_t>{99});
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    const auto& schema = *(*stream)->schema();
    // Guards the indexing of c.fields in the loop below.
    ASSERT_EQ(static_cast<size_t>(schema.num_fields()), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const auto& f = schema.field(static_cast<int>(i));
      EXPECT_EQ(f.name(), c.fields[i].first);
      EXPECT_EQ(f.type(), c.fields[i].second) << f.name();
      // The value may be null even where the column is not; row identifiers never are.
      EXPECT_EQ(f.nullable(), i == 0) << f.name();
    }
    auto batches = query::exec::collect_stream(**stream);
    ASSERT_TRUE(batches.has_value());
    // Stricter than counting rows: not even a batch of zero rows may come.
    EXPECT_TRUE(batches->empty());
    // With training the stream has the same fields (the value keeps the column's nullability),
    // and so has each of its batches.
    auto trained = load_training_data(ds, c.column, c.request, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(trained.has_value()) << trained.error().to_string();
    const auto& read = *(*trained)->schema();
    ASSERT_EQ(read.num_fields(), schema.num_fields());
    for (int i = 0; i < schema.num_fields(); ++i) {
      EXPECT_EQ(read.field(i).name(), schema.field(i).name());
      EXPECT_EQ(read.field(i).type(), schema.field(i).type()) << read.field(i).name();
      if (i > 0) {
        EXPECT_EQ(read.field(i).nullable(), schema.field(i).nullable()) << read.field(i).name();
      }
    }
    auto rows = query::exec::collect_stream(**trained);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    // Without at least one batch the loop below would check nothing and still pass.
    ASSERT_FALSE(rows->empty());
    // The stream's schema could be right while its batches still carried the scan's, so each batch
    // is checked by itself. The null count shows that the data, too, keeps the promise of non-null
    // identifiers.
    for (const auto& b : *rows) {
      for (int i = 1; i < schema.num_fields(); ++i) {
        EXPECT_FALSE(b.schema()->field(i).nullable()) << b.schema()->field(i).name();
        EXPECT_EQ(b.column(i)->null_count(), 0);
      }
    }
  }
  // A missing column: named by the loader without training, by the scan with it.
  auto untrained = load_training_data(ds, "nope", {}, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(untrained.has_value());
  EXPECT_EQ(untrained.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(untrained.error().to_string().find("No column with name nope"), std::string::npos);
  // The default order is not 0, so the loader's check for sorted requests is not reached and the
  // scan refuses the column.
  auto trained = load_training_data(ds, "nope", {}, std::nullopt, true, std::nullopt);
  ASSERT_FALSE(trained.has_value());
  // Asserts only that the wording is not that of the untrained path, which leaves the scan's own
  // message free.
  EXPECT_EQ(trained.error().to_string().find("No column with name"), std::string::npos);
}

}  // namespace
}  // namespace torvo
