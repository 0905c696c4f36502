/*
 * Concatenates ranges of values from data blocks of one kind by copying them into growing buffers.
 * DataBlockBuilder picks a kind builder from the first block through make_builder, then hands it
 * each range. Nullable, list and struct builders hold builders for their nested blocks and pass
 * the range down, scaled by the dimension for lists, so the tree of builders mirrors the nesting
 * of the first block. Builders that copy bits or bytes check a range against the count the block
 * claims and again against the real buffer size. Calls to append come first, then one finish,
 * which gives the buffers to the new block.
 */
#include "torvo/encoding/data_block_builder.h"

#include <fmt/format.h>

#include <limits>

#include "platform/arrow/bit_util.h"

namespace torvo::encoding {
namespace {

TorvoError kind_mismatch(std::string_view builder, const DataBlock& block) {
  return TorvoError::internal(
      fmt::format("{} cannot append a {} block", builder, to_string(block.kind())));
}

// Ranges are half open, so 3..3 of 3 values passes as empty while 2..1 and 2..4 fail. Only
// comparisons are used: a subtraction on these unsigned values could wrap and let a backwards
// range through.
Result<void> check_range(uint64_t start, uint64_t end, uint64_t limit, std::string_view what) {
  if (start > end || end > limit) {
    return fail(TorvoError::internal(
        fmt::format("range {}..{} is out of bounds of {} {}", start, end, limit, what)));
  }
  return {};
}

// Reserves whole multiples of 64 bytes, as the bit buffers of the block builders do. An estimate
// is a guess: past 256 MiB the buffer grows as blocks arrive, so a wild one (2^63) cannot abort
// the process on a reservation no block needs.
int64_t reserve_bytes(uint64_t bytes) {
  // Capping before the cast also keeps the value far below the int64_t limit, so neither the cast
  // nor the rounding can overflow. An estimate of 1000 becomes 1024, and 2^63 becomes 2^28.
  const uint64_t capped = std::min<uint64_t>(bytes, uint64_t{1} << 28);
  return arrow::bit_util::round_up_to_multiple_of_64(static_cast<int64_t>(capped));
}

class AllNullDataBlockBuilder final : public BlockKindBuilder {
 public:
  std::string debug_string() const override {
    return fmt::format("AllNullDataBlockBuilder {{ num_values: {} }}", num_values_);
  }
  Result<void> append(const DataBlock&, uint64_t start, uint64_t end) override {
    // The count is unsigned: a range 5..3 would add 2^64 - 2 rather than take 2 away.
    if (start > end) return fail(TorvoError::internal("empty range appended backwards"));
    num_values_ += end - start;
    return {};
  }
  Result<DataBlock> finish() override { return DataBlock(AllNullDataBlock{num_values_}); }

 private:
  uint64_t num_values_ = 0;
};

// Packs bit ranges one after another from bit 0, whatever bit each range starts at in its source.
// It knows only the byte size of a source, so callers must check the value count themselves.
class BitBuffer {
 public:
  explicit BitBuffer(uint64_t reserve_bytes_count) {
    bits_.reserve(reserve_bytes(reserve_bytes_count) * 8);
  }
  Result<void> append(const TorvoBuffer& source, uint64_t start, uint64_t end) {
    TRY(check_range(start, end, source.size() * 8, "bits"));
    if (end > start) {
      bits_.append_bits(source.data(), static_cast<int64_t>(start),
                        static_cast<int64_t>(end - start));
    }
    return {};
  }
  uint64_t length() const { return static_cast<uint64_t>(bits_.length()); }
  TorvoBuffer finish() { return TorvoBuffer::from_arrow_buffer(bits_.finish()); }
  std::string debug_string() const { return fmt::format("{} bits", bits_.length()); }

