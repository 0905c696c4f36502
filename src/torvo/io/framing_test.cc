/*
 * Checks how messages and footers are laid out in an object and read back: a message is four
 * little-endian length bytes followed by its protobuf body, and a footer is a fixed 16-byte tail.
 * Round trips write through an in-memory store, shut the writer down and then open a reader at the
 * positions the writes returned. Edge cases use two fakes instead: a reader that logs the ranges
 * asked of it and can shorten its answers or refuse its size, and a writer that stalls or
 * overstates what it took. Hand-built frames let the reading side be tested without the writing
 * side.
 */
#include <fmt/format.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/endian.h"
#include "torvo/io/object_store.h"
#include "torvo/io/test_util.h"
#include "torvo/io/traits.h"

namespace torvo::io {
namespace {

using google::protobuf::StringValue;
using testing::P;

// An object in memory that records every range asked of it.
class RecordingReader final : public RangeReader {
 public:
  // `block` is what block_size() reports, and so sets how much read_message asks for in its first
  // request.
  RecordingReader(std::string bytes, std::uint64_t block)
      : bytes_(std::move(bytes)), block_(block) {}
  std::string debug_string() const override { return "RecordingReader"; }
  const ObjectPath& path() const override { return path_; }
  std::uint64_t block_size() const override { return block_; }
  std::uint64_t io_parallelism() const override { return 1; }
  ClientResult<std::uint64_t> size() override {
    if (fail_size) return std::unexpected(ClientError::generic("memory", "size refused"));
    return bytes_.size();
  }
  // The range is logged before it is checked, so a refused request shows up in `requests` too.
  ClientResult<Bytes> read_range(ByteRange range) override {
    requests.push_back(range);
    // Checked before the slice is taken: substr would quietly clamp an end past the object, and
    // throw for a start past it. An empty range at the very end passes.
    if (range.end > bytes_.size() || range.start > range.end) {
      return std::unexpected(ClientError::generic("memory", "range out of bounds"));
    }
    // Shortens the answer without reporting an error. With answer_at_most = 3, a request for
    // 0..110 succeeds with 3 bytes, so the caller has to compare sizes itself.
    return Bytes::copy_of(std::string_view(bytes_).substr(
        range.start, std::min<std::uint64_t>(range.length(), answer_at_most)));
  }
  ClientResult<Bytes> read_all() override { return Bytes::copy_of(bytes_); }

  // Ranges in the order they were asked, so a test can check both how many reads were made and
  // where each began.
  std::vector<ByteRange> requests;
  // Makes size() fail while read_range goes on working.
  bool fail_size = false;
  // A store that answers fewer bytes than asked: at most this many per read.
  std::uint64_t answer_at_most = UINT64_MAX;

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  std::string bytes_;
  std::uint64_t block_;
  ObjectPath path_ = P("obj");
};

// Builds a stored message by hand. A non-empty payload under 128 bytes gains a tag byte and a
// length byte: 20 characters give a 22-byte body and 26 bytes in all, with the prefix 22, 0, 0, 0.
std::string framed(const std::string& payload) {
  StringValue m;
  m.set_value(payload);
  std::string body = m.SerializeAsString();
  const auto n = static_cast<std::uint32_t>(body.size());
  // Lowest byte first, whatever the host's byte order. A body of 300 bytes (0x12c) would begin
  // 0x2c, 0x01, 0, 0.
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  return out + body;
}

// The span borrows the string's memory. Given a temporary, as with short_tail.substr(0, 7) below,
// it is valid only until the end of that full expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FramingTest, WrittenMessagesAndFooterReadBack) {
  auto store = ObjectStore::memory();
  auto writer = store->create_writer(P("f"));
  ASSERT_TRUE(writer.has_value());
  StringValue first, second;
  first.set_value("first");
  second.set_value(std::string(100000, 'x'));  // larger than one block
  // The returned position is that of the length prefix, which is what read_message takes. "first"
  // has a 7-byte body, so the messages start at 0 and 4 + 7 = 11.
  const std::uint64_t at_first = *write_message(**writer, first);
  const std::uint64_t at_second = *write_message(**writer, second);
  const std::uint8_t magic[] = {'T', 'O', 'R', 'V'};
  // Stores at_second as the metadata offset and 0 and 2 as the major and minor version; the reads
  // below recover them from the tail alone.
  ASSERT_TRUE(write_footer(**writer, at_second, 0, 2, magic).has_value());
  ASSERT_TRUE((*writer)->shutdown().has_value());

