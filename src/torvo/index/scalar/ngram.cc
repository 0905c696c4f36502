/*
 * Turns a text column into a search index: each row's text is lower-cased, folded to ASCII and cut
 * into three-character grams, and each gram's code maps to a PostingList of the row ids that have
 * it. Training tokenizes batches in parallel and spreads the pairs over partitions; each partition
 * keeps a map in memory and spills it, sorted by token, to one file of its own. The spill files
 * are merged pairwise, joined with an older index's postings on update, and copied to the
 * destination store. A loaded index holds just the token-to-row map and fetches lists by row
 * through a cache. A search intersects the lists of the query's grams into candidates that may
 * still need a recheck. The merging steps rely on tokens ascending in each file, and building and
 * searching must normalize text the same way.
 */
#include "torvo/index/scalar/ngram.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/arrow/buffer.h"
#include "platform/arrow/utf8.h"
#include "platform/query/logical/functions.h"
#include "platform/runtime/parallel.h"
#include "platform/tokenize/case_fold.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/row_addr_tree_map.h"
#include "torvo/index/inverted/debug_text.h"
#include "torvo/index/settings.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/spill.h"

namespace torvo::index {

namespace {

// decode_ngram_list puts this prefix before its errors, and NGramIndex::remap recognizes a damaged
// cell by it and cuts it off. Both must keep using the one constant.
constexpr std::string_view kDeserializeFailure = "Error deserializing ngram list: ";

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Maps '0'..'9' to 1..10 and 'a'..'z' to 11..36, which is why encode_ngram works in base 37: digit
// value 0 stays free of these characters.
uint32_t gram_value(char c) {
  const auto b = static_cast<uint8_t>(c);
  if (b >= '0' && b <= '9') return b - 47u;
  // b - 86 modulo 256 ('a' gives 11): added as 256 - 86, so that only the cast wraps. An
  // upper-case letter that folding leaves (a small capital) lands high, as stored indexes hold it.
  return static_cast<uint8_t>(b + 170u);
}

// Built on the first call and shared from then on, so that TextQuery::to_sql_expr does not set up
// a registry for each expression.
const query::FunctionRegistry& builtin_functions() {
  static const query::FunctionRegistry registry = query::FunctionRegistry::with_builtins();
  return registry;
}

// The variable's text when it is text: bytes that are not UTF-8 count as unset, as for every
// setting (parse_unsigned_setting takes them so; the partition count also needs to know).
const char* setting_text(const char* text) {
  return text != nullptr && arrow::validate_utf8(text) ? text : nullptr;
}

}  // namespace

// ---- tokens -------------------------------------------------------------------------------------

uint32_t encode_ngram(std::string_view gram) {
  // Base 37 with the first character weighing most (1369 is 37 * 37). "abc" gives 11 * 1369 + 12 *
  // 37 + 13 = 15516. The gram must have at least three bytes, as nothing is checked here. The
  // codes are stored in index files, so a change of formula makes existing files unsearchable.
  return gram_value(gram[0]) * 1369u + gram_value(gram[1]) * 37u + gram_value(gram[2]);
}

// Plain functions rather than shared analyzer objects: the analysis is fixed (lower case, then
// ASCII folding, then trigrams of ASCII letters and digits), holds no state, and is cheaper
// called directly than through an object each use would copy.
std::string normalize_ngram_text(std::string_view text) {
  // The steps and their order must match tokenize_values: search looks up codes made from this
  // text among codes made there, and a difference would turn into missed rows.
  std::string out(text);
  tokenize::to_lower_in_place(out);
  tokenize::fold_to_ascii_in_place(out);
  return out;
}

// Emits one code per window of three, in text order and with repeats: "aaaa" gives the same code
// twice. Other characters break the run, so "ab-cde9" gives just "cde" and "de9", and "a-b-c"
// gives nothing.
std::vector<uint32_t> ngram_codes(std::string_view normalized) {
  std::vector<uint32_t> out;
  // Three consecutive ASCII letters or digits are three consecutive characters: a multi-byte
  // character has no byte below 0x80.
  size_t run = 0;
  for (size_t i = 0; i < normalized.size(); ++i) {
    if (!is_ascii_alnum(normalized[i])) {
      run = 0;
      continue;
    }
    // A run of three or more means that i is at least 2, so i - 2 cannot wrap.
    if (++run >= 3) out.push_back(encode_ngram(normalized.substr(i - 2, 3)));
  }
  return out;
}

// Neighbouring tokens stay together in blocks, and the blocks go round the partitions. With 128
// partitions a block is 1406 / 128 = 10 tokens, so 15516 falls in block 1551 and in partition 1551
// % 128 = 15. The result depends on the token alone, so no token is ever split between partitions.
// The partition count must be from 1 to 1406, or one of the divisions is by zero.
uint32_t ngram_partition(uint32_t token, uint32_t partitions) {
  return (token / (kMaxNGramPartitions / partitions)) % partitions;
}

// ---- settings -----------------------------------------------------------------------------------

Result<uint64_t> parse_ngram_tokens_per_spill(const char* text) {
  // Zero is accepted here: a partition then spills after each add_pairs call that gave it a pair.
  return parse_unsigned_setting(text, "1000000000", "TORVO_NGRAM_TOKENS_PER_SPILL");
}

Result<uint32_t> parse_ngram_num_partitions(const char* text, unsigned cpu_threads) {
  // Four partitions per thread, but at least 128: 16 threads give 128, 64 threads give 256.
  const std::string fallback = std::to_string(std::max(128u, 4 * std::max(1u, cpu_threads)));
  text = setting_text(text);
  TRY_ASSIGN(auto v, parse_unsigned_setting(text, fallback, "TORVO_NGRAM_NUM_PARTITIONS"));
  // Only the computed default is capped: 400 threads would ask for 1600 and get 1406. A number the
  // user wrote is left alone, so that the check below refuses it instead of silently changing it.
  if (text == nullptr) v = std::min<uint64_t>(v, kMaxNGramPartitions);
  // Tokens are split over the partitions by ranges of 1406 / P: past 1406 partitions that range
  // is empty (a division by zero), and no partition at all has nowhere to put a token.
  if (v == 0 || v > kMaxNGramPartitions) {
    return std::unexpected(TorvoError::invalid_input(fmt::format(
        "TORVO_NGRAM_NUM_PARTITIONS must be between 1 and {}, got {}", kMaxNGramPartitions, v)));
  }
  return static_cast<uint32_t>(v);
}

Result<size_t> parse_ngram_tokenize_parallelism(const char* text) {
  // A count of batches taken at once, a machine word: any 64-bit value is a size, since the
  // group it bounds is only ever as large as the batches the input has.
  static_assert(sizeof(size_t) == sizeof(uint64_t));
  TRY_ASSIGN(const uint64_t v,
             parse_unsigned_setting(text, "8", "TORVO_NGRAM_TOKENIZE_PARALLELISM"));
  // No tokenizing task at all would tokenize nothing: a build under that setting would wait for
  // work no one does, so the setting is refused, naming itself.
  if (v == 0) {
    return std::unexpected(
        TorvoError::invalid_input("TORVO_NGRAM_TOKENIZE_PARALLELISM must be at least 1"));
  }
  return static_cast<size_t>(v);
}

Result<uint64_t> ngram_tokens_per_spill() {
  // The environment is read once, on the first call, and the outcome is kept for the life of the
  // process, an error included. Later changes of the variable have no effect. The two getters
  // below work the same way.
  static const Result<uint64_t> value =
      parse_ngram_tokens_per_spill(std::getenv("TORVO_NGRAM_TOKENS_PER_SPILL"));
  return value;
}

Result<uint32_t> ngram_num_partitions() {
  static const Result<uint32_t> value = []() -> Result<uint32_t> {
    // The work is divided for the CPU pool that runs it, not for the machine's processors.
    TRY_ASSIGN(const size_t threads, cpu_thread_count());
    return parse_ngram_num_partitions(
        std::getenv("TORVO_NGRAM_NUM_PARTITIONS"),
        static_cast<unsigned>(std::min<size_t>(threads, std::numeric_limits<unsigned>::max())));
  }();
  return value;
}

Result<size_t> ngram_tokenize_parallelism() {
  static const Result<size_t> value =
      parse_ngram_tokenize_parallelism(std::getenv("TORVO_NGRAM_TOKENIZE_PARALLELISM"));
  return value;
}

// ---- posting lists ------------------------------------------------------------------------------

void PostingList::add(uint64_t id) {
  // The high 32 bits of an id pick the bitmap and the low 32 bits are the value in it:
  // 0x0000000300000007 sets value 7 in part 3. Adding an id twice changes nothing.
  parts_[static_cast<uint32_t>(id >> 32)].add(static_cast<uint32_t>(id));
}

bool PostingList::contains(uint64_t id) const {
  auto it = parts_.find(static_cast<uint32_t>(id >> 32));
  return it != parts_.end() && it->second.contains(static_cast<uint32_t>(id));
}

void PostingList::union_in_place(const PostingList& other) {
  // A part that only the other list has is created empty by operator[] and then filled.
  for (const auto& [high, bits] : other.parts_) parts_[high] |= bits;
}

// Drops the parts the other list lacks as well as those whose intersection comes out empty, so no
// empty bitmap stays behind for a fragment without a match.
void PostingList::intersect_in_place(const PostingList& other) {
  for (auto it = parts_.begin(); it != parts_.end();) {
    auto o = other.parts_.find(it->first);
    if (o == other.parts_.end()) {
      it = parts_.erase(it);
      continue;
    }
    it->second &= o->second;
    // The iterator must be advanced through erase's return value, since erasing makes the current
    // one invalid.
    it = it->second.isEmpty() ? parts_.erase(it) : std::next(it);
  }
}

uint64_t PostingList::cardinality() const {
  uint64_t n = 0;
  for (const auto& [_, bits] : parts_) n += bits.cardinality();
  return n;
}

// Must agree byte for byte with serialize, which sizes its buffer by it, and with the offsets that
// chunk_to_batch computes from it. An empty list takes 8 bytes. A list of one id takes 8 + 4 + 18
// = 30, the 18 being cookie, container count, key with cardinality, and offset at 4 bytes each,
// plus one 2-byte value.
size_t PostingList::serialized_size() const {
  size_t n = 8;
  for (const auto& [_, bits] : parts_) n += 4 + bits.getSizeInBytes(true);
  return n;
}

// Layout: a 64-bit count of parts, then for each part its 32-bit high half followed by the bitmap
// in Roaring's portable form. Count and high halves are copied in the machine's own byte order.
// deserialize reads the same layout back.
std::string PostingList::serialize() const {
  std::string out(serialized_size(), '\0');
  char* p = out.data();
  const uint64_t count = parts_.size();
  std::memcpy(p, &count, 8);
  p += 8;
  for (const auto& [high, bits] : parts_) {
    std::memcpy(p, &high, 4);
    p += 4;
    p += bits.write(p, true);
  }
  return out;
}

namespace {

// The cookies of the public Roaring portable format: without run containers the whole 32-bit word
// is this value, with them only the low 16 bits are the cookie and the high 16 bits carry the
// container count less one.
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
// A bitmap with run containers has an offset table only from this many containers up; one without
// them has the table at any size.
constexpr uint32_t kNoOffsetThreshold = 4;

// A bounds-checked cursor. pos never passes the end, so size - pos cannot wrap, and comparing that
// difference with n avoids the overflow that pos + n could have. A failed take or read leaves pos
// where it was.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  bool take(size_t n) {
    if (bytes.size() - pos < n) return false;
    pos += n;
    return true;
  }
  template <class T>
  bool read(T& out) {
    if (bytes.size() - pos < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + pos, sizeof(T));
    pos += sizeof(T);
    return true;
  }
};

