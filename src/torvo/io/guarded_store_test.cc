/*
 * Drives the guard through ObjectStore, with an in-memory store that throws at one named point and
 * a wrapper that throws or gives null. The first test takes twelve throw points, two kinds of
 * exception and two ways of opening, 48 rounds in all; each round seeds a store, opens it, arms
 * the throw, checks the error and the contents, then disarms and repeats the call. The second test
 * takes three wrapper failures over three ways of making a store. The expected messages repeat
 * text built in guarded_store.cc, so the two must change together.
 */
#include "torvo/io/guarded_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvo/io/memory_store.h"
#include "torvo/io/object_store.h"
#include "torvo/io/registry.h"
#include "torvo/io/test_util.h"

namespace torvo::io {
namespace {

using testing::P;

// The store of an opening by location.
Result<std::shared_ptr<ObjectStore>> store_of(
    Result<std::pair<std::shared_ptr<ObjectStore>, ObjectPath>> opened) {
  if (!opened) return fail(std::move(opened).error());
  // Drops the path, so that the result has the type ObjectStore::create gives and the two can
  // share a conditional or a lambda's return.
  return std::move(opened->first);
}

// An in-memory store that throws from the call named in `throw_in`: a std::exception, or an
// object of another type when `std_exception` is false. "read_body", "list_next" and "part"
// throw from the body, the listing or the upload part it handed out.
class ThrowingStore final : public ClientStore {
 public:
  // Open to the tests, which seed and inspect the contents through it without passing maybe_throw.
  std::shared_ptr<InMemoryStore> inner = InMemoryStore::make();
  // Nothing throws while this matches no call name, which is so until a test sets it and again
  // once it is cleared.
  std::string throw_in;
  bool std_exception = true;

