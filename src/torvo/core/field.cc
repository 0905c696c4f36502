/*
 * Implements a schema field as a tree that is built from an Arrow field, given ids, combined with
 * other trees and turned back into Arrow. try_from_arrow stores a type as a logical type name plus
 * children, and data_type rebuilds the Arrow type from those two; operations that depend on the
 * type first call data_type and then branch on its id. Selecting and combining operations pair
 * children by name. A negative id means that none is assigned yet, and assign_ids fills in such
 * ids from the top down. Dictionary values are not part of the conversion: load_dictionary takes
 * them from an array later.
 */
#include "torvo/core/field.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/base/ascii.h"
#include "torvo/core/fixed_logical_types.h"

namespace torvo {

namespace {

using arrow::TypeId;

using base::ascii_iequals;

// The view points into the map's own string, so it holds only while that entry is unchanged.
// nullopt means the key is absent, which differs from a key with an empty value.
std::optional<std::string_view> meta(const Metadata& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Looks at the outer type alone: a list of strings is Plain, while a string column is VarBinary.
// Types not named here, such as a struct, give nullopt and leave the field without an encoding.
std::optional<Encoding> encoding_of(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::kBoolean:
    case TypeId::kInt8:
    case TypeId::kInt16:
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kUInt8:
    case TypeId::kUInt16:
    case TypeId::kUInt32:
    case TypeId::kUInt64:
    case TypeId::kFloat16:
    case TypeId::kFloat32:
    case TypeId::kFloat64:
    case TypeId::kTimestamp:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration:
    case TypeId::kFixedSizeBinary:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
    case TypeId::kList:
    case TypeId::kFixedSizeList:
    case TypeId::kLargeList:
    case TypeId::kMap:
      return Encoding::kPlain;
    case TypeId::kBinary:
    case TypeId::kLargeBinary:
    case TypeId::kUtf8:
    case TypeId::kLargeUtf8:
      return Encoding::kVarBinary;
    case TypeId::kDictionary:
      return Encoding::kDictionary;
    default:
      return std::nullopt;
  }
}

// The types that project compares by full equality, so that parameters such as a timestamp's unit
// or a decimal's precision count. Booleans and fixed-size binaries are missing because project has
// separate branches for them.
bool is_primitive(const arrow::DataType& t) {
  switch (t.id()) {
    case TypeId::kInt8:
    case TypeId::kInt16:
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kUInt8:
    case TypeId::kUInt16:
    case TypeId::kUInt32:
    case TypeId::kUInt64:
    case TypeId::kFloat16:
    case TypeId::kFloat32:
    case TypeId::kFloat64:
    case TypeId::kTimestamp:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kDuration:
    case TypeId::kInterval:
    case TypeId::kDecimal32:
    case TypeId::kDecimal64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return true;
    default:
      return false;
  }
}

// Tells exclude whether a field can be reduced member by member. Dictionary and run-end encoded
// types are judged by the values they stand for, so a dictionary of strings is not nested.
bool is_nested_for_exclude(const arrow::DataType& t) {
  switch (t.id()) {
    case TypeId::kList:
    case TypeId::kListView:
    case TypeId::kFixedSizeList:
    case TypeId::kLargeList:
    case TypeId::kLargeListView:
    case TypeId::kStruct:
    case TypeId::kUnion:
    case TypeId::kMap:
      return true;
    case TypeId::kDictionary:
      return is_nested_for_exclude(t.dictionary_value_type());
    case TypeId::kRunEndEncoded:
      // Arrow lays a run-end encoded type out as run ends first and values second, so field 1 is
      // the values.
      return is_nested_for_exclude(t.field(1).type());
    default:
      return false;
  }
}

// Copies the attributes one by one instead of copying the whole field, which would deep-copy
// children only to replace them. A member added to Field has to be added here too, or it is
// silently lost in project, intersection, exclude and the other users of this helper.
Field copy_with_children(const Field& f, std::vector<Field> children) {
  Field out;
  out.name = f.name;
  out.id = f.id;
  out.parent_id = f.parent_id;
  out.logical_type = f.logical_type;
  out.metadata = f.metadata;
  out.encoding = f.encoding;
  out.nullable = f.nullable;
  out.children = std::move(children);
  out.dictionary = f.dictionary;
  out.unenforced_primary_key_position = f.unenforced_primary_key_position;
  return out;
}

// Whether the field's Arrow type is sure to convert and is neither a struct, a list nor a map
// (which intersect member by member): a type of one name, or a large list of one.
bool converts_unnested(const Field& f) {
  if (is_fixed_logical_type(f.logical_type.text())) return true;
  // A large list qualifies because intersection rebuilds maps, structs and lists but not large
  // lists. Its item must have a one-name type as well, since only then is the conversion sure to
  // succeed.
  return f.logical_type.text() == "large_list" && !f.children.empty() &&
         is_fixed_logical_type(f.children.front().logical_type.text());
}

// Guards the callers that read an item or entries: the type name and the children are stored
// separately, so a field named "list" may have no child. The default argument records the caller's
// line in the error. The pointer refers into f and is valid until its children change.
Result<const Field*> first_child(const Field& f, Location loc = Location::current()) {
  if (f.children.empty()) {
    return fail(TorvoError::schema(
        fmt::format("Field {} of type {} has no child", f.name, f.logical_type.text()), loc));
  }
  return &f.children.front();
}

}  // namespace

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::kPlain:
      return "Plain";
    case Encoding::kVarBinary:
      return "VarBinary";
    case Encoding::kDictionary:
      return "Dictionary";
    case Encoding::kRLE:
      return "RLE";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new enumerator is not handled.
  return "";
}

