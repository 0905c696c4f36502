#include "torvo/dataset/write_params.h"

#include <array>

#include "platform/base/thread_random.h"
#include "torvo/dataset/dataset.h"

namespace torvo {

WriteParams WriteParams::with_storage_version(encoding::TorvoFileVersion version) {
  WriteParams params;
  params.data_storage_version = version;
  return params;
}

std::shared_ptr<io::ObjectStoreRegistry> WriteParams::store_registry() const {
  if (session) return session->registry();
  return io::ObjectStoreRegistry::new_default();
}

std::string_view write_mode_name(WriteMode mode) {
  switch (mode) {
    case WriteMode::kCreate:
      return "Create";
    case WriteMode::kAppend:
      return "Append";
    case WriteMode::kOverwrite:
      return "Overwrite";
  }
  return "Create";
}

std::string new_uuid_string() {
  // Straight from the system's random source: names of concurrent writers must not collide.
  std::array<uint8_t, 16> bytes{};
  base::system_random(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(50);
  for (size_t i = 0; i < 3; ++i) {
    for (int bit = 7; bit >= 0; --bit) out.push_back(((bytes[i] >> bit) & 1) ? '1' : '0');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 3; i < bytes.size(); ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace torvo
