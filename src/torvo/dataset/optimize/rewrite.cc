#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "torvo/core/system_columns.h"
#include "torvo/dataset/blob_read.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/optimize/binary_copy/binary_copy.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/write/update.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/records.h"
#include "torvo/table/row_versions.h"

namespace torvo::optimize {
namespace {

namespace qe = query::exec;

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Passes a scan on without its trailing `_rowaddr` column and keeps the addresses, which must
// come strictly ascending: the rewrite relies on reading its fragments in order, each in
// row-offset order. The scan reads blob v2 columns as their descriptions; each such column
// (`blob_columns`: its position in the output and its field id) goes on as the values the
// descriptions point at, in the form the write takes, so that every blob's bytes are written
// again.
class AddressCaptureStream final : public qe::RecordBatchStream {
 public:
  AddressCaptureStream(qe::SendableRecordBatchStream input, arrow::SchemaRef output,
                       std::vector<int> projection, int position,
                       std::shared_ptr<std::vector<uint64_t>> sink,
                       std::vector<std::pair<size_t, int32_t>> blob_columns,
                       std::unique_ptr<BlobV2Values> blobs)
      : input_(std::move(input)),
        output_(std::move(output)),
        projection_(std::move(projection)),
        position_(position),
        sink_(std::move(sink)),
        blob_columns_(std::move(blob_columns)),
        blobs_(std::move(blobs)) {}

  arrow::SchemaRef schema() const override { return output_; }

  query::Result<std::optional<qe::RecordBatch>> next() override {
    auto item = input_->next();
    if (!item || !item->has_value()) return item;
    const qe::RecordBatch& batch = **item;
    const auto* addrs = batch.column(position_)->try_as<arrow::UInt64Array>();
    if (addrs == nullptr) {
      return fail(sql::to_query_error(TorvoError::internal("row addresses are not UInt64")));
    }
    for (uint64_t a : addrs->values()) {
      if (!sink_->empty() && a <= sink_->back()) {
        return fail(sql::to_query_error(TorvoError::internal(fmt::format(
            "compaction read row {} after row {}: the rows came out of order", a, sink_->back()))));
      }
      sink_->push_back(a);
    }
    if (blob_columns_.empty()) {
      auto projected = batch.project(projection_);
      if (!projected) return fail(query::QueryError::arrow(std::move(projected).error()));
      return std::optional<qe::RecordBatch>(std::move(*projected));
    }
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(projection_.size());
    for (int i : projection_) columns.push_back(batch.column(i));
    for (const auto& [at, field_id] : blob_columns_) {
      auto values = blobs_->read(field_id, *columns[at], *addrs);
      if (!values) return fail(sql::to_query_error(values.error()));
      columns[at] = std::move(*values);
    }
    auto made = arrow::RecordBatch::make(output_, std::move(columns));
    if (!made) return fail(query::QueryError::arrow(std::move(made).error()));
    return std::optional<qe::RecordBatch>(std::move(*made));
  }

