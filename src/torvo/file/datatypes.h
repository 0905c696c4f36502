// Conversion between the engine schema (a tree) and its stored form (fields flattened in
// pre-order, each naming its parent by id).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "torvo/core/error.h"
#include "torvo/core/field.h"
#include "torvo/core/schema.h"
#include "torvo/encoding/version.h"
#include "torvo/encoding/proto/wire.h"
#include "torvo/file/proto/file.pb.h"

namespace torvo::file {

pb::Schema schema_to_pb(const torvo::Schema& schema);
// The same, filled into the empty `out` (kept on its arena if it has one).
void schema_to_pb(const torvo::Schema& schema, pb::Schema& out);
std::vector<pb::Field> fields_to_pb(const std::vector<torvo::Field>& fields);
// The same, added in place to `out` (a message's own fields, kept on its arena if it has one).
void fields_to_pb(const std::vector<torvo::Field>& fields,
                  google::protobuf::RepeatedPtrField<pb::Field>& out);
// The field and all its descendants, in pre-order.
std::vector<pb::Field> field_to_pb(const torvo::Field& field);

// Refuses, before a writer writes anything, a schema holding a type no data file can give back:
// FixedSizeBinary(0) and fixed-size lists of size 0 at any depth (in a struct, a list, a
// fixed-size list or a map too), whose values are no bytes or no items at all.
Result<void> check_storable_types(const torvo::Schema& schema);

// Refuses, before a writer of `version` (2.0 or later) writes anything, a column whose pages no
// reader would take: fixed-size lists nested in one another deeper than their description
// decodes within its nesting budget (16 layers at 2.0, 40 at 2.1+), fixed-size binary items of
// 2^31 bits or more (the in-memory type counts its width in 32 signed bits), and, at 2.1+, a
// fixed-width
// column (a fixed-size binary or a fixed-size list of fixed-width items, at any depth) whose one
// value, validity bytes of every list layer included, is 2^32 bits or more, or holds more than
// 2^32 items: a page records the width of its values in 32 bits, and its readers take no more
// items per value.
Result<void> check_page_limits(const torvo::Schema& schema, encoding::TorvoFileVersion version);

// Whether a valid key of the dictionary array names a null value: a null of the column that its
// own validity does not show.
bool dictionary_names_a_null(const arrow::DictionaryArray& array);

// Fails with a corrupt-schema error when a field's parent is not placed before it.
Result<torvo::Schema> schema_from_pb(pb::Schema message);
// The same from fields and metadata held apart (as a table's manifest holds them).
Result<torvo::Schema> schema_from_pb(
    const google::protobuf::RepeatedPtrField<pb::Field>& fields,
    const google::protobuf::Map<std::string, std::string>& metadata);
Result<std::vector<torvo::Field>> fields_from_pb(
    const google::protobuf::RepeatedPtrField<pb::Field>& fields);
// One engine field without children.
torvo::Field field_from_pb(const pb::Field& message);

// A data file descriptor's row count and schema, read from its wire form without the message, for
// the plain form a writer gives (each field at most once but the repeated ones, of its own wire
// type and range, no field the message does not define, ASCII names, no key given twice, a
// schema the conversion takes). nullopt for any other bytes: their parse then gives the same
// schema or their error.
std::optional<std::pair<uint64_t, torvo::Schema>> descriptor_from_wire(
    std::span<const uint8_t> bytes);

// A schema from its fields' wire forms and its metadata entries (as a table's manifest holds
// them), for the same plain form; nullopt for anything else.
std::optional<torvo::Schema> schema_from_wire(std::span<const std::span<const uint8_t>> fields,
                                              const encoding::Entries& metadata);

// UTF-8 text of `bytes`, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace torvo::file
