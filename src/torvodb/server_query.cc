// Queries handed to the table's namespace: the query as a request of plain values (filters and
// output expressions as SQL text), the answer an Arrow IPC stream decoded whole.

#include <fmt/format.h>

#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "platform/arrow/ipc/reader.h"
#include "torvo/dataset/scan/filter_template.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/linalg/distance_type.h"
#include "torvo/namespace/guarded.h"
#include "torvo/namespace/namespace.h"
#include "torvodb/table.h"

namespace torvodb {
namespace {

namespace qe = query::exec;
using torvo::ns::QueryTableRequest;

// The request carries its counts as signed 32-bit numbers: a larger one is refused by name,
// never sent as its low bits (a limit of 2^32 would ask for 0 rows, one of 2^31 for -2^31).
Result<int32_t> request_count(std::string_view name, uint64_t v) {
  // The comparison is made on the full 64 bits before the cast: 2147483647 passes and 2147483648
  // is refused.
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return fail(Error::invalid_input(fmt::format(
        "{} must be at most {} for a server-side query, got {}", name,
        std::numeric_limits<int32_t>::max(), v)));
  }
  return static_cast<int32_t>(v);
}

// Accepts a bare Float32 array or a fixed-size list, whose child array is used in its place. The
// list's row boundaries are not kept: the result is one flat vector of floats.
Result<std::vector<float>> float32_values(const arrow::Array& vector) {
  const arrow::Array* values = &vector;
  // Holds the list's child array for as long as `values` points into it; without it the pointer
  // could outlive the array.
  arrow::ArrayRef child;
  if (vector.type().id() == arrow::TypeId::kFixedSizeList) {
    const auto& list = vector.as<arrow::FixedSizeListArray>();
    child = list.values();
    values = child.get();
  }
  // Tested after the list is unwrapped, so a list of integers is refused just as a bare integer
  // array is. It must precede the cast below, which relies on the type.
  if (values->type().id() != arrow::TypeId::kFloat32) {
    return fail(Error::invalid_input("Query vector must be Float32 type"));
  }
  // Every value of the buffer is taken as it lies, nulls included.
  const auto& floats = values->as<arrow::Float32Array>();
  const float* raw = floats.raw_values();
  return std::vector<float>(raw, raw + floats.length());
}

// Gives the filter as SQL text. No filter is a success with an empty optional, and a form that
// cannot become text is an error, so a restriction is not silently dropped.
Result<std::optional<std::string>> filter_text(const std::optional<TableFilter>& filter) {
  if (!filter) return std::optional<std::string>();
  return std::visit(
      [](const auto& value) -> Result<std::optional<std::string>> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Text from the caller travels as it was written; nothing here parses it.
          return std::optional<std::string>(value);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          // The bytes of a Substrait plan have no place in a request whose filter is text.
          return fail(
              Error::not_supported("Substrait filters are not supported for server-side queries"));
        } else if constexpr (std::is_same_v<T, query::ExprRef>) {
          // Column names keep their case through the rendering: a comparison on RT is sent with
          // the name quoted as `RT`.
          TRY_ASSIGN(std::string text, expr_to_sql(*value));
          return std::optional<std::string>(std::move(text));
        } else {
          // A filter given as its shape and literals travels as the text it stands for.
          if (!value) return fail(Error::invalid_input("the filter's shape is missing"));
          auto text = torvo::scan::filter_text(*value);
          if (!text) {
            return fail(Error::invalid_input("the filter's literals do not fit its shape"));
          }
          return std::optional<std::string>(std::move(*text));
        }
      },
      filter->value);
}

// Fills at most one half of the request's columns: plain names, or output names mapped to SQL.
// `vector` changes only the wording of a refusal, not what is accepted.
Result<std::optional<QueryTableRequest::Columns>> columns_of(const ColumnSelection& selection,
                                                              bool vector) {
  using Out = std::optional<QueryTableRequest::Columns>;
  return std::visit(
      [&](const auto& value) -> Result<Out> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ColumnSelection::All>) {
          // Selecting all columns is told by leaving the field out.
          return Out();
        } else if constexpr (std::is_same_v<T, ColumnSelection::Columns>) {
          return Out(QueryTableRequest::Columns{value, std::nullopt});
        } else if constexpr (std::is_same_v<T, ColumnSelection::NamedSql>) {
          return fail(Error::not_supported(
              vector ? "Dynamic column selection is not supported for server-side queries"
                     : "Dynamic columns are not supported for server-side query"));
        } else {
          // The remaining form is named expressions, each rendered to SQL and stored under its
          // output name: total = rt + 1 becomes an entry with key total.
          TRY_ASSIGN(auto rendered, select_exprs_to_sql(value));
          torvo::ns::TextMap aliases;
          for (auto& [name, sql] : rendered) aliases[name] = std::move(sql);  // a later one wins
          return Out(QueryTableRequest::Columns{std::nullopt, std::move(aliases)});
        }
      },
      selection.value);
}

