#include "torvo/dataset/commit/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/runtime/buffered.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/io/io_runtime.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

namespace {

using table::Fragment;

std::optional<uint64_t> known_live_rows(const Fragment& f) {
  if (!f.physical_rows) return std::nullopt;
  if (!f.deletion_file) return *f.physical_rows;
  if (!f.deletion_file->num_deleted_rows) return std::nullopt;
  return *f.physical_rows - std::min(*f.physical_rows, *f.deletion_file->num_deleted_rows);
}

bool complete(const Fragment& f) {
  auto rows = known_live_rows(f);
  if (!rows || *rows == 0) return false;
  return std::all_of(f.files.begin(), f.files.end(),
                     [](const table::DataFile& d) { return d.file_size() != 0; });
}

Result<Fragment> complete_fragment(const std::shared_ptr<const Dataset>& dataset, Fragment f,
                                   bool force_recount) {
  if (force_recount || !f.physical_rows) {
    // The fragment's own count still counts when a known writer recorded it; the fragment
    // reader decides.
    TRY_ASSIGN(f.physical_rows, FileFragment(dataset, f, 0).physical_rows());
  }
  // A recorded count of deleted rows past the fragment's rows is damage: taken as it stands it
  // would leave no live row, and the fragment would be pruned with its live rows. It is counted
  // again from the deletion file.
  const bool past_the_rows = f.deletion_file && f.deletion_file->num_deleted_rows &&
                             *f.deletion_file->num_deleted_rows > *f.physical_rows;
  if (f.deletion_file && (force_recount || !f.deletion_file->num_deleted_rows || past_the_rows)) {
    TRY_ASSIGN(auto deletions, dataset->deletion_vector(f));
    f.deletion_file->num_deleted_rows = deletions->len();
  }
  for (auto& file : f.files) {
    if (file.file_size() != 0) continue;
    TRY_ASSIGN(uint64_t size,
               dataset->store()->size(dataset->base().child("data").child(file.path)));
    if (size == 0) {
      return fail(TorvoError::internal(fmt::format("File {} has size 0", file.path)));
    }
    // A fresh cell: the old one is shared with the records of the version read.
    file.file_size_bytes = std::make_shared<io::CachedFileSize>(size);
  }
  return f;
}

std::unordered_set<int32_t> schema_ids(const std::vector<torvo::Field>& fields) {
  std::unordered_set<int32_t> out;
  torvo::FieldPreorder walk(fields);
  while (const auto* f = walk.next()) out.insert(f->id);
  return out;
}

torvo::Field* find_field(std::vector<torvo::Field>& fields, int32_t id) {
  for (auto& f : fields) {
    if (f.id == id) return &f;
    if (auto* hit = find_field(f.children, id)) return hit;
  }
  return nullptr;
}

}  // namespace

Result<void> complete_fragment_metadata(const Dataset& dataset, table::Manifest& manifest,
                                        bool force_recount, bool prune_empty) {
  const auto& fragments = *manifest.fragments;
  if (!force_recount) {
    if (fragments.empty()) return {};
    if (std::all_of(fragments.begin(), fragments.end(), complete)) return {};
  }
  auto shared = dataset.shared_from_this();
  // As many fragments at once as the store reads in parallel, their results taken in list
  // order: the first failure in that order is the one reported, whichever ended first, and the
  // fragments after it are not started (those running are waited for). Within a fragment the
  // few lookups run one after the other; the fragments in flight keep the store busy.
  TRY_ASSIGN(uint64_t width, dataset.store()->io_parallelism());
  auto jobs = runtime::buffered_map(
      io::io_pool(), static_cast<size_t>(width), fragments,
      [shared, force_recount](Fragment f) {
        return complete_fragment(shared, std::move(f), force_recount);
      },
      runtime::BufferedOrder::kOrdered);
  std::vector<Fragment> done;
  done.reserve(fragments.size());
  while (auto joined = jobs.next()) {
    if (!*joined) {
      return fail(TorvoError::internal("a fragment's metadata lookup ended abnormally: " +
                                       joined->error().to_string()));
    }
    TRY_ASSIGN(auto completed, std::move(**joined));
    auto rows = known_live_rows(completed);
    if (prune_empty && (!rows || *rows == 0)) continue;
    done.push_back(std::move(completed));
  }
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(done));
  manifest.fragment_offsets = table::fragment_offsets(*manifest.fragments);
  return {};
}

