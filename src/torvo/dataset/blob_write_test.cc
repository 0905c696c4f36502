/*
 * Builds user-form blob v2 columns from lists of BlobRow, writes them and checks where each value
 * ended up. Most tests go end to end: blob_batch makes the batch, write_blobs stores it as
 * fragments in memory, and rebuild follows the stored descriptions back into data and blob files.
 * Others drive a BlobWriteState or make_blob_write_setup directly, to see the rewritten column or
 * the error before anything is encoded. Values come from seeded generators and no two tests share
 * a store on purpose, so each can be run alone.
 */
#include "torvo/dataset/blob_write.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "torvo/dataset/commit/insert.h"
#include "torvo/dataset/fragment_writer.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/dataset/write_fragments.h"

namespace torvo {
namespace {

using arrow::DataType;
using encoding::TorvoFileVersion;
using ::testing::HasSubstr;

// One row of the user's blob column. A row with null_row set is a null struct; one with neither
// data nor uri but null_row false is a valid struct that names no value, and the tests cover both.
// Position and size reach the column only when blob_column is called with located set, so a range
// given without it is dropped silently.
struct BlobRow {
  BlobRow(std::optional<std::string> d, std::optional<std::string> u, bool null = false,
          std::optional<uint64_t> p = std::nullopt, std::optional<uint64_t> s = std::nullopt)
      : data(std::move(d)), uri(std::move(u)), null_row(null), position(p), size(s) {}
  std::optional<std::string> data;
  std::optional<std::string> uri;
  bool null_row = false;
  std::optional<uint64_t> position;
  std::optional<uint64_t> size;
};

// Pseudo-random bytes that depend only on n and seed, made eight at a time. With n = 0 the loop
// does not run and the result is an empty string, which is a value and not a missing one.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t word = gen();
    // The last word is cut to what is left: for n = 65537 the final step has i = 65536 and copies
    // 1 byte. A fixed copy of 8 would write past the end of the string.
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, n - i));
  }
  return out;
}

// Field metadata that marks a column as blob v2. Without a threshold the key is left out
// altogether, which is how the tests reach the default of 4 MiB; a present but unusable text is a
// separate case.
arrow::Metadata blob_metadata(std::optional<std::string> threshold = std::nullopt) {
  arrow::Metadata m{{"ARROW:extension:name", "torvo.blob.v2"}};
  if (threshold) m.emplace(std::string(kBlobDedicatedThresholdKey), *threshold);
  return m;
}

// The user's form of a blob v2 column: data, uri and, when `located`, position and size.
arrow::ArrayRef blob_column(const std::vector<BlobRow>& rows, bool located = false) {
  // All four builders get an entry for every row, even when position and size are not used in the
  // end, so the children always have as many entries as there are rows.
  arrow::LargeBinaryBuilder data;
  arrow::StringBuilder uri;
  arrow::UInt64Builder position, size;
  // Validity of the struct is kept apart from that of its children. A null row still appends to
  // each child, and only this mask tells it from a row whose data and uri are both null.
  std::vector<bool> valid;
  for (const auto& r : rows) {
    data.append_option(r.data);
    uri.append_option(r.uri);
    position.append_option(r.position);
    size.append_option(r.size);
    valid.push_back(!r.null_row);
  }
  // Fields and children are paired by index, so both lists must grow in the same order. That order
  // is uri before data and size before position, so a rewrite that took the children by place and
  // not by name would mix them up.
  std::vector<arrow::Field> fields = {arrow::Field("uri", DataType::utf8(), true),
                                      arrow::Field("data", DataType::large_binary(), true)};
  std::vector<arrow::ArrayRef> children = {*uri.finish(), *data.finish()};
  if (located) {
    fields.emplace_back("size", DataType::uint64(), true);
    fields.emplace_back("position", DataType::uint64(), true);
    children.push_back(*size.finish());
    children.push_back(*position.finish());
  }
  return *arrow::StructArray::make(fields, children, static_cast<int64_t>(rows.size()),
                                   arrow::NullBuffer::from_bools(valid));
}

arrow::RecordBatch blob_batch(const std::vector<BlobRow>& rows, const arrow::Metadata& metadata,
                              bool located = false) {
  // The id of a row is its index in `rows`, counted from 0 in every batch. The scan test relies on
  // this to find the expected value of a row it reads back.
  auto column = blob_column(rows, located);
  std::vector<int64_t> ids;
  for (size_t i = 0; i < rows.size(); ++i) ids.push_back(static_cast<int64_t>(i));
  auto schema = arrow::Schema::make({arrow::Field("id", DataType::int64(), false),
                                     arrow::Field("blob", column->type(), true, metadata)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), column});
}

// A value rebuilt from its stored description, read from the data file or its blob files.
struct Rebuilt {
  std::optional<std::string> bytes;  // absent for null rows and references
  uint8_t kind = 0;
  uint32_t blob_id = 0;
  uint64_t position = 0;
  std::string uri;
};

