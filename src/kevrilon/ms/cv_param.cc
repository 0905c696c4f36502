#include "kevrilon/ms/cv_param.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// Every time unit that files write is converted, not minutes alone: a millisecond or hour value
// stored as seconds would put its spectra at a wrong retention time for every window query.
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
    TRY(unescape_attribute(a, buf));
    if (field != nullptr) *field = std::string_view(buf);
  }
  return v;
}

MzmlResult<CvParam> read_param(const pugi::xml_node& node, std::string_view element_name) {
  ParamReader reader;
  TRY_ASSIGN(ParamView v, reader.read(node));
  return v.to_param(element_name == "userParam" ? "user" : "cv", "");
}

namespace {

// What each byte of a JSON string becomes: 0 for itself, else the letter of its two-byte escape,
// or 'u' for the six bytes of \u00xx.
constexpr std::array<char, 256> kJsonEscape = [] {
  std::array<char, 256> escape{};
  for (int c = 0; c < 0x20; ++c) escape[c] = 'u';
  escape['"'] = '"';
  escape['\\'] = '\\';
  escape['\b'] = 'b';
  escape['\f'] = 'f';
  escape['\n'] = 'n';
  escape['\r'] = 'r';
  escape['\t'] = 't';
  return escape;
}();

// The bytes an escaped byte adds to the string's length.
size_t escape_extra(char c) {
  const char e = kJsonEscape[static_cast<unsigned char>(c)];
  return e == 0 ? 0 : e == 'u' ? 5 : 1;
}

// Writes the escape of `c` (a byte kJsonEscape does not leave as itself) at `p`; past it returned.
char* write_escape(char* p, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e = kJsonEscape[static_cast<unsigned char>(c)];
  *p++ = '\\';
  *p++ = e;
  if (e == 'u') {
    const auto u = static_cast<unsigned char>(c);
    *p++ = '0';
    *p++ = '0';
    *p++ = kHex[u >> 4];
    *p++ = kHex[u & 0xF];
  }
  return p;
}

#if defined(__x86_64__)
// Bit k set where s[k] of the 16 bytes at `s` needs an escape: a control, '"' or '\'.
uint32_t escapes_in_16(const char* s) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

}  // namespace

// Sized first, then written in place, 16 bytes at a time between escapes: a run skeleton is
// kilobytes of markup whose quotes and line breaks all need escaping, and appending it piece by
// piece went through the string's growth checks at each of them.
void append_json_string(std::string& out, std::string_view s) {
  const char* in = s.data();
  const size_t n = s.size();
  size_t bytes = n + 2;
  size_t i = 0;
#if defined(__x86_64__)
  for (; i + 16 <= n; i += 16) {
    for (uint32_t found = escapes_in_16(in + i); found != 0; found &= found - 1) {
      bytes += escape_extra(in[i + static_cast<size_t>(__builtin_ctz(found))]);
    }
  }
#endif
  for (; i < n; ++i) bytes += escape_extra(in[i]);
  const size_t start = out.size();
  // The size the operation is handed may exceed the one asked for (the string's grown capacity,
  // with this standard library): the length set is the one asked for.
  out.resize_and_overwrite(start + bytes, [&](char* data, size_t /*capacity*/) {
    char* p = data + start;
    *p++ = '"';
    size_t j = 0;
#if defined(__x86_64__)
    // The 16 bytes from j are stored as they are before any escape among them is written over
    // them: they make at least 16 bytes of the string, so the store stays inside it.
    while (j + 16 <= n) {
      const uint32_t found = escapes_in_16(in + j);
      std::memcpy(p, in + j, 16);
      if (found == 0) {
        p += 16;
        j += 16;
        continue;
      }
      const auto k = static_cast<size_t>(__builtin_ctz(found));
      p = write_escape(p + k, in[j + k]);
      j += k + 1;
    }
#endif
    for (; j < n; ++j) {
      if (kJsonEscape[static_cast<unsigned char>(in[j])] == 0) {
        *p++ = in[j];
      } else {
        p = write_escape(p, in[j]);
      }
    }
    *p = '"';
    return start + bytes;
  });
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
