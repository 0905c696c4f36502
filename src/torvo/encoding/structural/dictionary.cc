#include "torvo/encoding/structural/dictionary.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/decimal.h"
#include "platform/base/endian.h"
#include "platform/base/intended_wrap.h"
#include "platform/base/checked.h"

namespace torvo::encoding {
namespace {

constexpr uint64_t kMaxEntries = (uint64_t{1} << 31) - 1;

uint64_t sat_add(uint64_t a, uint64_t b) { return base::saturating_add(a, b); }
uint64_t sat_mul(uint64_t a, uint64_t b) { return base::saturating_mul(a, b); }

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether `s` is a plain decimal float (sign, digits with an optional point, optional exponent)
// or one of the words inf, infinity and nan in any case. strtod takes more (blanks, hex floats,
// "nan(...)"), and such texts must fall back to the default like any other unusable value.
bool float_syntax(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const std::string word = base::ascii_lowercase(s);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  size_t i = 0, digits = 0;
  auto is_digit = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!is_digit(i)) return false;
    while (is_digit(i)) ++i;
  }
  return i == s.size();
}

std::optional<double> parse_f64(const std::string& s) {
  if (!float_syntax(s)) return std::nullopt;
  return base::parse_double(s);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

uint64_t env_u64(const char* name, uint64_t fallback) {
  auto v = env(name);
  if (!v) return fallback;
  return parse_u64(*v).value_or(fallback);
}

// The shortest decimal text that reads back as `v`, its exponent with neither a plus sign nor
// leading zeros (1e300, 2.5e-7).
std::string shortest_text(double v) {
  std::string text = fmt::format("{}", v);
  size_t at = text.find('e');
  if (at == std::string::npos) return text;
  ++at;
  if (text[at] == '+') text.erase(at, 1);
  if (text[at] == '-') ++at;
  while (at + 1 < text.size() && text[at] == '0') text.erase(at, 1);
  return text;
}

// The 64-bit finaliser of MurmurHash3 multiplies modulo 2^64 on purpose.
template <size_t W>
KEV_INTENDED_WRAP uint64_t key_hash(const uint8_t* p) {
  if constexpr (W <= 8) {
    uint64_t v = 0;
    std::memcpy(&v, p, W);
    // Every input bit reaches the low bits the table uses (floats keep theirs high).
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ull;
    return v ^ (v >> 33);
  } else {
    return XXH3_64bits(p, W);
  }
}

// Values of W bytes looked up in an open-addressing table of entry numbers (0 = free slot)
// whose keys are the dictionary bytes themselves: no node per entry, no copy of the key.
template <size_t W>
std::optional<DictionaryEncoded> encode_fixed(const FixedWidthDataBlock& fw, uint64_t max_size,
                                              uint32_t max_card) {
  // Blocks are built with a data buffer of num_values whole values. One whose count and buffer
  // disagree is encoded over the values both hold, and its indices block counts those values: no
  // index is made for bytes that are not there, and none is left out for a value that is.
  const uint64_t n = std::min<uint64_t>(fw.num_values, fw.data.size() / W);
  std::vector<uint32_t> indices;
  indices.reserve(n);
  std::vector<uint8_t> dict;
  dict.reserve(std::min<uint64_t>(n, 1024) * W);
  std::vector<uint32_t> slots(1024, 0);
  uint64_t mask = slots.size() - 1;
  uint64_t entries = 0;
  const uint8_t* data = fw.data.data();
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* key = data + i * W;
    uint64_t pos = key_hash<W>(key) & mask;
    uint32_t index;
    while (true) {
      const uint32_t slot = slots[pos];
      if (slot == 0) {
        if (max_card == 0 || entries >= max_card || entries >= kMaxEntries) return std::nullopt;
        dict.insert(dict.end(), key, key + W);
        index = static_cast<uint32_t>(entries++);
        slots[pos] = index + 1;
        if (entries * 2 > slots.size()) {
          slots.assign(slots.size() * 2, 0);
          mask = slots.size() - 1;
          for (uint64_t e = 0; e < entries; ++e) {
            uint64_t at = key_hash<W>(dict.data() + e * W) & mask;
            while (slots[at] != 0) at = (at + 1) & mask;
            slots[at] = static_cast<uint32_t>(e + 1);
          }
        }
        break;
      }
      if (std::memcmp(dict.data() + uint64_t{slot - 1} * W, key, W) == 0) {
        index = slot - 1;
        break;
      }
      pos = (pos + 1) & mask;
    }
    indices.push_back(index);
    if (4 * indices.size() + W * entries > max_size) return std::nullopt;
  }
  DataBlock idx(
      FixedWidthDataBlock{TorvoBuffer::from_typed_vec(std::move(indices)), 32, n, BlockInfo()});
  DataBlock d(
      FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(dict)), W * 8, entries, BlockInfo()});
  (void)idx.compute_stat();
  (void)d.compute_stat();
  return DictionaryEncoded{std::move(idx), std::move(d)};
}