// The length of the 32-bit portable bitmap at the reader's position, checked field by field
// against the rules of the form, without reading past the bytes.
Result<size_t> portable_bitmap_length(Reader r) {
  const size_t start = r.pos;
  auto fail = [](const char* text) { return std::unexpected(TorvoError::internal(text)); };
  uint32_t cookie = 0;
  if (!r.read(cookie)) return fail("failed to fill whole buffer");
  uint32_t size = 0;
  bool has_runs = false;
  std::vector<uint8_t> run_flags;
  if ((cookie & 0xFFFF) == kCookieRuns) {
    has_runs = true;
    // For example, the cookie word 0x0002303B has low half 12347 and high half 2, so there are 3
    // containers and their run flags take (3 + 7) / 8 = 1 byte.
    size = (cookie >> 16) + 1;
    run_flags.resize((size + 7) / 8);
    if (r.bytes.size() - r.pos < run_flags.size()) return fail("failed to fill whole buffer");
    std::memcpy(run_flags.data(), r.bytes.data() + r.pos, run_flags.size());
    r.pos += run_flags.size();
  } else if (cookie == kCookieNoRuns) {
    if (!r.read(size)) return fail("failed to fill whole buffer");
    // Container keys are 16 bits wide, so there can be at most 65536 of them. The check also
    // bounds the two vectors allocated below.
    if (size > (1u << 16)) return fail("size is greater than supported");
  } else {
    return fail("unknown cookie value");
  }
  std::vector<uint16_t> keys(size), cards(size);
  for (uint32_t i = 0; i < size; ++i) {
    if (!r.read(keys[i]) || !r.read(cards[i])) return fail("failed to fill whole buffer");
    // Strictly ascending keys also rule out duplicates.
    if (i > 0 && keys[i] <= keys[i - 1]) return fail("container keys are not sorted");
  }
  if (!has_runs || size >= kNoOffsetThreshold) {
    // The offset table has 4 bytes per container and is stepped over; the containers themselves
    // follow in key order.
    if (!r.take(size_t{size} * 4)) return fail("failed to fill whole buffer");
  }
  for (uint32_t i = 0; i < size; ++i) {
    // Run flags are packed eight to a byte, lowest bit first: container 10 is bit 2 of byte 1.
    const bool run = has_runs && (run_flags[i / 8] >> (i % 8)) & 1;
    if (run) {
      uint16_t runs = 0;
      if (!r.read(runs)) return fail("failed to fill whole buffer");
      if (runs == 0) return fail("run container with zero runs");
      // A run takes 4 bytes, two 16-bit numbers.
      if (!r.take(size_t{runs} * 4)) return fail("failed to fill whole buffer");
    } else if (uint32_t{cards[i]} + 1 <= 4096) {
      if (!r.take((size_t{cards[i]} + 1) * 2)) return fail("failed to fill whole buffer");
    } else {
      if (!r.take(8192)) return fail("failed to fill whole buffer");
    }
  }
  return r.pos - start;
}

}  // namespace

