// Malformed input must give an error, never a crash or a silently wrong batch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/arrow/ipc/metadata.h"
#include "platform/arrow/ipc/reader.h"
#include "platform/arrow/ipc/writer.h"
#include "platform/arrow/test_util.h"

namespace arrow::ipc {
namespace {

namespace fb = internal::fb;

// A record batch message written by hand, so each field of it can be made wrong.
struct Crafted {
  int64_t length = 3;
  // A node is {length, null count} and a buffer is {offset, length} within the body. The defaults
  // describe one utf8 column of three rows: validity at 0, four int32 offsets at 8 and three data
  // bytes at 24. Bits 0 and 2 of 0b101 are set, so the rows are "ab", null and "c". The defaults
  // must agree with each other, as each test case breaks one thing in them.
  std::vector<fb::FieldNode> nodes{{3, 1}};
  std::vector<fb::Buffer> buffers{{0, 1}, {8, 16}, {24, 3}};
  std::vector<uint8_t> body = body_of(0b101, {0, 2, 2, 3}, "abc");
  int codec = -1;  // no compression
  fb::MetadataVersion version = fb::MetadataVersion_V5;

  // Validity byte, int32 offsets and data, each padded to 8 bytes.
  static std::vector<uint8_t> body_of(uint8_t validity, std::vector<int32_t> offsets,
                                      std::string_view data) {
    std::vector<uint8_t> out(8, 0);
    out[0] = validity;
    const size_t at = out.size();
    // Four offsets take 16 bytes, which puts the data at 24, where the default buffer list expects
    // it.
    out.resize(at + offsets.size() * 4);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!offsets.empty()) std::memcpy(out.data() + at, offsets.data(), offsets.size() * 4);
    out.insert(out.end(), data.begin(), data.end());
    // Rounds up to a multiple of 8: 27 bytes become 32.
    out.resize((out.size() + 7) / 8 * 8, 0);
    return out;
  }
};

// One nullable utf8 column uses one field node and three buffers, which is what the defaults of
// Crafted supply.
SchemaRef utf8_schema() { return Schema::make({Field("s", DataType::utf8(), true)}); }

// Writes the schema message that has to open a stream. It returns void because the ASSERT macros
// of gtest need that, so a failure here does not stop the caller. For big-endian the `schema`
// argument is not used: the message holds only the endianness and no fields.
void write_schema_message(BufferOutputStream& out, const Schema& schema,
                          fb::Endianness endianness = fb::Endianness_Little) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<fb::Schema> written;
  if (endianness == fb::Endianness_Little) {
    auto w = internal::write_schema(fbb, schema);
    ASSERT_TRUE(w.has_value());
    written = *w;
  } else {
    written = fb::CreateSchema(fbb, endianness);
  }
  fbb.Finish(
      fb::CreateMessage(fbb, fb::MetadataVersion_V5, fb::MessageHeader_Schema, written.Union(), 0));
  ASSERT_TRUE(internal::write_message_metadata(out, fbb, 0, 8).has_value());
}

// Builds a whole stream of schema, one record batch and end marker, without the library's batch
// writer, which would not produce inconsistent headers on request. The body length in the header
// comes from the real body, so a bad buffer range is wrong against a correct length.
BufferRef craft_stream(const Crafted& c) {
  BufferOutputStream out;
  write_schema_message(out, *utf8_schema());
  flatbuffers::FlatBufferBuilder fbb;
  // FlatBuffers cannot nest construction: the vectors and the compression table have to be
  // finished before the table that refers to them is started.
  const auto nodes = fbb.CreateVectorOfStructs(c.nodes);
  const auto buffers = fbb.CreateVectorOfStructs(c.buffers);
  flatbuffers::Offset<fb::BodyCompression> compression = 0;
  // A negative codec leaves the offset null, so the batch has no compression field at all. The
  // cast also lets through numbers that the enum does not define, such as 9.
  if (c.codec >= 0) {
    compression = fb::CreateBodyCompression(fbb, static_cast<fb::CompressionType>(c.codec));
  }
  const auto batch = fb::CreateRecordBatch(fbb, c.length, nodes, buffers, compression);
  fbb.Finish(fb::CreateMessage(fbb, c.version, fb::MessageHeader_RecordBatch, batch.Union(),
                               static_cast<int64_t>(c.body.size())));
  EXPECT_TRUE(internal::write_message_metadata(out, fbb, 0, 8).has_value());
  EXPECT_TRUE(out.write(c.body.data(), static_cast<int64_t>(c.body.size())).has_value());
  // The end of a stream is the continuation marker followed by a zero length.
  const uint32_t eos[2] = {internal::kContinuation, 0};
  EXPECT_TRUE(out.write(eos, 8).has_value());
  return out.finish();
}

