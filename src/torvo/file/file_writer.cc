#include "torvo/file/file_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/elementwise/cast.h"
#include "torvo/core/blob.h"
#include "torvo/encoding/proto/any.h"
#include "torvo/encoding/structural/field_encoders.h"
#include "torvo/encoding/v2/array_encoding_proto.h"
#include "torvo/file/datatypes.h"

namespace torvo::file {
namespace {

std::string values_column_encoding() {
  encodings::ColumnEncoding encoding;
  encoding.mutable_values();
  return encoding::encode_as_any(encoding);
}

template <class List>
arrow::ArrayRef list_covered_values(const arrow::Array& array) {
  const auto& l = array.as<List>();
  const auto* o = l.raw_value_offsets();
  return l.values()->slice(o[0], o[l.length()] - o[0]);
}

// The child values the rows of a list-like array cover (a list's values are kept whole).
arrow::ArrayRef covered_values(const arrow::Array& array) {
  // An empty array covers nothing (and may come without offsets).
  if (array.length() == 0) return nullptr;
  switch (array.type_id()) {
    case arrow::TypeId::kList:
      return list_covered_values<arrow::ListArray>(array);
    case arrow::TypeId::kLargeList:
      return list_covered_values<arrow::LargeListArray>(array);
    case arrow::TypeId::kMap:
      return list_covered_values<arrow::MapArray>(array);
    case arrow::TypeId::kFixedSizeList: {
      const auto& l = array.as<arrow::FixedSizeListArray>();
      return l.values()->slice(l.value_offset(0), l.length() * l.list_size());
    }
    default:
      return nullptr;
  }
}

// `visit(start, rows)` for each run of valid rows of `array`, in order; the first error ends it.
template <class Visit>
Result<void> for_each_valid_run(const arrow::Array& array, Visit&& visit) {
  for (int64_t at = 0; at < array.length();) {
    if (array.is_null(at)) {
      ++at;
      continue;
    }
    int64_t end = at;
    while (end < array.length() && array.is_valid(end)) ++end;
    TRY(visit(at, end - at));
    at = end;
  }
  return {};
}

// One level of a column against the nullability it is held to. Each array's own validity counts
// where its parents are valid (and, for a dictionary, the values its valid keys name); children pair with fields by
// position. A level takes the schema's field where the schema keeps one, else the field the
// array's own type declares: a fixed-size list of plain items keeps its item in its type only,
// and an item declared non-null there must not be read back as null either.
Result<void> check_nullability(const arrow::Array& array, const std::string& name, bool nullable,
                               const torvo::Field* field) {
  const auto refuse = [&] {
    return fail(TorvoError::invalid_input(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the "
        "schema",
        name)));
  };
  if (!nullable && array.null_bitmap_data() != nullptr && array.null_count() > 0) return refuse();
  if (!nullable && array.type_id() == arrow::TypeId::kDictionary &&
      dictionary_names_a_null(array.as<arrow::DictionaryArray>())) {
    return refuse();
  }
  const auto child = [&](const arrow::Array& values, size_t i,
                         const arrow::Field& declared) -> Result<void> {
    const torvo::Field* f =
        field != nullptr && i < field->children.size() ? &field->children[i] : nullptr;
    return f != nullptr ? check_nullability(values, f->name, f->nullable, f)
                        : check_nullability(values, declared.name(), declared.nullable(), nullptr);
  };
  if (array.type_id() == arrow::TypeId::kStruct) {
    const auto& s = array.as<arrow::StructArray>();
    for (int i = 0; i < s.num_fields(); ++i) {
      const auto& declared = s.struct_fields()[static_cast<size_t>(i)];
      if (s.null_count() == 0) {
        TRY(child(*s.field(i), static_cast<size_t>(i), declared));
        continue;
      }
      // A member's value under a null struct row is masked and never read back (a table's own
      // read gives it as null there): the members of each run of valid rows are checked.
      TRY(for_each_valid_run(s, [&](int64_t at, int64_t rows) {
        return child(*s.field(i)->slice(at, rows), static_cast<size_t>(i), declared);
      }));
    }
  } else if (array.type_id() == arrow::TypeId::kFixedSizeList && array.null_count() > 0) {
    // A null fixed-size list still has its items, which builders fill with nulls; those are
    // masked (the platform's own validation allows them) and never read: the items of each run
    // of valid rows are checked.
    const auto& l = array.as<arrow::FixedSizeListArray>();
    TRY(for_each_valid_run(l, [&](int64_t at, int64_t rows) {
      return child(*l.values()->slice(l.value_offset(at), rows * l.list_size()), 0,
                   l.value_field());
    }));
  } else if (const arrow::ArrayRef values = covered_values(array)) {
    TRY(child(*values, 0, array.type().value_field()));
  }
  return {};
}

// The same type for what a file stores and reads back: nested fields pair by position and their
// names and nullability do not count (nulls are held to the schema's fields by the nullability
// check; the reader gives the schema's names).
bool same_stored_type(const arrow::DataType& got, const arrow::DataType& want) {
  if (got.id() != want.id()) return false;
  if (got.id() == arrow::TypeId::kDictionary) {
    return got.dictionary_key_type() == want.dictionary_key_type() &&
           same_stored_type(got.dictionary_value_type(), want.dictionary_value_type());
  }
  if (!got.is_nested()) return got.equals_ignoring_field_names(want);
  if (got.num_fields() != want.num_fields()) return false;
  if (got.id() == arrow::TypeId::kFixedSizeList && got.list_size() != want.list_size()) {
    return false;
  }
  if (got.id() == arrow::TypeId::kUnion && (got.union_mode() != want.union_mode() ||
                                            got.union_type_ids() != want.union_type_ids())) {
    return false;
  }
  for (int i = 0; i < got.num_fields(); ++i) {
    if (!same_stored_type(got.field(i).type(), want.field(i).type())) return false;
  }
  return true;
}

// A column of another type than its field's would be encoded as the column's type and read back
// as the field's: the file would read as corrupt, or as other values.
Result<void> check_column_type(const arrow::Array& column, const torvo::Field& field) {
  TRY_ASSIGN(const arrow::DataType want, field.data_type());
  if (same_stored_type(column.type(), want)) return {};
  return fail(TorvoError::invalid_input(fmt::format(
      "Cannot write batch.  The column `{}` has type {} but the file's schema gives it type {}",
      field.name, column.type().to_string(), want.to_string())));
}

// Values the encoders of this version refuse, found before any encoder takes the batch: refused
// by an encoder, the batch would already be in the encoders of the columns before it.
Result<void> check_encodable(const arrow::Array& array, const torvo::Field& field,
                             TorvoFileVersion version) {
  if (is_structural(version)) {
    if (field.is_blob_v2()) return encoding::check_blob_v2_rows(array);
  } else if (array.type_id() == arrow::TypeId::kStruct) {
    const bool packed = encoding::is_packed_2_0_struct(field.metadata);
    TRY(encoding::check_struct_rows_2_0(field.name, array, packed));
    if (packed) return {};
  }
  if (array.type_id() == arrow::TypeId::kStruct) {
    const auto& s = array.as<arrow::StructArray>();
    for (size_t i = 0; i < field.children.size() && i < static_cast<size_t>(s.num_fields()); ++i) {
      TRY(check_encodable(*s.field(static_cast<int>(i)), field.children[i], version));
    }
  } else if (const arrow::ArrayRef values = covered_values(array)) {
    if (!field.children.empty()) TRY(check_encodable(*values, field.children[0], version));
  }
  return {};
}

// The ids of the fields that own a column of a 2.0 file, in column order: pre-order, a packed
// struct being one column whose children own none.
void column_field_ids_2_0(const std::vector<torvo::Field>& fields, std::vector<int32_t>& out) {
  for (const torvo::Field& field : fields) {
    out.push_back(field.id);
    auto type = field.data_type();
    if (type && type->id() == arrow::TypeId::kStruct &&
        encoding::is_packed_2_0_struct(field.metadata)) {
      continue;
    }
    column_field_ids_2_0(field.children, out);
  }
}

void dictionaries_along(const arrow::ArrayRef& array, std::vector<arrow::ArrayRef>& out);

// The items of a list array's own lists (none for no lists, which may carry no offsets).
template <class ListArrayT>
arrow::ArrayRef items_of(const arrow::ArrayRef& array) {
  const auto& l = array->as<ListArrayT>();
  if (l.length() == 0) return l.values()->slice(0, 0);
  return l.values()->slice(l.value_offset(0), l.value_offset(l.length()) - l.value_offset(0));
}

// The dictionary arrays along `array`, in the pre-order of its type, each cut to the rows
// `array` holds. Every dictionary of the type is visited, of no rows too, so that a position
// names the same dictionary in every batch.
void dictionaries_along(const arrow::ArrayRef& array, std::vector<arrow::ArrayRef>& out) {
  using arrow::TypeId;
  switch (array->type().id()) {
    case TypeId::kDictionary:
      out.push_back(array);
      return;
    case TypeId::kStruct:
      for (const auto& f : array->as<arrow::StructArray>().fields()) dictionaries_along(f, out);
      return;
    case TypeId::kFixedSizeList: {
      const auto& l = array->as<arrow::FixedSizeListArray>();
      dictionaries_along(l.values()->slice(l.value_offset(0), l.length() * l.list_size()), out);
      return;
    }
    case TypeId::kList:
      return dictionaries_along(items_of<arrow::ListArray>(array), out);
    case TypeId::kLargeList:
      return dictionaries_along(items_of<arrow::LargeListArray>(array), out);
    case TypeId::kMap:
      return dictionaries_along(items_of<arrow::MapArray>(array), out);
    default:
      return;
  }
}

// The values `seen` (those of the column's earlier batches; null for none) joined with those
// the rows of `dictionary` point at, each value once. Only the entries the rows point at count:
// a batch's dictionary may hold values none of its rows use (a slice of a larger batch).
Result<arrow::ArrayRef> joined_dictionary_values(const arrow::ArrayRef& seen,
                                                 const arrow::ArrayRef& dictionary) {
  const auto& d = dictionary->as<arrow::DictionaryArray>();
  const arrow::DataType& value_type = d.type().dictionary_value_type();
  const int64_t entries = d.dictionary()->length();
  std::vector<bool> used(static_cast<size_t>(entries), false);
  std::vector<uint32_t> picked;
  for (int64_t i = 0; i < d.length(); ++i) {
    if (!d.is_valid(i)) continue;
    const int64_t k = d.key(i);
    if (k < 0 || k >= entries || used[static_cast<size_t>(k)]) continue;
    used[static_cast<size_t>(k)] = true;
    picked.push_back(static_cast<uint32_t>(k));
  }
  TRY_ASSIGN(arrow::ArrayRef rows,
             arrow::compute::take(*d.dictionary(), *arrow::UInt32Array::from_values(picked)));
  arrow::ArrayRef all = rows;
  if (seen) {
    const arrow::ArrayRef both[] = {seen, rows};
    TRY_ASSIGN(all, arrow::compute::concat(both));
  }
  TRY_ASSIGN(arrow::ArrayRef distinct,
             arrow::compute::cast(all, arrow::DataType::dictionary(arrow::DataType::uint32(),
                                                                   value_type)));
  return distinct->as<arrow::DictionaryArray>().dictionary();
}

}  // namespace

