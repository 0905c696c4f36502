// Index builds that run on several threads, made twice over the same rows with small memory
// limits, many flushes and spills: the full-text index (random analysers, fuzzy and phrase
// searches) against a build on one worker and, for plain words, a brute-force BM25 over every
// document (those without a token too), the n-gram index against a
// build on one thread and one partition, and every vector kind against a second build of its own
// from the same centroids (training draws fresh random samples, so centroids and codebooks are
// given or left out): each partition holds the same rows in the same order, the flat kinds store
// the same files and, probing every partition, answer as the exact search.
//
// Seeds: TORVO_WORKER_BUILDS_SEEDS (how many, default 6) from TORVO_WORKER_BUILDS_START (default
// 1). With TORVO_WORKER_BUILDS_DIGESTS set, each vector build prints "digest <seed> <kind> <hash>"
// so that runs under different CPU thread counts can be compared (bench/worker_builds/run.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/base/intended_wrap.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/index_lookup/location.h"
#include "torvo/dataset/scan/scan_request.h"
#include "torvo/dataset/scan/scanner.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/index/inverted/index_test_util.h"
#include "torvo/index/scalar/ngram.h"
#include "torvo/index/vector/hnsw.h"
#include "torvo/index/vector/pq.h"
#include "torvo/index/vector/vector_values.h"

namespace torvo::index {
namespace {

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<uint64_t> seeds() {
  const uint64_t n = env_or("TORVO_WORKER_BUILDS_SEEDS", 6);
  const uint64_t start = env_or("TORVO_WORKER_BUILDS_START", 1);
  std::vector<uint64_t> out;
  for (uint64_t s = start; s < start + n; ++s) out.push_back(s);
  return out;
}

// The seeded corpus with a share of documents that yield no token, some in runs (as rows an
// update emptied would be).
Corpus corpus_with_empties(std::mt19937_64& rng, size_t n) {
  Corpus c = make_corpus(n, uint32_t(rng()));
  const uint64_t share = 5 + rng() % 25;  // per cent
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 100 >= share) continue;
    const size_t run = 1 + rng() % 12;
    for (size_t k = i; k < std::min(n, i + run); ++k) c.texts[k] = rng() % 2 ? "" : " ,. ";
    i += run;
  }
  return c;
}

uint64_t documents_of(const InvertedIndex& index) {
  uint64_t n = 0;
  for (const auto& p : index.partitions()) n += p->part.docs.len();
  return n;
}

std::map<uint64_t, float> answer(const InvertedIndex& index, const std::vector<std::string>& q,
                                 Operator op, std::optional<uint32_t> slop = std::nullopt,
                                 FtsSearchParams params = {}) {
  params.phrase_slop = slop;
  auto hits = index.bm25_search(join(q, " "), params, op);
  EXPECT_TRUE(hits.has_value()) << text_of(hits.error());
  return hits ? as_map(*hits) : std::map<uint64_t, float>{};
}