// Errors from opening and from reading batches come back through the same Result, so tests need
// not know at which stage the input was refused.
Result<std::vector<RecordBatch>> read_stream(const BufferRef& bytes) {
  TRY_ASSIGN(auto reader, StreamReader::open(bytes));
  return reader->read_all();
}

Result<std::vector<RecordBatch>> read_file(const BufferRef& bytes) {
  TRY_ASSIGN(auto reader, FileReader::open(bytes));
  return reader->read_all();
}

// The control for the table below: if the unmodified message did not read, a refusal there would
// prove nothing about the corruption.
TEST(CraftedBatches, TheUntouchedMessageReads) {
  ASSERT_OK_AND_ASSIGN(auto batches, read_stream(craft_stream(Crafted{})));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_ARRAYS_EQUAL(StringArray::from({"ab", std::nullopt, "c"}), batches[0].column(0));
}

// Each case changes a fresh Crafted and names both the error kind and its text, so an input
// refused for some other reason fails the test.
TEST(CraftedBatches, EachCorruptionIsRefused) {
  struct Case {
    std::string name;
    // A plain function pointer accepts only lambdas without captures.
    void (*mutate)(Crafted&);
    ArrowErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"data buffer past the body",
       [](Crafted& c) {
         // The range would end at 124 in a body of 32 bytes.
         c.buffers[2] = {24, 100};
       },
       ArrowErrorKind::kIpc, "outside the body"},
      {"negative buffer offset",
       [](Crafted& c) {
         // The range ends at 8, inside the body, so checking only the end would miss it.
         c.buffers[1] = {-8, 16};
       },
       ArrowErrorKind::kIpc, "outside the body"},
      {"offsets past the data",
       [](Crafted& c) {
         // The last offset claims nine bytes while the data buffer has three.
         c.body = Crafted::body_of(0b101, {0, 2, 2, 9}, "abc");
       },
       ArrowErrorKind::kIpc, "out of bounds"},
      {"offsets not monotonic",
       [](Crafted& c) {
         // The last offset is still 3, so a check of that one alone would pass; the fall from 3 to
         // 2 has to be noticed.
         c.body = Crafted::body_of(0b101, {0, 3, 2, 3}, "abc");
       },
       ArrowErrorKind::kIpc, "not monotonic"},
      {"offsets buffer too short",
       [](Crafted& c) {
         // Three rows need four offsets, or 16 bytes; 8 bytes hold only two.
         c.buffers[1] = {8, 8};
       },
       ArrowErrorKind::kIpc, "offsets"},
      {"invalid UTF-8",
       [](Crafted& c) {
         // The byte 0xFF never occurs in UTF-8. The literal is split because a hex escape would
         // otherwise take the following "c" as another digit.
         c.body = Crafted::body_of(0b101, {0, 2, 2, 3},
                                   "a\xff"
                                   "c");
       },
       ArrowErrorKind::kIpc, "UTF8"},
      {"missing node", [](Crafted& c) { c.nodes.clear(); }, ArrowErrorKind::kIpc,
       "fewer field nodes"},
      {"extra node",
       [](Crafted& c) {
         // The only column uses the first node, which leaves this one over.
         c.nodes.push_back({3, 0});
       },
       ArrowErrorKind::kIpc, "schema uses"},
      {"missing buffer", [](Crafted& c) { c.buffers.pop_back(); }, ArrowErrorKind::kIpc,
       "fewer buffers"},
      {"null count above length",
       [](Crafted& c) {
         c.nodes[0] = {3, 4};
       },
       ArrowErrorKind::kIpc, "null count"},
      {"negative length",
       [](Crafted& c) {
         c.nodes[0] = {-1, 0};
       },
       ArrowErrorKind::kIpc, "length -1"},
      {"null count disagrees with the bitmap",
       [](Crafted& c) {
         // The bitmap has one clear bit among the three rows, not two.
         c.nodes[0] = {3, 2};
       },
       ArrowErrorKind::kIpc, "Null count"},
      {"nulls without a bitmap",
       [](Crafted& c) {
         // The node still reports one null, but an empty validity buffer cannot say which row it
         // is.
         c.buffers[0] = {0, 0};
       },
       ArrowErrorKind::kIpc, "bitmap"},
      {"batch length differs from its column", [](Crafted& c) { c.length = 5; },
       ArrowErrorKind::kIpc, "rows"},
      {"LZ4 body", [](Crafted& c) { c.codec = 0; }, ArrowErrorKind::kNotYetImplemented, "LZ4"},
      {"unknown codec", [](Crafted& c) { c.codec = 9; }, ArrowErrorKind::kIpc, "codec"},
      {"ZSTD prefix larger than the data",
       [](Crafted& c) {
         // The body becomes one 16-byte buffer: an 8-byte uncompressed length of 2^40, then eight
         // zero bytes as the compressed data. Validity is left empty, so the null count has to be
         // 0 for the length to be the only thing wrong.
         c.codec = 1;
         c.body = Crafted::body_of(0, {}, "");
         c.body.resize(16, 0);
         const int64_t huge = int64_t{1} << 40;
         std::memcpy(c.body.data(), &huge, 8);
         c.buffers = {{0, 0}, {0, 16}, {0, 0}};
         c.nodes[0] = {3, 0};
       },
       ArrowErrorKind::kIpc, "ZSTD"},
      {"metadata version V3", [](Crafted& c) { c.version = fb::MetadataVersion_V3; },
       ArrowErrorKind::kIpc, "too old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crafted crafted;
    c.mutate(crafted);
    EXPECT_ARROW_ERROR(read_stream(craft_stream(crafted)), c.kind, c.message);
  }
}

