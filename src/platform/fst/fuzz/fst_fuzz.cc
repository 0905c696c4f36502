// Any bytes opened as an FST map, then a few lookups and a bounded stream.
#include <cstdint>
#include <string>

#include "platform/fst/fst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto map = fst::Map::open(std::string(reinterpret_cast<const char*>(data), size));
  if (!map) return 0;
  for (const char* key : {"", "a", "te", "abc", "the"}) (void)map->get(key);
  size_t n = 0;
  (void)map->for_each([&](std::string_view key, uint64_t) {
    (void)map->get(key);
    return ++n < 1000;
  });
  return 0;
}
