#include "torvo/table/records.h"

#include <fmt/format.h>

#include <random>

#include "platform/base/thread_random.h"

namespace torvo::table {

namespace {

RowIdMeta meta_from_inline(std::string bytes) { return RowIdMeta{std::move(bytes)}; }

RowIdMeta meta_from_external(const pb::ExternalFile& f) {
  return RowIdMeta{ExternalFile{f.path(), f.offset(), f.size()}};
}

void external_to_pb(const ExternalFile& f, pb::ExternalFile* out) {
  out->set_path(f.path);
  out->set_offset(f.offset);
  out->set_size(f.size);
}

}  // namespace

DataFile data_file_from_pb(const pb::DataFile& message) {
  DataFile file;
  file.path = message.path();
  file.fields.assign(message.fields().begin(), message.fields().end());
  file.column_indices.assign(message.column_indices().begin(), message.column_indices().end());
  file.file_major_version = message.file_major_version();
  file.file_minor_version = message.file_minor_version();
  if (message.file_size_bytes() != 0) file.file_size_bytes->set(message.file_size_bytes());
  if (message.has_base_id()) file.base_id = message.base_id();
  return file;
}

pb::DataFile data_file_to_pb(const DataFile& file) {
  pb::DataFile out;
  out.set_path(file.path);
  out.mutable_fields()->Add(file.fields.begin(), file.fields.end());
  out.mutable_column_indices()->Add(file.column_indices.begin(), file.column_indices.end());
  out.set_file_major_version(file.file_major_version);
  out.set_file_minor_version(file.file_minor_version);
  out.set_file_size_bytes(file.file_size());
  if (file.base_id) out.set_base_id(*file.base_id);
  return out;
}

BasePath base_path_from_pb(const pb::BasePath& message) {
  BasePath base;
  base.id = message.id();
  if (message.has_name()) base.name = message.name();
  base.is_dataset_root = message.is_dataset_root();
  base.path = message.path();
  return base;
}

pb::BasePath base_path_to_pb(const BasePath& base) {
  pb::BasePath out;
  out.set_id(base.id);
  if (base.name) out.set_name(*base.name);
  out.set_is_dataset_root(base.is_dataset_root);
  out.set_path(base.path);
  return out;
}

Result<Fragment> fragment_from_pb(const pb::DataFragment& message) {
  Fragment fragment;
  fragment.id = message.id();
  fragment.files.reserve(message.files_size());
  for (const auto& file : message.files()) fragment.files.push_back(data_file_from_pb(file));
  if (message.has_deletion_file()) {
    const auto& d = message.deletion_file();
    DeletionFile deletion;
    deletion.read_version = d.read_version();
    deletion.id = d.id();
    if (d.num_deleted_rows() != 0) deletion.num_deleted_rows = d.num_deleted_rows();
    if (d.has_base_id()) deletion.base_id = d.base_id();
    switch (static_cast<int>(d.file_type())) {
      case 0:
        deletion.file_type = DeletionFileType::kArray;
        break;
      case 1:
        deletion.file_type = DeletionFileType::kBitmap;
        break;
      default:
        return fail(TorvoError::not_supported("Unknown deletion file type"));
    }
    fragment.deletion_file = deletion;
  }
  switch (message.row_id_sequence_case()) {
    case pb::DataFragment::kInlineRowIds:
      fragment.row_id_meta = meta_from_inline(message.inline_row_ids());
      break;
    case pb::DataFragment::kExternalRowIds:
      fragment.row_id_meta = meta_from_external(message.external_row_ids());
      break;
    default:
      break;
  }
  switch (message.last_updated_at_version_sequence_case()) {
    case pb::DataFragment::kInlineLastUpdatedAtVersions:
      fragment.last_updated_at_version_meta =
          meta_from_inline(message.inline_last_updated_at_versions());
      break;
    case pb::DataFragment::kExternalLastUpdatedAtVersions:
      fragment.last_updated_at_version_meta =
          meta_from_external(message.external_last_updated_at_versions());
      break;
    default:
      break;
  }
  switch (message.created_at_version_sequence_case()) {
    case pb::DataFragment::kInlineCreatedAtVersions:
      fragment.created_at_version_meta =
          meta_from_inline(message.inline_created_at_versions());
      break;
    case pb::DataFragment::kExternalCreatedAtVersions:
      fragment.created_at_version_meta = meta_from_external(message.external_created_at_versions());
      break;
    default:
      break;
  }
  if (message.physical_rows() != 0) fragment.physical_rows = message.physical_rows();
  return fragment;
}

pb::DataFragment fragment_to_pb(const Fragment& fragment) {
  pb::DataFragment out;
  out.set_id(fragment.id);
  for (const auto& file : fragment.files) *out.add_files() = data_file_to_pb(file);
  if (fragment.deletion_file) {
    const auto& d = *fragment.deletion_file;
    auto* m = out.mutable_deletion_file();
    m->set_file_type(d.file_type == DeletionFileType::kBitmap ? pb::DeletionFile::BITMAP
                                                              : pb::DeletionFile::ARROW_ARRAY);
    m->set_read_version(d.read_version);
    m->set_id(d.id);
    m->set_num_deleted_rows(d.num_deleted_rows.value_or(0));
    if (d.base_id) m->set_base_id(*d.base_id);
  }
  out.set_physical_rows(fragment.physical_rows.value_or(0));
  if (const auto& meta = fragment.row_id_meta) {
    if (auto* bytes = std::get_if<std::string>(&meta->value)) {
      out.set_inline_row_ids(*bytes);
    } else {
      external_to_pb(std::get<ExternalFile>(meta->value), out.mutable_external_row_ids());
    }
  }
  if (const auto& meta = fragment.last_updated_at_version_meta) {
    if (auto* bytes = std::get_if<std::string>(&meta->value)) {
      out.set_inline_last_updated_at_versions(*bytes);
    } else {
      external_to_pb(std::get<ExternalFile>(meta->value),
                     out.mutable_external_last_updated_at_versions());
    }
  }
  if (const auto& meta = fragment.created_at_version_meta) {
    if (auto* bytes = std::get_if<std::string>(&meta->value)) {
      out.set_inline_created_at_versions(*bytes);
    } else {
      external_to_pb(std::get<ExternalFile>(meta->value),
                     out.mutable_external_created_at_versions());
    }
  }
  return out;
}

std::optional<uint64_t> num_rows(const Fragment& fragment) {
  if (!fragment.physical_rows) return std::nullopt;
  if (!fragment.deletion_file) return fragment.physical_rows;
  const auto& deleted = fragment.deletion_file->num_deleted_rows;
  if (!deleted) return std::nullopt;
  // A count above the stored rows cannot be trusted either way; treat it as unknown.
  if (*deleted > *fragment.physical_rows) return std::nullopt;
  return *fragment.physical_rows - *deleted;
}

std::vector<uint64_t> fragment_offsets(std::span<const Fragment> fragments) {
  std::vector<uint64_t> out;
  out.reserve(fragments.size() + 1);
  uint64_t total = 0;
  out.push_back(0);
  for (const auto& f : fragments) {
    total += num_rows(f).value_or(0);
    out.push_back(total);
  }
  return out;
}

Result<std::optional<encoding::TorvoFileVersion>> infer_file_version(
    std::span<const Fragment> fragments) {
  const DataFile* first = nullptr;
  for (const auto& f : fragments) {
    if (!f.files.empty()) {
      first = &f.files.front();
      break;
    }
  }
  if (!first) return std::optional<encoding::TorvoFileVersion>();
  TRY_ASSIGN(auto reference, encoding::file_version_from_numbers(first->file_major_version,
                                                                 first->file_minor_version));
  for (const auto& f : fragments) {
    for (const auto& file : f.files) {
      TRY_ASSIGN(auto v, encoding::file_version_from_numbers(file.file_major_version,
                                                             file.file_minor_version));
      if (v != reference) {
        return fail(TorvoError::invalid_input(
            fmt::format("All data files must have the same version.  Detected both {} and {}",
                        encoding::to_string(reference), encoding::to_string(v))));
      }
    }
  }
  return std::optional<encoding::TorvoFileVersion>(reference);
}

std::string uuid_to_string(const Uuid& u) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 15]);
  }
  return out;
}

