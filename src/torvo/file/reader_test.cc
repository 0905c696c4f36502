/*
 * Builds small data files in memory, through the layout writer or byte by byte, and checks how
 * they are written, opened, projected and read. A test takes file bytes from written_file or one
 * of the hand_built helpers, may patch them with the put_ helpers, puts them in a store through
 * Opened, and compares what FileReader returns with figures worked out by hand or with what the
 * message parser gives for the same bytes. The helpers agree on one two-field schema, five rows
 * and data bytes of 'H', so positions and values in the expectations depend on them. Many cases
 * run twice, with page records checked at open and on first read, since the moment a fault
 * surfaces differs while its error should not.
 */
#include "torvo/file/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/endian.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/encoding/v2/decoder.h"
#include "torvo/file/datatypes.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/layout_writer.h"
#include "torvo/file/reading.h"
#include "torvo/file/tasks_here.h"
#include "torvo/file/test_util.h"
#include "torvo/io/encodings_io.h"

namespace torvo::file {
namespace {

using V = TorvoFileVersion;

// The span points into the caller's string and copies nothing, so that string must outlive every
// use of the span. This is why the tests keep buffers in named strings and do not pass temporaries
// to writers through stored spans.
std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A parent of -1 marks a top-level field; a child carries the id of the field that holds it, as
// the struct in struct_schema does with 0.
torvo::Field leaf(std::string name, int32_t id, int32_t parent, std::string type) {
  torvo::Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type = LogicalType(std::move(type));
  return f;
}

// Other tests depend on these exact values: the names are searched for in stored bytes, "scan"
// appears in an expected error, and the metadata entry is compared after a round trip. A changed
// name length also moves everything stored after the descriptor.
torvo::Schema two_column_schema() {
  torvo::Schema schema;
  schema.fields = {leaf("scan", 0, -1, "int64"), leaf("rt", 1, -1, "double")};
  schema.metadata["kind"] = "spectra";
  return schema;
}

// Asking for the mutable member is enough to select it in the protobuf choice, even though the
// member stays empty. Without that call the message would carry no kind of column encoding at all.
std::string column_encoding_any() {
  encodings::ColumnEncoding e;
  e.mutable_values();
  return encoding::encode_as_any(e);
}

std::string page_encoding_any(V version) {
  if (is_structural(version)) {
    encodings21::PageLayout layout;
    layout.mutable_constant_layout();
    return encoding::encode_as_any(layout);
  }
  encodings::ArrayEncoding array;
  array.mutable_flat()->set_bits_per_value(64);
  // Selects an empty but present buffer message. A flat description lacking it is refused when its
  // page is read, as the "no buffer named" case of PageDescriptionsReadAsTheParserReadsThem shows.
  array.mutable_flat()->mutable_buffer();
  return encoding::encode_as_any(array);
}

// Opens `bytes` as a file of an in-memory store; `file.reads()` lists what reached the store.
struct Opened {
  // The block size sets how much the first read of an open fetches from the end of the file, so a
  // test picks it to control the number of reads. With 4096 the small files here fit in one read;
  // with 48 the front of the metadata has to be fetched separately.
  Opened(std::string_view bytes, uint64_t block_size) {
    file.put(bytes);
    scheduler = file.open(block_size);
  }
  // Declared ahead of the scheduler opened from it, so it is constructed first and destroyed last.
  testing::MemoryFile file;
  io::FileScheduler scheduler;
};

// A 2-column file: column 0 has a page of a 1-byte and a 64-byte buffer, column 1 a page of 10
// bytes and a 3-byte column buffer; one added global buffer.
std::string written_file(V version, Footer* footer_out = nullptr) {
  // The call order fixes the positions other tests patch and compare. The 1-byte buffer lies at 0,
  // the 64-byte one at 64, the 10 bytes at 128, "gb" at 192 and the column buffer at 256, each
  // start rounded up to 64. The descriptor then follows at 320.
  testing::MemoryFile out;
  FileLayoutWriter writer(out.create_writer(), version, 2);
  const std::string one = "x", sixty_four(64, 'y'), ten = "0123456789", three = "abc", gb = "gb";
  const std::vector<std::span<const uint8_t>> page0 = {span_of(one), span_of(sixty_four)};
  const std::vector<std::span<const uint8_t>> page1 = {span_of(ten)};
  const std::vector<std::span<const uint8_t>> col1 = {span_of(three)};
  // The numbers after the buffers are the page's row count and its priority, so column 1's page is
  // stored with 5 rows and priority 3. Failures use EXPECT here because ASSERT returns from a void
  // function and this one returns a string.
  EXPECT_TRUE(writer.write_page(0, page0, 5, 0, page_encoding_any(version)).has_value());
  EXPECT_TRUE(writer.write_page(1, page1, 5, 3, page_encoding_any(version)).has_value());
  // Index 0 belongs to the file descriptor, which finish writes later, so the first buffer added
  // by a caller gets 1. It is added before finish_column, which puts "gb" ahead of column 1's
  // buffer in the file.
  EXPECT_EQ(writer.add_global_buffer(span_of(gb)).value(), 1u);
  EXPECT_TRUE(writer.finish_column(0, {}, column_encoding_any()).has_value());
  EXPECT_TRUE(writer.finish_column(1, col1, column_encoding_any()).has_value());
  auto footer = writer.finish(two_column_schema(), 5);
  EXPECT_TRUE(footer.has_value());
  if (footer_out) *footer_out = *footer;
  return out.bytes();
}

// Reads little-endian, as the file stores its numbers. There is no bounds check: the caller must
// keep at + 8 within the string.
uint64_t u64_at(const std::string& s, uint64_t at) {
  return base::load_le<uint64_t>(s.data() + at);
}

TEST(FileLayoutTest, WrittenFileHasTheExactLayout) {
  const std::string file = written_file(V::kV2_1);
  const uint64_t size = file.size();

  // Data region: every buffer at a multiple of 64, padded with 'H'.
  EXPECT_EQ(file.substr(0, 1), "x");
  // One byte of data plus 63 of padding brings the next buffer to 64. The 64-byte buffer ends on a
  // multiple already, so 128 follows with no padding between; 138 + 54 = 192 and 259 + 61 = 320
  // close the other gaps.
  EXPECT_EQ(file.substr(1, 63), std::string(63, 'H'));
  EXPECT_EQ(file.substr(64, 64), std::string(64, 'y'));
  EXPECT_EQ(file.substr(128, 10), "0123456789");
  EXPECT_EQ(file.substr(138, 54), std::string(54, 'H'));
  EXPECT_EQ(file.substr(192, 2), "gb");
  EXPECT_EQ(file.substr(256, 3), "abc");
  EXPECT_EQ(file.substr(259, 61), std::string(61, 'H'));

  // Footer, field by field.
  const uint64_t f = size - 40;
  // The 40-byte footer holds three 8-byte positions at 0, 8 and 16, two 4-byte counts at 24 and
  // 28, two 2-byte version numbers at 32 and 34, and four magic bytes at 36. The patches in
  // bad_files use the same offsets.
  const uint64_t column_meta_start = u64_at(file, f);
  const uint64_t column_meta_offsets_start = u64_at(file, f + 8);
  const uint64_t global_buff_offsets_start = u64_at(file, f + 16);
  EXPECT_EQ(base::load_le<uint32_t>(file.data() + f + 24), 2u);  // descriptor + "gb"
  EXPECT_EQ(base::load_le<uint32_t>(file.data() + f + 28), 2u);
  // The explicit length of 8 is needed because the literal holds zero bytes, at which a plain
  // string constructor would stop. The first four bytes are 2 and 1 as little-endian 16-bit
  // numbers, the version 2.1.
  EXPECT_EQ(file.substr(f + 32), std::string("\x02\x00\x01\x00TORV", 8));
  // Each table entry is a position and a size of 8 bytes each. Two columns therefore take 32
  // bytes, and the two global buffers another 32, which end exactly where the footer begins.
  EXPECT_EQ(global_buff_offsets_start, column_meta_offsets_start + 2 * 16);
  EXPECT_EQ(f, global_buff_offsets_start + 2 * 16);

  // Global-buffer table: the descriptor at 320 (right after the last padded buffer), then "gb".
  pb::FileDescriptor descriptor;
  *descriptor.mutable_schema() = schema_to_pb(two_column_schema());
  // The expected descriptor is built on its own and measured, so the positions after it can be
  // computed without reading them from the file under test.
  descriptor.set_length(5);
  const uint64_t descriptor_size = descriptor.ByteSizeLong();
  EXPECT_EQ(u64_at(file, global_buff_offsets_start), 320u);
  EXPECT_EQ(u64_at(file, global_buff_offsets_start + 8), descriptor_size);
  EXPECT_EQ(u64_at(file, global_buff_offsets_start + 16), 192u);
  EXPECT_EQ(u64_at(file, global_buff_offsets_start + 24), 2u);
  // The column records start right at the descriptor's last byte: the 64-byte padding applies to
  // the buffers ahead of it and not to the metadata that follows.
  EXPECT_EQ(column_meta_start, 320 + descriptor_size);

  // Column-metadata table: records back to back, each the exact message we expect.
  pb::ColumnMetadata c0, c1;
  // The expected records are written out as messages and compared as serialized bytes. Page 0 sets
  // no priority because the writer was given 0, and a zero number takes no bytes in this message's
  // serialized form.
  auto* p0 = c0.add_pages();
  p0->add_buffer_offsets(0), p0->add_buffer_offsets(64);
  p0->add_buffer_sizes(1), p0->add_buffer_sizes(64);
  p0->set_length(5);
  p0->mutable_encoding()->mutable_direct()->set_encoding(page_encoding_any(V::kV2_1));
  c0.mutable_encoding()->mutable_direct()->set_encoding(column_encoding_any());
  auto* p1 = c1.add_pages();
  p1->add_buffer_offsets(128), p1->add_buffer_sizes(10);
  p1->set_length(5), p1->set_priority(3);
  p1->mutable_encoding()->mutable_direct()->set_encoding(page_encoding_any(V::kV2_1));
  c1.add_buffer_offsets(256), c1.add_buffer_sizes(3);
  c1.mutable_encoding()->mutable_direct()->set_encoding(column_encoding_any());
  // Walks the records with a running position, so a gap or an overlap between two records shows up
  // at the second one. After the loop the position must equal the start of the offset table, which
  // proves nothing lies between them.
  uint64_t at = column_meta_start;
  for (const pb::ColumnMetadata* expected : {&c0, &c1}) {
    const uint64_t entry = column_meta_offsets_start + 16 * (expected == &c0 ? 0 : 1);
    const std::string bytes = expected->SerializeAsString();
    EXPECT_EQ(u64_at(file, entry), at);
    EXPECT_EQ(u64_at(file, entry + 8), bytes.size());
    EXPECT_EQ(file.substr(at, bytes.size()), bytes);
    at += bytes.size();
  }
  EXPECT_EQ(at, column_meta_offsets_start);
}

// With no columns there are no records and no column offset table, so the three positions in the
// footer collapse into one. The descriptor still counts as a global buffer, hence a count of 1 and
// not 0.
TEST(FileLayoutTest, EmptySchemaAndDefaultVersion) {
  testing::MemoryFile out;
  FileLayoutWriter writer(out.create_writer(), std::nullopt, 0);
  auto footer = writer.finish(torvo::Schema{}, 0);
  ASSERT_TRUE(footer.has_value());
  EXPECT_EQ(footer->column_meta_start, footer->column_meta_offsets_start);
  EXPECT_EQ(footer->column_meta_offsets_start, footer->global_buff_offsets_start);
  EXPECT_EQ(footer->num_global_buffers, 1u);
  // These are the numbers stored for the default version, which differ from the name of a version
  // such as 2.0: the footer holds 0 and 3. A reader has to map the stored pair back to a version.
  EXPECT_EQ(footer->major_version, 0);
  EXPECT_EQ(footer->minor_version, 3);
  // No data written: the descriptor starts at 0 and has no length field.
  const std::string bytes = out.bytes();
  EXPECT_EQ(u64_at(bytes, footer->global_buff_offsets_start), 0u);

  Opened opened(bytes, 4096);
  auto meta = FileReader::read_all_metadata(opened.scheduler);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->num_rows, 0u);
  EXPECT_EQ(meta->num_columns(), 0u);
}

TEST(FileLayoutTest, BufferPositionsAndPadding) {
  testing::MemoryFile out;
  FileLayoutWriter writer(out.create_writer(), V::kV2_0, 2);
  const std::string ten(10, 'a'), seventy(70, 'b'), twenty(20, 'c'), empty;
  const std::vector<std::span<const uint8_t>> page = {span_of(ten), span_of(seventy)};
  ASSERT_TRUE(writer.write_page(0, page, 3, 0, page_encoding_any(V::kV2_0)).has_value());
  // The position is reported after padding. Ten bytes from 0 are padded to 64, seventy more end at
  // 134, and padding takes that to 192.
  EXPECT_EQ(writer.tell().value(), 192u);
  // A page without buffers, and an empty buffer, take no bytes.
  ASSERT_TRUE(writer.write_page(1, {}, 3, 0, page_encoding_any(V::kV2_0)).has_value());
  const std::vector<std::span<const uint8_t>> nothing = {span_of(empty)};
  // An empty buffer still gets an entry in the page's list, at the current position with size 0,
  // whereas a page given no buffers has an empty list. The checks after reading back tell these
  // two apart.
  ASSERT_TRUE(writer.write_page(1, nothing, 3, 3, page_encoding_any(V::kV2_0)).has_value());
  EXPECT_EQ(writer.tell().value(), 192u);
  const std::vector<std::span<const uint8_t>> column = {span_of(ten), span_of(twenty)};
  ASSERT_TRUE(writer.finish_column(0, column, column_encoding_any()).has_value());
  // Column buffers follow the same rule as page buffers: 10 bytes at 192 are padded to 256, and 20
  // bytes there are padded to 320.
  EXPECT_EQ(writer.tell().value(), 320u);
  ASSERT_TRUE(writer.finish_column(1, {}, column_encoding_any()).has_value());
  // Column 2 is outside a writer made for two columns. The refusal comes back as an internal error
  // and does not disturb the writer, since finish succeeds afterwards and the file opens with the
  // expected positions.
  auto refused = writer.write_page(2, {}, 1, 0, page_encoding_any(V::kV2_0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInternal);
  ASSERT_TRUE(writer.finish(two_column_schema(), 3).has_value());

  Opened opened(out.bytes(), 4096);
  auto meta = FileReader::read_all_metadata(opened.scheduler);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  const auto& c0 = *meta->column_info(0).value();
  EXPECT_EQ(*c0.page_infos->at(0).buffer_offsets_and_sizes,
            (std::vector<BufferDescriptor>{{0, 10}, {64, 70}}));
  EXPECT_EQ(*c0.buffer_offsets_and_sizes, (std::vector<BufferDescriptor>{{192, 10}, {256, 20}}));
  const auto& c1 = *meta->column_info(1).value();
  EXPECT_TRUE(c1.page_infos->at(0).buffer_offsets_and_sizes->empty());
  EXPECT_EQ(*c1.page_infos->at(1).buffer_offsets_and_sizes,
            (std::vector<BufferDescriptor>{{192, 0}}));
  EXPECT_EQ(out.bytes().substr(10, 54), std::string(54, 'H'));
  EXPECT_EQ(out.bytes().substr(134, 58), std::string(58, 'H'));
}

TEST(FileLayoutTest, SpillThresholds) {
  // The figures follow 262144 divided by the column count, rounded down, with the count taken as
  // at least 1 and the result as at least 64. Three columns give 87381, 4096 give exactly 64, and
  // 5000 would give 52 and are raised to 64.
  for (const auto& [columns, threshold] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 262144}, {1, 262144}, {3, 87381}, {100, 2621}, {4096, 64}, {5000, 64}}) {
    EXPECT_EQ(spill_flush_threshold(columns), threshold) << columns;
  }
}

