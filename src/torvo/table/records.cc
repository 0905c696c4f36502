/*
 * Converts a table's stored records (fragments, data files, base paths and index entries) between
 * their protobuf messages and the in-memory structs, and derives facts such as row totals and file
 * versions from them. Reading has two roads: one from a parsed message, the other straight from
 * wire bytes through small view structs that carry the message's accessors, and shared templates
 * turn either into the same record. The wire road returns nothing for bytes it does not take,
 * which leaves the full parse to read them or report the error. The view structs point into the
 * caller's bytes, so those bytes must outlive the conversion, which copies what the record keeps.
 * Writing goes through the messages alone, with zero standing for several unknown counts.
 */
#include "torvo/table/records.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/base/thread_random.h"
#include "torvo/encoding/proto/wire.h"
#include "platform/base/checked.h"

namespace torvo::table {

namespace {

// Row ids, last-updated versions and created-at versions all use this one holder. Its variant
// holds either a string, the inline bytes, or an ExternalFile, and the writers below tell the two
// apart by that type.
RowIdMeta meta_from_inline(std::string_view bytes) { return RowIdMeta{std::string(bytes)}; }

// Takes the message or its wire view. Building a std::string from path() copies in both cases, so
// the record does not depend on the source's lifetime.
template <class StoredExternal>
RowIdMeta meta_from_external(const StoredExternal& f) {
  return RowIdMeta{ExternalFile{std::string(f.path()), f.offset(), f.size()}};
}

// The inverse of meta_from_external: path, offset and size go out unchanged, so a range written
// here reads back equal.
void external_to_pb(const ExternalFile& f, pb::ExternalFile* out) {
  out->set_path(f.path);
  out->set_offset(f.offset);
  out->set_size(f.size);
}

}  // namespace

namespace {

// The conversions below read a stored record from its message or from its wire form read apart
// (a type with the message's accessors), so both roads give the same record.
template <class StoredFile>
DataFile data_file_from(const StoredFile& message) {
  // The accessors return strings and lists for a message but views and vectors for the wire form,
  // so the body keeps to operations that work on both, such as iterator ranges and assignment.
  DataFile file;
  file.path = message.path();
  file.fields.assign(message.fields().begin(), message.fields().end());
  file.column_indices.assign(message.column_indices().begin(), message.column_indices().end());
  file.file_major_version = message.file_major_version();
  file.file_minor_version = message.file_minor_version();
  // Zero on disk means the size was not recorded, so the cell stays unset rather than claiming an
  // empty file. The size goes into the cell behind the pointer, which copies of this record share.
  if (message.file_size_bytes() != 0) file.file_size_bytes->set(message.file_size_bytes());
  // Presence is tested instead of the value because 0 may be a real base id: a stored 0 gives an
  // engaged optional holding 0, an absent field gives none.
  if (message.has_base_id()) file.base_id = message.base_id();
  return file;
}

// The optional name keeps the difference between a field that is absent and one stored as an empty
// string, and base_path_to_pb preserves it on the way back.
template <class StoredBase>
BasePath base_path_from(const StoredBase& message) {
  BasePath base;
  base.id = message.id();
  if (message.has_name()) base.name = message.name();
  base.is_dataset_root = message.is_dataset_root();
  base.path = message.path();
  return base;
}

}  // namespace

DataFile data_file_from_pb(const pb::DataFile& message) { return data_file_from(message); }

// Starts from an empty message, which the two-argument form relies on.
pb::DataFile data_file_to_pb(const DataFile& file) {
  pb::DataFile out;
  data_file_to_pb(file, out);
  return out;
}

// The field ids and column indices are appended to what `out` already holds, so `out` must come in
// empty. Passing a message in lets fragment_to_pb fill its repeated entry in place instead of
// building and copying one.
void data_file_to_pb(const DataFile& file, pb::DataFile& out) {
  out.set_path(file.path);
  out.mutable_fields()->Add(file.fields.begin(), file.fields.end());
  out.mutable_column_indices()->Add(file.column_indices.begin(), file.column_indices.end());
  out.set_file_major_version(file.file_major_version);
  out.set_file_minor_version(file.file_minor_version);
  out.set_file_size_bytes(file.file_size());
  // Written just when engaged, so that the reader's presence test gives the same optional back.
  if (file.base_id) out.set_base_id(*file.base_id);
}

BasePath base_path_from_pb(const pb::BasePath& message) { return base_path_from(message); }

pb::BasePath base_path_to_pb(const BasePath& base) {
  pb::BasePath out;
  out.set_id(base.id);
  // An absent name must stay unset: setting an empty one would read back as a name that is
  // present.
  if (base.name) out.set_name(*base.name);
  out.set_is_dataset_root(base.is_dataset_root);
  out.set_path(base.path);
  return out;
}

namespace {

// A sequence's metadata from the oneof that stores it: `which` is the oneof's case, the others
// are its two members' cases and values (a member not given reads as its default).
template <class Case, class StoredExternal>
std::optional<RowIdMeta> sequence_meta(Case which, Case inline_case, std::string_view inline_bytes,
                                       Case external_case, const StoredExternal& external) {
  // The choice rests on the oneof's case and not on whether the bytes are empty. An inline member
  // of zero length therefore gives metadata holding an empty string, while an unset oneof gives no
  // metadata at all.
  if (which == inline_case) return meta_from_inline(inline_bytes);
  if (which == external_case) return meta_from_external(external);
  return std::nullopt;
}

// Shared by fragment_from_pb and fragment_from_wire. The one failure of its own is a deletion file
// type it does not know; a caller gets either the whole fragment or an error, never a part.
template <class StoredFragment>
Result<Fragment> fragment_from(const StoredFragment& message) {
  Fragment fragment;
  fragment.id = message.id();
  fragment.files.reserve(message.files_size());
  for (const auto& file : message.files()) fragment.files.push_back(data_file_from(file));
  if (message.has_deletion_file()) {
    const auto& d = message.deletion_file();
    DeletionFile deletion;
    deletion.read_version = d.read_version();
    deletion.id = d.id();
    // Zero stands for an unknown count. num_rows then reports the fragment's live rows as unknown
    // instead of taking the deletion file to delete nothing.
    if (d.num_deleted_rows() != 0) deletion.num_deleted_rows = d.num_deleted_rows();
    if (d.has_base_id()) deletion.base_id = d.base_id();
    // The message gives an enum here and the wire view a plain uint32_t; the cast lets one switch
    // serve both, and a number outside the known ones still reaches the default branch.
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
  using F = pb::DataFragment;
  // Both members are passed whatever the case says. Reading the one that is not set is harmless,
  // since it yields a default that sequence_meta ignores.
  fragment.row_id_meta =
      sequence_meta(message.row_id_sequence_case(), F::kInlineRowIds, message.inline_row_ids(),
                    F::kExternalRowIds, message.external_row_ids());
  fragment.last_updated_at_version_meta =
      sequence_meta(message.last_updated_at_version_sequence_case(),
                    F::kInlineLastUpdatedAtVersions, message.inline_last_updated_at_versions(),
                    F::kExternalLastUpdatedAtVersions, message.external_last_updated_at_versions());
  fragment.created_at_version_meta =
      sequence_meta(message.created_at_version_sequence_case(), F::kInlineCreatedAtVersions,
                    message.inline_created_at_versions(), F::kExternalCreatedAtVersions,
                    message.external_created_at_versions());
  // Zero again means not recorded. A fragment written with physical_rows equal to 0 thus reads
  // back with none, and num_rows gives no answer for it.
  if (message.physical_rows() != 0) fragment.physical_rows = message.physical_rows();
  return fragment;
}

}  // namespace

// The message is borrowed, so its strings and lists are copied into the record rather than
// moved out of it. Copies of a data file record share one cell for the file's size as learnt
// from the store: they name the same file, whose size one lookup settles for all of them.
Result<Fragment> fragment_from_pb(const pb::DataFragment& message) {
  return fragment_from(message);
}

pb::DataFragment fragment_to_pb(const Fragment& fragment) {
  pb::DataFragment out;
  fragment_to_pb(fragment, out);
  return out;
}

// Data files are appended and absent optionals are skipped, not cleared, so `out` must be an empty
// message; otherwise files or a deletion file from earlier content would remain in it.
void fragment_to_pb(const Fragment& fragment, pb::DataFragment& out) {
  out.set_id(fragment.id);
  for (const auto& file : fragment.files) data_file_to_pb(file, *out.add_files());
  if (fragment.deletion_file) {
    const auto& d = *fragment.deletion_file;
    auto* m = out.mutable_deletion_file();
    // Two types exist on the reading side, 0 for the array and 1 for the bitmap. Whatever is not a
    // bitmap is written as the array type.
    m->set_file_type(d.file_type == DeletionFileType::kBitmap ? pb::DeletionFile::BITMAP
                                                              : pb::DeletionFile::ARROW_ARRAY);
    m->set_read_version(d.read_version);
    m->set_id(d.id);
    // Unknown is written as 0, the value fragment_from turns back into an absent count. A known
    // count of 0 takes the same form and so comes back as unknown.
    m->set_num_deleted_rows(d.num_deleted_rows.value_or(0));
    if (d.base_id) m->set_base_id(*d.base_id);
  }
  out.set_physical_rows(fragment.physical_rows.value_or(0));
  // Setting one member of a protobuf oneof clears the other, so one branch alone may run for each
  // sequence. Without metadata neither is touched and the case stays not set, which reads back as
  // absent.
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
}

// Live rows: the stored rows less the deleted ones, or none when either needed number is unknown.
// For example, 100 stored rows with 30 deleted give 70; with a deletion file whose count is
// unknown the result is none, though 100 is known to be the upper bound.
std::optional<uint64_t> num_rows(const Fragment& fragment) {
  if (!fragment.physical_rows) return std::nullopt;
  if (!fragment.deletion_file) return fragment.physical_rows;
  const auto& deleted = fragment.deletion_file->num_deleted_rows;
  if (!deleted) return std::nullopt;
  // A count above the stored rows cannot be trusted either way; treat it as unknown.
  if (*deleted > *fragment.physical_rows) return std::nullopt;
  return *fragment.physical_rows - *deleted;
}

// Running totals of live rows, one more entry than there are fragments: entry i is where fragment
// i starts and the last entry is the total. Rows of 10, unknown and 5 give 0, 10, 10, 15, because
// an unknown count adds nothing. An empty span gives the single entry 0.
std::vector<uint64_t> fragment_offsets(std::span<const Fragment> fragments) {
  std::vector<uint64_t> out;
  out.reserve(fragments.size() + 1);
  uint64_t total = 0;
  out.push_back(0);
  for (const auto& f : fragments) {
    const uint64_t n = num_rows(f).value_or(0);
    // Saturating keeps the offsets from decreasing: a sum past the 64-bit range stays at the
    // maximum, where a wrapped one would start a later fragment before an earlier one.
    total = base::saturating_add(total, n);
    out.push_back(total);
  }
  return out;
}

// Fails when the fragments' physical rows do not fit in 64 bits together. It counts stored rows,
// deleted ones included, whereas fragment_offsets adds up live rows; fragments with no recorded
// count add 0.
Result<void> check_rows_total(std::span<const Fragment> fragments) {
  uint64_t total = 0;
  for (const auto& f : fragments) {
    const uint64_t n = f.physical_rows.value_or(0);
    // Compares against the room left instead of adding first, as the unsigned sum would wrap and
    // look small. With a total of UINT64_MAX - 5, a fragment of 5 rows still fits and one of 6
    // fails.
    if (n > UINT64_MAX - total) {
      return fail(TorvoError::invalid_input(
          fmt::format("The fragments' rows add up past {}: fragment {} records {} rows after {}",
                      UINT64_MAX, f.id, n, total)));
    }
    total += n;
  }
  return {};
}

// Gives the one file version shared by all data files, or an engaged Result holding an empty
// optional when there is no data file to judge by. Number pairs that name no version fail the call
// through file_version_from_numbers.
Result<std::optional<encoding::TorvoFileVersion>> infer_file_version(
    std::span<const Fragment> fragments) {
  const DataFile* first = nullptr;
  // Fragments may have no files, so the first one with a file supplies the reference, not simply
  // the first fragment.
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
      // The converted versions are compared, not the raw major and minor numbers, so two pairs
      // that convert to the same version count as equal.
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
  static constexpr char kHex[] = "0123456789abcdef";
  // 8-4-4-4-12 hex digits: written in place, one allocation.
  std::string out(2 * u.size() + 4, '-');
  size_t at = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    // Skips the dash in front of bytes 4, 6, 8 and 10, which leaves the dashes at positions 8, 13,
    // 18 and 23. For byte 4, `at` is 8 and moves on to 9 before the digits are written.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    // High half first: the byte 0xa7 becomes "a7".
    out[at++] = kHex[u[i] >> 4];
    out[at++] = kHex[u[i] & 15];
  }
  return out;
}

Uuid new_uuid() {
  Uuid u;
  // Straight from the system's random source, every time: a generator's state is copied into
  // the child of a fork, and two processes would then name their transactions alike.
  if (const int error = base::os_random(u); error != 0) {
    const std::error_code code(error, std::generic_category());
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s (os error %d)\n",
                 code.message().c_str(), error);
    // There is no error return and no weaker source to fall back on: an id without real randomness
    // could collide with another, so the process ends here.
    std::abort();
  }
  // Marks the id as a random (version 4) UUID: the top four bits of byte 6 become 0100 and the top
  // two bits of byte 8 become 10, with the other 122 bits left random. A byte of 0xff turns into
  // 0x4f in the first place and 0xbf in the second.
  u[6] = (u[6] & 0x0f) | 0x40;
  u[8] = (u[8] & 0x3f) | 0x80;
  return u;
}

