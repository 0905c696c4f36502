// DataBlock: the in-memory form of the values of one page while it is encoded or decoded.
//
// Main entry points (namespace torvo::encoding):
//   from_arrow_arrays(arrays, num_values) / from_arrow_array(array) -> DataBlock (statistics
//     computed);  into_array_data(std::move(block), type, validate) -> arrow::ArrayDataRef
//   block.num_values(), data_size(), is_nullable(), kind(), as_fixed_width() ... (nullptr when
//     the block is of another kind), debug_string()
//   block.compute_stat(), get_stat(Stat), single_stat_value(...), estimate_inline_bitpacked_size()
//   expand_dictionary(std::move(dict_block)) -> plain block;  builders: data_block_builder.h
//
// A block describes the physical shape of values, never their logical type: a 32-bit FixedWidth
// block may hold Int32, Float32 or Date32 values; the Arrow type comes back on conversion.
// A block owns its child blocks (it is moved, not copied); its buffers are shared and immutable.
// A block belongs to one thread at a time; its statistics record is locked (statistics.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/type.h"
#include "torvo/core/error.h"
#include "torvo/encoding/buffer.h"
#include "torvo/encoding/statistics.h"

namespace torvo::encoding {

class DataBlock;

// No values, no buffers.
struct EmptyBlock {};

// One value (`data`) repeated `num_values` times.
struct ConstantDataBlock {
  TorvoBuffer data;
  uint64_t num_values = 0;
};

// Every value null; no buffer.
struct AllNullDataBlock {
  uint64_t num_values = 0;
};

// Values (with a slot for every null) plus a validity bitmap, LSB first, 1 = present. Statistics
// live on the inner block; `block_info` stays empty.
struct NullableDataBlock {
  std::unique_ptr<DataBlock> data;
  TorvoBuffer nulls;
  BlockInfo block_info;
};

// Values back to back, `bits_per_value` each; 1 bit = a boolean bitmap, LSB first.
struct FixedWidthDataBlock {
  TorvoBuffer data;
  uint64_t bits_per_value = 0;
  uint64_t num_values = 0;
  BlockInfo block_info;

  // Statistics of this block (the block-level forms are on DataBlock).
  void compute_stat();
  std::optional<StatValue> get_stat(Stat stat) const { return block_info.get(stat); }
  // Byte size after inline bit packing, when smaller than `data`; nullopt otherwise and for
  // widths other than 8/16/32/64 or no values.
  std::optional<uint64_t> estimate_inline_bitpacked_size() const;
};

// `dimension` items per list; `child` holds them, list after list.
struct FixedSizeListBlock {
  std::unique_ptr<DataBlock> child;
  uint64_t dimension = 0;
};

// `num_values` + 1 offsets (32 or 64 bits each) into `data`; the first need not be 0.
struct VariableWidthBlock {
  TorvoBuffer data;
  TorvoBuffer offsets;
  uint8_t bits_per_offset = 32;
  uint64_t num_values = 0;
  BlockInfo block_info;

  // Internal error when statistics were already computed or the offsets are malformed.
  Result<void> compute_stat();
  std::optional<StatValue> get_stat(Stat stat) const { return block_info.get(stat); }
};

// Buffers whose layout only the codec that made them knows.
struct OpaqueBlock {
  std::vector<TorvoBuffer> buffers;
  uint64_t num_values = 0;
  BlockInfo block_info;
};

// One child per struct field, each with one value per struct value.
struct StructDataBlock {
  std::vector<DataBlock> children;
  BlockInfo block_info;
  std::optional<arrow::NullBuffer> validity;
};

// One unsigned index per value into `dictionary`.
struct DictionaryDataBlock {
  FixedWidthDataBlock indices;
  std::unique_ptr<DataBlock> dictionary;
};

enum class DataBlockKind : uint8_t {
  kEmpty,
  kConstant,
  kAllNull,
  kNullable,
  kFixedWidth,
  kFixedSizeList,
  kVariableWidth,
  kOpaque,
  kStruct,
  kDictionary,
};

// "Empty", "Constant", ...
std::string_view to_string(DataBlockKind kind);

class DataBlock {
 public:
  using Variant = std::variant<EmptyBlock, ConstantDataBlock, AllNullDataBlock, NullableDataBlock,
                               FixedWidthDataBlock, FixedSizeListBlock, VariableWidthBlock,
                               OpaqueBlock, StructDataBlock, DictionaryDataBlock>;

  DataBlock() = default;
  DataBlock(EmptyBlock b) : v_(b) {}                      // NOLINT
  DataBlock(ConstantDataBlock b) : v_(std::move(b)) {}    // NOLINT
  DataBlock(AllNullDataBlock b) : v_(b) {}                // NOLINT
  DataBlock(NullableDataBlock b) : v_(std::move(b)) {}    // NOLINT
  DataBlock(FixedWidthDataBlock b) : v_(std::move(b)) {}  // NOLINT
  DataBlock(FixedSizeListBlock b) : v_(std::move(b)) {}   // NOLINT
  DataBlock(VariableWidthBlock b) : v_(std::move(b)) {}   // NOLINT
  DataBlock(OpaqueBlock b) : v_(std::move(b)) {}          // NOLINT
  DataBlock(StructDataBlock b) : v_(std::move(b)) {}      // NOLINT
  DataBlock(DictionaryDataBlock b) : v_(std::move(b)) {}  // NOLINT
  DataBlock(DataBlock&&) noexcept = default;
  DataBlock& operator=(DataBlock&&) noexcept = default;
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;
  ~DataBlock();

