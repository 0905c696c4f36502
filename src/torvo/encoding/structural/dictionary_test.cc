#include "torvo/encoding/structural/dictionary.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/comma_locale_test_util.h"
#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::fixed_width;
using testing::values_of;

TEST(DictionaryEncoder, WorkedExamplesAndLimits) {
  auto r = try_dictionary_encode(fixed_width<uint64_t>({5, 7, 5, 9}), 40, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(values_of<uint32_t>(r->indices.as_fixed_width()->data),
            (std::vector<uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(values_of<uint64_t>(r->dictionary.as_fixed_width()->data),
            (std::vector<uint64_t>{5, 7, 9}));
  EXPECT_FALSE(try_dictionary_encode(fixed_width<uint64_t>({5, 7, 5, 9}), 39, 10));
  EXPECT_FALSE(try_dictionary_encode(fixed_width<uint64_t>({1, 2, 1, 3}), 1000, 2));
  EXPECT_FALSE(try_dictionary_encode(fixed_width<uint64_t>({1}), 11, 10));
  EXPECT_TRUE(try_dictionary_encode(fixed_width<uint64_t>({1}), 12, 10));
  EXPECT_FALSE(try_dictionary_encode(fixed_width<uint64_t>({1, 1}), 12, 10));
  EXPECT_FALSE(try_dictionary_encode(fixed_width<uint32_t>({1, 1}), 1000, 10));
  auto zeros = try_dictionary_encode(fixed_width<double>({0.0, -0.0}), 1000, 10);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->dictionary.num_values(), 2u);

  DataBlock strings = testing::variable_width({0, 1, 2, 3, 3}, "bab");
  ASSERT_TRUE(strings.compute_stat());
  auto s = try_dictionary_encode(strings, 1000, 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(values_of<uint32_t>(s->indices.as_fixed_width()->data),
            (std::vector<uint32_t>{0, 1, 0, 2}));
  const auto* d = s->dictionary.as_variable_width();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data.data()), d->data.size()), "ba");
  EXPECT_EQ(values_of<int32_t>(d->offsets), (std::vector<int32_t>{0, 1, 2, 2}));
  auto empty = try_dictionary_encode(fixed_width<uint64_t>({}), 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dictionary.num_values(), 0u);
  EXPECT_FALSE(try_dictionary_encode(testing::variable_width({0, 3, 1}, "abc"), 1000, 10));
  // A count its offsets cannot hold is no block to encode, whatever the count: never an
  // allocation for it, never a count that wraps past the offsets' check.
  for (const uint64_t n : {uint64_t{4}, uint64_t{1} << 62, (uint64_t{1} << 63) - 1,
                           UINT64_MAX - 1, UINT64_MAX}) {
    for (const uint8_t bits : {uint8_t{32}, uint8_t{64}}) {
      const std::vector<uint8_t> offsets(bits == 32 ? 16 : 32, 0);
      DataBlock block(VariableWidthBlock{TorvoBuffer::from_vec({'a', 'b', 'c'}),
                                         TorvoBuffer::from_vec(offsets), bits, n, BlockInfo()});
      EXPECT_FALSE(try_dictionary_encode(block, 1000, 10)) << n << " values of " << int(bits);
    }
  }
}

