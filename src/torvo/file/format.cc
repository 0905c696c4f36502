/*
 * Converts between the in-memory footer and offset-table structs and their fixed little-endian
 * bytes. A writer appends its offset tables, fills a Footer with their positions and the pair from
 * footer_numbers, and stores it last through encode_footer. read_footer reverses that last step
 * from the end of a file. Both functions spell out the same byte offsets by hand, so a change to
 * one must be matched in the other.
 */
#include "torvo/file/format.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/endian.h"
#include "torvo/core/debug_text.h"

namespace torvo::file {

std::array<uint8_t, kFooterSize> encode_footer(const Footer& footer) {
  // Three 8-byte positions fill bytes 0 to 23, two 4-byte counts 24 to 31, two 2-byte version
  // numbers 32 to 35 and the magic 36 to 39, which together make kFooterSize.
  std::array<uint8_t, kFooterSize> out{};
  base::store_le<uint64_t>(out.data() + 0, footer.column_meta_start);
  base::store_le<uint64_t>(out.data() + 8, footer.column_meta_offsets_start);
  base::store_le<uint64_t>(out.data() + 16, footer.global_buff_offsets_start);
  base::store_le<uint32_t>(out.data() + 24, footer.num_global_buffers);
  base::store_le<uint32_t>(out.data() + 28, footer.num_columns);
  base::store_le<uint16_t>(out.data() + 32, footer.major_version);
  base::store_le<uint16_t>(out.data() + 34, footer.minor_version);
  std::copy(kMagic.begin(), kMagic.end(), out.begin() + 36);
  return out;
}

Result<Footer> read_footer(std::span<const uint8_t> tail) {
  if (tail.size() < kFooterSize) {
    return fail(
        TorvoError::invalid_input(fmt::format("does not have sufficient data, len: {}, bytes: {}",
                                              tail.size(), byte_string_literal(tail))));
  }
  // Cannot wrap, because shorter tails were refused above. With a 65-byte tail, decoding starts at
  // byte 25 and the bytes before it are ignored.
  const uint8_t* p = tail.data() + (tail.size() - kFooterSize);
  Footer footer;
  footer.column_meta_start = base::load_le<uint64_t>(p + 0);
  footer.column_meta_offsets_start = base::load_le<uint64_t>(p + 8);
  footer.global_buff_offsets_start = base::load_le<uint64_t>(p + 16);
  footer.num_global_buffers = base::load_le<uint32_t>(p + 24);
  footer.num_columns = base::load_le<uint32_t>(p + 28);
  footer.major_version = base::load_le<uint16_t>(p + 32);
  footer.minor_version = base::load_le<uint16_t>(p + 34);
  // A legacy file is named as such whatever its last four bytes are.
  if (footer.major_version == 0 && footer.minor_version == 2) {
    return fail(TorvoError::version_conflict(
        "Attempt to use the torvo v2 reader to read a legacy file", 0, 2));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), p + 36)) {
    return fail(TorvoError::invalid_input(
        fmt::format("file does not appear to be a Torvo file (invalid magic: [{}, {}, {}, {}])",
                    kMagic[0], kMagic[1], kMagic[2], kMagic[3])));
  }
  return footer;
}

void append_offset_table(std::span<const BufferDescriptor> entries, std::vector<uint8_t>& out) {
  // Existing content of `out` is kept and the table goes after it; two entries add 32 bytes. The
  // write pointer is taken only after the resize, which may move the storage.
  const size_t at = out.size();
  out.resize(at + entries.size() * kOffsetEntrySize);
  uint8_t* p = out.data() + at;
  for (const BufferDescriptor& e : entries) {
    base::store_le<uint64_t>(p, e.position);
    base::store_le<uint64_t>(p + 8, e.size);
    p += kOffsetEntrySize;
  }
}

std::pair<uint16_t, uint16_t> footer_numbers(TorvoFileVersion version) {
  switch (version) {
    case TorvoFileVersion::kV2_1:
      return {2, 1};
    case TorvoFileVersion::kV2_2:
      return {2, 2};
    case TorvoFileVersion::kNext:
    case TorvoFileVersion::kV2_3:
      return {2, 3};
    case TorvoFileVersion::kLegacy:
    case TorvoFileVersion::kV2_0:
    case TorvoFileVersion::kStable:
      break;
  }
  // Reached by the cases that break out of the switch. Minor version 3 keeps these files clear of
  // the 0.2 check in read_footer.
  return {0, 3};
}

// Relies on the declaration order of the enumerators, so adding or moving one in TorvoFileVersion
// can change the answer.
bool is_structural(TorvoFileVersion version) { return version >= TorvoFileVersion::kV2_1; }

std::string byte_string_literal(std::span<const uint8_t> bytes) {
  // The qualified name is needed: unqualified lookup would stop at this namespace's overload,
  // which takes a span and not a string_view.
  return torvo::byte_string_literal(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace torvo::file