// Vectors count by capacity, the memory they hold, and not by their size. The context remembers
// what has been visited, so a total over many entries must pass the same one to each call.
uint64_t IndexMetadata::deep_size_within(DeepSizeContext& ctx) const {
  // Heap bytes: a short name kept inside the string weighs nothing; the bitmap weighs its
  // stored (portable) form; the details message, shared by every copy of the entry, is not
  // counted.
  uint64_t n = fields.capacity() * sizeof(int32_t) + torvo::deep_size_within(name, ctx);
  // Copies of an entry share the bitmap through its pointer. Only the first visit adds its size,
  // which keeps ten copies from weighing ten bitmaps.
  if (fragment_bitmap && ctx.first_visit(fragment_bitmap.get())) {
    n += fragment_bitmap->getSizeInBytes(true);
  }
  if (files) {
    n += files->capacity() * sizeof(IndexFile);
    for (const auto& f : *files) n += torvo::deep_size_within(f.path, ctx);
  }
  return n;
}

// Compares the bitmap and the details by content, since entries read separately hold different
// pointers to equal data. Two absent values are equal, and an absent one differs from a present
// but empty one.
bool operator==(const IndexMetadata& a, const IndexMetadata& b) {
  auto same_bitmap = [](const auto& x, const auto& y) {
    if (!x || !y) return !x && !y;
    return *x == *y;
  };
  auto same_details = [](const auto& x, const auto& y) {
    if (!x || !y) return !x && !y;
    // The packed value is compared as bytes without being unpacked, so details that mean the same
    // but were serialized differently count as unequal.
    return x->type_url() == y->type_url() && x->value() == y->value();
  };
  return a.uuid == b.uuid && a.fields == b.fields && a.name == b.name &&
         a.dataset_version == b.dataset_version &&
         same_bitmap(a.fragment_bitmap, b.fragment_bitmap) &&
         same_details(a.index_details, b.index_details) && a.index_version == b.index_version &&
         a.created_at == b.created_at && a.base_id == b.base_id && a.files == b.files;
}