// Reads a range of an object, or all of it when no range is given. A failed open or read is
// recorded as a test failure and answered with an empty string, so the caller goes on and may
// report a mismatch as well.
std::string read_object(const io::ObjectStore& store, const io::ObjectPath& path,
                        std::optional<io::ByteRange> range = std::nullopt) {
  auto reader = store.open_reader(path);
  EXPECT_TRUE(reader.has_value()) << path.as_str();
  if (!reader) return {};
  auto bytes = range ? (*reader)->read_range(*range) : (*reader)->read_all();
  EXPECT_TRUE(bytes.has_value()) << path.as_str();
  return bytes ? bytes->to_string() : std::string();
}

// Row `r` of a column of stored descriptions that came from data file `file_name`.
Rebuilt rebuild_row(const io::ObjectStore& store, const io::ObjectPath& data_dir,
                    const std::string& file_name, const arrow::StructArray& st, int64_t r) {
  Rebuilt b;
  // A null row leaves before its children are read. Its kind then stays 0, the same number as
  // kInline, so callers must look at whether bytes is present and not at kind to recognise it.
  if (st.is_null(r)) return b;
  // The directory of the blob files carries the name of the data file without its suffix, so the
  // stem has to be cut out before blob_file_path can be asked for a path.
  const std::string stem = file_name.substr(0, file_name.size() - kDataFileSuffix.size());
  const io::ObjectPath file = data_dir.child(file_name);
  const auto& size = st.field_by_name("size")->as<arrow::UInt64Array>();
  b.kind = st.field_by_name("kind")->as<arrow::UInt8Array>().value(r);
  b.blob_id = st.field_by_name("blob_id")->as<arrow::UInt32Array>().value(r);
  b.position = st.field_by_name("position")->as<arrow::UInt64Array>().value(r);
  b.uri = std::string(st.field_by_name("blob_uri")->as<arrow::StringArray>().value(r));
  // The end is exclusive: a value of 4,194,304 bytes at position 65,537 gives the range 65,537 to
  // 4,259,841. Only inline and packed values use it, one within the data file and the other within
  // the pack.
  const io::ByteRange range{b.position, b.position + size.value(r)};
  switch (static_cast<BlobStorageKind>(b.kind)) {
    case BlobStorageKind::kInline:
      b.bytes = read_object(store, file, range);
      break;
    case BlobStorageKind::kPacked:
      b.bytes = read_object(store, io::blob_file_path(data_dir, stem, b.blob_id), range);
      break;
    // A dedicated file holds one value and is read whole, without the range. The length is
    // therefore compared with the stored size, which would show bytes too many or too few.
    case BlobStorageKind::kDedicated:
      b.bytes = read_object(store, io::blob_file_path(data_dir, stem, b.blob_id));
      EXPECT_EQ(b.bytes->size(), size.value(r));
      break;
    // The object behind a reference is not opened and bytes stays absent, so tests can use URIs at
    // which nothing exists and check only uri, blob_id and kind.
    case BlobStorageKind::kExternal:
      break;
  }
  return b;
}

// One entry per row in file order, null rows included, so an index here is the row number in the
// data file. If the file cannot be read the result is empty, which is why callers assert its size
// before they index into it.
std::vector<Rebuilt> rebuild(const std::shared_ptr<io::ObjectStore>& store,
                             const io::ObjectPath& data_dir, const std::string& file_name) {
  auto batch = testing::read_data_file(store, data_dir.child(file_name));
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  if (!batch) return {};
  const auto& st = batch->column_by_name("blob")->as<arrow::StructArray>();
  std::vector<Rebuilt> out;
  for (int64_t r = 0; r < st.length(); ++r) {
    out.push_back(rebuild_row(*store, data_dir, file_name, st, r));
  }
  return out;
}

// The outcome of one write together with the store it went to. data_dir has to agree with the
// table root "t" that write_blobs passes to the writer, so the two must be changed together. The
// result starts as an error, so a write that was not made cannot pass for a success.
struct WrittenBlobs {
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  io::ObjectPath data_dir = io::ObjectPath::from_lenient("t/data");
  Result<WrittenFragments> result = fail(TorvoError::internal("not written"));
  std::vector<Rebuilt> rebuilt;  // of the first data file
};

// Writes the batches as new fragments and rebuilds the rows of the first data file. The list must
// not be empty, since the schema is taken from its first batch. The version argument replaces any
// data_storage_version already set in params.
WrittenBlobs write_blobs(const std::vector<arrow::RecordBatch>& batches,
                         TorvoFileVersion version = TorvoFileVersion::kV2_2,
                         WriteParams params = {}) {
  WrittenBlobs w;
  params.data_storage_version = version;
  auto schema = Schema::try_from_arrow(*batches.front().schema());
  EXPECT_TRUE(schema.has_value());
  w.result = write_fragments_internal(nullptr, w.store, io::ObjectPath::from_lenient("t"), *schema,
                                      testing::stream_of(batches.front().schema(), batches), params,
                                      std::nullopt);
  // A failed write is left for the caller to judge, because several tests expect one; rebuilt then
  // stays empty. Rows of later fragments need their own call to rebuild.
  if (w.result && !w.result->fragments.empty()) {
    w.rebuilt = rebuild(w.store, w.data_dir, w.result->fragments.at(0).files.at(0).path);
  }
  return w;
}

