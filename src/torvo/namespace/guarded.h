// A namespace the caller supplied, behind a guard: a throw from any of its operations becomes a
// Namespace error of that operation carrying the exception's text, on whichever thread it runs.
#pragma once

#include <memory>

#include "torvo/namespace/namespace.h"

namespace torvo::ns {

// `ns` behind the guard; a namespace already guarded, our directory namespace and a null are
// handed back as they are.
std::shared_ptr<const Namespace> guard_namespace(std::shared_ptr<const Namespace> ns);

}  // namespace torvo::ns