  auto reader = store->open_reader(P("f"));
  ASSERT_TRUE(reader.has_value());
  auto tail = read_last_block(**reader);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*read_metadata_offset(tail->span()), at_second);
  EXPECT_EQ(*read_version(tail->span()), (std::pair<std::uint16_t, std::uint16_t>{0, 2}));
  // Read in the reverse of the order written, so each read depends on its position and not on
  // where the last one stopped.
  auto back = read_message<StringValue>(**reader, at_second);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->value(), second.value());
  EXPECT_EQ(read_message<StringValue>(**reader, at_first)->value(), "first");
}

// An empty message is its four zero length bytes alone and reads back as the default message; a
// second message starts right after the first one's length and bytes.
TEST(FramingTest, EmptyMessagesAreTheirLengthAloneAndMessagesFollowBackToBack) {
  auto store = ObjectStore::memory();
  auto writer = store->create_writer(P("f"));
  ASSERT_TRUE(writer.has_value());
  // A string field left at its default is not serialized, so `empty` has a body of zero bytes.
  StringValue empty, some;
  some.set_value("abc");
  const std::uint64_t at_some = *write_message(**writer, some);
  const std::uint64_t at_empty = *write_message(**writer, empty);
  const std::uint64_t at_next = *write_message(**writer, some);
  ASSERT_TRUE((*writer)->shutdown().has_value());
  EXPECT_EQ(at_some, 0u);
  // "abc" takes 5 body bytes, so at_empty is 9 and at_next is 13.
  EXPECT_EQ(at_empty, 4u + some.ByteSizeLong());
  EXPECT_EQ(at_next, at_empty + 4);
  auto bytes = store->read_one_all(P("f"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->data() + at_empty, bytes->data() + at_next),
            std::vector<std::uint8_t>(4, 0));
  auto reader = store->open_reader(P("f"));
  ASSERT_TRUE(reader.has_value());
  auto back = read_message<StringValue>(**reader, at_empty);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->value(), "");
  EXPECT_EQ(read_message<StringValue>(**reader, at_next)->value(), "abc");
}

