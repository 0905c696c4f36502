// The merge of shard auxiliary files, over shards written by hand: rows gathered partition by
// partition in shard order, and every way a shard can fail to belong to the first one's index
// refused by its own text.
#include "torvo/index/vector/shard_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>

#include "torvo/file/file_writer.h"
#include "torvo/index/vector/ivf_layout.h"
#include "torvo/index/vector/ivf_model.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/storage_metadata.h"
#include "torvo/index/vector/test_util.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

namespace layout = ivf_layout;
using arrow::DataType;

// One shard's auxiliary.idx: a code column of `width` values per row, `lengths` rows per
// partition (row ids first_id, first_id + 1, ...) and the given schema metadata; "torvo:ivf" is
// added unless the metadata names it.
struct Shard {
  // Cases fill this struct with designated initializers, which C++ wants in declaration order, so
  // moving a field breaks the cases that name it together with its neighbours.
  std::string dir{};
  std::map<std::string, std::string> metadata{};
  // Three partitions with the middle one empty, 3 rows in all. The refusal texts that speak of the
  // window [0, 3) depend on this default count of partitions.
  std::vector<uint32_t> lengths = {2, 0, 1};
  std::string column = std::string(layout::kFlatColumn);
  // For flat and SQ shards this is the vector dimension. For PQ shards it is the number of
  // sub-vectors, since a row holds one code byte for each: dimension 4 with 2 sub-vectors is
  // written with width 2.
  int32_t width = 4;
  uint64_t first_id = 0;
  std::optional<std::string> index_json{};  // torvo:index of an index.idx beside it
  std::optional<FslRef> codebook{};         // written as a Tensor buffer before the metadata
  // When false, the Ivf record is still written as a global buffer, but no metadata key points to
  // it.
  bool ivf_key = true;
  // Changes only the rows written; the Ivf record keeps describing `lengths`. With the default
  // lengths, 2 writes 5 rows and -1 writes 2, while the record still declares 3.
  int64_t rows_past_lengths = 0;  // rows written beyond (or, negative, short of) the lengths
  bool doubles = false;           // flat rows of Float64 values
};

// Metadata of a flat shard that is complete but for the IVF key, which write_shard adds.
std::map<std::string, std::string> flat_l2() { return {{"distance_type", "l2"}}; }

// The text a shard carries under "torvo:sq". Two shards whose `lo` and `hi` differ here are how
// the bounds mismatch is provoked.
std::string sq_json(size_t dim, double lo, double hi) {
  ScalarQuantizer q;
  q.dim = dim;
  q.lo = lo;
  q.hi = hi;
  return sq_metadata_json(q);
}

// A codebook for dimension 4, 2 sub-vectors and 8-bit codes: 2 * 256 centroids of 4 / 2 = 2
// values, so 1024 floats in 512 rows. `shift` moves the range the values are drawn from: 0.5 turns
// [-1, 1] into [-0.5, 1.5], far beyond the rounding a merge tolerates.
FslRef codebook(float shift) {
  return testing::fsl32(testing::random_floats(256 * 4, 5, -1.0f + shift, 1.0f + shift), 2);
}

// PQ metadata naming the codebook's buffer (written as buffer `position`).
std::string pq_json(uint64_t dim, uint64_t m, uint64_t position) {
  ProductQuantizationMetadata pq;
  pq.dimension = dim;
  pq.num_sub_vectors = m;
  // Eight bits give 256 centroids per sub-vector, which matches the size of codebook() and lets a
  // code fill exactly one byte of the code column.
  pq.nbits = 8;
  // The callers pass 1, which is right only while write_shard adds the codebook as its first
  // global buffer, ahead of the Ivf record.
  pq.codebook_position = position;
  return pq_metadata_json(pq);
}

