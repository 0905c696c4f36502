#include "torvo/encoding/legacy/binary.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "torvo/encoding/legacy/plain.h"

namespace torvo::encoding::legacy {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

namespace {

bool is_large(const DataType& type) {
  return type.id() == TypeId::kLargeUtf8 || type.id() == TypeId::kLargeBinary;
}

// The first and last offsets an array's visible values span, and a view of its value bytes.
struct OffsetsView {
  std::vector<int64_t> offsets;  // length + 1, as stored in the array
  const uint8_t* data = nullptr;
};

template <class A>
OffsetsView view_of(const A& array) {
  OffsetsView v;
  v.offsets.reserve(static_cast<size_t>(array.length()) + 1);
  const auto* o = array.raw_value_offsets();
  for (int64_t i = 0; i <= array.length(); ++i) v.offsets.push_back(static_cast<int64_t>(o[i]));
  v.data = array.raw_data();
  return v;
}

Result<OffsetsView> view(const arrow::Array& array) {
  switch (array.type_id()) {
    case TypeId::kUtf8:
      return view_of(array.as<arrow::StringArray>());
    case TypeId::kLargeUtf8:
      return view_of(array.as<arrow::LargeStringArray>());
    case TypeId::kBinary:
      return view_of(array.as<arrow::BinaryArray>());
    case TypeId::kLargeBinary:
      return view_of(array.as<arrow::LargeBinaryArray>());
    default:
      return fail(TorvoError::invalid_input("Unsupported data type for binary encoding: " +
                                            array.type().to_string()));
  }
}

// Offsets past 32 bits for a type of 32-bit offsets, refused before any value byte is read: the
// bytes of such a range (2 GiB or more) would be read only to be refused.
Result<void> check_offsets_fit(const DataType& type, const std::vector<int64_t>& offsets) {
  if (is_large(type) || offsets.empty()) return {};
  // Relative offsets ascend from 0, so the last is the largest.
  if (offsets.back() > std::numeric_limits<int32_t>::max()) {
    return fail(TorvoError::arrow(
        fmt::format("Cast error: Can't cast value {} to type Int32", offsets.back())));
  }
  return {};
}

// An array of `type` over relative offsets and value bytes, with a null for every empty value
// when `nullable`; fully validated (offsets within the bytes, UTF-8 of strings).
Result<ArrayRef> build(const DataType& type, const std::vector<int64_t>& offsets,
                       arrow::BufferRef bytes, bool nullable) {
  const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
  arrow::BufferRef offsets_buffer;
  if (is_large(type)) {
    offsets_buffer = arrow::Buffer::from_vector(offsets);
  } else {
    std::vector<int32_t> narrow;
    narrow.reserve(offsets.size());
    for (int64_t o : offsets) {
      if (o < std::numeric_limits<int32_t>::min() || o > std::numeric_limits<int32_t>::max()) {
        return fail(
            TorvoError::arrow(fmt::format("Cast error: Can't cast value {} to type Int32", o)));
      }
      narrow.push_back(static_cast<int32_t>(o));
    }
    offsets_buffer = arrow::Buffer::from_vector(narrow);
  }
  std::vector<arrow::BufferRef> buffers{nullptr, std::move(offsets_buffer), std::move(bytes)};
  if (nullable) {
    bool any_null = false;
    for (int64_t i = 0; i < n && !any_null; ++i) any_null = offsets[i] == offsets[i + 1];
    if (any_null) {
      std::vector<bool> valid(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) valid[static_cast<size_t>(i)] = offsets[i] != offsets[i + 1];
      buffers[0] = arrow::NullBuffer::from_bools(valid).buffer();
    }
  }
  TRY_ASSIGN(auto data, arrow::ArrayData::make(type, n, std::move(buffers)));
  return arrow::make_array(std::move(data));
}

// Positions of local rows r0..=r1 (from `positions`) as offsets relative to the first, checked
// to ascend so that no value reaches outside the bytes read for them.
Result<std::vector<int64_t>> relative_offsets(const int64_t* positions, int64_t r0, int64_t r1) {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(r1 - r0 + 1));
  for (int64_t i = r0; i <= r1; ++i) {
    // Positions are file offsets: a negative one is damage (and its differences could overflow).
    if (positions[i] < 0) {
      return fail(TorvoError::io(fmt::format("binary page position {} is negative", positions[i])));
    }
    if (i > r0 && positions[i] < positions[i - 1]) {
      return fail(TorvoError::arrow(fmt::format(
          "Invalid argument error: Offset invariant failure: non-monotonic offset at slot {}: {} "
          "> {}",
          i - r0, positions[i - 1] - positions[r0], positions[i] - positions[r0])));
    }
    out.push_back(positions[i] - positions[r0]);
  }
  return out;
}

}  // namespace

