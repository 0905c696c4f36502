#include "torvo/table/manifest_io.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/endian.h"
#include "torvo/encoding/legacy/binary.h"
#include "torvo/encoding/legacy/plain.h"
#include "torvo/file/legacy/metadata.h"
#include "torvo/io/message_arena.h"
#include "torvo/io/object_writer.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"
#include "torvo/encoding/proto/wire_check.h"

namespace torvo::table {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'O', 'R', 'V'};

TorvoError decode_error(const google::protobuf::MessageLite& message) {
  return TorvoError::io(
      box_text(fmt::format("failed to decode Protobuf message: {}", message.GetTypeName())));
}

Result<void> check_transaction_wire(std::span<const uint8_t> bytes) {
  return encoding::check_wire(bytes, *pb::Transaction::descriptor());
}

// The bytes the writer's plain form does not cover go through the parse, which keeps a known
// field of the wrong wire type as unknown and so would read a damaged manifest as one without
// that field: the wire check refuses them first, and says where.
Result<void> check_manifest_wire(std::span<const uint8_t> bytes) {
  return encoding::check_wire(bytes, *pb::Manifest::descriptor());
}

// A damaged index section is refused with the field it broke in, as a damaged manifest is.
Result<void> check_index_section_wire(std::span<const uint8_t> bytes) {
  return encoding::check_wire(bytes, *pb::IndexSection::descriptor());
}

bool parse_exact(std::span<const uint8_t> bytes, google::protobuf::MessageLite& message) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

Result<pb::Manifest> decode_manifest(std::span<const uint8_t> bytes) {
  TRY(check_manifest_wire(bytes));
  pb::Manifest message;
  if (!parse_exact(bytes, message)) return fail(decode_error(message));
  return message;
}

namespace {

// Known by the stored type text, not by its Arrow form: a dictionary of values with no Arrow
// form here (decimals, fixed-size binaries) is still a dictionary field, and passing over it
// would commit the version with its values lost, or read it back without them.
bool is_dictionary_typed(const Field& f) { return f.logical_type.text().starts_with("dict:"); }

bool has_dictionary_field(const std::vector<Field>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const Field& f) {
    return is_dictionary_typed(f) || has_dictionary_field(f.children);
  });
}

// A legacy table's manifest file stores the values of each dictionary field ahead of the
// manifest, in increasing field-id order, which records where (pages of the legacy data-file
// layout).
Result<void> write_dictionary_values(io::PositionedWriter& writer, Schema& schema) {
  std::vector<Field*> fields;
  std::vector<Field*> stack;
  for (auto it = schema.fields.rbegin(); it != schema.fields.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    Field* f = stack.back();
    stack.pop_back();
    if (f->id >= 0) fields.push_back(f);
    for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
  }
  // By id; of fields sharing an id only the first in depth-first order is visited.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field* a, const Field* b) { return a->id < b->id; });
  fields.erase(std::unique(fields.begin(), fields.end(),
                           [](const Field* a, const Field* b) { return a->id == b->id; }),
               fields.end());
  for (Field* f : fields) {
    if (!is_dictionary_typed(*f)) continue;
    if (!f->dictionary) {
      return fail(TorvoError::io(fmt::format("Torvo field {} misses dictionary info", f->name)));
    }
    if (!f->dictionary->values) {
      // Worded as the manifest writer's own check words it (a colon after the name); the legacy
      // data-file writer's check of the same case has none.
      return fail(TorvoError::io(fmt::format(
          "Torvo field {}: is dictionary type, but misses the dictionary value array", f->name)));
    }
    const arrow::ArrayRef& values = f->dictionary->values;
    const arrow::DataType& value_type = values->type();
    std::vector<arrow::ArrayRef> list{values};
    uint64_t position = 0;
    if (value_type.is_binary_like()) {
      TRY_ASSIGN(position, encoding::legacy::VarBinaryEncoder(writer).encode(list));
    } else if (value_type.is_integer()) {
      // Only integer and text values: the dictionary loader reads back no other kind, and a
      // manifest written with them could not be opened again.
      TRY_ASSIGN(position, encoding::legacy::PlainEncoder(writer, value_type).encode(list));
    } else {
      return fail(TorvoError::schema("Does not support " + value_type.to_string() +
                                     " as dictionary value type"));
    }
    f->dictionary->offset = position;
    f->dictionary->length = static_cast<uint64_t>(values->length());
  }
  return {};
}

