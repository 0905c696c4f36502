/*
 * Implements the operations that read a DataBlock whatever its kind: copying, counting values,
 * measuring bytes, asking about nulls and printing, plus the names of the kinds. Each operation
 * visits the variant and selects a branch by type at compile time. Kinds that contain other blocks
 * usually get their answer by calling the same operation on those blocks, so results are built up
 * through the nesting. A null child pointer is accepted and counts as nothing, or prints as None.
 */
#include "torvo/encoding/data_block.h"

#include <fmt/format.h>

namespace torvo::encoding {

// Destroying the nested unique_ptr<DataBlock> members needs DataBlock to be a complete type, as it
// is here.
DataBlock::~DataBlock() = default;

// kind() gets its value by casting the variant index, so the enumerators must stay in the order of
// the Variant alternatives or blocks would report the wrong name.
std::string_view to_string(DataBlockKind kind) {
  switch (kind) {
    case DataBlockKind::kEmpty:
      return "Empty";
    case DataBlockKind::kConstant:
      return "Constant";
    case DataBlockKind::kAllNull:
      return "AllNull";
    case DataBlockKind::kNullable:
      return "Nullable";
    case DataBlockKind::kFixedWidth:
      return "FixedWidth";
    case DataBlockKind::kFixedSizeList:
      return "FixedSizeList";
    case DataBlockKind::kVariableWidth:
      return "VariableWidth";
    case DataBlockKind::kOpaque:
      return "Opaque";
    case DataBlockKind::kStruct:
      return "Struct";
    case DataBlockKind::kDictionary:
      return "Dictionary";
  }
  // Reached only by a value outside the enumerators. Having no default case lets compilers warn
  // about a kind without a name.
  return "?";
}

namespace {
std::unique_ptr<DataBlock> clone_ptr(const std::unique_ptr<DataBlock>& b) {
  return b ? std::make_unique<DataBlock>(b->clone()) : nullptr;
}
}  // namespace

// DataBlock has no copy constructor, so the kinds that hold child blocks cannot simply be copied
// and are rebuilt field by field; the rest use their own copy constructor in the last branch. The
// initialisers are positional and must follow the field order of the structs.
DataBlock DataBlock::clone() const {
  return std::visit(
      [](const auto& b) -> DataBlock {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, NullableDataBlock>) {
          return NullableDataBlock{clone_ptr(b.data), b.nulls, b.block_info};
        } else if constexpr (std::is_same_v<B, FixedSizeListBlock>) {
          return FixedSizeListBlock{clone_ptr(b.child), b.dimension};
        } else if constexpr (std::is_same_v<B, StructDataBlock>) {
          StructDataBlock out{{}, b.block_info, b.validity};
          out.children.reserve(b.children.size());
          for (const auto& c : b.children) out.children.push_back(c.clone());
          return out;
        } else if constexpr (std::is_same_v<B, DictionaryDataBlock>) {
          return DictionaryDataBlock{b.indices, clone_ptr(b.dictionary)};
        } else {
          return B(b);
        }
      },
      v_);
}

// Each kind takes its count from one place without comparing it with others: a nullable block from
// its inner block, a struct from its first child, a dictionary from its indices.
uint64_t DataBlock::num_values() const {
  return std::visit(
      [](const auto& b) -> uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, EmptyBlock>) {
          return 0;
        } else if constexpr (std::is_same_v<B, NullableDataBlock>) {
          return b.data ? b.data->num_values() : 0;
        } else if constexpr (std::is_same_v<B, FixedSizeListBlock>) {
          // Guards the division below. A child of 12 items with dimension 4 makes 3 lists; a
          // remainder would be dropped.
          if (!b.child || b.dimension == 0) return 0;
          return b.child->num_values() / b.dimension;
        } else if constexpr (std::is_same_v<B, StructDataBlock>) {
          return b.children.empty() ? 0 : b.children.front().num_values();
        } else if constexpr (std::is_same_v<B, DictionaryDataBlock>) {
          return b.indices.num_values;
        } else {
          return b.num_values;
        }
      },
      v_);
}

// Adds up buffer sizes, so a constant counts its value once however often it repeats. Ten nullable
// 32-bit values with a 2-byte bitmap give 40 + 2 = 42.
uint64_t DataBlock::data_size() const {
  return std::visit(
      [](const auto& b) -> uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, EmptyBlock> || std::is_same_v<B, AllNullDataBlock>) {
          return 0;
        } else if constexpr (std::is_same_v<B, ConstantDataBlock> ||
                             std::is_same_v<B, FixedWidthDataBlock>) {
          return b.data.size();
        } else if constexpr (std::is_same_v<B, NullableDataBlock>) {
          return (b.data ? b.data->data_size() : 0) + b.nulls.size();
        } else if constexpr (std::is_same_v<B, FixedSizeListBlock>) {
          return b.child ? b.child->data_size() : 0;
        } else if constexpr (std::is_same_v<B, VariableWidthBlock>) {
          return b.data.size() + b.offsets.size();
        } else if constexpr (std::is_same_v<B, OpaqueBlock>) {
          uint64_t total = 0;
          for (const auto& buf : b.buffers) total += buf.size();
          return total;
        } else if constexpr (std::is_same_v<B, StructDataBlock>) {
          uint64_t total = 0;
          for (const auto& child : b.children) total += child.data_size();
          return total;
        } else {
          // Turns a new variant alternative without a branch of its own into a compile error,
          // instead of letting it be handled as a dictionary.
          static_assert(std::is_same_v<B, DictionaryDataBlock>);
          return b.indices.data.size() + (b.dictionary ? b.dictionary->data_size() : 0);
        }
      },
      v_);
}