Result<PostingList> PostingList::deserialize(std::span<const uint8_t> bytes) {
  Reader r{bytes};
  uint64_t count = 0;
  if (!r.read(count)) return std::unexpected(TorvoError::internal("failed to fill whole buffer"));
  PostingList out;
  // The count comes from the bytes and is not used to reserve memory. Each round has to read at
  // least the high half, so a count that is too large ends in a read error once the bytes run out.
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t high = 0;
    if (!r.read(high)) {
      return std::unexpected(TorvoError::internal("failed to fill whole buffer"));
    }
    TRY_ASSIGN(size_t length, portable_bitmap_length(r));
    // Read with every structural check (sorted values in array containers, cardinalities that
    // match): the library's own reader takes a container of values out of order, which answers
    // contains() and the set operations inconsistently, so a search could miss its rows.
    TRY_ASSIGN(RoaringBitmap bits, read_portable_bitmap(bytes.subspan(r.pos, length), nullptr));
    r.pos += length;
    // Empty bitmaps are left out, and a high half that occurs twice has its bitmaps united rather
    // than the later one replacing the earlier.
    if (!bits.isEmpty()) out.parts_[high] |= bits;
  }
  return out;
}

// The high half of an id serves as the fragment's key and the bitmap as the selection of rows
// within it.
RowAddrTreeMap PostingList::to_row_addrs() const {
  RowAddrTreeMap out;
  for (const auto& [high, bits] : parts_) {
    out.inner.emplace(high, FragmentSelection::partial(bits));
  }
  return out;
}

Result<PostingList> decode_ngram_list(std::span<const uint8_t> bytes) {
  auto list = PostingList::deserialize(bytes);
  if (!list) {
    // An I/O error of the bitmap reader keeps its reason in its source, not its text.
    const TorvoError& e = list.error();
    const std::string why =
        e.message().empty() && e.source() ? e.source()->to_string() : e.message();
    return std::unexpected(TorvoError::internal(std::string(kDeserializeFailure) + why));
  }
  return list;
}

// ---- posting files ------------------------------------------------------------------------------

const arrow::SchemaRef& ngram_postings_schema() {
  // Made once and shared by spill files and the final index file, which is why write_postings can
  // copy the last spill's batches to the destination unchanged.
  static const arrow::SchemaRef schema =
      arrow::Schema::make({arrow::Field("tokens", arrow::DataType::uint32(), true),
                           arrow::Field("posting_list", arrow::DataType::binary(), false)});
  return schema;
}

std::string spill_file_name(uint64_t id) { return fmt::format("spill-{}.torvo", id); }

// Takes the chunk by value and uses it up. A first pass over the lists fixes the offsets, a second
// one writes the bytes: lists of 30 and 8 bytes give the offsets 0, 30, 38.
Result<arrow::RecordBatch> chunk_to_batch(PostingChunk chunk) {
  std::vector<int32_t> offsets;
  offsets.reserve(chunk.lists.size() + 1);
  offsets.push_back(0);
  size_t total = 0;
  for (const auto& list : chunk.lists) {
    total += list.serialized_size();
    // Binary arrays have signed 32-bit offsets, so the total is checked before the narrowing cast
    // below.
    if (total > static_cast<size_t>(INT32_MAX)) {
      return std::unexpected(
          TorvoError::internal("n-gram posting lists of one batch exceed 2 GiB"));
    }
    offsets.push_back(static_cast<int32_t>(total));
  }
  std::vector<uint8_t> data(total);
  size_t at = 0;
  for (auto& list : chunk.lists) {
    const std::string bytes = list.serialize();
    std::memcpy(data.data() + at, bytes.data(), bytes.size());
    at += bytes.size();
    // Frees each list as soon as its bytes are copied, so that the whole chunk is not held in both
    // forms to the end.
    list = PostingList();
  }
  TRY_ASSIGN(auto binary,
             arrow::BinaryArray::make(arrow::Buffer::from_vector(offsets),
                                      arrow::Buffer::from_vector(data),
                                      static_cast<int64_t>(chunk.lists.size())));
  return arrow::RecordBatch::make(ngram_postings_schema(), {chunk.tokens, binary});
}

// The reverse of chunk_to_batch. Columns are found by name, so their order in the file does not
// matter. One null or undecodable list fails the whole chunk.
Result<PostingChunk> chunk_from_batch(const arrow::RecordBatch& batch) {
  auto t = batch.schema()->index_of("tokens");
  auto p = batch.schema()->index_of("posting_list");
  if (!t || !p) return std::unexpected(TorvoError::internal("Expected option to have value"));
  auto tokens = std::dynamic_pointer_cast<const arrow::UInt32Array>(batch.column(*t));
  const auto* lists = batch.column(*p)->try_as<arrow::BinaryArray>();
  if (!tokens || lists == nullptr) {
    return std::unexpected(TorvoError::internal(
        "n-gram posting file columns must be tokens UInt32 and posting_list Binary"));
  }
  PostingChunk chunk;
  chunk.tokens = std::move(tokens);
  chunk.lists.reserve(static_cast<size_t>(lists->length()));
  for (int64_t i = 0; i < lists->length(); ++i) {
    if (lists->is_null(i)) {
      return std::unexpected(TorvoError::internal("Expected option to have value"));
    }
    auto v = lists->value(i);
    TRY_ASSIGN(auto list, decode_ngram_list(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(v.data()), v.size())));
    chunk.lists.push_back(std::move(list));
  }
  return chunk;
}

PostingChunk chunk_with_head(uint32_t head, PostingList head_list,
                             std::span<const uint32_t> rest_tokens,
                             std::vector<PostingList> rest_lists) {
  // Arrow arrays are immutable, so putting a head row before the rest means building a new token
  // array. rest_tokens and rest_lists must be equally long, as token i belongs to list i.
  std::vector<uint32_t> tokens;
  tokens.reserve(rest_tokens.size() + 1);
  tokens.push_back(head);
  tokens.insert(tokens.end(), rest_tokens.begin(), rest_tokens.end());
  PostingChunk chunk;
  chunk.tokens = arrow::UInt32Array::from_values(tokens);
  chunk.lists.reserve(rest_lists.size() + 1);
  chunk.lists.push_back(std::move(head_list));
  for (auto& l : rest_lists) chunk.lists.push_back(std::move(l));
  return chunk;
}

// num_rows_ is read through reader_, not through the parameter, which has been moved from by then.
// Members are initialized in the order of their declaration, so reader_ has to be declared before
// num_rows_.
PostingChunkStream::PostingChunkStream(std::shared_ptr<const IndexFileReader> reader)
    : reader_(std::move(reader)), num_rows_(reader_->num_rows()) {}

// Returns the next kPostingChunkRows rows, or fewer at the end, and an empty optional once the
// rows are used up. Calling it again after the end is harmless, and NGramPartition::spill relies
// on that.
Result<std::optional<PostingChunk>> PostingChunkStream::next() {
  if (ended_ || next_row_ >= num_rows_) return std::optional<PostingChunk>();
  const uint64_t count = std::min(num_rows_ - next_row_, kPostingChunkRows);
  auto batch = reader_->read_range(next_row_, next_row_ + count);
  if (!batch) {
    // After a failure the stream counts as ended: the error is reported once, and a caller that
    // ignored it would take the next answer for a normal end.
    ended_ = true;
    return std::unexpected(batch.error());
  }
  auto chunk = chunk_from_batch(*batch);
  if (!chunk) {
    ended_ = true;
    return std::unexpected(chunk.error());
  }
  next_row_ += count;
  return std::optional<PostingChunk>(std::move(*chunk));
}

