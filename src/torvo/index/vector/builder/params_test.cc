/*
 * Pins the exact text of build stages, first in the compact form and then in the pretty one. The
 * first test runs a table of stage lists through stages_debug_string() and compares whole strings,
 * so a renamed, added or moved field fails it. The second compares short pretty texts whole and
 * looks for fragments in the long IVF text.
 */
#include "torvo/index/vector/builder/params.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvo::index {
namespace {

// The stage texts quoted by the build's "invalid stages" errors: fields in declaration order
// whatever order they were set in, absent values as None, strings quoted with quotes escaped.
TEST(BuildStageText, RecordsRenderTheirFieldsInDeclarationOrder) {
  IvfBuildParams ivf;
  ivf.num_partitions = 4;
  ivf.max_iters = 50;
  ivf.sample_rate = 256;
  ivf.shuffle_partition_batches = 10240;
  ivf.shuffle_partition_concurrency = 2;
  // A copy, so that `ivf` keeps its four partitions and absent options for the case that pairs it
  // with `pq`.
  IvfBuildParams quoted = ivf;
  quoted.num_partitions.reset();
  // The value is the three characters a, quote, b; the expected text shows the quote with a
  // backslash before it.
  quoted.precomputed_partitions_file = "a\"b";
  quoted.precomputed_shuffle_buffers =
      std::pair<std::string, std::vector<std::string>>("dir", std::vector<std::string>{"x", "y"});
  quoted.storage_options = std::map<std::string, std::string>{{"k", "v"}};
  // Every field is given, so this case does not depend on the defaults declared with
  // PQBuildParams. The null codebook must show as None.
  const PQBuildParams pq{.num_sub_vectors = 2,
                         .num_bits = 8,
                         .max_iters = 50,
                         .kmeans_redos = 1,
                         .codebook = nullptr,
                         .sample_rate = 256};
  // Control characters, DEL and NUL escaped as everywhere else in the debug texts.
  IvfBuildParams controls = ivf;
  controls.precomputed_partitions_file = std::string("a\"b\x01\x7f\0c", 7);
  // Set out of order; rendered in declaration order.
  HnswBuildParams hnsw;
  hnsw.ef_construction = 100;
  hnsw.m = 16;
  hnsw.max_level = 5;
  hnsw.prefetch_distance.reset();

  struct Case {
    std::vector<BuildStage> stages;
    std::string text;
  };
  // Each expected text includes the list brackets, because even a single stage goes through the
  // list function. The two RQ cases cover both rotation names.
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{controls},
       "[Ivf(IvfBuildParams { num_partitions: Some(4), target_partition_size: None, max_iters: "
       "50, centroids: None, retrain: false, sample_rate: 256, precomputed_partitions_file: "
       "Some(\"a\\\"b\\u{1}\\u{7f}\\0c\"), precomputed_shuffle_buffers: None, "
       "shuffle_partition_batches: 10240, shuffle_partition_concurrency: 2, storage_options: "
       "None })]"},
      {{ivf, pq},
       "[Ivf(IvfBuildParams { num_partitions: Some(4), target_partition_size: None, max_iters: "
       "50, centroids: None, retrain: false, sample_rate: 256, precomputed_partitions_file: None, "
       "precomputed_shuffle_buffers: None, shuffle_partition_batches: 10240, "
       "shuffle_partition_concurrency: 2, storage_options: None }), PQ(PQBuildParams { "
       "num_sub_vectors: 2, num_bits: 8, max_iters: 50, kmeans_redos: 1, codebook: None, "
       "sample_rate: 256 })]"},
      {{quoted},
       "[Ivf(IvfBuildParams { num_partitions: None, target_partition_size: None, max_iters: 50, "
       "centroids: None, retrain: false, sample_rate: 256, precomputed_partitions_file: "
       "Some(\"a\\\"b\"), precomputed_shuffle_buffers: Some((\"dir\", [\"x\", \"y\"])), "
       "shuffle_partition_batches: 10240, shuffle_partition_concurrency: 2, storage_options: "
       "Some({\"k\": \"v\"}) })]"},
      {{hnsw},
       "[Hnsw(HnswBuildParams { max_level: 5, m: 16, ef_construction: 100, prefetch_distance: "
       "None })]"},
      {{SQBuildParams{.num_bits = 4, .sample_rate = 128}},
       "[SQ(SQBuildParams { num_bits: 4, sample_rate: 128 })]"},
      {{RQBuildParams{.num_bits = 1, .rotation_type = RabitRotationType::kMatrix}},
       "[RQ(RQBuildParams { num_bits: 1, rotation_type: Matrix })]"},
      {{RQBuildParams{.num_bits = 2, .rotation_type = RabitRotationType::kFast}},
       "[RQ(RQBuildParams { num_bits: 2, rotation_type: Fast })]"},
  };
  for (const auto& c : cases) EXPECT_EQ(stages_debug_string(c.stages), c.text);
}

// The pretty form: every field, item and inner value on a line of its own, four spaces deeper,
// each ended by ","; an empty list stays "[]".
TEST(BuildStageText, ThePrettyFormPutsEveryFieldOnALineOfItsOwn) {
  // The other fields keep their defaults, and the text expected below spells them out as 7, 20 and
  // 150. Changing a default of HnswBuildParams therefore means changing this test.
  HnswBuildParams hnsw;
  hnsw.prefetch_distance.reset();
  IvfBuildParams ivf;
  ivf.num_partitions = 4;
  ivf.precomputed_shuffle_buffers =
      std::pair<std::string, std::vector<std::string>>("d", std::vector<std::string>{"x"});
  // Present but empty, which must show as Some({}) and not as None.
  ivf.storage_options = std::map<std::string, std::string>{};
  EXPECT_EQ(stages_debug_string({}, true), "[]");
  // Two levels of nesting: the record sits four spaces in and its fields eight. The outermost
  // closing bracket has no comma, unlike the inner ones.
  EXPECT_EQ(stage_debug_string(SQBuildParams{.num_bits = 4, .sample_rate = 128}, true),
            "SQ(\n"
            "    SQBuildParams {\n"
            "        num_bits: 4,\n"
            "        sample_rate: 128,\n"
            "    },\n"
            ")");
  // The same shape inside a list moves one level deeper, so the fields start at twelve spaces.
  EXPECT_EQ(stages_debug_string({hnsw}, true),
            "[\n"
            "    Hnsw(\n"
            "        HnswBuildParams {\n"
            "            max_level: 7,\n"
            "            m: 20,\n"
            "            ef_construction: 150,\n"
            "            prefetch_distance: None,\n"
            "        },\n"
            "    ),\n"
            "]");
  const std::string text = stage_debug_string(ivf, true);
  // Adjacent literals join, so these are three fragments: the opening with num_partitions, the
  // shuffle buffers, and the end of the text. The middle one goes deepest: field at 8 spaces,
  // tuple at 12, its items at 16, the file name at 20.
  for (std::string_view line : {"Ivf(\n    IvfBuildParams {\n        num_partitions: Some(\n"
                                  "            4,\n        ),\n",
                                  "        precomputed_shuffle_buffers: Some(\n            (\n"
                                  "                \"d\",\n                [\n"
                                  "                    \"x\",\n                ],\n"
                                  "            ),\n        ),\n",
                                  "        storage_options: Some(\n            {},\n        ),\n"
                                  "    },\n)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // The compact form of the same stage is its one-line text.
  EXPECT_EQ(stage_debug_string(ivf).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace torvo::index
