/*
 * Builds protobuf messages byte by byte and checks which of them the wire check accepts and the
 * exact error text of those it refuses. The writers at the top nest into one another, so a case
 * states its bytes as fields within fields. Most bytes go through decode_transaction; tests that
 * need another message type or nesting budget call encoding::check_wire directly. Accepted bytes
 * are judged by the message read back, and the last test also compares what is written for map
 * entries.
 */
#include "torvo/encoding/proto/wire_check.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "torvo/io/traits.h"
#include "torvo/table/transaction.h"

namespace torvo::table {
namespace {

// Errors taken straight from check_wire start with it as well as those from decode_transaction, so
// both kinds of test put it before their expected text.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// Seven bits a byte, lowest first, with the high bit set on each byte but the last: 300 becomes AC
// 02. The loop ends before the last byte, so 0 still gives one byte, 00.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
// The field number sits above three bits of wire type: field 100 with wire type 2 is 802, written
// A2 06. Nothing is checked here, so the cases can make keys with wire type 7.
std::string key(uint64_t field, uint32_t wire) { return varint(field << 3 | wire); }
std::string uint_field(uint32_t field, uint64_t v) { return key(field, 0) + varint(v); }
// The payload is often the output of these same writers. Lengths come out right because the inner
// fields are complete before the outer one measures them.
std::string len_field(uint32_t field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}
// A group of `levels` nested groups of field 200 (unknown everywhere).
std::string groups(int levels) {
  std::string out;
  // All the start keys (wire type 3) come first and then as many end keys (wire type 4), so the
  // groups lie inside one another, not side by side.
  for (int i = 0; i < levels; ++i) out += key(200, 3);
  for (int i = 0; i < levels; ++i) out += key(200, 4);
  return out;
}
// Field 100 of the transaction is the append and its field 1 a fragment, so the argument is the
// fragment's own bytes. An error inside it names both enclosing fields.
std::string append_of(const std::string& fragment) {
  return len_field(100, len_field(1, fragment));
}

// A view only: the string must outlive the span. A temporary passed in lasts to the end of the
// full expression, which is enough for a call that reads the bytes at once.
std::span<const uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// The error text of decoding `bytes` as a transaction; empty when they decode.
std::string decode_error(const std::string& bytes) {
  auto decoded = decode_transaction(span_of(bytes));
  if (decoded) return "";
  EXPECT_EQ(decoded.error().kind(), TorvoErrorKind::kIO);
  // The message is that of the error's source. An error without one gives a text that matches no
  // case, so the test fails there and does not read through a null source.
  return decoded.error().boxed() ? decoded.error().boxed()->to_string() : "(no source)";
}

struct Refused {
  const char* name;
  // A literal with a zero byte needs its length given, as in the "field 0" case; otherwise the
  // string would stop before that byte.
  std::string bytes;
  std::string error;  // after the common prefix
};

TEST(WireCheckTest, RefusedTransactionsNameTheReasonAndEveryEnclosingField) {
  // The path in an error runs from the innermost field outwards, so this part comes last before
  // the reason, and cases put the fragment's own fields in front of it.
  const std::string operation = "Append.fragments: Transaction.operation: ";
  // Ten varint bytes carry 70 bits, so the tenth may only add bit 63: 01 is the most it can hold
  // and 02 is refused. In "fragment running past its append" the input does hold all the bytes,
  // but the append ends after 0A 02, so the error is about the declared length and not an
  // underflow. Likewise the 01 after the packed run would complete the varint that 80 begins, but
  // it lies outside the run. A group never closed fails where its next key should start.
  const std::vector<Refused> cases = {
      {"path not UTF-8 inside an append", append_of(len_field(2, len_field(1, "a\xFF"))),
       "DataFile.path: DataFragment.files: " + operation +
           "invalid string value: data is not UTF-8 encoded"},
      {"key cut off", "\x08\x01\x80", "invalid varint"},
      {"value cut off", "\x08\x80\x80", "Transaction.read_version: invalid varint"},
      {"tenth byte above 1", "\x08" + std::string(9, '\xFF') + "\x02",
       "Transaction.read_version: invalid varint"},
      {"eleven bytes", "\x08" + std::string(10, '\xFF') + "\x01",
       "Transaction.read_version: invalid varint"},
      {"key above 32 bits", varint(uint64_t{1} << 32), "invalid key value: 4294967296"},
      {"wire type 6", "\x0E", "invalid wire type value: 6"},
      {"wire type 7", key(300, 7), "invalid wire type value: 7"},
      {"field 0", std::string("\x02\x00", 2), "invalid tag value: 0"},
      {"varint where a string goes", uint_field(2, 1),
       "Transaction.uuid: invalid wire type: Varint (expected LengthDelimited)"},
      {"string where a varint goes", len_field(1, ""),
       "Transaction.read_version: invalid wire type: LengthDelimited (expected Varint)"},
      {"fixed 64 bits in a packed id list", len_field(101, key(2, 1) + std::string(8, '\0')),
       "Delete.deleted_fragment_ids: Transaction.operation: invalid wire type: SixtyFourBit "
       "(expected Varint)"},
      {"oneof member of the wrong wire type", append_of(uint_field(5, 1)),
       "DataFragment.row_id_sequence: " + operation +
           "invalid wire type: Varint (expected LengthDelimited)"},
      {"schema field type of the wrong wire type", len_field(102, len_field(2, len_field(1, ""))),
       "Field.r#type: Overwrite.schema: Transaction.operation: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"operation of the wrong wire type", uint_field(100, 0),
       "Transaction.operation: invalid wire type: Varint (expected LengthDelimited)"},
      {"map key not UTF-8", len_field(4, len_field(1, "\xC3")),
       "Transaction.transaction_properties: invalid string value: data is not UTF-8 encoded"},
      {"map value of the wrong wire type", len_field(4, uint_field(2, 1)),
       "Transaction.transaction_properties: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"length past the end", key(2, 2) + "\x05" + "ab", "Transaction.uuid: buffer underflow"},
      {"nested length past the end", len_field(100, key(1, 2) + "\x09" + "\x08\x01"),
       operation + "buffer underflow"},
      {"skipped field past the end", key(9, 2) + "\x03" + "a", "buffer underflow"},
      {"skipped fixed 32 bits cut off", key(9, 5) + "abc", "buffer underflow"},
      // The append declares 2 bytes, its fragment's 2 bytes lie after them.
      {"fragment running past its append", "\xA2\x06\x02\x0A\x02\x08\x01",
       "Transaction.operation: delimited length exceeded"},
      {"packed run ending inside a varint", len_field(101, len_field(2, "\x01\x80")) + "\x01",
       "Delete.deleted_fragment_ids: Transaction.operation: delimited length exceeded"},
      {"stray end group", key(200, 4), "unexpected end group tag"},
      {"end group of another field", key(200, 3) + key(201, 4), "unexpected end group tag"},
      {"group never closed", key(200, 3) + uint_field(1, 1), "invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text must match. Bytes that decode give an empty string, so a case wrongly
    // accepted fails here too.
    EXPECT_EQ(decode_error(c.bytes), std::string(kPrefix) + c.error);
  }
}

TEST(WireCheckTest, NestingBudgetIsOneHundredLevelsBelowTheEnvelope) {
  const auto* type = pb::Transaction::descriptor();
  // Each group takes one level of the default budget: 100 fit and the 101st is refused.
  EXPECT_TRUE(encoding::check_wire(span_of(groups(100)), *type).has_value());
  auto deep = encoding::check_wire(span_of(groups(101)), *type);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().boxed()->to_string(), std::string(kPrefix) + "recursion limit reached");
  // A field inside the 100th group has no level left; inside the 99th it has one.
  const auto nest_with_field = [](int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += key(200, 3);
    // A field inside a group needs a level even when it is a plain varint, while a group's end key
    // needs none. That is why 100 empty groups pass and 100 groups around a field do not.
    out += uint_field(1, 1);
    for (int i = 0; i < levels; ++i) out += key(200, 4);
    return out;
  };
  EXPECT_TRUE(encoding::check_wire(span_of(nest_with_field(99)), *type).has_value());
  EXPECT_FALSE(encoding::check_wire(span_of(nest_with_field(100)), *type).has_value());
  // The append and its fragment take two levels.
  EXPECT_TRUE(encoding::check_wire(span_of(append_of(groups(98))), *type).has_value());
  // 2 + 98 levels fill the budget exactly, and 99 groups make 101. The error names the append and
  // the fragment list but not the unknown groups, which have no name to give.
  auto nested = encoding::check_wire(span_of(append_of(groups(99))), *type);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(
      nested.error().boxed()->to_string(),
      std::string(kPrefix) + "Append.fragments: Transaction.operation: recursion limit reached");
  // Each map entry takes one.
  EXPECT_TRUE(encoding::check_wire(span_of(len_field(4, "")), *pb::Transaction::descriptor(), 1).has_value());
  // The last argument replaces the default budget, so a single empty entry is enough to reach the
  // limit: 1 admits it and 0 does not.
  EXPECT_FALSE(
      encoding::check_wire(span_of(len_field(4, "")), *pb::Transaction::descriptor(), 0).has_value());
}

// Makes a message type at run time whose one field has number 5000, far above the numbers the
// other tests use.
TEST(WireCheckTest, HighFieldNumbersAreLookedUpToo) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("probe.proto");
  file.set_syntax("proto3");
  auto* type = file.add_message_type();
  type->set_name("Probe");
  auto* far = type->add_field();
  far->set_name("far");
  far->set_number(5000);
  far->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  far->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  static auto* pool = new google::protobuf::DescriptorPool();  // types the walk keeps must stay
  const auto* built = pool->BuildFile(file);
  // BuildFile returns null for a description it refuses; the assertion stops the test before the
  // pointer is used.
  ASSERT_NE(built, nullptr);
  const auto& probe = *built->FindMessageTypeByName("Probe");
  EXPECT_TRUE(encoding::check_wire(span_of(len_field(5000, "x") + uint_field(5001, 1)), probe).has_value());
  // The same varint was skipped as unknown field 5001 just above. That it is refused at 5000 shows
  // the field was found: a failed lookup would have skipped it as well.
  auto wrong = encoding::check_wire(span_of(uint_field(5000, 1)), probe);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(
      wrong.error().boxed()->to_string(),
      std::string(kPrefix) + "Probe.far: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(WireCheckTest, AcceptedForms) {
  // An unknown operation number is skipped: no operation, no error.
  auto unknown = decode_transaction(span_of(uint_field(1, 7) + len_field(115, uint_field(1, 1))));
  ASSERT_TRUE(unknown.has_value()) << unknown.error().to_string();
  EXPECT_EQ(unknown->read_version(), 7u);
  EXPECT_EQ(unknown->operation_case(), pb::Transaction::OPERATION_NOT_SET);

  // Fragment ids packed, one key per id, and both mixed read as the same list.
  const std::vector<std::string> deletes = {
      len_field(2, "\x03\x04\x05"),
      uint_field(2, 3) + uint_field(2, 4) + uint_field(2, 5),
      uint_field(2, 3) + len_field(2, "\x04") + uint_field(2, 5),
  };
  for (const auto& d : deletes) {
    auto txn = decode_transaction(span_of(len_field(101, d)));
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    const auto& ids = txn->delete_().deleted_fragment_ids();
    // Compared as a list, so the order on the wire counts too: in the mixed form the 4 from the
    // packed run must land between the two single ids.
    EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), (std::vector<uint64_t>{3, 4, 5}));
  }

