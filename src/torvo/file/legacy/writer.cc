#include "torvo/file/legacy/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "torvo/core/schema_compare.h"
#include "torvo/encoding/legacy/binary.h"
#include "torvo/encoding/legacy/dictionary.h"
#include "torvo/encoding/legacy/plain.h"
#include "torvo/file/datatypes.h"

namespace torvo::file::legacy {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;
using encoding::legacy::DictionaryEncoder;
using encoding::legacy::PlainEncoder;
using encoding::legacy::VarBinaryEncoder;

namespace {

constexpr uint8_t kMagic[4] = {'T', 'O', 'R', 'V'};

bool is_nested(const DataType& type) {
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kListView:
    case TypeId::kFixedSizeList:
    case TypeId::kLargeList:
    case TypeId::kLargeListView:
    case TypeId::kStruct:
    case TypeId::kUnion:
    case TypeId::kMap:
      return true;
    case TypeId::kDictionary:
      return is_nested(type.dictionary_value_type());
    case TypeId::kRunEndEncoded:
      return is_nested(type.field(1).type());
    default:
      return false;
  }
}

// The child values a list array's rows cover.
ArrayRef list_values(const arrow::Array& array) {
  if (array.type_id() == TypeId::kLargeList) {
    const auto& l = array.as<arrow::LargeListArray>();
    const int64_t* o = l.raw_value_offsets();
    return l.values()->slice(o[0], o[l.length()] - o[0]);
  }
  const auto& l = array.as<arrow::ListArray>();
  const int32_t* o = l.raw_value_offsets();
  return l.values()->slice(o[0], o[l.length()] - o[0]);
}

ArrayRef fixed_list_values(const arrow::Array& array) {
  const auto& l = array.as<arrow::FixedSizeListArray>();
  return l.values()->slice(l.offset() * l.list_size(), l.length() * l.list_size());
}

// What validation found to store: the dictionary a field takes from its first batch. The writer
// fills in a dictionary field's values itself, from the dictionary its key pages were written
// against, rather than failing `finish` when the caller's schema carries none: the keys mean
// nothing without those values, every later batch must carry the same dictionary (refused before
// any page otherwise), and a caller's file is then never refused after all its pages are written.
// So `finish`'s checks for a dictionary without values only guard schemas changed behind its back.
using PendingDictionaries = std::map<Field*, ArrayRef>;

// Nulls the schema or the layout cannot store, and dictionaries that differ from the field's.
//
// A child is looked at only over the values its parent's slice covers (a list's values from its
// first offset to its last, a struct's or fixed-size list's rows of the slice), not over the
// whole child array: those are the values the pages take, so a null outside them (a batch sliced
// out of a larger one) is no value of the file, and refusing it would refuse a batch that
// stores exactly what was given.
Result<void> check_column(Field& field, const ArrayRef& array, PendingDictionaries& pending) {
  const DataType& type = array->type();
  const bool has_nulls = array->data()->validity_data() != nullptr && array->null_count() > 0;
  const bool names_nulls =
      type.is_dictionary() && dictionary_names_a_null(array->as<arrow::DictionaryArray>());
  if (!field.nullable && (has_nulls || names_nulls)) {
    return fail(TorvoError::invalid_input(
        "The field `" + field.name +
        "` contained null values even though the field is marked non-null in the schema"));
  }
  // Only the binary and string pages read a null back (as an empty value): every other page,
  // lists and structs among them, would read it back as a value.
  const bool reads_nulls = type.id() == TypeId::kNull || type.id() == TypeId::kBinary ||
                           type.id() == TypeId::kLargeBinary || type.id() == TypeId::kUtf8 ||
                           type.id() == TypeId::kLargeUtf8;
  if (!reads_nulls && array->null_count() > 0) {
    return fail(TorvoError::invalid_input("The field `" + field.name +
                                          "` holds null values, which the legacy data file layout "
                                          "cannot store in a " +
                                          type.to_string() +
                                          " column (its pages keep no validity)"));
  }
  // A fixed-size list's page is the plain bytes of its items, and a map has no page form: refused
  // here, before any page of the batch is written.
  // (A list of size 0 is refused with the schema, when the writer is made.)
  if (type.id() == TypeId::kFixedSizeList && type.list_size() > 0 &&
      encoding::fixed_byte_width(type).value_or(0) == 0) {
    return fail(TorvoError::not_supported(
        "The field `" + field.name + "` is a " + type.to_string() +
        " column, which the legacy data file layout cannot store: its items have no fixed width"));
  }
  if (type.id() == TypeId::kMap) {
    return fail(TorvoError::schema("FileWriter::write: unsupported data type: " + type.to_string()));
  }
  if (type.is_dictionary()) {
    const auto& dict = array->as<arrow::DictionaryArray>();
    ArrayRef stored = field.dictionary ? field.dictionary->values : nullptr;
    if (auto it = pending.find(&field); it != pending.end()) stored = it->second;
    if (stored == nullptr) {
      pending[&field] = dict.dictionary();
    } else if (!stored->equals(*dict.dictionary())) {
      return fail(TorvoError::invalid_input(
          "The field `" + field.name +
          "` carries a dictionary that differs from the one the "
          "legacy data file stores for it; every batch of a file must share it"));
    }
    return {};
  }
  if (type.id() == TypeId::kStruct) {
    const auto& s = array->as<arrow::StructArray>();
    size_t n = std::min(field.children.size(), static_cast<size_t>(s.num_fields()));
    for (size_t i = 0; i < n; ++i) {
      TRY(check_column(field.children[i], s.field(static_cast<int>(i)), pending));
    }
  } else if (type.id() == TypeId::kList || type.id() == TypeId::kLargeList) {
    if (!field.children.empty()) TRY(check_column(field.children[0], list_values(*array), pending));
  } else if (type.id() == TypeId::kFixedSizeList) {
    if (!field.children.empty()) {
      TRY(check_column(field.children[0], fixed_list_values(*array), pending));
    } else {
      // Plain items have no field of their own in the schema: the array's type declares them,
      // and their page (the items' plain bytes) keeps no validity.
      TRY_ASSIGN(Field item, Field::try_from_arrow(type.value_field()));
      TRY(check_column(item, fixed_list_values(*array), pending));
    }
  }
  return {};
}

Field* find_field(std::vector<Field>& fields, int32_t id) {
  for (auto& f : fields) {
    if (f.id == id) return &f;
    if (Field* inner = find_field(f.children, id)) return inner;
  }
  return nullptr;
}

// The page table keeps a (position, length) pair for every field id from the schema's smallest
// to its largest in every batch, whether or not that id is a field: the file and the writer's
// table grow by the span of the ids, not by the fields present. Ids 0 and INT32_MAX would ask
// 2^31 pairs a batch; a span past this bound is refused before any byte, with its reason,
// rather than failing on memory part way. 2^26 pairs (1 GiB of table) is far past what any
// schema of this system reaches.
constexpr uint64_t kMaxPageTableEntries = uint64_t{1} << 26;

Result<void> check_page_table_room(const Schema& schema, int64_t batches) {
  const std::vector<int32_t> ids = field_ids_pre_order(schema.fields);
  if (ids.empty()) return {};
  const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  // Below 2^32 ids times below 2^31 batches: no 64-bit wrap.
  const auto span = static_cast<uint64_t>(int64_t{*hi} - *lo + 1);
  const uint64_t entries = span * static_cast<uint64_t>(batches);
  if (entries > kMaxPageTableEntries) {
    return fail(TorvoError::invalid_input(fmt::format(
        "a legacy data file keeps a page entry for every field id from {} to {} in each batch: "
        "{} batches would need {} entries, more than the {} a file may hold",
        *lo, *hi, batches, entries, kMaxPageTableEntries)));
  }
  return {};
}

// The store's writer behind a buffer that counts on from where the writer stands (0 for a new
// object).
std::unique_ptr<BufferedOutput> buffered(std::unique_ptr<io::PositionedWriter> sink) {
  auto p = sink->tell();
  const uint64_t position = p ? *p : 0;
  return std::make_unique<BufferedOutput>(std::move(sink), position);
}

}  // namespace

