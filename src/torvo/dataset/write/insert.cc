#include "torvo/dataset/write/insert.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "torvo/core/schema_compare.h"
#include "torvo/core/system_columns.h"

namespace torvo {
namespace {

using encoding::TorvoFileVersion;

// The engine's own session sizes: a write that names no session opens the table with these.
std::shared_ptr<Session> session_of(const WriteParams& params) {
  return params.session ? params.session : Session::make_default();
}

Result<void> check_append_schema(const Schema& data, const Dataset& dataset) {
  SchemaMatchOptions options;
  options.check_metadata = false;
  options.check_dictionaries = dataset.manifest().data_format.version == "0.1";
  options.check_field_ids = false;
  options.nullability = NullabilityRule::kIgnore;
  options.allow_any_order = true;
  options.allow_missing_fields = false;
  options.allow_missing_nullable = true;
  return check_compatible(data, dataset.manifest().schema, options);
}

}  // namespace

Result<void> validate_insert(InsertContext& context, const Schema& data_schema) {
  const Dataset* dataset = context.dataset();
  WriteParams& params = context.params;
  switch (params.mode) {
    case WriteMode::kCreate:
      if (dataset != nullptr) return fail(TorvoError::dataset_already_exists(dataset->uri()));
      break;
    case WriteMode::kAppend:
      if (dataset != nullptr) {
        params.enable_stable_row_ids = dataset->manifest().uses_stable_row_ids();
        TRY(check_append_schema(data_schema, *dataset));
      } else {
        params.mode = WriteMode::kCreate;
      }
      break;
    case WriteMode::kOverwrite:
      if (dataset == nullptr) params.mode = WriteMode::kCreate;
      break;
  }
  static constexpr std::array<std::string_view, 3> kReserved = {kRowIdColumn, kRowAddrColumn,
                                                                kRowOffsetColumn};
  for (const Field& field : data_schema.fields) {
    if (std::find(kReserved.begin(), kReserved.end(), field.name) != kReserved.end()) {
      return fail(TorvoError::invalid_input(fmt::format(
          "The column {} is a reserved name and cannot be used in a Torvo dataset", field.name)));
    }
  }
  if (dataset != nullptr) TRY(table::check_writer_flags(dataset->manifest()));
  return {};
}

Result<std::optional<std::vector<TargetBase>>> resolve_target_bases(
    WriteParams& params, const std::map<uint32_t, table::BasePath>* existing_bases) {
  if (params.initial_bases && params.mode != WriteMode::kCreate) {
    return fail(TorvoError::invalid_input(fmt::format(
        "Cannot register new bases in {} mode. Only CREATE mode can register new bases.",
        write_mode_name(params.mode))));
  }
  if (params.target_base_names_or_paths && params.target_bases) {
    return fail(TorvoError::invalid_input(
        "Cannot specify both target_base_names_or_paths and target_bases. Use one or the "
        "other."));
  }
  std::map<uint32_t, table::BasePath> bases;
  if (existing_bases) bases = *existing_bases;
  if (params.initial_bases) {
    uint32_t next_id = bases.empty() ? 1 : bases.rbegin()->first + 1;
    for (table::BasePath& base : *params.initial_bases) {
      if (base.id == 0) base.id = next_id++;
      bases[base.id] = base;
    }
  }
  std::vector<uint32_t> ids;
  if (params.target_base_names_or_paths) {
    for (const std::string& reference : *params.target_base_names_or_paths) {
      auto found = std::find_if(bases.begin(), bases.end(), [&](const auto& entry) {
        const table::BasePath& base = entry.second;
        return (base.name && *base.name == reference) || base.path == reference;
      });
      if (found == bases.end()) {
        return fail(TorvoError::invalid_input(
            fmt::format("Base reference '{}' not found in available bases", reference)));
      }
      ids.push_back(found->first);
    }
  } else if (params.target_bases) {
    ids = *params.target_bases;
  } else {
    return std::optional<std::vector<TargetBase>>();
  }
  // An empty list would leave the files nowhere to go.
  if (ids.empty()) return fail(TorvoError::invalid_input("the list of target bases is empty"));

  std::shared_ptr<io::ObjectStoreRegistry> registry = params.store_registry();
  const io::ObjectStoreParams store_params = params.store_params.value_or(io::ObjectStoreParams{});
  std::vector<TargetBase> out;
  for (uint32_t id : ids) {
    auto it = bases.find(id);
    if (it == bases.end()) {
      return fail(TorvoError::invalid_input(
          fmt::format("Target base ID {} not found in available bases", id)));
    }
    TRY_ASSIGN(auto opened, io::from_uri_and_params(*registry, it->second.path, store_params));
    out.push_back(TargetBase{std::move(opened.second), std::move(opened.first), id,
                             it->second.is_dataset_root});
  }
  return std::optional<std::vector<TargetBase>>(std::move(out));
}

std::string format_cleanup_duration(std::chrono::nanoseconds duration) {
  struct Unit {
    uint64_t nanos;
    const char* name;
    bool plural;
  };
  static constexpr uint64_t kSecond = 1'000'000'000;
  static constexpr std::array<Unit, 9> kUnits = {{
      {31'557'600 * kSecond, "year", true},
      {2'630'016 * kSecond, "month", true},
      {86'400 * kSecond, "day", true},
      {3'600 * kSecond, "h", false},
      {60 * kSecond, "m", false},
      {kSecond, "s", false},
      {1'000'000, "ms", false},
      {1'000, "us", false},
      {1, "ns", false},
  }};
  auto left = static_cast<uint64_t>(duration.count());
  if (left == 0) return "0s";
  std::string out;
  for (const Unit& unit : kUnits) {
    uint64_t n = left / unit.nanos;
    left %= unit.nanos;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}{}", n, unit.name, unit.plural && n > 1 ? "s" : "");
  }
  return out;
}

Result<table::Transaction> build_insert_transaction(const InsertContext& context,
                                                    Schema written_schema,
                                                    std::vector<table::Fragment> fragments) {
  const WriteParams& params = context.params;
  const Dataset* dataset = context.dataset();
  table::Operation operation;
  switch (params.mode) {
    case WriteMode::kAppend:
      operation = table::op::Append{std::move(fragments)};
      break;
    case WriteMode::kCreate:
    case WriteMode::kOverwrite: {
      table::op::Overwrite overwrite{std::move(fragments), std::move(written_schema), std::nullopt,
                                     params.initial_bases};
      if (params.mode == WriteMode::kCreate && params.auto_cleanup) {
        if (params.auto_cleanup->older_than.count() < 0) {
          return fail(TorvoError::invalid_input(
              "Source duration value is out of range for the target type"));
        }
        overwrite.config_upsert_values = std::map<std::string, std::string>{
            {"torvo.auto_cleanup.interval", std::to_string(params.auto_cleanup->interval)},
            {"torvo.auto_cleanup.older_than",
             format_cleanup_duration(params.auto_cleanup->older_than)},
        };
      }
      operation = std::move(overwrite);
      break;
    }
  }
  table::Transaction transaction =
      table::Transaction::create(dataset ? dataset->manifest().version : 0, std::move(operation));
  transaction.transaction_properties = params.transaction_properties;
  return transaction;
}

Result<InsertContext> InsertBuilder::open_destination() const {
  InsertContext context;
  context.params = params_ ? *params_ : WriteParams{};
  const WriteParams& params = context.params;
  context.destination = destination_;
  if (const auto* dataset = std::get_if<std::shared_ptr<Dataset>>(&destination_)) {
    context.object_store = (*dataset)->store();
    context.base_path = (*dataset)->base();
    context.commit_handler = (*dataset)->commit_handler();
  } else {
    const std::string& uri = std::get<std::string>(destination_);
    std::shared_ptr<Session> session = session_of(params);
    TRY_ASSIGN(auto opened,
               io::from_uri_and_params(*session->registry(), uri,
                                       params.store_params.value_or(io::ObjectStoreParams{})));
    context.object_store = opened.first;
    context.base_path = opened.second;
    context.commit_handler = params.commit_handler
                                 ? params.commit_handler
                                 : table::commit_handler_for_scheme(opened.first->scheme);
    OpenOptions options;
    options.session = session;
    options.store_params = params.store_params;
    auto existing = Dataset::open_in(opened.first, opened.second, uri, std::move(options));
    if (existing) {
      context.destination = std::move(*existing);
    } else if (existing.error().kind() != TorvoErrorKind::kDatasetNotFound &&
               existing.error().kind() != TorvoErrorKind::kNotFound) {
      return fail(std::move(existing).error());
    }
  }
  if (const Dataset* dataset = context.dataset()) {
    TRY_ASSIGN(TorvoFileVersion stored,
               encoding::parse_file_version(dataset->manifest().data_format.version));
    context.storage_version = params.mode == WriteMode::kOverwrite
                                  ? params.data_storage_version.value_or(stored)
                                  : stored;
  } else {
    context.storage_version = params.data_storage_version.value_or(TorvoFileVersion::kV2_0);
  }
  return context;
}

Result<UncommittedInsert> InsertBuilder::execute_uncommitted(
    query::exec::SendableRecordBatchStream data, Schema schema) const {
  TRY_ASSIGN(InsertContext context, open_destination());
  TRY(validate_insert(context, schema));
  const Dataset* dataset = context.dataset();
  TRY_ASSIGN(
      auto targets,
      resolve_target_bases(context.params, dataset ? &dataset->manifest().base_paths : nullptr));
  std::optional<ExistingDataset> existing;
  if (dataset) {
    existing = ExistingDataset{dataset->manifest().schema, dataset->manifest().data_format.version,
                               dataset->manifest().base_paths};
  }
  TRY_ASSIGN(WrittenFragments written,
             write_fragments_internal(existing ? &*existing : nullptr, context.object_store,
                                      context.base_path, std::move(schema), std::move(data),
                                      context.params, std::move(targets)));
  TRY_ASSIGN(
      table::Transaction transaction,
      build_insert_transaction(context, std::move(written.schema), std::move(written.fragments)));
  return UncommittedInsert{std::move(transaction), std::move(context)};
}

}  // namespace torvo