// A message of each size from 0 to 64 bytes, of each kind, is framed as its 4 length bytes and
// exactly its own bytes: nothing of the buffer it was built in follows it, so the next message
// starts right after it and each reads back the same, from a store and from a buffer.
TEST(FramingTest, MessagesOfEverySmallSizeAreFramedExactly) {
  using google::protobuf::BytesValue;
  using google::protobuf::MessageLite;
  using google::protobuf::UInt64Value;
  // One message type, with a way to get an instance of an exact serialized size. `make` returns
  // null for a size the type cannot have, and callers must check for it.
  struct Kind {
    const char* name;
    // A message of `size` bytes, or none where the kind has none of that size.
    std::function<std::unique_ptr<MessageLite>(std::size_t size)> make;
  };
  // The argument serves only to carry the message type into the returned maker.
  const auto of_text = [](auto proto) {
    return [proto](std::size_t size) -> std::unique_ptr<MessageLite> {
      // Tries payload lengths until the serialized size matches. A body is never shorter than its
      // payload, so n need not go past `size`. Sizes 1 and 2 have no match: an empty payload takes
      // 0 bytes and one character already takes 3.
      for (std::size_t n = 0; n <= size; ++n) {
        auto m = std::make_unique<decltype(proto)>();
        m->set_value(std::string(n, static_cast<char>('a' + n % 26)));
        if (m->ByteSizeLong() == size) return m;
      }
      return nullptr;
    };
  };
  const Kind kKinds[] = {
      {"string", of_text(StringValue{})},
      {"bytes", of_text(BytesValue{})},
      {"varint", [](std::size_t size) -> std::unique_ptr<MessageLite> {
         // A varint holds 7 bits a byte, so each value is the smallest that needs one byte more
         // than the one before. With the tag byte, 1 takes 2 bytes, 1 << 7 takes 3 and 1 << 63
         // takes 11; 0 is not serialized and takes none.
         for (std::uint64_t v : {0ULL, 1ULL, 1ULL << 7, 1ULL << 14, 1ULL << 21, 1ULL << 28,
                                 1ULL << 35, 1ULL << 42, 1ULL << 49, 1ULL << 56, 1ULL << 63}) {
           auto m = std::make_unique<UInt64Value>();
           m->set_value(v);
           if (m->ByteSizeLong() == size) return m;
         }
         return nullptr;
       }},
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::vector<std::unique_ptr<MessageLite>> messages;
    for (std::size_t size = 0; size <= 64; ++size) {
      if (auto m = kind.make(size)) messages.push_back(std::move(m));
    }
    // Without this, a maker that matched no size would let the loops below pass having checked
    // nothing.
    ASSERT_FALSE(messages.empty());
    auto store = ObjectStore::memory();
    auto writer = store->create_writer(P("f"));
    ASSERT_TRUE(writer.has_value());
    std::vector<std::uint64_t> positions;
    // Where the next message must start, summed independently of the writer. For strings the sizes
    // run 0, 3, 4 and so on, giving positions 0, 4, 11.
    std::uint64_t expected_at = 0;
    for (const auto& m : messages) {
      auto at = write_message(**writer, *m);
      ASSERT_TRUE(at.has_value()) << at.error().to_string();
      EXPECT_EQ(*at, expected_at) << m->ByteSizeLong();
      EXPECT_EQ(*(*writer)->tell(), expected_at + 4 + m->ByteSizeLong()) << m->ByteSizeLong();
      positions.push_back(*at);
      expected_at += 4 + m->ByteSizeLong();
    }
    ASSERT_TRUE((*writer)->shutdown().has_value());
    auto bytes = store->read_one_all(P("f"));
    ASSERT_TRUE(bytes.has_value());
    // Catches stray bytes after the last message, which no later position would reveal.
    ASSERT_EQ(bytes->size(), expected_at);
    auto reader = store->open_reader(P("f"));
    ASSERT_TRUE(reader.has_value());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string expected = messages[i]->SerializeAsString();
      SCOPED_TRACE(expected.size());
      // Reads the stored prefix directly, so a length written and read back wrongly in the same
      // way would still be noticed.
      EXPECT_EQ(base::load_le<std::uint32_t>(bytes->data() + positions[i]), expected.size());
      // The messages are held through their base class; New() gives an empty one of the same
      // concrete type to decode into.
      std::unique_ptr<MessageLite> back(messages[i]->New());
      auto read = read_message(**reader, positions[i], *back);
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(back->SerializeAsString(), expected);
      std::unique_ptr<MessageLite> from_buffer(messages[i]->New());
      // The span runs to the end of the object, so later messages follow this one in it and only
      // the length prefix marks where decoding must stop.
      ASSERT_TRUE(read_message_from_buffer(
                      std::span(bytes->data() + positions[i], bytes->size() - positions[i]),
                      *from_buffer)
                      .has_value());
      EXPECT_EQ(from_buffer->SerializeAsString(), expected);
    }
  }
}

// A message the readers cannot take back (past 2^31-1 bytes, where the decoder's int size
// ends, though 4 bytes would hold its length up to 2^32-1) is refused, naming its type and size,
// before any byte is written; the longest one they take is kept.
TEST(FramingTest, MessagesTheReadersCannotTakeAreRefusedBeforeAnyByte) {
  StringValue m;
  m.set_value("small");
  // The longest length accepted, 2^31 - 1. The length is passed in separately from the message, so
  // the limit can be tested with a tiny one.
  EXPECT_TRUE(check_framed_length(m, std::uint64_t{INT32_MAX}).has_value());
  // 2^31 is the first length refused. 2^32 - 1 still fits the prefix but not the decoder, while
  // 2^32 and 2^33 would both become 0 if cut to 32 bits.
  for (const std::uint64_t size : {std::uint64_t{1} << 31, std::uint64_t{UINT32_MAX},
                                   std::uint64_t{1} << 32, std::uint64_t{1} << 33}) {
    SCOPED_TRACE(size);
    auto store = ObjectStore::memory();
    auto writer = store->create_writer(P("f"));
    ASSERT_TRUE(writer.has_value());
    // The size is what the message says it needs; nothing of that size is made.
    auto written = write_sized_message(**writer, m, static_cast<std::size_t>(size));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), TorvoErrorKind::kInvalidInput);
    EXPECT_NE(written.error().to_string().find(fmt::format(
                  "google.protobuf.StringValue of {} bytes is too large to store", size)),
              std::string::npos)
        << written.error().to_string();
    // Still at 0, so not even the length prefix went out before the refusal.
    EXPECT_EQ(*(*writer)->tell(), 0u);
  }
}

