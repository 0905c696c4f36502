// Nested fields encoded to pages in memory and decoded again, intact and damaged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/json_array.h"
#include "torvo/encoding/structural/field_encoders.h"
#include "torvo/encoding/structural/mini_block_page.h"
#include "torvo/encoding/testing/random_shapes.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using arrow::DataType;

arrow::Field nullable(std::string name, DataType type, arrow::Metadata meta = {}) {
  return arrow::Field(std::move(name), std::move(type), true, std::move(meta));
}

// Peaks of spectra (lists of structs), lists of lists, and a full-zip list of strings.
std::pair<arrow::SchemaRef, std::vector<arrow::RecordBatch>> nested_batches(int rows) {
  const DataType peak =
      DataType::struct_({nullable("mz", DataType::float64()), nullable("note", DataType::utf8())});
  auto schema = arrow::Schema::make(
      {nullable("peaks", DataType::list(nullable("item", peak))),
       nullable("nested", DataType::list(nullable(
                              "item", DataType::list(nullable("item", DataType::int32()))))),
       nullable("names", DataType::list(nullable("item", DataType::utf8())),
                {{"torvo-encoding:structural-encoding", "fullzip"}})});
  std::string peaks = "[", nested = "[", names = "[";
  for (int r = 0; r < rows; ++r) {
    const char* sep = r ? "," : "";
    if (r % 11 == 5) {
      peaks += fmt::format("{}null", sep);
    } else {
      peaks += fmt::format("{}[", sep);
      for (int i = 0; i < r % 4; ++i) {
        peaks += fmt::format("{}{{\"mz\": {}, \"note\": {}}}", i ? "," : "", 100.0 + r + i * 0.5,
                             i == 1 ? "null" : fmt::format("\"p{}\"", r * 7 + i));
      }
      peaks += "]";
    }
    nested += fmt::format(
        "{}{}", sep,
        r % 7 == 3 ? "null"
                   : fmt::format("[[{}], [], null, [{}, {}]]", r, r + 1, r % 5 ? "null" : "9"));
    names += fmt::format("{}{}", sep, r % 9 == 4 ? "[]" : fmt::format("[\"scan={}\", null]", r));
  }
  auto make = [&](int i, const std::string& json) {
    return arrow::testing::json_array(schema->field(i).type(), json + "]");
  };
  std::vector<arrow::ArrayRef> columns = {make(0, peaks), make(1, nested), make(2, names)};
  std::vector<arrow::RecordBatch> batches;
  for (int start = 0; start < rows; start += 50) {
    const int n = std::min(50, rows - start);
    std::vector<arrow::ArrayRef> slices;
    for (const auto& c : columns) slices.push_back(c->slice(start, n));
    batches.push_back(*arrow::RecordBatch::make(schema, slices));
  }
  return {schema, batches};
}

TEST(FieldCodec, NestedRowsDecodeLikeSlices) {
  auto [schema, batches] = nested_batches(200);
  EncoderOptions options;
  options.column_cache_bytes = 700;  // several pages per column
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1, options);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  EXPECT_GT(pages->columns[0].pages.size(), 1u);
  auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
  MemoryPageSource source(pages->buffers);
  std::vector<arrow::ArrayRef> whole;
  for (int c = 0; c < schema->num_fields(); ++c) {
    std::vector<arrow::ArrayRef> parts;
    for (const auto& b : batches) parts.push_back(b.column(c));
    whole.push_back(*arrow::compute::concat(parts));
  }
  for (auto ranges : std::vector<std::vector<RowRange>>{
           {{0, 200}}, {{49, 51}}, {{199, 200}, {0, 1}}, {{10, 20}, {120, 180}}, {{5, 6}}}) {
    auto got = reader->read(ranges, source);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    int64_t at = 0;
    for (const auto& r : ranges) {
      const auto n = static_cast<int64_t>(r.end - r.start);
      for (int c = 0; c < schema->num_fields(); ++c) {
        EXPECT_TRUE(got->column(c)->range_equals(*whole[static_cast<size_t>(c)], at,
                                                 static_cast<int64_t>(r.start), n))
            << schema->field(c).name() << " rows " << r.start << ".." << r.end;
      }
      at += n;
    }
  }
}

