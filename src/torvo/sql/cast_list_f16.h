// _cast_list_f16(vec): a List or FixedSizeList of Float32 (or Float16) as the same shape of
// Float16 values. Resolved by the filter planner's own lookup, not registered in sessions.
#pragma once

#include "platform/query/logical/functions.h"

namespace torvo::sql {

class CastListF16Udf final : public query::ScalarUDF {
 public:
  std::string_view name() const override { return "_cast_list_f16"; }
  std::string debug_string() const override;
  const query::Signature& signature() const override { return signature_; }
  query::Result<arrow::DataType> return_type(std::span<const arrow::DataType> args) const override;
  query::Result<query::ColumnarValue> invoke(std::span<const query::ColumnarValue> args,
                                             int64_t rows) const override;
  // The hash stays the name's (the default): every instance has the one signature, so mixing
  // the class and signature in would tell no two equal-named functions apart that equals does.
  bool equals(const query::ScalarUDF& other) const override {
    const auto* o = other.downcast<CastListF16Udf>();
    return o && o->signature_ == signature_;
  }

 private:
  query::Signature signature_ = query::Signature::any(1, query::Volatility::kImmutable);
};

}  // namespace torvo::sql
