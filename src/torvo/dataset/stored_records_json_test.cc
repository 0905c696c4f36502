// Every JSON record read back from storage that skips the keys it does not list, given its valid
// text with such keys added, holding random valid JSON (objects with repeated keys, numbers no
// double holds, deep nesting, escapes, lone surrogates): the same record comes back. A listed key
// given twice, or holding a value of the wrong kind, is still refused.
//
// Seeds 1..N, N from TORVO_STORED_RECORD_SEEDS (default 300); a failure names its seed and text.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "torvo/dataset/refs.h"
#include "torvo/index/inverted/params.h"
#include "torvo/index/params_json.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/ivf_index.h"
#include "torvo/index/vector/storage_metadata.h"

namespace torvo {
namespace {

using Rng = std::mt19937_64;

// A member of a record: its key and its value's text, or the members of the record under it.
struct Member {
  std::string key;
  std::string value;
  std::vector<Member> inner;
  std::string wrong;  // a value of a kind the key does not take
};

size_t below(Rng& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

std::string space(Rng& rng) {
  static const char* kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
  return kSpaces[below(rng, std::size(kSpaces))];
}

// A string body with escapes of every kind (halves of surrogate pairs without the other half
// too, which JSON allows), raw UTF-8 and quotes inside.
std::string random_string(Rng& rng) {
  static const char* kPieces[] = {"a",      "Z9",       "\\\"",     "\\\\",         "\\/",
                                  "\\b",    "\\f\\n",   "\\r\\t",   "\\u0000",      "\\u00e9",
                                  "\\uFFFF", "\\ud83d\\ude00", "é", "\xF0\x9F\x98\x80", "{[,:]}",
                                  " ",      "\\ud800",  "\\uDFFF",  "\\udbff\\u0041"};
  std::string out = "\"";
  for (size_t n = below(rng, 6); n > 0; --n) out += kPieces[below(rng, std::size(kPieces))];
  return out + "\"";
}

std::string random_number(Rng& rng) {
  static const char* kNumbers[] = {"0",      "-0",        "17",        "-3.25",     "6.02e23",
                                   "1e400",  "-1e999",    "1.5E+309",  "4e-400",    "2E308",
                                   "18446744073709551616", "-9223372036854775809"};
  if (below(rng, 4) == 0) return std::string(1 + below(rng, 9), '9') + std::string(320, '0');
  return kNumbers[below(rng, std::size(kNumbers))];
}

std::string random_value(Rng& rng, int depth);

// An object whose keys repeat more often than not.
std::string random_object(Rng& rng, int depth) {
  std::string out = "{" + space(rng);
  const size_t n = below(rng, 5);
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    std::string key = !keys.empty() && below(rng, 2) == 0 ? keys[below(rng, keys.size())]
                                                          : random_string(rng);
    keys.push_back(key);
    if (i > 0) out += "," + space(rng);
    out += key + space(rng) + ":" + space(rng) + random_value(rng, depth + 1);
  }
  return out + space(rng) + "}";
}

// Arrays and objects opened inside one another, up to `levels` deep.
std::string deep_value(Rng& rng, int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    if (below(rng, 2) == 0) {
      open += "[";
      close = "]" + close;
    } else {
      open += "{\"k\":1,\"k\":";
      close = "}" + close;
    }
  }
  return open + random_number(rng) + close;
}

std::string random_value(Rng& rng, int depth) {
  const size_t pick = depth > 4 ? below(rng, 4) : below(rng, 7);
  switch (pick) {
    case 0: return random_number(rng);
    case 1: return random_string(rng);
    case 2: {
      static const char* kWords[] = {"true", "false", "null"};
      return kWords[below(rng, 3)];
    }
    case 3: return "[]";
    case 4: return random_object(rng, depth);
    case 5: {
      std::string out = "[";
      for (size_t n = below(rng, 4), i = 0; i < n; ++i) {
        out += (i ? "," : "") + space(rng) + random_value(rng, depth + 1);
      }
      return out + "]";
    }
    default:
      // The records lie at most two deep, so 120 more stay under the readers' limit of 128.
      return deep_value(rng, 1 + static_cast<int>(below(rng, 120)));
  }
}

// A key no record lists (escapes included, so its text is not its name).
std::string unlisted_key(Rng& rng) {
  std::string body = random_string(rng);
  return "\"zz" + body.substr(1);
}

struct Damage {
  const Member* repeated = nullptr;  // given twice
  const Member* wrong = nullptr;     // given its wrong value
};

// The record's text: its members in order, unlisted members holding random values between them
// (and inside its nested records), a listed member repeated or given its wrong value when asked.
std::string render(Rng& rng, const std::vector<Member>& members, const Damage& damage) {
  std::vector<std::string> parts;
  auto unlisted = [&] {
    for (size_t n = below(rng, 3); n > 0; --n) {
      parts.push_back(unlisted_key(rng) + space(rng) + ":" + space(rng) + random_value(rng, 0));
    }
  };
  for (const Member& m : members) {
    unlisted();
    std::string value = m.inner.empty() ? m.value : render(rng, m.inner, damage);
    if (&m == damage.wrong) value = m.wrong;
    parts.push_back("\"" + m.key + "\"" + space(rng) + ":" + space(rng) + value);
    if (&m == damage.repeated) {
      unlisted();
      parts.push_back("\"" + m.key + "\":" + value);
    }
  }
  unlisted();
  std::string out = "{" + space(rng);
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," + space(rng) : "") + parts[i];
  return out + space(rng) + "}";
}

void all_members(const std::vector<Member>& members, std::vector<const Member*>& out) {
  for (const Member& m : members) {
    out.push_back(&m);
    all_members(m.inner, out);
  }
}

// A reader and the printed form of the record it read.
struct Reader {
  std::string name;
  std::vector<Member> record;
  std::function<Result<std::string>(const std::string&)> read;
};

// A text for a failure message, cut short.
std::string shown(const std::string& text) {
  return text.size() <= 400 ? text : text.substr(0, 400) + "...";
}

std::string bytes_text(const std::vector<uint8_t>& v) { return fmt::format("{}", fmt::join(v, ",")); }

template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("-");
}

