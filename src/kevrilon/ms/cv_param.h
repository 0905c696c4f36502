// CvParam: one controlled-vocabulary or user parameter kept in a row's `cv_params` JSON.
#pragma once

#include <array>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kevrilon/ms/mzml_error.h"

namespace kevrilon::ms {

struct CvParam {
  std::string section;  // innermost open element around the parameter, empty at the top
  std::string kind;     // "cv" or "user"
  std::optional<std::string> accession;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> unit_accession;
  std::optional<std::string> unit_name;
  std::optional<std::string> unit_cv_ref;
  std::optional<std::string> cv_ref;

  bool operator==(const CvParam&) const = default;
};

// The attributes of one parameter element as views, unescaped; valid until the next read with
// the same reader. Most parameters are used and dropped, so nothing is copied until one is kept.
struct ParamView {
  std::optional<std::string_view> accession;
  std::optional<std::string_view> name;
  std::optional<std::string_view> value;
  std::optional<std::string_view> unit_accession;
  std::optional<std::string_view> unit_name;
  std::optional<std::string_view> unit_cv_ref;
  std::optional<std::string_view> cv_ref;

  CvParam to_param(std::string_view kind, std::string_view section) const;
};

// Seconds per unit of a time parameter: 60 for minutes (UO:0000031, MS:1000038, or a unit
// named minute without an accession), 0.001 for milliseconds, 3600 for hours, else 1.
double seconds_per_unit(const ParamView& p);

class ParamReader {
 public:
  // Fails for a duplicated attribute or a value that cannot be unescaped.
  MzmlResult<ParamView> read(const pugi::xml_node& node);

 private:
  std::array<std::string, 8> unescaped_;  // one per kept attribute, one for the rest
};

// A parameter from the attributes of a cvParam or userParam element (`element_name`), with an
// empty section.
MzmlResult<CvParam> read_param(const pugi::xml_node& node, std::string_view element_name);

// The compact JSON array of a non-empty parameter list, nine keys per object in a fixed order.
MzmlResult<std::string> cv_params_json(const std::vector<CvParam>& params);

// Appends one parameter as the JSON object of `cv_params_json` (no separator).
void append_param_json(std::string& out, const ParamView& p, std::string_view kind,
                       std::string_view section);

// Appends `s` as a JSON string: '"' and '\' escaped, \b \f \n \r \t, other controls as \u00xx,
// everything else (solidus and non-ASCII included) as itself.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kevrilon::ms