 private:
  qe::SendableRecordBatchStream input_;
  arrow::SchemaRef output_;
  std::vector<int> projection_;
  int position_;
  std::shared_ptr<std::vector<uint64_t>> sink_;
  std::vector<std::pair<size_t, int32_t>> blob_columns_;
  std::unique_ptr<BlobV2Values> blobs_;
};

uint64_t files_of(const std::vector<table::Fragment>& fragments) {
  uint64_t n = 0;
  for (const auto& f : fragments) n += f.files.size() + (f.deletion_file ? 1 : 0);
  return n;
}

// Every row's value, expanded, without the rows at the deleted offsets.
std::vector<uint64_t> without_deleted(std::vector<uint64_t> values, const DeletionVector* deleted) {
  if (deleted == nullptr || deleted->is_none()) return values;
  std::vector<uint64_t> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (!deleted->contains(static_cast<uint32_t>(i))) out.push_back(values[i]);
  }
  return out;
}

Result<std::vector<uint64_t>> versions_per_row(const std::optional<table::RowIdMeta>& meta,
                                               const std::vector<uint64_t>* fallback,
                                               uint64_t rows, uint64_t fragment_id,
                                               std::string_view what) {
  if (!meta) {
    if (fallback) return *fallback;
    return std::vector<uint64_t>(rows, 1);
  }
  const auto* inline_bytes = std::get_if<std::string>(&meta->value);
  if (inline_bytes == nullptr) {
    return fail(TorvoError::not_supported(
        fmt::format("External file loading not yet implemented for the {} version sequence", what)));
  }
  auto runs = table::RowDatasetVersionSequence::decode(std::span(
      reinterpret_cast<const uint8_t*>(inline_bytes->data()), inline_bytes->size()));
  if (!runs) {
    return fail(TorvoError::internal(fmt::format("Failed to load {} version sequence: {}", what,
                                                 runs.error().to_string())));
  }
  // Runs covering more rows than the fragment holds are refused, not cut: the versions past the
  // fragment's last row belong to no row of it, and cut with the other sources' versions they
  // would shift onto the next fragment's rows (or onto nothing), so rewritten rows would carry
  // versions that were never theirs. The record is input the caller can mend, so the refusal is
  // of the kind the other miscounted runs get.
  auto out = table::versions_of_rows(*runs, rows);
  if (!out) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Got too many {} version runs for fragment {}: they cover more rows than its {}", what,
        fragment_id, rows)));
  }
  return std::move(*out);
}

std::string encode_runs(std::span<const uint64_t> versions) {
  std::vector<table::RowDatasetVersionRun> runs;
  uint64_t position = 0;
  for (size_t i = 0; i < versions.size();) {
    size_t j = i;
    while (j < versions.size() && versions[j] == versions[i]) ++j;
    runs.push_back({table::U64Segment(table::U64Segment::Range{position, position + (j - i)}),
                    versions[i]});
    position += j - i;
    i = j;
  }
  return table::RowDatasetVersionSequence::encode(runs);
}

// The new fragments' row counts. Row ids need every count (the write records one for each new
// fragment; a missing one is a fault of the write); row versions take a missing count as 0.
Result<std::vector<uint64_t>> new_fragment_lengths(const std::vector<table::Fragment>& fragments,
                                                   bool missing_is_empty = false) {
  std::vector<uint64_t> lengths;
  for (const auto& f : fragments) {
    if (!f.physical_rows && !missing_is_empty) {
      return fail(TorvoError::internal("Fragment doesn't have physical rows recorded"));
    }
    lengths.push_back(f.physical_rows.value_or(0));
  }
  return lengths;
}

}  // namespace

std::string encode_row_addrs(const std::vector<uint64_t>& ascending) {
  std::map<uint32_t, RoaringBitmap> buckets;
  // A fragment's offsets go in with one bulk add, not as a range per run: ranges added one after
  // another can leave a container the portable form cannot carry (see add_offset_range).
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < ascending.size();) {
    const uint64_t high = ascending[i] >> 32;
    offsets.clear();
    for (; i < ascending.size() && ascending[i] >> 32 == high; ++i) {
      offsets.push_back(static_cast<uint32_t>(ascending[i]));
    }
    buckets[static_cast<uint32_t>(high)].addMany(offsets.size(), offsets.data());
  }
  std::string out;
  put_u64(out, buckets.size());
  for (auto& [high, bitmap] : buckets) {
    // Runs of consecutive rows (a copied fragment is one) are stored as runs.
    bitmap.runOptimize();
    put_u32(out, high);
    const size_t size = bitmap.getSizeInBytes(true);
    const size_t at = out.size();
    out.resize(at + size);
    bitmap.write(out.data() + at, true);
  }
  return out;
}

Result<std::vector<uint64_t>> decode_row_addrs(std::string_view bytes) {
  auto decoded = dsindex::decode_row_addr_set(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded) return fail(TorvoError::io(decoded.error().to_string()));
  return std::move(*decoded);
}

