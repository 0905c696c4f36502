#pragma once

namespace kevrilon {

// The module's __version__.
inline constexpr const char* kVersion = "0.2.0-alpha";

}  // namespace kevrilon
