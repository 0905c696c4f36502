#include "torvo/dataset/scan/fts_exec.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/any.pb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/selection.h"
#include "torvo/arrow_ext/json_extension.h"
#include "torvo/core/cpu_pool.h"
#include "torvo/core/field_path.h"
#include "torvo/core/system_columns.h"
#include "torvo/dataset/index_lookup/frag_reuse.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/index_lookup/lookup.h"
#include "torvo/dataset/index_lookup/open.h"
#include "torvo/dataset/plan_display.h"
#include "torvo/dataset/scan/ann_exec.h"
#include "torvo/dataset/scan/metered_stream.h"
#include "torvo/dataset/node_debug.h"
#include "torvo/index/inverted/debug_text.h"
#include "torvo/index/inverted/document_input.h"
#include "torvo/sql/query_error.h"
#include "torvo/table/row_id_sets.h"

namespace torvo::scan {

namespace qe = query::exec;
using index::FtsSearchParams;
using index::MatchQuery;
using index::PhraseQuery;

namespace {

constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;

// Final emission: every search node reads the whole of its inputs before it yields its one batch,
// so nothing comes out of it incrementally.
qe::PlanProperties fts_properties() {
  return qe::PlanProperties(qe::EquivalenceProperties(fts_result_schema()),
                            qe::Partitioning::round_robin_batch(1), qe::EmissionType::kFinal,
                            qe::Boundedness::kBounded);
}

const std::optional<std::string>& leaf_column(const FtsLeafQuery& q) {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.column; },
                    q);
}
const std::string& leaf_terms(const FtsLeafQuery& q) {
  return std::visit([](const auto& v) -> const std::string& { return v.terms; }, q);
}
bool is_phrase(const FtsLeafQuery& q) { return std::holds_alternative<PhraseQuery>(q); }

bool is_fuzzy(const FtsLeafQuery& q) {
  const auto* m = std::get_if<MatchQuery>(&q);
  return m && m->fuzziness && *m->fuzziness != 0;
}

DisplayFormat display_format(qe::DisplayFormatType format) {
  switch (format) {
    case qe::DisplayFormatType::kVerbose:
      return DisplayFormat::kVerbose;
    case qe::DisplayFormatType::kTreeRender:
      return DisplayFormat::kTree;
    case qe::DisplayFormatType::kDefault:
      break;
  }
  return DisplayFormat::kDefault;
}

std::string leaf_display(std::string_view kind, const FtsLeafQuery& q,
                         qe::DisplayFormatType format) {
  const std::string column = leaf_column(q).value_or("");
  if (format == qe::DisplayFormatType::kTreeRender) {
    return fmt::format("{}\ncolumn={}\nquery={}", kind, column, leaf_terms(q));
  }
  return fmt::format("{}: column={}, query={}", kind, column, leaf_terms(q));
}

std::string leaf_debug(const FtsLeafQuery& q) {
  return std::visit([](const auto& v) { return v.debug_string(); }, q);
}

std::string params_debug(const FtsSearchParams& p) {
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format(
      "FtsSearchParams {{ limit: {}, wand_factor: {}, fuzziness: {}, max_expansions: {}, "
      "phrase_slop: {}, prefix_length: {} }}",
      opt(p.limit), index::float32_debug_text(p.wand_factor), opt(p.fuzziness), p.max_expansions, opt(p.phrase_slop),
      p.prefix_length);
}

// The query is shown by its terms, the one part of it a user can tell apart in the message.
query::QueryError column_not_set(const FtsLeafQuery& q) {
  return query::QueryError::execution(
      fmt::format("column not set for {} {}", is_phrase(q) ? "PhraseQuery" : "MatchQuery",
                  leaf_terms(q)));
}

// A key whose ascending order is the IEEE 754 total order of the float.
int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Highest score first (NaN above +infinity, -NaN last); equal scores by ascending row id. The
// first `limit` pairs (all without a limit).
arrow::Result<arrow::RecordBatch> ranked_batch(std::vector<std::pair<uint64_t, float>> rows,
                                               std::optional<uint64_t> limit) {
  auto order = [](const auto& a, const auto& b) {
    const int32_t ka = total_order_key(a.second), kb = total_order_key(b.second);
    return ka != kb ? ka > kb : a.first < b.first;
  };
  const size_t keep = limit ? static_cast<size_t>(std::min<uint64_t>(*limit, rows.size()))
                            : rows.size();
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(),
                    order);
  rows.resize(keep);
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  ids.reserve(rows.size());
  scores.reserve(rows.size());
  for (const auto& [id, score] : rows) {
    ids.push_back(id);
    scores.push_back(score);
  }
  return arrow::RecordBatch::make(
      fts_result_schema(),
      {arrow::UInt64Array::from_values(ids), arrow::Float32Array::from_values(scores)});
}

// A stream that computes one batch on its first poll and ends after it; an error is its only
// item.
qe::SendableRecordBatchStream one_batch_stream(
    std::function<query::Result<arrow::RecordBatch>()> body, int partition,
    const qe::ExecutionPlanMetricsSet& metrics) {
  auto done = std::make_shared<bool>(false);
  auto inner = std::make_unique<qe::FunctionStream>(
      fts_result_schema(),
      [body = std::move(body), done]() -> query::Result<std::optional<arrow::RecordBatch>> {
        if (*done) return std::nullopt;
        *done = true;
        TRY_ASSIGN(auto batch, body());
        return batch;
      });
  return qe::SendableRecordBatchStream(
      std::make_unique<MeteredBatchStream>(fts_result_schema(), std::move(inner), partition,
                                           metrics));
}

// Every (_rowid, _score) pair of the stream, in order; `with_scores` false reads _rowid alone.
query::Result<std::vector<std::pair<uint64_t, float>>> read_scored(qe::RecordBatchStream& stream,
                                                                   bool with_scores = true) {
  std::vector<std::pair<uint64_t, float>> out;
  while (true) {
    TRY_ASSIGN(auto batch, stream.next());
    if (!batch) break;
    auto ids = batch->column_by_name(std::string(kRowIdColumn));
    const auto* id_values = ids ? ids->try_as<arrow::UInt64Array>() : nullptr;
    if (!id_values) {
      return std::unexpected(query::QueryError::internal("expected a _rowid primitive array"));
    }
    const arrow::Float32Array* score_values = nullptr;
    if (with_scores) {
      auto scores = batch->column_by_name("_score");
      score_values = scores ? scores->try_as<arrow::Float32Array>() : nullptr;
      if (!score_values) {
        return std::unexpected(query::QueryError::internal("expected a _score primitive array"));
      }
    }
    int64_t n = id_values->length();
    if (score_values) n = std::min(n, score_values->length());
    for (int64_t i = 0; i < n; ++i) {
      out.emplace_back(id_values->value(i), score_values ? score_values->value(i) : 0.0f);
    }
  }
  return out;
}

query::Result<arrow::RecordBatch> to_batch(arrow::Result<arrow::RecordBatch> r) {
  if (!r) return std::unexpected(query::QueryError(r.error()));
  return std::move(*r);
}

