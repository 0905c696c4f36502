// The stored layout of an IVF vector index directory: the file names, the schema-metadata keys and
// the reserved column names that the index writer and the index reader both go by.
//
// Directory `_indices/<uuid>/` holds two data files:
//   auxiliary.idx  columns `_rowid` then the quantizer's code columns, partition after partition,
//                  row ids ascending within each; metadata "distance_type", "torvo:ivf" (decimal
//                  number of the global buffer holding the storage's Ivf record: offsets and
//                  lengths, no centroids) and "storage_metadata" (JSON array of one quantizer
//                  metadata text); the codebook or rotation matrix as a further global buffer.
//   index.idx      the sub-index rows (the HNSW graph schema, or the one-column flat marker schema
//                  with no rows); metadata "torvo:index" ({"type":..,"distance_type":..}),
//                  "torvo:ivf" (the index's Ivf record: centroids, offsets, lengths, loss) and one
//                  text per partition under "torvo:hnsw" or "torvo:flat".
// Both Ivf records hold exactly one partition per centroid. Under cosine the centroids and the
// codes are those of the normalised vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvo::index::ivf_layout {

// Directory and files.
inline constexpr std::string_view kIndicesDir = "_indices";
inline constexpr std::string_view kIndexFile = "index.idx";
inline constexpr std::string_view kAuxiliaryFile = "auxiliary.idx";

// Schema-metadata keys of index.idx.
inline constexpr std::string_view kIndexMetadataKey = "torvo:index";  // {"type","distance_type"}
inline constexpr std::string_view kIvfKey = "torvo:ivf";              // global buffer number
inline constexpr std::string_view kHnswKey = "torvo:hnsw";            // per-partition texts
inline constexpr std::string_view kFlatKey = "torvo:flat";            // per-partition texts
// Members of the "torvo:index" JSON object, written in this order without spaces.
inline constexpr std::string_view kIndexTypeMember = "type";
inline constexpr std::string_view kDistanceTypeMember = "distance_type";

// Schema-metadata keys of auxiliary.idx (it also carries kIvfKey).
inline constexpr std::string_view kDistanceTypeKey = "distance_type";
inline constexpr std::string_view kStorageMetadataKey = "storage_metadata";

// Schema-metadata keys of the earlier layouts.
inline constexpr std::string_view kIvfPartitionKey = "torvo:ivf:partition";
inline constexpr std::string_view kLegacyPqKey = "torvo:pq";
inline constexpr std::string_view kLegacySqKey = "torvo:sq";

// Columns.
inline constexpr std::string_view kRowIdColumn = "_rowid";          // UInt64, nullable
inline constexpr std::string_view kFlatColumn = "flat";             // FixedSizeList<Float32|UInt8>
inline constexpr std::string_view kPqCodeColumn = "__pq_code";      // FixedSizeList<UInt8>
inline constexpr std::string_view kSqCodeColumn = "__sq_code";      // FixedSizeList<UInt8>
inline constexpr std::string_view kRabitCodeColumn = "_rabit_codes";  // FixedSizeList<UInt8>
inline constexpr std::string_view kAddFactorsColumn = "__add_factors";      // Float32, nullable
inline constexpr std::string_view kScaleFactorsColumn = "__scale_factors";  // Float32, nullable
inline constexpr std::string_view kFlatMarkerColumn = "__flat_marker";  // UInt64, not nullable
inline constexpr std::string_view kCodeItemName = "item";  // child of every code list, nullable

// Sub-index names.
inline constexpr std::string_view kHnswSubIndex = "HNSW";
inline constexpr std::string_view kFlatSubIndex = "FLAT";

// Index type names written under "type" of "torvo:index", with the numbers the builder parses.
inline constexpr std::string_view kIvfFlat = "IVF_FLAT";            // 0
inline constexpr std::string_view kIvfPq = "IVF_PQ";                // 1
inline constexpr std::string_view kIvfSq = "IVF_SQ";                // 2
inline constexpr std::string_view kIvfHnswFlat = "IVF_HNSW_FLAT";   // 3
inline constexpr std::string_view kIvfHnswPq = "IVF_HNSW_PQ";       // 4
inline constexpr std::string_view kIvfHnswSq = "IVF_HNSW_SQ";       // 5
inline constexpr std::string_view kIvfRq = "IVF_RQ";                // no number
inline constexpr std::string_view kIvfHnswRq = "IVF_HNSW_RQ";       // no number

// Distance names written under "distance_type" (numbers 0 to 3).
inline constexpr std::string_view kDistanceL2 = "l2";
inline constexpr std::string_view kDistanceCosine = "cosine";
inline constexpr std::string_view kDistanceDot = "dot";
inline constexpr std::string_view kDistanceHamming = "hamming";

// Members of the quantizer metadata texts inside "storage_metadata".
// Flat storage: {"dim"}.
inline constexpr std::string_view kFlatDimMember = "dim";
// Product quantizer: the codebook is a Tensor record in global buffer `codebook_position`.
inline constexpr std::string_view kPqCodebookPositionMember = "codebook_position";
inline constexpr std::string_view kPqNbitsMember = "nbits";
inline constexpr std::string_view kPqNumSubVectorsMember = "num_sub_vectors";
inline constexpr std::string_view kPqDimensionMember = "dimension";
inline constexpr std::string_view kPqCodebookTensorMember = "codebook_tensor";
inline constexpr std::string_view kPqTransposedMember = "transposed";  // codes column-major
// Scalar quantizer: {"dim","num_bits","bounds":{"start","end"}}.
inline constexpr std::string_view kSqDimMember = "dim";
inline constexpr std::string_view kSqNumBitsMember = "num_bits";
inline constexpr std::string_view kSqBoundsMember = "bounds";
// RaBitQ: the rotation matrix is a Tensor record in global buffer `rotate_mat_position`.
inline constexpr std::string_view kRqRotateMatPositionMember = "rotate_mat_position";
inline constexpr std::string_view kRqFastRotationSignsMember = "fast_rotation_signs";
inline constexpr std::string_view kRqRotationTypeMember = "rotation_type";  // "matrix" | "fast"
inline constexpr std::string_view kRqCodeDimMember = "code_dim";
inline constexpr std::string_view kRqNumBitsMember = "num_bits";
inline constexpr std::string_view kRqPackedMember = "packed";  // codes in blocks of 32 vectors

// RaBitQ codes are stored in blocks of this many vectors when "packed" is true.
inline constexpr uint32_t kRabitBlockSize = 32;

// Global buffers: the data file's own schema is buffer 0; the Ivf record is the first one
// appended (1), the codebook or rotation matrix of auxiliary.idx the next (2). Readers go by the
// numbers written under "torvo:ivf", "codebook_position" and "rotate_mat_position".
inline constexpr uint32_t kFirstAppendedGlobalBuffer = 1;

// The "torvo:index" record as index.idx holds it: {"type":..,"distance_type":..}, in that order.
std::string index_metadata_json(std::string_view type, std::string_view distance_type);

}  // namespace torvo::index::ivf_layout
