// Any bytes as the buffers of real mini-block, full-zip and constant pages: the layouts come
// from pages written at start-up, the fuzzed bytes replace one of their buffers.
//
// Input: page selector byte, buffer selector byte, row range bytes, then the buffer's bytes.
// With the top bit of the first byte set, the bytes replace a buffer of a page of a nested or
// blob column instead (selectors: column, page, buffer) and the whole rows are decoded; with
// the next bit set too, they replace the blob values written out of line.
#include <cstddef>
#include <cstdint>

#include "torvo/encoding/structural/field_encoders.h"
#include "torvo/encoding/structural/page_encoder.h"

namespace {

using namespace torvo::encoding;

// An intact page and its Arrow type. The type is kept because the decoder for constant pages takes
// it as an argument.
struct Sample {
  LayoutPage page;
  arrow::DataType type;
};

// Writes the pages whose buffers later get replaced. A page that fails to encode is left out
// silently here; the entry point's check for exactly five samples catches it, so adding or
// removing a call to add means changing that number.
std::vector<Sample> make_samples() {
  std::vector<Sample> out;
  auto add = [&](arrow::DataType type, DataBlock values, PageLevels levels,
                 TorvoFileVersion version, arrow::Metadata meta = {}) {
    auto field = torvo::Field::from_data_type(type);
    field->metadata = std::move(meta);
    (void)values.compute_stat();
    PageEncodeTask t{*field,
                     std::move(values),
                     std::move(levels),
                     false,
                     true,
                     std::make_shared<DefaultCompressionStrategy>(version),
                     0,
                     0,
                     0,
                     version};
    // Rows are counted from the task, since the arguments have been moved into it. Without
    // repetition levels a row is one level, or one value if there are no definition levels either.
    t.num_rows = t.levels.rep ? 0 : (t.levels.def ? t.levels.def->size() : t.values.num_values());
    if (t.levels.rep) {
      // With lists, a row begins at each repetition level 1: the 3000 levels below, one start in
      // four, make 750 rows.
      for (auto r : *t.levels.rep) t.num_rows += r == 1;
    }
    auto page = encode_page(std::move(t));
    if (page) out.push_back({std::move(*page), type});
  };
  std::vector<int32_t> ints(3000);
  std::vector<uint16_t> def(3000), rep(3000);
  for (size_t i = 0; i < ints.size(); ++i) {
    ints[i] = static_cast<int32_t>(i % 50);
    def[i] = i % 9 == 0;
    // Index 0 gives 1, so the stream opens with the start of a row, and each list has four items.
    rep[i] = i % 4 == 0;
  }
  // Builds a new block per call, because add moves the one it is given into the task.
  auto block = [&] {
    return DataBlock(
        FixedWidthDataBlock{TorvoBuffer::from_typed_vec(ints), 32, ints.size(), BlockInfo()});
  };
  // The list layer is always valid and takes no level of its own, so the 0 and 1 in def keep their
  // meaning as valid and null items.
  const std::vector<DefinitionMeaning> in_list = {DefinitionMeaning::kNullableItem,
                                                  DefinitionMeaning::kAllValidList};
  add(arrow::DataType::int32(), block(), {std::nullopt, def, {DefinitionMeaning::kNullableItem}, 1},
      TorvoFileVersion::kV2_1);
  add(arrow::DataType::int32(), block(), {rep, def, in_list, 1}, TorvoFileVersion::kV2_2);
  // The same values and levels as the sample before, but the metadata asks for the full-zip form.
  add(arrow::DataType::int32(), block(), {rep, def, in_list, 1}, TorvoFileVersion::kV2_1,
      {{"torvo-encoding:structural-encoding", "fullzip"}});
  // Five hundred strings with 37 distinct texts, "scan=0" to "scan=36", and one more offset than
  // strings.
  std::vector<int32_t> offsets{0};
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "scan=" + std::to_string(i % 37);
    offsets.push_back(static_cast<int32_t>(text.size()));
  }
  auto strings = [&] {
    return DataBlock(VariableWidthBlock{TorvoBuffer::from_vec({text.begin(), text.end()}),
                                        TorvoBuffer::from_typed_vec(offsets), 32, 500,
                                        BlockInfo()});
  };
  add(arrow::DataType::utf8(), strings(),
      {std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}},
      TorvoFileVersion::kV2_1);
  add(arrow::DataType::utf8(), strings(),
      {std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}}, TorvoFileVersion::kV2_1,
      {{"torvo-encoding:structural-encoding", "fullzip"}});
  return out;
}

// Spectra as lists of peaks (struct of m/z and a note) and lists of lists of ints, with null
// lists, empty lists and null items, over several pages.
struct Nested {
  // The schema and the encoded pages stay together, since decode_nested needs both to make a
  // reader.
  arrow::SchemaRef schema;
  PagesInMemory pages;
};

