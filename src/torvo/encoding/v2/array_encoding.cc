/*
 * Renders a tree of page encodings as one line of nested text by recursion: a visitor picks the
 * format for the node's alternative, and each child goes back through the same conversion. The
 * text is lossy. Buffer indices, null adjustments, item counts and symbol tables are left out, so
 * equal strings do not prove equal encodings.
 */
#include "torvo/encoding/v2/array_encoding.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace torvo::encoding {

namespace {
// An unset child prints as "?", so a partly filled tree can still be printed.
std::string str(const ArrayEncodingRef& e) { return e ? e->to_string() : "?"; }
}  // namespace

std::string ArrayEncoding::to_string() const {
  struct Visitor {
    std::string operator()(const FlatEncoding& f) const {
      // A config whose scheme is kNone prints like no config at all: 64 bits gives "Flat(64)" in
      // both cases.
      if (f.compression && f.compression->scheme != CompressionScheme::kNone) {
        return fmt::format("Flat({}, {})", f.bits_per_value,
                           compression_scheme_name(f.compression->scheme));
      }
      return fmt::format("Flat({})", f.bits_per_value);
    }
    std::string operator()(const NullableEncoding& n) const {
      switch (n.mode) {
        case NullableEncoding::Mode::kNoNulls:
          return fmt::format("Nullable(NoNulls, {})", str(n.values));
        // The validity child is not printed; only the mode name shows that it exists.
        case NullableEncoding::Mode::kSomeNulls:
          return fmt::format("Nullable(SomeNulls, {})", str(n.values));
        case NullableEncoding::Mode::kAllNulls:
          return "Nullable(AllNulls)";
      }
      // Reached only if mode holds a value outside the enum, since each enumerator returns above.
      return "";
    }
    std::string operator()(const BinaryEncoding& b) const {
      return fmt::format("Binary({}, {})", str(b.indices), str(b.bytes));
    }
    std::string operator()(const DictionaryEncoding& d) const {
      return fmt::format("Dictionary({}, {})", str(d.indices), str(d.items));
    }
    std::string operator()(const FsstEncoding& f) const {
      return fmt::format("Fsst({})", str(f.binary));
    }
    std::string operator()(const FixedSizeListEncoding& f) const {
      return fmt::format("FixedSizeList({}, {})", f.dimension, str(f.items));
    }
    std::string operator()(const FixedSizeBinaryEncoding& f) const {
      return fmt::format("FixedSizeBinary({}, {})", f.byte_width, str(f.bytes));
    }
    std::string operator()(const ListEncoding& l) const {
      return fmt::format("List({})", str(l.offsets));
    }
    std::string operator()(const StructEncoding&) const { return "Struct"; }
    std::string operator()(const BitpackedForNonNegEncoding& b) const {
      return fmt::format("BitpackedForNonNeg({}, {})", b.compressed_bits_per_value,
                         b.uncompressed_bits_per_value);
    }
    std::string operator()(const PackedStructEncoding& p) const {
      std::vector<std::string> inner;
      for (const auto& e : p.inner) inner.push_back(str(e));
      return fmt::format("PackedStruct([{}])", fmt::join(inner, ", "));
    }
    // The sign marker sits inside the parentheses: 5 bits unpacked to 8 gives "Bitpacked(5, 8,
    // signed)", or "Bitpacked(5, 8)" when unsigned.
    std::string operator()(const BitpackedEncoding& b) const {
      return fmt::format("Bitpacked({}, {}{})", b.compressed_bits_per_value,
                         b.uncompressed_bits_per_value, b.is_signed ? ", signed" : "");
    }
  };
  // std::visit needs an overload for every alternative, so a new encoding type without one fails
  // to compile here.
  return std::visit(Visitor{}, value);
}

}  // namespace torvo::encoding
