// The JSON that the index files keep for a PQ or RaBitQ storage, and the stored codebook and
// rotation buffers that go with it.
//
//   std::string text = pq_metadata_json(meta);          // {"codebook_position":3,...}
//   TRY_ASSIGN(auto back, parse_pq_metadata(text));      // damaged text: an Index error
//   TRY_ASSIGN(auto rq, parse_rabitq_metadata(rq_text));
//   TRY(load_rabitq_rotation(rq, buffer_bytes));         // dense rotation from its buffer
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/rabitq.h"
#include "torvo/index/vector/sq.h"
#include "torvo/index/vector/storage.h"

namespace torvo::index {

struct ProductQuantizationMetadata {
  uint64_t codebook_position = 0;
  uint32_t nbits = 8;
  uint64_t num_sub_vectors = 0;
  uint64_t dimension = 0;
  FslRef codebook;                       // never written to the text
  std::vector<uint8_t> codebook_tensor;  // encoded Tensor record, or empty
  bool transposed = false;

  // The record of a quantizer as its writers store it: its sizes, its codebook shared (not
  // copied), no tensor, position 0. The position is not an argument: a writer knows it only
  // once it has written the buffer that codebook_buffer() encodes from this record, and sets it
  // then, so a record asked for with no position (and its refusal) cannot arise.
  static ProductQuantizationMetadata of(const ProductQuantizer& pq, bool transposed);

  // The codebook encoded as a Tensor record; the codebook must be present.
  Result<std::string> codebook_buffer() const;
  // The codebook itself, or the one decoded from codebook_tensor.
  Result<FslRef> resolve_codebook() const;
};

std::string pq_metadata_json(const ProductQuantizationMetadata& m);
// The record of auxiliary.idx's "storage_metadata": keys in any order (unknown ones skipped) or
// the values in declaration order; a text that does not read is an Arrow error with the reason
// ("missing field `nbits`", "duplicate field `dim`", "invalid length 4, expected struct
// ProductQuantizationMetadata with 6 elements", ...).
Result<ProductQuantizationMetadata> read_pq_metadata_record(std::string_view text);
Result<ScalarQuantizer> read_sq_metadata_record(std::string_view text);
Result<RabitQuantizer> read_rabitq_metadata_record(std::string_view text);
Result<FlatMetadata> read_flat_metadata_record(std::string_view text);
// The same records as the older layout's keys hold them: a text that does not read is an Index
// error naming the whole text ("Failed to parse PQ metadata: " and the text).
Result<ProductQuantizationMetadata> parse_pq_metadata(std::string_view text);

// {"dim":D,"num_bits":B,"bounds":{"start":lo,"end":hi}}; a bound that is not finite is written as
// null and does not read back ("Failed to parse index metadata: " and the text).
std::string sq_metadata_json(const ScalarQuantizer& q);
// The same record with its keys sorted, as the older two-file layout's "torvo:sq" holds it:
// {"bounds":{"end":hi,"start":lo},"dim":D,"num_bits":B}, the bounds in the same form.
std::string sq_metadata_sorted_json(const ScalarQuantizer& q);
Result<ScalarQuantizer> parse_sq_metadata(std::string_view text);

// The quantizer's stored state; rotate_mat is never part of the text.
std::string rabitq_metadata_json(const RabitQuantizer& q);
Result<RabitQuantizer> parse_rabitq_metadata(std::string_view text);
// Fills rotate_mat from the stored Tensor bytes (dense rotation only; fast ignores the bytes).
Result<void> load_rabitq_rotation(RabitQuantizer& q, std::string_view bytes);
// Refuses stored fast-rotation signs shorter than the rotation reads: 4 passes of
// ceil(code_dim / 8) bytes. Absent signs are left to the query, which names them missing.
Result<void> check_fast_rotation_signs(const RabitQuantizer& q);
// The Tensor bytes of the dense rotation, or nothing for a fast rotation or no matrix.
Result<std::optional<std::string>> rabitq_rotation_buffer(const RabitQuantizer& q);

}  // namespace torvo::index
