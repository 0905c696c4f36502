// Url: the parts of a location URL that the store layer uses (scheme, host, path). Parsing follows
// the standard URL syntax for hierarchical URLs: the scheme is lower-cased, the path's dot
// segments are resolved and characters not allowed in a path are percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvo::io {

struct Url {
  std::string scheme;
  bool has_authority = false;  // the text had "//" after the scheme
  std::string userinfo;
  std::string host;  // as written (lower-cased under a special scheme), may be empty
  std::string port;
  std::string path;  // percent-encoded; begins with "/" when hierarchical
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<Url> parse(std::string_view text);
  // "file://" URL of an absolute local path: components percent-encoded. nullopt when the path
  // is not absolute.
  static std::optional<Url> from_file_path(std::string_view absolute_path);
  // The local path of a file URL (host empty or "localhost"), percent-decoded; nullopt when the
  // URL names no local file or a segment is not valid UTF-8.
  std::optional<std::string> to_file_path() const;

  // Text between "://" and the start of the path, empty when there is no authority.
  std::string authority() const;
  bool host_is_ip() const;
  std::string to_string() const;
  // The text to show (diagnostics, plan texts): to_string() with a password in the user
  // information replaced by "****", so that no text form carries a credential.
  std::string to_display_string() const;
};

// `text` as it may be shown: a URL holding a password comes back with the password replaced by
// "****" (see Url::to_display_string); any other text, a local path among them, as it is.
std::string displayed_location(std::string_view text);

}  // namespace torvo::io
