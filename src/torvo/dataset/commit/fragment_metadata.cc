/*
 * Completes copies of a dataset's fragment records and swaps the finished list into a manifest.
 * Backfilling first looks for a record that lacks something, then runs one async task per fragment
 * within a bounded window, the tasks sharing one const copy of the dataset. The manifest is
 * assigned only after the whole list has been filled, so a failure leaves it as it was.
 */
#include "torvo/dataset/commit/fragment_metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>

#include "torvo/dataset/fragment_reader.h"
#include "torvo/table/naming.h"
#include "torvo/table/records.h"

namespace torvo {

namespace {

bool is_complete(const table::Fragment& f) {
  if (!f.physical_rows) return false;
  uint64_t deleted = 0;
  if (f.deletion_file) {
    if (!f.deletion_file->num_deleted_rows) return false;
    deleted = *f.deletion_file->num_deleted_rows;
  }
  // A fragment with 10 physical and 10 deleted rows is reported incomplete although both counts
  // are recorded, so the early return in backfilling cannot skip its pruning.
  if (*f.physical_rows <= deleted) return false;
  return std::ranges::all_of(f.files, [](const table::DataFile& d) { return d.file_size() != 0; });
}

Result<table::Fragment> fill_one(const std::shared_ptr<const Dataset>& dataset,
                                 const table::Fragment& in, bool recompute) {
  table::Fragment out = in;
  if (recompute || !in.physical_rows) {
    // On recompute the recorded count is cleared from this copy, so the reader has no old value to
    // answer with.
    table::Fragment probe = in;
    if (recompute) probe.physical_rows.reset();
    TRY_ASSIGN(out.physical_rows, FileFragment(dataset, std::move(probe), 0).physical_rows());
  }
  if (in.deletion_file && (recompute || !in.deletion_file->num_deleted_rows)) {
    TRY_ASSIGN(auto deletions, dataset->deletion_vector(in));
    out.deletion_file->num_deleted_rows = deletions->len();
  }
  const io::ObjectPath data_dir = dataset->base().child(table::kDataDir);
  for (auto& file : out.files) {
    if (file.file_size() != 0) continue;
    TRY_ASSIGN(uint64_t size, dataset->store()->size(data_dir.child(file.path)));
    // Zero already means "not recorded" in the test above, so a real size of zero could not be
    // told from a missing one.
    if (size == 0) return fail(TorvoError::internal(fmt::format("File {} has size 0", file.path)));
    // A fresh cell: the input record's copies keep what they had.
    file.file_size_bytes = std::make_shared<io::CachedFileSize>(size);
  }
  return out;
}

}  // namespace

Result<std::vector<table::Fragment>> fill_fragment_metadata(const Dataset& dataset,
                                                            const std::vector<table::Fragment>& in,
                                                            bool recompute) {
  std::vector<table::Fragment> out;
  out.reserve(in.size());
  if (in.empty()) return out;
  // Tasks capture this by reference; declared before `running`, it outlives their futures.
  auto shared = std::make_shared<const Dataset>(dataset);
  TRY_ASSIGN(uint64_t width, dataset.store()->io_parallelism());
  // A width of 0 would start no task, and `running[taken]` would be out of range.
  width = std::max<uint64_t>(width, 1);
  // Up to `width` fragments in flight; results taken strictly in list order.
  std::vector<std::future<Result<table::Fragment>>> running;
  size_t next = 0;
  auto start = [&] {
    const table::Fragment& f = in[next++];
    running.push_back(std::async(
        std::launch::async, [&shared, &f, recompute] { return fill_one(shared, f, recompute); }));
  };
  // `running.size() - taken` counts results not yet taken. With width 2, fragments 0 and 1 start;
  // once 0 is taken the difference is 1, so fragment 2 starts.
  for (size_t taken = 0; taken < in.size(); ++taken) {
    while (next < in.size() && running.size() - taken < width) start();
    auto result = running[taken].get();
    if (!result) {
      // Tasks already started still refer to `in` and `shared`; their results are dropped, errors
      // included.
      for (size_t i = taken + 1; i < running.size(); ++i) running[i].wait();
      return fail(std::move(result).error());
    }
    out.push_back(std::move(*result));
  }
  return out;
}

Result<void> backfill_fragment_metadata(const Dataset& dataset, table::Manifest& manifest,
                                        bool recompute, bool prune_empty) {
  if (!recompute && std::ranges::all_of(*manifest.fragments, is_complete)) return {};
  TRY_ASSIGN(auto filled, fill_fragment_metadata(dataset, *manifest.fragments, recompute));
  if (prune_empty) {
    std::erase_if(filled, [](const table::Fragment& f) {
      uint64_t deleted = f.deletion_file ? f.deletion_file->num_deleted_rows.value_or(0) : 0;
      return f.physical_rows.value_or(0) <= deleted;
    });
  }
  manifest.fragments = std::make_shared<const std::vector<table::Fragment>>(std::move(filled));
  // Offsets follow from the row counts and the list order, so new counts or pruned fragments make
  // the old ones stale.
  manifest.fragment_offsets = table::fragment_offsets(*manifest.fragments);
  return {};
}

}  // namespace torvo
