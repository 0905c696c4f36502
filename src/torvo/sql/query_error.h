// Conversions between TorvoError and the query engine's QueryError.
//
//   from_query_error(err)  QueryError -> TorvoError (the caller's location is recorded)
//   to_query_error(err)    TorvoError -> QueryError, the whole error inside the External kind
// A TorvoError that travels through the query engine comes back as the very same value.
#pragma once

#include "platform/query/error.h"
#include "torvo/core/error.h"

namespace torvo::sql {

// Arrow -> the Arrow conversion of TorvoError; SQL parser, plan, configuration -> InvalidInput;
// not implemented -> NotSupported; schema -> Schema and execution -> Execution with the
// engine's display text; External holding a TorvoError -> that error; other External ->
// External; every other kind -> IO. The engine error is kept whole as the source.
TorvoError from_query_error(const query::QueryError& error, Location loc = Location::current());

query::QueryError to_query_error(const TorvoError& error);

}  // namespace torvo::sql
