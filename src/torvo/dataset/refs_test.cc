/*
 * Checks the names, JSON records, listing and creation of table refs, first on plain strings and
 * then against in-memory stores. The codec tests hand text straight to the parse and to_json
 * methods, while the store tests write raw files under "_refs" and read them back through Tags,
 * Branches or read_tag_contents. For the concurrency checks a counting store is slipped in beneath
 * the table's own store, so the reads that a listing makes pass through its atomic counters. Both
 * listing tests plant their undecodable ref last, because a single one makes the whole listing
 * fail from then on.
 */
#include "torvo/dataset/dataset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/writer.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/dataset_test_util.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/plan_display.h"
#include "torvo/dataset/refs.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/io/test_util.h"
#include "torvo/table/deletion.h"
#include "torvo/table/external_commit.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/memory_manifest_store.h"
#include "torvo/table/row_versions.h"

namespace torvo {
namespace {

// ---- refs ----

TEST(RefsTest, NameRules) {
  // The last name is a two-byte UTF-8 letter: "alphanumeric" is not limited to ASCII, so a
  // byte-wise check of the name would wrongly refuse it.
  for (const char* ok : {"rc2.0", "release-2024_01", "\xc3\xa9"}) {
    EXPECT_TRUE(check_valid_ref(ok).has_value()) << ok;
  }
  // Some names touch two rules and pin which one is reported: ".lock" both begins with a dot and
  // ends with ".lock", and the leading dot wins. "x.lock." ends with a dot, so the ".lock" suffix
  // rule does not apply to it.
  struct Case {
    const char* name;
    const char* message;
  } tag_cases[] = {
      {"", "Ref cannot be empty"},
      {"a/b", "Ref characters must be either alphanumeric"},
      {"a b", "Ref characters must be either alphanumeric"},
      {".x", "Ref cannot begin with a dot"},
      {"x.", "Ref cannot end with a dot"},
      {"x.lock.", "Ref cannot end with a dot"},
      {"x.lock", "Ref cannot end with .lock"},
      {".lock", "Ref cannot begin with a dot"},
      {"a..b", "Ref cannot have two consecutive dots"},
  };
  for (const auto& c : tag_cases)
    EXPECT_TRUE(has_text(check_valid_ref(c.name), c.message)) << c.name;
  // Only the whole name "main" is reserved, so "main/x" passes. A segment of a branch may begin
  // with a dot, as in "a/.b", although a tag may not.
  for (const char* ok : {"feature/x", "main/x", "a/.b"}) {
    EXPECT_TRUE(check_valid_branch(ok).has_value()) << ok;
  }
  // A bad segment is quoted on its own: for "a/b c" the message names 'b c', not the full branch
  // name.
  Case branch_cases[] = {
      {"", "Branch name cannot be empty"},
      {"/x", "cannot start or end with a '/'"},
      {"x/", "cannot start or end with a '/'"},
      {"a//b", "cannot contain consecutive '/'"},
      {"a/../b", "cannot contain '..' or '\\'"},
      {"a\\b", "cannot contain '..' or '\\'"},
      {"a/b c", "Branch segment 'b c' contains invalid characters"},
      {"main", "Branch name cannot be 'main'"},
      {"x.lock", "Branch name cannot end with '.lock'"},
  };
  for (const auto& c : branch_cases) {
    EXPECT_TRUE(has_text(check_valid_branch(c.name), c.message)) << c.name;
  }
  // The slash in a branch name is escaped to %2F, so "a/b" becomes one object directly in the
  // branches directory rather than a nested path. Listing has to undo this escape to give the name
  // back.
  auto root = io::ObjectPath::from_lenient("ds");
  EXPECT_EQ(tag_file_path(root, "gold").as_str(), "ds/_refs/tags/gold.json");
  EXPECT_EQ(branch_file_path(root, "a/b").as_str(), "ds/_refs/branches/a%2Fb.json");
}

// A ref file is JSON, which holds UTF-8 only: a record with other bytes in a text is refused,
// naming it, before the file is written.
TEST(RefsTest, RecordTextsThatAreNotUtf8AreRefusedByName) {
  // The byte 0xff can never occur in UTF-8, and 0xc0 0xaf is an overlong form that decoders must
  // reject. The two records put such bytes in the two kinds of text a branch record holds: a
  // lineage identifier and the parent's name.
  BranchContents lineage;
  lineage.version_mapping = {{1, "id\xff"}};
  BranchContents parent;
  parent.parent_branch = "dev\xc0\xaf";
  struct Case {
    const char* what;
    Result<std::string> written;
    std::string message;
  };
  // The records are serialized while this table is built, and each Result is kept for the loop to
  // inspect. The messages are raw strings, so they expect the bad byte spelled out as the four
  // characters \xff, which keeps the error itself printable.
  const Case cases[] = {
      {"tag branch", TagContents{"b\xff", 1, 2}.to_json(),
       R"(Tag branch name is not valid UTF-8: "b\xff")"},
      {"branch lineage", lineage.to_json(), R"(Branch record text is not valid UTF-8: "id\xff")"},
      {"parent branch", parent.to_json(),
       R"(Branch record text is not valid UTF-8: "dev\xc0\xaf")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must stop the test on failure, since the next lines read the error, which exists only when
    // the Result holds no value.
    ASSERT_FALSE(c.written.has_value());
    EXPECT_EQ(c.written.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(c.written.error().to_string().find(c.message), std::string::npos)
        << c.written.error().to_string();
  }
  // Well-formed text other than ASCII is kept as it is.
  auto text = TagContents{"b\xc3\xa9", 1, 2}.to_json();
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  // Parsing the written text back proves that the accented letter survives both directions, not
  // only that writing succeeded.
  EXPECT_EQ(*TagContents::parse(*text), (TagContents{"b\xc3\xa9", 1, 2}));
}

TEST(RefsTest, TagFileFormsAndBranchRoots) {
  // Pins the exact bytes written: two-space indentation, a fixed key order, and an absent branch
  // written as an explicit null rather than left out.
  TagContents tag{std::nullopt, 12, 980};
  EXPECT_EQ(*tag.to_json(),
            "{\n  \"branch\": null,\n  \"version\": 12,\n  \"manifestSize\": 980\n}");
  EXPECT_EQ(*TagContents::parse(*tag.to_json()), tag);
  // A record may also be an array whose values are taken by position: branch, version, manifest
  // size. In the object form a missing "branch" means none, and an unknown key such as "x" is
  // passed over.
  EXPECT_EQ(*TagContents::parse("[\"b\", 3, 4]"), (TagContents{"b", 3, 4}));
  EXPECT_EQ(*TagContents::parse(" {\"version\": 1, \"manifestSize\": 2, \"x\": 0} "),
            (TagContents{std::nullopt, 1, 2}));
  // Each of these fails differently: too few elements, a missing key, a bare string, a negative
  // number for an unsigned field, and text that ends early. All are reported under the same error
  // kind.
  for (const char* bad : {"[1, 2]", "{\"version\": 1}", "\"x\"",
                          "{\"version\": -1, "
                          "\"manifestSize\": 1}",
                          "{"}) {
    EXPECT_EQ(TagContents::parse(bad).error().kind(), TorvoErrorKind::kArrow) << bad;
  }
  // Refusals name the key and where reading stopped; nothing may repeat or follow.
  struct Refusal {
    // Columns count from 1 and point at the last character taken in. In the first text the second
    // "version" key spans columns 16 to 24, so the repeat is reported at 24, as soon as the key is
    // read. A missing field is known only at the closing brace, hence column 16 for the
    // 16-character text below it.
    const char* text;
    const char* message;
  } refusals[] = {
      {"{\"version\": 1, \"version\": 2, \"manifestSize\": 3}",
       "duplicate field `version` at line 1 column 24"},
      {"{\"branch\": null}", "missing field `version` at line 1 column 16"},
      {"{\"version\": 4}", "missing field `manifestSize` at line 1 column 14"},
      {"{\"version\": 4,\n \"manifestSize\": 1.5}", "at line 2"},
      {"[null, 7, 1024, 5]", "trailing characters"},
      {"{\"version\": 1, \"manifestSize\": 2} x", "trailing characters at line 1 column 35"},
      {"{\"branch\": 3, \"version\": 1, \"manifestSize\": 2}", "expected a string"},
  };
  for (const auto& r : refusals) {
    auto parsed = TagContents::parse(r.text);
    ASSERT_FALSE(parsed.has_value()) << r.text;
    EXPECT_EQ(parsed.error().kind(), TorvoErrorKind::kArrow) << r.text;
    EXPECT_TRUE(has_text(parsed, r.message)) << r.text << ": " << parsed.error().to_string();
  }
  EXPECT_EQ(*TagContents::parse("[null, 7, 1024]"), (TagContents{std::nullopt, 7, 1024}));
  // Object keys are matched by name, so a record whose keys come in another order reads the same.
  EXPECT_EQ(*TagContents::parse("{\"manifestSize\": 9, \"branch\": \"b\", \"version\": 8}"),
            (TagContents{"b", 8, 9}));
  // The root is found by cutting "/tree/a/b" off the end of both the path and the URI, so the two
  // must end with the branch's full name, slashes included.
  BranchLocation on_branch{io::ObjectPath::from_lenient("ds/tree/a/b"), "/x/ds/tree/a/b", "a/b"};
  auto root = on_branch.root_location();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->path.as_str(), "ds");
  EXPECT_EQ(root->uri, "/x/ds");
  // Here the path ends in "tree/a" while the branch is "a/b". The suffix does not match, and the
  // result is an error rather than a guessed root.
  BranchLocation bad{io::ObjectPath::from_lenient("ds/tree/a"), "/x/ds/tree/a/", "a/b"};
  EXPECT_TRUE(has_text(bad.root_location(), "Can not find the root location of branch a/b"));
  // The URI ends with a slash and the path does not. Resolving a branch must join them without
  // doubling that slash, as the expected URI shows.
  BranchLocation main{io::ObjectPath::from_lenient("data/t.torvo"), "s3://b/data/t.torvo/",
                      std::nullopt};
  auto sub = main.resolve("a/b");
  EXPECT_EQ(sub->path.as_str(), "data/t.torvo/tree/a/b");
  EXPECT_EQ(sub->uri, "s3://b/data/t.torvo/tree/a/b");
}

// A tag is read from the table's root, also from a branch; a missing one is named, bytes that
// are no text are a damaged file, and an empty name is refused before any request.
TEST(RefsTest, TagContentsAreReadFromTheRoot) {
  auto store = io::ObjectStore::memory();
  // The location is the branch's directory, but the files below are written under "ds/_refs/tags".
  // They are found only if the reader first steps from "ds/tree/dev" back to "ds".
  const BranchLocation on_branch{io::ObjectPath::from_lenient("ds/tree/dev"),
                                 "memory:///ds/tree/dev", "dev"};
  // An ASSERT inside a lambda returns from the lambda alone, so a failed put is recorded but the
  // test carries on to the reads.
  auto put = [&](const std::string& name, std::string_view bytes) {
    ASSERT_TRUE(store
                    ->put(tag_file_path(io::ObjectPath::from_lenient("ds"), name),
                          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                    .has_value());
  };
  put("gold", R"({"branch": null, "version": 3, "manifestSize": 9})");
  // The two stray bytes make the file invalid as text before it is looked at as JSON, which is why
  // this case expects kCorruptFile and not the kArrow kind that malformed JSON gets.
  put("bad", "[null, 1, \xff\xfe]");
  auto gold = read_tag_contents(*store, on_branch, "gold");
  ASSERT_TRUE(gold.has_value()) << gold.error().to_string();
  EXPECT_EQ(*gold, (TagContents{std::nullopt, 3, 9}));
  struct Refusal {
    std::string name;
    TorvoErrorKind kind;
    std::string text;
  };
  const Refusal refusals[] = {
      {"silver", TorvoErrorKind::kRefNotFound, "tag silver does not exist"},
      {"bad", TorvoErrorKind::kCorruptFile, ""},
      {"", TorvoErrorKind::kInvalidRef, "Ref cannot be empty"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto read = read_tag_contents(*store, on_branch, r.name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), r.kind) << read.error().to_string();
    EXPECT_TRUE(has_text(read, r.text)) << read.error().to_string();
  }
}

TEST(RefsTest, TagFilesAreReadStrictlyWithTheReadersPositions) {
  // When `parsed` is set the text must read to exactly that value and `error` is ignored;
  // otherwise the whole message must equal `error`, position included.
  struct Case {
    std::string text;
    std::optional<TagContents> parsed;
    std::string error;  // the Arrow error's message when the text is refused
  };
  // The version covers the full unsigned 64-bit range: 18446744073709551615 is the largest value
  // and reads exactly. One more no longer fits an integer, is taken as floating point and is
  // refused as the wrong type, just as 3.0 is, even though 3.0 is a whole number.
  const std::vector<Case> cases = {
      {"{\n  \"branch\": \"dev\",\n  \"version\": 3,\n  \"manifestSize\": 9\n}",
       TagContents{"dev", 3, 9}, ""},
      {R"({"manifestSize": 9, "version": 3, "extra": {"a": [1, {"b": null}]}})",
       TagContents{std::nullopt, 3, 9}, ""},
      {R"({"version": 18446744073709551615, "manifestSize": 0})",
       TagContents{std::nullopt, 18446744073709551615ULL, 0}, ""},
      {R"(["d\u00e9v\ud83d\ude00", 1, 2])", TagContents{"d\u00e9v\U0001F600", 1, 2}, ""},
      {"\t[null, 1, 2]\r\n", TagContents{std::nullopt, 1, 2}, ""},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {" \n ", std::nullopt, "EOF while parsing a value at line 2 column 1"},
      {R"({"version": 1, "manifestSize": 2, "version": 1})", std::nullopt,
       "duplicate field `version` at line 1 column 43"},
      {R"({"manifestSize": 2})", std::nullopt, "missing field `version` at line 1 column 19"},
      {R"({"version": 2})", std::nullopt, "missing field `manifestSize` at line 1 column 14"},
      {R"(["b", 3])", std::nullopt,
       "invalid length 2, expected struct TagContents with 3 elements at line 1 column 8"},
      {R"(["b", 3, 4, 5])", std::nullopt, "trailing characters at line 1 column 12"},
      {R"({"version": 3.0, "manifestSize": 1})", std::nullopt,
       "invalid type: floating point `3`, expected u64 at line 1 column 15"},
      {R"({"version": -1, "manifestSize": 1})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"version": 18446744073709551616, "manifestSize": 1})", std::nullopt,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 32"},
      {R"({"version": 1, "manifestSize": 2} x)", std::nullopt,
       "trailing characters at line 1 column 35"},
      // A member the record does not know is only checked to be JSON, lone surrogates and all;
      // the branch name is text, which half of a surrogate pair cannot become.
      {R"({"version": 1, "manifestSize": 2, "x": "\ud800", "\udc00": ["\udbff\u0041"]})",
       TagContents{std::nullopt, 1, 2}, ""},
      {R"({"branch": "\ud800", "version": 1, "manifestSize": 2})", std::nullopt,
       "unexpected end of hex escape at line 1 column 18"},
      {R"(["\udc00", 1, 2])", std::nullopt,
       "lone leading surrogate in hex escape at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = TagContents::parse(c.text);
    // Dispatching on the optional keeps accepted and refused texts in one table, so neighbouring
    // cases can be compared directly.
    if (c.parsed) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), TorvoErrorKind::kArrow);
      // Compares the bare message for equality, so a changed column or wording fails here, unlike
      // the substring checks used elsewhere.
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

// Counts the reads of ref files under `prefix` in flight; each takes a little while.
class SlowRefReads : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Reads outside `prefix`, such as those of manifests, go straight through: they are neither
  // delayed nor counted, so the figures describe ref files alone.
  io::ClientResult<io::GetResult> get_opts(const io::ObjectPath& p,
                                           const io::GetOptions& o) override {
    if (p.as_str().find(prefix) == std::string::npos) return inner_->get_opts(p, o);
    ++reads;
    int now = ++in_flight;
    int seen = most.load();
    // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so the loop ends
    // once another thread has stored a value at least as high: with now 4 and seen 3, a concurrent
    // store of 5 makes seen 5 and nothing is written.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The pause falls while the read is counted as in flight. Without it, in-memory reads could
    // finish before the next one starts, and `most` could stay at 1 even for a concurrent listing.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto r = inner_->get_opts(p, o);
    --in_flight;
    return r;
  }
  // A plain string read by every get_opts call without synchronization, so set it before any reads
  // can run on other threads.
  std::string prefix = "_refs/tags/";
  std::atomic<int> reads{0};
  std::atomic<int> in_flight{0};
  // High-water mark of `in_flight`; it only rises, so a test can read it after the listing has
  // finished.
  std::atomic<int> most{0};
};

TEST(RefsTest, TagsAreListedWithAtMostTenReadsInFlight) {
  auto t = memory_table("tags-many");
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  auto slow = std::make_shared<SlowRefReads>(t.store->inner);
  // Swaps the store inside the table's wrapper rather than the wrapper itself, so whatever holds
  // `t.store` reads through the counter from here on.
  t.store->inner = slow;
  BranchLocation root{t.base, t.uri, std::nullopt};
  Tags tags(t.store, root);
  // A table that has never had a tag has no directory to list; that counts as an empty result, not
  // an error.
  EXPECT_TRUE(tags.list()->empty());  // no tags directory yet
  // Twelve tags are more than the limit of ten, so an unbounded listing could exceed it and be
  // caught. The zero-padded numbers make the map's text order match the numeric order, with "t00"
  // first.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(tags.create(fmt::format("t{:02}", i), 1, std::nullopt).has_value());
  }
  auto all = tags.list();
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  ASSERT_EQ(all->size(), 12u);
  EXPECT_EQ(all->begin()->first, "t00");
  // The expected size is copied from the entry itself, so this line is about the branch and the
  // version.
  EXPECT_EQ(all->at("t11"), (TagContents{std::nullopt, 1, all->at("t11").manifest_size}));
  // The upper bound holds the limit on concurrent reads; the lower bound shows that the reads do
  // overlap, since a strictly serial listing would satisfy the first check as well.
  EXPECT_LE(slow->most.load(), 10);
  EXPECT_GT(slow->most.load(), 1);

  // A version without a manifest is named with its branch, and no tag file is written.
  for (const std::optional<std::string>& branch : {std::optional<std::string>(),
                                                    std::optional<std::string>("dev")}) {
    // With no branch the message says "main:99", with "dev" it says "dev:99". The branch "dev" was
    // never created here, yet the answer is still a missing version.
    auto missing = tags.create("later", 99, branch);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kVersionNotFound);
    EXPECT_TRUE(has_text(missing, fmt::format("version {}:99 does not exist",
                                              branch.value_or("main"))))
        << missing.error().to_string();
    // The version is looked up before anything is written, so a refused create leaves the name
    // free.
    EXPECT_FALSE(*t.store->exists(tag_file_path(t.base, "later")));
  }

  // One unreadable tag fails the whole listing.
  ASSERT_TRUE(t.store->put(tag_file_path(t.base, "t05"), std::vector<uint8_t>{'{'}).has_value());
  // The file now holds a lone "{". The listing reports that error instead of leaving "t05" out, so
  // a caller never mistakes a partial list for a complete one.
  auto broken = tags.list();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), TorvoErrorKind::kArrow);
}

// A tag file that a newer writer gave a member of its own lists and reads like any other, and
// so does every tag beside it.
TEST(RefsTest, TagsWithMembersTheReaderDoesNotKnowAreListed) {
  auto t = memory_table("tags-unknown-members");
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  BranchLocation root{t.base, t.uri, std::nullopt};
  Tags tags(t.store, root);
  ASSERT_TRUE(tags.create("plain", 1, std::nullopt).has_value());
  const std::string text =
      R"({"branch": null, "version": 1, "manifestSize": 7, "note": "\ud800 left by a tool"})";
  ASSERT_TRUE(t.store
                  ->put(tag_file_path(t.base, "noted"),
                        std::vector<uint8_t>(text.begin(), text.end()))
                  .has_value());
  auto all = tags.list();
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("noted"), (TagContents{std::nullopt, 1, 7}));
  // Reads the same file by name, since get and list must agree on what they accept.
  auto one = tags.get("noted");
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(*one, (TagContents{std::nullopt, 1, 7}));
}