Result<void> finish_encoded_column(FileLayoutWriter& layout, uint32_t column,
                                   const encoding::EncodedColumn& encoded) {
  std::vector<std::span<const uint8_t>> buffers;
  buffers.reserve(encoded.column_buffers.size());
  for (const auto& b : encoded.column_buffers) {
    buffers.emplace_back(b->data(), static_cast<size_t>(b->size()));
  }
  return layout.finish_column(
      column, buffers,
      encoded.encoding ? encoding::encode_as_any(*encoded.encoding) : values_column_encoding());
}

Result<std::unique_ptr<FileWriter>> FileWriter::make(std::unique_ptr<io::PositionedWriter> writer,
                                                     torvo::Schema schema,
                                                     FileWriterOptions options) {
  std::unique_ptr<FileWriter> out(new FileWriter(std::move(writer), options));
  TRY(out->initialize(std::move(schema)));
  return out;
}

std::unique_ptr<FileWriter> FileWriter::make_without_schema(
    std::unique_ptr<io::PositionedWriter> writer, FileWriterOptions options) {
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(writer), options));
}

Result<void> FileWriter::initialize(torvo::Schema schema) {
  // The legacy format has a writer of its own; this one could write its pages but no footer,
  // so it is refused before the first byte.
  if (version_ == encoding::TorvoFileVersion::kLegacy) {
    return fail(TorvoError::internal(
        fmt::format("Unsupported version: {}", encoding::to_string(version_))));
  }
  TRY(schema.validate());
  TRY(check_storable_types(schema));
  TRY(check_page_limits(schema, version_));
  TRY_ASSIGN(arrow::Schema arrow_schema, schema.to_arrow());
  const uint64_t fields = std::max<size_t>(arrow_schema.fields().size(), 1);
  encoding::EncoderOptions encoder_options{
      .column_cache_bytes = options_.data_cache_bytes ? *options_.data_cache_bytes / fields
                                                      : uint64_t{8} * 1024 * 1024,
      .max_page_bytes = options_.max_page_bytes.value_or(encoding::max_page_bytes_from_env()),
      .retain_input_arrays = options_.retain_input_arrays};
  encoding::ColumnIndexCounter counter;
  std::vector<std::unique_ptr<encoding::FieldEncoder>> encoders;
  if (is_structural(version_)) {
    // Only leaves own columns; the encoders record which field each one belongs to.
    for (const torvo::Field& field : schema.fields) {
      TRY_ASSIGN(auto encoder, encoding::make_structural_field_encoder(field, version_, counter,
                                                                       encoder_options));
      encoders.push_back(std::move(encoder));
    }
    column_assignments_ = counter.assignments;
  } else {
    encoding::CoreFieldEncodingStrategy strategy(version_);
    for (const arrow::Field& field : arrow_schema.fields()) {
      TRY_ASSIGN(auto encoder, strategy.create_field_encoder(field, counter, encoder_options));
      encoders.push_back(std::move(encoder));
    }
    // The encoders number columns in pre-order; map them to the engine's field ids in that order.
    std::vector<int32_t> ids;
    column_field_ids_2_0(schema.fields, ids);
    for (uint32_t column = 0; column < counter.next && column < ids.size(); ++column) {
      column_assignments_.emplace_back(ids[column], column);
    }
  }
  encoders_ = std::move(encoders);
  layout_.set_num_columns(counter.next);
  for (auto& [key, value] : schema.metadata) schema_metadata_[key] = std::move(value);
  schema.metadata.clear();
  schema_ = std::move(schema);
  return {};
}

