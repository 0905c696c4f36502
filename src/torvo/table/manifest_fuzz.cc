// Feeds arbitrary bytes to the manifest, index-section and deletion-file decoders: every input
// must end in a value or an error. The same bytes, taken as one stored message, go to each wire
// reader and to its parse: whatever a wire reader takes, the parse and its conversion must give
// equally (a plain transaction must parse and convert); any difference aborts.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/file/datatypes.h"
#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/row_ids.h"
#include "torvo/table/transaction.h"

namespace {

// A message's bytes with its maps in key order, so that equal messages give equal bytes.
std::string stable_bytes(const google::protobuf::MessageLite& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "wire road and parse differ: %s\n", what);
  std::abort();
}

void compare_manifest(std::span<const uint8_t> bytes) {
  auto wire = torvo::table::Manifest::from_wire(bytes);
  if (!wire) return;
  auto message = torvo::table::decode_manifest(bytes);
  if (!message) differ("manifest taken, parse fails");
  auto parsed = torvo::table::Manifest::from_pb(std::move(*message));
  if (!parsed) differ("manifest taken, conversion fails");
  if (stable_bytes(wire->to_pb()) != stable_bytes(parsed->to_pb()) ||
      wire->fragment_offsets != parsed->fragment_offsets) {
    differ("manifest");
  }
}

void compare_index_section(std::span<const uint8_t> bytes) {
  auto wire = torvo::table::indices_from_wire(bytes);
  if (!wire) return;
  torvo::table::pb::IndexSection section;
  if (!section.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    differ("index section taken, parse fails");
  }
  auto parsed = torvo::table::indices_from_pb(section.indices());
  if (!parsed) differ("index section taken, conversion fails");
  if (*wire != *parsed) differ("index section");
}

void check_transaction(std::span<const uint8_t> bytes) {
  if (!torvo::table::plain_transaction(bytes)) return;
  torvo::table::pb::Transaction message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    differ("plain transaction, parse fails");
  }
  if (!torvo::table::Transaction::from_pb(std::move(message))) {
    differ("plain transaction, conversion fails");
  }
}

void compare_page_description(std::span<const uint8_t> bytes) {
  auto wire = torvo::encoding::from_wire(bytes);
  if (!wire) return;
  torvo::encodings::ArrayEncoding message;
  if (!torvo::encoding::read_message(bytes, &message)) differ("page description taken, parse fails");
  auto parsed = torvo::encoding::from_proto(message);
  if (!parsed) differ("page description taken, conversion fails");
  if (stable_bytes(torvo::encoding::to_proto(**wire)) !=
      stable_bytes(torvo::encoding::to_proto(**parsed))) {
    differ("page description");
  }
}

void compare_descriptor(std::span<const uint8_t> bytes) {
  auto wire = torvo::file::descriptor_from_wire(bytes);
  if (!wire) return;
  torvo::file::pb::FileDescriptor message;
  if (!torvo::encoding::read_message(bytes, &message)) differ("descriptor taken, parse fails");
  if (!message.has_schema()) differ("descriptor taken without a schema");
  auto schema =
      torvo::file::schema_from_pb(message.schema().fields(), message.schema().metadata());
  if (!schema) differ("descriptor taken, conversion fails");
  if (wire->first != message.length() ||
      stable_bytes(torvo::file::schema_to_pb(wire->second)) !=
          stable_bytes(torvo::file::schema_to_pb(*schema))) {
    differ("descriptor");
  }
}

}  // namespace

// The parse logs each string that is not UTF-8; a fuzzer gives thousands a second.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto manifest = torvo::table::manifest_from_file_bytes(bytes, "fuzz")) {
    (void)manifest->to_pb();
    (void)torvo::table::check_reader_flags(*manifest);
  }
  if (auto message = torvo::table::decode_manifest(bytes)) {
    (void)torvo::table::Manifest::from_pb(std::move(*message));
  }
  torvo::table::pb::IndexSection section;
  if (torvo::io::read_message_from_buffer(bytes, section)) {
    (void)torvo::table::indices_from_pb(section.indices());
  }
  compare_manifest(bytes);
  compare_index_section(bytes);
  check_transaction(bytes);
  compare_page_description(bytes);
  compare_descriptor(bytes);
  for (auto type :
       {torvo::table::DeletionFileType::kArray, torvo::table::DeletionFileType::kBitmap}) {
    (void)torvo::table::decode_deletion_file(bytes, type, "fuzz");
  }
  if (auto seq = torvo::table::RowIdSequence::decode(bytes)) {
    std::vector<uint64_t> offsets = {0, 1, 2, 100};
    (void)seq->select(offsets);
    (void)seq->encode();
  }
  return 0;
}
