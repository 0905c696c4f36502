#include "kevrilon/core/from_batch.h"

#include <gtest/gtest.h>

#include "kevrilon/core/batches.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/ms/reader.h"
#include "kevrilon/testing/mzml_data.h"
#include "platform/arrow/builder.h"

namespace kevrilon {
namespace {

using arrow::DataType;
using arrow::Field;

// A batch of the given columns (all nullable), for the failure cases.
arrow::RecordBatch batch_of(std::vector<std::pair<Field, arrow::ArrayRef>> columns) {
  std::vector<Field> fields;
  std::vector<arrow::ArrayRef> arrays;
  for (auto& [f, a] : columns) {
    fields.push_back(f);
    arrays.push_back(a);
  }
  return arrow::RecordBatch::make(arrow::Schema::make(fields), arrays).value();
}

SpectrumRow spectrum(uint32_t scan) {
  SpectrumRow r;
  r.run_id = "r";
  r.scan_num = scan;
  return r;
}

TEST(FromBatchTest, RealFilesRoundTripThroughBatches) {
  KEV_REQUIRE_MZML_DATA(dir);
  for (const char* name : {"mini.chrom.mzML", "MS3_nonHierarchical.mzML", "diaPASEF.mzML"}) {
    auto reader = ms::MzmlReader::open((dir / name).string());
    ASSERT_TRUE(reader) << name;
    std::vector<SpectrumRow> spectra;
    while (true) {
      auto row = reader->next_spectrum();
      ASSERT_TRUE(row) << name;
      if (!*row) break;
      spectra.push_back(std::move(**row));
    }
    auto chroms = reader->chromatograms();
    ASSERT_TRUE(chroms);
    // Spread over several batches: the rows come back in batch order, then row order.
    std::vector<arrow::RecordBatch> batches;
    for (size_t start = 0; start < spectra.size(); start += 7) {
      size_t n = std::min<size_t>(7, spectra.size() - start);
      batches.push_back(*spectra_batch(std::span(spectra).subspan(start, n)));
    }
    auto back = spectra_from_batches(batches);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, spectra) << name;
    auto chrom_back = chromatograms_from_batches({*chromatograms_batch(*chroms)});
    ASSERT_TRUE(chrom_back);
    EXPECT_EQ(*chrom_back, *chroms) << name;
    auto runs_back = runs_from_batches({*run_batch(reader->run_row())});
    ASSERT_TRUE(runs_back);
    EXPECT_EQ(runs_back->at(0), reader->run_row());
  }
}

TEST(FromBatchTest, EmptyInputs) {
  EXPECT_TRUE(spectra_from_batches({})->empty());
  auto empty = arrow::RecordBatch::make_empty(spectra_schema());
  EXPECT_TRUE(spectra_from_batches({empty, empty})->empty());
}

TEST(FromBatchTest, BrokenColumnsAreInternalFailures) {
  auto large_text = [] {
    arrow::LargeStringBuilder b;
    b.append("r");
    return b.finish().value();
  };
  // No rows and no run_id: still the missing column.
  auto no_run_id = spectra_from_batches({arrow::RecordBatch::make_empty(
      arrow::Schema::make({Field("scan_num", DataType::uint32(), false)}))});
  ASSERT_FALSE(no_run_id);
  EXPECT_TRUE(no_run_id.error().message.starts_with("missing column: "));
  EXPECT_NE(no_run_id.error().message.find("run_id"), std::string::npos);

  auto wrong_type = runs_from_batches(
      {batch_of({{Field("run_id", DataType::large_utf8(), true), large_text()}})});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message, "type");
}

TEST(FromBatchTest, ListColumnsNeedLargeListsOfTheRightFloat) {
  SpectrumRow with_mz = spectrum(1);
  with_mz.mz = {1.0};
  auto base = *spectra_batch(std::vector<SpectrumRow>{with_mz});
  // Swap the spectra `mz` column (Float64 items) into the chromatograms `time` slot.
  ChromatogramRow c;
  c.run_id = "r";
  c.chrom_id = "c";
  c.time = {1.0f};
  auto chrom = *chromatograms_batch(std::vector<ChromatogramRow>{c});
  std::vector<Field> fields = chrom.schema()->fields();
  std::vector<arrow::ArrayRef> columns = chrom.columns();
  int time = *chrom.schema()->find_index("time");
  int mz = *base.schema()->find_index("mz");
  fields[static_cast<size_t>(time)] = Field("time", base.schema()->field(mz).type(), false);
  columns[static_cast<size_t>(time)] = base.column(mz);
  auto swapped = arrow::RecordBatch::make(arrow::Schema::make(fields), columns).value();
  auto result = chromatograms_from_batches({swapped});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "f32");
}

TEST(FromBatchTest, OptionalColumnsAndThePrecursorGroup) {
  SpectrumRow charge_only = spectrum(1);
  charge_only.precursor = PrecursorInfo{};
  charge_only.precursor->precursor_charge = 2;
  SpectrumRow none = spectrum(2);
  none.activation = "CID";  // not part of the precursor group
  auto batch = *spectra_batch(std::vector<SpectrumRow>{charge_only, none});
  auto back = spectra_from_batches({batch});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].precursor, charge_only.precursor);
  EXPECT_FALSE((*back)[1].precursor);
  EXPECT_EQ((*back)[1].activation, "CID");

  // An optional column of another type reads as absent for that batch only.
  std::vector<Field> fields = batch.schema()->fields();
  std::vector<arrow::ArrayRef> columns = batch.columns();
  int rt = *batch.schema()->find_index("rt");
  arrow::Float32Builder f32;
  f32.append(1.0f);
  f32.append(2.0f);
  fields[static_cast<size_t>(rt)] = Field("rt", DataType::float32(), true);
  columns[static_cast<size_t>(rt)] = f32.finish().value();
  SpectrumRow timed = spectrum(3);
  timed.rt = 4.5;
  auto mixed =
      spectra_from_batches({arrow::RecordBatch::make(arrow::Schema::make(fields), columns).value(),
                            *spectra_batch(std::vector<SpectrumRow>{timed})});
  ASSERT_TRUE(mixed);
  EXPECT_FALSE((*mixed)[0].rt);
  EXPECT_EQ((*mixed)[2].rt, 4.5);
}

}  // namespace
}  // namespace kevrilon
