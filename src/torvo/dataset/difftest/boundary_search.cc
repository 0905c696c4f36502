// The child's searches: a nearest-neighbour search of each vector column and a full-text search,
// under the case's k, probes, ef and refine factor.
#include "torvo/dataset/difftest/boundary.h"
#include "torvo/dataset/scan/scanner.h"

namespace boundary {

void search_reads(const std::shared_ptr<const Dataset>& ds, const Settings& settings) {
  for (int v = 0; v < 4; ++v) {
    const std::string column = "v" + std::to_string(v);
    if (!has_column(*ds, column)) continue;
    auto req = scan_request(settings);
    req.columns = {"id"};
    std::vector<float> key(kDim, 0.25f);
    auto set = torvo::scan::set_vector_query(req, *ds, column, arrow::Float32Array::from_values(key),
                                             settings.u64("k").value_or(5));
    if (set && req.nearest) {
      req.nearest->minimum_nprobes = settings.u64("nprobes").value_or(2);
      if (auto e = settings.u64("ef")) req.nearest->ef = *e;
      if (auto r = settings.u64("refine_factor")) req.nearest->refine_factor = static_cast<uint32_t>(*r);
    }
    report<arrow::RecordBatch>("search " + column,
                               set ? torvo::scan::scan_all(ds, req)
                                   : torvo::Result<arrow::RecordBatch>(torvo::fail(set.error())),
                               digest);
  }
  if (has_column(*ds, "body")) {
    auto req = scan_request(settings);
    req.columns = {"id"};
    auto set = torvo::scan::set_full_text_query(
        req, *ds,
        torvo::index::FullTextSearchQuery{torvo::index::MatchQuery::from_text("w3", "body"), std::nullopt, std::nullopt});
    if (set && settings.u64("k")) req.limit = *settings.u64("k");
    report<arrow::RecordBatch>("full text", set ? torvo::scan::scan_all(ds, req)
                                                : torvo::Result<arrow::RecordBatch>(
                                                      torvo::fail(set.error())),
                               digest);
  }
}

}  // namespace boundary
