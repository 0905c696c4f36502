#include "torvo/encoding/structural/field_decoder.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/arrow/compute/concat.h"
#include "platform/base/ascii.h"
#include "platform/base/checked.h"
#include "torvo/core/field.h"
#include "torvo/encoding/structural/constant_page.h"
#include "torvo/encoding/structural/full_zip_page.h"
#include "torvo/encoding/structural/mini_block_page.h"
#include "torvo/encoding/structural/rep_def.h"

namespace torvo::encoding {
namespace {

using arrow::TypeId;

const DecompressionStrategy& decompression() {
  static const DefaultDecompressionStrategy strategy;
  return strategy;
}

TorvoError damaged(std::string text, Location loc = Location::current()) {
  return TorvoError::invalid_input(std::move(text), loc);
}

Result<std::vector<DefinitionMeaning>> meanings_of(
    const google::protobuf::RepeatedField<int>& layers) {
  std::vector<DefinitionMeaning> out;
  for (int l : layers) {
    if (l == 0) return fail(damaged("Unspecified repdef layer"));
    if (l < 1 || l > 6) return fail(damaged(fmt::format("Unknown repdef layer {}", l)));
    out.push_back(static_cast<DefinitionMeaning>(l - 1));
  }
  // Every writer gives a page at least its leaf's layer (all valid items when nothing is null):
  // with none, the levels mean nothing and a page could not say whether its items are null.
  if (out.empty()) return fail(damaged("a page without level layers"));
  return out;
}

struct Piece {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
  std::vector<DefinitionMeaning> meaning;
  std::vector<arrow::ArrayRef> values;
  uint64_t num_items = 0;
};

}  // namespace

// A constant page read whole once: its scalar and levels, and the level where each row starts.
struct ConstantPageRows {
  DecodedConstantPage whole;
  uint64_t entries = 0;
  std::vector<uint64_t> starts;  // and the end; empty when a row is one level
};

namespace {

Result<std::shared_ptr<const ConstantPageRows>> read_constant_page(
    const std::vector<TorvoBuffer>& buffers, const pb21::ConstantLayout& layout,
    const arrow::DataType& type, uint16_t max_rep, uint64_t num_rows) {
  auto out = std::make_shared<ConstantPageRows>();
  TRY_ASSIGN(out->whole, decode_constant_layout_page(buffers, layout, type, decompression()));
  const auto& rep = out->whole.rep;
  const auto& def = out->whole.def;
  if (rep && def && rep->size() != def->size()) {
    return fail(damaged("repetition and definition levels differ in length"));
  }
  out->entries = rep ? rep->size() : def ? def->size() : num_rows;
  if (rep && max_rep > 0) {
    // Leading levels before the first row start would belong to no row: the page is damaged.
    if (!rep->empty() && rep->front() != max_rep) {
      return fail(TorvoError::internal("Invalid constant layout: row did not start at max_rep"));
    }
    for (uint64_t i = 0; i < rep->size(); ++i) {
      if ((*rep)[i] == max_rep) out->starts.push_back(i);
    }
    out->starts.push_back(rep->size());
  }
  return std::shared_ptr<const ConstantPageRows>(std::move(out));
}

// Level positions [first, end) of rows [lo, hi): rows start where the repetition level is the
// page's highest; without repetition levels a row is one level.
Result<std::pair<uint64_t, uint64_t>> row_levels(const ConstantPageRows& page, uint64_t lo,
                                                 uint64_t hi) {
  if (page.starts.empty()) {
    if (hi > page.entries) return fail(damaged("Rows past the page"));
    return std::make_pair(lo, hi);
  }
  if (hi >= page.starts.size()) {
    return fail(TorvoError::internal("Invalid constant layout: repetition buffer too short"));
  }
  return std::make_pair(page.starts[lo], page.starts[hi]);
}

TorvoError too_many_copies(uint64_t n, uint64_t width) {
  return damaged(fmt::format("a constant page of {} rows of {} bytes holds more than 2^64 bytes",
                             n, width));
}

// `n` copies of a constant page's scalar as a block of the page's type.
//
// The scalar is never made an array of its own: its bytes are copied straight into the page's
// values, so the checks a validation of a one-element array would make (a whole value's bytes,
// offsets in order and inside the data, a buffer at all) are made here, on those bytes. A
// failure is a damaged page, reported as InvalidInput naming what is wrong, as every other
// damaged page of this reader is.
Result<DataBlock> repeat_scalar(const ConstantScalar& scalar, const arrow::DataType& type,
                                uint64_t n) {
  // A row count that fits can still ask for more bytes than the machine holds. Such a read is
  // refused naming the size before anything is set aside: the allocation would fail with an
  // error that names no cause, or, in some builds, end the process. The machine's memory is the
  // bound, not what is free now: a read below it that still cannot be met fails as out of memory.
  const auto set_aside = [n]<class T>(std::vector<T>& out, uint64_t count) -> Result<void> {
    static const uint64_t machine_bytes = [] {
      const long pages = ::sysconf(_SC_PHYS_PAGES);
      const long page = ::sysconf(_SC_PAGESIZE);
      return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                   : std::numeric_limits<uint64_t>::max();
    }();
    const auto bytes = base::checked_mul(count, uint64_t{sizeof(T)});
    if (!bytes || *bytes > machine_bytes) {
      return fail(TorvoError::internal(fmt::format(
          "out of memory: a constant page read of {} rows needs {} values of {} bytes in one "
          "buffer, more than the machine's {} bytes; read fewer rows at a time",
          n, count, sizeof(T), machine_bytes)));
    }
    try {
      out.reserve(count);
    } catch (const std::exception&) {
      return fail(TorvoError::internal(fmt::format(
          "out of memory: a constant page read of {} rows needs {} bytes in one buffer", n,
          *bytes)));
    }
    return {};
  };
  // A type with no buffers (Null) has a value of no buffers; every other type needs one or two.
  if (scalar.buffers.empty() && type.id() == TypeId::kNull) return DataBlock(AllNullDataBlock{n});
  if (scalar.buffers.size() == 1) {
    const TorvoBuffer& one = scalar.buffers[0];
    // The one buffer must hold a whole value of the page's type; bytes past it are not part of
    // the value. A shorter buffer is a damaged page, never a value of zeros or of another width.
    const std::optional<int32_t> value_bytes =
        type.id() == TypeId::kBoolean ? std::optional<int32_t>(1) : type.value_byte_width();
    if (!value_bytes || *value_bytes < 0) {
      return fail(damaged(fmt::format(
          "Invalid constant layout: a constant value of type {} cannot be one buffer",
          type.to_string())));
    }
    const auto width = static_cast<uint64_t>(*value_bytes);
    if (one.size() < width) {
      return fail(damaged(fmt::format(
          "Invalid constant layout: a constant value of type {} holds {} bytes, one value needs {}",
          type.to_string(), one.size(), width)));
    }
    if (type.id() == TypeId::kBoolean) {
      const bool bit = one.data()[0] & 1;
      const uint64_t bit_bytes = n / 8 + (n % 8 != 0);
      std::vector<uint8_t> bits;
      TRY(set_aside(bits, bit_bytes));
      bits.resize(bit_bytes, bit ? 0xFF : 0);
      return DataBlock(
          FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(bits)), 1, n, BlockInfo()});
    }
    // A damaged row count can make the values' size pass 2^64; wrapped, it would size them
    // small and the copies would run on past it.
    const auto total = base::checked_mul(width, n);
    if (!total) return fail(too_many_copies(n, width));
    std::vector<uint8_t> bytes;
    TRY(set_aside(bytes, *total));
    for (uint64_t i = 0; i < n; ++i) bytes.insert(bytes.end(), one.data(), one.data() + width);
    return DataBlock(
        FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(bytes)), width * 8, n, BlockInfo()});
  }
  if (scalar.buffers.size() == 2) {
    const bool large = type.id() == TypeId::kLargeBinary || type.id() == TypeId::kLargeUtf8;
    const TorvoBuffer& off = scalar.buffers[0];
    const TorvoBuffer& data = scalar.buffers[1];
    const uint64_t w = large ? 8 : 4;
    if (off.size() < 2 * w) return fail(damaged("a constant value without its offsets"));
    int64_t a = 0, b = 0;
    std::memcpy(&a, off.data(), w);
    std::memcpy(&b, off.data() + w, w);
    if (!large) {
      a = static_cast<int32_t>(a);
      b = static_cast<int32_t>(b);
    }
    if (a < 0 || b < a || static_cast<uint64_t>(b) > data.size()) {
      return fail(damaged("a constant value's offsets point outside it"));
    }
    const auto len = static_cast<uint64_t>(b - a);
    const auto total = base::checked_mul(len, n);
    if (!total) return fail(too_many_copies(n, len));
    // Both buffers are set aside before either is filled: a value of no bytes repeated past
    // what the offsets can be held for would otherwise loop on over nothing first.
    std::vector<uint8_t> bytes;
    TRY(set_aside(bytes, *total));
    std::vector<int64_t> large_offsets;
    std::vector<int32_t> offsets32;
    if (large) {
      TRY(set_aside(large_offsets, n + 1));
    } else {
      if (*total > static_cast<uint64_t>(INT32_MAX)) {
        return fail(TorvoError::invalid_input("a constant page's values overflow 32-bit offsets"));
      }
      TRY(set_aside(offsets32, n + 1));
    }
    for (uint64_t i = 0; i < n; ++i) {
      bytes.insert(bytes.end(), data.data() + a, data.data() + b);
    }
    TorvoBuffer offsets;
    if (large) {
      for (uint64_t i = 0; i <= n; ++i) large_offsets.push_back(static_cast<int64_t>(i * len));
      offsets = TorvoBuffer::from_typed_vec(std::move(large_offsets));
    } else {
      for (uint64_t i = 0; i <= n; ++i) offsets32.push_back(static_cast<int32_t>(i * len));
      offsets = TorvoBuffer::from_typed_vec(std::move(offsets32));
    }
    return DataBlock(VariableWidthBlock{TorvoBuffer::from_vec(std::move(bytes)), std::move(offsets),
                                        static_cast<uint8_t>(w * 8), n, BlockInfo()});
  }
  return fail(damaged("a constant value of an unknown shape"));
}

