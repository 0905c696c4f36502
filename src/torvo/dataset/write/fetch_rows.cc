/*
 * Fetches rows by turning the projection into a plan for the dataset and handing that plan, with a
 * copy of the ids, to take_rows.
 */
#include "torvo/dataset/write/fetch_rows.h"

#include <utility>
#include <vector>

#include "torvo/dataset/take/take_rows.h"

namespace torvo {

Result<arrow::RecordBatch> fetch_rows_by_id(std::shared_ptr<const Dataset> dataset,
                                            std::span<const uint64_t> row_ids,
                                            const Schema& projection) {
  auto schema = std::make_shared<const Schema>(projection);
  // The plan must be made first, because the request below moves `dataset` away.
  TRY_ASSIGN(auto plan, take::ProjectionSpec::of_schema(std::move(schema)).into_plan(dataset));
  auto shared_plan = std::make_shared<const sql::ProjectionPlan>(std::move(plan));
  return take::take_rows(take::TakeRequest::by_row_ids(
      std::move(dataset), std::vector<uint64_t>(row_ids.begin(), row_ids.end()),
      std::move(shared_plan)));
}

}  // namespace torvo
