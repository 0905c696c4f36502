#include "torvo/index/vector/builder/params.h"

#include <cstdio>

namespace torvo::index {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

template <class T, class F>
std::string opt(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : "None";
}

std::string num(uint64_t v) { return std::to_string(v); }
std::string boolean(bool b) { return b ? "true" : "false"; }
std::string array_text(const arrow::Array* a) {
  return a == nullptr ? "None" : "Some(" + a->to_string() + ")";
}

std::string ivf_text(const IvfBuildParams& p) {
  std::string s = "IvfBuildParams { num_partitions: " + opt(p.num_partitions, num);
  s += ", target_partition_size: " + opt(p.target_partition_size, num);
  s += ", max_iters: " + num(p.max_iters);
  s += ", centroids: " + array_text(p.centroids.get());
  s += ", retrain: " + boolean(p.retrain);
  s += ", sample_rate: " + num(p.sample_rate);
  s += ", precomputed_partitions_file: " + opt(p.precomputed_partitions_file, quoted);
  s += ", precomputed_shuffle_buffers: " +
       opt(p.precomputed_shuffle_buffers, [](const auto& pair) {
         std::string list = "[";
         for (size_t i = 0; i < pair.second.size(); ++i) {
           list += (i ? ", " : "") + quoted(pair.second[i]);
         }
         return "(" + quoted(pair.first) + ", " + list + "])";
       });
  s += ", shuffle_partition_batches: " + num(p.shuffle_partition_batches);
  s += ", shuffle_partition_concurrency: " + num(p.shuffle_partition_concurrency);
  s += ", storage_options: " + opt(p.storage_options, [](const auto& m) {
         std::string out = "{";
         bool first = true;
         for (const auto& [k, v] : m) {
           out += (first ? "" : ", ") + quoted(k) + ": " + quoted(v);
           first = false;
         }
         return out + "}";
       });
  return s + " }";
}

}  // namespace

std::string stage_debug_string(const BuildStage& stage) {
  struct Visitor {
    std::string operator()(const IvfBuildParams& p) const { return "Ivf(" + ivf_text(p) + ")"; }
    std::string operator()(const HnswBuildParams& p) const {
      return "Hnsw(HnswBuildParams { max_level: " + num(p.max_level) + ", m: " + num(p.m) +
             ", ef_construction: " + num(p.ef_construction) +
             ", prefetch_distance: " + opt(p.prefetch_distance, num) + " })";
    }
    std::string operator()(const PQBuildParams& p) const {
      return "PQ(PQBuildParams { num_sub_vectors: " + num(p.num_sub_vectors) +
             ", num_bits: " + num(p.num_bits) + ", max_iters: " + num(p.max_iters) +
             ", kmeans_redos: " + num(p.kmeans_redos) +
             ", codebook: " + array_text(p.codebook.get()) +
             ", sample_rate: " + num(p.sample_rate) + " })";
    }
    std::string operator()(const SQBuildParams& p) const {
      return "SQ(SQBuildParams { num_bits: " + num(p.num_bits) +
             ", sample_rate: " + num(p.sample_rate) + " })";
    }
    std::string operator()(const RQBuildParams& p) const {
      return "RQ(RQBuildParams { num_bits: " + num(p.num_bits) + ", rotation_type: " +
             (p.rotation_type == RabitRotationType::kMatrix ? "Matrix" : "Fast") + " })";
    }
  };
  return std::visit(Visitor{}, stage);
}

std::string stages_debug_string(const std::vector<BuildStage>& stages) {
  std::string out = "[";
  for (size_t i = 0; i < stages.size(); ++i) out += (i ? ", " : "") + stage_debug_string(stages[i]);
  return out + "]";
}

}  // namespace torvo::index
