#include "torvo/table/deletion.h"

#include <gtest/gtest.h>

#include <vector>

#include "torvo/core/trace_span.h"

namespace torvo::table {
namespace {

RoaringBitmap bitmap_of(uint32_t from, uint32_t to) {
  RoaringBitmap b;
  for (uint32_t v = from; v < to; ++v) b.add(v);
  return b;
}

// Each read of a deletion file closes one span that carries the size of the object it read, and a
// read that fails leaves the field out rather than recording a size it never saw.
TEST(ReadDeletionFileTest, ItsSpanRecordsTheBytesOfTheObjectRead) {
  struct Case {
    const char* name;
    DeletionVector vector;
  };
  std::vector<Case> cases;
  cases.push_back({"arrow", DeletionVector::from_set({1, 5, 70000})});
  cases.push_back({"bitmap", DeletionVector::from_bitmap(bitmap_of(0, 9000))});
  auto store = io::ObjectStore::memory();
  const auto base = io::ObjectPath::from_lenient("t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_deletion_file(*store, base, 3, 2, c.vector);
    ASSERT_TRUE(written.has_value() && written->has_value());
    const DeletionFile& file = **written;
    auto size = store->size(deletion_file_path(base, 3, file));
    ASSERT_TRUE(size.has_value());

    std::vector<TraceSpanRecord> spans;
    {
      ScopedTraceSink sink([&](const TraceSpanRecord& r) { spans.push_back(r); });
      auto read = read_deletion_file(*store, base, 3, file);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->len(), c.vector.len());
    }
    ASSERT_EQ(spans.size(), 1U);
    EXPECT_EQ(spans[0].name, "read_deletion_file");
    EXPECT_EQ(spans[0].field("bytes_read"), *size);

    spans.clear();
    ASSERT_TRUE(store->delete_object(deletion_file_path(base, 3, file)).has_value());
    {
      ScopedTraceSink sink([&](const TraceSpanRecord& r) { spans.push_back(r); });
      EXPECT_FALSE(read_deletion_file(*store, base, 3, file).has_value());
    }
    ASSERT_EQ(spans.size(), 1U);
    EXPECT_EQ(spans[0].field("bytes_read"), std::nullopt);
  }
}

}  // namespace
}  // namespace torvo::table
