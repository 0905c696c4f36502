#include "torvo/dataset/commit/transaction_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "torvo/io/scheduler.h"

namespace torvo::commit {
namespace {

// A data file's size is its cached-size record; the existence filters of an update name their
// variant, the Bloom one with its fields and its bitmap as byte values.
TEST(TransactionTextTest, FileSizesAndKeyFiltersPrintTheirRecords) {
  table::DataFile file;
  file.path = "a.torvo";
  file.fields = {0};
  file.column_indices = {0};
  file.file_major_version = 2;
  file.file_minor_version = 1;
  file.file_size_bytes = std::make_shared<io::CachedFileSize>(1234);
  table::Fragment fragment;
  fragment.id = 3;
  fragment.files = {file};
  EXPECT_NE(operation_text(table::op::Append{{fragment}})
                .find("DataFile { path: \"a.torvo\", fields: [0], column_indices: [0], "
                      "file_major_version: 2, file_minor_version: 1, "
                      "file_size_bytes: CachedFileSize(1234), base_id: None }"),
            std::string::npos)
      << operation_text(table::op::Append{{fragment}});

  struct Case {
    table::KeyExistenceFilter filter;
    std::string text;
  };
  const Case cases[] = {
      {{{1, 2}, table::BloomKeyFilter{std::string("\x01\xff", 2), 16, 3, 0.5}},
       "inserted_rows_filter: Some(KeyExistenceFilter { field_ids: [1, 2], filter: Bloom { "
       "bitmap: [1, 255], num_bits: 16, number_of_items: 3, probability: 0.5 } })"},
      {{{4}, table::ExactKeySetFilter{{7, 9}}},
       "inserted_rows_filter: Some(KeyExistenceFilter { field_ids: [4], filter: "
       "ExactSet(ExactKeySetFilter { key_hashes: [7, 9] }) })"},
  };
  for (const auto& c : cases) {
    table::op::Update update;
    update.inserted_rows_filter = c.filter;
    const std::string text = operation_text(update);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

// Texts are quoted with every control character escaped, the C1 ones included; other characters,
// separators and combining marks too, stand as they are.
TEST(TransactionTextTest, TextsEscapeQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string predicate;
    std::string shown;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0080\u0085\u009f", R"("\u{80}\u{85}\u{9f}")"},
      {"id = \u0085'x'", R"("id = \u{85}'x'")"},
      {"\u00a0\u00c2\u2028e\u0301\U0001F600", "\"\u00a0\u00c2\u2028e\u0301\U0001F600\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    table::op::Delete del;
    del.predicate = c.predicate;
    const std::string text = operation_text(del);
    EXPECT_NE(text.find("predicate: " + c.shown + " }"), std::string::npos)
        << c.shown << " in " << text;
  }
}

}  // namespace
}  // namespace torvo::commit