// Takes sizes on both sides of each limit: 65,536 bytes is still inline and 65,537 is packed,
// while 4,194,304 is still packed and 4,194,305 is dedicated. The last two cases return to kinds
// already used, to show that the pack goes on after a dedicated file and that a second dedicated
// file gets a new id.
TEST(BlobWriteTest, ValuesRoundTripAcrossTheSizeBoundaries) {
  // The kind each size is stored as with the default threshold (4 MiB).
  struct Case {
    size_t size;
    BlobStorageKind kind;
  };
  const Case cases[] = {
      {0, BlobStorageKind::kInline},       {1, BlobStorageKind::kInline},
      {65536, BlobStorageKind::kInline},   {65537, BlobStorageKind::kPacked},
      {4194304, BlobStorageKind::kPacked}, {4194305, BlobStorageKind::kDedicated},
      {70000, BlobStorageKind::kPacked},   {5000000, BlobStorageKind::kDedicated},
  };
  for (TorvoFileVersion version : {TorvoFileVersion::kV2_2, TorvoFileVersion::kNext}) {
    std::vector<BlobRow> rows;
    for (size_t i = 0; i < std::size(cases); ++i) {
      // The index is the seed, so each value has its own content and bytes taken from a wrong
      // offset or file do not match.
      rows.emplace_back(random_bytes(cases[i].size, static_cast<uint32_t>(i)), std::nullopt);
    }
    rows.emplace_back(std::nullopt, std::nullopt, /*null=*/true);
    rows.emplace_back(std::nullopt, std::nullopt);  // names no value
    WrittenBlobs w = write_blobs({blob_batch(rows, blob_metadata())}, version);
    ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
    ASSERT_EQ(w.rebuilt.size(), rows.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].size);
      EXPECT_EQ(w.rebuilt[i].kind, static_cast<uint8_t>(cases[i].kind));
      ASSERT_TRUE(w.rebuilt[i].bytes.has_value());
      // Written as a truth test over == because EXPECT_EQ would print both operands on a mismatch,
      // here up to megabytes of binary data.
      EXPECT_TRUE(*w.rebuilt[i].bytes == *rows[i].data);
    }
    // The eight cases fill rows 0 to 7, so 8 is the null row and 9 the one without data or uri. A
    // case added to the table shifts these numbers and may shift the ids and positions checked
    // below.
    EXPECT_FALSE(w.rebuilt[8].bytes.has_value());
    EXPECT_FALSE(w.rebuilt[9].bytes.has_value()) << "a row without data or uri reads as null";
    // Ids in the order values are met: the pack takes 1, the first dedicated file 2, the next 3;
    // packed values follow each other in the one pack.
    EXPECT_EQ(w.rebuilt[3].blob_id, 1u);
    EXPECT_EQ(w.rebuilt[3].position, 0u);
    EXPECT_EQ(w.rebuilt[4].blob_id, 1u);
    EXPECT_EQ(w.rebuilt[4].position, 65537u);
    EXPECT_EQ(w.rebuilt[5].blob_id, 2u);
    // Row 5 lies between the packed rows but went to a file of its own, so it takes no room in the
    // pack: row 6 starts at 65,537 + 4,194,304 = 4,259,841.
    EXPECT_EQ(w.rebuilt[6].position, 65537u + 4194304u);
    EXPECT_EQ(w.rebuilt[7].blob_id, 3u);
    const std::string file = w.result->fragments[0].files[0].path;
    // The 6 is the length of ".torvo".
    const std::string stem = file.substr(0, file.size() - 6);
    // The list must match exactly, in any order: one data file and three blob files, with nothing
    // left over. For the ids 1, 2 and 3 the names show the id in binary with the lowest bit first,
    // so 1 begins "10", 2 begins "01" and 3 begins "11".
    EXPECT_THAT(testing::list_objects(*w.store),
                ::testing::UnorderedElementsAre(
                    "t/data/" + file, "t/data/" + stem + "/10000000000000000000000000000000.blob",
                    "t/data/" + stem + "/01000000000000000000000000000000.blob",
                    "t/data/" + stem + "/11000000000000000000000000000000.blob"));
  }
}