// Dictionary values of a fixed width looked up by index, without going value by value through
// a block builder.
Result<std::optional<DataBlock>> gather_fixed(const FixedWidthDataBlock& indices,
                                              const DataBlock& dictionary) {
  const auto* dict = dictionary.as_fixed_width();
  if (dict == nullptr || dict->bits_per_value % 8 != 0 || indices.bits_per_value % 8 != 0 ||
      indices.bits_per_value == 0 || indices.bits_per_value > 64) {
    return std::optional<DataBlock>();
  }
  const uint64_t w = dict->bits_per_value / 8, iw = indices.bits_per_value / 8;
  const uint64_t n = indices.num_values, entries = dict->num_values;
  if (indices.data.size() < n * iw || dict->data.size() < entries * w) {
    return fail(damaged("dictionary indices or values shorter than they claim"));
  }
  std::vector<uint8_t> out(n * w);
  // Fixed sizes let the copies compile to plain loads and stores instead of library calls.
  auto run = [&]<size_t IW, size_t W>() -> Result<void> {
    const uint8_t* src = indices.data.data();
    const uint8_t* values = dict->data.data();
    uint8_t* dst = out.data();
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t k = 0;
      std::memcpy(&k, src + i * IW, IW);
      if (k >= entries) {
        return fail(damaged(fmt::format("dictionary index {} is past {} entries", k, entries)));
      }
      std::memcpy(dst + i * W, values + k * W, W);
    }
    return {};
  };
  auto by_width = [&]<size_t IW>() -> Result<void> {
    switch (w) {
      case 1:
        return run.template operator()<IW, 1>();
      case 2:
        return run.template operator()<IW, 2>();
      case 4:
        return run.template operator()<IW, 4>();
      case 8:
        return run.template operator()<IW, 8>();
      case 16:
        return run.template operator()<IW, 16>();
      default:
        break;
    }
    const uint8_t* src = indices.data.data();
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t k = 0;
      std::memcpy(&k, src + i * IW, IW);
      if (k >= entries) {
        return fail(damaged(fmt::format("dictionary index {} is past {} entries", k, entries)));
      }
      std::memcpy(out.data() + i * w, dict->data.data() + k * w, w);
    }
    return {};
  };
  switch (iw) {
    case 1:
      TRY(by_width.template operator()<1>());
      break;
    case 2:
      TRY(by_width.template operator()<2>());
      break;
    case 4:
      TRY(by_width.template operator()<4>());
      break;
    case 8:
      TRY(by_width.template operator()<8>());
      break;
    default:
      return std::optional<DataBlock>();
  }
  return std::optional<DataBlock>(DataBlock(FixedWidthDataBlock{
      TorvoBuffer::from_vec(std::move(out)), dict->bits_per_value, n, BlockInfo()}));
}

// Booleans that a full-zip page stored one byte each, packed back into bits where the type
// says Boolean (also inside fixed-size lists and structs).
Result<void> narrow_booleans(DataBlock& block, const arrow::DataType& type) {
  if (auto* nullable = block.as_nullable()) return narrow_booleans(*nullable->data, type);
  if (type.id() == TypeId::kBoolean) {
    auto* fw = block.as_fixed_width();
    if (fw == nullptr || fw->bits_per_value == 1) return {};
    if (fw->bits_per_value != 8 || fw->data.size() < fw->num_values) {
      return fail(damaged(fmt::format("booleans of {} bits", fw->bits_per_value)));
    }
    std::vector<uint8_t> bits((fw->num_values + 7) / 8, 0);
    const uint8_t* bytes = fw->data.data();
    for (uint64_t i = 0; i < fw->num_values; ++i) {
      if (bytes[i] > 1) return fail(damaged(fmt::format("a boolean stored as {}", bytes[i])));
      bits[i / 8] |= static_cast<uint8_t>(bytes[i] << (i % 8));
    }
    fw->data = TorvoBuffer::from_vec(std::move(bits));
    fw->bits_per_value = 1;
    fw->block_info = BlockInfo();
    return {};
  }
  if (type.id() == TypeId::kFixedSizeList) {
    if (auto* fsl = block.as_fixed_size_list())
      return narrow_booleans(*fsl->child, type.value_type());
    return {};
  }
  if (type.id() == TypeId::kStruct) {
    if (auto* st = block.as_struct()) {
      for (size_t i = 0; i < st->children.size() && i < type.fields().size(); ++i) {
        TRY(narrow_booleans(st->children[i], type.field(static_cast<int>(i)).type()));
      }
    }
  }
  return {};
}

// Full-zip rows of a packed struct of fixed-width fields, each row the fields' bytes side by
// side, split into the fields again (booleans took one byte each).
Result<void> unpack_rows(DataBlock& block, const arrow::DataType& type) {
  auto* fw = block.as_fixed_width();
  if (type.id() != TypeId::kStruct || fw == nullptr) return {};
  std::vector<uint64_t> widths;
  uint64_t row_bytes = 0;
  for (const auto& f : type.fields()) {
    const auto w =
        f.type().id() == TypeId::kBoolean ? std::optional<int32_t>(1) : f.type().value_byte_width();
    if (!w || *w <= 0) return fail(damaged("packed rows of a field without a fixed width"));
    widths.push_back(static_cast<uint64_t>(*w));
    row_bytes += static_cast<uint64_t>(*w);
  }
  const uint64_t n = fw->num_values;
  if (fw->bits_per_value != row_bytes * 8 || fw->data.size() < n * row_bytes) {
    return fail(damaged(fmt::format("packed rows of {} bits for fields of {} bytes",
                                    fw->bits_per_value, row_bytes)));
  }
  StructDataBlock st;
  uint64_t at = 0;
  for (uint64_t w : widths) {
    std::vector<uint8_t> field(n * w);
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(field.data() + i * w, fw->data.data() + i * row_bytes + at, w);
    }
    at += w;
    st.children.emplace_back(
        FixedWidthDataBlock{TorvoBuffer::from_vec(std::move(field)), w * 8, n, BlockInfo()});
  }
  block = DataBlock(std::move(st));
  return {};
}

