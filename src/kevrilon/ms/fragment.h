// Walking one mzML fragment (a spectrum or a chromatogram) with the XML parser: the events, the
// stack of open elements and the reading of attributes that both fragment parsers share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kevrilon/ms/binary_array.h"
#include "kevrilon/ms/cv_param.h"
#include "kevrilon/ms/mzml_error.h"
#include "kevrilon/ms/xml_scan.h"

namespace kevrilon::ms {

// Parses `data` in place (the bytes are overwritten) into `doc`. The bytes must be valid UTF-8
// and outlive the walk. Errors are Xml errors carrying the parser's description and offset;
// `what` names the fragment ("spectrum", "chromatogram") for an element left open at its end.
MzmlResult<void> parse_fragment(pugi::xml_document& doc, char* data, size_t size,
                                std::string_view what);

// Name of a node's parent element, empty at the top.
inline std::string_view parent_name(const pugi::xml_node& node) {
  pugi::xml_node p = node.parent();
  return p.type() == pugi::node_element ? std::string_view(p.name()) : std::string_view();
}

// Visits the fragment in document order without recursion: `enter` for every element and text
// node, `leave` after an element's content. Either callback may fail, which ends the walk.
// A tree of the one fragment and a walk over it, in place of one pass of a pull parser: the XML
// library the project builds on parses whole buffers only, and the walk gives the events in the
// order a pull parser would. The tree holds one spectrum or chromatogram, never the file, and its
// texts stay in the fragment's own bytes (parsed in place, the long <binary> texts left out), so
// what a fragment costs beyond its bytes is a node per element; the referenced parameter groups
// are nodes of the same kind, read by the same code.
template <class Enter, class Leave>
MzmlResult<void> walk_fragment(const pugi::xml_document& doc, Enter&& enter, Leave&& leave) {
  pugi::xml_node node = doc.first_child();
  while (node) {
    TRY(enter(node));
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    // Close the node and every ancestor whose last child it was.
    while (true) {
      if (node.type() == pugi::node_element) TRY(leave(node));
      pugi::xml_node next = node.next_sibling();
      if (next) {
        node = next;
        break;
      }
      node = node.parent();
      if (!node || node.type() == pugi::node_document) return {};
    }
  }
  return {};
}

// Collects a text node of <binary> into the open array: unescaped (a bad reference is an
// error, not an empty piece that would silently shorten the array) and trimmed. Text without a
// reference is pointed to where the document holds it, so the document must outlive the close.
MzmlResult<void> collect_binary_text(const pugi::xml_node& text, BinaryArrayState& array,
                                     std::string& scratch);

// Reads every attribute of `node` in document order as (name, unescaped value), failing with an
// Xml error for a duplicated attribute or a value that cannot be unescaped.
template <class Fn>
MzmlResult<void> read_attributes(const pugi::xml_node& node, std::string& scratch, Fn&& fn);

// Checks `node` for a repeated attribute name.
MzmlResult<void> check_unique_attributes(const pugi::xml_node& node);

// Unescapes an attribute value into `out` (replacing its content).
MzmlResult<void> unescape_attribute(const pugi::xml_attribute& attr, std::string& out);

// The referenceableParamGroupList of a document: named groups of parameters that a
// <referenceableParamGroupRef ref="..."/> anywhere in a spectrum or chromatogram stands for, as
// if the group's parameters were written in its place. Read-only once made, so fragments parsed
// on several threads share one.
class ParamGroups {
 public:
  // The groups of the first referenceableParamGroupList in `text` (valid UTF-8), none when it
  // has no list. A list that does not parse is an Xml error.
  static MzmlResult<std::shared_ptr<const ParamGroups>> parse(std::string_view text,
                                                              const SkippedMarkup& skipped);

  // The cvParam and userParam elements of the group `id`, in document order; nullptr when no
  // group has that id.
  const std::vector<pugi::xml_node>* find(std::string_view id) const;
  bool empty() const { return groups_.empty(); }

 private:
  pugi::xml_document doc_;
  std::string text_;  // the list, which the document's nodes point into
  std::unordered_map<std::string, std::vector<pugi::xml_node>> groups_;
};

// State that the spectrum and chromatogram parsers share: the XML document, the open binary
// array and the kept parameters' JSON, with their buffers reused from fragment to fragment.
class FragmentParserBase {
 protected:
  // Forgets the previous fragment's arrays and parameters.
  void begin_fragment();
  // Text nodes count only inside <binary> of an open array.
  MzmlResult<void> on_text(const pugi::xml_node& node);
  // A new array; its declared length (arrayLength, else the fragment's defaultArrayLength)
  // bounds what its zlib stream may inflate to.
  MzmlResult<void> open_array(const pugi::xml_node& node);
  void set_default_length(std::string_view value);
  // The array at its end tag, its values into `mz` or `intensity` (close_array_into); nullopt
  // when none is open or its kind is not kept.
  MzmlResult<std::optional<DecodedArray>> close_open_array(std::vector<double>& mz,
                                                           std::vector<float>& intensity);
  // The parameters a <referenceableParamGroupRef> stands for; an empty list without groups
  // when its ref is unset. A ref naming no group of the document is malformed.
  MzmlResult<std::span<const pugi::xml_node>> referenced_params(const pugi::xml_node& ref);
  // Appends a parameter to the kept list.
  void keep(const ParamView& p, std::string_view element, std::string_view section);
  // parse_fragment of a fragment whose <binary> texts may be long: each long text is left out of
  // a copy that the XML parser reads instead (scanning the text is most of its work on a large
  // spectrum), and on_binary hands it to the open array where the parser would have found it. A
  // text only leaves when the copy is sure to parse alike: it has no reference and no NUL, its
  // </binary> follows, and its <binary> is an element of the copy (not in a comment, say).
  // Anything else, and a copy that does not parse, is parsed whole, so the failures are the same.
  MzmlResult<void> parse_without_long_texts(char* data, size_t size, std::string_view what);
  // A <binary> element: the text left out of the copy at it, if any, into the open array.
  void on_binary(const pugi::xml_node& node);
  // The kept parameters' JSON array, nullopt when none was kept.
  std::optional<std::string> kept_json();

  pugi::xml_document doc_;
  ParamReader params_;
  std::string attr_;
  BinaryArrayState array_;
  bool array_open_ = false;
  const ParamGroups* groups_ = nullptr;  // the document's, for the fragment being parsed

 private:
  // A text of <binary> left out of the copy: it stood at offset `at` of the copy.
  struct LeftOut {
    size_t at;
    std::string_view text;
  };
  // Whether every left-out text's <binary> is an element of the parsed copy.
  bool left_out_at_elements();

  DecodeScratch scratch_;
  std::string text_;
  std::string copy_;               // the fragment without its long texts, parsed in place
  std::vector<LeftOut> left_out_;  // in document order
  size_t next_left_out_ = 0;
  std::string kept_json_;
  size_t kept_ = 0;
  std::optional<uint64_t> default_length_;
};

template <class Fn>
MzmlResult<void> read_attributes(const pugi::xml_node& node, std::string& scratch, Fn&& fn) {
  TRY(check_unique_attributes(node));
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    TRY(unescape_attribute(a, scratch));
    fn(std::string_view(a.name()), std::string_view(scratch));
  }
  return {};
}

}  // namespace kevrilon::ms
