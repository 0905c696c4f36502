// Writing the files of a new full-text index over one text column of a dataset version.
// Nothing is committed: the caller records the result in the index's metadata.
//
//   TRY_ASSIGN(auto built, build_inverted_index_files({.dataset = ds, .column = "title",
//                                                      .uuid = id, .params_json = "{}"}));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvo/dataset/dataset.h"
#include "torvo/dataset/index/build.h"

namespace torvo {

struct InvertedIndexBuild {
  std::shared_ptr<const Dataset> dataset;
  std::string column;  // a field path
  std::string uuid;    // names the index directory
  std::string params_json = "{}";
  bool train = true;
  std::optional<std::vector<uint32_t>> fragments;
  std::shared_ptr<IndexBuildProgress> progress = std::make_shared<NoopIndexBuildProgress>();
};

Result<index::IndexBuildResult> build_inverted_index_files(InvertedIndexBuild build);

}  // namespace torvo
