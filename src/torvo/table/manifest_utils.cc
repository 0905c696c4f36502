/*
 * Answers questions about a manifest and derives a changed one from it, leaving the input as it
 * was. A caller adding a base path can take an id from next_base_path_id and pass it to
 * copy_with_base_path, which does not check whether that id is free. Failures come back as a
 * Result holding an invalid-input error.
 */
#include "torvo/table/manifest_utils.h"

#include <fmt/format.h>

#include <algorithm>

namespace torvo::table {

int32_t max_field_id(const Manifest& manifest) {
  // Starting at -1 means lower ids, such as a file's -2, never win.
  int32_t largest = -1;
  for (const auto& f : manifest.schema.fields) largest = std::max(largest, f.max_id());
  // The fragments pointer must not be null, even for a manifest without fragments.
  for (const auto& fragment : *manifest.fragments) {
    for (const auto& file : fragment.files) {
      for (int32_t id : file.fields) largest = std::max(largest, id);
    }
  }
  return largest;
}

Result<uint32_t> next_base_path_id(const Manifest& manifest) {
  if (manifest.base_paths.empty()) return 0;
  // The map is ordered by id, so its last key is the largest; gaps are not reused: ids 1 and 5
  // give 6.
  const uint32_t largest = manifest.base_paths.rbegin()->first;
  if (largest == UINT32_MAX) {
    return fail(TorvoError::invalid_input(fmt::format(
        "No base path id is left for a new base path: the largest in use is {}", largest)));
  }
  return largest + 1;
}

Manifest copy_with_base_path(const Manifest& source, std::optional<std::string> base_name,
                             std::string base_path, uint32_t base_id,
                             std::optional<std::string> branch, std::string transaction_file) {
  Manifest out = source;
  // The fragment list is shared and const, so the edits go to a separate vector.
  auto fragments = *source.fragments;
  for (auto& f : fragments) {
    for (auto& file : f.files) {
      // A file that already names a base keeps it, since its path is resolved there.
      if (!file.base_id) file.base_id = base_id;
    }
    if (f.deletion_file && !f.deletion_file->base_id) f.deletion_file->base_id = base_id;
  }
  out.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
  // An entry already stored under this id is replaced.
  out.base_paths[base_id] = BasePath{base_id, std::move(base_name), true, std::move(base_path)};
  out.branch = std::move(branch);
  out.tag.reset();
  out.transaction_file = std::move(transaction_file);
  out.index_section.reset();
  out.transaction_section.reset();
  out.reader_feature_flags = 0;
  out.writer_feature_flags = 0;
  return out;
}

std::map<std::string, std::string> ManifestSummary::to_string_map() const {
  return {
      {"total_fragments", fmt::format("{}", total_fragments)},
      {"total_data_files", fmt::format("{}", total_data_files)},
      {"total_files_size", fmt::format("{}", total_files_size)},
      {"total_deletion_files", fmt::format("{}", total_deletion_files)},
      {"total_data_file_rows", fmt::format("{}", total_data_file_rows)},
      {"total_deletion_file_rows", fmt::format("{}", total_deletion_file_rows)},
      {"total_rows", fmt::format("{}", total_rows)},
  };
}

Result<Uuid> uuid_from_pb_bytes(std::string_view bytes) {
  // The length check must come first, because the copy below always reads 16 bytes.
  if (bytes.size() != 16) return fail(TorvoError::invalid_input("Protobuf UUID is malformed"));
  Uuid u;
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), 16, u.begin());
  return u;
}

}  // namespace torvo::table
