// Feeds arbitrary bytes to the manifest, index-section and deletion-file decoders: every input
// must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/row_ids.h"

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