// Returns nothing because ASSERT_TRUE can only be used in a void function; merge() therefore
// builds the path of the written file itself.
void write_shard(io::ObjectStore& store, const Shard& s) {
  const io::ObjectPath dir = io::ObjectPath::from_lenient(s.dir);
  uint64_t rows = 0;
  for (uint32_t len : s.lengths) rows += len;
  // The sum is taken as a signed number because `rows_past_lengths` may be negative: 3 rows and -1
  // give 2. The result has to stay at zero or above, as it sizes the value vectors below.
  rows = static_cast<uint64_t>(static_cast<int64_t>(rows) + s.rows_past_lengths);
  // Any column name but the flat one gets bytes, so the "other" column of the missing flat column
  // case is a byte column too.
  const bool bytes = s.column != layout::kFlatColumn;
  arrow::ArrayRef codes;
  if (bytes) {
    codes = fixed_size_list_from_values<uint8_t>(std::vector<uint8_t>(rows * s.width, 7), s.width).value();
  } else if (s.doubles) {
    codes = fixed_size_list_from_values<double>(std::vector<double>(rows * s.width, 0.5), s.width)
                .value();
  } else {
    codes = testing::fsl32(testing::random_floats(rows * s.width, 3), s.width);
  }
  // Row ids run on through the partitions without a gap: lengths {2, 0, 1} from id 100 put 100 and
  // 101 in partition 0 and 102 in partition 2.
  arrow::RecordBatch batch = testing::rows_batch(s.column, codes, s.first_id);
  auto engine = torvo::Schema::try_from_arrow(*batch.schema()).value();
  auto writer = file::FileWriter::make(store.create_writer(dir.child(layout::kAuxiliaryFile)).value(),
                                       std::move(engine))
                    .value();
  ASSERT_TRUE(writer->write_batch(batch).has_value());
  if (s.codebook) {
    // Only the codebook is set, because this object serves just to serialize the Tensor bytes. The
    // PQ metadata a reader sees is the JSON in `s.metadata`, which already names the buffer, so
    // the number returned here is checked for success and dropped.
    ProductQuantizationMetadata pq;
    pq.codebook = *s.codebook;
    const std::string tensor = pq.codebook_buffer().value();
    ASSERT_TRUE(writer->add_global_buffer(std::span<const uint8_t>(
                    reinterpret_cast<const uint8_t*>(tensor.data()), tensor.size())).has_value());
  }
  IvfModel model;
  uint64_t offset = 0;
  // Offsets are the running sum of the lengths: {2, 0, 1} gives {0, 2, 2}. An empty partition
  // shares its offset with the one after it.
  for (uint32_t len : s.lengths) {
    model.offsets.push_back(offset);
    model.lengths.push_back(len);
    offset += len;
  }
  const std::string ivf = model.to_pb().value().SerializeAsString();
  // The record's number depends on whether a codebook was added before it, so it is taken from the
  // writer rather than assumed.
  const uint32_t position =
      writer->add_global_buffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ivf.data()),
                                                         ivf.size()))
          .value();
  auto metadata = s.metadata;
  // try_emplace leaves an entry that is already there, which lets a case plant a malformed number
  // such as "-1" under the key.
  if (s.ivf_key) metadata.try_emplace(std::string(layout::kIvfKey), std::to_string(position));
  for (const auto& [k, v] : metadata) writer->add_schema_metadata(k, v);
  ASSERT_TRUE(writer->finish().has_value());
  if (s.index_json) {
    // The index.idx has one placeholder column and no rows; what the merge is meant to find in it
    // is the index type in the schema metadata.
    auto schema = arrow::Schema::make({arrow::Field("x", DataType::uint64(), true)});
    auto index = file::FileWriter::make(store.create_writer(dir.child(layout::kIndexFile)).value(),
                                        torvo::Schema::try_from_arrow(*schema).value())
                     .value();
    index->add_schema_metadata(std::string(layout::kIndexMetadataKey), *s.index_json);
    ASSERT_TRUE(index->write_batch(arrow::RecordBatch::make_empty(schema)).has_value());
    ASSERT_TRUE(index->finish().has_value());
  }
}

