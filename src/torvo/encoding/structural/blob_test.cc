// Blob columns: values written out of line, descriptions in the pages, read back as values or
// as their descriptions.
#include "torvo/core/blob.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/json_array.h"
#include "torvo/encoding/structural/field_encoders.h"
#include "torvo/encoding/testing/damaged_blob_ranges.h"
#include "torvo/encoding/testing/memory_file.h"

namespace torvo::encoding {
namespace {

using arrow::DataType;
using V = TorvoFileVersion;

// The field metadata that marks a column as a blob column; the tests put it on value fields and on
// description fields alike.
const arrow::Metadata kBlob = {{"torvo-encoding:blob", "true"}};

// The field is nullable, and the type can be replaced so that the refusal tests can mark
// unsupported types as blobs.
arrow::Field blob_field(std::string name, DataType type = DataType::large_binary()) {
  return arrow::Field(std::move(name), std::move(type), true, kBlob);
}

// The views point into the caller's strings, so the loop must take them by reference; a view of a
// copied string would dangle before the array is built.
arrow::ArrayRef large_binary(const std::vector<std::optional<std::string>>& values) {
  std::vector<std::optional<std::string_view>> views;
  for (const auto& v : values)
    views.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
  return arrow::LargeBinaryArray::from(views);
}

// What a test needs to read the column back and compare it. The pages carry the column layouts and
// page buffers, with the out-of-line bytes kept apart in pages.external.
struct Encoded {
  arrow::SchemaRef schema;
  PagesInMemory pages;
  arrow::ArrayRef whole;  // the first column, all batches
};

// Cuts the values into batches of batch_rows and encodes them as one column. A smaller cache_bytes
// makes the encoder cut pages sooner, which is how tests get several pages from little data.
Encoded encode(const arrow::Field& field, const arrow::ArrayRef& values, int64_t batch_rows,
               V version, uint64_t cache_bytes = 1 << 20) {
  Encoded out;
  out.schema = arrow::Schema::make({field});
  out.whole = values;
  std::vector<arrow::RecordBatch> batches;
  for (int64_t start = 0; start < values->length(); start += batch_rows) {
    // The last batch takes what is left: 157 rows in batches of 40 give 40, 40, 40 and 37.
    const int64_t n = std::min(batch_rows, values->length() - start);
    batches.push_back(arrow::RecordBatch::make_unchecked(out.schema, {values->slice(start, n)}, n));
  }
  EncoderOptions options;
  options.column_cache_bytes = cache_bytes;
  auto pages = encode_in_memory(*out.schema, batches, version, options);
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not compile
  // in a function that returns one. After a failure the pages stay empty.
  EXPECT_TRUE(pages.has_value()) << pages.error().to_string();
  if (pages) out.pages = std::move(*pages);
  return out;
}

// Ranges are half-open row ranges. The optional schema replaces the one used for writing, so that
// the same pages can be read as descriptions instead of values.
Result<arrow::RecordBatch> read(const Encoded& e, const std::vector<RowRange>& ranges,
                                arrow::SchemaRef schema = nullptr) {
  auto reader =
      *StructuralReader::make(schema ? schema : e.schema, e.pages.columns, e.pages.num_rows, true);
  // Page buffers and out-of-line bytes are handed over separately, which lets the damage tests
  // alter one and keep the other intact.
  MemoryPageSource source(e.pages.buffers, TorvoBuffer::from_vec(e.pages.external));
  return reader->read(ranges, source);
}

// Nulls first, in the middle and last; empty values; one value far larger than a page.
arrow::ArrayRef mixed_values(int rows) {
  std::vector<std::optional<std::string>> values;
  for (int r = 0; r < rows; ++r) {
    // The order of these tests decides the contents: nulls win over empty values, and both win
    // over the large value. With 157 rows the middle row 78 gives 78 % 7 = 1 and 78 % 5 = 3, so it
    // does become the large one; another row count could lose it. One or two rows consist of nulls
    // alone.
    if (r == 0 || r == rows - 1 || r % 7 == 3) {
      values.push_back(std::nullopt);
    } else if (r % 5 == 1) {
      values.push_back(std::string());
    } else if (r == rows / 2) {
      values.push_back(std::string(300000, static_cast<char>('a' + r % 26)));
    } else {
      values.push_back(
          std::string(static_cast<size_t>(r % 90 + 1), static_cast<char>('a' + r % 26)));
    }
  }
  return large_binary(values);
}

// The 1-row and 2-row columns hold nothing but nulls, so they check that pages without a stored
// value still use the blob layout and read back. The 157-row column checks values across several
// pages.
TEST(BlobColumn, RoundTripsForAnyRowsAtEveryVersion) {
  for (V version : {V::kV2_1, V::kV2_2, V::kV2_3}) {
    SCOPED_TRACE(std::string(to_string(version)));
    for (int rows : {1, 2, 157}) {
      // Batches of 40 rows and a cache of 1,500 bytes force page cuts in the long column, which
      // the check on the page count confirms.
      const Encoded e = encode(blob_field("spectrum"), mixed_values(rows), 40, version, 1500);
      ASSERT_FALSE(e.pages.columns.empty());
      if (rows > 100) {
        EXPECT_GT(e.pages.columns[0].pages.size(), 1u);
      }
      for (const auto& page : e.pages.columns[0].pages) {
        EXPECT_TRUE(page.layout.has_blob_layout());
      }
      std::vector<std::vector<RowRange>> selections = {{{0, static_cast<uint64_t>(rows)}}};
      if (rows > 100) {
        // Rows 39 and 40 lie on both sides of a batch boundary, and the second range goes back to
        // row 0, so results must follow the requested order and not the row order.
        selections.push_back({{39, 41}, {0, 1}});
        // Row 78 is the 300,000-byte value read on its own; the other range runs up to the null
        // that ends the column.
        selections.push_back({{78, 79}, {100, 157}});
      }
      for (const auto& ranges : selections) {
        auto got = read(e, ranges);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        // Position in the result, where the ranges are laid end to end: after 39..41 fills result
        // rows 0 and 1, row 0 of the column is expected at result row 2.
        int64_t at = 0;
        for (const auto& r : ranges) {
          const auto n = static_cast<int64_t>(r.end - r.start);
          EXPECT_TRUE(got->column(0)->range_equals(*e.whole, at, static_cast<int64_t>(r.start), n))
              << "rows " << r.start << ".." << r.end;
          at += n;
        }
      }
    }
  }
}

// Empty ranges among others, at a page's start, inside one and at the column's end, read no
// rows: the values and the descriptions of the other ranges come back in order.
TEST(BlobColumn, EmptyRangesReadNothing) {
  const Encoded e = encode(blob_field("spectrum"), mixed_values(157), 40, V::kV2_1, 1500);
  ASSERT_GT(e.pages.columns[0].pages.size(), 1u);
  // The same column name and blob mark with a struct of position and size as its type: this asks
  // the reader for descriptions in place of the bytes.
  auto described = arrow::Schema::make({arrow::Field(
      "spectrum",
      DataType::struct_({arrow::Field("position", DataType::uint64(), false),
                         arrow::Field("size", DataType::uint64(), false)}),
      true, kBlob)});
  // A full read of the descriptions serves as the reference for the partial reads, since the test
  // has no positions of its own to compare with.
  auto everything = read(e, {{0, 157}}, described);
  ASSERT_TRUE(everything.has_value()) << everything.error().to_string();
  // Some selections consist of empty ranges alone and must give a result of zero rows. Others put
  // the empty range before or after a real one, where a reader that miscounts would shift the rows
  // that follow.
  const std::vector<std::vector<RowRange>> selections = {
      {{0, 1}, {3, 3}, {4, 5}}, {{3, 3}},   {{0, 0}, {156, 157}}, {{40, 40}, {41, 43}},
      {{10, 12}, {157, 157}},   {{5, 5}, {9, 9}}};
  for (const auto& ranges : selections) {
    SCOPED_TRACE(fmt::format("{} ranges from {}..{}", ranges.size(), ranges[0].start,
                             ranges[0].end));
    for (bool descriptions : {false, true}) {
      auto got = descriptions ? read(e, ranges, described) : read(e, ranges);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      const arrow::ArrayRef& whole = descriptions ? everything->column(0) : e.whole;
      int64_t at = 0;
      for (const auto& r : ranges) {
        const auto n = static_cast<int64_t>(r.end - r.start);
        EXPECT_TRUE(got->column(0)->range_equals(*whole, at, static_cast<int64_t>(r.start), n))
            << "rows " << r.start << ".." << r.end;
        at += n;
      }
      // An empty range compares zero rows and so proves nothing in the loop above; the row count
      // shows that it added none.
      EXPECT_EQ(got->num_rows(), at);
    }
  }
}

// Three states must stay apart on reading: a null struct (rows 0 and 3), a null blob in a valid
// struct (row 2) and an empty blob (row 4). The plain integer beside the blob must stay aligned
// with it. Batches of 4 put rows 4 and 5 into a second batch.
TEST(BlobColumn, BlobsInsideStructsWithNullStructs) {
  const DataType held =
      DataType::struct_({blob_field("data"), arrow::Field("n", DataType::int32(), true)});
  auto values = arrow::testing::json_array(
      held, R"([null, {"data": "abc", "n": 1}, {"data": null, "n": 2}, null,
               {"data": "", "n": null}, {"data": "eHl6", "n": 5}])");
  ASSERT_NE(values, nullptr);
  for (V version : {V::kV2_1, V::kV2_2}) {
    const Encoded e = encode(arrow::Field("held", held, true), values, 4, version);
    auto got = read(e, {{0, 6}});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(got->column(0)->equals(*values)) << got->column(0)->to_string();
  }
}

// Arrays of one column whose nulls lie at different layers (none, the blob, the inner struct,
// the outer struct), in either order, with pages cut after every array or only at the end.
TEST(BlobColumn, ArraysWithNullsAtDifferentDepthsShareAPage) {
  // Blobs sit at two depths, one directly in the outer struct and one in the inner struct, so the
  // two columns meet different numbers of nullable layers.
  const DataType inner = DataType::struct_({blob_field("b")});
  const DataType outer = DataType::struct_({blob_field("b"), arrow::Field("inner", inner, true)});
  const std::string none =
      R"({"b": "YQ==", "inner": {"b": "Yg=="}}, {"b": "", "inner": {"b": ""}})";
  const std::string blob =
      R"({"b": null, "inner": {"b": "Yw=="}}, {"b": "ZA==", "inner": {"b": null}})";
  const std::string in = R"({"b": "ZQ==", "inner": null}, {"b": null, "inner": null})";
  const std::string out = R"(null, {"b": "Zg==", "inner": {"b": "Zw=="}})";
  // Both directions matter: an array with nulls may follow one without them, or come first. The
  // last order has no nulls at all.
  const std::vector<std::vector<std::string>> orders = {
      {none, blob, in, out}, {out, in, blob, none}, {none, in}, {blob, none, out}, {none, none}};
  for (size_t k = 0; k < orders.size(); ++k) {
    std::string json = "[";
    // The text starts with "[", so a length above 1 means that a part has been added and a comma
    // is due.
    for (const auto& part : orders[k]) json += (json.size() > 1 ? ", " : "") + part;
    json += "]";
    auto values = arrow::testing::json_array(outer, json);
    ASSERT_NE(values, nullptr);
    for (V version : {V::kV2_1, V::kV2_2}) {
      for (uint64_t cache : {uint64_t{1}, uint64_t{1} << 20}) {
        SCOPED_TRACE(fmt::format("order {}, {}, cache {}", k, to_string(version), cache));
        // Each part holds two rows and the batch size is 2, so a part becomes exactly one array.
        // Changing the number of rows in a part would mix the null depths within an array.
        const Encoded e = encode(arrow::Field("s", outer, true), values, 2, version, cache);
        auto got = read(e, {{0, static_cast<uint64_t>(values->length())}});
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_TRUE(got->column(0)->equals(*values)) << got->column(0)->to_string();
      }
    }
  }
}

// ab, null, an empty value and xyz: values at 0 and 64, the null's definition level in bits
// 16-31 of its position.
TEST(BlobColumn, DescriptionsOfTheWorkedExample) {
  // The external bytes come to 128 because both stored values are padded to 64: "ab" fills 0 to 64
  // and "xyz" starts at 64. The null and the empty value add nothing.
  const Encoded e =
      encode(blob_field("b"), large_binary({"ab", std::nullopt, "", "xyz"}), 4, V::kV2_1);
  EXPECT_EQ(e.pages.external.size(), 128u);
  EXPECT_EQ(std::string(e.pages.external.begin(), e.pages.external.begin() + 2), "ab");
  EXPECT_EQ(std::string(e.pages.external.begin() + 64, e.pages.external.begin() + 67), "xyz");
  auto schema = arrow::Schema::make({arrow::Field("b", BLOB_DESCRIPTION_TYPE(), true, kBlob)});
  auto got = read(e, {{0, 4}}, schema);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const auto& st = got->column(0)->as<arrow::StructArray>();
  const auto& positions = st.field(0)->as<arrow::UInt64Array>();
  const auto& sizes = st.field(1)->as<arrow::UInt64Array>();
  // The null carries definition level 1, and 1 << 16 = 65536 with size 0. The empty value also has
  // size 0 but position 0, and that difference keeps the two apart.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 2}, {65536, 0}, {0, 0}, {64, 3}};
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(positions.raw_values()[i], want[static_cast<size_t>(i)].first) << i;
    EXPECT_EQ(sizes.raw_values()[i], want[static_cast<size_t>(i)].second) << i;
  }
  // The level must also come back as validity: row 1 is null, while row 2 is a valid description
  // of zero bytes.
  EXPECT_TRUE(st.is_null(1));
  EXPECT_FALSE(st.is_null(2));
}