Result<std::vector<table::Fragment>> fill_fragment_stats(
    const std::shared_ptr<const Dataset>& dataset, std::vector<table::Fragment> fragments,
    bool recount) {
  // Data-file sizes are not looked up here: these fragments leave the table with the rewrite,
  // and nothing reads their sizes on the way out, so a request per file would buy nothing.
  for (size_t i = 0; i < fragments.size(); ++i) {
    table::Fragment& f = fragments[i];
    if (recount) {
      f.physical_rows.reset();
      if (f.deletion_file) f.deletion_file->num_deleted_rows.reset();
    }
    FileFragment file(dataset, f, i);
    if (!f.physical_rows) {
      TRY_ASSIGN(uint64_t rows, file.physical_rows());
      f.physical_rows = rows;
    }
    if (f.deletion_file && !f.deletion_file->num_deleted_rows) {
      TRY_ASSIGN(uint64_t deleted, file.deleted_row_count());
      f.deletion_file->num_deleted_rows = deleted;
    }
  }
  return fragments;
}

Result<void> carry_over_row_ids(const Dataset& dataset, const std::vector<table::Fragment>& sources,
                                std::vector<table::Fragment>& new_fragments) {
  table::RowIdSequence all;
  // The sequences are taken one after another: a fragment's is held inline in its record as a
  // rule (and cached once decoded), so there are no reads to overlap; an external one is one
  // small read of a task that rewrites whole data files.
  for (const auto& f : sources) {
    TRY_ASSIGN(auto sequence, dataset.row_id_sequence(f));
    if (!f.deletion_file) {
      all.extend(*sequence);
      continue;
    }
    TRY_ASSIGN(auto deleted, dataset.deletion_vector(f));
    // The deleted offsets are walked once, ascending, beside the segments: the cost follows the
    // deletions, not the rows.
    SortedOffsetIter gone = deleted->sorted_offsets();
    std::optional<uint32_t> next_gone = gone.next();
    std::vector<table::U64Segment> masked;
    uint64_t start = 0;
    for (const auto& segment : sequence->segments()) {
      const uint64_t end = start + segment.len();
      std::vector<uint32_t> positions;
      for (; next_gone && *next_gone < end; next_gone = gone.next()) {
        if (*next_gone >= start) positions.push_back(static_cast<uint32_t>(*next_gone - start));
      }
      table::U64Segment kept = positions.empty() ? segment : segment.delete_positions(positions);
      if (kept.len() > 0) masked.push_back(std::move(kept));
      start = end;
    }
    all.extend(table::RowIdSequence(std::move(masked)));
  }
  TRY_ASSIGN(auto lengths, new_fragment_lengths(new_fragments));
  TRY_ASSIGN(auto pieces, split_row_id_sequence(all, lengths));
  for (size_t i = 0; i < pieces.size(); ++i) {
    new_fragments[i].row_id_meta = table::RowIdMeta{pieces[i].encode()};
  }
  return {};
}