TEST(BlobWriteTest, ScansReturnTheStoredDescriptionOfEveryValue) {
  // Values of every storage kind, over fragments of 3 rows, read back through a filtered scan
  // after a deletion: each description, followed into its data or blob file, gives the value.
  const size_t sizes[] = {0, 1, 65536, 65537, 4194304, 4194305, 300, 70000};
  std::vector<BlobRow> rows;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    rows.emplace_back(random_bytes(sizes[i], static_cast<uint32_t>(100 + i)), std::nullopt);
  }
  rows.emplace_back(std::nullopt, std::nullopt, /*null=*/true);
  const auto batch = blob_batch(rows, blob_metadata());
  WriteParams params;
  params.mode = WriteMode::kCreate;
  params.data_storage_version = TorvoFileVersion::kV2_2;
  // Nine rows at three per file give the three fragments asserted below: rows 0 to 2, 3 to 5 and 6
  // to 8. The middle one holds packed and dedicated values side by side.
  params.max_rows_per_file = 3;
  auto created = InsertBuilder("memory:///blob_scan")
                     .with_params(params)
                     .insert_stream(testing::stream_of(batch.schema(), {batch}),
                                    *Schema::try_from_arrow(*batch.schema()));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  ASSERT_EQ((*created)->manifest().fragments->size(), 3u);
  auto deleted = delete_rows(*created, "id = 1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  const auto ds = deleted->new_dataset;

  scan::ScanRequest request;
  request.columns = {"id", "blob"};
  // Two rows go missing in different ways, id 1 through the deletion and id 4 through this filter.
  // The rows behind them move up in the result, so a description that did not move with its id
  // would lead to another row's bytes.
  request.filter = "id <> 4";
  request.with_row_address = true;
  auto stream = scan::scan_stream(ds, request);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto batches = query::exec::collect_stream(**stream);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  const io::ObjectPath data_dir = ds->base().child("data");
  std::vector<int64_t> seen;
  for (const auto& b : *batches) {
    const auto& id = b.column_by_name("id")->as<arrow::Int64Array>();
    const auto& st = b.column_by_name("blob")->as<arrow::StructArray>();
    const auto& address = b.column_by_name("_rowaddr")->as<arrow::UInt64Array>();
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      const int64_t i = id.value(r);
      SCOPED_TRACE(i);
      seen.push_back(i);
      // The upper 32 bits of a row address are the fragment id: (1 << 32) + 2 is row 2 of fragment
      // 1. The right fragment matters because blob ids start again in every data file, so the same
      // id under another stem names a different blob.
      const auto* fragment = ds->fragment(address.value(r) >> 32);
      ASSERT_NE(fragment, nullptr);
      Rebuilt value = rebuild_row(*ds->store(), data_dir, fragment->files.at(0).path, st, r);
      // A null row has no bytes to follow, so it is checked on the struct and skipped; the
      // assertion below would otherwise end the test.
      if (rows[static_cast<size_t>(i)].null_row) {
        EXPECT_TRUE(st.is_null(r));
        continue;
      }
      ASSERT_TRUE(value.bytes.has_value());
      EXPECT_EQ(value.bytes->size(), rows[static_cast<size_t>(i)].data->size());
      EXPECT_TRUE(*value.bytes == *rows[static_cast<size_t>(i)].data);
    }
  }
  // The order in which the scan delivers rows is not under test, so the ids are sorted before they
  // are compared. Of 0 to 8 only the deleted 1 and the filtered 4 may be absent.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 2, 3, 5, 6, 7, 8}));
  // The version before the deletion still reads the deleted value.
  auto before = ds->checkout_version(1);
  ASSERT_TRUE(before.has_value());
  auto old = (*before)->read_all({"id", "blob"}, ReadOptions{.with_row_address = true});
  ASSERT_TRUE(old.has_value()) << old.error().to_string();
  ASSERT_EQ(old->num_rows(), 9);
  const auto& old_id = old->column_by_name("id")->as<arrow::Int64Array>();
  for (int64_t r = 0; r < old->num_rows(); ++r) {
    if (old_id.value(r) != 1) continue;
    const auto* fragment = (*before)->fragment(
        old->column_by_name("_rowaddr")->as<arrow::UInt64Array>().value(r) >> 32);
    ASSERT_NE(fragment, nullptr);
    // The value of id 1 is a single byte and so lies inline in the data file. Reading it through
    // the store of the newer version shows that the deletion left that file in place with its
    // contents.
    Rebuilt value = rebuild_row(*ds->store(), data_dir, fragment->files.at(0).path,
                                old->column_by_name("blob")->as<arrow::StructArray>(), r);
    ASSERT_TRUE(value.bytes.has_value());
    EXPECT_TRUE(*value.bytes == *rows[1].data);
  }
}

// Three batches of one row with a limit of two rows per file: the first two share a data file and
// the third opens another. At 100,000 bytes each value is packed, so position 100,000 for the
// second row shows that the pack outlived the first batch, while id 1 and position 0 in the second
// file show a fresh start.
TEST(BlobWriteTest, PackFileStaysOpenAcrossBatchesAndIdsRestartPerDataFile) {
  const std::string big = random_bytes(100000, 7);
  WriteParams params;
  params.max_rows_per_file = 2;
  std::vector<arrow::RecordBatch> batches;
  for (int i = 0; i < 2; ++i) batches.push_back(blob_batch({{big, std::nullopt}}, blob_metadata()));
  // The added byte makes this value differ from the other two, so a read from the pack of the
  // first data file by mistake would be noticed.
  batches.push_back(blob_batch({{big + "x", std::nullopt}}, blob_metadata()));
  WrittenBlobs w = write_blobs(batches, TorvoFileVersion::kV2_2, params);
  ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
  ASSERT_EQ(w.result->fragments.size(), 2u);
  ASSERT_EQ(w.rebuilt.size(), 2u);
  EXPECT_EQ(w.rebuilt[0].blob_id, 1u);
  EXPECT_EQ(w.rebuilt[1].blob_id, 1u);
  EXPECT_EQ(w.rebuilt[1].position, 100000u);
  EXPECT_TRUE(*w.rebuilt[1].bytes == big);
  auto second = rebuild(w.store, w.data_dir, w.result->fragments[1].files[0].path);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].blob_id, 1u);
  EXPECT_EQ(second[0].position, 0u);
  EXPECT_TRUE(*second[0].bytes == big + "x");
}

