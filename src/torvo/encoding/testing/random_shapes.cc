/*
 * Draws random trees of column kinds and turns one tree into a field, into JSON values or into a
 * short text. The generators differ in the kinds they draw, but all take the level and whether a
 * list lies above, and stop nesting at level three. The field and the values are built by separate
 * walks over the same tree, so names, item counts and kinds must agree between them. All
 * randomness comes from the caller's generator, so adding or dropping a draw changes what a given
 * seed yields from there on.
 */
#include "torvo/encoding/testing/random_shapes.h"

#include <fmt/format.h>

#include <cstdint>

namespace torvo::encoding::testing {

using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;

namespace {

// The `true` makes the field nullable, which random_json relies on as it may put a null at any
// level.
arrow::Field nullable(std::string name, DataType type, arrow::Metadata meta = {}) {
  return arrow::Field(std::move(name), std::move(type), true, std::move(meta));
}

// `n` characters of a short alphabet.
std::string letters(std::mt19937& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
  return out;
}

// A leaf value: from `s.distinct` values when set (the same seed gives the same few), else from
// a wide range; values of floats are exact in every width they are drawn for.
std::string leaf_json(const Shape& s, std::mt19937& rng) {
  // The argument is computed before the call, so the wide draw uses up the generator even when
  // `distinct` is set and its result is dropped. With `distinct` 3 the result is 0, 1 or 2, which
  // the cases below then shift or scale.
  const auto pick = [&](uint64_t wide) -> uint64_t {
    return s.distinct > 0 ? rng() % static_cast<uint64_t>(s.distinct) : wide;
  };
  const DataType& type = s.leaf;
  switch (type.id()) {
    case TypeId::kBoolean:
      return rng() % 2 ? "true" : "false";
    case TypeId::kInt8:
      // Shifts 0..255 to -128..127, the whole range of the type; with 3 distinct values it gives
      // -128, -127 and -126.
      return std::to_string(static_cast<int>(pick(rng() % 256)) - 128);
    case TypeId::kUInt8:
      return std::to_string(pick(rng() % 256));
    case TypeId::kInt16:
      return std::to_string(static_cast<int>(pick(rng() % 65536)) - 32768);
    case TypeId::kUInt16:
      return std::to_string(pick(rng() % 65536));
    case TypeId::kInt32:
    case TypeId::kDate32:
      return std::to_string(static_cast<int64_t>(pick(rng() % 2000000)) - 1000000);
    case TypeId::kUInt32:
      return std::to_string(pick(static_cast<uint32_t>(rng())));
    case TypeId::kInt64:
    case TypeId::kTimestamp:
    case TypeId::kDuration: {
      const uint64_t wide = (uint64_t{rng()} << 32) | rng();
      // About half the values are divided by a million, so that smaller magnitudes turn up beside
      // the huge ones.
      return std::to_string(static_cast<int64_t>(pick(wide)) / (rng() % 2 ? 1 : 1000000));
    }
    case TypeId::kUInt64:
      return std::to_string(pick((uint64_t{rng()} << 32) | rng()));
    case TypeId::kDate64:
      // A day is 86400000 milliseconds, so the values are whole days, from 20000 before the epoch
      // to 19999 after it.
      return std::to_string((static_cast<int64_t>(pick(rng() % 40000)) - 20000) * 86400000);
    case TypeId::kTime32:
      // Seconds within one day, 0 to 86399; for milliseconds they are scaled by 1000 and stay
      // below 24 hours.
      return std::to_string(pick(rng() % 86400) * (type.time_unit() == TimeUnit::kSecond ? 1 : 1000));
    case TypeId::kTime64:
      // Drawn as milliseconds within one day, then scaled to microseconds or nanoseconds.
      return std::to_string(pick(rng() % 86400000) *
                            (type.time_unit() == TimeUnit::kMicrosecond ? 1000 : 1000000));
    case TypeId::kFloat16:
      // Eighths between -250 and 249.875. The numerator stays within 2000, which fits the 11
      // significant bits of a half float, so no value is rounded.
      return fmt::format("{}", (static_cast<double>(pick(rng() % 4000)) - 2000.0) / 8.0);
    case TypeId::kFloat32:
    case TypeId::kFloat64:
      // The numerator stays within a million, below 2^24, and dividing by 64 only moves the
      // exponent, so a 32-bit float holds the value exactly.
      return fmt::format("{}", (static_cast<double>(pick(rng() % 2000000)) - 1000000.0) / 64.0);
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      // The fraction is padded with zeros to the scale: 5 becomes "05" at scale 2 and "005" at
      // scale 3. Without the padding the digits would have another place value.
      return fmt::format("\"{}{}.{:0{}}\"", rng() % 2 ? "-" : "", pick(rng() % 10000000),
                         rng() % 100, static_cast<int>(type.scale()));
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
    case TypeId::kBinary:
    case TypeId::kLargeBinary: {
      if (s.distinct > 0) return fmt::format("\"v{}\"", pick(0));
      // One string in eight may have up to 399 letters, the others at most 11; both ranges include
      // the empty string. Only letters are used, so the JSON needs no escapes.
      const size_t n = rng() % 8 == 0 ? rng() % 400 : rng() % 12;
      return "\"" + letters(rng, n) + "\"";
    }
    case TypeId::kFixedSizeBinary: {
      // The value picks a seed, not the text: with `distinct` set, equal seeds give equal strings
      // of the full byte width, so only a few different ones appear. Otherwise the letters come
      // straight from the caller's generator.
      std::mt19937 few(static_cast<uint32_t>(pick(rng())));
      return "\"" + letters(s.distinct > 0 ? few : rng, static_cast<size_t>(type.byte_width())) + "\"";
    }
    case TypeId::kDictionary: {
      // Few values, fewer than an 8-bit key can count.
      const uint64_t v = rng() % static_cast<uint64_t>(s.distinct > 0 ? s.distinct : 100);
      const TypeId value = type.dictionary_value_type().id();
      if (value == TypeId::kUtf8 || value == TypeId::kLargeUtf8 || value == TypeId::kBinary ||
          value == TypeId::kLargeBinary) {
        return fmt::format("\"word{}\"", v);
      }
      // Spreads the integers out and includes a negative one: 0 gives -7 and 99 gives 98993, which
      // fits 32 bits.
      return std::to_string(static_cast<int64_t>(v) * 1000 - 7);
    }
    default:
      return "null";
  }
}

}  // namespace

const std::vector<DataType>& leaf_types() {
  // Built on the first call and shared after that, so the returned reference stays valid. Callers
  // pick by index, so adding or reordering entries changes the types a seed gives.
  static const std::vector<DataType> types = [] {
    std::vector<DataType> t = {
        DataType::int8(),
        DataType::uint8(),
        DataType::int16(),
        DataType::uint16(),
        DataType::int32(),
        DataType::uint32(),
        DataType::int64(),
        DataType::uint64(),
        DataType::float16(),
        DataType::float32(),
        DataType::float64(),
        DataType::boolean(),
        DataType::decimal128(12, 2),
        DataType::decimal256(40, 3),
        DataType::date32(),
        DataType::date64(),
        DataType::time32(TimeUnit::kSecond),
        DataType::time32(TimeUnit::kMillisecond),
        DataType::time64(TimeUnit::kMicrosecond),
        DataType::time64(TimeUnit::kNanosecond),
        DataType::timestamp(TimeUnit::kMicrosecond),
        DataType::timestamp(TimeUnit::kNanosecond, "UTC"),
        DataType::timestamp(TimeUnit::kMillisecond, "+05:30"),
        DataType::timestamp(TimeUnit::kSecond, "America/New_York"),
        DataType::duration(TimeUnit::kSecond),
        DataType::duration(TimeUnit::kNanosecond),
        DataType::binary(),
        DataType::large_binary(),
        DataType::fixed_size_binary(5),
        DataType::utf8(),
        DataType::large_utf8(),
    };
    // One dictionary per integer key width, signed and unsigned, all over the same value type so
    // that only the key differs.
    for (const DataType& key : {DataType::int8(), DataType::int16(), DataType::int32(),
                                DataType::int64(), DataType::uint8(), DataType::uint16(),
                                DataType::uint32(), DataType::uint64()}) {
      t.push_back(DataType::dictionary(key, DataType::utf8()));
    }
    t.push_back(DataType::dictionary(DataType::int16(), DataType::large_utf8()));
    t.push_back(DataType::dictionary(DataType::int8(), DataType::int32()));
    t.push_back(DataType::dictionary(DataType::int32(), DataType::int64()));
    return t;
  }();
  return types;
}

Shape random_shape(std::mt19937& rng, int depth, bool under_list) {
  // Leaves: integers, short strings, blob values, pairs of floats (a fixed-size list) and
  // strings long enough to be written whole rather than in mini-blocks.
  static constexpr Shape::Kind kLeaves[] = {Shape::kInt,  Shape::kText,     Shape::kBlob,
                                            Shape::kPair, Shape::kLongText, Shape::kFewTexts};
  Shape s;
  // At level three a leaf is forced, which bounds the recursion; above that, leaves come up four
  // times in seven. The forced case skips the draw, as `||` stops early.
  if (depth >= 3 || rng() % 7 < 4) {
    s.kind = kLeaves[rng() % 6];
  } else {
    s.kind = rng() % 2 ? Shape::kStruct : Shape::kList;
  }
  if (s.kind == Shape::kBlob && under_list) s.kind = Shape::kText;  // no blobs below lists
  if (s.kind == Shape::kStruct) {
    const int n = std::uniform_int_distribution<int>(1, 3)(rng);
    // A struct passes `under_list` on unchanged, so a blob inside a struct inside a list is still
    // replaced by text.
    for (int i = 0; i < n; ++i) s.children.push_back(random_shape(rng, depth + 1, under_list));
  } else if (s.kind == Shape::kList) {
    s.children.push_back(random_shape(rng, depth + 1, true));
  }
  return s;
}

Shape random_wide_shape(std::mt19937& rng, int depth, bool under_list) {
  static constexpr Shape::Kind kNested[] = {Shape::kStruct, Shape::kList, Shape::kLargeList,
                                            Shape::kMap, Shape::kStructGrid};
  static constexpr Shape::Kind kLeaves[] = {Shape::kInt, Shape::kText, Shape::kBlob, Shape::kPair};
  Shape s;
  if (depth >= 3 || rng() % 7 < 3) {
    s.kind = kLeaves[rng() % 4];
  } else {
    s.kind = kNested[rng() % 5];
  }
  if (s.kind == Shape::kBlob && under_list) s.kind = Shape::kText;
  // Must come before the children are drawn, as the kind decides how many there are. The struct
  // that takes its place gets one to three fields, just as the grid would.
  if (s.kind == Shape::kStructGrid && under_list) s.kind = Shape::kStruct;
  if (s.kind == Shape::kStruct || s.kind == Shape::kStructGrid) {
    const int n = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < n; ++i) s.children.push_back(random_wide_shape(rng, depth + 1, under_list));
  } else if (s.kind != Shape::kInt && s.kind != Shape::kText && s.kind != Shape::kBlob &&
             s.kind != Shape::kPair) {
    // Only lists, large lists and maps reach this point. They have one child, which counts as
    // below a list from here down.
    s.children.push_back(random_wide_shape(rng, depth + 1, true));
  }
  return s;
}