// Every buffer of every page damaged in several ways: a read gives an error or valid arrays,
// never a crash or a read out of bounds.
TEST(FieldCodec, DamagedPagesNeverCrash) {
  auto [schema, batches] = nested_batches(120);
  EncoderOptions options;
  options.column_cache_bytes = 2000;
  for (TorvoFileVersion version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    auto pages = encode_in_memory(*schema, batches, version, options);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
    struct Mutation {
      std::string name;
      std::function<std::vector<uint8_t>(std::vector<uint8_t>)> apply;
    };
    const std::vector<Mutation> mutations = {
        {"emptied", [](auto) { return std::vector<uint8_t>{}; }},
        {"halved",
         [](auto b) {
           b.resize(b.size() / 2);
           return b;
         }},
        {"last byte cut",
         [](auto b) {
           if (!b.empty()) b.pop_back();
           return b;
         }},
        {"first byte flipped",
         [](auto b) {
           if (!b.empty()) b[0] ^= 0xFF;
           return b;
         }},
        {"second byte raised",
         [](auto b) {
           if (b.size() > 1) b[1] = 0xFF;
           return b;
         }},
        {"middle flipped",
         [](auto b) {
           if (!b.empty()) b[b.size() / 2] ^= 0x5A;
           return b;
         }},
        {"head saturated",
         [](auto b) {
           for (size_t i = 0; i < b.size() && i < 16; ++i) b[i] = 0xFF;
           return b;
         }},
        {"doubled",
         [](auto b) {
           auto c = b;
           b.insert(b.end(), c.begin(), c.end());
           return b;
         }},
    };
    size_t damaged = 0, refused = 0;
    for (size_t c = 0; c < pages->buffers.size(); ++c) {
      for (size_t p = 0; p < pages->buffers[c].size(); ++p) {
        for (size_t b = 0; b < pages->buffers[c][p].size(); ++b) {
          const auto& original = pages->buffers[c][p][b];
          for (const Mutation& m : mutations) {
            auto copy = pages->buffers;
            auto bytes =
                m.apply(std::vector<uint8_t>(original.bytes().begin(), original.bytes().end()));
            copy[c][p][b] = TorvoBuffer::from_vec(std::move(bytes));
            MemoryPageSource source(std::move(copy));
            auto got = reader->read({{0, pages->num_rows}}, source);
            ++damaged;
            refused += !got.has_value();
          }
        }
      }
    }
    // Most damage is noticed (a flipped value byte can pass as another value).
    EXPECT_GT(refused, damaged / 2);
  }
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// Dictionary values in lists that are mostly empty: levels outweigh values, so the page may
// take the full-zip layout.
TEST(FieldCodec, SparseListsOfDictionaryValues) {
  const DataType dict = DataType::dictionary(DataType::int32(), DataType::utf8());
  std::vector<int32_t> keys;
  std::vector<int32_t> offsets{0};
  for (int r = 0; r < 3000; ++r) {
    if (r % 50 == 0) keys.push_back(r % 3);
    offsets.push_back(static_cast<int32_t>(keys.size()));
  }
  auto words = arrow::StringArray::from_values({"ms1", "ms2", "blank"});
  auto values = arrow::make_array(arrow::ArrayData::make_unchecked(
      dict, static_cast<int64_t>(keys.size()), {nullptr, arrow::Buffer::from_vector(keys)}, {},
      words->data()));
  auto lists =
      *arrow::ListArray::make(nullable("item", dict), arrow::Buffer::from_vector(offsets), values);
  auto schema = arrow::Schema::make({nullable("kinds", lists->type())});
  std::vector<arrow::RecordBatch> batches = {
      arrow::RecordBatch::make_unchecked(schema, {lists}, lists->length())};
  for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    auto pages = encode_in_memory(*schema, batches, version);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
    MemoryPageSource source(pages->buffers);
    auto got = reader->read({{0, pages->num_rows}}, source);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(got->column(0)->range_equals(*lists, 0, 0, lists->length()));
  }
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

using arrow::DataType;

// Columns of every page layout: flat with and without nulls, lists of structs, lists whose
// rows run over several chunks, lists of lists, full-zip strings, dictionary strings,
// fixed-size lists, constant and all-null columns.
std::pair<arrow::SchemaRef, std::vector<arrow::RecordBatch>> batching_columns(int rows) {
  auto field = [](std::string name, DataType type, bool nullable = true, arrow::Metadata m = {}) {
    return arrow::Field(std::move(name), std::move(type), nullable, std::move(m));
  };
  const DataType peak =
      DataType::struct_({field("mz", DataType::float64()), field("note", DataType::utf8())});
  auto schema = arrow::Schema::make({
      field("id", DataType::int64(), false),
      field("mz", DataType::float64()),
      field("peaks", DataType::list(field("item", peak))),
      field("long", DataType::list(field("item", DataType::int32()))),
      field("nested",
            DataType::list(field("item", DataType::list(field("item", DataType::int32()))))),
      field("names", DataType::list(field("item", DataType::utf8(), true,
                                          {{"torvo-encoding:structural-encoding", "fullzip"}}))),
      field("kind", DataType::utf8()),
      field("vec", DataType::fixed_size_list(field("item", DataType::float32()), 3)),
      field("flag", DataType::int32()),
      field("ones", DataType::list(field("item", DataType::int32()))),
      field("nothing", DataType::utf8()),
  });
  std::vector<std::string> json(static_cast<size_t>(schema->num_fields()), "[");
  for (int r = 0; r < rows; ++r) {
    const char* sep = r ? "," : "";
    auto add = [&](int c, const std::string& v) { json[static_cast<size_t>(c)] += sep + v; };
    add(0, std::to_string(r * 3));
    add(1, r % 13 == 0 ? "null" : fmt::format("{}", 100.0 + r * 0.25));
    std::string peaks = "[";
    for (int i = 0; i < r % 4; ++i) {
      peaks += fmt::format("{}{{\"mz\": {}, \"note\": {}}}", i ? "," : "", 50.0 + i,
                           i == 1 ? "null" : fmt::format("\"p{}\"", r + i));
    }
    add(2, r % 11 == 5 ? "null" : peaks + "]");
    // Now and then a list of thousands of items, so that rows start, end and lie inside chunks.
    std::string items = "[";
    const int n = r % 1500 == 700 ? 10000 + r : r % 3;
    for (int i = 0; i < n; ++i)
      items += fmt::format("{}{}", i ? "," : "", i % 97 == 5 ? "null" : std::to_string(r ^ i));
    add(3, r % 17 == 0 ? "null" : r % 19 == 0 ? "[]" : items + "]");
    add(4, r % 7 == 3 ? "null"
                      : fmt::format("[[{}], [], null, [{}, {}]]", r, r + 1, r % 5 ? "null" : "9"));
    add(5, r % 9 == 4 ? "[]" : fmt::format("[\"scan={}\", null]", r));
    add(6, r % 10 == 0 ? "null" : r % 3 ? "\"ms2\"" : "\"ms1\"");
    add(7, r % 23 == 0 ? "null" : fmt::format("[{}, null, {}]", r, r * 0.5));
    // One value, with nulls: constant pages with levels (from 2.2) and all-null pages.
    add(8, r % 6 == 1 ? "null" : "5");
    add(9, r % 8 == 2 ? "null" : r % 5 == 0 ? "[]" : std::string(r % 3 ? "[1, 1]" : "[1]"));
    add(10, "null");
  }
  std::vector<arrow::ArrayRef> columns;
  for (int c = 0; c < schema->num_fields(); ++c) {
    columns.push_back(
        arrow::testing::json_array(schema->field(c).type(), json[static_cast<size_t>(c)] + "]"));
  }
  return {schema, {*arrow::RecordBatch::make(schema, columns)}};
}

void collect_layouts(const pb21::PageLayout& layout, std::set<std::string>& seen) {
  if (layout.has_mini_block_layout()) {
    const auto& mb = layout.mini_block_layout();
    seen.insert(mb.has_dictionary()               ? "mini-block dictionary"
                : mb.repetition_index_depth() > 0 ? "mini-block lists"
                : mb.has_def_compression()        ? "mini-block nullable"
                                                  : "mini-block");
  } else if (layout.has_full_zip_layout()) {
    seen.insert("full-zip");
  } else if (layout.has_constant_layout()) {
    seen.insert("constant");
  }
}

// A column of a random nested shape (structs and lists down to integers, strings or blob
// values) whose arrays put their nulls at different layers: some arrays have none at a layer,
// the next ones do. Whatever the arrays and however they share pages, the rows read back as
// they were written.
using testing::field_of;
using testing::random_json;
using testing::random_shape;
using testing::random_wide_shape;
using testing::Shape;

// A page whose inner list holds nothing at all (all valid, so without a level of its own)
// beside one whose rows are null or empty outer lists: a null outer list shows only once both
// lists are consumed, not at the struct between them.
TEST(FieldCodec, AnInnerListWithoutLevelsStillHidesTheOuterNulls) {
  const DataType type = DataType::list(nullable(
      "item", DataType::struct_({nullable("f0", DataType::list(nullable("item", DataType::int32())))})));
  for (const auto& arrays : std::vector<std::vector<std::string>>{
           {"[null]", "[[null]]"}, {"[[null]]", "[null]"}, {"[[]]", "[[null]]"}}) {
    SCOPED_TRACE(arrays[0] + " " + arrays[1]);
    auto schema = arrow::Schema::make({nullable("c", type)});
    std::vector<arrow::RecordBatch> batches;
    std::vector<arrow::ArrayRef> parts;
    for (const auto& json : arrays) {
      parts.push_back(arrow::testing::json_array(type, json));
      batches.push_back(*arrow::RecordBatch::make(schema, {parts.back()}));
    }
    EncoderOptions options;
    options.column_cache_bytes = 1;  // a page per array
    auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1, options);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
    MemoryPageSource source(pages->buffers);
    auto got = reader->read({{0, 2}}, source);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(got->column(0)->equals(**arrow::compute::concat(parts)))
        << got->column(0)->to_string();
  }
}

