/*
 * Tests the error type of the torvo core from the outside: its display and debug text, the
 * location it records, the cause it reports, its conversion to and from Arrow errors, and the
 * suggestion made for a missing field name. Where exact text is compared, a fixed location is
 * passed in; the tests of recorded locations leave it out and compare with __LINE__ instead.
 * Tables hold each input beside its expected text. The tests at the end send errors through
 * arrow::ArrowError and back, and check which of them return unchanged.
 */
#include "torvo/core/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace torvo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed explicitly so that the expected strings do not depend on where a case stands in this
// file. It prints as file, line and column: "src/x.cc:12:5".
const Location kLoc{"src/x.cc", 12, 5};

// One row of the display table. The row's index in the table must equal the numeric value of the
// error's kind, so rows are kept in the order of the enumerators.
struct DisplayCase {
  TorvoError error;
  std::string text;
  // Kept apart from the text because an error may hold a location without printing it: the
  // version_conflict row is true here, yet its text ends after the message.
  bool has_location;
};

TEST(TorvoErrorTest, DisplayTextOfEveryKind) {
  const std::string tracker =
      "Encountered internal error. Please file a bug report at "
      "https://github.com/kevrilon/kevrilon/issues. boom, src/x.cc:12:5";
  // The retryable conflict row uses 18446744073709551615, the largest unsigned 64-bit value, so a
  // version that passed through a signed or narrower type would show up in the text.
  const DisplayCase cases[] = {
      {TorvoError::invalid_input("bad", kLoc), "Invalid user input: bad, src/x.cc:12:5", true},
      {TorvoError::dataset_already_exists("u", kLoc), "Dataset already exists: u, src/x.cc:12:5",
       true},
      {TorvoError::schema_mismatch("d", kLoc),
       "Append with different schema: d, location: src/x.cc:12:5", true},
      {TorvoError::dataset_not_found("p", "gone", kLoc),
       "Dataset at path p was not found: gone, src/x.cc:12:5", true},
      {TorvoError::corrupt_file("a/b", "short", kLoc),
       "Encountered corrupt file a/b: short, src/x.cc:12:5", true},
      {TorvoError::not_supported("x", kLoc), "Not supported: x, src/x.cc:12:5", true},
      {TorvoError::commit_conflict(7, "c", kLoc), "Commit conflict for version 7: c, src/x.cc:12:5",
       true},
      {TorvoError::incompatible_transaction("t", kLoc),
       "Incompatible transaction: t, src/x.cc:12:5", true},
      {TorvoError::retryable_commit_conflict(18446744073709551615ULL, "r", kLoc),
       "Retryable commit conflict for version 18446744073709551615: r, src/x.cc:12:5", true},
      {TorvoError::too_much_write_contention("m", kLoc),
       "Too many concurrent writers. m, src/x.cc:12:5", true},
      {TorvoError::internal("boom", kLoc), tracker, true},
      {TorvoError::prerequisite_failed("m", kLoc), "A prerequisite task failed: m, src/x.cc:12:5",
       true},
      {TorvoError::unprocessable("m", kLoc), "Unprocessable: m, src/x.cc:12:5", true},
      {TorvoError::arrow("m", kLoc), "TorvoError(Arrow): m, src/x.cc:12:5", true},
      {TorvoError::schema("m", kLoc), "TorvoError(Schema): m, src/x.cc:12:5", true},
      {TorvoError::not_found("u", kLoc), "Not found: u, src/x.cc:12:5", true},
      {TorvoError::io("disk", kLoc), "TorvoError(IO): disk, src/x.cc:12:5", true},
      {TorvoError::index("m", kLoc), "TorvoError(Index): m, src/x.cc:12:5", true},
      {TorvoError::index_not_found("i", kLoc), "Torvo index not found: i, src/x.cc:12:5", true},
      {TorvoError::invalid_table_location("m"), "Cannot infer storage location from: m", false},
      {TorvoError::stop(), "Stream early stop", false},
      {TorvoError::wrapped(box_text("w"), kLoc), "Wrapped error: w, src/x.cc:12:5", true},
      {TorvoError::cloned("m", kLoc), "Cloned error: m, src/x.cc:12:5", true},
      {TorvoError::execution("m", kLoc), "Query Execution error: m, src/x.cc:12:5", true},
      {TorvoError::invalid_ref("m"), "Ref is invalid: m", false},
      {TorvoError::ref_conflict("m"), "Ref conflict error: m", false},
      {TorvoError::ref_not_found("m"), "Ref not found error: m", false},
      {TorvoError::cleanup("m"), "Cleanup error: m", false},
      {TorvoError::version_not_found("m"), "Version not found error: m", false},
      {TorvoError::version_conflict("m", 2, 1, kLoc), "Version conflict error: m", true},
      {TorvoError::namespace_error("m", kLoc), "Namespace error: m, src/x.cc:12:5", true},
      {TorvoError::external(box_text("as is")), "as is", false},
      {TorvoError::field_not_found({"a", {}}), "Field 'a' not found.\nAvailable fields: []", false},
  };
  // Pins the number of rows, so that a row dropped from the end fails here instead of leaving its
  // kind without a check.
  ASSERT_EQ(std::size(cases), 33u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Ties the row to its kind by position. A row put in the wrong place fails here, and so do the
    // rows it shifts.
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i);
    // The kind's name is added to the failure message because the assertion alone does not say
    // which row failed.
    EXPECT_EQ(c.error.to_string(), c.text) << kind_name(c.error.kind());
    EXPECT_EQ(c.error.location().has_value(), c.has_location) << kind_name(c.error.kind());
  }
}