  // A rewrite's field 5 is skipped, and so is every unknown field whatever its wire type.
  const std::string group = len_field(3, len_field(1, uint_field(1, 9)));
  // Covers each wire type: a varint and a string on field 5, eight fixed bytes on 6, four on 7 and
  // a group on 8. They stand before the known group, so a skip of the wrong length would spoil the
  // reading of what follows.
  const std::string unknowns = uint_field(5, 1) + len_field(5, "x") + key(6, 1) +
                               std::string(8, '\0') + key(7, 5) + std::string(4, '\0') + key(8, 3) +
                               uint_field(1, 1) + key(8, 4);
  auto plain = decode_transaction(span_of(len_field(104, group)));
  auto extra = decode_transaction(span_of(len_field(104, unknowns + group)));
  ASSERT_TRUE(plain.has_value() && extra.has_value());
  extra->DiscardUnknownFields();  // the runtime keeps what it skipped
  EXPECT_EQ(extra->SerializeAsString(), plain->SerializeAsString());
  // Two messages that had both lost the group would also be equal, so the id is read as well.
  EXPECT_EQ(extra->rewrite().groups(0).old_fragments(0).id(), 9u);

  // Ten bytes with a last byte of 1 is the largest varint; an empty append is three bytes.
  auto largest = decode_transaction(span_of("\x08" + std::string(9, '\xFF') + "\x01"));
  ASSERT_TRUE(largest.has_value());
  // The nine FF bytes fill bits 0 to 62 and the final 01 sets bit 63.
  EXPECT_EQ(largest->read_version(), UINT64_MAX);
  auto empty = decode_transaction(span_of(std::string("\xA2\x06\x00", 3)));
  ASSERT_TRUE(empty.has_value());
  // A length of 0 still selects the operation: an append without fragments differs from no
  // operation at all.
  EXPECT_TRUE(empty->has_append());
}

// A map entry whose value message is empty is written with its value field (length 0), as the
// protobuf runtime writes every map entry; an entry without the field reads back the same.
TEST(WireCheckTest, EmptyMapValuesAreWrittenAndReadEitherWay) {
  pb::Transaction txn;
  txn.set_read_version(1);
  // Indexing a map adds the key with an empty message as its value. The keys include the edges, -1
  // for the signed map and the largest 32-bit value for the unsigned one, and 3 is added after the
  // larger key so that insertion order differs from the order expected on the wire.
  auto* update = txn.mutable_update_config();
  (*update->mutable_field_metadata_updates())[-1];
  (*update->mutable_field_metadata())[UINT32_MAX];
  (*update->mutable_field_metadata())[3];
  // A protobuf map has no fixed iteration order, so comparing bytes needs a writer that orders the
  // entries. It fills a buffer of the caller's, which is why the size is taken first.
  auto in_order = [](const pb::Transaction& message) {
    std::string out(message.ByteSizeLong(), '\0');
    io::serialize_in_order(message, reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  };
  const std::string written = in_order(txn);
  const std::string minus_one = uint_field(1, UINT64_MAX);  // FF x 9, 01: sign-extended
  struct Form {
    const char* name;
    std::string value;  // each entry's value field, or nothing
  };
  for (const Form& form : {Form{"value field written", len_field(2, "")}, Form{"no value field", ""}}) {
    SCOPED_TRACE(form.name);
    // The entries are listed as the writer must place them: field 4 by rising key, 3 before
    // 4294967295, and then field 9.
    const std::string config = len_field(4, uint_field(1, 3) + form.value) +
                               len_field(4, uint_field(1, UINT32_MAX) + form.value) +
                               len_field(9, minus_one + form.value);
    const std::string bytes = uint_field(1, 1) + len_field(110, config);
    // Only the form with the value field is what the writer produces; the other is checked for
    // reading alone.
    if (!form.value.empty()) {
      EXPECT_EQ(written, bytes);
    }
    auto back = decode_transaction(span_of(bytes));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Whichever form was read, writing it again gives the same bytes, so a missing value field
    // leaves no trace in the message.
    EXPECT_EQ(in_order(*back), written);
    const auto& fields = back->update_config().field_metadata();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_TRUE(fields.at(3).metadata().empty());
    EXPECT_TRUE(fields.at(UINT32_MAX).metadata().empty());
    // Protobuf's at() ends the program on a missing key, so the key's presence is asserted before
    // the value is read.
    ASSERT_EQ(back->update_config().field_metadata_updates().count(-1), 1u);
    EXPECT_TRUE(back->update_config().field_metadata_updates().at(-1).update_entries().empty());
  }
}

}  // namespace
}  // namespace torvo::table
