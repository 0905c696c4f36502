// Deletion masks of index searches and the row-address maps of the fragment-reuse index.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/test_util.h"
#include "platform/query/exec/basic_nodes.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/map_index_source.h"
#include "torvo/dataset/index_lookup/deletion_mask.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"

namespace torvo::dsindex {
namespace {

// Ids equal positions: with 10 rows a fragment, id 12 is fragment 1, offset 2. The tests below
// turn offsets into ids and back by this rule.
arrow::RecordBatch rows(int64_t n) {
  arrow::Int64Builder id;
  for (int64_t i = 0; i < n; ++i) id.append(i);
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
  return arrow::RecordBatch::make(schema, {id.finish().value()}).value();
}

// Fragment id in the high 32 bits, offset in the low 32, e.g. fragment 1, offset 5 is 4294967301.
// An offset of 2^32 or more would spill into the fragment bits.
uint64_t addr(uint64_t fragment, uint64_t offset) { return fragment << 32 | offset; }

TEST(DeletionMaskTest, BlockListOfDeletedRowsAndGoneFragments) {
  ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///mask-block", {rows(30)}, 10,
                                                      Session::make_default()));
  ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 0, {2, 3}));
  // An empty offset list deletes nothing: fragment 2 stays whole, and its first row is expected to
  // pass below.
  ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 2, {}));

  // Fragment 1 has no deletions, so there is nothing to mask and no plan is returned, even though
  // other fragments of the table have deleted rows.
  RoaringBitmap untouched;
  untouched.add(1);
  EXPECT_FALSE(plan_deletion_mask(ds, untouched).has_value());

  // Fragment 7 is not in the table. An index may still cover such an id, and then all addresses in
  // it have to be blocked, whatever the offset.
  RoaringBitmap covered;
  for (uint32_t f : {0u, 1u, 2u, 7u}) covered.add(f);
  auto pending = plan_deletion_mask(ds, covered);
  ASSERT_TRUE(pending.has_value());
  // Planning only decides whether a mask is needed; the mask itself is loaded when the returned
  // callable is run.
  ASSERT_OK_AND_ASSIGN(auto mask, (*pending)());
  EXPECT_FALSE(mask->is_allow_list());
  const std::pair<uint64_t, bool> cases[] = {
      {addr(0, 1), true}, {addr(0, 2), false}, {addr(0, 3), false},     {addr(1, 5), true},
      {addr(2, 0), true}, {addr(7, 0), false}, {addr(7, 12345), false},
  };
  for (const auto& [a, pass] : cases) {
    EXPECT_EQ(mask->selected(a), pass) << (a >> 32) << ":" << (a & 0xffffffff);
  }

  DatasetPrefilter prefilter(ds, covered);
  EXPECT_FALSE(prefilter.filters_nothing());
  // The mask is read only after the wait, which is where a failure to load it would be reported.
  ASSERT_OK(prefilter.wait_for_ready());
  EXPECT_FALSE(prefilter.mask()->selected(addr(0, 2)));
  EXPECT_TRUE(DatasetPrefilter(ds, untouched).filters_nothing());
}

