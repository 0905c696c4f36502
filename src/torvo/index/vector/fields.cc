/*
 * Holds the column definitions and result schemas that vector-index code shares, each behind an
 * accessor that returns a reference to one static object.
 */
#include "torvo/index/vector/fields.h"

namespace torvo::index {
namespace {
using arrow::DataType;
using arrow::Field;
Field rowid_field() { return Field("_rowid", DataType::uint64(), true); }
}  // namespace

// Function-local statics: built once, even when first asked for from several threads.
const Field& partition_id_field() {
  static const Field f("__ivf_part_id", DataType::uint32(), true);
  return f;
}
const Field& centroid_distance_field() {
  static const Field f("__centroid_dist", DataType::float32(), true);
  return f;
}
const Field& add_factors_field() {
  static const Field f("__add_factors", DataType::float32(), true);
  return f;
}
const Field& scale_factors_field() {
  static const Field f("__scale_factors", DataType::float32(), true);
  return f;
}
// HNSW::load finds this column and the next two by literal name, so a rename here alone would make
// newly written graphs fail to load.
const Field& graph_vector_id_field() {
  static const Field f("__vector_id", DataType::uint32(), true);
  return f;
}
const Field& graph_neighbors_field() {
  // HNSW::to_batch builds its list arrays with this same nullable "item" field; change both
  // together.
  static const Field f("__neighbors", DataType::list(Field("item", DataType::uint32(), true)), true);
  return f;
}
const Field& graph_distances_field() {
  // One list per row, parallel to __neighbors: entry k is the distance to neighbour k.
  static const Field f("_distance", DataType::list(Field("item", DataType::float32(), true)), true);
  return f;
}
const arrow::SchemaRef& hnsw_result_schema() {
  // HNSW::search passes its arrays by position, distances before row ids, and drops NaN distances
  // first.
  static const arrow::SchemaRef s =
      arrow::Schema::make({Field("_distance", DataType::float32(), false), rowid_field()});
  return s;
}
const arrow::SchemaRef& flat_result_schema() {
  static const arrow::SchemaRef s =
      arrow::Schema::make({Field("_distance", DataType::float32(), true), rowid_field()});
  return s;
}

}  // namespace torvo::index
