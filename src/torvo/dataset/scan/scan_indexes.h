// The scalar indexes a filtered scan of a table version consults: which columns have usable
// indexes and how conditions on them become index queries, and how the indexes are opened.
//
//   TRY_ASSIGN(auto indexes, dataset_scan_indexes(dataset));   // none: no usable index
//   request.indexes = *indexes;
//
// An index takes part when it serves exactly one non-vector column, its plugin can parse
// queries, and it covers a fragment of the version (full-text indexes need not). Fragments it
// does not cover are read with the whole filter, so an index built before an append answers
// only for the fragments it saw.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/index/expression.h"

namespace torvo::dsindex {

// Column path -> the column's type and the parsers of its indexes, in index-list order. Lookup
// is exact: no case folding, no path splitting.
class IndexedColumnInfo final : public index::ColumnIndexLookup {
 public:
  struct Column {
    arrow::DataType data_type;
    std::vector<index::IndexQueryParserRef> parsers;
  };
  // Each column's parsers are joined into its one parser here, once for every lookup.
  explicit IndexedColumnInfo(std::unordered_map<std::string, Column> columns);
  // A copy of the column's entry: its type (the lookup interface returns it by value) and the
  // shared parser.
  std::optional<index::ColumnIndexInfo> find_index(const std::string& column) const override;
  bool empty() const { return columns_.empty(); }
  size_t size() const { return columns_.size(); }

 private:
  std::unordered_map<std::string, index::ColumnIndexInfo> columns_;
};

Result<std::shared_ptr<const IndexedColumnInfo>> indexed_columns(const Dataset& dataset);

// Opens the index of a name through the dataset: the entry find_matching_index picks by name.
// `chosen`, when given, holds that pick for some names of the dataset's version already.
//
// Its answers name rows in one space whatever the kind: by row address for a scan, which reads
// rows by address, or by row id for what meets the deletion masks and the row ids of vector and
// full-text indexes (a search's prefilter, the index-only materialization, a merge insert). The
// two differ only on a table with stable row ids. Zone maps and bloom filters store addresses,
// the other kinds the table's row ids: the loader converts where the two disagree.
class DatasetIndexLoader final : public index::IndexLoader {
 public:
  enum class Answers { kRowAddresses, kRowIds };
  // How the index of each entry of `chosen` is found in the session's index cache: its uuid text
  // and its cache key there, in the order of `chosen`.
  struct OpenKey {
    std::string uuid_text;
    std::string cache_key;
  };
  explicit DatasetIndexLoader(
      std::shared_ptr<const Dataset> dataset,
      std::shared_ptr<const std::vector<table::IndexMetadata>> chosen = nullptr,
      std::shared_ptr<const std::vector<OpenKey>> keys = nullptr,
      Answers answers = Answers::kRowAddresses)
      : dataset_(std::move(dataset)),
        chosen_(std::move(chosen)),
        keys_(std::move(keys)),
        answers_(answers) {}
  Result<index::ScalarIndexRef> load_index(const std::string& column, const std::string& index_name,
                                           index::IndexSearchMetrics* metrics) override;
  // The same loader answering by row id.
  std::shared_ptr<DatasetIndexLoader> answering_row_ids() const {
    return std::make_shared<DatasetIndexLoader>(dataset_, chosen_, keys_, Answers::kRowIds);
  }

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::shared_ptr<const std::vector<table::IndexMetadata>> chosen_;
  std::shared_ptr<const std::vector<OpenKey>> keys_;  // null, or one per entry of chosen_
  Answers answers_;
};

// Everything a scan needs to use the version's indexes; none when no column has a usable one.
// `indices` holds, per index name, the entry that the loader opens, so that the fragments an
// answer covers are those of the index that gave it. What depends on the version alone is
// worked out once per manifest object.
Result<std::optional<scan::ScanIndexes>> dataset_scan_indexes(
    const std::shared_ptr<const Dataset>& dataset);

// The same with the index list the version keeps, shared rather than copied: for a scan that
// only reads it.
struct SharedScanIndexes {
  std::shared_ptr<const index::ColumnIndexLookup> lookup;
  std::shared_ptr<index::IndexLoader> loader;
  std::shared_ptr<const std::vector<table::IndexMetadata>> indices;
};
Result<std::optional<SharedScanIndexes>> shared_scan_indexes(
    const std::shared_ptr<const Dataset>& dataset);

}  // namespace torvo::dsindex
