/*
 * Checks normalize_dictionary_nulls on small hand-built arrays, comparing keys and dictionary
 * separately because the two must change together. One test covers rewritten and untouched inputs,
 * the other the errors for a wrong type and for too many entries.
 */
#include "torvo/encoding/structural/dictionary_nulls.h"

#include <gtest/gtest.h>

#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

// Dereferences the result of make unchecked, so callers must pass keys and values that it accepts.
arrow::ArrayRef dictionary(arrow::ArrayRef keys, arrow::ArrayRef values) {
  return *arrow::DictionaryArray::make(std::move(keys), std::move(values));
}

TEST(DictionaryNulls, NullEntriesMoveIntoTheKeys) {
  auto in = dictionary(arrow::Int32Array::from({0, 1, std::nullopt, 2, 1}),
                       arrow::StringArray::from({"a", std::nullopt, "c"}));
  auto out = normalize_dictionary_nulls(in);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& d = (*out)->as<arrow::DictionaryArray>();
  // Key 1 named the null entry, so both its rows become null; key 2 named "c", now at slot 1.
  EXPECT_TRUE(d.indices()->equals(*arrow::Int32Array::from({0, std::nullopt, std::nullopt, 1, std::nullopt})));
  EXPECT_TRUE(d.dictionary()->equals(*arrow::StringArray::from({"a", "c"})));

  // Without null entries: the same array, even with null keys.
  auto clean = dictionary(arrow::UInt8Array::from({0, std::nullopt}), arrow::StringArray::from({"x"}));
  auto same = normalize_dictionary_nulls(clean);
  ASSERT_TRUE(same);
  // Compares pointers, since an equal but rebuilt array would pass a comparison of contents.
  EXPECT_EQ(same->get(), clean.get());

  // An unreferenced null entry disappears and later keys shift down.
  auto unused = dictionary(arrow::Int16Array::from({2, std::nullopt, 0}),
                           arrow::StringArray::from({"a", std::nullopt, "c"}));
  auto shifted = normalize_dictionary_nulls(unused);
  ASSERT_TRUE(shifted);
  EXPECT_TRUE((*shifted)->as<arrow::DictionaryArray>().indices()->equals(
      *arrow::Int16Array::from({1, std::nullopt, 0})));
}

TEST(DictionaryNulls, Refusals) {
  EXPECT_TORVO_ERROR(normalize_dictionary_nulls(arrow::Int32Array::from({1})),
                     TorvoErrorKind::kInternal, "Data type is not a dictionary: Int32");
  // 129 valid entries after a null do not fit Int8 keys.
  std::vector<std::optional<int32_t>> values(131, 1);
  values[0] = std::nullopt;
  // The only key names the null entry, so the refusal comes from the dictionary's size: 130 valid
  // entries remain, and Int8 keys stop at 127.
  auto big = dictionary(arrow::Int8Array::from({0}), arrow::Int32Array::from(values));
  EXPECT_TORVO_ERROR(normalize_dictionary_nulls(big), TorvoErrorKind::kInternal,
                     "Expected option to have value");
}

}  // namespace
}  // namespace torvo::encoding