void FileWriter::adopt_column_metadata(torvo::Schema schema,
                                       std::vector<pb::ColumnMetadata> columns,
                                       uint64_t rows_written) {
  schema_ = std::move(schema);
  layout_.adopt_column_metadata(std::move(columns));
  rows_written_ = rows_written;
  adopted_ = encoders_.empty();
}

void FileWriter::add_schema_metadata(std::string key, std::string value) {
  schema_metadata_[std::move(key)] = std::move(value);
}

Result<void> FileWriter::write_page(const encoding::EncodedPage& page) {
  std::vector<std::span<const uint8_t>> buffers;
  buffers.reserve(page.data.size());
  for (const auto& b : page.data) buffers.emplace_back(b->data(), static_cast<size_t>(b->size()));
  return layout_.write_page(page.column_idx, buffers, page.num_rows, page.row_number,
                            page.layout
                                ? encoding::encode_as_any(*page.layout)
                                : encoding::encode_as_any(encoding::to_proto(*page.description)));
}

Result<void> FileWriter::write_external(encoding::OutOfLineBuffers& external) {
  const uint64_t expected_end = external.position();
  for (const auto& b : external.take()) {
    TRY(layout_.write_padded({b->data(), static_cast<size_t>(b->size())}));
  }
  // The encoders recorded these positions; a mismatch would make their descriptions point
  // at the wrong bytes.
  TRY_ASSIGN(const uint64_t end, layout_.tell());
  if (end != expected_end) {
    return fail(TorvoError::internal(fmt::format(
        "out-of-line buffers ended at {} where the encoders expected {}", end, expected_end)));
  }
  return {};
}

