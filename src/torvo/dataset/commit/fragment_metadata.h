// Filling in what older writers left out of fragment records before a new manifest is written:
// physical row counts, deleted-row counts and data-file sizes.
//
//   TRY(backfill_fragment_metadata(dataset, manifest, /*recompute=*/false, /*prune=*/false));
#pragma once

#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/table/fragment.h"
#include "torvo/table/manifest.h"

namespace torvo {

// The fragments with every count and size recorded, in input order; the first failure in list
// order wins. `recompute` distrusts recorded row and deletion counts. Nothing is written.
Result<std::vector<table::Fragment>> fill_fragment_metadata(const Dataset& dataset,
                                                            const std::vector<table::Fragment>& in,
                                                            bool recompute);

// Completes the manifest's fragment list unless every fragment already records its counts and
// sizes and has live rows. `prune_empty` then drops fragments without live rows.
Result<void> backfill_fragment_metadata(const Dataset& dataset, table::Manifest& manifest,
                                        bool recompute, bool prune_empty);

}  // namespace torvo