template <class T>
query::Result<T> external(Result<T> r) {
  if (!r) return std::unexpected(sql::to_query_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The components of the document column's path in rows that lack a column of its whole name
// (a text inside a struct: the rows hold the struct's top-level column); none when they have
// one, or when the name is no path of several components.
std::optional<std::vector<std::string>> nested_path(const arrow::Schema& schema,
                                                    const std::string& column) {
  if (schema.find_field(column)) return std::nullopt;
  auto parts = parse_field_path(column);
  if (!parts || parts->size() < 2) return std::nullopt;
  return std::move(*parts);
}

// The document column's field in the rows searched. A name the rows do not reach fails with
// the schema's own error for the whole name.
query::Result<arrow::Field> document_field(const arrow::Schema& schema, const std::string& column) {
  auto found = schema.field_with_name(column);
  if (found) return **found;
  const auto path = nested_path(schema, column);
  if (!path) return std::unexpected(query::QueryError::arrow(std::move(found).error()));
  const arrow::Field* field = schema.find_field(path->front());
  for (size_t i = 1; field != nullptr && i < path->size(); ++i) {
    const arrow::Field* child = nullptr;
    if (field->type().id() == arrow::TypeId::kStruct) {
      for (const auto& f : field->type().fields()) {
        if (f.name() == (*path)[i]) {
          child = &f;
          break;
        }
      }
    }
    field = child;
  }
  if (!field) return std::unexpected(query::QueryError::arrow(std::move(found).error()));
  return *field;
}

// The document column of a batch, null wherever a struct on its path is: the child slots of a
// null struct may hold any text, and none of it is a document of that row (as a read of the
// path through the query engine gives it). Null when the batch does not reach it.
query::Result<arrow::ArrayRef> document_array(const arrow::RecordBatch& batch,
                                              const std::string& column) {
  const auto path = nested_path(*batch.schema(), column);
  if (!path) return batch.column_by_name(column);
  arrow::ArrayRef current = batch.column_by_name(path->front());
  std::vector<bool> valid;  // empty while no struct on the way has a null
  for (size_t i = 1; current && i < path->size(); ++i) {
    const auto* parent = current->try_as<arrow::StructArray>();
    if (!parent) return arrow::ArrayRef();
    if (parent->null_count() > 0) {
      valid.resize(size_t(parent->length()), true);
      for (int64_t r = 0; r < parent->length(); ++r) {
        if (parent->is_null(r)) valid[size_t(r)] = false;
      }
    }
    current = parent->field_by_name((*path)[i]);
  }
  if (!current || valid.empty()) return current;
  arrow::UInt64Builder rows(current->length());
  for (size_t r = 0; r < valid.size(); ++r) {
    if (valid[r]) {
      rows.append(r);
    } else {
      rows.append_null();
    }
  }
  auto indices = rows.finish();
  if (!indices) return std::unexpected(query::QueryError(indices.error()));
  auto masked = arrow::compute::take(*current, **indices);
  if (!masked) return std::unexpected(query::QueryError(masked.error()));
  return std::move(*masked);
}

// The rows with their document column and _rowid alone, the column named as the query names
// it, for a column inside a struct; the input stream itself otherwise.
query::Result<qe::SendableRecordBatchStream> with_document_column(
    qe::SendableRecordBatchStream input, const std::string& column, const arrow::Field& field) {
  if (!nested_path(*input->schema(), column)) return input;
  auto schema = arrow::Schema::make(
      {arrow::Field(column, field.type(), true, field.metadata()), ROW_ID_FIELD()});
  std::shared_ptr<qe::RecordBatchStream> rows(std::move(input));
  return qe::SendableRecordBatchStream(std::make_unique<qe::FunctionStream>(
      schema, [rows, schema, column]() -> query::Result<std::optional<arrow::RecordBatch>> {
        TRY_ASSIGN(auto batch, rows->next());
        if (!batch) return std::nullopt;
        TRY_ASSIGN(auto text, document_array(*batch, column));
        auto ids = batch->column_by_name(std::string(kRowIdColumn));
        if (!text || !ids) {
          return std::unexpected(query::QueryError::internal(
              fmt::format("rows searched without {} or _rowid", column)));
        }
        TRY_ASSIGN(auto out, to_batch(arrow::RecordBatch::make(schema, {text, ids})));
        return std::optional<arrow::RecordBatch>(std::move(out));
      }));
}

// An inverted index opened through the reuse index, as an index-cache value weighed by what the
// index holds; its posting lists are weighed in the cache on their own.
struct CachedInvertedIndex {
  std::shared_ptr<index::InvertedIndex> index;
  uint64_t deep_size_within(DeepSizeContext& ctx) const {
    return shared_part_size(index.get(), ctx);
  }
};

// An index written before a compaction that left it as it was: the opened index only rewrites
// the row sets it answers, while a search needs the index itself, its documents' rows taken
// to their new addresses through the reuse index (rows the rewrite dropped answer none).
Result<std::shared_ptr<index::InvertedIndex>> inverted_through_reuse(
    const Dataset& dataset, const table::IndexMetadata& entry) {
  std::string scope = table::uuid_to_string(entry.uuid);
  TRY_ASSIGN(auto reuse_uuid, dsindex::frag_reuse_index_uuid(dataset));
  if (reuse_uuid) scope += "-" + table::uuid_to_string(*reuse_uuid);
  const std::string key = scope + "/fts-through-reuse";
  if (auto hit = dataset.index_cache().get<CachedInvertedIndex>(key)) return hit->index;
  TRY_ASSIGN(auto reuse, dsindex::get_frag_reuse_index(dataset));
  TRY_ASSIGN(auto store, dsindex::index_store_for_index(dataset, entry));
  TRY_ASSIGN(auto loaded, index::InvertedIndex::load(std::move(store), std::move(reuse),
                                                     dataset.index_cache().with_key_prefix(scope)));
  dataset.index_cache().insert(key,
                               std::make_shared<const CachedInvertedIndex>(CachedInvertedIndex{loaded}));
  return loaded;
}

// The opened full-text index of an entry, or none when the entry's index is of another kind; a
// load that the index cache does not serve counts in `metrics` (when given).
query::Result<std::shared_ptr<index::InvertedIndex>> open_inverted_if_any(
    const Dataset& dataset, const std::string& column, const table::IndexMetadata& entry,
    index::IndexSearchMetrics* metrics) {
  TRY_ASSIGN(auto opened, external(dsindex::open_scalar_index_by_id(
                              dataset, column, table::uuid_to_string(entry.uuid), metrics)));
  if (auto inverted = std::dynamic_pointer_cast<index::InvertedIndex>(opened)) return inverted;
  if (opened->index_type() != index::IndexType::kInverted) {
    return std::shared_ptr<index::InvertedIndex>();
  }
  return external(inverted_through_reuse(dataset, entry));
}

// As open_inverted_if_any, for a search that needs the index: an entry whose index is of another
// kind is the search's own execution error, not a failure of the engine beneath it.
query::Result<std::shared_ptr<index::InvertedIndex>> open_inverted(
    const Dataset& dataset, const std::string& column, const table::IndexMetadata& entry,
    index::IndexSearchMetrics* metrics) {
  TRY_ASSIGN(auto inverted, open_inverted_if_any(dataset, column, entry, metrics));
  if (!inverted) {
    return std::unexpected(
        query::QueryError::execution("Index for column " + column + " is not an inverted index"));
  }
  return inverted;
}

// The counters of one executed partition of a search node: what the index loads and searches
// report lands in `recorder` and is added to the node's metrics by flush(), once the search
// ends. The searches run on many threads, each counting every posting it compares: adds to a
// recorder of this search alone, then one add per counter to the node's record, keep those
// threads off the counters the node's partitions share. The baseline
// metrics (start and end, rows, bytes, compute time) are the output stream's, registered when
// the stream is made, so a call refused before it never shows as started.
struct FtsCounters {
  qe::MetricRef indices_loaded, parts_loaded, comparisons, partitions_searched;
  index::IndexSearchMetrics recorder;
  void flush() {
    indices_loaded->add(static_cast<int64_t>(recorder.indices_loaded.exchange(0)));
    parts_loaded->add(static_cast<int64_t>(recorder.parts_loaded.exchange(0)));
    comparisons->add(static_cast<int64_t>(recorder.index_comparisons.exchange(0)));
  }
};

// Registers "indices_loaded", "parts_loaded", "index_comparisons" and "partitions_searched".
std::shared_ptr<FtsCounters> fts_counters(const qe::ExecutionPlanMetricsSet& set, int partition) {
  qe::MetricBuilder metrics(set, partition);
  auto out = std::make_shared<FtsCounters>();
  out->indices_loaded = metrics.counter("indices_loaded");
  out->parts_loaded = metrics.counter("parts_loaded");
  out->comparisons = metrics.counter("index_comparisons");
  out->partitions_searched = metrics.counter("partitions_searched");
  return out;
}

bool is_full_text_entry(const table::IndexMetadata& entry) {
  if (!entry.index_details) return false;
  const std::string_view url = entry.index_details->type_url();
  const auto slash = url.rfind('/');
  return url.substr(slash == std::string_view::npos ? 0 : slash + 1) == "torvo.table.InvertedIndexDetails" ||
         url.ends_with("InvertedIndexDetails");
}

}  // namespace

Result<std::vector<table::IndexMetadata>> full_text_index_entries(const Dataset& dataset,
                                                                  const std::string& column) {
  std::vector<table::IndexMetadata> out;
  const Field* field = resolve_field_path(dataset.manifest().schema.fields, column);
  if (!field) return out;
  TRY_ASSIGN(auto indices, commit::load_indices(dataset));
  // An entry written without its details gets those its files tell, so that it is found and
  // read like any other.
  const auto with_details = [&](table::IndexMetadata entry) -> Result<table::IndexMetadata> {
    if (entry.index_details) return entry;
    TRY_ASSIGN(auto details, dsindex::resolve_index_details(dataset, column, entry));
    auto any = std::make_shared<google::protobuf::Any>();
    any->set_type_url(details.type_url);
    any->set_value(details.value);
    entry.index_details = std::move(any);
    return entry;
  };
  std::optional<std::string> name;
  for (const auto& entry : *indices) {
    if (entry.fields.size() != 1 || entry.fields.front() != field->id) continue;
    if (entry.index_details && !is_full_text_entry(entry)) continue;
    TRY_ASSIGN(auto resolved, with_details(entry));
    if (is_full_text_entry(resolved)) {
      name = entry.name;
      break;
    }
  }
  if (!name) return out;
  for (const auto& entry : *indices) {
    if (entry.name != *name) continue;
    TRY_ASSIGN(auto resolved, with_details(entry));
    out.push_back(std::move(resolved));
  }
  return out;
}

std::shared_ptr<const RowAddrMask> mask_without_fragments(std::shared_ptr<const RowAddrMask> mask,
                                                     const RoaringBitmap& fragments) {
  if (fragments.isEmpty()) return mask;
  if (mask && mask->is_allow_list()) {
    RowAddrMask out = *mask;
    for (uint32_t f : fragments) out.rows().inner.erase(f);
    return std::make_shared<const RowAddrMask>(std::move(out));
  }
  RowAddrTreeMap blocked = mask ? mask->rows() : RowAddrTreeMap{};
  for (uint32_t f : fragments) blocked.inner.insert_or_assign(f, FragmentSelection::full());
  return std::make_shared<const RowAddrMask>(RowAddrMask::block_list(std::move(blocked)));
}

Result<std::shared_ptr<const RowAddrMask>> mask_without_fragments(
    const Dataset& dataset, std::shared_ptr<const RowAddrMask> mask,
    const RoaringBitmap& fragments) {
  if (fragments.isEmpty() || !dataset.manifest().uses_stable_row_ids()) {
    return mask_without_fragments(std::move(mask), fragments);
  }
  // The rows of a fragment the version no longer has are out of the live ids already.
  RowAddrTreeMap ids;
  for (const auto& f : *dataset.manifest().fragments) {
    if (!fragments.contains(static_cast<uint32_t>(f.id))) continue;
    TRY_ASSIGN(auto sequence, dataset.row_id_sequence(f));
    ids.union_in_place(table::row_id_set(*sequence));
  }
  if (mask && mask->is_allow_list()) {
    return std::make_shared<const RowAddrMask>(
        RowAddrMask::allow_list(RowAddrTreeMap::difference(mask->rows(), ids)));
  }
  if (mask) ids.union_in_place(mask->rows());
  return std::make_shared<const RowAddrMask>(RowAddrMask::block_list(std::move(ids)));
}

std::string flat_cache_key(const std::string& column,
                           const std::vector<table::IndexMetadata>& indices,
                           const std::vector<table::Fragment>& fragments) {
  std::string key = fmt::format(
      "fts_flat/{}/{}", column,
      indices.empty() ? std::string("plain") : table::uuid_to_string(indices.front().uuid));
  for (const auto& f : fragments) {
    key += fmt::format("/{}:{}", f.id, f.physical_rows.value_or(0));
    for (const auto& file : f.files) key += "," + file.path;
    if (f.deletion_file) {
      key += fmt::format(",del{}.{}", f.deletion_file->read_version, f.deletion_file->id);
    }
  }
  return key;
}

const arrow::SchemaRef& fts_result_schema() {
  static const arrow::SchemaRef schema = arrow::Schema::make(
      {ROW_ID_FIELD(), arrow::Field("_score", arrow::DataType::float32(), true)});
  return schema;
}

// A fuzzy query is split into runs of letters and digits, each kept as it stands (no case,
// stemming, stop words or folding), and every run is matched within the edit distance. Taking
// the whole text as one token instead would make a fuzzy query of two words match nothing: no
// indexed token holds a blank, so "hello world" at distance 1 could only ever find itself.
Result<std::unique_ptr<index::TorvoTokenizer>> plain_tokenizer(bool json) {
  index::InvertedIndexParams params;
  if (json) params.torvo_tokenizer = "json";
  params.base_tokenizer = "simple";
  params.max_token_length = std::nullopt;
  params.lower_case = false;
  params.stem = false;
  params.remove_stop_words = false;
  params.ascii_folding = false;
  return params.build_tokenizer();
}

uint64_t FlatTokens::deep_size_within(DeepSizeContext&) const {
  uint64_t n = sizeof(*this) + row_ids.capacity() * 8 + doc_start.capacity() * 4 +
               ids.capacity() * 4 + positions.capacity() * 4 +
               docs_of.capacity() * sizeof(std::vector<uint32_t>) * 2;
  for (const auto& t : terms) n += sizeof(std::string) + t.capacity();
  n += term_of.size() * (sizeof(std::string) + 32) + term_of.bucket_count() * 8;
  for (size_t t = 0; t < docs_of.size(); ++t) {
    n += docs_of[t].capacity() * 4 + tfs_of[t].capacity() * 4;
  }
  return n;
}

uint64_t FlatTokenChunks::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t n = sizeof(*this);
  for (const auto& c : chunks) n += c.deep_size_within(ctx);
  return n;
}

