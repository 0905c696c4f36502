/*
 * Turns token texts into 32-bit ids and back into storable record batches. While a partition is
 * built, TokenSet::add sends each text through the hash table, which appends it to one buffer and
 * gives it the next id. to_batch consumes the set and writes either the FST layout, with the map's
 * bytes and both counters in one row, or the Arrow layout, with sorted (token, id) rows. Loading
 * goes through from_batch, which yields the FST form for both layouts, so a loaded set answers get
 * but refuses add. Both layouts depend on tokens being in ascending byte order when an FST is
 * built.
 */
#include "torvo/index/inverted/token_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/base/utf8.h"
#include "torvo/core/utf8.h"

namespace torvo::index {

namespace {

// The builder rejects keys that are out of order or repeated, so the pairs are sorted by text
// first. The views are not copied here: the buffer behind them must stay alive and unchanged until
// this returns.
Result<std::string> build_fst(std::vector<std::pair<std::string_view, uint32_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  fst::MapBuilder b;
  for (const auto& [token, id] : pairs) {
    auto r = b.insert(token, id);
    if (!r) {
      return std::unexpected(TorvoError::index(
          fmt::format("failed to insert token {}: {}", token, r.error())));
    }
  }
  return b.finish();
}

}  // namespace

std::string_view token_set_format_name(TokenSetFormat format) {
  return format == TokenSetFormat::kArrow ? "arrow" : "fst";
}

Result<TokenSetFormat> parse_token_set_format(std::string_view text) {
  const auto t = trim_unicode_white_space(text);
  if (t.empty() || t == "arrow") return TokenSetFormat::kArrow;
  if (t == "fst") return TokenSetFormat::kFst;
  return std::unexpected(TorvoError::index(fmt::format("unsupported token set format {}", t)));
}

// ---- the build-time table ----------------------------------------------------------------------

uint64_t TokenTable::hash_of(std::string_view token) {
  // Tokens are short: up to 16 bytes are read as two (overlapping) words, longer ones 16 bytes
  // a step; each step is a 64 x 64 -> 128-bit multiply folded to 64 bits.
  auto mix = [](uint64_t a, uint64_t b) {
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return uint64_t(m) ^ uint64_t(m >> 64);
  };
  auto word = [](const char* p) {
    uint64_t v;
    // memcpy lets a word start at any address, as the tail reads do. The value follows the
    // machine's byte order, so hashes belong to the running process; to_batch writes none of them.
    std::memcpy(&v, p, 8);
    return v;
  };
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                     k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = token.data();
  const size_t n = token.size();
  uint64_t a = 0, b = 0, seed = k0 ^ n;
  if (n >= 8) {
    size_t i = 0;
    // The strict bound leaves the last 1 to 16 bytes to the tail reads. With n = 32 one step runs
    // and the tail covers bytes 16 to 31; with n = 17 one step runs and the tail rereads from byte
    // 1; with n = 16 no step runs.
    for (; i + 16 < n; i += 16) seed = mix(word(p + i) ^ k1, word(p + i + 8) ^ seed);
    // The last 16 (or, below 16, the first and last 8) bytes; they may overlap what went before.
    a = word(n > 16 ? p + n - 16 : p);
    b = word(p + n - 8);
  } else if (n >= 4) {
    // For 4 to 7 bytes the two reads together cover the whole text. With n = 5 they take bytes 0
    // to 3 and 1 to 4.
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    // First, middle and last byte cover every text of 1 to 3 bytes. "a" and "aaa" give the same
    // word here and differ only through n, which enters both the seed and the final mix.
    a = (uint64_t(uint8_t(p[0])) << 16) | (uint64_t(uint8_t(p[n / 2])) << 8) | uint8_t(p[n - 1]);
  }
  return mix(k1 ^ n, mix(a ^ k2, b ^ seed));
}

std::optional<uint32_t> TokenTable::find(std::string_view token) const {
  // Without this return the mask would wrap around from a size of 0 and the probe would read a
  // slot that does not exist.
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = hash_of(token);
  const uint64_t tag = h << 32;
  const size_t mask = slots_.size() - 1;
  // The loop has no bound of its own. It ends because insert keeps at least half of the slots
  // free, so a probe reaches either the token or a zero slot.
  for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    // The low half holds id + 1; the cast drops the hash bits above it.
    const auto id = static_cast<uint32_t>(slot - 1);
    if ((slot & ~uint64_t{UINT32_MAX}) == tag && text(id) == token) return id;
  }
}