// The threshold must be exceeded and is applied before the inline limit: with 1000, a value of
// 2,000 bytes is dedicated although it would fit inline, and one of exactly 1,000 bytes stays
// inline.
TEST(BlobWriteTest, DedicatedThresholdFromFieldMetadata) {
  struct Case {
    std::optional<std::string> threshold;
    size_t size;
    BlobStorageKind kind;
  };
  // Zero, negative and non-numeric texts fall back to the default of 4 MiB, so 70,000 bytes are
  // packed. The size is chosen to tell the outcomes apart: if "0" were taken as a limit, or
  // "10abc" read as 10, the value would be dedicated. A leading plus sign is accepted.
  const Case cases[] = {
      {"1000", 2000, BlobStorageKind::kDedicated},
      {"1000", 1000, BlobStorageKind::kInline},
      {"+1000", 1001, BlobStorageKind::kDedicated},
      {"0", 70000, BlobStorageKind::kPacked},
      {"-5", 70000, BlobStorageKind::kPacked},
      {"abc", 70000, BlobStorageKind::kPacked},
      {"10abc", 70000, BlobStorageKind::kPacked},
      {std::nullopt, 4194305, BlobStorageKind::kDedicated},
      {"100000", 70000, BlobStorageKind::kPacked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold.value_or("absent") + " " + std::to_string(c.size));
    const std::string value = random_bytes(c.size, 3);
    WrittenBlobs w = write_blobs({blob_batch({{value, std::nullopt}}, blob_metadata(c.threshold))});
    ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
    ASSERT_EQ(w.rebuilt.size(), 1u);
    EXPECT_EQ(w.rebuilt[0].kind, static_cast<uint8_t>(c.kind));
    EXPECT_TRUE(*w.rebuilt[0].bytes == value);
  }
}

