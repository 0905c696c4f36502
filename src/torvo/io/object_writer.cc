#include "torvo/io/object_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/base/ascii.h"
#include "platform/base/thread_random.h"
#include "platform/runtime/fork.h"
#include "torvo/io/io_runtime.h"
#include "torvo/io/object_store.h"
#include "torvo/io/settings.h"

namespace torvo::io {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinUpload = 5 * kMiB;
constexpr std::uint64_t kMaxUpload = 5 * 1024 * kMiB;

WriteError client_write_error(const ClientError& e) {
  return WriteError{e.kind == ClientError::Kind::kNotFound ? WriteError::Kind::kNotFound
                                                           : WriteError::Kind::kOther,
                    e.to_string()};
}

bool is_connection_reset(const ClientError& e) {
  if (e.kind != ClientError::Kind::kGeneric) return false;
  const std::string lower = base::ascii_lowercase(e.source);
  return lower.find("connection reset by peer") != std::string::npos;
}

}  // namespace

Result<std::uint64_t> initial_upload_size() {
  // An accepted value is kept for the process; a rejected one is read again at the next use.
  static std::mutex mu;
  static std::optional<std::uint64_t> cached;
  // A child forked while another thread set it reads it again.
  static runtime::ForkRenewal renewal([] {
    if (!runtime::free_at_fork(mu)) cached.reset();
  });
  std::lock_guard lock(mu);
  if (cached) return *cached;
  std::uint64_t value = kMinUpload;
  if (auto text = env_var("TORVO_INITIAL_UPLOAD_SIZE")) {
    if (auto v = parse_unsigned(*text)) {
      if (*v < kMinUpload)
        return fail(TorvoError::invalid_input("TORVO_INITIAL_UPLOAD_SIZE must be at least 5MB"));
      if (*v > kMaxUpload)
        return fail(TorvoError::invalid_input("TORVO_INITIAL_UPLOAD_SIZE must be at most 5GB"));
      value = *v;
    }
  }
  cached = value;
  return value;
}

std::uint64_t upload_concurrency() {
  static const std::uint64_t value = [] {
    auto text = env_var("TORVO_UPLOAD_CONCURRENCY");
    auto v = text ? parse_unsigned(*text) : std::nullopt;
    // No slot at all would stall every writer; one part at a time is the least that works.
    return std::max<std::uint64_t>(1, v.value_or(10));
  }();
  return value;
}

std::uint16_t max_conn_reset_retries() {
  static const std::uint16_t value = [] {
    auto text = env_var("TORVO_CONN_RESET_RETRIES");
    auto v = text ? parse_unsigned(*text) : std::nullopt;
    return static_cast<std::uint16_t>(v && *v <= 65535 ? *v : 20);
  }();
  return value;
}

std::uint64_t next_part_capacity(std::uint64_t initial_size, std::uint64_t part_index,
                                 bool constant_size) {
  if (constant_size) return initial_size;
  return std::max(initial_size, (part_index / 100 + 1) * kMinUpload);
}

ObjectWriter::ObjectWriter(std::shared_ptr<ClientStore> store, ObjectPath path,
                           std::uint64_t initial_size, bool constant_parts)
    : store_(std::move(store)),
      path_(std::move(path)),
      initial_size_(initial_size),
      constant_parts_(constant_parts),
      capacity_(initial_size) {}

Result<std::unique_ptr<ObjectWriter>> ObjectWriter::create(const ObjectStore& store,
                                                           const ObjectPath& path) {
  TRY_ASSIGN(std::uint64_t initial, initial_upload_size());
  return std::unique_ptr<ObjectWriter>(
      new ObjectWriter(store.inner, path, initial, store.use_constant_size_upload_parts));
}

ObjectWriter::~ObjectWriter() {
  if (state_ != State::kUploadingParts) return;
  tasks_.reset();  // cancels parts not started, waits for running ones
  // The upload is abandoned: abort it in the background, ignoring the outcome.
  std::shared_ptr<MultipartUpload> upload(std::move(upload_));
  io_pool().spawn_detached([upload] { (void)upload->abort(); });
}

void ObjectWriter::start_part(Bytes bytes, std::uint64_t index) {
  // The call fixes the part's place in the object; the pending part holds the bytes.
  spawn_part(upload_->put_part(PutPayload(std::move(bytes))), index, std::chrono::milliseconds(0));
}

void ObjectWriter::spawn_part(PendingPart pending, std::uint64_t index,
                              std::chrono::milliseconds delay) {
  tasks_->spawn([pending = std::move(pending), index, delay]() mutable -> PartOutcome {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto r = pending();
    if (!r) return std::unexpected(PartFailure{std::move(r).error(), index, std::move(pending)});
    return {};
  });
}

WriteResultOr<void> ObjectWriter::take_and_start_part() {
  const std::uint64_t index = next_part_++;
  Bytes part = Bytes::from_vector(std::move(buffer_));
  capacity_ = next_part_capacity(initial_size_, index, constant_parts_);
  buffer_ = std::vector<std::uint8_t>();
  buffer_.reserve(capacity_);
  start_part(std::move(part), index);
  return {};
}

