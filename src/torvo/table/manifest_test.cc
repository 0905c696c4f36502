/*
 * Checks how manifests, fragments, index records and transactions turn into protobuf messages and
 * back, how manifest files are framed on a store, and how versions are committed while writers
 * compete. The record tests build a small manifest through make_fragment and test_manifest, change
 * something in it and compare what comes back. The fixture tests write a file at one path of a
 * memory store, often replace its bytes by hand, and read it again. The wire tests hold a direct
 * byte reader against the protobuf parse: the reader may decline an input, but where it answers,
 * the two have to agree. The commit tests run on local directories and in memory, with threads and
 * with a second process of this same test program.
 */
#include "torvo/table/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/arrow/type.h"
#include "platform/base/checked.h"
#include "platform/base/endian.h"
#include "torvo/encoding/testing/damaged_copies.h"
#include "torvo/io/object_writer.h"
#include "torvo/io/test_util.h"
#include "torvo/io/traits.h"
#include "torvo/table/commit.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/naming.h"
#include "torvo/table/records.h"
#include "torvo/table/transaction.h"
#include "torvo/table/versions_dir.h"

namespace torvo::table {
namespace {

using io::testing::TempDir;

Schema test_schema() {
  auto schema = Schema::try_from_arrow(arrow::Schema({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("name", arrow::DataType::utf8(), true),
  }));
  // An EXPECT rather than an ASSERT, because gtest's ASSERT macros return from the enclosing
  // function without a value and so do not compile in a function that returns a Schema.
  EXPECT_TRUE(schema.has_value());
  return *schema;
}

// The id decides the file's name and size as well as the fragment's own id, so fragments with
// different ids differ in their files too: id 9 gives "f9.torvo" with 1009 bytes. The two field
// ids match the two columns of test_schema. The minor file version is left at its default, which
// infer_file_version reads as 0, so these files count as version 2.0.
Fragment make_fragment(uint64_t id, uint64_t rows, std::optional<uint64_t> deleted = {}) {
  Fragment f;
  f.id = id;
  DataFile file;
  file.path = "f" + std::to_string(id) + ".torvo";
  file.fields = {0, 1};
  file.column_indices = {0, 1};
  file.file_major_version = 2;
  // Saturating, because some tests pass ids up to UINT64_MAX: a plain 1000 + UINT64_MAX would wrap
  // round to 999, while the saturated sum stays at the top of the type.
  file.file_size_bytes->set(base::saturating_add(uint64_t{1000}, id));
  f.files.push_back(file);
  f.physical_rows = rows;
  // Tests whether a count was given, not whether it is above zero: make_fragment(1, 0, 0) gets a
  // deletion file that records 0 deleted rows, while make_fragment(1, 0) gets no deletion file at
  // all.
  if (deleted) {
    f.deletion_file = DeletionFile{3, 77, DeletionFileType::kBitmap, *deleted, std::nullopt};
  }
  return f;
}

// The fragment list is held through a shared pointer to a const vector. A test that wants to alter
// a fragment of a finished manifest therefore copies the vector, changes the copy and installs a
// new pointer. That bypasses Manifest::create, so the offsets computed there are not worked out
// again by the assignment.
Manifest test_manifest(std::vector<Fragment> fragments) {
  return Manifest::create(test_schema(),
                          std::make_shared<const std::vector<Fragment>>(std::move(fragments)),
                          DataStorageFormat(encoding::TorvoFileVersion::kV2_0), {});
}

template <class T>
bool has_text(const Result<T>& r, std::string_view text) {
  // A result that holds a value gives false, so EXPECT_TRUE(has_text(...)) fails both when the
  // call wrongly succeeds and when it fails for a different reason.
  return !r.has_value() && r.error().to_string().find(text) != std::string::npos;
}

std::string bytes_of(const google::protobuf::MessageLite& m) { return m.SerializeAsString(); }

TEST(FragmentRecordTest, RoundTripKeepsEveryField) {
  // The values are ones a careless conversion would lose: a base id that is present but 0, a
  // negative field id, inline row ids that are present but empty, row ids kept in an external
  // file, and inline bytes that are not text. The whole struct is compared at the end, so a field
  // added to Fragment is covered by its equality once it is set here.
  Fragment f = make_fragment(9, 100, 4);
  f.files[0].base_id = 0;
  f.files[0].fields = {-1, 5};
  f.deletion_file->base_id = 2;
  f.row_id_meta = RowIdMeta{std::string()};
  f.created_at_version_meta = RowIdMeta{ExternalFile{"seq.bin", 10, 20}};
  f.last_updated_at_version_meta = RowIdMeta{std::string("\x01\x02", 2)};
  auto back = fragment_from_pb(fragment_to_pb(f));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, f);
}

TEST(FragmentRecordTest, ZeroCountsComeBackAbsent) {
  // Zero is the value the stored form cannot tell from "not recorded". Both counts go in as 0 and
  // come back empty, and num_rows then has no answer either, rather than an answer of 0. Code that
  // reads a fragment has to be ready for a missing count even if the writer supplied one.
  Fragment f = make_fragment(1, 0, 0);
  auto back = fragment_from_pb(fragment_to_pb(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->physical_rows);
  EXPECT_FALSE(back->deletion_file->num_deleted_rows);
  EXPECT_FALSE(num_rows(*back));
}

TEST(FragmentRecordTest, WireFormOfPresentDefaults) {
  Fragment f;
  f.deletion_file = DeletionFile{};
  f.row_id_meta = RowIdMeta{std::string()};
  // A protobuf tag is the field number times 8 plus the wire type. 0x1a is field 3 with wire type
  // 2 and 0x2a is field 5 with wire type 2, each followed by length 0. So a deletion file made of
  // defaults and empty inline row ids are still written as present, while the fragment's own
  // default id takes no bytes. The explicit length 4 is needed because the text holds zero bytes,
  // which would otherwise end the literal early.
  EXPECT_EQ(bytes_of(fragment_to_pb(f)), std::string("\x1a\x00\x2a\x00", 4));
}

TEST(FragmentRecordTest, UnknownDeletionTypeFailsOnlyOnConversion) {
  for (int type : {2, -1}) {
    pb::DataFragment m;
    m.mutable_deletion_file()->set_file_type(static_cast<pb::DeletionFile::DeletionFileType>(type));
    // The message is sent through its bytes because proto3 enums are open: the parse keeps a
    // number it has no name for and succeeds. The refusal therefore has to come from
    // fragment_from_pb, which is what the remaining checks pin, for a positive unknown number and
    // for a negative one.
    pb::DataFragment reparsed;
    ASSERT_TRUE(reparsed.ParseFromString(m.SerializeAsString()));
    auto f = fragment_from_pb(reparsed);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), TorvoErrorKind::kNotSupported);
    EXPECT_NE(f.error().to_string().find("Unknown deletion file type"), std::string::npos);
  }
}

TEST(FragmentRecordTest, OffsetsAndVersions) {
  // The offsets are a running sum that starts with 0, so there is one entry more than there are
  // fragments and the last is the total. The middle fragment has its row count removed and adds
  // nothing: 0, then 10, then 10 + 0, then 10 + 5 = 15. An empty list still gives the single entry
  // 0.
  std::vector<Fragment> frags = {make_fragment(0, 10), make_fragment(1, 0), make_fragment(2, 5)};
  frags[1].physical_rows.reset();
  EXPECT_EQ(fragment_offsets(frags), (std::vector<uint64_t>{0, 10, 10, 15}));
  EXPECT_EQ(fragment_offsets({}), (std::vector<uint64_t>{0}));

  // A file marked 0.3 counts as the same version as one marked 2.0, so the three fragments agree
  // here. Setting the minor version of the last one to 1 then makes a real mixture of 2.0 and 2.1,
  // which is an error.
  frags[1].files[0].file_major_version = 0;
  frags[1].files[0].file_minor_version = 3;
  auto v = infer_file_version(frags);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, encoding::TorvoFileVersion::kV2_0);
  frags[2].files[0].file_minor_version = 1;
  auto mixed = infer_file_version(frags);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().to_string().find(
                "All data files must have the same version.  Detected both 2.0 and 2.1"),
            std::string::npos);
  // Without files there is no version to infer, and that is not an error: the outer result holds a
  // value, and the optional inside it is empty. The dereference takes off the outer layer only.
  EXPECT_FALSE(*infer_file_version({}));
}

TEST(IndexRecordTest, RoundTripAndRequiredUuid) {
  IndexMetadata index;
  index.uuid = new_uuid();
  index.fields = {-3, 1};
  index.name = "idx";
  index.dataset_version = 4;
  auto bitmap = std::make_shared<RoaringBitmap>();
  bitmap->add(1);
  // A roaring bitmap groups its values by their upper 16 bits. 1 falls in the first group and
  // 70000, being past 65535, in the second, so the round trip covers a bitmap of more than one
  // container.
  bitmap->add(70000);
  index.fragment_bitmap = bitmap;
  index.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
  index.files = std::vector<IndexFile>{{"a.idx", 10}};
  auto back = index_from_pb(index_to_pb(index));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->uuid, index.uuid);
  EXPECT_EQ(back->fields, index.fields);
  EXPECT_EQ(*back->fragment_bitmap, *bitmap);
  EXPECT_EQ(back->created_at, index.created_at);
  EXPECT_EQ(back->files, index.files);

  pb::IndexMetadata no_uuid = index_to_pb(index);
  no_uuid.clear_uuid();
  EXPECT_TRUE(has_text(index_from_pb(no_uuid), "uuid field does not exist in Index metadata"));
  // A uuid is 16 bytes, so the sizes tried are none, one short and one over. The case of 0 bytes
  // still has the uuid field present, and is reported as malformed, unlike the cleared field
  // above, which is reported as missing.
  for (size_t n : {0, 15, 17}) {
    pb::IndexMetadata bad = index_to_pb(index);
    bad.mutable_uuid()->set_uuid(std::string(n, 'x'));
    EXPECT_TRUE(has_text(index_from_pb(bad), "Protobuf UUID is malformed")) << n;
  }
  pb::IndexMetadata bad_bitmap = index_to_pb(index);
  // Three bytes are too few even for the 4-byte cookie that opens a serialized roaring bitmap. The
  // eight bytes tried next are enough to read a cookie, but not one the format knows, so the two
  // inputs fail at different steps of the reader.
  bad_bitmap.set_fragment_bitmap("\x01\x02\x03");
  EXPECT_FALSE(index_from_pb(bad_bitmap).has_value());
  // A damaged bitmap's error is the bitmap reader's own IO error, its prefix once.
  bad_bitmap.set_fragment_bitmap(std::string("\x01\x02\x03\x04\x00\x00\x00\x00", 8));
  auto damaged = index_from_pb(bad_bitmap);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), TorvoErrorKind::kIO);
  const std::string text = damaged.error().to_string();
  EXPECT_THAT(text, ::testing::StartsWith("TorvoError(IO): unknown cookie value")) << text;
  // The search starts at position 1 to step over the prefix at the very front, which the line
  // above has just required. A hit further on would mean that the error had been wrapped in a
  // second one and its prefix printed twice.
  EXPECT_EQ(text.find("TorvoError", 1), std::string::npos) << text;
}

// An index record weighs its heap bytes: nothing when empty, its bitmap by its portable length.
TEST(IndexRecordTest, WeighsItsHeapBytes) {
  auto weight = [](const IndexMetadata& m) {
    // A new context for each weighing, so that nothing one call noted in it can change the result
    // of the next. The test weighs the same index several times as it grows.
    DeepSizeContext ctx;
    return m.deep_size_within(ctx);
  };
  IndexMetadata index;
  EXPECT_EQ(weight(index), 0u);
  auto bitmap = std::make_shared<RoaringBitmap>();
  for (uint32_t f = 0; f < 1000; f += 3) bitmap->add(f);
  bitmap->add(70000);
  index.fragment_bitmap = bitmap;
  EXPECT_EQ(weight(index), bitmap->getSizeInBytes(true));
  // Forty characters are more than the common standard libraries keep inside the string object
  // itself, so the name needs heap memory. The check is a lower bound because a string may reserve
  // more than its length.
  index.name = std::string(40, 'n');
  EXPECT_GE(weight(index), bitmap->getSizeInBytes(true) + 40);
}

// An empty fragment bitmap stays apart from an absent one; an empty file list reads as none; an
// entry without a version reads as version 0; a damaged bitmap is reported before a missing uuid.
TEST(IndexRecordTest, EmptyAndAbsentFormsReadBackAsTheyAre) {
  IndexMetadata index;
  index.uuid = new_uuid();
  index.name = "idx";
  index.fragment_bitmap = std::make_shared<RoaringBitmap>();
  index.files = std::vector<IndexFile>{};
  pb::IndexMetadata message = index_to_pb(index);
  // An empty roaring bitmap still serializes to a few header bytes. That is how the two forms stay
  // apart in a bytes field: no bytes means that there is no bitmap, and a header with no values
  // means an empty one. Writing an empty byte string for an empty bitmap would turn it into an
  // absent one when read.
  EXPECT_FALSE(message.fragment_bitmap().empty());
  EXPECT_TRUE(message.has_index_version());
  auto back = index_from_pb(message);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_NE(back->fragment_bitmap, nullptr);
  EXPECT_TRUE(back->fragment_bitmap->isEmpty());
  EXPECT_FALSE(back->files.has_value());

  index.fragment_bitmap = nullptr;
  index.files.reset();
  message = index_to_pb(index);
  EXPECT_TRUE(message.fragment_bitmap().empty());
  message.clear_index_version();
  back = index_from_pb(message);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->fragment_bitmap, nullptr);
  EXPECT_FALSE(back->files.has_value());
  EXPECT_EQ(back->index_version, 0);

  message.clear_uuid();
  message.set_fragment_bitmap("\x01\x02\x03");
  auto both = index_from_pb(message);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().kind(), TorvoErrorKind::kIO);
}