// Plain values (a full-zip page of a dictionary column) as a dictionary of the column's type:
// runs of values short enough to key one for one are joined, and joining merges equal entries.
Result<arrow::ArrayRef> as_dictionary(const arrow::ArrayRef& values, const arrow::DataType& type) {
  const arrow::DataType& key = type.dictionary_key_type();
  const int width = key.bit_width();
  const bool is_signed = key.id() == TypeId::kInt8 || key.id() == TypeId::kInt16 ||
                         key.id() == TypeId::kInt32 || key.id() == TypeId::kInt64;
  if (width != 8 && width != 16 && width != 32 && width != 64) {
    return fail(damaged("dictionary keys of no integer width"));
  }
  // Keys 0 .. run - 1 must fit: 127 under Int8, 255 under UInt8, 4096 from 16 bits up.
  const int64_t run = width > 8 ? 4096 : is_signed ? 127 : 255;
  std::vector<arrow::ArrayRef> pieces;
  const int64_t n = values->length();
  if (n == 0) return arrow::new_empty_array(type);
  for (int64_t start = 0; start < n; start += run) {
    const int64_t len = std::min(run, n - start);
    std::vector<uint8_t> keys(static_cast<size_t>(len) * static_cast<size_t>(width / 8), 0);
    for (int64_t i = 0; i < len; ++i) {
      // Little-endian: the low bytes of the position are the key at any width.
      for (int b = 0; b < std::min(width / 8, 2); ++b) {
        keys[static_cast<size_t>(i) * static_cast<size_t>(width / 8) + static_cast<size_t>(b)] =
            static_cast<uint8_t>(i >> (8 * b));
      }
    }
    auto key_array = arrow::make_array(arrow::ArrayData::make_unchecked(
        key, len, {nullptr, arrow::Buffer::from_vector(keys)}, {}, nullptr, 0, 0));
    auto piece = arrow::DictionaryArray::make(std::move(key_array), values->slice(start, len));
    if (!piece) return fail(TorvoError(piece.error()));
    pieces.push_back(std::move(*piece));
  }
  if (pieces.size() == 1) return pieces[0];
  auto joined = arrow::compute::concat(pieces);
  if (!joined) return fail(TorvoError(joined.error()));
  return *joined;
}

bool packed(const arrow::Field& f) {
  for (std::string_view key : {"torvo-encoding:packed", "packed"}) {
    auto it = f.metadata().find(std::string(key));
    if (it != f.metadata().end() && base::ascii_iequals(it->second, "true")) return true;
  }
  // A blob column, marked by its key or as the blob extension type, was written as one leaf of
  // descriptions, so it reads back as one.
  if (f.metadata().contains(kBlobMetaKey)) return true;
  auto ext = f.metadata().find(arrow::kExtensionNameKey);
  return ext != f.metadata().end() && ext->second == kBlobV2ExtensionName;
}

// How a field is read: through its child (lists), through its children (structs), from one leaf
// column of its own, or not at all.
enum class Shape { kList, kFixedSizeListOfStructs, kStruct, kUnsupported, kLeaf };

Shape shape_of(const arrow::Field& f) {
  const arrow::DataType& type = f.type();
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    // A map whose schema declares sorted keys is read too: its entries come back as stored,
    // under the flag the schema gives (this writer refuses to write such maps).
    case TypeId::kMap:
      return Shape::kList;
    case TypeId::kFixedSizeList:
      return type.value_type().id() == TypeId::kStruct ? Shape::kFixedSizeListOfStructs
                                                       : Shape::kLeaf;
    // A struct without fields is written as a column of its own, which keeps its nulls: one
    // rebuilt from its children would have no levels to take them from.
    case TypeId::kStruct:
      return !packed(f) && !type.fields().empty() ? Shape::kStruct : Shape::kLeaf;
    case TypeId::kListView:
    case TypeId::kLargeListView:
    case TypeId::kUnion:
    case TypeId::kRunEndEncoded:
      return Shape::kUnsupported;
    default:
      return Shape::kLeaf;
  }
}

// Items of a fixed-size list's child for the rows `ranges`; none for rows whose items would be
// numbered past 2^64 (a damaged row count), whose wrapped numbers would name the first items.
std::optional<std::vector<RowRange>> list_items(const std::vector<RowRange>& ranges,
                                                uint64_t dim) {
  std::vector<RowRange> items;
  for (const auto& r : ranges) {
    const auto start = base::checked_mul(r.start, dim);
    const auto end = base::checked_mul(r.end, dim);
    if (!start || !end) return std::nullopt;
    items.push_back({*start, *end});
  }
  return items;
}

// The fields' scheduling is these walks over the pages a read reaches, run when the read is
// made, not objects kept between reads (nor a task sending scan lines over a channel): a read's
// pages and their states are all it needs, and it reads them where it is. So there is no
// per-column field scheduler, and no scheduling job handing out one page per call with its
// place (page, range, first row) and a text form: the walk below cuts each range at the page
// ends in the same order, the page loader reads the pieces, and the columns' page states are
// kept by the file reader's cache under the column's index (PageStateSource), as a scheduler
// would keep them.
// Calls visit(p, lo, hi) for every page that rows `r` reach, lo..hi being the page's share of
// them counted from its first row. Pages lie end to end; their row numbers are only read
// priorities.
template <class Visit>
Result<void> for_pages_of(const std::vector<StructuralPage>& pages, const RowRange& r,
                          Visit&& visit) {
  // An empty range holds no row of any page, also where it touches one.
  if (r.start >= r.end) return {};
  uint64_t end = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    const uint64_t start = end;
    end += pages[p].num_rows;
    if (end <= r.start || start >= r.end) continue;
    TRY(visit(p, std::max(start, r.start) - start, std::min(end, r.end) - start));
  }
  return {};
}

// The pages each leaf column gives to the rows `ranges` of `f`, found by the walk Decode makes,
// without reading anything. Appended to `out[column]` in the order the walk reaches them; ranges
// that step back (a take out of order) may list a page again.
void pages_of_field(const arrow::Field& f, const std::vector<RowRange>& ranges,
                    const std::vector<StructuralColumn>& columns, size_t& next_column,
                    std::vector<std::vector<size_t>>& out) {
  switch (shape_of(f)) {
    case Shape::kList:
      pages_of_field(f.type().value_field(), ranges, columns, next_column, out);
      return;
    case Shape::kFixedSizeListOfStructs: {
      const auto dim = static_cast<uint64_t>(f.type().list_size());
      if (dim > 0) {
        // Rows whose items pass 2^64 reach no page (the read refuses them); the child's columns
        // are still walked past, so the fields after it find theirs.
        auto items = list_items(ranges, dim);
        pages_of_field(f.type().value_field(), items ? *items : std::vector<RowRange>{}, columns,
                       next_column, out);
      }
      return;
    }
    case Shape::kStruct:
      for (const auto& c : f.type().fields()) pages_of_field(c, ranges, columns, next_column, out);
      return;
    case Shape::kUnsupported:
      return;
    case Shape::kLeaf:
      break;
  }
  if (next_column >= columns.size()) return;
  const size_t column = next_column++;
  for (const RowRange& r : ranges) {
    (void)for_pages_of(columns[column].pages, r, [&](size_t p, uint64_t, uint64_t) -> Result<void> {
      if (out[column].empty() || out[column].back() != p) out[column].push_back(p);
      return {};
    });
  }
}

// The pages of each leaf column of `f` lie end to end over the field's `rows` (a fixed-size
// list of structs has `dimension` of its items' rows per row): page records whose counts carry a
// column past them are damaged, and are refused before a decoder takes a count into its sums
// (a count of 2^64 - 1, or counts whose sum wraps). Walks the columns as pages_of_field does.
Result<void> check_page_rows(const arrow::Field& f, uint64_t rows,
                             const std::vector<StructuralColumn>& columns, size_t& next_column) {
  switch (shape_of(f)) {
    case Shape::kList:
      return check_page_rows(f.type().value_field(), rows, columns, next_column);
    case Shape::kFixedSizeListOfStructs: {
      const auto dim = static_cast<uint64_t>(f.type().list_size());
      if (dim == 0) return {};
      const uint64_t items = rows > UINT64_MAX / dim ? UINT64_MAX : rows * dim;
      return check_page_rows(f.type().value_field(), items, columns, next_column);
    }
    case Shape::kStruct:
      for (const auto& c : f.type().fields()) TRY(check_page_rows(c, rows, columns, next_column));
      return {};
    case Shape::kUnsupported:
      return {};
    case Shape::kLeaf:
      break;
  }
  if (next_column >= columns.size()) return {};
  const size_t column = next_column++;
  uint64_t held = 0;
  for (const StructuralPage& page : columns[column].pages) {
    if (page.num_rows > rows - held) {
      return fail(damaged(fmt::format(
          "the pages of column {} hold more than the {} rows of field {} (a page of {} rows after "
          "{})",
          column, rows, f.name(), page.num_rows, held)));
    }
    held += page.num_rows;
  }
  return {};
}

// A non-nullable field may read as null only where the struct holding it is null (`parent`;
// nullptr for the top level, which is never null): a null anywhere else is one its schema does
// not admit, and the rows are refused rather than handed on against their schema.
Result<void> check_masked_nulls(const arrow::Field& field, const arrow::Array& values,
                                const arrow::Array* parent) {
  if (field.nullable() || values.null_bitmap_data() == nullptr || values.null_count() == 0) {
    return {};
  }
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.is_null(i) && (parent == nullptr || parent->is_valid(i))) {
      return fail(damaged(fmt::format(
          "Invalid argument error: Found unmasked nulls for non-nullable StructArray field \"{}\"",
          field.name())));
    }
  }
  return {};
}

