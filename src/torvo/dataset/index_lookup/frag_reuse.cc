#include "torvo/dataset/index_lookup/frag_reuse.h"

#include <algorithm>

#include <fmt/format.h>

#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/table/transaction.h"
#include "torvo/cache/cache_keys.h"

namespace torvo::dsindex {

namespace {

uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A fragment-reuse entry of the table's index list, opened. The list is loaded first, which
// opens its first fragment-reuse entry: this one, unless the list holds two (refused here).
Result<std::shared_ptr<const OpenedFragReuseIndex>> open_named(const Dataset& dataset) {
  TRY_ASSIGN(auto entry, load_index_by_name(dataset, table::kFragReuseIndexName));
  if (!entry) return std::shared_ptr<const OpenedFragReuseIndex>();
  // The entry is not looked up again by its uuid inside the load: it comes from the list just
  // loaded, so the lookup cannot miss, and it would load the list, which opens this same key
  // from within its own load.
  return open_frag_reuse_index(dataset, *entry);
}

}  // namespace

Result<std::vector<uint64_t>> decode_row_addr_set(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) {
    return fail(TorvoError::index("fragment-reuse row addresses: shorter than their bucket count"));
  }
  const uint64_t buckets = load_u64_le(bytes.data());
  bytes = bytes.subspan(8);
  // Every bucket takes at least 4 + 8 bytes: a count past that is a lie, not a reason to allocate.
  if (buckets > bytes.size() / 12) {
    return fail(TorvoError::index(fmt::format(
        "fragment-reuse row addresses: {} buckets in {} bytes", buckets, bytes.size())));
  }
  std::vector<uint64_t> out;
  std::optional<uint32_t> previous_high;
  for (uint64_t b = 0; b < buckets; ++b) {
    if (bytes.size() < 4) {
      return fail(TorvoError::index("fragment-reuse row addresses: truncated bucket"));
    }
    const uint32_t high = load_u32_le(bytes.data());
    if (previous_high && high <= *previous_high) {
      return fail(TorvoError::index("fragment-reuse row addresses: buckets out of order"));
    }
    previous_high = high;
    bytes = bytes.subspan(4);
    size_t consumed = 0;
    TRY_ASSIGN(auto bitmap, read_portable_bitmap(bytes, &consumed));
    bytes = bytes.subspan(consumed);
    for (uint32_t low : bitmap) out.push_back(uint64_t{high} << 32 | low);
  }
  if (!bytes.empty()) {
    return fail(TorvoError::index("fragment-reuse row addresses: trailing bytes"));
  }
  return out;
}