// Writes the shards in the order given and passes their paths in the same order, which is the
// order rows must take within a partition. With no shards nothing is written and the merge gets an
// empty list.
Result<void> merge(io::ObjectStore& store, const std::vector<Shard>& shards, const std::string& target) {
  std::vector<io::ObjectPath> paths;
  for (const auto& s : shards) {
    write_shard(store, s);
    paths.push_back(io::ObjectPath::from_lenient(s.dir).child(layout::kAuxiliaryFile));
  }
  // The deleter does nothing because the caller keeps ownership of the store; this pointer must
  // not be used once the caller's store is gone.
  auto shared = std::shared_ptr<io::ObjectStore>(&store, [](io::ObjectStore*) {});
  return merge_shard_auxiliary_files(shared, paths, io::ObjectPath::from_lenient(target));
}

TEST(ShardMergeTest, PartitionsTakeTheirRowsOfEveryShardInShardOrder) {
  auto store = io::ObjectStore::memory();
  // "L2" here and "euclidean" in the next shard are two spellings of one distance: the shards must
  // merge, and the result must carry the plain "l2".
  Shard a{.dir = "a", .metadata = {{"distance_type", "L2"}}, .lengths = {2, 0, 1}, .first_id = 100};
  Shard b{.dir = "b", .metadata = {{"distance_type", "euclidean"}}, .lengths = {1, 0, 2}, .first_id = 200};
  ASSERT_TRUE(merge(*store, {a, b}, "out").has_value());
  auto config = io::SchedulerConfig::for_io_parallelism(*store).value();
  auto scheduler = io::ScanScheduler::make(store, config).value();
  auto reader = open_data_file(*scheduler, io::ObjectPath::from_lenient("out/auxiliary.idx")).value();
  const auto md = reader->schema()->metadata();
  // Neither shard has an index.idx, so the IVF_FLAT type has to come from the columns.
  EXPECT_EQ(md.at("torvo:index"), R"({"type":"IVF_FLAT","distance_type":"l2"})");
  EXPECT_EQ(md.at("distance_type"), "l2");
  // A JSON list whose single element is itself JSON text, hence the escaped quotes. The dimension
  // 4 is the default width of the shards.
  EXPECT_EQ(md.at("storage_metadata"), R"(["{\"dim\":4}"])");
  // Follows the merged file's own chain, from the metadata key to the buffer number to the record,
  // so a key pointing at the wrong buffer fails here.
  auto ivf = IvfModel::from_pb(
                 read_ivf_record(*reader, *parse_global_buffer_number(md.at("torvo:ivf"))).value())
                 .value();
  // Lengths add up per partition: 2 + 1, 0 + 0 and 1 + 2. The offsets follow as 0, 3 and 3.
  EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{3, 0, 3}));
  EXPECT_EQ(ivf.offsets, (std::vector<uint64_t>{0, 3, 3}));
  auto rows = reader->read_range(0, reader->num_rows()).value();
  const auto& ids = rows.column_by_name("_rowid")->as<arrow::UInt64Array>();
  std::vector<uint64_t> order;
  for (int64_t i = 0; i < ids.length(); ++i) order.push_back(ids.value(i));
  // Partition 0 holds 100 and 101 of the first shard, then 200 of the second; partition 2 holds
  // 102, then 201 and 202. Appending whole shards would give 100, 101, 102, 200, 201, 202 instead.
  EXPECT_EQ(order, (std::vector<uint64_t>{100, 101, 200, 102, 201, 202}));
}

