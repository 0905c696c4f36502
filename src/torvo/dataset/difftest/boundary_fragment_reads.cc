// The child's reads of the first fragment at positions, lengths and counts: range reads, takes of
// offsets, batch tasks under a batch size, and takes by row address; each answer is held against
// the fragment's own rows (see boundary_positions.cc).
#include <fmt/format.h>

#include "torvo/dataset/difftest/boundary_positions.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/take/fragment_take.h"
#include "torvo/dataset/take/take_rows.h"

namespace boundary {
namespace {

// The batches of a fragment's batch tasks, run in turn; a stream that does not end is cut off.
IdsResult drain(torvo::Result<std::unique_ptr<torvo::file::BatchTaskStream>> tasks) {
  if (!tasks) return torvo::fail(tasks.error());
  Ids out;
  for (int n = 0;; ++n) {
    if (n > 100000) {
      return torvo::fail(torvo::TorvoError::internal("batch tasks do not end"));
    }
    TRY_ASSIGN(auto task, (*tasks)->next_task());
    if (!task) return out;
    TRY_ASSIGN(auto batch, task->run());
    const Ids ids = ids_of(batch);
    out.insert(out.end(), ids.begin(), ids.end());
  }
}

}  // namespace

void fragment_ranges(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                     uint64_t v) {
  const uint32_t s = narrow(v);
  for (auto [start, end] : {std::pair{uint32_t{0}, v}, std::pair{s, v},
                            std::pair{s, uint64_t{s} + 1}, std::pair{s, f.physical}}) {
    auto got = torvo::take::read_range(*ds, f.fragment, ds->manifest().schema, {}, start, end);
    // Within the fragment the rows are owed; past it, or reversed, a refusal will do.
    expect_ids(fmt::format("fragment read range {}..{}", start, end), ids_of(got),
               f.between(start, std::min(end, f.physical)), start <= end && end <= f.physical);
  }
}

void fragment_takes(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                    uint64_t v) {
  const uint32_t s = narrow(v);
  for (const std::vector<uint32_t>& offsets : {std::vector<uint32_t>{s},
                                               std::vector<uint32_t>{0, s},
                                               std::vector<uint32_t>{s, 0}}) {
    const std::string op = fmt::format("fragment take offsets {}", fmt::join(offsets, ","));
    auto got =
        ids_of(torvo::take::take_offsets(*ds, f.fragment, ds->manifest().schema, {}, offsets));
    if (s >= f.physical) {
      // An offset past the stored rows names no row of the fragment.
      if (got) {
        std::cout << op << "\twrong\tanswered " << ids_text(*got) << " for an offset past "
                  << f.physical << " stored rows\n"
                  << std::flush;
      } else {
        report<Ids>(op, got, ids_text);
      }
      continue;
    }
    Ids want;
    for (uint32_t o : offsets) {
      if (auto it = f.live.find(o); it != f.live.end()) want.push_back(it->second);
    }
    expect_ids(op, got, want, true);
  }
}

void fragment_batch_tasks(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                          uint64_t v) {
  const uint32_t s = narrow(v);
  torvo::FileFragment fragment(ds, f.fragment, 0);
  auto reader = fragment.open(ds->manifest().schema, {});
  if (!reader) return report<Ids>("fragment batch tasks", torvo::fail(reader.error()), ids_text);
  const uint32_t physical = narrow(f.physical);
  const Ids live = f.between(0, f.physical);
  expect_ids(fmt::format("fragment full batch tasks of {}", s),
             drain(reader->full_batch_tasks(s)), live);
  expect_ids(fmt::format("fragment range batch tasks 0..{} of {}", physical, s),
             drain(reader->range_batch_tasks(0, physical, s, false)), live);
  expect_ids(fmt::format("fragment range batch tasks {}..{}", s, s),
             drain(reader->range_batch_tasks(s, s, 3, false)), Ids{}, s < f.physical);
  expect_ids(fmt::format("fragment range batch tasks 0..{} after deletions", s),
             drain(reader->range_batch_tasks(0, s, 3, true)), window(live, 0, s),
             s <= f.live.size());
}

// Takes by row address: the first fragment's first row with an offset of it (or, past 32 bits,
// a whole address), in order and out of it.
void take_address_pairs(const std::shared_ptr<const Dataset>& ds, const FirstFragment& f,
                        uint64_t v) {
  const uint64_t base = f.fragment.id << 32;
  const uint64_t address = v <= 0xFFFFFFFFull ? base | v : v;
  auto plan = torvo::take::ProjectionSpec::columns({{"id", "id"}}).into_plan(ds);
  if (!plan) return report<Ids>("take addresses", torvo::fail(plan.error()), ids_text);
  const auto projection = std::make_shared<const torvo::sql::ProjectionPlan>(*plan);
  const auto first = f.live.begin();
  for (const std::vector<uint64_t>& addrs : {std::vector<uint64_t>{base | first->first, address},
                                             std::vector<uint64_t>{address,
                                                                   base | first->first}}) {
    Ids want;
    bool all_there = true;
    for (uint64_t a : addrs) {
      // A deleted row is left out; an address of no stored row may be refused.
      const auto rows = f.stored_rows.find(a >> 32);
      all_there = all_there && rows != f.stored_rows.end() && (a & 0xFFFFFFFFull) < rows->second;
      if (auto it = f.by_address.find(a); it != f.by_address.end()) want.push_back(it->second);
    }
    expect_ids(fmt::format("take addresses {}", fmt::join(addrs, ",")),
               ids_of(torvo::take::take_rows(
                   torvo::take::TakeRequest::by_row_addrs(ds, addrs, projection))),
               want, all_there);
  }
}

}  // namespace boundary
