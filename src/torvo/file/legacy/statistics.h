// Page statistics of a legacy data file: for each qualifying field and each batch, the page's
// null count and a lower and an upper bound of its non-null values, gathered into a statistics
// batch with one struct column per field (named after the field id, children null_count,
// min_value, max_value).
//
//   TRY_ASSIGN(PageStatisticsRow row, statistics_from_arrays(arrays));
//   auto collector = StatisticsCollector::make(schema.fields);   // nullopt: nothing qualifies
//   collector->get_builder(id)->append(std::move(row));
//   TRY_ASSIGN(arrow::RecordBatch stats, collector->finish());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/field.h"

namespace torvo::file::legacy {

// Values longer than this are cut to a prefix for their bounds.
inline constexpr size_t kStatisticsPrefixBytes = 64;

// Bounds are one-element arrays of the page's type; a null element is a null bound.
struct PageStatisticsRow {
  int64_t null_count = 0;
  arrow::ArrayRef min_value;
  arrow::ArrayRef max_value;
};

// The 18 types statistics are kept for.
bool supports_statistics(const arrow::DataType& type);

// The statistics of one page made of `arrays` (one or more, all of the first one's type).
Result<PageStatisticsRow> statistics_from_arrays(std::span<const arrow::ArrayRef> arrays);

class FieldStatisticsBuilder {
 public:
  explicit FieldStatisticsBuilder(arrow::DataType type) : type_(std::move(type)) {}
  void append(PageStatisticsRow row);

 private:
  friend class StatisticsCollector;
  arrow::DataType type_;
  std::vector<int64_t> null_counts_;
  std::vector<arrow::ArrayRef> mins_, maxes_;
};

class StatisticsCollector {
 public:
  // Entries for every field of a supported type reached through structs; none when no field
  // qualifies.
  static std::optional<StatisticsCollector> make(const std::vector<Field>& fields);
  FieldStatisticsBuilder* get_builder(int32_t field_id);
  // One struct column per field in ascending id. A field whose bounds cannot be stored (a null
  // bound of a non-nullable field: an empty page, or a maximum that could not be raised) keeps
  // no statistics rather than failing the file.
  Result<arrow::RecordBatch> finish();

 private:
  struct Entry {
    Field field;
    FieldStatisticsBuilder builder;
  };
  std::map<int32_t, Entry> entries_;
};

}  // namespace torvo::file::legacy
