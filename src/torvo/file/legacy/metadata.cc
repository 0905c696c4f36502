#include "torvo/file/legacy/metadata.h"

#include <fmt/format.h>

#include <algorithm>

#include "torvo/encoding/legacy/binary.h"
#include "torvo/encoding/legacy/plain.h"
#include "torvo/file/datatypes.h"
#include "torvo/file/reader.h"

namespace torvo::file::legacy {

using encoding::legacy::PlainDecoder;
using encoding::legacy::VarBinaryDecoder;

Result<std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>> Metadata::range_to_batches(
    uint64_t start, uint64_t end) const {
  if (batch_offsets.empty()) {
    return fail(TorvoError::invalid_input("the file has no batches to read rows from"));
  }
  const int64_t last = batch_offsets.back();
  if (end > static_cast<uint64_t>(last)) {
    return fail(TorvoError::invalid_input(
        fmt::format("Range {}..{} is out of bounds {}", start, end, last)));
  }
  size_t size = batch_offsets.size();
  size_t base = 0;
  while (size > 1) {
    size_t half = size / 2;
    if (static_cast<uint64_t>(batch_offsets[base + half]) <= start) base += half;
    size -= half;
  }
  std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>> out;
  for (size_t b = base;
       b + 1 < batch_offsets.size() && static_cast<uint64_t>(batch_offsets[b]) < end; ++b) {
    const uint64_t first = static_cast<uint64_t>(batch_offsets[b]);
    const uint64_t next = static_cast<uint64_t>(batch_offsets[b + 1]);
    out.push_back({static_cast<int32_t>(b),
                   {start > first ? start - first : 0, std::min(next, end) - first}});
  }
  return out;
}

pb::Metadata Metadata::to_pb() const {
  pb::Metadata m;
  m.set_manifest_position(manifest_position.value_or(0));
  for (int32_t o : batch_offsets) m.add_batch_offsets(o);
  m.set_page_table_position(page_table_position);
  if (statistics) {
    auto* s = m.mutable_statistics();
    for (auto& f : fields_to_pb(statistics->schema.fields)) *s->add_schema() = std::move(f);
    for (int32_t id : statistics->fields) s->add_fields(id);
    s->set_page_table_position(statistics->page_table_position);
  }
  return m;
}

Result<Metadata> Metadata::from_pb(const pb::Metadata& message) {
  Metadata m;
  m.manifest_position = message.manifest_position();
  m.page_table_position = message.page_table_position();
  m.batch_offsets.assign(message.batch_offsets().begin(), message.batch_offsets().end());
  // The conversion refuses what no writer stores, rather than taking it as it is: every row
  // lookup finds its batch by these offsets, and offsets that do not count up from 0 (a damaged
  // file) would give rows of the wrong batch or negative counts later, far from the cause.
  for (size_t i = 0; i < m.batch_offsets.size(); ++i) {
    bool bad = i == 0 ? m.batch_offsets[0] != 0 : m.batch_offsets[i] < m.batch_offsets[i - 1];
    if (bad) {
      return fail(TorvoError::io(fmt::format(
          "the batch offsets of a legacy data file must count up from 0, found {} at entry {}",
          m.batch_offsets[i], i)));
    }
  }
  if (message.has_statistics()) {
    StatisticsMetadata s;
    TRY_ASSIGN(s.schema.fields, fields_from_pb(message.statistics().schema()));
    // Copied: the message's repeated field is not a container the record can take over, and
    // the list holds one id per statistics column.
    s.fields.assign(message.statistics().fields().begin(), message.statistics().fields().end());
    s.page_table_position = message.statistics().page_table_position();
    m.statistics = std::move(s);
  }
  return m;
}

uint64_t schema_deep_size_within(const Schema& schema) {
  return schema_deep_size(schema) - sizeof(Schema);
}

uint64_t Metadata::deep_size_within(DeepSizeContext&) const {
  uint64_t total = batch_offsets.capacity() * sizeof(int32_t);
  if (statistics) {
    // Held inline, so the statistics record itself is part of this record's fixed size.
    total += schema_deep_size_within(statistics->schema);
    total += statistics->fields.capacity() * sizeof(int32_t);
  }
  return total;
}

void LegacyPageTable::cover(int32_t lo, int32_t hi, int32_t batches) {
  if (num_fields_ > 0) {
    lo = static_cast<int32_t>(std::min<int64_t>(lo, min_field_));
    hi = std::max<int32_t>(hi, static_cast<int32_t>(min_field_ + num_fields_ - 1));
    batches = std::max(batches, num_batches_);
  }
  const int64_t fields = int64_t{hi} - lo + 1;
  if (num_fields_ > 0 && lo == min_field_ && fields == num_fields_) {
    // Same fields: more batches only, added at the end.
    entries_.resize(static_cast<size_t>(batches) * static_cast<size_t>(fields));
    present_.resize(entries_.size(), 0);
    num_batches_ = batches;
    return;
  }
  std::vector<LegacyPageEntry> entries(static_cast<size_t>(batches) * static_cast<size_t>(fields));
  std::vector<uint8_t> present(entries.size(), 0);
  for (int32_t b = 0; b < num_batches_; ++b) {
    for (int64_t f = 0; f < num_fields_; ++f) {
      const size_t from = static_cast<size_t>(b) * static_cast<size_t>(num_fields_) +
                          static_cast<size_t>(f);
      const size_t to = static_cast<size_t>(b) * static_cast<size_t>(fields) +
                        static_cast<size_t>(min_field_ + f - lo);
      entries[to] = entries_[from];
      present[to] = present_[from];
    }
  }
  entries_ = std::move(entries);
  present_ = std::move(present);
  min_field_ = lo;
  num_fields_ = fields;
  num_batches_ = batches;
}

void LegacyPageTable::set(int32_t field_id, int32_t batch_id, LegacyPageEntry entry) {
  if (batch_id < 0) return;
  if (get(field_id, batch_id) == nullptr) cover(field_id, field_id, batch_id + 1);
  const size_t i = static_cast<size_t>(batch_id) * static_cast<size_t>(num_fields_) +
                   static_cast<size_t>(int64_t{field_id} - min_field_);
  entries_[i] = entry;
  present_[i] = 1;
}

Result<uint64_t> LegacyPageTable::write(io::PositionedWriter& writer,
                                        int32_t field_id_offset) const {
  int32_t smallest = 0, largest = 0, batches = 0;
  bool any = false;
  for (int64_t f = 0; f < num_fields_; ++f) {
    for (int32_t b = 0; b < num_batches_; ++b) {
      if (!present_[static_cast<size_t>(b) * static_cast<size_t>(num_fields_) +
                    static_cast<size_t>(f)]) {
        continue;
      }
      const auto field = static_cast<int32_t>(min_field_ + f);
      if (!any) smallest = field;
      any = true;
      largest = field;
      batches = std::max(batches, b + 1);
    }
  }
  if (!any) return fail(TorvoError::invalid_input("empty page table"));
  if (smallest < field_id_offset) {
    return fail(TorvoError::invalid_input(fmt::format(
        "field_id_offset {} is greater than the minimum field_id {}", field_id_offset, smallest)));
  }
  TRY_ASSIGN(uint64_t position, writer.tell());
  std::vector<int64_t> values;
  // Walked in 64 bits: an int32 id stepped past the largest id INT32_MAX would never end the loop.
  values.reserve(static_cast<size_t>(int64_t{largest} - field_id_offset + 1) *
                 static_cast<size_t>(batches) * 2);
  for (int64_t f = field_id_offset; f <= largest; ++f) {
    for (int32_t b = 0; b < batches; ++b) {
      const LegacyPageEntry* e = get(static_cast<int32_t>(f), b);
      values.push_back(e ? static_cast<int64_t>(e->position) : 0);
      values.push_back(e ? static_cast<int64_t>(e->length) : 0);
    }
  }
  TRY(encoding::legacy::write_bytes(
      writer, {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(int64_t)}));
  return position;
}

Result<LegacyPageTable> LegacyPageTable::load(io::RangeReader& reader, uint64_t position,
                                              int32_t min_field_id, int32_t max_field_id,
                                              int32_t num_batches) {
  if (max_field_id < min_field_id) {
    return fail(TorvoError::internal(
        fmt::format("max_field_id {} is less than min_field_id {}", max_field_id, min_field_id)));
  }
  const uint64_t fields = static_cast<uint64_t>(int64_t{max_field_id} - min_field_id + 1);
  const uint64_t batches = static_cast<uint64_t>(std::max(num_batches, 0));
  uint64_t count = 0;
  const bool huge = __builtin_mul_overflow(fields, batches, &count) ||
                    __builtin_mul_overflow(count, uint64_t{2}, &count);
  LegacyPageTable table;
  if (!huge && count == 0) {
    // No batches: every field id still has its (empty) place in the table.
    table.cover(min_field_id, max_field_id, 0);
    return table;
  }
  auto size = reader.size();
  if (!size) return fail(TorvoError::io(box_error(std::move(size).error())));
  // Checked against the file before the read: the table's length comes from stored field ids
  // and batch counts, and a read of it would set aside that many bytes before failing.
  if (huge || position > *size || (*size - position) / 8 < count) {
    return fail(TorvoError::io(fmt::format(
        "the page table of {} entries at position {} runs past the end of the file ({} bytes)",
        fields * batches, position, *size)));
  }
  TRY_ASSIGN(io::Bytes bytes, encoding::legacy::read_bytes(reader, position, position + count * 8));
  table.cover(min_field_id, max_field_id, static_cast<int32_t>(batches));
  for (uint64_t f = 0; f < fields; ++f) {
    for (uint64_t b = 0; b < batches; ++b) {
      uint64_t i = 2 * (f * batches + b);
      int64_t pos, len;
      std::memcpy(&pos, bytes.data() + i * 8, 8);
      std::memcpy(&len, bytes.data() + i * 8 + 8, 8);
      const size_t at = b * fields + f;
      table.entries_[at] = {static_cast<uint64_t>(pos), static_cast<uint64_t>(len)};
      table.present_[at] = 1;
    }
  }
  return table;
}

// Weighed as the field -> batch -> page map the table stands for: 28 bytes per field and 23 per
// page, whatever the grid's own layout. Every field id the grid covers is a field of the map (a
// loaded table covers its whole id range, also without batches); a page is a place that was set.
uint64_t LegacyPageTable::deep_size_within(DeepSizeContext&) const {
  const auto pages = static_cast<uint64_t>(std::count(present_.begin(), present_.end(), 1));
  return kPageTableFieldWeight * static_cast<uint64_t>(num_fields_) + kPageTablePageWeight * pages;
}

uint64_t LegacyStatisticsTable::deep_size_within(DeepSizeContext& ctx) const {
  return table ? table->deep_size_within(ctx) : 0;
}

Result<void> load_field_dictionary(Field& field, const std::shared_ptr<io::RangeReader>& reader) {
  TRY_ASSIGN(arrow::DataType type, field.data_type());
  if (!type.is_dictionary()) {
    for (auto& child : field.children) TRY(load_field_dictionary(child, reader));
    return {};
  }
  if (!field.dictionary) {
    return fail(TorvoError::invalid_input("the dictionary field " + field.name +
                                          " has no record of its dictionary values"));
  }
  const arrow::DataType& value_type = type.dictionary_value_type();
  arrow::ArrayRef values;
  if (value_type.is_binary_like()) {
    VarBinaryDecoder d(reader, value_type, field.dictionary->offset, field.dictionary->length,
                       true);
    TRY_ASSIGN(values, d.decode());
  } else if (value_type.is_integer()) {
    PlainDecoder d(reader, value_type, field.dictionary->offset, field.dictionary->length);
    TRY_ASSIGN(values, d.decode());
  } else {
    return fail(TorvoError::schema("Does not support " + value_type.to_string() +
                                   " as dictionary value type"));
  }
  field.dictionary->values = std::move(values);
  return {};
}

Result<void> load_schema_dictionaries(Schema& schema,
                                      const std::shared_ptr<io::RangeReader>& reader) {
  for (auto& field : schema.fields) TRY(load_field_dictionary(field, reader));
  return {};
}

}  // namespace torvo::file::legacy
