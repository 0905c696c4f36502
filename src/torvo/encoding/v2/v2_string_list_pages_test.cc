// Stored forms of string, dictionary, FSST and list pages, and what damaged or foreign pages of
// those kinds give when read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "torvo/encoding/v2/v2_test_util.h"

namespace torvo::encoding {
namespace {

// The bytes of buffer `b` of page `p` of column `c`.
std::vector<uint8_t> page_buffer(const MemoryFile& file, size_t c, size_t p, size_t b) {
  const BufferPosition pos = file.columns[c].pages[p].buffers[b];
  const uint8_t* at = file.bytes->data() + pos.position;
  return {at, at + pos.size};
}

std::vector<uint64_t> as_u64(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> out(bytes.size() / 8);
  std::memcpy(out.data(), bytes.data(), out.size() * 8);
  return out;
}

// The same pages read as a column of `type`, as a foreign or damaged file may declare it.
MemoryFile retyped(const MemoryFile& file, const DataType& type) {
  MemoryFile out = file;
  out.schema = arrow::Schema::make({Field(file.schema->field(0).name(), type, true)});
  return out;
}

TEST(DictionaryPages, ForeignColumnTypesAreRefusedNotMisread) {
  auto full = strings(400, 5);
  auto file = write_file(Field("s", DataType::utf8(), true), full, 400, EncoderOptions{});
  ASSERT_NE(file.columns[0].pages[0].encoding->as<DictionaryEncoding>(), nullptr);
  expect_ranges(file, full, {{0, 400}}, 100);
  for (const DataType& type : {DataType::large_utf8(), DataType::int32(), DataType::binary()}) {
    SCOPED_TRACE(type.to_string());
    auto got = read_file(retyped(file, type), {{0, 400}}, 100);
    if (got.has_value()) {
      ADD_FAILURE() << "read " << (*got)[0].column(0)->to_string();
    }
  }
}

// Rows b, null, a, b, "", a: one-byte indices with 0 for null, the items in order of first
// appearance (the empty string is an item of its own); rows all null get one null item.
TEST(DictionaryPages, IndicesAndItemsAsStored) {
  setenv("TORVO_DICT_ENCODING_THRESHOLD", "6", 1);
  const struct {
    const char* rows;
    std::vector<uint8_t> indices;
    uint32_t num_items;
  } cases[] = {
      {R"(["b", null, "a", "b", "", "a"])", {1, 0, 2, 1, 3, 2}, 3},
      {R"([null, null, null, null, null, null])", {0, 0, 0, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto full = json_array(DataType::utf8(), c.rows);
    auto file = write_file(Field("s", DataType::utf8(), true), full, 6, EncoderOptions{});
    const auto* dict = file.columns[0].pages[0].encoding->as<DictionaryEncoding>();
    ASSERT_NE(dict, nullptr) << file.columns[0].pages[0].encoding->to_string();
    EXPECT_EQ(dict->num_dictionary_items, c.num_items);
    EXPECT_EQ(page_buffer(file, 0, 0, 0), c.indices);
    expect_ranges(file, full, {{0, 6}}, 6);
    expect_ranges(file, full, {{1, 2}, {4, 6}}, 2);
  }
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
}

// Keys of a dictionary column's page past its dictionary come from a damaged file: the read
// fails rather than hand out keys that point outside their dictionary.
TEST(DictionaryPages, KeysPastTheDictionaryAreRefused) {
  for (const DataType& key : {DataType::int8(), DataType::int16(), DataType::uint32()}) {
    SCOPED_TRACE(key.to_string());
    const DataType type = DataType::dictionary(key, DataType::utf8());
    auto full = random_array(type, 50, 4, 0.1);
    auto file = write_file(Field("d", type, true), full, 50, EncoderOptions{});
    const auto* dict = file.columns[0].pages[0].encoding->as<DictionaryEncoding>();
    ASSERT_NE(dict, nullptr) << file.columns[0].pages[0].encoding->to_string();
    expect_ranges(file, full, {{0, 50}}, 50);
    const BufferPosition keys = file.columns[0].pages[0].buffers[0];
    ASSERT_EQ(keys.size, 50 * static_cast<uint64_t>(*key.value_byte_width()));
    for (const uint8_t byte : {0x7f, 0xff}) {
      auto bytes = arrow::Buffer::allocate(file.bytes->size());
      bytes.append(file.bytes->data(), file.bytes->size());
      bytes.data()[keys.position + keys.size - 1] = byte;  // the last key's top byte
      MemoryFile damaged{file.schema, bytes.finish(), file.columns};
      auto got = read_file(damaged, {{0, 50}}, 50);
      EXPECT_FALSE(got.has_value()) << "read " << (*got)[0].column(0)->to_string();
      auto last = read_file(damaged, {{49, 50}}, 1);
      EXPECT_FALSE(last.has_value()) << "read " << (*last)[0].column(0)->to_string();
      expect_ranges(damaged, full, {{0, 49}}, 49);
    }
  }
}

// One-byte indices reach 255 items: with a threshold above that, a page of 255 distinct strings
// is still a dictionary page (1 to 255), one of 256 is not.
TEST(DictionaryPages, AtMost255Items) {
  setenv("TORVO_DICT_ENCODING_THRESHOLD", "400", 1);
  for (const size_t distinct : {255, 256}) {
    SCOPED_TRACE(distinct);
    auto full = strings(600, distinct);
    auto file = write_file(Field("s", DataType::utf8(), true), full, 600, EncoderOptions{});
    ASSERT_EQ(file.columns[0].pages.size(), 1u);
    const auto* dict = file.columns[0].pages[0].encoding->as<DictionaryEncoding>();
    if (distinct == 255) {
      ASSERT_NE(dict, nullptr) << file.columns[0].pages[0].encoding->to_string();
      EXPECT_EQ(dict->num_dictionary_items, 255u);
      const auto indices = page_buffer(file, 0, 0, 0);
      ASSERT_EQ(indices.size(), 600u);
      EXPECT_EQ(indices[0], 1);
      EXPECT_EQ(indices[254], 255);
      EXPECT_EQ(indices[255], 1);
    } else {
      EXPECT_EQ(dict, nullptr) << file.columns[0].pages[0].encoding->to_string();
    }
    expect_ranges(file, full, {{0, 600}}, 128);
    expect_ranges(file, full, {{250, 260}, {590, 600}}, 7);
  }
  unsetenv("TORVO_DICT_ENCODING_THRESHOLD");
}

// The four lists of `full` are one offsets page of `num_items` items (adjustment one more) with
// these entries, and read back whole and in parts.
void expect_one_list_page(const MemoryFile& file, const ArrayRef& full, uint64_t num_items,
                          const std::vector<uint64_t>& entries) {
  ASSERT_EQ(file.columns[0].pages.size(), 1u);
  const auto* list = file.columns[0].pages[0].encoding->as<ListEncoding>();
  ASSERT_NE(list, nullptr) << file.columns[0].pages[0].encoding->to_string();
  EXPECT_EQ(list->num_items, num_items);
  EXPECT_EQ(list->null_offset_adjustment, num_items + 1);
  EXPECT_EQ(as_u64(page_buffer(file, 0, 0, 0)), entries);
  expect_ranges(file, full, {{0, 4}}, 4);
  expect_ranges(file, full, {{2, 4}}, 1);
  expect_ranges(file, full, {{1, 2}, {3, 4}}, 4);
}

// Each list's end counted from the page's first item, null lists lifted by num_items + 1; a
// sliced array and arrays that continue each other in one page give the same entries.
TEST(ListPages, OffsetsAsStored) {
  const DataType type = DataType::list(DataType::int64());
  auto lists = json_array(type, "[[9, 9], [1, 2], null, [], [3]]");
  for (const size_t chunk : {4, 2, 1}) {
    SCOPED_TRACE(fmt::format("arrays of {} lists", chunk));
    auto full = lists->slice(1, 4);
    auto file = write_file(Field("l", type, true), full, chunk, EncoderOptions{1 << 20, 1 << 20});
    expect_one_list_page(file, full, 3, {2, 6, 2, 3});
  }
}

// A batch of lists gets a null buffer only when one of its own lists is null, not when another
// list of its page is.
TEST(ListPages, BatchesWithoutNullListsHaveNoNullBuffer) {
  for (const DataType& type :
       {DataType::list(DataType::int64()), DataType::large_list(DataType::int64())}) {
    SCOPED_TRACE(type.to_string());
    auto full = json_array(type, "[[1, 2], null, [], [3], null]");
    auto file = write_file(Field("l", type, true), full, 5, EncoderOptions{1 << 20, 1 << 20});
    for (const uint32_t batch : {1u, 2u, 5u}) {
      SCOPED_TRACE(fmt::format("batches of {}", batch));
      auto read = read_file(file, {{0, 5}}, batch);
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      for (const auto& b : *read) {
        const auto& data = *b.column(0)->data();
        const bool any_null = b.column(0)->null_count() > 0;
        EXPECT_EQ(data.buffers[0] != nullptr, any_null) << b.column(0)->to_string();
      }
    }
    expect_ranges(file, full, {{0, 5}}, 1);
  }
}

// Strings over the 32 KiB that FSST stores as they are: long, empty and null ones, with 32-bit
// and 64-bit offsets, read whole and in windows.
TEST(FsstPages, LongEmptyAndNullStringsRoundTrip) {
  std::string json = "[";
  for (int i = 0; i < 3000; ++i) {
    std::string v = i % 7 == 0   ? "null"
                    : i % 5 == 0 ? "\"\""
                    : i % 97 == 0 ? "\"" + std::string(5000, static_cast<char>('a' + i % 26)) + "\""
                                  : fmt::format("\"row {} of the spectra table, scan {}\"", i, i * 3);
    json += (i ? "," : "") + v;
  }
  json += "]";
  for (const DataType& type : {DataType::utf8(), DataType::large_utf8(), DataType::binary()}) {
    SCOPED_TRACE(type.to_string());
    auto full = json_array(type, json);
    const Field field("s", type, true, {{"torvo-encoding:compression", "fsst"}});
    auto file = write_file(field, full, 3000, EncoderOptions{});
    ASSERT_EQ(file.columns[0].pages.size(), 1u);
    const auto* fsst = file.columns[0].pages[0].encoding->as<FsstEncoding>();
    ASSERT_NE(fsst, nullptr) << file.columns[0].pages[0].encoding->to_string();
    EXPECT_EQ(fsst->symbol_table.size(), kFsstSymbolTableSize);
    EXPECT_EQ(fsst->symbol_table[3] & 1, 1) << "compressed flag";
    expect_ranges(file, full, {{0, 3000}}, 512);
    expect_ranges(file, full, {{10, 20}, {96, 98}, {2990, 3000}}, 7);
  }
}

// Pages FSST keeps as they are (small, empty strings, all null) still read back, and their
// table is the full 2312 bytes.
TEST(FsstPages, SmallAndAllNullPagesRoundTrip) {
  const struct {
    const char* rows;
    std::string bytes;  // as stored: the strings themselves
  } pages[] = {{R"(["a", "", null, "bcd"])", "abcd"}, {R"([null, null, null])", ""},
               {R"(["", ""])", ""}};
  for (const auto& [rows, bytes] : pages) {
    SCOPED_TRACE(rows);
    auto full = json_array(DataType::utf8(), rows);
    const Field field("s", DataType::utf8(), true, {{"torvo-encoding:compression", "fsst"}});
    auto file = write_file(field, full, 10, EncoderOptions{});
    ASSERT_EQ(file.columns[0].pages.size(), 1u);
    const auto* fsst = file.columns[0].pages[0].encoding->as<FsstEncoding>();
    ASSERT_NE(fsst, nullptr) << file.columns[0].pages[0].encoding->to_string();
    EXPECT_EQ(fsst->symbol_table.size(), kFsstSymbolTableSize);
    EXPECT_EQ(fsst->symbol_table[3] & 1, 0) << "compressed flag";
    const size_t buffers = file.columns[0].pages[0].buffers.size();
    const auto stored = page_buffer(file, 0, 0, buffers - 1);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), bytes);
    expect_ranges(file, full, {{0, static_cast<uint64_t>(full->length())}}, 2);
  }
}

// Whether a page is compressed depends on its own strings: pages cut from one large array are
// kept as they are when their strings are few, and compressed when they are many.
TEST(FsstPages, PagesCutFromALargeArrayAreJudgedByTheirOwnStrings) {
  std::string json = "[";
  for (int i = 0; i < 4000; ++i) {
    json += fmt::format("{}\"row {} of the spectra table, scan {}\"", i ? "," : "", i, i * 3);
  }
  auto full = json_array(DataType::utf8(), json + "]");
  const Field field("s", DataType::utf8(), true, {{"torvo-encoding:compression", "fsst"}});
  for (const uint64_t page_bytes : {uint64_t{8192}, uint64_t{80000}}) {
    SCOPED_TRACE(page_bytes);
    auto file = write_file(field, full, 4000, EncoderOptions{1, page_bytes});
    ASSERT_GT(file.columns[0].pages.size(), 1u);
    for (const auto& page : file.columns[0].pages) {
      const auto* fsst = page.encoding->as<FsstEncoding>();
      ASSERT_NE(fsst, nullptr) << page.encoding->to_string();
      EXPECT_EQ(fsst->symbol_table[3] & 1, page_bytes > 32767 ? 1 : 0) << "compressed flag";
    }
    expect_ranges(file, full, {{0, 4000}}, 512);
    expect_ranges(file, full, {{10, 20}, {1990, 2010}, {3990, 4000}}, 7);
  }
}

// A symbol table of another length than 2312 bytes is refused as an IO error when read.
TEST(FsstPages, SymbolTableOfAnotherLengthIsRefused) {
  auto full = random_array(DataType::utf8(), 200, 3, 0.1);
  const Field field("s", DataType::utf8(), true, {{"torvo-encoding:compression", "fsst"}});
  auto file = write_file(field, full, 200, EncoderOptions{});
  auto& page = file.columns[0].pages[0];
  const auto* fsst = page.encoding->as<FsstEncoding>();
  ASSERT_NE(fsst, nullptr) << page.encoding->to_string();
  auto table = fsst->symbol_table;
  table.pop_back();
  page.encoding = ArrayEncoding::make(FsstEncoding{fsst->binary, table});
  auto got = read_file(file, {{0, 200}}, 200);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kIO) << got.error().to_string();
  EXPECT_NE(got.error().to_string().find("the symbol table buffer for FSST decoder must have size "
                                         "2312"),
            std::string::npos)
      << got.error().to_string();
}

// A null list whose offsets span items keeps them on the page: its entry is its end plus the
// adjustment, and the lists after it start where it ends.
TEST(ListPages, NullListsKeepTheItemsTheySpan) {
  const DataType type = DataType::list(DataType::int64());
  auto items = json_array(DataType::int64(), "[1, 2, 7, 7, 3]");
  const std::vector<int32_t> offsets{0, 2, 4, 4, 5};
  const std::vector<uint8_t> validity{0b1101};
  auto full = arrow::make_array(arrow::ArrayData::make_unchecked(
      type, 4, {arrow::Buffer::from_vector(validity), arrow::Buffer::from_vector(offsets)},
      {items->data()}));
  auto file = write_file(Field("l", type, true), full, 4, EncoderOptions{});
  expect_one_list_page(file, full, 5, {2, 10, 4, 5});
}

// Reads that start, end or cross at the boundaries of offsets pages give the lists written.
TEST(ListPages, ReadsAtPageBoundaries) {
  for (const DataType& type : {DataType::list(DataType::int64()),
                               DataType::large_list(DataType::utf8()),
                               DataType::list(DataType::list(DataType::int16()))}) {
    SCOPED_TRACE(type.to_string());
    auto full = random_array(type, 600, 17, 0.2);
    auto file = write_file(Field("l", type, true), full, 37, EncoderOptions{256, 1024});
    ASSERT_GT(file.columns[0].pages.size(), 2u);
    uint64_t start = 0;
    for (const auto& page : file.columns[0].pages) {
      start += page.num_rows;
      if (start >= 600) break;
      SCOPED_TRACE(fmt::format("page boundary at row {}", start));
      expect_ranges(file, full, {{start - 1, start + 1}}, 2);
      expect_ranges(file, full, {{start, start + 3}}, 3);
      expect_ranges(file, full, {{start - 2, start}, {start, std::min<uint64_t>(start + 40, 600)}},
                    16);
      expect_rows(file, full, RowSelection::indices({start - 1, start}), 2);
      // The same read of a caller that waits for its pages itself.
      expect_rows(file, full, RowSelection::ranges({{start - 1, start + 1}}), 2, kWholeReads, true);
    }
  }
}

// Offsets pages that no writer makes are refused: an adjustment of 0 (no entry could mark a
// null list) and entries that step back.
TEST(ListPages, DamagedOffsetsAreRefused) {
  const DataType type = DataType::list(DataType::int64());
  auto full = json_array(type, "[[1, 2], [], [3]]");
  auto file = write_file(Field("l", type, true), full, 3, EncoderOptions{});
  ASSERT_EQ(as_u64(page_buffer(file, 0, 0, 0)), (std::vector<uint64_t>{2, 2, 3}));
  const auto* list = file.columns[0].pages[0].encoding->as<ListEncoding>();
  ASSERT_NE(list, nullptr);

  MemoryFile no_adjustment = file;
  no_adjustment.columns[0].pages[0].encoding =
      ArrayEncoding::make(ListEncoding{list->offsets, 0, list->num_items});
  EXPECT_FALSE(read_file(no_adjustment, {{0, 3}}, 3).has_value());

  // The second list (null) ends at 5 - 4 = 1, before the first list's end.
  const uint64_t back[] = {2, 5, 3};
  auto bytes = arrow::Buffer::allocate(file.bytes->size());
  bytes.append(file.bytes->data(), file.bytes->size());
  std::memcpy(bytes.data() + file.columns[0].pages[0].buffers[0].position, back, sizeof(back));
  MemoryFile stepping_back{file.schema, bytes.finish(), file.columns};
  auto got = read_file(stepping_back, {{0, 3}}, 3);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("End is less than start in window [2, 5] with "
                                         "null_offset_adjustment=4 we get start=2 and end=1"),
            std::string::npos)
      << got.error().to_string();
}