// The rows of a batch are decoded in one walk down the schema, each leaf asking its page source
// for the pages its rows reach as the walk comes to them. The reads of those pages may have been
// queued before (when the batch's task was handed out), but the pages are taken up by the walk
// itself, so no loaded page has to be routed down to its field.
class Decode {
 public:
  Decode(const std::vector<StructuralColumn>& columns, PageSource& loader, bool validate)
      : columns_(columns), loader_(loader), validate_(validate) {}

  struct Out {
    arrow::ArrayRef array;
    std::vector<CompositeLevelUnraveler*> levels;
  };

  Result<Out> field(const arrow::Field& f, const std::vector<RowRange>& ranges) {
    const arrow::DataType& type = f.type();
    switch (shape_of(f)) {
      case Shape::kList:
        return list(type, ranges);
      case Shape::kFixedSizeListOfStructs:
        return fixed_size_list(type, ranges);
      case Shape::kStruct:
        return structure(type, ranges);
      case Shape::kUnsupported:
        return fail(TorvoError::not_supported(
            "not yet implemented: create_structural_field_scheduler for " + type.to_string()));
      case Shape::kLeaf:
        break;
    }
    return leaf(type, ranges);
  }

 private:
  Result<Out> structure(const arrow::DataType& type, const std::vector<RowRange>& ranges) {
    std::vector<arrow::ArrayRef> children;
    std::vector<CompositeLevelUnraveler*> levels;
    for (const auto& c : type.fields()) {
      TRY_ASSIGN(Out child, field(c, ranges));
      children.push_back(std::move(child.array));
      levels.insert(levels.end(), child.levels.begin(), child.levels.end());
    }
    const int64_t n = children.empty() ? 0 : children[0]->length();
    // The struct's layer is taken off every leaf's levels, not only the first's: each leaf's
    // levels go on to the layers above (a list above reads its offsets from all of them).
    arrow::BufferRef validity;
    int64_t nulls = 0;
    for (size_t i = 0; i < levels.size(); ++i) {
      int64_t k = 0;
      TRY_ASSIGN(auto v, levels[i]->decode_validity(static_cast<uint64_t>(n), k));
      if (i == 0) validity = std::move(v), nulls = k;
    }
    std::vector<arrow::ArrayDataRef> data;
    for (const auto& c : children) {
      if (c->length() != n) {
        // A child left short by a lost page is refused by the level check above, which names
        // both counts, where the struct's layer can be null; where it cannot, nothing there
        // counts the child's rows, and the refusal is the array construction's, which names
        // the field and both lengths.
        auto made = arrow::StructArray::make(type.fields(), children, n, std::nullopt);
        return fail(damaged(made ? "struct children of different lengths"
                                 : made.error().to_string()));
      }
      data.push_back(c->data());
    }
    auto out = arrow::make_array(
        arrow::ArrayData::make_unchecked(type, n, {validity}, std::move(data), nullptr, 0, nulls));
    for (size_t i = 0; i < children.size(); ++i) {
      TRY(check_masked_nulls(type.field(static_cast<int>(i)), *children[i], out.get()));
    }
    return Out{std::move(out), std::move(levels)};
  }

  // A list or map is decoded in the same walk as its items, with no drain step of its own and no
  // task wrapping its child's: its offsets and validity come out of the very level unravelers its
  // items leave, which only this walk holds, and a separate task would only hand the child's
  // array and levels back up to be assembled here anyway. A child's error passes on unchanged.
  Result<Out> list(const arrow::DataType& type, const std::vector<RowRange>& ranges) {
    TRY_ASSIGN(Out child, field(type.value_field(), ranges));
    if (child.levels.empty()) return fail(damaged("a list without leaf columns"));
    const bool large = type.id() == TypeId::kLargeList;
    std::optional<CompositeLevelUnraveler::Offsets> first;
    for (auto* l : child.levels) {
      TRY_ASSIGN(auto o, l->decode_offsets(large));
      if (!first) first = std::move(o);
    }
    if (first->num_items != static_cast<uint64_t>(child.array->length())) {
      return fail(damaged(fmt::format("list offsets cover {} items where {} were decoded",
                                      first->num_items, child.array->length())));
    }
    TRY(check_item_nulls(type, child.array));
    auto out = arrow::ArrayData::make_unchecked(
        type, static_cast<int64_t>(first->num_lists), {first->validity, first->offsets},
        {child.array->data()}, nullptr, 0, first->null_count);
    return Out{arrow::make_array(std::move(out)), std::move(child.levels)};
  }

  // A fixed-size list is read by this same walk, as every field is: its rows' ranges times the
  // dimension are the item ranges, and the levels are thinned to one per list. No scheduler, job
  // or decode task of its own stands between, as there are none for any field (see for_pages_of).
  Result<Out> fixed_size_list(const arrow::DataType& type, const std::vector<RowRange>& ranges) {
    const auto dim = static_cast<uint64_t>(type.list_size());
    if (dim == 0)
      return fail(TorvoError::not_supported("fixed-size lists of size 0 cannot be read"));
    auto item_ranges = list_items(ranges, dim);
    if (!item_ranges) {
      return fail(damaged(fmt::format(
          "rows of a fixed-size list of dimension {} whose items are numbered past 2^64", dim)));
    }
    TRY_ASSIGN(Out child, field(type.value_field(), *item_ranges));
    const auto n = static_cast<uint64_t>(child.array->length()) / dim;
    // Lists below the fixed-size list, on any path of its struct items, were taken off their
    // leaves' levels by their own decoders, so every level left counts struct items and is
    // thinned to rows. Only a list above it would still have levels here; decimate refuses that
    // shape, which this writer does not write.
    arrow::BufferRef validity;
    int64_t nulls = 0;
    for (size_t i = 0; i < child.levels.size(); ++i) {
      TRY(child.levels[i]->decimate(dim));
      int64_t k = 0;
      TRY_ASSIGN(auto v, child.levels[i]->decode_validity(n, k));
      if (i == 0) validity = std::move(v), nulls = k;
    }
    auto out = arrow::make_array(arrow::ArrayData::make_unchecked(
        type, static_cast<int64_t>(n), {validity}, {child.array->data()}, nullptr, 0, nulls));
    // Items of a null row are kept as written; only a null item in a valid row breaks a
    // non-nullable item field.
    const arrow::Array& items = *child.array;
    if (!type.value_field().nullable() && items.null_count() > 0) {
      for (int64_t i = 0; i < items.length(); ++i) {
        if (items.is_null(i) && out->is_valid(i / static_cast<int64_t>(dim))) {
          return fail(TorvoError(arrow::ArrowError::invalid_argument(
              fmt::format("Found unmasked nulls for non-nullable FixedSizeListArray field \"{}\"",
                          type.value_field().name()))));
        }
      }
    }
    return Out{std::move(out), std::move(child.levels)};
  }

  // Null items under a list, large list or map whose item field is non-nullable. A list whose
  // items are all null (none at all, too) takes them as values, with their validity dropped;
  // any other null item is refused, like Arrow refuses such a list.
  static Result<void> check_item_nulls(const arrow::DataType& type, arrow::ArrayRef& items) {
    const arrow::Field& item = type.value_field();
    if (item.nullable() || items->null_count() == 0) return {};
    if (type.id() == TypeId::kList && items->null_count() == items->length() &&
        items->type().id() != TypeId::kNull) {
      auto data = std::make_shared<arrow::ArrayData>(*items->data());
      if (!data->buffers.empty()) data->buffers[0] = nullptr;
      data->null_count = 0;
      items = arrow::make_array(std::move(data));
      // A struct item's fields were null where it was; they must now hold their own.
      if (items->type().id() == TypeId::kStruct) {
        for (size_t i = 0; i < items->data()->children.size(); ++i) {
          const auto child = arrow::make_array(items->data()->children[i]);
          TRY(check_masked_nulls(items->type().field(static_cast<int>(i)), *child, items.get()));
        }
      }
      return {};
    }
    std::string text =
        type.id() == TypeId::kMap
            ? std::string("MapArray entries cannot contain nulls")
            : fmt::format("Non-nullable field of {}ListArray \"{}\" cannot contain nulls",
                          type.id() == TypeId::kLargeList ? "Large" : "", item.name());
    return fail(TorvoError(arrow::ArrowError::invalid_argument(std::move(text))));
  }