WriteResultOr<void> ObjectWriter::handle_outcome(runtime::JoinResult<PartOutcome> outcome) {
  if (!outcome) return std::unexpected(WriteError::other(outcome.error().to_string()));
  if (outcome->has_value()) return {};
  PartFailure failure = std::move(*outcome).error();
  if (!is_connection_reset(failure.error))
    return std::unexpected(client_write_error(failure.error));
  const std::uint16_t limit = max_conn_reset_retries();
  if (connection_resets_ >= limit) {
    // A write error keeps no source of its own, so the reset's text follows the message.
    return std::unexpected(WriteError{
        WriteError::Kind::kConnectionReset,
        fmt::format("Hit max retries ({}) for connection reset: {}", limit, failure.error.source)});
  }
  ++connection_resets_;
  const auto delay =
      std::chrono::milliseconds(2000 + static_cast<std::int64_t>(base::thread_random()() % 6000));
  // The failed part is sent again by its own pending upload: asking the upload for a new part
  // would give the bytes the next place in the object and leave their own place empty.
  spawn_part(std::move(failure.pending), failure.index, delay);
  return {};
}

WriteResultOr<void> ObjectWriter::drive_finished() {
  if (!tasks_) return {};
  while (auto done = tasks_->try_join_next()) TRY(handle_outcome(std::move(done->second)));
  return {};
}

WriteResultOr<void> ObjectWriter::wait_one() {
  auto done = tasks_->join_next();
  if (!done) return {};
  return handle_outcome(std::move(*done));
}

WriteResultOr<void> ObjectWriter::wait_all() {
  while (tasks_ && !tasks_->empty()) TRY(wait_one());
  return {};
}

WriteResultOr<std::size_t> ObjectWriter::write_impl(std::span<const std::uint8_t> data) {
  if (state_ == State::kStored)
    return std::unexpected(WriteError::other(
        fmt::format("cannot write to object writer for {} after shutdown", path_.as_str())));
  if (data.empty()) return 0;
  TRY(drive_finished());
  if (buffer_.size() >= capacity_) {
    // The buffer is full: it becomes a part as soon as there is room for one more upload.
    if (state_ == State::kBuffering) {
      auto upload = store_->put_multipart(path_);
      if (!upload) return std::unexpected(WriteError::other(upload.error().to_string()));
      upload_ = std::move(*upload);
      tasks_ = std::make_unique<runtime::TaskSet<PartOutcome>>(io_pool());
      state_ = State::kUploadingParts;
    }
    while (tasks_->size() >= upload_concurrency()) TRY(wait_one());
    TRY(take_and_start_part());
  }
  const std::size_t n = std::min<std::size_t>(data.size(), capacity_ - buffer_.size());
  // The buffer grows by doubling up to a part's size: a small object (a manifest, a transaction)
  // never maps a whole part's worth of memory, only to give it back at once.
  if (buffer_.capacity() < buffer_.size() + n) {
    buffer_.reserve(std::min(capacity_, std::max(buffer_.size() + n, 2 * buffer_.capacity())));
  }
  buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  position_ += n;
  return n;
}

WriteResultOr<void> ObjectWriter::flush() {
  if (failed_) return std::unexpected(failed_error());
  auto r = drive_finished();
  if (r) r = wait_all();
  failed_ = !r.has_value();
  return r;
}

WriteResultOr<void> ObjectWriter::close_impl() {
  switch (state_) {
    case State::kStored:
      return {};
    case State::kBuffering: {
      // The upload starts only when a write finds the buffer full, so an object of exactly one
      // part's size is stored by one put as well: the same bytes, and no upload to complete.
      Bytes all = Bytes::from_vector(std::move(buffer_));
      buffer_ = {};
      auto put = store_->put(path_, PutPayload(std::move(all)));
      if (!put) return std::unexpected(WriteError::other(put.error().to_string()));
      result_ = WriteResult{position_, put->e_tag};
      state_ = State::kStored;
      return {};
    }
    case State::kUploadingParts: {
      TRY(drive_finished());
      if (!buffer_.empty()) {
        while (tasks_->size() >= upload_concurrency()) TRY(wait_one());
        Bytes last = Bytes::from_vector(std::move(buffer_));
        buffer_ = {};
        capacity_ = 0;
        start_part(std::move(last), next_part_);
      }
      TRY(wait_all());
      tasks_.reset();
      auto done = upload_->complete();
      if (!done) return std::unexpected(WriteError::other(done.error().to_string()));
      result_ = WriteResult{position_, done->e_tag};
      upload_.reset();
      state_ = State::kStored;
      return {};
    }
  }
  return {};
}

WriteError ObjectWriter::failed_error() const {
  return WriteError::other(
      fmt::format("object writer for {} failed earlier and takes no more calls", path_.as_str()));
}

WriteResultOr<std::size_t> ObjectWriter::write(std::span<const std::uint8_t> data) {
  if (failed_) return std::unexpected(failed_error());
  auto r = write_impl(data);
  failed_ = !r.has_value();
  return r;
}

WriteResultOr<void> ObjectWriter::close() {
  if (failed_) return std::unexpected(failed_error());
  auto r = close_impl();
  failed_ = !r.has_value();
  return r;
}

Result<WriteResult> ObjectWriter::shutdown() {
  auto r = close();
  if (!r) {
    return fail(TorvoError::io(fmt::format("failed to shutdown object writer for {}: {}",
                                           path_.as_str(), r.error().message)));
  }
  return *result_;
}

}  // namespace torvo::io