// A stored time is read as seconds and nanoseconds together; one past the last second a
// timestamp holds is written back as that last moment, never as a negative time.
TEST(ManifestRecordTest, TimesPastTheLastSecondAreWrittenBackAsTheLastMoment) {
  // Each row gives a stored time and the time expected back. INT32_MAX nanoseconds are 2 seconds
  // and 147483647 nanoseconds, so added to INT64_MAX - 2 they land exactly on second INT64_MAX and
  // are kept. Added to INT64_MAX they run past it, and the result is held at that second with
  // 999999999 nanoseconds. The last row shows the ordinary carry: 5 s and 1500000000 ns become 6 s
  // and 500000000 ns.
  const struct {
    int64_t seconds;
    int32_t nanos;
    int64_t back_seconds;
    int32_t back_nanos;
  } kCases[] = {
      {INT64_MAX, INT32_MAX, INT64_MAX, 999999999},
      {INT64_MAX, 999999999, INT64_MAX, 999999999},
      {INT64_MAX - 2, INT32_MAX, INT64_MAX, 147483647},
      {5, 1500000000, 6, 500000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    pb::Manifest message = test_manifest({make_fragment(0, 1)}).to_pb();
    message.mutable_timestamp()->set_seconds(c.seconds);
    message.mutable_timestamp()->set_nanos(c.nanos);
    auto read = Manifest::from_pb(message);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    const pb::Manifest back = read->to_pb();
    EXPECT_EQ(back.timestamp().seconds(), c.back_seconds);
    EXPECT_EQ(back.timestamp().nanos(), c.back_nanos);
  }
}

// No commit stores a time before 1970 (such a commit time is refused): a stored one, from a
// damaged record or a foreign writer, reads as a time not recorded and is written back as none.
TEST(ManifestRecordTest, TimesBefore1970ReadAsNotRecorded) {
  // The first three pairs really lie before 1970. The last one does not if the parts are added,
  // since 7 seconds less 7 nanoseconds is a positive time, yet it is treated the same: a negative
  // nanosecond part alone is enough to make the stored time count as not recorded.
  const std::pair<int64_t, int32_t> kCases[] = {{-1, 500000000}, {0, -1}, {INT64_MIN, 0}, {7, -7}};
  for (const auto& [seconds, nanos] : kCases) {
    SCOPED_TRACE(seconds);
    pb::Manifest message = test_manifest({make_fragment(0, 1)}).to_pb();
    message.mutable_timestamp()->set_seconds(seconds);
    message.mutable_timestamp()->set_nanos(nanos);
    auto read = Manifest::from_pb(message);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_TRUE(read->timestamp_nanos == 0);
    EXPECT_FALSE(read->to_pb().has_timestamp());
  }
}

TEST(ManifestRecordTest, RoundTripAndDefaults) {
  Manifest m = test_manifest({make_fragment(3, 10), make_fragment(7, 5, 2)});
  // Offsets count the rows left after deletion. Fragment 3 brings 10 rows, and fragment 7 has 5
  // rows of which 2 are deleted, so the total is 10 + 3 = 13.
  EXPECT_EQ(m.fragment_offsets, (std::vector<uint64_t>{0, 10, 13}));
  m.timestamp_nanos = 2'000'000'005;
  // A branch that is present but empty has to come back as present and empty, not as none. The tag
  // and the transaction file are left unset for the opposite check at the end.
  m.branch = "";
  m.config["k"] = "v";
  m.base_paths[4] = BasePath{4, "n", true, "/x"};
  // The first argument asks for stable row ids and the second says that no transaction file is
  // written. The flags are otherwise read from the manifest, so the config entry, the base path
  // and the deletion file have to be in place before this call. A config entry and the lack of a
  // transaction file concern writers alone and do not appear among the reader flags.
  ASSERT_TRUE(m.apply_feature_flags(false, true).has_value());
  EXPECT_EQ(m.reader_feature_flags, FEATURE_DELETION_FILES | FEATURE_BASE_PATHS);
  EXPECT_EQ(m.writer_feature_flags, FEATURE_DELETION_FILES | FEATURE_TABLE_CONFIG |
                                        FEATURE_BASE_PATHS | FEATURE_NO_TRANSACTION_FILES);
  ASSERT_TRUE(m.update_max_fragment_id().has_value());
  EXPECT_EQ(m.max_fragment_id, 7u);
  pb::Manifest message = m.to_pb();
  // The manifest holds one count of nanoseconds since 1970, and the message splits it into seconds
  // and a remainder: 2'000'000'005 gives 2 and 5.
  EXPECT_EQ(message.timestamp().seconds(), 2);
  EXPECT_EQ(message.timestamp().nanos(), 5);
  auto back = Manifest::from_pb(message);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->schema, m.schema);
  EXPECT_EQ(*back->fragments, *m.fragments);
  EXPECT_EQ(back->timestamp_nanos, m.timestamp_nanos);
  EXPECT_EQ(back->branch, std::optional<std::string>(""));
  EXPECT_EQ(back->config, m.config);
  EXPECT_EQ(back->base_paths, m.base_paths);
  EXPECT_EQ(back->writer_version, WriterVersion::current());
  EXPECT_FALSE(back->tag);
  EXPECT_FALSE(back->transaction_file);
}

// Every text a cached manifest holds counts toward its cache weight, by the bytes it reserves.
TEST(ManifestRecordTest, CacheWeightCountsEveryHeldText) {
  const std::string long_text(100, 'x');
  // Replaces a text that already exists and returns how much its capacity grew. The old capacity
  // is part of the unchanged manifest's weight too, so counting the full new capacity would make
  // the expected weight too large.
  auto set = [&](std::string& slot) -> uint64_t {
    const uint64_t before = slot.capacity();
    slot = long_text;
    return slot.capacity() - before;
  };
  // For a text that is absent beforehand, so the whole capacity is new. The optional slots changed
  // below are left empty by the manifest built for each case; calling this on a filled one would
  // count too much.
  auto set_optional = [&](std::optional<std::string>& slot) -> uint64_t {
    slot = long_text;
    return slot->capacity();
  };
  auto external_row_ids = [&](Manifest& m) -> uint64_t {
    auto frags = std::vector<Fragment>(*m.fragments);
    frags[0].row_id_meta = RowIdMeta{ExternalFile{long_text, 0, 10}};
    m.fragments = std::make_shared<const std::vector<Fragment>>(frags);
    return std::get<ExternalFile>(frags[0].row_id_meta->value).path.capacity();
  };
  const struct {
    const char* what;
    std::function<uint64_t(Manifest&)> change;  // returns the bytes the change adds
  } kCases[] = {
      {"tag", [&](Manifest& m) { return set_optional(m.tag); }},
      {"branch", [&](Manifest& m) { return set_optional(m.branch); }},
      {"transaction file", [&](Manifest& m) { return set_optional(m.transaction_file); }},
      {"format name", [&](Manifest& m) { return set(m.data_format.file_format); }},
      {"format version", [&](Manifest& m) { return set(m.data_format.version); }},
      {"writer library", [&](Manifest& m) { return set(m.writer_version->library); }},
      {"writer version", [&](Manifest& m) { return set(m.writer_version->version); }},
      {"writer prerelease", [&](Manifest& m) { return set_optional(m.writer_version->prerelease); }},
      {"writer build", [&](Manifest& m) { return set_optional(m.writer_version->build_metadata); }},
      {"base path name", [&](Manifest& m) { return set_optional(m.base_paths.at(4).name); }},
      {"external row ids", external_row_ids},
      {"schema field slots",
       [](Manifest& m) -> uint64_t {
         // Only room is added, no field. The weight is still expected to rise by the size of the
         // extra slots, because the vector holds that memory whether or not it is filled.
         const uint64_t before = m.schema.fields.capacity();
         m.schema.fields.reserve(before + 8);
         return (m.schema.fields.capacity() - before) * sizeof(Field);
       }},
  };
  for (const auto& c : kCases) {
    Manifest m = test_manifest({make_fragment(0, 10)});
    m.writer_version = WriterVersion{"torvo", "1.2.3", std::nullopt, std::nullopt};
    m.base_paths[4] = BasePath{4, std::nullopt, false, "/x"};
    // Fragments copied once, so that copying them again keeps every capacity.
    m.fragments = std::make_shared<const std::vector<Fragment>>(*m.fragments);
    Manifest changed = m;
    const uint64_t added = c.change(changed);
    EXPECT_EQ(deep_size(changed), deep_size(m) + added) << c.what;
  }
}

TEST(ManifestRecordTest, MissingDataFormatIsInferred) {
  Manifest m = test_manifest({make_fragment(0, 1)});
  pb::Manifest message = m.to_pb();
  // With the data format gone, the version is worked out from what remains, in three steps: from
  // the files, whose minor version is set to 1 and so gives 2.1; with no fragments left, from the
  // writer flags, where a missing V2 flag gives 0.1; and with that flag set, 2.0.
  message.clear_data_format();
  message.mutable_fragments(0)->mutable_files(0)->set_file_minor_version(1);
  EXPECT_EQ(Manifest::from_pb(message)->data_format.version, "2.1");
  message.clear_fragments();
  EXPECT_EQ(Manifest::from_pb(message)->data_format.version, "0.1");
  message.set_writer_feature_flags(FEATURE_V2_FORMAT);
  EXPECT_EQ(Manifest::from_pb(message)->data_format.version, "2.0");
}

TEST(ManifestRecordTest, FlagChecks) {
  Manifest m = test_manifest({make_fragment(0, 1), make_fragment(1, 1)});
  // 63 sets the six lowest bits, and a reader accepts them all. 64 is the next bit and is refused,
  // with the flags repeated in the message. A new reader feature that takes this bit would need
  // both numbers here moved up.
  m.reader_feature_flags = 63;
  EXPECT_TRUE(check_reader_flags(m).has_value());
  m.reader_feature_flags = 64;
  auto err = check_reader_flags(m);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(has_text(err, "read this dataset.\n Flags: 64"));

  auto frags = std::vector<Fragment>(*m.fragments);
  // Fragment 0 gets row ids and fragment 1 does not. The call is refused although stable row ids
  // are not asked for, since a single fragment with row ids already requires them of the others.
  // An empty inline sequence is enough to count as having them.
  frags[0].row_id_meta = RowIdMeta{std::string()};
  m.fragments = std::make_shared<const std::vector<Fragment>>(frags);
  EXPECT_TRUE(has_text(m.apply_feature_flags(false, false), "All fragments must have row ids"));
  pb::Manifest message = m.to_pb();
  // The same half-filled fragment list, now arriving as a stored message that claims stable row
  // ids. Reading it checks the claim against the fragments and reports an internal error.
  message.set_reader_feature_flags(FEATURE_STABLE_ROW_IDS);
  EXPECT_EQ(Manifest::from_pb(message).error().kind(), TorvoErrorKind::kInternal);
}

TEST(ManifestRecordTest, MaxFragmentIdNeverShrinksAndMustFit) {
  Manifest m = test_manifest({make_fragment(3, 1), make_fragment(7, 1)});
  // The recorded maximum may be larger than the ids now present, for example after the newest
  // fragments were dropped. Taking the maximum of 9 and the present 3 and 7 keeps 9, so an id that
  // was once given out is not handed out again. The second manifest holds the id 2^33, which the
  // 32-bit maximum cannot store, so the update fails instead of cutting it.
  m.max_fragment_id = 9;
  ASSERT_TRUE(m.update_max_fragment_id().has_value());
  EXPECT_EQ(m.max_fragment_id, 9u);
  Manifest big = test_manifest({make_fragment(uint64_t{1} << 33, 1)});
  EXPECT_FALSE(big.update_max_fragment_id().has_value());
}