namespace {
// Fixed-size lists of structs hold 2 or 3 structs per row.
int grid_size(const Shape& s) { return 2 + static_cast<int>(s.children.size() % 2); }
}  // namespace

arrow::Field field_of(const Shape& s, const std::string& name) {
  switch (s.kind) {
    case Shape::kInt:
      return nullable(name, DataType::int32());
    case Shape::kText:
    case Shape::kLongText:
    case Shape::kFewTexts:
      return nullable(name, DataType::utf8());
    case Shape::kBlob: {
      arrow::Metadata meta = s.metadata;
      // Set on a copy of the shape's metadata, so the shape itself is left as it was. This entry
      // is what sets a blob column apart from plain large binary.
      meta["torvo-encoding:blob"] = "true";
      return nullable(name, DataType::large_binary(), std::move(meta));
    }
    case Shape::kLeaf:
      return nullable(name, s.leaf, s.metadata);
    case Shape::kFixedList:
      return nullable(name, DataType::fixed_size_list(field_of(s.children[0], "item"), s.width));
    case Shape::kPair:
      return nullable(name, DataType::fixed_size_list(nullable("item", DataType::float32()), 2));
    case Shape::kStruct: {
      std::vector<arrow::Field> fields;
      for (size_t i = 0; i < s.children.size(); ++i) {
        // random_json writes the same "f0", "f1", ... as object keys; the two must change
        // together.
        fields.push_back(field_of(s.children[i], fmt::format("f{}", i)));
      }
      return nullable(name, DataType::struct_(std::move(fields)), s.metadata);
    }
    case Shape::kList:
      return nullable(name, DataType::list(field_of(s.children[0], "item")));
    case Shape::kLargeList:
      return nullable(name, DataType::large_list(field_of(s.children[0], "item")));
    case Shape::kMap:
      // Only the type of the child's field is used, so the name "v" does not show up in the map.
      return nullable(name, DataType::map(DataType::utf8(), field_of(s.children[0], "v").type()));
    case Shape::kStructGrid: {
      std::vector<arrow::Field> fields;
      for (size_t i = 0; i < s.children.size(); ++i) {
        fields.push_back(field_of(s.children[i], fmt::format("f{}", i)));
      }
      // The row size comes from the number of fields, not from `width`: one or three fields give 3
      // structs per row, two fields give 2. The values and the description call the same function,
      // so they agree with the type.
      return nullable(
          name, DataType::fixed_size_list(nullable("item", DataType::struct_(std::move(fields))),
                                          grid_size(s)));
    }
  }
  return nullable(name, DataType::int32());
}

