// Full-text index parameters: JSON reading and writing, the details record's bytes, tokenizer
// construction and the text and JSON tokenizers.
#include "torvo/index/inverted/params.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "torvo/index/inverted/index.h"

namespace torvo::index {
namespace {

// Checks that index parameters keep their meaning through each form they take, and that a refusal
// names the right fault in the right place. Parameters go out as JSON text or as an encoded
// details record and are read back and compared, and a tokenizer built from them is run on small
// texts whose tokens are listed. Most checks are tables walked by one loop: a row without an error
// must succeed, and a row with one must fail with that text. Failures are compared through one
// helper that takes the boxed error's text when there is one and the error's own message
// otherwise. Tests share no state, so their order does not matter.
std::string text_of(const TorvoError& e) { return e.boxed() ? e.boxed()->to_string() : e.message(); }

// Writes bytes as two-digit upper-case hex with single spaces between them, so the two bytes 0x0A
// 0x00 become "0A 00" and an empty input stays empty. The loop variable is unsigned because a
// plain char may be negative from 0x80 up and would not format as a two-digit byte.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

TEST(InvertedParams, DefaultTextAndRoundTrip) {
  InvertedIndexParams p;
  EXPECT_EQ(p.to_json_text(),
            R"({"torvo_tokenizer":null,"base_tokenizer":"simple","language":"English",)"
            R"("with_position":false,"max_token_length":40,"lower_case":true,"stem":true,)"
            R"("remove_stop_words":true,"custom_stop_words":null,"ascii_folding":true,)"
            R"("min_ngram_length":3,"max_ngram_length":3,"prefix_only":false})");
  InvertedIndexParams q = p;
  // The two build settings take no part in the stored text, so q and p write the same JSON
  // although they compare unequal. Reading q's text therefore gives p back, with both settings
  // unset.
  q.memory_limit_mb = 1024;
  q.num_workers = 4;
  EXPECT_EQ(q.to_json_text(), p.to_json_text());
  EXPECT_EQ(*InvertedIndexParams::from_json(q.to_json_text()), p);
  // The creation form does carry both settings, under the keys from_json accepts for them, so here
  // the round trip gives q with 1024 and 4 intact. If either side renamed a key, the setting would
  // be skipped as unknown and this comparison would fail.
  auto creation = InvertedIndexParams::from_json(q.to_creation_json().dump());
  ASSERT_TRUE(creation.has_value());
  EXPECT_EQ(*creation, q);
  // Every field survives its text form.
  InvertedIndexParams r;
  // Each of the 13 stored fields gets a value other than its default, since a field left at its
  // default could be dropped by the writer and filled in again by the reader unnoticed. The two
  // build settings stay unset because the text leaves them out. A new stored field belongs in this
  // block too.
  r.torvo_tokenizer = "json";
  r.base_tokenizer = "ngram";
  r.language = Language::kGreek;
  r.with_position = true;
  r.max_token_length.reset();
  r.lower_case = r.stem = r.remove_stop_words = r.ascii_folding = false;
  // An empty list is not the same as no list: it is written as [] and must come back as a present,
  // empty vector, while an unset one is written as null.
  r.custom_stop_words = std::vector<std::string>{};
  r.min_ngram_length = 2;
  r.max_ngram_length = 7;
  r.prefix_only = true;
  EXPECT_EQ(*InvertedIndexParams::from_json(r.to_json_text()), r);
  EXPECT_NE(r.to_json_text().find(R"("custom_stop_words":[])"), std::string::npos);
  // The object value keeps its keys sorted.
  EXPECT_TRUE(p.to_json_value().dump().starts_with(R"({"ascii_folding":true,"base_tokenizer")"));
}

TEST(InvertedParams, ReadingTable) {
  // What an object with just the two required keys reads as. The limit is cleared because an
  // absent max_token_length means no limit, whereas a default-constructed struct holds 40.
  InvertedIndexParams minimal;
  minimal.max_token_length.reset();
  // A row without an error must read successfully, and its expect function then inspects the
  // result; by default that function checks nothing. A row with an error never calls it.
  struct Case {
    std::string json;
    std::optional<std::string> error;  // a part of the error text
    std::function<void(InvertedIndexParams&)> expect = [](InvertedIndexParams&) {};
  };
  // These two members are 46 characters long, so with braces around them the object is 48. That
  // gives the columns below: a NUL right after the object sits at column 49, and a character after
  // one space at column 50.
  const std::string base = R"("base_tokenizer":"simple","language":"English")";
  // Reading checks types and ranges but not tokenizer names, so "x" passes here and is refused
  // when the tokenizer is built. 4294967295 is the largest uint32_t and 4294967296 one too many.
  // worker_memory_limit_mb and memory_limit fill the same field, so having both counts as a
  // repeat, while memory_limit_mb, the field's own name, is an unknown key. In a short array the
  // reported length is the index of the first missing element that has no default: after three
  // elements with_position (3) can default but max_token_length (4) cannot, hence 4.
  const Case cases[] = {
      {"{}", "missing field `base_tokenizer`"},
      {R"({"base_tokenizer":"simple"})", "missing field `language`"},
      {"{" + base + "}", std::nullopt, [&](auto& p) { EXPECT_EQ(p, minimal); }},
      {R"({"base_tokenizer":"simple","language":"english"})", "unknown variant `english`"},
      {R"({"base_tokenizer":"x","language":{"English":null}})", std::nullopt,
       [](auto& p) { EXPECT_EQ(p.language, Language::kEnglish); }},
      {"{" + base + R"(,"max_token_length":null})", std::nullopt,
       [](auto& p) { EXPECT_FALSE(p.max_token_length); }},
      {"{" + base + R"(,"stem":null})", "stem"},
      {"{" + base + R"(,"min_ngram_length":-1})", "min_ngram_length"},
      {"{" + base + R"(,"min_ngram_length":4294967296})", "min_ngram_length"},
      {"{" + base + R"(,"min_ngram_length":0})", std::nullopt,
       [](auto& p) { EXPECT_EQ(p.min_ngram_length, 0u); }},
      {"{" + base + R"(,"other":[1,{"a":2}],"memory_limit_mb":5})", std::nullopt,
       [](auto& p) { EXPECT_FALSE(p.memory_limit_mb); }},
      {"{" + base + R"(,"worker_memory_limit_mb":512})", std::nullopt,
       [](auto& p) { EXPECT_EQ(p.memory_limit_mb, 512u); }},
      {"{" + base + R"(,"worker_memory_limit_mb":512,"memory_limit":3})",
       "duplicate field `memory_limit`"},
      {"{" + base + R"(,"stem":true,"stem":false})", "duplicate field `stem`"},
      // An unknown key is skipped whatever it holds; a known number no double holds is refused.
      {"{" + base + R"(,"other":{"a":1,"a":2},"big":[1e400],"esc\u00e9":"\ud83d\ude00"})",
       std::nullopt, [&](auto& p) { EXPECT_EQ(p, minimal); }},
      {"{" + base + R"(,"max_token_length":1e400})", "number overflow"},
      {R"([null,"simple","English",true,1e400])", "number overflow"},
      {"{" + base + R"(,"memory_limit":512})", std::nullopt,
       [](auto& p) { EXPECT_EQ(p.memory_limit_mb, 512u); }},
      {"{" + base + R"(,"max_ngram_length":4294967295})", std::nullopt,
       [](auto& p) { EXPECT_EQ(p.max_ngram_length, 4294967295u); }},
      {"{" + base + R"(,"max_ngram_length":4294967296})", "max_ngram_length"},
      {"{" + base + R"(,"max_token_length":2.0})", "max_token_length"},
      {"{" + base + R"(,"custom_stop_words":[]})", std::nullopt,
       [](auto& p) { EXPECT_EQ(p.custom_stop_words, std::vector<std::string>{}); }},
      {"{" + base + R"(,"custom_stop_words":null})", std::nullopt,
       [](auto& p) { EXPECT_FALSE(p.custom_stop_words); }},
      {" \t{" + base + "} \n\r", std::nullopt, [&](auto& p) { EXPECT_EQ(p, minimal); }},
      {"{" + base + "} {}", "trailing characters at line 1 column 50"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      // A byte-order mark, or a NUL byte and whatever follows it, is no white space.
      {"\xEF\xBB\xBF{" + base + "}", "expected value at line 1 column 0"},
      {"{" + base + "}" + std::string(1, '\0') + "junk", "trailing characters at line 1 column 49"},
      {R"([null,"simple","English"])", "invalid length 4"},
      {"{" + base + "} x", "trailing characters at line 1 column 50"},
      {"3", "expected struct InvertedIndexParams"},
      {R"([null,"simple","English",false,null])", "invalid length 8"},
      {R"([null,"simple"])", "invalid length 2"},
      // Two faults: the one the text meets first is reported.
      {R"({"stem":1,"stem":true})", "invalid type for stem"},
      {R"({"stem":true,"stem":1})", "duplicate field `stem`"},
      {R"({"min_ngram_length":true,"stem":1})", "min_ngram_length"},
      {R"({"stem":1,"min_ngram_length":true})", "stem"},
      {R"({"stem":1})", "invalid type for stem"},
      {R"([null,7])", "invalid type for base_tokenizer"},
      {R"([null,"simple","English",true,null,true,true,true,null,true,3,3,false,null,null,1])",
       "trailing characters"},
      {R"([null,"simple","English",true,null,true,true,true,null,true,3,3,7,null,null,1])",
       "prefix_only"},
      // No number field takes a minus sign, not even on a zero.
      {"{" + base + R"(,"min_ngram_length":-0})", "min_ngram_length"},
      {"{" + base + R"(,"max_token_length":-0})", "max_token_length"},
      {R"([null,"simple","English",true,-0])", "max_token_length"},
      {R"([null,"simple","English",true,7,false,false,false,null])", std::nullopt,
       [](auto& p) {
         // Nine elements end at custom_stop_words, index 8, the last one the array form must hold.
         // Everything from ascii_folding on falls back to its default, which is why folding is
         // true and the n-gram maximum 3 although neither was given.
         EXPECT_TRUE(p.with_position);
         EXPECT_EQ(p.max_token_length, 7u);
         EXPECT_FALSE(p.lower_case);
         EXPECT_TRUE(p.ascii_folding);
         EXPECT_EQ(p.max_ngram_length, 3u);
       }},
  };
  // An ASSERT returns from the whole test, so a row with the wrong outcome ends the table, while a
  // wrong message is recorded and the loop goes on. The outcome has to be asserted first because
  // the next step reads either the error or the value.
  for (const auto& c : cases) {
    auto r = InvertedIndexParams::from_json(c.json);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(text_of(r.error()).find(*c.error), std::string::npos)
          << c.json << ": " << text_of(r.error());
    } else {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << text_of(r.error());
      c.expect(*r);
    }
  }
}

// A failure found once the text has parsed says where a reader of the record would have stopped
// on it: after the key of a repeat, after a value of the wrong type, after the whole record for a
// missing field or a short array, at the element past the last for a long one.
TEST(InvertedParams, FailuresOfAParsedTextSayWhereTheyAre) {
  const std::string base = R"("base_tokenizer":"simple","language":"English")";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `base_tokenizer` at line 1 column 2"},
      {R"({"base_tokenizer":"simple"})", "missing field `language` at line 1 column 27"},
      {"{\n  \"base_tokenizer\": \"simple\"\n}\n", "missing field `language` at line 3 column 1"},
      {R"({"stem":true,"stem":false})", "duplicate field `stem` at line 1 column 19"},
      {R"({"x":{"a":1,"a":2},"stem":true,"stem":false})", "duplicate field `stem` at line 1 column 37"},
      {"{" + base + R"(,"worker_memory_limit_mb":5,"memory_limit":3})",
       "duplicate field `memory_limit` at line 1 column 89"},
      {"{" + base + R"(,"stem":null})", "invalid type for stem, expected a boolean at line 1 column 59"},
      {R"({"base_tokenizer":"simple","language":"english"})",
       "unknown variant `english`, expected one of"},
      {R"([null,"simple","English"])",
       "invalid length 4, expected struct InvertedIndexParams with 15 elements at line 1 column 25"},
      {R"([null,"simple","English","x",7,false,false,false,null])",
       "invalid type for with_position, expected a boolean at line 1 column 28"},
      {R"([null,"simple","English",true,7,false,false,false,null,true,1,3,false,null,null,1])",
       "trailing characters at line 1 column 80"},
      {"3", "invalid type, expected struct InvertedIndexParams at line 1 column 1"},
      // A listed number past double range is placed after the value that holds it; an unknown
      // member before it holding such a number is skipped.
      {"{" + base + R"(,"max_token_length":1e999})",
       "number overflow parsing '1e999' at line 1 column 72"},
      {R"([null,"simple","English",true,1e999])",
       "number overflow parsing '1e999' at line 1 column 35"},
      {"{\"big\":1e999,\n" + base + ",\n\"custom_stop_words\":[\"a\",-1e999]}",
       "number overflow parsing '-1e999' at line 3 column 32"},
  };
  // The expected text is searched for within the message, since the message may have more around
  // it. In the rows that end in a position, digits after the column would not be noticed, so give
  // a column in full when adding one.
  for (const auto& [json, want] : cases) {
    auto r = InvertedIndexParams::from_json(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_NE(text_of(r.error()).find(want), std::string::npos) << json << ": " << text_of(r.error());
  }
  // The unknown language is placed after its name.
  auto language = InvertedIndexParams::from_json(R"({"base_tokenizer":"simple","language":"english"})");
  // The list of accepted names stands between the unknown name and the position, so the table
  // above can only match the start of this message and the end is checked here. Column 47 is the
  // opening brace plus the 46 characters up to the closing quote of "english".
  ASSERT_FALSE(language.has_value());
  EXPECT_TRUE(text_of(language.error()).ends_with(" at line 1 column 47")) << text_of(language.error());
}

// The creation parameters are the defaults with the caller's members over them; a faulty member
// is placed where the caller wrote it, not in the merged text, and the first in the caller's
// order is the one named.
TEST(InvertedParams, CreationFailuresArePlacedInTheCallersText) {
  // Columns here include the space after each colon: in {"max_token_length": -1} the key ends at
  // 19, the colon is 20, the space 21 and the number 22 to 23. The row with two faults expects
  // with_position, which the caller wrote first, although base_tokenizer comes earlier in the
  // declaration order.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"max_token_length": -1})", "expected u64 at line 1 column 23"},
      {"{\n\n\"with_position\": 3}",
       "invalid type for with_position, expected a boolean at line 3 column 18"},
      {R"({"stem": "x"})", "invalid type for stem, expected a boolean at line 1 column 12"},
      {R"({"with_position": 3, "base_tokenizer": 7})", "with_position"},
      {R"({"unknown": {"a": 1}, "stem": 1})",
       "invalid type for stem, expected a boolean at line 1 column 31"},
  };
  for (const auto& [json, want] : cases) {
    auto r = parse_creation_params(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_NE(text_of(r.error()).find(want), std::string::npos)
        << json << ": " << text_of(r.error());
  }
  // None of these texts has the base_tokenizer and language that from_json insists on; creation
  // takes them from the defaults. That is why "{}" and even an empty text are accepted here, while
  // from_json refuses both.
  for (const std::string ok : {"", "{}", R"({"stem": false})", R"({"unknown": [1, 2]})"}) {
    EXPECT_TRUE(parse_creation_params(ok).has_value()) << ok;
  }
}

TEST(InvertedDetails, Bytes) {
  // Fields at their zero value are left out, so a default record encodes to no bytes at all. The
  // optional fields go by presence instead: an empty but present base tokenizer is still written,
  // as tag 0A and length 00, and can be told apart from an absent one.
  EXPECT_EQ(InvertedIndexDetails{}.encode(), "");
  InvertedIndexDetails d;
  d.base_tokenizer = "";
  EXPECT_EQ(hex(d.encode()), "0A 00");
  d.max_token_length = 40;
  EXPECT_EQ(hex(d.encode()), "0A 00 20 28");
  InvertedIndexDetails e;
  e.language = "English";
  e.with_position = true;
  // The literal is split before "English" because a hex escape takes in every hex digit that
  // follows it, and the E would become part of \x07. The tag 12 is field 2 with a length, here 7,
  // and 18 is field 3 as a varint.
  EXPECT_EQ(e.encode(), std::string("\x12\x07" "English\x18\x01"));

  auto defaults = InvertedIndexParams().to_details();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->language, "\"English\"");
  // A tag is the field number times 8 plus the wire type: 20 is field 4 as a varint and the 28
  // after it is the limit, 40. The next 28 is a tag again, field 5. The language is 9 bytes long
  // because its quotes are stored. with_position and prefix_only are false, so fields 3 and 11 do
  // not appear.
  EXPECT_EQ(hex(defaults->encode()),
            hex(std::string("\x0A\x06simple\x12\x09\"English\"\x20\x28\x28\x01\x30\x01\x38\x01"
                            "\x40\x01\x48\x03\x50\x03")));
  // Details decode back to the parameters they carry; the rest as the default record.
  InvertedIndexParams p;
  p.base_tokenizer = "whitespace";
  p.language = Language::kRussian;
  p.with_position = true;
  // A limit of zero is a present value and must not come back as no limit, which holds only while
  // this field is written by presence and not by being nonzero.
  p.max_token_length = 0;
  p.stem = false;
  p.prefix_only = true;
  p.custom_stop_words = std::vector<std::string>{"x"};
  auto details = p.to_details();
  auto decoded = InvertedIndexDetails::from_any(kInvertedIndexDetailsUrl, details->encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *details);
  auto back = InvertedIndexParams::from_details(*decoded);
  ASSERT_TRUE(back.has_value());
  InvertedIndexParams want = p;
  // The record has no field for custom stop words, so they are lost on the way through and the
  // expected value must drop them. torvo_tokenizer and the two build settings have no field
  // either; p leaves them unset, so they need no such step.
  want.custom_stop_words.reset();
  EXPECT_EQ(*back, want);
  // Unknown fields are skipped; the message name alone decides the type.
  EXPECT_EQ(*InvertedIndexDetails::decode(details->encode() + "\x60\x05"), *details);
  // Whatever stands before the last slash is ignored, but the name after it has to match in full:
  // an extra letter at the end or a missing "torvo.table." is refused. This line also shows that
  // zero bytes decode as a valid record; it is turning that record into parameters that fails,
  // because the language text is empty.
  EXPECT_TRUE(InvertedIndexDetails::from_any("x.y/torvo.table.InvertedIndexDetails", "").has_value());
  EXPECT_FALSE(InvertedIndexDetails::from_any("/torvo.table.InvertedIndexDetailsX", "").has_value());
  EXPECT_FALSE(InvertedIndexDetails::from_any("InvertedIndexDetails", "").has_value());
  // An empty message has no language: not parameters.
  EXPECT_FALSE(InvertedIndexParams::from_details(InvertedIndexDetails{}).has_value());
  // The language is the JSON text of one string, with only spaces, tabs and line breaks around
  // it; a refusal says where reading stopped.
  struct LanguageCase {
    std::string text;
    std::string error;  // empty: read as English
  };
  // The text "English" with its quotes is 9 characters, so a NUL after it is at column 10 and a
  // second string after a space starts at 11. The NUL is appended as a character because inside
  // the literal it would end the string and hide "junk". The last row differs from the parameters'
  // own JSON, where {"English": null} is accepted as a language.
  const LanguageCase languages[] = {
      {"\"English\"", ""},
      {" \t\"English\"\r\n", ""},
      {"English", "expected value at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF\"English\"", "expected value at line 1 column 0"},
      {std::string("\"English\"") + '\0' + "junk", "trailing characters at line 1 column 10"},
      {"\"English\" \"French\"", "trailing characters at line 1 column 11"},
      {"\"english\"", "unknown variant `english`, expected one of `Arabic`"},
      {"{\"English\": null}", "invalid type: map, expected a language name at line 1 column 17"},
  };
  for (const auto& l : languages) {
    SCOPED_TRACE(l.text);
    // Each row starts from a fresh copy of the default record with just the language replaced, so
    // any refusal comes from the language text.
    InvertedIndexDetails d = *defaults;
    d.language = l.text;
    auto read = InvertedIndexParams::from_details(d);
    if (l.error.empty()) {
      ASSERT_TRUE(read.has_value()) << text_of(read.error());
      EXPECT_EQ(read->language, Language::kEnglish);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), TorvoErrorKind::kArrow);
      EXPECT_NE(text_of(read.error()).find(l.error), std::string::npos) << text_of(read.error());
    }
  }
  // Damaged bytes fail without reading past them.
  const std::string whole = defaults->encode();
  // A cut between two fields leaves a shorter but well-formed message, so success is allowed as
  // long as something is missing. Cut at 8, for example, keeps the whole base tokenizer and loses
  // the rest. The loop starts at 1 because zero bytes are a valid empty record.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    auto r = InvertedIndexDetails::decode(whole.substr(0, cut));
    if (r) {
      EXPECT_NE(*r, *defaults) << cut;
    }
  }
  // The length is passed because a string_view made from the bare literal would stop at the NUL
  // and be empty, and an empty message decodes. As a tag, a zero byte means field number 0, which
  // Protocol Buffers does not allow.
  EXPECT_FALSE(InvertedIndexDetails::decode(std::string_view("\x00", 1)).has_value());
  EXPECT_FALSE(InvertedIndexDetails::decode("\x0E").has_value());     // wire type 6
  EXPECT_FALSE(InvertedIndexDetails::decode("\x08\x01").has_value());  // field 1 as a varint
  auto json = inverted_details_as_json(kInvertedIndexDetailsUrl, whole);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, InvertedIndexParams().to_json_value());
  EXPECT_EQ(inverted_details_as_json("/x.Other", whole).error().kind(), TorvoErrorKind::kIO);

  // The details' view shows a stored base tokenizer as stored, empty too; an absent one as the
  // default, "simple".
  for (const auto& [stored, shown] :
       {std::pair<std::optional<std::string>, std::string>{"", ""}, {"simple", "simple"},
        {"whitespace", "whitespace"}, {std::nullopt, "simple"}}) {
    InvertedIndexDetails d = *defaults;
    d.base_tokenizer = stored;
    // An absent name is checked through the view alone and then skipped, since the checks below
    // dereference the optional. An empty stored name stays empty in this view, unlike in
    // reported_json(), which shows it as "simple".
    if (!stored) {
      auto viewed = inverted_details_as_json(kInvertedIndexDetailsUrl, d.encode());
      ASSERT_TRUE(viewed.has_value());
      EXPECT_EQ(viewed->at("base_tokenizer"), shown);
      continue;
    }
    auto read = InvertedIndexParams::from_details(d);
    ASSERT_TRUE(read.has_value()) << *stored;
    EXPECT_EQ(read->base_tokenizer, *stored);
    auto viewed = inverted_details_as_json(kInvertedIndexDetailsUrl, d.encode());
    ASSERT_TRUE(viewed.has_value()) << *stored;
    EXPECT_EQ(viewed->at("base_tokenizer"), shown) << *stored;
  }
}

