#include "kevrilon/ms/run.h"

// The digest functions that hash on the spot. OpenSSL 3 marks them deprecated in favour of its
// EVP interface, whose first use in a process loads the configuration file and the default
// provider: about a millisecond, most of the fixed cost of ingesting a small file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "kevrilon/ms/cv_param.h"
#include "kevrilon/ms/xml_scan.h"

namespace kevrilon::ms {

std::string derive_run_id(std::string_view path, uint64_t byte_count) {
  std::array<unsigned char, 8> len{};
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(byte_count >> (8 * i));
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256_CTX ctx;
  // SHA-256 over in-memory bytes cannot fail.
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, path.data(), path.size());
  SHA256_Update(&ctx, len.data(), len.size());
  SHA256_Final(digest.data(), &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    id[2 * i] = kHex[digest[i] >> 4];
    id[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return id;
}

std::string clean_prefix(std::string raw) {
  auto at = find_bytes(raw, "<indexedmzML");
  if (!at) return raw;
  const size_t close = raw.find('>', *at);
  if (close == std::string::npos) return raw;
  std::string joined = raw.substr(0, *at) + raw.substr(close + 1);
  size_t lead = 0;
  while (lead < joined.size() && (joined[lead] == '\r' || joined[lead] == '\n')) ++lead;
  joined.erase(0, lead);
  return joined;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000, secs -= 1;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // snprintf pads as the {:04} / {:02} format specs would, sign included; an ingest then needs no
  // formatting library of its own.
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    const auto at = static_cast<size_t>(length);
    if (nanos % 1'000'000 == 0) {
      length += std::snprintf(text + at, sizeof text - at, ".%03lld",
                              static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      length += std::snprintf(text + at, sizeof text - at, ".%06lld",
                              static_cast<long long>(nanos / 1'000));
    } else {
      length += std::snprintf(text + at, sizeof text - at, ".%09lld", static_cast<long long>(nanos));
    }
  }
  std::string out(text, static_cast<size_t>(length));
  out += "+00:00";
  return out;
}

RunRow begin_run_row(std::string_view path, std::string_view run_id, std::string_view prefix) {
  RunRow row;
  row.run_id = std::string(run_id);
  row.source_path = std::string(path);
  row.source_format = "mzml";
  static constexpr std::string_view kModel = "name=\"instrument model\"";
  if (auto m = find_bytes(prefix, kModel)) {
    // The value of the element that carries the parameter, not of whatever element stands
    // nearby: a generic "instrument model" term usually has no value of its own.
    const size_t open = prefix.rfind('<', *m);
    const size_t close = prefix.find('>', *m);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      row.instrument = attribute_value(prefix.substr(open, close - open), "value");
    }
  }
  if (auto r = find_bytes(prefix, "<run")) {
    const size_t t = prefix.find('>', *r);
    if (t != std::string_view::npos) {
      row.start_time = attribute_value(prefix.substr(*r, t - *r), "startTimeStamp");
    }
  }
  row.ingested_at = rfc3339_utc(std::chrono::system_clock::now());
  return row;
}

MzmlResult<std::string> skeleton_json(const MzmlSkeleton& s) {
  const auto valid = [](std::string_view text) { return !utf8_error(text).has_value(); };
  if (valid(s.prefix) && valid(s.spectrum_list_open) && valid(s.inter) &&
      (!s.chromatogram_list_open || valid(*s.chromatogram_list_open)) && valid(s.suffix)) {
    // Written directly, as the JSON library writes it (same keys, order and escapes): a run's
    // prefix is kilobytes of header, which the library escapes a character at a time.
    std::string out;
    out.reserve(s.prefix.size() + s.spectrum_list_open.size() + s.inter.size() +
                s.suffix.size() + (s.chromatogram_list_open ? s.chromatogram_list_open->size() : 0) +
                128);
    out.append("{\"prefix\":");
    append_json_string(out, s.prefix);
    out.append(",\"spectrum_list_open\":");
    append_json_string(out, s.spectrum_list_open);
    out.append(",\"inter\":");
    append_json_string(out, s.inter);
    out.append(",\"chromatogram_list_open\":");
    if (s.chromatogram_list_open) {
      append_json_string(out, *s.chromatogram_list_open);
    } else {
      out.append("null");
    }
    out.append(",\"suffix\":");
    append_json_string(out, s.suffix);
    out.append(s.indexed ? ",\"indexed\":true}" : ",\"indexed\":false}");
    return out;
  }
  // Text that is not UTF-8 fails as the library reports it.
  try {
    nlohmann::ordered_json o;
    o["prefix"] = s.prefix;
    o["spectrum_list_open"] = s.spectrum_list_open;
    o["inter"] = s.inter;
    o["chromatogram_list_open"] = s.chromatogram_list_open
                                      ? nlohmann::ordered_json(*s.chromatogram_list_open)
                                      : nlohmann::ordered_json(nullptr);
    o["suffix"] = s.suffix;
    o["indexed"] = s.indexed;
    return o.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error_to_mzml(e.what()));
  }
}

MzmlResult<RunRow> finish_run_row(RunRow row, const MzmlSkeleton& skeleton, uint32_t spectrum_count,
                                  uint32_t ms1_count, uint32_t ms2_count) {
  row.spectrum_count = spectrum_count;
  row.ms1_count = ms1_count;
  row.ms2_count = ms2_count;
  TRY_ASSIGN(row.run_metadata, skeleton_json(skeleton));
  return row;
}

}  // namespace kevrilon::ms
