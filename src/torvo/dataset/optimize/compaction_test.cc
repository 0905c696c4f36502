#include "torvo/dataset/optimize/compaction.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/json_array.h"
#include "platform/base/sanitizers.h"
#include "platform/runtime/test_support.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/cleanup/cleanup.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/merge.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/take/take_rows.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write/schema_change.h"
#include "torvo/table/commit.h"
#include "torvo/table/row_versions.h"

namespace torvo::optimize {
namespace {

using encoding::TorvoFileVersion;
using ::testing::HasSubstr;

std::string text_of(const TorvoError& e) { return e.to_string(); }

// ---- settings and planning ----

TEST(CompactionSettings, ValidationAndModes) {
  struct Case {
    float threshold;
    bool materialize_after;
  } cases[] = {{1.0f, false}, {1.5f, false}, {0.99f, true}, {0.1f, true}};
  for (const auto& c : cases) {
    CompactionSettings s;
    s.deletion_ratio_threshold = c.threshold;
    ASSERT_TRUE(s.validate().has_value());
    EXPECT_EQ(s.materialize_deletions, c.materialize_after) << c.threshold;
  }
  CompactionSettings zero_rows;
  zero_rows.target_rows = 0;
  EXPECT_EQ(zero_rows.validate().error().kind(), TorvoErrorKind::kInvalidInput);
  CompactionSettings zero_tasks;
  zero_tasks.max_concurrent_tasks = 0;
  EXPECT_EQ(zero_tasks.validate().error().kind(), TorvoErrorKind::kInvalidInput);

  struct ModeCase {
    bool allow, require;
    std::optional<RewriteMode> mode;
    RewriteMode expected;
  } modes[] = {
      {false, false, std::nullopt, RewriteMode::kReencode},
      {false, true, std::nullopt, RewriteMode::kReencode},
      {true, false, std::nullopt, RewriteMode::kPreferBinaryCopy},
      {true, true, std::nullopt, RewriteMode::kRequireBinaryCopy},
      {true, true, RewriteMode::kReencode, RewriteMode::kReencode},
  };
  for (const auto& m : modes) {
    CompactionSettings s;
    s.allow_binary_copy = m.allow;
    s.require_binary_copy = m.require;
    s.mode = m.mode;
    EXPECT_EQ(s.mode_in_force(), m.expected);
  }
  CompactionSettings d;
  EXPECT_EQ(d.copy_read_budget_bytes, 16u * 1024 * 1024);
  EXPECT_FALSE(d.max_bytes_per_file || d.max_concurrent_tasks || d.batch_size ||
               d.source_fragment_cap);
}

TEST(CompactionPlanning, SplitByTarget) {
  using V = std::vector<uint64_t>;
  using S = std::vector<size_t>;
  EXPECT_EQ(split_by_target(V{60, 60, 60, 30}, 100), S{4});
  EXPECT_EQ(split_by_target(V{60, 60, 60, 60}, 100), (S{2, 2}));
  EXPECT_EQ(split_by_target(V{150, 10, 200}, 100), (S{1, 2}));
  EXPECT_EQ(split_by_target(V{5}, 100), S{1});
  // Counts near the largest (as a damaged record may state them) group as their size says,
  // not as sums that wrapped round to a few rows.
  constexpr uint64_t kMax = UINT64_MAX;
  EXPECT_EQ(split_by_target(V{200, kMax, 2}, 100), (S{1, 2}));
  EXPECT_EQ(split_by_target(V{kMax, kMax, 5}, 100), (S{1, 2}));
  EXPECT_EQ(split_by_target(V{kMax - 1, 1, 1, kMax}, kMax), (S{2, 2}));
  EXPECT_EQ(split_by_target(V{60, 60, 60, 60}, kMax), S{4});
  EXPECT_EQ(split_by_target(V{}, 100), S{});
}

// ---- fixtures ----

arrow::SchemaRef keyed_schema() {
  using arrow::DataType;
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("key", DataType::int64(), true),
      arrow::Field("cat", DataType::utf8(), true),
      arrow::Field("tag", DataType::utf8(), true),
  });
}

// Rows `start`.. with pseudo-random keys and a few categories; some nulls.
arrow::RecordBatch keyed_batch(int64_t start, int64_t n) {
  arrow::Int64Builder ids, keys;
  arrow::StringBuilder cats, tags;
  for (int64_t i = start; i < start + n; ++i) {
    ids.append(i);
    if (i % 13 == 5) {
      keys.append_null();
    } else {
      keys.append((i * 7919) % 500);
    }
    if (i % 17 == 2) {
      cats.append_null();
    } else {
      cats.append("c" + std::to_string(i % 6));
    }
    tags.append("t" + std::to_string((i * 31) % 997));
  }
  std::vector<arrow::ArrayRef> columns{*ids.finish(), *keys.finish(), *cats.finish(),
                                       *tags.finish()};
  return arrow::RecordBatch::make_unchecked(keyed_schema(), std::move(columns), n);
}

struct TableBuilder {
  std::shared_ptr<Session> session = Session::make_default();
  bool stable = false;
  std::optional<TorvoFileVersion> version;

  std::shared_ptr<Dataset> write(const std::string& uri, arrow::SchemaRef schema,
                                 std::vector<arrow::RecordBatch> batches, uint64_t per_file,
                                 std::shared_ptr<Dataset> into = nullptr) {
    WriteParams p;
    p.mode = into ? WriteMode::kAppend : WriteMode::kCreate;
    p.session = session;
    p.max_rows_per_file = per_file;
    p.enable_stable_row_ids = stable;
    p.data_storage_version = version;
    auto builder = into ? InsertBuilder(into) : InsertBuilder(uri);
    auto ds = builder.with_params(p).insert_stream(testing::stream_of(schema, std::move(batches)),
                                                   *Schema::try_from_arrow(*schema));
    EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
    return ds ? *ds : nullptr;
  }
};

std::shared_ptr<Dataset> delete_where(const std::shared_ptr<Dataset>& ds, const std::string& f) {
  auto out = delete_rows(ds, f);
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out ? out->new_dataset : ds;
}

arrow::RecordBatch sorted_scan(const std::shared_ptr<const Dataset>& ds,
                               std::vector<std::string> extra = {}) {
  scan::ScanRequest r;
  for (const auto& f : ds->manifest().schema.fields) r.columns.push_back(f.name);
  for (auto& e : extra) r.columns.push_back(e);
  r.ordering = {{"id"}};
  auto batch = scan::scan_all(ds, r);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  return batch ? *batch : arrow::RecordBatch::make_unchecked(keyed_schema(), {}, 0);
}

std::string last_operation(const Dataset& ds) {
  auto txn = ds.read_transaction();
  if (!txn || !*txn) return "?";
  auto t = table::Transaction::from_pb(**txn);
  return t ? std::string(t->operation_name()) : "?";
}

// ---- rows before and after ----

struct RoundTrip : ::testing::TestWithParam<std::tuple<bool, TorvoFileVersion>> {};

TEST_P(RoundTrip, ScansCountsAndTakesAreUnchanged) {
  const auto [stable, version] = GetParam();
  TableBuilder b;
  b.stable = stable;
  b.version = version;
  // Twelve fragments of 40 rows; list and text columns with nulls.
  auto ds = b.write("memory:///rt", testing::mixed_schema(), {testing::mixed_batch(0, 480)}, 40);
  ds = delete_where(ds, "id % 9 = 4 OR (id >= 40 AND id < 75)");
  ds = b.write("", testing::mixed_schema(), {testing::mixed_batch(480, 100)}, 25, ds);
  std::vector<std::string> extra{"_rowid"};
  if (stable) extra = {"_rowid", "_row_created_at_version", "_row_last_updated_at_version"};
  const auto before = sorted_scan(ds, extra);
  const uint64_t count_before = *ds->count_rows();
  const size_t fragments_before = ds->manifest().fragments->size();
  const uint64_t version_before = ds->version();

  CompactionSettings s;
  s.target_rows = 200;
  s.max_concurrent_tasks = 3;
  auto counts = compact_dataset(ds, s);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_GT(counts->fragments_replaced, counts->fragments_written);
  EXPECT_LT(ds->manifest().fragments->size(), fragments_before);
  EXPECT_EQ(ds->version(), version_before + 2);
  EXPECT_EQ(last_operation(*ds), "Rewrite");
  auto reserve = ds->checkout_version(version_before + 1);
  ASSERT_TRUE(reserve.has_value());
  EXPECT_EQ(last_operation(**reserve), "ReserveFragments");

  EXPECT_EQ(*ds->count_rows(), count_before);
  // Without stable row ids _rowid is the address, which compaction changes by design.
  std::vector<std::string> same = stable ? extra : std::vector<std::string>{};
  const auto after = sorted_scan(ds, same);
  const auto before_same = sorted_scan(*ds->checkout_version(version_before), same);
  EXPECT_TRUE(after.equals(before_same)) << after.to_string() << "\n" << before_same.to_string();
  // No deleted row came back: the rewritten fragments have no deletion files.
  for (const auto& f : *ds->manifest().fragments) {
    if (counts->fragments_written > 0 && f.id > version_before) {
      EXPECT_FALSE(f.deletion_file);
    }
  }
  if (stable) {
    const auto* ids = before.column(4)->try_as<arrow::UInt64Array>();
    ASSERT_NE(ids, nullptr);
    std::vector<uint64_t> wanted(ids->values().begin(), ids->values().end());
    std::mt19937 rng(7);
    std::shuffle(wanted.begin(), wanted.end(), rng);
    wanted.resize(50);
    auto plan = take::ProjectionSpec::columns({{"id", "id"}, {"name", "name"}}).into_plan(ds);
    ASSERT_TRUE(plan.has_value());
    auto shared_plan = std::make_shared<const sql::ProjectionPlan>(std::move(*plan));
    auto old_ds = *ds->checkout_version(version_before);
    auto taken_before = take::take_rows(take::TakeRequest::by_row_ids(old_ds, wanted, shared_plan));
    auto taken_after = take::take_rows(take::TakeRequest::by_row_ids(ds, wanted, shared_plan));
    ASSERT_TRUE(taken_before.has_value() && taken_after.has_value());
    EXPECT_EQ(taken_after->num_rows(), 50);
    EXPECT_TRUE(taken_after->equals(*taken_before));
  }
}

INSTANTIATE_TEST_SUITE_P(StableRowIdsAndVersions, RoundTrip,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(TorvoFileVersion::kV2_0,
                                                              TorvoFileVersion::kV2_1,
                                                              TorvoFileVersion::kV2_2)));

// ---- blob v2 columns ----

arrow::SchemaRef blob_schema() {
  using arrow::DataType;
  const arrow::Metadata blob{{"ARROW:extension:name", "torvo.blob.v2"},
                             {"torvo-encoding:blob-dedicated-size-threshold", "200000"}};
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("blob",
                   DataType::struct_({arrow::Field("data", DataType::large_binary(), true),
                                      arrow::Field("uri", DataType::utf8(), true),
                                      arrow::Field("position", DataType::uint64(), true),
                                      arrow::Field("size", DataType::uint64(), true)}),
                   true, blob),
  });
}