// A graph of two nodes on level 0, its description `text`.
Result<std::string> read_hnsw(const std::string& text) {
  auto ids = arrow::UInt32Array::from_values(std::vector<uint32_t>{0, 1});
  auto offsets = arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 2});
  auto neighbours =
      arrow::ListArray::make(arrow::Field("item", arrow::DataType::uint32(), true), offsets,
                             arrow::UInt32Array::from_values(std::vector<uint32_t>{1, 0}))
          .value();
  auto distances =
      arrow::ListArray::make(arrow::Field("item", arrow::DataType::float32(), true), offsets,
                             arrow::Float32Array::from_values(std::vector<float>{0.5, 0.5}))
          .value();
  arrow::Metadata meta;
  meta["torvo:hnsw"] = text;
  auto schema = std::make_shared<const arrow::Schema>(index::HNSW::schema()->with_metadata(meta));
  auto batch = arrow::RecordBatch::make(schema, {ids, neighbours, distances}).value();
  TRY_ASSIGN(auto graph, index::HNSW::load(batch));
  const auto& p = graph.params();
  return fmt::format("{} {} {} {} {}", p.max_level, p.m, p.ef_construction,
                     opt_text(p.prefetch_distance), graph.node_count());
}

std::vector<Reader> readers() {
  using namespace index;
  std::vector<Reader> out;
  out.push_back({"flat", {{"dim", "3", {}, "\"3\""}}, [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto m, read_flat_metadata_record(t));
                   return std::to_string(m.dim);
                 }});
  out.push_back({"sq",
                 {{"dim", "3", {}, "-3"},
                  {"num_bits", "8", {}, "8.5"},
                  {"bounds", "", {{"start", "-1.5", {}, "\"a\""}, {"end", "2.25", {}, "null"}}, "[]"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto q, read_sq_metadata_record(t));
                   return fmt::format("{} {} {} {}", q.dim, q.num_bits, q.lo, q.hi);
                 }});
  out.push_back({"pq",
                 {{"codebook_position", "3", {}, "\"3\""},
                  {"nbits", "8", {}, "-8"},
                  {"num_sub_vectors", "4", {}, "4.5"},
                  {"dimension", "8", {}, "{}"},
                  {"codebook_tensor", "[1,2,3]", {}, "[1,256]"},
                  {"transposed", "true", {}, "1"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto m, read_pq_metadata_record(t));
                   return fmt::format("{} {} {} {} {} {}", m.codebook_position, m.nbits,
                                      m.num_sub_vectors, m.dimension,
                                      bytes_text(m.codebook_tensor), m.transposed);
                 }});
  out.push_back({"rabitq",
                 {{"rotate_mat_position", "5", {}, "\"5\""},
                  {"fast_rotation_signs", "[1,2]", {}, "[-1]"},
                  {"rotation_type", "\"fast\"", {}, "3"},
                  {"code_dim", "16", {}, "true"},
                  {"num_bits", "1", {}, "256"},
                  {"packed", "false", {}, "0"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto q, read_rabitq_metadata_record(t));
                   return fmt::format(
                       "{} {} {} {} {} {}", opt_text(q.rotate_mat_position),
                       q.fast_rotation_signs ? bytes_text(*q.fast_rotation_signs) : "-",
                       q.rotation_type == RabitRotationType::kFast, q.code_dim, q.num_bits,
                       q.packed);
                 }});
  out.push_back({"hnsw",
                 {{"entry_point", "0", {}, "\"0\""},
                  {"params",
                   "",
                   {{"max_level", "1", {}, "-1"},
                    {"m", "4", {}, "\"4\""},
                    {"ef_construction", "8", {}, "[8]"},
                    {"prefetch_distance", "3", {}, "true"}},
                   "\"p\""},
                  {"level_offsets", "[0,2]", {}, "{}"}},
                 read_hnsw});
  out.push_back({"ivf index",
                 {{"type", "\"IVF_PQ\"", {}, "1"}, {"distance_type", "\"l2\"", {}, "null"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto m, parse_ivf_index_metadata(t));
                   return m.type + " " + m.distance_type;
                 }});
  out.push_back({"full-text parameters",
                 {{"base_tokenizer", "\"simple\"", {}, "true"},
                  {"language", "\"English\"", {}, "\"Klingon\""},
                  {"with_position", "true", {}, "\"yes\""},
                  {"max_token_length", "40", {}, "-40"},
                  {"lower_case", "false", {}, "0"},
                  {"stem", "true", {}, "null"},
                  {"remove_stop_words", "false", {}, "[]"},
                  {"custom_stop_words", "[\"a\",\"b\\u00e9\"]", {}, "[1]"},
                  {"ascii_folding", "true", {}, "{}"},
                  {"min_ngram_length", "2", {}, "2.5"},
                  {"max_ngram_length", "4", {}, "\"4\""},
                  {"prefix_only", "true", {}, "1"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto p, InvertedIndexParams::from_json(t));
                   return p.debug_string();
                 }});
  out.push_back({"branch",
                 {{"parentBranch", "\"dev\"", {}, "7"},
                  {"identifier", "", {{"version_mapping", "[[1,\"ab\"],[4,\"cd\"]]", {}, "3"}}, "5"},
                  {"parentVersion", "3", {}, "\"3\""},
                  {"createAt", "1700", {}, "-1"},
                  {"manifestSize", "512", {}, "5.5"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto b, BranchContents::parse(t));
                   std::string mapping;
                   for (const auto& [v, id] : b.version_mapping) mapping += fmt::format("{}:{},", v, id);
                   return fmt::format("{} {} {} {} {}", opt_text(b.parent_branch), mapping,
                                      b.parent_version, b.create_at, b.manifest_size);
                 }});
  out.push_back({"tag",
                 {{"branch", "\"dev\"", {}, "1"}, {"version", "7", {}, "null"},
                  {"manifestSize", "99", {}, "\"99\""}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto r, parse_tag_file_record(t));
                   return fmt::format("{} {} {}", opt_text(r.branch), r.version, r.manifest_size);
                 }});
  out.push_back({"btree parameters",
                 {{"zone_size", "4096", {}, "\"4096\""}, {"range_id", "2", {}, "4294967296"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto p, parse_btree_parameters(t));
                   return opt_text(p.zone_size) + " " + opt_text(p.range_id);
                 }});
  out.push_back({"zone map parameters",
                 {{"rows_per_zone", "100", {}, "-100"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto p, parse_zone_map_parameters(t));
                   return opt_text(p.rows_per_zone);
                 }});
  out.push_back({"bloom filter parameters",
                 {{"number_of_items", "1000", {}, "true"}, {"probability", "0.01", {}, "\"p\""}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto p, parse_bloom_filter_parameters(t));
                   return opt_text(p.number_of_items) + " " + opt_text(p.probability);
                 }});
  out.push_back({"json index parameters",
                 {{"target_index_type", "\"btree\"", {}, "1"},
                  {"target_index_parameters", "\"{\\\"zone_size\\\":8}\"", {}, "{}"},
                  {"path", "\"a.b\"", {}, "[]"}},
                 [](const std::string& t) -> Result<std::string> {
                   TRY_ASSIGN(auto p, parse_json_index_parameters(t));
                   return p.target_index_type + " " + opt_text(p.target_index_parameters) + " " +
                          p.path;
                 }});
  return out;
}

