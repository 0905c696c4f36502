#include "torvo/file/legacy/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/runtime/buffered.h"
#include "platform/runtime/context.h"
#include "platform/runtime/thread_pool.h"
#include "torvo/encoding/legacy/binary.h"
#include "torvo/encoding/legacy/dictionary.h"
#include "torvo/encoding/legacy/plain.h"
#include "torvo/encoding/proto/wire_check.h"
#include "torvo/io/io_runtime.h"

namespace torvo::file::legacy {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::TypeId;
using encoding::legacy::DictionaryDecoder;
using encoding::legacy::PlainDecoder;
using encoding::legacy::VarBinaryDecoder;

namespace {

// A file that is not there is NotFound naming its path; any other store failure is IO.
TorvoError store_error(io::ClientError e) {
  if (e.kind == io::ClientError::Kind::kNotFound) return TorvoError::not_found(e.path);
  return TorvoError::io(box_error(std::move(e)));
}

Result<Metadata> load_metadata(io::RangeReader& reader) {
  auto size = reader.size();
  if (!size) return fail(store_error(std::move(size).error()));
  const uint64_t s = *size;
  // The tail must reach back over the 16 bytes that end with the metadata position, whatever
  // block size a store reports.
  const uint64_t block = std::max<uint64_t>(reader.block_size(), 16);
  const uint64_t t = s < block ? 0 : s - block;
  io::Bytes tail;
  if (s > t) {
    auto read = reader.read_range({t, s});
    if (!read) return fail(store_error(std::move(read).error()));
    tail = std::move(*read);
    // The position and the frame are found in the bytes read, at their places from the end: a
    // short answer would put them in bytes the read never brought.
    if (tail.size() != s - t) {
      return fail(TorvoError::io(fmt::format(
          "the tail of {} bytes at position {} was read short: {} bytes", s - t, t, tail.size())));
    }
  }
  TRY_ASSIGN(uint64_t p, io::read_metadata_offset(tail.span()));
  if (p > s) return fail(TorvoError::io("file size is too small"));
  pb::Metadata message;
  // The parse keeps a known field of the wrong wire type as an unknown one (a batch's offsets
  // would read as absent): the wire walk refuses such bytes first, naming the field.
  constexpr io::MessageCheck check = encoding::check_wire_of<pb::Metadata>;
  if (p < t) {
    TRY(io::read_message(reader, p, message, check));
  } else {
    TRY(io::read_message_from_buffer(tail.span().subspan(p - t), message, check));
  }
  return Metadata::from_pb(message);
}

// Bytes of a plain page of `length` values; none for a type the plain layout has no size for.
std::optional<uint64_t> plain_page_bytes(const DataType& type, uint64_t length) {
  uint64_t count = length;
  const DataType* t = &type;
  while (t->id() == TypeId::kFixedSizeList) {
    if (t->list_size() < 0 ||
        __builtin_mul_overflow(count, static_cast<uint64_t>(t->list_size()), &count)) {
      return std::nullopt;
    }
    t = &t->value_type();
  }
  if (t->id() == TypeId::kBoolean) return count / 8 + (count % 8 != 0 ? 1 : 0);
  auto w = encoding::fixed_byte_width(*t);
  uint64_t bytes = 0;
  if (!w || __builtin_mul_overflow(count, *w, &bytes)) return std::nullopt;
  return bytes;
}

Result<std::optional<LegacyPageTable>> load_statistics_table(io::RangeReader& reader,
                                                             const Metadata& metadata) {
  if (!metadata.statistics) return std::optional<LegacyPageTable>();
  const auto& ids = metadata.statistics->fields;
  // Without any id there is no largest one to size the table by: such a file is refused.
  if (ids.empty()) {
    return fail(TorvoError::io("the page statistics of a legacy data file list no field ids"));
  }
  int32_t max_id = *std::max_element(ids.begin(), ids.end());
  TRY_ASSIGN(auto table,
             LegacyPageTable::load(reader, metadata.statistics->page_table_position, 0, max_id, 1));
  return std::optional<LegacyPageTable>(std::move(table));
}

Result<arrow::RecordBatch> make_batch(const Schema& projection, std::vector<ArrayRef> columns) {
  TRY_ASSIGN(arrow::Schema schema, projection.to_arrow());
  TRY_ASSIGN(auto batch, arrow::RecordBatch::make(std::move(schema), std::move(columns)));
  return batch;
}

}  // namespace

Result<std::shared_ptr<const Metadata>> LegacyFileReader::read_metadata(io::RangeReader& reader,
                                                                        const TorvoCache* cache) {
  if (cache == nullptr) {
    TRY_ASSIGN(Metadata m, load_metadata(reader));
    return std::make_shared<const Metadata>(std::move(m));
  }
  return cache->get_or_insert_keyed(LegacyMetadataKey{reader.path().as_str()},
                                    [&] { return load_metadata(reader); });
}

Result<std::shared_ptr<const LegacyFileReader>> LegacyFileReader::open(
    const io::ObjectStore& store, const io::ObjectPath& path, Schema schema, uint32_t fragment_id,
    int32_t field_id_offset, int32_t max_field_id, const TorvoCache* cache) {
  TRY_ASSIGN(auto reader, store.open_reader(path));
  return open_with_reader(std::move(reader), nullptr, std::move(schema), fragment_id,
                          field_id_offset, max_field_id, cache);
}

Result<std::shared_ptr<const LegacyFileReader>> LegacyFileReader::open_with_reader(
    std::shared_ptr<io::RangeReader> reader, std::shared_ptr<const Metadata> metadata,
    Schema schema, uint32_t fragment_id, int32_t field_id_offset, int32_t max_field_id,
    const TorvoCache* cache) {
  // The window is the caller's and fails the page-table load whatever the file holds: refused
  // before anything is read or cached.
  if (max_field_id < field_id_offset) {
    return fail(TorvoError::internal(fmt::format("max_field_id {} is less than min_field_id {}",
                                                 max_field_id, field_id_offset)));
  }
  if (!metadata) {
    TRY_ASSIGN(metadata, read_metadata(*reader, cache));
  }
  auto size = reader->size();
  if (!size) return fail(store_error(std::move(size).error()));
  const std::string& path = reader->path().as_str();
  auto load_pages = [&]() -> Result<LegacyPageTable> {
    return LegacyPageTable::load(*reader, metadata->page_table_position, field_id_offset,
                                 max_field_id, metadata->num_batches());
  };
  // The statistics are found from the metadata this opening already holds rather than by loading
  // it again: it is the same record (cached or just read), and without a cache a second load
  // would only read the file's tail once more.
  auto load_stats = [&]() -> Result<LegacyStatisticsTable> {
    TRY_ASSIGN(auto table, load_statistics_table(*reader, *metadata));
    return LegacyStatisticsTable{std::move(table)};
  };
  auto shared_pages = [&]() -> Result<std::shared_ptr<const LegacyPageTable>> {
    if (cache) return cache->get_or_insert_keyed(LegacyPageTableKey{path}, load_pages);
    TRY_ASSIGN(auto p, load_pages());
    return std::make_shared<const LegacyPageTable>(std::move(p));
  };
  auto shared_stats = [&]() -> Result<std::shared_ptr<const LegacyStatisticsTable>> {
    if (cache) return cache->get_or_insert_keyed(LegacyPageStatisticsKey{path}, load_stats);
    TRY_ASSIGN(auto s, load_stats());
    return std::make_shared<const LegacyStatisticsTable>(std::move(s));
  };
  // The two tables load at once: the statistics on the I/O pool, the pages here. The statistics
  // are waited for even when the pages fail: their task reads through this opening's reader and
  // captures its locals, so it cannot outlive the call.
  std::optional<io::SideTask<decltype(shared_stats)>> stats_job;
  if (metadata->statistics) stats_job.emplace(shared_stats);
  auto pages = shared_pages();
  auto stats = stats_job ? stats_job->join() : shared_stats();
  if (!pages) return fail(std::move(pages).error());
  if (!stats) return fail(std::move(stats).error());
  return std::make_shared<const LegacyFileReader>(std::move(reader), std::move(metadata),
                                                  std::move(*pages), std::move(*stats),
                                                  std::move(schema), fragment_id, *size);
}

uint64_t LegacyFileReader::deep_size_within(DeepSizeContext& ctx) const {
  uint64_t total = 0;
  // Known through its interface: the reader reports its own record's size and what it holds.
  if (reader_ && ctx.first_visit(reader_.get())) total += reader_->deep_size();
  total += shared_part_size(metadata_.get(), ctx);
  total += shared_part_size(page_table_.get(), ctx);
  total += schema_deep_size_within(schema_);
  total += shared_part_size(stats_.get(), ctx);
  return total;
}

DebugValue LegacyFileReader::debug_value() const {
  return DebugValue::record("FileReader", {{"fragment", DebugValue::integer(fragment_id_)},
                                           {"path", DebugValue::text(reader_->path().as_str())}});
}

Result<const LegacyPageEntry*> LegacyFileReader::lookup_page(const LegacyPageTable& table,
                                                             const Field& field,
                                                             int32_t batch_id) const {
  const LegacyPageEntry* e = table.get(field.id, batch_id);
  if (e == nullptr) {
    return fail(TorvoError::invalid_input(fmt::format(
        "No page info found for field: {}, field_id={} batch={}", field.name, field.id, batch_id)));
  }
  return e;
}

Result<void> LegacyFileReader::check_page_fits(const LegacyPageEntry& page, uint64_t bytes) const {
  if (page.position > file_size_ || file_size_ - page.position < bytes) {
    return fail(TorvoError::io(fmt::format(
        "a page of {} rows ({} bytes) at position {} runs past the end of the file ({} bytes)",
        page.length, bytes, page.position, file_size_)));
  }
  return {};
}

Result<ArrayRef> LegacyFileReader::read_field(const Field& field, int32_t batch_id,
                                              const LegacyPageTable& table,
                                              const ReadBatchParams& params) const {
  return read_field_with(reader_, field, batch_id, table, params);
}

Result<ArrayRef> LegacyFileReader::read_field_with(const std::shared_ptr<io::RangeReader>& reader,
                                                   const Field& field, int32_t batch_id,
                                                   const LegacyPageTable& table,
                                                   const ReadBatchParams& params) const {
  TRY_ASSIGN(DataType type, field.data_type());
  if (encoding::legacy::is_fixed_stride(type)) {
    TRY_ASSIGN(const LegacyPageEntry* page, lookup_page(table, field, batch_id));
    auto bytes = plain_page_bytes(type, page->length);
    if (!bytes || page->length > (uint64_t{1} << 40)) {
      return fail(TorvoError::io(
          fmt::format("a page of {} rows of {} cannot be read", page->length, type.to_string())));
    }
    TRY(check_page_fits(*page, *bytes));
    return PlainDecoder(reader, type, page->position, page->length).get(params);
  }
  switch (type.id()) {
    case TypeId::kNull: {
      TRY_ASSIGN(const LegacyPageEntry* page, lookup_page(table, field, batch_id));
      const uint64_t l = page->length;
      if (const auto* idx = std::get_if<ReadBatchParams::Indices>(&params.variant())) {
        const auto& rows = *idx->indices;
        if (rows.length() == 0) return arrow::new_null_array(DataType::null(), 0);
        uint64_t m = *std::max_element(rows.raw_values(), rows.raw_values() + rows.length());
        if (m >= l) {
          return fail(TorvoError::invalid_input(
              fmt::format("NullArray Reader: request([{}]) out of range: [0..{}]", m, l)));
        }
        return arrow::new_null_array(DataType::null(), rows.length());
      }
      uint64_t s = 0, e = l;
      if (const auto* r = std::get_if<ReadBatchParams::Range>(&params.variant())) {
        s = r->start, e = r->end;
      } else if (const auto* t = std::get_if<ReadBatchParams::RangeTo>(&params.variant())) {
        e = t->end;
      } else if (const auto* f = std::get_if<ReadBatchParams::RangeFrom>(&params.variant())) {
        s = f->start;
      } else if (std::holds_alternative<ReadBatchParams::Ranges>(params.variant())) {
        return fail(TorvoError::not_supported("legacy pages cannot read a list of ranges"));
      }
      if (e > l) {
        return fail(TorvoError::invalid_input(
            fmt::format("NullArray Reader: request([{}..{}]) out of range: [0..{}]", s, e, l)));
      }
      return arrow::new_null_array(DataType::null(), e > s ? static_cast<int64_t>(e - s) : 0);
    }
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8: {
      TRY_ASSIGN(const LegacyPageEntry* page, lookup_page(table, field, batch_id));
      if (page->length >= (uint64_t{1} << 40)) {
        return fail(TorvoError::io(fmt::format("a page of {} rows cannot be read", page->length)));
      }
      TRY(check_page_fits(*page, (page->length + 1) * 8));
      return VarBinaryDecoder(reader, type, page->position, page->length, field.nullable)
          .get(params);
    }
    case TypeId::kDictionary: {
      TRY_ASSIGN(const LegacyPageEntry* page, lookup_page(table, field, batch_id));
      auto w = encoding::fixed_byte_width(type.dictionary_key_type());
      // A stored row count past 2^40, as for the other pages: its byte count would pass 2^64.
      if (page->length >= (uint64_t{1} << 40)) {
        return fail(TorvoError::io(fmt::format("a page of {} rows cannot be read", page->length)));
      }
      if (w) {
        TRY(check_page_fits(*page, page->length * *w));
      }
      ArrayRef values = field.dictionary ? field.dictionary->values : nullptr;
      return DictionaryDecoder(reader, page->position, page->length, type, values).get(params);
    }
    case TypeId::kStruct: {
      std::vector<ArrayRef> children;
      std::vector<arrow::Field> fields;
      for (const Field& child : field.children) {
        TRY_ASSIGN(ArrayRef a, read_field_with(reader, child, batch_id, table, params));
        TRY_ASSIGN(arrow::Field f, child.to_arrow());
        children.push_back(std::move(a));
        fields.push_back(std::move(f));
      }
      if (children.empty()) {
        return fail(TorvoError::invalid_input("the struct field " + field.name +
                                              " has no children to read"));
      }
      TRY_ASSIGN(auto s, arrow::StructArray::make(std::move(fields), std::move(children)));
      return ArrayRef(std::move(s));
    }
    case TypeId::kList:
    case TypeId::kLargeList:
      return read_list(reader, field, type, batch_id, table, params);
    default:
      return fail(TorvoError::not_supported("No support for " + type.to_string() + " yet"));
  }
}

namespace {

// A list array of `type` over offsets (relative, from 0) and child values.
// A list array with the child field of `type`, the type the list is read for: a batch then has
// the table's own type (a child named "element", or not nullable, stays so), which a child
// always named "item" and nullable would not, and the scan would refuse the batch.
Result<ArrayRef> build_list(const DataType& type, const std::vector<int64_t>& offsets,
                            ArrayRef values) {
  if (type.id() == TypeId::kLargeList) {
    TRY_ASSIGN(auto l, arrow::LargeListArray::make(type.value_field(),
                                                   arrow::Buffer::from_vector(offsets), values));
    return ArrayRef(std::move(l));
  }
  std::vector<int32_t> narrow;
  narrow.reserve(offsets.size());
  for (int64_t o : offsets) {
    if (o > std::numeric_limits<int32_t>::max()) {
      return fail(TorvoError::arrow("Invalid argument error: list offsets overflow Int32"));
    }
    narrow.push_back(static_cast<int32_t>(o));
  }
  TRY_ASSIGN(auto l, arrow::ListArray::make(type.value_field(), arrow::Buffer::from_vector(narrow),
                                            values));
  return ArrayRef(std::move(l));
}

}  // namespace

namespace {

// How many rows a field can hold in a batch: its page's row count, but none when the page is
// missing or its values cannot fit in the file (a struct, the fewest of its children's).
uint64_t stored_rows(const Field& field, int32_t batch_id, const LegacyPageTable& table,
                     uint64_t file_size) {
  auto type = field.data_type();
  if (!type) return 0;
  if (type->id() == TypeId::kStruct) {
    if (field.children.empty()) return 0;
    uint64_t fewest = UINT64_MAX;
    for (const Field& child : field.children) {
      fewest = std::min(fewest, stored_rows(child, batch_id, table, file_size));
    }
    return fewest;
  }
  const LegacyPageEntry* e = table.get(field.id, batch_id);
  if (e == nullptr || e->position > file_size) return 0;
  const uint64_t room = file_size - e->position;
  const uint64_t n = e->length;
  std::optional<uint64_t> bytes;
  switch (type->id()) {
    case TypeId::kNull:
      return n;
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
      bytes = n < (uint64_t{1} << 40) ? std::optional<uint64_t>((n + 1) * 8) : std::nullopt;
      break;
    case TypeId::kList:
    case TypeId::kLargeList:
      if (n == 0) return 0;
      bytes = n < (uint64_t{1} << 40) ? std::optional<uint64_t>(
                                            n * (type->id() == TypeId::kLargeList ? 8 : 4))
                                      : std::nullopt;
      return bytes && *bytes <= room ? n - 1 : 0;
    case TypeId::kDictionary: {
      auto w = encoding::fixed_byte_width(type->dictionary_key_type());
      uint64_t b = 0;
      if (w && !__builtin_mul_overflow(n, *w, &b)) bytes = b;
      break;
    }
    default:
      bytes = plain_page_bytes(*type, n);
  }
  return bytes && *bytes <= room ? n : 0;
}

}  // namespace

Result<ArrayRef> LegacyFileReader::read_list(const std::shared_ptr<io::RangeReader>& reader,
                                             const Field& field, const DataType& type,
                                             int32_t batch_id, const LegacyPageTable& table,
                                             const ReadBatchParams& params) const {
  if (field.children.empty()) {
    return fail(TorvoError::invalid_input("the list field " + field.name + " has no child"));
  }
  const Field& child = field.children.front();
  TRY_ASSIGN(const LegacyPageEntry* page, lookup_page(table, field, batch_id));
  const DataType offset_type =
      type.id() == TypeId::kLargeList ? DataType::int64() : DataType::int32();
  const uint64_t w = type.id() == TypeId::kLargeList ? 8 : 4;
  if (page->length == 0 || page->length >= (uint64_t{1} << 40)) {
    return fail(TorvoError::io(fmt::format("the list field {} has an offsets page of {} entries",
                                           field.name, page->length)));
  }
  TRY(check_page_fits(*page, page->length * w));
  PlainDecoder offsets_decoder(reader, offset_type, page->position, page->length);
  const uint64_t rows = page->length - 1;
  auto read_offsets = [&](uint64_t s, uint64_t e) -> Result<std::vector<int64_t>> {
    TRY_ASSIGN(ArrayRef a, offsets_decoder.get_range(s, e));
    std::vector<int64_t> out(static_cast<size_t>(a->length()));
    for (int64_t i = 0; i < a->length(); ++i) {
      out[static_cast<size_t>(i)] = offset_type.id() == TypeId::kInt64
                                        ? a->as<arrow::Int64Array>().value(i)
                                        : a->as<arrow::Int32Array>().value(i);
      if (out[static_cast<size_t>(i)] < 0 ||
          (i > 0 && out[static_cast<size_t>(i)] < out[static_cast<size_t>(i) - 1])) {
        return fail(TorvoError::io("the offsets page of the list field " + field.name +
                                   " does not ascend from 0"));
      }
    }
    return out;
  };

  if (const auto* idx = std::get_if<ReadBatchParams::Indices>(&params.variant())) {
    const auto& r = *idx->indices;
    if (r.length() == 0) return arrow::new_empty_array(type);
    const uint32_t* v = r.raw_values();
    for (int64_t i = 1; i < r.length(); ++i) {
      if (v[i] < v[i - 1]) {
        return fail(TorvoError::invalid_input("rows taken from a batch must not descend"));
      }
    }
    const uint64_t i0 = v[0], ik = v[r.length() - 1];
    TRY_ASSIGN(auto pos, read_offsets(i0, ik + 2));
    // The child rows are listed before the child is read: offsets past what the child holds
    // are damage, not a reason to list billions of rows.
    const uint64_t child_rows_held = stored_rows(child, batch_id, table, file_size_);
    if (static_cast<uint64_t>(pos.back()) > child_rows_held) {
      return fail(TorvoError::io(
          fmt::format("the offsets page of the list field {} reaches row {} of a child of {} rows",
                      field.name, pos.back(), child_rows_held)));
    }
    // The distinct rows' child rows as one ascending take, then the repeats put back (null
    // children have no rows to list): one read of the child for the whole take, where a read
    // per row would cost a round trip each.
    TRY_ASSIGN(DataType child_type, child.data_type());
    const bool null_child = child_type.id() == TypeId::kNull;
    std::vector<uint32_t> child_rows;
    std::vector<int64_t> unique_offsets{0};
    std::vector<uint32_t> expand;
    expand.reserve(static_cast<size_t>(r.length()));
    for (int64_t i = 0; i < r.length(); ++i) {
      if (i == 0 || v[i] != v[i - 1]) {
        const int64_t a = pos[v[i] - i0], b = pos[v[i] - i0 + 1];
        if (b > std::numeric_limits<uint32_t>::max()) {
          return fail(TorvoError::io("list child rows beyond 32-bit row numbers"));
        }
        if (!null_child) {
          for (int64_t k = a; k < b; ++k) child_rows.push_back(static_cast<uint32_t>(k));
        }
        unique_offsets.push_back(unique_offsets.back() + (b - a));
      }
      expand.push_back(static_cast<uint32_t>(unique_offsets.size() - 2));
    }
    ArrayRef values;
    if (null_child) {
      values = arrow::new_null_array(DataType::null(), unique_offsets.back());
    } else if (child_rows.empty()) {
      values = arrow::new_empty_array(child_type);
    } else {
      TRY_ASSIGN(values, read_field_with(reader, child, batch_id, table,
                                         ReadBatchParams::indices(child_rows)));
    }
    TRY_ASSIGN(ArrayRef lists, build_list(type, unique_offsets, values));
    if (expand.size() + 1 == unique_offsets.size()) return lists;
    auto indices = arrow::UInt32Array::from_values(expand);
    TRY_ASSIGN(ArrayRef out, arrow::compute::take(*lists, *indices));
    return out;
  }
  uint64_t s = 0, e = rows;
  if (const auto* range = std::get_if<ReadBatchParams::Range>(&params.variant())) {
    s = range->start, e = range->end;
  } else if (const auto* to = std::get_if<ReadBatchParams::RangeTo>(&params.variant())) {
    e = to->end;
  } else if (const auto* from = std::get_if<ReadBatchParams::RangeFrom>(&params.variant())) {
    s = from->start;
  } else if (std::holds_alternative<ReadBatchParams::Ranges>(params.variant())) {
    return fail(TorvoError::not_supported("legacy pages cannot read a list of ranges"));
  }
  if (s >= e) return arrow::new_empty_array(type);
  // Checked before e + 1 is formed: the end a caller gives may be the largest row number.
  if (e > rows) {
    return fail(TorvoError::invalid_input(fmt::format(
        "List reader: request([{}..{}]) of the list field {} out of range: [0..{}]", s, e,
        field.name, rows)));
  }
  TRY_ASSIGN(auto pos, read_offsets(s, e + 1));
  const int64_t base = pos.front();
  for (auto& p : pos) p -= base;
  TRY_ASSIGN(ArrayRef values,
             read_field_with(reader, child, batch_id, table,
                             ReadBatchParams::Range{static_cast<uint64_t>(base),
                                                    static_cast<uint64_t>(base + pos.back())}));
  return build_list(type, pos, std::move(values));
}

namespace {

// Serves reads that lie inside runs of the file read ahead of time from those bytes, and every
// other read from the file.
class RunsReader final : public io::RangeReader {
 public:
  struct Run {
    uint64_t start;
    io::Bytes bytes;
  };
  RunsReader(std::shared_ptr<io::RangeReader> inner, std::vector<Run> runs)
      : inner_(std::move(inner)), runs_(std::move(runs)) {}

