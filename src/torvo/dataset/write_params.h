// Parameters of a write and the progress interface of a fragment write.
//
//   WriteParams params;                       // defaults: 1,048,576 rows and 90 GiB per file,
//   params.mode = WriteMode::kAppend;         // 1,024 rows per legacy group, Create mode
//   params.progress = std::make_shared<MyProgress>();
//
//   TargetBase: one base location that receives new data files, resolved by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/fragment.h"

namespace torvo {

enum class WriteMode : uint8_t { kCreate = 0, kAppend = 1, kOverwrite = 2 };
// "Create", "Append", "Overwrite".
std::string_view write_mode_name(WriteMode mode);

// Told about every data file a fragment write opens, and about those it closes on a limit.
// An error from either call ends the write.
class FragmentWriteProgress {
 public:
  virtual ~FragmentWriteProgress() = default;
  virtual std::string debug_string() const = 0;
  // Right after the fragment's data file was opened, before anything is written to it.
  virtual Result<void> begin(const table::Fragment& fragment) = 0;
  // After the file was finished on the row or byte limit (not for the file the input ends in),
  // before the fragment records its rows and file.
  virtual Result<void> complete(const table::Fragment& fragment) = 0;
};

class NoopFragmentWriteProgress final : public FragmentWriteProgress {
 public:
  std::string debug_string() const override { return "NoopFragmentWriteProgress"; }
  Result<void> begin(const table::Fragment&) override { return {}; }
  Result<void> complete(const table::Fragment&) override { return {}; }
};

struct WriteParams {
  uint64_t max_rows_per_file = 1024 * 1024;
  uint64_t max_rows_per_group = 1024;
  uint64_t max_bytes_per_file = 90ULL * 1024 * 1024 * 1024;
  WriteMode mode = WriteMode::kCreate;
  std::optional<io::ObjectStoreParams> store_params;
  std::shared_ptr<FragmentWriteProgress> progress = std::make_shared<NoopFragmentWriteProgress>();
  std::optional<encoding::TorvoFileVersion> data_storage_version;
  std::optional<std::vector<table::BasePath>> initial_bases;
  bool allow_external_blob_outside_bases = false;
};

// A base location chosen to receive new data files.
struct TargetBase {
  io::ObjectPath base_dir;
  std::shared_ptr<io::ObjectStore> object_store;
  uint32_t base_id = 0;
  // The root of a dataset: its data files go into its "data" directory.
  bool is_dataset_root = false;
};

// 50 characters: a random version-4 UUID, its first 3 bytes as 24 binary digits (most
// significant bit first), then its other 13 bytes as 26 lowercase hex digits.
std::string new_uuid_string();

}  // namespace torvo