std::vector<std::pair<std::string, uint64_t>> tokens_of(
    Result<std::vector<tokenize::Token>> tokens) {
  // A failed result is recorded here and then returned as an empty list, so a caller expecting no
  // tokens cannot pass by way of an error. Offsets are dropped; only text and position are
  // compared.
  EXPECT_TRUE(tokens.has_value());
  std::vector<std::pair<std::string, uint64_t>> out;
  if (tokens) {
    for (const auto& t : *tokens) out.emplace_back(t.text, t.position);
  }
  return out;
}

TEST(InvertedTokenizers, ConstructionFailures) {
  struct Case {
    std::function<void(InvertedIndexParams&)> change;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {[](auto& p) { p.base_tokenizer = "Simple"; }, "unknown base tokenizer Simple"},
      {[](auto& p) { p.base_tokenizer = ""; }, "unknown base tokenizer "},
      {[](auto& p) {
         p.base_tokenizer = "ngram";
         // The n-gram lengths matter only to the "ngram" tokenizer: the same zero passes in a
         // later row that keeps "simple".
         p.min_ngram_length = 0;
       },
       "An invalid argument was passed: 'min_gram must be greater than 0'"},
      {[](auto& p) {
         p.base_tokenizer = "ngram";
         // With the maximum left at its default of 3, a minimum of 4 is the smallest that is out
         // of order.
         p.min_ngram_length = 4;
       },
       "An invalid argument was passed: 'min_gram must not be greater than max_gram'"},
      {[](auto& p) { p.min_ngram_length = 0; }, std::nullopt},
      {[](auto& p) { p.language = Language::kGreek; },
       "removing stop words for language Greek is not supported yet"},
      {[](auto& p) {
         p.language = Language::kGreek;
         // Greek is refused only because default parameters ask for stop word removal, for which
         // there is no Greek list. Turning removal off is one way out, and supplying custom words,
         // as in the next row, is the other.
         p.remove_stop_words = false;
       },
       std::nullopt},
      {[](auto& p) {
         p.language = Language::kGreek;
         p.custom_stop_words = std::vector<std::string>{"και"};
       },
       std::nullopt},
      // The words are stored as JSON text, used or not.
      {[](auto& p) { p.custom_stop_words = std::vector<std::string>{"and", "x\xff"}; },
       R"(Custom stop word is not valid UTF-8: "x\xff")"},
      {[](auto& p) {
         // The bytes ED A0 80 would encode a surrogate, which UTF-8 excludes. The word is refused
         // even with removal switched off.
         p.remove_stop_words = false;
         p.custom_stop_words = std::vector<std::string>{"\xed\xa0\x80"};
       },
       R"(Custom stop word is not valid UTF-8: "\xed\xa0\x80")"},
      {[](auto& p) { p.torvo_tokenizer = "JSON"; }, "unknown torvo tokenizer JSON"},
      {[](auto& p) {
         // Both names are wrong and the error names the base tokenizer, so that one must be
         // checked first.
         p.torvo_tokenizer = "JSON";
         p.base_tokenizer = "x";
       },
       "unknown base tokenizer x"},
  };
  for (const auto& c : cases) {
    InvertedIndexParams p;
    c.change(p);
    auto t = p.build_tokenizer();
    if (c.error) {
      ASSERT_FALSE(t.has_value()) << *c.error;
      EXPECT_EQ(t.error().kind(), TorvoErrorKind::kInvalidInput);
      // The whole text is compared, not a part of it: for the empty name the message ends right
      // after "tokenizer ", and a search would also accept a message naming some other tokenizer.
      EXPECT_EQ(text_of(t.error()), *c.error);
    } else {
      ASSERT_TRUE(t.has_value()) << text_of(t.error());
      EXPECT_EQ((*t)->debug_name(), "TextTokenizer");
    }
  }
}

