/*
 * Gathers the rows of one partition, copying the value bytes of each piece straight into one
 * growing buffer per column. The constructor decides from the schema whether that is possible at
 * all, and add() decides again for each piece. Once a piece has to be kept whole, all later
 * non-empty pieces are kept too, so the copied rows come before the kept ones. finish() relies on
 * that to restore the order: it wraps the buffers as arrays and appends the kept pieces.
 */
#include "torvo/index/vector/builder/partition_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/arrow/array.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/compute/concat.h"

namespace torvo::index {
namespace {

// Bytes per value of a fixed-width type other than Boolean (bits); nullopt otherwise.
std::optional<int32_t> byte_width(const arrow::DataType& t) {
  if (t.id() == arrow::TypeId::kBoolean) return std::nullopt;
  return t.value_byte_width();
}

// The first byte of row 0 of a copyable column, offsets applied.
const uint8_t* first_value(const arrow::Array& column, int32_t list_size, int64_t width) {
  if (list_size == 0) {
    return column.data()->buffers[1]->data() + column.offset() * width;
  }
  const auto& list = column.as<arrow::FixedSizeListArray>();
  const arrow::Array& child = *list.values();
  // Both offsets count child values, not rows, so one multiplication by the value width turns
  // their sum into bytes.
  return child.data()->buffers[1]->data() + (child.offset() + list.value_offset(0)) * width;
}

}  // namespace

PartitionRows::PartitionRows(arrow::SchemaRef schema, uint64_t expected_rows)
    : schema_(std::move(schema)), expected_(expected_rows) {
  for (const auto& f : schema_->fields()) {
    Column c;
    const arrow::DataType& t = f.type();
    if (auto w = byte_width(t)) {
      c.value_width = *w;
    } else if (t.id() == arrow::TypeId::kFixedSizeList && t.list_size() > 0) {
      auto w = byte_width(t.value_field().type());
      if (!w) streaming_ = false;
      c.list_size = t.list_size();
      // The 0 used when the item type has no byte width is never read by add(), since streaming_
      // is already false and the piece is kept.
      c.value_width = w.value_or(0);
    } else {
      streaming_ = false;
    }
    // Pushed for columns that cannot be copied as well, so that columns_[i] always describes field
    // i of the schema.
    columns_.push_back(std::move(c));
  }
}

Result<arrow::RecordBatch> PartitionRows::project(const arrow::RecordBatch& piece) const {
  std::vector<arrow::ArrayRef> columns;
  for (const auto& f : schema_->fields()) {
    auto c = piece.column_by_name(f.name());
    if (!c) return fail(TorvoError::internal("shuffled partition lacks column " + f.name()));
    // The types must match exactly, because add() copies raw bytes at the width worked out from
    // the schema and converts nothing.
    if (c->type() != f.type()) {
      return fail(TorvoError::internal("shuffled partition column " + f.name() + " is " +
                                       c->type().to_string() + ", not " + f.type().to_string()));
    }
    columns.push_back(std::move(c));
  }
  return converted(arrow::RecordBatch::make(schema_, std::move(columns)));
}

// Expects a projected piece, as columns are matched by position. The copy carries no validity, so
// a null list row or a null item inside a list rules out the whole piece.
bool PartitionRows::copyable(const arrow::RecordBatch& piece) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    const arrow::Array& c = *piece.column(static_cast<int>(i));
    if (c.null_count() != 0) return false;
    if (columns_[i].list_size > 0 && c.as<arrow::FixedSizeListArray>().values()->null_count() != 0) {
      return false;
    }
  }
  return true;
}

Result<void> PartitionRows::add(const arrow::RecordBatch& piece) {
  TRY_ASSIGN(arrow::RecordBatch projected, project(piece));
  const auto n = static_cast<uint64_t>(projected.num_rows());
  rows_ += n;
  // Returns before the choice below, so an empty piece never ends the copying.
  if (n == 0) return {};
  // The test on kept_ preserves row order: a copyable piece arriving after a kept one must not
  // join the buffers, which finish() puts first.
  if (!streaming_ || !kept_.empty() || !copyable(projected)) {
    kept_.push_back(std::move(projected));
    return {};
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    Column& c = columns_[i];
    // A list of 3 float32 values takes 4 x 3 = 12 bytes per row; a plain uint64 column takes 8.
    const int64_t row_bytes = c.value_width * (c.list_size > 0 ? c.list_size : 1);
    if (c.values.capacity() == 0) {
      // Runs for the first copied piece. With 2 rows expected and 4 arriving, it reserves room for
      // 4.
      c.values.reserve(row_bytes * static_cast<int64_t>(std::max(expected_, n)));
    }
    c.values.append(first_value(*projected.column(static_cast<int>(i)), c.list_size, c.value_width),
                    row_bytes * static_cast<int64_t>(n));
  }
  copied_rows_ += n;
  return {};
}

Result<arrow::RecordBatch> PartitionRows::copied() {
  std::vector<arrow::ArrayRef> arrays;
  const auto length = static_cast<int64_t>(copied_rows_);
  for (size_t i = 0; i < columns_.size(); ++i) {
    Column& c = columns_[i];
    const auto& f = schema_->field(static_cast<int>(i));
    arrow::BufferRef values = c.values.finish();
    if (c.list_size == 0) {
      arrays.push_back(arrow::make_array(arrow::ArrayData::make_unchecked(
          f.type(), length, {nullptr, std::move(values)}, {}, nullptr, 0, 0)));
      continue;
    }
    // The buffer holds the items of all rows end to end, so the child is list_size times as long
    // as the column: 9 rows of 3 values make 27.
    const arrow::Field& item = f.type().value_field();
    auto child = arrow::make_array(arrow::ArrayData::make_unchecked(
        item.type(), length * c.list_size, {nullptr, std::move(values)}, {}, nullptr, 0, 0));
    TRY_ASSIGN(auto list, converted(arrow::FixedSizeListArray::make(item, c.list_size,
                                                                      std::move(child), length,
                                                                      std::nullopt)));
    arrays.push_back(std::move(list));
  }
  copied_rows_ = 0;
  return converted(arrow::RecordBatch::make(schema_, std::move(arrays)));
}

Result<arrow::RecordBatch> PartitionRows::finish() {
  std::vector<arrow::RecordBatch> parts;
  // Skipped when every row was kept, as there is then nothing in the buffers to put first.
  if (copied_rows_ > 0 || kept_.empty()) {
    TRY_ASSIGN(auto first, copied());
    if (kept_.empty()) {
      rows_ = 0;
      return first;
    }
    parts.push_back(std::move(first));
  }
  for (auto& b : kept_) parts.push_back(std::move(b));
  kept_.clear();
  rows_ = 0;
  return converted(arrow::compute::concat_batches(schema_, parts));
}

}  // namespace torvo::index
