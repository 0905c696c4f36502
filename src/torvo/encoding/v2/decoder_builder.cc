// Building the scheduler tree of a read from the schema and the columns' page records.
#include <deque>

#include "torvo/encoding/proto/debug_text.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/v2/decoder_internal.h"
#include "torvo/encoding/v2/page_data.h"

namespace torvo::encoding {

namespace {

TorvoError struct_pages_error(uint64_t pages) {
  return TorvoError::invalid_input(fmt::format(
      "Due to schema we expected a struct column but we received a column with {} pages and "
      "right now we only support struct columns with 1 page",
      pages));
}


using arrow::DataType;
using arrow::TypeId;
using detail::ListPage;
using detail::PrimitivePage;

constexpr uint32_t kRootColumnIndex = UINT32_MAX;
constexpr uint64_t kMaxRootPageRows = UINT32_MAX;

// The walk over a read's columns: fields take columns in order, and struct children and list
// items jump to the column their entry of the indices names.
class ColumnInfoCursor {
 public:
  ColumnInfoCursor(std::vector<const ColumnInfo*> columns,
                   std::optional<std::vector<uint32_t>> indices)
      : columns_(std::move(columns)), indices_(std::move(indices)) {
    if (indices_ && !indices_->empty()) position_ = (*indices_)[0];
  }

  Result<const ColumnInfo*> next_column() {
    TRY_ASSIGN(auto column, peek_column());
    ++position_;
    return column;
  }
  Result<const ColumnInfo*> peek_column() const {
    if (position_ >= columns_.size()) {
      return std::unexpected(TorvoError::invalid_input(
          "there were more fields in the schema than provided column indices / infos"));
    }
    return columns_[position_];
  }
  void move_to_next_index() {
    if (!indices_) return;
    ++index_position_;
    position_ = index_position_ < indices_->size() ? (*indices_)[index_position_] : columns_.size();
  }
  // The column's number in the file, for debug texts.
  uint32_t index_of(const ColumnInfo* column) const {
    if (column->index) return *column->index;
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i] == column) return i == 0 ? kRootColumnIndex : static_cast<uint32_t>(i - 1);
    }
    return kRootColumnIndex;
  }

 private:
  std::vector<const ColumnInfo*> columns_;
  std::optional<std::vector<uint32_t>> indices_;
  size_t position_ = 0;
  size_t index_position_ = 0;
};

bool is_primitive_leaf(DataType type) {
  while (type.id() == TypeId::kFixedSizeList) type = type.value_type();
  return type.is_null() || type.id() == TypeId::kBoolean || type.is_numeric() ||
         type.is_temporal() || type.is_decimal() || type.id() == TypeId::kFixedSizeBinary;
}

class SchedulerBuilder {
 public:
  SchedulerBuilder(ColumnInfoCursor cursor, bool should_validate)
      : cursor_(std::move(cursor)), should_validate_(should_validate) {}

