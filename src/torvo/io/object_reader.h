// Readers that go through the object-store client instead of a local file.
//
// CloudObjectReader: every ranged read is one ranged get, a whole read one get, the size one head
// request (made once successfully per reader). Failed requests are re-issued at once up to 3
// times; a body that fails to arrive starts a new get up to download_retry_count times.
// SmallReader: for an object known to be small; the first read fetches it whole (concurrent first
// reads share that one fetch) and every later read is served from memory. A failed fetch is kept
// and answered to every later read. Once the fetch has finished, `held` gives the bytes of a range
// at once, without waiting or copying. Both are thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <variant>

#include "platform/runtime/once.h"
#include "torvo/core/error.h"
#include "torvo/io/traits.h"

namespace torvo::io {

class CloudObjectReader final : public RangeReader {
 public:
  CloudObjectReader(std::shared_ptr<ClientStore> store, ObjectPath path, std::uint64_t block_size,
                    std::optional<std::uint64_t> known_size, std::uint64_t download_retry_count);

  std::string debug_string() const override;
  const ObjectPath& path() const override { return path_; }
  std::uint64_t block_size() const override { return block_size_; }
  std::uint64_t io_parallelism() const override { return 64; }
  ClientResult<std::uint64_t> size() override;
  ClientResult<Bytes> read_range(ByteRange range) override;
  ClientResult<Bytes> read_all() override;

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  ClientResult<Bytes> download(std::optional<ByteRange> range) const;

  const std::shared_ptr<ClientStore> store_;
  const ObjectPath path_;
  runtime::OnceCell<std::uint64_t> size_;
  const std::uint64_t block_size_;
  const std::uint64_t download_retry_count_;
};

class SmallReader final : public RangeReader {
 public:
  // `local`: the store is this machine's file system, whose small reads cost less than a
  // hand-off to the I/O pool.
  SmallReader(std::shared_ptr<ClientStore> store, ObjectPath path,
              std::uint64_t download_retry_count, std::uint64_t size, bool local = false);
  // A reader of an object already read whole: `bytes` are all of it, answered from memory.
  static std::shared_ptr<SmallReader> holding(ObjectPath path, Bytes bytes, bool local);

  std::string debug_string() const override;
  std::size_t deep_size_of_children() const override;
  const ObjectPath& path() const override { return inner_->path; }
  std::uint64_t block_size() const override { return 64 * 1024; }
  std::uint64_t io_parallelism() const override { return 1024; }
  ClientResult<std::uint64_t> size() override { return inner_->size; }
  ClientResult<Bytes> read_range(ByteRange range) override;
  ClientResult<Bytes> read_all() override { return wait_for_load(); }
  bool reads_small_ranges_inline() const override { return local_; }
  // Exactly the bytes of `range` when the fetch has finished and holds them all; nullopt while
  // it has not, after it failed, or for a range it does not hold (read_range reports that).
  std::optional<Bytes> held(ByteRange range) const;

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  struct Inner {
    Inner(ObjectPath p, std::uint64_t s, runtime::Lazy<Result<Bytes>> l)
        : path(std::move(p)), size(s), load(std::move(l)) {}
    ObjectPath path;
    std::uint64_t size;
    runtime::Lazy<Result<Bytes>> load;
    // Lock order: leaf; held only to inspect or replace `state`.
    mutable std::mutex mu;
    std::optional<Result<Bytes>> finished;  // guarded by mu
  };
  ClientResult<Bytes> wait_for_load() const;

  std::shared_ptr<Inner> inner_;
  bool local_;
};

}  // namespace torvo::io
