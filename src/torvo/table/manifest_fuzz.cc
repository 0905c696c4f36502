// Feeds arbitrary bytes to the manifest, index-section and deletion-file decoders: every input
// must end in a value or an error. The same bytes, taken as one stored message, go to each wire
// reader and to its parse: whatever a wire reader takes, the parse and its conversion must give
// equally (a plain transaction must parse and convert); any difference aborts. An input that
// reads as a whole record (a manifest, an index section, a file descriptor, a page description)
// is read again with each of its message-typed members made absent in turn, the first 256 of
// them: every such record goes through the same checks.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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

// `check` run on the bytes of `root` with each present message-typed member (a singular message
// field, a oneof's message member) of `m`, a part of `root`, and of the messages below it made
// absent in turn; `root` is left as it was.
void without_each_member(google::protobuf::Message& root, google::protobuf::Message& m, int depth,
                         int& budget, const std::function<void(std::span<const uint8_t>)>& check) {
  using google::protobuf::FieldDescriptor;
  if (depth > 16) return;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count() && budget > 0; ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (f->is_repeated()) {
      for (int e = 0; e < r->FieldSize(m, f) && budget > 0; ++e) {
        without_each_member(root, *r->MutableRepeatedMessage(&m, f, e), depth + 1, budget, check);
      }
      continue;
    }
    if (!r->HasField(m, f)) continue;
    --budget;
    std::unique_ptr<google::protobuf::Message> kept(r->GetMessage(m, f).New());
    kept->CopyFrom(r->GetMessage(m, f));
    r->ClearField(&m, f);
    const std::string bytes = root.SerializeAsString();
    check(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    r->MutableMessage(&m, f)->CopyFrom(*kept);
    without_each_member(root, *r->MutableMessage(&m, f), depth + 1, budget, check);
  }
}

template <class Message>
void without_each_member(Message root, const std::function<void(std::span<const uint8_t>)>& check) {
  int budget = 256;
  without_each_member(root, root, 0, budget, check);
}

// The records the input reads as whole, read again without each member.
void absent_members(std::span<const uint8_t> bytes) {
  if (auto message = torvo::table::decode_manifest(bytes)) {
    if (torvo::table::Manifest::from_pb(*message)) {
      without_each_member(*message, [](std::span<const uint8_t> changed) {
        if (auto m = torvo::table::decode_manifest(changed)) {
          (void)torvo::table::Manifest::from_pb(std::move(*m));
        }
        compare_manifest(changed);
      });
    }
  }
  torvo::table::pb::IndexSection section;
  if (torvo::io::read_message_from_buffer(bytes, section) && section.indices_size() > 0 &&
      torvo::table::indices_from_pb(section.indices())) {
    without_each_member(section, compare_index_section);
  }
  if (torvo::file::descriptor_from_wire(bytes)) {
    torvo::file::pb::FileDescriptor descriptor;
    if (torvo::encoding::read_message(bytes, &descriptor)) {
      without_each_member(descriptor, compare_descriptor);
    }
  }
  torvo::encodings::ArrayEncoding page;
  if (torvo::encoding::read_message(bytes, &page) && torvo::encoding::from_proto(page)) {
    without_each_member(page, compare_page_description);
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
  absent_members(bytes);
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
