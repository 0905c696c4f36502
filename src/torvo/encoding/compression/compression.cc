#include "torvo/encoding/compression/compression.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "platform/base/endian.h"
#include "platform/base/intended_wrap.h"

namespace torvo::encoding {

Result<CompressionScheme> parse_compression_scheme(std::string_view text) {
  if (text == "none") return CompressionScheme::kNone;
  if (text == "fsst") return CompressionScheme::kFsst;
  if (text == "zstd") return CompressionScheme::kZstd;
  if (text == "lz4") return CompressionScheme::kLz4;
  return std::unexpected(
      TorvoError::invalid_input(fmt::format("Unknown compression scheme: {}", text)));
}

std::string_view compression_scheme_name(CompressionScheme scheme) {
  switch (scheme) {
    case CompressionScheme::kNone:
      return "none";
    case CompressionScheme::kFsst:
      return "fsst";
    case CompressionScheme::kZstd:
      return "zstd";
    case CompressionScheme::kLz4:
      return "lz4";
  }
  return "none";
}

namespace {

constexpr uint64_t kFsstMarker = 0x46535354;
constexpr size_t kFsstPassThrough = 32767;
constexpr uint8_t kEscape = 255;

struct SymbolTable {
  std::vector<uint64_t> symbols;  // first byte lowest
  std::vector<uint8_t> lengths;
};

std::vector<uint8_t> write_table(const SymbolTable& t, bool compressed) {
  std::vector<uint8_t> out(kFsstSymbolTableSize, 0);
  uint64_t header = t.symbols.size() | (kFsstMarker << 32);
  if (compressed) header |= uint64_t{1} << 24;
  base::store_le<uint64_t>(out.data(), header);
  for (size_t i = 0; i < t.symbols.size(); ++i) {
    base::store_le<uint64_t>(out.data() + 8 + 8 * i, t.symbols[i]);
    out[8 + 8 * t.symbols.size() + i] = t.lengths[i];
  }
  return out;
}

uint64_t load_symbol(const uint8_t* p, size_t len) {
  uint64_t v = 0;
  std::memcpy(&v, p, len);
  return v;  // little-endian machine
}

// Candidate symbols are the substrings of 1..8 bytes of a sample; each keeps the bytes it saves
// over escaping (2 per byte escaped, 1 per code emitted). One greedy pass over an evenly strided
// sample rather than generations of retraining on a random one: the same page always gives the
// same bytes, and the table keeps the standard layout (the sentinel and prefix-count header bytes
// stay 0, which decoders do not read), so any FSST decoder reads it.
SymbolTable train(std::span<const uint8_t> bytes) {
  const size_t sample = std::min<size_t>(bytes.size(), 1 << 16);
  const size_t stride = bytes.size() / sample;  // >= 1
  // Counts of (length, symbol) in an open-addressing table; a free slot has length 0.
  struct Slot {
    uint64_t symbol = 0;
    uint64_t count = 0;
    uint8_t len = 0;
  };
  std::vector<Slot> table(1 << 12);
  size_t used = 0;
  auto slot_of = [](const std::vector<Slot>& t, uint64_t symbol, uint8_t len) {
    // A golden-ratio multiply, modulo 2^64, spreads the symbol over the high bits taken.
    uint64_t h =
        base::wrapping_mul<uint64_t>(symbol ^ (uint64_t{len} << 59), 0x9E3779B97F4A7C15ull);
    const size_t mask = t.size() - 1;
    size_t at = static_cast<size_t>(h >> 40) & mask;
    while (t[at].len != 0 && (t[at].len != len || t[at].symbol != symbol)) at = (at + 1) & mask;
    return at;
  };
  auto count = [&](uint64_t symbol, uint8_t len) {
    size_t at = slot_of(table, symbol, len);
    if (table[at].len == 0) {
      table[at] = {symbol, 0, len};
      if (++used * 2 > table.size()) {
        std::vector<Slot> grown(table.size() * 2);
        for (const Slot& e : table) {
          if (e.len != 0) grown[slot_of(grown, e.symbol, e.len)] = e;
        }
        table = std::move(grown);
        at = slot_of(table, symbol, len);
      }
    }
    ++table[at].count;
  };
  for (size_t chunk = 0; chunk < sample; chunk += 4096) {
    const size_t begin = chunk * stride;
    const size_t end = std::min(bytes.size(), begin + 4096);
    for (size_t i = begin; i < end; ++i) {
      for (size_t len = 1; len <= 8 && i + len <= end; ++len) {
        count(load_symbol(bytes.data() + i, len), static_cast<uint8_t>(len));
      }
    }
  }
  struct Candidate {
    uint64_t gain;
    uint64_t symbol;
    uint8_t len;
  };
  std::vector<Candidate> candidates;
  for (const Slot& e : table) {
    if (e.len == 0 || (e.count < 2 && e.len > 1)) continue;
    candidates.push_back({e.count * (2 * uint64_t{e.len} - 1), e.symbol, e.len});
  }
  const size_t keep = std::min<size_t>(candidates.size(), 255);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep),
                    candidates.end(), [](const Candidate& a, const Candidate& b) {
                      if (a.gain != b.gain) return a.gain > b.gain;
                      return a.symbol != b.symbol ? a.symbol < b.symbol : a.len < b.len;
                    });
  SymbolTable t;
  for (size_t i = 0; i < keep; ++i) {
    t.symbols.push_back(candidates[i].symbol);
    t.lengths.push_back(candidates[i].len);
  }
  return t;
}

}  // namespace