TEST(ShardMergeTest, ShardsThatDoNotBelongToOneIndexAreRefusedByName) {
  const std::string sq4 = sq_json(4, 0.0, 1.0);
  struct Case {
    std::string what;
    std::vector<Shard> shards;
    // A text that begins with "..." may instead stand anywhere in the error's text.
    std::string message;  // the text, or its beginning when it ends in "..."
  };
  const std::string sq = std::string(layout::kSqCodeColumn);
  const std::string pq = std::string(layout::kPqCodeColumn);
  // Shards of one case need different directories, or the second would be written over the first.
  // A shard should differ from a mergeable one only in the point under test, since the text
  // expected is that of the first check to fail.
  const std::vector<Case> cases = {
      {"no shards", {}, "No partial auxiliary files were selected for merge"},
      {"no distance", {{.dir = "s", .metadata = {}}}, "Missing distance_type in shard"},
      {"unknown distance", {{.dir = "s", .metadata = {{"distance_type", "manhattan"}}}},
       "...Metric type 'manhattan' is not supported"},
      {"l2 then dot",
       {{.dir = "s1", .metadata = flat_l2()}, {.dir = "s2", .metadata = {{"distance_type", "dot"}}}},
       "Distance type mismatch across shards"},
      {"type from index.idx",
       {{.dir = "s", .metadata = flat_l2(), .index_json = R"({"type":"IVF_RQ","distance_type":"l2"})"}},
       "Unsupported index type in shard index.idx: IVF_RQ"},
      {"PQ codes and SQ metadata",
       {{.dir = "s", .metadata = {{"distance_type", "l2"}, {"torvo:sq", sq4}}, .column = pq}},
       "...Unsupported index type combination detected"},
      {"no IVF key", {{.dir = "s", .metadata = flat_l2(), .ivf_key = false}}, "IVF meta missing"},
      {"buffer number with a minus sign",
       {{.dir = "s", .metadata = {{"distance_type", "l2"}, {"torvo:ivf", "-1"}}}},
       "IVF index parse error"},
      {"3 and 2 partitions",
       {{.dir = "s1", .metadata = flat_l2()}, {.dir = "s2", .metadata = flat_l2(), .lengths = {1, 1}}},
       "IVF partition count mismatch across shards"},
      {"rows past the last partition",
       {{.dir = "s", .metadata = flat_l2(), .rows_past_lengths = 2}},
       "Shard has more rows than declared lengths in partition window [0, 3)"},
      {"rows short of the partitions",
       {{.dir = "s1", .metadata = flat_l2()}, {.dir = "s2", .metadata = flat_l2(), .rows_past_lengths = -1}},
       "Shard has fewer rows than declared lengths in partition window [0, 3)"},
      {"a first shard of rows and no partitions",
       {{.dir = "s", .metadata = flat_l2(), .lengths = {}, .rows_past_lengths = 5}},
       "Shard has 5 rows and an IVF model of no partitions"},
      {"a later shard of rows and no partitions",
       {{.dir = "s1", .metadata = flat_l2(), .lengths = {}},
        {.dir = "s2", .metadata = flat_l2(), .lengths = {}, .rows_past_lengths = 3}},
       "Shard has 3 rows and an IVF model of no partitions"},
      {"a PQ shard of rows and no partitions",
       {{.dir = "s", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}}, .lengths = {},
         .column = pq, .width = 2, .codebook = codebook(0), .rows_past_lengths = 4}},
       "Shard has 4 rows and an IVF model of no partitions"},
      {"rows past the last partition of a later shard",
       {{.dir = "s1", .metadata = flat_l2()}, {.dir = "s2", .metadata = flat_l2(), .rows_past_lengths = 1}},
       "Shard has more rows than declared lengths in partition window [0, 3)"},
      {"no flat column",
       {{.dir = "s", .metadata = flat_l2(), .column = "other"}},
       "FLAT column missing"},
      {"dimensions 4 and 8",
       {{.dir = "s1", .metadata = flat_l2()}, {.dir = "s2", .metadata = flat_l2(), .width = 8}},
       "Dimension mismatch across shards"},
      {"flat rows of doubles", {{.dir = "s", .metadata = flat_l2(), .doubles = true}},
       "Shard flat column holds Float64 vectors; flat storage holds Float32 or UInt8"},
      {"flat rows of floats then doubles",
       {{.dir = "s1", .metadata = flat_l2()}, {.dir = "s2", .metadata = flat_l2(), .doubles = true}},
       "Shard flat column holds Float64 vectors; flat storage holds Float32 or UInt8"},
      {"SQ without metadata", {{.dir = "s", .metadata = flat_l2(), .column = sq}}, "SQ metadata missing"},
      {"SQ with an empty storage list",
       {{.dir = "s", .metadata = {{"distance_type", "l2"}, {"storage_metadata", "[]"}}, .column = sq}},
       "SQ metadata missing in storage metadata"},
      {"SQ with a storage list that is no JSON",
       {{.dir = "s", .metadata = {{"distance_type", "l2"}, {"storage_metadata", "[1"}}, .column = sq}},
       "Failed to parse storage metadata: ..."},
      {"SQ then a shard of PQ metadata only",
       {{.dir = "s1", .metadata = {{"distance_type", "l2"}, {"torvo:sq", sq4}}, .column = sq},
        {.dir = "s2", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}}, .column = sq}},
       "SQ metadata missing"},
      {"SQ bounds apart",
       {{.dir = "s1", .metadata = {{"distance_type", "l2"}, {"torvo:sq", sq4}}, .column = sq},
        {.dir = "s2", .metadata = {{"distance_type", "l2"}, {"torvo:sq", sq_json(4, 0.0, 2.0)}}, .column = sq}},
       "SQ bounds mismatch across shards"},
      {"PQ without metadata", {{.dir = "s", .metadata = flat_l2(), .column = pq, .width = 2}}, "PQ metadata missing"},
      {"PQ of 2 and 4 sub-vectors",
       {{.dir = "s1", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}}, .column = pq, .width = 2, .codebook = codebook(0)},
        {.dir = "s2", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 4, 1)}}, .column = pq, .width = 4, .codebook = codebook(0)}},
       "Distributed PQ merge: structural mismatch across shards; first(dim=4, m=2, nbits=8), "
       "current(dim=4, m=4, nbits=8)"},
      {"HNSW PQ of 2 and 4 sub-vectors",
       {{.dir = "s1", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}}, .column = pq, .width = 2,
         .index_json = R"({"type":"IVF_HNSW_PQ","distance_type":"l2"})", .codebook = codebook(0)},
        {.dir = "s2", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 4, 1)}}, .column = pq, .width = 4, .codebook = codebook(0)}},
       "Distributed PQ merge (HNSW_PQ): structural mismatch across shards; first(dim=4, m=2, "
       "nbits=8), current(dim=4, m=4, nbits=8)"},
      {"PQ codebooks apart",
       {{.dir = "s1", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}}, .column = pq, .width = 2, .codebook = codebook(0)},
        {.dir = "s2", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}}, .column = pq, .width = 2, .codebook = codebook(0.5f)}},
       "PQ codebook content mismatch across shards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case keeps files of an earlier case, which uses the same directory
    // names, from being read or found in "out".
    auto store = io::ObjectStore::memory();
    auto merged = merge(*store, c.shards, "out");
    // An assertion rather than an expectation, because the lines below read the error, which
    // exists only if the merge failed.
    ASSERT_FALSE(merged.has_value());
    // A NotSupported error carries its text as its source.
    const std::string text = merged.error().message().empty() ? merged.error().to_string()
                                                              : merged.error().message();
    if (c.message.ends_with("...")) {
      // Drops the three dots and compares only as many characters as remain, so the JSON parser's
      // own wording after "Failed to parse storage metadata: " is left open.
      const std::string part = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(text.substr(0, part.size()), part);
    } else if (c.message.starts_with("...")) {
      EXPECT_NE(text.find(c.message.substr(3)), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
    // A failed lookup counts as the file being there, so the check passes only when the store
    // positively reports that no file was left.
    EXPECT_FALSE(store->exists(io::ObjectPath::from_lenient("out/auxiliary.idx")).value_or(true));
  }
}

