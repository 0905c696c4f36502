/*
 * Builds spectrum, chromatogram and run rows by hand, turns them into Arrow record batches and
 * reads the columns back to check types, values, nulls and list offsets. The schemas are compared
 * first with literal copies, and the batch tests then compare each batch's columns with the schema
 * it carries. Spectra and chromatograms have a copying and a consuming builder, and one shared
 * template checks that both give equal batches. The last test feeds text that Arrow refuses and
 * expects the failure back as an error value.
 */
#include "kevrilon/core/batches.h"

#include <gtest/gtest.h>

#include "kevrilon/core/schemas.h"
#include "platform/arrow/array.h"

namespace kevrilon {
namespace {

using arrow::DataType;
using arrow::Field;

// Both flags are false: neither the list nor its items may be null. Nullability is part of the
// list type, so leaving out the inner flag would give a type that compares unequal to the
// schema's.
Field item_list(const char* name, DataType element) {
  return Field(name, DataType::large_list(Field("item", std::move(element), false)), false);
}

// The expected schemas are spelled out column by column rather than built from shared constants,
// so a changed name, order, type or nullability shows up here as a failure. A deliberate schema
// change has to be made in both places.
TEST(SchemasTest, EqualHandWrittenSchemas) {
  const arrow::Schema spectra({Field("run_id", DataType::utf8(), false),
                               Field("scan_num", DataType::uint32(), false),
                               Field("native_id", DataType::utf8(), true),
                               Field("ms_level", DataType::uint8(), false),
                               Field("rt", DataType::float64(), true),
                               Field("tic", DataType::float64(), true),
                               Field("base_peak_mz", DataType::float64(), true),
                               Field("base_peak_intensity", DataType::float64(), true),
                               Field("polarity", DataType::int8(), true),
                               Field("centroided", DataType::boolean(), true),
                               Field("precursor_mz", DataType::float64(), true),
                               Field("precursor_charge", DataType::int8(), true),
                               Field("precursor_intensity", DataType::float64(), true),
                               Field("isolation_window_target", DataType::float64(), true),
                               Field("isolation_window_lower", DataType::float64(), true),
                               Field("isolation_window_upper", DataType::float64(), true),
                               Field("activation", DataType::utf8(), true),
                               Field("collision_energy", DataType::float32(), true),
                               Field("inv_mobility", DataType::float64(), true),
                               Field("mz_precision", DataType::uint8(), true),
                               Field("intensity_precision", DataType::uint8(), true),
                               Field("scan_window_lower", DataType::float64(), true),
                               Field("scan_window_upper", DataType::float64(), true),
                               item_list("mz", DataType::float64()),
                               item_list("intensity", DataType::float32()),
                               Field("cv_params", DataType::utf8(), true)});
  const arrow::Schema runs(
      {Field("run_id", DataType::utf8(), false), Field("source_path", DataType::utf8(), true),
       Field("source_format", DataType::utf8(), false), Field("instrument", DataType::utf8(), true),
       Field("start_time", DataType::utf8(), true), Field("ingested_at", DataType::utf8(), true),
       Field("spectrum_count", DataType::uint32(), true),
       Field("ms1_count", DataType::uint32(), true), Field("ms2_count", DataType::uint32(), true),
       Field("run_metadata", DataType::utf8(), true)});
  const arrow::Schema chromatograms(
      {Field("run_id", DataType::utf8(), false), Field("chrom_id", DataType::utf8(), false),
       Field("chrom_type", DataType::utf8(), true),
       Field("precursor_mz", DataType::float64(), true),
       Field("product_mz", DataType::float64(), true), item_list("time", DataType::float32()),
       item_list("intensity", DataType::float32()), Field("cv_params", DataType::utf8(), true)});
  // The dereference compares contents. Comparing the pointers themselves would fail, since each
  // call makes a new object.
  EXPECT_EQ(*spectra_schema(), spectra);
  EXPECT_EQ(*runs_schema(), runs);
  EXPECT_EQ(*chromatograms_schema(), chromatograms);
  // Near misses are told apart: List for LargeList, a nullable item, LargeUtf8 for Utf8.
  EXPECT_NE(spectra_schema()->field(23).type(),
            DataType::list(Field("item", DataType::float64(), false)));
  // Index 23 is the mz column, counting from run_id as 0. A column inserted before it moves the
  // index and makes these checks look at something else.
  EXPECT_NE(spectra_schema()->field(23).type(), DataType::large_list(DataType::float64()));
  EXPECT_NE(spectra_schema()->field(0).type(), DataType::large_utf8());
  EXPECT_TRUE(spectra_schema()->metadata().empty());
  // A new schema object per call.
  EXPECT_NE(spectra_schema().get(), spectra_schema().get());
  EXPECT_EQ(*spectra_schema(), *spectra_schema());
}

// Every column's type equals its field's type exactly.
void expect_columns_match_schema(const arrow::RecordBatch& b) {
  // A failed ASSERT leaves this helper but not the test that called it. It has to come before the
  // loop, which uses one index for both the columns and the fields.
  ASSERT_EQ(b.num_columns(), b.schema()->num_fields());
  for (int i = 0; i < b.num_columns(); ++i) {
    EXPECT_EQ(b.column(i)->type(), b.schema()->field(i).type()) << b.schema()->field(i).name();
  }
}

// Sets each optional field, so a null in row 0 of a batch means a lost value. Signs and values are
// picked to catch mix-ups: the polarity and charge are negative, and the fractions compared later,
// such as 35.5 and 200.25, are exact in binary, so plain equality works.
SpectrumRow full_row() {
  SpectrumRow r;
  r.run_id = "0123456789abcdef";
  r.scan_num = 7;
  r.native_id = "scan=7";
  r.ms_level = 2;
  r.rt = 1.5;
  r.tic = 10;
  r.base_peak_mz = 500.25;
  r.base_peak_intensity = 3;
  r.polarity = -1;
  // A present false, which must stay distinct from an absent value in a nullable boolean column.
  r.centroided = false;
  // Positional initialisation: m/z, charge, intensity, then the isolation window's target, lower
  // and upper values. Reordering the struct's members would silently move these numbers to other
  // columns.
  r.precursor = PrecursorInfo{500.5, -3, 1e5, 500.0, 0.5, 0.75};
  r.activation = "HCD";
  r.collision_energy = 35.5f;
  r.inv_mobility = 0.9;
  r.mz_precision = 64;
  r.intensity_precision = 32;
  r.scan_window_lower = 100;
  r.scan_window_upper = 2000;
  r.mz = {100.5, 200.25};
  r.intensity = {1.5f, 2.5f};
  r.cv_params = "[]";
  return r;
}

// Row 0 has everything, row 1 nothing but a run id, and row 2 a precursor group holding just a
// charge. The row numbers in the checks below follow this order.
TEST(SpectraBatchTest, EveryColumnAndTheNullRules) {
  SpectrumRow full = full_row();
  SpectrumRow bare;  // every optional absent, empty arrays
  bare.run_id = "r";
  SpectrumRow charge_only = bare;
  charge_only.precursor = PrecursorInfo{};
  // The group has to exist before a member can be set, hence the empty PrecursorInfo assigned
  // first. Its other five members stay absent.
  charge_only.precursor->precursor_charge = 2;
  charge_only.activation = "CID";  // independent of the precursor group
  const std::vector<SpectrumRow> rows = {full, bare, charge_only};
  auto batch = spectra_batch(rows);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  expect_columns_match_schema(*batch);
  ASSERT_EQ(batch->num_rows(), 3);

  auto f64 = [&](const char* name) {
    return batch->column_by_name(name)->as<arrow::Float64Array>();
  };
  EXPECT_EQ(batch->column_by_name("run_id")->as<arrow::StringArray>().value(0), "0123456789abcdef");
  EXPECT_EQ(batch->column_by_name("scan_num")->as<arrow::UInt32Array>().value(0), 7u);
  // get() gives an optional, so a null row reads as nullopt, while value() gives the bare value
  // and is used here on columns that the schema declares non-null.
  EXPECT_EQ(batch->column_by_name("native_id")->as<arrow::StringArray>().get(1), std::nullopt);
  EXPECT_EQ(batch->column_by_name("ms_level")->as<arrow::UInt8Array>().value(0), 2);
  EXPECT_EQ(f64("rt").get(0), 1.5);
  EXPECT_EQ(f64("rt").get(1), std::nullopt);
  EXPECT_EQ(batch->column_by_name("polarity")->as<arrow::Int8Array>().get(0), -1);
  // An empty optional does not equal false, so this passes only if the value is present and false.
  // Row 1 then shows the null case.
  EXPECT_EQ(batch->column_by_name("centroided")->as<arrow::BooleanArray>().get(0), false);
  EXPECT_EQ(batch->column_by_name("centroided")->as<arrow::BooleanArray>().get(1), std::nullopt);
  EXPECT_EQ(f64("precursor_mz").get(0), 500.5);
  EXPECT_EQ(f64("isolation_window_upper").get(0), 0.75);
  EXPECT_EQ(batch->column_by_name("collision_energy")->as<arrow::Float32Array>().get(0), 35.5f);
  EXPECT_EQ(batch->column_by_name("intensity_precision")->as<arrow::UInt8Array>().get(0), 32);
  // Precursor group absent: six nulls. Group with only a charge: that charge and five nulls.
  for (const char* name : {"precursor_mz", "precursor_intensity", "isolation_window_target",
                           "isolation_window_lower", "isolation_window_upper"}) {
    EXPECT_TRUE(batch->column_by_name(name)->is_null(1)) << name;
    EXPECT_TRUE(batch->column_by_name(name)->is_null(2)) << name;
  }
  // The three rows give -3, null and 2: a charge is written even when the rest of its group is
  // missing, and is null when the group itself is.
  const auto& charge = batch->column_by_name("precursor_charge")->as<arrow::Int8Array>();
  EXPECT_EQ(charge.get(0), -3);
  EXPECT_EQ(charge.get(1), std::nullopt);
  EXPECT_EQ(charge.get(2), 2);
  EXPECT_EQ(batch->column_by_name("activation")->as<arrow::StringArray>().get(2), "CID");

  // Lists: values in order, offsets contiguous, empty entries valid and empty.
  const auto& mz = batch->column_by_name("mz")->as<arrow::LargeListArray>();
  // An empty vector must become a list of length zero and not a null, because the schema declares
  // the list column non-null. With row lengths 2, 0 and 0 the offsets run 0, 2, 2, 2.
  EXPECT_EQ(mz.null_count(), 0);
  EXPECT_EQ(mz.value_offset(0), 0);
  EXPECT_EQ(mz.value_offset(1), 2);
  EXPECT_EQ(mz.value_length(1), 0);
  EXPECT_EQ(mz.value_length(2), 0);
  // The child array holds the items of the rows end to end, so row 0 owns positions 0 and 1, and
  // the later rows add none.
  const auto& mz_values = mz.values()->as<arrow::Float64Array>();
  EXPECT_EQ(mz_values.value(0), 100.5);
  EXPECT_EQ(mz_values.value(1), 200.25);
  const auto& inten = batch->column_by_name("intensity")->as<arrow::LargeListArray>();
  EXPECT_EQ(inten.values()->as<arrow::Float32Array>().value(1), 2.5f);
  EXPECT_EQ(batch->column_by_name("cv_params")->as<arrow::StringArray>().get(0), "[]");
}

// Uses enough rows of uneven length that a row out of place, or an offset that drifts, is noticed.
// Scan numbers equal row numbers, which makes any reordering visible.
TEST(SpectraBatchTest, ManyRowsKeepTheirOrder) {
  std::vector<SpectrumRow> rows(2048, full_row());
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].scan_num = static_cast<uint32_t>(i);
    // Lengths cycle through 0, 1, 2, 3, 4, so five rows add ten items. Row 7, for instance, starts
    // at offset 10 + 0 + 1 = 11 and has 2 items. The intensity list keeps its two items, so the
    // two list columns need separate offsets.
    rows[i].mz.assign(i % 5, static_cast<double>(i));
  }
  auto batch = spectra_batch(rows);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_EQ(batch->num_rows(), 2048);
  const auto& scan = batch->column_by_name("scan_num")->as<arrow::UInt32Array>();
  const auto& mz = batch->column_by_name("mz")->as<arrow::LargeListArray>();
  // Running sum of the lengths so far, which is where the next row's list must begin.
  int64_t offset = 0;
  for (int64_t i = 0; i < 2048; ++i) {
    // ASSERT stops at the first bad row. One wrong length would shift the offsets after it and
    // otherwise flood the log.
    ASSERT_EQ(scan.value(i), static_cast<uint32_t>(i));
    ASSERT_EQ(mz.value_offset(i), offset);
    ASSERT_EQ(mz.value_length(i), i % 5);
    offset += i % 5;
  }
}