// The end marker follows the bad batch, so a reader that forgot its error could report a normal
// end on the second call and hide the lost batch.
TEST(CraftedBatches, AFailedStreamKeepsFailing) {
  Crafted crafted;
  crafted.buffers[2] = {24, 100};
  ASSERT_OK_AND_ASSIGN(auto reader, StreamReader::open(craft_stream(crafted)));
  EXPECT_ARROW_ERROR(reader->next(), ArrowErrorKind::kIpc, "outside the body");
  EXPECT_ARROW_ERROR(reader->next(), ArrowErrorKind::kIpc, "outside the body");
}

// A small stream (two batches) and file (one batch) with a dictionary and nulls.
std::pair<BufferRef, BufferRef> small_stream_and_file() {
  // The keys give "x", "yy" and null, so the samples contain a dictionary message and validity
  // bitmaps.
  auto dict =
      *DictionaryArray::make(Int8Array::from({0, 1, std::nullopt}), StringArray::from({"x", "yy"}));
  auto schema = Schema::make({Field("d", dict->type(), true), Field("i", DataType::int32(), true)});
  auto batch = *RecordBatch::make(schema, {dict, Int32Array::from({1, std::nullopt, 3})});
  return {*write_stream(schema, {batch, batch}), *write_file(schema, {batch})};
}

// A copy rather than a slice, so the bytes after the cut do not sit in memory right behind the
// prefix, where an overrun could read them unnoticed.
BufferRef prefix(const BufferRef& b, int64_t n) { return Buffer::copy(b->data(), n); }

TEST(Truncation, EveryPrefixOfAFileIsRefused) {
  const BufferRef file = small_stream_and_file().second;
  // Even the longest prefix lacks the last byte of the closing magic.
  for (int64_t n = 0; n < file->size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(read_file(prefix(file, n)).has_value());
  }
}

// A stream cut at a message boundary is a shorter valid stream; cut anywhere else it is an error.
TEST(Truncation, EveryPrefixOfAStreamIsAnErrorOrAShorterStream) {
  const BufferRef stream = small_stream_and_file().first;
  ASSERT_OK_AND_ASSIGN(auto full, read_stream(stream));
  int shorter = 0;
  for (int64_t n = 0; n < stream->size(); ++n) {
    SCOPED_TRACE(n);
    auto r = read_stream(prefix(stream, n));
    // An error is acceptable at any cut. The empty prefix is one such case, since a stream without
    // a schema is refused.
    if (!r) continue;
    ++shorter;
    ASSERT_LE(r->size(), full.size());
    // What was read before the cut must match the full stream batch by batch from the start.
    for (size_t i = 0; i < r->size(); ++i) EXPECT_TRUE((*r)[i].equals(full[i]));
  }
  // Boundaries: after the schema, the dictionary, each batch, and the EOS marker's first word.
  EXPECT_LE(shorter, 6);
}