// These inputs must be turned down while encoding, before there are pages to read. Each case
// compares a fragment of the message, so that a refusal for another reason does not pass.
TEST(BlobColumn, Refusals) {
  struct Case {
    std::string name;
    arrow::Field field;
    arrow::ArrayRef values;
    V version;
    std::string text;
  };
  const DataType v2 = BLOB_V2_DESCRIPTION_TYPE();
  const std::vector<Case> cases = {
      {"binary values", blob_field("b", DataType::binary()), arrow::BinaryArray::from({"ab"}),
       V::kV2_1, "Expected LargeBinary array, got Binary"},
      {"int blob", blob_field("b", DataType::int32()), arrow::Int32Array::from({1}), V::kV2_1,
       "Blob encoding only supports Binary/LargeBinary or v2 Struct, got Int32"},
      {"blob in a list", arrow::Field("l", DataType::list(blob_field("item")), true),
       arrow::testing::json_array(DataType::list(blob_field("item")), R"([["YQ=="]])"), V::kV2_2,
       "blob fields inside a list or map cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = arrow::Schema::make({c.field});
    std::vector<arrow::RecordBatch> batches = {
        arrow::RecordBatch::make_unchecked(schema, {c.values}, c.values->length())};
    auto pages = encode_in_memory(*schema, batches, c.version);
    ASSERT_FALSE(pages.has_value());
    EXPECT_NE(pages.error().to_string().find(c.text), std::string::npos)
        << pages.error().to_string();
  }
  (void)v2;
}

// Blob v2 rows: kind 0 data goes out of line, the other kinds keep what they name.
arrow::Field blob_v2_field(const DataType& type) {
  // Version 2 blobs are recognised by the extension name, not by the metadata key that marks the
  // other blob columns.
  return arrow::Field("b2", type, true, {{"ARROW:extension:name", "torvo.blob.v2"}});
}

// Leaving out uri yields an otherwise complete struct, so the refusal test meets the missing field
// and no other difference.
DataType blob_v2_input(bool with_uri = true) {
  std::vector<arrow::Field> fields = {arrow::Field("kind", DataType::uint8(), true),
                                      arrow::Field("data", DataType::large_binary(), true)};
  if (with_uri) fields.push_back(arrow::Field("uri", DataType::utf8(), true));
  fields.push_back(arrow::Field("blob_id", DataType::uint32(), true));
  fields.push_back(arrow::Field("blob_size", DataType::uint64(), true));
  fields.push_back(arrow::Field("position", DataType::uint64(), true));
  return DataType::struct_(fields);
}

// The input has one row per kind, a null row, a row with a null kind and an empty value. A null
// kind is described like an empty kind 0, and its id, size and position are dropped. Kind 1 keeps
// id, size and position. Kind 2 keeps id and size, but its position 999 becomes 0. Kind 3 keeps
// the uri and position.
TEST(BlobV2Column, DescriptionsByKind) {
  const DataType input = blob_v2_input();
  auto values = arrow::testing::json_array(input, R"([
    {"kind": 0, "data": "abc", "uri": null, "blob_id": null, "blob_size": null, "position": null},
    null,
    {"kind": null, "data": null, "uri": null, "blob_id": 7, "blob_size": 8, "position": 9},
    {"kind": 1, "data": null, "uri": null, "blob_id": 4, "blob_size": 10, "position": 300},
    {"kind": 2, "data": null, "uri": null, "blob_id": 5, "blob_size": 11, "position": 999},
    {"kind": 3, "data": null, "uri": "s3://spectra/a.raw", "blob_id": null, "blob_size": null,
     "position": 12},
    {"kind": 0, "data": "", "uri": null, "blob_id": null, "blob_size": null, "position": null}])");
  ASSERT_NE(values, nullptr);
  const Encoded e = encode(blob_v2_field(input), values, 7, V::kV2_2);
  // The three bytes of "abc" are padded to 64. The empty value adds no bytes, yet its description
  // names position 64, where the next value would start.
  ASSERT_EQ(e.pages.external.size(), 64u);  // "abc" and the empty value after it
  // The description column reads back as one leaf whether the schema marks it packed or as
  // the blob extension type.
  const arrow::Metadata marks[] = {{{"torvo-encoding:packed", "true"}},
                                   {{"ARROW:extension:name", "torvo.blob.v2"}}};
  for (const arrow::Metadata& mark : marks) {
    SCOPED_TRACE(mark.begin()->first);
    // The type is the description struct for both marks, so the two reads must give the same rows
    // from the same pages.
    auto schema = arrow::Schema::make({arrow::Field("b2", BLOB_V2_DESCRIPTION_TYPE(), true, mark)});
    auto got = read(e, {{0, 7}}, schema);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto want = arrow::testing::json_array(BLOB_V2_DESCRIPTION_TYPE(), R"([
    {"kind": 0, "position": 0, "size": 3, "blob_id": 0, "blob_uri": ""},
    null,
    {"kind": 0, "position": 0, "size": 0, "blob_id": 0, "blob_uri": ""},
    {"kind": 1, "position": 300, "size": 10, "blob_id": 4, "blob_uri": ""},
    {"kind": 2, "position": 0, "size": 11, "blob_id": 5, "blob_uri": ""},
    {"kind": 3, "position": 12, "size": 0, "blob_id": 0, "blob_uri": "s3://spectra/a.raw"},
    {"kind": 0, "position": 64, "size": 0, "blob_id": 0, "blob_uri": ""}])");
    const auto& g = got->column(0)->as<arrow::StructArray>();
    const auto& w = want->as<arrow::StructArray>();
    // The null row is checked on the struct itself, because the comparison of the children below
    // leaves it out.
    EXPECT_TRUE(g.is_null(1)) << got->column(0)->to_string();
    // Children are compared cell by cell instead of the whole structs, so that row 1 can be
    // skipped and a failure names the child and row.
    for (int c = 0; c < 5; ++c) {
      for (int64_t i = 0; i < 7; ++i) {
        if (i == 1) continue;  // a null row's children are unspecified
        EXPECT_TRUE(g.field(c)->range_equals(*w.field(c), i, i, 1))
            << "child " << c << " row " << i << ": " << g.field(c)->slice(i, 1)->to_string();
      }
    }
  }
}

