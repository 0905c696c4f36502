/*
 * Runs plain fragment scans over small test tables and checks the rows, order, errors, metrics and
 * statistics that come out. A test builds a table, opens it, makes a node from a fragment list and
 * a projection_of schema, and drains it with run into an Output; i64s and u64s then flatten a
 * column over all batches, so comparisons do not depend on where batches are cut. The expected
 * rows mostly come from ids_of on the same dataset. Faults are set up either by editing a copy of
 * the manifest's fragment list or by putting another store under a view of the table. The last
 * tests check derived settings and the filter predicate.
 */
#include "torvo/dataset/scan/fragment_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvo/dataset/scan/filtered_read.h"
#include "torvo/dataset/scan/gated_reads_test_util.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/io/test_util.h"
#include "torvo/sql/session.h"

namespace torvo::scan {
namespace {

namespace qe = query::exec;
using testing::ids_of;
using testing::memory_table;
using testing::mixed_batch;

// Three fragments of 100 rows; fragment 1 has rows 0, 10 and 50 deleted.
std::shared_ptr<Dataset> three_fragments() {
  auto t = memory_table();
  EXPECT_TRUE(t.append({mixed_batch(0, 300)}, 100).has_value());
  // Ids equal the rows' original positions, so the ids that go missing are 100, 110 and 150. That
  // leaves 100 + 97 + 100 = 297 live rows, the total many expectations below rest on.
  EXPECT_TRUE(t.delete_rows(1, {0, 10, 50}).has_value());
  return t.open().value();
}

// The outer loop runs over the names, so the fields come in the order asked for and not in the
// table's order: {"score", "id"} gives score first. A name that matches no top-level field adds
// nothing and raises no error. The manifest's schema is copied, so the dataset keeps its own.
std::shared_ptr<const Schema> projection_of(const Dataset& ds, std::vector<std::string> names) {
  Schema schema = ds.manifest().schema;
  std::vector<Field> fields;
  for (const auto& name : names) {
    for (const auto& f : schema.fields)
      if (f.name == name) fields.push_back(f);
  }
  schema.fields = std::move(fields);
  return std::make_shared<const Schema>(std::move(schema));
}

// Labels a case in failure messages; the end is exclusive, as in the range itself.
std::string range_text(const std::optional<io::RowRange>& range) {
  return range ? std::to_string(range->start) + ".." + std::to_string(range->end) : "all";
}

// Batches and errors are kept in separate lists, each in the order it arrived; where an error fell
// between two batches is not recorded.
struct Output {
  std::vector<arrow::RecordBatch> batches;
  std::vector<std::string> errors;
};

// Pulls until the stream gives an empty item, which is the only end. An error does not stop the
// loop, because the scan goes on with later batches and fragments after one. This relies on the
// stream ending after a failed start as well: there the node marks itself finished, so the next
// pull returns the empty item.
Output run(const qe::ExecutionPlanRef& node, int partition = 0) {
  Output out;
  auto stream = node->execute(partition, qe::TaskContext::make_default()).value();
  while (true) {
    auto item = stream->next();
    if (!item) {
      out.errors.push_back(item.error().to_string());
      continue;
    }
    if (!*item) return out;
    out.batches.push_back(std::move(**item));
  }
}

// A null becomes -1, which no test row uses as an id, so -1 in a result can only mean a null.
std::vector<int64_t> i64s(const Output& out, const std::string& column) {
  std::vector<int64_t> values;
  for (const auto& b : out.batches) {
    const auto& c = b.column_by_name(column)->as<arrow::Int64Array>();
    for (int64_t i = 0; i < c.length(); ++i) values.push_back(c.get(i).value_or(-1));
  }
  return values;
}

// Takes the values as they are, without a null check, so it suits columns that hold no nulls, such
// as the row addresses here.
std::vector<uint64_t> u64s(const Output& out, const std::string& column) {
  std::vector<uint64_t> values;
  for (const auto& b : out.batches) {
    const auto& c = b.column_by_name(column)->as<arrow::UInt64Array>();
    for (int64_t i = 0; i < c.length(); ++i) values.push_back(c.value(i));
  }
  return values;
}

TEST(TorvoScanExecTest, ReadsWhatAPlainReadReadsWithSystemColumnsLast) {
  auto ds = three_fragments();
  const auto plain = ids_of(*ds);
  ASSERT_EQ(plain.size(), 297u);
  TorvoScanConfig config;
  // Smaller than a fragment's 100 rows, so every fragment is cut into several batches and the
  // bound checked below has an effect.
  config.batch_size = 32;
  config.with_row_id = true;
  config.with_row_address = true;
  config.with_row_last_updated_at_version = true;
  config.with_row_created_at_version = true;
  auto node = TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt,
                                  projection_of(*ds, {"score", "id"}), config);
  std::vector<std::string> names;
  for (const auto& f : node->schema()->fields()) names.push_back(f.name());
  // The projected columns keep the order of the request, and the system columns follow in the
  // fixed order of output_schema_of, whatever order the flags were set in.
  EXPECT_EQ(names,
            (std::vector<std::string>{"score", "id", "_rowid", "_rowaddr",
                                      "_row_last_updated_at_version", "_row_created_at_version"}));
  auto out = run(node);
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(i64s(out, "id"), plain);
  for (const auto& b : out.batches) EXPECT_LE(b.num_rows(), 32);
  // Addresses are fragment id << 32 | offset; the deleted offsets of fragment 1 are absent.
  const auto addresses = u64s(out, "_rowaddr");
  ASSERT_EQ(addresses.size(), 297u);
  // Indexes 0 to 99 are fragment 0. Offset 0 of fragment 1 is deleted, so index 100 is offset 1;
  // offsets 1 to 9 fill indexes 100 to 108, offset 10 is deleted too, and index 109 is therefore
  // offset 11.
  EXPECT_EQ(addresses[100], (1ull << 32) | 1);
  EXPECT_EQ(addresses[109], (1ull << 32) | 11);