// Decided by kind, not by looking at the bitmap: a nullable block answers true even when no value
// is null. Lists, structs and dictionaries pass the question on, so an opaque block inside them
// can make the call fail too.
Result<bool> DataBlock::is_nullable() const {
  return std::visit(
      [](const auto& b) -> Result<bool> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, AllNullDataBlock> || std::is_same_v<B, NullableDataBlock>) {
          return true;
        } else if constexpr (std::is_same_v<B, FixedSizeListBlock>) {
          if (!b.child) return false;
          return b.child->is_nullable();
        } else if constexpr (std::is_same_v<B, StructDataBlock>) {
          // Stops at the first nullable child, so an opaque child causes an error only if no child
          // before it was nullable.
          for (const auto& child : b.children) {
            TRY_ASSIGN(bool nullable, child.is_nullable());
            if (nullable) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<B, OpaqueBlock>) {
          return fail(
              TorvoError::internal("Does not make sense to ask if an Opaque block is nullable"));
        } else if constexpr (std::is_same_v<B, DictionaryDataBlock>) {
          if (!b.dictionary) return false;
          return b.dictionary->is_nullable();
        } else {
          return false;
        }
      },
      v_);
}

namespace {

// Prints the statistics that are present, in enum order. The casts need Stat to run from 0 to
// kNumStats - 1 without gaps. `first` keeps the separator between entries, not before them.
std::string info_text(const BlockInfo& info) {
  std::string out = "BlockInfo { ";
  bool first = true;
  for (size_t i = 0; i < kNumStats; ++i) {
    auto value = info.get(static_cast<Stat>(i));
    if (!value) continue;
    out += fmt::format("{}{}: {}", first ? "" : ", ", to_string(static_cast<Stat>(i)),
                       fmt::join(stat_values(*value), ","));
    first = false;
  }
  return out + " }";
}

std::string block_text(const DataBlock* block) { return block ? block->debug_string() : "None"; }

}  // namespace

// Nested blocks print themselves recursively, so the text mirrors the block tree. Doubled braces
// in the format strings are how fmt writes literal ones.
std::string DataBlock::debug_string() const {
  return std::visit(
      [](const auto& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, EmptyBlock>) {
          return "Empty";
        } else if constexpr (std::is_same_v<B, ConstantDataBlock>) {
          return fmt::format("Constant(ConstantDataBlock {{ data: {}, num_values: {} }})",
                             b.data.debug_string(), b.num_values);
        } else if constexpr (std::is_same_v<B, AllNullDataBlock>) {
          return fmt::format("AllNull(AllNullDataBlock {{ num_values: {} }})", b.num_values);
        } else if constexpr (std::is_same_v<B, NullableDataBlock>) {
          return fmt::format(
              "Nullable(NullableDataBlock {{ data: {}, nulls: {}, block_info: {} }})",
              block_text(b.data.get()), b.nulls.debug_string(), info_text(b.block_info));
        } else if constexpr (std::is_same_v<B, FixedWidthDataBlock>) {
          return fmt::format(
              "FixedWidth(FixedWidthDataBlock {{ data: {}, bits_per_value: {}, num_values: {}, "
              "block_info: {} }})",
              b.data.debug_string(), b.bits_per_value, b.num_values, info_text(b.block_info));
        } else if constexpr (std::is_same_v<B, FixedSizeListBlock>) {
          return fmt::format("FixedSizeList(FixedSizeListBlock {{ child: {}, dimension: {} }})",
                             block_text(b.child.get()), b.dimension);
        } else if constexpr (std::is_same_v<B, VariableWidthBlock>) {
          return fmt::format(
              "VariableWidth(VariableWidthBlock {{ data: {}, offsets: {}, bits_per_offset: {}, "
              "num_values: {}, block_info: {} }})",
              b.data.debug_string(), b.offsets.debug_string(), b.bits_per_offset, b.num_values,
              info_text(b.block_info));
        } else if constexpr (std::is_same_v<B, OpaqueBlock>) {
          std::vector<std::string> buffers;
          for (const auto& buf : b.buffers) buffers.push_back(buf.debug_string());
          return fmt::format(
              "Opaque(OpaqueBlock {{ buffers: [{}], num_values: {}, block_info: {} }})",
              fmt::join(buffers, ", "), b.num_values, info_text(b.block_info));
        } else if constexpr (std::is_same_v<B, StructDataBlock>) {
          std::vector<std::string> children;
          for (const auto& child : b.children) children.push_back(child.debug_string());
          return fmt::format(
              "Struct(StructDataBlock {{ children: [{}], block_info: {}, validity: {} }})",
              fmt::join(children, ", "), info_text(b.block_info),
              b.validity ? fmt::format("Some(NullBuffer {{ len: {}, null_count: {} }})",
                                       b.validity->length(), b.validity->null_count())
                         : std::string("None"));
        } else {
          // The indices are a bare FixedWidthDataBlock, so they are copied into a temporary
          // DataBlock to print through the FixedWidth branch above.
          return fmt::format("Dictionary(DictionaryDataBlock {{ indices: {}, dictionary: {} }})",
                             DataBlock(FixedWidthDataBlock{b.indices}).debug_string(),
                             block_text(b.dictionary.get()));
        }
      },
      v_);
}

}  // namespace torvo::encoding
