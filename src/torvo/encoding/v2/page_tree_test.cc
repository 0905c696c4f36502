// The page scheduler tree, bit-packed and binary pages read back at the page level, and the
// routing of the struct decoder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "torvo/encoding/data_block.h"
#include "torvo/encoding/testing/memory_file.h"
#include "torvo/encoding/testing/test_util.h"
#include "torvo/encoding/v2/array_encoders.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/bitpacked.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/encoding/v2/decoder_internal.h"
#include "torvo/encoding/v2/field_encoders.h"
#include "torvo/encoding/v2/page_data.h"
#include "torvo/encoding/v2/page_schedulers.h"
#include "torvo/encoding/v2/page_schedulers_internal.h"
#include "torvo/encoding/v2/v2_test_util.h"

namespace torvo::encoding {
namespace {

ArrayEncodingRef flat(uint64_t bits, uint32_t index,
                      std::optional<CompressionConfig> compression = std::nullopt) {
  return ArrayEncoding::make(FlatEncoding{bits, index, compression});
}

// What the build gives: the tree's debug text, or the error's text.
std::string built(const ArrayEncodingRef& encoding, const DataType& type) {
  static const std::vector<BufferPosition> buffers{{100, 8}, {200, 64}, {300, 16}};
  auto scheduler = page_scheduler_for(*encoding, buffers, type);
  return scheduler ? (*scheduler)->debug_string() : scheduler.error().to_string();
}

TEST(PageSchedulerTree, EachDescriptionBuildsItsScheduler) {
  const DataType utf8 = DataType::utf8();
  const auto binary = ArrayEncoding::make(BinaryEncoding{flat(64, 0), flat(8, 1), 7});
  const auto some_nulls = ArrayEncoding::make(
      NullableEncoding{NullableEncoding::Mode::kSomeNulls, flat(1, 0), flat(32, 1)});
  const auto dictionary = ArrayEncoding::make(DictionaryEncoding{flat(8, 0), binary, 3});
  const auto fixed_binary = ArrayEncoding::make(FixedSizeBinaryEncoding{flat(32, 1), 4});
  const std::string plain64 =
      "ValuePageScheduler { bytes_per_value: 8, buffer_offset: 200, buffer_size: 64, "
      "compression_config: CompressionConfig { scheme: none, level: None } }";
  struct Case {
    const char* what;
    ArrayEncodingRef encoding;
    DataType type;
    std::string want;  // in the debug text, or in the error
  };
  const Case cases[] = {
      {"a 1-bit flat is a bitmap even when compressed",
       flat(1, 0, CompressionConfig{CompressionScheme::kZstd, 3}), DataType::boolean(),
       "DenseBitmapScheduler { buffer_offset: 100 }"},
      {"64 bits, no compression", flat(64, 1), DataType::int64(), plain64},
      {"64 bits, compression none", flat(64, 1, CompressionConfig{}), DataType::int64(), plain64},
      {"some nulls", some_nulls, DataType::int32(),
       "BasicPageScheduler { mode: Some(DataSchedulers { validity: DenseBitmapScheduler { "
       "buffer_offset: 100 }, values: ValuePageScheduler { bytes_per_value: 4, buffer_offset: 200"},
      {"binary of large text", binary, DataType::large_utf8(), "offsets_type: Int64"},
      {"binary of text", binary, utf8, "offsets_type: Int32, null_adjustment: 7 }"},
      {"fixed-size binary of large binary", fixed_binary, DataType::large_binary(),
       "byte_width: 4, bytes_per_offset: 8 }"},
      {"dictionary kept", dictionary, DataType::dictionary(DataType::int32(), utf8),
       "num_dictionary_items: 3, should_decode_dict: false }"},
      {"dictionary decoded", dictionary, utf8, "num_dictionary_items: 3, should_decode_dict: true }"},
      {"bit-packed", ArrayEncoding::make(BitpackedForNonNegEncoding{5, 32, 2}), DataType::int32(),
       "BitpackedForNonNegScheduler { compressed_bit_width: 5, uncompressed_bits_per_value: 32, "
       "buffer_offset: 300 }"},
      {"bit stream", ArrayEncoding::make(BitpackedEncoding{3, 16, 1, true}), DataType::int16(),
       "BitpackedScheduler { bits_per_value: 3, uncompressed_bits_per_value: 16, buffer_offset: "
       "200, signed: true }"},
      // Malformed descriptions are refused with the reader's own texts.
      {"12 bits", flat(12, 0), DataType::int16(),
       "not yet implemented: bits_per_value (12) that is not a multiple of 8"},
      {"fixed-size binary of ints", fixed_binary, DataType::int32(),
       "FixedSizeBinary only supports binary and utf8 types"},
      {"a struct header", ArrayEncoding::make(StructEncoding{}), DataType::int32(),
       "Unsupported array encoding: Struct"},
      {"list offsets as values", ArrayEncoding::make(ListEncoding{flat(64, 0), 0, 0}),
       DataType::uint64(), "Unsupported array encoding: List(Flat(64))"},
      {"0-bit packing", ArrayEncoding::make(BitpackedForNonNegEncoding{0, 32, 0}),
       DataType::int32(), "bit-packed page of 0 bits in 32-bit values"},
      {"a missing buffer", flat(8, 3), DataType::uint8(), "names buffer 3 of a page with 3"},
  };
  for (const auto& c : cases) {
    const std::string got = built(c.encoding, c.type);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.what << ": " << got;
  }
}

// A nullable description must say which of its three forms it takes: one that names none is
// refused, by the message and by its wire form alike, rather than read as all null.
TEST(PageSchedulerTree, ANullableWithoutItsFormIsRefused) {
  torvo::encodings::ArrayEncoding all_null;
  all_null.mutable_nullable()->mutable_all_nulls();
  torvo::encodings::ArrayEncoding no_form;
  no_form.mutable_nullable();
  for (const auto& [message, readable] : {std::pair{all_null, true}, std::pair{no_form, false}}) {
    const std::string bytes = message.SerializeAsString();
    auto parsed = from_proto(message);
    EXPECT_EQ(parsed.has_value(), readable) << bytes.size();
    if (parsed) {
      EXPECT_EQ((*parsed)->to_string(), "Nullable(AllNulls)");
    } else {
      EXPECT_NE(parsed.error().to_string().find(
                    "nullable page description without its nullability"),
                std::string::npos)
          << parsed.error().to_string();
    }
    auto wire = from_wire(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(wire.has_value(), readable);
  }
}

// A description names its buffer, page buffer 0 included (an empty reference): one that names
// none is refused, by the message and by its wire form alike, rather than read from buffer 0.
TEST(PageSchedulerTree, ADescriptionWithoutItsBufferIsRefused) {
  namespace pb = torvo::encodings;
  const struct {
    const char* what;
    std::function<void(pb::ArrayEncoding&)> make;
    std::function<void(pb::ArrayEncoding&)> drop;
    std::string error;
  } cases[] = {
      {"flat",
       [](pb::ArrayEncoding& e) {
         e.mutable_flat()->set_bits_per_value(8);
         e.mutable_flat()->mutable_buffer();
       },
       [](pb::ArrayEncoding& e) { e.mutable_flat()->clear_buffer(); },
       "flat page description without its buffer"},
      {"packed struct",
       [](pb::ArrayEncoding& e) {
         e.mutable_packed_struct()->add_inner()->mutable_flat()->set_bits_per_value(32);
         e.mutable_packed_struct()->mutable_inner(0)->mutable_flat()->mutable_buffer();
         e.mutable_packed_struct()->mutable_buffer();
       },
       [](pb::ArrayEncoding& e) { e.mutable_packed_struct()->clear_buffer(); },
       "packed struct page description without its buffer"},
      {"bit-packed",
       [](pb::ArrayEncoding& e) {
         e.mutable_bitpacked()->set_compressed_bits_per_value(3);
         e.mutable_bitpacked()->set_uncompressed_bits_per_value(16);
         e.mutable_bitpacked()->mutable_buffer();
       },
       [](pb::ArrayEncoding& e) { e.mutable_bitpacked()->clear_buffer(); },
       "bit-packed page description without its buffer"},
      {"bit-packed, non-negative",
       [](pb::ArrayEncoding& e) {
         e.mutable_bitpacked_for_non_neg()->set_compressed_bits_per_value(5);
         e.mutable_bitpacked_for_non_neg()->set_uncompressed_bits_per_value(32);
         e.mutable_bitpacked_for_non_neg()->mutable_buffer();
       },
       [](pb::ArrayEncoding& e) { e.mutable_bitpacked_for_non_neg()->clear_buffer(); },
       "bit-packed page description without its buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer given as the empty message (page buffer 0), and not given.
    pb::ArrayEncoding named;
    c.make(named);
    pb::ArrayEncoding none = named;
    c.drop(none);
    for (const auto& [message, readable] : {std::pair{named, true}, std::pair{none, false}}) {
      const std::string bytes = message.SerializeAsString();
      auto parsed = from_proto(message);
      EXPECT_EQ(parsed.has_value(), readable) << bytes.size();
      if (!parsed) {
        EXPECT_NE(parsed.error().to_string().find(c.error), std::string::npos)
            << parsed.error().to_string();
      }
      auto wire =
          from_wire(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      EXPECT_EQ(wire.has_value(), readable);
      if (wire && parsed) {
        EXPECT_EQ((*wire)->to_string(), (*parsed)->to_string());
      }
    }
  }
}

// ---- pages read back -------------------------------------------------------------------------

// A page's buffers laid out in one file (after a few bytes, so none starts at 0), and where each
// lies.
struct StoredPage {
  arrow::BufferRef bytes;
  std::vector<BufferPosition> buffers;
};

StoredPage store(const std::vector<arrow::BufferRef>& page) {
  std::vector<uint8_t> bytes(7, 0x48);
  StoredPage out;
  for (const auto& b : page) {
    out.buffers.push_back({bytes.size(), static_cast<uint64_t>(b->size())});
    bytes.insert(bytes.end(), b->data(), b->data() + b->size());
  }
  bytes.insert(bytes.end(), 16, 0x48);  // bytes after the page must never be read as its own
  out.bytes = arrow::Buffer::from_vector(bytes);
  return out;
}

// Rows [skip, skip + n) of the rows of `ranges` laid end to end, read from the stored page.
Result<ArrayRef> read_page(const StoredPage& page, const ArrayEncoding& description,
                           const DataType& type, const std::vector<RowRange>& ranges,
                           uint64_t skip, uint64_t n) {
  TRY_ASSIGN(auto io, memory_file_io(page.bytes));
  TRY_ASSIGN(auto scheduler, page_scheduler_for(description, page.buffers, type));
  TRY_ASSIGN(auto decoder, scheduler->schedule_ranges(ranges, io, 0).get());
  TRY_ASSIGN(auto block, decoder->decode(skip, n));
  return to_arrow(std::move(block), type, true);
}

// The rows `ranges` select from `full`, from the skip-th on, n of them.
void expect_page_rows(const ArrayRef& got, const ArrayRef& full, const std::vector<RowRange>& ranges,
                 uint64_t skip, uint64_t n) {
  std::vector<int64_t> rows;
  for (const auto& r : ranges) {
    for (uint64_t i = r.start; i < r.end; ++i) rows.push_back(static_cast<int64_t>(i));
  }
  ASSERT_EQ(static_cast<uint64_t>(got->length()), n);
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t row = rows[skip + i];
    ASSERT_TRUE(got->range_equals(*full, static_cast<int64_t>(i), row, 1))
        << "row " << row << ": got " << got->slice(static_cast<int64_t>(i), 1)->to_string()
        << " want " << full->slice(row, 1)->to_string();
  }
}

// Values of `type` as JSON, row i given by `value(i)` ("null" for a null row).
template <class F>
ArrayRef values(const DataType& type, uint64_t n, F value) {
  std::string json = "[";
  for (uint64_t i = 0; i < n; ++i) json += (i ? "," : "") + value(i);
  return json_array(type, json + "]");
}

// Whole blocks of 1024 values at the page's width: at the block edges, with nulls there, at the
// narrowest and the widest widths, and ranges that share a block.
TEST(BitPackedPages, RoundTripAtEveryEdge) {
  const auto edge_null = [](uint64_t n) {
    return [n](uint64_t i) { return i == 0 || i == 1023 || i == 1024 || i + 1 == n; };
  };
  struct Case {
    const char* what;
    DataType type;
    uint64_t n;
    std::function<std::string(uint64_t)> value;
    std::string description;
    uint64_t packed_bytes;  // the size of the page's last buffer
  };
  const auto null_at = edge_null(2100);
  const Case cases[] = {
      {"1 bit, one block", DataType::int16(), 1024,
       [](uint64_t i) { return std::to_string(i % 2); }, "BitpackedForNonNeg(1, 16)", 128},
      {"1 bit, a second block of one value", DataType::uint8(), 1025,
       [](uint64_t i) { return std::to_string(i % 3 == 0); }, "BitpackedForNonNeg(1, 8)", 256},
      {"3 bits, part of a block", DataType::int32(), 1000,
       [](uint64_t i) { return std::to_string(i % 8); }, "BitpackedForNonNeg(3, 32)", 384},
      {"63 bits with nulls at the block edges", DataType::uint64(), 2100,
       [&](uint64_t i) {
         return null_at(i) ? std::string("null") : std::to_string((uint64_t{1} << 62) + i * 977);
       },
       "Nullable(SomeNulls, BitpackedForNonNeg(63, 64))", 3 * 128 * 63},
      {"64 bits with nulls at the block edges", DataType::int64(), 2100,
       [&](uint64_t i) {
         return null_at(i) ? std::string("null") : std::to_string(int64_t(i) * -7919 + 5);
       },
       "Nullable(SomeNulls, BitpackedForNonNeg(64, 64))", 3 * 128 * 64},
      {"all null", DataType::int32(), 1500, [](uint64_t) { return std::string("null"); },
       "Nullable(AllNulls)", 0},
  };
  const CoreArrayEncodingStrategy strategy(TorvoFileVersion::kV2_1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto full = values(c.type, c.n, c.value);
    auto page = encode_page(strategy, {full}, Field("x", c.type, true), 0);
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(page->description->to_string(), c.description);
    EXPECT_EQ(page->data.empty() ? 0 : page->data.back()->size(), c.packed_bytes);
    const StoredPage stored = store(page->data);
    // Two ranges in block 0, one across the edge of blocks 0 and 1, and the page's last rows.
    std::vector<RowRange> ranges{{0, 10}, {500, 600}};
    if (c.n > 1030) ranges.push_back({1020, 1030});
    ranges.push_back({c.n - 2, c.n});
    uint64_t rows = 0;
    for (const auto& r : ranges) rows += r.size();
    for (const auto& [skip, n] : {std::pair<uint64_t, uint64_t>{0, rows}, {5, 10}, {rows - 3, 3}}) {
      auto got = read_page(stored, *page->description, c.type, ranges, skip, n);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      expect_page_rows(*got, full, ranges, skip, n);
    }
    auto whole = read_page(stored, *page->description, c.type, {{0, c.n}}, 0, c.n);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_TRUE((*whole)->equals(*full));
  }
}

// Null slots may hold values wider than the page's width: only their low bits are kept, and the
// values beside them stay whole. Empty pages still number their buffers.
TEST(BitPackedPages, NullSlotsAndEmptyPages) {
  const std::vector<int32_t> slots{5, 0x7FFF, 6, -1, 7};
  auto validity = arrow::Buffer::from_vector(std::vector<uint8_t>{0b10101});
  auto full = arrow::make_array(arrow::ArrayData::make_unchecked(
      DataType::int32(), 5, {validity, arrow::Buffer::from_vector(slots)}));
  const BitpackedForNonNegArrayEncoder encoder(3, DataType::int32());
  auto block = from_arrow_array(full, BlockRules::kPage2_0);
  ASSERT_TRUE(block.has_value()) << block.error().to_string();
  uint32_t counter = 0;
  auto encoded = encoder.encode(std::move(*block), DataType::int32(), &counter);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  EXPECT_EQ(counter, 2u);
  EXPECT_EQ(encoded->encoding->to_string(), "Nullable(SomeNulls, BitpackedForNonNeg(3, 32))");
  const StoredPage stored = store(page_buffers(encoded->data));
  auto got = read_page(stored, *encoded->encoding, DataType::int32(), {{0, 5}}, 0, 5);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE((*got)->equals(*json_array(DataType::int32(), "[5, null, 6, null, 7]")))
      << (*got)->to_string();

  for (const bool nullable : {false, true}) {
    DataBlock none = fixed_width_block(arrow::Buffer::empty(), 32, 0);
    if (nullable) none = nullable_block(std::move(none), arrow::Buffer::empty());
    uint32_t at = 4;
    auto out = encoder.encode(std::move(none), DataType::int32(), &at);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(at, nullable ? 6u : 5u);
    auto buffers = page_buffers(out->data);
    ASSERT_FALSE(buffers.empty());
    EXPECT_EQ(buffers.back()->size(), 0);
  }
}

// Every batch its own page, with nulls on both sides of every page edge and a page of nulls
// only: reads across the edges give the written rows, under 2.0 and with 2.1's bit packing.
TEST(PageEdges, NullsOnBothSidesOfEveryEdgeReadBack) {
  const DataType types[] = {DataType::int32(), DataType::uint64(), DataType::utf8(),
                            DataType::large_binary(),
                            DataType::struct_({Field("a", DataType::int16(), true)})};
  constexpr uint64_t kRows = 400;
  constexpr uint64_t kPage = 100;
  for (const auto& type : types) {
    for (const auto version : {TorvoFileVersion::kV2_0, TorvoFileVersion::kV2_1}) {
      SCOPED_TRACE(fmt::format("{} version {}", type.to_string(), static_cast<int>(version)));
      const bool is_struct = type.id() == arrow::TypeId::kStruct;
      auto full = values(type, kRows, [&](uint64_t i) -> std::string {
        const bool null = i % kPage == 0 || i % kPage == kPage - 1 || (i >= 200 && i < 300);
        std::string v = type.id() == arrow::TypeId::kUtf8 || type.id() == arrow::TypeId::kLargeBinary
                            ? fmt::format("\"v{}\"", i * 7)
                            : std::to_string(i * 977 % 5000);
        if (is_struct) return fmt::format("{{\"a\": {}}}", null ? "null" : v);
        return null ? "null" : v;
      });
      MemoryFile file = write_file(Field("x", type, true), full, kPage, EncoderOptions{1, 1 << 20},
                                   version);
      const size_t column = is_struct ? 1 : 0;
      ASSERT_EQ(file.columns[column].pages.size(), kRows / kPage);
      expect_ranges(file, full, {{0, kRows}}, 64);
      expect_ranges(file, full, {{98, 102}, {199, 201}, {299, 301}, {399, 400}}, 3);
      expect_rows(file, full, RowSelection::indices({100, 99, 300, 0, 399, 250}), 2);
    }
  }
}

// Rows past the packed buffer are refused as a damaged page before any read, also near 2^64,
// where rounding up to a block and the block's byte offset would wrap; a range that ends before
// it starts is refused as such.
TEST(BitPackedPages, RangesPastTheBufferOrInvertedAreRefused) {
  const uint64_t top = ~uint64_t{0};
  struct Page {
    DataType type;
    std::string value_prefix;
    const char* description;
    uint64_t packed_bytes;
  };
  const Page pages[] = {{DataType::uint32(), "", "BitpackedForNonNeg(5, 32)", 3 * 640},
                        {DataType::uint64(), "922337203685477", "BitpackedForNonNeg(64, 64)",
                         3 * 8192}};
  struct Case {
    RowRange range;
    std::string want;  // empty: read back
  };
  for (const Page& pg : pages) {
    SCOPED_TRACE(pg.description);
    const uint64_t n = 3000;
    auto full = values(pg.type, n, [&](uint64_t i) {
      return pg.value_prefix.empty() ? std::to_string(i % 32) : pg.value_prefix + "5808";
    });
    auto page = encode_page(CoreArrayEncodingStrategy(TorvoFileVersion::kV2_1), {full},
                            Field("x", pg.type, false), 0);
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    ASSERT_EQ(page->description->to_string(), pg.description);
    ASSERT_EQ(page->data.back()->size(), pg.packed_bytes);
    const StoredPage stored = store(page->data);
    const std::string past = " asked of a packed buffer of " + std::to_string(pg.packed_bytes);
    const Case cases[] = {
        {{n - 5, n}, ""},
        {{n, n + 100}, "rows up to 3100" + past},
        {{top >> 32, (top >> 32) + 1}, "rows up to 4294967296" + past},
        {{top >> 1, (top >> 1) + 1}, "rows up to 9223372036854775808" + past},
        {{top - 1, top}, "rows up to 18446744073709551615" + past},
        {{10, 5}, "row range 10..5 of a packed page ends before it starts"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.range.start) + ".." + std::to_string(c.range.end));
      auto got = read_page(stored, *page->description, pg.type, {c.range}, 0,
                           c.want.empty() ? c.range.size() : 0);
      if (c.want.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        expect_page_rows(*got, full, {c.range}, 0, c.range.size());
        continue;
      }
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().kind(), TorvoError::Kind::kInternal) << got.error().to_string();
      EXPECT_NE(got.error().to_string().find(c.want), std::string::npos)
          << got.error().to_string();
    }
  }
}

// A bit stream's range whose last value ends inside a byte still needs that byte of the page.
TEST(BitPackedPages, StreamRowsPastTheBufferAreRefused) {
  // Four 3-bit values (1, 2, 3, 4) in two bytes; the page's buffer holds only the first.
  const StoredPage stored = store({arrow::Buffer::from_vector(std::vector<uint8_t>{0xD1, 0x08})});
  const auto one_byte = [&] {
    StoredPage p = stored;
    p.buffers[0].size = 1;
    return p;
  }();
  const auto description = ArrayEncoding::make(BitpackedEncoding{3, 8, 0, false});
  auto two = read_page(one_byte, *description, DataType::uint8(), {{0, 2}}, 0, 2);
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  EXPECT_TRUE((*two)->equals(*json_array(DataType::uint8(), "[1, 2]")));
  EXPECT_FALSE(read_page(one_byte, *description, DataType::uint8(), {{0, 3}}, 0, 3).has_value());
  auto all = read_page(stored, *description, DataType::uint8(), {{1, 4}}, 0, 3);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_TRUE((*all)->equals(*json_array(DataType::uint8(), "[2, 3, 4]")));
  // Rows whose bit positions pass 2^64: 3 bits times these ends wrap to 2 and to 2^64 - 3
  // bits, which round to 1 byte and to none.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const RowRange r : {RowRange{0, kMax / 3 + 1}, RowRange{0, kMax}, RowRange{2, 1}}) {
    auto refused = read_page(stored, *description, DataType::uint8(), {r}, 0, 1);
    ASSERT_FALSE(refused.has_value()) << r.start << ".." << r.end;
    EXPECT_NE(refused.error().to_string().find("bit-packed rows asked past the page's buffer"),
              std::string::npos)
        << refused.error().to_string();
  }
}

// A bitmap page is read only for bits its buffer holds: a range whose end is near 2^64 (where
// rounding it up to whole bytes would wrap) or that runs backwards is refused, not read past.
TEST(BitmapPages, RowsPastTheBufferAreRefused) {
  // Ten booleans in two bytes: 1, 0, 1, 1, 0, 0, 0, 0, 1, 1.
  const StoredPage stored = store({arrow::Buffer::from_vector(std::vector<uint8_t>{0x0D, 0x03})});
  const auto description = flat(1, 0);
  const DataType boolean = DataType::boolean();
  auto read = read_page(stored, *description, boolean, {{3, 7}, {9, 10}}, 0, 5);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE((*read)->equals(*json_array(boolean, "[true, false, false, false, true]")));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    std::vector<RowRange> ranges;
    uint64_t rows;
  } kRefused[] = {
      {{{0, kMax}}, 100},
      {{{0, kMax - 6}}, 10},
      {{{8, kMax}}, 1},
      {{{0, 17}}, 17},
      {{{0, 2}, {5, 3}}, 1},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(fmt::format("{}..{}", c.ranges.back().start, c.ranges.back().end));
    auto refused = read_page(stored, *description, boolean, c.ranges, 0, c.rows);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("asked of a bitmap of 2 bytes"), std::string::npos)
        << refused.error().to_string();
  }
}

