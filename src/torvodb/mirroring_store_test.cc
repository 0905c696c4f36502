/*
 * Runs the mirroring store over two in-memory stores and inspects each side directly to see which
 * of them a call reached. Pair builds both sides as FlakyStore, whose switch makes writes fail and
 * whose counter shows whether a write arrived at all. Tests share no stores, but steps within one
 * test may build on objects left by earlier steps. The last test uses traced stores instead,
 * because it needs inner stores whose display and debug texts differ.
 */
#include "torvodb/mirroring_store.h"

#include <gtest/gtest.h>

#include "torvo/io/memory_store.h"
#include "torvo/io/test_util.h"
#include "torvo/io/traced_store.h"

namespace torvodb {
namespace {

using torvo::io::Bytes;
using torvo::io::ClientError;
using torvo::io::ClientResult;
using torvo::io::testing::P;

// An in-memory store that can be told to fail its writes, and counts the calls it got.
class FlakyStore final : public torvo::io::testing::ForwardingStore {
 public:
  FlakyStore() : ForwardingStore(torvo::io::InMemoryStore::make()) {}
  // Consulted only by put_opts and copy below; a test may flip it at any time after the store is
  // built.
  bool fail_writes = false;
  int writes = 0;

  ClientResult<torvo::io::PutResult> put_opts(const torvo::io::ObjectPath& p,
                                              torvo::io::PutPayload d,
                                              const torvo::io::PutOptions& o) override {
    // Counted before the refusal, so a count of 0 proves the call never arrived, not merely that
    // it was turned down.
    ++writes;
    if (fail_writes) return std::unexpected(ClientError::generic("Flaky", "write refused"));
    return ForwardingStore::put_opts(p, std::move(d), o);
  }
  ClientResult<void> copy(const torvo::io::ObjectPath& a, const torvo::io::ObjectPath& b) override {
    ++writes;
    if (fail_writes) return std::unexpected(ClientError::generic("Flaky", "write refused"));
    return ForwardingStore::copy(a, b);
  }
  // Asks the inner store directly, past the mirror. Any head error reads as absent, not just
  // not-found.
  bool has(const std::string& path) { return inner_->head(P(path)).has_value(); }
};

Bytes bytes(std::string_view s) { return Bytes::copy_of(s); }

struct Pair {
  // The test keeps its own typed pointers to both sides, so it can set flags and read counters
  // that the mirror's interface does not expose.
  std::shared_ptr<FlakyStore> primary = std::make_shared<FlakyStore>();
  std::shared_ptr<FlakyStore> secondary = std::make_shared<FlakyStore>();
  // Must stay declared after the two pointers: members are initialised in declaration order, and
  // this one copies both.
  MirroringObjectStore store{primary, secondary};
};

TEST(MirroringStoreTest, WritesReachBothStoresExceptTheLatestManifest) {
  struct Case {
    std::string path;
    bool mirrored;
  };
  // Only the second path ends in a segment equal to the reserved name. The third has a longer
  // segment, the fourth uses the name as a directory, and the fifth differs in case.
  const Case cases[] = {{"t/_versions/1.manifest", true},
                        {"t/_latest.manifest", false},
                        {"t/_latest.manifest.tmp", true},
                        {"_latest.manifest/x", true},
                        {"t/_LATEST.manifest", true}};
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.store.put(P(c.path), bytes("x"))) << c.path;
    EXPECT_TRUE(p.primary->has(c.path));
    EXPECT_EQ(p.secondary->has(c.path), c.mirrored) << c.path;
  }
}

TEST(MirroringStoreTest, ASecondaryFailureStopsBeforeThePrimary) {
  Pair p;
  p.secondary->fail_writes = true;
  EXPECT_FALSE(p.store.put(P("a"), bytes("x")));
  EXPECT_EQ(p.primary->writes, 0);
  EXPECT_FALSE(p.primary->has("a"));

  // The reverse case: the secondary accepts the write before the primary refuses it.
  Pair q;
  q.primary->fail_writes = true;
  EXPECT_FALSE(q.store.put(P("a"), bytes("x")));
  EXPECT_TRUE(q.secondary->has("a"));  // nothing is undone
}

