// The two system indexes a table may carry: the mem-WAL state and the fragment-reuse record
// compaction leaves behind, and the stored records both are made of.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index/mem_wal.h"
#include "torvo/dataset/index/statistics.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/table/transaction.h"

namespace torvo {
namespace {

using commit::FragDigest;
using commit::FragReuseGroup;
using commit::FragReuseVersion;
using table::MergedGeneration;

// Fills the id with consecutive bytes counting up from first, so uuid_of(1) holds 1, 2, 3 and so
// on. Ids made from different starts differ, and a swapped or shifted byte shows up in a
// comparison.
table::Uuid uuid_of(uint8_t first) {
  table::Uuid u{};
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(first + i);
  return u;
}

// The stored form takes the id's raw bytes, not its hex text, so the string is exactly as long as
// the id.
std::string bytes_of(const table::Uuid& u) { return std::string(u.begin(), u.end()); }

// ---- stored records ----

TEST(MergedGenerationRecords, ListsConvertInOrderOrFailAtTheFirstBadRecord) {
  using Stored = table::pb::MergedGeneration;
  // With nullopt the region submessage is left unset, which is a different record from one whose
  // region has a malformed uuid. The cases below need both.
  auto stored = [](std::optional<std::string> region, uint64_t generation) {
    Stored m;
    // mutable_region_id() creates the submessage when called, so it must not be touched for a
    // record meant to have no region.
    if (region) m.mutable_region_id()->set_uuid(*region);
    m.set_generation(generation);
    return m;
  };
  // An empty error means the conversion must succeed and equal expected; otherwise the error text
  // has to contain the given string and expected is not looked at.
  struct Case {
    std::string name;
    std::vector<Stored> records;
    std::vector<MergedGeneration> expected;
    std::string error;
  };
  // The last case holds two bad records with different faults. The expected text belongs to the
  // second record, not to the malformed third, which shows that conversion stops at the first bad
  // one.
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"bytes in order, generations 0 and 2^64-1",
       {stored(bytes_of(uuid_of(1)), 0), stored(bytes_of(uuid_of(40)), UINT64_MAX)},
       {{uuid_of(1), 0}, {uuid_of(40), UINT64_MAX}},
       ""},
      {"15 bytes", {stored(std::string(15, 'a'), 1)}, {}, "Protobuf UUID is malformed"},
      {"17 bytes", {stored(std::string(17, 'a'), 1)}, {}, "Protobuf UUID is malformed"},
      {"second without a region, third malformed",
       {stored(bytes_of(uuid_of(1)), 3), stored(std::nullopt, 4), stored("x", 5)},
       {},
       "Missing region_id in MergedGeneration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::RepeatedPtrField<Stored> field;
    for (const auto& r : c.records) *field.Add() = r;
    auto got = table::merged_generations_from_pb(field);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
      // And back: the stored form names the same bytes.
      for (size_t i = 0; i < got->size(); ++i) {
        // Comparing serialized bytes also catches a field that to_pb would leave out or add, which
        // a comparison of the converted values would not show.
        EXPECT_EQ((*got)[i].to_pb().SerializeAsString(), c.records[i].SerializeAsString());
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
          << got.error().to_string();
    }
  }
}

TEST(FragReuseVersions, SortedCopyAndTheFragmentsTheyCreated) {
  // Builds a group in which only the ids vary. Old and new digests carry different constants, so a
  // copy that mixed up the two lists would not compare equal.
  auto group = [](std::string addrs, std::vector<uint64_t> old_ids, std::vector<uint64_t> new_ids) {
    FragReuseGroup g;
    g.changed_row_addrs = std::move(addrs);
    for (uint64_t id : old_ids) g.old_frags.push_back(FragDigest{id, 10, 1});
    for (uint64_t id : new_ids) g.new_frags.push_back(FragDigest{id, 9, 0});
    return g;
  };
  EXPECT_TRUE(commit::frag_reuse_versions_sorted({}).empty());
  EXPECT_TRUE(commit::frag_reuse_new_fragment_ids({}).isEmpty());

  // The input is out of order, repeats version 9, has a version without groups, and creates
  // fragment 20 in two versions. The id (7 << 32) | 23 is 30064771095, whose low 32 bits are 23.
  const std::vector<FragReuseVersion> versions = {
      {9, {group("a", {1, 2}, {20}), group("b", {3}, {21, 22})}},
      {4, {group("c", {5}, {20})}},
      {9, {group("d", {6}, {(uint64_t{7} << 32) | 23})}},
      {2, {}},
  };
  // versions is const, so the result is a separate copy, and the input can serve as the reference
  // for the checks below.
  const auto sorted = commit::frag_reuse_versions_sorted(versions);
  ASSERT_EQ(sorted.size(), 4u);
  // By version; the two of version 9 in their input order, each copied whole.
  EXPECT_EQ(sorted[0], versions[3]);
  EXPECT_EQ(sorted[1], versions[1]);
  EXPECT_EQ(sorted[2], versions[0]);
  EXPECT_EQ(sorted[3], versions[2]);
  // New fragments only (old ones 1, 2, 3, 5, 6 are not), 20 once, ids cut to 32 bits.
  const auto ids = commit::frag_reuse_new_fragment_ids(versions);
  // The vectors are compared element by element, so the ids must also come out in ascending order.
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{20, 21, 22, 23}));
}

