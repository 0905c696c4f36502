#include "torvo/dataset/index_lookup/location.h"

#include <fmt/format.h>

#include <map>

#include "torvo/io/registry.h"

namespace torvo::dsindex {

Result<io::ObjectPath> index_file_path(const Dataset& dataset, const table::IndexMetadata& entry) {
  if (!entry.base_id) return dataset.base().child("_indices");
  const auto& bases = dataset.manifest().base_paths;
  auto it = bases.find(*entry.base_id);
  if (it == bases.end()) {
    return fail(
        TorvoError::invalid_input(fmt::format("base_path id {} not found for index {}",
                                              *entry.base_id, table::uuid_to_string(entry.uuid))));
  }
  TRY_ASSIGN(auto root, io::object_path_from_uri(*dataset.session()->registry(), it->second.path));
  if (it->second.is_dataset_root) return root.child("_indices");
  return root;
}

io::ObjectPath index_dir(const Dataset& dataset, std::string_view uuid_text) {
  return dataset.base().child("_indices").child(uuid_text);
}

Result<io::ObjectPath> index_dir(const Dataset& dataset, const table::IndexMetadata& entry) {
  TRY_ASSIGN(auto root, index_file_path(dataset, entry));
  return root.child(table::uuid_to_string(entry.uuid));
}

std::shared_ptr<io::WriteWatch> record_index_files(const Dataset& dataset,
                                                   const io::ObjectPath& dir) {
  return dataset.store()->write_watches->open(dir);
}

std::vector<table::IndexFile> recorded_index_files(const io::WriteWatch& record) {
  std::vector<table::IndexFile> files;
  for (auto& object : record.objects()) files.push_back({std::move(object.path), object.size});
  return files;
}

bool has_main_index_file(const std::vector<table::IndexFile>& files) {
  return std::any_of(files.begin(), files.end(),
                     [](const table::IndexFile& f) { return f.path == "index.idx"; });
}

Result<encoding::TorvoFileVersion> index_store_version(const Dataset& dataset) {
  using V = encoding::TorvoFileVersion;
  // A version text this build cannot read fails the index build rather than counting as 2.0: it
  // names a file format newer than this build, and index files written as 2.0 beside it could be
  // read back by no reader that knows what the table holds.
  TRY_ASSIGN(const V parsed, encoding::parse_file_version(dataset.manifest().data_format.version));
  switch (parsed) {
    case V::kV2_1:
      return V::kV2_1;
    case V::kV2_2:
      return V::kV2_2;
    case V::kNext:
    case V::kV2_3:
      return V::kV2_3;
    default:
      return V::kV2_0;
  }
}

// The file metadata an index's store caches is keyed under the index's id, in the store of the
// index being built and in that of the index opened later alike: what one read, the other finds.
// It is the file-metadata cache, not the index cache: a loaded index the index cache holds keeps
// its store, and a store is weighed with its cache's entries, so an index in the cache its store
// weighs would weigh itself without end.
namespace {
TorvoCache index_metadata_cache(const Dataset& dataset, std::string_view uuid) {
  return dataset.metadata_cache().with_key_prefix(uuid);
}
}  // namespace

Result<std::shared_ptr<index::TorvoIndexStore>> index_store_for_new_index(
    const Dataset& dataset, std::string_view uuid) {
  TRY_ASSIGN(const auto version, index_store_version(dataset));
  return index::TorvoIndexStore::make(dataset.store(), index_dir(dataset, uuid).as_str(),
                                      index_metadata_cache(dataset, uuid), version);
}

Result<std::shared_ptr<index::TorvoIndexStore>> index_store_for_index(
    const Dataset& dataset, const table::IndexMetadata& entry) {
  TRY_ASSIGN(auto dir, index_dir(dataset, entry));
  TRY_ASSIGN(const auto version, index_store_version(dataset));
  TRY_ASSIGN(auto store,
             index::TorvoIndexStore::make(dataset.store(), dir.as_str(),
                                          index_metadata_cache(dataset,
                                                               table::uuid_to_string(entry.uuid)),
                                          version));
  if (entry.files) {
    std::map<std::string, uint64_t> sizes;
    for (const auto& f : *entry.files) sizes[f.path] = f.size_bytes;
    store->set_file_sizes(std::move(sizes));
  }
  return store;
}

}  // namespace torvo::dsindex