// The texts of the FSST checks, on the writing side (a block that is not strings) and on the
// reading side (an FSST page whose inner page gives no strings).
TEST(FsstPages, CheckTexts) {
  uint32_t counter = 0;
  FsstArrayEncoder encoder(std::make_shared<BasicEncoder>(std::make_shared<ValueEncoder>()));
  auto ints = from_arrow_array(json_array(DataType::int32(), "[1, 2, 3]"), BlockRules::kPage2_0);
  ASSERT_TRUE(ints.has_value());
  auto encoded = encoder.encode(std::move(*ints), DataType::utf8(), &counter);
  ASSERT_FALSE(encoded.has_value());

  auto file = write_file(Field("x", DataType::int32(), false),
                         json_array(DataType::int32(), "[1, 2, 3]"), 3, EncoderOptions{});
  auto table = fsst_compress({}, std::vector<int64_t>{0}).symbol_table;
  file.columns[0].pages[0].encoding =
      ArrayEncoding::make(FsstEncoding{file.columns[0].pages[0].encoding, table});
  auto read = read_file(retyped(file, DataType::utf8()), {{0, 3}}, 3);
  ASSERT_FALSE(read.has_value());

  const std::pair<std::string, std::string> texts[] = {
      {encoded.error().to_string(), "Expected variable width data block"},
      {read.error().to_string(), "Received non-variable width data from inner decoder"},
  };
  for (const auto& [got, want] : texts) EXPECT_NE(got.find(want), std::string::npos) << got;
}

