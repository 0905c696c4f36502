// Building small tables for tests: write batches as fragments and commit them as a new version,
// delete rows by writing deletion files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"

namespace torvo::testing {

struct TestTable {
  std::shared_ptr<io::ObjectStore> store;
  io::ObjectPath base;
  std::string uri;
  std::shared_ptr<Session> session = Session::make_default();
  // New fragments get row ids from the manifest's counter.
  bool stable_row_ids = false;
  // The data-file version the table is created with (absent: the default).
  std::optional<encoding::TorvoFileVersion> data_storage_version;
  // The commit time the versions this object commits record (absent: the clock's).
  std::optional<unsigned __int128> commit_timestamp_nanos;

  // Appends the batches as new fragments (one per `rows_per_file` rows) in a new version;
  // the first call creates the table. Each of these commits keeps the indices of the version
  // it follows.
  Result<uint64_t> append(const std::vector<arrow::RecordBatch>& batches,
                          uint64_t rows_per_file = 1 << 20,
                          std::optional<std::string> branch = std::nullopt);
  // Deletes the rows of fragment `fragment_id` at the given offsets (added to its earlier
  // deletions) in a new version. `bitmap` picks the "bin" form.
  Result<uint64_t> delete_rows(uint64_t fragment_id, const std::vector<uint32_t>& offsets,
                               bool bitmap = false);
  // Commits a copy of the latest manifest with its config replaced.
  Result<uint64_t> set_config(std::map<std::string, std::string> config);
  // Commits a copy of the latest manifest with its fragments replaced.
  Result<uint64_t> set_fragments(std::vector<table::Fragment> fragments);
  // Commits a copy of the latest manifest as `edit` changes it.
  Result<uint64_t> edit_manifest(const std::function<void(table::Manifest&)>& edit);
  Result<std::shared_ptr<Dataset>> open(OpenOptions options = {}) const;
};

// A table under a fresh path of the in-memory store, or of a local directory.
TestTable memory_table(std::string name = "t");
TestTable local_table(const std::string& dir);

// A fresh directory under the system's temporary directory, its name starting with `prefix`;
// removed with all it holds when the object goes. Aborts when none can be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The "id" column of every live row, in scan order; a failed read fails the test and reads as
// no rows.
std::vector<int64_t> ids_of(const Dataset& dataset);

// Commits a version that changes only a config key, then runs from it a cleanup that takes
// every unreferenced file however recent (versions older than now, delete_unverified): a
// write's files until its commit names them. (A cleanup leaves files newer than every version
// it keeps; the new version is newer than what was written before the call.)
Result<void> prune_unverified(const TestTable& table);

// Puts a store in front of the table's that runs `hook` once, with the object's path, right
// after the next object under an "_indices" directory is stored (an index file a build wrote
// and no version names yet). Answers whether the hook has run. The table must be of the
// in-memory store, whose writes all reach its client store.
std::function<bool()> after_next_index_file(TestTable& table,
                                           std::function<void(const io::ObjectPath&)> hook);

// The sorted values of the int64 column `id` of the rows `filter` selects, read by a scan the
// table's indexes may serve; an error when the scan fails.
Result<std::vector<int64_t>> ids_where(const std::shared_ptr<const Dataset>& dataset,
                                       const std::string& filter);

}  // namespace torvo::testing