namespace {

// The message is borrowed, so the record gets its own copy, held by a shared pointer to const that
// copies of the entry can then share.
std::shared_ptr<const google::protobuf::Any> details_from(const google::protobuf::Any& message) {
  return std::make_shared<google::protobuf::Any>(message);
}

// What makes an index entry unreadable, in the order its conversion meets it: its fragment
// bitmap (given to `bitmap` when it reads), its uuid, its creation time.
template <class StoredIndex>
Result<void> check_index(const StoredIndex& message, std::optional<RoaringBitmap>* bitmap_out) {
  const auto& bitmap = message.fragment_bitmap();
  // Empty bytes mean that the entry has no bitmap, which is different from a stored bitmap holding
  // no fragments: that one has a header and is not zero bytes long.
  if (!bitmap.empty()) {
    size_t consumed = 0;
    auto parsed = read_portable_bitmap(
        std::span(reinterpret_cast<const uint8_t*>(bitmap.data()), bitmap.size()), &consumed);
    // The bitmap reader's error is already the IO error naming the damage; wrapping it again
    // would print its prefix twice.
    if (!parsed) return fail(std::move(parsed).error());
    // Bytes after the last container are not examined, as in every reader of this bitmap form
    // (a deletion file's too): a stored set another writer padded still reads.
    if (bitmap_out != nullptr) *bitmap_out = std::move(*parsed);
  }
  if (!message.has_uuid()) {
    return fail(TorvoError::invalid_input("uuid field does not exist in Index metadata"));
  }
  // index_from copies exactly 16 bytes without looking at the length again, so this test is what
  // keeps that copy inside the string.
  if (message.uuid().uuid().size() != 16) {
    return fail(TorvoError::invalid_input("Protobuf UUID is malformed"));
  }
  if (message.has_created_at()) {
    // Milliseconds since 1970 as a signed count in the unsigned field (2^64 - 1 is 1 ms before
    // 1970), within the clock's nanosecond range: a count outside it (after 2262, before 1677)
    // names no time the clock holds and fails the entry.
    constexpr int64_t kLimit = INT64_MAX / 1'000'000;
    const auto ms = static_cast<int64_t>(message.created_at());
    if (ms > kLimit || ms < -kLimit) {
      return fail(TorvoError::invalid_input("Invalid timestamp in index metadata"));
    }
  }
  return {};
}

template <class StoredIndex>
Result<IndexMetadata> index_from(const StoredIndex& message) {
  IndexMetadata index;
  std::optional<RoaringBitmap> bitmap;
  // Must come before everything below: the uuid copy and the conversion of the creation time rely
  // on its length and range tests and do not repeat them.
  TRY(check_index(message, &bitmap));
  if (bitmap) index.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(*bitmap));
  // A message cannot tell an empty list from one never given, so no files reads as an absent list.
  // An entry written with an engaged but empty list comes back without one.
  if (message.files_size() > 0) {
    std::vector<IndexFile> files;
    for (const auto& f : message.files()) files.push_back({std::string(f.path()), f.size_bytes()});
    index.files = std::move(files);
  }
  std::copy_n(reinterpret_cast<const uint8_t*>(message.uuid().uuid().data()), 16,
              index.uuid.begin());
  if (message.has_index_details()) {
    // Picks the overload for a protobuf Any or for a WireAny. The second is declared after this
    // template and is found through its argument's namespace when the template is instantiated, so
    // it has to stay in the same namespace as WireAny.
    index.index_details = details_from(message.index_details());
  }
  // An absent version and a stored 0 give the same record; index_to_pb writes the field in both
  // cases.
  index.index_version = message.has_index_version() ? message.index_version() : 0;
  if (message.has_created_at()) {
    const auto ms = static_cast<int64_t>(message.created_at());
    index.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  index.name = message.name();
  index.fields.assign(message.fields().begin(), message.fields().end());
  index.dataset_version = message.dataset_version();
  if (message.has_base_id()) index.base_id = message.base_id();
  return index;
}

}  // namespace

