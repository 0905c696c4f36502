/*
 * Joins two tables of the same rows by column name, working on struct arrays so that a top-level
 * table and a nested struct take the same path. One pair of entry points keeps the left side's
 * field order and appends what only the right holds; the other follows the fields of a given
 * target. Both recurse through structs and lists, and list values come back to the struct merge
 * one level down. Row validity goes through two shared helpers: one combines the two parents'
 * bitmaps, the other folds a parent's nulls into a child before that child moves under the
 * combined parent. Inputs are not modified, and errors from any depth are passed up unchanged.
 */
#include "torvo/arrow_ext/batch_merge.h"

#include <fmt/format.h>

#include "platform/arrow/bit_util.h"
#include "torvo/arrow_ext/batch_edits.h"

namespace torvo::arrow_ext {

namespace {

using arrow::ArrowError;
using arrow::TypeId;

// Accepts only lists with 32-bit offsets. Large and fixed-size lists of structs do not qualify, so
// struct_merge treats them as plain columns and the left one wins.
bool is_list_of_struct(const arrow::Field& f) {
  return f.type().id() == TypeId::kList && f.type().value_type().id() == TypeId::kStruct;
}

// Linear search in which the first of several fields with the same name wins. The index is written
// only on a match, so callers must test the pointer before using it. The pointer refers into the
// vector passed in, which has to outlive it.
const arrow::Field* find_field(const std::vector<arrow::Field>& fields, std::string_view name,
                               size_t* index) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name() == name) {
      *index = i;
      return &fields[i];
    }
  }
  return nullptr;
}

// Tells whether a bitmap has a say in the merged validity. An absent one does not, nor does one
// whose rows are all null. A bitmap of length 0 is also left out, because its null count equals
// its length (0 == 0).
bool counts(const std::optional<arrow::NullBuffer>& b) {
  return b.has_value() && b->null_count() != b->length();
}

// Builds the merged list when one input has nothing but null rows. Rows, offsets and validity all
// come from `side`, the input chosen by the caller, while left and right only supply the field
// list. The result therefore has the type of a full merge although no values are paired, and the
// two inputs need not share offsets.
arrow::Result<arrow::ArrayRef> null_side_merge(const arrow::ListArray& left,
                                               const arrow::ListArray& right,
                                               const arrow::ListArray& side) {
  const auto& lv = left.values()->as<arrow::StructArray>();
  const auto& rv = right.values()->as<arrow::StructArray>();
  const auto& nv = side.values()->as<arrow::StructArray>();
  // Same order as struct_merge: the left fields first, then those only the right has.
  std::vector<arrow::Field> fields = lv.struct_fields();
  for (const auto& f : rv.struct_fields()) {
    size_t ignored;
    if (!find_field(lv.struct_fields(), f.name(), &ignored)) fields.push_back(f);
  }
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : fields) {
    size_t i;
    if (find_field(nv.struct_fields(), f.name(), &i)) {
      columns.push_back(nv.field(static_cast<int>(i)));
    } else {
      // A field that `side` lacks becomes a null column as long as its values, not its rows: with
      // offsets {0, 1, 3} that is 3 nulls.
      columns.push_back(arrow::new_null_array(f.type(), nv.length()));
    }
  }
  TRY_ASSIGN(auto element, arrow::StructArray::make(fields, columns, nv.length(), nv.nulls()));
  arrow::Field item(left.value_field().name(), element->type(), true);
  // The offsets are copied without rebasing because `element` spans the whole values array of
  // `side`. A list of n rows needs n + 1 offsets.
  auto offsets = arrow::Buffer::copy(side.raw_value_offsets(),
                                     (side.length() + 1) * static_cast<int64_t>(sizeof(int32_t)));
  TRY_ASSIGN(auto list, arrow::ListArray::make(item, offsets, element, side.nulls()));
  return list;
}

}  // namespace