DebugValue Dictionary::debug_value() const {
  return DebugValue::record(
      "Dictionary",
      {{"offset", DebugValue::integer(offset)},
       {"length", DebugValue::integer(length)},
       {"values", values ? DebugValue::tuple("Some", {DebugValue::atom(values->to_string())})
                         : DebugValue::atom("None")}});
}

namespace {

// Levels of the conversion under way on this thread, below its top field.
thread_local int conversion_depth = 0;

}  // namespace

// Converts depth first: children are converted before the field's own logical type is set, and the
// first failure ends the whole conversion. The counter above is shared by the nested calls on a
// thread, which spares the signature a depth parameter.
Result<Field> Field::try_from_arrow(const arrow::Field& af) {
  // Limits the recursion, so that a very deep type gives an error instead of exhausting the stack.
  // The top field arrives with a depth of 0 and its children with 1, so a field kMaxNesting levels
  // below the top is still accepted and the next level is refused. This return comes before the
  // increment and has nothing to undo.
  if (conversion_depth > kMaxNesting) {
    return fail(TorvoError::schema(
        fmt::format("Field {}: types nested deeper than {} levels are not supported", af.name(),
                    kMaxNesting)));
  }
  ++conversion_depth;
  // Undoes the increment on each way out, including the returns hidden in TRY_ASSIGN. Without it a
  // failed conversion would leave the count raised, and later conversions on the same thread would
  // be refused too early.
  struct Leave {
    ~Leave() { --conversion_depth; }
  } leave;
  Field f;
  f.metadata = af.metadata();
  // The id travels as text in the metadata. It is moved into the field and erased there, so it has
  // one home. "7" gives 7 and "-5" gives -1, while text that is no number or does not fit 32 bits
  // is an error.
  if (auto it = f.metadata.find(kFieldIdKey); it != f.metadata.end()) {
    auto id = parse_signed(it->second, INT32_MIN, INT32_MAX);
    if (!id) return fail(TorvoError::invalid_input(id.error()));
    f.id = *id < 0 ? -1 : static_cast<int32_t>(*id);
    f.metadata.erase(it);
  }
  const arrow::DataType& type = af.type();
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList: {
      TRY_ASSIGN(auto child, try_from_arrow(type.value_field()));
      f.children.push_back(std::move(child));
      break;
    }
    case TypeId::kFixedSizeList:
      // Only struct items become a child. For other item types the logical type name alone
      // describes the whole list, and data_type rebuilds it from that name.
      if (type.value_type().id() == TypeId::kStruct) {
        TRY_ASSIGN(auto child, try_from_arrow(type.value_field()));
        f.children.push_back(std::move(child));
      }
      break;
    case TypeId::kStruct:
      for (const auto& member : type.fields()) {
        TRY_ASSIGN(auto child, try_from_arrow(member));
        f.children.push_back(std::move(child));
      }
      break;
    case TypeId::kMap: {
      // Nothing in the stored field records sorted keys, and data_type builds maps with the flag
      // off, so accepting such a map would change its type on the way back.
      if (type.keys_sorted()) {
        return fail(TorvoError::schema("Unsupported map field with keys_sorted=true"));
      }
      const arrow::Field& entries = type.value_field();
      if (entries.type().id() != TypeId::kStruct) {
        return fail(TorvoError::schema("Map entries field must be a Struct<key, value>"));
      }
      // Must come before field(0) is read below, and after the struct check that gives the entries
      // members at all.
      if (entries.type().num_fields() < 2) {
        return fail(
            TorvoError::schema("Map entries struct must contain both key and value fields"));
      }
      const arrow::Field& key = entries.type().field(0);
      if (key.nullable()) {
        return fail(TorvoError::schema(fmt::format(
            "Map key field '{}' must be non-nullable according to Arrow Map specification",
            key.name())));
      }
      // The entries struct becomes the map's one child, with key and value as its children, so a
      // map adds two levels to the tree.
      TRY_ASSIGN(auto child, try_from_arrow(entries));
      f.children.push_back(std::move(child));
      break;
    }
    default:
      break;
  }
  f.unenforced_primary_key_position = primary_key_position_from(f.metadata);
  // A recognised extension decides the logical type ahead of the storage type. Arrow JSON held as
  // text and Torvo JSON held as large binary both become "json"; a blob of the second form becomes
  // "struct", and its members stay in children.
  auto extension = af.extension_name();
  if ((type.id() == TypeId::kUtf8 || type.id() == TypeId::kLargeUtf8) &&
      extension == kArrowJsonExtensionName) {
    f.logical_type = LogicalType("json");
  } else if (type.id() == TypeId::kLargeBinary && extension == kTorvoJsonExtensionName) {
    f.logical_type = LogicalType("json");
  } else if (extension == kBlobV2ExtensionName) {
    f.logical_type = LogicalType("struct");
  } else {
    TRY_ASSIGN(f.logical_type, LogicalType::from_arrow_type(type));
    // A dictionary's type name is "dict:<value>:<key>:<ordered>", read back by its colons: a
    // value type whose own name holds colons (dates, times, timestamps, decimals, fixed-size
    // binary) names a type no reader of the schema can rebuild. Such a column is refused here,
    // before it is written or added to a table whose every later read of it would fail.
    if (type.id() == TypeId::kDictionary) TRY(f.logical_type.to_arrow_type());
  }
  f.name = af.name();
  // Taken from the Arrow type as it came in, not from the logical type: JSON gets VarBinary here
  // whether it arrives as text or as binary.
  f.encoding = encoding_of(type);
  f.nullable = af.nullable();
  return f;
}

