// Training a B-tree index: pages written as sorted rows stream in, and the partitions of a
// distributed training joined into one index (their lookups concatenated, or their pages merged
// by value).
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/arrow/compute/concat.h"
#include "platform/query/exec/basic_nodes.h"
#include "platform/query/exec/sort.h"
#include "platform/query/physical/expr.h"
#include "torvo/index/checksum.h"
#include "torvo/index/scalar/btree.h"
#include "torvo/index/scalar/btree_internal.h"
#include "torvo/index/training_data.h"
#include "torvo/sql/exec_nodes.h"
#include "torvo/sql/query_error.h"
#include "torvo/sql/rechunk.h"
#include "torvo/sql/session.h"

namespace torvo::index {

namespace btree_detail {

// Rows held by rewrites of whole indexes, and the most there were at once.
std::atomic<int64_t> g_rows_held{0};
std::atomic<int64_t> g_peak_rows_held{0};

}  // namespace btree_detail

using namespace btree_detail;

namespace {

// Writes pages of `batch_size` rows as rows arrive in page order, and the lookup at the end.
// Holds less than one page besides the batch it is given.
class PageWriter {
 public:
  PageWriter(IndexStore& store, uint64_t batch_size, std::optional<uint64_t> range_id,
             std::optional<bool> range_partitioned, RowGauge* gauge)
      : store_(store),
        batch_size_(batch_size),
        range_id_(range_id),
        range_partitioned_(range_partitioned.value_or(range_id.has_value())),
        gauge_(gauge) {}

  // Rows `values` / `ids` of one batch, after the rows given before.
  Result<void> add(const arrow::ArrayRef& values, const arrow::ArrayRef& ids) {
    TRY(set_type(values->type()));
    const int64_t n = values->length();
    for (int64_t at = 0; at < n;) {
      const int64_t take =
          std::min<int64_t>(n - at, static_cast<int64_t>(batch_size_) - pending_rows_);
      pending_values_.push_back(values->slice(at, take));
      pending_ids_.push_back(ids->slice(at, take));
      pending_rows_ += take;
      at += take;
      if (pending_rows_ == static_cast<int64_t>(batch_size_)) TRY(flush());
    }
    return {};
  }

  // Rows of two types cannot share a page file of one schema. They are refused as the caller's
  // input, naming both types, before the page that would mix them is cut: the page batch's own
  // schema mismatch would name only the page file's field, which the caller never wrote.
  Result<void> set_type(const arrow::DataType& type) {
    if (!type_) {
      type_ = type;
    } else if (*type_ != type) {
      return std::unexpected(TorvoError::invalid_input(fmt::format(
          "B-tree training rows change type from {} to {}", type_->to_string(), type.to_string())));
    }
    return {};
  }

  Result<void> finish() {
    if (!type_) {
      return std::unexpected(TorvoError::invalid_input("Index training data missing value column"));
    }
    TRY(flush());
    TRY(open_pages());
    TRY(pages_writer_->finish());
    const arrow::DataType& type = *type_;
    TRY_ASSIGN(auto min_array, scalars_to_array(type, mins_));
    TRY_ASSIGN(auto max_array, scalars_to_array(type, maxs_));
    TRY_ASSIGN(auto lookup, arrow::RecordBatch::make(
                                lookup_schema(type),
                                {min_array, max_array, arrow::UInt32Array::from(null_counts_),
                                 arrow::UInt32Array::from(page_numbers_),
                                 arrow::UInt64Array::from_values(checksums_)}));
    TRY_ASSIGN(auto lookup_writer,
               store_.new_index_file(name(kBTreeLookupFile), lookup_schema(type)));
    if (lookup.num_rows() > 0) TRY(lookup_writer->write_record_batch(lookup));
    // Every lookup this system writes, a merge of partitions into one index's included, names
    // its layout ("false" reads as an absent key does) and carries the checksums by which a
    // page read, and the load, tell a page file or lookup changed since it was written.
    TRY(lookup_writer->finish(
        {{std::string(kBatchSizeKey), std::to_string(batch_size_)},
         {std::string(kRangePartitionedKey), range_partitioned_ ? "true" : "false"},
         {std::string(kLookupChecksumKey),
          std::to_string(checksum_rows(lookup.columns(), 0, lookup.num_rows()))}}));
    return {};
  }

