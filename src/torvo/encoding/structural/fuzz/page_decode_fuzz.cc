// Any bytes as the buffers of real mini-block, full-zip and constant pages: the layouts come
// from pages written at start-up, the fuzzed bytes replace one of their buffers.
//
// Input: page selector byte, buffer selector byte, row range bytes, then the buffer's bytes.
#include <cstddef>
#include <cstdint>

#include "torvo/encoding/structural/page_encoder.h"

namespace {

using namespace torvo::encoding;

struct Sample {
  LayoutPage page;
  arrow::DataType type;
};

std::vector<Sample> make_samples() {
  std::vector<Sample> out;
  auto add = [&](arrow::DataType type, DataBlock values, PageLevels levels,
                 TorvoFileVersion version, arrow::Metadata meta = {}) {
    auto field = torvo::Field::from_data_type(type);
    field->metadata = std::move(meta);
    (void)values.compute_stat();
    PageEncodeTask t{*field, std::move(values), std::move(levels), false, true,
                     std::make_shared<DefaultCompressionStrategy>(version), 0, 0, 0, version};
    t.num_rows = t.levels.rep ? 0 : (t.levels.def ? t.levels.def->size() : t.values.num_values());
    if (t.levels.rep) {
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
    rep[i] = i % 4 == 0;
  }
  auto block = [&] {
    return DataBlock(FixedWidthDataBlock{TorvoBuffer::from_typed_vec(ints), 32, ints.size(),
                                         BlockInfo()});
  };
  const std::vector<DefinitionMeaning> in_list = {DefinitionMeaning::kNullableItem,
                                                  DefinitionMeaning::kAllValidList};
  add(arrow::DataType::int32(), block(),
      {std::nullopt, def, {DefinitionMeaning::kNullableItem}, 1}, TorvoFileVersion::kV2_1);
  add(arrow::DataType::int32(), block(), {rep, def, in_list, 1}, TorvoFileVersion::kV2_2);
  add(arrow::DataType::int32(), block(), {rep, def, in_list, 1}, TorvoFileVersion::kV2_1,
      {{"torvo-encoding:structural-encoding", "fullzip"}});
  std::vector<int32_t> offsets{0};
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "scan=" + std::to_string(i % 37);
    offsets.push_back(static_cast<int32_t>(text.size()));
  }
  auto strings = [&] {
    return DataBlock(VariableWidthBlock{TorvoBuffer::from_vec({text.begin(), text.end()}),
                                        TorvoBuffer::from_typed_vec(offsets), 32, 500, BlockInfo()});
  };
  add(arrow::DataType::utf8(), strings(),
      {std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}}, TorvoFileVersion::kV2_1);
  add(arrow::DataType::utf8(), strings(),
      {std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}}, TorvoFileVersion::kV2_1,
      {{"torvo-encoding:structural-encoding", "fullzip"}});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Sample> samples = make_samples();
  // A harness whose sample pages failed to write would test nothing.
  if (samples.size() != 5) __builtin_trap();
  if (size < 4) return 0;
  const Sample& s = samples[data[0] % samples.size()];
  auto buffers = s.page.buffers;
  if (!buffers.empty()) {
    buffers[data[1] % buffers.size()] =
        TorvoBuffer::from_vec(std::vector<uint8_t>(data + 4, data + size));
  }
  DefaultDecompressionStrategy reader;
  const auto& layout = s.page.layout;
  if (layout.has_mini_block_layout()) {
    (void)decode_mini_block_page(buffers, layout.mini_block_layout(), reader);
    const uint64_t rows = s.page.num_rows;
    const uint64_t a = rows ? data[2] % (rows + 1) : 0;
    (void)decode_mini_block_rows(buffers, layout.mini_block_layout(), a,
                                 std::min<uint64_t>(rows, a + data[3]), reader);
  } else if (layout.has_full_zip_layout()) {
    const uint64_t rows = s.page.num_rows;
    const uint64_t a = rows ? data[2] % (rows + 1) : 0;
    const uint64_t b = a + (rows - a ? data[3] % (rows - a + 1) : 0);
    (void)decode_full_zip_rows(buffers, layout.full_zip_layout(), rows, a, b, reader);
  } else if (layout.has_constant_layout()) {
    (void)decode_constant_layout_page(buffers, layout.constant_layout(), s.type, reader);
  }
  return 0;
}
