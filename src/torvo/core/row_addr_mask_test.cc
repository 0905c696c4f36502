/*
 * Tests the mask algebra and the Arrow decoding. The algebra is checked twice: against exact
 * expected sets, and row by row on random masks against a plain model of SQL's three-valued logic.
 * The decoding tests serialize sets into a two-element Binary array, read it back as a mask, and
 * also feed in damaged bytes and wrong array shapes.
 */
#include "torvo/core/row_addr_mask.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace torvo {
namespace {

RowAddrTreeMap set_of(std::initializer_list<uint64_t> addrs) {
  RowAddrTreeMap s;
  for (uint64_t a : addrs) s.insert(a);
  return s;
}

RowAddrMaskWithNulls allow(RowAddrTreeMap rows, RowAddrTreeMap nulls = {}) {
  return RowAddrMaskWithNulls::allow_list({std::move(rows), std::move(nulls)});
}
RowAddrMaskWithNulls block(RowAddrTreeMap rows, RowAddrTreeMap nulls = {}) {
  return RowAddrMaskWithNulls::block_list({std::move(rows), std::move(nulls)});
}

// The three-valued answer of a mask for one row.
std::optional<bool> answer(const RowAddrMaskWithNulls& m, uint64_t addr) {
  // The null set has to be asked first, because it overrides whatever rows says about the address.
  if (m.set().null_rows.contains(addr)) return std::nullopt;
  bool listed = m.set().rows.contains(addr);
  return m.kind() == MaskKind::kAllowList ? listed : !listed;
}

std::optional<bool> sql_or(std::optional<bool> a, std::optional<bool> b) {
  // Comparing an empty optional with true or false gives false, so a null operand matches neither
  // test and true still wins over null.
  if (a == true || b == true) return true;
  if (a == false && b == false) return false;
  return std::nullopt;
}
std::optional<bool> sql_and(std::optional<bool> a, std::optional<bool> b) {
  if (a == false || b == false) return false;
  if (a == true && b == true) return true;
  return std::nullopt;
}

struct AlgebraCase {
  const char* name;
  bool is_or;
  RowAddrMaskWithNulls left;
  RowAddrMaskWithNulls right;
  RowAddrMaskWithNulls expected;
};

// Equality covers the kind and both sets, so a result that answers every row correctly but is
// stored differently fails here.
TEST(RowAddrMaskWithNullsTest, ExactRepresentation) {
  RowAddrTreeMap full4;
  full4.inner.emplace(4, FragmentSelection::full());
  // In the first case row 3 is null on the left and allowed on the right, so it ends up allowed
  // and the null set is empty. In "true and null is null", row 7 is in the result's null set but
  // not in its rows, and its answer is still null.
  const AlgebraCase cases[] = {
      {"null or true is true", true, allow(set_of({1, 2}), set_of({3})), allow(set_of({3})),
       allow(set_of({1, 2, 3}))},
      {"allow or block", true, allow(set_of({1})), block(set_of({1, 2})), block(set_of({2}))},
      {"block or allow", true, block(set_of({1, 2})), allow(set_of({1})), block(set_of({2}))},
      {"block or block", true, block(set_of({1, 2})), block(set_of({2, 3})), block(set_of({2}))},
      {"allow and allow with null", false, allow(set_of({1, 2}), set_of({2})),
       allow(set_of({2, 3})), allow(set_of({2}), set_of({2}))},
      {"allow and block", false, allow(set_of({1, 2})), block(set_of({2})), allow(set_of({1}))},
      {"block and allow", false, block(set_of({2})), allow(set_of({1, 2})), allow(set_of({1}))},
      {"true and null is null", false, allow(set_of({7})), block(set_of({7}), set_of({7})),
       allow({}, set_of({7}))},
      {"block and block", false, block(set_of({1})), block(set_of({2})), block(set_of({1, 2}))},
      {"full stays a marker", true, allow(full4), allow(set_of({1})),
       allow(RowAddrTreeMap::union_(full4, set_of({1})))},
  };
  for (const auto& c : cases) {
    auto got = c.is_or ? RowAddrMaskWithNulls::or_(c.left, c.right)
                       : RowAddrMaskWithNulls::and_(c.left, c.right);
    EXPECT_EQ(got, c.expected) << c.name << ": " << got.set().rows.debug_string() << " / "
                               << got.set().null_rows.debug_string();
  }
}

// Random masks over a few rows: every row of every result follows three-valued logic.
TEST(RowAddrMaskWithNullsTest, RowWiseThreeValuedLogic) {
  // The fixed seed makes every run draw the same masks, so a reported trial number can be
  // reproduced.
  std::mt19937 rng(7);
  constexpr uint64_t kRows = 8;
  auto random_mask = [&](bool allow_list) {
    RowAddrTreeMap rows, nulls;
    for (uint64_t r = 0; r < kRows; ++r) {
      if (rng() % 2) rows.insert(r);
      // Nulls are drawn independently of rows, so null rows occur both inside and outside the
      // listed set.
      if (rng() % 4 == 0) nulls.insert(r);
    }
    return allow_list ? allow(std::move(rows), std::move(nulls))
                      : block(std::move(rows), std::move(nulls));
  };
  for (int trial = 0; trial < 400; ++trial) {
    // The two conditions step through all four pairings of kinds: trial 0 is allow with allow, 1
    // block with allow, 2 allow with block, 3 block with block.
    auto left = random_mask(trial % 2 == 0);
    auto right = random_mask((trial / 2) % 2 == 0);
    auto ored = RowAddrMaskWithNulls::or_(left, right);
    auto anded = RowAddrMaskWithNulls::and_(left, right);
    // Rows 8 and 9 are in no set, so they check the default answer: false for an allow list, true
    // for a block list.
    for (uint64_t r = 0; r < kRows + 2; ++r) {
      EXPECT_EQ(answer(ored, r), sql_or(answer(left, r), answer(right, r))) << trial << " " << r;
      EXPECT_EQ(answer(anded, r), sql_and(answer(left, r), answer(right, r))) << trial << " " << r;
    }
  }
}

}  // namespace
}  // namespace torvo

