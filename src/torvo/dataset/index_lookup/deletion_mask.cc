/*
 * Works out which rows a search over an index may still return, from the fragments the index
 * covers and those in the table's version. plan_deletion_mask decides from the manifest alone
 * whether a mask is needed and of which kind, and hands back a loader that does the reading later.
 * The block list is built from deletion vectors, the allow list from row id sequences less their
 * deleted positions. Both fetch per fragment through load_all; only the allow list goes through
 * the metadata cache. DatasetPrefilter plans on construction and loads in wait_for_ready, which
 * must succeed before mask() filters anything.
 */
#include "torvo/dataset/index_lookup/deletion_mask.h"

#include <fmt/format.h>

#include <unordered_map>

#include "platform/runtime/buffered.h"
#include "torvo/io/io_runtime.h"
#include "torvo/cache/cache_keys.h"

namespace torvo::dsindex {

namespace {

// The allow list as a file-metadata-cache value.
struct CachedMask {
  std::shared_ptr<const RowAddrMask> mask;
  uint64_t deep_size_within(DeepSizeContext&) const {
    uint64_t n = sizeof(RowAddrMask);
    // Only partial selections own a bitmap to weigh. The portable serialized size stands in for
    // the bitmap's memory, so the weight is an estimate.
    for (const auto& [fragment, selection] : mask->rows().inner) {
      if (!selection.is_full()) n += selection.bitmap().getSizeInBytes(true);
    }
    return n;
  }
};

// Runs `load` over the inputs on the I/O pool and gathers the results, or returns the first
// failure it meets. Each item carries two layers of result: the outer one says whether the task
// itself finished, the inner one is what `load` returned. By default results come in no set order,
// so a caller that needs to match them to inputs must carry the id in Out or ask for kOrdered.
template <class In, class Out>
Result<std::vector<Out>> load_all(
    const Dataset& dataset, std::vector<In> inputs, std::function<Result<Out>(In)> load,
    runtime::BufferedOrder order = runtime::BufferedOrder::kUnordered) {
  // A parallelism of 0 is raised to 1.
  TRY_ASSIGN(uint64_t width, dataset.store()->io_parallelism());
  auto loads = runtime::buffered_map(io::io_pool(), std::max<uint64_t>(width, 1), std::move(inputs),
                                     std::move(load), order);
  std::vector<Out> out;
  while (auto joined = loads.next()) {
    if (!*joined) {
      return fail(
          TorvoError::internal("a deletion load ended abnormally: " + joined->error().to_string()));
    }
    auto& loaded = **joined;
    if (!loaded) return fail(std::move(loaded).error());
    out.push_back(std::move(*loaded));
  }
  return out;
}

Result<RowAddrMask> compute_live_row_id_allow_list(const Dataset& dataset,
                                                   std::vector<const table::Fragment*> fragments) {
  using Pair =
      std::pair<std::shared_ptr<const table::RowIdSequence>, std::shared_ptr<const DeletionVector>>;
  std::function<Result<Pair>(const table::Fragment*)> load =
      [&dataset](const table::Fragment* f) -> Result<Pair> {
    TRY_ASSIGN(auto sequence, dataset.row_id_sequence(*f));
    std::shared_ptr<const DeletionVector> deletions;
    // Without a deletion file the pointer stays null, which the loop below takes as no row
    // deleted.
    if (f->deletion_file) {
      TRY_ASSIGN(deletions, dataset.deletion_vector(*f));
    }
    return Pair{std::move(sequence), std::move(deletions)};
  };
  TRY_ASSIGN(auto pairs, load_all(dataset, std::move(fragments), load));
  RowAddrTreeMap live;
  for (const auto& [sequence, deletions] : pairs) {
    const RoaringBitmap deleted = deletions ? deletions->to_bitmap() : RoaringBitmap();
    // Deletions are offsets in the fragment, so the position runs on across segments and advances
    // for deleted rows too. With segments of 3 and 2 ids and offset 3 deleted, the first id of the
    // second segment is left out.
    uint64_t position = 0;
    for (const auto& segment : sequence->segments()) {
      const uint64_t n = segment.len();
      for (uint64_t i = 0; i < n; ++i, ++position) {
        // The bitmap holds 32-bit offsets: without the range check, position 2^32 would be cast to
        // 0 and tested as the first row.
        if (position <= UINT32_MAX && deleted.contains(static_cast<uint32_t>(position))) continue;
        if (auto id = segment.get(i)) live.insert(*id);
      }
    }
  }
  return RowAddrMask::allow_list(std::move(live));
}

}  // namespace

// Each id in `fragments_with_deletions` must be in the version's manifest, or the load fails; the
// missing ones are not looked up.
Result<std::shared_ptr<const RowAddrMask>> load_deletion_block_list(
    const Dataset& dataset, const std::vector<uint32_t>& missing_fragments,
    const std::vector<uint32_t>& fragments_with_deletions) {
  std::unordered_map<uint32_t, const table::Fragment*> by_id;
  for (const auto& f : *dataset.manifest().fragments) by_id[static_cast<uint32_t>(f.id)] = &f;
  using Loaded = std::pair<uint32_t, RoaringBitmap>;
  std::function<Result<Loaded>(uint32_t)> load = [&](uint32_t id) -> Result<Loaded> {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      return fail(TorvoError::internal(fmt::format("fragment {} is not in the version", id)));
    }
    TRY_ASSIGN(auto deletions, dataset.deletion_vector(*it->second));
    return Loaded{id, deletions->to_bitmap()};
  };
  TRY_ASSIGN(auto loaded, load_all(dataset, fragments_with_deletions, load));
  RowAddrTreeMap blocked;
  for (auto& [id, bitmap] : loaded)
    blocked.inner.insert_or_assign(id, FragmentSelection::partial(std::move(bitmap)));
  // Whole fragments go in last, so an id named in both lists ends up fully blocked.
  for (uint32_t id : missing_fragments)
    blocked.inner.insert_or_assign(id, FragmentSelection::full());
  return std::make_shared<const RowAddrMask>(RowAddrMask::block_list(std::move(blocked)));
}

