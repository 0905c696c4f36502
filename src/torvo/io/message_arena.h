// Arena sizing for stored messages decoded, converted and let go at once (a manifest, its index
// list, a data file's descriptor): the pieces of such a message go on one arena that is freed
// whole, instead of one allocation and one free per field, file and string.
#pragma once

#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstddef>

namespace torvo::io {

// Sized from the stored bytes, so that one block usually holds the whole decoded message.
inline google::protobuf::ArenaOptions message_arena_options(size_t stored_bytes) {
  google::protobuf::ArenaOptions options;
  options.start_block_size = std::max<size_t>(1024, 8 * stored_bytes);
  options.max_block_size = std::max<size_t>(options.start_block_size, 65536);
  return options;
}

}  // namespace torvo::io
