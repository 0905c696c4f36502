/*
 * Turns a list column of Float32 or Float16 into the same list shape with Float16 values.
 * return_type serves planning and checks both the container and the element type; invoke works on
 * the array itself, builds its target type the same way and leaves the conversion to Arrow's cast.
 * Both take the element field from half_field, so the planned type and the produced array agree.
 */
#include "torvo/sql/cast_list_f16.h"

#include "platform/arrow/elementwise/cast.h"

namespace torvo::sql {
namespace {

using arrow::DataType;
using arrow::TypeId;
using query::QueryError;

// The element field with Float16 values; its metadata is not carried over.
arrow::Field half_field(const arrow::Field& f) {
  return arrow::Field(f.name(), DataType::float16(), f.nullable());
}

}  // namespace

std::string CastListF16Udf::debug_string() const {
  return "CastListF16Udf { signature: " + signature_.debug_string() + " }";
}

query::Result<DataType> CastListF16Udf::return_type(std::span<const DataType> args) const {
  if (args.empty()) {
    return query::fail(QueryError::execution("cast_list_f16 only supports FixedSizeList/List arguments"));
  }
  const DataType& t = args[0];
  if (t.id() != TypeId::kList && t.id() != TypeId::kFixedSizeList) {
    return query::fail(QueryError::execution("cast_list_f16 only supports FixedSizeList/List arguments"));
  }
  // Half values are accepted as well as single ones, so a column that is already Float16 plans
  // without a special case.
  const arrow::Field& item = t.value_field();
  if (item.type().id() != TypeId::kFloat32 && item.type().id() != TypeId::kFloat16) {
    return query::fail(QueryError::execution("cast_list_f16 only supports list of float32 or float16"));
  }
  // The length stays part of the type: a FixedSizeList of 128 Float32 gives a FixedSizeList of 128
  // Float16.
  return t.id() == TypeId::kList ? DataType::list(half_field(item))
                                 : DataType::fixed_size_list(half_field(item), t.list_size());
}

query::Result<query::ColumnarValue> CastListF16Udf::invoke(std::span<const query::ColumnarValue> args,
                                                           int64_t) const {
  // A scalar and an empty argument list both end up as a null pointer here and share one error.
  const auto* array = args.empty() ? nullptr : std::get_if<arrow::ArrayRef>(&args[0]);
  if (!array) return query::fail(QueryError::execution("cast_list_f16 only supports array arguments"));
  const DataType& t = (*array)->type();
  if (t.id() != TypeId::kList && t.id() != TypeId::kFixedSizeList) {
    return query::fail(QueryError::execution("cast_list_f16 only supports array arguments"));
  }
  const DataType target = t.id() == TypeId::kList
                              ? DataType::list(half_field(t.value_field()))
                              : DataType::fixed_size_list(half_field(t.value_field()), t.list_size());
  TRY_ASSIGN(arrow::ArrayRef out, arrow::compute::cast(*array, target));
  return query::ColumnarValue(std::move(out));
}

}  // namespace torvo::sql
