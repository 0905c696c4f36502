/*
 * Exercises the index store through its public calls, on in-memory object stores and, where real
 * files matter, on the local file system. Most tests write a small file with one of the two
 * helpers, one for the current format and one for the legacy format, then open it through a store
 * and compare rows, metadata, errors or read counts. The helpers fix the expected data: five rows,
 * written as a batch of three and a batch of two, so a change to either breaks the literal values
 * in the tests that read them back.
 */
#include "torvo/index/index_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "torvo/cache/test_values.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/io/test_util.h"
#include "torvo/table/manifest_io.h"

namespace torvo::index {
namespace {

TEST(IndexStoreTest, FileNamesStayOneSegment) {
  struct Case {
    std::string name, escaped;
  };
  // Only the exact names "." and ".." are escaped whole; "..." is an ordinary name and stays, and
  // the dots of "../x" stay because the slash after them is escaped. The percent sign is escaped
  // too, so a file literally named "%2E" becomes "%252E" and cannot collide with the escaped form
  // of ".".
  const std::vector<Case> cases = {
      {"page_lookup.torvo", "page_lookup.torvo"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"50% #1?", "50%25 %231%3F"},
      {"\x01tab\t", "%01tab%09"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"[a]{b}|c~^`\\<>*\"", "%5Ba%5D%7Bb%7D%7Cc%7E%5E%60%5C%3C%3E%2A%22"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_index_file_name(c.name), c.escaped) << c.name;
}

// The null sits in a different row of each column, x in row 1 and s in row 2, so a mix-up of
// columns or a shift of rows shows up in the values.
arrow::RecordBatch sample_batch() {
  auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true),
                                     arrow::Field("s", arrow::DataType::utf8(), true)});
  return *arrow::RecordBatch::make(schema, {arrow::Int64Array::from({1, std::nullopt, 3}),
                                            arrow::StringArray::from({"a", "b", std::nullopt})});
}

// Leaves a file of five rows, one global buffer and two metadata entries. The ASSERT macros return
// from this helper only, so after a failure here the calling test still runs on and reports
// further errors.
void write_file(IndexStore& store, const std::string& name) {
  auto batch = sample_batch();
  auto writer = store.new_index_file(name, batch.schema());
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_TRUE((*writer)->write_record_batch(batch).has_value());
  // The slice has a nonzero offset into its arrays, so the writer must honour it. The file's rows
  // become x = 1, null, 3, null, 3 and s = a, b, null, b, null.
  ASSERT_TRUE((*writer)->write_record_batch(batch.slice(1, 2)).has_value());
  const std::vector<uint8_t> bytes = {9, 8, 7};
  auto buffer = (*writer)->add_global_buffer(bytes);
  ASSERT_TRUE(buffer.has_value());
  // The buffer's index is known only once it has been added, so it goes into the metadata at
  // finish; expect_readable looks it up under the same key.
  ASSERT_TRUE((*writer)->finish({{"k", "v"}, {"buffer", std::to_string(*buffer)}}).has_value());
}

