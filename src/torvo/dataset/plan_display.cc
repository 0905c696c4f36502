/*
 * Turns the settings of plan nodes into strings by formatting alone: no store is read and no state
 * is kept between calls. The functions that look at the format compare it with kTree and nothing
 * else, so kDefault and kVerbose give the same text. For the scan, match and boost nodes the
 * format changes the separators but not the facts shown, while the boolean node also drops empty
 * clauses in the tree form.
 */
#include "torvo/dataset/plan_display.h"

#include <fmt/format.h>

#include "torvo/core/debug_text.h"

namespace torvo {

std::string scan_display_text(const ScanDisplay& scan, DisplayFormat format) {
  std::string uri = scan.base.child("data").as_str();
  std::string projection = fmt::format("{}", fmt::join(scan.projection, ", "));
  // A range of 0 and 100 prints as "Some(0..100)" and an absent one as "None". The two numbers are
  // shown as held, without a check of their order.
  std::string range =
      scan.range ? fmt::format("Some({}..{})", scan.range->first, scan.range->second) : "None";
  if (format == DisplayFormat::kTree) {
    return fmt::format(
        "TorvoScan\nuri={}\nprojection=[{}]\nrow_id={}\nrow_addr={}\nordered={}\nrange={}", uri,
        projection, scan.with_row_id, scan.with_row_address, scan.ordered, range);
  }
  return fmt::format(
      "TorvoScan: uri={}, projection=[{}], row_id={}, row_addr={}, ordered={}, range={}", uri,
      projection, scan.with_row_id, scan.with_row_address, scan.ordered, range);
}

std::string add_row_addr_display_text(DisplayFormat) { return "AddRowAddrExec"; }

std::string text_query_display_text(TextQueryNode node, const std::optional<std::string>& column,
                                    std::string_view terms, DisplayFormat format) {
  std::string_view name = node == TextQueryNode::kMatch    ? "MatchQuery"
                          : node == TextQueryNode::kPhrase ? "PhraseQuery"
                                                           : "FlatMatchQuery";
  // An absent column and an empty one look the same, with nothing after "column=". The view
  // borrows the caller's string, which outlives the formatting below.
  std::string_view col = column ? std::string_view(*column) : std::string_view();
  if (format == DisplayFormat::kTree)
    return fmt::format("{}\ncolumn={}\nquery={}", name, col, terms);
  return fmt::format("{}: column={}, query={}", name, col, terms);
}

std::string boost_query_display_text(float negative_boost, DisplayFormat format) {
  const std::string boost = float32_display_text(negative_boost);
  if (format == DisplayFormat::kTree) return "BoostQuery\nnegative_boost=" + boost;
  return "BoostQuery: negative_boost=" + boost;
}

namespace {

std::string query_list_text(const std::vector<index::FtsQuery>& queries) {
  // The separator goes before each element but the first, so no list ends in a comma, and an empty
  // list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < queries.size(); ++i) {
    if (i > 0) out += ", ";
    out += queries[i].debug_string();
  }
  out += "]";
  return out;
}

}  // namespace

std::string boolean_query_display_text(const std::vector<index::FtsQuery>& should,
                                       const std::vector<index::FtsQuery>& must,
                                       const std::vector<index::FtsQuery>& must_not,
                                       DisplayFormat format) {
  // The one-line form keeps all three clauses, so an empty one still shows, as in "must=[]".
  if (format != DisplayFormat::kTree) {
    return fmt::format("BooleanQuery: should={}, must={}, must_not={}", query_list_text(should),
                       query_list_text(must), query_list_text(must_not));
  }
  std::string out = "BooleanQuery";
  // Each clause brings its own leading newline, so the text never ends in one. With three empty
  // lists the result is the bare name.
  if (!should.empty()) out += "\nshould=" + query_list_text(should);
  if (!must.empty()) out += "\nmust=" + query_list_text(must);
  // One line a clause, must_not as the others: the tree drawing leaves empty lines out of a
  // node's box, so an empty line before it would show only in this raw text, not in the tree.
  if (!must_not.empty()) out += "\nmust_not=" + query_list_text(must_not);
  return out;
}

}  // namespace torvo