std::string random_json(const Shape& s, std::mt19937& rng, const std::vector<double>& nulls,
                        size_t depth) {
  // Rolled before the kind is looked at, so a null struct or list has no inner values. `nulls`
  // must not be empty. With {0.0, 0.3}, level 0 is never null and every level below uses 0.3.
  if (std::bernoulli_distribution(nulls[std::min(depth, nulls.size() - 1)])(rng)) return "null";
  static const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  switch (s.kind) {
    case Shape::kInt:
      return std::to_string(std::uniform_int_distribution<int>(-1000, 1000)(rng));
    case Shape::kText:
      return fmt::format("\"t{}\"", std::uniform_int_distribution<int>(0, 99999)(rng));
    case Shape::kLongText:
      return fmt::format("\"{}{}\"", std::string(std::uniform_int_distribution<int>(0, 300)(rng), 'x'),
                         std::uniform_int_distribution<int>(0, 99999)(rng));
    case Shape::kFewTexts:  // few distinct values: dictionary-encoded
      return fmt::format("\"{}\"", "abc"[rng() % 3]);
    case Shape::kPair:
      // The null of the first item is a fixed even chance, independent of `nulls`; the second item
      // is never null.
      return fmt::format("[{}, {}]", rng() % 2 ? "null" : "1.5",
                         std::uniform_int_distribution<int>(-9, 9)(rng));
    case Shape::kBlob: {
      std::string out = "\"";  // base64 in groups of four: 0, 3, 6, ... bytes
      const int groups = std::uniform_int_distribution<int>(0, 3)(rng);
      // Whole groups need no "=" at the end: two groups are 8 characters, which decode to 6 bytes.
      for (int i = 0; i < 4 * groups; ++i) out += kBase64[rng() % 64];
      return out + "\"";
    }
    case Shape::kStruct: {
      std::string out = "{";
      for (size_t i = 0; i < s.children.size(); ++i) {
        out += fmt::format("{}\"f{}\": {}", i ? ", " : "", i,
                           random_json(s.children[i], rng, nulls, depth + 1));
      }
      return out + "}";
    }
    case Shape::kList:
    case Shape::kLargeList: {
      std::string out = "[";
      const int n = std::uniform_int_distribution<int>(0, s.most_items)(rng);
      for (int i = 0; i < n; ++i) {
        out += (i ? ", " : "") + random_json(s.children[0], rng, nulls, depth + 1);
      }
      return out + "]";
    }
    case Shape::kMap: {
      // A map row is a list of [key, value] pairs. Keys are never null but may repeat within a
      // row, being drawn from a hundred.
      std::string out = "[";
      const int n = std::uniform_int_distribution<int>(0, s.most_items)(rng);
      for (int i = 0; i < n; ++i) {
        out += fmt::format("{}[\"k{}\", {}]", i ? ", " : "", rng() % 100,
                           random_json(s.children[0], rng, nulls, depth + 1));
      }
      return out + "]";
    }
    case Shape::kLeaf:
      return leaf_json(s, rng);
    case Shape::kFixedList: {
      std::string out = "[";
      // Exactly `width` items, as the type demands; single items may still be null.
      for (int i = 0; i < s.width; ++i) {
        out += (i ? ", " : "") + random_json(s.children[0], rng, nulls, depth + 1);
      }
      return out + "]";
    }
    case Shape::kStructGrid: {
      // Items of the grid are structs; a struct item may itself be null.
      Shape item = s;
      // The copy keeps the children but is written as a plain struct. Left as a grid, it would
      // nest grids in itself instead of writing fields. The structs take their null chance one
      // level down and their fields two levels down.
      item.kind = Shape::kStruct;
      std::string out = "[";
      for (int i = 0; i < grid_size(s); ++i) {
        out += (i ? ", " : "") + random_json(item, rng, nulls, depth + 1);
      }
      return out + "]";
    }
  }
  return "null";
}

