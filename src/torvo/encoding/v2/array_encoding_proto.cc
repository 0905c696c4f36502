/*
 * Turns the tree of encodings that describes a 2.0 page into its stored message and back. Writing
 * goes through to_proto; reading has two roads, from_proto over a parsed message and from_wire
 * straight over the bytes. The wire road gives a description or nullopt and no reason, so errors
 * are worded on the message road alone. The two roads must agree: whatever from_wire accepts has
 * to come out as from_proto would give it. A new encoding, or a changed field of one, therefore
 * touches to_proto, from_proto and from_wire_at together. All three recurse through child
 * encodings and keep no state between calls.
 */
#include "torvo/encoding/v2/array_encoding_proto.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "torvo/encoding/proto/wire.h"

namespace torvo::encoding {

namespace pb = torvo::encodings;

namespace {

// Page is the one buffer type page_buffer accepts, so each description written with this helper
// can be read back by from_proto.
void set_buffer(pb::Buffer* buffer, uint32_t index) {
  buffer->set_buffer_index(index);
  buffer->set_buffer_type(pb::Buffer::Page);
}

// Every buffer this system writes for a 2.0 page is one of the page's own, and the readers are
// handed only those; a description pointing into the column's or the file's buffers is refused
// as unsupported rather than resolved. An absent reference is damage: taken as the empty
// message it would read the page's first buffer, whatever that holds.
Result<uint32_t> page_buffer(std::string_view member, bool present, const pb::Buffer& buffer) {
  if (!present) {
    return std::unexpected(TorvoError::corrupt_file(
        "data file page", fmt::format("{} page description without its buffer", member)));
  }
  if (buffer.buffer_type() != pb::Buffer::Page) {
    return std::unexpected(
        TorvoError::not_supported("2.0 pages read only page buffers, not column or file buffers"));
  }
  return buffer.buffer_index();
}

// An absent child stays null; the page scheduler reports it.
Result<ArrayEncodingRef> child(bool present, const pb::ArrayEncoding& message) {
  if (!present) return ArrayEncodingRef{};
  return from_proto(message);
}

}  // namespace

// Tries the concrete types one after another and fills the matching member, calling itself for
// children. An encoding that matches no branch leaves the message with no member set, which
// from_proto refuses as unsupported.
pb::ArrayEncoding to_proto(const ArrayEncoding& encoding) {
  pb::ArrayEncoding out;
  // The callers pass mutable_...() as the destination, and that call alone marks the field
  // present. A null child is therefore stored as a present but empty message, which from_proto
  // refuses, while an absent child reads back as null.
  auto put = [](const ArrayEncodingRef& e, pb::ArrayEncoding* dst) {
    if (e) *dst = to_proto(*e);
  };
  if (const auto* f = encoding.as<FlatEncoding>()) {
    auto* m = out.mutable_flat();
    m->set_bits_per_value(f->bits_per_value);
    set_buffer(m->mutable_buffer(), f->buffer_index);
    if (f->compression) {
      // The scheme is stored by its name and read back by parse_compression_scheme, so the names
      // are part of the stored format.
      m->mutable_compression()->set_scheme(
          std::string(compression_scheme_name(f->compression->scheme)));
      // The level is set only when there is one, so that a level of 0 and no level at all stay
      // different after a round trip.
      if (f->compression->level) m->mutable_compression()->set_level(*f->compression->level);
    }
  } else if (const auto* n = encoding.as<NullableEncoding>()) {
    auto* m = out.mutable_nullable();
    switch (n->mode) {
      case NullableEncoding::Mode::kNoNulls:
        put(n->values, m->mutable_no_nulls()->mutable_values());
        break;
      case NullableEncoding::Mode::kSomeNulls:
        put(n->validity, m->mutable_some_nulls()->mutable_validity());
        put(n->values, m->mutable_some_nulls()->mutable_values());
        break;
      case NullableEncoding::Mode::kAllNulls:
        // The call is made for its side effect: it selects the all-nulls form, which has no
        // content of its own. Without it none of the three forms would be set, and from_proto
        // would report the page as corrupt.
        m->mutable_all_nulls();
        break;
    }
  } else if (const auto* b = encoding.as<BinaryEncoding>()) {
    auto* m = out.mutable_binary();
    put(b->indices, m->mutable_indices());
    put(b->bytes, m->mutable_bytes());
    // Readers need this number to tell null rows from valid ones. With an adjustment of 101, a
    // stored index of 105 is a null row ending at byte 4, while a stored index of 4 is a valid row
    // ending at the same place.
    m->set_null_adjustment(b->null_adjustment);
  } else if (const auto* d = encoding.as<DictionaryEncoding>()) {
    auto* m = out.mutable_dictionary();
    put(d->indices, m->mutable_indices());
    put(d->items, m->mutable_items());
    // The page's reader asks the items child for rows 0 up to this count, so it must equal the
    // number of items written. For a string column with 3 items, key 3 picks the last one, key 0
    // is null and key 4 is refused.
    m->set_num_dictionary_items(d->num_dictionary_items);
  } else if (const auto* f = encoding.as<FsstEncoding>()) {
    auto* m = out.mutable_fsst();
    put(f->binary, m->mutable_binary());
    // Built from an iterator range, so zero bytes within the table are kept.
    m->set_symbol_table(std::string(f->symbol_table.begin(), f->symbol_table.end()));
  } else if (const auto* l = encoding.as<FixedSizeListEncoding>()) {
    auto* m = out.mutable_fixed_size_list();
    // The cast keeps 32 bits, so a dimension has to be below 2^32 to survive the round trip.
    m->set_dimension(static_cast<uint32_t>(l->dimension));
    m->set_has_validity(false);
    put(l->items, m->mutable_items());
  } else if (const auto* f = encoding.as<FixedSizeBinaryEncoding>()) {
    auto* m = out.mutable_fixed_size_binary();
    put(f->bytes, m->mutable_bytes());
    m->set_byte_width(static_cast<uint32_t>(f->byte_width));
  } else if (const auto* l = encoding.as<ListEncoding>()) {
    auto* m = out.mutable_list();
    put(l->offsets, m->mutable_offsets());
    m->set_null_offset_adjustment(l->null_offset_adjustment);
    m->set_num_items(l->num_items);
  } else if (encoding.as<StructEncoding>() != nullptr) {
    // Selecting the member is all there is to write; its presence is what makes from_proto see a
    // struct.
    out.mutable_struct_();
  } else if (const auto* ps = encoding.as<PackedStructEncoding>()) {
    auto* m = out.mutable_packed_struct();
    // Each inner encoding adds one entry, in order, so position i in the message stays position i
    // in the description.
    for (const auto& e : ps->inner) put(e, m->add_inner());
    set_buffer(m->mutable_buffer(), ps->buffer_index);
  } else if (const auto* b = encoding.as<BitpackedForNonNegEncoding>()) {
    auto* m = out.mutable_bitpacked_for_non_neg();
    m->set_compressed_bits_per_value(b->compressed_bits_per_value);
    m->set_uncompressed_bits_per_value(b->uncompressed_bits_per_value);
    set_buffer(m->mutable_buffer(), b->buffer_index);
  } else if (const auto* b = encoding.as<BitpackedEncoding>()) {
    auto* m = out.mutable_bitpacked();
    m->set_compressed_bits_per_value(b->compressed_bits_per_value);
    m->set_uncompressed_bits_per_value(b->uncompressed_bits_per_value);
    set_buffer(m->mutable_buffer(), b->buffer_index);
    m->set_signed_(b->is_signed);
  }
  return out;
}

// Builds the description from the member that is set, children included. The first failure at any
// level returns at once through TRY_ASSIGN, so a caller gets a whole tree or an error, not a
// partly filled one. Widths, counts and adjustments are copied as stored; the checks here concern
// structure, namely buffers, scheme names and the form of nullability.
Result<ArrayEncodingRef> from_proto(const pb::ArrayEncoding& message) {
  switch (message.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat: {
      const auto& m = message.flat();
      // The index 0 only holds the place: the next statement either sets the real one or leaves
      // the function with an error.
      FlatEncoding f{m.bits_per_value(), 0, std::nullopt};
      TRY_ASSIGN(f.buffer_index, page_buffer("flat", m.has_buffer(), m.buffer()));
      if (m.has_compression()) {
        TRY_ASSIGN(auto scheme, parse_compression_scheme(m.compression().scheme()));
        f.compression = CompressionConfig{
            scheme, m.compression().has_level() ? std::optional<int32_t>(m.compression().level())
                                                : std::nullopt};
      }
      return ArrayEncoding::make(std::move(f));
    }
    case pb::ArrayEncoding::kNullable: {
      const auto& m = message.nullable();
      NullableEncoding n;
      if (m.has_no_nulls()) {
        n.mode = NullableEncoding::Mode::kNoNulls;
        TRY_ASSIGN(n.values, child(m.no_nulls().has_values(), m.no_nulls().values()));
      } else if (m.has_some_nulls()) {
        n.mode = NullableEncoding::Mode::kSomeNulls;
        TRY_ASSIGN(n.validity, child(m.some_nulls().has_validity(), m.some_nulls().validity()));
        TRY_ASSIGN(n.values, child(m.some_nulls().has_values(), m.some_nulls().values()));
      } else if (m.has_all_nulls()) {
        n.mode = NullableEncoding::Mode::kAllNulls;
      } else {
        // Taken as all null, a damaged description would read every value back as null.
        return std::unexpected(TorvoError::corrupt_file(
            "data file page", "nullable page description without its nullability"));
      }
      return ArrayEncoding::make(std::move(n));
    }
    case pb::ArrayEncoding::kBinary: {
      const auto& m = message.binary();
      BinaryEncoding b{nullptr, nullptr, m.null_adjustment()};
      TRY_ASSIGN(b.indices, child(m.has_indices(), m.indices()));
      TRY_ASSIGN(b.bytes, child(m.has_bytes(), m.bytes()));
      return ArrayEncoding::make(std::move(b));
    }
    case pb::ArrayEncoding::kDictionary: {
      const auto& m = message.dictionary();
      DictionaryEncoding d{nullptr, nullptr, m.num_dictionary_items()};
      TRY_ASSIGN(d.indices, child(m.has_indices(), m.indices()));
      TRY_ASSIGN(d.items, child(m.has_items(), m.items()));
      return ArrayEncoding::make(std::move(d));
    }
    case pb::ArrayEncoding::kFsst: {
      const auto& m = message.fsst();
      // The inner braces are an iterator range that copies the table, so the description does not
      // depend on the message staying alive.
      FsstEncoding f{nullptr, {m.symbol_table().begin(), m.symbol_table().end()}};
      TRY_ASSIGN(f.binary, child(m.has_binary(), m.binary()));
      return ArrayEncoding::make(std::move(f));
    }
    case pb::ArrayEncoding::kFixedSizeList: {
      const auto& m = message.fixed_size_list();
      // The message's has_validity is not consulted; to_proto writes it as false, and the wire
      // road reads it only to drop it.
      FixedSizeListEncoding l{m.dimension(), nullptr};
      TRY_ASSIGN(l.items, child(m.has_items(), m.items()));
      return ArrayEncoding::make(std::move(l));
    }
    case pb::ArrayEncoding::kFixedSizeBinary: {
      const auto& m = message.fixed_size_binary();
      FixedSizeBinaryEncoding f{nullptr, m.byte_width()};
      TRY_ASSIGN(f.bytes, child(m.has_bytes(), m.bytes()));
      return ArrayEncoding::make(std::move(f));
    }
    case pb::ArrayEncoding::kList: {
      const auto& m = message.list();
      ListEncoding l{nullptr, m.null_offset_adjustment(), m.num_items()};
      TRY_ASSIGN(l.offsets, child(m.has_offsets(), m.offsets()));
      return ArrayEncoding::make(std::move(l));
    }
    case pb::ArrayEncoding::kStruct:
      return ArrayEncoding::make(StructEncoding{});
    case pb::ArrayEncoding::kPackedStruct: {
      const auto& m = message.packed_struct();
      PackedStructEncoding ps;
      for (const auto& e : m.inner()) {
        // Entries of a repeated field are present by nature, so they skip child() and its null
        // result. An empty entry fails here as an unsupported encoding.
        TRY_ASSIGN(auto inner, from_proto(e));
        ps.inner.push_back(std::move(inner));
      }
      TRY_ASSIGN(ps.buffer_index, page_buffer("packed struct", m.has_buffer(), m.buffer()));
      return ArrayEncoding::make(std::move(ps));
    }
    case pb::ArrayEncoding::kBitpackedForNonNeg: {
      const auto& m = message.bitpacked_for_non_neg();
      BitpackedForNonNegEncoding b{m.compressed_bits_per_value(), m.uncompressed_bits_per_value(),
                                   0};
      TRY_ASSIGN(b.buffer_index, page_buffer("bit-packed", m.has_buffer(), m.buffer()));
      return ArrayEncoding::make(std::move(b));
    }
    case pb::ArrayEncoding::kBitpacked: {
      const auto& m = message.bitpacked();
      BitpackedEncoding b{m.compressed_bits_per_value(), m.uncompressed_bits_per_value(), 0,
                          m.signed_()};
      TRY_ASSIGN(b.buffer_index, page_buffer("bit-packed", m.has_buffer(), m.buffer()));
      return ArrayEncoding::make(std::move(b));
    }
    // Also reached when no member is set at all, in which case the text names encoding 0.
    default:
      return std::unexpected(TorvoError::not_supported(
          fmt::format("array encoding {} is not readable by the 2.0 layout",
                      static_cast<int>(message.array_encoding_case()))));
  }
}

}  // namespace torvo::encoding

