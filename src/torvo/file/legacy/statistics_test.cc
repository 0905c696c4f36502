/*
 * Tests page bounds and the collector that gathers them into a batch. Tables of small pages fix
 * the exact bounds for each kind of type, and random pages then check that the bounds hold for
 * values nobody picked by hand. The last two tests append rows through builders and read the
 * finished batch back, covering which fields get a column, in what order, and how unusual bounds
 * are stored. Expected arrays are mostly written as JSON and parsed with the type under test.
 */
#include "torvo/file/legacy/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/json_array.h"
#include "platform/arrow/test_util.h"

namespace torvo::file::legacy {
namespace {

using arrow::ArrayRef;
using arrow::DataType;
using arrow::testing::json_array;

// One page and its expected statistics; the strings are parsed with `type`, so the same text can
// serve several types.
struct Case {
  std::string name;
  DataType type;
  // More than one entry means that the page is made of several arrays, whose bounds and null
  // counts must be merged.
  std::vector<std::string> pages;  // arrays of one page, as JSON
  int64_t null_count;
  // An empty `min` is not a null bound, which is written "[null]": it makes the test check the
  // null count alone.
  std::string min, max;  // one-element arrays, as JSON
};

TEST(LegacyStatisticsTest, BoundsOfEachRule) {
  // 70 bytes, so it is cut to 64; the 62 letters below leave room for two of the three bytes of
  // the character that follows them.
  const std::string long_a = "a" + std::string(69, 'x');
  const std::string s62 = std::string(62, 'k');
  // A 64-byte string is not cut, so its maximum stands unraised. In "utf8 cut raises" the maximum
  // is the short "b", yet it becomes "c" because another value of the page was cut. In "utf8 cut
  // on a character" the three-byte character spans bytes 62 to 64, so the prefix backs up to 62
  // letters, and raising the last "k" gives "l". The decimal limits are those of 128 bits shown
  // with two decimals, far beyond ten digits of precision.
  std::vector<Case> cases{
      {"int32 nulls",
       DataType::int32(),
       {"[null, null, null]"},
       3,
       "[-2147483648]",
       "[2147483647]"},
      {"uint16 two arrays", DataType::uint16(), {"[5, null]", "[2]"}, 1, "[2]", "[5]"},
      {"empty arrays", DataType::int8(), {"[]", "[]"}, 0, "[-128]", "[127]"},
      {"uint64 range", DataType::uint64(), {"[]"}, 0, "[0]", "[18446744073709551615]"},
      {"boolean trues", DataType::boolean(), {"[true, null, true]"}, 1, "[true]", "[true]"},
      {"boolean none", DataType::boolean(), {"[null]"}, 1, "[false]", "[true]"},
      {"boolean both", DataType::boolean(), {"[false]", "[true]"}, 0, "[false]", "[true]"},
      {"decimal nulls",
       DataType::decimal128(10, 2),
       {"[null]"},
       1,
       R"(["-1701411834604692317316873037158841057.28"])",
       R"(["1701411834604692317316873037158841057.27"])"},
      {"utf8 none", DataType::utf8(), {"[null]"}, 1, "[null]", "[null]"},
      {"utf8 64 bytes",
       DataType::utf8(),
       {"[\"" + std::string(64, 'z') + "\"]"},
       0,
       "[\"" + std::string(64, 'z') + "\"]",
       "[\"" + std::string(64, 'z') + "\"]"},
      {"utf8 cut raises",
       DataType::utf8(),
       {"[\"b\", \"" + long_a + "\"]"},
       0,
       "[\"" + long_a.substr(0, 64) + "\"]",
       R"(["c"])"},
      {"utf8 cut on a character",
       DataType::large_utf8(),
       {"[\"" + s62 + "€tail\"]"},
       0,
       "[\"" + s62 + "\"]",
       "[\"" + s62.substr(0, 61) + "l\"]"},
      {"binary 0xff carry",
       DataType::binary(),
       {R"(["YWL/)" + std::string(84, 'A') + "\"]"},
       0,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ArrayRef> arrays;
    for (const auto& p : c.pages) arrays.push_back(json_array(c.type, p));
    ASSERT_OK_AND_ASSIGN(PageStatisticsRow row, statistics_from_arrays(arrays));
    EXPECT_EQ(row.null_count, c.null_count);
    if (c.min.empty()) continue;
    EXPECT_ARRAYS_EQUAL(json_array(c.type, c.min), row.min_value);
    EXPECT_ARRAYS_EQUAL(json_array(c.type, c.max), row.max_value);
  }
}

// These pages have fewer than four values each, so they run only the tail loop of the lane code,
// not its four-lane block.
TEST(LegacyStatisticsTest, FloatBoundsIgnoreNaNAndReportSignedZeros) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct F {
    std::vector<double> values;
    double min, max;
  };
  // A page of NaN alone gets the same bounds as an empty one. The pages holding a single infinity
  // check that a real infinity is not mistaken for untouched bounds: {-inf} must keep -inf as its
  // maximum.
  std::vector<F> cases{{{nan, 1.5, -0.0}, -0.0, 1.5}, {{0.0}, -0.0, 0.0}, {{nan, nan}, -inf, inf},
                       {{-inf}, -inf, -inf},          {{inf}, inf, inf},  {{}, -inf, inf}};
  for (const auto& c : cases) {
    std::vector<ArrayRef> page{arrow::Float64Array::from_values(c.values)};
    ASSERT_OK_AND_ASSIGN(auto row, statistics_from_arrays(page));
    double lo = row.min_value->as<arrow::Float64Array>().value(0);
    double hi = row.max_value->as<arrow::Float64Array>().value(0);
    EXPECT_EQ(lo, c.min);
    EXPECT_EQ(hi, c.max);
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign of a zero bound has to be compared
    // separately.
    EXPECT_EQ(std::signbit(lo), std::signbit(c.min));
    EXPECT_EQ(std::signbit(hi), std::signbit(c.max));
  }
  // The same zero rule in the Float32 instantiation: a lone +0 gives a minimum of -0.
  std::vector<ArrayRef> f32{arrow::Float32Array::from_values(std::vector<float>{0.0f})};
  ASSERT_OK_AND_ASSIGN(auto row, statistics_from_arrays(f32));
  EXPECT_TRUE(std::signbit(row.min_value->as<arrow::Float32Array>().value(0)));
  EXPECT_FALSE(std::signbit(row.max_value->as<arrow::Float32Array>().value(0)));
}

TEST(LegacyStatisticsTest, RaisedMaximaOfCutValues) {
  // A binary maximum a, b, 0xff (cut) becomes a, c, 0x00; one of 0xff bytes only has none.
  std::string abff = "ab\xff" + std::string(70, '\xff');
  auto page = arrow::BinaryArray::from({std::string_view(abff)});
  std::vector<ArrayRef> one{page};
  ASSERT_OK_AND_ASSIGN(auto row, statistics_from_arrays(one));
  // The cut leaves a, b and 62 bytes of 0xff. Those 62 turn to zero and the carry raises b to c,
  // so the length stays 64.
  std::string want = "ac" + std::string(62, '\0');
  EXPECT_EQ(row.max_value->as<arrow::BinaryArray>().value(0), want);
  // 70 bytes are needed here: at 64 or fewer nothing would be cut, and the maximum would be stored
  // as it is instead of becoming null.
  std::string ff(70, '\xff');
  std::vector<ArrayRef> all_ff{arrow::BinaryArray::from({std::string_view(ff)})};
  ASSERT_OK_AND_ASSIGN(auto none, statistics_from_arrays(all_ff));
  EXPECT_EQ(none.max_value->null_count(), 1);
  // A Utf8 maximum ending in U+00FF (C3 BF) after the cut: the byte before the last is raised.
  std::string text = std::string(62, 'a') + "\xC3\xBF" + "more";
  // 62 letters and the two-byte character fill exactly 64 bytes, so the cut falls on a boundary
  // and keeps it whole. No last byte above BF is valid after C3, so the search moves left and
  // finds C4 BF.
  std::vector<ArrayRef> utf{arrow::StringArray::from({std::string_view(text)})};
  ASSERT_OK_AND_ASSIGN(auto u, statistics_from_arrays(utf));
  EXPECT_EQ(u.max_value->as<arrow::StringArray>().value(0), std::string(62, 'a') + "\xC4\xBF");
  // No arrays at all is an error, unlike a page made of empty arrays, because there is no type to
  // take.
  std::vector<ArrayRef> empty;
  EXPECT_FALSE(statistics_from_arrays(empty).has_value());
}

// Random pages against a brute-force reference: the null count, and every value within bounds
// (strings compared through their 64-byte prefixes, the maximum above every value).
TEST(LegacyStatisticsTest, BoundsHoldEveryValueOfRandomPages) {
  // The fixed seed makes every run draw the same pages, so a failure repeats.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::optional<int64_t>> ints;
    std::vector<std::optional<double>> floats;
    std::vector<std::optional<std::string>> strings;
    int64_t nulls = 0;
    // From 0 to 39 rows, so pages without rows occur too. Integer and float pages that draw no
    // null take the lane code, the others the loop that checks validity.
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      bool null = rng() % 5 == 0;
      nulls += null;
      // Shifts an unsigned 32-bit draw to -2^31 up to 2^31 - 1, so both signs occur.
      ints.push_back(null ? std::nullopt
                          : std::optional<int64_t>(static_cast<int64_t>(rng()) - (1ll << 31)));
      // The scale varies by up to 2^19 so that magnitudes differ widely; about one value in seven
      // then becomes NaN.
      double f = std::ldexp(static_cast<double>(rng()) - 2e9, static_cast<int>(rng() % 20));
      if (rng() % 7 == 0) f = std::nan("");
      floats.push_back(null ? std::nullopt : std::optional<double>(f));
      // Lengths run from 0 to 99, so some strings pass the 64-byte limit. Three letters make
      // shared beginnings frequent, which tests the order beyond the first byte.
      std::string s(rng() % 100, 'a');
      for (auto& ch : s) ch = static_cast<char>('a' + rng() % 3);
      strings.push_back(null ? std::nullopt : std::optional<std::string>(s));
    }
    std::vector<ArrayRef> ia{arrow::Int64Array::from(ints)};
    ASSERT_OK_AND_ASSIGN(auto ir, statistics_from_arrays(ia));
    EXPECT_EQ(ir.null_count, nulls);
    const int64_t imin = ir.min_value->as<arrow::Int64Array>().value(0);
    const int64_t imax = ir.max_value->as<arrow::Int64Array>().value(0);
    bool any = false;
    for (const auto& v : ints) {
      if (!v) continue;
      any = true;
      EXPECT_LE(imin, *v);
      EXPECT_GE(imax, *v);
    }
    // Integer bounds must also be tight, that is, be values of the page. Without a value they are
    // the type's full range, and there is nothing to find.
    if (any) {
      EXPECT_TRUE(std::find(ints.begin(), ints.end(), imin) != ints.end());
      EXPECT_TRUE(std::find(ints.begin(), ints.end(), imax) != ints.end());
    }
    std::vector<ArrayRef> fa{arrow::Float64Array::from(floats)};
    ASSERT_OK_AND_ASSIGN(auto fr, statistics_from_arrays(fa));
    for (const auto& v : floats) {
      // NaN is left out because it compares false with every bound and would fail both checks.
      if (!v || std::isnan(*v)) continue;
      EXPECT_LE(fr.min_value->as<arrow::Float64Array>().value(0), *v);
      EXPECT_GE(fr.max_value->as<arrow::Float64Array>().value(0), *v);
    }
    // The views point into `strings`, which must stay unchanged while they are in use.
    std::vector<std::optional<std::string_view>> views;
    for (const auto& s : strings)
      views.push_back(s ? std::optional<std::string_view>(*s) : std::nullopt);
    std::vector<ArrayRef> sa{arrow::StringArray::from(views)};
    ASSERT_OK_AND_ASSIGN(auto sr, statistics_from_arrays(sa));
    for (const auto& s : strings) {
      if (!s) continue;
      // Reached only for a non-null value, and a page with such a value always has a minimum.
      ASSERT_EQ(sr.min_value->null_count(), 0);
      EXPECT_LE(sr.min_value->as<arrow::StringArray>().value(0), std::string_view(*s));
      // A null maximum means that no upper bound is known, so there is nothing to compare.
      if (sr.max_value->null_count() == 0) {
        EXPECT_GE(sr.max_value->as<arrow::StringArray>().value(0), std::string_view(*s));
      }
      // Only the minimum is checked for length here; it is a value or a prefix of one.
      EXPECT_LE(sr.min_value->as<arrow::StringArray>().value(0).size(), kStatisticsPrefixBytes);
    }
  }
}