// Each flag follows what the manifest holds, added one at a time.
TEST(ManifestRecordTest, FeatureFlagsFollowWhatTheManifestHolds) {
  struct Case {
    const char* what;
    bool deletion, row_ids, config, skip_transaction;
    uint64_t reader, writer;
  };
  // The rows build on each other, so the difference between neighbours is the bit of the newly
  // added feature: 1 for deletion files and 2 for stable row ids in both sets, then 8 for
  // configuration and 32 for the missing transaction file in the writer set alone, which gives 1,
  // 3, 11 and 43.
  const Case cases[] = {
      {"nothing", false, false, false, false, 0, 0},
      {"a deletion file", true, false, false, false, 1, 1},
      {"and stable row ids", true, true, false, false, 3, 3},
      {"and a configuration entry", true, true, true, false, 3, 11},
      {"and no transaction file", true, true, true, true, 3, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fragment f = make_fragment(0, 10, c.deletion ? std::optional<uint64_t>(2) : std::nullopt);
    // Needed as soon as the flag for stable row ids is passed: a fragment without row ids would
    // make apply_feature_flags fail.
    if (c.row_ids) f.row_id_meta = RowIdMeta{std::string()};
    Manifest m = test_manifest({f});
    if (c.config) m.config["k"] = "v";
    ASSERT_TRUE(m.apply_feature_flags(c.row_ids, c.skip_transaction).has_value());
    EXPECT_EQ(m.reader_feature_flags, c.reader);
    EXPECT_EQ(m.writer_feature_flags, c.writer);
  }
  // The largest id is taken whatever the fragments' order; no fragment leaves it as it was.
  Manifest unordered =
      test_manifest({make_fragment(0, 1), make_fragment(7, 1), make_fragment(3, 1)});
  ASSERT_TRUE(unordered.update_max_fragment_id().has_value());
  EXPECT_EQ(unordered.max_fragment_id, std::optional<uint32_t>(7));
  Manifest empty = test_manifest({});
  ASSERT_TRUE(empty.update_max_fragment_id().has_value());
  EXPECT_EQ(empty.max_fragment_id, std::nullopt);
}

// The aliases are stored as the versions they stand for.
TEST(ManifestRecordTest, StorageFormatNamesTheConcreteVersion) {
  using V = encoding::TorvoFileVersion;
  const std::pair<V, const char*> cases[] = {
      {V::kStable, "2.0"}, {V::kNext, "2.3"}, {V::kLegacy, "0.1"}, {V::kV2_1, "2.1"}};
  for (const auto& [version, text] : cases) {
    SCOPED_TRACE(text);
    const DataStorageFormat format(version);
    EXPECT_EQ(format.file_format, "torvo");
    EXPECT_EQ(format.version, text);
  }
}

// The version, the prerelease and the build part are joined into one text and read as a semantic
// version before the comparison with 0.8.15. A text that does not read counts as older, and a
// library with another name does not count as older whatever its number, as "other" 0.1.0 shows. A
// prerelease comes before its release, so 0.8.15 with "beta.1" is older, while build metadata does
// not affect the order.
TEST(WriterVersionTest, OlderThan) {
  struct Case {
    WriterVersion v;
    bool older;
  } cases[] = {
      {{"torvo", "0.8.14", {}, {}}, true},       {{"torvo", "0.8.15", {}, {}}, false},
      {{"torvo", "0.8.15", "beta.1", {}}, true}, {{"torvo", "not a version", {}, {}}, true},
      {{"other", "0.1.0", {}, {}}, false},       {{"torvo", "4.0.0", {}, {}}, false},
      // The parts are one text: one that is there but empty leaves no version at all.
      {{"torvo", "0.8.15", "", {}}, true},       {{"torvo", "0.8.15", {}, ""}, true},
      {{"torvo", "0.8.16", "", ""}, true},       {{"torvo", "0.8.15", {}, "build.7"}, false},
      {{"torvo", "0.8.15", {}, "007"}, false},   {{"torvo", "0.8.16", "1", {}}, false},
      {{"torvo", "0.8.16", "01", {}}, true},     {{"torvo", "0.8.16", "rc..1", {}}, true},
      {{"torvo", "0.8.16-rc.1", {}, {}}, false}, {{"torvo", "0.8.16-rc.01", {}, {}}, true},
      // A version text that holds its parts, recorded beside it as well (as the writer records
      // them): each part read once.
      {{"torvo", "1.2.3+local", {}, "local"}, false},
      {{"torvo", "1.2.3-rc.1+local", "rc.1", "local"}, false},
      {{"torvo", "0.8.15-rc.1", "rc.1", {}}, true},
      {{"torvo", "0.8.15-rc.1+b", "rc.1", "b"}, true},
      {{"torvo", "0.8.15+b", {}, "b"}, false},
  };
  // Some rows turn on the grammar of semantic versions. A numeric prerelease part may not start
  // with a zero, so "01" and "rc.01" spoil the whole version and it counts as older, even with
  // 0.8.16 in front. Build metadata has no such rule, so "007" is accepted there. An empty part
  // between two dots, as in "rc..1", does not read either.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.older_than(0, 8, 15), c.older)
        << c.v.version << " pre=" << c.v.prerelease.value_or("(none)")
        << " build=" << c.v.build_metadata.value_or("(none)");
  }
}

// ---- framing and manifest files ----

class ManifestFileTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each one starts with its own empty memory
  // store and nothing written by one test is visible to the next.
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  io::ObjectPath path = io::ObjectPath::from_lenient("t/_versions/1.manifest");

  std::string read_all() { return store->read_one_all(path)->to_string(); }
  // A single entry with a fresh random uuid. Two calls give entries that do not compare equal, so
  // a test that checks what comes back keeps the vector it wrote.
  static std::vector<IndexMetadata> one_index() {
    std::vector<IndexMetadata> indices(1);
    indices[0].uuid = new_uuid();
    indices[0].name = "i";
    return indices;
  }
  void put(const std::string& bytes) {
    // Puts the given bytes at the path, replacing what was there. A failed ASSERT in a helper
    // leaves only the helper: the calling test is marked as failed but goes on with its next line.
    ASSERT_TRUE(
        store->put(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
            .has_value());
  }
};

TEST_F(ManifestFileTest, LayoutWithSectionsAndRoundTrip) {
  Manifest m = test_manifest({make_fragment(0, 4)});
  const std::vector<IndexMetadata> indices = one_index();
  pb::Transaction txn;
  txn.set_read_version(0);
  txn.set_uuid("u");
  txn.mutable_append()->add_fragments()->set_id(0);
  // The manifest is passed as a mutable object because writing fills in index_section and
  // transaction_section with the places at which the sections landed. Those positions are part of
  // the manifest message itself, which is why the sections have to come before it in the file.
  auto w = write_manifest_file(*store, path, m, &indices, &txn);
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  std::string file = read_all();
  EXPECT_EQ(w->size, file.size());
  EXPECT_EQ(m.index_section, 0u);
  uint32_t section_len = base::load_le<uint32_t>(file.data());
  // The index section is the first thing in the file: a 4-byte little-endian length and then its
  // bytes. The transaction section follows directly, so it starts at 4 plus that length. The
  // manifest message comes next in the same framing, and a 16-byte trailer ends the file.
  EXPECT_EQ(m.transaction_section, 4u + section_len);
  EXPECT_EQ(file.substr(file.size() - 4), "TORV");
  // The trailer is an 8-byte position of the manifest, two 16-bit numbers and the four magic
  // bytes. The two numbers are 0 and 2 in little-endian order, which gives the bytes 00 00 02 00.
  EXPECT_EQ(file.substr(file.size() - 8, 4), std::string("\x00\x00\x02\x00", 4));

  auto back = read_manifest(*store, path, std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back->fragments, *m.fragments);
  EXPECT_EQ(back->index_section, m.index_section);
  auto idx = read_index_section(*store, path, std::nullopt, *back);
  ASSERT_TRUE(idx.has_value());
  ASSERT_EQ(idx->size(), 1u);
  EXPECT_EQ((*idx)[0].uuid, indices[0].uuid);
  auto t = read_transaction_section(*store, path, std::nullopt, *back);
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ((*t)->uuid(), "u");
}

// Fragments whose rows add up past 2^64 - 1 are damaged records (or a caller's wrong ones): a
// manifest holding them is refused when read and before any byte is written, where the running
// offsets would wrap; a total of exactly 2^64 - 1 is kept.
TEST_F(ManifestFileTest, FragmentRowsAddingUpPastTheTypeAreRefused) {
  struct Case {
    std::vector<uint64_t> rows;
    bool refused;
  };
  // The sums sit on both sides of the limit. UINT64_MAX - 1 plus 1 is exactly the largest value
  // and passes; 90 plus UINT64_MAX - 89 is one more and is refused; twice 2^63 is 2^64, which
  // would wrap to 0 and look like an empty table if the overflow went unnoticed.
  for (const Case& c : std::vector<Case>{{{UINT64_MAX, 0, 0}, false},
                                         {{UINT64_MAX - 1, 1}, false},
                                         {{UINT64_MAX, 11}, true},
                                         {{uint64_t{1} << 63, uint64_t{1} << 63}, true},
                                         {{90, UINT64_MAX - 89}, true}}) {
    std::vector<Fragment> frags;
    for (uint64_t r : c.rows) frags.push_back(make_fragment(frags.size(), r));
    SCOPED_TRACE(::testing::PrintToString(c.rows));
    auto held = fragment_offsets(frags);
    EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));  // held at the top, never wrapped
    Manifest m = test_manifest(frags);
    auto written = write_manifest_file(*store, path, m, nullptr, nullptr);
    auto parsed = Manifest::from_pb(m.to_pb());
    if (c.refused) {
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error().to_string(), ::testing::HasSubstr("rows add up past"));
      // Nothing may be left at the path after a refusal, so the check has to come before the write
      // begins. This works only because the accepted cases delete their file at the end of their
      // turn; otherwise an earlier file would still be found here.
      EXPECT_FALSE(store->exists(path).value());
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().to_string(),
                  ::testing::HasSubstr("The fragments' rows add up past 18446744073709551615"));
    } else {
      ASSERT_TRUE(written) << written.error().to_string();
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(parsed->fragment_offsets.back(), UINT64_MAX);
      ASSERT_TRUE(store->delete_object(path).has_value());
    }
  }
}

TEST_F(ManifestFileTest, FragmentIdsPastThirtyTwoBitsAreRefusedOnEveryRoad) {
  // UINT32_MAX is the largest id that passes and 2^32 the smallest that fails. The bad fragment
  // comes last, after two ordinary ones. Each id goes through three ways of reading: the parsed
  // message, the wire bytes, and a whole file from the store.
  for (const uint64_t id : {uint64_t{UINT32_MAX}, uint64_t{1} << 32, uint64_t{1} << 63,
                            UINT64_MAX}) {
    SCOPED_TRACE(id);
    const bool refused = id > UINT32_MAX;
    std::vector<Fragment> frags = {make_fragment(0, 3), make_fragment(5, 2)};
    frags.push_back(make_fragment(id, 4));
    pb::Manifest message = test_manifest(frags).to_pb();
    const std::string bytes = message.SerializeAsString();
    auto parsed = Manifest::from_pb(message);
    auto wired = Manifest::from_wire(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // A file holding the message, as another writer could have left it, read back whole.
    Manifest to_write = test_manifest(frags);
    // Writing does not check the ids, so the file with the oversized id is really stored, and the
    // refusal has to come from the read.
    auto written = write_manifest_file(*store, path, to_write, nullptr, nullptr);
    ASSERT_TRUE(written) << written.error().to_string();
    auto read = read_manifest(*store, path, std::nullopt);
    if (refused) {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().to_string(), ::testing::HasSubstr("does not fit the 32-bit"));
    } else {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->fragments->back().id, id);
    }
    if (refused) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().to_string(),
                  ::testing::HasSubstr(fmt::format(
                      "fragment id {} does not fit the 32-bit fragment ids of row addresses", id)));
      EXPECT_FALSE(wired.has_value());
    } else {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(parsed->fragments->back().id, id);
      ASSERT_TRUE(wired.has_value());
      EXPECT_EQ(wired->fragments->back().id, id);
    }
    ASSERT_TRUE(store->delete_object(path).has_value());
  }
}

