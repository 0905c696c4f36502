// Damages the files of a small vector index and opens it: the input picks one of index.idx and
// auxiliary.idx (first byte), an offset (next four bytes) and the bytes written over the file
// there, or a cut at that offset. Bit 2 of the first byte picks the older two-file layout,
// whose descriptions live in the files' schema metadata. Every input must end in an opened
// index whose partitions load and search, or in an error.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/index_lookup/legacy_hnsw.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/vector_values.h"

namespace {

using namespace torvo;

constexpr int32_t kDim = 16;

struct Files {
  std::vector<uint8_t> main, aux;
};

Files make_files(bool older) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise;
  std::vector<float> values(200 * kDim);
  for (float& v : values) v = noise(rng);
  std::vector<uint64_t> ids(200);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 7 * i;
  auto vectors = *index::fixed_size_list_from_values(values, kDim);
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                     arrow::Field("vec", vectors->type(), true)});
  auto rows = *arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(ids), vectors});
  auto os = io::ObjectStore::memory();
  auto store = *index::TorvoIndexStore::make(os, "fuzz-src", TorvoCache::disabled());
  testing::VectorIndexSpec spec;
  spec.type = older ? "IVF_HNSW_SQ" : "IVF_HNSW_PQ";
  spec.num_partitions = 3;
  spec.pq_sub_vectors = 4;
  spec.pq_bits = 4;
  spec.hnsw.m = 6;
  if (!testing::write_vector_index_files(*store, rows, "vec", spec)) std::abort();
  std::string dir = "fuzz-src/";
  if (older) {
    auto cache = TorvoCache::with_capacity(1 << 20);
    auto current = index::IvfIndex::open(store, "src", index::SubIndexType::kHnsw,
                                         index::StorageKind::kSq, nullptr, cache);
    if (!current) std::abort();
    const auto path = *io::ObjectPath::parse("fuzz-older");
    if (!dsindex::write_legacy_ivf_hnsw_files(*os, path, **current)) std::abort();
    dir = "fuzz-older/";
  }
  auto read = [&](const char* name) {
    auto bytes = *os->read_one_all(*io::ObjectPath::parse(dir + name));
    return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
  };
  return Files{read("index.idx"), read("auxiliary.idx")};
}

// The two files of an index over 200 vectors, written once: IVF_HNSW_PQ in the current layout,
// or IVF_HNSW_SQ copied into the older two-file layout.
const Files& pristine(bool older) {
  static const Files current = make_files(false);
  static const Files old = make_files(true);
  return older ? old : current;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool older = (data[0] & 4) != 0;
  const Files& files = pristine(older);
  std::vector<uint8_t> main = files.main, aux = files.aux;
  std::vector<uint8_t>& target = (data[0] & 1) ? aux : main;
  uint32_t offset;
  std::memcpy(&offset, data + 1, 4);
  offset %= static_cast<uint32_t>(target.size() + 1);
  if (data[0] & 2) {
    target.resize(offset);
  } else {
    for (size_t i = 5; i < size && offset + (i - 5) < target.size(); ++i) {
      target[offset + (i - 5)] ^= data[i];
    }
  }
  auto os = io::ObjectStore::memory();
  static std::atomic<uint64_t> runs{0};
  const std::string dir = "fuzz-" + std::to_string(runs++);
  (void)os->put(*io::ObjectPath::parse(dir + "/index.idx"), main);
  (void)os->put(*io::ObjectPath::parse(dir + "/auxiliary.idx"), aux);
  auto store = *index::TorvoIndexStore::make(os, dir, TorvoCache::disabled());
  auto cache = TorvoCache::with_capacity(1 << 20);
  auto opened = older ? dsindex::open_legacy_hnsw_files(*os, *io::ObjectPath::parse(dir), "u",
                                                        cache)
                      : index::IvfIndex::open(store, "u", index::SubIndexType::kHnsw,
                                              index::StorageKind::kPq, nullptr, cache);
  if (opened) {
    const auto& idx = **opened;
    index::NoPrefilter none;
    index::VectorQuery q;
    q.key = arrow::Float32Array::from_values(std::vector<float>(idx.dimension(), 0.25f));
    for (size_t p = 0; p < idx.total_partitions() + 1; ++p) {
      (void)idx.search_in_partition(p, q, none, nullptr);
      (void)idx.partition_reader(p, true, nullptr);
    }
    (void)idx.statistics();
  }
  (void)os->delete_object(*io::ObjectPath::parse(dir + "/index.idx"));
  (void)os->delete_object(*io::ObjectPath::parse(dir + "/auxiliary.idx"));
  return 0;
}