// Checks a file made by write_file, wherever it has since been moved or copied. The numbers and
// strings below are that helper's contents and must change with it. Pass false for with_buffer to
// leave the global buffer unchecked, as after a copy through rows.
void expect_readable(IndexStore& store, const std::string& name, bool with_buffer) {
  auto reader = store.open_index_file(name);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ((*reader)->num_rows(), 5u);
  // Rows 1 to 4 cross the border between the two written batches (rows 0 to 2 and 3 to 4), so the
  // result must join the end of one to the start of the other.
  auto rows = (*reader)->read_range(1, 5, {"s"});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(
      rows->column(0)->equals(*arrow::StringArray::from({"b", std::nullopt, "b", std::nullopt})));
  // The file has five rows, so an end of 6 is an error; the range is not cut down to rows 3 and 4.
  EXPECT_FALSE((*reader)->read_range(3, 6).has_value());
  EXPECT_FALSE((*reader)->read_range(0, 1, {"missing"}).has_value());
  // Schema metadata is a list of pairs, so a key is found by walking it. An absent key gives
  // nullopt, which compares unequal to the expected text instead of failing on a lookup.
  auto find_in = [](const arrow::Schema& schema,
                    const std::string& key) -> std::optional<std::string> {
    for (const auto& [k, v] : schema.metadata()) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  auto find = [&](const std::string& key) { return find_in(*(*reader)->schema(), key); };
  // Every range read, a projected one and an empty one too, carries the file's metadata.
  EXPECT_EQ(find_in(*rows->schema(), "k"), "v");
  for (auto [start, end] : {std::pair<uint64_t, uint64_t>{0, 5}, {2, 2}}) {
    auto whole = (*reader)->read_range(start, end);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    EXPECT_EQ(find_in(*whole->schema(), "k"), "v") << start << ".." << end;
  }
  EXPECT_EQ(find("k"), "v");
  if (with_buffer) {
    // The index travelled through the file as text, so this ties the stored metadata to the buffer
    // it names.
    auto buffer = (*reader)->read_global_buffer(static_cast<uint32_t>(std::stoul(*find("buffer"))));
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(std::vector<uint8_t>((*buffer)->data(), (*buffer)->data() + (*buffer)->size()),
              (std::vector<uint8_t>{9, 8, 7}));
  }
}

// Returns the stored, escaped names relative to the index directory: a file written as ".." is
// listed as "%2E%2E".
std::vector<std::string> names(IndexStore& store) {
  auto files = store.list_files_with_sizes();
  EXPECT_TRUE(files.has_value());
  std::vector<std::string> out;
  for (const auto& f : *files) {
    EXPECT_GT(f.size_bytes, 0u);
    out.push_back(f.path);
  }
  // Sorting frees the comparisons in the tests from the order in which an object store lists its
  // files.
  std::sort(out.begin(), out.end());
  return out;
}

// An index file takes only batches of its schema, by either write: a batch off it (Utf8 where
// the file holds Int64) is refused with the data file writer's error and leaves nothing behind,
// and the file holds what was taken.
TEST(IndexStoreTest, BatchesOffTheFileSchemaAreRefused) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "ds/_indices/u1", TorvoCache::disabled());
  const auto good = sample_batch();
  // Only x differs from the file's schema; s matches. The refusal therefore has to name x.
  const auto off = *arrow::RecordBatch::make(
      arrow::Schema::make({arrow::Field("x", arrow::DataType::utf8(), true),
                           arrow::Field("s", arrow::DataType::utf8(), true)}),
      {arrow::StringArray::from({"1", "2", "3"}), arrow::StringArray::from({"a", "b", "c"})});
  // Both passes write the same name, so the second also replaces a finished file. Its row count
  // below must again be 3, not the sum of two passes.
  for (const bool page : {false, true}) {
    SCOPED_TRACE(page ? "write_page" : "write_record_batch");
    auto writer = store->new_index_file("f.torvo", good.schema());
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    const auto write = [&](const arrow::RecordBatch& batch) {
      return page ? (*writer)->write_page(batch) : (*writer)->write_record_batch(batch);
    };
    // The refused batch comes first on purpose: the same writer must then still accept a good
    // batch and finish.
    auto refused = write(off);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(refused.error().to_string().find(
                  "The column `x` has type Utf8 but the file's schema gives it type Int64"),
              std::string::npos)
        << refused.error().to_string();
    ASSERT_TRUE(write(good).has_value());
    ASSERT_TRUE((*writer)->finish({}).has_value());
    auto reader = store->open_index_file("f.torvo");
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // Three rows are the good batch alone; had the refused one been kept in part or whole, the
    // count or the x values would differ.
    EXPECT_EQ((*reader)->num_rows(), 3u);
    auto rows = (*reader)->read_range(0, 3, {"x"});
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_TRUE(rows->column(0)->equals(*good.column(0)));
  }
}

// Follows one file through its life in order: written, copied twice, renamed, deleted. Each step
// relies on the state the previous one left, so the steps cannot be reordered freely.
TEST(IndexStoreTest, WritesReadsCopiesRenamesAndDeletes) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "ds/_indices/u1", TorvoCache::with_capacity(1 << 20));
  write_file(*store, "data.torvo");
  // This is the name that would climb out of the directory if it were used as a path segment
  // unescaped.
  write_file(*store, "..");
  expect_readable(*store, "data.torvo", true);
  expect_readable(*store, "..", true);
  EXPECT_EQ(names(*store), (std::vector<std::string>{"%2E%2E", "data.torvo"}));
  // Nothing escaped the index directory.
  auto above = os->list_dir(io::ObjectPath::from_lenient("ds/_indices"));
  ASSERT_TRUE(above.has_value());
  EXPECT_EQ(*above, std::vector<std::string>{"u1"});

  // Same object store: the bytes move, global buffers included.
  auto sibling = *TorvoIndexStore::make(os, "ds/_indices/u2", TorvoCache::disabled());
  ASSERT_TRUE(store->copy_index_file("data.torvo", *sibling).has_value());
  expect_readable(*sibling, "data.torvo", true);
  // Another memory store of the same scheme is another place: copied through rows.
  auto elsewhere =
      *TorvoIndexStore::make(io::ObjectStore::memory(), "other", TorvoCache::disabled());
  ASSERT_TRUE(store->copy_index_file("data.torvo", *elsewhere).has_value());
  expect_readable(*elsewhere, "data.torvo", false);

  ASSERT_TRUE(store->rename_index_file("data.torvo", "renamed.torvo").has_value());
  EXPECT_EQ(names(*store), (std::vector<std::string>{"%2E%2E", "renamed.torvo"}));
  // The buffer is checked again because a rename must carry the file over as it is, not only its
  // rows.
  expect_readable(*store, "renamed.torvo", true);
  // A file that is gone fails with the object store's own answer, not that answer wrapped again.
  auto gone = store->open_index_file("data.torvo");
  // The store has a metadata cache and this name was opened earlier, so the check also catches a
  // cached entry answering for a file that has moved away.
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), TorvoErrorKind::kIO);
  // A search from the back that starts at position 0 can match only there, so this tests for a
  // prefix. Whatever follows "not found" in the message is left open.
  EXPECT_EQ(gone.error().to_string().rfind(
                "TorvoError(IO): Object at location ds/_indices/u1/data.torvo not found", 0),
            0u)
      << gone.error().to_string();
  EXPECT_FALSE(store->rename_index_file("data.torvo", "x").has_value());

  ASSERT_TRUE(store->delete_index_file("renamed.torvo").has_value());
  EXPECT_EQ(names(*store), (std::vector<std::string>{"%2E%2E"}));
}

