// The printed forms of a data file's reader and its records.
#include "torvo/file/debug_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/arrow/json_array.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/test_util.h"

namespace torvo::file {
namespace {

// A nullable int32 field at the top level, which the parent id of -1 marks. Only the name, id and
// encoding vary between cases; every other member keeps its default, which the expected strings
// spell out.
Field field(std::string name, int32_t id, std::optional<Encoding> encoding) {
  Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = -1;
  f.logical_type = LogicalType("int32");
  f.encoding = encoding;
  f.nullable = true;
  return f;
}

// The member names of a record printed in the alternate form, in order: the lines indented by
// exactly four.
std::vector<std::string> top_level_names(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The size test comes first so that line[4] can be read. Members of nested records have a
    // space at index 4 and are skipped, as are the lines that close a nested record or list. For "
    // num_rows: 3," the colon is at index 12, so the name is the 8 characters from index 4,
    // "num_rows".
    if (line.size() > 4 && line.starts_with("    ") && line[4] != ' ' && line[4] != '}' &&
        line[4] != ']') {
      names.push_back(line.substr(4, line.find(':') - 4));
    }
  }
  return names;
}

// Each case pairs a value that is already built with the two rendering flags, so one loop covers
// the one-line, alternate and hexadecimal forms. The strings are compared whole: a renamed,
// reordered or added member fails here and calls for a change to the expected text.
TEST(FileDebugTextTest, RecordsPrintTheirFieldsInOrder) {
  FileReaderOptions options;
  // Only one of the two decoder switches is turned on, so the expected text tells them apart: true
  // for this one, and false for validate_on_decode, which keeps its default.
  options.cache_repetition_index = true;
  options.read_chunk_size = 4096;
  auto schema = std::make_shared<const torvo::Schema>();
  torvo::Schema one;
  one.fields = {field("a", 0, std::nullopt), field("b", 1, Encoding::kDictionary)};
  // The value is v"w, with a quote inside it, to show that strings are escaped as they print: the
  // output holds v\"w.
  one.metadata = {{"k", "v\"w"}};
  const std::string a_field =
      "Field { name: \"a\", id: 0, parent_id: -1, logical_type: LogicalType(\"int32\"), "
      "metadata: {}, encoding: None, nullable: true, children: [], dictionary: None, "
      "unenforced_primary_key_position: None }";
  // Differs from the first field in its encoding, which is set here: a field's optional encoding
  // prints as Some(Dictionary), where an unset one prints as None.
  const std::string b_field =
      "Field { name: \"b\", id: 1, parent_id: -1, logical_type: LogicalType(\"int32\"), "
      "metadata: {}, encoding: Some(Dictionary), nullable: true, children: [], dictionary: None, "
      "unenforced_primary_key_position: None }";
  struct Case {
    const char* name;
    DebugValue value;
    bool alternate;
    bool hex;
    std::string expected;
  };
  // Hexadecimal digits are lower case and have no prefix: 255 prints as ff, 16 as 10 and the id 26
  // as 1a. In the alternate form the last entry also ends with a comma, while empty lists and maps
  // stay on one line as [] and {}.
  const Case cases[] = {
      {"plugins", decoder_plugins_debug_value(), false, false, "DecoderPlugins"},
      {"plugins, alternate", decoder_plugins_debug_value(), true, false, "DecoderPlugins"},
      {"buffer", debug_value(BufferDescriptor{64, 10}), false, false,
       "BufferDescriptor { position: 64, size: 10 }"},
      {"buffer in hexadecimal", debug_value(BufferDescriptor{255, 16}), false, true,
       "BufferDescriptor { position: ff, size: 10 }"},
      {"buffer, alternate", debug_value(BufferDescriptor{1, 2}), true, false,
       "BufferDescriptor {\n    position: 1,\n    size: 2,\n}"},
      {"options", debug_value(options), false, false,
       "FileReaderOptions { decoder_config: DecoderConfig { cache_repetition_index: true, "
       "validate_on_decode: false }, read_chunk_size: 4096 }"},
      {"empty projection", debug_value(ReaderProjection{schema, {}}), false, false,
       "ReaderProjection { schema: Schema { fields: [], metadata: {} }, column_indices: [] }"},
      {"projection", debug_value(ReaderProjection{std::make_shared<const torvo::Schema>(one), {0, 1}}),
       false, false,
       "ReaderProjection { schema: Schema { fields: [" + a_field + ", " + b_field +
           "], metadata: {\"k\": \"v\\\"w\"} }, column_indices: [0, 1] }"},
      {"projection, alternate", debug_value(ReaderProjection{schema, {3, 4}}), true, false,
       "ReaderProjection {\n"
       "    schema: Schema {\n"
       "        fields: [],\n"
       "        metadata: {},\n"
       "    },\n"
       "    column_indices: [\n"
       "        3,\n"
       "        4,\n"
       "    ],\n"
       "}"},
      // A negative integer in hexadecimal is its two's complement at its own width.
      {"field in hexadecimal",
       torvo::Schema{.fields = {field("x", 26, std::nullopt)}, .metadata = {}}.debug_value(), false,
       true,
       "Schema { fields: [Field { name: \"x\", id: 1a, parent_id: ffffffff, logical_type: "
       "LogicalType(\"int32\"), metadata: {}, encoding: None, nullable: true, children: [], "
       "dictionary: None, unenforced_primary_key_position: None }], metadata: {} }"},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the case's name is what tells a failure in one from a
    // failure in another.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.render(c.alternate, c.hex), c.expected);
  }
}

// Writes a small file into memory and opens it again for each test, so the printed records are
// those a real read produces. A failed ASSERT in SetUp keeps the test body from running, so the
// bodies can use reader_ without checking it.
class OpenedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), true)});
    auto writer = FileWriter::make(file_.create_writer(), *torvo::Schema::try_from_arrow(*schema));
    ASSERT_TRUE(writer.has_value());
    auto batch = arrow::RecordBatch::make(
        schema, {arrow::testing::json_array(arrow::DataType::int64(), "[1, 2, 3]")});
    ASSERT_TRUE((*writer)->write_batch(*batch).has_value());
    // The file has to be finished before it is opened: the encoders may still hold the three rows
    // until then, and the footer is written last.
    ASSERT_TRUE((*writer)->finish().has_value());
    auto reader = FileReader::open(file_.open(), std::nullopt, TorvoCache::with_capacity(1 << 20));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    reader_ = *reader;
  }

  // Declared before reader_, so it is destroyed after it.
  testing::MemoryFile file_;
  std::shared_ptr<const FileReader> reader_;
};