Result<FlatTokenChunks> tokenize_flat(const std::vector<FlatDocument>& docs,
                                      const index::TorvoTokenizer& tokenizer) {
  auto cut = [&docs](size_t from, size_t to,
                     std::unique_ptr<index::TorvoTokenizer> own) -> Result<FlatTokens> {
    FlatTokens out;
    out.doc_start.push_back(0);
    for (size_t d = from; d < to; ++d) {
      const auto& doc = docs[d];
      out.row_ids.push_back(doc.row_id);
      if (doc.text) {
        TRY_ASSIGN(auto doc_tokens, own->document_tokens(*doc.text));
        const auto local = static_cast<uint32_t>(out.row_ids.size() - 1);
        for (size_t i = 0; i < doc_tokens.size(); ++i) {
          auto it = out.term_of.find(doc_tokens[i].text);
          if (it == out.term_of.end()) {
            it = out.term_of.emplace(doc_tokens[i].text, static_cast<uint32_t>(out.terms.size()))
                     .first;
            out.terms.push_back(std::move(doc_tokens[i].text));
            out.docs_of.emplace_back();
            out.tfs_of.emplace_back();
          }
          const uint32_t id = it->second;
          auto& holders = out.docs_of[id];
          if (holders.empty() || holders.back() != local) {
            holders.push_back(local);
            out.tfs_of[id].push_back(0);
          }
          ++out.tfs_of[id].back();
          out.ids.push_back(id);
          const uint64_t pos = doc_tokens[i].position;
          out.positions.push_back(pos == UINT64_MAX ? static_cast<uint32_t>(i)
                                                    : static_cast<uint32_t>(pos));
        }
        out.total_tokens += doc_tokens.size();
      }
      out.doc_start.push_back(static_cast<uint32_t>(out.ids.size()));
    }
    return out;
  };
  // Chunks of documents tokenized on the CPU pool, each with its own tokenizer. A chunk is
  // counted in documents, not bytes: its tokens are kept (and cached) whole, with documents
  // numbered within it, and where the chunks are cut changes no score, only how evenly long
  // texts spread over the tasks.
  constexpr size_t kChunk = 8192;
  std::vector<CpuTask<FlatTokens>> tasks;
  for (size_t from = 0; from < docs.size(); from += kChunk) {
    const size_t to = std::min(docs.size(), from + kChunk);
    tasks.push_back(spawn_cpu([&cut, from, to, own = tokenizer.clone()]() mutable {
      return cut(from, to, std::move(own));
    }));
  }
  // Every task is awaited before any error is returned: they borrow this frame.
  std::vector<Result<FlatTokens>> results;
  results.reserve(tasks.size());
  for (auto& task : tasks) results.push_back(task.get());
  FlatTokenChunks out;
  for (auto& r : results) {
    TRY_ASSIGN(auto chunk, std::move(r));
    out.chunks.push_back(std::move(chunk));
  }
  return out;
}