// ---- the mem-WAL index ----

std::shared_ptr<Dataset> small_table(const std::string& uri) {
  auto schema = arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)});
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{1, 2, 3, 4, 5, 6})});
  auto ds = testing::create_table(uri, {*batch}, 2, Session::make_default());
  EXPECT_TRUE(ds.has_value()) << ds.error().to_string();
  return *ds;
}

// Commits one operation on top of the version ds is at and returns the resulting dataset. Callers
// go on with the returned handle to see the change.
std::shared_ptr<Dataset> commit_operation(const std::shared_ptr<Dataset>& ds,
                                          table::Operation operation) {
  commit::CommitBuilder builder{std::shared_ptr<const Dataset>(ds)};
  builder.session = ds->session();
  auto out = std::move(builder).execute(table::Transaction::create(ds->version(), operation));
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return *out;
}

TEST(MemWalIndex, StatisticsCountWhatTheEntryRecords) {
  auto ds = small_table("memory:///wal");
  auto none = dsindex::mem_wal_statistics(*ds);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("MemWal index does not exist"), std::string::npos);
  // index_statistics looks the name up before it dispatches on it, so an absent entry fails there
  // and mem_wal_statistics is not reached. The wording may differ from the error above, hence the
  // check for failure alone.
  EXPECT_FALSE(dsindex::index_statistics(ds, table::kMemWalIndexName).has_value());

  // num_regions is set to 5 although two generations and two specs are listed: the statistics must
  // repeat that stored number, while the other four figures are the lengths of lists.
  commit::MemWalIndexDetails details;
  details.merged_generations = {{uuid_of(1), 4}, {uuid_of(2), 9}};
  details.rest.set_num_regions(5);
  details.rest.add_region_specs()->set_spec_id(1);
  details.rest.add_region_specs()->set_spec_id(2);
  for (const char* name : {"a_idx", "b_idx", "c_idx"}) details.rest.add_maintained_indexes(name);
  auto* progress = details.rest.add_index_catchup();
  progress->set_index_name("a_idx");
  *progress->add_caught_up_generations() = MergedGeneration{uuid_of(1), 3}.to_pb();
  auto entry = commit::new_mem_wal_index(ds->version(), details);
  ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
  // The entry names no column and no fragments. general_statistics rejects an index without
  // fields, so index_statistics has to branch on the name before getting that far.
  EXPECT_TRUE(entry->fields.empty());
  EXPECT_FALSE(entry->fragment_bitmap);
  auto with_wal = testing::commit_index_entries(ds, {*entry});
  ASSERT_TRUE(with_wal.has_value()) << with_wal.error().to_string();
  ds = *with_wal;

  auto stats = dsindex::index_statistics(ds, table::kMemWalIndexName);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(*stats,
            "{\"num_index_catchup_entries\":1,\"num_maintained_indexes\":3,"
            "\"num_merged_generations\":2,\"num_region_specs\":2,\"num_regions\":5}");
  // Opened once: a second open is the cached object.
  auto first = dsindex::get_mem_wal_index(*ds);
  auto second = dsindex::get_mem_wal_index(*ds);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Compares addresses, not contents: two equal objects read separately would fail here.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->details.merged_generations, details.merged_generations);

  // A merge of a newer generation of region 2 and a new region 3 makes a new entry; what the
  // log records besides the generations rides along.
  ds = commit_operation(ds, table::op::UpdateMemWalState{{{uuid_of(2), 11}, {uuid_of(3), 1}}});
  auto after = dsindex::get_mem_wal_index(*ds);
  ASSERT_TRUE(after.has_value() && *after);
  // first still owns the earlier object, so its address cannot have been reused and the inequality
  // proves that a new object was made.
  EXPECT_NE(after->get(), first->get());
  // Generations merge by region: region 2 moves from 9 to 11 in place and region 3 is added, so
  // two entries become three, not four.
  EXPECT_EQ(*dsindex::mem_wal_statistics(*ds),
            "{\"num_index_catchup_entries\":1,\"num_maintained_indexes\":3,"
            "\"num_merged_generations\":3,\"num_region_specs\":2,\"num_regions\":5}");
}