TEST_F(OpenedFileTest, ReaderPrintsItsFieldsInOrder) {
  const std::string text = debug_text(*reader_, /*alternate=*/true);
  // The whole list is compared, so a missing, extra or moved member fails, whatever the values
  // are.
  EXPECT_EQ(top_level_names(text),
            (std::vector<std::string>{"scheduler", "base_projection", "num_rows", "metadata",
                                      "decoder_plugins", "cache", "options"}));
  EXPECT_NE(text.find("    num_rows: 3,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    decoder_plugins: DecoderPlugins,\n"), std::string::npos) << text;

  const std::string compact = debug_text(*reader_);
  // The comparison stops where the Recording value opens, so what that value prints inside its
  // parentheses is left free.
  EXPECT_TRUE(compact.starts_with("FileReader { scheduler: TorvoEncodingsIo { scheduler: "
                                  "FileScheduler { reader: Recording("))
      << compact;
  // The projection given at no open is the file's whole schema: its one column.
  EXPECT_NE(compact.find("column_indices: [0] }, num_rows: 3, metadata: CachedFileMetadata { "
                         "file_schema: Schema { fields: [Field { name: \"id\""),
            std::string::npos)
      << compact;
}

// A page's encoding prints wrapped in the file version's kind of description.
TEST(FileDebugTextTest, PageEncodingsPrintTheirKind) {
  const PageEncoding legacy{encodings::ArrayEncoding()};
  EXPECT_EQ(debug_text(legacy), "Legacy(ArrayEncoding { array_encoding: None })");
  encodings21::PageLayout layout;
  // Asking for the mutable constant layout also selects it as the layout that is set, hence
  // Some(ConstantLayout(...)) below. The members left unset show both defaults: None for absent
  // messages and values, 0 for plain counts.
  layout.mutable_constant_layout()->add_layers(encodings21::RepdefNullableItem);
  const PageEncoding structural{layout};
  EXPECT_EQ(debug_text(structural),
            "Structural(PageLayout { layout: Some(ConstantLayout(ConstantLayout { layers: "
            "[RepdefNullableItem], inline_value: None, rep_compression: None, def_compression: "
            "None, num_rep_values: 0, num_def_values: 0 })) })");
  // In the alternate form a tuple also puts its content on an indented line of its own with a
  // trailing comma, and the message inside is indented one step further.
  EXPECT_EQ(debug_text(legacy, /*alternate=*/true),
            "Legacy(\n"
            "    ArrayEncoding {\n"
            "        array_encoding: None,\n"
            "    },\n"
            ")");
}

TEST_F(OpenedFileTest, MetadataPrintsItsFieldsInOrder) {
  const CachedFileMetadata& meta = *reader_->metadata();
  const std::string text = debug_text(meta, /*alternate=*/true);
  EXPECT_EQ(top_level_names(text),
            (std::vector<std::string>{"file_schema", "column_metadatas", "column_infos", "num_rows",
                                      "file_buffers", "num_data_bytes", "num_column_metadata_bytes",
                                      "num_global_buffer_bytes", "num_footer_bytes",
                                      "major_version", "minor_version"}));
  const std::string compact = debug_text(meta);
  // Position and size depend on how the writer lays out the file, so the expected text takes them
  // from the metadata itself. The bracket that closes right after the first descriptor also
  // requires that there is exactly one file buffer. Doubled braces are fmt's escape for a single
  // one.
  EXPECT_NE(compact.find(fmt::format("num_rows: 3, file_buffers: [BufferDescriptor {{ position: "
                                     "{}, size: {} }}], num_data_bytes: {}",
                                     meta.file_buffers.at(0).position,
                                     meta.file_buffers.at(0).size, meta.num_data_bytes)),
            std::string::npos)
      << compact;
  // Matching the end of the text, closing brace included, shows that the version numbers, 0 and 3,
  // are the last members printed.
  EXPECT_TRUE(compact.ends_with(fmt::format("num_footer_bytes: {}, major_version: 0, "
                                            "minor_version: 3 }}",
                                            meta.num_footer_bytes)))
      << compact;
  // One column: its stored record and its pages.
  EXPECT_NE(compact.find("column_metadatas: [ColumnMetadata { encoding: "), std::string::npos)
      << compact;
  // This matches only if the column infos decoded, since a failure would print Err( in place of
  // the list. The first page's 3 rows are all the rows written.
  EXPECT_NE(compact.find("column_infos: [ColumnInfo { index: 0, page_infos: [PageInfo { "
                         "num_rows: 3, "),
            std::string::npos)
      << compact;
}

}  // namespace
}  // namespace torvo::file