// A manifest file holds nothing between its message and its trailer: bytes there (a few, or
// more than the tail first read) leave the length field short of the trailer, which is refused
// as damage by the manifest's read and by its stamp's, whatever size the caller gives.
TEST_F(ManifestFileTest, BytesBetweenTheMessageAndTheTrailerAreRefused) {
  Manifest m = test_manifest({make_fragment(0, 4), make_fragment(1, 6)});
  m.config["a"] = "b";
  const std::vector<IndexMetadata> indices = one_index();
  pb::Transaction txn;
  txn.set_read_version(0);
  txn.set_uuid("u");
  ASSERT_TRUE(write_manifest_file(*store, path, m, &indices, &txn).has_value());
  const std::string good = read_all();
  ASSERT_TRUE(read_manifest(*store, path, std::nullopt).has_value());
  // Follows the file's own pointers: the 8 bytes that start 16 before the end give the manifest's
  // position, and the 4 bytes there give the length of the message. With sections in front, the
  // position is not 0.
  const uint32_t length = base::load_le<uint32_t>(
      good.data() + base::load_le<uint64_t>(good.data() + good.size() - 16));
  for (const size_t gap : {size_t{1}, size_t{20}, static_cast<size_t>(kManifestTailSize) + 100}) {
    SCOPED_TRACE(gap);
    // The gap goes in just before the 16-byte trailer, which is kept unchanged. The position in it
    // still points at the true start of the manifest and the length field still has its old value,
    // but the trailer is now length + gap bytes away, which is the pair of numbers in the expected
    // text. The largest gap pushes the manifest's start out of the tail that is read first, so the
    // check must hold after the second read too.
    const std::string file = good.substr(0, good.size() - 16) + std::string(gap, '\x0A') +
                             good.substr(good.size() - 16);
    put(file);
    const std::string text =
        fmt::format("Invalid format: manifest length does not match. Expected {}, got {}", length,
                    length + gap);
    using Size = std::optional<uint64_t>;
    for (const Size size : {Size(), Size(file.size())}) {
      auto back = read_manifest(*store, path, size);
      ASSERT_FALSE(back.has_value());
      EXPECT_EQ(back.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(back.error().to_string().find(text), std::string::npos)
          << back.error().to_string();
      auto stamp = read_manifest_stamp(*store, path, size);
      ASSERT_FALSE(stamp.has_value());
      EXPECT_NE(stamp.error().to_string().find(text), std::string::npos);
    }
  }
}

// Both readers of a manifest's transaction section refuse a field of the wrong wire type (which
// the runtime alone would keep as unknown) and say where it is.
TEST_F(ManifestFileTest, TransactionSectionOfTheWrongWireTypeIsRefused) {
  Manifest m = test_manifest({make_fragment(0, 4)});
  pb::Transaction txn;
  txn.set_read_version(3);
  txn.GetReflection()->MutableUnknownFields(&txn)->AddVarint(2, 1);  // a uuid as a varint
  ASSERT_TRUE(write_manifest_file(*store, path, m, nullptr, &txn).has_value());
  const std::string expected =
      "failed to decode Protobuf message: Transaction.uuid: invalid wire type: Varint (expected "
      "LengthDelimited)";
  // This read keeps the tail of the file along with the manifest, and transaction_in_tail decodes
  // the section from those bytes. read_transaction_section further down fetches the section from
  // the store instead. Both are compared with the same text, so neither may fall back on a more
  // lenient parse.
  auto read = read_manifest_with_tail(*store, path, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  auto in_tail = transaction_in_tail(*read);
  ASSERT_FALSE(in_tail.has_value());
  EXPECT_EQ(in_tail.error().kind(), TorvoErrorKind::kIO);
  EXPECT_EQ(in_tail.error().boxed()->to_string(), expected);
  auto section = read_transaction_section(*store, path, std::nullopt, read->manifest);
  ASSERT_FALSE(section.has_value());
  EXPECT_EQ(section.error().boxed()->to_string(), expected);
}

// The file is framed piece by piece as io::write_message frames each message: a manifest with
// nested fields, metadata at every level, a timestamp and each optional piece, with and without
// the index and transaction sections, and one of 3,000 fragments (past the arena's first block).
TEST_F(ManifestFileTest, FileIsEachPieceFramedAsWriteMessageFramesIt) {
  auto nested = Schema::try_from_arrow(arrow::Schema({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("peaks",
                   arrow::DataType::list(arrow::Field(
                       "item",
                       arrow::DataType::struct_({arrow::Field("mz", arrow::DataType::float64(), true),
                                                 arrow::Field("i", arrow::DataType::float32(), true)}),
                       true)),
                   true),
      arrow::Field("name", arrow::DataType::utf8(), true),
  }));
  ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
  nested->metadata["origin"] = "test";
  nested->fields[1].children[0].children[0].metadata["unit"] = "m/z";
  // A position of 0 is a real value, distinct from no position. It has to survive the file, as the
  // comparison with the whole nested schema at the end requires.
  nested->fields[1].children[0].children[0].unenforced_primary_key_position = 0;
  std::vector<Fragment> many;
  for (uint64_t i = 0; i < 3000; ++i) many.push_back(make_fragment(i, 10));
  const std::vector<IndexMetadata> indices = one_index();
  pb::Transaction txn;
  txn.set_read_version(4);
  txn.set_uuid("u");
  for (bool sections : {false, true}) {
    for (size_t fragments : {size_t{1}, many.size()}) {
      SCOPED_TRACE(::testing::Message() << "sections " << sections << ", fragments " << fragments);
      Manifest m = Manifest::create(
          *nested,
          std::make_shared<const std::vector<Fragment>>(many.begin(), many.begin() + fragments),
          DataStorageFormat(encoding::TorvoFileVersion::kV2_0), {});
      m.version = 5;
      m.timestamp_nanos = 1'700'000'000'123'456'789u;
      m.tag = "t";
      m.branch = "b";
      m.transaction_file = "5-u.txn";
      m.writer_version = WriterVersion{"torvo", "1.2.3", "rc.1", "local"};
      m.config["k"] = "v";
      m.table_metadata["owner"] = "me";
      m.max_fragment_id = static_cast<uint32_t>(fragments - 1);
      m.next_row_id = 10 * fragments;
      auto w = write_manifest_file(*store, path, m, sections ? &indices : nullptr,
                                   sections ? &txn : nullptr);
      ASSERT_TRUE(w.has_value()) << w.error().to_string();

      // A second file is built from the general framing functions and compared byte for byte with
      // the one write_manifest_file made. It has its own path in the same store, and the next
      // round of the loop writes both again.
      const auto expected_path = io::ObjectPath::from_lenient("t/_versions/expected.manifest");
      auto writer = io::ObjectWriter::create(*store, expected_path);
      ASSERT_TRUE(writer.has_value());
      if (sections) {
        pb::IndexSection section;
        *section.add_indices() = index_to_pb(indices[0]);
        // Sections go in the order index, then transaction, then manifest. write_message returns
        // the position at which a message starts, and each position must equal the one the first
        // writer recorded in the manifest. Swapping the two sections would change both positions
        // and the manifest bytes with them.
        ASSERT_EQ(io::write_message(**writer, section).value(), *m.index_section);
        ASSERT_EQ(io::write_message(**writer, txn).value(), *m.transaction_section);
      }
      // By now m carries the section positions that write_manifest_file filled in, so to_pb gives
      // the same message the first file holds. Converting it before that write would leave the
      // positions out, and the files would differ.
      auto position = io::write_message(**writer, m.to_pb());
      ASSERT_TRUE(position.has_value());
      ASSERT_TRUE(io::write_footer(**writer, *position, 0, 2, {{'T', 'O', 'R', 'V'}}).has_value());
      ASSERT_TRUE((*writer)->shutdown().has_value());

      const std::string file = read_all();
      EXPECT_EQ(w->size, file.size());
      EXPECT_TRUE(file == store->read_one_all(expected_path)->to_string());
      auto back = read_manifest(*store, path, std::nullopt);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_EQ(back->schema, *nested);
      EXPECT_EQ(back->fragments->size(), fragments);
    }
  }
}

// Manifests and transaction sections of every small size read back as written: each piece of
// the file is its length and its own bytes, nothing more, whatever buffer it was built in.
TEST_F(ManifestFileTest, PiecesOfEverySmallSizeReadBack) {
  std::set<size_t> manifest_sizes, transaction_sizes;
  for (size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    // No fields, so that the smallest manifests are a few bytes.
    Manifest m = Manifest::create(Schema{}, std::make_shared<const std::vector<Fragment>>(),
                                  DataStorageFormat(encoding::TorvoFileVersion::kV2_0), {});
    m.writer_version.reset();
    // For n = 0 the tag is left absent rather than set to an empty text, because a present empty
    // tag would still take bytes and the smallest manifest would not be reached.
    if (n > 0) m.tag = std::string(n, 't');
    pb::Transaction txn;
    txn.set_uuid(std::string(n, 'u'));
    const pb::Transaction* const sections[] = {nullptr, &txn};
    for (const pb::Transaction* section : sections) {
      auto w = write_manifest_file(*store, path, m, nullptr, section);
      ASSERT_TRUE(w.has_value()) << w.error().to_string();
      // Measured after the write, since writing a transaction section records its position in the
      // manifest, which can make the message larger. The expected file size is then 4 + section, 4
      // + manifest and 16 for the trailer, with the first term dropped when there is no section.
      const size_t manifest_size = m.to_pb().ByteSizeLong();
      manifest_sizes.insert(manifest_size);
      const size_t section_size = section ? 4 + txn.ByteSizeLong() : 0;
      if (section) transaction_sizes.insert(txn.ByteSizeLong());
      EXPECT_EQ(w->size, section_size + 4 + manifest_size + 16);
      EXPECT_EQ(read_all().size(), w->size);
      auto back = read_manifest(*store, path, std::nullopt);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_EQ(back->tag, m.tag);
      if (section) {
        auto t = read_transaction_section(*store, path, std::nullopt, *back);
        ASSERT_TRUE(t.has_value() && t->has_value());
        EXPECT_EQ((*t)->uuid(), txn.uuid());
      }
    }
  }
  // The sweep reaches the sizes a grown buffer rounds up (16 to 29 framed bytes) and past them.
  EXPECT_LE(*manifest_sizes.begin(), 16u);
  // A transaction with an empty uuid and nothing else serializes to no bytes at all. Its section
  // is then only the 4-byte length 0, and it still has to read back as present, which the check
  // inside the loop requires.
  EXPECT_EQ(*transaction_sizes.begin(), 0u);
  EXPECT_GE(*transaction_sizes.rbegin(), 64u);
}

TEST_F(ManifestFileTest, PlainManifestIsAtZero) {
  Manifest m = test_manifest({});
  ASSERT_TRUE(write_manifest_file(*store, path, m, nullptr, nullptr).has_value());
  std::string file = read_all();
  // Without sections the manifest is the first thing in the file, so its position in the trailer
  // is 0 and its length field is at offset 0. The file then holds the message plus 4 bytes of
  // length and 16 of trailer, hence the 20. Several later tests rely on this when they change the
  // length at the start of a file.
  EXPECT_EQ(base::load_le<uint64_t>(file.data() + file.size() - 16), 0u);
  EXPECT_EQ(base::load_le<uint32_t>(file.data()), file.size() - 20);
  EXPECT_FALSE(m.index_section);
  auto back = read_manifest(*store, path, std::nullopt);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(read_index_section(*store, path, std::nullopt, *back)->empty());
  // Without a section nothing is read, so a file that is not there is no error either.
  auto elsewhere = read_index_section(*store, io::ObjectPath::from_lenient("gone/1.manifest"),
                                      std::nullopt, *back);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().to_string();
  EXPECT_TRUE(elsewhere->empty());
}

TEST_F(ManifestFileTest, LargeManifestAndStaleKnownSize) {
  std::vector<Fragment> frags;
  for (uint64_t i = 0; i < 3000; ++i) frags.push_back(make_fragment(i, 10));
  Manifest m = test_manifest(frags);
  ASSERT_TRUE(write_manifest_file(*store, path, m, nullptr, nullptr).has_value());
  uint64_t size = read_all().size();
  // The file must be larger than the tail a read fetches first, or the second read for the earlier
  // bytes would not take place and this test would cover the same path as the small manifests.
  ASSERT_GT(size, kManifestTailSize);
  // The size a caller passes is a hint. It may be unknown, right, 100 bytes too small, or 5, which
  // is less than a trailer; the manifest has to be found in each case. With a size that is too
  // small, the bytes at the supposed end are not the trailer, so the reader cannot rely on it.
  for (std::optional<uint64_t> known : {std::optional<uint64_t>(), std::optional(size),
                                        std::optional(size - 100), std::optional<uint64_t>(5)}) {
    auto back = read_manifest(*store, path, known);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->fragments->size(), 3000u);
  }
}

// A size given larger than the file (the file at the path was written again, smaller, since the
// size was learnt) is out of date like a smaller one: the read asks the store and succeeds,
// whether the store answers the long range short (local files) or refuses it (memory).
TEST(ManifestReadTest, KnownSizeLargerThanTheFileIsAskedAgain) {
  TempDir dir;
  auto local = io::ObjectStore::local();
  for (auto store : {io::ObjectStore::memory(), local}) {
    // The local store works on real directories and needs a path inside the temporary one, while
    // the memory store takes a bare name. The store pointers are compared to choose, as both have
    // the same type.
    const io::ObjectPath path = store == local ? dir.store_path("1.manifest")
                                               : io::ObjectPath::from_lenient("1.manifest");
    // One fragment gives a file that fits in the first tail read, and 3000 give one that does not,
    // so an outdated size is tried on both paths of the reader.
    for (uint64_t fragments : {1, 3000}) {
      SCOPED_TRACE(fmt::format("{} store, {} fragments", store->scheme, fragments));
      std::vector<Fragment> frags;
      for (uint64_t i = 0; i < fragments; ++i) frags.push_back(make_fragment(i, 10));
      Manifest m = test_manifest(frags);
      auto written = write_manifest_file(*store, path, m, nullptr, nullptr);
      ASSERT_TRUE(written.has_value());
      for (uint64_t extra : {1, 100, 100000}) {
        auto back = read_manifest(*store, path, written->size + extra);
        ASSERT_TRUE(back.has_value()) << extra << ": " << back.error().to_string();
        EXPECT_EQ(back->fragments->size(), fragments);
      }
    }
  }
}

// A store that answers every range a few bytes short, at its end.
class ShortRangeStore final : public io::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  io::ClientResult<io::Bytes> get_range(const io::ObjectPath& p, io::ByteRange range) override {
    auto whole = ForwardingStore::get_range(p, range);
    // Errors pass through untouched. An empty answer does as well, since taking 1 from a size of 0
    // would wrap to a huge length. Otherwise exactly one byte is dropped from the end, and the
    // call still reports success, so the reader can notice only by comparing the length it got
    // with the length it asked for.
    if (!whole || whole->size() == 0) return whole;
    return io::Bytes::copy_of(whole->span().subspan(0, whole->size() - 1));
  }
};

// The tail of a manifest, and the bytes before it when the tail does not hold the manifest, are
// refused when the store answers them short: their places are counted from the end of the
// bytes asked, which a short answer does not hold.
TEST(ManifestReadTest, RangesAnsweredShortAreRefused) {
  for (uint64_t fragments : {1, 3000}) {
    SCOPED_TRACE(fragments);
    auto store = io::ObjectStore::memory();
    const auto path = io::ObjectPath::from_lenient("1.manifest");
    std::vector<Fragment> frags;
    for (uint64_t i = 0; i < fragments; ++i) frags.push_back(make_fragment(i, 10));
    Manifest m = test_manifest(frags);
    ASSERT_TRUE(write_manifest_file(*store, path, m, nullptr, nullptr).has_value());
    // The manifest is written through the plain store first. The copy then gets a wrapper round
    // the same inner store, so it sees the same file but gets shortened answers, while the
    // original store object is left as it was.
    auto short_store = std::make_shared<io::ObjectStore>(*store);
    short_store->inner = std::make_shared<ShortRangeStore>(store->inner);
    auto back = read_manifest(*short_store, path, std::nullopt);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(back.error().to_string().find("was read short"), std::string::npos)
        << back.error().to_string();
  }
}

