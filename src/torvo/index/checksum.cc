#include "torvo/index/checksum.h"

#include <xxhash.h>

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
    for (int64_t row = offset; row < offset + length; ++row) {
      uint8_t* out = digest.room(row_bytes);
      for (const auto& column : columns) {
        *out++ = 1;
        const uint8_t* value = column.values + static_cast<size_t>(row) * column.width;
        switch (column.width) {
          case 8:
            std::memcpy(out, value, 8);
            break;
          case 4:
            std::memcpy(out, value, 4);
            break;
          default:
            std::memcpy(out, value, column.width);
            break;
        }
        out += column.width;
      }
      digest.commit(row_bytes);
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
