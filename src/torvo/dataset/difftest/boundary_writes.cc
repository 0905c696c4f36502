// The child's writes under a caller's parameters: an append, index builds and a compaction.
#include <fmt/format.h>

#include "platform/query/exec/stream.h"
#include "torvo/dataset/difftest/boundary.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/optimize/compaction.h"
#include "torvo/dataset/write/insert.h"

namespace boundary {
namespace {

// The write, build and optimize parameters a caller gives, each run only when one of its
// settings is set (the reads above are the answers every case compares): an append under the
// write sizes, a vector index build under its training and graph sizes, and a compaction under
// its sizes. Each writes a new version, which the parent removes after the case.
bool any_set(const Settings& settings, std::initializer_list<const char*> names) {
  // Tests whether a name is present and not its value, so a setting of 0 still starts its
  // operation.
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return settings.values.contains(n); });
}

}  // namespace

// Runs up to four kinds of writes, each only when the case names one of its settings, and reports
// the outcome of each, refusals included. The append and the index builds do not assign their
// result back to `ds`. A case from setting_cases sets one name, so it starts one operation.
void write_settings_ops(std::shared_ptr<Dataset> ds, const Settings& settings) {
  if (any_set(settings, {"write_max_rows_per_file", "write_max_rows_per_group",
                         "write_max_bytes_per_file"})) {
    torvo::WriteParams params;
    params.mode = torvo::WriteMode::kAppend;
    // Sizes the case does not give keep the defaults of WriteParams, so the append differs from an
    // ordinary one in the tested setting alone.
    if (auto v = settings.u64("write_max_rows_per_file")) params.max_rows_per_file = *v;
    if (auto v = settings.u64("write_max_rows_per_group")) params.max_rows_per_group = *v;
    if (auto v = settings.u64("write_max_bytes_per_file")) params.max_bytes_per_file = *v;
    // The appended batch must have the table's columns, and the number of vector columns differs
    // by shape: one for legacy, two for the others.
    int vectors = 0;
    for (const auto& f : ds->manifest().schema.fields) vectors += f.name.starts_with("v");
    // Asked for without nulls, so that the batch also suits the legacy table. Its ids 0 to 19
    // repeat ids the table was first written with.
    auto batch = rows(vectors, false).slice(0, 20);
    auto engine = torvo::Schema::try_from_arrow(*batch.schema());
    // A schema that cannot be converted becomes the append's result, so it is reported under the
    // same label as a failed write.
    auto appended =
        engine ? torvo::InsertBuilder(ds).with_params(params).insert_stream(
                     query::exec::MemoryStream::make(batch.schema(), {batch}), *engine)
               : torvo::Result<std::shared_ptr<Dataset>>(torvo::fail(engine.error()));
    report<std::shared_ptr<Dataset>>("append", appended,
                                     [](const auto& d) { return std::to_string(d->version()); });
  }
  // The build below uses v0 and no other column, so that exact name is tested, not the leading
  // letter.
  const bool has_vector = std::any_of(
      ds->manifest().schema.fields.begin(), ds->manifest().schema.fields.end(),
      [](const torvo::Field& f) { return f.name == "v0"; });
  if (has_vector &&
      any_set(settings, {"ivf_num_partitions", "ivf_target_partition_size", "ivf_max_iters",
                         "ivf_sample_rate", "ivf_shuffle_batches", "pq_num_sub_vectors",
                         "pq_num_bits", "pq_max_iters", "pq_sample_rate", "hnsw_m",
                         "hnsw_ef_construction", "hnsw_max_level"})) {
    torvo::index::IvfBuildParams ivf;
    // The fallbacks of 2 partitions, 5 iterations and 4 sub-vectors are those write_table builds
    // with, which keeps the build small when another parameter is the one tested.
    ivf.num_partitions = settings.u64("ivf_num_partitions").value_or(2);
    ivf.target_partition_size = settings.u64("ivf_target_partition_size");
    // A target size takes the place of a partition count, so the count is cleared, even one the
    // case gave. Left at the fallback of 2, it would stand beside the target size.
    if (ivf.target_partition_size) ivf.num_partitions.reset();
    ivf.max_iters = settings.u64("ivf_max_iters").value_or(5);
    if (auto v = settings.u64("ivf_sample_rate")) ivf.sample_rate = *v;
    if (auto v = settings.u64("ivf_shuffle_batches")) ivf.shuffle_partition_batches = *v;
    torvo::index::PQBuildParams pq;
    pq.num_sub_vectors = settings.u64("pq_num_sub_vectors").value_or(4);
    if (auto v = settings.u64("pq_num_bits")) pq.num_bits = *v;
    pq.max_iters = settings.u64("pq_max_iters").value_or(5);
    if (auto v = settings.u64("pq_sample_rate")) pq.sample_rate = *v;
    torvo::index::HnswBuildParams hnsw;
    if (auto v = settings.u64("hnsw_m")) hnsw.m = *v;
    if (auto v = settings.u64("hnsw_ef_construction")) hnsw.ef_construction = *v;
    if (auto v = settings.u64("hnsw_max_level")) {
      // The field has 16 bits. Clamping keeps a large value large: 4294967297 becomes 65535, where
      // a bare cast would make it 1.
      hnsw.max_level = static_cast<uint16_t>(std::min<uint64_t>(*v, UINT16_MAX));
    }
    // Any graph setting switches the build to IVF_HNSW_PQ; without one the index is IVF_PQ and
    // `hnsw` is not used. The IVF and PQ settings apply to both.
    const bool graph = any_set(settings, {"hnsw_m", "hnsw_ef_construction", "hnsw_max_level"});
    auto params = std::make_shared<torvo::VectorIndexParameters>(
        graph ? torvo::VectorIndexParameters::ivf_hnsw_pq(ivf, hnsw, pq, torvo::linalg::DistanceType::kL2)
              : torvo::VectorIndexParameters::ivf_pq(ivf, pq, torvo::linalg::DistanceType::kL2));
    torvo::CreateIndexBuilder builder(ds, {"v0"}, torvo::IndexType::kVector, params);
    // Differs from the "v0_idx" that write_table made, so the new index does not share a name with
    // the table's own.
    builder.name = "sweep_idx";
    report<torvo::table::IndexMetadata>("vector index build", builder.execute(),
                                        [](const auto& m) { return m.name; });
  }
  // Scalar index builds under a size of their parameters (a JSON number, as callers give it).
  const std::tuple<const char*, const char*, torvo::IndexType, const char*> scalar[] = {
      {"zonemap_rows_per_zone", "z", torvo::IndexType::kZoneMap, "rows_per_zone"},
      {"bloom_number_of_items", "b", torvo::IndexType::kBloomFilter, "number_of_items"},
      {"inverted_max_token_length", "body", torvo::IndexType::kInverted, "max_token_length"},
      {"inverted_min_ngram_length", "body", torvo::IndexType::kInverted, "min_ngram_length"},
      {"inverted_max_ngram_length", "body", torvo::IndexType::kInverted, "max_ngram_length"},
      {"inverted_memory_limit", "body", torvo::IndexType::kInverted, "memory_limit"},
      {"inverted_num_workers", "body", torvo::IndexType::kInverted, "num_workers"},
  };
  // The columns z, b and body need no check like the one for v0, because rows() puts them in each
  // table.
  for (const auto& [name, column, type, key] : scalar) {
    auto v = settings.u64(name);
    if (!v) continue;
    // The doubled braces are literal, so rows_per_zone at 1 gives {"rows_per_zone": 1}. The JSON
    // holds that single key: an inverted build here does not carry over the with_position and stem
    // settings of write_table.
    auto built =
        scalar_index(ds, column, type, fmt::format(R"({{"{}": {}}})", key, *v), "sweep_idx");
    report<std::shared_ptr<Dataset>>(std::string("index build ") + name, built,
                                     [](const auto& d) { return std::to_string(d->version()); });
  }
  if (any_set(settings, {"compact_target_rows", "compact_max_rows_per_group",
                         "compact_max_bytes_per_file", "compact_max_concurrent_tasks",
                         "compact_batch_size", "compact_source_fragment_cap"})) {
    torvo::optimize::CompactionSettings compaction;
    // The two row counts are plain values and are overwritten only when given. The four settings
    // after them are optional themselves, so a missing one is passed on as empty.
    if (auto v = settings.u64("compact_target_rows")) compaction.target_rows = *v;
    if (auto v = settings.u64("compact_max_rows_per_group")) compaction.max_rows_per_group = *v;
    compaction.max_bytes_per_file = settings.u64("compact_max_bytes_per_file");
    compaction.max_concurrent_tasks = settings.u64("compact_max_concurrent_tasks");
    compaction.batch_size = settings.u64("compact_batch_size");
    compaction.source_fragment_cap = settings.u64("compact_source_fragment_cap");
    // Reports the number of fragments written, where the append and the scalar builds report a
    // version.
    report<torvo::optimize::CompactionCounts>(
        "compact", torvo::optimize::compact_dataset(ds, compaction),
        [](const auto& c) { return std::to_string(c.fragments_written); });
  }
}

}  // namespace boundary