// The text of a column with no index is cut as an index built with the default parameters would
// cut it: a match on such a column is searched flat rather than refused (callers search columns
// they never indexed), and it finds what the same column finds once indexed, "World" in
// "Hello, world!" included.
Result<std::unique_ptr<index::TorvoTokenizer>> flat_tokenizer(const index::InvertedIndex* inverted,
                                                              bool json) {
  if (inverted) return inverted->params().build_tokenizer();
  index::InvertedIndexParams defaults;
  if (json) defaults.torvo_tokenizer = "json";
  return defaults.build_tokenizer();
}

Result<index::Bm25Hits> flat_search(const std::vector<FlatDocument>& docs,
                                    const FtsLeafQuery& query,
                                    const index::InvertedIndex* inverted, bool json) {
  TRY_ASSIGN(auto tokenizer, flat_tokenizer(inverted, json));
  TRY_ASSIGN(auto chunks, tokenize_flat(docs, *tokenizer));
  return flat_search(chunks, query, inverted, json);
}

Result<index::Bm25Hits> flat_search(const FlatTokenChunks& documents, const FtsLeafQuery& query,
                                    const index::InvertedIndex* inverted, bool json,
                                    const std::unordered_set<uint64_t>* allowed) {
  index::Bm25Hits hits;
  if (inverted) json = inverted->params().torvo_tokenizer == std::optional<std::string>("json");
  std::vector<index::QueryToken> tokens;
  if (is_fuzzy(query)) {
    TRY_ASSIGN(auto plain, plain_tokenizer(json));
    TRY_ASSIGN(tokens, index::analyze_query(*plain, leaf_terms(query)));
  } else {
    TRY_ASSIGN(auto tokenizer, flat_tokenizer(inverted, json));
    TRY_ASSIGN(tokens, index::analyze_query(*tokenizer, leaf_terms(query)));
  }
  if (tokens.empty()) return hits;
  const bool phrase = is_phrase(query);
  const auto* match = std::get_if<MatchQuery>(&query);
  // Unindexed rows answer by the query's own rule, as the index answers for the rows it
  // covers: an And query, or a phrase, needs every token in the row.
  const bool all_terms = phrase || (match && match->op == index::Operator::kAnd);
  const uint32_t fuzziness = is_fuzzy(query) ? *match->fuzziness : 0;
  const uint32_t prefix = match ? match->prefix_length : 0;
  const float boost = match ? match->boost : 1.0f;

  // Distinct query tokens, each a slot; a phrase keeps its tokens' slots in order. A slot is
  // numbered by the text's first occurrence: the number only names the text here (every
  // occurrence of a text maps to the same slot), so which occurrence names it changes no count
  // and no score.
  std::vector<std::string> slots;
  std::unordered_map<std::string, uint32_t> slot_of;
  std::vector<uint32_t> token_slots;
  for (const auto& t : tokens) {
    auto [it, inserted] = slot_of.emplace(t.text, static_cast<uint32_t>(slots.size()));
    if (inserted) slots.push_back(t.text);
    token_slots.push_back(it->second);
  }
  // The slots a document token matches.
  std::unordered_map<std::string, std::vector<uint32_t>> fuzzy_matches;
  auto slots_of = [&](const std::string& text) -> std::vector<uint32_t> {
    std::vector<uint32_t> found;
    if (fuzziness == 0) {
      if (auto s = slot_of.find(text); s != slot_of.end()) found.push_back(s->second);
      return found;
    }
    if (auto it = fuzzy_matches.find(text); it != fuzzy_matches.end()) return it->second;
    for (uint32_t s = 0; s < slots.size(); ++s) {
      const auto& q = slots[s];
      if (prefix > 0 && (text.size() < prefix || q.size() < prefix ||
                         text.compare(0, prefix, q, 0, prefix) != 0)) {
        continue;
      }
      if (index::levenshtein(text, q) <= fuzziness) found.push_back(s);
    }
    fuzzy_matches.emplace(text, found);
    return found;
  };

  struct Candidate {
    uint64_t row_id;
    uint32_t length;
    std::vector<std::pair<uint32_t, uint32_t>> freqs;  // (term, frequency)
  };
  // Matched document terms across the chunks, with the number of documents holding each.
  std::unordered_map<std::string, uint32_t> term_of;
  std::vector<std::string> terms;
  std::vector<uint64_t> flat_df;
  std::vector<Candidate> candidates;
  uint64_t n_docs = 0, total_tokens = 0;
  for (const auto& chunk : documents.chunks) {
    n_docs += chunk.row_ids.size();
    total_tokens += chunk.total_tokens;
    // The chunk's terms that match a slot, and the slots each matches.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> matched;
    if (fuzziness == 0) {
      for (uint32_t s = 0; s < slots.size(); ++s) {
        if (auto it = chunk.term_of.find(slots[s]); it != chunk.term_of.end()) {
          matched.push_back({it->second, {s}});
        }
      }
    } else {
      for (uint32_t t = 0; t < chunk.terms.size(); ++t) {
        auto found = slots_of(chunk.terms[t]);
        if (!found.empty()) matched.push_back({t, std::move(found)});
      }
    }
    if (matched.empty()) continue;
    // Per document of the chunk: its term frequencies and the slots it holds.
    std::unordered_map<uint32_t, uint32_t> slots_by_term;  // chunk term -> index in `matched`
    std::vector<uint32_t> global(matched.size());
    for (size_t m = 0; m < matched.size(); ++m) {
      const auto& text = chunk.terms[matched[m].first];
      auto [it, inserted] = term_of.emplace(text, static_cast<uint32_t>(terms.size()));
      if (inserted) {
        terms.push_back(text);
        flat_df.push_back(0);
      }
      global[m] = it->second;
      flat_df[it->second] += chunk.docs_of[matched[m].first].size();
      slots_by_term.emplace(matched[m].first, static_cast<uint32_t>(m));
    }
    struct DocState {
      std::vector<std::pair<uint32_t, uint32_t>> freqs;
      std::vector<bool> seen;
    };
    std::unordered_map<uint32_t, DocState> states;
    for (size_t m = 0; m < matched.size(); ++m) {
      const auto& holders = chunk.docs_of[matched[m].first];
      const auto& tfs = chunk.tfs_of[matched[m].first];
      for (size_t h = 0; h < holders.size(); ++h) {
        auto& st = states[holders[h]];
        if (st.seen.empty()) st.seen.assign(slots.size(), false);
        st.freqs.emplace_back(global[m], tfs[h]);
        for (uint32_t s : matched[m].second) st.seen[s] = true;
      }
    }
    for (auto& [doc, st] : states) {
      if (allowed && !allowed->contains(chunk.row_ids[doc])) continue;
      if (all_terms && std::find(st.seen.begin(), st.seen.end(), false) != st.seen.end()) {
        continue;
      }
      const uint32_t begin = chunk.doc_start[doc], end = chunk.doc_start[doc + 1];
      if (phrase) {
        std::vector<std::vector<uint32_t>> slot_positions(slots.size());
        for (uint32_t i = begin; i < end; ++i) {
          auto it = slots_by_term.find(chunk.ids[i]);
          if (it == slots_by_term.end()) continue;
          for (uint32_t s : matched[it->second].second) {
            slot_positions[s].push_back(chunk.positions[i]);
          }
        }
        std::vector<std::vector<uint32_t>> positions;
        std::vector<uint32_t> query_positions;
        for (size_t i = 0; i < tokens.size(); ++i) {
          positions.push_back(slot_positions[token_slots[i]]);
          query_positions.push_back(tokens[i].position);
        }
        if (!index::phrase_matches(std::move(positions), std::move(query_positions),
                                   std::get<PhraseQuery>(query).slop)) {
          continue;
        }
      }
      candidates.push_back({chunk.row_ids[doc], end - begin, std::move(st.freqs)});
    }
  }
  if (candidates.empty()) return hits;
  // The index's statistics join the flat ones.
  std::vector<uint64_t> df = flat_df;
  if (inverted) {
    for (const auto& p : inverted->partitions()) {
      n_docs += p->part.docs.len();
      total_tokens += p->part.docs.total_tokens();
      for (size_t t = 0; t < terms.size(); ++t) {
        if (auto id = p->part.tokens.get(terms[t])) {
          df[t] += p->part.postings->length(*id).value_or(0);
        }
      }
    }
  }
  const float avgdl =
      n_docs == 0 ? 1.0f : static_cast<float>(total_tokens) / static_cast<float>(n_docs);
  std::vector<float> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    const float nq = static_cast<float>(df[t]), nd = static_cast<float>(n_docs);
    idf[t] = std::log((nd - nq + 0.5f) / (nq + 0.5f) + 1.0f);
  }
  for (const auto& c : candidates) {
    const float norm = (static_cast<float>(c.length) * kB / avgdl + (1.0f - kB)) * kK1;
    float score = 0;
    for (const auto& [term, f] : c.freqs) {
      const float ff = static_cast<float>(f);
      score += ff * (kK1 + 1.0f) / (norm + ff) * idf[term];
    }
    hits.row_ids.push_back(c.row_id);
    hits.scores.push_back(score * boost);
  }
  return hits;
}