Result<IndexMetadata> index_from_pb(const pb::IndexMetadata& message) {
  return index_from(message);
}

// The uuid is written as its 16 raw bytes, not as the text of uuid_to_string, which is the form
// check_index demands on reading.
pb::IndexMetadata index_to_pb(const IndexMetadata& index) {
  pb::IndexMetadata out;
  out.mutable_uuid()->set_uuid(std::string(index.uuid.begin(), index.uuid.end()));
  out.mutable_fields()->Add(index.fields.begin(), index.fields.end());
  out.set_name(index.name);
  out.set_dataset_version(index.dataset_version);
  if (index.fragment_bitmap) {
    // The buffer is sized by the same portable form that write then fills. The `true` in both
    // calls has to agree, or the size would not match the bytes written, and read_portable_bitmap
    // expects that form.
    std::string bytes(index.fragment_bitmap->getSizeInBytes(true), '\0');
    index.fragment_bitmap->write(bytes.data(), true);
    out.set_fragment_bitmap(std::move(bytes));
  }
  if (index.index_details) *out.mutable_index_details() = *index.index_details;
  out.set_index_version(index.index_version);
  if (index.created_at) {
    // Floor rounds towards the past on both sides of 1970, where a plain duration cast would round
    // towards zero. A time 1.5 ms before 1970 becomes -2, not -1. The part below a millisecond is
    // lost, so such a time does not read back equal.
    auto ms = std::chrono::floor<std::chrono::milliseconds>(index.created_at->time_since_epoch());
    // A time before 1970 is stored as its count's two's complement, as the reader takes it.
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

// Stops at the first entry that fails and returns its error; the entries already converted are
// dropped, so a caller does not mistake a part of the list for the whole.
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

// ---- the wire forms of the records, for the plain form a writer gives (each field at most once
// but the repeated ones, of its own wire type and range, no field the message does not define,
// ASCII strings, one member of each oneof); any other bytes go to the message's parse ----

namespace {

using encoding::Wire;

// Members left at their defaults stand for fields not present, just as in a parsed message. The
// path is a view into the bytes given to read().
struct WireExternal {
  std::string_view path_;
  uint64_t offset_ = 0, size_ = 0;
  std::string_view path() const { return path_; }
  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }

  bool read(std::span<const uint8_t> bytes) {
    return encoding::fields_once(bytes, [&](uint32_t field, uint32_t type, Wire& w) {
      switch (field) {
        case 1:
          return encoding::ascii_field(w, type, path_);
        case 2:
          return encoding::uint_field(w, type, offset_);
        case 3:
          return encoding::uint_field(w, type, size_);
        // An unknown field refuses the whole record instead of being skipped, which hands the
        // bytes to the full parse.
        default:
          return false;
      }
    });
  }
};

// Members and accessors mirror pb::DataFile so that data_file_from compiles against either. The
// two lists are owned vectors, since their numbers are decoded, while the path remains a view.
struct WireDataFile {
  std::string_view path_;
  std::vector<int32_t> fields_, column_indices_;
  uint32_t file_major_version_ = 0, file_minor_version_ = 0, base_id_ = 0;
  uint64_t file_size_bytes_ = 0;
  bool has_base_id_ = false;

  std::string_view path() const { return path_; }
  const std::vector<int32_t>& fields() const { return fields_; }
  const std::vector<int32_t>& column_indices() const { return column_indices_; }
  uint32_t file_major_version() const { return file_major_version_; }
  uint32_t file_minor_version() const { return file_minor_version_; }
  uint64_t file_size_bytes() const { return file_size_bytes_; }
  bool has_base_id() const { return has_base_id_; }
  uint32_t base_id() const { return base_id_; }

  bool read(std::span<const uint8_t> bytes) {
    return encoding::fields_once(
        bytes,
        [&](uint32_t field, uint32_t type, Wire& w) {
          switch (field) {
            case 1:
              return encoding::ascii_field(w, type, path_);
            case 2:
              return encoding::repeated_i32(w, type, fields_);
            case 3:
              return encoding::repeated_i32(w, type, column_indices_);
            case 4:
              return encoding::uint_field(w, type, file_major_version_);
            case 5:
              return encoding::uint_field(w, type, file_minor_version_);
            case 6:
              return encoding::uint_field(w, type, file_size_bytes_);
            case 7:
              // Set before the value is read, which does no harm: if the read fails, the whole
              // view is discarded.
              has_base_id_ = true;
              return encoding::uint_field(w, type, base_id_);
            default:
              return false;
          }
        },
        uint64_t{1} << 2 | uint64_t{1} << 3);
  }
};

// Like the message it stands in for, it gives 0 for a deleted-row count that is not stored, and
// fragment_from takes that as unknown.
struct WireDeletion {
  uint32_t file_type_ = 0, base_id_ = 0;
  uint64_t read_version_ = 0, id_ = 0, num_deleted_rows_ = 0;
  bool has_base_id_ = false;

  uint32_t file_type() const { return file_type_; }
  uint64_t read_version() const { return read_version_; }
  uint64_t id() const { return id_; }
  uint64_t num_deleted_rows() const { return num_deleted_rows_; }
  bool has_base_id() const { return has_base_id_; }
  uint32_t base_id() const { return base_id_; }

  bool read(std::span<const uint8_t> bytes) {
    return encoding::fields_once(bytes, [&](uint32_t field, uint32_t type, Wire& w) {
      switch (field) {
        case 1:  // a type the conversion knows; the parse gives the others their error
          return encoding::uint_field(w, type, file_type_) && file_type_ <= 1;
        case 2:
          return encoding::uint_field(w, type, read_version_);
        case 3:
          return encoding::uint_field(w, type, id_);
        case 4:
          return encoding::uint_field(w, type, num_deleted_rows_);
        case 7:
          has_base_id_ = true;
          return encoding::uint_field(w, type, base_id_);
        default:
          return false;
      }
    });
  }
};

// One of a fragment's sequences, a oneof of inline bytes (the message's case kInline) and a
// range of another file (kExternal), at most one given; kNone while neither is.
template <auto kInline, auto kExternal, auto kNone>
struct WireSequence {
  decltype(kNone) which = kNone;
  std::string_view inline_bytes;
  WireExternal external;

  // Field `first` is the inline member, the one after it the external one.
  bool read(uint32_t field, uint32_t first, uint32_t type, Wire& w) {
    // The check for repeated fields goes by field number and would let both members through, as
    // they have different numbers. This test is what catches a second member: fields 5 and 6 in
    // one fragment refuse the record.
    if (which != kNone) return false;  // a later member replaces the first in the parse
    if (field == first) {
      which = kInline;
      return encoding::bytes_field(w, type, inline_bytes);
    }
    which = kExternal;
    std::span<const uint8_t> bytes;
    return encoding::message_field(w, type, bytes) && external.read(bytes);
  }
};

// Nested records are read into their own views while the fragment is read, so one malformed data
// file or deletion file refuses the whole fragment.
struct WireFragment {
  using Case = pb::DataFragment;
  uint64_t id_ = 0, physical_rows_ = 0;
  std::vector<WireDataFile> files_;
  bool has_deletion_file_ = false;
  WireDeletion deletion_file_;
  WireSequence<Case::kInlineRowIds, Case::kExternalRowIds, Case::ROW_ID_SEQUENCE_NOT_SET> row_ids_;
  WireSequence<Case::kInlineLastUpdatedAtVersions, Case::kExternalLastUpdatedAtVersions,
               Case::LAST_UPDATED_AT_VERSION_SEQUENCE_NOT_SET>
      last_updated_;
  WireSequence<Case::kInlineCreatedAtVersions, Case::kExternalCreatedAtVersions,
               Case::CREATED_AT_VERSION_SEQUENCE_NOT_SET>
      created_;

  uint64_t id() const { return id_; }
  size_t files_size() const { return files_.size(); }
  const std::vector<WireDataFile>& files() const { return files_; }
  bool has_deletion_file() const { return has_deletion_file_; }
  const WireDeletion& deletion_file() const { return deletion_file_; }
  uint64_t physical_rows() const { return physical_rows_; }
  // The sequences under the message's names: the oneofs' cases, then their members.
  auto row_id_sequence_case() const { return row_ids_.which; }
  auto last_updated_at_version_sequence_case() const { return last_updated_.which; }
  auto created_at_version_sequence_case() const { return created_.which; }
  std::string_view inline_row_ids() const { return row_ids_.inline_bytes; }
  std::string_view inline_last_updated_at_versions() const { return last_updated_.inline_bytes; }
  std::string_view inline_created_at_versions() const { return created_.inline_bytes; }
  const WireExternal& external_row_ids() const { return row_ids_.external; }
  const WireExternal& external_last_updated_at_versions() const { return last_updated_.external; }
  const WireExternal& external_created_at_versions() const { return created_.external; }

  bool read(std::span<const uint8_t> bytes) {
    return encoding::fields_once(
        bytes,
        [&](uint32_t field, uint32_t type, Wire& w) {
          std::span<const uint8_t> message;
          switch (field) {
            case 1:
              return encoding::uint_field(w, type, id_);
            case 2:
              // The new element is added once the field has proved to be a message, then filled in
              // place. If it fails to read, the half-filled element goes away with the rest of the
              // view.
              return encoding::message_field(w, type, message) &&
                     files_.emplace_back().read(message);
            case 3:
              has_deletion_file_ = true;
              return encoding::message_field(w, type, message) && deletion_file_.read(message);
            case 4:
              return encoding::uint_field(w, type, physical_rows_);
            case 5:
            case 6:
              // Both members' numbers go to the same sequence, with 5 as the number of the inline
              // one; 6 is then taken as the external one. The pairs 7 and 8, 9 and 10 work alike.
              return row_ids_.read(field, 5, type, w);
            case 7:
            case 8:
              return last_updated_.read(field, 7, type, w);
            case 9:
            case 10:
              return created_.read(field, 9, type, w);
            default:
              return false;
          }
        },
        uint64_t{1} << 2);
  }
};

// Mirrors pb::BasePath for base_path_from. has_name_ records presence, so a stored empty name is
// kept apart from a missing one.
struct WireBase {
  uint32_t id_ = 0;
  std::string_view name_, path_;
  bool has_name_ = false, is_dataset_root_ = false;

  uint32_t id() const { return id_; }
  bool has_name() const { return has_name_; }
  std::string_view name() const { return name_; }
  bool is_dataset_root() const { return is_dataset_root_; }
  std::string_view path() const { return path_; }

  bool read(std::span<const uint8_t> bytes) {
    return encoding::fields_once(bytes, [&](uint32_t field, uint32_t type, Wire& w) {
      switch (field) {
        case 1:
          return encoding::uint_field(w, type, id_);
        case 2:
          has_name_ = true;
          return encoding::ascii_field(w, type, name_);
        case 3:
          return encoding::bool_field(w, type, is_dataset_root_);
        case 4:
          return encoding::ascii_field(w, type, path_);
        default:
          return false;
      }
    });
  }
};

// An index entry's details (a packed message and its type's name).
struct WireAny {
  std::string_view type_url, value;

  bool read(std::span<const uint8_t> bytes) {
    return encoding::fields_once(bytes, [&](uint32_t field, uint32_t type, Wire& w) {
      if (field == 1) return encoding::ascii_field(w, type, type_url);
      return field == 2 && encoding::bytes_field(w, type, value);
    });
  }
};

// The counterpart of the copying overload above: the views are copied into a new Any, because the
// record outlives the bytes they point into.
std::shared_ptr<const google::protobuf::Any> details_from(const WireAny& stored) {
  auto details = std::make_shared<google::protobuf::Any>();
  details->set_type_url(std::string(stored.type_url));
  details->set_value(std::string(stored.value));
  return details;
}

// Reading checks the layout alone. Whether the uuid has 16 bytes, the bitmap is sound and the time
// lies in range is left to check_index, which needs the presence flags to tell a missing field
// from a zero one.
struct WireIndex {
  struct File {
    std::string_view path_;
    uint64_t size_bytes_ = 0;
    std::string_view path() const { return path_; }
    uint64_t size_bytes() const { return size_bytes_; }
  };
  // Wraps the bytes so that message.uuid().uuid() is valid here as well, as it is for the nested
  // message.
  struct Id {
    std::string_view bytes;
    std::string_view uuid() const { return bytes; }
  };
  Id uuid_;
  std::vector<int32_t> fields_;
  std::string_view name_, fragment_bitmap_;
  uint64_t dataset_version_ = 0, created_at_ = 0;
  WireAny index_details_;
  int32_t index_version_ = 0;
  uint32_t base_id_ = 0;
  std::vector<File> files_;
  bool has_uuid_ = false, has_index_details_ = false, has_index_version_ = false,
       has_created_at_ = false, has_base_id_ = false;

  bool has_uuid() const { return has_uuid_; }
  const Id& uuid() const { return uuid_; }
  const std::vector<int32_t>& fields() const { return fields_; }
  std::string_view name() const { return name_; }
  uint64_t dataset_version() const { return dataset_version_; }
  std::string_view fragment_bitmap() const { return fragment_bitmap_; }
  bool has_index_details() const { return has_index_details_; }
  const WireAny& index_details() const { return index_details_; }
  bool has_index_version() const { return has_index_version_; }
  int32_t index_version() const { return index_version_; }
  bool has_created_at() const { return has_created_at_; }
  uint64_t created_at() const { return created_at_; }
  bool has_base_id() const { return has_base_id_; }
  uint32_t base_id() const { return base_id_; }
  size_t files_size() const { return files_.size(); }
  const std::vector<File>& files() const { return files_; }

  bool read(std::span<const uint8_t> bytes) {
    return encoding::fields_once(
        bytes,
        [&](uint32_t field, uint32_t type, Wire& w) {
          std::span<const uint8_t> message;
          switch (field) {
            case 1:
              has_uuid_ = true;
              return encoding::message_field(w, type, message) &&
                     encoding::fields_once(message, [&](uint32_t f, uint32_t t, Wire& in) {
                       return f == 1 && encoding::bytes_field(in, t, uuid_.bytes);
                     });
            case 2:
              return encoding::repeated_i32(w, type, fields_);
            case 3:
              return encoding::ascii_field(w, type, name_);
            case 4:
              return encoding::uint_field(w, type, dataset_version_);
            case 5:
              return encoding::bytes_field(w, type, fragment_bitmap_);
            case 6:
              has_index_details_ = true;
              return encoding::message_field(w, type, message) && index_details_.read(message);
            case 7:
              has_index_version_ = true;
              return encoding::int32_field(w, type, index_version_);
            case 8:
              has_created_at_ = true;
              return encoding::uint_field(w, type, created_at_);
            case 9:
              has_base_id_ = true;
              return encoding::uint_field(w, type, base_id_);
            case 10: {
              // The reference stays valid because nothing is added to files_ until this entry has
              // been read.
              File& file = files_.emplace_back();
              return encoding::message_field(w, type, message) &&
                     encoding::fields_once(message, [&](uint32_t f, uint32_t t, Wire& in) {
                       if (f == 1) return encoding::ascii_field(in, t, file.path_);
                       return f == 2 && encoding::uint_field(in, t, file.size_bytes_);
                     });
            }
            default:
              return false;
          }
        },
        uint64_t{1} << 2 | uint64_t{1} << 10);
  }
};

}  // namespace

// Gives no reason for a refusal. None means that the caller should parse the same bytes as a
// message, which either reads a less plain form or yields the proper error.
std::optional<Fragment> fragment_from_wire(std::span<const uint8_t> bytes) {
  WireFragment stored;
  if (!stored.read(bytes)) return std::nullopt;
  auto fragment = fragment_from(stored);
  if (!fragment) return std::nullopt;
  return std::move(*fragment);
}

// base_path_from cannot fail, so the reading of the bytes alone decides.
std::optional<BasePath> base_path_from_wire(std::span<const uint8_t> bytes) {
  WireBase stored;
  if (!stored.read(bytes)) return std::nullopt;
  return base_path_from(stored);
}

// The error of index_from is dropped here on purpose of the contract: none covers both bytes not
// in the plain form and an entry that check_index refuses, and the full parse tells them apart.
std::optional<IndexMetadata> index_from_wire(std::span<const uint8_t> bytes) {
  WireIndex stored;
  if (!stored.read(bytes)) return std::nullopt;
  auto index = index_from(stored);
  if (!index) return std::nullopt;
  return std::move(*index);
}

// True exactly when index_from_wire would give a record, as check_index is the one way index_from
// fails. It spares the building of the record, though the bitmap is still decoded and then thrown
// away.
bool index_wire_readable(std::span<const uint8_t> bytes) {
  WireIndex stored;
  return stored.read(bytes) && check_index(stored, nullptr).has_value();
}

// Reads a section whose entries are all field 1, each a nested index message, and keeps their
// stored order. It is all or nothing: one entry that does not read gives none for the section,
// even if the entries before it were already converted.
std::optional<std::vector<IndexMetadata>> indices_from_wire(std::span<const uint8_t> section) {
  std::vector<IndexMetadata> out;
  const bool read = encoding::fields_once(
      section,
      [&](uint32_t field, uint32_t type, Wire& w) {
        std::span<const uint8_t> message;
        if (field != 1 || !encoding::message_field(w, type, message)) return false;
        auto index = index_from_wire(message);
        if (!index) return false;  // the parse gives its error
        out.push_back(std::move(*index));
        return true;
      },
      uint64_t{1} << 1);
  if (!read) return std::nullopt;
  return out;
}

}  // namespace torvo::table