// Thousands of distinct whole-number doubles (their low bits all zero) and 16-byte values: the
// table grows several times, and every index still names its own value.
TEST(DictionaryEncoder, ManyEntriesMapBackToTheirValues) {
  std::vector<double> doubles;
  for (int i = 0; i < 20000; ++i) doubles.push_back(static_cast<double>((i * 7919) % 6000));
  auto r = try_dictionary_encode(fixed_width<double>(doubles), 1 << 30, 1 << 20);
  ASSERT_TRUE(r);
  const auto idx = values_of<uint32_t>(r->indices.as_fixed_width()->data);
  const auto dict = values_of<double>(r->dictionary.as_fixed_width()->data);
  EXPECT_EQ(dict.size(), 6000u);
  ASSERT_EQ(idx.size(), doubles.size());
  for (size_t i = 0; i < doubles.size(); ++i) ASSERT_EQ(dict[idx[i]], doubles[i]) << i;

  std::vector<uint8_t> wide;
  for (int i = 0; i < 5000; ++i) {
    for (int b = 0; b < 16; ++b)
      wide.push_back(b == 15 ? static_cast<uint8_t>(i % 2000 / 256)
                             : static_cast<uint8_t>(i % 2000 % 256));
  }
  DataBlock block(FixedWidthDataBlock{TorvoBuffer::from_vec(wide), 128, 5000, BlockInfo()});
  auto w = try_dictionary_encode(block, 1 << 30, 1 << 20);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dictionary.num_values(), 2000u);
  const auto widx = values_of<uint32_t>(w->indices.as_fixed_width()->data);
  const auto& wd = w->dictionary.as_fixed_width()->data;
  for (size_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(std::memcmp(wd.data() + widx[i] * 16, wide.data() + i * 16, 16), 0) << i;
  }
}

