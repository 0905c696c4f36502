// Reading the description of an index file of the older layout: the Index message's bytes, the
// stage-list rules, and files whose tail or message is damaged.
#include "torvo/index/vector/legacy/description.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/arrow/test_util.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_values.h"
#include "torvo/io/object_store.h"

namespace torvo::index::legacy {
namespace {

using Stage = pb::VectorIndexStage;

// Cuts the values into rows of the given width: {0, 0, 4, 4} with width 2 gives a tensor of shape
// [2, 2].
pb::Tensor tensor_of(const std::vector<float>& values, int32_t row) {
  return tensor_from_fsl(*fixed_size_list_from_values<float>(values, row).value()).value();
}

// One bit per code means two centroids, and one sub-vector over dimension 2 means two values each,
// hence the four floats of the codebook.
Stage pq_stage(uint32_t dim = 2) {
  Stage s;
  auto* pq = s.mutable_pq();
  pq->set_num_bits(1);
  pq->set_num_sub_vectors(1);
  pq->set_dimension(dim);
  *pq->mutable_codebook_tensor() = tensor_of({0, 0, 1, 1}, 2);
  return s;
}

// Offsets are left out on purpose of the checks below: the model read from this stage has to work
// them out from the lengths 3 and 5.
Stage ivf_stage() {
  Stage s;
  auto* ivf = s.mutable_ivf();
  ivf->add_lengths(3);
  ivf->add_lengths(5);
  *ivf->mutable_centroids_tensor() = tensor_of({0, 0, 4, 4}, 2);
  return s;
}

Stage transform_stage() {
  Stage s;
  s.mutable_transform()->set_position(7);
  return s;
}

// Stages keep the order given, outermost first, because the tests of the stage rules depend on it.
// The metric can be replaced, even by a number outside the enum.
pb::Index index_of(std::vector<Stage> stages, pb::MetricType metric = pb::L2) {
  pb::Index index;
  index.set_name("vec_idx");
  index.add_columns("vec");
  index.set_dataset_version(3);
  auto* vi = index.mutable_vector_index();
  vi->set_spec_version(1);
  vi->set_dimension(2);
  vi->set_metric_type(metric);
  for (auto& s : stages) *vi->add_stages() = std::move(s);
  return index;
}

std::vector<uint8_t> serialized(const google::protobuf::MessageLite& m) {
  std::string bytes = m.SerializeAsString();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A file of `lead` bytes, the framed message, and the footer: position, version 0.1, "TORV".
std::vector<uint8_t> file_of(const pb::Index& index, size_t lead) {
  // The filler is not zero, so reading the length from a wrong place inside it would not look like
  // an empty message.
  std::vector<uint8_t> out(lead, 0xAB);
  // The position is that of the length prefix, not of the first message byte four bytes later.
  const uint64_t position = out.size();
  const auto message = serialized(index);
  const uint32_t n = static_cast<uint32_t>(message.size());
  // The length is written low byte first, so a message of 300 bytes starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), message.begin(), message.end());
  // The position takes 8 bytes, the version 4 and the magic 4, which puts the start of the
  // position 16 bytes before the end of the file.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(position >> (8 * i)));
  for (uint8_t b : {0, 0, 1, 0}) out.push_back(b);
  for (char c : std::string("TORV")) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Pins the bytes themselves: a round trip through the same schema would still pass if a field were
// renumbered, although existing files could no longer be read.
TEST(LegacyIndexDescriptionTest, TheIndexMessageHasItsFieldNumbersAndWireForms) {
  pb::Index index;
  index.set_name("ab");
  index.add_columns("v");
  index.set_dataset_version(3);
  auto* vi = index.mutable_vector_index();
  vi->set_spec_version(1);
  vi->set_dimension(2);
  vi->set_metric_type(pb::COSINE);
  vi->add_stages()->mutable_pq()->set_num_bits(8);
  // A tag is the field number times 8 plus the wire type, so 0x2A is field 5 with a length in
  // front. Its length of 12 is 2 for spec_version, 2 for dimension, 6 for the stage and 2 for
  // metric_type.
  const std::vector<uint8_t> want = {
      0x0A, 2, 'a', 'b',      // 1 name
      0x12, 1, 'v',           // 2 columns
      0x18, 3,                // 3 dataset_version
      0x2A, 12,               // 5 vector_index
      0x08, 1,                //   1 spec_version
      0x10, 2,                //   2 dimension
      0x1A, 4, 0x1A, 2, 0x08, 8,  // 3 stages: 3 pq: 1 num_bits
      0x20, 1,                //   4 metric_type
  };
  EXPECT_EQ(serialized(index), want);
}

// Each row is a stage list with the start of the error it must give, or an empty error and whether
// an IVF is expected.
TEST(LegacyIndexDescriptionTest, StageListsBuildThePqIndexAloneOrWrappedInIvf) {
  struct Case {
    std::string what;
    std::vector<Stage> stages;
    std::string error;  // empty: opens
    bool ivf = false;
  };
  const std::vector<Case> cases = {
      {"transform, ivf, pq", {transform_stage(), ivf_stage(), pq_stage()}, "", true},
      {"pq alone", {pq_stage()}, "", false},
      {"flat and empty stages skipped", {Stage(), ivf_stage(), [] {
                                           Stage s;
                                           s.mutable_flat();
                                           return s;
                                         }(),
                                         pq_stage()},
       "", true},
      {"pq before ivf", {pq_stage(), ivf_stage()}, "Invalid vector index stages: [", false},
      {"ivf with nothing after it", {ivf_stage()}, "Invalid vector index stages: [", false},
      {"a transform last", {pq_stage(), transform_stage()}, "Invalid vector index stages: [",
       false},
      {"two pq stages", {pq_stage(), pq_stage()}, "Invalid vector index stages: [", false},
      {"no stages", {}, "Invalid index stages: []", false},
      {"diskann", {[] {
                     Stage s;
                     s.mutable_diskann()->set_r(4);
                     return s;
                   }(),
                   ivf_stage(), pq_stage()},
       "DiskANN support is removed from Torvo.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto described = describe_legacy_index(index_of(c.stages));
    if (!c.error.empty()) {
      ASSERT_FALSE(described.has_value());
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check; the rendered stages that follow are left open.
      EXPECT_EQ(described.error().message().rfind(c.error, 0), 0u) << described.error().message();
      continue;
    }
    ASSERT_OK(described);
    EXPECT_EQ(described->name, "vec_idx");
    EXPECT_EQ(described->columns, std::vector<std::string>{"vec"});
    EXPECT_EQ(described->dimension, 2u);
    EXPECT_EQ(described->pq.num_bits, 1u);
    // The codebook is two rows of two floats, and list_values sees them as four in a row.
    EXPECT_EQ(list_values<float>(*described->pq.codebook).size(), 4u);
    ASSERT_EQ(described->ivf.has_value(), c.ivf);
    if (c.ivf) {
      EXPECT_EQ(described->ivf->lengths, (std::vector<uint32_t>{3, 5}));
      // The first partition starts at 0 and the second at 0 + 3.
      EXPECT_EQ(described->ivf->offsets, (std::vector<uint64_t>{0, 3}));  // running sums
      EXPECT_FALSE(described->ivf->loss.has_value());  // absent, not 0.0
    }
  }
  // The message quotes the stages as they render.
  auto pq_first = describe_legacy_index(index_of({pq_stage(), ivf_stage()}));
  ASSERT_FALSE(pq_first.has_value());
  // The PQ stage is rendered first here, so the IVF text is looked for inside the message. It
  // stops at the start of the tensor data, which would be the raw bytes of the floats.
  EXPECT_NE(pq_first.error().message().find(
                "VectorIndexStage { stage: Some(Ivf(Ivf { centroids: [], offsets: [], "
                "lengths: [3, 5], centroids_tensor: Some(Tensor { data_type: Float32, shape: "
                "[2, 2], data: ["),
            std::string::npos)
      << pq_first.error().message();
}

TEST(LegacyIndexDescriptionTest, MetricsImplementationAndTheOlderListForms) {
  // The description casts the metric by number, so these pairs fail if either enum is renumbered.
  for (auto [metric, dt] : {std::pair{pb::L2, linalg::DistanceType::kL2},
                            std::pair{pb::COSINE, linalg::DistanceType::kCosine},
                            std::pair{pb::DOT, linalg::DistanceType::kDot},
                            std::pair{pb::HAMMING, linalg::DistanceType::kHamming}}) {
    ASSERT_OK_AND_ASSIGN(auto d, describe_legacy_index(index_of({pq_stage()}, metric)));
    EXPECT_EQ(d.distance_type, dt);
  }
  // The nearest values on either side of the accepted range 0 to 3. The error must quote the
  // number, sign included.
  for (int metric : {4, -1}) {
    auto out_of_range =
        describe_legacy_index(index_of({pq_stage()}, static_cast<pb::MetricType>(metric)));
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(out_of_range.error().to_string().find("unknown enumeration value " +
                                                    std::to_string(metric)),
              std::string::npos)
        << out_of_range.error().to_string();
  }
  // Only a name is set, so has_vector_index is false; this is reported as an internal error,
  // unlike the bad metric above.
  pb::Index bare;
  bare.set_name("x");
  auto missing = describe_legacy_index(bare);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(missing.error().to_string().find("Index proto was missing implementation field"),
            std::string::npos)
      << missing.error().to_string();

  // A codebook tensor wins over the older float list; the older list reads as rows of the
  // dimension.
  Stage both = pq_stage();
  // The list holds nines and the tensor starts with 0, so the first value tells which of the two
  // was read.
  for (float x : {9.0f, 9.0f}) both.mutable_pq()->add_codebook(x);
  ASSERT_OK_AND_ASSIGN(auto tensor_wins, describe_legacy_index(index_of({both})));
  EXPECT_EQ(list_values<float>(*tensor_wins.pq.codebook)[0], 0.0f);
  Stage older = pq_stage();
  // Without the tensor, pq_stage falls back to the float list.
  older.mutable_pq()->clear_codebook_tensor();
  for (float x : {1, 2, 3, 4, 5, 6}) older.mutable_pq()->add_codebook(x);
  ASSERT_OK_AND_ASSIGN(auto rows, describe_legacy_index(index_of({older})));
  // Six floats at dimension 2 make three rows.
  EXPECT_EQ(rows.pq.codebook->length(), 3);
  // Floats that do not fill rows of the dimension are the list builder's Arrow error.
  older.mutable_pq()->add_codebook(7);
  // Seven floats leave one over at dimension 2.
  auto ragged = describe_legacy_index(index_of({older}));
  ASSERT_FALSE(ragged.has_value());
  EXPECT_EQ(ragged.error().kind(), TorvoErrorKind::kArrow) << ragged.error().to_string();

  // A centroid tensor wins over the older centroid list.
  Stage ivf = ivf_stage();
  // The third value is 4 in the tensor and 7 in the list, so it shows which one was used.
  for (float x : {7, 7, 7, 7}) ivf.mutable_ivf()->add_centroids(x);
  // The loss is set explicitly to zero and must come back as present, whereas a stage that never
  // sets it gives an empty optional.
  ivf.mutable_ivf()->set_loss(0.0);
  ASSERT_OK_AND_ASSIGN(auto with_ivf, describe_legacy_index(index_of({ivf, pq_stage()})));
  EXPECT_EQ(list_values<float>(*with_ivf.ivf->centroids)[2], 4.0f);
  EXPECT_EQ(with_ivf.ivf->loss, std::optional<double>(0.0));
}

TEST(LegacyIndexDescriptionTest, UnknownFieldsAreSkippedAndUnpackedValuesReadAsPacked) {
  // A stage: 3 pq { 2 num_sub_vectors: 1 }, then a field 6 the stage does not define.
  const std::vector<uint8_t> stage_bytes = {0x1A, 0x02, 0x10, 0x01, 0x30, 0x05};
  Stage stage;
  // The last two bytes are tag 0x30, field 6 as a varint, and the value 5. The parser must step
  // over them and still find the PQ stage.
  ASSERT_TRUE(stage.ParseFromArray(stage_bytes.data(), static_cast<int>(stage_bytes.size())));
  EXPECT_EQ(stage.stage_case(), Stage::kPq);
  EXPECT_EQ(stage.pq().num_sub_vectors(), 1u);

  // Centroids 1.5 and -2 as two single 32-bit fields, lengths [1] as one varint.
  std::vector<uint8_t> single = {0x0D, 0, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0x18, 0x01};
  const float a = 1.5f, b = -2.0f;
  // The values start right behind their tags, at bytes 1 and 6.
  std::memcpy(&single[1], &a, 4);
  std::memcpy(&single[6], &b, 4);
  pb::Ivf one_by_one, packed;
  ASSERT_TRUE(one_by_one.ParseFromArray(single.data(), static_cast<int>(single.size())));
  packed.add_centroids(a);
  packed.add_centroids(b);
  packed.add_lengths(1);
  ASSERT_OK_AND_ASSIGN(auto m1, IvfModel::from_pb(one_by_one));
  ASSERT_OK_AND_ASSIGN(auto m2, IvfModel::from_pb(packed));
  EXPECT_TRUE(m1.centroids->equals(*m2.centroids));
  // No dimension is passed to from_pb, so the row width comes from the message itself: two floats
  // over one length make a single row of 2.
  EXPECT_EQ(m1.centroids->list_size(), 2);
}

TEST(LegacyIndexDescriptionTest, TheMessageIsFoundFromTheFooterInMemoryAndThroughAReader) {
  const pb::Index index = index_of({transform_stage(), ivf_stage(), pq_stage()}, pb::DOT);
  auto store = io::ObjectStore::memory();
  // Inside the last block, and far before it (a second read).
  for (size_t lead : {size_t{0}, size_t{100}, size_t{20000}}) {
    SCOPED_TRACE(lead);
    // The position equals lead, so the first case also shows that position 0 is valid. In each
    // case the message lies directly before the footer.
    const auto file = file_of(index, lead);
    ASSERT_OK_AND_ASSIGN(auto decoded, decode_legacy_index(file));
    // The messages are compared by their serialized bytes, which covers the fields of every stage
    // at once.
    EXPECT_EQ(decoded.SerializeAsString(), index.SerializeAsString());
    const auto path = io::ObjectPath::parse("idx/index.idx").value();
    ASSERT_OK(store->put(path, file));
    ASSERT_OK_AND_ASSIGN(auto reader, store->open_reader(path));
    // The reader path must give the same message as the in-memory path above.
    ASSERT_OK_AND_ASSIGN(auto read, read_legacy_index(*reader));
    EXPECT_EQ(read.SerializeAsString(), index.SerializeAsString());
  }
}

TEST(LegacyIndexDescriptionTest, DamagedFilesFailAsIoErrors) {
  // With 10 bytes of lead, the length prefix takes bytes 10 to 13, the message starts at 14 and
  // the footer is the last 16 bytes. The edits below rely on these places.
  const auto good = file_of(index_of({pq_stage()}), 10);
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Twelve bytes keep the magic but cut off the first half of the position.
  cases.push_back({"shorter than a footer", std::vector<uint8_t>(good.end() - 12, good.end())});
  {
    auto past = good;
    // These are the lowest and highest bytes of the position, which turns 10 into
    // 0x7F000000000000FF.
    past[past.size() - 16] = 0xFF;  // position far past the end
    past[past.size() - 9] = 0x7F;
    cases.push_back({"position past the end", past});
  }
  {
    auto long_prefix = good;
    // The two low bytes of the length now give at least 65535, far more than this small file
    // holds.
    long_prefix[10] = 0xFF;  // the length runs past the file
    long_prefix[11] = 0xFF;
    cases.push_back({"length past the end", long_prefix});
  }
  {
    auto garbage = good;
    // The prefix and footer stay intact, so the message is found at its right length and the
    // failure comes from decoding it.
    for (size_t i = 14; i < garbage.size() - 16; ++i) garbage[i] = 0xFF;
    cases.push_back({"a message that does not decode", garbage});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_legacy_index(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), TorvoErrorKind::kIO) << decoded.error().to_string();
  }
}

// Differs from the small stages above so that the writer's fields can be told apart: the index has
// dimension 4, the quantizer 6, and its codebook rows are 6 / 2 = 3 wide.
LegacyIvfPqMetadata ivf_pq_metadata() {
  LegacyIvfPqMetadata m;
  m.name = "vec_idx";
  m.column = "vec";
  m.dataset_version = 9;
  m.dimension = 4;
  m.distance_type = linalg::DistanceType::kCosine;
  m.ivf.centroids = fixed_size_list_from_values<float>({0, 0, 0, 0, 1, 1, 1, 1}, 4).value();
  // Running sums of the lengths would give 0 and 3. The 30 shows after a round trip that stored
  // offsets are kept and not worked out anew.
  m.ivf.offsets = {0, 30};
  m.ivf.lengths = {3, 5};
  m.num_bits = 8;
  m.num_sub_vectors = 2;
  m.pq_dimension = 6;  // the quantizer's own, told apart from the index's
  std::vector<float> codebook(256 * 3);
  // Rising values make a swapped or shifted codebook entry show up in the comparison.
  for (size_t i = 0; i < codebook.size(); ++i) codebook[i] = static_cast<float>(i);
  m.codebook = fixed_size_list_from_values<float>(codebook, 3).value();
  return m;
}

TEST(LegacyIndexDescriptionTest, AnIvfPqDescriptionIsWrittenInItsStageOrderAndReadsBack) {
  // With no transforms the IVF is stage 0, with two it is stage 2; the PQ follows it in both
  // cases.
  for (size_t transforms : {0u, 2u}) {
    SCOPED_TRACE(transforms);
    auto m = ivf_pq_metadata();
    for (size_t i = 0; i < transforms; ++i) {
      pb::Transform t;
      // Positions 100 and 101 tell the transforms apart, so a changed order would be noticed.
      t.set_position(100 + i);
      t.add_shape(4);
      t.add_shape(4);
      m.transforms.push_back(t);
    }
    ASSERT_OK_AND_ASSIGN(auto message, legacy_ivf_pq_index_message(m));
    ASSERT_OK_AND_ASSIGN(auto again, legacy_ivf_pq_index_message(m));
    // Building twice from the same metadata must give the same bytes.
    EXPECT_EQ(message.SerializeAsString(), again.SerializeAsString());
    const auto& vi = message.vector_index();
    ASSERT_EQ(vi.stages_size(), static_cast<int>(transforms + 2));
    for (size_t i = 0; i < transforms; ++i) {
      EXPECT_EQ(vi.stages(static_cast<int>(i)).transform().position(), 100 + i);
    }
    EXPECT_TRUE(vi.stages(static_cast<int>(transforms)).has_ivf());
    const auto& pq = vi.stages(static_cast<int>(transforms) + 1).pq();
    // The writer fills the tensor and leaves the older float list empty.
    EXPECT_EQ(pq.codebook_size(), 0);
    EXPECT_EQ(pq.codebook_tensor().data_type(), pb::Tensor::FLOAT32);
    EXPECT_EQ(std::vector<uint32_t>(pq.codebook_tensor().shape().begin(),
                                    pq.codebook_tensor().shape().end()),
              (std::vector<uint32_t>{256, 3}));
    EXPECT_EQ(vi.spec_version(), 1u);
    EXPECT_EQ(message.columns_size(), 1);

    ASSERT_OK_AND_ASSIGN(auto d, describe_legacy_index(message));
    EXPECT_EQ(d.name, "vec_idx");
    EXPECT_EQ(d.dataset_version, 9u);
    EXPECT_EQ(d.dimension, 4u);
    // The quantizer's dimension must not be replaced by the index's 4.
    EXPECT_EQ(d.pq.dimension, 6u);
    EXPECT_EQ(d.pq.num_sub_vectors, 2u);
    EXPECT_EQ(d.distance_type, linalg::DistanceType::kCosine);
    ASSERT_TRUE(d.ivf.has_value());
    EXPECT_EQ(d.ivf->offsets, m.ivf.offsets);
    EXPECT_EQ(d.ivf->lengths, m.ivf.lengths);
    EXPECT_TRUE(d.ivf->centroids->equals(*m.ivf.centroids));
    EXPECT_TRUE(d.pq.codebook->equals(*m.codebook));
  }

  // L2 and index type 0 are defaults, so neither appears in the bytes; cosine does (0x20 1).
  auto l2 = ivf_pq_metadata();
  l2.distance_type = linalg::DistanceType::kL2;
  l2.ivf.centroids = nullptr;  // no centroids: no tensor, no failure
  ASSERT_OK_AND_ASSIGN(auto plain, legacy_ivf_pq_index_message(l2));
  EXPECT_FALSE(plain.vector_index().stages(0).ivf().has_centroids_tensor());
  const std::string bytes = plain.SerializeAsString();
  // The explicit length of 2 is needed because the pattern contains a zero byte; as a plain C
  // string it would end after 0x20.
  EXPECT_EQ(bytes.find("\x20\x00", 0, 2), std::string::npos);
  // One tag byte, one length byte and the seven letters of the name make nine.
  EXPECT_EQ(bytes.substr(0, 9), std::string("\x0A\x07vec_idx", 9));

  auto int8 = ivf_pq_metadata();
  // The centroids are still floats and convert without trouble, so the refusal comes from the int8
  // codebook, here two rows of 3.
  int8.codebook = arrow::FixedSizeListArray::make(
                      arrow::Field("item", arrow::DataType::int8(), true), 3,
                      arrow::Int8Array::from_values(std::vector<int8_t>(6, 1)), 2, std::nullopt)
                      .value();
  auto refused = legacy_ivf_pq_index_message(int8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("pb tensor type not supported: ", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace torvo::index::legacy