// A manifest that does not decode says why and in which fields, innermost first.
TEST(ManifestDecodeTest, ErrorNamesTheReasonAndTheFields) {
  // Three nested fields with the number 2: 15 bytes of Manifest.fragments hold 13 bytes of
  // DataFragment.files, which hold 11 bytes of DataFile.fields. Those 11 bytes are one varint
  // whose first ten bytes all have the continuation bit set, and a varint may have at most ten
  // bytes. The lengths agree with each other, so the number itself is what fails, and the error
  // can name the whole way down to it.
  std::string bad_varint = "\x12\x0F\x12\x0D\x12\x0B" + std::string(10, '\xFF') + "\x01";
  const std::pair<std::string, std::string> cases[] = {
      {bad_varint,
       "TorvoError(IO): failed to decode Protobuf message: DataFile.fields: DataFragment.files: "
       "Manifest.fragments: invalid varint, "},
      {std::string(1, '\0'), "failed to decode Protobuf message: invalid tag value: 0, "},
      {"\x12\x05\x12", "failed to decode Protobuf message: Manifest.fragments: buffer underflow, "},
      {"\x08\x01", "Manifest.fields: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r =
        decode_manifest(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
  }
}

TEST_F(ManifestFileTest, DamagedFilesGiveTheirErrors) {
  Manifest m = test_manifest({make_fragment(0, 4)});
  ASSERT_TRUE(write_manifest_file(*store, path, m, nullptr, nullptr).has_value());
  const std::string good = read_all();
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
    std::optional<TorvoErrorKind> kind = std::nullopt;
  };
  std::string bad_magic = good;
  bad_magic.back() = 'X';
  // The file has no sections, so its length field is the first 4 bytes and can be changed directly
  // at data(). One more than the true length makes the message run into the trailer, and one less
  // leaves a byte between them.
  std::string long_len = good;
  base::store_le<uint32_t>(long_len.data(), base::load_le<uint32_t>(good.data()) + 1);
  std::string short_len = good;
  base::store_le<uint32_t>(short_len.data(), base::load_le<uint32_t>(good.data()) - 1);
  std::string zero_len = good;
  base::store_le<uint32_t>(zero_len.data(), 0);
  // Only the position in the trailer is changed, to 2^30, far beyond this small file. The magic
  // bytes behind it stay right, so the failure comes from the position.
  std::string far_pos = good;
  base::store_le<uint64_t>(far_pos.data() + far_pos.size() - 16, 1 << 30);
  // The message's first tag names wire type 7, which no field has.
  std::string bad_body = good;
  // The position in the trailer leads to the length field, and the message starts 4 bytes after
  // it. The frame around it stays intact, so the error comes from decoding the body and not from
  // the framing checks.
  bad_body[base::load_le<uint64_t>(good.data() + good.size() - 16) + 4] = 0x07;
  const Case cases[] = {
      {"tiny", "0123456789", "Invalid format: file size is smaller than 16 bytes"},
      {"magic", bad_magic, "Invalid format: magic number does not match"},
      // A length past the file's bytes is a short read of the file.
      {"length", long_len, "Invalid format: manifest length does not match. Expected ",
       TorvoErrorKind::kIO},
      // A shorter one leaves bytes before the trailer that no manifest file holds, wherever
      // it cuts the message (on a field's boundary too, or all of it).
      {"short length", short_len,
       fmt::format("Invalid format: manifest length does not match. Expected {}, got {}",
                   base::load_le<uint32_t>(good.data()) - 1, base::load_le<uint32_t>(good.data())),
       TorvoErrorKind::kInvalidInput},
      {"zero length", zero_len,
       fmt::format("Invalid format: manifest length does not match. Expected 0, got {}",
                   base::load_le<uint32_t>(good.data())),
       TorvoErrorKind::kInvalidInput},
      {"position", far_pos, "does not fit a file of"},
      {"body", bad_body,
       "TorvoError(IO): failed to decode Protobuf message: invalid wire type value: 7, "},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    auto r = read_manifest(*store, path, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << r.error().to_string();
    if (c.kind) {
      EXPECT_EQ(r.error().kind(), *c.kind) << c.name;
    }
    // A caller's wrong size, here 10 bytes, must not make a damaged file readable. The stamp read
    // after it has to fail with exactly the same text as the full read, so that the shortcut
    // cannot report a version for a file the full read refuses.
    auto sized = read_manifest(*store, path, 10);
    EXPECT_FALSE(sized.has_value()) << c.name;
    auto stamp = read_manifest_stamp(*store, path, std::nullopt);
    ASSERT_FALSE(stamp.has_value()) << c.name;
    EXPECT_EQ(stamp.error().to_string(), r.error().to_string()) << c.name;
  }
}

// Every truncation and every single flipped byte of a real manifest file gives an error or a
// manifest, never a crash (the sanitizer build checks the "never a crash" part).
TEST_F(ManifestFileTest, MutationsNeverCrash) {
  Manifest m = test_manifest({make_fragment(0, 4, 1), make_fragment(1, 6)});
  m.config["a"] = "b";
  std::vector<IndexMetadata> indices(1);
  indices[0].uuid = new_uuid();
  ASSERT_TRUE(write_manifest_file(*store, path, m, &indices, nullptr).has_value());
  const std::string good = read_all();
  size_t failures = 0;
  // The cuts run from an empty file to one that lacks its last byte. The end of a cut file is not
  // its trailer, so each of them has to fail, and the count below must equal the number of cuts.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    put(good.substr(0, cut));
    auto r = read_manifest(*store, path, std::nullopt);
    if (!r) ++failures;
  }
  EXPECT_EQ(failures, good.size());  // a truncated file never reads as a manifest
  for (size_t i = 0; i < good.size(); ++i) {
    // The three masks change the lowest bit, the highest bit and the whole byte. In a varint the
    // highest bit says whether another byte follows, so flipping it makes neighbouring fields run
    // together or fall apart. The results are not compared with anything, since a flipped byte
    // inside a text or a number can still give a valid manifest.
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      put(bad);
      auto r = read_manifest(*store, path, std::nullopt);
      if (r) (void)read_index_section(*store, path, std::nullopt, *r);
    }
  }
}

// ---- manifests and index sections read from their wire form ----

std::span<const uint8_t> span_of(const std::string& s) {
  // The span only borrows the string's bytes. A string made within a call lives until the end of
  // that full expression, so such a span must not be stored and used later.
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A field of wire type 2 (length-delimited) with its tag and length as varints.
std::string delimited(uint32_t field, const std::string& bytes) {
  std::string out;
  auto varint = [&](uint64_t v) {
    // Seven bits go out at a time, lowest first, with the high bit set while more follow. Field 16
    // has the tag 16 * 8 + 2 = 130, which becomes 0x82 and then 0x01, while field 15 gives 122 and
    // fits in one byte. The test comes at the end of the loop so that a value of 0, such as the
    // length of an empty payload, still writes its one byte.
    do {
      out.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v != 0);
  };
  varint(uint64_t{field} << 3 | 2);
  varint(bytes.size());
  return out + bytes;
}

// A fragment whose deletion file has a type the conversion does not know.
pb::DataFragment fragment_of_unknown_deletion_type() {
  pb::DataFragment fragment = fragment_to_pb(make_fragment(0, 4, 1));
  fragment.mutable_deletion_file()->set_file_type(
      static_cast<pb::DeletionFile::DeletionFileType>(2));
  return fragment;
}

std::string describe(const Manifest& m) {
  std::string offsets;
  for (uint64_t o : m.fragment_offsets) offsets += std::to_string(o) + ' ';
  // The offsets are added to the text on their own, so that two manifests with the same message
  // but different offsets do not pass as equal.
  return m.to_pb().DebugString() + "offsets " + offsets;
}

// What the parse road gives for a manifest's bytes: the manifest, or the error's text.
std::string manifest_by_message(const std::string& bytes) {
  pb::Manifest message;
  // The outcomes of the parse road become one text: cannot decode, decodes but does not convert,
  // or the description of the manifest. The sweep compares this with the description of what the
  // wire reader gave, so a copy the wire reader accepts and the parse refuses shows up as a
  // mismatch against an "error:" text.
  if (!message.ParseFromString(bytes)) return "error: does not decode";
  auto m = Manifest::from_pb(message);
  if (!m) return "error: " + m.error().to_string();
  return describe(*m);
}

std::string describe(const std::vector<IndexMetadata>& indices) {
  std::string out;
  for (const auto& index : indices) {
    pb::IndexMetadata m = index_to_pb(index);
    const google::protobuf::Any details = m.index_details();
    m.clear_index_details();  // printed apart: the text form would look up its type
    out += m.DebugString() + "details " + details.type_url() + " " + details.value() + "\n";
  }
  return out;
}

std::string indices_by_message(const std::string& bytes) {
  pb::IndexSection section;
  if (!section.ParseFromString(bytes)) return "error: does not decode";
  auto indices = indices_from_pb(section.indices());
  if (!indices) return "error: " + indices.error().to_string();
  return describe(*indices);
}

// The damaged copies a wire road reads must read as the parse reads them. Counts the copies read
// and left to the parse.
template <class ByWire, class Describe>
void sweep(const std::string& good, ByWire by_wire, Describe by_message, int& read, int& left) {
  // The comparison runs one way. Where the wire reader gives a value, it must describe the same
  // thing as the parse; where it declines, the copy is merely counted, because callers go to the
  // parse then. A reader that declined everything would pass this loop, which is why the tests
  // that use it also demand a minimum of both counts, added up over their calls.
  for (const std::string& bad : encoding::testing::damaged_copies(good)) {
    if (auto wire = by_wire(bad)) {
      ++read;
      EXPECT_EQ(describe(*wire), by_message(bad));
    } else {
      ++left;
    }
  }
}

// Manifests of every piece a writer stores: every optional field, each sequence member, deletion
// files, base paths with and without a name, nested fields with metadata, negative field ids,
// stable row ids, no data format (inferred), and none at all.
std::vector<std::string> written_manifests() {
  std::vector<std::string> out;
  auto nested = Schema::try_from_arrow(arrow::Schema({
      arrow::Field("id", arrow::DataType::int64(), false),
      arrow::Field("peaks",
                   arrow::DataType::list(arrow::Field("item",
                                                      arrow::DataType::struct_({arrow::Field(
                                                          "mz", arrow::DataType::float64(), true)}),
                                                      true)),
                   true),
  }));
  EXPECT_TRUE(nested.has_value());
  nested->metadata["origin"] = "test";
  nested->fields[1].children[0].children[0].metadata["unit"] = "m/z";
  // This fragment and the next one share out the forms a sequence can take: inline bytes, an
  // external file, present but empty, and absent. One has two data files and a deletion file with
  // a base id, the other an array deletion file with neither a count nor a base id.
  Fragment full = make_fragment(9, 100, 4);
  full.files[0].base_id = 2;
  full.files[0].fields = {-1, 5};
  full.files.push_back(make_fragment(10, 1).files[0]);
  full.deletion_file->base_id = 2;
  full.row_id_meta = RowIdMeta{std::string("\x01\x02", 2)};
  full.last_updated_at_version_meta = RowIdMeta{ExternalFile{"seq.bin", 10, 20}};
  full.created_at_version_meta = RowIdMeta{std::string()};
  Fragment plain = make_fragment(3, 10);
  plain.row_id_meta = RowIdMeta{ExternalFile{"ids.bin", 0, 7}};
  plain.deletion_file = DeletionFile{5, 6, DeletionFileType::kArray, std::nullopt, std::nullopt};

  Manifest m = Manifest::create(
      *nested, std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{full, plain}),
      DataStorageFormat(encoding::TorvoFileVersion::kV2_0), {});
  m.version = 7;
  m.version_aux_data = 3;
  m.timestamp_nanos = 1'700'000'000'123'456'789u;
  m.tag = "t";
  m.branch = "b";
  m.transaction_file = "7-u.txn";
  m.writer_version = WriterVersion{"torvo", "1.2.3", "rc.1", "local"};
  m.config["k"] = "v";
  m.config["empty"] = "";
  m.table_metadata["owner"] = "me";
  m.base_paths[2] = BasePath{2, "n", true, "/x"};
  m.base_paths[5] = BasePath{5, std::nullopt, false, "file:///y"};
  // These positions are plain numbers for the message; no file stands behind them, because this
  // manifest is serialized but not written. The index position 0 checks once more that a present
  // zero is kept.
  m.index_section = 0;
  m.transaction_section = 1234;
  m.max_fragment_id = 10;
  m.next_row_id = 110;
  // Passing true for stable row ids succeeds only because both fragments were given row ids above.
  // The call comes late so that the flags reflect the config, the base paths and the deletion
  // files.
  EXPECT_TRUE(m.apply_feature_flags(true, true).has_value());
  out.push_back(m.to_pb().SerializeAsString());

  pb::Manifest inferred = test_manifest({make_fragment(0, 1), make_fragment(1, 2, 0)}).to_pb();
  inferred.clear_data_format();
  out.push_back(inferred.SerializeAsString());
  out.push_back(test_manifest({}).to_pb().SerializeAsString());
  out.push_back("");
  return out;
}

TEST(ManifestWireTest, ReadsWhatTheMessageReadsAndLeavesTheRest) {
  auto by_wire = [](const std::string& bytes) { return Manifest::from_wire(span_of(bytes)); };
  int read = 0, left = 0;
  for (const std::string& good : written_manifests()) {
    auto got = by_wire(good);
    // The undamaged bytes must be taken by the wire reader itself, down to the empty input, which
    // is a valid message with everything at its default. Declining them would be correct but would
    // mean that ordinary files take the slower road through the message.
    ASSERT_TRUE(got.has_value()) << manifest_by_message(good);
    EXPECT_EQ(describe(*got), manifest_by_message(good));
    sweep(good, by_wire, manifest_by_message, read, left);
  }
  EXPECT_GT(read, 1000);
  EXPECT_GT(left, 1000);
}

