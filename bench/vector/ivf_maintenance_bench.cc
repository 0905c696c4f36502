// IVF_PQ maintenance next to a rebuild and to faiss: optimize (+10 % rows folded into the existing
// partitions), remap of every row id, and a fresh build of all the rows, over clustered vectors;
// faiss's IndexIVFPQ `add` of the same new rows with our centroids and codebook copied in.
//
//   ivf_maintenance_bench [rows] [dim]     (defaults 1,000,000 x 32; nlist 256, PQ m 8)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "torvo/cache/torvo_cache.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/builder/ivf_builder.h"
#include "torvo/index/vector/builder/maintenance.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/vector_values.h"

#ifdef KEVRILON_WITH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <omp.h>
#endif

namespace {

using namespace torvo;
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The 1000 centers come from a generator with a fixed seed, and `seed` only drives which center a
// row picks and its noise. Calls with different seeds therefore draw from the same clusters, so
// the added rows of seed 2 follow the distribution that the centroids were trained on with seed 1.
std::vector<float> clustered(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> centers(1000 * dim);
  for (auto& x : centers) x = u(rng);
  std::mt19937 draw(seed);
  std::normal_distribution<float> noise(0.0f, 0.25f);
  std::uniform_int_distribution<size_t> pick(0, 999);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = pick(draw);
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centers[c * dim + j] + noise(draw);
  }
  return out;
}

// Batches of "_rowid" and "vec" for rows [first, first + n).
std::vector<arrow::RecordBatch> batches_of(const std::vector<float>& v, size_t dim, uint64_t first,
                                           arrow::SchemaRef* schema) {
  // Ids run on across batches. For the default 100,000 new rows with first = 1,000,000, the
  // batches hold 65,536 and 34,464 rows, and the second starts at id 1,065,536. With no rows the
  // result is empty and *schema is left untouched.
  std::vector<arrow::RecordBatch> out;
  const size_t n = v.size() / dim;
  for (size_t start = 0; start < n; start += 65536) {
    const size_t len = std::min<size_t>(65536, n - start);
    std::vector<uint64_t> ids(len);
    for (size_t i = 0; i < len; ++i) ids[i] = first + start + i;
    std::vector<float> part(v.begin() + static_cast<long>(start * dim),
                            v.begin() + static_cast<long>((start + len) * dim));
    auto vec = index::fixed_size_list_from_values<float>(part, static_cast<int32_t>(dim)).value();
    *schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), true),
                                   arrow::Field("vec", vec->type(), true)});
    out.push_back(*arrow::RecordBatch::make(*schema, {arrow::UInt64Array::from_values(ids), vec}));
  }
  return out;
}

// Leaves `scan` for the caller to set. The sample callback refers to `v` without copying it, so
// the vectors must outlive the spec.
index::IvfBuildSpec spec_for(const std::vector<float>& v, size_t dim, const std::string& dir) {
  index::IvfBuildSpec spec;
  spec.column = "vec";
  spec.shape = {arrow::DataType::float32(), dim, false};
  spec.ivf.num_partitions = 256;
  spec.ivf.max_iters = 20;
  spec.sample = [&v, dim](uint64_t n) -> Result<index::FslRef> {
    // The sample is simply the first rows, capped at what `v` holds. A prefix is as good as a
    // random draw here because clustered() picks the center of each row independently.
    const size_t rows = std::min<size_t>(n, v.size() / dim);
    std::vector<float> s(v.begin(), v.begin() + static_cast<long>(rows * dim));
    return index::fixed_size_list_from_values<float>(s, static_cast<int32_t>(dim));
  };
  spec.store = io::ObjectStore::local();
  spec.index_dir = io::ObjectPath::from_lenient(dir);
  return spec;
}

