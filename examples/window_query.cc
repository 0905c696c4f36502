/*
 * Converts an mzML run to record batches, stores them as one data file, and answers retention-time
 * windows by filtering that file batch by batch. The steps hand over plain values: the batches
 * from reading go to the writer, and the finished file's path goes to the query. A query turns the
 * window into SQL text, binds that text to the projected schema, and keeps the rows whose mask is
 * true. The first failing call of any layer ends the step, and its error is returned as text.
 */
#include "window_query.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <utility>

#include "kevrilon/core/batches.h"
#include "kevrilon/ms/reader.h"
#include "platform/arrow/array.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/result.h"
#include "platform/query/logical/coercion.h"
#include "platform/query/logical/from_sql.h"
#include "platform/query/physical/expr.h"
#include "torvo/core/schema.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/encodings_io.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

// Every layer has its own error type; the demo only shows their texts.
#define DEMO_TRY_IMPL(tmp, lhs, expr)                           \
  auto tmp = (expr);                                            \
  if (!tmp.has_value()) [[unlikely]]                            \
    return std::unexpected(error_text(std::move(tmp).error())); \
  lhs = std::move(tmp).value()
// Expands to several statements, because `lhs` may declare a variable that must outlive the macro;
// it therefore cannot be the body of an unbraced `if` or `for`. The counter gives each use its own
// temporary, and the variadic parameter lets the expression contain commas.
#define DEMO_TRY(lhs, ...) DEMO_TRY_IMPL(KEV_CONCAT(demo_try_tmp_, __COUNTER__), lhs, (__VA_ARGS__))
// A single statement, unlike DEMO_TRY, so it can be the whole body of the unbraced loop that
// writes the batches. A success value is dropped.
#define DEMO_CHECK(...)                                                   \
  do {                                                                    \
    auto&& demo_check_ = (__VA_ARGS__);                                   \
    if (!demo_check_.has_value()) [[unlikely]]                            \
      return std::unexpected(error_text(std::move(demo_check_).error())); \
  } while (false)

