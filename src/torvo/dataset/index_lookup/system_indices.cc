/*
 * Converts two system index entries between their stored protobuf form and plain structs, and
 * applies recorded compactions to coverage bitmaps. Loading checks the type URL, decodes the bytes
 * through one shared helper and copies the messages into structs; building runs the other way and
 * returns a new entry with a fresh uuid. Fragment-reuse details sit inside the entry or, when
 * large, in a file of the entry's own directory, so the builder and the loader must agree on that
 * directory and on the recorded path, offset and size. The functions share no mutable state: what
 * they work on comes in as arguments, and failures come back as results.
 */
#include "torvo/dataset/index_lookup/system_indices.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/encoding/proto/wire_check.h"

namespace torvo::commit {

namespace {

using table::IndexMetadata;
using table::MergedGeneration;

// Counted in bytes of the encoded content. The limit itself still goes inline: 204800 bytes stay
// in the entry, 204801 go to a file.
constexpr uint64_t kInlineDetailsLimit = 204800;

// The size test has to come first: the sizes are unsigned, so a text shorter than the suffix would
// wrap the subtraction and make substr throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The type named after the last "/" of a type URL must be exactly `expected`.
Result<void> check_type_name(std::string_view type_url, std::string_view expected_url) {
  auto slash = type_url.rfind('/');
  // The expected URL is cut at its last slash as well, so "/torvo.table.MemWalIndexDetails"
  // compares as "torvo.table.MemWalIndexDetails". Whatever stands before the slash in the stored
  // URL is ignored, but a URL with no slash at all is refused.
  std::string_view expected = expected_url.substr(expected_url.rfind('/') + 1);
  if (slash == std::string_view::npos || type_url.substr(slash + 1) != expected) {
    return fail(TorvoError::io(box_text(
        fmt::format("failed to decode Protobuf message: unexpected type URL.type_url: expected "
                    "type URL: \"type.googleapis.com/{}\" (got: \"{}\")",
                    expected, type_url))));
  }
  return {};
}

// The parse takes a known field of the wrong wire type as an unknown one and drops it, so a
// damaged record would read as one without those versions or regions: the wire walk refuses
// such bytes first, and names the field.
template <typename Message>
Result<Message> decode(std::string_view bytes, std::string_view name) {
  TRY(encoding::check_wire(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           *Message::descriptor()));
  Message m;
  // ParseFromArray takes its length as an int, so the size is tested before the cast; a longer
  // input fails here rather than reaching the parser with a wrong length.
  if (bytes.size() > INT_MAX || !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(
        TorvoError::io(box_text(fmt::format("failed to decode Protobuf message: {}", name))));
  }
  return m;
}

std::vector<FragDigest> digests_from(
    const google::protobuf::RepeatedPtrField<table::pb::FragmentReuseIndexDetails::FragmentDigest>&
        messages) {
  std::vector<FragDigest> out;
  out.reserve(messages.size());
  // The braces fill FragDigest by position. All three members are uint64_t, so a change of their
  // order in the struct would still compile and silently swap the counts.
  for (const auto& d : messages) out.push_back({d.id(), d.physical_rows(), d.num_deleted_rows()});
  return out;
}

// Gives base/_indices/<uuid text>. Both the writer and the reader of an external details file go
// through here, which keeps their paths the same.
io::ObjectPath index_dir(const io::ObjectPath& base, const table::Uuid& uuid) {
  return base.child("_indices").child(table::uuid_to_string(uuid));
}

}  // namespace

std::vector<FragReuseVersion> frag_reuse_versions_sorted(
    const std::vector<FragReuseVersion>& versions) {
  std::vector<FragReuseVersion> sorted = versions;
  // Only the dataset version is compared, so the sort must be a stable one: versions 5a, 3, 5b
  // come out as 3, 5a, 5b.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.dataset_version < b.dataset_version;
  });
  return sorted;
}

// A plain union over the whole history, not the fragments that exist now: if one version turns
// fragment 1 into 7 and a later one turns 7 into 9, the result holds both 7 and 9.
RoaringBitmap frag_reuse_new_fragment_ids(const std::vector<FragReuseVersion>& versions) {
  RoaringBitmap out;
  for (const auto& v : versions) {
    for (const auto& g : v.groups) {
      for (const auto& d : g.new_frags) out.add(static_cast<uint32_t>(d.id));
    }
  }
  return out;
}