TEST(MirroringStoreTest, DeletesAndCopies) {
  Pair p;
  ASSERT_TRUE(p.primary->put(P("only-primary"), bytes("x")));
  EXPECT_TRUE(p.store.delete_object(P("only-primary")));  // the secondary's not-found is fine
  EXPECT_FALSE(p.primary->has("only-primary"));
  auto missing = p.store.delete_object(P("nowhere"));
  // The in-memory store's delete of a missing object succeeds; the primary's answer stands.
  EXPECT_EQ(missing.has_value(), p.primary->delete_object(P("nowhere")).has_value());

  ASSERT_TRUE(p.primary->put(P("src"), bytes("x")));
  auto copied = p.store.copy(P("src"), P("dst"));
  EXPECT_FALSE(copied);  // the secondary lacks the source
  EXPECT_FALSE(p.primary->has("dst"));

  ASSERT_TRUE(p.store.put(P("both"), bytes("1")));
  ASSERT_TRUE(p.store.put(P("target"), bytes("2")));
  // Both stores hold "1" at the source and "2" at the target. The secondary's unconditional copy
  // succeeds first, then the primary refuses because its target exists, so the two targets end up
  // different.
  auto conditional = p.store.copy_if_not_exists(P("both"), P("target"));
  ASSERT_FALSE(conditional);
  EXPECT_EQ(conditional.error().kind, ClientError::Kind::kAlreadyExists);
  // The secondary's target was already overwritten.
  EXPECT_EQ(p.secondary->get(P("target"))->bytes()->to_string(), "1");
  EXPECT_EQ(p.primary->get(P("target"))->bytes()->to_string(), "2");

  // The mirroring store does not override rename, so this checks that the inherited one writes the
  // new name and removes the old one on both sides.
  ASSERT_TRUE(p.store.rename(P("both"), P("moved")));
  EXPECT_TRUE(p.primary->has("moved") && p.secondary->has("moved"));
  EXPECT_FALSE(p.primary->has("both") || p.secondary->has("both"));
}

TEST(MirroringStoreTest, MultipartUploadsWriteBothAndReadsUseThePrimary) {
  Pair p;
  auto upload = p.store.put_multipart(P("big"));
  ASSERT_TRUE(upload);
  // put_part only returns a callable; the trailing call runs it and yields the outcome of the part
  // on both sides.
  ASSERT_TRUE((*upload)->put_part(bytes("ab"))());
  ASSERT_TRUE((*upload)->put_part(bytes("cd"))());
  ASSERT_TRUE((*upload)->complete());
  EXPECT_EQ(p.primary->get(P("big"))->bytes()->to_string(), "abcd");
  EXPECT_EQ(p.secondary->get(P("big"))->bytes()->to_string(), "abcd");

  // For this path the mirror hands back the primary's own upload, so neither the part nor the
  // completion reaches the secondary.
  auto latest = p.store.put_multipart(P("t/_latest.manifest"));
  ASSERT_TRUE(latest);
  ASSERT_TRUE((*latest)->put_part(bytes("m"))());
  ASSERT_TRUE((*latest)->complete());
  EXPECT_FALSE(p.secondary->has("t/_latest.manifest"));

  // Placed on the secondary behind the mirror's back: head must miss it, as reads never fall back
  // to the secondary.
  ASSERT_TRUE(p.secondary->put(P("ghost"), bytes("g")));
  EXPECT_FALSE(p.store.head(P("ghost")));
  EXPECT_TRUE(p.store.to_string().starts_with("MirrowingObjectStore\nprimary:\n"));
}

// Shown as a store (through the store interface, as the engine shows any store), the mirroring
// store gives its own text form, holding each store's own text form rather than its debug form.
TEST(MirroringStoreTest, TextFormHoldsEachStoresOwnTextForm) {
  auto primary = std::make_shared<torvo::io::TracedObjectStore>(torvo::io::InMemoryStore::make());
  auto secondary = std::make_shared<torvo::io::TracedObjectStore>(torvo::io::InMemoryStore::make());
  // A precondition for the checks below: were the two forms equal, a mirror that used the wrong
  // one would still pass.
  ASSERT_NE(primary->display_string(), primary->debug_string());
  std::shared_ptr<torvo::io::ClientStore> store =
      std::make_shared<MirroringObjectStore>(primary, secondary);
  EXPECT_EQ(store->display_string(), "MirrowingObjectStore\nprimary:\n" + primary->display_string() +
                                         "secondary:\n" + secondary->display_string());
  EXPECT_EQ(store->debug_string(), "MirroringObjectStore { primary: " + primary->debug_string() +
                                       ", secondary: " + secondary->debug_string() + " }");
}

}  // namespace
}  // namespace torvodb
