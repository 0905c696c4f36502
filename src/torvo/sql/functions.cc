#include "platform/query/logical/functions.h"

namespace torvo::sql {

query::FunctionRegistry new_function_registry() {
  return query::FunctionRegistry::with_builtins();
}

}  // namespace torvo::sql