Shape random_any_shape(std::mt19937& rng, int depth, bool under_list, bool refusable) {
  static constexpr Shape::Kind kNested[] = {Shape::kStruct,     Shape::kList,    Shape::kLargeList,
                                            Shape::kMap,        Shape::kStructGrid,
                                            Shape::kFixedList};
  Shape s;
  // Drawn even when a nested kind follows, so the draws after it do not depend on that choice. One
  // leaf in twenty is a blob.
  const uint32_t leaf = rng() % 20;
  if (depth >= 3 || rng() % 5 < 2) {
    s.kind = leaf == 0 ? Shape::kBlob : Shape::kLeaf;
  } else {
    s.kind = kNested[rng() % std::size(kNested)];
  }
  // Both replacements must precede the steps below: a blob turned into a leaf still needs a type,
  // and a grid turned into a struct still needs its fields.
  if (under_list && !refusable && s.kind == Shape::kBlob) s.kind = Shape::kLeaf;
  if (under_list && !refusable && s.kind == Shape::kStructGrid) s.kind = Shape::kStruct;
  if (s.kind == Shape::kLeaf) {
    const auto& types = leaf_types();
    s.leaf = types[rng() % types.size()];
    // A third of the leaves repeat 1 to 5 values; the rest keep 0, the wide range.
    if (rng() % 3 == 0) s.distinct = 1 + static_cast<int>(rng() % 5);
  }
  if (s.kind == Shape::kStruct || s.kind == Shape::kStructGrid) {
    const int n = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < n; ++i) {
      s.children.push_back(random_any_shape(rng, depth + 1, under_list, refusable));
    }
  } else if (s.kind == Shape::kFixedList) {
    // One to four items, each a plain leaf from the type list, never a nested kind or a blob,
    // whatever the level.
    s.width = 1 + static_cast<int>(rng() % 4);
    Shape item;
    item.kind = Shape::kLeaf;
    const auto& types = leaf_types();
    item.leaf = types[rng() % types.size()];
    s.children.push_back(std::move(item));
  } else if (s.kind != Shape::kLeaf && s.kind != Shape::kBlob) {
    s.children.push_back(random_any_shape(rng, depth + 1, true, refusable));
  }
  return s;
}

