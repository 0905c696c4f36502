/*
 * Checks that row records survive the trip into Arrow batches and back. Records read from mzML
 * files or made by hand go through the batch builders, come back through the from_batches
 * functions and are compared with the originals. For the failure and absence cases, small helpers
 * rebuild a batch with a column swapped or dropped. The last two tests hold spectrum_columns and
 * rows_by_scan to the same rows, order and failure messages as spectra_from_batches, using the
 * window_fields overloads to bring both sides down to the same fields.
 */
#include "kevrilon/core/from_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "kevrilon/core/batches.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/schemas.h"
#include "kevrilon/ms/binary_array.h"
#include "kevrilon/ms/reader.h"
#include "kevrilon/testing/mzml_data.h"
#include "platform/arrow/builder.h"

namespace kevrilon {
namespace {

using arrow::DataType;
using arrow::Field;

// A batch of the given columns (all nullable), for the failure cases.
arrow::RecordBatch batch_of(std::vector<std::pair<Field, arrow::ArrayRef>> columns) {
  // A field and its array are paired by position, so both vectors must grow in step.
  std::vector<Field> fields;
  std::vector<arrow::ArrayRef> arrays;
  for (auto& [f, a] : columns) {
    fields.push_back(f);
    arrays.push_back(a);
  }
  return arrow::RecordBatch::make(arrow::Schema::make(fields), arrays).value();
}

// Only the run id and scan number are set. Lists and optional fields keep their defaults until a
// test fills in the ones it is about.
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
      // The outer result tells a read failure, the inner optional the end of the spectra. The
      // assertion above must come first, since a failed result holds no optional to look into.
      if (!*row) break;
      spectra.push_back(std::move(**row));
    }
    auto chroms = reader->chromatograms();
    ASSERT_TRUE(chroms);
    // Spread over several batches: the rows come back in batch order, then row order.
    std::vector<arrow::RecordBatch> batches;
    // Batches of seven, the last one shorter: 16 spectra would give 7, 7 and 2. The std::min keeps
    // the last subspan inside the vector.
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
    // at() throws on an empty vector, so a lost run row fails the test instead of reading past the
    // end.
    EXPECT_EQ(runs_back->at(0), reader->run_row());
  }
}

TEST(FromBatchTest, EmptyInputs) {
  EXPECT_TRUE(spectra_from_batches({})->empty());
  auto empty = arrow::RecordBatch::make_empty(spectra_schema());
  EXPECT_TRUE(spectra_from_batches({empty, empty})->empty());
}

TEST(FromBatchTest, BrokenColumnsAreInternalFailures) {
  // One row of text with 64-bit offsets. It holds the right value, but its array type is not the
  // one the run_id reader takes.
  auto large_text = [] {
    arrow::LargeStringBuilder b;
    b.append("r");
    return b.finish().value();
  };
  // No rows and no run_id: still the missing column.
  auto no_run_id = spectra_from_batches({arrow::RecordBatch::make_empty(
      arrow::Schema::make({Field("scan_num", DataType::uint32(), false)}))});
  ASSERT_FALSE(no_run_id);
  // The prefix and the column name are checked apart, so the wording between them may change.
  EXPECT_TRUE(no_run_id.error().message.starts_with("missing column: "));
  EXPECT_NE(no_run_id.error().message.find("run_id"), std::string::npos);

  // run_id is the only column here, so a message about a type can only concern it: the column is
  // found by name and then refused for its array type.
  auto wrong_type = runs_from_batches(
      {batch_of({{Field("run_id", DataType::large_utf8(), true), large_text()}})});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message, "type");
}