// Ten rows of fixed-width values, plain or compressed, read at row numbers whose byte (or item)
// offsets pass 2^64: each is a damaged page, never its first rows read again. So are ranges
// that run backwards and windows of the loaded page that pass its rows.
TEST(FixedWidthPages, RowNumbersWhoseOffsetsWrapAreRefused) {
  const DataType int64 = DataType::int64();
  const DataType pair = DataType::fixed_size_list(Field("item", int64, false), 2);
  const DataType packed =
      DataType::struct_({Field("a", int64, false), Field("b", DataType::int32(), false)});
  const auto le = [](std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto int_bytes = [&](uint64_t n, int width) {
    std::vector<uint8_t> out;
    for (uint64_t i = 0; i < n; ++i) le(out, 100 + i, width);
    return out;
  };
  std::vector<uint8_t> packed_rows;
  for (uint64_t i = 0; i < 10; ++i) {
    le(packed_rows, 100 + i, 8);
    le(packed_rows, 200 + i, 4);
  }
  const CompressionConfig zstd{CompressionScheme::kZstd, 3};
  const CompressionConfig lz4{CompressionScheme::kLz4, std::nullopt};
  struct Page {
    const char* what;
    DataType type;
    ArrayEncodingRef description;
    std::vector<uint8_t> plain;
    std::optional<CompressionConfig> compression;
    uint64_t row_bytes;
    ArrayRef rows;
  };
  const ArrayRef int64_rows = json_array(int64, "[100,101,102,103,104,105,106,107,108,109]");
  const ArrayRef int32_rows =
      json_array(DataType::int32(), "[100,101,102,103,104,105,106,107,108,109]");
  const ArrayRef pair_rows = json_array(
      pair, "[[100,101],[102,103],[104,105],[106,107],[108,109],[110,111],[112,113],[114,115],"
            "[116,117],[118,119]]");
  std::string packed_json = "[";
  for (int i = 0; i < 10; ++i) {
    packed_json += fmt::format("{}{{\"a\": {}, \"b\": {}}}", i ? "," : "", 100 + i, 200 + i);
  }
  const ArrayRef packed_array = json_array(packed, packed_json + "]");
  const Page pages[] = {
      {"int64, plain", int64, flat(64, 0), int_bytes(10, 8), std::nullopt, 8, int64_rows},
      {"int64, zstd", int64, flat(64, 0, zstd), int_bytes(10, 8), zstd, 8, int64_rows},
      {"int64, lz4", int64, flat(64, 0, lz4), int_bytes(10, 8), lz4, 8, int64_rows},
      {"int32, zstd", DataType::int32(), flat(32, 0, zstd), int_bytes(10, 4), zstd, 4,
       int32_rows},
      {"pairs of int64, plain", pair, ArrayEncoding::make(FixedSizeListEncoding{2, flat(64, 0)}),
       int_bytes(20, 8), std::nullopt, 16, pair_rows},
      {"pairs of int64, zstd", pair,
       ArrayEncoding::make(FixedSizeListEncoding{2, flat(64, 0, zstd)}), int_bytes(20, 8), zstd,
       16, pair_rows},
      {"packed struct of int64 and int32", packed,
       ArrayEncoding::make(PackedStructEncoding{{}, 0}), packed_rows, std::nullopt, 12,
       packed_array},
  };
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  for (const Page& pg : pages) {
    SCOPED_TRACE(pg.what);
    std::vector<uint8_t> bytes = pg.plain;
    if (pg.compression) {
      auto compressor = buffer_compressor_for(*pg.compression);
      ASSERT_TRUE(compressor.has_value()) << compressor.error().to_string();
      bytes.clear();
      ASSERT_TRUE((*compressor)->compress(pg.plain, &bytes).has_value());
    }
    const StoredPage stored = store({arrow::Buffer::from_vector(bytes)});
    // The first row whose byte offset wraps to 0 (for the pairs, whose item number wraps).
    const uint64_t wrap = (kTop / pg.row_bytes) + 1;
    const uint64_t item_wrap = uint64_t{1} << 63;
    struct Case {
      std::vector<RowRange> ranges;
      uint64_t skip;
      uint64_t n;
      bool reads;
    };
    const Case cases[] = {
        {{{2, 5}}, 0, 3, true},
        {{{0, 10}}, 4, 6, true},
        {{{wrap - 1, wrap + 1}}, 0, 2, false},
        {{{wrap, wrap + 1}}, 0, 1, false},
        {{{1, 2}, {wrap, wrap + 2}}, 0, 3, false},
        {{{item_wrap, item_wrap + 1}}, 0, 1, false},
        {{{kTop - 1, kTop}}, 0, 1, false},
        {{{7, 3}}, 0, 1, false},
        {{{0, 10}}, kTop, 2, false},
        {{{0, 10}}, item_wrap, 1, false},
        {{{0, 10}}, wrap, 1, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}..{} skip {} take {}", c.ranges.back().start,
                               c.ranges.back().end, c.skip, c.n));
      auto got = read_page(stored, *pg.description, pg.type, c.ranges, c.skip, c.n);
      if (c.reads) {
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        expect_page_rows(*got, pg.rows, c.ranges, c.skip, c.n);
        continue;
      }
      if (got.has_value()) {
        ADD_FAILURE() << "read back " << (*got)->to_string();
        continue;
      }
      EXPECT_EQ(got.error().kind(), TorvoError::Kind::kCorruptFile) << got.error().to_string();
    }
  }
}

