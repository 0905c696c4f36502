/*
 * Checks the display text for every kind but Arrow, and that a wrapped error can be read back
 * through the accessor of its kind while another accessor gives nullptr.
 */
#include "kevrilon/records/store_error.h"

#include <gtest/gtest.h>

namespace kevrilon {
namespace {

TEST(StoreErrorTest, DisplayTexts) {
  struct Case {
    StoreError error;
    std::string text;
  };
  // An empty message shows nothing at all, while an empty schema mismatch still shows its prefix.
  const Case cases[] = {
      {StoreError::not_found("abc"), "not found: abc"},
      {StoreError::message(""), ""},
      {StoreError::message("abc"), "abc"},
      {StoreError::schema_mismatch(""), "schema mismatch: "},
      {IoError::from_errno(ENOENT), "io error: No such file or directory"},
      {IoError::with_text("corrupt deflate stream"), "io error: corrupt deflate stream"},
      {DbError{"Table 'runs' was not found"}, "torvo error: Table 'runs' was not found"},
      // The database layer's own engine variant shows the prefix a second time.
      {DbError{"torvo error: boom"}, "torvo error: torvo error: boom"},
      {JsonError{"syntax error at line 1 column 2"},
       "nlohmann-json error: syntax error at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StoreErrorTest, KeepsThePayload) {
  StoreError e = IoError::from_errno(EACCES);
  ASSERT_EQ(e.kind(), StoreError::Kind::kIo);
  ASSERT_NE(e.io(), nullptr);
  // Compared under the generic category, the one from_errno() uses; error codes are equal only
  // when value and category both match.
  EXPECT_EQ(e.io()->code, std::error_code(EACCES, std::generic_category()));
  EXPECT_EQ(e.torvo(), nullptr);
  StoreError db = DbError{"x"};
  EXPECT_EQ(db.kind(), StoreError::Kind::kTorvo);
  EXPECT_EQ(db.torvo()->text, "x");
}

}  // namespace
}  // namespace kevrilon