Result<PostingChunkStream> open_spill_stream(IndexStore& store, uint64_t id) {
  TRY_ASSIGN(auto reader, store.open_index_file(spill_file_name(id)));
  return PostingChunkStream(std::move(reader));
}

namespace {

// The merged rows of two held chunks; the rest of the chunk that was not used up goes back.
PostingChunk merge_posting_chunks(std::optional<PostingChunk>& held_a,
                                  std::optional<PostingChunk>& held_b) {
  PostingChunk a = std::move(*held_a), b = std::move(*held_b);
  held_a.reset();
  held_b.reset();
  std::vector<uint32_t> tokens;
  std::vector<PostingList> lists;
  tokens.reserve(a.size() + b.size());
  lists.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint32_t ta = a.tokens->value(static_cast<int64_t>(i));
    const uint32_t tb = b.tokens->value(static_cast<int64_t>(j));
    if (ta < tb) {
      tokens.push_back(ta);
      lists.push_back(std::move(a.lists[i++]));
    } else if (ta > tb) {
      tokens.push_back(tb);
      lists.push_back(std::move(b.lists[j++]));
    } else {
      // b's row is folded into a's list, and both sides advance, so the token is written once.
      a.lists[i].union_in_place(b.lists[j++]);
      tokens.push_back(ta);
      lists.push_back(std::move(a.lists[i++]));
    }
  }
  auto rest = [](PostingChunk& c, size_t from) {
    std::vector<uint32_t> more;
    for (size_t k = from + 1; k < c.size(); ++k) more.push_back(c.tokens->value(int64_t(k)));
    // Moves the tail out first and the head two lines below; the lists before `from` were already
    // moved into the merged rows. `from` must be a valid row, which the two callers below check.
    std::vector<PostingList> more_lists(std::make_move_iterator(c.lists.begin() + int64_t(from) + 1),
                                        std::make_move_iterator(c.lists.end()));
    return chunk_with_head(c.tokens->value(int64_t(from)), std::move(c.lists[from]), more,
                           std::move(more_lists));
  };
  if (i < a.size()) held_a = rest(a, i);
  if (j < b.size()) held_b = rest(b, j);
  PostingChunk out;
  out.tokens = arrow::UInt32Array::from_values(tokens);
  out.lists = std::move(lists);
  return out;
}

// Overwrites whatever is held, so it may be called only when the held chunk is empty or has been
// written. An empty optional afterwards means that the stream is at its end.
Result<void> take_next(PostingChunkStream& s, std::optional<PostingChunk>& held) {
  TRY_ASSIGN(held, s.next());
  return {};
}

}  // namespace

// Merges two streams that ascend by token into one that does too, holding at most one chunk of
// each at a time. The writer is finished only when both streams have ended; an error returns
// before that.
Result<void> merge_posting_streams(PostingChunkStream a, PostingChunkStream b,
                                   IndexWriter& writer) {
  std::optional<PostingChunk> held_a, held_b;
  TRY(take_next(a, held_a));
  TRY(take_next(b, held_b));
  while (true) {
    if (!held_a && !held_b) {
      TRY(writer.finish());
      return {};
    }
    if (held_a && !held_b) {
      TRY_ASSIGN(auto batch, chunk_to_batch(std::move(*held_a)));
      TRY(writer.write_record_batch(batch));
      // held_a still contains the moved-from chunk at this point. Fetching the next one replaces
      // it, or empties it at the end of the stream, which is what lets the loop stop.
      TRY(take_next(a, held_a));
    } else if (held_b && !held_a) {
      TRY_ASSIGN(auto batch, chunk_to_batch(std::move(*held_b)));
      TRY(writer.write_record_batch(batch));
      TRY(take_next(b, held_b));
    } else {
      auto merged = merge_posting_chunks(held_a, held_b);
      TRY_ASSIGN(auto batch, chunk_to_batch(std::move(merged)));
      TRY(writer.write_record_batch(batch));
      // Only a side that was used up is refilled; the other still holds rows that must be compared
      // with the new chunk first.
      if (!held_a) TRY(take_next(a, held_a));
      if (!held_b) TRY(take_next(b, held_b));
    }
  }
}

// The output id must differ from both inputs, since they are still being read while the output is
// written.
Result<void> merge_spill_pair(IndexStore& spill_store, uint64_t first, uint64_t second,
                              uint64_t output) {
  TRY_ASSIGN(auto writer, spill_store.new_index_file(spill_file_name(output),
                                                     ngram_postings_schema()));
  // An input that cannot be opened fails the merge before the writer is finished, so no
  // partial output is left among the spill files: the build fails as a whole anyway, and its
  // folder is removed with it.
  auto a = open_spill_stream(spill_store, first);
  auto b = open_spill_stream(spill_store, second);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  TRY(merge_posting_streams(std::move(*a), std::move(*b), *writer));
  // The inputs are deleted only after the merged file has been finished, so a failed merge does
  // not lose them.
  TRY(spill_store.delete_index_file(spill_file_name(first)));
  TRY(spill_store.delete_index_file(spill_file_name(second)));
  return {};
}

// ---- training -----------------------------------------------------------------------------------

namespace {

template <class ArrayT>
void tokenize_values(const ArrayT& values, const arrow::UInt64Array& ids, uint32_t partitions,
                     std::vector<TokenPairs>& out) {
  const int64_t n = std::min(values.length(), ids.length());
  std::string scratch;
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t id = ids.value(i);
    if (values.is_null(i)) {
      // A null value is recorded under token 0. It goes straight to partition 0, which is also
      // what ngram_partition gives for token 0, so the token's postings stay in one place.
      out[0].emplace_back(0, id);
      continue;
    }
    scratch.assign(values.value(i));
    tokenize::to_lower_in_place(scratch);
    tokenize::fold_to_ascii_in_place(scratch);
    size_t run = 0;
    for (size_t k = 0; k < scratch.size(); ++k) {
      if (!is_ascii_alnum(scratch[k])) {
        run = 0;
        continue;
      }
      if (++run >= 3) {
        const uint32_t t = encode_ngram(std::string_view(scratch).substr(k - 2, 3));
        out[ngram_partition(t, partitions)].emplace_back(t, id);
      }
    }
  }
}

// The two columns are looked up by name, so they may come in either order despite the wording of
// the messages.
Result<void> check_ngram_schema(const arrow::Schema& schema) {
  if (schema.num_fields() != 2) {
    return std::unexpected(
        TorvoError::invalid_input("Ngram index schema must have exactly two fields"));
  }
  auto v = schema.index_of(kValueColumn);
  if (!v) return std::unexpected(TorvoError::arrow(v.error().to_string()));
  const auto id = schema.field(*v).type().id();
  if (id != arrow::TypeId::kUtf8 && id != arrow::TypeId::kLargeUtf8) {
    return std::unexpected(TorvoError::invalid_input(
        "First field in ngram index schema must be of type Utf8/LargeUtf8"));
  }
  auto r = schema.index_of(kRowIdColumn);
  if (!r) return std::unexpected(TorvoError::arrow(r.error().to_string()));
  if (schema.field(*r).type().id() != arrow::TypeId::kUInt64) {
    return std::unexpected(
        TorvoError::invalid_input("Second field in ngram index schema must be of type UInt64"));
  }
  return {};
}

}  // namespace