TEST(BlobV2Column, Refusals) {
  // Returns the error text, or an empty string if encoding succeeded. The searches below then find
  // nothing and fail too, rather than reading an error that does not exist.
  auto one = [](const DataType& type, const std::string& json, V version) {
    auto values = arrow::testing::json_array(type, json);
    auto schema = arrow::Schema::make({blob_v2_field(type)});
    std::vector<arrow::RecordBatch> batches = {
        arrow::RecordBatch::make_unchecked(schema, {values}, values->length())};
    auto pages = encode_in_memory(*schema, batches, version);
    EXPECT_FALSE(pages.has_value());
    return pages ? std::string() : pages.error().to_string();
  };
  // Kind 4 is the first number after the kinds 0 to 3 accepted above. At version 2.1 the same row
  // must be refused for its version instead, so that complaint takes precedence over the unknown
  // kind.
  const std::string row =
      R"([{"kind": 4, "data": null, "uri": null, "blob_id": 1, "blob_size": 1, "position": 1}])";
  EXPECT_NE(one(blob_v2_input(), row, V::kV2_2).find("Unknown blob kind 4"), std::string::npos);
  EXPECT_NE(
      one(blob_v2_input(), row, V::kV2_1).find("Blob v2 struct input requires file version >= 2.2"),
      std::string::npos);
  const std::string no_uri =
      R"([{"kind": 0, "data": "a", "blob_id": 1, "blob_size": 1, "position": 1}])";
  EXPECT_NE(one(blob_v2_input(false), no_uri, V::kV2_2).find("Blob v2 struct missing `uri` field"),
            std::string::npos);
}