// Deleting a file that is not there fails with the object store's IO error as it stands, naming
// the path once, not that error wrapped in another.
TEST(IndexStoreTest, DeletingAMissingFileIsTheObjectStoresError) {
  auto store =
      *TorvoIndexStore::make(io::ObjectStore::memory(), "ds/_indices/u1", TorvoCache::disabled());
  auto deleted = store->delete_index_file("nothing-here");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), TorvoErrorKind::kIO);
  const std::string text = deleted.error().to_string();
  EXPECT_EQ(
      text.rfind("TorvoError(IO): Object at location ds/_indices/u1/nothing-here not found", 0), 0u)
      << text;
  // Starting at position 1 skips the leading "TorvoError" matched above; a second one further on
  // would mean the error had been wrapped.
  EXPECT_EQ(text.find("TorvoError", 1), std::string::npos) << text;
}

// Copying a file that is not there into another directory of the same object store fails
// NotFound naming the missing source, on memory as on the local file system, and creates nothing.
TEST(IndexStoreTest, CopyingAMissingFileIsNotFound) {
  io::testing::TempDir dir;
  const std::vector<std::pair<std::string, std::shared_ptr<io::ObjectStore>>> stores = {
      {"local", io::ObjectStore::local()}, {"memory", io::ObjectStore::memory()}};
  for (const auto& [name, os] : stores) {
    SCOPED_TRACE(name);
    // Each store gets its own root. For the memory store the path is merely a key, so nothing is
    // made on disk for it.
    const std::string root = dir.store_path(name).as_str();
    auto store = *TorvoIndexStore::make(os, root + "/u1", TorvoCache::disabled());
    auto dest = *TorvoIndexStore::make(os, root + "/u2", TorvoCache::disabled());
    auto copied = store->copy_index_file("gone.torvo", *dest);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().kind(), TorvoErrorKind::kNotFound);
    EXPECT_NE(copied.error().to_string().find(root + "/u1/gone.torvo"), std::string::npos)
        << copied.error().to_string();
    // The listing itself must succeed too, although nothing was ever put in this directory:
    // names() expects a value and not an error.
    EXPECT_TRUE(names(*dest).empty());
  }
}

// The debug form names the format version by its variant, as messages do, beside the sizes.
TEST(IndexStoreTest, DebugFormNamesTheFormatVersionByItsVariant) {
  // The version passed is not the default, kV2_0, so the text below can only match if the store
  // kept the argument it was given.
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "ds/_indices/u",
                                      TorvoCache::disabled(), encoding::TorvoFileVersion::kV2_1);
  store->set_file_sizes({{"a.torvo", 3}});
  const std::string text = store->debug_string();
  // The match takes in the closing brace, which pins these two fields as the last ones of the form
  // and leaves the earlier ones free.
  EXPECT_NE(text.find("file_sizes: {\"a.torvo\": 3}, format_version: V2_1 }"), std::string::npos)
      << text;
}