 private:
  std::string name(std::string_view base) const {
    return range_id_ ? partition_file_name(*range_id_, base) : std::string(base);
  }

  // The page file is made with its first page (or at finish), not before any row is read: a
  // training that fails before then (a stream without _rowid, an error item) leaves no file
  // rather than an unfinished one. Neither is ever read (only a lookup file makes an index),
  // and a finished training writes the same files either way.
  Result<void> open_pages() {
    if (!pages_writer_) {
      TRY_ASSIGN(pages_writer_, store_.new_index_file(name(kBTreePagesFile), page_schema(*type_)));
    }
    return {};
  }

  Result<void> flush() {
    if (pending_rows_ == 0) return {};
    if (page_numbers_.size() >= std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(
          TorvoError::invalid_input("B-tree index would need more than 2^32 pages"));
    }
    TRY(open_pages());
    arrow::ArrayRef values = pending_values_[0];
    arrow::ArrayRef ids = pending_ids_[0];
    if (pending_values_.size() > 1) {
      TRY_ASSIGN(values, arrow::compute::concat(pending_values_));
      TRY_ASSIGN(ids, arrow::compute::concat(pending_ids_));
    }
    const int64_t len = pending_rows_;
    pending_values_.clear();
    pending_ids_.clear();
    pending_rows_ = 0;
    TRY_ASSIGN(auto batch, arrow::RecordBatch::make(page_schema(*type_), {values, ids}));
    TRY(pages_writer_->write_page(batch));
    checksums_.push_back(checksum_rows(batch.columns(), 0, len));
    // Every type a page file can hold has a scalar form (the others fail creating the file), so
    // these convert.
    TRY_ASSIGN(auto min, scalar_at(*values, 0));
    TRY_ASSIGN(auto max, scalar_at(*values, len - 1));
    mins_.push_back(std::move(min));
    maxs_.push_back(std::move(max));
    null_counts_.push_back(static_cast<uint32_t>(values->null_count()));
    page_numbers_.push_back(static_cast<uint32_t>(page_numbers_.size()));
    if (gauge_) gauge_->drop(len);
    return {};
  }

  IndexStore& store_;
  uint64_t batch_size_;
  std::optional<uint64_t> range_id_;
  bool range_partitioned_;
  RowGauge* gauge_;
  std::optional<arrow::DataType> type_;
  std::unique_ptr<IndexWriter> pages_writer_;
  std::vector<arrow::ArrayRef> pending_values_, pending_ids_;
  int64_t pending_rows_ = 0;
  // One entry per page written.
  std::vector<query::ScalarValue> mins_, maxs_;
  std::vector<std::optional<uint32_t>> null_counts_, page_numbers_;
  std::vector<uint64_t> checksums_;
};

}  // namespace

namespace btree_detail {

// Trains from `sorted` as its batches come: pages are written as they fill.
Result<void> write_btree(BatchStream& sorted, IndexStore& store, uint64_t batch_size,
                         std::optional<uint64_t> range_id, std::optional<bool> range_partitioned,
                         RowGauge* gauge) {
  // Checked here as well as in the plugin's request, for update and remap call this with the
  // size the stored index carries: a page of no rows holds nothing (every query would find no
  // rows), and page numbers and sizes are 32-bit so that a row's place, page x size, fits in 64
  // bits. Refused before the page file is created.
  if (batch_size == 0 || batch_size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        TorvoError::invalid_input(fmt::format("B-tree page size must be between 1 and {}, got {}",
                                              std::numeric_limits<uint32_t>::max(), batch_size)));
  }
  PageWriter writer(store, batch_size, range_id, range_partitioned, gauge);
  // The columns are taken from each batch by name, so a stream whose declared schema lacks
  // `value` still trains from batches that carry it; with neither, finish() refuses it.
  if (auto schema = sorted.schema(); schema) {
    if (auto i = schema->index_of(kValueColumn); i) TRY(writer.set_type(schema->field(*i).type()));
  }
  while (true) {
    auto item = sorted.next();
    if (!item) return std::unexpected(sql::from_query_error(item.error()));
    if (!*item) break;
    const arrow::RecordBatch& batch = **item;
    auto v = batch.schema()->index_of(kValueColumn);
    auto r = batch.schema()->index_of(kRowIdColumn);
    if (!v || !r) return std::unexpected(TorvoError::internal("Expected option to have value"));
    const arrow::ArrayRef& ids = batch.column(*r);
    // The scans that feed training give UInt64 row ids without nulls, so only a caller's own
    // stream brings these. They are refused as that caller's input, in words naming the training
    // column, before the rows reach a page: the page batch's schema check would name only the
    // page file's non-null `ids` field.
    if (ids->type().id() != arrow::TypeId::kUInt64) {
      return std::unexpected(
          TorvoError::invalid_input("Index training data _rowid must be UInt64"));
    }
    if (ids->null_count() > 0) {
      return std::unexpected(TorvoError::invalid_input("Index training data has null row ids"));
    }
    TRY(writer.add(batch.column(*v), ids));
  }
  return writer.finish();
}

}  // namespace btree_detail