Result<uint64_t> VarBinaryEncoder::encode(std::span<const ArrayRef> arrays) {
  if (arrays.empty()) return fail(TorvoError::internal("assertion failed: !arrays.is_empty()"));
  const DataType& type = arrays.front()->type();
  if (!type.is_binary_like()) {
    return fail(TorvoError::invalid_input("Unsupported data type for binary encoding: " +
                                          type.to_string()));
  }
  size_t total = 0;
  for (const auto& a : arrays) total += static_cast<size_t>(a->length());
  std::vector<int64_t> positions;
  positions.reserve(total + 1);
  TRY_ASSIGN(uint64_t p0, writer_.tell());
  int64_t p = static_cast<int64_t>(p0);
  positions.push_back(p);
  for (const auto& a : arrays) {
    if (a->type().id() != type.id()) {
      return fail(TorvoError::invalid_input("a binary page of " + type.to_string() +
                                            " cannot hold " + a->type().to_string()));
    }
    TRY_ASSIGN(OffsetsView v, view(*a));
    const int64_t first = v.offsets.front();
    const int64_t last = v.offsets.back();
    TRY(write_bytes(writer_, {v.data + first, static_cast<size_t>(last - first)}));
    for (size_t k = 1; k < v.offsets.size(); ++k) positions.push_back(v.offsets[k] - first + p);
    p = positions.back();
  }
  TRY_ASSIGN(uint64_t page_position, writer_.tell());
  TRY(write_bytes(writer_, {reinterpret_cast<const uint8_t*>(positions.data()),
                            positions.size() * sizeof(int64_t)}));
  return page_position;
}

Result<ArrayRef> VarBinaryDecoder::get_range(uint64_t start, uint64_t end) const {
  // A range that ends before it starts holds no rows: read as the empty range at its start.
  if (start > end) end = start;
  // Checked before end + 1 is formed: the end a caller gives may be the largest row number.
  if (end > length_ || end == std::numeric_limits<uint64_t>::max()) {
    return fail(TorvoError::invalid_input(fmt::format(
        "PlainDecoder: request([{}..{}]) out of range: [0..{}]", start,
        static_cast<unsigned __int128>(end) + 1, static_cast<unsigned __int128>(length_) + 1)));
  }
  PlainDecoder positions_decoder(reader_, DataType::int64(), position_, length_ + 1);
  TRY_ASSIGN(ArrayRef read, positions_decoder.get_range(start, end + 1));
  const int64_t* positions = read->as<arrow::Int64Array>().raw_values();
  const int64_t r1 = static_cast<int64_t>(end - start);
  TRY_ASSIGN(auto offsets, relative_offsets(positions, 0, r1));
  TRY(check_offsets_fit(type_, offsets));
  arrow::BufferRef bytes = arrow::Buffer::empty();
  if (positions[0] < positions[r1]) {
    if (positions[0] < 0) {
      return fail(TorvoError::io(fmt::format("binary page position {} is negative", positions[0])));
    }
    TRY_ASSIGN(io::Bytes raw, read_bytes(*reader_, static_cast<uint64_t>(positions[0]),
                                         static_cast<uint64_t>(positions[r1])));
    bytes = raw.to_arrow();
  }
  return build(type_, offsets, std::move(bytes), nullable_);
}