uint32_t TokenTable::insert(std::string_view token, uint64_t h) {
  // Growth comes before the probe because grow_to moves the slots and would make a found index
  // stale. The table starts at 16 slots and the check fires with 8 tokens held, since 9 * 2 > 16.
  // It runs before the lookup, so adding a token that is already present can also grow the table.
  if ((size() + 1) * 2 > slots_.size()) grow_to(std::max<size_t>(16, slots_.size() * 2));
  const uint64_t tag = h << 32;
  const size_t mask = slots_.size() - 1;
  size_t i = size_t(h) & mask;
  for (;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) break;
    const auto id = static_cast<uint32_t>(slot - 1);
    if ((slot & ~uint64_t{UINT32_MAX}) == tag && text(id) == token) return id;
  }
  // The id is the count before the push, and the end is recorded after the append, so text(id)
  // spans exactly the new bytes. The append may move the buffer, which invalidates views handed
  // out by text() or the iterators earlier.
  const auto id = static_cast<uint32_t>(size());
  bytes_.append(token);
  ends_.push_back(bytes_.size());
  slots_[i] = slot_of(h, id);
  return id;
}

void TokenTable::reserve(size_t n) {
  // Doubling from a power of two keeps the size one, which the masks rely on. For n = 100 the
  // slots go 16, 32, 64, 128, 256, the first size that holds 200. The table does not shrink, and
  // the text buffer is not reserved.
  size_t slots = std::max<size_t>(16, slots_.size());
  while (slots < n * 2) slots *= 2;
  if (slots > slots_.size()) grow_to(slots);
  ends_.reserve(n);
}