FsstCompressed fsst_compress(std::span<const uint8_t> bytes, std::span<const int64_t> offsets) {
  FsstCompressed out;
  const size_t strings = offsets.empty() ? 0 : offsets.size() - 1;
  const int64_t base = offsets.empty() ? 0 : offsets[0];
  if (bytes.size() <= kFsstPassThrough) {
    // Kept bytes start at the first string and their offsets at 0, as coded output does: the
    // blocks of a page always start at 0, so only a caller handing in a later start sees this.
    out.symbol_table = write_table({}, false);
    out.bytes.assign(bytes.begin() + base, bytes.begin() + (strings ? offsets[strings] : base));
    for (int64_t o : offsets) out.offsets.push_back(o - base);
    return out;
  }
  const SymbolTable table = train(bytes.subspan(static_cast<size_t>(base)));
  // Symbols by first byte, longest first: the first that matches is the longest match.
  struct Entry {
    uint64_t symbol;
    uint64_t mask;
    uint8_t len;
    uint8_t code;
  };
  std::array<std::vector<Entry>, 256> by_first;
  for (size_t i = 0; i < table.symbols.size(); ++i) {
    const uint8_t len = table.lengths[i];
    const uint64_t mask = len == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
    by_first[table.symbols[i] & 0xFF].push_back(
        {table.symbols[i], mask, len, static_cast<uint8_t>(i)});
  }
  for (auto& list : by_first) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return a.len > b.len; });
  }
  out.symbol_table = write_table(table, true);
  out.bytes.reserve(bytes.size());
  out.offsets.reserve(offsets.size());
  out.offsets.push_back(0);
  for (size_t s = 0; s < strings; ++s) {
    size_t i = static_cast<size_t>(offsets[s]);
    const size_t end = static_cast<size_t>(offsets[s + 1]);
    while (i < end) {
      bool found = false;
      const size_t left = std::min<size_t>(8, end - i);
      const uint64_t word =
          left == 8 ? load_symbol(bytes.data() + i, 8) : load_symbol(bytes.data() + i, left);
      for (const Entry& e : by_first[bytes[i]]) {
        if (e.len <= left && (word & e.mask) == e.symbol) {
          out.bytes.push_back(e.code);
          i += e.len;
          found = true;
          break;
        }
      }
      if (!found) {
        out.bytes.push_back(kEscape);
        out.bytes.push_back(bytes[i++]);
      }
    }
    out.offsets.push_back(static_cast<int64_t>(out.bytes.size()));
  }
  return out;
}

