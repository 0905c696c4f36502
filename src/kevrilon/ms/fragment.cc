#include "kevrilon/ms/fragment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "kevrilon/ms/numbers.h"
#include "kevrilon/ms/xml_scan.h"

namespace kevrilon::ms {

namespace {

// Raw text as the parser gives it: no entity decoding (done by us, with errors), no line-end or
// attribute white-space conversion, comments, CDATA, declarations and PIs skipped.
constexpr unsigned kParseFlags = pugi::parse_minimal;

std::string_view clip(std::string_view s) { return s.size() <= 64 ? s : s.substr(0, 64); }

// A <binary> text this long is left out of the copy the XML parser reads, in a fragment this
// large: shorter ones cost the parser less than finding them does.
constexpr size_t kLongBinaryText = size_t{16} << 10;
constexpr size_t kFragmentWithLongTexts = size_t{64} << 10;
constexpr std::string_view kBinaryOpen = "<binary>";
constexpr std::string_view kBinaryClose = "</binary>";

}  // namespace

MzmlResult<void> parse_fragment(pugi::xml_document& doc, char* data, size_t size,
                                std::string_view what) {
  pugi::xml_parse_result r = doc.load_buffer_inplace(data, size, kParseFlags, pugi::encoding_utf8);
  if (r) return {};
  // The fragment is cut at the first end marker of its kind, so a start tag left open at the
  // end means the fragment's own end tag is missing and it swallowed what followed.
  if (r.status == pugi::status_end_element_mismatch && static_cast<size_t>(r.offset) + 1 >= size) {
    return fail(MzmlError::malformed(fmt::format(
        "<{}> without its </{}>: elements still open at the end of the fragment", what, what)));
  }
  // The parser's description alone says what is wrong but not where: in a file of gigabytes the
  // offset within the named fragment is what lets a caller find the fault.
  return fail(MzmlError::xml(fmt::format("{} at offset {} of the {}", r.description(),
                                         static_cast<long long>(r.offset), what)));
}

MzmlResult<std::shared_ptr<const ParamGroups>> ParamGroups::parse(std::string_view text,
                                                                  const SkippedMarkup& skipped) {
  auto groups = std::make_shared<ParamGroups>();
  const auto start = skipped.find_start_tag(text, 0, "referenceableParamGroupList");
  if (!start) return std::shared_ptr<const ParamGroups>(std::move(groups));
  constexpr std::string_view kEnd = "</referenceableParamGroupList>";
  const auto end = skipped.find(text, kEnd, *start);
  // An empty list may close its own start tag.
  if (!end) return std::shared_ptr<const ParamGroups>(std::move(groups));
  groups->text_.assign(text.substr(*start, *end + kEnd.size() - *start));
  if (auto err = utf8_error(groups->text_)) return fail(MzmlError::malformed(*err));
  TRY(parse_fragment(groups->doc_, groups->text_.data(), groups->text_.size(),
                     "referenceableParamGroupList"));
  std::string id;
  for (pugi::xml_node group : groups->doc_.first_child().children("referenceableParamGroup")) {
    pugi::xml_attribute a = group.attribute("id");
    if (!a) continue;
    TRY(unescape_attribute(a, id));
    std::vector<pugi::xml_node>& params = groups->groups_[id];
    // A repeated id adds to the group rather than hiding the first one's parameters.
    for (pugi::xml_node p : group.children()) {
      if (p.type() != pugi::node_element) continue;
      const std::string_view name = p.name();
      if (name == "cvParam" || name == "userParam") params.push_back(p);
    }
  }
  return std::shared_ptr<const ParamGroups>(std::move(groups));
}

const std::vector<pugi::xml_node>* ParamGroups::find(std::string_view id) const {
  auto it = groups_.find(std::string(id));
  return it == groups_.end() ? nullptr : &it->second;
}

MzmlResult<void> check_unique_attributes(const pugi::xml_node& node) {
  pugi::xml_attribute first = node.first_attribute();
  if (!first || !first.next_attribute()) return {};
  // Elements carry a handful of attributes: compare pairwise without allocating, and sort only
  // when a tag carries many.
  size_t count = 0;
  for (pugi::xml_attribute a = first; a && count <= 16; a = a.next_attribute()) ++count;
  std::optional<std::string_view> dup;
  if (count <= 16) {
    for (pugi::xml_attribute a = first; a && !dup; a = a.next_attribute()) {
      for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
        if (std::strcmp(a.name(), b.name()) == 0) {
          dup = a.name();
          break;
        }
      }
    }
  } else {
    std::vector<std::string_view> names;
    for (pugi::xml_attribute a = first; a; a = a.next_attribute()) names.emplace_back(a.name());
    std::sort(names.begin(), names.end());
    auto it = std::adjacent_find(names.begin(), names.end());
    if (it != names.end()) dup = *it;
  }
  if (dup) {
    return fail(MzmlError::xml(
        fmt::format("duplicated attribute {} in <{}>", clip(*dup), clip(node.name()))));
  }
  return {};
}

MzmlResult<void> collect_binary_text(const pugi::xml_node& text, BinaryArrayState& array,
                                     std::string& scratch) {
  const std::string_view raw = text.value();
  if (raw.find('&') == std::string_view::npos) {
    // The fragment's buffer, parsed in place, lasts through the walk that closes the array.
    collect_text(array, raw, true);
    return {};
  }
  scratch.clear();
  if (auto err = unescape_xml(raw, scratch)) {
    return fail(MzmlError::xml(fmt::format("text of <binary>: {}", *err)));
  }
  collect_text(array, scratch);
  return {};
}

