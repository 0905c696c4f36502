// Random columns of every type, in every file version, written and read back; the longer run is
// bench/roundtrip.
#include "torvo/file/testing/round_trip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace torvo::file::testing {
namespace {

using V = TorvoFileVersion;

// Every case reads back as written or is refused by the writer; each version reads most of its
// cases back (a writer that refused every column would pass the first check alone).
TEST(RandomRoundTrip, EveryTypeInEveryVersionReadsBackOrIsRefused) {
  DrawOptions options;
  options.most_rows = 1500;
  options.long_every = 60;
  std::map<V, std::pair<int, int>> read_and_refused;
  for (uint64_t seed = 0; seed < 400; ++seed) {
    const RoundTripCase c = draw_case(seed, options);
    const RoundTripResult r = run_case(c);
    if (r.outcome == Outcome::kFailed) {
      ADD_FAILURE() << r.text << "\n  " << c.describe() << "\n  shrunk: " << shrink(c).describe();
      continue;
    }
    auto& [read, refused] = read_and_refused[c.version];
    ++(r.outcome == Outcome::kReadBack ? read : refused);
  }
  for (V v : {V::kLegacy, V::kV2_0, V::kV2_1, V::kV2_2, V::kV2_3}) {
    const auto [read, refused] = read_and_refused[v];
    EXPECT_GT(read, 2 * refused) << encoding::to_string(v);
  }
}

Shape leaf(arrow::DataType type) {
  Shape s;
  s.kind = Shape::kLeaf;
  s.leaf = std::move(type);
  return s;
}

Shape around(Shape::Kind kind, std::vector<Shape> children) {
  Shape s;
  s.kind = kind;
  s.children = std::move(children);
  return s;
}

Shape fixed_list(Shape item, int width) {
  Shape s = around(Shape::kFixedList, {std::move(item)});
  s.width = width;
  return s;
}

// Cases the stress program shrank from failing seeds, each of a fault since mended: they read
// back as written.
TEST(RandomRoundTrip, ShrunkCasesOfMendedFaultsReadBack) {
  Shape forced_full_zip = leaf(arrow::DataType::boolean());
  forced_full_zip.metadata = {{"torvo-encoding:structural-encoding", "fullzip"}};
  struct Case {
    V version;
    Shape shape;
    NullPattern nulls;
    uint32_t values_seed;
    uint64_t rows, batch_rows;
  };
  const Case cases[] = {
      // One dictionary sliced into many batches overflowed the 2.0 page's keys.
      {V::kV2_0, leaf(arrow::DataType::dictionary(arrow::DataType::uint8(), arrow::DataType::utf8())),
       NullPattern::kRandom, 3577318338u, 2718, 7},
      // Booleans in full-zip pages.
      {V::kV2_1, forced_full_zip, NullPattern::kAlternating, 3766967953u, 2, 2},
      {V::kV2_2, around(Shape::kLargeList, {leaf(arrow::DataType::boolean())}), NullPattern::kRuns,
       2726126953u, 7723, 7723},
      // A fixed-size list of one null item read back as a null list.
      {V::kV2_3, fixed_list(leaf(arrow::DataType::float32()), 1), NullPattern::kRandom,
       2037448754u, 1, 4096},
  };
  for (const Case& c : cases) {
    RoundTripCase t;
    t.seed = 3;
    t.version = c.version;
    t.columns = {{c.shape, c.nulls, c.values_seed}};
    t.rows = c.rows;
    t.batch_rows = c.batch_rows;
    SCOPED_TRACE(t.describe());
    const RoundTripResult r = run_case(t);
    EXPECT_EQ(r.outcome, Outcome::kReadBack) << r.text;
  }
}

// Columns a version cannot hold: refused when the file is written, with a text that names why.
TEST(RandomRoundTrip, TypesAVersionCannotHoldAreRefusedWhenWritten) {
  Shape blob;
  blob.kind = Shape::kBlob;
  const Shape map = around(Shape::kMap, {leaf(arrow::DataType::int32())});
  const Shape grid = around(Shape::kStructGrid, {leaf(arrow::DataType::utf8())});
  struct Case {
    V version;
    Shape shape;
    NullPattern nulls;
    const char* text;
  };
  const Case cases[] = {
      {V::kV2_1, map, NullPattern::kNone, "Map data type is only supported in Torvo file format 2.2+"},
      {V::kV2_1, grid, NullPattern::kNone, "FixedSizeList<Struct> is only supported"},
      {V::kV2_2, around(Shape::kList, {grid}), NullPattern::kNone,
       "FixedSizeList<Struct> inside a list or map cannot be written"},
      {V::kV2_2, around(Shape::kList, {blob}), NullPattern::kNone,
       "blob fields inside a list or map cannot be written"},
      {V::kLegacy, leaf(arrow::DataType::int64()), NullPattern::kAlternating,
       "which the legacy data file layout cannot store"},
      // Found by the stress program: a null list read back as an empty one, a fixed-size list of
      // structs failed with an internal error.
      {V::kLegacy, around(Shape::kLargeList, {leaf(arrow::DataType::uint8())}),
       NullPattern::kAlternating, "which the legacy data file layout cannot store"},
      {V::kLegacy, around(Shape::kStruct, {leaf(arrow::DataType::utf8())}),
       NullPattern::kAlternating, "which the legacy data file layout cannot store"},
      {V::kLegacy, fixed_list(around(Shape::kStruct, {leaf(arrow::DataType::int8())}), 3),
       NullPattern::kNone, "its items have no fixed width"},
  };
  for (const Case& c : cases) {
    RoundTripCase t;
    t.version = c.version;
    t.columns = {{c.shape, c.nulls, 5}};
    t.rows = 20;
    t.batch_rows = 20;
    SCOPED_TRACE(t.describe());
    const RoundTripResult r = run_case(t);
    ASSERT_EQ(r.outcome, Outcome::kRefused) << r.text;
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
  }
}

}  // namespace
}  // namespace torvo::file::testing

