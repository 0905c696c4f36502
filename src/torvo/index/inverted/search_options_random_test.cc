// Random full-text indexes and searches against a model written here: each seed draws a language
// (all eighteen), the analysis (lower case, stemming, stop words built in, custom or an empty
// custom list, ASCII folding, a token length limit), the build's workers, memory and the
// TORVO_FTS_* settings of the process (malformed ones too), then searches with drawn limits
// (0, 1, a few, huge), WAND factors (0, below 1, 1, above 1, huge, negative), allow and block
// lists and allow-list percentages, and compares every answer with a brute-force BM25 over the
// documents as the model cuts them: Snowball called directly, the English list written out,
// case and folding of the few letters the corpora use. JSON documents with nested keys, arrays,
// numbers, booleans, nulls and strings are searched by their path, type and value triples the
// same way.
//
// The environment is set around each build only (io::testing::ScopedEnv) and restored before
// the searches; the builder reads these settings at every build.
//
// Seeds: TORVO_FTS_OPTIONS_SEEDS (how many, default 100) from TORVO_FTS_OPTIONS_START (default 1);
// bench/fts_options/run.sh runs many more.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "torvo/index/inverted/analysis_model_test_util.h"
#include "torvo/index/inverted/index_test_util.h"
#include "torvo/io/test_util.h"

