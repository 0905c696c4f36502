// What the child's reads at positions, lengths and counts share (boundary_positions.cc,
// boundary_fragment_reads.cc, boundary_search.cc): the ids of the rows a read answers, and the
// checks that print a "wrong" line for an answer other than the right one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "torvo/dataset/difftest/boundary.h"

namespace boundary {

using Ids = std::vector<int64_t>;
using IdsResult = torvo::Result<Ids>;

Ids ids_of(const arrow::RecordBatch& batch);
IdsResult ids_of(const torvo::Result<arrow::RecordBatch>& batch);
std::string ids_text(const Ids& ids);
// An answer must be `want`; with `must_answer`, an error is wrong too; an error that is only the
// allocation of what was asked for failing is wrong always.
void expect_ids(const std::string& op, const IdsResult& got, const Ids& want,
                bool must_answer = false);
// An answer must hold `want` rows; `at_most`: no more than `want`, and at least one.
void expect_count(const std::string& op, const torvo::Result<arrow::RecordBatch>& got,
                  uint64_t want, bool at_most = false);
// The ids of [from, from + count) of `all`, the count saturating at its end.
Ids window(const Ids& all, uint64_t from, uint64_t count);
// A 64-bit value as a 32-bit argument: saturated.
uint32_t narrow(uint64_t v);

// The first fragment: its stored rows, and the id of each live one by its offset; and the id of
// every live row of the table by its address, and each fragment's stored rows.
struct FirstFragment {
  torvo::table::Fragment fragment;
  uint64_t physical = 0;
  std::map<uint64_t, int64_t> live;
  std::map<uint64_t, int64_t> by_address;
  std::map<uint64_t, uint64_t> stored_rows;

  // The live rows' ids of [start, end), in order.
  Ids between(uint64_t start, uint64_t end) const {
    Ids out;
    for (auto it = live.lower_bound(start); it != live.end() && it->first < end; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
};

std::optional<FirstFragment> first_fragment(const Dataset& ds);

// The fragment reads (boundary_fragment_reads.cc).
void fragment_ranges(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f, uint64_t v);
void fragment_takes(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f, uint64_t v);
void fragment_batch_tasks(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                          uint64_t v);
void take_address_pairs(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                        uint64_t v);
// The searches (boundary_search.cc).
void search_windows(const std::shared_ptr<const Dataset>& ds, uint64_t rows, uint64_t v);
void full_text_limits(const std::shared_ptr<const Dataset>& ds, uint64_t v);

}  // namespace boundary