// The dictionary values of a legacy table's schema, from the manifest file that stores them,
// whose size the read of the manifest has just measured.
Result<void> load_manifest_dictionaries(const io::ObjectStore& store, const io::ObjectPath& path,
                                        uint64_t file_size, Manifest& manifest) {
  if (manifest.data_format.version != "0.1" || !has_dictionary_field(manifest.schema.fields)) {
    return {};
  }
  TRY_ASSIGN(auto reader, store.open_reader_with_size(path, file_size));
  return file::legacy::load_schema_dictionaries(manifest.schema, reader);
}

}  // namespace

Result<uint64_t> write_schema_manifest(io::PositionedWriter& writer, const Schema& schema) {
  Manifest manifest = Manifest::create(schema, std::make_shared<const std::vector<Fragment>>(),
                                       DataStorageFormat{"torvo", "0.1"}, {});
  return io::write_message(writer, manifest.to_pb());
}

namespace {

// About the stored size of the manifest's message: a schema field takes a few tens of bytes, a
// fragment a little more.
size_t manifest_size_guess(const Manifest& manifest) {
  return 64 * (manifest.schema.fields.size() + manifest.fragments->size()) + 256;
}

}  // namespace

Result<io::WriteResult> write_manifest_file(const io::ObjectStore& store,
                                            const io::ObjectPath& path, Manifest& manifest,
                                            const std::vector<IndexMetadata>* indices,
                                            const pb::Transaction* transaction) {
  // A version its own readers would refuse is refused before any byte of it is written.
  TRY(check_rows_total(*manifest.fragments));
  TRY_ASSIGN(auto writer, io::ObjectWriter::create(store, path));
  if (manifest.data_format.version == "0.1") {
    TRY(write_dictionary_values(*writer, manifest.schema));
  }
  if (indices) {
    pb::IndexSection section;
    for (const auto& index : *indices) *section.add_indices() = index_to_pb(index);
    TRY_ASSIGN(uint64_t pos, io::write_message(*writer, section));
    manifest.index_section = pos;
  }
  if (transaction) {
    TRY_ASSIGN(uint64_t pos, io::write_message(*writer, *transaction));
    manifest.transaction_section = pos;
  }
  // The message is made, written and let go at once: its fields and strings go on one arena.
  google::protobuf::Arena arena(io::message_arena_options(manifest_size_guess(manifest)));
  auto* message = google::protobuf::Arena::CreateMessage<pb::Manifest>(&arena);
  manifest.to_pb(*message);
  TRY_ASSIGN(uint64_t position, io::write_message(*writer, *message));
  TRY(io::write_footer(*writer, position, 0, 2, kMagic));
  return writer->shutdown();
}

namespace {

// `region` runs from the manifest's length field to the end of the file. The message fills it
// up to the 16-byte trailer: a manifest file holds nothing between the two (its blocks follow one
// another with no padding), so a length that stops short of the trailer is damage. Read as the
// bytes it counts, a length cut at a field's boundary would give a manifest without its last
// fields, its config among them, and no error. A length past the trailer is a short read.
enum class RegionFit { kExact, kShort, kLong };

RegionFit region_fit(std::span<const uint8_t> region) {
  const uint64_t n = base::load_le<uint32_t>(region.data());
  if (n > region.size() - 20) return RegionFit::kLong;
  return n < region.size() - 20 ? RegionFit::kShort : RegionFit::kExact;
}

std::optional<std::span<const uint8_t>> message_in_region(std::span<const uint8_t> region) {
  if (region_fit(region) != RegionFit::kExact) return std::nullopt;
  return region.subspan(4, region.size() - 20);
}

Result<Manifest> manifest_from_region(std::span<const uint8_t> region) {
  const auto bytes = message_in_region(region);
  if (!bytes) {
    const std::string text =
        fmt::format("Invalid format: manifest length does not match. Expected {}, got {}",
                    base::load_le<uint32_t>(region.data()), region.size() - 20);
    // A length past the bytes the file holds is a short read of the file.
    if (region_fit(region) == RegionFit::kLong) return fail(TorvoError::io(text));
    return fail(TorvoError::invalid_input(text));
  }
  const std::span<const uint8_t> body = *bytes;
  // The writer's plain form is read straight from its bytes; any other goes to the parse.
  if (auto plain = Manifest::from_wire(body)) return std::move(*plain);
  TRY(check_manifest_wire(body));
  google::protobuf::Arena arena(io::message_arena_options(body.size()));
  auto* message = google::protobuf::Arena::CreateMessage<pb::Manifest>(&arena);
  if (!parse_exact(body, *message)) return fail(decode_error(*message));
  return Manifest::from_pb(*message);
}

// Checks the trailer of a tail that ends the file of `file_size` bytes; answers the manifest's
// position. A trailer too short, or one that points outside the file, is reported as a corrupt
// file rather than as a failed read: the bytes arrived, they are not a manifest's.
Result<uint64_t> check_tail(std::span<const uint8_t> tail, uint64_t file_size,
                            const std::string& path) {
  if (tail.size() < 16) {
    return fail(
        TorvoError::corrupt_file(path, "Invalid format: file size is smaller than 16 bytes"));
  }
  // The magic is checked before the position is trusted: a file cut short or overwritten by
  // something else would otherwise send the read to an arbitrary offset.
  if (!std::equal(kMagic, kMagic + 4, tail.end() - 4)) {
    return fail(TorvoError::corrupt_file(path, "Invalid format: magic number does not match"));
  }
  TRY_ASSIGN(uint64_t t, io::read_metadata_offset(tail));
  if (t > file_size || file_size - t < 20) {
    return fail(TorvoError::corrupt_file(
        path, fmt::format("Invalid format: manifest position {} does not fit a file of {} bytes", t,
                          file_size)));
  }
  return t;
}

}  // namespace