query::Result<qe::Statistics> SearchNodeBase::partition_statistics(
    std::optional<int> partition) const {
  if (partition) TRY(qe::check_partition(*this, *partition));
  return qe::Statistics::new_unknown(*schema());
}

// ---- IndexQueryExec ----

IndexQueryExec::IndexQueryExec(std::shared_ptr<const Dataset> dataset, FtsLeafQuery query,
                               FtsSearchParams params, std::vector<table::IndexMetadata> indices,
                               PrefilterSource prefilter)
    : SearchNodeBase(fts_properties()),
      dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      indices_(std::move(indices)),
      prefilter_(std::move(prefilter)) {
  if (const auto* p = std::get_if<PhraseQuery>(&query_)) params_.phrase_slop = p->slop;
}

std::string_view IndexQueryExec::name() const {
  return is_phrase(query_) ? "PhraseQueryExec" : "MatchQueryExec";
}

std::string IndexQueryExec::debug_string() const {
  return fmt::format(
      "{} {{ dataset: {}, query: {}, params: {}, prefilter_source: {}, properties: {}, "
      "metrics: {} }}",
      name(), dataset_debug_text(dataset_.get()), leaf_debug(query_), params_debug(params_),
      prefilter_source_debug_text(prefilter_), properties_debug_text(props_),
      metrics_debug_text(metrics_));
}

std::string IndexQueryExec::fmt_as(qe::DisplayFormatType format) const {
  return text_query_display_text(is_phrase(query_) ? TextQueryNode::kPhrase : TextQueryNode::kMatch,
                                 leaf_column(query_), leaf_terms(query_), display_format(format));
}

std::vector<qe::ExecutionPlanRef> IndexQueryExec::children() const {
  if (prefilter_.kind == PrefilterKind::kNone) return {};
  return {prefilter_.plan};
}

query::Result<qe::ExecutionPlanRef> IndexQueryExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() > 1) {
    return std::unexpected(query::QueryError::internal("Unexpected number of children"));
  }
  PrefilterSource prefilter = prefilter_;
  // A node with a prefilter given no child is refused too: dropping the prefilter there would
  // quietly widen the search to rows the filter excluded.
  if ((children.size() == 1) != (prefilter.kind != PrefilterKind::kNone)) {
    return std::unexpected(query::QueryError::internal("Unexpected prefilter source"));
  }
  if (children.size() == 1) prefilter.plan = children[0];
  return qe::ExecutionPlanRef(
      std::make_shared<IndexQueryExec>(dataset_, query_, params_, indices_, std::move(prefilter)));
}

query::Result<qe::SendableRecordBatchStream> IndexQueryExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  const auto& column = leaf_column(query_);
  // Refused by the execution itself rather than as the stream's item: a query without a column
  // can never run, and the caller learns it before any prefilter plan is started or any counter
  // of the partition is registered.
  if (!column) return std::unexpected(column_not_set(query_));
  auto counters = fts_counters(metrics_, partition);
  qe::SendableRecordBatchStream filter;
  // The filter's plan is started here, not on the first poll: a filter that cannot run refuses
  // the execution itself, before any index is opened.
  if (prefilter_.kind != PrefilterKind::kNone) {
    TRY_ASSIGN(filter, prefilter_.plan->execute(partition, context));
  }
  auto prefilter =
      std::make_shared<SearchPrefilter>(dataset_, indices_, prefilter_.kind, std::move(filter));
  auto body = [dataset = dataset_, query = query_, params = params_, indices = indices_,
               prefilter, counters, column = *column]() -> query::Result<arrow::RecordBatch> {
    if (indices.empty()) {
      return std::unexpected(
          query::QueryError::execution("No Inverted index found for column " + column));
    }
    // Flushed however the search ends.
    struct Flush {
      FtsCounters& c;
      ~Flush() { c.flush(); }
    } flush{*counters};
    // Every delta is opened and its partitions counted before the filter is awaited: the filter's
    // rows are still being read meanwhile, and the figures show the index the search took up
    // even when the filter then fails.
    std::vector<std::shared_ptr<index::InvertedIndex>> opened;
    opened.reserve(indices.size());
    for (const auto& entry : indices) {
      TRY_ASSIGN(auto inverted, open_inverted(*dataset, column, entry, &counters->recorder));
      counters->partitions_searched->add(static_cast<int64_t>(inverted->partitions().size()));
      opened.push_back(std::move(inverted));
    }
    TRY(external(prefilter->wait_for_ready()));
    std::shared_ptr<const RowAddrMask> mask;
    if (!prefilter->filters_nothing()) mask = prefilter->mask();
    FtsSearchParams p = params;
    index::Operator op = index::Operator::kAnd;
    float boost = 1.0f;
    if (const auto* m = std::get_if<MatchQuery>(&query)) {
      p.fuzziness = m->fuzziness;
      p.max_expansions = m->max_expansions;
      p.prefix_length = m->prefix_length;
      op = m->op;
      boost = m->boost;
    }
    // Each delta of the index is searched, not one found by the column's name: an index that
    // took new fragments as a delta of its own, rather than merged, holds those fragments' rows
    // in that delta alone, and a search of one delta would miss them. A row comes back once, with
    // its best score, and the rows are ranked again over all deltas: each delta's order and limit
    // hold only among its own rows.
    std::unordered_map<uint64_t, float> best;
    for (const auto& inverted : opened) {
      std::vector<index::QueryToken> tokens;
      if (is_fuzzy(query)) {
        TRY_ASSIGN(auto plain, external(plain_tokenizer(inverted->params().torvo_tokenizer ==
                                                        std::optional<std::string>("json"))));
        TRY_ASSIGN(tokens, external(index::analyze_query(*plain, leaf_terms(query))));
      } else {
        TRY_ASSIGN(tokens, external(inverted->query_tokens(leaf_terms(query))));
      }
      // Rows of fragments the index records as deleted never come back.
      TRY_ASSIGN(auto searched_mask,
                 external(mask_without_fragments(*dataset, mask, inverted->deleted_fragments())));
      TRY_ASSIGN(auto hits, external(inverted->bm25_search(tokens, p, op, searched_mask,
                                                           &counters->recorder)));
      for (size_t i = 0; i < hits.row_ids.size(); ++i) {
        const float score = hits.scores[i] * boost;
        auto [it, inserted] = best.emplace(hits.row_ids[i], score);
        if (!inserted && score > it->second) it->second = score;
      }
    }
    // Ranked again by the boosted score: the deltas' rows are merged here, and under a negative
    // boost the best row is still the first.
    std::vector<std::pair<uint64_t, float>> rows(best.begin(), best.end());
    return to_batch(ranked_batch(std::move(rows), params.limit));
  };
  return one_batch_stream(std::move(body), partition, metrics_);
}

