/*
 * Tests the legacy loaders against a file held in memory, so no real file of the older layout is
 * needed. The PQ tests build a quantizer, put its codebook record into the file's bytes and its
 * position into the metadata, and then load partitions through the public functions. The main
 * check is that a loaded partition scores like a storage built directly from the same rows. The
 * other tests cover damaged records, missing keys and the accepted text forms of the SQ metadata.
 */
#include "torvo/index/vector/legacy_storage.h"

#include <gtest/gtest.h>

#include <map>

#include "torvo/index/vector/test_util.h"
#include "torvo/io/object_store.h"

namespace torvo::index {
namespace {

using testing::distances_by_row_id;
using testing::fsl32;
using testing::random_floats;
using testing::rows_batch;

// A legacy file held in memory: its bytes in an in-memory store, its rows as one batch.
class FakeLegacyFile final : public LegacyFileReader {
 public:
  // The bytes serve reads at a position, such as the codebook record, and the rows serve
  // read_range(). The two are independent, so a test can damage one and leave the other intact.
  FakeLegacyFile(std::string bytes, arrow::Metadata metadata, arrow::RecordBatch rows)
      : metadata_(std::move(metadata)), rows_(std::move(rows)) {
    auto path = io::ObjectPath::from_lenient("legacy.idx");
    EXPECT_TRUE(store_->put(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    reader_ = store_->open_reader(path).value();
  }
  const arrow::Metadata& schema_metadata() const override { return metadata_; }
  io::RangeReader& object_reader() const override { return *reader_; }
  uint64_t num_rows() const override { return static_cast<uint64_t>(rows_.num_rows()); }
  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end) const override {
    // The order of the range is checked first, because end - start would wrap around for a
    // reversed range.
    if (end < start || end > static_cast<uint64_t>(rows_.num_rows())) {
      return fail(TorvoError::io("range past the file"));
    }
    return rows_.slice(static_cast<int64_t>(start), static_cast<int64_t>(end - start));
  }

 private:
  std::shared_ptr<io::ObjectStore> store_ = io::ObjectStore::memory();
  std::shared_ptr<io::RangeReader> reader_;
  arrow::Metadata metadata_;
  arrow::RecordBatch rows_;
};

// Puts the message's length in front of it as four bytes, lowest first. A message of 300 bytes
// (0x12C) starts with 2C 01 00 00.
std::string framed(const std::string& message) {
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + message;
}

// Trains a small quantizer on 300 vectors of dimension 8 and keeps their codes as the rows of the
// file. Both the data seed and the row ids are fixed, and the ids start at 500.
class LegacyPqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vectors_ = fsl32(random_floats(d_ * n_, 12), d_);
    PQBuildParams p;
    p.num_sub_vectors = 4;
    p.num_bits = 8;
    p.max_iters = 4;
    pq_ = p.build(*vectors_).value();
    rows_ = rows_batch("__pq_code", pq_.encode(*vectors_).value(), 500);
    ProductQuantizationMetadata m;
    m.codebook = pq_.codebook;
    // The codebook as a serialized tensor without a length prefix, which framed() adds when a test
    // builds the file.
    tensor_ = m.codebook_buffer().value();
  }
  // The codebook record after `junk` bytes, and "torvo:pq" pointing at it.
  FakeLegacyFile file(size_t junk, std::string record, std::optional<std::string> json) const {
    // Without JSON the key is left out entirely, which is different from a key with unreadable
    // text.
    arrow::Metadata md;
    if (json) md["torvo:pq"] = *json;
    return FakeLegacyFile(std::string(junk, 'x') + record, md, rows_);
  }
  // Metadata text that gives the codebook's position but not its values, so a test can point it at
  // the record or at a wrong place.
  std::string json_at(uint64_t position) const {
    ProductQuantizationMetadata m;
    m.codebook_position = position;
    m.nbits = 8;
    m.num_sub_vectors = 4;
    m.dimension = d_;
    return pq_metadata_json(m);
  }