TEST(TorvoErrorTest, RecordsCallerLocation) {
  // __LINE__ + 1 is the line of the statement right below, so the two must stay next to each
  // other: even a blank line between them would make the comparison fail.
  int line = __LINE__ + 1;
  TorvoError e = TorvoError::internal("x");
  ASSERT_TRUE(e.location().has_value());
  EXPECT_EQ(e.location()->line, static_cast<uint32_t>(line));
  // Named relative to the source tree, wherever the tree was built.
  EXPECT_EQ(std::string(e.location()->file), "src/torvo/core/error_test.cc");
  // The column is read back from the error rather than written out, so the test fixes the file and
  // the line but accepts whatever column the compiler reports for the call.
  EXPECT_THAT(e.to_string(), EndsWith(", src/torvo/core/error_test.cc:" + std::to_string(line) +
                                      ":" + std::to_string(e.location()->column)));
}

TEST(TorvoErrorTest, ArrowErrorsKeepTheirConvertersLocationOnlyWhenItIsOurs) {
  // As above, this must stay directly before the conversion it measures. That conversion is
  // implicit, and the location it records is the line where it takes place.
  int line = __LINE__ + 1;
  TorvoError direct = arrow::ArrowError::invalid_argument("bad");
  ASSERT_TRUE(direct.location().has_value());
  EXPECT_EQ(direct.location()->line, static_cast<uint32_t>(line));
  // Converted inside the standard library: no location there is ours to name.
  arrow::Result<int> failed = std::unexpected(arrow::ArrowError::invalid_argument("bad"));
  // Here the error is converted by the result type's own converting constructor, not by an
  // expression in this file, so the location on offer is a line of a library header.
  Result<int> converted = failed;
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().kind(), TorvoErrorKind::kArrow);
  EXPECT_FALSE(converted.error().location().has_value());
  // Had the library's location been kept, the path of its header, which contains "expected", would
  // appear in the text.
  EXPECT_THAT(converted.error().to_string(), Not(HasSubstr("expected")));
  EXPECT_EQ(converted.error().to_string(), "TorvoError(Arrow): Invalid argument error: bad");
}

TEST(TorvoErrorTest, AbsentValueUsesErrorModuleLocation) {
  // An empty optional becomes an internal error. Its location names the error module's own source
  // file, not this line, unlike the errors in RecordsCallerLocation.
  Result<int> r = value_or_internal(std::optional<int>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_EQ(r.error().message(), "Expected option to have value");
  EXPECT_EQ(std::string(r.error().location()->file), "src/torvo/core/error.cc");
  // A present value comes back unchanged.
  EXPECT_EQ(value_or_internal(std::optional<int>(4)).value(), 4);
}

TEST(TorvoErrorTest, SourceFollowsTheTable) {
  // Builds a chain of two: io boxes inner, so io's source is inner, still recoverable as a typed
  // TorvoError through unbox.
  TorvoError inner = TorvoError::not_found("f", kLoc);
  TorvoError io = TorvoError::io(box_error(inner), kLoc);
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->to_string(), "Not found: f, src/x.cc:12:5");
  ASSERT_NE(unbox<TorvoError>(io.source()), nullptr);
  EXPECT_EQ(*unbox<TorvoError>(io.source()), inner);

  // Wrapped owns its error but does not report it.
  EXPECT_EQ(TorvoError::wrapped(box_text("w"), kLoc).source(), nullptr);
  // An error made from a plain message has no cause to report.
  EXPECT_EQ(TorvoError::internal("m").source(), nullptr);

  // External reports its wrapped error's own cause.
  TorvoError external = TorvoError::external(box_error(io));
  // The external error holds io, but its source skips that level: it gives io's own cause, which
  // is inner. Reporting io itself would name the same failure twice, because the external error's
  // text is already io's text.
  ASSERT_NE(external.source(), nullptr);
  ASSERT_NE(unbox<TorvoError>(external.source()), nullptr);
  EXPECT_EQ(*unbox<TorvoError>(external.source()), inner);
  EXPECT_EQ(external.source()->to_string(), "Not found: f, src/x.cc:12:5");
  EXPECT_EQ(external.to_string(), io.to_string());
}