// Splits the stored message in two: the merged generations become a list the caller can edit, and
// the remaining fields stay in the message for new_mem_wal_index to write back unchanged.
Result<MemWalIndexDetails> load_mem_wal_index_details(const IndexMetadata& entry) {
  if (!entry.index_details) {
    return fail(TorvoError::index("Index details not found for the MemWAL index"));
  }
  const auto& url = entry.index_details->type_url();
  if (!ends_with(url, "MemWalIndexDetails")) {
    return fail(
        TorvoError::index(fmt::format("Index details is not for the MemWAL index, but {}", url)));
  }
  // The suffix test above also lets through a type of another package with the same ending. This
  // one demands the full type name, and it reports an io error where the suffix test reports an
  // index error.
  TRY(check_type_name(url, kMemWalDetailsUrl));
  TRY_ASSIGN(auto message, decode<table::pb::MemWalIndexDetails>(entry.index_details->value(),
                                                                 "MemWalIndexDetails"));
  MemWalIndexDetails details;
  for (const auto& g : message.merged_generations()) {
    TRY_ASSIGN(auto gen, MergedGeneration::try_from_pb(g));
    details.merged_generations.push_back(gen);
  }
  for (const auto& c : message.index_catchup()) {
    // Converted only to check them: the values are dropped and the catch-up records stay in `rest`
    // as they were. One that does not convert fails the whole load.
    for (const auto& g : c.caught_up_generations()) TRY(MergedGeneration::try_from_pb(g));
  }
  // From here on the list in `details` is the only copy of the generations, so an edit to it
  // cannot disagree with a second one left in `rest`.
  message.clear_merged_generations();
  details.rest = std::move(message);
  return details;
}

Result<IndexMetadata> new_mem_wal_index(uint64_t dataset_version, MemWalIndexDetails details) {
  table::pb::MemWalIndexDetails message = std::move(details.rest);
  // `rest` may come from a caller who filled it without the loader, so it is cleared again;
  // otherwise the generations added next would be appended to those already there.
  message.clear_merged_generations();
  for (const auto& g : details.merged_generations) *message.add_merged_generations() = g.to_pb();
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url(std::string(kMemWalDetailsUrl));
  if (!message.SerializeToString(any->mutable_value())) {
    return fail(TorvoError::io("failed to encode the MemWAL index details"));
  }
  IndexMetadata entry;
  entry.uuid = table::new_uuid();
  entry.name = std::string(table::kMemWalIndexName);
  entry.dataset_version = dataset_version;
  entry.index_details = std::move(any);
  entry.index_version = 0;
  entry.created_at = std::chrono::system_clock::now();
  return entry;
}

// Goes through debug_value so that error messages and diagnostic text print a digest in the same
// form; `false` selects the compact one.
std::string describe_digest(const FragDigest& d) { return debug_value(d).render(false); }

DebugValue debug_value(const FragDigest& d) {
  return DebugValue::record("FragDigest", {{"id", DebugValue::integer(d.id)},
                                           {"physical_rows", DebugValue::integer(d.physical_rows)},
                                           {"num_deleted_rows",
                                            DebugValue::integer(d.num_deleted_rows)}});
}

DebugValue debug_value(const FragReuseGroup& g) {
  auto digests = [](const std::vector<FragDigest>& list) {
    std::vector<DebugValue> items;
    for (const auto& d : list) items.push_back(debug_value(d));
    return DebugValue::list(std::move(items));
  };
  // The group keeps its addresses in their stored form; bytes that do not read as a set of
  // addresses are shown as they are.
  DebugValue changed = DebugValue::atom(byte_string_literal(g.changed_row_addrs));
  // A failed decode is not reported: `changed` then keeps the byte literal set above, so a damaged
  // record can still be printed.
  if (auto addrs = dsindex::decode_row_addr_set(std::span(
          reinterpret_cast<const uint8_t*>(g.changed_row_addrs.data()), g.changed_row_addrs.size()))) {
    std::vector<DebugValue> items;
    for (uint64_t a : *addrs) items.push_back(DebugValue::integer(a));
    changed = DebugValue::list(std::move(items));
  }
  return DebugValue::record("FragReuseGroup", {{"changed_row_addrs", std::move(changed)},
                                               {"old_frags", digests(g.old_frags)},
                                               {"new_frags", digests(g.new_frags)}});
}

DebugValue debug_value(const FragReuseVersion& v) {
  std::vector<DebugValue> groups;
  for (const auto& g : v.groups) groups.push_back(debug_value(g));
  return DebugValue::record("FragReuseVersion",
                            {{"dataset_version", DebugValue::integer(v.dataset_version)},
                             {"groups", DebugValue::list(std::move(groups))}});
}

DebugValue debug_value(const FragReuseIndexDetails& details) {
  std::vector<DebugValue> versions;
  for (const auto& v : details.versions) versions.push_back(debug_value(v));
  return DebugValue::record("FragReuseIndexDetails",
                            {{"versions", DebugValue::list(std::move(versions))}});
}