  // The metrics must be read after the stream was drained: the I/O gauges are raised only when the
  // end of the scan is reached.
  auto metrics = node->metrics().value();
  EXPECT_EQ(metrics.output_rows(), 297);
  EXPECT_GT(metrics.sum_by_name("bytes_read").value_or(0), 0);
  EXPECT_GT(metrics.sum_by_name("iops").value_or(0), 0);
  EXPECT_EQ(node->statistics().value().num_rows, qe::Precision::exact(297));
}

TEST(TorvoScanExecTest, RangesCountLiveRowsAcrossFragments) {
  auto ds = three_fragments();
  const auto plain = ids_of(*ds);
  struct Case {
    uint64_t start, end;
  };
  // For 95..105, fragment 0 has 100 live rows, so 5 are taken from live row 95 on. The other 5 are
  // live rows 0..5 of fragment 1, which are offsets 1 to 5, giving the ids 95 to 99 and 101 to
  // 105.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {0, 297},
                                         {95, 105},    // across the deleted first row of 1
                                         {150, 260},   // the tail of 1 and the head of 2
                                         {197, 198},   // the last row of 1
                                         {250, 1000},  // past the end: cut there
                                         {400, 500}}) {
    // The window of opened fragments must not change the result: 1 opens them one by one, 2 opens
    // some ahead, and 8 is more than the three there are.
    for (size_t readahead : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " ahead " << readahead);
      TorvoScanConfig config;
      config.batch_size = 16;
      config.fragment_readahead = readahead;
      auto node = TorvoScanExec::make(ds, ds->manifest().fragments, io::RowRange{c.start, c.end},
                                      projection_of(*ds, {"id"}), config);
      auto out = run(node);
      ASSERT_TRUE(out.errors.empty()) << out.errors.front();
      // Both ends are cut to the 297 live rows, so the iterators below stay inside the vector:
      // 250..1000 becomes the last 47 rows, and 400..500 becomes the empty 297..297.
      const size_t from = std::min<size_t>(c.start, plain.size());
      const size_t to = std::min<size_t>(c.end, plain.size());
      EXPECT_EQ(i64s(out, "id"), std::vector<int64_t>(plain.begin() + static_cast<long>(from),
                                                      plain.begin() + static_cast<long>(to)));
    }
  }
}