// Up to `max_arrays` arrays of `shape`, each drawing for each depth whether it holds nulls there
// at all, written with each version and column cache size, read back whole and cut.
void expect_random_arrays_read_back(const Shape& shape, std::mt19937& rng, int max_arrays,
                                    int most_rows, std::vector<TorvoFileVersion> versions,
                                    std::vector<uint64_t> caches, uint32_t seed) {
  const arrow::Field field = field_of(shape, "c");
  auto schema = arrow::Schema::make({field});
  std::vector<arrow::RecordBatch> batches;
  std::vector<arrow::ArrayRef> parts;
  const int arrays = std::uniform_int_distribution<int>(1, max_arrays)(rng);
  for (int a = 0; a < arrays; ++a) {
    std::vector<double> nulls;
    for (int d = 0; d < 6; ++d) nulls.push_back(rng() % 2 ? 0.0 : 0.3);
    const int rows = std::uniform_int_distribution<int>(1, rng() % 4 ? 30 : most_rows)(rng);
    std::string json = "[";
    for (int r = 0; r < rows; ++r) json += (r ? ", " : "") + random_json(shape, rng, nulls, 0);
    auto values = arrow::testing::json_array(field.type(), json + "]");
    ASSERT_NE(values, nullptr) << json;
    parts.push_back(values);
    batches.push_back(*arrow::RecordBatch::make(schema, {values}));
  }
  auto whole = *arrow::compute::concat(parts);
  for (auto version : versions) {
    for (uint64_t cache : caches) {
      SCOPED_TRACE(fmt::format("seed {}, {}, cache {}, {}", seed, to_string(version), cache,
                               field.type().to_string()));
      EncoderOptions options;
      options.column_cache_bytes = cache;
      auto pages = encode_in_memory(*schema, batches, version, options);
      ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
      auto reader = StructuralReader::make(schema, pages->columns, pages->num_rows, true);
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      MemoryPageSource source(pages->buffers, TorvoBuffer::from_vec(pages->external));
      const auto n = static_cast<uint64_t>(whole->length());
      auto got = (*reader)->read({{0, n}}, source);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(got->column(0)->equals(*whole)) << got->column(0)->to_string() << "\nwanted "
                                                  << whole->to_string();
      if (n > 2) {
        auto cut = (*reader)->read({{n / 2, n}, {0, 1}}, source);
        ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
        EXPECT_TRUE(cut->column(0)->range_equals(*whole, 0, static_cast<int64_t>(n / 2),
                                                 static_cast<int64_t>(n - n / 2)));
        EXPECT_TRUE(cut->column(0)->range_equals(*whole, static_cast<int64_t>(n - n / 2), 0, 1));
      }
    }
  }
}

TEST(FieldCodec, RandomNestedColumnsWithNullsAtDifferentLayersPerArray) {
  for (uint32_t seed = 0; seed < 500; ++seed) {
    std::mt19937 rng(seed);
    const Shape shape = random_shape(rng, 0, false);
    expect_random_arrays_read_back(shape, rng, 6, 400,
                                   {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2},
                                   {uint64_t{1}, uint64_t{300}, uint64_t{1} << 20}, seed);
  }
}

// The same with large lists, maps and fixed-size lists of structs among the layers.
TEST(FieldCodec, RandomColumnsOfLargeListsMapsAndStructGrids) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const Shape shape = random_wide_shape(rng, 0, false);
    expect_random_arrays_read_back(shape, rng, 5, 300, {TorvoFileVersion::kV2_2},
                                   {uint64_t{1}, uint64_t{1} << 20}, seed);
  }
}

// Every row of the table read in batches of 1, 7 and 1000 rows through one source, so the
// batches share each page's decoding, must equal the same rows of one read of every page whole.
TEST(FieldCodec, SmallBatchesReadTheRowsOfAWholeRead) {
  auto [schema, batches] = batching_columns(4000);
  for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    SCOPED_TRACE(to_string(version));
    EncoderOptions options;
    options.column_cache_bytes = 16 * 1024;  // several pages per column
    auto pages = encode_in_memory(*schema, batches, version, options);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    std::set<std::string> seen;
    for (const auto& c : pages->columns) {
      for (const auto& p : c.pages) collect_layouts(p.layout, seen);
    }
    for (const char* want : {"mini-block", "mini-block nullable", "mini-block lists",
                             "mini-block dictionary", "full-zip", "constant"}) {
      EXPECT_TRUE(seen.contains(want)) << want;
    }
    const uint64_t n = pages->num_rows;
    auto reader = *StructuralReader::make(schema, pages->columns, n, true);
    MemoryPageSource whole_source(pages->buffers);
    auto whole = reader->read({{0, n}}, whole_source);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    for (int c = 0; c < schema->num_fields(); ++c) {
      ASSERT_TRUE(whole->column(c)->equals(*batches[0].column(c))) << schema->field(c).name();
    }
    for (uint64_t batch : {1, 7, 1000}) {
      MemoryPageSource source(pages->buffers);
      for (uint64_t s = 0; s < n; s += batch) {
        const uint64_t e = std::min(n, s + batch);
        auto got = reader->read({{s, e}}, source);
        ASSERT_TRUE(got.has_value()) << got.error().to_string() << " rows " << s << ".." << e;
        for (int c = 0; c < schema->num_fields(); ++c) {
          ASSERT_TRUE(got->column(c)->range_equals(*whole->column(c), 0, static_cast<int64_t>(s),
                                                   static_cast<int64_t>(e - s)))
              << schema->field(c).name() << " batch " << batch << " rows " << s << ".." << e;
        }
      }
    }
  }
}

// Rows are found by the repetition index without decoding the chunks before them: an index that
// miscounts a chunk's rows is an error, whichever rows of the page are read.
TEST(FieldCodec, ARepetitionIndexThatMiscountsIsAnError) {
  auto [schema, batches] = batching_columns(600);
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
  size_t damaged = 0;
  for (size_t c = 0; c < pages->columns.size(); ++c) {
    for (size_t p = 0; p < pages->columns[c].pages.size(); ++p) {
      const StructuralPage& page = pages->columns[c].pages[p];
      if (!page.layout.has_mini_block_layout()) continue;
      const auto& mb = page.layout.mini_block_layout();
      if (mb.repetition_index_depth() == 0 || mb.has_dictionary()) continue;
      auto copy = pages->buffers;
      std::vector<uint8_t> index(copy[c][p].back().bytes().begin(),
                                 copy[c][p].back().bytes().end());
      ASSERT_GE(index.size(), 8u);
      ++index[0];  // the first chunk ends one more row
      copy[c][p].back() = TorvoBuffer::from_vec(std::move(index));
      ++damaged;
      for (uint64_t row : {page.row_number, page.row_number + page.num_rows - 1}) {
        MemoryPageSource source(copy);
        EXPECT_FALSE(reader->read({{row, row + 1}}, source).has_value())
            << schema->field(static_cast<int>(c)).name() << " row " << row;
      }
    }
  }
  EXPECT_GT(damaged, 0u);
}