// A file of 5 rows written as batches of 3 and 2, read back in batches of any size.
TEST(IndexStoreTest, BatchStreamCutsTheFileAtTheBatchSize) {
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "b", TorvoCache::disabled());
  write_file(*store, "f.torvo");
  auto reader = store->open_index_file("f.torvo");
  ASSERT_TRUE(reader.has_value());
  // The x column of write_file: the sample batch 1, null, 3 followed by its slice null, 3.
  const std::vector<std::optional<int64_t>> all = {1, std::nullopt, 3, std::nullopt, 3};
  // Sizes near 2^64 are stored values too: they read the whole file as one batch.
  const std::vector<std::pair<uint64_t, uint64_t>> sizes = {
      {1, 5}, {2, 3}, {4, 2}, {5, 1}, {9, 1}, {uint64_t{1} << 32, 1}, {uint64_t{1} << 63, 1},
      {UINT64_MAX, 1}};
  for (const auto& [size, batches] : sizes) {
    SCOPED_TRACE(size);
    IndexBatchStream stream(*reader, size);
    // The count is the five rows divided by the size, rounded up: size 2 gives 3 batches of 2, 2
    // and 1 rows. Rounding up by adding size - 1 first would wrap for the largest size: 5 + (2^64
    // - 1) - 1 comes to 3 in 64 bits, and 3 divided by the size is 0 batches.
    EXPECT_EQ(stream.num_batches(), batches);
    std::vector<std::optional<int64_t>> seen;
    while (true) {
      auto batch = stream.next();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      // Two layers are checked: the outer result holds an error or a value, and the inner optional
      // is empty at the end of the file. Testing only the outer one would loop forever.
      if (!batch->has_value()) break;
      const uint64_t rows = static_cast<uint64_t>((*batch)->num_rows());
      // With size 4 the first batch has min(4, 5 - 0) = 4 rows and the second min(4, 5 - 4) = 1.
      EXPECT_EQ(rows, std::min<uint64_t>(size, 5 - seen.size())) << "only the last is short";
      const auto& x = (*batch)->column(0)->as<arrow::Int64Array>();
      for (int64_t i = 0; i < x.length(); ++i) {
        seen.push_back(x.is_null(i) ? std::nullopt : std::optional(x.value(i)));
      }
    }
    EXPECT_EQ(seen, all);
    // The call that reported the end must not have moved the position past the last batch.
    EXPECT_EQ(stream.position(), stream.num_batches());
  }
  // A size of 0 makes batch_count 0, which on its own would look like a stream that is already at
  // its end. The stream has to fail instead, or a bad stored size would silently drop all five
  // rows.
  IndexBatchStream none(*reader, 0);
  EXPECT_FALSE(none.next().has_value()) << "a batch size of 0 never reads as an empty file";
}

// With no rows there is nothing to lose, so here even a size of 0 ends the stream normally, unlike
// in the test above where the file has rows.
TEST(IndexStoreTest, AFileOfNoRowsStreamsNoBatchesAtAnySize) {
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "b", TorvoCache::disabled());
  auto writer = store->new_index_file("empty.torvo", sample_batch().schema());
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_TRUE((*writer)->finish({}).has_value());
  auto reader = store->open_index_file("empty.torvo");
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  ASSERT_EQ((*reader)->num_rows(), 0u);
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 32, uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(size);
    IndexBatchStream stream(*reader, size);
    EXPECT_EQ(stream.num_batches(), 0u);
    auto batch = stream.next();
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    EXPECT_FALSE(batch->has_value());
    // The stream reports the end as an empty optional, but asking for a page by number is an error
    // when that page does not exist.
    EXPECT_FALSE((*reader)->read_batch(0, size).has_value()) << "no page 0 in a file of no rows";
  }
}

TEST(IndexStoreTest, KnownSizesAreUsedAndAWrongOneFails) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "idx", TorvoCache::disabled());
  write_file(*store, "f.torvo");
  // Taken from the object store through path_of, so it is the true size of the stored file.
  const auto size = *os->size(*store->path_of("f.torvo"));
  store->set_file_sizes({{"f.torvo", size}});
  expect_readable(*store, "f.torvo", true);
  // The failure shows that the store believes the size it is given: had it asked the object store
  // instead, the open would have succeeded. Seven bytes short, the reader looks for the file's end
  // in the wrong place.
  store->set_file_sizes({{"f.torvo", size - 7}});
  EXPECT_FALSE(store->open_index_file("f.torvo").has_value());
}