TEST(TorvoScanExecTest, DeletedRowsComeOutAsNullsWhenAsked) {
  auto ds = three_fragments();
  TorvoScanConfig config;
  config.with_make_deletions_null = true;
  config.with_row_address = true;
  auto node = TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt,
                                  projection_of(*ds, {"id"}), config);
  auto out = run(node);
  ASSERT_TRUE(out.errors.empty()) << out.errors.front();
  const auto ids = i64s(out, "id");
  // With this flag deleted rows keep their place, so all 300 rows come out, and the position in
  // the output is again the original id.
  ASSERT_EQ(ids.size(), 300u);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Offsets 0, 10 and 50 of fragment 1, each moved up by the 100 rows of fragment 0.
    const bool deleted = i == 100 || i == 110 || i == 150;
    EXPECT_EQ(ids[i], deleted ? -1 : static_cast<int64_t>(i)) << i;
  }
}

TEST(TorvoScanExecTest, RangeOverAFragmentWithoutRecordedCountsFails) {
  auto ds = three_fragments();
  // A copy, so dropping the count leaves the dataset's manifest untouched, and ids_of below still
  // reads the unchanged table.
  auto fragments = *ds->manifest().fragments;
  fragments[1].physical_rows.reset();
  auto list = std::make_shared<const std::vector<table::Fragment>>(fragments);
  // A range that ends in fragment 0 never needs the count of fragment 1.
  auto head =
      run(TorvoScanExec::make(ds, list, io::RowRange{0, 10}, projection_of(*ds, {"id"}), {}));
  // map_range stops as soon as nothing is left to take, before it looks at the next fragment's
  // metadata.
  EXPECT_TRUE(head.errors.empty());
  EXPECT_EQ(i64s(head, "id").size(), 10u);
  auto node = TorvoScanExec::make(ds, list, io::RowRange{0, 150}, projection_of(*ds, {"id"}), {});
  auto out = run(node);
  // Fragment 0 covers 100 of the 150 rows, so fragment 1 is asked for its count. The range is
  // mapped before any fragment is opened, which is why one error comes out and not even the rows
  // of fragment 0 do.
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_NE(out.errors[0].find("Encountered fragment without row count metadata in v2 file"),
            std::string::npos)
      << out.errors[0];
  EXPECT_TRUE(out.batches.empty());
  // Without a range the count is not needed; the statistics cannot be exact any more.
  auto whole = run(TorvoScanExec::make(ds, list, std::nullopt, projection_of(*ds, {"id"}), {}));
  EXPECT_TRUE(whole.errors.empty());
  EXPECT_EQ(i64s(whole, "id"), ids_of(*ds));
  EXPECT_EQ(TorvoScanExec::make(ds, list, std::nullopt, projection_of(*ds, {"id"}), {})
                ->statistics()
                .value()
                .num_rows,
            qe::Precision::absent());
}

