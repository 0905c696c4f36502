// Running a read's batch tasks on the thread that pulls them, for reads whose work is too small
// to be worth a hand-off to another thread (a few batches of a file whose small reads are
// system calls).
#pragma once

#include <memory>

#include "torvo/file/reading.h"

namespace torvo::file {

// The batches of `tasks` in order, each task run on the thread that pulls it. A failure to hand
// out a task or a failed batch is yielded in its place.
std::unique_ptr<BatchStream> run_batch_tasks_here(std::unique_ptr<BatchTaskStream> tasks);

}  // namespace torvo::file