  Result<FieldSchedulerRef> field(const arrow::Field& field) {
    const DataType& type = field.type();
    const std::string& name = field.name();
    if (is_primitive_leaf(type)) {
      TRY_ASSIGN(auto column, cursor_.next_column());
      return primitive(name, type, *column);
    }
    switch (type.id()) {
      case TypeId::kBinary:
      case TypeId::kLargeBinary:
      case TypeId::kUtf8:
      case TypeId::kLargeUtf8: {
        TRY_ASSIGN(auto next, cursor_.next_column());
        TRY_ASSIGN(auto blob, blob_inner_column(next));
        if (blob != nullptr) {
          // The values of a blob column are read back as large binary, the one type the writer
          // takes them as: another type would not be the type the read asked for.
          if (type.id() != TypeId::kLargeBinary) {
            return std::unexpected(TorvoError::not_supported(fmt::format(
                "the blob column at index {} can only be read as large binary values, not as {}",
                cursor_.index_of(next), type.to_string())));
          }
          static const arrow::Field description(
              "description",
              DataType::struct_({arrow::Field("position", DataType::uint64(), false),
                                 arrow::Field("size", DataType::uint64(), false)}),
              false, arrow::Metadata{{"torvo-encoding:blob", "true"}});
          TRY_ASSIGN(auto descriptions, primitive(description.name(), description.type(), *blob));
          return detail::make_blob_scheduler(std::move(descriptions), cursor_.index_of(next));
        }
        TRY_ASSIGN(auto column, whole(next));
        if (column->pages.empty() || column->pages[0].encoding == nullptr ||
            column->pages[0].encoding->as<ListEncoding>() == nullptr) {
          return primitive(name, type, *column);
        }
        // Offsets and bytes in two columns, the bytes right after the offsets.
        const bool large = is_large_binary(type.id());
        const arrow::Field item("item", DataType::uint8(), false);
        const DataType list_type = large ? DataType::large_list(item) : DataType::list(item);
        TRY_ASSIGN(auto varbin, list(name, list_type, *column));
        return detail::make_binary_scheduler(std::move(varbin), type);
      }
      case TypeId::kList:
      case TypeId::kLargeList: {
        TRY_ASSIGN(auto next, cursor_.next_column());
        TRY_ASSIGN(auto column, whole(next));
        cursor_.move_to_next_index();
        return list(name, type, *column);
      }
      case TypeId::kStruct: {
        TRY_ASSIGN(auto next, cursor_.next_column());
        // A blob column read as its descriptions.
        TRY_ASSIGN(auto blob, blob_inner_column(next));
        if (blob != nullptr) return primitive(name, type, *blob);
        TRY_ASSIGN(bool packed, has_packed_struct_pages(*next));
        if (packed) return primitive(name, type, *next);
        TRY_ASSIGN(auto column, whole(next));
        TRY(check_struct_header(name, *column));
        uint64_t rows = 0;
        for (const auto& p : column->pages) rows += p.num_rows;
        std::vector<FieldSchedulerRef> children;
        for (const auto& child : type.fields()) {
          cursor_.move_to_next_index();
          TRY_ASSIGN(auto c, this->field(child));
          if (!children.empty() && c->num_rows() != children[0]->num_rows()) {
            return std::unexpected(corrupt_page("struct children hold different row counts"));
          }
          children.push_back(std::move(c));
        }
        return detail::make_struct_scheduler(type, std::move(children), rows);
      }
      case TypeId::kDictionary: {
        const DataType& value = type.dictionary_value_type();
        if (!is_primitive_leaf(value) && !value.is_binary_like()) {
          return std::unexpected(TorvoError::not_supported(
              "No way to decode into a dictionary field of type " + value.to_string()));
        }
        TRY_ASSIGN(auto column, cursor_.next_column());
        return primitive(name, type, *column);
      }
      default:
        return std::unexpected(TorvoError::not_supported(
            fmt::format("fields of type {} cannot be read from 2.0 files", type.to_string())));
    }
  }

 private:
  // The column's encoding; a column that has none is refused.
  Result<const encodings::ColumnEncoding*> column_encoding(const ColumnInfo& column) const {
    const encodings::ColumnEncoding* encoding = column.encoding.get();
    if (encoding == nullptr ||
        encoding->column_encoding_case() == encodings::ColumnEncoding::COLUMN_ENCODING_NOT_SET) {
      return std::unexpected(TorvoError::invalid_input(fmt::format(
          "the column at index {} was missing a ColumnEncoding", cursor_.index_of(&column))));
    }
    return encoding;
  }

  // Every column read by its pages alone must say so (Values); the others need a decoder of
  // their own, and a column that says nothing is refused rather than guessed at.
  Result<void> check_values_encoding(const ColumnInfo& column, std::string_view field) const {
    TRY_ASSIGN(const encodings::ColumnEncoding* encoding, column_encoding(column));
    if (!encoding->has_values()) {
      return std::unexpected(TorvoError::invalid_input(fmt::format(
          "the column at index {} mapping to the input field {} has column encoding {} and no "
          "decoder is registered to handle it",
          cursor_.index_of(&column), field, member_debug_text(*encoding))));
    }
    return {};
  }