TEST(Framing, WrongMagicAndFooterLengthAreRefused) {
  const BufferRef file = small_stream_and_file().second;
  // Overwrites bytes in place and keeps the file size, so the other positions counted from the end
  // stay valid.
  auto patched = [&](int64_t at, std::string_view bytes) {
    std::string s(file->to_string_view());
    s.replace(static_cast<size_t>(at), bytes.size(), bytes);
    return Buffer::copy(s);
  };
  const int64_t end = file->size();
  EXPECT_ARROW_ERROR(read_file(patched(0, "ARROW2")), ArrowErrorKind::kIpc, "magic at the start");
  // A file ends with a 4-byte footer length and the 6-byte magic, so the length is at end - 10.
  EXPECT_ARROW_ERROR(read_file(patched(end - 6, "ARROX1")), ArrowErrorKind::kIpc,
                     "magic at the end");
  // Read as little-endian, these bytes are 2,147,483,647, far more than the file holds. The
  // explicit view length matters in the next check, where the text would otherwise stop at its
  // first zero byte.
  EXPECT_ARROW_ERROR(read_file(patched(end - 10, std::string_view("\xff\xff\xff\x7f", 4))),
                     ArrowErrorKind::kIpc, "footer length");
  EXPECT_ARROW_ERROR(read_file(patched(end - 10, std::string_view("\x08\0\0\0", 4))),
                     ArrowErrorKind::kIpc, "footer");
  // The opening magic is right, but there is no room for a footer length and a second magic.
  EXPECT_ARROW_ERROR(read_file(Buffer::copy("ARROW1")), ArrowErrorKind::kIpc, "too small");
  // A stream is not a file and a file is not a stream.
  EXPECT_ARROW_ERROR(read_file(small_stream_and_file().first), ArrowErrorKind::kIpc, "magic");
  EXPECT_FALSE(read_stream(file).has_value());
}

TEST(Framing, BadFlatbuffersAreRefused) {
  const BufferRef stream = small_stream_and_file().first;
  // Bytes 0 to 3 are the marker, 4 to 7 the metadata length, and the flatbuffer starts at 8 with
  // its root offset.
  std::string s(stream->to_string_view());
  // The root offset of the schema message's flatbuffer points far outside it.
  s[8] = '\xf0', s[9] = '\xff';
  EXPECT_ARROW_ERROR(read_stream(Buffer::copy(s)), ArrowErrorKind::kIpc, "valid flatbuffer");
  // The metadata length runs past the end of the stream.
  s = std::string(stream->to_string_view());
  // Little-endian 0x10000000, a length of 268,435,456 bytes.
  s[4] = '\x00', s[5] = '\x00', s[6] = '\x00', s[7] = '\x10';
  EXPECT_ARROW_ERROR(read_stream(Buffer::copy(s)), ArrowErrorKind::kIpc, "past the end");
  // Negative metadata length.
  s[7] = '\x80';
  // The other three length bytes are still zero from the step above, so the value is now the
  // smallest int32.
  EXPECT_ARROW_ERROR(read_stream(Buffer::copy(s)), ArrowErrorKind::kIpc, "negative");
}

TEST(Framing, FirstMessageMustBeASchema) {
  const BufferRef stream = small_stream_and_file().first;
  // The metadata length follows the 4-byte marker. A schema message has no body, so the next
  // message starts at 8 + schema_size.
  int32_t schema_size;
  std::memcpy(&schema_size, stream->data() + 4, 4);
  EXPECT_ARROW_ERROR(read_stream(stream->slice(8 + schema_size)), ArrowErrorKind::kIpc,
                     "must be a schema, got DictionaryBatch");
  EXPECT_ARROW_ERROR(read_stream(Buffer::empty()), ArrowErrorKind::kIpc, "no schema");
  // Two schemas in one stream.
  std::string twice(stream->to_string_view().substr(0, 8 + schema_size));
  // The appended stream brings its own schema, which arrives where a dictionary or batch is
  // expected.
  twice += std::string(stream->to_string_view());
  EXPECT_ARROW_ERROR(read_stream(Buffer::copy(twice)), ArrowErrorKind::kIpc, "only one schema");
}

TEST(Framing, BigEndianDataIsRefused) {
  BufferOutputStream out;
  write_schema_message(out, Schema(), fb::Endianness_Big);
  EXPECT_ARROW_ERROR(read_stream(out.finish()), ArrowErrorKind::kIpc, "big-endian");
}

