#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/file/test_util.h"
#include "torvo/io/test_util.h"

namespace torvo::file::legacy {
namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::testing::json_array;
using Kind = TorvoError::Kind;

#define EXPECT_ERROR_KIND(expr, error_kind, substring)                    \
  do {                                                                    \
    auto&& r_ = (expr);                                                   \
    ASSERT_FALSE(r_.has_value()) << "expected an error";                  \
    EXPECT_EQ(r_.error().kind(), (error_kind)) << r_.error().to_string(); \
    EXPECT_NE(r_.error().to_string().find(substring), std::string::npos)  \
        << r_.error().to_string();                                        \
  } while (false)

class CountingReader final : public io::RangeReader {
 public:
  CountingReader(std::shared_ptr<io::RangeReader> inner, uint64_t block)
      : inner_(std::move(inner)), block_(block) {}
  std::string debug_string() const override { return "Counting"; }
  const io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return block_; }
  uint64_t io_parallelism() const override { return 8; }
  io::ClientResult<uint64_t> size() override { return inner_->size(); }
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    std::lock_guard lock(mu_);
    ++reads;
    if (fail_read == reads) {
      return std::unexpected(io::ClientError::generic("Counting", "read refused"));
    }
    if (short_by > 0 && range.length() > 0) {
      // An answer cut at its start: what a store's short read leaves the reader to notice.
      auto whole = inner_->read_range(range);
      if (!whole) return whole;
      const uint64_t keep = range.length() > short_by ? range.length() - short_by : 0;
      return io::Bytes::copy_of(whole->span().subspan(0, keep));
    }
    return inner_->read_range(range);
  }
  io::ClientResult<io::Bytes> read_all() override { return inner_->read_all(); }
  size_t count() {
    std::lock_guard lock(mu_);
    return reads;
  }
  size_t reads = 0;
  size_t fail_read = 0;  // the read, counted from 1, that fails; 0: none
  uint64_t short_by = 0;  // every read answers this many bytes fewer than asked

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<io::RangeReader> inner_;
  uint64_t block_;
  std::mutex mu_;
};

Schema schema_of(const std::vector<arrow::Field>& fields) {
  auto s = Schema::try_from_arrow(arrow::Schema(fields));
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return *s;
}

arrow::RecordBatch batch_of(const Schema& schema, std::vector<ArrayRef> columns) {
  auto arrow_schema = schema.to_arrow();
  EXPECT_TRUE(arrow_schema.has_value());
  auto b = arrow::RecordBatch::make(*arrow_schema, std::move(columns));
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  return *b;
}

struct Written {
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  io::ObjectPath path = io::ObjectPath::from_lenient("data/f.torvo");
  Schema schema;  // as the writer left it (dictionary records set)

  std::string bytes() const { return store->read_one_all(path)->to_string(); }
  void put(const std::string& b) const {
    ASSERT_TRUE(store->put(path, {reinterpret_cast<const uint8_t*>(b.data()), b.size()}));
  }
  Result<std::shared_ptr<const LegacyFileReader>> open(const TorvoCache* cache = nullptr) const {
    std::vector<int32_t> ids = field_ids_pre_order(schema.fields);
    return LegacyFileReader::open(*store, path, schema, 3, 0,
                                  *std::max_element(ids.begin(), ids.end()), cache);
  }
};