namespace torvo {
namespace {

uint64_t addr(uint32_t fragment, uint32_t offset) { return make_row_addr(fragment, offset); }

std::optional<std::string> bytes_of(const std::optional<RowAddrTreeMap>& set) {
  // An absent set becomes a null element, whereas an empty set would still become bytes.
  if (!set) return std::nullopt;
  std::vector<uint8_t> b = set->serialize();
  return std::string(b.begin(), b.end());
}

arrow::ArrayRef mask_array(const std::optional<RowAddrTreeMap>& block,
                           const std::optional<RowAddrTreeMap>& allow) {
  // The views below point into these strings, so both must be alive while the array is built.
  const auto b = bytes_of(block), a = bytes_of(allow);
  return arrow::BinaryArray::from(std::vector<std::optional<std::string_view>>{
      b ? std::optional<std::string_view>(*b) : std::nullopt,
      a ? std::optional<std::string_view>(*a) : std::nullopt});
}

TEST(RowAddrMaskFromArrowTest, ListsCombineAsTheirElementsSay) {
  RowAddrTreeMap full4;
  full4.inner.emplace(4, FragmentSelection::full());
  struct Case {
    const char* name;
    std::optional<RowAddrTreeMap> block, allow;
    RowAddrMask expected;
  };
  const Case kCases[] = {
      {"allow minus block", set_of({addr(1, 2)}), set_of({addr(1, 2), addr(1, 3)}),
       RowAddrMask::allow_list(set_of({addr(1, 3)}))},
      {"allow alone", std::nullopt, set_of({addr(2, 9)}),
       RowAddrMask::allow_list(set_of({addr(2, 9)}))},
      {"block alone", full4, std::nullopt, RowAddrMask::block_list(full4)},
      {"neither", std::nullopt, std::nullopt, RowAddrMask::block_list({})},
  };
  for (const auto& c : kCases) {
    auto mask = RowAddrMask::from_arrow(*mask_array(c.block, c.allow));
    ASSERT_TRUE(mask.has_value()) << c.name << ": " << mask.error().to_string();
    EXPECT_EQ(*mask, c.expected) << c.name;
  }
  // Fragment 4 is blocked as a whole, so any offset in it is refused, while fragment 5 is not
  // listed and passes.
  auto blocked = RowAddrMask::from_arrow(*mask_array(full4, std::nullopt)).value();
  EXPECT_FALSE(blocked.selected(addr(4, 123456)));
  EXPECT_TRUE(blocked.selected(addr(5, 0)));
  // With neither list present the mask is an empty block list, which lets every address through.
  EXPECT_TRUE(RowAddrMask::from_arrow(*mask_array(std::nullopt, std::nullopt))->selected(7));
}

TEST(RowAddrMaskFromArrowTest, DamagedSetsAndWrongShapesAreRefused) {
  // The length is passed explicitly because the bytes include zeros, at which a plain C string
  // would end.
  const std::string cut("\x01\x00\x00", 3);
  const std::string good = *bytes_of(set_of({addr(1, 1)}));
  // The cut set appears in either position, and once beside a null, to show that both elements are
  // decoded and checked.
  for (const auto& values : std::vector<std::vector<std::optional<std::string_view>>>{
           {cut, good}, {good, cut}, {std::nullopt, cut}}) {
    auto mask = RowAddrMask::from_arrow(*arrow::BinaryArray::from(values));
    ASSERT_FALSE(mask.has_value());
    EXPECT_EQ(mask.error().kind(), TorvoErrorKind::kIO);
    EXPECT_NE(mask.error().to_string().find("failed to fill whole buffer"), std::string::npos)
        << mask.error().to_string();
  }
  // A single element is too short, and a LargeBinary array is the wrong type even with two good
  // sets.
  EXPECT_FALSE(RowAddrMask::from_arrow(*arrow::BinaryArray::from({good})).has_value());
  EXPECT_FALSE(RowAddrMask::from_arrow(*arrow::LargeBinaryArray::from({good, good})).has_value());
}

}  // namespace
}  // namespace torvo