TEST(LegacyStatisticsTest, CollectorEntriesAndBatch) {
  // Builds a nullable field with a chosen id. `children` replaces the ones derived from the type,
  // so that nested fields carry chosen ids as well.
  auto field = [](std::string name, int32_t id, DataType type, std::vector<Field> children = {}) {
    auto f = Field::try_from_arrow(arrow::Field(name, std::move(type), true));
    EXPECT_TRUE(f.has_value());
    f->id = id;
    f->nullable = true;
    if (!children.empty()) f->children = std::move(children);
    return *f;
  };
  auto st = DataType::struct_({arrow::Field("s", DataType::utf8(), true),
                               arrow::Field("l", DataType::list(DataType::float32()), true)});
  // Ids are deliberately out of order and one sits inside a struct. Of these fields only 7, 3 and
  // 2 qualify: 4 is a timestamp, 5 a list, and the struct with id 1 is only descended into.
  std::vector<Field> fields{
      field("seven", 7, DataType::int32()),
      field("three", 3, DataType::float64()),
      field("ts", 4, DataType::timestamp(arrow::TimeUnit::kSecond)),
      field("st", 1, st,
            {field("s", 2, DataType::utf8()), field("l", 5, DataType::list(DataType::float32()))}),
  };
  // make silently skips a field whose type fails to resolve, so this rules that out as the cause
  // of a missing builder.
  for (const auto& f : fields) {
    auto t = f.data_type();
    ASSERT_TRUE(t.has_value()) << f.name << " " << t.error().to_string();
  }
  auto collector = StatisticsCollector::make(fields);
  ASSERT_TRUE(collector.has_value());
  EXPECT_EQ(collector->get_builder(4), nullptr);
  EXPECT_EQ(collector->get_builder(5), nullptr);
  for (int32_t id : {2, 3, 7}) ASSERT_NE(collector->get_builder(id), nullptr);
  // Finishing without any appended row still gives a column for each qualifying field, with no
  // rows, and in order of id rather than of declaration.
  ASSERT_OK_AND_ASSIGN(auto empty_batch, StatisticsCollector(*collector).finish());
  EXPECT_EQ(empty_batch.num_rows(), 0);
  ASSERT_EQ(empty_batch.num_columns(), 3);
  EXPECT_EQ(empty_batch.schema()->field(0).name(), "2");
  EXPECT_EQ(empty_batch.schema()->field(1).name(), "3");
  EXPECT_EQ(empty_batch.schema()->field(2).name(), "7");
  std::vector<Field> lists{field("l", 0, DataType::list(DataType::float32()))};
  EXPECT_FALSE(StatisticsCollector::make(lists).has_value());

  // A non-nullable string field whose bounds are null (an empty page) keeps no statistics.
  Field strict = field("strict", -1, DataType::utf8());
  // Ids start at -1 here; the map orders signed ids, so this entry comes before id 0.
  strict.nullable = false;
  std::vector<Field> one{strict, field("n", 0, DataType::int32())};
  auto c = StatisticsCollector::make(one);
  std::vector<ArrayRef> empty{json_array(DataType::utf8(), "[]")};
  ASSERT_OK_AND_ASSIGN(auto row, statistics_from_arrays(empty));
  c->get_builder(-1)->append(std::move(row));
  std::vector<ArrayRef> ints{json_array(DataType::int32(), "[4]")};
  ASSERT_OK_AND_ASSIGN(auto irow, statistics_from_arrays(ints));
  // Both builders get one row. With differing counts finish would fail, even though the strict
  // field is dropped from the result.
  c->get_builder(0)->append(std::move(irow));
  ASSERT_OK_AND_ASSIGN(auto batch, c->finish());
  // Only the strict field is missing: its null bounds do not cost the other field its statistics.
  ASSERT_EQ(batch.num_columns(), 1);
  EXPECT_EQ(batch.schema()->field(0).name(), "0");
}

