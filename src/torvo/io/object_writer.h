// ObjectWriter: PositionedWriter that writes one object through the object-store client. An
// object smaller than the first buffer (TORVO_INITIAL_UPLOAD_SIZE, 5 MiB by default) is stored
// with one put at shutdown; a larger one goes up as a multipart upload whose parts are sent on
// the I/O pool, at most TORVO_UPLOAD_CONCURRENCY at a time, parts growing by 5 MiB every 100
// parts. Parts that fail with a reset connection are sent again after 2-8 s, at most
// TORVO_CONN_RESET_RETRIES times per writer. One owner at a time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/task_set.h"
#include "torvo/core/error.h"
#include "torvo/io/traits.h"

namespace torvo::io {

class ObjectStore;

// TORVO_INITIAL_UPLOAD_SIZE: 5 MiB by default; outside [5 MiB, 5 GiB] a configuration error.
Result<std::uint64_t> initial_upload_size();
std::uint64_t upload_concurrency();      // TORVO_UPLOAD_CONCURRENCY, 10 by default
std::uint16_t max_conn_reset_retries();  // TORVO_CONN_RESET_RETRIES, 20 by default
// Capacity of the buffer that follows part `part_index`.
std::uint64_t next_part_capacity(std::uint64_t initial_size, std::uint64_t part_index,
                                 bool constant_size);

class ObjectWriter final : public PositionedWriter {
 public:
  static Result<std::unique_ptr<ObjectWriter>> create(const ObjectStore& store,
                                                      const ObjectPath& path);
  ~ObjectWriter() override;

  WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) override;
  // Waits until no part upload is under way; sends nothing itself.
  WriteResultOr<void> flush() override;
  WriteResultOr<void> close() override;
  Result<std::uint64_t> tell() override { return position_; }
  Result<WriteResult> shutdown() override;

  // How many times parts were sent again after a reset connection.
  std::uint16_t connection_resets() const { return connection_resets_; }

 private:
  enum class State { kBuffering, kUploadingParts, kStored };
  struct PartFailure {
    ClientError error;
    std::uint64_t index;
    PendingPart pending;  // run again to send the part again, to its own place
  };
  using PartOutcome = base::Result<void, PartFailure>;

  ObjectWriter(std::shared_ptr<ClientStore> store, ObjectPath path, std::uint64_t initial_size,
               bool constant_parts);
  WriteResultOr<void> take_and_start_part();
  void start_part(Bytes bytes, std::uint64_t index);
  void spawn_part(PendingPart pending, std::uint64_t index, std::chrono::milliseconds delay);
  // Handles one finished part task; retries a reset connection.
  WriteResultOr<void> handle_outcome(runtime::JoinResult<PartOutcome> outcome);
  WriteResultOr<void> drive_finished();  // non-blocking
  WriteResultOr<void> wait_one();        // blocks for one task
  WriteResultOr<void> wait_all();
  WriteResultOr<std::size_t> write_impl(std::span<const std::uint8_t> data);
  WriteResultOr<void> close_impl();
  WriteError failed_error() const;

  std::shared_ptr<ClientStore> store_;
  const ObjectPath path_;
  const std::uint64_t initial_size_;
  const bool constant_parts_;
  State state_ = State::kBuffering;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t capacity_;
  std::uint64_t position_ = 0;
  std::uint16_t connection_resets_ = 0;
  std::uint64_t next_part_ = 0;
  std::unique_ptr<MultipartUpload> upload_;
  std::unique_ptr<runtime::TaskSet<PartOutcome>> tasks_;
  std::optional<WriteResult> result_;
  bool failed_ = false;  // an error was answered: the writer takes nothing more
};

}  // namespace torvo::io