// A fixed-size list whose items are all null is stored as a constant without a value; rows
// the levels call valid read back as lists of null items, not as null lists.
TEST(FieldCodec, FixedSizeListsOfNullItemsReadBackAsLists) {
  struct Case {
    int width;
    const char* json;
  };
  const Case cases[] = {
      {1, "[[null]]"},
      {2, "[[null, null], [null, null], [null, null]]"},
      {1, "[[null], null]"},
      {3, "[null, [null, null, null]]"},
  };
  for (const Case& c : cases) {
    const DataType type = DataType::fixed_size_list(nullable("item", DataType::float32()), c.width);
    auto schema = arrow::Schema::make({nullable("c", type)});
    auto column = arrow::testing::json_array(type, c.json);
    const std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(schema, {column})};
    for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
      SCOPED_TRACE(fmt::format("{} {}", c.json, to_string(version)));
      auto pages = encode_in_memory(*schema, batches, version, {});
      ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
      auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
      MemoryPageSource source(pages->buffers);
      auto got = reader->read({{0, pages->num_rows}}, source);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(got->column(0)->equals(*column)) << got->column(0)->to_string();
    }
  }
}

// A file whose row count is damaged past its pages: rows of a fixed-size list of structs whose
// items are numbered past 2^64 are refused, not read as the first rows their wrapped numbers
// name.
TEST(FieldCodec, FixedSizeListRowsWhoseItemsPass2To64AreRefused) {
  const DataType point = DataType::struct_({nullable("a", DataType::int32())});
  const DataType type = DataType::fixed_size_list(nullable("item", point), 2);
  auto schema = arrow::Schema::make({nullable("c", type)});
  auto column = arrow::testing::json_array(
      type, R"([[{"a": 1}, {"a": 2}], [{"a": 3}, {"a": 4}], [{"a": 5}, {"a": 6}]])");
  const std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(schema, {column})};
  constexpr uint64_t kHalf = uint64_t{1} << 63;  // times 2 items: 2^64
  // Fixed-size lists of structs are written from 2.2 on.
  for (auto version : {TorvoFileVersion::kV2_2}) {
    SCOPED_TRACE(to_string(version));
    auto pages = encode_in_memory(*schema, batches, version, {});
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    auto reader = StructuralReader::make(schema, pages->columns, kHalf + 3, true);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    MemoryPageSource source(pages->buffers);
    auto held = (*reader)->read({{1, 3}}, source);
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    EXPECT_TRUE(held->column(0)->equals(*column->slice(1, 2))) << held->column(0)->to_string();
    for (const RowRange r : {RowRange{kHalf, kHalf + 1}, RowRange{kHalf + 1, kHalf + 3},
                             RowRange{kHalf - 1, kHalf + 1}}) {
      auto got = (*reader)->read({r}, source);
      ASSERT_FALSE(got.has_value()) << r.start << ": " << got->column(0)->to_string();
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput) << got.error().to_string();
    }
  }
}

// A constant page of lists: its repetition levels say where its rows start.
TEST(FieldCodec, ConstantListPagesCheckWhereTheirRowsStart) {
  auto schema = arrow::Schema::make(
      {nullable("charges", DataType::list(nullable("item", DataType::int32())))});
  std::string json = "[";
  for (int r = 0; r < 40; ++r) json += fmt::format("{}[{}]", r ? "," : "", r % 3 ? "2, 2" : "2");
  auto column = arrow::testing::json_array(schema->field(0).type(), json + "]");
  const std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(schema, {column})};
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_2);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_EQ(pages->columns[0].pages.size(), 1u);
  const StructuralPage& page = pages->columns[0].pages[0];
  ASSERT_TRUE(page.layout.has_constant_layout());
  ASSERT_EQ(pages->buffers[0][0].size(), 2u);  // repetition and definition levels
  auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
  {
    MemoryPageSource source(pages->buffers);
    auto read = reader->read({{0, 40}}, source);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"first level starts no row", [](std::vector<uint8_t>& rep) { rep[0] = 0; },
       "Invalid constant layout: row did not start at max_rep"},
      {"levels of the last rows cut off",
       [](std::vector<uint8_t>& rep) {
         rep.erase(rep.end() - std::min<ptrdiff_t>(6, std::ssize(rep)), rep.end());
       },
       "Invalid constant layout: repetition buffer too short"},
  };
  for (const Case& c : cases) {
    auto copy = pages->buffers;
    std::vector<uint8_t> rep(copy[0][0][0].bytes().begin(), copy[0][0][0].bytes().end());
    c.damage(rep);
    copy[0][0][0] = TorvoBuffer::from_vec(std::move(rep));
    MemoryPageSource source(copy);
    auto read = reader->read({{0, 40}}, source);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << read.error().to_string();
  }
}