// Rewrites a current stream message by message and expects the same batches from both forms.
TEST(Framing, LegacyFramingIsRead) {
  // Pre-marker framing: a bare int32 length before each message, four zero bytes at the end.
  const BufferRef stream = small_stream_and_file().first;
  std::string legacy;
  int64_t pos = 0;
  const std::string_view s = stream->to_string_view();
  while (true) {
    int32_t size;
    std::memcpy(&size, s.data() + pos + 4, 4);
    // A zero length is the end marker; it is not copied, as the old form has its own ending.
    if (size == 0) break;
    // The body length is recorded only inside the flatbuffer, so the message has to be decoded to
    // find where the next one starts.
    ASSERT_OK_AND_ASSIGN(auto m, internal::decode_message(stream->data() + pos + 8, size));
    const int64_t body = m.message->bodyLength();
    // Keep the body 8-aligned: pad the metadata by four more bytes.
    const int32_t legacy_size = size + 4;
    // The prefix shrinks from 8 to 4 bytes and the padding adds 4, so each body keeps its
    // position. With 200 bytes of metadata, 8 + 200 and 4 + 200 + 4 are both 208.
    legacy.append(reinterpret_cast<const char*>(&legacy_size), 4);
    legacy.append(s.substr(static_cast<size_t>(pos + 8), static_cast<size_t>(size)));
    legacy.append(4, '\0');
    legacy.append(s.substr(static_cast<size_t>(pos + 8 + size), static_cast<size_t>(body)));
    pos += 8 + size + body;
  }
  legacy.append(4, '\0');
  ASSERT_OK_AND_ASSIGN(auto expected, read_stream(stream));
  ASSERT_OK_AND_ASSIGN(auto got, read_stream(Buffer::copy(legacy)));
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].equals(expected[i]));
}

TEST(Dictionaries, KeysOutsideTheDictionaryAreRefused) {
  auto dict = *DictionaryArray::make(Int8Array::from({0, 1}), StringArray::from({"x", "y"}));
  auto schema = Schema::make({Field("d", dict->type(), true)});
  auto good = *RecordBatch::make(schema, {dict});
  ASSERT_OK_AND_ASSIGN(BufferRef bytes, write_stream(schema, {good}));
  // The last key byte of the batch body: raise it past the dictionary.
  std::string s(bytes->to_string_view());
  // The int8 keys 0 and 1 are adjacent bytes, and the batch body is the last thing before the end
  // marker, so the search runs from the back. The view needs its length because it begins with a
  // zero byte.
  const size_t key = s.rfind(std::string_view("\x00\x01", 2));
  ASSERT_NE(key, std::string::npos);
  // The dictionary has two entries, so 5 is out of range.
  s[key + 1] = '\x05';
  EXPECT_ARROW_ERROR(read_stream(Buffer::copy(s)), ArrowErrorKind::kIpc, "outside the dictionary");
}

}  // namespace
}  // namespace arrow::ipc