Result<Manifest> manifest_from_file_bytes(std::span<const uint8_t> file, const std::string& path) {
  TRY_ASSIGN(uint64_t t, check_tail(file, file.size(), path));
  return manifest_from_region(file.subspan(t));
}

namespace {

// The bytes read to find a manifest: `tail` holds the file from `tail_offset` on, and the
// manifest's region (from its length field to the end of the file) lies wholly in it.
struct RegionRead {
  io::Bytes tail;
  uint64_t tail_offset = 0;
  uint64_t region_offset = 0;  // in `tail`
  std::span<const uint8_t> region() const {
    return tail.span().subspan(static_cast<size_t>(region_offset));
  }
};

Result<RegionRead> read_manifest_region(const io::ObjectStore& store, const io::ObjectPath& path,
                                        std::optional<uint64_t> known_size) {
  for (int attempt = 0;; ++attempt) {
    uint64_t f = 0;
    if (known_size && attempt == 0) {
      f = *known_size;
    } else {
      TRY_ASSIGN(f, store.size(path));
    }
    // A fixed tail, not the store's block size (see kManifestTailSize).
    uint64_t start = f > kManifestTailSize ? f - kManifestTailSize : 0;
    const bool given = known_size && attempt == 0;
    io::Bytes tail;
    if (f > 0) {
      auto r = store.inner->get_range(path, {start, f});
      // A given size past the end of the file is out of date too: some stores refuse the range,
      // others answer it short.
      if (!r && given) continue;
      if (!r) return fail(io::io_error(std::move(r).error()));
      tail = std::move(*r);
      if (tail.size() != f - start && given) continue;
      // The tail's places are counted from the end of the bytes asked: a short answer is no tail.
      if (tail.size() != f - start) {
        return fail(
            TorvoError::io(fmt::format("the tail of {} bytes of {} was read short: {} bytes",
                                       f - start, path.as_str(), tail.size())));
      }
    }
    bool bad = tail.size() < 16 || !std::equal(kMagic, kMagic + 4, tail.data() + tail.size() - 4);
    if (bad && given) continue;  // the size given may be out of date
    TRY_ASSIGN(uint64_t t, check_tail(tail.span(), f, path.as_str()));
    uint64_t region = f - t;
    if (region <= tail.size()) {
      const uint64_t offset = tail.size() - region;
      return RegionRead{std::move(tail), start, offset};
    }
    auto head = store.inner->get_range(path, {t, start});
    if (!head) return fail(io::io_error(std::move(head).error()));
    if (head->size() != start - t) {
      return fail(
          TorvoError::io(fmt::format("the {} bytes before the tail of {} were read short: {} bytes",
                                     start - t, path.as_str(), head->size())));
    }
    std::vector<uint8_t> joined(head->data(), head->data() + head->size());
    joined.insert(joined.end(), tail.data(), tail.data() + tail.size());
    return RegionRead{io::Bytes::from_vector(std::move(joined)), t, 0};
  }
}

}  // namespace

Result<ManifestRead> read_manifest_with_tail(const io::ObjectStore& store,
                                             const io::ObjectPath& path,
                                             std::optional<uint64_t> known_size) {
  TRY_ASSIGN(auto read, read_manifest_region(store, path, known_size));
  TRY_ASSIGN(auto manifest, manifest_from_region(read.region()));
  // A legacy table's dictionary values live only in this file; they come along with the
  // manifest so that it can be written again as the next version, which must store them anew.
  // Read here, with the file, before any caller looks at the reader flags: a manifest whose
  // flags refuse it and whose dictionaries are damaged reports the damage first.
  TRY(load_manifest_dictionaries(store, path, read.tail_offset + read.tail.size(), manifest));
  return ManifestRead{std::move(manifest), std::move(read.tail), read.tail_offset};
}