// What row i holds: no value, an empty one, bytes kept inline (up to 64 KiB), in a pack file
// (up to the column's 200,000-byte threshold) or in a file of their own, or a reference to an
// outside object: by an absolute URI, or under the table's outside base, to a part of it.
struct BlobRow {
  std::optional<std::string> data;
  std::optional<std::string> uri;
  int kind = -1;  // as stored; -1: a null row
  std::optional<uint64_t> position, size;
};

BlobRow blob_row(int64_t i) {
  std::mt19937 rng(static_cast<uint32_t>(i));
  auto bytes = [&](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  const auto n = static_cast<size_t>(i);
  switch (i % 6) {
    case 0:
      return {};
    case 1:
      return {"", std::nullopt, 0, {}, {}};
    case 2:
      return {bytes(100 + n), std::nullopt, 0, {}, {}};
    case 3:
      return {bytes(70000 + n), std::nullopt, 1, {}, {}};
    case 4:
      return {bytes(250000 + n), std::nullopt, 2, {}, {}};
    default:
      if (i % 12 == 5) return {std::nullopt, fmt::format("file:///outside/blob-{}", i), 3, {}, {}};
      return {std::nullopt, fmt::format("memory:///ext/dir/blob-{}", i), 3, n, 10 * n};
  }
}

arrow::RecordBatch blob_batch(int64_t start, int64_t n) {
  arrow::Int64Builder ids;
  arrow::LargeBinaryBuilder data;
  arrow::StringBuilder uris;
  arrow::UInt64Builder positions, sizes;
  std::vector<bool> valid;
  for (int64_t i = start; i < start + n; ++i) {
    ids.append(i);
    const BlobRow row = blob_row(i);
    valid.push_back(row.kind >= 0);
    row.data ? data.append(*row.data) : data.append_null();
    row.uri ? uris.append(*row.uri) : uris.append_null();
    row.position ? positions.append(*row.position) : positions.append_null();
    row.size ? sizes.append(*row.size) : sizes.append_null();
  }
  auto blob = *arrow::StructArray::make(
      blob_schema()->field(1).type().fields(),
      {*data.finish(), *uris.finish(), *positions.finish(), *sizes.finish()}, n,
      arrow::NullBuffer::from_bools(valid));
  return arrow::RecordBatch::make_unchecked(blob_schema(), {*ids.finish(), blob}, n);
}

// Every row's blob read back through its description, by id.
std::map<int64_t, BlobRow> read_blobs(const std::shared_ptr<Dataset>& ds) {
  scan::ScanRequest r;
  r.columns = {"id", "blob", "_rowaddr"};
  auto batch = scan::scan_all(ds, r);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  if (!batch) return {};
  BlobV2Values values(ds);
  auto read = values.read(ds->manifest().schema.fields[1].id, *batch->column(1),
                          *batch->column(2)->try_as<arrow::UInt64Array>());
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
  if (!read) return {};
  const auto* ids = batch->column(0)->try_as<arrow::Int64Array>();
  const auto* descriptions = batch->column(1)->try_as<arrow::StructArray>();
  const auto* kinds = descriptions->field_by_name("kind")->try_as<arrow::UInt8Array>();
  const auto* blobs = (*read)->try_as<arrow::StructArray>();
  const auto* data = blobs->field_by_name("data")->try_as<arrow::LargeBinaryArray>();
  const auto* uris = blobs->field_by_name("uri")->try_as<arrow::StringArray>();
  const auto* positions = blobs->field_by_name("position")->try_as<arrow::UInt64Array>();
  const auto* sizes = blobs->field_by_name("size")->try_as<arrow::UInt64Array>();
  std::map<int64_t, BlobRow> out;
  for (int64_t i = 0; i < batch->num_rows(); ++i) {
    BlobRow& row = out[ids->value(i)];
    if (blobs->is_null(i)) continue;
    row.kind = kinds->value(i);
    if (data->is_valid(i)) row.data = std::string(data->value(i));
    if (uris->is_valid(i)) row.uri = std::string(uris->value(i));
    if (positions->is_valid(i)) row.position = positions->value(i);
    if (sizes->is_valid(i)) row.size = sizes->value(i);
  }
  return out;
}

// Compaction reads every blob's bytes from wherever its description points and writes them
// again, so that each value is kept, placed as a fresh write would place it.
TEST(Compaction, BlobV2ValuesAreKeptWhereverTheyLie) {
  for (const bool stable : {false, true}) {
    SCOPED_TRACE(stable);
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.max_rows_per_file = 8;
    p.enable_stable_row_ids = stable;
    p.data_storage_version = TorvoFileVersion::kV2_2;
    p.allow_external_blob_outside_bases = true;
    p.initial_bases = {{1, "ext", false, "memory:///ext"}};
    auto written = InsertBuilder(stable ? "memory:///blobs-stable" : "memory:///blobs")
                       .with_params(p)
                       .insert_stream(testing::stream_of(blob_schema(), {blob_batch(0, 40)}),
                                      *Schema::try_from_arrow(*blob_schema()));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    p.mode = WriteMode::kAppend;
    p.initial_bases.reset();
    written = InsertBuilder(*written).with_params(p).insert_stream(
        testing::stream_of(blob_schema(), {blob_batch(40, 12)}),
        *Schema::try_from_arrow(*blob_schema()));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    auto ds = delete_where(*written, "id % 10 = 7");
    ASSERT_EQ(ds->manifest().fragments->size(), 7u);
    std::map<int64_t, BlobRow> wanted;
    for (int64_t i = 0; i < 52; ++i) {
      if (i % 10 != 7) wanted[i] = blob_row(i);
    }
    const auto check = [&](const std::map<int64_t, BlobRow>& got) {
      ASSERT_EQ(got.size(), wanted.size());
      for (const auto& [id, want] : wanted) {
        SCOPED_TRACE(id);
        const BlobRow& row = got.at(id);
        EXPECT_EQ(row.kind, want.kind);
        EXPECT_EQ(row.data.has_value(), want.data.has_value());
        if (row.data && want.data) {
          EXPECT_TRUE(*row.data == *want.data);
        }
        EXPECT_EQ(row.uri, want.uri);
        EXPECT_EQ(row.position, want.position);
        EXPECT_EQ(row.size, want.size);
      }
    };
    check(read_blobs(ds));

    CompactionSettings s;
    s.target_rows = 100;
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(counts->fragments_replaced, 7u);
    EXPECT_EQ(counts->fragments_written, 1u);
    EXPECT_EQ(*ds->count_rows(), wanted.size());
    check(read_blobs(ds));
  }
}

// A stored description whose range runs past the largest file position is damage: the read
// names it rather than asking the store for a range that wrapped round before its start.
TEST(Compaction, BlobV2DescriptionsPastTheLargestPositionAreRefused) {
  WriteParams p;
  p.mode = WriteMode::kCreate;
  p.data_storage_version = TorvoFileVersion::kV2_2;
  p.allow_external_blob_outside_bases = true;
  p.initial_bases = {{1, "ext", false, "memory:///ext"}};
  auto ds = InsertBuilder("memory:///blobs-wrapped")
                .with_params(p)
                .insert_stream(testing::stream_of(blob_schema(), {blob_batch(0, 6)}),
                               *Schema::try_from_arrow(*blob_schema()));
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  scan::ScanRequest r;
  r.columns = {"id", "blob", "_rowaddr"};
  auto batch = scan::scan_all(*ds, r);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  const auto* st = batch->column(1)->try_as<arrow::StructArray>();
  const auto* addrs = batch->column(2)->try_as<arrow::UInt64Array>();
  ASSERT_NE(st, nullptr);
  // Row 2 holds 102 bytes inline: its position is moved to 2^64 - 50, and then to 2^64 - 103,
  // whose range just ends at the largest position (refused by the store, not as wrapped).
  for (const uint64_t at : {UINT64_MAX - 49, UINT64_MAX - 102}) {
    SCOPED_TRACE(at);
    std::vector<arrow::ArrayRef> children = st->fields();
    const auto* positions = st->field_by_name("position")->try_as<arrow::UInt64Array>();
    std::vector<uint64_t> moved;
    for (int64_t i = 0; i < st->length(); ++i) moved.push_back(i == 2 ? at : positions->value(i));
    for (size_t c = 0; c < children.size(); ++c) {
      if (st->struct_fields()[c].name() == "position") {
        children[c] = arrow::UInt64Array::from_values(moved);
      }
    }
    auto damaged = arrow::StructArray::make(st->struct_fields(), children, st->length(),
                                            st->nulls());
    ASSERT_TRUE(damaged.has_value()) << damaged.error().to_string();
    BlobV2Values values(*ds);
    auto read = values.read((*ds)->manifest().schema.fields[1].id, **damaged, *addrs);
    ASSERT_FALSE(read.has_value());
    if (at == UINT64_MAX - 49) {
      EXPECT_THAT(read.error().to_string(),
                  HasSubstr("a blob of 102 bytes at 18446744073709551566 runs past the "
                                     "largest file position"));
    } else {
      EXPECT_THAT(read.error().to_string(), ::testing::Not(HasSubstr("largest")));
    }
  }
}

// ---- blob columns inside structs ----

// A struct `s` with a blob column `b` and a struct `inner` holding another blob column `b`.
arrow::SchemaRef nested_blob_schema() {
  using arrow::DataType;
  const arrow::Metadata blob{{std::string(kBlobMetaKey), "true"}};
  const arrow::Field b("b", DataType::large_binary(), true, blob);
  return arrow::Schema::make({
      arrow::Field("id", DataType::int64(), false),
      arrow::Field("s",
                   DataType::struct_({arrow::Field("name", DataType::utf8(), true), b,
                                      arrow::Field("inner", DataType::struct_({b}), true)}),
                   true),
  });
}

// The value of row i at one depth: no value, an empty one, or random bytes of a few sizes,
// the largest above 64 KiB.
std::optional<std::string> nested_blob_value(int64_t i, int depth) {
  std::mt19937 rng(static_cast<uint32_t>(i * 2 + depth));
  const auto n = static_cast<size_t>(i);
  switch ((i + depth) % 5) {
    case 0:
      return std::nullopt;
    case 1:
      return std::string();
    default: {
      std::string out((i + depth) % 5 == 4 ? 70000 + n : 10 * n + 1, '\0');
      for (char& c : out) c = static_cast<char>(rng());
      return out;
    }
  }
}

// With `null_structs` (not on 2.0 files, which cannot store them) some rows have no `inner`.
bool nested_inner_is_null(int64_t i, bool null_structs) { return null_structs && i % 8 == 6; }

arrow::RecordBatch nested_blob_batch(int64_t start, int64_t n, bool null_structs) {
  const arrow::SchemaRef schema = nested_blob_schema();
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::LargeBinaryBuilder outer, inner;
  std::vector<bool> inner_valid;
  for (int64_t i = start; i < start + n; ++i) {
    ids.append(i);
    names.append(fmt::format("row {}", i));
    outer.append_option(nested_blob_value(i, 1));
    inner.append_option(nested_blob_value(i, 2));
    inner_valid.push_back(!nested_inner_is_null(i, null_structs));
  }
  const auto& s_fields = schema->field(1).type().fields();
  auto in = *arrow::StructArray::make(s_fields[2].type().fields(), {*inner.finish()}, n,
                                      arrow::NullBuffer::from_bools(inner_valid));
  auto s = *arrow::StructArray::make(s_fields, {*names.finish(), *outer.finish(), in}, n,
                                     std::nullopt);
  return arrow::RecordBatch::make_unchecked(schema, {*ids.finish(), s}, n);
}

// Each row's two blob values, by id.
std::map<int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>>
read_nested_blobs(const std::shared_ptr<Dataset>& ds) {
  auto batch = scan::scan_all(ds, scan::ScanRequest{});
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  if (!batch) return {};
  const auto* ids = batch->column(0)->try_as<arrow::Int64Array>();
  const auto& s = batch->column(1)->as<arrow::StructArray>();
  const auto& outer = s.field_by_name("b")->as<arrow::LargeBinaryArray>();
  const auto& in = s.field_by_name("inner")->as<arrow::StructArray>();
  const auto& inner = in.field_by_name("b")->as<arrow::LargeBinaryArray>();
  auto value = [](const arrow::LargeBinaryArray& a, int64_t r) -> std::optional<std::string> {
    if (a.is_null(r)) return std::nullopt;
    return std::string(a.value(r));
  };
  std::map<int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>> out;
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    out[ids->value(r)] = {value(outer, r), in.is_null(r) ? std::nullopt : value(inner, r)};
  }
  return out;
}