TEST(WorkerBuildsRandom, FullTextOnSeveralWorkersEqualsOneWorker) {
  for (uint64_t seed : seeds()) {
    std::mt19937_64 rng(seed);
    const Corpus corpus = corpus_with_empties(rng, 300 + rng() % 1300);
    const bool positions = rng() % 2 == 0;
    // Half the seeds analyse the text another way than the brute force does: those are checked
    // against the build on one worker only.
    const bool plain = rng() % 2 == 0;
    InvertedIndexParams analysis = plain_params(positions);
    if (!plain) {
      analysis.base_tokenizer =
          std::vector<std::string>{"simple", "whitespace", "ngram"}[rng() % 3];
      analysis.lower_case = rng() % 2 == 0;
      analysis.stem = rng() % 2 == 0;
      analysis.remove_stop_words = rng() % 2 == 0;
      analysis.ascii_folding = rng() % 2 == 0;
      analysis.max_token_length =
          rng() % 3 == 0 ? std::optional<uint64_t>(2 + rng() % 3) : std::optional<uint64_t>(40);
      analysis.min_ngram_length = 2 + uint32_t(rng() % 2);
      analysis.max_ngram_length = analysis.min_ngram_length + uint32_t(rng() % 2);
      analysis.prefix_only = rng() % 3 == 0;
    }
    // Fuzzy terms, each expanded within every partition's dictionary: with room for every word of
    // the corpus, the expansions of any layout are the same.
    FtsSearchParams fuzzy;
    fuzzy.fuzziness = uint32_t(rng() % 3);
    fuzzy.max_expansions = 1000;
    fuzzy.prefix_length = uint32_t(rng() % 2);
    const uint64_t workers = 2 + rng() % 3;
    // Above the estimate of any one document (at most 25 words, some 4 KiB; n-grams give each
    // word several tokens), so that partitions hold a few documents each and flush often.
    const uint64_t limit = (6144 + rng() % 10240) * (analysis.base_tokenizer == "ngram" ? 8 : 1);
    const size_t batch_rows = 13 + rng() % 200;
    const std::string what =
        fmt::format("seed {} rows {} workers {} limit {} params {} fuzziness {}", seed,
                    corpus.texts.size(), workers, limit, analysis.debug_string(), *fuzzy.fuzziness);
    SCOPED_TRACE(what);
    auto build_once = [&](uint64_t w, std::optional<uint64_t> bytes) {
      auto store = new_store();
      auto params = analysis;
      params.num_workers = w;
      auto stream = stream_of(corpus, batch_rows);
      auto built = train_inverted_index(*stream, *store, params,
                                        std::make_shared<NoopIndexBuildProgress>(), bytes);
      EXPECT_TRUE(built.has_value()) << text_of(built.error());
      if (!built) return std::shared_ptr<InvertedIndex>();
      auto index = InvertedIndex::load(store);
      EXPECT_TRUE(index.has_value()) << text_of(index.error());
      return index ? *index : nullptr;
    };
    const auto first = build_once(workers, limit);
    const auto again = build_once(workers, limit);
    const auto one = build_once(1, std::nullopt);
    if (!first || !again || !one) continue;
    // Every document, unless no document yields a token (an analysis that drops every token):
    // then no partition is written at all.
    const uint64_t documents = one->partitions().empty() ? 0 : corpus.texts.size();
    EXPECT_EQ(documents_of(*first), documents);
    EXPECT_EQ(documents_of(*again), documents);
    EXPECT_EQ(documents_of(*one), documents);
    for (const auto& q : kQueries) {
      for (Operator op : {Operator::kOr, Operator::kAnd}) {
        const std::string name = join(q, " ") + (op == Operator::kOr ? " or" : " and");
        const auto a = answer(*first, q, op);
        // Scores are made from the index-wide counts alone, so both builds agree to the bit.
        EXPECT_EQ(a, answer(*again, q, op)) << name;
        expect_scores(a, answer(*one, q, op), "one worker " + name);
        if (plain) {
          expect_scores(a, brute_force(corpus, q, op == Operator::kOr), "brute force " + name);
        }
        // Each partition expands a fuzzy term in its own dictionary, and And asks for every
        // expansion: only Or is the same whatever the partitions.
        if (op == Operator::kAnd) continue;
        const auto f = answer(*first, q, op, std::nullopt, fuzzy);
        EXPECT_EQ(f, answer(*again, q, op, std::nullopt, fuzzy)) << "fuzzy " << name;
        expect_scores(f, answer(*one, q, op, std::nullopt, fuzzy), "fuzzy one worker " + name);
      }
      if (!positions || q.size() < 2) continue;
      const auto a = answer(*first, q, Operator::kAnd, 1);
      EXPECT_EQ(a, answer(*again, q, Operator::kAnd, 1)) << "phrase " << join(q, " ");
      expect_scores(a, answer(*one, q, Operator::kAnd, 1), "phrase one worker " + join(q, " "));
      if (plain) expect_scores(a, brute_force(corpus, q, false, 1), "phrase " + join(q, " "));
    }
  }
}

// Every row of every file the n-gram build left.
std::vector<arrow::RecordBatch> postings_file(IndexStore& store) {
  auto reader = store.open_index_file(std::string(kNGramPostingsFile));
  EXPECT_TRUE(reader.has_value()) << text_of(reader.error());
  if (!reader) return {};
  auto rows = (*reader)->read_range(0, (*reader)->num_rows());
  EXPECT_TRUE(rows.has_value()) << text_of(rows.error());
  if (!rows) return {};
  return {*rows};
}