// Stored counts adding up past the largest count leave the statistics unknown, never a wrapped
// exact count; the largest count itself is kept.
TEST(TorvoScanExecTest, CountsPastTheLargestCountAreUnknown) {
  auto ds = three_fragments();
  auto fragments = *ds->manifest().fragments;
  const uint64_t largest = static_cast<uint64_t>(INT64_MAX);
  struct Case {
    std::vector<uint64_t> rows;
    qe::Precision want;
  };
  // The check before each addition is live > INT64_MAX - rows. The largest count followed by zeros
  // passes; one more row is over by 1. In the last case a wrapping 64-bit sum would come to
  // exactly 0, which would pass for an empty table.
  const std::vector<Case> cases = {
      {{largest, 0, 0}, qe::Precision::exact(INT64_MAX)},
      {{largest, 1, 0}, qe::Precision::absent()},
      {{uint64_t{1} << 63, 0, 0}, qe::Precision::absent()},
      {{UINT64_MAX, UINT64_MAX, 2}, qe::Precision::absent()},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < fragments.size(); ++i) {
      fragments[i].physical_rows = c.rows[i];
      // Without a deletion file the live count is the physical count, so the case's numbers reach
      // the sum unchanged. Only the statistics are asked for; these made-up counts are never used
      // to read rows.
      fragments[i].deletion_file.reset();
    }
    auto list = std::make_shared<const std::vector<table::Fragment>>(fragments);
    auto node = TorvoScanExec::make(ds, list, std::nullopt, projection_of(*ds, {"id"}), {});
    EXPECT_EQ(node->statistics().value().num_rows, c.want) << c.rows[0] << " " << c.rows[1];
  }
}

TEST(TorvoScanExecTest, AFragmentThatCannotBeOpenedIsOneErrorItem) {
  auto ds = three_fragments();
  auto fragments = *ds->manifest().fragments;
  fragments[1].files[0].path = "missing-file";
  auto list = std::make_shared<const std::vector<table::Fragment>>(fragments);
  auto out = run(TorvoScanExec::make(ds, list, std::nullopt, projection_of(*ds, {"id"}), {}));
  // The failed open is handed on as a single item and leaves no current fragment behind, so the
  // next pull moves on to fragment 2.
  ASSERT_EQ(out.errors.size(), 1u);
  // The fragments on either side are read in full.
  auto ids = i64s(out, "id");
  std::vector<int64_t> expected;
  for (int64_t i = 0; i < 100; ++i) expected.push_back(i);
  for (int64_t i = 200; i < 300; ++i) expected.push_back(i);
  EXPECT_EQ(ids, expected);
}

// Six fragments of 250 rows, read in small batches: hundreds of batch tasks decode at once on the
// CPU pool, finishing in whatever order, and the rows still come out in fragment and row order.
TEST(TorvoScanExecTest, ManyBatchesComeInOrderWithinTheBatchSize) {
  auto t = memory_table();
  ASSERT_TRUE(t.append({mixed_batch(0, 1500)}, 250).has_value());
  // Both ends of the fragment, 0 and 249, are among the deleted offsets, so its first and last
  // batches lose rows.
  const std::vector<uint32_t> deleted = {0, 7, 100, 249};
  ASSERT_TRUE(t.delete_rows(2, deleted).has_value());
  auto ds = t.open().value();
  const auto plain = ids_of(*ds);
  ASSERT_EQ(plain.size(), 1496u);
  struct Case {
    size_t batch_size;
    std::optional<io::RowRange> range;
  };
  // Fragments 0 and 1 hold 500 rows and fragment 2 has 246 live ones. So 499..760 takes the last
  // row of fragment 1, all 246 of fragment 2 and the first 14 of fragment 3: 261 rows.
  for (const Case& c : std::vector<Case>{{1, std::nullopt},
                                         {7, std::nullopt},
                                         {64, std::nullopt},
                                         {8192, std::nullopt},
                                         {7, io::RowRange{30, 1400}},
                                         {100, io::RowRange{499, 760}}}) {
    SCOPED_TRACE(::testing::Message() << c.batch_size << " " << range_text(c.range));
    TorvoScanConfig config;
    config.batch_size = c.batch_size;
    auto out = run(TorvoScanExec::make(ds, ds->manifest().fragments, c.range,
                                       projection_of(*ds, {"id", "name"}), config));
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    std::vector<int64_t> expected = plain;
    if (c.range) {
      expected = std::vector<int64_t>(plain.begin() + static_cast<long>(c.range->start),
                                      plain.begin() + static_cast<long>(c.range->end));
    }
    EXPECT_EQ(i64s(out, "id"), expected);
    // Batches are cut at the batch size before deleted rows go: only a fragment's last batch,
    // and those that lost deleted rows, are short.
    size_t short_batches = 0;
    for (const auto& b : out.batches) {
      EXPECT_LE(static_cast<size_t>(b.num_rows()), c.batch_size);
      short_batches += static_cast<size_t>(b.num_rows()) < c.batch_size;
    }
    // Six fragments give at most six short last batches, and each of the four deleted rows can
    // shorten at most one more, so the bound is 10. At batch size 8192 each fragment is one short
    // batch.
    EXPECT_LE(short_batches, 6 + deleted.size());
    if (c.batch_size == 1) {
      // At one row per batch the live rows alone need 1496 batches; the bound leaves room for
      // empty ones where a row was deleted.
      EXPECT_GE(out.batches.size(), 1496u);
    }
  }
}

