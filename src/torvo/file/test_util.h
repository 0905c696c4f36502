// Helpers shared by this package's tests: a data file in an in-memory object store, opened on a
// scan scheduler through a reader that records every read reaching the store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/endian.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/file/format.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::file::testing {

class RecordingReader final : public io::RangeReader {
 public:
  RecordingReader(std::shared_ptr<io::RangeReader> inner, uint64_t block_size)
      : inner_(std::move(inner)), block_size_(block_size) {}

  std::string debug_string() const override { return "Recording(" + inner_->debug_string() + ")"; }
  const io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return block_size_; }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  io::ClientResult<uint64_t> size() override { return inner_->size(); }
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    {
      std::lock_guard lock(mu_);
      reads_.push_back(range);
    }
    return inner_->read_range(range);
  }
  io::ClientResult<io::Bytes> read_all() override { return inner_->read_all(); }

  std::vector<io::ByteRange> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<io::RangeReader> inner_;
  uint64_t block_size_;
  mutable std::mutex mu_;
  std::vector<io::ByteRange> reads_;  // guarded by mu_
};

// One object in a fresh in-memory store.
class MemoryFile {
 public:
  explicit MemoryFile(std::string name = "data/t.torvo")
      : path_(io::ObjectPath::from_lenient(name)) {}

  const std::shared_ptr<io::ObjectStore>& store() const { return store_; }
  const io::ObjectPath& path() const { return path_; }

  std::unique_ptr<io::PositionedWriter> create_writer() const {
    auto writer = store_->create_writer(path_);
    EXPECT_TRUE(writer.has_value());
    return std::move(*writer);
  }
  void put(std::string_view bytes) const {
    EXPECT_TRUE(store_->put(path_, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})
                    .has_value());
  }
  std::string bytes() const {
    auto all = store_->read_one_all(path_);
    EXPECT_TRUE(all.has_value());
    return all ? all->to_string() : std::string();
  }

  // The file on a new scan scheduler; the reader's block size decides the tail read.
  io::FileScheduler open(uint64_t block_size = 4096) {
    auto inner = store_->open_reader(path_);
    EXPECT_TRUE(inner.has_value());
    reader_ = std::make_shared<RecordingReader>(*inner, block_size);
    auto config = io::SchedulerConfig::for_io_parallelism(*store_);
    auto scheduler = io::ScanScheduler::make(store_, *config);
    EXPECT_TRUE(scheduler.has_value());
    scheduler_ = *scheduler;
    return scheduler_->file_for_reader(reader_, 0);
  }
  // Reads that reached the store since the last open().
  std::vector<io::ByteRange> reads() const { return reader_->reads(); }

 private:
  std::shared_ptr<io::ObjectStore> store_ = io::ObjectStore::memory();
  io::ObjectPath path_;
  std::shared_ptr<RecordingReader> reader_;
  std::shared_ptr<io::ScanScheduler> scheduler_;
};

// `file` (a written file's bytes) with each column's record edited and laid out again after the
// data and global buffers, which stay where they are.
inline std::string with_column_records(
    const std::string& file, const std::function<void(uint32_t, pb::ColumnMetadata&)>& edit) {
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  auto footer = read_footer(bytes);
  EXPECT_TRUE(footer.has_value());
  if (!footer) return file;
  const auto entry = [&](uint64_t table, uint32_t i) {
    return BufferDescriptor{base::load_le<uint64_t>(bytes.data() + table + 16 * i),
                            base::load_le<uint64_t>(bytes.data() + table + 16 * i + 8)};
  };
  std::string out = file.substr(0, footer->column_meta_start);
  std::vector<BufferDescriptor> columns, globals;
  for (uint32_t i = 0; i < footer->num_columns; ++i) {
    const BufferDescriptor at = entry(footer->column_meta_offsets_start, i);
    pb::ColumnMetadata record;
    EXPECT_TRUE(record.ParseFromString(file.substr(at.position, at.size)));
    edit(i, record);
    const std::string stored = record.SerializeAsString();
    columns.push_back({out.size(), stored.size()});
    out += stored;
  }
  for (uint32_t i = 0; i < footer->num_global_buffers; ++i) {
    globals.push_back(entry(footer->global_buff_offsets_start, i));
    EXPECT_LT(globals.back().position, footer->column_meta_start) << "global buffers come first";
  }
  std::vector<uint8_t> tables;
  append_offset_table(columns, tables);
  footer->column_meta_offsets_start = out.size();
  footer->global_buff_offsets_start = out.size() + tables.size();
  append_offset_table(globals, tables);
  out.append(tables.begin(), tables.end());
  const auto encoded = encode_footer(*footer);
  out.append(encoded.begin(), encoded.end());
  return out;
}

// A column's record with its column encoding replaced by `encoding`, stored as a writer does.
inline void set_column_encoding(pb::ColumnMetadata& record,
                                const encodings::ColumnEncoding& encoding) {
  record.mutable_encoding()->mutable_direct()->set_encoding(encoding::encode_as_any(encoding));
}

// The batches a reader of a 10-row file gives for each batch size, one table for every version.
// Batches hold at most the batch size, the last one the rest; a batch size of 0, like a read of
// no rows, gives no batch, also as the single-batch read.
inline void expect_batches_follow_the_batch_size(const FileReader& reader) {
  using P = ReadBatchParams;
  ASSERT_EQ(reader.num_rows(), 10u);
  const struct {
    P params;
    uint32_t batch;
    std::vector<int64_t> sizes;
  } kCases[] = {
      {{P::RangeFull{}}, 4, {4, 4, 2}},
      {{P::RangeFull{}}, 10, {10}},
      {{P::Range{2, 9}}, 0, {}},
      {{P::RangeFull{}}, 0, {}},
      {P::indices({1, 4}), 0, {}},
      {{P::Range{3, 3}}, 4, {}},
      {P::indices({}), 4, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.batch);
    auto batches = read_all(reader, c.params, c.batch);
    ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
    std::vector<int64_t> sizes;
    for (const auto& b : *batches) sizes.push_back(b.num_rows());
    EXPECT_EQ(sizes, c.sizes);
    auto first = read_batch(reader, c.params, c.batch);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->has_value(), !c.sizes.empty());
    if (first->has_value()) {
      EXPECT_EQ((*first)->num_rows(), c.sizes.front());
    }
  }
}

}  // namespace torvo::file::testing
