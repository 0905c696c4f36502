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
#include "torvo/index/registry.h"
#include "torvo/io/object_path.h"

namespace torvo {

// Where an index build reports its stages.
class IndexBuildProgress {
 public:
  virtual ~IndexBuildProgress() = default;
  virtual Result<void> stage_start(const std::string& stage, std::optional<uint64_t> total,
                                   const std::string& unit) = 0;
  virtual Result<void> stage_progress(const std::string& stage, uint64_t completed) = 0;
  virtual Result<void> stage_complete(const std::string& stage) = 0;
  virtual std::string debug_string() const = 0;
};

class NoopIndexBuildProgress final : public IndexBuildProgress {
 public:
  Result<void> stage_start(const std::string&, std::optional<uint64_t>,
                           const std::string&) override {
    return {};
  }
  Result<void> stage_progress(const std::string&, uint64_t) override { return {}; }
  Result<void> stage_complete(const std::string&) override { return {}; }
  std::string debug_string() const override { return "NoopIndexBuildProgress"; }
};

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