TEST(DeletionMaskTest, AllowListOfLiveRowIdsIsCachedPerVersion) {
  ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///mask-allow", {rows(20)}, 10,
                                                      Session::make_default(), true));
  // Offsets 0 and 9 of fragment 1 are the rows with ids 10 and 19. This table is created with the
  // extra flag set, and its mask is asked about row ids, not about fragment and offset.
  ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 1, {0, 9}));
  RoaringBitmap covered;
  covered.add(1);
  covered.add(5);
  auto pending = plan_deletion_mask(ds, covered);
  ASSERT_TRUE(pending.has_value());
  ASSERT_OK_AND_ASSIGN(auto mask, (*pending)());
  EXPECT_TRUE(mask->is_allow_list());
  // The ids the covered fragment 1 holds now (fragment 5 is not in the version).
  for (uint64_t id = 0; id < 25; ++id) {
    EXPECT_EQ(mask->selected(id), id > 10 && id < 19) << id;
  }
  // The same coverage on the same version gives back the very same object, which is what the
  // pointer comparison checks; equal contents alone would not show that the list was cached.
  ASSERT_OK_AND_ASSIGN(auto again, load_live_row_id_allow_list(*ds, &covered));
  EXPECT_EQ(again.get(), mask.get());
  // Without a coverage, every fragment's: another list, kept on its own.
  ASSERT_OK_AND_ASSIGN(auto whole, load_live_row_id_allow_list(*ds));
  EXPECT_NE(whole.get(), mask.get());
  for (uint64_t id = 0; id < 25; ++id) {
    EXPECT_EQ(whole->selected(id), id < 20 && id != 10 && id != 19) << id;
  }
  ASSERT_OK_AND_ASSIGN(auto whole_again, load_live_row_id_allow_list(*ds));
  EXPECT_EQ(whole_again.get(), whole.get());

  // All rows of a fragment deleted: none of its ids passes.
  ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The delete made a new version, so this must be a list of its own: a cached one from before
  // would still let ids 0 to 9 pass.
  ASSERT_OK_AND_ASSIGN(auto later, load_live_row_id_allow_list(*ds));
  EXPECT_NE(later.get(), mask.get());
  for (uint64_t id = 0; id < 10; ++id) EXPECT_FALSE(later->selected(id)) << id;
  EXPECT_TRUE(later->selected(11));
}

// Keys looked up through a B-tree: row ids of the live matching rows, once each, ascending.
TEST(MapIndexSourceTest, LooksKeysUpWithoutDeletedRows) {
  namespace qe = query::exec;
  // Keys repeat every five rows, so in 20 rows the key 2 belongs to rows 2, 7, 12 and 17.
  auto make_keys = [](int64_t n) {
    arrow::Int64Builder id, k;
    for (int64_t i = 0; i < n; ++i) {
      id.append(i);
      k.append(i % 5);
    }
    auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false),
                                       arrow::Field("k", arrow::DataType::int64(), true)});
    return arrow::RecordBatch::make(schema, {id.finish().value(), k.finish().value()}).value();
  };
  ASSERT_OK_AND_ASSIGN(auto ds, testing::create_table("memory:///map-source", {make_keys(20)}, 10,
                                                      Session::make_default()));
  // The index is built before the delete and so still lists row 12 under key 2. The lookup has to
  // leave that row out by itself.
  ASSERT_OK_AND_ASSIGN(ds, testing::create_scalar_index(ds, "k", "btree", "k_idx"));
  ASSERT_OK_AND_ASSIGN(ds, testing::delete_offsets(ds, 1, {2}));  // row 12, k = 2
  auto key_schema = arrow::Schema::make({arrow::Field("key", arrow::DataType::int64(), true)});
  // The key 2 comes twice and 9 matches no row: a repeated key must not repeat its rows, and a
  // missing one adds nothing and is no error.
  auto keys = arrow::RecordBatch::make(key_schema, {arrow::Int64Array::from({2, 2, 9})}).value();
  ASSERT_OK_AND_ASSIGN(auto input, qe::StreamingTableExec::make(
                                       key_schema, {std::make_shared<qe::MemoryPartitionStream>(
                                                       key_schema, std::vector{keys})}));
  auto node = std::make_shared<index::MapIndexExec>(std::make_shared<DatasetMapIndexSource>(ds),
                                                    "k", "k_idx", input);
  auto stream = node->execute(0, qe::TaskContext::make_default());
  ASSERT_TRUE(stream.has_value());
  auto batch = (*stream)->next();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  const auto& ids = (*batch)->column(0)->as<arrow::UInt64Array>();
  std::vector<uint64_t> got;
  for (int64_t i = 0; i < ids.length(); ++i) got.push_back(ids.value(i));
  // These are rows 2, 7 and 17 as addresses. Row 12 would have been fragment 1, offset 2, between
  // the last two.
  EXPECT_EQ(got, (std::vector<uint64_t>{addr(0, 2), addr(0, 7), addr(1, 7)}));
}