// Forms the parse reads by its own rules (a field given again is merged or replaces the first, a
// later oneof member replaces the first, a map key given twice keeps the last, unknown fields
// are kept) or that it or the conversion refuses: the wire road leaves each to the parse.
TEST(ManifestWireTest, LeavesUnusualFormsToTheMessage) {
  const pb::Manifest base = test_manifest({make_fragment(0, 4)}).to_pb();
  const std::string good = base.SerializeAsString();
  // The base manifest's own fragment is removed and the given bytes are appended as field 2, so
  // the altered fragment is the only one and is the sole reason for the reader to decline.
  auto with_fragment = [&](const std::string& fragment) {
    pb::Manifest m = base;
    m.clear_fragments();
    return m.SerializeAsString() + delimited(2, fragment);
  };
  const std::string fragment = fragment_to_pb(make_fragment(0, 4)).SerializeAsString();
  auto entry = [](uint32_t field, const std::string& key, const std::string& value) {
    return delimited(field, delimited(1, key) + delimited(2, value));
  };
  const pb::DataFragment unknown_deletion = fragment_of_unknown_deletion_type();
  pb::Manifest stable = base;
  stable.set_reader_feature_flags(FEATURE_STABLE_ROW_IDS);
  pb::Manifest orphan = base;
  // No field of the schema has the id 9, so the second field names a parent that does not come
  // before it, and the tree cannot be built in one pass.
  orphan.mutable_fields(1)->set_parent_id(9);
  // Nine bytes with the continuation bit and a final 1 make 2^64 - 1, the varint form of -1 in a
  // 64-bit field. Behind the tag 0x08 it sets a timestamp's seconds to -1, and behind 0x30 it sets
  // the index section's position.
  const std::string ten_bytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
  struct Case {
    const char* name;
    std::string bytes;
    bool parses;  // the parse reads it (else it fails)
  };
  const Case cases[] = {
      {"the version given twice", good + "\x18\x05", true},
      {"a field the manifest does not define", good + "\x88\x01\x01", true},
      {"the data format given twice", good + delimited(15, delimited(2, "2.1")), true},
      {"a config key given twice", good + entry(16, "k", "1") + entry(16, "k", "2"), true},
      {"a tag that is not ASCII", good + delimited(8, "\xc3\xa9"), true},
      {"a tag that is not UTF-8", good + delimited(8, "\xc3\x28"), false},
      {"a negative commit time", good + delimited(7, "\x08" + ten_bytes), true},
      {"an index section position in ten bytes", good + "\x30" + ten_bytes, true},
      {"two row-id members",
       with_fragment(fragment + delimited(5, "\x01") + delimited(6, delimited(1, "x"))), true},
      {"two last-updated members",
       with_fragment(fragment + delimited(8, delimited(1, "x")) + delimited(7, "\x01")), true},
      {"two created members",
       with_fragment(fragment + delimited(9, "\x01") + delimited(10, delimited(1, "x"))), true},
      {"a data file's field id in five bytes",
       with_fragment(fragment + delimited(2, delimited(2, "\xff\xff\xff\xff\x0f"))), true},
      {"a fragment field the message does not define", with_fragment(fragment + "\x58\x01"), true},
      {"a deletion file of an unknown type", with_fragment(unknown_deletion.SerializeAsString()),
       true},
      {"stable row ids without row ids", stable.SerializeAsString(), true},
      {"a field whose parent does not precede it", orphan.SerializeAsString(), true},
      {"a base path's name given twice",
       good + delimited(18, delimited(2, "a") + delimited(2, "b")), true},
      {"cut", good.substr(0, good.size() - 3), false},
      // The parse takes a tag and a length in at most five bytes, however small their value.
      {"a tag in six bytes", good + std::string("\xc2\x80\x80\x80\x80\x00\x01t", 8), false},
      {"a length in six bytes", good + std::string("\x42\x81\x80\x80\x80\x80\x00t", 8),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Manifest message;
    // Pins both roads for each case. The first check records whether the protobuf parse accepts
    // the bytes, which shows that most of these inputs are legal messages and not damage; the
    // second requires the wire reader to decline regardless. If it took one, it would have to
    // repeat the parse's rules for merging and replacing exactly.
    EXPECT_EQ(message.ParseFromString(c.bytes), c.parses);
    EXPECT_FALSE(Manifest::from_wire(span_of(c.bytes)).has_value()) << manifest_by_message(c.bytes);
  }
}

// The stamp read gives the version and commit time the whole read gives: for a plain manifest,
// one past the first read's tail, with a stale size, and for forms only the parse reads (a
// version given twice keeps the last, a negative time reads as none).
TEST_F(ManifestFileTest, StampIsWhatTheWholeReadGives) {
  std::vector<Fragment> many;
  for (uint64_t i = 0; i < 3000; ++i) many.push_back(make_fragment(i, 10));
  Manifest small = test_manifest({make_fragment(0, 4)});
  small.version = 7;
  small.timestamp_nanos = static_cast<unsigned __int128>(1'700'000'000) * 1'000'000'000 + 42;
  Manifest large = test_manifest(many);
  large.version = 9;
  large.timestamp_nanos = 5;
  const std::string ten_bytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
  const std::string good = small.to_pb().SerializeAsString();
  // Builds a complete file round a message: a 4-byte length, the body, and a trailer with position
  // 0, the numbers 0 and 2 and the magic bytes. The explicit 16 keeps the zero bytes of the
  // trailer, which would otherwise end the literal at once.
  auto framed = [](const std::string& body) {
    std::string file(4, '\0');
    base::store_le<uint32_t>(file.data(), static_cast<uint32_t>(body.size()));
    file += body;
    file += std::string("\0\0\0\0\0\0\0\0\0\0\2\0TORV", 16);
    return file;
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // else `large` as written
    uint64_t version;
    unsigned __int128 time;
  };
  // The appended bytes use the rule that later fields win. 0x18 0x05 sets field 3, the version,
  // again, so 5 replaces 7. The second timestamp is merged into the first: its seconds become -1
  // while the 42 nanoseconds stay, and the result lies before 1970 and so reads as 0.
  const Case cases[] = {
      {"plain", framed(good), 7, small.timestamp_nanos},
      {"past the tail", std::nullopt, 9, 5},
      {"the version given twice", framed(good + "\x18\x05"), 5, small.timestamp_nanos},
      {"a negative commit time", framed(good + delimited(7, "\x08" + ten_bytes)), 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      put(*c.file);
    } else {
      ASSERT_TRUE(write_manifest_file(*store, path, large, nullptr, nullptr).has_value());
    }
    const uint64_t size = read_all().size();
    // The size is given as unknown, right and 10 bytes too small. Both reads get the same hint and
    // are compared with the expected values separately, so a mistake they share is found as well.
    for (std::optional<uint64_t> known : {std::optional<uint64_t>(), std::optional(size),
                                          std::optional<uint64_t>(size - 10)}) {
      auto whole = read_manifest(*store, path, known);
      auto stamp = read_manifest_stamp(*store, path, known);
      ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
      ASSERT_TRUE(stamp.has_value()) << stamp.error().to_string();
      EXPECT_EQ(stamp->version, c.version);
      EXPECT_EQ(whole->version, c.version);
      EXPECT_TRUE(stamp->timestamp_nanos == c.time);
      EXPECT_TRUE(whole->timestamp_nanos == c.time);
    }
  }
}

std::vector<IndexMetadata> written_indices() {
  // The entries go from full to bare: the first has a bitmap, details, a time and files, the
  // second negative numbers and a base id, and the third only a uuid. The uuids are new on each
  // call, so two calls give different entries; a test that compares results keeps one vector, as
  // the section test below does.
  std::vector<IndexMetadata> indices(3);
  indices[0].uuid = new_uuid();
  indices[0].name = "rt_idx";
  indices[0].fields = {4};
  indices[0].dataset_version = 3;
  auto bitmap = std::make_shared<RoaringBitmap>();
  bitmap->add(0);
  bitmap->add(70000);
  indices[0].fragment_bitmap = bitmap;
  auto details = std::make_shared<google::protobuf::Any>();
  details->set_type_url("/torvo.index.pb.BTreeIndexDetails");
  details->set_value(std::string("\x08\x01\x00", 3));
  indices[0].index_details = details;
  indices[0].index_version = 1;
  indices[0].created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
  indices[0].files = std::vector<IndexFile>{{"page_data.torvo", 10}, {"page_lookup.torvo", 0}};
  indices[1].uuid = new_uuid();
  indices[1].name = "other";
  indices[1].fields = {-2, 1};
  indices[1].index_version = -1;
  indices[1].base_id = 3;
  indices[2].uuid = new_uuid();
  return indices;
}

std::string section_bytes(const std::vector<IndexMetadata>& indices) {
  pb::IndexSection section;
  for (const auto& index : indices) *section.add_indices() = index_to_pb(index);
  return section.SerializeAsString();
}

TEST(IndexSectionWireTest, ReadsWhatTheMessageReadsAndLeavesTheRest) {
  auto by_wire = [](const std::string& bytes) { return indices_from_wire(span_of(bytes)); };
  const std::vector<IndexMetadata> all = written_indices();
  int read = 0, left = 0;
  // The section is tried with all three entries, without the first, and empty. An empty section is
  // zero bytes long and must read as an empty list, not as a failure.
  for (const auto& indices : {all, std::vector<IndexMetadata>(all.begin() + 1, all.end()),
                              std::vector<IndexMetadata>{}}) {
    const std::string good = section_bytes(indices);
    auto got = by_wire(good);
    ASSERT_TRUE(got.has_value()) << indices_by_message(good);
    // Compared with the original structs as well as with the text of the parse road: a fault
    // shared by both roads would pass the text comparison alone.
    EXPECT_TRUE(*got == indices);
    EXPECT_EQ(describe(*got), indices_by_message(good));
    sweep(good, by_wire, indices_by_message, read, left);
  }
  EXPECT_GT(read, 500);
  EXPECT_GT(left, 500);
}

TEST(IndexSectionWireTest, LeavesUnusualFormsToTheMessage) {
  const IndexMetadata index = written_indices()[0];
  auto section_of = [](const pb::IndexMetadata& m) { return delimited(1, m.SerializeAsString()); };
  const pb::IndexMetadata good = index_to_pb(index);
  // Takes a function that edits a copy of the good entry, so each case below differs from a
  // readable entry in a single point and the good one stays usable for the next case.
  auto changed = [&](auto change) {
    pb::IndexMetadata m = good;
    change(m);
    return section_of(m);
  };
  const std::string entry = good.SerializeAsString();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Two cases need a word on their numbers. The index version ff ff ff ff 0f is -1 cut to five
  // bytes; protobuf writers store a negative int32 in ten, and the entry with version -1 in
  // written_indices is read in that form. A creation time of 2^62 milliseconds cannot be turned
  // into nanoseconds in 64 bits.
  const Case cases[] = {
      {"no uuid", changed([](pb::IndexMetadata& m) { m.clear_uuid(); })},
      {"a uuid of 15 bytes",
       changed([](pb::IndexMetadata& m) { m.mutable_uuid()->set_uuid(std::string(15, 'x')); })},
      {"a bitmap that does not read",
       changed([](pb::IndexMetadata& m) { m.set_fragment_bitmap("\x01\x02\x03"); })},
      {"a creation time past the clock's range",
       changed([](pb::IndexMetadata& m) { m.set_created_at(uint64_t{1} << 62); })},
      {"the name given twice", delimited(1, entry + delimited(3, "y"))},
      {"a name that is not ASCII", delimited(1, entry + delimited(3, "\xc3\xa9"))},
      {"a field the entry does not define", delimited(1, entry + "\x58\x01")},
      {"details with a field Any does not define",
       delimited(1, entry + delimited(6, delimited(1, "t") + "\x18\x01"))},
      {"an index version in five bytes", delimited(1, entry + "\x38\xff\xff\xff\xff\x0f")},
      {"a field the section does not define", section_of(good) + "\x10\x01"},
      {"cut", section_of(good).substr(0, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(indices_from_wire(span_of(c.bytes)).has_value()) << indices_by_message(c.bytes);
  }
}

// The check a transaction's index entries get agrees with their reading, on each written entry
// and each of its damaged copies: readable exactly when read.
TEST(IndexSectionWireTest, AnEntryIsReadableExactlyWhenItReads) {
  int readable = 0, unreadable = 0;
  for (const IndexMetadata& index : written_indices()) {
    const std::string good = index_to_pb(index).SerializeAsString();
    EXPECT_TRUE(index_wire_readable(span_of(good)));
    for (const std::string& bad : encoding::testing::damaged_copies(good)) {
      const bool reads = index_from_wire(span_of(bad)).has_value();
      // Unlike the sweep, this comparison runs both ways: the check may neither accept an entry
      // that fails to read nor refuse one that reads. A change to what index_from_wire accepts
      // therefore needs the same change in index_wire_readable.
      EXPECT_EQ(index_wire_readable(span_of(bad)), reads);
      ++(reads ? readable : unreadable);
    }
  }
  EXPECT_GT(readable, 100);
  EXPECT_GT(unreadable, 100);
}

// What the load checks of a transaction's bytes: that they parse and convert.
bool parses_and_converts(const std::string& bytes) {
  pb::Transaction message;
  // The conversion runs only if the parse succeeded, so a half-filled message from a failed parse
  // is not converted. The message may be moved from because nothing reads it afterwards.
  return message.ParseFromString(bytes) && Transaction::from_pb(std::move(message)).has_value();
}

std::vector<pb::Transaction> written_transactions() {
  std::vector<pb::Transaction> out;
  op::Append append;
  append.fragments = {make_fragment(3, 10), make_fragment(4, 2, 1)};
  append.fragments[1].row_id_meta = RowIdMeta{std::string("\x01", 1)};
  out.push_back(transaction_to_protobuf(Transaction::create(4, append)));
  Transaction tagged = Transaction::create(0, op::Append{});
  tagged.tag = "t";
  tagged.transaction_properties =
      std::make_shared<const TransactionProperties>(TransactionProperties{{"k", "v"}, {"e", ""}});
  out.push_back(transaction_to_protobuf(tagged));
  op::CreateIndex index;
  index.new_indices = written_indices();
  // This second call makes new uuids, so the removed entry is not the same as the one of that name
  // among the new entries.
  index.removed_indices = {written_indices()[1]};
  out.push_back(transaction_to_protobuf(Transaction::create(7, index)));
  out.push_back(transaction_to_protobuf(Transaction::create(7, op::CreateIndex{})));
  return out;
}

// A transaction the writer stores as an append or an index change is taken from its wire form,
// and of its damaged copies (each byte changed, each cut) only ones that parse and convert are.
TEST(TransactionWireTest, TakesOnlyWhatParsesAndConverts) {
  int taken = 0, left = 0;
  for (const pb::Transaction& written : written_transactions()) {
    const std::string good = written.SerializeAsString();
    EXPECT_TRUE(plain_transaction(span_of(good)));
    EXPECT_TRUE(parses_and_converts(good));
    for (const std::string& bad : encoding::testing::damaged_copies(good)) {
      // The demand is one-sided. Taking a copy claims that the full parse and conversion would
      // succeed, which is checked; leaving one claims nothing and is only counted. The two minimum
      // counts at the end make sure that both outcomes really occur often.
      if (plain_transaction(span_of(bad))) {
        ++taken;
        EXPECT_TRUE(parses_and_converts(bad));
      } else {
        ++left;
      }
    }
  }
  EXPECT_GT(taken, 500);
  EXPECT_GT(left, 500);
}

TEST(TransactionWireTest, LeavesOtherOperationsAndUnusualFormsToTheParse) {
  const std::string append =
      transaction_to_protobuf(Transaction::create(1, op::Append{{make_fragment(0, 4)}}))
          .SerializeAsString();
  const pb::DataFragment unknown_deletion = fragment_of_unknown_deletion_type();
  pb::IndexMetadata short_uuid = index_to_pb(written_indices()[0]);
  short_uuid.mutable_uuid()->set_uuid("abc");
  auto entry = [](const std::string& key, const std::string& value) {
    return delimited(4, delimited(1, key) + delimited(2, value));
  };
  pb::Transaction no_operation;
  no_operation.set_uuid("u");
  pb::Transaction no_version;  // the append without its read version, then without its uuid
  ASSERT_TRUE(no_version.ParseFromString(append));
  no_version.clear_read_version();
  pb::Transaction no_uuid;
  ASSERT_TRUE(no_uuid.ParseFromString(append));
  const std::string uuid = no_uuid.uuid();
  // Below 128 a length fits in seven bits. The last case of the table relies on it: it writes the
  // uuid's length as one byte with the continuation bit set, followed by four more continuation
  // bytes and a 0, which is the same value spread over six bytes.
  ASSERT_LT(uuid.size(), 128u);
  no_uuid.clear_uuid();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The two cases with six-byte numbers write a field in an overlong form and then append a
  // transaction from which that same field was cleared. Without the clearing the field would occur
  // twice, and the reader could decline for that reason instead of the length of the number.
  // Fields 100 and 103 are the append and the index change, so naming both gives two operations.
  const Case cases[] = {
      {"a delete", transaction_to_protobuf(Transaction::create(1, op::Delete{{}, {3}, "x > 1"}))
                       .SerializeAsString()},
      {"an overwrite",
       transaction_to_protobuf(Transaction::create(1, op::Overwrite{})).SerializeAsString()},
      {"a restore",
       transaction_to_protobuf(Transaction::create(1, op::Restore{2})).SerializeAsString()},
      {"no operation", no_operation.SerializeAsString()},
      {"a second operation member", append + delimited(103, "")},
      {"the append given twice", append + delimited(100, "")},
      {"the read version given twice", append + "\x08\x02"},
      {"a field the transaction does not define", append + "\x28\x01"},
      {"a uuid that is not ASCII", append + delimited(2, "\xc3\xa9")},
      {"a property key given twice", append + entry("k", "1") + entry("k", "2")},
      {"a fragment of an unknown deletion type",
       delimited(100, delimited(1, unknown_deletion.SerializeAsString()))},
      {"an index entry with a short uuid",
       delimited(103, delimited(1, short_uuid.SerializeAsString()))},
      {"a field the index change does not define", delimited(103, "\x18\x01")},
      {"cut", append.substr(0, append.size() - 2)},
      {"a tag in six bytes",
       std::string("\x88\x80\x80\x80\x80\x00\x01", 7) + no_version.SerializeAsString()},
      {"a length in six bytes",
       std::string("\x12", 1) + static_cast<char>(0x80 | uuid.size()) +
           std::string("\x80\x80\x80\x80\x00", 5) + uuid + no_uuid.SerializeAsString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(plain_transaction(span_of(c.bytes)));
  }
}

// A manifest file written by hand: the index section (framed, at 0) and the manifest message.
std::string manifest_file(const std::string& section, std::string manifest) {
  pb::Manifest position;
  position.set_index_section(0);
  manifest += position.SerializeAsString();  // a later field replaces an earlier one
  std::string file(4, '\0');
  base::store_le<uint32_t>(file.data(), static_cast<uint32_t>(section.size()));
  file += section;
  const uint64_t at = file.size();
  std::string frame(4, '\0');
  base::store_le<uint32_t>(frame.data(), static_cast<uint32_t>(manifest.size()));
  file += frame + manifest;
  std::string footer(16, '\0');
  base::store_le<uint64_t>(footer.data(), at);
  // Bytes 8 and 9 of the trailer hold the first 16-bit number and stay 0; bytes 10 and 11 hold the
  // second, whose low byte is set to 2. The position fills the first 8 bytes and the magic the
  // last 4.
  footer[10] = 2;
  footer.replace(12, 4, "TORV");
  return file + footer;
}

// Damaged manifests and index sections in a manifest file fail to load with the parse's errors
// (or read as it reads them), the plain ones alongside read.
TEST_F(ManifestFileTest, DamagedSectionsGiveTheParsersErrors) {
  const std::string manifest = test_manifest({make_fragment(0, 4)}).to_pb().SerializeAsString();
  const std::string section = section_bytes(written_indices());
  const pb::DataFragment unknown_deletion = fragment_of_unknown_deletion_type();
  pb::IndexMetadata short_uuid = index_to_pb(written_indices()[0]);
  short_uuid.mutable_uuid()->set_uuid("abc");
  pb::IndexMetadata bad_time = index_to_pb(written_indices()[0]);
  bad_time.set_created_at(uint64_t{1} << 62);
  // The file with its index section's length field set to `length`.
  auto section_length = [&](uint32_t length) {
    std::string file = manifest_file(section, manifest);
    // Only the length field changes, so the file keeps its size. 2^20 is a length a message may
    // have but runs past this file, while 0x80000000 is one more than a signed 32-bit size can
    // hold, and the two are reported differently.
    base::store_le<uint32_t>(file.data(), length);
    return file;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"plain", manifest_file(section, manifest), ""},
      {"a merged manifest field", manifest_file(section, manifest + "\x18\x05"), ""},
      {"a writer version sent as a number", manifest_file(section, manifest + "\x68\x01"),
       "failed to decode Protobuf message: Manifest.writer_version: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"a tag not UTF-8", manifest_file(section, manifest + delimited(8, "\xc3\x28")),
       "failed to decode Protobuf message: Manifest.tag: invalid string value: data is not UTF-8 "
       "encoded"},
      {"an unknown deletion type",
       manifest_file(section, manifest + delimited(2, unknown_deletion.SerializeAsString())),
       "Unknown deletion file type"},
      {"a cut index entry", manifest_file(delimited(1, "\x0a\x05\x0a"), manifest),
       "failed to decode Protobuf message: IndexMetadata.uuid: IndexSection.indices: buffer "
       "underflow"},
      {"a short uuid", manifest_file(delimited(1, short_uuid.SerializeAsString()), manifest),
       "Protobuf UUID is malformed"},
      {"a creation time past the clock's range",
       manifest_file(delimited(1, bad_time.SerializeAsString()), manifest),
       "Invalid timestamp in index metadata"},
      {"a merged index entry", manifest_file(section + section, manifest), ""},
      {"an index section past the end of the file", section_length(1 << 20),
       "the message of 1048576 bytes runs past the end of a buffer"},
      {"an index section longer than a message can be", section_length(0x80000000u),
       "a framed message cannot hold 2147483648 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file);
    std::string got;
    auto read = read_manifest_with_tail(*store, path, std::nullopt);
    // The manifest is read first and the index section only if that worked, so the text collected
    // is the first failure of the two, or stays empty when both read. Cases with an empty expected
    // error go through the last branch, where the manifest is also compared with a plain parse.
    if (!read) {
      got = read.error().to_string();
    } else if (auto indices = index_section_in_tail(*read); !indices) {
      got = indices.error().to_string();
    } else {
      EXPECT_TRUE(indices->has_value());
      pb::Manifest whole;
      // The message starts after the section's 4-byte length, the section and the manifest's own
      // 4-byte length. Its size is that of the file less the section and 24 bytes, which are those
      // two length fields and the 16-byte trailer.
      ASSERT_TRUE(whole.ParseFromString(
          c.file.substr(4 + base::load_le<uint32_t>(c.file.data()) + 4,
                        c.file.size() - 24 - base::load_le<uint32_t>(c.file.data()))));
      EXPECT_EQ(describe(read->manifest), describe(*Manifest::from_pb(whole)));
    }
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
  }
  // Read apart through a reader, the cut entry gives the same reason.
  put(manifest_file(delimited(1, "\x0a\x05\x0a"), manifest));
  auto read = read_manifest(*store, path, std::nullopt);
  ASSERT_TRUE(read) << read.error().to_string();
  auto indices = read_index_section(*store, path, std::nullopt, *read);
  ASSERT_FALSE(indices);
  EXPECT_NE(indices.error().to_string().find(
                "failed to decode Protobuf message: IndexMetadata.uuid: IndexSection.indices: "
                "buffer underflow"),
            std::string::npos)
      << indices.error().to_string();
}

// A transaction file is read whole; one the manifest names but the store lacks is an IO
// failure on a local directory as in memory.
TEST(TransactionFileTest, ReadWholeAndAMissingOneIsAnIoError) {
  io::testing::TempDir dir;
  pb::Transaction txn;
  txn.set_read_version(4);
  txn.set_uuid("u");
  txn.mutable_append();
  const std::string bytes = txn.SerializeAsString();
  const std::pair<std::string, std::shared_ptr<io::ObjectStore>> stores[] = {
      {"local", io::ObjectStore::local()}, {"memory", io::ObjectStore::memory()}};
  for (const auto& [name, store] : stores) {
    SCOPED_TRACE(name);
    const io::ObjectPath base =
        name == "local" ? dir.store_path("t") : io::ObjectPath::from_lenient("t");
    // Transaction files lie in the "_transactions" directory of the table, while the reader is
    // given the table's path and the bare file name and joins them itself.
    ASSERT_TRUE(store
                    ->put(base.child("_transactions").child("4-u.txn"),
                          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                    .has_value());
    auto read = read_transaction_file(*store, base, "4-u.txn");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->SerializeAsString(), bytes);
    auto missing = read_transaction_file(*store, base, "5-v.txn");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), TorvoErrorKind::kIO) << missing.error().to_string();
  }
}

// ---- commits ----

TEST(CommitTest, HandlerByScheme) {
  // The first table maps schemes to handlers: local file schemes use a rename, the memory and
  // object stores listed use a conditional put, and a scheme without an entry, such as hdfs, gets
  // the unsafe handler. In the second table the member called scheme holds a whole address or
  // path.
  struct Case {
    const char* scheme;
    const char* handler;
  } cases[] = {{"file", "RenameCommitHandler"},          {"file-object-store", "RenameCommitHandler"},
               {"c", "RenameCommitHandler"},             {"memory", "ConditionalPutCommitHandler"},
               {"s3", "ConditionalPutCommitHandler"},    {"cos", "ConditionalPutCommitHandler"},
               {"abfss", "ConditionalPutCommitHandler"}, {"hdfs", "UnsafeCommitHandler"}};
  for (const auto& c : cases) {
    EXPECT_EQ(commit_handler_for_scheme(c.scheme)->debug_string(), c.handler) << c.scheme;
  }
  // A Windows path such as C:\data is read as having the scheme "c", which is why the first table
  // lists that letter among the local ones. A path with no scheme counts as a local file too.
  Case urls[] = {{"C:\\data\\t.torvo", "RenameCommitHandler"},
                 {"/data/t.torvo", "RenameCommitHandler"},
                 {"FILE:///data/t.torvo", "RenameCommitHandler"},
                 {"memory://t", "ConditionalPutCommitHandler"},
                 {"s3://bucket/t", "ConditionalPutCommitHandler"},
                 {"hdfs://host/t", "UnsafeCommitHandler"},
                 // Schemes are lower-cased when read; only the exact texts of the table count.
                 {"S3://bucket/t", "ConditionalPutCommitHandler"},
                 {"s3a://bucket/t", "UnsafeCommitHandler"},
                 {"gcs://bucket/t", "UnsafeCommitHandler"},
                 {"abfs://container/t", "UnsafeCommitHandler"}};
  for (const auto& c : urls) {
    auto handler = commit_handler_from_url(c.scheme);
    ASSERT_TRUE(handler.has_value()) << c.scheme;
    EXPECT_EQ((*handler)->debug_string(), c.handler) << c.scheme;
  }
  auto ddb = commit_handler_from_url("s3+ddb://bucket/t?ddbTableName=x");
  ASSERT_FALSE(ddb.has_value());
  EXPECT_EQ(ddb.error().kind(), TorvoErrorKind::kInvalidInput);
  EXPECT_NE(ddb.error().to_string().find("`s3+ddb://` scheme requires `dynamodb` feature"),
            std::string::npos);
}

TEST(CommitTest, SecondCommitOfAVersionConflicts) {
  TempDir dir;
  auto local = io::ObjectStore::local();
  for (auto store : {io::ObjectStore::memory(), local}) {
    io::ObjectPath base = store == local ? dir.store_path("t") : io::ObjectPath::from_lenient("t");
    auto handler = commit_handler_for_scheme(store->scheme);
    for (uint64_t marker : {1, 2}) {
      // Both manifests ask for the same version, the default 1, and differ in their fragment id.
      // That id later shows whose file is stored: it must be 1, so the loser may not have replaced
      // anything before its conflict was found.
      Manifest m = test_manifest({make_fragment(marker, 1)});
      auto r = write_manifest_version(*handler, *store, base, m, nullptr, nullptr, {});
      if (marker == 1) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->version, 1u);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), TorvoErrorKind::kCommitConflict);
      }
    }
    auto loc = resolve_latest_location(*store, base);
    ASSERT_TRUE(loc.has_value());
    auto m = read_manifest(*store, loc->path, loc->size);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m->fragments)[0].id, 1u);  // the first writer's file stands
    auto names = store->list_dir(base.child("_versions"));
    EXPECT_EQ(names->size(), 1u);  // no temporary file left behind
  }
}