TEST(RefsTest, TagsFindVersionsThroughTheTablesCommitHandler) {
  auto t = memory_table("tags-external");
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  // Version 2 committed through an external manifest store and left staged, as a commit that
  // no reader has finalized yet leaves it.
  auto records = std::make_shared<table::testing::MapStore>();
  auto handler = std::make_shared<table::ExternalManifestCommitHandler>(records);
  auto ds = t.open();
  ASSERT_TRUE(ds.has_value()) << ds.error().to_string();
  // A copy of the current manifest under the next version number is enough for a commit; the
  // table's data does not have to change.
  table::Manifest next = (*ds)->manifest();
  next.version = 2;
  auto staged = handler->commit(next, nullptr, t.base, *t.store, table::write_manifest_file,
                                table::ManifestNamingScheme::V2, nullptr);
  ASSERT_TRUE(staged.has_value());
  // Precondition of the test: the staged file lacks the usual ".manifest" ending, so finding
  // version 2 has to depend on the handler's records.
  ASSERT_FALSE(staged->path.filename().ends_with(".manifest"));

  BranchLocation root{t.base, t.uri, std::nullopt};
  Tags tags(t.store, root, handler);
  // The handler passed to Tags is what lets version 2 be resolved.
  auto created = tags.create("staged", 2, std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto contents = tags.get("staged");
  ASSERT_TRUE(contents.has_value()) << contents.error().to_string();
  EXPECT_EQ(contents->version, 2u);
  const auto final_path = table::manifest_path(table::ManifestNamingScheme::V2, t.base, 2);
  // Measuring the final path succeeds only if the manifest is there by now, so creating the tag
  // has also moved the staged commit to its regular place. The recorded size is that of this final
  // file.
  EXPECT_EQ(contents->manifest_size, *t.store->size(final_path));
  // A version the handler does not know either is still a missing version.
  EXPECT_TRUE(has_text(tags.create("later", 9, std::nullopt), "version main:9 does not exist"));
}

TEST(RefsTest, BranchListingNamesReadsAndIdentifiers) {
  auto t = memory_table("branches-many");
  ASSERT_TRUE(t.append({mixed_batch(0, 2)}).has_value());
  auto slow = std::make_shared<SlowRefReads>(t.store->inner);
  // Set before the store is put in place, so no read runs while the string changes.
  slow->prefix = "_refs/branches/";
  t.store->inner = slow;
  BranchLocation root{t.base, t.uri, std::nullopt};
  Branches branches(t.store, root);
  EXPECT_TRUE(branches.list()->empty());  // no branches directory yet
  auto put = [&](std::string_view object, std::string_view text) {
    // The object's name as stored: its percent escapes are not escaped again.
    auto path = *io::ObjectPath::parse(std::string(t.base.as_str()) + "/_refs/branches/" +
                                       std::string(object));
    ASSERT_TRUE(
        t.store->put(path, std::vector<uint8_t>(text.begin(), text.end())).has_value());
  };
  BranchContents contents;
  contents.parent_version = 1;
  contents.version_mapping = {{1, "aa"}};
  for (int i = 0; i < 25; ++i) put(fmt::format("b{:02}.json", i), *contents.to_json());
  // The next two objects do not end in ".json" and hold text that is no record. The listing must
  // skip them by name, since reading either would fail it.
  put("notes.txt", "x");
  put("json", "x");
  put("feature%2Fx.json", *contents.to_json());
  put("main.json", R"({"parentVersion": 3, "createAt": 4, "manifestSize": 5, "other": 1})");
  auto all = branches.list();
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  // 25 numbered branches, "feature/x" and "main" make 27; the two stray objects are not counted.
  EXPECT_EQ(all->size(), 27u);
  EXPECT_EQ(all->at("feature/x").version_mapping, contents.version_mapping);
  EXPECT_LE(slow->most.load(), 10);
  EXPECT_GT(slow->most.load(), 1);
  // Listed although get refuses the name; without an identifier a fresh one is made per read.
  const auto& fresh = all->at("main").version_mapping;
  // The made-up lineage is one entry at version 0 whose identifier is 32 hex digits, a UUID
  // without dashes. The digit at index 12 is the UUID's version, 4 for a random one.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].first, 0u);
  EXPECT_EQ(fresh[0].second.size(), 32u);
  EXPECT_EQ(fresh[0].second[12], '4');
  // A second listing yields another identifier for the same file, so lineages of such branches
  // must not be compared across reads.
  EXPECT_NE(branches.list()->at("main").version_mapping, fresh);
  EXPECT_EQ(branches.get("main").error().kind(), TorvoErrorKind::kInvalidRef);
  // Names match in full: "feature/x" exists, but its first segment alone is no branch.
  EXPECT_TRUE(has_text(branches.get("feature"), "branch feature does not exist"));

  // The main branch's lineage is empty and reads nothing; a branch's is its file's.
  auto ds = *t.open();
  // The counter never goes down, so an equal value afterwards proves that no branch file was read
  // in between.
  int before = slow->reads.load();
  EXPECT_TRUE(ds->branch_identifier()->empty());
  EXPECT_EQ(slow->reads.load(), before);
  // So is that of a root manifest that records its branch as "main", as other writers may: the
  // file main.json is not taken for it, and the name is not refused.
  ASSERT_TRUE(t.edit_manifest([](table::Manifest& m) { m.branch = "main"; }).has_value());
  auto named_main = *t.open();
  // Confirms that the edit took hold; otherwise the checks below would merely repeat the case with
  // no branch name.
  ASSERT_EQ(named_main->manifest().branch, std::optional<std::string>("main"));
  before = slow->reads.load();
  auto main_lineage = named_main->branch_identifier();
  ASSERT_TRUE(main_lineage.has_value()) << main_lineage.error().to_string();
  EXPECT_TRUE(main_lineage->empty());
  EXPECT_EQ(slow->reads.load(), before);
  // `ds` was opened before the manifest edit, so the source of the new branch still names no
  // branch of its own.
  ASSERT_TRUE(branches.create("exp", *ds).has_value());
  auto exp = *ds->checkout(std::nullopt, "exp");
  auto lineage = exp->branch_identifier();
  ASSERT_TRUE(lineage.has_value()) << lineage.error().to_string();
  // A branch made from main has a single lineage entry, whose number is the version it started
  // from.
  ASSERT_EQ(lineage->size(), 1u);
  EXPECT_EQ(lineage->front().first, ds->version());

  // The escape %2E stands for a dot, and the name is refused while being decoded. The error quotes
  // the stored form, %2E, so that the object can be found.
  put("%2E.json", *contents.to_json());
  auto broken = branches.list();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), TorvoErrorKind::kInvalidRef);
  EXPECT_TRUE(has_text(broken, "Failed to decode branch name: %2E"));
}