TEST(FileLayoutTest, SpilledRecordsComeBackPerColumnInOrder) {
  // Two columns with interleaved pages, small enough records that every run holds several.
  testing::MemoryFile plain_out, spilled_out;
  const io::ObjectPath spill_path = io::ObjectPath::from_lenient("tmp/t.spill");
  FileLayoutWriter plain(plain_out.create_writer(), V::kV2_0, 2);
  FileLayoutWriter spilled(spilled_out.create_writer(), V::kV2_0, 2);
  // Has to be set on one writer alone: the plain writer keeps its records in memory and supplies
  // the bytes the spilling one must reproduce.
  spilled.with_page_metadata_spill(spilled_out.store(), spill_path);
  const std::string bytes = "abc";
  const std::vector<std::span<const uint8_t>> buffers = {span_of(bytes)};
  // Every third page goes to column 1 and the others to column 0, so records of both columns
  // arrive mixed and must be sorted apart when the spill is read back. Rows and priority both
  // carry the page number, which makes a record out of order visible in the output.
  for (uint64_t i = 0; i < 20000; ++i) {
    for (FileLayoutWriter* w : {&plain, &spilled}) {
      ASSERT_TRUE(w->write_page(i % 3 == 0 ? 1 : 0, buffers, i, i, page_encoding_any(V::kV2_0))
                      .has_value());
    }
  }
  for (FileLayoutWriter* w : {&plain, &spilled}) {
    ASSERT_TRUE(w->finish_column(0, {}, column_encoding_any()).has_value());
    ASSERT_TRUE(w->finish_column(1, {}, column_encoding_any()).has_value());
    ASSERT_TRUE(w->finish(two_column_schema(), 20000).has_value());
  }
  EXPECT_EQ(plain_out.bytes(), spilled_out.bytes());
  // For two columns spill_flush_threshold gives 262144 / 2 = 131072, so a spill file larger than
  // 262144 bytes holds more than two such amounts. Without this check the comparison could pass
  // with too little spilled to test the merging.
  EXPECT_GT(spilled_out.store()->size(spill_path).value(), 262144u) << "several runs were written";
}

TEST(FileLayoutTest, ASpillSetAfterTheFirstPagesKeepsEveryRecord) {
  // The spill is set after some pages were filed, once more while it runs, and over adopted
  // records: the file comes out as if every record had stayed in memory.
  struct Case { const char* name; uint64_t spill_at; bool again; bool adopt; };
  // Each case names the page before which the spill is set. With spill_at 0 it is set before the
  // first page but after the adopted records, so those must be carried into the result as well.
  for (const Case& c : {Case{"after one page", 1, false, false},
                        Case{"after many pages", 700, false, false},
                        Case{"set twice", 3, true, false},
                        Case{"over adopted records", 0, false, true}}) {
    SCOPED_TRACE(c.name);
    testing::MemoryFile plain_out, spilled_out;
    const io::ObjectPath first = io::ObjectPath::from_lenient("tmp/a.spill");
    const io::ObjectPath second = io::ObjectPath::from_lenient("tmp/b.spill");
    FileLayoutWriter plain(plain_out.create_writer(), V::kV2_0, 2);
    FileLayoutWriter spilled(spilled_out.create_writer(), V::kV2_0, 2);
    // Five adopted pages alternate between the columns: column 0 receives lengths 100, 102 and
    // 104, column 1 receives 101 and 103. Both writers adopt the same list ahead of writing, so
    // these records must precede the written ones in each column.
    if (c.adopt) {
      std::vector<pb::ColumnMetadata> adopted(2);
      for (int i = 0; i < 5; ++i) {
        pb::Page* p = adopted[i % 2].add_pages();
        p->set_length(100 + i);
        p->set_priority(i);
      }
      plain.adopt_column_metadata(adopted);
      spilled.adopt_column_metadata(adopted);
    }
    const std::string bytes = "abc";
    const std::vector<std::span<const uint8_t>> buffers = {span_of(bytes)};
    for (uint64_t i = 0; i < 1000; ++i) {
      if (i == c.spill_at) spilled.with_page_metadata_spill(spilled_out.store(), first);
      // In the "set twice" case this runs at page 8, five pages after the first setting. The final
      // checks show that the first spill stays in use and that no object appears at the second
      // path.
      if (c.again && i == c.spill_at + 5) {
        spilled.with_page_metadata_spill(spilled_out.store(), second);
      }
      for (FileLayoutWriter* w : {&plain, &spilled}) {
        ASSERT_TRUE(w->write_page(i % 3 == 0 ? 1 : 0, buffers, i + 1, i, page_encoding_any(V::kV2_0))
                        .has_value());
      }
    }
    for (FileLayoutWriter* w : {&plain, &spilled}) {
      ASSERT_TRUE(w->finish_column(0, {}, column_encoding_any()).has_value());
      ASSERT_TRUE(w->finish_column(1, {}, column_encoding_any()).has_value());
      ASSERT_TRUE(w->finish(two_column_schema(), 1000).has_value());
    }
    // Compares inside EXPECT_TRUE so that a mismatch prints the two sizes; EXPECT_EQ would print
    // both files in full.
    EXPECT_TRUE(plain_out.bytes() == spilled_out.bytes())
        << plain_out.bytes().size() << " bytes against " << spilled_out.bytes().size();
    EXPECT_TRUE(spilled_out.store()->exists(first).value());
    EXPECT_FALSE(spilled_out.store()->exists(second).value());
  }
}

// Creating the spill object is put off until there is a record for it. A column finished without
// pages leaves no object behind, and the file is the same byte for byte as one written with no
// spill set.
TEST(FileLayoutTest, SpillThatReceivedNoPageIsNeverCreated) {
  testing::MemoryFile out, plain;
  const io::ObjectPath spill_path = io::ObjectPath::from_lenient("tmp/t.spill");
  FileLayoutWriter writer(out.create_writer(), V::kV2_0, 1);
  writer.with_page_metadata_spill(out.store(), spill_path);
  ASSERT_TRUE(writer.finish_column(0, {}, column_encoding_any()).has_value());
  ASSERT_TRUE(writer.finish(two_column_schema(), 0).has_value());
  EXPECT_FALSE(out.store()->exists(spill_path).value());
  FileLayoutWriter without(plain.create_writer(), V::kV2_0, 1);
  ASSERT_TRUE(without.finish_column(0, {}, column_encoding_any()).has_value());
  ASSERT_TRUE(without.finish(two_column_schema(), 0).has_value());
  EXPECT_EQ(out.bytes(), plain.bytes());
}

// decode_page_records reads records each preceded by its length as a varint. Writing that length
// as one byte works because both records are shorter than 128 bytes; a longer one would need the
// multi-byte form.
TEST(FileLayoutTest, PageRecordsDecodeAndRefuseTruncation) {
  pb::Page a, b;
  a.add_buffer_offsets(64), a.add_buffer_sizes(3), a.set_length(9);
  b.set_priority(300);
  std::string bytes;
  for (const pb::Page* p : {&a, &b}) {
    bytes.push_back(static_cast<char>(p->ByteSizeLong()));
    bytes += p->SerializeAsString();
  }
  auto decoded = decode_page_records(span_of(bytes));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].SerializeAsString(), a.SerializeAsString());
  EXPECT_EQ((*decoded)[1].priority(), 300u);
  EXPECT_TRUE(decode_page_records({}).value().empty());
  // Three ways to be cut short: the last record lacks its final byte, a length varint has its
  // continuation bit set with nothing after it, and a length of 5 is followed by one byte. Empty
  // input is no error and gives no records.
  for (const std::string& bad :
       {bytes.substr(0, bytes.size() - 1), std::string("\x80"), std::string("\x05\x08")}) {
    auto r = decode_page_records(span_of(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
  }
}

// An object writer that takes nothing, or whose position query fails.
class StuckWriter final : public io::PositionedWriter {
 public:
  // The flag picks which failure the writer shows: the position query fails, or it answers 0 and
  // every write then accepts zero bytes. The other methods succeed, so the error seen by a test
  // comes from that one cause.
  explicit StuckWriter(bool tell_fails) : tell_fails_(tell_fails) {}
  io::WriteResultOr<size_t> write(std::span<const uint8_t>) override { return 0; }
  io::WriteResultOr<void> flush() override { return {}; }
  io::WriteResultOr<void> close() override { return {}; }
  Result<uint64_t> tell() override {
    if (tell_fails_) return fail(TorvoError::not_found("memory:///stuck"));
    return 0;
  }
  Result<io::WriteResult> shutdown() override { return io::WriteResult{}; }

 private:
  bool tell_fails_;
};

TEST(FileLayoutTest, WriterFailuresSurface) {
  const std::string one = "x";
  const std::vector<std::span<const uint8_t>> buffers = {span_of(one)};
  // A write that accepts nothing must end in an error. A writer that simply tried again would loop
  // here without end.
  FileLayoutWriter zero(std::make_unique<StuckWriter>(false), V::kV2_0, 1);
  auto r = zero.write_page(0, buffers, 1, 0, page_encoding_any(V::kV2_0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kIO);
  EXPECT_NE(r.error().to_string().find("failed to write whole buffer"), std::string::npos);
  FileLayoutWriter no_tell(std::make_unique<StuckWriter>(true), V::kV2_0, 1);
  r = no_tell.write_page(0, buffers, 1, 0, page_encoding_any(V::kV2_0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TorvoErrorKind::kNotFound) << "passed on unchanged";

  testing::MemoryFile out;
  // Creating the layout writer for the legacy version succeeds; the refusal comes from finish,
  // when the version has to be stored.
  FileLayoutWriter legacy(out.create_writer(), V::kLegacy, 0);
  auto refused = legacy.finish(torvo::Schema{}, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInternal);
  EXPECT_NE(refused.error().to_string().find("Unsupported version: 0.1"), std::string::npos);

  // The file writer refuses that version before any byte, given its schema or at the first
  // batch.
  auto schema = arrow::Schema::make({arrow::Field("x", arrow::DataType::int64(), true)});
  FileWriterOptions options;
  options.format_version = V::kLegacy;
  testing::MemoryFile given;
  auto early = FileWriter::make(given.create_writer(), *torvo::Schema::try_from_arrow(*schema),
                                options);
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().to_string().find("Unsupported version: 0.1"), std::string::npos);
  testing::MemoryFile lazy;
  // Without a schema there is nothing to start yet, so making this writer returns no error and the
  // version is refused by the first write_batch. The position of 0 afterwards shows that the
  // refusal came ahead of any output.
  auto writer = FileWriter::make_without_schema(lazy.create_writer(), options);
  auto batch = arrow::RecordBatch::make(
      schema, {arrow::Int64Array::from_values(std::vector<int64_t>{1, 2, 3})});
  ASSERT_TRUE(batch.has_value());
  auto written = writer->write_batch(*batch);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().to_string().find("Unsupported version: 0.1"), std::string::npos);
  auto tell = writer->tell();
  ASSERT_TRUE(tell.has_value());
  EXPECT_EQ(*tell, 0u);
}

TEST(FileReaderTest, OpensWhatTheWriterWrote) {
  // Covers both forms of page description: 2.0 stores an ArrayEncoding, and the two structural
  // versions store a PageLayout.
  for (V version : {V::kV2_0, V::kV2_1, V::kV2_3}) {
    Opened opened(written_file(version), 4096);
    auto reader =
        FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // The 4096-byte tail covers this whole file, so the footer, tables, descriptor and column
    // records all come out of one read. A second read here would mean that the open fetches
    // something it already holds.
    EXPECT_EQ(opened.file.reads().size(), 1u) << "a small file opens with one read";
    const CachedFileMetadata& meta = *(*reader)->metadata();
    EXPECT_EQ(meta.version(), version == V::kV2_0 ? V::kV2_0 : version);
    EXPECT_EQ((*reader)->num_rows(), 5u);
    EXPECT_EQ(*meta.file_schema, two_column_schema());
    ASSERT_EQ(meta.num_columns(), 2u);
    const ColumnInfo& c1 = *meta.column_info(1).value();
    EXPECT_EQ(c1.index, 1u);
    EXPECT_EQ(*c1.buffer_offsets_and_sizes, (std::vector<BufferDescriptor>{{256, 3}}));
    ASSERT_EQ(c1.page_infos->size(), 1u);
    // Page infos carry the priority given to write_page, here 3, and the buffer list shows 10
    // bytes and not the padded 64: padding is not part of a buffer's recorded size.
    EXPECT_EQ(c1.page_infos->front().priority, 3u);
    EXPECT_EQ(*c1.page_infos->front().buffer_offsets_and_sizes,
              (std::vector<BufferDescriptor>{{128, 10}}));
    // The index tells which member the variant holds: 0 is ArrayEncoding and 1 is PageLayout, in
    // the order PageEncoding declares them.
    EXPECT_EQ(c1.page_infos->front().encoding->index(), is_structural(version) ? 1u : 0u);
    EXPECT_EQ((*reader)->base_projection().column_indices, (std::vector<uint32_t>{0, 1}));

    auto gb = (*reader)->read_global_buffer(1);
    ASSERT_TRUE(gb.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*gb)->data()), (*gb)->size()), "gb");
    // Index 2 is one past the last. The count of 2 in the message includes the descriptor at index
    // 0, so a file with one added buffer reports two.
    auto missing = (*reader)->read_global_buffer(2);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().to_string().find(
                  "request for global buffer at index 2 but there were only 2 global buffers in "
                  "the file"),
              std::string::npos);
  }
}

