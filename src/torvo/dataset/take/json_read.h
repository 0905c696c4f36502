// Read streams hand out JSON columns as Arrow's JSON extension: a stored binary JSON column
// ("torvo.json", LargeBinary) becomes a Utf8 column marked "arrow.json" holding JSON text.
//
//   stream = json_stream_converter(std::move(stream));
// A stream without such a top-level column is returned itself; other columns are shared.
#pragma once

#include "platform/query/exec/stream.h"

namespace torvo::take {

query::exec::SendableRecordBatchStream json_stream_converter(
    query::exec::SendableRecordBatchStream stream);

}  // namespace torvo::take