// `slots` must be a power of two and larger than twice the tokens held. The stored tokens are
// distinct, so reinsertion looks for a free slot without comparing texts, and ids stay as they
// are.
void TokenTable::grow_to(size_t slots) {
  std::vector<uint64_t> old = std::exchange(slots_, std::vector<uint64_t>(slots, 0));
  const size_t mask = slots - 1;
  // The kept 32 bits of the hash place a token while the table has fewer than 2^32 slots.
  const bool wide = (uint64_t(mask) >> 32) != 0;
  for (const uint64_t slot : old) {
    if (slot == 0) continue;
    const auto id = static_cast<uint32_t>(slot - 1);
    // A slot's upper half is the low 32 bits of the hash, the same bits that insert and find mask
    // for the starting place, so the text need not be hashed again. A wider mask needs bits the
    // slot does not hold.
    size_t i = wide ? size_t(hash_of(text(id))) & mask : size_t(slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

// ---- the token set ----------------------------------------------------------------------------

Result<uint32_t> TokenSet::add(std::string_view token) {
  return add(token, TokenTable::hash_of(token));
}

// `hash` must equal TokenTable::hash_of(token). With another value the same text could be probed
// from a different slot and receive a second id.
Result<uint32_t> TokenSet::add(std::string_view token, uint64_t hash) {
  auto* map = std::get_if<HashMap>(&tokens_);
  if (map == nullptr) {
    return std::unexpected(TorvoError::internal("tokens must be HashMap while indexing"));
  }
  const size_t before = map->size();
  const uint32_t id = map->insert(token, hash);
  // An unchanged size means the token was already there, so the counters move once per distinct
  // token and next_id_ stays equal to the table's size.
  if (map->size() == before) return id;
  total_length_ += token.size();
  ++next_id_;
  return id;
}

void TokenSet::reserve(size_t n) {
  if (auto* map = std::get_if<HashMap>(&tokens_)) map->reserve(n);
}

std::optional<uint32_t> TokenSet::get(std::string_view token) const {
  if (const auto* map = std::get_if<HashMap>(&tokens_)) return map->find(token);
  auto v = std::get<fst::Map>(tokens_).get(token);
  // A failed lookup and an absent token both come back as nullopt.
  if (!v || !*v) return std::nullopt;
  return static_cast<uint32_t>(**v);
}

uint64_t TokenSet::memory_estimate() const {
  if (const auto* map = std::get_if<HashMap>(&tokens_)) {
    // Capacity is half the slots. Three tokens of 11 bytes in total sit in a table of 16 slots,
    // which gives 36 * 8 + 11 = 299.
    return 36 * static_cast<uint64_t>(map->capacity()) + total_length_;
  }
  return std::get<fst::Map>(tokens_).bytes().size();
}

uint64_t TokenSet::heap_size() const {
  if (const auto* map = std::get_if<HashMap>(&tokens_)) return map->heap_size();
  return std::get<fst::Map>(tokens_).bytes().capacity();
}

uint64_t TokenSet::size() const {
  if (const auto* map = std::get_if<HashMap>(&tokens_)) return map->size();
  return std::get<fst::Map>(tokens_).len();
}

// The token count rather than the tokens, as for the document table.
std::string TokenSet::debug_string() const {
  return fmt::format("TokenSet {{ tokens: {}({} tokens), next_id: {}, total_length: {} }}",
                     is_fst() ? "Fst" : "HashMap", size(), next_id_, total_length_);
}

Result<arrow::RecordBatch> TokenSet::to_batch(TokenSetFormat format) && {
  // The tokens move into a local that lives to the end of the call, which keeps the string views
  // taken below valid. The two counters stay in the set because the FST branch still writes them.
  auto tokens = std::exchange(tokens_, HashMap{});
  if (format == TokenSetFormat::kFst) {
    std::string bytes;
    if (auto* map = std::get_if<HashMap>(&tokens)) {
      std::vector<std::pair<std::string_view, uint32_t>> pairs(map->begin(), map->end());
      TRY_ASSIGN(bytes, build_fst(std::move(pairs)));
    } else {
      // A set that is already in FST form is written with its bytes as they are, without a
      // rebuild.
      bytes = std::get<fst::Map>(tokens).bytes();
    }
    auto schema = arrow::Schema::make(
        {arrow::Field("_token_fst_bytes", arrow::DataType::large_binary(), false),
         arrow::Field("_token_next_id", arrow::DataType::uint32(), false),
         arrow::Field("_token_total_length", arrow::DataType::uint64(), false)});
    return arrow::RecordBatch::make(
        schema, {arrow::LargeBinaryArray::from_values({bytes}),
                 arrow::UInt32Array::from_values(std::vector<uint32_t>{next_id_}),
                 arrow::UInt64Array::from_values(std::vector<uint64_t>{total_length_})});
  }
  std::vector<std::string> texts;
  std::vector<uint32_t> ids;
  if (auto* map = std::get_if<HashMap>(&tokens)) {
    // These pairs own their texts, so the loop can move them out. The sort gives the ascending
    // rows that from_batch needs to rebuild the map.
    std::vector<std::pair<std::string, uint32_t>> pairs(map->begin(), map->end());
    std::sort(pairs.begin(), pairs.end());
    texts.reserve(pairs.size());
    for (auto& [t, id] : pairs) {
      texts.push_back(std::move(t));
      ids.push_back(id);
    }
  } else {
    // The map is walked in key order, so these rows need no sort.
    auto streamed = std::get<fst::Map>(tokens).for_each([&](std::string_view key, uint64_t v) {
      texts.push_back(base::utf8_lossy(key));
      ids.push_back(static_cast<uint32_t>(v));
      return true;
    });
    if (!streamed) return std::unexpected(TorvoError::index(streamed.error()));
  }
  // The text column's buffer is sized once from the texts' lengths (their total) before they
  // are copied in.
  auto schema = arrow::Schema::make({arrow::Field("_token", arrow::DataType::utf8(), false),
                                     arrow::Field("_token_id", arrow::DataType::uint32(), false)});
  // This layout stores neither counter; from_batch derives both from the rows.
  return arrow::RecordBatch::make(
      schema, {arrow::StringArray::from_values(texts), arrow::UInt32Array::from_values(ids)});
}

Result<TokenSet> TokenSet::load(const IndexFileReader& reader, TokenSetFormat format) {
  TRY_ASSIGN(auto batch, reader.read_range(0, reader.num_rows()));
  return from_batch(batch, format);
}

Result<TokenSet> TokenSet::from_batch(const arrow::RecordBatch& batch, TokenSetFormat format) {
  auto column = [&](std::string_view name) -> const arrow::Array* {
    auto i = batch.schema()->index_of(name);
    return i ? batch.column(*i).get() : nullptr;
  };
  TokenSet set;
  if (format == TokenSetFormat::kFst) {
    // The row count is checked before value(0) is read from a column.
    if (batch.num_rows() == 0) return std::unexpected(TorvoError::index("token set batch is empty"));
    const auto* bytes = column("_token_fst_bytes");
    const auto* next = column("_token_next_id");
    const auto* total = column("_token_total_length");
    const auto* b = bytes ? bytes->try_as<arrow::LargeBinaryArray>() : nullptr;
    const auto* n = next ? next->try_as<arrow::UInt32Array>() : nullptr;
    const auto* t = total ? total->try_as<arrow::UInt64Array>() : nullptr;
    if (b == nullptr || n == nullptr || t == nullptr) {
      return std::unexpected(TorvoError::index("token set batch lacks its FST columns"));
    }
    // The bytes are copied into a string of their own, so the map does not point into the batch.
    auto map = fst::Map::open(std::string(b->value(0)));
    if (!map) return std::unexpected(TorvoError::index("failed to load fst tokens: " + map.error()));
    if (n->length() == 0 || n->is_null(0)) {
      return std::unexpected(TorvoError::index("token next id column is empty"));
    }
    if (t->length() == 0 || t->is_null(0)) {
      return std::unexpected(TorvoError::index("token total length column is empty"));
    }
    set.tokens_ = std::move(*map);
    // Both counters are taken as stored and not compared with the map's contents.
    set.next_id_ = n->value(0);
    set.total_length_ = t->value(0);
    return set;
  }
  // The Arrow layout becomes the FST form here, on the thread that loads the partition. A load
  // is a plain call on the pool thread that asked for it, with no event loop to keep free, so
  // handing the pass over the tokens to another thread would only have this one wait for it.
  const auto* tok = column("_token");
  const auto* id = column("_token_id");
  const auto* texts = tok ? tok->try_as<arrow::StringArray>() : nullptr;
  const auto* ids = id ? id->try_as<arrow::UInt32Array>() : nullptr;
  if (texts == nullptr || ids == nullptr) {
    return std::unexpected(TorvoError::index("token set batch lacks its token columns"));
  }
  fst::MapBuilder builder;
  const int64_t rows = std::min(texts->length(), ids->length());
  for (int64_t i = 0; i < rows; ++i) {
    if (texts->is_null(i)) {
      return std::unexpected(TorvoError::index("found null token in token set"));
    }
    const auto token = texts->value(i);
    const uint32_t v = ids->value(i);
    // The next id is one past the largest stored id: at the largest 32-bit id there is none, and
    // id + 1 would wrap to 0 and hand out ids the set already holds.
    if (v == std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(TorvoError::index(
          fmt::format("token {} has id {}, which leaves no id for a next token", token, v)));
    }
    // Rows must arrive in ascending order without repeats; the loader does not sort them, and a
    // violation fails the load here.
    auto r = builder.insert(token, v);
    if (!r) {
      return std::unexpected(
          TorvoError::index(fmt::format("failed to insert token {}: {}", token, r.error())));
    }
    // Ids may come in any order and have gaps, so the maximum is tracked: ids 0 and 5 give a next
    // id of 6. With no rows it stays 0.
    set.next_id_ = std::max<uint32_t>(set.next_id_, v + 1);
    set.total_length_ += token.size();
  }
  auto map = fst::Map::open(builder.finish());
  if (!map) return std::unexpected(TorvoError::index("failed to load fst tokens: " + map.error()));
  set.tokens_ = std::move(*map);
  return set;
}

}  // namespace torvo::index
