/*
 * Turns Arrow arrays into the pages and columns of a 2.0 file through a tree of encoders, one per
 * field. Leaf encoders cache arrays and cut them into pages, while list, struct and blob encoders
 * keep their own part and pass the rest to a child. The strategy at the end builds the tree and
 * numbers a parent's column before those of its children, and finish returns columns in that same
 * order. Callers pass arrays to maybe_encode, which may return no pages yet, then call flush for
 * what is cached, and finish last. Leaf pages are encoded as CPU pool jobs that wait_all collects
 * in order.
 */
#include "torvo/encoding/v2/field_encoders.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "platform/arrow/bit_util.h"
#include "platform/base/decimal.h"

namespace torvo::encoding {

namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;

// Gives -1 for a field without an id. Text that does not begin with a number reads as 0, as strtol
// has it.
int32_t field_id(const arrow::Field& field) {
  auto it = field.metadata().find("torvo:field_id");
  if (it == field.metadata().end()) return -1;
  return static_cast<int32_t>(std::strtol(it->second.c_str(), nullptr, 10));
}

// Whether a value of this type fits in one column written by PrimitiveFieldEncoder. Lists, structs
// and dictionaries answer false because create_field_encoder handles them before asking; when they
// turn up as a dictionary's value type, the answer makes it refuse the column.
bool is_primitive(const DataType& t) {
  switch (t.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kStruct:
    case TypeId::kDictionary:
    case TypeId::kMap:
    case TypeId::kUnion:
    case TypeId::kRunEndEncoded:
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
      return false;
    case TypeId::kFixedSizeList: {
      // A 2.0 reader reads a fixed-size list as one column of its items only when the innermost
      // items are fixed-width values; lists of strings, lists or structs would be written and
      // then never read back.
      DataType item = t.value_type();
      while (item.id() == TypeId::kFixedSizeList) item = item.value_type();
      // A fixed-size list of fixed-size lists of floats unwraps to float and passes; one of
      // structs fails the first test and one of strings the second. The call goes one level deep,
      // since `item` is no longer a fixed-size list.
      return is_primitive(item) && !item.is_binary_like();
    }
    default:
      return t.is_supported();
  }
}

// The encoder of a field that fills one column: plain values, dictionaries, packed structs and the
// descriptions of blobs. Arrays gather in the accumulator until its byte budget is passed, and
// what it releases becomes page jobs.
class PrimitiveFieldEncoder final : public FieldEncoder {
 public:
  // A page limit of 0 is raised to 1 because split_into_pages divides by it.
  PrimitiveFieldEncoder(arrow::Field field, uint32_t column_index,
                        std::shared_ptr<const CoreArrayEncodingStrategy> strategy,
                        const EncoderOptions& options)
      : field_(std::move(field)),
        column_index_(column_index),
        accumulator_(options.column_cache_bytes, options.retain_input_arrays),
        strategy_(std::move(strategy)),
        max_page_bytes_(std::max<uint64_t>(options.max_page_bytes, 1)) {}

  Result<std::vector<PageJob>> maybe_encode(const ArrayRef& array, OutOfLineBuffers&) override {
    // An empty result means the array was cached, not that it had nothing to write; it comes out
    // with a later array or with flush.
    auto arrays = accumulator_.insert(array);
    if (!arrays) return std::vector<PageJob>{};
    return split_into_pages(*arrays);
  }
  Result<std::vector<PageJob>> flush(OutOfLineBuffers&) override {
    auto arrays = accumulator_.flush();
    if (!arrays) return std::vector<PageJob>{};
    return split_into_pages(*arrays);
  }
  // Returns one column with nothing in it, as the pages have already left as jobs. Cached arrays
  // are not written here, so flush must come first.
  Result<std::vector<EncodedColumn>> finish(OutOfLineBuffers&) override {
    return std::vector<EncodedColumn>(1);
  }
  uint32_t num_columns() const override { return 1; }

