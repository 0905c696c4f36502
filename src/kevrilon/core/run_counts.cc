/*
 * Tallies the live rows of each run id in each fragment of a table version, and answers from those
 * tallies how many rows a run has and which fragments hold them. The public calls go through
 * per_fragment, which compares the version's fragments with what is remembered for the table,
 * scans those that do not match in one read and remembers the outcome. That memory is shared
 * between callers under mu_, but the scan runs with the lock released, so the table's state is
 * looked up again afterwards. Finished count maps are const and shared by pointer, so they are
 * read without the lock.
 */
#include "kevrilon/core/run_counts.h"

#include <utility>

#include "kevrilon/core/store.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvodb/error.h"

namespace kevrilon {

// The same data files and deletion file. Ids are given once per table, but a table dropped and
// made again gives them anew.
bool RunCounts::same_rows(const Known& known, const torvo::table::Fragment& fragment) {
  // Files are compared place by place, so the same files in another order count as a change.
  if (known.files.size() != fragment.files.size()) return false;
  for (size_t i = 0; i < known.files.size(); ++i) {
    const torvo::table::DataFile& file = fragment.files[i];
    if (known.files[i].first != file.path || known.files[i].second != file.base_id) return false;
  }
  const auto& deleted = fragment.deletion_file;
  // A first delete already differs here. Past this line both deletion files are present or both
  // are absent, so both can be read below.
  if (known.deleted.has_value() != deleted.has_value()) return false;
  if (!deleted) return true;
  return known.deleted->id == deleted->id && known.deleted->read_version == deleted->read_version &&
         known.deleted->file_type == deleted->file_type &&
         known.deleted->base_id == deleted->base_id;
}

RunCounts::Known RunCounts::known_of(const torvo::table::Fragment& fragment,
                                     std::shared_ptr<const Counts> counts) {
  Known known;
  known.files.reserve(fragment.files.size());
  for (const torvo::table::DataFile& file : fragment.files) {
    known.files.emplace_back(file.path, file.base_id);
  }
  known.deleted = fragment.deletion_file;
  known.counts = std::move(counts);
  return known;
}

// The caller holds mu_ and has put every fragment of `list` into the map, stamped with `walk`. If
// one version had fragments {0, 1} and the next has {2}, the map holds three ids against a list of
// one, and 0 and 1 go because their stamp is from an earlier walk.
void RunCounts::remember(Table& known, const torvo::table::FragmentList& list,
                         const std::vector<std::shared_ptr<const Counts>>& counts, uint64_t walk) {
  // Ids are unique within a version, so only a version that lost fragments holds fewer.
  if (known.known.size() != list->size()) {
    std::erase_if(known.known, [walk](const auto& entry) { return entry.second.seen != walk; });
  }
  known.last = list;
  known.last_counts = counts;
}

namespace {

StoreError scan_error(const torvo::TorvoError& e) { return torvo_error(torvodb::from_torvo(e)); }

}  // namespace

// Locks twice with the scan in between, so a slow read does not hold up other callers. On success
// no place in the result is null: a fragment without counted rows has an empty map, which count
// and holding rely on. A failed read returns before any of its counts are remembered.
StoreResult<std::optional<std::vector<std::shared_ptr<const RunCounts::Counts>>>>
RunCounts::per_fragment(const std::string& table,
                        const std::shared_ptr<const torvo::Dataset>& dataset, bool read_unknown) {
  const torvo::table::FragmentList& list = dataset->manifest().fragments;
  const std::vector<torvo::table::Fragment>& fragments = *list;
  std::vector<std::shared_ptr<const Counts>> out(fragments.size());
  std::vector<torvo::table::Fragment> unknown;
  std::unordered_map<uint64_t, size_t> unknown_at;  // fragment id -> its place in the version
  {
    const std::lock_guard lock(mu_);
    Table& known = tables_[table];
    // `last` starts out null, so the first call for a table goes on to the walk. A match answers
    // even when `read_unknown` is false.
    if (known.last == list) return known.last_counts;
    // The number only grows, so a walk that stops early with nullopt leaves nothing wrong behind:
    // entries are dropped only at the end of a completed walk, by that walk's own number.
    const uint64_t walk = ++known.walks;
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (auto it = known.known.find(fragments[i].id);
          it != known.known.end() && same_rows(it->second, fragments[i])) {
        it->second.seen = walk;
        out[i] = it->second.counts;
      } else {
        if (!read_unknown) return std::nullopt;
        // If the version's fragments are 4, 7 and 9 and only 9 is new, 9 maps to 2, and its rows
        // are added up in counted[2].
        unknown_at.emplace(fragments[i].id, i);
        unknown.push_back(fragments[i]);
      }
    }
    if (unknown.empty()) {
      remember(known, list, out, walk);
      return out;
    }
  }
  if (!unknown.empty()) {
    // One read of the run ids of every fragment not known yet, told apart by the row addresses.
    std::vector<Counts> counted(fragments.size());
    torvo::scan::ScanRequest request;
    request.columns = {"run_id"};
    request.with_row_address = true;
    // `unknown` must not be used after this move; from here on `unknown_at` tells which fragments
    // were read.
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
      // A fragment whose scan gave no rows gets an empty map too, so it is known to hold nothing
      // and is not read again.
      out[i] = std::make_shared<const Counts>(std::move(counted[i]));
    }
  }
  const std::lock_guard lock(mu_);
  Table& known = tables_[table];
  // Another walk of this table may have run meanwhile: what this one read replaces what was
  // known under the same ids, and every fragment of this version is kept.
  const uint64_t walk = ++known.walks;
  for (size_t i = 0; i < fragments.size(); ++i) {
    auto it = known.known.find(fragments[i].id);
    // A fragment known in the first walk may be gone by now, dropped by a walk of another version,
    // and is put back from `out`. An entry that is still there and was not read by this call
    // stays, even if replaced meanwhile: it carries the files its own counts came from, and
    // same_rows checks those before the next use.
    if (it == known.known.end() || unknown_at.contains(fragments[i].id)) {
      it = known.known.insert_or_assign(fragments[i].id, known_of(fragments[i], out[i])).first;
    }
    it->second.seen = walk;
  }
  remember(known, list, out, walk);
  return out;
}

StoreResult<uint64_t> RunCounts::count(const std::string& table,
                                       const std::shared_ptr<const torvo::Dataset>& dataset,
                                       std::string_view run_id) {
  TRY_ASSIGN(const auto counts, per_fragment(table, dataset, true));
  const std::string id(run_id);
  uint64_t total = 0;
  // With `read_unknown` true there is no nullopt to check for. A run id that no fragment holds
  // gives 0, not an error.
  for (const auto& fragment : *counts) {
    if (auto it = fragment->find(id); it != fragment->end()) total += it->second;
  }
  return total;
}

// `counts` must come from per_fragment for this same dataset, since counts[i] and fragments[i] are
// matched by position alone.
std::vector<RunCounts::FragmentRows> RunCounts::holding(
    const std::vector<std::shared_ptr<const Counts>>& counts, const torvo::Dataset& dataset,
    std::string_view run_id) {
  // The maps are keyed by std::string and cannot be searched with a string_view, so the id is
  // copied once before the loop.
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
  // nullopt says the answer is not known; an empty list says that no fragment holds the run.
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
