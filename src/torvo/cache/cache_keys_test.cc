/*
 * Pins the exact text that the key kinds render, then uses such keys through real cache handles.
 * The kinds tried on a cache are small local structs that inherit the text from a key kind and add
 * a value type, which together satisfy CacheKey. The handle tests write through a prefixed or weak
 * handle and read back through the root with the full text spelled out, so they also fix how
 * prefix and key are joined. The last test shows that the value type is part of an entry's
 * identity.
 */
#include "torvo/cache/cache_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "torvo/cache/test_values.h"
#include "torvo/cache/torvo_cache.h"

namespace torvo {
namespace {

using testing::Blob;
using testing::Label;

TEST(CacheKeysTest, KeyTexts) {
  const struct {
    // Owned strings, because the key objects in the table are temporaries that die once the table
    // is built, and a view into one of them would dangle.
    std::string text;
    std::string expected;
  } kCases[] = {
      {ManifestKey{12, std::nullopt}.key_text(), "manifest/12"},
      {ManifestKey{12, "etag-x"}.key_text(), "manifest/12/etag-x"},
      {TransactionKey{12}.key_text(), "txn/12"},
      {RowIdSequenceKey{18446744073709551615u}.key_text(), "row_id_sequence/18446744073709551615"},
      {LegacyMetadataKey{"data/a.torvo"}.key_text(), "data/a.torvo"},
      {LegacyPageTableKey{"data/a.torvo"}.key_text(), "data/a.torvo"},
      {LegacyPageStatisticsKey{"data/a.torvo"}.key_text(), "data/a.torvo/stats"},
      {LegacyPageStatisticsKey{""}.key_text(), "stats"},  // a segment appended to no path
      {PageStatesKey{7}.key_text(), "7"},
      {FileMetadataKey{}.key_text(), ""},
      {BitmapValueKey{"-1.5"}.key_text(), "-1.5"},
      {PostingsKey{17}.key_text(), "postings-17"},
      {PositionsKey{17}.key_text(), "positions-17"},
      {PostingsKey{0}.key_text(), "postings-0"},
      {PostingsKey{4294967295u}.key_text(), "postings-4294967295"},
      {PositionsKey{0}.key_text(), "positions-0"},
      {PositionsKey{4294967295u}.key_text(), "positions-4294967295"},
      {DeletionFileKey{4, 9, 2, DeletionFileKind::kBitmap}.key_text(), "deletion/4/9/2/bin"},
      {DeletionFileKey{4, 9, 2, DeletionFileKind::kArrow}.key_text(), "deletion/4/9/2/arrow"},
      {RowIdIndexKey{3}.key_text(), "row_id_index/3"},
      {RowAddrMaskKey{0}.key_text(), "row_addr_mask/0"},
      {FragReuseIndexKey{"uuid-1"}.key_text(), "frag_reuse/uuid-1"},
      {ScalarIndexTypeKey{"idx"}.key_text(), "type/idx"},
      {IndexObjectKey{"idx", "0e9a0b1c-2d3e-4f50-8a6b-7c8d9e0f1a2b"}.key_text(),
       "idx-0e9a0b1c-2d3e-4f50-8a6b-7c8d9e0f1a2b"},
      {IndexObjectKey{"idx", std::nullopt}.key_text(), "idx"},
      {IvfPartitionKey{5}.key_text(), "ivf-5"},
      {BTreePageKey{0}.key_text(), "page-0"},
      {BTreePageKey{4294967295u}.key_text(), "page-4294967295"},
      {NGramPostingListKey{42}.key_text(), "posting-list-42"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every row that differs.
  for (const auto& c : kCases) EXPECT_EQ(c.text, c.expected);
}

// Key kinds as the value-owning packages bind them, with stand-in values.
struct TestManifestKey : ManifestKey {
  using Value = Label;
};
// Deriving keeps the struct an aggregate, so a key is written with two pairs of braces: in
// TestPostingsKey{{17}} the inner pair initialises the PostingsKey base.
struct TestPostingsKey : PostingsKey {
  using Value = Blob;
};
struct TestMetadataKey : LegacyMetadataKey {
  using Value = Label;
};
// Its value type differs from that of TestMetadataKey on purpose: the two render the same text for
// the same path, and only the type separates them.
struct TestPageTableKey : LegacyPageTableKey {
  using Value = Blob;
};
static_assert(CacheKey<TestManifestKey>);
static_assert(!CacheKey<ManifestKey>);  // not usable until its value type is declared

TEST(CacheKeysTest, KeysUnderDerivedHandles) {
  const TorvoCache root = TorvoCache::with_capacity(1 << 20);
  // The derived handle's prefix is "D/", since with_key_prefix ends it with a slash.
  const TorvoCache dataset = root.with_key_prefix("D");
  dataset.insert_keyed(TestManifestKey{{12, std::nullopt}},
                       std::make_shared<const Label>(Label{"m"}));
  // Joining prefix and key adds a slash of its own, so "D/" and "manifest/12" meet with two. The
  // root has an empty prefix and looks the text up unchanged.
  EXPECT_NE(root.get<Label>("D//manifest/12"), nullptr);

  // Prefixes accumulate: "X/" first, then "X/part-3/". The middle handle is a temporary, which is
  // fine because the store is shared by the handles.
  const TorvoCache partition = root.with_key_prefix("X").with_key_prefix("part-3");
  const WeakTorvoCache weak = WeakTorvoCache::from_cache(partition);
  // Nothing is stored under this key yet, so the loader runs. The weak handle can still reach the
  // store because root and partition hold it.
  auto list = weak.get_or_insert_keyed(TestPostingsKey{{17}}, [] { return Result<Blob>(Blob(4)); });
  ASSERT_TRUE(list.has_value());
  // Compares shared pointers, so it proves that both handles reach the very same Blob and not
  // merely an equal one.
  EXPECT_EQ(root.get<Blob>("X/part-3//postings-17"), *list);
  EXPECT_EQ(weak.get_keyed(TestPostingsKey{{17}}), *list);
}

TEST(CacheKeysTest, SameTextUnderTwoKindsIsTwoEntries) {
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  cache.insert_keyed(TestMetadataKey{{"data/a.torvo"}}, std::make_shared<const Label>());
  cache.insert_keyed(TestPageTableKey{{"data/a.torvo"}}, std::make_shared<const Blob>(1));
  // If the text alone identified an entry, the second insert would have replaced the first and the
  // count would be 1.
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_NE(cache.get_keyed(TestMetadataKey{{"data/a.torvo"}}), nullptr);
  EXPECT_NE(cache.get_keyed(TestPageTableKey{{"data/a.torvo"}}), nullptr);
}

}  // namespace
}  // namespace torvo