 private:
  // One job per page: the page's encoders are chosen here (an error of the choice is this
  // call's), the page is encoded on the CPU pool.
  Result<std::vector<PageJob>> split_into_pages(const std::vector<ArrayRef>& arrays) {
    std::vector<PageJob> pages;
    // The encoder is picked from the page's own arrays, so the slices of one array may be encoded
    // differently. It is picked before `page` is moved into the job.
    const auto add = [&](std::vector<ArrayRef> page) -> Result<void> {
      TRY_ASSIGN(auto encoder, strategy_->create_array_encoder(page, field_));
      pages.push_back(encode_page_job(std::move(encoder), std::move(page), column_index_));
      return {};
    };
    // Several cached arrays go out together as one page, whatever the page limit; just an array
    // that comes alone is cut up.
    if (arrays.size() > 1) {
      TRY(add(arrays));
      return pages;
    }
    // There is an array to read here because the accumulator hands out nullopt rather than an
    // empty vector.
    const ArrayRef& array = arrays[0];
    const auto rows = static_cast<uint64_t>(array->length());
    const auto bytes = static_cast<uint64_t>(array->buffer_memory_size());
    // Rounded up without a sum, which a page limit near 2^64 would wrap.
    const uint64_t parts =
        std::min(bytes / max_page_bytes_ + (bytes % max_page_bytes_ != 0), rows);
    // Zero parts, from an array without rows or without bytes, also ends here as a single page,
    // which keeps the division below from dividing by zero.
    if (parts <= 1) {
      TRY(add(arrays));
      return pages;
    }
    // Rounded up, so there are at most `parts` pages and the last may be short: 10 rows in 4 parts
    // go as 3, 3, 3 and 1. Rounding can also give fewer pages: 10 rows in 6 parts go as five pages
    // of 2.
    const uint64_t part_rows = (rows + parts - 1) / parts;
    for (uint64_t start = 0; start < rows; start += part_rows) {
      TRY(add({array->slice(static_cast<int64_t>(start),
                            static_cast<int64_t>(std::min(part_rows, rows - start)))}));
    }
    return pages;
  }

  arrow::Field field_;
  uint32_t column_index_;
  ArrayAccumulator accumulator_;
  std::shared_ptr<const CoreArrayEncodingStrategy> strategy_;
  uint64_t max_page_bytes_;
};

// Offsets and validity of one list array, kept until an offsets page is due.
// What an offsets page needs of one list array: its validity and offsets (no items), copied
// unless the caller's arrays are retained.
struct ListPiece {
  arrow::ArrayDataRef list;  // List or LargeList, without children
  // The items these lists cover, from `first` up to but not including `last`, counted in the
  // array's whole child. A slice can start above 0, so offsets mean nothing to a page until
  // `first` is taken off.
  uint64_t first = 0;
  uint64_t last = 0;

  int64_t length() const { return list->length; }
  // Where list `i` ends in the whole child. Entry i holds its start, hence the + 1, and the buffer
  // is kept unsliced, hence the array offset: for a slice at offset 2, list 0 ends at entry 3.
  uint64_t end_offset(int64_t i) const {
    const int64_t at = list->offset + i + 1;
    return list->type.id() == TypeId::kLargeList
               ? static_cast<uint64_t>(list->buffers[1]->data_as<int64_t>()[at])
               : static_cast<uint64_t>(list->buffers[1]->data_as<int32_t>()[at]);
  }
};

// Splits a list field into a column of list ends, written here, and the columns of its items,
// written by the child encoder. The two are cached against separate budgets, so their pages need
// not cover the same lists.
class ListFieldEncoder final : public FieldEncoder {
 public:
  // The ends get a fixed encoder of their own instead of one chosen by the strategy, and the items
  // encoder becomes this object's.
  ListFieldEncoder(uint32_t column_index, std::unique_ptr<FieldEncoder> items,
                   const EncoderOptions& options)
      : column_index_(column_index),
        cache_bytes_(options.column_cache_bytes),
        retain_input_arrays_(options.retain_input_arrays),
        offsets_encoder_(std::make_shared<BasicEncoder>(std::make_shared<ValueEncoder>())),
        items_encoder_(std::move(items)) {}