namespace torvo::file::testing {
namespace {

// Types of no width (fixed-size lists of size 0 of every item kind, fixed-size binary of 0
// bytes, at the top and nested) are refused at every version when the writer is made, before a
// byte of the file is written: no reader gives such a column back.
TEST(RandomRoundTrip, TypesOfNoWidthAreRefusedWhenTheWriterIsMade) {
  const Shape int32 = leaf(arrow::DataType::int32());
  const Shape x_struct = around(Shape::kStruct, {int32});
  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"fixed-size list<int32, 0>", fixed_list(int32, 0)},
      {"fixed-size list<float32, 0>", fixed_list(leaf(arrow::DataType::float32()), 0)},
      {"fixed-size list<boolean, 0>", fixed_list(leaf(arrow::DataType::boolean()), 0)},
      {"fixed-size list<utf8, 0>", fixed_list(leaf(arrow::DataType::utf8()), 0)},
      {"fixed-size list<struct, 0>", fixed_list(x_struct, 0)},
      {"fixed-size list<fixed-size list<int32, 2>, 0>", fixed_list(fixed_list(int32, 2), 0)},
      {"fixed-size list<fixed-size list<int32, 0>, 2>", fixed_list(fixed_list(int32, 0), 2)},
      {"struct<fixed-size list<int32, 0>>", around(Shape::kStruct, {fixed_list(int32, 0)})},
      {"list<fixed-size list<int32, 0>>", around(Shape::kList, {fixed_list(int32, 0)})},
      {"fixed-size binary(0)", leaf(arrow::DataType::fixed_size_binary(0))},
      {"fixed-size list<fixed-size binary(0), 2>",
       fixed_list(leaf(arrow::DataType::fixed_size_binary(0)), 2)},
  };
  for (const auto& [name, shape] : shapes) {
    for (V version : {V::kLegacy, V::kV2_0, V::kV2_1, V::kV2_2, V::kV2_3}) {
      // (Legacy values of no bytes cannot be drawn; LegacyFileTest covers their refusal.)
      if (version == V::kLegacy && name.find("binary") != std::string::npos) continue;
      for (NullPattern nulls : {NullPattern::kNone, NullPattern::kAlternating}) {
        RoundTripCase t;
        t.version = version;
        t.columns = {{around(Shape::kStruct, {int32}), NullPattern::kNone, 3}, {shape, nulls, 5}};
        t.rows = 9;
        t.batch_rows = 4;
        SCOPED_TRACE(name + ": " + t.describe());
        const RoundTripResult r = run_case(t);
        ASSERT_EQ(r.outcome, Outcome::kRefused) << r.text;
        EXPECT_NE(r.text.find("cannot be written: its values hold no"), std::string::npos)
            << r.text;
      }
    }
  }
}

}  // namespace
}  // namespace torvo::file::testing

