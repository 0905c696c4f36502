#include "torvo/dataset/plan_display.h"

#include <fmt/format.h>

namespace torvo {

std::string scan_display_text(const ScanDisplay& scan, DisplayFormat format) {
  std::string uri = scan.base.child("data").as_str();
  std::string projection = fmt::format("{}", fmt::join(scan.projection, ", "));
  std::string range =
      scan.range ? fmt::format("Some({}..{})", scan.range->first, scan.range->second) : "None";
  if (format == DisplayFormat::kTree) {
    return fmt::format(
        "TorvoScan\nuri={}\nprojection=[{}]\nrow_id={}\nrow_addr={}\nordered={}\nrange={}", uri,
        projection, scan.with_row_id, scan.with_row_address, scan.ordered, range);
  }
  return fmt::format(
      "TorvoScan: uri={}, projection=[{}], row_id={}, row_addr={}, ordered={}, range={}", uri,
      projection, scan.with_row_id, scan.with_row_address, scan.ordered, range);
}

std::string add_row_addr_display_text(DisplayFormat) { return "AddRowAddrExec"; }

}  // namespace torvo
