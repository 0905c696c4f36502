/*
 * Sends calls into a client store through base::call_caller, which hands the text of a throw to a
 * fallback that builds the return value. guarded serves calls that return a ClientResult; streams,
 * pending parts and strings have fallbacks of their own, since their types hold an error elsewhere
 * or not at all. What runs after the call that made it (stream items, body reads, upload parts) is
 * wrapped again, because the first guard has ended by then. Errors the store returns rather than
 * throws pass through unchanged.
 */
#include "torvo/io/guarded_store.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/base/caller_code.h"
#include "torvo/io/object_store.h"

namespace torvo::io {
namespace {

constexpr const char* kLabel = "CallerStore";

ClientError store_threw(const std::string& what) {
  // A throw with the text "boom" gives "The object store threw an exception: boom"; the tests look
  // for this wording.
  return ClientError::generic(kLabel, fmt::format("The object store threw an exception: {}", what));
}

// The call must return a ClientResult, as the fallback answers with std::unexpected, which
// converts to it whatever its value type. It runs before guarded returns, so the lambdas passed in
// may capture arguments by reference.
template <class F>
auto guarded(F&& call) -> std::invoke_result_t<F&&> {
  return base::call_caller(std::forward<F>(call), [](const std::string& what) {
    return std::unexpected(store_threw(what));
  });
}

// The stream's items; a throw from it is its last item, an error.
template <class T>
Stream<ClientResult<T>> guard_stream(Stream<ClientResult<T>> stream) {
  struct State {
    Stream<ClientResult<T>> inner;
    bool done = false;
  };
  auto state = std::make_shared<State>(State{std::move(stream)});
  return Stream<ClientResult<T>>([state]() -> std::optional<ClientResult<T>> {
    // After a throw the inner stream is not asked again: the reader gets one error item and then
    // the end. An error item that inner returns does not set done, and reading can go on after it.
    if (state->done) return std::nullopt;
    return base::call_caller(
        [&] { return state->inner.next(); },
        [&](const std::string& what) {
          state->done = true;
          // The error has to be an item in the optional; nullopt here would read as a normal end
          // and hide the failure.
          return std::optional<ClientResult<T>>(std::unexpected(store_threw(what)));
        });
  });
}

class GuardedUpload final : public MultipartUpload {
 public:
  explicit GuardedUpload(std::unique_ptr<MultipartUpload> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override {
    return base::call_caller([&] { return inner_->debug_string(); },
                             [](const std::string&) { return std::string("MultipartUpload"); });
  }
  // Two moments can throw: making the part and running it later. PendingPart has no place for an
  // error until it is run, so a throw while making it yields a part that reports the error then.
  PendingPart put_part(PutPayload payload) override {
    return base::call_caller(
        [&]() -> PendingPart {
          PendingPart part = inner_->put_part(std::move(payload));
          return [part = std::move(part)]() { return guarded([&] { return part(); }); };
        },
        [](const std::string& what) -> PendingPart {
          // Holds a copy of the text, since the part may run long after the fallback has returned.
          return [what]() -> ClientResult<void> { return std::unexpected(store_threw(what)); };
        });
  }
  ClientResult<PutResult> complete() override {
    return guarded([&] { return inner_->complete(); });
  }
  ClientResult<void> abort() override {
    return guarded([&] { return inner_->abort(); });
  }

 private:
  std::unique_ptr<MultipartUpload> inner_;
};

// Runs start at once. If that throws there is no stream to guard, so the error becomes the one
// item of a new stream; throws from later items are left to guard_stream.
template <class F>
MetaStream listed(F&& start) {
  return base::call_caller([&] { return guard_stream(start()); },
                           [](const std::string& what) {
                             return MetaStream::from_vector(
                                 {ClientResult<ObjectMeta>(std::unexpected(store_threw(what)))});
                           });
}

}  // namespace

// inner must not be null, as the methods call through it unchecked; guard_client_store tests for
// that first.
GuardedClientStore::GuardedClientStore(std::shared_ptr<ClientStore> inner)
    : inner_(std::move(inner)) {}

std::string GuardedClientStore::debug_string() const {
  return base::call_caller([&] { return inner_->debug_string(); },
                           [](const std::string&) { return std::string(kLabel); });
}

std::string GuardedClientStore::display_string() const {
  return base::call_caller([&] { return inner_->display_string(); },
                           [](const std::string&) { return std::string(kLabel); });
}

ClientResult<PutResult> GuardedClientStore::put_opts(const ObjectPath& path, PutPayload payload,
                                                     const PutOptions& options) {
  return guarded([&] { return inner_->put_opts(path, std::move(payload), options); });
}

ClientResult<std::unique_ptr<MultipartUpload>> GuardedClientStore::put_multipart_opts(
    const ObjectPath& path, const PutOptions& options) {
  TRY_ASSIGN(auto upload, guarded([&] { return inner_->put_multipart_opts(path, options); }));
  // A null upload stays null, so the receiver can still test for it; inside a GuardedUpload it
  // would look like a real one.
  if (!upload) return std::unique_ptr<MultipartUpload>();
  return std::unique_ptr<MultipartUpload>(std::make_unique<GuardedUpload>(std::move(upload)));
}

ClientResult<GetResult> GuardedClientStore::get_opts(const ObjectPath& path,
                                                     const GetOptions& options) {
  TRY_ASSIGN(GetResult got, guarded([&] { return inner_->get_opts(path, options); }));
  // The body is read after get_opts has returned, so it needs its own guard. An empty read_body
  // stays empty, since a wrapper around it would test as set.
  if (got.read_body) {
    got.read_body = [read = std::move(got.read_body)]() { return guarded([&] { return read(); }); };
  }
  return got;
}

ClientResult<Bytes> GuardedClientStore::get_range(const ObjectPath& path, ByteRange range) {
  return guarded([&] { return inner_->get_range(path, range); });
}

ClientResult<std::vector<Bytes>> GuardedClientStore::get_ranges(
    const ObjectPath& path, const std::vector<ByteRange>& ranges) {
  return guarded([&] { return inner_->get_ranges(path, ranges); });
}

ClientResult<ObjectMeta> GuardedClientStore::head(const ObjectPath& path) {
  return guarded([&] { return inner_->head(path); });
}

ClientResult<void> GuardedClientStore::delete_object(const ObjectPath& path) {
  return guarded([&] { return inner_->delete_object(path); });
}

PathStream GuardedClientStore::delete_stream(PathStream paths) {
  auto given = std::make_shared<PathStream>(std::move(paths));
  return base::call_caller([&] { return guard_stream(inner_->delete_stream(std::move(*given))); },
                           [](const std::string& what) {
                             return PathStream::from_vector(
                                 {ClientResult<ObjectPath>(std::unexpected(store_threw(what)))});
                           });
}

MetaStream GuardedClientStore::list(const std::optional<ObjectPath>& prefix) {
  return listed([&] { return inner_->list(prefix); });
}

MetaStream GuardedClientStore::list_with_offset(const std::optional<ObjectPath>& prefix,
                                                const ObjectPath& offset) {
  return listed([&] { return inner_->list_with_offset(prefix, offset); });
}

ClientResult<ListResult> GuardedClientStore::list_with_delimiter(
    const std::optional<ObjectPath>& prefix) {
  return guarded([&] { return inner_->list_with_delimiter(prefix); });
}

ClientResult<void> GuardedClientStore::copy(const ObjectPath& from, const ObjectPath& to) {
  // The guard undoes nothing: after a throw, both paths are as the inner store left them.
  return guarded([&] { return inner_->copy(from, to); });
}

ClientResult<void> GuardedClientStore::rename(const ObjectPath& from, const ObjectPath& to) {
  return guarded([&] { return inner_->rename(from, to); });
}

ClientResult<void> GuardedClientStore::copy_if_not_exists(const ObjectPath& from,
                                                          const ObjectPath& to) {
  return guarded([&] { return inner_->copy_if_not_exists(from, to); });
}

ClientResult<void> GuardedClientStore::rename_if_not_exists(const ObjectPath& from,
                                                            const ObjectPath& to) {
  return guarded([&] { return inner_->rename_if_not_exists(from, to); });
}

std::shared_ptr<ClientStore> guard_client_store(std::shared_ptr<ClientStore> store) {
  if (!store) return store;
  // A store that is already guarded gets a second layer. The inner layer turns a throw into an
  // error first, so the message is prefixed once.
  return std::make_shared<GuardedClientStore>(std::move(store));
}

Result<std::shared_ptr<ClientStore>> wrap_by_caller(ObjectStoreWrapper& wrapper,
                                                    const std::string& prefix,
                                                    std::shared_ptr<ClientStore> store) {
  auto wrapped = base::call_caller(
      [&]() -> Result<std::shared_ptr<ClientStore>> {
        return wrapper.wrap(prefix, std::move(store));
      },
      [](const std::string& what) -> Result<std::shared_ptr<ClientStore>> {
        return fail(
            TorvoError::io(fmt::format("The object store wrapper threw an exception: {}", what)));
      });
  // The order matters: *wrapped may be read only once the result is known to hold a value, and a
  // null in it has to be caught here, as guard_client_store would pass it on as a success.
  if (!wrapped) return wrapped;
  if (!*wrapped) return fail(TorvoError::io("The object store wrapper gave no store"));
  return guard_client_store(std::move(*wrapped));
}

}  // namespace torvo::io