namespace torvo::file::testing {
namespace {

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Random batches with invalid ones among them (nulls under non-null fields at any depth and kind,
// null structs at 2.0, nulls the legacy layout keeps none of, blob kinds no blob has, blob sizes
// up to the largest): every batch taken reads back exactly, every refused one leaves nothing and
// the writer going on, and no file is finished that does not read back. The seeds are
// TORVO_MIXED_WRITE_SEEDS from TORVO_MIXED_WRITE_FIRST_SEED (bench/mixed_writes runs many).
TEST(RandomWrites, EveryTakenBatchReadsBackAndEveryRefusedOneLeavesNothing) {
  const uint64_t first = env_or("TORVO_MIXED_WRITE_FIRST_SEED", 0);
  const uint64_t count = env_or("TORVO_MIXED_WRITE_SEEDS", 150);
  DrawOptions options;
  options.most_rows = 300;
  uint64_t batches = 0, refused = 0, failures = 0, spent = 0, by_encoders = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const MixedResult r = run_mixed_case(seed, options);
    batches += r.batches;
    refused += r.refused;
    spent += r.spent;
    by_encoders += r.refused_by_encoders;
    if (r.outcome == Outcome::kFailed) {
      ++failures;
      ADD_FAILURE() << "FAIL seed " << seed << ": " << r.text << "\n  " << r.description;
    }
  }
  std::printf("cases %llu batches %llu refused %llu (by encoders %llu) spent %llu failed %llu\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(batches),
              static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(by_encoders), static_cast<unsigned long long>(spent),
              static_cast<unsigned long long>(failures));
  // Both kinds of batch are met: more are taken than refused, and some are refused.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(batches - refused, refused);
}

}  // namespace
}  // namespace torvo::file::testing

