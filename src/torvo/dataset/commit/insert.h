// Inserting record batches into a table: the checks made before any data is written, the
// transaction made of the written fragments, and the whole insert.
//
//   InsertParams params;                         // mode Create, cleanup every 20 versions
//   params.write.mode = WriteMode::kAppend;
//   TRY_ASSIGN(auto ds, insert_batches("memory:///t", nullptr, schema, batches, params));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/commit/commit_settings.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/write_params.h"
#include "torvo/table/transaction.h"

namespace torvo::commit {

struct InsertParams {
  WriteParams write;
  bool enable_stable_row_ids = false;
  std::optional<AutoCleanupParams> auto_cleanup = AutoCleanupParams{};
  std::shared_ptr<const std::map<std::string, std::string>> transaction_properties;
  CommitOptions commit_options;
};

// Settles the mode against the destination (`dataset` null: a location without a table) and
// refuses data the table cannot take. May change the mode and the stable-row-id setting.
Result<void> check_write(InsertParams& params, const Dataset* dataset, const Schema& schema);

// The transaction committing `fragments`: an append, or an overwrite for Create/Overwrite
// (a new table's carries its cleanup settings).
Result<table::Transaction> insert_transaction(const InsertParams& params, const Dataset* dataset,
                                              const Schema& schema,
                                              std::vector<table::Fragment> fragments);

// What an uncommitted insert wrote and the transaction that would make it visible.
struct UncommittedInsert {
  table::Transaction transaction;
  InsertParams params;                     // as settled by the checks
  std::shared_ptr<const Dataset> dataset;  // null: the insert creates the table
  std::shared_ptr<io::ObjectStore> store;
  io::ObjectPath base;
  encoding::TorvoFileVersion data_storage_version;
};

// Checks and writes the batches as new fragments without committing them. `dataset` null:
// `uri` is the destination (a table there is opened first). The batches are handed to the
// writer, so a caller that moves them in holds none of their memory while they are written.
Result<UncommittedInsert> write_uncommitted(const std::string& uri,
                                            std::shared_ptr<const Dataset> dataset,
                                            std::vector<arrow::RecordBatch> batches,
                                            InsertParams params,
                                            std::shared_ptr<Session> session = nullptr);

// Checks, writes the batches as new fragments and commits them. `dataset` null: `uri` is the
// destination (a table there is opened first).
Result<std::shared_ptr<Dataset>> insert_batches(const std::string& uri,
                                                std::shared_ptr<const Dataset> dataset,
                                                const std::vector<arrow::RecordBatch>& batches,
                                                InsertParams params,
                                                std::shared_ptr<Session> session = nullptr);

}  // namespace torvo::commit
