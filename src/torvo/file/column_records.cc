// Column records walked in their stored form. A record is a ColumnMetadata message: its column
// encoding (field 1), its pages (field 2: buffer offsets 1, buffer sizes 2, length 3, encoding 4,
// priority 5) and its column buffers (3 and 4). An Encoding holds one of indirect (1), direct (2,
// a DirectEncoding whose field 1 is the Any bytes) or none (3). The walk follows the message
// parser's rules: a repeated scalar field is written packed or one value at a time, a message
// field given twice is merged, the last oneof member given wins, unknown fields are skipped.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/checked.h"
#include "platform/base/endian.h"
#include "platform/base/utf8.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/encoding/proto/wire.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/file/reader.h"
#include "torvo/io/message_arena.h"

namespace torvo::file {
namespace {

TorvoError corrupt(std::string message, Location loc = Location::current()) {
  return io_error(IoErrorKind::kInvalidData, "corrupt data file: " + message, loc);
}

// A column record the walk refused: the wire check names the fields and the reason it broke
// at; a refusal the check lets through keeps the column's number.
TorvoError malformed(uint32_t column, std::span<const uint8_t> record,
                     Location loc = Location::current()) {
  if (auto checked = encoding::check_wire(record, *pb::ColumnMetadata::descriptor()); !checked) {
    return std::move(checked.error());
  }
  return io_error(IoErrorKind::kInvalidData,
                  fmt::format("failed to decode Protobuf message: ColumnMetadata of column {}: "
                              "malformed or truncated input",
                              column),
                  loc);
}

bool within(uint64_t start, uint64_t size, uint64_t limit) {
  return start <= limit && size <= limit - start;
}

using encoding::Wire;

// An Encoding message, merged over every occurrence of its field.
struct EncodingWalk {
  bool present = false;
  enum Case { kNotSet, kIndirect, kDirect, kNone } which = kNotSet;
  std::span<const uint8_t> any;  // the direct member's Any bytes