  Result<std::vector<PageJob>> maybe_encode(const ArrayRef& array,
                                            OutOfLineBuffers& external) override {
    const bool large = array->type_id() == TypeId::kLargeList;
    ListPiece piece;
    ArrayRef items;
    if (large) {
      const auto& l = array->as<arrow::LargeListArray>();
      piece.first = static_cast<uint64_t>(l.value_offset(0));
      piece.last = static_cast<uint64_t>(l.value_offset(l.length()));
      // Passes on just the items these lists cover. A slice with offsets 10, 13, 15 sends 5 items,
      // the same `last - first` that offsets_page adds up; sending the whole child would put every
      // later end out of step.
      items = l.values()->slice(static_cast<int64_t>(piece.first),
                                static_cast<int64_t>(piece.last - piece.first));
    } else {
      const auto& l = array->as<arrow::ListArray>();
      piece.first = static_cast<uint64_t>(l.value_offset(0));
      piece.last = static_cast<uint64_t>(l.value_offset(l.length()));
      items = l.values()->slice(static_cast<int64_t>(piece.first),
                                static_cast<int64_t>(piece.last - piece.first));
    }
    // Offsets (length + 1 entries of the offset width) and the validity bitmap, counted for these
    // lists alone rather than for the buffers they view: slices of one large array would
    // otherwise each weigh the whole array and make pages of a few lists.
    const uint64_t bytes = static_cast<uint64_t>(array->length() + 1) * (large ? 8 : 4) +
                           (array->null_bitmap_data() ? (array->length() + 7) / 8 : 0);
    // Added before the tests below, so this array has a say in whether the page is due. For 1000
    // 32-bit lists with a validity bitmap it adds 1001 * 4 + 125 = 4129 bytes.
    pending_bytes_ += bytes;
    // A copy of the array's description, so that dropping the children leaves the caller's array
    // alone and keeps items out of both the deep copy and the cache.
    auto shell = std::make_shared<arrow::ArrayData>(*array->data());
    shell->children.clear();
    // The copy is needed when the piece waits for a later call, by which time the caller may have
    // reused its buffers. Once the budget is passed the piece is used up by offsets_page in this
    // same call, so views are enough.
    piece.list = !retain_input_arrays_ && pending_bytes_ <= cache_bytes_ ? deep_copy(*shell)
                                                                         : std::move(shell);
    pending_.push_back(std::move(piece));
    std::vector<PageJob> out;
    if (pending_bytes_ > cache_bytes_) {
      TRY_ASSIGN(auto page, offsets_page());
      if (page) out.push_back(std::move(*page));
    }
    TRY_ASSIGN(auto item_pages, items_encoder_->maybe_encode(items, external));
    // If the items encoder merely cached the items while an offsets page went out, it is flushed,
    // so that the items of lists already written do not stay behind in the cache.
    if (!out.empty() && item_pages.empty()) {
      TRY_ASSIGN(item_pages, items_encoder_->flush(external));
    }
    for (auto& p : item_pages) out.push_back(std::move(p));
    return out;
  }

  // The offsets page goes before the item pages, as in maybe_encode. With no lists pending there
  // is no offsets page, but the items are flushed all the same.
  Result<std::vector<PageJob>> flush(OutOfLineBuffers& external) override {
    std::vector<PageJob> out;
    TRY_ASSIGN(auto page, offsets_page());
    if (page) out.push_back(std::move(*page));
    TRY_ASSIGN(auto item_pages, items_encoder_->flush(external));
    for (auto& p : item_pages) out.push_back(std::move(p));
    return out;
  }

  Result<std::vector<EncodedColumn>> finish(OutOfLineBuffers& external) override {
    // The list's own column comes first, then those of its items, matching the order in which
    // create_field_encoder took their indexes.
    std::vector<EncodedColumn> out(1);
    TRY_ASSIGN(auto items, items_encoder_->finish(external));
    for (auto& c : items) out.push_back(std::move(c));
    return out;
  }
  uint32_t num_columns() const override { return items_encoder_->num_columns() + 1; }