// Covers references that lie under no registered base, in three steps: what is stored when they
// are allowed, which URIs are refused, and which byte ranges may accompany them.
TEST(BlobWriteTest, ReferencesOutsideBasesAreStoredOnlyWhenAllowed) {
  const std::vector<BlobRow> rows = {
      {"abc", "file:///bucket/dir/../a.raw"},             // small data with a uri: a reference
      {random_bytes(100000, 1), "file:///bucket/b.raw"},  // large data wins over the uri
      {std::nullopt, "file:///other/c.raw"},
  };
  WriteParams allow;
  allow.allow_external_blob_outside_bases = true;
  WrittenBlobs w = write_blobs({blob_batch(rows, blob_metadata())}, TorvoFileVersion::kV2_2, allow);
  ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
  ASSERT_EQ(w.rebuilt.size(), 3u);
  EXPECT_EQ(w.rebuilt[0].kind, static_cast<uint8_t>(BlobStorageKind::kExternal));
  // The URI is normalised before it is stored: "dir/.." cancels out, so /bucket/dir/../a.raw
  // becomes /bucket/a.raw.
  EXPECT_EQ(w.rebuilt[0].uri, "file:///bucket/a.raw");
  // For a reference, blob_id holds the id of the base it is relative to; 0 goes with an absolute
  // URI that has no base.
  EXPECT_EQ(w.rebuilt[0].blob_id, 0u);
  EXPECT_EQ(w.rebuilt[1].kind, static_cast<uint8_t>(BlobStorageKind::kPacked));
  EXPECT_TRUE(*w.rebuilt[1].bytes == *rows[1].data);
  EXPECT_EQ(w.rebuilt[2].uri, "file:///other/c.raw");

  struct Case {
    const char* uri;
    bool allowed;
    const char* text;
  };
  // Only the first case is refused for want of permission. The other two have it and fail on the
  // URI itself: "not a url" has no scheme, and "file:rel/c.raw" has one but a path that does not
  // start at the root.
  const Case refusals[] = {
      {"file:///bucket/x", false,
       "External blob URI 'file:///bucket/x' is outside registered external bases (dataset root is "
       "not allowed). Set allow_external_blob_outside_bases=true to store it as absolute "
       "external URI."},
      {"not a url", true,
       "External URI 'not a url' is outside registered external bases and is not a valid "
       "absolute URI"},
      {"file:rel/c.raw", true,
       "External URI 'file:rel/c.raw' is outside registered external bases and is not a valid "
       "absolute URI"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.uri);
    WriteParams params;
    params.allow_external_blob_outside_bases = c.allowed;
    WrittenBlobs bad = write_blobs({blob_batch({{std::nullopt, c.uri}}, blob_metadata())},
                                   TorvoFileVersion::kV2_2, params);
    ASSERT_FALSE(bad.result.has_value());
    EXPECT_EQ(bad.result.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(bad.result.error().to_string(), HasSubstr(c.text));
  }
  // A range of no bytes is refused before anything is written: stored, a size of 0 reads back
  // as the whole object; so is one ending past the largest position, whose end would wrap. A
  // range of one byte, one ending at the largest position and no range at all are taken.
  struct Range {
    std::optional<uint64_t> position, size;
    bool taken;
    const char* text = "has a range of 0 bytes";
  };
  constexpr uint64_t kMax = UINT64_MAX;
  // The sums decide the last cases. (kMax - 1) + 1 and 0 + kMax both end at kMax and are taken.
  // kMax + 1 and 2^63 + 2^63 wrap to 0, and kMax + kMax wraps to kMax - 1, so an end below the
  // position is the sign of overflow.
  const Range ranges[] = {{10, 0, false},
                          {0, 0, false},
                          {10, 1, true},
                          {std::nullopt, std::nullopt, true},
                          {kMax - 1, 1, true},
                          {0, kMax, true},
                          {kMax, 1, false, "ends past the largest position"},
                          {kMax, kMax, false, "ends past the largest position"},
                          {uint64_t{1} << 63, uint64_t{1} << 63, false, "ends past the largest"}};
  for (const auto& c : ranges) {
    SCOPED_TRACE(fmt::format("position {}, size {}", c.position.value_or(0), c.size.value_or(0)));
    // The row is built with located set, since the position and size children exist only then. The
    // allowing parameters are used again because the URI lies under no base, which leaves the
    // range as the only ground for refusal.
    WrittenBlobs ranged = write_blobs(
        {blob_batch({BlobRow(std::nullopt, "file:///bucket/a.raw", false, c.position, c.size)},
                    blob_metadata(), true)},
        TorvoFileVersion::kV2_2, allow);
    ASSERT_EQ(ranged.result.has_value(), c.taken)
        << (ranged.result ? "" : ranged.result.error().to_string());
    if (!c.taken) {
      EXPECT_EQ(ranged.result.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_THAT(ranged.result.error().to_string(),
                  HasSubstr("External blob reference 'file:///bucket/a.raw'"));
      EXPECT_THAT(ranged.result.error().to_string(), HasSubstr(c.text));
    }
  }
}

// A write through a table's handle whose parameters name no session opens the table's bases
// through the registry of the table's session: the store of a base that registry holds is the
// one the write gets, not one made anew by a registry of the write's own.
TEST(BlobWriteTest, WritesOpenTheTablesBasesThroughItsSessionsRegistry) {
  auto session = Session::make_default();
  const auto registry = session->registry();
  const std::string ext = "memory:///blob_session_ext";
  // Opening the base beforehand puts its store into the session's registry, so a later open
  // through the same registry shows up as a cache hit.
  auto held = io::from_uri_and_params(*registry, ext, io::ObjectStoreParams{});
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  const auto batch = blob_batch({{std::string("abc"), std::nullopt}}, blob_metadata());
  const Schema schema = *Schema::try_from_arrow(*batch.schema());
  WriteParams create;
  create.mode = WriteMode::kCreate;
  create.data_storage_version = TorvoFileVersion::kV2_2;
  create.session = session;
  create.initial_bases = std::vector<table::BasePath>{{1, "ext", false, ext}};
  auto created = InsertBuilder("memory:///blob_session")
                     .with_params(create)
                     .insert_stream(testing::stream_of(batch.schema(), {batch}), schema);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "commit insert" : "insert builder");
    // Taken anew in each pass, because the create and the append before it may have raised the
    // count as well. Any increase is enough; how often a write opens its bases is not fixed here.
    const uint64_t hits = registry->cache_hits();
    WriteParams append;
    append.mode = WriteMode::kAppend;
    commit::InsertParams insert;
    insert.write = append;
    Result<std::shared_ptr<Dataset>> appended =
        direct ? commit::insert_batches("memory:///blob_session", *created, {batch}, insert)
               : InsertBuilder(*created).with_params(append).insert_stream(
                     testing::stream_of(batch.schema(), {batch}), schema);
    ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    EXPECT_GT(registry->cache_hits(), hits);
    // The next pass appends to the version this one made, so both ways of writing run on the same
    // table one after the other.
    created = std::move(appended);
  }
}

