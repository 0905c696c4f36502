/*
 * Converts storage versions between text, number pairs and the enum, and reads one default from
 * the environment. Parsing reports unknown input as an error, while the conversions from the enum
 * end in a fixed fallback. The directions are not exact inverses: several spellings share one
 * value, and number pairs cannot express the stable and next aliases.
 */
#include "torvo/encoding/version.h"

#include <fmt/format.h>

#include <array>

#include "platform/base/ascii.h"
#include "torvo/core/settings.h"

namespace torvo::encoding {
namespace {

struct NamedVersion {
  std::string_view name;
  TorvoFileVersion version;
};

// Names must be lower case, because the input is lowered before the comparison. The array size has
// to match the list: a larger one would add an entry with an empty name.
constexpr std::array<NamedVersion, 9> kAcceptedNames = {{
    {"legacy", TorvoFileVersion::kLegacy},
    {"0.1", TorvoFileVersion::kLegacy},
    {"2.0", TorvoFileVersion::kV2_0},
    {"0.3", TorvoFileVersion::kV2_0},
    {"stable", TorvoFileVersion::kStable},
    {"2.1", TorvoFileVersion::kV2_1},
    {"2.2", TorvoFileVersion::kV2_2},
    {"next", TorvoFileVersion::kNext},
    {"2.3", TorvoFileVersion::kV2_3},
}};

}  // namespace

Result<TorvoFileVersion> parse_file_version(std::string_view name) {
  // Every accepted name is ASCII without 'i' or 'k', the only ASCII letters that a non-ASCII
  // character lower-cases to, so ASCII lower-casing matches exactly what full Unicode
  // lower-casing would.
  const std::string lowered = base::ascii_lowercase(name);
  for (const auto& entry : kAcceptedNames) {
    if (entry.name == lowered) return entry.version;
  }
  // Reports the name as the caller spelled it, not the lowered copy.
  return fail(TorvoError::invalid_input(fmt::format("Unknown Torvo storage version: {}", name)));
}

Result<TorvoFileVersion> file_version_from_numbers(uint32_t major, uint32_t minor) {
  if (major == 0 && minor <= 2) return TorvoFileVersion::kLegacy;
  if ((major == 0 && minor == 3) || (major == 2 && minor == 0)) return TorvoFileVersion::kV2_0;
  if (major == 2 && minor == 1) return TorvoFileVersion::kV2_1;
  if (major == 2 && minor == 2) return TorvoFileVersion::kV2_2;
  if (major == 2 && minor == 3) return TorvoFileVersion::kV2_3;
  return fail(
      TorvoError::invalid_input(fmt::format("Unknown Torvo storage version: {}.{}", major, minor)));
}

// Aliases are lost here: kStable becomes 2.0, which file_version_from_numbers reads back as kV2_0.
FileVersionNumbers to_numbers(TorvoFileVersion version) {
  switch (version) {
    case TorvoFileVersion::kLegacy:
      return {0, 2};
    case TorvoFileVersion::kV2_0:
    case TorvoFileVersion::kStable:
      return {2, 0};
    case TorvoFileVersion::kV2_1:
      return {2, 1};
    case TorvoFileVersion::kV2_2:
      return {2, 2};
    case TorvoFileVersion::kNext:
    case TorvoFileVersion::kV2_3:
      return {2, 3};
  }
  return {2, 0};
}

// Each text returned by a case is in kAcceptedNames and parses back to the same value, aliases
// included.
std::string_view to_string(TorvoFileVersion version) {
  switch (version) {
    case TorvoFileVersion::kLegacy:
      return "0.1";
    case TorvoFileVersion::kV2_0:
      return "2.0";
    case TorvoFileVersion::kStable:
      return "stable";
    case TorvoFileVersion::kV2_1:
      return "2.1";
    case TorvoFileVersion::kV2_2:
      return "2.2";
    case TorvoFileVersion::kNext:
      return "next";
    case TorvoFileVersion::kV2_3:
      return "2.3";
  }
  return "?";
}

// Not a substitute for to_string: "V2_0" lowers to "v2_0", which parse_file_version rejects.
std::string_view variant_name(TorvoFileVersion version) {
  switch (version) {
    case TorvoFileVersion::kLegacy:
      return "Legacy";
    case TorvoFileVersion::kV2_0:
      return "V2_0";
    case TorvoFileVersion::kStable:
      return "Stable";
    case TorvoFileVersion::kV2_1:
      return "V2_1";
    case TorvoFileVersion::kV2_2:
      return "V2_2";
    case TorvoFileVersion::kNext:
      return "Next";
    case TorvoFileVersion::kV2_3:
      return "V2_3";
  }
  return "V2_0";
}

// The first call fixes the answer for the whole process, so later changes to the environment
// variable have no effect.
bool default_cache_repetition_index() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const bool kValue = env_flag("TORVO_READ_CACHE_REPETITION_INDEX");
  return kValue;
}

}  // namespace torvo::encoding