// Blob columns inside structs, at two depths, are read as their bytes and written again: every
// value is whole after the compaction and after the old version's files are removed.
TEST(Compaction, BlobsInsideStructsOutliveTheOldFiles) {
  for (const auto version : {TorvoFileVersion::kV2_0, TorvoFileVersion::kV2_1}) {
    SCOPED_TRACE(encoding::variant_name(version));
    const bool null_structs = version != TorvoFileVersion::kV2_0;
    WriteParams p;
    p.mode = WriteMode::kCreate;
    p.max_rows_per_file = 6;
    p.data_storage_version = version;
    const std::string uri = fmt::format("memory:///nested-blobs-{}", static_cast<int>(version));
    auto written = InsertBuilder(uri).with_params(p).insert_stream(
        testing::stream_of(nested_blob_schema(), {nested_blob_batch(0, 26, null_structs)}),
        *Schema::try_from_arrow(*nested_blob_schema()));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    auto ds = delete_where(*written, "id % 7 = 3");
    ASSERT_EQ(ds->manifest().fragments->size(), 5u);
    std::map<int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>> wanted;
    for (int64_t i = 0; i < 26; ++i) {
      if (i % 7 == 3) continue;
      wanted[i] = {nested_blob_value(i, 1),
                   nested_inner_is_null(i, null_structs) ? std::nullopt : nested_blob_value(i, 2)};
    }
    ASSERT_TRUE(read_nested_blobs(ds) == wanted);

    CompactionSettings s;
    s.target_rows = 100;
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(counts->fragments_replaced, 5u);
    EXPECT_EQ(counts->fragments_written, 1u);
    CleanupOptions cleanup;
    cleanup.remove_recent_files = true;
    auto removed = cleanup_old_versions(*ds, cleanup);
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(removed->removed_data_files, 5u);
    const auto got = read_nested_blobs(ds);
    ASSERT_EQ(got.size(), wanted.size());
    for (const auto& [id, want] : wanted) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(got.at(id) == want);
    }
  }
}

TEST(Compaction, DeletionHeavyFragmentIsRewrittenAlone) {
  TableBuilder b;
  auto ds = b.write("memory:///heavy", keyed_schema(), {keyed_batch(0, 300)}, 100);
  ds = delete_where(ds, "id >= 100 AND id < 150");
  CompactionSettings s;
  s.target_rows = 100;
  auto plan = make_rewrite_plan(ds, s);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->tasks.size(), 1u);
  ASSERT_EQ(plan->tasks[0].fragments.size(), 1u);
  EXPECT_EQ(plan->tasks[0].fragments[0].id, (*ds->manifest().fragments)[1].id);

  CompactionSettings off = s;
  off.deletion_ratio_threshold = 1.0f;
  ASSERT_TRUE(off.validate().has_value());
  EXPECT_TRUE(make_rewrite_plan(ds, off)->tasks.empty());

  auto counts = compact_dataset(ds, s);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, (CompactionCounts{1, 1, 2, 1}));
  // Fragments stay in id order: the new one comes last.
  EXPECT_EQ(ds->manifest().fragments->back().id, 3u);
  EXPECT_EQ(*ds->count_rows(), 250u);
}

// The row versions of a rewrite are cut at the new fragments' lengths; lengths that do not add
// up to the kept rows are refused, naming the chunk that ran short or the runs left over.
TEST(Compaction, RowVersionsFollowTheNewFragmentLengths) {
  TableBuilder b;
  auto ds = b.write("memory:///version_runs", keyed_schema(), {keyed_batch(0, 7)}, 7);
  table::Fragment source;
  source.id = 0;
  source.physical_rows = 7;  // no version records: every row created at version 1
  struct LengthCase {
    std::vector<uint64_t> lengths;
    std::string error;  // empty: the versions are carried over
  };
  const std::vector<LengthCase> cases = {
      {{4, 3}, ""},
      {{4, 4},
       "Got too few version runs for chunk 1. Expected chunk size: 4, remaining needed: 1"},
      {{6},
       "Got too many version runs for the provided chunk lengths. Processed 1 chunks out of 1 "
       "expected"},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.lengths, ",")));
    std::vector<table::Fragment> written;
    for (uint64_t n : c.lengths) {
      table::Fragment f;
      f.physical_rows = n;
      written.push_back(f);
    }
    auto carried = carry_over_row_versions(*ds, {source}, written);
    if (!c.error.empty()) {
      ASSERT_FALSE(carried.has_value());
      EXPECT_THAT(carried.error().to_string(), ::testing::HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
    for (size_t i = 0; i < written.size(); ++i) {
      const auto& bytes = std::get<std::string>(written[i].created_at_version_meta->value);
      auto runs = table::RowDatasetVersionSequence::decode(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(runs.has_value());
      ASSERT_EQ(runs->size(), 1u);
      EXPECT_EQ((*runs)[0].span.len(), c.lengths[i]);
      EXPECT_EQ((*runs)[0].version, 1u);
    }
  }
}

// A source's version record that covers more rows than the source holds is refused before any
// new fragment takes a version, whichever record it is and whatever the new fragments' lengths:
// cut as it stands, its surplus would shift onto the next source's rows.
TEST(Compaction, RowVersionsOfARecordLongerThanItsFragmentAreRefused) {
  TableBuilder b;
  auto ds = b.write("memory:///version_runs_long", keyed_schema(), {keyed_batch(0, 7)}, 7);
  // (version, rows) runs, encoded as a fragment records them.
  auto record = [](std::vector<std::pair<uint64_t, uint64_t>> runs) {
    std::vector<table::RowDatasetVersionRun> out;
    uint64_t at = 0;
    for (auto [version, rows] : runs) {
      out.push_back({table::U64Segment(table::U64Segment::Range{at, at + rows}), version});
      at += rows;
    }
    return table::RowIdMeta{table::RowDatasetVersionSequence::encode(out)};
  };
  auto source = [](uint64_t id, uint64_t rows, std::optional<table::RowIdMeta> created,
                   std::optional<table::RowIdMeta> updated) {
    table::Fragment f;
    f.id = id;
    f.physical_rows = rows;
    f.created_at_version_meta = std::move(created);
    f.last_updated_at_version_meta = std::move(updated);
    return f;
  };
  struct Case {
    std::string label;
    std::vector<table::Fragment> sources;
    std::vector<uint64_t> lengths;
    std::string error;  // empty: carried over
  };
  const std::string too_long =
      "version runs for fragment 0: they cover more rows than its 7";
  const std::vector<Case> cases = {
      {"created runs of 9 rows, cut to 9",
       {source(0, 7, record({{5, 3}, {7, 6}}), std::nullopt)},
       {9},
       "Got too many created_at " + too_long},
      {"created runs of 9 rows, cut to 7",
       {source(0, 7, record({{5, 3}, {7, 6}}), std::nullopt)},
       {7},
       "Got too many created_at " + too_long},
      {"updated runs of 9 rows",
       {source(0, 7, record({{5, 7}}), record({{8, 9}}))},
       {7},
       "Got too many last_updated_at " + too_long},
      // The surplus would make up the second source's short record.
      {"a long record before a short one",
       {source(0, 7, record({{5, 9}}), std::nullopt), source(1, 3, record({{6, 1}}), std::nullopt)},
       {10},
       "Got too many created_at " + too_long},
      {"records as long as their fragments",
       {source(0, 7, record({{5, 3}, {7, 4}}), std::nullopt),
        source(1, 3, record({{6, 3}}), std::nullopt)},
       {10},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<table::Fragment> written;
    for (uint64_t n : c.lengths) {
      table::Fragment f;
      f.physical_rows = n;
      written.push_back(f);
    }
    auto carried = carry_over_row_versions(*ds, c.sources, written);
    if (!c.error.empty()) {
      ASSERT_FALSE(carried.has_value());
      EXPECT_EQ(carried.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_THAT(carried.error().to_string(), ::testing::HasSubstr(c.error));
      for (const auto& f : written) EXPECT_FALSE(f.created_at_version_meta);
      continue;
    }
    ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
    const auto& bytes = std::get<std::string>(written[0].created_at_version_meta->value);
    auto runs = table::RowDatasetVersionSequence::decode(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(runs.has_value());
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& run : *runs) got.emplace_back(run.version, run.span.len());
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 3}, {7, 4}, {6, 3}}));
  }
}