// Answers from the entry alone, without touching the store. The path returned is relative to the
// entry's directory, as the details record it.
std::optional<std::string> frag_reuse_details_file(const IndexMetadata& entry) {
  if (entry.name != table::kFragReuseIndexName || !entry.index_details ||
      !ends_with(entry.index_details->type_url(), "FragmentReuseIndexDetails")) {
    return std::nullopt;
  }
  auto message = decode<table::pb::FragmentReuseIndexDetails>(entry.index_details->value(),
                                                               "FragmentReuseIndexDetails");
  // A decode failure and inline or missing content give the same answer, none. A caller who has to
  // tell them apart must load the details.
  if (!message || message->content_case() != table::pb::FragmentReuseIndexDetails::kExternalFile) {
    return std::nullopt;
  }
  return message->external_file().path();
}

// Both storage forms end in the same InlineContent message, so the conversion below the switch
// does not care where the bytes came from. Versions, groups and digests keep their stored order,
// on which the chaining of compactions depends.
Result<std::shared_ptr<const FragReuseIndexDetails>> load_frag_reuse_index_details(
    const io::ObjectStore& store, const io::ObjectPath& base, const IndexMetadata& entry) {
  if (!entry.index_details ||
      !ends_with(entry.index_details->type_url(), "FragmentReuseIndexDetails")) {
    return fail(TorvoError::index("Index details is not for the fragment reuse index"));
  }
  TRY(check_type_name(entry.index_details->type_url(), kFragReuseDetailsUrl));
  TRY_ASSIGN(auto message, decode<table::pb::FragmentReuseIndexDetails>(
                               entry.index_details->value(), "FragmentReuseIndexDetails"));
  table::pb::FragmentReuseIndexDetails::InlineContent content;
  switch (message.content_case()) {
    case table::pb::FragmentReuseIndexDetails::kInline:
      // Moved out rather than copied, since `message` is not read again after the switch.
      content = std::move(*message.mutable_inline_());
      break;
    case table::pb::FragmentReuseIndexDetails::kExternalFile: {
      const auto& ext = message.external_file();
      // Only the recorded range is read: the file may hold more than these details.
      if (ext.size() > UINT64_MAX - ext.offset()) {
        return fail(TorvoError::io(fmt::format("range {}+{} of {} overflows", ext.offset(),
                                               ext.size(), ext.path())));
      }
      TRY_ASSIGN(auto reader, store.open_reader(index_dir(base, entry.uuid).child(ext.path())));
      // The range is given as start and end, not start and length, hence the addition that the
      // check above protects.
      auto bytes = reader->read_range({ext.offset(), ext.offset() + ext.size()});
      if (!bytes) return fail(io::io_error(std::move(bytes).error()));
      auto view = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      TRY_ASSIGN(content, decode<table::pb::FragmentReuseIndexDetails::InlineContent>(
                              view, "InlineContent"));
      break;
    }
    // Details that decode but hold neither form are an error, not an empty history; an empty
    // history is an inline content with no versions.
    case table::pb::FragmentReuseIndexDetails::CONTENT_NOT_SET:
      return fail(TorvoError::index("Index details content is not found"));
  }
  auto details = std::make_shared<FragReuseIndexDetails>();
  for (const auto& v : content.versions()) {
    FragReuseVersion version{v.dataset_version(), {}};
    for (const auto& g : v.groups()) {
      version.groups.push_back({g.changed_row_addrs(), digests_from(g.old_fragments()),
                                digests_from(g.new_fragments())});
    }
    details->versions.push_back(std::move(version));
  }
  return std::shared_ptr<const FragReuseIndexDetails>(std::move(details));
}

