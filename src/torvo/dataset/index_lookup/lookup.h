// Finding a version's index entries: by name, by identifier text, by the column an index serves,
// and the fragment-reuse entry whose identity every opened index's cache key carries.
//
//   TRY_ASSIGN(auto deltas, load_indices_by_name(*dataset, "rt_idx"));     // every delta
//   TRY_ASSIGN(auto entry, load_index(*dataset, "0b5c...-..."));           // by uuid text
//   IndexCriteria want{.column = "rt"};
//   TRY_ASSIGN(auto served, find_matching_index(*dataset, want));
//
// Names and identifier texts compare byte for byte; an identifier text is never parsed, so only
// the 36-character lower-case form finds an entry. Results are copies: the cached list is shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/records.h"

namespace torvo::dsindex {

// Every entry carrying `name`, in manifest order.
Result<std::vector<table::IndexMetadata>> load_indices_by_name(const Dataset& dataset,
                                                               std::string_view name);
// The one entry carrying `name`; several fail with Index "Found multiple indices of the same
// name: [...], please use load_indices_by_name".
Result<std::optional<table::IndexMetadata>> load_index_by_name(const Dataset& dataset,
                                                               std::string_view name);
// The first entry whose uuid text equals `uuid_text`.
Result<std::optional<table::IndexMetadata>> load_index(const Dataset& dataset,
                                                       std::string_view uuid_text);

// The uuid of the first "__torvo_frag_reuse" entry; none when there is none. A list that cannot
// be loaded fails: taken as "none", it would key an index opened under a reuse entry as one
// opened without it, and a cached index would then answer with addresses a compaction moved.
Result<std::optional<table::Uuid>> frag_reuse_index_uuid(const Dataset& dataset);
// Cache key of an opened index: its uuid text, then "-" and the fragment-reuse entry's uuid text
// when the version has one.
Result<std::string> opened_index_key(const Dataset& dataset, std::string_view uuid_text);

// What an index must serve.
struct IndexCriteria {
  std::optional<std::string> column{};  // exactly this one column, as its field path
  std::optional<std::string> name{};
  bool require_full_text = false;
  bool require_exact_answers = false;
};

// A copy of the first entry (lowest first field id, then manifest order) that matches and still
// covers a fragment of the version; full-text entries need not cover one.
Result<std::optional<table::IndexMetadata>> find_matching_index(const Dataset& dataset,
                                                                const IndexCriteria& criteria);

// Debug rendering of a name list: ["a", "b"].
std::string debug_name_list(const std::vector<std::string>& names);

}  // namespace torvo::dsindex