// Each case spoils a valid entry before it is committed. The commit must still succeed, and the
// damage is reported when the index is opened.
TEST(MemWalIndex, DamagedDetailsAreRefusedWhenOpened) {
  struct Case {
    std::string name;
    std::function<void(table::IndexMetadata&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no details", [](table::IndexMetadata& e) { e.index_details = nullptr; },
       "Index details not found for the MemWAL index"},
      {"details of another kind",
       [](table::IndexMetadata& e) {
         // index_details is a shared pointer, so the message is copied and the pointer replaced;
         // the object other holders may see stays unchanged.
         auto any = std::make_shared<google::protobuf::Any>(*e.index_details);
         any->set_type_url("/torvo.table.BTreeIndexDetails");
         e.index_details = any;
       },
       "Index details is not for the MemWAL index, but /torvo.table.BTreeIndexDetails"},
      {"undecodable",
       [](table::IndexMetadata& e) {
         auto any = std::make_shared<google::protobuf::Any>(*e.index_details);
         // The type URL is kept, so the kind check passes and the failure comes from parsing the
         // value.
         any->set_value("\xff\xff\xff");
         e.index_details = any;
       },
       "failed to decode Protobuf message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c is a reference into cases, so the pointer difference is its position, 0 to 2, and gives
    // every case its own table. Iterating by value would break this subtraction.
    auto ds = small_table("memory:///wal_bad_" + std::to_string(&c - cases.data()));
    auto entry = *commit::new_mem_wal_index(ds->version(), {});
    c.damage(entry);
    auto damaged = testing::commit_index_entries(ds, {entry});
    ASSERT_TRUE(damaged.has_value()) << damaged.error().to_string();
    auto opened = dsindex::get_mem_wal_index(**damaged);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().to_string().find(c.error), std::string::npos)
        << opened.error().to_string();
  }
}

// ---- the fragment-reuse index as an opened index ----

TEST(FragReuseIndexObject, AnswersAsAnIndexOfItsOwnKind) {
  auto ds = small_table("memory:///reuse_object");
  auto indexed = testing::create_scalar_index(ds, "id", "btree", "id_idx");
  ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
  ds = *indexed;
  optimize::CompactionSettings s;
  // The table grows from 6 rows to 9 and then 12, well below this target, so the fragment written
  // by the first round can be merged again in the second.
  s.target_rows = 100;
  s.defer_index_remap = true;
  // Each round appends before compacting, so that there is something to merge; the two compactions
  // account for the num_versions of 2 expected below.
  for (int round = 0; round < 2; ++round) {
    auto more = testing::append_table(
        ds,
        {*arrow::RecordBatch::make(
            arrow::Schema::make({arrow::Field("id", arrow::DataType::int64(), false)}),
            {arrow::Int64Array::from_values(std::vector<int64_t>{7, 8, 9})})},
        1);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    ds = *more;
    auto counts = optimize::compact_dataset(ds, s);
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  }
  // The lookup can succeed and still hold no entry, so both are checked before the uuid is read.
  auto entry = dsindex::load_index_by_name(*ds, table::kFragReuseIndexName);
  ASSERT_TRUE(entry.has_value() && *entry);
  // The index's own name is passed where a column path normally goes, as prewarm_index does for an
  // entry that lists no field.
  auto opened = dsindex::open_index_by_id(*ds, table::kFragReuseIndexName,
                                          table::uuid_to_string((*entry)->uuid), nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_TRUE(opened->frag_reuse);
  EXPECT_EQ(*opened->statistics(), "{\"num_versions\":2}");
  // The same text has to come by name as from the opened object: index_statistics hands this name
  // to frag_reuse_statistics and skips the general path.
  EXPECT_EQ(*dsindex::index_statistics(ds, table::kFragReuseIndexName), "{\"num_versions\":2}");
  // Prewarming must be repeatable on the same opened index, not just succeed the first time.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(opened->prewarm().has_value());
  auto as_vector = opened->as_vector_index();
  ASSERT_FALSE(as_vector.has_value());
  EXPECT_EQ(as_vector.error().kind(), TorvoErrorKind::kNotSupported);
  EXPECT_NE(as_vector.error().to_string().find("FragReuseIndex is not a vector index"),
            std::string::npos);
  // Pins the numeric value of the enumerator, so inserting or reordering kinds ahead of it fails
  // here.
  EXPECT_EQ(static_cast<int>(IndexType::kFragmentReuse), 6);
  EXPECT_EQ(index_type_debug_name(IndexType::kFragmentReuse), "FragmentReuse");
}

}  // namespace
}  // namespace torvo
