#include "torvo/dataset/fragment_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "torvo/dataset/blob_write.h"
#include "torvo/file/datatypes.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/table/manifest_io.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;

class CurrentFragmentFileWriter final : public FragmentFileWriter {
 public:
  CurrentFragmentFileWriter(std::unique_ptr<file::FileWriter> writer, std::string name,
                            std::optional<uint32_t> base_id, std::unique_ptr<BlobWriteState> blobs)
      : writer_(std::move(writer)),
        name_(std::move(name)),
        base_id_(base_id),
        blobs_(std::move(blobs)) {}

  Result<void> write_batches(std::span<const arrow::RecordBatch> batches) override {
    if (blobs_ != nullptr) {
      // Every batch of the call is rewritten before any of it reaches the file.
      TRY_ASSIGN(auto rewritten, blobs_->preprocess_batches(batches));
      for (const auto& batch : rewritten) TRY(writer_->write_batch(batch));
      return {};
    }
    for (const auto& batch : batches) TRY(writer_->write_batch(batch));
    return {};
  }

  Result<uint64_t> position() override { return writer_->tell(); }

  Result<FinishedDataFile> finish() override {
    if (blobs_ != nullptr) TRY(blobs_->finish());
    TRY_ASSIGN(uint64_t rows, writer_->finish());
    // A fragment records its rows in 32 bits: a larger count is refused, not cut short.
    if (rows > UINT32_MAX) {
      return fail(TorvoError::invalid_input(
          fmt::format("data file {} holds {} rows, more than one file can record", name_, rows)));
    }
    table::DataFile file;
    file.path = name_;
    for (const auto& [field_id, column] : writer_->field_id_to_column_indices()) {
      file.fields.push_back(field_id);
      file.column_indices.push_back(static_cast<int32_t>(column));
    }
    auto numbers = encoding::to_numbers(writer_->version());
    file.file_major_version = numbers.major;
    file.file_minor_version = numbers.minor;
    TRY_ASSIGN(uint64_t size, writer_->tell());
    file.file_size_bytes->set(size);
    file.base_id = base_id_;
    return FinishedDataFile{static_cast<uint32_t>(rows), std::move(file)};
  }

 private:
  std::unique_ptr<file::FileWriter> writer_;
  std::string name_;
  std::optional<uint32_t> base_id_;
  std::unique_ptr<BlobWriteState> blobs_;
};

// A legacy file: its batches hold `rows_per_group` rows each (the last one fewer), gathered from
// whatever batches the writer is given. The write path cuts its stream at the file's row limit
// only, not into groups, so that a file never outgrows that limit when the group size does not
// divide it; the groups are made here instead, and each write call is not one stored batch: a
// legacy file read back gives batches of the group size whatever sizes it was written in.
class LegacyFragmentFileWriter final : public FragmentFileWriter {
 public:
  LegacyFragmentFileWriter(file::legacy::LegacyFileWriter writer, std::string name,
                           std::optional<uint32_t> base_id, uint64_t rows_per_group)
      : writer_(std::move(writer)),
        name_(std::move(name)),
        base_id_(base_id),
        rows_per_group_(std::max<uint64_t>(rows_per_group, 1)) {}

  Result<void> write_batches(std::span<const arrow::RecordBatch> batches) override {
    for (const auto& batch : batches) {
      int64_t offset = 0;
      while (offset < batch.num_rows()) {
        const int64_t room = static_cast<int64_t>(rows_per_group_ - pending_rows_);
        const int64_t take = std::min(room, batch.num_rows() - offset);
        pending_.push_back(batch.slice(offset, take));
        pending_rows_ += static_cast<uint64_t>(take);
        offset += take;
        if (pending_rows_ == rows_per_group_) TRY(flush());
      }
    }
    return {};
  }

  // The bytes written, without the rows still waiting for their group (fewer than one group):
  // their size is known only once they are encoded, and writing them out here, at each call,
  // would cut the file's groups wherever the caller asks. A file closed on the byte limit can then
  // pass it by up to one group more than by what the last write added.
  Result<uint64_t> position() override { return writer_.tell(); }

