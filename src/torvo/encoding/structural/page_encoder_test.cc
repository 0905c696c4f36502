/*
 * Checks which page layout encode_page picks for given values, levels, field metadata and format
 * version, and how unravel_validity turns definition levels into a bitmap. Small builders make the
 * field, the values and the levels, and task_of joins them into a PageEncodeTask. A finished page
 * is sorted into a Page kind from its layout message and buffer count alone, so the tests pin the
 * choice of layout and not the bytes written.
 */
#include "torvo/encoding/structural/page_encoder.h"

#include <gtest/gtest.h>

#include "torvo/encoding/testing/test_util.h"

namespace torvo::encoding {
namespace {

using testing::fixed_width;

// The name is fixed because the error text expected further down quotes it.
Field field_of(arrow::DataType type, arrow::Metadata meta = {}) {
  auto f = Field::from_data_type(std::move(type));
  f->name = "col";
  f->metadata = std::move(meta);
  return *f;
}

PageEncodeTask task_of(Field field, DataBlock values, PageLevels levels, TorvoFileVersion version) {
  // Statistics are computed before the block moves into the task, so encode_page receives values
  // that already carry them.
  EXPECT_TRUE(values.compute_stat());
  PageEncodeTask t{std::move(field), std::move(values), std::move(levels), true, false,
                   std::make_shared<DefaultCompressionStrategy>(version), 0, 0, 0, version};
  t.num_rows = t.values.num_values();
  t.level_info_present = t.levels.def.has_value();
  return t;
}

// A lone item layer uses level 0 for present and 1 for null. With no list around it both are
// visible, hence the 1 at the end.
PageLevels nullable(std::vector<uint16_t> def) {
  return {std::nullopt, std::move(def), {DefinitionMeaning::kNullableItem}, 1};
}
PageLevels plain() { return {std::nullopt, std::nullopt, {DefinitionMeaning::kAllValidItem}, {}}; }

// Cutting to len can drop digits of i and so create repeats. With n 1000, len 3 and distinct 10,
// value 10 is "0/10" cut to "0/1", which leaves 91 different strings. The 50 long strings all stay
// different.
DataBlock strings(uint64_t n, uint64_t len, uint64_t distinct) {
  std::vector<int32_t> offsets{0};
  std::string data;
  for (uint64_t i = 0; i < n; ++i) {
    std::string v = std::to_string(i % distinct) + "/" + std::to_string(i);
    v.resize(len, '#');
    data += v;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  return testing::variable_width(offsets, data);
}

enum class Page { kAllNullSimple, kAllNullComplex, kConstant, kMiniBlock, kMiniBlockDict, kFullZip };

Page kind_of(const LayoutPage& p) {
  if (p.layout.has_constant_layout()) {
    const auto& c = p.layout.constant_layout();
    // Constant and all-null pages share one layout message, so an inline value or an odd number of
    // buffers is what marks a constant.
    if (c.has_inline_value() || p.buffers.size() % 2 == 1) return Page::kConstant;
    return p.buffers.empty() ? Page::kAllNullSimple : Page::kAllNullComplex;
  }
  if (p.layout.has_mini_block_layout()) {
    return p.layout.mini_block_layout().has_dictionary() ? Page::kMiniBlockDict : Page::kMiniBlock;
  }
  return Page::kFullZip;
}

TEST(PageEncoder, OrderOfPrecedence) {
  using V = TorvoFileVersion;
  // Holds a factory rather than a task, because encode_page takes its task by value and the first
  // case is built again after the loop.
  struct Case {
    std::string name;
    std::function<PageEncodeTask()> make;
    Page want;
  };
  std::vector<uint64_t> same(500, 7);
  std::vector<Case> cases = {
      {"only nulls", [] { return task_of(field_of(arrow::DataType::int32()),
                                         fixed_width<int32_t>({0, 0, 0}), nullable({1, 1, 1}), V::kV2_1); },
       Page::kAllNullSimple},
      {"no values", [] { return task_of(field_of(arrow::DataType::int32()), fixed_width<int32_t>({}),
                                        {std::vector<uint16_t>{1, 1}, std::vector<uint16_t>{2, 2},
                                         {DefinitionMeaning::kNullableItem, DefinitionMeaning::kEmptyableList}, 1},
                                        V::kV2_1); },
       Page::kAllNullComplex},
      {"equal values at 2.2", [&] { return task_of(field_of(arrow::DataType::uint64()), fixed_width(same), plain(), V::kV2_2); },
       Page::kConstant},
      {"equal values at 2.1", [&] { return task_of(field_of(arrow::DataType::uint64()), fixed_width(same), plain(), V::kV2_1); },
       Page::kMiniBlock},
      {"repeating strings", [] { return task_of(field_of(arrow::DataType::utf8()), strings(1000, 3, 10), plain(), V::kV2_1); },
       Page::kMiniBlockDict},
      {"255-byte strings", [] { return task_of(field_of(arrow::DataType::utf8()), strings(50, 255, 50), plain(), V::kV2_1); },
       Page::kMiniBlock},
      {"256-byte strings", [] { return task_of(field_of(arrow::DataType::utf8()), strings(50, 256, 50), plain(), V::kV2_1); },
       Page::kFullZip},
      {"fullzip asked", [] { return task_of(field_of(arrow::DataType::int32(), {{"torvo-encoding:structural-encoding", "fullzip"}}),
                                            fixed_width<int32_t>({1, 2, 3}), plain(), V::kV2_1); },
       Page::kFullZip},
      {"heavy levels", [] {
         // Three levels per value with 16 bits of levels: 12,288 > 8,192.
         std::vector<uint16_t> rep, def;
         // 255 needs 8 bits, so one repetition and one definition level take 16 bits together, and
         // the three pairs of a value take 48.
         for (int i = 0; i < 300; ++i) {
           rep.insert(rep.end(), {255, 0, 0});
           def.insert(def.end(), {0, 255, 255});
         }
         return task_of(field_of(arrow::DataType::int32()), fixed_width(std::vector<int32_t>(300, 1)),
                        {rep, def, {DefinitionMeaning::kNullableItem, DefinitionMeaning::kNullableAndEmptyableList}, 1},
                        V::kV2_1); },
       Page::kFullZip},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = encode_page(c.make());
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(kind_of(*page), c.want);
  }
  auto simple = encode_page(cases[0].make());
  EXPECT_EQ(simple->num_rows, 3u);
  EXPECT_EQ(simple->layout.constant_layout().layers(0), pb21::RepdefNullableItem);
  // An unrecognised setting is an error and does not fall back to the choice by value size, which
  // would be mini-block for 4-byte integers.
  EXPECT_TORVO_ERROR(encode_page(task_of(field_of(arrow::DataType::int32(),
                                                  {{"torvo-encoding:structural-encoding", "MiniBlock"}}),
                                         fixed_width<int32_t>({1, 2}), plain(), V::kV2_1)),
                     TorvoErrorKind::kInvalidInput,
                     "Cannot determine structural encoding for field col.  This typically indicates "
                     "an invalid value of the field metadata key torvo-encoding:structural-encoding");
}

TEST(PageEncoder, ValidityFromDefinitionLevels) {
  // Level 2 is above the highest visible level, 1, so it belongs to the list and has no value
  // slot. The other three entries read present, null, present, which is 0b101 with the lowest bit
  // first.
  PageLevels levels{std::nullopt, std::vector<uint16_t>{0, 1, 2, 0},
                    {DefinitionMeaning::kNullableItem, DefinitionMeaning::kNullableList}, 1};
  auto v = unravel_validity(levels, 3);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data()[0] & 0x7, 0b101);
  EXPECT_FALSE(unravel_validity(plain(), 3));
}

}  // namespace
}  // namespace torvo::encoding
