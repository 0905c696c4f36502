/*
 * Implements the parameter record and the plan node of a merge insert: their text forms, equality,
 * ordering and hash, plus rebuilding and column pruning. The optimizer works on the node through
 * its virtual methods, which mostly hand the work to helpers over MergeInsertParams and then add
 * the input plan. Equality and the hash also take in the table's base path, while the ordering
 * leaves it out. The field lists in the comparison, the equality, the hash and the text are
 * written by hand, so a new parameter has to be added to each of the four. Nothing here changes a
 * node once it is built.
 */
#include "torvo/dataset/write/merge_insert/merge_insert_node.h"

#include "torvo/dataset/node_debug.h"

#include <fmt/format.h>

#include <functional>

#include "torvo/table/records.h"

namespace torvo {
namespace {

using query::frame::hash_combine;
using Ordering = std::optional<std::partial_ordering>;

std::string_view when_matched_name(WhenMatched::Kind kind) {
  switch (kind) {
    case WhenMatched::Kind::kUpdateAll:
      return "UpdateAll";
    case WhenMatched::Kind::kDoNothing:
      return "DoNothing";
    case WhenMatched::Kind::kUpdateIf:
      return "UpdateIf";
    case WhenMatched::Kind::kFail:
      return "Fail";
    case WhenMatched::Kind::kDelete:
      return "Delete";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "";
}

std::string_view by_source_name(WhenNotMatchedBySource::Kind kind) {
  switch (kind) {
    case WhenNotMatchedBySource::Kind::kKeep:
      return "Keep";
    case WhenNotMatchedBySource::Kind::kDelete:
      return "Delete";
    case WhenNotMatchedBySource::Kind::kDeleteIf:
      return "DeleteIf";
  }
  return "";
}

template <class T>
size_t hash_of(const T& value) {
  return std::hash<T>{}(value);
}

// Field by field, in declaration order; the first unequal field decides.
class Compare {
 public:
  // Both arguments are evaluated before the call, even when an earlier field has already decided;
  // only the comparison itself is skipped.
  template <class T>
  Compare& then(const T& a, const T& b) {
    if (result_ && *result_ == std::partial_ordering::equivalent) result_ = a <=> b;
    return *this;
  }
  // Takes a callable, so the work runs only while the fields so far are equal. An empty result
  // means unordered; it sticks, because later calls test result_ before reading it.
  Compare& then_ordering(const std::function<Ordering()>& f) {
    if (result_ && *result_ == std::partial_ordering::equivalent) result_ = f();
    return *this;
  }
  Ordering result() const { return result_; }

 private:
  // Starts as equivalent, so a chain that finds no difference reports equality.
  Ordering result_ = std::partial_ordering::equivalent;
};

// Reduces each entry to a pair the standard operators can compare. List order is kept, so the same
// generations listed in another order count as different.
std::vector<std::pair<table::Uuid, uint64_t>> generation_key(
    const std::vector<table::MergedGeneration>& list) {
  std::vector<std::pair<table::Uuid, uint64_t>> out;
  for (const auto& g : list) out.emplace_back(g.region_id, g.generation);
  return out;
}

// Kinds compare by their enum numbers, so kUpdateAll (0) sorts before kDoNothing (1). Key lists
// compare lexicographically: {"a"} comes before {"a", "b"}. An unset commit_retries sorts before
// any set value.
Ordering compare_params(const MergeInsertParams& a, const MergeInsertParams& b) {
  return Compare()
      .then(a.on, b.on)
      .then(a.when_matched.kind, b.when_matched.kind)
      .then(a.when_matched.condition, b.when_matched.condition)
      .then(a.insert_not_matched, b.insert_not_matched)
      .then(a.delete_not_matched_by_source.kind, b.delete_not_matched_by_source.kind)
      .then_ordering([&]() -> Ordering {
        const auto& x = a.delete_not_matched_by_source.condition;
        const auto& y = b.delete_not_matched_by_source.condition;
        // A missing condition sorts before a present one and two missing ones are equal; past this
        // line both pointers can be dereferenced.
        if (!x || !y) return (x != nullptr) <=> (y != nullptr);
        return x->partial_compare(*y);
      })
      .then(a.conflict_retries, b.conflict_retries)
      .then(a.retry_timeout, b.retry_timeout)
      .then(generation_key(a.merged_generations), generation_key(b.merged_generations))
      .then(a.skip_auto_cleanup, b.skip_auto_cleanup)
      .then(a.use_index, b.use_index)
      .then(a.source_dedupe_behavior, b.source_dedupe_behavior)
      .then(a.commit_retries, b.commit_retries)
      .result();
}

}  // namespace

bool WhenNotMatchedBySource::operator==(const WhenNotMatchedBySource& other) const {
  if (kind != other.kind) return false;
  // With either side null, the two are equal only if both are; the expressions themselves are
  // compared only when both exist.
  if (!condition || !other.condition) return !condition && !other.condition;
  return *condition == *other.condition;
}

// Member by member, the deletion condition by the engine's expression equality: the ordering
// leaves a condition that holds a NaN literal unordered against itself, yet it is the same
// condition, and a node must equal itself.
bool MergeInsertParams::operator==(const MergeInsertParams& other) const {
  return on == other.on && when_matched.kind == other.when_matched.kind &&
         when_matched.condition == other.when_matched.condition &&
         insert_not_matched == other.insert_not_matched &&
         delete_not_matched_by_source == other.delete_not_matched_by_source &&
         conflict_retries == other.conflict_retries && retry_timeout == other.retry_timeout &&
         generation_key(merged_generations) == generation_key(other.merged_generations) &&
         skip_auto_cleanup == other.skip_auto_cleanup && use_index == other.use_index &&
         source_dedupe_behavior == other.source_dedupe_behavior &&
         commit_retries == other.commit_retries;
}

std::string merge_insert_params_text(const MergeInsertParams& params) {
  std::vector<std::string> keys;
  // The debug format quotes and escapes each key, so a comma or quote inside a name cannot be
  // mistaken for list syntax.
  for (const auto& k : params.on) keys.push_back(fmt::format("{:?}", k));
  std::string generations;
  for (const auto& g : params.merged_generations) {
    if (!generations.empty()) generations += ", ";
    generations += fmt::format("MergedGeneration {{ region_id: {}, generation: {} }}",
                               table::uuid_to_string(g.region_id), g.generation);
  }
  const auto& by_source = params.delete_not_matched_by_source;
  // The update condition is printed only for kUpdateIf, the deletion condition whenever one is
  // set. The timeout is printed as a nanosecond count, so the default of 30 seconds reads
  // 30000000000ns.
  return fmt::format(
      "MergeInsertParams {{ on: [{}], when_matched: {}{}, insert_not_matched: {}, "
      "delete_not_matched_by_source: {}{}, conflict_retries: {}, retry_timeout: {}ns, "
      "merged_generations: [{}], skip_auto_cleanup: {}, use_index: {}, "
      "source_dedupe_behavior: {}, commit_retries: {} }}",
      fmt::join(keys, ", "), when_matched_name(params.when_matched.kind),
      params.when_matched.kind == WhenMatched::Kind::kUpdateIf
          ? fmt::format("({:?})", params.when_matched.condition)
          : "",
      params.insert_not_matched, by_source_name(by_source.kind),
      by_source.condition ? fmt::format("({})", by_source.condition->to_string()) : "",
      params.conflict_retries, params.retry_timeout.count(), generations, params.skip_auto_cleanup,
      params.use_index,
      params.source_dedupe_behavior == SourceDedupeBehavior::kFail ? "Fail" : "FirstSeen",
      params.commit_retries ? fmt::format("Some({})", *params.commit_retries) : "None");
}

// Neither input nor dataset may be null: the methods below dereference both without a check.
MergeInsertWriteNode::MergeInsertWriteNode(query::frame::LogicalPlanRef input,
                                           std::shared_ptr<const Dataset> dataset,
                                           MergeInsertParams params)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      params_(std::move(params)),
      schema_(std::make_shared<const query::DFSchema>()) {}

std::string MergeInsertWriteNode::debug_string() const {
  return fmt::format("MergeInsertWriteNode {{ input: {}, dataset: {}, params: {}, schema: [] }}",
                     input_->display_indent(), dataset_debug_text(dataset_.get()),
                     merge_insert_params_text(params_));
}

// Shows the kinds but not their conditions: an update with a condition appears as plain UpdateIf,
// and keys are unquoted.
std::string MergeInsertWriteNode::fmt_for_explain() const {
  return fmt::format(
      "MergeInsertWrite: on=[{}], when_matched={}, when_not_matched={}, "
      "when_not_matched_by_source={}",
      fmt::join(params_.on, ", "), when_matched_name(params_.when_matched.kind),
      params_.insert_not_matched ? "InsertAll" : "DoNothing",
      by_source_name(params_.delete_not_matched_by_source.kind));
}

// Builds a new node over the given input, sharing the dataset and copying the parameters; this
// node stays as it was.
query::Result<query::frame::UserDefinedLogicalNodeRef> MergeInsertWriteNode::with_exprs_and_inputs(
    std::vector<query::ExprRef> exprs, std::vector<query::frame::LogicalPlanRef> inputs) const {
  if (!exprs.empty()) {
    return query::fail(
        query::QueryError::internal("MergeInsertWriteNode does not accept expressions"));
  }
  // Must come before inputs[0] is read below, which needs an element to be there.
  if (inputs.size() != 1) {
    return query::fail(
        query::QueryError::internal("MergeInsertWriteNode requires exactly one input"));
  }
  return query::frame::UserDefinedLogicalNodeRef(
      std::make_shared<MergeInsertWriteNode>(std::move(inputs[0]), dataset_, params_));
}

// The requested output columns are ignored because the node's output schema is empty. The result
// has one list for the single input, with indices ascending. For key id and input [source.id,
// source.v, target.v, target._rowid, __action], an updating merge needs {0, 1, 3, 4}, and one that
// deletes matches without inserting needs {0, 3, 4}.
std::optional<std::vector<std::vector<size_t>>> MergeInsertWriteNode::necessary_children_exprs(
    std::span<const size_t>) const {
  // False only when matched rows are deleted and nothing is inserted: no source values are written
  // then, so the keys are enough.
  const bool all_source =
      !(params_.when_matched.kind == WhenMatched::Kind::kDelete && !params_.insert_not_matched);
  // Only the table part of a qualifier counts: "cat.schema.source" names the table source.
  auto table_of = [](const std::string& qualifier) {
    auto dot = qualifier.rfind('.');
    return dot == std::string::npos ? qualifier : qualifier.substr(dot + 1);
  };
  const auto& schema = input_->schema();
  std::vector<size_t> needed;
  for (size_t i = 0; i < schema.size(); ++i) {
    const std::string& name = schema.field(i).name();
    const auto& qualifier = schema.qualifier(i);
    bool keep = false;
    if (!qualifier) {
      // An unqualified column is kept under this one name; dropping it would lose the action
      // column.
      keep = name == "__action";
    } else if (std::string table = table_of(*qualifier); table == "source") {
      keep =
          all_source || std::find(params_.on.begin(), params_.on.end(), name) != params_.on.end();
    } else if (table == "target") {
      // The target's own values are pruned; only the columns that identify its rows stay.
      keep = name == "_rowaddr" || name == "_rowid";
    }
    if (keep) needed.push_back(i);
  }
  return std::vector<std::vector<size_t>>{std::move(needed)};
}

// Nodes that dyn_eq calls equal must hash alike, so nothing is mixed in here that dyn_eq does not
// also compare.
size_t MergeInsertWriteNode::dyn_hash() const {
  size_t seed = 0;
  const auto& p = params_;
  // The length goes in before the elements, so where the key list ends also affects the hash.
  hash_combine(seed, p.on.size());
  for (const auto& key : p.on) hash_combine(seed, hash_of(key));
  hash_combine(seed, static_cast<size_t>(p.when_matched.kind));
  if (p.when_matched.kind == WhenMatched::Kind::kUpdateIf) {
    hash_combine(seed, hash_of(p.when_matched.condition));
  }
  hash_combine(seed, p.insert_not_matched ? 1 : 0);
  hash_combine(seed, static_cast<size_t>(p.delete_not_matched_by_source.kind));
  if (p.delete_not_matched_by_source.condition) {
    hash_combine(seed, p.delete_not_matched_by_source.condition->hash());
  }
  hash_combine(seed, p.conflict_retries);
  // Splits the timeout into whole seconds and the nanoseconds left over: 1.5 s gives 1 and
  // 500000000. The remainder stays below one billion, so it fits 32 bits.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(p.retry_timeout);
  hash_combine(seed, static_cast<uint64_t>(seconds.count()));
  hash_combine(seed, static_cast<uint32_t>((p.retry_timeout - seconds).count()));
  hash_combine(seed, p.merged_generations.size());
  for (const auto& g : p.merged_generations) {
    for (uint8_t b : g.region_id) hash_combine(seed, b);
    hash_combine(seed, g.generation);
  }
  hash_combine(seed, p.skip_auto_cleanup ? 1 : 0);
  hash_combine(seed, p.use_index ? 1 : 0);
  hash_combine(seed, static_cast<size_t>(p.source_dedupe_behavior));
  // The presence flag separates an unset value (0) from a set zero (1, then 0).
  hash_combine(seed, p.commit_retries ? 1 : 0);
  if (p.commit_retries) hash_combine(seed, *p.commit_retries);
  hash_combine(seed, input_->hash());
  hash_combine(seed, hash_of(dataset_->base().as_str()));
  return seed;
}

// A node of another type gives a null pointer, tested first. Datasets are compared by base path
// alone, so two handles on one path count as the same table.
bool MergeInsertWriteNode::dyn_eq(const query::frame::UserDefinedLogicalNode& other) const {
  const auto* o = other.as<MergeInsertWriteNode>();
  return o && o->params_ == params_ && *o->input_ == *input_ &&
         o->dataset_->base().as_str() == dataset_->base().as_str();
}

std::optional<std::partial_ordering> MergeInsertWriteNode::dyn_ord(
    const query::frame::UserDefinedLogicalNode& other) const {
  const auto* o = other.as<MergeInsertWriteNode>();
  if (!o) return std::nullopt;
  auto c = compare_params(params_, o->params_);
  // An unordered result is passed on as it is; the input plans are compared only when the
  // parameters tie.
  if (!c || *c != std::partial_ordering::equivalent) return c;
  return input_->partial_compare(*o->input_);
}

}  // namespace torvo
