// How the fragment-scan and row-address plan nodes describe themselves when a plan is shown:
// one line in the default and verbose renderings, name then key=value lines in the tree one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvo/io/object_path.h"

namespace torvo {

enum class DisplayFormat : uint8_t { kDefault, kVerbose, kTree };

struct ScanDisplay {
  io::ObjectPath base;  // the table's directory; the text shows its "data" directory
  std::vector<std::string> projection;
  bool with_row_id = false;
  bool with_row_address = false;
  bool ordered = true;
  std::optional<std::pair<uint64_t, uint64_t>> range;
};

std::string scan_display_text(const ScanDisplay& scan, DisplayFormat format);
std::string add_row_addr_display_text(DisplayFormat format);

}  // namespace torvo
