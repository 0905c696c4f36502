// One partition's rows gathered into a single batch as its pieces arrive.
//
// A partition comes back from the shuffle in pieces; concatenating them at the end holds every
// piece and the whole partition at once. PartitionRows copies each piece into the partition's
// columns when it arrives, so a piece can go as soon as it is added. Columns of fixed-width values
// and fixed-size lists of them, without nulls, are copied this way (the row ids and every code
// column); a piece that does not fit that form is kept and concatenated at the end.
//
//   PartitionRows rows(schema, expected_rows);
//   while (auto piece = next()) TRY(rows.add(*piece));
//   TRY_ASSIGN(arrow::RecordBatch all, rows.finish());
#pragma once

#include <cstdint>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "torvo/core/error.h"

namespace torvo::index {

class PartitionRows {
 public:
  // `schema` names the columns kept (taken from each piece by name); `expected_rows` sizes the
  // columns up front (more rows still fit: the columns grow).
  PartitionRows(arrow::SchemaRef schema, uint64_t expected_rows);

  // A piece lacking a column of the schema, or holding one of another type, is an error.
  Result<void> add(const arrow::RecordBatch& piece);
  // Every row added, in the order added. Leaves the gatherer empty.
  Result<arrow::RecordBatch> finish();

  uint64_t num_rows() const { return rows_; }

 private:
  struct Column {
    int32_t list_size = 0;  // 0: a plain fixed-width column
    int64_t value_width = 0;
    arrow::MutableBuffer values;
  };
  Result<arrow::RecordBatch> project(const arrow::RecordBatch& piece) const;
  bool copyable(const arrow::RecordBatch& piece) const;
  Result<arrow::RecordBatch> copied();

  arrow::SchemaRef schema_;
  uint64_t expected_;
  bool streaming_ = true;  // every column is of a form copied piece by piece
  std::vector<Column> columns_;
  uint64_t copied_rows_ = 0;
  uint64_t rows_ = 0;
  // Pieces after the first one that could not be copied, concatenated by finish().
  std::vector<arrow::RecordBatch> kept_;
};

}  // namespace torvo::index