// An index file of a few blocks opened to be read whole is read by one read as it opens, and
// answers as a file read block by block does; a larger one, or one opened for its pages, keeps
// its own reads. A file cut short on disk fails its open with the error of its tail read.
TEST(IndexStoreTest, AFileOfAFewBlocksIsReadWholeByOneRead) {
  io::testing::TempDir dir;
  // The local store is needed because the last part of the test shortens the file on disk behind
  // the store's back.
  auto os = io::ObjectStore::local();
  auto store = *TorvoIndexStore::make(os, dir.store_path("idx").as_str(), TorvoCache::disabled());
  struct Case {
    const char* name;
    int64_t rows;
    uint64_t min_size, max_size;  // where the file's size falls
    bool one_read;
  };
  // The cases lie on either side of 64 KiB. The row counts only aim at those sizes; the bounds are
  // asserted below, so if an encoding change moves a file across the border the test says so
  // instead of checking the wrong behaviour.
  const Case cases[] = {
      {"small.torvo", 2000, 4097, 64 * 1024, true},
      {"large.torvo", 12000, 64 * 1024 + 1, UINT64_MAX, false},
  };
  std::map<std::string, uint64_t> sizes;
  // The arrays as written, kept by file name so that the reads can be compared with slices of
  // them.
  std::map<std::string, std::pair<arrow::ArrayRef, arrow::ArrayRef>> written;
  for (const Case& c : cases) {
    std::vector<std::optional<int64_t>> xs;
    std::vector<std::string> ss;
    for (int64_t i = 0; i < c.rows; ++i) {
      // Nulls fall at rows 0, 97, 194 and so on, which puts one in the first row and spreads the
      // rest through the file.
      xs.push_back(i % 97 == 0 ? std::nullopt : std::optional<int64_t>(i * 31));
      ss.push_back("v" + std::to_string(i));
    }
    auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true),
                                       arrow::Field("s", arrow::DataType::utf8(), true)});
    arrow::ArrayRef x = arrow::Int64Array::from(xs);
    arrow::ArrayRef s = arrow::StringArray::from_values(ss);
    auto writer = store->new_index_file(c.name, schema);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    auto batch = arrow::RecordBatch::make(schema, {x, s});
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE((*writer)->write_record_batch(*batch).has_value());
    ASSERT_TRUE((*writer)->finish({}).has_value());
    sizes[c.name] = *os->size(*store->path_of(c.name));
    written[c.name] = {x, s};
  }
  // With the sizes known, an open needs no size request, which leaves only the reads of the file
  // itself to count.
  store->set_file_sizes(sizes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(sizes[c.name], c.min_size);
    ASSERT_LE(sizes[c.name], c.max_size);
    // The counter belongs to the object store and keeps growing, so each check compares it with a
    // value taken just before. Opening the file must come after this line to be counted.
    const uint64_t before = os->io_stats().read_iops;
    auto reader = store->open_index_file_read_whole(c.name, true);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    const auto& [x, s] = written[c.name];
    for (const auto& [start, end] :
         {std::pair<int64_t, int64_t>{0, c.rows}, {c.rows - 10, c.rows}}) {
      auto rows = (*reader)->read_range(static_cast<uint64_t>(start), static_cast<uint64_t>(end));
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      EXPECT_TRUE(rows->column(0)->equals(*x->slice(start, end - start)));
      EXPECT_TRUE(rows->column(1)->equals(*s->slice(start, end - start)));
    }
    // Covers the open and both ranges. A count of 1 therefore means that the ranges were answered
    // from the bytes fetched at open.
    const uint64_t reads = os->io_stats().read_iops - before;
    if (c.one_read) {
      EXPECT_EQ(reads, 1u);
    } else {
      EXPECT_GT(reads, 1u);
    }
  }

  // Opened for its pages, the small file keeps them to their own reads.
  const uint64_t before = os->io_stats().read_iops;
  auto paged = store->open_paged_index_file("small.torvo");
  ASSERT_TRUE(paged.has_value()) << paged.error().to_string();
  ASSERT_TRUE((*paged)->read_range(0, 10).has_value());
  // The same small file took one read above; opened this way, the open and a read of ten rows take
  // more than one.
  EXPECT_GT(os->io_stats().read_iops - before, 1u);

  const uint64_t size = sizes["small.torvo"];
  // The store still holds the old size, so its next open asks for bytes that are no longer there.
  std::filesystem::resize_file(dir.path() / "idx" / "small.torvo", size - 100);
  auto tail_reader = os->open_reader_with_size(*store->path_of("small.torvo"), size);
  ASSERT_TRUE(tail_reader.has_value());
  // A direct read of the last 4096 bytes at the old size supplies the expected error text, so the
  // test does not spell out a message that comes from the file system layer.
  auto tail = (*tail_reader)->read_range({size - 4096, size});
  ASSERT_FALSE(tail.has_value());
  auto cut = store->open_index_file_read_whole("small.torvo", true);
  ASSERT_FALSE(cut.has_value());
  // Searching for the text, rather than comparing for equality, allows the open to add context
  // around it.
  EXPECT_NE(cut.error().to_string().find(tail.error().to_string()), std::string::npos)
      << cut.error().to_string() << " / " << tail.error().to_string();
}