// The result has one list of (token, row id) pairs per partition, at the index of that partition,
// so train can hand list p to partition p without looking at the tokens. Batches share no state
// here, so they can be tokenized at the same time.
Result<std::vector<TokenPairs>> tokenize_ngram_batch(const arrow::RecordBatch& batch,
                                                     uint32_t partitions) {
  auto v = batch.schema()->index_of(kValueColumn);
  auto r = batch.schema()->index_of(kRowIdColumn);
  if (!v || !r) return std::unexpected(TorvoError::internal("Expected option to have value"));
  const auto* ids = batch.column(*r)->try_as<arrow::UInt64Array>();
  if (ids == nullptr) return std::unexpected(TorvoError::internal("Expected option to have value"));
  // Every list grows on demand; none is reserved ahead for 1,000 pairs per row: that is 128 MB
  // for a batch of 8,192 rows, taken by each of the tasks tokenizing at once, however short the
  // texts (a trigram pair per character of text is what a row gives).
  std::vector<TokenPairs> out(partitions);
  const auto& values = *batch.column(*v);
  if (const auto* s = values.try_as<arrow::StringArray>()) {
    tokenize_values(*s, *ids, partitions, out);
  } else if (const auto* l = values.try_as<arrow::LargeStringArray>()) {
    tokenize_values(*l, *ids, partitions, out);
  } else {
    return std::unexpected(TorvoError::invalid_input(
        "First field in ngram index schema must be of type Utf8/LargeUtf8"));
  }
  return out;
}

// The threshold is tested after the whole list has gone in, so a map can pass it by up to one
// list. With a threshold of 100 and two lists of 60 pairs, the first leaves 60 waiting and the
// second makes 120, which spills and sets the count back to 0. Pairs are counted, not distinct
// tokens.
Result<void> NGramPartition::add_pairs(const TokenPairs& pairs, IndexStore& spill_store) {
  for (const auto& [token, id] : pairs) tokens_map[token].add(id);
  pairs_since_spill += pairs.size();
  if (pairs_since_spill < tokens_per_spill) return {};
  TRY(spill(spill_store));
  return {};
}

// Writes the map out and returns whether the partition has a spill file. A partition has at most
// one finished file: a later spill merges the old file with the new postings and takes over its
// name. tokens_map has to iterate in ascending token order, as the merge and the file depend on
// it.
Result<bool> NGramPartition::spill(IndexStore& spill_store) {
  // Nothing new since the last spill: an existing file is already complete, and a partition that
  // never got a pair has no file.
  if (pairs_since_spill == 0) return has_spill;
  pairs_since_spill = 0;
  auto map = std::move(tokens_map);
  // A moved-from map is valid but its content is unspecified, so it is cleared before it takes new
  // pairs.
  tokens_map.clear();
  std::vector<uint32_t> tokens;
  PostingChunk chunk;
  tokens.reserve(map.size());
  chunk.lists.reserve(map.size());
  for (auto& [t, list] : map) {
    tokens.push_back(t);
    chunk.lists.push_back(std::move(list));
  }
  chunk.tokens = arrow::UInt32Array::from_values(tokens);
  const std::string name = spill_file_name(id);
  if (!has_spill) {
    has_spill = true;
    TRY_ASSIGN(auto writer, spill_store.new_index_file(name, ngram_postings_schema()));
    TRY_ASSIGN(auto batch, chunk_to_batch(std::move(chunk)));
    TRY(writer->write_record_batch(batch));
    TRY(writer->finish());
    return true;
  }
  // The old file is read while the merged one is written, so the output needs a name of its own
  // until it is finished; the rename then puts it in the old file's place.
  const std::string tmp = name + ".tmp";
  TRY_ASSIGN(auto writer, spill_store.new_index_file(tmp, ngram_postings_schema()));
  TRY_ASSIGN(auto old, open_spill_stream(spill_store, id));
  // The new postings as a one-chunk file stream would need a file; merge them from memory.
  std::optional<PostingChunk> fresh(std::move(chunk)), held;
  TRY(take_next(old, held));
  while (fresh || held) {
    if (fresh && held) {
      auto merged = merge_posting_chunks(fresh, held);
      TRY_ASSIGN(auto batch, chunk_to_batch(std::move(merged)));
      TRY(writer->write_record_batch(batch));
      if (!held) TRY(take_next(old, held));
    } else {
      auto& one = fresh ? fresh : held;
      TRY_ASSIGN(auto batch, chunk_to_batch(std::move(*one)));
      // Moving from the optional leaves it engaged, so without the reset the loop would go on with
      // an emptied chunk and not end.
      one.reset();
      TRY(writer->write_record_batch(batch));
      // When `one` was the fresh chunk, the old file has already ended, and this call just returns
      // an empty optional again.
      if (!held) TRY(take_next(old, held));
    }
  }
  TRY(writer->finish());
  TRY(spill_store.rename_index_file(tmp, name));
  return true;
}

Result<NGramIndexBuilder> NGramIndexBuilder::make() {
  TRY_ASSIGN(auto per_spill, ngram_tokens_per_spill());
  TRY_ASSIGN(auto partitions, ngram_num_partitions());
  TRY_ASSIGN(auto parallelism, ngram_tokenize_parallelism());
  return make(per_spill, partitions, parallelism);
}

// Repeats the range checks of the settings, because this overload can be called with numbers that
// did not come from the environment. Zero partitions would divide by zero in ngram_partition, and
// a parallelism of zero would leave each group of batches empty, so train would not read any data.
Result<NGramIndexBuilder> NGramIndexBuilder::make(uint64_t tokens_per_spill, uint32_t partitions,
                                                  size_t tokenize_parallelism) {
  if (partitions == 0 || partitions > kMaxNGramPartitions) {
    return std::unexpected(TorvoError::invalid_input(fmt::format(
        "n-gram partition count must be between 1 and {}, got {}", kMaxNGramPartitions,
        partitions)));
  }
  if (tokenize_parallelism == 0) {
    return std::unexpected(
        TorvoError::invalid_input("n-gram tokenize parallelism must be at least 1"));
  }
  NGramIndexBuilder b;
  // The builder owns the temporary folder in which the spill store works, so it has to live until
  // write_postings has read the last spill.
  TRY_ASSIGN(b.tmpdir_, sql::TempDir::create(".tmp"));
  std::string dir = b.tmpdir_->path();
  // The store is given the folder with forward slashes and without a leading one: "/tmp/x" becomes
  // "tmp/x".
  std::replace(dir.begin(), dir.end(), '\\', '/');
  while (dir.starts_with('/')) dir.erase(0, 1);
  TRY_ASSIGN(auto store, TorvoIndexStore::make(io::ObjectStore::local(), dir,
                                               TorvoCache::disabled()));
  b.spill_store_ = std::move(store);
  b.tokens_per_spill_ = tokens_per_spill;
  b.partitions_ = partitions;
  b.tokenize_parallelism_ = tokenize_parallelism;
  return b;
}