// Fails every read of one data file but the tail read that opens it, as a damaged or vanished
// stretch of storage would.
class FailingDataReads final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // A request without a range always goes through. Both this call and get_ranges are overridden,
  // so a read of the file is refused whichever of the two it takes.
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    if (o.range && fails(p, {*o.range})) return std::unexpected(refusal());
    return inner_->get_opts(p, o);
  }
  io::ClientResult<std::vector<io::Bytes>> get_ranges(
      const io::ObjectPath& p, const std::vector<io::ByteRange>& r) override {
    if (fails(p, r)) return std::unexpected(refusal());
    return inner_->get_ranges(p, r);
  }
  std::string file;  // a part of the failing file's path

 private:
  // A read is refused when one of its ranges stops short of the file's end. In a file of 1000
  // bytes, 900..1000 passes and 0..100 fails. While `file` is empty nothing fails, so the dataset
  // can be opened first. A file whose size cannot be found is left to the inner store.
  bool fails(const io::ObjectPath& p, const std::vector<io::ByteRange>& ranges) {
    if (file.empty() || p.as_str().find(file) == std::string::npos) return false;
    auto meta = inner_->head(p);
    if (!meta) return false;
    for (const auto& r : ranges) {
      if (r.end < meta->size) return true;
    }
    return false;
  }
  static io::ClientError refusal() { return io::ClientError::generic("Failing", "bad sector"); }
};

void failed_read_in_a_middle_fragment(encoding::TorvoFileVersion version);

TEST(TorvoScanExecTest, AFailedReadInAMiddleFragmentIsAnErrorAndTheScanGoesOn) {
  for (auto version : {encoding::TorvoFileVersion::kV2_0, encoding::TorvoFileVersion::kV2_1}) {
    SCOPED_TRACE(std::string(encoding::to_string(version)));
    failed_read_in_a_middle_fragment(version);
  }
}

