#include "torvo/dataset/write_fragments.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/base/caller_code.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/core/schema_compare.h"
#include "torvo/dataset/blob_write.h"
#include "torvo/dataset/fragment_writer.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/rechunk.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;
using query::exec::RecordBatch;

bool has_arrow_json_field(const arrow::Schema& schema) {
  return std::any_of(schema.fields().begin(), schema.fields().end(),
                     [](const arrow::Field& f) { return arrow_ext::is_arrow_json_field(f); });
}

struct VersionAndSchema {
  TorvoFileVersion version;
  Schema write_schema;
};

Result<VersionAndSchema> choose_version_and_schema(const ExistingDataset* dataset, Schema input,
                                                   const WriteParams& params) {
  if (dataset == nullptr) {
    return VersionAndSchema{params.data_storage_version.value_or(TorvoFileVersion::kV2_0),
                            std::move(input)};
  }
  TRY_ASSIGN(TorvoFileVersion existing,
             encoding::parse_file_version(dataset->data_storage_version));
  if (params.mode == WriteMode::kOverwrite) {
    return VersionAndSchema{params.data_storage_version.value_or(existing), std::move(input)};
  }
  // Create or Append into a table that exists: its schema and its version win.
  SchemaMatchOptions options;
  options.check_metadata = false;
  options.check_dictionaries = existing == TorvoFileVersion::kLegacy;
  options.check_field_ids = false;
  options.nullability = NullabilityRule::kIgnore;
  options.allow_any_order = true;
  options.allow_missing_fields = false;
  options.allow_missing_nullable = true;
  TRY(check_compatible(input, dataset->schema, options));
  // The types were compared just above, so the projection is never left to pick between two
  // types; it only lays the table's fields (and their ids) over the input's order and subset.
  TRY_ASSIGN(Schema projected, dataset->schema.project_by_schema(input, /*ignore_missing=*/false,
                                                                 /*error_on_type_mismatch=*/false));
  return VersionAndSchema{existing, std::move(projected)};
}

Result<void> check_blob_columns(const Schema& schema, TorvoFileVersion version) {
  for (const auto& field : schema.fields) {
    if (version < TorvoFileVersion::kV2_2) {
      if (field.is_blob_v2()) {
        return fail(TorvoError::invalid_input(fmt::format(
            "Blob v2 requires file version >= 2.2 (got {})", encoding::variant_name(version))));
      }
    } else if (field.metadata.contains(std::string(kBlobMetaKey))) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Legacy blob columns (field metadata key \"{}\") are not supported for file version "
          ">= 2.2. Use the blob v2 extension type (ARROW:extension:name = \"{}\") and the new "
          "blob APIs (e.g. torvo::blob::blob_field / torvo::blob::BlobArrayBuilder).",
          kBlobMetaKey, kBlobV2ExtensionName)));
    }
  }
  return {};
}

}  // namespace

query::exec::SendableRecordBatchStream convert_json_stream(
    query::exec::SendableRecordBatchStream stream) {
  const arrow::SchemaRef& in = stream->schema();
  if (!has_arrow_json_field(*in)) return stream;
  std::vector<arrow::Field> fields;
  fields.reserve(in->fields().size());
  for (const auto& f : in->fields()) fields.push_back(arrow_ext::encode_json_field(f));
  auto schema = arrow::Schema::make(std::move(fields), in->metadata());
  auto next = [source = std::shared_ptr<query::exec::RecordBatchStream>(
                   std::move(stream))]() -> query::Result<std::optional<RecordBatch>> {
    TRY_ASSIGN(std::optional<RecordBatch> batch, source->next());
    if (!batch) return batch;
    TRY_ASSIGN(RecordBatch converted, arrow_ext::encode_json_columns(*batch));
    return converted;
  };
  return std::make_unique<query::exec::FunctionStream>(std::move(schema), std::move(next));
}

