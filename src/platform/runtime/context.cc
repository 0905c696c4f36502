/*
 * Holds each thread's current context in a thread-local that scopes swap on entry and put back on
 * exit, innermost first.
 */
#include "platform/runtime/context.h"

namespace runtime {
namespace {

thread_local RuntimeContextRef tls_context;

}  // namespace

const RuntimeContextRef& current_context() { return tls_context; }

ContextScope::ContextScope(RuntimeContextRef context)
    : saved_(std::exchange(tls_context, std::move(context))) {}

ContextScope::~ContextScope() { tls_context = std::move(saved_); }

}  // namespace runtime
