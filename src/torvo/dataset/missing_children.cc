/*
 * Rebuilds struct and list arrays recursively, either to reach a wanted type or to join two
 * partial structs. Filling descends through structs itself and through lists by a helper that
 * calls back into it, whereas merging descends through structs alone. Merged children keep the
 * order in which the two parts list them; a later fill puts them into the wanted order. Errors
 * from nested calls are passed up.
 */
#include "torvo/dataset/missing_children.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/arrow/buffer.h"

namespace torvo {
namespace {

// Only the values the offsets span are filled, so the offsets must be shifted to start at 0.
// Offsets 5, 7, 7, 10 give the slice of 5 values from 5 and the new offsets 0, 2, 2, 5; the empty
// second list stays empty.
template <class List>
Result<arrow::ArrayRef> fill_list(const arrow::ArrayRef& column, const arrow::DataType& wanted) {
  const auto& list = column->as<List>();
  const auto* offsets = list.raw_value_offsets();
  const auto first = offsets[0];
  const auto last = offsets[list.length()];
  // One offset more than there are lists, so a column of no lists still gets its single 0.
  std::vector<typename List::offset_type> rebased(static_cast<size_t>(list.length()) + 1);
  for (int64_t i = 0; i <= list.length(); ++i) rebased[static_cast<size_t>(i)] = offsets[i] - first;
  TRY_ASSIGN(auto values, fill_missing_children(list.values()->slice(first, last - first),
                                                wanted.value_field().type()));
  TRY_ASSIGN(auto out, List::make(wanted.value_field(), arrow::Buffer::from_vector(rebased),
                                  std::move(values), column->nulls()));
  return arrow::ArrayRef(std::move(out));
}

}  // namespace

Result<arrow::ArrayRef> fill_missing_children(arrow::ArrayRef column,
                                              const arrow::DataType& wanted) {
  const arrow::DataType& type = column->type();
  if (type == wanted || type.id() != wanted.id()) return column;
  switch (type.id()) {
    case arrow::TypeId::kStruct: {
      const auto& st = column->as<arrow::StructArray>();
      std::vector<arrow::ArrayRef> children;
      // Walking the wanted fields means a child the column has but the wanted type lacks is
      // dropped.
      for (const arrow::Field& f : wanted.fields()) {
        arrow::ArrayRef child = st.field_by_name(f.name());
        if (!child) {
          children.push_back(arrow::new_null_array(f.type(), column->length()));
          continue;
        }
        TRY_ASSIGN(child, fill_missing_children(std::move(child), f.type()));
        children.push_back(std::move(child));
      }
      TRY_ASSIGN(auto out, arrow::StructArray::make(wanted.fields(), std::move(children),
                                                    column->length(), column->nulls()));
      return arrow::ArrayRef(std::move(out));
    }
    case arrow::TypeId::kList:
      return fill_list<arrow::ListArray>(column, wanted);
    case arrow::TypeId::kLargeList:
      return fill_list<arrow::LargeListArray>(column, wanted);
    default:
      return column;
  }
}

Result<arrow::ArrayRef> merge_children(const arrow::ArrayRef& first,
                                       const arrow::ArrayRef& second) {
  if (first->type_id() != arrow::TypeId::kStruct || second->type_id() != arrow::TypeId::kStruct) {
    return first;
  }
  // Rows are paired by position alone, so parts of unequal length cannot be joined.
  if (first->length() != second->length()) {
    return fail(TorvoError::internal(
        fmt::format("cannot merge struct columns of {} and {} rows read from different data files",
                    first->length(), second->length())));
  }
  const auto& a = first->as<arrow::StructArray>();
  const auto& b = second->as<arrow::StructArray>();
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> children;
  // Parts {a, s{x}} and {s{y}, b} become {a, s{x, y}, b}. Where both hold a child that is not a
  // struct in each, the first part's is kept.
  for (const arrow::Field& f : a.struct_fields()) {
    arrow::ArrayRef child = a.field_by_name(f.name());
    arrow::ArrayRef other = b.field_by_name(f.name());
    if (other && child->type_id() == arrow::TypeId::kStruct &&
        other->type_id() == arrow::TypeId::kStruct) {
      TRY_ASSIGN(child, merge_children(child, other));
      // The merged child may have gained children, so its field takes the new type; reusing the
      // old field would declare a type its array no longer has.
      fields.emplace_back(f.name(), child->type(), f.nullable(), f.metadata());
    } else {
      fields.push_back(f);
    }
    children.push_back(std::move(child));
  }
  for (const arrow::Field& f : b.struct_fields()) {
    if (a.field_by_name(f.name())) continue;
    fields.push_back(f);
    children.push_back(b.field_by_name(f.name()));
  }
  TRY_ASSIGN(auto out, arrow::StructArray::make(std::move(fields), std::move(children),
                                                first->length(), first->nulls()));
  return arrow::ArrayRef(std::move(out));
}

}  // namespace torvo
