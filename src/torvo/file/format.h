// Byte layout of a data file (versions 2.0 to 2.3): padding of the data region, the 16-byte
// offset-table entries and the 40-byte footer that ends every file with "TORV".
//
//   pad_length(len)                      pad bytes (0x48) that follow a buffer of `len` bytes
//   encode_footer(footer) / read_footer(tail)
//   encode_offset_table(entries)         position/size pairs, little-endian
//   footer_numbers(version)              (major, minor) written for a TorvoFileVersion
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/encoding/version.h"

namespace torvo::file {

using encoding::TorvoFileVersion;

inline constexpr uint64_t kPageBufferAlignment = 64;
inline constexpr uint8_t kPadByte = 0x48;
inline constexpr uint64_t kFooterSize = 40;
inline constexpr uint64_t kOffsetEntrySize = 16;
inline constexpr std::array<uint8_t, 4> kMagic = {'T', 'O', 'R', 'V'};

constexpr uint64_t pad_length(uint64_t len) {
  return (kPageBufferAlignment - len % kPageBufferAlignment) % kPageBufferAlignment;
}

struct Footer {
  uint64_t column_meta_start = 0;
  uint64_t column_meta_offsets_start = 0;
  uint64_t global_buff_offsets_start = 0;
  uint32_t num_global_buffers = 0;
  uint32_t num_columns = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  friend bool operator==(const Footer&, const Footer&) = default;
};

// One entry of either offset table; `size` excludes pad bytes.
struct BufferDescriptor {
  uint64_t position = 0;
  uint64_t size = 0;
  friend bool operator==(const BufferDescriptor&, const BufferDescriptor&) = default;
};

std::array<uint8_t, kFooterSize> encode_footer(const Footer& footer);

// Decodes the last 40 bytes of `tail`. Refuses a short tail, a legacy (0.2) footer before
// looking at the magic, and a wrong magic.
Result<Footer> read_footer(std::span<const uint8_t> tail);

void append_offset_table(std::span<const BufferDescriptor> entries, std::vector<uint8_t>& out);

// The pair a writer stores for `version`; 2.0, stable and "no version" all store 0.3.
std::pair<uint16_t, uint16_t> footer_numbers(TorvoFileVersion version);

// Versions whose buffers must start at multiples of kPageBufferAlignment.
bool is_structural(TorvoFileVersion version);

// Renders bytes as a byte-string literal (b"..."), for error texts.
std::string byte_string_literal(std::span<const uint8_t> bytes);

}  // namespace torvo::file