Result<void> FileWriter::write_pages(std::vector<encoding::EncodedPage> pages) {
  for (encoding::EncodedPage& page : pages) {
    TRY(write_page(page));
    // A page's buffers may be views of the batch's arrays: with the batch handed over
    // (retain_input_arrays), they are freed as soon as they are in the file.
    page = encoding::EncodedPage{};
  }
  // Once per run of pages, also when there were none.
  return layout_.flush();
}

Result<void> FileWriter::write_batch(const arrow::RecordBatch& batch) {
  if (finished_) return fail(TorvoError::internal("write to a finished data file"));
  if (adopted_) {
    return fail(TorvoError::internal(
        "write of a batch to a data file whose column records were copied in without encoders"));
  }
  TRY(check_not_broken());
  if (!schema_) {
    TRY_ASSIGN(torvo::Schema schema, torvo::Schema::try_from_arrow(*batch.schema()));
    TRY(initialize(std::move(schema)));
  }
  const torvo::Schema& schema = *schema_;
  // Each field is checked against the column that will be encoded for it, found by name as the
  // encoders find it: a batch whose columns come in another order must not have one column's
  // nulls judged by another field's nullability.
  for (const torvo::Field& field : schema.fields) {
    if (const arrow::ArrayRef column = batch.column_by_name(field.name)) {
      // A blob column of the second kind comes as the values to store and is stored as their
      // descriptions (another struct): its rows are checked by check_encodable.
      if (!field.is_blob_v2()) TRY(check_column_type(*column, field));
      TRY(check_nullability(*column, field.name, field.nullable, &field));
      TRY(check_encodable(*column, field, version_));
    }
  }
  // A column the schema has no field for, or a second column of a field's name, would be dropped
  // without a word: it never reads back.
  const auto& columns_in = batch.schema()->fields();
  for (size_t i = 0; i < columns_in.size(); ++i) {
    const std::string& name = columns_in[i].name();
    if (std::none_of(schema.fields.begin(), schema.fields.end(),
                     [&](const torvo::Field& f) { return f.name == name; })) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Cannot write batch.  The batch has the column `{}`, which the file's schema does not "
          "have",
          name)));
    }
    if (std::any_of(columns_in.begin(), columns_in.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const arrow::Field& f) { return f.name() == name; })) {
      return fail(TorvoError::invalid_input(
          fmt::format("Cannot write batch.  The batch has the column `{}` twice", name)));
    }
  }
  const auto n = static_cast<uint64_t>(batch.num_rows());
  if (n == 0) return {};
  if (n >= (uint64_t{1} << 32)) {
    return fail(TorvoError::invalid_input("cannot write Torvo files with more than 2^32 rows"));
  }
  // Checked before the encoders see the batch: refused afterwards, its pages would already be
  // in the file (or held by the encoders) without being counted.
  if (rows_written_ > UINT64_MAX - n) {
    return fail(TorvoError::invalid_input(fmt::format(
        "cannot write batch with {} rows because {} rows have already been written and Torvo "
        "files cannot contain more than 2^64 rows",
        n, rows_written_)));
  }
  std::vector<arrow::ArrayRef> columns;
  for (const torvo::Field& field : schema.fields) {
    arrow::ArrayRef column = batch.column_by_name(field.name);
    if (column == nullptr) {
      return fail(TorvoError::invalid_input(
          fmt::format("Cannot write batch.  The batch was missing the column `{}`", field.name)));
    }
    columns.push_back(std::move(column));
  }
  TRY(check_dictionaries(schema, columns));
  // Encode every column before writing anything, so a refused batch leaves the file untouched.
  TRY_ASSIGN(const uint64_t position, layout_.tell());
  // From here on the encoders hold the batch, or part of it.
  return spent_on_failure([&]() -> Result<void> {
    encoding::OutOfLineBuffers external(position);
    std::vector<encoding::PageJob> jobs;
    for (size_t i = 0; i < encoders_.size(); ++i) {
      TRY_ASSIGN(auto encoded, encoders_[i]->maybe_encode(columns[i], external));
      for (auto& job : encoded) jobs.push_back(std::move(job));
    }
    // The columns' pages encode side by side on the CPU pool; they are written in column order.
    TRY_ASSIGN(auto pages, encoding::wait_all(std::move(jobs)));
    TRY(write_external(external));
    rows_written_ += n;
    return write_pages(std::move(pages));
  }());
}