 private:
  // Ends of the lists measured from the page's first item; null lists lifted by num_items + 1.
  // Built in the caller's call rather than on a task: it is one pass over offsets already in
  // memory, and the page it gives is the same either way.
  Result<std::optional<EncodedPage>> offsets_page() {
    // Pending lists and their byte count are reset before anything can fail, so an encoding error
    // does not leave these lists behind for the next page.
    std::vector<ListPiece> pieces = std::move(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    uint64_t rows = 0;
    uint64_t num_items = 0;
    for (const auto& p : pieces) {
      rows += static_cast<uint64_t>(p.length());
      // Items that lie under null lists count as well, since they were sent to the items encoder
      // along with the others.
      num_items += p.last - p.first;
    }
    // Arrays without lists make no page: a page of no rows holds nothing a reader would keep.
    if (rows == 0) return std::optional<EncodedPage>{};
    // Valid ends run from 0 to num_items, so lifting by one more puts the null ones in a range
    // that does not overlap: a value above num_items marks a null list.
    const uint64_t adjustment = num_items + 1;
    std::vector<uint64_t> values;
    values.reserve(rows);
    uint64_t base = 0;
    bool any_null = false;
    for (const auto& p : pieces) {
      for (int64_t i = 0; i < p.length(); ++i) {
        // Offsets 10, 13, 15 followed by an array with offsets 0, 2 whose list is null hold 7
        // items, so the adjustment is 8. The ends are 3, 5 and 2 + 5 = 7, and the null one is
        // stored as 15.
        const uint64_t end = p.end_offset(i) - p.first + base;
        const bool valid = p.list->is_valid(i);
        any_null |= !valid;
        values.push_back(valid ? end : end + adjustment);
      }
      // Moves on by the array's whole item range, so that the next array's ends carry on from this
      // one's last item.
      base += p.last - p.first;
    }
    (void)any_null;
    uint32_t counter = 0;
    // Ends are stored in 64 bits for both kinds of list: a page can join many arrays, and lifted
    // ends reach about twice the item count.
    TRY_ASSIGN(auto encoded, offsets_encoder_->encode(
                                 fixed_width_block(arrow::Buffer::from_vector(values), 64, rows),
                                 DataType::uint64(), &counter));
    EncodedPage page;
    page.data = page_buffers(encoded.data);
    // The adjustment and item count travel with the page, as the stored ends alone do not tell
    // which lists are null.
    page.description = ArrayEncoding::make(ListEncoding{encoded.encoding, adjustment, num_items});
    page.num_rows = rows;
    page.column_idx = column_index_;
    return std::optional<EncodedPage>(std::move(page));
  }

  uint32_t column_index_;
  uint64_t cache_bytes_;
  bool retain_input_arrays_;
  ArrayEncoderRef offsets_encoder_;
  std::unique_ptr<FieldEncoder> items_encoder_;
  std::vector<ListPiece> pending_;
  uint64_t pending_bytes_ = 0;
};

}  // namespace

// Null structs are refused either way; `packed` picks the message, and `name` appears just in the
// unpacked one. Nulls inside the child fields are not looked at.
Result<void> check_struct_rows_2_0(std::string_view name, const arrow::Array& array, bool packed) {
  if (packed && array.null_count() > 0) {
    // As the packed struct's page encoder refuses them, which may be only at finish.
    return std::unexpected(TorvoError::invalid_input(
        "a packed struct column cannot hold null structs in 2.0 data files"));
  }
  // The header column has no validity: null structs would read back as present ones.
  if (array.null_count() > 0) {
    return std::unexpected(TorvoError::invalid_input(
        fmt::format("struct field {} holds {} null structs, which 2.0 data files cannot store",
                    name, array.null_count())));
  }
  return {};
}

namespace {

// The header column holds no data, only the struct's row count in one final page.
class StructFieldEncoder final : public FieldEncoder {
 public:
  StructFieldEncoder(std::string name, uint32_t column_index,
                     std::vector<std::unique_ptr<FieldEncoder>> children)
      : name_(std::move(name)), column_index_(column_index), children_(std::move(children)) {}

