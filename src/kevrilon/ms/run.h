// Run identity and run row: the run id of a file, its descriptive values, and the document
// skeleton (the text around the spectrum and chromatogram lists) stored as `run_metadata`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kevrilon/records/rows.h"
#include "kevrilon/ms/mzml_error.h"

namespace kevrilon::ms {

// The document frame, in the order `run_metadata` writes it. Every text is valid UTF-8.
struct MzmlSkeleton {
  std::string prefix;
  std::string spectrum_list_open;
  std::string inter;
  std::optional<std::string> chromatogram_list_open;
  std::string suffix;
  bool indexed = false;

  bool operator==(const MzmlSkeleton&) const = default;
};

// 16 lowercase hex digits: the first 8 bytes of SHA-256(path bytes ++ byte count as u64 LE).
std::string derive_run_id(std::string_view path, uint64_t byte_count);

// The raw prefix without the indexedmzML start tag and the line breaks that open the rest.
std::string clean_prefix(std::string raw_prefix);

// RFC 3339 UTC text with "+00:00" and a 3, 6 or 9 digit fraction only when it is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The run row with its id, path, format, instrument, start time and ingestion time (now).
RunRow begin_run_row(std::string_view path, std::string_view run_id,
                     std::string_view cleaned_prefix);

// Sets the three counters and `run_metadata`.
MzmlResult<RunRow> finish_run_row(RunRow row, const MzmlSkeleton& skeleton, uint32_t spectrum_count,
                                  uint32_t ms1_count, uint32_t ms2_count);

// The skeleton as a compact JSON object.
MzmlResult<std::string> skeleton_json(const MzmlSkeleton& skeleton);

}  // namespace kevrilon::ms