// ---- binary pages ---------------------------------------------------------------------------

TEST(BinaryPages, IndicesCarryRowEndsAndNullsAboveTheAdjustment) {
  const std::string want_error = "a validity bitmap shorter than its rows";
  struct Case {
    const char* json;
    std::vector<uint64_t> indices;
    uint64_t null_adjustment;
  };
  const Case cases[] = {
      {R"(["abcd", "hello", "abcd", "apple", "hello", "abcd"])", {4, 9, 13, 18, 23, 27}, 28},
      {R"(["a", null, "bc"])", {1, 5, 3}, 4},
      {"[null, null, null]", {1, 1, 1}, 1},
      {"[]", {}, 0},
  };
  auto encoder = BinaryEncoder::make(std::make_shared<ValueEncoder>(), std::nullopt);
  ASSERT_TRUE(encoder.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto block = from_arrow_array(json_array(DataType::utf8(), c.json), BlockRules::kPage2_0);
    ASSERT_TRUE(block.has_value()) << block.error().to_string();
    uint32_t counter = 2;
    auto encoded = (*encoder)->encode(std::move(*block), DataType::utf8(), &counter);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    EXPECT_EQ(counter, 4u);  // indices, then bytes
    const auto* binary = encoded->encoding->as<BinaryEncoding>();
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(binary->null_adjustment, c.null_adjustment);
    EXPECT_EQ(binary->bytes->to_string(), "Flat(8)");
    const auto* v = encoded->data.as_variable_width();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(testing::values_of<uint64_t>(v->offsets), c.indices);
  }
  // The block says how wide its stored indices are.
  auto packed = BinaryEncoder::make(
      std::make_shared<BitpackedForNonNegArrayEncoder>(5, DataType::uint64()), std::nullopt);
  ASSERT_TRUE(packed.has_value());
  auto block = from_arrow_array(json_array(DataType::utf8(), R"(["ab", "c"])"),
                                BlockRules::kPage2_0);
  ASSERT_TRUE(block.has_value());
  uint32_t counter = 0;
  auto encoded = (*packed)->encode(std::move(*block), DataType::utf8(), &counter);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  ASSERT_NE(encoded->data.as_variable_width(), nullptr);
  EXPECT_EQ(encoded->data.as_variable_width()->bits_per_offset, 5);
  // A validity bitmap that does not cover the rows is refused, not read past.
  std::vector<int64_t> offsets(41);
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<int64_t>(i);
  auto short_bitmap = nullable_block(
      variable_width_block(arrow::Buffer::from_vector(offsets), 64,
                           arrow::Buffer::from_vector(std::vector<uint8_t>(40, 'x')), 40),
      arrow::Buffer::from_vector(std::vector<uint8_t>{0xFF}));
  auto refused = (*encoder)->encode(std::move(short_bitmap), DataType::utf8(), &counter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(want_error), std::string::npos)
      << refused.error().to_string();
}

