#pragma once

namespace runtime {

// The number of processors the process may run on, at least 1. Looked up once per process: each
// std::thread::hardware_concurrency() call opens and reads a file under /sys.
unsigned processor_count();

}  // namespace runtime