// Writes each group of batches as one batch of the file.
Written write_file(const Schema& schema, const std::vector<std::vector<arrow::RecordBatch>>& groups,
                   LegacyFileWriterOptions options = {}) {
  Written w;
  auto writer = LegacyFileWriter::create(*w.store, w.path, schema, options, write_schema_message);
  EXPECT_TRUE(writer.has_value());
  for (const auto& g : groups) {
    auto r = writer->write(g);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  auto rows = writer->finish();
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  w.schema = writer->schema();
  return w;
}

// The schema `w`'s writer left, with its dictionaries' values dropped and loaded again from the
// positions it records, as a table reader loads them.
Schema with_stored_dictionaries(const Written& w) {
  Schema loaded = w.schema;
  for (Field& f : loaded.fields) {
    if (f.dictionary) f.dictionary->values = nullptr;
  }
  auto object = w.store->open_reader(w.path);
  EXPECT_TRUE(object.has_value());
  if (object) {
    auto read = load_schema_dictionaries(loaded, *object);
    EXPECT_TRUE(read.has_value()) << read.error().to_string();
  }
  return loaded;
}

// One column of every kind a legacy file holds, as written and as it reads back.
struct TypeCase {
  std::string name;
  DataType type;
  bool nullable;
  std::string first, second;  // two batches' values, as JSON
};

std::vector<TypeCase> type_cases() {
  auto item = DataType::struct_(
      {arrow::Field("x", DataType::float32(), false), arrow::Field("y", DataType::utf8(), true)});
  return {
      {"int32", DataType::int32(), false, "[1, -2, 3]", "[4, 5]"},
      {"uint64", DataType::uint64(), true, "[18446744073709551615, 0]", "[7]"},
      {"float64", DataType::float64(), false, "[1.5, -0.0, 1e300]", "[2.25]"},
      {"float16", DataType::float16(), false, "[1.5, 2]", "[3]"},
      {"date32", DataType::date32(), false, "[1, 20000]", "[3]"},
      {"timestamp", DataType::timestamp(arrow::TimeUnit::kMicrosecond), false, "[1, 2]", "[3]"},
      {"decimal128", DataType::decimal128(10, 2), false, R"(["1.25", "-3.50"])", R"(["7.00"])"},
      {"fsb", DataType::fixed_size_binary(3), false, R"(["abc", "def"])", R"(["ghi"])"},
      {"boolean", DataType::boolean(), false, "[true, false, true]", "[false, true]"},
      {"vector", DataType::fixed_size_list(DataType::float32(), 2), false, "[[1, 2], [3, 4]]",
       "[[5, 6]]"},
      {"fsl_of_fsl", DataType::fixed_size_list(DataType::fixed_size_list(DataType::int8(), 2), 2),
       false, "[[[1, 2], [3, 4]], [[0, 0], [1, 1]]]", "[[[5, 6], [7, 8]], [[9, 10], [11, 12]]]"},
      {"utf8", DataType::utf8(), true, R"(["a", null, "ccc"])", R"(["dddd", "é"])"},
      {"utf8_strict", DataType::utf8(), false, R"(["", "b"])", R"(["c"])"},
      {"large_binary", DataType::large_binary(), true, R"(["aGk=", null])", R"(["eHl6"])"},
      {"large_utf8", DataType::large_utf8(), false, R"(["x", "yy"])", R"(["zzz"])"},
      {"struct",
       DataType::struct_({arrow::Field("a", DataType::int64(), false),
                          arrow::Field("b", DataType::utf8(), true)}),
       false, R"([{"a": 1, "b": "p"}, {"a": 2, "b": null}])", R"([{"a": 3, "b": "q"}])"},
      {"list", DataType::list(DataType::int32()), true, "[[1, 2], [], [3]]", "[[4, 5, 6]]"},
      {"list_of_list", DataType::list(DataType::list(DataType::int16())), false,
       "[[[1], [2, 3]], []]", "[[[], [4]]]"},
      {"large_list_of_struct", DataType::large_list(arrow::Field("item", item, false)), false,
       R"([[{"x": 1, "y": "a"}], [{"x": 2, "y": null}, {"x": 3, "y": "c"}]])",
       R"([[], [{"x": 4, "y": "d"}]])"},
      {"null", DataType::null(), true, "[null, null, null]", "[null, null]"},
  };
}

// A non-nullable string column reads "" back as "", a nullable one reads "" as null; nothing
// else changes.
TEST(LegacyFileTest, EveryTypeRoundTripsThroughRangesBatchesAndTakes) {
  for (const auto& c : type_cases()) {
    SCOPED_TRACE(c.name);
    Schema schema = schema_of(
        {arrow::Field("v", c.type, c.nullable), arrow::Field("k", DataType::int32(), false)});
    ArrayRef a = json_array(c.type, c.first), b = json_array(c.type, c.second);
    // Batch 0 is written from two record batches (a sliced in two), batch 1 from one.
    auto k1 = json_array(DataType::int32(), "[0, 1, 2]")->slice(0, a->length());
    auto k2 = json_array(DataType::int32(), "[3, 4, 5]")->slice(0, b->length());
    int64_t h = a->length() / 2;
    Written w = write_file(schema, {{batch_of(schema, {a->slice(0, h), k1->slice(0, h)}),
                                     batch_of(schema, {a->slice(h), k1->slice(h)})},
                                    {batch_of(schema, {b, k2})}});
    ASSERT_OK_AND_ASSIGN(auto reader, w.open());
    EXPECT_EQ(reader->num_batches(), 2);
    const int64_t n = a->length() + b->length();
    EXPECT_EQ(reader->num_rows(), static_cast<uint64_t>(n));
    std::vector<ArrayRef> parts{a, b};
    ASSERT_OK_AND_ASSIGN(ArrayRef all_values, arrow::compute::concat(parts));
    ASSERT_OK_AND_ASSIGN(auto all, reader->read_range(0, static_cast<uint64_t>(n), schema));
    EXPECT_ARRAYS_EQUAL(all_values, all.column(0));
    ASSERT_OK_AND_ASSIGN(auto tail, reader->read_range(1, static_cast<uint64_t>(n), schema));
    EXPECT_ARRAYS_EQUAL(all_values->slice(1), tail.column(0));
    ASSERT_OK_AND_ASSIGN(auto second, reader->read_batch(1, ReadBatchParams::RangeFull{}, schema));
    EXPECT_ARRAYS_EQUAL(b, second.column(0));
    ASSERT_OK_AND_ASSIGN(auto one, reader->read_batch(0, ReadBatchParams::Range{1, 2}, schema));
    EXPECT_ARRAYS_EQUAL(a->slice(1, 1), one.column(0));
    std::vector<uint32_t> rows{static_cast<uint32_t>(n - 1), 0, 1, 0, static_cast<uint32_t>(n - 1)};
    ASSERT_OK_AND_ASSIGN(auto taken, reader->take(rows, schema));
    ASSERT_OK_AND_ASSIGN(ArrayRef want,
                         arrow::compute::take(*all_values, *arrow::UInt32Array::from_values(rows)));
    EXPECT_ARRAYS_EQUAL(want, taken.column(0));
    ASSERT_OK_AND_ASSIGN(auto none, reader->read_range(2, 2, schema));
    EXPECT_EQ(none.num_rows(), 0);
    EXPECT_EQ(none.num_columns(), 2);
  }
}

TEST(LegacyFileTest, DictionaryColumnsShareOneStoredDictionary) {
  for (const auto& key : {DataType::int8(), DataType::uint16(), DataType::int64()}) {
    SCOPED_TRACE(key.to_string());
    auto values = json_array(DataType::utf8(), R"(["red", "green", "blue"])");
    ASSERT_OK_AND_ASSIGN(auto d1,
                         arrow::DictionaryArray::make(json_array(key, "[2, 0, 0]"), values));
    ASSERT_OK_AND_ASSIGN(auto d2, arrow::DictionaryArray::make(json_array(key, "[1]"), values));
    Schema schema =
        schema_of({arrow::Field("d", DataType::dictionary(key, DataType::utf8()), false)});
    Written w = write_file(schema, {{batch_of(schema, {d1})}, {batch_of(schema, {d2})}});
    ASSERT_TRUE(w.schema.fields[0].dictionary.has_value());
    EXPECT_EQ(w.schema.fields[0].dictionary->length, 3u);
    // Read back as a table reader would: values loaded from the positions the schema records.
    Schema loaded = with_stored_dictionaries(w);
    ASSERT_TRUE(loaded.fields[0].dictionary.has_value());
    EXPECT_ARRAYS_EQUAL(values, loaded.fields[0].dictionary->values);
    ASSERT_OK_AND_ASSIGN(auto reader,
                         LegacyFileReader::open(*w.store, w.path, loaded, 0, 0, 0, nullptr));
    ASSERT_OK_AND_ASSIGN(auto all, reader->read_range(0, 4, loaded));
    ASSERT_OK_AND_ASSIGN(auto want,
                         arrow::DictionaryArray::make(json_array(key, "[2, 0, 0, 1]"), values));
    EXPECT_ARRAYS_EQUAL(want, all.column(0));
  }
}

// A damaged dictionary record (its offset or length past the file, or wrapping past the largest
// offset) fails the load on every store: a short read is never padded into made-up values.
TEST(LegacyFileTest, DamagedDictionaryRecordsFailTheLoad) {
  io::testing::TempDir dir;
  for (const auto& value_type : {DataType::int32(), DataType::utf8()}) {
    SCOPED_TRACE(value_type.to_string());
    auto values = json_array(value_type, value_type.is_integer() ? "[4, 5]" : R"(["a", "bc"])");
    ASSERT_OK_AND_ASSIGN(
        auto d, arrow::DictionaryArray::make(json_array(DataType::int8(), "[1, 0]"), values));
    Schema schema =
        schema_of({arrow::Field("d", DataType::dictionary(DataType::int8(), value_type), false)});
    Written w = write_file(schema, {{batch_of(schema, {d})}});
    const std::string bytes = w.bytes();
    const io::ObjectPath local_path = dir.store_path("f.torvo");
    auto local = io::ObjectStore::local();
    ASSERT_TRUE(
        local->put(local_path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    const uint64_t offset = w.schema.fields[0].dictionary->offset;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const std::vector<std::pair<uint64_t, uint64_t>> damaged = {
        {max, 2},      {max - 3, 1},
        {max - 7, 2},  {bytes.size() + 3, 2},
        {offset, max}, {offset, uint64_t{1} << 61}};
    for (const auto& [store, path] : {std::pair{w.store, w.path}, std::pair{local, local_path}}) {
      ASSERT_OK_AND_ASSIGN(auto object, store->open_reader(path));
      for (const auto& [at, length] : damaged) {
        SCOPED_TRACE(fmt::format("{} offset {} length {}", store->debug_string(), at, length));
        Schema loaded = w.schema;
        loaded.fields[0].dictionary->values = nullptr;
        loaded.fields[0].dictionary->offset = at;
        loaded.fields[0].dictionary->length = length;
        auto got = load_schema_dictionaries(loaded, object);
        EXPECT_FALSE(got.has_value());
        EXPECT_EQ(loaded.fields[0].dictionary->values, nullptr);
      }
    }
  }
}

// Dictionary values are stored only in the kinds a reader loads back (integers and text): a file
// of other values could be written but never opened again, so the writer is refused when it is
// made, before the file is begun.
TEST(LegacyFileTest, DictionaryValuesNoReaderLoadsAreRefusedWhenTheWriterIsMade) {
  struct Case {
    DataType values;
    std::string json, error;
  };
  const Case cases[] = {
      {DataType::float32(), "[1.5, 2.5]", "Does not support Float32 as dictionary value type"},
      {DataType::float64(), "[1.5, 2.5]", "Does not support Float64 as dictionary value type"},
      // No stored type names a dictionary of these.
      {DataType::fixed_size_binary(2), R"(["ab", "cd"])", "Unsupported dictionary type"},
      {DataType::int32(), "[7, 9]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.to_string());
    auto values = json_array(c.values, c.json);
    ASSERT_OK_AND_ASSIGN(auto keys, arrow::DictionaryArray::make(
                                        json_array(DataType::int8(), "[1, 0]"), values));
    const arrow::Field d("d", DataType::dictionary(DataType::int8(), c.values), false);
    if (c.values.id() == arrow::TypeId::kFixedSizeBinary) {
      // No schema holds such a column: it is refused before any writer is made.
      auto refused = Schema::try_from_arrow(arrow::Schema({d}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().to_string().find(c.error), std::string::npos)
          << refused.error().to_string();
      continue;
    }
    Schema schema = schema_of({d});
    Written w;
    if (!c.error.empty()) {
      EXPECT_ERROR_KIND(
          LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message),
          Kind::kSchema, c.error);
      EXPECT_FALSE(*w.store->exists(w.path));
      continue;
    }
    ASSERT_OK_AND_ASSIGN(
        auto writer, LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message));
    ASSERT_OK(writer.write(std::vector<arrow::RecordBatch>{batch_of(schema, {keys})}));
    ASSERT_OK(writer.finish());
    Schema loaded = writer.schema();
    loaded.fields[0].dictionary->values = nullptr;
    ASSERT_OK_AND_ASSIGN(auto object, w.store->open_reader(w.path));
    ASSERT_OK(load_schema_dictionaries(loaded, object));
    EXPECT_ARRAYS_EQUAL(values, loaded.fields[0].dictionary->values);
  }
}

TEST(LegacyFileTest, BatchesTheLayoutCannotStoreAreRefusedAndLeaveTheWriterAsItWas) {
  auto item = DataType::struct_({arrow::Field("m", DataType::float64(), true)});
  Schema schema =
      schema_of({arrow::Field("i", DataType::int32(), true), arrow::Field("s", item, true),
                 arrow::Field("l", DataType::list(DataType::float32()), true),
                 arrow::Field("d", DataType::dictionary(DataType::int8(), DataType::utf8()), true),
                 arrow::Field("n", DataType::int32(), false)});
  auto dict_values = json_array(DataType::utf8(), R"(["a", "b"])");
  ASSERT_OK_AND_ASSIGN(
      auto dict, arrow::DictionaryArray::make(json_array(DataType::int8(), "[0, 1]"), dict_values));
  ASSERT_OK_AND_ASSIGN(auto other_dict,
                       arrow::DictionaryArray::make(json_array(DataType::int8(), "[0, 1]"),
                                                    json_array(DataType::utf8(), R"(["a", "c"])")));
  ASSERT_OK_AND_ASSIGN(auto null_key, arrow::DictionaryArray::make(
                                          json_array(DataType::int8(), "[0, null]"), dict_values));
  auto good = [&](ArrayRef i, ArrayRef s, ArrayRef l, ArrayRef d, ArrayRef n) {
    return batch_of(schema, {i, s, l, d, n});
  };
  ArrayRef i = json_array(DataType::int32(), "[1, 2]");
  ArrayRef s = json_array(item, R"([{"m": 1}, {"m": 2}])");
  ArrayRef l = json_array(DataType::list(DataType::float32()), "[[1], []]");
  ArrayRef n = json_array(DataType::int32(), "[5, 6]");
  struct Case {
    std::string name;
    arrow::RecordBatch batch;
    std::string message;
    Kind kind = Kind::kInvalidInput;
  };
  std::vector<Case> cases{
      {"null int", good(json_array(DataType::int32(), "[1, null]"), s, l, dict, n),
       "The field `i` holds null values, which the legacy data file layout cannot store"},
      {"null struct child", good(i, json_array(item, R"([{"m": null}, {"m": 2}])"), l, dict, n),
       "The field `m` holds null values"},
      {"null list item",
       good(i, s, json_array(DataType::list(DataType::float32()), "[[null], []]"), dict, n),
       "The field `item` holds null values"},
      {"null key", good(i, s, l, null_key, n), "The field `d` holds null values"},
      // A list or struct page keeps no validity either: a null list would read back empty, a
      // null struct as a struct of its children.
      {"null list",
       good(i, s, json_array(DataType::list(DataType::float32()), "[null, [1]]"), dict, n),
       "The field `l` holds null values, which the legacy data file layout cannot store"},
      {"null struct", good(i, json_array(item, R"([null, {"m": 2}])"), l, dict, n),
       "The field `s` holds null values, which the legacy data file layout cannot store"},
      {"other dictionary", good(i, s, l, other_dict, n),
       "The field `d` carries a dictionary that differs"},
  };
  // Batches off the schema: a column of another type, a member of another type, a column more
  // or less.
  const auto off_schema = [&](std::vector<arrow::Field> fields, std::vector<ArrayRef> columns) {
    return batch_of(schema_of(std::move(fields)), std::move(columns));
  };
  const arrow::Field di("d", DataType::dictionary(DataType::int8(), DataType::utf8()), true);
  const arrow::Field ni("n", DataType::int32(), false);
  const arrow::Field li("l", DataType::list(DataType::float32()), true);
  const auto wide = DataType::struct_({arrow::Field("m", DataType::int64(), true)});
  cases.push_back({"utf8 into int32",
                   off_schema({arrow::Field("i", DataType::utf8(), true),
                               arrow::Field("s", item, true), li, di, ni},
                              {json_array(DataType::utf8(), R"(["a", "b"])"), s, l, dict, n}),
                   "`i` should have type int32 but type was string", Kind::kSchemaMismatch});
  cases.push_back({"struct member of another type",
                   off_schema({arrow::Field("i", DataType::int32(), true),
                               arrow::Field("s", wide, true), li, di, ni},
                              {i, json_array(wide, R"([{"m": 1}, {"m": 2}])"), l, dict, n}),
                   "`s.m` should have type double but type was int64", Kind::kSchemaMismatch});
  cases.push_back({"a column more",
                   off_schema({arrow::Field("i", DataType::int32(), true),
                               arrow::Field("s", item, true), li, di, ni,
                               arrow::Field("x", DataType::int32(), true)},
                              {i, s, l, dict, n, i}),
                   "missing=[], unexpected=[x]", Kind::kSchemaMismatch});
  cases.push_back({"a column less",
                   off_schema({arrow::Field("i", DataType::int32(), true),
                               arrow::Field("s", item, true), li, di},
                              {i, s, l, dict}),
                   "missing=[n], unexpected=[]", Kind::kSchemaMismatch});
  Written w;
  ASSERT_OK_AND_ASSIGN(
      auto writer, LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message));
  std::vector<arrow::RecordBatch> first{good(i, s, l, dict, n)};
  ASSERT_OK(writer.write(first));
  ASSERT_OK_AND_ASSIGN(uint64_t size_after_first, writer.tell());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<arrow::RecordBatch> batches{good(i, s, l, dict, n), c.batch};
    EXPECT_ERROR_KIND(writer.write(batches), c.kind, c.message);
    ASSERT_OK_AND_ASSIGN(uint64_t size, writer.tell());
    EXPECT_EQ(size, size_after_first);
  }
  // The non-nullable field's own rule comes first.
  auto n_null = json_array(DataType::int32(), "[5, null]");
  std::vector<arrow::RecordBatch> nulls{batch_of(
      schema_of({arrow::Field("i", DataType::int32(), true), arrow::Field("s", item, true),
                 arrow::Field("l", DataType::list(DataType::float32()), true),
                 arrow::Field("d", DataType::dictionary(DataType::int8(), DataType::utf8()), true),
                 arrow::Field("n", DataType::int32(), true)}),
      {i, s, l, dict, n_null})};
  EXPECT_ERROR_KIND(writer.write(nulls), Kind::kInvalidInput,
                    "The field `n` contained null values even though the field is marked "
                    "non-null in the schema");
  ASSERT_OK(writer.write(first));
  ASSERT_OK_AND_ASSIGN(uint64_t rows, writer.finish());
  EXPECT_EQ(rows, 4u);
  w.schema = writer.schema();
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  EXPECT_EQ(reader->metadata().batch_offsets, (std::vector<int32_t>{0, 2, 4}));
}

// Columns whose type the layout cannot hold at all are refused before any page is written:
// fixed-size lists of items without a fixed width (their page is the items' plain bytes) and maps.
TEST(LegacyFileTest, TypesTheLayoutCannotHoldAreRefusedBeforeAnyPage) {
  const auto item = DataType::struct_({arrow::Field("m", DataType::int32(), true)});
  struct Case {
    DataType type;
    std::string json;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {DataType::fixed_size_list(DataType::utf8(), 2), R"([["a", "b"]])", Kind::kNotSupported,
       "which the legacy data file layout cannot store: its items have no fixed width"},
      {DataType::fixed_size_list(item, 2), R"([[{"m": 1}, {"m": 2}]])", Kind::kNotSupported,
       "which the legacy data file layout cannot store: its items have no fixed width"},
      {DataType::fixed_size_list(DataType::dictionary(DataType::int8(), DataType::utf8()), 1),
       R"([["a"]])", Kind::kNotSupported, "its items have no fixed width"},
      {DataType::map(DataType::utf8(), DataType::int32()), R"([[["k", 1]]])", Kind::kSchema,
       "FileWriter::write: unsupported data type: Map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    Schema schema = schema_of(
        {arrow::Field("k", DataType::int32(), false), arrow::Field("v", c.type, false)});
    Written w;
    ASSERT_OK_AND_ASSIGN(
        auto writer, LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message));
    ASSERT_OK_AND_ASSIGN(uint64_t before, writer.tell());
    auto values = arrow::testing::array_from_json(c.type, c.json);
    if (!values) {  // a nested dictionary: built from its values
      auto plain = json_array(DataType::fixed_size_list(DataType::utf8(), 1), c.json);
      ASSERT_OK_AND_ASSIGN(auto keys, arrow::DictionaryArray::make(
                                          json_array(DataType::int8(), "[0]"),
                                          json_array(DataType::utf8(), R"(["a"])")));
      values = arrow::make_array(arrow::ArrayData::make_unchecked(
          c.type, 1, plain->data()->buffers, {keys->data()}));
    }
    std::vector<arrow::RecordBatch> batches{
        batch_of(schema, {json_array(DataType::int32(), "[1]"), *values})};
    EXPECT_ERROR_KIND(writer.write(batches), c.kind, c.message);
    ASSERT_OK_AND_ASSIGN(uint64_t after, writer.tell());
    EXPECT_EQ(after, before);
  }
}