  bool merge(std::span<const uint8_t> bytes) {
    present = true;
    Wire w(bytes);
    while (!w.done()) {
      uint32_t field = 0, type = 0;
      if (!w.tag(field, type)) return false;
      if (field >= 1 && field <= 3) {
        // A member of another wire type is a damaged record, not an absent member.
        std::span<const uint8_t> member;
        if (type != 2) return false;
        if (!w.bytes(member)) return false;
        const Case next = field == 1 ? kIndirect : field == 2 ? kDirect : kNone;
        if (next != which) any = {};
        which = next;
        if (next == kDirect && !merge_direct(member)) return false;
        if (next != kDirect && !well_formed(member, next == kIndirect)) return false;
      } else if (!w.skip(type)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool merge_direct(std::span<const uint8_t> bytes) {
    Wire w(bytes);
    while (!w.done()) {
      uint32_t field = 0, type = 0;
      if (!w.tag(field, type)) return false;
      if (field == 1) {
        if (type != 2 || !w.bytes(any)) return false;
      } else if (!w.skip(type)) {
        return false;
      }
    }
    return true;
  }

  // A member not read here: its fields stepped over, those of a deferred encoding (its buffer's
  // location and length, fields 1 and 2) only as the varints they are.
  static bool well_formed(std::span<const uint8_t> bytes, bool deferred) {
    Wire w(bytes);
    while (!w.done()) {
      uint32_t field = 0, type = 0;
      if (!w.tag(field, type)) return false;
      if (deferred && (field == 1 || field == 2) && type != 0) return false;
      if (!w.skip(type)) return false;
    }
    return true;
  }
};

// Where an encoding's Any bytes are, or why there are none. `what` is "page" or "column".
Result<std::span<const uint8_t>> direct_bytes(const EncodingWalk& e, const char* what) {
  if (!e.present) return fail(corrupt(fmt::format("{} has no encoding", what)));
  switch (e.which) {
    case EncodingWalk::kDirect:
      return e.any;
    case EncodingWalk::kIndirect:
      return fail(TorvoError::not_supported(
          fmt::format("reading a deferred (indirect) {} encoding is not supported", what)));
    case EncodingWalk::kNone:
    case EncodingWalk::kNotSet:
      break;
  }
  return fail(corrupt(fmt::format("{} encoding has no description", what)));
}

// An Any's two fields as its bytes hold them.
struct AnyFields {
  std::string_view type_url;
  std::span<const uint8_t> value;
};

// Walks an Any's bytes by the message parser's rules without building the message (whose parse
// copies both fields): the last of each field given wins, each type_url given must be UTF-8, a
// field of another number is skipped (groups too, nested as deep as a parse allows). False where
// the parse would fail, and for either field sent with another wire type, which the parse would
// set aside as unknown and so read as absent.
bool walk_any(std::span<const uint8_t> bytes, AnyFields& out) {
  out = {};
  Wire w(bytes);
  std::vector<uint32_t> groups;  // the field numbers of the open groups; seldom any
  while (!w.done()) {
    uint32_t field = 0, type = 0;
    if (!w.tag(field, type)) return false;
    if (type == 3) {
      if (groups.empty() && (field == 1 || field == 2)) return false;  // a member as a group
      if (groups.size() + 1 >= static_cast<size_t>(encoding::kDecodeRecursionLimit)) return false;
      groups.push_back(field);
    } else if (type == 4) {
      if (groups.empty() || groups.back() != field) return false;
      groups.pop_back();
    } else if ((field == 1 || field == 2) && groups.empty()) {
      std::span<const uint8_t> member;
      if (type != 2 || !w.bytes(member)) return false;
      if (field == 2) {
        out.value = member;
        continue;
      }
      if (!base::is_valid_utf8(member.data(), member.size())) return false;
      out.type_url = std::string_view(reinterpret_cast<const char*>(member.data()), member.size());
    } else if (!w.skip(type)) {
      return false;
    }
  }
  return groups.empty();
}

// The name a type URL ends with, after its last '/'; worked out once for the URLs known here.
constexpr std::string_view url_name(std::string_view type_url) {
  return type_url.substr(type_url.rfind('/') + 1);
}

// Whether `type_url` names the message `name` (a name of no '/', not starting with '.'): the
// part after its last '/' is `name`.
bool names_type(std::string_view type_url, std::string_view name) {
  return type_url.size() > name.size() && type_url.ends_with(name) &&
         type_url[type_url.size() - name.size() - 1] == '/';
}

// The Any envelope's fields, its type checked to be `expected`.
Result<AnyFields> any_of_type(std::span<const uint8_t> bytes, std::string_view expected) {
  AnyFields any;
  // The envelope is walked in one pass, member by member, without building a message; a walk
  // that fails does not keep which member it was in, so the text names the envelope. Such bytes
  // come only from a damaged file, where the page and column the error is raised for say where.
  if (!walk_any(bytes, any)) {
    return fail(io_error(IoErrorKind::kInvalidData,
                         "failed to decode Protobuf message: Any: malformed, truncated or too "
                         "deeply nested input"));
  }
  if (!names_type(any.type_url, expected)) {
    return fail(io_error(IoErrorKind::kInvalidData,
                         fmt::format("failed to decode Protobuf message: expected type URL: "
                                     "\"/{}\" (got: \"{}\")",
                                     expected, any.type_url)));
  }
  return any;
}

// The Any envelope's type, checked without decoding what it holds.
Result<void> check_any_type(std::span<const uint8_t> bytes, std::string_view expected) {
  TRY(any_of_type(bytes, expected));
  return {};
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A page's buffer offsets or sizes: the first few (as many as a page mostly has) in place, so
// that walking a page allocates nothing; any past those on the heap.
class BufferList {
 public:
  void clear() {
    size_ = 0;
    more_.clear();
  }
  void push_back(uint64_t v) {
    if (size_ < kInPlace) {
      in_place_[size_++] = v;
      return;
    }
    if (more_.empty()) more_.assign(in_place_, in_place_ + kInPlace);
    more_.push_back(v);
    ++size_;
  }
  std::span<const uint64_t> values() const {
    return size_ <= kInPlace ? std::span<const uint64_t>(in_place_, size_)
                             : std::span<const uint64_t>(more_);
  }
  operator std::span<const uint64_t>() const { return values(); }
  size_t size() const { return size_; }
  uint64_t operator[](size_t k) const { return values()[k]; }

 private:
  static constexpr size_t kInPlace = 4;
  uint64_t in_place_[kInPlace] = {};
  size_t size_ = 0;
  std::vector<uint64_t> more_;
};

// One page as walked: its fields, with its buffers paired up to the shorter list.
struct PageWalk {
  BufferList offsets;
  BufferList sizes;
  uint64_t length = 0;
  uint64_t priority = 0;
  EncodingWalk encoding;

  // Without `with_encoding` the page's encoding is stepped over, neither walked nor kept.
  bool read(std::span<const uint8_t> bytes, bool with_encoding = true) {
    offsets.clear();
    sizes.clear();
    length = 0;
    priority = 0;
    encoding = EncodingWalk{};
    Wire w(bytes);
    while (!w.done()) {
      uint32_t field = 0, type = 0;
      if (!w.tag(field, type)) return false;
      bool ok = true;
      if (field == 1) {
        ok = w.repeated_u64(type, [&](uint64_t v) { offsets.push_back(v); });
      } else if (field == 2) {
        ok = w.repeated_u64(type, [&](uint64_t v) { sizes.push_back(v); });
      } else if (field == 3 || field == 5) {
        ok = type == 0 && w.varint(field == 3 ? length : priority);
      } else if (field == 4) {
        std::span<const uint8_t> e;
        ok = type == 2 && w.bytes(e) && (!with_encoding || encoding.merge(e));
      } else {
        ok = w.skip(type);
      }
      if (!ok) return false;
    }
    return true;
  }
  size_t paired() const { return std::min(offsets.size(), sizes.size()); }
};

// A field's one-byte tag at `at[i]` and, after it, a one-byte length (under 128), within `n`.
[[gnu::always_inline]] inline bool short_tag(const uint8_t* at, size_t i, size_t n, uint8_t tag) {
  return i + 2 <= n && (base::load_le<uint16_t>(at + i) & 0x80ff) == tag;
}

// The rows of a page record of the usual shape (see page_rows_of); false for any other record.
[[gnu::always_inline]] inline bool usual_page_rows(const uint8_t* at, const uint8_t* const end,
                                                   uint64_t& rows) {
  const size_t n = static_cast<size_t>(end - at);
  if (!short_tag(at, 0, n, 0x0a)) return false;  // field 1
  size_t i = 2 + at[1];
  if (!short_tag(at, i, n, 0x12)) return false;  // field 2
  i += 2 + at[i + 1];
  if (i + 2 > n || at[i] != 0x18) return false;  // field 3, a varint
  // Rows of one or two bytes (under 16,384, as pages mostly hold) without a loop; room for field
  // 4's tag and length after them is checked below.
  uint64_t v = at[i + 1];
  if (v < 0x80) {
    i += 2;
  } else if (i + 2 < n && at[i + 2] < 0x80) {
    v = (v & 0x7f) | uint64_t{at[i + 2]} << 7;
    i += 3;
  } else {
    ++i;
    v = 0;
    for (int shift = 0;; shift += 7) {
      if (shift == 28 || i == n) return false;
      const uint8_t b = at[i++];
      v |= uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) break;
    }
  }
  if (!short_tag(at, i, n, 0x22) || i + 2 + at[i + 1] != n) return false;  // field 4, the last
  rows = v;
  return true;
}

// A page's rows, the only field of its record an open that defers the page checks needs: the
// other fields are stepped over by their wire types, unread. Their contents are checked when a
// read first decodes the page. The usual fields (a one-byte tag; for the buffer lists and the
// encoding, a length under 128) are read here directly, any other through a Wire.
//
// The record the writer makes (its buffer offsets, buffer sizes, rows and encoding in that order,
// each list and the encoding under 128 bytes, rows under 2^28) is read straight through first.
bool page_rows_of(std::span<const uint8_t> bytes, uint64_t& rows) {
  if (usual_page_rows(bytes.data(), bytes.data() + bytes.size(), rows)) return true;
  rows = 0;
  const uint8_t* at = bytes.data();
  const uint8_t* const end = at + bytes.size();
  while (at != end) {
    const uint8_t tag = at[0];
    // Field 3 (the rows) of another wire type falls to the general walk, which refuses it.
    if (end - at >= 2 && at[1] < 0x80 && (tag & 0x87) == 2 && tag >= 8 && tag != 0x1a) {
      const size_t length = at[1];
      if (length > static_cast<size_t>(end - at - 2)) return false;
      at += 2 + length;
      continue;
    }
    Wire w(std::span<const uint8_t>(at, end));
    uint32_t field = 0, type = 0;
    if (!w.tag(field, type)) return false;
    if (!(field == 3 ? type == 0 && w.varint(rows) : w.skip(type))) return false;
    at = w.position();
  }
  return true;
}

// What walking a whole record gives: its page buffer totals and, when asked for, its pages.
struct RecordTotals {
  uint64_t paired_bytes = 0;
  uint64_t listed_bytes = 0;

  void add(const PageWalk& page) {
    for (size_t k = 0; k < page.paired(); ++k) paired_bytes += page.sizes[k];
    for (uint64_t s : page.sizes.values()) listed_bytes += s;
  }
};

// The decoded page encodings of a file by their stored bytes. The columns of a file mostly store
// a few between them (a flat encoding of each width, a nullable wrapper, ...): those are kept in
// a short list looked through in order (one allocation, no hashing); past kListed they move to a
// map.
class PageEncodings {
 public:
  const encoding::ArrayEncodingRef* find(std::string_view key) const {
    if (!many_.empty()) {
      auto found = many_.find(key);
      return found == many_.end() ? nullptr : &found->second;
    }
    for (const auto& [stored, decoded] : few_) {
      if (stored == key) return &decoded;
    }
    return nullptr;
  }
  // `key` is not held yet.
  const encoding::ArrayEncodingRef& add(std::string_view key, encoding::ArrayEncodingRef decoded) {
    if (many_.empty() && few_.size() < kListed) {
      if (few_.empty()) few_.reserve(kListed);
      return few_.emplace_back(key, std::move(decoded)).second;
    }
    if (many_.empty()) {
      for (auto& [stored, kept] : few_) many_.emplace(stored, std::move(kept));
      few_ = {};
    }
    return many_.emplace(key, std::move(decoded)).first->second;
  }

 private:
  static constexpr size_t kListed = 8;
  std::vector<std::pair<std::string_view, encoding::ArrayEncodingRef>> few_;
  std::unordered_map<std::string_view, encoding::ArrayEncodingRef> many_;
};

}  // namespace

// Where each page's message lies within its column's record, and each page's rows (apart, so
// that the decoder can take the row counts as they are), for every column of a file, column
// after column: two lists for the file, not two for each of its columns.
struct ColumnRecords::PageSpots {
  // No member initializers: usual_pages keeps a batch of these on the stack, filled as found.
  struct Spot {
    uint64_t start;
    uint64_t size;
  };
  std::vector<Spot> spots;
  std::vector<uint64_t> rows;
  // The bytes of every column's record, to make room for their pages at the first.
  uint64_t record_bytes = 0;
  // The encodings decoder_page has decoded, shared by every column: pages of different columns
  // that store the same bytes describe them once. Taken while a column's lock is held.
  std::mutex encodings_mu;
  PageEncodings encodings;

  [[gnu::always_inline]] void add(uint64_t start, uint64_t size, uint64_t page_rows) {
    if (spots.empty()) [[unlikely]] {
      make_room(size);
    }
    spots.push_back({start, size});
    rows.push_back(page_rows);
  }
  // Pages found together, the first one's size guiding the room made for the pages.
  void add(std::span<const Spot> found, std::span<const uint64_t> found_rows) {
    if (found.empty()) return;
    if (spots.empty()) make_room(found[0].size);
    spots.insert(spots.end(), found.begin(), found.end());
    rows.insert(rows.end(), found_rows.begin(), found_rows.end());
  }

 private:
  [[gnu::noinline]] void make_room(uint64_t size) {
    // Pages take about the same bytes each (a tag and a length besides).
    const uint64_t guess = record_bytes / (size + 3) + 1;
    spots.reserve(guess);
    rows.reserve(guess);
  }
};

namespace {

using PageSpots = ColumnRecords::PageSpots;

// Steps over the page fields from `at` on that are read straight through (a one-byte tag and
// length, and a record of the usual shape: see page_rows_of), noting where each lies and its
// rows. Gives where the first other field starts, which the general walk takes up.
const uint8_t* usual_pages(const uint8_t* at, const uint8_t* const end,
                           std::span<const uint8_t> record, PageSpots& spots) {
  // Noted 64 at a time: one vector append each, not one per page. Left unset until found: most
  // calls (one for each column and for each field that is not a page) find few pages or none.
  constexpr size_t kBatch = 64;
  PageSpots::Spot found[kBatch];
  uint64_t found_rows[kBatch];
  size_t n = 0;
  while (short_tag(at, 0, static_cast<size_t>(end - at), 0x12) && at[1] <= end - at - 2) {
    const uint8_t* const page = at + 2;
    const uint8_t* const page_end = page + at[1];
    if (!usual_page_rows(page, page_end, found_rows[n])) break;
    found[n] = {static_cast<uint64_t>(page - record.data()), at[1]};
    at = page_end;
    if (++n == kBatch) {
      spots.add({found, n}, {found_rows, n});
      n = 0;
    }
  }
  spots.add({found, n}, {found_rows, n});
  return at;
}

std::string_view page_type(TorvoFileVersion version) {
  return is_structural(version) ? url_name(encoding::kPageLayoutTypeUrl)
                                : url_name(encoding::kArrayEncodingTypeUrl);
}

// The buffers of a page (`is_page`) or of column `index` itself lie within the file, and a
// page's buffers of a 2.1+ file start at the page alignment.
Result<void> check_buffers(std::span<const uint64_t> offsets, std::span<const uint64_t> sizes,
                           uint32_t index, bool is_page, TorvoFileVersion version,
                           uint64_t file_size) {
  const bool structural = is_structural(version);
  const size_t n = std::min(offsets.size(), sizes.size());
  for (size_t k = 0; k < n; ++k) {
    if (is_page && structural && offsets[k] % kPageBufferAlignment != 0) {
      return fail(corrupt(
          fmt::format("a page of column {} has a buffer at {}, which is not a multiple of {}",
                      index, offsets[k], kPageBufferAlignment)));
    }
    if (!within(offsets[k], sizes[k], file_size)) {
      return fail(corrupt(fmt::format(
          "a buffer of column {} ({} bytes at {}) runs past the end of the file ({} bytes)", index,
          sizes[k], offsets[k], file_size)));
    }
  }
  return {};
}

// Walks column `index`'s record: checks every page (and, with `out`, builds them; with `spots`,
// notes where each lies) and the column's own encoding and buffers. Without `check_pages` it
// notes of each page only where it lies and its rows, and gives no totals. With
// `checked_column_type`, a column encoding stored in the same bytes as the one it holds (of a
// column walked before) is not checked again; it is set to this column's once checked.
Result<RecordTotals> walk_record(
    std::span<const uint8_t> record, uint32_t index, TorvoFileVersion version, uint64_t file_size,
    ColumnInfo* out, PageSpots* spots = nullptr, bool check_pages = true,
    std::optional<std::span<const uint8_t>>* checked_column_type = nullptr) {
  const bool structural = is_structural(version);
  const std::string_view expected_page_type = page_type(version);
  RecordTotals totals;
  EncodingWalk column_encoding;
  std::vector<uint64_t> column_offsets, column_sizes;
  std::vector<PageInfo> pages;
  PageWalk page;
  std::span<const uint8_t> last_any;
  bool have_last = false;
  std::shared_ptr<const PageEncoding> last_encoding;

  auto paired = [](std::span<const uint64_t> offsets, std::span<const uint64_t> sizes) {
    auto list = std::make_shared<std::vector<BufferDescriptor>>();
    const size_t n = std::min(offsets.size(), sizes.size());
    list->reserve(n);
    for (size_t k = 0; k < n; ++k) list->push_back({offsets[k], sizes[k]});
    return list;
  };

  const uint8_t* const record_end = record.data() + record.size();
  Wire w(record);
  while (!w.done()) {
    if (!check_pages && spots) {
      // The pages' own checks wait for their first read: most take only a few steps here.
      const uint8_t* const next = usual_pages(w.position(), record_end, record, *spots);
      if (next != w.position()) {
        w = Wire(std::span<const uint8_t>(next, record_end));
        continue;
      }
    }
    uint32_t field = 0, type = 0;
    if (!w.tag(field, type)) return fail(malformed(index, record));
    bool ok = true;
    if (field == 1) {
      std::span<const uint8_t> e;
      ok = type == 2 && w.bytes(e) && column_encoding.merge(e);
    } else if (field == 2) {
      std::span<const uint8_t> bytes;
      if (type != 2 || !w.bytes(bytes)) return fail(malformed(index, record));
      const uint64_t start = static_cast<uint64_t>(bytes.data() - record.data());
      if (!check_pages) {
        // The page's own checks wait for its first read.
        uint64_t rows = 0;
        if (!page_rows_of(bytes, rows)) return fail(malformed(index, record));
        if (spots) spots->add(start, bytes.size(), rows);
        continue;
      }
      if (!page.read(bytes)) return fail(malformed(index, record));
      if (spots) spots->add(start, bytes.size(), page.length);
      totals.add(page);
      TRY_ASSIGN(std::span<const uint8_t> any, direct_bytes(page.encoding, "page"));
      // The pages of one column mostly store the same encoding bytes: those are checked (and
      // decoded) once.
      const bool repeat = have_last && same_bytes(any, last_any);
      if (!repeat) {
        TRY(check_any_type(any, expected_page_type));
        if (out) {
          auto decoded = std::make_shared<PageEncoding>();
          if (structural) {
            TRY(encoding::decode_from_any(any, &decoded->emplace<encodings21::PageLayout>()));
          } else {
            TRY(encoding::decode_from_any(any, &decoded->emplace<encodings::ArrayEncoding>()));
          }
          last_encoding = std::move(decoded);
        }
      }
      last_any = any;
      have_last = true;
      TRY(check_buffers(page.offsets, page.sizes, index, true, version, file_size));
      if (out) {
        PageInfo& info = pages.emplace_back();
        info.num_rows = page.length;
        info.priority = page.priority;
        info.encoding = last_encoding;
        info.buffer_offsets_and_sizes = paired(page.offsets, page.sizes);
      }
    } else if (field == 3) {
      ok = w.repeated_u64(type, [&](uint64_t v) { column_offsets.push_back(v); });
    } else if (field == 4) {
      ok = w.repeated_u64(type, [&](uint64_t v) { column_sizes.push_back(v); });
    } else {
      ok = w.skip(type);
    }
    if (!ok) return fail(malformed(index, record));
  }
  TRY_ASSIGN(std::span<const uint8_t> column_any, direct_bytes(column_encoding, "column"));
  // The columns of a file mostly store the same encoding bytes, whose check gives the same.
  if (!checked_column_type || !*checked_column_type ||
      !same_bytes(column_any, **checked_column_type)) {
    TRY(check_any_type(column_any, url_name(encoding::kColumnEncodingTypeUrl)));
    if (checked_column_type) *checked_column_type = column_any;
  }
  TRY(check_buffers(column_offsets, column_sizes, index, false, version, file_size));
  if (out) {
    TRY(encoding::decode_from_any(column_any, &out->encoding));
    out->index = index;
    out->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
    out->buffer_offsets_and_sizes = paired(column_offsets, column_sizes);
  }
  return totals;
}

}  // namespace

struct ColumnRecords::Column {
  uint64_t start = 0;  // within the region
  uint64_t size = 0;
  // Its pages in the file's page lists: from `first_page`, `num_pages` of them.
  size_t first_page = 0;
  size_t num_pages = 0;
  mutable std::mutex mu;
  // From the check at open, or, when the page checks wait, worked out when first asked for.
  mutable std::optional<RecordTotals> totals;
  mutable std::shared_ptr<const ColumnInfo> info;
  mutable std::shared_ptr<const pb::ColumnMetadata> metadata;
  mutable std::shared_ptr<const encodings::ColumnEncoding> column_encoding;
  // Pages decoded one at a time (by position; empty until the first).
  mutable std::vector<std::shared_ptr<const encoding::PageInfo>> decoder_pages;
  mutable bool any_page_decoded = false;
  // The whole record checked (at open, or since).
  mutable bool checked = false;

  // The page buffer totals of `record`, this column's record, whose pages are in `pages`.
  RecordTotals page_totals(std::span<const uint8_t> record, const PageSpots& pages) const {
    std::lock_guard lock(mu);
    if (!totals) {
      // A page whose record does not parse adds nothing: its first read fails.
      RecordTotals sum;
      PageWalk page;
      for (const PageSpots::Spot& spot :
           std::span<const PageSpots::Spot>(pages.spots).subspan(first_page, num_pages)) {
        if (page.read(record.subspan(spot.start, spot.size), false)) sum.add(page);
      }
      totals = sum;
    }
    return *totals;
  }
};

ColumnRecords::~ColumnRecords() = default;

Result<std::shared_ptr<const ColumnRecords>> ColumnRecords::check(io::Bytes region,
                                                                  uint64_t region_start,
                                                                  uint32_t num_columns,
                                                                  TorvoFileVersion version,
                                                                  uint64_t file_size,
                                                                  PageRecordChecks checks) {
  const uint64_t table_size = uint64_t{num_columns} * kOffsetEntrySize;
  if (region.size() < table_size) {
    return fail(corrupt(fmt::format(
        "the column metadata region ({} bytes) is too short for the table of {} columns",
        region.size(), num_columns)));
  }
  const uint64_t blocks = region.size() - table_size;
  std::shared_ptr<ColumnRecords> out(new ColumnRecords());
  out->num_columns_ = num_columns;
  out->version_ = version;
  out->file_size_ = file_size;
  out->columns_ = std::make_unique<Column[]>(num_columns);
  const std::span<const uint8_t> bytes = region.span();
  for (uint32_t i = 0; i < num_columns; ++i) {
    const uint8_t* entry = bytes.data() + blocks + uint64_t{i} * kOffsetEntrySize;
    const uint64_t position = base::load_le<uint64_t>(entry);
    const uint64_t size = base::load_le<uint64_t>(entry + 8);
    if (position < region_start || !within(position - region_start, size, blocks)) {
      return fail(corrupt(fmt::format(
          "metadata of column {} ({} bytes at {}) lies outside the column metadata region", i, size,
          position)));
    }
    Column& column = out->columns_[i];
    column.start = position - region_start;
    column.size = size;
  }
  out->region_ = std::move(region);
  out->pages_ = std::make_unique<PageSpots>();
  PageSpots& pages = *out->pages_;
  pages.record_bytes = blocks;
  std::optional<std::span<const uint8_t>> checked_column_type;  // within region_, held by `out`
  for (uint32_t i = 0; i < num_columns; ++i) {
    Column& column = out->columns_[i];
    column.checked = checks == PageRecordChecks::kAtOpen;
    column.first_page = pages.rows.size();
    TRY_ASSIGN(RecordTotals totals, walk_record(out->record(i), i, version, file_size, nullptr,
                                                &pages, column.checked, &checked_column_type));
    column.num_pages = pages.rows.size() - column.first_page;
    if (column.checked) column.totals = totals;
  }
  // The room was guessed from the first page's size; records kept with a file's metadata hold no
  // more than twice what their pages take.
  if (pages.rows.capacity() > 2 * pages.rows.size() + 16) {
    pages.spots.shrink_to_fit();
    pages.rows.shrink_to_fit();
  }
  return std::shared_ptr<const ColumnRecords>(std::move(out));
}

std::span<const uint8_t> ColumnRecords::record(uint32_t column) const {
  const Column& c = columns_[column];
  return region_.span().subspan(c.start, c.size);
}

Result<std::shared_ptr<const ColumnInfo>> ColumnRecords::info(uint32_t column) const {
  if (column >= num_columns_) {
    return fail(TorvoError::internal(
        fmt::format("column {} asked of a file with {} columns", column, num_columns_)));
  }
  const Column& c = columns_[column];
  std::lock_guard lock(c.mu);
  if (c.info) return c.info;
  auto info = std::make_shared<ColumnInfo>();
  TRY(walk_record(record(column), column, version_, file_size_, info.get()));
  c.info = std::move(info);
  c.checked = true;
  return c.info;
}

Result<std::shared_ptr<const pb::ColumnMetadata>> ColumnRecords::metadata(uint32_t column) const {
  if (column >= num_columns_) {
    return fail(TorvoError::internal(
        fmt::format("column {} asked of a file with {} columns", column, num_columns_)));
  }
  const Column& c = columns_[column];
  std::lock_guard lock(c.mu);
  if (c.metadata) return c.metadata;
  if (!c.checked) {
    TRY(walk_record(record(column), column, version_, file_size_, nullptr));
    c.checked = true;
  }
  auto message = std::make_shared<pb::ColumnMetadata>();
  TRY(encoding::decode_message(record(column), message.get()));
  c.metadata = std::move(message);
  return c.metadata;
}

Result<std::shared_ptr<const encodings::ColumnEncoding>> ColumnRecords::column_encoding(
    uint32_t column) const {
  if (column >= num_columns_) {
    return fail(TorvoError::internal(
        fmt::format("column {} asked of a file with {} columns", column, num_columns_)));
  }
  const Column& c = columns_[column];
  std::lock_guard lock(c.mu);
  if (c.column_encoding) return c.column_encoding;
  if (c.info) {
    // Held by the decoded column already: shared with it.
    c.column_encoding = std::shared_ptr<const encodings::ColumnEncoding>(c.info, &c.info->encoding);
    return c.column_encoding;
  }
  // Only the record's own fields are walked: its pages are stepped over unread.
  EncodingWalk walked;
  Wire w(record(column));
  while (!w.done()) {
    uint32_t field = 0, type = 0;
    if (!w.tag(field, type)) return fail(malformed(column, record(column)));
    bool ok = true;
    if (field == 1) {
      std::span<const uint8_t> e;
      ok = type == 2 && w.bytes(e) && walked.merge(e);
    } else {
      ok = w.skip(type);
    }
    if (!ok) return fail(malformed(column, record(column)));
  }
  TRY_ASSIGN(std::span<const uint8_t> any, direct_bytes(walked, "column"));
  auto decoded = std::make_shared<encodings::ColumnEncoding>();
  TRY(encoding::decode_from_any(any, decoded.get()));
  c.column_encoding = std::move(decoded);
  return c.column_encoding;
}

uint64_t ColumnRecords::paired_page_bytes(uint32_t column) const {
  return column < num_columns_ ? columns_[column].page_totals(record(column), *pages_).paired_bytes
                               : 0;
}

uint64_t ColumnRecords::listed_page_bytes(uint32_t column) const {
  return column < num_columns_ ? columns_[column].page_totals(record(column), *pages_).listed_bytes
                               : 0;
}

size_t ColumnRecords::num_pages(uint32_t column) const {
  return column < num_columns_ ? columns_[column].num_pages : 0;
}

uint64_t ColumnRecords::page_rows(uint32_t column, size_t page) const {
  if (column >= num_columns_ || page >= columns_[column].num_pages) return 0;
  return pages_->rows[columns_[column].first_page + page];
}

std::span<const uint64_t> ColumnRecords::page_rows(uint32_t column) const {
  if (column >= num_columns_) return {};
  const Column& c = columns_[column];
  return std::span<const uint64_t>(pages_->rows).subspan(c.first_page, c.num_pages);
}

Result<std::shared_ptr<const encoding::PageInfo>> ColumnRecords::decoder_page(uint32_t column,
                                                                              size_t page) const {
  if (column >= num_columns_ || page >= columns_[column].num_pages) {
    return fail(TorvoError::internal(
        fmt::format("page {} of column {} asked of a file with {} columns", page, column,
                    num_columns_)));
  }
  if (is_structural(version_)) {
    return fail(TorvoError::internal("the pages of a 2.1+ file are read by their layouts"));
  }
  const Column& c = columns_[column];
  std::lock_guard lock(c.mu);
  if (c.decoder_pages.empty()) c.decoder_pages.resize(c.num_pages);
  if (c.decoder_pages[page]) return c.decoder_pages[page];
  const PageSpots::Spot& spot = pages_->spots[c.first_page + page];
  PageWalk walked;
  if (!walked.read(record(column).subspan(spot.start, spot.size))) {
    return fail(malformed(column, record(column)));
  }
  TRY_ASSIGN(std::span<const uint8_t> any, direct_bytes(walked.encoding, "page"));
  const std::string_view key(reinterpret_cast<const char*>(any.data()), any.size());
  std::unique_lock encodings_lock(pages_->encodings_mu);
  const encoding::ArrayEncodingRef* found = pages_->encodings.find(key);
  if (!found) {
    TRY_ASSIGN(const AnyFields envelope, any_of_type(any, page_type(version_)));
    // The plain form a writer gives is read straight from its bytes; any other goes through the
    // message, which gives its description or its error.
    std::optional<encoding::ArrayEncodingRef> description = encoding::from_wire(envelope.value);
    if (!description) {
      // A page's encoding is a small message of a few nested parts, converted and let go here:
      // its parts go on an arena that starts on the stack, instead of one allocation and one
      // free each.
      alignas(std::max_align_t) char first_block[1024];
      google::protobuf::ArenaOptions options = io::message_arena_options(envelope.value.size());
      options.initial_block = first_block;
      options.initial_block_size = sizeof first_block;
      google::protobuf::Arena arena(options);
      auto* stored = google::protobuf::Arena::CreateMessage<encodings::ArrayEncoding>(&arena);
      TRY(encoding::read_message(envelope.value, stored));
      TRY_ASSIGN(description, encoding::from_proto(*stored));
    }
    found = &pages_->encodings.add(key, std::move(*description));
  }
  const encoding::ArrayEncodingRef page_encoding = *found;
  encodings_lock.unlock();
  if (!c.checked) TRY(check_buffers(walked.offsets, walked.sizes, column, true, version_, file_size_));
  auto out = std::make_shared<encoding::PageInfo>();
  out->num_rows = walked.length;
  out->encoding = page_encoding;
  out->buffers.reserve(walked.paired());
  for (size_t k = 0; k < walked.paired(); ++k) {
    out->buffers.push_back({walked.offsets[k], walked.sizes[k]});
  }
  c.decoder_pages[page] = out;
  c.any_page_decoded = true;
  return c.decoder_pages[page];
}

size_t ColumnRecords::pages_decoded(uint32_t column) const {
  if (column >= num_columns_) return 0;
  std::lock_guard lock(columns_[column].mu);
  const auto& pages = columns_[column].decoder_pages;
  return static_cast<size_t>(std::count_if(pages.begin(), pages.end(),
                                           [](const auto& p) { return p != nullptr; }));
}

bool ColumnRecords::decoded(uint32_t column) const {
  if (column >= num_columns_) return false;
  std::lock_guard lock(columns_[column].mu);
  return columns_[column].info != nullptr || columns_[column].any_page_decoded;
}

Result<std::shared_ptr<const ColumnInfo>> CachedFileMetadata::column_info(uint32_t column) const {
  if (!columns) return fail(TorvoError::internal("file metadata without its column records"));
  return columns->info(column);
}

Result<std::vector<std::shared_ptr<const ColumnInfo>>> CachedFileMetadata::column_infos() const {
  std::vector<std::shared_ptr<const ColumnInfo>> out;
  out.reserve(num_columns());
  for (uint32_t c = 0; c < num_columns(); ++c) {
    TRY_ASSIGN(auto info, column_info(c));
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<pb::ColumnMetadata>> CachedFileMetadata::column_metadatas() const {
  std::vector<pb::ColumnMetadata> out;
  out.reserve(num_columns());
  for (uint32_t c = 0; c < num_columns(); ++c) {
    TRY_ASSIGN(auto message, columns->metadata(c));
    out.push_back(*message);
  }
  return out;
}

}  // namespace torvo::file
