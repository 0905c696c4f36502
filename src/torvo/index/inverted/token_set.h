// The token dictionary of one full-text partition: token text -> dense 32-bit id. A hash map
// while the partition is built, an FST map once loaded; stored as one record batch of
// tokens.torvo in the `Fst` layout (one row: the map's bytes, next id, total length) or the
// `Arrow` layout (one row per token, ascending).
//
//   TokenSet set;  uint32_t id = set.add("hello");
//   TRY_ASSIGN(auto batch, std::move(set).to_batch(TokenSetFormat::kFst));
//   TRY_ASSIGN(auto loaded, TokenSet::load(*reader, TokenSetFormat::kFst));   // Fst form
//   loaded.get("hello")
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <iterator>
#include <utility>
#include <vector>
#include <variant>

#include "platform/fst/fst.h"
#include "torvo/index/index_store.h"

namespace torvo::index {

enum class TokenSetFormat : uint8_t { kArrow = 0, kFst = 1 };
std::string_view token_set_format_name(TokenSetFormat format);  // "arrow", "fst"
// Trimmed; "" and "arrow" -> Arrow, "fst" -> Fst; Index "unsupported token set format <text>".
Result<TokenSetFormat> parse_token_set_format(std::string_view text);

// Token texts and their dense ids while a partition is built: the texts back to back in one
// buffer, and an open-addressing table whose slots hold an id with 32 bits of its text's hash,
// so a probe reads the text only when the hash bits match. Walked in id order as (text, id)
// pairs.
class TokenTable {
 public:
  using value_type = std::pair<std::string_view, uint32_t>;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TokenTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    const_iterator() = default;
    const_iterator(const TokenTable* table, uint32_t id) : table_(table), id_(id) {}
    value_type operator*() const { return {table_->text(id_), id_}; }
    const_iterator& operator++() {
      ++id_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++id_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return id_ == o.id_; }

   private:
    const TokenTable* table_ = nullptr;
    uint32_t id_ = 0;
  };

  size_t size() const { return ends_.size(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<uint32_t>(size())}; }
  std::string_view text(uint32_t id) const {
    const uint64_t start = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(bytes_).substr(start, ends_[id] - start);
  }
  std::optional<uint32_t> find(std::string_view token) const;
  // The id of `token`, which takes the next id when new.
  uint32_t insert(std::string_view token) { return insert(token, hash_of(token)); }
  // The same with the token's hash_of() at hand.
  uint32_t insert(std::string_view token, uint64_t hash);
  // Starts loading the slot a token of hash `hash` is probed from.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + (size_t(hash) & (slots_.size() - 1)));
  }
  // Room for `n` tokens without growing.
  void reserve(size_t n);
  // Tokens held plus those that fit before the table grows.
  size_t capacity() const { return slots_.size() / 2; }
  // The texts' buffer, the text ends and the slots, by capacity.
  uint64_t heap_size() const {
    return bytes_.capacity() + (ends_.capacity() + slots_.capacity()) * sizeof(uint64_t);
  }

  static uint64_t hash_of(std::string_view token);

 private:
  // A slot: the hash's low 32 bits above id + 1; 0 when free.
  static uint64_t slot_of(uint64_t hash, uint32_t id) {
    return (hash << 32) | (uint64_t{id} + 1);
  }
  void grow_to(size_t slots);

  std::string bytes_;
  std::vector<uint64_t> ends_;   // id -> one past its text's last byte
  std::vector<uint64_t> slots_;  // a power of two in size, at most half full
};

class TokenSet {
 public:
  using HashMap = TokenTable;

  // The id of `token`, adding it when new. Only the hash-map form takes tokens: a loaded set (the
  // FST form) fails with Internal "tokens must be HashMap while indexing".
  Result<uint32_t> add(std::string_view token);
  // The same with the token's TokenTable::hash_of() at hand.
  Result<uint32_t> add(std::string_view token, uint64_t hash);
  // Starts loading what add() of a token of hash `hash` reads first (the hash-map form).
  void prefetch(uint64_t hash) const {
    if (const auto* map = std::get_if<HashMap>(&tokens_)) map->prefetch(hash);
  }
  std::optional<uint32_t> get(std::string_view token) const;
  // Room for `n` tokens in all (the hash-map form; no-op otherwise).
  void reserve(size_t n);
  uint64_t size() const;
  uint32_t next_id() const { return next_id_; }
  uint64_t total_length() const { return total_length_; }
  bool is_fst() const { return std::holds_alternative<fst::Map>(tokens_); }
  const fst::Map* fst_map() const { return std::get_if<fst::Map>(&tokens_); }
  const HashMap* hash_map() const { return std::get_if<HashMap>(&tokens_); }
  // The hash-map form's size estimate: 36 bytes per slot it holds without growing, plus the
  // token bytes.
  uint64_t memory_estimate() const;
  // What the loaded set holds in memory: the hash-map form's buffers, or the FST's bytes.
  uint64_t heap_size() const;
  std::string debug_string() const;

  Result<arrow::RecordBatch> to_batch(TokenSetFormat format) &&;
  static Result<TokenSet> load(const IndexFileReader& reader, TokenSetFormat format);
  static Result<TokenSet> from_batch(const arrow::RecordBatch& batch, TokenSetFormat format);

 private:
  std::variant<HashMap, fst::Map> tokens_;
  uint32_t next_id_ = 0;
  uint64_t total_length_ = 0;
};

}  // namespace torvo::index