// Values of no bytes, at any depth, are refused when the writer is made: no file is begun.
TEST(LegacyFileTest, ZeroWidthBinaryIsRefusedBeforeTheFileIsBegun) {
  const DataType empty = DataType::fixed_size_binary(0);
  const std::vector<std::pair<DataType, std::string>> cases = {
      {empty, "field v: FixedSizeBinary(0) cannot be written: its values hold no bytes"},
      {DataType::struct_({arrow::Field("e", empty, true)}), "field e: FixedSizeBinary(0)"},
      {DataType::fixed_size_list(arrow::Field("item", empty, true), 2),
       "field item: FixedSizeBinary(0)"},
      {DataType::list(arrow::Field("item", empty, true)), "field item: FixedSizeBinary(0)"},
  };
  for (const auto& [type, message] : cases) {
    SCOPED_TRACE(type.to_string());
    Schema schema =
        schema_of({arrow::Field("k", DataType::int32(), false), arrow::Field("v", type, true)});
    Written w;
    EXPECT_ERROR_KIND(LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message),
                      Kind::kNotSupported, message);
    EXPECT_FALSE(*w.store->exists(w.path));
  }
}

TEST(LegacyFileTest, FileBytesFollowTheLayout) {
  // A struct {a: Int32, b: Utf8} with ids 0, 1, 2: pages only under 1 and 2.
  auto st = DataType::struct_(
      {arrow::Field("a", DataType::int32(), false), arrow::Field("b", DataType::utf8(), false)});
  Schema schema = schema_of({arrow::Field("s", st, false)});
  Written w = write_file(schema, {{batch_of(schema, {json_array(st, R"([{"a": 7, "b": "xy"}])")})}},
                         {.statistics_field_ids = std::vector<int32_t>{}});
  std::string bytes = w.bytes();
  // Int32 page (4 bytes at 0), "xy" (2 bytes at 4), positions 4, 6 at 6..22.
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x07\x00\x00\x00xy", 6));
  int64_t positions[2];
  std::memcpy(positions, bytes.data() + 6, 16);
  EXPECT_EQ(positions[0], 4);
  EXPECT_EQ(positions[1], 6);
  // Page table at 22: ids 0..2, one batch: (0,0), (0,1), (6,1).
  int64_t table[6];
  std::memcpy(table, bytes.data() + 22, 48);
  EXPECT_EQ(std::vector<int64_t>(table, table + 6), (std::vector<int64_t>{0, 0, 0, 1, 6, 1}));
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "TORV");
  uint16_t version[2];
  std::memcpy(version, bytes.data() + bytes.size() - 8, 4);
  EXPECT_EQ(version[0], 0);
  EXPECT_EQ(version[1], 2);
  uint64_t metadata_position;
  std::memcpy(&metadata_position, bytes.data() + bytes.size() - 16, 8);
  uint32_t length;
  std::memcpy(&length, bytes.data() + metadata_position, 4);
  EXPECT_EQ(metadata_position + 4 + length, bytes.size() - 16);
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  EXPECT_EQ(reader->metadata().page_table_position, 22u);
  EXPECT_FALSE(reader->metadata().statistics.has_value());
  EXPECT_EQ(reader->debug_string(), "FileReader { fragment: 3, path: \"data/f.torvo\" }");
}

TEST(LegacyFileTest, WriterEdgeCases) {
  Schema schema = schema_of({arrow::Field("x", DataType::int32(), false)});
  Written w;
  ASSERT_OK_AND_ASSIGN(
      auto writer, LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message));
  std::vector<arrow::RecordBatch> none;
  ASSERT_OK(writer.write(none));
  EXPECT_ERROR_KIND(writer.finish(), Kind::kInvalidInput, "empty page table");
  EXPECT_FALSE(*w.store->exists(w.path));  // the refused finish leaves no file behind

  // A batch of zero rows: entries of length 0, offsets page of one value.
  Schema lists = schema_of({arrow::Field("l", DataType::list(DataType::int32()), false)});
  Written w3 = write_file(
      lists,
      {{batch_of(lists, {json_array(DataType::list(DataType::int32()), "[]")})},
       {batch_of(lists, {json_array(DataType::list(DataType::int32()), "[[1, 2], [], [3]]")})}});
  ASSERT_OK_AND_ASSIGN(auto reader, w3.open());
  EXPECT_EQ(reader->metadata().batch_offsets, (std::vector<int32_t>{0, 0, 3}));
  EXPECT_EQ(reader->page_table().get(0, 0)->length, 1u);
  EXPECT_EQ(reader->page_table().get(1, 0)->length, 0u);
  EXPECT_EQ(reader->page_table().get(0, 1)->length, 4u);
  EXPECT_EQ(reader->page_table().get(1, 1)->length, 3u);
  ASSERT_OK_AND_ASSIGN(auto rows, reader->read_range(0, 3, w3.schema));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::list(DataType::int32()), "[[1, 2], [], [3]]"),
                      rows.column(0));
}

// The metadata record's cache weight: the statistics are held inline, so they add only what
// they own, and their schema counts the room its field list holds, not just the fields in it.
TEST(LegacyFileTest, MetadataWeighsWhatItsStatisticsOwn) {
  Metadata bare;
  bare.batch_offsets = {0, 10};
  DeepSizeContext ctx;
  const uint64_t without = bare.deep_size_within(ctx);

  Metadata empty_stats = bare;
  empty_stats.statistics = StatisticsMetadata{};
  DeepSizeContext ctx2;
  EXPECT_EQ(empty_stats.deep_size_within(ctx2), without);

  Metadata with_room = empty_stats;
  with_room.statistics->schema.fields.reserve(5);
  with_room.statistics->fields.reserve(3);
  with_room.statistics->schema.metadata.emplace("k", "v");
  DeepSizeContext ctx3;
  const auto& stats = *with_room.statistics;
  EXPECT_EQ(with_room.deep_size_within(ctx3),
            without + stats.schema.fields.capacity() * sizeof(Field) +
                stats.fields.capacity() * sizeof(int32_t) + sizeof(torvo::Metadata::value_type) +
                2 * std::string("k").capacity());
}

