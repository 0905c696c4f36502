/*
 * Checks the way from a location text to an open store: text to URL, URL to object path, and URL
 * with parameters to a shared store. Location tests mostly run tables through the resolving
 * functions. Registry tests open stores and compare pointers, cache counters and stored data to
 * tell a shared store from a new one. Tests that open locations make their own registry with
 * new_default(), so cached stores, counters and remembered locations do not leak between them. The
 * working directory and USERPROFILE belong to the whole process, so tests that change them put
 * them back.
 */
#include "torvo/io/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "torvo/io/memory_store.h"
#include "torvo/io/test_util.h"
#include "torvo/io/url.h"

namespace torvo::io {
namespace {

namespace fs = std::filesystem;
using testing::P;
using testing::ScopedEnv;
using testing::TempDir;

// A failure is recorded without ending the test, and the empty string returned then also fails the
// caller's comparison, so the remaining table rows still run. The streamed error is evaluated only
// when the expectation fails, so a successful result is never asked for its error.
std::string url_of(std::string_view location) {
  auto url = uri_to_url(location);
  EXPECT_TRUE(url.has_value()) << url.error().to_string();
  return url ? url->to_string() : "";
}

// USERPROFILE is looked up before HOME, so setting it alone decides where "~" leads, whatever HOME
// holds on the machine.
TEST(LocationTest, LocalPathsResolveToDirectoryUrls) {
  TempDir home;
  ScopedEnv profile("USERPROFILE", home.path().string());
  // The expected URLs paste this text in unescaped, so the test relies on a working directory
  // whose name needs no percent-encoding.
  const std::string cwd = fs::current_path().string();
  const std::string home_url = "file://" + home.path().string();
  const struct {
    std::string location, url;
  } kCases[] = {
      {"~", home_url + "/"},
      {"~/data/t", home_url + "/data/t/"},
      {"data/../t", "file://" + cwd + "/t/"},
      {"./a/./b/..", "file://" + cwd + "/a/"},
      {"/abs/x", "file:///abs/x/"},
      {"/abs/x/", "file:///abs/x/"},
      {"/abs//x", "file:///abs/x/"},
      {"/abs/./x/.", "file:///abs/x/"},
      {"/abs/x/..", "file:///abs/"},
      {"/.x/..y/...", "file:///.x/..y/.../"},
      {"/", "file:///"},
      {"/my data/a%b#c", "file:///my%20data/a%25b%23c/"},
      {"file:///already/url", "file:///already/url"},
      // A file URL of a relative path goes from the working directory too, not from the root.
      {"file:rel/x", "file://" + cwd + "/rel/x"},
      {"file:a/./../b/", "file://" + cwd + "/b/"},
      {"file:~/x?q#f", "file://" + cwd + "/~/x?q#f"},
      {"file-object-store:my%20x", "file-object-store://" + cwd + "/my%20x"},
      {"file:/abs/x", "file:/abs/x"},
      {"memory://bucket/x", "memory://bucket/x"},
      // A port that is no port makes no URL: the text is a local path.
      {"http://h:notaport/x", "file://" + cwd + "/http:/h:notaport/x/"},
      {"http://h:65536/x", "file://" + cwd + "/http:/h:65536/x/"},
      {"http://h:65535/x", "http://h:65535/x"},
      {"http://h:/x", "http://h/x"},
  };
  for (const auto& c : kCases) EXPECT_EQ(url_of(c.location), c.url) << c.location;
}

// Shown locations carry no password: a URL holding one shows "****" in its place, and every
// other text (no user, a user without password, a local path with an "@") is shown as written.
TEST(LocationTest, ShownLocationsHideTheirPassword) {
  // The colon decides, not the length of the password: "user:@" has an empty password and is still
  // masked, while "user@" has none and stays. An empty user before the colon does not prevent the
  // masking either.
  const std::pair<const char*, const char*> cases[] = {
      {"s3://user:hunter2@bucket/t.torvo", "s3://user:****@bucket/t.torvo"},
      {"gs://:secret@bucket/a?b=c#d", "gs://:****@bucket/a?b=c#d"},
      {"az://user:@bucket/t", "az://user:****@bucket/t"},
      {"s3://user@bucket/t", "s3://user@bucket/t"},
      {"s3://bucket/t", "s3://bucket/t"},
      {"/data/me@home/t.torvo", "/data/me@home/t.torvo"},
      {"memory:///t", "memory:///t"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(displayed_location(text), shown) << text;
  }
}

// The first ".." already finds no segment to remove, so resolving stops there and "x" is never
// reached. Clamping to the root instead would quietly open "/x". The message must quote the
// location as the caller wrote it.
TEST(LocationTest, DotDotAboveTheRootFails) {
  auto url = uri_to_url("/../../x");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(url.error().to_string().find("Invalid table location: '/../../x'"), std::string::npos);
}

// The same escape means different things by scheme. The file route decodes once, so "a%2520b"
// becomes the literal name "a%20b". The memory route keeps the URL text and escapes its "%", so
// "my%20x" becomes "my%2520x".
TEST(LocationTest, ObjectPathsOfUrls) {
  auto registry = ObjectStoreRegistry::new_default();
  const struct {
    std::string location, path;
  } kCases[] = {
      {"file:///data/x", "data/x"},
      {"file:///data/my%20x", "data/my x"},  // the file-path route decodes
      {"file:///data/a%2520b", "data/a%20b"},
      {"file://localhost/data/x", "data/x"},
      {"file:///data//x/", "data/x"},
      {"file-object-store:///data/x", "data/x"},
      {"memory:///a/b", "a/b"},
      {"memory://bucket/a/b", "bucket/a/b"},
      {"memory:///my%20x", "my%2520x"},  // "%" is escaped again
      {"memory:///a/./b", "a/b"},
  };
  // Asking for a path alone remembers nothing, so each row is resolved by its provider and not
  // answered from an earlier one.
  for (const auto& c : kCases) {
    auto path = object_path_from_uri(*registry, c.location);
    ASSERT_TRUE(path.has_value()) << c.location << ": " << path.error().to_string();
    EXPECT_EQ(path->as_str(), c.path) << c.location;
  }
  // This route words the failure differently from opening a store, which lists the valid schemes
  // instead.
  auto unknown = object_path_from_uri(*registry, "s3://bucket/x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().to_string().find("Unknown scheme: s3"), std::string::npos);
}

// Every memory location shares the one store, so a host dropped from the object path puts that
// location's objects on another location's: only an IP address is dropped, and of the memory
// scheme's hosts only a bracketed IPv6 one is an address.
TEST(LocationTest, MemoryHostsStayInThePathUnlessTheyAreIpv6Addresses) {
  auto registry = ObjectStoreRegistry::new_default();
  const struct {
    std::string location, path;
  } kCases[] = {
      {"memory://999.1.1.1/x", "999.1.1.1/x"},
      {"memory://1.2.3.4/x", "1.2.3.4/x"},
      {"memory://255.255.255.255/x", "255.255.255.255/x"},
      {"memory://1.2.3.256/x", "1.2.3.256/x"},
      {"memory://010.0.0.1/x", "010.0.0.1/x"},
      {"memory://127.1/x", "127.1/x"},
      {"memory://1..2.3/x", "1..2.3/x"},
      {"memory://..../x", "..../x"},
      {"memory://Bucket/x", "Bucket/x"},
      {"memory://bucket/x", "bucket/x"},
      {"memory://user@bucket:99/x", "bucket/x"},
      {"memory://[::1]/x", "x"},
      {"memory://[1:2:3:4:5:6:7:8]/x", "x"},
      {"memory://[::ffff:1.2.3.4]/x", "x"},
      {"memory://[zz]/x", "%5Bzz%5D/x"},
      {"memory://[1:2:3:4:5:6:7:8:9]/x", "%5B1:2:3:4:5:6:7:8:9%5D/x"},
      {"memory://[::1.2.3.04]/x", "%5B::1.2.3.04%5D/x"},
      {"memory:///x", "x"},
  };
  for (const auto& c : kCases) {
    auto path = object_path_from_uri(*registry, c.location);
    ASSERT_TRUE(path.has_value()) << c.location << ": " << path.error().to_string();
    EXPECT_EQ(path->as_str(), c.path) << c.location;
  }

  // Both results must stay alive for the comparison below: the registry holds stores weakly, and
  // the second open finds the first one's store only while `named` keeps it.
  auto named = from_uri_and_params(*registry, "memory://999.1.1.1/x", ObjectStoreParams{});
  auto bare = from_uri_and_params(*registry, "memory:///x", ObjectStoreParams{});
  ASSERT_TRUE(named.has_value() && bare.has_value());
  ASSERT_EQ(named->first, bare->first);  // one shared store: only the paths keep them apart
  ASSERT_TRUE(
      named->first->put(named->second.child("f"), Bytes::copy_of("named").span()).has_value());
  EXPECT_FALSE(*bare->first->exists(bare->second.child("f")));
}

// With fewer than four parts, the last number fills the bytes that are left: in "127.1" it covers
// three, so its limit is 2^24 - 1 = 16777215; in "1.2.65535" it covers two, and a lone number
// covers four, up to 4294967295. A leading "0" means octal, so "0377" is 255 and fits a byte,
// while "0400" is 256 and does not.
TEST(LocationTest, HostsOfSpecialSchemesAreAddressesAsTheUrlHostParserReadsThem) {
  const struct {
    std::string host;
    bool ip;
  } kCases[] = {
      {"1.2.3.4", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"1.2.3.256", false},
      {"999.1.1.1", false},
      {"127.1", true},  // the last part fills the remaining bytes
      {"127.16777215", true},
      {"127.16777216", false},
      {"1.2.65535", true},
      {"1.2.65536", false},
      {"4294967295", true},
      {"4294967296", false},
      {"0x7f.1", true},  // hexadecimal
      {"0x", true},
      {"0xg.1.1.1", false},
      {"010.0.0.1", true},  // octal
      {"09.0.0.1", false},  // not an octal digit
      {"0377.0.0.1", true},
      {"0400.0.0.1", false},
      {"1.2.3.4.", true},  // one trailing dot
      {"1.2.3.4..", false},
      {"1..2.3", false},
      {"1.2.3.4.5", false},
      {".", false},
      {"....", false},
      {"example.com", false},
      {"1.2.3.a", false},
      {"%31.2.3.4", true},  // percent-decoded first
      {"[::1]", true},
      {"[::]", true},
      {"[1:2:3:4:5:6:7:8]", true},
      {"[1:2:3:4:5:6:7::]", true},
      {"[1::8]", true},
      {"[::ffff:192.168.0.1]", true},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1:2:3:4:5:6:7]", false},
      {"[1::2::3]", false},
      {"[:1]", false},
      {"[1:]", false},
      {"[12345::]", false},
      {"[::1.2.3]", false},
      {"[::1.2.3.4.5]", false},
      {"[::1.2.3.256]", false},
      {"[::1.2.3.04]", false},
      {"[1:2:3:4:5:6:7:1.2.3.4]", false},
      {"[::1%eth0]", false},
      {"[zz]", false},
      {"[::1", false},
  };
  // Parsing must succeed for the rejected hosts too: a host that is no address is reported by
  // host_is_ip(), not by a failed parse.
  for (const auto& c : kCases) {
    auto url = Url::parse("http://" + c.host + "/x");
    ASSERT_TRUE(url.has_value()) << c.host;
    EXPECT_EQ(url->host_is_ip(), c.ip) << c.host;
  }
  // Another scheme's host is opaque: IPv4-looking text is a name, kept in its case.
  EXPECT_FALSE(Url::parse("memory://1.2.3.4/x")->host_is_ip());
  // Brackets mark an IPv6 address under any scheme tried here, unlike dotted IPv4 text, which
  // counts only for special schemes such as http.
  EXPECT_TRUE(Url::parse("memory://[::1]/x")->host_is_ip());
  EXPECT_EQ(Url::parse("memory://Bucket/x")->host, "Bucket");
  EXPECT_EQ(Url::parse("HTTP://Example.COM/x")->host, "example.com");
}

// The file name is the number's 32 bits written lowest bit first: 6 is binary 110, so its name
// starts "011" and is filled with 29 zeros, and 0x80000000 puts its single 1 last. The directory
// argument becomes one path segment, so the slash in "a/b" is escaped as "%2F" and adds no level.
TEST(LocationTest, BlobFilePaths) {
  const ObjectPath base = ObjectPath::from_lenient("data/t.torvo");
  struct Case {
    std::string_view dir;
    uint32_t number;
    std::string want;
  } cases[] = {
      {"_blobs", 1, "data/t.torvo/_blobs/1" + std::string(31, '0') + ".blob"},
      {"_blobs", 6, "data/t.torvo/_blobs/011" + std::string(29, '0') + ".blob"},
      {"_blobs", 0, "data/t.torvo/_blobs/" + std::string(32, '0') + ".blob"},
      {"a/b", 0x80000000u, "data/t.torvo/a%2Fb/" + std::string(31, '0') + "1.blob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blob_file_path(base, c.dir, c.number).as_str(), c.want) << c.number;
  }
}

// The strict parser accepts one slash at either end but refuses empty, ".." and control-character
// segments, naming the offending segment. from_lenient() never refuses the same kind of input
// here: it escapes "." and ".." to "%2E" and "%2E%2E", so they become plain names and cannot move
// up the tree.
TEST(LocationTest, StrictPathParserMessages) {
  auto empty = ObjectPath::parse("/data//x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Path \"/data//x\" contained empty path segment");
  auto dots = ObjectPath::parse("a/../b");
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().message,
            "Error parsing Path \"a/../b\": Encountered illegal character sequence \"..\" whilst "
            "parsing path segment \"..\"");
  // The literal is split because a hex escape takes every hex digit that follows: "\x01c" in one
  // piece would be the single character 0x1c, not 0x01 followed by "c".
  auto control = ObjectPath::parse(
      "a/b\x01"
      "c");
  ASSERT_FALSE(control.has_value());
  EXPECT_NE(control.error().message.find("whilst parsing path segment \"b\x01"
                                         "c\""),
            std::string::npos);
  // The root alone is the empty path, not an error for an empty segment.
  EXPECT_EQ(ObjectPath::parse("/")->as_str(), "");
  EXPECT_EQ(ObjectPath::parse("/a/b/")->as_str(), "a/b");
  EXPECT_EQ(ObjectPath::from_lenient("a/./../b c/%").as_str(), "a/%2E/%2E%2E/b c/%25");
}

TEST(RegistryTest, MissingProviderListsValidSchemes) {
  auto registry = ObjectStoreRegistry::new_default();
  // get_store() looks up the provider before anything else, so this fails without touching the
  // cache or its counters.
  auto store = registry->get_store(*Url::parse("s3://bucket/x"), ObjectStoreParams{});
  ASSERT_FALSE(store.has_value());
  const std::string text = store.error().to_string();
  EXPECT_NE(text.find("No object store provider found for scheme: 's3'\nValid schemes: "),
            std::string::npos);
  // Each scheme is searched for separately, so the order of the list is left open.
  for (const char* scheme : {"memory", "file", "file-object-store"})
    EXPECT_NE(text.find(scheme), std::string::npos) << scheme;
  // "C" is a one-letter scheme, which uri_to_url takes for a drive, so the text is resolved as a
  // local path and reaches the file provider.
  EXPECT_EQ(*registry->store_prefix_for_uri("C:/x", std::nullopt), "file");
  EXPECT_EQ(*registry->store_prefix_for_uri("memory:///x", std::nullopt), "memory");
  EXPECT_EQ(*registry->store_prefix_for_uri("file-object-store:///x", std::nullopt),
            "file-object-store");
}

TEST(RegistryTest, LiveStoresAreSharedAndReleasedStoresAreMadeAnew) {
  auto registry = ObjectStoreRegistry::new_default();
  ObjectStoreParams params;
  auto first = from_uri_and_params(*registry, "memory:///t", params);
  ASSERT_TRUE(first.has_value());
  auto second = from_uri_and_params(*registry, "memory:///other", params);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->first, second->first);
  EXPECT_EQ(registry->cache_hits(), 1u);
  EXPECT_EQ(registry->cache_misses(), 1u);

  // Different parameters: a different store.
  params.block_size = 1024;
  // The prefix still matches, but the changed block size makes the parameters unequal, so this is
  // the second miss.
  auto third = from_uri_and_params(*registry, "memory:///t", params);
  EXPECT_NE(third->first, first->first);
  EXPECT_EQ(third->first->block_size, 1024u);

  // Data written through one handle is seen through the shared one.
  ASSERT_TRUE(first->first->put(P("t/x"), Bytes::copy_of("abc").span()).has_value());
  EXPECT_EQ(second->first->read_one_all(P("t/x"))->to_string(), "abc");

  // Both handles have to go before the weak reference expires. `third` stays alive but cannot
  // serve the next open, as its key holds a block size of 1024 and the reset parameters hold none.
  first.value().first.reset();
  second.value().first.reset();
  params.block_size.reset();
  auto fourth = from_uri_and_params(*registry, "memory:///t", params);
  // The first open, the 1024-byte one and this one make three misses. The new store is empty
  // because the earlier data went with the released store.
  EXPECT_EQ(registry->cache_misses(), 3u);
  EXPECT_FALSE(*fourth->first->exists(P("t/x")));
}

TEST(RegistryTest, ExplicitClientStoreBypassesTheCache) {
  auto registry = ObjectStoreRegistry::new_default();
  ObjectStoreParams params;
  auto client = InMemoryStore::make();
  params.object_store =
      std::pair{std::shared_ptr<ClientStore>(client), *Url::parse("memory:///base/my%20t")};
  auto opened = from_uri_and_params(*registry, "memory:///base", params);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->second.as_str(), "base/my t");
  EXPECT_EQ(opened->first->block_size, 65536u);
  // Both counters stay at zero because get_store() is never called on this route. Each such open
  // therefore builds its own ObjectStore around the client.
  EXPECT_EQ(registry->cache_hits() + registry->cache_misses(), 0u);
  // Operations pass the statistics wrapper.
  ASSERT_TRUE(opened->first->put(P("a"), Bytes::copy_of("xyz").span()).has_value());
  // The statistics layer is outermost, so the caller's client is counted as well: one write of the
  // three bytes "xyz".
  EXPECT_EQ(opened->first->io_stats().write_iops, 1u);
  EXPECT_EQ(opened->first->io_stats().written_bytes, 3u);
}

// The default registry has no provider for "s3", yet creation with a ready client succeeds: the
// prefix is then built from scheme and host as "s3$bucket". The block size still follows the
// scheme, 4096 for a file URL and 65536 for the other.
TEST(RegistryTest, CreateWithUnknownSchemeUsesAuthorityPrefix) {
  auto store = ObjectStore::create(InMemoryStore::make(), *Url::parse("s3://bucket/path"),
                                   std::nullopt, nullptr, false, false, 3);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->store_prefix, "s3$bucket");
  EXPECT_EQ((*store)->block_size, 65536u);
  auto local = ObjectStore::create(InMemoryStore::make(), *Url::parse("file:///x"), std::nullopt,
                                   nullptr, false, false, 3);
  EXPECT_EQ((*local)->store_prefix, "file");
  EXPECT_EQ((*local)->block_size, 4096u);
}