DataBlock repeated(uint64_t n, uint64_t len, uint64_t distinct) {
  std::vector<int32_t> offsets{0};
  std::string data;
  for (uint64_t i = 0; i < n; ++i) {
    std::string v = std::to_string(i % distinct);
    v.resize(len, '.');
    data += v;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  DataBlock b = testing::variable_width(offsets, data);
  EXPECT_TRUE(b.compute_stat());
  return b;
}

TEST(DictionaryDecision, ThresholdsOnEachSide) {
  const arrow::Metadata none;
  EXPECT_FALSE(*decide_dictionary_encoding(repeated(99, 10, 1), none, TorvoFileVersion::kV2_1));
  EXPECT_TRUE(*decide_dictionary_encoding(repeated(100, 10, 1), none, TorvoFileVersion::kV2_1));
  EXPECT_FALSE(*decide_dictionary_encoding(repeated(100, 1, 1), none, TorvoFileVersion::kV2_1));
  std::vector<uint64_t> longs(1000);
  for (size_t i = 0; i < longs.size(); ++i) longs[i] = i % 10;
  EXPECT_FALSE(*decide_dictionary_encoding(fixed_width(longs), none, TorvoFileVersion::kV2_1));
  EXPECT_TRUE(*decide_dictionary_encoding(fixed_width(longs), none, TorvoFileVersion::kV2_2));
  // 1,000 distinct values: the sample does not reject, the cardinality limit of 500 does.
  EXPECT_FALSE(
      *decide_dictionary_encoding(repeated(1000, 10, 1000), none, TorvoFileVersion::kV2_1));
  // 2,000 values nearly all distinct: rejected by the sample.
  EXPECT_FALSE(
      *decide_dictionary_encoding(repeated(2000, 10, 2000), none, TorvoFileVersion::kV2_1));
  // 600 distinct of 1,000: over the default limit of 500; a divisor of 0 lifts it to 1,000.
  EXPECT_FALSE(*decide_dictionary_encoding(
      repeated(1000, 10, 600), {{"torvo-encoding:dict-size-ratio", "1"}}, TorvoFileVersion::kV2_1));
  EXPECT_TRUE(*decide_dictionary_encoding(
      repeated(1000, 10, 600),
      {{"torvo-encoding:dict-divisor", "0"}, {"torvo-encoding:dict-size-ratio", "1"}},
      TorvoFileVersion::kV2_1));
  EXPECT_FALSE(*decide_dictionary_encoding(
      repeated(1000, 10, 600),
      {{"torvo-encoding:dict-divisor", "abc"}, {"torvo-encoding:dict-size-ratio", "1"}},
      TorvoFileVersion::kV2_1));
  for (const auto& [text, shown] :
       std::vector<std::pair<std::string, std::string>>{{"1.5", "1.5"},
                                                        {"0", "0"},
                                                        {"-1", "-1"},
                                                        {"nan", "NaN"},
                                                        {"1e300", "1e300"},
                                                        {"-2.5E-7", "-2.5e-7"},
                                                        {"1.5e16", "1.5e16"}}) {
    EXPECT_TORVO_ERROR(
        decide_dictionary_encoding(repeated(100, 10, 1), {{"torvo-encoding:dict-size-ratio", text}},
                                   TorvoFileVersion::kV2_1),
        TorvoErrorKind::kInvalidInput,
        "Invalid parameter: dict-size-ratio is " + shown + " which is not in the range (0, 1].");
  }
}

// 16-byte values whose hashes pair up: the first words are alike and the second differ only in
// the top bit, which the hash of a 16-byte input then loses.
TEST(DictionaryDecision, SampleCountsFixedWidthValuesNotTheirHashes) {
  constexpr uint64_t kFirst = 1 ^ 0x6782737bea4239b9ull, kMix = 0xaf56bc3b0996523aull;
  std::vector<uint64_t> words;  // two per value
  auto push = [&](uint64_t k) {
    for (int copy = 0; copy < 2; ++copy) words.insert(words.end(), {kFirst, k ^ kMix});
  };
  // 8,192 values, each twice in a row, so that the sample (every second value) sees 4,096
  // distinct ones; 100 of them share their hash with another.
  for (uint64_t k = 0; k < 3996; ++k) push(k);
  for (uint64_t k = 0; k < 100; ++k) push(k ^ (uint64_t{1} << 63));
  const uint64_t a[2] = {kFirst, 7 ^ kMix}, b[2] = {kFirst, (7 ^ (uint64_t{1} << 63)) ^ kMix};
  ASSERT_EQ(XXH3_64bits(a, 16), XXH3_64bits(b, 16));
  DataBlock block(FixedWidthDataBlock{testing::buffer_of(words), 128, 8192, BlockInfo()});
  // Every sampled value distinct: no dictionary, though 4,096 entries would fit the budget.
  auto decided = decide_dictionary_encoding(block, {}, TorvoFileVersion::kV2_1);
  ASSERT_TRUE(decided.has_value()) << decided.error().to_string();
  EXPECT_FALSE(decided->has_value());
}

// The ratio is read as a plain decimal float or inf/infinity/nan; any other text is unusable and
// the default of 0.8 applies (100 copies of a 10-byte string make a dictionary under it).
TEST(DictionaryDecision, SizeRatioTextsOutsideTheFloatSyntaxFallBack) {
  for (const char* text : {"nan(1)", "0x1p-1", " 0.5", "0.5 ", "1e", ".", "+-0.5"}) {
    auto got = decide_dictionary_encoding(
        repeated(100, 10, 1), {{"torvo-encoding:dict-size-ratio", text}}, TorvoFileVersion::kV2_1);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().to_string();
    EXPECT_TRUE(got->has_value()) << text;
  }
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"Infinity", "inf"}, {"-INF", "-inf"}, {"5.", "5"}, {"2E0", "2"}}) {
    EXPECT_TORVO_ERROR(
        decide_dictionary_encoding(repeated(100, 10, 1), {{"torvo-encoding:dict-size-ratio", text}},
                                   TorvoFileVersion::kV2_1),
        TorvoErrorKind::kInvalidInput,
        "Invalid parameter: dict-size-ratio is " + shown + " which is not in the range (0, 1].");
  }
}

// Field metadata is text the writer of any locale stores; a decimal-comma host reads it the same.
TEST(DictionaryDecision, SizeRatioDoesNotDependOnTheLocale) {
  ::base::testing::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  EXPECT_TORVO_ERROR(
      decide_dictionary_encoding(repeated(100, 10, 1), {{"torvo-encoding:dict-size-ratio", "1.5"}},
                                 TorvoFileVersion::kV2_1),
      TorvoErrorKind::kInvalidInput,
      "Invalid parameter: dict-size-ratio is 1.5 which is not in the range (0, 1].");
  // A comma is no decimal separator here: the ratio is unreadable and the default applies.
  EXPECT_TRUE(*decide_dictionary_encoding(
      repeated(100, 10, 1), {{"torvo-encoding:dict-size-ratio", "1,5"}}, TorvoFileVersion::kV2_1));
}

}  // namespace
}  // namespace torvo::encoding