// Takes a side's bitmap as it is when only that side counts, and ORs the two when both do. With
// {valid, null} on the left and no bitmap on the right the result is {valid, null}: a missing
// bitmap is not read as "all valid" here. With {valid, null} and {null, valid} both rows come out
// valid.
std::optional<arrow::NullBuffer> merge_validity(const std::optional<arrow::NullBuffer>& left,
                                                const std::optional<arrow::NullBuffer>& right) {
  bool l = counts(left);
  bool r = counts(right);
  if (!l && !r) return std::nullopt;
  if (l && !r) return left;
  if (r && !l) return right;
  // Neither side has a null row, so the OR would give all ones; the left bitmap already says that
  // and no new one is allocated.
  if (left->null_count() == 0 && right->null_count() == 0) return left;
  // The OR reads this many bits from both buffers, so the right bitmap must cover as many rows as
  // the left one.
  int64_t n = left->length();
  auto out = arrow::bit_util::make_bitmap(n, false);
  arrow::bit_util::bitmap_or(left->data(), left->offset(), right->data(), right->offset(), n,
                             const_cast<uint8_t*>(out->data()), 0);
  return arrow::NullBuffer::make(out, 0, n);
}

// Needed because a child leaves its own parent and is placed under a merged one. A row that was
// null in its old parent may be valid in the new one, and the value stored beneath it would then
// show. Value buffers, children and dictionary are reused; only the validity bitmap is new.
arrow::ArrayRef apply_parent_validity(const arrow::ArrayRef& child,
                                      const std::optional<arrow::NullBuffer>& parent) {
  // With no nulls to fold in, the caller gets the same array back, so the column stays shared.
  if (!parent || parent->null_count() == 0) return child;
  // Arrays of the null type carry no validity bitmap, and their rows are null already.
  if (child->type().id() == TypeId::kNull) return child;
  const auto& data = *child->data();
  int64_t n = child->length();
  // The new bitmap is laid out at the child's own offset so the other buffers stay as they are.
  auto bits = arrow::bit_util::make_bitmap(data.offset + n, false);
  auto* out = const_cast<uint8_t*>(bits->data());
  // A row stays valid only if both child and parent have it valid. For a child at offset 1 with 2
  // rows the bitmap has 3 bits: bits 1 and 2 are written, and bit 0 lies before the child's range.
  if (const uint8_t* own = data.validity_data()) {
    arrow::bit_util::bitmap_and(own, data.offset, parent->data(), parent->offset(), n, out,
                                data.offset);
  } else {
    // A child without a bitmap has no nulls of its own, so the parent's bits are the whole answer.
    arrow::bit_util::copy_bitmap(parent->data(), parent->offset(), n, out, data.offset);
  }
  std::vector<arrow::BufferRef> buffers = data.buffers;
  // Slot 0 is the validity buffer in the Arrow layout. The vector is a copy, so the child keeps
  // its own bitmap.
  buffers[0] = bits;
  return arrow::make_array(arrow::ArrayData::make_unchecked(
      data.type, n, std::move(buffers), data.children, data.dictionary, data.offset));
}