TEST(FileReaderTest, SmallBlocksFetchOnlyTheMissingFrontAndDecodeTheSame) {
  const std::string file = written_file(V::kV2_1);
  // A 48-byte tail holds the 40-byte footer and the last 8 bytes of the 32-byte global buffer
  // table. The first 24 bytes of that table are therefore missing, which forces a second read
  // before the descriptor's position is known.
  Opened whole(file, 1 << 20), small(file, 48);
  auto a = FileReader::read_all_metadata(whole.scheduler);
  auto b = FileReader::read_all_metadata(small.scheduler);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(whole.file.reads().size(), 1u);
  const auto reads = small.file.reads();
  ASSERT_EQ(reads.size(), 3u);  // tail, global-buffer table, descriptor onwards
  const uint64_t tail_start = file.size() - 48;
  EXPECT_EQ(reads[0], (io::ByteRange{tail_start, file.size()}));
  // The last read runs from the descriptor up to the start of the tail, so the tail's bytes are
  // not fetched again. It covers the descriptor, the column records and their table in one
  // request.
  EXPECT_EQ(reads[2], (io::ByteRange{b->file_buffers[0].position, tail_start}));
  EXPECT_EQ(*a->file_schema, *b->file_schema);
  EXPECT_EQ(a->file_buffers, b->file_buffers);
  // Messages are compared through their serialized bytes, which shows that joining the parts at
  // the tail's start lost and doubled nothing.
  const auto a_columns = a->column_metadatas().value();
  const auto b_columns = b->column_metadatas().value();
  ASSERT_EQ(a_columns.size(), b_columns.size());
  for (size_t i = 0; i < a_columns.size(); ++i) {
    EXPECT_EQ(a_columns[i].SerializeAsString(), b_columns[i].SerializeAsString());
  }
}

// A store's block size below the footer's 40 bytes (0 included) still reads the footer whole:
// the tail read is never shorter than it, and never longer than the file.
TEST(FileReaderTest, BlockSizesBelowTheFooterOpenTheSameFile) {
  const std::string file = written_file(V::kV2_1);
  Opened reference(file, 4096);
  auto expected = FileReader::read_all_metadata(reference.scheduler);
  ASSERT_TRUE(expected.has_value());
  // The values sit on both sides of the 40-byte footer: 0 to 39 are raised to it, 40 and 64 are
  // used as they are, and 2^40 is cut down to the file's size. The expected first read below
  // follows the same rule.
  for (uint64_t block : {0ull, 1ull, 16ull, 39ull, 40ull, 64ull, 1ull << 40}) {
    SCOPED_TRACE(block);
    Opened opened(file, block);
    auto got = FileReader::read_all_metadata(opened.scheduler);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got->file_schema, *expected->file_schema);
    EXPECT_EQ(got->file_buffers, expected->file_buffers);
    EXPECT_EQ(got->num_rows, expected->num_rows);
    const auto reads = opened.file.reads();
    ASSERT_FALSE(reads.empty());
    const uint64_t tail = std::min<uint64_t>(std::max<uint64_t>(block, 40), file.size());
    EXPECT_EQ(reads[0], (io::ByteRange{file.size() - tail, file.size()}));
  }
}

TEST(FileReaderTest, ReadersFromCachedMetadataDoNoIo) {
  Opened opened(written_file(V::kV2_0), 4096);
  auto meta = FileReader::read_all_metadata(opened.scheduler);
  ASSERT_TRUE(meta.has_value());
  // One metadata object is shared by all the readers made below, and the equal pointers at the end
  // confirm that neither reader took its own copy.
  auto shared = std::make_shared<const CachedFileMetadata>(std::move(*meta));
  auto io =
      std::make_shared<const io::TorvoEncodingsIo>(io::TorvoEncodingsIo{opened.scheduler, 1024});
  // Counted after the metadata was loaded, since that load does read the store. Opening readers
  // from the result must add nothing to this number.
  const size_t before = opened.file.reads().size();
  auto r1 = FileReader::open_with_file_metadata(io, "t", std::nullopt, shared,
                                                TorvoCache::with_capacity(1 << 20));
  auto r2 = FileReader::open_with_file_metadata(io, "t", std::nullopt, shared,
                                                TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(opened.file.reads().size(), before);
  EXPECT_EQ((*r1)->metadata(), (*r2)->metadata());

  // The projection is checked when the reader is opened, not at the first read: naming column 1
  // twice is refused here as invalid input.
  ReaderProjection bad{shared->file_schema, {1, 1}};
  auto refused =
      FileReader::open_with_file_metadata(io, "t", bad, shared, TorvoCache::with_capacity(1 << 20));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TorvoErrorKind::kInvalidInput);
}

// --- Bad input -----------------------------------------------------------------------------

void put_u64(std::string& s, uint64_t at, uint64_t v) {
  // Overwrites bytes in place and does not grow the string, so every position after the patch
  // stays valid. As with u64_at, the caller must keep the whole number inside the string.
  base::store_le<uint64_t>(s.data() + at, v);
}
void put_u32(std::string& s, uint64_t at, uint32_t v) {
  base::store_le<uint32_t>(s.data() + at, v);
}
void put_u16(std::string& s, uint64_t at, uint16_t v) {
  base::store_le<uint16_t>(s.data() + at, v);
}

// Data bytes, then the descriptor, the given column records, the tables and the footer, laid
// out by hand so that records can carry what the writer never writes.
// A file of `data_len` bytes of 'H' and the two-column schema whose column records are
// `records`, as stored bytes.
std::string hand_built_records(V version, const std::vector<std::string>& records,
                               uint64_t data_len = 128) {
  // Nothing is padded, so the descriptor starts right at data_len. The default of 128 is a
  // multiple of 64, which suits the alignment that 2.1 files demand of global buffers; the same
  // 128 is where the descriptor test starts its search.
  std::string out(data_len, 'H');
  pb::FileDescriptor descriptor;
  *descriptor.mutable_schema() = schema_to_pb(two_column_schema());
  descriptor.set_length(5);
  // The descriptor's entry is taken while out.size() is still its start, and so is each record's
  // entry below. Appending first would make the tables point past what they describe.
  std::vector<BufferDescriptor> globals = {{out.size(), descriptor.ByteSizeLong()}};
  out += descriptor.SerializeAsString();
  Footer footer;
  footer.column_meta_start = out.size();
  std::vector<BufferDescriptor> entries;
  for (const std::string& record : records) {
    entries.push_back({out.size(), record.size()});
    out += record;
  }
  std::vector<uint8_t> tables;
  append_offset_table(entries, tables);
  footer.column_meta_offsets_start = out.size();
  // The global buffer table follows the column table directly, so its start counts the bytes
  // already in `tables`. This must be computed between the two append calls: after the second, the
  // size would include the global table itself.
  footer.global_buff_offsets_start = out.size() + tables.size();
  append_offset_table(globals, tables);
  out.append(tables.begin(), tables.end());
  // Comes from the number of records and not from the schema, which has two fields. Several tests
  // pass one record and must then read through a projection of the first field and column 0 alone.
  footer.num_columns = static_cast<uint32_t>(records.size());
  footer.num_global_buffers = 1;
  std::tie(footer.major_version, footer.minor_version) = footer_numbers(version);
  const auto f = encode_footer(footer);
  out.append(f.begin(), f.end());
  return out;
}

std::string hand_built(V version, const std::vector<pb::ColumnMetadata>& columns,
                       uint64_t data_len = 128) {
  std::vector<std::string> records;
  for (const auto& c : columns) records.push_back(c.SerializeAsString());
  return hand_built_records(version, records, data_len);
}

// The two lists go in separately, so a test can make them differ in length. The page claims 5
// rows; for the 2.0 flat encoding of 64 bits that needs 40 bytes of buffer if the page is to be
// read and not just opened.
pb::ColumnMetadata column_with_page(V version, std::vector<uint64_t> offsets,
                                    std::vector<uint64_t> sizes) {
  pb::ColumnMetadata c;
  c.mutable_encoding()->mutable_direct()->set_encoding(column_encoding_any());
  pb::Page* page = c.add_pages();
  for (uint64_t o : offsets) page->add_buffer_offsets(o);
  for (uint64_t s : sizes) page->add_buffer_sizes(s);
  page->set_length(5);
  page->mutable_encoding()->mutable_direct()->set_encoding(page_encoding_any(version));
  return c;
}

TEST(FileReaderTest, PageBuffersPairUpToTheShorterList) {
  // Three offsets and two sizes give two buffers. The offset 16 has no size and is left out, and
  // the file still opens.
  const std::string file = hand_built(V::kV2_0, {column_with_page(V::kV2_0, {0, 8, 16}, {8, 8})});
  Opened opened(file, 4096);
  auto meta = FileReader::read_all_metadata(opened.scheduler);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->column_info(0).value()->page_infos->front().buffer_offsets_and_sizes->size(),
            2u);
}

// The size figures of a damaged file whose global buffers add up past the column metadata's
// start: no data bytes, not a count wrapped past 2^64.
TEST(FileReaderTest, GlobalBuffersPastTheColumnMetadataLeaveNoDataBytes) {
  std::string bytes = written_file(V::kV2_0);
  // The footer's third position leads to the global buffer table, whose entry 1 starts 16 bytes
  // in: its position at +16 and its size at +24. Making that buffer as long as the file lets the
  // sizes add up to more than the column metadata's start.
  const uint64_t footer = bytes.size() - 40;
  const uint64_t table = u64_at(bytes, footer + 16);
  put_u64(bytes, table + 16, 0);                    // global buffer 1 at the start
  put_u64(bytes, table + 24, bytes.size());         // and as long as the file
  Opened opened(bytes, 4096);
  auto meta = FileReader::read_all_metadata(opened.scheduler);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_GT(meta->num_global_buffer_bytes, u64_at(bytes, footer));
  EXPECT_EQ(meta->num_data_bytes, 0u);
}

struct BadFile {
  std::string name;
  std::string bytes;
  // A case passes when the error has this kind and its message contains `text`, so the text may be
  // just the part that tells this fault from the others.
  TorvoErrorKind kind;
  std::string text;
};

