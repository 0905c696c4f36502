// Opening one data file of a fragment for a projection: the fields of the file that the
// projection wants, a scan scheduler for the file, its metadata from the file-metadata cache
// (read from the file only on a miss), and a FileReader over it.
//
//   TRY_ASSIGN(std::optional<Reader> reader,
//              open_data_file(dataset, data_file, &projection, config));
//   if (!reader) ...the file holds none of the wanted fields: skip it...
//
// A legacy (0.x) file is opened through its own reader, over the same scheduled file; its
// dictionary values are read from the file itself (every file stores those its keys point at).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvo/cache/torvo_cache.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/kept_reads.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/registry.h"
#include "torvo/io/scheduler.h"
#include "torvo/table/fragment.h"

namespace torvo {

// How a fragment read wants its files opened.
struct FragmentReadConfig {
  std::optional<uint32_t> read_priority;
  // Shared by every file opened with this configuration: one I/O queue and budget.
  std::shared_ptr<io::ScanScheduler> shared_scheduler;
  std::optional<file::FileReaderOptions> reader_options;
};

// The directory holding a data file: <root>/data, or the registered base (its "data" directory
// when it is a dataset root), with the store that serves it.
struct DataFileLocation {
  std::shared_ptr<io::ObjectStore> store;
  io::ObjectPath path;
};

// What a table version keeps of each data file it has opened, so that opening the file again
// (every narrow query opens the files of its few fragments) locates nothing, reads no metadata
// and opens no file until a read that the kept reads (io::KeptReads) do not answer needs it.
// A data file is written once under a name of its own and never changed, so what is kept of it
// holds while the version lives; a read that must go to a file removed since fails as an open of
// it would. One per version and dataset root (Dataset::files()); at most `bound` files, the
// oldest given up first. Thread-safe.
class KeptDataFiles {
 public:
  struct File {
    io::ObjectPath path;
    std::shared_ptr<io::ObjectStore> base_store;  // null: the dataset's own store serves it
    uint64_t size = 0;
    // The opened reader's own, answered before the file is opened again.
    uint64_t block_size = 0;
    uint64_t io_parallelism = 0;
    bool reads_small_ranges_inline = false;
    std::shared_ptr<const io::KeptFileIdentity> kept_reads_identity;  // null: reads not kept
    std::shared_ptr<const file::CachedFileMetadata> metadata;  // null for a legacy file
    // The file reader's own entries: `of` (the dataset's metadata cache when the file was kept)
    // with the file's path as prefix. A reader over another cache makes its own.
    struct FileCache {
      TorvoCache of;
      TorvoCache prefixed;
    };
    std::optional<FileCache> file_cache;
  };

  KeptDataFiles(const std::shared_ptr<io::ObjectStore>& store, io::ObjectPath base_dir,
                size_t bound)
      : store_(store), base_dir_(std::move(base_dir)), bound_(bound) {}

  // Whether this is what a dataset over `store` rooted at `base_dir` keeps.
  bool belongs_to(const std::shared_ptr<io::ObjectStore>& store,
                  const io::ObjectPath& base_dir) const;
  std::shared_ptr<const File> find(const table::DataFile& data_file) const;
  void insert(const table::DataFile& data_file, std::shared_ptr<const File> file) const;

 private:
  using Key = std::pair<int64_t, std::string>;  // base id (-1: none), path in the manifest
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.first != b.first ? a.first < b.first
                                : std::string_view(a.second) < std::string_view(b.second);
    }
  };

  std::weak_ptr<io::ObjectStore> store_;
  io::ObjectPath base_dir_;
  size_t bound_;
  mutable std::mutex mu_;
  mutable std::map<Key, std::shared_ptr<const File>, KeyLess> files_;
  mutable std::deque<Key> order_;  // oldest first
};

// What opening a data file reads of the dataset the fragment belongs to.
struct DatasetFiles {
  std::shared_ptr<const Schema> schema;  // the current manifest's schema, shared with it
  std::shared_ptr<io::ObjectStore> object_store;
  io::ObjectPath base_dir;  // the dataset's root
  TorvoCache metadata_cache;
  std::optional<file::FileReaderOptions> reader_options;
  // Further bases by id, reached through `registry` with `store_params`.
  std::map<uint32_t, table::BasePath> base_paths;
  std::shared_ptr<io::ObjectStoreRegistry> registry;
  std::optional<io::ObjectStoreParams> store_params;
  // What the version keeps of the files it opened; null: nothing is kept.
  std::shared_ptr<const KeptDataFiles> kept = nullptr;
};

