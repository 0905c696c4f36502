/*
 * Draws random files from a seed, writes them to an in-memory store and checks that scans, takes
 * and ranges give back the rows that went in. `draw_case` fixes the columns and writer settings,
 * `run_case` builds the arrays and passes them to the version 2 or the legacy path, and both paths
 * end in `compare`. `shrink` reruns smaller cases while the outcome stays that of the first run.
 * `run_mixed_case` instead tightens nullability so that some batches have to be refused, then
 * expects the file to hold just the accepted ones. Random choices come from generators seeded by
 * the case, so adding or reordering a draw changes what existing seeds mean.
 */
#include "torvo/file/testing/round_trip.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/selection.h"
#include "platform/arrow/elementwise/cast.h"
#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"
#include "torvo/core/blob.h"
#include "torvo/file/file_writer.h"
#include "torvo/file/legacy/reader.h"
#include "torvo/file/legacy/writer.h"
#include "torvo/file/reader.h"
#include "torvo/file/reading.h"
#include "torvo/io/object_store.h"
#include "torvo/io/scheduler.h"

namespace torvo::file::testing {
namespace {

using arrow::ArrayRef;
using io::RowRange;
using V = TorvoFileVersion;

std::string_view pattern_name(NullPattern p) {
  switch (p) {
    case NullPattern::kRandom:
      return "random";
    case NullPattern::kNone:
      return "none";
    case NullPattern::kAll:
      return "all";
    case NullPattern::kAlternating:
      return "alternating";
    case NullPattern::kRuns:
      return "runs";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a pattern is added without a name.
  return "?";
}

// Encoding settings a leaf field's metadata may carry, each with the values drawn for it.
// Whether a fixed-size list item of this shape has a fixed width in every version.
bool fixed_width_item(const Shape& item) {
  if (item.kind != Shape::kLeaf) return false;
  const auto id = item.leaf.id();
  // The test names the types that are turned away, so a new leaf type of variable width would pass
  // as fixed until it is added here. Booleans are left out because Arrow stores them as bits, not
  // whole bytes.
  return !item.leaf.is_dictionary() && id != arrow::TypeId::kBoolean &&
         id != arrow::TypeId::kUtf8 && id != arrow::TypeId::kLargeUtf8 &&
         id != arrow::TypeId::kBinary && id != arrow::TypeId::kLargeBinary;
}

// Children draw before their parent from the same generator, so a change to how many numbers one
// shape takes shifts the settings of the shapes after it.
void draw_settings(Shape& s, std::mt19937& rng) {
  // A fixed-size list's item keeps no metadata of its own in the file's schema.
  if (s.kind == Shape::kFixedList) return;
  for (Shape& c : s.children) draw_settings(c, rng);
  // A struct of fixed-width fields may be packed: its rows stored as the fields side by side.
  if (s.kind == Shape::kStruct && rng() % 3 == 0 &&
      std::all_of(s.children.begin(), s.children.end(), fixed_width_item)) {
    // A packed struct stops here with this one setting. Its fields have already drawn theirs, so
    // they may carry compression or other keys as well.
    s.metadata["torvo-encoding:packed"] = "true";
    return;
  }
  // About one leaf or blob in three goes on to draw settings. Lists, maps and unpacked structs
  // leave without using up a draw here.
  if ((s.kind != Shape::kLeaf && s.kind != Shape::kBlob) || rng() % 3 != 0) return;
  struct Setting {
    const char* key;
    std::vector<const char*> values;
  };
  // Keys and values are picked by remainder over these lists, so adding, removing or moving an
  // entry changes the settings that existing seeds draw.
  static const std::vector<Setting> kSettings = {
      {"torvo-encoding:compression", {"none", "lz4", "zstd", "fsst"}},
      {"torvo-encoding:compression-level", {"1", "3", "9"}},
      {"torvo-encoding:rle-threshold", {"0", "0.5", "1"}},
      {"torvo-encoding:bss", {"on", "off", "auto"}},
      {"torvo-encoding:minichunk-size", {"512", "4096", "32768", "65536"}},
      {"torvo-encoding:dict-divisor", {"1", "2", "7"}},
      {"torvo-encoding:dict-size-ratio", {"0.3", "1"}},
      {"torvo-encoding:dict-values-compression", {"none", "lz4", "zstd"}},
      {"torvo-encoding:dict-values-compression-level", {"1", "6"}},
      {"torvo-encoding:structural-encoding", {"miniblock", "fullzip"}},
  };
  // One to three draws are made with repeats allowed. A key drawn twice keeps its later value, so
  // three draws may leave a single entry.
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const Setting& setting = kSettings[rng() % kSettings.size()];
    s.metadata[setting.key] = setting.values[rng() % setting.values.size()];
  }
}

// The column's rows as JSON, its nulls after its pattern.
std::string column_json(const ColumnCase& col, uint64_t rows, bool legacy) {
  // The generator depends on the column's own seed alone. Dropping another column therefore leaves
  // these values as they were, and asking for fewer rows gives a prefix of the same rows, which
  // lets `shrink` cut a case without changing what remains.
  std::mt19937 rng(col.seed);
  std::vector<double> nulls;
  // Five null rates are drawn even for `kNone`, which overwrites them on the next line, so the
  // pattern does not move the state from which the first value is drawn.
  for (int d = 0; d < 5; ++d) nulls.push_back(rng() % 2 ? 0.0 : 0.3);
  if (col.nulls == NullPattern::kNone) nulls.assign(5, 0.0);
  std::vector<double> inner = nulls;
  // Patterns that place the top-level nulls themselves draw their other rows with the first rate
  // at zero, so that a row meant to hold a value is not turned into a null by chance.
  inner[0] = 0.0;
  const bool can_be_empty = encoding::testing::is_list_like(col.shape);
  std::string json = "[";
  enum { kValues, kNulls, kEmpty } run = kValues;
  uint64_t run_left = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    std::string value;
    switch (col.nulls) {
      case NullPattern::kRandom:
      case NullPattern::kNone:
        value = encoding::testing::random_json(col.shape, rng, nulls, 0);
        break;
      case NullPattern::kAll:
        value = "null";
        break;
      case NullPattern::kAlternating:
        value = r % 2 ? encoding::testing::random_json(col.shape, rng, inner, 0) : "null";
        break;
      case NullPattern::kRuns:
        // A new run starts when the last one is used up. A run may be longer than the rows left,
        // in which case the end of the column cuts it off.
        if (run_left == 0) {
          const uint32_t k = rng() % 3;
          // A shape that cannot be empty takes the third choice as nulls too, so its runs are
          // nulls two times in three rather than one.
          run = k == 0 ? kValues : k == 1 ? kNulls : can_be_empty ? kEmpty : kNulls;
          // One run in three has 1 to 70000 rows and the others 1 to 40, so a long column mixes
          // short stretches with very long ones of a single sort.
          run_left = 1 + (rng() % 3 == 0 ? rng() % 70000 : rng() % 40);
        }
        --run_left;
        value = run == kNulls   ? "null"
                : run == kEmpty ? "[]"
                                : encoding::testing::random_json(col.shape, rng, inner, 0);
        break;
    }
    if (legacy) {
      // The legacy layout reads an empty string of a nullable column back as null: its cases
      // hold none.
      for (size_t at = value.find("\"\""); at != std::string::npos; at = value.find("\"\"", at)) {
        // The search resumes at the same position. That ends, because the text put in has no two
        // quotes side by side, and in JSON a string is followed by a comma, colon or bracket.
        value.replace(at, 2, "\"_\"");
      }
    }
    if (r) json += ",";
    json += value;
  }
  // With no rows this is "[]", an empty column of the right type.
  return json + "]";
}

// The type with every dictionary replaced by the type of its values: JSON builds dictionaries
// only at the top of an array, so nested ones are built from their values afterwards.
arrow::DataType plain_type(const arrow::DataType& t) {
  using arrow::DataType;
  using arrow::TypeId;
  const auto item = [](const arrow::Field& f) { return f.with_type(plain_type(f.type())); };
  // A dictionary is replaced by its value type as it stands: the value type is not walked in turn.
  if (t.is_dictionary()) return t.dictionary_value_type();
  switch (t.id()) {
    case TypeId::kStruct: {
      std::vector<arrow::Field> fields;
      for (const auto& f : t.fields()) fields.push_back(item(f));
      return DataType::struct_(std::move(fields));
    }
    case TypeId::kList:
      return DataType::list(item(t.value_field()));
    case TypeId::kLargeList:
      return DataType::large_list(item(t.value_field()));
    case TypeId::kFixedSizeList:
      return DataType::fixed_size_list(item(t.value_field()), t.list_size());
    case TypeId::kMap:
      // The map's value field is its entries struct, so the struct case of the recursive call
      // reaches both the key and the value.
      return DataType::map(item(t.value_field()), t.keys_sorted());
    default:
      return t;
  }
}

// `data` (of plain_type(target)) as `target`: each dictionary built from its values.
Result<arrow::ArrayDataRef> with_dictionaries(const arrow::ArrayDataRef& data,
                                              const arrow::DataType& target) {
  // Casting plain values to a dictionary type is what builds the keys and the dictionary. This
  // works at any depth because the recursion comes down to the dictionary's own array.
  if (target.is_dictionary()) {
    TRY_ASSIGN(ArrayRef cast, arrow::compute::cast(arrow::make_array(data), target));
    return cast->data();
  }
  // An array without children has no dictionary below it, so it is shared instead of rebuilt.
  if (data->children.empty()) return data;
  std::vector<arrow::ArrayDataRef> children;
  for (size_t i = 0; i < data->children.size(); ++i) {
    // A struct has a child for each of its fields. The other nested types have one child,
    // described by their value field, which for a map is the entries struct.
    const arrow::DataType& child = target.id() == arrow::TypeId::kStruct
                                       ? target.field(static_cast<int>(i)).type()
                                       : target.value_field().type();
    TRY_ASSIGN(auto c, with_dictionaries(data->children[i], child));
    children.push_back(std::move(c));
  }
  // Only the type and the children change. Validity and offset buffers are shared with the input,
  // so a rebuilt child must keep its length and order for those offsets to point at the same
  // items.
  return arrow::ArrayData::make_unchecked(target, data->length, data->buffers, std::move(children),
                                          data->dictionary, data->offset, data->null_count);
}

// The arrays of one case, in the form they are written and in the form the rows read back are held
// against.
struct Data {
  arrow::SchemaRef arrow_schema;
  // Whole columns, from which `compare` takes the expected rows, also where `batches` holds what
  // was really written.
  std::vector<ArrayRef> columns;
  // Per column, its batches' arrays when they were built batch by batch (else empty or absent).
  std::vector<std::vector<ArrayRef>> batches;

