/*
 * Turns record batches held in memory, and sources written by callers, into streams that report
 * failure as an item instead of a throw. The in-memory sources put their batches into a vector of
 * results that one stream type hands out in order, and that same type carries the lone error of a
 * scan that failed. A caller's source is wrapped once: its facts are read up front, and each later
 * scan wraps the stream it gives in a guard of its own. Both wrappers reach the caller's code
 * through base::call_caller, whose second argument turns a throw into a value.
 */
#include "torvodb/scannable.h"

#include <fmt/format.h>

#include "platform/base/caller_code.h"

namespace torvodb {

namespace {

// Streams report no size estimate.
class ListStream final : public query::exec::RecordBatchStream {
 public:
  ListStream(arrow::SchemaRef schema, std::vector<query::Result<arrow::RecordBatch>> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    // The position never passes the end, so calls after the last item keep returning nullopt.
    if (pos_ == items_.size()) return std::nullopt;
    // The position moves before the item is looked at, so an error is given once and the next call
    // goes on: a list of one error yields the error, then the end.
    auto& item = items_[pos_++];
    if (!item) return std::unexpected(item.error());
    // The batch is moved out of the list, so a stream can be read only once; a new scan builds a
    // new list.
    return std::optional<arrow::RecordBatch>(std::move(*item));
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<query::Result<arrow::RecordBatch>> items_;
  size_t pos_ = 0;
};

// A stream whose one item is `error`.
query::exec::SendableRecordBatchStream failed_stream(arrow::SchemaRef schema, Error error) {
  std::vector<query::Result<arrow::RecordBatch>> items;
  // Stream items carry the query engine's error type, so the database error is converted here;
  // from_query turns it back.
  items.emplace_back(std::unexpected(to_query_error(std::move(error))));
  return std::make_unique<ListStream>(std::move(schema), std::move(items));
}

Error source_threw(const std::string& what) {
  return Error::runtime(fmt::format("The data source threw an exception: {}", what));
}

// After a throw the caller's stream may be in any state: nothing more is pulled from it.
class GuardedStream final : public query::exec::RecordBatchStream {
 public:
  GuardedStream(arrow::SchemaRef schema, query::exec::SendableRecordBatchStream inner)
      : schema_(std::move(schema)), inner_(std::move(inner)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    // A null inner stream means an earlier call threw: that call gave the error, and this one ends
    // the stream.
    if (!inner_) return std::nullopt;
    // An error that the inner stream returns, not throws, passes through unchanged and leaves the
    // stream in place for further calls.
    return base::call_caller([&] { return inner_->next(); },
                             [&](const std::string& what) {
                               inner_ = nullptr;
                               return std::unexpected(to_query_error(source_threw(what)));
                             });
  }
  std::pair<int64_t, std::optional<int64_t>> size_hint() const override {
    // Once the stream is dropped exactly zero rows remain, so both bounds are 0.
    if (!inner_) return {0, 0};
    return base::call_caller([&] { return inner_->size_hint(); },
                             [](const std::string&) {
                               // At least 0 rows and no upper bound is true of any stream, so a
                               // failed estimate misleads nobody.
                               return std::pair<int64_t, std::optional<int64_t>>(0, std::nullopt);
                             });
  }

 private:
  arrow::SchemaRef schema_;
  query::exec::SendableRecordBatchStream inner_;  // null once it threw
};

// Answers schema, row count and rescannability from stored copies, so scan is the one method that
// runs the caller's code again.
class GuardedSource final : public RecordBatchSource {
 public:
  GuardedSource(std::shared_ptr<const RecordBatchSource> inner, arrow::SchemaRef schema,
                std::optional<uint64_t> rows, bool rescannable)
      : inner_(std::move(inner)),
        schema_(std::move(schema)),
        rows_(rows),
        rescannable_(rescannable) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::exec::SendableRecordBatchStream scan() const override {
    return base::call_caller(
        [&]() -> query::exec::SendableRecordBatchStream {
          auto inner = inner_->scan();
          // No stream is not taken as an empty input.
          if (inner == nullptr) {
            // A scan has no error result of its own, so the failure travels as the stream's first
            // item.
            return failed_stream(schema_, Error::runtime("The data source gave no stream"));
          }
          // The stream reports the schema recorded when the source was guarded, without asking the
          // inner stream for one.
          return std::make_unique<GuardedStream>(schema_, std::move(inner));
        },
        [&](const std::string& what) -> query::exec::SendableRecordBatchStream {
          return failed_stream(schema_, source_threw(what));
        });
  }
  std::optional<uint64_t> num_rows() const override { return rows_; }
  bool rescannable() const override { return rescannable_; }

 private:
  std::shared_ptr<const RecordBatchSource> inner_;
  arrow::SchemaRef schema_;
  std::optional<uint64_t> rows_;
  bool rescannable_;
};

}  // namespace

arrow::SchemaRef BatchListSource::schema() const {
  // The check comes first because front() on an empty vector is undefined.
  return batches_.empty() ? arrow::Schema::empty() : batches_.front().schema();
}

query::exec::SendableRecordBatchStream BatchListSource::scan() const {
  std::vector<query::Result<arrow::RecordBatch>> items;
  if (batches_.empty()) {
    items.emplace_back(std::unexpected(
        to_query_error(Error::invalid_input("Cannot scan an empty list of record batches"))));
  }
  // Batches are copied into the new list, leaving batches_ whole for the next scan. With no
  // batches the loop adds nothing and the error above stays the only item.
  for (const auto& batch : batches_) items.emplace_back(batch);
  return std::make_unique<ListStream>(schema(), std::move(items));
}

std::optional<uint64_t> BatchListSource::num_rows() const {
  // An empty list counts as a known 0, not as an unknown number.
  uint64_t rows = 0;
  for (const auto& batch : batches_) rows += static_cast<uint64_t>(batch.num_rows());
  return rows;
}

query::exec::SendableRecordBatchStream SingleBatchSource::scan() const {
  std::vector<query::Result<arrow::RecordBatch>> items;
  // A batch without rows is still one item here, unlike an empty list, which yields an error.
  items.emplace_back(batch_);
  return std::make_unique<ListStream>(batch_.schema(), std::move(items));
}

Result<std::shared_ptr<const RecordBatchSource>> guard_source(
    std::shared_ptr<const RecordBatchSource> source) {
  // Null comes back as a successful null, so callers must still test for it. A source already
  // guarded is returned as it is, which avoids a second layer and a second round of questions.
  if (source == nullptr || dynamic_cast<const GuardedSource*>(source.get()) != nullptr) {
    return source;
  }
  struct Facts {
    arrow::SchemaRef schema;
    std::optional<uint64_t> rows;
    bool rescannable;
  };
  TRY_ASSIGN(auto facts,
             base::call_caller(
                 [&]() -> Result<Facts> {
                   // The three questions share one guarded call, so a throw from whichever comes
                   // first fails the whole and no partial facts are kept.
                   return Facts{source->schema(), source->num_rows(), source->rescannable()};
                 },
                 [](const std::string& what) { return fail(source_threw(what)); }));
  if (facts.schema == nullptr) {
    return fail(Error::invalid_input("the data source has no schema"));
  }
  // The source is given up only here, after the lambda above has finished using it by reference.
  return std::make_shared<GuardedSource>(std::move(source), std::move(facts.schema), facts.rows,
                                         facts.rescannable);
}

}  // namespace torvodb