TEST(FramingTest, OneRequestWhenTheMessageFitsItsBlockTwoOtherwise) {
  const std::string message = framed(std::string(20, 'a'));  // 4 + 22 bytes
  // The bytes after the message make the object 90 long, so a read that stops at the block can be
  // told from one that runs to the object's end.
  const std::string object = message + std::string(64, 'z');
  struct Case {
    std::uint64_t block;
    std::vector<ByteRange> requests;
  };
  // The message is 26 bytes. A block of 26 takes one read; a block of 25 takes 0..25 and then just
  // the missing byte, 25..26; a block of 1000 is clipped to 0..90.
  const Case kCases[] = {
      {message.size(), {{0, message.size()}}},
      {message.size() - 1, {{0, message.size() - 1}, {message.size() - 1, message.size()}}},
      {1000, {{0, object.size()}}},  // a block past the end stops at the end
  };
  for (const auto& c : kCases) {
    RecordingReader reader(object, c.block);
    auto m = read_message<StringValue>(reader, 0);
    ASSERT_TRUE(m.has_value()) << c.block << ": " << m.error().to_string();
    EXPECT_EQ(m->value(), std::string(20, 'a'));
    EXPECT_EQ(reader.requests, c.requests) << c.block;
  }
}

TEST(FramingTest, DamagedOrMisplacedMessagesAreIoErrors) {
  const std::string message = framed("payload");
  struct Case {
    const char* what;
    std::string object;
    std::uint64_t position;
    std::string text;
  };
  std::string long_prefix = message;
  // The message is 13 bytes with a 9-byte body, and the prefix now claims 18.
  long_prefix[0] = static_cast<char>(message.size() + 5);  // claims more than is stored
  // A valid length of 3, then bytes that all have the varint continuation bit set, so the field
  // tag never ends. The prefix is given as a character list because its zeros would end a string
  // literal.
  std::string garbage = std::string{3, 0, 0, 0} + "\xff\xff\xff";
  // Positions 14 and 13 of a 13-byte object fail differently: the first lies outside it, while the
  // second is a valid offset with nothing left to read.
  const Case kCases[] = {
      {"beyond the end", message, message.size() + 1, "file size is too small"},
      {"at the end", message, message.size(), "no message length"},
      {"prefix cut", message.substr(0, 3), 0, "no message length"},
      {"body past the end", long_prefix, 0, "runs past the end"},
      {"undecodable", garbage, 0, "failed to decode"},
  };
  for (const auto& c : kCases) {
    // With a block of 4 the first read can hold no more than the prefix, so a body needs a second
    // read; with 4096 one read covers both. The error must be the same on either path.
    for (std::uint64_t block : {4u, 4096u}) {
      RecordingReader reader(c.object, block);
      auto m = read_message<StringValue>(reader, c.position);
      ASSERT_FALSE(m.has_value()) << c.what;
      EXPECT_EQ(m.error().kind(), TorvoErrorKind::kIO) << c.what;
      EXPECT_NE(m.error().to_string().find(c.text), std::string::npos)
          << c.what << ": " << m.error().to_string();
    }
  }
  RecordingReader refusing(message, 64);
  refusing.fail_size = true;
  auto m = read_message<StringValue>(refusing, 0);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), TorvoErrorKind::kIO);
  EXPECT_NE(m.error().to_string().find("size refused"), std::string::npos);
  // Finding the tail needs the object's size as well, so the same refusal must stop
  // read_last_block.
  auto tail = read_last_block(refusing);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error().source, "size refused");  // the store's own error
}