Result<Manifest::Stamp> read_manifest_stamp(const io::ObjectStore& store,
                                            const io::ObjectPath& path,
                                            std::optional<uint64_t> known_size) {
  TRY_ASSIGN(auto read, read_manifest_region(store, path, known_size));
  auto region = read.region();
  if (auto body = message_in_region(region)) {
    if (auto stamp = Manifest::stamp_from_wire(*body)) return *stamp;
  }
  // Any other form, or a length past the trailer, gets the whole read and its error.
  TRY_ASSIGN(auto manifest, manifest_from_region(region));
  return Manifest::Stamp{manifest.version, manifest.timestamp_nanos};
}

Result<Manifest> read_manifest(const io::ObjectStore& store, const io::ObjectPath& path,
                               std::optional<uint64_t> known_size) {
  TRY_ASSIGN(auto read, read_manifest_with_tail(store, path, known_size));
  return std::move(read.manifest);
}

namespace {

// The bytes from a section's position to the end of the file, when the section starts within
// the bytes read (it then lies wholly in them, since sections come before the manifest).
std::optional<std::span<const uint8_t>> section_bytes(const ManifestRead& read,
                                                      const std::optional<uint64_t>& position) {
  if (!position || *position < read.tail_offset) return std::nullopt;
  const uint64_t offset = *position - read.tail_offset;
  if (offset > read.tail.size()) return std::nullopt;
  return read.tail.span().subspan(offset);
}

}  // namespace

std::optional<std::span<const uint8_t>> plain_transaction_in_tail(const ManifestRead& read) {
  auto bytes = section_bytes(read, read.manifest.transaction_section);
  if (!bytes) return std::nullopt;
  auto message = io::framed_message(*bytes);
  if (!message || !plain_transaction(*message)) return std::nullopt;
  return *message;
}

Result<std::optional<pb::Transaction>> transaction_in_tail(const ManifestRead& read) {
  auto bytes = section_bytes(read, read.manifest.transaction_section);
  if (!bytes) return std::optional<pb::Transaction>();
  TRY_ASSIGN(const std::span<const uint8_t> message, io::framed_message(*bytes));
  TRY(check_transaction_wire(message));
  TRY_ASSIGN(auto txn, io::read_message_from_buffer<pb::Transaction>(*bytes));
  return std::optional<pb::Transaction>(std::move(txn));
}

Result<std::optional<std::vector<IndexMetadata>>> index_section_in_tail(const ManifestRead& read) {
  auto bytes = section_bytes(read, read.manifest.index_section);
  if (!bytes) return std::optional<std::vector<IndexMetadata>>();
  // The bytes run on to the end of the file; the section is the framed message at their start.
  TRY_ASSIGN(const std::span<const uint8_t> message, io::framed_message(*bytes));
  if (auto plain = indices_from_wire(message)) {
    return std::optional<std::vector<IndexMetadata>>(std::move(*plain));
  }
  TRY(check_index_section_wire(message));
  google::protobuf::Arena arena(io::message_arena_options(message.size()));
  auto* section = google::protobuf::Arena::CreateMessage<pb::IndexSection>(&arena);
  TRY(io::read_message_from_buffer(*bytes, *section));
  TRY_ASSIGN(auto indices, indices_from_pb(section->indices()));
  return std::optional<std::vector<IndexMetadata>>(std::move(indices));
}

namespace {

Result<std::shared_ptr<io::RangeReader>> open_sized(const io::ObjectStore& store,
                                                    const io::ObjectPath& path,
                                                    std::optional<uint64_t> size) {
  if (size) return store.open_reader_with_size(path, *size);
  return store.open_reader(path);
}

}  // namespace

Result<std::vector<IndexMetadata>> read_index_section(const io::ObjectStore& store,
                                                      const io::ObjectPath& path,
                                                      std::optional<uint64_t> size,
                                                      const Manifest& manifest) {
  if (!manifest.index_section) return std::vector<IndexMetadata>{};
  TRY_ASSIGN(auto reader, open_sized(store, path, size));
  pb::IndexSection section;
  TRY(io::read_message(*reader, *manifest.index_section, section, check_index_section_wire));
  return indices_from_pb(section.indices());
}

Result<std::optional<pb::Transaction>> read_transaction_section(const io::ObjectStore& store,
                                                                const io::ObjectPath& path,
                                                                std::optional<uint64_t> size,
                                                                const Manifest& manifest) {
  if (!manifest.transaction_section) return std::optional<pb::Transaction>();
  TRY_ASSIGN(auto reader, open_sized(store, path, size));
  pb::Transaction txn;
  TRY(io::read_message(*reader, *manifest.transaction_section, txn, check_transaction_wire));
  return std::optional<pb::Transaction>(std::move(txn));
}

}  // namespace torvo::table