// A void function because the ASSERT macros return from the function they stand in; a failed
// assertion thus ends one version's run and the caller still goes on to the next.
void failed_read_in_a_middle_fragment(encoding::TorvoFileVersion version) {
  auto t = memory_table();
  t.data_storage_version = version;
  ASSERT_TRUE(t.append({mixed_batch(0, 500)}, 100).has_value());
  auto failing = std::make_shared<FailingDataReads>(t.store->inner);
  testing::TestTable view = t;
  // Copying the table copies only the pointer to its store. The view needs an ObjectStore of its
  // own, or replacing `inner` would change the store of `t` as well.
  view.store = std::make_shared<io::ObjectStore>(*t.store);
  view.store->inner = failing;
  view.session = Session::make_default();
  auto ds = view.open().value();
  const auto& file = ds->manifest().fragments->at(2).files[0];
  // Makes sure the requested version really reached the files; otherwise both passes could test
  // the same format.
  ASSERT_EQ((encoding::FileVersionNumbers{file.file_major_version, file.file_minor_version}),
            encoding::to_numbers(version));
  // Set after the open and before the scan starts, since the scan's reads run on other threads and
  // look at this field without a lock.
  failing->file = file.path;
  TorvoScanConfig config;
  config.batch_size = 16;
  auto out = run(TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt,
                                     projection_of(*ds, {"id", "name"}), config));
  // The number of errors is left open: the file itself opens, and the reads for its 100 rows, in
  // batches of 16, may fail more than once. What counts is that each error carries the store's
  // message.
  ASSERT_FALSE(out.errors.empty());
  for (const auto& e : out.errors) EXPECT_NE(e.find("bad sector"), std::string::npos) << e;
  // Every other fragment is read in full, in order.
  std::vector<int64_t> expected;
  for (int64_t i = 0; i < 500; ++i) {
    if (i < 200 || i >= 300) expected.push_back(i);
  }
  EXPECT_EQ(i64s(out, "id"), expected);
}

// Fragments are opened read-ahead of them at once, never more: the store holds each data file's
// first read until that many wait together.
TEST(TorvoScanExecTest, FragmentsAreOpenedAtOnceUpToTheReadahead) {
  auto t = memory_table();
  // Six fragments, which divide evenly into groups of 2 and of 3.
  ASSERT_TRUE(t.append({mixed_batch(0, 300)}, 50).has_value());
  for (size_t readahead : {2, 3}) {
    SCOPED_TRACE(readahead);
    // Wraps the plain store anew on each pass. `t.store` is never changed, so the gates do not
    // pile up.
    auto gated = std::make_shared<GatedFirstReads>(t.store->inner, static_cast<int>(readahead));
    testing::TestTable view = t;
    view.store = std::make_shared<io::ObjectStore>(*t.store);
    view.store->inner = gated;
    view.session = Session::make_default();
    auto ds = view.open().value();
    TorvoScanConfig config;
    config.fragment_readahead = readahead;
    config.batch_size = 16;
    auto node = TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt,
                                    projection_of(*ds, {"id"}), config);
    // Armed only now, after the dataset was opened through the same store, so that the gate
    // concerns the scan's reads.
    gated->arm();
    auto out = run(node);
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_EQ(i64s(out, "id"), ids_of(*ds));
    EXPECT_EQ(gated->gave_up(), 0);
    // Fewer would mean that fragments were not opened together, more that the window was exceeded.
    EXPECT_EQ(gated->most_waiting(), static_cast<int>(readahead));
  }
}

