#include "torvo/dataset/scan/projection.h"

#include "torvo/core/field_path.h"

namespace torvo::scan {

std::vector<std::pair<std::string, std::string>> projection_of_names(
    const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(names.size());
  for (const auto& name : names) pairs.emplace_back(name, normalize_field_path(name));
  return pairs;
}

std::vector<uint64_t> collect_fragment_ids(const std::vector<table::Fragment>& fragments) {
  std::vector<uint64_t> ids;
  ids.reserve(fragments.size());
  for (const auto& f : fragments) ids.push_back(f.id);
  return ids;
}

}  // namespace torvo::scan