Uuid new_uuid() {
  std::mt19937_64& rng = base::thread_random();
  Uuid u;
  uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    u[i] = static_cast<uint8_t>(a >> (8 * i));
    u[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  u[6] = (u[6] & 0x0f) | 0x40;
  u[8] = (u[8] & 0x3f) | 0x80;
  return u;
}

uint64_t IndexMetadata::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t n = fields.capacity() * sizeof(int32_t) + name.capacity();
  if (fragment_bitmap && ctx.first_visit(fragment_bitmap.get())) {
    n += sizeof(RoaringBitmap) + fragment_bitmap->getSizeInBytes(false);
  }
  if (index_details && ctx.first_visit(index_details.get())) {
    // Its encoded size: measuring the message's memory goes through reflection (slow at first use).
    n += sizeof(*index_details) + index_details->ByteSizeLong();
  }
  if (files) {
    n += files->capacity() * sizeof(IndexFile);
    for (const auto& f : *files) n += f.path.capacity();
  }
  return n;
}

bool operator==(const IndexMetadata& a, const IndexMetadata& b) {
  auto same_bitmap = [](const auto& x, const auto& y) {
    if (!x || !y) return !x && !y;
    return *x == *y;
  };
  auto same_details = [](const auto& x, const auto& y) {
    if (!x || !y) return !x && !y;
    return x->type_url() == y->type_url() && x->value() == y->value();
  };
  return a.uuid == b.uuid && a.fields == b.fields && a.name == b.name &&
         a.dataset_version == b.dataset_version &&
         same_bitmap(a.fragment_bitmap, b.fragment_bitmap) &&
         same_details(a.index_details, b.index_details) && a.index_version == b.index_version &&
         a.created_at == b.created_at && a.base_id == b.base_id && a.files == b.files;
}