namespace torvo::file::testing {
namespace {

Shape nested(Shape::Kind kind, Shape inner, int levels, int width = 2) {
  for (int i = 0; i < levels; ++i) {
    inner = kind == Shape::kFixedList ? fixed_list(std::move(inner), width)
                                      : around(kind, {std::move(inner)});
    inner.most_items = 1;
  }
  return inner;
}

// Columns at the limits each layout holds, in every version, with and without nulls at every
// level: item widths of 2^16 and 2^20 bits and one byte past them, alone, in fixed-size lists
// and under lists and structs; fixed-size lists of 2^16 and 2^20 bits a value; nesting of 62 to
// 65 levels of structs, lists and fixed-size lists (every layer a null of its own). Each reads
// back as written or is refused before any byte; what no reader takes (65 levels) is refused.
TEST(RandomRoundTrip, ColumnsAtEachLayoutsLimitsReadBackOrAreRefusedBeforeAnyByte) {
  const auto fsb = [](int w) { return leaf(arrow::DataType::fixed_size_binary(w)); };
  const Shape int8 = leaf(arrow::DataType::int8());
  const Shape int32 = leaf(arrow::DataType::int32());
  struct Case {
    std::string name;
    Shape shape;
    bool refused;  // by every version, when the schema is taken
  };
  const std::vector<Case> cases = {
      {"fixed-size binary(8193)", fsb(8193), false},
      {"fixed-size binary(131073)", fsb(131073), false},
      // Items past 2^20 bits were written and then refused by every read.
      {"fixed-size list<fixed-size binary(131072), 2>", fixed_list(fsb(131072), 2), false},
      {"fixed-size list<fixed-size binary(131073), 2>", fixed_list(fsb(131073), 2), false},
      {"fixed-size list<fixed-size binary(131073), 1>", fixed_list(fsb(131073), 1), false},
      {"list<fixed-size list<fixed-size binary(131073), 2>>",
       around(Shape::kList, {fixed_list(fsb(131073), 2)}), false},
      {"struct<fixed-size binary(131073)>", around(Shape::kStruct, {fsb(131073)}), false},
      {"fixed-size list<int8, 131073>", fixed_list(int8, 131073), false},
      {"fixed-size list<fixed-size list<int8, 512>, 513>", fixed_list(fixed_list(int8, 512), 513),
       false},
      // Inner layers all null: their items were described as a constant no reader takes.
      {"fixed-size list<fixed-size list<int32, 1>, 1>", nested(Shape::kFixedList, int32, 2, 1),
       false},
      {"3 fixed-size lists of 2", nested(Shape::kFixedList, int32, 3, 2), false},
      // Past 19 layers (2.0) and 48 (2.1+) the descriptions nested deeper than their decode
      // takes: the writer refuses more than 16 and 40.
      {"16 fixed-size lists", nested(Shape::kFixedList, int32, 16, 1), false},
      {"17 fixed-size lists", nested(Shape::kFixedList, int32, 17, 1), false},
      {"40 fixed-size lists", nested(Shape::kFixedList, int32, 40, 1), false},
      {"41 fixed-size lists", nested(Shape::kFixedList, int32, 41, 1), false},
      {"64 fixed-size lists", nested(Shape::kFixedList, int32, 64, 1), false},
      {"65 fixed-size lists", nested(Shape::kFixedList, int32, 65, 1), true},
      // 2.0 read a struct of 62 levels in time doubling with each level.
      {"62 structs", nested(Shape::kStruct, int32, 62), false},
      {"64 structs", nested(Shape::kStruct, int32, 64), false},
      {"65 structs", nested(Shape::kStruct, int32, 65), true},
      {"64 lists", nested(Shape::kList, int32, 64), false},
      {"65 lists", nested(Shape::kList, int32, 65), true},
  };
  for (const Case& c : cases) {
    for (V version : {V::kLegacy, V::kV2_0, V::kV2_1, V::kV2_2, V::kV2_3}) {
      for (NullPattern nulls : {NullPattern::kNone, NullPattern::kRandom}) {
        RoundTripCase t;
        t.version = version;
        t.columns = {{c.shape, nulls, 5}};
        t.rows = 5;
        t.batch_rows = 3;
        SCOPED_TRACE(c.name + ": " + t.describe());
        const RoundTripResult r = run_case(t);
        if (c.refused) {
          EXPECT_EQ(r.outcome, Outcome::kRefused) << r.text;
          EXPECT_NE(r.text.find("nested deeper than 64 levels"), std::string::npos) << r.text;
          continue;
        }
        EXPECT_NE(r.outcome, Outcome::kFailed) << r.text;
        // Only the nulls the legacy layout keeps none of, null structs at 2.0 and fixed-size
        // lists nested past what a description holds are refused, those before any byte.
        const bool deep = c.name.find("fixed-size lists") != std::string::npos &&
                          std::stoi(c.name) > (version == V::kV2_0 ? 16 : 40) &&
                          version != V::kLegacy;
        if (deep) {
          EXPECT_EQ(r.outcome, Outcome::kRefused) << r.text;
          EXPECT_NE(r.text.find("fixed-size lists nested in one another cannot be written"),
                    std::string::npos)
              << r.text;
        } else if (nulls == NullPattern::kNone) {
          EXPECT_EQ(r.outcome, Outcome::kReadBack) << r.text;
        }
      }
    }
  }
}

// Random cases of every version, each with a column at a layout's limit (limit_shape) among
// columns of every type: each reads back as written or is refused by the writer, and most read
// back. TORVO_LIMIT_SEEDS cases from TORVO_LIMIT_FIRST_SEED (a longer run: bench/roundtrip).
TEST(RandomRoundTrip, ColumnsAtTheLayoutsLimitsAmongOthersReadBackOrAreRefused) {
  const uint64_t first = env_or("TORVO_LIMIT_FIRST_SEED", 0);
  const uint64_t count = env_or("TORVO_LIMIT_SEEDS", 120);
  DrawOptions options;
  options.most_rows = 200;
  options.limits_every = 1;
  uint64_t read = 0, refused = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const RoundTripCase c = draw_case(seed, options);
    const RoundTripResult r = run_case(c);
    if (r.outcome == Outcome::kFailed) {
      ADD_FAILURE() << "seed " << seed << ": " << r.text << "\n  " << c.describe();
      continue;
    }
    ++(r.outcome == Outcome::kReadBack ? read : refused);
  }
  EXPECT_GT(read, 2 * refused);
}

// Values a 2.1+ page cannot record the width of (2^32 bits or more, validity bytes included, or
// more than 2^32 items) and items of 2^31 bits or more are refused when the writer is made,
// before any byte; one byte or item less is taken. Types only: no row of them is written, so no value of 512 MiB is made.
TEST(RandomRoundTrip, ValuesTooWideForAPageAreRefusedWhenTheWriterIsMade) {
  const auto fsb = [](int w) { return leaf(arrow::DataType::fixed_size_binary(w)); };
  const Shape int8 = leaf(arrow::DataType::int8());
  struct Case {
    std::string name;
    Shape shape;
    bool too_wide;
  };
  const std::vector<Case> cases = {
      // Items of 2^31 bits are past the width the in-memory type counts.
      {"fixed-size binary(2^28)", fsb(1 << 28), true},
      {"fixed-size binary(2^28 - 1)", fsb((1 << 28) - 1), false},
      {"list<fixed-size binary(2^28)>", around(Shape::kList, {fsb(1 << 28)}), true},
      {"struct<fixed-size binary(2^28)>", around(Shape::kStruct, {fsb(1 << 28)}), true},
      {"fixed-size list<fixed-size binary(2^27), 2>", fixed_list(fsb(1 << 27), 2), false},
      {"fixed-size list<fixed-size binary(2^27), 4>", fixed_list(fsb(1 << 27), 4), true},
      // A byte and a validity bit an item: 9 bits, past 2^32 at 2^29 - 2^25 items.
      {"fixed-size list<int8, 2^29 - 2^26>", fixed_list(int8, (1 << 29) - (1 << 26)), false},
      {"fixed-size list<int8, 2^29 - 2^25>", fixed_list(int8, (1 << 29) - (1 << 25)), true},
      {"fixed-size list<fixed-size list<int8, 2^16>, 2^16 + 1>",
       fixed_list(fixed_list(int8, 1 << 16), (1 << 16) + 1), true},
      {"fixed-size list<fixed-size list<int8, 2^13>, 2^13>",
       fixed_list(fixed_list(int8, 1 << 13), 1 << 13), false},
  };
  for (const Case& c : cases) {
    for (V version : {V::kV2_1, V::kV2_2, V::kV2_3}) {
      RoundTripCase t;
      t.version = version;
      t.columns = {{c.shape, NullPattern::kNone, 5}};
      t.rows = 0;
      SCOPED_TRACE(c.name + ": " + t.describe());
      const RoundTripResult r = run_case(t);
      if (c.too_wide) {
        ASSERT_EQ(r.outcome, Outcome::kRefused) << r.text;
        EXPECT_TRUE(r.text.find("one value of it is 2^32 bits or more") != std::string::npos ||
                    r.text.find("an item of 2^31 bits or more") != std::string::npos)
            << r.text;
      } else {
        EXPECT_EQ(r.outcome, Outcome::kReadBack) << r.text;
      }
    }
  }
}

}  // namespace
}  // namespace torvo::file::testing
