/*
 * Parses JSON path text into a list of steps and applies those steps either to decoded values or
 * to raw encoded items. Parsing is recursive descent: one cursor moves forward through the text,
 * and the first failure makes the whole parse return nullopt. Evaluation works step by step, each
 * step turning the current list of items into the next one. Filters are always tested on decoded
 * values, so the raw walk decodes an item only when a filter has to look at it. Filter operands
 * may themselves be paths, so path selection and filter testing call each other.
 */
#include "torvo/sql/json_path.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/base/result.h"

namespace torvo::sql::json {
namespace {

using VK = jsonb::Value::Kind;

// Bytes from 0x80 up are accepted so that a multibyte UTF-8 name passes through without being
// decoded. The cast matters where char is signed, since those bytes would be negative and fail the
// comparison.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Holds a view of the text, so the text must outlive the parser; names and literals are copied
// into the result. The cursor i_ never passes text_.size(), which substr(i_) in at() relies on. No
// method backtracks after a failure, so state such as depth_ need not be restored on those paths.
class PathParser {
 public:
  explicit PathParser(std::string_view text) : text_(text) {}

  // The whole text as one path from `$`; white space around it is ignored.
  std::optional<Path> whole() {
    while (!text_.empty() && is_space(text_.front())) text_.remove_prefix(1);
    while (!text_.empty() && is_space(text_.back())) text_.remove_suffix(1);
    if (text_.empty() || text_[0] != '$') return std::nullopt;
    i_ = 1;
    auto path = steps();
    // Steps end quietly at a character that starts none, so leftover text has to be caught here:
    // in `$.a b` the cursor stops at the space and the path is refused.
    if (!path || i_ != text_.size()) return std::nullopt;
    return path;
  }

 private:
  // False at the end of the text, so callers can test for a character without a bounds check of
  // their own.
  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }
  bool at(std::string_view s) const { return text_.substr(i_).starts_with(s); }
  void skip_space() {
    while (i_ < text_.size() && is_space(text_[i_])) ++i_;
  }

  // Steps up to the first character that starts none.
  std::optional<Path> steps() {
    Path path;
    while (i_ < text_.size() && (at('.') || at('['))) {
      auto step = at('.') ? dot_step() : bracket_step();
      if (!step) return std::nullopt;
      path.push_back(std::move(*step));
    }
    return path;
  }

