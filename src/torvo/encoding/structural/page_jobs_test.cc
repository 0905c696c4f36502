// Leaf pages are encoded on the CPU pool: the encoders hand back jobs at once, and the pages
// come back in the order the jobs were handed out, the same as when nothing waits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/arrow/json_array.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/encoding/structural/field_encoders.h"
#include "torvo/encoding/testing/pool_hold.h"

namespace torvo::encoding {
namespace {

using arrow::DataType;

using testing::PoolHold;

std::string bytes_of(const arrow::Buffer& b) {
  return {reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.size())};
}

DataType peak_type() {
  return DataType::struct_({arrow::Field("mz", DataType::float64(), true),
                            arrow::Field("note", DataType::utf8(), true)});
}

// Batch `b` of `rows` peaks; every fifth note is null.
arrow::ArrayRef peaks(int b, int rows) {
  std::string json = "[";
  for (int r = 0; r < rows; ++r) {
    const int v = b * rows + r;
    json += fmt::format("{}{{\"mz\": {}, \"note\": {}}}", r ? "," : "", 100.0 + v * 0.25,
                        v % 5 == 0 ? "null" : fmt::format("\"scan={}\"", v % 37));
  }
  return arrow::testing::json_array(peak_type(), json + "]");
}

// Jobs of `batches` batches through a fresh encoder that makes a page of every call.
std::vector<PageJob> encode_all(int batches, int rows, TorvoFileVersion version) {
  auto field = Field::try_from_arrow(arrow::Field("peaks", peak_type(), true));
  EXPECT_TRUE(field.has_value());
  ColumnIndexCounter counter;
  EncoderOptions options;
  options.column_cache_bytes = 1;
  auto encoder = make_structural_field_encoder(*field, version, counter, options);
  EXPECT_TRUE(encoder.has_value()) << encoder.error().to_string();
  std::vector<PageJob> jobs;
  OutOfLineBuffers external(0);
  for (int b = 0; b < batches; ++b) {
    auto more = (*encoder)->maybe_encode(peaks(b, rows), external);
    EXPECT_TRUE(more.has_value()) << more.error().to_string();
    EXPECT_EQ(more->size(), 2u) << "one page per leaf column";
    for (auto& j : *more) jobs.push_back(std::move(j));
  }
  auto rest = (*encoder)->flush(external);
  EXPECT_TRUE(rest.has_value() && rest->empty());
  EXPECT_TRUE(external.buffers().empty());
  return jobs;
}

TEST(PageJobs, LeafPagesEncodeOnThePoolAndComeBackInOrder) {
  constexpr int kBatches = 6, kRows = 300;
  for (TorvoFileVersion version : {TorvoFileVersion::kV2_1, TorvoFileVersion::kV2_2}) {
    SCOPED_TRACE(std::string(to_string(version)));
    // The same pages encoded one at a time: each job is waited on as soon as it is made.
    std::vector<EncodedPage> expected;
    for (auto& job : encode_all(kBatches, kRows, version)) {
      auto page = std::move(job).wait();
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      expected.push_back(std::move(*page));
    }

    PoolHold hold;
    std::vector<PageJob> jobs = encode_all(kBatches, kRows, version);
    ASSERT_EQ(jobs.size(), expected.size());
    for (const auto& job : jobs) {
      EXPECT_FALSE(job.ready()) << "the page was encoded on the caller's thread";
    }
    hold.release();
    auto pages = wait_all(std::move(jobs));
    ASSERT_TRUE(pages.has_value()) << pages.error().to_string();

    ASSERT_EQ(pages->size(), static_cast<size_t>(2 * kBatches));
    for (size_t i = 0; i < pages->size(); ++i) {
      SCOPED_TRACE(i);
      const EncodedPage& got = (*pages)[i];
      const EncodedPage& want = expected[i];
      EXPECT_EQ(got.column_idx, i % 2);
      EXPECT_EQ(got.row_number, (i / 2) * kRows);
      EXPECT_EQ(got.num_rows, static_cast<uint64_t>(kRows));
      ASSERT_NE(got.layout, nullptr);
      EXPECT_EQ(got.layout->SerializeAsString(), want.layout->SerializeAsString());
      ASSERT_EQ(got.data.size(), want.data.size());
      for (size_t b = 0; b < got.data.size(); ++b) {
        EXPECT_EQ(bytes_of(*got.data[b]), bytes_of(*want.data[b])) << "buffer " << b;
      }
    }
  }
}

TEST(PageJobs, AWaiterOnAFullPoolEncodesThePagesItself) {
  // Every pool thread is taken, as when writers run on the pool: waiting must not hang.
  PoolHold hold;
  std::vector<PageJob> jobs = encode_all(3, 50, TorvoFileVersion::kV2_2);
  auto pages = wait_all(std::move(jobs));
  ASSERT_TRUE(pages.has_value()) << pages.error().to_string();
  ASSERT_EQ(pages->size(), 6u);
  EXPECT_EQ(pages->back().row_number, 100u);
  EXPECT_EQ(pages->back().column_idx, 1u);
}

TEST(PageJobs, AnEncodingErrorComesOutOfItsJobAndTheOthersStillFinish) {
  // A layout setting no page can follow fails inside the job, not in maybe_encode.
  auto schema =
      arrow::Schema::make({arrow::Field("good", DataType::int64(), true),
                           arrow::Field("bad", DataType::int64(), true,
                                        {{"torvo-encoding:structural-encoding", "bogus"}})});
  ColumnIndexCounter counter;
  EncoderOptions options;
  options.column_cache_bytes = 1;
  std::vector<std::unique_ptr<FieldEncoder>> encoders;
  for (int i = 0; i < 2; ++i) {
    auto field = Field::try_from_arrow(schema->field(i));
    ASSERT_TRUE(field.has_value());
    auto e = make_structural_field_encoder(*field, TorvoFileVersion::kV2_1, counter, options);
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    encoders.push_back(std::move(*e));
  }
  const auto values = arrow::testing::json_array(DataType::int64(), "[1, null, 3]");
  OutOfLineBuffers external(0);
  auto good = encoders[0]->maybe_encode(values, external);
  auto bad = encoders[1]->maybe_encode(values, external);
  ASSERT_TRUE(good.has_value() && bad.has_value()) << "the setting is read by the job";
  ASSERT_EQ(good->size(), 1u);
  ASSERT_EQ(bad->size(), 1u);

  std::vector<PageJob> both;
  both.push_back(std::move((*bad)[0]));
  both.push_back(std::move((*good)[0]));
  auto pages = wait_all(std::move(both));
  ASSERT_FALSE(pages.has_value());
  EXPECT_EQ(pages.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(pages.error().to_string().find("Cannot determine structural encoding for field bad"),
            std::string::npos)
      << pages.error().to_string();

  // A column's later pages are not held up by another column's failure.
  auto again = encoders[0]->maybe_encode(values, external);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  auto page = std::move((*again)[0]).wait();
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->row_number, 3u);
}

}  // namespace
}  // namespace torvo::encoding
