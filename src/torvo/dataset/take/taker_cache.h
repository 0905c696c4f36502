// Opened fragment takers kept across the takes of one table version, so that a take of a few
// rows does not open the fragment's data files, read its deletions and build its readers again
// on every query.
//
//   TRY_ASSIGN(auto taker, cached_fragment_taker(*dataset, *fragment, projection, columns,
//                                                config));
//   TRY_ASSIGN(auto rows, taker->take_offsets(offsets));
//
// An entry belongs to the manifest object of the handle that opened it (one immutable version,
// shared by every handle of that version loaded through the same session) and serves only
// handles standing on that very manifest, over the same object store, reader options and
// projection. A commit, a checkout or a reopened table stands on another manifest, so nothing a
// taker read (deletions, row ids, files) is ever served to another version. Entries whose
// manifest is gone are dropped; at most kMaxCachedTakers are kept, the least recently used
// leaving first (each holds its data files open).
#pragma once

#include <cstddef>
#include <memory>

#include "torvo/core/error.h"
#include "torvo/core/schema.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/open_data_file.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/table/fragment.h"

namespace torvo::take {

inline constexpr size_t kMaxCachedTakers = 256;

// The taker of `fragment` (one of `dataset`'s own fragments) for `projection` and `columns`:
// the kept one, else a new one opened with `config` and kept.
Result<std::shared_ptr<const FragmentTaker>> cached_fragment_taker(
    const Dataset& dataset, const table::Fragment& fragment, const Schema& projection,
    TakeColumns columns, const FragmentReadConfig& config);

}  // namespace torvo::take