 private:
  arrow::BooleanBufferBuilder bits_;
};

class NullableDataBlockBuilder final : public BlockKindBuilder {
 public:
  NullableDataBlockBuilder(std::unique_ptr<BlockKindBuilder> inner, uint64_t validity_bytes)
      : inner_(std::move(inner)), validity_(validity_bytes) {}
  std::string debug_string() const override {
    return fmt::format("NullableDataBlockBuilder {{ inner: {}, validity: {} }}",
                       inner_->debug_string(), validity_.debug_string());
  }
  Result<void> append(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto* b = block.as_nullable();
    if (!b || !b->data) return fail(kind_mismatch("NullableDataBlockBuilder", block));
    // The bitmap alone is too loose a limit, since it is made of whole bytes: 10 values come with
    // 16 bits, and a range 8..12 would pass the bit check while naming two values that do not
    // exist.
    TRY(check_range(start, end, b->data->num_values(), "values"));
    TRY(validity_.append(b->nulls, start, end));
    return inner_->append(*b->data, start, end);
  }
  Result<DataBlock> finish() override {
    TRY_ASSIGN(DataBlock inner, inner_->finish());
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(inner)),
                                       validity_.finish(), BlockInfo()});
  }

 private:
  std::unique_ptr<BlockKindBuilder> inner_;
  BitBuffer validity_;
};

class BitmapDataBlockBuilder final : public BlockKindBuilder {
 public:
  explicit BitmapDataBlockBuilder(uint64_t estimate) : values_(estimate) {}
  std::string debug_string() const override {
    return fmt::format("BitmapDataBlockBuilder {{ values: {} }}", values_.debug_string());
  }
  Result<void> append(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto* b = block.as_fixed_width();
    if (!b) return fail(kind_mismatch("BitmapDataBlockBuilder", block));
    TRY(check_range(start, end, b->num_values, "values"));
    return values_.append(b->data, start, end);
  }
  Result<DataBlock> finish() override {
    // Read before the bits are handed over: braced initialisers run left to right, so a length
    // asked for inside the braces would come after finish().
    const uint64_t n = values_.length();
    return DataBlock(FixedWidthDataBlock{values_.finish(), 1, n, BlockInfo()});
  }

 private:
  BitBuffer values_;
};

class FixedWidthDataBlockBuilder final : public BlockKindBuilder {
 public:
  FixedWidthDataBlockBuilder(uint64_t bits_per_value, uint64_t estimate)
      : bits_per_value_(bits_per_value),
        bytes_per_value_(bits_per_value / 8),
        values_(reserve_bytes(estimate)) {}
  std::string debug_string() const override {
    return fmt::format(
        "FixedWidthDataBlockBuilder {{ bits_per_value: {}, bytes_per_value: {}, values: {} bytes "
        "}}",
        bits_per_value_, bytes_per_value_, values_.size());
  }
  Result<void> append(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto* b = block.as_fixed_width();
    if (!b) return fail(kind_mismatch("FixedWidthDataBlockBuilder", block));
    if (b->bits_per_value != bits_per_value_) {
      return fail(TorvoError::internal(
          fmt::format("FixedWidthDataBlockBuilder of {} bits given a block of {} bits",
                      bits_per_value_, b->bits_per_value)));
    }
    TRY(check_range(start, end, b->num_values, "values"));
    // The byte positions are multiplied with a check: a block claiming more values than its
    // bytes hold would otherwise wrap a position past 2^64 back inside them.
    uint64_t first_byte = 0, end_byte = 0;
    if (__builtin_mul_overflow(start, bytes_per_value_, &first_byte) ||
        __builtin_mul_overflow(end, bytes_per_value_, &end_byte)) {
      return fail(TorvoError::invalid_input(fmt::format(
          "values {}..{} of {} bytes each pass the largest byte position", start, end,
          bytes_per_value_)));
    }
    // The count is only what the block claims. With 3 bytes and 4 claimed values of 32 bits, the
    // range 0..1 passes the count check and is stopped here, as it needs bytes 0..4.
    TRY(check_range(first_byte, end_byte, b->data.size(), "bytes"));
    values_.append(b->data.data() + start * bytes_per_value_,
                   static_cast<int64_t>((end - start) * bytes_per_value_));
    return {};
  }
  Result<DataBlock> finish() override {
    // make_builder lets a width of 0 through, as 0 is a multiple of 8. The count below comes from
    // dividing by the width, which would then be a division by zero, and an empty buffer says
    // nothing about how many values were appended.
    if (bytes_per_value_ == 0) {
      return fail(TorvoError::internal("cannot concatenate fixed-width blocks of 0 bits"));
    }
    const uint64_t n = static_cast<uint64_t>(values_.size()) / bytes_per_value_;
    return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_mutable(std::move(values_)),
                                         bits_per_value_, n, BlockInfo()});
  }

 private:
  uint64_t bits_per_value_;
  uint64_t bytes_per_value_;
  arrow::MutableBuffer values_;
};