// An open data file of a fragment: a 2.x file through `reader`, a legacy one through `legacy`.
struct Reader {
  std::shared_ptr<const file::FileReader> reader;  // null for a legacy file
  std::shared_ptr<const Schema> projection;  // the wanted fields this file holds
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx;
  uint32_t default_priority = 0;
  io::FileScheduler file_scheduler;
  std::shared_ptr<const file::legacy::LegacyFileReader> legacy;
  // Where the reads of `projection` (with `field_id_to_column_idx`) keep their plan; null: each
  // read plans afresh. A copy that changes either must drop it.
  std::shared_ptr<const file::KeptReadPlan> read_plan;

  uint64_t num_rows() const;
  // The projection's rows of `selection` (file positions) as batch tasks of at most
  // `batch_size` rows, whichever the format.
  Result<std::unique_ptr<file::BatchTaskStream>> read_tasks(const io::ReadBatchParams& selection,
                                                            uint32_t batch_size) const;
  Result<std::unique_ptr<file::BatchStream>> read_stream(const io::ReadBatchParams& selection,
                                                         uint32_t batch_size) const;
  // Whether read_batch decodes here with no task stream: a 2.0 file (not legacy, not 2.1+).
  bool reads_batch_here() const;
  // A selection of at least one and at most `batch_size` rows as one batch, decoded on the
  // calling thread (file::read_batch) when reads_batch_here(); otherwise the first batch of
  // read_stream. nullopt: no rows.
  Result<std::optional<arrow::RecordBatch>> read_batch(const io::ReadBatchParams& selection,
                                                       uint32_t batch_size) const;

  // A legacy file's reader prints as V1Reader { reader, projection }; any other as Reader {
  // reader, projection, field_id_to_column_idx (ascending field ids), default_priority,
  // file_scheduler }.
  DebugValue debug_value() const;
  std::string debug_string(bool alternate = false, bool hex = false) const {
    return debug_value().render(alternate, hex);
  }
};

inline constexpr uint64_t kDataFileReadChunkSize = 8 * 1024 * 1024;

// `projection` null: the dataset's whole schema. No reader when the file holds none of the
// wanted fields; then nothing is read.
Result<std::optional<Reader>> open_data_file(const DatasetFiles& dataset,
                                             const table::DataFile& data_file,
                                             const Schema* projection,
                                             const FragmentReadConfig& config);

// What opening a data file for a projection works out from the schemas alone: the wanted fields
// the file holds and the file's column of each field. The same for every open of one file of
// one table version with one projection, so a reader of many small reads may keep it.
struct DataFileFields {
  std::shared_ptr<const Schema> read_schema;  // null: the file holds none of the wanted fields
  std::shared_ptr<const std::map<uint32_t, uint32_t>> field_id_to_column_idx;
  // Set by a caller that keeps the fields: the readers opened with them keep their reads' plan
  // there (see Reader::read_plan), so it lives as long as the fields are kept.
  std::shared_ptr<const file::KeptReadPlan> read_plan;
};
Result<DataFileFields> data_file_fields(const Schema& dataset_schema,
                                        const table::DataFile& data_file,
                                        const Schema* projection);

// open_data_file with the fields worked out before for this file, version and projection.
Result<std::optional<Reader>> open_data_file(const DatasetFiles& dataset,
                                             const table::DataFile& data_file,
                                             const DataFileFields& fields,
                                             const FragmentReadConfig& config);

// The files of a fragment hold its columns for the same rows: a file of another length than the
// fragment's count would pair values of different rows, or drop rows. Refused as damage.
Result<void> check_data_file_rows(const table::DataFile& data_file, uint64_t file_rows,
                                  uint64_t fragment_id, uint64_t fragment_rows);

// One (field id, bytes) pair per column of the open file, in column order: the sizes of every
// buffer of every page of the column as its metadata records them. A column no field maps to
// counts for the nearest mapped column before it (0 before the first). No page is read.
std::vector<std::pair<int32_t, uint64_t>> column_sizes(const Reader& reader);

// Where a data file lies (see DataFileLocation).
Result<DataFileLocation> locate_data_file(const DatasetFiles& dataset,
                                          const table::DataFile& data_file);

}  // namespace torvo