// A read joins the pages its rows span into one array of the column's type, keeping each value
// once: a column whose pages together hold more values than its keys address would read back
// only in batches small enough, so the batch that takes it past them is refused before any of it
// is encoded. Keys of 32 bits or more address more values than a read takes rows at once.
Result<void> FileWriter::check_dictionaries(const torvo::Schema& schema,
                                            const std::vector<arrow::ArrayRef>& columns) {
  std::vector<arrow::ArrayRef> seen = dictionary_values_;
  std::vector<bool> nulls = dictionary_nulls_;
  size_t at = 0;
  for (size_t c = 0; c < columns.size(); ++c) {
    std::vector<arrow::ArrayRef> dictionaries;
    dictionaries_along(columns[c], dictionaries);
    for (const arrow::ArrayRef& dictionary : dictionaries) {
      if (seen.size() <= at) {
        seen.resize(at + 1);
        nulls.resize(at + 1);
      }
      const arrow::DataType& key = dictionary->type().dictionary_key_type();
      const int bits = key.bit_width() - (key.is_signed_integer() ? 1 : 0);
      if (key.bit_width() < 32) {
        TRY_ASSIGN(seen[at], joined_dictionary_values(seen[at], dictionary));
        const auto logical = dictionary->logical_nulls();
        if (logical && logical->null_count() > 0) nulls[at] = true;
        // A 2.0 page keeps its nulls as one more value of its dictionary.
        const int64_t values = seen[at]->length() - seen[at]->null_count() +
                               (version_ == TorvoFileVersion::kV2_0 && nulls[at] ? 1 : 0);
        if (values > (int64_t{1} << bits)) {
          return fail(TorvoError::invalid_input(fmt::format(
              "Cannot write batch.  The column `{}` would hold a dictionary of {} values in "
              "this file, which keys of type {} cannot store",
              schema.fields[c].name, values, key.to_string())));
        }
      }
      ++at;
    }
  }
  dictionary_values_ = std::move(seen);
  dictionary_nulls_ = std::move(nulls);
  return {};
}

