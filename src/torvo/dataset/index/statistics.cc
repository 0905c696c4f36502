#include "torvo/dataset/index/statistics.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "torvo/core/json_reader.h"
#include "torvo/core/json_text.h"
#include "torvo/core/settings.h"
#include "torvo/dataset/commit/commit_loop.h"
#include "torvo/dataset/index/delta.h"
#include "torvo/dataset/index/mem_wal.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/index/registry.h"
#include "torvo/table/transaction.h"

namespace torvo::dsindex {

namespace {

bool auto_migration() {
  static const bool on = env_flag("TORVO_AUTO_MIGRATION");
  return on;
}

constexpr std::string_view kMissingRowCounts =
    "Fragment should have row counts, please upgrade torvo and trigger a single write to fix this";
constexpr std::string_view kOverlap =
    "Overlap in indexed fragments. Please upgrade to torvo >= 0.23.0 and trigger a single write "
    "to fix this";

// One write that changes no row: the commit path repairs the version's metadata on the way.
Result<std::shared_ptr<const Dataset>> migrate(const std::shared_ptr<const Dataset>& dataset) {
  auto txn = table::Transaction::create(dataset->version(), table::op::Delete{{}, {}, "false"});
  commit::ManifestWriteOptions config;
  config.with_stable_row_ids = dataset->manifest().uses_stable_row_ids();
  auto committed =
      commit::run_commit_loop(*dataset, txn, config, {}, dataset->location().naming_scheme);
  if (!committed) {
    return fail(TorvoError::execution(fmt::format(
        "Failed to migrate dataset while calculating index statistics. To disable migration, set "
        "TORVO_AUTO_MIGRATION=false. Original error: {}",
        committed.error().to_string())));
  }
  TRY_ASSIGN(auto next, dataset->checkout_version(committed->manifest.version));
  return std::shared_ptr<const Dataset>(std::move(next));
}

// Outcome of the general statistics: the text, or the condition a migration mends.
struct Computed {
  std::string text;
  std::optional<std::string> needs_migration;
};

Result<Computed> general_statistics(const std::shared_ptr<const Dataset>& dataset,
                                    std::string_view name,
                                    const std::vector<table::IndexMetadata>& deltas) {
  const auto& first = deltas.front();
  if (first.fields.empty()) {
    return fail(TorvoError::index(fmt::format("Index {} covers no column", name)));
  }
  TRY_ASSIGN(auto column, dataset->manifest().schema.field_path_of_id(first.fields.front()));
  nlohmann::json updated = nullptr;
  std::optional<int64_t> latest_ms;
  for (const auto& d : deltas) {
    if (!d.created_at) continue;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(d.created_at->time_since_epoch())
            .count();
    if (!latest_ms || ms > *latest_ms) latest_ms = ms;
  }
  if (latest_ms) updated = static_cast<uint64_t>(*latest_ms);

  // Each delta's statistics are kept as their text and placed into the answer as written: a
  // member some writer added (a kind's stored statistics) shows as it stands, whatever it holds,
  // where parsing it into values would fail on a number past double range.
  std::vector<std::string> per_delta;
  std::string first_url;
  // A kind that keeps its statistics in its files (the bitmap) answers from them without being
  // opened: they are the statistics of the index as written, which an answer of the opened
  // index may not be. The other deltas are opened, through the index cache, so that an index
  // opened before is not read again.
  for (size_t i = 0; i < deltas.size(); ++i) {
    TRY_ASSIGN(auto store, index_store_for_index(*dataset, deltas[i]));
    TRY_ASSIGN(auto details, resolve_index_details(*dataset, column, deltas[i]));
    if (i == 0) first_url = details.type_url;
    std::optional<std::string> stored;
    // An unregistered kind is no failure here: the delta is opened instead.
    if (auto plugin = index::IndexPluginRegistry::global()->get_by_details_url(details)) {
      TRY_ASSIGN(stored, (*plugin)->read_statistics(store));
    }
    std::string text;
    if (stored) {
      text = std::move(*stored);
    } else {
      TRY_ASSIGN(auto opened, open_index_by_id(*dataset, column,
                                               table::uuid_to_string(deltas[i].uuid), nullptr));
      TRY_ASSIGN(text, opened.statistics());
    }
    if (!json::check_json_text(text)) {
      return fail(TorvoError::index(fmt::format("Index statistics are not JSON: {}", text)));
    }
    per_delta.push_back(std::move(text));
  }
  std::string index_type =
      stated_index_type(per_delta.front()).value_or(index_type_of_details_url(first_url));

  TRY_ASSIGN(auto covered, covered_fragments_per_delta(*dataset, std::string(name)));
  std::vector<uint64_t> rows_per_delta;
  for (const auto& fragments : covered) {
    uint64_t rows = 0;
    for (const auto& f : fragments) {
      auto n = table::num_rows(f);
      if (!n) return Computed{{}, std::string(kMissingRowCounts)};
      rows += *n;
    }
    rows_per_delta.push_back(rows);
  }
  std::unordered_set<uint64_t> seen;
  for (const auto& fragments : covered) {
    for (const auto& f : fragments) {
      if (!seen.insert(f.id).second) return Computed{{}, std::string(kOverlap)};
    }
  }
  uint64_t indexed_rows = 0;
  for (uint64_t r : rows_per_delta) indexed_rows += r;
  TRY_ASSIGN(uint64_t total_rows, dataset->count_rows());
  const uint64_t total_fragments = dataset->manifest().fragments->size();

  // The members after "indices" in key order; "index_type" and "indices" are written before them.
  nlohmann::json out = nlohmann::json::object();
  out["name"] = std::string(name);
  out["num_indexed_fragments"] = static_cast<uint64_t>(seen.size());
  out["num_indexed_rows"] = indexed_rows;
  out["num_indexed_rows_per_delta"] = rows_per_delta;
  out["num_indices"] = static_cast<uint64_t>(deltas.size());
  // Counts above the version's own (a covering list out of step with the count) read as none
  // unindexed rather than wrapping round.
  out["num_unindexed_fragments"] =
      total_fragments - std::min<uint64_t>(total_fragments, seen.size());
  out["num_unindexed_rows"] = total_rows - std::min(total_rows, indexed_rows);
  out["updated_at_timestamp_ms"] = updated;
  // Statistics are shown, not stored: a name that is not UTF-8 shows U+FFFD for its bad bytes
  // rather than failing the whole answer.
  std::string text = display_json_text(nlohmann::json{{"index_type", index_type}});
  text.pop_back();
  text += ",\"indices\":[";
  for (size_t i = 0; i < per_delta.size(); ++i) text += (i ? "," : "") + per_delta[i];
  text += "],";
  text += std::string_view(display_json_text(out)).substr(1);
  return Computed{std::move(text), std::nullopt};
}

}  // namespace

std::optional<std::string> stated_index_type(std::string_view text) {
  json::JsonReader r(text);
  r.skip_space();
  if (r.at_end() || r.peek() != '{') return std::nullopt;
  std::optional<std::string> out;
  auto read = r.read_members([&](std::string key) -> Result<void> {
    if (key != "index_type") return r.skip_member();
    TRY(r.colon());
    r.skip_space();
    // The last one given counts, as a JSON object keeps it.
    out.reset();
    if (r.at_end() || r.peek() != '"') return r.skip_value();
    TRY_ASSIGN(out, r.string("EOF while parsing a string"));
    return {};
  });
  if (!read || !r.expect_end()) return std::nullopt;
  return out;
}

std::string index_type_of_details_url(std::string_view type_url) {
  std::string_view name = type_url;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  constexpr std::string_view kSuffix = "IndexDetails";
  while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"BTree", "BTree"},
      {"Bitmap", "Bitmap"},
      {"LabelList", "LabelList"},
      {"Inverted", "Inverted"},
      {"NGram", "NGram"},
      {"ZoneMap", "ZoneMap"},
      {"BloomFilter", "BloomFilter"},
      {"Json", "BTree"},
  };
  for (const auto& [kind, text] : kKinds) {
    if (name == kind) return std::string(text);
  }
  if (name == "Flat" || name.find("Vector") != std::string_view::npos) return "IVF_PQ";
  return "N/A";
}

