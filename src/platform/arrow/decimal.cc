/*
 * Implements 128-bit and 256-bit signed integer text conversion and 256-bit arithmetic on four
 * 64-bit limbs, least significant first. Plain operators wrap in two's complement. Checked
 * multiplication, division and remainder split each operand into sign and unsigned magnitude, work
 * on the magnitudes and put the sign back, while checked addition and subtraction compare signs
 * after wrapping. Decimal text is produced from the magnitude's digits, with the point and sign
 * placed last.
 */
#include "platform/arrow/decimal.h"

#include <algorithm>
#include <cmath>

namespace arrow {
namespace {

using Limbs = std::array<uint64_t, 4>;

// Inverts all bits and adds one, letting the carry ripple upwards. Zero maps to zero because the
// last carry is dropped. The minimum, -2^255, maps to its own bit pattern, which read as unsigned
// is its correct magnitude 2^255.
Limbs negate_limbs(const Limbs& a) {
  Limbs r;
  unsigned carry = 1;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(~a[i]) + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<unsigned>(s >> 64);
  }
  return r;
}

// Magnitude as limbs, and the sign.
Limbs magnitude(const i256& v, bool* negative) {
  *negative = v.is_negative();
  return *negative ? negate_limbs(v.limbs()) : v.limbs();
}

// Divides the magnitude in place by a small divisor and returns the remainder.
uint64_t divmod_small(Limbs& a, uint64_t divisor) {
  // Works from the top limb down. rem is below the divisor at each step, so the partial quotient
  // fits 64 bits. The divisor must not be zero.
  u128 rem = 0;
  for (int i = 3; i >= 0; --i) {
    const u128 cur = (rem << 64) | a[i];
    a[i] = static_cast<uint64_t>(cur / divisor);
    rem = cur % divisor;
  }
  return static_cast<uint64_t>(rem);
}

bool is_zero(const Limbs& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

std::string digits_of(Limbs mag) {
  if (is_zero(mag)) return "0";
  std::string out;
  while (!is_zero(mag)) {
    // 10^19 is the largest power of ten that fits 64 bits, so each long division yields 19 digits.
    uint64_t chunk = divmod_small(mag, 10000000000000000000ull);  // 10^19
    for (int k = 0; k < 19; ++k) {
      out.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
      // Stops only in the last chunk, where leading zeros must go; inner chunks keep theirs. For
      // 10^19 + 5 the first chunk writes 5 and 18 zeros, the second writes 1, and reversing gives
      // 10000000000000000005.
      if (is_zero(mag) && chunk == 0) break;
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Unsigned 256x256 -> low 256 bits plus whether the high part is non-zero.
Limbs mul_limbs(const Limbs& a, const Limbs& b, bool* overflow) {
  uint64_t r[8] = {};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      // Cannot overflow: (2^64 - 1)^2 plus two further 64-bit maxima is exactly 2^128 - 1.
      const u128 cur = static_cast<u128>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(cur);
      carry = cur >> 64;
    }
    // A plain store is enough, since earlier rows have written no higher than r[i + 3].
    r[i + 4] = static_cast<uint64_t>(carry);
  }
  *overflow = (r[4] | r[5] | r[6] | r[7]) != 0;
  return {r[0], r[1], r[2], r[3]};
}

int compare_mag(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Long division of magnitudes, bit by bit (decimal division is not hot).
void divmod_limbs(const Limbs& n, const Limbs& d, Limbs* q, Limbs* r) {
  // The divisor must be non-zero, which the callers check. rem stays below d, and magnitudes are
  // at most 2^255, so the shift below cannot lose a bit. 7 / 2 sets quotient bits 1 and 0 and
  // leaves remainder 1.
  Limbs quo{}, rem{};
  for (int bit = 255; bit >= 0; --bit) {
    // rem = rem << 1 | bit of n
    for (int i = 3; i > 0; --i) rem[i] = (rem[i] << 1) | (rem[i - 1] >> 63);
    rem[0] = (rem[0] << 1) | ((n[bit / 64] >> (bit % 64)) & 1);
    if (compare_mag(rem, d) >= 0) {
      unsigned borrow = 0;
      for (int i = 0; i < 4; ++i) {
        const u128 s = static_cast<u128>(rem[i]) - d[i] - borrow;
        rem[i] = static_cast<uint64_t>(s);
        // A negative difference wraps modulo 2^128 and sets bit 64, which is the borrow for the
        // next limb.
        borrow = static_cast<unsigned>((s >> 64) & 1);
      }
      quo[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  *q = quo;
  *r = rem;
}

template <class Parse>
bool parse_digits(std::string_view text, bool* negative, Parse&& on_digit) {
  *negative = false;
  // The sign is stored before any digit is handled, because a callback may read it to decide
  // whether the magnitude of the minimum is acceptable.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    *negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Rejects empty text and a lone sign. Spaces, decimal points and exponents fail in the loop.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (!on_digit(static_cast<uint32_t>(c - '0'))) return false;
  }
  return true;
}

std::string place_point(std::string digits, bool negative, int8_t scale) {
  if (scale > 0) {
    const size_t s = static_cast<size_t>(scale);
    // Pads so that one digit remains before the point: "5" with scale 2 becomes "005" and then
    // "0.05".
    if (digits.size() <= s) digits.insert(0, s - digits.size() + 1, '0');
    digits.insert(digits.size() - s, 1, '.');
  } else if (scale < 0 && digits != "0") {
    digits.append(static_cast<size_t>(-scale), '0');
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

std::string i128_to_string(i128 v) {
  const bool neg = v < 0;
  // |v| without overflow, also for the minimum: -(v + 1) fits, and one more fits unsigned.
  u128 mag = neg ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v);
  if (mag == 0) return "0";
  std::string out;
  while (mag != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<i128> i128_parse(std::string_view text) {
  u128 mag = 0;
  const u128 limit = static_cast<u128>(1) << 127;  // |min|
  bool negative = false;
  const bool ok = parse_digits(text, &negative, [&](uint32_t d) {
    // Tests before multiplying that mag * 10 + d stays at or below 2^127. This still admits the
    // magnitude of the minimum, and the sign check after parsing rejects it for positive text.
    if (mag > (limit - d) / 10) return false;
    mag = mag * 10 + d;
    return true;
  });
  if (!ok) return std::nullopt;
  if (!negative && mag == limit) return std::nullopt;
  // mag is at most 2^127 here: mag - 1 fits, so the minimum comes out without overflow.
  if (negative && mag != 0) return -static_cast<i128>(mag - 1) - 1;
  return static_cast<i128>(mag);
}

i256 operator+(const i256& a, const i256& b) {
  Limbs r;
  unsigned carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a.limbs_[i]) + b.limbs_[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<unsigned>(s >> 64);
  }
  return i256::from_limbs(r);
}

i256 i256::operator-() const { return from_limbs(negate_limbs(limbs_)); }

// Adding the negation also works when b is the minimum, which negates to itself, because the
// arithmetic is modulo 2^256.
i256 operator-(const i256& a, const i256& b) { return a + (-b); }

i256 operator*(const i256& a, const i256& b) {
  bool overflow = false;
  // Two's complement: the low 256 bits of the unsigned product are the wrapped signed product.
  return i256::from_limbs(mul_limbs(a.limbs_, b.limbs_, &overflow));
}

std::optional<i256> i256::checked_add(const i256& a, const i256& b) {
  const i256 r = a + b;
  // Overflow iff both operands share a sign that the result lacks.
  if (a.is_negative() == b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}

std::optional<i256> i256::checked_sub(const i256& a, const i256& b) {
  const i256 r = a - b;
  // Subtraction can overflow only if the signs differ, and then the result has lost the sign of a.
  // The minimum minus 1 wraps to the positive maximum and is caught here.
  if (a.is_negative() != b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}

std::optional<i256> i256::checked_mul(const i256& a, const i256& b) {
  bool na = false, nb = false;
  const Limbs ma = magnitude(a, &na), mb = magnitude(b, &nb);
  bool overflow = false;
  const Limbs mag = mul_limbs(ma, mb, &overflow);
  if (overflow) return std::nullopt;
  const bool negative = na != nb;
  const bool top = (mag[3] >> 63) != 0;
  if (top) {
    // Only |min_value()| itself has the top bit set and still fits (as a negative result).
    const Limbs min_mag = min_value().limbs();
    if (!negative || mag != min_mag) return std::nullopt;
  }
  return negative ? from_limbs(negate_limbs(mag)) : from_limbs(mag);
}

std::optional<i256> i256::checked_div(const i256& a, const i256& b) {
  if (b.is_zero()) return std::nullopt;
  // The quotient would be 2^255, one above the maximum.
  if (a == min_value() && b == i256(-1)) return std::nullopt;
  bool na = false, nb = false;
  const Limbs ma = magnitude(a, &na), mb = magnitude(b, &nb);
  Limbs q, r;
  divmod_limbs(ma, mb, &q, &r);
  // The magnitudes are divided, so the quotient truncates toward zero: -7 / 2 gives -3.
  return na != nb ? from_limbs(negate_limbs(q)) : from_limbs(q);
}

std::optional<i256> i256::checked_rem(const i256& a, const i256& b) {
  if (b.is_zero()) return std::nullopt;
  // Any value divided by -1 leaves no remainder. Answering early also covers the minimum, whose
  // quotient checked_div refuses.
  if (b == i256(-1)) return i256(0);
  bool na = false, nb = false;
  const Limbs ma = magnitude(a, &na), mb = magnitude(b, &nb);
  Limbs q, r;
  divmod_limbs(ma, mb, &q, &r);
  return na ? from_limbs(negate_limbs(r)) : from_limbs(r);  // sign follows the dividend
}

std::optional<i128> i256::to_i128() const {
  const i128 low = static_cast<i128>((static_cast<u128>(limbs_[1]) << 64) | limbs_[0]);
  // Sign-extends the low half and compares. 2^127 reads back as the negative 128-bit minimum,
  // differs from the original, and gives nullopt.
  if (from_i128(low) != *this) return std::nullopt;
  return low;
}

double i256::to_double() const {
  bool negative = false;
  const Limbs mag = magnitude(*this, &negative);
  double out = 0;
  // Horner's scheme with base 2^64 from the top limb down. Limbs and sums round to double
  // precision, so large values are approximate.
  for (int i = 3; i >= 0; --i) out = out * 18446744073709551616.0 + static_cast<double>(mag[i]);
  return negative ? -out : out;
}

std::string i256::to_string() const {
  bool negative = false;
  const Limbs mag = magnitude(*this, &negative);
  std::string digits = digits_of(mag);
  return negative ? "-" + digits : digits;
}

std::optional<i256> i256::parse(std::string_view text) {
  Limbs mag{};
  bool negative = false;
  const bool ok = parse_digits(text, &negative, [&](uint32_t d) {
    bool overflow = false;
    Limbs next = mul_limbs(mag, Limbs{10, 0, 0, 0}, &overflow);
    if (overflow) return false;
    // The new digit enters as the initial carry, and the loop ends as soon as nothing is left to
    // propagate.
    unsigned carry = d;
    for (int i = 0; i < 4 && carry; ++i) {
      const u128 s = static_cast<u128>(next[i]) + carry;
      next[i] = static_cast<uint64_t>(s);
      carry = static_cast<unsigned>(s >> 64);
    }
    if (carry) return false;
    mag = next;
    // Magnitudes below 2^255 fit either sign; 2^255 itself fits only as the negative minimum. If
    // more digits follow it, the next multiplication by ten overflows and the text is refused.
    return (mag[3] >> 63) == 0 || (negative && mag == min_value().limbs());
  });
  if (!ok) return std::nullopt;
  return negative ? from_limbs(negate_limbs(mag)) : from_limbs(mag);
}

std::string decimal_to_string(i128 value, int8_t scale) {
  std::string digits = i128_to_string(value);
  const bool neg = value < 0;
  // The minus is removed so that padding counts digits only, and place_point puts it back: -5 with
  // scale 2 becomes "5", "0.05", then "-0.05".
  if (neg) digits.erase(0, 1);
  return place_point(std::move(digits), neg, scale);
}

std::string decimal_to_string(const i256& value, int8_t scale) {
  bool negative = false;
  const Limbs mag = magnitude(value, &negative);
  return place_point(digits_of(mag), negative, scale);
}

}  // namespace arrow
