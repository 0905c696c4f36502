#include "torvo/dataset/take/fragment_take.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/missing_children.h"
#include "torvo/encoding/version.h"
#include "torvo/file/reading.h"
#include "torvo/table/row_versions.h"

namespace torvo::take {

namespace {

// A take's rows are read as one selection per data file in pieces of this many rows, which the
// file's reader decodes ahead on the CPU pool (file::run_decode_tasks), rather than as one piece
// the size of the selection: a long run of rows is then spread over several threads, and each
// piece is large enough that its hand-off costs little beside its decoding.
constexpr uint32_t kReadBatchRows = 8192;

// A fragment's whole column is read once the rows taken from it one by one reach this share of
// its rows: each lone row costs a read request, and the whole column one sequential read, so
// the rows read apart before it cost about as much as the whole read.
constexpr uint64_t kWholeColumnShare = 64;

// The whole column of one fragment's data files, as read.
struct WholeColumn {
  std::shared_ptr<const arrow::RecordBatch> rows;
  uint64_t bytes = 0;
  uint64_t deep_size_within(DeepSizeContext&) const { return bytes; }
};

// The bytes of one value of a column kept whole once enough of its rows are taken one by one:
// a vector column (a fixed-size list of fixed-width values) or a number column (a search's
// output ids, taken a few rows at a time); 0 for any other type.
uint64_t kept_row_bytes(const arrow::DataType& type) {
  if (type.is_numeric()) return static_cast<uint64_t>(type.value_byte_width().value_or(0));
  if (type.id() != arrow::TypeId::kFixedSizeList || type.list_size() <= 0) return 0;
  const arrow::DataType& value = type.value_type();
  switch (value.id()) {
    case arrow::TypeId::kInt8:
    case arrow::TypeId::kUInt8:
    case arrow::TypeId::kFloat16:
    case arrow::TypeId::kFloat32:
    case arrow::TypeId::kFloat64:
      return static_cast<uint64_t>(type.list_size()) *
             static_cast<uint64_t>(value.value_byte_width().value_or(0));
    default:
      return 0;
  }
}

// A kept column's buffers of at least this many bytes move to memory the kernel backs with
// 2 MiB pages (transparent huge pages asked for by madvise). A search's refine touches a few
// hundred scattered rows of a column of hundreds of MiB: with 4 KiB pages nearly each row costs
// a page-table walk, itself a cache miss, on top of the row's own.
constexpr size_t kHugePageBytes = size_t{2} << 20;
constexpr int64_t kHugePageBufferMin = int64_t{8} << 20;

// A copy of `buffer` in a fresh anonymous mapping advised for huge pages before it is touched;
// the buffer itself when it is small or the system refuses the mapping.
arrow::BufferRef on_huge_pages(const arrow::BufferRef& buffer) {
  if (!buffer || buffer->size() < kHugePageBufferMin) return buffer;
  const auto size = static_cast<size_t>(buffer->size());
  // One huge page more than needed, so that the bytes can start on a huge-page boundary.
  const size_t length = (size + 2 * kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return buffer;
  std::shared_ptr<const void> owner(mapped, [length](const void* p) {
    ::munmap(const_cast<void*>(p), length);
  });
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  auto* data = reinterpret_cast<uint8_t*>((start + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
  // Without huge pages (another setting of the system) the copy still serves, on small pages.
  ::madvise(data, (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
  std::memcpy(data, buffer->data(), size);
  return arrow::Buffer::wrap(data, buffer->size(), std::move(owner));
}

// The array with its large buffers, its children's included, moved by on_huge_pages.
arrow::ArrayDataRef with_large_buffers_on_huge_pages(const arrow::ArrayDataRef& data) {
  std::vector<arrow::BufferRef> buffers;
  buffers.reserve(data->buffers.size());
  for (const auto& b : data->buffers) buffers.push_back(on_huge_pages(b));
  std::vector<arrow::ArrayDataRef> children;
  children.reserve(data->children.size());
  for (const auto& c : data->children) children.push_back(with_large_buffers_on_huge_pages(c));
  return arrow::ArrayData::make_unchecked(data->type, data->length, std::move(buffers),
                                          std::move(children), data->dictionary, data->offset,
                                          data->null_count);
}

// The projected columns of one data file for the selected rows, by top-level name.
Result<void> read_file_columns(const Reader& reader, const io::ReadBatchParams& params,
                               int64_t rows, std::map<std::string, arrow::ArrayRef>& out) {
  std::vector<arrow::RecordBatch> batches;
  if (reader.legacy) {
    TRY_ASSIGN(auto stream, reader.read_stream(params, kReadBatchRows));
    while (true) {
      TRY_ASSIGN(auto batch, stream->next());
      if (!batch) break;
      batches.push_back(std::move(*batch));
    }
  } else {
    TRY_ASSIGN(auto projection, file::ReaderProjection::from_field_ids(
                                    reader.reader->metadata()->version(), reader.projection,
                                    *reader.field_id_to_column_idx));
    TRY_ASSIGN(batches, file::read_all(*reader.reader, params, kReadBatchRows, projection));
  }
  TRY_ASSIGN(auto arrow_schema, reader.projection->to_arrow());
  for (int i = 0; i < arrow_schema.num_fields(); ++i) {
    const arrow::Field& field = arrow_schema.field(i);
    std::vector<arrow::ArrayRef> parts;
    for (const auto& batch : batches) parts.push_back(batch.column(i));
    arrow::ArrayRef column;
    if (parts.empty()) {
      column = arrow::new_empty_array(field.type());
    } else if (parts.size() == 1) {
      column = parts.front();
    } else {
      TRY_ASSIGN(column, arrow::compute::concat(parts));
    }
    if (column->length() != rows) {
      return fail(
          TorvoError::internal(fmt::format("read of column {} returned {} rows, expected {}",
                                           field.name(), column->length(), rows)));
    }
    // A struct whose sub-columns several files hold is merged from all of them.
    if (auto it = out.find(field.name()); it != out.end()) {
      TRY_ASSIGN(it->second, merge_children(it->second, column));
      continue;
    }
    out.emplace(field.name(), std::move(column));
  }
  return {};
}

// The version runs of a fragment's metadata. Bytes that do not decode count as no record, as
// when the fragment is opened for a scan.
Result<RowVersionRuns> version_runs(const std::optional<table::RowIdMeta>& meta) {
  RowVersionRuns out;
  if (!meta) return out;
  auto runs = table::RowDatasetVersionSequence::from_meta(*meta);
  if (!runs) {
    if (runs.error().kind() == TorvoErrorKind::kNotSupported) return fail(std::move(runs).error());
    return out;
  }
  out.recorded = true;
  uint64_t end = 0;
  for (const auto& run : *runs) {
    end += run.span.len();
    out.ends.push_back(end);
    out.versions.push_back(run.version);
  }
  return out;
}

// The version of each offset's row: 1 for every row of a fragment that records none. A record
// that ends before a row asked for is refused, as a scan refuses it: no version is made up.
Result<arrow::ArrayRef> versions_at(const RowVersionRuns& runs, std::span<const uint32_t> offsets,
                                    uint64_t fragment_id, std::string_view column) {
  std::vector<uint64_t> values;
  values.reserve(offsets.size());
  for (uint32_t offset : offsets) {
    if (!runs.recorded) {
      values.push_back(1);
      continue;
    }
    auto it = std::upper_bound(runs.ends.begin(), runs.ends.end(), uint64_t{offset});
    if (it == runs.ends.end()) {
      return fail(TorvoError::internal(
          fmt::format("the {} record of fragment {} covers {} rows; row {} lies past it", column,
                      fragment_id, runs.ends.empty() ? 0 : runs.ends.back(), offset)));
    }
    values.push_back(runs.versions[static_cast<size_t>(it - runs.ends.begin())]);
  }
  return arrow::UInt64Array::from_values(values);
}

}  // namespace

Result<arrow::SchemaRef> take_output_schema(const Schema& projection, TakeColumns columns) {
  TRY_ASSIGN(arrow::Schema schema, projection.to_arrow());
  std::vector<arrow::Field> fields = schema.fields();
  if (columns.with_row_id) fields.push_back(ROW_ID_FIELD());
  if (columns.with_row_addr) fields.push_back(ROW_ADDR_FIELD());
  if (columns.with_row_last_updated_at_version) {
    fields.push_back(ROW_LAST_UPDATED_AT_VERSION_FIELD());
  }
  if (columns.with_row_created_at_version) fields.push_back(ROW_CREATED_AT_VERSION_FIELD());
  return arrow::Schema::make(std::move(fields), schema.metadata());
}

Result<std::shared_ptr<const FragmentTaker>> FragmentTaker::open(const Dataset& dataset,
                                                                 const table::Fragment& fragment,
                                                                 const Schema& projection,
                                                                 TakeColumns columns,
                                                                 const FragmentReadConfig& config) {
  // Files of a data-file version this build does not know are refused, never read as those of
  // another version (scans refuse them the same way).
  TRY(encoding::parse_file_version(dataset.manifest().data_format.version));
  auto taker = std::make_shared<FragmentTaker>();
  taker->fragment_id_ = fragment.id;
  taker->projection_ = projection;
  taker->columns_ = columns;
  TRY_ASSIGN(taker->output_schema_, take_output_schema(projection, columns));
  if (!projection.fields.empty()) {
    DatasetFiles files = dataset.files();
    for (const auto& data_file : fragment.files) {
      TRY_ASSIGN(auto opened, open_data_file(files, data_file, &projection, config));
      if (opened) taker->readers_.push_back(std::move(*opened));
    }
  }
  FileFragment file_fragment(dataset.shared_from_this(), fragment, 0);
  TRY_ASSIGN(taker->addressable_rows_, file_fragment.physical_rows());
  const bool system_columns = columns.with_row_id || columns.with_row_addr ||
                              columns.with_row_last_updated_at_version ||
                              columns.with_row_created_at_version;
  if (!system_columns && taker->projection_.fields.size() == 1 && taker->readers_.size() == 1 &&
      taker->addressable_rows_ > 0 && taker->addressable_rows_ <= UINT32_MAX &&
      kept_row_bytes(taker->output_schema_->field(0).type()) > 0) {
    // Data files are written once under fresh names, so their names and the column's field id
    // name the column's bytes for good.
    std::string key = fmt::format("whole-column/{}/{}", dataset.uri(),
                                  taker->projection_.fields.front().id);
    for (const auto& data_file : fragment.files) {
      key += fmt::format("/{}:{}", data_file.base_id ? static_cast<int64_t>(*data_file.base_id) : -1,
                         data_file.path);
    }
    taker->kept_key_ = std::move(key);
    taker->kept_in_ = dataset.index_cache();
  }
  TRY_ASSIGN(taker->deletions_, dataset.deletion_vector(fragment));
  // A table without stable row ids answers row addresses, whatever sequence a fragment's
  // record carries.
  if (columns.with_row_id && dataset.manifest().uses_stable_row_ids()) {
    TRY_ASSIGN(taker->row_ids_, dataset.row_id_sequence(fragment));
  }
  if (columns.with_row_last_updated_at_version) {
    TRY_ASSIGN(taker->last_updated_, version_runs(fragment.last_updated_at_version_meta));
  }
  if (columns.with_row_created_at_version) {
    TRY_ASSIGN(taker->created_, version_runs(fragment.created_at_version_meta));
  }
  return std::shared_ptr<const FragmentTaker>(std::move(taker));
}

Result<arrow::RecordBatch> FragmentTaker::read_unique(const io::ReadBatchParams& params,
                                                      std::span<const uint32_t> offsets) const {
  const auto rows = static_cast<int64_t>(offsets.size());
  std::map<std::string, arrow::ArrayRef> by_name;
  if (rows > 0) {
    for (const auto& reader : readers_) TRY(read_file_columns(reader, params, rows, by_name));
  }
  std::vector<arrow::ArrayRef> out;
  for (const auto& field : projection_.fields) {
    TRY_ASSIGN(auto type, field.data_type());
    auto it = by_name.find(field.name);
    // A field that no data file holds reads as nulls, and so do sub-columns a file lacks.
    if (it == by_name.end()) {
      out.push_back(arrow::new_null_array(type, rows));
      continue;
    }
    TRY_ASSIGN(auto column, fill_missing_children(it->second, type));
    out.push_back(std::move(column));
  }
  const uint64_t fragment_bits = fragment_id_ << 32;
  if (columns_.with_row_id) {
    std::vector<uint64_t> ids;
    if (row_ids_) {
      std::vector<uint64_t> positions(offsets.begin(), offsets.end());
      TRY_ASSIGN(ids, row_ids_->select(positions));
      if (ids.size() != offsets.size()) {
        return fail(TorvoError::internal(
            fmt::format("row-id sequence of fragment {} is shorter than its rows", fragment_id_)));
      }
    } else {
      // Without stable row ids a row's id is its address.
      ids.reserve(offsets.size());
      for (uint32_t offset : offsets) ids.push_back(fragment_bits | offset);
    }
    out.push_back(arrow::UInt64Array::from_values(ids));
  }
  if (columns_.with_row_addr) {
    std::vector<uint64_t> addrs;
    addrs.reserve(offsets.size());
    for (uint32_t offset : offsets) addrs.push_back(fragment_bits | offset);
    out.push_back(arrow::UInt64Array::from_values(addrs));
  }
  if (columns_.with_row_last_updated_at_version) {
    TRY_ASSIGN(auto column,
               versions_at(last_updated_, offsets, fragment_id_, kRowLastUpdatedAtVersionColumn));
    out.push_back(std::move(column));
  }
  if (columns_.with_row_created_at_version) {
    TRY_ASSIGN(auto column,
               versions_at(created_, offsets, fragment_id_, kRowCreatedAtVersionColumn));
    out.push_back(std::move(column));
  }
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(output_schema_, std::move(out),
                                                  arrow::RecordBatchOptions{true, rows}));
  return batch;
}

Result<arrow::RecordBatch> FragmentTaker::take_sorted(
    std::span<const uint32_t> requested, const std::optional<io::ReadBatchParams>& range) const {
  std::vector<uint32_t> unique;
  std::vector<uint32_t> unique_of;  // per requested offset: its index in `unique`
  unique.reserve(requested.size());
  unique_of.reserve(requested.size());
  for (uint32_t offset : requested) {
    if (unique.empty() || unique.back() != offset) unique.push_back(offset);
    unique_of.push_back(static_cast<uint32_t>(unique.size() - 1));
  }
  io::ReadBatchParams params = range ? *range : io::ReadBatchParams::indices(unique);
  for (uint32_t offset : unique) {
    if (offset >= addressable_rows_) {
      return fail(TorvoError::invalid_input(
          fmt::format("Invalid read params {} for fragment with {} addressable rows",
                      params.to_string(), addressable_rows_)));
    }
  }
  TRY_ASSIGN(auto batch, read_unique(params, unique));

  const bool any_deleted = deletions_ && !deletions_->is_none() && deletions_->len() > 0;
  const bool repeats = unique.size() != requested.size();
  if (!any_deleted && !repeats) return batch;
  // One row per requested live offset. Repeats are expanded over the rows as read, before any
  // row is left out, so a deleted row never shifts the rows after it. A deleted row is always
  // left out, never answered as a null row: no take asks for that; only a scan that keeps
  // deleted rows does, and it reads through the fragment reader, which has the setting.
  std::vector<uint32_t> indices;
  indices.reserve(requested.size());
  for (size_t i = 0; i < requested.size(); ++i) {
    if (any_deleted && deletions_->contains(requested[i])) continue;
    indices.push_back(unique_of[i]);
  }
  if (!repeats && indices.size() == unique.size()) return batch;
  auto positions = arrow::UInt32Array::from_values(indices);
  TRY_ASSIGN(auto taken, arrow::compute::take_record_batch(batch, *positions));
  return taken;
}

bool FragmentTaker::keeps_whole_column() const {
  return kept_in_ && !never_whole_.load(std::memory_order_relaxed) &&
         kept_in_->get<WholeColumn>(kept_key_) != nullptr;
}

Result<std::shared_ptr<const arrow::RecordBatch>> FragmentTaker::whole_column(
    size_t rows_wanted) const {
  if (!kept_in_ || never_whole_.load(std::memory_order_relaxed)) {
    return std::shared_ptr<const arrow::RecordBatch>();
  }
  if (auto kept = kept_in_->get<WholeColumn>(kept_key_)) return kept->rows;
  const uint64_t before = rows_taken_apart_.fetch_add(rows_wanted, std::memory_order_relaxed);
  if ((before + rows_wanted) * kWholeColumnShare < addressable_rows_) {
    return std::shared_ptr<const arrow::RecordBatch>();
  }
  TRY_ASSIGN(auto kept, kept_in_->get_or_insert(
                            kept_key_, [&]() -> Result<WholeColumn> {
                              std::vector<uint32_t> all(addressable_rows_);
                              std::iota(all.begin(), all.end(), 0u);
                              const auto end = static_cast<uint32_t>(addressable_rows_);
                              TRY_ASSIGN(auto read,
                                         read_unique(io::ReadBatchParams::Range{0, end}, all));
                              auto column = arrow::make_array(
                                  with_large_buffers_on_huge_pages(read.column(0)->data()));
                              TRY_ASSIGN(auto rows,
                                         arrow::RecordBatch::make(
                                             output_schema_, {std::move(column)},
                                             arrow::RecordBatchOptions{true, read.num_rows()}));
                              const uint64_t bytes =
                                  addressable_rows_ *
                                  (kept_row_bytes(output_schema_->field(0).type()) + 1);
                              return WholeColumn{
                                  std::make_shared<const arrow::RecordBatch>(std::move(rows)),
                                  bytes};
                            }));
  // Rows are counted afresh, so a column the cache lets go is read again only after as many
  // rows again were taken one by one; one the cache cannot hold is never read whole again.
  rows_taken_apart_.store(0, std::memory_order_relaxed);
  if (!kept_in_->get<WholeColumn>(kept_key_)) never_whole_.store(true, std::memory_order_relaxed);
  return kept->rows;
}

Result<std::shared_ptr<const arrow::RecordBatch>> FragmentTaker::whole_column_for(
    std::span<const uint32_t> offsets) const {
  const bool any_deleted = deletions_ && !deletions_->is_none() && deletions_->len() > 0;
  bool plain = kept_in_.has_value() && !offsets.empty();
  for (size_t i = 0; plain && i < offsets.size(); ++i) {
    plain = offsets[i] < addressable_rows_ && !(any_deleted && deletions_->contains(offsets[i]));
  }
  if (!plain) return std::shared_ptr<const arrow::RecordBatch>();
  return whole_column(offsets.size());
}

Result<arrow::RecordBatch> FragmentTaker::take_offsets(std::span<const uint32_t> offsets) const {
  TRY_ASSIGN(auto whole, whole_column_for(offsets));
  if (whole) {
    auto positions =
        arrow::UInt32Array::from_values(std::vector<uint32_t>(offsets.begin(), offsets.end()));
    TRY_ASSIGN(auto taken, arrow::compute::take_record_batch(*whole, *positions));
    return taken;
  }
  return take_sorted(offsets, std::nullopt);
}

Result<arrow::RecordBatch> FragmentTaker::read_range(uint32_t start, uint64_t end) const {
  end = std::max<uint64_t>(start, end);
  // Refused before the offsets are listed: a range past the stored rows would otherwise list
  // every offset up to `end` (up to 2^64 of them) only to refuse the first past the end.
  if (end > addressable_rows_ && end > start) {
    return fail(TorvoError::invalid_input(
        fmt::format("Invalid read params {} for fragment with {} addressable rows",
                    io::ReadBatchParams(io::ReadBatchParams::Range{start, end}).to_string(),
                    addressable_rows_)));
  }
  std::vector<uint32_t> offsets(end - start);
  std::iota(offsets.begin(), offsets.end(), start);
  return take_sorted(offsets, io::ReadBatchParams::Range{start, end});
}

Result<arrow::RecordBatch> take_offsets(const Dataset& dataset, const table::Fragment& fragment,
                                        const Schema& projection, TakeColumns columns,
                                        std::span<const uint32_t> offsets) {
  TRY_ASSIGN(auto taker, FragmentTaker::open(dataset, fragment, projection, columns));
  return taker->take_offsets(offsets);
}

Result<arrow::RecordBatch> read_range(const Dataset& dataset, const table::Fragment& fragment,
                                      const Schema& projection, TakeColumns columns, uint32_t start,
                                      uint64_t end) {
  TRY_ASSIGN(auto taker, FragmentTaker::open(dataset, fragment, projection, columns));
  return taker->read_range(start, end);
}

}  // namespace torvo::take