std::vector<BadFile> bad_files() {
  const std::string good20 = written_file(V::kV2_0);
  const std::string good21 = written_file(V::kV2_1);
  // All patches are given as offsets from the footer or from a table found through it. The 2.0 and
  // 2.1 files need their own positions, because their page descriptions differ in length.
  const uint64_t f20 = good20.size() - 40, f21 = good21.size() - 40;
  const uint64_t table21 = u64_at(good21, f21 + 16);
  const uint64_t col_table21 = u64_at(good21, f21 + 8);
  std::vector<BadFile> out;
  // Takes the file by value, so each case damages its own copy and the good files stay whole for
  // the next one.
  auto patched = [](std::string s, auto&& patch) {
    patch(s);
    return s;
  };
  out.push_back({"empty", "", TorvoErrorKind::kInvalidInput,
                 "does not have sufficient data, len: 0, bytes: b\"\""});
  out.push_back({"short", "TORV", TorvoErrorKind::kInvalidInput,
                 "does not have sufficient data, len: 4, bytes: b\"TORV\""});
  // The message lists 84, 79, 82, 86, the letters TORV that were expected, and not the changed
  // last byte, which is now 87.
  out.push_back({"magic", patched(good20, [](std::string& s) { s.back() = 'W'; }),
                 TorvoErrorKind::kInvalidInput, "(invalid magic: [84, 79, 82, 86])"});
  out.push_back(
      {"legacy 0.2",
       patched(good20, [&](std::string& s) { put_u16(s, f20 + 32, 0), put_u16(s, f20 + 34, 2); }),
       TorvoErrorKind::kVersionConflict, "read a legacy file"});
  // Sets the minor number alone and leaves the major one as a 2.0 footer stores it; the case
  // before sets both.
  out.push_back({"legacy 0.1", patched(good20, [&](std::string& s) { put_u16(s, f20 + 34, 1); }),
                 TorvoErrorKind::kVersionConflict, "read a legacy file"});
  out.push_back(
      {"version 2.4",
       patched(good20, [&](std::string& s) { put_u16(s, f20 + 32, 2), put_u16(s, f20 + 34, 4); }),
       TorvoErrorKind::kInvalidInput, "Unknown Torvo storage version: 2.4"});
  out.push_back(
      {"no global buffer", patched(good20, [&](std::string& s) { put_u32(s, f20 + 24, 0); }),
       TorvoErrorKind::kInternal, "File did not contain any global buffers, schema expected"});
  // A count of 1000 needs a table of 16000 bytes, more than remains from the table's start, so
  // filling it fails.
  out.push_back({"table past the end",
                 patched(good20, [&](std::string& s) { put_u32(s, f20 + 24, 1000); }),
                 TorvoErrorKind::kIO, "failed to fill whole buffer"});
  out.push_back({"table start past the end",
                 patched(good20, [&](std::string& s) { put_u64(s, f20 + 16, 1ull << 62); }),
                 TorvoErrorKind::kIO, "do not fit a file"});
  // The column metadata starts one byte after the global buffer table, which breaks the order the
  // footer's positions must keep.
  out.push_back({"metadata after the table",
                 patched(good20, [&](std::string& s) { put_u64(s, f20, u64_at(s, f20 + 16) + 1); }),
                 TorvoErrorKind::kIO, "do not fit a file"});
  out.push_back({"descriptor longer than the file",
                 patched(good21, [&](std::string& s) { put_u64(s, table21 + 8, 1ull << 40); }),
                 TorvoErrorKind::kIO, "runs past the end of the file"});
  // Position 320 plus this size of 2^64 - 11 would wrap to 309, a value inside the file. The case
  // proves that the end of a buffer is checked without trusting a wrapped sum.
  out.push_back({"descriptor overflowing u64",
                 patched(good21, [&](std::string& s) { put_u64(s, table21 + 8, ~0ull - 10); }),
                 TorvoErrorKind::kIO, "runs past the end of the file"});
  // Entry 1 of the column table starts at +16, so +24 is the size of column 1's record. At 1 MiB
  // the record no longer fits between the column metadata and its table.
  out.push_back({"column record outside its region",
                 patched(good21, [&](std::string& s) { put_u64(s, col_table21 + 24, 1 << 20); }),
                 TorvoErrorKind::kIO, "lies outside the column metadata region"});
  // A table of 2^30 columns would take 16 GiB. The refusal comes from comparing positions, which
  // spares the reader an allocation of that size.
  out.push_back({"too many columns for the region",
                 patched(good21, [&](std::string& s) { put_u32(s, f21 + 28, 1 << 30); }),
                 TorvoErrorKind::kIO,
                 "the column offset table of 1073741824 columns at " + std::to_string(col_table21) +
                     " does not lie between the column metadata"});
  out.push_back({"column table past the global buffer table",
                 patched(good21, [&](std::string& s) { put_u64(s, f21 + 8, ~0ull); }),
                 TorvoErrorKind::kIO, "does not lie between the column metadata"});
  out.push_back({"column table before the column metadata",
                 patched(good21, [&](std::string& s) { put_u64(s, f21 + 8, u64_at(s, f21) - 1); }),
                 TorvoErrorKind::kIO, "does not lie between the column metadata"});
  // Moved by 8 bytes, the 32-byte column table ends 8 bytes inside the global buffer table, though
  // its start still lies ahead of it. A check of the start alone would let this pass.
  out.push_back({"column table running into the global buffer table",
                 patched(good21, [&](std::string& s) { put_u64(s, f21 + 8, col_table21 + 8); }),
                 TorvoErrorKind::kIO, "does not lie between the column metadata"});
  // Position 320 is where the descriptor of written_file begins, so these four bytes replace its
  // first tag.
  out.push_back({"garbled descriptor",
                 patched(good21, [](std::string& s) { std::fill_n(s.begin() + 320, 4, '\xff'); }),
                 TorvoErrorKind::kIO, "failed to decode Protobuf message"});
  out.push_back({"misaligned global buffer in 2.1",
                 patched(good21, [&](std::string& s) { put_u64(s, table21 + 16, 193); }),
                 TorvoErrorKind::kIO, "not a multiple of 64"});
  out.push_back({"misaligned page buffer in 2.1",
                 hand_built(V::kV2_1, {column_with_page(V::kV2_1, {8}, {8})}), TorvoErrorKind::kIO,
                 "not a multiple of 64"});
  out.push_back({"page buffer past the end",
                 hand_built(V::kV2_0, {column_with_page(V::kV2_0, {64}, {1ull << 40})}),
                 TorvoErrorKind::kIO, "runs past the end of the file"});
  pb::ColumnMetadata indirect = column_with_page(V::kV2_0, {0}, {8});
  // Selecting the indirect member drops the direct one, because the two belong to the same
  // protobuf choice. The fault is thus an unsupported kind and not a missing description.
  indirect.mutable_pages(0)->mutable_encoding()->mutable_indirect()->set_buffer_length(3);
  out.push_back({"indirect page encoding", hand_built(V::kV2_0, {indirect}),
                 TorvoErrorKind::kNotSupported, "not supported"});
  {
    // A page whose buffer offsets come as a fixed32 field, a wire type no list is written in.
    pb::ColumnMetadata c = column_with_page(V::kV2_0, {0}, {8});
    // The tag 0x0d is field 1 with wire type 5, since 1 * 8 + 5 = 13, followed by the four bytes
    // of a fixed32. The message class would not write a buffer offset this way, so the bytes are
    // appended to the serialized page.
    const std::string page = c.pages(0).SerializeAsString() + std::string("\x0d\x07\0\0\0", 5);
    c.clear_pages();
    // The page is put back by hand as field 2, length-delimited, which is tag 0x12. Its length is
    // written as a single byte, so the page must stay under 128 bytes.
    const std::string record =
        c.SerializeAsString() + '\x12' + static_cast<char>(page.size()) + page;
    out.push_back({"page buffer list of the wrong wire type", hand_built_records(V::kV2_0, {record}),
                   TorvoErrorKind::kIO,
                   "failed to decode Protobuf message: Page.buffer_offsets: ColumnMetadata.pages: "
                   "invalid wire type: ThirtyTwoBit (expected Varint)"});
  }
  pb::ColumnMetadata none = column_with_page(V::kV2_0, {0}, {8});
  none.mutable_encoding()->mutable_none();
  out.push_back({"column encoding None", hand_built(V::kV2_0, {none}), TorvoErrorKind::kIO,
                 "column encoding has no description"});
  pb::ColumnMetadata wrong_type = column_with_page(V::kV2_0, {0}, {8});
  wrong_type.mutable_pages(0)->mutable_encoding()->mutable_direct()->set_encoding(
      page_encoding_any(V::kV2_1));
  out.push_back({"page layout in a 2.0 file", hand_built(V::kV2_0, {wrong_type}),
                 TorvoErrorKind::kIO, "expected type URL"});
  // Columns whose encodings are stored in the same bytes are checked once; another column's
  // other bytes are checked for themselves, whichever comes first.
  pb::ColumnMetadata good = column_with_page(V::kV2_0, {0}, {8});
  pb::ColumnMetadata other_type = good;
  other_type.mutable_encoding()->mutable_direct()->set_encoding(page_encoding_any(V::kV2_0));
  out.push_back({"a later column's encoding of another type",
                 hand_built(V::kV2_0, {good, good, other_type}), TorvoErrorKind::kIO,
                 "expected type URL"});
  out.push_back({"an earlier column's encoding of another type",
                 hand_built(V::kV2_0, {other_type, good}), TorvoErrorKind::kIO,
                 "expected type URL"});
  // An empty Any has no type URL, so the encoding is refused for its type. Being the first column,
  // it also shows that an empty description is not mistaken for one already checked.
  pb::ColumnMetadata empty_any = good;
  empty_any.mutable_encoding()->mutable_direct()->set_encoding("");
  out.push_back({"a first column's empty encoding", hand_built(V::kV2_0, {empty_any, good}),
                 TorvoErrorKind::kIO, "expected type URL"});
  return out;
}

TEST(FileReaderTest, BadFilesGiveTheirErrors) {
  for (const BadFile& c : bad_files()) {
    // A 64-byte tail makes many of these files need further reads for their metadata, so the
    // faults are also met on that longer path.
    Opened opened(c.bytes, 64);
    auto reader =
        FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20));
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_EQ(reader.error().kind(), c.kind) << c.name << ": " << reader.error().to_string();
    EXPECT_NE(reader.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << reader.error().to_string();
  }
}

TEST(FileReaderTest, MisalignedBuffersAreAcceptedIn20Files) {
  std::string file = written_file(V::kV2_0);
  // Entry 1 of the global buffer table is moved to 193, the same change that fails a 2.1 file. The
  // page buffer at 8 below is the matching case for pages.
  put_u64(file, u64_at(file, file.size() - 40 + 16) + 16, 193);
  Opened opened(file, 4096);
  EXPECT_TRUE(FileReader::read_all_metadata(opened.scheduler).has_value());
  Opened paged(hand_built(V::kV2_0, {column_with_page(V::kV2_0, {8}, {8})}), 4096);
  EXPECT_TRUE(FileReader::read_all_metadata(paged.scheduler).has_value());
}

// With the page records checked on first read, a fault in the file's frame or a column's own
// record still fails the open, and a fault in a page's record fails the read that reaches the
// page, with the error the open would have given.
TEST(FileReaderTest, BadPagesFailTheirFirstReadWhenCheckedThen) {
  // These are the faults that lie inside a page's record. Any other case in bad_files must fail
  // the open itself even with the checks deferred.
  const std::set<std::string> page_faults = {
      "misaligned page buffer in 2.1", "page buffer past the end", "indirect page encoding",
      "page layout in a 2.0 file", "page buffer list of the wrong wire type"};
  std::set<std::string> opened_lazily;
  for (const BadFile& c : bad_files()) {
    SCOPED_TRACE(c.name);
    Opened opened(c.bytes, 64);
    auto reader = FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20),
                                   FileReaderOptions{.page_checks = PageRecordChecks::kOnFirstRead});
    // Holds a placeholder until one of the two branches stores the real error, so that the checks
    // after them serve both moments of failure.
    TorvoError error = TorvoError::internal("");
    if (reader.has_value()) {
      opened_lazily.insert(c.name);
      const auto& schema = (*reader)->metadata()->file_schema;
      // Reads column 0 alone. The hand-built files with a page fault have one column against a
      // schema of two fields, so a projection of the whole schema would ask for a column the file
      // lacks.
      const ReaderProjection first{
          std::make_shared<const torvo::Schema>(torvo::Schema{{schema->fields[0]}, {}}), {0}};
      auto read = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8, first);
      ASSERT_FALSE(read.has_value());
      error = read.error();
    } else {
      error = reader.error();
    }
    EXPECT_EQ(error.kind(), c.kind) << error.to_string();
    EXPECT_NE(error.to_string().find(c.text), std::string::npos) << error.to_string();
  }
  // Comparing the whole set works both ways: a page fault caught too early and a frame fault let
  // through to the read would each change it.
  EXPECT_EQ(opened_lazily, page_faults);
}

// Page row counts from the records of a 2.1 file: pages that carry a column past the file's 5
// rows (one count at the top of the range, or a sum that would wrap) are refused before a
// decoder takes the count into its arithmetic; pages that add up to the rows read.
TEST(FileReaderTest, PageRowCountsPastTheFileRowsAreRefused) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    std::vector<uint64_t> rows;
    bool reads;
  };
  // The wrapping sums are the telling cases. UINT64_MAX + 6 wraps to exactly 5, the file's row
  // count, so a check on the plain sum would accept it; {3, UINT64_MAX} wraps to 2 and two times
  // 2^63 wraps to 0.
  const Case kCases[] = {
      {{5}, true},        {{2, 3}, true},  {{kMax}, false},
      {{3, kMax}, false}, {{kMax, 6}, false}, {{6}, false},
      {{5, 1}, false},    {{uint64_t{1} << 63, uint64_t{1} << 63}, false},
  };
  // Every row holds the same 8 bytes, written into the page's record.
  encodings21::PageLayout layout;
  // The layer says that no item is null, and the inline value is 7 as eight little-endian bytes.
  // The pages need no buffers, so a row count of any size can be claimed without data to match.
  layout.mutable_constant_layout()->add_layers(encodings21::RepdefAllValidItem);
  layout.mutable_constant_layout()->set_inline_value(std::string("\x07\0\0\0\0\0\0\0", 8));
  const std::string constant = encoding::encode_as_any(layout);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.rows));
    std::vector<pb::ColumnMetadata> columns;
    for (int column = 0; column < 2; ++column) {
      pb::ColumnMetadata record;
      record.mutable_encoding()->mutable_direct()->set_encoding(column_encoding_any());
      for (uint64_t rows : c.rows) {
        pb::Page* page = record.add_pages();
        page->set_length(rows);
        page->mutable_encoding()->mutable_direct()->set_encoding(constant);
      }
      columns.push_back(std::move(record));
    }
    Opened opened(hand_built(V::kV2_1, columns), 4096);
    auto reader = FileReader::open(opened.scheduler, std::nullopt,
                                   TorvoCache::with_capacity(1 << 20), FileReaderOptions{});
    // The open succeeds even for the refused counts: the comparison with the file's 5 rows is made
    // when a column is read, not when its records are checked.
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto read = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8);
    ASSERT_EQ(read.has_value(), c.reads) << (read ? "" : read.error().to_string());
    if (c.reads) {
      ASSERT_EQ(read->size(), 1u);
      ASSERT_EQ(read->front().num_rows(), 5);
      EXPECT_EQ(static_cast<const arrow::Int64Array&>(*read->front().column(0)).value(4), 7);
    } else {
      EXPECT_NE(read.error().to_string().find("hold more than the 5 rows of field scan"),
                std::string::npos)
          << read.error().to_string();
    }
  }
}

