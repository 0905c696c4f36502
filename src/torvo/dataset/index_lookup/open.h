// Opening an index of a table version through the session's index cache.
//
//   TRY_ASSIGN(auto btree, open_scalar_index_by_id(dataset, "rt", uuid_text, &metrics));
//   TRY_ASSIGN(auto any, open_index_by_id(dataset, "rt", uuid_text, nullptr));
//
// An opened scalar index is cached under its uuid text (plus "-" and the fragment-reuse entry's
// uuid text when the version has one, so that a new compaction record opens indexes afresh);
// concurrent misses each open the index. Details of entries written without them are worked out
// from the column type and the files present, once per index ("type/<uuid>").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "torvo/core/error.h"
#include "torvo/dataset/dataset.h"
#include "torvo/index/frag_reuse.h"
#include "torvo/index/registry.h"
#include "torvo/index/scalar_index.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/table/records.h"

namespace torvo::dsindex {

inline constexpr std::string_view kLabelListDetailsUrl = "/torvo.table.LabelListIndexDetails";
inline constexpr std::string_view kInvertedDetailsUrl = "/torvo.table.InvertedIndexDetails";
inline constexpr std::string_view kVectorDetailsUrl = "/torvo.table.VectorIndexDetails";
inline constexpr std::string_view kLabelListNullsKey = "torvo:label_list_nulls";

// An index whose every answer has its row sets passed through `rewrite`. An update judges the
// inner index's rows by `retained_before`: the filter over the table's present rows restated for
// the addresses the inner index holds. Without it the inner rows are carried whole.
using RowSetRewrite = std::function<Result<RowAddrTreeMap>(const RowAddrTreeMap&)>;
using RetainedFilterRewrite =
    std::function<index::RetainedRowFilter(const index::RetainedRowFilter&)>;
index::ScalarIndexRef with_rewritten_answers(index::ScalarIndexRef inner, RowSetRewrite rewrite,
                                             RetainedFilterRewrite retained_before = {});

// The entry's stored details, or those inferred from its column and files.
Result<index::IndexDetails> resolve_index_details(const Dataset& dataset, std::string_view column,
                                                  const table::IndexMetadata& entry);
Result<index::IndexDetails> infer_index_details_from_files(const Dataset& dataset,
                                                           std::string_view column,
                                                           const table::IndexMetadata& entry);

// Opens the entry through its plugin; neither reads nor writes the opened-index cache entry.
// `metrics` may be null.
Result<index::ScalarIndexRef> open_scalar_index_from_metadata(const Dataset& dataset,
                                                              std::string_view column,
                                                              const table::IndexMetadata& entry);
Result<index::ScalarIndexRef> open_scalar_index_by_id(const Dataset& dataset,
                                                      std::string_view column,
                                                      std::string_view uuid_text,
                                                      index::IndexSearchMetrics* metrics);
// The same with the cache key worked out already (opened_index_key(dataset, uuid_text)): a
// version's key never changes.
Result<index::ScalarIndexRef> open_scalar_index_by_key(const Dataset& dataset,
                                                       std::string_view column,
                                                       std::string_view uuid_text,
                                                       const std::string& key,
                                                       index::IndexSearchMetrics* metrics);

// The fragments holding rows of the entry's index, read from the index itself: the coverage the
// commit path records for entries whose own record of it cannot be trusted.
Result<RoaringBitmap> recompute_index_coverage(const Dataset& dataset, const Field& field,
                                               const table::IndexMetadata& entry);

// The column an index serves: the field of the index's first field id when `name` is the
// index's own name (also where another column carries that name), else `name` as a column path.
// Returns the field path and the field.
Result<std::pair<std::string, Field>> resolve_index_column(const Schema& schema,
                                                           std::string_view name,
                                                           const table::IndexMetadata& entry);
// The element type of a vector column (FixedSizeList, or List of FixedSizeList, of Int8, UInt8
// or floats): vector_element_type of the column's type.
// The IVF pair an index of `type` over `column` opens with; a refusal names the column's type.
Result<std::pair<index::SubIndexType, index::StorageKind>> ivf_pair_for_column(
    const Schema& schema, std::string_view column, std::string_view type);
Result<arrow::DataType> vector_element_type_of_column(const Schema& schema,
                                                      std::string_view column);
// The fixed-size list type of a vector column's type (itself, or a List's items); any other type
// is no vector column (InvalidInput, naming the type looked at last).
Result<const arrow::DataType*> vector_list_type(const arrow::DataType& type);
// That list's element type when it is Int8, UInt8 or a float (Index error otherwise).
Result<arrow::DataType> vector_element_type(const arrow::DataType& type);

// Opens the vector index `uuid_text` through the index cache, under the uuid (plus "-" and the
// fragment-reuse entry's uuid when the version has one): a hit reads no file. `column` is the
// searched column or the index's own name. `metrics` may be null.
Result<std::shared_ptr<const index::IvfIndex>> open_vector_index_by_uuid(
    const Dataset& dataset, std::string_view column, std::string_view uuid_text,
    index::IndexSearchMetrics* metrics);
// The same for an entry at hand, which need not be in the dataset's version yet.
Result<std::shared_ptr<const index::IvfIndex>> open_vector_index_from_entry(
    const Dataset& dataset, std::string_view column, const table::IndexMetadata& entry,
    index::IndexSearchMetrics* metrics);

// The (major, minor) version in the footer of the entry's index.idx; major 0 with minor 0 to 2
// are the older layouts.
Result<std::pair<uint16_t, uint16_t>> vector_index_file_version(
    const Dataset& dataset, const table::IndexMetadata& entry);

// Opens the entry's index written in one of the older layouts, as its index.idx version
// (`minor_version`, of major 0) names it: 0.0 and 0.1 the stage list read from index.idx, 0.2
// the metadata layout with its vectors in auxiliary.idx. Neither reads nor writes the
// opened-index cache entry; `cache` is the scope its partitions are cached under.
Result<std::shared_ptr<const index::IvfIndex>> open_legacy_vector_index(
    const Dataset& dataset, const table::IndexMetadata& entry, std::string_view uuid_text,
    uint16_t minor_version, std::shared_ptr<const index::FragReuseIndex> reuse,
    const TorvoCache& cache);

// An opened index of a kind the caller did not know: a scalar index, a vector index or the
// fragment-reuse index.
// No kind operation: which of the three members is set is the kind, and every caller branches on
// that (a fragment-reuse index has `frag_reuse`).
struct OpenedIndex {
  index::ScalarIndexRef scalar;
  std::shared_ptr<const index::IvfIndex> vector;
  std::shared_ptr<const index::FragReuseIndex> frag_reuse;
  size_t frag_reuse_versions = 0;

  Result<std::string> statistics() const;
  // Loads nothing for the fragment-reuse index, whose maps are loaded when it is opened.
  Result<void> prewarm() const;
  // NotSupported for an index of another kind.
  Result<std::shared_ptr<const index::IvfIndex>> as_vector_index() const;
};

// Whether the entry's files hold an "index.idx", the main file of every vector index: its
// recorded files or, for an entry that records none (older writers), its directory.
Result<bool> has_vector_index_file(const Dataset& dataset, const table::IndexMetadata& entry);

// Vector indexes are those with a recorded "index.idx", or one in the directory when no files
// are recorded.
Result<OpenedIndex> open_index_by_id(const Dataset& dataset, std::string_view column,
                                     std::string_view uuid_text,
                                     index::IndexSearchMetrics* metrics);

}  // namespace torvo::dsindex