// A binary page tells a null row by an index at or above its adjustment; a page of rows whose
// adjustment is 0 tells none from a valid one (every row would read as null), so it is refused.
TEST(BinaryPages, AnAdjustmentOfZeroIsRefusedNotReadAsNulls) {
  const StoredPage stored = store({arrow::Buffer::from_vector(std::vector<uint64_t>{1, 3, 6}),
                                   arrow::Buffer::from_vector(std::vector<uint8_t>{
                                       'a', 'b', 'c', 'd', 'e', 'f'})});
  struct Case {
    uint64_t null_adjustment;
    std::vector<RowRange> ranges;
    const char* rows;   // JSON; nullptr: refused
  };
  const Case cases[] = {
      {7, {{0, 3}}, R"(["a", "bc", "def"])"},
      {7, {{2, 3}}, R"(["def"])"},
      {0, {{0, 3}}, nullptr},
      {0, {{2, 3}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("adjustment {}, rows from {}", c.null_adjustment, c.ranges[0].start));
    const auto description =
        ArrayEncoding::make(BinaryEncoding{flat(64, 0), flat(8, 1), c.null_adjustment});
    uint64_t rows = 0;
    for (const auto& r : c.ranges) rows += r.size();
    auto got = read_page(stored, *description, DataType::utf8(), c.ranges, 0, rows);
    if (c.rows == nullptr) {
      ASSERT_FALSE(got.has_value()) << (*got)->to_string();
      EXPECT_NE(got.error().to_string().find("a binary page with a null_adjustment of 0"),
                std::string::npos)
          << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE((*got)->equals(*json_array(DataType::utf8(), c.rows))) << (*got)->to_string();
  }
}

// ---- struct decoder -------------------------------------------------------------------------

class Leaf final : public FieldDecoder {
 public:
  std::string debug_string() const override { return "Leaf"; }
  Result<void> wait_for_loaded(uint64_t) override { return {}; }
  uint64_t rows_loaded() const override { return 2; }
  uint64_t num_rows() const override { return 2; }
  uint64_t rows_drained() const override { return 0; }
  Result<DrainedTask> drain(uint64_t) override {
    return std::unexpected(TorvoError::internal("unused"));
  }
  const DataType& data_type() const override { return type_; }

 private:
  DataType type_ = DataType::int32();
};

TEST(StructDecoder, RoutesChildDecodersByTheirPath) {
  const DataType inner = DataType::struct_({Field("c", DataType::int32(), true)});
  const DataType type =
      DataType::struct_({Field("a", DataType::int32(), true), Field("b", inner, true)});
  auto decoder = detail::make_struct_decoder(type, 2);
  struct Step {
    DecoderPath path;
    bool nested;       // the decoder given is a struct decoder of `inner`
    const char* error;  // nullptr: accepted
  };
  const Step steps[] = {
      {{1, 0}, false,
       "Decoder scheduled for child at index 1 but we don't have any child at that index yet"},
      {{1}, true, nullptr},
      {{1, 0}, false, nullptr},  // to b's newest decoder, which keeps it for c
      {{1, 0, 0}, false, "The decoder Leaf does not expect children but received a child"},
      {{0}, false, nullptr},
  };
  for (const auto& s : steps) {
    std::unique_ptr<FieldDecoder> child;
    if (s.nested) {
      child = detail::make_struct_decoder(inner, 2);
    } else {
      child = std::make_unique<Leaf>();
    }
    auto got = decoder->accept_child({s.path, std::move(child)});
    if (s.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInternal);
    EXPECT_NE(got.error().to_string().find(s.error), std::string::npos)
        << got.error().to_string();
  }
  // Every child has its rows now.
  EXPECT_EQ(decoder->rows_loaded(), 2u);
}

// A child whose every step schedules `step` rows (fewer at the end), each with a Leaf decoder.
class SteppedJob final : public SchedulingJob {
 public:
  SteppedJob(uint64_t step, uint64_t rows) : step_(step), rows_(rows) {}
  std::string debug_string() const override { return "SteppedJob"; }
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context,
                                          const PriorityRange&) override {
    ScheduledScanLine line;
    line.rows_scheduled = std::min(step_, rows_ - done_);
    done_ += line.rows_scheduled;
    line.decoders.push_back({context.path_copy(), std::make_unique<Leaf>()});
    return line;
  }
  uint64_t num_rows() const override { return rows_; }

 private:
  uint64_t step_;
  uint64_t rows_;
  uint64_t done_ = 0;
};

class SteppedScheduler final : public FieldScheduler {
 public:
  SteppedScheduler(uint64_t step, uint64_t rows) : step_(step), rows_(rows) {}
  std::string debug_string() const override { return "SteppedScheduler"; }
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<RowRange>& ranges) const override {
    uint64_t n = 0;
    for (const auto& r : ranges) n += r.size();
    return std::make_unique<SteppedJob>(step_, n);
  }
  uint64_t num_rows() const override { return rows_; }

 private:
  uint64_t step_;
  uint64_t rows_;
};