// Walks the left fields in order, then adds the right fields whose names the left lacks. A name
// held by both sides is merged only when both are structs or both are lists of structs; otherwise
// the left column is taken and the right one is not looked at, even if their types differ.
arrow::Result<std::shared_ptr<const arrow::StructArray>> struct_merge(
    const arrow::StructArray& left, const arrow::StructArray& right) {
  if (left.length() != right.length()) {
    return arrow::fail(ArrowError::invalid_argument(
        fmt::format("Attempt to merge struct arrays of different lengths: {} != {}", left.length(),
                    right.length())));
  }
  // Combined from the original parents. The loops below still fold each side's own bitmap into the
  // plain columns it supplies, not this combined one.
  auto validity = merge_validity(left.nulls(), right.nulls());
  std::vector<arrow::Field> fields;
  std::vector<arrow::ArrayRef> columns;
  const auto& lf = left.struct_fields();
  const auto& rf = right.struct_fields();
  for (size_t i = 0; i < lf.size(); ++i) {
    const arrow::ArrayRef& lc = left.field(static_cast<int>(i));
    size_t j;
    const arrow::Field* match = find_field(rf, lf[i].name(), &j);
    if (match != nullptr && lf[i].type().id() == TypeId::kStruct &&
        match->type().id() == TypeId::kStruct) {
      TRY_ASSIGN(auto merged,
                 struct_merge(lc->as<arrow::StructArray>(),
                              right.field(static_cast<int>(j))->as<arrow::StructArray>()));
      // The type has to come from the merged array, since its children may outnumber the left's.
      // The field is built anew from name, type and nullability, so the left field's metadata is
      // not carried over.
      fields.emplace_back(lf[i].name(), merged->type(), lf[i].nullable());
      columns.push_back(std::move(merged));
      continue;
    }
    if (match != nullptr && is_list_of_struct(lf[i]) && is_list_of_struct(*match)) {
      // With equal element types the right side can add no new child at any depth, so the left
      // list passes through and the offsets are never compared.
      if (lf[i].type().value_type() == match->type().value_type()) {
        fields.push_back(lf[i]);
        columns.push_back(lc);
        continue;
      }
      TRY_ASSIGN(auto merged, list_struct_merge(*lc, *right.field(static_cast<int>(j))));
      fields.emplace_back(lf[i].name(), merged->type(), lf[i].nullable());
      columns.push_back(std::move(merged));
      continue;
    }
    fields.push_back(lf[i]);
    columns.push_back(apply_parent_validity(lc, left.nulls()));
  }
  // Names are checked against the left input's fields, not the growing output, so a name already
  // handled above is skipped here whichever branch took it.
  for (size_t j = 0; j < rf.size(); ++j) {
    size_t ignored;
    if (find_field(lf, rf[j].name(), &ignored)) continue;
    fields.push_back(rf[j]);
    columns.push_back(apply_parent_validity(right.field(static_cast<int>(j)), right.nulls()));
  }
  return arrow::StructArray::make(std::move(fields), std::move(columns), left.length(), validity);
}

// Merges two lists of structs element by element, which makes sense only if both split their
// values into rows in the same way. The all-null cases are settled first because they pair no
// elements and so need no matching offsets.
arrow::Result<arrow::ArrayRef> list_struct_merge(const arrow::Array& left,
                                                 const arrow::Array& right) {
  const auto* l = left.try_as<arrow::ListArray>();
  const auto* r = right.try_as<arrow::ListArray>();
  if (l == nullptr || r == nullptr || l->values()->type().id() != TypeId::kStruct ||
      r->values()->type().id() != TypeId::kStruct) {
    return arrow::fail(
        ArrowError::invalid_argument("list struct merge needs two lists of structs"));
  }
  // A list without rows also passes this test, as 0 equals 0. If both sides are all null the right
  // one supplies the rows.
  if (l->null_count() == l->length()) return null_side_merge(*l, *r, *r);
  if (r->null_count() == r->length()) return null_side_merge(*l, *r, *l);
  // The length is compared first, so the loop never reads past the end of the right side's
  // offsets. It runs to length inclusive because there is one more offset than there are rows.
  bool same = l->length() == r->length();
  for (int64_t i = 0; same && i <= l->length(); ++i) {
    same = l->raw_value_offsets()[i] == r->raw_value_offsets()[i];
  }
  if (!same) {
    return arrow::fail(ArrowError::invalid_argument(
        "Attempt to merge list struct arrays which do not have same offsets"));
  }
  // The complete values arrays are merged, which is why the offsets were compared as stored rather
  // than relative to their start. Values arrays of different lengths are refused by struct_merge
  // even when the offsets agree.
  TRY_ASSIGN(auto values, struct_merge(l->values()->as<arrow::StructArray>(),
                                       r->values()->as<arrow::StructArray>()));
  arrow::Field item(l->value_field().name(), values->type(), l->value_field().nullable());
  auto offsets = arrow::Buffer::copy(l->raw_value_offsets(),
                                     (l->length() + 1) * static_cast<int64_t>(sizeof(int32_t)));
  TRY_ASSIGN(auto list, arrow::ListArray::make(item, offsets, values, l->nulls()));
  return list;
}

arrow::Result<arrow::RecordBatch> batch_merge(const arrow::RecordBatch& left,
                                              const arrow::RecordBatch& right) {
  // Checked here as well as in struct_merge, so that callers see a message about batches rather
  // than about struct arrays.
  if (left.num_rows() != right.num_rows()) {
    return arrow::fail(ArrowError::invalid_argument(
        fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                    left.num_rows(), right.num_rows())));
  }
  TRY_ASSIGN(auto merged, struct_merge(*left.to_struct_array(), *right.to_struct_array()));
  return batch_from_struct_array(*left.schema(), *merged);
}

