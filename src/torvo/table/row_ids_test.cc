#include "torvo/table/row_ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>

#include "platform/base/sanitizers.h"
#include "platform/runtime/test_support.h"

namespace torvo::table {
namespace {

using Seg = U64Segment;
using Arr = EncodedU64Array;

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(RowIdSequenceTest, WorkedEncodings) {
  SegmentBitmap bits{{0x23}, 6};
  struct Case {
    RowIdSequence seq;
    const char* bytes;
  } cases[] = {
      {RowIdSequence(), ""},
      {RowIdSequence({Seg(Seg::Range{10, 20})}), "0A 06 0A 04 08 0A 10 14 "},
      {RowIdSequence({Seg(Seg::Range{0, 0})}), "0A 02 0A 00 "},
      {RowIdSequence({Seg(Seg::RangeWithBitmap{100, 106, bits})}),
       "0A 09 1A 07 08 64 10 6A 1A 01 23 "},
      {RowIdSequence({Seg(Seg::RangeWithHoles{0, 1000, Arr(Arr::U16{500, {0}})})}),
       "0A 10 12 0E 10 E8 07 1A 09 0A 07 08 F4 03 12 02 00 00 "},
      {RowIdSequence({Seg(Seg::SortedArray{Arr(Arr::U16{0, {0, 999}})})}),
       "0A 0A 22 08 0A 06 12 04 00 00 E7 03 "},
      {RowIdSequence({Seg(Seg::SortedArray{Arr(Arr::U32{0, {0, 1000000}})})}),
       "0A 0E 22 0C 12 0A 12 08 00 00 00 00 40 42 0F 00 "},
  };
  for (const auto& c : cases) {
    std::string expected = unhex(c.bytes);
    EXPECT_EQ(c.seq.encode(), expected) << c.bytes;
    auto back = RowIdSequence::decode(expected);
    ASSERT_TRUE(back.has_value()) << c.bytes;
    EXPECT_EQ(*back, c.seq) << c.bytes;
  }
}

// The count of each form, a damaged record's (an end before its start, more holes or clear bits
// than its range holds) included: such a record counts no row rather than wrapping around.
TEST(RowIdSequenceTest, SegmentLengthsOfEveryFormAndOfDamagedRecords) {
  const struct {
    const char* what;
    Seg seg;
    uint64_t len;
  } cases[] = {
      {"empty range", Seg(Seg::Range{7, 7}), 0},
      {"range with two holes", Seg(Seg::RangeWithHoles{10, 20, Arr(Arr::U64{{12, 15}})}), 8},
      {"bitmap of three set bits",
       Seg(Seg::RangeWithBitmap{0, 10, SegmentBitmap{{0x09, 0x02}, 10}}), 3},
      {"sorted 16-bit offsets", Seg(Seg::SortedArray{Arr(Arr::U16{1000, {0, 5, 7}})}), 3},
      {"array of 32-bit offsets", Seg(Seg::Array{Arr(Arr::U32{5, {9, 1}})}), 2},
      {"range ending before its start", Seg(Seg::Range{20, 10}), 0},
      {"more holes than ids", Seg(Seg::RangeWithHoles{10, 12, Arr(Arr::U64{{10, 11, 12, 13}})}), 0},
      {"more clear bits than ids", Seg(Seg::RangeWithBitmap{0, 4, SegmentBitmap{{0x00, 0x00}, 16}}),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.seg.len(), c.len);
    if (c.len > 0) {
      EXPECT_EQ(c.seg.values().size(), c.len);
    }
  }
  EXPECT_EQ(Seg(Seg::SortedArray{Arr(Arr::U16{1000, {0, 5, 7}})}).values(),
            (std::vector<uint64_t>{1000, 1005, 1007}));
  // Segments of a damaged sequence whose lengths add past 2^64: the count does not wrap.
  const uint64_t half = (uint64_t{1} << 63) + 1;
  const RowIdSequence twice(std::vector<Seg>{Seg(Seg::Range{0, half}), Seg(Seg::Range{0, half})});
  EXPECT_EQ(twice.len(), std::numeric_limits<uint64_t>::max());
  const RowIdSequence fits(std::vector<Seg>{Seg(Seg::Range{0, half}), Seg(Seg::Range{5, 9})});
  EXPECT_EQ(fits.len(), half + 4);
}

TEST(RowIdSequenceTest, DecodeErrors) {
  struct Case {
    const char* bytes;
    const char* message;
  } cases[] = {
      {"0A 00 ", "missing segment type"},
      {"0A 02 12 00 ", "missing hole"},
      {"0A 04 12 02 1A 00 ", "missing array type"},
      {"0A 07 22 05 0A 03 12 01 00 ", "Must have even number of bytes to store u16 array"},
      {"0A 0A 22 08 12 06 12 04 00 00 00 00 ", ""},  // a valid u32 array of one value
      {"0A 0C 22 0A 12 08 12 06 00 00 00 00 00 00 ",
       "Must have even number of bytes to store u32 array"},
      {"0A 05 ", "failed to decode Protobuf message: RowIdSequence.segments: buffer underflow"},
      {"0A 06 0A 04 08 0A 12 00 ",
       "failed to decode Protobuf message: Range.end: U64Segment.segment: "
       "RowIdSequence.segments: invalid wire type: LengthDelimited (expected Varint)"},
      {"0A 03 0A 01 0A ",
       "failed to decode Protobuf message: Range.start: U64Segment.segment: "
       "RowIdSequence.segments: invalid wire type: LengthDelimited (expected Varint)"},
  };
  for (const auto& c : cases) {
    auto r = RowIdSequence::decode(unhex(c.bytes));
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << c.bytes;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos)
        << c.bytes << ": " << r.error().to_string();
  }
  // Holes outside their range, repeated or out of order are refused: the segment's offsets
  // derive from them. Holes inside it, ascending, read back.
  const std::vector<std::pair<std::vector<uint64_t>, bool>> holes = {
      {{50}, true}, {{105}, true}, {{102, 102}, true}, {{103, 101}, true}, {{100, 104}, false}};
  for (const auto& [values, refused] : holes) {
    SCOPED_TRACE(values.front());
    std::vector<Seg> segments;
    segments.emplace_back(Seg::RangeWithHoles{100, 105, Arr::from_values(values)});
    const RowIdSequence seq(std::move(segments));
    const std::string bytes = seq.encode();
    auto back = RowIdSequence::decode(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(back.has_value(), !refused);
    if (back.has_value()) {
      EXPECT_EQ(*back, seq);
    }
  }
  // A stored range of any form that ends before it starts is refused; one that ends where it
  // starts holds no id and reads back.
  for (const uint64_t end : {uint64_t{9}, uint64_t{10}}) {
    for (const Seg& seg :
         {Seg(Seg::Range{10, end}), Seg(Seg::RangeWithHoles{10, end, Arr(Arr::U64{{}})}),
          Seg(Seg::RangeWithBitmap{10, end, SegmentBitmap{{}, 0}})}) {
      SCOPED_TRACE(end);
      const RowIdSequence seq(std::vector<Seg>{seg});
      const std::string bytes = seq.encode();
      auto back = RowIdSequence::decode(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (end < 10) {
        ASSERT_FALSE(back.has_value());
        EXPECT_NE(back.error().to_string().find("row-id segment 10..9 ends before it starts"),
                  std::string::npos)
            << back.error().to_string();
      } else {
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(back->len(), 0u);
      }
    }
  }
}

// A stored array's ids are its base plus each offset: a damaged base whose sums pass 2^64 - 1 is
// refused when decoded, not wrapped into the small ids of other rows; the largest id itself holds.
TEST(RowIdSequenceTest, StoredArraysWhoseIdsPassTheLargestAreRefused) {
  using A = EncodedU64Array;
  const struct {
    const char* name;
    A array;
    bool refused;
  } cases[] = {
      {"u16 wraps", A(A::U16{UINT64_MAX - 2, {0, 5}}), true},
      {"u32 wraps", A(A::U32{UINT64_MAX - 10, {0, 11}}), true},
      {"u16 ends at the largest id", A(A::U16{UINT64_MAX - 5, {0, 5}}), false},
      {"u32 ends at the largest id", A(A::U32{UINT64_MAX - 7, {3, 7}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RowIdSequence> stored;
    stored.push_back(RowIdSequence({U64Segment(U64Segment::SortedArray{c.array})}));
    stored.push_back(RowIdSequence({U64Segment(U64Segment::Array{c.array})}));
    for (const RowIdSequence& sequence : stored) {
      auto back = RowIdSequence::decode(sequence.encode());
      if (c.refused) {
        ASSERT_FALSE(back.has_value());
        EXPECT_NE(back.error().to_string().find("past the largest row id"), std::string::npos)
            << back.error().to_string();
      } else {
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(back->segments().front().values().back(), UINT64_MAX);
      }
    }
  }
}

TEST(RowIdSequenceTest, SegmentChoice) {
  auto kind = [](std::vector<uint64_t> v) {
    return Seg::from_values(std::move(v)).value().index();
  };
  EXPECT_EQ(Seg::from_values({}), Seg(Seg::Range{0, 0}));
  EXPECT_EQ(Seg::from_values({42}), Seg(Seg::Range{42, 43}));
  EXPECT_EQ(Seg::from_values({5, 6, 7}), Seg(Seg::Range{5, 8}));
  EXPECT_EQ(kind({7, 5, 6}), 4u);  // unsorted values keep their order
  EXPECT_EQ(Seg::from_values({7, 5, 6}).span(), (std::pair<uint64_t, uint64_t>(5, 7)));
  EXPECT_EQ(Seg::from_values({0, 2}), Seg(Seg::RangeWithBitmap{0, 3, {{0x05}, 3}}));
  std::vector<uint64_t> missing50;
  for (uint64_t i = 0; i < 100; ++i) {
    if (i != 50) missing50.push_back(i);
  }
  EXPECT_EQ(Seg::from_values(missing50),
            Seg(Seg::RangeWithHoles{0, 100, Arr::from_values(std::vector<uint64_t>{50})}));
  EXPECT_EQ(
      Seg::from_values({0, 21, 42, 63}),
      Seg(Seg::RangeWithBitmap{0, 64, {{0x01, 0x00, 0x20, 0x00, 0x00, 0x04, 0x00, 0x80}, 64}}));
  EXPECT_EQ(kind({0, 1000, 2000}), 3u);
  // Addresses of fragments 0 and 2^31 span 2^63 ids: the values are listed, not the gaps.
  EXPECT_EQ(kind({0, uint64_t{1} << 63}), 3u);
  EXPECT_EQ(Seg::from_values({0, 1, 2, 5, 6, 7, 8, 9}),
            Seg(Seg::RangeWithBitmap{0, 10, {{0xE7, 0x03}, 10}}));
  EXPECT_EQ(Arr::from_values(std::vector<uint64_t>{0, 65535}).value().index(), 0u);
  EXPECT_EQ(Arr::from_values(std::vector<uint64_t>{0, 65536}).value().index(), 1u);
  EXPECT_EQ(Arr::from_values(std::vector<uint64_t>{5, 5 + (uint64_t{1} << 32)}).value().index(),
            2u);
}

// Ids up to 2^64 - 1, whose range would end one past the largest 64-bit number: every choice
// of segment keeps exactly the values (a range's end wrapped to 0, a walk over the holes never
// ended, a span of all 2^64 ids counted 0).
TEST(RowIdSequenceTest, SegmentsReachingTheLargestIdKeepTheirValues) {
  constexpr uint64_t kMax = UINT64_MAX;
  std::vector<uint64_t> all_but_one;
  for (uint64_t v = kMax - 99;; ++v) {
    if (v != kMax - 50) all_but_one.push_back(v);
    if (v == kMax) break;
  }
  const std::vector<std::vector<uint64_t>> kCases = {
      {kMax}, {kMax - 1, kMax}, {kMax - 5, kMax}, {0, kMax}, {kMax - 2, kMax - 1}, all_but_one,
  };
  for (const auto& values : kCases) {
    SCOPED_TRACE(::testing::PrintToString(values.size() > 4 ? std::vector<uint64_t>{} : values));
    const Seg segment = Seg::from_values(values);
    EXPECT_EQ(segment.values(), values);
    EXPECT_EQ(segment.len(), values.size());
    EXPECT_EQ(segment.span(), (std::pair<uint64_t, uint64_t>(values.front(), values.back())));
  }
}

// A position is looked up without adding it to the start first: any position past the end,
// up to the largest 64-bit one, finds nothing, even where start + position would wrap round
// to an id inside the range.
TEST(RowIdSequenceTest, PositionsPastTheEndOfAnyFormFindNothing) {
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    const char* what;
    Seg seg;
    uint64_t position;
    std::optional<uint64_t> id;
  } cases[] = {
      {"range first", Seg(Seg::Range{10, 20}), 0, 10},
      {"range last", Seg(Seg::Range{10, 20}), 9, 19},
      {"range one past", Seg(Seg::Range{10, 20}), 10, std::nullopt},
      {"range 2^32", Seg(Seg::Range{10, 20}), uint64_t{1} << 32, std::nullopt},
      {"range 2^63", Seg(Seg::Range{10, 20}), uint64_t{1} << 63, std::nullopt},
      {"range 2^64-1", Seg(Seg::Range{10, 20}), kMax, std::nullopt},
      // start + position wraps to start - 1, start - 2: inside a wide range of low ids.
      {"wide range 2^64-1", Seg(Seg::Range{3, 1000}), kMax, std::nullopt},
      {"wide range 2^64-2", Seg(Seg::Range{3, 1000}), kMax - 1, std::nullopt},
      {"top range first", Seg(Seg::Range{kMax - 2, kMax}), 0, kMax - 2},
      {"top range last", Seg(Seg::Range{kMax - 2, kMax}), 1, kMax - 1},
      {"top range one past", Seg(Seg::Range{kMax - 2, kMax}), 2, std::nullopt},
      {"top range 2^63", Seg(Seg::Range{kMax - 2, kMax}), uint64_t{1} << 63, std::nullopt},
      {"top range 2^64-1", Seg(Seg::Range{kMax - 2, kMax}), kMax, std::nullopt},
      {"empty range 0", Seg(Seg::Range{kMax, kMax}), 0, std::nullopt},
      {"empty range 2^64-1", Seg(Seg::Range{5, 5}), kMax, std::nullopt},
      {"damaged range", Seg(Seg::Range{20, 10}), 0, std::nullopt},
      {"holes last", Seg(Seg::RangeWithHoles{10, 20, Arr(Arr::U64{{12, 15}})}), 7, 19},
      {"holes past", Seg(Seg::RangeWithHoles{10, 20, Arr(Arr::U64{{12, 15}})}), 8, std::nullopt},
      {"holes 2^64-1", Seg(Seg::RangeWithHoles{10, 20, Arr(Arr::U64{{12, 15}})}), kMax,
       std::nullopt},
      {"bitmap last", Seg(Seg::RangeWithBitmap{0, 10, SegmentBitmap{{0x09, 0x02}, 10}}), 2, 9},
      {"bitmap 2^64-1", Seg(Seg::RangeWithBitmap{0, 10, SegmentBitmap{{0x09, 0x02}, 10}}), kMax,
       std::nullopt},
      {"array 2^64-1", Seg(Seg::Array{Arr(Arr::U64{{kMax, 4}})}), kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.seg.get(c.position), c.id);
    EXPECT_EQ(RowIdSequence({c.seg}).get(c.position), c.id);
  }
}

// Repeated ids (a damaged or hand-made sequence) read back as they were given, each repeat
// kept: the compact forms count an id once and would drop or invent ids.
TEST(RowIdSequenceTest, RepeatedIdsKeepEveryValue) {
  constexpr uint64_t kMax = UINT64_MAX;
  const std::vector<std::vector<uint64_t>> kCases = {
      {5, 5}, {5, 5, 7}, {5, 5, 5}, {0, 0, 1, 2}, {kMax, kMax}, {100, 180, 180}, {0, 2, 2, 4, 6, 8},
  };
  for (const auto& values : kCases) {
    SCOPED_TRACE(::testing::PrintToString(values));
    const Seg segment = Seg::from_values(values);
    EXPECT_EQ(segment.values(), values);
    EXPECT_EQ(segment.len(), values.size());
  }
}

TEST(RowIdSequenceTest, DeletePositionsAndSlice) {
  auto pos = [](uint32_t a, uint32_t b) {
    std::vector<uint32_t> v;
    for (uint32_t i = a; i < b; ++i) v.push_back(i);
    return v;
  };
  auto u16 = [](uint64_t base, std::vector<uint16_t> offsets) {
    return Arr(Arr::U16{base, std::move(offsets)});
  };
  struct Case {
    const char* name;
    Seg segment;
    std::vector<uint32_t> positions;
    Seg want;
  };
  const std::vector<Case> cases = {
      {"front", Seg(Seg::Range{0, 10}), pos(0, 5), Seg(Seg::Range{5, 10})},
      {"all", Seg(Seg::Range{0, 10}), pos(0, 10), Seg(Seg::Range{0, 0})},
      {"one hole", Seg(Seg::Range{0, 1000}), {5}, Seg(Seg::RangeWithHoles{0, 1000, u16(5, {0})})},
      {"holes win a tie", Seg(Seg::Range{0, 32}), {16},
       Seg(Seg::RangeWithHoles{0, 32, u16(16, {0})})},
      {"bitmap wins a tie", Seg(Seg::Range{0, 32}), pos(1, 31),
       Seg(Seg::RangeWithBitmap{0, 32, {{0x01, 0x00, 0x00, 0x80}, 32}})},
      {"bitmap", Seg(Seg::Range{0, 16}), {1, 3, 5, 7, 9, 11, 13},
       Seg(Seg::RangeWithBitmap{0, 16, {{0x55, 0xD5}, 16}})},
      {"sorted array", Seg(Seg::Range{0, 1000}), pos(1, 999),
       Seg(Seg::SortedArray{u16(0, {0, 999})})},
      {"array stays an array", Seg(Seg::Array{Arr::from_values(std::vector<uint64_t>{7, 3, 9})}),
       {1}, Seg(Seg::Array{u16(7, {0, 2})})},
      {"from holes", Seg(Seg::RangeWithHoles{0, 10, u16(4, {0})}), {0, 8},
       Seg(Seg::RangeWithBitmap{1, 9, {{0xF7}, 8}})},
      {"bad positions ignored", Seg(Seg::Range{0, 10}), {4, 2, 2, 40, 3},
       Seg(Seg::RangeWithBitmap{0, 10, {{0xE3, 0x03}, 10}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.segment.delete_positions(c.positions), c.want) << c.name;
  }
  const Seg range(Seg::Range{0, 10});
  EXPECT_EQ(range.slice(3, 4), Seg(Seg::Range{3, 7}));
  EXPECT_EQ(range.slice(3, 0), Seg(Seg::Range{0, 0}));
  EXPECT_EQ(range.slice(12, 3), Seg(Seg::Range{0, 0}));
  EXPECT_EQ(range.slice(8, 5), Seg(Seg::Range{8, 10}));
  // A slice of a range is cut from its bounds, whatever the range's size.
  const Seg huge(Seg::Range{1, (uint64_t{1} << 62) + 1});
  EXPECT_EQ(huge.slice(uint64_t{1} << 61, 3),
            Seg(Seg::Range{(uint64_t{1} << 61) + 1, (uint64_t{1} << 61) + 4}));
  EXPECT_EQ(huge.slice((uint64_t{1} << 62) - 1, UINT64_MAX),
            Seg(Seg::Range{uint64_t{1} << 62, (uint64_t{1} << 62) + 1}));
  EXPECT_EQ(Seg(Seg::Array{Arr::from_values(std::vector<uint64_t>{1, 2, 3})}).slice(0, 3),
            Seg(Seg::Range{1, 4}));
  EXPECT_EQ(Seg(Seg::Array{Arr::from_values(std::vector<uint64_t>{5, 3, 9})}).slice(0, 2),
            Seg(Seg::Array{u16(3, {2, 0})}));
}

// Deleting from a range or a range with holes gives what the values left would give, whatever
// the positions: checked against the values themselves over many small random segments.
TEST(RowIdSequenceTest, DeletePositionsLeavesTheCheapestFormOfTheIdsLeft) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 3000; ++round) {
    const uint64_t start = random() % 3 == 0 ? (uint64_t{1} << 40) : random() % 100;
    const uint64_t width = 1 + random() % 80;
    std::vector<uint64_t> holes;
    if (random() % 2 == 0) {
      for (uint64_t id = start + 1; id + 1 < start + width; ++id) {
        if (random() % 4 == 0) holes.push_back(id);
      }
    }
    const Seg segment =
        holes.empty() ? Seg(Seg::Range{start, start + width})
                      : Seg(Seg::RangeWithHoles{start, start + width, Arr::from_values(holes)});
    const std::vector<uint64_t> ids = segment.values();
    std::vector<uint32_t> positions;
    std::vector<uint64_t> kept;
    const uint64_t share = 1 + random() % 8;
    for (uint32_t p = 0; p < ids.size(); ++p) {
      if (random() % share == 0) {
        positions.push_back(p);
      } else {
        kept.push_back(ids[p]);
      }
    }
    SCOPED_TRACE(::testing::PrintToString(ids) + " less " + ::testing::PrintToString(positions));
    EXPECT_EQ(segment.delete_positions(positions), Seg::from_values(kept));
  }
}

// A few rows deleted from a segment of 2^32 ids: the result is worked out without listing the
// ids (32 GiB of them), in a child process whose address space could not hold them.
#if !KEV_ADDRESS_SANITIZER
int four_billion_ids_child() {
  constexpr uint64_t kIds = uint64_t{1} << 32;
  const Seg holed(Seg::RangeWithHoles{
      10, 10 + kIds + 2, Arr::from_values(std::vector<uint64_t>{20, uint64_t{1} << 31})});
  struct Case {
    Seg segment;
    std::vector<uint32_t> positions;
    Seg want;
  };
  const std::vector<Case> cases = {
      {Seg(Seg::Range{0, kIds}), {5}, Seg(Seg::RangeWithHoles{0, kIds, Arr(Arr::U16{5, {0}})})},
      {Seg(Seg::Range{0, kIds}), {0, UINT32_MAX}, Seg(Seg::Range{1, kIds - 1})},
      {holed,
       {0, 9},
       Seg(Seg::RangeWithHoles{11, kIds + 12, Arr(Arr::U32{19, {0, 1, (1u << 31) - 19}})})},
  };
  if (!runtime::testing::limit_address_space(uint64_t{256} << 20)) return 10;
  int status = 0;
  for (size_t i = 0; i < cases.size() && status == 0; ++i) {
    if (!(cases[i].segment.delete_positions(cases[i].positions) == cases[i].want)) {
      status = 11 + static_cast<int>(i);
    }
  }
  runtime::testing::unlimit_address_space();
  return status;
}
#endif

TEST(RowIdSequenceTest, DeletingFromFourBillionIdsListsNone) {
#if KEV_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit leaves";
#else
  if (std::getenv("ROW_IDS_FOUR_BILLION_CHILD")) std::_Exit(four_billion_ids_child());
  EXPECT_EQ(
      runtime::testing::rerun_in_child("ROW_IDS_FOUR_BILLION_CHILD",
                                       "RowIdSequenceTest.DeletingFromFourBillionIdsListsNone"),
      0);
#endif
}

TEST(RowIdSequenceTest, LookupsSelectAndExtend) {
  Seg holes(Seg::RangeWithHoles{100, 110, Arr::from_values(std::vector<uint64_t>{102, 105})});
  EXPECT_EQ(holes.len(), 8u);
  EXPECT_EQ(holes.get(2), 103u);
  EXPECT_EQ(holes.position(106), 4u);
  EXPECT_FALSE(holes.position(105));
  EXPECT_FALSE(holes.get(8));
  Seg bitmap(Seg::RangeWithBitmap{0, 10, {{0x09, 0x02}, 10}});
  EXPECT_EQ(bitmap.len(), 3u);
  EXPECT_EQ(bitmap.get(1), 3u);
  EXPECT_EQ(bitmap.position(9), 2u);
  EXPECT_FALSE(bitmap.position(4));

  RowIdSequence seq({Seg(Seg::Range{0, 10}), Seg(Seg::Range{20, 25})});
  std::vector<uint64_t> offsets = {8, 9, 10, 11, 12};
  EXPECT_EQ(*seq.select(offsets), (std::vector<uint64_t>{8, 9, 20, 21, 22}));
  std::vector<uint64_t> tail = {14, 15, 100};
  EXPECT_EQ(*seq.select(tail), (std::vector<uint64_t>{24}));
  std::vector<uint64_t> backwards = {3, 1};
  EXPECT_FALSE(seq.select(backwards).has_value());

  RowIdSequence a({Seg(Seg::Range{0, 5})});
  a.extend(RowIdSequence({Seg(Seg::Range{5, 8}), Seg(Seg::Range{10, 12})}));
  EXPECT_EQ(a, RowIdSequence({Seg(Seg::Range{0, 8}), Seg(Seg::Range{10, 12})}));
  RowIdSequence b({Seg(Seg::Range{0, 5})});
  b.extend(RowIdSequence({Seg(Seg::Range{6, 8})}));
  EXPECT_EQ(b.segments().size(), 2u);
}

// A stored bitmap may hold fewer bytes than its range needs; the missing bits are clear, so the
// segment holds only the ids its bytes mark, whichever way it is read.
TEST(RowIdSequenceTest, ShortStoredBitmapHoldsOnlyItsMarkedIds) {
  // Range 0..100 whose bitmap is the single byte 0x05: ids 0 and 2.
  auto seq = RowIdSequence::decode(unhex("0A 09 1A 07 08 00 10 64 1A 01 05 "));
  ASSERT_TRUE(seq.has_value());
  const Seg& s = seq->segments().at(0);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_EQ(seq->len(), 2u);
  EXPECT_EQ(s.values(), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(s.get(1), 2u);
  EXPECT_FALSE(s.get(2));
  EXPECT_EQ(s.position(2), 1u);
  EXPECT_FALSE(s.position(50));
  std::vector<uint64_t> all = {0, 1, 2, 50, 99};
  EXPECT_EQ(*seq->select(all), (std::vector<uint64_t>{0, 2}));
}

// Selecting every offset of a segment gives back its ids, whatever holes or clear bits it has
// at its ends.
TEST(RowIdSequenceTest, SelectingEveryOffsetGivesTheSegmentIds) {
  const Seg cases[] = {
      Seg(Seg::RangeWithHoles{100, 110, Arr::from_values(std::vector<uint64_t>{100, 101, 109})}),
      Seg(Seg::RangeWithHoles{100, 110, Arr::from_values(std::vector<uint64_t>{102, 105})}),
      Seg(Seg::RangeWithBitmap{0, 20, {{0x00, 0x81, 0x08}, 20}}),
      Seg(Seg::RangeWithBitmap{0, 10, {{0xFE, 0x02}, 10}}),
      Seg(Seg::Array{Arr::from_values(std::vector<uint64_t>{7, 3, 5})}),
  };
  for (const auto& segment : cases) {
    RowIdSequence seq({segment, Seg(Seg::Range{500, 502})});
    std::vector<uint64_t> offsets(seq.len() + 2);
    for (uint64_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
    std::vector<uint64_t> want = segment.values();
    want.insert(want.end(), {500, 501});
    EXPECT_EQ(*seq.select(offsets), want) << testing::PrintToString(segment.values());
  }
}

// Producing the row-id column of a large fragment walks each segment once: a segment with holes
// or a bitmap is not walked again from its start for every offset.
TEST(RowIdSequenceTest, SelectOverLargeGappedSegmentsIsOnePass) {
  constexpr uint64_t n = 200000;
  SegmentBitmap bits{std::vector<uint8_t>(n / 8, 0xFF), n};
  for (uint64_t k = 0; k < n; k += 3) bits.data[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
  RowIdSequence seq(
      {Seg(Seg::RangeWithHoles{0, n, Arr::from_values(std::vector<uint64_t>{7, n / 2})}),
       Seg(Seg::RangeWithBitmap{n, 2 * n, bits}), Seg(Seg::Range{5 * n, 5 * n + 10})});
  std::vector<uint64_t> expected;
  for (const auto& segment : seq.segments()) {
    auto v = segment.values();
    expected.insert(expected.end(), v.begin(), v.end());
  }
  std::vector<uint64_t> offsets(seq.len() + 5);
  for (uint64_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  offsets.insert(offsets.begin() + 9, 9);  // a repeated offset yields its id again
  expected.insert(expected.begin() + 9, expected[9]);
  auto started = std::chrono::steady_clock::now();
  auto got = seq.select(offsets);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected);
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace torvo::table
