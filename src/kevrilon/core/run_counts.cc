#include "kevrilon/core/run_counts.h"

#include <utility>

#include "kevrilon/core/store.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvodb/error.h"

namespace kevrilon {

namespace {

// What makes a fragment's rows what they are: its data files and its deletion file. The id is
// left out: the same files under another id hold the same rows.
std::string fragment_key(const torvo::table::Fragment& fragment) {
  std::string key;
  for (const torvo::table::DataFile& file : fragment.files) {
    key += file.path;
    key += '\n';
    if (file.base_id) key += std::to_string(*file.base_id);
    key += '\n';
  }
  if (const auto& deleted = fragment.deletion_file) {
    key += "deleted ";
    key += std::to_string(deleted->id) + ' ' + std::to_string(deleted->read_version) + ' ' +
           std::to_string(static_cast<int>(deleted->file_type)) + ' ' +
           (deleted->base_id ? std::to_string(*deleted->base_id) : std::string());
  }
  return key;
}

StoreError scan_error(const torvo::TorvoError& e) {
  return torvo_error(torvodb::from_torvo(e));
}

}  // namespace

StoreResult<std::optional<std::vector<std::shared_ptr<const RunCounts::Counts>>>>
RunCounts::per_fragment(const std::string& table,
                        const std::shared_ptr<const torvo::Dataset>& dataset, bool read_unknown) {
  const std::vector<torvo::table::Fragment>& fragments = *dataset->manifest().fragments;
  std::vector<std::string> keys;
  keys.reserve(fragments.size());
  std::vector<std::shared_ptr<const Counts>> out(fragments.size());
  std::vector<torvo::table::Fragment> unknown;
  std::unordered_map<uint64_t, size_t> unknown_at;  // fragment id -> its place in the version
  {
    const std::lock_guard lock(mu_);
    const auto& known = tables_[table];
    for (size_t i = 0; i < fragments.size(); ++i) {
      keys.push_back(fragment_key(fragments[i]));
      if (auto it = known.find(keys.back()); it != known.end()) {
        out[i] = it->second;
      } else {
        if (!read_unknown) return std::nullopt;
        unknown_at.emplace(fragments[i].id, i);
        unknown.push_back(fragments[i]);
      }
    }
  }
  if (!unknown.empty()) {
    // One read of the run ids of every fragment not known yet, told apart by the row addresses.
    std::vector<Counts> counted(fragments.size());
    torvo::scan::ScanRequest request;
    request.columns = {"run_id"};
    request.with_row_address = true;
    request.fragments = std::move(unknown);
    auto stream = torvo::scan::scan_stream(dataset, request);
    if (!stream) return std::unexpected(scan_error(stream.error()));
    while (true) {
      auto item = (*stream)->next();
      if (!item) return std::unexpected(torvo_error(torvodb::from_query(item.error())));
      if (!*item) break;
      const arrow::RecordBatch& batch = **item;
      const auto* ids = batch.column_by_name("run_id")->try_as<arrow::StringArray>();
      const auto* addresses = batch.column_by_name("_rowaddr")->try_as<arrow::UInt64Array>();
      if (ids == nullptr || addresses == nullptr) {
        return std::unexpected(StoreError::message("stored rows: run_id is not a string column"));
      }
      for (int64_t r = 0; r < batch.num_rows(); ++r) {
        if (!ids->is_valid(r)) continue;  // equal to no run id
        auto at = unknown_at.find(torvo::row_addr_fragment(addresses->value(r)));
        if (at == unknown_at.end()) continue;  // unreachable: the scan read only these
        ++counted[at->second][std::string(ids->value(r))];
      }
    }
    for (const auto& [id, i] : unknown_at) {
      out[i] = std::make_shared<const Counts>(std::move(counted[i]));
    }
  }
  std::unordered_map<std::string, std::shared_ptr<const Counts>> kept;
  kept.reserve(fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) kept.emplace(std::move(keys[i]), out[i]);
  const std::lock_guard lock(mu_);
  tables_[table] = std::move(kept);
  return out;
}

StoreResult<uint64_t> RunCounts::count(const std::string& table,
                                       const std::shared_ptr<const torvo::Dataset>& dataset,
                                       std::string_view run_id) {
  TRY_ASSIGN(const auto counts, per_fragment(table, dataset, true));
  const std::string id(run_id);
  uint64_t total = 0;
  for (const auto& fragment : *counts) {
    if (auto it = fragment->find(id); it != fragment->end()) total += it->second;
  }
  return total;
}

std::vector<RunCounts::FragmentRows> RunCounts::holding(
    const std::vector<std::shared_ptr<const Counts>>& counts, const torvo::Dataset& dataset,
    std::string_view run_id) {
  const std::string id(run_id);
  const std::vector<torvo::table::Fragment>& fragments = *dataset.manifest().fragments;
  std::vector<FragmentRows> out;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (auto it = counts[i]->find(id); it != counts[i]->end()) {
      out.emplace_back(fragments[i], it->second);
    }
  }
  return out;
}

StoreResult<std::optional<std::vector<torvo::table::Fragment>>> RunCounts::fragments_holding(
    const std::string& table, const std::shared_ptr<const torvo::Dataset>& dataset,
    std::string_view run_id, bool read_unknown) {
  TRY_ASSIGN(const auto counts, per_fragment(table, dataset, read_unknown));
  if (!counts) return std::nullopt;
  std::vector<torvo::table::Fragment> out;
  for (auto& [fragment, rows] : holding(*counts, *dataset, run_id)) {
    out.push_back(std::move(fragment));
  }
  return out;
}

StoreResult<std::vector<RunCounts::FragmentRows>> RunCounts::rows_per_fragment(
    const std::string& table, const std::shared_ptr<const torvo::Dataset>& dataset,
    std::string_view run_id) {
  TRY_ASSIGN(const auto counts, per_fragment(table, dataset, true));
  if (!counts) return std::vector<FragmentRows>{};  // unreachable: every fragment is read
  return holding(*counts, *dataset, run_id);
}

}  // namespace kevrilon
