/*
 * Checks the tracing layer from two sides: alone around a target, and in the place the registry
 * gives it in a stack of stores. A fake target that refuses its operations shows which call
 * arrived and that its error came back intact, while an in-memory store shows that real data,
 * listings and uploads pass through. A fake wrapper that returns the store it was given lets the
 * registry tests look at the layer beneath the caller's wrapper and tell when a cached store is
 * shared.
 */
#include "torvo/io/traced_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "torvo/io/guarded_store.h"
#include "torvo/io/memory_store.h"
#include "torvo/io/registry.h"
#include "torvo/io/test_util.h"
#include "torvo/io/tracking_store.h"

namespace torvo::io {
namespace {

using testing::P;

// A store whose every operation records its name and fails with an error naming it.
class RecordingStore final : public ClientStore {
 public:
  // Operation names in order of arrival. Writes take the lock, but tests read this directly, so
  // they must do so after the calls have returned.
  std::vector<std::string> calls;

  std::string debug_string() const override { return "RecordingStore { calls }"; }
  std::string display_string() const override { return "Recording"; }

  ClientResult<PutResult> put_opts(const ObjectPath&, PutPayload, const PutOptions&) override {
    return refuse("put_opts");
  }
  ClientResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath&,
                                                                    const PutOptions&) override {
    return refuse("put_multipart_opts");
  }
  ClientResult<GetResult> get_opts(const ObjectPath&, const GetOptions&) override {
    return refuse("get_opts");
  }
  ClientResult<Bytes> get_range(const ObjectPath&, ByteRange) override {
    return refuse("get_range");
  }
  ClientResult<std::vector<Bytes>> get_ranges(const ObjectPath&,
                                              const std::vector<ByteRange>&) override {
    return refuse("get_ranges");
  }
  ClientResult<ObjectMeta> head(const ObjectPath&) override { return refuse("head"); }
  ClientResult<void> delete_object(const ObjectPath&) override { return refuse("delete_object"); }
  // A stream has no error result of its own, so the refusal is its single item. The name is
  // recorded at the call, before anyone pulls from the stream, and the incoming paths are never
  // read.
  PathStream delete_stream(PathStream) override {
    record("delete_stream");
    return PathStream::from_vector({std::unexpected(error_of("delete_stream"))});
  }
  MetaStream list(const std::optional<ObjectPath>&) override {
    record("list");
    return MetaStream::from_vector({std::unexpected(error_of("list"))});
  }
  MetaStream list_with_offset(const std::optional<ObjectPath>&, const ObjectPath&) override {
    record("list_with_offset");
    return MetaStream::from_vector({std::unexpected(error_of("list_with_offset"))});
  }
  ClientResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>&) override {
    return refuse("list_with_delimiter");
  }
  ClientResult<void> copy(const ObjectPath&, const ObjectPath&) override { return refuse("copy"); }
  ClientResult<void> rename(const ObjectPath&, const ObjectPath&) override {
    return refuse("rename");
  }
  ClientResult<void> copy_if_not_exists(const ObjectPath&, const ObjectPath&) override {
    return refuse("copy_if_not_exists");
  }
  ClientResult<void> rename_if_not_exists(const ObjectPath&, const ObjectPath&) override {
    return refuse("rename_if_not_exists");
  }

  // Static and public so that a test can build the expected error from the operation's name alone
  // and compare texts.
  static ClientError error_of(const std::string& op) {
    return ClientError::generic("Recording", op + " refused");
  }

 private:
  void record(std::string op) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(op));
  }
  // The returned std::unexpected carries no value type, so it converts to a ClientResult of Bytes,
  // ObjectMeta, void or whatever the calling operation declares.
  std::unexpected<ClientError> refuse(const std::string& op) {
    record(op);
    return std::unexpected(error_of(op));
  }
  std::mutex mu_;
};

// The error of any outcome, or a note that there was none.
template <class T>
std::string error_text(const ClientResult<T>& r) {
  return r ? std::string("(success)") : r.error().to_string();
}