TEST(TorvoErrorTest, DebugText) {
  // A kind without fields prints as its bare name, with no braces.
  EXPECT_EQ(TorvoError::stop().debug_string(), "Stop");
  // Text fields are quoted and escaped, so the message a"b appears with a backslash before its
  // quote.
  EXPECT_EQ(TorvoError::commit_conflict(3, "a\"b", kLoc).debug_string(),
            "CommitConflict { version: 3, source: \"a\\\"b\", location: Location { file: "
            "\"src/x.cc\", line: 12, column: 5 } }");
  // The debug form shows what the display text leaves out: for a version conflict, both version
  // numbers and the location.
  EXPECT_EQ(TorvoError::version_conflict("v", 2, 1, kLoc).debug_string(),
            "VersionConflict { message: \"v\", major_version: 2, minor_version: 1, location: "
            "Location { file: \"src/x.cc\", line: 12, column: 5 } }");
  EXPECT_EQ(TorvoError::field_not_found({"x", {"a", "b"}}).debug_string(),
            "FieldNotFound { source: FieldNotFoundError { field_name: \"x\", candidates: [\"a\", "
            "\"b\"] } }");
  EXPECT_EQ(TorvoError::ref_not_found("r").debug_string(), "RefNotFound { message: \"r\" }");
}

TEST(TorvoErrorTest, OperatingSystemError) {
  TorvoError e = TorvoError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind(), TorvoErrorKind::kIO);
  // The system's message differs between platforms, so just the number is checked: "no such file
  // or directory" is error 2 on POSIX systems.
  EXPECT_THAT(e.to_string(), HasSubstr("(os error 2)"));
}

TEST(TorvoErrorTest, JsonReaderErrorAddsPositionWhenKnown) {
  EXPECT_EQ(TorvoError::from_json("bad token", 3, 9, kLoc).to_string(),
            "TorvoError(Arrow): bad token at line 3 column 9, src/x.cc:12:5");
  EXPECT_EQ(TorvoError::from_json("eof", 0, 0, kLoc).to_string(),
            "TorvoError(Arrow): eof, src/x.cc:12:5");
}

// One lookup that failed. The order of the candidates matters: they are listed in that order, and
// a tie in distance goes to the earlier one.
struct SuggestionCase {
  std::string name;
  std::vector<std::string> candidates;
  std::string text;
};

TEST(FieldNotFoundErrorTest, SuggestionsAndListing) {
  // Ten and eleven names lie on either side of the listing limit: ten are printed in full, while
  // eleven print the first ten followed by "... and 1 more". The name "zzzzzz" is too far from all
  // of them to bring in a suggestion.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("f" + std::to_string(i));
  std::vector<std::string> ten(eleven.begin(), eleven.end() - 1);
  const SuggestionCase cases[] = {
      {"scan_nmu",
       {"run_id", "scan_num", "rt"},
       "Field 'scan_nmu' not found. Did you mean 'scan_num'?\n"
       "Available fields: ['run_id', 'scan_num', 'rt']"},
      {"", {"a"}, "Field '' not found.\nAvailable fields: ['a']"},
      {"abc", {}, "Field 'abc' not found.\nAvailable fields: []"},
      // Short names have threshold 0: only an exact match is suggested.
      {"ab",
       {"ac", "ab"},
       "Field 'ab' not found. Did you mean 'ab'?\nAvailable fields: ['ac', 'ab']"},
      {"ab", {"ac"}, "Field 'ab' not found.\nAvailable fields: ['ac']"},
      // Equal distance: the earlier candidate wins.
      {"abcdef",
       {"abcdxf", "abcdeg"},
       "Field 'abcdef' not found. Did you mean 'abcdxf'?\nAvailable fields: ['abcdxf', 'abcdeg']"},
      // Characters, not bytes: one letter differs, threshold 1 (3 characters, 6 bytes).
      {"\xC3\xA9\xC3\xA9\xC3\xA9",
       {"\xC3\xA9\xC3\xA9"
        "e"},
       "Field '\xC3\xA9\xC3\xA9\xC3\xA9' not found. Did you mean '\xC3\xA9\xC3\xA9"
       "e'?\n"
       "Available fields: ['\xC3\xA9\xC3\xA9"
       "e']"},
      {"zzzzzz", ten,
       "Field 'zzzzzz' not found.\nAvailable fields: ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', "
       "'f7', 'f8', 'f9']"},
      {"zzzzzz", eleven,
       "Field 'zzzzzz' not found.\nAvailable fields: ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', "
       "'f7', 'f8', 'f9', ... and 1 more]"},
  };
  for (const auto& c : cases) {
    // The extra parentheses are needed: without them the preprocessor would split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((FieldNotFoundError{c.name, c.candidates}.to_string()), c.text) << c.name;
  }
}

}  // namespace
}  // namespace torvo