// The stamp of a version written at the clock's time: whole nanoseconds from 1970 on, and a
// time before 1970 refused (a clock set back), never wrapped into a stamp of the far future.
TEST(CommitTest, TimeStampsFrom1970OnAndRefusedBefore) {
  using std::chrono::nanoseconds;
  using Time = std::chrono::system_clock::time_point;
  // The cases sit on the edges: 0 and 1 nanosecond are accepted and -1 is not. Converted to an
  // unsigned 128-bit number without a check, -1 would become an enormous time.
  const std::pair<Time, std::optional<unsigned __int128>> cases[] = {
      {Time(nanoseconds(0)), 0},
      {Time(nanoseconds(1)), 1},
      {Time(nanoseconds(INT64_MAX)), static_cast<unsigned __int128>(INT64_MAX)},
      {Time(nanoseconds(-1)), std::nullopt},
      {Time(nanoseconds(INT64_MIN)), std::nullopt},
  };
  for (const auto& [when, want] : cases) {
    auto got = nanos_since_1970(when);
    if (want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_TRUE(*got == *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(got.error().to_string().find("The commit time lies before 1970-01-01T00:00:00Z"),
                std::string::npos)
          << got.error().to_string();
    }
  }
}

// A version this process places is the newest the next lookup finds without reading the names
// (the reads fail here, and the lookup still answers), and a version another writer places next,
// in the same instant, is never missed for it.
TEST(CommitTest, APlacedVersionIsTakenUpWithoutReadingTheNamesAndNeverHidesANewerOne) {
  TempDir dir;
  auto store = io::ObjectStore::local();
  auto other = io::ObjectStore::local();
  io::ObjectPath base = dir.store_path("t");
  auto handler = commit_handler_for_scheme("file");
  for (uint64_t version = 1; version <= 3; ++version) {
    Manifest m = test_manifest({make_fragment(version, 1)});
    m.version = version;
    ASSERT_TRUE(write_manifest_version(*handler, *store, base, m, nullptr, nullptr, {}));
  }
  // Switches directory reads back on when the test ends, including when a failed ASSERT returns
  // early. The failure is a setting of the process, so leaving it on would break later tests that
  // list directories.
  struct ReadsRestored {
    ~ReadsRestored() { testing::fail_directory_reads(0); }
  } restored;
  testing::fail_directory_reads(EIO);
  auto found = find_latest_manifest(*store, base);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, 3u);
  // A second store object plays the other writer, so the first has not seen this version being
  // placed. The four bytes are not a manifest; the lookup goes by the file's name and does not
  // need its contents.
  ASSERT_TRUE(other->put(manifest_path(ManifestNamingScheme::V2, base, 4),
                         std::vector<uint8_t>(4, 1)));
  auto after = find_latest_manifest(*store, base);
  // Reads of the directory still fail here, so both an error and version 4 are acceptable. Only
  // the remembered answer 3 is wrong, as it would hide the newer version. With reads restored, the
  // lookup has to give 4.
  EXPECT_FALSE(after.has_value() && after->has_value() && (*after)->version == 3u);
  testing::fail_directory_reads(0);
  auto newest = resolve_latest_location(*store, base);
  ASSERT_TRUE(newest.has_value()) << newest.error().to_string();
  EXPECT_EQ(newest->version, 4u);
}

