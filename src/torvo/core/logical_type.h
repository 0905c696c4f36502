// Logical types: the engine's text names of column types, and their Arrow mapping.
//
//   LogicalType::from_arrow_type(DataType) -> "int32", "timestamp:us:UTC",
//   "fixed_size_list:float:8" LogicalType::to_arrow_type() -> DataType (nested kinds other than
//   fixed-size lists of non-structs need the field's children; see Field::data_type)
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/arrow/type.h"
#include "torvo/core/error.h"

namespace torvo {

class LogicalType {
 public:
  LogicalType() = default;
  explicit LogicalType(std::string text) : text_(std::move(text)) {}

  // Fixed-size lists nested deeper than this are refused both ways, as every other nested type
  // is (Field::kMaxNesting): a stored type text is outside input, and each level of a type is a
  // level of every walk over it.
  static constexpr int kMaxNesting = 64;

  static Result<LogicalType> from_arrow_type(const arrow::DataType& type);
  Result<arrow::DataType> to_arrow_type() const;

  const std::string& text() const { return text_; }
  const std::string& to_string() const { return text_; }
  // LogicalType("int32")
  std::string debug_string() const;

  bool is_list() const {
    return text_ == "list" || text_ == "large_list" || text_ == "list.struct" ||
           text_ == "large_list.struct";
  }
  bool is_struct() const { return text_ == "struct"; }
  bool is_map() const { return text_ == "map"; }

  friend bool operator==(const LogicalType&, const LogicalType&) = default;

 private:
  std::string text_;
};

Result<arrow::TimeUnit> parse_time_unit(std::string_view text);
bool is_supported_fixed_size_list_element(const arrow::DataType& type);

// Plain decimal integers as stored texts write them: optional "+", "-" only when signed, digits
// only. The error is one of the standard parse messages ("invalid digit found in string", ...).
std::expected<int64_t, std::string> parse_signed(std::string_view text, int64_t min, int64_t max);
std::expected<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max);

// The element field of a bfloat16 fixed-size list.
arrow::Field bfloat16_item_field();

}  // namespace torvo