  Result<Out> leaf(const arrow::DataType& type, const std::vector<RowRange>& ranges) {
    // Found when a read reaches the leaf rather than when the reader is made: the reader walks
    // the schema's leaves only as a read asks for them. The text is the one the 2.0 path gives.
    if (next_column_ >= columns_.size()) {
      return fail(
          damaged("there were more fields in the schema than provided column indices / infos"));
    }
    const size_t column = next_column_++;
    const auto& pages = columns_[column].pages;
    std::vector<LevelUnraveler> pieces;
    std::vector<arrow::ArrayRef> arrays;
    uint64_t items = 0;
    for (const RowRange& r : ranges) {
      TRY(for_pages_of(pages, r, [&](size_t p, uint64_t lo, uint64_t hi) -> Result<void> {
        TRY_ASSIGN(auto buffers, loader_.load(column, p));
        TRY_ASSIGN(Piece piece,
                   page_rows(buffers, pages[p], loader_.memo(column, p).get(), lo, hi, type));
        items += piece.num_items;
        for (auto& a : piece.values) arrays.push_back(std::move(a));
        pieces.emplace_back(std::move(piece.rep), std::move(piece.def), std::move(piece.meaning),
                            piece.num_items);
        return {};
      }));
    }
    arrow::ArrayRef values;
    // Rows asked of no page (an empty selection) give an empty array of the leaf's type rather
    // than the error that joining no arrays would: reading nothing is not a failure.
    if (arrays.empty()) {
      values = arrow::new_empty_array(type);
    } else if (arrays.size() == 1) {
      values = arrays[0];
    } else {
      // Joining can fail on the data (dictionaries of several pages that together outgrow their
      // key type); that is Arrow's error about these values, not a fault of the reader.
      auto joined = arrow::compute::concat(arrays);
      if (!joined) return fail(TorvoError(joined.error()));
      values = *joined;
    }
    if (static_cast<uint64_t>(values->length()) != items) {
      return fail(damaged("a page's values disagree with its item count"));
    }
    auto levels = std::make_unique<CompositeLevelUnraveler>(std::move(pieces));
    int64_t nulls = 0;
    TRY_ASSIGN(auto validity, levels->decode_validity(items, nulls));
    // Levels that can hold no null make every row valid. A fixed-size list whose items are all
    // null is stored as a constant without a value, which decodes as null lists: its rows are
    // lists of null items all the same.
    const bool all_valid = !validity && type.id() == TypeId::kFixedSizeList &&
                           values->null_count() > 0;
    if ((validity && type.id() != TypeId::kNull) || all_valid) {
      auto data = std::make_shared<arrow::ArrayData>(*values->data());
      if (data->offset != 0) {
        return fail(TorvoError::internal("decoded values start at an offset"));
      }
      data->buffers[0] = std::move(validity);
      data->null_count = nulls;
      values = arrow::make_array(std::move(data));
    }
    owned_.push_back(std::move(levels));
    return Out{std::move(values), {owned_.back().get()}};
  }

  Result<arrow::ArrayRef> to_array(DataBlock block, const arrow::DataType& type) {
    TRY_ASSIGN(auto data, into_array_data(std::move(block), type, validate_));
    return arrow::make_array(std::move(data));
  }

  // The page's mini-block reader: the one its batches share, made here by the first of them.
  static Result<std::shared_ptr<const MiniBlockPageReader>> mini_block_reader(
      const std::vector<TorvoBuffer>& buffers, const pb21::MiniBlockLayout& layout,
      PageMemo* memo) {
    if (memo == nullptr) return MiniBlockPageReader::make(buffers, layout, decompression());
    std::lock_guard lock(memo->mu);
    if (!memo->mini_block) {
      TRY_ASSIGN(memo->mini_block, MiniBlockPageReader::make(buffers, layout, decompression()));
    }
    return memo->mini_block;
  }

  // Pages are decoded here, when a batch task's read reaches their rows, not scheduled ahead:
  // reads are pulled one batch at a time, so no per-layout page scheduler, decoder or decode task
  // (full-zip, all-null, drain_rows) stands between; a page is read whole and cut by level.
  // A full-zip page too is loaded whole, not only the bytes of the rows asked for: its buffers
  // are loaded once per read and kept for the read's other rows of the page, which is how scans
  // and windows of rows read it. A take of one row of a wide column pays for its page (at most
  // the writer's page size, 32 MiB by default) instead.
  Result<Piece> page_rows(const std::vector<TorvoBuffer>& buffers, const StructuralPage& page,
                          PageMemo* memo, uint64_t lo, uint64_t hi, const arrow::DataType& type) {
    Piece out;
    const auto& layout = page.layout;
    if (layout.has_mini_block_layout()) {
      const auto& mb = layout.mini_block_layout();
      TRY_ASSIGN(out.meaning, meanings_of(mb.layers()));
      if (mb.has_dictionary() && buffers.size() < 3) {
        return fail(damaged("a dictionary page without its dictionary"));
      }
      TRY_ASSIGN(auto reader, mini_block_reader(buffers, mb, memo));
      // Reads find their rows by the repetition index alone; the rows it counts must be the page's.
      if (reader->num_rows() != page.num_rows) {
        return fail(damaged(fmt::format("a mini-block page of {} rows whose chunks hold {}",
                                        page.num_rows, reader->num_rows())));
      }
      TRY_ASSIGN(auto rows, reader->rows(lo, hi));
      out.rep = std::move(rows.rep);
      out.def = std::move(rows.def);
      const std::optional<DataBlock>& dictionary = reader->dictionary();
      for (auto& block : rows.values) {
        out.num_items += block.num_values();
        if (dictionary) {
          auto* idx = block.as_fixed_width();
          if (idx == nullptr) {
            return fail(
                TorvoError::internal("Expected FixedWidth DataBlock for dictionary indices, got " +
                                     block.debug_string()));
          }
          if (type.id() != TypeId::kDictionary) {
            TRY_ASSIGN(auto plain, gather_fixed(*idx, *dictionary));
            if (plain) {
              TRY_ASSIGN(auto a, to_array(std::move(*plain), type));
              out.values.push_back(std::move(a));
              continue;
            }
          }
          DictionaryDataBlock d{std::move(*idx), std::make_unique<DataBlock>(dictionary->clone())};
          if (type.id() == TypeId::kDictionary) {
            block = DataBlock(std::move(d));
          } else {
            TRY_ASSIGN(block, expand_dictionary(std::move(d)));
          }
        }
        TRY_ASSIGN(auto a, to_array(std::move(block), type));
        out.values.push_back(std::move(a));
      }
      return out;
    }
    if (layout.has_full_zip_layout()) {
      const auto& fz = layout.full_zip_layout();
      TRY_ASSIGN(out.meaning, meanings_of(fz.layers()));
      TRY_ASSIGN(auto rows,
                 decode_full_zip_rows(buffers, fz, page.num_rows, lo, hi, decompression()));
      out.rep = std::move(rows.rep);
      out.def = std::move(rows.def);
      out.num_items = rows.values.num_values();
      // A dictionary column's full-zip page holds the values themselves.
      const bool dictionary = type.id() == TypeId::kDictionary;
      const arrow::DataType& value_type = dictionary ? type.dictionary_value_type() : type;
      TRY(unpack_rows(rows.values, value_type));
      TRY(narrow_booleans(rows.values, value_type));
      TRY_ASSIGN(auto a, to_array(std::move(rows.values), value_type));
      if (dictionary) {
        TRY_ASSIGN(a, as_dictionary(a, type));
      }
      out.values.push_back(std::move(a));
      return out;
    }
    if (layout.has_constant_layout()) {
      const auto& cl = layout.constant_layout();
      TRY_ASSIGN(out.meaning, meanings_of(cl.layers()));
      std::shared_ptr<const ConstantPageRows> rows;
      const uint16_t max_rep = max_rep_of(out.meaning);
      if (memo == nullptr) {
        TRY_ASSIGN(rows, read_constant_page(buffers, cl, type, max_rep, page.num_rows));
      } else {
        std::lock_guard lock(memo->mu);
        if (!memo->constant) {
          TRY_ASSIGN(memo->constant, read_constant_page(buffers, cl, type, max_rep, page.num_rows));
        }
        rows = memo->constant;
      }
      const DecodedConstantPage& whole = rows->whole;
      TRY_ASSIGN(auto span, row_levels(*rows, lo, hi));
      const auto [l0, l1] = span;
      if (whole.rep) out.rep.emplace(whole.rep->begin() + l0, whole.rep->begin() + l1);
      if (whole.def) out.def.emplace(whole.def->begin() + l0, whole.def->begin() + l1);
      const bool lists = max_rep > 0;
      // Only the item layers below the first list give a level a value slot: a null layer above
      // a list marks a null list, which holds no value.
      const uint16_t visible = max_visible_level_of(out.meaning);
      uint64_t n = l1 - l0;
      if (out.def && lists) {
        n = 0;
        for (uint16_t d : *out.def) n += d <= visible;
      }
      out.num_items = n;
      if (!whole.scalar) {
        // Every value null: a page without levels says so only by its kind. Without levels and
        // with items that cannot be null, the page holds no value it could give them (a damaged
        // or foreign layout, its value lost): refused, not read as nulls. Structs without fields
        // hold no value to lose.
        const bool fieldless = type.id() == TypeId::kStruct && type.fields().empty();
        if (!fieldless && !out.def && n > 0 &&
            out.meaning[0] != DefinitionMeaning::kNullableItem) {
          return fail(damaged("a constant page of nulls whose items cannot be null"));
        }
        if (!out.def && out.meaning[0] == DefinitionMeaning::kNullableItem) {
          out.def.emplace(n, uint16_t{1});
        }
        if (fieldless) {
          out.values.push_back(arrow::make_array(arrow::ArrayData::make_unchecked(
              type, static_cast<int64_t>(n), {nullptr}, {}, nullptr, 0, 0)));
        } else {
          TRY_ASSIGN(auto a, to_array(DataBlock(AllNullDataBlock{n}), type));
          out.values.push_back(std::move(a));
        }
        return out;
      }
      TRY_ASSIGN(auto block, repeat_scalar(*whole.scalar, type, n));
      TRY_ASSIGN(auto a, to_array(std::move(block), type));
      out.values.push_back(std::move(a));
      return out;
    }
    if (layout.has_blob_layout()) return blob_rows(buffers, page, memo, lo, hi, type);
    return fail(missing_value_error());  // a page description without its layout
  }

