/*
 * Finds the Index message in a file's bytes, turns it into the structs an open works with, and
 * builds the same message from metadata when a file is written. On the read path,
 * decode_legacy_index or read_legacy_index yields the message, and describe_legacy_index walks its
 * stages backwards, handing them to pq_stage and IvfModel::from_pb. The write path lays stages
 * down in the order that walk expects, so a change to one side needs a matching change to the
 * other. The render helpers turn stages into text for error messages only. No state is kept
 * between calls, and failures come back as a Result.
 */
#include "torvo/index/vector/legacy/description.h"

#include <fmt/format.h>

#include <limits>

#include "torvo/encoding/proto/wire_check.h"
#include "torvo/index/vector/tensor.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index::legacy {
namespace {

template <class List>
std::string render_list(const List& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}", v);
  }
  return out + "]";
}

// A number outside 0 to 7 is printed as it is, so a message with an unknown data type can still be
// quoted in an error.
std::string render_tensor_type(int value) {
  static constexpr const char* kNames[] = {"Bfloat16", "Float16", "Float32", "Float64",
                                           "Uint8",    "Uint16",  "Uint32",  "Uint64"};
  if (value >= 0 && value < 8) return kNames[value];
  return std::to_string(value);
}

std::string render(const pb::Tensor& t) {
  std::vector<unsigned> bytes(t.data().begin(), t.data().end());
  // Protobuf bytes arrive as char, which may be signed: 0x80 would widen to 0xFFFFFF80 and print
  // as 4294967168. The mask brings it back to 128.
  for (auto& b : bytes) b &= 0xffu;
  return fmt::format("Tensor {{ data_type: {}, shape: {}, data: {} }}",
                     render_tensor_type(t.data_type()), render_list(t.shape()), render_list(bytes));
}

// Presence has to be passed in, because the getter of an unset submessage returns a default
// instance that looks like an empty tensor.
std::string render_optional_tensor(bool present, const pb::Tensor& t) {
  return present ? "Some(" + render(t) + ")" : "None";
}

std::string render(const pb::Ivf& ivf) {
  return fmt::format(
      "Ivf {{ centroids: {}, offsets: {}, lengths: {}, centroids_tensor: {}, loss: {} }}",
      render_list(ivf.centroids()), render_list(ivf.offsets()), render_list(ivf.lengths()),
      render_optional_tensor(ivf.has_centroids_tensor(), ivf.centroids_tensor()),
      ivf.has_loss() ? fmt::format("Some({})", ivf.loss()) : "None");
}

std::string render(const pb::Pq& pq) {
  return fmt::format(
      "Pq {{ num_bits: {}, num_sub_vectors: {}, dimension: {}, codebook: {}, codebook_tensor: {} "
      "}}",
      pq.num_bits(), pq.num_sub_vectors(), pq.dimension(), render_list(pq.codebook()),
      render_optional_tensor(pq.has_codebook_tensor(), pq.codebook_tensor()));
}

std::string render(const pb::Transform& t) {
  const std::string type = t.type() == pb::Transform::OPQ ? "Opq" : std::to_string(t.type());
  return fmt::format("Transform {{ position: {}, shape: {}, type: {} }}", t.position(),
                     render_list(t.shape()), type);
}

std::string render(const pb::DiskAnn& d) {
  return fmt::format(
      "DiskAnn {{ spec: {}, filename: \"{}\", r: {}, alpha: {}, l: {}, entries: {} }}", d.spec(),
      d.filename(), d.r(), d.alpha(), d.l(), render_list(d.entries()));
}

// Overload resolution picks the renderer for the stage's own message; an unset oneof becomes None,
// so empty stages stay visible in the text.
std::string render(const pb::VectorIndexStage& stage) {
  std::string inner;
  switch (stage.stage_case()) {
    case pb::VectorIndexStage::kFlat:
      inner = "Some(Flat(Flat))";
      break;
    case pb::VectorIndexStage::kIvf:
      inner = "Some(Ivf(" + render(stage.ivf()) + "))";
      break;
    case pb::VectorIndexStage::kPq:
      inner = "Some(Pq(" + render(stage.pq()) + "))";
      break;
    case pb::VectorIndexStage::kTransform:
      inner = "Some(Transform(" + render(stage.transform()) + "))";
      break;
    case pb::VectorIndexStage::kDiskann:
      inner = "Some(Diskann(" + render(stage.diskann()) + "))";
      break;
    case pb::VectorIndexStage::STAGE_NOT_SET:
      inner = "None";
      break;
  }
  return "VectorIndexStage { stage: " + inner + " }";
}

