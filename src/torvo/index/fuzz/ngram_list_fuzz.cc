// Any bytes as one n-gram posting-list cell: the decoder fails cleanly or gives a list that
// serialises back to a form it reads again as the same list.
#include <cstdint>
#include <cstdlib>

#include "torvo/index/scalar/ngram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = torvo::index::decode_ngram_list(std::span<const uint8_t>(data, size));
  if (!list) return 0;
  const std::string again = list->serialize();
  auto back = torvo::index::PostingList::deserialize(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(again.data()), again.size()));
  if (!back || !(*back == *list)) std::abort();
  return 0;
}