// A page table weighs 28 bytes per field id and 23 per page, however it came to be.
TEST(LegacyFileTest, PageTableWeighsPerFieldAndPerPage) {
  file::testing::MemoryFile empty;
  ASSERT_OK(empty.create_writer()->shutdown());
  ASSERT_OK_AND_ASSIGN(auto reader, empty.store()->open_reader(empty.path()));
  struct Case {
    const char* name;
    std::function<Result<LegacyPageTable>()> make;
    uint64_t fields, pages;
  };
  const std::vector<Case> cases = {
      {"3 fields of 10 pages",
       [] {
         LegacyPageTable t;
         for (int32_t f = 0; f < 3; ++f) {
           for (int32_t b = 0; b < 10; ++b) t.set(f, b, {1, 1});
         }
         return Result<LegacyPageTable>(std::move(t));
       },
       3, 30},
      {"loaded without batches", [&] { return LegacyPageTable::load(*reader, 0, 4, 9, 0); }, 6, 0},
      {"nothing", [] { return Result<LegacyPageTable>(LegacyPageTable{}); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(LegacyPageTable table, c.make());
    DeepSizeContext ctx;
    EXPECT_EQ(table.deep_size_within(ctx), 28 * c.fields + 23 * c.pages);
  }
  LegacyPageTable three_by_ten;
  for (int32_t f = 0; f < 3; ++f) {
    for (int32_t b = 0; b < 10; ++b) three_by_ten.set(f, b, {1, 1});
  }
  EXPECT_EQ(deep_size(three_by_ten), sizeof(LegacyPageTable) + 774);
}

// A reader weighs its object reader, metadata, page table, schema and statistics page table.
// Readers of one file opened through one cache share all but the object reader and the schema,
// so within one measurement the second adds only those two.
TEST(LegacyFileTest, AReaderWeighsItsFivePartsSharedOnesOnce) {
  Schema schema = schema_of(
      {arrow::Field("x", DataType::int64(), false), arrow::Field("s", DataType::utf8(), true)});
  std::vector<std::vector<arrow::RecordBatch>> groups;
  for (int i = 0; i < 3; ++i) {
    groups.push_back({batch_of(schema, {json_array(DataType::int64(), "[1, 2]"),
                                        json_array(DataType::utf8(), R"(["a", "b"])")})});
  }
  Written w = write_file(schema, groups);
  w.schema.metadata.emplace("a key long enough for the heap", "v");
  TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  ASSERT_OK_AND_ASSIGN(auto first, w.open(&cache));
  ASSERT_OK_AND_ASSIGN(auto second, w.open(&cache));
  ASSERT_NE(first->object_reader(), second->object_reader());

  auto schema_part = [](const Schema& s) {
    uint64_t n = s.fields.capacity() * sizeof(Field);
    for (const Field& f : s.fields) n += f.deep_size();
    for (const auto& [k, v] : s.metadata) {
      n += sizeof(torvo::Metadata::value_type) + k.capacity() + v.capacity();
    }
    return n;
  };
  const Metadata& m = first->metadata();
  ASSERT_TRUE(m.statistics.has_value());
  const uint64_t metadata_part = sizeof(Metadata) + 4 * m.batch_offsets.capacity() +
                                 schema_part(m.statistics->schema) +
                                 4 * m.statistics->fields.capacity();
  // Field ids 0 and 1 over 3 batches. The statistics hold a struct column of three children
  // per field, ids 0 to 7, and their table one page per id.
  ASSERT_EQ(*std::max_element(m.statistics->fields.begin(), m.statistics->fields.end()), 7);
  const uint64_t page_table_part = sizeof(LegacyPageTable) + 28 * 2 + 23 * 6;
  const uint64_t statistics_part = sizeof(LegacyStatisticsTable) + 28 * 8 + 23 * 8;
  const uint64_t own = schema_part(w.schema);
  const uint64_t whole =
      first->object_reader()->deep_size() + metadata_part + page_table_part + own + statistics_part;

  DeepSizeContext ctx;
  EXPECT_EQ(first->deep_size_within(ctx), whole);
  EXPECT_EQ(second->deep_size_within(ctx), second->object_reader()->deep_size() + own);
  EXPECT_EQ(first->deep_size_within(ctx), own);
  EXPECT_EQ(deep_size(*second), sizeof(LegacyFileReader) + whole);

  // Without statistics the optional table weighs its fixed part alone.
  Metadata bare;
  bare.batch_offsets = {0, 2};
  auto alone = std::make_shared<const LegacyFileReader>(
      first->object_reader(), std::make_shared<const Metadata>(bare),
      std::make_shared<const LegacyPageTable>(), std::make_shared<const LegacyStatisticsTable>(),
      Schema{}, 0, 0);
  DeepSizeContext fresh;
  EXPECT_EQ(alone->deep_size_within(fresh), first->object_reader()->deep_size() + sizeof(Metadata) +
                                                4 * bare.batch_offsets.capacity() +
                                                sizeof(LegacyPageTable) +
                                                sizeof(LegacyStatisticsTable));
}

TEST(LegacyFileTest, RangeToBatches) {
  Metadata m;
  m.batch_offsets = {0, 100, 250};
  using R = std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>;
  ASSERT_OK_AND_ASSIGN(auto a, m.range_to_batches(90, 120));
  EXPECT_EQ(a, (R{{0, {90, 100}}, {1, {0, 20}}}));
  ASSERT_OK_AND_ASSIGN(auto b, m.range_to_batches(100, 250));
  EXPECT_EQ(b, (R{{1, {0, 150}}}));
  EXPECT_ERROR_KIND(m.range_to_batches(0, 251), Kind::kInvalidInput,
                    "Range 0..251 is out of bounds 250");
  m.batch_offsets = {0, 5, 5, 10};
  ASSERT_OK_AND_ASSIGN(auto c, m.range_to_batches(5, 7));
  EXPECT_EQ(c, (R{{2, {0, 2}}}));
  pb::Metadata message;
  ASSERT_OK_AND_ASSIGN(auto empty, Metadata::from_pb(message));
  EXPECT_EQ(empty.manifest_position, std::optional<uint64_t>(0));
  EXPECT_FALSE(empty.statistics.has_value());
  // An empty statistics message is statistics of no fields, no ids and position 0.
  message.mutable_statistics();
  ASSERT_OK_AND_ASSIGN(auto bare, Metadata::from_pb(message));
  ASSERT_TRUE(bare.statistics.has_value());
  EXPECT_TRUE(bare.statistics->schema.fields.empty());
  EXPECT_TRUE(bare.statistics->fields.empty());
  EXPECT_EQ(bare.statistics->page_table_position, 0u);
}

// Counts the reads in flight at once; each read takes a few milliseconds, so reads that may
// overlap do.
class OverlapReader final : public io::RangeReader {
 public:
  OverlapReader(std::shared_ptr<io::RangeReader> inner, uint64_t parallelism)
      : inner_(std::move(inner)), parallelism_(parallelism) {}
  std::string debug_string() const override { return "Overlap"; }
  const io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return 4096; }
  uint64_t io_parallelism() const override { return parallelism_; }
  io::ClientResult<uint64_t> size() override { return inner_->size(); }
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    {
      std::lock_guard lock(mu_);
      max_in_flight = std::max(max_in_flight, ++in_flight_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto out = inner_->read_range(range);
    std::lock_guard lock(mu_);
    --in_flight_;
    return out;
  }
  io::ClientResult<io::Bytes> read_all() override { return inner_->read_all(); }
  size_t peak() {
    std::lock_guard lock(mu_);
    const size_t p = max_in_flight;
    max_in_flight = 0;
    return p;
  }
  size_t max_in_flight = 0;

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<io::RangeReader> inner_;
  uint64_t parallelism_;
  std::mutex mu_;
  size_t in_flight_ = 0;
};

TEST(LegacyFileTest, ReadsWithinOneReadOverlapUpToTheStoresParallelism) {
  std::vector<arrow::Field> fields;
  for (int f = 0; f < 6; ++f) {
    fields.emplace_back("c" + std::to_string(f), DataType::int64(), false);
  }
  Schema schema = schema_of(fields);
  // Four file batches of 3 rows; column f of row r holds 100 * f + r.
  std::vector<std::vector<arrow::RecordBatch>> groups;
  for (int b = 0; b < 4; ++b) {
    std::vector<ArrayRef> columns;
    for (int f = 0; f < 6; ++f) {
      columns.push_back(json_array(DataType::int64(),
                                   fmt::format("[{}, {}, {}]", 100 * f + 3 * b, 100 * f + 3 * b + 1,
                                               100 * f + 3 * b + 2)));
    }
    groups.push_back({batch_of(schema, columns)});
  }
  Written w = write_file(schema, groups);
  for (const uint64_t parallelism : {1u, 3u, 8u}) {
    SCOPED_TRACE(parallelism);
    auto overlap = std::make_shared<OverlapReader>(*w.store->open_reader(w.path), parallelism);
    ASSERT_OK_AND_ASSIGN(auto reader,
                         LegacyFileReader::open_with_reader(overlap, nullptr, w.schema, 0, 0, 5,
                                                            nullptr));
    overlap->peak();
    auto expect_rows = [&](const arrow::RecordBatch& batch, const std::vector<int64_t>& rows) {
      ASSERT_EQ(batch.num_columns(), 6);
      for (int f = 0; f < 6; ++f) {
        std::vector<int64_t> want;
        for (int64_t r : rows) want.push_back(100 * f + r);
        EXPECT_TRUE(batch.column(f)->equals(*arrow::Int64Array::from_values(want))) << f;
      }
    };
    ASSERT_OK_AND_ASSIGN(auto one, reader->read_batch(2, ReadBatchParams::RangeFull{}, w.schema));
    expect_rows(one, {6, 7, 8});
    const size_t fields_peak = overlap->peak();
    ASSERT_OK_AND_ASSIGN(auto range, reader->read_range(1, 11, w.schema));
    expect_rows(range, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const size_t range_peak = overlap->peak();
    const std::vector<uint32_t> picked{11, 0, 4, 4, 7};
    ASSERT_OK_AND_ASSIGN(auto taken, reader->take(picked, w.schema));
    expect_rows(taken, {11, 0, 4, 4, 7});
    const size_t take_peak = overlap->peak();
    for (size_t peak : {fields_peak, range_peak, take_peak}) {
      EXPECT_LE(peak, parallelism);
      if (parallelism > 1) {
        EXPECT_GT(peak, 1u);
      }
    }
  }
}

// A file that is not there fails its opening as NotFound, naming its path.
TEST(LegacyFileTest, AMissingFileIsNotFound) {
  auto store = io::ObjectStore::memory();
  auto reader = store->open_reader(io::ObjectPath::from_lenient("data/none.torvo"));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto got = LegacyFileReader::read_metadata(**reader, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kNotFound) << got.error().to_string();
  EXPECT_NE(got.error().to_string().find("data/none.torvo"), std::string::npos)
      << got.error().to_string();
}

// A tail read the store answers short is refused as such: the metadata's position and frame are
// found in the bytes the read brought, never past them.
TEST(LegacyFileTest, ATailReadAnsweredShortIsRefused) {
  Schema schema = schema_of({arrow::Field("x", DataType::int64(), false)});
  Written w = write_file(schema, {{batch_of(schema, {json_array(DataType::int64(), "[1, 2]")})}});
  for (const uint64_t short_by : {uint64_t{1}, uint64_t{16}, uint64_t{100}, ~uint64_t{0}}) {
    SCOPED_TRACE(short_by);
    auto counting = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 4096);
    counting->short_by = short_by;
    EXPECT_ERROR_KIND(LegacyFileReader::read_metadata(*counting, nullptr), TorvoErrorKind::kIO,
                      "was read short");
  }
}

TEST(LegacyFileTest, OpensReadEachPieceOnceThroughTheCache) {
  Schema schema = schema_of(
      {arrow::Field("x", DataType::int64(), false), arrow::Field("s", DataType::utf8(), true)});
  Written w =
      write_file(schema, {{batch_of(schema, {json_array(DataType::int64(), "[1, 2]"),
                                             json_array(DataType::utf8(), R"(["a", "b"])")})}});
  TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  auto open_counted = [&](std::shared_ptr<CountingReader> counting) {
    return LegacyFileReader::open_with_reader(counting, nullptr, w.schema, 0, 0, 1, &cache);
  };
  auto first = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 4096);
  ASSERT_OK_AND_ASSIGN(auto r1, open_counted(first));
  // The tail (holding the metadata), the page table and the statistics page table.
  EXPECT_EQ(first->count(), 3u);
  auto second = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 4096);
  ASSERT_OK_AND_ASSIGN(auto r2, open_counted(second));
  EXPECT_EQ(second->count(), 0u);
  EXPECT_EQ(&r1->metadata(), &r2->metadata());

  TorvoCache fresh = TorvoCache::with_capacity(1 << 20);
  auto shared = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 4096);
  auto open_fresh = [&] {
    return LegacyFileReader::open_with_reader(shared, nullptr, w.schema, 0, 0, 1, &fresh);
  };
  auto f1 = std::async(std::launch::async, open_fresh);
  auto f2 = std::async(std::launch::async, open_fresh);
  ASSERT_TRUE(f1.get().has_value());
  ASSERT_TRUE(f2.get().has_value());
  EXPECT_EQ(shared->count(), 3u);

  // A failed load of either table (both load at once) fails the open with its error and is not
  // kept; the metadata and the other table stay, so the next open reads only what failed.
  TorvoCache after_failure = TorvoCache::with_capacity(1 << 20);
  auto failing = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 4096);
  failing->fail_read = 2;
  auto refused =
      LegacyFileReader::open_with_reader(failing, nullptr, w.schema, 0, 0, 1, &after_failure);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("read refused"), std::string::npos)
      << refused.error().to_string();
  auto retried = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 4096);
  ASSERT_OK_AND_ASSIGN(auto r4, LegacyFileReader::open_with_reader(retried, nullptr, w.schema, 0, 0,
                                                                   1, &after_failure));
  EXPECT_EQ(retried->count(), 1u);
  EXPECT_EQ(r4->num_rows(), 2u);

  // A small block: the metadata message starts before the tail and is read from its position.
  auto small = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 16);
  ASSERT_OK_AND_ASSIGN(
      auto r3, LegacyFileReader::open_with_reader(small, nullptr, w.schema, 0, 0, 1, nullptr));
  EXPECT_EQ(r3->num_rows(), 2u);
  EXPECT_ERROR_KIND(LegacyFileReader::open_with_reader(small, nullptr, w.schema, 0, 7, 5, nullptr),
                    Kind::kInternal, "max_field_id 5 is less than min_field_id 7");
}

// What the cache keeps of an opening: nothing when it fails (the next opening loads again), one
// set of entries per key prefix, and a table of one field when the field ids are one id.
TEST(LegacyFileTest, FailedOpeningsCacheNothingAndPrefixesKeepTheirOwnEntries) {
  Schema schema = schema_of({arrow::Field("x", DataType::int64(), false)});
  Written w = write_file(schema, {{batch_of(schema, {json_array(DataType::int64(), "[1, 2]")})}});
  const std::string good = w.bytes();
  TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  w.put(good.substr(good.size() - 10));  // shorter than its tail
  EXPECT_FALSE(w.open(&cache).has_value());
  EXPECT_EQ(cache.entry_count(), 0u);
  w.put(good);
  ASSERT_OK_AND_ASSIGN(auto opened, w.open(&cache));
  EXPECT_EQ(opened->num_rows(), 2u);
  const uint64_t per_file = cache.entry_count();
  EXPECT_GT(per_file, 0u);

  TorvoCache a = cache.with_key_prefix("a");
  TorvoCache b = cache.with_key_prefix("b");
  auto counted_open = [&](const TorvoCache& handle) {
    auto counting = std::make_shared<CountingReader>(*w.store->open_reader(w.path), 4096);
    auto r = LegacyFileReader::open_with_reader(counting, nullptr, w.schema, 0, 0, 0, &handle);
    EXPECT_TRUE(r.has_value());
    return counting->count();
  };
  EXPECT_GT(counted_open(a), 0u);
  EXPECT_GT(counted_open(b), 0u);
  EXPECT_EQ(counted_open(a), 0u);
  EXPECT_EQ(cache.entry_count(), 3 * per_file);
}
TEST(LegacyFileTest, PageStatisticsAreStoredAndReadBack) {
  Schema schema = schema_of({arrow::Field("x", DataType::int32(), false),
                             arrow::Field("s", DataType::utf8(), true),
                             arrow::Field("v", DataType::list(DataType::float32()), true)});
  auto list = DataType::list(DataType::float32());
  Written w = write_file(
      schema,
      {{batch_of(schema, {json_array(DataType::int32(), "[5, -3, 9]"),
                          json_array(DataType::utf8(), R"(["m", null, "b"])"),
                          json_array(list, "[[1], [], [2]]")})},
       {batch_of(schema, {json_array(DataType::int32(), "[100]"),
                          json_array(DataType::utf8(), R"([null])"), json_array(list, "[[3]]")})}});
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  std::vector<int32_t> ids{0, 1, 2};
  ASSERT_OK_AND_ASSIGN(auto stats, reader->read_page_stats(ids));
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->num_columns(), 2);  // lists keep none
  EXPECT_EQ(stats->schema()->field(0).name(), "0");
  EXPECT_EQ(stats->schema()->field(1).name(), "1");
  auto want_x = json_array(stats->column(0)->type(), R"([{"null_count": 0, "min_value": -3,
      "max_value": 9}, {"null_count": 0, "min_value": 100, "max_value": 100}])");
  EXPECT_ARRAYS_EQUAL(want_x, stats->column(0));
  auto want_s = json_array(stats->column(1)->type(), R"([{"null_count": 1, "min_value": "b",
      "max_value": "m"}, {"null_count": 1, "min_value": null, "max_value": null}])");
  EXPECT_ARRAYS_EQUAL(want_s, stats->column(1));
  std::vector<int32_t> only_s{1};
  ASSERT_OK_AND_ASSIGN(auto just_s, reader->read_page_stats(only_s));
  ASSERT_TRUE(just_s.has_value());
  EXPECT_EQ(just_s.value().num_columns(), 1);
  std::vector<int32_t> unknown{7};
  ASSERT_OK_AND_ASSIGN(auto nothing, reader->read_page_stats(unknown));
  EXPECT_FALSE(nothing.has_value());
}

