/*
 * Maps between row ids and the dense document ids of a partition, with a token count for each
 * document. Loading reads two columns, optionally remaps row ids through a FragReuseIndex, and
 * yields one of three layouts. Legacy sets are sorted by row id and have no inverse table; the
 * other two have one, with documents either in file order or in row-id order. The lookups depend
 * on this: doc_id uses the inverse table when it has entries, and otherwise searches the sorted
 * row ids.
 */
#include "torvo/index/inverted/doc_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace torvo::index {

// The new id is the length before the push, so ids are dense and index both vectors. The inverse
// table is not touched; callers that need it must add the entry themselves.
uint32_t DocSet::append(uint64_t row_id, uint32_t num_tokens) {
  const auto id = static_cast<uint32_t>(row_ids_.size());
  row_ids_.push_back(row_id);
  num_tokens_.push_back(num_tokens);
  total_tokens_ += num_tokens;
  return id;
}

// With an inverse table, the search key pairs the row with document 0, the smallest possible, so
// it lands on the row's first entry and a duplicated row yields its lowest document. For the
// inverse [(3, 1), (5, 2), (7, 0)], row 5 gives 2. Without a table, the row id itself serves as
// the document id.
std::optional<uint64_t> DocSet::doc_id(uint64_t row_id) const {
  if (!inv_.empty()) {
    auto it = std::lower_bound(inv_.begin(), inv_.end(), std::pair<uint64_t, uint32_t>{row_id, 0});
    if (it == inv_.end() || it->first != row_id) return std::nullopt;
    return it->second;
  }
  if (std::binary_search(row_ids_.begin(), row_ids_.end(), row_id)) return row_id;
  return std::nullopt;
}

// The binary search needs row_ids_ in ascending order, which the legacy and row-keyed layouts
// provide. An unknown row counts as 0 tokens.
uint32_t DocSet::num_tokens_by_row_id(uint64_t row_id) const {
  auto it = std::lower_bound(row_ids_.begin(), row_ids_.end(), row_id);
  if (it == row_ids_.end() || *it != row_id) return 0;
  return num_tokens_[static_cast<size_t>(it - row_ids_.begin())];
}

// Entry counts rather than the entries: a partition's tables run to millions of rows.
std::string DocSet::debug_string() const {
  return fmt::format("DocSet {{ row_ids: {} entries, num_tokens: {} entries, inv: {} entries, "
                     "total_tokens: {} }}",
                     row_ids_.size(), num_tokens_.size(), inv_.size(), total_tokens_);
}

// Rows are written in document order, because the position is what encodes the id. The inverse
// table is left out, as from_batch rebuilds it.
Result<arrow::RecordBatch> DocSet::to_batch() const {
  auto schema = arrow::Schema::make({arrow::Field("_rowid", arrow::DataType::uint64(), false),
                                     arrow::Field("_num_tokens", arrow::DataType::uint32(), false)});
  return arrow::RecordBatch::make(schema, {arrow::UInt64Array::from_values(row_ids_),
                                           arrow::UInt32Array::from_values(num_tokens_)});
}

Result<DocSet> DocSet::load(const IndexFileReader& reader, bool legacy,
                            const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  TRY_ASSIGN(auto batch, reader.read_range(0, reader.num_rows()));
  return from_batch(batch, legacy, frag_reuse);
}

Result<DocSet> DocSet::from_batch(const arrow::RecordBatch& batch, bool legacy,
                                  const std::shared_ptr<const FragReuseIndex>& frag_reuse) {
  auto r = batch.schema()->index_of("_rowid");
  auto n = batch.schema()->index_of("_num_tokens");
  const auto* rows = r ? batch.column(*r)->try_as<arrow::UInt64Array>() : nullptr;
  const auto* counts = n ? batch.column(*n)->try_as<arrow::UInt32Array>() : nullptr;
  if (rows == nullptr || counts == nullptr) {
    return std::unexpected(TorvoError::index(
        "documents file must hold _rowid (UInt64) and _num_tokens (UInt32)"));
  }
  DocSet set;
  const int64_t len = std::min(rows->length(), counts->length());
  // Legacy sets drop removed rows and sort the rest by row id. Leaving inv_ empty is what sends
  // doc_id to its search over row_ids_.
  if (legacy) {
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    pairs.reserve(static_cast<size_t>(len));
    for (int64_t i = 0; i < len; ++i) {
      std::optional<uint64_t> row = rows->value(i);
      if (frag_reuse) row = frag_reuse->remap_row_addr(*row);
      if (row) pairs.emplace_back(*row, counts->value(i));
    }
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [row, count] : pairs) set.append(row, count);
    return set;
  }
  bool ordered = true;
  for (int64_t i = 0; i < len; ++i) {
    uint64_t row = rows->value(i);
    // A removed row keeps its slot under kRemovedRow. Dropping it would shift the ids of the
    // documents after it, which must stay equal to their file positions.
    if (frag_reuse) row = frag_reuse->remap_row_addr(row).value_or(kRemovedRow);
    set.append(row, counts->value(i));
    if (row != kRemovedRow) {
      // Tracks whether the rows arrived in ascending order, so the sort below can be skipped.
      // Equal rows still count as ordered, since their document ids rise with i.
      ordered = ordered && (set.inv_.empty() || set.inv_.back().first <= row);
      set.inv_.emplace_back(row, static_cast<uint32_t>(i));
    }
  }
  if (!ordered) std::sort(set.inv_.begin(), set.inv_.end());
  return set;
}

// Renumbers documents by ascending row id and reports the permutation: file_rows[doc] is the file
// position the document came from. Rows 7, 3, 5 give file_rows [1, 2, 0]. The stable sort keeps
// duplicate rows in file order.
Result<DocSet> DocSet::from_row_keyed_batch(const arrow::RecordBatch& batch,
                                            const std::shared_ptr<const FragReuseIndex>& frag_reuse,
                                            std::vector<uint32_t>& file_rows) {
  TRY_ASSIGN(const DocSet in_file, from_batch(batch, false, frag_reuse));
  file_rows.resize(in_file.len());
  std::iota(file_rows.begin(), file_rows.end(), 0u);
  // A removed row is kRemovedRow, the largest id: such documents come last, and are kept, not
  // left out: the posting lists still name their stored rows, each of which must find its
  // document, and, as in the document-keyed layout, they keep counting in the corpus
  // statistics. No answer holds them.
  std::stable_sort(file_rows.begin(), file_rows.end(), [&](uint32_t a, uint32_t b) {
    return in_file.row_ids_[a] < in_file.row_ids_[b];
  });
  DocSet set;
  for (uint32_t row : file_rows) {
    const uint64_t row_id = in_file.row_ids_[row];
    const uint32_t doc = set.append(row_id, in_file.num_tokens_[row]);
    // Rows and document ids both ascend here, so the inverse table comes out sorted without a
    // further step.
    if (row_id != kRemovedRow) set.inv_.emplace_back(row_id, doc);
  }
  return set;
}

}  // namespace torvo::index
