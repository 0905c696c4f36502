// For tests: the whole process's LC_NUMERIC set to a locale whose decimal separator is a comma,
// as a host program may choose, for the guard's lifetime.
#pragma once

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace base::testing {

class CommaDecimalLocale {
 public:
  // An installed de_DE or fr_FR, else one built with localedef into a temporary folder;
  // active() is false when neither can be had.
  CommaDecimalLocale() : previous_(setlocale(LC_NUMERIC, nullptr)) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
      if (setlocale(LC_NUMERIC, name) != nullptr) return;
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("comma_locale_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0 || std::filesystem::exists(dir / "de_DE.UTF-8")) {
      // The locale is loaded when set; the folder is not needed after.
      setenv("LOCPATH", dir.c_str(), 1);
      setlocale(LC_NUMERIC, "de_DE.UTF-8");
      unsetenv("LOCPATH");
    }
    std::filesystem::remove_all(dir);
  }
  ~CommaDecimalLocale() { setlocale(LC_NUMERIC, previous_.c_str()); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return std::string(localeconv()->decimal_point) == ","; }

 private:
  std::string previous_;
};

}  // namespace base::testing