class FixedSizeListBlockBuilder final : public BlockKindBuilder {
 public:
  FixedSizeListBlockBuilder(std::unique_ptr<BlockKindBuilder> inner, uint64_t dimension)
      : inner_(std::move(inner)), dimension_(dimension) {}
  std::string debug_string() const override {
    return fmt::format("FixedSizeListBlockBuilder {{ inner: {}, dimension: {} }}",
                       inner_->debug_string(), dimension_);
  }
  Result<void> append(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto* b = block.as_fixed_size_list();
    if (!b || !b->child) return fail(kind_mismatch("FixedSizeListBlockBuilder", block));
    // Items cut at the builder's own dimension from a block of another would shift every list
    // after the first: refused as the caller's fault, not read.
    if (b->dimension != dimension_) {
      return fail(TorvoError::internal(
          fmt::format("FixedSizeListBlockBuilder of dimension {} given a block of dimension {}",
                      dimension_, b->dimension)));
    }
    TRY(check_range(start, end, block.num_values(), "lists"));
    // Lists become items: with dimension 2, the range 1..2 is items 2..4 of the child.
    return inner_->append(*b->child, start * dimension_, end * dimension_);
  }
  Result<DataBlock> finish() override {
    TRY_ASSIGN(DataBlock child, inner_->finish());
    return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), dimension_});
  }

 private:
  std::unique_ptr<BlockKindBuilder> inner_;
  uint64_t dimension_;
};