TEST(ShardMergeTest, MergeSettingsReadUnsignedDecimals) {
  // The null pointer stands for an unset variable. 512 is the result of no well-formed entry, so
  // it shows that the fallback was taken. The last two entries are 2^64 - 1, which is still
  // accepted, and 2^64, which falls back instead of being clamped.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, 512}, {"", 512}, {"64", 64}, {"+64", 64}, {"0", 1}, {"+", 512}, {"++64", 512},
      {"-64", 512}, {"64 ", 512}, {" 64", 512}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 512}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_merge_setting(text, 512), want) << (text ? text : "unset");
  }
}

// Shards trained apart may hold one codebook up to rounding: codebooks equal, or no value apart
// by more than 1e-5, merge (NaN against NaN included), in every float width.
TEST(ShardMergeTest, PqShardsOfOneCodebookMergeUpToRounding) {
  const std::vector<float> base = testing::random_floats(256 * 4, 5);
  // Copies the base codebook and replaces one value, so two codebooks made with the same index
  // differ there and nowhere else.
  auto with = [&](size_t i, float v) {
    std::vector<float> values = base;
    values[i] = v;
    return values;
  };
  auto f32 = [](const std::vector<float>& v) { return testing::fsl32(v, 2); };
  auto f16 = [](const std::vector<float>& v) {
    // Narrowing to half floats rounds the values, but both sides of the case go through the same
    // rounding and stay equal.
    std::vector<linalg::f16> h;
    for (float x : v) h.push_back(linalg::f16::from_float(x));
    return fixed_size_list_from_values<linalg::f16>(h, 2).value();
  };
  auto f64 = [](const std::vector<float>& v) {
    return fixed_size_list_from_values<double>(std::vector<double>(v.begin(), v.end()), 2).value();
  };
  struct Case {
    std::string what;
    FslRef first, second;
  };
  // The gaps of 5e-6 are half the tolerance and survive storage: floats near 0.25 lie about 3e-8
  // apart. NaN needs a case of its own because it compares unequal even to itself, so a plain test
  // of equality or difference would refuse it.
  const std::vector<Case> cases = {
      {"half floats, equal", f16(base), f16(base)},
      {"floats 5e-6 apart", f32(with(3, 0.25f)), f32(with(3, 0.25f + 5e-6f))},
      {"floats, NaN in both", f32(with(7, NAN)), f32(with(7, NAN))},
      {"doubles 5e-6 apart", f64(with(3, 0.25f)), f64(with(3, 0.250005f))},
  };
  const std::string pq = std::string(layout::kPqCodeColumn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = io::ObjectStore::memory();
    // Both shards declare the same PQ structure, so the codebook's values are all that could set
    // them apart. The second starts its row ids at 100 to keep them distinct from 0 to 2 of the
    // first.
    std::vector<Shard> shards = {
        {.dir = "s1", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}},
         .column = pq, .width = 2, .codebook = c.first},
        {.dir = "s2", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}},
         .column = pq, .width = 2, .first_id = 100, .codebook = c.second}};
    auto merged = merge(*store, shards, "out");
    EXPECT_TRUE(merged.has_value()) << merged.error().to_string();
  }
  // 2e-5 apart is another codebook.
  auto store = io::ObjectStore::memory();
  // The same single value as above, now twice the tolerance apart, which pins the limit from the
  // other side: a merge that ignored small differences altogether would pass the cases above and
  // fail here.
  std::vector<Shard> apart = {
      {.dir = "s1", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}},
       .column = pq, .width = 2, .codebook = f32(with(3, 0.25f))},
      {.dir = "s2", .metadata = {{"distance_type", "l2"}, {"torvo:pq", pq_json(4, 2, 1)}},
       .column = pq, .width = 2, .codebook = f32(with(3, 0.25f + 2e-5f))}};
  auto refused = merge(*store, apart, "out");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "PQ codebook content mismatch across shards");
}

}  // namespace
}  // namespace torvo::index