// One read is meant to hold the prefix and the whole message; a store that answers fewer bytes
// than that is refused, not decoded from bytes past the answer.
TEST(FramingTest, AShortFirstReadIsRefused) {
  const std::string message = framed(std::string(40, 'a'));  // 4 + 42 bytes
  const std::string object = message + std::string(64, 'z');
  struct Case {
    std::uint64_t answered;
    const char* text;
  };
  // The message is 46 bytes: 3 cannot hold the prefix, 4 holds it with no body, and 45 is a single
  // byte short.
  const Case kCases[] = {
      {3, "no message length"}, {4, "read short"}, {20, "read short"}, {45, "read short"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answered);
    RecordingReader reader(object, 4096);
    reader.answer_at_most = c.answered;
    auto m = read_message<StringValue>(reader, 0);
    ASSERT_FALSE(m.has_value()) << "decoded " << m->value().size() << " bytes";
    EXPECT_EQ(m.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(m.error().to_string().find(c.text), std::string::npos) << m.error().to_string();
  }
  RecordingReader whole(object, 4096);
  // The request covers all 110 bytes of the object, yet an answer of 46 is enough: the answer is
  // measured against what the message needs, not against the range asked for.
  whole.answer_at_most = message.size();
  auto m = read_message<StringValue>(whole, 0);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->value(), std::string(40, 'a'));
}

TEST(FramingTest, MessagesFromBuffers) {
  // The bytes after the message must be ignored, since the prefix bounds the decode.
  const std::string message = framed("in memory") + "trailing bytes";
  EXPECT_EQ(read_message_from_buffer<StringValue>(bytes_of(message))->value(), "in memory");
  // Two bytes cannot hold a prefix; the first 8 bytes of `message` hold one that claims 11 body
  // bytes with 4 present.
  for (const std::string& bad : {std::string("\x01\x00", 2), message.substr(0, 8)}) {
    auto m = read_message_from_buffer<StringValue>(bytes_of(bad));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), TorvoErrorKind::kIO);
  }
  // A prefix beyond what the decoder can take is refused before any decoding.
  const std::string huge = std::string("\xff\xff\xff\xff", 4) + "x";
  EXPECT_FALSE(read_message_from_buffer<StringValue>(bytes_of(huge)).has_value());
}

// The tail is the last block, but never shorter than a footer's 16 bytes (a block size of 0
// included), nor longer than the object.
TEST(FramingTest, LastBlockIsTheObjectTail) {
  // 32 bytes long, so a 16-byte tail starts at 16, a block of 20 gives a tail from 12, and blocks
  // of 32 and 64 both give the whole object.
  const std::string object = "0123456789abcdefghijklmnopqrstuv";
  for (auto [block, expected] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, object.substr(16)},
           {4, object.substr(16)},
           {16, object.substr(16)},
           {20, object.substr(12)},
           {32, object},
           {64, object}}) {
    SCOPED_TRACE(block);
    RecordingReader reader(object, block);
    EXPECT_EQ(read_last_block(reader)->to_string(), expected);
    EXPECT_EQ(reader.requests.size(), 1u);
  }
  // An object shorter than a footer is returned whole and without an error; refusing a tail that
  // is too short falls to read_metadata_offset and read_version.
  RecordingReader short_object("0123456789", 4);
  EXPECT_EQ(read_last_block(short_object)->to_string(), "0123456789");
}

TEST(FramingTest, FooterFieldsFromTails) {
  // Eight bytes of offset, two of major version, two of minor version and the magic, all
  // little-endian: 42 + 1 * 256 = 298 = 0x12a, and version 0.2.
  std::string footer{42, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'T', 'O', 'R', 'V'};
  EXPECT_EQ(*read_metadata_offset(bytes_of(footer)), 0x12aU);
  // Fields are located from the end of the tail, so bytes in front of the footer do not shift
  // them.
  EXPECT_EQ(*read_metadata_offset(bytes_of("leading" + footer)), 0x12aU);
  EXPECT_EQ(*read_version(bytes_of(footer)), (std::pair<std::uint16_t, std::uint16_t>{0, 2}));

  // One byte short of a footer. The explicit length 8 keeps the zero byte inside the literal, and
  // "bcdefgh" is a separate literal because its first letters would otherwise be read as part of
  // the \x7f escape.
  const std::string short_tail = std::string("a\"\\\0\t\n\r\x7f", 8) + "bcdefgh";  // 15 bytes
  auto offset = read_metadata_offset(bytes_of(short_tail));
  ASSERT_FALSE(offset.has_value());
  EXPECT_EQ(offset.error().kind(), TorvoErrorKind::kIO);
  // The raw string spells out the escapes expected in the message: quote, backslash, zero, tab,
  // newline, carriage return and 0x7f are escaped, and letters stand as they are.
  EXPECT_NE(offset.error().to_string().find(
                R"(does not have sufficient data, len: 15, bytes: b"a\"\\\0\t\n\r\x7fbcdefgh")"),
            std::string::npos)
      << offset.error().to_string();
  auto version = read_version(bytes_of(short_tail.substr(0, 7)));
  ASSERT_FALSE(version.has_value());
  EXPECT_NE(version.error().to_string().find("does not have sufficient data, len: 7, bytes: "),
            std::string::npos);
}

