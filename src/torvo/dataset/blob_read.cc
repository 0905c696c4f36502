/*
 * Turns stored blob descriptions back into values that a write accepts, and reads the descriptions
 * of legacy blob fields by row address. For blob v2 the kind of a row decides whether its bytes
 * come from the data file, a shared pack or a file of their own, or whether a reference is rebuilt
 * as a URI. For legacy fields the addresses are cut into runs, each run is read as one batch, and
 * the parts are joined in the order of the input. Both classes hold state for the last fragment
 * met and drop it on a change, so rows should come grouped by fragment.
 */
#include "torvo/dataset/blob_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/arrow/compute/concat.h"
#include "torvo/core/projection.h"
#include "torvo/dataset/blob_write.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/fragment_writer.h"
#include "torvo/dataset/open_data_file.h"

namespace torvo {
namespace {

using arrow::DataType;

// The pointer returned outlives the local `child`, so `st` has to stay alive while a caller uses
// it. An absent member and one of another type give the same error.
template <class A>
Result<const A*> description_member(const arrow::StructArray& st, std::string_view name) {
  arrow::ArrayRef child = st.field_by_name(name);
  const A* typed = child ? child->try_as<A>() : nullptr;
  if (typed == nullptr) {
    return fail(TorvoError::internal(
        fmt::format("blob description lacks its `{}` member or has it of another type", name)));
  }
  return typed;
}

}  // namespace

BlobV2Values::BlobV2Values(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {
  // The map points into the manifest's own fragment list, so `dataset_` must be held for as long
  // as the map is used.
  for (const table::Fragment& f : *dataset_->manifest().fragments) fragments_[f.id] = &f;
}

BlobV2Values::~BlobV2Values() = default;

// finish_struct pairs these with the builders in read() by position, so the two lists must change
// together.
const std::vector<arrow::Field>& BlobV2Values::write_fields() {
  static const std::vector<arrow::Field> fields = {
      arrow::Field("data", DataType::large_binary(), true),
      arrow::Field("uri", DataType::utf8(), true),
      arrow::Field("position", DataType::uint64(), true),
      arrow::Field("size", DataType::uint64(), true),
  };
  return fields;
}

// The pointer returned leads into `files_`, which is emptied when a row of another fragment comes,
// so it must be used before the next such call. Adding further columns of the same fragment leaves
// it valid, as map nodes do not move.
Result<const BlobV2Values::File*> BlobV2Values::data_file_of(int32_t field_id,
                                                             uint64_t row_address) {
  // The upper 32 bits of an address are the fragment, the lower 32 the row's offset in it:
  // 12884901895 is 3 * 2^32 + 7, row 7 of fragment 3. The starting `fragment_` of UINT64_MAX is
  // beyond what the shift can give, so the first row takes the reset below.
  const uint64_t fragment_id = row_address >> 32;
  if (fragment_id != fragment_) {
    fragment_ = fragment_id;
    files_.clear();
    // Dropping the readers together with the files keeps the open ones down to those of a single
    // fragment.
    readers_.clear();
  }
  if (auto known = files_.find(field_id); known != files_.end()) return &known->second;
  auto fragment = fragments_.find(fragment_id);
  if (fragment == fragments_.end()) {
    return fail(TorvoError::internal(fmt::format(
        "row {} lies in fragment {}, which the table does not have", row_address, fragment_id)));
  }
  // The last file that lists the column holds it (a later file replaces the column).
  const table::DataFile* holder = nullptr;
  for (const table::DataFile& file : fragment->second->files) {
    for (int32_t id : file.fields) {
      if (id == field_id) holder = &file;
    }
  }
  if (holder == nullptr) {
    return fail(TorvoError::internal(fmt::format(
        "fragment {} has no data file with the blob column {}", fragment_id, field_id)));
  }
  TRY_ASSIGN(DataFileLocation location, locate_data_file(dataset_->files(), *holder));
  // Blob files are found by the same blob_file_path(dir, stem, id) that the writer used, so the
  // stem without its suffix must equal the one the writer was given.
  std::string_view stem = location.path.filename();
  if (stem.ends_with(kDataFileSuffix)) stem.remove_suffix(kDataFileSuffix.size());
  io::ObjectPath dir = location.path.parent();
  auto [it, added] = files_.emplace(
      field_id, File{std::move(location.store), location.path, std::move(dir), std::string(stem)});
  return &it->second;
}

// Answers exactly `size` bytes or an error. A size of 0 returns before anything is opened, so an
// empty value costs no request.
Result<io::Bytes> BlobV2Values::read_range(const File& file, const io::ObjectPath& path,
                                           uint64_t start, uint64_t size, bool keep_open) {
  if (size == 0) return io::Bytes();
  // A stored description whose range passes the largest position is damage: refused by name,
  // not handed to the reader as a range that wrapped round to one before its start.
  if (size > UINT64_MAX - start) {
    return fail(TorvoError::corrupt_file(
        std::string(path.as_str()), fmt::format("a blob of {} bytes at {} runs past the largest file position", size,
                          start)));
  }
  // The lookup is by path and ignores `keep_open`, which only decides whether a newly opened
  // reader is kept. Rows whose values share a data file or a pack thus share one reader.
  std::shared_ptr<io::RangeReader> reader;
  if (auto kept = readers_.find(path.as_str()); kept != readers_.end()) reader = kept->second;
  if (reader == nullptr) {
    TRY_ASSIGN(reader, file.store->open_reader(path));
    if (keep_open) readers_[path.as_str()] = reader;
  }
  auto bytes = reader->read_range({start, start + size});
  if (!bytes) return fail(io_error(std::move(bytes).error()));
  // A short answer would otherwise pass for a shorter value.
  if (bytes->size() != size) {
    return fail(TorvoError::io(fmt::format("{}: read {} bytes of a blob of {} at {}", path.as_str(),
                                           bytes->size(), size, start)));
  }
  return std::move(*bytes);
}

// The inverse of BlobWriteState::resolve_external_uri: a reference stored relative to a registered
// base is joined to that base's path again.
Result<std::string> BlobV2Values::external_uri(uint32_t base_id, std::string_view uri) const {
  // Id 0: the reference was stored as the absolute URI it is.
  if (base_id == 0) return std::string(uri);
  const auto& bases = dataset_->manifest().base_paths;
  auto base = bases.find(base_id);
  if (base == bases.end()) {
    return fail(
        TorvoError::invalid_input(fmt::format("Dataset base path with ID {} not found", base_id)));
  }
  const std::string& root = base->second.path;
  if (root.empty() || root.ends_with('/')) return root + std::string(uri);
  return fmt::format("{}/{}", root, uri);
}

// Gives one output row per description, in order. Each path through the loop that stays in it
// appends exactly once to all four builders, which keeps the children equally long; an error in
// one row fails the whole column.
Result<arrow::ArrayRef> BlobV2Values::read(int32_t field_id, const arrow::Array& descriptions,
                                           const arrow::UInt64Array& row_addresses) {
  const auto* st = descriptions.try_as<arrow::StructArray>();
  if (st == nullptr) return fail(TorvoError::internal("a blob description column is no struct"));
  TRY_ASSIGN(const auto* kinds, description_member<arrow::UInt8Array>(*st, "kind"));
  TRY_ASSIGN(const auto* positions, description_member<arrow::UInt64Array>(*st, "position"));
  TRY_ASSIGN(const auto* sizes, description_member<arrow::UInt64Array>(*st, "size"));
  TRY_ASSIGN(const auto* ids, description_member<arrow::UInt32Array>(*st, "blob_id"));
  TRY_ASSIGN(const auto* uris, description_member<arrow::StringArray>(*st, "blob_uri"));
  const int64_t n = st->length();
  if (row_addresses.length() != n) {
    return fail(TorvoError::internal("blob descriptions and row addresses differ in count"));
  }

  arrow::LargeBinaryBuilder data(n);
  arrow::StringBuilder uri(n);
  arrow::UInt64Builder position(n);
  arrow::UInt64Builder size(n);
  // The builders only cover the members, so a null row of the struct itself is tracked here.
  // Without it, a null value would read as a valid struct whose four members are null.
  std::vector<bool> valid(static_cast<size_t>(n), true);
  bool any_null = false;
  for (int64_t r = 0; r < n; ++r) {
    if (st->is_null(r)) {
      data.append_null();
      uri.append_null();
      position.append_null();
      size.append_null();
      valid[static_cast<size_t>(r)] = false;
      any_null = true;
      continue;
    }
    const uint64_t at = positions->value(r);
    const uint64_t length = sizes->value(r);
    const uint32_t id = ids->value(r);
    const auto kind = static_cast<BlobStorageKind>(kinds->value(r));
    // Handled before the data file is looked up: a reference needs neither the file nor its bytes.
    if (kind == BlobStorageKind::kExternal) {
      TRY_ASSIGN(std::string reference, external_uri(id, uris->value(r)));
      data.append_null();
      uri.append(reference);
      // A reference to a whole object carries no range.
      if (length > 0) {
        position.append(at);
        size.append(length);
      } else {
        // The write path refuses a reference with a range of 0 bytes, so a length of 0 cannot be a
        // real empty range here.
        position.append_null();
        size.append_null();
      }
      continue;
    }
    TRY_ASSIGN(const File* file, data_file_of(field_id, row_addresses.value(r)));
    io::Bytes bytes;
    switch (kind) {
      case BlobStorageKind::kInline: {
        // Here the position counts from the start of the data file itself.
        TRY_ASSIGN(bytes, read_range(*file, file->path, at, length, true));
        break;
      }
      case BlobStorageKind::kPacked: {
        // The id names the pack and the position counts within it: id 7, position 4096 and size
        // 200000 mean bytes 4096 up to 204096 of blob file 7.
        TRY_ASSIGN(bytes, read_range(*file, io::blob_file_path(file->dir, file->stem, id), at,
                                     length, true));
        break;
      }
      case BlobStorageKind::kDedicated: {
        // A file of one value, read once: not kept open.
        TRY_ASSIGN(bytes, read_range(*file, io::blob_file_path(file->dir, file->stem, id), 0,
                                     length, false));
        break;
      }
      default:
        // A stored byte can hold a number that no enumerator has; the cast above accepts it, so it
        // is caught here.
        return fail(TorvoError::invalid_input(
            fmt::format("Unknown blob kind {}", static_cast<int>(kinds->value(r)))));
    }
    // An empty value is appended as valid, zero-length data, which keeps it apart from a null when
    // the struct is written again.
    data.append(bytes.as_string_view());
    uri.append_null();
    position.append_null();
    size.append_null();
  }
  std::optional<arrow::NullBuffer> nulls;
  if (any_null) nulls = arrow::NullBuffer::from_bools(valid);
  return finish_struct(write_fields(), {&data, &uri, &position, &size}, n, std::move(nulls));
}

namespace {

// `field` with the listed legacy blob fields (itself or below) turned into their descriptions.
void describe_listed(Field& field, const std::set<int32_t>& described) {
  // A listed id alone is not enough: a blob v2 field, or one that is no blob, is passed through
  // and its children are searched instead.
  if (described.contains(field.id) && field.is_blob() && !field.is_blob_v2()) {
    to_blob_description(field);
    // The description's members are not table fields: no id of theirs may match one.
    for (Field& child : field.children) child.id = -1;
    return;
  }
  for (Field& child : field.children) describe_listed(child, described);
}

}  // namespace

LegacyBlobDescriptions::LegacyBlobDescriptions(std::shared_ptr<const Dataset> dataset, Field stored,
                                               std::set<int32_t> described)
    : dataset_(std::move(dataset)), stored_(std::move(stored)), described_(std::move(described)) {
  for (const table::Fragment& f : *dataset_->manifest().fragments) fragments_[f.id] = &f;
}

LegacyBlobDescriptions::~LegacyBlobDescriptions() = default;

// Expects `offsets` to ascend within the one fragment, which read() ensures by the way it cuts its
// runs. The answer has one row per offset.
Result<arrow::ArrayRef> LegacyBlobDescriptions::read_rows(uint64_t fragment_id,
                                                          const std::vector<uint32_t>& offsets,
                                                          const arrow::DataType& type) {
  if (fragment_id != fragment_) {
    fragment_ = fragment_id;
    reader_.reset();
    auto fragment = fragments_.find(fragment_id);
    if (fragment == fragments_.end()) {
      return fail(TorvoError::internal(
          fmt::format("a row lies in fragment {}, which the table does not have", fragment_id)));
    }
    // The last file that lists the field or one below it holds it (a later file replaces the
    // column; a struct's own id is not listed by every format).
    std::unordered_set<int32_t> ids = {stored_.id};
    collect_descendant_ids(ids, stored_);
    const table::DataFile* holder = nullptr;
    for (const table::DataFile& file : fragment->second->files) {
      if (std::any_of(file.fields.begin(), file.fields.end(),
                      [&](int32_t id) { return ids.contains(id); })) {
        holder = &file;
      }
    }
    if (holder != nullptr) {
      // The file is opened for this one column, which is why the batch below must have exactly
      // one.
      Schema wanted;
      wanted.fields.push_back(stored_);
      TRY_ASSIGN(auto opened,
                 open_data_file(dataset_->files(), *holder, &wanted, FragmentReadConfig{}));
      // Only a request for descriptions is refused for such a file. With `described_` empty the
      // stored values are what is wanted, and the read goes on.
      if (opened && opened->legacy != nullptr && !described_.empty()) {
        return fail(TorvoError::not_supported(fmt::format(
            "blob column {} has no descriptions in fragment {}: its data file is of a format "
            "before 2.0, which stores blob values as plain ones",
            stored_.name, fragment_id)));
      }
      if (opened) {
        // The blob pages give their descriptions where the read asks a description's type.
        Schema asked = *opened->projection;
        // The opened projection is shared and const, so a copy is changed and put in its place.
        // The read plan that came with the file belongs to the former projection and is dropped
        // with it.
        for (Field& f : asked.fields) describe_listed(f, described_);
        opened->projection = std::make_shared<const Schema>(std::move(asked));
        opened->read_plan = nullptr;
        reader_ = std::make_unique<Reader>(std::move(*opened));
      }
    }
  }
  const auto n = static_cast<int64_t>(offsets.size());
  // A null for each asked row keeps the later parts lined up with their addresses.
  if (reader_ == nullptr) return arrow::new_null_array(type, n);
  TRY_ASSIGN(auto batch, reader_->read_batch(io::ReadBatchParams::indices(offsets),
                                             static_cast<uint32_t>(offsets.size())));
  // The parts are joined by position and type, so a batch of another row count, column count or
  // type is refused here and not passed on.
  if (!batch || batch->num_columns() != 1 || batch->num_rows() != n ||
      !(batch->column(0)->type() == type)) {
    return fail(TorvoError::not_supported(fmt::format(
        "the descriptions of blob column {} cannot be read from the data file of fragment {} "
        "(it holds the column in another shape)",
        stored_.name, fragment_id)));
  }
  return batch->column(0);
}

// Cuts the addresses into runs that one batch read can serve. Rows 5, 9, 9 of fragment 1 and then
// row 0 of fragment 2 give the runs [5, 9], [9] and [0]: the repeated 9 does not ascend, and the 0
// lies in another fragment.
Result<arrow::ArrayRef> LegacyBlobDescriptions::read(const arrow::UInt64Array& row_addresses,
                                                     const arrow::DataType& type) {
  std::vector<arrow::ArrayRef> parts;
  std::vector<uint32_t> run;
  uint64_t fragment = UINT64_MAX;
  // Reads the run under the current `fragment`, so it has to be called before that variable moves
  // on to the next row's. With an empty run, as at the first row, it does nothing.
  auto flush = [&]() -> Result<void> {
    if (run.empty()) return {};
    TRY_ASSIGN(auto part, read_rows(fragment, run, type));
    parts.push_back(std::move(part));
    run.clear();
    return {};
  };
  for (int64_t r = 0; r < row_addresses.length(); ++r) {
    const uint64_t address = row_addresses.value(r);
    const auto offset = static_cast<uint32_t>(address & 0xFFFFFFFFU);
    // A run is read at once while its rows ascend within one fragment (a scan's do; a
    // search's come in the order it found them).
    if ((address >> 32) != fragment || (!run.empty() && offset <= run.back())) TRY(flush());
    fragment = address >> 32;
    run.push_back(offset);
  }
  // The last run has no following row to end it.
  TRY(flush());
  if (parts.empty()) return arrow::new_empty_array(type);
  // A single part is returned as it is, without the copy that joining makes.
  if (parts.size() == 1) return parts.front();
  auto joined = arrow::compute::concat(parts);
  if (!joined) return fail(TorvoError::internal(joined.error().to_string()));
  return *joined;
}

}  // namespace torvo