// A new fragment without a recorded row count takes no row versions: its count is 0, and the
// versions go to the fragments that have rows.
TEST(Compaction, RowVersionsSkipANewFragmentWithoutARowCount) {
  TableBuilder b;
  auto ds = b.write("memory:///version_runs_unrecorded", keyed_schema(), {keyed_batch(0, 7)}, 7);
  table::Fragment source;
  source.id = 0;
  source.physical_rows = 7;
  std::vector<table::Fragment> written(2);
  written[1].physical_rows = 7;
  auto carried = carry_over_row_versions(*ds, {source}, written);
  ASSERT_TRUE(carried.has_value()) << carried.error().to_string();
  std::vector<uint64_t> run_lengths;
  for (const auto& f : written) {
    const auto& bytes = std::get<std::string>(f.created_at_version_meta->value);
    auto runs = table::RowDatasetVersionSequence::decode(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(runs.has_value());
    uint64_t total = 0;
    for (const auto& run : *runs) total += run.span.len();
    run_lengths.push_back(total);
  }
  EXPECT_EQ(run_lengths, (std::vector<uint64_t>{0, 7}));
}

// A fragment is rewritten alone only when its deleted share is above the threshold, and merged
// only when it holds fewer rows than the target; one candidate alone between large neighbours
// is no task.
TEST(CompactionPlanning, ThresholdsAreStrict) {
  TableBuilder b;
  // Fragments of 100, 50 and 100 rows; 10 of the middle one's rows deleted (a share of 0.2).
  auto ds = b.write("memory:///strict", keyed_schema(), {keyed_batch(0, 100)}, 100);
  ds = b.write("", keyed_schema(), {keyed_batch(100, 50)}, 100, ds);
  ds = b.write("", keyed_schema(), {keyed_batch(150, 100)}, 100, ds);
  ds = delete_where(ds, "id >= 100 AND id < 110");
  struct Case {
    const char* name;
    uint64_t target;
    float threshold;
    bool materialize;
    std::vector<size_t> task_sizes;
  };
  const Case cases[] = {
      {"share equal to the threshold, rows equal to the target", 50, 0.2f, true, {}},
      {"share above the threshold", 50, 0.19f, true, {1}},
      {"share above the threshold, below the target", 60, 0.19f, true, {1}},
      {"not materializing: a lone candidate between large ones", 60, 0.19f, false, {}},
      {"every fragment below the target", 101, 0.5f, true, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionSettings s;
    s.target_rows = c.target;
    s.deletion_ratio_threshold = c.threshold;
    s.materialize_deletions = c.materialize;
    auto plan = make_rewrite_plan(ds, s);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    std::vector<size_t> sizes;
    for (const auto& t : plan->tasks) sizes.push_back(t.fragments.size());
    EXPECT_EQ(sizes, c.task_sizes);
  }
}

TEST(Compaction, NothingToDoWritesNothing) {
  TableBuilder b;
  auto ds = b.write("memory:///none", keyed_schema(), {keyed_batch(0, 300)}, 300);
  const uint64_t v = ds->version();
  CompactionSettings s;
  s.target_rows = 100;
  auto counts = compact_dataset(ds, s);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, CompactionCounts{});
  EXPECT_EQ(ds->version(), v);
  s.target_rows = 0;
  EXPECT_EQ(compact_dataset(ds, s).error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_EQ(ds->version(), v);
}

TEST(Compaction, SourceFragmentCapAndIndexSplit) {
  TableBuilder b;
  auto ds = b.write("memory:///cap", keyed_schema(), {keyed_batch(0, 60)}, 10);
  CompactionSettings s;
  s.target_rows = 20;
  auto plan = make_rewrite_plan(ds, s);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->tasks.size(), 3u);
  s.source_fragment_cap = 5;
  EXPECT_EQ(make_rewrite_plan(ds, s)->tasks.size(), 2u);
  s.source_fragment_cap = 1;
  EXPECT_TRUE(make_rewrite_plan(ds, s)->tasks.empty());

  // An index over the first three fragments only: no task mixes covered and uncovered ones.
  auto indexed = testing::create_scalar_index(ds, "key", "btree", "key_idx");
  ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
  ds = b.write("", keyed_schema(), {keyed_batch(60, 30)}, 10, *indexed);
  s.source_fragment_cap.reset();
  s.target_rows = 1000;
  plan = make_rewrite_plan(ds, s);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->tasks.size(), 2u);
  EXPECT_EQ(plan->tasks[0].fragments.size(), 6u);
  EXPECT_EQ(plan->tasks[1].fragments.size(), 3u);
}

// ---- failures ----

TEST(Compaction, FailingTaskCommitsNothing) {
  TableBuilder b;
  auto ds = b.write("memory:///fail", keyed_schema(), {keyed_batch(0, 100)}, 10);
  // One fragment's data file disappears: its task fails, and no other task's rows are committed.
  const auto& victim = (*ds->manifest().fragments)[7];
  ASSERT_TRUE(
      ds->store()->delete_object(ds->base().child("data").child(victim.files[0].path)).has_value());
  const uint64_t v = ds->version();
  CompactionSettings s;
  s.target_rows = 20;
  s.max_concurrent_tasks = 2;
  auto counts = compact_dataset(ds, s);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(ds->version(), v);
  auto latest = ds->checkout_latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)->version(), v);
}

// Tasks run on threads of the compaction's own; where the system refuses a thread the tasks run
// on those it gave, or on the calling thread when it gave none. Runs in a fresh process of this
// binary: its address-space limit, too tight for another thread's stack, disturbs no other test.
#if !KEV_ADDRESS_SANITIZER
int refused_threads_child() {
  alarm(60);  // a hang fails the test instead of stalling it
  TableBuilder b;
  auto ds = b.write("memory:///refused", keyed_schema(), {keyed_batch(0, 100)}, 10);
  const auto before = sorted_scan(ds);
  if (!runtime::testing::limit_address_space(4 << 20)) return 10;
  CompactionSettings s;
  s.target_rows = 20;
  s.max_concurrent_tasks = 3;
  auto counts = compact_dataset(ds, s);
  runtime::testing::unlimit_address_space();
  if (!counts) return 11;
  if (counts->fragments_replaced != 10) return 12;
  if (!sorted_scan(ds).equals(before)) return 13;
  return 0;
}
#endif

TEST(Compaction, RefusedTaskThreadsLeaveTheTasksToTheThreadsThereAre) {
#if KEV_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit leaves";
#else
  if (std::getenv("COMPACTION_REFUSED_THREADS_CHILD")) std::_Exit(refused_threads_child());
  // The child keeps no stacks of ended threads: a new thread on a kept stack would start under
  // the limit, and its first thread-local with a destructor could not be registered (glibc
  // ends the process), where a thread refused outright is what the test is about. For the same
  // reason every thread allocates from the one main arena: a thread started before the limit
  // that first allocates after it would otherwise map an arena of its own, which the limit
  // refuses.
  setenv("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0:glibc.malloc.arena_max=1", 1);
  EXPECT_EQ(runtime::testing::rerun_in_child(
                "COMPACTION_REFUSED_THREADS_CHILD",
                "Compaction.RefusedTaskThreadsLeaveTheTasksToTheThreadsThereAre"),
            0);
#endif
}

// A rewrite that fails part way gives back what it held of the process's read budget: two
// hundred abandoned rewrites (each with reads of other files under way) leave a later
// compaction and scans reading as before, where leaked read permits would stall them.
TEST(Compaction, AbandonedRewritesGiveTheirReadBudgetBack) {
  for (RewriteMode mode : {RewriteMode::kRequireBinaryCopy, RewriteMode::kReencode}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TableBuilder b;
    b.version = TorvoFileVersion::kV2_1;
    auto ds = b.write("memory:///abandon" + std::to_string(static_cast<int>(mode)),
                      keyed_schema(), {keyed_batch(0, 2000)}, 50);
    const auto before = sorted_scan(ds);
    const auto& victim = (*ds->manifest().fragments)[30];
    const auto path = ds->base().child("data").child(victim.files[0].path);
    const auto aside = ds->base().child("aside");
    ASSERT_TRUE(ds->store()->copy(path, aside).has_value());
    ASSERT_TRUE(ds->store()->delete_object(path).has_value());
    CompactionSettings s;
    s.target_rows = 5000;
    s.mode = mode;
    const uint64_t v = ds->version();
    for (int round = 0; round < 200; ++round) {
      auto failed = compact_dataset(ds, s);
      ASSERT_FALSE(failed.has_value()) << round;
      ASSERT_NE(failed.error().kind(), TorvoErrorKind::kNotSupported) << text_of(failed.error());
    }
    EXPECT_EQ(ds->version(), v);
    ASSERT_TRUE(ds->store()->copy(aside, path).has_value());
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(counts->fragments_replaced, 40u);
    EXPECT_TRUE(sorted_scan(ds).equals(before));
  }
}

// Binary copy: every row and system column comes through unchanged, on every storage version,
// with and without stable row ids.
struct BinaryCopy : ::testing::TestWithParam<std::tuple<bool, TorvoFileVersion>> {};

TEST_P(BinaryCopy, CopiedFragmentsReadTheSame) {
  const auto [stable, version] = GetParam();
  // A budget too small to read any file ahead (several read batches per column), and the
  // default, under which whole files are read ahead. Both write the same bytes.
  std::vector<std::vector<std::string>> written;
  for (uint64_t budget : {uint64_t{512}, uint64_t{16} << 20}) {
    SCOPED_TRACE(budget);
    TableBuilder b;
    b.stable = stable;
    b.version = version;
    auto ds = b.write("memory:///copy" + std::to_string(budget), testing::mixed_schema(),
                      {testing::mixed_batch(0, 300)}, 30);
    ds = b.write("", testing::mixed_schema(), {testing::mixed_batch(300, 50)}, 25, ds);
    std::vector<std::string> extra;
    if (stable) extra = {"_rowid", "_row_created_at_version", "_row_last_updated_at_version"};
    const auto before = sorted_scan(ds, extra);
    const uint64_t v = ds->version();
    CompactionSettings s;
    s.target_rows = 100;
    s.mode = RewriteMode::kRequireBinaryCopy;
    s.copy_read_budget_bytes = budget;
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(counts->fragments_replaced, 12u);
    // Whole source files per output: 30-row files close an output at 120 rows.
    EXPECT_EQ(counts->fragments_written, 3u);
    EXPECT_EQ(ds->version(), v + 2);
    const auto after = sorted_scan(ds, extra);
    EXPECT_TRUE(after.equals(before)) << after.to_string() << "\n" << before.to_string();
    EXPECT_EQ(*ds->count_rows(), 350u);
    // A filtered read of the copied files.
    scan::ScanRequest r;
    r.filter = "id >= 95 AND id < 125";
    r.columns = {"id"};
    EXPECT_EQ(scan::scan_all(ds, r)->num_rows(), 30);
    auto& files = written.emplace_back();
    for (const auto& f : *ds->manifest().fragments) {
      auto bytes = ds->store()->read_one_all(ds->base().child("data").child(f.files[0].path));
      ASSERT_TRUE(bytes.has_value());
      files.emplace_back(reinterpret_cast<const char*>(bytes->span().data()), bytes->size());
    }
  }
  ASSERT_EQ(written.size(), 2u);
  // Tasks finish in any order, and so their files take their ids.
  for (auto& files : written) std::sort(files.begin(), files.end());
  EXPECT_TRUE(written[0] == written[1]);
}

// More source files than the copy reads ahead, under budgets that hold a few of them, none,
// or all: readers stop for room and must be woken again, and every row comes through in order.
TEST(Compaction, BinaryCopyOfManyFilesUnderEveryReadAheadBudget) {
  for (uint64_t budget : {uint64_t{512}, uint64_t{24} << 10, uint64_t{16} << 20}) {
    SCOPED_TRACE(budget);
    TableBuilder b;
    b.version = TorvoFileVersion::kV2_1;
    auto ds = b.write("memory:///many" + std::to_string(budget), testing::mixed_schema(),
                      {testing::mixed_batch(0, 600)}, 3);
    ASSERT_EQ(ds->manifest().fragments->size(), 200u);
    const auto before = sorted_scan(ds, {});
    CompactionSettings s;
    s.target_rows = 1000;
    s.mode = RewriteMode::kRequireBinaryCopy;
    s.copy_read_budget_bytes = budget;
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(counts->fragments_replaced, 200u);
    EXPECT_EQ(counts->fragments_written, 1u);
    EXPECT_TRUE(sorted_scan(ds, {}).equals(before));
    scan::ScanRequest r;
    r.columns = {"id"};
    auto ids = scan::scan_all(ds, r);
    ASSERT_TRUE(ids.has_value());
    const auto column = ids->column(0);
    const auto& col = *column->try_as<arrow::Int64Array>();
    ASSERT_EQ(ids->num_rows(), 600);
    for (int64_t i = 0; i < ids->num_rows(); ++i) ASSERT_EQ(col.value(i), i);
  }
}

