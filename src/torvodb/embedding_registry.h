// Named embedding functions of a connection. The registry only stores and hands out handles;
// table operations that compute embedding columns look functions up by name.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "platform/arrow/array.h"
#include "platform/arrow/type.h"
#include "torvodb/error.h"

namespace torvodb {

// Computes one column from another; called from any thread, possibly for several functions at
// once.
class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;
  // The type of the column embed_column produces.
  virtual Result<arrow::DataType> output_type() const = 0;
  // A new array as long as `source`.
  virtual Result<arrow::ArrayRef> embed_column(const arrow::ArrayRef& source) const = 0;
};

class EmbeddingRegistry {
 public:
  virtual ~EmbeddingRegistry() = default;
  virtual std::string debug_string() const = 0;
  virtual std::unordered_set<std::string> functions() const = 0;
  // Replaces the handle of an existing name.
  virtual void register_function(const std::string& name,
                                 std::shared_ptr<EmbeddingFunction> function) = 0;
  virtual std::shared_ptr<EmbeddingFunction> get(const std::string& name) const = 0;
};

class MemoryRegistry final : public EmbeddingRegistry {
 public:
  std::string debug_string() const override;
  std::unordered_set<std::string> functions() const override;
  void register_function(const std::string& name,
                         std::shared_ptr<EmbeddingFunction> function) override;
  std::shared_ptr<EmbeddingFunction> get(const std::string& name) const override;

 private:
  mutable std::shared_mutex mu_;  // leaf lock, never held across a call into a function
  // Ordered by name: the debug text lists the functions in one order on every run, and a
  // registry holds a handful of them, so a lookup costs no more than by hash.
  std::map<std::string, std::shared_ptr<EmbeddingFunction>> functions_;  // guarded by mu_
};

}  // namespace torvodb