// Arrays whose values together reach the size at which the batch's list values have their memory
// faulted in before the copy, either side of it, over one and several rows (consumed or copied):
// every value comes back where it was.
TEST(FromBatchTest, LongArraysComeBackEitherSideOfTheFaultedInSize) {
  // The number of doubles that fill the threshold exactly. The point counts below are one value
  // less, exactly that many, and 513 more.
  constexpr size_t kDoubles = ms::kFaultedInBytes / sizeof(double);
  for (const size_t points : {kDoubles - 1, kDoubles, kDoubles + 513}) {
    for (const size_t rows : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE(points);
      SCOPED_TRACE(rows);
      std::vector<SpectrumRow> spectra;
      for (size_t r = 0; r < rows; ++r) {
        SpectrumRow s = spectrum(static_cast<uint32_t>(r + 1));
        // Adding r gives each row its own length, so a mix-up of row offsets shows. With 10 points
        // over 3 rows the lengths are 3, 4 and 5.
        const size_t n = points / rows + r;
        for (size_t i = 0; i < n; ++i) {
          // The value follows from its position: it rises by 0.001 per entry and starts 1.0 higher
          // in each row, so a shifted or swapped stretch compares unequal.
          s.mz.push_back(100.0 + 0.001 * static_cast<double>(i) + static_cast<double>(r));
          // Since 7 and 1009 share no factor, any 1009 entries in a run are all different. In row
          // 0, entry 144 gives 1008 and entry 145 wraps to 6. Whole numbers this small are exact
          // in a float.
          s.intensity.push_back(static_cast<float>((i * 7 + r) % 1009));
        }
        spectra.push_back(std::move(s));
      }
      auto copied = spectra_batch(spectra);
      ASSERT_TRUE(copied.has_value());
      auto back = spectra_from_batches({*copied});
      ASSERT_TRUE(back.has_value());
      // Comparing inside EXPECT_TRUE reports a mismatch as plain false, without printing the long
      // records.
      EXPECT_TRUE(*back == spectra);
      // The consuming builder takes its rows by move, so it gets a copy; `spectra` must stay whole
      // for the comparison afterwards.
      std::vector<SpectrumRow> taken = spectra;
      auto consumed = spectra_batch_consuming(std::move(taken));
      ASSERT_TRUE(consumed.has_value());
      auto back_consumed = spectra_from_batches({*consumed});
      ASSERT_TRUE(back_consumed.has_value());
      EXPECT_TRUE(*back_consumed == spectra);
    }
  }
}

TEST(FromBatchTest, ListColumnsNeedLargeListsOfTheRightFloat) {
  // One row here and one in the chromatogram below, so the mz column has the right length for the
  // slot it is moved into.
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
  // The field takes the type of the column that moves in, so schema and array agree and the
  // mismatch is left for chromatograms_from_batches to find.
  fields[static_cast<size_t>(time)] = Field("time", base.schema()->field(mz).type(), false);
  columns[static_cast<size_t>(time)] = base.column(mz);
  auto swapped = arrow::RecordBatch::make(arrow::Schema::make(fields), columns).value();
  auto result = chromatograms_from_batches({swapped});
  ASSERT_FALSE(result);
  // The column passes as a large list and fails on its items: the message names the item type
  // wanted, not the Float64 found.
  EXPECT_EQ(result.error().message, "f32");
}

TEST(FromBatchTest, OptionalColumnsAndThePrecursorGroup) {
  SpectrumRow charge_only = spectrum(1);
  charge_only.precursor = PrecursorInfo{};
  // A single member is enough to bring the group back. The comparison below covers the whole
  // group, so the members left unset must come back unset too.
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
  // Two values, one for each row of the batch whose column is replaced.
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
  // Rows 0 and 1 come from the batch with the Float32 rt and row 2 from the normal one, so the
  // unusable column neither fails the call nor affects the next batch.
  EXPECT_FALSE((*mixed)[0].rt);
  EXPECT_EQ((*mixed)[2].rt, 4.5);
}

// A batch like `batch` with column `name` replaced by `column` (its field made from the column's
// type), or dropped when `column` is null.
arrow::RecordBatch with_column(const arrow::RecordBatch& batch, const std::string& name,
                               arrow::ArrayRef column) {
  std::vector<Field> fields;
  std::vector<arrow::ArrayRef> columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    // Columns with other names keep their place and order. If no column has this name, the batch
    // comes back with the same columns and nothing is added.
    if (batch.schema()->field(i).name() != name) {
      fields.push_back(batch.schema()->field(i));
      columns.push_back(batch.column(i));
    } else if (column) {
      fields.push_back(Field(name, column->type(), true));
      columns.push_back(column);
    }
  }
  return arrow::RecordBatch::make(arrow::Schema::make(fields), columns).value();
}