TEST(TracedObjectStoreTest, EveryOperationReachesTheSameOperationOfItsTarget) {
  const ObjectPath a = P("a"), b = P("b");
  // Pairs the name expected at the target with a call made on the traced store. The shorthands
  // put, put_multipart and get are expected to arrive as put_opts, put_multipart_opts and
  // get_opts, which is why those names occur twice.
  const std::vector<std::pair<std::string, std::function<std::string(ClientStore&)>>> kCases = {
      {"put_opts", [&](ClientStore& s) { return error_text(s.put(a, Bytes::copy_of("x"))); }},
      {"put_opts",
       [&](ClientStore& s) {
         return error_text(s.put_opts(a, Bytes::copy_of("x"), PutOptions{PutMode::kCreate}));
       }},
      {"put_multipart_opts", [&](ClientStore& s) { return error_text(s.put_multipart(a)); }},
      {"put_multipart_opts",
       [&](ClientStore& s) { return error_text(s.put_multipart_opts(a, PutOptions{})); }},
      {"get_opts", [&](ClientStore& s) { return error_text(s.get(a)); }},
      {"get_opts",
       [&](ClientStore& s) { return error_text(s.get_opts(a, GetOptions{ByteRange{0, 1}})); }},
      {"get_range", [&](ClientStore& s) { return error_text(s.get_range(a, {0, 4})); }},
      {"get_ranges", [&](ClientStore& s) { return error_text(s.get_ranges(a, {{0, 4}})); }},
      {"head", [&](ClientStore& s) { return error_text(s.head(a)); }},
      {"delete_object", [&](ClientStore& s) { return error_text(s.delete_object(a)); }},
      {"delete_stream",
       [&](ClientStore& s) {
         // The refusal shows only when the stream is pulled. Dereferencing next() relies on the
         // fake target's stream holding one item.
         auto stream = s.delete_stream(PathStream::from_vector({ClientResult<ObjectPath>(a)}));
         return error_text(*stream.next());
       }},
      {"list", [&](ClientStore& s) { return error_text(*s.list(a).next()); }},
      {"list_with_offset",
       [&](ClientStore& s) { return error_text(*s.list_with_offset(std::nullopt, a).next()); }},
      {"list_with_delimiter",
       [&](ClientStore& s) { return error_text(s.list_with_delimiter(a)); }},
      {"copy", [&](ClientStore& s) { return error_text(s.copy(a, b)); }},
      {"rename", [&](ClientStore& s) { return error_text(s.rename(a, b)); }},
      {"copy_if_not_exists", [&](ClientStore& s) { return error_text(s.copy_if_not_exists(a, b)); }},
      {"rename_if_not_exists",
       [&](ClientStore& s) { return error_text(s.rename_if_not_exists(a, b)); }},
  };
  for (const auto& [op, call] : kCases) {
    SCOPED_TRACE(op);
    // A fresh target per case starts with an empty call list. Comparing with a one-element list
    // then also rules out extra calls: a head answered through get_opts would record "get_opts"
    // and fail both checks.
    auto target = std::make_shared<RecordingStore>();
    TracedObjectStore traced(target);
    EXPECT_EQ(call(traced), RecordingStore::error_of(op).to_string());
    EXPECT_EQ(target->calls, std::vector<std::string>{op});
  }
}

