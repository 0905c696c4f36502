/*
 * Covers the schema edits, with their exact error texts, and the choice between wrapping and
 * copying shared bytes. Pointer equality tells the two buffer outcomes apart: the same address
 * means wrapped, a different one means copied.
 */
#include "torvo/arrow_ext/arrow_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace torvo::arrow_ext {
namespace {

using arrow::DataType;
namespace a = arrow;

TEST(ArrowUtilsTest, SchemaEdits) {
  auto f = [](std::string n) { return a::Field(std::move(n), DataType::int32(), true); };
  // The name "b" appears twice, so the drop has to remove both and keep "a" and "c" in order.
  a::Schema abcb({f("a"), f("b"), f("c"), f("b")}, {{"k", "v"}});
  a::Schema without_b = schema_without_column(abcb, "b");
  EXPECT_EQ(without_b, a::Schema({f("a"), f("c")}, {{"k", "v"}}));
  EXPECT_EQ(schema_without_column(abcb, "x"), abcb);

  a::Schema ab({f("a"), f("b")});
  auto dup = schema_try_with_column(ab, f("a"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), a::ArrowErrorKind::kSchema);
  EXPECT_EQ(dup.error().message(), "Can not append column a on schema: " + ab.to_string());
  // Differs from "a" in case only and is accepted as a new name.
  EXPECT_EQ(schema_try_with_column(ab, f("A"))->fields().back().name(), "A");
  auto first = schema_try_with_column_first(ab, f("_rowid")).value();
  EXPECT_EQ(first.field(0).name(), "_rowid");
  EXPECT_EQ(first.num_fields(), 3);
  EXPECT_EQ(schema_try_with_column_first(ab, f("a")).error().message(),
            "Failed to modify schema: Inserting column a, would create a duplicate column in "
            "schema: " +
                ab.to_string());
}

TEST(ArrowUtilsTest, BuffersFromSharedBytes) {
  auto storage = std::make_shared<std::vector<uint8_t>>(64);
  for (size_t i = 0; i < storage->size(); ++i) (*storage)[i] = static_cast<uint8_t>(i);
  // Find a start that is 8 more than a multiple of 16.
  size_t offset = 0;
  while ((reinterpret_cast<uintptr_t>(storage->data() + offset) % 16) != 8) ++offset;
  // The region starts at 8 modulo 16, so it suits alignment 8 but not 16. The search takes at most
  // 15 steps, which keeps the ranges used here inside the 64 bytes.
  SharedBytes region{std::span<const uint8_t>(storage->data() + offset, 16), storage};
  EXPECT_EQ(buffer_from_shared_bytes(region, 8)->data(), region.bytes.data());
  auto copied = buffer_from_shared_bytes(region, 16);
  EXPECT_NE(copied->data(), region.bytes.data());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copied->data()) % 16, 0u);
  EXPECT_EQ(std::memcmp(copied->data(), region.bytes.data(), 16), 0);
  // One byte further on, the start is odd. It is still wrapped, because 3 and 12 are not powers of
  // two.
  SharedBytes odd{std::span<const uint8_t>(storage->data() + offset + 1, 12), storage};
  EXPECT_EQ(buffer_from_shared_bytes(odd, 3)->data(), odd.bytes.data());
  EXPECT_EQ(buffer_from_shared_bytes(odd, 12)->data(), odd.bytes.data());

  SharedBytes ten{std::span<const uint8_t>(storage->data(), 10), storage};
  auto padded = copy_into_new_buffer(ten, 16);
  ASSERT_EQ(padded->size(), 16);
  // Byte i of the storage holds i, so 9 is the last copied byte and the six after it are padding.
  EXPECT_EQ(padded->data()[9], 9);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(padded->data()[i], 0);
}

}  // namespace
}  // namespace torvo::arrow_ext
