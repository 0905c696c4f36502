// Scalar indexes for plan-node tests: indexes that only search, and a loader of them by name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "torvo/index/expression.h"
#include "torvo/index/scalar_index.h"
#include "torvo/table/records.h"

namespace torvo::scan {

// An index with nothing but its search; the rest of the interface does nothing.
class SearchOnlyIndex : public index::ScalarIndex {
 public:
  index::IndexType index_type() const override { return index::IndexType::kBTree; }
  Result<std::string> statistics() override { return std::string("{}"); }
  Result<void> prewarm() override { return {}; }
  Result<RoaringBitmap> calculate_included_frags() override { return RoaringBitmap(); }
  Result<void> update(index::BatchStream&, index::IndexStore&,
                      const index::RetainedRowFilter*) override {
    return {};
  }
  Result<void> remap(const index::RowAddrMapping&, index::IndexStore&) override { return {}; }
  uint64_t shallow_size() const override { return sizeof(SearchOnlyIndex); }
  uint64_t deep_size_within(DeepSizeContext&) const override { return 0; }
};

// Answers every query with the rows it was given, counting one comparison.
class FixedIndex final : public SearchOnlyIndex {
 public:
  FixedIndex(index::SearchResult::Kind kind, RowAddrTreeMap rows)
      : kind_(kind), rows_(std::move(rows)) {}
  Result<index::SearchResult> search(const index::ScalarQuery&,
                                     index::IndexSearchMetrics* metrics) override {
    if (metrics) metrics->add_comparisons(1);
    return index::SearchResult{kind_, {rows_, {}}};
  }

 private:
  index::SearchResult::Kind kind_;
  RowAddrTreeMap rows_;
};

// Opens the index of the name; a name it does not hold fails as a load would.
class FixedLoader final : public index::IndexLoader {
 public:
  std::map<std::string, index::ScalarIndexRef> by_name;
  Result<index::ScalarIndexRef> load_index(const std::string&, const std::string& name,
                                           index::IndexSearchMetrics*) override {
    auto it = by_name.find(name);
    if (it == by_name.end()) return fail(TorvoError::internal("no index " + name));
    return it->second;
  }
};

// An index of the name whose bitmap holds `fragments`.
inline table::IndexMetadata index_covering(std::string name,
                                           const std::vector<uint32_t>& fragments) {
  table::IndexMetadata m;
  m.name = std::move(name);
  RoaringBitmap bits;
  for (uint32_t f : fragments) bits.add(f);
  m.fragment_bitmap = std::make_shared<const RoaringBitmap>(std::move(bits));
  return m;
}

// A search of the named index for the nulls of `column` (a FixedIndex ignores the query).
inline index::ScalarIndexExprRef null_search(std::string column, std::string name) {
  return std::make_shared<const index::ScalarIndexExpr>(index::ScalarIndexExpr{
      index::ScalarIndexSearch{std::move(column), std::move(name),
                               index::SargableQuery::is_null(), false}});
}

}  // namespace torvo::scan