std::optional<DictionaryEncoded> encode_variable(const VariableWidthBlock& vw, uint64_t max_size,
                                                 uint32_t max_card) {
  const uint64_t ow = vw.bits_per_offset / 8;
  const uint64_t n = vw.num_values;
  // Counted without wrapping: a count that contradicts its offsets is no block to encode.
  if (n == UINT64_MAX || ow == 0 || (n + 1) > vw.offsets.size() / ow) return std::nullopt;
  auto off = [&](uint64_t i) {
    return ow == 4 ? base::load_le<uint32_t>(vw.offsets.data() + 4 * i)
                   : base::load_le<uint64_t>(vw.offsets.data() + 8 * i);
  };
  // The longest value only sizes the first reservation of the dictionary's bytes: a block that
  // lacks the statistic is encoded alike from a smaller reservation, not refused.
  uint64_t max_len = 0;
  if (auto stat = vw.get_stat(Stat::kMaxLength)) {
    auto v = stat_values(*stat);
    if (!v.empty()) max_len = v[0];
  }
  std::vector<uint32_t> indices;
  indices.reserve(n);
  std::vector<uint8_t> data;
  data.reserve(
      std::min({max_size, vw.data.size(), std::max<uint64_t>(1024, sat_mul(32, max_len))}));
  std::vector<uint64_t> offsets{0};
  // Entry numbers (0 = free) in an open-addressing table; keys are the dictionary's own bytes.
  std::vector<uint32_t> slots(1024, 0);
  std::vector<uint64_t> hashes;
  uint64_t mask = slots.size() - 1;
  const char* base = reinterpret_cast<const char*>(vw.data.data());
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t a = off(k), b = off(k + 1);
    if (a > b || b > vw.data.size()) return std::nullopt;
    std::string_view value(base + a, b - a);
    const uint64_t h = XXH3_64bits(value.data(), value.size());
    uint64_t pos = h & mask;
    uint32_t index;
    while (true) {
      const uint32_t slot = slots[pos];
      if (slot == 0) {
        const uint64_t entries = offsets.size() - 1;
        if (max_card == 0 || entries >= max_card || entries >= kMaxEntries) return std::nullopt;
        data.insert(data.end(), value.begin(), value.end());
        if (ow == 4 && data.size() >= (uint64_t{1} << 32)) return std::nullopt;
        offsets.push_back(data.size());
        hashes.push_back(h);
        index = static_cast<uint32_t>(entries);
        slots[pos] = index + 1;
        if ((entries + 1) * 2 > slots.size()) {
          slots.assign(slots.size() * 2, 0);
          mask = slots.size() - 1;
          for (uint64_t e = 0; e <= entries; ++e) {
            uint64_t at = hashes[e] & mask;
            while (slots[at] != 0) at = (at + 1) & mask;
            slots[at] = static_cast<uint32_t>(e + 1);
          }
        }
        break;
      }
      const uint64_t e = slot - 1;
      if (hashes[e] == h && offsets[e + 1] - offsets[e] == value.size() &&
          (value.empty() ||
           std::memcmp(data.data() + offsets[e], value.data(), value.size()) == 0)) {
        index = static_cast<uint32_t>(e);
        break;
      }
      pos = (pos + 1) & mask;
    }
    indices.push_back(index);
    const uint64_t size =
        sat_add(sat_add(4 * indices.size(), data.size()), sat_mul(ow, offsets.size()));
    if (size > max_size) return std::nullopt;
  }
  std::vector<uint8_t> off_bytes(offsets.size() * ow);
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (ow == 4) {
      base::store_le<uint32_t>(off_bytes.data() + 4 * i, static_cast<uint32_t>(offsets[i]));
    } else {
      base::store_le<uint64_t>(off_bytes.data() + 8 * i, offsets[i]);
    }
  }
  const uint64_t entries = offsets.size() - 1;
  DataBlock idx(
      FixedWidthDataBlock{TorvoBuffer::from_typed_vec(std::move(indices)), 32, n, BlockInfo()});
  DataBlock d(VariableWidthBlock{TorvoBuffer::from_vec(std::move(data)),
                                 TorvoBuffer::from_vec(std::move(off_bytes)), vw.bits_per_offset,
                                 entries, BlockInfo()});
  (void)idx.compute_stat();
  (void)d.compute_stat();
  return DictionaryEncoded{std::move(idx), std::move(d)};
}

