#include "platform/query/logical/functions.h"
#include "torvo/sql/session.h"

namespace torvo::sql {

// The functions of a default session: the engine's built-ins plus the storage engine's own.
query::FunctionRegistry new_function_registry() {
  return new_session_context(PlanExecutionOptions{})->state()->function_registry();
}

}  // namespace torvo::sql
