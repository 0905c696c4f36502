// Blob v2 columns on their way into a data file. The user writes a blob v2 column as a struct of
// the value bytes (`data`) and an optional reference to an outside object (`uri`); before the
// data file encodes a batch, each such column is rewritten into a struct that says where every
// value lives:
//   kind 0 (inline)    the bytes stay in the data file (values up to 65,536 bytes)
//   kind 1 (packed)    appended to a pack file of the data file (up to 1 GiB per pack)
//   kind 2 (dedicated) a blob file of its own (values above the column's threshold, 4 MiB by
//                      default, or the field metadata
//                      "torvo-encoding:blob-dedicated-size-threshold")
//   kind 3 (external)  a reference, relative to one of the table's external bases when it lies
//                      under one, else (when allowed) an absolute URI
// Blob files of the data file <dir>/<stem>.torvo live in <dir>/<stem>/, named by blob_file_path.
//
//   BlobWriteState state(store, data_dir, stem, write_schema, setup, allow_outside);
//   TRY_ASSIGN(auto rewritten, state.preprocess_batches(batches));   // per write call
//   TRY(state.finish());                                              // before the file's finish
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/registry.h"
#include "torvo/table/fragment.h"

namespace torvo {

inline constexpr std::string_view kBlobDedicatedThresholdKey =
    "torvo-encoding:blob-dedicated-size-threshold";
inline constexpr uint64_t kDefaultBlobDedicatedThreshold = 4 * 1024 * 1024;
inline constexpr uint64_t kBlobInlineLimit = 65536;
inline constexpr uint64_t kBlobPackSizeLimit = uint64_t{1} << 30;

enum class BlobStorageKind : uint8_t { kInline = 0, kPacked = 1, kDedicated = 2, kExternal = 3 };

// A registered base that external references may lie under.
struct ExternalBase {
  std::string store_prefix;
  std::string path;  // object-store path within that store
  uint32_t id = 0;
};

// Shared, read-only, by every data file of one write.
struct BlobWriteSetup {
  std::vector<ExternalBase> external_bases;
  std::shared_ptr<io::ObjectStoreRegistry> registry;
  std::optional<io::StorageOptions> storage_options;
};

// The setup of a write: every base path is opened through `registry` (one that cannot be opened
// fails the setup); each that is not a dataset root becomes an external base (the first entry of
// a base id counts).
Result<std::shared_ptr<const BlobWriteSetup>> make_blob_write_setup(
    std::shared_ptr<io::ObjectStoreRegistry> registry, const io::ObjectStoreParams& params,
    const std::vector<table::BasePath>& base_paths);

// The struct of the builders' finished arrays, one member per field, in order.
Result<arrow::ArrayRef> finish_struct(std::vector<arrow::Field> fields,
                                      std::initializer_list<arrow::ArrayBuilder*> children,
                                      int64_t length, std::optional<arrow::NullBuffer> nulls);

// The rewritten column type: kind, data, uri, blob_id, blob_size, position.
const arrow::DataType& BLOB_V2_STORAGE_TYPE();

// The blob rewrite of one data file; used by one task at a time.
class BlobWriteState {
 public:
  BlobWriteState(std::shared_ptr<io::ObjectStore> object_store, io::ObjectPath data_dir,
                 std::string file_stem, const Schema& write_schema,
                 std::shared_ptr<const BlobWriteSetup> setup,
                 bool allow_external_blob_outside_bases);

  // The batches of one write call, rewritten in order; the first error ends the call.
  Result<std::vector<arrow::RecordBatch>> preprocess_batches(
      std::span<const arrow::RecordBatch> batches);
  Result<arrow::RecordBatch> preprocess_batch(const arrow::RecordBatch& batch);
  // Completes the open pack file, if any.
  Result<void> finish();

 private:
  struct Column {
    bool is_blob_v2 = false;
    uint64_t threshold = kDefaultBlobDedicatedThreshold;
    arrow::Metadata metadata;
  };
  struct External {
    uint32_t blob_id = 0;
    std::string uri;
  };

  Result<arrow::ArrayRef> rewrite_column(const arrow::ArrayRef& column, const Column& info);
  Result<uint32_t> write_dedicated(std::string_view bytes);
  // Answers (pack id, offset of the value in the pack).
  Result<std::pair<uint32_t, uint64_t>> write_packed(std::string_view bytes);
  Result<void> close_pack();
  Result<External> resolve_external_uri(std::string_view uri) const;

  std::shared_ptr<io::ObjectStore> store_;
  io::ObjectPath data_dir_;
  std::string stem_;
  std::vector<Column> columns_;
  std::shared_ptr<const BlobWriteSetup> setup_;
  bool allow_outside_;
  // The open pack file.
  std::unique_ptr<io::PositionedWriter> pack_;
  uint32_t pack_id_ = 0;
  uint64_t pack_position_ = 0;
  uint32_t next_blob_id_ = 1;
};

}  // namespace torvo