  DataBlockKind kind() const { return static_cast<DataBlockKind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // Kind accessors: the record when the block is of that kind, else nullptr.
  const ConstantDataBlock* as_constant() const { return std::get_if<ConstantDataBlock>(&v_); }
  const AllNullDataBlock* as_all_null() const { return std::get_if<AllNullDataBlock>(&v_); }
  const NullableDataBlock* as_nullable() const { return std::get_if<NullableDataBlock>(&v_); }
  const FixedWidthDataBlock* as_fixed_width() const {
    return std::get_if<FixedWidthDataBlock>(&v_);
  }
  const FixedSizeListBlock* as_fixed_size_list() const {
    return std::get_if<FixedSizeListBlock>(&v_);
  }
  const VariableWidthBlock* as_variable_width() const {
    return std::get_if<VariableWidthBlock>(&v_);
  }
  const OpaqueBlock* as_opaque() const { return std::get_if<OpaqueBlock>(&v_); }
  const StructDataBlock* as_struct() const { return std::get_if<StructDataBlock>(&v_); }
  const DictionaryDataBlock* as_dictionary() const { return std::get_if<DictionaryDataBlock>(&v_); }
  ConstantDataBlock* as_constant() { return std::get_if<ConstantDataBlock>(&v_); }
  AllNullDataBlock* as_all_null() { return std::get_if<AllNullDataBlock>(&v_); }
  NullableDataBlock* as_nullable() { return std::get_if<NullableDataBlock>(&v_); }
  FixedWidthDataBlock* as_fixed_width() { return std::get_if<FixedWidthDataBlock>(&v_); }
  FixedSizeListBlock* as_fixed_size_list() { return std::get_if<FixedSizeListBlock>(&v_); }
  VariableWidthBlock* as_variable_width() { return std::get_if<VariableWidthBlock>(&v_); }
  OpaqueBlock* as_opaque() { return std::get_if<OpaqueBlock>(&v_); }
  StructDataBlock* as_struct() { return std::get_if<StructDataBlock>(&v_); }
  DictionaryDataBlock* as_dictionary() { return std::get_if<DictionaryDataBlock>(&v_); }

  // A copy that shares every buffer; nested blocks are copied. Never fails.
  DataBlock clone() const;

  // Number of values: a fixed-size list counts lists, a struct its first child's values (0 for
  // a list of dimension 0 or a struct without children).
  uint64_t num_values() const;
  // Bytes held in the block's buffers. A struct counts its children; a dictionary its indices and
  // its dictionary.
  uint64_t data_size() const;
  // Whether the block can hold nulls. Internal error for an opaque block. A dictionary block is
  // nullable when its dictionary is (nulls are indices of a null dictionary value).
  Result<bool> is_nullable() const;

  // Computes and stores the statistics on the block that holds them (a nullable block's inner
  // block, a fixed-size list's child). Internal error for a variable-width block whose statistics
  // were already computed. A struct child without a MaxLength (all null, dictionary) counts 0.
  Result<void> compute_stat();
  // Block-level lookup: a nullable block answers with its inner block; a fixed-size list answers
  // MaxLength as its child's times the dimension; all-null, constant, dictionary and empty blocks
  // answer nullopt.
  std::optional<StatValue> get_stat(Stat stat) const;
  // The single entry of a stored statistic; Internal error when absent or not one entry.
  Result<uint64_t> single_stat_value(Stat stat) const;

  // "FixedWidth(FixedWidthDataBlock { data: ..., bits_per_value: 32, ... })", "Empty", ...
  std::string debug_string() const;

 private:
  Variant v_;
};

// How arrays become a block. The 2.0 pages differ from the later layouts in two points: their
// blocks carry no statistics (the 2.0 encoders never read them), and the null rows of a
// dictionary point at a null value appended to the joined dictionaries, whose keys must fit
// the key type.
enum class BlockRules : uint8_t { kStructural, kPage2_0 };

// Arrow arrays (one data type, `num_values` values in all) to one block, with statistics under
// the structural rules. Any validity bitmap makes a nullable block (all null: AllNull), even
// when no value is null. NotSupported for types without a block form (lists, views, unions,
// maps, run-end encoded, Decimal32/64 outside 2.0 pages); InvalidInput when the arrays disagree
// with each other or with `num_values`.
Result<DataBlock> from_arrow_arrays(std::span<const arrow::ArrayRef> arrays, uint64_t num_values,
                                    BlockRules rules = BlockRules::kStructural);
Result<DataBlock> from_arrow_array(const arrow::ArrayRef& array,
                                   BlockRules rules = BlockRules::kStructural);

// Consumes the block and gives Arrow array data of `type`, sharing the block's buffers. The
// structure (buffer sizes, child lengths) is always checked, so a block that does not fit `type`
// is an error, never an out-of-bounds read; `validate` adds the full check of every value
// (offsets, UTF-8, dictionary keys).
Result<arrow::ArrayDataRef> into_array_data(DataBlock block, const arrow::DataType& type,
                                            bool validate);

// The plain block of the values the indices select (a block of the dictionary's kind).
Result<DataBlock> expand_dictionary(DictionaryDataBlock block);

// Byte width of fixed-stride Arrow types (FixedSizeList: size x child width); nullopt otherwise.
std::optional<uint64_t> fixed_byte_width(const arrow::DataType& type);

}  // namespace torvo::encoding