namespace {

// Whether `addr` is one of the rows of the old fragments (checked: ascending ids).
bool in_old_fragments(uint64_t addr, const std::vector<commit::FragDigest>& old_frags) {
  const uint64_t id = row_addr_fragment(addr);
  auto it = std::lower_bound(old_frags.begin(), old_frags.end(), id,
                             [](const commit::FragDigest& f, uint64_t v) { return f.id < v; });
  return it != old_frags.end() && it->id == id && row_addr_offset(addr) < it->physical_rows;
}

// One group's answers without an entry per old row. `moved` pairs the kept addresses in order
// with the new fragments' rows (a surplus on either side unpaired). The walk over the old rows
// passes the kept addresses it meets in order and drops every other row; it meets kept[0,
// survivors), those up to the first kept address that lies in no old fragment, as its cursor
// stops there and every old row after it is dropped.
struct GroupRows {
  std::vector<std::pair<uint64_t, uint64_t>> moved;
  size_t survivors = 0;
};

Result<GroupRows> group_rows(std::span<const uint64_t> kept,
                             const std::vector<commit::FragDigest>& old_frags,
                             const std::vector<commit::FragDigest>& new_frags) {
  // A group that rewrote nothing maps nothing, and stays readable: the index list is translated
  // through these same maps, and such a group leaves every coverage as it is. Kept rows of no
  // rewritten fragment are damage.
  if (old_frags.empty() && !kept.empty()) {
    return fail(TorvoError::index("a fragment-reuse group without old fragments keeps rows"));
  }
  for (size_t i = 0; i < old_frags.size(); ++i) {
    const auto& f = old_frags[i];
    if (f.physical_rows == 0 || f.physical_rows > UINT32_MAX || f.id > UINT32_MAX) {
      return fail(TorvoError::index(fmt::format(
          "fragment-reuse group names old fragment {} with {} rows", f.id, f.physical_rows)));
    }
    if (i > 0 && f.id <= old_frags[i - 1].id) {
      return fail(TorvoError::index("fragment-reuse group lists its old fragments out of order"));
    }
    // More rows deleted than the fragment has is damage, not a count to size the map by: the
    // kept rows are the difference, which would wrap, and a record whose counts contradict each
    // other cannot be trusted to name the rows it moved either.
    if (f.num_deleted_rows > f.physical_rows) {
      return fail(TorvoError::index(
          fmt::format("fragment-reuse group names old fragment {} with {} deleted of {} rows", f.id,
                      f.num_deleted_rows, f.physical_rows)));
    }
  }
  // A new fragment's id becomes the high half of its rows' addresses: one past 32 bits would
  // move its rows to another fragment's addresses, so it is refused as the old ones are.
  for (const auto& f : new_frags) {
    if (f.id > UINT32_MAX) {
      return fail(TorvoError::index(
          fmt::format("fragment-reuse group names new fragment {} past 32 bits", f.id)));
    }
  }
  GroupRows out;
  size_t k = 0;
  for (const auto& f : new_frags) {
    if (k == kept.size()) break;
    const uint64_t rows = std::min<uint64_t>(f.physical_rows & 0xffffffffu, kept.size() - k);
    for (uint64_t offset = 0; offset < rows; ++offset, ++k) {
      out.moved.emplace_back(kept[k], f.id << 32 | offset);
    }
  }
  while (out.survivors < kept.size() && in_old_fragments(kept[out.survivors], old_frags)) {
    ++out.survivors;
  }
  return out;
}

}  // namespace

Result<RowAddrRemap> map_group_row_addresses(std::span<const uint64_t> kept,
                                             const std::vector<commit::FragDigest>& old_frags,
                                             const std::vector<commit::FragDigest>& new_frags) {
  TRY_ASSIGN(auto rows, group_rows(kept, old_frags, new_frags));
  uint64_t deleted_hint = 0;
  for (const auto& f : old_frags) deleted_hint += f.num_deleted_rows;
  // The stored deleted counts only size a first allocation, capped: the map grows past it as the
  // addresses come.
  constexpr uint64_t kReserveCap = uint64_t{1} << 20;
  RowAddrRemap out;
  out.reserve(kept.size() + std::min(deleted_hint, kReserveCap));
  for (const auto& [from, to] : rows.moved) out[from] = to;
  // Every other address of the old fragments is gone.
  size_t cursor = 0;
  for (const auto& f : old_frags) {
    for (uint64_t offset = 0; offset < f.physical_rows; ++offset) {
      const uint64_t addr = f.id << 32 | offset;
      if (cursor < rows.survivors && kept[cursor] == addr) {
        ++cursor;
      } else {
        out[addr] = std::nullopt;
      }
    }
  }
  return out;
}