TEST(RefsTest, BranchFilesRefuseAFieldGivenTwice) {
  // The text is a std::string because one case holds a NUL byte in the middle, which a C string
  // would cut off there.
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // In the array form the second slot holds the identifier. Repeated keys matter only for fields
  // the record knows: "note" may appear twice, "createAt" may not. Numbers under unknown keys are
  // never converted, so 1e400, too large for a double, does no harm.
  const std::vector<Case> cases = {
      {R"({"parentVersion": 3, "createAt": 4, "manifestSize": 5})", ""},
      {R"({"parentVersion": 3, "createAt": 4, "manifestSize": 5, "note": 1, "note": 2})", ""},
      {R"({"parentVersion": 3, "createAt": 4, "createAt": 6, "manifestSize": 5})",
       "duplicate field `createAt`"},
      {R"({"parentBranch": "a", "parentVersion": 3, "createAt": 4, "manifestSize": 5,
           "parentBranch": null})",
       "duplicate field `parentBranch`"},
      {R"({"parentVersion": 3, "createAt": 4})", "missing field `manifestSize`"},
      // An identifier may be left out (a fresh one is made), not given as null, in either form.
      {R"({"identifier": null, "parentVersion": 3, "createAt": 4, "manifestSize": 5})",
       "invalid type: null, expected struct BranchIdentifier"},
      {R"([null, null, 3, 4, 5])", "invalid type: null, expected struct BranchIdentifier"},
      {R"([null, {"version_mapping": [[1, "a"]]}, 3, 4, 5])", ""},
      // What an unlisted key holds is not read; the identifier's mapping is its own field.
      {R"({"parentVersion": 3, "createAt": 4, "manifestSize": 5, "n": {"a": 1, "a": 2},
           "big": 1e400})",
       ""},
      {R"({"identifier": {"x": [-1e999], "version_mapping": [[1, "a"]], "x": {"b": 1, "b": 2}},
           "parentVersion": 3, "createAt": 4, "manifestSize": 5})",
       ""},
      {R"({"identifier": {"version_mapping": [], "version_mapping": [[1, "a"]]},
           "parentVersion": 3, "createAt": 4, "manifestSize": 5})",
       "duplicate field `version_mapping`"},
      {R"([null, {"version_mapping": [], "version_mapping": []}, 3, 4, 5])",
       "duplicate field `version_mapping`"},
      // Only white space may stand around the record: not a byte-order mark before it, nor a
      // NUL byte and more after it.
      {"\xEF\xBB\xBF"
       R"({"parentVersion": 3, "createAt": 4, "manifestSize": 5})",
       "expected value at line 1 column 0"},
      {std::string(R"({"parentVersion": 3, "createAt": 4, "manifestSize": 5})") + '\0' + "junk",
       "trailing characters at line 1 column 55"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = BranchContents::parse(c.text);
    // Accepted texts are checked only for being accepted; refused ones must give exactly the
    // listed message.
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), TorvoErrorKind::kArrow);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace torvo