  // The column of a blob field as the column of its descriptions (its Blob's inner encoding);
  // null for a column of any other encoding.
  Result<const ColumnInfo*> blob_inner_column(const ColumnInfo* column) {
    TRY_ASSIGN(const encodings::ColumnEncoding* encoding, column_encoding(*column));
    if (!encoding->has_blob()) return nullptr;
    if (!encoding->blob().has_inner()) {
      return std::unexpected(corrupt_page(
          fmt::format("the blob column at index {} has no encoding for its descriptions",
                      cursor_.index_of(column))));
    }
    ColumnInfo& inner = described_.emplace_back(*column);
    inner.index = cursor_.index_of(column);
    inner.encoding = std::shared_ptr<const encodings::ColumnEncoding>(column->encoding,
                                                                      &encoding->blob().inner());
    return &inner;
  }

  // Whether the struct's column is one packed column (its first page says so).
  static Result<bool> has_packed_struct_pages(const ColumnInfo& column) {
    // No pages: not packed, and refused as a struct header column.
    if (column.num_pages() == 0) return false;
    const ArrayEncoding* first = nullptr;
    std::shared_ptr<const PageInfo> described;
    if (column.source) {
      TRY_ASSIGN(described, column.source->page(0));
      first = described->encoding.get();
    } else {
      first = column.pages[0].encoding.get();
    }
    return first != nullptr && first->as<PackedStructEncoding>() != nullptr;
  }

  // Pages of a column that describes them on demand, all described now: the list, binary and
  // struct schedulers look at every page as they are built.
  Result<const ColumnInfo*> whole(const ColumnInfo* column) {
    if (!column->source) return column;
    ColumnInfo& out = described_.emplace_back();
    out.index = column->index ? column->index : std::optional(cursor_.index_of(column));
    out.encoding = column->encoding;
    const size_t num_pages = column->source->num_pages();
    out.pages.reserve(num_pages);
    for (size_t i = 0; i < num_pages; ++i) {
      TRY_ASSIGN(auto page, column->source->page(i));
      out.pages.push_back(*page);
    }
    return &out;
  }

  Result<FieldSchedulerRef> primitive(std::string_view name, const DataType& type,
                                      const ColumnInfo& column) {
    TRY(check_values_encoding(column, name));
    std::vector<PrimitivePage> pages;
    if (column.source) {
      // Each page's scheduler is made when a read first reaches the page.
      // Filled in place: a column may have thousands of pages.
      const std::span<const uint64_t> rows = column.source->rows();
      pages.resize(rows.size());
      size_t kept = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        pages[kept].rows = rows[i];
        pages[kept].page_index = static_cast<uint32_t>(i);
        kept += rows[i] > 0;
      }
      pages.resize(kept);
      return detail::make_primitive_scheduler(type, std::move(pages), should_validate_,
                                              cursor_.index_of(&column), column.source);
    }
    // Every page here holds a 2.0 description: a page stored in a later layout is refused by the
    // file's column records, whose page messages must be of the 2.0 type in a 2.0 file.
    for (size_t i = 0; i < column.pages.size(); ++i) {
      const auto& p = column.pages[i];
      if (p.num_rows == 0) continue;
      if (p.encoding == nullptr) return std::unexpected(corrupt_page("page without encoding"));
      TRY_ASSIGN(auto scheduler, page_scheduler_for(*p.encoding, p.buffers, type));
      pages.push_back({std::move(scheduler), p.num_rows, static_cast<uint32_t>(i)});
    }
    return detail::make_primitive_scheduler(type, std::move(pages), should_validate_,
                                            cursor_.index_of(&column));
  }

  Result<FieldSchedulerRef> list(std::string_view name, const DataType& type,
                                 const ColumnInfo& offsets_column) {
    TRY(check_values_encoding(offsets_column, name));
    if (type.fields().empty()) {
      return std::unexpected(corrupt_page("a list field without its item field"));
    }
    TRY_ASSIGN(auto items, field(type.value_field()));
    std::vector<ListPage> pages;
    std::vector<PrimitivePage> offset_pages;
    uint64_t items_start = 0;
    for (size_t i = 0; i < offsets_column.pages.size(); ++i) {
      const auto& p = offsets_column.pages[i];
      if (p.num_rows == 0) continue;
      const auto* list = p.encoding ? p.encoding->as<ListEncoding>() : nullptr;
      if (list == nullptr || list->offsets == nullptr) {
        return std::unexpected(corrupt_page("Expected a list column"));
      }
      if (list->num_items > UINT64_MAX / 2 - items_start) {
        return std::unexpected(corrupt_page("list pages reference more items than can exist"));
      }
      TRY_ASSIGN(auto offsets, page_scheduler_for(*list->offsets, p.buffers, DataType::uint64()));
      offset_pages.push_back({offsets, p.num_rows, static_cast<uint32_t>(i)});
      pages.push_back({std::move(offsets), p.num_rows, list->null_offset_adjustment,
                       list->num_items, items_start});
      items_start += list->num_items;
    }
    if (items->num_rows() < items_start) {
      return std::unexpected(corrupt_page("list pages reference more items than were written"));
    }
    const auto offsets =
        detail::make_primitive_scheduler(DataType::uint64(), std::move(offset_pages),
                                         should_validate_, cursor_.index_of(&offsets_column));
    return detail::make_list_scheduler(type, std::move(pages), std::move(items), offsets);
  }

  Result<void> check_struct_header(std::string_view name, const ColumnInfo& column) const {
    TRY(check_values_encoding(column, name));
    if (column.pages.size() != 1) return std::unexpected(struct_pages_error(column.pages.size()));
    const auto& encoding = column.pages[0].encoding;
    if (encoding == nullptr) {
      return std::unexpected(corrupt_page("a struct header page without encoding"));
    }
    if (encoding->as<StructEncoding>() == nullptr) {
      return std::unexpected(TorvoError::invalid_input(
          "Expected a struct encoding because we have a struct field in the schema but got the "
          "encoding " +
          encoding->to_string()));
    }
    return {};
  }

  ColumnInfoCursor cursor_;
  bool should_validate_;
  std::deque<ColumnInfo> described_;  // stable addresses for the columns whole() describes
};

}  // namespace