// A local location with "~", "..", and names that need percent-encoding: resolved, opened and
// written through the registry, the files land in the directory the text names.
TEST(RegistryTest, LocalLocationRoundTripsThroughTheDisk) {
  TempDir home;
  ScopedEnv profile("USERPROFILE", home.path().string());
  // "x" is deliberately absent: ".." is applied to the text, so "x/.." cancels out without the
  // disk being asked. The directory name "a%20b" holds a literal percent sign, which must survive
  // being encoded into the URL and decoded again, and must not turn into a space.
  fs::create_directories(home.path() / "my data" / "a%20b");
  auto registry = ObjectStoreRegistry::new_default();
  auto opened = from_uri_and_params(*registry, "~/my data/x/../a%20b", ObjectStoreParams{});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto [store, base] = *opened;
  EXPECT_EQ(store->scheme, "file");
  // Object paths carry no leading slash, so it is put back before comparing with a file system
  // path.
  EXPECT_EQ("/" + base.as_str(), (home.path() / "my data" / "a%20b").string());
  ASSERT_TRUE(store->put(base.child("f.bin"), Bytes::copy_of("payload").span()).has_value());
  // Reading with a plain stream, not through the store, proves where the bytes landed; a wrong
  // mapping used for both writing and reading would otherwise go unnoticed.
  std::ifstream in(home.path() / "my data" / "a%20b" / "f.bin");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "payload");
  EXPECT_EQ(*store->list_dir(base), std::vector<std::string>{"f.bin"});
}

