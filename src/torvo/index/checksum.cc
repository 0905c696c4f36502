#include "torvo/index/checksum.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/query/common/scalar_value.h"

namespace torvo::index {

namespace {

// Gathers the small pieces of a row (a validity byte, a length, a value) and hands them to the
// hash in large runs: XXH64 gives the same digest however its input is split, and one update
// per value costs more than the hashing itself.
class Digest {
 public:
  explicit Digest(uint64_t seed) : state_(XXH64_createState()) { XXH64_reset(state_, seed); }
  ~Digest() { XXH64_freeState(state_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void add(const void* data, size_t n) {
    if (n > sizeof(buffer_) - used_) {
      flush();
      if (n >= sizeof(buffer_)) {
        XXH64_update(state_, data, n);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
  }
  void add_byte(uint8_t b) {
    if (used_ == sizeof(buffer_)) flush();
    buffer_[used_++] = b;
  }
  // Room for the next `n` (at most kRoom) bytes, written in place and then committed.
  static constexpr size_t kRoom = 8192;
  uint8_t* room(size_t n) {
    if (n > sizeof(buffer_) - used_) flush();
    return buffer_ + used_;
  }
  void commit(size_t n) { used_ += n; }
  uint64_t finish() {
    flush();
    return XXH64_digest(state_);
  }

 private:
  void flush() {
    if (used_ > 0) XXH64_update(state_, buffer_, used_);
    used_ = 0;
  }

  XXH64_state_t* state_;
  uint8_t buffer_[kRoom];
  size_t used_ = 0;
};

// How one array's values are hashed, worked out once per array rather than once per value.
struct ColumnHasher {
  enum class Kind { kBoolean, kUtf8, kLargeUtf8, kBinary, kLargeBinary, kFixed, kText };
  const arrow::Array* array = nullptr;
  Kind kind = Kind::kText;
  const uint8_t* values = nullptr;  // kFixed: the first value of the array's window
  size_t width = 0;                 // kFixed: bytes per value
  bool no_nulls = false;            // every row valid

  explicit ColumnHasher(const arrow::Array& a)
      : array(&a), no_nulls(a.null_bitmap_data() == nullptr && (a.length() == 0 || a.is_valid(0))) {
    switch (a.type().id()) {
      case arrow::TypeId::kBoolean:
        kind = Kind::kBoolean;
        return;
      case arrow::TypeId::kUtf8:
        kind = Kind::kUtf8;
        return;
      case arrow::TypeId::kLargeUtf8:
        kind = Kind::kLargeUtf8;
        return;
      case arrow::TypeId::kBinary:
        kind = Kind::kBinary;
        return;
      case arrow::TypeId::kLargeBinary:
        kind = Kind::kLargeBinary;
        return;
      default:
        break;
    }
    const int32_t bits = a.type().bit_width();
    if (bits >= 8 && bits % 8 == 0 && a.data()->buffers.size() > 1 &&
        a.data()->buffers[1] != nullptr) {
      kind = Kind::kFixed;
      width = static_cast<size_t>(bits / 8);
      values = a.data()->buffers[1]->data() + static_cast<size_t>(a.offset()) * width;
    }
  }

  template <class A>
  static void add_bytes(Digest& digest, const arrow::Array& array, int64_t row) {
    auto v = static_cast<const A&>(array).value(row);
    const uint64_t len = v.size();
    digest.add(&len, sizeof(len));
    digest.add(v.data(), v.size());
  }

  void add(Digest& digest, int64_t row) const {
    const bool valid = array->is_valid(row);
    digest.add_byte(valid ? 1 : 0);
    if (!valid) return;
    switch (kind) {
      case Kind::kBoolean:
        digest.add_byte(array->as<arrow::BooleanArray>().value(row) ? 1 : 0);
        return;
      case Kind::kUtf8:
        return add_bytes<arrow::StringArray>(digest, *array, row);
      case Kind::kLargeUtf8:
        return add_bytes<arrow::LargeStringArray>(digest, *array, row);
      case Kind::kBinary:
        return add_bytes<arrow::BinaryArray>(digest, *array, row);
      case Kind::kLargeBinary:
        return add_bytes<arrow::LargeBinaryArray>(digest, *array, row);
      case Kind::kFixed:
        digest.add(values + static_cast<size_t>(row) * width, width);
        return;
      case Kind::kText: {
        // Anything else by its display text: slower, but indexed types rarely land here.
        auto scalar = query::ScalarValue::from_array(*array, row);
        const std::string text = scalar ? scalar->to_string() : std::string("?");
        digest.add(text.data(), text.size());
        return;
      }
    }
  }
};

// Rows [0, n) of a column of `W`-byte values into rows of `stride` bytes from `out`: a 1 (valid),
// then the value.
template <size_t W>
void scatter(uint8_t* out, size_t stride, const uint8_t* values, int64_t n) {
  for (int64_t r = 0; r < n; ++r, out += stride, values += W) {
    out[0] = 1;
    std::memcpy(out + 1, values, W);
  }
}

// Rows [0, n) of two columns of 8-byte values into rows of 18 bytes from `out`: a 1 and the
// first value, a 1 and the second.
void pairs8(uint8_t* out, const uint8_t* first, const uint8_t* second, int64_t n) {
  for (int64_t r = 0; r < n; ++r, out += 18, first += 8, second += 8) {
    out[0] = 1;
    std::memcpy(out + 1, first, 8);
    out[9] = 1;
    std::memcpy(out + 10, second, 8);
  }
}

}  // namespace

uint64_t checksum_rows(std::span<const arrow::ArrayRef> arrays, int64_t offset, int64_t length,
                       uint64_t seed) {
  std::vector<ColumnHasher> columns;
  columns.reserve(arrays.size());
  for (const auto& array : arrays) columns.emplace_back(*array);
  Digest digest(seed);
  // Rows of fixed-width values without nulls, the common case of index pages and lookups, are
  // laid out in place: each value a 1 (valid) and its bytes, as add() writes them.
  size_t row_bytes = 0;
  bool fixed = true;
  for (const auto& column : columns) {
    fixed = fixed && column.kind == ColumnHasher::Kind::kFixed && column.no_nulls;
    row_bytes += 1 + column.width;
  }
  if (fixed && row_bytes <= Digest::kRoom) {
    // A block of rows at a time, filled column by column: each value's validity byte and bytes
    // land at their place in its row.
    const int64_t block_rows = static_cast<int64_t>(Digest::kRoom / row_bytes);
    for (int64_t row = offset; row < offset + length; row += block_rows) {
      const int64_t n = std::min(block_rows, offset + length - row);
      uint8_t* const out = digest.room(static_cast<size_t>(n) * row_bytes);
      if (columns.size() == 2 && columns[0].width == 8 && columns[1].width == 8) {
        // A B-tree page's rows (a key and a row id): both values of a row written at once.
        pairs8(out, columns[0].values + static_cast<size_t>(row) * 8,
               columns[1].values + static_cast<size_t>(row) * 8, n);
        digest.commit(static_cast<size_t>(n) * row_bytes);
        continue;
      }
      size_t at = 0;
      for (const auto& column : columns) {
        const uint8_t* values = column.values + static_cast<size_t>(row) * column.width;
        switch (column.width) {
          case 8:
            scatter<8>(out + at, row_bytes, values, n);
            break;
          case 4:
            scatter<4>(out + at, row_bytes, values, n);
            break;
          case 2:
            scatter<2>(out + at, row_bytes, values, n);
            break;
          default:
            for (int64_t r = 0; r < n; ++r) {
              uint8_t* place = out + at + static_cast<size_t>(r) * row_bytes;
              place[0] = 1;
              std::memcpy(place + 1, values + static_cast<size_t>(r) * column.width, column.width);
            }
            break;
        }
        at += 1 + column.width;
      }
      digest.commit(static_cast<size_t>(n) * row_bytes);
    }
    return digest.finish();
  }
  for (int64_t row = offset; row < offset + length; ++row) {
    for (const auto& column : columns) column.add(digest, row);
  }
  return digest.finish();
}

uint64_t checksum_bytes(std::span<const uint8_t> bytes, uint64_t seed) {
  return XXH64(bytes.data(), bytes.size(), seed);
}

}  // namespace torvo::index