namespace kevrilon::demo {

namespace {

// Steps of this demo already fail with a string. For those this overload wins over the template,
// which would look for a to_string() member.
std::string error_text(std::string text) { return text; }
template <class E>
std::string error_text(const E& error) {
  return error.to_string();
}

// Reads of the data file are issued in pieces of this size.
constexpr uint64_t kReadChunkBytes = 8 << 20;
constexpr uint32_t kReadBatchRows = 8192;

// The path is made absolute and tidied by text alone, without resolving symlinks: from /work,
// "out/../run.torvo" becomes "/work/run.torvo". The error quotes the path as the caller gave it.
DemoResult<torvo::io::ObjectPath> object_path(const std::string& path) {
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  auto parsed = torvo::io::ObjectPath::parse(absolute);
  if (!parsed)
    return std::unexpected(fmt::format("bad data file path {}: {}", path, parsed.error().message));
  return std::move(*parsed);
}

// The rows are cleared only after the batch exists, since a failed conversion returns first.
// Clearing keeps the vector's capacity for the next batch.
DemoResult<arrow::RecordBatch> flush(std::vector<SpectrumRow>& pending) {
  DEMO_TRY(arrow::RecordBatch batch, spectra_batch(pending));
  pending.clear();
  return batch;
}

// Column index of every field id, in the order the writer numbered them (pre-order).
std::map<uint32_t, uint32_t> columns_by_field_id(const torvo::file::CachedFileMetadata& meta) {
  const auto whole =
      torvo::file::ReaderProjection::from_whole_schema(*meta.file_schema, meta.version());
  const std::vector<int32_t> ids = torvo::field_ids_pre_order(meta.file_schema->fields);
  std::map<uint32_t, uint32_t> out;
  // Ids and column indices are paired by position, and the shorter list ends the pairing. Ids {4,
  // 7} with indices {0, 1} give {4: 0, 7: 1}.
  for (size_t i = 0; i < ids.size() && i < whole.column_indices.size(); ++i) {
    out[static_cast<uint32_t>(ids[i])] = whole.column_indices[i];
  }
  return out;
}

// Copies the wanted fields out of the file's own schema, so they carry the ids that
// columns_by_field_id maps. Only top-level fields are searched, and a missing column is an error
// rather than a narrower answer.
DemoResult<torvo::file::ReaderProjection> window_projection(
    const torvo::file::CachedFileMetadata& meta) {
  const torvo::Schema& schema = *meta.file_schema;
  torvo::Schema wanted;
  for (const std::string& name : window_columns()) {
    const torvo::Field* found = nullptr;
    for (const torvo::Field& f : schema.fields) {
      if (f.name == name) found = &f;
    }
    if (found == nullptr) {
      return std::unexpected(fmt::format("data file has no column \"{}\"", name));
    }
    wanted.fields.push_back(*found);
  }
  DEMO_TRY(auto projection, torvo::file::ReaderProjection::from_field_ids(
                                meta.version(), wanted, columns_by_field_id(meta)));
  return projection;
}

}  // namespace

DemoResult<MzmlBatches> read_mzml_batches(const std::string& path, size_t batch_rows) {
  MzmlBatches out;
  auto opened = ms::MzmlReader::open(path);
  if (!opened) return std::unexpected(path + ": " + opened.error().to_string());
  ms::MzmlReader reader = std::move(*opened);
  std::vector<SpectrumRow> pending;
  for (;;) {
    DEMO_TRY(std::optional<SpectrumRow> next, reader.next_spectrum());
    if (!next) break;
    // The counts are taken before the row is moved into `pending`, after which its arrays can no
    // longer be relied on.
    out.per_level[next->ms_level]++;
    out.peaks += next->mz.size();
    ++out.spectra;
    pending.push_back(std::move(*next));
    // With batch_rows 2048, 5000 spectra give batches of 2048, 2048 and 904, the last from the
    // flush after the loop. A batch_rows of 0 is never matched here, so all rows then end up in
    // that final batch.
    if (pending.size() == batch_rows) {
      DEMO_TRY(arrow::RecordBatch batch, flush(pending));
      out.batches.push_back(std::move(batch));
    }
  }
  if (!pending.empty()) {
    DEMO_TRY(arrow::RecordBatch batch, flush(pending));
    out.batches.push_back(std::move(batch));
  }
  DEMO_TRY(auto chroms, reader.chromatograms());
  out.chromatograms = chroms.size();
  out.run_id = reader.run_id();
  return out;
}

DemoResult<uint64_t> write_spectra_file(const std::vector<arrow::RecordBatch>& batches,
                                        const std::string& path) {
  // The file's schema is taken from the first batch, so there must be one.
  if (batches.empty()) return std::unexpected(std::string("no spectra to write"));
  std::error_code ec;
  // Made absolute first because a bare name such as "run.torvo" has an empty parent path, which
  // cannot be created as a folder. A folder that already exists is not an error.
  const auto folder = std::filesystem::absolute(path).parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  DEMO_TRY(torvo::io::ObjectPath object, object_path(path));
  // Field ids are assigned here, as the table would when it is created.
  DEMO_TRY(torvo::Schema schema, torvo::Schema::try_from_arrow(*batches.front().schema()));
  auto store = torvo::io::ObjectStore::local();
  DEMO_TRY(auto out, store->create_writer(object));
  DEMO_TRY(auto writer, torvo::file::FileWriter::make(std::move(out), std::move(schema)));
  for (const auto& batch : batches) DEMO_CHECK(writer->write_batch(batch));
  // The size below is measured after finish(), so it covers whatever finishing adds to the file.
  DEMO_CHECK(writer->finish());
  const uint64_t bytes = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot stat {}: {}", path, ec.message()));
  return bytes;
}

// Bounds are printed in fmt's shortest form that reads back as the same double, so 5.5 gives "rt
// <= 5.5" and 1e300 keeps its exponent. A NaN bound would be dropped like an infinite one, which
// is why query_window refuses NaN beforehand.
std::string window_filter_text(const Window& window) {
  std::vector<std::string> terms;
  if (std::isfinite(window.rt_min)) terms.push_back(fmt::format("rt >= {}", window.rt_min));
  if (std::isfinite(window.rt_max)) terms.push_back(fmt::format("rt <= {}", window.rt_max));
  // A spectrum without a retention time is outside every window, even an unbounded one.
  if (terms.empty()) terms.push_back("rt IS NOT NULL");
  if (window.ms_level != 0) terms.push_back(fmt::format("ms_level = {}", window.ms_level));
  return fmt::format("{}", fmt::join(terms, " AND "));
}

DemoResult<WindowAnswer> query_window(const std::string& path, const Window& window,
                                      const torvo::TorvoCache& cache) {
  // Checked before the file is touched: without it a NaN bound would silently widen the window to
  // an open one.
  if (std::isnan(window.rt_min) || std::isnan(window.rt_max)) {
    return std::unexpected(std::string("retention-time bounds must be numbers"));
  }
  DEMO_TRY(torvo::io::ObjectPath object, object_path(path));
  auto store = torvo::io::ObjectStore::local();
  DEMO_TRY(auto config, torvo::io::SchedulerConfig::for_io_parallelism(*store));
  DEMO_TRY(auto scheduler, torvo::io::ScanScheduler::make(store, config));
  torvo::io::CachedFileSize size;
  DEMO_TRY(auto file, scheduler->open_file(object, size));
  // Later queries that share the cache find the metadata there instead of loading it again.
  DEMO_TRY(auto meta, torvo::file::FileReader::load_file_metadata(cache, file));
  DEMO_TRY(auto projection, window_projection(*meta));
  auto io = std::make_shared<const torvo::io::TorvoEncodingsIo>(
      torvo::io::TorvoEncodingsIo{file, kReadChunkBytes});
  DEMO_TRY(auto reader,
           torvo::file::FileReader::open_with_file_metadata(
               std::move(io), file.reader()->path().as_str(), projection, meta, cache));
  DEMO_TRY(arrow::Schema arrow_schema, projection.schema->to_arrow());

  // The filter is resolved against the projected schema, so it can name only columns that
  // window_columns() lists.
  const query::DFSchema df(arrow_schema);
  const auto registry = query::FunctionRegistry::with_builtins();
  DEMO_TRY(query::ExprRef logical, query::parse_filter(window_filter_text(window), df, registry));
  // Brings the two sides of each comparison to compatible types, for example the unsigned 8-bit
  // ms_level and the integer literal in the text.
  DEMO_TRY(query::ExprRef coerced, query::coerce(logical, df));
  DEMO_TRY(query::PhysicalExprRef predicate, query::create_physical_expr(coerced, df));

  WindowAnswer answer;
  // Counts the whole file, before any filtering, so callers can compare it with `hits`.
  answer.file_rows = reader->num_rows();
  DEMO_TRY(auto stream,
           torvo::file::read_stream(*reader, {torvo::file::ReadBatchParams::RangeFull{}},
                                    kReadBatchRows, projection));
  for (;;) {
    DEMO_TRY(std::optional<arrow::RecordBatch> batch, stream->next());
    if (!batch) break;
    DEMO_TRY(arrow::ArrayRef mask, predicate->evaluate_to_array(*batch));
    // The type is checked before the mask is viewed as a BooleanArray below.
    if (mask->type_id() != arrow::TypeId::kBoolean) {
      return std::unexpected("window filter is not a condition: " + mask->type().to_string());
    }
    DEMO_TRY(arrow::RecordBatch kept,
             arrow::compute::filter_record_batch(*batch, mask->as<arrow::BooleanArray>()));
    // Batches with no match are skipped, so a window that nothing passes gives 0 hits and an empty
    // list, not a list of empty batches.
    if (kept.num_rows() == 0) continue;
    answer.hits += static_cast<uint64_t>(kept.num_rows());
    answer.batches.push_back(std::move(kept));
  }
  return answer;
}

}  // namespace kevrilon::demo
