/*
 * Applies one arithmetic operator row by row to two operands of the same numeric type. Both public
 * overloads wrap their inputs as operands and call dispatch, which checks types and length, then
 * turns the runtime type, operator and checked flag into template arguments, so that the row loop
 * is compiled for each combination. A scalar takes the same path as a one-row array marked as
 * broadcast. Validity is combined before values are computed, and an integer failure counts only
 * if its row is valid.
 */
#include "platform/arrow/elementwise/arithmetic.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/arrow/elementwise/kernel_util.h"
#include "platform/arrow/type_traits.h"
#include "platform/base/intended_wrap.h"

namespace arrow::compute {
namespace {

using ew::Operand;

std::string_view symbol(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::kAdd:
      return "+";
    case ArithmeticOp::kSubtract:
      return "-";
    case ArithmeticOp::kMultiply:
      return "*";
    case ArithmeticOp::kDivide:
      return "/";
    case ArithmeticOp::kRemainder:
      return "%";
  }
  return "?";
}

template <class C>
ArrowError overflow(C a, ArithmeticOp op, C b) {
  return ArrowError::arithmetic_overflow(
      fmt::format("Overflow happened on: {} {} {}", a, symbol(op), b));
}

// One integer operation; false on overflow (checked) or division by zero (*zero set). The
// unchecked forms wrap modulo 2^bits by contract (the SQL layer always asks for the checked ones).
template <ArithmeticOp Op, bool Checked, class C>
inline bool int_op(C a, C b, C* out, bool* zero) {
  using U = std::make_unsigned_t<C>;
  // Wrapping is done in the unsigned type because signed overflow is undefined in C++: int8 127 +
  // 1 becomes 128, which casts back to -128. The checked builtins also store the wrapped result
  // when they report overflow, so *out can hold a value after a false return.
  if constexpr (Op == ArithmeticOp::kAdd) {
    if constexpr (Checked) return !__builtin_add_overflow(a, b, out);
    *out = static_cast<C>(base::wrapping_add(static_cast<U>(a), static_cast<U>(b)));
  } else if constexpr (Op == ArithmeticOp::kSubtract) {
    if constexpr (Checked) return !__builtin_sub_overflow(a, b, out);
    *out = static_cast<C>(base::wrapping_sub(static_cast<U>(a), static_cast<U>(b)));
  } else if constexpr (Op == ArithmeticOp::kMultiply) {
    if constexpr (Checked) return !__builtin_mul_overflow(a, b, out);
    *out = static_cast<C>(base::wrapping_mul(static_cast<U>(a), static_cast<U>(b)));
  } else {
    // Integer division by zero is undefined, so this must come before the division. *out is left
    // unwritten.
    if (b == 0) {
      *zero = true;
      return false;
    }
    if constexpr (std::is_signed_v<C>) {
      // For int8, -128 / -1 is 128, which does not fit, and evaluating either / or % on this pair
      // is undefined. Both are answered here without dividing.
      if (a == std::numeric_limits<C>::min() && b == -1) {
        if constexpr (Checked) {
          // Only the quotient overflows. The remainder is exactly 0, so checked remainder goes on
          // to succeed.
          if constexpr (Op == ArithmeticOp::kDivide) return false;
        }
        *out = Op == ArithmeticOp::kDivide ? a : C{0};
        return true;
      }
    }
    *out = static_cast<C>(Op == ArithmeticOp::kDivide ? a / b : a % b);
  }
  return true;
}

// Has no failure path: the checked flag plays no part for floats, and a zero divisor gives an
// infinity or NaN.
template <ArithmeticOp Op, class C>
inline C float_op(C a, C b) {
  if constexpr (Op == ArithmeticOp::kAdd) return a + b;
  if constexpr (Op == ArithmeticOp::kSubtract) return a - b;
  if constexpr (Op == ArithmeticOp::kMultiply) return a * b;
  if constexpr (Op == ArithmeticOp::kDivide) return a / b;
  return std::fmod(a, b);
}

template <class T, ArithmeticOp Op, bool Checked>
Result<ArrayRef> run(const Operand& l, const Operand& r, int64_t n, const DataType& type) {
  using C = typename T::c_type;
  BufferRef validity = ew::combine_validity(l, r, n);
  ew::FixedOutput<C> out(n, validity);
  // If one side is entirely null, no row can have a result. Returning here also means that a zero
  // divisor on the other side raises no error.
  if (n == 0 || l.all_null() || r.all_null()) return out.finish(type);
  // Adds the array offset to the pointer once, so row indexes below are relative to the slice. An
  // absent buffer yields nullptr, which is tested before the loops.
  auto values = [](const Array* x) -> const C* {
    const BufferRef& buf = x->data()->buffers[1];
    return buf ? buf->template data_as<C>() + x->offset() : nullptr;
  };
  const C* a = values(l.array);
  const C* b = values(r.array);
  if (a == nullptr || b == nullptr) return out.finish(type);
  // nullptr means that every row is valid.
  const uint8_t* valid = validity ? validity->data() : nullptr;
  C* o = out.values();
  if constexpr (std::is_same_v<C, Float16>) {
    for (int64_t i = 0; i < n; ++i) {
      o[i] = Float16::from_float(float_op<Op>(a[l.at(i)].to_float(), b[r.at(i)].to_float()));
    }
  } else if constexpr (std::is_floating_point_v<C>) {
    // With no broadcast operand, at() can be skipped, which leaves a plain loop that compilers can
    // vectorize.
    if (!l.broadcast && !r.broadcast) {
      for (int64_t i = 0; i < n; ++i) o[i] = float_op<Op>(a[i], b[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) o[i] = float_op<Op>(a[l.at(i)], b[r.at(i)]);
    }
  } else {
    // Unchecked add, subtract and multiply cannot fail, so their loop carries no error branch.
    constexpr bool kCanFail =
        Checked || Op == ArithmeticOp::kDivide || Op == ArithmeticOp::kRemainder;
    bool zero = false;
    for (int64_t i = 0; i < n; ++i) {
      const C x = a[l.at(i)], y = b[r.at(i)];
      if constexpr (kCanFail) {
        if (!int_op<Op, Checked>(x, y, &o[i], &zero)) {
          // Validity is looked up only after a failure, which keeps the normal path short. The
          // slot under a null may hold anything, including a zero divisor, so the failure is
          // dropped and the output slot is set to zero.
          if (valid != nullptr && !bit_util::get_bit(valid, i)) {
            o[i] = C{};
            // Without this reset, a later overflow in a valid row, such as MIN / -1, would be
            // reported as a division by zero.
            zero = false;
            continue;
          }
          // The first valid row that fails ends the whole call; no partial result is returned.
          if (zero) return fail(ArrowError::divide_by_zero());
          return fail(overflow(x, Op, y));
        }
      } else {
        int_op<Op, false>(x, y, &o[i], &zero);
      }
    }
  }
  return out.finish(type);
}

template <class T, bool Checked>
Result<ArrayRef> run_op(ArithmeticOp op, const Operand& l, const Operand& r, int64_t n,
                        const DataType& type) {
  switch (op) {
    case ArithmeticOp::kAdd:
      return run<T, ArithmeticOp::kAdd, Checked>(l, r, n, type);
    case ArithmeticOp::kSubtract:
      return run<T, ArithmeticOp::kSubtract, Checked>(l, r, n, type);
    case ArithmeticOp::kMultiply:
      return run<T, ArithmeticOp::kMultiply, Checked>(l, r, n, type);
    case ArithmeticOp::kDivide:
      return run<T, ArithmeticOp::kDivide, Checked>(l, r, n, type);
    case ArithmeticOp::kRemainder:
      return run<T, ArithmeticOp::kRemainder, Checked>(l, r, n, type);
  }
  return fail(ArrowError::compute("unknown arithmetic operator"));
}

Result<ArrayRef> dispatch(ArithmeticOp op, const Operand& l, const Operand& r, bool checked) {
  const DataType& type = l.array->type();
  // The types are equal once the first test passes, so checking the left one for being numeric
  // covers both.
  if (!(type == r.array->type()) || !type.is_numeric()) {
    return fail(ArrowError::invalid_argument(fmt::format("Invalid arithmetic operation: {} {} {}",
                                                         type.to_string(), symbol(op),
                                                         r.array->type().to_string())));
  }
  TRY_ASSIGN(const int64_t n, ew::output_length(l, r, "apply arithmetic to"));
  return visit_type(type, [&]<class T>() -> Result<ArrayRef> {
    // These compile-time tests keep run_op from being instantiated for types without a usable C
    // value type. The numeric check above has already turned such types away at run time.
    if constexpr (requires { typename T::c_type; }) {
      if constexpr (std::is_arithmetic_v<typename T::c_type> ||
                    std::is_same_v<typename T::c_type, Float16>) {
        return checked ? run_op<T, true>(op, l, r, n, type) : run_op<T, false>(op, l, r, n, type);
      }
    }
    return fail(ArrowError::compute("unreachable"));
  });
}

}  // namespace

Result<ArrayRef> arithmetic(ArithmeticOp op, const ArrayRef& lhs, const ArrayRef& rhs,
                            bool checked) {
  return dispatch(op, Operand{lhs.get()}, Operand{rhs.get()}, checked);
}

Result<ArrayRef> arithmetic(ArithmeticOp op, const ArrayRef& lhs, const Scalar& rhs, bool checked) {
  // The operand holds a raw pointer, so this local reference must stay alive until dispatch
  // returns.
  TRY_ASSIGN(ArrayRef one, rhs.to_array());
  return dispatch(op, Operand{lhs.get()}, Operand{one.get(), true}, checked);
}

}  // namespace arrow::compute