// The struct advances by the rows every child has covered, always stepping the child furthest
// behind, and sends its own decoder first, at the path it was entered with.
TEST(StructScheduler, ChildrenAdvanceTogether) {
  const DataType type =
      DataType::struct_({Field("a", DataType::int32(), true), Field("b", DataType::int32(), true)});
  auto scheduler = detail::make_struct_scheduler(
      type, {std::make_shared<SteppedScheduler>(100, 200), std::make_shared<SteppedScheduler>(40, 200)},
      0);
  EXPECT_EQ(scheduler->num_rows(), 200u);
  auto job = scheduler->schedule_ranges({{0, 200}});
  ASSERT_TRUE(job.has_value()) << job.error().to_string();
  SchedulingContext context(nullptr);
  context.push("outer", 3);
  SimplePriorityRange priority;
  struct Step {
    uint64_t rows;
    std::vector<DecoderPath> paths;
  };
  const Step steps[] = {
      {40, {{3}, {3, 0}, {3, 1}}},  // the struct's own, then a (100 rows), then b (40)
      {40, {{3, 1}}},               // b again: 80 < 100
      {20, {{3, 1}}},               // b reaches 120: the struct is at 100
      {20, {{3, 0}}},               // a to 200: the struct is at 120, where b is
      {40, {{3, 1}}},
      {40, {{3, 1}}},
  };
  uint64_t total = 0;
  for (const auto& step : steps) {
    auto line = (*job)->schedule_next(context, priority);
    ASSERT_TRUE(line.has_value()) << line.error().to_string();
    EXPECT_EQ(line->rows_scheduled, step.rows) << "after " << total;
    ASSERT_EQ(line->decoders.size(), step.paths.size()) << "after " << total;
    for (size_t i = 0; i < step.paths.size(); ++i) {
      EXPECT_TRUE(line->decoders[i].path == step.paths[i]) << "after " << total << ", " << i;
    }
    total += line->rows_scheduled;
  }
  EXPECT_EQ(total, 200u);
  EXPECT_TRUE(context.path_copy() == DecoderPath({3}));
}