bool is_list_like(const Shape& s) {
  // Kinds with a fixed number of items are left out, since their rows cannot be empty. Only the
  // top is looked at, so a struct holding a list gives false.
  return s.kind == Shape::kList || s.kind == Shape::kLargeList || s.kind == Shape::kMap;
}

std::string describe(const Shape& s) {
  // Joins the descriptions of all children, as in "struct<int32, utf8>".
  const auto inner = [&](const char* name) {
    std::string out = std::string(name) + "<";
    for (size_t i = 0; i < s.children.size(); ++i) out += (i ? ", " : "") + describe(s.children[i]);
    return out + ">";
  };
  switch (s.kind) {
    case Shape::kInt:
      return "int32";
    case Shape::kText:
    case Shape::kLongText:
    case Shape::kFewTexts:
      // The three text kinds share a type and differ only in their values, so the description does
      // not tell them apart.
      return "utf8";
    case Shape::kBlob:
      return "blob";
    case Shape::kPair:
      return "fixed_size_list<float, 2>";
    case Shape::kLeaf: {
      std::string out = s.leaf.to_string();
      if (s.distinct) out += fmt::format(" ({} distinct)", s.distinct);
      for (const auto& [k, v] : s.metadata) out += fmt::format(" {}={}", k, v);
      return out;
    }
    case Shape::kStruct:
      return inner("struct");
    case Shape::kList:
      return inner("list");
    case Shape::kLargeList:
      return inner("large_list");
    case Shape::kMap:
      return "map<utf8, " + describe(s.children[0]) + ">";
    case Shape::kStructGrid:
      // Two fields, an integer and a text, give "fixed_size_list<struct<int32, utf8>, 2>".
      return fmt::format("fixed_size_list<{}, {}>", inner("struct"), grid_size(s));
    case Shape::kFixedList:
      return fmt::format("fixed_size_list<{}, {}>", describe(s.children[0]), s.width);
  }
  return "?";
}

}  // namespace torvo::encoding::testing
