// A commit handler the caller supplied, behind a guard: a throw from any of its calls becomes an
// error of that call. A throw from commit counts as a failed commit, so that the version still
// counts as made when its file holds exactly the bytes that were to be written.
#pragma once

#include <memory>

#include "torvo/table/commit.h"

namespace torvo::table {

// `handler` behind the guard; our own handlers (that of an external manifest store guards the
// store's calls itself), a guarded one and a null are handed back as they are.
std::shared_ptr<const CommitHandler> guard_commit_handler(
    std::shared_ptr<const CommitHandler> handler);

}  // namespace torvo::table
