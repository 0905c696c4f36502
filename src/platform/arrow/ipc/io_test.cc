/*
 * Checks the byte sinks and sources against real files and in-memory buffers. Bytes go through the
 * buffered file writer into a temporary file, come back through the sequential reader, and are
 * then read by offset. The in-memory tests look at slice addresses and at requests that leave the
 * buffer.
 */
#include "platform/arrow/ipc/io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/arrow/test_util.h"

namespace arrow::ipc {
namespace {

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "." +
           std::to_string(reinterpret_cast<uintptr_t>(&name))))
      .string();
}

// Writes sizes around the 8 KB write buffer, then reads them back in pieces that straddle the
// read buffer, so both buffering paths (copy into the buffer, pass large pieces through) run.
TEST(FileStreams, BufferedWriteThenReadKeepsEveryByte) {
  const std::string path = temp_path("ipc_io");
  std::vector<uint8_t> expected;
  {
    ASSERT_OK_AND_ASSIGN(auto out, FileOutputStream::open(path));
    // The first two pieces add up to exactly 8,192 bytes, the next two straddle a buffer boundary,
    // and 100,000 exceeds the buffer. The total is 181,929.
    for (int64_t n : {1, 8191, 2, 8192, 100000, 7, 0, 65536}) {
      std::vector<uint8_t> piece(static_cast<size_t>(n));
      // The value follows the absolute position, so a dropped or repeated byte shifts all that
      // come after it.
      for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<uint8_t>((expected.size() + i) * 7);
      ASSERT_OK(out->write(piece.data(), n));
      expected.insert(expected.end(), piece.begin(), piece.end());
      EXPECT_EQ(out->position(), static_cast<int64_t>(expected.size()));
    }
    ASSERT_OK(out->close());
  }
  ASSERT_OK_AND_ASSIGN(auto in, FileInputStream::open(path));
  EXPECT_EQ(in->remaining(), static_cast<int64_t>(expected.size()));
  std::vector<uint8_t> got;
  // The first five reads take 135,545 bytes, so the last asks for 1,000,000 and gets the remaining
  // 46,384.
  for (int64_t n : {3, 70000, 5, 65536, 1, 1000000}) {
    ASSERT_OK_AND_ASSIGN(BufferRef piece, in->read(n));
    got.insert(got.end(), piece->data(), piece->data() + piece->size());
  }
  EXPECT_EQ(got, expected);
  ASSERT_OK_AND_ASSIGN(BufferRef end, in->read(10));
  EXPECT_EQ(end->size(), 0);

  ASSERT_OK_AND_ASSIGN(auto file, ReadableFile::open(path));
  // The range 8,000 to 8,500 crosses the first write-buffer boundary at 8,192.
  ASSERT_OK_AND_ASSIGN(BufferRef mid, file->read_at(8000, 500));
  EXPECT_EQ(std::vector<uint8_t>(mid->data(), mid->data() + 500),
            std::vector<uint8_t>(expected.begin() + 8000, expected.begin() + 8500));
  // Only four bytes remain at this offset; a random-access read must fail rather than return
  // fewer.
  EXPECT_ARROW_ERROR(file->read_at(static_cast<int64_t>(expected.size()) - 4, 5),
                     ArrowErrorKind::kIo, "outside");
  std::filesystem::remove(path);
}

TEST(FileStreams, MissingFileIsAnIoErrorWithTheOsCode) {
  auto r = FileInputStream::open("/nonexistent/dir/x.arrows");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ArrowErrorKind::kIo);
  EXPECT_EQ(r.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST(BufferStreams, ReadsAreZeroCopyAndClamped) {
  BufferRef bytes = Buffer::copy("abcdefgh");
  BufferInputStream in(bytes);
  ASSERT_OK_AND_ASSIGN(BufferRef a, in.read(3));
  EXPECT_EQ(a->data(), bytes->data());
  ASSERT_OK_AND_ASSIGN(BufferRef b, in.read(100));
  EXPECT_EQ(b->to_string_view(), "defgh");
  BufferReader reader(bytes);
  EXPECT_ARROW_ERROR(reader.read_at(7, 2), ArrowErrorKind::kIo, "outside");
  EXPECT_ARROW_ERROR(reader.read_at(-1, 1), ArrowErrorKind::kIo, "outside");
}

}  // namespace
}  // namespace arrow::ipc