// The codebook tensor takes precedence, and the older float list is looked at only when the tensor
// is absent. The tensor brings its own row width, while the list has to be cut into rows by the
// stage's dimension.
Result<LegacyPqStage> pq_stage(const pb::Pq& pq) {
  LegacyPqStage out;
  out.num_bits = pq.num_bits();
  out.num_sub_vectors = pq.num_sub_vectors();
  out.dimension = pq.dimension();
  if (pq.has_codebook_tensor()) {
    TRY_ASSIGN(out.codebook, fsl_from_tensor(pq.codebook_tensor()));
    return out;
  }
  const std::vector<float> values(pq.codebook().begin(), pq.codebook().end());
  // Rows of `dimension` values; a list that does not form them is the list builder's Arrow
  // error.
  if (out.dimension > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    // Refused before the cast below, since a dimension above 2147483647 does not fit the int32_t
    // list size.
    return fail(TorvoError::arrow(
        fmt::format("Invalid argument error: a list size of {} is out of range", out.dimension)));
  }
  TRY_ASSIGN(out.codebook, converted(fixed_size_list_from_values<float>(
                               values, static_cast<int32_t>(out.dimension))));
  return out;
}

Result<pb::Index> decode_at(std::span<const uint8_t> bytes) {
  return io::read_message_from_buffer<pb::Index>(bytes, encoding::check_wire_of<pb::Index>);
}

}  // namespace

// Stages appear in list order, outermost first, which is the reverse of the order in which
// describe_legacy_index visits them.
std::string render_stages(const google::protobuf::RepeatedPtrField<pb::VectorIndexStage>& stages) {
  std::string out = "[";
  for (int i = 0; i < stages.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(stages[i]);
  }
  return out + "]";
}

Result<pb::Index> legacy_ivf_pq_index_message(const LegacyIvfPqMetadata& metadata) {
  pb::Index index;
  auto* vi = index.mutable_vector_index();
  for (const auto& t : metadata.transforms) *vi->add_stages()->mutable_transform() = t;
  // The IVF is converted here but added to the list only after the codebook has been checked,
  // which fixes both the order of errors and the order of stages.
  TRY_ASSIGN(pb::Ivf ivf, metadata.ivf.to_pb());
  pb::Pq pq;
  pq.set_num_bits(metadata.num_bits);
  pq.set_num_sub_vectors(static_cast<uint32_t>(metadata.num_sub_vectors));
  pq.set_dimension(static_cast<uint32_t>(metadata.pq_dimension));
  // A description without its codebook could never be searched: refused rather than written.
  if (!metadata.codebook) return fail(TorvoError::index("PQ codebook is not set"));
  // Only the tensor form is written; the older float list stays empty.
  TRY_ASSIGN(*pq.mutable_codebook_tensor(), tensor_from_fsl(*metadata.codebook));
  *vi->add_stages()->mutable_ivf() = std::move(ivf);
  *vi->add_stages()->mutable_pq() = std::move(pq);
  vi->set_spec_version(1);
  vi->set_dimension(metadata.dimension);
  // The cast relies on both enums sharing their numbers, as does the opposite cast in
  // describe_legacy_index.
  vi->set_metric_type(static_cast<pb::MetricType>(static_cast<int>(metadata.distance_type)));
  index.set_name(metadata.name);
  index.add_columns(metadata.column);
  index.set_dataset_version(metadata.dataset_version);
  index.set_index_type(pb::Index::VECTOR);
  return index;
}

Result<pb::Index> decode_legacy_index(std::span<const uint8_t> file) {
  TRY_ASSIGN(uint64_t position, io::read_metadata_offset(file));
  // A position equal to the file size is refused too, since no byte would be left to read there.
  if (position >= file.size()) {
    return fail(TorvoError::io(fmt::format(
        "index metadata position {} is past the end of a file of {} bytes", position,
        file.size())));
  }
  // The span runs on through the footer; the length in front of the message tells where it ends.
  return decode_at(file.subspan(static_cast<size_t>(position)));
}