// The two fields share the name "a". The refusal has to come from new_index_file itself, before a
// writer exists.
TEST(IndexStoreTest, BadSchemaCreatesNoFile) {
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "idx", TorvoCache::disabled());
  auto schema = arrow::Schema::make({arrow::Field("a", arrow::DataType::int64(), true),
                                     arrow::Field("a", arrow::DataType::int64(), true)});
  EXPECT_FALSE(store->new_index_file("dup.torvo", schema).has_value());
  EXPECT_TRUE(names(*store).empty());
}

// Index files earlier versions wrote in the legacy format: written in two batches with the
// schema recorded in manifest form, as those versions wrote them.
void write_legacy_file(const TorvoIndexStore& store, const std::string& name) {
  // The fields are not nullable here, unlike in sample_batch, so the tests can read plain integers
  // back through ints_of.
  auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), false),
                                     arrow::Field("s", arrow::DataType::utf8(), false)});
  auto path = store.path_of(name);
  ASSERT_TRUE(path.has_value());
  // The store's own writer produces only the current format, so the legacy writer is called
  // directly. Taking the path from path_of puts the file where the store will look for that name.
  auto writer = file::legacy::LegacyFileWriter::create(*store.object_store(), *path,
                                                       *Schema::try_from_arrow(*schema), {},
                                                       table::write_schema_manifest);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  // The value is the length of the first batch. The tests look for this pair in the schema's
  // metadata after the open.
  writer->add_metadata("batch_size", "3");
  const std::vector<arrow::RecordBatch> first = {*arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from({1, 2, 3}), arrow::StringArray::from({"a", "bb", "c"})})};
  const std::vector<arrow::RecordBatch> second = {*arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from({4, 5}), arrow::StringArray::from({"dd", "e"})})};
  ASSERT_TRUE(writer->write(first).has_value());
  // Two separate write calls make two stored batches, of 3 and 2 rows. The page tests depend on
  // that split.
  ASSERT_TRUE(writer->write(second).has_value());
  ASSERT_TRUE(writer->finish().has_value());
}

// The column must be Int64, since the cast is unchecked, and must hold no nulls, since values are
// read without asking for validity.
std::vector<int64_t> ints_of(const arrow::RecordBatch& batch, int column) {
  const auto& array = static_cast<const arrow::Int64Array&>(*batch.column(column));
  std::vector<int64_t> out;
  for (int64_t i = 0; i < array.length(); ++i) out.push_back(array.value(i));
  return out;
}