// Builds three columns of 90 rows, encodes them and returns nothing if any step fails, which the
// entry point treats as fatal. The row number decides each length and null, so each process starts
// from the same pages.
std::optional<Nested> make_nested() {
  using arrow::DataType;
  const int rows = 90;
  std::vector<std::optional<double>> mz;
  std::vector<std::optional<std::string>> note;
  std::vector<int32_t> peak_offsets{0};
  std::vector<uint8_t> peak_valid;
  std::vector<std::optional<int32_t>> ints;
  std::vector<int32_t> inner{0}, outer{0};
  for (int r = 0; r < rows; ++r) {
    // Row r has r % 4 peaks, so every fourth row is an empty list. The second peak of a row lacks
    // its note and the third its m/z, which puts the nulls of the two struct members at different
    // positions.
    for (int i = 0; i < r % 4; ++i) {
      mz.push_back(i == 2 ? std::nullopt : std::optional<double>(100.0 + r + i));
      note.push_back(i == 1 ? std::nullopt : std::optional<std::string>("p" + std::to_string(r)));
    }
    peak_offsets.push_back(static_cast<int32_t>(mz.size()));
    // A null list may still cover items: row 5 is null, but its offsets span one peak. The writer
    // must cope with items hidden under a null.
    peak_valid.push_back(r % 11 != 5);
    for (int l = 0; l < r % 3; ++l) {
      // The first inner list of a row is empty and the second holds one int, null when r is a
      // multiple of 5. Row 5 is thus [[], [null]].
      for (int i = 0; i < l; ++i) ints.push_back(r % 5 ? std::optional<int32_t>(r) : std::nullopt);
      inner.push_back(static_cast<int32_t>(ints.size()));
    }
    // Counts inner lists, not ints; the leading 0 in inner is not a list, hence the - 1. After row
    // 2, inner is {0, 0, 0, 1} and outer ends with 3.
    outer.push_back(static_cast<int32_t>(inner.size() - 1));
  }
  // The views point into the strings of note, which must not change or go away before the string
  // array is built.
  std::vector<std::optional<std::string_view>> note_views;
  for (const auto& n : note) {
    note_views.push_back(n ? std::optional<std::string_view>(*n) : std::nullopt);
  }
  const arrow::Field mz_f("mz", DataType::float64(), true), note_f("note", DataType::utf8(), true);
  auto peaks = arrow::StructArray::make(
      {mz_f, note_f}, {arrow::Float64Array::from(mz), arrow::StringArray::from(note_views)});
  if (!peaks) return std::nullopt;
  const arrow::Field peak_f("item", (*peaks)->type(), true);
  // Arrow validity is one bit per row, lowest bit first, with 1 for valid. Ninety rows round up to
  // 12 bytes, and row 5 clears bit 5 of byte 0.
  std::vector<uint8_t> bits((peak_valid.size() + 7) / 8, 0);
  for (size_t i = 0; i < peak_valid.size(); ++i) {
    if (peak_valid[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  auto spectra =
      arrow::ListArray::make(peak_f, arrow::Buffer::from_vector(peak_offsets), *peaks,
                             arrow::NullBuffer::make(arrow::Buffer::from_vector(bits), 0, rows));
  const arrow::Field int_f("item", DataType::int32(), true);
  auto lists = arrow::ListArray::make(int_f, arrow::Buffer::from_vector(inner),
                                      arrow::Int32Array::from(ints));
  if (!spectra || !lists) return std::nullopt;
  const arrow::Field list_f("item", (*lists)->type(), true);
  auto nested = arrow::ListArray::make(list_f, arrow::Buffer::from_vector(outer), *lists);
  if (!nested) return std::nullopt;
  std::vector<std::optional<std::string_view>> raw;
  static const std::string kBytes(200, 'r');
  // Lengths cycle through 0, 40, 80, 120 and 160 bytes, with each sixth row null, so the blob
  // column has null, empty and filled values. The views need kBytes to outlive them.
  for (int r = 0; r < rows; ++r) {
    raw.push_back(r % 6 == 2 ? std::nullopt
                             : std::optional<std::string_view>(std::string_view(kBytes).substr(
                                   0, static_cast<size_t>(r % 5 * 40))));
  }
  auto blobs = arrow::LargeBinaryArray::from(raw);
  auto schema = arrow::Schema::make(
      {arrow::Field("peaks", (*spectra)->type(), true),
       arrow::Field("nested", (*nested)->type(), true),
       arrow::Field("raw", DataType::large_binary(), true, {{"torvo-encoding:blob", "true"}})});
  std::vector<arrow::RecordBatch> batches;
  // Batches two and three are slices that start at rows 30 and 60, so the encoder also meets
  // arrays that do not begin at their parent's first row.
  for (int start = 0; start < rows; start += 30) {
    auto b = arrow::RecordBatch::make(
        schema,
        {(*spectra)->slice(start, 30), (*nested)->slice(start, 30), blobs->slice(start, 30)});
    if (!b) return std::nullopt;
    batches.push_back(*b);
  }
  EncoderOptions options;
  // Smaller than the columns' data: the 133 m/z slots alone take 1064 bytes.
  options.column_cache_bytes = 600;
  auto pages = encode_in_memory(*schema, batches, TorvoFileVersion::kV2_1, options);
  if (!pages) return std::nullopt;
  return Nested{schema, std::move(*pages)};
}

// Needs at least 4 bytes, because the payload starts at data + 4; the caller checks this. Read
// results are ignored, as an error is a proper answer to damaged bytes and only a crash counts.
void decode_nested(const Nested& n, const uint8_t* data, size_t size) {
  // A copy, because the sample is shared by every input of the process and must stay intact.
  auto buffers = n.pages.buffers;
  auto reader = StructuralReader::make(n.schema, n.pages.columns, n.pages.num_rows, true);
  // The reader is made from undamaged metadata, so a failure here is a broken harness and not an
  // effect of the input.
  if (!reader) __builtin_trap();
  // Here the pages stay intact and only the out-of-line values change; selector bytes 1 to 3 go
  // unused.
  if (data[0] & 0x40) {
    MemoryPageSource source(std::move(buffers),
                            TorvoBuffer::from_vec(std::vector<uint8_t>(data + 4, data + size)));
    (void)(*reader)->read({{0, n.pages.num_rows}}, source);
    return;
  }
  auto& column = buffers[data[1] % buffers.size()];
  // Guards the modulo below, which would otherwise divide by zero for a column without pages; the
  // next check does the same for a page without buffers.
  if (column.empty()) return;
  auto& page = column[data[2] % column.size()];
  if (page.empty()) return;
  // An input of exactly 4 bytes puts an empty buffer here.
  page[data[3] % page.size()] = TorvoBuffer::from_vec(std::vector<uint8_t>(data + 4, data + size));
  MemoryPageSource source(std::move(buffers), TorvoBuffer::from_vec(n.pages.external));
  (void)(*reader)->read({{0, n.pages.num_rows}}, source);
}

}  // namespace

// The samples are static, so they are encoded once, on the first input, and then reused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::optional<Nested> nested = make_nested();
  if (!nested) __builtin_trap();
  static const std::vector<Sample> samples = make_samples();
  // A harness whose sample pages failed to write would test nothing.
  if (samples.size() != 5) __builtin_trap();
  // Four selector bytes are read on either path before the payload begins.
  if (size < 4) return 0;
  if (data[0] & 0x80) {
    decode_nested(*nested, data, size);
    return 0;
  }
  const Sample& s = samples[data[0] % samples.size()];
  auto buffers = s.page.buffers;
  // A page may have no buffers, and then there is nothing to replace and the modulo would divide
  // by zero; the page is still decoded.
  if (!buffers.empty()) {
    buffers[data[1] % buffers.size()] =
        TorvoBuffer::from_vec(std::vector<uint8_t>(data + 4, data + size));
  }
  DefaultDecompressionStrategy reader;
  const auto& layout = s.page.layout;
  if (layout.has_mini_block_layout()) {
    (void)decode_mini_block_page(buffers, layout.mini_block_layout(), reader);
    const uint64_t rows = s.page.num_rows;
    // The start may equal the row count, and adding 1 keeps the divisor above zero. The end is
    // clamped to the row count in the call below.
    const uint64_t a = rows ? data[2] % (rows + 1) : 0;
    (void)decode_mini_block_rows(buffers, layout.mini_block_layout(), a,
                                 std::min<uint64_t>(rows, a + data[3]), reader);
  } else if (layout.has_full_zip_layout()) {
    const uint64_t rows = s.page.num_rows;
    const uint64_t a = rows ? data[2] % (rows + 1) : 0;
    // Wraps the length instead of clamping it, so a <= b <= rows holds. With 500 rows, a = 255 and
    // a last selector of 250, the length is 250 % 246 = 4 and b is 259.
    const uint64_t b = a + (rows - a ? data[3] % (rows - a + 1) : 0);
    (void)decode_full_zip_rows(buffers, layout.full_zip_layout(), rows, a, b, reader);
  } else if (layout.has_constant_layout()) {
    (void)decode_constant_layout_page(buffers, layout.constant_layout(), s.type, reader);
  }
  return 0;
}