  std::string debug_string() const override { return inner_->debug_string(); }
  const io::ObjectPath& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return inner_->block_size(); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  bool reads_small_ranges_inline() const override { return inner_->reads_small_ranges_inline(); }
  io::ClientResult<uint64_t> size() override { return inner_->size(); }
  io::ClientResult<io::Bytes> read_range(io::ByteRange range) override {
    // The last run starting at or before the range.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), range.start,
                               [](uint64_t p, const Run& r) { return p < r.start; });
    if (it != runs_.begin()) {
      const Run& run = *std::prev(it);
      if (range.end >= range.start && range.end <= run.start + run.bytes.size()) {
        return run.bytes.slice(range.start - run.start, range.end - range.start);
      }
    }
    return inner_->read_range(range);
  }
  io::ClientResult<io::Bytes> read_all() override { return inner_->read_all(); }

 protected:
  size_t record_size() const override { return sizeof(*this); }

 private:
  std::shared_ptr<io::RangeReader> inner_;
  std::vector<Run> runs_;  // by start, not overlapping
};

// Bytes per row of a fixed-width page of `type`: the leaf width times the fixed list sizes above
// it; none for booleans (bit-packed), other types and anything that does not add up.
std::optional<uint64_t> fixed_row_width(const DataType& type) {
  if (!encoding::legacy::is_fixed_stride(type)) return std::nullopt;
  const DataType* leaf = &type;
  while (leaf->id() == TypeId::kFixedSizeList) leaf = &leaf->value_type();
  if (leaf->id() == TypeId::kBoolean) return std::nullopt;
  return plain_page_bytes(type, 1);
}

// The widest fixed-width page row among a field's pages (a struct's children); 0 for none.
uint64_t widest_fixed_row(const Field& field) {
  auto type = field.data_type();
  if (!type) return 0;
  if (type->id() == TypeId::kStruct) {
    uint64_t widest = 0;
    for (const Field& child : field.children) widest = std::max(widest, widest_fixed_row(child));
    return widest;
  }
  return fixed_row_width(*type).value_or(0);
}

// A reader that serves `ranges` (bytes decoders will read) from one read per run of ranges at
// most `max_gap` bytes apart, the bytes between them read too; `inner` itself when no run holds
// more than one range. Ranges that overlap (in a damaged file) are read apart.
Result<std::shared_ptr<io::RangeReader>> read_neighbours(
    const std::shared_ptr<io::RangeReader>& inner, std::vector<io::ByteRange> ranges,
    uint64_t max_gap) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const io::ByteRange& x, const io::ByteRange& y) { return x.start < y.start; });
  std::vector<RunsReader::Run> runs;
  size_t i = 0;
  while (i < ranges.size()) {
    size_t j = i + 1;
    uint64_t end = ranges[i].end;
    while (j < ranges.size() && ranges[j].start >= end && ranges[j].start - end <= max_gap) {
      end = ranges[j++].end;
    }
    // A lone range is left to the decoder's own read: reading it here saves nothing.
    if (j > i + 1) {
      auto read = inner->read_range({ranges[i].start, end});
      if (!read) return fail(store_error(std::move(read).error()));
      runs.push_back({ranges[i].start, std::move(*read)});
    }
    i = j;
  }
  if (runs.empty()) return inner;
  return std::shared_ptr<io::RangeReader>(std::make_shared<RunsReader>(inner, std::move(runs)));
}

}  // namespace