// ---- FlatQueryExec ----

FlatQueryExec::FlatQueryExec(std::shared_ptr<const Dataset> dataset, FtsLeafQuery query,
                             FtsSearchParams params, std::vector<table::IndexMetadata> indices,
                             qe::ExecutionPlanRef unindexed_input,
                             std::optional<std::string> cache_key,
                             qe::ExecutionPlanRef allowed_input)
    : SearchNodeBase(fts_properties()),
      dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      indices_(std::move(indices)),
      input_(std::move(unindexed_input)),
      cache_key_(std::move(cache_key)),
      allowed_(std::move(allowed_input)) {}

std::string_view FlatQueryExec::name() const {
  return is_phrase(query_) ? "FlatPhraseQueryExec" : "FlatMatchQueryExec";
}

std::string FlatQueryExec::debug_string() const {
  return fmt::format(
      "{} {{ dataset: {}, query: {}, params: {}, unindexed_input: {}, {}properties: {}, "
      "metrics: {} }}",
      name(), dataset_debug_text(dataset_.get()), leaf_debug(query_), params_debug(params_),
      input_->debug_string(),
      allowed_ ? "allowed_input: " + allowed_->debug_string() + ", " : std::string(),
      properties_debug_text(props_), metrics_debug_text(metrics_));
}

std::string FlatQueryExec::fmt_as(qe::DisplayFormatType format) const {
  if (is_phrase(query_)) return leaf_display("FlatPhraseQuery", query_, format);
  return text_query_display_text(TextQueryNode::kFlatMatch, leaf_column(query_), leaf_terms(query_),
                                 display_format(format));
}

query::Result<qe::ExecutionPlanRef> FlatQueryExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  // A filtered search has the filter's rows as a second child: it runs beside the rows searched,
  // and a plan rewrite that replaces children must be able to replace it too, else the
  // rewritten node would keep a filter plan the rewrite never saw.
  if (children.size() != (allowed_ ? 2u : 1u)) {
    return std::unexpected(query::QueryError::internal("Unexpected number of children"));
  }
  return qe::ExecutionPlanRef(std::make_shared<FlatQueryExec>(dataset_, query_, params_, indices_,
                                                              children[0], cache_key_,
                                                              allowed_ ? children[1] : nullptr));
}

query::Result<qe::SendableRecordBatchStream> FlatQueryExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  auto counters = fts_counters(metrics_, partition);
  // The query's column is checked here, against the input's schema, rather than when the stream
  // is first polled: everything it needs is known now, and a caller that starts a search learns
  // at once that it can never answer, before any child runs.
  const auto& column = leaf_column(query_);
  if (!column) {
    // A refused execution still shows in the plan's metrics, started and at 0.
    qe::BaselineMetrics started(metrics_, partition);
    return std::unexpected(column_not_set(query_));
  }
  // A column the rows searched lack fails with the schema's own error for the name.
  TRY_ASSIGN(const arrow::Field field, document_field(*input_->schema(), *column));
  // Text as it is, one document per element of a list of texts, JSON as its text.
  TRY(external(index::check_document_column(field)));
  TRY_ASSIGN(bool json, external(index::json_column_kind(field)));
  json = json || arrow_ext::is_arrow_json_field(field);  // JSON read back as its text
  auto body = [dataset = dataset_, query = query_, indices = indices_, input = input_, context,
               field,
               limit = params_.limit, allowed_input = allowed_, partition, counters, json,
               cache_key = cache_key_, column = *column]() -> query::Result<arrow::RecordBatch> {
    struct Flush {
      FtsCounters& c;
      ~Flush() { c.flush(); }
    } flush{*counters};
    std::shared_ptr<index::InvertedIndex> inverted;
    if (!indices.empty()) {
      // Opened for its corpus statistics and tokenizer only: none of its partitions is searched,
      // so "partitions_searched" is left to the nodes that search them and is not counted twice.
      // An index of another kind has neither, and the rows are searched as without an index.
      TRY_ASSIGN(inverted,
                 open_inverted_if_any(*dataset, column, indices.front(), &counters->recorder));
    }
    // The rows are read and cut into tokens once per set of fragments (unless the read filters
    // them), then served from the index cache; so the rows' plan runs here, on the first poll,
    // and only when the cache lacks them.
    std::shared_ptr<const FlatTokenChunks> documents;
    if (cache_key) documents = dataset->index_cache().get<FlatTokenChunks>(*cache_key);
    if (!documents) {
      TRY_ASSIGN(auto read, input->execute(partition, context));
      TRY_ASSIGN(auto stream, with_document_column(std::move(read), column, field));
      TRY_ASSIGN(auto prepared, external(index::prepare_document_stream(*stream, column)));
      // Every batch is held until the text is cut: the documents are views into them, and the
      // tokens (with their positions, for phrases) are kept whole for the cache, not only the
      // counts a score needs, so the rows are read once per set of fragments.
      std::vector<arrow::RecordBatch> batches;
      std::vector<FlatDocument> docs;
      while (true) {
        TRY_ASSIGN(auto batch, prepared->next());
        if (!batch) break;
        batches.push_back(std::move(*batch));
      }
      for (const auto& batch : batches) {
        auto text = batch.column_by_name(column);
        auto ids = batch.column_by_name(std::string(kRowIdColumn));
        const auto* id_values = ids ? ids->try_as<arrow::UInt64Array>() : nullptr;
        const auto* utf8 = text ? text->try_as<arrow::StringArray>() : nullptr;
        const auto* large = text ? text->try_as<arrow::LargeStringArray>() : nullptr;
        if (!id_values || (!utf8 && !large)) {
          return std::unexpected(query::QueryError::external(TorvoError::invalid_input(
              fmt::format("column {} is not a text column with _rowid", column))));
        }
        for (int64_t i = 0; i < batch.num_rows(); ++i) {
          docs.push_back({id_values->value(i), utf8 ? utf8->get(i) : large->get(i)});
        }
      }
      TRY_ASSIGN(auto tokenizer, external(flat_tokenizer(inverted.get(), json)));
      TRY_ASSIGN(auto cut, external(tokenize_flat(docs, *tokenizer)));
      auto shared = std::make_shared<const FlatTokenChunks>(std::move(cut));
      if (cache_key) dataset->index_cache().insert(*cache_key, shared);
      documents = std::move(shared);
    }
    // A filtered search answers the rows the filter lets through.
    std::optional<std::unordered_set<uint64_t>> allowed;
    if (allowed_input) {
      allowed.emplace();
      TRY_ASSIGN(auto stream, allowed_input->execute(partition, context));
      while (true) {
        TRY_ASSIGN(auto batch, stream->next());
        if (!batch) break;
        auto ids = batch->column_by_name(std::string(kRowIdColumn));
        const auto* values = ids ? ids->try_as<arrow::UInt64Array>() : nullptr;
        if (!values) {
          return std::unexpected(query::QueryError::internal("filtered rows without _rowid"));
        }
        for (int64_t i = 0; i < values->length(); ++i) allowed->insert(values->value(i));
      }
    }
    TRY_ASSIGN(auto hits, external(flat_search(*documents, query, inverted.get(), json,
                                               allowed ? &*allowed : nullptr)));
    // A row whose several documents (list elements) match comes out once, with its best score.
    std::unordered_map<uint64_t, float> best;
    for (size_t i = 0; i < hits.row_ids.size(); ++i) {
      auto [it, inserted] = best.emplace(hits.row_ids[i], hits.scores[i]);
      if (!inserted && hits.scores[i] > it->second) it->second = hits.scores[i];
    }
    // The best `limit` rows, ranked, as one batch, rather than every hit in input order in
    // slices of the batch size: a row of several documents comes out once with its best score,
    // which takes every hit first anyway, and the rows past the limit are ones the nodes above
    // would drop. No hit gives one empty batch, as every full-text node's one-batch stream does.
    return to_batch(ranked_batch({best.begin(), best.end()}, limit));
  };
  return one_batch_stream(std::move(body), partition, metrics_);
}

