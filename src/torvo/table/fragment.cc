#include "torvo/table/fragment.h"

#include <utility>

#include "platform/base/overloaded.h"

namespace torvo::table {

namespace {

using Members = std::vector<std::pair<std::string, DebugValue>>;

DebugValue num(uint64_t v) { return DebugValue::integer(v); }

template <typename T, typename F>
DebugValue optional(const std::optional<T>& v, F&& render) {
  return v ? DebugValue::tuple("Some", {render(*v)}) : DebugValue::atom("None");
}

DebugValue ints(const std::vector<int32_t>& values) {
  std::vector<DebugValue> items;
  for (int32_t x : values) items.push_back(DebugValue::integer(x));
  return DebugValue::list(std::move(items));
}

// Inline bytes as the list of their values in decimal.
DebugValue row_id_meta(const RowIdMeta& meta) {
  return std::visit(
      base::Overloaded{[](const std::string& bytes) {
                         std::vector<DebugValue> items;
                         for (char c : bytes) {
                           items.push_back(num(static_cast<unsigned char>(c)));
                         }
                         return DebugValue::tuple("Inline", {DebugValue::list(std::move(items))});
                       },
                       [](const ExternalFile& f) {
                         return DebugValue::tuple(
                             "External", {DebugValue::record(
                                             "ExternalFile", Members{{"path", DebugValue::text(f.path)},
                                                                     {"offset", num(f.offset)},
                                                                     {"size", num(f.size)}})});
                       }},
      meta.value);
}

DebugValue deletion_file(const DeletionFile& d) {
  return DebugValue::record(
      "DeletionFile",
      Members{{"read_version", num(d.read_version)},
              {"id", num(d.id)},
              {"file_type",
               DebugValue::atom(d.file_type == DeletionFileType::kArray ? "Array" : "Bitmap")},
              {"num_deleted_rows", optional(d.num_deleted_rows, num)},
              {"base_id", optional(d.base_id, num)}});
}

}  // namespace

DebugValue debug_value(const DataFile& f) {
  return DebugValue::record(
      "DataFile",
      Members{{"path", DebugValue::text(f.path)},
              {"fields", ints(f.fields)},
              {"column_indices", ints(f.column_indices)},
              {"file_major_version", num(f.file_major_version)},
              {"file_minor_version", num(f.file_minor_version)},
              {"file_size_bytes", DebugValue::tuple("CachedFileSize", {num(f.file_size())})},
              {"base_id", optional(f.base_id, num)}});
}

DebugValue debug_value(const Fragment& f) {
  std::vector<DebugValue> files;
  for (const auto& file : f.files) files.push_back(debug_value(file));
  return DebugValue::record(
      "Fragment",
      Members{{"id", num(f.id)},
              {"files", DebugValue::list(std::move(files))},
              {"deletion_file", optional(f.deletion_file, deletion_file)},
              {"row_id_meta", optional(f.row_id_meta, row_id_meta)},
              {"physical_rows", optional(f.physical_rows, num)},
              {"last_updated_at_version_meta", optional(f.last_updated_at_version_meta, row_id_meta)},
              {"created_at_version_meta", optional(f.created_at_version_meta, row_id_meta)}});
}

bool operator==(const DataFile& a, const DataFile& b) {
  return a.path == b.path && a.fields == b.fields && a.column_indices == b.column_indices &&
         a.file_major_version == b.file_major_version &&
         a.file_minor_version == b.file_minor_version && a.file_size() == b.file_size() &&
         a.base_id == b.base_id;
}

}  // namespace torvo::table
