// The fixed Arrow schemas of the store's three tables. Each call builds a new, equal schema.
#pragma once

#include <string_view>

#include "platform/arrow/type.h"

namespace kevrilon {

inline constexpr std::string_view kSpectraTable = "spectra";
inline constexpr std::string_view kRunsTable = "runs";
inline constexpr std::string_view kChromatogramsTable = "chromatograms";

arrow::SchemaRef spectra_schema();
arrow::SchemaRef runs_schema();
arrow::SchemaRef chromatograms_schema();

}  // namespace kevrilon
