/*
 * Keeps shared embedding functions by name under one reader-writer lock: lookups and listings
 * share it, while registration holds it exclusively.
 */
#include "torvodb/embedding_registry.h"

#include <mutex>
#include <utility>

namespace torvodb {

std::string MemoryRegistry::debug_string() const {
  std::shared_lock lock(mu_);
  std::string text = "MemoryRegistry { functions: {";
  bool first = true;
  for (const auto& [name, fn] : functions_) {
    text += (first ? "\"" : ", \"") + name + "\"";
    first = false;
  }
  return text + "} }";
}

std::unordered_set<std::string> MemoryRegistry::functions() const {
  std::shared_lock lock(mu_);
  std::unordered_set<std::string> names;
  for (const auto& [name, fn] : functions_) names.insert(name);
  return names;
}

void MemoryRegistry::register_function(const std::string& name,
                                       std::shared_ptr<EmbeddingFunction> function) {
  // Declared before the lock and so destroyed after it; a replaced function whose last owner this
  // is runs its destructor with mu_ already free.
  std::shared_ptr<EmbeddingFunction> old;  // released outside the lock
  std::unique_lock lock(mu_);
  auto& slot = functions_[name];
  old = std::exchange(slot, std::move(function));
}

// The result shares ownership, so a caller's function outlives a later replacement under the same
// name. resolve_embeddings turns null into its not-found error.
std::shared_ptr<EmbeddingFunction> MemoryRegistry::get(const std::string& name) const {
  std::shared_lock lock(mu_);
  if (functions_.empty()) return nullptr;
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second;
}

}  // namespace torvodb