Result<ArrayRef> VarBinaryDecoder::take(const arrow::UInt32Array& rows) const {
  const int64_t n = rows.length();
  if (n == 0) return arrow::new_empty_array(type_);
  const uint32_t* r = rows.raw_values();
  const uint64_t r0 = r[0];
  const uint64_t r_last = r[n - 1];
  if (r_last < r0) return fail(TorvoError::invalid_input("take rows must be ascending"));
  PlainDecoder positions_decoder(reader_, DataType::int64(), position_, length_ + 1);
  TRY_ASSIGN(ArrayRef read, positions_decoder.get_range(r0, r_last + 2));
  const int64_t* positions = read->as<arrow::Int64Array>().raw_values();
  const int64_t span = static_cast<int64_t>(r_last - r0) + 1;
  TRY(relative_offsets(positions, 0, span));
  // The result is sized before any value is read: positions must lie within the file (the
  // positions read are already known to be non-negative and non-decreasing).
  auto size = reader_->size();
  if (!size) return fail(TorvoError::io(box_error(std::move(size).error())));
  if (static_cast<uint64_t>(positions[span]) > *size) {
    return fail(TorvoError::io(
        fmt::format("binary page values end at {}, past the end of the file ({} bytes)",
                    positions[span], *size)));
  }
  std::vector<int64_t> local(static_cast<size_t>(n));
  int64_t total_bytes = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (r[i] > r_last || (i > 0 && r[i] < r[i - 1])) {
      return fail(TorvoError::invalid_input("take rows must be ascending"));
    }
    local[static_cast<size_t>(i)] = static_cast<int64_t>(r[i] - r0);
    int64_t k = local[static_cast<size_t>(i)];
    // A row asked for many times can add up to more than any buffer holds.
    if (__builtin_add_overflow(total_bytes, positions[k + 1] - positions[k], &total_bytes)) {
      return fail(TorvoError::invalid_input("take of binary values is too large"));
    }
    // 32-bit offsets address at most 2^31-1 bytes: a larger result could never be built, so it
    // is refused before its buffer is asked for.
    if (!is_large(type_) && total_bytes > std::numeric_limits<int32_t>::max()) {
      return fail(TorvoError::invalid_input(fmt::format(
          "take of binary values is too large: the {} rows asked for hold more than {} bytes, "
          "the most a {} array addresses; read them as the large type",
          n, std::numeric_limits<int32_t>::max(), type_.to_string())));
    }
  }
  // A large type can still ask for more memory than there is: that is a returned error too.
  std::optional<arrow::MutableBuffer> reserved;
  try {
    reserved.emplace(total_bytes);
  } catch (const std::bad_alloc&) {
    return fail(TorvoError::internal(
        fmt::format("out of memory: take of binary values needs {} bytes", total_bytes)));
  }
  arrow::MutableBuffer out_bytes = std::move(*reserved);
  std::vector<int64_t> out_offsets;
  out_offsets.reserve(static_cast<size_t>(n) + 1);
  out_offsets.push_back(0);
  // Chunks: a row joins while it is the next row, or its value starts within the chunk's span.
  struct Chunk {
    size_t first, last;  // entries of `local`
    bool consecutive;
    int64_t lo, hi;  // the bytes read for it
  };
  std::vector<Chunk> chunks;
  for (size_t first = 0; first < local.size();) {
    size_t last = first;
    bool consecutive = true;
    while (last + 1 < local.size()) {
      int64_t k = local[last + 1];
      bool next = k == local[last] + 1;
      if (!next && positions[k] - positions[local[first]] > kBinaryTakeChunkBytes) break;
      if (!next) consecutive = false;
      ++last;
    }
    chunks.push_back(
        {first, last, consecutive, positions[local[first]], positions[local[last] + 1]});
    first = last + 1;
  }
  auto read_chunk = [this](const Chunk& c) -> Result<io::Bytes> {
    if (c.lo >= c.hi) return io::Bytes();
    return read_bytes(*reader_, static_cast<uint64_t>(c.lo), static_cast<uint64_t>(c.hi));
  };
  auto consume = [&](const Chunk& c, const io::Bytes& chunk) {
    if (c.consecutive) out_bytes.append(chunk.data(), static_cast<int64_t>(chunk.size()));
    for (size_t i = c.first; i <= c.last; ++i) {
      int64_t k = local[i];
      int64_t len = positions[k + 1] - positions[k];
      if (!c.consecutive) out_bytes.append(chunk.data() + (positions[k] - c.lo), len);
      out_offsets.push_back(out_offsets.back() + len);
    }
  };
  TRY(read_chunks_in_order(*reader_, chunks, read_chunk, consume, "a binary value read"));
  // Only the values handed out are checked as text: a row not asked for that lies between two
  // asked rows would otherwise fail the take or not as the chunks happen to span it.
  return build(type_, out_offsets, out_bytes.finish(), nullable_);
}

}  // namespace torvo::encoding::legacy