Result<void> repair_duplicate_field_ids(table::Manifest& manifest) {
  const auto& fragments = *manifest.fragments;
  if (std::none_of(fragments.begin(), fragments.end(),
                   [](const Fragment& f) { return f.files.size() > 1; })) {
    return {};
  }
  std::set<int32_t> duplicated;
  int32_t largest = -1;
  // A struct's sub-columns may be spread over several files of a fragment (a field of it
  // rewritten with a new type, or sub-columns computed later), each file holding the struct
  // around its own: the struct's id in several files is no duplicate.
  std::unordered_set<int32_t> shared_structs;
  {
    torvo::FieldPreorder walk(manifest.schema.fields);
    while (const auto* f = walk.next()) {
      largest = std::max(largest, f->id);
      if (f->logical_type.is_struct() && !f->children.empty() && !f->is_packed_struct() &&
          !f->is_blob() && !f->is_blob_v2()) {
        shared_structs.insert(f->id);
      }
    }
  }
  for (const auto& f : fragments) {
    std::unordered_set<int32_t> seen;
    for (const auto& file : f.files) {
      for (int32_t id : file.fields) {
        largest = std::max(largest, id);
        if (id < 0 || shared_structs.contains(id)) continue;
        if (!seen.insert(id).second) duplicated.insert(id);
      }
    }
  }
  if (duplicated.empty()) return {};
  // New ids are counted in 64 bits: above an id of 2^31 - 1 there is no field id left, and a
  // wrapped one would bind the column to no data.
  constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
  if (int64_t{largest} + static_cast<int64_t>(duplicated.size()) > kLargest) {
    return fail(TorvoError::schema(fmt::format(
        "Field id {} is stored twice in a fragment and cannot be given a new id: new ids start "
        "above {}, the largest id a field can have",
        *duplicated.begin(), largest)));
  }
  std::map<int32_t, int32_t> renamed;
  int32_t next = largest;
  for (int32_t id : duplicated) renamed[id] = ++next;

  auto copy = fragments;
  for (auto& f : copy) {
    std::unordered_set<int32_t> done;
    for (auto file = f.files.rbegin(); file != f.files.rend(); ++file) {
      for (auto& id : file->fields) {
        auto it = renamed.find(id);
        if (it == renamed.end() || !done.insert(id).second) continue;
        id = it->second;
      }
    }
  }
  for (const auto& [old_id, new_id] : renamed) {
    if (auto* field = find_field(manifest.schema.fields, old_id)) field->id = new_id;
  }
  auto ids = schema_ids(manifest.schema.fields);
  for (auto& f : copy) {
    std::erase_if(f.files, [&](const table::DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(),
                          [&](int32_t id) { return ids.contains(id); });
    });
  }
  manifest.fragments = std::make_shared<const std::vector<Fragment>>(std::move(copy));
  return {};
}

Result<void> check_data_storage_version(table::Manifest& manifest) {
  using encoding::TorvoFileVersion;
  TRY_ASSIGN(auto declared, encoding::parse_file_version(manifest.data_format.version));
  auto inferred = table::infer_file_version(*manifest.fragments);
  if (declared == TorvoFileVersion::kLegacy) {
    if (!inferred) {
      return fail(TorvoError::internal(fmt::format(
          "The dataset contains a mixture of file versions.  You will need to rollback to an "
          "earlier version: {}",
          inferred.error().to_string())));
    }
    if (*inferred && **inferred != TorvoFileVersion::kLegacy) {
      manifest.data_format = table::DataStorageFormat(**inferred);
    }
    return {};
  }
  if (!inferred) return fail(std::move(inferred).error());
  if (*inferred && **inferred != declared) {
    return fail(TorvoError::internal(fmt::format(
        "The operation added files with version {}.  However, the data storage version is {}.",
        encoding::to_string(**inferred), encoding::to_string(declared))));
  }
  return {};
}

