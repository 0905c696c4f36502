/*
 * Checks how version runs are encoded, decoded, expanded to one version per row and rewritten when
 * rows are marked updated. Small builders make a run and a fragment with inline row ids; the
 * marking tests then call the function on such a fragment and decode its last-updated record for
 * comparison. Comparing runs rather than versions per row also pins how neighbouring rows are
 * merged. Most error and marking cases sit in tables, with a text or name printed on failure.
 */
#include "torvo/table/row_versions.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace torvo::table {
namespace {

using Runs = std::vector<RowDatasetVersionRun>;

// The rows [a, b) at `version`. Run equality takes in the span as well as the version, so expected
// runs must give the exact positions: run(0, 2, 1) and run(2, 4, 1) have the same length and
// version but are different runs.
RowDatasetVersionRun run(uint64_t a, uint64_t b, uint64_t version) {
  return {U64Segment(U64Segment::Range{a, b}), version};
}

// The fragment must already have a last-updated record, since the optional is dereferenced
// unchecked. A record that does not decode is noted as a failure and gives no runs, so the
// caller's comparison can go on without touching an error result.
Runs last_updated(const Fragment& f) {
  auto runs = RowDatasetVersionSequence::from_meta(*f.last_updated_at_version_meta);
  EXPECT_TRUE(runs.has_value());
  return runs ? *runs : Runs{};
}

// Without a row count the fragment still gets inline row ids, for an empty range, so `row_count`
// finds 0 there rather than no count.
Fragment fragment_of(std::optional<uint64_t> rows) {
  Fragment f;
  f.physical_rows = rows;
  f.row_id_meta = RowIdMeta{RowIdSequence::from_range(0, rows.value_or(0)).encode()};
  return f;
}

TEST(RowVersionsTest, EncodingRoundTrips) {
  const std::string worked("\x0a\x08\x0a\x04\x0a\x02\x10\x05\x10\x02", 10);
  Runs one = {run(0, 5, 2)};
  EXPECT_EQ(RowDatasetVersionSequence::encode(one), worked);
  auto back = RowDatasetVersionSequence::decode(
      std::span(reinterpret_cast<const uint8_t*>(worked.data()), worked.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, one);

  EXPECT_EQ(RowDatasetVersionSequence::encode({}), "");
  // No bytes are a valid message with no runs, not a decode error.
  EXPECT_EQ(RowDatasetVersionSequence::decode({}).value(), Runs{});

  // One run each from a range, a list of values and an array out of order (5 before 1). Version 0
  // must survive although it is the default of the field, and 2^40 does not fit in 32 bits.
  Runs mixed = {run(0, 3, 0),
                {U64Segment::from_values({10, 12, 13}), 9},
                {U64Segment(U64Segment::Array{EncodedU64Array::from_values(
                     std::vector<uint64_t>{5, 1})}),
                 1ull << 40}};
  auto bytes = RowDatasetVersionSequence::encode(mixed);
  EXPECT_EQ(RowDatasetVersionSequence::from_meta(RowIdMeta{bytes}).value(), mixed);
}

// Each row's version from its runs; runs covering more rows than the fragment has (a damaged
// record, up to a run of 2^62 rows) are refused before anything is allocated.
TEST(RowVersionsTest, VersionsOfRowsRefuseRunsPastTheRows) {
  EXPECT_EQ(versions_of_rows(Runs{run(0, 2, 3), run(2, 5, 4)}, 5).value(),
            (std::vector<uint64_t>{3, 3, 4, 4, 4}));
  // Too few runs are no error: two of the five rows get a version and the result has two entries.
  EXPECT_EQ(versions_of_rows(Runs{run(0, 2, 3)}, 5).value(), (std::vector<uint64_t>{3, 3}));
  EXPECT_EQ(versions_of_rows(Runs{}, 0).value(), std::vector<uint64_t>{});
  // In the last case the first run leaves 2 rows free. A plain sum, 3 + (2^64 - 1), would wrap to
  // 2 and pass as within 5; comparing each length with the rows left refuses it.
  for (const Runs& runs : {Runs{run(0, 6, 1)}, Runs{run(0, 1ull << 62, 1)},
                           Runs{run(0, 3, 1), run(0, UINT64_MAX, 2)}}) {
    auto refused = versions_of_rows(runs, 5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("cover more rows than the fragment's 5"),
              std::string::npos)
        << refused.error().to_string();
  }
}

TEST(RowVersionsTest, DecodeErrors) {
  struct Case {
    std::string bytes;
    TorvoErrorKind kind;
    std::string text;
  };
  // Each string is given its length because the bytes may hold a zero, where construction from a
  // bare pointer would stop.
  const std::vector<Case> cases = {
      {std::string("\x0a\x05\x0a", 3), TorvoErrorKind::kInternal,
       "Failed to decode RowDatasetVersionSequence"},
      {std::string("\x0a\x02\x10\x05", 4), TorvoErrorKind::kInternal,
       "Missing positions in RowDatasetVersionRun"},
      {std::string("\x0a\x04\x0a\x00\x10\x05", 6), TorvoErrorKind::kInvalidInput,
       "missing segment type"},
      // A version sent as bytes, not a number: refused, never read as version 0.
      {std::string("\x0a\x0a\x0a\x04\x0a\x02\x10\x05\x12\x02\x08\x01", 12),
       TorvoErrorKind::kInternal,
       "Failed to decode RowDatasetVersionSequence: failed to decode Protobuf message: "
       "RowDatasetVersionRun.version: RowDatasetVersionSequence.runs: invalid wire type: "
       "LengthDelimited (expected Varint)"},
  };
  for (const auto& c : cases) {
    auto r = RowDatasetVersionSequence::from_meta(RowIdMeta{c.bytes});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  auto external = RowDatasetVersionSequence::from_meta(RowIdMeta{ExternalFile{}});
  ASSERT_FALSE(external.has_value());
  EXPECT_EQ(external.error().kind(), TorvoErrorKind::kNotSupported);
}

TEST(RowVersionsTest, WholeFragmentAndMarkFragment) {
  // The row count is looked at before the row ids, so 0 or unknown rows give an absent result;
  // known rows without row ids, as in `no_ids` below, are an error.
  EXPECT_FALSE(whole_fragment_version_meta(fragment_of(0), 3).value().has_value());
  EXPECT_FALSE(whole_fragment_version_meta(fragment_of(std::nullopt), 3).value().has_value());
  auto meta = whole_fragment_version_meta(fragment_of(6), 3).value();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(RowDatasetVersionSequence::from_meta(*meta).value(), Runs{run(0, 6, 3)});
  Fragment no_ids;
  no_ids.physical_rows = 4;
  EXPECT_EQ(whole_fragment_version_meta(no_ids, 3).error().kind(), TorvoErrorKind::kInternal);

  // Marking the whole fragment replaces its history: the runs at 1 and 2 become a single run of 4
  // rows at 8.
  Fragment f = fragment_of(4);
  f.last_updated_at_version_meta = RowIdMeta{RowDatasetVersionSequence::encode(
      Runs{run(0, 2, 1), run(2, 4, 2)})};
  ASSERT_TRUE(mark_fragment_updated(f, 8).has_value());
  EXPECT_EQ(last_updated(f), Runs{run(0, 4, 8)});

  // Without physical rows, the count comes from the inline row ids.
  Fragment by_ids = fragment_of(5);
  by_ids.physical_rows.reset();
  ASSERT_TRUE(mark_fragment_updated(by_ids, 2).has_value());
  EXPECT_EQ(last_updated(by_ids), Runs{run(0, 5, 2)});

  Fragment empty = fragment_of(0);
  ASSERT_TRUE(mark_fragment_updated(empty, 8).has_value());
  EXPECT_FALSE(empty.last_updated_at_version_meta.has_value());

  // Row ids that cannot be decoded fail the call before the record is assigned, so the fragment
  // stays as it was.
  Fragment bad_ids = fragment_of(std::nullopt);
  bad_ids.row_id_meta = RowIdMeta{std::string("\xff", 1)};
  EXPECT_FALSE(mark_fragment_updated(bad_ids, 8).has_value());
  EXPECT_FALSE(bad_ids.last_updated_at_version_meta.has_value());
}

TEST(RowVersionsTest, MarkRowsUpdated) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t rows;
    std::optional<std::string> existing;
    std::vector<uint64_t> offsets;
    Runs want;
  };
  const std::string two_runs = RowDatasetVersionSequence::encode(Runs{run(0, 2, 1), run(2, 4, 2)});
  const std::string equal_runs =
      RowDatasetVersionSequence::encode(Runs{run(0, 2, 4), run(2, 4, 4)});
  const std::string short_runs = RowDatasetVersionSequence::encode(Runs{run(0, 2, 6)});
  // Every case marks at version 7 with fallback 3, so a 7 in `want` is a marked row and a 3 is a
  // row that history did not cover. Any other version was carried over from `existing`.
  const std::vector<Case> cases = {
      {"no history", 5, std::nullopt, {1, 2}, {run(0, 1, 3), run(1, 3, 7), run(3, 5, 3)}},
      {"splits a run", 4, two_runs, {1}, {run(0, 1, 1), run(1, 2, 7), run(2, 4, 2)}},
      {"offsets past the end, no history", 3, std::nullopt, {3, 9}, {run(0, 3, 3)}},
      {"equal runs merge", 4, equal_runs, {4}, {run(0, 4, 4)}},
      {"rows past the runs", 4, short_runs, {}, {run(0, 2, 6), run(2, 4, 3)}},
      {"undecodable history", 3, std::string("\x0a\x05", 2), {0}, {run(0, 1, 7), run(1, 3, 3)}},
      {"offsets in any order, repeated",
       5,
       std::nullopt,
       {3, 0, 3, 1},
       {run(0, 2, 7), run(2, 3, 3), run(3, 4, 7), run(4, 5, 3)}},
      {"the last row", 4, two_runs, {3}, {run(0, 2, 1), run(2, 3, 2), run(3, 4, 7)}},
      // A stored row count of the largest value: runs, not one value per row.
      {"largest row count",
       kMax,
       short_runs,
       {kMax - 1, 5},
       {run(0, 2, 6), run(2, 5, 3), run(5, 6, 7), run(6, kMax - 1, 3), run(kMax - 1, kMax, 7)}},
  };
  for (const auto& c : cases) {
    Fragment f = fragment_of(c.rows);
    if (c.existing) f.last_updated_at_version_meta = RowIdMeta{*c.existing};
    // Marking touches the last-updated record alone; the creation record has to come through
    // unchanged.
    auto before = f.created_at_version_meta;
    ASSERT_TRUE(mark_rows_updated(f, c.offsets, 7, 3).has_value()) << c.name;
    EXPECT_EQ(last_updated(f), c.want) << c.name;
    EXPECT_EQ(f.created_at_version_meta, before) << c.name;
  }
  // History in an external file is an error, unlike the undecodable history above, whose rows take
  // the fallback.
  Fragment external = fragment_of(3);
  external.last_updated_at_version_meta = RowIdMeta{ExternalFile{}};
  EXPECT_FALSE(mark_rows_updated(external, std::vector<uint64_t>{0}, 7, 3).has_value());
}

}  // namespace
}  // namespace torvo::table