  // Rows [lo, hi) of a blob page: its descriptions, or the values they point at.
  //
  // Only the requested rows' descriptions are decoded, each request anew: the description page
  // is a plain page whose decoding the page memo already shares between requests, so keeping
  // a second copy of every position and size of the page would only add its memory.
  Result<Piece> blob_rows(const std::vector<TorvoBuffer>& buffers, const StructuralPage& page,
                          PageMemo* memo, uint64_t lo, uint64_t hi, const arrow::DataType& type) {
    const auto& blob = page.layout.blob_layout();
    Piece out;
    TRY_ASSIGN(out.meaning, meanings_of(blob.layers()));
    // Our writer refuses blob fields under a list or map. Under lists a page's rows would not be
    // its descriptions one for one, so such a page is refused rather than misread.
    if (max_rep_of(out.meaning) > 0) {
      return fail(TorvoError::not_supported("blob pages under lists cannot be read"));
    }
    if (!blob.has_inner_layout() ||
        blob.inner_layout().layout_case() == pb21::PageLayout::LAYOUT_NOT_SET) {
      return fail(missing_value_error());
    }
    // Our writer puts the plain page of positions and sizes inside a blob layout, never another
    // blob layout: an inner one would hand up the bytes its descriptions point at as this
    // page's descriptions, values no blob page holds, so the page is refused as damaged.
    if (blob.inner_layout().has_blob_layout()) {
      return fail(damaged("a blob page whose descriptions are not a plain page"));
    }
    StructuralPage inner{page.num_rows, page.row_number, blob.inner_layout(), page.buffers};
    const bool wants_descriptions = type.id() == TypeId::kStruct;
    static const arrow::DataType description_type =
        arrow::DataType::struct_({arrow::Field("position", arrow::DataType::uint64(), false),
                                  arrow::Field("size", arrow::DataType::uint64(), false)});
    TRY_ASSIGN(Piece described, page_rows(buffers, inner, memo, lo, hi,
                                          wants_descriptions ? type : description_type));
    arrow::ArrayRef descriptions;
    if (described.values.empty()) {
      descriptions = arrow::new_empty_array(wants_descriptions ? type : description_type);
    } else if (described.values.size() == 1) {
      descriptions = described.values[0];
    } else {
      auto joined = arrow::compute::concat(described.values);
      if (!joined) return fail(damaged(joined.error().to_string()));
      descriptions = *joined;
    }
    // Descriptions that do not decode as two unsigned 64-bit children break the blob layout's
    // own invariant: reported as Internal, as the layout's other broken invariants are.
    const auto* st = descriptions->try_as<arrow::StructArray>();
    if (st == nullptr || st->num_fields() < 2) {
      return fail(TorvoError::internal("Expected struct data block for descriptions"));
    }
    const auto* positions = st->field(0)->try_as<arrow::UInt64Array>();
    const auto* sizes = st->field(1)->try_as<arrow::UInt64Array>();
    if (positions == nullptr) {
      return fail(TorvoError::internal("Expected fixed width data block for positions"));
    }
    if (sizes == nullptr) {
      return fail(TorvoError::internal("Expected fixed width data block for sizes"));
    }
    const auto m = static_cast<uint64_t>(descriptions->length());
    // The description page's own levels say nothing: a blob's levels live in its descriptions.
    std::vector<uint16_t> rep(m), def(m);
    for (uint64_t i = 0; i < m; ++i) {
      if (sizes->raw_values()[i] > 0) continue;
      const uint64_t p = positions->raw_values()[i];
      rep[i] = static_cast<uint16_t>(p & 0xFFFF);
      def[i] = static_cast<uint16_t>((p >> 16) & 0xFFFF);
    }
    if (std::any_of(rep.begin(), rep.end(), [](uint16_t r) { return r != 0; })) {
      out.rep = std::move(rep);
    }
    if (!(out.meaning.size() == 1 && out.meaning[0] == DefinitionMeaning::kAllValidItem)) {
      out.def = std::move(def);
    }
    out.num_items = m;
    if (wants_descriptions) {
      out.values.push_back(std::move(descriptions));
      return out;
    }
    TRY_ASSIGN(auto values, fetch_blobs(*positions, *sizes, page.row_number + lo, type));
    out.values.push_back(std::move(values));
    return out;
  }

  // The bytes of every description with a size, read in requests of about 32 MiB each, one
  // after the other: the page source answers each request before it returns (its file
  // scheduler reads the ranges of one request in parallel), and one request at a time holds at
  // most one batch in flight besides the values gathered so far.
  //
  // A call serves the rows of one page within one requested range, so a batch never joins rows
  // of two ranges: the leaf reader walks the ranges slice by slice, each slice a piece with its
  // own levels, and a batch over two slices would have to be cut back into them after its read.
  // Only the number of requests differs, never the bytes read. Rows without bytes send no
  // request, not an empty one: there is nothing to wait for, and a request is a priority slot
  // in the file's scheduler. A batch is sent at the priority of its first row with bytes, the
  // first row whose read it waits on.
  Result<arrow::ArrayRef> fetch_blobs(const arrow::UInt64Array& positions,
                                      const arrow::UInt64Array& sizes, uint64_t first_row,
                                      const arrow::DataType& type) {
    constexpr uint64_t kBatchBytes = uint64_t{1} << 25;
    const auto m = static_cast<uint64_t>(positions.length());
    const bool large = type.id() == TypeId::kLargeBinary || type.id() == TypeId::kLargeUtf8;
    std::vector<TorvoBuffer> blocks;
    std::vector<io::ByteRange> batch;
    uint64_t batch_bytes = 0, batch_first = 0, total = 0;
    auto submit = [&]() -> Result<void> {
      if (batch.empty()) return {};
      std::vector<uint64_t> lengths;
      lengths.reserve(batch.size());
      for (const auto& r : batch) lengths.push_back(r.length());
      TRY_ASSIGN(auto got, loader_.read(std::move(batch), first_row + batch_first));
      if (got.size() != lengths.size()) {
        return fail(TorvoError::internal("Expected option to have value"));
      }
      for (size_t k = 0; k < got.size(); ++k) {
        if (got[k].size() != lengths[k]) {
          return fail(damaged("a blob read came back short"));
        }
        blocks.push_back(std::move(got[k]));
      }
      batch.clear();
      batch_bytes = 0;
      return {};
    };
    // A damaged description may point anywhere: one that ends past the file is refused before
    // any read of it is planned.
    std::optional<uint64_t> file_size;
    bool size_asked = false;
    for (uint64_t i = 0; i < m; ++i) {
      const uint64_t size = sizes.raw_values()[i];
      if (size == 0) continue;
      const uint64_t position = positions.raw_values()[i];
      if (size > UINT64_MAX - position) return fail(damaged("a blob's range overflows"));
      if (!size_asked) {
        file_size = loader_.object_size();
        size_asked = true;
      }
      if (file_size && position + size > *file_size) {
        return fail(damaged(
            fmt::format("the blob of row {} ({} bytes at {}) runs past the end of the file ({} "
                        "bytes)",
                        first_row + i, size, position, *file_size)));
      }
      if (!large && total + size > static_cast<uint64_t>(INT32_MAX)) {
        return fail(TorvoError::invalid_input("blob values overflow 32-bit offsets"));
      }
      if (batch.empty()) batch_first = i;
      batch.push_back({position, position + size});
      batch_bytes += size;
      total += size;
      if (batch_bytes >= kBatchBytes) TRY(submit());
    }
    TRY(submit());
    std::vector<uint8_t> data;
    data.reserve(total);
    std::vector<int64_t> offsets{0};
    offsets.reserve(m + 1);
    size_t next = 0;
    for (uint64_t i = 0; i < m; ++i) {
      if (sizes.raw_values()[i] > 0) {
        const TorvoBuffer& b = blocks[next++];
        data.insert(data.end(), b.data(), b.data() + b.size());
      }
      offsets.push_back(static_cast<int64_t>(data.size()));
    }
    TorvoBuffer offset_buffer;
    if (large) {
      offset_buffer = TorvoBuffer::from_typed_vec(std::move(offsets));
    } else {
      offset_buffer =
          TorvoBuffer::from_typed_vec(std::vector<int32_t>(offsets.begin(), offsets.end()));
    }
    return to_array(DataBlock(VariableWidthBlock{
                        TorvoBuffer::from_vec(std::move(data)), std::move(offset_buffer),
                        static_cast<uint8_t>(large ? 64 : 32), m, BlockInfo()}),
                    type);
  }