// A constant page's inline value cut short of one value is a damaged page, refused with the
// page's type and byte count; bytes past the value do not change it.
TEST(FieldCodec, ConstantInlineValueShortOfOneValueIsRefused) {
  struct Case {
    DataType type;
    const char* json;
    std::vector<size_t> lengths;  // inline lengths tried, the written value cut or padded
    size_t width;                 // bytes of one value: shorter lengths are refused
  };
  const std::vector<Case> cases = {
      {DataType::boolean(), "[true, true, true]", {0, 1, 2}, 1},
      {DataType::int32(), "[7, 7, 7]", {0, 2, 3, 4, 5}, 4},
      {DataType::int64(), "[-3, -3, -3]", {0, 4, 7, 8, 9}, 8},
      {DataType::float64(), "[2.5, 2.5, 2.5]", {0, 7, 8}, 8},
  };
  for (const Case& c : cases) {
    auto schema = arrow::Schema::make({nullable("v", c.type)});
    auto column = arrow::testing::json_array(c.type, c.json);
    const std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(schema, {column})};
    auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_2);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    ASSERT_EQ(pages->columns[0].pages.size(), 1u);
    const auto& layout = pages->columns[0].pages[0].layout;
    ASSERT_TRUE(layout.has_constant_layout() && layout.constant_layout().has_inline_value())
        << c.type.to_string();
    const std::string written = layout.constant_layout().inline_value();
    ASSERT_EQ(written.size(), c.width) << c.type.to_string();
    for (size_t len : c.lengths) {
      const std::string at = fmt::format("{} with {} inline bytes", c.type.to_string(), len);
      auto columns = pages->columns;
      std::string value = written.substr(0, std::min(len, written.size()));
      value.resize(len, '\xAB');
      columns[0].pages[0].layout.mutable_constant_layout()->set_inline_value(value);
      auto reader = StructuralReader::make(schema, columns, pages->num_rows, true);
      ASSERT_TRUE(reader.has_value()) << at << ": " << reader.error().to_string();
      MemoryPageSource source(pages->buffers);
      auto read = (*reader)->read({{0, 3}}, source);
      if (len < c.width) {
        ASSERT_FALSE(read.has_value()) << at << " read " << read->column(0)->to_string();
        EXPECT_EQ(read.error().kind(), TorvoErrorKind::kInvalidInput) << at;
        EXPECT_NE(read.error().to_string().find(fmt::format(
                      "a constant value of type {} holds {} bytes, one value needs {}",
                      c.type.to_string(), len, c.width)),
                  std::string::npos)
            << at << ": " << read.error().to_string();
      } else {
        ASSERT_TRUE(read.has_value()) << at << ": " << read.error().to_string();
        EXPECT_TRUE(read->column(0)->range_equals(*column, 0, 0, 3))
            << at << " read " << read->column(0)->to_string();
      }
    }
  }
  // A string value stored apart must have its offsets and bytes: its value buffer rewritten to
  // hold one buffer is damaged too, not a fixed-width value the engine fails to turn into text.
  auto schema = arrow::Schema::make({nullable("s", DataType::utf8())});
  auto column = arrow::testing::json_array(DataType::utf8(), R"(["abcd", "abcd"])");
  const std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(schema, {column})};
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_2);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_TRUE(pages->columns[0].pages[0].layout.has_constant_layout());
  ASSERT_FALSE(pages->columns[0].pages[0].layout.constant_layout().has_inline_value());
  auto copy = pages->buffers;
  // One buffer of four bytes: its count, its length, then the bytes.
  copy[0][0][0] = TorvoBuffer::from_vec({1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 'd'});
  auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
  MemoryPageSource source(copy);
  auto read = reader->read({{0, 2}}, source);
  ASSERT_FALSE(read.has_value()) << read->column(0)->to_string();
  EXPECT_EQ(read.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(read.error().to_string().find("a constant value of type Utf8 cannot be one buffer"),
            std::string::npos)
      << read.error().to_string();
}

// A constant column of two rows of `json`, its one page made to declare `rows` rows, with a
// reader of them.
struct ConstantPageOfRows {
  PagesInMemory pages;
  arrow::ArrayRef column;
  std::shared_ptr<const StructuralReader> reader;
  auto read(uint64_t lo, uint64_t hi) const {
    MemoryPageSource source(pages.buffers);
    return reader->read({{lo, hi}}, source);
  }
};
void constant_page_of_rows(const DataType& type, const char* json, uint64_t rows,
                           ConstantPageOfRows& out) {
  auto schema = arrow::Schema::make({nullable("v", type)});
  out.column = arrow::testing::json_array(type, json);
  const std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(schema, {out.column})};
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_2);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_TRUE(pages->columns[0].pages[0].layout.has_constant_layout());
  out.pages = std::move(*pages);
  auto columns = out.pages.columns;
  columns[0].pages[0].num_rows = rows;
  auto reader = StructuralReader::make(schema, columns, rows, true);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  out.reader = *reader;
}

// A constant page whose damaged row count makes its values pass 2^64 bytes is refused before
// anything is sized from that count (wrapped, it would size them small and copy on past it).
TEST(FieldCodec, ConstantPagesWhoseValuesPass2To64BytesAreRefused) {
  struct Case {
    DataType type;
    const char* json;
    uint64_t rows;  // times one value's bytes: past 2^64
  };
  const Case cases[] = {
      {DataType::int64(), "[7, 7]", (uint64_t{1} << 61) + 1},
      {DataType::int32(), "[7, 7]", uint64_t{1} << 62},
      {DataType::utf8(), R"(["abcd", "abcd"])", (uint64_t{1} << 62) + 2},
      {DataType::large_utf8(), R"(["abcdefgh", "abcdefgh"])", uint64_t{1} << 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    ConstantPageOfRows page;
    ASSERT_NO_FATAL_FAILURE(constant_page_of_rows(c.type, c.json, c.rows, page));
    auto read = page.read(0, c.rows);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), TorvoErrorKind::kInvalidInput) << read.error().to_string();
    EXPECT_NE(read.error().to_string().find("holds more than 2^64 bytes"), std::string::npos)
        << read.error().to_string();
  }
}

// A constant page whose row count fits but whose values could never be held at once is refused
// naming the size, as an error of the read, not an allocation failure.
TEST(FieldCodec, ConstantPagesTooLargeToHoldAreRefusedNamingTheirSize) {
  struct Case {
    DataType type;
    const char* json;
    uint64_t rows;
    const char* size;  // the values and bytes named
  };
  const Case cases[] = {
      {DataType::int64(), "[7, 7]", uint64_t{1} << 40, "needs 8796093022208 values of 1 bytes"},
      {DataType::boolean(), "[true, true]", uint64_t{1} << 60,
       "needs 144115188075855872 values of 1 bytes"},
      {DataType::utf8(), R"(["abcd", "abcd"])", uint64_t{1} << 40,
       "needs 4398046511104 values of 1 bytes"},
      {DataType::large_utf8(), R"(["", ""])", uint64_t{1} << 60,
       "needs 1152921504606846977 values of 8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.to_string());
    ConstantPageOfRows page;
    ASSERT_NO_FATAL_FAILURE(constant_page_of_rows(c.type, c.json, c.rows, page));
    auto read = page.read(0, c.rows);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), TorvoErrorKind::kInternal) << read.error().to_string();
    EXPECT_NE(read.error().to_string().find(fmt::format(
                  "out of memory: a constant page read of {} rows {}", c.rows, c.size)),
              std::string::npos)
        << read.error().to_string();
    // A few of its rows are read as ever.
    auto few = page.read(0, 2);
    ASSERT_TRUE(few.has_value()) << few.error().to_string();
    EXPECT_TRUE(few->column(0)->equals(*page.column)) << few->column(0)->to_string();
  }
}

// A Null column's constant value is one of no buffers: its rows read as nulls. Any other type
// needs at least one.
TEST(FieldCodec, AConstantValueOfNoBuffersIsANullColumnsOnly) {
  for (const DataType& type : {DataType::null(), DataType::int32()}) {
    SCOPED_TRACE(type.to_string());
    auto schema = arrow::Schema::make({nullable("v", DataType::int32())});
    auto column = arrow::testing::json_array(DataType::int32(), "[9, 9, 9]");
    const std::vector<arrow::RecordBatch> batches = {*arrow::RecordBatch::make(schema, {column})};
    auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_2);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    // The page's inline value becomes a value buffer holding a count of no buffers.
    auto columns = pages->columns;
    columns[0].pages[0].layout.mutable_constant_layout()->clear_inline_value();
    auto buffers = pages->buffers;
    buffers[0][0] = {TorvoBuffer::from_vec({0, 0, 0, 0})};
    auto read_schema = arrow::Schema::make({nullable("v", type)});
    auto reader = StructuralReader::make(read_schema, columns, 3, true);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    MemoryPageSource source(buffers);
    auto read = (*reader)->read({{0, 3}}, source);
    if (type.id() == arrow::TypeId::kNull) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->column(0)->type().id(), arrow::TypeId::kNull);
      EXPECT_EQ(read->column(0)->length(), 3);
    } else {
      ASSERT_FALSE(read.has_value()) << read->column(0)->to_string();
      EXPECT_NE(read.error().to_string().find("a constant value of an unknown shape"),
                std::string::npos)
          << read.error().to_string();
    }
  }
}