Result<IndexMetadata> index_from_pb(const pb::IndexMetadata& message) {
  IndexMetadata index;
  const std::string& bitmap = message.fragment_bitmap();
  if (!bitmap.empty()) {
    size_t consumed = 0;
    auto parsed = read_portable_bitmap(
        std::span(reinterpret_cast<const uint8_t*>(bitmap.data()), bitmap.size()), &consumed);
    if (!parsed) return fail(TorvoError::io(box_error(parsed.error())));
    index.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(*parsed));
  }
  if (message.files_size() > 0) {
    std::vector<IndexFile> files;
    for (const auto& f : message.files()) files.push_back({f.path(), f.size_bytes()});
    index.files = std::move(files);
  }
  if (!message.has_uuid()) {
    return fail(TorvoError::invalid_input("uuid field does not exist in Index metadata"));
  }
  if (message.uuid().uuid().size() != 16) {
    return fail(TorvoError::invalid_input("Protobuf UUID is malformed"));
  }
  std::copy_n(reinterpret_cast<const uint8_t*>(message.uuid().uuid().data()), 16,
              index.uuid.begin());
  if (message.has_index_details()) {
    index.index_details = std::make_shared<google::protobuf::Any>(message.index_details());
  }
  index.index_version = message.has_index_version() ? message.index_version() : 0;
  if (message.has_created_at()) {
    auto ms = static_cast<int64_t>(message.created_at());
    // Keep clear of the clock's nanosecond range.
    constexpr int64_t kLimit = INT64_MAX / 1'000'000;
    if (ms > kLimit || ms < -kLimit) {
      return fail(TorvoError::invalid_input("Invalid timestamp in index metadata"));
    }
    index.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  index.name = message.name();
  index.fields.assign(message.fields().begin(), message.fields().end());
  index.dataset_version = message.dataset_version();
  if (message.has_base_id()) index.base_id = message.base_id();
  return index;
}

pb::IndexMetadata index_to_pb(const IndexMetadata& index) {
  pb::IndexMetadata out;
  out.mutable_uuid()->set_uuid(std::string(index.uuid.begin(), index.uuid.end()));
  out.mutable_fields()->Add(index.fields.begin(), index.fields.end());
  out.set_name(index.name);
  out.set_dataset_version(index.dataset_version);
  if (index.fragment_bitmap) {
    std::string bytes(index.fragment_bitmap->getSizeInBytes(true), '\0');
    index.fragment_bitmap->write(bytes.data(), true);
    out.set_fragment_bitmap(std::move(bytes));
  }
  if (index.index_details) *out.mutable_index_details() = *index.index_details;
  out.set_index_version(index.index_version);
  if (index.created_at) {
    auto ms = std::chrono::floor<std::chrono::milliseconds>(index.created_at->time_since_epoch());
    out.set_created_at(static_cast<uint64_t>(ms.count()));
  }
  if (index.base_id) out.set_base_id(*index.base_id);
  if (index.files) {
    for (const auto& f : *index.files) {
      auto* m = out.add_files();
      m->set_path(f.path);
      m->set_size_bytes(f.size_bytes);
    }
  }
  return out;
}

Result<std::vector<IndexMetadata>> indices_from_pb(
    const google::protobuf::RepeatedPtrField<pb::IndexMetadata>& messages) {
  std::vector<IndexMetadata> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    TRY_ASSIGN(auto index, index_from_pb(m));
    out.push_back(std::move(index));
  }
  return out;
}

}  // namespace torvo::table