// The versions are expanded to one per row, masked and cut, and each piece encoded again as runs
// of equal versions: a task holds at most a few target-sized fragments, so the lists stay small,
// and the pieces come out with neighbouring runs of one version joined rather than kept apart.
// Every row keeps the versions it had, and the refusals are the same as for cut runs.
Result<void> carry_over_row_versions(const Dataset& dataset,
                                     const std::vector<table::Fragment>& sources,
                                     std::vector<table::Fragment>& new_fragments) {
  std::vector<uint64_t> created, updated;
  for (const auto& f : sources) {
    // The fragment's recorded row count: a compaction records every source's count before it
    // rewrites (the fragments' statistics are filled first), so the row ids are not decoded here
    // for it; a source without one carries no rows' versions.
    const uint64_t rows = f.physical_rows.value_or(0);
    TRY_ASSIGN(auto c,
               versions_per_row(f.created_at_version_meta, nullptr, rows, f.id, "created_at"));
    TRY_ASSIGN(auto u, versions_per_row(f.last_updated_at_version_meta, &c, rows, f.id,
                                        "last_updated_at"));
    std::shared_ptr<const DeletionVector> deleted;
    if (f.deletion_file) {
      TRY_ASSIGN(deleted, dataset.deletion_vector(f));
    }
    c = without_deleted(std::move(c), deleted.get());
    u = without_deleted(std::move(u), deleted.get());
    created.insert(created.end(), c.begin(), c.end());
    updated.insert(updated.end(), u.begin(), u.end());
  }
  TRY_ASSIGN(auto lengths, new_fragment_lengths(new_fragments, /*missing_is_empty=*/true));
  // The new fragments must hold exactly the rows whose versions the sources kept.
  uint64_t left = created.size();
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] > left) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Got too few version runs for chunk {}. Expected chunk size: {}, remaining needed: {}",
          i, lengths[i], lengths[i] - left)));
    }
    left -= lengths[i];
  }
  if (left > 0) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Got too many version runs for the provided chunk lengths. Processed {} chunks out of {} "
        "expected",
        lengths.size(), lengths.size())));
  }
  size_t at = 0;
  for (size_t i = 0; i < new_fragments.size(); ++i) {
    const size_t n = lengths[i];
    new_fragments[i].created_at_version_meta =
        table::RowIdMeta{encode_runs(std::span(created).subspan(at, n))};
    new_fragments[i].last_updated_at_version_meta =
        table::RowIdMeta{encode_runs(std::span(updated).subspan(at, n))};
    at += n;
  }
  return {};
}

