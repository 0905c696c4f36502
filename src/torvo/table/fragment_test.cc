#include "torvo/table/fragment.h"

#include <gtest/gtest.h>

#include <string>

#include "torvo/table/records.h"

namespace torvo::table {
namespace {

TEST(DataFileTest, CopiesShareTheSizeCell) {
  DataFile file;
  file.path = "a.torvo";
  DataFile copy = file;
  EXPECT_EQ(copy.file_size(), 0u);
  file.file_size_bytes->set(123);
  EXPECT_EQ(copy.file_size(), 123u);
  EXPECT_EQ(copy, file);
}

TEST(DataFileTest, EqualityComparesEveryField) {
  DataFile base;
  base.path = "a.torvo";
  base.fields = {1, 2};
  base.column_indices = {0, 1};
  base.file_major_version = 2;
  struct Case {
    const char* name;
    void (*change)(DataFile&);
  };
  const Case cases[] = {
      {"path", [](DataFile& f) { f.path = "b.torvo"; }},
      {"fields",
       [](DataFile& f) {
         f.fields = {1, 3};
       }},
      {"column_indices",
       [](DataFile& f) {
         f.column_indices = {0, -1};
       }},
      {"major", [](DataFile& f) { f.file_major_version = 0; }},
      {"minor", [](DataFile& f) { f.file_minor_version = 1; }},
      {"size", [](DataFile& f) { f.file_size_bytes = std::make_shared<io::CachedFileSize>(7); }},
      {"base_id", [](DataFile& f) { f.base_id = 0; }},
  };
  for (const auto& c : cases) {
    DataFile other = base;
    other.file_size_bytes = std::make_shared<io::CachedFileSize>(base.file_size());
    EXPECT_EQ(other, base) << c.name;
    c.change(other);
    EXPECT_NE(other, base) << c.name;
  }
}

// A fragment read from stored bytes by both roads: the message's parse and conversion, and the
// wire form's own reader, which either gives the same record or leaves the bytes to the parse.
Result<Fragment> read_fragment(const std::string& bytes) {
  pb::DataFragment message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  auto parsed = fragment_from_pb(message);
  auto wire = fragment_from_wire(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (wire) {
    EXPECT_TRUE(parsed.has_value());
    if (parsed) {
      EXPECT_EQ(*wire, *parsed);
    }
  }
  return parsed;
}

std::string stored(const Fragment& fragment) { return fragment_to_pb(fragment).SerializeAsString(); }

TEST(FragmentWireTest, StoredFormsOfAbsentAndPresentFields) {
  // No bytes: every field at its default.
  auto empty = read_fragment("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Fragment{});
  EXPECT_EQ(stored(Fragment{}), "");

  // A base id of 0 is written (key 0x38) and read back; an absent one is not written.
  Fragment with_base;
  with_base.files.emplace_back();
  with_base.files[0].base_id = 0;
  EXPECT_EQ(stored(with_base), std::string("\x12\x02\x38\x00", 4));
  auto back = read_fragment(stored(with_base));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->files[0].base_id, std::optional<uint32_t>(0));
  with_base.files[0].base_id.reset();
  EXPECT_EQ(stored(with_base), std::string("\x12\x00", 2));

  // A negative field id takes ten bytes inside the packed run; one value per key reads alike.
  Fragment negative;
  negative.files.emplace_back();
  negative.files[0].fields = {-1, 3};
  negative.files[0].column_indices = {0, -2};
  const std::string packed = stored(negative);
  EXPECT_EQ(packed.substr(2, 13), std::string("\x12\x0b\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x03", 13));
  std::string unpacked_file = std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11) +
                              std::string("\x10\x03\x18\x00", 4) +
                              std::string("\x18\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  const std::string unpacked =
      "\x12" + std::string(1, static_cast<char>(unpacked_file.size())) + unpacked_file;
  for (const std::string& bytes : {packed, unpacked}) {
    auto got = read_fragment(bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->files[0].fields, (std::vector<int32_t>{-1, 3}));
    EXPECT_EQ(got->files[0].column_indices, (std::vector<int32_t>{0, -2}));
  }
}

// Tags the messages do not define (11 of a fragment, 5 and 6 of a deletion file) are skipped
// and not written again.
TEST(FragmentWireTest, UndefinedTagsAreSkipped) {
  const std::string deletion = std::string("\x08\x01\x28\x07\x32\x01z\x20\x04", 9);
  const std::string bytes = std::string("\x08\x05\x1a", 3) +
                            std::string(1, static_cast<char>(deletion.size())) + deletion +
                            std::string("\x58\x09", 2);
  auto got = read_fragment(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  Fragment want;
  want.id = 5;
  want.deletion_file = DeletionFile{0, 0, DeletionFileType::kBitmap, 4, std::nullopt};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(stored(*got), std::string("\x08\x05\x1a\x04\x08\x01\x20\x04", 8));
}

TEST(FragmentWireTest, FileVersionsOfAList) {
  const auto with_versions = [](std::vector<std::pair<uint32_t, uint32_t>> versions) {
    std::vector<Fragment> out(2);  // the first has no data file
    for (auto [major, minor] : versions) {
      DataFile f;
      f.file_major_version = major;
      f.file_minor_version = minor;
      out[1].files.push_back(f);
    }
    return out;
  };
  const struct {
    std::vector<std::pair<uint32_t, uint32_t>> versions;
    std::string result;  // the version, "none", or a text of the error
  } cases[] = {
      {{}, "none"},
      {{{0, 3}, {2, 0}}, "2.0"},
      {{{0, 1}, {0, 2}, {0, 0}}, "0.1"},
      {{{2, 0}, {2, 1}}, "All data files must have the same version.  Detected both 2.0 and 2.1"},
      {{{1, 0}}, "Unknown Torvo storage version: 1.0"},
      {{{2, 0}, {2, 1}, {1, 0}},
       "All data files must have the same version.  Detected both 2.0 and 2.1"},
      {{{2, 0}, {9, 9}, {2, 1}}, "Unknown Torvo storage version: 9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto got = infer_file_version(with_versions(c.versions));
    if (got.has_value()) {
      EXPECT_EQ(*got ? encoding::to_string(**got) : "none", c.result);
    } else {
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(got.error().to_string().find(c.result), std::string::npos)
          << got.error().to_string();
    }
  }
}

// Index entries as stored: what an absent field reads as and how it is written back.
TEST(IndexWireTest, AbsentAndEmptyFields) {
  pb::IndexMetadata base;
  base.mutable_uuid()->set_uuid(std::string(16, '\x07'));
  base.add_fields(-4);
  // A field the message does not define (tag 11) is skipped.
  const std::string bytes = base.SerializeAsString() + std::string("\x58\x01", 2);
  pb::IndexMetadata parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  auto bare = index_from_pb(parsed);
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(bare->fields, (std::vector<int32_t>{-4}));
  EXPECT_EQ(bare->fragment_bitmap, nullptr);
  EXPECT_EQ(bare->index_version, 0);
  EXPECT_FALSE(bare->created_at);
  EXPECT_FALSE(bare->files);
  EXPECT_FALSE(bare->base_id);
  // Written back: the version as an explicit 0, no bitmap, time, base or files.
  const std::string written = index_to_pb(*bare).SerializeAsString();
  EXPECT_EQ(written, base.SerializeAsString() + std::string("\x38\x00", 2));

  pb::IndexMetadata full = base;
  const std::string empty_set("\x3a\x30\x00\x00\x00\x00\x00\x00", 8);
  full.set_fragment_bitmap(empty_set);
  full.set_created_at(0);
  full.set_base_id(0);
  auto present = index_from_pb(full);
  ASSERT_TRUE(present.has_value()) << present.error().to_string();
  ASSERT_NE(present->fragment_bitmap, nullptr);
  EXPECT_TRUE(present->fragment_bitmap->isEmpty());
  EXPECT_EQ(present->created_at, std::chrono::system_clock::time_point{});
  EXPECT_EQ(present->base_id, std::optional<uint32_t>(0));
  const pb::IndexMetadata again = index_to_pb(*present);
  EXPECT_EQ(again.fragment_bitmap(), empty_set);
  EXPECT_TRUE(again.has_created_at());
  EXPECT_EQ(again.created_at(), 0u);

  IndexMetadata no_files = *bare;
  no_files.files = std::vector<IndexFile>{};
  EXPECT_EQ(index_to_pb(no_files).SerializeAsString(), written);
}

// An entry weighs what it owns: its field ids' and name's capacities, its bitmap's stored
// (portable) size, its files' slots and paths. The shared details message is not counted.
TEST(IndexWireTest, EntryWeightCountsWhatItOwns) {
  IndexMetadata entry;
  entry.fields = {3, 4};
  entry.fields.reserve(5);
  entry.name = "a name longer than the short-string buffer";
  RoaringBitmap bitmap;
  for (uint32_t f : {0u, 1u, 7u, 70000u}) bitmap.add(f);
  const uint64_t bitmap_bytes = bitmap.getSizeInBytes(true);
  entry.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bitmap));
  entry.files = std::vector<IndexFile>{{"index.idx", 10}, {"a/much/longer/path/auxiliary.idx", 2}};
  // A text weighs the heap bytes it owns: a short one kept inside the string weighs nothing.
  const auto heap = [](const std::string& s) {
    return s.capacity() > 15 ? uint64_t{s.capacity() + 1} : uint64_t{0};
  };
  const uint64_t want = entry.fields.capacity() * 4 + heap(entry.name) + bitmap_bytes +
                        entry.files->capacity() * sizeof(IndexFile) +
                        heap((*entry.files)[0].path) + heap((*entry.files)[1].path);
  const auto weight = [&] {
    DeepSizeContext ctx;
    return entry.deep_size_within(ctx);
  };
  EXPECT_EQ(weight(), want);
  auto details = std::make_shared<google::protobuf::Any>();
  details->set_type_url(std::string(500, 'x'));
  entry.index_details = details;
  EXPECT_EQ(weight(), want);
  entry.fragment_bitmap = nullptr;
  EXPECT_EQ(weight(), want - bitmap_bytes);
}

TEST(IndexWireTest, TheFirstBadEntryDecidesTheList) {
  pb::IndexSection section;
  for (int i = 0; i < 3; ++i) {
    auto* entry = section.add_indices();
    entry->mutable_uuid()->set_uuid(std::string(i == 1 ? 15 : 16, 'a'));
    if (i == 2) entry->clear_uuid();
  }
  auto got = indices_from_pb(section.indices());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(got.error().to_string().find("Protobuf UUID is malformed"), std::string::npos)
      << got.error().to_string();

  pb::IndexMetadata late;
  late.mutable_uuid()->set_uuid(std::string(16, 'a'));
  late.set_created_at(static_cast<uint64_t>(INT64_MAX));
  auto refused = index_from_pb(late);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Invalid timestamp in index metadata"),
            std::string::npos);
}

// Stored times are milliseconds since 1970, a signed count in an unsigned field (2^64 - 1 is
// 1 ms before 1970): past the clock's range either way an entry is refused; a time before 1970
// is written as its two's complement. Bitmap bytes that are no bitmap fail as the bitmap reader
// says.
TEST(IndexWireTest, CreationTimesAndDamagedBitmaps) {
  using std::chrono::milliseconds;
  constexpr uint64_t kLargest = INT64_MAX / 1'000'000;
  const std::pair<uint64_t, std::optional<milliseconds>> times[] = {
      {0, milliseconds(0)},
      {1000, milliseconds(1000)},
      {kLargest, milliseconds(static_cast<int64_t>(kLargest))},
      {kLargest + 1, std::nullopt},
      {uint64_t{1} << 63, std::nullopt},
      {UINT64_MAX, milliseconds(-1)},
      {static_cast<uint64_t>(-static_cast<int64_t>(kLargest)),
       milliseconds(-static_cast<int64_t>(kLargest))},
      {static_cast<uint64_t>(-static_cast<int64_t>(kLargest) - 1), std::nullopt}};
  for (const auto& [stored, since_epoch] : times) {
    SCOPED_TRACE(stored);
    pb::IndexMetadata entry;
    entry.mutable_uuid()->set_uuid(std::string(16, 'a'));
    entry.set_created_at(stored);
    auto got = index_from_pb(entry);
    if (!since_epoch) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(got.error().to_string().find("Invalid timestamp in index metadata"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->created_at, std::chrono::system_clock::time_point(*since_epoch));
    EXPECT_EQ(index_to_pb(*got).created_at(), stored);
  }
  IndexMetadata before_1970;
  before_1970.created_at = std::chrono::system_clock::time_point(milliseconds(-1));
  EXPECT_EQ(index_to_pb(before_1970).created_at(), UINT64_MAX);
  const std::pair<std::string, std::string> bitmaps[] = {
      {std::string(8, '\0'), "unknown cookie value"},
      {std::string("\x3a\x30\x00\x00\x01\x00\x00\x00\x00\x00", 10), "failed to fill whole buffer"},
  };
  for (const auto& [bytes, text] : bitmaps) {
    SCOPED_TRACE(text);
    pb::IndexMetadata entry;
    entry.mutable_uuid()->set_uuid(std::string(16, 'a'));
    entry.set_fragment_bitmap(bytes);
    auto got = index_from_pb(entry);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(got.error().to_string().find(text), std::string::npos) << got.error().to_string();
  }
}

}  // namespace
}  // namespace torvo::table