namespace {

// Whatever is neither a list nor a large list is named as a fixed-size list, so only those three
// kinds may be passed in.
const char* kind_name(TypeId id) {
  return id == TypeId::kList        ? "ListArray"
         : id == TypeId::kLargeList ? "LargeListArray"
                                    : "FixedSizeListArray";
}

// `id` is the kind the target asks for, not the kind that was found.
std::unexpected<ArrowError> wrong_values(bool left_side, TypeId id) {
  return arrow::fail(ArrowError::invalid_argument(
      fmt::format("{} list values should be {}", left_side ? "left" : "right", kind_name(id))));
}

// Offsets rebased to start at 0, so they address values trimmed to the list's own range.
template <class ListArray>
arrow::BufferRef rebased_offsets(const ListArray& list) {
  using offset_type = typename ListArray::offset_type;
  // Stored offsets {2, 3, 5} become {0, 1, 3}. A list without rows yields the single offset 0.
  const offset_type* raw = list.raw_value_offsets();
  std::vector<offset_type> out(static_cast<size_t>(list.length()) + 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = raw[i] - raw[0];
  return arrow::Buffer::from_vector(out);
}

// Counterpart of rebased_offsets; the two must be used together. For stored offsets {2, 3, 5} this
// is the slice of 3 values starting at 2, in which the rebased offsets {0, 1, 3} find the same
// elements.
template <class ListArray>
arrow::ArrayRef trimmed_values(const ListArray& list) {
  const auto* raw = list.raw_value_offsets();
  return list.values()->slice(raw[0], raw[list.length()] - raw[0]);
}

// Only item types that merge children read the right side's values; those must split into rows
// exactly as the left's do, or one row's elements would be paired with another's.
template <class ListArray>
arrow::Result<void> check_same_offsets(const arrow::Field& item, const ListArray& left,
                                       const ListArray& right) {
  switch (item.type().id()) {
    case TypeId::kStruct:
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kFixedSizeList:
      break;
    default:
      return {};
  }
  // Must be settled before the loop, which is bounded by the left length and would otherwise run
  // beyond a shorter right side.
  bool same = left.length() == right.length();
  const auto* l = left.raw_value_offsets();
  const auto* r = right.raw_value_offsets();
  // Compares positions relative to each side's first offset, so {0, 1, 3} and {2, 3, 5} agree
  // while {0, 1, 3} and {0, 2, 3} do not.
  for (int64_t i = 0; same && i <= left.length(); ++i) same = l[i] - l[0] == r[i] - r[0];
  if (!same) {
    return arrow::fail(ArrowError::invalid_argument(
        "Attempt to merge list arrays which do not have same offsets"));
  }
  return {};
}

// Lists are merged over the values their rows cover, at every level, with offsets rebased to
// match: a slice and a freshly built array line up by what they show, not by what lies beyond it
// in their buffers, and the left offsets need not start at 0.
template <class ListArray>
arrow::Result<arrow::ArrayRef> merge_lists(const arrow::Field& item, const ListArray& left,
                                           const ListArray& right) {
  // Comes before any values are merged: two splits with the same total, such as {0, 1, 3} and {0,
  // 2, 3}, would pass the struct merge's length check unnoticed. Nested lists return here for each
  // level and are checked again.
  TRY(check_same_offsets(item, left, right));
  TRY_ASSIGN(auto values,
             list_child_values_merge(item, trimmed_values(left), trimmed_values(right)));
  TRY_ASSIGN(auto out, ListArray::make(item, rebased_offsets(left), values,
                                       merge_validity(left.nulls(), right.nulls())));
  return out;
}

// Casts both columns to the list kind the target names. The left is tested first, so when neither
// fits the error speaks of the left.
template <class ListArray>
arrow::Result<arrow::ArrayRef> merge_list_columns(const arrow::Field& target, const arrow::Array& l,
                                                  const arrow::Array& r) {
  TypeId id = target.type().id();
  const auto* left = l.try_as<ListArray>();
  const auto* right = r.try_as<ListArray>();
  if (left == nullptr) return wrong_values(true, id);
  if (right == nullptr) return wrong_values(false, id);
  return merge_lists(target.type().value_field(), *left, *right);
}

// The values of the rows the lists show, as for variable-size lists.
arrow::Result<arrow::ArrayRef> merge_fixed_size_lists(const arrow::Field& target,
                                                      const arrow::Array& l,
                                                      const arrow::Array& r) {
  const auto* left = l.try_as<arrow::FixedSizeListArray>();
  const auto* right = r.try_as<arrow::FixedSizeListArray>();
  if (left == nullptr) return wrong_values(true, TypeId::kFixedSizeList);
  if (right == nullptr) return wrong_values(false, TypeId::kFixedSizeList);
  int32_t size = target.type().list_size();
  // Values are cut into rows of the target's size: a list of another size would join the
  // elements of different rows.
  if (left->list_size() != size || right->list_size() != size) {
    return arrow::fail(ArrowError::invalid_argument(
        fmt::format("Attempt to merge fixed size lists of sizes {} and {} into lists of size {}",
                    left->list_size(), right->list_size(), size)));
  }
  auto values_of = [&](const arrow::FixedSizeListArray& a) {
    // values() is not narrowed by the array's own offset, so the slice is computed here. An array
    // at offset 1 with 2 rows of size 2 covers 4 values starting at 2.
    return a.values()->slice(a.offset() * size, a.length() * size);
  };
  const arrow::Field& item = target.type().value_field();
  TRY_ASSIGN(auto values, list_child_values_merge(item, values_of(*left), values_of(*right)));
  TRY_ASSIGN(auto out,
             arrow::FixedSizeListArray::make(item, size, values, left->length(),
                                             merge_validity(left->nulls(), right->nulls())));
  return out;
}

// Matches on the name and on whether both are structs, nothing more. An int32 column satisfies a
// string target of the same name, but a struct does not; a field that fails on this point is
// passed over and the search goes on.
const arrow::Field* find_like(const std::vector<arrow::Field>& fields, const arrow::Field& target,
                              size_t* index) {
  bool want_struct = target.type().id() == TypeId::kStruct;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name() == target.name() &&
        (fields[i].type().id() == TypeId::kStruct) == want_struct) {
      *index = i;
      return &fields[i];
    }
  }
  return nullptr;
}

}  // namespace