// Damaged description pages and out-of-line bytes give errors or values, never a crash.
TEST(BlobColumn, DamageIsRefusedOrHarmless) {
  const Encoded e = encode(blob_field("spectrum"), mixed_values(120), 30, V::kV2_1, 800);
  auto reader = *StructuralReader::make(e.schema, e.pages.columns, e.pages.num_rows, true);
  using Bytes = std::vector<uint8_t>;
  // Each mutation takes its bytes by value and returns the damaged copy. Two change the length, to
  // nothing and to half; three keep it and alter contents at the start, in the middle or at every
  // seventh byte. Empty input passes through them without an out-of-range access.
  const std::vector<std::function<Bytes(Bytes)>> mutations = {
      [](Bytes) { return Bytes{}; },
      [](Bytes b) {
        b.resize(b.size() / 2);
        return b;
      },
      [](Bytes b) {
        for (size_t i = 0; i < b.size() && i < 16; ++i) b[i] = 0xFF;
        return b;
      },
      [](Bytes b) {
        if (!b.empty()) b[b.size() / 2] ^= 0x5A;
        return b;
      },
      [](Bytes b) {
        for (size_t i = 0; i < b.size(); i += 7) b[i] = 0x80;
        return b;
      },
  };
  size_t damaged = 0, refused = 0;
  // Goes through the buffers of each page of the one column and tries the five mutations on each
  // of them, reading the whole column every time.
  for (size_t p = 0; p < e.pages.buffers[0].size(); ++p) {
    for (size_t b = 0; b < e.pages.buffers[0][p].size(); ++b) {
      const auto& original = e.pages.buffers[0][p][b];
      for (const auto& m : mutations) {
        // A fresh copy for each attempt, so that exactly one buffer is damaged and earlier damage
        // does not add up.
        auto copy = e.pages.buffers;
        copy[0][p][b] =
            TorvoBuffer::from_vec(m(Bytes(original.bytes().begin(), original.bytes().end())));
        MemoryPageSource source(std::move(copy), TorvoBuffer::from_vec(e.pages.external));
        ++damaged;
        // The result converts to 0 or 1. Errors are counted, not demanded, since changed bytes may
        // still decode to some value.
        refused += !reader->read({{0, e.pages.num_rows}}, source).has_value();
      }
    }
  }
  // More than half must be refused, a floor that would expose a reader accepting damage wholesale
  // without fixing which mutation fails.
  EXPECT_GT(refused, damaged / 2);
  // Out-of-line bytes cut short: the descriptions point past them.
  Bytes cut(e.pages.external.begin(), e.pages.external.begin() + e.pages.external.size() / 2);
  // Here the pages are intact and only the blob bytes are short, so in contrast to the loop above
  // the read must fail.
  MemoryPageSource source(e.pages.buffers, TorvoBuffer::from_vec(std::move(cut)));
  EXPECT_FALSE(reader->read({{0, e.pages.num_rows}}, source).has_value());
}