// The 64-bit portable form of a set of row addresses.
std::string encode_addresses(const std::vector<uint64_t>& addresses) {
  // The ordered map writes the buckets with ascending fragment ids. Duplicates collapse and the
  // input order is lost, so callers that pair kept rows with new rows by position should pass
  // ascending addresses.
  std::map<uint32_t, RoaringBitmap> buckets;
  for (uint64_t a : addresses)
    buckets[static_cast<uint32_t>(a >> 32)].add(static_cast<uint32_t>(a));
  std::string out;
  // Least significant byte first: the value 10 in four bytes becomes 0a 00 00 00.
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // Layout: an eight-byte bucket count, then for each bucket its four-byte high half followed by a
  // 32-bit bitmap in portable form.
  put(buckets.size(), 8);
  for (auto& [high, bitmap] : buckets) {
    put(high, 4);
    // The size and the write must both ask for the portable format, as the buffer is sized by the
    // first call and filled by the second.
    std::string bytes(bitmap.getSizeInBytes(true), '\0');
    bitmap.write(bytes.data(), true);
    out += bytes;
  }
  return out;
}

TEST(FragReuseMapsTest, GroupMapsKeptRowsInOrderAndDropsTheRest) {
  // Fragments 1 (4 rows) and 2 (3 rows) became fragment 10 (3 rows) and 11 (1 row).
  const std::vector<commit::FragDigest> old_frags = {{1, 4, 1}, {2, 3, 0}};
  const std::vector<commit::FragDigest> new_frags = {{10, 3, 0}, {11, 1, 0}};
  const std::vector<uint64_t> kept = {addr(1, 0), addr(1, 2), addr(2, 1), addr(2, 2)};
  // Kept rows are paired with new rows strictly by position. The first three fill fragment 10 and
  // the fourth, fragment 2 offset 2, starts fragment 11. Old rows outside `kept` get an entry
  // without a target, so the map has 4 + 3 = 7 entries.
  ASSERT_OK_AND_ASSIGN(auto map, map_group_row_addresses(kept, old_frags, new_frags));
  const std::pair<uint64_t, std::optional<uint64_t>> want[] = {
      {addr(1, 0), addr(10, 0)},  {addr(1, 1), std::nullopt}, {addr(1, 2), addr(10, 1)},
      {addr(1, 3), std::nullopt}, {addr(2, 0), std::nullopt}, {addr(2, 1), addr(10, 2)},
      {addr(2, 2), addr(11, 0)},
  };
  EXPECT_EQ(map.size(), std::size(want));
  for (const auto& [from, to] : want) {
    ASSERT_TRUE(map.contains(from)) << from;
    EXPECT_EQ(map.at(from), to) << from;
  }

  // Nothing kept: every old row is gone. More kept rows than new rows: the surplus gets no entry.
  ASSERT_OK_AND_ASSIGN(auto none, map_group_row_addresses({}, old_frags, new_frags));
  EXPECT_EQ(none.size(), 7u);
  for (const auto& [from, to] : none) EXPECT_FALSE(to.has_value());
  // Two new rows for four kept ones: the first two get addresses, the others have no entry at all.
  // That differs from an empty target, which says the row was deleted.
  ASSERT_OK_AND_ASSIGN(auto surplus, map_group_row_addresses(kept, old_frags, {{10, 2, 0}}));
  EXPECT_FALSE(surplus.contains(addr(2, 2)));
  EXPECT_EQ(surplus.at(addr(1, 2)), addr(10, 1));

  // Records outside the limits are refused, not guessed at.
  EXPECT_FALSE(map_group_row_addresses(kept, {}, new_frags).has_value());
  EXPECT_FALSE(map_group_row_addresses(kept, {{1, 0, 0}}, new_frags).has_value());
  EXPECT_FALSE(map_group_row_addresses(kept, {{2, 3, 0}, {1, 4, 0}}, new_frags).has_value());
  // A new fragment's id past 32 bits would give its rows another fragment's addresses.
  for (uint64_t id : {(uint64_t{1} << 32) + 3, UINT64_MAX}) {
    auto refused = map_group_row_addresses(kept, old_frags, {{id, 4, 0}});
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex) << id;
  }

  // A stored deleted count is checked against its fragment's rows and never sizes an allocation:
  // more deleted than rows is refused, up to every row is taken.
  for (uint64_t deleted : {uint64_t{1} << 62, uint64_t{1} << 32, UINT64_MAX, uint64_t{5}}) {
    auto refused = map_group_row_addresses({}, {{1, 4, deleted}}, new_frags);
    ASSERT_FALSE(refused.has_value()) << deleted;
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kIndex) << deleted;
  }
  ASSERT_OK_AND_ASSIGN(auto all_deleted, map_group_row_addresses({}, {{1, 4, 4}}, new_frags));
  EXPECT_EQ(all_deleted.size(), 4u);
}