  // The size check matters for the data `run_mixed_case` assembles, which fills `columns` and
  // leaves `batches` without entries.
  bool built_per_batch(size_t column) const {
    return column < batches.size() && !batches[column].empty();
  }
};

// Values too many for one column of 8-bit keys, per batch few enough for any: keys wide enough
// hold the whole column.
arrow::DataType whole_column_type(const arrow::DataType& type) {
  return arrow::DataType::dictionary(arrow::DataType::uint32(), type.dictionary_value_type());
}

// Each column starts as plain values parsed from JSON and gets its dictionaries afterwards.
// Columns are named c0, c1 and so on by position, the names that failure messages use.
Result<Data> make_data(const RoundTripCase& c) {
  Data out;
  std::vector<arrow::Field> fields;
  for (size_t i = 0; i < c.columns.size(); ++i) {
    const arrow::Field f = encoding::testing::field_of(c.columns[i].shape, fmt::format("c{}", i));
    fields.push_back(f);
    TRY_ASSIGN(ArrayRef plain,
               arrow::testing::array_from_json(
                   plain_type(f.type()), column_json(c.columns[i], c.rows, c.version == V::kLegacy)));
    std::vector<ArrayRef> batches;
    if (c.batch_dictionaries && f.type().is_dictionary()) {
      // The batch size must be above zero or this loop would not advance. For 250 rows in batches
      // of 100 the lengths are 100, 100 and 50.
      for (uint64_t start = 0; start < c.rows; start += c.batch_rows) {
        const auto len = static_cast<int64_t>(std::min(c.batch_rows, c.rows - start));
        TRY_ASSIGN(ArrayRef batch,
                   arrow::compute::cast(plain->slice(static_cast<int64_t>(start), len), f.type()));
        // Each slice is cast by itself, so each batch gets a dictionary of its own and equal
        // values may have different keys from one batch to the next.
        batches.push_back(std::move(batch));
      }
      TRY_ASSIGN(ArrayRef whole, arrow::compute::cast(plain, whole_column_type(f.type())));
      out.columns.push_back(std::move(whole));
    } else {
      TRY_ASSIGN(auto data, with_dictionaries(plain->data(), f.type()));
      out.columns.push_back(arrow::make_array(std::move(data)));
    }
    // Pushed for each column, empty where nothing was built per batch, so that an index into
    // `batches` means the same column as in `columns`.
    out.batches.push_back(std::move(batches));
  }
  out.arrow_schema = arrow::Schema::make(std::move(fields));
  return out;
}

// Cuts the columns into the batches to write, none at all for zero rows. Where arrays were built
// per batch they are looked up by `start / batch_rows`, so the batch size must be the one
// `make_data` was given.
std::vector<arrow::RecordBatch> batches_of(const Data& d, uint64_t rows, uint64_t batch_rows) {
  std::vector<arrow::RecordBatch> out;
  for (uint64_t start = 0; start < rows; start += batch_rows) {
    const auto len = static_cast<int64_t>(std::min(batch_rows, rows - start));
    std::vector<ArrayRef> slices;
    for (size_t c = 0; c < d.columns.size(); ++c) {
      slices.push_back(d.built_per_batch(c)
                           ? d.batches[c][static_cast<size_t>(start / batch_rows)]
                           : d.columns[c]->slice(static_cast<int64_t>(start), len));
    }
    out.push_back(*arrow::RecordBatch::make(d.arrow_schema, std::move(slices)));
  }
  return out;
}

// A writer being made refuses a schema it cannot hold (NotSupported, InvalidInput, or Schema for
// a type no version can name, such as a time zone with ':').
bool refusal_of_schema(const TorvoError& e) {
  return e.kind() == TorvoErrorKind::kNotSupported || e.kind() == TorvoErrorKind::kInvalidInput ||
         e.kind() == TorvoErrorKind::kSchema;
}

// Once batches are written, only what the values themselves rule out is refused: a type the
// writer cannot store (NotSupported, Schema) or values a layout cannot store (nulls the legacy
// layout or null structs 2.0 cannot keep, dictionaries joined past their keys, a legacy file's
// batches of differing dictionaries). Any other error is a failed valid write.
bool refusal_of_values(const TorvoError& e) {
  // Invalid input by itself is too broad to count as a refusal, so the message decides. The
  // phrases have to match the writers' wording: if one is reworded there, proper refusals turn
  // into failed cases here.
  return e.kind() == TorvoErrorKind::kNotSupported || e.kind() == TorvoErrorKind::kSchema ||
         (e.kind() == TorvoErrorKind::kInvalidInput &&
          (e.to_string().find("cannot store") != std::string::npos ||
           e.to_string().find("does not fit keys of type") != std::string::npos ||
           e.to_string().find("every batch of a file must share it") != std::string::npos));
}

// The selections read back: every row, random rows (repeats, any order) and random ranges.
struct Selection {
  std::string name;
  std::vector<uint64_t> rows;
  std::vector<RowRange> ranges;  // empty: `rows` taken one by one
};

// The full scan is held as the range from 0 to `rows`, even for an empty file, because an empty
// `ranges` would make it a take.
std::vector<Selection> selections(uint64_t rows, std::mt19937_64& rng) {
  std::vector<Selection> out;
  out.push_back({"full scan", {}, {{0, rows}}});
  // The draws below take remainders by `rows`, which is undefined for zero.
  if (rows == 0) return out;
  Selection take{"take", {}, {}};
  // Between 1 and 40 row numbers, drawn independently, so a row may come up more than once. About
  // half of the takes are then sorted, the others stay in drawn order.
  for (uint64_t i = 0, n = 1 + rng() % 40; i < n; ++i) take.rows.push_back(rng() % rows);
  if (rng() % 2) std::sort(take.rows.begin(), take.rows.end());
  out.push_back(std::move(take));
  Selection ranges{"ranges", {}, {}};
  for (uint64_t i = 0, n = 1 + rng() % 4; i < n; ++i) {
    // A range starts inside the file, is up to a third of it long and is clipped at the end. With
    // 10 rows, a start of 9 and a length of 3 give the range 9 to 10. No range is empty, but they
    // may overlap and go backwards.
    const uint64_t a = rng() % rows, len = 1 + rng() % std::max<uint64_t>(1, rows / 3);
    ranges.ranges.push_back({a, std::min(rows, a + len)});
  }
  out.push_back(std::move(ranges));
  return out;
}

std::vector<uint64_t> rows_of(const Selection& s) {
  // The expected order is that of the request: ranges are laid out one after another as listed, so
  // overlapping ranges repeat their rows.
  if (s.ranges.empty()) return s.rows;
  std::vector<uint64_t> out;
  for (const RowRange& r : s.ranges) {
    for (uint64_t i = r.start; i < r.end; ++i) out.push_back(i);
  }
  return out;
}

// The type with every field nullable but map keys, which Arrow keeps non-null.
arrow::DataType loosened(const arrow::DataType& t) {
  using arrow::DataType;
  using arrow::TypeId;
  const auto item = [](const arrow::Field& f, bool nullable) {
    return arrow::Field(f.name(), loosened(f.type()), nullable, f.metadata());
  };
  switch (t.id()) {
    case TypeId::kStruct: {
      std::vector<arrow::Field> fields;
      for (const auto& f : t.fields()) fields.push_back(item(f, true));
      return DataType::struct_(std::move(fields));
    }
    case TypeId::kList:
      return DataType::list(item(t.value_field(), true));
    case TypeId::kLargeList:
      return DataType::large_list(item(t.value_field(), true));
    case TypeId::kFixedSizeList:
      return DataType::fixed_size_list(item(t.value_field(), true), t.list_size());
    // The map is rebuilt by hand because its levels differ: the entries struct and the key are
    // non-null, while the value becomes nullable like other fields.
    case TypeId::kMap: {
      const auto& entries = t.value_field().type();
      return DataType::map(arrow::Field(t.value_field().name(),
                                        DataType::struct_({item(entries.field(0), false),
                                                           item(entries.field(1), true)}),
                                        false),
                           t.keys_sorted());
    }
    default:
      return t;
  }
}


RoundTripResult failed(std::string what) { return {Outcome::kFailed, std::move(what)}; }

// The rows read (columns of batches read one after another) against the rows written.
std::optional<std::string> compare(const Data& d, const std::vector<arrow::RecordBatch>& got,
                                   const std::vector<uint64_t>& rows) {
  // The take needs 32-bit row numbers, so a case must have fewer rows than those can count.
  std::vector<uint32_t> indices(rows.begin(), rows.end());
  auto index_array = arrow::UInt32Array::from_values(indices);
  uint64_t total = 0;
  for (const auto& b : got) total += static_cast<uint64_t>(b.num_rows());
  // Checked ahead of the values because the loops below index `rows` by position in what was read.
  // A row taken twice counts twice on both sides.
  if (total != rows.size()) return fmt::format("{} rows read, {} wanted", total, rows.size());
  for (size_t c = 0; c < d.columns.size(); ++c) {
    auto want = arrow::compute::take(*d.columns[c], *index_array);
    if (!want) return "take of the expected rows: " + want.error().to_string();
    std::vector<ArrayRef> parts;
    for (const auto& b : got) {
      if (b.num_columns() != static_cast<int>(d.columns.size())) {
        return fmt::format("a batch of {} columns", b.num_columns());
      }
      parts.push_back(b.column(static_cast<int>(c)));
    }
    ArrayRef read;
    // A single batch is used as it is, and several are joined, so that batch borders play no part
    // in the comparison.
    if (parts.size() == 1) {
      read = parts[0];
    } else if (parts.empty()) {
      // No batch was read at all. The count check lets that through only when no rows were wanted,
      // so there is nothing to compare.
      continue;
    } else {
      auto joined = arrow::compute::concat(parts);
      if (!joined) return "concat of the rows read: " + joined.error().to_string();
      read = *joined;
    }
    if (read->length() != (*want)->length()) return "length";
    // A stored type may say nullable where the written one did not (a fixed-size list's item).
    if (!(read->type() == (*want)->type()) && loosened(read->type()) == loosened((*want)->type())) {
      *want = arrow::testing::with_type(*want, read->type());
    }
    // A column built batch by batch is held with wider keys than it was written with.
    if (d.built_per_batch(c)) {
      // Tested before the cast below, which would hide keys that came back in another width than
      // the schema asked for.
      if (!(read->type() == d.arrow_schema->field(static_cast<int>(c)).type())) {
        return fmt::format("column c{} reads as {}", c, read->type().to_string());
      }
      auto wide = arrow::compute::cast(read, (*want)->type());
      if (!wide) return "widening the keys read: " + wide.error().to_string();
      read = *wide;
    }
    for (int64_t i = 0; i < read->length(); ++i) {
      // Going row by row lets the message name the first row that differs, by its number in the
      // file. In a take of rows 7, 2 and 7 a mismatch at the second position is reported as row 2.
      if (!read->range_equals(**want, i, i, 1)) {
        return fmt::format("column c{} ({}): row {} reads {}, written {}", c,
                           d.columns[c]->type().to_string(), rows[static_cast<size_t>(i)],
                           read->slice(i, 1)->to_string(), (*want)->slice(i, 1)->to_string());
      }
    }
  }
  return std::nullopt;
}

// The file at `path` read back by a full scan, a take and ranges, against `d`'s rows.
RoundTripResult check_read_v2(const Data& d, uint64_t rows, uint64_t seed,
                              const std::shared_ptr<io::ObjectStore>& store,
                              const io::ObjectPath& path) {
  // Every step of opening is checked and a failure there fails the case, since by this point the
  // writer has reported the file as finished.
  auto inner = store->open_reader(path);
  if (!inner) return failed("open: " + inner.error().to_string());
  auto config = io::SchedulerConfig::for_io_parallelism(*store);
  if (!config) return failed("scheduler: " + config.error().to_string());
  auto scheduler = io::ScanScheduler::make(store, *config);
  if (!scheduler) return failed("scheduler: " + scheduler.error().to_string());
  auto reader = FileReader::open((*scheduler)->file_for_reader(*inner, 0), std::nullopt,
                                 TorvoCache::with_capacity(1 << 20));
  if (!reader) return failed("open: " + reader.error().to_string());
  // This generator is separate from the one that drew the case. A rerun with the same seed and row
  // count therefore asks for the same selections, however the columns were changed in between.
  std::mt19937_64 rng(seed * 31 + 7);
  for (const Selection& s : selections(rows, rng)) {
    // An empty `ranges` marks a take. Its row numbers are narrowed to 32 bits, as the read
    // parameters hold them.
    const ReadBatchParams params =
        s.ranges.empty()
            ? ReadBatchParams::indices(std::vector<uint32_t>(s.rows.begin(), s.rows.end()))
            : ReadBatchParams::ranges(s.ranges);
    // Small batches, but not so many that the run is spent handing out tasks.
    const auto batch = static_cast<uint32_t>(std::max<uint64_t>(1 + rng() % 2048, rows / 500));
    // For 1000000 rows the lower limit is 2000 rows a batch, so a full scan comes in at most 500
    // batches. Below 500 rows the limit is 0 and the draw of 1 to 2048 decides alone.
    auto got = read_all(**reader, params, batch);
    if (!got) return failed(s.name + ": " + got.error().to_string());
    if (auto wrong = compare(d, *got, rows_of(s))) return failed(s.name + ": " + *wrong);
  }
  return {};
}

// Writes the batches with the case's options, then reads the file back. A refusal at any step ends
// the case there, before anything is read, whatever batches went in earlier.
RoundTripResult run_v2(const RoundTripCase& c, const Data& d) {
  auto schema = torvo::Schema::try_from_arrow(*d.arrow_schema);
  // A type no file holds (nested past the levels a schema takes) is refused with the schema.
  if (!schema && schema.error().kind() == TorvoErrorKind::kSchema) {
    return {Outcome::kRefused, schema.error().to_string()};
  }
  if (!schema) return failed("schema: " + schema.error().to_string());
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  const auto path = io::ObjectPath::from_lenient("data/r.torvo");
  auto out = store->create_writer(path);
  if (!out) return failed("create: " + out.error().to_string());
  FileWriterOptions options;
  options.format_version = c.version;
  options.data_cache_bytes = c.cache_bytes;
  options.max_page_bytes = c.max_page_bytes;
  options.retain_input_arrays = c.retain_input_arrays;
  auto writer = FileWriter::make(std::move(*out), *schema, options);
  if (!writer) {
    // No values have been seen yet, so the wider rule applies: any invalid input reported here is
    // about the schema or the options.
    if (refusal_of_schema(writer.error())) return {Outcome::kRefused, writer.error().to_string()};
    return failed("make: " + writer.error().to_string());
  }
  for (const auto& batch : batches_of(d, c.rows, c.batch_rows)) {
    if (auto st = (*writer)->write_batch(batch); !st) {
      if (refusal_of_values(st.error())) return {Outcome::kRefused, st.error().to_string()};
      return failed("write_batch: " + st.error().to_string());
    }
    // Ending pages makes the encoders work on the batch at once, so values they cannot hold may be
    // refused here instead of at `finish`.
    if (c.end_pages) {
      if (auto st = (*writer)->end_pages(); !st) {
        if (refusal_of_values(st.error())) return {Outcome::kRefused, st.error().to_string()};
        return failed("end_pages: " + st.error().to_string());
      }
    }
  }
  auto written = (*writer)->finish();
  // Pages still held back are made by `finish`, so it may be the first call to meet values that
  // cannot be stored, and the rule for values applies to it too.
  if (!written && refusal_of_values(written.error())) {
    return {Outcome::kRefused, written.error().to_string()};
  }
  if (!written) return failed("finish: " + written.error().to_string());
  // Catches rows lost or doubled by the writer before any reader is involved, which tells a wrong
  // count from a wrong read.
  if (*written != c.rows) return failed(fmt::format("finish counts {} rows", *written));

  return check_read_v2(d, c.rows, c.seed, store, path);
}

// The legacy file at `path` (of the schema its writer left) read back against `d`'s rows.
RoundTripResult check_read_legacy(const Data& d, uint64_t rows, uint64_t seed,
                                  const io::ObjectStore& store, const io::ObjectPath& path,
                                  const torvo::Schema& stored) {
  // The reader is told the highest field id in the schema. `max_element` needs at least one id,
  // which holds because cases are drawn with at least one column and `shrink` keeps one.
  const std::vector<int32_t> ids = field_ids_pre_order(stored.fields);
  auto reader = legacy::LegacyFileReader::open(store, path, stored, 0, 0,
                                               *std::max_element(ids.begin(), ids.end()), nullptr);
  if (!reader) return failed("open: " + reader.error().to_string());
  std::mt19937_64 rng(seed * 31 + 7);
  for (const Selection& s : selections(rows, rng)) {
    std::vector<arrow::RecordBatch> got;
    if (s.ranges.empty()) {
      // This `rows` is the list of rows to take and hides the row count of the same name. A take
      // gives one batch, while ranges give one batch each, which `compare` joins.
      const std::vector<uint32_t> rows(s.rows.begin(), s.rows.end());
      auto taken = (*reader)->take(rows, stored);
      if (!taken) return failed(s.name + ": " + taken.error().to_string());
      got.push_back(std::move(*taken));
    } else {
      for (const RowRange& r : s.ranges) {
        auto range = (*reader)->read_range(r.start, r.end, stored);
        if (!range) return failed(s.name + ": " + range.error().to_string());
        got.push_back(std::move(*range));
      }
    }
    if (auto wrong = compare(d, got, rows_of(s))) return failed(s.name + ": " + *wrong);
  }
  return {};
}

// The legacy counterpart of `run_v2`. The case's cache size, page size, page ending and retained
// arrays are not passed on, so two legacy cases that differ only in those do the same work.
RoundTripResult run_legacy(const RoundTripCase& c, const Data& d) {
  auto schema = torvo::Schema::try_from_arrow(*d.arrow_schema);
  // A type no file holds (nested past the levels a schema takes) is refused with the schema.
  if (!schema && schema.error().kind() == TorvoErrorKind::kSchema) {
    return {Outcome::kRefused, schema.error().to_string()};
  }
  if (!schema) return failed("schema: " + schema.error().to_string());
  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  const auto path = io::ObjectPath::from_lenient("data/r.torvo");
  auto writer = legacy::LegacyFileWriter::create(*store, path, *schema, {},
                                                 legacy::write_schema_message);
  if (!writer) {
    if (refusal_of_schema(writer.error())) return {Outcome::kRefused, writer.error().to_string()};
    return failed("create: " + writer.error().to_string());
  }
  for (const auto& batch : batches_of(d, c.rows, c.batch_rows)) {
    // The writer takes a span of batches. Passing one at a time ties an error to a single batch.
    if (auto st = writer->write(std::span(&batch, 1)); !st) {
      if (refusal_of_values(st.error())) return {Outcome::kRefused, st.error().to_string()};
      return failed("write: " + st.error().to_string());
    }
  }
  auto written = writer->finish();
  // A legacy file of no batches has no page table to write: the writer refuses it.
  if (!written && ((c.rows == 0 && written.error().kind() == TorvoErrorKind::kInvalidInput) ||
                   refusal_of_values(written.error()))) {
    return {Outcome::kRefused, written.error().to_string()};
  }
  if (!written) return failed("finish: " + written.error().to_string());
  if (*written != c.rows) return failed(fmt::format("finish counts {} rows", *written));
  return check_read_legacy(d, c.rows, c.seed, *store, path, writer->schema());
}

// Cuts of a shape: each child in its place, and the shape's leaves made plain integers.
std::vector<Shape> smaller_shapes(const Shape& s) {
  // Collects shapes one step smaller than `s`. Each has fewer nodes or fewer metadata entries than
  // `s`, so repeated cutting comes to an end.
  std::vector<Shape> out;
  for (const Shape& c : s.children) {
    // A child standing in for its parent removes a level of nesting. The leaf of a fixed-size list
    // is not offered this way.
    if (c.kind != Shape::kLeaf || s.kind != Shape::kFixedList) out.push_back(c);
  }
  for (size_t i = 0; i < s.children.size(); ++i) {
    // Each cut of a child is put back into a copy of the whole shape, so a deep part can shrink
    // while everything around it stays.
    for (Shape& cut : smaller_shapes(s.children[i])) {
      Shape copy = s;
      copy.children[i] = std::move(cut);
      out.push_back(std::move(copy));
    }
    // Only shapes that can do with fewer children lose one, and never their last. A map needs both
    // its key and its value.
    if (s.children.size() > 1 && s.kind != Shape::kMap && s.kind != Shape::kList &&
        s.kind != Shape::kLargeList) {
      Shape copy = s;
      copy.children.erase(copy.children.begin() + static_cast<ptrdiff_t>(i));
      out.push_back(std::move(copy));
    }
  }
  if (!s.metadata.empty()) {
    // Settings go one at a time, so the ones left after shrinking are those the outcome depends
    // on. The loop walks `s` while erasing from the copy, which keeps its iterator valid.
    for (const auto& [k, v] : s.metadata) {
      Shape copy = s;
      copy.metadata.erase(k);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// Whether `version` holds the shape (the writer refuses the others).
bool holds(const Shape& s, V version, bool under_list) {
  switch (s.kind) {
    case Shape::kLeaf:
      // A time zone with ':' has no text in the schema.
      return s.leaf.id() != arrow::TypeId::kTimestamp ||
             s.leaf.timezone().value_or("").find(':') == std::string::npos;
    case Shape::kBlob:
      // `under_list` stays set through all deeper levels, so a blob inside a struct inside a list
      // is turned down just as one directly in the list.
      return !under_list;
    case Shape::kFixedList:
      // The item has to be a leaf of fixed width, so fixed-size lists nested in each other and
      // lists of strings count as not held.
      return fixed_width_item(s.children[0]) && holds(s.children[0], version, under_list);
    case Shape::kMap:
    case Shape::kStructGrid:
      if (version < V::kV2_2 || (s.kind == Shape::kStructGrid && under_list)) return false;
      break;
    default:
      break;
  }
  // A map counts as a list for what lies below it, which rules out blobs among its values.
  const bool list = s.kind == Shape::kList || s.kind == Shape::kLargeList || s.kind == Shape::kMap;
  return std::all_of(s.children.begin(), s.children.end(),
                     [&](const Shape& c) { return holds(c, version, under_list || list); });
}

bool has_struct(const Shape& s) {
  return s.kind == Shape::kStruct || s.kind == Shape::kStructGrid ||
         std::any_of(s.children.begin(), s.children.end(), has_struct);
}

bool is_text(const Shape& s) {
  // A dictionary has an id of its own, so a dictionary of strings is not text here, and
  // `draw_case` gives such a column no nulls in a legacy file unless the case may be refused.
  const auto id = s.leaf.id();
  return s.kind == Shape::kLeaf && (id == arrow::TypeId::kUtf8 || id == arrow::TypeId::kLargeUtf8 ||
                                    id == arrow::TypeId::kBinary || id == arrow::TypeId::kLargeBinary);
}

}  // namespace

// Lists the settings besides the seed because a shrunk case can no longer be drawn from its seed.
// Options that are unset or off are left out.
std::string RoundTripCase::describe() const {
  std::string out = fmt::format("seed {}: version {}, {} rows in batches of {}", seed,
                                version == V::kLegacy ? "legacy" : encoding::to_string(version),
                                rows, batch_rows);
  if (cache_bytes) out += fmt::format(", cache {}", *cache_bytes);
  if (max_page_bytes) out += fmt::format(", max page {}", *max_page_bytes);
  if (end_pages) out += ", pages end with each batch";
  if (retain_input_arrays) out += ", input arrays retained";
  if (batch_dictionaries) out += ", dictionaries per batch";
  for (size_t i = 0; i < columns.size(); ++i) {
    out += fmt::format("; c{} {} (nulls {}, values seed {})", i,
                       encoding::testing::describe(columns[i].shape),
                       pattern_name(columns[i].nulls), columns[i].seed);
  }
  return out;
}

// Draws a shape near a size or depth limit: a wide binary value, possibly wrapped, a fixed-size
// list of many small integers, a very deep nesting, or fixed-size lists within each other.
Shape limit_shape(std::mt19937& rng) {
  using arrow::DataType;
  const auto leaf = [](DataType type) {
    Shape s;
    s.kind = Shape::kLeaf;
    s.leaf = std::move(type);
    return s;
  };
  const auto around = [](Shape::Kind kind, Shape inner, int width) {
    Shape s;
    s.kind = kind;
    s.width = width;
    // At most one item per list, so that wrapping a wide or deep value does not multiply its size.
    s.most_items = 1;
    s.children.push_back(std::move(inner));
    return s;
  };
  // One below, at and one above 8 KiB and 128 KiB, so that an off-by-one at either size shows up.
  static constexpr int kWidths[] = {8191, 8192, 8193, 131071, 131072, 131073};
  const int width = kWidths[rng() % std::size(kWidths)];
  switch (rng() % 4) {
    case 0: {
      Shape s = leaf(DataType::fixed_size_binary(width));
      if (rng() % 2) s = around(Shape::kFixedList, std::move(s), 1 + static_cast<int>(rng() % 2));
      if (rng() % 3 == 0) s = around(rng() % 2 ? Shape::kList : Shape::kStruct, std::move(s), 0);
      return s;
    }
    case 1: {
      static const DataType kItems[] = {DataType::int8(), DataType::int16(), DataType::int64()};
      const DataType& item = kItems[rng() % std::size(kItems)];
      // The width is turned into a number of items. Bytes hit it exactly, while wider items round
      // down: 8193 over int64 gives 1024 items, which is 8192 bytes.
      const int dimension = std::max(1, width / static_cast<int>(*item.value_byte_width()));
      return around(Shape::kFixedList, leaf(item), dimension);
    }
    case 2: {
      static constexpr Shape::Kind kKinds[] = {Shape::kStruct, Shape::kList, Shape::kFixedList};
      const Shape::Kind kind = kKinds[rng() % std::size(kKinds)];
      Shape s = leaf(DataType::int32());
      // Between 62 and 65 wrappers of one kind around an integer, to land on both sides of the
      // nesting a schema takes. Those past it end as refused, not failed.
      for (int i = 0, levels = 62 + static_cast<int>(rng() % 4); i < levels; ++i) {
        s = around(kind, std::move(s), 1);
      }
      return s;
    }
    default: {
      Shape s = leaf(rng() % 2 ? DataType::float32() : DataType::fixed_size_binary(3));
      for (int i = 0, levels = 2 + static_cast<int>(rng() % 3); i < levels; ++i) {
        s = around(Shape::kFixedList, std::move(s), 1 + static_cast<int>(rng() % 3));
      }
      return s;
    }
  }
}

RoundTripCase draw_case(uint64_t seed, const DrawOptions& options) {
  // Only the low 32 bits of the seed reach this generator. The multiplier is odd, so seeds that
  // differ in those bits get different starting values. Seeds 1 and 4294967297 draw the same
  // columns, though their selections come from the full seed.
  std::mt19937 rng(static_cast<uint32_t>(seed * 2654435761u + 17));
  static constexpr V kVersions[] = {V::kLegacy, V::kV2_0, V::kV2_1, V::kV2_2, V::kV2_3};
  RoundTripCase c;
  c.seed = seed;
  // The argument of `value_or` is evaluated even when a version is given, so fixing the version
  // does not change how many numbers have been drawn before the columns.
  c.version = options.version.value_or(kVersions[rng() % std::size(kVersions)]);
  // Decided once for the whole case, so that all columns of a refusable case skip the checks on
  // what the version holds.
  const bool refusable = rng() % 8 == 0;
  for (uint32_t i = 0, n = 1 + rng() % 4; i < n; ++i) {
    ColumnCase col;
    // Mostly shapes the version holds; one case in eight draws any shape, to be refused.
    for (int tries = 0; tries < 50; ++tries) {
      // After 50 tries the last shape is kept even if the version does not hold it, so a refusal
      // can also come from a case not meant to be refused.
      col.shape = encoding::testing::random_any_shape(rng, 0, false, refusable);
      if (refusable || holds(col.shape, c.version, false)) break;
    }
    draw_settings(col.shape, rng);
    static constexpr NullPattern kPatterns[] = {NullPattern::kRandom, NullPattern::kNone,
                                                NullPattern::kAll, NullPattern::kAlternating,
                                                NullPattern::kRuns};
    // The pattern is drawn first and overwritten afterwards where the version cannot keep nulls,
    // so that the override takes no draw away from what follows.
    col.nulls = kPatterns[rng() % std::size(kPatterns)];
    // The legacy layout keeps nulls of strings only, and 2.0 keeps no null structs.
    if (!refusable && ((c.version == V::kLegacy && !is_text(col.shape)) ||
                       (c.version == V::kV2_0 && has_struct(col.shape)))) {
      col.nulls = NullPattern::kNone;
    }
    col.seed = static_cast<uint32_t>(rng());
    c.columns.push_back(std::move(col));
  }
  const bool long_case = options.long_every > 0 && rng() % options.long_every == 0;
  const uint64_t most = long_case ? options.most_long_rows : options.most_rows;
  // One case in ten has 0 to 3 rows, which covers the empty file. The others have from 1 row up to
  // the limit, and the `max` keeps a limit of 0 from being used as a divisor.
  c.rows = rng() % 10 == 0 ? rng() % 4 : 1 + rng() % std::max<uint64_t>(1, most);
  static constexpr uint64_t kBatches[] = {1, 7, 100, 1000, 4096, 1u << 20};
  c.batch_rows = kBatches[rng() % std::size(kBatches)];
  // One row per batch gets slow for long columns, so beyond 300 rows the size becomes 37.
  if (c.batch_rows == 1 && c.rows > 300) c.batch_rows = 37;
  static constexpr uint64_t kCaches[] = {1, 300, 6000, 64 * 1024, 1u << 20};
  // One case in three leaves the cache size unset. The page size below is the other way round and
  // is set in only one case of three.
  if (rng() % 3) c.cache_bytes = kCaches[rng() % std::size(kCaches)];
  static constexpr uint64_t kPages[] = {1, 4096, 64 * 1024, 1u << 20};
  if (rng() % 3 == 0) c.max_page_bytes = kPages[rng() % std::size(kPages)];
  c.end_pages = rng() % 5 == 0;
  c.retain_input_arrays = rng() % 4 == 0;
  if (options.limits_every > 0 && rng() % options.limits_every == 0) {
    ColumnCase& col = c.columns[rng() % c.columns.size()];
    // The whole shape is replaced, and with it the settings drawn for the old one.
    col.shape = limit_shape(rng);
    // Nulls at every level of the column, or none (what the legacy layout keeps).
    const bool none = c.version == V::kLegacy || rng() % 3 == 0;
    col.nulls = none ? NullPattern::kNone : NullPattern::kRandom;
    // At most 6 rows, since a single value of these shapes can take more than 128 KiB.
    c.rows = std::min<uint64_t>(c.rows, 1 + rng() % 6);
  }
  // Drawn last, so that a seed draws the rest of its case as before.
  if (options.batch_dictionaries_every > 0 && rng() % options.batch_dictionaries_every == 0) {
    c.batch_dictionaries = true;
    // With at most 100 rows a batch cannot need more than 100 keys, which even int8 has room for
    // with its 128 keys from zero up.
    c.batch_rows = std::min<uint64_t>(c.batch_rows, 100);
    // One more column of narrow keys, which the joins outgrow.
    using arrow::DataType;
    static const DataType kKeys[] = {DataType::int8(), DataType::uint8(), DataType::int16(),
                                     DataType::uint16()};
    static const DataType kValues[] = {DataType::utf8(), DataType::large_utf8(), DataType::binary(),
                                       DataType::int32()};
    ColumnCase narrow;
    narrow.shape.kind = Shape::kLeaf;
    narrow.shape.leaf = DataType::dictionary(kKeys[rng() % std::size(kKeys)],
                                             kValues[rng() % std::size(kValues)]);
    // The condition reads as "legacy, or a coin toss". For a legacy file no number is drawn,
    // because the first half already settles it.
    narrow.nulls = c.version == V::kLegacy || rng() % 2 ? NullPattern::kNone : NullPattern::kRandom;
    narrow.seed = static_cast<uint32_t>(rng());
    c.columns.push_back(std::move(narrow));
    for (ColumnCase& col : c.columns) {
      // With 300 values a whole column can outgrow the 128 keys of int8 and the 256 of uint8,
      // while each batch still fits. Dictionary columns drawn earlier get the same treatment, not
      // just the added one.
      if (col.shape.kind == Shape::kLeaf && col.shape.leaf.is_dictionary()) col.shape.distinct = 300;
    }
  }
  return c;
}

// The arrays are built anew on each call from the case alone, so running a case twice writes the
// same values.
RoundTripResult run_case(const RoundTripCase& c) {
  auto data = make_data(c);
  if (!data) return failed("values: " + data.error().to_string());
  return c.version == V::kLegacy ? run_legacy(c, *data) : run_v2(c, *data);
}

// Greedy search for a smaller case with the same outcome. Each accepted cut restarts the search
// from the smaller case, and it stops when no cut keeps the outcome.
RoundTripCase shrink(RoundTripCase c) {
  const RoundTripResult first = run_case(c);
  const auto still_fails = [&](const RoundTripCase& t) {
    // Only the outcome is compared, not the text, so the shrunk case may fail with another message
    // than the first one did.
    return run_case(t).outcome == first.outcome;
  };
  bool progress = true;
  while (progress) {
    progress = false;
    std::vector<RoundTripCase> tries;
    // The condition on the number of columns keeps the last one, since a case without columns
    // would have nothing to compare.
    for (size_t i = 0; c.columns.size() > 1 && i < c.columns.size(); ++i) {
      RoundTripCase t = c;
      t.columns.erase(t.columns.begin() + static_cast<ptrdiff_t>(i));
      tries.push_back(std::move(t));
    }
    // For 5 rows this offers 2, 5 and 4, and the 5 is skipped as no smaller. For 0 rows the last
    // entry wraps around to the largest value and is skipped by the same test.
    for (uint64_t rows : {c.rows / 2, c.rows - c.rows / 10, c.rows - 1}) {
      if (rows < c.rows) {
        RoundTripCase t = c;
        t.rows = rows;
        tries.push_back(std::move(t));
      }
    }
    // Batches that build their own dictionaries stay short enough for their keys.
    if (c.batch_rows < c.rows && !c.batch_dictionaries) {
      RoundTripCase t = c;
      t.batch_rows = c.rows;
      tries.push_back(std::move(t));
    }
    if (c.end_pages || c.max_page_bytes || c.cache_bytes || c.retain_input_arrays) {
      // The four options are cleared together. If the outcome needs one of them, this cut does not
      // hold and all of them stay.
      RoundTripCase t = c;
      t.end_pages = false;
      t.retain_input_arrays = false;
      t.max_page_bytes.reset();
      t.cache_bytes.reset();
      tries.push_back(std::move(t));
    }
    for (size_t i = 0; i < c.columns.size(); ++i) {
      for (Shape& s : smaller_shapes(c.columns[i].shape)) {
        RoundTripCase t = c;
        t.columns[i].shape = std::move(s);
        tries.push_back(std::move(t));
      }
    }
    // Cuts are tried in the order they were added, columns and rows before shapes, so that the
    // larger savings come first and later runs are cheaper. The first one that holds replaces `c`,
    // and the list is made again because it was built from the old case.
    for (RoundTripCase& t : tries) {
      if (still_fails(t)) {
        c = std::move(t);
        progress = true;
        break;
      }
    }
  }
  return c;
}

namespace {

// `t` with fields made non-null at random below the top (map keys stay as they are).
arrow::DataType tightened(const arrow::DataType& t, std::mt19937& rng) {
  using arrow::DataType;
  using arrow::TypeId;
  // A nullable field becomes non-null about one time in six. One that is non-null already stays
  // so, which means types only get stricter.
  const auto item = [&](const arrow::Field& f) {
    return arrow::Field(f.name(), tightened(f.type(), rng), f.nullable() && rng() % 6 != 0,
                        f.metadata());
  };
  switch (t.id()) {
    case TypeId::kStruct: {
      std::vector<arrow::Field> fields;
      for (const auto& f : t.fields()) fields.push_back(item(f));
      return DataType::struct_(std::move(fields));
    }
    case TypeId::kList:
      return DataType::list(item(t.value_field()));
    case TypeId::kLargeList:
      return DataType::large_list(item(t.value_field()));
    case TypeId::kFixedSizeList:
      return DataType::fixed_size_list(item(t.value_field()), t.list_size());
    case TypeId::kMap: {
      const auto& entries = t.value_field().type();
      // The key is passed on untouched and the entries struct stays non-null. Only the value is
      // tightened.
      return DataType::map(
          arrow::Field(t.value_field().name(),
                       DataType::struct_({entries.field(0), item(entries.field(1))}), false),
          t.keys_sorted());
    }
    default:
      return t;
  }
}

// Whether a level the array's type declares non-null (or `nullable` false at the top) holds a
// null of its own; a null fixed-size list's items are masked, as the platform's validation has
// them, and so are a null struct's members.
bool nulls_under_non_null(const arrow::Array& a, bool nullable) {
  using arrow::TypeId;
  if (!nullable && a.null_bitmap_data() != nullptr && a.null_count() > 0) return true;
  if (!nullable && a.type_id() == TypeId::kDictionary) {
    // A valid key may point at a null entry of the dictionary. The array's own bitmap does not
    // show such a null, so the keys are followed one by one.
    const auto& d = a.as<arrow::DictionaryArray>();
    for (int64_t i = 0; i < d.length(); ++i) {
      if (d.is_valid(i) && d.dictionary()->is_null(d.key(i))) return true;
    }
  }
  switch (a.type_id()) {
    case TypeId::kStruct: {
      // A member's slot under a null struct row is masked too.
      const auto& st = a.as<arrow::StructArray>();
      for (int i = 0; i < st.num_fields(); ++i) {
        const bool member_nullable = st.struct_fields()[static_cast<size_t>(i)].nullable();
        // Walks the stretches of valid rows and looks at the member only there. For rows valid,
        // null, valid, valid the slices are row 0 and rows 2 to 3, so whatever the member holds
        // under row 1 is not counted.
        for (int64_t at = 0; at < st.length();) {
          if (st.is_null(at)) {
            ++at;
            continue;
          }
          int64_t end = at;
          while (end < st.length() && st.is_valid(end)) ++end;
          if (nulls_under_non_null(*st.field(i)->slice(at, end - at), member_nullable)) return true;
          at = end;
        }
      }
      return false;
    }
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap: {
      // Items are reached through each row's own value, so items that no row refers to are not
      // looked at. For a map they are entries structs, whose key and value the struct case then
      // checks.
      const bool item_nullable = a.type().value_field().nullable();
      for (int64_t i = 0; i < a.length(); ++i) {
        ArrayRef items = a.type_id() == TypeId::kList ? a.as<arrow::ListArray>().value(i)
                         : a.type_id() == TypeId::kLargeList
                             ? a.as<arrow::LargeListArray>().value(i)
                             : a.as<arrow::MapArray>().value(i);
        if (nulls_under_non_null(*items, item_nullable)) return true;
      }
      return false;
    }
    case TypeId::kFixedSizeList: {
      const auto& l = a.as<arrow::FixedSizeListArray>();
      for (int64_t i = 0; i < l.length(); ++i) {
        // A null row of a fixed-size list still takes up its slots in the child array. Skipping it
        // keeps those fillers from counting as nulls.
        if (l.is_valid(i) && nulls_under_non_null(*l.value(i), l.value_field().nullable())) {
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

// A blob v2 column (input and the descriptions it reads back as): external blobs of claimed
// sizes up to the largest, now and then a null row or one of a kind no blob has (kind 7).
struct BlobColumn {
  // The field as it is written. Its extension name marks the struct as a blob v2 column.
  arrow::Field field;
  ArrayRef input, described;
};

BlobColumn blob_v2_column(uint64_t rows, std::mt19937& rng) {
  // From an empty blob past 2 GiB to the largest 64-bit values, which is possible because the rows
  // only claim a size and carry no data.
  static const uint64_t kSizes[] = {0,         1, 4096, (uint64_t{1} << 31) + 4096, UINT64_MAX - 1,
                                    UINT64_MAX};
  std::string in = "[", out = "[";
  for (uint64_t r = 0; r < rows; ++r) {
    const char* sep = r ? "," : "";
    if (rng() % 9 == 0) {
      in += std::string(sep) + "null";
      out += std::string(sep) + "null";
      continue;
    }
    // One row in forty gets the kind that must be refused. Such a row also goes into the expected
    // output to keep both arrays the same length, but its batch is never meant to be accepted.
    const int kind = rng() % 40 == 0 ? 7 : 2;
    const uint64_t size = kSizes[rng() % std::size(kSizes)];
    const auto id = static_cast<uint32_t>(rng() % 1000);
    in +=
        fmt::format("{}{{\"kind\": {}, \"blob_id\": {}, \"blob_size\": {}}}", sep, kind, id, size);
    out += fmt::format(
        "{}{{\"kind\": {}, \"position\": 0, \"size\": {}, \"blob_id\": {}, \"blob_uri\": \"\"}}",
        sep, kind, size, id);
  }
  const arrow::DataType input =
      arrow::DataType::struct_({arrow::Field("kind", arrow::DataType::uint8(), true),
                                arrow::Field("data", arrow::DataType::large_binary(), true),
                                arrow::Field("uri", arrow::DataType::utf8(), true),
                                arrow::Field("blob_id", arrow::DataType::uint32(), true),
                                arrow::Field("blob_size", arrow::DataType::uint64(), true),
                                arrow::Field("position", arrow::DataType::uint64(), true)});
  // The expected type is loosened because null rows and members must fit it, whatever nullability
  // the description type declares.
  BlobColumn c{
      arrow::Field("blob", input, true,
                   {{std::string(arrow::kExtensionNameKey), std::string(kBlobV2ExtensionName)}}),
      arrow::testing::json_array(input, in + "]"),
      arrow::testing::json_array(loosened(BLOB_V2_DESCRIPTION_TYPE()), out + "]")};
  return c;
}

bool has_unknown_blob_kind(const arrow::Array& a) {
  // Relies on the kind being the first member, as `blob_v2_column` lays it out. Null rows and null
  // kinds are passed over, since their stored number means nothing.
  const auto& st = a.as<arrow::StructArray>();
  const auto& kinds = st.field(0)->as<arrow::UInt8Array>();
  for (int64_t i = 0; i < a.length(); ++i) {
    if (st.is_valid(i) && kinds.is_valid(i) && kinds.raw_values()[i] > 3) return true;
  }
  return false;
}

}  // namespace

// Writes a file from a mix of good and bad batches. Bad ones must be refused, good ones taken or
// refused as values a layout cannot hold, and a refusal must write no bytes. The file has to read
// back as the accepted rows alone, unless the writer is spent, in which case no file may exist.
MixedResult run_mixed_case(uint64_t seed, const DrawOptions& options) {
  // Its batches are cut anew below, from one column's dictionary.
  DrawOptions one_dictionary = options;
  one_dictionary.batch_dictionaries_every = 0;
  RoundTripCase c = draw_case(seed, one_dictionary);
  // A generator of its own, so that the draws made here do not disturb the case that `draw_case`
  // makes from the same seed.
  std::mt19937 rng(static_cast<uint32_t>(seed * 7919u + 3));
  // Nulls at every version and depth: a layout that keeps none must refuse them.
  for (ColumnCase& col : c.columns) {
    if (rng() % 3 == 0) col.nulls = NullPattern::kRandom;
  }
  static constexpr uint64_t kBatches[] = {1, 3, 10, 50, 400};
  // Smaller batches than `draw_case` may choose, so that one bad row spoils few others and a file
  // is likely to have both accepted and refused batches.
  c.batch_rows = kBatches[rng() % std::size(kBatches)];
  if (c.batch_rows == 1 && c.rows > 100) c.batch_rows = 3;
  MixedResult out;
  // Taken after the patterns and the batch size were changed, so the text tells what is really
  // run.
  out.description = c.describe();
  // Returns `out` with the counters gathered so far, so a failure still shows how many batches
  // came before it.
  const auto failed_with = [&](std::string what) {
    out.outcome = Outcome::kFailed;
    out.text = std::move(what);
    return out;
  };
  auto loose = make_data(c);
  if (!loose) return failed_with("values: " + loose.error().to_string());
  // What is written: the columns under types with some levels non-null; what reads back: the
  // same values.
  std::vector<arrow::Field> fields;
  Data written, expected;
  for (size_t i = 0; i < loose->columns.size(); ++i) {
    const arrow::Field& f = loose->arrow_schema->field(static_cast<int>(i));
    const arrow::DataType type = tightened(f.type(), rng);
    fields.emplace_back(f.name(), type, rng() % 6 != 0, f.metadata());
    // The values are relabelled and keep their nulls, also at levels the new type calls non-null.
    // These are the nulls that make a batch invalid.
    written.columns.push_back(arrow::testing::with_type(loose->columns[i], type));
  }
  expected.columns = written.columns;
  if (c.version >= V::kV2_2 && c.version != V::kLegacy && rng() % 3 == 0) {
    BlobColumn blob = blob_v2_column(c.rows, rng);
    out.description += "; blob v2 column";
    fields.push_back(blob.field);
    written.columns.push_back(blob.input);
    expected.columns.push_back(blob.described);
  }
  written.arrow_schema = arrow::Schema::make(fields);
  auto schema = torvo::Schema::try_from_arrow(*written.arrow_schema);
  if (!schema) return failed_with("schema: " + schema.error().to_string());

  std::shared_ptr<io::ObjectStore> store = io::ObjectStore::memory();
  const auto path = io::ObjectPath::from_lenient("data/m.torvo");
  // Exactly one of the two writers is set from here on, and `v2` being null means the legacy one
  // is in use.
  std::unique_ptr<FileWriter> v2;
  std::optional<legacy::LegacyFileWriter> old;
  if (c.version == V::kLegacy) {
    auto w =
        legacy::LegacyFileWriter::create(*store, path, *schema, {}, legacy::write_schema_message);
    if (!w && refusal_of_schema(w.error())) {
      out.outcome = Outcome::kRefused;
      out.text = w.error().to_string();
      return out;
    }
    if (!w) return failed_with("create: " + w.error().to_string());
    old.emplace(std::move(*w));
  } else {
    auto o = store->create_writer(path);
    if (!o) return failed_with("create: " + o.error().to_string());
    FileWriterOptions wo;
    wo.format_version = c.version;
    wo.data_cache_bytes = c.cache_bytes;
    wo.max_page_bytes = c.max_page_bytes;
    wo.retain_input_arrays = c.retain_input_arrays;
    auto w = FileWriter::make(std::move(*o), *schema, wo);
    if (!w && refusal_of_schema(w.error())) {
      out.outcome = Outcome::kRefused;
      out.text = w.error().to_string();
      return out;
    }
    if (!w) return failed_with("make: " + w.error().to_string());
    v2 = std::move(*w);
  }
  const auto tell = [&]() -> Result<uint64_t> { return v2 ? v2->tell() : old->tell(); };
  std::vector<std::vector<ArrayRef>> accepted(expected.columns.size());
  uint64_t accepted_rows = 0;
  // Tells whether the latest refusal was for an invalid batch. Such a refusal must leave the
  // writer usable, so a spent writer right after it is a failure.
  bool last_refused_invalid = false;
  for (uint64_t start = 0, b = 0; start < c.rows; start += c.batch_rows, ++b) {
    const auto len = static_cast<int64_t>(std::min(c.batch_rows, c.rows - start));
    std::vector<ArrayRef> slices;
    bool invalid = false;
    for (size_t i = 0; i < written.columns.size(); ++i) {
      slices.push_back(written.columns[i]->slice(static_cast<int64_t>(start), len));
      // Worked out from the arrays before the writer sees them, so the writer's answer is held
      // against an independent one.
      invalid = invalid || nulls_under_non_null(*slices.back(), fields[i].nullable()) ||
                (fields[i].extension_name() == kBlobV2ExtensionName &&
                 has_unknown_blob_kind(*slices.back()));
    }
    // Built unchecked because the batch may break its own schema on purpose, and it is the writer
    // that has to notice.
    const auto batch = arrow::RecordBatch::make_unchecked(written.arrow_schema, slices, len);
    // The position before the write, compared after a refusal to show that nothing of the batch
    // reached the file.
    auto before = tell();
    if (!before) return failed_with("tell: " + before.error().to_string());
    Result<void> st = v2 ? v2->write_batch(batch) : old->write(std::span(&batch, 1));
    // A batch taken whose pages then fail to be made leaves the writer spent, as a partial take.
    bool pages_failed = false;
    if (st && v2 && c.end_pages) {
      st = v2->end_pages();
      // An invalid batch should have been stopped by `write_batch`. If only its pages fail, it was
      // already taken, which counts as a failure just as a full acceptance does.
      pages_failed = !st;
      if (pages_failed && invalid) {
        return failed_with(fmt::format(
            "batch {} (rows {}..) holds nulls under a non-null field or an unknown blob kind and "
            "was taken",
            b, start));
      }
    }
    ++out.batches;
    if (st) {
      if (invalid) {
        return failed_with(
            fmt::format("batch {} (rows {}..) holds nulls under a non-null field or "
                        "an unknown blob kind and was taken",
                        b, start));
      }
      for (size_t i = 0; i < expected.columns.size(); ++i) {
        // Slices of what should be read back, not of what was written. The two differ for a blob
        // column.
        accepted[i].push_back(expected.columns[i]->slice(static_cast<int64_t>(start), len));
      }
      accepted_rows += static_cast<uint64_t>(len);
      continue;
    }
    const std::string text = st.error().to_string();
    if (pages_failed || text.find("takes no more calls") != std::string::npos) {
      if (!pages_failed && last_refused_invalid) {
        return failed_with(fmt::format(
            "batch {}: a batch refused by its checks left the writer spent: {}", b, text));
      }
      // The encoders refused values of an earlier batch they had partly taken: the writer ends
      // there, and must not finish a file.
      out.spent = true;
      if (auto f = v2->finish(); f) return failed_with("a spent writer finished its file");
      // An error from the existence check counts against the case as well, since it leaves the
      // absence of the file unproven.
      if (auto e = store->exists(path); !e || *e) return failed_with("a spent writer left a file");
      return out;
    }
    ++out.refused;
    last_refused_invalid = invalid;
    // Values a layout or an encoder cannot hold are refused as input the caller can change
    // (the legacy layout's nulls, 2.0 null structs, values an encoder takes no page of); any
    // other failure of a batch is a fault.
    if (!invalid && !refusal_of_schema(st.error())) {
      return failed_with(fmt::format("batch {}: a valid batch failed: {}", b, text));
    }
    if (!invalid && !refusal_of_values(st.error()) &&
        text.find("cannot hold null structs") == std::string::npos) {
      // Counts the refusals of valid batches that match none of the known messages, so it is a
      // part of `refused`.
      ++out.refused_by_encoders;
    }
    // A refusal must come before any page of the batch is written. Otherwise the file would hold
    // bytes of rows it does not count.
    auto after = tell();
    if (!after || *after != *before) {
      return failed_with(fmt::format("batch {}: the refused batch wrote bytes ({})", b, text));
    }
  }
  auto rows = v2 ? v2->finish() : old->finish();
  if (!rows) {
    // A legacy file of no batches has no page table to write.
    if (c.version == V::kLegacy && accepted_rows == 0) return out;
    // Values the encoders refuse only when their pages are made, at finish, or a writer spent
    // by such a refusal of an earlier batch: no file may be left.
    const std::string text = rows.error().to_string();
    // The same three error kinds as for a schema are accepted here, without looking at the
    // message, because the values were valid but could not be encoded.
    if (refusal_of_schema(rows.error())) {
      if (auto e = store->exists(path); !e || *e) {
        return failed_with("a refused finish left a file: " + text);
      }
      out.spent = true;
      out.text = text;
      return out;
    }
    return failed_with("finish: " + text);
  }
  if (*rows != accepted_rows) {
    return failed_with(fmt::format("finish counts {} rows, {} were taken", *rows, accepted_rows));
  }
  // Joins the accepted slices so that positions match the file. With batches of 10 and the second
  // one refused, written row 20 is row 10 of the file. A column with nothing accepted becomes an
  // empty slice, which keeps its type.
  for (size_t i = 0; i < expected.columns.size(); ++i) {
    if (accepted[i].empty()) {
      expected.columns[i] = expected.columns[i]->slice(0, 0);
    } else if (accepted[i].size() == 1) {
      expected.columns[i] = accepted[i][0];
    } else {
      auto joined = arrow::compute::concat(accepted[i]);
      if (!joined) return failed_with("concat: " + joined.error().to_string());
      expected.columns[i] = *joined;
    }
  }
  // `expected` has no schema set. `compare` reads the schema only for columns built batch by
  // batch, and there are none here.
  const RoundTripResult read =
      v2 ? check_read_v2(expected, accepted_rows, seed, store, path)
         : check_read_legacy(expected, accepted_rows, seed, *store, path, old->schema());
  if (read.outcome == Outcome::kFailed) return failed_with(read.text);
  return out;
}

}  // namespace torvo::file::testing