// Pages from memory; out-of-line bytes read from a file through its scan scheduler.
class FileBlobSource final : public PageSource {
 public:
  // Takes both sources by value and keeps them. Page loads go to memory, where a test can plant
  // damaged descriptions, while blob reads take the real path through the file.
  FileBlobSource(MemoryPageSource pages, PageLoader file)
      : pages_(std::move(pages)), file_(std::move(file)) {}
  Result<std::vector<TorvoBuffer>> load(size_t column, size_t page) override {
    return pages_.load(column, page);
  }
  Result<std::vector<TorvoBuffer>> read(std::vector<io::ByteRange> ranges,
                                        uint64_t priority) override {
    return file_.read(std::move(ranges), priority);
  }
  // Gives the reader the file's length, the bound a description's end is held against before its
  // bytes are requested.
  std::optional<uint64_t> object_size() const override { return file_.object_size(); }

 private:
  MemoryPageSource pages_;
  PageLoader file_;
};

// A damaged description whose bytes would end past the file (sizes up to 2^64 - 1, positions
// past the end) is refused, naming its row, before any read of it; one that ends exactly at the
// file's end reads those bytes.
TEST(BlobColumn, DescriptionsPastTheFileAreRefused) {
  // Two short values in one page, which the checks below pin down, because the damage replaces the
  // single buffer set of page 0.
  const Encoded e = encode(blob_field("b"), large_binary({"abc", "defg"}), 2, V::kV2_1);
  ASSERT_EQ(e.pages.columns.size(), 1u);
  ASSERT_EQ(e.pages.columns[0].pages.size(), 1u);
  ASSERT_TRUE(e.pages.columns[0].pages[0].layout.has_blob_layout());
  const auto file_size = static_cast<uint64_t>(e.pages.external.size());
  auto io = memory_file_io(arrow::Buffer::from_vector(e.pages.external));
  ASSERT_TRUE(io.has_value()) << io.error().to_string();
  // Row 1's description damaged; the descriptions encoded as the blob column stores them.
  const arrow::Field described("b", BLOB_DESCRIPTION_TYPE(), true,
                               {{"torvo-encoding:packed", "true"}});
  // A case without an error text describes a range that fits the file and must be read; the others
  // name the message expected.
  for (const auto& c : testing::damaged_blob_ranges(file_size, "a blob's range overflows")) {
    SCOPED_TRACE(fmt::format("({}, {}) in a file of {} bytes", c.position, c.size, file_size));
    // Row 0 keeps its true description, position 0 and size 3, so a refusal has to come from row
    // 1.
    const std::vector<uint64_t> positions = {0, c.position}, sizes = {3, c.size};
    auto descriptions = arrow::StructArray::make(
        BLOB_DESCRIPTION_TYPE().fields(),
        {arrow::UInt64Array::from_values(positions), arrow::UInt64Array::from_values(sizes)});
    ASSERT_TRUE(descriptions.has_value());
    // Encoding the descriptions as a packed struct column gives a page in the form that a blob
    // page holds inside. Two rows and version 2.1 match the blob column, so layout and buffers fit
    // in its place.
    const Encoded d = encode(described, *descriptions, 2, V::kV2_1);
    ASSERT_EQ(d.pages.columns.at(0).pages.size(), 1u);
    // The inner layout and the page buffers have to be exchanged together: the layout describes
    // how these buffers are coded, and the old one would misread the new bytes. The outer blob
    // layout stays.
    PagesInMemory damaged = e.pages;
    *damaged.columns[0].pages[0].layout.mutable_blob_layout()->mutable_inner_layout() =
        d.pages.columns[0].pages[0].layout;
    damaged.buffers[0][0] = d.pages.buffers[0][0];
    auto reader = *StructuralReader::make(e.schema, damaged.columns, damaged.num_rows, true);
    // Copied after the layout has been exchanged, so the loader and the reader work from the same
    // damaged columns.
    auto columns = std::make_shared<const std::vector<StructuralColumn>>(damaged.columns);
    FileBlobSource source(MemoryPageSource(damaged.buffers), PageLoader(*io, columns));
    auto got = reader->read({{0, 2}}, source);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      const auto& values = got->column(0)->as<arrow::LargeBinaryArray>();
      EXPECT_EQ(values.value(0), "abc");
      // The expected value is cut straight from the external bytes at the damaged position and
      // size, so it may contain padding and need not be "defg".
      EXPECT_EQ(values.value(1),
                std::string_view(
                    reinterpret_cast<const char*>(e.pages.external.data()) + c.position, c.size));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().to_string();
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // Only this message is checked for the row, size and position as well; for the others the text
    // alone is compared.
    if (std::string_view(c.error) == "runs past the end of the file") {
      EXPECT_NE(text.find(fmt::format("the blob of row 1 ({} bytes at {})", c.size, c.position)),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// Records the out-of-line reads a blob page makes.
class CountingSource final : public PageSource {
 public:
  explicit CountingSource(MemoryPageSource inner) : inner_(std::move(inner)) {}
  Result<std::vector<TorvoBuffer>> load(size_t column, size_t page) override {
    return inner_.load(column, page);
  }
  Result<std::vector<TorvoBuffer>> read(std::vector<io::ByteRange> ranges,
                                        uint64_t priority) override {
    // Recorded before forwarding, because the ranges are moved into the inner call and their count
    // would no longer be reliable. A request that fails is recorded too.
    requests.emplace_back(ranges.size(), priority);
    return inner_.read(std::move(ranges), priority);
  }
  std::vector<std::pair<size_t, uint64_t>> requests;  // ranges, priority

 private:
  MemoryPageSource inner_;
};

// Reads are cut once a request reaches 32 MiB: two values of 16 MiB fill the first, the next
// value starts another at its own row.
TEST(BlobColumn, ReadsAreCutAt32MiB) {
  // 1 << 24 bytes is 16 MiB, so two such values reach the 32 MiB limit exactly.
  const std::string half(uint64_t{1} << 24, 's');
  // The 1 GiB cache limit lies far above the data, so that it is the read limit and not a page cut
  // that separates the requests.
  const Encoded e = encode(blob_field("raw"), large_binary({half, half, "x", std::nullopt}), 4,
                           V::kV2_1, uint64_t{1} << 30);
  auto reader = *StructuralReader::make(e.schema, e.pages.columns, e.pages.num_rows, true);
  CountingSource source(MemoryPageSource(e.pages.buffers, TorvoBuffer::from_vec(e.pages.external)));
  auto got = reader->read({{0, 4}}, source);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(got->column(0)->equals(*e.whole));
  ASSERT_EQ(source.requests.size(), 2u);
  // Both large values travel in one request with priority 0, the row of the first. The second
  // request holds "x" alone at priority 2, its row; the null in row 3 adds no range.
  EXPECT_EQ(source.requests[0], std::make_pair(size_t{2}, uint64_t{0}));
  EXPECT_EQ(source.requests[1], std::make_pair(size_t{1}, uint64_t{2}));
}

}  // namespace
}  // namespace torvo::encoding