// The batch built from copies of the rows equals the one built by taking them, which leaves no row.
template <class Row, class Copy, class Consume>
void expect_consuming_gives_the_copy(const std::vector<Row>& rows, Copy copy, Consume consume) {
  // Labels a failure inside this shared helper with the row count of the case that caused it.
  SCOPED_TRACE(rows.size());
  auto copied = copy(std::span<const Row>(rows));
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  // The consuming builder needs a vector it may empty, and the caller's rows are const, so it gets
  // a copy of its own.
  std::vector<Row> taken = rows;
  auto consumed = consume(std::move(taken));
  ASSERT_TRUE(consumed.has_value()) << consumed.error().to_string();
  expect_columns_match_schema(*consumed);
  EXPECT_TRUE(consumed->equals(*copied));
  // Looks at the caller's vector after the call: the rows must really have been taken out of it,
  // not just read through the rvalue.
  EXPECT_TRUE(taken.empty());
}

// Taking the rows gives the batch that copying them gives, for full rows, bare rows, rows with
// only part of the precursor group and many rows of different array lengths, and leaves no row.
TEST(SpectraBatchTest, ConsumingTheRowsGivesTheSameBatch) {
  SpectrumRow bare;
  bare.run_id = "r";
  SpectrumRow charge_only = bare;
  charge_only.precursor = PrecursorInfo{};
  charge_only.precursor->precursor_charge = 2;
  charge_only.activation = "CID";
  std::vector<SpectrumRow> many(2048, full_row());
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].scan_num = static_cast<uint32_t>(i);
    // The list lengths have periods 5 and 3, so mz and intensity pass through fifteen combinations
    // of lengths, including both empty at once.
    many[i].mz.assign(i % 5, static_cast<double>(i));
    many[i].intensity.assign(i % 3, static_cast<float>(i));
    // Text lengths run from 0 to 69. Length 0 is a present but empty string, which is not the same
    // as the null native_id given to rows 0, 11, 22 and so on.
    many[i].cv_params = std::string(i % 70, 'c');
    if (i % 11 == 0) many[i].native_id.reset();
  }
  const std::vector<std::vector<SpectrumRow>> cases = {
      {full_row()}, {full_row(), bare, charge_only}, {bare}, many};
  for (const auto& rows : cases)
    expect_consuming_gives_the_copy(rows, spectra_batch, spectra_batch_consuming);
}