TEST(TorvoScanExecTest, NodeInterface) {
  auto ds = three_fragments();
  auto empty = std::make_shared<const std::vector<table::Fragment>>();
  auto none = TorvoScanExec::make(ds, empty, std::nullopt, projection_of(*ds, {"id"}), {});
  // The partition number only labels the metrics in execute, so 3 is accepted here although the
  // node has one partition. With no fragment to tell the format, the scan takes the path for older
  // files and ends at its first pull.
  auto out = run(none, 3);
  EXPECT_TRUE(out.batches.empty() && out.errors.empty());
  EXPECT_EQ(none->statistics().value().num_rows, qe::Precision::exact(0));
  EXPECT_EQ(none->metrics().value().output_rows(), 0);

  TorvoScanConfig config;
  config.with_row_id = true;
  config.ordered_output = true;
  auto node = TorvoScanExec::make(ds, ds->manifest().fragments, io::RowRange{10, 20},
                                  projection_of(*ds, {"id", "score"}), config);
  const std::string uri = ds->base().child("data").as_str();
  EXPECT_EQ(node->fmt_as(qe::DisplayFormatType::kDefault),
            "TorvoScan: uri=" + uri +
                ", projection=[id, score], row_id=true, row_addr=false, ordered=true, "
                "range=Some(10..20)");
  EXPECT_EQ(node->fmt_as(qe::DisplayFormatType::kTreeRender),
            "TorvoScan\nuri=" + uri +
                "\nprojection=[id, score]\nrow_id=true\nrow_addr=false\nordered=true\n"
                "range=Some(10..20)");
  // The debug form gives the node's fields in order, its properties and metrics among them.
  const std::string debug = node->debug_string();
  const auto at = [&](std::string_view text) { return debug.find(text); };
  EXPECT_TRUE(debug.starts_with("TorvoScanExec { dataset: ")) << debug;
  EXPECT_LT(at(", output_schema: "), at(", properties: PlanProperties { "));
  EXPECT_LT(at(", properties: PlanProperties { "), at(", config: TorvoScanConfig { "));
  EXPECT_LT(at(", config: TorvoScanConfig { "), at(", metrics: ["));
  EXPECT_TRUE(debug.ends_with("] }")) << debug;
  EXPECT_EQ(node->output_partition_count(), 1);
  // Without children there is nothing to replace, so the very same node comes back, not a copy.
  EXPECT_EQ(node->with_new_children({}).value().get(), node.get());
  auto refused = node->with_new_children({none});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("TorvoScanExec cannot be assigned children"),
            std::string::npos);
  auto bad = node->partition_statistics(1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("Assertion failed: idx < partition_count: Invalid "
                                         "partition index: 1, the partition count is 1"),
            std::string::npos);
  // A single partition gets no row count even though it is the only one; counts are summed only
  // when no partition is named.
  EXPECT_EQ(node->partition_statistics(0).value().num_rows, qe::Precision::absent());
}

TEST(TorvoScanExecTest, ConfigFromScannerSettings) {
  auto ds = three_fragments();
  const auto& store = *ds->store();
  TorvoScanConfig flags;
  flags.with_row_address = true;
  TorvoScanSettings settings;
  settings.batch_size = 100;
  settings.batch_readahead = 3;
  auto config = TorvoScanExec::config_from(settings, store, flags);
  // The scanner's 100 applies only while TORVO_DEFAULT_BATCH_SIZE is not set to a usable value, as
  // the variable goes first.
  EXPECT_EQ(config.batch_size, 100u);
  EXPECT_EQ(config.batch_readahead, 3u);
  EXPECT_FALSE(config.fragment_readahead.has_value());
  EXPECT_EQ(config.io_buffer_size, 2147483648ull);
  EXPECT_TRUE(config.with_row_address);
  // Clears the batch size of the first round, so the one derived from the store applies.
  settings = {};
  settings.io_buffer_size = 1024;
  settings.fragment_readahead = 0;
  config = TorvoScanExec::config_from(settings, store, flags);
  EXPECT_EQ(config.batch_size, default_batch_size(store));
  EXPECT_EQ(config.io_buffer_size, 1024u);
  EXPECT_EQ(config.fragment_readahead, 0u);
  // A zero read-ahead still reads every fragment.
  auto out = run(TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt,
                                     projection_of(*ds, {"id"}), config));
  EXPECT_EQ(i64s(out, "id"), ids_of(*ds));
}

