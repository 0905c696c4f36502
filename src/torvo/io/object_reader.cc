/*
 * Reads one stored object through a ClientStore in two ways. CloudObjectReader goes to the store
 * for each read, retries failed requests and failed bodies separately, and remembers just the
 * size. SmallReader loads the whole object once through a CloudObjectReader and then cuts ranges
 * out of the held bytes. The outcome of that load, good or bad, is kept in the shared Inner under
 * its mutex, so later reads get the same bytes or a copy of the same error.
 */
#include "torvo/io/object_reader.h"

#include <fmt/format.h>

#include "torvo/io/object_store.h"

namespace torvo::io {
namespace {

// Issues `request` until it succeeds or has failed 4 times in a row.
template <class F>
auto request_with_retries(F&& request) -> std::invoke_result_t<F&> {
  auto result = request();
  // Retries follow at once and do not tell errors apart, so a missing object is also asked for
  // four times. The caller gets the last result.
  for (int retry = 0; retry < 3 && !result.has_value(); ++retry) result = request();
  return result;
}

}  // namespace

CloudObjectReader::CloudObjectReader(std::shared_ptr<ClientStore> store, ObjectPath path,
                                     std::uint64_t block_size,
                                     std::optional<std::uint64_t> known_size,
                                     std::uint64_t download_retry_count)
    : store_(std::move(store)),
      path_(std::move(path)),
      block_size_(block_size),
      download_retry_count_(download_retry_count) {
  // A size known up front fills the cell, so size() needs no head request.
  if (known_size) size_.set(*known_size);
}

std::string CloudObjectReader::debug_string() const {
  const std::uint64_t* size = size_.get();
  return fmt::format(
      "CloudObjectReader {{ object_store: {}, path: {}, size: {}, block_size: {}, "
      "download_retry_count: {} }}",
      store_->debug_string(), path_.as_str(),
      size ? fmt::format("OnceCell({})", *size) : "OnceCell(Uninit)", block_size_,
      download_retry_count_);
}

ClientResult<std::uint64_t> CloudObjectReader::size() {
  auto r = size_.get_or_try_init([&]() -> ClientResult<std::uint64_t> {
    // Runs when the cell has no value yet; a failure that outlasts the retries is handed to the
    // caller.
    TRY_ASSIGN(auto meta, request_with_retries([&] { return store_->head(path_); }));
    return meta.size;
  });
  if (!r) return std::unexpected(std::move(r).error());
  return **r;
}

ClientResult<Bytes> CloudObjectReader::download(std::optional<ByteRange> range) const {
  GetOptions options;
  options.range = range;
  // Counts body failures alone. With a budget of 2 there are up to 3 rounds of at most 4 requests
  // each, 12 in all; a round whose requests all fail returns its error without drawing on the
  // budget.
  std::uint64_t budget = download_retry_count_;
  while (true) {
    TRY_ASSIGN(GetResult got,
               request_with_retries([&] { return store_->get_opts(path_, options); }));
    auto body = got.bytes();
    // A store may answer a range with fewer bytes than asked (one that clips at the object's
    // end): that is a short read, never a buffer the reader above would take as whole.
    if (body && range && body->size() != range->length()) {
      // Returned at once, without using the budget: 100 bytes asked and 60 received is an error on
      // the first answer. A whole-object read has no expected length to compare with.
      return std::unexpected(short_read_error("object store", range->length(), body->size()));
    }
    if (body || budget == 0) return body;
    --budget;
  }
}

ClientResult<Bytes> CloudObjectReader::read_range(ByteRange range) { return download(range); }
ClientResult<Bytes> CloudObjectReader::read_all() { return download(std::nullopt); }

SmallReader::SmallReader(std::shared_ptr<ClientStore> store, ObjectPath path,
                         std::uint64_t download_retry_count, std::uint64_t size, bool local)
    : inner_(std::make_shared<Inner>(
          path, size,
          runtime::Lazy<Result<Bytes>>([store, path, download_retry_count]() -> Result<Bytes> {
            // Block size 0 and no known size do no harm here, because read_all uses neither. The
            // closure captures store and path by value, since it may run long after the
            // constructor has returned.
            CloudObjectReader reader(store, path, 0, std::nullopt, download_retry_count);
            auto bytes = reader.read_all();
            if (!bytes) return fail(io_error(std::move(bytes).error()));
            return std::move(*bytes);
          }))),
      local_(local) {}

std::shared_ptr<SmallReader> SmallReader::holding(ObjectPath path, Bytes bytes, bool local) {
  // Taken before `bytes` is moved from.
  const std::uint64_t size = bytes.size();
  // The load is finished before the reader is shared, so its fetch (from no store) never runs.
  auto reader = std::make_shared<SmallReader>(nullptr, std::move(path), 0, size, local);
  reader->inner_->finished = Result<Bytes>(std::move(bytes));
  return reader;
}

std::string SmallReader::debug_string() const {
  std::string state = "Loading";
  // Does not wait for the lock, so printing cannot block. If another thread holds it, the state
  // reads "Loading" even when the load has finished.
  std::unique_lock lock(inner_->mu, std::try_to_lock);
  if (lock.owns_lock() && inner_->finished) {
    state = inner_->finished->has_value()
                ? fmt::format("Finished({} bytes)", (*inner_->finished)->size())
                : fmt::format("Finished({})", inner_->finished->error().to_string());
  }
  return fmt::format(
      "SmallReader {{ inner: SmallReaderInner {{ path: {}, size: {}, state: {} }} }}",
      inner_->path.as_str(), inner_->size, state);
}

std::size_t SmallReader::deep_size_of_children() const {
  std::size_t n = sizeof(Inner);
  // As in debug_string, a busy lock is not waited for; the loaded bytes are then left out of the
  // count, as they are while loading or after a failure.
  std::unique_lock lock(inner_->mu, std::try_to_lock);
  if (lock.owns_lock() && inner_->finished && inner_->finished->has_value())
    n += (*inner_->finished)->size();
  return n;
}

ClientResult<Bytes> SmallReader::wait_for_load() const {
  std::optional<Result<Bytes>> copy;
  {
    std::lock_guard lock(inner_->mu);
    if (inner_->finished) copy = *inner_->finished;
  }
  if (!copy) {
    // Waits without holding the mutex, so held() can answer "not there yet" during a slow load
    // instead of blocking behind it.
    const runtime::JoinResult<Result<Bytes>>& loaded = inner_->load.get();
    Result<Bytes> result =
        loaded ? *loaded : Result<Bytes>(fail(TorvoError::io(box_error(loaded.error()))));
    std::lock_guard lock(inner_->mu);
    // Several waiters can get here after the same load; the first one stores the result and the
    // others leave it alone.
    if (!inner_->finished) inner_->finished = result;
    copy = std::move(result);
  }
  if (copy->has_value()) return **copy;
  // Every reader of a failed load gets its own copy of the error.
  return std::unexpected(to_client_error(TorvoError::cloned(copy->error().to_string())));
}

// Answers from memory or not at all: it neither starts the load nor waits for it, and a failed
// load also gives nothing.
std::optional<Bytes> SmallReader::held(ByteRange range) const {
  std::lock_guard lock(inner_->mu);
  if (!inner_->finished || !inner_->finished->has_value()) return std::nullopt;
  const Bytes& all = **inner_->finished;
  // With 10 bytes held, 4..10 is served, while 4..11 and 10..10 are not, as the start must lie
  // inside the object. The last test keeps the unsigned length below from wrapping.
  if (range.start >= all.size() || range.end > all.size() || range.start > range.end) {
    return std::nullopt;
  }
  return all.slice(range.start, range.end - range.start);
}

ClientResult<Bytes> SmallReader::read_range(ByteRange range) {
  TRY_ASSIGN(Bytes all, wait_for_load());
  const std::uint64_t len = all.size();
  // Same bounds as held(), but a range outside them is an error here. An empty object has no valid
  // start, so even 0..0 is refused.
  if (range.start < len && range.end <= len && range.start <= range.end)
    return all.slice(range.start, range.end - range.start);
  return std::unexpected(
      ClientError::generic("memory", fmt::format("Invalid range {}..{} for object of size {} bytes",
                                                 range.start, range.end, len)));
}

}  // namespace torvo::io
