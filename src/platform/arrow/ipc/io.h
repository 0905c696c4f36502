// Byte sinks and sources for the IPC readers and writers.
//
// Main entry points (namespace arrow::ipc):
//   OutputStream: write(data, n), write(BufferRef), position(), reserve(n), flush(), close()
//     BufferOutputStream: into memory; finish() -> BufferRef of everything written.
//     FileOutputStream::open(path): a file through an 8,192-byte write buffer.
//   InputStream: read(n) -> up to n bytes (fewer only at the end); sequential.
//     BufferInputStream(buffer): zero-copy slices of a byte buffer.
//     FileInputStream::open(path): a file through a read buffer.
//   RandomAccessFile: size(), read_at(offset, n) -> exactly n bytes or an error.
//     BufferReader(buffer) (zero-copy), ReadableFile::open(path) (pread).
// Every failure of the operating system is an Io error carrying its message and code.
// Each object is for one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"

namespace arrow::ipc {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> write(const void* data, int64_t size) = 0;
  virtual Result<void> write(const BufferRef& buffer) {
    return write(buffer->data(), buffer->size());
  }
  // Bytes written so far.
  virtual int64_t position() const = 0;
  // About `size` more bytes are coming (lets memory targets grow once).
  virtual void reserve(int64_t /*size*/) {}
  virtual Result<void> flush() { return {}; }
  // Flushes and releases the target; later writes fail.
  virtual Result<void> close() { return flush(); }
};

class BufferOutputStream final : public OutputStream {
 public:
  BufferOutputStream() = default;
  Result<void> write(const void* data, int64_t size) override;
  int64_t position() const override { return buffer_.size(); }
  void reserve(int64_t size) override { buffer_.reserve(size); }
  // Everything written so far; the stream starts over empty.
  BufferRef finish() { return buffer_.finish(); }

 private:
  MutableBuffer buffer_;
};

class FileOutputStream final : public OutputStream {
 public:
  static constexpr int64_t kBufferSize = 8192;
  // Creates or truncates the file.
  static Result<std::unique_ptr<FileOutputStream>> open(const std::string& path);
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  Result<void> write(const void* data, int64_t size) override;
  int64_t position() const override { return position_; }
  Result<void> flush() override;
  Result<void> close() override;

 private:
  FileOutputStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<void> write_all(const uint8_t* data, int64_t size);

  int fd_;
  std::string path_;
  int64_t position_ = 0;
  int64_t pending_ = 0;
  uint8_t buffer_[kBufferSize];
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Up to `size` bytes; fewer only at the end of the input (empty at the end).
  virtual Result<BufferRef> read(int64_t size) = 0;
  // Bytes left when known (bounds allocations driven by untrusted lengths); -1 when unknown.
  virtual int64_t remaining() const { return -1; }
};

class BufferInputStream final : public InputStream {
 public:
  explicit BufferInputStream(BufferRef buffer) : buffer_(std::move(buffer)) {}
  Result<BufferRef> read(int64_t size) override;
  int64_t remaining() const override { return buffer_->size() - position_; }

 private:
  BufferRef buffer_;
  int64_t position_ = 0;
};

class FileInputStream final : public InputStream {
 public:
  static constexpr int64_t kBufferSize = 65536;
  static Result<std::unique_ptr<FileInputStream>> open(const std::string& path);
  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  Result<BufferRef> read(int64_t size) override;
  int64_t remaining() const override;

 private:
  FileInputStream(int fd, std::string path, int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  // Reads up to `size` bytes at the file position into `out`; returns the count.
  Result<int64_t> read_raw(uint8_t* out, int64_t size);

  int fd_;
  std::string path_;
  int64_t size_;           // -1 for files of unknown size (pipes)
  int64_t consumed_ = 0;   // bytes handed out
  MutableBuffer pending_;  // read ahead, not yet handed out
  int64_t pending_pos_ = 0;
};

class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual int64_t size() const = 0;
  // Exactly `size` bytes at `offset`; an error when the range leaves the file.
  virtual Result<BufferRef> read_at(int64_t offset, int64_t size) = 0;
};

class BufferReader final : public RandomAccessFile {
 public:
  explicit BufferReader(BufferRef buffer) : buffer_(std::move(buffer)) {}
  int64_t size() const override { return buffer_->size(); }
  Result<BufferRef> read_at(int64_t offset, int64_t size) override;

 private:
  BufferRef buffer_;
};

class ReadableFile final : public RandomAccessFile {
 public:
  static Result<std::unique_ptr<ReadableFile>> open(const std::string& path);
  ~ReadableFile() override;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  int64_t size() const override { return size_; }
  Result<BufferRef> read_at(int64_t offset, int64_t size) override;

 private:
  ReadableFile(int fd, std::string path, int64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::string path_;
  int64_t size_;
};

}  // namespace arrow::ipc
