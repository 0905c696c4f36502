#include "kevrilon/core/batches.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kevrilon/core/schemas.h"
#include "kevrilon/ms/binary_array.h"
#include "platform/arrow/builder.h"

namespace kevrilon {

namespace {

using arrow::ArrayRef;

// What a column took of a row, freed once copied when the rows are consumed (not const).
template <class T>
void release_taken(T& value) {
  if constexpr (!std::is_const_v<T>) T().swap(value);
}

// Each column is built in one pass over the rows. The text columns are Arrow Utf8, whose values
// must be valid UTF-8: the builder checks them, so text that is not (a file path of other bytes)
// is refused with its column named, rather than stored as values that every reader of the
// type would then refuse or misread.
template <class Row, class Get>
arrow::Result<ArrayRef> text_column(std::span<Row> rows, Get get) {
  arrow::StringBuilder b(static_cast<int64_t>(rows.size()));
  for (Row& r : rows) {
    auto& v = get(r);
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      b.append(v);
    } else if (v) {
      b.append(*v);
    } else {
      b.append_null();
    }
    release_taken(v);
  }
  return b.finish();
}

template <class Builder, class Row, class Get>
arrow::Result<ArrayRef> scalar_column(std::span<Row> rows, Get get) {
  Builder b(static_cast<int64_t>(rows.size()));
  for (const Row& r : rows) {
    const auto v = get(r);
    if constexpr (requires { v.has_value(); }) {
      b.append_option(v);
    } else {
      b.append(v);
    }
  }
  return b.finish();
}

// LargeList with the non-nullable element field "item"; every entry is a valid list.
template <class ElementBuilder, class Row, class Get>
arrow::Result<ArrayRef> list_column(std::span<Row> rows, arrow::DataType element, Get get) {
  size_t total = 0;
  for (Row& r : rows) total += get(r).size();
  auto values = std::make_unique<ElementBuilder>(static_cast<int64_t>(total));
  arrow::LargeListBuilder b(arrow::Field("item", std::move(element), false), std::move(values),
                            static_cast<int64_t>(rows.size()));
  auto& child = b.template values_as<ElementBuilder>();
  // A long run of values has its pages faulted in at once before they are copied; the pages are
  // mostly those of what was freed just before (the file read whole, the last batch).
  const size_t bytes = total * sizeof(*child.mutable_values());
  if (bytes >= ms::kFaultedInBytes) ms::fault_in_absent(child.mutable_values(), bytes);
  for (Row& r : rows) {
    auto& v = get(r);
    child.append_values(std::span(v.data(), v.size()));
    b.append(true);
    release_taken(v);
  }
  return b.finish();
}

// A value of the precursor group: null with the group absent or the field absent.
template <class T>
std::optional<T> precursor_value(const SpectrumRow& r, std::optional<T> PrecursorInfo::*field) {
  return r.precursor ? (*r.precursor).*field : std::nullopt;
}

StoreResult<arrow::RecordBatch> assemble(std::string_view table, arrow::SchemaRef schema,
                                         std::vector<arrow::Result<ArrayRef>> built) {
  std::vector<ArrayRef> columns;
  columns.reserve(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    auto& c = built[i];
    if (!c) {
      const arrow::ArrowError& e = c.error();
      return std::unexpected(StoreError(arrow::ArrowError(
          e.kind(), fmt::format("column {} of table {}: {}", schema->fields()[i].name(), table,
                                e.message()))));
    }
    columns.push_back(std::move(*c));
  }
  auto batch = arrow::RecordBatch::make(std::move(schema), std::move(columns));
  if (!batch) return std::unexpected(StoreError(std::move(batch).error()));
  return std::move(*batch);
}

// Const rows are copied; others are consumed, each value released as soon as its column holds
// it, so the rows and the batch are not held whole side by side.
template <class Row>
StoreResult<arrow::RecordBatch> build_spectra_batch(std::span<Row> rows) {
  using R = SpectrumRow;
  using arrow::Float64Builder;
  auto f64 = [&](std::optional<double> R::*field) {
    return scalar_column<Float64Builder>(rows, [field](const R& r) { return r.*field; });
  };
  auto pre = [&](std::optional<double> PrecursorInfo::*field) {
    return scalar_column<Float64Builder>(rows,
                                         [field](const R& r) { return precursor_value(r, field); });
  };
  std::vector<arrow::Result<ArrayRef>> c;
  c.reserve(26);
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.run_id; }));
  c.push_back(scalar_column<arrow::UInt32Builder>(rows, [](const R& r) { return r.scan_num; }));
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.native_id; }));
  c.push_back(scalar_column<arrow::UInt8Builder>(rows, [](const R& r) { return r.ms_level; }));
  c.push_back(f64(&R::rt));
  c.push_back(f64(&R::tic));
  c.push_back(f64(&R::base_peak_mz));
  c.push_back(f64(&R::base_peak_intensity));
  c.push_back(scalar_column<arrow::Int8Builder>(rows, [](const R& r) { return r.polarity; }));
  c.push_back(scalar_column<arrow::BooleanBuilder>(rows, [](const R& r) { return r.centroided; }));
  c.push_back(pre(&PrecursorInfo::precursor_mz));
  c.push_back(scalar_column<arrow::Int8Builder>(
      rows, [](const R& r) { return precursor_value(r, &PrecursorInfo::precursor_charge); }));
  c.push_back(pre(&PrecursorInfo::precursor_intensity));
  c.push_back(pre(&PrecursorInfo::isolation_window_target));
  c.push_back(pre(&PrecursorInfo::isolation_window_lower));
  c.push_back(pre(&PrecursorInfo::isolation_window_upper));
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.activation; }));
  c.push_back(
      scalar_column<arrow::Float32Builder>(rows, [](const R& r) { return r.collision_energy; }));
  c.push_back(f64(&R::inv_mobility));
  c.push_back(scalar_column<arrow::UInt8Builder>(rows, [](const R& r) { return r.mz_precision; }));
  c.push_back(
      scalar_column<arrow::UInt8Builder>(rows, [](const R& r) { return r.intensity_precision; }));
  c.push_back(f64(&R::scan_window_lower));
  c.push_back(f64(&R::scan_window_upper));
  c.push_back(list_column<Float64Builder>(
      rows, arrow::DataType::float64(), [](auto& r) -> auto& { return r.mz; }));
  c.push_back(list_column<arrow::Float32Builder>(
      rows, arrow::DataType::float32(), [](auto& r) -> auto& { return r.intensity; }));
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.cv_params; }));
  return assemble("spectra", spectra_schema(), std::move(c));
}

