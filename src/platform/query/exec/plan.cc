/*
 * Supplies the default behaviour of a plan node, the functions that run a plan and the text
 * displays. The defaults ask nothing of the children, promise nothing and decline rewrites, so a
 * node overrides just what it supports. When running, collect flattens what collect_partitioned
 * gathers from one task per partition, while execute_stream chains several partitions through one
 * SharedInputReader, which opens them in index order as batches are pulled. Displays walk
 * children() recursively, either as indented lines or as boxes built bottom-up from blocks of
 * known width.
 */
#include "platform/query/exec/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "platform/query/exec/shared_reader.h"

namespace query::exec {

std::string ExecutionPlan::debug_string() const {
  return fmt::format("{} {{ {} }}", name(), fmt_as(DisplayFormatType::kVerbose));
}

std::vector<Distribution> ExecutionPlan::required_input_distribution() const {
  return std::vector<Distribution>(children().size(), Distribution::unspecified());
}

// Value-initialised optionals are empty, which means no ordering is required of that child. The
// vector still needs one entry per child, because positions pair up with children().
std::vector<std::optional<LexOrdering>> ExecutionPlan::required_input_ordering() const {
  return std::vector<std::optional<LexOrdering>>(children().size());
}

// False is the conservative answer: a node that does keep its input order has to override this to
// say so.
std::vector<bool> ExecutionPlan::maintains_input_order() const {
  return std::vector<bool>(children().size(), false);
}

std::vector<bool> ExecutionPlan::benefits_from_input_partitioning() const {
  return std::vector<bool>(children().size(), false);
}

Result<std::optional<ExecutionPlanRef>> ExecutionPlan::repartitioned(int,
                                                                     const ConfigOptions&) const {
  return std::optional<ExecutionPlanRef>();
}

Result<Statistics> ExecutionPlan::partition_statistics(std::optional<int> partition) const {
  const int count = properties().output_partitioning().partition_count();
  // Without a partition the check is skipped, since the whole output is meant. With 4 partitions,
  // 0 to 3 pass and 4 or -1 fails.
  if (partition && (*partition < 0 || *partition >= count)) {
    return fail(QueryError::internal(fmt::format(
        "Assertion failed: idx < partition_count: Invalid partition index: {}, the partition "
        "count is {}",
        *partition, count)));
  }
  return Statistics::new_unknown(*schema());
}

std::optional<ExecutionPlanRef> ExecutionPlan::with_fetch(std::optional<int64_t>) const {
  return std::nullopt;
}

Result<std::optional<ExecutionPlanRef>> ExecutionPlan::try_swapping_with_projection(
    const ProjectionExec&) const {
  return std::optional<ExecutionPlanRef>();
}

Result<FilterDescription> ExecutionPlan::gather_filters_for_pushdown(
    FilterPushdownPhase, const std::vector<PhysicalExprRef>& parent_filters,
    const ConfigOptions&) const {
  // Builds one entry per child, in child order, each repeating the parent's filters in their given
  // order and marked unsupported. self_filters stays empty because the default node has no filter
  // of its own to send down.
  FilterDescription d;
  for (size_t i = 0; i < children().size(); ++i) {
    ChildFilterDescription c;
    for (const PhysicalExprRef& f : parent_filters) c.parent_filters.push_back({false, f});
    d.children.push_back(std::move(c));
  }
  return d;
}

Result<FilterPushdownPropagation> ExecutionPlan::handle_child_pushdown_result(
    FilterPushdownPhase, const ChildPushdownResult& child_result, const ConfigOptions&) const {
  FilterPushdownPropagation p;
  // The children's own verdict in f.supported is not read: each parent filter is reported as not
  // absorbed, in the same order, and updated_node stays empty.
  for (const PushedDownPredicate& f : child_result.parent_filters) {
    p.filters.push_back({false, f.predicate});
  }
  return p;
}

std::optional<ExecutionPlanRef> ExecutionPlan::with_new_state(const std::any&) const {
  return std::nullopt;
}

Result<SortOrderPushdownResult> ExecutionPlan::try_pushdown_sort(const LexOrdering&) const {
  return SortOrderPushdownResult{};
}

Result<void> check_partition(const ExecutionPlan& plan, int partition) {
  // Valid indexes run from 0 to count - 1, so a node with zero partitions rejects every index.
  if (partition < 0 || partition >= plan.output_partition_count()) {
    return fail(QueryError::internal(fmt::format("{}: invalid partition {} of {}", plan.name(),
                                                 partition, plan.output_partition_count())));
  }
  return {};
}

Result<void> check_children(const ExecutionPlan& plan, size_t got, size_t want) {
  if (got != want) {
    return fail(QueryError::internal(
        fmt::format("{} wrong number of children: got {}, expected {}", plan.name(), got, want)));
  }
  return {};
}

Result<std::vector<std::vector<RecordBatch>>> collect_partitioned(const ExecutionPlanRef& plan,
                                                                  const TaskContextRef& context) {
  int n = plan->output_partition_count();
  // Opens a partition and drains it within the same call. The plan and context references are
  // captured by value, so each copy of run handed to a task keeps both alive by itself.
  auto run = [plan, context](int p) -> Result<std::vector<RecordBatch>> {
    TRY_ASSIGN(SendableRecordBatchStream s, plan->execute(p, context));
    return collect_stream(*s);
  };
  std::vector<std::vector<RecordBatch>> out(static_cast<size_t>(n));
  // A single partition runs on the calling thread without using the pool, and its error is
  // returned directly.
  if (n == 1) {
    TRY_ASSIGN(out[0], run(0));
    return out;
  }
  std::vector<runtime::Future<Result<std::vector<RecordBatch>>>> futures;
  futures.reserve(static_cast<size_t>(n));
  for (int p = 0; p < n; ++p) {
    futures.push_back(context->runtime_env()->pool().submit([run, p] { return run(p); }));
  }
  // Every task is awaited even after a failure: they share the plan and context.
  std::optional<QueryError> first_error;
  // Waiting in index order makes the reported error that of the lowest-numbered failed partition,
  // not the earliest in time: if partition 2 fails before partition 1, partition 1's error is
  // returned.
  for (int p = 0; p < n; ++p) {
    auto joined = futures[static_cast<size_t>(p)].get();
    // There are two layers of failure. The outer one means the task itself did not complete and
    // becomes a join error; the inner one is the query error that run returned and is passed on
    // unchanged.
    if (!joined) {
      if (!first_error) first_error = QueryError::join(joined.error().message());
    } else if (!*joined) {
      if (!first_error) first_error = joined->error();
    } else {
      // Results go into the slot of their partition, so the order of the output does not depend on
      // which task finishes first.
      out[static_cast<size_t>(p)] = std::move(**joined);
    }
  }
  if (first_error) return fail(*first_error);
  return out;
}

Result<std::vector<RecordBatch>> collect(const ExecutionPlanRef& plan,
                                         const TaskContextRef& context) {
  TRY_ASSIGN(auto parts, collect_partitioned(plan, context));
  std::vector<RecordBatch> out;
  for (auto& part : parts) {
    for (auto& b : part) out.push_back(std::move(b));
  }
  return out;
}

Result<SendableRecordBatchStream> execute_stream(const ExecutionPlanRef& plan,
                                                 const TaskContextRef& context) {
  // One partition needs no merging, so the node's own stream is handed out. With zero partitions
  // the reader below reports the end on its first call.
  if (plan->output_partition_count() == 1) return plan->execute(0, context);
  auto reader = std::make_shared<SharedInputReader>(plan, context);
  // The closure shares ownership of the reader, which therefore lives as long as the stream that
  // pulls from it.
  return std::make_unique<FunctionStream>(plan->schema(), [reader] { return reader->next(); });
}

// ---- Display ----

namespace {

// Writes a node before its children, so a parent's line stands directly above its subtree. At
// depth 2 the line starts with 4 spaces.
void indent_lines(const ExecutionPlan& plan, DisplayFormatType format, bool with_metrics, int depth,
                  std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += plan.name();
  out += ": ";
  out += plan.fmt_as(format);
  if (with_metrics) {
    if (auto m = plan.metrics()) {
      out += ", metrics=[";
      out += m->aggregate_by_name().sorted_for_display().timestamps_removed().to_string();
      out += "]";
    }
  }
  // Drop a trailing ": " of nodes without details.
  if (out.ends_with(": ")) out.resize(out.size() - 2);
  out += '\n';
  for (const ExecutionPlanRef& c : plan.children()) {
    indent_lines(*c, format, with_metrics, depth + 1, out);
  }
}

// A block of text lines of equal display width.
struct Block {
  std::vector<std::string> lines;
  size_t width = 0;
};

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "│" counts as 1 although it
// takes 3 bytes. Using size() here would misalign the boxes.
size_t display_width(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // count code points
  return n;
}

// Never truncates: a string already at or beyond the width comes back unchanged.
std::string pad(const std::string& s, size_t width) {
  size_t w = display_width(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Renders a subtree as one block: the node's box on top, a connector line, then the children's
// blocks in a row. A leaf is just its box.
Block render_tree(const ExecutionPlan& plan) {
  std::vector<std::string> body{std::string(plan.name())};
  std::istringstream details(plan.fmt_as(DisplayFormatType::kTreeRender));
  for (std::string line; std::getline(details, line);) {
    if (!line.empty()) body.push_back(line);
  }
  size_t inner = 0;
  for (const std::string& l : body) inner = std::max(inner, display_width(l));
  Block box;
  // The 4 extra columns are a border and a space on each side. A longest line of 6 gives a width
  // of 10, matching the rules above and below, which are two corners around inner + 2 dashes.
  box.width = inner + 4;
  box.lines.push_back("┌" + repeat("─", inner + 2) + "┐");
  for (const std::string& l : body) box.lines.push_back("│ " + pad(l, inner) + " │");
  box.lines.push_back("└" + repeat("─", inner + 2) + "┘");

  std::vector<Block> kids;
  for (const ExecutionPlanRef& c : plan.children()) kids.push_back(render_tree(*c));
  if (kids.empty()) return box;
  // Children side by side, one column apart, below the node.
  Block row;
  size_t height = 0;
  for (const Block& k : kids) height = std::max(height, k.lines.size());
  row.lines.assign(height, "");
  for (size_t k = 0; k < kids.size(); ++k) {
    for (size_t i = 0; i < height; ++i) {
      // A child shorter than the tallest one is filled with blank cells, so the siblings to its
      // right stay in their columns.
      std::string cell = i < kids[k].lines.size() ? kids[k].lines[i] : "";
      row.lines[i] += pad(cell, kids[k].width) + (k + 1 < kids.size() ? " " : "");
    }
    // Adds a separator column after each child but the last: widths 10 and 8 make 10 + 1 + 8 = 19.
    row.width += kids[k].width + (k + 1 < kids.size() ? 1 : 0);
  }
  Block out;
  // Lines may be shorter than this width; the parent's pad call fills them when it places the
  // block in its row.
  out.width = std::max(box.width, row.width);
  for (const std::string& l : box.lines) out.lines.push_back(l);
  out.lines.push_back(pad("  │", box.width));
  for (const std::string& l : row.lines) out.lines.push_back(l);
  return out;
}

}  // namespace

std::string display_plan(const ExecutionPlan& plan, DisplayFormatType format) {
  std::string out;
  if (format == DisplayFormatType::kTreeRender) {
    for (const std::string& l : render_tree(plan).lines) {
      std::string line = l;
      while (line.ends_with(' ')) line.pop_back();
      out += line + "\n";
    }
    return out;
  }
  indent_lines(plan, format, false, 0, out);
  return out;
}

std::string display_plan_with_metrics(const ExecutionPlan& plan) {
  std::string out;
  indent_lines(plan, DisplayFormatType::kDefault, true, 0, out);
  return out;
}

// The lock is held across the whole pull, so concurrent callers take turns and each batch goes to
// exactly one of them.
Result<std::optional<RecordBatch>> SharedInputReader::next() {
  std::lock_guard lock(mu_);
  while (true) {
    if (!current_) {
      if (next_partition_ >= input_->output_partition_count()) return std::nullopt;
      auto opened = input_->execute(next_partition_++, context_);
      if (!opened) return fail(opened.error());
      current_ = std::move(*opened);
    }
    auto item = current_->next();
    // A successful but empty item means this partition has ended, so the loop moves to the next
    // instead of reporting the end. Batches and errors both fall through to the return.
    if (item && !*item) {
      current_.reset();
      continue;
    }
    return item;
  }
}

}  // namespace query::exec
