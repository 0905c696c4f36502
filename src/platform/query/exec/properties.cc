/*
 * Implements the operations on the output promises of a plan node: its known orderings, its
 * statistics and their text forms. Orderings are compared by column index and direction, never by
 * name, and the first one added stays the one output_ordering reports. Statistics carry their
 * certainty along, so combining or weakening them never turns an estimate into an exact value.
 */
#include "platform/query/exec/properties.h"

#include <fmt/format.h>

#include <algorithm>

namespace query::exec {

std::string ordering_to_string(const arrow::Schema& schema, const Ordering& ordering) {
  std::string out;
  for (const SortColumn& c : ordering) {
    if (!out.empty()) out += ", ";
    // An index outside the schema is still printable: index 7 in a schema of two fields gives
    // "#7@7 ASC".
    std::string name = c.index >= 0 && c.index < schema.num_fields() ? schema.field(c.index).name()
                                                                     : fmt::format("#{}", c.index);
    out += fmt::format("{}@{} {}{}", name, c.index, c.descending ? "DESC" : "ASC",
                       c.nulls_first ? "" : " NULLS LAST");
  }
  return out;
}

void EquivalenceProperties::add_ordering(Ordering ordering) {
  if (ordering.empty()) return;
  // Duplicates are dropped and new orderings go to the back, so the front entry does not change
  // once set.
  if (std::find(orderings_.begin(), orderings_.end(), ordering) == orderings_.end()) {
    orderings_.push_back(std::move(ordering));
  }
}

Result<void> EquivalenceProperties::extend(const EquivalenceProperties& input) {
  for (const Ordering& o : input.orderings()) {
    for (const SortColumn& c : o) {
      // Indexes are taken over as they are, so column i of the input must be column i of this
      // schema.
      if (c.index < 0 || c.index >= schema_->num_fields()) {
        return fail(QueryError::internal(
            fmt::format("ordering refers to column {} outside a schema of {} fields", c.index,
                        schema_->num_fields())));
      }
    }
    add_ordering(o);
  }
  return {};
}

bool EquivalenceProperties::ordering_satisfies(const Ordering& required) const {
  if (required.empty()) return true;
  for (const Ordering& o : orderings_) {
    // The size test must come first, because std::equal reads as many entries from o as required
    // has. A known [a, b] satisfies [a] but not [b].
    if (o.size() >= required.size() && std::equal(required.begin(), required.end(), o.begin())) {
      return true;
    }
  }
  return false;
}

std::string Partitioning::to_string() const {
  return fmt::format("{}({})",
                     kind_ == Kind::kRoundRobinBatch ? "RoundRobinBatch" : "UnknownPartitioning",
                     count_);
}

Precision Precision::min_with(int64_t cap, bool cap_exact) const {
  // An exact cap still bounds an unknown count, so absent with an exact cap of 10 becomes
  // Inexact(10). Exact(100) with the same cap becomes Exact(10).
  if (kind_ == Kind::kAbsent) return cap_exact ? inexact(cap) : absent();
  int64_t v = std::min(value_, cap);
  return (is_exact() && cap_exact) ? exact(v) : inexact(v);
}

std::string Precision::to_string() const {
  switch (kind_) {
    case Kind::kAbsent:
      return "Absent";
    case Kind::kExact:
      return fmt::format("Exact({})", value_);
    case Kind::kInexact:
      return fmt::format("Inexact({})", value_);
  }
  return "Absent";
}

Statistics Statistics::new_unknown(const arrow::Schema& schema) {
  Statistics s;
  s.column_statistics.resize(static_cast<size_t>(schema.num_fields()));
  return s;
}

Statistics Statistics::to_inexact() const {
  Statistics s = *this;
  s.num_rows = num_rows.to_inexact();
  s.total_byte_size = total_byte_size.to_inexact();
  // Absent entries stay absent; only exact ones change kind.
  for (ColumnStatistics& c : s.column_statistics) {
    c.null_count = c.null_count.to_inexact();
    c.distinct_count = c.distinct_count.to_inexact();
  }
  return s;
}

std::string Statistics::to_string() const {
  return fmt::format("Rows={}, Bytes={}", num_rows.to_string(), total_byte_size.to_string());
}

std::string PlanProperties::debug_string() const {
  const char* emission = "Both";
  switch (emission_) {
    case EmissionType::kIncremental: emission = "Incremental"; break;
    case EmissionType::kFinal: emission = "Final"; break;
    case EmissionType::kBoth: break;
  }
  return fmt::format("PlanProperties {{ partitioning: {}, emission: {}, boundedness: {} }}",
                     partitioning_.to_string(), emission,
                     boundedness_ == Boundedness::kBounded ? "Bounded" : "Unbounded");
}

}  // namespace query::exec
