// Nested fields encoded to pages in memory and decoded again, intact and damaged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/json_array.h"
#include "torvo/encoding/structural/field_encoders.h"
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
