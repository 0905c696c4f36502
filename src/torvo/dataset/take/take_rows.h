// Taking rows of a table version named by stable row id, row address or row offset, in the
// caller's order (repeats give repeated rows), through a projection plan.
//
//   auto plan = std::make_shared<const sql::ProjectionPlan>(
//       TRY(ProjectionSpec::columns({{"v", "value * 2"}}).into_plan(dataset)));
//   TRY_ASSIGN(auto rows, take_rows(TakeRequest::by_row_ids(dataset, {7, 3, 7}, plan)));
//   TRY_ASSIGN(auto same, take(dataset, {2, 0, 2}, ProjectionSpec::of_schema(schema)));
// Rows that are deleted, row ids the table does not hold and (for an unordered request)
// addresses of fragments the version lacks are left out; a request that also asks for
// _rowaddr or _rowoffset is refused when a row is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/projection.h"
#include "torvo/dataset/dataset.h"
#include "torvo/sql/projection_plan.h"

namespace torvo::take {

// The dataset's schema as the base of projections.
std::shared_ptr<const ProjectionBase> dataset_projection_base(
    std::shared_ptr<const Dataset> dataset);

// Row id -> row address through the version's cached index; none when the table has no stable
// row ids (a row id then is the row's address).
Result<std::shared_ptr<const table::RowIdIndex>> load_row_id_index(const Dataset& dataset);

struct TakeRequest {
  std::shared_ptr<const Dataset> dataset;
  std::optional<std::vector<uint64_t>> row_ids;
  std::optional<std::vector<uint64_t>> row_addrs;
  std::shared_ptr<const sql::ProjectionPlan> projection;
  bool with_row_address = false;

  static TakeRequest by_row_ids(std::shared_ptr<const Dataset> dataset, std::vector<uint64_t> ids,
                                std::shared_ptr<const sql::ProjectionPlan> projection);
  static TakeRequest by_row_addrs(std::shared_ptr<const Dataset> dataset,
                                  std::vector<uint64_t> addrs,
                                  std::shared_ptr<const sql::ProjectionPlan> projection);

  bool is_empty() const;
  // The addresses of the request; row ids the index lacks are dropped. Cached in row_addrs.
  Result<std::vector<uint64_t>> resolve_row_addrs();
};

Result<arrow::RecordBatch> take_rows(TakeRequest request);

// For each requested address, the position of the first equal value of `row_addrs`; addresses
// without one are skipped.
std::vector<uint64_t> row_addr_positions(std::span<const uint64_t> requested,
                                         std::span<const uint64_t> row_addrs);
// The rows of `batch` (whose _rowaddr values are `row_addrs`) in the order of `requested`.
Result<arrow::RecordBatch> reorder_by_row_addr(const arrow::RecordBatch& batch,
                                               std::span<const uint64_t> row_addrs,
                                               std::span<const uint64_t> requested);

// What a take returns: top-level columns by name, or output columns as SQL expressions ("*":
// every column of the table).
class ProjectionSpec {
 public:
  static ProjectionSpec of_schema(std::shared_ptr<const Schema> schema) {
    return ProjectionSpec(std::move(schema));
  }
  static ProjectionSpec columns(std::vector<std::pair<std::string, std::string>> columns) {
    return ProjectionSpec(std::move(columns));
  }
  Result<sql::ProjectionPlan> into_plan(std::shared_ptr<const Dataset> dataset) &&;

 private:
  using Variant =
      std::variant<std::shared_ptr<const Schema>, std::vector<std::pair<std::string, std::string>>>;
  explicit ProjectionSpec(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The rows at the given live-row offsets, in that order. An offset beyond the live rows names no
// row: alone or in ascending order it is refused as a non-existent fragment, among unordered
// offsets it is left out.
Result<arrow::RecordBatch> take(std::shared_ptr<const Dataset> dataset,
                                std::span<const uint64_t> offsets, ProjectionSpec projection);

// Row ranges [start, end) of live-row offsets, or errors, until nullopt.
using RowRange = std::pair<uint64_t, uint64_t>;
using RangeSource = std::function<std::optional<Result<RowRange>>()>;

// One batch per range item, in item order, each range taken in a task of its own with at most
// `read_ahead` ranges in flight. An error item, or a failed take, is an error item at its
// position; the ranges after it are still taken.
Result<query::exec::SendableRecordBatchStream> take_range_stream(
    std::shared_ptr<const Dataset> dataset, RangeSource ranges,
    std::shared_ptr<const Schema> projection, size_t read_ahead);

}  // namespace torvo::take