Result<void> FileWriter::check_not_broken() const {
  if (!broken_) return {};
  return fail(TorvoError::invalid_input(fmt::format(
      "the data file writer takes no more calls after a failure that left part of a batch in its "
      "encoders or in the file: {}",
      *broken_)));
}

Result<void> FileWriter::spent_on_failure(Result<void> result) {
  if (!result && !broken_) broken_ = result.error().to_string();
  return result;
}

Result<void> FileWriter::end_pages() {
  if (finished_) return fail(TorvoError::internal("write to a finished data file"));
  TRY(check_not_broken());
  return spent_on_failure(write_held_pages());
}

Result<void> FileWriter::write_held_pages() {
  std::vector<encoding::PageJob> jobs;
  TRY_ASSIGN(const uint64_t position, layout_.tell());
  encoding::OutOfLineBuffers external(position);
  for (auto& encoder : encoders_) {
    TRY_ASSIGN(auto pages, encoder->flush(external));
    for (auto& job : pages) jobs.push_back(std::move(job));
  }
  // As for a batch, every page is encoded before any is written: a page that fails to encode
  // leaves the file as it was.
  TRY_ASSIGN(auto pending, encoding::wait_all(std::move(jobs)));
  TRY(write_external(external));
  return write_pages(std::move(pending));
}