  Result<std::vector<PageJob>> maybe_encode(const ArrayRef& array,
                                            OutOfLineBuffers& external) override {
    // Checked before the rows are counted or any child sees them, so a refused array leaves the
    // whole encoder as it was.
    TRY(check_struct_rows_2_0(name_, *array, /*packed=*/false));
    num_rows_passed_ += static_cast<uint64_t>(array->length());
    const auto& s = array->as<arrow::StructArray>();
    std::vector<PageJob> out;
    // Children and array fields are paired by position, not by name, and the loop ends with the
    // shorter of the two.
    for (size_t i = 0; i < children_.size() && i < static_cast<size_t>(s.num_fields()); ++i) {
      // Each child decides by its own cache when a page is due, so pages of sibling columns can
      // break at different rows.
      TRY_ASSIGN(auto pages, children_[i]->maybe_encode(s.field(static_cast<int>(i)), external));
      for (auto& p : pages) out.push_back(std::move(p));
    }
    return out;
  }

  // The struct itself adds no page here: its row count is not final until finish.
  Result<std::vector<PageJob>> flush(OutOfLineBuffers& external) override {
    std::vector<PageJob> out;
    for (auto& c : children_) {
      TRY_ASSIGN(auto pages, c->flush(external));
      for (auto& p : pages) out.push_back(std::move(p));
    }
    return out;
  }

  Result<std::vector<EncodedColumn>> finish(OutOfLineBuffers& external) override {
    std::vector<EncodedColumn> out(1);
    EncodedPage header;
    header.description = ArrayEncoding::make(StructEncoding{});
    header.num_rows = num_rows_passed_;
    header.column_idx = column_index_;
    // Added even when no rows were passed; the page then says 0 rows.
    out[0].final_pages.push_back(std::move(header));
    // Children follow the header depth first, each with all its own columns, which is the order
    // their indexes were taken in.
    for (auto& c : children_) {
      TRY_ASSIGN(auto cols, c->finish(external));
      for (auto& col : cols) out.push_back(std::move(col));
    }
    return out;
  }

  uint32_t num_columns() const override {
    uint32_t n = 1;
    for (const auto& c : children_) n += c->num_columns();
    return n;
  }

 private:
  std::string name_;
  uint32_t column_index_;
  std::vector<std::unique_ptr<FieldEncoder>> children_;
  uint64_t num_rows_passed_ = 0;
};

// Blob values (LargeBinary) outside the pages: the column holds one packed (position, size)
// per row, (1, 0) for a null and (0, 0) for an empty value. The values are views of the
// caller's batch, written by the writer before the batch's pages.
class BlobFieldEncoder final : public FieldEncoder {
 public:
  explicit BlobFieldEncoder(std::unique_ptr<FieldEncoder> descriptions)
      : descriptions_(std::move(descriptions)) {}

  // Made once and shared by all blob columns. Neither child is nullable because nulls are told by
  // the pair (1, 0) and not by a validity bitmap.
  static const arrow::Field& description_field() {
    static const arrow::Field field(
        "description",
        DataType::struct_({arrow::Field("position", DataType::uint64(), false),
                           arrow::Field("size", DataType::uint64(), false)}),
        false, {{"torvo-encoding:packed", "true"}});
    return field;
  }