// Joins values by copying their bytes and writing the offsets afresh from 0. O is the signed
// offset type, int32_t or int64_t as make_builder picks it. Between successful calls there is one
// offset more than there are values, and the last offset equals the number of bytes held.
template <class O>
class VariableWidthDataBlockBuilder final : public BlockKindBuilder {
 public:
  explicit VariableWidthDataBlockBuilder(uint64_t estimate) : bytes_(reserve_bytes(estimate)) {
    // The leading 0 is the start of the first value; append reads it through back(), and finish()
    // subtracts it from the count, so it must be there before either runs.
    offsets_.append(O{0});
  }
  std::string debug_string() const override {
    return fmt::format("VariableWidthDataBlockBuilder {{ offsets: {} x {} bits, bytes: {} }}",
                       offsets_.length(), sizeof(O) * 8, bytes_.size());
  }
  Result<void> append(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto* b = block.as_variable_width();
    if (!b) return fail(kind_mismatch("VariableWidthDataBlockBuilder", block));
    if (b->bits_per_offset != sizeof(O) * 8) {
      return fail(TorvoError::internal(fmt::format(
          "VariableWidthDataBlockBuilder of {}-bit offsets given a block of {}-bit offsets",
          sizeof(O) * 8, b->bits_per_offset)));
    }
    TRY(check_range(start, end, b->num_values, "values"));
    TRY_ASSIGN(const TypedBuffer<O>* offsets, view_of(b->offsets));
    // n values need n + 1 offsets, so 4 offsets allow ranges up to 3. With no offsets at all the
    // limit is 0, not a wrapped 2^64 - 1, and only the empty range passes.
    TRY(check_range(start, end, offsets->size() == 0 ? 0 : offsets->size() - 1, "offsets"));
    // An empty range must leave before the reads below: with an empty offsets buffer even o[start]
    // is out of bounds.
    if (start == end) return {};
    const O* o = offsets->data();
    const uint64_t s = static_cast<uint64_t>(o[start]);
    const uint64_t e = static_cast<uint64_t>(o[end]);
    TRY(check_range(s, e, b->data.size(), "data bytes"));
    bytes_.append(b->data.data() + s, static_cast<int64_t>(e - s));
    // Offsets continue from the last one written, so source offsets 5, 8, 8, 12 become 3, 3, 7
    // after a leading 0.
    uint64_t p = static_cast<uint64_t>(offsets_.back());
    for (uint64_t i = start; i < end; ++i) {
      // Only the two end offsets were checked above. Offsets 0, 3, 1 over 3 bytes span 0..1 and
      // get this far; the step from 3 down to 1 is refused here. Since the first offset is not
      // negative and none may decrease, the subtraction below cannot overflow.
      if (o[i + 1] < o[i]) {
        return fail(TorvoError::internal("variable-width block has decreasing offsets"));
      }
      p += static_cast<uint64_t>(o[i + 1] - o[i]);
      // The sum is kept in 64 bits and compared before it is narrowed: for 32-bit offsets
      // 2147483647 is the last end that fits, and one byte more would turn negative in the cast.
      if (p > static_cast<uint64_t>(std::numeric_limits<std::make_signed_t<O>>::max())) {
        return fail(TorvoError::internal(
            fmt::format("concatenated values exceed the range of {}-bit offsets", sizeof(O) * 8)));
      }
      offsets_.append(static_cast<O>(p));
    }
    return {};
  }
  Result<DataBlock> finish() override {
    const uint64_t n = static_cast<uint64_t>(offsets_.length()) - 1;
    return DataBlock(VariableWidthBlock{TorvoBuffer::from_mutable(std::move(bytes_)),
                                        TorvoBuffer::from_arrow_buffer(offsets_.finish()),
                                        static_cast<uint8_t>(sizeof(O) * 8), n, BlockInfo()});
  }

 private:
  // Aligned offsets are read in place; misaligned ones are copied once per source buffer, not
  // once per append (dictionary expansion appends one value at a time).
  Result<const TypedBuffer<O>*> view_of(const TorvoBuffer& offsets) {
    // Address and size identify the source, so repeated appends from one block skip the
    // conversion. The key is written only after the conversion succeeded, so a failed one is not
    // taken for a cached view.
    if (cached_source_ != offsets.data() || cached_size_ != offsets.size()) {
      TRY_ASSIGN(cached_view_, offsets.view_as_typed<O>());
      cached_source_ = offsets.data();
      cached_size_ = offsets.size();
      cached_owner_ = offsets;  // keeps the cached address from being reused by another buffer
    }
    return &cached_view_;
  }

  arrow::TypedBufferBuilder<O> offsets_;
  arrow::MutableBuffer bytes_;
  const uint8_t* cached_source_ = nullptr;
  uint64_t cached_size_ = 0;
  TorvoBuffer cached_owner_;
  TypedBuffer<O> cached_view_;
};

class StructDataBlockBuilder final : public BlockKindBuilder {
 public:
  explicit StructDataBlockBuilder(std::vector<std::unique_ptr<BlockKindBuilder>> children)
      : children_(std::move(children)) {}
  std::string debug_string() const override {
    std::vector<std::string> parts;
    for (const auto& c : children_) parts.push_back(c->debug_string());
    return fmt::format("StructDataBlockBuilder {{ children: [{}] }}", fmt::join(parts, ", "));
  }
  Result<void> append(const DataBlock& block, uint64_t start, uint64_t end) override {
    const auto* b = block.as_struct();
    if (!b) return fail(kind_mismatch("StructDataBlockBuilder", block));
    if (b->children.size() < children_.size()) {
      return fail(TorvoError::internal(
          fmt::format("StructDataBlockBuilder of {} children given a block of {} children",
                      children_.size(), b->children.size())));
    }
    for (size_t i = 0; i < children_.size(); ++i) {
      TRY(children_[i]->append(b->children[i], start, end));
    }
    return {};
  }
  Result<DataBlock> finish() override {
    StructDataBlock out;
    for (auto& c : children_) {
      TRY_ASSIGN(DataBlock child, c->finish());
      out.children.push_back(std::move(child));
    }
    return DataBlock(std::move(out));
  }

