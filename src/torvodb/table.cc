#include "torvodb/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "torvo/dataset/write/insert.h"
#include "torvo/sql/input_stream.h"

namespace torvodb {

namespace {

std::string join_id(const std::vector<std::string>& namespace_path, const std::string& name) {
  std::string id;
  for (const auto& part : namespace_path) id += part + "$";
  return id + name;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += fmt::format("{}{:?}", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace

std::string interval_seconds_text(std::chrono::nanoseconds interval) {
  auto ns = interval.count();
  std::string text = std::to_string(ns / 1'000'000'000);
  if (auto frac = ns % 1'000'000'000; frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text;
}

std::map<std::string, std::string> manifest_summary(const torvo::table::Manifest& manifest) {
  uint64_t data_files = 0, files_size = 0, deletion_files = 0, file_rows = 0, deleted_rows = 0;
  for (const auto& fragment : *manifest.fragments) {
    data_files += fragment.files.size();
    for (const auto& file : fragment.files) files_size += file.file_size();
    file_rows += fragment.physical_rows.value_or(0);
    if (fragment.deletion_file) {
      ++deletion_files;
      deleted_rows += fragment.deletion_file->num_deleted_rows.value_or(0);
    }
  }
  return {
      {"total_fragments", std::to_string(manifest.fragments->size())},
      {"total_data_files", std::to_string(data_files)},
      {"total_files_size", std::to_string(files_size)},
      {"total_deletion_files", std::to_string(deletion_files)},
      {"total_data_file_rows", std::to_string(file_rows)},
      {"total_deletion_file_rows", std::to_string(deleted_rows)},
      {"total_rows", std::to_string(file_rows >= deleted_rows ? file_rows - deleted_rows : 0)},
  };
}

NativeTable::NativeTable(std::string name, std::vector<std::string> namespace_path, std::string uri,
                         DatasetConsistencyWrapper dataset,
                         std::optional<std::chrono::nanoseconds> read_consistency_interval)
    : name_(std::move(name)),
      namespace_(std::move(namespace_path)),
      id_(join_id(namespace_, name_)),
      uri_(std::move(uri)),
      dataset_(std::move(dataset)),
      read_consistency_interval_(read_consistency_interval) {}

Result<std::shared_ptr<NativeTable>> NativeTable::open(
    const std::string& uri, const std::string& name, std::vector<std::string> namespace_path,
    torvo::OpenOptions options, std::optional<std::chrono::nanoseconds> interval) {
  auto dataset = torvo::Dataset::open(uri, std::move(options));
  if (!dataset) {
    if (dataset.error().kind() == torvo::TorvoErrorKind::kDatasetNotFound) {
      return fail(Error::table_not_found(name, torvo::box_error(dataset.error())));
    }
    return fail(from_torvo(dataset.error()));
  }
  return std::make_shared<NativeTable>(name, std::move(namespace_path), uri,
                                       DatasetConsistencyWrapper(std::move(*dataset), interval),
                                       interval);
}

Result<std::shared_ptr<NativeTable>> NativeTable::create(
    const std::string& uri, const std::string& name, std::vector<std::string> namespace_path,
    const RecordBatchSource& data, torvo::WriteParams params,
    std::optional<std::chrono::nanoseconds> interval) {
  auto prepared = torvo::sql::prepare_input_stream(data.scan());
  if (!prepared) return fail(from_torvo(prepared.error()));
  auto dataset = torvo::InsertBuilder(uri).with_params(params).insert_stream(
      std::move(prepared->stream), std::move(prepared->schema));
  if (!dataset) {
    if (dataset.error().kind() == torvo::TorvoErrorKind::kDatasetAlreadyExists) {
      return fail(Error::table_already_exists(name));
    }
    return fail(from_torvo(dataset.error()));
  }
  return std::make_shared<NativeTable>(name, std::move(namespace_path), uri,
                                       DatasetConsistencyWrapper(std::move(*dataset), interval),
                                       interval);
}

std::string NativeTable::to_string() const {
  return fmt::format("NativeTable({}, uri={}, read_consistency_interval={})", name_, uri_,
                     read_consistency_interval_
                         ? interval_seconds_text(*read_consistency_interval_) + "s"
                         : std::string("None"));
}

std::string NativeTable::debug_string() const {
  return fmt::format(
      "NativeTable {{ name: {:?}, namespace: {}, id: {:?}, uri: {:?}, "
      "read_consistency_interval: {}, namespace_client: None, server_side_query_enabled: false }}",
      name_, quoted_list(namespace_), id_, uri_,
      read_consistency_interval_
          ? fmt::format("Some({}s)", interval_seconds_text(*read_consistency_interval_))
          : std::string("None"));
}

Result<arrow::Schema> NativeTable::schema() const {
  TRY_ASSIGN(auto ds, dataset_.get());
  auto schema = ds->manifest().schema.to_arrow();
  if (!schema) return fail(from_torvo(schema.error()));
  return std::move(*schema);
}

Result<TableDefinition> NativeTable::table_definition() const {
  TRY_ASSIGN(auto schema, this->schema());
  return TableDefinition::from_schema(std::move(schema));
}

Result<uint64_t> NativeTable::count_rows() const {
  TRY_ASSIGN(auto ds, dataset_.get());
  auto rows = ds->count_rows();
  if (!rows) return fail(from_torvo(rows.error()));
  return *rows;
}

Result<uint64_t> NativeTable::version() const {
  TRY_ASSIGN(auto ds, dataset_.get());
  return ds->version();
}

Result<std::vector<TableVersion>> NativeTable::list_versions() const {
  TRY_ASSIGN(auto ds, dataset_.get());
  auto locations = ds->versions();
  if (!locations) return fail(from_torvo(locations.error()));
  std::vector<TableVersion> versions;
  for (const auto& location : *locations) {
    auto manifest =
        torvo::Dataset::load_manifest(*ds->store(), location, ds->uri(), *ds->session());
    if (!manifest) return fail(from_torvo(manifest.error()));
    TableVersion v;
    v.version = (*manifest)->version;
    v.timestamp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(static_cast<int64_t>((*manifest)->timestamp_nanos))));
    v.metadata = manifest_summary(**manifest);
    versions.push_back(std::move(v));
  }
  std::sort(versions.begin(), versions.end(),
            [](const TableVersion& a, const TableVersion& b) { return a.version < b.version; });
  return versions;
}

Result<void> NativeTable::pin_to(const CheckoutRef& ref) const {
  auto [held, pinned] = dataset_.snapshot();
  if (ref.version && pinned == ref.version) return {};
  auto checked_out =
      ref.version ? held->checkout_version(*ref.version) : held->checkout_tag(ref.tag.value_or(""));
  if (!checked_out) return fail(from_torvo(checked_out.error()));
  dataset_.publish_pin(std::move(*checked_out));
  return {};
}

Result<void> NativeTable::unpin() const {
  auto [held, pinned] = dataset_.snapshot();
  if (!pinned) return {};
  auto latest = held->checkout_latest();
  if (!latest) return fail(from_torvo(latest.error()));
  dataset_.publish_unpin(std::move(*latest));
  return {};
}

Result<void> NativeTable::resync() const {
  auto [held, pinned] = dataset_.snapshot();
  if (pinned) {
    if (held->version() == *pinned) return {};
    auto checked_out = held->checkout_version(*pinned);
    if (!checked_out) return fail(from_torvo(checked_out.error()));
    dataset_.publish_if_pinned_at(*pinned, std::move(*checked_out));
    return {};
  }
  TRY(dataset_.reload());
  dataset_.invalidate_cache();
  return {};
}

Result<void> NativeTable::checkout(uint64_t version) const {
  return pin_to(CheckoutRef{version, std::nullopt});
}

Result<void> NativeTable::checkout_tag(const std::string& tag) const {
  return pin_to(CheckoutRef{std::nullopt, tag});
}

Result<void> NativeTable::checkout_latest() const {
  TRY(unpin());
  return resync();
}

std::optional<std::map<std::string, std::string>> NativeTable::initial_storage_options() const {
  auto ds = dataset_.get();
  if (!ds || !(*ds)->store_params() || !(*ds)->store_params()->storage_options_accessor) {
    return std::nullopt;
  }
  return (*ds)->store_params()->storage_options_accessor->initial_options();
}

Result<std::optional<std::map<std::string, std::string>>> NativeTable::latest_storage_options()
    const {
  TRY_ASSIGN(auto ds, dataset_.get());
  if (!ds->store_params() || !ds->store_params()->storage_options_accessor) {
    return std::optional<std::map<std::string, std::string>>();
  }
  auto options = ds->store_params()->storage_options_accessor->get_options();
  if (!options) return fail(from_torvo(options.error()));
  return std::optional<std::map<std::string, std::string>>(std::move(*options));
}

Result<void> NativeTable::ensure_mutable() const {
  if (dataset_.pinned_version()) {
    return fail(
        Error::invalid_input("table cannot be modified when a specific version is checked out"));
  }
  return {};
}

Result<void> NativeTable::prewarm_data(const std::vector<std::string>&) const {
  return fail(Error::not_supported("prewarm_data is currently only supported on remote tables."));
}

}  // namespace torvodb