// The texts of the dictionary encoders' checks: only Utf8 pages take one-byte indices, and only
// dictionary columns and their blocks take the keys as they are.
TEST(DictionaryPages, EncoderCheckTexts) {
  const auto basic = [] {
    return std::make_shared<BasicEncoder>(std::make_shared<ValueEncoder>());
  };
  DictionaryEncoder strings_encoder(basic(), basic());
  AlreadyDictionaryEncoder keys_encoder(basic(), basic());
  const auto block = [](const DataType& type, const char* json) {
    auto b = from_arrow_array(json_array(type, json), BlockRules::kPage2_0);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  };
  const DataType dict = DataType::dictionary(DataType::int8(), DataType::utf8());
  const struct {
    const ArrayEncoder& encoder;
    DataType type;
    DataBlock input;
    TorvoErrorKind kind;
    std::string text;
  } cases[] = {
      {strings_encoder, DataType::large_utf8(), block(DataType::large_utf8(), R"(["a"])"),
       TorvoErrorKind::kInvalidInput, "DictionaryEncoder only supports string arrays but got LargeUtf8"},
      {strings_encoder, DataType::binary(), block(DataType::binary(), R"(["a"])"),
       TorvoErrorKind::kInvalidInput, "DictionaryEncoder only supports string arrays but got Binary"},
      {strings_encoder, dict, block(DataType::utf8(), R"(["a"])"), TorvoErrorKind::kInvalidInput,
       "DictionaryEncoder only supports string arrays but got " + dict.to_string()},
      {keys_encoder, DataType::utf8(), block(DataType::utf8(), R"(["a"])"),
       TorvoErrorKind::kInternal, "Expected dictionary type"},
      {keys_encoder, dict, block(DataType::int8(), "[1, 2]"), TorvoErrorKind::kInternal,
       "Expected dictionary data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t counter = 0;
    auto got = c.encoder.encode(c.input.clone(), c.type, &counter);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    // The text field of the kind, or the text of the error it carries.
    const TorvoError& e = got.error();
    EXPECT_EQ(e.message().empty() && e.boxed() ? e.boxed()->to_string() : e.message(), c.text)
        << e.to_string();
  }
}

}  // namespace
}  // namespace torvo::encoding