TEST(TracedObjectStoreTest, ResultsAreTheTargetsAndTextsNameIt) {
  auto memory = InMemoryStore::make();
  TracedObjectStore traced(memory);
  EXPECT_EQ(traced.display_string(), "TracedObjectStore(" + memory->display_string() + ")");
  EXPECT_EQ(traced.debug_string(), "TracedObjectStore { target: " + memory->debug_string() + " }");

  ASSERT_TRUE(traced.put(P("d/x"), Bytes::copy_of("hello")).has_value());
  ASSERT_TRUE(traced.put(P("d/y"), Bytes::copy_of("world!")).has_value());
  // The range's end is exclusive: {1, 4} takes bytes 1, 2 and 3 of "hello", giving "ell".
  EXPECT_EQ(traced.get_range(P("d/x"), {1, 4})->to_string(), "ell");
  EXPECT_EQ(traced.head(P("d/y"))->size, memory->head(P("d/y"))->size);
  EXPECT_EQ(traced.get(P("d/y"))->bytes()->to_string(), "world!");
  // Listed before the copy below adds d/z, so just d/x and d/y are found.
  auto listed = collect(traced.list(P("d")));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  ASSERT_TRUE(traced.copy_if_not_exists(P("d/x"), P("d/z")).has_value());
  // The first copy created d/z, so this one must fail. The same copy made directly on the memory
  // store fails for the same reason and supplies the error text to compare with.
  auto again = traced.copy_if_not_exists(P("d/x"), P("d/z"));
  auto direct = memory->copy_if_not_exists(P("d/x"), P("d/z"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), direct.error().to_string());
  EXPECT_EQ(traced.get_range(P("nope"), {0, 1}).error().to_string(),
            memory->get_range(P("nope"), {0, 1}).error().to_string());
}