Result<uint64_t> write_schema_message(io::PositionedWriter& writer, const Schema& schema) {
  return io::write_message(writer, schema_to_pb(schema));
}

namespace {

// Only integer and text values: the dictionary loader reads back no other kind, and a file
// written with them could not be opened again.
Result<void> check_dictionary_values(const DataType& values) {
  if (values.is_integer() || values.is_binary_like()) return {};
  return fail(
      TorvoError::schema("Does not support " + values.to_string() + " as dictionary value type"));
}

// Refused with the schema, before the file is begun, rather than at finish after every page
// (which also needs every field's type: a dictionary of fixed-size binary values has none).
Result<void> check_dictionary_fields(const std::vector<Field>& fields) {
  for (const Field& field : fields) {
    TRY_ASSIGN(const DataType type, field.data_type());
    if (type.is_dictionary()) TRY(check_dictionary_values(type.dictionary_value_type()));
    TRY(check_dictionary_fields(field.children));
  }
  return {};
}

}  // namespace

Result<LegacyFileWriter> LegacyFileWriter::create(const io::ObjectStore& store,
                                                  const io::ObjectPath& path, Schema schema,
                                                  LegacyFileWriterOptions options,
                                                  SchemaRecordWriter schema_writer) {
  TRY(check_storable_types(schema));
  TRY(check_dictionary_fields(schema.fields));
  TRY(check_page_table_room(schema, 1));
  TRY_ASSIGN(auto output, store.create_writer(path));
  return LegacyFileWriter(std::move(output), std::move(schema), std::move(options),
                          std::move(schema_writer));
}