Result<std::string> index_statistics(const std::shared_ptr<const Dataset>& dataset,
                                     std::string_view name) {
  std::shared_ptr<const Dataset> current = dataset;
  // A migration runs at most once per call: a condition it did not mend is reported.
  for (bool migrated = false;; migrated = true) {
    TRY_ASSIGN(auto deltas, load_indices_by_name(*current, name));
    if (deltas.empty()) {
      return fail(TorvoError::index_not_found(fmt::format("name={}", name)));
    }
    if (name == table::kFragReuseIndexName) return frag_reuse_statistics(*current);
    if (name == table::kMemWalIndexName) return mem_wal_statistics(*current);
    TRY_ASSIGN(auto computed, general_statistics(current, name, deltas));
    if (!computed.needs_migration) return std::move(computed.text);
    if (migrated || !auto_migration()) {
      return fail(TorvoError::internal(*computed.needs_migration));
    }
    TRY_ASSIGN(current, migrate(current));
  }
}

Result<void> prewarm_index(const std::shared_ptr<const Dataset>& dataset, std::string_view name) {
  TRY_ASSIGN(auto deltas, load_indices_by_name(*dataset, name));
  if (deltas.empty()) return fail(TorvoError::index_not_found(fmt::format("name={}", name)));
  for (const auto& d : deltas) {
    // The column each delta serves, as the statistics give it, so that the label-list check and
    // the details of an index stored without them look at that column; the name only stands in
    // for a delta that lists no field.
    std::string column(name);
    if (!d.fields.empty()) {
      if (auto path = dataset->manifest().schema.field_path_of_id(d.fields.front())) column = *path;
    }
    TRY_ASSIGN(auto opened,
               open_index_by_id(*dataset, column, table::uuid_to_string(d.uuid), nullptr));
    TRY(opened.prewarm());
  }
  return {};
}

}  // namespace torvo::dsindex