TEST(BlobWriteTest, ReferencesUnderABaseBecomeRelativeToTheDeepestOne) {
  auto registry = io::ObjectStoreRegistry::new_default();
  std::vector<table::BasePath> bases = {
      {1, std::nullopt, false, "file:///srv/a"},
      {2, std::nullopt, false, "file:///srv/a/b"},
      {3, std::nullopt, true, "file:///srv"},         // the dataset root never matches
      {1, std::nullopt, false, "file:///elsewhere"},  // a second entry of id 1 is ignored
  };
  auto setup = make_blob_write_setup(registry, io::ObjectStoreParams{}, bases);
  ASSERT_TRUE(setup.has_value()) << setup.error().to_string();
  // Four entries leave two bases: id 3 is a dataset root, and the second entry of id 1 gives way
  // to the first.
  ASSERT_EQ((*setup)->external_bases.size(), 2u);
  auto arrow_schema = blob_batch({}, blob_metadata(), true).schema();
  auto schema = *Schema::try_from_arrow(*arrow_schema);
  // References outside the bases are not allowed in this state, so a row that is accepted must
  // have matched a base.
  BlobWriteState state(io::ObjectStore::memory(), io::ObjectPath::from_lenient("d"), "s", schema,
                       *setup, /*allow_external_blob_outside_bases=*/false);
  const std::vector<BlobRow> rows = {
      {std::nullopt, "file:///srv/a/b/c/d.raw", false, 10, 20},
      {std::nullopt, "file:///srv/a/x.raw", false, 5, std::nullopt},
      {std::nullopt, "file:///srv/a/bc.raw", false, std::nullopt, 4},
  };
  auto out = state.preprocess_batch(blob_batch(rows, blob_metadata(), true));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto& st = out->column(1)->as<arrow::StructArray>();
  EXPECT_TRUE(st.type() == BLOB_V2_STORAGE_TYPE());
  EXPECT_EQ(out->schema()->field(1).metadata(), blob_metadata());
  const auto& uri = st.field_by_name("uri")->as<arrow::StringArray>();
  const auto& id = st.field_by_name("blob_id")->as<arrow::UInt32Array>();
  const auto& position = st.field_by_name("position")->as<arrow::UInt64Array>();
  // The rewritten column calls its fields `uri` and `blob_size`, while the descriptions read back
  // from a data file call them `blob_uri` and `size`. rebuild_row therefore cannot be used on this
  // batch.
  const auto& size = st.field_by_name("blob_size")->as<arrow::UInt64Array>();
  // Both bases contain this path and the deeper one wins. Relative to base 1 the stored text would
  // have been "b/c/d.raw".
  EXPECT_EQ(uri.value(0), "c/d.raw");
  EXPECT_EQ(id.value(0), 2u);
  EXPECT_EQ(position.value(0), 10u);
  EXPECT_EQ(size.value(0), 20u);
  EXPECT_EQ(uri.value(1), "x.raw");
  EXPECT_EQ(id.value(1), 1u);
  EXPECT_TRUE(position.is_null(1) && size.is_null(1)) << "position without size: neither kept";
  EXPECT_EQ(uri.value(2), "bc.raw") << "a/bc lies under a, not under a/b";
  EXPECT_EQ(id.value(2), 1u);

  // A reference that names a base itself lies under none (of the two, a/b lies under a).
  auto itself =
      state.preprocess_batch(blob_batch({{std::nullopt, "file:///srv/a"}}, blob_metadata(), true));
  ASSERT_FALSE(itself.has_value());
  EXPECT_THAT(itself.error().to_string(), HasSubstr("is outside registered external bases"));
}

// Every registered base is opened before the write skips the ones it never writes under: a
// base that cannot be opened fails the write, whether it is the table root or a second entry of
// an id already taken, and no table is made.
TEST(BlobWriteTest, EveryBaseIsOpenedBeforeItIsPassedOver) {
  const std::string unreachable = "s3://no-such-bucket/blobs";
  struct Case {
    const char* name;
    std::vector<table::BasePath> bases;
  };
  const std::vector<Case> cases = {
      {"the table root", {{1, std::nullopt, true, unreachable}}},
      {"a second entry of an id",
       {{1, std::nullopt, false, "memory:///second_id_first"},
        {1, std::nullopt, false, unreachable}}},
      {"a root among other bases",
       {{2, std::nullopt, false, "memory:///root_among_ext"},
        {3, std::nullopt, true, unreachable}}},
  };
  const auto batch = blob_batch({{std::string("abc"), std::nullopt}}, blob_metadata());
  const Schema schema = *Schema::try_from_arrow(*batch.schema());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The setup is first made on its own, to obtain the error that the create below must report
    // with the same text.
    auto setup = make_blob_write_setup(io::ObjectStoreRegistry::new_default(),
                                       io::ObjectStoreParams{}, c.bases);
    ASSERT_FALSE(setup.has_value()) << (*setup)->external_bases.size() << " bases";
    EXPECT_THAT(setup.error().to_string(), HasSubstr("s3"));

    const std::string uri = fmt::format("memory:///blob_unreachable_base_{}", i);
    WriteParams create;
    create.mode = WriteMode::kCreate;
    create.data_storage_version = TorvoFileVersion::kV2_2;
    create.initial_bases = c.bases;
    auto created = InsertBuilder(uri).with_params(create).insert_stream(
        testing::stream_of(batch.schema(), {batch}), schema);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().to_string(), setup.error().to_string());
    EXPECT_FALSE(Dataset::open(uri).has_value()) << "a failed create leaves no table";
  }
}

