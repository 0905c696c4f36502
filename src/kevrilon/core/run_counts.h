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
#include "torvo/table/manifest.h"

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
  // What one fragment was known to hold, with what makes its rows what they are: its data files
  // and its deletion file.
  struct Known {
    std::vector<std::pair<std::string, std::optional<uint32_t>>> files;
    std::optional<torvo::table::DeletionFile> deleted;
    std::shared_ptr<const Counts> counts;
    uint64_t seen = 0;  // the last walk that found it
  };
  struct Table {
    // Each fragment known, by its id, checked against the fragment of that id before it is
    // used. Fragments gone from the last version counted are dropped, so this holds about one
    // version's fragments.
    std::unordered_map<uint64_t, Known> known;
    uint64_t walks = 0;
    // The last version's fragment list, kept alive so that the same list is told by its address,
    // and what each of its fragments holds: asked again of one version, nothing is walked.
    torvo::table::FragmentList last;
    std::vector<std::shared_ptr<const Counts>> last_counts;
  };
  // Whether `fragment` is the one `known` was learned from.
  static bool same_rows(const Known& known, const torvo::table::Fragment& fragment);
  static Known known_of(const torvo::table::Fragment& fragment,
                        std::shared_ptr<const Counts> counts);
  // Drops from `known` what walk `walk` did not find, and keeps `list` as the last version.
  static void remember(Table& known, const torvo::table::FragmentList& list,
                       const std::vector<std::shared_ptr<const Counts>>& counts, uint64_t walk);
  // Of the version's fragments, with their counts in `counts`, those holding rows of `run_id`.
  static std::vector<FragmentRows> holding(const std::vector<std::shared_ptr<const Counts>>& counts,
                                           const torvo::Dataset& dataset, std::string_view run_id);
  // Per fragment of the version, in its order, the live rows of each run id; nullopt when some
  // fragment is not known and `read_unknown` is false.
  StoreResult<std::optional<std::vector<std::shared_ptr<const Counts>>>> per_fragment(
      const std::string& table, const std::shared_ptr<const torvo::Dataset>& dataset,
      bool read_unknown);

  std::mutex mu_;
  std::unordered_map<std::string, Table> tables_;
};

}  // namespace kevrilon
