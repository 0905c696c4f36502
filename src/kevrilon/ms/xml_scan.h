// Text and byte searches of the mzML reader, which never parses a whole document as XML: it frames
// the document with these searches and hands only small fragments to the XML parser.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace kevrilon::ms {

// Offset of the '<' of the first start tag of `name` at or after `from` (the name followed by
// white space, '/' or '>'), or nullopt. Blind to XML structure: comments are searched too.
std::optional<size_t> find_start_tag(std::string_view bytes, size_t from, std::string_view name);

// The raw text between `name="` and the next '"' at its first occurrence, or nullopt. No entity
// is decoded; single quotes or blanks around '=' are not recognised.
std::optional<std::string> attribute_value(std::string_view text, std::string_view name);

// The document tail without the index of an indexedmzML file: up to "<indexList" with trailing
// white space removed, else through "</mzML>", else all of it. Decoded as UTF-8 with replacement.
std::string cut_index_tail(std::string_view bytes);

// First offset of `needle` in `hay` at or after `from`, or nullopt.
std::optional<size_t> find_bytes(std::string_view hay, std::string_view needle, size_t from = 0);

// The comments, CDATA sections and processing instructions of a document. Markup inside them is
// no markup, so the framing searches look past them: `<!-- </spectrumList> -->` ends no list.
class SkippedMarkup {
 public:
  SkippedMarkup() = default;
  // Ranges found by a scan done elsewhere: [start, end), ascending and disjoint.
  explicit SkippedMarkup(std::vector<std::pair<size_t, size_t>> ranges)
      : ranges_(std::move(ranges)) {}

  // Finds them in `bytes` in one pass; one that never ends runs to the end of the bytes.
  static SkippedMarkup scan(std::string_view bytes);

  // As find_bytes and find_start_tag, without the hits inside a skipped range. `hay` starts at
  // offset `base` of the scanned document.
  std::optional<size_t> find(std::string_view hay, std::string_view needle, size_t from = 0,
                             size_t base = 0) const;
  std::optional<size_t> find_start_tag(std::string_view bytes, size_t from, std::string_view name,
                                       size_t base = 0) const;
  // The end of the skipped range holding document offset `at`, or nullopt.
  std::optional<size_t> skipped_until(size_t at) const;

 private:

  std::vector<std::pair<size_t, size_t>> ranges_;  // [start, end), ascending, disjoint
};

// The number of leading bytes of `bytes` below 0x80 (its size when all are).
size_t ascii_prefix_length(std::string_view bytes);

// Strict UTF-8 check: nullopt when valid, else the decoder's message ("invalid utf-8 sequence of
// n bytes from index i" or "incomplete utf-8 byte sequence from index i").
std::optional<std::string> utf8_error(std::string_view bytes);

// UTF-8 decoding with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Removes white space in the Unicode sense from both ends (or only the end) of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view text);
std::string_view trim_unicode_ws_end(std::string_view text);

// Appends `text` to `out` with the five predefined entities and numeric character references
// decoded. On a bad reference returns its description and leaves `out` partly written.
std::optional<std::string> unescape_xml(std::string_view text, std::string& out);

// Transcodes ISO-8859-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace kevrilon::ms