Result<WrittenFragments> write_fragments_internal(
    const ExistingDataset* dataset, std::shared_ptr<io::ObjectStore> object_store,
    const io::ObjectPath& base_dir, Schema schema, query::exec::SendableRecordBatchStream data,
    WriteParams params, std::optional<std::vector<TargetBase>> target_bases) {
  // The row limit is compared in 32 bits (a file records its row count as such); 0 would
  // divide the stream by nothing.
  if (params.max_rows_per_file == 0 || params.max_rows_per_file > UINT32_MAX) {
    return fail(TorvoError::invalid_input(fmt::format(
        "max_rows_per_file must be between 1 and 4294967295, got {}", params.max_rows_per_file)));
  }
  // Refused before any byte: the writer picks a base per file from the list, and an empty one
  // would leave the files nowhere to go (the write parameters refuse it alike).
  if (target_bases && target_bases->empty()) {
    return fail(TorvoError::invalid_input("the list of target bases is empty"));
  }

  if (has_arrow_json_field(*data->schema())) {
    data = convert_json_stream(std::move(data));
    TRY_ASSIGN(schema, Schema::try_from_arrow(*data->schema()));
  }
  params.max_rows_per_group = std::min(params.max_rows_per_group, params.max_rows_per_file);

  TRY_ASSIGN(VersionAndSchema chosen,
             choose_version_and_schema(dataset, std::move(schema), params));
  const TorvoFileVersion version = chosen.version;
  TRY(check_blob_columns(chosen.write_schema, version));

  // Legacy files are cut at the row limit too, and their writer gathers the rows into groups of
  // max_rows_per_group: cutting the stream into whole groups first would let a file outgrow
  // max_rows_per_file whenever the group size does not divide it.
  auto cut = sql::split_stream_at_row_boundaries(std::move(data), params.max_rows_per_file);
  FragmentWriterFactory factory(std::move(object_store), base_dir, chosen.write_schema, version,
                                std::move(target_bases));
  factory.legacy_rows_per_group = params.max_rows_per_group;
  factory.blobs.allow_outside_bases = params.allow_external_blob_outside_bases;
  factory.retain_input_arrays = params.retain_input_arrays;
  if (version >= TorvoFileVersion::kV2_2 &&
      std::ranges::any_of(chosen.write_schema.fields,
                          [](const Field& f) { return f.is_blob_v2(); })) {
    // The table's bases, else the ones this write registers: only a create registers bases,
    // and a create has no table of its own yet.
    std::vector<table::BasePath> bases;
    if (dataset != nullptr) {
      for (const auto& [id, base] : dataset->base_paths) bases.push_back(base);
    } else if (params.initial_bases) {
      bases = *params.initial_bases;
    }
    TRY_ASSIGN(factory.blobs.setup,
               make_blob_write_setup(params.store_registry(),
                                     params.store_params.value_or(io::ObjectStoreParams{}), bases));
  }
  // A caller that cleared the reporter gets none rather than a crash.
  std::shared_ptr<FragmentWriteProgress> reporter =
      params.progress ? params.progress : std::make_shared<NoopFragmentWriteProgress>();
  // The caller's reporter may throw: that ends the write as an error from it does.
  const auto report = [&reporter](auto call) -> Result<void> {
    return base::call_caller([&] { return call(*reporter); },
                             [](const std::string& what) {
                               return fail(TorvoError::execution(fmt::format(
                                   "The write progress reporter threw an exception: {}", what)));
                             });
  };
  const auto max_rows = static_cast<uint32_t>(params.max_rows_per_file);

  std::vector<table::Fragment> fragments;
  std::unique_ptr<FragmentFileWriter> writer;
  uint32_t rows_in_file = 0;

  auto record = [&fragments](FinishedDataFile done) {
    table::Fragment& fragment = fragments.back();
    fragment.physical_rows = done.num_rows;
    fragment.files.push_back(std::move(done.data_file));
  };

  while (true) {
    auto item = cut->next();
    if (!item) return fail(sql::from_query_error(item.error()));
    if (!item->has_value()) break;
    RecordBatch batch = std::move(**item);

    if (!writer) {
      TRY_ASSIGN(NextFragmentWriter next, factory.new_writer());
      TRY(report([&](FragmentWriteProgress& p) { return p.on_fragment_started(next.fragment); }));
      writer = std::move(next.writer);
      fragments.push_back(std::move(next.fragment));
      rows_in_file = 0;
    }
    TRY(writer->write_batches(std::span<const RecordBatch>(&batch, 1)));
    rows_in_file += static_cast<uint32_t>(batch.num_rows());
    batch = RecordBatch();  // the file holds what it needs; release the input

    if (rows_in_file < max_rows) {
      TRY_ASSIGN(uint64_t bytes, writer->position());
      if (bytes < params.max_bytes_per_file) continue;
    }
    // Closed on a limit, so announced as finished, even when the write that reached the row
    // limit was the input's last: the close happens before the end of the input is seen.
    auto closing = std::move(writer);
    TRY_ASSIGN(FinishedDataFile done, closing->finish());
    closing.reset();
    TRY(report([&](FragmentWriteProgress& p) { return p.on_fragment_finished(fragments.back()); }));
    record(std::move(done));
    rows_in_file = 0;
  }

  if (writer) {
    TRY_ASSIGN(FinishedDataFile done, writer->finish());
    writer.reset();
    record(std::move(done));
  }
  return WrittenFragments{std::move(fragments), std::move(chosen.write_schema)};
}

}  // namespace torvo
