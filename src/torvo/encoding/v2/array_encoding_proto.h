// Page descriptions to and from the protocol-buffer messages stored in data files.
#pragma once

#include "torvo/core/error.h"
#include "torvo/encoding/proto/encodings.pb.h"
#include "torvo/encoding/v2/array_encoding.h"

namespace torvo::encoding {

torvo::encodings::ArrayEncoding to_proto(const ArrayEncoding& encoding);
// Descriptions this layout cannot read (later layouts, column or file buffers) are refused.
Result<ArrayEncodingRef> from_proto(const torvo::encodings::ArrayEncoding& message);

}  // namespace torvo::encoding