TEST(BlobWriteTest, RefusesMalformedBlobColumns) {
  // Runs one batch through a new state and expects an invalid-input error with the given text. The
  // setup is null because these batches are to be refused for their shape, before any reference is
  // resolved. An ASSERT that fails returns from the lambda only, so the checks after it still run.
  auto check = [](const arrow::RecordBatch& batch, const Schema& schema, const char* text) {
    BlobWriteState state(io::ObjectStore::memory(), io::ObjectPath::from_lenient("d"), "s", schema,
                         nullptr, false);
    auto out = state.preprocess_batch(batch);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_THAT(out.error().to_string(), HasSubstr(text));
  };
  auto good = blob_batch({{"a", std::nullopt}}, blob_metadata());
  auto schema = *Schema::try_from_arrow(*good.schema());
  auto only_id = *good.project({0});
  check(only_id, schema, "Unexpected number of columns: expected 2, got 1");
  // Replaces the blob column but keeps its name and metadata. The state is still built from the
  // schema of the good batch, so it expects a blob v2 column in the place where the batch now
  // brings something else.
  auto with = [&](DataType type, arrow::ArrayRef column) {
    auto s = arrow::Schema::make(
        {good.schema()->field(0), arrow::Field("blob", std::move(type), true, blob_metadata())});
    return *arrow::RecordBatch::make(s, {good.column(0), std::move(column)});
  };
  check(with(DataType::large_binary(), arrow::LargeBinaryArray::from_values({"a"})), schema,
        "Blob column was not a struct array");
  auto data_only = *arrow::StructArray::make({arrow::Field("data", DataType::large_binary(), true)},
                                             {arrow::LargeBinaryArray::from_values({"a"})});
  check(with(data_only->type(), data_only), schema, "Blob struct missing `uri` field");
  auto uri_only = *arrow::StructArray::make({arrow::Field("uri", DataType::utf8(), true)},
                                            {arrow::StringArray::from_values({"a"})});
  check(with(uri_only->type(), uri_only), schema, "Blob struct missing `data` field");
  // Both fields are present and only the width of the offsets is wrong: Binary has 32-bit offsets
  // and LargeBinary 64-bit ones. The narrower type is refused and not converted.
  auto narrow = *arrow::StructArray::make(
      {arrow::Field("data", DataType::binary(), true), arrow::Field("uri", DataType::utf8(), true)},
      {arrow::BinaryArray::from_values({"a"}), arrow::StringArray::from_values({"a"})});
  check(with(narrow->type(), narrow), schema, "Blob struct field `data` must be LargeBinary");
}

// With no blob v2 column there is nothing to resolve, so a null setup will do. No pack is ever
// opened, so finish has nothing to complete and the store must still be empty afterwards.
TEST(BlobWriteTest, BatchesWithoutBlobColumnsPassUnchangedAndFinishDoesNoIo) {
  auto store = io::ObjectStore::memory();
  auto batch = testing::mixed_batches({4})[0];
  auto schema = *Schema::try_from_arrow(*batch.schema());
  BlobWriteState state(store, io::ObjectPath::from_lenient("d"), "s", schema, nullptr, false);
  auto out = state.preprocess_batch(batch);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->equals(batch));
  EXPECT_TRUE(*out->schema() == *batch.schema());
  ASSERT_TRUE(state.finish().has_value());
  EXPECT_TRUE(testing::list_objects(*store).empty());
}

// Two packed values that do not fit one 1 GiB pack: the second starts the next pack at 0.
TEST(BlobWriteTest, PackRollsOverAtOneGibibyte) {
  testing::ScratchDir dir("blob-pack");
  auto store = io::ObjectStore::local();
  const io::ObjectPath data_dir = *io::ObjectPath::parse(dir.path().string());
  // One byte over half a pack: two such values need 1,073,741,826 bytes, 2 more than the
  // 1,073,741,824 a pack may hold. Two values of exactly 512 MiB would still fit into one.
  const std::string value = random_bytes((size_t{512} << 20) + 1, 11);
  // The threshold is raised to 2 GiB to keep the values packed; under the default of 4 MiB each
  // would get a dedicated file and no pack would be filled.
  auto metadata = blob_metadata(std::to_string(uint64_t{2} << 30));
  // The same value twice, as two batches (one row each) of one data file.
  auto batch = blob_batch({{value, std::nullopt}}, metadata);
  auto schema = *Schema::try_from_arrow(*batch.schema());
  // Without the data subdirectory the file lands in data_dir itself, which is where rebuild looks
  // for it and for its blob files.
  auto writer = open_fragment_writer(store, schema, data_dir, TorvoFileVersion::kV2_2,
                                     /*use_data_dir=*/false, std::nullopt);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_TRUE((*writer)->write_batches(std::span(&batch, 1)).has_value());
  ASSERT_TRUE((*writer)->write_batches(std::span(&batch, 1)).has_value());
  auto done = (*writer)->finish();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  auto rebuilt = rebuild(store, data_dir, done->data_file.path);
  ASSERT_EQ(rebuilt.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rebuilt[i].kind, static_cast<uint8_t>(BlobStorageKind::kPacked));
    // A value is not split between packs. The second does not fit behind the first, so it goes
    // whole into pack 2, and both rows have position 0.
    EXPECT_EQ(rebuilt[i].blob_id, i + 1);
    EXPECT_EQ(rebuilt[i].position, 0u);
    EXPECT_TRUE(rebuilt[i].bytes && *rebuilt[i].bytes == value);
  }
}

}  // namespace
}  // namespace torvo