// Nearly all sampled values distinct (or an unreadable sample) means no dictionary.
bool sampled_cardinality_is_high(const DataBlock& block, uint64_t n) {
  const uint64_t s = std::min<uint64_t>(n, 4096);
  const uint64_t step = std::max<uint64_t>(1, n / s);
  const auto mostly_distinct = [&](uint64_t distinct) {
    return n >= 1024 && static_cast<double>(distinct) / static_cast<double>(s) >= 0.98;
  };
  const uint64_t room = std::min<uint64_t>(n, 1024);
  if (const auto* vw = block.as_variable_width()) {
    std::unordered_set<uint64_t> seen;
    seen.reserve(room);
    const uint64_t ow = vw->bits_per_offset / 8;
    for (uint64_t k = 0; k < s; ++k) {
      const uint64_t i = k * step;
      if ((i + 2) * ow > vw->offsets.size()) return true;
      const uint64_t a = ow == 4 ? base::load_le<uint32_t>(vw->offsets.data() + 4 * i)
                                 : base::load_le<uint64_t>(vw->offsets.data() + 8 * i);
      const uint64_t b = ow == 4 ? base::load_le<uint32_t>(vw->offsets.data() + 4 * i + 4)
                                 : base::load_le<uint64_t>(vw->offsets.data() + 8 * i + 8);
      if (a > b || b > vw->data.size()) return true;
      seen.insert(XXH3_64bits(vw->data.data() + a, b - a));
    }
    return mostly_distinct(seen.size());
  }
  // Fixed-width values are counted by value: two 16-byte values can share a hash, and counting
  // hashes would then take a page of distinct values for one with repeats.
  const auto* fw = block.as_fixed_width();
  const uint64_t w = fw->bits_per_value / 8;
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& v) const {
      return std::hash<uint64_t>()(v.first ^
                                   base::wrapping_mul<uint64_t>(v.second, 0x9e3779b97f4a7c15ull));
    }
  };
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> seen;
  seen.reserve(room);
  for (uint64_t k = 0; k < s; ++k) {
    const uint64_t i = k * step;
    if ((i + 1) * w > fw->data.size()) return true;
    const uint8_t* p = fw->data.data() + i * w;
    seen.insert({base::load_le<uint64_t>(p), w == 16 ? base::load_le<uint64_t>(p + 8) : 0});
  }
  return mostly_distinct(seen.size());
}

}  // namespace

std::optional<DictionaryEncoded> try_dictionary_encode(const DataBlock& block,
                                                       uint64_t max_encoded_size,
                                                       uint32_t max_cardinality) {
  if (const auto* fw = block.as_fixed_width()) {
    if (fw->bits_per_value == 64) return encode_fixed<8>(*fw, max_encoded_size, max_cardinality);
    if (fw->bits_per_value == 128) return encode_fixed<16>(*fw, max_encoded_size, max_cardinality);
    return std::nullopt;
  }
  if (const auto* vw = block.as_variable_width()) {
    if (vw->bits_per_offset == 32 || vw->bits_per_offset == 64) {
      return encode_variable(*vw, max_encoded_size, max_cardinality);
    }
  }
  return std::nullopt;
}

Result<std::optional<DictionaryEncoded>> decide_dictionary_encoding(const DataBlock& block,
                                                                    const arrow::Metadata& metadata,
                                                                    TorvoFileVersion version) {
  using None = std::optional<DictionaryEncoded>;
  const auto* fw = block.as_fixed_width();
  const auto* vw = block.as_variable_width();
  const bool eligible = (vw && (vw->bits_per_offset == 32 || vw->bits_per_offset == 64)) ||
                        (fw && fw->bits_per_value == 128) ||
                        (fw && fw->bits_per_value == 64 && version >= TorvoFileVersion::kV2_2);
  if (!eligible) return None();
  const uint64_t n = block.num_values();
  if (n < env_u64("TORVO_ENCODING_DICT_TOO_SMALL", 100)) return None();
  std::optional<uint64_t> divisor;
  if (auto it = metadata.find("torvo-encoding:dict-divisor"); it != metadata.end()) {
    divisor = parse_u64(it->second);
  }
  uint64_t d = divisor.value_or(env_u64("TORVO_ENCODING_DICT_DIVISOR", 2));
  if (d == 0) d = 1;
  const uint64_t max_card = env_u64("TORVO_ENCODING_DICT_MAX_CARDINALITY", 100000);
  const uint64_t limit = std::min(n / d, max_card);
  if (limit == 0) return None();
  std::optional<double> ratio;
  if (auto it = metadata.find("torvo-encoding:dict-size-ratio"); it != metadata.end()) {
    ratio = parse_f64(it->second);
  }
  if (!ratio) {
    if (auto e = env("TORVO_ENCODING_DICT_SIZE_RATIO")) ratio = parse_f64(*e);
  }
  const double r = ratio.value_or(0.8);
  if (!(r > 0.0 && r <= 1.0)) {
    const std::string text = std::isnan(r)   ? "NaN"
                             : std::isinf(r) ? (r > 0 ? "inf" : "-inf")
                                             : shortest_text(r);
    return fail(TorvoError::invalid_input(fmt::format(
        "Invalid parameter: dict-size-ratio is {} which is not in the range (0, 1].", text)));
  }
  const uint64_t size = fw ? fw->data.size() : vw->data.size() + vw->offsets.size();
  if (size == 0) return None();
  const double budget_f = r * static_cast<double>(size);
  const uint64_t budget =
      budget_f >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(budget_f);
  if (n > 0 && sampled_cardinality_is_high(block, n)) return None();
  return try_dictionary_encode(block, budget,
                               static_cast<uint32_t>(std::min<uint64_t>(limit, kMaxEntries)));
}

}  // namespace torvo::encoding
