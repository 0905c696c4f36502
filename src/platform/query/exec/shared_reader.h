// Reads every output partition of a plan, one after another, on behalf of several consumers.
// Consumers on different threads pull from it in turn (one reader at a time), so each input
// batch goes to exactly one of them; an error item goes to whoever pulled it.
#pragma once

#include <mutex>
#include <optional>

#include "platform/query/exec/plan.h"

namespace query::exec {

class SharedInputReader {
 public:
  SharedInputReader(ExecutionPlanRef input, TaskContextRef context)
      : input_(std::move(input)), context_(std::move(context)) {}

  Result<std::optional<RecordBatch>> next();

 private:
  ExecutionPlanRef input_;
  TaskContextRef context_;
  std::mutex mu_;  // guards the fields below; held while pulling from the input
  int next_partition_ = 0;
  SendableRecordBatchStream current_;
};

}  // namespace query::exec
