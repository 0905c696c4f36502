// Helpers of the mzML tests: encoders for array payloads and a small mzML document builder.
#pragma once

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kevrilon::ms::testing {

// Whole groups of three bytes are encoded first, then the one or two left over are padded with
// '='. Empty input gives an empty string. The single byte 0x4D gives w = 0x4D0000, whose top two
// groups are 19 and 16, so the result is "TQ==".
inline std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Plain char may be signed; without the unsigned view, a byte from 0x80 up would sign-extend and
  // set the upper bits of w.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t w = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(w >> (6 * k)) & 63]);
  }
  if (bytes.size() - i == 1) {
    const uint32_t w = p[i] << 16;
    out += {kAlphabet[(w >> 18) & 63], kAlphabet[(w >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const uint32_t w = (p[i] << 16) | (p[i + 1] << 8);
    out += {kAlphabet[(w >> 18) & 63], kAlphabet[(w >> 12) & 63], kAlphabet[(w >> 6) & 63], '='};
  }
  return out;
}

inline std::string zlib(const std::string& bytes) {
  // n goes in as the capacity of the buffer, the worst case for this input, and comes back as the
  // length written, which the resize below then cuts to.
  uLongf n = compressBound(bytes.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
           bytes.size());
  out.resize(n);
  return out;
}

// Copies the values in the byte order of the host, so the payload is little-endian only where the
// tests run on a little-endian machine.
template <class T>
std::string pack(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// One <binaryDataArray> with the given parameters and base64 text.
inline std::string array_xml(const std::string& params, const std::string& text) {
  // The encodedLength attribute counts base64 characters, not the bytes they decode to.
  return fmt::format(
      "<binaryDataArray encodedLength=\"{}\">{}<binary>{}</binary></binaryDataArray>", text.size(),
      params, text);
}

// `extra` lands verbatim behind the value attribute, so it must bring its own leading space.
// Nothing is escaped here.
inline std::string cv(const std::string& accession, const std::string& value = "",
                      const std::string& extra = "") {
  return fmt::format("<cvParam cvRef=\"MS\" accession=\"{}\" name=\"x\" value=\"{}\"{}/>",
                     accession, value, extra);
}

// A spectrum with 64-bit m/z and 32-bit intensity arrays, uncompressed.
inline std::string spectrum_xml(int index, const std::vector<double>& mz,
                                const std::vector<float>& intensity,
                                const std::string& params = "") {
  // The id runs one ahead of the index: index 0 becomes "scan=1". The array length is taken from
  // `mz` alone, so an `intensity` of another size yields a spectrum whose arrays disagree. The
  // width accessions must stay in step with the element types given to pack().
  return fmt::format(
      "<spectrum index=\"{}\" id=\"scan={}\" defaultArrayLength=\"{}\">{}"
      "<binaryDataArrayList count=\"2\">{}{}</binaryDataArrayList></spectrum>",
      index, index + 1, mz.size(), params,
      array_xml(cv("MS:1000514") + cv("MS:1000523") + cv("MS:1000576"), base64(pack(mz))),
      array_xml(cv("MS:1000515") + cv("MS:1000521") + cv("MS:1000576"), base64(pack(intensity))));
}

// A whole document around spectra and, when `chromatograms` is not empty, a chromatogram list.
inline std::string document(const std::string& spectra, const std::string& chromatograms = "",
                            bool indexed = false) {
  // The count of the spectrum list is a fixed 9, whatever `spectra` holds.
  std::string body = fmt::format(
      "<mzML xmlns=\"http://psi.hupo.org/ms/mzml\" version=\"1.1.0\">\n"
      "<instrumentConfigurationList count=\"1\"><instrumentConfiguration id=\"ic\">"
      "<cvParam cvRef=\"MS\" accession=\"MS:1000031\" name=\"instrument model\" value=\"Q\"/>"
      "</instrumentConfiguration></instrumentConfigurationList>\n"
      "<run id=\"r1\" startTimeStamp=\"2024-03-05T14:07:09Z\">\n"
      "<spectrumList count=\"9\" defaultDataProcessingRef=\"dp\">{}</spectrumList>\n{}"
      "</run>\n</mzML>",
      spectra,
      chromatograms.empty()
          ? std::string()
          : fmt::format("<chromatogramList count=\"1\">{}</chromatogramList>\n", chromatograms));
  // The body carries no XML declaration, so that either root can follow it. In the indexed form
  // the index has no entries and its offset is a constant, so spectra cannot be located through
  // it.
  if (!indexed) return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + body;
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<indexedmzML xmlns=\"x\">\n" + body +
         "\n<indexList count=\"1\"><index name=\"spectrum\"></index></indexList>\n"
         "<indexListOffset>1</indexListOffset>\n</indexedmzML>\n";
}

}  // namespace kevrilon::ms::testing