TEST(WorkerBuildsRandom, NGramOnSeveralThreadsEqualsOneThread) {
  for (uint64_t seed : seeds()) {
    std::mt19937_64 rng(seed * 7919);
    Corpus corpus = corpus_with_empties(rng, 200 + rng() % 1500);
    const uint64_t per_spill = std::vector<uint64_t>{0, 1, 50, 4000, 1000000000}[rng() % 5];
    const uint32_t partitions = std::vector<uint32_t>{1, 3, 16, 128, 1406}[rng() % 5];
    const uint32_t parallelism = 1 + uint32_t(rng() % 8);
    const size_t batch_rows = 7 + rng() % 150;
    SCOPED_TRACE(fmt::format("seed {} rows {} per spill {} partitions {} threads {}", seed,
                             corpus.texts.size(), per_spill, partitions, parallelism));
    auto build_once = [&](uint64_t spill, uint32_t parts, uint32_t threads) {
      auto store = new_store();
      auto builder = NGramIndexBuilder::make(spill, parts, threads);
      EXPECT_TRUE(builder.has_value()) << text_of(builder.error());
      auto stream = stream_of(corpus, batch_rows);
      auto spills = builder->train(*stream);
      EXPECT_TRUE(spills.has_value()) << text_of(spills.error());
      auto written = builder->write_postings(*spills, *store, nullptr);
      EXPECT_TRUE(written.has_value()) << text_of(written.error());
      return postings_file(*store);
    };
    const auto first = build_once(per_spill, partitions, parallelism);
    const auto again = build_once(per_spill, partitions, parallelism);
    const auto one = build_once(1000000000, 1, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(first[0].equals(again[0]));
    EXPECT_TRUE(first[0].equals(one[0]));
    EXPECT_GT(first[0].num_rows(), 0);
  }
}

}  // namespace
}  // namespace torvo::index