  Result<std::vector<PageJob>> maybe_encode(const ArrayRef& array,
                                            OutOfLineBuffers& external) override {
    const auto* values = array->try_as<arrow::LargeBinaryArray>();
    if (values == nullptr) {
      return std::unexpected(TorvoError::invalid_input(
          fmt::format("Expected large_binary and received {}", array->type().to_string())));
    }
    const auto n = static_cast<size_t>(array->length());
    // Both start out as zeros, so an empty value needs no branch below to become (0, 0).
    std::vector<uint64_t> positions(n), sizes(n);
    const auto& data = values->value_data_buffer();
    for (size_t j = 0; j < n; ++j) {
      const auto i = static_cast<int64_t>(j);
      if (values->is_null(i)) {
        // The size stays 0, and position 1 is what sets a null apart from an empty value.
        positions[j] = 1;
      } else if (const int64_t len = values->value_length(i); len > 0) {
        // The slice is handed over for writing outside the pages, and the position it will get is
        // known at once, so the row can be described before any byte is written.
        positions[j] = external.add(data->slice(values->value_offset(i), len));
        sizes[j] = static_cast<uint64_t>(len);
      }
    }
    auto described = arrow::StructArray::make(
        description_field().type().fields(),
        {arrow::UInt64Array::from_values(positions), arrow::UInt64Array::from_values(sizes)});
    if (!described) return std::unexpected(TorvoError::internal(described.error().to_string()));
    // From here on the descriptions are ordinary rows: they are cached and paged like any other
    // column, while the values themselves do not wait in that cache.
    return descriptions_->maybe_encode(*described, external);
  }

  Result<std::vector<PageJob>> flush(OutOfLineBuffers& external) override {
    return descriptions_->flush(external);
  }

  Result<std::vector<EncodedColumn>> finish(OutOfLineBuffers& external) override {
    TRY_ASSIGN(auto columns, descriptions_->finish(external));
    if (columns.size() != 1) {
      return std::unexpected(TorvoError::internal("a blob's descriptions make one column"));
    }
    auto wrapped = std::make_shared<encodings::ColumnEncoding>();
    // The description column's own encoding is nested inside a blob encoding, which marks the
    // column's rows as pointing at values elsewhere. Where the column has none, a plain `values`
    // encoding takes its place, so the inner part is always set.
    if (columns[0].encoding) {
      *wrapped->mutable_blob()->mutable_inner() = *columns[0].encoding;
    } else {
      wrapped->mutable_blob()->mutable_inner()->mutable_values();
    }
    columns[0].encoding = std::move(wrapped);
    return columns;
  }

  uint32_t num_columns() const override { return 1; }