// A position that parses wins over the plain flag. "3" gives 3; a position that does not parse is
// passed over, and then a flag of "1", "yes" or "true" in any letter case gives 0. nullopt means
// the field is not part of a key.
std::optional<uint32_t> primary_key_position_from(const Metadata& metadata) {
  if (auto text = meta(metadata, kPrimaryKeyPositionKey)) {
    if (auto v = parse_unsigned(*text, UINT32_MAX)) return static_cast<uint32_t>(*v);
  }
  if (auto flag = meta(metadata, kPrimaryKeyKey)) {
    if (ascii_iequals(*flag, "1") || ascii_iequals(*flag, "yes") || ascii_iequals(*flag, "true")) {
      return 0;
    }
  }
  return std::nullopt;
}

// The resulting field has an empty name and is not nullable; a caller that needs otherwise sets
// both afterwards.
Result<Field> Field::from_data_type(arrow::DataType type) {
  return try_from_arrow(arrow::Field("", std::move(type), false));
}

// The reverse of the type mapping in try_from_arrow. Types whose structure lives in children are
// rebuilt from them recursively, and the rest come from the logical type name alone. Nothing is
// cached, so each call on a nested field walks its subtree again.
Result<arrow::DataType> Field::data_type() const {
  // A view: each test against a literal then starts by comparing lengths.
  const std::string_view lt = logical_type.text();
  if (lt == "list" || lt == "list.struct" || lt == "large_list" || lt == "large_list.struct") {
    TRY_ASSIGN(const Field* item, first_child(*this));
    TRY_ASSIGN(auto item_field, item->to_arrow());
    // The ".struct" suffix plays no part here: "list" and "list.struct" give the same kind of
    // list, because the item's type comes from the child.
    return lt.starts_with("large") ? arrow::DataType::large_list(std::move(item_field))
                                   : arrow::DataType::list(std::move(item_field));
  }
  if (lt.starts_with("fixed_size_list:struct:")) {
    // The size follows the last colon: "fixed_size_list:struct:4" gives the suffix "4". A size of
    // 0 is accepted, while a missing, negative or unreadable one is a schema error.
    size_t colon = lt.rfind(':');
    std::string_view suffix = lt.substr(colon + 1);
    if (suffix.empty()) {
      return fail(TorvoError::schema("fixed_size_list:struct logical type missing size suffix"));
    }
    auto size = parse_signed(suffix, INT32_MIN, INT32_MAX);
    if (!size || *size < 0) {
      return fail(TorvoError::schema("fixed_size_list:struct logical type has invalid size"));
    }
    TRY_ASSIGN(const Field* item, first_child(*this));
    TRY_ASSIGN(auto item_field, item->to_arrow());
    return arrow::DataType::fixed_size_list(std::move(item_field), static_cast<int32_t>(*size));
  }
  if (lt == "map") {
    TRY_ASSIGN(const Field* entries, first_child(*this));
    TRY_ASSIGN(auto entries_field, entries->to_arrow());
    // Arrow cannot make a map of anything else; a field stored that way is refused here.
    if (entries_field.type().id() != TypeId::kStruct || entries_field.type().num_fields() < 2) {
      return fail(TorvoError::schema("Map entries field must be a Struct<key, value>"));
    }
    return arrow::DataType::map(std::move(entries_field), false);
  }
  if (lt == "struct") {
    // A struct without children gives an Arrow struct without members, not an error.
    TRY_ASSIGN(auto members, fields_to_arrow(children));
    return arrow::DataType::struct_(std::move(members));
  }
  return logical_type.to_arrow_type();
}