uint64_t btree_rewrite_peak_rows() {
  return static_cast<uint64_t>(std::max<int64_t>(g_peak_rows_held.load(), 0));
}

void reset_btree_rewrite_peak_rows() { g_peak_rows_held.store(g_rows_held.load()); }

Result<void> train_btree(BatchStream& sorted, IndexStore& store, uint64_t batch_size,
                         std::optional<uint64_t> range_id, std::optional<bool> range_partitioned) {
  return write_btree(sorted, store, batch_size, range_id, range_partitioned, nullptr);
}

Result<void> train_btree_index(BatchStream& data, IndexStore& store, uint64_t batch_size) {
  TRY_ASSIGN(auto columns, collect_training_columns(data));
  TRY_ASSIGN(auto sorted, sort_training_columns(columns));
  auto stream = training_stream(sorted);
  return train_btree(*stream, store, batch_size);
}

namespace {

// Drops the partition files a merge has replaced, lookups first, each side in ascending
// partition id (the order the merge took them in; the deletes are independent, so their order
// matters to nothing else). Only names of the partition form go: a caller's list may name other
// files. A failed delete leaves a stray file, not a broken index.
void remove_partition_files(IndexStore& store,
                            const std::vector<std::pair<uint64_t, std::string>>& lookups,
                            const std::map<uint64_t, std::string>& pages) {
  const auto remove = [&](const std::string& name, std::string_view suffix) {
    if (name.starts_with("part_") && name.ends_with(suffix)) (void)store.delete_index_file(name);
  };
  for (const auto& [_, name] : lookups) remove(name, "_page_lookup.torvo");
  for (const auto& [_, name] : pages) remove(name, "_page_data.torvo");
}

struct LookupSettings {
  uint64_t batch_size = kDefaultBTreeBatchSize;
  bool range_partitioned = false;
};

LookupSettings lookup_settings(const arrow::Schema& schema) {
  LookupSettings out;
  for (const auto& [k, v] : schema.metadata()) {
    if (k == kBatchSizeKey) out.batch_size = parse_u64(v).value_or(kDefaultBTreeBatchSize);
    if (k == kRangePartitionedKey) out.range_partitioned = v == "true";
  }
  // A page of no rows holds nothing: taken as the default rather than losing every row.
  if (out.batch_size == 0) out.batch_size = kDefaultBTreeBatchSize;
  return out;
}

// One range-partitioned lookup over the partitions' page files, partitions in ascending id.
// The partition lookups are read whole and joined before writing: a lookup holds one row per
// page, and the joined lookup's checksum covers all its rows.
Result<void> concat_partition_lookups(IndexStore& store,
                                      std::vector<std::pair<uint64_t, std::string>> lookups,
                                      uint64_t batch_size) {
  std::sort(lookups.begin(), lookups.end());
  std::vector<arrow::RecordBatch> parts;
  nlohmann::json pages = nlohmann::json::array();
  uint64_t offset = 0;
  for (const auto& [id, name] : lookups) {
    TRY_ASSIGN(auto reader, store.open_index_file(name));
    TRY_ASSIGN(auto batch, reader->read_range(0, reader->num_rows()));
    // The joined lookup names one page size, and the loader reads every partition's page file
    // at it (page l of a file starts at row l x the size): a partition written at another size
    // would have its pages looked for at the wrong rows, and the loader refuses such an index as
    // damaged. Refused here instead, before anything is written, naming the cause.
    if (lookup_settings(*reader->schema()).batch_size != batch_size) {
      return std::unexpected(TorvoError::invalid_input("B-tree partitions differ in page size"));
    }
    const auto at = batch.schema()->index_of("page_idx");
    if (!at) {
      return std::unexpected(
          TorvoError::internal("Column 'page_idx' not found in RecordBatch schema"));
    }
    if (batch.column(*at)->type().id() != arrow::TypeId::kUInt32) {
      return std::unexpected(
          TorvoError::internal("Failed to downcast 'page_idx' column to UInt32Array"));
    }
    const auto& local = batch.column(*at)->as<arrow::UInt32Array>();
    std::vector<uint32_t> global;
    for (int64_t i = 0; i < local.length(); ++i) {
      // The overflow the page numbers' checked addition of the offset reports, in its words.
      if (offset + local.value(i) >= (uint64_t{1} << 32)) {
        return std::unexpected(TorvoError(arrow::ArrowError::arithmetic_overflow(
            fmt::format("Overflow happened on: {} + {}", local.value(i), offset))));
      }
      global.push_back(static_cast<uint32_t>(offset + local.value(i)));
    }
    auto columns = batch.columns();
    columns[static_cast<size_t>(*at)] = arrow::UInt32Array::from_values(global);
    TRY_ASSIGN(auto renumbered, arrow::RecordBatch::make(batch.schema(), columns));
    parts.push_back(std::move(renumbered));
    pages.push_back({id, batch.num_rows()});
    offset += static_cast<uint64_t>(batch.num_rows());
  }
  const auto schema = arrow::Schema::make(parts[0].schema()->fields());
  TRY_ASSIGN(auto merged, arrow::compute::concat_batches(schema, parts));
  TRY_ASSIGN(auto writer, store.new_index_file(std::string(kBTreeLookupFile), schema));
  if (merged.num_rows() > 0) TRY(writer->write_record_batch(merged));
  TRY(writer->finish({{std::string(kBatchSizeKey), std::to_string(batch_size)},
                      {std::string(kRangePartitionedKey), "true"},
                      {std::string(kPagesPerPartitionKey), pages.dump()},
                      {std::string(kLookupChecksumKey),
                       std::to_string(checksum_rows(merged.columns(), 0, merged.num_rows()))}}));
  // Only now that the merged lookup exists may the partition lookups go; their pages stay.
  remove_partition_files(store, lookups, {});
  return {};
}

}  // namespace