TEST(IndexStoreTest, OpensIndexFilesOfTheLegacyFormat) {
  auto store = *TorvoIndexStore::make(io::ObjectStore::memory(), "ds/_indices/old",
                                      TorvoCache::with_capacity(1 << 20));
  write_legacy_file(*store, "page_data.torvo");
  // All three ways of opening must lead to the legacy reader and give the same answers, so the
  // checks below run once for each.
  const std::vector<std::pair<std::string, Result<std::shared_ptr<IndexFileReader>>>> opens = {
      {"whole", store->open_index_file("page_data.torvo")},
      {"paged", store->open_paged_index_file("page_data.torvo")},
      {"read whole", store->open_index_file_read_whole("page_data.torvo", false)},
  };
  for (const auto& [how, opened] : opens) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const auto& reader = *opened;
    EXPECT_EQ(reader->num_rows(), 5u);
    ASSERT_EQ(reader->schema()->num_fields(), 2);
    EXPECT_EQ(reader->schema()->field(1).name(), "s");
    // Other keys may be present in the metadata, so the pair is searched for rather than the whole
    // list compared.
    bool has_batch_size = false;
    for (const auto& [k, v] : reader->schema()->metadata()) {
      has_batch_size = has_batch_size || (k == "batch_size" && v == "3");
    }
    EXPECT_TRUE(has_batch_size);

    auto all = reader->read_range(0, 5);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ(ints_of(*all, 0), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(all->column(1)->equals(*arrow::StringArray::from({"a", "bb", "c", "dd", "e"})));
    // Rows 1 to 3 take "bb" and "c" from the first stored batch and "dd" from the second.
    auto some = reader->read_range(1, 4, {"s"});
    ASSERT_TRUE(some.has_value()) << some.error().to_string();
    ASSERT_EQ(some->num_columns(), 1);
    EXPECT_TRUE(some->column(0)->equals(*arrow::StringArray::from({"bb", "c", "dd"})));
    // An empty range inside the file is a valid request and gives a batch of no rows, not an
    // error.
    auto none = reader->read_range(2, 2, {"x"});
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_EQ(none->num_rows(), 0);
    EXPECT_FALSE(reader->read_range(3, 6).has_value());
    EXPECT_FALSE(reader->read_range(0, 1, {"missing"}).has_value());

    auto ranges = reader->read_ranges({{0, 1}, {3, 5}});
    ASSERT_TRUE(ranges.has_value()) << ranges.error().to_string();
    ASSERT_EQ(ranges->size(), 2u);
    EXPECT_EQ(ints_of((*ranges)[0], 0), (std::vector<int64_t>{1}));
    EXPECT_EQ(ints_of((*ranges)[1], 0), (std::vector<int64_t>{4, 5}));

    // Pages are the batches as written, whatever size is asked.
    EXPECT_EQ(reader->batch_count(1), 2u);
    // In a current-format file, page 1 at 100 rows a page would begin at row 100, past the end.
    // Here the number picks the second stored batch, rows 3 and 4, and the size is ignored.
    auto page = reader->read_batch(1, 100);
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(ints_of(*page, 0), (std::vector<int64_t>{4, 5}));
    // Only pages 0 and 1 exist. At one row a page a current-format file of five rows would have a
    // page 2, so this too shows that the size plays no part.
    EXPECT_FALSE(reader->read_batch(2, 1).has_value());
    IndexBatchStream stream(reader, 1000);
    std::vector<int64_t> streamed;
    while (true) {
      auto batch = stream.next();
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      // The dereferenced result is the optional, so this tests for the end of the stream; errors
      // were caught by the assertion before it.
      if (!*batch) break;
      for (int64_t v : ints_of(**batch, 0)) streamed.push_back(v);
    }
    EXPECT_EQ(stream.num_batches(), 2u);
    EXPECT_EQ(streamed, (std::vector<int64_t>{1, 2, 3, 4, 5}));

    auto buffer = reader->read_global_buffer(0);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_EQ(buffer.error().kind(), TorvoError::Kind::kNotSupported);
    EXPECT_NE(
        buffer.error().to_string().find("global buffers are not supported by this index reader"),
        std::string::npos);
  }
  // A copy to another store is written in the current format and reads the same rows.
  auto other = *TorvoIndexStore::make(io::ObjectStore::memory(), "copy", TorvoCache::disabled());
  ASSERT_TRUE(store->copy_index_file("page_data.torvo", *other).has_value());
  auto copied = other->open_index_file("page_data.torvo");
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  // file() is null for a legacy file, so a non-null value proves that the copy was written in the
  // current format.
  ASSERT_NE((*copied)->file(), nullptr);
  auto rows = (*copied)->read_range(0, 5, {"x"});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(ints_of(*rows, 0), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// Columns are named by field path, in the order asked; system column names add nothing, an
// unknown name is FieldNotFound, and a name that is no path fails as the path does.
TEST(IndexStoreTest, ProjectionsNameColumnsByPath) {
  auto current = *TorvoIndexStore::make(io::ObjectStore::memory(), "new", TorvoCache::disabled());
  write_file(*current, "f.torvo");
  auto legacy = *TorvoIndexStore::make(io::ObjectStore::memory(), "old", TorvoCache::disabled());
  write_legacy_file(*legacy, "f.torvo");
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> names;  // empty: refused
    std::optional<TorvoErrorKind> refusal = std::nullopt;
  };
  // A path may be quoted in backquotes, so `s` names the column s. A column named twice comes back
  // once, and system names drop out of the result. An unclosed quote fails while the path is
  // parsed, with a different error kind from a well-formed name that matches no column.
  const std::vector<Case> cases = {
      {{"s", "x"}, {"s", "x"}},
      {{"_rowid", "x", "_row_last_updated_at_version"}, {"x"}},
      {{"`s`"}, {"s"}},
      {{"x", "x"}, {"x"}},
      {{"missing"}, {}, TorvoErrorKind::kFieldNotFound},
      {{"`unclosed"}, {}, TorvoErrorKind::kSchema},
  };
  // The same table runs against a current file and a legacy one, as projections must behave alike
  // in both. Both files have columns x and s and enough rows for the range read below.
  for (auto* store : {current.get(), legacy.get()}) {
    auto reader = store->open_index_file("f.torvo");
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    for (const auto& c : cases) {
      std::string asked = store->index_dir() + ":";
      for (const auto& name : c.columns) asked += " " + name;
      SCOPED_TRACE(asked);
      auto rows = (*reader)->read_range(1, 3, c.columns);
      if (c.refusal) {
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error().kind(), *c.refusal) << rows.error().to_string();
        // A refused case has no rows, so the checks on the result must be skipped.
        continue;
      }
      ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
      EXPECT_EQ(rows->num_rows(), 2);
      std::vector<std::string> got;
      for (int i = 0; i < rows->num_columns(); ++i) got.push_back(rows->schema()->field(i).name());
      EXPECT_EQ(got, c.names);
    }
  }
}

