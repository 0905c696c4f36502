/*
 * Looks up entries in the index list of a dataset's version by name, by uuid text or by criteria,
 * and forms the cache key for an opened index. Each lookup starts from commit::load_indices, so a
 * list that cannot be loaded is an error, while a plain miss is an empty vector or optional.
 * Results are copies, because a translated list may die with the pointer held during the call.
 * load_index_by_name narrows what load_indices_by_name gathers, and opened_index_key depends on
 * frag_reuse_index_uuid.
 */
#include "torvo/dataset/index_lookup/lookup.h"

#include <fmt/format.h>

#include <algorithm>

#include "torvo/core/field_path.h"
#include "torvo/core/schema.h"
#include "torvo/core/utf8.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/index/registry.h"
#include "torvo/table/transaction.h"
#include "torvo/cache/cache_keys.h"

namespace torvo::dsindex {

namespace {

index::IndexDetails details_of(const google::protobuf::Any& any) {
  return index::IndexDetails{any.type_url(), any.value()};
}

}  // namespace

// Joins the quoted names with a comma and a space inside square brackets; an empty list gives
// "[]".
std::string debug_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(names[i]);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<table::IndexMetadata>> load_indices_by_name(const Dataset& dataset,
                                                               std::string_view name) {
  TRY_ASSIGN(auto list, commit::load_indices(dataset));
  std::vector<table::IndexMetadata> out;
  for (const auto& entry : *list) {
    if (entry.name == name) out.push_back(entry);
  }
  return out;
}

Result<std::optional<table::IndexMetadata>> load_index_by_name(const Dataset& dataset,
                                                               std::string_view name) {
  TRY_ASSIGN(auto matches, load_indices_by_name(dataset, name));
  if (matches.empty()) return std::optional<table::IndexMetadata>();
  // A name alone cannot pick between several entries, so this fails instead of taking the first;
  // load_indices_by_name returns them all.
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (const auto& m : matches) names.push_back(m.name);
    return fail(TorvoError::index(
        fmt::format("Found multiple indices of the same name: {}, please use load_indices_by_name",
                    debug_name_list(names))));
  }
  return std::optional<table::IndexMetadata>(std::move(matches.front()));
}

namespace {

// Whether `text` is table::uuid_to_string(uuid), without writing that text out.
bool is_text_of(const table::Uuid& uuid, std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  // Two hex digits per byte plus four hyphens: 16 bytes make 36 characters. Checking the length
  // first keeps every text[at++] below in range.
  if (text.size() != 2 * uuid.size() + 4) return false;
  size_t at = 0;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if ((i == 4 || i == 6 || i == 8 || i == 10) && text[at++] != '-') return false;
    // The high half of the byte comes first, so 0xAF must read "af". Only lowercase digits match.
    if (text[at++] != kHex[uuid[i] >> 4] || text[at++] != kHex[uuid[i] & 15]) return false;
  }
  return true;
}

}  // namespace

// The text is compared, not parsed, so malformed or uppercase text is simply not found.
Result<std::optional<table::IndexMetadata>> load_index(const Dataset& dataset,
                                                       std::string_view uuid_text) {
  TRY_ASSIGN(auto list, commit::load_indices(dataset));
  for (const auto& entry : *list) {
    if (is_text_of(entry.uuid, uuid_text)) {
      return std::optional<table::IndexMetadata>(entry);
    }
  }
  return std::optional<table::IndexMetadata>();
}

// A list that cannot be loaded fails the lookup, and with it the key of every opened index: an
// index opened before a compaction is cached under its uuid alone, so a key worked out as "no
// reuse entry" would serve it, with the addresses the compaction moved, as this version's.
Result<std::optional<table::Uuid>> frag_reuse_index_uuid(const Dataset& dataset) {
  TRY_ASSIGN(auto list, commit::load_indices(dataset));
  for (const auto& entry : *list) {
    if (entry.name == table::kFragReuseIndexName) return std::optional<table::Uuid>(entry.uuid);
  }
  return std::optional<table::Uuid>();
}

Result<std::string> opened_index_key(const Dataset& dataset, std::string_view uuid_text) {
  std::optional<std::string> reuse_text;
  TRY_ASSIGN(auto reuse, frag_reuse_index_uuid(dataset));
  if (reuse) reuse_text = table::uuid_to_string(*reuse);
  return IndexObjectKey{std::string(uuid_text), std::move(reuse_text)}.key_text();
}

// Returns the first entry that passes, taking fields in ascending id order and, within one field,
// list order.
Result<std::optional<table::IndexMetadata>> find_matching_index(const Dataset& dataset,
                                                                const IndexCriteria& criteria) {
  TRY_ASSIGN(auto list, commit::load_indices(dataset));
  std::vector<const table::IndexMetadata*> entries;
  for (const auto& entry : *list) {
    // The sort and the grouping below call fields.front(), which needs a non-empty list. The
    // pointers stay valid because `list` is held until return.
    if (!entry.fields.empty()) entries.push_back(&entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return a->fields.front() < b->fields.front();
  });
  const auto& schema = dataset.manifest().schema;
  for (size_t start = 0; start < entries.size();) {
    const int32_t field_id = entries[start]->fields.front();
    size_t end = start;
    while (end < entries.size() && entries[end]->fields.front() == field_id) ++end;
    // Counts every entry that shares the first field, even those the criteria pass over. First
    // fields 7, 3, 7 sort to 3, 7, 7 and give groups of 1 and 2.
    const size_t group_size = end - start;
    for (size_t i = start; i < end; ++i) {
      const auto& entry = *entries[i];
      // Both tests only pass over the entry: the cheaper first.
      if (criteria.name && entry.name != *criteria.name) continue;
      auto ancestry = field_ancestry(schema.fields, field_id);
      // The field id is not in the current schema, so the entry cannot match.
      if (!ancestry) continue;
      if (criteria.column) {
        // A column names a single field, so an entry over several fields never matches it.
        if (entry.fields.size() > 1) continue;
        std::vector<std::string> parts;
        for (const auto* f : *ancestry) parts.push_back(f->name);
        if (format_field_path(parts) != *criteria.column) continue;
      }
      const bool full_text =
          entry.index_details && entry.index_details->type_url().ends_with("InvertedIndexDetails");
      // Without details the entry's kind is unknown; that is tolerated only when it is alone on
      // its field.
      if (!entry.index_details) {
        if (group_size >= 2) {
          return fail(TorvoError::invalid_input(fmt::format(
              "An index {} on the field with id {} co-exists with other indices on the same "
              "column but was written with an older Torvo version, and this is not supported.  "
              "Please retrain this index.",
              entry.name, field_id)));
        }
      } else if (!entry.index_details->type_url().ends_with("VectorIndexDetails")) {
        if (criteria.require_full_text && !full_text) continue;
        if (criteria.require_exact_answers) {
          // A failed plugin lookup ends the whole search with its error.
          TRY_ASSIGN(auto plugin, index::IndexPluginRegistry::global()->get_by_details_url(
                                      details_of(*entry.index_details)));
          if (!plugin->is_exact()) continue;
        }
      }
      bool covers = false;
      if (entry.fragment_bitmap) {
        covers = entry.fragment_bitmap->intersect(dataset.fragment_bitmap());
      }
      // A full-text entry needs no coverage; others must share at least one fragment with the
      // dataset, and a missing bitmap counts as none.
      if (covers || full_text) return std::optional<table::IndexMetadata>(entry);
    }
    start = end;
  }
  return std::optional<table::IndexMetadata>();
}

}  // namespace torvo::dsindex
