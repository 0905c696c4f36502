// TorvoFileVersion: the data-file format version, which decides the column encodings a file is
// written with.
//
// Main entry points (namespace torvo::encoding):
//   parse_file_version("2.0") / ("stable") ...      -> TorvoFileVersion, or InvalidInput
//   file_version_from_numbers(major, minor)          -> TorvoFileVersion, or InvalidInput
//   to_numbers(version) -> {major, minor};  to_string(version) -> "2.0", "stable", ...
//   versions compare by code: kStable sorts between kV2_0 and kV2_1, kNext between kV2_2 and kV2_3
//   default_cache_repetition_index(): TORVO_READ_CACHE_REPETITION_INDEX, read once per process
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "torvo/core/error.h"

namespace torvo::encoding {

// The codes are the comparison order. kStable and kNext are aliases that are never stored: they
// are written as the numbers of 2.0 and 2.3.
enum class TorvoFileVersion : uint8_t {
  kLegacy = 0,
  kV2_0 = 1,
  kStable = 2,
  kV2_1 = 3,
  kV2_2 = 4,
  kNext = 5,
  kV2_3 = 6,
};

struct FileVersionNumbers {
  uint32_t major;
  uint32_t minor;
  friend bool operator==(const FileVersionNumbers&, const FileVersionNumbers&) = default;
};

// Names are matched after lower-casing; "Unknown Torvo storage version: {name}" otherwise.
Result<TorvoFileVersion> parse_file_version(std::string_view name);
// Numbers stored in a footer or fragment record; (0, 3) and (2, 0) both read as kV2_0.
Result<TorvoFileVersion> file_version_from_numbers(uint32_t major, uint32_t minor);
FileVersionNumbers to_numbers(TorvoFileVersion version);
// "0.1", "2.0", "stable", "2.1", "2.2", "next", "2.3".
std::string_view to_string(TorvoFileVersion version);
// The value name that messages and text forms use: "Legacy", "V2_0", "Stable", "V2_1", ...
std::string_view variant_name(TorvoFileVersion version);

// Default of the reader's `cache_repetition_index` decoder option.
bool default_cache_repetition_index();

}  // namespace torvo::encoding