// Every damaged copy of a good file is refused or read with a clear error, never past its end.
TEST(LegacyFileTest, DamagedFilesGiveClearErrors) {
  Schema schema = schema_of(
      {arrow::Field("x", DataType::int32(), false), arrow::Field("s", DataType::utf8(), false),
       arrow::Field("d", DataType::dictionary(DataType::int8(), DataType::utf8()), false)});
  auto values = json_array(DataType::utf8(), R"(["p", "q"])");
  ASSERT_OK_AND_ASSIGN(
      auto dict, arrow::DictionaryArray::make(json_array(DataType::int8(), "[0, 1, 1]"), values));
  Written w =
      write_file(schema,
                 {{batch_of(schema, {json_array(DataType::int32(), "[1, 2, 3]"),
                                     json_array(DataType::utf8(), R"(["ab", "c", "de"])"), dict})}},
                 {.statistics_field_ids = std::vector<int32_t>{}});
  const std::string good = w.bytes();
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  const uint64_t table = reader->metadata().page_table_position;
  auto patch64 = [](std::string b, uint64_t at, int64_t v) {
    std::memcpy(b.data() + at, &v, 8);
    return b;
  };
  // Data: x at 0..12, "abcde" at 12..17, positions 17..49, keys at 49..52.
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases{
      {"ten bytes", good.substr(0, 10), "does not have sufficient data, len: 10"},
      {"metadata past the end", patch64(good, good.size() - 16, 1 << 30), "file size is too small"},
      {"metadata cut", good.substr(0, good.size() - 17) + good.substr(good.size() - 16), ""},
      {"page length past the end", patch64(good, table + 8, 1 << 20), "runs past the end"},
      {"page position past the end", patch64(good, table, 1 << 30), "runs past the end"},
      {"descending positions", patch64(good, 17 + 8, 16), "non-monotonic"},
      {"positions past the end", patch64(good, 17 + 16, 1 << 30), ""},
      {"bad utf-8",
       [&] {
         std::string b = good;
         b[13] = '\xff';
         return b;
       }(),
       "utf"},
      {"key out of range",
       [&] {
         std::string b = good;
         b[50] = 9;
         return b;
       }(),
       "Invalid dictionary key 9 at index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.put(c.bytes);
    auto opened = w.open();
    Result<arrow::RecordBatch> read =
        opened ? (*opened)->read_range(0, 3, w.schema)
               : Result<arrow::RecordBatch>(std::unexpected(opened.error()));
    ASSERT_FALSE(read.has_value());
    std::string text = read.error().to_string();
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    std::string want = c.message;
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    EXPECT_NE(text.find(want), std::string::npos) << read.error().to_string();
  }
}

// A batch read takes a range, a whole batch or row numbers; a list of ranges is the caller's to
// cut into ranges, and a batch read refuses it before reading anything.
TEST(LegacyFileTest, ABatchReadRefusesAListOfRanges) {
  Schema schema = schema_of({arrow::Field("x", DataType::int32(), false)});
  Written w = write_file(schema, {{batch_of(schema, {json_array(DataType::int32(), "[1, 2, 3]")})}});
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  EXPECT_ERROR_KIND(reader->read_batch(0, ReadBatchParams::ranges({{0, 1}, {2, 3}}), w.schema),
                    Kind::kInternal, "ReadBatchParams::Ranges should not be used in v1 files");
  ASSERT_OK_AND_ASSIGN(auto whole, reader->read_batch(0, ReadBatchParams::RangeFull{}, w.schema));
  EXPECT_EQ(whole.num_rows(), 3);
}

// Ranges past a batch's rows, up to the largest row number, are refused for every field kind; a
// list field's offsets are never read past their page (the end plus one would wrap to 0).
TEST(LegacyFileTest, RangesPastTheRowsAreRefusedForEveryFieldKind) {
  const auto list_type = DataType::list(arrow::Field("item", DataType::int32(), true));
  Schema schema = schema_of({arrow::Field("x", DataType::int32(), false),
                             arrow::Field("l", list_type, true),
                             arrow::Field("s", DataType::utf8(), true)});
  Written w = write_file(schema, {{batch_of(schema, {json_array(DataType::int32(), "[1, 2, 3]"),
                                                     json_array(list_type, "[[1], [], [2, 3]]"),
                                                     json_array(DataType::utf8(), R"(["a", "b", "c"])")})}});
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  const ReadBatchParams past[] = {ReadBatchParams::Range{0, kTop}, ReadBatchParams::Range{1, kTop},
                                  ReadBatchParams::RangeTo{kTop}, ReadBatchParams::Range{2, 4},
                                  ReadBatchParams::RangeTo{kTop - 1}};
  for (const auto& params : past) {
    for (const auto& field : w.schema.fields) {
      SCOPED_TRACE(field.name + " " + params.to_string());
      Schema one;
      one.fields = {field};
      auto read = reader->read_batch(0, params, one);
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().to_string().find("out of range"), std::string::npos)
          << read.error().to_string();
    }
  }
  ASSERT_OK_AND_ASSIGN(auto kept, reader->read_batch(0, ReadBatchParams::Range{1, 3}, w.schema));
  EXPECT_ARRAYS_EQUAL(json_array(list_type, "[[], [2, 3]]"), kept.column(1));
}

// A file counts its rows in 32 bits: a write that would go past the count is refused and leaves
// the file as it was. Null columns hold no bytes, so the rows cost nothing here.
TEST(LegacyFileTest, AWritePastTheFilesRowCountIsRefused) {
  Schema schema = schema_of({arrow::Field("n", DataType::null(), true)});
  auto nulls = [&](int64_t n) { return batch_of(schema, {arrow::new_null_array(DataType::null(), n)}); };
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  Written w;
  ASSERT_OK_AND_ASSIGN(
      auto writer, LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message));
  ASSERT_OK(writer.write(std::vector<arrow::RecordBatch>{nulls(kMax - 1)}));
  EXPECT_ERROR_KIND(writer.write(std::vector<arrow::RecordBatch>{nulls(1), nulls(1)}),
                    Kind::kInvalidInput, "a legacy data file holds at most 2147483647 rows");
  ASSERT_OK(writer.write(std::vector<arrow::RecordBatch>{nulls(1)}));
  EXPECT_ERROR_KIND(writer.write(std::vector<arrow::RecordBatch>{nulls(1)}), Kind::kInvalidInput,
                    "1 more cannot join its 2147483647");
  ASSERT_OK_AND_ASSIGN(uint64_t rows, writer.finish());
  EXPECT_EQ(rows, uint64_t{kMax});
  w.schema = writer.schema();
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  EXPECT_EQ(reader->metadata().batch_offsets,
            (std::vector<int32_t>{0, static_cast<int32_t>(kMax - 1), static_cast<int32_t>(kMax)}));
}

// Rows are grouped by the batch they lie in; a row past the file's last falls in the batch after
// the last one, which the take names.
TEST(LegacyFileTest, ATakePastTheLastRowNamesTheBatchAfterTheLast) {
  Schema schema = schema_of({arrow::Field("x", DataType::int32(), false)});
  auto rows = [&](int32_t from, int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return batch_of(schema, {arrow::Int32Array::from_values(v)});
  };
  Written w = write_file(schema, {{rows(0, 100)}, {rows(100, 150)}, {rows(250, 50)}});
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  ASSERT_EQ(reader->metadata().batch_offsets, (std::vector<int32_t>{0, 100, 250, 300}));
  ASSERT_OK_AND_ASSIGN(auto taken, reader->take(std::vector<uint32_t>{299, 5, 120}, w.schema));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::int32(), "[299, 5, 120]"), taken.column(0));
  for (const auto& wanted : {std::vector<uint32_t>{299, 300}, std::vector<uint32_t>{1000, 0}}) {
    EXPECT_ERROR_KIND(reader->take(wanted, w.schema), Kind::kInvalidInput,
                      "batch_id: 3 out of bounds");
  }
}

TEST(LegacyFileTest, ListOffsetsPastTheChildFailATake) {
  // A take lists the child rows it needs before reading the child: offsets that reach far past
  // the child's rows must fail the take, not list a billion rows.
  Schema schema = schema_of({arrow::Field("l", DataType::list(DataType::int16()), true)});
  Written w = write_file(
      schema, {{batch_of(schema, {json_array(DataType::list(DataType::int16()), "[[1, 2], [3]]")})}},
      {.statistics_field_ids = std::vector<int32_t>{}});
  std::string bytes = w.bytes();
  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  // The page table's first entry is the list's offsets page: 0, 2, 3 as 32-bit values.
  int64_t offsets_at = 0;
  std::memcpy(&offsets_at, bytes.data() + reader->metadata().page_table_position, 8);
  const int32_t far = 1 << 30;
  std::memcpy(bytes.data() + offsets_at + 8, &far, 4);
  w.put(bytes);
  ASSERT_OK_AND_ASSIGN(auto damaged, w.open());
  ASSERT_OK_AND_ASSIGN(auto first, damaged->take(std::vector<uint32_t>{0}, w.schema));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::list(DataType::int16()), "[[1, 2]]"), first.column(0));
  auto second = damaged->take(std::vector<uint32_t>{1}, w.schema);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().to_string().find("reaches row 1073741824 of a child of 3 rows"),
            std::string::npos)
      << second.error().to_string();
}

// A store's writer that counts what it is handed and how often it is flushed, and fails every
// write once `fail_after` bytes have gone through.
class CountingSink final : public io::PositionedWriter {
 public:
  explicit CountingSink(std::unique_ptr<io::PositionedWriter> inner) : inner_(std::move(inner)) {}
  io::WriteResultOr<size_t> write(std::span<const uint8_t> data) override {
    if (handed + data.size() > fail_after) {
      return std::unexpected(io::WriteError::other("the disk is full"));
    }
    ++writes;
    auto n = inner_->write(data);
    if (n) handed += *n;
    return n;
  }
  io::WriteResultOr<void> flush() override {
    ++flushes;
    return inner_->flush();
  }
  io::WriteResultOr<void> close() override { return inner_->close(); }
  Result<uint64_t> tell() override { return inner_->tell(); }
  Result<io::WriteResult> shutdown() override { return inner_->shutdown(); }

  size_t writes = 0, flushes = 0;
  uint64_t handed = 0;
  uint64_t fail_after = UINT64_MAX;

 private:
  std::unique_ptr<io::PositionedWriter> inner_;
};

// Batches of `rows` rows: id counts up from `first`, x is id / 2.
arrow::RecordBatch id_x_batch(const Schema& schema, int64_t first, int64_t rows) {
  std::vector<int64_t> ids(static_cast<size_t>(rows));
  std::vector<double> xs(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    ids[static_cast<size_t>(r)] = first + r;
    xs[static_cast<size_t>(r)] = static_cast<double>(first + r) / 2;
  }
  return batch_of(schema,
                  {arrow::Int64Array::from_values(ids), arrow::Float64Array::from_values(xs)});
}

