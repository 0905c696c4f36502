// reject_nan(v): passes its argument through and fails the batch when a vector (a fixed-size
// list of floats) holds a NaN in a non-null value of a non-null slot. Writes wrap every vector
// column in it, so no NaN reaches a stored vector.
#pragma once

#include "platform/query/logical/functions.h"

namespace torvodb {

class RejectNanUdf final : public query::ScalarUDF {
 public:
  RejectNanUdf() : signature_(query::Signature::any(1, query::Volatility::kImmutable)) {}
  std::string debug_string() const override {
    return "RejectNanUdf { signature: " + signature_.debug_string() + " }";
  }
  bool equals(const query::ScalarUDF& other) const override {
    const auto* o = other.downcast<RejectNanUdf>();
    return o && o->signature_ == signature_;
  }
  size_t hash() const override { return signature_.hash() ^ typeid(RejectNanUdf).hash_code(); }
  std::string_view name() const override { return "reject_nan"; }
  const query::Signature& signature() const override { return signature_; }
  query::Result<arrow::DataType> return_type(std::span<const arrow::DataType> args) const override {
    return args[0];
  }
  query::Result<arrow::Field> return_field(std::span<const arrow::DataType> args) const override {
    return arrow::Field("reject_nan", args[0], true);
  }
  query::Result<query::ColumnarValue> invoke(std::span<const query::ColumnarValue> args,
                                             int64_t rows) const override;

 private:
  query::Signature signature_;
};

// The process-wide instance.
query::ScalarUDFRef reject_nan_udf();

}  // namespace torvodb