// The bounds a builder is given are stored as its field's kind keeps them: a Boolean field's
// missing bounds as false and true, a text or bytes bound of another kind than the field's as a
// null; bounds of the field's own kind as given.
TEST(LegacyStatisticsTest, BoundsAreStoredAsTheFieldsKindKeepsThem) {
  struct Bounds {
    std::string name;
    DataType type;
    ArrayRef min, max;               // as given to the builder
    std::string want_min, want_max;  // one-element arrays of the field's type, as JSON
  };
  // The two bounds are judged separately: with a LargeUtf8 minimum and a Utf8 maximum, a Utf8
  // field loses only the minimum. Boolean is the kind that widens instead of storing a null, even
  // when it is given an Int32 bound. For Int32 a missing bound stays null.
  const std::vector<Bounds> cases = {
      {"boolean nulls", DataType::boolean(), json_array(DataType::boolean(), "[null]"),
       json_array(DataType::boolean(), "[null]"), "[false]", "[true]"},
      {"boolean missing", DataType::boolean(), nullptr, nullptr, "[false]", "[true]"},
      {"boolean values", DataType::boolean(), json_array(DataType::boolean(), "[true]"),
       json_array(DataType::boolean(), "[true]"), "[true]", "[true]"},
      {"boolean of another type", DataType::boolean(), json_array(DataType::int32(), "[0]"),
       json_array(DataType::int32(), "[1]"), "[false]", "[true]"},
      {"utf8 given large utf8", DataType::utf8(), json_array(DataType::large_utf8(), R"(["a"])"),
       json_array(DataType::utf8(), R"(["z"])"), "[null]", R"(["z"])"},
      {"large utf8 given utf8", DataType::large_utf8(), json_array(DataType::utf8(), R"(["a"])"),
       json_array(DataType::large_utf8(), R"(["z"])"), "[null]", R"(["z"])"},
      {"binary given utf8", DataType::binary(), json_array(DataType::utf8(), R"(["a"])"),
       json_array(DataType::utf8(), R"(["z"])"), "[null]", "[null]"},
      {"utf8 nulls", DataType::utf8(), json_array(DataType::utf8(), "[null]"),
       json_array(DataType::utf8(), "[null]"), "[null]", "[null]"},
      // A row given no bounds at all keeps null ones.
      {"int32 without bounds", DataType::int32(), nullptr, nullptr, "[null]", "[null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Field::try_from_arrow(arrow::Field("f", c.type, true));
    ASSERT_TRUE(f.has_value());
    // The id must match the get_builder call below, since entries are found by id alone.
    f->id = 3;
    auto collector = StatisticsCollector::make({*f});
    ASSERT_TRUE(collector.has_value());
    collector->get_builder(3)->append(PageStatisticsRow{2, c.min, c.max});
    ASSERT_OK_AND_ASSIGN(auto batch, collector->finish());
    ASSERT_EQ(batch.num_rows(), 1);
    // Child 0 is the null count, so the bounds are children 1 and 2.
    const auto& column = batch.column(0)->as<arrow::StructArray>();
    EXPECT_TRUE(column.field(1)->equals(*json_array(c.type, c.want_min)))
        << column.field(1)->to_string();
    EXPECT_TRUE(column.field(2)->equals(*json_array(c.type, c.want_max)))
        << column.field(2)->to_string();
  }
}

}  // namespace
}  // namespace torvo::file::legacy
