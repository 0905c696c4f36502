#include "torvo/dataset/open_data_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "torvo/dataset/fragment_writer.h"
#include "torvo/io/encodings_io.h"

namespace torvo {

Result<DataFileLocation> locate_data_file(const DatasetFiles& dataset,
                                          const table::DataFile& data_file) {
  if (!data_file.base_id) {
    return DataFileLocation{dataset.object_store,
                            dataset.base_dir.child(kDataDirName).child(data_file.path)};
  }
  auto base = dataset.base_paths.find(*data_file.base_id);
  if (base == dataset.base_paths.end()) {
    return fail(TorvoError::invalid_input(fmt::format("base_path id {} not found for data_file {}",
                                                      *data_file.base_id, data_file.path)));
  }
  auto registry = dataset.registry ? dataset.registry : io::ObjectStoreRegistry::new_default();
  TRY_ASSIGN(auto resolved,
             io::from_uri_and_params(*registry, base->second.path,
                                     dataset.store_params.value_or(io::ObjectStoreParams{})));
  io::ObjectPath dir = std::move(resolved.second);
  if (base->second.is_dataset_root) dir = dir.child(kDataDirName);
  return DataFileLocation{std::move(resolved.first), dir.child(data_file.path)};
}

Result<std::optional<Reader>> open_data_file(const DatasetFiles& dataset,
                                             const table::DataFile& data_file,
                                             const Schema* projection,
                                             const FragmentReadConfig& config) {
  Schema file_schema = dataset.schema.project_by_ids(data_file.fields, false);
  const Schema& wanted = projection ? *projection : dataset.schema;
  TRY_ASSIGN(Schema read_schema, wanted.intersection(file_schema, /*ignore_types=*/true));
  if (read_schema.fields.empty()) return std::optional<Reader>();

  if (data_file.file_major_version == 0 && data_file.file_minor_version < 3) {
    return fail(TorvoError::not_supported(
        fmt::format("reading legacy (0.{}) data files is not supported yet: {}",
                    data_file.file_minor_version, data_file.path)));
  }

  TRY_ASSIGN(DataFileLocation location, locate_data_file(dataset, data_file));
  std::shared_ptr<io::ScanScheduler> scheduler;
  uint32_t priority = 0;
  if (data_file.base_id) {
    TRY_ASSIGN(auto scheduler_config, io::SchedulerConfig::for_io_parallelism(*location.store));
    TRY_ASSIGN(scheduler, io::ScanScheduler::make(location.store, scheduler_config));
    priority = config.read_priority.value_or(0);
  } else if (config.shared_scheduler) {
    scheduler = config.shared_scheduler;
    priority = config.read_priority.value_or(0);
  } else {
    TRY_ASSIGN(auto scheduler_config, io::SchedulerConfig::for_io_parallelism(*location.store));
    TRY_ASSIGN(scheduler, io::ScanScheduler::make(location.store, scheduler_config));
  }
  TRY_ASSIGN(io::FileScheduler file,
             scheduler->open_file_at_priority(location.path, priority, *data_file.file_size_bytes));

  TRY_ASSIGN(auto metadata, file::FileReader::load_file_metadata(dataset.metadata_cache, file));
  file::FileReaderOptions options =
      config.reader_options.value_or(dataset.reader_options.value_or(file::FileReaderOptions{}));
  const std::string& path = file.reader()->path().as_str();
  auto io = std::make_shared<const io::TorvoEncodingsIo>(
      io::TorvoEncodingsIo{file, kDataFileReadChunkSize});
  TRY_ASSIGN(auto reader, file::FileReader::open_with_file_metadata(
                              std::move(io), path, std::nullopt, std::move(metadata),
                              dataset.metadata_cache.with_key_prefix(path), options));

  auto columns = std::make_shared<std::map<uint32_t, uint32_t>>();
  size_t pairs = std::min(data_file.fields.size(), data_file.column_indices.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (data_file.column_indices[i] < 0) continue;
    (*columns)[static_cast<uint32_t>(data_file.fields[i])] =
        static_cast<uint32_t>(data_file.column_indices[i]);
  }
  return std::optional<Reader>(Reader{std::move(reader),
                                      std::make_shared<const Schema>(std::move(read_schema)),
                                      std::move(columns), priority, std::move(file)});
}

std::vector<std::pair<int32_t, uint64_t>> column_sizes(const Reader& reader) {
  std::map<uint32_t, uint32_t> field_of_column;
  for (const auto& [field, column] : *reader.field_id_to_column_idx) {
    field_of_column.emplace(column, field);
  }
  const auto& columns = reader.reader->metadata()->column_metadatas;
  std::vector<std::pair<int32_t, uint64_t>> sizes;
  for (uint32_t c = 0; c < columns.size(); ++c) {
    auto field = field_of_column.find(c);
    if (field == field_of_column.end()) continue;
    uint64_t bytes = 0;
    for (const auto& page : columns[c].pages()) {
      for (uint64_t size : page.buffer_sizes()) bytes += size;
    }
    sizes.emplace_back(static_cast<int32_t>(field->second), bytes);
  }
  return sizes;
}

}  // namespace torvo