// Row a leaves out the optional numbers and cv_params, while row b leaves out nearly everything,
// so both kinds of absence meet in one batch.
TEST(ChromatogramsBatchTest, Columns) {
  ChromatogramRow a;
  a.run_id = "r";
  a.chrom_id = "TIC";
  a.chrom_type = "TIC";
  a.time = {1.0f, 2.0f};
  a.intensity = {3.0f, 4.0f};
  ChromatogramRow b;
  b.run_id = "r";
  b.cv_params = "[{}]";
  auto batch = chromatograms_batch(std::vector<ChromatogramRow>{a, b});
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  expect_columns_match_schema(*batch);
  // chrom_id is not nullable, so a row that never set it yields an empty string where chrom_type
  // yields a null.
  EXPECT_EQ(batch->column_by_name("chrom_id")->as<arrow::StringArray>().value(1), "");
  EXPECT_TRUE(batch->column_by_name("chrom_type")->is_null(1));
  EXPECT_TRUE(batch->column_by_name("precursor_mz")->is_null(0));
  EXPECT_TRUE(batch->column_by_name("product_mz")->is_null(0));
  const auto& time = batch->column_by_name("time")->as<arrow::LargeListArray>();
  EXPECT_EQ(time.value_length(0), 2);
  EXPECT_EQ(time.value_length(1), 0);
  EXPECT_EQ(time.values()->as<arrow::Float32Array>().value(1), 2.0f);
  EXPECT_EQ(batch->column_by_name("cv_params")->as<arrow::StringArray>().get(1), "[{}]");
}