LegacyFileWriter::LegacyFileWriter(std::unique_ptr<io::PositionedWriter> output, Schema schema,
                                   LegacyFileWriterOptions options,
                                   SchemaRecordWriter schema_writer)
    : output_(buffered(std::move(output))),
      schema_(std::move(schema)),
      schema_writer_(std::move(schema_writer)) {
  std::vector<int32_t> ids = options.statistics_field_ids ? *options.statistics_field_ids
                                                          : field_ids_pre_order(schema_.fields);
  if (!ids.empty()) {
    Schema projected = schema_.project_by_ids(ids, /*include_all_children=*/true);
    statistics_ = StatisticsCollector::make(projected.fields);
  }
}

Result<void> LegacyFileWriter::validate(std::span<const arrow::RecordBatch> batches) {
  SchemaMatchOptions compare;
  // Nullability is not compared: a table's writes hand over batches whose fields are nullable
  // where the table's are not (the table's schema is the file's), and what matters, a null in a
  // field marked non-null, is refused by its values in check_column.
  compare.nullability = NullabilityRule::kIgnore;
  PendingDictionaries pending;
  for (const auto& batch : batches) {
    TRY_ASSIGN(Schema incoming, Schema::try_from_arrow(*batch.schema()));
    TRY(check_compatible(incoming, schema_, compare));
    size_t n = std::min(schema_.fields.size(), static_cast<size_t>(batch.num_columns()));
    for (size_t i = 0; i < n; ++i) {
      TRY(check_column(schema_.fields[i], batch.column(static_cast<int>(i)), pending));
    }
  }
  for (auto& [field, values] : pending) {
    if (!field->dictionary) field->dictionary = Dictionary{};
    field->dictionary->values = values;
  }
  return {};
}

Result<void> LegacyFileWriter::write(std::span<const arrow::RecordBatch> batches) {
  if (batches.empty()) return {};
  // The file's batch offsets count rows in 32 bits: a call that would take the file past that
  // count is refused before anything is written, rather than wrapped into negative offsets.
  int64_t rows = 0;
  for (const auto& b : batches) rows += b.num_rows();
  const int64_t held = metadata_.batch_offsets.empty() ? 0 : metadata_.batch_offsets.back();
  if (rows > std::numeric_limits<int32_t>::max() - held) {
    return fail(TorvoError::invalid_input(
        fmt::format("a legacy data file holds at most {} rows: {} more cannot join its {}",
                    std::numeric_limits<int32_t>::max(), rows, held)));
  }
  TRY(check_page_table_room(schema_, int64_t{batch_id_} + 1));
  TRY(validate(batches));
  if (statistics_) {
    std::vector<std::pair<const Field*, std::vector<ArrayRef>>> stack;
    size_t n = std::min(static_cast<size_t>(batches.front().num_columns()), schema_.fields.size());
    for (size_t i = 0; i < n; ++i) {
      std::vector<ArrayRef> arrays;
      for (const auto& b : batches) arrays.push_back(b.column(static_cast<int>(i)));
      stack.emplace_back(&schema_.fields[i], std::move(arrays));
    }
    while (!stack.empty()) {
      auto [field, arrays] = std::move(stack.back());
      stack.pop_back();
      TRY_ASSIGN(DataType type, field->data_type());
      if (type.id() == TypeId::kStruct) {
        for (size_t c = 0; c < field->children.size(); ++c) {
          std::vector<ArrayRef> children;
          for (const auto& a : arrays) {
            children.push_back(a->as<arrow::StructArray>().field(static_cast<int>(c)));
          }
          stack.emplace_back(&field->children[c], std::move(children));
        }
        continue;
      }
      if (is_nested(type)) continue;
      if (FieldStatisticsBuilder* builder = statistics_->get_builder(field->id)) {
        TRY_ASSIGN(PageStatisticsRow row, statistics_from_arrays(arrays));
        builder->append(std::move(row));
      }
    }
  }
  for (const Field& field : schema_.fields) {
    std::vector<ArrayRef> arrays;
    for (const auto& b : batches) {
      ArrayRef column = b.column_by_name(field.name);
      if (column == nullptr) {
        return fail(
            TorvoError::invalid_input("FileWriter::write: Field '" + field.name + "' not found"));
      }
      arrays.push_back(std::move(column));
    }
    TRY(write_field_pages(field, arrays, batch_id_, page_table_));
  }
  if (metadata_.batch_offsets.empty()) metadata_.batch_offsets.push_back(0);
  metadata_.batch_offsets.push_back(static_cast<int32_t>(held + rows));
  // A full buffer goes on to the store's writer; the store writer's flush ends every call.
  auto handed = output_->hand_on_full();
  if (!handed) return fail(TorvoError::io(handed.error().to_string()));
  auto flushed = output_->flush_sink();
  if (!flushed) return fail(TorvoError::io(flushed.error().to_string()));
  ++batch_id_;
  return {};
}