// Locations are parsed once, but what a location names never goes stale: a relative or "~"
// path follows the working directory and home, parameters still pick the store, and a location
// opened again after many others names the same place.
TEST(RegistryTest, RememberedLocationsNameWhatTheyNamed) {
  TempDir dir;
  // The system reports the working directory with symbolic links resolved, so the expected paths
  // must start from the canonical form or they would differ where the temporary directory lies
  // behind a link.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "one" / "t");
  fs::create_directories(root / "two" / "t");
  auto registry = ObjectStoreRegistry::new_default();
  // Opening comes first on purpose: it is what remembers a location, so the lookup after it
  // exercises the remembered answer where one is kept and a fresh parse where none is.
  auto path_of = [&](const std::string& location, const ObjectStoreParams& params = {}) {
    auto opened = from_uri_and_params(*registry, location, params);
    EXPECT_TRUE(opened.has_value()) << location;
    // The path alone, asked for after the open, is the one the open gave.
    auto named = object_path_from_uri(*registry, location);
    EXPECT_TRUE(named.has_value() && opened.has_value() && *named == opened->second) << location;
    return opened ? "/" + opened->second.as_str() : std::string();
  };
  const fs::path cwd = fs::current_path();
  // The second pass uses the same texts from another directory. Had "t", "file:t" or "~/t" been
  // remembered in the first pass, it would still name the one under "one".
  for (const char* sub : {"one", "two"}) {
    fs::current_path(root / sub);
    EXPECT_EQ(path_of("t"), (root / sub / "t").string());
    EXPECT_EQ(path_of("./t/../t"), (root / sub / "t").string());
    EXPECT_EQ(path_of("file:t"), (root / sub / "t").string());
    ScopedEnv profile("USERPROFILE", (root / sub).string());
    EXPECT_EQ(path_of("~/t"), (root / sub / "t").string());
  }
  // Restored before `dir` goes out of scope, so that later tests do not run from a directory that
  // has been removed.
  fs::current_path(cwd);

  const std::string absolute = (root / "one" / "t").string();
  ObjectStoreParams small;
  small.block_size = 512;
  auto plain = from_uri_and_params(*registry, absolute, ObjectStoreParams{});
  // The location is already remembered from the line above, so only its URL and path are reused;
  // the store is still chosen by the parameters, hence equal paths but different stores.
  auto sized = from_uri_and_params(*registry, absolute, small);
  ASSERT_TRUE(plain.has_value() && sized.has_value());
  EXPECT_NE(plain->first, sized->first);
  EXPECT_EQ(sized->first->block_size, 512u);
  EXPECT_EQ(plain->second, sized->second);

  // More locations than are remembered; each still names its own path, the first included.
  for (int round = 0; round < 2; ++round) {
    // A round opens 200 distinct texts against 64 remembered slots. `absolute` took slot 0, and
    // once 63 more had filled the rest, the next overwrote it. By the second round the early
    // entries are long replaced, so each text is parsed again and must give the same path.
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(path_of(absolute + "/n" + std::to_string(i)), absolute + "/n" + std::to_string(i));
      EXPECT_EQ(path_of("memory:///m/" + std::to_string(i)), "/m/" + std::to_string(i));
    }
  }
  EXPECT_EQ(path_of(absolute), absolute);
  // A location that fails still fails, with the same error each time.
  for (int i = 0; i < 2; ++i) {
    // The open fails in get_store(), before the location would be remembered, so the second
    // attempt takes the same route and cannot be answered from a half-resolved entry.
    auto unknown = from_uri_and_params(*registry, "s3://bucket/t", ObjectStoreParams{});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().to_string().find("No object store provider found for scheme: 's3'"),
              std::string::npos);
  }
}

