#include "torvo/io/io_runtime.h"

namespace torvo::io {

runtime::ThreadPool& io_pool() {
  return runtime::blocking_pool_or([]() -> runtime::ThreadPool& {
    // Leaked on purpose: detached reads may still be running while static destructors run.
    static runtime::ThreadPool* pool = runtime::ThreadPool::make_blocking("torvo-io").release();
    return *pool;
  });
}

}  // namespace torvo::io