TEST(FromBatchTest, ListEntriesAndBatchesWithoutRows) {
  // The mz lengths 2, 1 and 3 give list offsets 0, 2, 3, 6. The slice below starts at row b, whose
  // values begin at offset 2, so reading from the start of the values would return those of row a.
  SpectrumRow a = spectrum(1);
  a.mz = {5.0, 6.0};
  SpectrumRow b = spectrum(2);
  b.mz = {7.0};
  b.intensity = {1.0f, 2.0f};
  SpectrumRow c = spectrum(3);
  c.mz = {8.0, 9.0, 10.0};
  auto batch = *spectra_batch(std::vector<SpectrumRow>{a, b, c});
  // A slice of a batch reads its own rows' list entries.
  auto sliced = spectra_from_batches({batch.slice(1, 2)});
  ASSERT_TRUE(sliced) << sliced.error().message;
  EXPECT_EQ(*sliced, (std::vector<SpectrumRow>{b, c}));

  // mz rows: [1, null value], a null entry, []; a null value reads as the number in its slot.
  arrow::LargeListBuilder mz(std::make_unique<arrow::Float64Builder>());
  mz.values_as<arrow::Float64Builder>().append(1.0);
  mz.values_as<arrow::Float64Builder>().append_null();
  // append() closes a row over the values added since the previous one, so a row's values must go
  // in first. This row takes both values above.
  mz.append();
  mz.append_null();
  mz.append();
  auto back = spectra_from_batches({with_column(batch, "mz", mz.finish().value())});
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].mz, (std::vector<double>{1.0, 0.0}));
  // A null entry and an empty list both come back as an empty vector; the record does not tell
  // them apart.
  EXPECT_TRUE((*back)[1].mz.empty());
  EXPECT_TRUE((*back)[2].mz.empty());

  // 32-bit list offsets are refused, with rows or without.
  arrow::ListBuilder short_mz(std::make_unique<arrow::Float64Builder>());
  // Three empty rows, to match the three rows of the batch.
  for (int i = 0; i < 3; ++i) short_mz.append();
  auto short_list = short_mz.finish().value();
  auto refused = spectra_from_batches({with_column(batch, "mz", short_list)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "LargeListArray");

  // Float32 mz values fail as soon as the batch has a row; a batch without rows reads no values.
  arrow::LargeListBuilder f32_mz(std::make_unique<arrow::Float32Builder>());
  f32_mz.values_as<arrow::Float32Builder>().append(1.0f);
  // The first append takes the single value and the other two make empty rows, so the column has
  // three rows like the batch.
  for (int i = 0; i < 3; ++i) f32_mz.append();
  auto f32_batch = with_column(batch, "mz", f32_mz.finish().value());
  auto f32_refused = spectra_from_batches({f32_batch});
  ASSERT_FALSE(f32_refused);
  EXPECT_EQ(f32_refused.error().message, "f64");
  // The same column with the same Float32 items, cut to zero rows: the item type is no longer
  // checked and the call succeeds.
  auto no_rows = spectra_from_batches({f32_batch.slice(0, 0)});
  ASSERT_TRUE(no_rows) << no_rows.error().message;
  EXPECT_TRUE(no_rows->empty());

  // An optional column missing from the first batch is absent there and read in the second.
  SpectrumRow timed = spectrum(4);
  timed.rt = 2.5;
  auto mixed = spectra_from_batches(
      {with_column(batch, "rt", nullptr), *spectra_batch(std::vector<SpectrumRow>{timed})});
  ASSERT_TRUE(mixed) << mixed.error().message;
  ASSERT_EQ(mixed->size(), 4u);
  // Rows 0 to 2 come from the batch without rt, and row 3 is the timed one from the second batch.
  EXPECT_FALSE((*mixed)[0].rt);
  EXPECT_EQ((*mixed)[3].rt, 2.5);
  EXPECT_EQ((*mixed)[3].scan_num, 4u);
}
// What a window answer hands back of a row, read through the in-place columns.
SpectrumRow window_fields(const SpectrumColumns& c, int64_t i) {
  // Fields that SpectrumColumns does not carry stay at their defaults here and in the overload
  // below; otherwise the two results could not compare equal.
  SpectrumRow r;
  r.run_id = std::string(c.run_id->value(i));
  r.scan_num = c.scan_num->value(i);
  r.ms_level = c.ms_level->value(i);
  // Absence has two forms: a null pointer when the batch has no usable column, and a null entry in
  // a single row. The pointer test must come first. The other optional columns follow the same
  // pattern.
  if (c.rt && c.rt->is_valid(i)) r.rt = c.rt->value(i);
  if (c.tic && c.tic->is_valid(i)) r.tic = c.tic->value(i);
  if (c.precursor_mz && c.precursor_mz->is_valid(i)) {
    r.precursor = PrecursorInfo{};
    r.precursor->precursor_mz = c.precursor_mz->value(i);
  }
  if (c.native_id && c.native_id->is_valid(i)) r.native_id = std::string(c.native_id->value(i));
  // The spans view the batch's own memory; the assign calls below make the copies that the record
  // keeps.
  auto mz = c.mz_of(i);
  auto intensity = c.intensity_of(i);
  r.mz.assign(mz.begin(), mz.end());
  r.intensity.assign(intensity.begin(), intensity.end());
  return r;
}