// The request a query becomes when the table's namespace runs it.
Result<QueryTableRequest> server_query_request(const NativeTable& table,
                                               const TableQuery& request) {
  // Checks run in a fixed order and the first failure is the one returned: the other-kind filter,
  // the vectors, the filter, the selection, then the counts and the metric. Tests depend on parts
  // of this order.
  QueryTableRequest out;
  std::vector<std::string> id = table.namespace_path();
  // The table's name comes after its namespace path, so a table t with an empty path has the id
  // {t}.
  id.push_back(table.name());
  out.id = std::move(id);
  // A search restricted by a search of the other kind has no form in the request: refused
  // rather than sent without its restriction.
  if (!std::holds_alternative<std::monostate>(request.query_filter)) {
    return fail(Error::not_supported(
        "A query filter of the other search kind is not supported for server-side queries"));
  }
  const bool vector = request.nearest.has_value();
  if (vector) {
    const VectorSearch& search = *request.nearest;
    if (search.query_vectors.empty()) {
      return fail(Error::invalid_input("Query vector is required for vector search"));
    }
    // All entries are tested here because both branches below dereference them without a further
    // check.
    for (const auto& v : search.query_vectors) {
      if (!v) return fail(Error::invalid_input("the nearest-neighbour search has no vector"));
    }
    // One vector goes out as `single` and several as `multiple`; the other field stays unset. The
    // vectors' lengths are not compared with each other.
    if (search.query_vectors.size() == 1) {
      TRY_ASSIGN(auto single, float32_values(*search.query_vectors.front()));
      out.vector.single = std::move(single);
    } else {
      std::vector<std::vector<float>> multiple;
      for (const auto& v : search.query_vectors) {
        TRY_ASSIGN(auto values, float32_values(*v));
        multiple.push_back(std::move(values));
      }
      out.vector.multiple = std::move(multiple);
    }
  }
  TRY_ASSIGN(out.filter, filter_text(request.filter));
  TRY_ASSIGN(out.columns, columns_of(request.selection, vector));
  if (request.full_text) {
    QueryTableRequest::TextQuery text{request.full_text->query.display(), std::nullopt};
    // A set gives each column once and in sorted order, however often the query names it.
    std::set<std::string> columns;
    torvo::scan::collect_columns(request.full_text->query, columns);
    // A text query that names no columns leaves the field unset instead of sending an empty list.
    if (!columns.empty()) text.columns = std::vector<std::string>(columns.begin(), columns.end());
    out.full_text_query = QueryTableRequest::FullTextQuery{std::move(text)};
  }
  // Without a limit, k keeps the value that a new request starts with.
  if (request.limit) {
    TRY_ASSIGN(out.k, request_count("limit", *request.limit));
  }
  if (request.offset) {
    TRY_ASSIGN(out.offset, request_count("offset", *request.offset));
  }
  out.prefilter = request.prefilter;
  out.with_row_id = request.with_row_id;
  if (vector) {
    const VectorSearch& search = *request.nearest;
    // An empty name means the caller chose no column, so none is sent.
    if (!search.column.empty()) out.vector_column = search.column;
    if (search.metric) {
      // The metric is parsed and written back under its canonical name, so an alias such as
      // Euclidean is sent as l2, and an unknown name fails before anything is sent.
      auto metric = torvo::linalg::parse_distance_type(*search.metric);
      if (!metric) return fail(Error::invalid_input(metric.error().to_string()));
      out.distance_type = std::string(torvo::linalg::to_string(*metric));
    }
    // Sent with every vector search, whereas ef and refine_factor go only when the caller set
    // them.
    TRY_ASSIGN(out.nprobes, request_count("minimum_nprobes", search.minimum_nprobes));
    if (search.ef) {
      TRY_ASSIGN(out.ef, request_count("ef", *search.ef));
    }
    if (search.refine_factor) {
      TRY_ASSIGN(out.refine_factor, request_count("refine_factor", *search.refine_factor));
    }
    out.lower_bound = search.lower_bound;
    out.upper_bound = search.upper_bound;
    // The request states the opposite of the caller's flag: use_index false becomes
    // skip_vector_index true.
    out.skip_vector_index = !search.use_index;
    out.indexed_only = request.indexed_only;
  } else {
    // A query without a vector sends an empty one, not an absent one, and leaves column, metric
    // and probe settings unset.
    out.vector.single = std::vector<float>();
    out.skip_vector_index = true;
  }
  return out;
}

}  // namespace

// Builds the request, sends it, and decodes the whole answer before returning. Errors in the query
// keep their own kind; from the call onwards each failure is a Runtime error whose prefix names
// the step.
Result<qe::SendableRecordBatchStream> run_server_query(const NativeTable& table,
                                                       const TableQuery& request) {
  TRY_ASSIGN(QueryTableRequest sent, server_query_request(table, request));
  // The run options (batch size, timeout) stay with local plans: the answer is whole already.
  auto answer = torvo::ns::guard_namespace(table.namespace_client())->query_table(std::move(sent));
  if (!answer) {
    return fail(Error::runtime("Failed to execute server-side query: " + answer.error().to_string()));
  }
  auto bytes = arrow::Buffer::from_vector(std::move(*answer));
  // Opening fails on bytes that do not start a stream, such as an empty answer.
  auto reader = arrow::ipc::StreamReader::open(bytes);
  if (!reader) {
    return fail(
        Error::runtime("Failed to parse Arrow IPC response: " + reader.error().to_string()));
  }
  // Reading every batch now means that a truncated answer fails this call, not a later read of the
  // returned stream.
  auto batches = (*reader)->read_all();
  if (!batches) {
    return fail(Error::runtime("Failed to read Arrow IPC batches: " + batches.error().to_string()));
  }
  // The schema comes from the reader, so an answer without batches still has one.
  return qe::MemoryStream::make((*reader)->schema(), std::move(*batches));
}

}  // namespace torvodb