namespace btree_detail {

// The schema old rows travel in: `value` of the index's type, `_rowid` never null.
arrow::SchemaRef old_row_schema(const arrow::DataType& type) {
  return arrow::Schema::make(
      {arrow::Field(std::string(kValueColumn), type, true),
       arrow::Field(std::string(kRowIdColumn), arrow::DataType::uint64(), false)});
}

}  // namespace btree_detail

namespace {

// The pages of one partition in the order of its lookup's rows, each checked against the
// lookup's checksum, as `value` / `_rowid` batches of one page each.
class PartitionPageStream final : public BatchStream {
 public:
  PartitionPageStream(std::shared_ptr<IndexFileReader> pages, arrow::RecordBatch lookup,
                      uint64_t batch_size, const IndexStore& store, RowGauge* gauge)
      : pages_(std::move(pages)),
        lookup_(std::move(lookup)),
        schema_(old_row_schema(pages_->schema()->field(0).type())),
        batch_size_(batch_size),
        store_(store),
        gauge_(gauge) {}
  arrow::SchemaRef schema() const override { return schema_; }
  query::Result<std::optional<arrow::RecordBatch>> next() override {
    if (row_ >= lookup_.num_rows()) return std::nullopt;
    auto page = read(row_++);
    if (!page) return std::unexpected(sql::to_query_error(page.error()));
    return std::optional<arrow::RecordBatch>(std::move(*page));
  }

