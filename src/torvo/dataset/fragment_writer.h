// The data file of a new fragment: its name and place, and the writer that fills it.
//
//   TRY_ASSIGN(auto writer, open_fragment_writer(store, schema, base_dir, version,
//                                                /*data_dir=*/true, /*base_id=*/std::nullopt));
//   writer->write_batches(batches); writer->position();
//   TRY_ASSIGN(auto done, writer->finish());
//   done.num_rows, done.data_file   (the record the fragment lists)
//
//   FragmentWriterFactory factory(store, base_dir, schema, version, target_bases);
//   TRY_ASSIGN(auto next, factory.new_writer());  // writer + empty fragment, bases in turn
//
// Each file is named by new_uuid_string() + ".torvo" and lies in <base>/data/, or directly in a
// target base that is not a dataset root.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/write_params.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/fragment.h"

namespace torvo {

inline constexpr std::string_view kDataDirName = "data";
inline constexpr std::string_view kDataFileSuffix = ".torvo";

struct FinishedDataFile {
  uint32_t num_rows = 0;
  table::DataFile data_file;
};

// Writer of one data file of a new fragment: write_batches() one or more times, position() at
// will, finish() once; each call completes before the next one starts.
class FragmentFileWriter {
 public:
  virtual ~FragmentFileWriter() = default;
  virtual Result<void> write_batches(std::span<const arrow::RecordBatch> batches) = 0;
  // Bytes written to the file so far.
  virtual Result<uint64_t> position() = 0;
  virtual Result<FinishedDataFile> finish() = 0;
};

struct BlobWriteSetup;

// How the blob v2 columns of a write are stored (files of version 2.2 and later).
struct BlobWriteOptions {
  std::shared_ptr<const BlobWriteSetup> setup;  // the external bases; none: no bases
  bool allow_outside_bases = false;
};

// A legacy file gathers its rows into batches of `legacy_rows_per_group` rows. From version 2.2
// on, blob v2 columns are rewritten on the way in: values above 64 KiB go to blob files in the
// directory named after the data file's stem, next to it.
Result<std::unique_ptr<FragmentFileWriter>> open_fragment_writer(
    const std::shared_ptr<io::ObjectStore>& object_store, const Schema& write_schema,
    const io::ObjectPath& base_dir, encoding::TorvoFileVersion version, bool use_data_dir,
    std::optional<uint32_t> base_id, uint64_t legacy_rows_per_group = 1024,
    const BlobWriteOptions& blobs = {}, bool retain_input_arrays = false);

struct NextFragmentWriter {
  std::unique_ptr<FragmentFileWriter> writer;
  table::Fragment fragment;  // id 0, no files yet
};

// Opens the data files of one write, picking the target bases in turn.
class FragmentWriterFactory {
 public:
  // `target_bases`, when given, must not be empty.
  FragmentWriterFactory(std::shared_ptr<io::ObjectStore> object_store, io::ObjectPath base_dir,
                        Schema write_schema, encoding::TorvoFileVersion version,
                        std::optional<std::vector<TargetBase>> target_bases);

  Result<NextFragmentWriter> new_writer();

  // Rows per batch of a legacy data file.
  uint64_t legacy_rows_per_group = 1024;
  BlobWriteOptions blobs;
  // Handed to the file writer (FileWriterOptions::retain_input_arrays): a caller that holds its
  // batches until the fragment is written asks for them not to be copied; it changes no byte of
  // the file, so the other options stay at their defaults.
  bool retain_input_arrays = false;

 private:
  std::shared_ptr<io::ObjectStore> object_store_;
  io::ObjectPath base_dir_;
  Schema write_schema_;
  encoding::TorvoFileVersion version_;
  std::optional<std::vector<TargetBase>> target_bases_;
  std::atomic<size_t> next_base_{0};
};

}  // namespace torvo
