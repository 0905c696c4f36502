/*
 * Exercises write_fragments_internal end to end against in-memory object stores: where files are
 * cut, which version and schema they get, what the progress reporter hears and what remains after
 * a failure. Most tests go through write(), which makes a fresh store per call and returns it
 * beside the result, so a test can list or read back the files even when the write failed.
 * RecordingProgress turns reporter calls into an ordered list of strings that tests compare whole.
 * Tests that need a special stream or schema call the function directly.
 */
#include "torvo/dataset/write_fragments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "torvo/dataset/test_util.h"
#include "torvo/sql/query_error.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::mixed_batches;
using testing::mixed_schema;
using testing::stream_of;

// Dereferences the conversion without a check, so it suits schemas known to convert; the blob test
// converts its own and asserts on the result.
Schema engine_schema(const arrow::Schema& schema) { return *Schema::try_from_arrow(schema); }

// Records the calls it gets: "started" / "finished", with the fragment's file count.
class RecordingProgress final : public FragmentWriteProgress {
 public:
  std::string debug_string() const override { return "RecordingProgress"; }
  Result<void> on_fragment_started(const table::Fragment& fragment) override {
    // The file count shows when the reporter is called relative to the record. Both calls come
    // before the data file is added to the fragment, which is why the expected events read
    // "started:0" and "finished:0".
    events.push_back("started:" + std::to_string(fragment.files.size()));
    // Compared after the push and over both kinds of event, so the position is one-based and
    // counts finishes too. The refused start stays in `events`.
    if (fail_started_at && events.size() == *fail_started_at)
      return fail(TorvoError::io("no room"));
    return {};
  }
  Result<void> on_fragment_finished(const table::Fragment& fragment) override {
    events.push_back("finished:" + std::to_string(fragment.files.size()));
    return {};
  }
  std::vector<std::string> events;
  std::optional<size_t> fail_started_at;
};

// Holds the store next to the result because a failed write returns no fragments, and the store is
// then the one place to see which files were left.
struct Written {
  Result<WrittenFragments> result;
  std::shared_ptr<io::ObjectStore> store;
};

// `schema` describes both the engine schema and the stream, so it must match the batches. It is
// passed apart from them so that an empty batch list still has a schema.
Written write(std::vector<arrow::RecordBatch> batches, WriteParams params,
              const ExistingDataset* dataset = nullptr,
              std::optional<std::vector<TargetBase>> bases = std::nullopt,
              arrow::SchemaRef schema = mixed_schema()) {
  auto store = io::ObjectStore::memory();
  auto result = write_fragments_internal(dataset, store, io::ObjectPath::from_lenient("tbl"),
                                         engine_schema(*schema), stream_of(schema, batches),
                                         std::move(params), std::move(bases));
  return {std::move(result), store};
}

// Valid for files written without target bases, which land in the data directory under the "tbl"
// base that write() uses. Files of a target base live in that base's own store.
io::ObjectPath data_path(const table::DataFile& file) {
  return io::ObjectPath::from_lenient("tbl/data").child(file.path);
}