 private:
  std::vector<std::unique_ptr<BlockKindBuilder>> children_;
};

TorvoError not_buildable(const DataBlock& block) {
  return TorvoError::internal("not yet implemented: make_builder for " + block.debug_string());
}

}  // namespace

Result<std::unique_ptr<BlockKindBuilder>> make_builder(const DataBlock& block,
                                                       uint64_t estimated_size_bytes) {
  const uint64_t e = estimated_size_bytes;
  switch (block.kind()) {
    case DataBlockKind::kAllNull:
      return std::make_unique<AllNullDataBlockBuilder>();
    case DataBlockKind::kNullable: {
      const auto* b = block.as_nullable();
      if (!b->data) return fail(TorvoError::internal("nullable block without values"));
      // The estimate is split, not counted twice: 1000 gives 62 bytes to validity and 938 to the
      // values.
      TRY_ASSIGN(auto inner, make_builder(*b->data, e - e / 16));
      return std::make_unique<NullableDataBlockBuilder>(std::move(inner), e / 16);
    }
    case DataBlockKind::kFixedWidth: {
      const uint64_t bits = block.as_fixed_width()->bits_per_value;
      if (bits == 1) return std::make_unique<BitmapDataBlockBuilder>(e);
      if (bits % 8 != 0) return fail(not_buildable(block));
      return std::make_unique<FixedWidthDataBlockBuilder>(bits, e);
    }
    case DataBlockKind::kFixedSizeList: {
      const auto* b = block.as_fixed_size_list();
      if (!b->child) return fail(TorvoError::internal("fixed-size-list block without items"));
      TRY_ASSIGN(auto inner, make_builder(*b->child, e));
      return std::make_unique<FixedSizeListBlockBuilder>(std::move(inner), b->dimension);
    }
    case DataBlockKind::kVariableWidth: {
      const uint8_t bits = block.as_variable_width()->bits_per_offset;
      if (bits == 32) return std::make_unique<VariableWidthDataBlockBuilder<int32_t>>(e);
      if (bits == 64) return std::make_unique<VariableWidthDataBlockBuilder<int64_t>>(e);
      return fail(TorvoError::internal("not yet implemented"));
    }
    case DataBlockKind::kStruct: {
      const auto& children = block.as_struct()->children;
      std::vector<std::unique_ptr<BlockKindBuilder>> builders;
      builders.reserve(children.size());
      for (const auto& child : children) {
        // An even share, rounded down: 1000 over 3 children is 333 each. A struct without children
        // never reaches the division.
        TRY_ASSIGN(auto b, make_builder(child, e / children.size()));
        builders.push_back(std::move(b));
      }
      return std::make_unique<StructDataBlockBuilder>(std::move(builders));
    }
    // Named one by one instead of through a default, so a compiler that warns about unhandled
    // enumerators can point here when a kind is added.
    case DataBlockKind::kEmpty:
    case DataBlockKind::kConstant:
    case DataBlockKind::kOpaque:
    case DataBlockKind::kDictionary:
      break;
  }
  return fail(not_buildable(block));
}

Result<void> DataBlockBuilder::append(const DataBlock& block, uint64_t start, uint64_t end) {
  // The first block fixes the kind, widths and nesting for good, even when its range is empty or
  // its append fails; later blocks are measured against it. If make_builder fails, nothing is set
  // and the next block chooses again.
  if (!kind_builder_) {
    TRY_ASSIGN(kind_builder_, make_builder(block, size_estimate_));
  }
  return kind_builder_->append(block, start, end);
}

Result<DataBlock> DataBlockBuilder::finish() && {
  if (!kind_builder_) return fail(TorvoError::internal("DataBlockBuilder didn't see any data"));
  return kind_builder_->finish();
}

}  // namespace torvo::encoding
