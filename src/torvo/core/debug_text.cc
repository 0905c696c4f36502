/*
 * Renders structured values and numbers as debug text. The DebugValue factories build a tree whose
 * node kind decides which of name_, members_ and items_ are in use, and render walks that tree
 * through the recursive write, appending to one string. The float functions split a number into
 * its shortest digits and a decimal exponent, then write these out without an exponent;
 * float64_debug_text instead keeps the form std::to_chars picks. Nothing here is shared between
 * calls except constant tables.
 */
#include "torvo/core/debug_text.h"

#include <charconv>
#include <cmath>

#include "torvo/core/utf8.h"

namespace torvo {

DebugValue DebugValue::atom(std::string text) {
  DebugValue v;
  v.name_ = std::move(text);
  return v;
}

DebugValue DebugValue::text(std::string_view text) { return atom(debug_quote(text)); }

DebugValue DebugValue::integer_texts(std::string decimal, uint64_t bits) {
  DebugValue v = atom(std::move(decimal));
  static constexpr char kHex[] = "0123456789abcdef";
  // Takes the lowest four bits first and inserts each digit at the front: 26 gives "a", then "1a".
  // The test comes last so that 0 still yields one digit, which matters because an empty hex_
  // means the value is not an integer.
  do {
    v.hex_.insert(v.hex_.begin(), kHex[bits & 15]);
    bits >>= 4;
  } while (bits != 0);
  return v;
}

DebugValue DebugValue::record(std::string name,
                              std::vector<std::pair<std::string, DebugValue>> members) {
  DebugValue v;
  v.kind_ = Kind::kRecord;
  v.name_ = std::move(name);
  v.members_ = std::move(members);
  return v;
}

DebugValue DebugValue::partial_record(std::string name,
                                      std::vector<std::pair<std::string, DebugValue>> members) {
  DebugValue v = record(std::move(name), std::move(members));
  v.partial_ = true;
  return v;
}

DebugValue mutex_debug_value(std::optional<DebugValue> data, DebugValue held) {
  return DebugValue::partial_record("Mutex", {{"data", data ? std::move(*data) : std::move(held)},
                                              {"poisoned", DebugValue::atom("false")}});
}

DebugValue DebugValue::tuple(std::string name, std::vector<DebugValue> items) {
  DebugValue v;
  v.kind_ = Kind::kTuple;
  v.name_ = std::move(name);
  v.items_ = std::move(items);
  return v;
}

DebugValue DebugValue::list(std::vector<DebugValue> items) {
  DebugValue v;
  v.kind_ = Kind::kList;
  v.items_ = std::move(items);
  return v;
}

DebugValue DebugValue::set(std::vector<DebugValue> items) {
  DebugValue v;
  v.kind_ = Kind::kSet;
  v.items_ = std::move(items);
  return v;
}

DebugValue DebugValue::map(std::vector<std::pair<DebugValue, DebugValue>> entries) {
  DebugValue v;
  v.kind_ = Kind::kMap;
  // Keys and values go into two parallel vectors, so index i in items_ and in members_ is one
  // entry. write depends on their equal length, as it counts members_ only.
  for (auto& [key, value] : entries) {
    v.items_.push_back(std::move(key));
    v.members_.emplace_back(std::string(), std::move(value));
  }
  return v;
}

std::string DebugValue::render(bool pretty, bool hex) const {
  std::string out;
  write(out, pretty, hex, 0);
  return out;
}

void DebugValue::write(std::string& out, bool pretty, bool hex, int indent) const {
  if (kind_ == Kind::kAtom) {
    // The hex request reaches every atom in the tree; those without hex digits, such as booleans
    // and quoted texts, keep their plain text.
    out += hex && !hex_.empty() ? hex_ : name_;
    return;
  }
  const char* open = kind_ == Kind::kRecord  ? " {"
                     : kind_ == Kind::kTuple ? "("
                     : kind_ == Kind::kList  ? "["
                                             : "{";
  const char* close = kind_ == Kind::kRecord || kind_ == Kind::kMap || kind_ == Kind::kSet ? "}"
                      : kind_ == Kind::kTuple                       ? ")"
                                                                    : "]";
  size_t count = kind_ == Kind::kRecord || kind_ == Kind::kMap ? members_.size() : items_.size();
  out += name_;
  if (count == 0) {
    // An empty record prints as its bare name; empty lists, sets and maps as [] and {}.
    if (kind_ != Kind::kRecord) out += std::string(open) + close;
    // With no members the partial mark stays on the same line in both modes: Mutex { .. }.
    if (partial_) out += " { .. }";
    return;
  }
  out += open;
  // Members sit four columns deeper than the line holding the opening bracket, and the closing
  // bracket returns to indent. A nested value starts on its member's line, so it is passed indent
  // + 4 and writes no padding before its own name.
  const std::string pad(static_cast<size_t>(indent + 4), ' ');
  if (kind_ == Kind::kRecord && !pretty) out += ' ';
  for (size_t i = 0; i < count; ++i) {
    if (pretty) {
      out += '\n';
      out += pad;
    } else if (i > 0) {
      out += ", ";
    }
    if (kind_ == Kind::kRecord || kind_ == Kind::kMap) {
      if (kind_ == Kind::kMap) {
        items_[i].write(out, pretty, hex, indent + 4);
      } else {
        out += members_[i].first;
      }
      out += ": ";
      members_[i].second.write(out, pretty, hex, indent + 4);
    } else {
      items_[i].write(out, pretty, hex, indent + 4);
    }
    // The pretty form ends every item with a comma, the last one too; the compact form puts commas
    // only between items.
    if (pretty) out += ',';
  }
  // In the pretty form the last member has already written its comma, so ".." only needs a new
  // line; the compact form has to add the comma here.
  if (partial_) out += pretty ? "\n" + pad + ".." : ", ..";
  if (pretty) {
    out += '\n';
    out += std::string(static_cast<size_t>(indent), ' ');
  } else if (kind_ == Kind::kRecord) {
    out += ' ';
  }
  out += close;
}

std::string float64_debug_text(double value) {
  // Non-finite values leave early: "inf" has neither a point nor an "e" and would otherwise gain
  // ".0" below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  std::string out(buf, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

namespace {

// Needs a finite value, since the text of an infinity or NaN has no "e" to split at. -1.25e-5 is
// written as "-1.25e-05", which gives negative, digits "125" and exponent -5. Zero gives digits
// "0" and exponent 0.
template <class F>
DecimalDigits digits_of(F value) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<size_t>(end - buf));  // [-]d[.ddd]e(+|-)dd
  const size_t e = sci.find('e');
  DecimalDigits out;
  out.negative = sci[0] == '-';
  for (char c : sci.substr(out.negative ? 1 : 0, e - (out.negative ? 1 : 0))) {
    if (c != '.') out.digits += c;
  }
  // std::from_chars takes a minus sign but no plus, so a "+" after the "e" is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  out.exponent);
  return out;
}

}  // namespace