// Works on a copy of the metadata, so the markers added below do not reach the stored field. The
// id taken out by try_from_arrow is not put back.
Result<arrow::Field> Field::to_arrow() const {
  TRY_ASSIGN(auto type, data_type());
  Metadata m = metadata;
  // try_emplace leaves a value that is already present as it is.
  if (logical_type.text() == "blob") m.try_emplace(std::string(kBlobMetaKey), "true");
  // Here an existing name must be replaced: a field that came in as Arrow JSON text may still
  // carry that extension's name, while the type built for it is the stored binary form.
  if (logical_type.text() == "json") {
    m.insert_or_assign(std::string(arrow::kExtensionNameKey), std::string(kTorvoJsonExtensionName));
  }
  return arrow::Field(name, std::move(type), nullable, std::move(m));
}

Result<std::vector<arrow::Field>> fields_to_arrow(const std::vector<Field>& fields) {
  std::vector<arrow::Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    TRY_ASSIGN(auto af, f.to_arrow());
    out.push_back(std::move(af));
  }
  return out;
}

// An absent key gives an empty optional, which compares unequal to the name, so no separate check
// is needed.
bool Field::is_blob_v2() const {
  return meta(metadata, arrow::kExtensionNameKey) == kBlobV2ExtensionName;
}

// For the first form the presence of the key is enough and its value is not read.
bool Field::is_blob() const { return metadata.contains(kBlobMetaKey) || is_blob_v2(); }

bool Field::is_packed_struct() const {
  // Returns early only for "true". Any other value under this key leaves the decision to the
  // second key, so either key can mark the struct as packed.
  if (auto v = meta(metadata, kPackedStructLegacyMetaKey); v && ascii_iequals(*v, "true")) {
    return true;
  }
  auto v = meta(metadata, kPackedStructMetaKey);
  return v && ascii_iequals(*v, "true");
}

bool Field::contains_dictionary() const {
  auto type = data_type();
  // A type that cannot be converted counts as not being a dictionary; its children are still
  // searched.
  if (type && type->id() == TypeId::kDictionary) return true;
  return std::any_of(children.begin(), children.end(),
                     [](const Field& c) { return c.contains_dictionary(); });
}

// Exact, case-sensitive match. If siblings share a name the first one is returned, and
// walk_keeps_itself relies on that.
const Field* Field::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

Field* Field::child(std::string_view child_name) {
  // Casting const away is sound because this overload runs on a non-const field, whose children
  // are therefore not const either. as_const selects the other overload; without it the call would
  // recurse forever.
  return const_cast<Field*>(std::as_const(*this).child(child_name));
}

int32_t Field::max_id() const {
  // Treats every negative id as -1, so a tree without ids gives -1, whatever negative values it
  // holds.
  int32_t m = std::max(id, -1);
  for (const auto& c : children) m = std::max(m, c.max_id());
  return m;
}

// Numbers a field before its children, because they need its id as their parent. Fields that
// already have an id keep it, but their parent_id is rewritten. With *next_id at 5, a new struct
// with new members x and y gets 5, 6 and 7; if x already had id 2, y would get 6. On failure the
// ids given so far stay in place.
Result<void> Field::assign_ids(int32_t parent, int64_t* next_id) {
  parent_id = parent;
  if (id < 0) {
    constexpr int64_t kLargest = std::numeric_limits<int32_t>::max();
    // The counter is 64 bits wide so that it can step past the largest id: after 2147483647 is
    // handed out it holds 2147483648, and the next new field is refused here instead of wrapping
    // to a negative id.
    if (*next_id > kLargest) {
      return fail(TorvoError::schema(fmt::format(
          "Field {} cannot be given an id: new ids start above {}, the largest id a field can have",
          name, kLargest)));
    }
    id = static_cast<int32_t>((*next_id)++);
  }
  for (auto& c : children) TRY(c.assign_ids(id, next_id));
  return {};
}

