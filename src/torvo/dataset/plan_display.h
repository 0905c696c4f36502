// How the fragment-scan, row-address and full-text plan nodes describe themselves when a plan is
// shown: one line in the default and verbose renderings, name then key=value lines in the tree
// one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvo/index/inverted/query.h"
#include "torvo/io/object_path.h"

namespace torvo {

enum class DisplayFormat : uint8_t { kDefault, kVerbose, kTree };

struct ScanDisplay {
  io::ObjectPath base;  // the table's directory; the text shows its "data" directory
  std::vector<std::string> projection;
  bool with_row_id = false;
  bool with_row_address = false;
  bool ordered = true;
  std::optional<std::pair<uint64_t, uint64_t>> range;
};

std::string scan_display_text(const ScanDisplay& scan, DisplayFormat format);
std::string add_row_addr_display_text(DisplayFormat format);

// The match, phrase and flat (unindexed rows) match nodes: the query's column (empty when it
// names none) and its terms.
enum class TextQueryNode : uint8_t { kMatch, kPhrase, kFlatMatch };
std::string text_query_display_text(TextQueryNode node, const std::optional<std::string>& column,
                                    std::string_view terms, DisplayFormat format);
std::string boost_query_display_text(float negative_boost, DisplayFormat format);
// The sub-query lists in their debug form; the tree rendering leaves out empty lists.
std::string boolean_query_display_text(const std::vector<index::FtsQuery>& should,
                                       const std::vector<index::FtsQuery>& must,
                                       const std::vector<index::FtsQuery>& must_not,
                                       DisplayFormat format);

}  // namespace torvo