 private:
  std::unique_ptr<FieldEncoder> descriptions_;
};

}  // namespace

// The key "packed" decides alone when it is there: "false" turns packing off even beside the
// longer key. The longer key counts by its presence, whatever its value.
bool is_packed_2_0_struct(const arrow::Metadata& metadata) {
  if (auto it = metadata.find("packed"); it != metadata.end()) return it->second == "true";
  return metadata.contains("torvo-encoding:packed");
}

uint64_t max_page_bytes_from(const char* text) {
  // 32 MiB, used when there is no text or when the text does not parse as an unsigned decimal.
  constexpr uint64_t kDefault = 33554432;
  if (text == nullptr) return kDefault;
  return base::parse_unsigned_decimal(text).value_or(kDefault);
}

uint64_t max_page_bytes_from_env() {
  return max_page_bytes_from(std::getenv("TORVO_FILE_WRITER_MAX_PAGE_BYTES"));
}

// Copies whole buffers rather than the part in view, so the array's offset and length still fit
// the copy; a small slice of a large array costs as much as the array. Absent buffers, such as a
// missing validity bitmap, stay absent. Children and dictionary are copied the same way, so the
// result shares no buffer with the input.
arrow::ArrayDataRef deep_copy(const arrow::ArrayData& data) {
  auto out = std::make_shared<arrow::ArrayData>(data);
  for (auto& b : out->buffers) {
    if (b) b = arrow::Buffer::copy(b->data(), b->size());
  }
  for (auto& c : out->children) c = deep_copy(*c);
  if (out->dictionary) out->dictionary = deep_copy(*out->dictionary);
  return out;
}

uint64_t OutOfLineBuffers::add(arrow::BufferRef buffer) {
  const uint64_t at = position_;
  const auto len = static_cast<uint64_t>(buffer->size());
  // Pads up to the next aligned position: with an alignment of 64, 100 bytes move it by 128. The
  // outer remainder makes the padding of an exact multiple 0 instead of a full 64. Positions
  // already given out hold just as long as the buffers are written in this order with the same
  // padding.
  position_ += len + (alignment_ - len % alignment_) % alignment_;
  buffers_.push_back(std::move(buffer));
  return at;
}

// Hands back everything cached, this array included, once the total goes above the budget; exactly
// at the budget it still waits. With a budget of 100, an array of 60 is kept and one of 50 then
// releases both.
std::optional<std::vector<ArrayRef>> ArrayAccumulator::insert(ArrayRef array) {
  bytes_ += static_cast<uint64_t>(array->memory_size());
  if (bytes_ > cache_bytes_) {
    // No copy is made of the array that tips the budget, as it goes straight back to the caller.
    arrays_.push_back(std::move(array));
    return flush();
  }
  // A cached array outlives this call, so its buffers are copied unless the caller has agreed to
  // keep them unchanged.
  if (!retain_input_arrays_) array = arrow::make_array(deep_copy(*array->data()));
  arrays_.push_back(std::move(array));
  return std::nullopt;
}

// Gives nullopt rather than an empty vector, which callers count on when they read the first
// array. The byte count restarts with the cache.
std::optional<std::vector<ArrayRef>> ArrayAccumulator::flush() {
  if (arrays_.empty()) return std::nullopt;
  std::vector<ArrayRef> out = std::move(arrays_);
  arrays_.clear();
  bytes_ = 0;
  return out;
}

// Pages come back in the order of the jobs, whichever finishes first. On failure the error is that
// of the earliest failing job in that order, and the pages already gathered are dropped.
Result<std::vector<EncodedPage>> wait_all(std::vector<PageJob> jobs) {
  std::vector<EncodedPage> pages;
  pages.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Pages no pool thread has taken up yet are encoded here, this one first; while a pool
    // thread works on this one, the waiter takes on later ones.
    jobs[i].run_if_not_started();
    for (size_t j = i + 1; j < jobs.size() && !jobs[i].ready(); ++j) jobs[j].run_if_not_started();
    auto page = std::move(jobs[i]).wait();
    if (!page) {
      // The later pages are still finished here, so no job of this call outlives it: one left
      // on a pool thread could still be encoding while the process exits.
      for (size_t j = i + 1; j < jobs.size(); ++j) (void)std::move(jobs[j]).wait();
      return std::unexpected(std::move(page).error());
    }
    pages.push_back(std::move(*page));
  }
  return pages;
}

namespace {

// Joins the arrays into one block and encodes it as one page. There must be at least one array, as
// the first one's type stands for all of them.
Result<EncodedPage> encode_page_with(const ArrayEncoder& encoder,
                                     const std::vector<ArrayRef>& arrays, uint32_t column_idx) {
  uint64_t n = 0;
  for (const auto& a : arrays) n += static_cast<uint64_t>(a->length());
  TRY_ASSIGN(auto block, from_arrow_arrays(arrays, n, BlockRules::kPage2_0));
  uint32_t counter = 0;
  TRY_ASSIGN(auto encoded, encoder.encode(std::move(block), arrays[0]->type(), &counter));
  return EncodedPage{.data = page_buffers(encoded.data),
                     .description = encoded.encoding,
                     .num_rows = n,
                     .column_idx = column_idx};
}

}  // namespace

// The job owns its encoder and its array references, so it can run after the caller has returned
// and dropped its own.
PageJob encode_page_job(ArrayEncoderRef encoder, std::vector<ArrayRef> arrays,
                        uint32_t column_idx) {
  return PageJob::on_cpu_pool(
      [encoder = std::move(encoder), arrays = std::move(arrays),
       column_idx]() -> Result<EncodedPage> {
        // An exception is turned into an error result, so whoever waits for the page meets a
        // single kind of failure.
        try {
          return encode_page_with(*encoder, arrays, column_idx);
        } catch (const std::exception& e) {
          return fail(TorvoError::internal(std::string("Encoding task failed with error: ") +
                                           e.what()));
        }
      });
}

