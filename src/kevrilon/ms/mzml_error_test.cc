/*
 * Pins the exact display text of MzmlError values built in different ways, and checks that a
 * wrapped StoreError keeps its own kind.
 */
#include "kevrilon/ms/mzml_error.h"

#include <gtest/gtest.h>

namespace kevrilon::ms {
namespace {

TEST(MzmlErrorTest, DisplayTextsStartWithTheirPrefix) {
  struct Case {
    MzmlError error;
    std::string text;
  };
  // IoError and StoreError convert implicitly to MzmlError here. The JSON texts carry no prefix,
  // and a position passed as 3, 7 is appended as line and column.
  const Case cases[] = {
      {IoError::with_text("corrupt deflate stream"), "io error: corrupt deflate stream"},
      {StoreError::not_found("abc"), "core error: not found: abc"},
      {MzmlError::xml("duplicated attribute a in <cvParam>"),
       "xml error: duplicated attribute a in <cvParam>"},
      {MzmlError::base64("Invalid padding"), "base64 error: Invalid padding"},
      {MzmlError::malformed("no </spectrum>"), "malformed mzML: no </spectrum>"},
      {MzmlError::unsupported("compression codec MS:1002312 not yet supported"),
       "unsupported: compression codec MS:1002312 not yet supported"},
      {MzmlError::json("invalid UTF-8"), "invalid UTF-8"},
      {json_error_to_mzml("bad"), "bad"},
      {json_error_to_mzml("bad", 3, 7), "bad at line 3 column 7"},
      {malformed_no_chromatogram_list_end(), "malformed mzML: no </chromatogramList> found"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(MzmlErrorTest, WrapsStoreErrorWhole) {
  MzmlError e = StoreError(DbError{"Table 'x' was not found"});
  // A failed ASSERT ends the test, so core() is not dereferenced below when it is null.
  ASSERT_EQ(e.kind(), MzmlError::Kind::kCore);
  ASSERT_NE(e.core(), nullptr);
  // The message says "not found", yet the kind is kTorvo and not one read from the text.
  EXPECT_EQ(e.core()->kind(), StoreError::Kind::kTorvo);
}

}  // namespace
}  // namespace kevrilon::ms
