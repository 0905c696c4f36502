// Test helper: table directories as a writer killed during the table's first commit leaves them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace torvo::ns::testing {

// What the first commit writes before the manifest that would make the table, in each form a
// kill can leave; entries ending in "/" are directories.
inline const std::vector<std::pair<std::string, std::vector<std::string>>> kUnfinishedForms = {
    {"transactions only", {"_transactions/0-5d1f0c3e-8a7b-4c2d-9e6f-1a2b3c4d5e6f.txn"}},
    {"empty versions", {"_versions/", "_transactions/", "data/"}},
    {"staged manifest",
     {"_versions/18446744073709551614.manifest#4711",
      "data/0110100111010011100101011001110011100110011001101010.torvo"}},
};

inline void leave_unfinished(const std::filesystem::path& table_dir,
                             const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (entry.ends_with('/')) {
      std::filesystem::create_directories(table_dir / entry);
    } else {
      std::filesystem::create_directories((table_dir / entry).parent_path());
      std::ofstream(table_dir / entry) << "partial";
    }
  }
}

}  // namespace torvo::ns::testing