  const std::vector<StructuralColumn>& columns_;
  PageSource& loader_;
  bool validate_;
  size_t next_column_ = 0;
  std::vector<std::unique_ptr<CompositeLevelUnraveler>> owned_;
};

}  // namespace

Result<std::vector<TorvoBuffer>> MemoryPageSource::load(size_t column, size_t page) {
  if (column >= pages_.size() || page >= pages_[column].size()) {
    return fail(TorvoError::invalid_input("no such page"));
  }
  return pages_[column][page];
}

std::shared_ptr<PageMemo> MemoryPageSource::memo(size_t column, size_t page) {
  if (column >= pages_.size() || page >= pages_[column].size()) return nullptr;
  std::lock_guard lock(memos_->mu);
  if (memos_->pages.size() < pages_.size()) memos_->pages.resize(pages_.size());
  auto& row = memos_->pages[column];
  if (row.size() < pages_[column].size()) row.resize(pages_[column].size());
  if (!row[page]) row[page] = std::make_shared<PageMemo>();
  return row[page];
}

Result<std::vector<TorvoBuffer>> MemoryPageSource::read(std::vector<io::ByteRange> ranges,
                                                        uint64_t) {
  std::vector<TorvoBuffer> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    if (r.end < r.start || r.end > external_.size()) {
      return fail(TorvoError::invalid_input(fmt::format(
          "bytes {}..{} asked of {} out-of-line bytes", r.start, r.end, external_.size())));
    }
    TRY_ASSIGN(auto bytes, external_.slice_bytes(r.start, r.end - r.start));
    out.push_back(std::move(bytes));
  }
  return out;
}

namespace {

void state_buffers_of(const pb21::PageLayout& layout, size_t count, bool keep_full_zip_index,
                      std::vector<uint32_t>& out) {
  switch (layout.layout_case()) {
    case pb21::PageLayout::kMiniBlockLayout:  // all but the chunk data
      for (uint32_t i = 0; i < count; ++i) {
        if (i != 1) out.push_back(i);
      }
      break;
    case pb21::PageLayout::kConstantLayout:
      for (uint32_t i = 0; i < count; ++i) out.push_back(i);
      break;
    case pb21::PageLayout::kFullZipLayout:  // the repetition index, when there is one
      if (count > 1 && keep_full_zip_index) out.push_back(1);
      break;
    case pb21::PageLayout::kBlobLayout:
      state_buffers_of(layout.blob_layout().inner_layout(), count, keep_full_zip_index, out);
      break;
    default:
      break;
  }
}

}  // namespace

uint64_t PageState::heap_bytes() const {
  uint64_t bytes = indices.capacity() * sizeof(uint32_t) + buffers.capacity() * sizeof(TorvoBuffer);
  for (const auto& b : buffers) bytes += b.size();
  return bytes;
}

std::vector<uint32_t> page_state_buffers(const StructuralPage& page, bool keep_full_zip_index) {
  std::vector<uint32_t> out;
  state_buffers_of(page.layout, page.buffers.size(), keep_full_zip_index, out);
  return out;
}

Result<PageStates> prepare_page_states(const io::TorvoEncodingsIo& io,
                                       const StructuralColumn& column, bool keep_full_zip_index) {
  std::vector<io::ByteRange> ranges;
  std::vector<PageState> states(column.pages.size());
  for (size_t p = 0; p < column.pages.size(); ++p) {
    const StructuralPage& page = column.pages[p];
    states[p].indices = page_state_buffers(page, keep_full_zip_index);
    for (uint32_t i : states[p].indices) {
      ranges.push_back({page.buffers[i].position, page.buffers[i].position + page.buffers[i].size});
    }
  }
  PageStates out;
  out.reserve(states.size());
  std::vector<io::Bytes> bytes;
  if (!ranges.empty()) {
    const uint64_t priority = column.pages.front().row_number;
    TRY_ASSIGN(bytes, io.submit_request(std::move(ranges), priority).get());
  }
  size_t next = 0;
  for (PageState& s : states) {
    for (size_t k = 0; k < s.indices.size(); ++k, ++next) {
      s.buffers.push_back(TorvoBuffer::from_io_bytes(bytes.at(next).to_arrow(), 8));
    }
    out.push_back(std::make_shared<const PageState>(std::move(s)));
  }
  return out;
}

Result<std::vector<TorvoBuffer>> PageFetch::get() {
  std::lock_guard lock(mu_);
  if (pending_) {
    auto bytes = pending_->get();
    pending_.reset();
    if (bytes) {
      for (size_t j = 0; j < read_at_.size(); ++j) {
        buffers_[read_at_[j]] = TorvoBuffer::from_io_bytes((*bytes)[j].to_arrow(), 8);
      }
    } else {
      error_ = std::move(bytes).error();
    }
  }
  if (error_) return fail(*error_);
  return buffers_;
}

Result<std::vector<TorvoBuffer>> read_buffers(const io::TorvoEncodingsIo& io,
                                              std::vector<io::ByteRange> ranges,
                                              uint64_t priority) {
  TRY_ASSIGN(auto bytes, io.submit_request(std::move(ranges), priority).get());
  std::vector<TorvoBuffer> out;
  out.reserve(bytes.size());
  for (auto& b : bytes) out.push_back(TorvoBuffer::from_io_bytes(b.to_arrow(), 8));
  return out;
}

// A page is fetched whole, in one request: the writer bounds a page's size, and every batch that
// reads rows of the page then shares that one read and the page's decoding (its memo).
Result<std::shared_ptr<PageFetch>> PageLoader::fetch(size_t column, size_t page) {
  auto& slot = cached_[column];
  if (slot && slot->first == page) return slot->second;
  const StructuralPage& p = (*columns_)[column].pages[page];
  TRY(prepare_states(column));
  // A kept list shorter than the column's pages leaves the later pages without a state.
  const PageState* state =
      states_[column] && page < states_[column]->size() ? (*states_[column])[page].get() : nullptr;
  std::vector<io::ByteRange> ranges;
  std::vector<size_t> read_at;
  std::vector<TorvoBuffer> out(p.buffers.size());
  size_t k = 0;
  for (size_t i = 0; i < p.buffers.size(); ++i) {
    if (state && k < state->indices.size() && k < state->buffers.size() && state->indices[k] == i) {
      out[i] = state->buffers[k++];
      continue;
    }
    ranges.push_back({p.buffers[i].position, p.buffers[i].position + p.buffers[i].size});
    read_at.push_back(i);
  }
  auto pending = ranges.empty() ? io::EncodingsReadFuture::ready(std::vector<io::Bytes>{})
                                : io_->submit_request(std::move(ranges), p.row_number);
  auto fetched =
      std::make_shared<PageFetch>(std::move(out), std::move(read_at), std::move(pending));
  slot.emplace(page, fetched);
  return fetched;
}

