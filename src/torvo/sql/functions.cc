#include "platform/query/logical/functions.h"
#include "torvo/sql/contains_tokens.h"
#include "torvo/sql/json_functions.h"

namespace torvo::sql {

query::FunctionRegistry new_function_registry() {
  query::FunctionRegistry registry = query::FunctionRegistry::with_builtins();
  registry.register_scalar(contains_tokens_udf());
  for (auto& f : json_functions()) registry.register_scalar(std::move(f));
  return registry;
}

}  // namespace torvo::sql