namespace arrow::ipc {
namespace {

// Headers of the messages of a stream, in order.
std::vector<internal::RawMessage> messages_of(const BufferRef& stream) {
  BufferInputStream in(stream);
  auto framing = internal::Framing::kUnknown;
  std::vector<internal::RawMessage> out;
  while (true) {
    auto m = internal::read_message(in, framing);
    EXPECT_TRUE(m.has_value());
    // Stops on an error as well as at the end of the stream; the expectation above has already
    // recorded the error.
    if (!m || !*m) break;
    out.push_back(std::move(**m));
  }
  return out;
}

std::vector<std::string> kinds(const std::vector<internal::RawMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string k(internal::header_name(m.message->header_type()));
    // The suffix lets the tests tell a delta, which extends a dictionary, from a full one that
    // replaces it.
    if (const auto* d = m.message->header_as_DictionaryBatch(); d && d->isDelta()) k += "+delta";
    out.push_back(k);
  }
  return out;
}

// Key 0 is valid in any dictionary that is not empty, so batches made here can differ in their
// dictionary alone.
RecordBatch dict_batch(const SchemaRef& schema, const ArrayRef& dictionary) {
  return *RecordBatch::make(
      schema, {*DictionaryArray::make(Int32Array::from({0, std::nullopt}), dictionary)});
}

TEST(WrittenMessages, DictionariesAreSentOnlyWhenTheyChange) {
  auto schema =
      Schema::make({Field("d", DataType::dictionary(DataType::int32(), DataType::utf8()), true)});
  auto ab = StringArray::from({"a", "b"});
  const std::vector<RecordBatch> batches{
      dict_batch(schema, ab), dict_batch(schema, ab),
      dict_batch(schema, StringArray::from({"a", "b"})),  // equal values, other object
      dict_batch(schema, StringArray::from({"c"})),
      dict_batch(schema, StringArray::from({"c", "d"}))};
  ASSERT_OK_AND_ASSIGN(BufferRef stream, write_stream(schema, batches));
  // The first three batches share one dictionary message, since the comparison is by value and not
  // by object. Going from {"c"} to {"c", "d"} only adds a value, yet the stream sends the full
  // dictionary again.
  EXPECT_EQ(kinds(messages_of(stream)),
            (std::vector<std::string>{"Schema", "DictionaryBatch", "RecordBatch", "RecordBatch",
                                      "RecordBatch", "DictionaryBatch", "RecordBatch",
                                      "DictionaryBatch", "RecordBatch"}));
  // A file may only grow a dictionary: the growth is sent as a delta.
  const std::vector<RecordBatch> growing{dict_batch(schema, StringArray::from({"a"})),
                                         dict_batch(schema, StringArray::from({"a", "b", "c"}))};
  ASSERT_OK_AND_ASSIGN(BufferRef file, write_file(schema, growing));
  // Skips the opening magic and its padding to 8 bytes; from there the messages are framed as in a
  // stream.
  auto in_file = messages_of(file->slice(8));
  EXPECT_EQ(kinds(in_file), (std::vector<std::string>{"Schema", "DictionaryBatch", "RecordBatch",
                                                      "DictionaryBatch+delta", "RecordBatch"}));
  // The delta holds only the new values "b" and "c", not all three.
  EXPECT_EQ(in_file[3].message->header_as_DictionaryBatch()->data()->length(), 2);
}

// Each compressed buffer starts with its uncompressed length, or -1 when it is stored raw.
TEST(WrittenMessages, ZstdBuffersCarryTheirLengthOrTheRawMarker) {
  // One column that does not compress and one that compresses very well, to reach both ways of
  // storing a buffer.
  std::vector<int64_t> random(4096), same(4096, 7);
  uint64_t x = 88172645463325252ull;
  // A xorshift generator: the comma operator runs three steps and yields the last value of x. The
  // start must not be zero, or x would stay zero; being fixed, it gives the same data on each run.
  for (auto& v : random) v = static_cast<int64_t>(x ^= x << 13, x ^= x >> 7, x ^= x << 17);
  auto schema =
      Schema::make({Field("r", DataType::int64(), false), Field("s", DataType::int64(), false)});
  auto batch =
      *RecordBatch::make(schema, {Int64Array::from_values(random), Int64Array::from_values(same)});
  IpcWriteOptions options;
  options.compression = Compression::kZstd;
  ASSERT_OK_AND_ASSIGN(BufferRef stream, write_stream(schema, {batch}, options));
  const auto messages = messages_of(stream);
  ASSERT_EQ(messages.size(), 2u);
  const auto* rb = messages[1].message->header_as_RecordBatch();
  ASSERT_NE(rb->compression(), nullptr);
  EXPECT_EQ(rb->compression()->codec(), fb::CompressionType_ZSTD);
  // Buffer offsets count from the start of the message body, and the prefix is the first 8 bytes
  // of the buffer.
  const auto prefix = [&](int i) {
    int64_t v;
    std::memcpy(&v, messages[1].body->data() + rb->buffers()->Get(i)->offset(), 8);
    return v;
  };
  // Each column has validity and then values: 0 and 1 belong to "r", 2 and 3 to "s".
  ASSERT_EQ(rb->buffers()->size(), 4u);
  EXPECT_EQ(rb->buffers()->Get(0)->length(), 0);  // no validity: empty, no prefix
  EXPECT_EQ(prefix(1), -1);
  // Raw storage costs only the prefix: 8 + 32,768 = 32,776 bytes.
  EXPECT_EQ(rb->buffers()->Get(1)->length(), 8 + 4096 * 8);
  EXPECT_EQ(prefix(3), 4096 * 8);
  EXPECT_LT(rb->buffers()->Get(3)->length(), 4096);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rb->buffers()->Get(i)->offset() % 64, 0);
}

}  // namespace
}  // namespace arrow::ipc