TEST(StructScheduler, WithoutChildrenEveryRowIsScheduledAtOnce) {
  auto scheduler = detail::make_struct_scheduler(DataType::struct_({}), {}, 20);
  EXPECT_EQ(scheduler->num_rows(), 20u);
  auto job = scheduler->schedule_ranges({{0, 5}, {10, 12}});
  ASSERT_TRUE(job.has_value()) << job.error().to_string();
  EXPECT_EQ((*job)->num_rows(), 7u);
  SchedulingContext context(nullptr);
  SimplePriorityRange priority;
  auto line = (*job)->schedule_next(context, priority);
  ASSERT_TRUE(line.has_value()) << line.error().to_string();
  EXPECT_EQ(line->rows_scheduled, 7u);
  ASSERT_EQ(line->decoders.size(), 1u);
  auto& decoder = *line->decoders[0].decoder;
  EXPECT_EQ(decoder.rows_loaded(), 7u);
  auto drained = decoder.drain(7);
  ASSERT_TRUE(drained.has_value()) << drained.error().to_string();
  auto array = drained->task->decode();
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ((*array)->length(), 7);
  EXPECT_EQ((*array)->null_count(), 0);
  EXPECT_EQ(decoder.rows_left(), 0u);

  // Ranges of 10, 0 and 5 rows: one line of 15 rows whose decoder carries the context's path,
  // drained by 10 and then 5 rows.
  auto three = scheduler->schedule_ranges({{0, 10}, {10, 10}, {15, 20}});
  ASSERT_TRUE(three.has_value()) << three.error().to_string();
  context.push("s", 4);
  auto fifteen = (*three)->schedule_next(context, priority);
  ASSERT_TRUE(fifteen.has_value()) << fifteen.error().to_string();
  EXPECT_EQ(fifteen->rows_scheduled, 15u);
  ASSERT_EQ(fifteen->decoders.size(), 1u);
  EXPECT_TRUE(fifteen->decoders[0].path == DecoderPath{4});
  for (const uint64_t rows : {10u, 5u}) {
    auto part = fifteen->decoders[0].decoder->drain(rows);
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    auto rows_array = part->task->decode();
    ASSERT_TRUE(rows_array.has_value()) << rows_array.error().to_string();
    EXPECT_EQ((*rows_array)->length(), static_cast<int64_t>(rows));
    EXPECT_EQ((*rows_array)->type().num_fields(), 0);
  }
}

