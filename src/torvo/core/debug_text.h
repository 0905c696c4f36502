// Structured debug texts in the record notation, compact or pretty:
//   Field { name: "a", children: [] }      /     Field {\n    name: "a",\n    children: [],\n}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvo {

// Bytes as a b"..." literal for error texts: printable ASCII as is; NUL, tab, newline, return,
// quote and backslash escaped; every other byte as a lowercase \xNN.
std::string byte_string_literal(std::string_view bytes);

class DebugValue {
 public:
  // Printed as is: numbers, booleans, None, already quoted texts.
  static DebugValue atom(std::string text);
  static DebugValue text(std::string_view text);  // quoted and escaped
  static DebugValue record(std::string name,
                           std::vector<std::pair<std::string, DebugValue>> members);
  static DebugValue tuple(std::string name, std::vector<DebugValue> items);  // Some(x)
  static DebugValue list(std::vector<DebugValue> items);
  static DebugValue map(std::vector<std::pair<DebugValue, DebugValue>> entries);

  std::string render(bool pretty) const;

 private:
  enum class Kind { kAtom, kRecord, kTuple, kList, kMap };
  void write(std::string& out, bool pretty, int indent) const;

  Kind kind_ = Kind::kAtom;
  std::string name_;
  std::vector<std::pair<std::string, DebugValue>> members_;  // record members; map: rendered keys
  std::vector<DebugValue> items_;
};

}  // namespace torvo
