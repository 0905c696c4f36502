#include "kevrilon/ms/spectrum_parser.h"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "kevrilon/ms/fragment.h"
#include "kevrilon/ms/numbers.h"
#include "kevrilon/ms/xml_scan.h"
#include "platform/runtime/parallel.h"

namespace kevrilon::ms {

namespace {

// Set or clear: the parsed number, or absent when the value is missing or not a number.
std::optional<double> number_of(const ParamView& p) {
  return p.value ? parse_f64(*p.value) : std::nullopt;
}

}  // namespace

bool SpectrumParser::apply(std::string_view section, const ParamView& p) {
  if (!p.accession || p.accession->size() != 10) return false;
  const std::string_view acc = *p.accession;
  if (section == "spectrum") {
    if (acc == "MS:1000511") {
      if (p.value) {
        if (auto v = parse_u8(*p.value)) row_.ms_level = *v;
      }
    } else if (acc == "MS:1000285") {
      row_.tic = number_of(p);
    } else if (acc == "MS:1000504") {
      row_.base_peak_mz = number_of(p);
    } else if (acc == "MS:1000505") {
      row_.base_peak_intensity = number_of(p);
    } else if (acc == "MS:1000130") {
      row_.polarity = 1;
    } else if (acc == "MS:1000129") {
      row_.polarity = -1;
    } else if (acc == "MS:1000127") {
      row_.centroided = true;
    } else if (acc == "MS:1000128") {
      row_.centroided = false;
    } else {
      return false;
    }
    return true;
  }
  if (section == "scan") {
    if (acc == "MS:1000016") {
      if (auto v = number_of(p)) row_.rt = *v * seconds_per_unit(p);
    } else if (acc == "MS:1002476") {
      row_.inv_mobility = number_of(p);
    } else {
      return false;
    }
    return true;
  }
  if (section == "scanWindow") {
    if (acc == "MS:1000501") {
      row_.scan_window_lower = number_of(p);
    } else if (acc == "MS:1000500") {
      row_.scan_window_upper = number_of(p);
    } else {
      return false;
    }
    return true;
  }
  if (section == "isolationWindow") {
    if (acc == "MS:1000827") {
      precursor_.isolation_window_target = number_of(p);
    } else if (acc == "MS:1000828") {
      precursor_.isolation_window_lower = number_of(p);
    } else if (acc == "MS:1000829") {
      precursor_.isolation_window_upper = number_of(p);
    } else {
      return false;
    }
    return true;
  }
  if (section == "selectedIon") {
    if (acc == "MS:1000744") {
      precursor_.precursor_mz = number_of(p);
    } else if (acc == "MS:1000041") {
      precursor_.precursor_charge = p.value ? parse_i8(*p.value) : std::nullopt;
    } else if (acc == "MS:1000042") {
      precursor_.precursor_intensity = number_of(p);
    } else {
      return false;
    }
    return true;
  }
  if (section == "activation") {
    if (acc == "MS:1000133") {
      row_.activation = "CID";
    } else if (acc == "MS:1000422") {
      row_.activation = "HCD";
    } else if (acc == "MS:1000598") {
      row_.activation = "ETD";
    } else if (acc == "MS:1000599") {
      row_.activation = "PQD";
    } else if (acc == "MS:1000435") {
      row_.activation = "MPD";
    } else if (acc == "MS:1000045") {
      row_.collision_energy = p.value ? parse_f32(*p.value) : std::nullopt;
    } else {
      return false;
    }
    return true;
  }
  if (section == "binaryDataArray" && array_open_) {
    if (acc == "MS:1000514") {
      array_.kind = ArrayKind::kFirst;
    } else if (acc == "MS:1000515") {
      array_.kind = ArrayKind::kIntensity;
    } else {
      return apply_encoding_param(acc, array_);
    }
    return true;
  }
  return false;
}

MzmlResult<void> SpectrumParser::on_param(const pugi::xml_node& node, std::string_view element,
                                          std::string_view section) {
  TRY_ASSIGN(ParamView p, params_.read(node));
  if (section == "isolationWindow" || section == "selectedIon" || section == "activation") {
    precursor_seen_ = true;
  }
  if (apply(section, p)) return {};
  if (section == "binaryDataArray") return {};
  keep(p, element, section);
  return {};
}

MzmlResult<void> SpectrumParser::on_enter(const pugi::xml_node& node) {
  if (node.type() == pugi::node_pcdata) return on_text(node);
  if (node.type() != pugi::node_element) return {};
  const std::string_view name = node.name();
  // A parameter written with an end tag of its own is the same parameter as its empty-element
  // form (XML tells the two apart in nothing but spelling), so it is read like one rather than
  // passed over.
  if (name == "cvParam" || name == "userParam") return on_param(node, name, parent_name(node));
  if (name == "referenceableParamGroupRef") {
    // Resolved rather than ignored: writers put a run's shared settings (the MS level, the
    // polarity, a scan's unit) into groups, and a spectrum that only refers to them would
    // otherwise be stored without them.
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
  if (name == "spectrum" && parent_name(node).empty()) {
    std::optional<uint32_t> scan_number;
    TRY(read_attributes(node, attr_, [&](std::string_view key, std::string_view value) {
      if (key == "index") {
        auto v = parse_u32(value);
        row_.scan_num = !v ? 1 : *v == UINT32_MAX ? UINT32_MAX : *v + 1;
      } else if (key == "id") {
        row_.native_id = std::string(value);
      } else if (key == "defaultArrayLength") {
        set_default_length(value);
      } else if (key == "msLevel") {
        // Drafts before 1.0 carry the level and the scan number as attributes; an ms level
        // parameter, read later, still decides.
        if (auto v = parse_u8(value)) row_.ms_level = *v;
      } else if (key == "scanNumber") {
        scan_number = parse_u32(value);
      }
    }));
    if (scan_number) row_.scan_num = *scan_number;
  }
  return {};
}

MzmlResult<void> SpectrumParser::on_leave(const pugi::xml_node& node) {
  if (std::string_view(node.name()) != "binaryDataArray") return {};
  if (defer_ && array_open_) {
    array_open_ = false;
    // The next array's open resets the state moved from.
    if (array_.codec || array_.kind != ArrayKind::kNone) pending_.push_back(std::move(array_));
    return {};
  }
  // The last array of a kind wins: its values replace the row's.
  TRY_ASSIGN(auto decoded, close_open_array(row_.mz, row_.intensity));
  if (!decoded) return {};
  (decoded->kind == ArrayKind::kFirst ? row_.mz_precision : row_.intensity_precision) =
      decoded->precision;
  return {};
}

MzmlResult<void> SpectrumParser::decode_pending() {
  const size_t n = pending_.size();
  if (scratches_.size() < n) scratches_.resize(n);
  // Each array into its own values; the row takes them in document order afterwards.
  struct Values {
    std::optional<DecodedArray> kept;
    std::vector<double> mz;
    std::vector<float> intensity;
  };
  std::vector<MzmlResult<Values>> done(n);
  const auto decode = [&](size_t i) -> MzmlResult<Values> {
    Values v;
    TRY_ASSIGN(v.kept, close_array_into(pending_[i], scratches_[i], v.mz, v.intensity, pool_));
    return v;
  };
  if (n >= 2) {
    const auto ran = runtime::parallel_for(
        *pool_, n,
        [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) done[i] = decode(i);
        },
        1);
    if (!ran) {
      // Decoding throws nothing of its own but running out of memory.
      if (ran.error().is_panic() && ran.error().message() == std::bad_alloc().what()) {
        throw std::bad_alloc();
      }
      throw std::runtime_error(ran.error().to_string());
    }
  } else if (n == 1) {
    done[0] = decode(0);
  }
  pending_.clear();
  for (auto& d : done) {
    if (!d) return std::unexpected(std::move(d.error()));
    if (!d->kept) continue;
    if (d->kept->kind == ArrayKind::kFirst) {
      row_.mz = std::move(d->mz);
      row_.mz_precision = d->kept->precision;
    } else {
      row_.intensity = std::move(d->intensity);
      row_.intensity_precision = d->kept->precision;
    }
  }
  return {};
}

MzmlResult<SpectrumRow> SpectrumParser::parse_in_place(char* data, size_t size,
                                                       std::string_view run_id,
                                                       const ParamGroups* groups) {
  groups_ = groups;
  row_ = SpectrumRow{};
  row_.run_id = std::string(run_id);
  precursor_ = PrecursorInfo{};
  precursor_seen_ = false;
  begin_fragment();
  defer_ = pool_ != nullptr && size >= kParallelFragmentBytes;
  pending_.clear();
  TRY(parse_without_long_texts(data, size, "spectrum"));
  auto walked = walk_fragment(
      doc_, [this](const pugi::xml_node& n) { return on_enter(n); },
      [this](const pugi::xml_node& n) { return on_leave(n); });
  // The arrays closed before a failure of the walk come before it in the document, and so do
  // their failures. Their texts lie in `data`, which outlives this.
  if (defer_) TRY(decode_pending());
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (precursor_seen_) row_.precursor = precursor_;
  row_.cv_params = kept_json();
  return std::move(row_);
}

MzmlResult<SpectrumRow> parse_spectrum(std::string_view fragment, std::string_view run_id,
                                       const ParamGroups* groups) {
  std::string copy(fragment);
  SpectrumParser parser;
  return parser.parse_in_place(copy.data(), copy.size(), run_id, groups);
}

}  // namespace kevrilon::ms
