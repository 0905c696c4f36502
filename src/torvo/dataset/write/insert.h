// Writing the batches of one source into a table and committing them as its next version:
// creating the table, appending to it or overwriting it.
//
//   WriteParams params;
//   params.mode = WriteMode::kAppend;               // a missing table is created
//   TRY_ASSIGN(auto ds, InsertBuilder("memory:///t").with_params(params)
//                           .insert_reader(std::move(reader)));
//   TRY_ASSIGN(auto ds2, InsertBuilder(ds).insert_stream(std::move(stream), schema));
//
// Everything is checked before a data file is written; a failure after that leaves the written
// files unreferenced and commits nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/write_fragments.h"
#include "torvo/dataset/write_params.h"
#include "torvo/encoding/version.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/commit.h"
#include "torvo/table/proto/table.pb.h"
#include "torvo/table/transaction.h"

namespace torvo {

// An open table, or the location of one that may not exist yet.
using InsertDestination = std::variant<std::shared_ptr<Dataset>, std::string>;

// The resolved state of one insert.
struct InsertContext {
  // A copy of the caller's parameters; the checks may change `mode`, `enable_stable_row_ids`
  // and the ids of `initial_bases`.
  WriteParams params;
  InsertDestination destination;  // a Dataset whenever the table exists
  std::shared_ptr<io::ObjectStore> object_store;
  io::ObjectPath base_path;
  std::shared_ptr<const table::CommitHandler> commit_handler;
  // The session's registry opened the store; the new version is opened through it too.
  std::shared_ptr<Session> session;
  encoding::TorvoFileVersion storage_version = encoding::TorvoFileVersion::kV2_0;

  const Dataset* dataset() const {
    const auto* ds = std::get_if<std::shared_ptr<Dataset>>(&destination);
    return ds ? ds->get() : nullptr;
  }
};

// The checks of an insert on its context: settles the mode against the table and, on an
// append, takes the table's stable-row-id setting.
Result<void> validate_insert(InsertContext& context, const Schema& data_schema);

// An insert whose data files are written but not committed, and what its commit needs.
struct UncommittedInsert {
  table::Transaction transaction;
  InsertContext context;
};

class InsertBuilder {
 public:
  explicit InsertBuilder(std::shared_ptr<Dataset> dataset) : destination_(std::move(dataset)) {}
  explicit InsertBuilder(std::string uri) : destination_(std::move(uri)) {}

  // The parameters stay the caller's: the builder keeps a reference and the insert a copy.
  InsertBuilder& with_params(const WriteParams& params) {
    params_ = &params;
    return *this;
  }

  Result<InsertContext> open_destination() const;
  Result<std::shared_ptr<Dataset>> insert_reader(
      std::unique_ptr<arrow::RecordBatchReader> reader) const;
  Result<std::shared_ptr<Dataset>> insert_stream(query::exec::SendableRecordBatchStream data,
                                                 Schema schema) const;
  // Checks, resolves the target bases and writes the data files; commits nothing.
  Result<UncommittedInsert> execute_uncommitted(query::exec::SendableRecordBatchStream data,
                                                Schema schema) const;
  static Result<std::shared_ptr<Dataset>> commit_insert(InsertContext context,
                                                        table::Transaction transaction);

 private:
  InsertDestination destination_;
  const WriteParams* params_ = nullptr;
};

}  // namespace torvo