namespace torvo::encoding {
namespace {

// Deeper descriptions are left to the parse (whose budget is kDecodeRecursionLimit messages).
constexpr int kWireDepth = 24;

// Declared ahead because child_field and from_wire_at call each other.
std::optional<ArrayEncodingRef> from_wire_at(std::span<const uint8_t> bytes, int depth);

// A child description (null when absent, as from_proto leaves it).
bool child_field(Wire& w, uint32_t type, int depth, ArrayEncodingRef& out) {
  std::span<const uint8_t> bytes;
  if (!message_field(w, type, bytes)) return false;
  auto child = from_wire_at(bytes, depth + 1);
  // An empty optional means the bytes were not accepted, and the refusal passes up through every
  // level to from_wire. It differs from a child that is absent: then this function is not called,
  // and the reference stays null.
  if (!child) return false;
  out = std::move(*child);
  return true;
}

// A Buffer, which a 2.0 page reads only as one of its own (type Page, 0). `seen` is set: a
// description that names no buffer is left to the message road, which refuses it.
bool page_buffer_field(Wire& w, uint32_t type, uint32_t& index, bool& seen) {
  std::span<const uint8_t> bytes;
  if (!message_field(w, type, bytes)) return false;
  seen = true;
  // An index left out of the message means 0, so an empty Buffer message names the page's first
  // buffer, just as the message road reads it.
  index = 0;
  return fields_once(bytes, [&](uint32_t field, uint32_t t, Wire& in) {
    uint64_t buffer_type = 0;
    if (field == 1) return uint_field(in, t, index);
    // Other buffer types must fail here, so that from_proto can report them as unsupported.
    return field == 2 && small_varint(in, t, 0, buffer_type);
  });
}

bool compression_field(Wire& w, uint32_t type, std::optional<CompressionConfig>& out) {
  std::span<const uint8_t> bytes;
  if (!message_field(w, type, bytes)) return false;
  // This view points into the input bytes; it is parsed to a scheme before the function returns,
  // and nothing keeps it.
  std::string_view scheme;
  std::optional<int32_t> level;
  const bool ok = fields_once(bytes, [&](uint32_t field, uint32_t t, Wire& in) {
    if (field == 1) return ascii_field(in, t, scheme);
    int32_t value = 0;
    if (field != 2 || !uint_field(in, t, value)) return false;
    level = value;
    return true;
  });
  if (!ok) return false;
  auto parsed = parse_compression_scheme(scheme);
  // An unknown scheme is no error on this road; from_proto meets the same name and reports it.
  if (!parsed) return false;
  out = CompressionConfig{*parsed, level};
  return true;
}

// A field of either bit-packed description (and its sign, for the one that has one).
template <class Packed>
bool bit_packing_field(Packed& b, uint32_t field, uint32_t type, Wire& w, bool& buffer) {
  if (field == 1) return uint_field(w, type, b.compressed_bits_per_value);
  if (field == 2) return uint_field(w, type, b.uncompressed_bits_per_value);
  if (field == 3) return page_buffer_field(w, type, b.buffer_index, buffer);
  // Decided at compile time: for the description without a sign, field 4 falls through to the
  // refusal below, as a field its message does not define.
  if constexpr (requires { b.is_signed; }) {
    if (field == 4) return bool_field(w, type, b.is_signed);
  }
  return false;
}

// Works in two passes: the first finds the single member and its bytes, the second reads those
// bytes into a local description. The shared pointer is made only once every field has been
// accepted, so a refusal halfway leaves nothing behind.
std::optional<ArrayEncodingRef> from_wire_at(std::span<const uint8_t> bytes, int depth) {
  // Depth counts descriptions, not messages. Descriptions at depths 0 to 24 pass; a chain of 24
  // nullables over a flat page is 24 times 3 messages (description, nullable, its form) plus 3 for
  // the flat one and its buffer, 75 in all.
  if (depth > kWireDepth) return std::nullopt;
  // The one member of the description's oneof.
  uint32_t which = 0;
  std::span<const uint8_t> member;
  const bool one = fields_once(bytes, [&](uint32_t field, uint32_t type, Wire& w) {
    // Two different members each occur once, so a check for repeated fields would not catch them;
    // the test of which does. A protobuf parse settles such a message by keeping the last member,
    // and that is left to it.
    if (which != 0 || field > pb::ArrayEncoding::kBitpackedForNonNeg) return false;
    which = field;
    return message_field(w, type, member);
  });
  // Empty input ends here, since no member was named.
  if (!one || which == 0) return std::nullopt;
  bool ok = false;
  ArrayEncodingRef out;
  switch (which) {
    case pb::ArrayEncoding::kFlat: {
      FlatEncoding f;
      bool buffer = false;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        switch (field) {
          case 1:
            return uint_field(w, type, f.bits_per_value);
          case 2:
            return page_buffer_field(w, type, f.buffer_index, buffer);
          case 3:
            return compression_field(w, type, f.compression);
          default:
            return false;
        }
      });
      // A flat description that names no buffer is corrupt to from_proto, so it must not succeed
      // here.
      ok = ok && buffer;
      if (ok) out = ArrayEncoding::make(std::move(f));
      break;
    }
    case pb::ArrayEncoding::kNullable: {
      NullableEncoding n;
      // The starting mode serves form 3, which sets nothing further. It cannot leak out as a
      // result for a message that names no form, because mode is still 0 then.
      n.mode = NullableEncoding::Mode::kAllNulls;
      uint32_t mode = 0;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        std::span<const uint8_t> inner;
        if (mode != 0 || field < 1 || field > 3 || !message_field(w, type, inner)) return false;
        mode = field;
        if (field == 1) {
          n.mode = NullableEncoding::Mode::kNoNulls;
          // The wrapper message does not add to the depth; child_field adds one when it enters the
          // next description.
          return fields_once(inner, [&](uint32_t f, uint32_t t, Wire& in) {
            return f == 1 && child_field(in, t, depth, n.values);
          });
        }
        if (field == 2) {
          n.mode = NullableEncoding::Mode::kSomeNulls;
          return fields_once(inner, [&](uint32_t f, uint32_t t, Wire& in) {
            if (f == 1) return child_field(in, t, depth, n.validity);
            return f == 2 && child_field(in, t, depth, n.values);
          });
        }
        // The all-nulls form defines no fields, so any content in it goes to the parse.
        return inner.empty();
      });
      ok = ok && mode != 0;  // no form named: the message road refuses it
      if (ok) out = ArrayEncoding::make(std::move(n));
      break;
    }
    case pb::ArrayEncoding::kFixedSizeList: {
      FixedSizeListEncoding l;
      // Read at the 32-bit width of the message's field, then copied into the description after
      // the loop.
      uint32_t dimension = 0;
      bool has_validity = false;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        switch (field) {
          case 1:
            return uint_field(w, type, dimension);
          case 2:
            return child_field(w, type, depth, l.items);
          case 3:
            // The value is dropped, but the field has to be consumed: to_proto sets it, and
            // refusing it as unknown would turn away valid lists.
            return bool_field(w, type, has_validity);
          default:
            return false;
        }
      });
      l.dimension = dimension;
      if (ok) out = ArrayEncoding::make(std::move(l));
      break;
    }
    case pb::ArrayEncoding::kList: {
      ListEncoding l;
      // Nothing is required here, unlike the encodings that own a buffer: missing offsets leave a
      // null child, the same result from_proto gives.
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        switch (field) {
          case 1:
            return child_field(w, type, depth, l.offsets);
          case 2:
            return uint_field(w, type, l.null_offset_adjustment);
          case 3:
            return uint_field(w, type, l.num_items);
          default:
            return false;
        }
      });
      if (ok) out = ArrayEncoding::make(std::move(l));
      break;
    }
    case pb::ArrayEncoding::kStruct:
      ok = member.empty();
      if (ok) out = ArrayEncoding::make(StructEncoding{});
      break;
    case pb::ArrayEncoding::kBinary: {
      BinaryEncoding b;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        switch (field) {
          case 1:
            return child_field(w, type, depth, b.indices);
          case 2:
            return child_field(w, type, depth, b.bytes);
          case 3:
            // An adjustment of 0 passes here; the binary page scheduler refuses it as corrupt once
            // rows are read.
            return uint_field(w, type, b.null_adjustment);
          default:
            return false;
        }
      });
      if (ok) out = ArrayEncoding::make(std::move(b));
      break;
    }
    case pb::ArrayEncoding::kDictionary: {
      DictionaryEncoding d;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        switch (field) {
          case 1:
            return child_field(w, type, depth, d.indices);
          case 2:
            return child_field(w, type, depth, d.items);
          case 3:
            return uint_field(w, type, d.num_dictionary_items);
          default:
            return false;
        }
      });
      if (ok) out = ArrayEncoding::make(std::move(d));
      break;
    }
    case pb::ArrayEncoding::kFsst: {
      FsstEncoding f;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        if (field == 1) return child_field(w, type, depth, f.binary);
        std::span<const uint8_t> table;
        // Bytes fields and nested messages share the length-delimited wire type, so the same
        // reader serves for the table.
        if (field != 2 || !message_field(w, type, table)) return false;
        f.symbol_table.assign(table.begin(), table.end());
        return true;
      });
      if (ok) out = ArrayEncoding::make(std::move(f));
      break;
    }
    case pb::ArrayEncoding::kPackedStruct: {
      PackedStructEncoding ps;
      bool buffer = false;
      // The last argument is a bit mask of field numbers that may repeat: 1 shifted by 1 sets bit
      // 1, for the inner descriptions in field 1. The buffer in field 2 may still occur only once.
      ok = fields_once(
          member,
          [&](uint32_t field, uint32_t type, Wire& w) {
            if (field == 2) return page_buffer_field(w, type, ps.buffer_index, buffer);
            ArrayEncodingRef inner;
            // An inner description given empty is one from_proto refuses.
            if (field != 1 || !child_field(w, type, depth, inner) || !inner) return false;
            ps.inner.push_back(std::move(inner));
            return true;
          },
          uint64_t{1} << 1);
      ok = ok && buffer;
      if (ok) out = ArrayEncoding::make(std::move(ps));
      break;
    }
    case pb::ArrayEncoding::kBitpacked: {
      BitpackedEncoding b;
      bool buffer = false;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        // The helper sets the flag when it meets field 3, and the check after the loop depends on
        // that.
        return bit_packing_field(b, field, type, w, buffer);
      });
      ok = ok && buffer;
      if (ok) out = ArrayEncoding::make(std::move(b));
      break;
    }
    case pb::ArrayEncoding::kFixedSizeBinary: {
      FixedSizeBinaryEncoding f;
      uint32_t width = 0;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        if (field == 1) return child_field(w, type, depth, f.bytes);
        return field == 2 && uint_field(w, type, width);
      });
      f.byte_width = width;
      if (ok) out = ArrayEncoding::make(std::move(f));
      break;
    }
    case pb::ArrayEncoding::kBitpackedForNonNeg: {
      BitpackedForNonNegEncoding b;
      bool buffer = false;
      ok = fields_once(member, [&](uint32_t field, uint32_t type, Wire& w) {
        return bit_packing_field(b, field, type, w, buffer);
      });
      ok = ok && buffer;
      if (ok) out = ArrayEncoding::make(std::move(b));
      break;
    }
    // A number within the bound but without a case keeps ok false, so the message road decides.
    default:
      break;
  }
  // Needed apart from out, which is null at this point: returning it would hand the caller a null
  // description as if it had been accepted.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// The bytes need to live only for the call, since the result copies what it keeps. Protobuf sizes
// are 32-bit signed, so 2147483647 bytes is the longest input tried here, and anything longer is
// left to the parse.
std::optional<ArrayEncodingRef> from_wire(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return from_wire_at(bytes, 0);
}

}  // namespace torvo::encoding