// Selects the parts of this field that other names. Ids, metadata and encoding in the result come
// from this field; other contributes just the shape.
Result<Field> Field::project(const Field& other, bool error_on_mismatch) const {
  if (name != other.name) {
    return fail(TorvoError::schema(
        fmt::format("Attempt to project field by different names: {} and {}", name, other.name)));
  }
  TRY_ASSIGN(auto self_type, data_type());
  TRY_ASSIGN(auto other_type, other.data_type());
  const TypeId s = self_type.id();
  const TypeId o = other_type.id();
  if ((s == TypeId::kBoolean && o == TypeId::kBoolean) ||
      (s == TypeId::kNull && o == TypeId::kNull)) {
    return *this;
  }
  // Two primitives, or two string or binary types, must match exactly. A difference fails here
  // whatever error_on_mismatch says: int32 against int64 is an error either way.
  if ((is_primitive(self_type) && is_primitive(other_type)) ||
      (self_type.is_binary_like() && other_type.is_binary_like())) {
    if (self_type == other_type) return *this;
    return fail(
        TorvoError::schema(fmt::format("Attempt to project field by different types: {} and {}",
                                       self_type.to_string(), other_type.to_string())));
  }
  if (s == TypeId::kFixedSizeBinary && o == TypeId::kFixedSizeBinary &&
      self_type.byte_width() == other_type.byte_width()) {
    return *this;
  }
  // The items are projected in turn, and that call compares names again, so two lists whose items
  // are named "item" and "element" do not project onto each other.
  if (s == o && (s == TypeId::kList || s == TypeId::kLargeList || s == TypeId::kMap)) {
    TRY_ASSIGN(const Field* mine, first_child(*this));
    TRY_ASSIGN(const Field* theirs, first_child(other));
    TRY_ASSIGN(auto projected, mine->project(*theirs, error_on_mismatch));
    std::vector<Field> kids;
    kids.push_back(std::move(projected));
    return copy_with_children(*this, std::move(kids));
  }
  if (s == TypeId::kFixedSizeList && o == TypeId::kFixedSizeList &&
      self_type.value_field() == other_type.value_field() &&
      self_type.list_size() == other_type.list_size()) {
    return *this;
  }
  if (s == TypeId::kStruct && o == TypeId::kStruct) {
    // A blob is kept whole, before its members are looked at, so the wanted field need not list
    // them.
    if (is_blob()) return *this;
    std::vector<Field> kids;
    // Members come out in the order of other: projecting {a, b, c} by {c, a} gives {c, a}. A
    // member missing here is an error regardless of error_on_mismatch.
    for (const auto& wanted : other.children) {
      const Field* mine = child(wanted.name);
      if (mine == nullptr) {
        return fail(TorvoError::schema(fmt::format("Attempt to project non-existed field: {} on {}",
                                                   wanted.name, to_string())));
      }
      TRY_ASSIGN(auto projected, mine->project(wanted, error_on_mismatch));
      kids.push_back(std::move(projected));
    }
    return copy_with_children(*this, std::move(kids));
  }
  if (s == TypeId::kDictionary && o == TypeId::kDictionary &&
      self_type.dictionary_key_type() == other_type.dictionary_key_type() &&
      self_type.dictionary_value_type() == other_type.dictionary_value_type()) {
    return *this;
  }
  // Pairs that no branch above settled end here, for example an int32 against a string. This is
  // the one place where the flag matters at this level: it chooses between an error and keeping
  // this field unchanged.
  if (error_on_mismatch) {
    return fail(TorvoError::schema(fmt::format("Attempt to project incompatible fields: {} and {}",
                                               to_string(), other.to_string())));
  }
  return *this;
}

