// Diagnostic text of a loaded full-text index's records: the partitions, their token sets, doc
// sets and posting-list readers, in the structured form (the record's name, then each field in
// declaration order), on one line or, in the alternate form, one field per line indented by four.
//
//   debug_text(docs)           DocSet { row_ids: [7, 3], num_tokens: [1, 2], inv: [...], ... }
//   debug_text(docs, true)     DocSet {\n    row_ids: [\n        7,\n ...
//   partitions_debug_text(index)
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvo/core/debug_text.h"
#include "torvo/index/inverted/index.h"

namespace torvo::index {

using torvo::DebugValue;

// A quoted text with the usual escapes; bytes that are not UTF-8 become U+FFFD.
std::string quoted_debug_text(std::string_view bytes);
// Shortest text that reads back to the same float, always with a point or an exponent.
std::string float32_debug_text(float value);

std::string_view debug_text(TokenSetFormat format);  // "Arrow", "Fst"
DebugValue debug_value(const TokenSet& tokens);
DebugValue debug_value(const DocSet& docs);
DebugValue debug_value(const InvertedListReader& reader);
DebugValue debug_value(const InvertedIndex& index, const InvertedIndex::Partition& partition);

std::string debug_text(const TokenSet& tokens, bool alternate = false);
std::string debug_text(const DocSet& docs, bool alternate = false);
std::string debug_text(const InvertedListReader& reader, bool alternate = false);
// The index's partitions as a list of InvertedPartition records.
std::string partitions_debug_text(const InvertedIndex& index, bool alternate = false);
// The whole index as an InvertedIndex record.
std::string debug_text(const InvertedIndex& index, bool alternate = false);
// "RoaringBitmap<[1, 2]>"; past 15 values "RoaringBitmap<N values between A and B>".
std::string roaring_debug_text(const RoaringBitmap& bitmap);

}  // namespace torvo::index