TEST(FragReuseMapsTest, VersionsRemapInOrder) {
  commit::FragReuseIndexDetails details;
  // Version 1: fragment 1 (2 rows, both kept) -> fragment 5. Version 2: fragment 5 (2 rows, the
  // second kept) -> fragment 9.
  details.versions.push_back(
      {1, {{encode_addresses({addr(1, 0), addr(1, 1)}), {{1, 2, 0}}, {{5, 2, 0}}}}});
  // The old fragment here is the one version 1 wrote, so the maps have to be applied one after the
  // other. Row 1 of fragment 1 goes to fragment 5, offset 1, and then to fragment 9, offset 0. Row
  // 0 reaches fragment 5, offset 0, and is dropped there.
  details.versions.push_back({2, {{encode_addresses({addr(5, 1)}), {{5, 2, 1}}, {{9, 1, 0}}}}});
  ASSERT_OK_AND_ASSIGN(auto reuse, build_frag_reuse_index(details));
  ASSERT_EQ(reuse.row_id_maps.size(), 2u);
  EXPECT_EQ(reuse.remap_row_addr(addr(1, 1)), addr(9, 0));
  EXPECT_EQ(reuse.remap_row_addr(addr(1, 0)), std::nullopt);
  // An address that no version mentions comes back unchanged, which is not the same as a dropped
  // row's empty answer.
  EXPECT_EQ(reuse.remap_row_addr(addr(3, 4)), addr(3, 4));

  auto bad = encode_addresses({addr(1, 0)});
  // Each shorter prefix, including the empty one, must be refused, so a record cut off at any byte
  // is never read as a smaller set. The whole string is decoded afterwards to show that only the
  // length was at fault.
  for (size_t n = 0; n < bad.size(); ++n) {
    auto prefix = std::span(reinterpret_cast<const uint8_t*>(bad.data()), n);
    EXPECT_FALSE(decode_row_addr_set(prefix).has_value()) << "prefix of " << n << " bytes";
  }
  ASSERT_OK_AND_ASSIGN(
      auto decoded,
      decode_row_addr_set(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())));
  EXPECT_EQ(decoded, (std::vector<uint64_t>{addr(1, 0)}));
}