// A column's page states (the chunk tables and repetition indexes its reads need) are made all
// at once, the first time a read touches the column, and kept by the file under a typed key:
// stepping through them page by page per call would ask the store once per page for bytes one
// request fetches, and a key of its own kind cannot be taken for another entry's.
Result<void> PageLoader::prepare_states(size_t column) {
  if (!state_source_ || states_[column]) return {};
  TRY_ASSIGN(states_[column], state_source_->states(column, [&] {
    return prepare_page_states(*io_, (*columns_)[column], state_source_->keeps_full_zip_index());
  }));
  return {};
}

Result<std::vector<TorvoBuffer>> PageLoader::load(size_t column, size_t page) {
  TRY_ASSIGN(auto fetched, fetch(column, page));
  return fetched->get();
}

std::shared_ptr<PageMemo> PageLoader::memo(size_t column, size_t page) {
  const auto& slot = cached_[column];
  if (slot && slot->first == page) return slot->second->memo();
  return nullptr;
}

Result<std::vector<TorvoBuffer>> PageLoader::read(std::vector<io::ByteRange> ranges,
                                                  uint64_t priority) {
  return read_buffers(*io_, std::move(ranges), priority);
}

namespace {

// The pages one batch was handed out with; a page it was not given (or a blob's bytes) is read
// when asked for.
class FetchedPages final : public PageSource {
 public:
  FetchedPages(EncodingsIoRef io, std::shared_ptr<const std::vector<StructuralColumn>> columns,
               std::vector<std::vector<std::pair<size_t, std::shared_ptr<PageFetch>>>> pages)
      : io_(std::move(io)), columns_(std::move(columns)), pages_(std::move(pages)) {}

  Result<std::vector<TorvoBuffer>> load(size_t column, size_t page) override {
    if (column < pages_.size()) {
      for (const auto& [p, fetched] : pages_[column]) {
        if (p == page) return fetched->get();
      }
    }
    if (column >= columns_->size() || page >= (*columns_)[column].pages.size()) {
      return fail(TorvoError::internal("a page that is not in the file was asked for"));
    }
    const StructuralPage& p = (*columns_)[column].pages[page];
    std::vector<io::ByteRange> ranges;
    for (const auto& b : p.buffers) ranges.push_back({b.position, b.position + b.size});
    return read_buffers(*io_, std::move(ranges), p.row_number);
  }

  Result<std::vector<TorvoBuffer>> read(std::vector<io::ByteRange> ranges,
                                        uint64_t priority) override {
    return read_buffers(*io_, std::move(ranges), priority);
  }

  std::optional<uint64_t> object_size() const override { return io_->scheduler.known_size(); }

  std::shared_ptr<PageMemo> memo(size_t column, size_t page) override {
    if (column < pages_.size()) {
      for (const auto& [p, fetched] : pages_[column]) {
        if (p == page) return fetched->memo();
      }
    }
    return nullptr;
  }

 private:
  EncodingsIoRef io_;
  std::shared_ptr<const std::vector<StructuralColumn>> columns_;
  std::vector<std::vector<std::pair<size_t, std::shared_ptr<PageFetch>>>> pages_;
};

}  // namespace

Result<std::shared_ptr<const StructuralReader>> StructuralReader::make(
    arrow::SchemaRef schema, std::vector<StructuralColumn> columns, uint64_t num_rows,
    bool validate) {
  auto out = std::make_shared<StructuralReader>();
  out->schema_ = std::move(schema);
  out->num_rows_ = num_rows;
  size_t next_column = 0;
  for (const auto& f : out->schema_->fields()) {
    TRY(check_page_rows(f, num_rows, columns, next_column));
  }
  out->columns_ = std::make_shared<const std::vector<StructuralColumn>>(std::move(columns));
  out->validate_ = validate;
  return std::shared_ptr<const StructuralReader>(std::move(out));
}

Result<arrow::RecordBatch> StructuralReader::read(const std::vector<RowRange>& ranges,
                                                  PageSource& loader) const {
  Decode decode(*columns_, loader, validate_);
  std::vector<arrow::ArrayRef> arrays;
  uint64_t rows = 0;
  for (const auto& r : ranges) rows += r.end - r.start;
  for (const auto& f : schema_->fields()) {
    TRY_ASSIGN(auto out, decode.field(f, ranges));
    if (static_cast<uint64_t>(out.array->length()) != rows) {
      return fail(damaged(fmt::format("field {} decoded {} rows where {} were asked for", f.name(),
                                      out.array->length(), rows)));
    }
    TRY(check_masked_nulls(f, *out.array, nullptr));
    if (validate_) {
      auto ok = out.array->data()->validate_full();
      if (!ok) return fail(damaged(ok.error().to_string()));
    }
    arrays.push_back(std::move(out.array));
  }
  return arrow::RecordBatch::make_unchecked(schema_, std::move(arrays), static_cast<int64_t>(rows));
}

StructuralBatchTask::StructuralBatchTask(std::shared_ptr<const StructuralReader> reader,
                                         std::vector<RowRange> rows,
                                         std::unique_ptr<PageSource> pages)
    : reader_(std::move(reader)), rows_(std::move(rows)), pages_(std::move(pages)) {
  for (const auto& r : rows_) num_rows_ += r.end - r.start;
}

Result<arrow::RecordBatch> StructuralBatchTask::run() {
  if (!pages_) return fail(TorvoError::internal("a batch task was run twice"));
  auto pages = std::move(pages_);
  return reader_->read(rows_, *pages);
}

StructuralTaskStream::StructuralTaskStream(std::shared_ptr<const StructuralReader> reader,
                                           EncodingsIoRef io, std::vector<RowRange> ranges,
                                           uint32_t batch_size,
                                           std::shared_ptr<PageStateSource> states)
    : reader_(std::move(reader)),
      loader_(std::move(io), reader_->columns(), std::move(states)),
      ranges_(std::move(ranges)),
      batch_size_(batch_size) {}

Result<std::optional<StructuralBatchTask>> StructuralTaskStream::next_task() {
  if (batch_size_ == 0) return std::optional<StructuralBatchTask>();
  std::vector<RowRange> take;
  uint64_t want = batch_size_;
  while (want > 0 && range_ < ranges_.size()) {
    const RowRange& r = ranges_[range_];
    const uint64_t start = r.start + position_;
    const uint64_t n = std::min(want, r.end > start ? r.end - start : 0);
    if (n > 0) take.push_back({start, start + n});
    want -= n;
    position_ += n;
    if (r.start + position_ >= r.end) {
      ++range_;
      position_ = 0;
    }
  }
  if (take.empty()) return std::optional<StructuralBatchTask>();
  for (const auto& t : take) {
    if (t.end > reader_->num_rows()) {
      return fail(TorvoError::invalid_input(
          fmt::format("rows up to {} asked of a file of {} rows", t.end, reader_->num_rows())));
    }
  }
  // The reads of a batch's pages are queued here, as its task is handed out, rather than for the
  // whole read up front: how many tasks the caller holds at once bounds how far reading runs
  // ahead of decoding (and the memory of loaded pages), and a read given up early has queued
  // nothing for the rows it never asked for. So no task of its own schedules the whole read
  // ahead and sends the batches over a queue: the caller pulling tasks is the scheduling. A
  // failure to hand out a task (the page states cannot be read, rows past the file) is this
  // call's error, in its place in the batch order. A read of no rows ends before anything is
  // read, its page states included.
  const auto& columns = *reader_->columns();
  std::vector<std::vector<size_t>> wanted(columns.size());
  size_t next_column = 0;
  for (const auto& f : reader_->schema()->fields()) {
    pages_of_field(f, take, columns, next_column, wanted);
  }
  std::vector<std::vector<std::pair<size_t, std::shared_ptr<PageFetch>>>> pages(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    // Each page once, however often the batch's ranges come back to it; ascending, so that the
    // page kept for the next batch is the last one.
    std::sort(wanted[c].begin(), wanted[c].end());
    wanted[c].erase(std::unique(wanted[c].begin(), wanted[c].end()), wanted[c].end());
    for (size_t p : wanted[c]) {
      TRY_ASSIGN(auto fetched, loader_.fetch(c, p));
      pages[c].emplace_back(p, std::move(fetched));
    }
  }
  return std::optional<StructuralBatchTask>(StructuralBatchTask(
      reader_, std::move(take),
      std::make_unique<FetchedPages>(loader_.io(), reader_->columns(), std::move(pages))));
}

Result<std::optional<arrow::RecordBatch>> StructuralBatchStream::next() {
  TRY_ASSIGN(auto task, tasks_.next_task());
  if (!task) return std::optional<arrow::RecordBatch>();
  TRY_ASSIGN(auto batch, task->run());
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

}  // namespace torvo::encoding