// A column of two pages, the second one's buffer past the end of the file: opened with checks on
// first read, the first page reads as it does from a sound file, the second fails, and so does
// every whole-record use of the column; a sound file gives the same pages and totals either way.
TEST(FileReaderTest, PagesCheckedOnFirstReadReadAsCheckedAtOpen) {
  // Column 0 has 2 rows in 16 bytes at 0 and 3 rows at 16, whose sound size is 24. A second_size
  // of 2^40 breaks the second page alone and leaves the first one readable.
  auto two_pages = [](uint64_t second_size) {
    pb::ColumnMetadata c = column_with_page(V::kV2_0, {0}, {16});
    c.mutable_pages(0)->set_length(2);
    pb::Page* page = c.add_pages();
    page->add_buffer_offsets(16);
    page->add_buffer_sizes(second_size);
    page->set_length(3);
    page->mutable_encoding()->mutable_direct()->set_encoding(page_encoding_any(V::kV2_0));
    return hand_built(V::kV2_0, {c, column_with_page(V::kV2_0, {0}, {40})});
  };
  const FileReaderOptions lazy{.page_checks = PageRecordChecks::kOnFirstRead};
  // The data region is filled with 'H', which is 0x48, so any 8 bytes of it read as this number.
  const int64_t hhhh = static_cast<int64_t>(0x4848484848484848ULL);
  Opened bad(two_pages(1ull << 40), 4096);
  // The same bytes fail when pages are checked at open, so the later success comes from the
  // deferred checks and not from the file being sound.
  ASSERT_FALSE(FileReader::read_all_metadata(bad.scheduler).has_value());
  auto reader = FileReader::open(bad.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20),
                                 lazy);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const auto& schema = (*reader)->metadata()->file_schema;
  const ReaderProjection first{
      std::make_shared<const torvo::Schema>(torvo::Schema{{schema->fields[0]}, {}}), {0}};
  auto head = read_all(**reader, {ReadBatchParams::Range{0, 2}}, 8, first);
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  ASSERT_EQ(head->size(), 1u);
  ASSERT_EQ(head->front().num_rows(), 2);
  const auto& scan = static_cast<const arrow::Int64Array&>(*head->front().column(0));
  EXPECT_EQ(scan.value(0), hhhh);
  EXPECT_EQ(scan.value(1), hhhh);
  // Asks twice to show that the failure is repeated: a page refused once must not be taken as
  // checked by the next read.
  for (int round = 0; round < 2; ++round) {
    auto tail = read_all(**reader, {ReadBatchParams::Range{2, 5}}, 8, first);
    ASSERT_FALSE(tail.has_value());
    EXPECT_NE(tail.error().to_string().find("runs past the end of the file"), std::string::npos)
        << tail.error().to_string();
  }
  const auto& columns = *(*reader)->metadata()->columns;
  // Both calls need the whole record of column 0, including the faulty page, so they fail although
  // the first page was read. Column 1 has its own record and still gives its message.
  EXPECT_FALSE(columns.metadata(0).has_value());
  EXPECT_FALSE(columns.info(0).has_value());
  EXPECT_TRUE(columns.metadata(1).has_value());

  // Page records the deferred open reads straight through, between others it leaves to the
  // general walk: a priority field, a record of 128 bytes or more, rows of five varint bytes.
  auto mixed_pages = [] {
    pb::ColumnMetadata c = column_with_page(V::kV2_0, {0}, {8});
    auto add = [&](uint64_t rows) {
      pb::Page* page = c.add_pages();
      page->add_buffer_offsets(8);
      page->add_buffer_sizes(8);
      page->set_length(rows);
      page->mutable_encoding()->mutable_direct()->set_encoding(page_encoding_any(V::kV2_0));
      return page;
    };
    add(1)->set_priority(7);
    add(2);
    // The 130 extra offsets and 130 extra sizes, one byte each when packed, push the record well
    // past 128 bytes, so its length takes more than one varint byte.
    pb::Page* long_lists = add(3);
    for (int k = 0; k < 130; ++k) {
      long_lists->add_buffer_offsets(16);
      long_lists->add_buffer_sizes(8);
    }
    add(4096);
    // 2^30 needs 31 bits and a varint carries 7 in each byte, so this count takes five bytes,
    // against two for the 4096 before it.
    add(uint64_t{1} << 30);
    add(6);
    return hand_built(V::kV2_0, {c, column_with_page(V::kV2_0, {0}, {40})});
  };
  for (const std::string& file :
       {two_pages(24), mixed_pages(), written_file(V::kV2_0), written_file(V::kV2_1)}) {
    Opened sound(file, 4096);
    auto eager = FileReader::read_all_metadata(sound.scheduler);
    auto deferred = FileReader::read_all_metadata(sound.scheduler, PageRecordChecks::kOnFirstRead);
    ASSERT_TRUE(eager.has_value()) << eager.error().to_string();
    ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
    const ColumnRecords& a = *eager->columns;
    const ColumnRecords& b = *deferred->columns;
    ASSERT_EQ(a.size(), b.size());
    for (uint32_t c = 0; c < a.size(); ++c) {
      SCOPED_TRACE(c);
      // The deferred open walks the records by a shorter route, so its totals and counts are
      // compared with those of the full check. Metadata comes last because asking for it makes the
      // deferred side check and decode the column.
      EXPECT_EQ(a.paired_page_bytes(c), b.paired_page_bytes(c));
      EXPECT_EQ(a.listed_page_bytes(c), b.listed_page_bytes(c));
      ASSERT_EQ(a.num_pages(c), b.num_pages(c));
      for (size_t p = 0; p < a.num_pages(c); ++p) EXPECT_EQ(a.page_rows(c, p), b.page_rows(c, p));
      EXPECT_EQ(a.metadata(c).value()->SerializeAsString(),
                b.metadata(c).value()->SerializeAsString());
    }
  }
}

// The Any envelopes of page and column encodings are walked in their stored form, not parsed: in
// every wire form below the open and the read of the page agree with the message parser (each
// type_url given must be UTF-8 and the last one wins, fields of other numbers or wire types and
// groups are skipped, an unmatched group end or a cut field is malformed).
TEST(FileReaderTest, EncodingEnvelopesAreReadAsTheParserReadsThem) {
  // Writes a tag, a one-byte length and the bytes. The length is a single varint byte, so the
  // contents must stay under 128 bytes.
  auto field = [](uint8_t tag, std::string_view bytes) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) +
           std::string(bytes);
  };
  const std::string page = page_encoding_any(V::kV2_0);
  const std::string column = column_encoding_any();
  const std::string wrong = field(0x0a, "/torvo.encodings.ColumnEncoding");
  struct Case {
    const char* name;
    std::string page_any;
    std::string column_any;
  };
  // A tag is the field number times 8 plus the wire type. Thus 0x08 gives field 1 as a varint,
  // 0x13 and 0x14 open and close a group of field 2, and 0x1e has the undefined wire type 6. The
  // cut value announces 16 bytes and holds one. In the case of groups closed in the wrong order,
  // fields 5 and 6 open in turn and 5 closes first.
  const std::vector<Case> cases = {
      {"as written", page, column},
      {"a wrong type_url before the stored one", wrong + page, column},
      {"a wrong type_url after the stored one", page + wrong, column},
      {"a varint, a fixed64 and a fixed32 field", page + "\x18\x05" + std::string("\x21", 1) +
           std::string(8, '\x01') + "\x2d" + std::string(4, '\x02'), column},
      {"type_url as a varint", std::string("\x08\x07") + page, column},
      {"value as a group", page + "\x13\x14", column},
      {"a group holding a wrong type_url", "\x2b" + wrong + "\x2c" + page, "\x23\x1b\x1c\x24" +
           column},
      {"a group end without its start", page + "\x2c", column},
      {"a group without its end", page + "\x2b", column},
      {"groups closed in the wrong order", page + "\x2b\x33\x2c\x34", column},
      {"a type_url that is not UTF-8", page + field(0x0a, "\xff/torvo.encodings.ArrayEncoding"),
       column},
      {"a cut value", page + "\x12\x10\x01", column},
      {"a wire type of 6", page + "\x1e", column},
      {"field number 0", page + std::string("\x00\x01", 2), column},
      {"a column type_url that is not UTF-8", page,
       column + field(0x0a, "\xc3/torvo.encodings.ColumnEncoding")},
      {"a column type_url naming the page's type", page,
       column + field(0x0a, "/torvo.encodings.ArrayEncoding")},
      {"a column type_url of a name starting with a dot", page,
       column + field(0x0a, "x/.torvo.encodings.ColumnEncoding")},
  };
  // The parser's reading, after the wire walk: a type_url or value of another wire type, which
  // the parser would set aside as unknown, is a damaged envelope.
  auto parser_accepts = [](const std::string& bytes, std::string_view name) {
    google::protobuf::Any any;
    const std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
    // The expected outcome is computed and not listed in the table: the bytes must pass the wire
    // check, parse as an Any, and name the wanted type. The name counts as the parser leaves it,
    // that is from the last type_url given.
    return encoding::check_wire(wire, *google::protobuf::Any::descriptor()).has_value() &&
           any.ParseFromString(bytes) && encoding::type_name_of_url(any.type_url()) == name;
  };
  const int64_t hhhh = static_cast<int64_t>(0x4848484848484848ULL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ColumnMetadata record = column_with_page(V::kV2_0, {0}, {40});
    record.mutable_encoding()->mutable_direct()->set_encoding(c.column_any);
    record.mutable_pages(0)->mutable_encoding()->mutable_direct()->set_encoding(c.page_any);
    const bool page_ok = parser_accepts(c.page_any, "torvo.encodings.ArrayEncoding");
    const bool column_ok = parser_accepts(c.column_any, "torvo.encodings.ColumnEncoding");
    const std::string file = hand_built(V::kV2_0, {record});
    for (PageRecordChecks checks : {PageRecordChecks::kAtOpen, PageRecordChecks::kOnFirstRead}) {
      Opened opened(file, 4096);
      auto reader = FileReader::open(opened.scheduler, std::nullopt,
                                     TorvoCache::with_capacity(1 << 20),
                                     FileReaderOptions{.page_checks = checks});
      // A damaged column envelope fails the open in both modes, as it belongs to the column's own
      // record. A damaged page envelope fails it when pages are checked at open, and otherwise
      // waits for the read.
      const bool open_fails = !column_ok || (!page_ok && checks == PageRecordChecks::kAtOpen);
      ASSERT_EQ(reader.has_value(), !open_fails)
          << (reader ? std::string("opened") : reader.error().to_string());
      if (!reader) {
        EXPECT_EQ(reader.error().kind(), TorvoErrorKind::kIO);
        EXPECT_NE(reader.error().to_string().find("failed to decode Protobuf message"),
                  std::string::npos)
            << reader.error().to_string();
        continue;
      }
      const auto& schema = (*reader)->metadata()->file_schema;
      const ReaderProjection first{
          std::make_shared<const torvo::Schema>(torvo::Schema{{schema->fields[0]}, {}}), {0}};
      auto read = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8, first);
      // The loop gets here with a bad page envelope only under deferred checks; with checks at
      // open the case has already ended above.
      ASSERT_EQ(read.has_value(), page_ok)
          << (read ? std::string("read") : read.error().to_string());
      if (!read) {
        EXPECT_NE(read.error().to_string().find("failed to decode Protobuf message"),
                  std::string::npos)
            << read.error().to_string();
        continue;
      }
      ASSERT_EQ(read->size(), 1u);
      ASSERT_EQ(read->front().num_rows(), 5);
      const auto& values = static_cast<const arrow::Int64Array&>(*read->front().column(0));
      for (int64_t r = 0; r < 5; ++r) EXPECT_EQ(values.value(r), hhhh);
    }
  }
}

// A 2.0 page's description in every wire form below reads as the message parser and its
// conversion read it, whether the page checks come at open or on first read: the plain form and
// the forms the parser reads by its own rules (a field given twice, unknown fields, long varints)
// give the page's values; damaged or refused descriptions fail the read with their errors.
TEST(FileReaderTest, PageDescriptionsReadAsTheParserReadsThem) {
  auto field = [](uint8_t tag, const std::string& bytes) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + bytes;
  };
  // Wraps a description as an Any by hand: field 1 is the correct type URL and field 2 the given
  // bytes. The envelope is therefore sound in every case, and any fault lies in the description
  // inside it.
  auto any_of = [&](const std::string& value) {
    return field(0x0a, std::string(encoding::kArrayEncodingTypeUrl)) + field(0x12, value);
  };
  struct Case {
    const char* name;
    std::string description;  // an ArrayEncoding's bytes
    const char* error;        // nullptr: the page reads
  };
  // In the plain form, 0x08 0x40 sets 64 bits per value and 0x12 0x00 gives an empty buffer
  // message. The repeated forms first say 32 bits, and the later 64 must win. The ten-byte form is
  // 64 with padding bytes that add nothing: 0xc0, eight times 0x80, then 0x00.
  const Case cases[] = {
      {"as written", field(0x0a, std::string("\x08\x40\x12\x00", 4)), nullptr},
      {"flat given twice",
       field(0x0a, "\x08\x20") + field(0x0a, std::string("\x08\x40\x12\x00", 4)), nullptr},
      {"bits given twice", field(0x0a, std::string("\x08\x20\x08\x40\x12\x00", 6)), nullptr},
      {"a field the message does not define",
       field(0x0a, std::string("\x08\x40\x48\x01\x12\x00", 6)), nullptr},
      {"bits in ten bytes",
       field(0x0a, std::string("\x08\xc0\x80\x80\x80\x80\x80\x80\x80\x80\x00\x12\x00", 13)),
       nullptr},
      {"no buffer named", field(0x0a, "\x08\x40"), "flat page description without its buffer"},
      {"cut", field(0x0a, "\x08\x40").substr(0, 3), "ArrayEncoding.array_encoding: buffer underflow"},
      {"a scheme that is not UTF-8", field(0x0a, "\x08\x40\x1a\x03\x0a\x01\xff"),
       "Compression.scheme: Flat.compression: ArrayEncoding.array_encoding: invalid string value: "
       "data is not UTF-8 encoded"},
      {"a width given as bytes", field(0x0a, "\x0a\x01\x40"),
       "Flat.bits_per_value: ArrayEncoding.array_encoding: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"the flat member given as a number", "\x08\x05",
       "ArrayEncoding.array_encoding: invalid wire type: Varint (expected LengthDelimited)"},
      {"a column buffer", field(0x0a, "\x08\x40\x12\x02\x10\x01"),
       "2.0 pages read only page buffers"},
      {"a scheme the engine lacks",
       field(0x0a, std::string("\x08\x40\x12\x00\x1a\x08\x0a\x06"
                               "brotli",
                               14)),
       "Unknown compression scheme: brotli"},
      {"no member", "", "not readable by the 2.0 layout"},
      {"a member no page reads", field(0x6a, ""), "not readable by the 2.0 layout"},
  };
  const int64_t hhhh = static_cast<int64_t>(0x4848484848484848ULL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ColumnMetadata record = column_with_page(V::kV2_0, {0}, {40});
    record.mutable_pages(0)->mutable_encoding()->mutable_direct()->set_encoding(
        any_of(c.description));
    const std::string file = hand_built(V::kV2_0, {record});
    for (PageRecordChecks checks : {PageRecordChecks::kAtOpen, PageRecordChecks::kOnFirstRead}) {
      Opened opened(file, 4096);
      auto reader =
          FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20),
                           FileReaderOptions{.page_checks = checks});
      // The open succeeds in both modes even for damaged descriptions, since it looks at the
      // envelope and its type and not into the value. The fault surfaces when the page is decoded
      // for a read.
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      const auto& schema = (*reader)->metadata()->file_schema;
      const ReaderProjection first{
          std::make_shared<const torvo::Schema>(torvo::Schema{{schema->fields[0]}, {}}), {0}};
      auto read = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8, first);
      if (c.error != nullptr) {
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
            << read.error().to_string();
        continue;
      }
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      ASSERT_EQ(read->size(), 1u);
      ASSERT_EQ(read->front().num_rows(), 5);
      const auto& values = static_cast<const arrow::Int64Array&>(*read->front().column(0));
      for (int64_t r = 0; r < 5; ++r) EXPECT_EQ(values.value(r), hhhh);
    }
  }
}

