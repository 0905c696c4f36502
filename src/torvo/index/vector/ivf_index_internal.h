// Internal to the IVF index: what its source files (ivf_index.cc, ivf_index_legacy.cc,
// ivf_partition_load.cc, ivf_search.cc) share. Not for use outside them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/index/vector/ivf_index.h"

namespace torvo::index::ivf_detail {

using Json = nlohmann::json;

std::string json_error_text(const Json::exception& e);

// What a PQ index alone answers to the operations of an IVF index.
TorvoError only_for_ivf();

Result<DistanceType> parse_distance(std::string_view name);

// Every partition's [offset, offset + length) inside `rows` rows of the file.
Result<void> check_model_ranges(const IvfModel& model, uint64_t rows, std::string_view file);

// The values of a float query or centroid row as float32; empty for other types.
std::vector<float> float_values(const arrow::Array& key);

// Row `id` of the centroids as floats, half and double precision ones converted. Refused when
// the row is missing or its values are not floats (bit-vector centroids have no residual).
Result<std::vector<float>> centroid_floats(const arrow::FixedSizeListArray& centroids, size_t id);

// Row `id` of float32 centroids of `dim` values, in place; empty when the centroids have no such
// row (of another type or width, as a damaged record may say).
std::span<const float> centroid_row(const arrow::FixedSizeListArray& centroids, size_t id,
                                    size_t dim);

}  // namespace torvo::index::ivf_detail
