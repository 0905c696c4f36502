// Real files read into the store's record batches survive an IPC round trip unchanged:
// schemas (with their metadata) and every value, through the stream and file formats.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevrilon/core/batches.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/ms/reader.h"
#include "kevrilon/ms/run.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "kevrilon/testing/mzml_data.h"

namespace kevrilon::ms {
namespace {

// One list per table. A list stays empty when the file has no rows for that table, and the round
// trip then covers a schema with no batches.
struct TableBatches {
  std::vector<arrow::RecordBatch> spectra;
  std::vector<arrow::RecordBatch> chromatograms;
  std::vector<arrow::RecordBatch> runs;
};

// Returns a value, so it cannot use ASSERT macros, which return void. It records failures with
// EXPECT and carries on with what was read.
TableBatches read_batches(const std::string& path) {
  TableBatches out;
  auto reader = MzmlReader::open(path);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  if (!reader) return out;
  std::vector<SpectrumRow> rows;
  uint32_t ms1 = 0, ms2 = 0;
  // ASSERT is allowed here because the lambda returns void, but a failure leaves only the lambda,
  // not read_batches.
  auto flush = [&] {
    auto batch = spectra_batch(rows);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    out.spectra.push_back(std::move(*batch));
    rows.clear();
  };
  uint32_t count = 0;
  for (;;) {
    auto next = reader->next_spectrum();
    EXPECT_TRUE(next.has_value()) << next.error().to_string();
    // Stops both at the end of the spectra and on a read error; the EXPECT above has already
    // reported the latter.
    if (!next || !next->has_value()) break;
    ++count;
    // Each comparison adds 0 or 1. Spectra of other levels count only towards `count`.
    ms1 += (*next)->ms_level == 1;
    ms2 += (*next)->ms_level == 2;
    rows.push_back(std::move(**next));
    // A file of 150 spectra would give batches of 64, 64 and 22, while one of 48 gives a single
    // batch from the flush after the loop.
    if (rows.size() == 64) flush();  // several batches per file
  }
  if (!rows.empty()) flush();
  auto chroms = reader->chromatograms();
  EXPECT_TRUE(chroms.has_value()) << chroms.error().to_string();
  if (chroms && !chroms->empty()) {
    auto batch = chromatograms_batch(*chroms);
    EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
    if (batch) out.chromatograms.push_back(std::move(*batch));
  }
  // The run row is completed last because its spectrum totals are known only once the loop has
  // ended.
  auto run = finish_run_row(reader->run_row(), reader->skeleton(), count, ms1, ms2);
  EXPECT_TRUE(run.has_value()) << run.error().to_string();
  if (run) {
    auto batch = run_batch(*run);
    EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
    if (batch) out.runs.push_back(std::move(*batch));
  }
  return out;
}

// Writes the same batches with and without compression and compares schema and values after each
// read. A failed ASSERT ends only this call, so the caller goes on to the next table.
void expect_round_trip(const arrow::SchemaRef& schema, const std::vector<arrow::RecordBatch>& in,
                       const std::string& what) {
  for (auto compression : {arrow::ipc::Compression::kNone, arrow::ipc::Compression::kZstd}) {
    arrow::ipc::IpcWriteOptions options;
    options.compression = compression;
    const std::string label = what + (compression == arrow::ipc::Compression::kZstd ? " zstd" : "");

    auto stream = arrow::ipc::write_stream(schema, in, options);
    ASSERT_TRUE(stream.has_value()) << label << ": " << stream.error().to_string();
    auto sreader = arrow::ipc::StreamReader::open(*stream);
    ASSERT_TRUE(sreader.has_value()) << label << ": " << sreader.error().to_string();
    EXPECT_EQ(*(*sreader)->schema(), *schema) << label;
    // Declared outside the loop so that the count can be checked afterwards. With three batches
    // written, a stream that ends after two leaves i at 2 and fails that check, while a fourth
    // batch is stopped by the bound check before in[3] is read.
    size_t i = 0;
    for (;; ++i) {
      auto next = (*sreader)->next();
      ASSERT_TRUE(next.has_value()) << label << ": " << next.error().to_string();
      if (!next->has_value()) break;
      ASSERT_LT(i, in.size()) << label;
      EXPECT_TRUE((*next)->equals(in[i])) << label << " stream batch " << i;
    }
    EXPECT_EQ(i, in.size()) << label;

    auto file = arrow::ipc::write_file(schema, in, options);
    ASSERT_TRUE(file.has_value()) << label << ": " << file.error().to_string();
    auto freader = arrow::ipc::FileReader::open(*file);
    ASSERT_TRUE(freader.has_value()) << label << ": " << freader.error().to_string();
    EXPECT_EQ(*(*freader)->schema(), *schema) << label;
    auto all = (*freader)->read_all();
    ASSERT_TRUE(all.has_value()) << label << ": " << all.error().to_string();
    // Must hold before the loop below, which indexes both lists by the same position.
    ASSERT_EQ(all->size(), in.size()) << label;
    for (size_t j = 0; j < in.size(); ++j) {
      EXPECT_TRUE((*all)[j].equals(in[j])) << label << " file batch " << j;
    }
  }
}

TEST(BatchesIpcTest, RealFilesRoundTripThroughStreamAndFile) {
  KEV_REQUIRE_MZML_DATA(dir);
  // Mixed units and a MALDI spectrum; zlib and a chromatogram with an integer array;
  // 32-bit floats and extra arrays; a chromatogram-only file.
  for (const char* name : {"tiny.pwiz.1.1.mzML", "small.mzML",
                           "20150710_3um_AGP_001_29_30.preprocessed.mzML", "mini.chrom.mzML"}) {
    SCOPED_TRACE(name);
    TableBatches t = read_batches((dir / name).string());
    expect_round_trip(spectra_schema(), t.spectra, std::string(name) + " spectra");
    expect_round_trip(chromatograms_schema(), t.chromatograms, std::string(name) + " chroms");
    // Every file describes exactly one run, even one without spectra. An empty list means that
    // read_batches failed, and the test stops here.
    ASSERT_EQ(t.runs.size(), 1u);
    expect_round_trip(runs_schema(), t.runs, std::string(name) + " runs");
  }
}

}  // namespace
}  // namespace kevrilon::ms