template <class Row>
StoreResult<arrow::RecordBatch> build_chromatograms_batch(std::span<Row> rows) {
  using R = ChromatogramRow;
  std::vector<arrow::Result<ArrayRef>> c;
  c.reserve(8);
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.run_id; }));
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.chrom_id; }));
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.chrom_type; }));
  c.push_back(
      scalar_column<arrow::Float64Builder>(rows, [](const R& r) { return r.precursor_mz; }));
  c.push_back(scalar_column<arrow::Float64Builder>(rows, [](const R& r) { return r.product_mz; }));
  c.push_back(list_column<arrow::Float32Builder>(
      rows, arrow::DataType::float32(), [](auto& r) -> auto& { return r.time; }));
  c.push_back(list_column<arrow::Float32Builder>(
      rows, arrow::DataType::float32(), [](auto& r) -> auto& { return r.intensity; }));
  c.push_back(text_column(
      rows, [](auto& r) -> auto& { return r.cv_params; }));
  return assemble("chromatograms", chromatograms_schema(), std::move(c));
}

// The batch `build` makes of the rows, taking them; `rows` is left empty.
template <class Row, class Build>
StoreResult<arrow::RecordBatch> consume_rows(std::vector<Row>& rows, Build build) {
  auto batch = build(std::span<Row>(rows));
  std::vector<Row>().swap(rows);
  return batch;
}

}  // namespace

StoreResult<arrow::RecordBatch> spectra_batch(std::span<const SpectrumRow> rows) {
  return build_spectra_batch(rows);
}

StoreResult<arrow::RecordBatch> spectra_batch_consuming(std::vector<SpectrumRow>&& rows) {
  return consume_rows(rows, [](std::span<SpectrumRow> r) { return build_spectra_batch(r); });
}

StoreResult<arrow::RecordBatch> chromatograms_batch(std::span<const ChromatogramRow> rows) {
  return build_chromatograms_batch(rows);
}

StoreResult<arrow::RecordBatch> chromatograms_batch_consuming(std::vector<ChromatogramRow>&& rows) {
  return consume_rows(rows,
                      [](std::span<ChromatogramRow> r) { return build_chromatograms_batch(r); });
}

StoreResult<arrow::RecordBatch> run_batch(const RunRow& row) {
  using R = RunRow;
  std::span<const RunRow> rows(&row, 1);
  std::vector<arrow::Result<ArrayRef>> c;
  c.reserve(10);
  c.push_back(text_column(
      rows, [](const R& r) -> const auto& { return r.run_id; }));
  c.push_back(text_column(
      rows, [](const R& r) -> const auto& { return r.source_path; }));
  c.push_back(text_column(
      rows, [](const R& r) -> const auto& { return r.source_format; }));
  c.push_back(text_column(
      rows, [](const R& r) -> const auto& { return r.instrument; }));
  c.push_back(text_column(
      rows, [](const R& r) -> const auto& { return r.start_time; }));
  c.push_back(text_column(
      rows, [](const R& r) -> const auto& { return r.ingested_at; }));
  c.push_back(
      scalar_column<arrow::UInt32Builder>(rows, [](const R& r) { return r.spectrum_count; }));
  c.push_back(scalar_column<arrow::UInt32Builder>(rows, [](const R& r) { return r.ms1_count; }));
  c.push_back(scalar_column<arrow::UInt32Builder>(rows, [](const R& r) { return r.ms2_count; }));
  c.push_back(text_column(
      rows, [](const R& r) -> const auto& { return r.run_metadata; }));
  return assemble("runs", runs_schema(), std::move(c));
}

}  // namespace kevrilon
