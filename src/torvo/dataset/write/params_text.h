// Diagnostic text of write parameters in the record notation (the insert node shows it):
//
//   WriteParams { max_rows_per_file: 1048576, ..., mode: Create, store_params: None, ... }
#pragma once

#include <string>

#include "torvo/core/debug_text.h"
#include "torvo/dataset/write_params.h"

namespace torvo {

DebugValue debug_value(const AutoCleanupParams& params);
DebugValue debug_value(const io::ObjectStoreParams& params);
DebugValue debug_value(const WriteParams& params);

std::string write_params_text(const WriteParams& params, bool pretty = false);

}  // namespace torvo