TEST(TracedObjectStoreTest, UploadsCountTheBytesHandedToTheirParts) {
  auto memory = InMemoryStore::make();
  TracedObjectStore traced(memory);
  auto upload = traced.put_multipart(P("big"));
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  // The upload comes back as its base type, so the cast both proves that it was wrapped and gives
  // access to write_size(). The pointer is borrowed and stays valid while `upload` owns the
  // object, including after complete().
  auto* counted = dynamic_cast<TracedMultipartUpload*>(upload->get());
  ASSERT_NE(counted, nullptr);
  std::vector<PendingPart> parts;
  parts.push_back((*upload)->put_part(Bytes::copy_of("abcde")));
  // An empty payload is still a part: it adds 0 to the count and no bytes to the object.
  parts.push_back((*upload)->put_part(PutPayload()));
  PutPayload two;
  // The length of a payload is the sum over its chunks, here 3 + 4 = 7, so the total becomes 5 + 0
  // + 7 = 12.
  two.chunks = {Bytes::copy_of("fgh"), Bytes::copy_of("ijkl")};
  parts.push_back((*upload)->put_part(std::move(two)));
  // Counted when handed over, before any part was sent.
  EXPECT_EQ(counted->write_size(), 12u);
  EXPECT_NE(counted->debug_string().find("write_size: 12 }"), std::string::npos)
      << counted->debug_string();
  // Calling a PendingPart performs it. The parts have to succeed before complete(), and the count
  // must not grow a second time when they run.
  for (auto& part : parts) ASSERT_TRUE(part().has_value());
  ASSERT_TRUE((*upload)->complete().has_value());
  EXPECT_EQ(counted->write_size(), 12u);
  EXPECT_EQ(memory->get(P("big"))->bytes()->to_string(), "abcdefghijkl");

  // A multipart put the target refuses yields its error and no upload.
  auto recording = std::make_shared<RecordingStore>();
  // The temporary store is gone after this statement, which does no harm because the result holds
  // an error and no upload.
  auto refused = TracedObjectStore(recording).put_multipart(P("big"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            RecordingStore::error_of("put_multipart_opts").to_string());
}

// Returns the store unchanged and remembers what it was handed, so a test can inspect the layer
// just below the wrapper. A further wrap() call overwrites both fields, leaving the latest values.
class RecordingWrapper final : public ObjectStoreWrapper {
 public:
  std::shared_ptr<ClientStore> wrap(const std::string& store_prefix,
                                    std::shared_ptr<ClientStore> store) override {
    prefix = store_prefix;
    given = store;
    return store;
  }
  std::string prefix;
  std::shared_ptr<ClientStore> given;
};

// The wrapper is part of what a cached store is kept for: the same wrapper object shares the
// store, another one, however alike, gets a store of its own.
TEST(TracedObjectStoreTest, AnotherWrapperObjectGetsAStoreOfItsOwn) {
  auto registry = ObjectStoreRegistry::new_default();
  ObjectStoreParams params;
  params.object_store_wrapper = std::make_shared<RecordingWrapper>();
  auto first = from_uri_and_params(*registry, "memory:///t", params);
  // The path differs from the first call but the wrapper object is the same, so the cached store
  // is reused: /t misses, /u hits, and /t with the other wrapper misses again, giving 1 hit and 2
  // misses.
  auto same = from_uri_and_params(*registry, "memory:///u", params);
  ObjectStoreParams other = params;
  other.object_store_wrapper = std::make_shared<RecordingWrapper>();
  auto another = from_uri_and_params(*registry, "memory:///t", other);
  ASSERT_TRUE(first.has_value() && same.has_value() && another.has_value());
  EXPECT_EQ(first->first, same->first);
  EXPECT_NE(first->first, another->first);
  EXPECT_EQ(registry->cache_hits(), 1u);
  EXPECT_EQ(registry->cache_misses(), 2u);
}

TEST(TracedObjectStoreTest, RegistryStoresTraceInnermost) {
  auto registry = ObjectStoreRegistry::new_default();
  auto wrapper = std::make_shared<RecordingWrapper>();
  ObjectStoreParams params;
  params.object_store_wrapper = wrapper;
  auto opened = from_uri_and_params(*registry, "memory:///t", params);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // Statistics outermost, then the guard around the caller's wrapper, then tracing around the
  // provider's store.
  auto* tracking = dynamic_cast<IoTrackingStore*>(opened->first->inner.get());
  ASSERT_NE(tracking, nullptr);
  auto* guard = dynamic_cast<GuardedClientStore*>(tracking->target().get());
  ASSERT_NE(guard, nullptr);
  // Holds because the wrapper returned the very store it was given. A wrapper that built a new
  // store would sit between the guard and that one.
  EXPECT_EQ(guard->target(), wrapper->given);
  EXPECT_EQ(wrapper->prefix, "memory");
  auto* traced = dynamic_cast<TracedObjectStore*>(wrapper->given.get());
  ASSERT_NE(traced, nullptr);
  // The layer directly under the tracing is the provider's own store, which makes tracing the
  // innermost wrapper.
  EXPECT_NE(dynamic_cast<InMemoryStore*>(traced->target().get()), nullptr);
  // Sends a write and a read through the whole stack, showing that the layers work together as
  // well as being in the right order.
  ASSERT_TRUE(opened->first->put(P("t/x"), Bytes::copy_of("abc").span()).has_value());
  EXPECT_EQ(opened->first->read_one_all(P("t/x"))->to_string(), "abc");

  // A client store the caller brings is called behind the guard; it, and the plain constructors,
  // get no tracing.
  ObjectStoreParams explicit_store;
  auto client = InMemoryStore::make();
  explicit_store.object_store =
      std::pair{std::shared_ptr<ClientStore>(client), *Url::parse("memory:///base")};
  auto given = from_uri_and_params(*registry, "memory:///base", explicit_store);
  ASSERT_TRUE(given.has_value());
  auto* outer = dynamic_cast<IoTrackingStore*>(given->first->inner.get());
  ASSERT_NE(outer, nullptr);
  auto* guarded = dynamic_cast<GuardedClientStore*>(outer->target().get());
  ASSERT_NE(guarded, nullptr);
  // The guard holds the caller's client itself, so no tracing layer was slipped in between.
  EXPECT_EQ(guarded->target(), client);
  // A store made by the plain constructor has something other than a tracing layer at its top, so
  // the cast yields null.
  EXPECT_EQ(dynamic_cast<TracedObjectStore*>(ObjectStore::memory()->inner.get()), nullptr);
}

}  // namespace
}  // namespace torvo::io