std::shared_ptr<const index::IvfIndex> open(const std::string& dir) {
  auto store = index::TorvoIndexStore::make(io::ObjectStore::local(), dir, TorvoCache::disabled());
  if (!store) die(store.error().to_string());
  // One cache, made on the first call, is shared by every index opened here, while the store
  // itself runs without one. The flat and PQ kinds passed below have to match what main builds.
  static auto cache = TorvoCache::with_capacity(1ull << 30);
  auto opened = index::IvfIndex::open(*store, dir, index::SubIndexType::kFlat,
                                      index::StorageKind::kPq, nullptr, cache);
  if (!opened) die(opened.error().to_string());
  return *opened;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const size_t dim = argc > 2 ? std::stoul(argv[2]) : 32;
  const size_t extra = rows / 10;
  const auto base = clustered(rows, dim, 1);
  const auto more = clustered(extra, dim, 2);
  // The new rows go after the base rows, so row i of `more` gets id rows + i in the rebuild, the
  // same id it gets in the optimize step.
  std::vector<float> all = base;
  all.insert(all.end(), more.begin(), more.end());
  const auto root = std::filesystem::temp_directory_path() / "ivf_maintenance_bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  index::PQBuildParams pq;
  // The same 8 is passed to the faiss index below, which takes over this codebook, so the two must
  // change together. faiss also needs dim to be a multiple of it.
  pq.num_sub_vectors = 8;

  // The index over the first rows.
  arrow::SchemaRef schema;
  auto base_batches = batches_of(base, dim, 0, &schema);
  auto spec = spec_for(base, dim, (root / "base").string());
  // Each call makes a new reader over the batches. `schema` is captured by reference and assigned
  // again by later batches_of calls, with the same two fields each time.
  spec.scan = [&]() -> Result<index::BatchReaderPtr> {
    return index::BatchReaderPtr(
        std::make_unique<arrow::VectorRecordBatchReader>(schema, base_batches));
  };
  auto q = index::make_pq_quantizer(pq).value();
  if (auto b = index::build_ivf_index(spec, *q, *index::make_flat_sub_index()); !b) {
    die(b.error().to_string());
  }
  auto existing = open((root / "base").string());

  // A rebuild of every row with the same centroids and codebook (no training).
  auto all_batches = batches_of(all, dim, 0, &schema);
  auto rebuild = spec_for(all, dim, (root / "rebuild").string());
  rebuild.ivf.centroids = existing->ivf_model().centroids;
  rebuild.scan = [&]() -> Result<index::BatchReaderPtr> {
    return index::BatchReaderPtr(
        std::make_unique<arrow::VectorRecordBatchReader>(schema, all_batches));
  };
  index::PQBuildParams given = pq;
  // These flat codebook values also fill faiss's quantizer further down, so all sides code with
  // the same entries.
  given.codebook = existing->storage().pq_metadata().codebook->values();
  auto gq = index::make_pq_quantizer(given).value();
  // Batches, centroids and quantizer are ready before the clock starts, so only the build itself
  // is timed.
  auto t = Clock::now();
  if (auto b = index::build_ivf_index(rebuild, *gq, *index::make_flat_sub_index()); !b) {
    die(b.error().to_string());
  }
  const double rebuild_s = since(t);

  // Optimize: the new rows folded into the existing partitions.
  auto more_batches = batches_of(more, dim, rows, &schema);
  // The batches were numbered from `rows`, so the new ids do not collide with the existing 0 to
  // rows - 1.
  index::IvfNewRows new_rows{
      "vec", {arrow::DataType::float32(), dim, false}, [&]() -> Result<index::BatchReaderPtr> {
        return index::BatchReaderPtr(
            std::make_unique<arrow::VectorRecordBatchReader>(schema, more_batches));
      }};
  index::IvfRewriteTarget target;
  target.store = io::ObjectStore::local();
  target.index_dir = io::ObjectPath::from_lenient((root / "optimized").string());
  t = Clock::now();
  if (auto m = index::merge_ivf_indices(*existing, {existing}, new_rows, target); !m) {
    die(m.error().to_string());
  }
  const double optimize_s = since(t);

  // Remap of every row id of the optimized index.
  auto optimized = open((root / "optimized").string());
  index::RowIdMapping mapping;
  mapping.reserve(rows + extra);
  // Every tenth id maps to nullopt and the others move up by 2^32: 20 gets no new id, 7 becomes
  // 4294967303. The map is filled before the clock starts, so its cost is not part of the remap
  // time.
  for (uint64_t r = 0; r < rows + extra; ++r) {
    if (r % 10 == 0)
      mapping[r] = std::nullopt;
    else
      mapping[r] = r + (uint64_t{1} << 32);
  }
  target.index_dir = io::ObjectPath::from_lenient((root / "remapped").string());
  t = Clock::now();
  if (auto m = index::remap_ivf_index(*optimized, mapping, target); !m) die(m.error().to_string());
  const double remap_s = since(t);

  std::printf("rows %zu + %zu, dim %zu, nlist 256, PQ m 8\n", rows, extra, dim);
  std::printf("rebuild (given centroids, codebook): %.3f s\n", rebuild_s);
  std::printf("optimize +10%%: %.3f s (%.3fx rebuild)\n", optimize_s, optimize_s / rebuild_s);
  std::printf("remap of %zu rows: %.3f s (%.3fx rebuild)\n", rows + extra, remap_s,
              remap_s / rebuild_s);
#ifdef KEVRILON_WITH_FAISS
  {
    // The IVF index keeps a pointer to this quantizer, so it is declared first and destroyed last.
    faiss::IndexFlatL2 coarse(static_cast<int>(dim));
    const auto c = index::list_values<float>(*existing->ivf_model().centroids);
    coarse.add(256, c.data());
    faiss::IndexIVFPQ ivfpq(&coarse, static_cast<int>(dim), 256, 8, 8);
    ivfpq.by_residual = true;
    const auto book = index::primitive_values<float>(*given.codebook);
    // faiss expects 8 sub-quantizers x 256 entries x dim / 8 floats, which is 8 x 256 x 4 = 8192
    // for dim 32. The table computed next is derived from these values and the coarse centroids,
    // so both must be in place before it.
    ivfpq.pq.centroids.assign(book.begin(), book.end());
    ivfpq.precompute_table();
    // Set by hand because train() is never called, and add() requires it.
    ivfpq.is_trained = true;
    // The base rows go in untimed, so the timed add appends to filled lists, as optimize does.
    ivfpq.add(static_cast<faiss::Index::idx_t>(rows), base.data());
    t = Clock::now();
    ivfpq.add(static_cast<faiss::Index::idx_t>(extra), more.data());
    const double add_s = since(t);
    std::printf("faiss IndexIVFPQ add of +10%%: %.3f s (optimize %.2fx faiss add, %d threads)\n",
                add_s, optimize_s / add_s, omp_get_max_threads());
  }
#endif
  // Reached only on success: die() exits without cleaning up, and the directory then stays until
  // the next run clears it.
  std::filesystem::remove_all(root);
  return 0;
}