TEST(FragReuseMapsTest, OldFragmentsClaimingAnyRowCountOpenWithoutListingTheirRows) {
  // Fragment 1 of `rows` rows, its first and last rows kept, became fragment 7. Opening costs
  // what the record holds, whatever row count it claims.
  struct Case {
    uint64_t rows;
    uint64_t deleted;
    bool opens;
  };
  // The larger one, 2^32 - 1, is the highest row count that opens; one more is refused in the
  // table below.
  constexpr uint64_t k31 = (uint64_t{1} << 31) - 1, k32 = (uint64_t{1} << 32) - 1;
  // The deleted count is bounded by the row count but need not agree with the kept rows: one row
  // with one deleted opens although that row is listed as kept.
  const Case cases[] = {
      {0, 0, false},           {1, 0, true},           {1, 1, true},
      {2, 0, true},            {k31, 0, true},         {k31, k31 - 2, true},
      {k31, k31, true},        {k31, k31 + 1, false},  {k32, 0, true},
      {k32, k32 - 2, true},    {k32, k32, true},       {k32, k32 + 1, false},
      {k32, UINT64_MAX, false}, {k32 + 1, 0, false},   {UINT64_MAX, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} rows, {} deleted", c.rows, c.deleted));
    std::vector<uint64_t> kept = {addr(1, 0)};
    // With one row the first is also the last, so it is added once. Counts above the limit are
    // left out, since the last offset of UINT64_MAX rows would not fit the low half of an address.
    if (c.rows > 1 && c.rows <= k32) kept.push_back(addr(1, c.rows - 1));
    commit::FragReuseIndexDetails details;
    // The new fragment has as many rows as were kept, so the first kept row becomes offset 0 of
    // fragment 7 and the last, if there is one besides, offset 1.
    details.versions.push_back({1,
                                {{encode_addresses(kept),
                                  {{1, c.rows, c.deleted}},
                                  {{7, kept.size(), 0}}}}});
    auto reuse = build_frag_reuse_index(details);
    if (!c.opens) {
      ASSERT_FALSE(reuse.has_value());
      EXPECT_EQ(reuse.error().kind(), TorvoErrorKind::kIndex);
      continue;
    }
    ASSERT_TRUE(reuse.has_value()) << reuse.error().to_string();
    EXPECT_EQ(reuse->remap_row_addr(addr(1, 0)), addr(7, 0));
    if (c.rows > 1) {
      EXPECT_EQ(reuse->remap_row_addr(addr(1, c.rows - 1)), addr(7, 1));
    }
    // Below two rows the last candidate is 0, which is skipped as the kept first row.
    for (uint64_t offset : {uint64_t{1}, c.rows / 2, std::max<uint64_t>(c.rows, 2) - 2}) {
      if (offset == 0 || offset >= c.rows - 1) continue;  // kept, or past the rows
      EXPECT_EQ(reuse->remap_row_addr(addr(1, offset)), std::nullopt) << offset;
    }
    // Past the fragment's rows, and in other fragments, nothing moved.
    EXPECT_EQ(reuse->remap_row_addr(addr(1, c.rows)), addr(1, c.rows));
    EXPECT_EQ(reuse->remap_row_addr(addr(2, 0)), addr(2, 0));
    EXPECT_EQ(reuse->remap_row_addr(addr(0, c.rows - 1)), addr(0, c.rows - 1));
    // Every old row has an answer, as when each was listed.
    EXPECT_EQ(reuse->entry_counts(), std::vector<uint64_t>{c.rows});
    // The range covers offsets 0, 1 and 2. With one or two rows each address is either moved or
    // lies past the fragment and stays, which leaves three. With more rows offsets 1 and 2 are
    // dropped and only the first is left.
    auto rows = reuse->remap_row_addrs(RowAddrTreeMap::from_range(addr(1, 0), addr(1, 3)));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->len(), c.rows <= 2 ? 3u : 1u);
  }
}

// The record's answers when every old row is listed, group by group, a later group's entry
// replacing an earlier one's: the form the index answers without listing them.
std::unordered_map<uint64_t, std::optional<uint64_t>> listed_group(
    const std::vector<uint64_t>& kept, const std::vector<commit::FragDigest>& old_frags,
    const std::vector<commit::FragDigest>& new_frags) {
  std::unordered_map<uint64_t, std::optional<uint64_t>> out;
  size_t k = 0;
  for (const auto& f : new_frags) {
    // `k` runs on across the new fragments, so kept rows fill them in order. Surplus kept rows get
    // no entry here, and surplus new rows are left unused. A kept row gets its entry even if it is
    // in no old fragment.
    for (uint64_t offset = 0; offset < f.physical_rows && k < kept.size(); ++offset, ++k) {
      out[kept[k]] = addr(f.id, offset);
    }
  }
  size_t cursor = 0;
  for (const auto& f : old_frags) {
    for (uint64_t offset = 0; offset < f.physical_rows; ++offset) {
      // The cursor moves only on a match, so a kept row outside the old fragments stalls it, and
      // all old rows after that are listed as dropped, over the entries of the first loop. With
      // kept rows (0, 0) and (1, 0) and old fragment 1 of one row, (1, 0) ends up without a
      // target. Both inputs must be ascending.
      if (cursor < kept.size() && kept[cursor] == addr(f.id, offset)) {
        ++cursor;
      } else {
        out[addr(f.id, offset)] = std::nullopt;
      }
    }
  }
  return out;
}