// A 2.2 page whose values are all one constant held in its layout: the layout as written reads
// as the constant, and one of nulls as nulls; its value given with another wire type, or lost,
// is refused, never read as a page of nulls.
TEST(FileReaderTest, ConstantPagesReadAsTheirLayoutsSayOrAreRefused) {
  auto field = [](uint8_t tag, const std::string& bytes) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + bytes;
  };
  const std::string seven("\x07\0\0\0\0\0\0\0", 8);
  // The tag 0x2a is field 5, length-delimited, so this is a packed list with the single layer 1.
  // The "nulls" case uses layer 3 in the same place.
  const std::string all_valid = field(0x2a, "\x01");  // layers: [RepdefAllValidItem]
  struct Case {
    const char* name;
    std::string constant;  // the ConstantLayout's bytes
    const char* error;     // nullptr: the page reads (as sevens, or as nulls when `nulls`)
    bool nulls = false;
  };
  // Field 6 is the inline value: 0x32 writes it as bytes, while 0x35 and 0x31 write the same field
  // as a fixed32 and a fixed64. A reader that skipped those two as unknown would see a page
  // without a value.
  const Case cases[] = {
      {"as written", all_valid + field(0x32, seven), nullptr},
      {"nulls", field(0x2a, "\x03"), nullptr, true},  // layers: [RepdefNullableItem]
      {"no value for items that cannot be null", all_valid,
       "a constant page of nulls whose items cannot be null"},
      {"the value as four fixed bytes", all_valid + std::string("\x35\x07\0\0\0", 5),
       "ConstantLayout.inline_value: PageLayout.layout: invalid wire type: ThirtyTwoBit "
       "(expected LengthDelimited)"},
      {"the value as eight fixed bytes", all_valid + "\x31" + seven,
       "ConstantLayout.inline_value: PageLayout.layout: invalid wire type: SixtyFourBit "
       "(expected LengthDelimited)"},
  };
  // A page description with no layout set, and a blob layout with no inner layout.
  const Case unset[] = {
      {"no layout", "", "Expected option to have value"},
      {"a blob without its descriptions' layout", field(0x22, field(0x12, "\x01")),
       "Expected option to have value"},
  };
  for (const Case& c : unset) {
    SCOPED_TRACE(c.name);
    // The page lists no buffers, since a constant page keeps its value in the description. It
    // still claims the file's 5 rows.
    pb::ColumnMetadata record = column_with_page(V::kV2_2, {}, {});
    record.mutable_pages(0)->mutable_encoding()->mutable_direct()->set_encoding(
        field(0x0a, std::string(encoding::kPageLayoutTypeUrl)) + field(0x12, c.constant));
    const std::string file = hand_built(V::kV2_2, {record});
    Opened opened(file, 4096);
    auto reader = FileReader::open(opened.scheduler, std::nullopt,
                                   TorvoCache::with_capacity(1 << 20), FileReaderOptions{});
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    const auto& schema = (*reader)->metadata()->file_schema;
    const ReaderProjection first{
        std::make_shared<const torvo::Schema>(torvo::Schema{{schema->fields[0]}, {}}), {0}};
    auto read = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8, first);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), TorvoErrorKind::kInternal) << read.error().to_string();
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
        << read.error().to_string();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ColumnMetadata record = column_with_page(V::kV2_2, {}, {});
    // The inner 0x12 makes the case's bytes the constant layout member of the PageLayout, and the
    // outer one makes that PageLayout the value of the Any.
    record.mutable_pages(0)->mutable_encoding()->mutable_direct()->set_encoding(
        field(0x0a, std::string(encoding::kPageLayoutTypeUrl)) +
        field(0x12, field(0x12, c.constant)));
    const std::string file = hand_built(V::kV2_2, {record});
    for (PageRecordChecks checks : {PageRecordChecks::kAtOpen, PageRecordChecks::kOnFirstRead}) {
      Opened opened(file, 4096);
      auto reader =
          FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20),
                           FileReaderOptions{.page_checks = checks});
      // A refusal may come at open or at the read; both are accepted here as long as the message
      // gives the reason. Reading the page without an error is what would fail the test.
      if (c.error != nullptr && !reader.has_value()) {
        EXPECT_NE(reader.error().to_string().find(c.error), std::string::npos)
            << reader.error().to_string();
        continue;
      }
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      const auto& schema = (*reader)->metadata()->file_schema;
      const ReaderProjection first{
          std::make_shared<const torvo::Schema>(torvo::Schema{{schema->fields[0]}, {}}), {0}};
      auto read = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8, first);
      if (c.error != nullptr) {
        ASSERT_FALSE(read.has_value()) << read->front().column(0)->to_string();
        EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
            << read.error().to_string();
        continue;
      }
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      ASSERT_EQ(read->size(), 1u);
      ASSERT_EQ(read->front().num_rows(), 5);
      const auto& values = static_cast<const arrow::Int64Array&>(*read->front().column(0));
      for (int64_t r = 0; r < 5; ++r) {
        // Validity is checked before the value, because a null row has no value to compare.
        ASSERT_EQ(values.is_valid(r), !c.nulls);
        if (!c.nulls) {
          EXPECT_EQ(values.value(r), 7);
        }
      }
    }
  }
}

// A file's descriptor in the wire forms below opens as the message parser and the schema's
// conversion read it: one the plain road leaves to the parse (a name in UTF-8 beyond ASCII) opens
// with the parse's schema; a damaged one fails the open with its error.
TEST(FileReaderTest, DescriptorsReadAsTheParserReadsThem) {
  const std::string good = hand_built(V::kV2_0, {column_with_page(V::kV2_0, {0}, {40})});
  // The search starts at 128, where hand_built's data ends and the descriptor begins. The next
  // search looks for tag 0x20, the parent id, after the name "rt", so it finds the second field's
  // parent and not the first's.
  const size_t scan = good.find("scan", 128);
  const size_t rt_parent = good.find(std::string("\x20\xff", 2), good.find("rt", scan));
  ASSERT_NE(scan, std::string::npos);
  ASSERT_NE(rt_parent, std::string::npos);
  auto patched = [](std::string f, auto&& patch) {
    patch(f);
    return f;
  };
  struct Case {
    const char* name;
    std::string file;
    const char* name_read;  // the first field's name as read; nullptr: the open fails
    const char* error;
  };
  // The parent -1 is stored as a varint whose first byte is 0xff; 0xfe clears its lowest bit and
  // makes it -2. The byte ahead of the name is its length, and 0x7f lets the name run past the
  // message around it. 0xc3 opens a two-byte UTF-8 character that the 'c' after it does not
  // complete.
  const Case cases[] = {
      {"as written", good, "scan", nullptr},
      {"a name beyond ASCII",
       patched(good,
               [&](std::string& f) {
                 // The two bytes of the accented letter replace "sc", so the name stays 4 bytes
                 // long and every length around it stays right. The literal is split because 'a'
                 // is a hex digit and would otherwise be read as part of the escape.
                 f.replace(scan, 4,
                           "\xc3\xa9"
                           "an");
               }),
       "\xc3\xa9"
       "an",
       nullptr},
      {"a name that is not UTF-8", patched(good, [&](std::string& f) { f[scan] = '\xc3'; }),
       nullptr,
       "Field.name: Schema.fields: FileDescriptor.schema: invalid string value: data is not "
       "UTF-8 encoded"},
      {"a parent that is not there",
       patched(good, [&](std::string& f) { f[rt_parent + 1] = '\xfe'; }), nullptr,
       "names parent id -2, which does not precede it"},
      {"a cut field", patched(good, [&](std::string& f) { f[scan - 1] = '\x7f'; }), nullptr,
       "failed to decode Protobuf message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (PageRecordChecks checks : {PageRecordChecks::kAtOpen, PageRecordChecks::kOnFirstRead}) {
      Opened opened(c.file, 4096);
      auto reader =
          FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20),
                           FileReaderOptions{.page_checks = checks});
      // The descriptor is decoded during the open in both modes, so a damaged one fails there and
      // deferring the page checks changes nothing.
      if (c.name_read == nullptr) {
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(reader.error().kind(), TorvoErrorKind::kIO);
        EXPECT_NE(reader.error().to_string().find(c.error), std::string::npos)
            << reader.error().to_string();
        continue;
      }
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      const auto& schema = *(*reader)->metadata()->file_schema;
      ASSERT_EQ(schema.fields.size(), 2u);
      EXPECT_EQ(schema.fields[0].name, c.name_read);
      EXPECT_EQ(schema.fields[1].name, "rt");
      EXPECT_EQ(schema.metadata.at("kind"), "spectra");
    }
  }
}

// Reads over one cached metadata keep each 2.0 column's converted pages: later reads of any
// projection give the same rows, and a page description that does not convert fails every read
// of its column, never the others.
TEST(FileReaderTest, ConvertedPagesServeLaterReadsAndFailuresAreNotKept) {
  pb::ColumnMetadata good = column_with_page(V::kV2_0, {0}, {40});
  pb::ColumnMetadata bad = column_with_page(V::kV2_0, {40}, {40});
  // An ArrayEncoding with no member set has the right type, so the file opens, but it describes no
  // layout a page can be read with. Column 1 is thus broken for reads alone.
  bad.mutable_pages(0)->mutable_encoding()->mutable_direct()->set_encoding(
      encoding::encode_as_any(encodings::ArrayEncoding()));
  Opened opened(hand_built(V::kV2_0, {good, bad}), 4096);
  auto meta = FileReader::read_all_metadata(opened.scheduler);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  auto shared = std::make_shared<const CachedFileMetadata>(std::move(*meta));
  auto io =
      std::make_shared<const io::TorvoEncodingsIo>(io::TorvoEncodingsIo{opened.scheduler, 1024});
  const ReaderProjection first{
      std::make_shared<const torvo::Schema>(torvo::Schema{{shared->file_schema->fields[0]}, {}}),
      {0}};
  const ReaderProjection both{shared->file_schema, {0, 1}};
  const int64_t hhhh = static_cast<int64_t>(0x4848484848484848ULL);
  std::string refusal;
  // Every round makes a new reader with a new cache, so what carries over between rounds is kept
  // in the shared metadata. The refusal of the first round must come back word for word in the
  // others.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto reader = FileReader::open_with_file_metadata(io, "t", std::nullopt, shared,
                                                      TorvoCache::with_capacity(1 << 20));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    auto whole = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8, both);
    ASSERT_FALSE(whole.has_value());
    if (round == 0) refusal = whole.error().to_string();
    EXPECT_EQ(whole.error().to_string(), refusal);
    EXPECT_NE(refusal.find("encoding"), std::string::npos) << refusal;
    // Read after the failure in the same round, so a broken column 1 is shown to leave column 0
    // usable. Rows 1 to 3 lie inside the single page and give three values.
    auto part = read_all(**reader, {ReadBatchParams::Range{1, 4}}, 8, first);
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    ASSERT_EQ(part->size(), 1u);
    ASSERT_EQ(part->front().num_rows(), 3);
    const auto& scan = static_cast<const arrow::Int64Array&>(*part->front().column(0));
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(scan.value(i), hhhh);
  }
}

// A kept read plan serves a read only over the metadata and the projection it was made for. Two
// files under one name whose columns lie at different places, read through one kept plan, each
// give their own values; so does a second projection of the first file, and the first again.
TEST(KeptReadPlanTest, ServesOnlyTheMetadataAndProjectionItWasMadeFor) {
  // Fills two 40-byte stretches, each the 5 rows of one column, with a letter of its own. Both
  // must lie within the first 128 bytes and must not overlap. The letters show which file and
  // column a value came from.
  auto file_with = [](uint64_t at0, char fill0, uint64_t at1, char fill1) {
    std::string bytes = hand_built(V::kV2_0, {column_with_page(V::kV2_0, {at0}, {40}),
                                              column_with_page(V::kV2_0, {at1}, {40})});
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at0), 40, fill0);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at1), 40, fill1);
    return bytes;
  };
  Opened a(file_with(0, 'a', 40, 'b'), 4096);
  // The columns sit at other positions than in the first file: "scan" at 64 and "rt" at 0. A plan
  // wrongly reused from file `a` would read rows of 'd' at position 0 for "scan", and not the 'c'
  // expected.
  Opened b(file_with(64, 'c', 0, 'd'), 4096);
  auto open = [](Opened& f) {
    auto reader = FileReader::open(f.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20));
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    return *reader;
  };
  const auto reader_a = open(a);
  const auto reader_b = open(b);
  const auto& fields = reader_a->metadata()->file_schema->fields;
  const ReaderProjection scan{std::make_shared<const torvo::Schema>(torvo::Schema{{fields[0]}, {}}),
                              {0}};
  const ReaderProjection rt{std::make_shared<const torvo::Schema>(torvo::Schema{{fields[1]}, {}}),
                            {1}};
  const KeptReadPlan kept;
  // The bytes of rows 1..3 of the one column read.
  auto read = [&](const FileReader& reader, const ReaderProjection& p) -> std::string {
    // The projection's schema is passed as a pointer and the projection itself through a callback.
    // Both projections live to the end of the test, so their schema addresses stay distinct and
    // valid while the plan is kept.
    auto tasks = kept.read_tasks(reader, p.schema.get(), ReadBatchParams::Range{1, 4}, 8,
                                 [&]() -> Result<ReaderProjection> { return p; });
    if (!tasks) return "error: " + tasks.error().to_string();
    auto stream = run_batch_tasks_here(std::move(*tasks));
    auto batch = stream->next();
    if (!batch || !*batch) return "no batch";
    const arrow::Array& column = *(*batch)->column(0);
    // Takes the raw values of either type, int64 for "scan" and double for "rt". Both are 8 bytes
    // wide, so rows 1 to 3 give 24 bytes that can be compared as text.
    const void* data = column.type_id() == arrow::TypeId::kInt64
                           ? static_cast<const void*>(column.as<arrow::Int64Array>().raw_values())
                           : column.as<arrow::Float64Array>().raw_values();
    return std::string(static_cast<const char*>(data), 8 * static_cast<size_t>(column.length()));
  };
  const std::string a0(24, 'a'), a1(24, 'b'), b0(24, 'c');
  // The order matters: the first read makes the plan, the second can reuse it, and each change of
  // file or projection is followed by a return to the first, which must not be given what the read
  // in between left behind.
  EXPECT_EQ(read(*reader_a, scan), a0);
  EXPECT_EQ(read(*reader_a, scan), a0) << "read again through the plan";
  EXPECT_EQ(read(*reader_b, scan), b0) << "another file's metadata";
  EXPECT_EQ(read(*reader_a, scan), a0);
  EXPECT_EQ(read(*reader_a, rt), a1) << "another projection";
  EXPECT_EQ(read(*reader_a, scan), a0);
}

