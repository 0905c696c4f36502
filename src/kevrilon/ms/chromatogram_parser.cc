#include "kevrilon/ms/chromatogram_parser.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <string>

#include "kevrilon/ms/binary_array.h"
#include "kevrilon/ms/cv_param.h"
#include "kevrilon/ms/fragment.h"
#include "kevrilon/ms/xml_scan.h"

namespace kevrilon::ms {

namespace {

std::optional<std::string_view> chrom_type_of(std::string_view acc) {
  if (acc == "MS:1000235") return "TIC";
  if (acc == "MS:1000627") return "SIC";
  if (acc == "MS:1000628") return "BPC";
  if (acc == "MS:1001473") return "SRM";
  return std::nullopt;
}

class ChromatogramParser : private FragmentParserBase {
 public:
  MzmlResult<ChromatogramRow> parse(char* data, size_t size, std::string_view run_id,
                                    const ParamGroups* groups) {
    groups_ = groups;
    row_ = ChromatogramRow{};
    row_.run_id = std::string(run_id);
    begin_fragment();
    TRY(parse_without_long_texts(data, size, "chromatogram"));
    TRY(walk_fragment(
        doc_, [this](const pugi::xml_node& n) { return on_enter(n); },
        [this](const pugi::xml_node& n) { return on_leave(n); }));
    row_.cv_params = kept_json();
    return std::move(row_);
  }

 private:
  MzmlResult<void> on_param(const pugi::xml_node& node, std::string_view element,
                            std::string_view section) {
    TRY_ASSIGN(ParamView p, params_.read(node));
    const bool in_array = section == "binaryDataArray" && array_open_;
    if (p.accession && p.accession->size() == 10) {
      if (auto type = chrom_type_of(*p.accession)) {
        row_.chrom_type = std::string(*type);
        if (!in_array) return {};
      }
    }
    if (in_array && p.accession) {
      const std::string_view acc = *p.accession;
      if (acc == "MS:1000595") {
        // Times are stored in seconds, like the spectra's retention times.
        array_.kind = ArrayKind::kFirst;
        array_.scale = seconds_per_unit(p);
        return {};
      }
      if (acc == "MS:1000515") {
        array_.kind = ArrayKind::kIntensity;
        return {};
      }
      if (apply_encoding_param(acc, array_)) return {};
    }
    keep(p, element, section);
    return {};
  }

  MzmlResult<void> on_enter(const pugi::xml_node& node) {
    if (node.type() == pugi::node_pcdata) return on_text(node);
    if (node.type() != pugi::node_element) return {};
    const std::string_view name = node.name();
    // A parameter written with an end tag of its own is the same parameter as its empty-element
    // form (XML tells the two apart in nothing but spelling): passed over, a chromatogram would
    // lose its type, or an array its number type and come out as garbage.
    if (name == "cvParam" || name == "userParam") return on_param(node, name, parent_name(node));
    if (name == "referenceableParamGroupRef") {
      // Resolved rather than ignored, as in spectra: writers put the arrays' shared settings
      // (time unit, number type, compression) and the chromatogram type into groups, and a
      // chromatogram that only refers to them would otherwise be stored with unreadable arrays.
      // A reference to no group fails the file for the same reason (see referenced_params).
      TRY_ASSIGN(auto params, referenced_params(node));
      const std::string_view section = parent_name(node);
      for (const pugi::xml_node& p : params) TRY(on_param(p, p.name(), section));
      return {};
    }
    if (name == "binaryDataArray") return open_array(node);
    if (name == "binary") {
      on_binary(node);
      return {};
    }
    if (name == "chromatogram") {
      return read_attributes(node, attr_, [&](std::string_view key, std::string_view value) {
        if (key == "id") row_.chrom_id = std::string(value);
        if (key == "defaultArrayLength") set_default_length(value);
      });
    }
    return {};
  }

  MzmlResult<void> on_leave(const pugi::xml_node& node) {
    if (std::string_view(node.name()) != "binaryDataArray") return {};
    if (!array_open_) return {};
    array_open_ = false;
    // A run's total ion current has a point per spectrum: its arrays go straight to their floats,
    // decoded where their text lies (the fragment's bytes are this parse's own).
    std::vector<float> values;
    TRY_ASSIGN(const bool kept, close_array_as_floats(array_, values, true));
    std::string().swap(array_.text);  // not kept through the next array
    if (!kept) return {};
    (array_.kind == ArrayKind::kFirst ? row_.time : row_.intensity) = std::move(values);
    return {};
  }

  ChromatogramRow row_;
};

}  // namespace

namespace {

// `writable`, when given, is the region's own bytes: each chromatogram is parsed in place there
// (the parser changes only the chromatogram's own bytes, and the search for the next starts after
// it). Otherwise each is copied out first, and the region stays intact for the caller.
MzmlResult<std::vector<ChromatogramRow>> parse_region(std::string_view region, char* writable,
                                                      std::string_view run_id,
                                                      const ParamGroups* groups,
                                                      const SkippedMarkup* skipped, size_t base) {
  static const SkippedMarkup kNone;
  const SkippedMarkup& m = skipped ? *skipped : kNone;
  if (auto err = utf8_error(region)) return fail(MzmlError::malformed(*err));
  std::vector<ChromatogramRow> rows;
  ChromatogramParser parser;
  std::string fragment;
  size_t pos = 0;
  while (auto start = m.find(region, "<chromatogram ", pos, base)) {
    auto end = m.find(region, "</chromatogram>", *start, base);
    if (!end) return fail(MzmlError::malformed("no </chromatogram>"));
    const size_t stop = *end + 15;
    char* text = writable != nullptr ? writable + *start : nullptr;
    if (writable == nullptr) {
      fragment.assign(region.substr(*start, stop - *start));
      text = fragment.data();
    }
    TRY_ASSIGN(ChromatogramRow row, parser.parse(text, stop - *start, run_id, groups));
    rows.push_back(std::move(row));
    pos = stop;
  }
  return rows;
}

}  // namespace

MzmlResult<std::vector<ChromatogramRow>> parse_chromatograms(std::string_view region,
                                                             std::string_view run_id,
                                                             const ParamGroups* groups,
                                                             const SkippedMarkup* skipped,
                                                             size_t base) {
  return parse_region(region, nullptr, run_id, groups, skipped, base);
}

MzmlResult<std::vector<ChromatogramRow>> parse_chromatograms(std::string&& region,
                                                             std::string_view run_id,
                                                             const ParamGroups* groups,
                                                             const SkippedMarkup* skipped,
                                                             size_t base) {
  std::string owned = std::move(region);
  return parse_region(owned, owned.data(), run_id, groups, skipped, base);
}

}  // namespace kevrilon::ms
