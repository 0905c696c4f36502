// Small builders shared by the commit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/table/fragment.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"

namespace torvo::commit::testing {

inline Schema two_column_schema() {
  auto schema = Schema::try_from_arrow(arrow::Schema({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("name", arrow::DataType::utf8(), true),
  }));
  // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
  // function that returns a Schema.
  EXPECT_TRUE(schema.has_value());
  return *schema;
}

inline table::DataFile data_file(std::string path, std::vector<int32_t> fields, uint32_t major = 2,
                                 uint32_t minor = 0, uint64_t size = 100) {
  table::DataFile f;
  f.path = std::move(path);
  f.fields = fields;
  // Columns are numbered by place in the list, so fields {2, 3} sit in columns 0 and 1.
  for (size_t i = 0; i < fields.size(); ++i) f.column_indices.push_back(static_cast<int32_t>(i));
  f.file_major_version = major;
  f.file_minor_version = minor;
  f.file_size_bytes->set(size);
  return f;
}

inline table::Fragment fragment(uint64_t id, uint64_t rows = 10,
                                std::vector<int32_t> fields = {0, 1}) {
  table::Fragment f;
  f.id = id;
  f.files.push_back(data_file("f" + std::to_string(id) + ".torvo", std::move(fields)));
  f.physical_rows = rows;
  return f;
}

// Fills every byte with the seed, so equal seeds give equal ids and a test can name the same id
// twice without keeping it.
inline table::Uuid uuid_of(uint8_t seed) {
  table::Uuid u{};
  u.fill(seed);
  return u;
}

inline table::IndexMetadata index_entry(std::string name, uint8_t seed, std::vector<int32_t> fields,
                                        std::vector<uint32_t> covered, uint64_t version = 1) {
  table::IndexMetadata i;
  i.uuid = uuid_of(seed);
  i.name = std::move(name);
  i.fields = std::move(fields);
  i.dataset_version = version;
  RoaringBitmap bitmap;
  for (auto id : covered) bitmap.add(id);
  // Set even when `covered` is empty, so an entry built here has an empty bitmap rather than none.
  i.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  return i;
}

inline std::vector<uint32_t> covered(const table::IndexMetadata& i) {
  std::vector<uint32_t> out;
  // An entry without a bitmap and one with an empty bitmap both come out as an empty list; a test
  // that must tell them apart has to look at the pointer.
  if (i.fragment_bitmap) {
    for (auto id : *i.fragment_bitmap) out.push_back(id);
  }
  return out;
}

inline std::vector<uint64_t> ids_of(const std::vector<table::Fragment>& fragments) {
  std::vector<uint64_t> out;
  for (const auto& f : fragments) out.push_back(f.id);
  return out;
}

// The error's kind and that its text holds `text`.
template <typename R>
void expect_error(const R& result, TorvoErrorKind kind, const std::string& text) {
  // ASSERT leaves this helper alone, before error() is called on a result that holds a value; the
  // calling test goes on.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
  EXPECT_NE(result.error().to_string().find(text), std::string::npos) << result.error().to_string();
}

}  // namespace torvo::commit::testing
