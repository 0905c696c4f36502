// Rewriting a whole B-tree index as its rows stream through: an update merges the kept old
// rows with the new ones, a remap moves the row ids of every page.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/compute/selection.h"
#include "platform/query/exec/sort.h"
#include "platform/query/physical/expr.h"
#include "torvo/index/dense_row_addr_map.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/scalar/btree_internal.h"
#include "torvo/index/training_data.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/query_error.h"

namespace torvo::index {

using namespace btree_detail;

namespace {

// The rows of `rows` (values, ids) that `retained` keeps, in their order.
Result<arrow::RecordBatch> retained_rows(const arrow::RecordBatch& rows,
                                         const RetainedRowFilter& retained) {
  const auto* ids = rows.column(1)->try_as<arrow::UInt64Array>();
  if (ids == nullptr) {
    return std::unexpected(TorvoError::internal("expected UInt64Array for row_id column"));
  }
  std::vector<uint32_t> keep;
  keep.reserve(static_cast<size_t>(ids->length()));
  for (int64_t i = 0; i < ids->length(); ++i) {
    if (!ids->is_null(i) && retained.keeps(ids->value(i))) keep.push_back(static_cast<uint32_t>(i));
  }
  if (keep.size() == static_cast<size_t>(rows.num_rows())) return rows;
  auto indices = arrow::UInt32Array::from_values(keep);
  TRY_ASSIGN(auto values, arrow::compute::take(*rows.column(0), *indices));
  TRY_ASSIGN(auto kept_ids, arrow::compute::take(*rows.column(1), *indices));
  auto batch = arrow::RecordBatch::make(rows.schema(), {values, kept_ids});
  if (!batch) return std::unexpected(TorvoError::arrow(batch.error().to_string()));
  return *batch;
}

}  // namespace

namespace {

// The rows of `rows` with their ids moved by `mapping`, deleted rows dropped; values keep their
// order, so the rows stay in page order.
Result<TrainingColumns> remap_rows(const arrow::RecordBatch& rows, const DenseRowAddrMap& dense) {
  const auto& ids = rows.column(1)->as<arrow::UInt64Array>();
  std::vector<uint32_t> keep;
  std::vector<uint64_t> new_ids;
  keep.reserve(static_cast<size_t>(ids.length()));
  new_ids.reserve(static_cast<size_t>(ids.length()));
  for (int64_t i = 0; i < ids.length(); ++i) {
    uint64_t id = ids.value(i);
    if (dense.find(id, &id) == DenseRowAddrMap::Found::kDeleted) continue;
    keep.push_back(static_cast<uint32_t>(i));
    new_ids.push_back(id);
  }
  TrainingColumns remapped;
  auto indices = arrow::UInt32Array::from_values(keep);
  TRY_ASSIGN(remapped.values, arrow::compute::take(*rows.column(0), *indices));
  remapped.ids = arrow::UInt64Array::from_values(new_ids);
  return remapped;
}

}  // namespace

// The rows of page files of the index, page by page in page order, as `value` / `_rowid`
// batches of one page each: every page checked against the lookup, read straight from its file
// without the index cache. Rows the filter drops or the mapping deletes are left out (a page
// may come out without rows); the mapping moves the others.
class BTreeIndex::PageStream final : public BatchStream {
 public:
  PageStream(BTreeIndex& index, std::vector<uint32_t> first_pages,
             const RetainedRowFilter* retained, const DenseRowAddrMap* mapping, RowGauge* gauge)
      : index_(index),
        first_pages_(std::move(first_pages)),
        retained_(retained),
        mapping_(mapping),
        gauge_(gauge),
        schema_(old_row_schema(index.data_type_)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    auto page = read();
    if (!page) return std::unexpected(sql::to_query_error(page.error()));
    return std::move(*page);
  }

 private:
  Result<std::optional<arrow::RecordBatch>> read() {
    while (file_ < first_pages_.size()) {
      const uint32_t first = first_pages_[file_];
      if (!pages_) {
        uint32_t local = 0;
        TRY_ASSIGN(reader_, index_.reader_for(first, &local, true));
        pages_.emplace(reader_, index_.batch_size_);
      }
      const auto at = static_cast<uint32_t>(pages_->position());
      TRY_ASSIGN(auto batch, pages_->next());
      if (!batch) {
        pages_.reset();
        reader_.reset();
        ++file_;
        continue;
      }
      TRY_ASSIGN(auto page,
                 index_.check_page(first + at, at, reader_->num_rows(), std::move(*batch)));
      const int64_t rows = page.batch.num_rows();
      if (gauge_) gauge_->add(rows);
      arrow::RecordBatch kept = std::move(page.batch);
      if (retained_) {
        TRY_ASSIGN(kept, retained_rows(kept, *retained_));
      }
      arrow::ArrayRef values = kept.column(0), ids = kept.column(1);
      if (mapping_) {
        TRY_ASSIGN(auto moved, remap_rows(kept, *mapping_));
        values = std::move(moved.values);
        ids = std::move(moved.ids);
      }
      if (gauge_) gauge_->drop(rows - values->length());
      TRY_ASSIGN(auto out, arrow::RecordBatch::make(schema_, {values, ids}));
      return std::optional<arrow::RecordBatch>(std::move(out));
    }
    return std::optional<arrow::RecordBatch>();
  }

