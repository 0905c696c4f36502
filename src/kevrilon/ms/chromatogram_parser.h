// The chromatogram parser: the region between the chromatogram list's start and end tags into one
// ChromatogramRow per <chromatogram>, in document order.
#pragma once

#include <string>

#include <string_view>
#include <vector>

#include "kevrilon/records/rows.h"
#include "kevrilon/ms/mzml_error.h"

namespace kevrilon::ms {

class ParamGroups;
class SkippedMarkup;

// All chromatograms of the region, or the first error (then no row at all). `groups` are the
// document's parameter groups, which the chromatograms' references name; `skipped` its comments
// and the like, the region starting at offset `base` of the document.
MzmlResult<std::vector<ChromatogramRow>> parse_chromatograms(std::string_view region,
                                                             std::string_view run_id,
                                                             const ParamGroups* groups = nullptr,
                                                             const SkippedMarkup* skipped = nullptr,
                                                             size_t base = 0);
// The same over a region the caller hands over: each chromatogram is parsed where it lies, with
// no copy of its text, and the region is released before the rows are returned.
MzmlResult<std::vector<ChromatogramRow>> parse_chromatograms(std::string&& region,
                                                             std::string_view run_id,
                                                             const ParamGroups* groups,
                                                             const SkippedMarkup* skipped,
                                                             size_t base);

}  // namespace kevrilon::ms