Result<index::FragReuseIndex> build_frag_reuse_index(const commit::FragReuseIndexDetails& details) {
  index::FragReuseIndex out;
  for (const auto& version : details.versions) {
    index::DroppedRows dropped;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> moved;
    size_t entries = 0;
    for (const auto& group : version.groups) {
      TRY_ASSIGN(auto kept, decode_row_addr_set(std::span(
                                reinterpret_cast<const uint8_t*>(group.changed_row_addrs.data()),
                                group.changed_row_addrs.size())));
      TRY_ASSIGN(auto rows, group_rows(kept, group.old_frags, group.new_frags));
      RowAddrTreeMap survivors;
      survivors.insert_sorted(std::span(kept).first(rows.survivors));
      const size_t g = dropped.add_group(std::move(survivors));
      for (const auto& f : group.old_frags) {
        dropped.add_fragment(g, static_cast<uint32_t>(f.id), f.physical_rows);
      }
      entries += rows.moved.size();
      moved.push_back(std::move(rows.moved));
    }
    // A later group's answer for an address replaces an earlier one's. From the last group back,
    // a move stands unless its own group or a later one dropped the address (the dropped rows
    // answer it) or a later one moved it already.
    RowAddrRemap map;
    map.reserve(entries);
    for (size_t g = moved.size(); g > 0;) {
      --g;
      for (const auto& [from, to] : moved[g]) {
        if (!dropped.contains(from, g)) map.emplace(from, to);
      }
    }
    out.row_id_maps.push_back(std::move(map));
    out.dropped_rows.push_back(std::move(dropped));
  }
  return out;
}

// A weight for the cache, not an answer: the maps' buckets and nodes are what a hash map holds
// (its "capacity in entries" has no other form here), and the records their bytes and digests.
// The weight in the cache: the records' own sizes and the allocated capacity of each container
// they own. A row-id map is a node-based hash map: its free slots are its bucket array, and each
// entry in use lives in a node of its own (key, value and the link to the next node). The maps'
// dropped-row sets, which the built index keeps besides the maps, are weighed too: they take
// memory in the cache like the rest.
uint64_t OpenedFragReuseIndex::deep_size_within(DeepSizeContext&) const {
  uint64_t n = sizeof(index::FragReuseIndex) + sizeof(commit::FragReuseIndexDetails);
  n += index->row_id_maps.capacity() * sizeof(index->row_id_maps[0]);
  for (const auto& map : index->row_id_maps) {
    n += map.bucket_count() * sizeof(void*) +
         map.size() * (sizeof(uint64_t) + sizeof(std::optional<uint64_t>) + sizeof(void*));
  }
  // Each set's own size is in its deep_size; the slots the list holds free are added here.
  n += (index->dropped_rows.capacity() - index->dropped_rows.size()) *
       sizeof(index->dropped_rows[0]);
  for (const auto& dropped : index->dropped_rows) n += dropped.deep_size();
  n += details->versions.capacity() * sizeof(details->versions[0]);
  for (const auto& v : details->versions) {
    n += v.groups.capacity() * sizeof(v.groups[0]);
    for (const auto& g : v.groups) {
      n += g.changed_row_addrs.capacity() +
           (g.old_frags.capacity() + g.new_frags.capacity()) * sizeof(commit::FragDigest);
    }
  }
  return n;
}

Result<std::shared_ptr<const OpenedFragReuseIndex>> open_frag_reuse_index(
    const Dataset& dataset, const table::IndexMetadata& entry) {
  return dataset.index_cache().get_or_insert_keyed(
      FragReuseIndexKey{table::uuid_to_string(entry.uuid)},
      [&]() -> Result<OpenedFragReuseIndex> {
        TRY_ASSIGN(auto details,
                   commit::load_frag_reuse_index_details(*dataset.store(), dataset.base(), entry));
        TRY_ASSIGN(auto built, build_frag_reuse_index(*details));
        return OpenedFragReuseIndex{
            std::move(details), std::make_shared<const index::FragReuseIndex>(std::move(built))};
      });
}

Result<std::shared_ptr<const index::FragReuseIndex>> get_frag_reuse_index(const Dataset& dataset,
                                                                          size_t* num_versions) {
  TRY_ASSIGN(auto opened, open_named(dataset));
  if (!opened) return std::shared_ptr<const index::FragReuseIndex>();
  if (num_versions) *num_versions = opened->details->versions.size();
  return opened->index;
}

Result<std::string> frag_reuse_statistics(const Dataset& dataset) {
  TRY_ASSIGN(auto opened, open_named(dataset));
  if (!opened) return fail(TorvoError::index("FragmentReuse index does not exist"));
  return fmt::format("{{\"num_versions\":{}}}", opened->details->versions.size());
}

}  // namespace torvo::dsindex