namespace torvo::index {
namespace {

std::vector<uint64_t> seeds() {
  return seeds_from_env("TORVO_FTS_OPTIONS_SEEDS", "TORVO_FTS_OPTIONS_START", 100);
}

// ---- the environment of a build ------------------------------------------------------------

struct EnvDraw {
  std::optional<std::string> shards, partition_size, format;
  // What the build must fail with when a value is malformed, and when the build reads it: the
  // format first, then the workers, the analysis, the memory and last the documents.
  std::string refusal;
  int stage = 0;
};

EnvDraw draw_env(std::mt19937_64& rng) {
  EnvDraw e;
  const std::vector<std::optional<std::string>> shards = {std::nullopt, "0", "1", "+2", "3", "16"};
  const std::vector<std::optional<std::string>> sizes = {std::nullopt, "1", "+1", "2048"};
  const std::vector<std::optional<std::string>> formats = {std::nullopt, "1", "2", "v2", "V1"};
  e.shards = pick(rng, shards);
  e.partition_size = pick(rng, sizes);
  e.format = pick(rng, formats);
  // Now and then one malformed value, which must fail the build and never fall back.
  switch (rng() % 10) {
    case 0:
      e.format = pick(rng, std::vector<std::string>{"3", "0", "v3", "two"});
      e.refusal = "unsupported FTS format version";
      e.stage = 0;
      break;
    case 1:
      e.shards = pick(rng, std::vector<std::string>{"-1", " 2", "2.0", "", "18446744073709551616"});
      e.refusal = "failed to parse TORVO_FTS_NUM_SHARDS";
      e.stage = 1;
      break;
    case 2:
      e.partition_size = pick(rng, std::vector<std::string>{"x", "-5", "1e3", ""});
      e.refusal = "failed to parse TORVO_FTS_PARTITION_SIZE";
      e.stage = 3;
      break;
    case 3:
      // No room for any document.
      e.partition_size = "0";
      e.refusal = "exceeds worker memory limit: ";
      e.stage = 4;
      break;
    default:
      break;
  }
  return e;
}

std::string env_text(const EnvDraw& e) {
  auto t = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "unset"; };
  return fmt::format("shards {} partition size {} format {}", t(e.shards), t(e.partition_size),
                     t(e.format));
}

struct Built {
  std::shared_ptr<InvertedIndex> index;
  std::optional<TorvoError> error;
};

// Trains over `stream` with the environment set (num_workers and the memory limit left to it)
// or without it (workers and memory drawn).
Built build_with(query::exec::SendableRecordBatchStream& stream, const InvertedIndexParams& params,
                 const std::optional<EnvDraw>& env, std::optional<uint64_t> memory_bytes) {
  auto store = new_store();
  Result<void> trained;
  {
    std::optional<io::testing::ScopedEnv> a, b, c;
    if (env) {
      a.emplace("TORVO_FTS_NUM_SHARDS", env->shards);
      b.emplace("TORVO_FTS_PARTITION_SIZE", env->partition_size);
      c.emplace("TORVO_FTS_FORMAT_VERSION", env->format);
    }
    trained = train_inverted_index(*stream, *store, params,
                                   std::make_shared<NoopIndexBuildProgress>(), memory_bytes);
  }
  if (!trained) return {nullptr, trained.error()};
  auto index = InvertedIndex::load(store);
  if (!index) return {nullptr, index.error()};
  return {*index, std::nullopt};
}

// ---- the searches --------------------------------------------------------------------------

struct SearchDraw {
  FtsSearchParams params;
  std::shared_ptr<const RowAddrMask> mask;
  std::set<uint64_t> listed;
  bool allow = true;
};

SearchDraw draw_search(std::mt19937_64& rng, const std::vector<uint64_t>& rows) {
  SearchDraw s;
  const std::vector<std::optional<uint64_t>> limits = {
      std::nullopt, 0, 1, 2, 3, 5, 10, 40, std::numeric_limits<uint64_t>::max()};
  s.params.limit = pick(rng, limits);
  const std::vector<float> factors = {1.0f,
                                      0.0f,
                                      0.25f,
                                      0.9f,
                                      1.5f,
                                      4.0f,
                                      1e30f,
                                      -1.0f,
                                      std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN()};
  s.params.wand_factor = rng() % 2 ? 1.0f : pick(rng, factors);
  const std::vector<std::optional<uint64_t>> percents = {
      std::nullopt, 0, 1, 10, 50, 100, std::numeric_limits<uint64_t>::max()};
  s.params.flat_search_percent = pick(rng, percents);
  switch (rng() % 3) {
    case 0:
      break;
    default: {
      s.allow = rng() % 3 != 0;
      const uint64_t share = 1 + rng() % 60;  // per cent
      RowAddrTreeMap set;
      for (uint64_t r : rows) {
        if (rng() % 100 < share) {
          set.insert(r);
          s.listed.insert(r);
        }
      }
      s.mask = std::make_shared<const RowAddrMask>(s.allow ? RowAddrMask::allow_list(set)
                                                           : RowAddrMask::block_list(set));
    }
  }
  return s;
}

std::string search_text(const SearchDraw& s) {
  return fmt::format(
      "limit {} wand {} percent {} mask {}",
      s.params.limit ? std::to_string(*s.params.limit) : "none", s.params.wand_factor,
      s.params.flat_search_percent ? std::to_string(*s.params.flat_search_percent) : "default",
      !s.mask ? "none" : fmt::format("{} of {}", s.allow ? "allow" : "block", s.listed.size()));
}

// How many drawn searches found rows, and how many of those had more matches than their limit.
struct Tally {
  int found = 0, cut = 0;
};

// The answer of one drawn search against the model's full answer `all` (no mask, no limit).
void check_search(Tally& tally, const InvertedIndex& index, const std::string& text, Operator op,
                  std::map<uint64_t, float> all, const SearchDraw& s, const std::string& what) {
  auto hits = index.bm25_search(text, s.params, op, s.mask);
  ASSERT_TRUE(hits.has_value()) << what << ": " << text_of(hits.error());
  if (s.mask) {
    std::erase_if(all, [&](const auto& e) { return s.listed.contains(e.first) != s.allow; });
  }
  const uint64_t limit = s.params.limit.value_or(std::numeric_limits<uint64_t>::max());
  tally.found += !all.empty();
  tally.cut += limit < all.size();
  if (limit >= all.size()) {
    // Nothing to prune: every match, whatever the factor.
    expect_scores(as_map(*hits), all, what);
    return;
  }
  // A NaN factor prunes nothing, as 0 does.
  expect_top(hits->row_ids, hits->scores, all, limit,
             s.params.wand_factor <= 1.0f || std::isnan(s.params.wand_factor), what);
}

// ---- text ----------------------------------------------------------------------------------

TEST(FullTextOptionsRandom, LanguagesStopWordsLimitsAndSettingsEqualTheModel) {
  int searched = 0, refused = 0, several = 0;
  Tally tally;
  for (uint64_t seed : seeds()) {
    std::mt19937_64 rng(seed * 1000003);
    const auto language = Language(rng() % tokenize::kLanguageCount);
    const Script script = script_of(language);
    Model model;
    model.params.language = language;
    model.params.lower_case = rng() % 4 != 0;
    model.params.stem = rng() % 4 != 0;
    model.params.remove_stop_words = rng() % 3 != 0;
    model.params.ascii_folding = rng() % 2 == 0;
    model.params.with_position = rng() % 2 == 0;
    model.params.max_token_length =
        pick(rng, std::vector<std::optional<uint64_t>>{40, 40, std::nullopt, 0, 1, 6, 12});
    for (const auto& [lower, capital] : script.letters) {
      if (!capital.empty()) model.lower[capital] = lower;
    }
    model.stemmer = std::make_unique<Stemmer>(language);

    // The vocabulary: words of the script with endings, numbers, long words, and some of the
    // language's own stop words.
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 30; ++i) {
      std::string w;
      for (size_t n = 2 + rng() % 5; n > 0; --n) w += pick(rng, script.letters).first;
      vocabulary.push_back(w + pick(rng, script.endings));
    }
    vocabulary.push_back(std::to_string(rng() % 1000));
    std::string long_word;
    for (int n = 0; n < 45; ++n) long_word += pick(rng, script.letters).first;
    vocabulary.push_back(long_word);
    const auto builtin = tokenize::builtin_stop_words(language);
    if (builtin) {
      // Those that are one word to the tokenizer (Hungarian lists "ill." too).
      std::vector<std::string> words;
      for (auto w : *builtin) {
        if (std::none_of(w.begin(), w.end(), [](char c) { return std::ispunct(c) || c == ' '; })) {
          words.emplace_back(w);
        }
      }
      for (int i = 0; i < 8; ++i) vocabulary.push_back(pick(rng, words));
    }
    if (language == Language::kEnglish) {
      // The model's own list is the one to drop.
      model.stop_words = english_stop_words();
      for (const auto& w : {"the", "this", "was", "their", "is", "these"}) vocabulary.push_back(w);
    } else if (builtin) {
      model.stop_words = std::set<std::string>(builtin->begin(), builtin->end());
    }
    // A capital first letter on some words.
    auto written = [&](const std::string& w) {
      const auto c = chars_of(w);
      for (const auto& [lower, capital] : script.letters) {
        if (lower == c[0] && !capital.empty() && rng() % 3 == 0)
          return capital + w.substr(lower.size());
      }
      return w;
    };
    auto forms = [&](const std::string& w) {
      std::vector<std::string> out = {w};
      const auto c = chars_of(w);
      for (const auto& [lower, capital] : script.letters) {
        if (lower == c[0] && !capital.empty()) out.push_back(capital + w.substr(lower.size()));
      }
      return out;
    };
    switch (rng() % 4) {
      case 0:
        break;  // the built-in list
      case 1:
        model.params.custom_stop_words = std::vector<std::string>{};
        break;
      default: {
        // Words as the stop-word filter sees them: lower-cased and stemmed when those are on.
        std::vector<std::string> custom;
        for (int i = 0; i < 6; ++i) {
          std::string w = pick(rng, vocabulary);
          auto as_filtered = model.params;
          Model probe{as_filtered, model.lower, {}, std::make_unique<Stemmer>(language)};
          probe.params.remove_stop_words = false;
          probe.params.ascii_folding = false;
          probe.params.max_token_length = std::nullopt;
          custom.push_back(rng() % 4 ? *probe.token(w) : w);
        }
        model.params.custom_stop_words = custom;
      }
    }
    if (model.params.custom_stop_words) {
      model.stop_words = std::set<std::string>(model.params.custom_stop_words->begin(),
                                               model.params.custom_stop_words->end());
    }

    std::vector<double> weights;
    for (size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / double(i + 1));
    std::shuffle(weights.begin(), weights.end(), rng);
    std::discrete_distribution<size_t> word(weights.begin(), weights.end());
    Corpus corpus;
    std::vector<std::vector<std::string>> doc_tokens;
    const size_t n_docs = 150 + rng() % 600;
    // The corpus drifts: now and then the words' frequencies are dealt anew, so that the
    // partitions of a build differ in their statistics.
    auto drifting = word;
    const size_t drift = 40 + rng() % 200;
    for (size_t d = 0; d < n_docs; ++d) {
      if (d % drift == drift - 1 && rng() % 2) {
        auto dealt = weights;
        std::shuffle(dealt.begin(), dealt.end(), rng);
        drifting = std::discrete_distribution<size_t>(dealt.begin(), dealt.end());
      }
      std::vector<std::string> words;
      std::string text;
      for (size_t k = rng() % 16; k > 0; --k) {
        words.push_back(written(vocabulary[drifting(rng)]));
        text += (text.empty() ? "" : pick(rng, std::vector<std::string>{" ", ", ", ". ", " - "})) +
                words.back();
      }
      corpus.texts.push_back(text);
      corpus.rows.push_back(((d / 200) << 32) + d % 200 + (d / 200) * 3);
      doc_tokens.push_back(model.tokens(words));
    }

    const bool use_env = rng() % 2 == 0;
    std::optional<EnvDraw> env;
    std::optional<uint64_t> memory_bytes;
    auto params = model.params;
    if (use_env) {
      env = draw_env(rng);
    } else {
      params.num_workers = 1 + rng() % 4;
      // Room for any one document (some 2 KiB at most), few enough for many partitions.
      memory_bytes = pick(
          rng, std::vector<std::optional<uint64_t>>{std::nullopt, 4096, 6000, 8192, 16384, 65536});
    }
    const std::string what = fmt::format(
        "seed {} {} docs {} {} memory {} params {}", seed, tokenize::language_name(language),
        n_docs, env ? env_text(*env) : fmt::format("workers {}", *params.num_workers),
        memory_bytes ? std::to_string(*memory_bytes) : "default", params.debug_string());
    SCOPED_TRACE(what);
    auto stream = stream_of(corpus, 1 + rng() % 150);
    const Built built = build_with(stream, params, env, memory_bytes);
    // Stop words of a language without a list, and no list of one's own, are refused.
    const bool unsupported =
        model.params.remove_stop_words && !model.params.custom_stop_words && !builtin;
    if (unsupported || (env && !env->refusal.empty())) {
      ASSERT_TRUE(built.error.has_value()) << "the build should have been refused";
      const bool env_first = env && !env->refusal.empty() && (!unsupported || env->stage < 2);
      const std::string message =
          env_first ? env->refusal
                    : fmt::format("removing stop words for language {} is not supported yet",
                                  tokenize::language_name(language));
      EXPECT_NE(text_of(*built.error).find(message), std::string::npos) << text_of(*built.error);
      ++refused;
      continue;
    }
    ASSERT_FALSE(built.error.has_value()) << text_of(*built.error);
    const auto& index = *built.index;
    // No document with a token: no partition, and nothing is found.
    const bool none =
        std::all_of(doc_tokens.begin(), doc_tokens.end(), [](const auto& t) { return t.empty(); });
    EXPECT_EQ(index.partitions().empty(), none);
    SCOPED_TRACE(fmt::format("partitions {}", index.partitions().size()));
    several += index.partitions().size() > 1;
    // Each word, in each of its written forms, is cut as the model cuts it.
    for (const auto& w : vocabulary) {
      for (const auto& form : forms(w)) {
        auto tokens = index.query_tokens(form);
        ASSERT_TRUE(tokens.has_value()) << text_of(tokens.error());
        std::vector<std::string> got;
        for (const auto& t : *tokens) got.push_back(t.text);
        const auto want = model.token(form);
        EXPECT_EQ(got, want ? std::vector<std::string>{*want} : std::vector<std::string>{})
            << "'" << form << "'";
      }
    }

    for (int q = 0; q < 40; ++q) {
      std::vector<std::string> words;
      std::string text;
      for (size_t k = 1 + rng() % 3; k > 0; --k) {
        words.push_back(rng() % 12 ? written(vocabulary[word(rng)]) : "qqzx");
        text += (text.empty() ? "" : " ") + words.back();
      }
      const Operator op = rng() % 2 ? Operator::kOr : Operator::kAnd;
      const auto all =
          none ? std::map<uint64_t, float>{}
               : model_bm25(doc_tokens, corpus.rows, model.tokens(words), op == Operator::kOr);
      const std::string name = fmt::format("'{}' {}", text, op == Operator::kOr ? "or" : "and");
      // The full answer, then one with drawn options.
      check_search(tally, index, text, op, all, SearchDraw{}, name);
      const SearchDraw s = draw_search(rng, corpus.rows);
      check_search(tally, index, text, op, all, s, name + " " + search_text(s));
      ++searched;
    }
  }
  std::cout << "searched " << searched << " queries (" << tally.found << " found rows, "
            << tally.cut << " cut by their limit), " << refused << " builds refused, " << several
            << " indexes of several partitions\n";
}