void LegacyFileReader::plain_byte_ranges(const Field& field, int32_t batch_id, uint64_t start,
                                         uint64_t end, std::vector<io::ByteRange>& out) const {
  auto type = field.data_type();
  if (!type) return;
  if (type->id() == TypeId::kStruct) {
    for (const Field& child : field.children) {
      plain_byte_ranges(child, batch_id, start, end, out);
    }
    return;
  }
  // Booleans and anything that does not add up are left to the page's own read, which reports
  // them.
  const auto row_width = fixed_row_width(*type);
  if (!row_width) return;
  const uint64_t width = *row_width;
  const LegacyPageEntry* page = page_table_->get(field.id, batch_id);
  if (page == nullptr || start >= end || end > page->length) return;
  uint64_t a = 0, b = 0;
  if (__builtin_mul_overflow(start, width, &a) || __builtin_mul_overflow(end, width, &b) ||
      __builtin_add_overflow(b, page->position, &b) || b > file_size_) {
    return;
  }
  out.push_back({page->position + a, b});
}

namespace {

// Bytes per row of a plain fixed-width column read straight into one buffer: primitives other
// than booleans (bit-packed), fixed-size binaries and lists (whose arrays need more than one
// buffer); none for anything else.
std::optional<uint64_t> plain_column_width(const Field& field) {
  auto type = field.data_type();
  if (!type || !encoding::legacy::is_fixed_stride(*type)) return std::nullopt;
  switch (type->id()) {
    case TypeId::kBoolean:
    case TypeId::kFixedSizeList:
    case TypeId::kFixedSizeBinary:
      return std::nullopt;
    default:
      break;
  }
  auto width = encoding::fixed_byte_width(*type);
  if (!width || *width == 0) return std::nullopt;
  return *width;
}

}  // namespace

