#include "kevrilon/ms/cv_param.h"

#include "kevrilon/ms/fragment.h"

namespace kevrilon::ms {

namespace {

std::optional<std::string> own(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

}  // namespace

CvParam ParamView::to_param(std::string_view kind, std::string_view section) const {
  return CvParam{std::string(section), std::string(kind), own(accession),   own(name),  own(value),
                 own(unit_accession),  own(unit_name),    own(unit_cv_ref), own(cv_ref)};
}

double seconds_per_unit(const ParamView& p) {
  const std::string_view unit = p.unit_accession.value_or("");
  if (unit == "UO:0000031" || unit == "MS:1000038") return 60.0;
  if (unit == "UO:0000028") return 0.001;
  if (unit == "UO:0000032") return 3600.0;
  if (!p.unit_accession && p.unit_name == "minute") return 60.0;
  return 1.0;
}

MzmlResult<ParamView> ParamReader::read(const pugi::xml_node& node) {
  ParamView v;
  // Names seen so far, for the duplicate check; a tag with more than fits is checked apart.
  std::array<std::string_view, 12> seen;
  size_t count = 0;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (count == seen.size()) {
      TRY(check_unique_attributes(node));
    } else if (count < seen.size()) {
      for (size_t i = 0; i < count; ++i) {
        if (seen[i] == name) TRY(check_unique_attributes(node));  // reports the duplicate
      }
      seen[count] = name;
    }
    ++count;
    std::optional<std::string_view>* field = nullptr;
    size_t slot = 0;
    if (name == "accession") {
      field = &v.accession, slot = 0;
    } else if (name == "name") {
      field = &v.name, slot = 1;
    } else if (name == "value") {
      field = &v.value, slot = 2;
    } else if (name == "unitAccession") {
      field = &v.unit_accession, slot = 3;
    } else if (name == "unitName") {
      field = &v.unit_name, slot = 4;
    } else if (name == "unitCvRef") {
      field = &v.unit_cv_ref, slot = 5;
    } else if (name == "cvRef") {
      field = &v.cv_ref, slot = 6;
    }
    const std::string_view raw = a.value();
    if (raw.find('&') == std::string_view::npos) {
      if (field != nullptr) *field = raw;
      continue;
    }
    // Every value is checked, also of attributes that are not kept.
    std::string& buf = unescaped_[field != nullptr ? slot : unescaped_.size() - 1];
    TRY(unescape_attribute(node, a, buf));
    if (field != nullptr) *field = std::string_view(buf);
  }
  return v;
}

MzmlResult<CvParam> read_param(const pugi::xml_node& node, std::string_view element_name) {
  ParamReader reader;
  TRY_ASSIGN(ParamView v, reader.read(node));
  return v.to_param(element_name == "userParam" ? "user" : "cv", "");
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of characters written as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void append_param_json(std::string& out, const ParamView& p, std::string_view kind,
                       std::string_view section) {
  auto opt = [&out](const std::optional<std::string_view>& v) {
    if (v) {
      append_json_string(out, *v);
    } else {
      out.append("null");
    }
  };
  out.append("{\"section\":");
  append_json_string(out, section);
  out.append(",\"kind\":");
  append_json_string(out, kind);
  out.append(",\"accession\":");
  opt(p.accession);
  out.append(",\"name\":");
  opt(p.name);
  out.append(",\"value\":");
  opt(p.value);
  out.append(",\"unit_accession\":");
  opt(p.unit_accession);
  out.append(",\"unit_name\":");
  opt(p.unit_name);
  out.append(",\"unit_cv_ref\":");
  opt(p.unit_cv_ref);
  out.append(",\"cv_ref\":");
  opt(p.cv_ref);
  out.push_back('}');
}

MzmlResult<std::string> cv_params_json(const std::vector<CvParam>& params) {
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (size_t i = 0; i < params.size(); ++i) {
    const CvParam& p = params[i];
    if (i > 0) out.push_back(',');
    const ParamView v{view(p.accession), view(p.name),        view(p.value), view(p.unit_accession),
                      view(p.unit_name), view(p.unit_cv_ref), view(p.cv_ref)};
    append_param_json(out, v, p.kind, p.section);
  }
  out.push_back(']');
  return out;
}

}  // namespace kevrilon::ms
