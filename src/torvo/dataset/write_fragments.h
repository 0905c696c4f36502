// Turning a stream of record batches into new, uncommitted fragments: one data file per
// fragment, a new file begun whenever the open one reaches max_rows_per_file rows or
// max_bytes_per_file bytes.
//
//   WriteParams params;
//   TRY_ASSIGN(WrittenFragments out,
//              write_fragments_internal(nullptr, store, base_dir, schema, std::move(stream),
//                                       params, std::nullopt));
//   out.fragments (ids 0: the commit assigns them), out.schema (the schema of every file)
//
// Nothing is committed. On failure the files already finished stay in the store, unreferenced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/exec/stream.h"
#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/write_params.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/table/fragment.h"

namespace torvo {

// What a write reads of the dataset it writes into.
struct ExistingDataset {
  Schema schema;                     // the manifest's schema
  std::string data_storage_version;  // the manifest's data-file version text ("2.0", ...)
  std::map<uint32_t, table::BasePath> base_paths;
};

struct WrittenFragments {
  std::vector<table::Fragment> fragments;  // in the order their files were opened
  Schema schema;                           // the schema every file was written with
};

// `dataset` is null when the write creates a table. `schema` is the engine schema of `data`.
// With a dataset in Create or Append mode, the input must match the dataset's schema (any
// field order; missing fields only when nullable) and is written with the dataset's field ids
// and data-file version.
Result<WrittenFragments> write_fragments_internal(
    const ExistingDataset* dataset, std::shared_ptr<io::ObjectStore> object_store,
    const io::ObjectPath& base_dir, Schema schema, query::exec::SendableRecordBatchStream data,
    WriteParams params, std::optional<std::vector<TargetBase>> target_bases);

// A stream whose Arrow JSON text columns ("arrow.json") are stored as binary JSON
// ("torvo.json" LargeBinary); a stream without such columns is returned as it is.
query::exec::SendableRecordBatchStream convert_json_stream(
    query::exec::SendableRecordBatchStream stream);

}  // namespace torvo