Result<std::shared_ptr<io::RangeReader>> LegacyFileReader::with_runs_read(
    std::span<const std::pair<int32_t, std::pair<uint64_t, uint64_t>>> parts,
    const Schema& projection, std::vector<ArrayRef>* direct) const {
  // Only where a read is a system call: elsewhere the pages go out side by side as before.
  if (!reader_->reads_small_ranges_inline()) return reader_;
  std::vector<Piece> pieces;
  std::vector<io::ByteRange> ranges;
  // Buffers of the columns read straight into them, by field.
  std::vector<std::pair<size_t, io::MutableBytes>> buffers;
  for (size_t f = 0; f < projection.fields.size(); ++f) {
    const Field& field = projection.fields[f];
    ranges.clear();
    for (const auto& [batch, rows] : parts) {
      plain_byte_ranges(field, batch, rows.first, rows.second, ranges);
    }
    const auto width = direct && parts.size() > 1 ? plain_column_width(field) : std::nullopt;
    io::MutableBytes buffer;
    if (width && ranges.size() == parts.size()) {
      uint64_t total = 0;
      for (const io::ByteRange& r : ranges) total += r.length();
      if (!io::MutableBytes::try_allocate(total, buffer)) buffer = io::MutableBytes();
    }
    uint8_t* at = buffer.data();
    for (const io::ByteRange& r : ranges) {
      pieces.push_back({r, at});
      if (at) at += r.length();
    }
    if (at) buffers.emplace_back(f, std::move(buffer));
  }
  TRY_ASSIGN(auto reader, read_pieces(std::move(pieces)));
  for (auto& [f, buffer] : buffers) {
    TRY_ASSIGN(DataType type, projection.fields[f].data_type());
    const uint64_t rows = buffer.size() / *plain_column_width(projection.fields[f]);
    TRY_ASSIGN(auto data, arrow::ArrayData::make(type, static_cast<int64_t>(rows),
                                                 {nullptr, std::move(buffer).freeze().to_arrow()},
                                                 {}, nullptr, 0));
    (*direct)[f] = arrow::make_array(std::move(data));
  }
  return reader;
}

