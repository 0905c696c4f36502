// Writing the files of one new scalar index over one column of a dataset version. Nothing is
// committed: the caller records the result in the index's metadata.
//
//   TRY_ASSIGN(auto built, build_scalar_index({.dataset = ds, .column = "rt", .uuid = id,
//                                              .params = ScalarIndexParams{"btree"}}));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/build_progress.h"
#include "torvo/index/registry.h"
#include "torvo/io/object_path.h"

namespace torvo {

// One reporter type for every build (index/build_progress.h).
using index::IndexBuildProgress;
using index::NoopIndexBuildProgress;

// A scalar index's plugin name ("btree", "bitmap", "json", ...) and its JSON parameters.
struct ScalarIndexParams {
  std::string index_type;
  std::optional<std::string> params;
};

struct ScalarIndexBuild {
  std::shared_ptr<const Dataset> dataset;
  std::string column;  // a field path
  std::string uuid;    // names the index directory
  ScalarIndexParams params;
  bool train = true;
  std::optional<std::vector<uint32_t>> fragments;
  // Trained on instead of scanning the table.
  query::exec::SendableRecordBatchStream preprocessed;
  std::shared_ptr<IndexBuildProgress> progress = std::make_shared<NoopIndexBuildProgress>();
};

Result<index::IndexBuildResult> build_scalar_index(ScalarIndexBuild build);

}  // namespace torvo
