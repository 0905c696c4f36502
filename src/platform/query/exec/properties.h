// What a physical plan node promises about its output: partitioning, ordering, emission,
// boundedness, statistics and how it changes the row count.
//
//   PlanProperties props(EquivalenceProperties(schema), Partitioning::unknown(1),
//                        EmissionType::kIncremental, Boundedness::kBounded);
//   Statistics::new_unknown(*schema)   every entry Absent
//   Distribution::single_partition()   what a node needs of its child
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/query/error.h"

namespace query::exec {

// A sort key over an output column: column index plus direction.
struct SortColumn {
  int index = 0;
  bool descending = false;
  bool nulls_first = true;
  bool operator==(const SortColumn&) const = default;
};
using Ordering = std::vector<SortColumn>;

std::string ordering_to_string(const arrow::Schema& schema, const Ordering& ordering);

// Orderings known to hold for a stream's rows. Only what the built-in nodes use: the schema and
// a list of valid orderings.
class EquivalenceProperties {
 public:
  EquivalenceProperties() : schema_(arrow::Schema::empty()) {}
  explicit EquivalenceProperties(arrow::SchemaRef schema) : schema_(std::move(schema)) {}
  EquivalenceProperties(arrow::SchemaRef schema, std::vector<Ordering> orderings)
      : schema_(std::move(schema)), orderings_(std::move(orderings)) {}

  const arrow::SchemaRef& schema() const { return schema_; }
  const std::vector<Ordering>& orderings() const { return orderings_; }
  std::optional<Ordering> output_ordering() const {
    if (orderings_.empty()) return std::nullopt;
    return orderings_.front();
  }
  void add_ordering(Ordering ordering);
  // Adds the input's orderings; fails when they refer to a column this schema lacks.
  Result<void> extend(const EquivalenceProperties& input);
  // True when `required` is a prefix of a known ordering.
  bool ordering_satisfies(const Ordering& required) const;

 private:
  arrow::SchemaRef schema_;
  std::vector<Ordering> orderings_;
};

class Partitioning {
 public:
  enum class Kind { kRoundRobinBatch, kUnknown };
  static Partitioning round_robin_batch(int n) { return {Kind::kRoundRobinBatch, n}; }
  static Partitioning unknown(int n) { return {Kind::kUnknown, n}; }
  Kind kind() const { return kind_; }
  int partition_count() const { return count_; }
  std::string to_string() const;
  bool operator==(const Partitioning&) const = default;

 private:
  Partitioning(Kind kind, int count) : kind_(kind), count_(count) {}
  Kind kind_;
  int count_;
};

class Distribution {
 public:
  enum class Kind { kUnspecified, kSinglePartition };
  static Distribution unspecified() { return Distribution(Kind::kUnspecified); }
  static Distribution single_partition() { return Distribution(Kind::kSinglePartition); }
  Kind kind() const { return kind_; }
  bool operator==(const Distribution&) const = default;

 private:
  explicit Distribution(Kind kind) : kind_(kind) {}
  Kind kind_;
};

enum class EmissionType { kIncremental, kFinal, kBoth };
enum class Boundedness { kBounded, kUnbounded };
enum class EvaluationType { kLazy, kEager };
enum class SchedulingType { kNonCooperative, kCooperative };
enum class CardinalityEffect { kUnknown, kEqual, kLowerEqual, kGreaterEqual };

class PlanProperties {
 public:
  PlanProperties(EquivalenceProperties eq, Partitioning partitioning, EmissionType emission,
                 Boundedness boundedness)
      : eq_(std::move(eq)),
        partitioning_(partitioning),
        emission_(emission),
        boundedness_(boundedness) {}

  const EquivalenceProperties& equivalence_properties() const { return eq_; }
  const Partitioning& output_partitioning() const { return partitioning_; }
  std::optional<Ordering> output_ordering() const { return eq_.output_ordering(); }
  EmissionType emission_type() const { return emission_; }
  Boundedness boundedness() const { return boundedness_; }
  EvaluationType evaluation_type() const { return evaluation_; }
  SchedulingType scheduling_type() const { return scheduling_; }

  PlanProperties with_partitioning(Partitioning p) const {
    PlanProperties c = *this;
    c.partitioning_ = p;
    return c;
  }
  PlanProperties with_eq_properties(EquivalenceProperties eq) const {
    PlanProperties c = *this;
    c.eq_ = std::move(eq);
    return c;
  }
  // "PlanProperties { partitioning: RoundRobinBatch(1), emission: Final, boundedness: Bounded }"
  std::string debug_string() const;

 private:
  EquivalenceProperties eq_;
  Partitioning partitioning_;
  EmissionType emission_;
  Boundedness boundedness_;
  EvaluationType evaluation_ = EvaluationType::kLazy;
  SchedulingType scheduling_ = SchedulingType::kNonCooperative;
};

// A statistic that may be missing, exact, or an estimate.
class Precision {
 public:
  enum class Kind { kAbsent, kExact, kInexact };
  static Precision absent() { return {}; }
  static Precision exact(int64_t v) { return {Kind::kExact, v}; }
  static Precision inexact(int64_t v) { return {Kind::kInexact, v}; }
  Kind kind() const { return kind_; }
  std::optional<int64_t> value() const {
    if (kind_ == Kind::kAbsent) return std::nullopt;
    return value_;
  }
  bool is_exact() const { return kind_ == Kind::kExact; }
  Precision to_inexact() const { return kind_ == Kind::kExact ? inexact(value_) : *this; }
  // min(self, cap), keeping exactness only if both sides were exact.
  Precision min_with(int64_t cap, bool cap_exact) const;
  std::string to_string() const;
  bool operator==(const Precision&) const = default;

 private:
  Precision() = default;
  Precision(Kind kind, int64_t v) : kind_(kind), value_(v) {}
  Kind kind_ = Kind::kAbsent;
  int64_t value_ = 0;
};

struct ColumnStatistics {
  Precision null_count = Precision::absent();
  Precision distinct_count = Precision::absent();
  bool operator==(const ColumnStatistics&) const = default;
};

struct Statistics {
  Precision num_rows = Precision::absent();
  Precision total_byte_size = Precision::absent();
  std::vector<ColumnStatistics> column_statistics;

  static Statistics new_unknown(const arrow::Schema& schema);
  // Every entry made inexact (estimates derived from an input's statistics).
  Statistics to_inexact() const;
  std::string to_string() const;
  bool operator==(const Statistics&) const = default;
};

}  // namespace query::exec
