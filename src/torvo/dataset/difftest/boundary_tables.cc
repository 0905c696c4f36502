// The tables the cases change: one per data-file version, with deletions, every scalar index
// kind, vector indexes, stable row ids or a fragment-reuse record.
#include <random>

#include "platform/arrow/builder.h"
#include "platform/jsonb/jsonb.h"
#include "platform/query/exec/stream.h"
#include "torvo/dataset/difftest/boundary.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index/index_test_util.h"
#include "torvo/dataset/write/delete.h"
#include "torvo/dataset/write/insert.h"

namespace boundary {

// Builds the same kRows rows on each call, with scalar values computed from the row number.
// write_table fills the tables from it and write_settings_ops appends its first rows, so both must
// get the same columns.
arrow::RecordBatch rows(int vector_columns, bool nulls) {
  // The generator starts afresh from a fixed seed on each call, and the vector columns draw from
  // it in turn, so v0 holds the same values whether or not a v1 follows.
  std::mt19937 rng(98);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  arrow::Int64Builder id, z, b;
  arrow::Int32Builder i;
  arrow::StringBuilder cat, body, word, wide;
  arrow::LargeBinaryBuilder js;
  arrow::ListBuilder tags(std::make_unique<arrow::StringBuilder>());
  for (int r = 0; r < kRows; ++r) {
    (void)id.append(r);
    (void)z.append(r * 3);
    (void)b.append(r % 50);
    // Only this column ever holds nulls: rows 0, 17, 34 and so on when `nulls` is set. Otherwise
    // those rows get r % 40 like the rest.
    nulls && r % 17 == 0 ? (void)i.append_null() : (void)i.append(r % 40);
    (void)cat.append("c" + std::to_string(r % 6));
    // Row r gets 1 + r % 5 consecutive words out of w0 to w8, wrapping round: row 3 reads "w3 w4
    // w5 w6" and row 7 "w7 w8 w0". The full-text searches look for w3.
    std::string text;
    for (int w = 0; w < 1 + r % 5; ++w) text += (w ? " " : "") + ("w" + std::to_string((r + w) % 9));
    (void)body.append(text);
    (void)word.append("ab" + std::to_string(r % 13) + "cd");
    // Values this long go to full-zip pages in the structural versions.
    (void)wide.append(std::string(300 + r % 50, static_cast<char>('a' + r % 26)));
    // The member a cycles through 0 to 6; the JSON index in write_table reads it by the path $.a.
    auto doc = jsonb::encode_json_text("{\"a\": " + std::to_string(r % 7) + "}");
    (void)js.append(std::string_view(reinterpret_cast<const char*>(doc->data()), doc->size()));
    // Rows hold none, one or two tags: row 0 has an empty list, not a null, and row 5 has t1 and
    // t2.
    for (int t = 0; t < r % 3; ++t) {
      (void)tags.values_as<arrow::StringBuilder>().append("t" + std::to_string((r + t) % 4));
    }
    (void)tags.append(true);
  }
  // Fields and columns are matched by position, so a new column has to go into both lists at the
  // same place.
  std::vector<arrow::Field> fields = {arrow::Field("id", arrow::DataType::int64(), false),
                                      arrow::Field("i", arrow::DataType::int32(), true),
                                      arrow::Field("z", arrow::DataType::int64(), true),
                                      arrow::Field("b", arrow::DataType::int64(), true),
                                      arrow::Field("cat", arrow::DataType::utf8(), true),
                                      arrow::Field("body", arrow::DataType::utf8(), true),
                                      arrow::Field("word", arrow::DataType::utf8(), true),
                                      arrow::Field("js", arrow::DataType::large_binary(), true),
                                      arrow::Field("wide", arrow::DataType::utf8(), true)};
  std::vector<arrow::ArrayRef> columns = {*id.finish(),   *i.finish(),    *z.finish(),
                                          *b.finish(),    *cat.finish(),  *body.finish(),
                                          *word.finish(), *js.finish(),   *wide.finish()};
  // The field takes its type from the finished array, so the list's item field agrees with the
  // data.
  auto tag_array = *tags.finish();
  fields.push_back(arrow::Field("tags", tag_array->type(), true));
  columns.push_back(tag_array);
  for (int v = 0; v < vector_columns; ++v) {
    std::vector<float> values;
    // The values are laid flat, row after row: row r owns the kDim floats from r * kDim on.
    for (int r = 0; r < kRows * kDim; ++r) values.push_back(noise(rng));
    auto vectors = *arrow::FixedSizeListArray::make(
        arrow::Field("item", arrow::DataType::float32(), true), kDim,
        arrow::Float32Array::from_values(values));
    // write_settings_ops counts the vector columns by the leading "v" of their names, so a scalar
    // column must not start with that letter.
    fields.push_back(arrow::Field("v" + std::to_string(v), vectors->type(), true));
    columns.push_back(vectors);
  }
  return *arrow::RecordBatch::make(arrow::Schema::make(fields), columns);
}

// Builds one index and returns the handle that has it. Callers chain the calls by assigning the
// result back, so that each build starts from the version the one before left.
torvo::Result<std::shared_ptr<Dataset>> scalar_index(std::shared_ptr<Dataset> ds,
                                                     const std::string& column,
                                                     torvo::IndexType type,
                                                     const std::string& params,
                                                     const std::string& name) {
  std::shared_ptr<const torvo::IndexParams> p;
  // The parameters take three forms: the inverted index keeps its JSON in a type of its own,
  // kScalar stands here for the "json" plugin, and the other types start from their built-in
  // parameters with the JSON text put in.
  if (type == torvo::IndexType::kInverted) {
    auto inverted = std::make_shared<torvo::InvertedIndexParameters>();
    inverted->params_json = params;
    p = inverted;
  } else if (type == torvo::IndexType::kScalar) {
    p = std::make_shared<torvo::ScalarIndexParameters>(torvo::ScalarIndexParams{"json", params});
  } else {
    // A type without built-in parameters ends here with an error, before anything is built.
    TRY_ASSIGN(auto builtin, torvo::ScalarIndexParameters::for_builtin(type));
    builtin.params.params = params;
    p = std::make_shared<torvo::ScalarIndexParameters>(builtin);
  }
  torvo::CreateIndexBuilder builder(ds, {column}, type, p);
  // An empty name gives the column's name with "_idx", as "i" gives "i_idx". The builds of
  // write_settings_ops pass a name of their own.
  builder.name = name.empty() ? column + "_idx" : name;
  TRY(builder.execute());
  return builder.dataset;
}

// The number of vector index kinds also sets the number of vector columns: legacy has v0 alone,
// the others v0 and v1. The list is built once and lives as long as the program, so references
// into it stay valid.
const std::vector<TableShape>& table_shapes() {
  static const std::vector<TableShape> shapes = {
      {"legacy", "legacy", false, {"IVF_HNSW_FLAT"}, true, false},
      {"v2_0", "2.0", false, {"IVF_FLAT", "IVF_PQ"}, true, true},
      {"v2_1", "2.1", true, {"IVF_SQ", "IVF_HNSW_PQ"}, true, false},
      {"v2_2", "2.2", false, {"IVF_RQ", "IVF_HNSW_SQ"}, true, false},
  };
  return shapes;
}

// The order of the steps shapes the table: rows are written, then some deleted, then the indexes
// are built on what is left, and the fragment-reuse step runs last. A failing step returns its
// error and leaves in `dir` what was written before it.
torvo::Result<void> write_table(const fs::path& dir, const TableShape& shape) {
  torvo::WriteParams params;
  params.mode = torvo::WriteMode::kCreate;
  // Small files, so that a table of more than 100 rows spans several fragments.
  params.max_rows_per_file = 100;
  params.enable_stable_row_ids = shape.stable_row_ids;
  TRY_ASSIGN(params.data_storage_version, torvo::encoding::parse_file_version(shape.version));
  // Legacy pages keep no validity: nulls only in the newer versions.
  const auto batch = rows(static_cast<int>(shape.vector_kinds.size()), shape.version != "legacy");
  TRY_ASSIGN(auto engine, torvo::Schema::try_from_arrow(*batch.schema()));
  TRY_ASSIGN(auto ds, torvo::InsertBuilder(dir.string())
                          .with_params(params)
                          .insert_stream(query::exec::MemoryStream::make(batch.schema(), {batch}),
                                         std::move(engine)));
  // Removes ids 3, 13, 23 and so on, ten from each full file of 100 rows, so no full file is left
  // without deletions.
  TRY_ASSIGN(auto deleted, torvo::delete_rows(ds, "id % 10 = 3"));
  // Without this step the indexes would be built from the handle of the version before the
  // deletion.
  ds = deleted.new_dataset;
  if (shape.scalar_indexes) {
    TRY_ASSIGN(ds, scalar_index(ds, "i", torvo::IndexType::kBTree));
    TRY_ASSIGN(ds, scalar_index(ds, "cat", torvo::IndexType::kBitmap));
    // Small zones, and small filters below, divide even one file: 100 rows need at least seven
    // zones of 16.
    TRY_ASSIGN(ds, scalar_index(ds, "z", torvo::IndexType::kZoneMap, R"({"rows_per_zone": 16})"));
    TRY_ASSIGN(ds, scalar_index(ds, "b", torvo::IndexType::kBloomFilter,
                                R"({"number_of_items": 32})"));
    TRY_ASSIGN(ds, scalar_index(ds, "tags", torvo::IndexType::kLabelList));
    TRY_ASSIGN(ds, scalar_index(ds, "word", torvo::IndexType::kNGram));
    TRY_ASSIGN(ds, scalar_index(ds, "js", torvo::IndexType::kScalar,
                                R"({"target_index_type": "btree", "path": "$.a"})"));
    TRY_ASSIGN(ds, scalar_index(ds, "body", torvo::IndexType::kInverted,
                                R"({"with_position": true, "stem": false})"));
  }
  // Kind number v goes to the column of the same number: for v2_0, IVF_FLAT on v0 and IVF_PQ on
  // v1.
  for (size_t v = 0; v < shape.vector_kinds.size(); ++v) {
    torvo::testing::VectorIndexSpec vector;
    vector.type = shape.vector_kinds[v];
    // Kept at the two probes the searches use by default, so that these reach both partitions.
    vector.num_partitions = 2;
    vector.pq_sub_vectors = 4;
    vector.kmeans_iters = 5;
    const std::string column = "v" + std::to_string(v);
    TRY_ASSIGN(ds, torvo::testing::create_vector_index(ds, column, column + "_idx", vector));
  }
  // This has to follow the index builds: deferring the remap only matters to indexes that already
  // exist when compaction moves their rows.
  if (shape.frag_reuse) {
    TRY_ASSIGN(ds, torvo::testing::delete_then_compact_deferring_remap(ds, "id % 10 = 5"));
  }
  return {};
}

}  // namespace boundary
