/*
 * Tells for each row whether all tokens of a query occur among the tokens of the row's text.
 * split_tokens walks a text by code points with next_char and is_token_char and returns views into
 * it. The evaluation function brings its arguments to arrays, splits the query once, from its
 * first row, and tests the text rows against that list. contains_tokens_udf wraps this as a
 * function object.
 */
#include "torvo/sql/contains_tokens.h"

#include <algorithm>

#include "platform/arrow/builder.h"
#include "torvo/core/utf8.h"

namespace torvo::sql {
namespace {

// Length of the UTF-8 sequence at `s[i]` and its code point (U+FFFD for malformed bytes).
size_t next_char(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 0x6, so two bytes, and 0xE2 >> 4 is 0xE, so
  // three. A stray continuation byte such as 0x80 fits no pattern and counts as one.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single malformed byte.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b < 0x80 ? b : 0xFFFD;
    return 1;
  }
  const auto decoded = decode_utf8(s.substr(i, len));
  cp = decoded.size() == 1 ? decoded[0] : 0xFFFD;
  // Malformed input moves on by one byte, so the bytes after it are looked at afresh. The result
  // is at least 1, which split_tokens needs to finish.
  return decoded.size() == 1 ? len : 1;
}

bool is_token_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  return is_unicode_alphanumeric(cp);
}

query::Result<query::ColumnarValue> invoke(std::span<const query::ColumnarValue> values,
                                           int64_t) {
  // Scalars are expanded to the common length; an all-scalar call answers with a scalar.
  int64_t n = 1;
  bool all_scalar = true;
  for (const auto& v : values) {
    if (const auto* a = std::get_if<arrow::ArrayRef>(&v)) {
      n = (*a)->length();
      all_scalar = false;
    }
  }
  // Owns the arrays for the whole call: the tokens in `wanted` are views into the query array's
  // bytes.
  std::vector<arrow::ArrayRef> arrays;
  for (const auto& v : values) {
    TRY_ASSIGN(arrow::ArrayRef a, query::to_array(v, n));
    arrays.push_back(std::move(a));
  }
  const auto* text = arrays.size() > 0 ? arrays[0]->try_as<arrow::StringArray>() : nullptr;
  if (!text) {
    return query::fail(
        query::QueryError::execution("First argument of contains_tokens can't be cast to string"));
  }
  const auto* query_text = arrays.size() > 1 ? arrays[1]->try_as<arrow::StringArray>() : nullptr;
  if (!query_text) {
    return query::fail(
        query::QueryError::execution("Second argument of contains_tokens can't be cast to string"));
  }
  // A null query asks for no token. The bytes under a null slot are no value: whatever an array
  // made elsewhere left there is not read as the query.
  std::vector<std::string_view> wanted;
  if (query_text->length() > 0 && !query_text->is_null(0)) wanted = split_tokens(query_text->value(0));
  arrow::BooleanBuilder out;
  out.reserve(text->length());
  for (int64_t i = 0; i < text->length(); ++i) {
    if (text->is_null(i)) {
      out.append_null();
      continue;
    }
    const auto tokens = split_tokens(text->value(i));
    // An empty `wanted` is true for every row that is not null, so a null query or one without
    // tokens matches them all. Order and repeats do not matter: "cat big" matches "big-cat 42",
    // while "ca" does not, since tokens are compared whole.
    const bool all = std::all_of(wanted.begin(), wanted.end(), [&](std::string_view w) {
      return std::find(tokens.begin(), tokens.end(), w) != tokens.end();
    });
    out.append(all);
  }
  TRY_ASSIGN(arrow::ArrayRef result, out.finish());
  if (all_scalar) {
    TRY_ASSIGN(query::ScalarValue s, query::ScalarValue::from_array(*result, 0));
    return query::ColumnarValue(std::move(s));
  }
  return query::ColumnarValue(std::move(result));
}

}  // namespace

std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(4);
  // npos means that no token is open. For "ab_c1" the underscore closes the slice from 0 to 2, and
  // a new token opens at 3.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = next_char(text, i, cp);
    if (is_token_char(cp)) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  // A token that runs to the end of the text meets no separator, so it is closed here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

query::ScalarUDFRef contains_tokens_udf() {
  static const query::ScalarUDFRef udf = query::make_scalar_udf(
      "contains_tokens", {arrow::DataType::utf8(), arrow::DataType::utf8()},
      arrow::DataType::boolean(), query::Volatility::kImmutable, invoke);
  return udf;
}

}  // namespace torvo::sql