// A damaged legacy file fails to open with the legacy reader's error; a file of neither format
// keeps the current reader's refusal.
TEST(IndexStoreTest, DamagedLegacyIndexFilesFailToOpen) {
  auto os = io::ObjectStore::memory();
  auto store = *TorvoIndexStore::make(os, "idx", TorvoCache::disabled());
  write_legacy_file(*store, "good.torvo");
  auto bytes = os->read_one_all(*store->path_of("good.torvo"));
  ASSERT_TRUE(bytes.has_value());
  // An intact copy of the bytes; each case damages its own copy of it, so the damage does not add
  // up from one case to the next.
  const std::vector<uint8_t> good(bytes->data(), bytes->data() + bytes->size());
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> damage;
    TorvoError::Kind kind;
  };
  // The first case leaves the last ten bytes alone, so the file still counts as legacy and the
  // legacy reader reports the error. The second wipes the last eight, after which neither format
  // recognises the file and the current reader's refusal stands.
  const std::vector<Case> cases = {
      // The footer's metadata position points past the end of the file.
      {"metadata past the end",
       [](std::vector<uint8_t>& b) { std::fill(b.end() - 16, b.end() - 10, uint8_t{0x7f}); },
       TorvoError::Kind::kIO},
      {"not a data file",
       [](std::vector<uint8_t>& b) { std::fill(b.end() - 8, b.end(), uint8_t{0}); },
       TorvoError::Kind::kInvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = good;
    c.damage(damaged);
    // The bytes are put in place through the object store, under the same escaped path that
    // open_index_file forms from the name.
    ASSERT_TRUE(os->put(*store->path_of(c.name), damaged).has_value());
    auto reader = store->open_index_file(c.name);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), c.kind) << reader.error().to_string();
  }
}

// A store weighs its record, its object store's record and scheme text, and its metadata cache
// (a handle plus every entry as it weighs now). Stores sharing the object store and the cache
// count them once within one measurement; each new measurement counts them again.
TEST(IndexStoreTest, DeepSizeCountsSharedPartsOncePerMeasurement) {
  auto os = io::ObjectStore::memory();
  // This has to come before the weights are computed, since the capacity of the text is part of
  // them. The sum below reads capacity() because reserve may set aside more than was asked for.
  os->scheme.reserve(64);  // a text held on the heap
  const TorvoCache cache = TorvoCache::with_capacity(1 << 20);
  auto a = *TorvoIndexStore::make(os, "ds/_indices/a", cache);
  // A prefixed handle shares the entries of the same cache, so b must weigh them as a does and
  // must not count them a second time in a shared measurement.
  auto b = *TorvoIndexStore::make(os, "ds/_indices/b", cache.with_key_prefix("b"));
  const uint64_t parts = sizeof(io::ObjectStore) + os->scheme.capacity() + sizeof(TorvoCache);
  EXPECT_EQ(a->deep_size(), sizeof(TorvoIndexStore) + parts);

  cache.insert("k", std::make_shared<const testing::Blob>(1000));
  // Inserted after a was measured and before it is measured again: the weight may grow by the
  // cache entry alone.
  a->set_file_sizes({{"page_data.torvo", 123}});  // not counted
  const uint64_t with_entry = parts + testing::blob_weight(1000);
  EXPECT_EQ(a->deep_size(), sizeof(TorvoIndexStore) + with_entry);
  // The entry was inserted without b's prefix and still counts, because the weight covers the
  // whole shared cache and not only the keys b can reach.
  EXPECT_EQ(b->deep_size(), sizeof(TorvoIndexStore) + with_entry);

  // The context remembers which shared parts have been counted. deep_size() starts afresh on each
  // call, which is why both stores gave the full weight above, while the calls below share this
  // one.
  DeepSizeContext ctx;
  // The store's own record is left out here, so the sum lacks sizeof(TorvoIndexStore);
  // shallow_size() reports that part.
  EXPECT_EQ(a->deep_size_within(ctx), with_entry);
  // Both parts of b were already counted through a, which leaves nothing to add.
  EXPECT_EQ(b->deep_size_within(ctx), 0u);
  // A store of its own object store and cache still counts both in that measurement.
  auto own = *TorvoIndexStore::make(io::ObjectStore::memory(), "x", TorvoCache::with_capacity(64));
  EXPECT_EQ(own->deep_size_within(ctx),
            sizeof(io::ObjectStore) + own->object_store()->scheme.capacity() + sizeof(TorvoCache));
}

}  // namespace
}  // namespace torvo::index