// Cuts a full record down to the fields the in-place columns can give. A precursor group without a
// precursor_mz, such as one with only a charge, becomes absent, because the columns show nothing
// else of the group.
SpectrumRow window_fields(const SpectrumRow& full) {
  SpectrumRow r;
  r.run_id = full.run_id;
  r.scan_num = full.scan_num;
  r.ms_level = full.ms_level;
  r.rt = full.rt;
  r.tic = full.tic;
  if (full.precursor && full.precursor->precursor_mz) {
    r.precursor = PrecursorInfo{};
    r.precursor->precursor_mz = full.precursor->precursor_mz;
  }
  r.native_id = full.native_id;
  r.mz = full.mz;
  r.intensity = full.intensity;
  return r;
}

TEST(FromBatchTest, InPlaceColumnsGiveTheRecordsInScanOrder) {
  KEV_REQUIRE_MZML_DATA(dir);
  auto reader = ms::MzmlReader::open((dir / "MS3_nonHierarchical.mzML").string());
  ASSERT_TRUE(reader);
  std::vector<SpectrumRow> spectra;
  while (true) {
    auto row = reader->next_spectrum();
    ASSERT_TRUE(row);
    if (!*row) break;
    spectra.push_back(std::move(**row));
  }
  // At least nine spectra make three or more batches of three, and make sure that the rows edited
  // below exist.
  ASSERT_GT(spectra.size(), 8u);
  // One spectrum without retention time, one without lists.
  spectra[1].rt.reset();
  spectra[2].mz.clear();
  spectra[2].intensity.clear();
  const size_t n = spectra.size();
  // Scan numbers out of order and repeated across batches, so that the sort's stability shows;
  // in order with repeats across batches (nothing to sort); in order but for the last row.
  const std::vector<std::pair<const char*, std::function<uint32_t(size_t)>>> orders = {
      {"out of order", [&](size_t i) { return static_cast<uint32_t>((n - i) % 5); }},
      {"in order", [](size_t i) { return static_cast<uint32_t>(i / 2); }},
      {"last out of order",
       [&](size_t i) { return i + 1 == n ? 0u : static_cast<uint32_t>(i + 1); }},
  };
  for (const auto& [order_name, scan_of] : orders) {
    SCOPED_TRACE(order_name);
    // With nine spectra the three orders give 4 3 2 1 0 4 3 2 1, then 0 0 1 1 2 2 3 3 4, then 1 to
    // 8 followed by 0. In the second, scan 1 ends the first batch of three and starts the next.
    for (size_t i = 0; i < n; ++i) spectra[i].scan_num = scan_of(i);
    std::vector<arrow::RecordBatch> batches;
    // A batch without rows goes first, so the positions returned must start at batch 1, and its
    // item pointers, which may be null, must not be needed.
    batches.push_back(arrow::RecordBatch::make_empty(spectra_schema()));
    for (size_t start = 0; start < spectra.size(); start += 3) {
      // This n is the size of one batch and hides the outer n, which the scan number lambdas refer
      // to.
      size_t n = std::min<size_t>(3, spectra.size() - start);
      batches.push_back(*spectra_batch(std::span(spectra).subspan(start, n)));
    }
    // The columns point into `batches`, which is complete by now and outlives them.
    std::vector<SpectrumColumns> columns;
    for (const auto& b : batches) {
      auto c = spectrum_columns(b);
      ASSERT_TRUE(c) << c.error().message;
      columns.push_back(*c);
    }
    // With a level, only its rows, the limit counted among them.
    for (std::optional<uint8_t> level :
         {std::optional<uint8_t>{}, std::optional<uint8_t>{1}, std::optional<uint8_t>{2},
          std::optional<uint8_t>{3}, std::optional<uint8_t>{4}}) {
      // No limit, a limit of zero that leaves no rows, one that cuts the unfiltered list, and one
      // larger than the number of rows, which must change nothing.
      for (std::optional<uint64_t> limit :
           {std::optional<uint64_t>{}, std::optional<uint64_t>{0}, std::optional<uint64_t>{4},
            std::optional<uint64_t>{spectra.size() + 1}}) {
        // Built anew for each pair of level and limit, because the filter, sort and cut below
        // change it in place.
        auto expected = *spectra_from_batches(batches);
        if (level)
          std::erase_if(expected, [&](const SpectrumRow& r) { return r.ms_level != *level; });
        // The filter above must run before this cut. Otherwise rows of other levels would use up
        // the limit and too few of the wanted level would remain.
        sort_by_scan_and_limit(expected, limit);
        std::vector<SpectrumRow> got;
        for (const RowPosition& at : rows_by_scan(columns, limit, level)) {
          got.push_back(window_fields(columns[at.batch], at.row));
        }
        // A fatal check, since the loop below indexes both vectors up to the size of `got`. The
        // level is widened to int so that it prints as a number and not as a character; 0 in the
        // message means no level was asked for.
        ASSERT_EQ(got.size(), expected.size()) << "level " << (level ? int{*level} : 0);
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i], window_fields(expected[i])) << "row " << i;
        }
      }
    }
  }
}