Result<void> LegacyFileWriter::write_plain_page(const Field& field,
                                                std::span<const ArrayRef> arrays, int32_t batch_id,
                                                LegacyPageTable& table) {
  uint64_t total = 0;
  for (const auto& a : arrays) total += static_cast<uint64_t>(a->length());
  TRY_ASSIGN(uint64_t position, PlainEncoder(*output_, arrays.front()->type()).encode(arrays));
  table.set(field.id, batch_id, {position, total});
  return {};
}

Result<void> LegacyFileWriter::write_field_pages(const Field& field,
                                                 std::span<const ArrayRef> arrays, int32_t batch_id,
                                                 LegacyPageTable& table) {
  if (arrays.empty()) return fail(TorvoError::internal("a field page needs at least one array"));
  const DataType& type = arrays.front()->type();
  uint64_t total = 0;
  for (const auto& a : arrays) total += static_cast<uint64_t>(a->length());
  if (type.id() == TypeId::kNull) {
    TRY_ASSIGN(uint64_t position, output_->tell());
    table.set(field.id, batch_id, {position, total});
    return {};
  }
  if (encoding::legacy::is_fixed_stride(type)) {
    return write_plain_page(field, arrays, batch_id, table);
  }
  if (type.is_binary_like()) {
    TRY_ASSIGN(uint64_t position, VarBinaryEncoder(*output_).encode(arrays));
    table.set(field.id, batch_id, {position, total});
    return {};
  }
  if (type.is_dictionary()) {
    TRY_ASSIGN(uint64_t position,
               DictionaryEncoder(*output_, type.dictionary_key_type()).encode(arrays));
    table.set(field.id, batch_id, {position, total});
    return {};
  }
  if (type.id() == TypeId::kStruct) {
    for (const Field& child : field.children) {
      std::vector<ArrayRef> columns;
      for (const auto& a : arrays) {
        ArrayRef column = a->as<arrow::StructArray>().field_by_name(child.name);
        if (column == nullptr) {
          return fail(TorvoError::schema("FileWriter: schema mismatch: column " + child.name +
                                         " does not exist in array: " + a->type().to_string()));
        }
        columns.push_back(std::move(column));
      }
      TRY(write_field_pages(child, columns, batch_id, table));
    }
    return {};
  }
  if (type.id() == TypeId::kList || type.id() == TypeId::kLargeList) {
    const bool large = type.id() == TypeId::kLargeList;
    std::vector<int64_t> positions;
    positions.reserve(total + 1);
    positions.push_back(0);
    std::vector<ArrayRef> children;
    for (const auto& a : arrays) {
      int64_t start, end;
      std::vector<int64_t> offsets;
      if (large) {
        const auto& l = a->as<arrow::LargeListArray>();
        const int64_t* o = l.raw_value_offsets();
        offsets.assign(o, o + l.length() + 1);
        children.push_back(l.values()->slice(o[0], o[l.length()] - o[0]));
      } else {
        const auto& l = a->as<arrow::ListArray>();
        const int32_t* o = l.raw_value_offsets();
        offsets.assign(o, o + l.length() + 1);
        children.push_back(l.values()->slice(o[0], o[l.length()] - o[0]));
      }
      start = offsets.front();
      end = offsets.back();
      (void)end;
      const int64_t last = positions.back();
      for (size_t k = 1; k < offsets.size(); ++k) positions.push_back(offsets[k] - start + last);
    }
    ArrayRef offsets_array;
    if (large) {
      offsets_array = arrow::Int64Array::from_values(positions);
    } else {
      if (positions.back() > std::numeric_limits<int32_t>::max()) {
        return fail(
            TorvoError::invalid_input("The field `" + field.name +
                                      "` holds more list items in one batch than 32-bit list "
                                      "offsets can address"));
      }
      std::vector<int32_t> narrow(positions.begin(), positions.end());
      offsets_array = arrow::Int32Array::from_values(narrow);
    }
    std::vector<ArrayRef> offsets_list{offsets_array};
    TRY(write_plain_page(field, offsets_list, batch_id, table));
    if (field.children.empty()) {
      return fail(TorvoError::internal("the list field " + field.name + " has no child field"));
    }
    return write_field_pages(field.children.front(), children, batch_id, table);
  }
  return fail(TorvoError::schema("FileWriter::write: unsupported data type: " + type.to_string()));
}