bool index_bitmap_is_stale(const table::IndexMetadata& entry,
                           const std::optional<table::WriterVersion>& writer) {
  if (!entry.fragment_bitmap || !writer) return true;
  if (writer->library != "torvo") return false;
  return writer->older_than(0, 8, 15);
}

std::string index_file_path(std::string_view dir, std::string_view location) {
  if (location.starts_with(dir)) {
    location.remove_prefix(dir.size());
    while (location.starts_with('/')) location.remove_prefix(1);
    return std::string(location);
  }
  const size_t slash = location.rfind('/');
  return std::string(slash == std::string_view::npos ? location : location.substr(slash + 1));
}

Result<std::vector<table::IndexFile>> list_index_files(const Dataset& dataset,
                                                       const io::ObjectPath& dir) {
  std::vector<table::IndexFile> files;
  auto stream = dataset.store()->list(dir);
  while (auto item = stream.next()) {
    if (!*item) return fail(std::move(*item).error());
    files.push_back({index_file_path(dir.as_str(), (**item).location.as_str()), (**item).size});
  }
  return files;
}

std::optional<OverlappingFragments> find_overlapping_index_fragments(
    const std::vector<table::IndexMetadata>& indices) {
  std::map<std::string, std::pair<std::unordered_set<uint32_t>, std::vector<uint32_t>>> by_name;
  for (const auto& i : indices) {
    if (!i.fragment_bitmap) continue;
    auto& [seen, repeated] = by_name[i.name];
    for (uint32_t id : *i.fragment_bitmap) {
      if (!seen.insert(id).second) repeated.push_back(id);
    }
  }
  OverlappingFragments out;
  for (auto& [name, ids] : by_name) {
    if (!ids.second.empty()) out.emplace_back(name, std::move(ids.second));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<void> refresh_index_metadata(const Dataset& dataset,
                                    std::vector<table::IndexMetadata>& indices,
                                    const IndexCoverage& coverage) {
  std::set<std::string> overlapping;
  if (auto found = find_overlapping_index_fragments(indices)) {
    for (const auto& [name, _] : *found) overlapping.insert(name);
  }
  const auto& manifest = dataset.manifest();
  for (auto& entry : indices) {
    bool system = entry.name == table::kMemWalIndexName || entry.name == table::kFragReuseIndexName;
    bool recompute = overlapping.contains(entry.name) ||
                     (!system && index_bitmap_is_stale(entry, manifest.writer_version));
    if (recompute) {
      int32_t field_id = entry.fields.empty() ? -1 : entry.fields.front();
      auto schema = manifest.schema;
      const torvo::Field* field = find_field(schema.fields, field_id);
      if (!field) {
        return fail(TorvoError::internal(fmt::format(
            "Index with uuid {} referred to field with id {} which did not exist in dataset",
            table::uuid_to_string(entry.uuid), field_id)));
      }
      // Without a way to open the index nothing here can tell what it covers: keeping the
      // untrusted bitmap or guessing one would record coverage the index may not have, and
      // scans trust it to skip rows. So such an entry fails the commit; both commit paths
      // give the opener, only a caller of this step alone can leave it out.
      if (!coverage) {
        return fail(TorvoError::not_supported(
            fmt::format("The fragments covered by index {} cannot be recomputed here",
                        table::uuid_to_string(entry.uuid))));
      }
      TRY_ASSIGN(auto bitmap, coverage(dataset, *field, entry));
      entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
    }
    if (entry.files || system) continue;
    // Builders give the files they wrote. An entry that comes without a list (an older
    // writer's, a caller's own) gets its directory's listing, which saves readers one and is
    // what the commit then checks; a base id the dataset does not list, or a listing that
    // fails, leaves the entry without one and the commit goes on.
    auto root = dsindex::index_dir(dataset, entry);
    if (!root) continue;
    if (auto files = list_index_files(dataset, *root)) entry.files = std::move(*files);
  }
  return {};
}

}  // namespace torvo::commit