Result<std::shared_ptr<io::RangeReader>> LegacyFileReader::read_pieces(
    std::vector<Piece> pieces) const {
  const bool any_direct =
      std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.into != nullptr; });
  if (!any_direct && pieces.size() < 2) return reader_;
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) {
    return x.range.start < y.range.start;
  });
  // Runs of pieces, each starting where the one before ends (pieces that overlap, as in a
  // damaged file, are read apart).
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pieces[i].range.start == pieces[i - 1].range.end) {
      runs.back().second = i + 1;
    } else {
      runs.emplace_back(i, i + 1);
    }
  }
  if (!any_direct && runs.size() == pieces.size()) return reader_;
  std::vector<RunsReader::Run> kept;
  std::vector<std::span<uint8_t>> into;
  for (const auto& [first, last] : runs) {
    // A lone kept piece is left to the decoder's own read: reading it here saves nothing.
    if (last == first + 1 && pieces[first].into == nullptr) continue;
    uint64_t held = 0;
    for (size_t i = first; i < last; ++i) {
      if (!pieces[i].into) held += pieces[i].range.length();
    }
    io::MutableBytes bytes;
    if (!io::MutableBytes::try_allocate(held, bytes)) {
      return fail(TorvoError::io(fmt::format("out of memory reading {} bytes", held)));
    }
    into.clear();
    uint64_t at = 0;
    for (size_t i = first; i < last; ++i) {
      const Piece& p = pieces[i];
      uint8_t* to = p.into ? p.into : bytes.data() + at;
      if (!p.into) at += p.range.length();
      into.emplace_back(to, p.range.length());
    }
    const io::ByteRange run{pieces[first].range.start, pieces[last - 1].range.end};
    auto read = reader_->read_range_into(run, into);
    if (!read) return fail(store_error(std::move(read).error()));
    if (held == 0) continue;
    const io::Bytes frozen = std::move(bytes).freeze();
    at = 0;
    for (size_t i = first; i < last; ++i) {
      if (pieces[i].into) continue;
      kept.push_back({pieces[i].range.start, frozen.slice(at, pieces[i].range.length())});
      at += pieces[i].range.length();
    }
  }
  if (kept.empty()) return reader_;
  return std::shared_ptr<io::RangeReader>(std::make_shared<RunsReader>(reader_, std::move(kept)));
}

