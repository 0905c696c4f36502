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

}  // namespace
}  // namespace torvo::commit