  Result<FinishedDataFile> finish() override {
    TRY(flush());
    TRY_ASSIGN(uint64_t rows, writer_.finish());
    if (rows > UINT32_MAX) {
      return fail(TorvoError::invalid_input(
          fmt::format("data file {} holds {} rows, more than one file can record", name_, rows)));
    }
    table::DataFile file;
    file.path = name_;
    file.fields = field_ids_pre_order(writer_.schema().fields);
    std::sort(file.fields.begin(), file.fields.end());
    auto numbers = encoding::to_numbers(TorvoFileVersion::kLegacy);
    file.file_major_version = numbers.major;
    file.file_minor_version = numbers.minor;
    // The size of the whole file, tail included: reads are bounded by it.
    TRY_ASSIGN(uint64_t size, writer_.tell());
    file.file_size_bytes->set(size);
    file.base_id = base_id_;
    return FinishedDataFile{static_cast<uint32_t>(rows), std::move(file)};
  }

 private:
  Result<void> flush() {
    if (pending_.empty()) return {};
    auto batches = std::move(pending_);
    pending_.clear();
    pending_rows_ = 0;
    return writer_.write(batches);
  }

  file::legacy::LegacyFileWriter writer_;
  std::string name_;
  std::optional<uint32_t> base_id_;
  uint64_t rows_per_group_;
  std::vector<arrow::RecordBatch> pending_;
  uint64_t pending_rows_ = 0;
};

}  // namespace

Result<std::unique_ptr<FragmentFileWriter>> open_fragment_writer(
    const std::shared_ptr<io::ObjectStore>& object_store, const Schema& write_schema,
    const io::ObjectPath& base_dir, TorvoFileVersion version, bool use_data_dir,
    std::optional<uint32_t> base_id, uint64_t legacy_rows_per_group, const BlobWriteOptions& blobs,
    bool retain_input_arrays) {
  const std::string stem = new_uuid_string();
  std::string name = stem + std::string(kDataFileSuffix);
  io::ObjectPath dir = use_data_dir ? base_dir.child(kDataDirName) : base_dir;
  io::ObjectPath path = dir.child(name);

  // Refused before the object is made: the legacy writer is made without a check of its own.
  TRY(file::check_storable_types(write_schema));
  // A new uuid's name, read only once a commit lists the file.
  TRY_ASSIGN(std::unique_ptr<io::PositionedWriter> object_writer,
             object_store->create_new_writer(path));
  if (version == TorvoFileVersion::kLegacy) {
    file::legacy::LegacyFileWriter writer(std::move(object_writer), write_schema, {},
                                          table::write_schema_manifest);
    return std::unique_ptr<FragmentFileWriter>(std::make_unique<LegacyFragmentFileWriter>(
        std::move(writer), std::move(name), base_id, legacy_rows_per_group));
  }
  file::FileWriterOptions options;
  options.format_version = version;
  options.retain_input_arrays = retain_input_arrays;
  TRY_ASSIGN(auto writer, file::FileWriter::make(std::move(object_writer), write_schema, options));
  std::unique_ptr<BlobWriteState> blob_state;
  if (version >= TorvoFileVersion::kV2_2) {
    blob_state = std::make_unique<BlobWriteState>(object_store, dir, stem, write_schema,
                                                  blobs.setup, blobs.allow_outside_bases);
  }
  return std::unique_ptr<FragmentFileWriter>(std::make_unique<CurrentFragmentFileWriter>(
      std::move(writer), std::move(name), base_id, std::move(blob_state)));
}

FragmentWriterFactory::FragmentWriterFactory(std::shared_ptr<io::ObjectStore> object_store,
                                             io::ObjectPath base_dir, Schema write_schema,
                                             TorvoFileVersion version,
                                             std::optional<std::vector<TargetBase>> target_bases)
    : object_store_(std::move(object_store)),
      base_dir_(std::move(base_dir)),
      write_schema_(std::move(write_schema)),
      version_(version),
      target_bases_(std::move(target_bases)) {}

Result<NextFragmentWriter> FragmentWriterFactory::new_writer() {
  NextFragmentWriter out;
  if (!target_bases_) {
    TRY_ASSIGN(out.writer, open_fragment_writer(object_store_, write_schema_, base_dir_, version_,
                                                /*use_data_dir=*/true, std::nullopt,
                                                legacy_rows_per_group, blobs, retain_input_arrays));
    return out;
  }
  if (target_bases_->empty()) {
    return fail(TorvoError::invalid_input("the list of target bases is empty"));
  }
  size_t i = next_base_.fetch_add(1) % target_bases_->size();
  const TargetBase& base = (*target_bases_)[i];
  TRY_ASSIGN(out.writer, open_fragment_writer(base.object_store, write_schema_, base.base_dir,
                                              version_, base.is_dataset_root, base.base_id,
                                              legacy_rows_per_group, blobs, retain_input_arrays));
  return out;
}

}  // namespace torvo