INSTANTIATE_TEST_SUITE_P(StableRowIdsAndVersions, BinaryCopy,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(TorvoFileVersion::kV2_0,
                                                              TorvoFileVersion::kV2_1,
                                                              TorvoFileVersion::kV2_2)));

// Every fragment binary-copied into one new file.
Result<CompactionCounts> copy_into_one_file(std::shared_ptr<Dataset>& ds) {
  CompactionSettings s;
  s.target_rows = 1000;
  s.mode = RewriteMode::kRequireBinaryCopy;
  return compact_dataset(ds, s);
}

// In 2.0 a struct column that is not packed has one page standing for all rows of its file:
// the copy keeps the first source's page, which must then cover every row of the output.
TEST(Compaction, BinaryCopyOfAStructColumnIn20CoversEveryRow) {
  using arrow::DataType;
  const std::vector<arrow::Field> members = {arrow::Field("mz", DataType::float64(), true),
                                             arrow::Field("note", DataType::utf8(), true)};
  const auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                           arrow::Field("peak", DataType::struct_(members), true)});
  const auto batch = [&](int64_t start, int64_t n) {
    arrow::Int64Builder ids;
    arrow::Float64Builder mz;
    arrow::StringBuilder note;
    for (int64_t i = start; i < start + n; ++i) {
      ids.append(i);
      if (i % 4 == 2) {
        mz.append_null();
      } else {
        mz.append(static_cast<double>(i) + 0.25);
      }
      note.append("p" + std::to_string(i));
    }
    auto peak = *arrow::StructArray::make(members, {*mz.finish(), *note.finish()}, n, {});
    return arrow::RecordBatch::make_unchecked(schema, {*ids.finish(), peak}, n);
  };
  TableBuilder b;
  b.version = TorvoFileVersion::kV2_0;
  auto ds = b.write("memory:///struct20", schema, {batch(0, 90)}, 30);
  const auto before = sorted_scan(ds);
  auto counts = copy_into_one_file(ds);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(counts->fragments_written, 1u);
  const auto after = sorted_scan(ds);
  EXPECT_TRUE(after.equals(before)) << after.to_string() << "\n" << before.to_string();
  // Columns in pre-order: id, peak, peak.mz, peak.note.
  auto reader = open_data_file(ds->files(), (*ds->manifest().fragments)[0].files[0], nullptr, {});
  ASSERT_TRUE(reader.has_value() && *reader) << reader.error().to_string();
  auto columns = (*reader)->reader->metadata()->column_metadatas();
  ASSERT_TRUE(columns.has_value());
  ASSERT_EQ(columns->size(), 4u);
  const auto& peak = (*columns)[1];
  ASSERT_EQ(peak.pages_size(), 1);
  EXPECT_EQ(peak.pages(0).length(), 90u);
  EXPECT_EQ(peak.pages(0).priority(), 0u);
  // The members keep every source's pages, placed by the rows before them.
  ASSERT_EQ((*columns)[2].pages_size(), 3);
  EXPECT_EQ((*columns)[2].pages(2).priority(), 60u);
}

// A source record may name its version by another pair of numbers that reads as the same
// version (2.0 as the footer's 0/3): the copy's record names the version as this system writes
// it, whatever pair the first source carried.
TEST(Compaction, BinaryCopyRecordsTheVersionsOwnNumbers) {
  struct Case {
    TorvoFileVersion version;
    uint32_t source_major, source_minor;  // what the sources' records are made to say
    uint32_t major, minor;                // what the copy's record says
  };
  const Case cases[] = {
      {TorvoFileVersion::kV2_0, 0, 3, 2, 0},
      {TorvoFileVersion::kV2_0, 2, 0, 2, 0},
      {TorvoFileVersion::kV2_1, 2, 1, 2, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} recorded {}/{}", encoding::to_string(c.version), c.source_major,
                             c.source_minor));
    TableBuilder b;
    b.version = c.version;
    auto written = b.write("memory:///bc_numbers" + std::to_string(n++), keyed_schema(),
                           {keyed_batch(0, 40)}, 10);
    table::Manifest manifest = written->manifest();
    auto fragments = *manifest.fragments;
    for (auto& f : fragments) {
      f.files.at(0).file_major_version = c.source_major;
      f.files.at(0).file_minor_version = c.source_minor;
    }
    manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(fragments);
    auto ds = written->with_manifest(std::make_shared<const table::Manifest>(manifest),
                                     written->location());
    const auto before = sorted_scan(ds);
    auto counts = copy_into_one_file(ds);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_EQ(ds->manifest().fragments->size(), 1u);
    const auto& file = ds->manifest().fragments->at(0).files.at(0);
    EXPECT_EQ(file.file_major_version, c.major);
    EXPECT_EQ(file.file_minor_version, c.minor);
    EXPECT_TRUE(sorted_scan(ds).equals(before));
  }
}

TEST(Compaction, BinaryCopyRefusesDeletionsAndFilesOfAnotherSchema) {
  TableBuilder b;
  b.version = TorvoFileVersion::kV2_1;
  CompactionSettings s;
  s.target_rows = 100;
  s.allow_binary_copy = true;
  s.require_binary_copy = true;
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Dataset>(std::shared_ptr<Dataset>)> change;
  } cases[] = {
      {"deleted rows", [&](auto d) { return delete_where(d, "id = 3"); }},
      {"dropped column",
       [&](auto d) {
         auto out = drop_columns(d, {"cat"});
         EXPECT_TRUE(out.has_value());
         return *out;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto changed = c.change(
        b.write("memory:///bc" + std::to_string(n++), keyed_schema(), {keyed_batch(0, 40)}, 10));
    const uint64_t v = changed->version();
    const auto before = sorted_scan(changed);
    auto counts = compact_dataset(changed, s);
    ASSERT_FALSE(counts.has_value()) << c.name;
    EXPECT_EQ(counts.error().kind(), TorvoErrorKind::kNotSupported) << c.name;
    EXPECT_THAT(text_of(counts.error()), HasSubstr("compaction task ")) << c.name;
    EXPECT_THAT(text_of(counts.error()), HasSubstr(": binary copy is not supported")) << c.name;
    EXPECT_EQ(changed->version(), v);
    // Preferred copy falls back to re-encoding, and the rows stay.
    CompactionSettings prefer = s;
    prefer.require_binary_copy = false;
    ASSERT_TRUE(compact_dataset(changed, prefer).has_value()) << c.name;
    EXPECT_TRUE(sorted_scan(changed).equals(before)) << c.name;
  }
  // A data file that cannot be read is that error, not a quiet re-encode.
  auto broken = b.write("memory:///bc_broken", keyed_schema(), {keyed_batch(0, 40)}, 10);
  const auto& victim = (*broken->manifest().fragments)[1];
  ASSERT_TRUE(broken->store()
                  ->delete_object(broken->base().child("data").child(victim.files[0].path))
                  .has_value());
  CompactionSettings prefer = s;
  prefer.require_binary_copy = false;
  EXPECT_FALSE(*broken->store()->exists(broken->base().child("data").child(victim.files[0].path)));
  auto failed = compact_dataset(broken, prefer);
  ASSERT_FALSE(failed.has_value())
      << failed->fragments_replaced << " " << failed->fragments_written;
  EXPECT_NE(failed.error().kind(), TorvoErrorKind::kNotSupported);

  // A source cut short or with a footer pointing outside it: an IO error, nothing committed.
  struct Damage {
    std::string name;
    std::function<std::string(std::string)> apply;
  } damages[] = {
      {"cut in half", [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"shorter than a footer", [](std::string b) { return b.substr(0, 20); }},
      {"column metadata past the end",
       [](std::string b) {
         // The footer's first field is where the column metadata starts.
         for (size_t i = 0; i < 8; ++i) b[b.size() - 40 + i] = static_cast<char>(0x7f);
         return b;
       }},
  };
  for (const auto& d : damages) {
    auto ds = b.write("memory:///bc_damaged" + std::to_string(n++), keyed_schema(),
                      {keyed_batch(0, 40)}, 10);
    const uint64_t v = ds->version();
    const auto path = ds->base().child("data").child((*ds->manifest().fragments)[2].files[0].path);
    auto bytes = ds->store()->read_one_all(path);
    ASSERT_TRUE(bytes.has_value());
    const std::string damaged =
        d.apply(std::string(reinterpret_cast<const char*>(bytes->span().data()), bytes->size()));
    ASSERT_TRUE(ds->store()
                    ->put(path, std::span(reinterpret_cast<const uint8_t*>(damaged.data()),
                                          damaged.size()))
                    .has_value());
    auto refused = compact_dataset(ds, s);
    ASSERT_FALSE(refused.has_value()) << d.name;
    EXPECT_TRUE(refused.error().kind() == TorvoErrorKind::kIO ||
                refused.error().kind() == TorvoErrorKind::kCorruptFile)
        << d.name << ": " << text_of(refused.error());
    EXPECT_EQ(ds->version(), v) << d.name;
  }
}

TEST(Compaction, DamagedRowAddressHandOffIsAnIoErrorWithoutRewrite) {
  TableBuilder b;
  auto ds = b.write("memory:///damaged", keyed_schema(), {keyed_batch(0, 40)}, 10);
  CompactionSettings s;
  s.target_rows = 100;
  auto plan = make_rewrite_plan(ds, s);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->tasks.size(), 1u);
  auto out = rewrite_compaction_task(ds, plan->tasks[0], plan->options);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->row_addrs);
  EXPECT_EQ(*decode_row_addrs(*out->row_addrs), [&] {
    std::vector<uint64_t> all;
    for (const auto& f : out->source_fragments) {
      for (uint64_t o = 0; o < 10; ++o) all.push_back(f.id << 32 | o);
    }
    return all;
  }());
  const uint64_t v = ds->version();
  for (bool defer : {false, true}) {
    auto damaged = *out;
    damaged.row_addrs->resize(damaged.row_addrs->size() - 3);
    CompactionSettings o = plan->options;
    o.defer_index_remap = defer;
    auto committed = commit_rewrite_outcomes(ds, {damaged}, o);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind(), TorvoErrorKind::kIO) << text_of(committed.error());
  }
  // The hand-off is read before any id is reserved: a refused compaction leaves no version.
  auto latest = *ds->checkout_latest();
  EXPECT_EQ(latest->version(), v);
  EXPECT_EQ(*latest->count_rows(), 40u);
}

TEST(Compaction, StableRowIdsCannotDeferTheRemap) {
  TableBuilder b;
  b.stable = true;
  auto ds = b.write("memory:///sdefer", keyed_schema(), {keyed_batch(0, 40)}, 10);
  const uint64_t v = ds->version();
  CompactionSettings s;
  s.target_rows = 100;
  s.defer_index_remap = true;
  auto counts = compact_dataset(ds, s);
  ASSERT_FALSE(counts.has_value());
  EXPECT_THAT(text_of(counts.error()),
              HasSubstr("defer_index_remap requires row_addrs but none were provided"));
  EXPECT_EQ((*ds->checkout_latest())->version(), v);
}