// Encodes in the calling thread, with no job. Unlike encode_page_job, it also chooses the encoder
// and lets exceptions through.
Result<EncodedPage> encode_page(const CoreArrayEncodingStrategy& strategy,
                                const std::vector<ArrayRef>& arrays, const arrow::Field& field,
                                uint32_t column_idx) {
  TRY_ASSIGN(auto encoder, strategy.create_array_encoder(arrays, field));
  return encode_page_with(*encoder, arrays, column_idx);
}

std::string CoreFieldEncodingStrategy::debug_text() const {
  return fmt::format("CoreFieldEncodingStrategy {{ array_encoding_strategy: {}, version: {} }}",
                     array_encoding_strategy_->debug_text(),
                     variant_name(array_encoding_strategy_->version()));
}

// Takes a field's column index before going into its children, so indexes run depth first.
// Counting up from 0, a struct of an int and a list of ints gets 0 for the struct, 1 for the int,
// 2 for the list and 3 for its items. The finish methods return columns in this order, so a change
// here has to be matched there.
Result<std::unique_ptr<FieldEncoder>> CoreFieldEncodingStrategy::create_field_encoder(
    const arrow::Field& field, ColumnIndexCounter& column_index,
    const EncoderOptions& options) const {
  const DataType& type = field.type();
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList: {
      const uint32_t index = column_index.take(field_id(field));
      TRY_ASSIGN(auto items, create_field_encoder(type.value_field(), column_index, options));
      return std::make_unique<ListFieldEncoder>(index, std::move(items), options);
    }
    case TypeId::kStruct: {
      if (is_packed_2_0_struct(field.metadata())) {
        // Refused here rather than when its first page is made, which may be at finish.
        for (const auto& child : type.fields()) {
          const TypeId id = child.type().id();
          if (child.type().is_binary_like() || id == TypeId::kList || id == TypeId::kLargeList ||
              id == TypeId::kMap || id == TypeId::kStruct) {
            return std::unexpected(TorvoError::invalid_input(
                "Packed struct encoder currently only implemented for fixed-width data blocks"));
          }
        }
        // A packed struct is a single column: its children take no index and get no encoder of
        // their own.
        const uint32_t index = column_index.take(field_id(field));
        return std::make_unique<PrimitiveFieldEncoder>(field, index, array_encoding_strategy_,
                                                       options);
      }
      const uint32_t index = column_index.take(field_id(field));
      std::vector<std::unique_ptr<FieldEncoder>> children;
      for (const auto& child : type.fields()) {
        TRY_ASSIGN(auto enc, create_field_encoder(child, column_index, options));
        children.push_back(std::move(enc));
      }
      return std::make_unique<StructFieldEncoder>(field.name(), index, std::move(children));
    }
    case TypeId::kDictionary:
      // A dictionary whose values fit in one column leaves the switch and gets the same encoder as
      // a plain field.
      if (!is_primitive(type.dictionary_value_type())) {
        return std::unexpected(TorvoError::not_supported(
            fmt::format("cannot encode a dictionary column whose value type is a logical type ({})",
                        type.dictionary_value_type().to_string())));
      }
      break;
    default:
      if (!is_primitive(type)) {
        return std::unexpected(TorvoError::not_supported(fmt::format(
            "field {} of type {} cannot be written in 2.0 files", field.name(), type.to_string())));
      }
      // The mark counts by its presence, whatever its value. The type is not compared with
      // LargeBinary here; BlobFieldEncoder refuses other arrays when they arrive.
      if (field.metadata().contains("torvo-encoding:blob")) {
        // A blob takes one index, which goes to the encoder of its descriptions, since the values
        // outside the pages form no column.
        const uint32_t index = column_index.take(field_id(field));
        auto descriptions = std::make_unique<PrimitiveFieldEncoder>(
            BlobFieldEncoder::description_field(), index, array_encoding_strategy_, options);
        return std::make_unique<BlobFieldEncoder>(std::move(descriptions));
      }
  }
  const uint32_t index = column_index.take(field_id(field));
  return std::make_unique<PrimitiveFieldEncoder>(field, index, array_encoding_strategy_, options);
}

}  // namespace torvo::encoding