Result<IndexMetadata> build_frag_reuse_index(const io::ObjectStore& store,
                                             const io::ObjectPath& base, const IndexMetadata& old,
                                             const std::vector<FragReuseVersion>& versions,
                                             const RoaringBitmap& fragment_bitmap,
                                             uint64_t dataset_version) {
  // Stored oldest compaction first, whatever order the caller merged them in: readers chain
  // the address maps in stored order, so a later compaction's map must follow the maps of the
  // compactions whose fragments it rewrote. Versions of one dataset version keep their order.
  std::vector<const FragReuseVersion*> ordered;
  // Pointers into the caller's vector are sorted instead of copies, as a group's address set and
  // digests may be large. They stay valid because `versions` is not changed during the call.
  ordered.reserve(versions.size());
  for (const auto& v : versions) ordered.push_back(&v);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const FragReuseVersion* a, const FragReuseVersion* b) {
                     return a->dataset_version < b->dataset_version;
                   });
  table::pb::FragmentReuseIndexDetails::InlineContent content;
  for (const FragReuseVersion* vp : ordered) {
    const auto& v = *vp;
    auto* version = content.add_versions();
    version->set_dataset_version(v.dataset_version);
    for (const auto& g : v.groups) {
      auto* group = version->add_groups();
      group->set_changed_row_addrs(g.changed_row_addrs);
      for (const auto& d : g.old_frags) {
        auto* m = group->add_old_fragments();
        m->set_id(d.id);
        m->set_physical_rows(d.physical_rows);
        m->set_num_deleted_rows(d.num_deleted_rows);
      }
      for (const auto& d : g.new_frags) {
        auto* m = group->add_new_fragments();
        m->set_id(d.id);
        m->set_physical_rows(d.physical_rows);
        m->set_num_deleted_rows(d.num_deleted_rows);
      }
    }
  }
  // A new record: of the one it replaces only the layout version carries over. Its details
  // file, when it has one, lies in the new record's own directory under the dataset root.
  IndexMetadata entry;
  // The uuid must be set before the details are stored, because it names the directory a details
  // file is put in.
  entry.uuid = table::new_uuid();
  entry.name = std::string(table::kFragReuseIndexName);
  entry.dataset_version = dataset_version;
  entry.index_version = old.index_version;
  entry.created_at = std::chrono::system_clock::now();
  table::pb::FragmentReuseIndexDetails details;
  // Encoded before the branch because the size decides it, and because the inline branch moves
  // `content` away.
  std::string encoded = content.SerializeAsString();
  if (encoded.size() <= kInlineDetailsLimit) {
    *details.mutable_inline_() = std::move(content);
  } else {
    // One put of the encoded details rather than a writer: they are in memory whole already
    // (their size decided whether they go inline), and a put leaves the file whole or absent.
    TRY(store.put(index_dir(base, entry.uuid).child("details.binpb"),
                  std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size())));
    // The path is only the file name: the loader adds the directory from the entry's uuid. Offset
    // 0 and the full size make the recorded range cover the whole file. This is reached only after
    // the put succeeded, so no entry is returned that points to a file that was not written.
    auto* ext = details.mutable_external_file();
    ext->set_path("details.binpb");
    ext->set_offset(0);
    ext->set_size(encoded.size());
  }
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url(std::string(kFragReuseDetailsUrl));
  details.SerializeToString(any->mutable_value());
  entry.index_details = std::move(any);
  // Always a bitmap, an empty one included, never none: the record covers exactly the fragments
  // the caller names, and a record without a bitmap would be read as one of an older writer
  // whose coverage must be worked out from the fragments.
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(fragment_bitmap);
  return entry;
}

// Works in place, version by version, so a later compaction sees the outcome of the earlier ones.
// With {1, 2, 5}, a group 1, 2 -> 7 gives {5, 7}, and a later group 7 -> 9 gives {5, 9}. In
// reverse order the second group would find no 7 and the result would stop at {5, 7}.
Result<void> remap_fragment_bitmap(const FragReuseIndexDetails& details, RoaringBitmap& bitmap) {
  for (const auto& version : details.versions) {
    for (const auto& group : version.groups) {
      size_t present = 0;
      for (const auto& d : group.old_frags) {
        auto id = static_cast<uint32_t>(d.id);
        // Old ids are removed while they are counted, before the group is known to be fully
        // covered. When the function fails, the bitmap has therefore already lost some ids and no
        // longer describes the original coverage.
        if (bitmap.contains(id)) {
          bitmap.remove(id);
          ++present;
        }
      }
      // A group with none of its old fragments covered is skipped whole: its new fragments hold no
      // rows the index knows, so adding them would claim coverage that does not exist.
      if (present == 0) continue;
      // Partial coverage cannot be expressed, since the new fragments mix indexed and other rows.
      // With {1, 5} and a group 1, 2 -> 7, one of two is present and the call fails, listing all
      // the group's old fragments.
      if (present != group.old_frags.size()) {
        std::string listed;
        for (size_t i = 0; i < group.old_frags.size(); ++i) {
          if (i > 0) listed += ", ";
          listed += describe_digest(group.old_frags[i]);
        }
        return fail(TorvoError::invalid_input(fmt::format(
            "The compaction plan included a rewrite group that was a split of indexed and "
            "non-indexed data: [{}]",
            listed)));
      }
      for (const auto& d : group.new_frags) bitmap.add(static_cast<uint32_t>(d.id));
    }
  }
  return {};
}

}  // namespace torvo::commit