int seed_count() {
  const char* env = std::getenv("TORVO_STORED_RECORD_SEEDS");
  return env ? std::atoi(env) : 300;
}

TEST(StoredRecordUnlistedKeys, TheSameRecordComesBackAndListedKeysStayChecked) {
  const std::vector<Reader> all = readers();
  for (const Reader& reader : all) {
    SCOPED_TRACE(reader.name);
    std::string plain_text;
    // The record as written, with no unlisted key: what every noisy text must read as.
    {
      std::function<std::string(const std::vector<Member>&)> plain =
          [&](const std::vector<Member>& members) {
            std::string s = "{";
            for (size_t i = 0; i < members.size(); ++i) {
              const Member& m = members[i];
              s += (i ? "," : "") + ("\"" + m.key + "\":") +
                   (m.inner.empty() ? m.value : plain(m.inner));
            }
            return s + "}";
          };
      plain_text = plain(reader.record);
    }
    auto expected = reader.read(plain_text);
    ASSERT_TRUE(expected.has_value()) << plain_text << ": " << expected.error().to_string();
    std::vector<const Member*> members;
    all_members(reader.record, members);
    // A reader that throws fails its caller as no error would: it counts as refusing the text.
    const auto read = [&](const std::string& text) -> Result<std::string> {
      try {
        return reader.read(text);
      } catch (const std::exception& e) {
        return fail(TorvoError::internal(std::string("threw: ") + e.what()));
      }
    };
    // Each way of failing is shown for its first seeds, then counted.
    int unread = 0, changed = 0, repeat_read = 0, wrong_read = 0;
    constexpr int kShown = 2;
    for (int seed = 1; seed <= seed_count(); ++seed) {
      Rng rng(static_cast<uint64_t>(seed) * 7919 + static_cast<uint64_t>(&reader - all.data()));
      const std::string noisy = render(rng, reader.record, {});
      auto got = read(noisy);
      if (!got) {
        if (++unread <= kShown) {
          ADD_FAILURE() << "seed " << seed << ": " << shown(noisy) << "\n"
                        << got.error().to_string();
        }
      } else if (*got != *expected) {
        if (++changed <= kShown) {
          ADD_FAILURE() << "seed " << seed << ": " << shown(noisy) << "\nread as " << *got;
        }
      }
      const Member* picked = members[below(rng, members.size())];
      const std::string repeated = render(rng, reader.record, {.repeated = picked});
      if (read(repeated) && ++repeat_read <= kShown) {
        ADD_FAILURE() << "seed " << seed << ", `" << picked->key
                      << "` given twice: " << shown(repeated);
      }
      const std::string wrong = render(rng, reader.record, {.wrong = picked});
      if (read(wrong) && ++wrong_read <= kShown) {
        ADD_FAILURE() << "seed " << seed << ", `" << picked->key
                      << "` of the wrong kind: " << shown(wrong);
      }
    }
    EXPECT_EQ(unread + changed + repeat_read + wrong_read, 0)
        << reader.name << " over " << seed_count() << " seeds: " << unread << " refused, "
        << changed << " read otherwise, " << repeat_read << " read with a key given twice, "
        << wrong_read << " read with a value of the wrong kind";
  }
}

}  // namespace
}  // namespace torvo