// Reads the stream to its end and returns the ids of the partitions that have a spill file, which
// is the input that write_postings expects. No postings stay in memory afterwards.
Result<std::vector<uint64_t>> NGramIndexBuilder::train(BatchStream& data) {
  const auto schema = data.schema();
  if (!schema) return std::unexpected(TorvoError::invalid_input("Ngram index schema must have exactly two fields"));
  TRY(check_ngram_schema(*schema));
  TRY_ASSIGN(auto* pool, cpu_runtime());
  std::vector<NGramPartition> parts(partitions_);
  for (uint32_t i = 0; i < partitions_; ++i) {
    // Ids start at 1 and name the spill files: partition 0 writes spill-1.torvo.
    parts[i].id = i + 1;
    parts[i].tokens_per_spill = tokens_per_spill_;
  }
  bool done = false;
  while (!done) {
    // A group of batches is tokenized in parallel, then each partition takes its pairs of the
    // group in parallel with the others. Rounds on the CPU pool take the place of one task and
    // channel per partition: memory stays bounded by the group (the tokenize parallelism), and
    // each partition's map is still touched by one thread at a time, so nothing is locked.
    std::vector<arrow::RecordBatch> group;
    while (group.size() < tokenize_parallelism_) {
      auto item = data.next();
      if (!item) return std::unexpected(sql::from_query_error(item.error()));
      if (!*item) {
        // The batches gathered before the end still form a last, smaller group; `done` only stops
        // the next round and keeps the stream from being asked again.
        done = true;
        break;
      }
      group.push_back(std::move(**item));
    }
    if (group.empty()) break;
    // One slot per batch is made beforehand, so each task writes to its own slot and needs no
    // lock.
    std::vector<Result<std::vector<TokenPairs>>> tokenized(group.size(),
                                                           std::vector<TokenPairs>{});
    auto joined = runtime::parallel_for(
        *pool, group.size(),
        [&](size_t begin, size_t end) {
          for (size_t g = begin; g < end; ++g) {
            tokenized[g] = tokenize_ngram_batch(group[g], partitions_);
          }
        },
        1);
    if (!joined) return std::unexpected(TorvoError::io(joined.error().to_string()));
    // Checked before the partitions start, because they dereference each of these results.
    for (auto& t : tokenized) {
      if (!t) return std::unexpected(t.error());
    }
    // Tasks cannot return an error from the loop, so each partition leaves its own here. The
    // lowest partition's error is the one reported, whichever thread failed first.
    std::vector<std::optional<TorvoError>> errors(partitions_);
    joined = runtime::parallel_for(
        *pool, partitions_,
        [&](size_t begin, size_t end) {
          for (size_t p = begin; p < end; ++p) {
            for (auto& t : tokenized) {
              // Partition p reads only list p of each batch and touches only parts[p], so
              // partitions can run side by side.
              auto added = parts[p].add_pairs((*t)[p], *spill_store_);
              if (!added) {
                errors[p] = added.error();
                break;
              }
            }
          }
        },
        1);
    if (!joined) return std::unexpected(TorvoError::io(joined.error().to_string()));
    for (auto& e : errors) {
      if (e) return std::unexpected(std::move(*e));
    }
  }
  std::vector<uint64_t> spills;
  for (auto& part : parts) {
    // Writes out what is still below the threshold. A partition without pairs reports false and is
    // left out, since it has no file to open.
    TRY_ASSIGN(bool has, part.spill(*spill_store_));
    if (has) spills.push_back(part.id);
  }
  return spills;
}

// Merges the spills in passes until one is left, merges that with the old index's postings if
// there are any, and copies the result to dest. Ids 1 to 5 go as (5,4) to 6 and (3,2) to 7,
// leaving {1, 6, 7}; then (7,6) to 8, leaving {1, 8}; then (8,1) to 9.
Result<void> NGramIndexBuilder::write_postings(const std::vector<uint64_t>& spill_ids,
                                               IndexStore& dest, IndexStore* old_store) {
  TRY_ASSIGN(auto writer,
             dest.new_index_file(std::string(kNGramPostingsFile), ngram_postings_schema()));
  if (spill_ids.empty()) {
    // No new postings: the old file is copied as it is. The unfinished writer is dropped first,
    // because the copy goes to the same file name in dest. Without an old index the result is a
    // valid file with no rows.
    if (old_store != nullptr) {
      writer.reset();
      return old_store->copy_index_file(std::string(kNGramPostingsFile), dest);
    }
    TRY(writer->finish());
    return {};
  }
  std::vector<uint64_t> ids = spill_ids;
  // Output ids start above the largest input id, so a merged file cannot take the name of a spill
  // still waiting.
  uint64_t next_id = *std::max_element(ids.begin(), ids.end()) + 1;
  TRY_ASSIGN(auto* pool, cpu_runtime());
  while (ids.size() > 1) {
    struct Pair {
      uint64_t left, right, out;
    };
    std::vector<Pair> pass;
    while (ids.size() >= 2) {
      const uint64_t left = ids.back();
      ids.pop_back();
      const uint64_t right = ids.back();
      ids.pop_back();
      pass.push_back({left, right, next_id + pass.size()});
    }
    // The outputs are queued behind an id left over from an odd count. They are used only in the
    // next pass, after the merges of this one have finished.
    for (const auto& p : pass) ids.push_back(p.out);
    next_id += pass.size();
    // A pass's merges share the CPU pool, at most its width at once, rather than one task each:
    // every merge holds two spill readers and a writer with their buffers, and a first pass over
    // hundreds of spills would otherwise hold all of them together. The files and their names
    // are the same either way, and the results are read in pass order, so the first failing pair
    // is the one reported.
    std::vector<Result<void>> results(pass.size());
    auto joined = runtime::parallel_for(
        *pool, pass.size(),
        [&](size_t begin, size_t end) {
          for (size_t k = begin; k < end; ++k) {
            results[k] = merge_spill_pair(*spill_store_, pass[k].left, pass[k].right, pass[k].out);
          }
        },
        1);
    if (!joined) return std::unexpected(TorvoError::io(joined.error().to_string()));
    // Each merge reads and deletes only its own two files, so the results can be examined after
    // all of them have run.
    for (auto& r : results) TRY(r);
  }
  uint64_t last = ids.front();
  if (old_store != nullptr) {
    // `last` is the highest id used so far, either the single spill given or the output of the
    // final merge, so last + 1 is free.
    TRY_ASSIGN(auto w2, spill_store_->new_index_file(spill_file_name(last + 1),
                                                     ngram_postings_schema()));
    TRY_ASSIGN(auto a, open_spill_stream(*spill_store_, last));
    TRY_ASSIGN(auto old_reader, old_store->open_index_file(std::string(kNGramPostingsFile)));
    // Here the same token can occur on both sides, and its old and new lists are united. The old
    // index file is only read.
    TRY(merge_posting_streams(std::move(a), PostingChunkStream(std::move(old_reader)), *w2));
    last += 1;
  }
  TRY_ASSIGN(auto reader, spill_store_->open_index_file(spill_file_name(last)));
  const uint64_t n = reader->num_rows();
  // Copies in chunks, so the full set of postings does not have to fit in memory.
  for (uint64_t start = 0; start < n; start += kPostingChunkRows) {
    TRY_ASSIGN(auto batch, reader->read_range(start, std::min(n, start + kPostingChunkRows)));
    TRY(writer->write_record_batch(batch));
  }
  TRY(writer->finish());
  return {};
}