// ---- BoostQueryExec ----

BoostQueryExec::BoostQueryExec(index::BoostQuery query, FtsSearchParams params,
                               qe::ExecutionPlanRef positive, qe::ExecutionPlanRef negative)
    : SearchNodeBase(fts_properties()),
      query_(std::move(query)),
      params_(std::move(params)),
      positive_(std::move(positive)),
      negative_(std::move(negative)) {}

std::string BoostQueryExec::debug_string() const {
  return fmt::format(
      "BoostQueryExec {{ query: {}, params: {}, positive: {}, negative: {}, properties: {}, "
      "metrics: {} }}",
      query_.debug_string(), params_debug(params_), positive_->debug_string(),
      negative_->debug_string(), properties_debug_text(props_), metrics_debug_text(metrics_));
}

std::string BoostQueryExec::fmt_as(qe::DisplayFormatType format) const {
  return boost_query_display_text(query_.negative_boost, display_format(format));
}

query::Result<qe::ExecutionPlanRef> BoostQueryExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() != 2) {
    return std::unexpected(query::QueryError::internal("Unexpected number of children"));
  }
  return qe::ExecutionPlanRef(
      std::make_shared<BoostQueryExec>(query_, params_, children[0], children[1]));
}

query::Result<qe::SendableRecordBatchStream> BoostQueryExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  TRY_ASSIGN(auto positive, positive_->execute(partition, context));
  TRY_ASSIGN(auto negative, negative_->execute(partition, context));
  fts_counters(metrics_, partition);
  // Metered as every full-text node is, by the stream around its one-batch body: the compute
  // time is the whole pull's, collecting both inputs included, and the output batches are
  // counted. A clock over the combining alone would set this node's figures apart from the
  // boolean and flat nodes' beside it in one plan.
  auto pos = std::shared_ptr<qe::RecordBatchStream>(std::move(positive));
  auto neg = std::shared_ptr<qe::RecordBatchStream>(std::move(negative));
  auto body = [pos, neg, factor = query_.negative_boost,
               limit = params_.limit]() -> query::Result<arrow::RecordBatch> {
    TRY_ASSIGN(auto positive_rows, read_scored(*pos));
    TRY_ASSIGN(auto negative_rows, read_scored(*neg));
    std::unordered_map<uint64_t, float> scores;
    for (const auto& [id, s] : positive_rows) scores[id] = s;
    if (!scores.empty()) {
      for (const auto& [id, n] : negative_rows) {
        if (auto it = scores.find(id); it != scores.end()) it->second -= factor * n;
      }
    }
    return to_batch(ranked_batch({scores.begin(), scores.end()}, limit));
  };
  return one_batch_stream(std::move(body), partition, metrics_);
}

// ---- BooleanQueryExec ----

BooleanQueryExec::BooleanQueryExec(index::BooleanQuery query, FtsSearchParams params,
                                   qe::ExecutionPlanRef should,
                                   std::vector<qe::ExecutionPlanRef> must,
                                   qe::ExecutionPlanRef must_not)
    : SearchNodeBase(fts_properties()),
      query_(std::move(query)),
      params_(std::move(params)),
      should_(std::move(should)),
      must_(std::move(must)),
      must_not_(std::move(must_not)) {}

std::string BooleanQueryExec::debug_string() const {
  // The must plans, when there are any: one plan as itself, several as their list.
  std::string must = "None";
  if (must_.size() == 1) {
    must = "Some(" + must_.front()->debug_string() + ")";
  } else if (!must_.empty()) {
    std::vector<std::string> plans;
    for (const auto& m : must_) plans.push_back(m->debug_string());
    must = fmt::format("Some([{}])", fmt::join(plans, ", "));
  }
  return fmt::format(
      "BooleanQueryExec {{ query: {}, params: {}, should: {}, must: {}, must_not: {}, "
      "properties: {}, metrics: {} }}",
      query_.debug_string(), params_debug(params_), should_->debug_string(), must,
      must_not_->debug_string(), properties_debug_text(props_), metrics_debug_text(metrics_));
}

std::string BooleanQueryExec::fmt_as(qe::DisplayFormatType format) const {
  return boolean_query_display_text(query_.should, query_.must, query_.must_not,
                                    display_format(format));
}

std::vector<qe::ExecutionPlanRef> BooleanQueryExec::children() const {
  std::vector<qe::ExecutionPlanRef> out{should_, must_not_};
  out.insert(out.end(), must_.begin(), must_.end());
  return out;
}

query::Result<qe::ExecutionPlanRef> BooleanQueryExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  // Should, must_not, then the must clauses. Each must clause is a child of its own, as every one
  // must match: the node's own children (two and its must clauses) are taken back as well as
  // one, two or three; any other count is no shape of this node.
  const size_t n = children.size();
  if (n == 0 || (n > 3 && n != 2 + must_.size())) {
    return std::unexpected(query::QueryError::internal("Unexpected number of children"));
  }
  qe::ExecutionPlanRef must_not = children.size() >= 2 ? children[1] : must_not_;
  std::vector<qe::ExecutionPlanRef> must;
  if (children.size() > 2) must.assign(children.begin() + 2, children.end());
  return qe::ExecutionPlanRef(std::make_shared<BooleanQueryExec>(query_, params_, children[0],
                                                                 std::move(must), must_not));
}

query::Result<qe::SendableRecordBatchStream> BooleanQueryExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  // The clauses' counts of partitions searched run on over their executions: this run reports
  // what each adds from here, not their totals (which hold the earlier runs' searches too).
  std::vector<qe::ExecutionPlanRef> clauses{should_};
  clauses.insert(clauses.end(), must_.begin(), must_.end());
  clauses.push_back(must_not_);
  std::vector<int64_t> searched_before;
  for (const auto& clause : clauses) {
    auto m = clause->metrics();
    searched_before.push_back(m ? m->sum_by_name("partitions_searched").value_or(0) : 0);
  }
  std::vector<std::shared_ptr<qe::RecordBatchStream>> must;
  for (const auto& plan : must_) {
    TRY_ASSIGN(auto s, plan->execute(partition, context));
    must.push_back(std::shared_ptr<qe::RecordBatchStream>(std::move(s)));
  }
  TRY_ASSIGN(auto should_stream, should_->execute(partition, context));
  TRY_ASSIGN(auto must_not_stream, must_not_->execute(partition, context));
  auto counters = fts_counters(metrics_, partition);
  auto should = std::shared_ptr<qe::RecordBatchStream>(std::move(should_stream));
  auto must_not = std::shared_ptr<qe::RecordBatchStream>(std::move(must_not_stream));
  // The clauses' searches, whose partition counts this node reports as its own.
  auto body = [must, should, must_not, counters, clauses = std::move(clauses),
               searched_before = std::move(searched_before),
               limit = params_.limit]() -> query::Result<arrow::RecordBatch> {
    std::unordered_map<uint64_t, float> scores;
    for (size_t m = 0; m < must.size(); ++m) {
      TRY_ASSIGN(auto rows, read_scored(*must[m]));
      if (m == 0) {
        for (const auto& [id, s] : rows) scores[id] = s;
        continue;
      }
      // A row every must clause finds, with its scores summed as should scores are: each must
      // clause weighs in on the rank, not only on which rows come back.
      std::unordered_map<uint64_t, float> clause;
      for (const auto& [id, s] : rows) clause[id] = s;
      for (auto it = scores.begin(); it != scores.end();) {
        auto found = clause.find(it->first);
        if (found == clause.end()) {
          it = scores.erase(it);
        } else {
          it->second += found->second;
          ++it;
        }
      }
    }
    TRY_ASSIGN(auto should_rows, read_scored(*should));
    for (const auto& [id, s] : should_rows) {
      if (auto it = scores.find(id); it != scores.end()) {
        it->second += s;
      } else if (must.empty()) {
        scores.emplace(id, s);
      }
    }
    TRY_ASSIGN(auto excluded, read_scored(*must_not, /*with_scores=*/false));
    for (const auto& [id, unused] : excluded) scores.erase(id);
    for (size_t c = 0; c < clauses.size(); ++c) {
      if (auto m = clauses[c]->metrics()) {
        const int64_t now = m->sum_by_name("partitions_searched").value_or(0);
        counters->partitions_searched->add(std::max<int64_t>(0, now - searched_before[c]));
      }
    }
    return to_batch(ranked_batch({scores.begin(), scores.end()}, limit));
  };
  return one_batch_stream(std::move(body), partition, metrics_);
}