// An empty batch of a packed struct writes a page of no rows, which still has its one buffer,
// empty, and the file reads back with no rows.
// A stored struct type whose nested fixed-size lists multiply past 64 bits has no width: its page
// is refused, never read with a child of a wrapped width (2^30 x 2^29 x 32 bytes wrapped to 0).
TEST(PackedStructPages, WidthsPastTheTypeAreRefused) {
  const DataType dec = DataType::decimal256(76, 0);
  auto fsl = [](const DataType& item, int32_t n) {
    return DataType::fixed_size_list(Field("item", item, false), n);
  };
  const DataType wrapping = fsl(fsl(dec, 1 << 30), 1 << 29);
  EXPECT_EQ(packed_width(wrapping), std::nullopt);
  EXPECT_EQ(packed_width(fsl(fsl(DataType::int32(), 1 << 30), 2)), uint64_t{1} << 33);
  const std::vector<BufferPosition> buffers = {{1000, 64}};
  const PackedStructEncoding encoding{{}, 0};
  auto refused = detail::packed_struct_scheduler(
      encoding, buffers,
      DataType::struct_({Field("a", wrapping, false), Field("b", DataType::int32(), false)}));
  EXPECT_FALSE(refused.has_value());
  // Two children each below 2^64 bytes whose row passes it.
  const DataType half = fsl(fsl(dec, 1 << 30), 1 << 28);  // 2^63 bytes
  EXPECT_EQ(packed_width(half), uint64_t{1} << 63);
  auto row_past = detail::packed_struct_scheduler(
      encoding, buffers, DataType::struct_({Field("a", half, false), Field("b", half, false)}));
  ASSERT_FALSE(row_past.has_value());
  EXPECT_NE(row_past.error().to_string().find("wider than 2^64 bytes"), std::string::npos)
      << row_past.error().to_string();
}