// ---- concurrent writers ----

TEST(Compaction, ConcurrentAppendDeleteAndCompaction) {
  for (bool stable : {false, true}) {
    TableBuilder b;
    b.stable = stable;
    auto ds = b.write("memory:///conc" + std::to_string(stable), keyed_schema(),
                      {keyed_batch(0, 40)}, 10);
    CompactionSettings s;
    s.target_rows = 100;
    auto plan = *make_rewrite_plan(ds, s);
    auto out = rewrite_compaction_task(ds, plan.tasks[0], plan.options);
    ASSERT_TRUE(out.has_value());
    auto second = rewrite_compaction_task(ds, plan.tasks[0], plan.options);
    ASSERT_TRUE(second.has_value());

    // An append while the task ran: both commit.
    auto appended = b.write("", keyed_schema(), {keyed_batch(40, 5)}, 10, ds);
    auto mine = ds;
    auto committed = commit_rewrite_outcomes(mine, {*out}, plan.options);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    EXPECT_EQ(*mine->count_rows(), 45u);
    // Fragment ids are never handed out twice.
    std::set<uint64_t> ids;
    for (const auto& f : *mine->manifest().fragments) EXPECT_TRUE(ids.insert(f.id).second);

    // An overlapping compaction of the same fragments loses.
    auto other = ds;
    EXPECT_FALSE(commit_rewrite_outcomes(other, {*second}, plan.options).has_value());

    // A delete of a rewritten row after the rewrite read it: the row stays deleted whatever
    // the commit decides.
    auto fresh = *mine->checkout_latest();
    auto plan2 = *make_rewrite_plan(fresh, s);
    ASSERT_FALSE(plan2.tasks.empty());
    auto out2 = rewrite_compaction_task(fresh, plan2.tasks[0], plan2.options);
    ASSERT_TRUE(out2.has_value());
    delete_where(fresh, "id = 42");
    auto racer = fresh;
    (void)commit_rewrite_outcomes(racer, {*out2}, plan2.options);
    auto latest = *fresh->checkout_latest();
    scan::ScanRequest r;
    r.filter = "id = 42";
    EXPECT_EQ(scan::scan_all(latest, r)->num_rows(), 0);
    EXPECT_EQ(*latest->count_rows(), 44u);
  }
}

// ---- indexes against SQLite ----

