// Reads arbitrary bytes as an index file of the older layout, and as its Index message alone:
// every input must end in a described index (whose parts are then walked) or in an error. A
// file that describes an IVF index is also opened, and its partitions' blocks are loaded,
// exported and searched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "torvo/cache/torvo_cache.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/legacy/description.h"
#include "torvo/index/vector/legacy/pq_partition.h"
#include "torvo/io/object_store.h"
#include "torvo/index/vector/vector_values.h"

namespace {

using namespace torvo::index;

void walk(const legacy::LegacyIndexDescription& d) {
  volatile float sink = 0;
  if (d.pq.codebook) {
    for (float x : list_values<float>(*d.pq.codebook)) sink = sink + x;
  }
  if (d.ivf) {
    if (d.ivf->centroids) {
      for (float x : list_values<float>(*d.ivf->centroids)) sink = sink + x;
    }
    for (size_t i = 0; i < d.ivf->lengths.size(); ++i) sink = sink + float(d.ivf->offsets[i]);
  }
}

void describe(const pb::Index& message) {
  (void)legacy::render_stages(message.vector_index().stages());
  auto described = legacy::describe_legacy_index(message);
  if (described) walk(*described);
}

// Opens the bytes as a whole index and searches, exports and remaps every partition.
void open_and_search(std::span<const uint8_t> bytes) {
  auto store = torvo::io::ObjectStore::memory();
  auto path = torvo::io::ObjectPath::parse("f/index.idx");
  if (!path || !store->put(*path, bytes)) return;
  auto reader = store->open_reader(*path);
  if (!reader) return;
  auto index = IvfIndex::open_legacy(*reader, "fuzz", nullptr,
                                     torvo::TorvoCache::with_capacity(1 << 20), 2);
  if (!index) return;
  VectorQuery query;
  query.key = arrow::Float32Array::from_values(
      std::vector<float>((*index)->dimension(), 0.5f));
  query.k = 3;
  NoPrefilter none;
  const size_t parts = std::min<size_t>((*index)->total_partitions(), 64);
  for (size_t p = 0; p < parts; ++p) {
    (void)(*index)->search_in_partition(p, query, none, nullptr);
    (void)(*index)->partition_reader(p, true, nullptr);
    if (auto part = (*index)->read_legacy_partition(p)) {
      RowIdMapping mapping;
      if (!part->row_ids().empty()) mapping[part->row_ids().front()] = std::nullopt;
      (void)part->remap(mapping);
      (void)part->to_batch(true);
      (void)part->included_frags();
    }
  }
  (void)(*index)->statistics();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto message = legacy::decode_legacy_index(bytes)) {
    describe(*message);
    open_and_search(bytes);
  }
  pb::Index whole;
  if (whole.ParseFromArray(data, static_cast<int>(size))) describe(whole);
  return 0;
}
