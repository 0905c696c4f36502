/*
 * Converts an IVF model to and from its protobuf record and extends it one partition at a time.
 * Reading accepts centroids as a tensor or as a plain float list, and works out offsets where the
 * record has none; writing gives centroids as a tensor only. Offsets and lengths run in parallel,
 * one entry per partition, which reading checks and appending relies on.
 */
#include "torvo/index/vector/ivf_model.h"

#include <limits>
#include <string>

#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {

Result<IvfModel> IvfModel::from_pb(const pb::Ivf& record) {
  IvfModel model;
  if (record.has_centroids_tensor()) {
    TRY_ASSIGN(model.centroids, fsl_from_tensor(record.centroids_tensor()));
  } else if (record.centroids_size() > 0) {
    std::vector<float> values(record.centroids().begin(), record.centroids().end());
    if (record.lengths_size() == 0) {
      return fail(TorvoError::index("IVF record has centroids but no partitions"));
    }
    // The plain list carries no dimension, so it follows from the partition count: 12 values over
    // 3 partitions give 4. The check above keeps the divisor from being zero.
    const auto dim = static_cast<int32_t>(values.size() / static_cast<size_t>(record.lengths_size()));
    TRY_ASSIGN(model.centroids, fixed_size_list_from_values<float>(values, dim));
  }
  if (model.centroids) {
    // Tensors may hold integers, but centroids are floats (or the bytes of bit vectors): others
    // come only from a damaged record, and no search could measure them.
    const arrow::DataType& element = model.centroids->value_type();
    if (!element.is_floating() && element.id() != arrow::TypeId::kUInt8) {
      return fail(TorvoError::index("IVF record has centroids of type " + element.to_string() +
                                    ", not of floats or bytes"));
    }
  }
  model.lengths.assign(record.lengths().begin(), record.lengths().end());
  if (record.offsets_size() > 0) {
    model.offsets.assign(record.offsets().begin(), record.offsets().end());
  } else {
    // Without stored offsets the partitions are taken to lie back to back: lengths 3, 0, 5 give
    // offsets 0, 3, 3.
    uint64_t total = 0;
    for (uint32_t l : model.lengths) {
      model.offsets.push_back(total);
      total += l;
    }
  }
  if (model.offsets.size() != model.lengths.size()) {
    return fail(TorvoError::index("IVF record has " + std::to_string(model.offsets.size()) +
                                  " offsets for " + std::to_string(model.lengths.size()) +
                                  " partitions"));
  }
  if (record.has_loss()) model.loss = record.loss();
  return model;
}

Result<void> IvfModel::add_partition(uint64_t rows) {
  if (rows > std::numeric_limits<uint32_t>::max()) {
    return fail(TorvoError::index("partition " + std::to_string(lengths.size()) + " of " +
                                  std::to_string(rows) + " rows is more than a partition holds"));
  }
  // The offset goes in first, while lengths.back() is still the previous partition's: after offset
  // 10 and length 4 comes 14.
  offsets.push_back(offsets.empty() ? 0 : offsets.back() + lengths.back());
  lengths.push_back(static_cast<uint32_t>(rows));
  return {};
}

Result<pb::Ivf> IvfModel::to_pb() const {
  pb::Ivf record;
  for (uint64_t o : offsets) record.add_offsets(o);
  for (uint32_t l : lengths) record.add_lengths(l);
  if (loss) record.set_loss(*loss);
  if (centroids) {
    TRY_ASSIGN(*record.mutable_centroids_tensor(), tensor_from_fsl(*centroids));
  }
  return record;
}

}  // namespace torvo::index
