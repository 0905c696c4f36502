// The object-store client: a store interface of 18 blocking operations over a flat namespace of
// objects addressed by ObjectPath, with a local-file-system and an in-memory implementation
// (local_fs_store.h, memory_store.h) and wrappers (tracking_store.h). Every implementation is
// safe for concurrent use from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/result.h"
#include "torvo/io/bytes.h"
#include "torvo/io/object_path.h"

namespace torvo::io {

// An error of the object-store client. `source` is the text of the underlying failure;
// `errc` keeps an operating-system error's code where there was one, so callers can branch on
// structure rather than text.
struct ClientError {
  enum class Kind {
    kGeneric,         // store label + source
    kNotFound,        // path + source
    kInvalidPath,     // source
    kJoinError,       // a task that ran the work failed
    kNotSupported,    // source
    kAlreadyExists,   // path + source
    kPrecondition,    // path + source
    kNotImplemented,  // nothing
  };
  Kind kind = Kind::kGeneric;
  std::string store;   // kGeneric
  std::string path;    // kNotFound, kAlreadyExists, kPrecondition
  std::string source;  // text of the underlying error
  std::error_code errc;

  static ClientError generic(std::string store, std::string source, std::error_code ec = {}) {
    return {Kind::kGeneric, std::move(store), "", std::move(source), ec};
  }
  static ClientError not_found(
      std::string path, std::string source = "No such object",
      std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory)) {
    return {Kind::kNotFound, "", std::move(path), std::move(source), ec};
  }
  static ClientError already_exists(std::string path, std::string source = "Object exists") {
    return {Kind::kAlreadyExists, "", std::move(path), std::move(source),
            std::make_error_code(std::errc::file_exists)};
  }
  static ClientError invalid_path(std::string source) {
    return {Kind::kInvalidPath, "", "", std::move(source), {}};
  }
  static ClientError join_error(std::string source) {
    return {Kind::kJoinError, "", "", std::move(source), {}};
  }
  static ClientError not_supported(std::string source) {
    return {Kind::kNotSupported, "", "", std::move(source), {}};
  }
  static ClientError precondition(std::string path, std::string source) {
    return {Kind::kPrecondition, "", std::move(path), std::move(source), {}};
  }
  static ClientError not_implemented() { return {Kind::kNotImplemented, "", "", "", {}}; }

  std::string to_string() const;
};

template <class T>
using ClientResult = base::Result<T, ClientError>;

// Label of the local-file-system store in its generic errors.
inline constexpr const char* kLocalStoreLabel = "LocalFileSystem";
inline constexpr const char* kMemoryStoreLabel = "InMemory";

struct ObjectMeta {
  ObjectPath location;
  std::chrono::system_clock::time_point last_modified;
  std::uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t length() const { return end > start ? end - start : 0; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct GetOptions {
  std::optional<ByteRange> range;  // absent: the whole object
  bool head = false;               // metadata only, no body
};

// The answer of a get: the object's metadata, the byte range the body covers, and the body,
// which is received by calling `read_body` (that step can fail on its own, e.g. a dropped
// connection, and may be repeated by starting a new get).
struct GetResult {
  ObjectMeta meta;
  ByteRange range;
  std::function<ClientResult<Bytes>()> read_body;

  ClientResult<Bytes> bytes() const {
    return read_body ? read_body() : ClientResult<Bytes>(Bytes());
  }
};

// A payload of one or more chunks, stored as their concatenation.
struct PutPayload {
  std::vector<Bytes> chunks;
  PutPayload() = default;
  PutPayload(Bytes b) { chunks.push_back(std::move(b)); }  // NOLINT: implicit by design
  std::uint64_t content_length() const {
    std::uint64_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
  Bytes concat() const;
};

enum class PutMode { kOverwrite, kCreate };

struct PutOptions {
  PutMode mode = PutMode::kOverwrite;
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct ListResult {
  std::vector<ObjectPath> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// A pull stream: next() gives the next item, or nullopt at the end. Used by one thread at a
// time.
template <class T>
class Stream {
 public:
  using Next = std::function<std::optional<T>()>;
  Stream() = default;
  explicit Stream(Next next) : next_(std::move(next)) {}
  std::optional<T> next() { return next_ ? next_() : std::nullopt; }
  static Stream from_vector(std::vector<T> items) {
    auto state = std::make_shared<std::pair<std::vector<T>, std::size_t>>(std::move(items), 0);
    return Stream([state]() -> std::optional<T> {
      if (state->second >= state->first.size()) return std::nullopt;
      return std::move(state->first[state->second++]);
    });
  }

 private:
  Next next_;
};

using MetaStream = Stream<ClientResult<ObjectMeta>>;
using PathStream = Stream<ClientResult<ObjectPath>>;

// A part upload, fixed in its place when put_part was called and sent when run. Run again after
// a failure, it sends the same bytes to the same place (a writer retries a part this way).
using PendingPart = std::function<ClientResult<void>()>;

// An upload of one object in parts. One owner at a time; the PendingPart callables it hands
// out may run concurrently on other threads.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual std::string debug_string() const = 0;
  virtual PendingPart put_part(PutPayload payload) = 0;
  virtual ClientResult<PutResult> complete() = 0;
  virtual ClientResult<void> abort() = 0;
};

class ClientStore {
 public:
  virtual ~ClientStore() = default;
  virtual std::string debug_string() const = 0;
  // The short form that names the store; the debug text unless a store says otherwise.
  virtual std::string display_string() const { return debug_string(); }

  // 1-18, in the interface's order.
  ClientResult<PutResult> put(const ObjectPath& path, PutPayload payload) {
    return put_opts(path, std::move(payload), PutOptions{});
  }
  virtual ClientResult<PutResult> put_opts(const ObjectPath& path, PutPayload payload,
                                           const PutOptions& options) = 0;
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) {
    return put_multipart_opts(path, PutOptions{});
  }
  virtual ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const ObjectPath& path, const PutOptions& options) = 0;
  ClientResult<GetResult> get(const ObjectPath& path) { return get_opts(path, GetOptions{}); }
  virtual ClientResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& options) = 0;
  virtual ClientResult<Bytes> get_range(const ObjectPath& path, ByteRange range);
  virtual ClientResult<std::vector<Bytes>> get_ranges(const ObjectPath& path,
                                                      const std::vector<ByteRange>& ranges);
  virtual ClientResult<ObjectMeta> head(const ObjectPath& path);
  virtual ClientResult<void> delete_object(const ObjectPath& path) = 0;
  virtual PathStream delete_stream(PathStream paths);
  virtual MetaStream list(const std::optional<ObjectPath>& prefix) = 0;
  virtual MetaStream list_with_offset(const std::optional<ObjectPath>& prefix,
                                      const ObjectPath& offset);
  virtual ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) = 0;
  virtual ClientResult<void> copy(const ObjectPath& from, const ObjectPath& to) = 0;
  virtual ClientResult<void> rename(const ObjectPath& from, const ObjectPath& to);
  virtual ClientResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) = 0;
  virtual ClientResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to);
};

// The part of `wanted` that an object of `size` bytes holds; a non-empty range that starts at
// or past the end is an error.
ClientResult<ByteRange> resolve_range(const char* store_label, ByteRange wanted,
                                      std::uint64_t size);

// A read that found only `got` of the `expected` bytes before the end of the object.
ClientError short_read_error(const char* store_label, std::uint64_t expected, std::uint64_t got);

// Every object of a stream, collected (stops at the first error).
ClientResult<std::vector<ObjectMeta>> collect(MetaStream stream);

}  // namespace torvo::io
