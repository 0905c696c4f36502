// The cases of the settings: each environment setting and each parameter a caller gives at
// its edges, on the untouched tables of the oldest and a structural version.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "torvo/dataset/difftest/boundary.h"

namespace boundary {

// Appends one case per table, setting and value, each changing a single setting, so a difference
// points at one name and one value. A name added to env_names makes 34 cases (17 values on two
// tables), one added to `caller` 20.
void setting_cases(std::vector<Case>& out) {
  // Settings at their edges, on the untouched tables of the oldest and a structural version.
  const std::vector<std::string> numbers = {"0",          "1",          "2147483647",
                                            "2147483648", "4294967295", "4294967296",
                                            "4294967297", "9223372036854775807",
                                            "9223372036854775808", "18446744073709551615"};
  // Only the environment settings get these, as their values arrive as free text: one past the
  // largest uint64, a negative number, a word, nothing at all, an exponent, a leading space and
  // bytes that are not UTF-8.
  const std::vector<std::string> texts = {"18446744073709551616", "-1", "abc", "", "1e3",
                                          " 7", "\xff\xfe"};
  const std::vector<std::string> env_names = {
      "TORVO_MAX_IOP_SIZE",           "TORVO_IO_THREADS",
      "TORVO_DEFAULT_FRAGMENT_READAHEAD", "TORVO_DEFAULT_IO_BUFFER_SIZE",
      "TORVO_DEFAULT_BATCH_SIZE",     "TORVO_PROCESS_IO_THREADS_LIMIT",
      "TORVO_USE_LITE_SCHEDULER",     "TORVO_READ_CACHE_REPETITION_INDEX",
      "TORVO_FLAT_SEARCH_PERCENT_THRESHOLD", "TORVO_CPU_THREADS",
      "TORVO_IO_CORE_RESERVATION",    "TORVO_SESSION_CACHE_SIZE",
      "TORVO_MEM_POOL_SIZE",          "TORVO_MAX_TEMP_DIRECTORY_SIZE",
      "TORVO_XTR_OVERFETCH",          "TORVO_FTS_FORMAT_VERSION"};
  // Each name must match, letter for letter, the one the child looks up. write_settings_ops, for
  // example, asks for "hnsw_m"; under a misspelled name its any_set is false and the case runs
  // without the write it was meant to test.
  const std::vector<std::string> caller = {"block_size", "read_batch_size", "batch_size",
                                           "fragment_readahead", "io_buffer_size", "limit",
                                           "offset", "take_offset", "take_address", "k",
                                           "nprobes", "ef",
                                           "refine_factor",
                                           // the write, build and optimize parameters
                                           "write_max_rows_per_file", "write_max_rows_per_group",
                                           "write_max_bytes_per_file", "ivf_num_partitions",
                                           "ivf_target_partition_size", "ivf_max_iters",
                                           "ivf_sample_rate", "ivf_shuffle_batches",
                                           "pq_num_sub_vectors", "pq_num_bits", "pq_max_iters",
                                           "pq_sample_rate", "hnsw_m", "hnsw_ef_construction",
                                           "hnsw_max_level", "compact_target_rows",
                                           "compact_max_rows_per_group",
                                           "compact_max_bytes_per_file",
                                           "compact_max_concurrent_tasks", "compact_batch_size",
                                           "compact_source_fragment_cap",
                                           "zonemap_rows_per_zone", "bloom_number_of_items",
                                           "inverted_max_token_length",
                                           "inverted_min_ngram_length",
                                           "inverted_max_ngram_length", "inverted_memory_limit",
                                           "inverted_num_workers",
                                           // positions, lengths and counts, checked answers
                                           "scan_window", "take_offset_pair", "take_range",
                                           "fragment_range", "fragment_take",
                                           "fragment_batch_size", "search_window", "fts_limit",
                                           "take_row_id", "checkout_version", "scan_sizes",
                                           "take_address_pair"};
  // Both names are entries of table_shapes and have to stay so.
  for (const std::string table : {"legacy", "v2_1"}) {
    for (const auto& name : env_names) {
      // A copy for each name, since the texts are added behind the numbers and `numbers` itself is
      // used again for the caller's settings.
      std::vector<std::string> values = numbers;
      values.insert(values.end(), texts.begin(), texts.end());
      for (const auto& v : values) {
        Case c;
        c.table = table;
        // The raw value goes into the environment entry, including the empty one ("NAME=") and the
        // bytes that are not UTF-8.
        c.env = {name + "=" + v};
        // The kind leaves out the table and the value, so the cases of one setting share it.
        c.kind = "setting " + name;
        // The label shows the value as quoted JSON, which keeps the empty text and the leading
        // space visible. The replace handler is needed for the bytes that are not UTF-8: dump's
        // default handler throws on them. Escaping to ASCII keeps the label printable.
        c.text = fmt::format("{} environment {}={}", table, name, nlohmann::json(v).dump(
                                                                      -1, ' ', true,
                                                                      nlohmann::json::error_handler_t::replace));
        out.push_back(std::move(c));
      }
    }
    for (const auto& name : caller) {
      // The numbers sit on both sides of the signed and unsigned 32-bit and 64-bit limits.
      // 4294967296 and 4294967297 expose a narrowing: cut to 32 bits they become 0 and 1, which
      // look like ordinary small values.
      for (const auto& v : numbers) {
        Case c;
        c.table = table;
        c.sets = {name + "=" + v};
        c.kind = "setting " + name;
        // These values are plain digits, so the label needs no quoting or escaping.
        c.text = fmt::format("{} setting {}={}", table, name, v);
        out.push_back(std::move(c));
      }
    }
  }
}

}  // namespace boundary
