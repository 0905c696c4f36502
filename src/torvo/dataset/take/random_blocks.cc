/*
 * Turns a request for a random sample of one column into a stream of batches. scan_random_blocks()
 * derives the rows per block from the row width, random_block_ranges() wraps a BlockOrder in a
 * source that yields one row range per pull, and take_range_stream() reads those ranges. The
 * position in the order lives in the shared BlockOrder, so a source can be drained once, and a
 * copy of it carries on where the other stopped.
 */
#include "torvo/dataset/take/random_blocks.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <random>
#include <unordered_set>
#include <vector>

#include "platform/base/endian.h"
#include "torvo/core/schema_projection.h"
#include "torvo/core/settings.h"
#include "torvo/dataset/take/json_read.h"

namespace torvo::take {
namespace {

// Eight 32-bit draws, stored at offsets 0, 4, up to 28, fill the 32-byte seed.
Xoshiro256PlusPlus seeded_from_os() {
  std::random_device device;
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); i += 4) base::store_le<uint32_t>(seed.data() + i, device());
  return Xoshiro256PlusPlus(seed);
}

// Uniform over [0, bound] by rejection of the draws past the last whole multiple.
uint64_t uniform_up_to(Xoshiro256PlusPlus& rng, uint64_t bound) {
  // Here bound + 1 would wrap to 0 and the remainder below would divide by zero. Each draw is
  // already in range.
  if (bound == std::numeric_limits<uint64_t>::max()) return rng.next_u64();
  const uint64_t span = bound + 1;
  // If draws ran from 0 to 15 and span were 6, limit would be 15 - 3 = 12: draws 0 to 11 hit each
  // remainder twice, while 12 to 15 would favour 0 to 3 and are drawn again.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % span;
  while (true) {
    const uint64_t x = rng.next_u64();
    if (x < limit) return x % span;
  }
}

// The block ids of one sample, in the order they are read. Shared by the copies of the range
// source that holds it; only the stream's one consumer draws from it.
class BlockOrder {
 public:
  BlockOrder(uint64_t num_blocks, uint64_t rows_per_block, uint64_t num_rows,
             uint64_t sample_size_hint)
      : num_blocks_(num_blocks), rng_(seeded_from_os()) {
    // With no rows the test below holds for every hint, and num_blocks_ - 1 would wrap around in
    // the shuffle.
    if (num_blocks_ == 0) return;
    // hint x 5 >= rows, without the product that could overflow.
    if (sample_size_hint >= num_rows / 5 + (num_rows % 5 != 0)) {
      // The threshold is a fifth of the rows, rounded up: of 10 rows a hint of 2 shuffles and a
      // hint of 1 does not; of 11 rows it takes 3.
      order_.resize(num_blocks_);
      std::iota(order_.begin(), order_.end(), uint64_t{0});
      // A Fisher-Yates shuffle from the back: position i swaps with one of 0 to i, itself
      // included, which makes every permutation equally likely.
      for (uint64_t i = num_blocks_ - 1; i > 0; --i) {
        std::swap(order_[i], order_[uniform_up_to(rng_, i)]);
      }
      return;
    }
    // May be 0, as for a hint of 1 with 7 rows a block; the reservoir then stays empty and next()
    // draws every block.
    const uint64_t k = sample_size_hint / rows_per_block;
    order_.reserve(k);
    for (uint64_t i = 0; i < num_blocks_; ++i) {
      if (i < k) {
        order_.push_back(i);
        continue;
      }
      // Block i enters with probability k / (i + 1) and evicts a random slot, so in the end each
      // block is held with probability k / num_blocks_. The pass visits every block id but stores
      // only k of them.
      const uint64_t r = uniform_up_to(rng_, i);
      if (r < k) order_[r] = i;
    }
    // The reservoir's ids count as seen before the first tail draw, or next() would return them a
    // second time.
    seen_.insert(order_.begin(), order_.end());
    tail_ = true;
  }

  std::optional<uint64_t> next() {
    if (next_ < order_.size()) return order_[next_++];
    if (!tail_) return std::nullopt;
    // The size test ends the sample; without it the loop would spin forever once every id is
    // taken. Draws repeat more as the set fills: the last of 143 blocks takes about 143 draws on
    // average.
    while (seen_.size() < num_blocks_) {
      const uint64_t id = num_blocks_ == 1 ? 0 : uniform_up_to(rng_, num_blocks_ - 1);
      if (seen_.insert(id).second) return id;
    }
    return std::nullopt;
  }

 private:
  uint64_t num_blocks_;
  Xoshiro256PlusPlus rng_;
  std::vector<uint64_t> order_;  // the whole permutation, or the reservoir of a small sample
  size_t next_ = 0;
  bool tail_ = false;
  std::unordered_set<uint64_t> seen_;
};

}  // namespace

RangeSource random_block_ranges(uint64_t rows_per_block, uint64_t num_rows,
                                uint64_t sample_size_hint) {
  // Rounded up without a sum that could overflow: 10 rows in blocks of 3 make 4 blocks, the last
  // being [9, 10).
  const uint64_t num_blocks = num_rows / rows_per_block + (num_rows % rows_per_block != 0);
  auto order = std::make_shared<BlockOrder>(num_blocks, rows_per_block, num_rows, sample_size_hint);
  return [order, rows_per_block, num_rows]() -> std::optional<Result<RowRange>> {
    const std::optional<uint64_t> id = order->next();
    if (!id) return std::nullopt;
    const uint64_t start = *id * rows_per_block;
    return Result<RowRange>(RowRange{start, std::min(start + rows_per_block, num_rows)});
  };
}

Result<query::exec::SendableRecordBatchStream> scan_random_blocks(
    std::shared_ptr<const Dataset> dataset, const std::string& column, uint64_t sample_size_hint,
    uint64_t num_rows, uint64_t row_byte_width) {
  if (row_byte_width == 0) {
    return fail(TorvoError::index("Random blocks of column " + column +
                                  " need a row byte width of at least 1"));
  }
  // A row wider than a block gives 0 here. Raising it to 1 keeps the division in
  // random_block_ranges() valid.
  const uint64_t rows_per_block =
      std::max<uint64_t>(dataset->store()->block_size / row_byte_width, 1);
  auto ranges = random_block_ranges(rows_per_block, num_rows, sample_size_hint);
  const std::vector<std::string> names{column};
  TRY_ASSIGN(Schema projected, project_by_names(dataset->manifest().schema, names));
  // Read before the next statement, which moves `dataset` away.
  TRY_ASSIGN(uint64_t parallelism, dataset->store()->io_parallelism());
  TRY_ASSIGN(auto stream, take_range_stream(std::move(dataset), std::move(ranges),
                                            std::make_shared<const Schema>(std::move(projected)),
                                            static_cast<size_t>(parallelism)));
  return json_stream_converter(std::move(stream));
}

}  // namespace torvo::take