// Many small batches reach the store's writer in a few large pieces, every write call still
// ends with one flush of it, and every page and record lands where its position says, across
// the pieces' edges.
TEST(LegacyFileTest, SmallBatchesReachTheStoreInFewPiecesWithAFlushPerWrite) {
  Schema schema = schema_of({arrow::Field("id", DataType::int64(), false),
                             arrow::Field("x", DataType::float64(), false)});
  Written w;
  auto sink_owner = std::make_unique<CountingSink>(*w.store->create_writer(w.path));
  CountingSink* sink = sink_owner.get();
  LegacyFileWriter writer(std::move(sink_owner), schema, {}, write_schema_message);
  // 1,000-row batches (16,000 bytes each), then one batch larger than a piece, then small ones
  // again; a framed record between batches, as index files store them.
  const std::vector<int64_t> sizes = [] {
    std::vector<int64_t> v(300, 1000);
    v.push_back(100'000);
    for (int i = 0; i < 20; ++i) v.push_back(7);
    return v;
  }();
  std::vector<uint64_t> page_starts;
  std::vector<std::pair<uint64_t, std::string>> records;
  int64_t first = 0;
  for (size_t b = 0; b < sizes.size(); ++b) {
    ASSERT_OK_AND_ASSIGN(uint64_t before, writer.tell());
    page_starts.push_back(before);
    ASSERT_OK(writer.write(std::vector{id_x_batch(schema, first, sizes[b])}));
    first += sizes[b];
    EXPECT_EQ(sink->flushes, b + 1);
    ASSERT_OK_AND_ASSIGN(uint64_t after, writer.tell());
    EXPECT_EQ(after - before, static_cast<uint64_t>(sizes[b]) * 16);
    if (b % 97 == 3) {
      pb::Metadata record;
      record.add_batch_offsets(static_cast<int32_t>(b));
      ASSERT_OK_AND_ASSIGN(uint64_t at, io::write_message(writer.output(), record));
      records.emplace_back(at, record.SerializeAsString());
    }
  }
  // The pieces: about one per megabyte written, not one or two per batch.
  const uint64_t pages_bytes = static_cast<uint64_t>(first) * 16;
  EXPECT_LE(sink->writes, pages_bytes / BufferedOutput::kHandOnBytes + 4);
  EXPECT_LT(sink->handed, pages_bytes);  // the last bytes wait for finish
  ASSERT_OK_AND_ASSIGN(uint64_t rows, writer.finish());
  EXPECT_EQ(rows, static_cast<uint64_t>(first));
  w.schema = writer.schema();

  ASSERT_OK_AND_ASSIGN(auto reader, w.open());
  ASSERT_EQ(reader->num_batches(), static_cast<int32_t>(sizes.size()));
  for (int32_t b = 0; b < reader->num_batches(); ++b) {
    // id's page starts the batch, x's follows it.
    const LegacyPageEntry* id = reader->page_table().get(0, b);
    const LegacyPageEntry* x = reader->page_table().get(1, b);
    ASSERT_TRUE(id != nullptr && x != nullptr);
    EXPECT_EQ(id->position, page_starts[static_cast<size_t>(b)]) << b;
    EXPECT_EQ(x->position, id->position + static_cast<uint64_t>(sizes[static_cast<size_t>(b)]) * 8);
  }
  ASSERT_OK_AND_ASSIGN(auto all, reader->read_range(0, rows, w.schema));
  EXPECT_TRUE(all.column(0)->equals(*id_x_batch(schema, 0, first).column(0)));
  EXPECT_TRUE(all.column(1)->equals(*id_x_batch(schema, 0, first).column(1)));
  for (const auto& [at, bytes] : records) {
    ASSERT_OK_AND_ASSIGN(auto back, io::read_message<pb::Metadata>(*reader->object_reader(), at));
    EXPECT_EQ(back.SerializeAsString(), bytes);
  }
}

// Bytes held for later still fail the file when the store refuses them: a write call or finish
// reports IO, finish never answers rows, and the target is not created.
TEST(LegacyFileTest, AStoreFailureOfBufferedPagesFailsTheFile) {
  Schema schema = schema_of({arrow::Field("id", DataType::int64(), false),
                             arrow::Field("x", DataType::float64(), false)});
  for (const uint64_t fail_after : {uint64_t{0}, uint64_t{3'000'000}, uint64_t{4'790'000}}) {
    SCOPED_TRACE(fail_after);
    io::testing::TempDir dir;
    auto store = io::ObjectStore::local();
    const io::ObjectPath path = dir.store_path("f.torvo");
    auto sink_owner = std::make_unique<CountingSink>(*store->create_writer(path));
    sink_owner->fail_after = fail_after;
    LegacyFileWriter writer(std::move(sink_owner), schema, {}, write_schema_message);
    std::optional<TorvoError> failed;
    for (int b = 0; b < 300 && !failed; ++b) {
      auto r = writer.write(std::vector{id_x_batch(schema, b * 1000, 1000)});
      if (!r) failed = r.error();
    }
    if (!failed) {
      auto rows = writer.finish();
      ASSERT_FALSE(rows.has_value());
      failed = rows.error();
    }
    EXPECT_EQ(failed->kind(), Kind::kIO) << failed->to_string();
    EXPECT_NE(failed->to_string().find("the disk is full"), std::string::npos)
        << failed->to_string();
    EXPECT_FALSE(*store->exists(path));
  }
}

// A legacy file on a local store is published whole at finish: after write calls, each ended
// by a flush, the target still does not exist (a second reader finds nothing), and after finish
// it reads back whole.
TEST(LegacyFileTest, ALocalFileAppearsOnlyAtFinish) {
  Schema schema = schema_of({arrow::Field("id", DataType::int64(), false),
                             arrow::Field("x", DataType::float64(), false)});
  io::testing::TempDir dir;
  auto store = io::ObjectStore::local();
  const io::ObjectPath path = dir.store_path("f.torvo");
  ASSERT_OK_AND_ASSIGN(auto writer,
                       LegacyFileWriter::create(*store, path, schema, {}, write_schema_message));
  for (int b = 0; b < 100; ++b) {
    ASSERT_OK(writer.write(std::vector{id_x_batch(schema, b * 1000, 1000)}));
  }
  EXPECT_FALSE(*store->exists(path));
  EXPECT_FALSE(store->open_reader(path).has_value());
  ASSERT_OK_AND_ASSIGN(uint64_t rows, writer.finish());
  ASSERT_OK_AND_ASSIGN(auto reader,
                       LegacyFileReader::open(*store, path, writer.schema(), 0, 0, 1, nullptr));
  ASSERT_OK_AND_ASSIGN(auto all, reader->read_range(0, rows, writer.schema()));
  EXPECT_TRUE(all.column(0)->equals(*id_x_batch(schema, 0, 100'000).column(0)));
}

int32_t max_field_id(const Schema& schema) {
  std::vector<int32_t> ids = field_ids_pre_order(schema.fields);
  return *std::max_element(ids.begin(), ids.end());
}

// A reader that reads small ranges inline, as a local file does, and records every read and the
// thread it ran on.
class InlineReader final : public io::RangeReader {
 public:
  explicit InlineReader(std::shared_ptr<io::RangeReader> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "Inline"; }
  const io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return 4096; }
  uint64_t io_parallelism() const override { return 8; }
  bool reads_small_ranges_inline() const override { return true; }
  io::ClientResult<uint64_t> size() override { return inner_->size(); }
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    {
      std::lock_guard lock(mu_);
      ranges.push_back(range);
      threads.insert(std::this_thread::get_id());
    }
    return inner_->read_range(range);
  }
  io::ClientResult<io::Bytes> read_all() override { return inner_->read_all(); }
  void clear() {
    ranges.clear();
    threads.clear();
  }
  std::vector<io::ByteRange> ranges;
  std::set<std::thread::id> threads;

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<io::RangeReader> inner_;
  std::mutex mu_;
};

// Every type of the round-trip cases side by side in one file of three batches (the first
// values, the second, the first again), the columns of each batch cut to the shortest of them.
Written every_type_file() {
  std::vector<arrow::Field> fields;
  std::vector<ArrayRef> first, second;
  for (const auto& c : type_cases()) {
    fields.emplace_back(c.name, c.type, c.nullable);
    first.push_back(json_array(c.type, c.first));
    second.push_back(json_array(c.type, c.second));
  }
  Schema schema = schema_of(fields);
  auto cut = [](std::vector<ArrayRef> columns) {
    int64_t n = INT64_MAX;
    for (const auto& c : columns) n = std::min(n, c->length());
    for (auto& c : columns) c = c->slice(0, n);
    return columns;
  };
  return write_file(schema, {{batch_of(schema, cut(first))},
                             {batch_of(schema, cut(second))},
                             {batch_of(schema, cut(first))}});
}

// Every type, side by side in one file, reads back the same through a reader that reads runs of
// adjacent fixed-width pages at once as through one that reads page by page: whole and partial
// ranges, single batches and takes.
TEST(LegacyFileTest, RunsOfAdjacentPagesReadBackLikePageByPage) {
  Written w = every_type_file();
  ASSERT_OK_AND_ASSIGN(auto plain, w.open());
  auto runs_reader = std::make_shared<InlineReader>(*w.store->open_reader(w.path));
  ASSERT_OK_AND_ASSIGN(auto runs,
                       LegacyFileReader::open_with_reader(runs_reader, nullptr, w.schema, 3, 0,
                                                          max_field_id(w.schema), nullptr));
  const uint64_t n = plain->num_rows();
  ASSERT_GE(n, 4u);
  for (const auto& [s, e] :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, n}, {1, n}, {0, 1}, {1, n - 1}, {n - 2, n}}) {
    SCOPED_TRACE(fmt::format("{}..{}", s, e));
    ASSERT_OK_AND_ASSIGN(auto want, plain->read_range(s, e, w.schema));
    for (const bool on_calling_thread : {false, true}) {
      ASSERT_OK_AND_ASSIGN(auto got, runs->read_range(s, e, w.schema, on_calling_thread));
      EXPECT_TRUE(got.equals(want));
    }
  }
  for (int32_t b = 0; b < plain->num_batches(); ++b) {
    const auto& offsets = plain->metadata().batch_offsets;
    const uint64_t batch_rows = static_cast<uint64_t>(offsets[static_cast<size_t>(b) + 1] -
                                                      offsets[static_cast<size_t>(b)]);
    std::vector<ReadBatchParams> selections{ReadBatchParams::RangeFull{},
                                            ReadBatchParams::Range{0, 1}};
    if (batch_rows > 1) selections.push_back(ReadBatchParams::Range{1, batch_rows});
    for (const auto& params : selections) {
      ASSERT_OK_AND_ASSIGN(auto want, plain->read_batch(b, params, w.schema));
      ASSERT_OK_AND_ASSIGN(auto got, runs->read_batch(b, params, w.schema));
      EXPECT_TRUE(got.equals(want)) << b;
    }
  }
  const std::vector<uint32_t> rows{static_cast<uint32_t>(n - 1), 0, 2, 2, 1};
  ASSERT_OK_AND_ASSIGN(auto want, plain->take(rows, w.schema));
  ASSERT_OK_AND_ASSIGN(auto got, runs->take(rows, w.schema, true));
  EXPECT_TRUE(got.equals(want));
}