Result<pb::Index> read_legacy_index(io::RangeReader& reader) {
  auto size = reader.size();
  // The reader's errors are rewrapped so that the caller sees an IO error whatever their kind was.
  if (!size) return fail(TorvoError::io(size.error().to_string()));
  auto tail = io::read_last_block(reader);
  if (!tail) return fail(TorvoError::io(tail.error().to_string()));
  // This is a view into tail, which must stay alive until the message has been decoded.
  const std::span<const uint8_t> bytes(tail->data(), tail->size());
  TRY_ASSIGN(uint64_t position, io::read_metadata_offset(bytes));
  // Positions count from the start of the file, so the bound is the whole size and not that of the
  // block just read.
  if (position >= *size) {
    return fail(TorvoError::io(fmt::format(
        "index metadata position {} is past the end of a file of {} bytes", position, *size)));
  }
  // For a file of 20500 bytes and a last block of 4096, the block starts at 16404: position 20000
  // is byte 3596 of the block, while position 100 needs the second read.
  const uint64_t tail_start = *size - bytes.size();
  if (position >= tail_start) return decode_at(bytes.subspan(position - tail_start));
  return io::read_message<pb::Index>(reader, position, encoding::check_wire_of<pb::Index>);
}

Result<LegacyIndexDescription> describe_legacy_index(const pb::Index& message) {
  if (!message.has_vector_index()) {
    return fail(TorvoError::internal("Index proto was missing implementation field"));
  }
  const pb::VectorIndex& vi = message.vector_index();
  const int metric = static_cast<int>(vi.metric_type());
  // An unknown number survives parsing, so the range is checked before the value is cast to
  // DistanceType.
  if (metric < 0 || metric > 3) {
    return fail(TorvoError::io(box_text("unknown enumeration value " + std::to_string(metric))));
  }
  LegacyIndexDescription out;
  out.name = message.name();
  out.columns.assign(message.columns().begin(), message.columns().end());
  out.dataset_version = message.dataset_version();
  out.dimension = vi.dimension();
  out.distance_type = static_cast<linalg::DistanceType>(metric);

  bool pq_built = false;
  auto invalid = [&]() {
    return fail(TorvoError::index("Invalid vector index stages: " + render_stages(vi.stages())));
  };
  // For transform, IVF, PQ, the walk builds the PQ, wraps it in the IVF and then passes over the
  // transform. With PQ before IVF, the IVF is met while pq_built is still false and the list is
  // refused.
  for (int i = vi.stages_size() - 1; i >= 0; --i) {
    const pb::VectorIndexStage& stage = vi.stages(i);
    switch (stage.stage_case()) {
      case pb::VectorIndexStage::kPq: {
        if (pq_built) return invalid();
        TRY_ASSIGN(out.pq, pq_stage(stage.pq()));
        pq_built = true;
        break;
      }
      case pb::VectorIndexStage::kIvf: {
        // An IVF stage wraps the PQ index; an IVF of an IVF index is not a layout writers made.
        // It is refused here, with the stage list, so that opening the index never meets an IVF
        // whose partitions it could not load: no text of such a sub-index is ever formed.
        if (!pq_built || out.ivf) return invalid();
        TRY_ASSIGN(IvfModel model, IvfModel::from_pb(stage.ivf()));
        out.ivf = std::move(model);
        break;
      }
      case pb::VectorIndexStage::kTransform:
        if (!pq_built) return invalid();
        break;
      // Reached only if the stages behind this one were accepted; a fault further back in the list
      // is reported first.
      case pb::VectorIndexStage::kDiskann:
        return fail(TorvoError::index("DiskANN support is removed from Torvo."));
      case pb::VectorIndexStage::kFlat:
      case pb::VectorIndexStage::STAGE_NOT_SET:
        break;
    }
  }
  // Only an empty list, or one made up solely of flat and unset stages, gets here: an IVF or
  // transform without a PQ behind it has already returned.
  if (!pq_built) {
    return fail(TorvoError::index("Invalid index stages: " + render_stages(vi.stages())));
  }
  return out;
}

}  // namespace torvo::index::legacy