TEST(FragReuseMapsTest, AnswersAsIfEveryOldRowWereListed) {
  // Small random records, outside the common shape too: fragments rewritten by two groups, kept
  // rows in no old fragment, more kept rows than new ones and fewer.
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    // The seed fixes the whole record, so a failure can be repeated from the number in the trace.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; `n` must not be 0.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    commit::FragReuseIndexDetails details;
    index::FragReuseIndex listed;
    std::vector<uint64_t> ids;  // every fragment the record names
    // Three versions at most use old ids up to 12, so 13 and 14 are never named and check that
    // unknown fragments pass through unchanged.
    for (uint32_t id = 0; id <= 14; ++id) ids.push_back(id);
    std::vector<uint64_t> written;  // the previous version's new fragments
    for (uint32_t v = 0, versions = 1 + pick(3); v < versions; ++v) {
      commit::FragReuseVersion version{v + 1, {}};
      std::unordered_map<uint64_t, std::optional<uint64_t>> map;
      std::vector<uint64_t> writing;
      for (uint32_t g = 0, groups = 1 + pick(3); g < groups; ++g) {
        commit::FragReuseGroup group;
        // Old fragments ascending: some of this version's own, some the previous one wrote.
        std::vector<uint64_t> candidates = {4 * v};  // never rewritten: its kept rows are stray
        // Each group draws by itself, so one fragment can appear in two groups of a version, even
        // with different row counts.
        for (uint64_t id = 4 * v + 1; id <= 4 * v + 4; ++id) {
          if (pick(2) == 0) group.old_frags.push_back({id, 1 + pick(6), 0});
        }
        for (uint64_t id : written) {
          if (pick(3) == 0) group.old_frags.push_back({id, 1 + pick(6), 0});
        }
        // A group without old fragments would be refused, so one is always put in.
        if (group.old_frags.empty()) group.old_frags.push_back({4 * v + 1, 3, 0});
        // The previous version's ids arrive as 100, 200, 101, 201 and so on, and old fragments out
        // of id order are refused.
        std::sort(group.old_frags.begin(), group.old_frags.end(),
                  [](const auto& x, const auto& y) { return x.id < y.id; });
        for (const auto& f : group.old_frags) candidates.push_back(f.id);
        std::sort(candidates.begin(), candidates.end());
        std::vector<uint64_t> kept;
        for (uint64_t id : candidates) {
          // Offsets reach 6 while a fragment has 1 to 6 rows, so some kept rows lie past the end
          // of their fragment.
          for (uint32_t offset = 0; offset < 7; ++offset) {
            if (pick(3) != 0) kept.push_back(addr(id, offset));
          }
        }
        // Mostly one new row a kept row, now and then fewer or more.
        uint64_t new_rows = kept.size();
        if (pick(4) == 0) new_rows = pick(static_cast<uint32_t>(kept.size()) + 3);
        const uint64_t a = 100 + 10 * v + g, b = 200 + 10 * v + g;
        // Five new rows are split into 2 and 3. The empty fragment between them must take no kept
        // row and must not disturb the count.
        group.new_frags = {{a, new_rows / 2, 0}, {0, 0, 0}, {b, new_rows - new_rows / 2, 0}};
        writing.insert(writing.end(), {a, b});
        ids.insert(ids.end(), {a, b});
        group.changed_row_addrs = encode_addresses(kept);
        // Groups are merged in order and a later one overwrites, which settles what a fragment
        // rewritten by two groups answers.
        for (auto& [from, to] : listed_group(kept, group.old_frags, group.new_frags)) {
          map[from] = to;
        }
        ASSERT_OK_AND_ASSIGN(auto grouped,
                             map_group_row_addresses(kept, group.old_frags, group.new_frags));
        EXPECT_EQ(grouped, listed_group(kept, group.old_frags, group.new_frags));
        version.groups.push_back(std::move(group));
      }
      // Set only after the last group, so groups draw on what the previous version wrote and never
      // on their own version's output.
      written = std::move(writing);
      // The reference is the same index type filled with plain maps, so both sides chain their
      // versions through `remap_row_addr` and differ only in how a version's rows are held.
      listed.row_id_maps.push_back(std::move(map));
      details.versions.push_back(std::move(version));
    }
    ASSERT_OK_AND_ASSIGN(auto reuse, build_frag_reuse_index(details));
    ASSERT_EQ(reuse.row_id_maps.size(), listed.row_id_maps.size());
    for (uint64_t id : ids) {
      for (uint32_t offset = 0; offset < 8; ++offset) {
        EXPECT_EQ(reuse.remap_row_addr(addr(id, offset)), listed.remap_row_addr(addr(id, offset)))
            << id << ":" << offset;
      }
    }
  }
}