// Takes the first `accepted` writes whole, then takes nothing.
class StallingWriter final : public PositionedWriter {
 public:
  // `overclaim`: bytes added to each answer beyond what was offered, as a faulty writer would.
  explicit StallingWriter(int accepted, std::size_t overclaim = 0)
      : accepted_(accepted), overclaim_(overclaim) {}
  // A return of 0 is a success with no progress, which write_all has to turn into an error rather
  // than retry for ever. `written_` leaves the overclaim out, so tell() reports the bytes really
  // taken.
  WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (accepted_-- <= 0) return std::size_t{0};
    written_ += data.size();
    return data.size() + overclaim_;
  }
  WriteResultOr<void> flush() override { return {}; }
  WriteResultOr<void> close() override { return {}; }
  Result<std::uint64_t> tell() override { return written_; }
  Result<WriteResult> shutdown() override { return WriteResult{written_, std::nullopt}; }

 private:
  int accepted_;
  std::size_t overclaim_;
  std::uint64_t written_ = 0;
};

TEST(FramingTest, AWriterClaimingMoreThanItWasOfferedIsRefused) {
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The last value makes the claim 8 + (SIZE_MAX - 8) = SIZE_MAX, the largest possible; one more
  // would wrap to 0 and look like a stalled writer.
  for (std::size_t overclaim : {std::size_t{1}, std::size_t{1} << 40, SIZE_MAX - 8}) {
    SCOPED_TRACE(overclaim);
    StallingWriter writer(100, overclaim);
    auto r = write_all(writer, bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(fmt::format("claims {} bytes written of the 8 offered",
                                                 8 + overclaim)),
              std::string::npos)
        << r.error().message;
  }
  // The same bytes with no overclaim pass, so the refusals above come from the claim alone.
  StallingWriter honest(100);
  EXPECT_TRUE(write_all(honest, bytes).has_value());
  EXPECT_EQ(*honest.tell(), 8u);
}

TEST(FramingTest, AFailedWriteNamesTheStepThatFailed) {
  const std::uint8_t magic[] = {'T', 'O', 'R', 'V'};
  // Source lines of the five failures. They are compared with one another and not with fixed
  // numbers, so edits that move the code in traits.cc do not break the test, but two steps
  // reporting from one line do.
  std::vector<std::uint32_t> lines;
  StringValue m;
  m.set_value("x");
  // Accepts nothing, so the very first write of the message fails.
  StallingWriter stalled_message(0);
  auto message = write_message(stalled_message, m);
  ASSERT_FALSE(message.has_value());
  ASSERT_TRUE(message.error().location().has_value());
  lines.push_back(message.error().location()->line);
  // Position, major version, minor version and magic: the footer's four pieces.
  for (int accepted = 0; accepted < 4; ++accepted) {
    // With `accepted` = 2, the position and major version go through and the minor version is the
    // write that stalls.
    StallingWriter writer(accepted);
    auto footer = write_footer(writer, 0, 0, 2, magic);
    ASSERT_FALSE(footer.has_value()) << accepted;
    EXPECT_NE(footer.error().to_string().find("failed to write whole buffer"), std::string::npos);
    ASSERT_TRUE(footer.error().location().has_value());
    // The location must be the write step inside the library, not the line of this test that
    // called it.
    EXPECT_TRUE(std::string(footer.error().location()->file).ends_with("traits.cc"));
    lines.push_back(footer.error().location()->line);
  }
  // std::unique drops only neighbouring duplicates, so the lines are sorted first; getting end()
  // back means all five differ.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
}

}  // namespace
}  // namespace torvo::io