namespace {

// Threads for the reads within one legacy read. Reads wait on the store and on one another (a
// range's batch reads wait for their field reads), so the pool grows rather than queueing them.
runtime::ThreadPool& read_pool() {
  return runtime::blocking_pool_or([]() -> runtime::ThreadPool& {
    static std::unique_ptr<runtime::ThreadPool> pool =
        runtime::ThreadPool::make_blocking("torvo-legacy-read");
    return *pool;
  });
}

// read(0), ..., read(n - 1), at most `parallelism` at a time, results in order; the first
// failure (in order) is the result. One item runs on the calling thread.
template <class T>
Result<std::vector<T>> read_all_of(size_t n, uint64_t parallelism,
                                   const std::function<Result<T>(size_t)>& read) {
  std::vector<T> out;
  out.reserve(n);
  if (n <= 1 || parallelism <= 1) {
    for (size_t i = 0; i < n; ++i) {
      TRY_ASSIGN(T item, read(i));
      out.push_back(std::move(item));
    }
    return out;
  }
  size_t next = 0;
  runtime::Buffered<Result<T>> reads(
      read_pool(), static_cast<size_t>(std::min<uint64_t>(parallelism, n)),
      [&]() -> std::optional<typename runtime::Buffered<Result<T>>::Job> {
        if (next == n) return std::nullopt;
        const size_t i = next++;
        return [&read, i]() { return read(i); };
      },
      runtime::BufferedOrder::kOrdered);
  while (auto done = reads.next()) {
    if (!*done) return fail(TorvoError::internal("a legacy read did not finish"));
    auto& item = **done;
    if (!item) return fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The rows a selection of one batch covers, when it is a single stretch.
std::optional<std::pair<uint64_t, uint64_t>> rows_of(const ReadBatchParams& params,
                                                     uint64_t batch_rows) {
  if (const auto* r = std::get_if<ReadBatchParams::Range>(&params.variant())) {
    return std::pair{r->start, r->end};
  }
  if (std::holds_alternative<ReadBatchParams::RangeFull>(params.variant())) {
    return std::pair{uint64_t{0}, batch_rows};
  }
  if (const auto* t = std::get_if<ReadBatchParams::RangeTo>(&params.variant())) {
    return std::pair{uint64_t{0}, t->end};
  }
  if (const auto* f = std::get_if<ReadBatchParams::RangeFrom>(&params.variant())) {
    return std::pair{f->start, batch_rows};
  }
  return std::nullopt;
}

}  // namespace

Result<arrow::RecordBatch> LegacyFileReader::read_batch(int32_t batch_id,
                                                        const ReadBatchParams& params,
                                                        const Schema& projection) const {
  std::shared_ptr<io::RangeReader> reader = reader_;
  const auto& offsets = metadata_->batch_offsets;
  if (batch_id >= 0 && static_cast<size_t>(batch_id) + 1 < offsets.size()) {
    const uint64_t batch_rows = static_cast<uint64_t>(offsets[static_cast<size_t>(batch_id) + 1] -
                                                      offsets[static_cast<size_t>(batch_id)]);
    if (auto rows = rows_of(params, batch_rows)) {
      const std::pair<int32_t, std::pair<uint64_t, uint64_t>> part{batch_id, *rows};
      TRY_ASSIGN(reader, with_runs_read({&part, 1}, projection));
    }
  }
  // On a store whose small reads are system calls, a hand-off of each field to another thread
  // costs more than its read (most are served from the runs read above).
  const uint64_t parallelism = reader_->reads_small_ranges_inline() ? 1 : reader_->io_parallelism();
  return read_batch_with(reader, batch_id, params, projection, parallelism);
}

Result<arrow::RecordBatch> LegacyFileReader::read_batch_with(
    const std::shared_ptr<io::RangeReader>& reader, int32_t batch_id, const ReadBatchParams& params,
    const Schema& projection, uint64_t parallelism) const {
  if (projection.fields.empty()) return fail(TorvoError::invalid_input("no fields requested"));
  // Lists of ranges are cut into one read per range before they reach a legacy file's batches.
  // The selection is dispatched here, once for every field of the batch, rather than by each
  // field's decoder: the decoders take a range or a list of rows, the two forms a batch reads.
  if (std::holds_alternative<ReadBatchParams::Ranges>(params.variant())) {
    return fail(TorvoError::internal("ReadBatchParams::Ranges should not be used in v1 files"));
  }
  // The fields are read side by side, as many at once as the store serves in parallel.
  TRY_ASSIGN(auto columns,
             read_all_of<ArrayRef>(projection.fields.size(), parallelism, [&](size_t i) {
               return read_field_with(reader, projection.fields[i], batch_id, *page_table_, params);
             }));
  return make_batch(projection, std::move(columns));
}

Result<arrow::RecordBatch> LegacyFileReader::read_range(uint64_t start, uint64_t end,
                                                        const Schema& projection,
                                                        bool on_calling_thread) const {
  if (start >= end) {
    TRY_ASSIGN(arrow::Schema schema, projection.to_arrow());
    return arrow::RecordBatch::make_empty(std::make_shared<const arrow::Schema>(std::move(schema)));
  }
  TRY_ASSIGN(auto batches, metadata_->range_to_batches(start, end));
  if (projection.fields.empty()) return fail(TorvoError::invalid_input("no fields requested"));
  // Plain fixed-width columns of several batches go straight into one buffer each (on a store
  // where that pays, see with_runs_read).
  std::vector<ArrayRef> direct(projection.fields.size());
  TRY_ASSIGN(auto reader, with_runs_read(batches, projection, &direct));
  // The batches of the range are read side by side instead, each field after field, so that
  // no more reads than the store serves in parallel are in flight.
  const uint64_t parallelism = on_calling_thread ? 1 : reader_->io_parallelism();
  if (batches.size() == 1) {
    const auto& [batch, range] = batches.front();
    return read_batch_with(reader, batch, ReadBatchParams::Range{range.first, range.second},
                           projection, parallelism);
  }
  Schema rest;
  for (size_t f = 0; f < projection.fields.size(); ++f) {
    if (direct[f] == nullptr) rest.fields.push_back(projection.fields[f]);
  }
  // Each batch's other columns, field after field; then each column joined once.
  std::vector<std::vector<ArrayRef>> parts;
  if (!rest.fields.empty()) {
    TRY_ASSIGN(parts,
               read_all_of<std::vector<ArrayRef>>(batches.size(), parallelism, [&](size_t i) {
                 const auto& [batch, range] = batches[i];
                 const ReadBatchParams rows = ReadBatchParams::Range{range.first, range.second};
                 return read_all_of<ArrayRef>(rest.fields.size(), 1, [&](size_t f) {
                   return read_field_with(reader, rest.fields[f], batch, *page_table_, rows);
                 });
               }));
  }
  std::vector<ArrayRef> columns;
  columns.reserve(projection.fields.size());
  std::vector<ArrayRef> pieces(parts.size());
  size_t next = 0;
  for (size_t f = 0; f < projection.fields.size(); ++f) {
    if (direct[f] != nullptr) {
      columns.push_back(std::move(direct[f]));
      continue;
    }
    for (size_t b = 0; b < parts.size(); ++b) pieces[b] = std::move(parts[b][next]);
    ++next;
    // Joined here, after the reads: a copy of bytes already in memory, which a pool task would
    // only add a hand-over to while this thread waits for it.
    TRY_ASSIGN(ArrayRef joined, arrow::compute::concat(pieces));
    columns.push_back(std::move(joined));
  }
  return make_batch(projection, std::move(columns));
}

// The batches are read on the blocking pool unless `on_calling_thread`; joining the pieces into
// one batch is the caller's own work, done on its thread, as every blocking call here does.
Result<arrow::RecordBatch> LegacyFileReader::take(std::span<const uint32_t> rows,
                                                  const Schema& projection,
                                                  bool on_calling_thread) const {
  if (rows.empty()) return read_range(0, 0, projection);
  const uint64_t total = num_rows();
  std::vector<uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return rows[a] < rows[b]; });
  const auto& offsets = metadata_->batch_offsets;
  // A row past the file's last one falls in the batch after the last.
  if (rows[order.back()] >= total) {
    return fail(TorvoError::invalid_input(fmt::format(
        "batch_id: {} out of bounds", offsets.empty() ? size_t{0} : offsets.size() - 1)));
  }
  // The rows grouped by batch, and the batches' takes run side by side.
  std::vector<std::pair<int32_t, std::vector<uint32_t>>> groups;
  size_t i = 0;
  int32_t batch = 0;
  while (i < order.size()) {
    const uint64_t row = rows[order[i]];
    while (static_cast<uint64_t>(offsets[static_cast<size_t>(batch) + 1]) <= row) ++batch;
    const uint64_t first = static_cast<uint64_t>(offsets[static_cast<size_t>(batch)]);
    const uint64_t next = static_cast<uint64_t>(offsets[static_cast<size_t>(batch) + 1]);
    std::vector<uint32_t> local;
    while (i < order.size() && rows[order[i]] < next) {
      local.push_back(static_cast<uint32_t>(rows[order[i]] - first));
      ++i;
    }
    groups.emplace_back(batch, std::move(local));
  }
  // On a local file the stretches of fixed-width pages the rows lie in are read first, those at
  // most a block apart (rows of one page, or neighbouring pages) in one read, and the decoders
  // take from them.
  std::shared_ptr<io::RangeReader> reader = reader_;
  if (reader_->reads_small_ranges_inline()) {
    const uint64_t block = std::max<uint64_t>(reader_->block_size(), 1);
    uint64_t widest = 1;
    for (const Field& field : projection.fields) widest = std::max(widest, widest_fixed_row(field));
    const uint64_t gap_rows = std::max<uint64_t>(1, block / widest);
    std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>> stretches;
    for (const auto& [id, local] : groups) {
      uint64_t lo = local.front(), hi = local.front();
      for (uint32_t row : local) {
        if (row - hi > gap_rows) {
          stretches.push_back({id, {lo, hi + 1}});
          lo = row;
        }
        hi = row;
      }
      stretches.push_back({id, {lo, hi + 1}});
    }
    std::vector<io::ByteRange> ranges;
    for (const Field& field : projection.fields) {
      for (const auto& [id, rows] : stretches) {
        plain_byte_ranges(field, id, rows.first, rows.second, ranges);
      }
    }
    TRY_ASSIGN(reader, read_neighbours(reader_, std::move(ranges), block));
  }
  const uint64_t parallelism = on_calling_thread ? 1 : reader_->io_parallelism();
  const uint64_t per_batch = groups.size() > 1 ? 1 : parallelism;
  TRY_ASSIGN(auto parts, read_all_of<arrow::RecordBatch>(groups.size(), parallelism, [&](size_t g) {
               return read_batch_with(reader, groups[g].first,
                                      ReadBatchParams::indices(groups[g].second), projection,
                                      per_batch);
             }));
  arrow::RecordBatch sorted = parts.front();
  if (parts.size() > 1) {
    TRY_ASSIGN(sorted, arrow::compute::concat_batches(parts.front().schema(), parts));
  }
  // The rows come back in the order asked for, not sorted: the fragment reader pairs them with
  // the row addresses of that order.
  bool in_order = true;
  for (size_t k = 0; k < order.size() && in_order; ++k) in_order = order[k] == k;
  if (in_order) return sorted;
  std::vector<uint32_t> inverse(order.size());
  for (size_t k = 0; k < order.size(); ++k) inverse[order[k]] = static_cast<uint32_t>(k);
  auto indices = arrow::UInt32Array::from_values(inverse);
  TRY_ASSIGN(auto out, arrow::compute::take_record_batch(sorted, *indices));
  return out;
}