// Dispatches on the target's item type and closes the recursion: lists come back here with their
// own item type, and structs go to struct_merge_with_schema, which may meet lists again. The depth
// is thus set by the target's nesting.
arrow::Result<arrow::ArrayRef> list_child_values_merge(const arrow::Field& item,
                                                       const arrow::ArrayRef& left,
                                                       const arrow::ArrayRef& right) {
  switch (item.type().id()) {
    case TypeId::kList:
      return merge_list_columns<arrow::ListArray>(item, *left, *right);
    case TypeId::kLargeList:
      return merge_list_columns<arrow::LargeListArray>(item, *left, *right);
    case TypeId::kFixedSizeList:
      return merge_fixed_size_lists(item, *left, *right);
    case TypeId::kStruct: {
      const auto* l = left->try_as<arrow::StructArray>();
      const auto* r = right->try_as<arrow::StructArray>();
      if (l == nullptr || r == nullptr) {
        return arrow::fail(
            ArrowError::invalid_argument("struct list values should be StructArray"));
      }
      TRY_ASSIGN(auto out, struct_merge_with_schema(*l, *r, item.type().fields()));
      return out;
    }
    default:
      // Plain values cannot be merged child by child, so the left ones are returned as they are,
      // without conversion to the item type and without reading the right ones.
      return left;
  }
}

