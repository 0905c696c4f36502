// Reserved columns and result schemas shared by every vector-index writer and reader, built
// once per process.
#pragma once

#include "platform/arrow/type.h"

namespace torvo::index {

const arrow::Field& partition_id_field();       // "__ivf_part_id" UInt32
const arrow::Field& centroid_distance_field();  // "__centroid_dist" Float32
const arrow::Field& add_factors_field();        // "__add_factors" Float32
const arrow::Field& scale_factors_field();      // "__scale_factors" Float32
const arrow::Field& graph_vector_id_field();    // "__vector_id" UInt32
const arrow::Field& graph_neighbors_field();    // "__neighbors" List<UInt32>
const arrow::Field& graph_distances_field();    // "_distance" List<Float32>
// "_distance" (not nullable) and "_rowid": what an HNSW search returns.
const arrow::SchemaRef& hnsw_result_schema();
// "_distance" (nullable) and "_rowid": what a flat search returns.
const arrow::SchemaRef& flat_result_schema();

}  // namespace torvo::index
