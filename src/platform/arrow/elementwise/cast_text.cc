// Casts from text (parsing) and to text (formatting).
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "platform/arrow/builder.h"
#include "platform/arrow/elementwise/cast_internal.h"
#include "platform/arrow/type_traits.h"
#include "platform/base/ascii.h"

namespace arrow::compute::ew {

int64_t units_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond:
      return 1;
    case TimeUnit::kMillisecond:
      return 1'000;
    case TimeUnit::kMicrosecond:
      return 1'000'000;
    case TimeUnit::kNanosecond:
      return 1'000'000'000;
  }
  return 1;
}

namespace {

// ---- Parsing --------------------------------------------------------------------------------

template <class T>
std::optional<T> parse_integer(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  if constexpr (std::is_unsigned_v<T>) {
    if (s[0] == '-') {  // "-0" is still zero
      s.remove_prefix(1);
      if (s.empty() || s.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
      return T{0};
    }
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class T>
std::optional<T> parse_floating(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range: from_chars reports it; the IEEE answer is an infinity or zero.
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
    const bool neg = s[0] == '-';
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && s.find('-', e) != std::string_view::npos;
    if (tiny) return neg ? -T{0} : T{0};
    return neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view s) {
  for (std::string_view t : {"true", "t", "yes", "y", "on", "1"}) {
    if (base::ascii_iequals(s, t)) return true;
  }
  for (std::string_view f : {"false", "f", "no", "n", "off", "0"}) {
    if (base::ascii_iequals(s, f)) return false;
  }
  return std::nullopt;
}

// Exactly `n` digits at s[pos...].
std::optional<int64_t> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DD at the start of s; sets *used to the characters read.
std::optional<int64_t> parse_date_prefix(std::string_view s, size_t* used) {
  auto y = digits(s, 0, 4);
  if (!y || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto m = digits(s, 5, 2);
  auto d = digits(s, 8, 2);
  if (!m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t max_day = kDays[*m - 1] + (*m == 2 && is_leap(*y) ? 1 : 0);
  if (*d > max_day) return std::nullopt;
  *used = 10;
  return days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

std::optional<int64_t> parse_date(std::string_view s) {
  size_t used = 0;
  auto days = parse_date_prefix(s, &used);
  if (!days || used != s.size()) return std::nullopt;
  return days;
}

// Timestamp text to a count of `unit` since the epoch (UTC when an offset is given).
std::optional<int64_t> parse_timestamp(std::string_view s, TimeUnit unit) {
  size_t pos = 0;
  auto days = parse_date_prefix(s, &pos);
  if (!days) return std::nullopt;
  int64_t seconds = 0, nanos = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    auto hh = digits(s, pos, 2);
    if (!hh || pos + 5 > s.size() || s[pos + 2] != ':') return std::nullopt;
    auto mm = digits(s, pos + 3, 2);
    if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
    pos += 5;
    int64_t ss = 0;
    if (pos < s.size() && s[pos] == ':') {
      auto sec = digits(s, pos + 1, 2);
      if (!sec || *sec > 59) return std::nullopt;
      ss = *sec;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (n == 9) return std::nullopt;
          nanos = nanos * 10 + (s[pos] - '0');
          ++n, ++pos;
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
      }
    }
    seconds = *hh * 3600 + *mm * 60 + ss;
    if (pos < s.size()) {  // zone: Z or +HH:MM / -HH:MM
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        pos = s.size();
      } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
        auto oh = digits(s, pos + 1, 2);
        auto om = digits(s, pos + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        const int64_t off = *oh * 3600 + *om * 60;
        seconds -= s[pos] == '+' ? off : -off;
        pos = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  const int64_t per = units_per_second(unit);
  int64_t v = 0;
  if (__builtin_mul_overflow(*days * 86400 + seconds, per, &v)) return std::nullopt;
  if (__builtin_add_overflow(v, nanos / (1'000'000'000 / per), &v)) return std::nullopt;
  return v;
}

// [+-]digits[.digits] as a value of `scale` with at most `precision` digits.
std::optional<i256> parse_decimal(std::string_view s, int precision, int scale) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  i256 v(0);
  int frac_digits = 0;
  for (std::string_view part : {whole, frac}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      auto next = i256::checked_mul(v, i256(10));
      if (!next) return std::nullopt;
      v = *next + i256(c - '0');
    }
  }
  frac_digits = static_cast<int>(frac.size());
  if (neg) v = -v;
  auto r = rescale_decimal(v, frac_digits, scale);
  if (!r || !fits_precision(*r, precision)) return std::nullopt;
  return r;
}

template <class TS>
Result<ArrayRef> from_text(const BaseBinaryArray<TS>& in, const DataType& to,
                           const CastOptions& o) {
  auto str = [&](int64_t i) { return in.value(i); };
  switch (to.id()) {
    case TypeId::kBoolean: {
      BooleanBuilder b(in.length());
      for (int64_t i = 0; i < in.length(); ++i) {
        if (in.is_null(i)) {
          b.append_null();
        } else if (auto v = parse_bool(str(i))) {
          b.append(*v);
        } else if (o.safe) {
          b.append_null();
        } else {
          return fail(unconvertible_value(in, i, to));
        }
      }
      return b.finish();
    }
    case TypeId::kFloat16:
      return map_values<Float16>(in, to, o, [&](int64_t i) -> std::optional<Float16> {
        auto v = parse_floating<double>(str(i));
        if (!v) return std::nullopt;
        return Float16::from_double(*v);
      });
    case TypeId::kFloat32:
      return map_values<float>(in, to, o, [&](int64_t i) { return parse_floating<float>(str(i)); });
    case TypeId::kFloat64:
      return map_values<double>(in, to, o,
                                [&](int64_t i) { return parse_floating<double>(str(i)); });
    case TypeId::kDate32:
      return map_values<int32_t>(in, to, o, [&](int64_t i) -> std::optional<int32_t> {
        auto d = parse_date(str(i));
        if (!d || !std::in_range<int32_t>(*d)) return std::nullopt;
        return static_cast<int32_t>(*d);
      });
    case TypeId::kDate64:
      return map_values<int64_t>(in, to, o, [&](int64_t i) -> std::optional<int64_t> {
        auto d = parse_date(str(i));
        if (!d) return std::nullopt;
        return *d * 86'400'000;
      });
    case TypeId::kTimestamp:
      return map_values<int64_t>(
          in, to, o, [&](int64_t i) { return parse_timestamp(str(i), to.time_unit()); });
    case TypeId::kDecimal128:
      return map_values<i128>(in, to, o, [&](int64_t i) -> std::optional<i128> {
        auto v = parse_decimal(str(i), to.precision(), to.scale());
        if (!v) return std::nullopt;
        return v->to_i128();
      });
    case TypeId::kDecimal256:
      return map_values<i256>(
          in, to, o, [&](int64_t i) { return parse_decimal(str(i), to.precision(), to.scale()); });
    default:
      break;
  }
  return visit_type(to, [&]<class T>() -> Result<ArrayRef> {
    if constexpr (requires { typename T::c_type; }) {
      using C = typename T::c_type;
      if constexpr (std::is_integral_v<C>) {
        if (to.is_integer()) {
          return map_values<C>(in, to, o, [&](int64_t i) { return parse_integer<C>(str(i)); });
        }
      }
    }
    return fail(ArrowError::cast(
        fmt::format("Casting from {} to {} not supported", in.type().to_string(), to.to_string())));
  });
}

// ---- Formatting -----------------------------------------------------------------------------

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void append_date(std::string& out, int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", y, m, d);
}

int fraction_digits(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kSecond:
      return 0;
    case TimeUnit::kMillisecond:
      return 3;
    case TimeUnit::kMicrosecond:
      return 6;
    case TimeUnit::kNanosecond:
      return 9;
  }
  return 0;
}

// Time of day from a count of units since midnight (may be negative: floored into the day).
void append_time(std::string& out, int64_t value, TimeUnit unit) {
  const int64_t per = units_per_second(unit);
  int64_t secs = value / per, frac = value % per;
  if (frac < 0) frac += per, --secs;
  secs %= 86400;
  if (secs < 0) secs += 86400;
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60,
                 secs % 60);
  if (per > 1) fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, fraction_digits(unit));
}

void append_timestamp(std::string& out, int64_t value, const DataType& t, char sep) {
  const int64_t per_day = units_per_second(t.time_unit()) * 86400;
  int64_t days = value / per_day, rest = value % per_day;
  if (rest < 0) rest += per_day, --days;
  append_date(out, days);
  out += sep;
  append_time(out, rest, t.time_unit());
  if (t.timezone()) out += 'Z';
}

template <class Builder>
Result<ArrayRef> to_text(const Array& in, const CastOptions& o) {
  Builder b(in.length());
  std::string s;
  const DataType& t = in.type();
  auto format = [&](int64_t i) {
    s.clear();
    visit_type(t, [&]<class T>() {
      if constexpr (std::is_same_v<T, BooleanType>) {
        s += in.as<BooleanArray>().value(i) ? "true" : "false";
      } else if constexpr (requires { typename T::c_type; }) {
        using C = typename T::c_type;
        const C v = in.as<PrimitiveArray<T>>().value(i);
        if constexpr (std::is_same_v<C, Float16>) {
          append_float(s, v.to_double());
        } else if constexpr (std::is_same_v<C, i128> || std::is_same_v<C, i256>) {
          s += decimal_to_string(v, t.scale());
        } else if constexpr (std::is_floating_point_v<C>) {
          append_float(s, v);
        } else if constexpr (std::is_integral_v<C>) {
          if constexpr (std::is_same_v<T, Date32Type>) {
            append_date(s, v);
          } else if constexpr (std::is_same_v<T, Date64Type>) {
            int64_t days = v / 86'400'000;
            if (v % 86'400'000 < 0) --days;
            append_date(s, days);
          } else if constexpr (std::is_same_v<T, Time32Type> || std::is_same_v<T, Time64Type>) {
            append_time(s, v, t.time_unit());
          } else if constexpr (std::is_same_v<T, TimestampType>) {
            append_timestamp(s, v, t, o.format.timestamp_separator);
          } else {
            fmt::format_to(std::back_inserter(s), "{}", v);
          }
        }
      }
    });
  };
  for (int64_t i = 0; i < in.length(); ++i) {
    if (in.is_null(i)) {
      b.append_null();
    } else {
      format(i);
      b.append(s);
    }
  }
  return b.finish();
}

}  // namespace

bool can_parse_to(const DataType& to) {
  switch (to.id()) {
    case TypeId::kBoolean:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return true;
    case TypeId::kTimestamp:
      return !to.timezone().has_value();
    default:
      return to.is_numeric();
  }
}

bool can_format_from(const DataType& from) {
  switch (from.id()) {
    case TypeId::kBoolean:
    case TypeId::kDate32:
    case TypeId::kDate64:
    case TypeId::kTime32:
    case TypeId::kTime64:
    case TypeId::kTimestamp:
    case TypeId::kDecimal128:
    case TypeId::kDecimal256:
      return true;
    default:
      return from.is_numeric();
  }
}

Result<ArrayRef> cast_from_text(const Array& in, const DataType& to, const CastOptions& options) {
  if (in.type_id() == TypeId::kUtf8) return from_text(in.as<StringArray>(), to, options);
  return from_text(in.as<LargeStringArray>(), to, options);
}

Result<ArrayRef> cast_to_text(const Array& in, const DataType& to, const CastOptions& options) {
  if (to.id() == TypeId::kUtf8) return to_text<StringBuilder>(in, options);
  return to_text<LargeStringBuilder>(in, options);
}

}  // namespace arrow::compute::ew