TEST(PackedStructPages, AnEmptyBatchWritesAnEmptyPage) {
  const DataType xyz = DataType::fixed_size_list(Field("item", DataType::float32(), false), 3);
  const DataType type =
      DataType::struct_({Field("a", DataType::int32(), false), Field("xyz", xyz, false)});
  const Field field("s", type, false, {{"torvo-encoding:packed", "true"}});
  const CoreArrayEncodingStrategy strategy;
  auto page = encode_page(strategy, {json_array(type, "[]")}, field, 0);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_EQ(page->data[0]->size(), 0);
  EXPECT_EQ(page->description->to_string(),
            "PackedStruct([Nullable(NoNulls, Flat(32)), Nullable(NoNulls, FixedSizeList(3, "
            "Nullable(NoNulls, Flat(32))))])");

  auto schema = arrow::Schema::make({field});
  auto writer = MemoryFileWriter::make(schema, EncoderOptions{});
  ASSERT_TRUE(writer.has_value());
  auto st = writer->write(arrow::RecordBatch::make_unchecked(schema, {json_array(type, "[]")}, 0));
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  auto file = writer->finish();
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto io = memory_file_io(file->bytes);
  ASSERT_TRUE(io.has_value());
  auto scheduler = DecodeBatchScheduler::make(file->schema, file->columns);
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error().to_string();
  EXPECT_EQ((*scheduler)->num_rows(), 0u);
}

}  // namespace
}  // namespace torvo::encoding
