// Merging the auxiliary.idx files of the segments ("shards") of a distributed vector index build
// into one auxiliary.idx: every partition holds that partition's rows of every shard, in shard
// order, and the file carries one IVF model describing the merged rows.
//
//   TRY(merge_shard_auxiliary_files(store, {seg_a / "auxiliary.idx", seg_b / "auxiliary.idx"},
//                                   target_dir));   // writes target_dir/auxiliary.idx
//
// Before anything is written the shards are checked to belong to one index: the same distance
// type, partition count and dimension, storage metadata of the kind the first shard has (from
// its index.idx, else from its columns), and for product quantization the same code structure and
// codebook. A failed merge leaves no finished file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/index/index_store.h"
#include "torvo/index/vector/vector_index.pb.h"
#include "torvo/io/object_path.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::index {

Result<void> merge_shard_auxiliary_files(const std::shared_ptr<io::ObjectStore>& store,
                                         const std::vector<io::ObjectPath>& shard_auxiliary_files,
                                         const io::ObjectPath& target_dir);

// The number of a global buffer as schema metadata writes it: an optional "+", then decimal
// digits that fit 32 bits; nothing else (no sign "-", no blanks, not empty).
std::optional<uint32_t> parse_global_buffer_number(std::string_view text);

// A merge setting of the environment: an unsigned decimal with one optional "+", 0 counting as
// 1; `fallback` when unset, empty, malformed or beyond 64 bits.
uint64_t parse_merge_setting(const char* text, uint64_t fallback);

// Opens a data file of a merge through the merge's scheduler, with a cache of its own that
// keeps nothing: a merge reads each file's footer and a few buffers once.
Result<std::shared_ptr<const IndexFileReader>> open_data_file(io::ScanScheduler& scheduler,
                                                              const io::ObjectPath& path);
// The Ivf record in global buffer `number`; bytes that are not one are an IO error.
Result<pb::Ivf> read_ivf_record(const IndexFileReader& reader, uint32_t number);

}  // namespace torvo::index
