// Helpers shared by this package's tests: a data file in an in-memory object store, opened on a
// scan scheduler through a reader that records every read reaching the store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace torvo::file::testing