  BTreeIndex& index_;
  std::vector<uint32_t> first_pages_;
  const RetainedRowFilter* retained_;
  const DenseRowAddrMap* mapping_;
  RowGauge* gauge_;
  arrow::SchemaRef schema_;
  size_t file_ = 0;
  std::shared_ptr<IndexFileReader> reader_;
  std::optional<IndexBatchStream> pages_;
};

namespace {

// The new rows of an update as `value` / `_rowid` batches, counted as they are handed in.
class NewRowStream final : public BatchStream {
 public:
  NewRowStream(BatchStream& source, const arrow::DataType& type, RowGauge& gauge)
      : source_(source),
        schema_(arrow::Schema::make(
            {arrow::Field(std::string(kValueColumn), type, true),
             arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), true)})),
        gauge_(gauge) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    TRY_ASSIGN(auto item, source_.next());
    if (!item) return item;
    auto v = item->schema()->index_of(kValueColumn);
    auto r = item->schema()->index_of(kRowIdColumn);
    if (!v || !r) {
      return std::unexpected(
          sql::to_query_error(TorvoError::internal("Expected option to have value")));
    }
    if (item->column(*v)->type() != schema_->field(0).type() ||
        item->column(*r)->type().id() != arrow::TypeId::kUInt64) {
      return std::unexpected(sql::to_query_error(TorvoError::invalid_input(
          fmt::format("cannot update a B-tree index on {} with {} values and {} row ids",
                      schema_->field(0).type().to_string(), item->column(*v)->type().to_string(),
                      item->column(*r)->type().to_string()))));
    }
    gauge_.add(item->num_rows());
    auto out = arrow::RecordBatch::make(schema_, {item->column(*v), item->column(*r)});
    if (!out)
      return std::unexpected(sql::to_query_error(TorvoError::arrow(out.error().to_string())));
    return std::optional<arrow::RecordBatch>(std::move(*out));
  }

 private:
  BatchStream& source_;
  arrow::SchemaRef schema_;
  RowGauge& gauge_;
};

}  // namespace

// The kept old rows, read page by page, and the new rows, sorted, are merged by value as they
// stream into the new index's pages.
Result<void> BTreeIndex::update(BatchStream& new_data, IndexStore& dest,
                                const RetainedRowFilter* retained) {
  const auto declared = new_data.schema();
  std::optional<int> value_at;
  // Both columns are looked up before anything is read, with the engine's own text for a field
  // a schema lacks, as the sort of the new rows would give it.
  for (std::string_view column : {kValueColumn, kRowIdColumn}) {
    std::optional<int> at;
    if (declared) {
      if (auto found = declared->index_of(column); found) at = *found;
    }
    if (!at) {
      std::string fields;
      for (int i = 0; declared && i < declared->num_fields(); ++i) {
        fields += fmt::format("{}\"{}\"", i ? ", " : "", declared->field(i).name());
      }
      return std::unexpected(TorvoError::arrow(
          fmt::format("Schema error: Unable to get field named \"{}\". Valid fields: [{}]",
                      column, fields)));
    }
    if (column == kValueColumn) value_at = at;
  }
  // New values of another type are refused here, naming the index's type and theirs, rather than
  // by the union of old and new rows, whose schema mismatch names neither the index nor the
  // column.
  if (declared->field(*value_at).type() != data_type_) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("cannot update a B-tree index on {} with {} values", data_type_.to_string(),
                    declared->field(*value_at).type().to_string())));
  }
  RowGauge gauge;
  auto old_rows = std::make_shared<sql::OneShotExec>(
      std::make_unique<PageStream>(*this, file_first_pages(), retained, nullptr, &gauge));
  // The new rows are sorted here whatever order they come in: a merge of rows out of order
  // would write pages the lookup cannot find rows in.
  auto new_rows = std::make_shared<sql::OneShotExec>(
      std::make_unique<NewRowStream>(new_data, data_type_, gauge));
  auto sorted_new = query::exec::SortExec::make(
      {{query::column_expr(std::string(kValueColumn), 0), false, true}}, new_rows);
  if (!sorted_new) return std::unexpected(sql::from_query_error(sorted_new.error()));
  return merge_sorted_into_btree({old_rows, *sorted_new}, dest, batch_size_, gauge, true);
}

// Writes the remapped index into `dest` and answers nothing more: the caller, which chose the
// store, makes the index's record from it (its details do not change with a remap).
Result<void> BTreeIndex::remap(const RowAddrMapping& mapping, IndexStore& dest) {
  const DenseRowAddrMap dense(mapping);
  return remap_dense(dense, dest);
}

// Page file by page file: the rows of each, moved page by page, are trained as they stream.
Result<void> BTreeIndex::remap_dense(const DenseRowAddrMap& dense, IndexStore& dest) {
  RowGauge gauge;
  if (!ranges_to_files_) {
    PageStream rows(*this, file_first_pages(), nullptr, &dense, &gauge);
    return write_btree(rows, dest, batch_size_, std::nullopt, std::nullopt, &gauge);
  }
  // Partition by partition, renumbered 0, 1, ... in page order, then joined again.
  std::vector<std::string> page_names, lookup_names;
  uint64_t k = 0;
  for (const uint32_t first : file_first_pages()) {
    PageStream rows(*this, {first}, nullptr, &dense, &gauge);
    const uint64_t id = k++ << 32;
    TRY(write_btree(rows, dest, batch_size_, id, std::nullopt, &gauge));
    page_names.push_back(partition_file_name(id, kBTreePagesFile));
    lookup_names.push_back(partition_file_name(id, kBTreeLookupFile));
  }
  return merge_btree_partitions(dest, page_names, lookup_names);
}

}  // namespace torvo::index
