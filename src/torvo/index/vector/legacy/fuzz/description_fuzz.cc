// Reads arbitrary bytes as an index file of the older layout, and as its Index message alone:
// every input must end in a described index (whose parts are then walked) or in an error. A
// file that describes an IVF index is also opened, and its partitions' blocks are loaded,
// exported and searched. The same bytes are also read as the descriptions of the older
// two-file IVF_HNSW layout: the schema metadata of index.idx, a zero byte, that of
// auxiliary.idx, a zero byte, then anything (each metadata a "key=value" line per entry);
// records at a byte position are read from the whole input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "torvo/cache/torvo_cache.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/legacy/description.h"
#include "torvo/index/vector/legacy_storage.h"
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

// Searches, exports and remaps every partition (at most 64).
void search_every_partition(const IvfIndex& index) {
  VectorQuery query;
  query.key = arrow::Float32Array::from_values(
      std::vector<float>(index.dimension(), 0.5f));
  query.k = 3;
  NoPrefilter none;
  const size_t parts = std::min<size_t>(index.total_partitions(), 64);
  for (size_t p = 0; p < parts; ++p) {
    (void)index.search_in_partition(p, query, none, nullptr);
    (void)index.partition_reader(p, true, nullptr);
    if (auto part = index.read_legacy_partition(p)) {
      RowIdMapping mapping;
      if (!part->row_ids().empty()) mapping[part->row_ids().front()] = std::nullopt;
      (void)part->remap(mapping);
      (void)part->to_batch(true);
      (void)part->included_frags();
    }
  }
  (void)index.statistics();
}

// Opens the bytes as a whole index and searches it.
void open_and_search(std::span<const uint8_t> bytes) {
  auto store = torvo::io::ObjectStore::memory();
  auto path = torvo::io::ObjectPath::parse("f/index.idx");
  if (!path || !store->put(*path, bytes)) return;
  auto reader = store->open_reader(*path);
  if (!reader) return;
  auto index = IvfIndex::open_legacy(*reader, "fuzz", nullptr,
                                     torvo::TorvoCache::with_capacity(1 << 20), 2);
  if (!index) return;
  search_every_partition(**index);
}

// A legacy data file whose schema metadata is given and whose rows cannot be read.
class DescribedFile final : public LegacyFileReader {
 public:
  DescribedFile(arrow::Metadata metadata, std::shared_ptr<torvo::io::RangeReader> bytes,
                uint64_t rows)
      : metadata_(std::move(metadata)), bytes_(std::move(bytes)), rows_(rows) {}
  const arrow::Metadata& schema_metadata() const override { return metadata_; }
  torvo::io::RangeReader& object_reader() const override { return *bytes_; }
  uint64_t num_rows() const override { return rows_; }
  torvo::Result<arrow::RecordBatch> read_range(uint64_t, uint64_t) const override {
    return torvo::fail(torvo::TorvoError::io("the rows of a described file are not kept"));
  }

 private:
  arrow::Metadata metadata_;
  std::shared_ptr<torvo::io::RangeReader> bytes_;
  uint64_t rows_;
};

// "key=value" lines (a line without "=" is a key with an empty value).
arrow::Metadata metadata_lines(std::string_view text) {
  arrow::Metadata out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const size_t eq = std::min(line.find('='), line.size());
    out[std::string(line.substr(0, eq))] =
        std::string(eq < line.size() ? line.substr(eq + 1) : std::string_view());
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// Opens the two-file layout from the descriptions in `bytes` and searches every partition.
void open_two_files(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t first = text.find('\0');
  if (first == std::string_view::npos) return;
  const size_t second = text.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  auto store = torvo::io::ObjectStore::memory();
  auto path = torvo::io::ObjectPath::parse("h/index.idx");
  if (!path || !store->put(*path, bytes)) return;
  auto reader = store->open_reader(*path);
  if (!reader) return;
  auto index_file = std::make_shared<DescribedFile>(metadata_lines(text.substr(0, first)),
                                                    *reader, bytes.size());
  auto auxiliary_file = std::make_shared<DescribedFile>(
      metadata_lines(text.substr(first + 1, second - first - 1)), *reader, bytes.size());
  auto index = IvfIndex::open_legacy_hnsw(index_file, auxiliary_file, "fuzz", "h", nullptr,
                                          torvo::TorvoCache::with_capacity(1 << 20), 2);
  if (!index) return;
  search_every_partition(**index);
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
  open_two_files(bytes);
  return 0;
}
