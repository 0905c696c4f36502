// The quantizer value an IVF index holds: one of its kinds, each taken back out by that kind's
// from_quantizer, which refuses a value holding another kind.
//
//   TRY_ASSIGN(RabitQuantizer rq, RabitQuantizer::from_quantizer(index_quantizer));
#pragma once

#include <variant>

namespace torvo::index {

struct FlatQuantizer;
struct FlatBinQuantizer;
class ProductQuantizer;
struct ScalarQuantizer;
struct RabitQuantizer;
using Quantizer = std::variant<FlatQuantizer, FlatBinQuantizer, ProductQuantizer, ScalarQuantizer,
                               RabitQuantizer>;

}  // namespace torvo::index
