/*
 * Works out the compression settings of one field by layering sources from general to specific:
 * the entry for its data type, then one column entry, then the field's own metadata. A later
 * source replaces only the values it sets. Metadata numbers and modes that do not parse are passed
 * over, so the earlier value stays.
 */
#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/base/ascii.h"
#include "platform/base/decimal.h"
#include "torvo/encoding/compression/strategy.h"

namespace torvo::encoding {
namespace {

// At most one sign, digits, nothing else; out of range does not parse.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand; without the second
  // test "+-5" would parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first foreign character, so "12x" gives 12 with ptr short of the end and
  // is refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void overlay(CompressionFieldParams* out, const CompressionFieldParams& in) {
  if (in.rle_threshold) out->rle_threshold = in.rle_threshold;
  if (in.compression) out->compression = in.compression;
  if (in.compression_level) out->compression_level = in.compression_level;
  if (in.bss) out->bss = in.bss;
  if (in.minichunk_size) out->minichunk_size = in.minichunk_size;
}

}  // namespace

// A single star acts as the wildcard: a trailing one is tried first, then a leading one, then the
// first inside. Further stars are compared as plain characters.
bool column_pattern_matches(std::string_view k, std::string_view s) {
  if (k == "*") return true;
  const size_t kk = k.size();
  const size_t n = s.size();
  if (!k.empty() && k.back() == '*') {
    return n >= kk - 1 && s.substr(0, kk - 1) == k.substr(0, kk - 1);
  }
  if (!k.empty() && k.front() == '*') {
    return n >= kk - 1 && s.substr(n - (kk - 1)) == k.substr(1);
  }
  const size_t star = k.find('*');
  if (star != std::string_view::npos) {
    const auto prefix = k.substr(0, star);
    const auto suffix = k.substr(star + 1);
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs 4, so "aba"
    // does not match.
    return n >= kk - 1 && s.starts_with(prefix) && s.ends_with(suffix);
  }
  return k == s;
}

CompressionFieldParams field_params_for(const CompressionParams& params, TorvoFileVersion version,
                                        const Field& field) {
  CompressionFieldParams out;
  if (!params.types.empty()) {
    if (auto type = field.data_type()) {
      if (auto it = params.types.find(type->to_string()); it != params.types.end()) out = it->second;
    }
  }
  // An exact name wins over patterns. Otherwise the first matching pattern in the container's
  // order applies alone; later matches are not merged.
  if (auto it = params.columns.find(field.name); it != params.columns.end()) {
    overlay(&out, it->second);
  } else {
    for (const auto& [key, value] : params.columns) {
      if (column_pattern_matches(key, field.name)) {
        overlay(&out, value);
        break;
      }
    }
  }
  const auto& meta = field.metadata;
  if (auto it = meta.find(kCompressionMetaKey); it != meta.end()) out.compression = it->second;
  if (auto it = meta.find(kCompressionLevelMetaKey); it != meta.end()) {
    if (auto v = parse_decimal<int32_t>(it->second)) out.compression_level = v;
  }
  if (auto it = meta.find(kRleThresholdMetaKey); it != meta.end()) {
    if (auto v = base::parse_double(it->second)) out.rle_threshold = v;
  }
  if (auto it = meta.find(kBssMetaKey); it != meta.end()) {
    // "off", "on" and "auto" hold no 'i' or 'k', the only ASCII letters a non-ASCII character
    // lower-cases to, so ASCII lower-casing accepts exactly what full lower-casing would.
    const std::string v = base::ascii_lowercase(it->second);
    if (v == "off") out.bss = ByteStreamSplitMode::kOff;
    if (v == "on") out.bss = ByteStreamSplitMode::kOn;
    if (v == "auto") out.bss = ByteStreamSplitMode::kAuto;
  }
  if (auto it = meta.find(kMinichunkSizeMetaKey); it != meta.end()) {
    if (auto v = parse_decimal<int64_t>(it->second)) {
      // From 32768 up the value needs kV2_2 or later; for older versions it is dropped and the
      // type's or column's setting stands.
      if (*v < 32768 || version >= TorvoFileVersion::kV2_2) out.minichunk_size = v;
    }
  }
  return out;
}

}  // namespace torvo::encoding