class Oracle {
 public:
  Oracle() {
    sqlite3_open(":memory:", &db_);
    exec("CREATE TABLE t(id INTEGER, key INTEGER, cat TEXT, tag TEXT)");
  }
  ~Oracle() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  void insert(const arrow::RecordBatch& batch) {
    exec("BEGIN");
    const auto& id = *batch.column(0)->try_as<arrow::Int64Array>();
    const auto& key = *batch.column(1)->try_as<arrow::Int64Array>();
    const auto& cat = *batch.column(2)->try_as<arrow::StringArray>();
    const auto& tag = *batch.column(3)->try_as<arrow::StringArray>();
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      exec(fmt::format("INSERT INTO t VALUES({}, {}, {}, '{}')", id.value(i),
                       key.is_null(i) ? "NULL" : std::to_string(key.value(i)),
                       cat.is_null(i) ? "NULL" : "'" + std::string(cat.value(i)) + "'",
                       tag.value(i)));
    }
    exec("COMMIT");
  }
  std::vector<int64_t> ids(const std::string& where) {
    std::vector<int64_t> out;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT id FROM t WHERE " + where + " ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<int64_t> table_ids(const std::shared_ptr<const Dataset>& ds, const std::string& where,
                               bool use_index) {
  scan::ScanRequest r;
  r.columns = {"id"};
  r.filter = where;
  r.use_scalar_index = use_index;
  auto batch = scan::scan_all(ds, r);
  EXPECT_TRUE(batch.has_value()) << where << ": " << batch.error().to_string();
  std::vector<int64_t> out;
  if (!batch) return out;
  const auto& ids = *batch->column(0)->try_as<arrow::Int64Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.push_back(ids.value(i));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> random_filters(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) {
    const int a = static_cast<int>(rng() % 500), w = static_cast<int>(rng() % 80);
    out.push_back(fmt::format("key = {}", a));
    out.push_back(fmt::format("key >= {} AND key < {}", a, a + w));
    out.push_back(fmt::format("key IN ({}, {}, {})", a, (a + 37) % 500, (a * 3) % 500));
    out.push_back(fmt::format("cat = 'c{}'", rng() % 7));
    out.push_back(fmt::format("cat IN ('c{}', 'c{}')", rng() % 6, rng() % 6));
    out.push_back(fmt::format("tag = 't{}'", rng() % 1000));
    out.push_back(fmt::format("id >= {} AND id < {}", a * 6, a * 6 + w * 3));
  }
  out.push_back("key IS NULL");
  out.push_back("cat IS NULL");
  return out;
}

void expect_answers(const std::shared_ptr<const Dataset>& ds, Oracle& oracle, uint32_t seed,
                    const std::string& stage) {
  for (const auto& f : random_filters(seed)) {
    const auto expected = oracle.ids(f);
    EXPECT_EQ(table_ids(ds, f, true), expected) << stage << ": " << f;
    EXPECT_EQ(table_ids(ds, f, false), expected) << stage << " (no index): " << f;
  }
}

// One entry per index name, each covering every live fragment.
void expect_all_fragments_indexed(const Dataset& ds) {
  auto indices = commit::load_indices(ds);
  ASSERT_TRUE(indices.has_value());
  std::map<std::string, int> entries;
  for (const auto& e : **indices) {
    if (e.name.starts_with("__")) continue;
    ++entries[e.name];
    for (const auto& f : *ds.manifest().fragments) {
      EXPECT_TRUE(e.fragment_bitmap->contains(static_cast<uint32_t>(f.id)))
          << e.name << " " << f.id;
    }
  }
  EXPECT_EQ(entries.size(), 4u);
  for (const auto& [name, n] : entries) EXPECT_EQ(n, 1) << name;
}

struct IndexedTable {
  TableBuilder b;
  Oracle oracle;
  std::shared_ptr<Dataset> ds;
  int64_t next = 0;

  void add(int64_t n, uint64_t per_file) {
    auto batch = keyed_batch(next, n);
    oracle.insert(batch);
    ds = b.write("memory:///idx", keyed_schema(), {batch}, per_file, ds);
    next += n;
  }
  void remove(const std::string& where) {
    ds = delete_where(ds, where);
    oracle.exec("DELETE FROM t WHERE " + where);
  }
  // `older_writer`: the B-tree and the bitmap recorded as older writers left them, without
  // details (the zone map and the bloom filter came later and always record theirs).
  void index(bool older_writer = false) {
    auto a = testing::create_scalar_index(ds, "key", "btree", "key_idx");
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    auto c = testing::create_scalar_index(*a, "cat", "bitmap", "cat_idx");
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    auto z = testing::create_scalar_index(*c, "id", "zonemap", "id_zones");
    ASSERT_TRUE(z.has_value()) << z.error().to_string();
    auto f = testing::create_scalar_index(*z, "tag", "bloomfilter", "tag_bloom");
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    ds = *f;
    if (!older_writer) return;
    auto older = testing::rewrite_as_older_writer(ds, {"key_idx", "cat_idx"});
    ASSERT_TRUE(older.has_value()) << older.error().to_string();
    ds = *older;
    for (const auto& e : **commit::load_indices(*ds)) {
      if (e.name == "key_idx" || e.name == "cat_idx") {
        ASSERT_FALSE(e.index_details) << e.name;
      }
    }
  }
};

TEST(CompactionIndexes, ImmediateRemapMatchesSqlite) {
  for (bool older_writer : {false, true}) {
    SCOPED_TRACE(older_writer ? "entries without details" : "entries as written");
    IndexedTable t;
    t.add(600, 50);
    t.remove("id % 7 = 3 OR (id >= 100 AND id < 150)");
    t.index(older_writer);
    expect_answers(t.ds, t.oracle, 1, "before");
    CompactionSettings s;
    s.target_rows = 250;
    auto counts = compact_dataset(t.ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_GT(counts->fragments_replaced, 0u);
    // The B-tree and the bitmap were rewritten and cover exactly the live fragments; the zone map
    // and the bloom filter cannot move rows and were dropped from the rewritten fragments.
    auto indices = *commit::load_indices(*t.ds);
    size_t user = 0;
    for (const auto& e : *indices) {
      if (e.name.starts_with("__") || e.name == "id_zones" || e.name == "tag_bloom") continue;
      ++user;
      RoaringBitmap live;
      for (const auto& f : *t.ds->manifest().fragments) live.add(static_cast<uint32_t>(f.id));
      EXPECT_EQ(*e.fragment_bitmap, live) << e.name;
    }
    EXPECT_EQ(user, 2u);
    EXPECT_FALSE(dsindex::frag_reuse_index_uuid(*t.ds).value());
    expect_answers(t.ds, t.oracle, 2, "after immediate remap");
    // Appends and a whole-fragment delete after it.
    t.add(120, 40);
    t.remove("id >= 600 AND id < 640");
    expect_answers(t.ds, t.oracle, 3, "after appends and deletes");
    auto optimized = dsindex::optimize_indices(t.ds, IndexOptimizeOptions{});
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    expect_all_fragments_indexed(*t.ds);
    expect_answers(t.ds, t.oracle, 4, "after an index optimize");
  }
}

std::shared_ptr<Dataset> restore_version(const std::shared_ptr<Dataset>& ds, uint64_t version) {
  auto restored = commit::CommitBuilder(ds).execute(
      table::Transaction::create(ds->version(), table::op::Restore{version}));
  EXPECT_TRUE(restored.has_value()) << restored.error().to_string();
  return restored ? *restored : ds;
}

// A fragment whose surviving rows lie apart from each other (every other row of 6,000 here, and
// the row after every hundredth of them: over 2,048 runs of at most 4,096 rows in all) hands
// off their addresses in a form the commit and the reuse index read back, whether the indexes
// are remapped at once or later; shown on a restored version, as it was found, where the
// compaction and the restores around it each make their own versions only.
TEST(CompactionIndexes, SeparateSurvivorsOfARestoredVersionCompact) {
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "deferred remap" : "immediate remap");
    IndexedTable t;
    t.add(6000, 6000);
    t.index();
    t.remove("id % 2 = 1 AND id % 200 <> 1");
    const uint64_t separate = t.ds->version();
    // The table moves on without the oracle, then goes back.
    t.ds = delete_where(t.ds, "id < 4000");
    const uint64_t moved_on = t.ds->version();
    t.ds = restore_version(t.ds, separate);
    ASSERT_EQ(t.ds->version(), moved_on + 1);
    expect_answers(t.ds, t.oracle, 5, "restored");

    CompactionSettings s;
    s.target_rows = 64;
    s.defer_index_remap = defer;
    auto counts = compact_dataset(t.ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_EQ(counts->fragments_replaced, 1u);
    EXPECT_EQ(t.ds->version(), moved_on + 3);
    EXPECT_EQ(*t.ds->count_rows(), 3030u);
    expect_answers(t.ds, t.oracle, 6, "compacted");
    auto optimized = dsindex::optimize_indices(t.ds, IndexOptimizeOptions{});
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    expect_answers(t.ds, t.oracle, 7, "indexes optimized");

    const uint64_t latest = t.ds->version();
    t.ds = restore_version(t.ds, moved_on);
    EXPECT_EQ(t.ds->version(), latest + 1);
    EXPECT_EQ(*t.ds->count_rows(), 1010u);
  }
}

TEST(CompactionIndexes, ThreeDeferredCompactionsMatchSqlite) {
  IndexedTable t;
  t.add(3000, 100);
  t.index();
  CompactionSettings s;
  s.target_rows = 400;
  s.defer_index_remap = true;
  for (int round = 0; round < 3; ++round) {
    t.remove(fmt::format("id % {} = {}", 5 + round, round));
    auto counts = compact_dataset(t.ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_GT(counts->fragments_replaced, 0u) << round;
    EXPECT_EQ(last_operation(*t.ds), "Rewrite");
    s.target_rows *= 2;
    t.add(200, 100);
    // Reopened from storage: the reuse details load back.
    auto reopened = Dataset::open(t.ds->uri(), OpenOptions{}.set_session(t.b.session));
    ASSERT_TRUE(reopened.has_value());
    expect_answers(*reopened, t.oracle, 10 + round, fmt::format("after deferred round {}", round));
  }
  size_t versions = 0;
  auto reuse = dsindex::get_frag_reuse_index(*t.ds, &versions);
  ASSERT_TRUE(reuse.has_value() && *reuse);
  EXPECT_EQ(versions, 3u);
  t.remove("id >= 3000 AND id < 3100");
  expect_answers(t.ds, t.oracle, 20, "after a whole-fragment delete");
  auto optimized = dsindex::optimize_indices(t.ds, IndexOptimizeOptions{});
  ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
  expect_all_fragments_indexed(*t.ds);
  expect_answers(t.ds, t.oracle, 21, "after an index optimize");
}

// A reuse entry recorded twice: the next deferred compaction carries on the first one and
// leaves a single entry behind.
TEST(CompactionIndexes, DeferredRemapCarriesOnTheFirstOfTwoReuseEntries) {
  IndexedTable t;
  t.add(600, 50);
  t.index();
  CompactionSettings s;
  s.target_rows = 200;
  s.defer_index_remap = true;
  t.remove("id % 5 = 0");
  auto first = compact_dataset(t.ds, s);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto entry = dsindex::load_index_by_name(*t.ds, table::kFragReuseIndexName);
  ASSERT_TRUE(entry.has_value() && *entry) << (entry ? "" : entry.error().to_string());
  // No commit of this system writes a second entry of the name; a manifest is written with one.
  {
    auto listed = commit::load_indices(*t.ds);
    ASSERT_TRUE(listed.has_value());
    std::vector<table::IndexMetadata> doubled = **listed;
    table::IndexMetadata copy = **entry;
    copy.uuid = table::new_uuid();
    // Without fragment coverage, so that the commits that follow leave the copy alone.
    copy.fragment_bitmap.reset();
    doubled.push_back(copy);
    table::Manifest next = t.ds->manifest();
    next.version += 1;
    next.index_section.reset();
    next.transaction_section.reset();
    next.transaction_file.reset();
    ASSERT_TRUE(table::write_manifest_version(*t.ds->commit_handler(), *t.ds->store(),
                                              t.ds->base(), next, &doubled, nullptr, {}));
    auto latest = t.ds->checkout_latest();
    ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
    t.ds = *latest;
    auto reread = commit::load_indices(*t.ds);
    ASSERT_TRUE(reread.has_value());
    size_t copies = 0;
    for (const auto& e : **reread) copies += e.name == table::kFragReuseIndexName;
    ASSERT_EQ(copies, 2u);
  }

  t.add(300, 50);
  t.remove("id % 7 = 1");
  s.target_rows = 1000;
  auto second = compact_dataset(t.ds, s);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  size_t named = 0;
  auto indices = commit::load_indices(*t.ds);
  ASSERT_TRUE(indices.has_value());
  for (const auto& e : **indices) named += e.name == table::kFragReuseIndexName;
  EXPECT_EQ(named, 1u);
  size_t versions = 0;
  auto reuse = dsindex::get_frag_reuse_index(*t.ds, &versions);
  ASSERT_TRUE(reuse.has_value() && *reuse);
  EXPECT_EQ(versions, 2u);
  expect_answers(t.ds, t.oracle, 40, "after compacting past a doubled reuse entry");
}

// Under stable row ids the rows keep their ids through a compaction, so the B-tree and the
// bitmap go on covering them in the new fragments. The zone map and the bloom filter find rows by
// fragment and offset: they lose the compacted fragments, which are read without them until the
// indexes are brought up to date. Re-encoded (after deletions) and binary-copied.
TEST(CompactionIndexes, StableRowIdsMatchSqlite) {
  for (RewriteMode mode : {RewriteMode::kReencode, RewriteMode::kRequireBinaryCopy}) {
    SCOPED_TRACE(static_cast<int>(mode));
    IndexedTable t;
    t.b.stable = true;
    t.b.version = TorvoFileVersion::kV2_1;
    t.add(300, 40);
    if (mode == RewriteMode::kReencode) t.remove("id % 7 = 3");
    t.index();
    t.add(30, 15);  // fragments no index covers
    CompactionSettings s;
    s.target_rows = 120;
    s.mode = mode;
    auto counts = compact_dataset(t.ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_GT(counts->fragments_replaced, 0u);
    for (const auto& e : **commit::load_indices(*t.ds)) {
      if (e.name != "id_zones" && e.name != "tag_bloom") continue;
      for (const auto& f : *t.ds->manifest().fragments) {
        EXPECT_FALSE(e.fragment_bitmap->contains(static_cast<uint32_t>(f.id)))
            << e.name << " " << f.id;
      }
    }
    expect_answers(t.ds, t.oracle, 30, "after compaction");
    for (const char* f : {"id = 103", "id >= 100", "id < 40 OR id > 280"}) {
      EXPECT_EQ(table_ids(t.ds, f, true), t.oracle.ids(f)) << f;
    }
    t.remove("id >= 100 AND id < 110");
    expect_answers(t.ds, t.oracle, 31, "after a delete");
    auto optimized = dsindex::optimize_indices(t.ds, IndexOptimizeOptions{});
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    expect_all_fragments_indexed(*t.ds);
    expect_answers(t.ds, t.oracle, 32, "after an index optimize");
  }
}

TEST(CompactionIndexes, LargeReuseDetailsGoToTheirOwnFileAndLoadBack) {
  IndexedTable t;
  t.add(200000, 4000);
  t.index();
  // Scattered deletions keep the hand-offs from compressing into runs.
  t.remove("(id * 2654435761) % 100 < 40");
  CompactionSettings s;
  s.target_rows = 300000;
  s.defer_index_remap = true;
  auto counts = compact_dataset(t.ds, s);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  auto entry = *dsindex::load_index_by_name(*t.ds, table::kFragReuseIndexName);
  ASSERT_TRUE(entry);
  auto listed = t.ds->store()->list_dir(
      t.ds->base().child("_indices").child(table::uuid_to_string(entry->uuid)));
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, ::testing::Contains("details.binpb"));
  auto reopened = Dataset::open(t.ds->uri(), OpenOptions{}.set_session(t.b.session));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  expect_answers(*reopened, t.oracle, 30, "after a deferred compaction with large details");
}

TEST(CompactionIndexes, UnreadableIndexIsDroppedAndAnswersStayRight) {
  IndexedTable t;
  t.add(400, 40);
  t.index();
  auto indices = *commit::load_indices(*t.ds);
  for (const auto& e : *indices) {
    if (e.name != "key_idx") continue;
    auto dir = t.ds->base().child("_indices").child(table::uuid_to_string(e.uuid));
    auto names = *t.ds->store()->list_dir(dir);
    for (const auto& n : names) ASSERT_TRUE(t.ds->store()->delete_object(dir.child(n)).has_value());
  }
  CompactionSettings s;
  s.target_rows = 200;
  auto counts = compact_dataset(t.ds, s);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  std::vector<std::string> filters{"cat = 'c2'", "cat IN ('c1', 'c4')"};
  for (const auto& f : filters) EXPECT_EQ(table_ids(t.ds, f, true), t.oracle.ids(f)) << f;
  for (const auto& f : std::vector<std::string>{"key = 17", "key >= 100 AND key < 130"}) {
    EXPECT_EQ(table_ids(t.ds, f, false), t.oracle.ids(f)) << f;
  }
}

// Rows `start`.. with an eight-float vector near one of four cluster centres.
arrow::RecordBatch vector_batch(int64_t start, int64_t n) {
  constexpr int32_t kDim = 8;
  std::mt19937 rng(static_cast<uint32_t>(start) + 1);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<int64_t> ids;
  std::vector<float> values;
  for (int64_t i = start; i < start + n; ++i) {
    ids.push_back(i);
    for (int32_t j = 0; j < kDim; ++j) values.push_back((j % 4 == i % 4 ? 2.0f : 0.0f) + noise(rng));
  }
  auto vec = *arrow::FixedSizeListArray::make(arrow::Field("item", arrow::DataType::float32(), true),
                                              kDim, arrow::Float32Array::from_values(values));
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                     arrow::Field("vec", vec->type(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec});
}

// The ids of the 10 rows nearest row `id`'s vector, through the index or by exact distances.
std::vector<int64_t> nearest_ids(const std::shared_ptr<Dataset>& ds, int64_t id, bool use_index,
                                 std::optional<size_t> ef = std::nullopt) {
  const auto batch = vector_batch(id, 1);
  const auto& vec = batch.column(1)->as<arrow::FixedSizeListArray>();
  scan::ScanRequest r;
  r.columns = {"id"};
  auto set = scan::set_vector_query(r, *ds, "vec", vec.values(), 10);
  EXPECT_TRUE(set.has_value()) << set.error().to_string();
  r.nearest->minimum_nprobes = 4;  // every partition: the index answers exactly
  r.nearest->use_index = use_index;
  r.nearest->ef = ef;
  auto found = scan::scan_all(ds, r);
  EXPECT_TRUE(found.has_value()) << found.error().to_string();
  std::vector<int64_t> out;
  if (!found) return out;
  const auto& ids = found->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t i = 0; i < found->num_rows(); ++i) out.push_back(ids.value(i));
  std::sort(out.begin(), out.end());
  return out;
}

// A deferred remap leaves the vector index as it was written (same entry, same files) and records
// the moved rows in the reuse entry, also when a fragment appended after the index was built is
// rewritten with the indexed ones.
TEST(CompactionIndexes, DeferredRemapKeepsAVectorIndexEntryWhole) {
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened" : "same session");
    TableBuilder b;
    const std::string uri = fmt::format("memory:///vdefer{}", reopen);
    auto ds = b.write(uri, vector_batch(0, 1).schema(), {vector_batch(0, 600)}, 400);
    ds = b.write(uri, vector_batch(0, 1).schema(), {vector_batch(600, 300)}, 400, ds);
    testing::VectorIndexSpec spec;
    spec.type = "IVF_FLAT";
    auto indexed = testing::create_vector_index(ds, "vec", "vec_idx", spec);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
    ds = *indexed;
    const auto before = **dsindex::load_index_by_name(*ds, "vec_idx");
    ds = delete_where(ds, "id % 4 = 0");
    ds = b.write(uri, vector_batch(0, 1).schema(), {vector_batch(900, 200)}, 400, ds);

    CompactionSettings s;
    s.defer_index_remap = true;
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_GT(counts->fragments_replaced, 0u);
    std::shared_ptr<Dataset> after = ds;
    if (reopen) {
      auto opened = Dataset::open(uri, OpenOptions{}.set_session(b.session));
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      after = *opened;
    }
    auto indices = commit::load_indices(*after);
    ASSERT_TRUE(indices.has_value()) << indices.error().to_string();
    std::vector<std::string> names;
    for (const auto& e : **indices) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{std::string(table::kFragReuseIndexName), "vec_idx"}));
    for (const auto& e : **indices) {
      if (e.name != "vec_idx") continue;
      EXPECT_EQ(table::uuid_to_string(e.uuid), table::uuid_to_string(before.uuid));
      EXPECT_EQ(e.files, before.files);
      EXPECT_EQ(e.fields, before.fields);
      ASSERT_TRUE(e.fragment_bitmap);
      EXPECT_FALSE(e.fragment_bitmap->isEmpty());
    }
    for (int64_t id : {1, 302, 655, 899, 950}) {
      EXPECT_EQ(nearest_ids(after, id, true), nearest_ids(after, id, false)) << id;
    }
  }
}