 private:
  Result<arrow::RecordBatch> read(int64_t row) {
    const uint32_t number = lookup_.column(3)->as<arrow::UInt32Array>().value(row);
    TRY_ASSIGN(auto page, pages_->read_batch(number, batch_size_));
    if (page.num_rows() == 0 || page.num_columns() != 2 ||
        lookup_.column(4)->as<arrow::UInt64Array>().value(row) !=
            checksum_rows(page.columns(), 0, page.num_rows())) {
      return std::unexpected(corrupt(
          store_,
          fmt::format("B-tree page {} of {} does not match its lookup", number, pages_->path())));
    }
    if (gauge_) gauge_->add(page.num_rows());
    TRY_ASSIGN(auto out, arrow::RecordBatch::make(schema_, {page.column(0), page.column(1)}));
    return out;
  }

  std::shared_ptr<IndexFileReader> pages_;
  arrow::RecordBatch lookup_;
  arrow::SchemaRef schema_;
  uint64_t batch_size_;
  const IndexStore& store_;
  RowGauge* gauge_;
  int64_t row_ = 0;
};

}  // namespace

namespace btree_detail {

// Merges sorted inputs (`value` / `_rowid`, each in value order) by value and writes them as
// the pages of a new plain index, page by page: the merge holds one batch of each input.
Result<void> merge_sorted_into_btree(std::vector<query::exec::ExecutionPlanRef> inputs,
                                     IndexStore& dest, uint64_t batch_size, RowGauge& gauge,
                                     bool spill) {
  auto from_query = [](const query::QueryError& e) { return sql::from_query_error(e); };
  auto united = query::exec::UnionExec::make(std::move(inputs));
  if (!united) return std::unexpected(from_query(united.error()));
  query::exec::LexOrdering by_value = {
      {query::column_expr(std::string(kValueColumn), 0), false, true}};
  auto merged = query::exec::SortPreservingMergeExec::make(by_value, *united);
  if (!merged) return std::unexpected(from_query(merged.error()));
  sql::PlanExecutionOptions options;
  options.use_spilling = spill;
  TRY_ASSIGN(auto stream, sql::execute_plan(*merged, std::move(options)));
  auto pages = sql::rechunk_stream(std::move(stream), batch_size);
  // The merged pages are written in the page file's own value/_rowid schema, as any build
  // writes them: the partitions' page files carry nothing else a reader looks at. Each input
  // reads its pages one by one; the merge holds one batch of each, so there is no read-ahead.
  return write_btree(*pages, dest, batch_size, std::nullopt, std::nullopt, &gauge);
}

}  // namespace btree_detail