Result<DecodeScheduler> DecodeScheduler::create(
    const arrow::Schema& schema, const std::optional<std::vector<uint32_t>>& column_indices,
    const std::vector<ColumnInfo>& columns, uint64_t num_rows, const EncodingsIoRef& io,
    bool should_validate) {
  if (num_rows == 0) return std::unexpected(TorvoError::internal("a read of no rows was built"));
  const arrow::Field root("root", DataType::struct_(schema.fields()), false,
                          arrow::Metadata{{"__torvo_decoder_root", "true"}});
  // The top level has no struct header column in the file: one stands in for it, with pages of
  // at most 2^32 - 1 rows (more than one page is refused as for any struct header).
  // A read of more rows than one page holds is refused as the header check would refuse it,
  // before its pages are made: a damaged count of 2^64 - 1 rows would ask for 2^32 + 1 of them.
  if (num_rows > kMaxRootPageRows) {
    return std::unexpected(struct_pages_error(num_rows / kMaxRootPageRows +
                                              (num_rows % kMaxRootPageRows != 0 ? 1 : 0)));
  }
  ColumnInfo root_column;
  root_column.index = kRootColumnIndex;
  for (uint64_t left = num_rows; left > 0;) {
    const uint64_t rows = std::min(left, kMaxRootPageRows);
    root_column.pages.push_back({rows, ArrayEncoding::make(StructEncoding{}), {}});
    left -= rows;
  }
  std::vector<const ColumnInfo*> walk{&root_column};
  for (const auto& c : columns) walk.push_back(&c);
  std::optional<std::vector<uint32_t>> indices;
  if (column_indices) {
    indices.emplace().push_back(0);
    for (uint32_t i : *column_indices) indices->push_back(i == UINT32_MAX ? i : i + 1);
  }
  SchedulerBuilder builder(ColumnInfoCursor(std::move(walk), std::move(indices)), should_validate);
  TRY_ASSIGN(auto scheduler, builder.field(root));
  SchedulingContext context(io);
  TRY(scheduler->initialize(context));
  return DecodeScheduler{std::move(scheduler)};
}

}  // namespace torvo::encoding