Result<RewriteOutcome> rewrite_compaction_task(const std::shared_ptr<const Dataset>& dataset,
                                               RewriteTask task,
                                               const CompactionSettings& options) {
  const table::Manifest& manifest = dataset->manifest();
  RewriteOutcome out;
  out.read_version = manifest.version;
  if (task.fragments.empty()) return out;

  // The rows go out in fragment-id order, so that the old addresses ascend with the new ones.
  std::stable_sort(task.fragments.begin(), task.fragments.end(),
                   [](const table::Fragment& a, const table::Fragment& b) { return a.id < b.id; });
  TRY_ASSIGN(out.source_fragments, fill_fragment_stats(dataset, std::move(task.fragments),
                                                       !manifest.writer_version.has_value()));
  const bool stable = manifest.uses_stable_row_ids();
  const std::string task_id = table::uuid_to_string(table::new_uuid());

  WriteParams params;
  params.mode = WriteMode::kAppend;
  params.max_rows_per_file = options.target_rows;
  params.max_rows_per_group = options.max_rows_per_group;
  if (options.max_bytes_per_file) params.max_bytes_per_file = *options.max_bytes_per_file;
  params.enable_stable_row_ids = stable;
  // The table's own session rather than none: the values of blob columns go back into the
  // table's bases, whose stores the write opens through the session's registry. A fresh registry
  // would know only the default schemes, so a base on a store registered with the table's session
  // would not open, and every task would open each base's store anew.
  params.session = dataset->session();
  // Outside blob references are written again as they were stored: an absolute one was allowed
  // when it was first written.
  params.allow_external_blob_outside_bases = true;

  const RewriteMode mode = options.mode_in_force();
  bool binary_copy = false;
  if (mode != RewriteMode::kReencode) {
    // A file that cannot be read fails the task: its error is not taken for "not eligible".
    // The files' own metadata is checked by the copy as it opens them.
    TRY_ASSIGN(binary_copy, check_binary_copy_eligibility(dataset, out.source_fragments, false));
    if (!binary_copy && mode == RewriteMode::kRequireBinaryCopy) {
      return fail(TorvoError::not_supported(
          fmt::format("compaction task {}: binary copy is not supported", task_id)));
    }
  }

  std::vector<uint64_t> addresses;
  if (binary_copy) {
    TRY_ASSIGN(auto copied,
               binary_copy_fragments(dataset, out.source_fragments,
                                     options.copy_read_budget_bytes.value_or(16 * 1024 * 1024),
                                     options.target_rows));
    if (copied) out.new_fragments = std::move(*copied);
    if ((!copied || out.new_fragments.empty()) && mode == RewriteMode::kRequireBinaryCopy) {
      return fail(TorvoError::not_supported(
          fmt::format("compaction task {}: binary copy is not supported", task_id)));
    }
    // A file whose metadata rules the copy out: the task is re-encoded.
    binary_copy = copied.has_value();
  }
  if (binary_copy) {
    // Every physical row was copied: binary copy takes no fragment with deletions.
    for (const auto& f : out.source_fragments) {
      for (uint64_t offset = 0; offset < f.physical_rows.value_or(0); ++offset) {
        addresses.push_back(f.id << 32 | offset);
      }
    }
  } else {
    scan::ScanRequest request;
    request.fragments = out.source_fragments;
    // Addresses are read with stable row ids too: they show that the rows came in the order in
    // which their ids and versions are carried over, and they locate blob values.
    request.with_row_address = true;
    if (options.batch_size) {
      request.batch_size = static_cast<uint32_t>(std::min<uint64_t>(*options.batch_size, UINT32_MAX));
    }
    TRY_ASSIGN(auto stream, scan::stored_scan_stream(dataset, request));
    const arrow::SchemaRef& schema = stream->schema();
    std::vector<int> projection;
    int position = -1;
    for (int i = 0; i < schema->num_fields(); ++i) {
      if (schema->fields()[static_cast<size_t>(i)].name() == kRowAddrColumn) {
        position = i;
      } else {
        projection.push_back(i);
      }
    }
    if (position < 0) return fail(TorvoError::internal("the compaction scan lacks _rowaddr"));
    std::vector<arrow::Field> fields;
    std::vector<std::pair<size_t, int32_t>> blob_columns;
    for (int i : projection) {
      const arrow::Field& field = schema->field(i);
      auto own = std::find_if(manifest.schema.fields.begin(), manifest.schema.fields.end(),
                              [&](const Field& f) { return f.name == field.name(); });
      if (own == manifest.schema.fields.end() || !own->is_blob_v2()) {
        fields.push_back(field);
        continue;
      }
      blob_columns.emplace_back(fields.size(), own->id);
      fields.emplace_back(field.name(), arrow::DataType::struct_(BlobV2Values::write_fields()),
                          field.nullable(), own->metadata);
    }
    auto blobs = blob_columns.empty() ? nullptr : std::make_unique<BlobV2Values>(dataset);
    // The addresses are handed back through a sink the stream fills as its batches pass, not a
    // value sent once at the stream's end: the write reads the stream to its end or returns its
    // error, so once it is back without one the sink holds the address of every row it wrote.
    auto sink = std::make_shared<std::vector<uint64_t>>();
    auto captured = std::make_unique<AddressCaptureStream>(
        std::move(stream), arrow::Schema::make(std::move(fields), schema->metadata()),
        std::move(projection), position, sink, std::move(blob_columns), std::move(blobs));
    ExistingDataset existing{manifest.schema, manifest.data_format.version, manifest.base_paths};
    TRY_ASSIGN(WrittenFragments written,
               write_fragments_internal(&existing, dataset->store(), dataset->base(),
                                        manifest.schema, std::move(captured), params,
                                        std::nullopt));
    out.new_fragments = std::move(written.fragments);
    addresses = std::move(*sink);
  }

  if (!stable) {
    out.row_addrs = encode_row_addrs(addresses);
  } else {
    TRY(carry_over_row_ids(*dataset, out.source_fragments, out.new_fragments));
    TRY(carry_over_row_versions(*dataset, out.source_fragments, out.new_fragments));
  }
  out.metrics.fragments_replaced = out.source_fragments.size();
  out.metrics.fragments_written = out.new_fragments.size();
  out.metrics.files_replaced = files_of(out.source_fragments);
  out.metrics.files_written = files_of(out.new_fragments);
  return out;
}

}  // namespace torvo::optimize
