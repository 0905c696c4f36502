/*
 * Stores the deleted row offsets of one fragment as a single object and reads them back. The
 * writer chooses the encoding from the in-memory form of the vector and hands back a DeletionFile
 * record. That record and the fragment id are enough to derive the object's path again, which is
 * how the reader finds it. Decoding goes by the type in the record, not by the bytes, so the
 * record must stay with the file it was made for.
 */
#include "torvo/table/deletion.h"

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/arrow/record_batch.h"
#include "platform/base/thread_random.h"
#include "torvo/cache/cache_keys.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/core/trace_span.h"

namespace torvo::table {

namespace {

const char* extension(DeletionFileType type) {
  return type == DeletionFileType::kBitmap ? "bin" : "arrow";
}

// It names a file: from the system's source, which a fork's child does not share.
uint64_t random_id() { return base::system_random_u64(); }

}  // namespace

// Fragment 3, read version 2, id 17 and a bitmap give _deletions/3-2-17.bin under the base. Writer
// and reader both derive the name here, so a change of the format would leave files already stored
// out of reach.
io::ObjectPath deletion_file_path(const io::ObjectPath& base, uint64_t fragment_id,
                                  const DeletionFile& file) {
  return base.child("_deletions")
      .child(fmt::format("{}-{}-{}.{}", fragment_id, file.read_version, file.id,
                         extension(file.file_type)));
}

arrow::SchemaRef deletion_file_schema() {
  return arrow::Schema::make({arrow::Field("row_id", arrow::DataType::uint32(), false)});
}

// Uses the same four values as the file name. The base path is not among them, so the key tells
// files apart only within one table.
std::string deletion_cache_key(uint64_t fragment_id, const DeletionFile& file) {
  return DeletionFileKey{fragment_id, file.read_version, file.id,
                         file.file_type == DeletionFileType::kBitmap ? DeletionFileKind::kBitmap
                                                                     : DeletionFileKind::kArrow}
      .key_text();
}

Result<std::optional<DeletionFile>> write_deletion_file(const io::ObjectStore& store,
                                                        const io::ObjectPath& base,
                                                        uint64_t fragment_id, uint64_t read_version,
                                                        const DeletionVector& deletions) {
  if (deletions.is_none()) return std::optional<DeletionFile>();
  DeletionFile record;
  record.read_version = read_version;
  // Two writers deleting from the same fragment at the same read version may differ only in this
  // id, which keeps one from landing on the other's file. It must be set before the path is
  // derived below.
  record.id = random_id();
  std::vector<uint8_t> bytes;
  if (const auto* set = deletions.as_set()) {
    record.file_type = DeletionFileType::kArray;
    record.num_deleted_rows = set->size();
    arrow::UInt32Builder builder;
    for (uint32_t v : *set) builder.append(v);
    TRY_ASSIGN(auto column, builder.finish());
    auto schema = deletion_file_schema();
    TRY_ASSIGN(auto batch, arrow::RecordBatch::make(schema, {column}));
    // The offsets' high bytes are mostly zero: the file's body is ZSTD-compressed buffer by
    // buffer, and every message of it, the first included, starts on a 64-byte boundary.
    arrow::ipc::IpcWriteOptions options;
    options.compression = arrow::ipc::Compression::kZstd;
    options.alignment = 64;
    options.pad_magic_to_alignment = true;
    TRY_ASSIGN(auto buffer, arrow::ipc::write_file(schema, {batch}, options));
    bytes.assign(buffer->data(), buffer->data() + buffer->size());
  } else {
    const RoaringBitmap* bitmap = deletions.as_bitmap();
    record.file_type = DeletionFileType::kBitmap;
    record.num_deleted_rows = bitmap->cardinality();
    // The true here and in the write selects the portable format, and both must agree: the buffer
    // is sized for exactly what the write puts into it, and the decoder expects that format.
    bytes.resize(bitmap->getSizeInBytes(true));
    bitmap->write(reinterpret_cast<char*>(bytes.data()), true);
  }
  // The record goes back only after the put succeeded, so a caller gets no record of a file that
  // failed to be written.
  TRY(store.put(deletion_file_path(base, fragment_id, record), bytes));
  return std::optional<DeletionFile>(record);
}

Result<DeletionVector> decode_deletion_file(std::span<const uint8_t> bytes, DeletionFileType type,
                                            const std::string& path) {
  if (type == DeletionFileType::kBitmap) {
    size_t consumed = 0;
    auto bitmap = read_portable_bitmap(bytes, &consumed);
    if (!bitmap) return fail(TorvoError::corrupt_file(path, box_error(bitmap.error())));
    return DeletionVector::from_bitmap(std::move(*bitmap));
  }
  auto buffer = arrow::Buffer::wrap(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr);
  TRY_ASSIGN(auto reader, arrow::ipc::FileReader::open(buffer));
  auto batches = reader->read_all();
  if (!batches) return fail(TorvoError::corrupt_file(path, box_error(batches.error())));
  // The writer puts all offsets into one batch, and only the first is read below; a second one
  // accepted here would silently lose its deletions.
  if (batches->size() != 1) {
    return fail(TorvoError::corrupt_file(
        path, fmt::format("Expected exactly one batch in deletion file, got {}", batches->size())));
  }
  const auto& batch = (*batches)[0];
  auto expected = deletion_file_schema();
  // Compared before the column is touched: a match proves there is a column 0 to fetch.
  if (!(*batch.schema() == *expected)) {
    return fail(TorvoError::corrupt_file(
        path, fmt::format("Expected schema {} in deletion file, got {}", expected->to_string(),
                          batch.schema()->to_string())));
  }
  const auto* column = batch.column(0)->try_as<arrow::UInt32Array>();
  if (column == nullptr) {
    return fail(TorvoError::corrupt_file(path, "deletion file column is not UInt32"));
  }
  DeletionVector::OffsetSet set;
  set.reserve(static_cast<size_t>(column->length()));
  for (int64_t i = 0; i < column->length(); ++i) {
    // Unreached through this IPC reader, which refuses a null under a non-null field itself (as
    // CorruptFile with its own text); kept for a reader that lets one through.
    if (column->is_null(i)) {
      return fail(TorvoError::corrupt_file(path, "Null values are not allowed in deletion files"));
    }
    set.insert(column->value(i));
  }
  return DeletionVector::from_set(std::move(set));
}

Result<DeletionVector> read_deletion_file(const io::ObjectStore& store, const io::ObjectPath& base,
                                          uint64_t fragment_id, const DeletionFile& file) {
  io::ObjectPath path = deletion_file_path(base, fragment_id, file);
  // Opened before the fetch, so the span covers fetching and decoding and closes on the error
  // returns too.
  TraceSpan span("read_deletion_file", TraceLevel::kDebug);
  TRY_ASSIGN(auto bytes, store.read_one_all(path));
  span.record("bytes_read", bytes.size());
  return decode_deletion_file(bytes.span(), file.file_type, path.as_str());
}

}  // namespace torvo::table
