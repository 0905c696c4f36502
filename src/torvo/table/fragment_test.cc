#include "torvo/table/fragment.h"

#include <gtest/gtest.h>

namespace torvo::table {
namespace {

TEST(DataFileTest, CopiesShareTheSizeCell) {
  DataFile file;
  file.path = "a.torvo";
  DataFile copy = file;
  EXPECT_EQ(copy.file_size(), 0u);
  file.file_size_bytes->set(123);
  EXPECT_EQ(copy.file_size(), 123u);
  EXPECT_EQ(copy, file);
}

TEST(DataFileTest, EqualityComparesEveryField) {
  DataFile base;
  base.path = "a.torvo";
  base.fields = {1, 2};
  base.column_indices = {0, 1};
  base.file_major_version = 2;
  struct Case {
    const char* name;
    void (*change)(DataFile&);
  };
  const Case cases[] = {
      {"path", [](DataFile& f) { f.path = "b.torvo"; }},
      {"fields",
       [](DataFile& f) {
         f.fields = {1, 3};
       }},
      {"column_indices",
       [](DataFile& f) {
         f.column_indices = {0, -1};
       }},
      {"major", [](DataFile& f) { f.file_major_version = 0; }},
      {"minor", [](DataFile& f) { f.file_minor_version = 1; }},
      {"size", [](DataFile& f) { f.file_size_bytes = std::make_shared<io::CachedFileSize>(7); }},
      {"base_id", [](DataFile& f) { f.base_id = 0; }},
  };
  for (const auto& c : cases) {
    DataFile other = base;
    other.file_size_bytes = std::make_shared<io::CachedFileSize>(base.file_size());
    EXPECT_EQ(other, base) << c.name;
    c.change(other);
    EXPECT_NE(other, base) << c.name;
  }
}

}  // namespace
}  // namespace torvo::table
