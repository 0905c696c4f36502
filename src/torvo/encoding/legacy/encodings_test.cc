/*
 * Writes plain, variable-length binary and dictionary pages into an in-memory store, reads them
 * back, and compares values, exact bytes, error texts and the reads that reach the store. A test
 * writes pages through the writer of a PageFile, keeps the position the encoder returns, calls
 * finish() and builds a decoder from the reader, that position and the row count. The pages
 * themselves carry no type or length, so a wrong argument there makes the decoder misread the
 * bytes. Two wrapping readers observe the decoders: one records the requested byte ranges, the
 * other measures how many reads overlap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/arrow/compute/selection.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"
#include "torvo/encoding/legacy/binary.h"
#include "torvo/encoding/legacy/dictionary.h"
#include "torvo/encoding/legacy/plain.h"
#include "torvo/encoding/testing/test_util.h"
#include "torvo/io/object_store.h"

namespace torvo::encoding::legacy {
namespace {

using arrow::ArrayRef;
using arrow::DataType;
using Kind = TorvoError::Kind;

// Counts the range reads that reach the store.
class CountingReader final : public io::RangeReader {
 public:
  // The block size comes from the test and not from the inner reader, because the plain decoder's
  // grouping of rows into reads depends on it.
  CountingReader(std::shared_ptr<io::RangeReader> inner, uint64_t block)
      : inner_(std::move(inner)), block_(block) {}
  std::string debug_string() const override { return "Counting"; }
  const io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return block_; }
  uint64_t io_parallelism() const override { return 8; }
  io::ClientResult<uint64_t> size() override { return inner_->size(); }
  // Chunks of a take may arrive from several threads, so the list is guarded. The lock also covers
  // the inner read, which makes reads through this class run one after another; overlap therefore
  // has to be measured by a wrapper outside it, as SlowReader does.
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    std::lock_guard lock(mu_);
    reads.push_back(range);
    return inner_->read_range(range);
  }
  // Whole-object reads are passed on without being recorded, so the expected counts speak of range
  // reads only.
  io::ClientResult<io::Bytes> read_all() override { return inner_->read_all(); }
  // Byte ranges in order of arrival, in file offsets. Tests read and clear the list without the
  // lock, so this must happen between decoder calls and not during one.
  std::vector<io::ByteRange> reads;

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<io::RangeReader> inner_;
  uint64_t block_;
  std::mutex mu_;
};

// A file written by `write` and reopened for reading.
class PageFile {
 public:
  // The body needs both store_ and path_, so they are declared, and thus initialised, before
  // writer_.
  PageFile() : store_(io::ObjectStore::memory()), path_(io::ObjectPath::from_lenient("p.bin")) {
    writer_ = std::move(*store_->create_writer(path_));
  }
  io::PositionedWriter& writer() { return *writer_; }
  // The writer is shut down first so that the reader opens a completed object. The tests write
  // nothing after this call, and they make it before bytes(), even where the returned reader is
  // not used.
  std::shared_ptr<CountingReader> finish(uint64_t block = 4096) {
    EXPECT_TRUE(writer_->shutdown().has_value());
    return std::make_shared<CountingReader>(*store_->open_reader(path_), block);
  }
  std::string bytes() const { return store_->read_one_all(path_)->to_string(); }
  // Moves the next page away from offset 0, so that a decoder mixing up page offsets and file
  // offsets gives wrong results. A failed ASSERT here leaves only this function; the calling test
  // carries on.
  void pad(size_t n) {
    std::vector<uint8_t> zeros(n, 0);
    ASSERT_TRUE(write_bytes(*writer_, zeros).has_value());
  }

 private:
  std::shared_ptr<io::ObjectStore> store_;
  io::ObjectPath path_;
  std::unique_ptr<io::PositionedWriter> writer_;
};

// Uses EXPECT because a fatal ASSERT needs a function returning void. The error text is formed
// only when parsing has failed.
ArrayRef json(const DataType& type, std::string_view text) {
  auto a = arrow::testing::array_from_json(type, text);
  EXPECT_TRUE(a.has_value()) << a.error().to_string();
  return *a;
}

// What a plain page gives back for `array`: no validity anywhere, booleans false under nulls.
ArrayRef as_stored(const ArrayRef& array) {
  // The changes below go to a copy of the array data, which keeps the validity of the input array
  // itself intact.
  auto data = std::make_shared<arrow::ArrayData>(*array->data());
  if (array->type_id() == arrow::TypeId::kBoolean) {
    const auto& b = array->as<arrow::BooleanArray>();
    std::vector<bool> v;
    // Booleans are rebuilt bit by bit, since a null slot must become false whatever bit lies under
    // it: [true, null, true] is expected back as [true, false, true].
    for (int64_t i = 0; i < b.length(); ++i) v.push_back(b.is_valid(i) && b.value(i));
    return arrow::BooleanArray::from_values(v);
  }
  // For other types only the validity is dropped. The bytes under a null slot stay as they were,
  // and the comparison then treats them as ordinary values.
  data->buffers[0] = nullptr;
  data->null_count = 0;
  // The items of a fixed-size list can hold nulls of their own, or be booleans, so the same rule
  // is applied at every depth.
  for (auto& child : data->children) {
    child = as_stored(arrow::make_array(child))->data();
  }
  return arrow::make_array(data);
}

// Fixed stride at every level (a fixed-size list of structs is not).
bool plain_encodable(const DataType& type) {
  // Descends to the innermost item type: a list of 3 lists of 2 int16 is decided by int16.
  if (type.id() == arrow::TypeId::kFixedSizeList) return plain_encodable(type.value_type());
  return is_fixed_stride(type);
}

// Gives two halves with an empty slice between them: 7 rows become 3, 0 and 4. The later slices
// start at a non-zero offset, so an encoder that ignores offsets, or trips over an empty array, is
// caught.
std::vector<ArrayRef> split(const ArrayRef& a) {
  int64_t h = a->length() / 2;
  return {a->slice(0, h), a->slice(h, 0), a->slice(h, a->length() - h)};
}

// Every fixed-stride type: a page made of several slices reads back whole, by ranges and by
// row numbers (repeats included) as the input with its nulls taken away.
TEST(LegacyPlainTest, EveryFixedStrideTypeRoundTrips) {
  std::vector<std::pair<std::string, ArrayRef>> cases;
  for (auto& named : arrow::testing::sample_arrays()) {
    if (plain_encodable(named.array->type())) cases.emplace_back(named.name, named.array);
  }
  // The last outer list is null. A page has no validity, so its six inner numbers are expected
  // back as plain values.
  cases.emplace_back("fsl_of_fsl", json(DataType::fixed_size_list(
                                            DataType::fixed_size_list(DataType::int16(), 2), 3),
                                        "[[[1,2],[3,4],[5,6]], [[7,8],[9,10],[11,12]], null]"));
  // Three bits a row means that rows do not start on byte boundaries: row 1 begins at bit 3, which
  // the range starting at row 1 below has to shift into place.
  cases.emplace_back("fsl_of_bool",
                     json(DataType::fixed_size_list(DataType::boolean(), 3),
                          "[[true,false,true],[false,false,true],[true,true,true]]"));
  // Guards against the filter silently dropping types. Two cases are added by hand, so at least 13
  // must come from the samples.
  ASSERT_GE(cases.size(), 15u);
  for (const auto& [name, array] : cases) {
    SCOPED_TRACE(name);
    PageFile file;
    file.pad(3);  // an odd position: reads come back misaligned
    auto parts = split(array);
    ASSERT_OK_AND_ASSIGN(uint64_t pos, PlainEncoder(file.writer(), array->type()).encode(parts));
    EXPECT_EQ(pos, 3u);
    auto reader = file.finish();
    const uint64_t n = static_cast<uint64_t>(array->length());
    PlainDecoder decoder(reader, array->type(), pos, n);
    ArrayRef expected = as_stored(array);
    ASSERT_OK_AND_ASSIGN(ArrayRef all, decoder.decode());
    EXPECT_ARRAYS_EQUAL(expected, all);
    // Leaves out the first and the last row, so n - 2 rows are expected; the three-row cases above
    // give a single row.
    ASSERT_OK_AND_ASSIGN(ArrayRef mid, decoder.get(ReadBatchParams::Range{1, n - 1}));
    EXPECT_ARRAYS_EQUAL(expected->slice(1, static_cast<int64_t>(n) - 2), mid);
    // A start equal to the row count is in bounds and gives an empty array, not an error.
    ASSERT_OK_AND_ASSIGN(ArrayRef from, decoder.get(ReadBatchParams::RangeFrom{n}));
    EXPECT_EQ(from->length(), 0);
    // Row numbers are tried only on types with a width in whole bytes and on booleans, which are
    // stored as bits and so named separately. Other types are checked by ranges alone.
    bool has_width =
        fixed_byte_width(array->type()).has_value() || array->type_id() == arrow::TypeId::kBoolean;
    if (has_width) {
      // Ascending, with a repeat. At n = 3 this is 0, 2, 2, 2, so the last row is asked for three
      // times.
      std::vector<uint32_t> rows{0, 2, 2, static_cast<uint32_t>(n - 1)};
      ASSERT_OK_AND_ASSIGN(ArrayRef taken, decoder.get(ReadBatchParams::indices(rows)));
      auto idx = arrow::UInt32Array::from_values(rows);
      // The expected rows are taken from the array already stripped of its nulls, because the page
      // can only return that form.
      ASSERT_OK_AND_ASSIGN(ArrayRef want, arrow::compute::take(*expected, *idx));
      EXPECT_ARRAYS_EQUAL(want, taken);
    }
  }
}

TEST(LegacyPlainTest, PageBytesAreExact) {
  PageFile file;
  auto b1 = json(DataType::boolean(), "[true, null, true]");
  // These six bits continue in the first byte, right after the three of b1; arrays of a boolean
  // page are not padded to a byte each. The ninth bit spills into a second byte, which is why the
  // next page starts at 2.
  auto b2 = json(DataType::boolean(), "[true, false, false, true, true, true]");
  std::vector<ArrayRef> bools{b1, b2};
  ASSERT_OK_AND_ASSIGN(uint64_t p0, PlainEncoder(file.writer(), DataType::boolean()).encode(bools));
  // The slice is 258, -1, 7: six bytes from offset 2, so the position after this page is 8.
  auto ints = json(DataType::int16(), "[1, 258, -1, 7, 9, 11]")->slice(1, 3);
  std::vector<ArrayRef> int_list{ints};
  ASSERT_OK_AND_ASSIGN(uint64_t p1,
                       PlainEncoder(file.writer(), DataType::int16()).encode(int_list));
  // With no arrays nothing is written, and the returned position is simply where the writer
  // stands.
  std::vector<ArrayRef> none;
  ASSERT_OK_AND_ASSIGN(uint64_t p2, PlainEncoder::write(file.writer(), none));
  file.finish();
  EXPECT_EQ(p0, 0u);
  EXPECT_EQ(p1, 2u);
  EXPECT_EQ(p2, 8u);
  // 9 bits t,f,t,t,f,f,t,t,t -> 0b11001101, 0b00000001; then 258, -1, 7 little-endian.
  EXPECT_EQ(file.bytes(), std::string("\xCD\x01\x02\x01\xFF\xFF\x07\x00", 8));
}

TEST(LegacyPlainTest, RangeReadsAndTheirErrors) {
  PageFile file;
  file.pad(1000);
  auto values = json(DataType::int32(), "[0,1,2,3,4,5,6,7,8,9]");
  std::vector<ArrayRef> list{values};
  ASSERT_OK_AND_ASSIGN(uint64_t pos, PlainEncoder(file.writer(), DataType::int32()).encode(list));
  auto reader = file.finish();
  PlainDecoder d(reader, DataType::int32(), pos, 10);
  // Rows 2 to 5 of four bytes each, in a page at 1000: the read is 1000 + 2 * 4 = 1008 up to 1000
  // + 5 * 4 = 1020, and nothing beyond it.
  ASSERT_OK_AND_ASSIGN(ArrayRef r, d.get_range(2, 5));
  EXPECT_ARRAYS_EQUAL(json(DataType::int32(), "[2,3,4]"), r);
  ASSERT_EQ(reader->reads.size(), 1u);
  EXPECT_EQ(reader->reads[0].start, 1008u);
  EXPECT_EQ(reader->reads[0].end, 1020u);
  // A start past the end counts as an empty request: no error, and no read, as the unchanged count
  // shows.
  ASSERT_OK_AND_ASSIGN(ArrayRef empty, d.get_range(9, 4));
  EXPECT_EQ(empty->length(), 0);
  EXPECT_EQ(reader->reads.size(), 1u);
  EXPECT_TORVO_ERROR(d.get_range(8, 11), Kind::kInvalidInput,
                     "PlainDecoder: request([8..11]) out of range: [0..10]");
  // A take is checked as the span from its first row to one past its last, so rows 3 and 10 are
  // reported as [3..11].
  EXPECT_TORVO_ERROR(d.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{3, 10})),
                     Kind::kInvalidInput, "PlainDecoder: request([3..11]) out of range: [0..10]");
  reader->reads.clear();
  // A list of ranges is refused by the plain decoder before it touches the reader.
  EXPECT_TORVO_ERROR(d.get(ReadBatchParams::ranges({{0, 2}})), Kind::kNotSupported,
                     "not implemented");
  EXPECT_TRUE(reader->reads.empty());

  // Bounds of a fixed-size list are reported in inner values, not rows: rows 4 to 6 of 4 floats
  // are [16..24], and the 5 rows of the page are [0..20].
  PlainDecoder fsl(reader, DataType::fixed_size_list(DataType::float32(), 4), 0, 5);
  EXPECT_TORVO_ERROR(fsl.get_range(4, 6), Kind::kInvalidInput,
                     "PlainDecoder: request([16..24]) out of range: [0..20]");
  // Fixed-size binary is reported in bytes: rows 3 to 5 of 16 bytes are [48..80], and 4 rows make
  // 64.
  PlainDecoder fsb(reader, DataType::fixed_size_binary(16), 0, 4);
  EXPECT_TORVO_ERROR(fsb.get_range(3, 5), Kind::kInvalidInput,
                     "PlainDecoder: request([48..80]) out of range: [0..64]");
  // The item type is refused even though the requested row lies within the page.
  PlainDecoder interval_list(
      reader, DataType::fixed_size_list(DataType::interval(arrow::IntervalUnit::kDayTime), 2), 0,
      2);
  EXPECT_TORVO_ERROR(interval_list.get_range(0, 1), Kind::kSchema,
                     "Items for fixed size list should be primitives but found ");
}

// A request whose byte offsets pass 2^64 is refused with the rows that can be read: the page's
// own length where it is readable, else the last row whose offset is a 64-bit number.
TEST(LegacyPlainTest, RefusalsPastTheLargestOffsetNameTheReadableRows) {
  PageFile file;
  file.pad(64);
  auto reader = file.finish();
  const uint64_t two63 = uint64_t{1} << 63;
  const uint64_t two62 = uint64_t{1} << 62;
  // The limits follow from the width of one value. With 8 bytes, row 2^61 would start at 2^64, so
  // 2^61 - 1 is named; with 16 bytes it is 2^60 - 1. The float list counts inner values of 4
  // bytes, giving 2^62 - 1. The binary page needs one position more than it has rows, so a request
  // for 2^63 rows shows as 2^63 + 1. The 100-row page is readable to its end, so its own length is
  // named.
  const struct {
    std::shared_ptr<LegacyDecoder> decoder;
    uint64_t start, end;
    std::string message;
  } kCases[] = {
      {std::make_shared<PlainDecoder>(reader, DataType::int64(), 0, two63), 0, two63,
       "request([0..9223372036854775808]) out of range: [0..2305843009213693951]"},
      {std::make_shared<PlainDecoder>(reader, DataType::int64(), 0, 100), 3, two63,
       "request([3..9223372036854775808]) out of range: [0..100]"},
      {std::make_shared<PlainDecoder>(reader, DataType::fixed_size_binary(16), 0, two62), 0, two62,
       "out of range: [0..1152921504606846975]"},
      {std::make_shared<PlainDecoder>(reader, DataType::fixed_size_list(DataType::float32(), 4), 0,
                                      two63),
       two62, two62 + 1, "out of range: [0..4611686018427387903]"},
      {std::make_shared<VarBinaryDecoder>(reader, DataType::utf8(), 0, two63, false), 0, two63,
       "request([0..9223372036854775809]) out of range: [0..2305843009213693951]"},
  };
  for (const auto& c : kCases) {
    EXPECT_TORVO_ERROR(c.decoder->get_range(c.start, c.end), Kind::kInvalidInput, c.message);
  }
  // A page too long to count its inner values still answers the rows that can be counted.
  PlainDecoder long_list(reader, DataType::fixed_size_list(DataType::int32(), 2), 0, two63);
  // 2^63 rows of 2 items are 2^64 values, which no 64-bit count holds. The two rows asked for need
  // only 16 bytes, which the 64 bytes of padding supply.
  ASSERT_OK_AND_ASSIGN(ArrayRef first, long_list.get_range(0, 2));
  EXPECT_EQ(first->length(), 2);
}

TEST(LegacyPlainTest, TakeGroupsRowsIntoReads) {
  // Values are three times their row number, so a row taken from the wrong place shows up in the
  // comparison.
  std::vector<int64_t> v(1300);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i) * 3;
  struct Case {
    std::vector<uint32_t> rows;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // in rows
  };
  // With 8-byte values and 4096-byte blocks, rows 0 and 500 lie 4000 bytes apart and share a read,
  // while 600 lies 4800 bytes from row 0 and starts a new one. Rows between the requested ones are
  // read along with them, and a repeated row costs no second read.
  std::vector<Case> cases{
      {{0, 1, 2, 500, 1200}, {{0, 501}, {1200, 1201}}},
      {{0, 1, 2, 600, 1000}, {{0, 3}, {600, 1001}}},
      {{7}, {{7, 8}}},
      {{3, 3}, {{3, 4}}},
  };
  for (const auto& c : cases) {
    PageFile file;
    std::vector<ArrayRef> list{arrow::Int64Array::from_values(v)};
    ASSERT_OK(PlainEncoder(file.writer(), DataType::int64()).encode(list));
    auto reader = file.finish(4096);
    PlainDecoder d(reader, DataType::int64(), 0, v.size());
    ASSERT_OK_AND_ASSIGN(ArrayRef got, d.take(*arrow::UInt32Array::from_values(c.rows)));
    std::vector<int64_t> want;
    for (uint32_t r : c.rows) want.push_back(v[r]);
    EXPECT_ARRAYS_EQUAL(arrow::Int64Array::from_values(want), got);
    // The chunks are read side by side: the reads are compared whatever order they ran in.
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    for (const auto& r : reader->reads) reads.emplace_back(r.start, r.end);
    std::sort(reads.begin(), reads.end());
    std::vector<std::pair<uint64_t, uint64_t>> want_reads;
    // Row ranges become byte ranges by the 8 bytes of an int64; the page starts at offset 0, so
    // nothing is added.
    for (const auto& [a, b] : c.reads) want_reads.emplace_back(a * 8, b * 8);
    EXPECT_EQ(reads, want_reads);
  }
  // Booleans: rows in one block of block_size * 8 bits share a read.
  PageFile file;
  // A block of 4096 bytes holds 32,768 bits. Rows 40000 and 40001 are further than that from row 5
  // but next to each other, hence two reads for three rows.
  std::vector<bool> bits(40010);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = i % 3 == 0;
  std::vector<ArrayRef> list{arrow::BooleanArray::from_values(bits)};
  ASSERT_OK(PlainEncoder(file.writer(), DataType::boolean()).encode(list));
  auto reader = file.finish(4096);
  PlainDecoder d(reader, DataType::boolean(), 0, bits.size());
  ASSERT_OK_AND_ASSIGN(
      ArrayRef got,
      d.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{5, 40000, 40001})));
  EXPECT_ARRAYS_EQUAL(arrow::BooleanArray::from_values({bits[5], bits[40000], bits[40001]}), got);
  EXPECT_EQ(reader->reads.size(), 2u);
}

TEST(LegacyPlainTest, EncoderRefusesAnArrayOfAnotherKind) {
  PageFile file;
  // A flat Int32 array is offered for a page of one-item lists. The item types agree, so the
  // refusal must come from the kind of the outer array.
  std::vector<ArrayRef> list{json(DataType::int32(), "[1]")};
  EXPECT_TORVO_ERROR(
      PlainEncoder(file.writer(), DataType::fixed_size_list(DataType::int32(), 1)).encode(list),
      Kind::kSchema, "Needed a FixedSizeListArray but got Int32");
  EXPECT_EQ(*file.writer().tell(), 0u);
  // An array of the same kind but another width is refused too, before any byte: its values
  // would be cut to the page's width.
  struct Case {
    DataType page;
    ArrayRef array;
    const char* message;
  };
  const Case cases[] = {
      {DataType::int32(), json(DataType::int64(), "[1, 2]"),
       "a plain page of Int32 cannot hold Int64"},
      {DataType::fixed_size_binary(4), json(DataType::fixed_size_binary(8), "[\"efghijkl\"]"),
       "a plain page of FixedSizeBinary(4) cannot hold FixedSizeBinary(8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    PageFile page;
    // The fitting array comes first and the wrong one second. An encoder that checked arrays one
    // by one while writing would already have stored the first, and tell() would not be 0.
    std::vector<ArrayRef> arrays{
        json(c.page, c.page.id() == arrow::TypeId::kInt32 ? "[7]" : "[\"abcd\"]"), c.array};
    EXPECT_TORVO_ERROR(PlainEncoder(page.writer(), c.page).encode(arrays), Kind::kSchema,
                       c.message);
    EXPECT_EQ(*page.writer().tell(), 0u);
  }
}

// The example page: "a", "bc" | "", "def" written at offset 100.
TEST(LegacyBinaryTest, ExamplePageBytesAndReads) {
  for (const auto& type :
       {DataType::utf8(), DataType::large_utf8(), DataType::binary(), DataType::large_binary()}) {
    SCOPED_TRACE(type.to_string());
    PageFile file;
    file.pad(100);
    std::vector<ArrayRef> arrays{json(type, R"(["a", "bc"])"), json(type, R"(["", "def"])")};
    ASSERT_OK_AND_ASSIGN(uint64_t pos, VarBinaryEncoder(file.writer()).encode(arrays));
    // The value bytes are written first and the positions after them. The encoder returns the
    // offset of the positions, 100 + 6, and not that of the first value.
    EXPECT_EQ(pos, 106u);
    auto reader = file.finish();
    std::string bytes = file.bytes();
    // 100 bytes of padding, 6 of values and 5 positions of 8 bytes. The positions are 64-bit for
    // all four types, whatever the offset width of the array.
    ASSERT_EQ(bytes.size(), 146u);
    EXPECT_EQ(bytes.substr(100, 6), "abcdef");
    std::vector<int64_t> positions(5);
    // Copied out because the positions start at an offset that is not a multiple of 8, so they
    // cannot simply be read in place as int64.
    std::memcpy(positions.data(), bytes.data() + 106, 40);
    // Positions are absolute file offsets, one more than there are values. Value i runs from entry
    // i to entry i + 1, and the equal pair 103, 103 is the empty string.
    EXPECT_EQ(positions, (std::vector<int64_t>{100, 101, 103, 103, 106}));

    // The page cannot tell an empty value from a null, so the last argument decides: true reads a
    // zero-length value as null, false reads it as empty.
    VarBinaryDecoder nullable(reader, type, pos, 4, true);
    VarBinaryDecoder strict(reader, type, pos, 4, false);
    ASSERT_OK_AND_ASSIGN(ArrayRef a, nullable.decode());
    EXPECT_ARRAYS_EQUAL(json(type, R"(["a", "bc", null, "def"])"), a);
    ASSERT_OK_AND_ASSIGN(ArrayRef b, strict.decode());
    EXPECT_ARRAYS_EQUAL(json(type, R"(["a", "bc", "", "def"])"), b);
    reader->reads.clear();
    ASSERT_OK_AND_ASSIGN(
        ArrayRef t, strict.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 3, 3})));
    EXPECT_ARRAYS_EQUAL(json(type, R"(["a", "def", "def"])"), t);
    ASSERT_EQ(reader->reads.size(), 2u);  // positions, then one chunk of bytes
    EXPECT_EQ(reader->reads[1].start, 100u);
    EXPECT_EQ(reader->reads[1].end, 106u);
    reader->reads.clear();
    // An empty range of a binary page still costs one read, unlike the plain decoder's, which
    // makes none.
    ASSERT_OK_AND_ASSIGN(ArrayRef e, strict.get_range(2, 2));
    EXPECT_EQ(e->length(), 0);
    EXPECT_EQ(reader->reads.size(), 1u);
    // The error counts positions, not rows: rows 2 to 5 need positions [2..6], and a page of 4
    // rows has 5 of them.
    EXPECT_TORVO_ERROR(strict.get_range(2, 5), Kind::kInvalidInput,
                       "request([2..6]) out of range: [0..5]");
    EXPECT_TORVO_ERROR(strict.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{1, 4})),
                       Kind::kInvalidInput, "request([1..6]) out of range: [0..5]");
    // Ends at the largest row number are refused before end + 1 is formed.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The end is printed as 2^64, one more than 64 bits can hold, so the message has to be made
    // without doing that addition in uint64_t.
    EXPECT_TORVO_ERROR(strict.get_range(2, max), Kind::kInvalidInput,
                       "request([2..18446744073709551616]) out of range: [0..5]");
    EXPECT_TORVO_ERROR(strict.get(ReadBatchParams(ReadBatchParams::RangeTo{max})),
                       Kind::kInvalidInput, "out of range: [0..5]");
    EXPECT_TORVO_ERROR(strict.get(ReadBatchParams::Range{5, max}), Kind::kInvalidInput,
                       "out of range: [0..5]");
    // Here the claimed row count is the maximum itself, so the request is within the page by rows,
    // but the number of positions it needs does not fit in 64 bits.
    VarBinaryDecoder endless(reader, type, pos, max, false);
    EXPECT_TORVO_ERROR(endless.get_range(0, max), Kind::kInvalidInput, "out of range");
    // Every whole-page form reads what decode reads.
    for (const auto& params : {ReadBatchParams(ReadBatchParams::RangeFull{}),
                               ReadBatchParams(ReadBatchParams::RangeTo{4}),
                               ReadBatchParams(ReadBatchParams::RangeFrom{0})}) {
      ASSERT_OK_AND_ASSIGN(ArrayRef whole, strict.get(params));
      EXPECT_ARRAYS_EQUAL(b, whole);
    }
    // A null row number is refused before any read, not taken as the row its slot holds.
    reader->reads.clear();
    EXPECT_TORVO_ERROR(
        strict.get(ReadBatchParams::Indices{arrow::UInt32Array::from({3, std::nullopt})}),
        Kind::kInvalidInput, "legacy pages cannot take null row numbers");
    EXPECT_TRUE(reader->reads.empty());
  }
}

TEST(LegacyBinaryTest, SlicedArraysAndEmptyPages) {
  PageFile file;
  auto whole = json(DataType::utf8(), R"(["01234", "abcd", "xyz", "q"])");
  // Only "abcd" and "xyz" may reach the page. The positions must start at the page's first byte,
  // 0, although the array's own offsets begin at 5, after "01234".
  std::vector<ArrayRef> sliced{whole->slice(1, 2)};
  ASSERT_OK_AND_ASSIGN(uint64_t pos, VarBinaryEncoder(file.writer()).encode(sliced));
  std::vector<ArrayRef> empty{json(DataType::utf8(), "[]")};
  ASSERT_OK_AND_ASSIGN(uint64_t empty_pos, VarBinaryEncoder(file.writer()).encode(empty));
  auto reader = file.finish();
  std::string bytes = file.bytes();
  EXPECT_EQ(bytes.substr(0, 7), "abcdxyz");
  std::vector<int64_t> positions(3);
  std::memcpy(positions.data(), bytes.data() + 7, 24);
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 4, 7}));
  // An empty page still holds one position. As there are no value bytes, that position is its own
  // offset, directly after the three positions (24 bytes) of the page before.
  EXPECT_EQ(empty_pos, pos + 24);
  int64_t single;
  std::memcpy(&single, bytes.data() + empty_pos, 8);
  EXPECT_EQ(static_cast<uint64_t>(single), empty_pos);
  VarBinaryDecoder d(reader, DataType::utf8(), empty_pos, 0, true);
  ASSERT_OK_AND_ASSIGN(ArrayRef none, d.decode());
  EXPECT_EQ(none->length(), 0);

  // A fresh file, so that tell() returning 0 proves the unsupported type was refused before
  // anything was written.
  PageFile bad;
  std::vector<ArrayRef> fsb{json(DataType::fixed_size_binary(2), R"(["ab"])")};
  EXPECT_TORVO_ERROR(VarBinaryEncoder(bad.writer()).encode(fsb), Kind::kInvalidInput,
                     "Unsupported data type for binary encoding: FixedSizeBinary(2)");
  EXPECT_EQ(*bad.writer().tell(), 0u);
}

TEST(LegacyBinaryTest, TakeChunksBy64KiB) {
  // Row 2 starts exactly 65,536 bytes after row 0, row 3 one byte further.
  std::vector<std::string> values{std::string(65535, 'a'), "b", "c", "d", "e"};
  auto array = arrow::BinaryArray::from_values(values);
  struct Case {
    std::vector<uint32_t> rows;
    size_t value_reads;
  };
  // Starts exactly 65,536 bytes apart still share a read; one byte more splits them. With all five
  // rows asked for, row 3 is again 65,537 bytes from row 0, yet one read is enough: the distance
  // that counts is between neighbouring requested rows, not from the start of the chunk.
  std::vector<Case> cases{{{0, 2}, 1}, {{0, 3}, 2}, {{0, 1, 2, 3, 4}, 1}, {{1, 1}, 1}};
  for (const auto& c : cases) {
    PageFile file;
    std::vector<ArrayRef> list{array};
    ASSERT_OK_AND_ASSIGN(uint64_t pos, VarBinaryEncoder(file.writer()).encode(list));
    auto reader = file.finish();
    VarBinaryDecoder d(reader, DataType::binary(), pos, values.size(), false);
    ASSERT_OK_AND_ASSIGN(ArrayRef got, d.take(*arrow::UInt32Array::from_values(c.rows)));
    std::vector<std::string> want;
    for (uint32_t r : c.rows) want.push_back(values[r]);
    EXPECT_ARRAYS_EQUAL(arrow::BinaryArray::from_values(want), got);
    EXPECT_EQ(reader->reads.size(), 1 + c.value_reads);
  }
}

// Holds every read a moment and notes how many were under way at once.
class SlowReader final : public io::RangeReader {
 public:
  explicit SlowReader(std::shared_ptr<io::RangeReader> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "Slow"; }
  const io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return 4096; }
  // The upper bound that the tests compare with the highest overlap seen.
  uint64_t io_parallelism() const override { return 4; }
  io::ClientResult<uint64_t> size() override { return inner_->size(); }
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    // The incremented value includes this read, so a read running alone counts as 1.
    const int now = ++in_flight_;
    int seen = most.load();
    // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
    // current maximum: if this read saw 2 and another thread has just stored 3, the condition
    // turns false and the larger number stays.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Without the pause an in-memory read could finish before the next one begins, and the overlap
    // would never show.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --in_flight_;
    ++reads;
    return inner_->read_range(range);
  }
  io::ClientResult<io::Bytes> read_all() override { return inner_->read_all(); }
  std::atomic<int> most{0};
  std::atomic<int> reads{0};

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<io::RangeReader> inner_;
  std::atomic<int> in_flight_{0};
};

TEST(LegacyBinaryTest, ScatteredTakeReadsChunksSideBySideWithinTheReadersParallelism) {
  // Every other value is 70,000 bytes long, so each asked row is a chunk of its own.
  std::vector<std::string> values;
  // Even rows hold just their number as text, odd rows 70,000 bytes. That is more than the 65,536
  // bytes a chunk may bridge, so the 32 even rows asked for cannot share reads.
  for (int i = 0; i < 64; ++i) {
    values.push_back(i % 2 == 0 ? std::to_string(i) : std::string(70000, 'a' + i % 26));
  }
  PageFile file;
  std::vector<ArrayRef> list{arrow::BinaryArray::from_values(values)};
  ASSERT_OK_AND_ASSIGN(uint64_t pos, VarBinaryEncoder(file.writer()).encode(list));
  // The reader from finish() lets one read through at a time, but the pause lies outside its lock,
  // so overlap is still visible here.
  auto slow = std::make_shared<SlowReader>(file.finish());
  VarBinaryDecoder d(slow, DataType::binary(), pos, values.size(), false);
  std::vector<uint32_t> rows;
  std::vector<std::string> want;
  for (uint32_t r = 0; r < values.size(); r += 2) {
    rows.push_back(r);
    rows.push_back(r);  // a row asked twice stays in its chunk
    want.push_back(values[r]);
    want.push_back(values[r]);
  }
  ASSERT_OK_AND_ASSIGN(ArrayRef got, d.take(*arrow::UInt32Array::from_values(rows)));
  EXPECT_ARRAYS_EQUAL(arrow::BinaryArray::from_values(want), got);
  EXPECT_EQ(slow->reads.load(), 1 + 32);  // the positions, then one read per chunk
  // The lower bound shows that chunks really are read in parallel, the upper bound that the
  // reader's io_parallelism() of 4 is respected.
  EXPECT_GT(slow->most.load(), 1);
  EXPECT_LE(slow->most.load(), 4);
}

TEST(LegacyPlainTest, ScatteredTakeReadsChunksSideBySideWithinTheReadersParallelism) {
  // Rows 1,000 apart hold 8,000 bytes between them, more than a 4 KiB block: a read each.
  std::vector<int64_t> values(32000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i) * 3;
  PageFile file;
  std::vector<ArrayRef> list{arrow::Int64Array::from_values(values)};
  ASSERT_OK_AND_ASSIGN(uint64_t pos, PlainEncoder(file.writer(), DataType::int64()).encode(list));
  auto slow = std::make_shared<SlowReader>(file.finish());
  PlainDecoder d(slow, DataType::int64(), pos, values.size());
  std::vector<uint32_t> rows;
  std::vector<int64_t> want;
  // Rows 5, 1005 and so on up to 31005: 32 rows, each further than a block from the next.
  for (uint32_t r = 5; r < values.size(); r += 1000) {
    rows.push_back(r);
    want.push_back(values[r]);
  }
  ASSERT_OK_AND_ASSIGN(ArrayRef got, d.take(*arrow::UInt32Array::from_values(rows)));
  EXPECT_ARRAYS_EQUAL(arrow::Int64Array::from_values(want), got);
  // One read a row and nothing extra: a plain page has no positions to fetch first, as the binary
  // page does.
  EXPECT_EQ(slow->reads.load(), static_cast<int>(rows.size()));
  EXPECT_GT(slow->most.load(), 1);
  EXPECT_LE(slow->most.load(), 4);
}

TEST(LegacyBinaryTest, DamagedPagesFailCleanly) {
  struct Case {
    std::string name;
    std::vector<int64_t> positions;
    std::string value_bytes;
    DataType type;
  };
  // Three positions describe two values. The "descending" case has a second value of length -2,
  // and "past the end" points to 900 in a file of 27 bytes. In "huge", taking row 0 twice already
  // adds up to 2^63, one more than a signed 64-bit sum can hold.
  std::vector<Case> cases{
      {"descending", {0, 3, 1}, "abc", DataType::binary()},
      {"past the end", {0, 2, 900}, "abc", DataType::binary()},
      {"negative", {-5, 2, 3}, "abc", DataType::binary()},
      {"bad utf-8", {0, 2, 3}, "a\xff\xfe", DataType::utf8()},
      // Value lengths whose sum over repeated rows overflows, unless the end is checked first.
      {"huge", {0, int64_t{1} << 62, (int64_t{1} << 62) + 1}, "abc", DataType::binary()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageFile file;
    // The page is laid out by hand, value bytes and then positions, since an encoder would not
    // produce such positions.
    ASSERT_OK(write_bytes(file.writer(), {reinterpret_cast<const uint8_t*>(c.value_bytes.data()),
                                          c.value_bytes.size()}));
    ASSERT_OK(write_bytes(file.writer(), {reinterpret_cast<const uint8_t*>(c.positions.data()),
                                          c.positions.size() * 8}));
    auto reader = file.finish();
    // The decoder is given the offset of the positions, which here equals the number of value
    // bytes because the file starts with them.
    VarBinaryDecoder d(reader, c.type, c.value_bytes.size(), 2, false);
    EXPECT_FALSE(d.decode().has_value());
    EXPECT_FALSE(d.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 1})).has_value());
    // Repeated rows make the result longer than the page itself, which is how the sum of lengths
    // is driven past its limit in the "huge" case.
    EXPECT_FALSE(
        d.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 0, 1, 1, 1})).has_value());
  }
}

// A range whose values pass what 32-bit offsets address is refused with the cast error before
// any value byte is read; 64-bit offsets go on to the read.
TEST(LegacyBinaryTest, ARangePastThirtyTwoBitOffsetsIsRefusedBeforeItsValuesAreRead) {
  // One value of 3,000,000,000 bytes, more than the 2,147,483,647 a 32-bit offset can express. The
  // file holds only these 16 bytes, so the large type fails as well, but later, when it reads the
  // values.
  const std::vector<int64_t> positions{0, 3000000000};
  for (const DataType& type : {DataType::utf8(), DataType::binary(), DataType::large_binary()}) {
    SCOPED_TRACE(type.to_string());
    PageFile file;
    ASSERT_OK(write_bytes(
        file.writer(), {reinterpret_cast<const uint8_t*>(positions.data()), positions.size() * 8}));
    auto counting = std::make_shared<CountingReader>(file.finish(), 4096);
    VarBinaryDecoder d(counting, type, 0, 1, false);
    auto got = d.get_range(0, 1);
    ASSERT_FALSE(got.has_value());
    const bool large = type.id() == arrow::TypeId::kLargeBinary;
    // Both sides are booleans: the cast error must appear for the 32-bit types and must be absent
    // for the 64-bit one.
    EXPECT_EQ(got.error().to_string().find("Can't cast value 3000000000 to type Int32") !=
                  std::string::npos,
              !large)
        << got.error().to_string();
    // The positions' read alone, or that and the read of the values.
    EXPECT_EQ(counting->reads.size(), large ? 2u : 1u);
  }
}

// A row may be asked for many times; a result of more bytes than 32-bit offsets address is
// refused before its buffer is sized or any value is read (2^21 copies of 1 MiB are 2 TiB).
TEST(LegacyBinaryTest, TakeRefusesAResultPastWhatItsOffsetsAddress) {
  const std::vector<std::string> values{std::string(size_t{1} << 20, 'x'), "y"};
  struct Case {
    DataType type;
    uint32_t copies;
    bool refused;
  };
  const Case cases[] = {
      {DataType::utf8(), 1u << 21, true},
      {DataType::binary(), 1u << 21, true},
      {DataType::binary(), 2048, true},  // 2^31 bytes: one past the largest offset
      {DataType::utf8(), 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.to_string() + " x" + std::to_string(c.copies));
    PageFile file;
    std::vector<ArrayRef> list{c.type.id() == arrow::TypeId::kUtf8
                                   ? ArrayRef(arrow::StringArray::from_values(values))
                                   : ArrayRef(arrow::BinaryArray::from_values(values))};
    ASSERT_OK_AND_ASSIGN(uint64_t pos, VarBinaryEncoder(file.writer()).encode(list));
    auto reader = file.finish();
    VarBinaryDecoder d(reader, c.type, pos, values.size(), false);
    // Many copies of row 0 followed by row 1 keep the rows ascending, so the size check is what
    // refuses them and not the order check.
    std::vector<uint32_t> rows(c.copies, 0);
    rows.push_back(1);
    auto got = d.take(*arrow::UInt32Array::from_values(rows));
    if (!c.refused) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ((*got)->length(), static_cast<int64_t>(c.copies) + 1);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(got.error().to_string().find(
                  "take of binary values is too large: the " + std::to_string(rows.size()) +
                  " rows asked for hold more than 2147483647 bytes, the most a " +
                  c.type.to_string() + " array addresses"),
              std::string::npos)
        << got.error().to_string();
    EXPECT_EQ(reader->reads.size(), 1u);  // the positions only
  }
}

TEST(LegacyBinaryTest, TakeRefusesRowsOutOfOrder) {
  // Rows within the first and last asked for, but not ascending, would read outside the chunk.
  std::vector<std::string> values{"aa", "b", "cccc", "d"};
  PageFile file;
  std::vector<ArrayRef> list{arrow::BinaryArray::from_values(values)};
  ASSERT_OK_AND_ASSIGN(uint64_t pos, VarBinaryEncoder(file.writer()).encode(list));
  auto reader = file.finish();
  VarBinaryDecoder d(reader, DataType::binary(), pos, values.size(), false);
  // Rows 0 and 3 frame the request and every row lies within the page, so only the order of 2 and
  // 1 is at fault.
  auto got = d.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 2, 1, 3}));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().to_string(), ::testing::HasSubstr("take rows must be ascending"));
  // Equal neighbours count as ascending, so repeated rows pass.
  ASSERT_OK_AND_ASSIGN(ArrayRef repeated,
                       d.take(*arrow::UInt32Array::from_values(std::vector<uint32_t>{1, 1, 3})));
  EXPECT_ARRAYS_EQUAL(arrow::BinaryArray::from_values(std::vector<std::string>{"b", "b", "d"}),
                      repeated);
}

TEST(LegacyDictionaryTest, KeysRoundTripForEveryKeyType) {
  auto values = json(DataType::utf8(), R"(["x", "y", "z"])");
  for (const auto& key :
       {DataType::int8(), DataType::int16(), DataType::int32(), DataType::int64(),
        DataType::uint8(), DataType::uint16(), DataType::uint32(), DataType::uint64()}) {
    SCOPED_TRACE(key.to_string());
    PageFile file;
    auto keys1 = json(key, "[0, 1]");
    ASSERT_OK_AND_ASSIGN(auto d1, arrow::DictionaryArray::make(keys1, values));
    ASSERT_OK_AND_ASSIGN(
        auto d2, arrow::DictionaryArray::make(
                     json(key, "[9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2, 2, 1, 0]"),
                     json(DataType::utf8(), R"(["x","y","z","w","w","w","w","w","w","w"])")));
    std::vector<ArrayRef> arrays{d1, json(DataType::dictionary(key, DataType::utf8()), "[]"),
                                 d2->slice(10, 3)};
    ASSERT_OK_AND_ASSIGN(uint64_t pos, DictionaryEncoder(file.writer(), key).encode(arrays));
    auto reader = file.finish();
    // Two keys, none and three: five keys at the width of the key type, with no dictionary values
    // in the file.
    EXPECT_EQ(file.bytes().size(), 5 * *fixed_byte_width(key));
    DataType type = DataType::dictionary(key, DataType::utf8());
    DictionaryDecoder d(reader, pos, 5, type, values);
    ASSERT_OK_AND_ASSIGN(ArrayRef all, d.decode());
    ASSERT_OK_AND_ASSIGN(auto want,
                         arrow::DictionaryArray::make(json(key, "[0, 1, 2, 2, 1]"), values));
    EXPECT_ARRAYS_EQUAL(want, all);
    ASSERT_OK_AND_ASSIGN(ArrayRef none, d.get(ReadBatchParams::Range{2, 2}));
    EXPECT_EQ(none->length(), 0);
    // Even an empty result carries the dictionary, and it is the very data object passed to the
    // decoder, not a copy.
    EXPECT_EQ(none->as<arrow::DictionaryArray>().dictionary()->data(), values->data());
    ASSERT_OK_AND_ASSIGN(ArrayRef taken, d.get(ReadBatchParams::indices({1, 4, 4})));
    ASSERT_OK_AND_ASSIGN(auto want_taken,
                         arrow::DictionaryArray::make(json(key, "[1, 1, 1]"), values));
    EXPECT_ARRAYS_EQUAL(want_taken, taken);
    // Two values only: key 2 is out of range.
    DictionaryDecoder short_values(reader, pos, 5, type, values->slice(0, 2));
    // The index counts from the start of the result, not of the page: rows 1 to 5 hold keys 1, 2,
    // 2, 1, so the first bad key is at index 1, although it is row 2 of the page.
    EXPECT_TORVO_ERROR(short_values.get_range(1, 5), Kind::kArrow,
                       "Invalid dictionary key 2 at index 1, expected 0 <= key < 2");
  }
}

TEST(LegacyDictionaryTest, RefusesOtherKeyTypesAndNegativeKeys) {
  PageFile file;
  std::vector<ArrayRef> arrays{json(DataType::float32(), "[1]")};
  EXPECT_TORVO_ERROR(DictionaryEncoder(file.writer(), DataType::float32()).encode(arrays),
                     Kind::kSchema, "DictionaryEncoder: unsupported key type: Float32");
  EXPECT_EQ(*file.writer().tell(), 0u);
  std::vector<ArrayRef> keys{json(DataType::int16(), "[0, -1]")};
  // The keys are written as a plain page, which is the layout a dictionary page has, so a negative
  // key can be stored without building a dictionary array around it.
  ASSERT_OK(PlainEncoder(file.writer(), DataType::int16()).encode(keys));
  auto reader = file.finish();
  auto values = json(DataType::utf8(), R"(["a"])");
  DictionaryDecoder d(reader, 0, 2, DataType::dictionary(DataType::int16(), DataType::utf8()),
                      values);
  EXPECT_TORVO_ERROR(d.decode(), Kind::kArrow, "Invalid dictionary key -1 at index 1");
  // The page is the same, but its key type is not an integer, so decoding must fail on the type
  // alone.
  DictionaryDecoder utf8_keys(reader, 0, 2,
                              DataType::dictionary(DataType::utf8(), DataType::utf8()), values);
  EXPECT_TORVO_ERROR(utf8_keys.decode(), Kind::kArrow,
                     "Dictionary encoding does not support index type: Utf8");
  // The one read belongs to the decoder with the negative key, which has to fetch the keys to find
  // it. The one with Utf8 keys is refused without reading.
  EXPECT_EQ(reader->reads.size(), 1u);
}

}  // namespace
}  // namespace torvo::encoding::legacy