// Goes through the target's fields in order and looks each one up on both sides. Input fields the
// target does not name are dropped, and target fields that neither side holds are left out instead
// of being filled with nulls, so the result can have fewer fields than the target.
arrow::Result<std::shared_ptr<const arrow::StructArray>> struct_merge_with_schema(
    const arrow::StructArray& left, const arrow::StructArray& right,
    const std::vector<arrow::Field>& fields) {
  if (left.length() != right.length()) {
    return arrow::fail(ArrowError::invalid_argument(
        fmt::format("Attempt to merge struct arrays of different lengths: {} != {}", left.length(),
                    right.length())));
  }
  auto validity = merge_validity(left.nulls(), right.nulls());
  std::vector<arrow::Field> out_fields;
  std::vector<arrow::ArrayRef> columns;
  for (const auto& t : fields) {
    size_t li = 0;
    size_t ri = 0;
    const arrow::Field* lm = find_like(left.struct_fields(), t, &li);
    const arrow::Field* rm = find_like(right.struct_fields(), t, &ri);
    if (lm == nullptr && rm == nullptr) continue;
    if (lm == nullptr) {
      // The source's own field is kept, not the target's: the column is not converted, so its type
      // and nullability must stay those of the array.
      out_fields.push_back(*rm);
      columns.push_back(apply_parent_validity(right.field(static_cast<int>(ri)), right.nulls()));
      continue;
    }
    const arrow::ArrayRef& lc = left.field(static_cast<int>(li));
    if (rm == nullptr) {
      out_fields.push_back(*lm);
      columns.push_back(apply_parent_validity(lc, left.nulls()));
      continue;
    }
    const arrow::ArrayRef& rc = right.field(static_cast<int>(ri));
    // Both sides hold the name here, and find_like made them agree with the target on being
    // structs. That is what the struct casts below rely on. It does not tell list kinds apart, so
    // the list cases check those themselves.
    switch (t.type().id()) {
      case TypeId::kStruct: {
        TRY_ASSIGN(auto merged,
                   struct_merge_with_schema(lc->as<arrow::StructArray>(),
                                            rc->as<arrow::StructArray>(), t.type().fields()));
        // Name and nullability follow the target, but the type comes from the merged array, since
        // children that neither side holds are missing from it.
        out_fields.emplace_back(t.name(), merged->type(), t.nullable());
        columns.push_back(std::move(merged));
        break;
      }
      case TypeId::kList: {
        TRY_ASSIGN(auto merged, merge_list_columns<arrow::ListArray>(t, *lc, *rc));
        out_fields.push_back(t);
        columns.push_back(std::move(merged));
        break;
      }
      case TypeId::kLargeList: {
        TRY_ASSIGN(auto merged, merge_list_columns<arrow::LargeListArray>(t, *lc, *rc));
        out_fields.push_back(t);
        columns.push_back(std::move(merged));
        break;
      }
      case TypeId::kFixedSizeList: {
        TRY_ASSIGN(auto merged, merge_fixed_size_lists(t, *lc, *rc));
        out_fields.push_back(t);
        columns.push_back(std::move(merged));
        break;
      }
      default:
        // The left column wins for the whole column: a null in it is not filled from the right.
        out_fields.push_back(*lm);
        columns.push_back(apply_parent_validity(lc, left.nulls()));
    }
  }
  // A struct of no fields has no length of its own: a target naming nothing either side holds
  // is refused rather than answered with an empty struct of the inputs' length.
  if (out_fields.empty()) {
    return arrow::fail(ArrowError::invalid_argument(
        "Attempt to merge into a target that names no field of either input"));
  }
  return arrow::StructArray::make(std::move(out_fields), std::move(columns), left.length(),
                                  validity);
}

arrow::Result<arrow::RecordBatch> batch_merge_with_schema(const arrow::RecordBatch& left,
                                                          const arrow::RecordBatch& right,
                                                          const arrow::Schema& target) {
  if (left.num_rows() != right.num_rows()) {
    return arrow::fail(ArrowError::invalid_argument(
        fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                    left.num_rows(), right.num_rows())));
  }
  // Only the target's fields are used. The left schema is what goes into the rebuilt batch, as in
  // batch_merge.
  TRY_ASSIGN(auto merged, struct_merge_with_schema(*left.to_struct_array(),
                                                   *right.to_struct_array(), target.fields()));
  return batch_from_struct_array(*left.schema(), *merged);
}

}  // namespace torvo::arrow_ext