// The float overload must not widen to double: 0.1f has the single digit "1" as a float, but
// 0.10000000149011612 as a double.
DecimalDigits shortest_digits(float value) { return digits_of(value); }
DecimalDigits shortest_digits(double value) { return digits_of(value); }

std::string plain_decimal_text(const DecimalDigits& d) {
  const std::string sign = d.negative ? "-" : "";
  if (d.exponent < 0) {
    // The zeros between the point and the first digit number one less than the negated exponent:
    // "125" with -5 gets four and becomes 0.0000125.
    return sign + "0." + std::string(static_cast<size_t>(-d.exponent - 1), '0') + d.digits;
  }
  // Counts the digits before the point. "1" with exponent 20 needs 21 and is padded with 20 zeros;
  // "125" with exponent 1 needs 2 and is split into 12.5.
  const auto whole = static_cast<size_t>(d.exponent) + 1;
  if (d.digits.size() <= whole) {
    return sign + d.digits + std::string(whole - d.digits.size(), '0') + ".0";
  }
  return sign + d.digits.substr(0, whole) + "." + d.digits.substr(whole);
}

std::string float32_display_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out = plain_decimal_text(shortest_digits(value));
  // Only whole numbers end in ".0" here, because shortest digits carry no trailing zeros in a
  // fraction. Negative zero becomes "-0".
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

std::string byte_string_literal(std::string_view bytes) {
  std::string out = "b\"";
  for (const char byte : bytes) {
    // char may be signed, and a byte such as 0xff would then be negative, fail the range test
    // wrongly and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  return out + "\"";
}

}  // namespace torvo