TEST(FragReuseMapsTest, RecordsPrintTheirFieldsInOrder) {
  commit::FragReuseIndexDetails details;
  // Addresses print as plain numbers: fragment 1, offset 0 is 4294967296, and offset 2 is
  // 4294967298.
  details.versions.push_back(
      {3, {{encode_addresses({addr(1, 0), addr(1, 2)}), {{1, 3, 1}}, {{5, 2, 0}}}}});
  const std::string digest_old = "FragDigest { id: 1, physical_rows: 3, num_deleted_rows: 1 }";
  const std::string digest_new = "FragDigest { id: 5, physical_rows: 2, num_deleted_rows: 0 }";
  // Two bytes are too short even for the eight-byte bucket count, so this group cannot be decoded
  // and its addresses are expected to print as raw bytes instead of failing.
  commit::FragReuseGroup unreadable{"\x01\x02", {}, {}};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The optional second argument selects the indented form, with one field or element a line and a
  // comma after each, the last included. Without it everything stays on one line.
  const Case cases[] = {
      {"no versions", commit::frag_reuse_text(commit::FragReuseIndexDetails{}),
       "FragReuseIndexDetails { versions: [] }"},
      {"one version", commit::frag_reuse_text(details),
       "FragReuseIndexDetails { versions: [FragReuseVersion { dataset_version: 3, groups: "
       "[FragReuseGroup { changed_row_addrs: [4294967296, 4294967298], old_frags: [" +
           digest_old + "], new_frags: [" + digest_new + "] }] }] }"},
      {"group, alternate", commit::frag_reuse_text(details.versions[0].groups[0], true),
       "FragReuseGroup {\n"
       "    changed_row_addrs: [\n"
       "        4294967296,\n"
       "        4294967298,\n"
       "    ],\n"
       "    old_frags: [\n"
       "        FragDigest {\n"
       "            id: 1,\n"
       "            physical_rows: 3,\n"
       "            num_deleted_rows: 1,\n"
       "        },\n"
       "    ],\n"
       "    new_frags: [\n"
       "        FragDigest {\n"
       "            id: 5,\n"
       "            physical_rows: 2,\n"
       "            num_deleted_rows: 0,\n"
       "        },\n"
       "    ],\n"
       "}"},
      {"addresses that do not read as a set", commit::frag_reuse_text(unreadable),
       "FragReuseGroup { changed_row_addrs: b\"\\x01\\x02\", old_frags: [], new_frags: [] }"},
      {"digest", commit::describe_digest({7, 100, 0}),
       "FragDigest { id: 7, physical_rows: 100, num_deleted_rows: 0 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace torvo::dsindex
