#include "torvo/table/legacy_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/arrow/json_array.h"
#include "torvo/core/logical_type.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/io/object_writer.h"
#include "torvo/io/test_util.h"
#include "torvo/io/traits.h"
#include "torvo/table/manifest_io.h"

namespace torvo::table {
namespace {

using arrow::DataType;

// A file written with its schema record in manifest form opens by itself: the schema, the
// dictionary values and the rows come back.
TEST(SelfDescribedLegacyFileTest, OpensWithItsOwnSchemaAndDictionaries) {
  auto store = io::ObjectStore::memory();
  auto path = io::ObjectPath::from_lenient("index/part.torvo");
  auto st = DataType::struct_({arrow::Field("k", DataType::uint32(), false)});
  arrow::Schema arrow_schema(
      {arrow::Field("code", DataType::dictionary(DataType::int16(), DataType::utf8()), false),
       arrow::Field("s", st, false)},
      {{"torvo:pq", "{}"}});
  auto schema = *Schema::try_from_arrow(arrow_schema);
  auto values = arrow::testing::json_array(DataType::utf8(), R"(["x", "yy", "zzz"])");
  auto codes = *arrow::DictionaryArray::make(
      arrow::testing::json_array(DataType::int16(), "[2, 0, 1, 1]"), values);
  auto s = arrow::testing::json_array(st, R"([{"k": 1}, {"k": 2}, {"k": 3}, {"k": 4}])");
  auto batch = *arrow::RecordBatch::make(arrow_schema, {codes, s});
  auto writer =
      file::legacy::LegacyFileWriter::create(*store, path, schema, {}, write_schema_manifest);
  ASSERT_TRUE(writer.has_value());
  std::vector<arrow::RecordBatch> batches{batch};
  ASSERT_TRUE(writer->write(batches).has_value());
  ASSERT_TRUE(writer->finish().has_value());

  TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  auto reader = open_self_described(*store, path, &cache);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const Schema& got = (*reader)->schema();
  ASSERT_EQ(got.fields.size(), 2u);
  EXPECT_EQ(got.metadata.at("torvo:pq"), "{}");
  ASSERT_TRUE(got.fields[0].dictionary && got.fields[0].dictionary->values);
  EXPECT_TRUE(got.fields[0].dictionary->values->equals(*values));
  auto rows = (*reader)->read_range(0, 4, got);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(rows->column(0)->equals(*codes));
  EXPECT_TRUE(rows->column(1)->equals(*s));
}

// A legacy manifest file stores its dictionaries' values ahead of the manifest, in field-id
// order.
TEST(LegacyManifestDictionariesTest, WrittenInIdOrderAndReadBack) {
  auto store = io::ObjectStore::memory();
  auto path = io::ObjectPath::from_lenient("_versions/1.manifest");
  arrow::Schema arrow_schema(
      {arrow::Field("a", DataType::dictionary(DataType::int8(), DataType::int64()), false),
       arrow::Field("b", DataType::dictionary(DataType::int16(), DataType::utf8()), false)});
  Manifest m;
  m.schema = *Schema::try_from_arrow(arrow_schema);
  m.data_format = DataStorageFormat{"torvo", "0.1"};
  auto numbers = arrow::testing::json_array(DataType::int64(), "[15, -20]");
  auto texts = arrow::testing::json_array(DataType::utf8(), R"(["x", "yy", "zzz"])");
  m.schema.fields[0].dictionary = Dictionary{0, 0, numbers};
  m.schema.fields[1].dictionary = Dictionary{0, 0, texts};
  auto written = write_manifest_file(*store, path, m, nullptr, nullptr);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(m.schema.fields[0].dictionary->length, 2u);
  EXPECT_EQ(m.schema.fields[1].dictionary->length, 3u);
  EXPECT_LT(m.schema.fields[0].dictionary->offset, m.schema.fields[1].dictionary->offset);

  auto back = read_manifest(*store, path, std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_TRUE(back->schema.fields[0].dictionary && back->schema.fields[0].dictionary->values);
  EXPECT_TRUE(back->schema.fields[0].dictionary->values->equals(*numbers));
  ASSERT_TRUE(back->schema.fields[1].dictionary && back->schema.fields[1].dictionary->values);
  EXPECT_TRUE(back->schema.fields[1].dictionary->values->equals(*texts));
}

// A legacy manifest of one dictionary field "b" of text values.
Manifest legacy_manifest_of(arrow::ArrayRef values, bool nullable) {
  Manifest m;
  m.schema = *Schema::try_from_arrow(arrow::Schema(
      {arrow::Field("b", DataType::dictionary(DataType::int16(), DataType::utf8()), nullable)}));
  m.data_format = DataStorageFormat{"torvo", "0.1"};
  m.schema.fields[0].dictionary = Dictionary{0, 0, std::move(values)};
  return m;
}

// A client that counts the size requests (metadata-only gets) it is asked.
class CountingHeads final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    heads += o.head;
    return ForwardingStore::get_opts(p, o);
  }
  int heads = 0;
};

// The dictionaries are read from the file whose size the manifest's read measured: the store is
// asked for the size once when the caller knows none, and never when the caller knows it.
TEST(LegacyManifestDictionariesTest, ReadWithTheSizeTheManifestReadMeasured) {
  auto store = io::ObjectStore::memory();
  auto path = io::ObjectPath::from_lenient("_versions/1.manifest");
  auto texts = arrow::testing::json_array(DataType::utf8(), R"(["x", "yy", "zzz"])");
  Manifest m = legacy_manifest_of(texts, false);
  ASSERT_TRUE(write_manifest_file(*store, path, m, nullptr, nullptr).has_value());
  const uint64_t size = *store->size(path);
  auto counting = std::make_shared<CountingHeads>(store->inner);
  store->inner = counting;
  for (const auto& known : {std::optional<uint64_t>(size), std::optional<uint64_t>()}) {
    SCOPED_TRACE(known ? "size known" : "size unknown");
    counting->heads = 0;
    auto back = read_manifest(*store, path, known);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_TRUE(back->schema.fields[0].dictionary && back->schema.fields[0].dictionary->values);
    EXPECT_TRUE(back->schema.fields[0].dictionary->values->equals(*texts));
    EXPECT_EQ(counting->heads, known ? 0 : 1);
  }
}

// An empty dictionary is stored and loaded like any other, so a version read back can be
// written again.
TEST(LegacyManifestDictionariesTest, EmptyDictionaryReadsBackAndWritesAgain) {
  auto store = io::ObjectStore::memory();
  auto path = io::ObjectPath::from_lenient("_versions/1.manifest");
  Manifest m = legacy_manifest_of(arrow::testing::json_array(DataType::utf8(), "[]"), true);
  ASSERT_TRUE(write_manifest_file(*store, path, m, nullptr, nullptr).has_value());
  auto back = read_manifest(*store, path, std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_TRUE(back->schema.fields[0].dictionary && back->schema.fields[0].dictionary->values);
  EXPECT_EQ(back->schema.fields[0].dictionary->values->length(), 0);
  auto again = write_manifest_file(*store, io::ObjectPath::from_lenient("_versions/2.manifest"),
                                   *back, nullptr, nullptr);
  EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

// A legacy dictionary field that cannot be stored fails the write; no manifest is left. Any
// other table passes such a field over.
TEST(LegacyManifestDictionariesTest, UnstorableDictionariesFailTheWrite) {
  arrow::Schema arrow_schema(
      {arrow::Field("code", DataType::dictionary(DataType::int16(), DataType::utf8()), false)});
  const auto base = *Schema::try_from_arrow(arrow_schema);
  struct Case {
    std::string name;
    std::optional<Dictionary> dictionary;
    std::string format;
    std::string error;  // empty: the write succeeds
    TorvoErrorKind kind = TorvoErrorKind::kIO;
  };
  const Case cases[] = {
      {"no dictionary", std::nullopt, "0.1", "Torvo field code misses dictionary info"},
      {"no values", Dictionary{}, "0.1",
       "Torvo field code: is dictionary type, but misses the dictionary value array"},
      {"boolean values",
       Dictionary{0, 0, arrow::testing::json_array(DataType::boolean(), "[true]")}, "0.1",
       "as dictionary value type", TorvoErrorKind::kSchema},
      {"float values", Dictionary{0, 0, arrow::testing::json_array(DataType::float32(), "[1.5]")},
       "0.1", "Does not support Float32 as dictionary value type", TorvoErrorKind::kSchema},
      {"not a legacy table", Dictionary{}, "2.0", ""},
  };
  for (const auto& c : cases) {
    auto store = io::ObjectStore::memory();
    auto path = io::ObjectPath::from_lenient("_versions/1.manifest");
    Manifest m;
    m.schema = base;
    m.schema.fields[0].dictionary = c.dictionary;
    m.data_format = DataStorageFormat{"torvo", c.format};
    auto written = write_manifest_file(*store, path, m, nullptr, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(written.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().kind(), c.kind) << c.name;
    EXPECT_NE(written.error().to_string().find(c.error), std::string::npos)
        << c.name << ": " << written.error().to_string();
    EXPECT_FALSE(store->size(path).has_value()) << c.name;
  }
}

// A dictionary of values with no Arrow form here is still a dictionary field: at the top or
// nested, with or without its values, it is refused and no manifest is left, as any other
// unstorable dictionary is, rather than committed without its values.
// A schema of `field`, with each dictionary field of `field` named by its own type even where no
// schema made from Arrow types may hold it (those fields are made as dictionaries of strings, then
// renamed): for testing what the manifest layer does with such a stored name.
Schema schema_naming(const arrow::Field& field) {
  std::function<arrow::Field(const arrow::Field&)> placeholder = [&](const arrow::Field& f) {
    if (f.type().id() == arrow::TypeId::kDictionary) {
      return arrow::Field(f.name(), DataType::dictionary(f.type().dictionary_key_type(), DataType::utf8()),
                          f.nullable());
    }
    if (f.type().id() == arrow::TypeId::kStruct) {
      std::vector<arrow::Field> children;
      for (const auto& c : f.type().fields()) children.push_back(placeholder(c));
      return arrow::Field(f.name(), DataType::struct_(std::move(children)), f.nullable());
    }
    return f;
  };
  Schema schema = *Schema::try_from_arrow(arrow::Schema({placeholder(field)}));
  std::function<void(Field&, const arrow::Field&)> rename = [&](Field& f, const arrow::Field& a) {
    if (a.type().id() == arrow::TypeId::kDictionary) {
      f.logical_type = *LogicalType::from_arrow_type(a.type());
    }
    for (size_t i = 0; i < f.children.size() && a.type().id() == arrow::TypeId::kStruct; ++i) {
      rename(f.children[i], a.type().fields()[i]);
    }
  };
  rename(schema.fields[0], field);
  return schema;
}

TEST(LegacyManifestDictionariesTest, DictionariesOfDecimalsAndFixedBinariesFailTheWrite) {
  struct Case {
    std::string name;
    DataType value_type;
    std::string values;
    bool nested;
    bool with_values;
    std::string error;
    TorvoErrorKind kind;
  };
  const Case cases[] = {
      {"decimal values", DataType::decimal128(10, 2), R"(["1.25", "-3.00"])", false, true,
       "as dictionary value type", TorvoErrorKind::kSchema},
      {"decimal, none given", DataType::decimal128(10, 2), "", false, false,
       "Torvo field d misses dictionary info", TorvoErrorKind::kIO},
      {"fixed binary values", DataType::fixed_size_binary(2), R"(["ab", "cd"])", false, true,
       "as dictionary value type", TorvoErrorKind::kSchema},
      {"nested decimal values", DataType::decimal128(10, 2), R"(["1.25"])", true, true,
       "as dictionary value type", TorvoErrorKind::kSchema},
      {"nested fixed binary, none given", DataType::fixed_size_binary(2), "", true, false,
       "Torvo field d misses dictionary info", TorvoErrorKind::kIO},
  };
  for (const auto& c : cases) {
    arrow::Field d("d", DataType::dictionary(DataType::int8(), c.value_type), true);
    Manifest m;
    m.schema = schema_naming(c.nested ? arrow::Field("s", DataType::struct_({d}), true) : d);
    m.data_format = DataStorageFormat{"torvo", "0.1"};
    Field& field = c.nested ? m.schema.fields[0].children[0] : m.schema.fields[0];
    if (c.with_values) {
      field.dictionary = Dictionary{0, 0, arrow::testing::json_array(c.value_type, c.values)};
    }
    auto store = io::ObjectStore::memory();
    auto path = io::ObjectPath::from_lenient("_versions/1.manifest");
    auto written = write_manifest_file(*store, path, m, nullptr, nullptr);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().kind(), c.kind) << c.name;
    EXPECT_NE(written.error().to_string().find(c.error), std::string::npos)
        << c.name << ": " << written.error().to_string();
    EXPECT_FALSE(store->size(path).has_value()) << c.name;
  }
}

// A legacy manifest naming such a dictionary field is refused when read, not opened with the
// field's values missing.
TEST(LegacyManifestDictionariesTest, ReadingADecimalDictionaryIsRefused) {
  arrow::Field d("d", DataType::dictionary(DataType::int8(), DataType::decimal128(10, 2)), true);
  for (bool nested : {false, true}) {
    Manifest m;
    m.schema = schema_naming(nested ? arrow::Field("s", DataType::struct_({d}), true) : d);
    m.data_format = DataStorageFormat{"torvo", "0.1"};
    (nested ? m.schema.fields[0].children[0] : m.schema.fields[0]).dictionary =
        Dictionary{0, 1, nullptr};
    // Written by hand: this library's writer refuses such a manifest.
    constexpr uint8_t kMagic[4] = {'T', 'O', 'R', 'V'};
    auto store = io::ObjectStore::memory();
    auto path = io::ObjectPath::from_lenient("_versions/1.manifest");
    auto writer = io::ObjectWriter::create(*store, path);
    ASSERT_TRUE(writer.has_value());
    auto position = io::write_message(**writer, m.to_pb());
    ASSERT_TRUE(position.has_value());
    ASSERT_TRUE(io::write_footer(**writer, *position, 0, 2, kMagic).has_value());
    ASSERT_TRUE((*writer)->shutdown().has_value());
    auto back = read_manifest(*store, path, std::nullopt);
    ASSERT_FALSE(back.has_value()) << "nested " << nested;
    EXPECT_NE(back.error().to_string().find("dict:decimal"), std::string::npos)
        << back.error().to_string();
  }
}

// The schema record a legacy data file embeds is a first-version manifest of this library's
// writing, with no fragments and no sections.
TEST(SchemaManifestTest, IsAFirstVersionManifestOfTheSchemaAlone) {
  auto store = io::ObjectStore::memory();
  auto path = io::ObjectPath::from_lenient("schema.bin");
  auto schema =
      *Schema::try_from_arrow(arrow::Schema({arrow::Field("x", DataType::int32(), true)}));
  auto writer = io::ObjectWriter::create(*store, path);
  ASSERT_TRUE(writer.has_value());
  auto position = write_schema_manifest(**writer, schema);
  ASSERT_TRUE(position.has_value()) << position.error().to_string();
  EXPECT_EQ(*position, 0u);
  ASSERT_TRUE((*writer)->shutdown().has_value());
  auto bytes = store->read_one_all(path);
  ASSERT_TRUE(bytes.has_value());
  auto message = io::read_message_from_buffer<pb::Manifest>(bytes->span());
  ASSERT_TRUE(message.has_value());
  auto m = Manifest::from_pb(*message);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->writer_version, WriterVersion::current());
  EXPECT_EQ(m->data_format, DataStorageFormat("torvo", "0.1"));
  EXPECT_TRUE(m->fragments->empty());
  EXPECT_FALSE(m->index_section || m->transaction_section);
  EXPECT_EQ(m->schema.fields.at(0).name, "x");
}

}  // namespace
}  // namespace torvo::table