// Read-ahead and the read buffer grow with the store's parallelism and hold at the top: a
// parallelism past what their products count never wraps to a read-ahead of 0 or 1 or a budget
// of no bytes.
TEST(TorvoScanExecTest, ReadAheadAndBufferOfAnyParallelism) {
  // Clears the variable for this test, so that the parallelism set on the store in each case is
  // the one that counts.
  io::testing::ScopedEnv threads("TORVO_IO_THREADS", std::nullopt);
  auto store = io::ObjectStore::memory();
  constexpr uint64_t kMiB32 = uint64_t{1} << 25;
  // Read-ahead is twice the parallelism and the buffer 32 MiB times it, with a parallelism of 0
  // counted as 1. At 2^39 - 1 the buffer is 2^64 - 2^25 and still fits; at 2^39 it would be 2^64
  // and is held at the top, while the read-ahead of 2^40 is still exact. From 2^63 on both are
  // held.
  const struct {
    uint64_t parallelism, readahead, buffer;
  } cases[] = {
      {0, 2, kMiB32},
      {8, 16, 8 * kMiB32},
      {(uint64_t{1} << 39) - 1, (uint64_t{1} << 40) - 2, UINT64_MAX - kMiB32 + 1},
      {uint64_t{1} << 39, uint64_t{1} << 40, UINT64_MAX},
      {uint64_t{1} << 63, UINT64_MAX, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    store->io_parallelism_default = c.parallelism;
    EXPECT_EQ(fragment_readahead(std::nullopt, *store), c.readahead) << c.parallelism;
    EXPECT_EQ(default_read_buffer_bytes(*store), c.buffer) << c.parallelism;
  }
}

// The batch size a block size gives is a quarter of the block, at least 8192 rows and at most
// the most rows a batch counts: a block of 2^34 bytes or more is never cut to the quotient's low
// 32 bits (batches of 0 rows, each row a batch of its own, or of 3).
TEST(TorvoScanExecTest, BatchSizeOfAnyBlockSize) {
  auto ds = three_fragments();
  auto& store = *ds->store();
  // The store belongs to the open dataset, so its block size is put back before ids_of reads the
  // table again.
  const uint64_t saved = store.block_size;
  // 32772 / 4 = 8193 is just above the minimum of 8192. A block of 2^34 - 4 gives exactly
  // UINT32_MAX, the last quotient that needs no cut.
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 8192},
      {1, 8192},
      {32772, 8193},
      {(1ull << 31) - 1, (1u << 29) - 1},
      {1ull << 32, 1u << 30},
      {(1ull << 34) - 4, UINT32_MAX},
      {1ull << 34, UINT32_MAX},
      {(1ull << 34) + 12, UINT32_MAX},
      {1ull << 63, UINT32_MAX},
      {UINT64_MAX, UINT32_MAX},
  };
  for (const auto& [block, rows] : cases) {
    store.block_size = block;
    EXPECT_EQ(default_batch_size(store), rows) << block;
  }
  // A scan under a block of 2^34 bytes: one batch per fragment, every row once.
  store.block_size = 1ull << 34;
  auto config = TorvoScanExec::config_from(TorvoScanSettings{}, store, TorvoScanConfig{});
  auto out = run(TorvoScanExec::make(ds, ds->manifest().fragments, std::nullopt,
                                     projection_of(*ds, {"id"}), config));
  store.block_size = saved;
  EXPECT_EQ(out.batches.size(), ds->manifest().fragments->size());
  EXPECT_EQ(i64s(out, "id"), ids_of(*ds));
}

TEST(TorvoScanExecTest, FiltersReadingRowVersionColumns) {
  using query::binary;
  using query::col;
  using query::lit;
  using query::Operator;
  // Only the column name matters to the check; the operator and the literal are filler.
  auto gt = [](const char* name) {
    return binary(col(name), Operator::kGt, lit(query::ScalarValue::int64(1)));
  };
  struct Case {
    std::optional<query::ExprRef> filter;
    bool uses;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false},
           {gt("id"), false},
           {gt("_row_created_at_version"), true},
           {gt("_row_last_updated_at_version"), true},
           {query::and_(gt("id"), gt("_row_last_updated_at_version")), true},
           {gt("my_row_created_at_version"), false},
           {gt("_rowid"), false},
       }) {
    SCOPED_TRACE(c.filter ? (*c.filter)->to_string() : std::string("no filter"));
    // The name may stand anywhere in the expression, as in the AND case, but must match in full:
    // the one with "my" in front does not count, nor does another system column such as _rowid.
    EXPECT_EQ(refine_filter_uses_version_columns(c.filter), c.uses);
  }
}

}  // namespace
}  // namespace torvo::scan
