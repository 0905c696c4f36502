/*
 * Pins the three forms of a version against each other: the text a user gives, the number pair a
 * file stores, and the enum code that comparisons use. Tables of cases drive the parsing and
 * writing checks, and the written forms are then read back through the parsers. The last test
 * depends on process-wide state, so it needs to make the first call to the cached default.
 */
#include "torvo/encoding/version.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using V = TorvoFileVersion;

TEST(TorvoFileVersion, ParsesEveryNameInAnyCase) {
  const std::vector<std::pair<std::string, V>> cases = {
      {"legacy", V::kLegacy}, {"0.1", V::kLegacy},    {"LEGACY", V::kLegacy}, {"2.0", V::kV2_0},
      {"0.3", V::kV2_0},      {"stable", V::kStable}, {"STABLE", V::kStable}, {"Next", V::kNext},
      {"next", V::kNext},     {"2.1", V::kV2_1},      {"2.2", V::kV2_2},      {"2.3", V::kV2_3},
  };
  for (const auto& [name, version] : cases) {
    ASSERT_OK_AND_ASSIGN(V parsed, parse_file_version(name));
    EXPECT_EQ(parsed, version) << name;
  }
}

TEST(TorvoFileVersion, UnknownNamesNameTheText) {
  // The leading space in " 2.0" makes it unknown, so names are not trimmed before matching.
  for (const std::string name : {"2.4", "", " 2.0", "stablE!", "n\u0130xt"}) {
    auto parsed = parse_file_version(name);
    ASSERT_FALSE(parsed.has_value()) << name;
    EXPECT_EQ(parsed.error().kind(), TorvoErrorKind::kInvalidInput);
    // The message quotes the name as given, not lower-cased: "stablE!" keeps its capital E. The
    // comma after it shows that the name ends there, which also makes the empty name checkable.
    EXPECT_NE(parsed.error().to_string().find("Unknown Torvo storage version: " + name + ","),
              std::string::npos)
        << parsed.error().to_string();
  }
}

TEST(TorvoFileVersion, NumbersReadAndWritten) {
  struct Case {
    uint32_t major, minor;
    V version;
  };
  for (Case c : {Case{0, 0, V::kLegacy}, Case{0, 1, V::kLegacy}, Case{0, 2, V::kLegacy},
                 Case{0, 3, V::kV2_0}, Case{2, 0, V::kV2_0}, Case{2, 1, V::kV2_1},
                 Case{2, 2, V::kV2_2}, Case{2, 3, V::kV2_3}}) {
    ASSERT_OK_AND_ASSIGN(V v, file_version_from_numbers(c.major, c.minor));
    EXPECT_EQ(v, c.version) << c.major << "." << c.minor;
  }
  // Pairs between or past the known ones are refused, not rounded to a neighbour.
  for (auto [major, minor] : {std::pair{1u, 0u}, std::pair{0u, 4u}, std::pair{2u, 4u}}) {
    EXPECT_TORVO_ERROR(file_version_from_numbers(major, minor), TorvoErrorKind::kInvalidInput,
                       fmt::format("Unknown Torvo storage version: {}.{}", major, minor));
  }
  // Legacy is named "0.1" but written as 0.2; both read back as kLegacy.
  const std::vector<std::tuple<V, FileVersionNumbers, std::string_view>> written = {
      {V::kLegacy, {0, 2}, "0.1"}, {V::kV2_0, {2, 0}, "2.0"}, {V::kStable, {2, 0}, "stable"},
      {V::kV2_1, {2, 1}, "2.1"},   {V::kV2_2, {2, 2}, "2.2"}, {V::kNext, {2, 3}, "next"},
      {V::kV2_3, {2, 3}, "2.3"},
  };
  for (const auto& [version, numbers, name] : written) {
    EXPECT_EQ(to_numbers(version), numbers) << name;
    EXPECT_EQ(to_string(version), name);
    // What is written reads back as a concrete version (aliases resolve).
    ASSERT_OK_AND_ASSIGN(V back, file_version_from_numbers(numbers.major, numbers.minor));
    // Compares numbers, not versions: kStable is written as 2.0 and comes back as kV2_0, a
    // different code. The name below does keep the alias.
    EXPECT_EQ(to_numbers(back), numbers);
    ASSERT_OK_AND_ASSIGN(V reparsed, parse_file_version(name));
    EXPECT_EQ(reparsed, version);
  }
}

TEST(TorvoFileVersion, AliasesSortBetweenTheirNeighbours) {
  EXPECT_LT(V::kV2_0, V::kStable);
  EXPECT_LT(V::kStable, V::kV2_1);
  EXPECT_LT(V::kV2_2, V::kNext);
  EXPECT_LT(V::kNext, V::kV2_3);
  // A check for 2.1 or later must leave kStable out (code 2 against 3), since its files are
  // written as 2.0.
  EXPECT_FALSE(V::kStable >= V::kV2_1);
  EXPECT_TRUE(V::kNext >= V::kV2_2);
}

TEST(TorvoFileVersion, RepetitionIndexCachingIsReadOncePerProcess) {
  // The only reader of the setting in this binary, so the first call happens here.
  ASSERT_EQ(setenv("TORVO_READ_CACHE_REPETITION_INDEX", "  Yes \t", 1), 0);
  EXPECT_TRUE(default_cache_repetition_index());
  ASSERT_EQ(setenv("TORVO_READ_CACHE_REPETITION_INDEX", "0", 1), 0);
  // Still true with the variable now "0", because the first call's answer is kept.
  EXPECT_TRUE(default_cache_repetition_index());
  unsetenv("TORVO_READ_CACHE_REPETITION_INDEX");
}

}  // namespace
}  // namespace torvo::encoding