namespace torvo {
namespace {

using arrow::DataType;
using linalg::DistanceType;

constexpr int32_t kDim = 8;

struct VectorTable {
  testing::TestTable table = testing::memory_table("workers");
  std::vector<std::vector<float>> vectors;  // by id
  std::set<int64_t> deleted;
  std::shared_ptr<Dataset> dataset;
};

arrow::RecordBatch vector_batch(const std::vector<std::vector<float>>& all, int64_t from,
                                int64_t to) {
  std::vector<int64_t> ids;
  std::vector<float> values;
  for (int64_t i = from; i < to; ++i) {
    ids.push_back(i);
    values.insert(values.end(), all[size_t(i)].begin(), all[size_t(i)].end());
  }
  auto vec = arrow::FixedSizeListArray::make(
                 arrow::Field("item", DataType::float32(), true), kDim, index::make_values(values),
                 arrow::NullBuffer::from_bools(std::vector<bool>(ids.size(), true)))
                 .value();
  auto schema = arrow::Schema::make(
      {arrow::Field("id", DataType::int64(), false), arrow::Field("vec", vec->type(), true)});
  return arrow::RecordBatch::make(schema, {arrow::Int64Array::from_values(ids), vec}).value();
}

std::shared_ptr<const arrow::FixedSizeListArray> centroids_of(
    const std::vector<std::vector<float>>& vectors, uint64_t nlist) {
  std::vector<float> values;
  for (uint64_t p = 0; p < nlist; ++p) {
    values.insert(values.end(), vectors[p + 1].begin(), vectors[p + 1].end());
  }
  return arrow::FixedSizeListArray::make(
             arrow::Field("item", DataType::float32(), true), kDim, index::make_values(values),
             arrow::NullBuffer::from_bools(std::vector<bool>(nlist, true)))
      .value();
}

// Clusters around a few centres, appended in two or three parts, some rows deleted.
VectorTable make_vector_table(std::mt19937_64& rng) {
  VectorTable t;
  const int64_t n = 500 + int64_t(rng() % 1000);
  const int centres = 2 + int(rng() % 5);
  std::normal_distribution<float> noise(0.0f, 0.4f);
  std::mt19937 gen(static_cast<uint32_t>(rng()));
  for (int64_t i = 0; i < n; ++i) {
    std::vector<float> v(kDim);
    const int c = int(i % centres);
    for (int j = 0; j < kDim; ++j) v[j] = (j % centres == c ? 3.0f : 0.0f) + noise(gen);
    // Copies of one vector, so that distances tie.
    if (i % 37 == 5) v = t.vectors[0];
    t.vectors.push_back(std::move(v));
  }
  const int64_t cut = n / 3 + int64_t(rng() % uint64_t(n / 3));
  EXPECT_TRUE(t.table.append({vector_batch(t.vectors, 0, cut)}, 300).has_value());
  EXPECT_TRUE(t.table.append({vector_batch(t.vectors, cut, n)}, 250).has_value());
  std::vector<uint32_t> offsets;
  for (uint32_t o = 0; o < 300 && o < uint32_t(cut); ++o) {
    if (rng() % 10 == 0) {
      offsets.push_back(o);
      t.deleted.insert(int64_t(o));
    }
  }
  if (!offsets.empty()) {
    EXPECT_TRUE(t.table.delete_rows(0, offsets).has_value());
  }
  t.dataset = *t.table.open();
  return t;
}

struct Kind {
  const char* name;
  bool graph;
  bool exact;  // flat codes: probing every partition is the exact search
};

std::vector<index::BuildStage> stages_of(const Kind& k, std::mt19937_64& rng, uint64_t nlist,
                                         const VectorTable& t) {
  index::IvfBuildParams ivf;
  ivf.num_partitions = nlist;
  ivf.centroids = centroids_of(t.vectors, nlist);
  // The shuffle's own settings: batches per partition file and files written side by side.
  ivf.shuffle_partition_batches = 1 + rng() % 64;
  ivf.shuffle_partition_concurrency = 1 + rng() % 4;
  std::vector<index::BuildStage> stages{ivf};
  const std::string name = k.name;
  if (k.graph) {
    index::HnswBuildParams hnsw;
    hnsw.m = 4 + rng() % 12;
    hnsw.ef_construction = 20 + rng() % 80;
    stages.push_back(hnsw);
  }
  if (name.ends_with("PQ")) {
    index::PQBuildParams pq;
    pq.num_sub_vectors = std::vector<size_t>{2, 4, 8}[rng() % 3];
    pq.max_iters = 8;
    pq.sample_rate = 8;
    stages.push_back(pq);
  } else if (name.ends_with("SQ")) {
    stages.push_back(index::SQBuildParams{});
  } else if (name.ends_with("RQ")) {
    stages.push_back(index::RQBuildParams{});
  }
  return stages;
}

// The rows, schema metadata and global buffers of one index file.
struct FileContent {
  arrow::RecordBatch rows;
  std::map<std::string, std::string> metadata;
  std::vector<std::string> buffers;
};

FileContent content_of(const Dataset& ds, const table::IndexMetadata& entry,
                       const std::string& name) {
  FileContent out;
  auto store = dsindex::index_store_for_index(ds, entry);
  EXPECT_TRUE(store.has_value());
  auto reader = (*store)->open_index_file(name);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  out.rows = (*reader)->read_range(0, (*reader)->num_rows()).value();
  for (const auto& [k, v] : (*reader)->schema()->metadata()) out.metadata[k] = v;
  for (uint32_t b = 1;; ++b) {
    auto buf = (*reader)->read_global_buffer(b);
    if (!buf) break;
    out.buffers.emplace_back(reinterpret_cast<const char*>((*buf)->data()), (*buf)->size());
  }
  return out;
}

void expect_same_file(const FileContent& a, const FileContent& b, const std::string& what) {
  EXPECT_TRUE(a.rows.equals(b.rows)) << what << " rows";
  EXPECT_EQ(a.metadata, b.metadata) << what << " metadata";
  // Not printed: a buffer holds every centroid.
  EXPECT_TRUE(a.buffers == b.buffers) << what << " buffers";
}

// The row ids in storage order and, for flat codes, the whole file. The hashes are combined
// modulo 2^64 on purpose.
KEV_INTENDED_WRAP uint64_t digest(const FileContent& f, bool whole) {
  uint64_t h = std::hash<std::string>{}(f.rows.column_by_name("_rowid")->to_string());
  if (!whole) return h;
  h = h * 31 + std::hash<std::string>{}(f.rows.to_string());
  for (const auto& [k, v] : f.metadata) h = h * 31 + std::hash<std::string>{}(k + "=" + v);
  for (const auto& b : f.buffers) h = h * 31 + std::hash<std::string>{}(b);
  return h;
}

// (id, distance) of the k nearest, through the index named `name` probing every partition, or
// exactly without the index.
std::vector<std::pair<int64_t, float>> nearest(const std::shared_ptr<Dataset>& ds,
                                               const std::vector<float>& q, size_t k,
                                               uint64_t nlist, bool use_index,
                                               DistanceType metric) {
  scan::ScanRequest req;
  req.columns = {"id"};
  auto set = scan::set_vector_query(req, *ds, "vec", arrow::Float32Array::from_values(q), k);
  EXPECT_TRUE(set.has_value()) << set.error().to_string();
  req.nearest->minimum_nprobes = nlist;
  req.nearest->ef = 2000;
  req.nearest->use_index = use_index;
  req.nearest->metric_type = metric;
  auto batch = scan::scan_all(ds, req);
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  std::vector<std::pair<int64_t, float>> out;
  if (!batch) return out;
  const auto& ids = batch->column_by_name("id")->as<arrow::Int64Array>();
  const auto& dist = batch->column_by_name("_distance")->as<arrow::Float32Array>();
  for (int64_t i = 0; i < batch->num_rows(); ++i) out.emplace_back(ids.value(i), dist.value(i));
  return out;
}

TEST(WorkerBuildsRandom, VectorKindsBuiltTwiceAreTheSameIndex) {
  const bool print = std::getenv("TORVO_WORKER_BUILDS_DIGESTS") != nullptr;
  const Kind kinds[] = {{"IVF_FLAT", false, true},     {"IVF_PQ", false, false},
                        {"IVF_SQ", false, false},      {"IVF_RQ", false, false},
                        {"IVF_HNSW_FLAT", true, true}, {"IVF_HNSW_PQ", true, false},
                        {"IVF_HNSW_SQ", true, false}};
  for (uint64_t seed : index::seeds()) {
    std::mt19937_64 rng(seed * 104729);
    auto t = make_vector_table(rng);
    for (const auto& kind : kinds) {
      const uint64_t nlist = 1 + rng() % 6;
      const DistanceType metric = std::vector<DistanceType>{
          DistanceType::kL2, DistanceType::kCosine, DistanceType::kDot}[rng() % 3];
      auto stages = stages_of(kind, rng, nlist, t);
      const std::string what = fmt::format("seed {} {} nlist {} {} rows {}", seed, kind.name, nlist,
                                           linalg::to_string(metric), t.vectors.size());
      SCOPED_TRACE(what);
      std::vector<std::vector<float>> keys;
      for (int q = 0; q < 3; ++q) keys.push_back(t.vectors[size_t(rng() % t.vectors.size())]);
      // Each build is searched, then dropped, so that it alone answers for the column.
      struct Built {
        FileContent aux, idx;
        std::vector<std::vector<std::pair<int64_t, float>>> answers;
      };
      std::vector<Built> built;
      for (int b = 0; b < 2; ++b) {
        auto params = std::make_shared<VectorIndexParameters>();
        params->stages = stages;
        params->distance_type = metric;
        CreateIndexBuilder builder(t.dataset, {"vec"}, IndexType::kVector, params);
        builder.name = kind.name;
        auto entry = builder.execute();
        ASSERT_TRUE(entry.has_value()) << entry.error().to_string();
        t.dataset = builder.dataset;
        Built one{content_of(*t.dataset, *entry, "auxiliary.idx"),
                  content_of(*t.dataset, *entry, "index.idx"),
                  {}};
        for (const auto& key : keys) {
          one.answers.push_back(nearest(t.dataset, key, 10, nlist, true, metric));
        }
        built.push_back(std::move(one));
        auto dropped = drop_index(t.dataset, kind.name);
        ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
        t.dataset = *dropped;
      }
      // The rows of every partition, in order, whatever the threads' timing.
      EXPECT_TRUE(built[0].aux.rows.column_by_name("_rowid")->equals(
          *built[1].aux.rows.column_by_name("_rowid")));
      if (kind.exact) {
        expect_same_file(built[0].aux, built[1].aux, "auxiliary.idx");
        // A graph is built by several threads inserting at once: its links may differ, what it
        // finds searching every node may not.
        if (!kind.graph) expect_same_file(built[0].idx, built[1].idx, "index.idx");
      }
      // A walk of the graph under the dot product, which is no distance, may miss rows whatever
      // its beam; under the others a beam wider than every partition finds them all.
      const bool exact = kind.exact && !(kind.graph && metric == DistanceType::kDot);
      for (size_t q = 0; exact && q < keys.size(); ++q) {
        const auto& x = built[0].answers[q];
        const auto& y = built[1].answers[q];
        ASSERT_EQ(x.size(), y.size()) << "query " << q;
        for (size_t i = 0; i < x.size(); ++i) {
          // Rows at one distance (copies of a vector) come out of a graph walk in the order it
          // met them, so a graph's answers are compared by their distances.
          if (kind.graph) {
            EXPECT_EQ(x[i].second, y[i].second) << "query " << q << " place " << i;
          } else {
            EXPECT_EQ(x[i], y[i]) << "query " << q << " place " << i;
          }
        }
      }
      if (print) {
        std::printf("digest %llu %s %016llx\n", static_cast<unsigned long long>(seed), kind.name,
                    static_cast<unsigned long long>(digest(built[0].aux, kind.exact)));
      }
      if (!exact) continue;
      for (size_t q = 0; q < keys.size(); ++q) {
        const auto exact = nearest(t.dataset, keys[q], 10, nlist, false, metric);
        const auto& got = built[0].answers[q];
        ASSERT_EQ(got.size(), exact.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_NEAR(got[i].second, exact[i].second,
                      1e-4f * std::max(1.0f, std::abs(exact[i].second)))
              << "query " << q << " place " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvo
