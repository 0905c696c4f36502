// The chromatogram parser: the region between the chromatogram list's start and end tags into one
// ChromatogramRow per <chromatogram>, in document order.
#pragma once

#include <string_view>
#include <vector>

#include "kevrilon/records/rows.h"
#include "kevrilon/ms/mzml_error.h"

namespace kevrilon::ms {

// All chromatograms of the region, or the first error (then no row at all).
MzmlResult<std::vector<ChromatogramRow>> parse_chromatograms(std::string_view region,
                                                             std::string_view run_id);

}  // namespace kevrilon::ms
