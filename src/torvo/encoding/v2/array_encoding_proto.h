// Page descriptions to and from the protocol-buffer messages stored in data files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "torvo/core/error.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/v2/array_encoding.h"

namespace torvo::encoding {

torvo::encodings::ArrayEncoding to_proto(const ArrayEncoding& encoding);
// Descriptions this layout cannot read (later layouts, column or file buffers) are refused.
Result<ArrayEncodingRef> from_proto(const torvo::encodings::ArrayEncoding& message);

// The description of an ArrayEncoding message's bytes, read from its wire form without building
// the message, for the plain form a writer gives: each field at most once (the repeated one
// aside) and of its own wire type, no field the message does not define, values within their
// fields' ranges, nesting well within the decode budget, a description from_proto accepts.
// nullopt for any other bytes: their parse then gives the same description or their error.
std::optional<ArrayEncodingRef> from_wire(std::span<const uint8_t> bytes);

}  // namespace torvo::encoding
