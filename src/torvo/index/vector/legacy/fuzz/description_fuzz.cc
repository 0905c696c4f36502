// Reads arbitrary bytes as an index file of the older layout, and as its Index message alone:
// every input must end in a described index (whose parts are then walked) or in an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "torvo/index/vector/legacy/description.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto message = legacy::decode_legacy_index(bytes)) describe(*message);
  pb::Index whole;
  if (whole.ParseFromArray(data, static_cast<int>(size))) describe(whole);
  return 0;
}
