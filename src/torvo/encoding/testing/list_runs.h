// Lists of every value type the writers take, with long runs of empty and null lists before,
// between and after the values, for the tests of the page forms that must hold them.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/json_array.h"
#include "platform/base/intended_wrap.h"

namespace torvo::encoding::testing::list_runs {

using arrow::DataType;

inline arrow::Field nullable(std::string name, DataType type, arrow::Metadata meta = {}) {
  return arrow::Field(std::move(name), std::move(type), true, std::move(meta));
}

// The JSON text of value i of an item type; items are null now and then.
using ValueText = std::function<std::string(int)>;

// Escapes nothing, so the text must be free of quotes and backslashes.
inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// One item type with a generator for its values. For a dictionary type `value` gives the key, not
// the value it stands for, and lists_of adds the dictionary.
struct TypeCase {
  std::string name;
  DataType type;
  ValueText value;
  // Goes on the item field inside the list, not on the list itself; the packed struct asks for its
  // encoding this way.
  arrow::Metadata metadata = {};
};

// The generators receive an item index that runs on through a whole array, so their results must
// fit the type for the largest shape. That one has 62500 items, and int32 at index 62499 gives
// 62499 * 7919 - 1000000 = 493929581, well within range. Adding a longer shape means checking
// these bounds again.
inline std::vector<TypeCase> type_cases() {
  // The modulus keeps values inside the narrow types: 120 gives 0 to 119 for int8. For dictionary
  // keys it must also not exceed the number of dictionary entries.
  auto number = [](int mod) { return [mod](int i) { return std::to_string(i % mod); }; };
  // Steps by 7, which shares no factor with the moduli used, so all `distinct` words occur before
  // one repeats. With 5000, items 0, 1 and 715 give w0, w7 and w5.
  auto words = [](int distinct) {
    return [distinct](int i) { return quoted(fmt::format("w{}", (i * 7) % distinct)); };
  };
  std::vector<TypeCase> out = {
      {"int8", DataType::int8(), number(120)},
      {"int16", DataType::int16(), number(30000)},
      {"int32", DataType::int32(), [](int i) { return std::to_string(i * 7919 - 1000000); }},
      {"int64", DataType::int64(), [](int i) { return std::to_string(int64_t{i} * 1000000007LL); }},
      {"uint8", DataType::uint8(), number(250)},
      {"uint16", DataType::uint16(), number(60000)},
      // Products modulo 2^32 and 2^64 spread the values over the whole unsigned range.
      {"uint32", DataType::uint32(),
       [](int i) { return std::to_string(base::wrapping_mul(static_cast<uint32_t>(i), 104729u)); }},
      {"uint64", DataType::uint64(),
       [](int i) {
         return std::to_string(base::wrapping_mul<uint64_t>(i, 0x9E3779B97F4A7C15ull) >> 3);
       }},
      {"float16", DataType::float16(), [](int i) { return fmt::format("{}", (i % 500) * 0.25); }},
      {"float32", DataType::float32(), [](int i) { return fmt::format("{}", i * 0.5); }},
      {"float64", DataType::float64(), [](int i) { return fmt::format("{}", i * 1.25 - 3); }},
      {"decimal128", DataType::decimal128(20, 3),
       [](int i) { return quoted(fmt::format("{}.{:03}", i * 13, i % 1000)); }},
      {"decimal256", DataType::decimal256(40, 2),
       [](int i) { return quoted(fmt::format("-{}.{:02}", i * 31, i % 100)); }},
      {"date32", DataType::date32(), number(40000)},
      {"date64", DataType::date64(),
       [](int i) { return std::to_string(int64_t{i % 40000} * 86400000); }},
      {"time32", DataType::time32(arrow::TimeUnit::kMillisecond), number(86400000)},
      {"time64", DataType::time64(arrow::TimeUnit::kNanosecond),
       [](int i) { return std::to_string(int64_t{i} * 999999); }},
      {"timestamp", DataType::timestamp(arrow::TimeUnit::kMicrosecond, "UTC"),
       [](int i) { return std::to_string(1700000000000000LL + int64_t{i} * 1000003); }},
      {"duration", DataType::duration(arrow::TimeUnit::kSecond), number(1000000)},
      {"binary", DataType::binary(), words(5000)},
      {"large_binary", DataType::large_binary(), words(5000)},
      {"fixed_size_binary", DataType::fixed_size_binary(5),
       [](int i) { return quoted(fmt::format("{:05}", i % 100000)); }},
      {"utf8", DataType::utf8(), words(9000)},
      {"large_utf8", DataType::large_utf8(), words(9000)},
      {"long_utf8", DataType::utf8(), [](int i) { return quoted(fmt::format("{:0>300}", i)); }},
      {"bool", DataType::boolean(),
       [](int i) { return std::string(i % 3 == 0 ? "true" : "false"); }},
      {"fixed_size_list", DataType::fixed_size_list(nullable("item", DataType::int32()), 3),
       [](int i) { return fmt::format("[{}, {}, {}]", i, i % 5 ? "null" : "1", -i); }},
      {"fixed_size_list_of_bool",
       DataType::fixed_size_list(nullable("item", DataType::boolean()), 3),
       [](int i) {
         return fmt::format("[{}, true, {}]", i % 2 ? "true" : "false", i % 7 ? "false" : "null");
       }},
      {"struct",
       DataType::struct_({nullable("a", DataType::int32()), nullable("b", DataType::utf8()),
                          nullable("c", DataType::boolean())}),
       [](int i) {
         // Doubled braces are literal ones to fmt. Item 5 becomes {"a": 5, "b": "s5", "c": true};
         // at multiples of 4 the field b is null inside a present struct.
         return fmt::format("{{\"a\": {}, \"b\": {}, \"c\": {}}}", i,
                            i % 4 ? quoted("s" + std::to_string(i % 50)) : "null",
                            i % 2 ? "true" : "false");
       }},
      {"packed_struct",
       DataType::struct_({arrow::Field("a", DataType::int32(), false),
                          arrow::Field("b", DataType::float64(), false),
                          arrow::Field("c", DataType::uint8(), false)}),
       [](int i) {
         // The fields are declared non-nullable, so no null may appear here; a whole struct can
         // still be null where the shape puts null items.
         return fmt::format("{{\"a\": {}, \"b\": {}, \"c\": {}}}", i, i * 0.5, i % 200);
       },
       {{"torvo-encoding:packed", "true"}}},
      // Pages whose present values are all equal (constant pages from 2.2 on), or all null.
      {"constant_int32", DataType::int32(), [](int) { return std::string("7"); }},
      {"constant_utf8", DataType::utf8(), [](int) { return quoted("same"); }},
      {"constant_bool", DataType::boolean(), [](int) { return std::string("true"); }},
      {"null_items", DataType::int64(), [](int) { return std::string("null"); }},
      {"list", DataType::list(nullable("item", DataType::int16())),
       [](int i) { return i % 5 == 0 ? "[]" : fmt::format("[{}, {}]", i % 300, i % 7); }},
  };
  // Dictionary items are written as their keys and take the dictionary afterwards.
  for (const auto& key : {DataType::int8(), DataType::int16(), DataType::int32(), DataType::int64(),
                          DataType::uint8(), DataType::uint16()}) {
    // Keys 0 to 99 fit even int8 and match the 100 entries built in lists_of.
    out.push_back({"dictionary_" + key.to_string() + "_utf8",
                   DataType::dictionary(key, DataType::utf8()), number(100)});
    out.push_back({"dictionary_" + key.to_string() + "_int32",
                   DataType::dictionary(key, DataType::int32()), number(90)});
  }
  out.push_back({"dictionary_Int8_utf8_one_key",
                 DataType::dictionary(DataType::int8(), DataType::utf8()),
                 [](int) { return std::string("3"); }});
  // A boolean dictionary has two entries, so the keys must stay at 0 and 1.
  out.push_back({"dictionary_Int8_bool",
                 DataType::dictionary(DataType::int8(), DataType::boolean()), number(2)});
  out.push_back({"dictionary_Int16_large_utf8",
                 DataType::dictionary(DataType::int16(), DataType::large_utf8()), number(100)});
  return out;
}

// Runs of lists that hold no value, between runs of lists that do.
struct Shape {
  std::string name;
  std::vector<std::pair<int, int>> runs;  // (lists without values, lists with 1-4 values)
  bool nulls;                             // null lists among the empty ones, null items
};

// Writes the runs of a shape as one JSON array of lists, empty ones first in each run.
inline std::string lists_json(const Shape& s, const ValueText& value) {
  std::string json = "[";
  // Both count across all runs: `row` for the commas between lists, `item` so that values go on
  // changing from one list to the next.
  int row = 0, item = 0;
  auto sep = [&]() { return row++ ? "," : ""; };
  for (const auto& [empty, full] : s.runs) {
    // With nulls, the second list of a run and every third after it is null, the others empty: [],
    // null, [], [], null. A run of 100 holds 33 nulls.
    for (int i = 0; i < empty; ++i)
      json += fmt::format("{}{}", sep(), s.nulls && i % 3 == 1 ? "null" : "[]");
    for (int i = 0; i < full; ++i) {
      json += fmt::format("{}[", sep());
      // Lengths go 1, 2, 3, 4 and round again, restarting with each run, so four lists hold 10
      // items and a run of one list has a single item.
      const int n = 1 + i % 4;
      for (int k = 0; k < n; ++k, ++item) {
        // Items 5, 18, 31 and so on are null and still use up their index. With lengths 1, 2, 3
        // the third list is therefore values 3 and 4 followed by a null.
        json += fmt::format("{}{}", k ? "," : "", s.nulls && item % 13 == 5 ? "null" : value(item));
      }
      json += "]";
    }
  }
  return json + "]";
}

// Lists of the case's values; dictionary items index 100 words or 90 numbers.
inline DataType outer(bool large, arrow::Field item) {
  return large ? DataType::large_list(std::move(item)) : DataType::list(std::move(item));
}

// Builds plain types straight from JSON. For dictionaries it builds lists of keys first, then
// relabels the result, which works because a dictionary array is laid out like its key array.
inline arrow::ArrayRef lists_of(const TypeCase& tc, const Shape& shape, bool large) {
  const DataType type = outer(large, nullable("item", tc.type, tc.metadata));
  if (tc.type.id() != arrow::TypeId::kDictionary) {
    return arrow::testing::json_array(type, lists_json(shape, tc.value));
  }
  const DataType key = tc.type.dictionary_key_type();
  // Uses the same shape and generator as the final array, so offsets, list nulls and null items
  // are already right.
  auto keys =
      arrow::testing::json_array(outer(large, nullable("item", key)), lists_json(shape, tc.value));
  const auto value_type = tc.type.dictionary_value_type().id();
  std::string entries = "[";
  // The entry count must cover every key the type cases produce, 0 to 99, or 0 and 1 for booleans.
  // Numbers run from -40000 to 59099 and words from w0 to w3663, without repeats.
  for (int i = 0; i < (value_type == arrow::TypeId::kBoolean ? 2 : 100); ++i) {
    entries +=
        fmt::format("{}{}", i ? "," : "",
                    value_type == arrow::TypeId::kBoolean ? (i ? "true" : "false")
                    : value_type == arrow::TypeId::kInt32 ? std::to_string(i * 1001 - 40000)
                                                          : quoted(fmt::format("w{}", i * 37)));
  }
  auto dictionary = arrow::testing::json_array(tc.type.dictionary_value_type(), entries + "]");
  // Works on a copy, so `keys` keeps its own type while the copy gets the dictionary type and its
  // values.
  auto items = std::make_shared<arrow::ArrayData>(*keys->data()->children[0]);
  items->type = tc.type;
  items->dictionary = dictionary->data();
  auto lists = std::make_shared<arrow::ArrayData>(*keys->data());
  // The list type names its item type, so it has to change together with the child; otherwise the
  // parent would still describe lists of bare keys.
  lists->type = type;
  lists->children = {items};
  return arrow::make_array(std::move(lists));
}

// The first shape has 95000 lists and 62500 items, its second run adding nothing. The third has no
// items, so the value generator is not called. The last has 91500 lists but 1500 items, 60 lists
// without a value before each one that has one.
inline std::vector<Shape> shapes() {
  return {
      {"empty lists first", {{70000, 25000}, {0, 0}}, false},
      {"empty and null lists around the values", {{65554, 7220}, {20000, 2000}, {100, 0}}, true},
      {"no values at all", {{100000, 0}}, true},
      // Many more levels than values over the whole page, not just in one run.
      {"sparse lists", std::vector<std::pair<int, int>>(1500, {60, 1}), true},
  };
}

// Rows to take one by one, in order: random ones and those just around the first runs' edges,
// where a page form would break first.
inline std::vector<uint64_t> rows_to_take(const Shape& shape, uint64_t rows, std::mt19937& rng) {
  // A set keeps the rows distinct and sorted. `rows` must be at least 300, since random rows are
  // drawn until that many different ones are in.
  std::set<uint64_t> picked;
  while (picked.size() < 300) picked.insert(rng() % rows);
  // Row at which the current run starts.
  uint64_t edge = 0;
  // Stops after eight runs, as the sparse shape has 1500 of them.
  for (size_t k = 0; k < shape.runs.size() && k < 8; ++k) {
    const auto& [empty, full] = shape.runs[k];
    // The two edges are where values begin and where the run ends; up to two rows on either side
    // are taken. For the first shape these are 70000, giving rows 69998 to 70001, and 95000, where
    // the limit `rows` leaves 94998 and 94999.
    for (uint64_t e : {edge + empty, edge + empty + full}) {
      for (uint64_t r = e >= 2 ? e - 2 : 0; r < std::min(rows, e + 2); ++r) picked.insert(r);
    }
    // Comes after the inner loop, which still needs the start of this run.
    edge += empty + full;
  }
  return {picked.begin(), picked.end()};
}

}  // namespace torvo::encoding::testing::list_runs
