/*
 * Feeds tables of texts straight to the choice rule, one variable at a time with the other unset,
 * so the process environment plays no part.
 */
#include "torvo/index/vector/shuffler_choice.h"

#include <gtest/gtest.h>

namespace torvo::index {
namespace {

TEST(ShufflerChoiceTest, LegacySwitch) {
  struct Case {
    std::optional<std::string_view> value;
    ShufflerKind want;
  };
  // Case is ignored but length is not: "true " has five characters and falls back to sorted runs,
  // as does any other unknown word.
  for (const Case& c : {Case{"1", ShufflerKind::kPartitionFile}, Case{"TrUe", ShufflerKind::kPartitionFile},
                        Case{"true", ShufflerKind::kPartitionFile}, Case{"yes", ShufflerKind::kSortedRun},
                        Case{"2", ShufflerKind::kSortedRun}, Case{"", ShufflerKind::kSortedRun},
                        Case{"true ", ShufflerKind::kSortedRun}, Case{std::nullopt, ShufflerKind::kSortedRun}}) {
    EXPECT_EQ(shuffler_choice(c.value, std::nullopt).kind, c.want) << c.value.value_or("<unset>");
  }
}

TEST(ShufflerChoiceTest, RunSize) {
  struct Case {
    std::optional<std::string_view> value;
    uint64_t want;
  };
  // Leading zeros do not count towards overflow, 2^64 - 1 is the largest size taken, and one more
  // falls back to the default of 134217728.
  for (const Case& c : {Case{"+1048576", 1048576}, Case{"00000000000000000042", 42},
                        Case{"18446744073709551615", UINT64_MAX}, Case{"0", 134217728},
                        Case{"-1", 134217728}, Case{"18446744073709551616", 134217728},
                        Case{"+", 134217728}, Case{"", 134217728}, Case{"64M", 134217728},
                        Case{" 5", 134217728}, Case{std::nullopt, 134217728}}) {
    EXPECT_EQ(shuffler_choice(std::nullopt, c.value).batch_bytes, c.want) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace torvo::index
