#include "torvo/io/url.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "platform/base/utf8.h"
#include "torvo/io/object_path.h"

namespace torvo::io {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters escaped in a path (the URL standard's path percent-encode set, plus "%" for file
// path segments, which must round-trip).
bool keep_in_path(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool keep_in_file_segment(unsigned char c) { return keep_in_path(c) && c != '/' && c != '%'; }

std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // after the leading "/"
  bool trailing = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    trailing = false;
    if (seg == "." || seg == "%2e" || seg == "%2E") {
      trailing = true;
    } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e" || seg == ".%2E" ||
               seg == "%2E." || seg == "%2E%2E") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string result;
  for (auto s : out) {
    result.push_back('/');
    result.append(s);
  }
  if (trailing || result.empty()) result.push_back('/');
  return result;
}

// The schemes whose hosts are domains or IP addresses; any other scheme's host is opaque text.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of a dotted IPv4 host: decimal, hexadecimal after "0x", octal after a leading "0".
// Values past 2^32 stay past it, so a part out of range is never taken for one in range.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const unsigned char u = static_cast<unsigned char>(c);
    unsigned digit = 16;
    if (std::isdigit(u)) digit = static_cast<unsigned>(u - '0');
    else if (std::isxdigit(u)) digit = static_cast<unsigned>(std::tolower(u) - 'a' + 10);
    if (digit >= radix) return std::nullopt;
    if (value <= (std::uint64_t{1} << 40)) value = value * radix + digit;
  }
  return value;
}

// A special scheme's host is read as an IPv4 address exactly when its last dotted part (after
// one trailing dot) is a number; such a host is an address only when every part is in range.
bool is_ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  const bool ends_in_number =
      (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) ||
      ipv4_number(last).has_value();
  if (!ends_in_number || parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = ipv4_number(parts[i]);
    if (!number) return false;
    const std::uint64_t limit = i + 1 < parts.size()
                                    ? 256
                                    : std::uint64_t{1} << (8 * (5 - parts.size()));
    if (*number >= limit) return false;
  }
  return true;
}

// The text between the brackets of an IPv6 host: eight hexadecimal pieces, one "::" standing
// for one or more zero pieces, and a dotted IPv4 tail in place of the last two.
bool is_ipv6_address(std::string_view in) {
  const std::size_t n = in.size();
  std::size_t i = 0;
  int pieces = 0;
  bool compressed = false;
  if (i < n && in[i] == ':') {
    if (n < 2 || in[1] != ':') return false;
    i = 2;
    ++pieces;
    compressed = true;
  }
  while (i < n) {
    if (pieces == 8) return false;
    if (in[i] == ':') {
      if (compressed) return false;
      ++i;
      ++pieces;
      compressed = true;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && i < n && std::isxdigit(static_cast<unsigned char>(in[i]))) {
      ++i;
      ++length;
    }
    if (i < n && in[i] == '.') {
      if (length == 0 || pieces > 6) return false;
      i -= length;
      int numbers = 0;
      while (i < n) {
        if (numbers > 0) {
          if (in[i] != '.' || numbers == 4) return false;
          ++i;
        }
        if (i >= n || !std::isdigit(static_cast<unsigned char>(in[i]))) return false;
        int value = -1;
        while (i < n && std::isdigit(static_cast<unsigned char>(in[i]))) {
          if (value == 0) return false;  // no leading zeros in the dotted tail
          value = (value < 0 ? 0 : value * 10) + (in[i] - '0');
          if (value > 255) return false;
          ++i;
        }
        ++numbers;
        if (numbers == 2 || numbers == 4) ++pieces;
      }
      return numbers == 4 && (compressed || pieces == 8);
    }
    if (i < n && in[i] == ':') {
      ++i;
      if (i >= n) return false;
    } else if (i < n) {
      return false;
    }
    ++pieces;
  }
  return compressed || pieces == 8;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(text[i])) return std::nullopt;
  Url url;
  for (std::size_t i = 0; i < colon; ++i)
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  std::string_view rest = text.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    std::size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    std::size_t port_colon = auth.rfind(':');
    std::size_t bracket = auth.rfind(']');
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      // A port is digits, up to 65535 (none at all: no port), as the URL syntax has it: a text
      // with another port is no URL (a location of that form is then a local path), rather than
      // a URL whose host swallowed the port.
      const std::string_view port = auth.substr(port_colon + 1);
      if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      const std::size_t digits = port.find_first_not_of('0');
      if (digits != std::string_view::npos &&
          (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535)) {
        return std::nullopt;
      }
      url.port = std::string(port);
      auth = auth.substr(0, port_colon);
    }
    // Only a domain is case-blind: another scheme's host is opaque text, and two hosts that
    // differ in case name two places (a memory location keeps its host in the object path).
    const bool fold = is_special_scheme(url.scheme);
    for (char c : auth)
      url.host.push_back(fold ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c);
    if (url.host.find_first_of(" <>^|\\") != std::string::npos) return std::nullopt;
  }
  std::string path = percent_encode(rest, keep_in_path);
  if (url.has_authority && path.empty()) path = "/";
  url.path = path.starts_with('/') ? remove_dot_segments(path) : path;
  return url;
}

std::optional<Url> Url::from_file_path(std::string_view absolute_path) {
  if (!absolute_path.starts_with('/')) return std::nullopt;
  Url url;
  url.scheme = "file";
  url.has_authority = true;
  std::size_t start = 1;
  while (start <= absolute_path.size()) {
    std::size_t end = absolute_path.find('/', start);
    if (end == std::string_view::npos) end = absolute_path.size();
    url.path.push_back('/');
    url.path += percent_encode(absolute_path.substr(start, end - start), keep_in_file_segment);
    start = end + 1;
  }
  if (url.path.empty()) url.path = "/";
  return url;
}

std::optional<std::string> Url::to_file_path() const {
  if (scheme != "file" && scheme != "file-object-store") return std::nullopt;
  if (!host.empty() && host != "localhost") return std::nullopt;
  if (!path.starts_with('/')) return std::nullopt;
  std::string out;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = percent_decode(std::string_view(path).substr(start, end - start));
    if (!base::is_valid_utf8(seg) || seg.find('\0') != std::string::npos) return std::nullopt;
    out.push_back('/');
    out += seg;
    start = end + 1;
  }
  return out;
}

std::string Url::authority() const {
  if (!has_authority) return "";
  std::string out;
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// A bracketed IPv6 address, or for a special scheme an IPv4 address whose parts are in range.
bool Url::host_is_ip() const {
  if (host.starts_with('[')) return host.ends_with(']') && host.size() >= 2 &&
                                    is_ipv6_address(std::string_view(host).substr(1, host.size() - 2));
  // Without a special scheme a host is opaque: digits and dots there are a name like any other.
  return is_special_scheme(scheme) && !host.empty() && is_ipv4_host(percent_decode(host));
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  if (has_authority) out += "//" + authority();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::to_display_string() const {
  const size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return to_string();
  Url shown = *this;
  shown.userinfo = userinfo.substr(0, colon + 1) + "****";
  return shown.to_string();
}

std::string displayed_location(std::string_view text) {
  // Only a text with user information can hold a password; others are shown as written, not
  // as the parser would normalise them.
  if (text.find('@') == std::string_view::npos) return std::string(text);
  auto url = Url::parse(text);
  if (!url || url->userinfo.find(':') == std::string::npos) return std::string(text);
  return url->to_display_string();
}

}  // namespace torvo::io