// Fixed-width pages that lie next to one another, within a batch and from batch to batch, are
// read with one request per run; pages with others between them (strings, booleans) and the
// ends of partial batches are read on their own. On request everything runs on the calling
// thread.
TEST(LegacyFileTest, AdjacentFixedWidthPagesAreReadOncePerRun) {
  auto fsl = DataType::fixed_size_list(DataType::float32(), 2);
  auto inner = DataType::struct_(
      {arrow::Field("k", DataType::int32(), false), arrow::Field("v", fsl, false)});
  struct Case {
    std::string name;
    std::vector<arrow::Field> fields;
    uint64_t start, end;
    size_t reads;  // of the whole read_range
  };
  // Four batches of 3 rows.
  const std::vector<Case> cases = {
      // id, x, s.k, s.v, h: five adjacent pages per batch, the batches one after another.
      {"fixed, whole batches",
       {arrow::Field("id", DataType::int64(), false), arrow::Field("x", DataType::float64(), false),
        arrow::Field("s", inner, false), arrow::Field("h", DataType::fixed_size_binary(3), false)},
       0,
       12,
       1},
      // Batches 1 and 2 whole form one run with the last piece of batch 0 (h ends where batch
      // 1 starts) and the first of batch 3 (id starts where batch 2 ends); the other pieces of
      // batch 0 (rows 1..3) and batch 3 (rows 0..2) stand apart: 4 + 1 + 4 runs.
      {"fixed, partial ends",
       {arrow::Field("id", DataType::int64(), false), arrow::Field("x", DataType::float64(), false),
        arrow::Field("s", inner, false), arrow::Field("h", DataType::fixed_size_binary(3), false)},
       1,
       11,
       9},
      // One batch with a string page between a and b: a and b are apart, so nothing is gained
      // and each page is read as before: a, b, and the string page's offsets and bytes.
      {"a string between",
       {arrow::Field("a", DataType::int64(), false), arrow::Field("t", DataType::utf8(), false),
        arrow::Field("b", DataType::float64(), false)},
       0,
       3,
       4},
      // A boolean page (read on its own) between a and b; b of batch k and a of batch k + 1 lie
      // next to one another: runs a0, b0 a1, b1 a2, b2 a3, b3, and the four boolean pages.
      {"a boolean between",
       {arrow::Field("a", DataType::int64(), false), arrow::Field("f", DataType::boolean(), false),
        arrow::Field("b", DataType::float64(), false)},
       0,
       12,
       5 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schema schema = schema_of(c.fields);
    std::vector<std::vector<arrow::RecordBatch>> groups;
    for (int b = 0; b < 4; ++b) {
      std::vector<ArrayRef> columns;
      for (const auto& f : c.fields) {
        const int64_t r = 3 * b;
        std::string json;
        switch (f.type().id()) {
          case arrow::TypeId::kStruct:
            json = fmt::format(R"([{{"k": {0}, "v": [{0}, 1]}}, {{"k": {1}, "v": [{1}, 2]}},
                                   {{"k": {2}, "v": [{2}, 3]}}])",
                               r, r + 1, r + 2);
            break;
          case arrow::TypeId::kFixedSizeBinary:
            json = fmt::format(R"(["a{:02}", "b{:02}", "c{:02}"])", r, r, r);
            break;
          case arrow::TypeId::kUtf8:
            json = fmt::format(R"(["t{}", "", "tt{}"])", r, r);
            break;
          case arrow::TypeId::kBoolean:
            json = b % 2 ? "[true, false, true]" : "[false, false, true]";
            break;
          default:
            json = fmt::format("[{}, {}, {}]", r, r + 1, r + 2);
        }
        columns.push_back(json_array(f.type(), json));
      }
      groups.push_back({batch_of(schema, columns)});
    }
    Written w = write_file(schema, groups);
    ASSERT_OK_AND_ASSIGN(auto plain, w.open());
    auto counted = std::make_shared<InlineReader>(*w.store->open_reader(w.path));
    ASSERT_OK_AND_ASSIGN(auto reader,
                         LegacyFileReader::open_with_reader(counted, nullptr, w.schema, 0, 0,
                                                            max_field_id(w.schema), nullptr));
    ASSERT_OK_AND_ASSIGN(auto want, plain->read_range(c.start, c.end, w.schema));
    counted->clear();
    ASSERT_OK_AND_ASSIGN(auto got, reader->read_range(c.start, c.end, w.schema, true));
    EXPECT_TRUE(got.equals(want));
    EXPECT_EQ(counted->ranges.size(), c.reads);
    EXPECT_EQ(counted->threads, std::set<std::thread::id>{std::this_thread::get_id()});
    // No byte is read twice.
    auto ranges = counted->ranges;
    std::sort(ranges.begin(), ranges.end(),
              [](const io::ByteRange& x, const io::ByteRange& y) { return x.start < y.start; });
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].end, ranges[i].start);
  }
}

// Entries set in any order of fields and batches are found again, unset places are absent, and
// the written table loads back to the same entries, (0, 0) where none was set.
TEST(LegacyFileTest, PageTableEntriesInAnyOrder) {
  LegacyPageTable table;
  const std::vector<std::tuple<int32_t, int32_t, LegacyPageEntry>> set = {
      {7, 2, {700, 72}}, {3, 0, {300, 30}}, {5, 1, {500, 51}}, {7, 0, {70, 70}}, {3, 2, {32, 32}}};
  for (const auto& [f, b, e] : set) table.set(f, b, e);
  for (const auto& [f, b, e] : set) {
    ASSERT_NE(table.get(f, b), nullptr) << f << " " << b;
    EXPECT_EQ(*table.get(f, b), e);
  }
  for (const auto& [f, b] : std::vector<std::pair<int32_t, int32_t>>{
           {3, 1}, {4, 0}, {5, 0}, {7, 1}, {2, 0}, {8, 0}, {3, 3}, {3, -1}}) {
    EXPECT_EQ(table.get(f, b), nullptr) << f << " " << b;
  }
  table.set(3, 0, {301, 31});  // set again: replaced
  EXPECT_EQ(*table.get(3, 0), (LegacyPageEntry{301, 31}));
  file::testing::MemoryFile file;
  {
    auto out = file.create_writer();
    ASSERT_OK_AND_ASSIGN(uint64_t at, table.write(*out, 3));
    EXPECT_EQ(at, 0u);
    ASSERT_OK(out->shutdown());
  }
  ASSERT_OK_AND_ASSIGN(auto reader, file.store()->open_reader(file.path()));
  ASSERT_OK_AND_ASSIGN(auto loaded, LegacyPageTable::load(*reader, 0, 3, 7, 3));
  for (int32_t f = 3; f <= 7; ++f) {
    for (int32_t b = 0; b < 3; ++b) {
      const LegacyPageEntry* want = table.get(f, b);
      ASSERT_NE(loaded.get(f, b), nullptr);
      EXPECT_EQ(*loaded.get(f, b), want ? *want : LegacyPageEntry{}) << f << " " << b;
    }
  }
  EXPECT_EQ(loaded.get(8, 0), nullptr);
  EXPECT_EQ(loaded.get(3, 3), nullptr);
}

// A table whose field ids reach the largest id writes its block and loads back: one field at
// INT32_MAX is one 16-byte entry, two fields below it two.
TEST(LegacyFileTest, PageTableAtTheLargestFieldId) {
  for (const int32_t first : {INT32_MAX, INT32_MAX - 1}) {
    SCOPED_TRACE(first);
    LegacyPageTable table;
    for (int64_t f = first; f <= INT32_MAX; ++f) {
      table.set(static_cast<int32_t>(f), 0, {static_cast<uint64_t>(f) - 7, 9});
    }
    file::testing::MemoryFile file;
    {
      auto out = file.create_writer();
      ASSERT_OK_AND_ASSIGN(uint64_t at, table.write(*out, first));
      EXPECT_EQ(at, 0u);
      EXPECT_EQ(*out->tell(), 16u * static_cast<uint64_t>(INT32_MAX - first + 1));
      ASSERT_OK(out->shutdown());
    }
    ASSERT_OK_AND_ASSIGN(auto reader, file.store()->open_reader(file.path()));
    ASSERT_OK_AND_ASSIGN(auto loaded, LegacyPageTable::load(*reader, 0, first, INT32_MAX, 1));
    ASSERT_NE(loaded.get(INT32_MAX, 0), nullptr);
    EXPECT_EQ(*loaded.get(INT32_MAX, 0), (LegacyPageEntry{uint64_t{INT32_MAX} - 7, 9}));
  }
}

// The page table holds an entry for every id from the smallest to the largest in every batch:
// ids the table could not hold (a span of 2^31 wants 32 GiB a batch) are refused with their
// reason when the writer is made, and again by a write through a writer made directly, before
// any byte; never a failed allocation part way.
TEST(LegacyFileTest, FieldIdsTooFarApartForThePageTableAreRefused) {
  constexpr int32_t kBound = 1 << 26;  // the entries one file's table may hold
  struct Case {
    int32_t low, high;
    bool refused;
  };
  const Case cases[] = {
      {0, INT32_MAX, true},         {0, kBound, true},           {-1, kBound - 1, true},
      {1, kBound, false},           {0, kBound - 1, false},      {INT32_MAX - 1, INT32_MAX, false},
      {0, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + " to " + std::to_string(c.high));
    Schema schema = schema_of({arrow::Field("x", DataType::int32(), false),
                               arrow::Field("y", DataType::int32(), false)});
    schema.fields[0].id = c.low;
    schema.fields[1].id = c.high;
    Written w;
    auto made = LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message);
    if (!c.refused) {
      EXPECT_TRUE(made.has_value()) << made.error().to_string();
      continue;
    }
    const std::string text = "keeps a page entry for every field id from " +
                             std::to_string(c.low) + " to " + std::to_string(c.high);
    EXPECT_ERROR_KIND(made, Kind::kInvalidInput, text);
    ASSERT_OK_AND_ASSIGN(auto out, w.store->create_writer(w.path));
    LegacyFileWriter direct(std::move(out), schema, {}, write_schema_message);
    std::vector<arrow::RecordBatch> batches{batch_of(
        schema, {json_array(DataType::int32(), "[1]"), json_array(DataType::int32(), "[2]")})};
    EXPECT_ERROR_KIND(direct.write(batches), Kind::kInvalidInput, text);
    EXPECT_EQ(*direct.tell(), 0u);
  }
}

// Ids at the top of their range write and read back: the table starts at the smallest id, and
// the dictionary of the field of id INT32_MAX is stored (the walk over the ids ends there).
TEST(LegacyFileTest, FieldsOfTheLargestIdsWriteAndReadBack) {
  auto values = json_array(DataType::utf8(), R"(["red", "green"])");
  ASSERT_OK_AND_ASSIGN(auto keys, arrow::DictionaryArray::make(json_array(DataType::int8(), "[1, 0]"),
                                                               values));
  Schema schema =
      schema_of({arrow::Field("x", DataType::int32(), false),
                 arrow::Field("d", DataType::dictionary(DataType::int8(), DataType::utf8()), false)});
  schema.fields[0].id = INT32_MAX - 1;
  schema.fields[1].id = INT32_MAX;
  Written w = write_file(schema, {{batch_of(schema, {json_array(DataType::int32(), "[7, 8]"), keys})}});
  ASSERT_TRUE(w.schema.fields[1].dictionary.has_value());
  EXPECT_EQ(w.schema.fields[1].dictionary->length, 2u);
  Schema loaded = with_stored_dictionaries(w);
  ASSERT_TRUE(loaded.fields[1].dictionary.has_value());
  EXPECT_ARRAYS_EQUAL(values, loaded.fields[1].dictionary->values);
  ASSERT_OK_AND_ASSIGN(auto reader, LegacyFileReader::open(*w.store, w.path, loaded, 0,
                                                           INT32_MAX - 1, INT32_MAX, nullptr));
  ASSERT_OK_AND_ASSIGN(auto all, reader->read_range(0, 2, loaded));
  EXPECT_ARRAYS_EQUAL(json_array(DataType::int32(), "[7, 8]"), all.column(0));
  EXPECT_ARRAYS_EQUAL(keys, all.column(1));
}

// A file of no batches opens at once whatever field ids the caller says it covers (its page
// table holds nothing to look up), up to the largest id there is.
TEST(LegacyFileTest, AFileOfNoBatchesOpensForAnyFieldIds) {
  Written w;
  {
    ASSERT_OK_AND_ASSIGN(auto out, w.store->create_writer(w.path));
    Metadata m;
    m.batch_offsets = {0};
    ASSERT_OK_AND_ASSIGN(uint64_t at, io::write_message(*out, m.to_pb()));
    const uint8_t magic[4] = {'T', 'O', 'R', 'V'};
    ASSERT_OK(io::write_footer(*out, at, kLegacyMajorVersion, kLegacyMinorVersion, magic));
    ASSERT_OK(out->shutdown());
  }
  Schema schema = schema_of({arrow::Field("x", DataType::int64(), false)});
  for (const int32_t max_id : {0, 1 << 30, INT32_MAX}) {
    SCOPED_TRACE(max_id);
    ASSERT_OK_AND_ASSIGN(auto reader,
                         LegacyFileReader::open(*w.store, w.path, schema, 0, 0, max_id, nullptr));
    EXPECT_EQ(reader->num_rows(), 0u);
    EXPECT_EQ(reader->page_table().get(0, 0), nullptr);
    EXPECT_EQ(reader->page_table().get(max_id, 0), nullptr);
    ASSERT_OK_AND_ASSIGN(auto none, reader->read_range(0, 0, schema));
    EXPECT_EQ(none.num_rows(), 0);
  }
}