TEST(InvertedTokenizers, JsonDocumentsAndQueries) {
  auto p = InvertedIndexParams::from_json(
      R"({"torvo_tokenizer":"json","base_tokenizer":"simple","language":"English",)"
      R"("stem":false,"remove_stop_words":false,"ascii_folding":false})");
  ASSERT_TRUE(p.has_value());
  auto made = p->build_tokenizer();
  ASSERT_TRUE(made.has_value());
  auto& t = **made;
  EXPECT_TRUE(t.is_json());
  using V = std::vector<std::pair<std::string, uint64_t>>;
  // Object keys come in ascending order, so "a" goes before "b" although the text has it second.
  // Array elements share the path of their array without an index, nested keys are joined with a
  // dot, and positions run on across values, so the two words of "Hello World" get 4 and 5.
  // Stemming and stop words are off, but lower-casing keeps its default and gives "hello".
  EXPECT_EQ(tokens_of(t.document_tokens(R"({"b": {"x": "Hello World"}, "a": [1, 2.5, null, true]})")),
            (V{{"a,number,1", 0}, {"a,number,2.5", 1}, {"a,null,null", 2}, {"a,bool,true", 3},
               {"b.x,str,hello", 4}, {"b.x,str,world", 5}}));
  // A scalar at the top of the document has an empty path, so its token begins with the comma.
  EXPECT_EQ(tokens_of(t.document_tokens(R"("Hi")")), (V{{",str,hi", 0}}));
  EXPECT_EQ(tokens_of(t.document_tokens("7")), (V{{",number,7", 0}}));
  EXPECT_EQ(tokens_of(t.document_tokens("[]")), V{});
  EXPECT_EQ(tokens_of(t.document_tokens("{}")), V{});
  // A text that is no JSON document fails with the reader's message behind one prefix.
  const std::pair<std::string, std::string> not_json[] = {
      {"7 x", "JSON parse error: trailing characters at line 1 column 3"},
      {"{", "JSON parse error: EOF while parsing an object at line 1 column 1"},
      {"", "JSON parse error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [doc, message] : not_json) {
    auto r = t.document_tokens(doc);
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
    // rfind with a start of 0 can match only at the very beginning, which makes this a prefix
    // check. The comma at the end of the prefix fixes where the reader's message stops; what
    // follows it is left open.
    EXPECT_EQ(r.error().to_string().rfind("Invalid user input: " + message + ", ", 0), 0u)
        << r.error().to_string();
  }
  EXPECT_FALSE(t.document_tokens(std::string(200, '[') + std::string(200, ']')).has_value());
  // A number no double holds is a document the tokenizer cannot read, refused, never thrown.
  for (const std::string doc : {R"({"a":1e400})", "-1e309", R"([1, 2e999999])"}) {
    auto r = t.document_tokens(doc);
    ASSERT_FALSE(r.has_value()) << doc;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(r.error().to_string().find("JSON parse error: "), std::string::npos)
        << r.error().to_string();
  }
  // Up to 127 nested arrays or objects are read; 128 are refused, empty or not.
  const struct {
    std::string doc;
    bool read;
  } nesting[] = {
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(127, '[') + "1" + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
      {std::string(128, '[') + "1" + std::string(128, ']'), false},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", false},
  };
  // The brackets are balanced in each row, so depth is the only reason to refuse. An object counts
  // as a level like an array: in the last row it adds one to 127 arrays and reaches 128.
  for (const auto& [doc, read] : nesting) {
    EXPECT_EQ(t.document_tokens(doc).has_value(), read) << doc.size();
  }
  EXPECT_EQ(tokens_of(t.query_tokens("a,number,1;b.x,str,Hello World")),
            (V{{"a,number,1", 0}, {"b.x,str,hello", 1}, {"b.x,str,world", 2}}));
  // Only the first two commas separate, and the rest of the triple is its value. The analyzer then
  // splits "x,y" into two words, each with the same path and type in front.
  EXPECT_EQ(tokens_of(t.query_tokens("a,str,x,y")), (V{{"a,str,x", 0}, {"a,str,y", 1}}));
  // A closing ";" leaves an empty last triple, which is refused and shown as nothing after the
  // colon. Types are matched exactly, with case and spaces counting, so " number" fails and its
  // own space doubles the one in the message.
  const std::pair<std::string, std::string> bad[] = {
      {"a,str,x;", "Invalid triple format: "},
      {"a,text,x", "Invalid triple type: text"},
      {"a,Str,x", "Invalid triple type: Str"},
      {"a, number,1", "Invalid triple type:  number"},
  };
  for (const auto& [q, message] : bad) {
    auto r = t.query_tokens(q);
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_EQ(text_of(r.error()), message);
  }
  auto text = InvertedIndexParams().build_tokenizer();
  // "The" is removed as a stop word but keeps its place, so "dog" is at position 1 and not 0.
  // Phrase matching relies on such gaps, and the query side must leave the same ones, which the
  // clone is checked for.
  EXPECT_EQ(tokens_of((*text)->document_tokens("The dogs ran")), (V{{"dog", 1}, {"ran", 2}}));
  auto clone = (*text)->clone();
  EXPECT_EQ(tokens_of(clone->query_tokens("The dogs ran")), (V{{"dog", 1}, {"ran", 2}}));
}

// Borrowed tokens filled over reused storage equal a fresh tokenization, whatever the previous
// document left behind (longer, shorter, none, tokens longer than the inline string size, texts
// the filters change, lengthen or shorten).
TEST(InvertedTokenizers, ReusedTokenViewsEqualFreshTokens) {
  auto json_params = InvertedIndexParams::from_json(
      R"({"torvo_tokenizer":"json","base_tokenizer":"simple","language":"English",)"
      R"("stem":true,"remove_stop_words":true,"ascii_folding":true})");
  ASSERT_TRUE(json_params.has_value());
  InvertedIndexParams plain;
  plain.stem = false;
  plain.remove_stop_words = false;
  plain.ascii_folding = false;
  struct Case {
    const char* name;
    Result<std::unique_ptr<TorvoTokenizer>> tokenizer;
    std::vector<std::string> docs;
  };
  // The order of the texts matters, because each is read over what the one before it left behind:
  // a long text, then one word, then none. Some letters change size when lower-cased, which moves
  // the offsets of changed texts: Ⱥ grows from two UTF-8 bytes to three, and ẞ shrinks from three
  // to two. The JSON tokenizer does not override document_token_views, so its rows cover the base
  // class's version.
  Case cases[] = {
      {"text", InvertedIndexParams().build_tokenizer(),
       {"The quick brown foxes jumped over lazy dogs near the riverbank", "Dogs",
        "", "the of and", "supercalifragilisticexpialidocious antidisestablishment words",
        "short", "ÆRØ İstanbul STRASSE Ⱥbc ẞ über", "İİİİİİİİİİİİİİİİİİİİ x"}},
      {"lower case only", plain.build_tokenizer(),
       {"İstanbul ISTANBUL istanbul", "ΟΔΟΣ Ⱥ ẞ", "", "plain lower text", "MiXeD CaSe"}},
      {"json", json_params->build_tokenizer(),
       {R"({"a": ["one", "two", "three"], "b": {"c": "Hello World"}})", R"("x")", "[]",
        R"({"key": 12345678901234})"}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.tokenizer.has_value()) << c.name;
    auto& t = **c.tokenizer;
    // Declared outside the loop on purpose: a new object for each document would start empty, and
    // leftovers from the previous one could not show up.
    DocumentTokens reused;
    for (const auto& doc : c.docs) {
      auto fresh = t.document_tokens(doc);
      ASSERT_TRUE(fresh.has_value()) << c.name << ": " << doc;
      // The views point into doc or into reused, so they have to be compared before the next fill.
      // doc is taken by reference from the table, which keeps its text alive for that long.
      ASSERT_TRUE(t.document_token_views(doc, reused).has_value()) << c.name << ": " << doc;
      ASSERT_EQ(reused.tokens.size(), fresh->size()) << c.name << ": " << doc;
      for (size_t i = 0; i < fresh->size(); ++i) {
        const auto& a = reused.tokens[i];
        const auto& b = (*fresh)[i];
        EXPECT_EQ(std::tie(a.text, a.start, a.end, a.position, a.position_span),
                  std::tie(b.text, b.start, b.end, b.position, b.position_span))
            << c.name << ": " << doc << " token " << i;
      }
    }
  }
}

TEST(InvertedTokenizers, ColumnKinds) {
  // The extension name in the field's metadata is what makes this column JSON. The same large
  // binary type without it, further down, is an error and not a text column.
  arrow::Field json("j", arrow::DataType::large_binary(), true,
                    {{"ARROW:extension:name", "torvo.json"}});
  EXPECT_TRUE(*json_column_kind(json));
  EXPECT_FALSE(*json_column_kind(arrow::Field("s", arrow::DataType::utf8(), true)));
  EXPECT_FALSE(*json_column_kind(arrow::Field("s", arrow::DataType::large_utf8(), true)));
  // A list is judged by its items, so a list of strings counts as text.
  EXPECT_FALSE(*json_column_kind(arrow::Field(
      "l", arrow::DataType::list(arrow::Field("item", arrow::DataType::large_utf8(), true)), true)));
  auto bad = json_column_kind(arrow::Field("b", arrow::DataType::large_binary(), true));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text_of(bad.error()), "field b is not json");
  EXPECT_FALSE(json_column_kind(arrow::Field("i", arrow::DataType::int32(), true)).has_value());
}

}  // namespace
}  // namespace torvo::index