// The builder stays in scope over both steps, since the spill files that train leaves are in its
// temporary folder.
Result<void> train_ngram_index(BatchStream& data, IndexStore& store) {
  TRY_ASSIGN(auto builder, NGramIndexBuilder::make());
  TRY_ASSIGN(auto spills, builder.train(data));
  return builder.write_postings(spills, store, nullptr);
}

// ---- queries ------------------------------------------------------------------------------------

std::string TextQuery::debug_string() const {
  return "StringContains(" + quoted_debug_text(substring_) + ")";
}

std::string TextQuery::format_for_column(const std::string& column) const {
  return to_sql_expr(column)->to_string();
}

// Gives the predicate the index stands for, contains(column, 'substring'), with the substring as
// it was written, not its normalized form.
query::ExprRef TextQuery::to_sql_expr(const std::string& column) const {
  return query::make(query::ScalarFunction{
      builtin_functions().scalar("contains"),
      {query::make(query::Column{std::nullopt, column}),
       query::lit(query::ScalarValue::utf8(substring_))}});
}

bool TextQuery::query_equals(const ScalarQuery& other) const {
  const auto* o = dynamic_cast<const TextQuery*>(&other);
  return o != nullptr && o->substring_ == substring_;
}

std::string TextQueryParser::debug_string() const {
  return fmt::format("TextQueryParser {{ index_name: {:?}, needs_recheck: {} }}", index_name_,
                     needs_recheck_);
}

// Accepts a two-argument contains whose second argument is a non-null text literal. An empty
// optional means that the index offers no answer for the call.
std::optional<IndexedFilter> TextQueryParser::parse_function(
    const std::string& column, const arrow::DataType& data_type,
    const query::ScalarFunction& call) const {
  if (call.args.size() != 2) return std::nullopt;
  auto literal = literal_for_column(*call.args[1], data_type);
  if (!literal) return std::nullopt;
  const auto id = literal->data_type().id();
  if ((id != arrow::TypeId::kUtf8 && id != arrow::TypeId::kLargeUtf8) || literal->is_null()) {
    return std::nullopt;
  }
  if (call.func->name() != "contains") return std::nullopt;
  return IndexedFilter::index_only(
      {column, index_name_, std::make_shared<const TextQuery>(std::string(literal->bytes())),
       needs_recheck_});
}

// ---- loaded index -------------------------------------------------------------------------------

uint64_t NGramPostingList::cache_entry_size(const NGramPostingList& list) {
  // An estimate for the cache: the serialized size plus a fixed 32 bytes, so a list of one id
  // counts as 30 + 32 = 62.
  return list.bitmap.serialized_size() + 32;
}

// An id that is not in the mapping keeps its address, one mapped to an empty value is dropped, and
// the others move. With 5 to 9 and 6 to nothing, {5, 6, 7} becomes {7, 9}. Results go to a new
// list, so an address just written is not mapped a second time, as could happen in place when two
// rows swap.
PostingList remap_posting_list(const PostingList& list, const RowAddrMapping& mapping) {
  PostingList out;
  list.for_each([&](uint64_t id) {
    auto m = mapping.find(id);
    if (m == mapping.end()) {
      out.add(id);
    } else if (m->second) {
      out.add(*m->second);
    }
  });
  return out;
}

NGramTokenMap NGramTokenMap::from_rows(const arrow::UInt32Array& tokens) {
  NGramTokenMap out;
  const auto n = static_cast<size_t>(tokens.length());
  out.entries_.reserve(n);
  // Values are read whether or not a slot is marked null.
  for (size_t i = 0; i < n; ++i) {
    // The row number is narrowed to 32 bits; NGramIndex::load refuses files with more rows than
    // that before it calls this.
    out.entries_.emplace_back(tokens.value(static_cast<int64_t>(i)), static_cast<uint32_t>(i));
  }
  auto by_token = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  // Written ascending by token; only a file written otherwise is sorted here.
  if (!std::is_sorted(out.entries_.begin(), out.entries_.end(), by_token)) {
    // The sort has to be stable, so that equal tokens stay in row order and the last of them is
    // the latest row. Tokens {7, 5, 7} sort to (5, row 1), (7, row 0), (7, row 2), of which (5, 1)
    // and (7, 2) are kept.
    std::stable_sort(out.entries_.begin(), out.entries_.end(), by_token);
  }
  // Of a run of one token the last entry, its latest row, is kept.
  size_t kept = 0;
  for (size_t i = 0; i < out.entries_.size(); ++i) {
    if (i + 1 < out.entries_.size() && out.entries_[i + 1].first == out.entries_[i].first) {
      continue;
    }
    // `kept` never runs ahead of i, so compacting in place does not overwrite an entry still to be
    // read.
    out.entries_[kept++] = out.entries_[i];
  }
  out.entries_.resize(kept);
  return out;
}

// A binary search, which works because from_rows leaves the entries ascending and without
// duplicates.
std::optional<uint32_t> NGramTokenMap::find(uint32_t token) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), token,
                             [](const Entry& e, uint32_t t) { return e.first < t; });
  if (it == entries_.end() || it->first != token) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<NGramIndex>> NGramIndex::load(IndexStoreRef store, const TorvoCache& cache,
                                                     std::shared_ptr<const FragReuseIndex> frag_reuse) {
  auto index = std::shared_ptr<NGramIndex>(new NGramIndex());
  TRY_ASSIGN(auto reader, store->open_index_file(std::string(kNGramPostingsFile)));
  const uint64_t n = reader->num_rows();
  if (n > UINT32_MAX) {
    return std::unexpected(TorvoError::corrupt_file(reader->path(), "too many n-gram tokens"));
  }
  // Only the token column is read at load time. A token's row number is what read_list later uses
  // to fetch its posting list.
  TRY_ASSIGN(auto batch, reader->read_range(0, n, {"tokens"}));
  const auto* tokens =
      batch.num_columns() == 1 ? batch.column(0)->try_as<arrow::UInt32Array>() : nullptr;
  if (tokens == nullptr || static_cast<uint64_t>(tokens->length()) != n) {
    return std::unexpected(
        TorvoError::corrupt_file(reader->path(), "n-gram tokens column must be UInt32"));
  }
  index->tokens_ = NGramTokenMap::from_rows(*tokens);
  TRY_ASSIGN(index->list_reader_, store->open_index_file(std::string(kNGramPostingsFile)));
  // The posting lists are cached under the index directory as well as the handle's prefix: a
  // list's key names only its token's row, and two n-gram indexes loaded through one cache handle
  // would otherwise answer from each other's lists.
  TorvoCache prefixed = cache;
  if (auto* torvo_store = dynamic_cast<TorvoIndexStore*>(store.get())) {
    prefixed = cache.with_key_prefix(torvo_store->index_dir());
  }
  index->cache_ = WeakTorvoCache::from_cache(prefixed);
  index->frag_reuse_ = std::move(frag_reuse);
  TRY_ASSIGN(index->io_parallelism_, store->io_parallelism());
  // Moved last, as the steps above still use the store.
  index->store_ = std::move(store);
  return index;
}

