/*
 * Rebuilds arrays so that their nesting follows a list of target fields, while leaf arrays are
 * reused as they are. batch_project_by_schema views the batch as one struct array and gives it to
 * struct_project, which finds a source child for each target field and passes it to array_project.
 * That function descends through lists and goes back to struct_project at nested structs. The
 * recursion is driven by the target type, and the first error ends it.
 */
#include "torvo/arrow_ext/batch_project.h"

#include <algorithm>

#include "torvo/arrow_ext/batch_edits.h"

namespace torvo::arrow_ext {

namespace {

using arrow::ArrowError;
using arrow::TypeId;

std::unexpected<ArrowError> wrong_kind(const arrow::Field& target, const arrow::Array& column) {
  return arrow::fail(ArrowError::invalid_argument("cannot project a column of type " +
                                                  column.type().to_string() + " onto field " +
                                                  target.to_string()));
}

// Serves both list kinds that carry offsets. A column that is not of the requested list class
// fails the cast and is reported, not converted.
template <class ListArray>
arrow::Result<arrow::ArrayRef> project_list(const arrow::ArrayRef& column,
                                            const arrow::Field& target) {
  const auto* list = column->try_as<ListArray>();
  if (list == nullptr) return wrong_kind(target, *column);
  const arrow::Field& item = target.type().value_field();
  // The values are projected whole, not cut to the slice, because the offsets kept below still
  // count from their start.
  TRY_ASSIGN(auto values, array_project(list->values(), item));
  using offset_type = typename ListArray::offset_type;
  // Buffer slices are measured in bytes, and n rows need n + 1 offsets. Rows 1 and 2 over 64-bit
  // offsets {0, 2, 2, 6} take 24 bytes from byte 8, which gives {2, 2, 6}.
  auto width = static_cast<int64_t>(sizeof(offset_type));
  // The offsets as this slice sees them, shared with the column.
  auto offsets =
      list->value_offsets_buffer()->slice(list->offset() * width, (list->length() + 1) * width);
  TRY_ASSIGN(auto out, ListArray::make(item, offsets, values, list->nulls()));
  return out;
}

}  // namespace

arrow::Result<arrow::ArrayRef> array_project(const arrow::ArrayRef& column,
                                             const arrow::Field& target) {
  switch (target.type().id()) {
    case TypeId::kList:
      return project_list<arrow::ListArray>(column, target);
    case TypeId::kLargeList:
      return project_list<arrow::LargeListArray>(column, target);
    case TypeId::kFixedSizeList: {
      const auto* list = column->try_as<arrow::FixedSizeListArray>();
      int32_t size = target.type().list_size();
      if (list == nullptr || list->list_size() != size) return wrong_kind(target, *column);
      const arrow::Field& item = target.type().value_field();
      // There are no offsets here to carry the slice, so the values themselves are cut: size 2,
      // offset 1 and length 2 take four values starting at index 2.
      auto values = list->values()->slice(list->offset() * size, list->length() * size);
      TRY_ASSIGN(auto projected, array_project(values, item));
      TRY_ASSIGN(auto out, arrow::FixedSizeListArray::make(item, size, projected, list->length(),
                                                           list->nulls()));
      return out;
    }
    case TypeId::kStruct: {
      const auto* s = column->try_as<arrow::StructArray>();
      if (s == nullptr) return wrong_kind(target, *column);
      TRY_ASSIGN(auto out, struct_project(*s, target.type().fields()));
      return out;
    }
    // A leaf is returned without a type check; a mismatch with the target comes up when the parent
    // is built from it.
    default:
      return column;
  }
}

arrow::Result<std::shared_ptr<const arrow::StructArray>> struct_project(
    const arrow::StructArray& array, const std::vector<arrow::Field>& fields) {
  std::vector<arrow::ArrayRef> children;
  children.reserve(fields.size());
  for (const auto& target : fields) {
    const auto& have = array.struct_fields();
    // Names are compared exactly, and the first of several equal names wins.
    auto it = std::find_if(have.begin(), have.end(),
                           [&](const arrow::Field& f) { return f.name() == target.name(); });
    if (it == have.end()) {
      return arrow::fail(
          ArrowError::schema("field " + target.name() + " does not exist in the RecordBatch"));
    }
    TRY_ASSIGN(auto child, array_project(array.field(static_cast<int>(it - have.begin())), target));
    children.push_back(std::move(child));
  }
  // The length is passed explicitly, so an empty field list still keeps the row count.
  return arrow::StructArray::make(fields, std::move(children), array.length(), array.nulls());
}

arrow::Result<arrow::RecordBatch> batch_project_by_schema(const arrow::RecordBatch& batch,
                                                          const arrow::Schema& target) {
  TRY_ASSIGN(auto projected, struct_project(*batch.to_struct_array(), target.fields()));
  // The batch's schema supplies the metadata of the result, while its fields come from the
  // projected struct.
  return batch_from_struct_array(*batch.schema(), *projected);
}

}  // namespace torvo::arrow_ext