// As for spectra: taking the rows gives the batch that copying them gives, and leaves none.
TEST(ChromatogramsBatchTest, ConsumingTheRowsGivesTheSameBatch) {
  ChromatogramRow tic;
  tic.run_id = "r";
  tic.chrom_id = "TIC";
  tic.chrom_type = "TIC";
  tic.precursor_mz = 400.5;
  // One row with 100000 points makes the list data large while the row count stays tiny. Quarters
  // of these integers are exact in a float.
  for (int i = 0; i < 100000; ++i) {
    tic.time.push_back(static_cast<float>(i) / 4);
    tic.intensity.push_back(static_cast<float>(i % 977));
  }
  tic.cv_params = "[{\"accession\": \"MS:1000235\"}]";
  ChromatogramRow bare;
  bare.run_id = "r";
  // In the second case the long row sits between two empty ones, so its list offsets should run 0,
  // 0, 100000, 100000.
  const std::vector<std::vector<ChromatogramRow>> cases = {{tic}, {bare, tic, bare}};
  for (const auto& rows : cases) {
    expect_consuming_gives_the_copy(rows, chromatograms_batch, chromatograms_batch_consuming);
  }
}

TEST(RunBatchTest, OneRowWithNullsForAbsentFields) {
  RunRow row;
  row.run_id = "0123456789abcdef";
  row.source_format = "mzml";
  auto batch = run_batch(row);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  expect_columns_match_schema(*batch);
  ASSERT_EQ(batch->num_rows(), 1);
  int nulls = 0;
  for (const auto& c : batch->columns()) nulls += static_cast<int>(c->null_count());
  // The runs schema has ten columns, and this row sets two of them, run_id and source_format. That
  // leaves eight nulls, and a new nullable column changes the number.
  EXPECT_EQ(nulls, 8);
  row.spectrum_count = 5;
  row.ms1_count = 2;
  row.ms2_count = 3;
  row.run_metadata = "{}";
  auto filled = run_batch(row);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->column_by_name("ms2_count")->as<arrow::UInt32Array>().get(0), 3u);
  EXPECT_EQ(filled->column_by_name("run_metadata")->as<arrow::StringArray>().get(0), "{}");
}

TEST(BatchErrorTest, ArrowFailuresBecomeTheArrowVariant) {
  // Invalid UTF-8 text is refused by the Arrow string column.
  RunRow row;
  // The byte 0xFF cannot occur in valid UTF-8, so this one-character id is enough to make the
  // column fail.
  row.run_id = "\xFF";
  row.source_format = "mzml";
  auto batch = run_batch(row);
  // The refusal must come back through the result. The checks after it cover the error's kind, its
  // text prefix and access to the Arrow error it holds.
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().kind(), StoreError::Kind::kArrow);
  EXPECT_TRUE(batch.error().to_string().starts_with("arrow error: ")) << batch.error().to_string();
  ASSERT_NE(batch.error().arrow(), nullptr);
}

}  // namespace
}  // namespace kevrilon