Result<uint64_t> LegacyFileWriter::finish() {
  std::vector<int32_t> ids = field_ids_pre_order(schema_.fields);
  // The page table is keyed from the smallest field id: a schema without fields has none.
  if (ids.empty()) return fail(TorvoError::invalid_input("a legacy data file needs a field"));
  const int32_t offset = *std::min_element(ids.begin(), ids.end());
  TRY_ASSIGN(metadata_.page_table_position, page_table_.write(*output_, offset));

  if (statistics_) {
    TRY_ASSIGN(arrow::RecordBatch stats, statistics_->finish());
    if (stats.num_rows() > 0 && stats.num_columns() > 0) {
      TRY_ASSIGN(Schema stats_schema, Schema::try_from_arrow(*stats.schema()));
      LegacyPageTable stats_table;
      for (size_t i = 0; i < stats_schema.fields.size(); ++i) {
        std::vector<ArrayRef> column{stats.column(static_cast<int>(i))};
        TRY(write_field_pages(stats_schema.fields[i], column, 0, stats_table));
      }
      TRY_ASSIGN(uint64_t stats_position, stats_table.write(*output_, 0));
      StatisticsMetadata s;
      s.fields = field_ids_pre_order(stats_schema.fields);
      s.schema = std::move(stats_schema);
      s.page_table_position = stats_position;
      metadata_.statistics = std::move(s);
    }
  }

  // In ascending id, over the ids there are: a walk of every number up to the largest id would
  // take 2^31 steps for a field of id INT32_MAX. Ids below 0 were never walked.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const int32_t id : ids) {
    if (id < 0) continue;
    Field* field = find_field(schema_.fields, id);
    if (field == nullptr) continue;
    TRY_ASSIGN(DataType type, field->data_type());
    if (!type.is_dictionary()) continue;
    if (!field->dictionary) {
      return fail(TorvoError::io("Torvo field " + field->name + " misses dictionary info"));
    }
    if (field->dictionary->values == nullptr) {
      // Worded as this writer has always worded it (no colon after the name); the manifest
      // writer's check of the same case has one.
      return fail(TorvoError::invalid_input("Torvo field " + field->name +
                                            " is dictionary type, but misses the dictionary "
                                            "value array"));
    }
    const ArrayRef& values = field->dictionary->values;
    const DataType& vt = values->type();
    std::vector<ArrayRef> list{values};
    uint64_t position;
    // (Checked when the writer was made; kept for a schema changed since.)
    TRY(check_dictionary_values(vt));
    if (vt.is_integer()) {
      TRY_ASSIGN(position, PlainEncoder(*output_, vt).encode(list));
    } else {
      TRY_ASSIGN(position, VarBinaryEncoder(*output_).encode(list));
    }
    field->dictionary->offset = position;
    field->dictionary->length = static_cast<uint64_t>(values->length());
  }

  TRY_ASSIGN(uint64_t manifest_position, schema_writer_(*output_, schema_));
  metadata_.manifest_position = manifest_position;
  TRY_ASSIGN(uint64_t metadata_position, io::write_message(*output_, metadata_.to_pb()));
  TRY(io::write_footer(*output_, metadata_position, kLegacyMajorVersion, kLegacyMinorVersion,
                       kMagic));
  TRY(output_->shutdown());
  return metadata_.num_rows();
}

}  // namespace torvo::file::legacy
