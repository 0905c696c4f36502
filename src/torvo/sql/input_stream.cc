#include "torvo/sql/input_stream.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/runtime/fork.h"
#include "torvo/sql/query_error.h"

namespace torvo::sql {

query::Result<std::optional<arrow::RecordBatch>> PeekedBatchStream::next() {
  if (first_) {
    auto batch = std::move(first_);
    first_.reset();
    return batch;
  }
  return rest_->next();
}

std::pair<int64_t, std::optional<int64_t>> PeekedBatchStream::size_hint() const {
  auto [low, high] = rest_->size_hint();
  if (!first_) return {low, high};
  // The held batch counts once more: the lower bound stops at the largest count, and an upper
  // bound that would pass it is no bound at all.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::optional<int64_t> upper;
  if (high && *high < kMax) upper = *high + 1;
  return {low == kMax ? kMax : low + 1, upper};
}

namespace {

// The engine schemas of the arrow schemas converted lately. A writer sends the same few schemas
// again and again, and converting one (with its checks) gives the same schema every time; only
// successful conversions are kept, so a bad schema fails as it always did.
Result<Schema> converted_schema(const arrow::SchemaRef& arrow_schema) {
  constexpr std::size_t kKept = 16;
  static std::mutex mu;
  static std::vector<std::pair<arrow::SchemaRef, Schema>> kept;  // guarded by mu, oldest first
  // A child forked while another thread changed the list starts with none.
  static runtime::ForkRenewal renewal([] {
    if (!runtime::free_at_fork(mu)) new (&kept) std::vector<std::pair<arrow::SchemaRef, Schema>>;
  });
  {
    std::lock_guard lock(mu);
    for (const auto& [from, to] : kept)
      if (from == arrow_schema || *from == *arrow_schema) return to;
  }
  TRY_ASSIGN(auto schema, Schema::try_from_arrow(*arrow_schema));
  std::lock_guard lock(mu);
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.emplace_back(arrow_schema, schema);
  return schema;
}

struct FirstRead {
  Schema schema;
  std::optional<arrow::RecordBatch> first;
};

Result<FirstRead> read_first(query::exec::RecordBatchStream& stream) {
  FirstRead out;
  TRY_ASSIGN(out.schema, converted_schema(stream.schema()));
  auto item = stream.next();
  if (!item) return fail(from_query_error(item.error()));
  out.first = std::move(*item);
  if (out.first) {
    for (auto& field : out.schema.fields) {
      auto column = out.first->column_by_name(field.name);
      if (!column) {
        return fail(TorvoError::schema(
            fmt::format("column '{}' does not exist in the record batch", field.name)));
      }
      TRY(field.load_dictionary(*column));
    }
  }
  return out;
}

}  // namespace

Result<PreparedInput> prepare_input_stream(query::exec::SendableRecordBatchStream input) {
  // The caller waits for the first batch either way, so it is read right here.
  // The conversion validated the schema; loading dictionaries changes no name or id.
  TRY_ASSIGN(auto read, read_first(*input));
  PreparedInput out;
  out.stream = std::make_unique<PeekedBatchStream>(std::move(read.first), std::move(input));
  out.schema = std::move(read.schema);
  return out;
}

}  // namespace torvo::sql