namespace torvo {
namespace {

TEST(TorvoErrorArrowTest, RoundTripThroughArrowKeepsTheValue) {
  // Chosen to cover errors with and without a location, one that boxes another error, and one that
  // carries a structured payload.
  const TorvoError kinds[] = {
      TorvoError::invalid_input("bad", kLoc), TorvoError::internal("x", kLoc),
      TorvoError::io(box_error(IoError{IoErrorKind::kUnexpectedEof, "eof"}), kLoc),
      TorvoError::stop(), TorvoError::field_not_found({"a", {"b"}})};
  for (const auto& e : kinds) {
    arrow::ArrowError a = e.to_arrow();
    EXPECT_EQ(a.kind(), arrow::ArrowErrorKind::kExternal);
    // The location given here must be ignored, because the payload is an engine error that brings
    // its own state. If it were applied, the comparison below would fail, also for stop, which has
    // no location.
    TorvoError back(a, Location{"elsewhere.cc", 1, 1});
    EXPECT_EQ(back, e) << e.to_string();
  }
}

TEST(TorvoErrorArrowTest, SchemaAndExternalAreTheExceptions) {
  // A schema error turns into Arrow's own schema kind instead of travelling as an external
  // payload. On the way back it is therefore an ordinary Arrow error, with "Schema error: " in
  // front of its message.
  arrow::ArrowError schema = TorvoError::schema("bad field", kLoc).to_arrow();
  EXPECT_EQ(schema.kind(), arrow::ArrowErrorKind::kSchema);
  TorvoError back(schema, kLoc);
  EXPECT_EQ(back.kind(), TorvoErrorKind::kArrow);
  EXPECT_EQ(back.to_string(), "TorvoError(Arrow): Schema error: bad field, src/x.cc:12:5");

  // An external error hands over the box it holds, so the round trip gives that box back rather
  // than a box around an engine error.
  ErrorBox wrapped = box_text("theirs");
  TorvoError external = TorvoError::external(wrapped);
  TorvoError again(external.to_arrow());
  EXPECT_EQ(again.kind(), TorvoErrorKind::kExternal);
  EXPECT_EQ(again.boxed(), wrapped);
  EXPECT_EQ(again.to_string(), "theirs");
}

TEST(TorvoErrorArrowTest, PlainArrowErrorsBecomeArrowKind) {
  TorvoError e(arrow::ArrowError::invalid_argument("x"), kLoc);
  EXPECT_EQ(e.to_string(), "TorvoError(Arrow): Invalid argument error: x, src/x.cc:12:5");
  // A type with nothing but to_string is enough to be carried as an external error, and its text
  // is then shown as it is, without a prefix.
  struct Theirs {
    std::string to_string() const { return "their text"; }
  };
  TorvoError foreign(arrow::ArrowError::external(Theirs{}));
  EXPECT_EQ(foreign.kind(), TorvoErrorKind::kExternal);
  EXPECT_EQ(foreign.to_string(), "their text");
}

TEST(TorvoErrorArrowTest, TryConvertsArrowErrors) {
  auto arrow_fails = []() -> arrow::Result<int> {
    return arrow::fail(arrow::ArrowError::compute("overflow"));
  };
  auto engine = [&]() -> Result<int> {
    // On failure the macro returns from the enclosing lambda, so the Arrow error is converted to
    // an engine error on its way into the lambda's Result.
    TRY_ASSIGN(int v, arrow_fails());
    return v;
  };
  auto r = engine();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kArrow);
  EXPECT_EQ(r.error().message(), "Compute error: overflow");
  // And back: an engine error handed through Arrow-typed code comes back whole.
  TorvoError original = TorvoError::not_found("f", kLoc);
  auto arrow_side = [&]() -> arrow::Result<int> { return std::unexpected(original.to_arrow()); };
  auto engine_again = [&]() -> Result<int> {
    TRY_ASSIGN(int v, arrow_side());
    return v;
  };
  // Compares whole errors, so kind, message and location must all have survived the passage
  // through Arrow-typed code.
  EXPECT_EQ(engine_again().error(), original);
}

}  // namespace
}  // namespace torvo