TEST(CommitTest, ThreadsRacingForOneVersion) {
  TempDir dir;
  auto store = io::ObjectStore::local();
  io::ObjectPath base = dir.store_path("t");
  auto handler = commit_handler_for_scheme("file");
  constexpr int kThreads = 8;
  for (uint64_t version = 1; version <= 5; ++version) {
    // Failures of another kind go into neither counter, so they show up as a sum below 8. The
    // counters are atomic because the threads share them, and they are compared only after the
    // threads are joined. The version is captured by reference, which is fine because the joins
    // come before the loop moves on.
    std::atomic<int> wins{0}, conflicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Manifest m = test_manifest({make_fragment(t, 1)});
        m.version = version;
        auto r = write_manifest_version(*handler, *store, base, m, nullptr, nullptr, {});
        if (r) {
          ++wins;
        } else if (r.error().kind() == TorvoErrorKind::kCommitConflict) {
          ++conflicts;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(conflicts, kThreads - 1);
  }
  auto names = store->list_dir(base.child("_versions"));
  EXPECT_EQ(names->size(), 5u);
  // The losers took back what they wrote: the directory holds the five versions and nothing else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "t" / "_versions"),
                          std::filesystem::directory_iterator()),
            5);
  for (uint64_t v = 1; v <= 5; ++v) {
    auto loc = resolve_version_location(*store, base, v);
    ASSERT_TRUE(loc.has_value());
    EXPECT_TRUE(read_manifest(*store, loc->path, loc->size).has_value());
  }
}

TEST(CommitTest, UnsafeHandlerOverwrites) {
  auto store = io::ObjectStore::memory();
  UnsafeCommitHandler handler;
  // Both rounds write the default version 1 to the same place, and both must report success: this
  // handler does not detect that the version already exists.
  for (int i = 0; i < 2; ++i) {
    Manifest m = test_manifest({});
    EXPECT_TRUE(write_manifest_version(handler, *store, io::ObjectPath::from_lenient("t"), m,
                                       nullptr, nullptr, {})
                    .has_value());
  }
}

// A handler whose write of the version is reported failed after a file landed there: its own
// (the answer was lost) or another writer's that names the same transaction.
class LostAnswerHandler final : public CommitHandler {
 public:
  explicit LostAnswerHandler(std::optional<Manifest> foreign) : foreign_(std::move(foreign)) {}
  std::string debug_string() const override { return "LostAnswerHandler"; }
  CommitResult commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                      const io::ObjectPath& base, const io::ObjectStore& store,
                      const ManifestWriter& writer, ManifestNamingScheme scheme,
                      const pb::Transaction* transaction) const override {
    const io::ObjectPath path = manifest_path(scheme, base, manifest.version);
    // Without a foreign manifest the writer it was handed stores the caller's own manifest,
    // sections included; with one, the other writer's file goes to the same path with the same
    // transaction. Either way the file is there before the failure is returned.
    auto written = foreign_ ? write_manifest_file(store, path, *foreign_, nullptr, transaction)
                            : writer(store, path, manifest, indices, transaction);
    EXPECT_TRUE(written.has_value());
    // Reported as a failure and not as a conflict, so the caller cannot tell from the answer
    // whether its file was stored and has to look at what lies at the path.
    return std::unexpected(CommitError::failed(TorvoError::io("connection reset")));
  }

 private:
  // Mutable because commit is const while write_manifest_file fills in section positions in the
  // manifest it is given.
  mutable std::optional<Manifest> foreign_;
};

TEST(CommitTest, ALandedManifestCountsAsCommittedOnlyWhenItIsThisWritersOwn) {
  auto store = io::ObjectStore::memory();
  const auto base = io::ObjectPath::from_lenient("t");
  pb::Transaction txn;
  txn.set_read_version(0);
  txn.set_uuid("0f1e2d3c-4b5a-4968-8776-655443322110");
  txn.mutable_append()->add_fragments()->set_id(1);
  const std::string txn_file = "0-0f1e2d3c-4b5a-4968-8776-655443322110.txn";
  // The other writer's manifest: same version, same transaction id and file, other rows.
  Manifest foreign = test_manifest({make_fragment(7, 9)});
  foreign.transaction_file = txn_file;
  foreign.timestamp_nanos = 5;
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own file landed" : "foreign file landed");
    // Each case gets its own table path, so the file of the first cannot be found by the second.
    const auto where = base.child(own ? "own" : "foreign");
    LostAnswerHandler handler(own ? std::nullopt : std::optional<Manifest>(foreign));
    Manifest m = test_manifest({make_fragment(1, 3)});
    m.transaction_file = txn_file;
    // The handler reports a failure in both cases, so a success here can come only from a look at
    // the stored file. The version, the transaction id and the transaction file name are equal in
    // both manifests, which means that none of them is proof of ownership; the fragments and the
    // time stamp differ.
    auto r = write_manifest_version(handler, *store, where, m, nullptr, &txn, {});
    if (own) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->version, 1u);
      EXPECT_EQ(r->size, *store->size(r->path));
    } else {
      ASSERT_FALSE(r.has_value()) << "another writer's version passed for this one's";
      EXPECT_NE(r.error().to_string().find("connection reset"), std::string::npos);
    }
    auto stored = read_manifest(*store, manifest_path(ManifestNamingScheme::V2, where, 1), {});
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored->fragments)[0].id, own ? 1u : 7u);
  }
}

TEST(CommitTest, TemporaryPathsDiffer) {
  auto p = io::ObjectPath::from_lenient("t/_versions/1.manifest");
  auto a = temporary_manifest_path(p), b = temporary_manifest_path(p);
  EXPECT_NE(a->as_str(), b->as_str());
  EXPECT_TRUE(a->as_str().starts_with(p.as_str() + "-"));
  // The added part is a dash and a uuid in its 36-character text form, 37 characters in all. The
  // full name of the manifest stays in front, so the temporary file lies in the same directory.
  EXPECT_EQ(a->as_str().size(), p.as_str().size() + 37);
}

// Commits versions 1..kRaceVersions under `dir`, counting the ones this process won.
constexpr uint64_t kRaceVersions = 20;

int race_commits(const std::string& dir, uint64_t marker) {
  auto store = io::ObjectStore::local();
  auto base = *io::ObjectPath::parse(dir + "/t");
  auto handler = commit_handler_for_scheme("file");
  int wins = 0;
  for (uint64_t v = 1; v <= kRaceVersions; ++v) {
    Manifest m = test_manifest({make_fragment(marker, 1)});
    m.version = v;
    auto r = write_manifest_version(*handler, *store, base, m, nullptr, nullptr, {});
    // A lost race is an expected outcome, and the loop goes on to the next version without
    // retrying. Other errors fail the test through ADD_FAILURE, which can be used here because it
    // does not return from this function, whose result is a number.
    if (r) {
      ++wins;
    } else if (r.error().kind() != TorvoErrorKind::kCommitConflict) {
      ADD_FAILURE() << r.error().to_string();
    }
  }
  return wins;
}

// The other process of CommitTest.TwoProcessesRacing; does nothing when run on its own.
TEST(CommitTest, RaceChildProcess) {
  const char* dir = std::getenv("TORVO_COMMIT_RACE_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of CommitTest.TwoProcessesRacing";
  // Waits for the parent's signal file, so that the time this process needs to start does not let
  // the parent finish its commits alone. The child signals nothing back, and the parent starts as
  // soon as it has made the file.
  while (!std::filesystem::exists(std::string(dir) + "/go")) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int wins = race_commits(dir, 2);
  // The count goes back through a file, since the exit status is already used by the test runner.
  // The temporary stream closes at the end of the statement, before this process exits, so the
  // parent finds the whole number after waiting.
  std::ofstream(std::string(dir) + "/child_wins") << wins;
}

TEST(CommitTest, TwoProcessesRacing) {
  TempDir dir;
  std::string env = "TORVO_COMMIT_RACE_DIR=" + dir.path().string();
  // On Linux this link names the running program, so the child is the same test binary, limited by
  // the filter to the one test that plays the other process.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CommitTest.RaceChildProcess";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // The child's environment holds this one variable and nothing inherited from the parent. The
  // variable both names the shared directory and tells RaceChildProcess that it is running as a
  // child; without it that test skips.
  char* envp[] = {env.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp), 0);
  std::ofstream(dir.path() / "go") << "1";
  int parent_wins = race_commits(dir.path().string(), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Starts at -1 because a skipped test also exits with 0. If the child wrote no file, the read
  // leaves the value as it is, and even a parent that won all 20 versions would get a sum of 19,
  // which fails the check.
  int child_wins = -1;
  std::ifstream(dir.path() / "child_wins") >> child_wins;
  // Exactly one of the two processes may win a version, so the wins add up to the number of
  // versions. How they are divided is left open, since it depends on timing.
  EXPECT_EQ(parent_wins + child_wins, static_cast<int>(kRaceVersions));
  // Every version stands once, whole, and nothing temporary is left.
  auto store = io::ObjectStore::local();
  auto base = dir.store_path("t");
  auto names = store->list_dir(base.child("_versions"));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), kRaceVersions);
  for (uint64_t v = 1; v <= kRaceVersions; ++v) {
    auto loc = resolve_version_location(*store, base, v);
    ASSERT_TRUE(loc.has_value());
    EXPECT_TRUE(read_manifest(*store, loc->path, loc->size).has_value());
  }
}

// protoc with the project's own message files reads what the engine writes.
TEST(ManifestFileProtocTest, ProtocDecodesAWrittenManifest) {
#if defined(KEV_PROTOC) && defined(KEV_SRC_ROOT) && defined(KEV_PROTO_INCLUDE)
  TempDir dir;
  Manifest m = test_manifest({make_fragment(5, 42)});
  m.tag = "release";
  pb::Manifest message = m.to_pb();
  std::string body = message.SerializeAsString();
  std::string bin = (dir.path() / "m.bin").string();
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the shell command opens it.
  std::ofstream(bin, std::ios::binary) << body;
  std::string cmd = std::string(KEV_PROTOC) + " -I" + KEV_SRC_ROOT + " -I" + KEV_PROTO_INCLUDE +
                    " --decode=torvo.table.pb.Manifest torvo/table/proto/table.proto < " + bin +
                    " 2>&1";
  // The command sends its error output into the same pipe, so a message from protoc ends up in the
  // text that is printed when the exit status is not 0. The pipe is read to its end before pclose,
  // as protoc could otherwise block or stop on a full or closed pipe.
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  EXPECT_NE(out.find("tag: \"release\""), std::string::npos) << out;
  EXPECT_NE(out.find("physical_rows: 42"), std::string::npos) << out;
  EXPECT_NE(out.find("name: \"id\""), std::string::npos) << out;
#else
  GTEST_SKIP() << "protoc location not configured";
#endif
}

TEST(UuidText, HexDigitsInTheUsualGroups) {
  struct Case {
    Uuid uuid;
    const char* text;
  };
  // The groups are 8, 4, 4, 4 and 12 digits in lower case, with the bytes in the order they are
  // stored. The second row has bytes below 16, which have to keep their leading zero: 0x01 is
  // written as "01". The third has bytes with the high bit set, which would come out wrong if they
  // were treated as signed.
  const Case cases[] = {
      {Uuid{}, "00000000-0000-0000-0000-000000000000"},
      {Uuid{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
            0x0e, 0x0f},
       "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {Uuid{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22,
            0x11, 0xf0},
       "ffeeddcc-bbaa-9988-7766-5544332211f0"},
  };
  for (const Case& c : cases) EXPECT_EQ(uuid_to_string(c.uuid), c.text);
}

}  // namespace
}  // namespace torvo::table