MzmlResult<void> unescape_attribute(const pugi::xml_attribute& attr, std::string& out) {
  out.clear();
  if (auto err = unescape_xml(attr.value(), out)) return fail(MzmlError::xml(std::move(*err)));
  return {};
}

void FragmentParserBase::begin_fragment() {
  array_open_ = false;
  kept_ = 0;
  kept_json_.clear();
  default_length_.reset();
  kept_json_.push_back('[');
}

MzmlResult<void> FragmentParserBase::on_text(const pugi::xml_node& node) {
  if (!array_open_ || parent_name(node) != "binary") return {};
  return collect_binary_text(node, array_, text_);
}

MzmlResult<void> FragmentParserBase::open_array(const pugi::xml_node& node) {
  reset_array(array_);
  // Its text, when held, lies in the fragment's buffer, which the parse already writes to.
  array_.held_is_writable = true;
  array_open_ = true;
  array_.declared_length = default_length_;
  // Only a plain number counts; anything else leaves the fragment's default in place.
  if (pugi::xml_attribute a = node.attribute("arrayLength")) {
    if (auto n = parse_u64(a.value())) array_.declared_length = n;
  }
  return {};
}

void FragmentParserBase::set_default_length(std::string_view value) {
  default_length_ = parse_u64(value);
}

MzmlResult<std::optional<DecodedArray>> FragmentParserBase::close_open_array(
    std::vector<double>& mz, std::vector<float>& intensity) {
  if (!array_open_) return std::optional<DecodedArray>();
  array_open_ = false;
  return close_array_into(array_, scratch_, mz, intensity);
}

MzmlResult<void> FragmentParserBase::parse_without_long_texts(char* data, size_t size,
                                                              std::string_view what) {
  left_out_.clear();
  next_left_out_ = 0;
  const std::string_view bytes(data, size);
  size_t copied = 0;  // bytes before this are in the copy, or left out of it
  if (size >= kFragmentWithLongTexts) {
    copy_.clear();
    size_t from = 0;
    while (const auto open = find_bytes(bytes, kBinaryOpen, from)) {
      const size_t begin = *open + kBinaryOpen.size();
      const void* lt = std::memchr(data + begin, '<', size - begin);
      if (lt == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(lt) - data);
      from = end;
      // The text the parser would give as it stands: without references (unescaped by us, with
      // their errors) and NULs (the parser's end of input), and not blank (no text node).
      const std::string_view text = bytes.substr(begin, end - begin);
      if (text.size() < kLongBinaryText || !bytes.substr(end).starts_with(kBinaryClose) ||
          text.find('&') != std::string_view::npos || text.find('\0') != std::string_view::npos ||
          trim_unicode_ws(text).empty()) {
        continue;
      }
      copy_.append(bytes.substr(copied, begin - copied));
      left_out_.push_back(LeftOut{copy_.size(), text});
      copied = end;
    }
  }
  if (left_out_.empty()) return parse_fragment(doc_, data, size, what);
  copy_.append(bytes.substr(copied));
  if (parse_fragment(doc_, copy_.data(), copy_.size(), what) && left_out_at_elements()) return {};
  left_out_.clear();
  return parse_fragment(doc_, data, size, what);
}

bool FragmentParserBase::left_out_at_elements() {
  // Elements come in document order, as the texts do; the parser names an element in place.
  size_t found = 0;
  const auto enter = [&](const pugi::xml_node& node) -> MzmlResult<void> {
    if (found < left_out_.size() && node.type() == pugi::node_element &&
        node.name() == copy_.data() + left_out_[found].at - kBinaryOpen.size() + 1) {
      ++found;
    }
    return {};
  };
  (void)walk_fragment(doc_, enter, [](const pugi::xml_node&) -> MzmlResult<void> { return {}; });
  return found == left_out_.size();
}

void FragmentParserBase::on_binary(const pugi::xml_node& node) {
  if (next_left_out_ == left_out_.size()) return;
  const LeftOut& text = left_out_[next_left_out_];
  if (node.name() != copy_.data() + text.at - kBinaryOpen.size() + 1) return;
  ++next_left_out_;
  // As on_text takes a text node without references: pointed to where the fragment holds it.
  if (array_open_) collect_text(array_, text.text, true);
}

MzmlResult<std::span<const pugi::xml_node>> FragmentParserBase::referenced_params(
    const pugi::xml_node& ref) {
  pugi::xml_attribute a = ref.attribute("ref");
  if (!a) return std::span<const pugi::xml_node>();
  TRY(unescape_attribute(a, attr_));
  const std::vector<pugi::xml_node>* params = groups_ ? groups_->find(attr_) : nullptr;
  if (params == nullptr) {
    // Without its group the element would be read without, say, its arrays' number type: the
    // arrays would come out as garbage.
    return fail(MzmlError::malformed(fmt::format(
        "referenceableParamGroupRef names no referenceableParamGroup of the document: \"{}\"",
        clip(attr_))));
  }
  return std::span<const pugi::xml_node>(*params);
}

void FragmentParserBase::keep(const ParamView& p, std::string_view element,
                              std::string_view section) {
  if (kept_ > 0) kept_json_.push_back(',');
  append_param_json(kept_json_, p, element == "userParam" ? "user" : "cv", section);
  ++kept_;
}

std::optional<std::string> FragmentParserBase::kept_json() {
  if (kept_ == 0) return std::nullopt;
  kept_json_.push_back(']');
  return kept_json_;
}

}  // namespace kevrilon::ms
