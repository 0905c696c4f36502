#include "torvo/io/url.h"

#include <cctype>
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
        (bracket == std::string_view::npos || port_colon > bracket) &&
        auth.substr(port_colon + 1).find_first_not_of("0123456789") == std::string_view::npos) {
      url.port = std::string(auth.substr(port_colon + 1));
      auth = auth.substr(0, port_colon);
    }
    for (char c : auth)
      url.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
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

bool Url::host_is_ip() const {
  if (host.starts_with('[')) return true;
  if (host.empty()) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  if (has_authority) out += "//" + authority();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace torvo::io
