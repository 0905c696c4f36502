// Block builders: concatenate ranges of values of several blocks of one kind into a new block.
//
//   DataBlockBuilder b(size_estimate);             kind chosen from the first block appended
//   TRY(b.append(block, start, end));              values [start, end) of `block`
//   TRY_ASSIGN(DataBlock out, std::move(b).finish());
//   make_builder(block, estimate) -> the kind builder for the block's kind
// Finished blocks carry a new, empty statistics record. Variable-width results have offsets that
// start at 0. Broken preconditions (a block of another kind or width, a range past the end, a
// bitmap too short) are Internal errors, never out-of-bounds reads. One thread per builder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "torvo/core/error.h"
#include "torvo/encoding/data_block.h"

namespace torvo::encoding {

class BlockKindBuilder {
 public:
  virtual ~BlockKindBuilder() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<void> append(const DataBlock& block, uint64_t start, uint64_t end) = 0;
  virtual Result<DataBlock> finish() = 0;
};

// Internal error for empty, constant, opaque and dictionary blocks, variable-width blocks with
// offsets other than 32/64 bits and fixed-width blocks whose width is neither 1 nor a multiple
// of 8.
Result<std::unique_ptr<BlockKindBuilder>> make_builder(const DataBlock& block,
                                                       uint64_t estimated_size_bytes);

class DataBlockBuilder {
 public:
  explicit DataBlockBuilder(uint64_t estimated_size_bytes) : size_estimate_(estimated_size_bytes) {}

  Result<void> append(const DataBlock& block, uint64_t start, uint64_t end);
  // Internal "DataBlockBuilder didn't see any data" when nothing was appended.
  Result<DataBlock> finish() &&;

 private:
  uint64_t size_estimate_;
  std::unique_ptr<BlockKindBuilder> kind_builder_;
};

}  // namespace torvo::encoding