// ---- FlatMatchFilterExec ----

FlatMatchFilterExec::FlatMatchFilterExec(std::shared_ptr<const Dataset> dataset, MatchQuery query,
                                         FtsSearchParams params, qe::ExecutionPlanRef input)
    : ExecBase(input->properties()),
      dataset_(std::move(dataset)),
      query_(std::move(query)),
      params_(std::move(params)),
      input_(std::move(input)) {}

std::string FlatMatchFilterExec::debug_string() const {
  return fmt::format(
      "FlatMatchFilterExec {{ dataset: {}, input: {}, query: {}, params: {}, metrics: {} }}",
      dataset_debug_text(dataset_.get()), input_->debug_string(), query_.debug_string(),
      params_debug(params_), metrics_debug_text(metrics_));
}

std::string FlatMatchFilterExec::fmt_as(qe::DisplayFormatType format) const {
  return leaf_display("FlatMatchFilter", query_, format);
}

query::Result<qe::ExecutionPlanRef> FlatMatchFilterExec::with_new_children(
    std::vector<qe::ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return std::unexpected(query::QueryError::internal("Unexpected number of children"));
  }
  return qe::ExecutionPlanRef(
      std::make_shared<FlatMatchFilterExec>(dataset_, query_, params_, children[0]));
}

namespace {

// Keeps the rows whose text holds one of the query's tokens. The tokenizer and the token set are
// made on the first poll (the column's index opened when it has one).
class MatchFilterStream final : public qe::RecordBatchStream {
 public:
  MatchFilterStream(std::shared_ptr<const Dataset> dataset, MatchQuery query,
                    std::shared_ptr<FtsCounters> counters, qe::SendableRecordBatchStream input)
      : dataset_(std::move(dataset)),
        query_(std::move(query)),
        counters_(std::move(counters)),
        input_(std::move(input)) {}

  arrow::SchemaRef schema() const override { return input_->schema(); }

  query::Result<std::optional<arrow::RecordBatch>> next() override {
    if (done_) return std::nullopt;
    if (!tokenizer_) {
      auto ready = set_up();
      counters_->flush();
      if (!ready) {
        done_ = true;
        return std::unexpected(ready.error());
      }
    }
    auto item = input_->next();
    if (!item || !*item) {
      // An input failure ends the filtering too: what its input yields after a failure is no
      // longer the input the query was asked over.
      done_ = !item || !item->has_value();
      return item;
    }
    return filter(**item);
  }

 private:
  query::Result<void> set_up() {
    // The whole printed query, not only its terms: its operator, fuzziness and expansions are
    // what tell one such filter from another in a plan that holds several.
    if (!query_.column) {
      return std::unexpected(
          query::QueryError::execution("column not set for MatchQuery " + query_.debug_string()));
    }
    const std::string& column = *query_.column;
    TRY_ASSIGN(auto entries, external(full_text_index_entries(*dataset_, column)));
    std::unique_ptr<index::TorvoTokenizer> tokenizer;
    if (!entries.empty()) {
      TRY_ASSIGN(auto opened, external(dsindex::open_scalar_index_by_id(
                                  *dataset_, column, table::uuid_to_string(entries.front().uuid),
                                  &counters_->recorder)));
      auto inverted = std::dynamic_pointer_cast<index::InvertedIndex>(opened);
      if (!inverted) {
        return std::unexpected(query::QueryError::execution("Index for column " + column +
                                                            " is not an inverted index"));
      }
      TRY_ASSIGN(tokenizer, external(inverted->params().build_tokenizer()));
    } else {
      // A column without an index is cut as a default index would cut it (flat_tokenizer
      // gives why), not refused: post-filters name columns their callers never indexed.
      TRY_ASSIGN(tokenizer, external(flat_tokenizer(nullptr, false)));
    }
    TRY_ASSIGN(auto tokens, external(tokenizer->query_tokens(query_.terms)));
    // A row is kept when it holds any one of these tokens, whatever the query's operator: this
    // filter only keeps the rows that hold the query's words at all, and scores nothing.
    for (auto& t : tokens) wanted_.insert(std::move(t.text));
    tokenizer_ = std::move(tokenizer);
    return {};
  }

  query::Result<std::optional<arrow::RecordBatch>> filter(const arrow::RecordBatch& batch) {
    const std::string& column = *query_.column;
    TRY_ASSIGN(auto text, document_array(batch, column));
    if (!text) {
      return std::unexpected(
          query::QueryError::execution("Column " + column + " not found in batch"));
    }
    const auto* utf8 = text->try_as<arrow::StringArray>();
    const auto* large = text->try_as<arrow::LargeStringArray>();
    if (!utf8 && !large) {
      return std::unexpected(query::QueryError::execution("Column " + column + " is not a string"));
    }
    arrow::BooleanBuilder keep(batch.num_rows());
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      // A null row never matches: its slot may still hold bytes, which are not its text.
      if (text->is_null(i)) {
        keep.append(false);
        continue;
      }
      const std::string_view value = utf8 ? utf8->value(i) : large->value(i);
      TRY_ASSIGN(const bool any, external(has_any_token(value)));
      keep.append(any);
    }
    auto mask = keep.finish();
    if (!mask) return std::unexpected(query::QueryError(mask.error()));
    auto kept = arrow::compute::filter_record_batch(batch, (*mask)->as<arrow::BooleanArray>());
    if (!kept) return std::unexpected(query::QueryError(kept.error()));
    return std::optional<arrow::RecordBatch>(std::move(*kept));
  }

  Result<bool> has_any_token(std::string_view text) {
    if (wanted_.empty() || text.empty()) return false;
    TRY_ASSIGN(auto tokens, tokenizer_->document_tokens(text));
    for (const auto& t : tokens) {
      if (wanted_.contains(t.text)) return true;
    }
    return false;
  }

  std::shared_ptr<const Dataset> dataset_;
  MatchQuery query_;
  std::shared_ptr<FtsCounters> counters_;
  qe::SendableRecordBatchStream input_;
  std::unique_ptr<index::TorvoTokenizer> tokenizer_;
  std::unordered_set<std::string> wanted_;
  bool done_ = false;
};

}  // namespace

query::Result<qe::SendableRecordBatchStream> FlatMatchFilterExec::execute(
    int partition, const qe::TaskContextRef& context) const {
  auto counters = fts_counters(metrics_, partition);
  TRY_ASSIGN(auto input, input_->execute(partition, context));
  auto schema = input->schema();
  auto inner = qe::SendableRecordBatchStream(
      std::make_unique<MatchFilterStream>(dataset_, query_, std::move(counters), std::move(input)));
  return qe::SendableRecordBatchStream(
      std::make_unique<MeteredBatchStream>(schema, std::move(inner), partition, metrics_));
}

}  // namespace torvo::scan
