// Parameters of a write and the progress interface of a fragment write.
//
//   WriteParams params;                       // defaults: 1,048,576 rows and 90 GiB per file,
//   params.mode = WriteMode::kAppend;         // 1,024 rows per legacy group, Create mode
//   params.progress = std::make_shared<MyProgress>();
//
//   TargetBase: one base location that receives new data files, resolved by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/registry.h"
#include "torvo/table/commit.h"
#include "torvo/table/fragment.h"

namespace torvo {

class Session;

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
  virtual Result<void> on_fragment_started(const table::Fragment& fragment) = 0;
  // After the file was finished on the row or byte limit (not for the file the input ends in),
  // before the fragment records its rows and file.
  virtual Result<void> on_fragment_finished(const table::Fragment& fragment) = 0;
};

class NoopFragmentWriteProgress final : public FragmentWriteProgress {
 public:
  std::string debug_string() const override { return "NoopFragmentWriteProgress"; }
  Result<void> on_fragment_started(const table::Fragment&) override { return {}; }
  Result<void> on_fragment_finished(const table::Fragment&) override { return {}; }
};

// Cleanup of old versions after commits, written into a new table's configuration: every
// `interval` versions, those older than `older_than`.
struct AutoCleanupParams {
  uint64_t interval = 20;
  int64_t older_than_seconds = 14 * 86400;
  uint32_t older_than_nanos = 0;
};

struct WriteParams {
  uint64_t max_rows_per_file = 1024 * 1024;
  uint64_t max_rows_per_group = 1024;
  uint64_t max_bytes_per_file = 90ULL * 1024 * 1024 * 1024;
  WriteMode mode = WriteMode::kCreate;
  std::optional<io::ObjectStoreParams> store_params;
  // Copies of one WriteParams share this object.
  std::shared_ptr<FragmentWriteProgress> progress = std::make_shared<NoopFragmentWriteProgress>();
  // Instead of the handler the URL's scheme picks.
  std::shared_ptr<const table::CommitHandler> commit_handler;
  std::optional<encoding::TorvoFileVersion> data_storage_version;
  // Read only by a write that creates the table.
  bool enable_stable_row_ids = false;
  bool enable_v2_manifest_paths = true;
  std::shared_ptr<Session> session;
  std::optional<AutoCleanupParams> auto_cleanup = AutoCleanupParams{};
  bool skip_auto_cleanup = false;
  std::shared_ptr<const std::map<std::string, std::string>> transaction_properties;
  // Bases registered by a write that creates the table; id 0 asks for a new id.
  std::optional<std::vector<table::BasePath>> initial_bases;
  // Where the new data files go: bases by id, or by name or path (not both).
  std::optional<std::vector<uint32_t>> target_bases;
  std::optional<std::vector<std::string>> target_base_names_or_paths;
  bool allow_external_blob_outside_bases = false;
  // The data files buffer the input's arrays as they are rather than copies: for a caller whose
  // batches live until the write returns, so that each is held once while it is encoded.
  bool retain_input_arrays = false;

  // The defaults with only the data-file version set.
  static WriteParams with_storage_version(encoding::TorvoFileVersion version);
  // The session's registry, else a new default one (never shared between two writes).
  std::shared_ptr<io::ObjectStoreRegistry> store_registry() const;
};

// A base location chosen to receive new data files.
struct TargetBase {
  io::ObjectPath base_dir;
  std::shared_ptr<io::ObjectStore> object_store;
  uint32_t base_id = 0;
  // The root of a dataset: its data files go into its "data" directory.
  bool is_dataset_root = false;
};

// The stores of the bases the new data files go to; none when no target bases were asked for.
// Ids of `initial_bases` that are 0 are assigned here and written back into `params`.
Result<std::optional<std::vector<TargetBase>>> resolve_target_bases(
    WriteParams& params, const std::map<uint32_t, table::BasePath>* existing_bases);

// The commit handler of a write to `uri`: the given one, else the one the location calls for
// (table::commit_handler_from_url). A given handler cannot serve an "s3+ddb" location, and a
// caller-made store in `store_params` must come with its own handler (InvalidInput both).
Result<std::shared_ptr<const table::CommitHandler>> resolve_commit_handler(
    std::string_view uri, std::shared_ptr<const table::CommitHandler> given,
    const std::optional<io::ObjectStoreParams>& store_params);

// 50 characters: a random version-4 UUID, its first 3 bytes as 24 binary digits (most
// significant bit first), then its other 13 bytes as 26 lowercase hex digits.
std::string new_uuid_string();

}  // namespace torvo