// Runs each broken batch through both readers, which must agree on success or failure and, on
// failure, on the message.
TEST(FromBatchTest, InPlaceColumnsFailAsTheRecordsDo) {
  SpectrumRow row = spectrum(1);
  row.mz = {1.0, 2.0};
  row.intensity = {3.0f, 4.0f};
  const auto good = *spectra_batch(std::vector<SpectrumRow>{row});
  const auto& schema = *good.schema();
  auto with = [&](const arrow::RecordBatch& base, std::string_view name, const Field& field,
                  const arrow::ArrayRef& column) {
    std::vector<Field> fields = base.schema()->fields();
    std::vector<arrow::ArrayRef> columns = base.columns();
    // The name must exist in the batch, as the index is used unchecked. Field and column are
    // replaced together at that index, so the column order stays the same.
    auto at = static_cast<size_t>(*base.schema()->find_index(name));
    fields[at] = field;
    columns[at] = column;
    return arrow::RecordBatch::make(arrow::Schema::make(fields), columns).value();
  };
  const int mz = *schema.find_index("mz");
  const int intensity = *schema.find_index("intensity");
  // Each of these two fields has one list column's name and the other's type. They go in with the
  // matching array, so the batch itself is consistent and only its item type is wrong for the
  // name.
  const Field mz_as_f32("mz", schema.field(intensity).type(), false);
  const Field intensity_as_f64("intensity", schema.field(mz).type(), false);
  // One plain number for the one row: the item type is right for mz, but it is not in a list.
  arrow::Float64Builder plain;
  plain.append(1.0);
  const auto empty = arrow::RecordBatch::make_empty(spectra_schema());
  const arrow::RecordBatch cases[] = {
      arrow::RecordBatch::make_empty(
          arrow::Schema::make({Field("scan_num", DataType::uint32(), false)})),
      with(good, "mz", mz_as_f32, good.column(intensity)),
      with(good, "intensity", intensity_as_f64, good.column(mz)),
      with(good, "mz", Field("mz", DataType::float64(), false), plain.finish().value()),
      // No rows: item types are never looked at.
      with(empty, "mz", mz_as_f32, empty.column(intensity)),
  };
  for (const auto& batch : cases) {
    auto records = spectra_from_batches({batch});
    auto in_place = spectrum_columns(batch);
    // The schema is printed on a mismatch to tell which case failed.
    ASSERT_EQ(bool(records), bool(in_place)) << batch.schema()->to_string();
    if (!records) {
      EXPECT_EQ(in_place.error().message, records.error().message);
    }
  }
  // Agreement alone would also hold if both readers gave the same wrong message, so the expected
  // texts are fixed here. Case 0, the missing columns, is covered by the loop only.
  EXPECT_EQ(spectrum_columns(cases[1]).error().message, "f64");
  EXPECT_EQ(spectrum_columns(cases[2]).error().message, "f32");
  EXPECT_EQ(spectrum_columns(cases[3]).error().message, "LargeListArray");
  // The same Float32 mz type as in case 1, accepted here because the batch has no rows.
  EXPECT_TRUE(spectrum_columns(cases[4]));
}

}  // namespace
}  // namespace kevrilon
