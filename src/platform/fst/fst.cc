/*
 * Builds and reads an ordered map from byte strings to 64-bit integers, stored as a compact graph
 * of nodes in one byte string. The builder takes keys in ascending order and keeps the path of the
 * latest key open on a stack; when a new key branches off, the nodes below the branch are written,
 * children first, and equal nodes are shared. Finishing writes the root and a footer. The reader
 * checks the footer on opening and decodes nodes as it meets them, from their last byte downwards.
 * A key's value is the sum of the outputs along its path plus the final output of its last node.
 */
#include "platform/fst/fst.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/base/intended_wrap.h"

namespace fst {

namespace {

constexpr uint64_t kVersion = 3;
// Stands for the final node without transitions or output, which is not written at all. It cannot
// clash with a real node, since those lie above the 16-byte header.
constexpr uint64_t kEmptyAddress = 0;
constexpr size_t kHeaderSize = 16;
constexpr size_t kIndexThreshold = 32;
// The order is part of the format: a byte is stored as its position plus one, and the reader looks
// it up here again, so changing the string would change the meaning of existing maps. Its 63
// characters fill the codes 1 to 63 that fit in six bits, leaving 0 for a byte not listed.
constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";

// Inverts the string above: 't' gets 1, 'e' gets 2, and an unlisted byte such as 'Z' keeps 0,
// which tells the writer to store the byte itself.
constexpr std::array<uint8_t, 256> make_codes() {
  std::array<uint8_t, 256> codes{};
  for (size_t i = 0; i < kCommonInputs.size(); ++i) {
    codes[static_cast<uint8_t>(kCommonInputs[i])] = static_cast<uint8_t>(i + 1);
  }
  return codes;
}
constexpr auto kCodes = make_codes();

// Entry i is the effect of shifting the byte i through the CRC bit by bit, so that the update can
// take a whole byte per step.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

// A checksum: the table index takes the low byte of the running value on purpose.
KEV_INTENDED_WRAP uint32_t crc32c_update(uint32_t crc, std::string_view bytes) {
  crc = ~crc;
  for (unsigned char b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Zero still takes one byte, 255 takes one and 256 takes two. The n < 8 test comes first because
// shifting a 64-bit value by 64 is undefined.
uint8_t bytes_needed(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// Writes the low byte first: 0x0102 in width 2 becomes 02 01. Width 0 writes nothing, and bytes
// above the width are dropped, so the width must come from bytes_needed of this value or a larger
// one.
void put_uint(std::string& out, uint64_t v, uint8_t width) {
  for (uint8_t i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Copies because the position need not be aligned. The bytes are taken in the machine's order,
// which matches put_uint on a little-endian host. The caller must make sure that eight bytes are
// there.
uint64_t read_u64(std::string_view s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

// Makes a key printable for an error message: text if its bytes have the shape of UTF-8, otherwise
// a list of numbers, so the bytes FF 01 become "[255, 1]".
std::string key_text(std::string_view key) {
  bool utf8 = true;
  for (size_t i = 0; i < key.size() && utf8;) {
    const auto b = static_cast<uint8_t>(key[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three. A continuation byte in lead position gives 0 and ends the check.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > key.size()) {
      utf8 = false;
      break;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<uint8_t>(key[i + k]) & 0xC0) != 0x80) utf8 = false;
    }
    i += len;
  }
  if (utf8) return std::string(key);
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(static_cast<uint8_t>(key[i]));
  }
  return out + "]";
}

}  // namespace

// The checksum's mask: the rotation and the added constant are meant to wrap modulo 2^32.
KEV_INTENDED_WRAP uint32_t masked_crc32c(std::string_view bytes) {
  const uint32_t crc = crc32c_update(0, bytes);
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

// ---- building -------------------------------------------------------------------------------------

MapBuilder::MapBuilder() {
  // Room for a small map's bytes from the start, so that it is written without regrowing.
  out_.reserve(10240);
  // The version and a zero word make up the 16-byte header, so the first node starts at offset 16.
  put_uint(out_, kVersion, 8);
  put_uint(out_, 0, 8);
  // The root. It stays at the bottom of the stack until finish, which is why the other methods may
  // use stack_[0] and stack_.back() unchecked.
  stack_.emplace_back();
}

MapBuilder::~MapBuilder() = default;

void MapBuilder::write(std::string_view bytes) { out_.append(bytes); }

// Between calls, stack_[i] is the node reached after i bytes of the previous key, and its
// last_input and last_output describe the still open transition to stack_[i + 1]. A refused key
// returns before anything is changed, so the builder can go on with the next one.
Result<void> MapBuilder::insert(std::string_view key, uint64_t value) {
  if (has_previous_) {
    if (key == previous_) {
      return std::unexpected("Error inserting duplicate key: '" + key_text(key) + "'.");
    }
    // string_view compares bytes as unsigned, which is the same order in which the reader expects
    // transitions.
    if (key < previous_) {
      return std::unexpected("Error inserting out-of-order key: '" + key_text(key) +
                             "'. (Previous key was '" + key_text(previous_) +
                             "'.) Keys must be inserted in lexicographic order.");
    }
  }
  has_previous_ = true;
  previous_.assign(key);
  ++len_;
  // The empty key sorts before all others, so it can get here only as the first key, while the
  // stack holds just the root.
  if (key.empty()) {
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = value;
    return {};
  }
  // The common prefix with the previous key; outputs along it keep what both share.
  size_t i = 0;
  // The part of the value not yet placed on the path. With "ab" at 10, inserting "ac" at 4 lowers
  // the 'a' output from 10 to 4 and moves the other 6 to 'b'; 'c' then gets 0. The sums are still
  // 4 + 6 = 10 and 4 + 0 = 4.
  uint64_t out = value;
  while (i < key.size()) {
    auto& u = stack_[i];
    if (!u.has_last || u.last_input != static_cast<uint8_t>(key[i])) break;
    const uint64_t common = std::min(u.last_output, out);
    const uint64_t add = u.last_output - common;
    out -= common;
    u.last_output = common;
    ++i;
    // What was taken off this transition goes to every way on from the next node: ending there,
    // its closed transitions and its open one. Missing one would change the value of a key already
    // inserted.
    if (add != 0) {
      auto& next = stack_[i];
      if (next.node.is_final) next.node.final_output += add;
      for (auto& t : next.node.trans) t.output += add;
      if (next.has_last) next.last_output += add;
    }
  }
  // Keys ascend, so no later key can reach the nodes below the branch and they can be written now.
  // If the new key merely extends the previous one, there is nothing below and this does nothing.
  compile_from(i);
  // The rest of the key as new nodes.
  auto& top = stack_.back();
  top.has_last = true;
  // i is within the key here: a key that matched to its end would be a prefix of the previous key
  // or equal to it, and the order check has refused both.
  top.last_input = static_cast<uint8_t>(key[i]);
  // The rest of the value goes on the first new transition, as early as possible; those after it
  // carry 0.
  top.last_output = out;
  for (size_t k = i + 1; k < key.size(); ++k) {
    Unfinished u;
    u.has_last = true;
    u.last_input = static_cast<uint8_t>(key[k]);
    stack_.push_back(std::move(u));
  }
  Unfinished leaf;
  leaf.node.is_final = true;
  stack_.push_back(std::move(leaf));
  return {};
}

// Writes the nodes deeper than `depth` from the bottom up. A transition needs its target's
// address, so each node is closed with the address of the child just compiled before being
// compiled itself. The node at `depth` gets its open transition closed but stays on the stack,
// ready for another.
void MapBuilder::compile_from(size_t depth) {
  std::optional<uint64_t> addr;
  while (depth + 1 < stack_.size()) {
    Unfinished u = std::move(stack_.back());
    stack_.pop_back();
    if (addr && u.has_last) u.node.trans.push_back({u.last_input, u.last_output, *addr});
    addr = compile(u.node);
  }
  auto& top = stack_.back();
  if (addr && top.has_last) {
    top.node.trans.push_back({top.last_input, top.last_output, *addr});
    top.has_last = false;
  }
}

uint64_t MapBuilder::compile(const Node& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
  // An equal node written before is shared rather than written again.
  constexpr size_t kBuckets = 10'000;
  uint64_t h = 14695981039346656037ull;
  // FNV-1a over the node's fields: the multiply is meant to wrap modulo 2^64.
  auto mix = [&h](uint64_t v) KEV_INTENDED_WRAP { h = (h ^ v) * 1099511628211ull; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output);
  for (const auto& t : node.trans) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  // Allocated on the first node that needs it, so a map without such nodes doesn't pay for the
  // buckets.
  if (registry_.empty()) registry_.resize(kBuckets);
  auto& cells = registry_[h % kBuckets];
  for (size_t i = 0; i < cells.size(); ++i) {
    // The hash only picks the bucket; the full comparison decides, so a collision can never merge
    // different nodes.
    if (cells[i].used && cells[i].node == node) {
      // Moves the match to the front and shifts those before it by one: A B C with a match on C
      // becomes C A B. Buckets are thus ordered by recent use.
      std::rotate(cells.begin(), cells.begin() + i, cells.begin() + i + 1);
      return cells[0].address;
    }
  }
  const uint64_t address = write_node(node);
  // Brings the least recently used cell to the front to be overwritten. A node forgotten this way
  // may be written a second time, which costs space but leaves the map correct.
  std::rotate(cells.begin(), cells.end() - 1, cells.end());
  cells[0] = Registered{node, address, true};
  return address;
}

// Lays a node out to be read backwards: the state byte comes last and its position is the node's
// address. The layout must stay in step with Map::node.
uint64_t MapBuilder::write_node(const Node& node) {
  const uint64_t start = out_.size();
  // Distances run from the node's first byte. A real target lies below it, so its distance is at
  // least 1 and 0 is free to mean the empty node.
  auto delta_of = [&](uint64_t target) { return target == kEmptyAddress ? 0 : start - target; };
  std::string bytes;
  if (!node.is_final && node.trans.size() == 1) {
    const auto& t = node.trans[0];
    const uint8_t code = kCodes[t.input];
    // The target is the node that ends right before this one, so neither address nor output is
    // stored. For 'a', code 5, the whole node is the byte C5; for 'Z', which has no code, it is 5A
    // C0.
    if (t.output == 0 && t.target == last_addr_) {
      if (code == 0) bytes.push_back(static_cast<char>(t.input));
      bytes.push_back(static_cast<char>(0xC0 | code));
    } else {
      const uint8_t osize = t.output == 0 ? 0 : bytes_needed(t.output);
      const uint8_t tsize = bytes_needed(delta_of(t.target));
      put_uint(bytes, t.output, osize);
      put_uint(bytes, delta_of(t.target), tsize);
      bytes.push_back(static_cast<char>((tsize << 4) | osize));
      if (code == 0) bytes.push_back(static_cast<char>(t.input));
      bytes.push_back(static_cast<char>(0x80 | code));
    }
  } else {
    const size_t n = node.trans.size();
    uint8_t tsize = 0, osize = 0;
    bool any_outputs = node.is_final && node.final_output != 0;
    if (any_outputs) osize = bytes_needed(node.final_output);
    for (const auto& t : node.trans) {
      tsize = std::max(tsize, bytes_needed(delta_of(t.target)));
      osize = std::max(osize, bytes_needed(t.output));
      any_outputs = any_outputs || t.output != 0;
    }
    // bytes_needed gives at least 1 even for 0, so the width is cleared here when there is no
    // output to store, and the whole column is left out.
    if (!any_outputs) osize = 0;
    if (osize != 0) {
      if (node.is_final) put_uint(bytes, node.final_output, osize);
      // Written in reverse, so that the first transition lies nearest the state byte, where the
      // reader begins.
      for (size_t i = n; i > 0; --i) put_uint(bytes, node.trans[i - 1].output, osize);
    }
    for (size_t i = n; i > 0; --i) put_uint(bytes, delta_of(node.trans[i - 1].target), tsize);
    for (size_t i = n; i > 0; --i) bytes.push_back(static_cast<char>(node.trans[i - 1].input));
    if (n > kIndexThreshold) {
      std::string index(256, '\xFF');
      // Maps an input byte to the number of its transition; inputs without one keep 0xFF.
      for (size_t i = 0; i < n; ++i) index[node.trans[i].input] = static_cast<char>(i);
      bytes += index;
    }
    bytes.push_back(static_cast<char>((tsize << 4) | osize));
    const bool in_state = n >= 1 && n <= 63;
    // A count of 256 does not fit in a byte and is stored as 1. That is unambiguous, because a
    // real count of 1 is held in the state byte.
    if (!in_state) bytes.push_back(static_cast<char>(n == 256 ? 1 : n));
    bytes.push_back(static_cast<char>((node.is_final ? 0x40 : 0) | (in_state ? n : 0)));
  }
  write(bytes);
  last_addr_ = out_.size() - 1;
  return last_addr_;
}

// Must be the last call: it empties the stack and moves the bytes out. The order is fixed by the
// reader: key count, root address, then a checksum over everything before it, header included.
std::string MapBuilder::finish() {
  compile_from(0);
  Unfinished root = std::move(stack_[0]);
  stack_.clear();
  const uint64_t root_addr = compile(root.node);
  put_uint(out_, len_, 8);
  put_uint(out_, root_addr, 8);
  put_uint(out_, masked_crc32c(out_), 4);
  return std::move(out_);
}

// ---- reading --------------------------------------------------------------------------------------

Result<Map> Map::open(std::string bytes) {
  const size_t size = bytes.size();
  auto unknown = [&] {
    return std::unexpected(
        "Error opening FST with size " + std::to_string(size) +
        " bytes: An unknown error occurred. This usually means you're trying to read data that "
        "isn't actually an encoded FST.");
  };
  // 36 is the 16-byte header plus the 20-byte footer of version 3. It also keeps the reads below
  // within the string.
  if (size < 36) return unknown();
  Map m;
  m.version_ = read_u64(bytes, 0);
  if (m.version_ < 1 || m.version_ > 3) {
    return std::unexpected("Error opening FST: expected API version 3, got API version " +
                           std::to_string(m.version_) +
                           ". It looks like the FST you're trying to open is either not an FST "
                           "file or it was generated with a different version of the 'fst' "
                           "format. You'll either need to change the version of the library "
                           "you're using, or re-generate the FST.");
  }
  // Version 3 ends in a four-byte checksum. In such a map of 100 bytes the count is at 80, the
  // root address at 88 and the nodes end at 80.
  const size_t footer = m.version_ == 3 ? 20 : 16;
  m.len_ = read_u64(bytes, size - footer);
  m.root_ = read_u64(bytes, size - footer + 8);
  m.nodes_end_ = size - footer;
  if (m.root_ == kEmptyAddress) {
    // The root has address 0 when the map holds just the empty key with value 0; then no node is
    // written and the file is header and footer alone.
    if (!(m.version_ == 3 && size == 36)) return unknown();
  } else if (m.root_ < kHeaderSize || m.root_ >= m.nodes_end_) {
    return unknown();
  }
  m.bytes_ = std::move(bytes);
  return m;
}

Result<Map::NodeView> Map::node(uint64_t a) const {
  NodeView v;
  if (a == kEmptyAddress) {
    v.is_final = true;
    return v;
  }
  auto damaged = [a] {
    return std::unexpected("FST node at address " + std::to_string(a) + " is damaged");
  };
  if (a < kHeaderSize || a >= nodes_end_) return damaged();
  // Every byte a node uses lies in [kHeaderSize, a]; `at(p)` is checked against that.
  const auto* data = reinterpret_cast<const uint8_t*>(bytes_.data());
  // Positions are signed because sizes read from damaged data can carry them below zero, where an
  // unsigned value would wrap and pass the check.
  auto ok = [&](int64_t lo) { return lo >= static_cast<int64_t>(kHeaderSize); };
  auto uint_at = [&](int64_t lo, uint8_t width) {
    uint64_t x = 0;
    for (uint8_t i = 0; i < width; ++i) x |= uint64_t{data[lo + i]} << (8 * i);
    return x;
  };
  const int64_t A = static_cast<int64_t>(a);
  const uint8_t state = data[A];
  const uint8_t kind = state >> 6;
  // Undoes delta_of in write_node; `lowest` must be the node's first byte. A result is always
  // below the node itself, so following targets cannot loop.
  auto target_of = [&](uint64_t delta, int64_t lowest) -> std::optional<uint64_t> {
    if (delta == 0) return kEmptyAddress;
    if (delta > static_cast<uint64_t>(lowest)) return std::nullopt;
    return static_cast<uint64_t>(lowest) - delta;
  };
  if (kind == 3 || kind == 2) {
    const uint8_t code = state & 0x3F;
    int64_t p = A - 1;
    uint8_t input;
    if (code == 0) {
      if (!ok(p)) return damaged();
      input = data[p--];
    } else {
      input = static_cast<uint8_t>(kCommonInputs[code - 1]);
    }
    if (kind == 3) {
      // Nothing but the state byte and perhaps the input is stored, so the byte just below them is
      // the last byte of the target.
      const int64_t lowest = p + 1;
      if (lowest - 1 < 0) return damaged();
      v.inputs.push_back(input);
      v.outputs.push_back(0);
      v.targets.push_back(static_cast<uint64_t>(lowest - 1));
    } else {
      if (!ok(p)) return damaged();
      const uint8_t pack = data[p];
      const uint8_t tsize = pack >> 4, osize = pack & 0x0F;
      if (tsize > 8 || osize > 8) return damaged();
      const int64_t delta_lo = p - tsize, out_lo = delta_lo - osize;
      if (!ok(out_lo)) return damaged();
      auto target = target_of(uint_at(delta_lo, tsize), out_lo);
      if (!target) return damaged();
      v.inputs.push_back(input);
      v.outputs.push_back(uint_at(out_lo, osize));
      v.targets.push_back(*target);
    }
  } else {
    v.is_final = (state & 0x40) != 0;
    int64_t p = A - 1;
    size_t n = state & 0x3F;
    if (n == 0) {
      if (!ok(p)) return damaged();
      n = data[p--];
      if (n == 1) n = 256;
    }
    if (!ok(p)) return damaged();
    const uint8_t pack = data[p--];
    const uint8_t tsize = pack >> 4, osize = pack & 0x0F;
    if (tsize > 8 || osize > 8) return damaged();
    // Versions 1 and 2 differ from 3 only in the footer's checksum, so a large node of any
    // version carries the index; reading it otherwise would take index bytes for inputs.
    if (n > kIndexThreshold) p -= 256;
    // Downwards from p come the inputs, distances, outputs and final output. For a final node at
    // 50 with two transitions and one-byte widths, p is 48, inputs start at 47, distances at 45,
    // outputs at 43, and the node itself at 42. Checking that lowest position covers all the
    // blocks.
    const int64_t inputs_lo = p - static_cast<int64_t>(n) + 1;
    const int64_t deltas_lo = inputs_lo - static_cast<int64_t>(n) * tsize;
    const int64_t outputs_lo = deltas_lo - static_cast<int64_t>(n) * osize;
    const int64_t lowest = outputs_lo - (v.is_final ? osize : 0);
    if (!ok(lowest) || (n > 0 && tsize == 0)) return damaged();
    for (size_t i = 0; i < n; ++i) {
      v.inputs.push_back(data[p - static_cast<int64_t>(i)]);
      const int64_t d = inputs_lo - static_cast<int64_t>(i + 1) * tsize;
      auto target = target_of(uint_at(d, tsize), lowest);
      if (!target) return damaged();
      v.targets.push_back(*target);
      v.outputs.push_back(osize ? uint_at(deltas_lo - static_cast<int64_t>(i + 1) * osize, osize)
                                : 0);
    }
    if (v.is_final && osize) v.final_output = uint_at(lowest, osize);
    // Transitions ascend by input in a well-formed node; a reader relies on it for its order.
    for (size_t i = 1; i < n; ++i) {
      if (v.inputs[i] <= v.inputs[i - 1]) return damaged();
    }
  }
  return v;
}

// Each node on the path is decoded whole, every transition checked against the map's bounds,
// so a damaged map fails at the node where the damage lies. The input byte is then found by a
// scan of the decoded inputs, not through the 256-byte index a large node stores: the decoding
// has read every input already, and the scan costs no more than that.
namespace {

// The outputs along a path add up to a stored value, so in a sound map they never pass 2^64 - 1:
// a sum that would is a damaged map, refused rather than wrapped into another value.
Result<uint64_t> add_output(uint64_t sum, uint64_t output) {
  // Compares by subtraction, because adding first could wrap before the test.
  if (output > UINT64_MAX - sum) {
    return std::unexpected(std::string("FST outputs add up past 2^64 - 1"));
  }
  return sum + output;
}

}  // namespace

// An error means damage, an empty optional means the key is absent, and a value is the sum along
// the path. A missing transition ends the search early; a path that ends on a node that isn't
// final is merely a prefix of stored keys.
Result<std::optional<uint64_t>> Map::get(std::string_view key) const {
  uint64_t addr = root_, sum = 0;
  for (char c : key) {
    auto v = node(addr);
    if (!v) return std::unexpected(v.error());
    const auto b = static_cast<uint8_t>(c);
    size_t i = 0;
    while (i < v->inputs.size() && v->inputs[i] != b) ++i;
    if (i == v->inputs.size()) return std::optional<uint64_t>();
    auto added = add_output(sum, v->outputs[i]);
    if (!added) return std::unexpected(added.error());
    sum = *added;
    addr = v->targets[i];
  }
  auto v = node(addr);
  if (!v) return std::unexpected(v.error());
  if (!v->is_final) return std::optional<uint64_t>();
  auto value = add_output(sum, v->final_output);
  if (!value) return std::unexpected(value.error());
  return std::optional<uint64_t>(*value);
}

// Walks depth first with its own stack, so long keys don't use up the call stack. Keys arrive in
// ascending order: inputs ascend within a node, and a node's own key is reported before its
// children. A false from f ends the walk as a success. The key passed to f is a view of a buffer
// that changes as the walk moves on.
Result<void> Map::for_each(const std::function<bool(std::string_view, uint64_t)>& f) const {
  struct Frame {
    NodeView node;
    size_t next = 0;
    uint64_t sum = 0;
  };
  std::vector<Frame> stack;
  std::string key;
  auto push = [&](uint64_t addr, uint64_t sum) -> Result<bool> {
    auto v = node(addr);
    if (!v) return std::unexpected(v.error());
    // Every target lies below its node, so a path is at most as long as the map has bytes.
    if (stack.size() > bytes_.size()) return std::unexpected(std::string("FST path too long"));
    if (v->is_final) {
      auto value = add_output(sum, v->final_output);
      if (!value) return std::unexpected(value.error());
      if (!f(key, *value)) return false;
    }
    // The frame keeps the sum without the final output, which counts only for the key that ends at
    // this node.
    stack.push_back({std::move(*v), 0, sum});
    return true;
  };
  auto first = push(root_, 0);
  if (!first) return std::unexpected(first.error());
  if (!*first) return {};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node.inputs.size()) {
      stack.pop_back();
      // Drops the byte that led to the finished node. The root was reached without one, so the key
      // is already empty when it is popped.
      if (!key.empty()) key.pop_back();
      continue;
    }
    const size_t i = top.next++;
    key.push_back(static_cast<char>(top.node.inputs[i]));
    auto added = add_output(top.sum, top.node.outputs[i]);
    if (!added) return std::unexpected(added.error());
    // push may grow the stack and leave `top` dangling. The target is copied into the argument
    // beforehand, and `top` must not be used after this call.
    auto r = push(top.node.targets[i], *added);
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
  return {};
}

}  // namespace fst