// ---- JSON ----------------------------------------------------------------------------------

// A random JSON value with its triples (path, type, value text; strings as they are written).
struct JsonDoc {
  std::string text;
  std::vector<std::tuple<std::string, std::string, std::string>> scalars;
};

void json_value(std::mt19937_64& rng, const std::vector<std::string>& keys,
                const std::vector<std::string>& words, const std::string& path, int depth,
                JsonDoc& out) {
  const int kind = int(rng() % (depth >= 3 ? 5 : 7));
  auto number = [&] {
    switch (rng() % 3) {
      case 0:
        return std::to_string(int64_t(rng() % 20));
      case 1:
        return std::to_string(-int64_t(1 + rng() % 5));
      default:
        return std::to_string(rng() % 5) + ".5";
    }
  };
  switch (kind) {
    case 0: {
      std::string s;
      for (size_t n = 1 + rng() % 4; n > 0; --n) s += (s.empty() ? "" : " ") + pick(rng, words);
      out.text += "\"" + s + "\"";
      out.scalars.emplace_back(path, "str", s);
      break;
    }
    case 1: {
      const std::string n = number();
      out.text += n;
      out.scalars.emplace_back(path, "number", n);
      break;
    }
    case 2: {
      const std::string b = rng() % 2 ? "true" : "false";
      out.text += b;
      out.scalars.emplace_back(path, "bool", b);
      break;
    }
    case 3:
      out.text += "null";
      out.scalars.emplace_back(path, "null", "null");
      break;
    case 4:
    case 5: {
      out.text += "[";
      for (size_t n = rng() % 4, i = 0; i < n; ++i) {
        if (i) out.text += ", ";
        json_value(rng, keys, words, path, depth + 1, out);
      }
      out.text += "]";
      break;
    }
    default: {
      out.text += "{";
      std::set<std::string> used;
      for (size_t n = rng() % 4, i = 0; i < n; ++i) {
        const std::string& k = pick(rng, keys);
        if (!used.insert(k).second) continue;
        if (used.size() > 1) out.text += ", ";
        out.text += "\"" + k + "\": ";
        json_value(rng, keys, words, path.empty() ? k : path + "." + k, depth + 1, out);
      }
      out.text += "}";
    }
  }
}