Result<void> FileWriter::finish_column_encoders() {
  // A writer whose pages were copied in has no encoders, and no count to check.
  if (encoders_.empty()) return {};
  std::vector<std::unique_ptr<encoding::FieldEncoder>> encoders = std::move(encoders_);
  encoders_.clear();
  uint32_t column = 0;
  for (auto& encoder : encoders) {
    TRY_ASSIGN(const uint64_t position, layout_.tell());
    encoding::OutOfLineBuffers external(position);
    TRY_ASSIGN(auto columns, encoder->finish(external));
    TRY(write_external(external));
    for (auto& c : columns) {
      if (column >= layout_.num_columns()) {
        return fail(TorvoError::internal(
            fmt::format("Column writers finished with {} columns but we expected {}", column + 1,
                        layout_.num_columns())));
      }
      for (auto& p : c.final_pages) {
        // The encoders number their final pages as they number their columns; filing them by
        // the counter keeps them with the record the column's encoding goes to.
        p.column_idx = column;
        TRY(write_page(p));
      }
      TRY(finish_encoded_column(layout_, column, c));
      ++column;
    }
  }
  // A miscount of the column writers is this writer's own fault, answered as an internal error
  // rather than a stop: the file fails, and the process (and its other writes) goes on.
  if (column != layout_.num_columns()) {
    return fail(TorvoError::internal(
        fmt::format("Column writers finished with {} columns but we expected {}", column,
                    layout_.num_columns())));
  }
  return {};
}

Result<uint64_t> FileWriter::finish() {
  if (finished_) return fail(TorvoError::internal("the data file was already finished"));
  finished_ = true;
  // A file whose encoders or pages hold part of a refused batch would not read back.
  TRY(check_not_broken());
  TRY(write_held_pages());
  TRY(finish_column_encoders());
  if (!schema_) {
    return fail(TorvoError::invalid_input(
        "No schema provided on writer open and no data provided.  Schema is unknown and file "
        "cannot be created"));
  }
  torvo::Schema schema = std::move(*schema_);
  schema_.reset();
  schema.metadata = std::move(schema_metadata_);
  schema_metadata_.clear();
  // Blob columns are stored as their description struct; nested ones are left as they are.
  bool rewrote = false;
  for (torvo::Field& field : schema.fields) {
    if (!field.is_blob_v2()) continue;
    to_blob_description(field);
    rewrote = true;
  }
  // The description's children come without ids; unnumbered they would be lost in the stored
  // schema, which links children to parents by id.
  if (rewrote) TRY(torvo::Schema::assign_field_ids(schema.fields));
  TRY_ASSIGN(const Footer footer, layout_.finish(schema, rows_written_));
  (void)footer;
  return rows_written_;
}

}  // namespace torvo::file