// Covered ids that the version lacks are ignored, and a null `covered` takes every fragment. If
// the version holds fragments 0, 1, 2, 5 and 7 and the first four are covered, the runs read
// "/0-2/5-5".
Result<std::shared_ptr<const RowAddrMask>> load_live_row_id_allow_list(
    const Dataset& dataset, const RoaringBitmap* covered) {
  std::vector<const table::Fragment*> fragments;
  // The fragments of the version the list is of, as runs of ids for the cache key.
  std::string runs;
  std::optional<std::pair<uint32_t, uint32_t>> run;
  auto end_run = [&] {
    if (run) runs += fmt::format("/{}-{}", run->first, run->second);
  };
  for (const auto& f : *dataset.manifest().fragments) {
    const auto key = static_cast<uint32_t>(f.id);
    if (covered && !covered->contains(key)) continue;
    fragments.push_back(&f);
    if (run && run->second + 1 == key) {
      run->second = key;
    } else {
      end_run();
      run.emplace(key, key);
    }
  }
  end_run();
  std::string key = RowAddrMaskKey{dataset.version()}.key_text();
  // `fragments` is a subset of the manifest's list, so equal sizes mean full coverage and the
  // plain version key. Otherwise the runs keep indexes of different coverage from sharing one
  // mask. The test has to come before the load below, which moves `fragments` away.
  if (fragments.size() != dataset.manifest().fragments->size()) key += runs;
  TRY_ASSIGN(auto cached, dataset.metadata_cache().get_or_insert(key, [&]() -> Result<CachedMask> {
    TRY_ASSIGN(auto mask, compute_live_row_id_allow_list(dataset, std::move(fragments)));
    return CachedMask{std::make_shared<const RowAddrMask>(std::move(mask))};
  }));
  return cached->mask;
}

Result<std::vector<std::shared_ptr<const table::RowIdSequence>>> load_row_id_sequences(
    const Dataset& dataset, const std::vector<const table::Fragment*>& fragments) {
  using Sequence = std::shared_ptr<const table::RowIdSequence>;
  std::function<Result<Sequence>(const table::Fragment*)> load =
      [&dataset](const table::Fragment* f) -> Result<Sequence> {
    TRY_ASSIGN(auto sequence, dataset.row_id_sequence(*f));
    return sequence;
  };
  // In the fragments' order: a caller lists the ids fragment by fragment.
  return load_all(dataset, fragments, load, runtime::BufferedOrder::kOrdered);
}

std::optional<MaskLoader> plan_deletion_mask(std::shared_ptr<const Dataset> dataset,
                                             const RoaringBitmap& fragments) {
  if (dataset->manifest().uses_stable_row_ids()) {
    // A compaction keeps the indexes of a table with stable row ids as they are, and the rows it
    // leaves out keep their ids in them: no deletion file and no missing fragment tells of those
    // ids any more. Only the ids the covered fragments hold now pass (built once per version and
    // coverage): an updated row keeps its id but moves to a fragment that an index of the
    // updated column does not cover, which still holds the row's old value under that id.
    if (fragments.isEmpty()) return std::nullopt;
    // The loader holds the dataset and a copy of the bitmap, as it may run after the caller's own
    // are gone.
    return MaskLoader(
        [dataset, fragments] { return load_live_row_id_allow_list(*dataset, &fragments); });
  }
  std::unordered_map<uint32_t, const table::Fragment*> by_id;
  for (const auto& f : *dataset->manifest().fragments) by_id[static_cast<uint32_t>(f.id)] = &f;
  std::vector<uint32_t> missing, with_deletions;
  for (uint32_t id : fragments) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      missing.push_back(id);
    } else if (it->second->deletion_file) {
      with_deletions.push_back(id);
    }
  }
  if (missing.empty() && with_deletions.empty()) return std::nullopt;
  // For coverage {1, 2, 3} in a version that holds 1 and 3, with a deletion file on 3 only,
  // `missing` is {2} and `with_deletions` is {3}: fragment 2 is blocked whole, 3 by its deleted
  // offsets, and 1 passes.
  return MaskLoader(
      [dataset, missing = std::move(missing), with_deletions = std::move(with_deletions)] {
        return load_deletion_block_list(*dataset, missing, with_deletions);
      });
}

// Planning here settles filters_nothing() before any deletion data is read.
DatasetPrefilter::DatasetPrefilter(std::shared_ptr<const Dataset> dataset,
                                   const RoaringBitmap& fragments)
    : loader_(plan_deletion_mask(std::move(dataset), fragments)) {}

Result<void> DatasetPrefilter::wait_for_ready() {
  // A mask once loaded is kept, so later calls do no work. A failed load returns its error and
  // leaves mask_ empty, and the next call runs the loader again.
  if (loader_ && !mask_) {
    TRY_ASSIGN(mask_, (*loader_)());
  }
  return {};
}

std::shared_ptr<const RowAddrMask> DatasetPrefilter::mask() const {
  if (mask_) return mask_;
  // An empty block list blocks nothing, so callers get a usable mask, not null, when there is no
  // loader.
  return std::make_shared<const RowAddrMask>(RowAddrMask::block_list({}));
}

}  // namespace torvo::dsindex
