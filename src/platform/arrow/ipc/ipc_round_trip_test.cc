/*
 * Writes record batches to IPC bytes, reads them back and demands equal batches and an equal
 * schema. The parameterised tests run once per Mode, so one body covers stream and file format,
 * with and without ZSTD; data passes from write_bytes through read_bytes to expect_batches_equal.
 * The plain tests after them pin what differs by format or lies outside a round trip: dictionary
 * replacement and deltas, random access, files on disk, the exact framing bytes and the inputs
 * writers refuse. The last test opens the fuzzer's seed files and needs an environment variable to
 * find them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace arrow::ipc {
namespace {

using arrow::testing::sample_arrays;

enum class Format { kStream, kFile };

// One parameter of the suite. The name becomes the suffix of the generated test name, so it must
// be unique and alphanumeric there; tests that build a Mode by hand leave it empty, since the
// helpers don't read it.
struct Mode {
  Format format;
  Compression compression;
  std::string name;
};

// Sets only the compression and leaves the other write options at their defaults, then picks the
// writer by format.
Result<BufferRef> write_bytes(const Mode& mode, const SchemaRef& schema,
                              const std::vector<RecordBatch>& batches) {
  IpcWriteOptions options;
  options.compression = mode.compression;
  return mode.format == Format::kStream ? write_stream(schema, batches, options)
                                        : write_file(schema, batches, options);
}

// Reads every batch back; the reader's schema must equal `schema`.
Result<std::vector<RecordBatch>> read_bytes(const Mode& mode, const BufferRef& bytes,
                                            const Schema& schema) {
  // The two readers have different types, so each lives in its own branch and hands its schema and
  // batches out to the shared check below.
  std::vector<RecordBatch> out;
  SchemaRef got;
  if (mode.format == Format::kStream) {
    TRY_ASSIGN(auto reader, StreamReader::open(bytes));
    got = reader->schema();
    TRY_ASSIGN(out, reader->read_all());
  } else {
    TRY_ASSIGN(auto reader, FileReader::open(bytes));
    got = reader->schema();
    TRY_ASSIGN(out, reader->read_all());
  }
  // Returned as an error instead of a gtest expectation, so it stops the calling test through
  // ASSERT_OK_AND_ASSIGN.
  if (!(*got == schema)) {
    return fail(ArrowError::schema("schema changed: " + got->to_string()));
  }
  return out;
}

// Shortcut for tests that don't look at the bytes. Those that measure the output or keep the
// buffer call the two halves themselves.
Result<std::vector<RecordBatch>> round_trip(const Mode& mode, const SchemaRef& schema,
                                            const std::vector<RecordBatch>& batches) {
  TRY_ASSIGN(BufferRef bytes, write_bytes(mode, schema, batches));
  return read_bytes(mode, bytes, *schema);
}

void expect_batches_equal(const std::vector<RecordBatch>& expected,
                          const std::vector<RecordBatch>& actual) {
  // Guards the indexing below. A failed ASSERT leaves this helper but not the calling test, while
  // the EXPECT in the loop lets every differing batch be printed.
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(expected[i].equals(actual[i]))
        << "batch " << i << "\nexpected " << expected[i].to_string() << "\nactual   "
        << actual[i].to_string();
  }
}

// The columns must fit the schema. ASSERT macros need a function returning void, so a failure here
// is recorded with EXPECT.
RecordBatch batch_of(const SchemaRef& schema, std::vector<ArrayRef> columns) {
  auto b = RecordBatch::make(schema, std::move(columns));
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  return *b;
}

// Holds no state: a test body takes its Mode from GetParam() and builds its own data.
class RoundTrip : public ::testing::TestWithParam<Mode> {};

// Every supported type, whole and sliced at offsets that are not byte-aligned, plus an empty
// slice; each batch must come back equal and the schema unchanged.
TEST_P(RoundTrip, EveryTypeWholeSlicedAndEmpty) {
  for (const auto& sample : sample_arrays()) {
    SCOPED_TRACE(sample.name);
    const ArrayRef& a = sample.array;
    // The four batches below are the whole array, the array without its first and last rows, the
    // array from row 3 on, and an empty slice whose offset is still 2. Offsets 1 and 3 put the
    // first validity bit in the middle of a byte.
    auto schema = Schema::make({Field("col", a->type(), true)});
    std::vector<RecordBatch> batches{
        batch_of(schema, {a}), batch_of(schema, {a->slice(1, a->length() - 2)}),
        batch_of(schema, {a->slice(3)}), batch_of(schema, {a->slice(2, 0)})};
    ASSERT_OK_AND_ASSIGN(auto got, round_trip(GetParam(), schema, batches));
    expect_batches_equal(batches, got);
    // Checks the rebuilt column's internal consistency on its own, in addition to comparing its
    // values.
    for (const auto& b : got) ASSERT_OK(b.column(0)->validate_full());
  }
}

// Bitmaps and offsets of long arrays sliced past the first bytes.
TEST_P(RoundTrip, LongSlicesRebaseBitmapsAndOffsets) {
  Int32Builder ints;
  BooleanBuilder bools;
  StringBuilder strings;
  for (int i = 0; i < 300; ++i) {
    // Nulls fall on rows 3, 10, 17 and so on. A period of 7 shares no factor with the 8 bits of a
    // byte, so the null bit moves through every bit position.
    if (i % 7 == 3) {
      ints.append_null(), bools.append_null(), strings.append_null();
    } else {
      // String lengths cycle from 0 to 10, so the offsets grow unevenly and include empty strings.
      // Row 25, for example, holds "zzz": 25 % 11 is 3 and 'a' + 25 is 'z'.
      ints.append(i), bools.append(i % 3 == 0), strings.append(std::string(i % 11, 'a' + i % 26));
    }
  }
  ASSERT_OK_AND_ASSIGN(ArrayRef i32, ints.finish());
  ASSERT_OK_AND_ASSIGN(ArrayRef b, bools.finish());
  ASSERT_OK_AND_ASSIGN(ArrayRef s, strings.finish());
  auto schema = Schema::make(
      {Field("i", i32->type(), true), Field("b", b->type(), true), Field("s", s->type(), true)});
  RecordBatch whole = batch_of(schema, {i32, b, s});
  // Row 13 starts at bit 5 of byte 1, row 64 starts exactly on byte 8, and row 299 is the last
  // one, at bit 3 of byte 37. Together they cover an unaligned start, an aligned start past the
  // first bytes, and a single row at the end.
  std::vector<RecordBatch> batches{whole.slice(13, 200), whole.slice(64, 5), whole.slice(299, 1)};
  ASSERT_OK_AND_ASSIGN(auto got, round_trip(GetParam(), schema, batches));
  expect_batches_equal(batches, got);
}

// Puts one column per sample type into a single schema, then writes forty small slices of it, so
// that buffers of many types follow one another within each message.
TEST_P(RoundTrip, AllTypesInOneBatchManyTimes) {
  std::vector<Field> fields;
  std::vector<ArrayRef> columns;
  for (const auto& sample : sample_arrays()) {
    fields.emplace_back(sample.name, sample.array->type(), true);
    // Columns of one batch must share a length, so each sample is cut to its first six rows.
    columns.push_back(sample.array->slice(0, 6));
  }
  auto schema = Schema::make(fields);
  RecordBatch b = batch_of(schema, columns);
  std::vector<RecordBatch> batches;
  // The offset runs from 0 to 5, and the last modulus keeps the length between 0 and the rows that
  // remain. For i = 1 this is slice(1, 5), everything after the first row; for i = 8 it is
  // slice(2, 0), since 40 % 7 = 5 and 5 % 5 = 0.
  for (int i = 0; i < 40; ++i) batches.push_back(b.slice(i % 6, (i * 5) % 7 % (6 - i % 6 + 1)));
  ASSERT_OK_AND_ASSIGN(auto got, round_trip(GetParam(), schema, batches));
  expect_batches_equal(batches, got);
}

// With no batches the output still has to carry the schema, which read_bytes compares before it
// returns the empty list.
TEST_P(RoundTrip, NoBatches) {
  auto schema = Schema::make({Field("x", DataType::int32(), false)}, {{"k", "v"}});
  ASSERT_OK_AND_ASSIGN(auto got, round_trip(GetParam(), schema, {}));
  EXPECT_TRUE(got.empty());
}

// Schema, field, nested-field and extension metadata, nullability and dictionary ordering.
TEST_P(RoundTrip, MetadataAndFieldFlags) {
  // An extension type travels as two reserved keys in ordinary field metadata; the column itself
  // stays a two-byte FixedSizeBinary.
  Metadata ext{{std::string(kExtensionNameKey), "torvo.bfloat16"},
               {std::string(kExtensionMetadataKey), ""}};
  auto bf16 = *FixedSizeBinaryArray::from(2, {"\x01\x02", std::nullopt, "\x03\x04"});
  auto inner = Field("leaf", DataType::int64(), false, {{"inner", "yes"}});
  auto st = *StructArray::make({inner}, {Int64Array::from({1, 2, 3})});
  auto dict = *DictionaryArray::make(Int16Array::from({0, 1, 0}), StringArray::from({"a", "b"}));
  // The schema writer numbers dictionaries itself, starting from 0, so the id given to the only
  // dictionary field here matches the one that is read back.
  auto schema = Schema::make(
      {Field("bf16", bf16->type(), true, ext), Field("st", st->type(), false, {{"x", "1"}}),
       Field("d", dict->type(), true).with_dict(0, true)},
      {{"schema key", "schema value"}, {"empty", ""}});
  RecordBatch b = batch_of(schema, {bf16, st, dict});
  ASSERT_OK_AND_ASSIGN(BufferRef bytes, write_bytes(GetParam(), schema, {b}));
  ASSERT_OK_AND_ASSIGN(auto got, read_bytes(GetParam(), bytes, *schema));
  expect_batches_equal({b}, got);
  // Looks at these properties directly, so the test doesn't depend on how much Schema's equality
  // compares.
  const Schema& s = *got[0].schema();
  EXPECT_EQ(s.field(0).extension_name(), "torvo.bfloat16");
  EXPECT_FALSE(s.field(1).nullable());
  EXPECT_TRUE(s.field(2).dict_is_ordered());
}

// Dictionaries inside structs and lists, several columns, every key type.
TEST_P(RoundTrip, NestedDictionariesAndEveryKeyType) {
  auto values = StringArray::from({"x", "y", std::nullopt, "z"});
  std::vector<Field> fields;
  std::vector<ArrayRef> columns;
  for (DataType key :
       {DataType::int8(), DataType::int16(), DataType::int32(), DataType::int64(),
        DataType::uint8(), DataType::uint16(), DataType::uint32(), DataType::uint64()}) {
    // The same five keys fit every integer type, signed or not. They include a null key and key 2,
    // which points at the null entry of the dictionary.
    ASSERT_OK_AND_ASSIGN(auto keys, arrow::testing::array_from_json(key, "[3, 0, null, 1, 2]"));
    ASSERT_OK_AND_ASSIGN(auto d, DictionaryArray::make(keys, values));
    fields.emplace_back("k" + key.to_string(), d->type(), true);
    columns.push_back(d);
  }
  auto dict = *DictionaryArray::make(Int8Array::from({1, 0, std::nullopt, 1, 0}),
                                     Float64Array::from({1.5, -2}));
  Field item("item", dict->type(), true);
  // Three lists over the five dictionary rows: rows 0 and 1, an empty list, and rows 2 to 4. The
  // last offset equals the child's length.
  auto offsets = Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 5});
  ASSERT_OK_AND_ASSIGN(auto list, ListArray::make(item, offsets, dict));
  fields.emplace_back("list", list->type(), true);
  columns.push_back(list);
  ASSERT_OK_AND_ASSIGN(auto st, StructArray::make({Field("in", dict->type(), true)}, {dict}));
  fields.emplace_back("struct", st->type(), true);
  columns.push_back(st->slice(0, 3));
  // The key columns have five rows but the list has three, so everything is cut to three. The keys
  // that remain are 3, 0 and null.
  for (auto& c : columns) c = c->slice(0, 3);
  auto schema = Schema::make(fields);
  RecordBatch b = batch_of(schema, columns);
  // The batches share their dictionaries, which matters in the file modes: a file writer refuses a
  // dictionary that replaces an earlier one.
  ASSERT_OK_AND_ASSIGN(auto got, round_trip(GetParam(), schema, {b, b.slice(1, 2), b}));
  expect_batches_equal({b, b.slice(1, 2), b}, got);
}

// Large, repetitive data must shrink under ZSTD; random bytes are stored raw and still round-trip.
TEST_P(RoundTrip, CompressibleAndIncompressibleBodies) {
  // A fixed seed makes the "random" column identical on each run, so the size limits below can't
  // pass or fail by chance.
  std::mt19937_64 rng(7);
  std::vector<int64_t> repetitive(20000, 42), random(20000);
  for (auto& v : random) v = static_cast<int64_t>(rng());
  auto schema =
      Schema::make({Field("r", DataType::int64(), true), Field("n", DataType::int64(), true)});
  RecordBatch b =
      batch_of(schema, {Int64Array::from_values(repetitive), Int64Array::from_values(random)});
  ASSERT_OK_AND_ASSIGN(BufferRef bytes, write_bytes(GetParam(), schema, {b}));
  ASSERT_OK_AND_ASSIGN(auto got, read_bytes(GetParam(), bytes, *schema));
  expect_batches_equal({b}, got);
  // Two columns of 20000 eight-byte values are 320000 bytes. Under ZSTD the limit is 240000: the
  // random half needs about 160000, which leaves ample room for the repetitive half. Without
  // compression, framing and metadata push the total above the raw size.
  const int64_t raw = 2 * 20000 * 8;
  if (GetParam().compression == Compression::kZstd) {
    EXPECT_LT(bytes->size(), raw * 3 / 4);
  } else {
    EXPECT_GT(bytes->size(), raw);
  }
}

// The lambda turns Mode::name into the suffix, giving names such as
// Formats/RoundTrip.NoBatches/StreamZstd.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         ::testing::Values(Mode{Format::kStream, Compression::kNone, "Stream"},
                                           Mode{Format::kStream, Compression::kZstd, "StreamZstd"},
                                           Mode{Format::kFile, Compression::kNone, "File"},
                                           Mode{Format::kFile, Compression::kZstd, "FileZstd"}),
                         [](const auto& info) { return info.param.name; });

// Builds a one-column batch. Each call creates its own dictionary array, so two batches given the
// same strings hold equal but separate dictionaries.
RecordBatch dictionary_batch(const SchemaRef& schema,
                             std::vector<std::optional<std::string_view>> dict,
                             std::initializer_list<std::optional<int32_t>> keys) {
  auto d = DictionaryArray::make(Int32Array::from(keys), StringArray::from(dict));
  EXPECT_TRUE(d.has_value());
  return batch_of(schema, {*d});
}

// A stream may change a dictionary between batches, and each batch must come back with the one in
// force when it was written. Here {"q"} replaces {"a", "b"} and is itself replaced by {"a", "b",
// "c"}.
TEST(StreamDictionaries, ReplacementIsWrittenAndRead) {
  auto schema =
      Schema::make({Field("d", DataType::dictionary(DataType::int32(), DataType::utf8()), true)});
  std::vector<RecordBatch> batches{
      dictionary_batch(schema, {"a", "b"}, {0, 1, 1}),
      dictionary_batch(schema, {"a", "b"}, {1, 0}),  // equal: not resent
      dictionary_batch(schema, {"q"}, {0, std::nullopt}),
      dictionary_batch(schema, {"a", "b", "c"}, {2})};
  ASSERT_OK_AND_ASSIGN(auto got,
                       round_trip({Format::kStream, Compression::kNone, ""}, schema, batches));
  expect_batches_equal(batches, got);
}

// The string values a Dictionary<Int32, Utf8> array stands for.
std::vector<std::optional<std::string>> decode(const Array& array) {
  const auto& d = array.as<DictionaryArray>();
  const auto& values = d.dictionary()->as<StringArray>();
  std::vector<std::optional<std::string>> out;
  for (int64_t i = 0; i < d.length(); ++i) {
    // A row is null when its key is null or when its key points at a null value. The key's own
    // null test comes first, so key(i) is read only for rows that have one.
    if (d.is_null(i) || values.is_null(d.key(i))) {
      out.emplace_back();
    } else {
      out.emplace_back(std::string(values.value(d.key(i))));
    }
  }
  return out;
}

// In a file a dictionary may grow but not change. {"a"} to {"a", "b", "c"} keeps the old entries
// as a prefix and is accepted; {"a"} to {"b"} doesn't, and the error comes from the writer, before
// there are bytes to read.
TEST(FileDictionaries, ExtensionsBecomeDeltasReplacementsFail) {
  auto schema =
      Schema::make({Field("d", DataType::dictionary(DataType::int32(), DataType::utf8()), true)});
  const Mode file{Format::kFile, Compression::kNone, ""};
  std::vector<RecordBatch> grown{dictionary_batch(schema, {"a"}, {0}),
                                 dictionary_batch(schema, {"a", "b", "c"}, {2, 0})};
  ASSERT_OK_AND_ASSIGN(auto got, round_trip(file, schema, grown));
  // Every batch of a file sees the final dictionary; the values must still be the same.
  ASSERT_EQ(got.size(), 2u);
  // Comparing decoded strings ignores the dictionary's size: the first batch went out with one
  // entry and comes back with three, yet key 0 still means "a".
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(decode(*got[i].column(0)), decode(*grown[i].column(0)));
  EXPECT_ARROW_ERROR(
      write_bytes(file, schema,
                  {dictionary_batch(schema, {"a"}, {0}), dictionary_batch(schema, {"b"}, {0})}),
      ArrowErrorKind::kInvalidArgument, "cannot replace dictionary");
}

TEST(Files, RandomAccessAndFilesOnDisk) {
  auto schema = Schema::make({Field("x", DataType::int64(), true)});
  std::vector<RecordBatch> batches;
  // Batch i holds i, null and 2 * i, so no two batches are equal and a read that returned the
  // wrong one would be noticed.
  for (int i = 0; i < 12; ++i)
    batches.push_back(batch_of(schema, {Int64Array::from({i, std::nullopt, i * 2})}));
  const auto dir = std::filesystem::temp_directory_path();
  const std::string file_path = (dir / "ipc_round_trip_test.arrow").string();
  const std::string stream_path = (dir / "ipc_round_trip_test.arrows").string();
  for (bool zstd : {false, true}) {
    IpcWriteOptions options;
    options.compression = zstd ? Compression::kZstd : Compression::kNone;
    {
      // The enclosing scope destroys both writers before the files are opened for reading.
      ASSERT_OK_AND_ASSIGN(auto w, FileWriter::open_file(file_path, schema, options));
      for (const auto& b : batches) ASSERT_OK(w->write(b));
      ASSERT_OK(w->finish());
      ASSERT_OK_AND_ASSIGN(auto s, StreamWriter::open_file(stream_path, schema, options));
      for (const auto& b : batches) ASSERT_OK(s->write(b));
      ASSERT_OK(s->finish());
    }
    ASSERT_OK_AND_ASSIGN(auto reader, FileReader::open_file(file_path));
    ASSERT_EQ(reader->num_record_batches(), 12);
    // Going backwards shows that a batch can be read without reading those before it first.
    for (int i = 11; i >= 0; --i) {
      ASSERT_OK_AND_ASSIGN(RecordBatch b, reader->read_record_batch(i));
      EXPECT_TRUE(b.equals(batches[static_cast<size_t>(i)]));
    }
    // The valid indices are 0 to 11, so 12 is the first one out of range; the error must name it.
    EXPECT_ARROW_ERROR(reader->read_record_batch(12), ArrowErrorKind::kInvalidArgument, "12");
    ASSERT_OK_AND_ASSIGN(auto stream, StreamReader::open_file(stream_path));
    ASSERT_OK_AND_ASSIGN(auto got, stream->read_all());
    expect_batches_equal(batches, got);
  }
  std::filesystem::remove(file_path);
  std::filesystem::remove(stream_path);
}

TEST(Framing, MagicAndMarkers) {
  auto schema = Schema::make({Field("x", DataType::utf8(), true)});
  RecordBatch b = batch_of(schema, {StringArray::from({"a", "bc", std::nullopt})});
  ASSERT_OK_AND_ASSIGN(BufferRef stream, write_stream(schema, {b}));
  ASSERT_OK_AND_ASSIGN(BufferRef file, write_file(schema, {b}));
  const auto s = stream->to_string_view();
  // A message opens with the four-byte continuation marker. The explicit lengths in these checks
  // matter where a literal contains zero bytes, which would otherwise end the string early.
  EXPECT_EQ(s.substr(0, 4), std::string_view("\xff\xff\xff\xff", 4));
  // The end-of-stream mark is the continuation marker followed by a metadata length of zero.
  EXPECT_EQ(s.substr(s.size() - 8), std::string_view("\xff\xff\xff\xff\0\0\0\0", 8));
  EXPECT_EQ(s.size() % 8, 0u);
  const auto f = file->to_string_view();
  // The six-byte magic is padded to eight at the front, so the first message starts at byte 8; the
  // magic that closes the file has no padding after it.
  EXPECT_EQ(f.substr(0, 8), std::string_view("ARROW1\0\0", 8));
  EXPECT_EQ(f.substr(f.size() - 6), "ARROW1");
  EXPECT_EQ(f.substr(8, 4), std::string_view("\xff\xff\xff\xff", 4));

  // With the magic padded to the alignment the first message starts at the alignment.
  for (const int32_t alignment : {8, 64, 256}) {
    SCOPED_TRACE(alignment);
    IpcWriteOptions padded;
    padded.alignment = alignment;
    padded.pad_magic_to_alignment = true;
    ASSERT_OK_AND_ASSIGN(BufferRef bytes, write_file(schema, {b}, padded));
    const auto p = bytes->to_string_view();
    const auto a = static_cast<size_t>(alignment);
    EXPECT_EQ(p.substr(0, 6), "ARROW1");
    // The gap between the magic and the first message must be zeros: 2 bytes for alignment 8, 58
    // for 64 and 250 for 256.
    EXPECT_EQ(p.substr(6, a - 6), std::string(a - 6, '\0'));
    EXPECT_EQ(p.substr(a, 4), std::string_view("\xff\xff\xff\xff", 4));
    ASSERT_OK_AND_ASSIGN(auto reader, FileReader::open(bytes));
    ASSERT_OK_AND_ASSIGN(auto back, reader->read_record_batch(0));
    EXPECT_TRUE(back.equals(b));
  }
}

TEST(Writers, RefuseWhatTheyCannotWrite) {
  auto schema = Schema::make({Field("x", DataType::int32(), true)});
  auto sink = std::make_shared<BufferOutputStream>();
  ASSERT_OK_AND_ASSIGN(auto w, StreamWriter::open(sink, schema));
  // Differs from the writer's schema in the field name alone, which is enough for a refusal.
  auto other = Schema::make({Field("y", DataType::int32(), true)});
  EXPECT_ARROW_ERROR(w->write(batch_of(other, {Int32Array::from({1})})),
                     ArrowErrorKind::kInvalidArgument, "does not match");
  // The refused batch must leave the writer usable, so finishing still succeeds.
  ASSERT_OK(w->finish());
  EXPECT_ARROW_ERROR(w->write(batch_of(schema, {Int32Array::from({1})})), ArrowErrorKind::kIpc,
                     "after finish");

  // The schema alone triggers these refusals: no batches are passed.
  auto view = Schema::make({Field("v", DataType::utf8_view(), true)});
  EXPECT_ARROW_ERROR(write_stream(view, {}), ArrowErrorKind::kNotYetImplemented, "Utf8View");
  // The inner dictionary sits inside a list, so it is found only if the search descends through
  // the value type's children.
  auto nested = Schema::make(
      {Field("d",
             DataType::dictionary(DataType::int8(), DataType::list(DataType::dictionary(
                                                        DataType::int8(), DataType::utf8()))),
             true)});
  EXPECT_ARROW_ERROR(write_file(nested, {}), ArrowErrorKind::kNotYetImplemented,
                     "may not be dictionary-encoded");
  IpcWriteOptions bad;
  bad.alignment = 12;
  EXPECT_ARROW_ERROR(write_stream(schema, {}, bad), ArrowErrorKind::kInvalidArgument, "alignment");
}

}  // namespace
}  // namespace arrow::ipc

namespace arrow::ipc {
namespace {

// The fuzzer's seeds must stay valid inputs, or fuzzing starts from noise.
TEST(FuzzCorpus, EverySeedReads) {
  const char* root = std::getenv("KEVRILON_SOURCE_DIR");
  // The seeds are read from the source tree, so without its location the test is skipped, not
  // failed.
  if (root == nullptr) GTEST_SKIP() << "KEVRILON_SOURCE_DIR is not set";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(root) / "src/platform/arrow/ipc/fuzz_corpus")) {
    SCOPED_TRACE(entry.path().string());
    const std::string path = entry.path().string();
    // The extension picks the reader: .arrow means the file format and anything else is opened as
    // a stream, so a stray file in this directory fails the test.
    if (entry.path().extension() == ".arrow") {
      ASSERT_OK_AND_ASSIGN(auto reader, FileReader::open_file(path));
      ASSERT_OK_AND_ASSIGN(auto batches, reader->read_all());
      EXPECT_FALSE(batches.empty());
    } else {
      ASSERT_OK_AND_ASSIGN(auto reader, StreamReader::open_file(path));
      ASSERT_OK_AND_ASSIGN(auto batches, reader->read_all());
      EXPECT_FALSE(batches.empty());
    }
    ++seeds;
  }
  // Without a minimum, an empty directory would pass with nothing checked.
  EXPECT_GE(seeds, 4);
}

}  // namespace
}  // namespace arrow::ipc