namespace {

// Every partition's rows, checked against its lookup, merged by value into one plain index.
Result<void> merge_partition_pages(IndexStore& store,
                                   const std::vector<std::pair<uint64_t, std::string>>& lookups,
                                   const std::map<uint64_t, std::string>& page_files,
                                   uint64_t batch_size) {
  RowGauge gauge;
  std::vector<query::exec::ExecutionPlanRef> inputs;
  std::optional<arrow::DataType> type;
  for (const auto& [id, name] : lookups) {
    auto page_file = page_files.find(id);
    if (page_file == page_files.end()) {
      return std::unexpected(
          TorvoError::internal(fmt::format("Page file not found for partition ID: {}", id)));
    }
    // A partition's lookup holds a row per page: small beside its pages, which stream.
    TRY_ASSIGN(auto lookup_reader, store.open_index_file(name));
    TRY_ASSIGN(auto lookup, lookup_reader->read_range(0, lookup_reader->num_rows()));
    TRY_ASSIGN(auto pages, store.open_index_file(page_file->second));
    if (lookup.num_columns() != 5 || lookup.column(3)->type().id() != arrow::TypeId::kUInt32 ||
        lookup.column(4)->type().id() != arrow::TypeId::kUInt64 ||
        pages->schema()->num_fields() != 2 ||
        pages->schema()->field(1).type().id() != arrow::TypeId::kUInt64) {
      return std::unexpected(corrupt(store, "not a B-tree partition: " + name));
    }
    if (type && pages->schema()->field(0).type() != *type) {
      return std::unexpected(TorvoError::invalid_input("B-tree partitions differ in value type"));
    }
    type = pages->schema()->field(0).type();
    // Each partition's pages are read at the page size it was written with (builds may differ);
    // the merged index is written at `batch_size`.
    const uint64_t own_batch_size = lookup_settings(*lookup_reader->schema()).batch_size;
    inputs.push_back(std::make_shared<sql::OneShotExec>(std::make_unique<PartitionPageStream>(
        std::move(pages), std::move(lookup), own_batch_size, store, &gauge)));
  }
  if (!type) return std::unexpected(corrupt(store, "B-tree partition without a value type"));
  TRY(merge_sorted_into_btree(std::move(inputs), store, batch_size, gauge, false));
  remove_partition_files(store, lookups, page_files);
  return {};
}

}  // namespace

Result<void> merge_btree_partitions(IndexStore& store, const std::vector<std::string>& page_names,
                                    const std::vector<std::string>& lookup_names) {
  if (page_names.empty() || lookup_names.empty()) {
    return std::unexpected(TorvoError::internal("No partition files provided for merging"));
  }
  if (page_names.size() != lookup_names.size()) {
    return std::unexpected(TorvoError::internal(fmt::format(
        "Number of partition lookup files ({}) does not match number of partition page files ({})",
        lookup_names.size(), page_names.size())));
  }
  // The files are paired by partition id, so one id named twice on a side ("part_3_..." and
  // "part_03_...") is refused: which of the two belongs to the partition is not known, and
  // pairing either would merge one partition's pages twice and drop the other's.
  std::map<uint64_t, std::string> page_files;
  for (const auto& name : page_names) {
    TRY_ASSIGN(auto id, parse_partition_id(name));
    auto [at, fresh] = page_files.emplace(id, name);
    if (!fresh) {
      return std::unexpected(TorvoError::internal(fmt::format(
          "Two partition page files name partition {}: {} and {}", id, at->second, name)));
    }
  }
  std::vector<std::pair<uint64_t, std::string>> lookups;
  std::map<uint64_t, std::string> lookup_of;
  for (const auto& name : lookup_names) {
    TRY_ASSIGN(auto id, parse_partition_id(name));
    if (!page_files.contains(id)) {
      return std::unexpected(TorvoError::internal(fmt::format(
          "No corresponding page file found for lookup file: {} (partition_id: {})", name, id)));
    }
    auto [at, fresh] = lookup_of.emplace(id, name);
    if (!fresh) {
      return std::unexpected(TorvoError::internal(fmt::format(
          "Two partition lookup files name partition {}: {} and {}", id, at->second, name)));
    }
    lookups.emplace_back(id, name);
  }
  TRY_ASSIGN(auto first, store.open_index_file(lookup_names.front()));
  if (first->schema()->num_fields() == 0) {
    return std::unexpected(corrupt(store, "B-tree partition lookup without fields"));
  }
  const auto settings = lookup_settings(*first->schema());
  if (settings.range_partitioned) {
    return concat_partition_lookups(store, std::move(lookups), settings.batch_size);
  }
  return merge_partition_pages(store, lookups, page_files, settings.batch_size);
}

Result<void> merge_btree_partitions(IndexStore& store) {
  TRY_ASSIGN(auto files, store.list_files_with_sizes());
  std::vector<std::string> pages, lookups;
  for (const auto& f : files) {
    if (!f.path.starts_with("part_")) continue;
    if (f.path.ends_with("_page_lookup.torvo")) lookups.push_back(f.path);
    if (f.path.ends_with("_page_data.torvo")) pages.push_back(f.path);
  }
  return merge_btree_partitions(store, pages, lookups);
}

}  // namespace torvo::index
