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
#include <unordered_map>
#include <variant>

#include "platform/fst/fst.h"
#include "torvo/index/index_store.h"

namespace torvo::index {

enum class TokenSetFormat { kArrow = 0, kFst = 1 };
std::string_view token_set_format_name(TokenSetFormat format);  // "arrow", "fst"
// Trimmed; "" and "arrow" -> Arrow, "fst" -> Fst; Index "unsupported token set format <text>".
Result<TokenSetFormat> parse_token_set_format(std::string_view text);

class TokenSet {
 public:
  // Looked up by string_view without building a string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using HashMap = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

  // The id of `token`, adding it when new. REQUIRES: the hash-map form.
  uint32_t add(std::string_view token);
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