// A copy of `w`'s file in a local store, opened there.
struct LocalCopy {
  io::testing::TempDir dir;
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::local();
  io::ObjectPath path = dir.store_path("f.torvo");
  void put(const std::string& bytes) const { ASSERT_TRUE(store->put(path, bytes_of(bytes))); }
  Result<std::shared_ptr<const LegacyFileReader>> open(const Schema& schema) const {
    return LegacyFileReader::open(*store, path, schema, 3, 0, max_field_id(schema), nullptr);
  }
  static std::span<const uint8_t> bytes_of(const std::string& b) {
    return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
  }
};

// On a local file, the plain fixed-width columns of a range over several batches are read
// straight into their buffers, one vectored read per run of adjacent pages, and every type
// reads back as the page-by-page read of the same bytes does; a page too short for its rows
// fails there as it does page by page.
TEST(LegacyFileTest, ALocalFileReadsRangesStraightIntoColumns) {
  {
    SCOPED_TRACE("every type");
    Written w = every_type_file();
    LocalCopy local;
    local.put(w.bytes());
    ASSERT_OK_AND_ASSIGN(auto plain, w.open());
    ASSERT_OK_AND_ASSIGN(auto direct, local.open(w.schema));
    const uint64_t n = plain->num_rows();
    for (const auto& [s, e] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, n}, {1, n}, {1, n - 1}, {n - 2, n}}) {
      SCOPED_TRACE(fmt::format("{}..{}", s, e));
      ASSERT_OK_AND_ASSIGN(auto want, plain->read_range(s, e, w.schema));
      ASSERT_OK_AND_ASSIGN(auto got, direct->read_range(s, e, w.schema, true));
      EXPECT_TRUE(got.equals(want));
    }
  }
  Schema schema = schema_of({arrow::Field("id", DataType::int64(), false),
                             arrow::Field("x", DataType::float64(), false)});
  // Four batches of 3 rows: id0 x0 id1 x1 ... one after another.
  std::vector<std::vector<arrow::RecordBatch>> groups;
  for (int b = 0; b < 4; ++b) groups.push_back({id_x_batch(schema, 3 * b, 3)});
  Written w = write_file(schema, groups);
  LocalCopy local;
  local.put(w.bytes());
  ASSERT_OK_AND_ASSIGN(auto reader, local.open(w.schema));
  struct Case {
    uint64_t start, end;
    uint64_t reads;
  };
  // Rows 1..11: id0's tail stands alone, x0's tail runs on through id3's head, x3's head alone.
  for (const Case& c : {Case{0, 12, 1}, Case{1, 11, 3}, Case{3, 9, 1}}) {
    SCOPED_TRACE(fmt::format("{}..{}", c.start, c.end));
    const uint64_t before = local.store->io_stats().read_iops;
    ASSERT_OK_AND_ASSIGN(auto got, reader->read_range(c.start, c.end, w.schema, true));
    EXPECT_EQ(local.store->io_stats().read_iops - before, c.reads);
    const auto want = id_x_batch(schema, static_cast<int64_t>(c.start),
                                 static_cast<int64_t>(c.end - c.start));
    EXPECT_TRUE(got.column(0)->equals(*want.column(0)));
    EXPECT_TRUE(got.column(1)->equals(*want.column(1)));
  }
  // x of batch 1 said to hold 2 rows: the same error on both stores.
  ASSERT_OK_AND_ASSIGN(auto opened, w.open());
  const uint64_t table = opened->metadata().page_table_position;
  std::string damaged = w.bytes();
  const int64_t two = 2;
  std::memcpy(damaged.data() + table + 8 * (2 * (4 + 1) + 1), &two, 8);
  w.put(damaged);
  local.put(damaged);
  ASSERT_OK_AND_ASSIGN(auto plain, w.open());
  ASSERT_OK_AND_ASSIGN(auto direct, local.open(w.schema));
  auto want = plain->read_range(0, 12, w.schema);
  auto got = direct->read_range(0, 12, w.schema, true);
  ASSERT_FALSE(want.has_value());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), want.error().to_string());
}

// On a local file a take reads the stretches of fixed-width pages its rows lie in first, those
// at most a block (4 KiB) apart in one read, across the ends of pages and batches; rows come
// back in the caller's order, repeats kept, as they do page by page. A page damaged inside such
// a stretch fails the take (or reads the same bytes) as it does page by page.
TEST(LegacyFileTest, ALocalTakeReadsNeighbouringPagesInOneRead) {
  Schema schema = schema_of({arrow::Field("id", DataType::int64(), false),
                             arrow::Field("x", DataType::float64(), false)});
  // Four batches of 1,000 rows: id0 x0 id1 x1 ..., pages of 8,000 bytes one after another.
  constexpr int32_t kBatches = 4;
  std::vector<std::vector<arrow::RecordBatch>> groups;
  for (int b = 0; b < kBatches; ++b) groups.push_back({id_x_batch(schema, 1000 * b, 1000)});
  Written w = write_file(schema, groups);
  LocalCopy local;
  local.put(w.bytes());
  ASSERT_OK_AND_ASSIGN(auto plain, w.open());
  ASSERT_OK_AND_ASSIGN(auto reader, local.open(w.schema));
  ASSERT_EQ(reader->object_reader()->block_size(), 4096u);
  std::vector<uint32_t> backwards;
  for (uint32_t r = 2999; r >= 1000; --r) backwards.push_back(r);
  backwards.push_back(1500);
  struct Case {
    const char* name;
    std::vector<uint32_t> rows;
    uint64_t reads;  // page by page: one per field and batch, more for rows far apart
  };
  const std::vector<Case> cases = {
      {"two whole batches, backwards, a repeat", backwards, 1},
      // x0's tail and id1's head in one read; id0's tail and x1's head on their own.
      {"a batch's last row and the next one's first", {1000, 999, 1000}, 3},
      {"rows a batch apart", {5, 2005}, 4},
      // Row 600 of id0 lies 3,192 bytes before x0's head: one read; the heads stand alone.
      {"rows of one page far apart", {600, 0, 3, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = local.store->io_stats().read_iops;
    ASSERT_OK_AND_ASSIGN(auto got, reader->take(c.rows, w.schema, true));
    EXPECT_EQ(local.store->io_stats().read_iops - before, c.reads);
    ASSERT_OK_AND_ASSIGN(auto want, plain->take(c.rows, w.schema));
    EXPECT_TRUE(got.equals(want));
    ASSERT_EQ(got.num_rows(), static_cast<int64_t>(c.rows.size()));
    const auto& ids = got.column(0)->as<arrow::Int64Array>();
    const auto& xs = got.column(1)->as<arrow::Float64Array>();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(ids.value(static_cast<int64_t>(i)), c.rows[i]);
      EXPECT_EQ(xs.value(static_cast<int64_t>(i)), static_cast<double>(c.rows[i]) / 2);
    }
  }
  // Damage inside the stretch rows 999..2000 read as one: the same answer on both stores.
  const uint64_t table = plain->metadata().page_table_position;
  const std::string good = w.bytes();
  // The page table holds (position, length) per field and batch, field after field.
  auto entry = [&](int32_t field, int32_t batch) {
    return table + 16 * static_cast<uint64_t>(field * kBatches + batch);
  };
  struct Damage {
    const char* name;
    uint64_t at;
    int64_t value;
  };
  const int64_t size = static_cast<int64_t>(good.size());
  int64_t id1_at = 0;
  std::memcpy(&id1_at, good.data() + entry(0, 1), 8);
  for (const Damage& d : {Damage{"x1 holds 2 rows", entry(1, 1) + 8, 2},
                          Damage{"id1 lies past the end", entry(0, 1), size + 100},
                          Damage{"id1 runs past the end", entry(0, 1), size - 4000},
                          Damage{"x1 is id1's page", entry(1, 1), id1_at}}) {
    SCOPED_TRACE(d.name);
    std::string damaged = good;
    std::memcpy(damaged.data() + d.at, &d.value, 8);
    w.put(damaged);
    local.put(damaged);
    ASSERT_OK_AND_ASSIGN(auto plain_damaged, w.open());
    ASSERT_OK_AND_ASSIGN(auto local_damaged, local.open(w.schema));
    const std::vector<uint32_t> rows{2000, 999, 1500, 1000, 1998};
    auto want = plain_damaged->take(rows, w.schema);
    auto got = local_damaged->take(rows, w.schema, true);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_TRUE(got->equals(*want));
    } else {
      EXPECT_EQ(got.error().to_string(), want.error().to_string());
    }
  }
}

}  // namespace
}  // namespace torvo::file::legacy

namespace torvo::file::legacy {
namespace {

// The items of a fixed-size list of plain values have no validity on this layout: a null item,
// under an item declared nullable or not, is refused before any page, and the next batch is
// written as usual.
TEST(LegacyFileTest, NullItemsOfAFixedSizeListAreRefused) {
  struct Case {
    bool item_nullable;
    std::string message;
  };
  const std::vector<Case> cases = {
      {true, "The field `item` holds null values, which the legacy data file layout cannot store"},
      {false,
       "The field `item` contained null values even though the field is marked non-null in the "
       "schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item_nullable ? "nullable item" : "non-null item");
    const DataType type =
        DataType::fixed_size_list(arrow::Field("item", DataType::int32(), c.item_nullable), 2);
    Schema schema = schema_of({arrow::Field("v", type, false)});
    const auto values = [&](const char* json) {
      const ArrayRef loose = json_array(DataType::fixed_size_list(DataType::int32(), 2), json);
      return arrow::make_array(arrow::ArrayData::make_unchecked(
          type, loose->length(), loose->data()->buffers, loose->data()->children));
    };
    Written w;
    ASSERT_OK_AND_ASSIGN(
        auto writer, LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message));
    ASSERT_OK_AND_ASSIGN(uint64_t before, writer.tell());
    // The batch's own type declares the item, as the stored schema keeps no field for it.
    const auto batch = [&](const char* json) {
      const ArrayRef v = values(json);
      return arrow::RecordBatch::make_unchecked(
          arrow::Schema::make({arrow::Field("v", type, false)}), {v}, v->length());
    };
    std::vector<arrow::RecordBatch> bad{batch("[[1, null], [3, 4]]")};
    EXPECT_ERROR_KIND(writer.write(bad), Kind::kInvalidInput, c.message);
    ASSERT_OK_AND_ASSIGN(uint64_t after, writer.tell());
    EXPECT_EQ(after, before);
    std::vector<arrow::RecordBatch> good{batch("[[5, 6]]")};
    ASSERT_OK(writer.write(good));
    ASSERT_OK_AND_ASSIGN(uint64_t rows, writer.finish());
    EXPECT_EQ(rows, 1u);
    w.schema = writer.schema();
    ASSERT_OK_AND_ASSIGN(auto reader, w.open());
    ASSERT_OK_AND_ASSIGN(auto got, reader->read_range(0, 1, w.schema));
    EXPECT_EQ(got.column(0)->to_string(), good[0].column(0)->to_string());
  }
}

}  // namespace
}  // namespace torvo::file::legacy

namespace torvo::file::legacy {
namespace {

// A non-null dictionary column whose valid keys name a null value holds nulls.
TEST(LegacyFileTest, ANonNullDictionaryWhoseKeysNameANullValueIsRefused) {
  Schema schema = schema_of(
      {arrow::Field("d", DataType::dictionary(DataType::int8(), DataType::utf8()), false)});
  const auto values = json_array(DataType::utf8(), R"(["a", null])");
  struct Case {
    const char* keys;
    bool taken;
  };
  for (const Case& c : {Case{"[0, 0]", true}, Case{"[1, 0]", false}}) {
    SCOPED_TRACE(c.keys);
    ASSERT_OK_AND_ASSIGN(
        auto keys, arrow::DictionaryArray::make(json_array(DataType::int8(), c.keys), values));
    Written w;
    ASSERT_OK_AND_ASSIGN(
        auto writer, LegacyFileWriter::create(*w.store, w.path, schema, {}, write_schema_message));
    std::vector<arrow::RecordBatch> batch{batch_of(schema, {keys})};
    if (c.taken) {
      EXPECT_TRUE(writer.write(batch).has_value());
    } else {
      EXPECT_ERROR_KIND(writer.write(batch), Kind::kInvalidInput,
                        "The field `d` contained null values even though the field is marked "
                        "non-null in the schema");
    }
  }
}

}  // namespace
}  // namespace torvo::file::legacy