// A value that is no unsigned 64-bit number falls back to the default of 3 instead of failing:
// 18446744073709551616 is 2^64, one too large. A leading "+" is accepted, and the key matches in
// either case shown.
TEST(ProviderTest, DownloadRetryCountOption) {
  const struct {
    std::string key, value;
    std::uint64_t expected;
  } kCases[] = {
      {"DOWNLOAD_RETRY_COUNT", "5", 5},
      {"download_retry_count", "+7", 7},
      {"download_retry_count", "-1", 3},
      {"download_retry_count", "", 3},
      {"download_retry_count", "abc", 3},
      {"download_retry_count", "18446744073709551616", 3},
      {"other", "9", 3},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(download_retry_count_from_options({{c.key, c.value}}), c.expected)
        << c.key << "=" << c.value;
  }
  EXPECT_EQ(download_retry_count_from_options({}), 3u);
  ObjectStoreParams params;
  params.storage_options_accessor =
      StorageOptionsAccessor::with_static_options({{"download_retry_count", "9"}});
  // The providers are called directly, past the registry, so the values checked are what each sets
  // itself. Both get the same parameters, so the differing parallelism and listing order come from
  // the provider.
  auto store = FileStoreProvider().create_store(*Url::parse("file:///"), params);
  EXPECT_EQ((*store)->download_retry_count, 9u);
  EXPECT_EQ((*store)->io_parallelism_default, 8u);
  EXPECT_FALSE((*store)->list_is_lexically_ordered);
  auto memory = MemoryStoreProvider().create_store(*Url::parse("memory:///"), params);
  EXPECT_EQ((*memory)->io_parallelism_default, 64u);
  EXPECT_TRUE((*memory)->list_is_lexically_ordered);
}

}  // namespace
}  // namespace torvo::io