Result<FsstCompressed> fsst_decompress(std::span<const uint8_t> symbol_table,
                                       std::span<const uint8_t> bytes,
                                       std::span<const int64_t> offsets) {
  const auto wrong_size = [] {
    return std::unexpected(TorvoError::io(fmt::format(
        "the symbol table buffer for FSST decoder must have size {}", kFsstSymbolTableSize)));
  };
  // The header is judged before the length, so a foreign buffer is named as such; only the
  // marker's bits are required, as other writers may set more.
  if (symbol_table.size() < 8) return wrong_size();
  const uint64_t header = base::load_le<uint64_t>(symbol_table.data());
  constexpr uint64_t kMagic = kFsstMarker << 32;
  if ((header & kMagic) != kMagic) {
    return std::unexpected(TorvoError::io("the input buffer is not a valid FSST compressed data"));
  }
  if (symbol_table.size() != kFsstSymbolTableSize) return wrong_size();
  const size_t n = header & 0xff;
  const bool compressed = (header >> 24) & 1;
  // The output and its offsets are sized here, as they grow, so there is no caller's room to
  // check; the offsets come in the 64-bit form, which every caller widens its own to first.
  FsstCompressed out;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i] < 0 || offsets[i] > offsets[i + 1] ||
        static_cast<uint64_t>(offsets[i + 1]) > bytes.size()) {
      return std::unexpected(TorvoError::io("FSST offsets out of order or past the data"));
    }
  }
  out.offsets.reserve(offsets.size());
  out.offsets.push_back(0);
  // Uncompressed input comes back as its rows' bytes from offset 0, as decoded input does: the
  // caller reads both the same way, and bytes before the first row or between rows are no row's.
  if (!compressed) {
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      out.bytes.insert(out.bytes.end(), bytes.begin() + offsets[i], bytes.begin() + offsets[i + 1]);
      out.offsets.push_back(static_cast<int64_t>(out.bytes.size()));
    }
    return out;
  }
  std::array<uint64_t, 256> symbols{};
  std::array<uint8_t, 256> lengths{};
  for (size_t i = 0; i < n; ++i) {
    symbols[i] = base::load_le<uint64_t>(symbol_table.data() + 8 + 8 * i);
    lengths[i] = symbol_table[8 + 8 * n + i];
    // A symbol is 1 to 8 bytes: a length outside that is a damaged table, refused before a code
    // of it could copy nothing or read past its 8-byte value.
    if (lengths[i] < 1 || lengths[i] > 8) {
      return std::unexpected(
          TorvoError::io("the input buffer is not a valid FSST compressed data"));
    }
  }
  // A code gives at most 8 bytes and an escape one, so with room for 8 bytes a code up front the
  // output never grows (and is never moved) while it is decoded.
  out.bytes.reserve(bytes.size() * 8);
  for (size_t s = 0; s + 1 < offsets.size(); ++s) {
    for (size_t i = static_cast<size_t>(offsets[s]); i < static_cast<size_t>(offsets[s + 1]);) {
      const uint8_t code = bytes[i++];
      // No writer ends a string on an escape or uses a code past its table; such a stream is
      // damaged, and decoding those bytes to nothing would hide the loss, so both are refused.
      if (code == kEscape) {
        if (i >= static_cast<size_t>(offsets[s + 1])) {
          return std::unexpected(TorvoError::io("FSST escape at the end of a string"));
        }
        out.bytes.push_back(bytes[i++]);
      } else if (code < n) {
        uint8_t sym[8];
        std::memcpy(sym, &symbols[code], 8);
        out.bytes.insert(out.bytes.end(), sym, sym + lengths[code]);
      } else {
        return std::unexpected(TorvoError::io("FSST code without a symbol"));
      }
    }
    out.offsets.push_back(static_cast<int64_t>(out.bytes.size()));
  }
  return out;
}

}  // namespace torvo::encoding