// --- Projections ---------------------------------------------------------------------------

torvo::Schema struct_schema(bool packed) {
  // The ids follow the order of the fields with the struct ahead of its children: s is 0, a is 1,
  // b is 2 and c is 3. ProjectionTest maps exactly these ids to columns.
  torvo::Field s = leaf("s", 0, -1, "struct");
  s.children = {leaf("a", 1, 0, "int32"), leaf("b", 2, 0, "int32")};
  if (packed) s.metadata["packed"] = "TRUE";
  torvo::Schema schema;
  schema.fields = {s, leaf("c", 3, -1, "int32")};
  return schema;
}

TEST(ProjectionTest, WholeSchemaAndFieldIds) {
  struct Case {
    V version;
    bool packed;
    std::vector<uint32_t> whole;
    std::vector<uint32_t> by_ids;
  };
  // Map: field id i -> column 10 + i, to tell the two apart.
  const std::map<uint32_t, uint32_t> ids = {{0, 10}, {1, 11}, {2, 12}, {3, 13}};
  // In 2.0 the struct has a column of its own, so s, a, b and c take 0 to 3. From 2.1 on only
  // leaves have columns, which leaves a, b and c. Packed, the struct is one column and its
  // children have none, giving s and c. By ids, the packed 2.0 case still lists all four mapped
  // columns.
  const std::vector<Case> cases = {
      {V::kV2_0, false, {0, 1, 2, 3}, {10, 11, 12, 13}},
      {V::kV2_1, false, {0, 1, 2}, {11, 12, 13}},
      {V::kV2_0, true, {0, 1}, {10, 11, 12, 13}},
      {V::kV2_1, true, {0, 1}, {10, 13}},
  };
  for (const Case& c : cases) {
    const torvo::Schema schema = struct_schema(c.packed);
    EXPECT_EQ(ReaderProjection::from_whole_schema(schema, c.version).column_indices, c.whole)
        << encoding::to_string(c.version) << " packed " << c.packed;
    auto p = ReaderProjection::from_field_ids(c.version, schema, ids);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->column_indices, c.by_ids)
        << encoding::to_string(c.version) << " packed " << c.packed;
  }
  // The map leaves out id 2, and field b is passed over without an error. The result follows the
  // schema and not the column numbers: a gives 5 and then c gives 0.
  auto partial = ReaderProjection::from_field_ids(V::kV2_1, struct_schema(false), {{3, 0}, {1, 5}});
  EXPECT_EQ(partial->column_indices, (std::vector<uint32_t>{5, 0}));
}

// Repeated indices and indices past the file's columns are refused alike for files of every
// width (a narrow file's columns are tracked by a bitmap, a wide one's by a set): the first
// repeat is named, and an index past the columns is refused as such even when given twice.
TEST(ProjectionTest, RepeatsAndColumnsPastTheFileAreRefusedAtAnyWidth) {
  auto schema = std::make_shared<const torvo::Schema>(two_column_schema());
  // The widths sit on each side of 64 and 512, with one far above, so that a column tracked at the
  // edge of a word or of the bitmap is tested. The expected messages are the same for all of them.
  for (uint32_t n : {1u, 63u, 64u, 65u, 511u, 512u, 513u, 5000u}) {
    SCOPED_TRACE(n);
    auto check = [&](std::vector<uint32_t> indices, const std::string& text) {
      auto r = resolve_projection({schema, indices}, n);
      if (text.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return;
      }
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
      EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
    };
    const std::string last = std::to_string(n - 1), past = std::to_string(n);
    const std::string columns = " but there are only " + past + " columns in the file";
    // The first and last columns in falling order are accepted: a projection needs neither sorted
    // nor adjacent columns.
    check(n > 1 ? std::vector<uint32_t>{n - 1, 0} : std::vector<uint32_t>{0}, "");
    check({n - 1, n / 2, n - 1}, "index " + last + " more than once");
    check({0, 0}, "index 0 more than once");
    check({n}, "index " + past + columns);
    // The index is both repeated and out of range, and the range is what gets reported, so the
    // range check must come ahead of the record of seen columns.
    check({n, n}, "index " + past + columns);
    check({n - 1, n + 64}, "index " + std::to_string(n + 64) + columns);
    // Columns 63 and 64 fall on two sides of a 64-bit boundary, so seeing one must not mark the
    // other. Both repeat, but 64 does so first and is the one named.
    if (n > 64) check({63, 64, 64, 63}, "index 64 more than once");
  }
}

TEST(ProjectionTest, ResolveRefusals) {
  auto schema = std::make_shared<const torvo::Schema>(two_column_schema());
  struct Case {
    std::shared_ptr<const torvo::Schema> schema;
    std::vector<uint32_t> indices;
    std::string text;  // empty: accepted
  };
  // An empty index list passes if the schema has fields, while a schema without fields is refused
  // even when an index is given. The pair {2, 2} is out of range as well as repeated and is
  // reported for its range.
  const std::vector<Case> cases = {
      {schema, {}, ""},
      {schema, {1, 0}, ""},
      {std::make_shared<const torvo::Schema>(),
       {0},
       "Attempt to read zero columns from the file, at least one column must be specified"},
      {schema,
       {2, 2},
       "The projection specified the column index 2 but there are only 2 columns in the file"},
      {schema, {1, 1}, "The projection specified the column index 1 more than once"},
  };
  for (const Case& c : cases) {
    auto r = resolve_projection({c.schema, c.indices}, 2);
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

// Wire-format pieces for records written other ways than the message writer writes them.
void put_varint(std::string& out, uint64_t v) {
  // Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. So
  // 300 becomes 0xac 0x02, and 0 still writes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void put_tag(std::string& out, uint32_t field, uint32_t wire_type) {
  // Field 3 with wire type 0 gives 3 * 8 + 0 = 24, the byte 0x18. Passing the tag through
  // put_varint keeps field numbers above 15 correct, whose tags need a second byte.
  put_varint(out, (uint64_t{field} << 3) | wire_type);
}
void put_len(std::string& out, uint32_t field, const std::string& bytes) {
  // Wire type 2 covers strings, messages and packed lists alike, so nested messages are built from
  // the inside out with repeated calls.
  put_tag(out, field, 2);
  put_varint(out, bytes.size());
  out += bytes;
}
std::string direct_encoding(const std::string& any) {
  // Two layers are needed: the Any goes into field 1 of the direct message, and that message into
  // field 2 of the encoding.
  std::string direct, encoding;
  put_len(direct, 1, any);
  put_len(encoding, 2, direct);
  return encoding;
}
std::string no_encoding() {
  // The member is an empty message, but its tag and zero length are still written. That is what
  // selects it; leaving them out would mean that no choice was made.
  std::string encoding;
  put_len(encoding, 3, "");
  return encoding;
}

// Column records are checked at open and decoded when first read, walking the stored bytes.
// Every way the record may be written must give what the message parser gives: repeated numbers
// one at a time instead of packed, a field given twice (the last number wins, a message is
// merged, the last member of a choice wins), fields this reader does not know, and pages
// interleaved with the column's own buffers.
TEST(FileReaderTest, ColumnRecordsDecodeAsTheMessageParserReadsThem) {
  encodings::ArrayEncoding other;
  other.mutable_flat()->set_bits_per_value(32);
  other.mutable_flat()->mutable_buffer();
  const std::string flat64 = page_encoding_any(V::kV2_0);
  const std::string flat32 = encoding::encode_as_any(other);
  struct Case {
    std::string name;
    std::string record;
  };
  std::vector<Case> cases;
  {
    // The message writer's own form, pages with the same and with other encodings.
    pb::ColumnMetadata c;
    c.mutable_encoding()->mutable_direct()->set_encoding(column_encoding_any());
    // Page 2 uses another encoding, so the pages before and after it store equal bytes that do not
    // follow one another directly. Each page must still come out with its own encoding.
    for (int p = 0; p < 4; ++p) {
      pb::Page* page = c.add_pages();
      page->add_buffer_offsets(8 * p), page->add_buffer_sizes(8);
      page->set_length(p + 1), page->set_priority(p);
      page->mutable_encoding()->mutable_direct()->set_encoding(p == 2 ? flat32 : flat64);
    }
    c.add_buffer_offsets(64), c.add_buffer_sizes(4);
    cases.push_back({"packed", c.SerializeAsString()});
  }
  {
    std::string page;
    // Each number is written with its own tag in place of one packed list; protobuf readers must
    // accept both forms. There are three offsets and two sizes, so the third offset has no
    // partner.
    for (uint64_t o : {0, 16, 32}) put_tag(page, 1, 0), put_varint(page, o);
    for (uint64_t z : {16, 16}) put_tag(page, 2, 0), put_varint(page, z);  // pairs two
    put_tag(page, 3, 0), put_varint(page, 9);
    put_tag(page, 3, 0), put_varint(page, 5);  // the last length wins
    put_tag(page, 9, 0), put_varint(page, 77);  // unknown fields of every kind
    put_tag(page, 10, 1), page += std::string(8, '\x01');
    put_tag(page, 11, 5), page += std::string(4, '\x02');
    put_len(page, 12, "unknown");
    put_len(page, 4, no_encoding());
    put_len(page, 4, direct_encoding(flat32));  // merged: direct now
    put_tag(page, 5, 0), put_varint(page, 300);
    std::string record;
    // The column's own offset and size are split by a page, and the column's encoding comes
    // between two pages. A reader that expects fields in number order or in one run would lose
    // some of them.
    put_tag(record, 3, 0), put_varint(record, 96);
    put_len(record, 2, page);
    put_tag(record, 4, 0), put_varint(record, 7);
    put_len(record, 1, direct_encoding(column_encoding_any()));
    put_len(record, 2, page);
    put_len(record, 13, "skipped");
    cases.push_back({"one at a time, twice and unknown", record});
  }
  {
    // The page's encoding given four times: direct, none (which drops the direct bytes), an
    // empty direct member, then direct bytes again, which are the ones kept.
    std::string page;
    put_tag(page, 3, 0), put_varint(page, 5);
    put_len(page, 4, direct_encoding(flat32));
    put_len(page, 4, no_encoding());
    std::string encoding, empty_direct;
    put_len(encoding, 2, empty_direct);
    put_len(page, 4, encoding);
    put_len(page, 4, direct_encoding(flat64));
    std::string record;
    put_len(record, 1, direct_encoding(column_encoding_any()));
    put_len(record, 2, page);
    cases.push_back({"choice switched", record});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same record is stored for both columns and column 1 is the one examined, so its bytes
    // begin at a place other than the start of the region.
    Opened opened(hand_built_records(V::kV2_0, {c.record, c.record}), 4096);
    auto meta = FileReader::read_all_metadata(opened.scheduler);
    ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
    // The message parser's result is the reference for every field below, which lets new wire
    // forms be added without listing their values.
    pb::ColumnMetadata parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.record));
    auto info = meta->column_info(1);
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    const ColumnInfo& column = **info;
    EXPECT_EQ(column.index, 1u);
    ASSERT_EQ(column.page_infos->size(), static_cast<size_t>(parsed.pages_size()));
    for (int p = 0; p < parsed.pages_size(); ++p) {
      SCOPED_TRACE(p);
      const pb::Page& want = parsed.pages(p);
      const PageInfo& got = (*column.page_infos)[static_cast<size_t>(p)];
      EXPECT_EQ(got.num_rows, want.length());
      EXPECT_EQ(got.priority, want.priority());
      std::vector<BufferDescriptor> buffers;
      // The reference pairs the lists up to the shorter one, because the parsed message keeps both
      // lists whole while the decoded page holds only the pairs.
      for (int k = 0; k < std::min(want.buffer_offsets_size(), want.buffer_sizes_size()); ++k) {
        buffers.push_back({want.buffer_offsets(k), want.buffer_sizes(k)});
      }
      EXPECT_EQ(*got.buffer_offsets_and_sizes, buffers);
      encodings::ArrayEncoding encoding;
      ASSERT_TRUE(encoding::decode_from_any(
                      span_of(want.encoding().direct().encoding()), &encoding)
                      .has_value());
      ASSERT_NE(got.encoding, nullptr);
      EXPECT_EQ(std::get<encodings::ArrayEncoding>(*got.encoding).SerializeAsString(),
                encoding.SerializeAsString());
    }
    std::vector<BufferDescriptor> column_buffers;
    for (int k = 0; k < std::min(parsed.buffer_offsets_size(), parsed.buffer_sizes_size()); ++k) {
      column_buffers.push_back({parsed.buffer_offsets(k), parsed.buffer_sizes(k)});
    }
    EXPECT_EQ(*column.buffer_offsets_and_sizes, column_buffers);
    auto kept = meta->column_metadatas();
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    // Applied to the reference, not to the result: the parser retains unknown fields and would
    // serialize them again, so the two could not be equal.
    parsed.DiscardUnknownFields();  // kept records drop what this reader does not know
    EXPECT_EQ(kept->at(1).SerializeAsString(), parsed.SerializeAsString());
  }
}