  // Reads `.name`, `..name` or `.*`, with the cursor on the first dot. `..*` is refused, and so is
  // a dot with no name after it. A name may begin with a digit, so `$.0` is a member step, not an
  // index.
  std::optional<PathStep> dot_step() {
    ++i_;
    bool descendant = false;
    if (at('.')) {
      descendant = true;
      ++i_;
    }
    if (at('*')) {
      ++i_;
      if (descendant) return std::nullopt;
      return PathStep{PathStep::Kind::kWildcard, {}, 0, nullptr};
    }
    const size_t start = i_;
    while (i_ < text_.size() && is_name_char(text_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return PathStep{descendant ? PathStep::Kind::kDescendant : PathStep::Kind::kMember,
                    std::string(text_.substr(start, i_ - start)), 0, nullptr};
  }

  // Expects the cursor on the opening quote, and only the same quote closes the string. A
  // backslash makes the next character literal, so `'it\'s'` yields `it's`. A string still open at
  // the end of the text gives nullopt.
  std::optional<std::string> quoted() {
    const char quote = text_[i_++];
    std::string out;
    while (i_ < text_.size() && text_[i_] != quote) {
      if (text_[i_] == '\\' && i_ + 1 < text_.size()) ++i_;
      out.push_back(text_[i_++]);
    }
    if (i_ >= text_.size()) return std::nullopt;
    ++i_;
    return out;
  }

  std::optional<PathStep> bracket_step() {
    ++i_;
    skip_space();
    if (i_ >= text_.size()) return std::nullopt;
    // Starts as a wildcard, so the `*` branch only has to move the cursor; the other branches
    // overwrite the kind.
    PathStep step{PathStep::Kind::kWildcard, {}, 0, nullptr};
    if (at('*')) {
      ++i_;
    } else if (at('?')) {
      ++i_;
      // Comparing the count before and after the filter shows whether `$` was read anywhere inside
      // it, nested filters included. For `[?@.a[?$.b == 1]]` both the inner and the outer filter
      // are marked, as the outer one must pass the document down.
      const int documents_before = document_refs_;
      auto filter = or_expr();
      if (!filter) return std::nullopt;
      step.kind = PathStep::Kind::kFilter;
      step.filter_reads_document = document_refs_ > documents_before;
      // Copies of the path share this one filter, which is const and so cannot change under any of
      // them.
      step.filter = std::make_shared<const FilterExpr>(std::move(*filter));
    } else if (at('"') || at('\'')) {
      auto name = quoted();
      if (!name) return std::nullopt;
      step.kind = PathStep::Kind::kMember;
      step.name = std::move(*name);
    } else {
      const size_t start = i_;
      while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
      uint64_t n = 0;
      const auto [p, ec] = std::from_chars(text_.data() + start, text_.data() + i_, n);
      // Refuses an empty or signed index such as `[-1]`, where no digits are read, and one too
      // large for uint64_t, which from_chars reports through ec.
      if (i_ == start || ec != std::errc() || p != text_.data() + i_) return std::nullopt;
      step.kind = PathStep::Kind::kIndex;
      step.index = n;
    }
    skip_space();
    if (!at(']')) return std::nullopt;
    ++i_;
    return step;
  }

  // Parses one or more operands separated by `op`. Here `operand` is the parameter, a pointer to
  // the parser of the next tighter level, and not the method of that name.
  std::optional<FilterExpr> joined(FilterExpr::Kind kind, std::string_view op,
                                   std::optional<FilterExpr> (PathParser::*operand)()) {
    auto first = (this->*operand)();
    if (!first) return std::nullopt;
    FilterExpr out;
    out.kind = kind;
    out.parts.push_back(std::move(*first));
    skip_space();
    while (at(op)) {
      i_ += op.size();
      auto next = (this->*operand)();
      if (!next) return std::nullopt;
      out.parts.push_back(std::move(*next));
      skip_space();
    }
    // A lone operand is returned unwrapped, so kOr and kAnd nodes have at least two parts and a
    // plain test adds no extra levels to the tree.
    if (out.parts.size() == 1) return std::move(out.parts[0]);
    return out;
  }

  // Filters, parentheses and negations nest at most this deep: the text comes from queries.
  static constexpr int kMaxNesting = 64;

  // Each filter and each parenthesis enters here, so the depth count also covers filters nested in
  // the paths of other filters. Level 64 is accepted and level 65 fails. Since the operands are
  // and_expr, `a || b && c` groups as `a || (b && c)`.
  std::optional<FilterExpr> or_expr() {
    if (++depth_ > kMaxNesting) return std::nullopt;
    auto out = joined(FilterExpr::Kind::kOr, "||", &PathParser::and_expr);
    --depth_;
    return out;
  }
  std::optional<FilterExpr> and_expr() {
    return joined(FilterExpr::Kind::kAnd, "&&", &PathParser::unary);
  }

  std::optional<FilterExpr> unary() {
    skip_space();
    // Negation applies to everything unary() reads next, comparison included: `!@.a == 1` means
    // `!(@.a == 1)`. Each `!` counts towards the nesting limit because it recurses without passing
    // through or_expr.
    if (at('!') && !at("!=")) {
      ++i_;
      if (++depth_ > kMaxNesting) return std::nullopt;
      auto inner = unary();
      --depth_;
      if (!inner) return std::nullopt;
      FilterExpr out;
      out.kind = FilterExpr::Kind::kNot;
      out.parts.push_back(std::move(*inner));
      return out;
    }
    // Parentheses group conditions and do not form operands. In `(@.a) == 1` the group is returned
    // at once, and the caller then fails because it finds `==` where the filter should close.
    if (at('(')) {
      ++i_;
      auto inner = or_expr();
      skip_space();
      if (!inner || !at(')')) return std::nullopt;
      ++i_;
      return inner;
    }
    auto left = operand();
    if (!left) return std::nullopt;
    skip_space();
    // Two-character operators must come before their one-character prefixes. If `<` were tried
    // first, `<=` would match it and leave `=`, which operand() refuses.
    static constexpr std::pair<std::string_view, CompareOp> kOps[] = {
        {"==", CompareOp::kEq}, {"!=", CompareOp::kNe}, {"<=", CompareOp::kLe},
        {">=", CompareOp::kGe}, {"<", CompareOp::kLt},  {">", CompareOp::kGt}};
    FilterExpr out;
    out.left = std::move(*left);
    for (const auto& [text, op] : kOps) {
      if (!at(text)) continue;
      i_ += text.size();
      auto right = operand();
      if (!right) return std::nullopt;
      // A path compared with a value names one item: member and index steps only.
      for (const FilterOperand* side : {&out.left, &*right}) {
        // A literal has an empty path, so this loop passes it. Existence tests skip the check and
        // may use wildcards, descendants and nested filters.
        for (const auto& step : side->path) {
          if (step.kind != PathStep::Kind::kMember && step.kind != PathStep::Kind::kIndex) {
            return std::nullopt;
          }
        }
      }
      out.kind = FilterExpr::Kind::kCompare;
      out.op = op;
      out.right = std::move(*right);
      return out;
    }
    if (!out.left.is_path) return std::nullopt;  // a value alone tests nothing
    out.kind = FilterExpr::Kind::kExists;
    return out;
  }

  // Reads a path from `@` or `$`, a quoted string, one of the words true, false and null, or a
  // number, trying them in that order.
  std::optional<FilterOperand> operand() {
    skip_space();
    if (i_ >= text_.size()) return std::nullopt;
    FilterOperand out;
    if (at('@') || at('$')) {
      out.is_path = true;
      out.from_root = at('$');
      if (out.from_root) ++document_refs_;
      ++i_;
      auto path = steps();
      if (!path) return std::nullopt;
      out.path = std::move(*path);
      return out;
    }
    if (at('"') || at('\'')) {
      auto s = quoted();
      if (!s) return std::nullopt;
      out.literal = Value::string(std::move(*s));
      return out;
    }
    for (const auto& [word, value] :
         {std::pair{"true", Value::boolean(true)}, std::pair{"false", Value::boolean(false)},
          std::pair{"null", Value::null()}}) {
      const std::string_view w(word);
      // The word must end here: `truex` does not match `true`, and then fails as a number because
      // no characters are taken.
      if (at(w) && (i_ + w.size() == text_.size() || !is_name_char(text_[i_ + w.size()]))) {
        i_ += w.size();
        out.literal = value;
        return out;
      }
    }
    const size_t start = i_;
    if (at('-')) ++i_;
    // Gathers a run of characters that could belong to a number and leaves the verdict to the JSON
    // parser. A sign is taken only right after an exponent letter, so `1e-5` is read whole while
    // `1-5` stops after the 1. Looking back one character is valid because operands occur only
    // inside a bracket.
    while (i_ < text_.size() && ((text_[i_] >= '0' && text_[i_] <= '9') || text_[i_] == '.' ||
                                 text_[i_] == 'e' || text_[i_] == 'E' ||
                                 ((text_[i_] == '+' || text_[i_] == '-') &&
                                  (text_[i_ - 1] == 'e' || text_[i_ - 1] == 'E')))) {
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    auto number = jsonb::parse_json_text(text_.substr(start, i_ - start));
    if (!number || (number->kind() != VK::kInt64 && number->kind() != VK::kUInt64 &&
                    number->kind() != VK::kDouble)) {
      return std::nullopt;
    }
    out.literal = std::move(*number);
    return out;
  }

  std::string_view text_;
  size_t i_ = 0;
  int depth_ = 0;
  int document_refs_ = 0;  // `$` operands read so far
};

}  // namespace

std::optional<Path> parse_path(std::string_view text) { return PathParser(text).whole(); }

namespace {

// ---- filter predicates ----------------------------------------------------------------------

bool is_number(const Value& v) {
  return v.kind() == VK::kInt64 || v.kind() == VK::kUInt64 || v.kind() == VK::kDouble;
}

// -1, 0 or 1; nullopt when a NaN makes the two unordered.
std::optional<int> compare_numbers(const Value& a, const Value& b) {
  if (a.kind() != VK::kDouble && b.kind() != VK::kDouble) {
    // 128 bits hold both the int64 and the uint64 range, so -1 and 18446744073709551615 compare by
    // value with no wraparound.
    const auto wide = [](const Value& v) {
      return v.kind() == VK::kInt64 ? static_cast<__int128>(v.as_int64())
                                    : static_cast<__int128>(v.as_uint64());
    };
    const __int128 x = wide(a), y = wide(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind() == VK::kDouble && b.kind() == VK::kDouble) {
    const double x = a.as_double(), y = b.as_double();
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // An integer against a float, exactly: through a double, 9007199254740993 would equal
  // 9007199254740992.0 and 2^63 - 1 would equal 2^63.
  const bool integer_first = a.kind() != VK::kDouble;
  const Value& i = integer_first ? a : b;
  const double d = integer_first ? b.as_double() : a.as_double();
  if (std::isnan(d)) return std::nullopt;
  const __int128 x = i.kind() == VK::kInt64 ? static_cast<__int128>(i.as_int64())
                                            : static_cast<__int128>(i.as_uint64());
  int order = 0;  // of the integer against the float
  // These two bounds lie outside what either integer kind can hold, so the order is known at once.
  // They also take care of the infinities and keep the cast below within range.
  if (d >= 0x1p64) {
    order = -1;
  } else if (d < -0x1p63) {
    order = 1;
  } else {
    // Rounds down rather than towards zero so that a fraction always lies above `whole`. For -3
    // against -3.5, whole is -4 and the integer is greater; truncation would give -3 and a false
    // tie. For 3 against 3.5 the whole parts tie, and the fraction makes the integer less.
    const double whole = std::floor(d);
    const auto w = static_cast<__int128>(whole);
    order = x < w ? -1 : x > w ? 1 : d > whole ? -1 : 0;
  }
  return integer_first ? order : -order;
}

// Equality of JSON values: numbers by value whatever their kind, containers member by member.
bool json_equal(const Value& a, const Value& b) {
  // An unordered pair gives nullopt, which differs from 0, so NaN equals nothing, itself included.
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case VK::kArray:
      // Passing both end iterators makes containers of different lengths unequal without reading
      // past the shorter one.
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
                        json_equal);
    case VK::kObject:
      return std::equal(a.members().begin(), a.members().end(), b.members().begin(),
                        b.members().end(), [](const Value::Member& x, const Value::Member& y) {
                          return x.first == y.first && json_equal(x.second, y.second);
                        });
    default:
      return a == b;
  }
}

// Declared ahead because of the cycle: select() calls filter_keeps(), which calls operand_value(),
// which calls select() for the operand's path.
std::vector<const Value*> select(const Value& root, const Path& path, const Value& document);

// The value an operand stands for; nullptr when its path selects nothing.
const Value* operand_value(const FilterOperand& o, const Value& current, const Value& document) {
  if (!o.is_path) return &o.literal;
  const auto found = select(o.from_root ? document : current, o.path, document);
  // The parser allows only member and index steps in a compared path, so the first item stands for
  // it. An existence test needs only to know whether anything was found. The pointer refers into
  // the value tree, not into `found`, so it stays valid after the return.
  return found.empty() ? nullptr : found.front();
}

// A missing item equals only another missing item, and orders with nothing.
bool compare(const Value* a, const Value* b, CompareOp op) {
  const auto equal = [](const Value* x, const Value* y) {
    return x && y ? json_equal(*x, *y) : x == y;
  };
  // False for pairs with no order, such as a string and a number. For this reason `>=` is built
  // from less(b, a) or equality and not as the negation of `<`: `"a" >= 1` is false, as is `"a" <
  // 1`. When both sides are missing, `<=` and `>=` hold through equality.
  const auto less = [](const Value* x, const Value* y) {
    if (!x || !y) return false;
    if (is_number(*x) && is_number(*y)) return compare_numbers(*x, *y) == -1;
    return x->kind() == VK::kString && y->kind() == VK::kString && x->as_string() < y->as_string();
  };
  switch (op) {
    case CompareOp::kEq:
      return equal(a, b);
    case CompareOp::kNe:
      return !equal(a, b);
    case CompareOp::kLt:
      return less(a, b);
    case CompareOp::kLe:
      return less(a, b) || equal(a, b);
    case CompareOp::kGt:
      return less(b, a);
    case CompareOp::kGe:
      return less(b, a) || equal(a, b);
  }
  return false;
}

bool filter_keeps(const FilterExpr& f, const Value& current, const Value& document) {
  switch (f.kind) {
    case FilterExpr::Kind::kOr:
      return std::any_of(f.parts.begin(), f.parts.end(),
                         [&](const FilterExpr& p) { return filter_keeps(p, current, document); });
    case FilterExpr::Kind::kAnd:
      return std::all_of(f.parts.begin(), f.parts.end(),
                         [&](const FilterExpr& p) { return filter_keeps(p, current, document); });
    case FilterExpr::Kind::kNot:
      return !filter_keeps(f.parts[0], current, document);
    // Tests presence, not truth: `[?@.a]` keeps an item whose `a` is null or false.
    case FilterExpr::Kind::kExists:
      return operand_value(f.left, current, document) != nullptr;
    case FilterExpr::Kind::kCompare:
      return compare(operand_value(f.left, current, document),
                     operand_value(f.right, current, document), f.op);
  }
  return false;
}

// Adds the matches among the direct members first, then searches every child, matched ones
// included. For `..a` on {"a":{"a":1},"b":{"a":2}} the result is {"a":1}, 1, 2. The starting value
// itself is never added.
void descendants_named(const Value& v, const std::string& name, std::vector<const Value*>& out) {
  if (v.kind() == VK::kObject) {
    for (const auto& [k, child] : v.members()) {
      if (k == name) out.push_back(&child);
    }
    for (const auto& m : v.members()) descendants_named(m.second, name, out);
  } else if (v.kind() == VK::kArray) {
    for (const auto& child : v.items()) descendants_named(child, name, out);
  }
}

// The items `path` selects from `root`; `document` is what `$` means inside filters.
std::vector<const Value*> select(const Value& root, const Path& path, const Value& document) {
  // The pointers returned refer into `root`, which must outlive them. An empty path selects the
  // root itself. Nothing removes duplicates, so chained descendant steps can select the same item
  // more than once.
  std::vector<const Value*> current = {&root};
  for (const auto& step : path) {
    std::vector<const Value*> next;
    for (const Value* v : current) {
      switch (step.kind) {
        case PathStep::Kind::kMember:
          if (v->kind() == VK::kObject) {
            for (const auto& [k, child] : v->members()) {
              if (k == step.name) next.push_back(&child);
            }
          }
          break;
        case PathStep::Kind::kIndex:
          if (v->kind() == VK::kArray && step.index < v->items().size()) {
            next.push_back(&v->items()[step.index]);
          }
          break;
        case PathStep::Kind::kWildcard:
        case PathStep::Kind::kFilter: {
          const auto keep = [&](const Value& child) {
            // Wildcard steps carry no filter and keep every child, which lets both kinds share
            // this code.
            if (!step.filter || filter_keeps(*step.filter, child, document)) next.push_back(&child);
          };
          if (v->kind() == VK::kArray) {
            for (const auto& child : v->items()) keep(child);
          } else if (v->kind() == VK::kObject) {
            for (const auto& m : v->members()) keep(m.second);
          }
          break;
        }
        case PathStep::Kind::kDescendant:
          descendants_named(*v, step.name, next);
          break;
      }
    }
    current = std::move(next);
  }
  return current;
}

// Every item under `item` (a descendant step): members named `name`, then each member's and
// element's own.
JsonResult<void> raw_descendants(const RawItem& item, const std::string& name, int depth,
                                 std::vector<RawItem>& out) {
  // Encoded data is not trusted to be shallow, so the recursion is cut off with an error past the
  // depth limit.
  if (depth > jsonb::kMaxDepth) return std::unexpected(JsonFault::kInvalidJsonb);
  auto entries = RawEntries::of(item);
  if (!entries) return std::unexpected(entries.error());
  if (entries->is_object()) {
    // The values are gathered first and searched afterwards, so that all direct matches precede
    // deeper ones, in the same order as descendants_named().
    std::vector<RawItem> values;
    TRY(for_each_member(*entries,
                        [&](std::string_view key, const RawItem& value) -> JsonResult<void> {
                          if (key == name) out.push_back(value);
                          values.push_back(value);
                          return {};
                        }));
    for (const auto& value : values) TRY(raw_descendants(value, name, depth + 1, out));
  } else if (entries->is_array()) {
    while (true) {
      auto element = entries->next();
      if (!element) return std::unexpected(element.error());
      if (!*element) break;
      TRY(raw_descendants(**element, name, depth + 1, out));
    }
  }
  return {};
}

}  // namespace

// The items `path` selects from `root`, reading only what the path passes through.
JsonResult<std::vector<RawItem>> select_raw(const RawItem& root, const Path& path) {
  std::vector<RawItem> current = {root};
  // Filters read the items they test as values, and the whole document only when they name `$`.
  std::optional<Value> document;
  // The document is decoded at most once, on the first item tested by a filter that names `$`, and
  // then reused by later steps. Other filters receive the item itself as the document argument,
  // which they never read.
  const auto kept = [&](const PathStep& step, const RawItem& item) -> JsonResult<bool> {
    if (step.kind != PathStep::Kind::kFilter) return true;
    if (!document && step.filter_reads_document) {
      auto whole = decode_item(root);
      if (!whole) return std::unexpected(whole.error());
      document = std::move(*whole);
    }
    auto value = decode_item(item);
    if (!value) return std::unexpected(value.error());
    return filter_keeps(*step.filter, *value, step.filter_reads_document ? *document : *value);
  };
  for (const auto& step : path) {
    std::vector<RawItem> next;
    for (const RawItem& item : current) {
      if (step.kind == PathStep::Kind::kDescendant) {
        TRY(raw_descendants(item, step.name, 0, next));
        continue;
      }
      auto entries = RawEntries::of(item);
      if (!entries) return std::unexpected(entries.error());
      // A member step on an array, or an index step on an object, selects nothing and is not an
      // error. Wildcard and filter steps accept both containers.
      if (entries->is_object() && step.kind != PathStep::Kind::kIndex) {
        TRY(for_each_member(*entries,
                            [&](std::string_view key, const RawItem& value) -> JsonResult<void> {
                              if (step.kind == PathStep::Kind::kMember) {
                                if (key == step.name) next.push_back(value);
                                return {};
                              }
                              TRY_ASSIGN(bool keep, kept(step, value));
                              if (keep) next.push_back(value);
                              return {};
                            }));
      } else if (entries->is_array() && step.kind != PathStep::Kind::kMember) {
        for (uint64_t i = 0;; ++i) {
          // Elements can only be reached in sequence, so an index step reads the ones before it
          // and stops right after its own. For `[2]`, elements 0, 1 and 2 are read, and the loop
          // ends at i = 3 before reading another.
          if (step.kind == PathStep::Kind::kIndex && i > step.index) break;
          auto element = entries->next();
          if (!element) return std::unexpected(element.error());
          if (!*element) break;
          if (step.kind == PathStep::Kind::kIndex) {
            if (i == step.index) next.push_back(**element);
            continue;
          }
          TRY_ASSIGN(bool keep, kept(step, **element));
          if (keep) next.push_back(**element);
        }
      }
    }
    // The items chosen by this step become the input of the next. Once the list is empty, the
    // remaining steps read nothing and the result is empty.
    current = std::move(next);
  }
  return current;
}

}  // namespace torvo::sql::json
