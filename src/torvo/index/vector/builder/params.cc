/*
 * Builds a tree of DebugValue nodes from a stage and renders it once, at the root, as one line or
 * in the pretty form. stage_value() picks the record builder by the stage's type, and the small
 * helpers above it turn single fields into nodes. Nothing here keeps state, so the text depends
 * only on the stage and the `pretty` flag.
 */
#include "torvo/index/vector/builder/params.h"

#include <cstdio>

#include "torvo/core/debug_text.h"
#include "torvo/core/utf8.h"

namespace torvo::index {
namespace {

std::string quoted(const std::string& s) { return debug_quote(s); }

using V = DebugValue;

// `show` runs only on a present value, so it needs no empty case of its own: 4 gives Some(4), an
// absent value gives None.
template <class T, class F>
V opt(const std::optional<T>& v, F&& show) {
  return v ? V::tuple("Some", {show(*v)}) : V::atom("None");
}

// Taking uint64_t widens the narrow fields first, so a uint8_t num_bits of 8 is shown as the
// number 8 and not as a character.
V num(uint64_t v) { return V::integer(v); }
V boolean(bool b) { return V::atom(b ? "true" : "false"); }
V text(const std::string& s) { return V::atom(quoted(s)); }
// Borrows the array for the call only; the record keeps ownership. A null pointer becomes None.
V array_value(const arrow::Array* a) {
  return a == nullptr ? V::atom("None") : V::tuple("Some", {V::atom(a->to_string())});
}

// Field names and their order are written out by hand, so a field added to the struct appears in
// the text only once it has an entry here, at its place in the declaration.
V ivf_value(const IvfBuildParams& p) {
  return V::record(
      "IvfBuildParams",
      {{"num_partitions", opt(p.num_partitions, num)},
       {"target_partition_size", opt(p.target_partition_size, num)},
       {"max_iters", num(p.max_iters)},
       {"centroids", array_value(p.centroids.get())},
       {"retrain", boolean(p.retrain)},
       {"sample_rate", num(p.sample_rate)},
       {"precomputed_partitions_file", opt(p.precomputed_partitions_file, text)},
       {"precomputed_shuffle_buffers", opt(p.precomputed_shuffle_buffers,
                                           [](const auto& pair) {
                                             std::vector<V> files;
                                             for (const auto& f : pair.second) {
                                               files.push_back(text(f));
                                             }
                                             // The directory and file list stay one value: "dir"
                                             // with x and y shows as Some(("dir", ["x", "y"])).
                                             return V::tuple("", {text(pair.first),
                                                                  V::list(std::move(files))});
                                           })},
       {"shuffle_partition_batches", num(p.shuffle_partition_batches)},
       {"shuffle_partition_concurrency", num(p.shuffle_partition_concurrency)},
       {"storage_options", opt(p.storage_options, [](const auto& m) {
          std::vector<std::pair<V, V>> entries;
          // std::map iterates in key order, so equal options give equal text whatever order they
          // were inserted in.
          for (const auto& [k, v] : m) entries.emplace_back(text(k), text(v));
          return V::map(std::move(entries));
        })}});
}

V stage_value(const BuildStage& stage) {
  // std::visit needs an overload for each alternative of BuildStage, so a new stage type does not
  // compile until it is given one here.
  struct Visitor {
    V operator()(const IvfBuildParams& p) const { return V::tuple("Ivf", {ivf_value(p)}); }
    V operator()(const HnswBuildParams& p) const {
      return V::tuple("Hnsw", {V::record("HnswBuildParams",
                                         {{"max_level", num(p.max_level)},
                                          {"m", num(p.m)},
                                          {"ef_construction", num(p.ef_construction)},
                                          {"prefetch_distance", opt(p.prefetch_distance, num)}})});
    }
    V operator()(const PQBuildParams& p) const {
      return V::tuple("PQ", {V::record("PQBuildParams",
                                       {{"num_sub_vectors", num(p.num_sub_vectors)},
                                        {"num_bits", num(p.num_bits)},
                                        {"max_iters", num(p.max_iters)},
                                        {"kmeans_redos", num(p.kmeans_redos)},
                                        {"codebook", array_value(p.codebook.get())},
                                        {"sample_rate", num(p.sample_rate)}})});
    }
    V operator()(const SQBuildParams& p) const {
      return V::tuple("SQ", {V::record("SQBuildParams", {{"num_bits", num(p.num_bits)},
                                                         {"sample_rate", num(p.sample_rate)}})});
    }
    V operator()(const RQBuildParams& p) const {
      // Only kMatrix is tested for; any other value prints as Fast, so a further rotation type
      // would need its own case.
      return V::tuple(
          "RQ", {V::record("RQBuildParams",
                           {{"num_bits", num(p.num_bits)},
                            {"rotation_type",
                             V::atom(p.rotation_type == RabitRotationType::kMatrix ? "Matrix"
                                                                                   : "Fast")}})});
    }
  };
  return std::visit(Visitor{}, stage);
}

}  // namespace

std::string stage_debug_string(const BuildStage& stage, bool pretty) {
  return stage_value(stage).render(pretty);
}

// The stages are joined as nodes, not as finished strings, so that the pretty form can indent each
// stage one level deeper inside the list.
std::string stages_debug_string(const std::vector<BuildStage>& stages, bool pretty) {
  std::vector<V> items;
  for (const auto& stage : stages) items.push_back(stage_value(stage));
  return V::list(std::move(items)).render(pretty);
}

}  // namespace torvo::index
