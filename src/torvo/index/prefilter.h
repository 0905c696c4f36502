// Which rows a row-returning index search may return: rows not deleted and, with a filter, rows
// that pass it. The dataset supplies the real one; NoPrefilter lets every row through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/row_addr_mask.h"

namespace torvo::index {

class IndexPrefilter {
 public:
  virtual ~IndexPrefilter() = default;
  // Loads what the prefilter needs; call once before mask() or selected_positions().
  virtual Result<void> wait_for_ready() = 0;
  virtual bool filters_nothing() const = 0;
  virtual std::shared_ptr<const RowAddrMask> mask() const = 0;
  // Ascending positions of the `row_ids` that pass.
  virtual std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const;
};

class NoPrefilter final : public IndexPrefilter {
 public:
  Result<void> wait_for_ready() override { return {}; }
  bool filters_nothing() const override { return true; }
  std::shared_ptr<const RowAddrMask> mask() const override {
    return std::make_shared<const RowAddrMask>(RowAddrMask::block_list({}));
  }
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const override;
};

}  // namespace torvo::index