// In the first case 3+5+8+3+5 makes 24 rows. The cut at row 10 takes 2 rows of the batch of 8, the
// cut at row 20 takes 1 row of the last batch, and 4 rows remain. That last file is closed by the
// end of the input, which the reporter is not told about, so the events end on a start.
TEST(WriteFragmentsTest, FilesCloseOnRowAndByteLimits) {
  struct Case {
    const char* name;
    std::vector<int64_t> batches;
    uint64_t max_rows;
    uint64_t max_bytes;
    std::vector<uint64_t> file_rows;
    std::vector<std::string> events;
  };
  // Takes the default limit, which these small batches stay under, so the row limit alone decides
  // the cuts in the cases that use it.
  const uint64_t kNoByteLimit = WriteParams{}.max_bytes_per_file;
  const std::vector<Case> cases = {
      {"cut across batches",
       {3, 5, 8, 3, 5},
       10,
       kNoByteLimit,
       {10, 10, 4},
       {"started:0", "finished:0", "started:0", "finished:0", "started:0"}},
      // The file closes on the write that reaches the limit, so it is announced as finished.
      {"exactly one file", {4, 6}, 10, kNoByteLimit, {10}, {"started:0", "finished:0"}},
      {"end of input closes quietly", {4, 5}, 10, kNoByteLimit, {9}, {"started:0"}},
      {"one row more", {11}, 10, kNoByteLimit, {10, 1}, {"started:0", "finished:0", "started:0"}},
      // Small pages stay buffered in the writer, so only a limit of 0 closes every file.
      {"one batch per file on bytes",
       {3, 5, 2},
       100,
       0,
       {3, 5, 2},
       {"started:0", "finished:0", "started:0", "finished:0", "started:0", "finished:0"}},
      {"single rows",
       {1, 1, 1},
       1,
       kNoByteLimit,
       {1, 1, 1},
       {"started:0", "finished:0", "started:0", "finished:0", "started:0", "finished:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto progress = std::make_shared<RecordingProgress>();
    WriteParams params;
    params.max_rows_per_file = c.max_rows;
    params.max_bytes_per_file = c.max_bytes;
    params.progress = progress;
    auto input = mixed_batches(c.batches);
    Written w = write(input, params);
    ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
    std::vector<uint64_t> rows;
    for (const auto& f : w.result->fragments) {
      ASSERT_TRUE(f.physical_rows.has_value());
      rows.push_back(*f.physical_rows);
    }
    EXPECT_EQ(rows, c.file_rows);
    EXPECT_EQ(progress->events, c.events);

    // Every file reads back as its slice of the input, in order.
    auto all = testing::concat(input);
    // Running start of the current file within the whole input. Comparing slices at this position
    // catches lost, repeated and reordered rows, which the row counts alone would not.
    int64_t offset = 0;
    for (const auto& f : w.result->fragments) {
      ASSERT_EQ(f.files.size(), 1u);
      auto back = testing::read_data_file(w.store, data_path(f.files[0]));
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      auto expected = all.slice(offset, static_cast<int64_t>(*f.physical_rows));
      EXPECT_TRUE(back->equals(expected)) << back->to_string() << "\nvs\n" << expected.to_string();
      offset += static_cast<int64_t>(*f.physical_rows);
    }
    // The files together must cover the input to its last row, and the store must hold one object
    // per fragment, with no stray ones.
    EXPECT_EQ(offset, all.num_rows());
    EXPECT_EQ(testing::list_objects(*w.store).size(), rows.size());
  }
}

// Legacy files close at the row limit too, whatever the group size: groups that do not divide
// the limit never carry a file past it.
TEST(WriteFragmentsTest, LegacyFilesCloseAtTheRowLimitWhateverTheGroupSize) {
  // Without nulls, which legacy pages cannot hold.
  const auto id_schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
  // One batch holding the consecutive values from start to start + n - 1.
  auto ids = [&](int64_t start, int64_t n) {
    arrow::Int64Builder b;
    for (int64_t i = start; i < start + n; ++i) b.append(i);
    return *arrow::RecordBatch::make(id_schema, {*b.finish()});
  };
  // 300 does not divide the row limit, 1000 equals it, and 5000 exceeds it and is lowered to it by
  // the write. The cuts must be the same for all three.
  for (const uint64_t group : {300u, 1000u, 5000u}) {
    SCOPED_TRACE(group);
    auto progress = std::make_shared<RecordingProgress>();
    WriteParams params;
    params.data_storage_version = TorvoFileVersion::kLegacy;
    params.max_rows_per_file = 1000;
    params.max_rows_per_group = group;
    params.progress = progress;
    // 2500 rows in two batches that do not line up with the limit: the first file takes all 700
    // rows of the first batch and 300 of the second, leaving 1000 and 500 for the others.
    Written w = write({ids(0, 700), ids(700, 1800)}, params, nullptr, std::nullopt, id_schema);
    ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
    std::vector<uint64_t> rows;
    // A missing row count turns into 0 here, so it fails the comparison below instead of
    // dereferencing an empty optional.
    for (const auto& f : w.result->fragments) rows.push_back(f.physical_rows.value_or(0));
    EXPECT_EQ(rows, (std::vector<uint64_t>{1000, 1000, 500}));
    EXPECT_EQ(progress->events, (std::vector<std::string>{"started:0", "finished:0", "started:0",
                                                          "finished:0", "started:0"}));
    EXPECT_EQ(w.result->fragments[0].files[0].file_minor_version, 2u);
  }
}

// Uses one small file so that each part of the fragment and data file records can be checked
// against the store and the schema.
TEST(WriteFragmentsTest, DataFileRecordDescribesTheFile) {
  WriteParams params;
  // The write replaces a null reporter with one that does nothing, so this must succeed like any
  // other write.
  params.progress = nullptr;  // no reporter at all
  Written w = write(mixed_batches({20}), params);
  ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
  ASSERT_EQ(w.result->fragments.size(), 1u);
  const table::Fragment& fragment = w.result->fragments[0];
  // New fragments carry id 0 until a commit numbers them, and a fresh one has no deletions, row
  // ids or version metadata.
  EXPECT_EQ(fragment.id, 0u);
  EXPECT_EQ(fragment.physical_rows, 20u);
  EXPECT_FALSE(fragment.deletion_file || fragment.row_id_meta || fragment.created_at_version_meta ||
               fragment.last_updated_at_version_meta);
  const table::DataFile& file = fragment.files.at(0);

  // 24 binary digits, 26 hex digits, ".torvo".
  ASSERT_EQ(file.path.size(), 56u);
  // These slices rely on the length asserted just before: substr throws when its start lies past
  // the end of the string.
  EXPECT_EQ(file.path.substr(0, 24).find_first_not_of("01"), std::string::npos);
  EXPECT_EQ(file.path.substr(24, 26).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(file.path.substr(50), ".torvo");

  // Field ids in pre-order with their columns: id, name, score, values, values.item.
  EXPECT_THAT(file.fields, ElementsAre(0, 1, 2, 3, 4));
  // In a 2.0 file the list parent "values" has a column of its own, so ids and columns run in
  // step. From 2.1 on, data_file_column_indices would give 0, 1, 2, -1, 3 for the same fields.
  EXPECT_THAT(file.column_indices, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(file.file_major_version, 2u);
  EXPECT_EQ(file.file_minor_version, 0u);
  EXPECT_FALSE(file.base_id.has_value());
  EXPECT_THAT(testing::list_objects(*w.store), ElementsAre("tbl/data/" + file.path));
  // The recorded size must equal the stored object's size, so it has to include whatever finishing
  // the file appends.
  EXPECT_EQ(file.file_size(), *w.store->size(data_path(file)));
  EXPECT_EQ(w.result->schema, engine_schema(*mixed_schema()));
}

// Ten rows at a limit of 4 give files of 4, 4 and 2 rows. With two bases the third file wraps
// around to the first, hence base ids 7, 9, 7.
TEST(WriteFragmentsTest, TargetBasesTakeFilesInTurn) {
  auto store_a = io::ObjectStore::memory();
  auto store_b = io::ObjectStore::memory();
  std::vector<TargetBase> bases = {
      {io::ObjectPath::from_lenient("a"), store_a, 7, /*is_dataset_root=*/false},
      {io::ObjectPath::from_lenient("b"), store_b, 9, /*is_dataset_root=*/true},
  };
  WriteParams params;
  params.max_rows_per_file = 4;
  Written w = write(mixed_batches({10}), params, nullptr, bases);
  ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
  const auto& frags = w.result->fragments;
  ASSERT_EQ(frags.size(), 3u);
  EXPECT_EQ(frags[0].files[0].base_id, 7u);
  EXPECT_EQ(frags[1].files[0].base_id, 9u);
  EXPECT_EQ(frags[2].files[0].base_id, 7u);
  // The base that is not a dataset root takes files directly under its path, while the root base
  // puts them in its data directory.
  EXPECT_THAT(testing::list_objects(*store_a),
              ::testing::UnorderedElementsAre("a/" + frags[0].files[0].path,
                                              "a/" + frags[2].files[0].path));
  EXPECT_THAT(testing::list_objects(*store_b), ElementsAre("b/data/" + frags[1].files[0].path));
  // With target bases given, the store passed to the write receives nothing.
  EXPECT_TRUE(testing::list_objects(*w.store).empty());
}

// A writer is opened when the first batch arrives, not before. Without batches there is no file,
// no fragment and no event, yet the result still carries the schema.
TEST(WriteFragmentsTest, EmptyInputWritesNothing) {
  auto progress = std::make_shared<RecordingProgress>();
  WriteParams params;
  params.progress = progress;
  Written w = write({}, params);
  ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
  EXPECT_TRUE(w.result->fragments.empty());
  EXPECT_EQ(w.result->schema, engine_schema(*mixed_schema()));
  EXPECT_TRUE(progress->events.empty());
  EXPECT_TRUE(testing::list_objects(*w.store).empty());
}

TEST(WriteFragmentsTest, VersionComesFromDatasetParamsOrDefault) {
  // The cases below hold pointers to these datasets, so they must outlive the table of cases.
  // "stable" is a version text of its own and must lead to the same file numbers as "2.0".
  ExistingDataset v20{engine_schema(*mixed_schema()), "2.0", {}};
  ExistingDataset stable{engine_schema(*mixed_schema()), "stable", {}};
  ExistingDataset v21{engine_schema(*mixed_schema()), "2.1", {}};
  struct Case {
    const char* name;
    const ExistingDataset* dataset;
    WriteMode mode;
    std::optional<TorvoFileVersion> requested;
    // Expected (major, minor) of the files, or the error kind.
    std::optional<std::pair<uint32_t, uint32_t>> numbers;
    // Read only by cases without `numbers`; the others leave it at its default.
    TorvoErrorKind error = TorvoErrorKind::kInternal;
  };
  // The rule under test: an append takes the dataset's version and ignores the request, an
  // overwrite prefers the request and falls back to the dataset's version, and a new table prefers
  // the request and falls back to 2.0.
  const Case cases[] = {
      {"new table, default", nullptr, WriteMode::kCreate, std::nullopt, {{2, 0}}},
      {"new table, stable", nullptr, WriteMode::kCreate, TorvoFileVersion::kStable, {{2, 0}}},
      {"append ignores the request", &v20, WriteMode::kAppend, TorvoFileVersion::kV2_1, {{2, 0}}},
      {"append to stable", &stable, WriteMode::kAppend, std::nullopt, {{2, 0}}},
      {"overwrite takes the request",
       &v21,
       WriteMode::kOverwrite,
       TorvoFileVersion::kV2_0,
       {{2, 0}}},
      {"overwrite keeps the dataset's", &v21, WriteMode::kOverwrite, std::nullopt, {{2, 1}}},
      {"append to 2.1", &v21, WriteMode::kAppend, TorvoFileVersion::kV2_0, {{2, 1}}},
      {"new table, 2.2", nullptr, WriteMode::kCreate, TorvoFileVersion::kV2_2, {{2, 2}}},
      // The batches hold nulls in a Float64 column, which legacy pages cannot store.
      {"legacy", nullptr, WriteMode::kCreate, TorvoFileVersion::kLegacy, std::nullopt,
       TorvoErrorKind::kInvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteParams params;
    params.mode = c.mode;
    params.data_storage_version = c.requested;
    Written w = write(mixed_batches({3}), params, c.dataset);
    if (!c.numbers) {
      ASSERT_FALSE(w.result.has_value());
      EXPECT_EQ(w.result.error().kind(), c.error) << w.result.error().to_string();
      continue;
    }
    ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
    const auto& file = w.result->fragments.at(0).files.at(0);
    EXPECT_EQ(file.file_major_version, c.numbers->first);
    EXPECT_EQ(file.file_minor_version, c.numbers->second);
    auto back = testing::read_data_file(w.store, data_path(file));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Compares the content as well as the numbers, relying on mixed_batches giving equal rows for
    // equal sizes.
    EXPECT_TRUE(back->equals(testing::concat(mixed_batches({3}))));
  }
}

// The dataset's version text is parsed before a writer is opened, so a text that names no version
// leaves the store empty.
TEST(WriteFragmentsTest, UnknownDatasetVersionIsRefused) {
  ExistingDataset dataset{engine_schema(*mixed_schema()), "9.9", {}};
  Written w = write(mixed_batches({3}), WriteParams{}, &dataset);
  ASSERT_FALSE(w.result.has_value());
  EXPECT_EQ(w.result.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_THAT(w.result.error().to_string(), HasSubstr("Unknown Torvo storage version: 9.9"));
  EXPECT_TRUE(testing::list_objects(*w.store).empty());
}

// The dataset: a (int64, not null, id 10), b (utf8, nullable, id 20), c (float64, not null, 30).
ExistingDataset abc_dataset() {
  using arrow::DataType;
  Schema schema = engine_schema(*arrow::Schema::make({
      arrow::Field("a", DataType::int64(), false),
      arrow::Field("b", DataType::utf8(), true),
      arrow::Field("c", DataType::float64(), false),
  }));
  // Replaces the ids from the conversion, which number fields from 0 in input order. With 10, 20
  // and 30, an append that kept the input's own ids instead of the dataset's cannot pass by
  // accident.
  schema.fields[0].id = 10;
  schema.fields[1].id = 20;
  schema.fields[2].id = 30;
  return {schema, "2.0", {}};
}

// Builds two rows of empty values, not nulls, so that non-nullable fields can be filled the same
// way as nullable ones.
arrow::RecordBatch batch_with(const std::vector<arrow::Field>& fields) {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : fields) {
    auto builder = arrow::make_builder(f.type(), 2);
    (*builder)->append_empty_value();
    (*builder)->append_empty_value();
    columns.push_back(*(*builder)->finish());
  }
  return arrow::RecordBatch::make_unchecked(arrow::Schema::make(fields), std::move(columns), 2);
}

// The dataset lends its ids to the input's order and subset. Input c, b, a is therefore written as
// 30, 20, 10, and leaving out the nullable b gives 10, 30. Leaving out c is refused because c is
// not nullable, and an extra field is refused even though it is nullable.
TEST(WriteFragmentsTest, AppendMatchesTheDatasetSchema) {
  using arrow::DataType;
  const arrow::Field a("a", DataType::int64(), false);
  const arrow::Field b("b", DataType::utf8(), true);
  const arrow::Field c("c", DataType::float64(), false);
  const arrow::Field d("d", DataType::int32(), true);
  struct Case {
    const char* name;
    std::vector<arrow::Field> input;
    std::vector<int32_t> written_ids;  // empty: SchemaMismatch expected
  };
  const Case cases[] = {
      {"same fields", {a, b, c}, {10, 20, 30}},
      {"missing nullable", {a, c}, {10, 30}},
      {"reordered", {c, b, a}, {30, 20, 10}},
      {"missing non-nullable", {a, b}, {}},
      {"extra field", {a, b, c, d}, {}},
      {"other type", {a, arrow::Field("b", DataType::int64(), true), c}, {}},
  };
  ExistingDataset dataset = abc_dataset();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteParams params;
    params.mode = WriteMode::kAppend;
    auto schema = arrow::Schema::make(tc.input);
    // The schema is passed explicitly because the default describes the mixed columns, not the
    // fields of this case.
    Written w = write({batch_with(tc.input)}, params, &dataset, std::nullopt, schema);
    if (tc.written_ids.empty()) {
      ASSERT_FALSE(w.result.has_value());
      EXPECT_EQ(w.result.error().kind(), TorvoErrorKind::kSchemaMismatch)
          << w.result.error().to_string();
      // The schemas are compared before a file is opened, so a mismatch leaves no object behind.
      EXPECT_TRUE(testing::list_objects(*w.store).empty());
      continue;
    }
    ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
    std::vector<int32_t> ids;
    for (const auto& f : w.result->schema.fields) ids.push_back(f.id);
    EXPECT_EQ(ids, tc.written_ids);
    // Checks the ids in the data file record too, since that is a separate copy from the returned
    // schema and the two must agree.
    EXPECT_EQ(w.result->fragments.at(0).files.at(0).fields, tc.written_ids);
  }
}

// The two kinds of blob column exclude each other by version: v2 is refused below 2.2 and the
// legacy kind from 2.2 on. Each side is checked with its full message text.
TEST(WriteFragmentsTest, BlobColumnsNeedTheirVersion) {
  using arrow::DataType;
  arrow::Metadata blob_v2{{"ARROW:extension:name", "torvo.blob.v2"}};
  arrow::Metadata legacy_blob{{"torvo-encoding:blob", "true"}};
  struct Case {
    const char* name;
    arrow::Field field;
    TorvoFileVersion version;
    TorvoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"blob v2 before 2.2", arrow::Field("b", DataType::large_binary(), true, blob_v2),
       TorvoFileVersion::kV2_1, TorvoErrorKind::kInvalidInput,
       "Blob v2 requires file version >= 2.2 (got V2_1)"},
      {"blob v2 on stable", arrow::Field("b", DataType::large_binary(), true, blob_v2),
       TorvoFileVersion::kStable, TorvoErrorKind::kInvalidInput,
       "Blob v2 requires file version >= 2.2 (got Stable)"},
      {"legacy blob on 2.2", arrow::Field("b", DataType::large_binary(), true, legacy_blob),
       TorvoFileVersion::kV2_2, TorvoErrorKind::kInvalidInput,
       "Legacy blob columns (field metadata key \"torvo-encoding:blob\") are not supported for "
       "file version >= 2.2. Use the blob v2 extension type (ARROW:extension:name = "
       "\"torvo.blob.v2\") and the new blob APIs (e.g. torvo::blob::blob_field / "
       "torvo::blob::BlobArrayBuilder)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteParams params;
    params.data_storage_version = c.version;
    auto schema = arrow::Schema::make({c.field});
    auto store = io::ObjectStore::memory();
    // Converted here and asserted on, so a schema that fails to convert is reported as such and
    // not mistaken for the refusal under test.
    auto engine = Schema::try_from_arrow(*schema);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    auto result =
        write_fragments_internal(nullptr, store, io::ObjectPath::from_lenient("t"), *engine,
                                 stream_of(schema, {batch_with({c.field})}), params, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_THAT(result.error().to_string(), HasSubstr(c.text));
  }
}

// The input is text marked as Arrow JSON. The write swaps the stream for a converting one and
// derives the engine schema again from it, so the returned schema must show the stored type, not
// the one passed in.
TEST(WriteFragmentsTest, JsonColumnsAreStoredAsBinaryJson) {
  arrow::Field json("doc", arrow::DataType::utf8(), true,
                    arrow::Metadata{{"ARROW:extension:name", "arrow.json"}});
  auto schema = arrow::Schema::make({json});
  arrow::StringBuilder docs;
  docs.append(R"({"a": 1})");
  // The null document must survive the conversion as a row: the row count below stays 2.
  docs.append_null();
  auto batch = arrow::RecordBatch::make_unchecked(schema, {*docs.finish()}, 2);
  Written w = write({batch}, WriteParams{}, nullptr, std::nullopt, schema);
  ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
  ASSERT_EQ(w.result->schema.fields.size(), 1u);
  auto field = w.result->schema.fields[0].to_arrow();
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->type().id(), arrow::TypeId::kLargeBinary);
  EXPECT_EQ(field->extension_name(), "torvo.json");
  EXPECT_EQ(w.result->fragments.at(0).physical_rows, 2u);

  arrow::StringBuilder bad;
  // Conversion happens as batches are pulled, and the first pull comes before the first writer is
  // opened. A bad document in the first batch therefore leaves the store empty.
  bad.append("{not json");
  Written refused = write({arrow::RecordBatch::make_unchecked(schema, {*bad.finish()}, 1)},
                          WriteParams{}, nullptr, std::nullopt, schema);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_THAT(refused.result.error().to_string(), HasSubstr("Failed to encode JSON"));
  EXPECT_TRUE(testing::list_objects(*refused.store).empty());
}

TEST(WriteFragmentsTest, FailuresEndTheWriteAndKeepFinishedFiles) {
  // A stream that fails after its first two batches.
  auto schema = mixed_schema();
  auto good = mixed_batches({4, 4});
  TorvoError broken = TorvoError::io("source broke");
  WriteParams params;
  // Equal to the batch size, so both good batches close a file of their own before the stream
  // yields its error.
  params.max_rows_per_file = 4;
  auto store = io::ObjectStore::memory();
  auto result = write_fragments_internal(
      nullptr, store, io::ObjectPath::from_lenient("tbl"), engine_schema(*schema),
      std::make_unique<query::exec::MemoryStream>(
          schema,
          std::vector<query::Result<arrow::RecordBatch>>{
              good[0], good[1], std::unexpected(sql::to_query_error(broken))}),
      params, std::nullopt);
  ASSERT_FALSE(result.has_value());
  // The error crosses into the query layer and back, and must compare equal to the original, not
  // arrive wrapped in another one.
  EXPECT_EQ(result.error(), broken);
  EXPECT_EQ(testing::list_objects(*store).size(), 2u);

  // The progress reporter can stop the write too; the first file stays.
  auto progress = std::make_shared<RecordingProgress>();
  progress->fail_started_at = 3;  // started, finished, then the second start fails
  params.progress = progress;
  Written w = write(mixed_batches({4, 4}), params);
  ASSERT_FALSE(w.result.has_value());
  EXPECT_THAT(w.result.error().to_string(), HasSubstr("no room"));
  // The second writer has already been created when the reporter refuses its start, yet the first
  // file is the only object in the store.
  EXPECT_EQ(testing::list_objects(*w.store).size(), 1u);
}

// A reporter that throws from either call ends the write as one that returns an error does:
// with an error carrying the exception's text, the files finished before it kept.
TEST(WriteFragmentsTest, AThrowingProgressReporterEndsTheWriteWithAnError) {
  struct Throwing final : FragmentWriteProgress {
    std::string debug_string() const override { return "Throwing"; }
    Result<void> on_fragment_started(const table::Fragment&) override { return call(); }
    Result<void> on_fragment_finished(const table::Fragment&) override { return call(); }
    Result<void> call() {
      // The counter is compared before it is incremented, so `throw_at` is zero-based over starts
      // and finishes together, and calls before and after that one succeed.
      if (calls++ != throw_at) return {};
      // Throws something that is not a std::exception. It has no text to carry, so the write
      // reports "unknown exception" in its place.
      if (plain) throw 1;
      throw std::runtime_error("reporter gone");
    }
    size_t throw_at = 0;
    bool plain = false;
    size_t calls = 0;
  };
  struct Case {
    size_t throw_at;  // the calls: started, finished, started, finished, started, finished
    bool plain;
    size_t files_left;
  };
  // Even positions are starts and odd ones finishes. A file is already in the store when its
  // finish is announced, so a throw at 1 leaves 1 file and a throw at 3 leaves 2. A throw at a
  // start leaves just the files before it: 0, 1 and 2 for positions 0, 2 and 4.
  const Case cases[] = {{0, false, 0}, {1, true, 1}, {2, false, 1}, {3, true, 2}, {4, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.throw_at);
    auto progress = std::make_shared<Throwing>();
    progress->throw_at = c.throw_at;
    progress->plain = c.plain;
    WriteParams params;
    params.max_rows_per_file = 4;
    params.progress = progress;
    Written w = write(mixed_batches({4, 4, 4}), params);
    ASSERT_FALSE(w.result.has_value());
    EXPECT_EQ(w.result.error().message(),
              std::string("The write progress reporter threw an exception: ") +
                  (c.plain ? "unknown exception" : "reporter gone"));
    EXPECT_EQ(testing::list_objects(*w.store).size(), c.files_left);
  }
}

TEST(WriteFragmentsTest, RowLimitOutsideItsRangeIsRefused) {
  // The values just outside both ends of the accepted range: 0, and 4294967296, which is one more
  // than a 32-bit row count can hold.
  for (uint64_t max_rows : {uint64_t{0}, uint64_t{1} << 32}) {
    WriteParams params;
    params.max_rows_per_file = max_rows;
    Written w = write(mixed_batches({3}), params);
    ASSERT_FALSE(w.result.has_value());
    EXPECT_EQ(w.result.error().kind(), TorvoErrorKind::kInvalidInput);
  }
}

}  // namespace
}  // namespace torvo

namespace torvo {
namespace {

// A column of strings; the first batch is large enough to leave the writer's column cache.
arrow::RecordBatch text_batch(int64_t rows, size_t value_size) {
  arrow::StringBuilder values;
  // Varies the letter by row, so neighbouring values differ.
  for (int64_t i = 0; i < rows; ++i) values.append(std::string(value_size, 'a' + i % 26));
  return arrow::RecordBatch::make_unchecked(
      arrow::Schema::make({arrow::Field("s", arrow::DataType::utf8(), false)}), {*values.finish()},
      rows);
}

// The stream is cut by its own row count, not by that of the open file. The batches 3, 4, 4, 4, 4
// reach the writer as 3, 4, 3, 1, 4, 4, with the cut after stream row 10. The first file closes on
// bytes after 3 rows. The second holds 4+3+1 = 8 rows, still under 10, so it takes the next 4 and
// closes at 12.
TEST(WriteFragmentsTest, ByteLimitClosesEarlyAndCutPointsStay) {
  const size_t kBig = 3 * 1024 * 1024;
  std::vector<arrow::RecordBatch> input = {text_batch(3, kBig), text_batch(4, 8), text_batch(4, 8),
                                           text_batch(4, 8), text_batch(4, 8)};
  auto progress = std::make_shared<RecordingProgress>();
  WriteParams params;
  params.max_rows_per_file = 10;
  // Any flushed byte reaches this limit, but pages still buffered do not count towards it, which
  // is what lets the small batches gather in one file.
  params.max_bytes_per_file = 1;
  params.progress = progress;
  Written w = write(input, params, nullptr, std::nullopt, input[0].schema());
  ASSERT_TRUE(w.result.has_value()) << w.result.error().to_string();
  std::vector<uint64_t> rows;
  for (const auto& f : w.result->fragments) rows.push_back(*f.physical_rows);
  // The big rows fill the first file past the byte limit. The next one stays below it while its
  // pages are buffered and closes at the first cut it reaches past 10 rows: after 12 rows.
  EXPECT_EQ(rows, (std::vector<uint64_t>{3, 12, 4}));
  // The second file closes on its row count and is announced. The third, with 4 rows, ends with
  // the input and is not.
  EXPECT_EQ(progress->events, (std::vector<std::string>{"started:0", "finished:0", "started:0",
                                                        "finished:0", "started:0"}));
}

}  // namespace
}  // namespace torvo
