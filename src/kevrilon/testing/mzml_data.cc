/*
 * Finds the folder of test mzML files from the environment or a default source root, and files
 * inside it.
 */
#include "kevrilon/testing/mzml_data.h"

#include <cstdlib>

namespace kevrilon::testing {

namespace fs = std::filesystem;

std::optional<fs::path> mzml_data_dir() {
  // An override that names no folder gives nullopt; it does not fall back to the default. An empty
  // value counts as unset.
  if (const char* env = std::getenv("KEVRILON_MZML_DIR"); env && *env) {
    fs::path p(env);
    if (fs::is_directory(p)) return p;
    return std::nullopt;
  }
  const char* src = std::getenv("KEVRILON_SOURCE_DIR");
  fs::path root = (src && *src) ? fs::path(src) : fs::path(KEVRILON_SOURCE_DIR_DEFAULT);
  fs::path p = root / ".." / "shared" / "data" / "mzml";
  std::error_code ec;
  if (fs::is_directory(p, ec)) return fs::weakly_canonical(p, ec);
  return std::nullopt;
}

std::optional<fs::path> mzml_file(const std::string& name) {
  auto dir = mzml_data_dir();
  if (!dir) return std::nullopt;
  fs::path p = *dir / name;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

}  // namespace kevrilon::testing