// Batches decoded at once on several threads share the pages' decoded chunks.
TEST(FieldCodec, BatchesOnManyThreadsShareThePages) {
  auto [schema, batches] = batching_columns(3000);
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  const uint64_t n = pages->num_rows;
  auto reader = *StructuralReader::make(schema, pages->columns, n, true);
  MemoryPageSource source(pages->buffers);
  constexpr uint64_t kThreads = 4, kBatch = 13;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t s = t * kBatch; s < n; s += kThreads * kBatch) {
        const uint64_t e = std::min(n, s + kBatch);
        auto got = reader->read({{s, e}}, source);
        if (!got) {
          failures[t] = got.error().to_string();
          return;
        }
        for (int c = 0; c < schema->num_fields(); ++c) {
          if (!got->column(c)->range_equals(*batches[0].column(c), 0, static_cast<int64_t>(s),
                                            static_cast<int64_t>(e - s))) {
            failures[t] = fmt::format("{} rows {}..{}", schema->field(c).name(), s, e);
            return;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// Rows read under a schema that marks a field non-nullable: a null of that field is accepted
// only where the struct holding it is null; one anywhere else (or at the top level) is refused.
TEST(FieldCodec, NonNullableFieldsReadNullOnlyUnderANullStruct) {
  const auto schema_with = [](bool a, bool b, bool t) {
    return arrow::Schema::make(
        {nullable("s", DataType::struct_({arrow::Field("a", DataType::int32(), a),
                                          arrow::Field("b", DataType::int32(), b)})),
         arrow::Field("t", DataType::int32(), t)});
  };
  const auto written = schema_with(true, true, true);
  std::vector<arrow::RecordBatch> batches{*arrow::RecordBatch::make(
      written,
      {arrow::testing::json_array(written->field(0).type(),
                                  R"([{"a": 1, "b": null}, null, {"a": 3, "b": 4}])"),
       arrow::testing::json_array(DataType::int32(), "[1, null, 3]")})};
  auto pages = encode_in_memory(*written, batches, TorvoFileVersion::kV2_1, {});
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  struct Case {
    const char* name;
    arrow::SchemaRef schema;
    const char* refused;  // the field named, or nullptr when the rows read
  };
  const Case cases[] = {
      {"as written", written, nullptr},
      {"a null only where its struct is", schema_with(false, true, true), nullptr},
      {"b null in a valid struct", schema_with(true, false, true), "\"b\""},
      {"a top-level null", schema_with(true, true, false), "\"t\""},
  };
  MemoryPageSource source(pages->buffers);
  for (const Case& c : cases) {
    auto reader = *StructuralReader::make(c.schema, pages->columns, pages->num_rows, false);
    auto got = reader->read({{0, 3}}, source);
    if (c.refused == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->column(0)->null_count(), 1) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput) << c.name;
    EXPECT_NE(got.error().to_string().find(
                  std::string("Found unmasked nulls for non-nullable StructArray field ") +
                  c.refused),
              std::string::npos)
        << c.name << ": " << got.error().to_string();
  }
}

// A struct whose second child lost its last page. Where the struct's own layer can be null the
// levels count its rows and the level check names both counts; where it cannot (never null, or
// declared non-nullable) nothing counts them before the struct is put together, and the
// construction's refusal names the short field and both lengths.
TEST(FieldCodec, AStructChildShortOfPagesIsRefused) {
  constexpr int kRows = 3000;
  struct Case {
    const char* name;
    bool struct_nulls;
    bool nullable_struct;
    std::string refused;
  };
  const Case cases[] = {
      {"nulls in the struct", true, true, "levels describe "},
      {"a struct never null", false, true,
       "Invalid argument error: Incorrect array length for StructArray field \"b\", expected 3000 "
       "got "},
      {"a non-nullable struct", false, false,
       "Invalid argument error: Incorrect array length for StructArray field \"b\", expected 3000 "
       "got "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataType type = DataType::struct_(
        {nullable("a", DataType::int32()), nullable("b", DataType::int32())});
    auto schema = arrow::Schema::make({arrow::Field("s", type, c.nullable_struct)});
    std::string json = "[";
    for (int r = 0; r < kRows; ++r) {
      json += r ? "," : "";
      json += c.struct_nulls && r % 13 == 4 ? std::string("null")
                                            : fmt::format("{{\"a\": {}, \"b\": {}}}", r, r * 2);
    }
    const auto column = arrow::testing::json_array(type, json + "]");
    std::vector<arrow::RecordBatch> batches;
    for (int start = 0; start < kRows; start += 500) {
      batches.push_back(*arrow::RecordBatch::make(schema, {column->slice(start, 500)}));
    }
    EncoderOptions options;
    options.column_cache_bytes = 1000;  // a page for each batch
    auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1, options);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    ASSERT_GT(pages->columns[1].pages.size(), 1u);
    auto columns = pages->columns;
    auto buffers = pages->buffers;
    columns[1].pages.pop_back();
    buffers[1].pop_back();
    auto reader = *StructuralReader::make(schema, columns, pages->num_rows, true);
    MemoryPageSource source(std::move(buffers));
    auto got = reader->read({{0, kRows}}, source);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(got.error().to_string().find(c.refused), std::string::npos)
        << got.error().to_string();
  }
}

// Items that a schema declares non-nullable but whose levels say null: a list whose items are
// all null reads them as values (their validity is dropped); any other null item, a large
// list's, and a fixed-size list's null item in a valid row are refused with Arrow's error.
TEST(FieldCodec, NullItemsOfNonNullableItemFields) {
  const DataType point = DataType::struct_({nullable("x", DataType::int32())});
  struct Case {
    const char* name;
    DataType written;  // items nullable
    DataType read;     // the same with the items non-nullable
    const char* json;
    const char* refused;  // nullptr: the rows read, with no null item
    TorvoErrorKind kind = TorvoErrorKind::kArrow;
  };
  const Case cases[] = {
      {"list, some items null", DataType::list(nullable("item", DataType::int32())),
       DataType::list(arrow::Field("item", DataType::int32(), false)), "[[1, null], [3], null]",
       "Non-nullable field of ListArray \"item\" cannot contain nulls"},
      {"list, every item null", DataType::list(nullable("item", DataType::int32())),
       DataType::list(arrow::Field("item", DataType::int32(), false)), "[[null], [], [null, null]]",
       nullptr},
      {"list, no items", DataType::list(nullable("item", DataType::int32())),
       DataType::list(arrow::Field("item", DataType::int32(), false)), "[[], null, []]", nullptr},
      {"list of structs, every item null", DataType::list(nullable("item", point)),
       DataType::list(arrow::Field("item", point, false)), "[[null], null, [null]]", nullptr},
      {"list of structs, every item null over a non-nullable field",
       DataType::list(nullable("item", point)),
       DataType::list(arrow::Field(
           "item", DataType::struct_({arrow::Field("x", DataType::int32(), false)}), false)),
       "[[null], [null]]", "Found unmasked nulls for non-nullable StructArray field \"x\"",
       TorvoErrorKind::kInvalidInput},
      {"map, a null entry",
       DataType::list(nullable("entries", DataType::struct_({nullable("key", DataType::utf8()),
                                                             nullable("value", DataType::int32())}))),
       DataType::map(DataType::utf8(), DataType::int32()), R"([[{"key": "a", "value": 1}, null]])",
       "MapArray entries cannot contain nulls"},
      {"large list, every item null", DataType::large_list(nullable("item", DataType::int32())),
       DataType::large_list(arrow::Field("item", DataType::int32(), false)), "[[null], [null]]",
       "Non-nullable field of LargeListArray \"item\" cannot contain nulls"},
      {"fixed-size list, a null item in a valid row",
       DataType::fixed_size_list(nullable("item", point), 2),
       DataType::fixed_size_list(arrow::Field("item", point, false), 2),
       R"([[{"x": 1}, null], [{"x": 2}, {"x": 3}]])",
       "Found unmasked nulls for non-nullable FixedSizeListArray field \"item\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = arrow::Schema::make({nullable("c", c.written)});
    auto values = arrow::testing::json_array(c.written, c.json);
    ASSERT_NE(values, nullptr);
    std::vector<arrow::RecordBatch> batches{*arrow::RecordBatch::make(written, {values})};
    auto pages = encode_in_memory(*written, batches, TorvoFileVersion::kV2_2, {});
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    MemoryPageSource source(pages->buffers);
    auto read = arrow::Schema::make({nullable("c", c.read)});
    const auto n = static_cast<uint64_t>(values->length());
    for (bool validate : {false, true}) {
      auto reader = *StructuralReader::make(read, pages->columns, pages->num_rows, validate);
      auto got = reader->read({{0, n}}, source);
      if (c.refused != nullptr) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_NE(got.error().to_string().find(c.refused), std::string::npos)
            << got.error().to_string();
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // The rows keep their nulls and lengths; only the items' nulls are gone.
      const auto& list = got->column(0)->as<arrow::ListArray>();
      const auto& wanted = values->as<arrow::ListArray>();
      EXPECT_EQ(list.type(), c.read);
      ASSERT_EQ(list.length(), wanted.length());
      for (int64_t i = 0; i < list.length(); ++i) {
        EXPECT_EQ(list.is_null(i), wanted.is_null(i)) << i;
        EXPECT_EQ(list.value_length(i), wanted.value_length(i)) << i;
      }
      EXPECT_EQ(list.values()->length(), wanted.values()->length());
      EXPECT_EQ(list.values()->null_count(), 0);
    }
  }
}

// Blob values under a fixed-size list of structs, in arrays with and without null rows of the
// list: their levels mean the same in every array, so the arrays share a column and read back.
TEST(FieldCodec, BlobsUnderFixedSizeListsWithAndWithoutNullRows) {
  const DataType held = DataType::struct_(
      {arrow::Field("b", DataType::large_binary(), true, {{"torvo-encoding:blob", "true"}})});
  const DataType type = DataType::fixed_size_list(nullable("item", held), 2);
  auto schema = arrow::Schema::make({nullable("c", type)});
  std::vector<arrow::RecordBatch> batches;
  std::vector<arrow::ArrayRef> parts;
  for (const char* json : {R"([[{"b": "QUJD"}, {"b": ""}]])", R"([null, [{"b": null}, null]])",
                           R"([[null, {"b": "QUJD"}]])"}) {
    parts.push_back(arrow::testing::json_array(type, json));
    batches.push_back(*arrow::RecordBatch::make(schema, {parts.back()}));
  }
  for (uint64_t cache : {uint64_t{1}, uint64_t{1} << 20}) {
    SCOPED_TRACE(cache);
    EncoderOptions options;
    options.column_cache_bytes = cache;
    auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_2, options);
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
    MemoryPageSource source(pages->buffers, TorvoBuffer::from_vec(pages->external));
    auto got = reader->read({{0, pages->num_rows}}, source);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(got->column(0)->equals(**arrow::compute::concat(parts)))
        << got->column(0)->to_string();
  }
}

// Types the read has no decoder for are refused with a text naming the type, for every shape
// of them, before any page is asked for.
TEST(FieldCodec, TypesWithoutADecoderAreRefused) {
  const arrow::Field item = nullable("item", DataType::int32());
  const std::vector<DataType> types = {
      DataType::list_view(item),
      DataType::large_list_view(item),
      DataType::run_end_encoded(arrow::Field("run_ends", DataType::int32(), false), item),
  };
  for (const DataType& type : types) {
    auto schema = arrow::Schema::make({nullable("x", type)});
    auto reader = *StructuralReader::make(schema, {}, 1, true);
    MemoryPageSource source({});
    auto got = reader->read({{0, 1}}, source);
    ASSERT_FALSE(got.has_value()) << type.to_string();
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kNotSupported);
    const std::string text =
        "not yet implemented: create_structural_field_scheduler for " + type.to_string();
    EXPECT_NE(got.error().to_string().find(text), std::string::npos) << got.error().to_string();
  }
}

// A dictionary page whose indices decode as anything but fixed-width values is refused with
// the block it found named, not read through as indices.
TEST(FieldCodec, DictionaryIndicesThatAreNotFixedWidthAreRefused) {
  DefaultCompressionStrategy strategy(TorvoFileVersion::kV2_1);
  const DataType utf8 = DataType::utf8();
  auto field = Field::from_data_type(utf8);
  ASSERT_TRUE(field.has_value());
  PageLevels levels{std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}};
  auto values = from_arrow_array(arrow::StringArray::from_values({"ms1", "ms2", "ms1"}));
  ASSERT_TRUE(values.has_value()) << values.error().to_string();
  auto dictionary = from_arrow_array(arrow::UInt64Array::from_values(std::vector<uint64_t>{7}));
  ASSERT_TRUE(dictionary.has_value()) << dictionary.error().to_string();
  auto page = encode_mini_block_page(0, *field, strategy, std::move(*values), std::move(levels),
                                     0, std::move(*dictionary), 3, false);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  ASSERT_TRUE(page->layout.mini_block_layout().has_dictionary());
  StructuralPage stored{3, 0, page->layout, {}};
  for (const auto& b : page->buffers) stored.buffers.push_back(BufferPosition{0, b.size()});
  auto schema = arrow::Schema::make({nullable("kind", utf8)});
  auto reader = *StructuralReader::make(schema, {StructuralColumn{{stored}}}, 3, true);
  MemoryPageSource source(std::vector<std::vector<std::vector<TorvoBuffer>>>{{page->buffers}});
  auto got = reader->read({{0, 3}}, source);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(got.error().to_string().find(
                "Expected FixedWidth DataBlock for dictionary indices, got VariableWidth("),
            std::string::npos)
      << got.error().to_string();
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// A struct without fields holds no values, only its rows' validity and list structure; those
// must come back as written, nulls and lists included, in every version.
TEST(FieldCodec, EmptyStructsKeepTheirNullsAndLists) {
  const DataType empty = DataType::struct_({});
  struct Case {
    const char* name;
    DataType type;
    const char* json;
  };
  const Case cases[] = {
      {"no nulls", empty, "[{}, {}, {}]"},
      {"a null row", empty, "[{}, null, {}]"},
      {"in a list", DataType::list(nullable("item", empty)), "[[{}, null, {}], [], null, [{}]]"},
  };
  for (const Case& c : cases) {
    for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, to_string(version)));
      auto schema = arrow::Schema::make({nullable("e", c.type)});
      auto array = arrow::testing::json_array(c.type, c.json);
      std::vector<arrow::RecordBatch> batches{*arrow::RecordBatch::make(schema, {array})};
      auto pages = encode_in_memory(*schema, batches, version, {});
      ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
      MemoryPageSource source(pages->buffers);
      auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, false);
      auto got = reader->read({{0, static_cast<uint64_t>(array->length())}}, source);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(got->column(0)->equals(*array)) << got->column(0)->to_string();
    }
  }
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// Int8 dictionary columns of two pages with 100 entries each: each page reads back on its own,
// while one read across both must join 200 entries under Int8 keys, which Arrow refuses; that
// refusal is reported as Arrow's error about the data, not as an internal fault of the reader.
TEST(FieldCodec, DictionariesThatOutgrowTheirKeysAcrossPagesGiveArrowsError) {
  const DataType type = DataType::dictionary(DataType::int8(), DataType::utf8());
  auto schema = arrow::Schema::make({nullable("d", type)});
  std::vector<arrow::RecordBatch> batches;
  for (int b = 0; b < 2; ++b) {
    std::string dict = "[", keys = "[";
    for (int i = 0; i < 100; ++i) {
      dict += fmt::format("{}\"v{}_{}\"", i ? "," : "", b, i);
      for (int r = 0; r < 3; ++r) keys += fmt::format("{}{}", (i || r) ? "," : "", i);
    }
    arrow::ArrayRef array =
        *arrow::DictionaryArray::make(arrow::testing::json_array(DataType::int8(), keys + "]"),
                                      arrow::testing::json_array(DataType::utf8(), dict + "]"));
    batches.push_back(*arrow::RecordBatch::make(schema, {array}));
  }
  EncoderOptions options;
  options.column_cache_bytes = 100;  // one page per batch
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1, options);
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_EQ(pages->columns[0].pages.size(), 2u);
  MemoryPageSource source(pages->buffers);
  auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, false);
  for (const RowRange& one_page : {RowRange{0, 300}, RowRange{300, 600}}) {
    auto got = reader->read({one_page}, source);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->column(0)->length(), 300);
  }
  auto both = reader->read({{0, 600}}, source);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().kind(), TorvoErrorKind::kArrow) << both.error().to_string();
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// Fixed-size lists of strings are leaves like any fixed-size list, but no codec stores their
// variable-width items: the write is refused as not supported, in either layout, rather than
// failing on statistics the conversion already computed.
TEST(FieldCodec, FixedSizeListsOfStringsAreRefusedAsNotSupported) {
  struct Case {
    const char* name;
    DataType item;
    arrow::Metadata meta;
  };
  const Case cases[] = {
      {"strings", DataType::utf8(), {}},
      {"binary, full-zip", DataType::binary(), {{"torvo-encoding:structural-encoding", "fullzip"}}},
  };
  for (const Case& c : cases) {
    for (auto version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, to_string(version)));
      const DataType type = DataType::fixed_size_list(nullable("item", c.item), 2);
      auto schema = arrow::Schema::make({nullable("e", type, c.meta)});
      auto array = arrow::testing::json_array(type, R"([["a", "bc"], null, ["", null]])");
      std::vector<arrow::RecordBatch> batches{*arrow::RecordBatch::make(schema, {array})};
      auto pages = encode_in_memory(*schema, batches, version, {});
      ASSERT_FALSE(pages.has_value());
      EXPECT_EQ(pages.error().kind(), TorvoErrorKind::kNotSupported) << pages.error().to_string();
    }
  }
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// A page whose lists are first empty for a long stretch and then dense: the mini-block chunk
// holding the first values would take every empty list before them, more levels than a chunk
// can count (70,000), or more bytes than a chunk may have (20,000 under 2.1's 32 KiB chunks), so
// such a page is written full-zip; a short stretch stays mini-block. The rows read back as written.
TEST(FieldCodec, ALongRunOfEmptyListsBeforeTheValuesIsWrittenFullZip) {
  const DataType type = DataType::list(nullable("item", DataType::int32()));
  struct Case {
    int empty_lists;
    TorvoFileVersion version;
    bool full_zip;
  };
  const Case cases[] = {
      {70000, TorvoFileVersion::kV2_1, true}, {70000, TorvoFileVersion::kV2_2, true},
      {20000, TorvoFileVersion::kV2_1, true}, {1000, TorvoFileVersion::kV2_1, false},
      {1000, TorvoFileVersion::kV2_2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.empty_lists, to_string(c.version)));
    std::string json = "[";
    for (int i = 0; i < c.empty_lists; ++i) json += "[],";
    for (int i = 0; i < 25000; ++i) {
      json += fmt::format("{}[{}, {}, {}, {}]", i ? "," : "", i % 100, i % 7, i % 3, i % 11);
    }
    auto array = arrow::testing::json_array(type, json + "]");
    auto schema = arrow::Schema::make({nullable("e", type)});
    std::vector<arrow::RecordBatch> batches{*arrow::RecordBatch::make(schema, {array})};
    auto pages = encode_in_memory(*schema, batches, c.version, {});
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
    ASSERT_EQ(pages->columns[0].pages.size(), 1u);
    EXPECT_EQ(pages->columns[0].pages[0].layout.has_full_zip_layout(), c.full_zip);
    MemoryPageSource source(pages->buffers);
    auto reader = *StructuralReader::make(schema, pages->columns, pages->num_rows, true);
    auto got = reader->read({{0, static_cast<uint64_t>(array->length())}}, source);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(got->column(0)->equals(*array));
  }
}

}  // namespace
}  // namespace torvo::encoding
