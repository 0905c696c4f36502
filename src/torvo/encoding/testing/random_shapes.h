// Random column shapes for round-trip tests and stress programs: a tree of nested kinds (structs,
// lists, large lists, maps, fixed-size lists, fixed-size lists of structs) down to leaves of any
// type the writers take, its Arrow field, and random values of it as JSON.
//
//   std::mt19937 rng(seed);
//   Shape s = random_any_shape(rng, 0, false, false);
//   arrow::Field f = field_of(s, "c");
//   std::string row = random_json(s, rng, {0.0, 0.3}, 0);   // one value; nulls by depth
#pragma once

#include <random>
#include <string>
#include <vector>

#include "platform/arrow/type.h"

namespace torvo::encoding::testing {

struct Shape {
  enum Kind {
    kInt,
    kText,
    kBlob,
    kStruct,
    kList,
    kPair,
    kLongText,
    kFewTexts,
    kLargeList,
    kMap,
    kStructGrid,
    kLeaf,       // a value of `leaf`, any type of leaf_types()
    kFixedList,  // `width` items of children[0] per row
  } kind = kInt;
  // kStruct, kStructGrid: the fields; kList, kLargeList, kMap, kFixedList: the item.
  std::vector<Shape> children;
  arrow::DataType leaf = arrow::DataType::null();  // kLeaf
  int distinct = 0;    // kLeaf: values drawn from this many (0: from a wide range)
  int width = 0;       // kFixedList
  int most_items = 3;  // kList, kLargeList, kMap: items of a row, 0 to this many
  arrow::Metadata metadata;  // the field's own (encoding settings), kLeaf, kBlob and kStruct
};

// Structs and lists down to integers, strings, blob values, pairs of floats and long or few
// distinct strings. Blob values stay out of lists.
Shape random_shape(std::mt19937& rng, int depth, bool under_list);
// Also large lists, maps (text keys) and fixed-size lists of structs (never below a list or map,
// which the writer refuses); such columns need 2.2. Blob values stay out of lists and maps.
Shape random_wide_shape(std::mt19937& rng, int depth, bool under_list);
// Every nested kind up to three deep (`depth` counts the levels above), over leaves of every
// type of leaf_types() and blob values. `refusable`: fixed-size lists of structs and blob values
// are drawn below lists too, where a writer cannot hold them and must refuse them.
Shape random_any_shape(std::mt19937& rng, int depth, bool under_list, bool refusable);

// Every leaf type a writer takes: integers of each width, floats with Float16, decimals, dates,
// times, time-zoned timestamps, durations, binary, large and fixed-size binary, utf8 and large
// utf8, dictionaries of each key width over strings and integers.
const std::vector<arrow::DataType>& leaf_types();

// Whether the shape holds lists (or maps) at its top, so that a row of it can be empty.
bool is_list_like(const Shape& s);
// Its field, nullable at every level, with each leaf's metadata.
arrow::Field field_of(const Shape& s, const std::string& name);
// One value of the shape as JSON; `nulls[d]` is the chance of a null at depth d (the last entry
// for deeper levels).
std::string random_json(const Shape& s, std::mt19937& rng, const std::vector<double>& nulls,
                        size_t depth);
// The shape as a short text: list<struct<int32, utf8>>, ...
std::string describe(const Shape& s);

}  // namespace torvo::encoding::testing
