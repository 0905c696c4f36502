// The spectrum parser: one <spectrum> fragment into one SpectrumRow, with the recognised PSI-MS
// parameters in their fields, the m/z and intensity arrays decoded, and every other parameter
// kept as `cv_params` JSON.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kevrilon/records/rows.h"
#include "kevrilon/ms/binary_array.h"
#include "kevrilon/ms/cv_param.h"
#include "kevrilon/ms/fragment.h"
#include "kevrilon/ms/mzml_error.h"
#include "platform/runtime/thread_pool.h"

namespace kevrilon::ms {

// Reusable parser state: the XML document and the decode buffers live from one fragment to the
// next, so a long run of spectra allocates little. Not thread-safe; one per reader.
class SpectrumParser : private FragmentParserBase {
 public:
  // Parses the fragment held in `data`, valid UTF-8, in place: its bytes are overwritten.
  // `groups` are the document's parameter groups, which the fragment's references name.
  MzmlResult<SpectrumRow> parse_in_place(char* data, size_t size, std::string_view run_id,
                                         const ParamGroups* groups = nullptr);
  // Room for a fragment that the caller fills and then parses in place, kept from one fragment
  // to the next.
  std::string& buffer() { return buffer_; }
  // The arrays of a fragment of at least kParallelFragmentBytes are decoded together once its
  // walk ends, on `pool` and the calling thread, rather than one by one at their end tags. The
  // same row and the same first failure: an array's before anything that follows it.
  void decode_large_arrays_on(runtime::ThreadPool* pool) { pool_ = pool; }
  static constexpr size_t kParallelFragmentBytes = size_t{256} << 10;

 private:
  MzmlResult<void> on_enter(const pugi::xml_node& node);
  MzmlResult<void> on_leave(const pugi::xml_node& node);
  // A parameter element read as if it stood in `section`.
  MzmlResult<void> on_param(const pugi::xml_node& node, std::string_view element,
                            std::string_view section);
  bool apply(std::string_view section, const ParamView& p);
  // Decodes the arrays closed since the fragment began, in document order of their failures.
  MzmlResult<void> decode_pending();

  SpectrumRow row_;
  PrecursorInfo precursor_;
  bool precursor_seen_ = false;
  std::string buffer_;
  runtime::ThreadPool* pool_ = nullptr;
  bool defer_ = false;                    // this fragment's arrays wait for the walk's end
  std::vector<BinaryArrayState> pending_;  // closed arrays of a kept kind (or a refused codec)
  std::vector<DecodeScratch> scratches_;   // one per pending array, kept between fragments
};

// One fragment, from "<spectrum " through "</spectrum>", as valid UTF-8 text.
MzmlResult<SpectrumRow> parse_spectrum(std::string_view fragment, std::string_view run_id,
                                       const ParamGroups* groups = nullptr);

}  // namespace kevrilon::ms
