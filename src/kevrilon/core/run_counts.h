// How many live rows of each run id every fragment of a store table holds, learned once per
// fragment. A fragment's data files never change once written, and a delete gives it a new
// deletion file, so what one fragment holds is known for as long as the fragment is the same:
// counting a run's rows in a later version reads only the fragments added since, and a scan for
// one run can leave out every fragment that holds none of it without opening their files.
//
//   RunCounts counts;
//   TRY_ASSIGN(uint64_t n, counts.count("spectra", dataset, run_id));  // reads new fragments only
//   TRY_ASSIGN(auto held, counts.fragments_holding("spectra", dataset, run_id));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevrilon/records/store_error.h"
#include "torvo/table/fragment.h"

namespace torvo {
class Dataset;
}  // namespace torvo

namespace kevrilon {

class RunCounts {
 public:
  // Live rows of `dataset`'s version whose run_id is `run_id` (what a filtered count of
  // "run_id = '<run_id>'" gives).
  StoreResult<uint64_t> count(const std::string& table,
                              const std::shared_ptr<const torvo::Dataset>& dataset,
                              std::string_view run_id);
  // The fragments of `dataset`'s version holding at least one live row of `run_id`, in the
  // version's order. With `read_unknown` false nothing is read: nullopt when some fragment is
  // not known yet.
  StoreResult<std::optional<std::vector<torvo::table::Fragment>>> fragments_holding(
      const std::string& table, const std::shared_ptr<const torvo::Dataset>& dataset,
      std::string_view run_id, bool read_unknown = true);
  // The same fragments, each with its live rows of `run_id`.
  using FragmentRows = std::pair<torvo::table::Fragment, uint64_t>;
  StoreResult<std::vector<FragmentRows>> rows_per_fragment(
      const std::string& table, const std::shared_ptr<const torvo::Dataset>& dataset,
      std::string_view run_id);

 private:

  using Counts = std::unordered_map<std::string, uint64_t>;
  // Of the version's fragments, with their counts in `counts`, those holding rows of `run_id`.
  static std::vector<FragmentRows> holding(const std::vector<std::shared_ptr<const Counts>>& counts,
                                           const torvo::Dataset& dataset, std::string_view run_id);
  // Per fragment of the version, in its order, the live rows of each run id; nullopt when some
  // fragment is not known and `read_unknown` is false.
  StoreResult<std::optional<std::vector<std::shared_ptr<const Counts>>>> per_fragment(
      const std::string& table, const std::shared_ptr<const torvo::Dataset>& dataset,
      bool read_unknown);

  std::mutex mu_;
  // Per table, each fragment known, by its files and deletion file. Fragments gone from the last
  // version counted are dropped, so this holds about one version's fragments per table.
  std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<const Counts>>>
      tables_;
};

}  // namespace kevrilon