  const size_t d_ = 8, n_ = 300;
  std::shared_ptr<const arrow::FixedSizeListArray> vectors_;
  ProductQuantizer pq_;
  arrow::RecordBatch rows_;
  std::string tensor_;
};

TEST_F(LegacyPqTest, PartitionsLoadAsTheirRowsScoreDirectly) {
  // Row-major codes in the file; a partition is a row range.
  auto f = file(13, framed(tensor_), json_at(13));
  // The record starts after 13 bytes of junk, so this succeeds only if the position from the JSON
  // is used.
  auto meta = load_pq_metadata(f);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  ASSERT_NE(meta->codebook, nullptr);
  // Just the total number of values is compared, since load_pq_partition() regroups the lists
  // before it uses them.
  EXPECT_EQ(meta->codebook->length() * meta->codebook->list_size(),
            pq_.codebook->length() * pq_.codebook->list_size());
  auto part = load_pq_partition(f, 100, 180, DistanceType::kL2, *meta, nullptr);
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  EXPECT_EQ((*part)->vector_count(), 80u);
  // Row 100 of the file is the first row of the partition, and ids start at 500, which gives 600.
  EXPECT_EQ((*part)->row_id_at(0), 600u);
  auto direct =
      ProductQuantizationStorage::try_from_batch(rows_.slice(100, 80), pq_, DistanceType::kL2)
          .value();
  const auto q = random_floats(d_, 3);
  EXPECT_EQ(distances_by_row_id(**part, q), distances_by_row_id(*direct, q));
}

// Damages the file in one way per case and checks the kind of error. A missing key or unreadable
// JSON is an index error, while a codebook record that cannot be read is an IO error.
TEST_F(LegacyPqTest, DamagedFilesAreErrors) {
  struct Case {
    std::string name;
    size_t junk;
    std::string record;
    std::optional<std::string> json;
    TorvoErrorKind kind;
    std::string message;  // a part of the error text
  };
  // The three bytes of 0xff are framed with a correct length, so the read succeeds and the
  // decoding fails: they are an unfinished varint. In the last case the length still claims the
  // full tensor, but only 36 bytes follow the prefix.
  const std::vector<Case> cases = {
      {"no key", 0, framed(tensor_), std::nullopt, TorvoErrorKind::kIndex,
       "Reading PQ storage: metadata key torvo:pq not found"},
      {"bad json", 0, framed(tensor_), "{\"nbits\":8", TorvoErrorKind::kIndex,
       "Failed to parse PQ metadata: {\"nbits\":8"},
      {"position past the end", 0, framed(tensor_), json_at(1 << 20), TorvoErrorKind::kIO, ""},
      {"not a tensor", 0, framed("\xff\xff\xff"), json_at(0), TorvoErrorKind::kIO, ""},
      {"cut short", 0, framed(tensor_).substr(0, 40), json_at(0), TorvoErrorKind::kIO, ""},
  };
  for (const Case& c : cases) {
    auto f = file(c.junk, c.record, c.json);
    auto meta = load_pq_metadata(f);
    ASSERT_FALSE(meta.has_value()) << c.name;
    EXPECT_EQ(meta.error().kind(), c.kind) << c.name << ": " << meta.error().to_string();
    EXPECT_NE(meta.error().to_string().find(c.message), std::string::npos) << c.name;
  }
  auto f = file(0, framed(tensor_), json_at(0));
  // Parsing the JSON directly skips the step that reads the codebook, which gives the partition
  // loader metadata it must refuse.
  ProductQuantizationMetadata no_codebook = *parse_pq_metadata(json_at(0));
  auto part = load_pq_partition(f, 0, 10, DistanceType::kL2, no_codebook, nullptr);
  ASSERT_FALSE(part.has_value());
  EXPECT_NE(part.error().to_string().find("Codebook not found in PQ metadata"), std::string::npos);
}

TEST(LegacySqTest, MetadataRoundTripsAndPartitionsLoad) {
  const size_t d = 6, n = 40;
  auto vectors = fsl32(random_floats(d * n, 5), d);
  auto sq = ScalarQuantizer::build(*vectors, 8).value();
  const std::string text = sq_metadata_json(sq);
  auto back = parse_sq_metadata(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->dim, sq.dim);
  EXPECT_EQ(back->num_bits, sq.num_bits);
  // The bounds are compared exactly, because any drift would change the scale by which stored
  // codes are read.
  EXPECT_EQ(back->lo, sq.lo);  // shortest form reads back exactly
  EXPECT_EQ(back->hi, sq.hi);

  auto rows = rows_batch("__sq_code", sq.transform(*vectors).value(), 500);
  FakeLegacyFile f("", {{"torvo:sq", text}}, rows);
  auto meta = load_sq_metadata(f);
  ASSERT_TRUE(meta.has_value());
  // Rows 10 to 29 make 20 rows, matching slice(10, 20) below, whose second argument is a length
  // and not an end.
  auto part = load_sq_partition(f, 10, 30, DistanceType::kL2, *meta, nullptr);
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  auto direct =
      ScalarQuantizationStorage::try_from_batches({rows.slice(10, 20)}, sq, DistanceType::kL2)
          .value();
  const auto q = random_floats(d, 9);
  EXPECT_EQ(distances_by_row_id(**part, q), distances_by_row_id(*direct, q));

  // The file has 40 rows, so a range ending at 50 is refused by the reader, and the loader passes
  // that error on.
  EXPECT_FALSE(load_sq_partition(f, 30, 50, DistanceType::kL2, *meta, nullptr).has_value());
  auto missing = load_sq_metadata(FakeLegacyFile("", {}, rows));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(
      missing.error().to_string().find("Reading SQ metadata: metadata key torvo:sq not found"),
      std::string::npos);
}

TEST(LegacySqTest, StoredTextForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted forms allow another key order, extra spaces, an unknown key, whole numbers as
  // bounds and a plain array in field order. The refused ones lack num_bits, give a num_bits that
  // is too large, have null as a bound, repeat a key, or have text after the closing brace.
  for (const Case& c : {
           Case{R"({"dim":128,"num_bits":8,"bounds":{"start":-1.5,"end":2.0}})", true},
           Case{R"( {"bounds":{"end":2,"start":-1.5},"extra":[1],"num_bits":8,"dim":128} )", true},
           Case{R"([128,8,[-1.5,2.0]])", true},
           Case{R"({"dim":128,"bounds":{"start":-1.5,"end":2.0}})", false},
           Case{R"({"dim":128,"num_bits":70000,"bounds":{"start":-1.5,"end":2.0}})", false},
           Case{R"({"dim":128,"num_bits":8,"bounds":{"start":null,"end":2.0}})", false},
           Case{R"({"dim":128,"num_bits":8,"num_bits":8,"bounds":{"start":0,"end":2}})", false},
           Case{R"({"dim":128,"num_bits":8,"bounds":{"start":-1.5,"end":2.0}} x)", false},
       }) {
    auto q = parse_sq_metadata(c.text);
    ASSERT_EQ(q.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(q->dim, 128u);
      EXPECT_EQ(q->lo, -1.5);
      EXPECT_EQ(q->hi, 2.0);
    } else {
      // The error repeats the whole input text, so a bad entry can be identified from the message.
      EXPECT_NE(q.error().to_string().find("Failed to parse index metadata: " + c.text),
                std::string::npos)
          << q.error().to_string();
    }
  }
  ScalarQuantizer q{.dim = 128, .num_bits = 8, .lo = -1.5, .hi = 2.0};
  // The exact text is fixed here, including the key order and the ".0" that keeps a whole number
  // written as a float.
  EXPECT_EQ(sq_metadata_json(q), R"({"dim":128,"num_bits":8,"bounds":{"start":-1.5,"end":2.0}})");
  // A non-finite bound is written as null and does not read back.
  q.hi = INFINITY;
  EXPECT_FALSE(parse_sq_metadata(sq_metadata_json(q)).has_value());
}

}  // namespace
}  // namespace torvo::index
