#include "torvo/index/vector/storage_metadata.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>

#include "torvo/core/json_reader.h"
#include "torvo/index/vector/tensor.h"

namespace torvo::index {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The shortest digits that read back as `v`, laid out as the stored records lay them out: plain
// notation with a digit after the point while the point falls within 16 digits of the first one
// and no more than 5 places before it ("1.0", "0.5", "1000000000000000.0", "0.00001"), exponent
// notation otherwise, with no "+" and no leading zeros ("1e16", "1e-7", "2.5e-300"); `null` for a
// value that is infinite or not a number.
std::string json_double_text(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<size_t>(end - buf));  // [-]d[.ddd]e(+|-)dd
  const bool negative = sci.front() == '-';
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The point stands `point` digits after the first one: 10^(point - 1) <= |v| < 10^point.
  const int point = exponent + 1;
  const int length = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  if (length <= point && point <= 16) {
    return out + digits + std::string(static_cast<size_t>(point - length), '0') + ".0";
  }
  if (0 < point && point <= 16) {
    const auto whole = static_cast<size_t>(point);
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  if (-5 < point && point <= 0) {
    return out + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  }
  out += digits.substr(0, 1);
  if (length > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exponent);
}

// nlohmann keeps the last of repeated keys; a stored record with a repeated key is damaged. The
// text holds the record's listed keys only (see record_fields).
// The reason a text does not read goes to `error`, worded as the JSON reader words it.
std::optional<Json> parse_strict(std::string_view text, std::string* error) {
  std::vector<std::unordered_set<std::string>> keys;
  std::string dup;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second && dup.empty()) {
          dup = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  if (auto checked = json::check_json_text(text); !checked) {
    *error = checked.error().message();
    return std::nullopt;
  }
  try {
    Json doc = Json::parse(text.begin(), text.end(), cb);
    if (!dup.empty()) {
      *error = "duplicate field `" + dup + "`";
      return std::nullopt;
    }
    return doc;
  } catch (const Json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

bool read_uint(const Json& v, uint64_t max, uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return false;
  }
  return *out <= max;
}

bool read_bytes(const Json& v, std::vector<uint8_t>* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const auto& e : v) {
    uint64_t b;
    if (!read_uint(e, 255, &b)) return false;
    out->push_back(static_cast<uint8_t>(b));
  }
  return true;
}

// The fields of a record `name`: by key from an object (unknown keys skipped), or by position
// from an array in declaration order. A required field that is missing fails ("missing field
// `k`", the first in declaration order; for an array "invalid length n, expected struct ...",
// n the position of the first missing required value).
template <size_t N>
bool fields_of(const Json& doc, std::string_view name, const std::array<const char*, N>& keys,
               const std::array<bool, N>& required, std::array<const Json*, N>* out,
               std::string* error) {
  out->fill(nullptr);
  const std::string expected = "struct " + std::string(name) + " with " + std::to_string(N) +
                               (N == 1 ? " element" : " elements");
  if (doc.is_array()) {
    if (doc.size() > N) {
      *error = "invalid length " + std::to_string(doc.size()) + ", expected " + expected;
      return false;
    }
    for (size_t i = 0; i < N; ++i) {
      if (i < doc.size()) {
        (*out)[i] = &doc[i];
      } else if (required[i]) {
        *error = "invalid length " + std::to_string(i) + ", expected " + expected;
        return false;
      }
    }
    return true;
  }
  if (!doc.is_object()) {
    *error = "invalid type: " + std::string(doc.type_name()) + ", expected struct " +
             std::string(name);
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    auto it = doc.find(keys[i]);
    if (it != doc.end()) (*out)[i] = &*it;
  }
  for (size_t i = 0; i < N; ++i) {
    if (required[i] && (*out)[i] == nullptr) {
      *error = std::string("missing field `") + keys[i] + "`";
      return false;
    }
  }
  return true;
}

// The fields of record `name` in `text` (see fields_of), pointing into `*doc`; a text that does
// not read is an Arrow error with the reason.
// A key the record does not list is dropped before parsing, whatever it holds; `inner` lists the
// keys of the record under `nested` (the SQ bounds).
template <size_t N>
Result<std::array<const Json*, N>> record_fields(std::string_view text, std::string_view name,
                                                 const std::array<const char*, N>& keys,
                                                 const std::array<bool, N>& required, Json* doc,
                                                 std::string_view nested = {},
                                                 std::span<const json::ListedKey> inner = {}) {
  std::array<json::ListedKey, N> listed;
  for (size_t i = 0; i < N; ++i) {
    listed[i] = {keys[i], keys[i] == nested ? inner : std::span<const json::ListedKey>{}};
  }
  TRY_ASSIGN(const std::string known, json::listed_members(text, listed));
  std::string error;
  auto parsed = parse_strict(known, &error);
  if (!parsed) return fail(TorvoError::arrow(error));
  *doc = std::move(*parsed);
  std::array<const Json*, N> f;
  if (!fields_of(*doc, name, keys, required, &f, &error)) return fail(TorvoError::arrow(error));
  return f;
}

std::unexpected<TorvoError> invalid_value(const char* key, const char* expected) {
  return fail(TorvoError::arrow(std::string("invalid value for `") + key + "`: expected " +
                                expected));
}

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

ProductQuantizationMetadata ProductQuantizationMetadata::of(const ProductQuantizer& pq,
                                                             bool transposed) {
  ProductQuantizationMetadata m;
  m.nbits = pq.num_bits;
  m.num_sub_vectors = pq.num_sub_vectors;
  m.dimension = pq.dimension;
  m.codebook = pq.codebook;
  m.transposed = transposed;
  return m;
}

Result<std::string> ProductQuantizationMetadata::codebook_buffer() const {
  if (!codebook) return fail(TorvoError::index("Codebook not found in PQ metadata"));
  TRY_ASSIGN(pb::Tensor t, tensor_from_fsl(*codebook));
  std::string out;
  if (!t.SerializeToString(&out)) return fail(TorvoError::io("failed to encode the PQ codebook"));
  return out;
}

Result<FslRef> ProductQuantizationMetadata::resolve_codebook() const {
  if (codebook) return codebook;
  TRY_ASSIGN(pb::Tensor t, decode_tensor(std::string_view(
                               reinterpret_cast<const char*>(codebook_tensor.data()),
                               codebook_tensor.size())));
  return fsl_from_tensor(t);
}

std::string pq_metadata_json(const ProductQuantizationMetadata& m) {
  OrderedJson doc;
  doc["codebook_position"] = m.codebook_position;
  doc["nbits"] = m.nbits;
  doc["num_sub_vectors"] = m.num_sub_vectors;
  doc["dimension"] = m.dimension;
  doc["codebook_tensor"] = m.codebook_tensor;
  doc["transposed"] = m.transposed;
  return doc.dump();
}

Result<ProductQuantizationMetadata> read_pq_metadata_record(std::string_view text) {
  Json doc;
  TRY_ASSIGN(const auto f,
             record_fields(text, "ProductQuantizationMetadata",
                           std::array{"codebook_position", "nbits", "num_sub_vectors", "dimension",
                                      "codebook_tensor", "transposed"},
                           std::array{true, true, true, true, true, true}, &doc));
  ProductQuantizationMetadata m;
  uint64_t nbits;
  if (!read_uint(*f[0], kU64, &m.codebook_position)) {
    return invalid_value("codebook_position", "u64");
  }
  if (!read_uint(*f[1], kU32, &nbits)) return invalid_value("nbits", "u32");
  if (!read_uint(*f[2], kU64, &m.num_sub_vectors)) {
    return invalid_value("num_sub_vectors", "u64");
  }
  if (!read_uint(*f[3], kU64, &m.dimension)) return invalid_value("dimension", "u64");
  if (!read_bytes(*f[4], &m.codebook_tensor)) {
    return invalid_value("codebook_tensor", "a sequence of u8");
  }
  if (!f[5]->is_boolean()) return invalid_value("transposed", "a boolean");
  m.nbits = static_cast<uint32_t>(nbits);
  m.transposed = f[5]->get<bool>();
  return m;
}

Result<ProductQuantizationMetadata> parse_pq_metadata(std::string_view text) {
  auto m = read_pq_metadata_record(text);
  if (!m) return fail(TorvoError::index("Failed to parse PQ metadata: " + std::string(text)));
  return m;
}

std::string sq_metadata_json(const ScalarQuantizer& q) {
  // The bounds are written by hand: the JSON library writes "1e+16" and "1e-07", where the
  // stored records hold "1e16" and "1e-7". Both forms read back.
  return "{\"dim\":" + std::to_string(q.dim) + ",\"num_bits\":" + std::to_string(q.num_bits) +
         ",\"bounds\":{\"start\":" + json_double_text(q.lo) + ",\"end\":" +
         json_double_text(q.hi) + "}}";
}

std::string sq_metadata_sorted_json(const ScalarQuantizer& q) {
  return "{\"bounds\":{\"end\":" + json_double_text(q.hi) + ",\"start\":" +
         json_double_text(q.lo) + "},\"dim\":" + std::to_string(q.dim) +
         ",\"num_bits\":" + std::to_string(q.num_bits) + "}";
}

Result<ScalarQuantizer> read_sq_metadata_record(std::string_view text) {
  Json doc;
  static constexpr std::array<json::ListedKey, 2> kBounds{{{"start"}, {"end"}}};
  TRY_ASSIGN(const auto f, record_fields(text, "ScalarQuantizationMetadata",
                                         std::array{"dim", "num_bits", "bounds"},
                                         std::array{true, true, true}, &doc, "bounds", kBounds));
  ScalarQuantizer q;
  uint64_t dim, bits;
  if (!read_uint(*f[0], kU64, &dim)) return invalid_value("dim", "u64");
  if (!read_uint(*f[1], std::numeric_limits<uint16_t>::max(), &bits)) {
    return invalid_value("num_bits", "u16");
  }
  std::array<const Json*, 2> b;
  std::string error;
  if (!fields_of(*f[2], "Range", std::array{"start", "end"}, std::array{true, true}, &b, &error)) {
    return fail(TorvoError::arrow(error));
  }
  if (!b[0]->is_number()) return invalid_value("start", "f64");
  if (!b[1]->is_number()) return invalid_value("end", "f64");
  q.dim = static_cast<size_t>(dim);
  q.num_bits = static_cast<uint16_t>(bits);
  q.lo = b[0]->get<double>();
  q.hi = b[1]->get<double>();
  return q;
}

Result<ScalarQuantizer> parse_sq_metadata(std::string_view text) {
  auto q = read_sq_metadata_record(text);
  if (!q) return fail(TorvoError::index("Failed to parse index metadata: " + std::string(text)));
  return q;
}

std::string rabitq_metadata_json(const RabitQuantizer& q) {
  OrderedJson doc;
  doc["rotate_mat_position"] =
      q.rotate_mat_position ? OrderedJson(*q.rotate_mat_position) : OrderedJson();
  doc["fast_rotation_signs"] =
      q.fast_rotation_signs ? OrderedJson(*q.fast_rotation_signs) : OrderedJson();
  doc["rotation_type"] = q.rotation_type == RabitRotationType::kMatrix ? "matrix" : "fast";
  doc["code_dim"] = q.code_dim;
  doc["num_bits"] = q.num_bits;
  doc["packed"] = q.packed;
  return doc.dump();
}

Result<RabitQuantizer> read_rabitq_metadata_record(std::string_view text) {
  Json doc;
  TRY_ASSIGN(const auto f,
             record_fields(text, "RabitQuantizationMetadata",
                           std::array{"rotate_mat_position", "fast_rotation_signs",
                                      "rotation_type", "code_dim", "num_bits", "packed"},
                           std::array{false, false, false, false, true, true}, &doc));
  RabitQuantizer q;
  uint64_t x;
  if (f[0] != nullptr && !f[0]->is_null()) {
    if (!read_uint(*f[0], kU32, &x)) return invalid_value("rotate_mat_position", "u32");
    q.rotate_mat_position = static_cast<uint32_t>(x);
  }
  if (f[1] != nullptr && !f[1]->is_null()) {
    std::vector<uint8_t> signs;
    if (!read_bytes(*f[1], &signs)) {
      return invalid_value("fast_rotation_signs", "a sequence of u8");
    }
    q.fast_rotation_signs = std::move(signs);
  }
  q.rotation_type = RabitRotationType::kMatrix;
  if (f[2] != nullptr) {
    const bool named = f[2]->is_string();
    const std::string name = named ? f[2]->get<std::string>() : std::string();
    if (name == "fast") {
      q.rotation_type = RabitRotationType::kFast;
    } else if (name != "matrix") {
      if (!named) return invalid_value("rotation_type", "`fast` or `matrix`");
      return fail(TorvoError::arrow("unknown variant `" + name + "`, expected `fast` or `matrix`"));
    }
  }
  if (f[3] != nullptr) {
    if (!read_uint(*f[3], kU32, &x)) return invalid_value("code_dim", "u32");
    // Each row's code is code_dim / 8 bytes and its bits fill them whole: another code_dim
    // would have the coder write bits past each row's slot.
    if (x % 8 != 0) return invalid_value("code_dim", "a multiple of 8");
    q.code_dim = static_cast<uint32_t>(x);
  }
  if (!read_uint(*f[4], 255, &x)) return invalid_value("num_bits", "u8");
  q.num_bits = static_cast<uint8_t>(x);
  if (!f[5]->is_boolean()) return invalid_value("packed", "a boolean");
  q.packed = f[5]->get<bool>();
  return q;
}

Result<RabitQuantizer> parse_rabitq_metadata(std::string_view text) {
  auto q = read_rabitq_metadata_record(text);
  if (!q) return fail(TorvoError::index("Failed to parse RaBitQ metadata: " + std::string(text)));
  return q;
}

Result<FlatMetadata> read_flat_metadata_record(std::string_view text) {
  Json doc;
  TRY_ASSIGN(const auto f, record_fields(text, "FlatMetadata", std::array{"dim"},
                                         std::array{true}, &doc));
  FlatMetadata m;
  if (!read_uint(*f[0], kU64, &m.dim)) return invalid_value("dim", "u64");
  return m;
}

Result<void> load_rabitq_rotation(RabitQuantizer& q, std::string_view bytes) {
  if (q.rotation_type != RabitRotationType::kMatrix) return {};
  TRY_ASSIGN(pb::Tensor t, decode_tensor(bytes));
  TRY_ASSIGN(auto mat, fsl_from_tensor(t));
  // A rotation that is not a square float matrix of the code's size comes only from a damaged
  // file; it is refused here, once, rather than rotating queries by it into wrong estimates.
  if (!mat->value_type().is_floating()) {
    return fail(TorvoError::index("RaBitQ rotation of type " + mat->value_type().to_string() +
                                  " is not of floats"));
  }
  if (mat->list_size() != mat->length()) {
    return fail(TorvoError::index("RaBitQ rotation is not square: " +
                                  std::to_string(mat->length()) + " rows of " +
                                  std::to_string(mat->list_size())));
  }
  if (q.code_dim != 0 && static_cast<int64_t>(q.code_dim) != mat->length()) {
    return fail(TorvoError::index("RaBitQ rotation of " + std::to_string(mat->length()) +
                                  " rows for code_dim " + std::to_string(q.code_dim)));
  }
  // Without a stored code_dim the matrix gives it, and it must fill each code's bytes whole.
  if (mat->length() % 8 != 0 || static_cast<uint64_t>(mat->length()) > kU32) {
    return fail(TorvoError::index("RaBitQ rotation of " + std::to_string(mat->length()) +
                                  " rows: the code dimension must be a multiple of 8"));
  }
  q.rotate_mat = std::move(mat);
  if (q.code_dim == 0) q.code_dim = static_cast<uint32_t>(q.rotate_mat->length());
  return {};
}

Result<void> check_fast_rotation_signs(const RabitQuantizer& q) {
  if (q.rotation_type != RabitRotationType::kFast || !q.fast_rotation_signs) return {};
  // Missing bytes would read as "no flip": queries rotated unlike the stored codes, every
  // estimate wrong and no error.
  const uint64_t needed = 4 * ((uint64_t{q.effective_code_dim()} + 7) / 8);
  if (q.fast_rotation_signs->size() < needed) {
    return fail(TorvoError::index("RaBitQ fast rotation signs of " +
                                  std::to_string(q.fast_rotation_signs->size()) +
                                  " bytes for code_dim " + std::to_string(q.effective_code_dim()) +
                                  ": " + std::to_string(needed) + " needed"));
  }
  return {};
}

Result<std::optional<std::string>> rabitq_rotation_buffer(const RabitQuantizer& q) {
  if (q.rotation_type != RabitRotationType::kMatrix || !q.rotate_mat) return std::nullopt;
  TRY_ASSIGN(pb::Tensor t, tensor_from_fsl(*q.rotate_mat));
  std::string out;
  if (!t.SerializeToString(&out)) return fail(TorvoError::io("failed to encode the RaBitQ rotation"));
  return out;
}

}  // namespace torvo::index