// Documents of nested objects, arrays and scalars; queries of one to three triples, each a
// path, type and value a document holds (strings a word of it, in any case) or one none holds.
TEST(FullTextOptionsRandom, JsonTriplesEqualTheModel) {
  const std::vector<std::string> keys = {"a", "b", "name", "tags", "x"};
  const std::vector<std::string> words = {"Red", "green", "blue",  "running", "runs",
                                          "the", "Gold",  "teal",  "dogs",    "dog",
                                          "and", "quick", "QUICK", "jumped",  "jumps"};
  int searched = 0;
  Tally tally;
  for (uint64_t seed : seeds()) {
    std::mt19937_64 rng(seed * 7777);
    Model model;
    model.params = InvertedIndexParams{};
    model.params.lower_case = rng() % 3 != 0;
    model.params.stem = rng() % 2 == 0;
    model.params.remove_stop_words = rng() % 2 == 0;
    model.params.with_position = rng() % 2 == 0;
    model.stop_words = english_stop_words();
    model.stemmer = std::make_unique<Stemmer>(Language::kEnglish);
    for (char c = 'A'; c <= 'Z'; ++c) model.lower[std::string(1, c)] = std::string(1, char(c + 32));

    const size_t n_docs = 100 + rng() % 300;
    std::vector<JsonDoc> docs(n_docs);
    Corpus rows_only;
    std::vector<std::vector<std::string>> doc_tokens;
    arrow::BaseBinaryBuilder<arrow::LargeBinaryType> column;
    for (size_t d = 0; d < n_docs; ++d) {
      // Mostly objects at the root; now and then a lone scalar or an array.
      if (rng() % 8) {
        docs[d].text = "{";
        std::set<std::string> used;
        for (size_t n = 1 + rng() % 4, i = 0; i < n; ++i) {
          const std::string& k = pick(rng, keys);
          if (!used.insert(k).second) continue;
          if (used.size() > 1) docs[d].text += ", ";
          docs[d].text += "\"" + k + "\": ";
          json_value(rng, keys, words, k, 1, docs[d]);
        }
        docs[d].text += "}";
      } else {
        json_value(rng, keys, words, "", 1, docs[d]);
      }
      std::vector<std::string> tokens;
      for (const auto& [path, type, value] : docs[d].scalars) {
        if (type != "str") {
          tokens.push_back(path + "," + type + "," + value);
          continue;
        }
        std::istringstream in(value);
        std::vector<std::string> ws;
        for (std::string w; in >> w;) ws.push_back(w);
        for (const auto& t : model.tokens(ws)) tokens.push_back(path + ",str," + t);
      }
      doc_tokens.push_back(tokens);
      rows_only.rows.push_back(d * 3);
      auto bytes = jsonb::encode_json_text(docs[d].text);
      ASSERT_TRUE(bytes.has_value()) << docs[d].text;
      column.append(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    auto schema = arrow::Schema::make({arrow::Field("doc", arrow::DataType::large_binary(), true,
                                                    {{"ARROW:extension:name", "torvo.json"}}),
                                       arrow::Field("_rowid", arrow::DataType::uint64(), false)});
    auto batch = *arrow::RecordBatch::make(
        schema, {*column.finish(), arrow::UInt64Array::from_values(rows_only.rows)});
    auto params = model.params;
    params.num_workers = 1 + rng() % 3;
    const std::optional<uint64_t> memory =
        pick(rng, std::vector<std::optional<uint64_t>>{std::nullopt, 16384, 32768});
    SCOPED_TRACE(fmt::format("seed {} docs {} workers {} memory {} params {}", seed, n_docs,
                             *params.num_workers, memory ? std::to_string(*memory) : "default",
                             params.debug_string()));
    auto stream = query::exec::MemoryStream::make(schema, std::vector<arrow::RecordBatch>{batch});
    const Built built = build_with(stream, params, std::nullopt, memory);
    ASSERT_FALSE(built.error.has_value()) << text_of(*built.error);
    const auto& index = *built.index;
    EXPECT_EQ(index.params().torvo_tokenizer, std::optional<std::string>("json"));
    const bool none =
        std::all_of(doc_tokens.begin(), doc_tokens.end(), [](const auto& t) { return t.empty(); });

    for (int q = 0; q < 40; ++q) {
      std::string text;
      std::vector<std::string> tokens;
      for (size_t k = 1 + rng() % 3; k > 0; --k) {
        const auto& doc = docs[rng() % n_docs];
        std::string path = "nowhere", type = "number", value = "1";
        if (!doc.scalars.empty() && rng() % 10) {
          std::tie(path, type, value) = pick(rng, doc.scalars);
        }
        if (type == "str") {
          // One of its words, or two, as the user types them.
          std::istringstream in(value);
          std::vector<std::string> ws;
          for (std::string w; in >> w;) ws.push_back(w);
          value = pick(rng, ws);
          if (rng() % 3 == 0) value += " " + pick(rng, words);
          for (const auto& t : model.tokens([&] {
                 std::istringstream again(value);
                 std::vector<std::string> out;
                 for (std::string w; again >> w;) out.push_back(w);
                 return out;
               }())) {
            tokens.push_back(path + ",str," + t);
          }
        } else {
          tokens.push_back(path + "," + type + "," + value);
        }
        text += (text.empty() ? "" : ";") + path + "," + type + "," + value;
      }
      const Operator op = rng() % 2 ? Operator::kOr : Operator::kAnd;
      const auto all = none ? std::map<uint64_t, float>{}
                            : model_bm25(doc_tokens, rows_only.rows, tokens, op == Operator::kOr);
      const std::string name = fmt::format("'{}' {}", text, op == Operator::kOr ? "or" : "and");
      check_search(tally, index, text, op, all, SearchDraw{}, name);
      const SearchDraw s = draw_search(rng, rows_only.rows);
      check_search(tally, index, text, op, all, s, name + " " + search_text(s));
      ++searched;
    }
    // Triples the tokenizer cannot read are refused with what is wrong with them.
    for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
             {"a,text,x", "Invalid triple type: text"},
             {"a,str,x;", "Invalid triple format: "},
             {"a", "Invalid triple format: a"},
             {"a, number,1", "Invalid triple type:  number"}}) {
      auto bad = index.bm25_search(query, FtsSearchParams{}, Operator::kOr);
      ASSERT_FALSE(bad.has_value()) << query;
      EXPECT_NE(text_of(bad.error()).find(message), std::string::npos)
          << query << ": " << text_of(bad.error());
    }
  }
  std::cout << "searched " << searched << " JSON queries (" << tally.found << " found rows, "
            << tally.cut << " cut by their limit)\n";
}

}  // namespace
}  // namespace torvo::index