  void maybe_throw(const std::string& call) const {
    if (call != throw_in) return;
    if (std_exception) throw std::runtime_error("boom");
    // An int has no what(), so the text must come from the guarding side; the test expects
    // "unknown exception".
    throw 42;
  }
  std::string debug_string() const override { return "Throwing"; }
  ClientResult<PutResult> put_opts(const ObjectPath& path, PutPayload payload,
                                   const PutOptions& options) override {
    // Throws before the inner call, here and in the other methods, so the call that fails has
    // changed nothing in inner.
    maybe_throw("put_opts");
    return inner->put_opts(path, std::move(payload), options);
  }
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(
      const ObjectPath& path, const PutOptions& options) override {
    maybe_throw("put_multipart_opts");
    TRY_ASSIGN(auto upload, inner->put_multipart_opts(path, options));
    struct Upload final : MultipartUpload {
      std::unique_ptr<MultipartUpload> up;
      // Not owned: the store must outlive its uploads and their parts. In the test, client lives
      // to the end of the round.
      const ThrowingStore* store;
      std::string debug_string() const override { return "Upload"; }
      PendingPart put_part(PutPayload payload) override {
        auto part = up->put_part(std::move(payload));
        // Captures the store pointer and not this, so the part does not depend on the Upload still
        // being there. The throw comes when the part is run, after put_part and the guard around
        // it have returned.
        return [part, s = store]() {
          s->maybe_throw("part");
          return part();
        };
      }
      ClientResult<PutResult> complete() override {
        store->maybe_throw("complete");
        return up->complete();
      }
      ClientResult<void> abort() override { return up->abort(); }
    };
    auto out = std::make_unique<Upload>();
    out->up = std::move(upload);
    out->store = this;
    return std::unique_ptr<MultipartUpload>(std::move(out));
  }
  ClientResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& options) override {
    maybe_throw("get_opts");
    TRY_ASSIGN(GetResult got, inner->get_opts(path, options));
    got.read_body = [read = got.read_body, this]() {
      maybe_throw("read_body");
      return read();
    };
    return got;
  }
  ClientResult<ObjectMeta> head(const ObjectPath& path) override {
    maybe_throw("head");
    return inner->head(path);
  }
  ClientResult<void> delete_object(const ObjectPath& path) override {
    maybe_throw("delete_object");
    return inner->delete_object(path);
  }
  MetaStream list(const std::optional<ObjectPath>& prefix) override {
    maybe_throw("list");
    // "list" throws before a stream exists and "list_next" when an item is pulled, so the two
    // reach different fallbacks: the one in listed and the one in guard_stream.
    auto listed = std::make_shared<MetaStream>(inner->list(prefix));
    return MetaStream([listed, this]() {
      maybe_throw("list_next");
      return listed->next();
    });
  }
  ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override {
    maybe_throw("list_with_delimiter");
    return inner->list_with_delimiter(prefix);
  }
  ClientResult<void> copy(const ObjectPath& from, const ObjectPath& to) override {
    maybe_throw("copy");
    return inner->copy(from, to);
  }
  ClientResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override {
    maybe_throw("copy_if_not_exists");
    return inner->copy_if_not_exists(from, to);
  }
};

// A client store the caller brings that throws fails the call that reached it, whichever call
// and whatever it throws, with an IO error carrying the exception's text; what the store holds
// is as before, and the same store serves the call once it stops throwing.
TEST(GuardedClientStoreTest, AThrowingCallerStoreFailsOnlyItsCall) {
  using Call = std::function<Result<void>(const ObjectStore&)>;
  auto put = [](const ObjectStore& s) -> Result<void> {
    TRY(s.put(P("base/y"), Bytes::copy_of("new").span()));
    return {};
  };
  auto read = [](const ObjectStore& s) -> Result<void> {
    TRY_ASSIGN(auto bytes, s.read_one_all(P("base/x")));
    if (bytes.to_string() != "abc") return fail(TorvoError::internal("wrong bytes"));
    return {};
  };
  auto size = [](const ObjectStore& s) -> Result<void> {
    TRY_ASSIGN(auto n, s.size(P("base/x")));
    if (n != 3) return fail(TorvoError::internal("wrong size"));
    return {};
  };
  auto list_dir = [](const ObjectStore& s) -> Result<void> {
    TRY_ASSIGN(auto names, s.list_dir(P("base")));
    if (names.empty()) return fail(TorvoError::internal("nothing listed"));
    return {};
  };
  // Looks for the error among the items, since s.list returns a stream and not a result. The count
  // keeps an empty listing from passing as a success when the call is repeated.
  auto list = [](const ObjectStore& s) -> Result<void> {
    auto stream = s.list(P("base"));
    size_t n = 0;
    while (auto item = stream.next()) {
      if (!*item) return fail(std::move(*item).error());
      ++n;
    }
    if (n == 0) return fail(TorvoError::internal("nothing listed"));
    return {};
  };
  auto copy = [](const ObjectStore& s) { return s.copy(P("base/x"), P("base/z")); };
  auto remove = [](const ObjectStore& s) { return s.delete_object(P("base/w")); };
  // Works on the client store in s.inner, so its errors go through io_error to become the
  // TorvoError the test checks. put_part gives a pending part, and the trailing call runs it.
  auto multipart = [](const ObjectStore& s) -> Result<void> {
    auto upload = s.inner->put_multipart(P("base/m"));
    if (!upload) return fail(io_error(std::move(upload).error()));
    auto sent = (*upload)->put_part(Bytes::copy_of("part"))();
    if (!sent) return fail(io_error(std::move(sent).error()));
    auto done = (*upload)->complete();
    if (!done) return fail(io_error(std::move(done).error()));
    return {};
  };
  struct Case {
    std::string throw_in;
    Call call;
  };
  // Entries that share a call differ in when it throws: "get_opts" fails at the request,
  // "read_body" later, when the bytes are fetched. multipart likewise serves three points in a
  // row.
  const Case cases[] = {
      {"put_opts", put},
      {"get_opts", read},
      {"read_body", read},
      {"head", size},
      {"list_with_delimiter", list_dir},
      {"list", list},
      {"list_next", list},
      {"copy", copy},
      {"delete_object", remove},
      {"put_multipart_opts", multipart},
      {"part", multipart},
      {"complete", multipart},
  };
  auto registry = ObjectStoreRegistry::new_default();
  // false opens through the registry with the client in the parameters, true hands it to
  // ObjectStore::create; both ways have to put the guard on.
  for (bool created : {false, true}) {
    for (const auto& c : cases) {
      for (bool std_exception : {true, false}) {
        SCOPED_TRACE(c.throw_in + (std_exception ? " std" : " other") +
                     (created ? " (created)" : ""));
        // A new client each round, because the repeated call at the end may add base/y or delete
        // base/w.
        auto client = std::make_shared<ThrowingStore>();
        ASSERT_TRUE(client->inner->put(P("base/x"), Bytes::copy_of("abc")).has_value());
        ASSERT_TRUE(client->inner->put(P("base/w"), Bytes::copy_of("old")).has_value());
        ObjectStoreParams params;
        params.object_store =
            std::pair{std::shared_ptr<ClientStore>(client), *Url::parse("memory:///base")};
        auto opened = created ? ObjectStore::create(client, *Url::parse("memory:///base"),
                                                    std::nullopt, nullptr, false, true, 3)
                              : store_of(from_uri_and_params(*registry, "memory:///base", params));
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        const ObjectStore& store = **opened;
        // Set after the opening, so that the throw hits the call under test. The opened store
        // reaches this same client object, so the change takes effect behind the guard.
        client->throw_in = c.throw_in;
        client->std_exception = std_exception;
        auto called = c.call(store);
        ASSERT_FALSE(called.has_value());
        EXPECT_EQ(called.error().kind(), TorvoErrorKind::kIO);
        EXPECT_NE(
            called.error().to_string().find(std::string("The object store threw an exception: ") +
                                            (std_exception ? "boom" : "unknown exception")),
            std::string::npos)
            << called.error().to_string();
        // What the store held before is still there, and nothing was added.
        EXPECT_EQ(client->inner->get(P("base/x"))->bytes()->to_string(), "abc");
        EXPECT_EQ(client->inner->get(P("base/w"))->bytes()->to_string(), "old");
        // Two objects were seeded. A put or copy that went through despite the error would leave
        // base/y or base/z as a third.
        EXPECT_EQ(collect(client->inner->list(std::nullopt))->size(), 2u);
        client->throw_in.clear();
        // Goes through the same opened store, so it also shows that the guard carries no error
        // from one call to the next.
        auto again = c.call(store);
        EXPECT_TRUE(again.has_value()) << again.error().to_string();
      }
    }
  }
}

// Has an answer for each way through wrap_by_caller: the two throws reach its fallback, kNull its
// null check, and kWrap hands store back to be guarded.
class Wrapper final : public ObjectStoreWrapper {
 public:
  enum Answer { kThrowStd, kThrowOther, kNull, kWrap };
  explicit Wrapper(Answer a) : answer(a) {}
  std::shared_ptr<ClientStore> wrap(const std::string&,
                                    std::shared_ptr<ClientStore> store) override {
    if (answer == kThrowStd) throw std::runtime_error("no wrap");
    if (answer == kThrowOther) throw 7;
    if (answer == kNull) return nullptr;
    return store;
  }
  Answer answer;
};

// A wrapper that throws or gives no store fails the opening of the store with an IO error, on
// every way a store is made (from the location's provider, around a store the caller brings in
// the parameters or hands over directly);
// a later opening with a sound wrapper works.
TEST(GuardedClientStoreTest, AFailingWrapperFailsTheOpening) {
  struct Case {
    Wrapper::Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {Wrapper::kThrowStd, "The object store wrapper threw an exception: no wrap"},
      {Wrapper::kThrowOther, "The object store wrapper threw an exception: unknown exception"},
      {Wrapper::kNull, "The object store wrapper gave no store"},
  };
  enum Way { kProvider, kOwnStore, kCreated };
  for (Way way : {kProvider, kOwnStore, kCreated}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error + " way " + std::to_string(static_cast<int>(way)));
      // One registry serves both openings of a round, so a failed one must leave nothing in it
      // that spoils the next.
      auto registry = ObjectStoreRegistry::new_default();
      ObjectStoreParams params;
      // For kProvider the parameters carry no store, and the location's provider makes it.
      if (way == kOwnStore) {
        params.object_store = std::pair{std::shared_ptr<ClientStore>(InMemoryStore::make()),
                                        *Url::parse("memory:///base")};
      }
      // params is captured by reference and its wrapper replaced on each call, so the second
      // opening no longer sees the failing one. kCreated passes the wrapper directly and does not
      // use params.
      auto open = [&](std::shared_ptr<ObjectStoreWrapper> wrapper) {
        params.object_store_wrapper = wrapper;
        if (way == kCreated) {
          return ObjectStore::create(InMemoryStore::make(), *Url::parse("memory:///base"),
                                     std::nullopt, std::move(wrapper), false, true, 3);
        }
        return store_of(from_uri_and_params(*registry, "memory:///base", params));
      };
      auto opened = open(std::make_shared<Wrapper>(c.answer));
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), TorvoErrorKind::kIO);
      EXPECT_NE(opened.error().to_string().find(c.error), std::string::npos)
          << opened.error().to_string();
      auto again = open(std::make_shared<Wrapper>(Wrapper::kWrap));
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      // A put shows that the wrapped and guarded store still forwards calls, beyond the opening
      // having succeeded.
      EXPECT_TRUE((*again)->put(P("base/x"), Bytes::copy_of("abc").span()).has_value());
    }
  }
}

}  // namespace
}  // namespace torvo::io