// Pages described one at a time read as the parser reads their records, however many buffers a
// page lists and however many encodings a column's pages store, asked for in any order: each
// page's rows, buffers (paired up to the shorter list) and encoding, pages of the same encoding
// bytes sharing one (in one column or in several), and each column's page counts, rows and buffer
// totals of its own.
TEST(FileReaderTest, DescribedPagesReadAsTheirRecordsWhateverTheirBuffersAndEncodings) {
  auto flat = [](uint32_t bits) {
    encodings::ArrayEncoding e;
    e.mutable_flat()->set_bits_per_value(bits);
    e.mutable_flat()->mutable_buffer();
    return e;
  };
  // Column 0: 11 pages of 1 to 7 buffers, some listing one size more than offsets, over six
  // encodings; column 1: 3 pages of one encoding; column 2: 6 pages of six encodings, two of
  // them column 0's, the file then storing more than a few.
  std::vector<pb::ColumnMetadata> columns(3);
  const int page_counts[] = {11, 3, 6};
  const uint32_t column_2_bits[] = {8, 16, 56, 64, 72, 80};
  for (int c = 0; c < 3; ++c) {
    columns[c].mutable_encoding()->mutable_direct()->set_encoding(column_encoding_any());
    for (int p = 0; p < page_counts[c]; ++p) {
      pb::Page* page = columns[c].add_pages();
      // Column 0 lists 1 to 7 buffers and then starts again at 1, so pages with few and with many
      // buffers take turns; the other columns list two throughout.
      const int buffers = c == 0 ? 1 + p % 7 : 2;
      for (int k = 0; k < buffers; ++k)
        page->add_buffer_offsets(8 * k), page->add_buffer_sizes(k + 1);
      // Adds a size with no offset to every third page, starting at page 1. In column 0 that page
      // has sizes 1 and 2 for its buffers plus 99, so it adds 3 to the paired bytes and 102 to the
      // listed ones.
      if (p % 3 == 1) page->add_buffer_sizes(99);
      page->set_length(10 * c + p + 1);
      // Column 0 takes the widths 8 to 48 in steps of 8. Column 2 shares 8 and 16 with it and 64
      // with column 1, and brings 56, 72 and 80 itself, which makes 6 + 1 + 3 = 10 different
      // encodings in the file.
      const uint32_t bits = c == 0 ? 8u * (1 + p % 6) : c == 1 ? 64u : column_2_bits[p];
      page->mutable_encoding()->mutable_direct()->set_encoding(encoding::encode_as_any(flat(bits)));
    }
  }
  const std::string file = hand_built(V::kV2_0, columns);
  for (PageRecordChecks checks : {PageRecordChecks::kAtOpen, PageRecordChecks::kOnFirstRead}) {
    Opened opened(file, 4096);
    auto meta = FileReader::read_all_metadata(opened.scheduler, checks);
    ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
    const ColumnRecords& records = *meta->columns;
    // Maps the stored encoding bytes to the address of the decoded encoding across all columns;
    // `by_bytes` does the same within one column. Equal bytes must lead to the same address, not
    // merely to equal contents.
    std::map<std::string, const encoding::ArrayEncoding*> in_file;
    for (uint32_t c = 0; c < 3; ++c) {
      SCOPED_TRACE(c);
      const pb::ColumnMetadata& want = columns[c];
      ASSERT_EQ(records.num_pages(c), static_cast<size_t>(want.pages_size()));
      ASSERT_EQ(records.page_rows(c).size(), static_cast<size_t>(want.pages_size()));
      uint64_t paired = 0, listed = 0;
      std::map<std::string, const encoding::ArrayEncoding*> by_bytes;
      // Backwards, then forwards again: the second call gives the page kept by the first.
      for (int round = 0; round < 2; ++round) {
        // Going backwards first makes pages decode in an order in which none of their predecessors
        // has been decoded, so a page's place cannot depend on an earlier call.
        for (int i = 0; i < want.pages_size(); ++i) {
          const int p = round == 0 ? want.pages_size() - 1 - i : i;
          SCOPED_TRACE(p);
          const pb::Page& page = want.pages(p);
          EXPECT_EQ(records.page_rows(c)[p], page.length());
          EXPECT_EQ(records.page_rows(c, p), page.length());
          auto got = records.decoder_page(c, static_cast<size_t>(p));
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          EXPECT_EQ((*got)->num_rows, page.length());
          // The number of offsets is the number of pairs here, since these pages have as many
          // sizes or one more.
          ASSERT_EQ((*got)->buffers.size(), static_cast<size_t>(page.buffer_offsets_size()));
          for (int k = 0; k < page.buffer_offsets_size(); ++k) {
            EXPECT_EQ((*got)->buffers[k].position, page.buffer_offsets(k));
            EXPECT_EQ((*got)->buffers[k].size, page.buffer_sizes(k));
            // Totals are gathered in the first round alone, as the second visits the same pages
            // again and would double them.
            if (round == 0) paired += page.buffer_sizes(k);
          }
          if (round == 0) {
            for (uint64_t size : page.buffer_sizes()) listed += size;
          }
          encodings::ArrayEncoding stored;
          ASSERT_TRUE(
              encoding::decode_from_any(span_of(page.encoding().direct().encoding()), &stored)
                  .has_value());
          auto expected = encoding::from_proto(stored);
          ASSERT_TRUE(expected.has_value());
          ASSERT_NE((*got)->encoding, nullptr);
          EXPECT_EQ((*got)->encoding->to_string(), (*expected)->to_string());
          auto [kept, first] =
              by_bytes.emplace(page.encoding().direct().encoding(), (*got)->encoding.get());
          if (!first) {
            EXPECT_EQ(kept->second, (*got)->encoding.get());
          }
          auto [shared, new_in_file] =
              in_file.emplace(page.encoding().direct().encoding(), (*got)->encoding.get());
          if (!new_in_file) {
            EXPECT_EQ(shared->second, (*got)->encoding.get());
          }
        }
      }
      EXPECT_EQ(by_bytes.size(), c == 0 ? 6u : c == 1 ? 1u : 6u);
      // Each page was asked for twice but counts once, so the figure equals the number of pages
      // and not the number of calls.
      EXPECT_EQ(records.pages_decoded(c), static_cast<size_t>(want.pages_size()));
      EXPECT_EQ(records.paired_page_bytes(c), paired);
      EXPECT_EQ(records.listed_page_bytes(c), listed);
    }
    EXPECT_EQ(in_file.size(), 10u);
  }
}

// A read decodes the records of the columns it reads and no other, and a record that fails to
// decode fails the reads of its column alone, every time.
TEST(FileReaderTest, AReadDecodesOnlyTheColumnsItReads) {
  pb::ColumnMetadata good = column_with_page(V::kV2_0, {0}, {40});
  pb::ColumnMetadata garbled = column_with_page(V::kV2_0, {40}, {40});
  // The right kind of encoding (so the file opens) holding bytes that are no message.
  google::protobuf::Any any;
  any.set_type_url("/" + encodings::ArrayEncoding::descriptor()->full_name());
  // The three bytes start a varint that never ends, so the value cannot be parsed. The type URL is
  // right, which is all the open looks at, and the fault stays hidden until column 1 is decoded.
  any.set_value("\xff\xff\xff");
  garbled.mutable_pages(0)->mutable_encoding()->mutable_direct()->set_encoding(
      any.SerializeAsString());
  Opened opened(hand_built(V::kV2_0, {good, garbled}), 4096);
  auto reader =
      FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const CachedFileMetadata& meta = *(*reader)->metadata();
  ASSERT_EQ(meta.num_columns(), 2u);
  EXPECT_FALSE(meta.columns->decoded(0));
  EXPECT_FALSE(meta.columns->decoded(1));
  // Sizes come from the check at open, with nothing decoded.
  EXPECT_EQ(meta.columns->paired_page_bytes(1), 40u);
  EXPECT_EQ(meta.columns->listed_page_bytes(1), 40u);
  EXPECT_FALSE(meta.columns->decoded(1));

  const ReaderProjection first{
      std::make_shared<const torvo::Schema>(torvo::Schema{{meta.file_schema->fields[0]}, {}}),
      {0}};
  const ReaderProjection both{meta.file_schema, {0, 1}};
  const int64_t hhhh = static_cast<int64_t>(0x4848484848484848ULL);
  // The second round repeats both reads after column 0 has been kept and column 1 has failed, and
  // expects the same outcome from each.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto part = read_all(**reader, {ReadBatchParams::Range{0, 5}}, 8, first);
    ASSERT_TRUE(part.has_value()) << part.error().to_string();
    ASSERT_EQ(part->size(), 1u);
    ASSERT_EQ(part->front().num_rows(), 5);
    const auto& scan = static_cast<const arrow::Int64Array&>(*part->front().column(0));
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(scan.value(i), hhhh);
    EXPECT_TRUE(meta.columns->decoded(0));
    EXPECT_FALSE(meta.columns->decoded(1));

    // Fails because of column 1, though column 0 is sound and already decoded. Reading `first`
    // again in the next round shows that this failure did not harm column 0.
    auto whole = read_all(**reader, {ReadBatchParams::RangeFull{}}, 8, both);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(whole.error().to_string().find("failed to decode Protobuf message"),
              std::string::npos)
        << whole.error().to_string();
    // A failed decode leaves the column marked as not decoded, so nothing half made can be handed
    // to a later read.
    EXPECT_FALSE(meta.columns->decoded(1));
  }
}

// A page whose encoding does not decode fails the reads that reach it, every time, and no other:
// the column's other pages read, before and after, and nothing of the broken page is kept.
TEST(FileReaderTest, ABrokenPageFailsOnlyTheReadsThatReachIt) {
  // Column 0 in pages of 2, 1 and 2 rows, its middle page's encoding garbled; column 1 whole.
  pb::ColumnMetadata paged = column_with_page(V::kV2_0, {0}, {16});
  paged.mutable_pages(0)->set_length(2);
  // Copied from the first page and then changed: 1 row in 8 bytes at 16. The last page is copied
  // from the first as well and keeps its 2 rows and 16 bytes, but starts at 24, so the column's 5
  // rows lie one after another in 40 bytes.
  pb::Page broken = paged.pages(0);
  broken.clear_buffer_offsets();
  broken.add_buffer_offsets(16);
  broken.set_buffer_sizes(0, 8);
  broken.set_length(1);
  google::protobuf::Any any;
  any.set_type_url("/" + encodings::ArrayEncoding::descriptor()->full_name());
  any.set_value("\xff\xff\xff");
  broken.mutable_encoding()->mutable_direct()->set_encoding(any.SerializeAsString());
  pb::Page last = paged.pages(0);
  last.set_buffer_offsets(0, 24);
  *paged.add_pages() = broken;
  *paged.add_pages() = last;
  std::string bytes = hand_built(V::kV2_0, {paged, column_with_page(V::kV2_0, {40}, {40})});
  // Row r lies at 8 * r and holds 100 + r. Row 2 is left as filler because it belongs to the
  // broken page and no read may return it.
  for (uint64_t row : {0, 1, 3, 4}) put_u64(bytes, row * 8, 100 + row);
  Opened opened(bytes, 4096);
  auto reader =
      FileReader::open(opened.scheduler, std::nullopt, TorvoCache::with_capacity(1 << 20));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const CachedFileMetadata& meta = *(*reader)->metadata();
  ASSERT_EQ(meta.columns->num_pages(0), 3u);
  const ReaderProjection first{
      std::make_shared<const torvo::Schema>(torvo::Schema{{meta.file_schema->fields[0]}, {}}),
      {0}};
  using P = ReadBatchParams;
  struct Case {
    std::string name;
    P params;
    std::vector<int64_t> values;  // empty: the read fails
  };
  // Index reads return rows in the order asked, so {4, 0, 1} gives 104, 100, 101 from the last and
  // first pages without touching the middle one. {1, 2} starts in a sound page but reaches the
  // broken one, and the whole read fails.
  const std::vector<Case> cases = {
      {"last page", {P::Range{3, 5}}, {103, 104}},
      {"broken page", {P::Range{2, 3}}, {}},
      {"first page", {P::Range{0, 2}}, {100, 101}},
      {"broken page again", P::indices({1, 2}), {}},
      {"around the broken page", P::indices({4, 0, 1}), {104, 100, 101}},
      {"whole column", {P::RangeFull{}}, {}},
  };
  // The second pass meets pages that were decoded and kept in the first, so it also tests that a
  // kept page gives the same rows and that the broken page is tried and refused again.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (round ? " (again)" : ""));
      auto batches = read_all(**reader, c.params, 8, first);
      if (c.values.empty()) {
        ASSERT_FALSE(batches.has_value());
        EXPECT_EQ(batches.error().kind(), TorvoErrorKind::kIO);
        EXPECT_NE(batches.error().to_string().find("failed to decode Protobuf message"),
                  std::string::npos)
            << batches.error().to_string();
        continue;
      }
      ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
      std::vector<int64_t> got;
      // Gathers values across all batches, so the test does not depend on how the rows are divided
      // among them.
      for (const auto& b : *batches) {
        const auto& a = static_cast<const arrow::Int64Array&>(*b.column(0));
        for (int64_t i = 0; i < a.length(); ++i) got.push_back(a.value(i));
      }
      EXPECT_EQ(got, c.values);
    }
  }
  // Two of the three pages were decoded: the broken one is not counted however often it was
  // reached. Column 1 was in no projection and stays untouched.
  EXPECT_EQ(meta.columns->pages_decoded(0), 2u);
  EXPECT_FALSE(meta.columns->decoded(1));
}

// A descriptor or column record that is no message is refused with the reason and the fields,
// innermost first, that it broke in.
TEST(MetadataDecodeTest, RefusalsNameTheFieldsAndTheReason) {
  const auto bytes = [](std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  // FileDescriptor.schema (1) holding Schema.fields (1) holding Field.name (2) of "\xff".
  const std::vector<uint8_t> bad_name = bytes(std::string_view("\x0a\x05\x0a\x03\x12\x01\xff", 7));
  auto descriptor = decode_file_descriptor(bad_name);
  ASSERT_FALSE(descriptor.has_value());
  EXPECT_EQ(descriptor.error().kind(), TorvoErrorKind::kIO);
  EXPECT_NE(descriptor.error().to_string().find(
                "failed to decode Protobuf message: Field.name: Schema.fields: "
                "FileDescriptor.schema: invalid string value: data is not UTF-8 encoded"),
            std::string::npos)
      << descriptor.error().to_string();

  // ColumnMetadata.pages (2) holding Page.length (3) whose varint never ends.
  const std::vector<uint8_t> region = bytes(std::string_view("\x12\x02\x18\x80", 4));
  // One table entry: a little-endian position in bytes 0 to 7 and a size in bytes 8 to 15. Both
  // values are below 256, so setting the lowest byte of each is enough.
  std::vector<uint8_t> table(16, 0);
  table[0] = 100;  // at file position 100, where the region starts
  table[8] = static_cast<uint8_t>(region.size());
  // The third argument is the file position of the region's first byte. Positions in the table
  // count from the start of the file, so the entry at 100 maps to offset 0 of `region`, and the
  // record is found before its broken varint is refused.
  auto columns = decode_column_metadatas(table, region, 100, 0, 1);
  ASSERT_FALSE(columns.has_value());
  EXPECT_EQ(columns.error().kind(), TorvoErrorKind::kIO);
  EXPECT_NE(columns.error().to_string().find("failed to decode Protobuf message: Page.length: "
                                             "ColumnMetadata.pages: invalid varint"),
            std::string::npos)
      << columns.error().to_string();
}

}  // namespace
}  // namespace torvo::file