Result<std::optional<arrow::RecordBatch>> LegacyFileReader::read_page_stats(
    std::span<const int32_t> ids) const {
  if (!stats_ || !stats_->table || !metadata_->statistics) {
    return std::optional<arrow::RecordBatch>();
  }
  const Schema& schema = metadata_->statistics->schema;
  std::vector<int32_t> wanted;
  for (const Field& f : schema.fields) {
    std::string_view name = f.name;
    // A name is a field id as a signed decimal: one sign at most ("+-5" names nothing).
    if (name.starts_with('+')) {
      name.remove_prefix(1);
      if (name.starts_with('-')) continue;
    }
    int32_t id = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    wanted.push_back(f.id);
    for (const Field& c : f.children) wanted.push_back(c.id);
  }
  Schema projected = schema.project_by_ids(wanted, true);
  if (projected.fields.empty()) return std::optional<arrow::RecordBatch>();
  // The columns are read one after another: a file's statistics are one small page table of a
  // few values per batch, read once when a scan is planned, so parallel reads would save little.
  std::vector<ArrayRef> columns;
  for (const Field& f : projected.fields) {
    TRY_ASSIGN(ArrayRef a, read_field(f, 0, *stats_->table, ReadBatchParams::RangeFull{}));
    columns.push_back(std::move(a));
  }
  TRY_ASSIGN(auto batch, make_batch(projected, std::move(columns)));
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

}  // namespace torvo::file::legacy