namespace {

// Whether project(wanted, false) on `mine`, of arrow type `type`, gives `mine` back unchanged,
// given that `mine == wanted`. It follows project's walk: only lists, large lists, maps and
// non-blob structs are rebuilt, from their first child or from the children found by name.
bool walk_keeps_itself(const Field& mine, const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::kList:
    case TypeId::kLargeList:
    case TypeId::kMap:
      // project rebuilds these types from the first child alone, so with a second child the result
      // would differ from the original. The test of num_fields comes before front(), which needs a
      // member to exist.
      return mine.children.size() == 1 && type.num_fields() >= 1 &&
             walk_keeps_itself(mine.children.front(), type.fields().front().type());
    case TypeId::kStruct: {
      if (mine.is_blob()) return true;
      // The counts must agree before the loop reads children and type members by the same index.
      if (static_cast<size_t>(type.num_fields()) != mine.children.size()) return false;
      for (size_t i = 0; i < mine.children.size(); ++i) {
        const Field& c = mine.children[i];
        // project finds members by name, so the lookup has to lead back to this very child. With
        // two members named a, the second would be replaced by the first, and the answer is no.
        if (mine.child(c.name) != &c) return false;
        if (!walk_keeps_itself(c, type.fields()[i].type())) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

// Lets a caller skip building a projection that would equal this field. The equality test comes
// first because the walk assumes it. A type that does not convert gives false, since project would
// fail on it.
bool Field::projects_onto_itself(const Field& wanted) const {
  if (!(*this == wanted)) return false;
  auto type = data_type();
  return type.has_value() && walk_keeps_itself(*this, *type);
}

// Keeps what both fields have. Attributes come from this field, except that one without an id
// gives way to other, which may have one.
Result<Field> Field::intersection(const Field& other, bool ignore_types) const {
  if (name != other.name) {
    return fail(TorvoError::arrow(
        fmt::format("Attempt to intersect different fields: {} and {}", name, other.name)));
  }
  if (is_blob() != other.is_blob()) {
    return fail(
        TorvoError::arrow(fmt::format("Attempt to intersect blob and non-blob field: {}", name)));
  }
  // Types that convert as they are and hold no members to intersect need no Arrow type built:
  // two names may give one type, so a check of types takes this way for one name only.
  if (ignore_types ? converts_unnested(*this) && converts_unnested(other)
                   : is_fixed_logical_type(logical_type.text()) &&
                         logical_type == other.logical_type) {
    return id < 0 ? other : *this;
  }
  TRY_ASSIGN(auto self_type, data_type());
  TRY_ASSIGN(auto other_type, other.data_type());
  const TypeId s = self_type.id();
  // Large lists are not in this group: they go on to the comparison of whole types below.
  if (s == other_type.id() && (s == TypeId::kMap || s == TypeId::kStruct || s == TypeId::kList)) {
    if (is_blob()) return *this;
    std::vector<Field> kids;
    // The result keeps this field's order. A member that is absent from other, or whose
    // intersection fails, is dropped without an error: {a: int32, b: string} with {a: int32, b:
    // int64} leaves {a}.
    for (const auto& mine : children) {
      const Field* theirs = other.child(mine.name);
      if (theirs == nullptr) continue;
      auto both = mine.intersection(*theirs, false);
      if (both) kids.push_back(std::move(*both));
    }
    Field out = copy_with_children(*this, std::move(kids));
    // Only the id is taken over here, not the whole of other, because the children have already
    // been reduced to the common ones.
    if (id < 0) out.id = other.id;
    return out;
  }
  if (!ignore_types && self_type != other_type) {
    return fail(TorvoError::arrow(
        fmt::format("Attempt to intersect different fields: ({}, {}) and ({}, {})", name,
                    self_type.to_string(), other.name, other_type.to_string())));
  }
  return id < 0 ? other : *this;
}

// Adds to this field, in place, what other has and it lacks. Merging {b, c} into {a, b} gives {a,
// b, c}: members of the same name are merged in turn, and new ones go to the end with the ids they
// had. If a later member fails, those already merged or added remain.
Result<void> Field::merge(const Field& other) {
  TRY_ASSIGN(auto self_type, data_type());
  TRY_ASSIGN(auto other_type, other.data_type());
  const TypeId s = self_type.id();
  const TypeId o = other_type.id();
  if (s == TypeId::kFixedSizeBinary && o == TypeId::kFixedSizeBinary &&
      self_type.byte_width() == other_type.byte_width()) {
    return {};
  }
  if (s == o && (s == TypeId::kList || s == TypeId::kLargeList)) {
    // Called for its check alone: the pointer it returns is const, while the merge below has to
    // change the child.
    TRY(first_child(*this));
    TRY_ASSIGN(const Field* theirs, first_child(other));
    return children.front().merge(*theirs);
  }
  if (s == TypeId::kFixedSizeList && o == TypeId::kFixedSizeList &&
      self_type.list_size() == other_type.list_size()) {
    return {};
  }
  if (s == TypeId::kStruct && o == TypeId::kStruct) {
    for (const auto& theirs : other.children) {
      if (Field* mine = child(theirs.name)) {
        TRY(mine->merge(theirs));
      } else {
        children.push_back(theirs);
      }
    }
    return {};
  }
  // Types without a branch above have nothing to combine, so they must simply be equal.
  if (self_type == other_type) return {};
  return fail(TorvoError::schema(fmt::format("Attempt to merge incompatible fields: {} and {}",
                                             to_string(), other.to_string())));
}

// Merges two selections from one reference and restores the reference's order. With reference {a,
// b, c}, {a, c} and {b, c} give {a, b, c}, with c merged from both sides. Both child lists must
// follow the order of the reference: i and j advance only on a match, so a child out of order or
// unknown to it holds up its list, and the children from there on are left out.
Field Field::merge_with_reference(const Field& other, const Field& reference) const {
  std::vector<Field> kids;
  size_t i = 0;
  size_t j = 0;
  for (const auto& r : reference.children) {
    bool mine = i < children.size() && children[i].name == r.name;
    bool theirs = j < other.children.size() && other.children[j].name == r.name;
    if (mine && theirs) {
      kids.push_back(children[i++].merge_with_reference(other.children[j++], r));
    } else if (mine) {
      kids.push_back(children[i++]);
    } else if (theirs) {
      kids.push_back(other.children[j++]);
    }
    // Ends the walk once both lists are used up, since the remaining reference members can match
    // nothing.
    if (i >= children.size() && j >= other.children.size()) break;
  }
  return copy_with_children(*this, std::move(kids));
}

// Removes what other names; nullopt means nothing is left. A member without nested type disappears
// as soon as its name matches, whatever its type in other. Taking {b: {x}} from {a, b: {x, y}}
// leaves {a, b: {y}}.
std::optional<Field> Field::exclude(const Field& other) const {
  auto type = data_type();
  if (!type || !is_nested_for_exclude(*type)) return std::nullopt;
  std::vector<Field> kids;
  for (const auto& mine : children) {
    if (const Field* theirs = other.child(mine.name)) {
      if (auto rest = mine.exclude(*theirs)) kids.push_back(std::move(*rest));
    } else {
      kids.push_back(mine);
    }
  }
  if (kids.empty()) return std::nullopt;
  return copy_with_children(*this, std::move(kids));
}

// The path starts below this field. When it runs out, the field reached is kept with its whole
// subtree: the path b, x on {a, b: {x, y}} gives {b: {x}}. A component that is not found gives a
// field without children at that point, not an error.
Field Field::project_by_path(std::span<const std::string> components) const {
  if (components.empty()) return *this;
  std::vector<Field> kids;
  if (const Field* next = child(components.front())) {
    kids.push_back(next->project_by_path(components.subspan(1)));
  }
  return copy_with_children(*this, std::move(kids));
}

// Children are decided first, because the answer for this field depends on whether one was kept.
// For a struct with id 1 and members a (2) and b (3), the ids {2} give {a}, {1} gives both
// members, and {1, 2} gives {a}, or both with include_all_children. Ids that match nothing in the
// subtree give nullopt.
std::optional<Field> Field::project_by_ids(std::span<const int32_t> ids,
                                           bool include_all_children) const {
  std::vector<Field> kept;
  for (const auto& c : children) {
    if (auto p = c.project_by_ids(ids, include_all_children)) kept.push_back(std::move(*p));
  }
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
    if (kept.empty() || include_all_children) return *this;
    return copy_with_children(*this, std::move(kept));
  }
  if (kept.empty()) return std::nullopt;
  return copy_with_children(*this, std::move(kept));
}

// Leaves parent_id alone; assign_ids rewrites it for every field it visits.
void Field::reset_ids() {
  id = -1;
  for (auto& c : children) c.reset_ids();
}

namespace {
// Bytes a string owns on the heap (none while it fits the inline buffer).
uint64_t heap_bytes(const std::string& s) {
  // The capacity of an empty string is the size of the inline buffer, so a larger capacity means a
  // heap block; the 1 added is the terminator. With an inline buffer of 15, a 15-character name
  // counts 0 and a capacity of 30 counts 31.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
}  // namespace

// Counts what the field owns beyond its own object, so a caller adds sizeof(Field) for the top
// one.
uint64_t Field::deep_size() const {
  uint64_t size = heap_bytes(name) + heap_bytes(logical_type.text());
  for (const auto& [k, v] : metadata) size += heap_bytes(k) + heap_bytes(v);
  // An ordered map keeps no room beyond its entries: its capacity is its size.
  size += metadata.size() * sizeof(Metadata::value_type);
  for (const auto& c : children) size += c.deep_size();
  // The child objects themselves are counted here, unused capacity included; the loop above added
  // only what they own.
  size += children.capacity() * sizeof(Field);
  if (dictionary && dictionary->values)
    size += static_cast<uint64_t>(dictionary->values->memory_size());
  return size;
}

// Follows a path downwards from this field, which the caller has already matched. The components
// are used up on the way, and out receives this field and each one found. On failure both stay as
// they were at that point, with the unmatched component removed, so a caller that wants another
// attempt needs copies.
bool Field::resolve(std::deque<std::string>& components, std::vector<const Field*>& out) const {
  out.push_back(this);
  const Field* current = this;
  while (!components.empty()) {
    // The text is moved out first, because pop_front destroys the element it came from.
    std::string component = std::move(components.front());
    components.pop_front();
    const Field* next = current->child(component);
    if (next == nullptr) return false;
    out.push_back(next);
    current = next;
  }
  return true;
}

bool Field::resolve_case_insensitive(std::deque<std::string>& components,
                                     std::vector<const Field*>& out) const {
  out.push_back(this);
  const Field* current = this;
  while (!components.empty()) {
    std::string component = std::move(components.front());
    components.pop_front();
    // An exact match is preferred at each level, and only without one does the first name that
    // differs in ASCII case win. With members ID and id, "id" finds the second and "Id" the first.
    const Field* next = current->child(component);
    if (next == nullptr) {
      for (const auto& c : current->children) {
        if (ascii_iequals(c.name, component)) {
          next = &c;
          break;
        }
      }
    }
    if (next == nullptr) return false;
    out.push_back(next);
    current = next;
  }
  return true;
}

void Field::set_dictionary_values(arrow::ArrayRef values) {
  // Replaces the whole record, so an offset and length from an earlier dictionary are reset to 0
  // along with the values.
  dictionary = Dictionary{0, 0, std::move(values)};
}

// Walks the field and the array together and stores the dictionary of each dictionary column it
// meets. Just the outer type ids are compared at each step; item and member types are checked when
// the recursion reaches them.
Result<void> Field::load_dictionary(const arrow::Array& array) {
  TRY_ASSIGN(auto type, data_type());
  // A JSON field is written from Arrow JSON text and stored as binary JSON: its column in an
  // input batch is still the text, and neither form holds a dictionary.
  const TypeId given = array.type().id();
  if (logical_type.text() == "json" && (given == TypeId::kUtf8 || given == TypeId::kLargeUtf8)) {
    return {};
  }
  // The array is a caller's column, most often the first batch of a stream whose schema gave
  // this field: a column that contradicts that schema is the data's fault, not the engine's, and
  // is refused as such before a write takes the column by a type it does not have.
  if (array.type().id() != type.id()) {
    return fail(TorvoError::schema(
        fmt::format("Cannot load dictionary of field {} from an array of type {}", name,
                    array.type().to_string())));
  }
  switch (type.id()) {
    case TypeId::kList: {
      TRY(first_child(*this));
      return children.front().load_dictionary(*array.as<arrow::ListArray>().values());
    }
    case TypeId::kLargeList: {
      TRY(first_child(*this));
      return children.front().load_dictionary(*array.as<arrow::LargeListArray>().values());
    }
    case TypeId::kStruct: {
      const auto& s = array.as<arrow::StructArray>();
      for (int i = 0; i < s.num_fields(); ++i) {
        // Members are paired by name, so the array may hold them in another order. A member of the
        // array that is unknown to the field is an error, while a field member that the array
        // lacks is left as it was.
        Field* c = child(s.struct_fields()[static_cast<size_t>(i)].name());
        if (c == nullptr) {
          return fail(TorvoError::schema(
              fmt::format("Cannot load dictionary: field {} has no child {}", name,
                          s.struct_fields()[static_cast<size_t>(i)].name())));
        }
        TRY(c->load_dictionary(*s.field(i)));
      }
      return {};
    }
    case TypeId::kDictionary: {
      if (!type.dictionary_key_type().is_integer()) {
        return fail(TorvoError::schema("Unsupported dictionary key type: " +
                                       type.dictionary_key_type().to_string()));
      }
      set_dictionary_values(array.as<arrow::DictionaryArray>().dictionary());
      return {};
    }
    default:
      // Having nothing to load counts as success, so a plain int32 column passes through here.
      return {};
  }
}

// Used in the error messages of project and merge, so it is kept short. Each child is followed by
// a comma and a space, also the last: a struct s with one member a prints as "Field(id=0, name=s,
// type=struct, children=[Field(id=1, name=a, type=json), ])".
std::string Field::to_string() const {
  std::string out = fmt::format("Field(id={}, name={}, type={}", id, name, logical_type.text());
  if (dictionary) out += ", dictionary=" + dictionary->debug_string();
  if (!children.empty()) {
    out += ", children=[";
    for (const auto& c : children) out += c.to_string() + ", ";
    out += "]";
  }
  out += ")";
  return out;
}

DebugValue Field::debug_value() const {
  std::vector<std::pair<DebugValue, DebugValue>> entries;
  for (const auto& [k, v] : metadata)
    entries.emplace_back(DebugValue::text(k), DebugValue::text(v));
  std::vector<DebugValue> kids;
  for (const auto& c : children) kids.push_back(c.debug_value());
  // Optional members print as Some(...) or None, so an absent value can be told from one that is
  // 0.
  auto some = [](DebugValue v) { return DebugValue::tuple("Some", {std::move(v)}); };
  return DebugValue::record(
      "Field",
      {{"name", DebugValue::text(name)},
       {"id", DebugValue::integer(id)},
       {"parent_id", DebugValue::integer(parent_id)},
       {"logical_type", DebugValue::tuple("LogicalType", {DebugValue::text(logical_type.text())})},
       {"metadata", DebugValue::map(std::move(entries))},
       {"encoding", encoding ? some(DebugValue::atom(std::string(encoding_name(*encoding))))
                             : DebugValue::atom("None")},
       {"nullable", DebugValue::atom(nullable ? "true" : "false")},
       {"children", DebugValue::list(std::move(kids))},
       {"dictionary", dictionary ? some(dictionary->debug_value()) : DebugValue::atom("None")},
       {"unenforced_primary_key_position",
        unenforced_primary_key_position
            ? some(DebugValue::integer(*unenforced_primary_key_position))
            : DebugValue::atom("None")}});
}

bool operator==(const Field& a, const Field& b) {
  // Compares dictionaries by content. It is called last in the chain below, so arrays are compared
  // only after the other members have turned out equal.
  auto same_dictionary = [&] {
    if (a.dictionary.has_value() != b.dictionary.has_value()) return false;
    if (!a.dictionary) return true;
    const auto& x = *a.dictionary;
    const auto& y = *b.dictionary;
    if (x.offset != y.offset || x.length != y.length) return false;
    // If either pointer is null the two are equal only when both are, which keeps equals from
    // being called through a null pointer.
    if (!x.values || !y.values) return x.values == y.values;
    return x.values->equals(*y.values);
  };
  return a.name == b.name && a.id == b.id && a.parent_id == b.parent_id &&
         a.logical_type == b.logical_type && a.metadata == b.metadata && a.encoding == b.encoding &&
         a.nullable == b.nullable && a.children == b.children &&
         a.unenforced_primary_key_position == b.unenforced_primary_key_position &&
         same_dictionary();
}

}  // namespace torvo