std::string NGramIndex::debug_string() const {
  std::string out = "NGramIndex { tokens: {";
  bool first = true;
  for (const auto& [t, row] : tokens_) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", t, row);
    first = false;
  }
  return out + "}, list_reader: NGramListReader }";
}

Result<std::string> NGramIndex::statistics() {
  return fmt::format("{{\"num_ngrams\":{}}}", tokens_.size());
}

Result<NGramPostingList> NGramIndex::read_list(uint32_t row) const {
  // The row is widened before 1 is added, so the largest 32-bit row does not wrap to an empty
  // range.
  TRY_ASSIGN(auto batch, list_reader_->read_range(row, uint64_t{row} + 1, {"posting_list"}));
  const auto* cells =
      batch.num_columns() == 1 ? batch.column(0)->try_as<arrow::BinaryArray>() : nullptr;
  if (cells == nullptr || cells->length() != 1 || cells->is_null(0)) {
    return std::unexpected(TorvoError::corrupt_file(
        list_reader_->path(), fmt::format("n-gram posting list of row {} is missing", row)));
  }
  auto v = cells->value(0);
  TRY_ASSIGN(auto list, decode_ngram_list(std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>(v.data()), v.size())));
  // Ids are moved to their present addresses here, before load_list caches the list, so cached
  // lists already hold the new ones. An id without a present address is dropped.
  if (frag_reuse_) {
    PostingList moved;
    list.for_each([&](uint64_t id) {
      if (auto to = frag_reuse_->remap_row_addr(id)) moved.add(*to);
    });
    list = std::move(moved);
  }
  return NGramPostingList{std::move(list)};
}

Result<std::shared_ptr<const NGramPostingList>> NGramIndex::load_list(
    uint32_t row, IndexSearchMetrics* metrics) const {
  return cache_.get_or_insert_keyed(NGramPostingListKey{row}, [&]() -> Result<NGramPostingList> {
    // Counted inside the loader, so a list answered from the cache does not count as a loaded
    // part.
    if (metrics) metrics->add_part_loaded();
    return read_list(row);
  });
}

// The kind tells how far the rows can be relied on: kAtLeast with no rows means that the index
// cannot narrow the query, kExact with no rows that nothing matches, and kAtMost gives candidates.
// Candidates can be wrong: "abcd" asks for "abc" and "bcd", and a row "abc bcd" has both without
// containing "abcd".
Result<SearchResult> NGramIndex::search(const ScalarQuery& query, IndexSearchMetrics* metrics) {
  const auto* q = dynamic_cast<const TextQuery*>(&query);
  if (q == nullptr) return std::unexpected(TorvoError::invalid_input("Query is not a TextQuery"));
  SearchResult result;
  result.kind = SearchResult::Kind::kAtLeast;
  // Counts bytes of the query as written, before folding.
  if (q->substring().size() < 3) return result;
  const auto codes = ngram_codes(normalize_ngram_text(q->substring()));
  // A query such as "a-b-c" is long enough but has no run of three letters or digits, so there is
  // nothing to look up.
  if (codes.empty()) return result;
  std::vector<uint32_t> rows;
  rows.reserve(codes.size());
  for (uint32_t code : codes) {
    auto row = tokens_.find(code);
    if (!row) {
      // A gram that no indexed row has settles the query: the empty answer is exact, and no list
      // needs to be loaded.
      result.kind = SearchResult::Kind::kExact;
      return result;
    }
    rows.push_back(*row);
  }
  // Loads go one after the other: nearly all are cache hits once an index is in use.
  std::vector<std::shared_ptr<const NGramPostingList>> lists;
  lists.reserve(rows.size());
  for (uint32_t row : rows) {
    TRY_ASSIGN(auto list, load_list(row, metrics));
    lists.push_back(std::move(list));
  }
  if (metrics) metrics->add_comparisons(rows.size());
  // Smallest list first keeps the running intersection small.
  std::vector<const PostingList*> order;
  // These are plain pointers into the cached lists; `lists` holds the shared pointers that keep
  // them alive during the intersection.
  for (const auto& l : lists) order.push_back(&l->bitmap);
  std::sort(order.begin(), order.end(), [](const PostingList* a, const PostingList* b) {
    return a->cardinality() < b->cardinality();
  });
  // Copied because the cached list is shared and must not change. `order` has at least one entry
  // here, since `codes` was not empty. A gram that occurs twice in the query just intersects its
  // list with itself.
  PostingList rows_found = *order.front();
  for (size_t k = 1; k < order.size() && !rows_found.empty(); ++k) {
    rows_found.intersect_in_place(*order[k]);
  }
  result.kind = SearchResult::Kind::kAtMost;
  result.rows.selected = rows_found.to_row_addrs();
  return result;
}

// Collects the high halves of the ids, which are the fragments, over all posting lists. This loads
// each list of the index, so it costs far more than a search. Rows with a null value count as
// well, through token 0.
Result<RoaringBitmap> NGramIndex::calculate_included_frags() {
  RoaringBitmap out;
  for (const auto& [_, row] : tokens_) {
    TRY_ASSIGN(auto list, load_list(row, nullptr));
    for (const auto& [high, bits] : list->bitmap.parts()) {
      if (!bits.isEmpty()) out.add(high);
    }
  }
  return out;
}

// Old postings are carried whole: an n-gram answer is a candidate set the filter rechecks, so
// rows of fragments no longer covered cost a recheck, never a wrong row.
Result<void> NGramIndex::update(BatchStream& new_data, IndexStore& dest,
                                const RetainedRowFilter*) {
  TRY_ASSIGN(auto builder, NGramIndexBuilder::make());
  TRY_ASSIGN(auto spills, builder.train(new_data));
  // With no pairs in the new data, write_postings copies the old file to dest; otherwise it unites
  // the old and the new lists token by token.
  return builder.write_postings(spills, dest, store_.get());
}

// Rewrites the stored lists with the new addresses. It reads the file directly and not through
// load_list, so the lists are the stored ones, without the change of addresses that read_list
// makes.
Result<void> NGramIndex::remap(const RowAddrMapping& mapping, IndexStore& dest) {
  TRY_ASSIGN(auto reader, store_->open_index_file(std::string(kNGramPostingsFile)));
  TRY_ASSIGN(auto writer,
             dest.new_index_file(std::string(kNGramPostingsFile), ngram_postings_schema()));
  const uint64_t n = reader->num_rows();
  for (uint64_t start = 0; start < n; start += kPostingChunkRows) {
    TRY_ASSIGN(auto batch, reader->read_range(start, std::min(n, start + kPostingChunkRows)));
    // A cell that does not decode is damage found while reading the file, an I/O failure of
    // the rewrite; the other faults of the batch stay internal ones.
    auto chunk = chunk_from_batch(batch);
    if (!chunk && chunk.error().message().starts_with(kDeserializeFailure)) {
      return std::unexpected(
          TorvoError::io(chunk.error().message().substr(kDeserializeFailure.size())));
    }
    if (!chunk) return std::unexpected(std::move(chunk).error());
    // The tokens and their order stay as they are. A list that loses all its ids is still written,
    // as an empty list of 8 bytes, so the file keeps its rows.
    for (auto& list : chunk->lists) list = remap_posting_list(list, mapping);
    TRY_ASSIGN(auto out, chunk_to_batch(std::move(*chunk)));
    TRY(writer->write_record_batch(out));
  }
  TRY(writer->finish());
  return {};
}

}  // namespace torvo::index
