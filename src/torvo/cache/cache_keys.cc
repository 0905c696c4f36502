#include "torvo/cache/cache_keys.h"

#include <fmt/format.h>

namespace torvo {

// Made on every table open: written in place rather than through a format string.
std::string ManifestKey::key_text() const {
  std::string text = "manifest/" + std::to_string(version);
  if (e_tag.has_value()) {
    text += '/';
    text += *e_tag;
  }
  return text;
}

std::string TransactionKey::key_text() const { return "txn/" + std::to_string(version); }

std::string RowIdSequenceKey::key_text() const {
  return fmt::format("row_id_sequence/{}", fragment_id);
}

// "stats" is appended as a path segment, so an empty path gives "stats", not "/stats".
std::string LegacyPageStatisticsKey::key_text() const {
  return path.empty() ? "stats" : path + "/stats";
}

std::string PageStatesKey::key_text() const { return fmt::format("{}", column_index); }

std::string PostingsKey::key_text() const { return fmt::format("postings-{}", token_id); }

std::string PositionsKey::key_text() const { return fmt::format("positions-{}", token_id); }

std::string DeletionFileKey::key_text() const {
  return fmt::format("deletion/{}/{}/{}/{}", fragment_id, read_version, id,
                     kind == DeletionFileKind::kBitmap ? "bin" : "arrow");
}

std::string RowIdIndexKey::key_text() const { return fmt::format("row_id_index/{}", number); }

std::string RowAddrMaskKey::key_text() const { return fmt::format("row_addr_mask/{}", number); }

std::string FragReuseIndexKey::key_text() const { return "frag_reuse/" + text; }

std::string ScalarIndexTypeKey::key_text() const { return "type/" + text; }

std::string IndexObjectKey::key_text() const {
  return uuid.has_value() ? fmt::format("{}-{}", id, *uuid) : id;
}

std::string IvfPartitionKey::key_text() const { return fmt::format("ivf-{}", partition_id); }

// Made by every first B-tree search: written in place, as a first query otherwise pages in the
// formatting library's code for it.
std::string BTreePageKey::key_text() const { return "page-" + std::to_string(page_number); }

std::string NGramPostingListKey::key_text() const { return fmt::format("posting-list-{}", number); }

}  // namespace torvo
