// The logical sink of a merge insert: its parameters, the target table and the joined rows it
// writes. It reads and writes nothing itself; the optimizer rebuilds, compares and prunes it.
//
//   MergeInsertParams params{.on = {"id"}, .when_matched = WhenMatched::update_all()};
//   auto node = std::make_shared<MergeInsertWriteNode>(joined, dataset, params);
//   node->fmt_for_explain()  // "MergeInsertWrite: on=[id], when_matched=UpdateAll, ..."
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/frame/logical_plan.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/transaction.h"

namespace torvo {

// What happens to a target row whose key a source row matches.
struct WhenMatched {
  enum class Kind : uint8_t {
    kUpdateAll = 0,
    kDoNothing = 1,
    kUpdateIf = 2,
    kFail = 3,
    kDelete = 4
  };
  Kind kind = Kind::kDoNothing;
  std::string condition;  // kUpdateIf only

  static WhenMatched update_all() { return {Kind::kUpdateAll, {}}; }
  static WhenMatched do_nothing() { return {Kind::kDoNothing, {}}; }
  static WhenMatched update_if(std::string condition) {
    return {Kind::kUpdateIf, std::move(condition)};
  }
  static WhenMatched fail() { return {Kind::kFail, {}}; }
  static WhenMatched remove() { return {Kind::kDelete, {}}; }
  friend bool operator==(const WhenMatched&, const WhenMatched&) = default;
};

// What happens to a target row that no source row matches.
struct WhenNotMatchedBySource {
  enum class Kind : uint8_t { kKeep = 0, kDelete = 1, kDeleteIf = 2 };
  Kind kind = Kind::kKeep;
  query::ExprRef condition;  // kDeleteIf only

  static WhenNotMatchedBySource keep() { return {Kind::kKeep, nullptr}; }
  static WhenNotMatchedBySource remove() { return {Kind::kDelete, nullptr}; }
  static WhenNotMatchedBySource delete_if(query::ExprRef condition) {
    return {Kind::kDeleteIf, std::move(condition)};
  }
  bool operator==(const WhenNotMatchedBySource& other) const;
};

enum class SourceDedupeBehavior : uint8_t { kFail = 0, kFirstSeen = 1 };

struct MergeInsertParams {
  std::vector<std::string> on{};
  WhenMatched when_matched = WhenMatched::do_nothing();
  bool insert_not_matched = true;
  WhenNotMatchedBySource delete_not_matched_by_source = WhenNotMatchedBySource::keep();
  uint32_t conflict_retries = 10;
  // The standard duration type (signed 64-bit nanoseconds, some 292 years), which the clock
  // arithmetic of the retries takes as it is.
  std::chrono::nanoseconds retry_timeout = std::chrono::seconds(30);
  std::vector<table::MergedGeneration> merged_generations{};
  bool skip_auto_cleanup = false;
  bool use_index = true;
  SourceDedupeBehavior source_dedupe_behavior = SourceDedupeBehavior::kFail;
  std::optional<uint32_t> commit_retries{};

  bool operator==(const MergeInsertParams& other) const;
};

// The parameters in the record notation, fields in declaration order:
//   MergeInsertParams { on: ["id"], when_matched: UpdateIf("source.v > target.v"), ... }
std::string merge_insert_params_text(const MergeInsertParams& params);

class MergeInsertWriteNode final : public query::frame::UserDefinedLogicalNode {
 public:
  // The output schema is always empty.
  MergeInsertWriteNode(query::frame::LogicalPlanRef input, std::shared_ptr<const Dataset> dataset,
                       MergeInsertParams params);

  std::string debug_string() const override;
  std::string_view name() const override { return "MergeInsertWrite"; }
  std::vector<query::frame::LogicalPlanRef> inputs() const override { return {input_}; }
  const query::frame::DFSchemaRef& schema() const override { return schema_; }
  std::vector<query::ExprRef> expressions() const override { return {}; }
  std::string fmt_for_explain() const override;
  // Internal "... does not accept expressions" / "... requires exactly one input".
  query::Result<query::frame::UserDefinedLogicalNodeRef> with_exprs_and_inputs(
      std::vector<query::ExprRef> exprs,
      std::vector<query::frame::LogicalPlanRef> inputs) const override;
  // The input columns the write keeps: __action, the source columns (only the keys for a
  // delete-only merge) and the target's _rowaddr and _rowid.
  std::optional<std::vector<std::vector<size_t>>> necessary_children_exprs(
      std::span<const size_t> output_columns) const override;
  // Parameters, input plan and the table's base path; the schema takes no part.
  size_t dyn_hash() const override;
  bool dyn_eq(const query::frame::UserDefinedLogicalNode& other) const override;
  // Parameters, then the input plan; the table takes no part.
  std::optional<std::partial_ordering> dyn_ord(
      const query::frame::UserDefinedLogicalNode& other) const override;

  const MergeInsertParams& params() const { return params_; }
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }

 private:
  query::frame::LogicalPlanRef input_;
  std::shared_ptr<const Dataset> dataset_;
  MergeInsertParams params_;
  query::frame::DFSchemaRef schema_;
};

}  // namespace torvo