// An index whose remap was deferred, merged with the rows appended after the compaction: the
// merged index answers as the exact search does, under the rows' current addresses.
TEST(CompactionIndexes, DeferredRemapThenAMergeOfDeltasAnswersExactly) {
  for (bool merge_all : {false, true}) {
    SCOPED_TRACE(merge_all ? "merge all" : "default merge");
    TableBuilder b;
    const std::string uri = fmt::format("memory:///vdefer_merge{}", merge_all);
    auto ds = b.write(uri, vector_batch(0, 1).schema(), {vector_batch(0, 900)}, 300);
    testing::VectorIndexSpec spec;
    spec.type = "IVF_FLAT";
    auto indexed = testing::create_vector_index(ds, "vec", "vec_idx", spec);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
    ds = delete_where(*indexed, "id % 4 = 0");
    CompactionSettings s;
    s.defer_index_remap = true;
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_GT(counts->fragments_replaced, 0u);
    auto compacted = Dataset::open(uri, OpenOptions{}.set_session(b.session));
    ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
    ds = b.write(uri, vector_batch(0, 1).schema(), {vector_batch(900, 200)}, 300, *compacted);
    IndexOptimizeOptions o;
    o.merge_all = merge_all;
    auto optimized = dsindex::optimize_indices(ds, o);
    ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
    auto after = Dataset::open(uri, OpenOptions{}.set_session(b.session));
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    auto indices = commit::load_indices(**after);
    ASSERT_TRUE(indices.has_value()) << indices.error().to_string();
    EXPECT_EQ(std::count_if((*indices)->begin(), (*indices)->end(),
                            [](const auto& e) { return e.name == "vec_idx"; }),
              1);  // the appended rows and the old ones in one index
    for (int64_t id : {1, 302, 655, 899, 950, 1099}) {
      EXPECT_EQ(nearest_ids(*after, id, true), nearest_ids(*after, id, false)) << id;
    }
  }
}

// A deferred remap that drops deleted rows leaves each graph of an IVF_HNSW index over as many
// nodes as it had, while the rows under it lost some: searches still answer, under the rows' new
// ids, never naming a deleted row. One cluster (one partition) loses every row, the others some.
// The flat storage answers as the exact search does; the quantized ones find live rows only and
// much of the exact answer.
TEST(CompactionIndexes, DeferredRemapKeepsHnswPartitionsSearchable) {
  struct Case {
    const char* type;
    size_t min_overlap;  // of the 10 exact nearest
  };
  for (const Case& c : {Case{"IVF_HNSW_FLAT", 10}, Case{"IVF_HNSW_PQ", 5},
                        Case{"IVF_HNSW_SQ", 7}}) {
    SCOPED_TRACE(c.type);
    TableBuilder b;
    const std::string uri = fmt::format("memory:///hdefer_{}", c.type);
    auto ds = b.write(uri, vector_batch(0, 1).schema(), {vector_batch(0, 900)}, 300);
    testing::VectorIndexSpec spec;
    spec.type = c.type;
    spec.pq_sub_vectors = 4;
    auto indexed = testing::create_vector_index(ds, "vec", "vec_idx", spec);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
    ds = delete_where(*indexed, "id % 4 = 0 OR id % 7 = 3");
    CompactionSettings s;
    s.defer_index_remap = true;
    auto counts = compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    ASSERT_GT(counts->fragments_replaced, 0u);
    auto after = Dataset::open(uri, OpenOptions{}.set_session(b.session));
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    for (int64_t id : {1, 302, 655, 899}) {
      SCOPED_TRACE(id);
      const auto exact = nearest_ids(*after, id, false);
      const auto found = nearest_ids(*after, id, true, 300);
      ASSERT_EQ(found.size(), 10u);
      for (int64_t f : found) EXPECT_TRUE(f % 4 != 0 && f % 7 != 3) << f << " was deleted";
      std::vector<int64_t> both;
      std::set_intersection(found.begin(), found.end(), exact.begin(), exact.end(),
                            std::back_inserter(both));
      EXPECT_GE(both.size(), c.min_overlap);
    }
  }
}

// Label lists: rows of up to four labels out of 0..24, some lists null or empty.
arrow::SchemaRef labelled_schema() {
  return arrow::Schema::make({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("labels", arrow::DataType::list(arrow::DataType::int64()), true),
  });
}

struct LabelledTable {
  TableBuilder b;
  sqlite3* db = nullptr;
  std::shared_ptr<Dataset> ds;
  int64_t next = 0;

  LabelledTable() {
    sqlite3_open(":memory:", &db);
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE TABLE l(id INTEGER, label INTEGER)");
  }
  ~LabelledTable() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  void add(int64_t n, uint64_t per_file) {
    std::string ids = "[", lists = "[";
    exec("BEGIN");
    for (int64_t i = next; i < next + n; ++i) {
      ids += (i > next ? "," : "") + std::to_string(i);
      lists += i > next ? "," : "";
      exec(fmt::format("INSERT INTO t VALUES({})", i));
      if (i % 11 == 6) {
        lists += "null";
        continue;
      }
      std::set<int64_t> labels;
      for (int64_t k = 0; k < (i * 7) % 5; ++k) labels.insert((i * 13 + k * 17) % 25);
      lists += "[";
      bool first = true;
      for (int64_t label : labels) {
        lists += (first ? "" : ",") + std::to_string(label);
        first = false;
        exec(fmt::format("INSERT INTO l VALUES({}, {})", i, label));
      }
      lists += "]";
    }
    exec("COMMIT");
    auto schema = labelled_schema();
    auto batch = arrow::RecordBatch::make(
        schema, {*arrow::testing::array_from_json(schema->field(0).type(), ids + "]"),
                 *arrow::testing::array_from_json(schema->field(1).type(), lists + "]")});
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    ds = b.write("memory:///labels", schema, {*batch}, per_file, ds);
    next += n;
  }
  void remove(const std::string& where) {
    ds = delete_where(ds, where);
    exec("DELETE FROM t WHERE " + where);
    exec("DELETE FROM l WHERE id NOT IN (SELECT id FROM t)");
  }
  std::vector<int64_t> oracle(const std::string& where) {
    std::vector<int64_t> out;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT id FROM t WHERE " + where + " ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }
};

// Label filters and their SQLite form over the label table.
std::vector<std::pair<std::string, std::string>> label_filters(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 8; ++i) {
    const unsigned a = rng() % 26, b = rng() % 25;
    out.push_back({fmt::format("array_has(labels, {})", a),
                   fmt::format("id IN (SELECT id FROM l WHERE label = {})", a)});
    out.push_back({fmt::format("array_has_any(labels, [{}, {}])", a, b),
                   fmt::format("id IN (SELECT id FROM l WHERE label IN ({}, {}))", a, b)});
    out.push_back({fmt::format("array_has_all(labels, [{}, {}])", a, b),
                   fmt::format("id IN (SELECT id FROM l WHERE label = {}) AND id IN (SELECT id "
                               "FROM l WHERE label = {})",
                               a, b)});
  }
  return out;
}

void expect_label_answers(LabelledTable& t, const std::shared_ptr<const Dataset>& ds, uint32_t seed,
                          const std::string& stage) {
  for (const auto& [filter, sql] : label_filters(seed)) {
    const auto expected = t.oracle(sql);
    EXPECT_EQ(table_ids(ds, filter, true), expected) << stage << ": " << filter;
    EXPECT_EQ(table_ids(ds, filter, false), expected) << stage << " (no index): " << filter;
  }
}

TEST(CompactionIndexes, LabelListFollowsImmediateAndDeferredRemaps) {
  LabelledTable t;
  t.add(900, 30);
  t.remove("id % 6 = 1 OR (id >= 300 AND id < 360)");
  auto indexed = testing::create_scalar_index(t.ds, "labels", "labellist", "labels_idx");
  ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
  t.ds = *indexed;
  const auto entry_before = **dsindex::load_index_by_name(*t.ds, "labels_idx");
  expect_label_answers(t, t.ds, 1, "before");

  CompactionSettings s;
  s.target_rows = 200;
  auto counts = compact_dataset(t.ds, s);
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  ASSERT_GT(counts->fragments_replaced, 0u);
  // Rewritten, not dropped: a new entry that covers the live fragments.
  const auto entry_after = **dsindex::load_index_by_name(*t.ds, "labels_idx");
  EXPECT_NE(entry_after.uuid, entry_before.uuid);
  RoaringBitmap live;
  for (const auto& f : *t.ds->manifest().fragments) live.add(static_cast<uint32_t>(f.id));
  EXPECT_EQ(*entry_after.fragment_bitmap, live);
  expect_label_answers(t, t.ds, 2, "after an immediate remap");

  s.defer_index_remap = true;
  for (int round = 0; round < 2; ++round) {
    t.add(120, 30);
    t.remove(fmt::format("id % {} = 2", 7 + round));
    auto deferred = compact_dataset(t.ds, s);
    ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
    ASSERT_GT(deferred->fragments_replaced, 0u);
    auto reopened = Dataset::open(t.ds->uri(), OpenOptions{}.set_session(t.b.session));
    ASSERT_TRUE(reopened.has_value());
    expect_label_answers(t, *reopened, 3 + round, fmt::format("after deferred round {}", round));
  }
  t.remove("id >= 900 AND id < 930");  // a whole appended fragment
  auto optimized = dsindex::optimize_indices(t.ds, IndexOptimizeOptions{});
  ASSERT_TRUE(optimized.has_value()) << optimized.error().to_string();
  expect_label_answers(t, t.ds, 6, "after an index optimize");
}

}  // namespace
}  // namespace torvo::optimize
