// Small shared operations on manifests: the largest field id ever used, a copy that reaches the
// source's files through a new base path, the summary counts as text, and stored identifiers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "torvo/core/error.h"
#include "torvo/table/manifest.h"
#include "torvo/table/records.h"

namespace torvo::table {

// The largest id of the schema and of every data file's fields; -1 when there is none.
int32_t max_field_id(const Manifest& manifest);

// The id a new base path of `manifest` takes: one more than the largest in use, 0 when there is
// none. Base ids are 32-bit: past 2^32-1 there is no id left, and a wrapped one would name, or
// replace, a base that files already refer to; that is refused (InvalidInput).
Result<uint32_t> next_base_path_id(const Manifest& manifest);

// A manifest whose files without a base are reached through base `base_id` (a dataset root at
// `base_path`); no tag, flags or sections, and this commit's transaction file.
Manifest copy_with_base_path(const Manifest& source, std::optional<std::string> base_name,
                             std::string base_path, uint32_t base_id,
                             std::optional<std::string> branch, std::string transaction_file);

struct ManifestSummary {
  uint64_t total_fragments = 0;
  uint64_t total_data_files = 0;
  uint64_t total_files_size = 0;
  uint64_t total_deletion_files = 0;
  uint64_t total_data_file_rows = 0;
  uint64_t total_deletion_file_rows = 0;
  uint64_t total_rows = 0;

  std::map<std::string, std::string> to_string_map() const;
};

// The 16 bytes of a stored UUID; any other length is "Protobuf UUID is malformed".
Result<Uuid> uuid_from_pb_bytes(std::string_view bytes);

}  // namespace torvo::table
