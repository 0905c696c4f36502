#include "torvo/encoding/v2/array_encoding_proto.h"

#include <fmt/format.h>

namespace torvo::encoding {

namespace pb = torvo::encodings;

namespace {

void set_buffer(pb::Buffer* buffer, uint32_t index) {
  buffer->set_buffer_index(index);
  buffer->set_buffer_type(pb::Buffer::Page);
}

Result<uint32_t> page_buffer(const pb::Buffer& buffer) {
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

pb::ArrayEncoding to_proto(const ArrayEncoding& encoding) {
  pb::ArrayEncoding out;
  auto put = [](const ArrayEncodingRef& e, pb::ArrayEncoding* dst) {
    if (e) *dst = to_proto(*e);
  };
  if (const auto* f = encoding.as<FlatEncoding>()) {
    auto* m = out.mutable_flat();
    m->set_bits_per_value(f->bits_per_value);
    set_buffer(m->mutable_buffer(), f->buffer_index);
    if (f->compression) {
      m->mutable_compression()->set_scheme(
          std::string(compression_scheme_name(f->compression->scheme)));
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
        m->mutable_all_nulls();
        break;
    }
  } else if (const auto* b = encoding.as<BinaryEncoding>()) {
    auto* m = out.mutable_binary();
    put(b->indices, m->mutable_indices());
    put(b->bytes, m->mutable_bytes());
    m->set_null_adjustment(b->null_adjustment);
  } else if (const auto* d = encoding.as<DictionaryEncoding>()) {
    auto* m = out.mutable_dictionary();
    put(d->indices, m->mutable_indices());
    put(d->items, m->mutable_items());
    m->set_num_dictionary_items(d->num_dictionary_items);
  } else if (const auto* f = encoding.as<FsstEncoding>()) {
    auto* m = out.mutable_fsst();
    put(f->binary, m->mutable_binary());
    m->set_symbol_table(std::string(f->symbol_table.begin(), f->symbol_table.end()));
  } else if (const auto* l = encoding.as<FixedSizeListEncoding>()) {
    auto* m = out.mutable_fixed_size_list();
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
    out.mutable_struct_();
  } else if (const auto* ps = encoding.as<PackedStructEncoding>()) {
    auto* m = out.mutable_packed_struct();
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

Result<ArrayEncodingRef> from_proto(const pb::ArrayEncoding& message) {
  switch (message.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat: {
      const auto& m = message.flat();
      FlatEncoding f{m.bits_per_value(), 0, std::nullopt};
      TRY_ASSIGN(f.buffer_index, page_buffer(m.buffer()));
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
      } else {
        n.mode = NullableEncoding::Mode::kAllNulls;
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
      FsstEncoding f{nullptr, {m.symbol_table().begin(), m.symbol_table().end()}};
      TRY_ASSIGN(f.binary, child(m.has_binary(), m.binary()));
      return ArrayEncoding::make(std::move(f));
    }
    case pb::ArrayEncoding::kFixedSizeList: {
      const auto& m = message.fixed_size_list();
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
        TRY_ASSIGN(auto inner, from_proto(e));
        ps.inner.push_back(std::move(inner));
      }
      TRY_ASSIGN(ps.buffer_index, page_buffer(m.buffer()));
      return ArrayEncoding::make(std::move(ps));
    }
    case pb::ArrayEncoding::kBitpackedForNonNeg: {
      const auto& m = message.bitpacked_for_non_neg();
      BitpackedForNonNegEncoding b{m.compressed_bits_per_value(), m.uncompressed_bits_per_value(),
                                   0};
      TRY_ASSIGN(b.buffer_index, page_buffer(m.buffer()));
      return ArrayEncoding::make(std::move(b));
    }
    case pb::ArrayEncoding::kBitpacked: {
      const auto& m = message.bitpacked();
      BitpackedEncoding b{m.compressed_bits_per_value(), m.uncompressed_bits_per_value(), 0,
                          m.signed_()};
      TRY_ASSIGN(b.buffer_index, page_buffer(m.buffer()));
      return ArrayEncoding::make(std::move(b));
    }
    default:
      return std::unexpected(TorvoError::not_supported(
          fmt::format("array encoding {} is not readable by the 2.0 layout",
                      static_cast<int>(message.array_encoding_case()))));
  }
}

}  // namespace torvo::encoding
