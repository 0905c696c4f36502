// Connections given random storage options: store keys (retries, timeouts, plain HTTP, expiry,
// credentials, refresh offsets; well-formed, malformed, empty, huge) on a local path, a file URL
// and a memory URL, and the new-table keys with values taken or refused. A refused value fails
// the connection with its own text; the store keys change no answer (the built-in stores have no
// network client that would use them); the new-table keys give new tables exactly the data-file
// version, stable row ids and manifest naming that a plain connection's tables get from the same
// settings passed as write parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "torvo/dataset/test_util.h"
#include "torvo/encoding/version.h"
#include "torvodb/connection.h"
#include "torvodb/scannable.h"
#include "torvodb/test_util.h"

namespace torvodb {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<const RecordBatchSource> rows_of(int64_t first, int64_t n) {
  return std::make_shared<BatchListSource>(
      std::vector<arrow::RecordBatch>{torvo::testing::mixed_batch(first, n)});
}

// The data-file versions of a table's files, the stable-row-id flag and whether its first
// version is named in the first manifest naming.
struct Layout {
  std::vector<std::pair<uint32_t, uint32_t>> file_versions;
  bool stable_row_ids = false;
  bool v1_manifest_name = false;
  friend bool operator==(const Layout&, const Layout&) = default;
};

Layout layout_of(const NativeTable& table, const std::optional<std::filesystem::path>& dir) {
  Layout out;
  auto ds = table.dataset().get();
  EXPECT_TRUE(ds) << ds.error().to_string();
  if (!ds) return out;
  for (const auto& f : *(*ds)->manifest().fragments) {
    for (const auto& file : f.files) {
      out.file_versions.emplace_back(file.file_major_version, file.file_minor_version);
    }
  }
  out.stable_row_ids = (*ds)->manifest().uses_stable_row_ids();
  if (dir) out.v1_manifest_name = std::filesystem::exists(*dir / "_versions" / "1.manifest");
  return out;
}

TEST(StorageOptionsRandomTest, StoreKeysChangeNoAnswerAndNewTableKeysActAsWriteParameters) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> store_keys = {
      {"client_max_retries", {"0", "1", "10", "18446744073709551615", "-1", "many", ""}},
      {"client_retry_timeout", {"0", "1", "180", "1000000000", "soon", ""}},
      {"timeout", {"0s", "1ms", "30s", "100000h", "x"}},
      {"connect_timeout", {"0s", "5s", "bad"}},
      {"allow_http", {"true", "false", "TRUE", "1", "yes", ""}},
      {"allow_invalid_certificates", {"true", "false", "maybe"}},
      {"expires_at_millis", {"0", "1", "4102444800000", "18446744073709551615", "never", ""}},
      {"refresh_offset_millis", {"0", "60000", "huge", ""}},
      {"aws_access_key_id", {"AKIDEXAMPLE", ""}},
      {"aws_secret_access_key", {"secret", ""}},
      {"aws_session_token", {"token"}},
      {"azure_storage_account_key", {"a2V5"}},
      {"google_service_account", {"/nonexistent/key.json"}},
      {"region", {"us-east-1", ""}},
  };
  const std::vector<std::string> versions = {"legacy", "0.1", "2.0",  "0.3", "stable",
                                             "2.1",    "2.2", "next", "2.3", "STABLE",
                                             "2.4",    "3",   ""};
  const std::vector<std::string> booleans = {"true", "false", "True", " true", "1", ""};
  auto [first, count] = testing::seed_range("TORVODB_STORAGE_OPTIONS_SEEDS", 40);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto dir = testing::fresh_test_dir("storage_options_" + std::to_string(seed));
    const uint64_t form = rng() % 3;
    const std::string uri = form == 0   ? dir.string()
                            : form == 1 ? "file://" + dir.string()
                                        : "memory://options" + std::to_string(seed);
    std::map<std::string, std::string> options;
    for (const auto& [key, values] : store_keys) {
      if (rng() % 3 == 0) options[key] = values[rng() % values.size()];
    }
    // The new-table keys, each perhaps, and what they must do.
    std::optional<std::string> refusal;
    torvo::WriteParams expected;
    expected.mode = torvo::WriteMode::kCreate;
    if (rng() % 2 == 0) {
      const std::string v = versions[rng() % versions.size()];
      options["new_table_data_storage_version"] = v;
      auto parsed = torvo::encoding::parse_file_version(v);
      if (parsed) {
        expected.data_storage_version = *parsed;
      } else if (!refusal) {
        refusal = "Unknown Torvo storage version: " + v;
      }
    }
    for (const char* key :
         {"new_table_enable_v2_manifest_paths", "new_table_enable_stable_row_ids"}) {
      if (rng() % 2 != 0) continue;
      const std::string v = booleans[rng() % booleans.size()];
      options[key] = v;
      const bool v2 = std::string(key) == "new_table_enable_v2_manifest_paths";
      if (v == "true" || v == "false") {
        (v2 ? expected.enable_v2_manifest_paths : expected.enable_stable_row_ids) = v == "true";
      } else if (!refusal) {
        refusal = std::string(v2 ? "enable_v2_manifest_paths" : "enable_stable_row_ids") +
                  " must be a boolean, received " + v;
      }
    }
    std::string shown;
    for (const auto& [k, v] : options) shown += k + "=" + v + " ";
    SCOPED_TRACE("uri " + uri + " options " + shown);

    auto conn = connect({.uri = uri, .storage_options = options});
    if (refusal) {
      // The keys are read in a fixed order; the first refused one is reported.
      ASSERT_FALSE(conn) << "a malformed new-table setting was taken";
      const std::string text = conn.error().to_string();
      const bool named = text.find("Unknown Torvo storage version") != std::string::npos ||
                         text.find("must be a boolean, received") != std::string::npos;
      EXPECT_TRUE(named) << text;
      std::filesystem::remove_all(dir);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto created = conn->database->create_table({.name = "t", .data = rows_of(0, 5)});
    if (expected.data_storage_version == torvo::encoding::TorvoFileVersion::kLegacy) {
      // The rows hold nulls in a floating-point column, which that layout cannot keep.
      ASSERT_FALSE(created) << "nulls were taken into the legacy layout";
      EXPECT_THAT(created.error().to_string(), HasSubstr("legacy data file layout cannot store"));
      std::filesystem::remove_all(dir);
      continue;
    }
    ASSERT_TRUE(created) << created.error().to_string();
    AddRequest add;
    add.data = rows_of(5, 3);
    auto added = (*created)->add(add);
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(added->version, 2u);
    auto ids = testing::query_ids(**created, {});
    ASSERT_TRUE(ids) << ids.error().to_string();
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, testing::iota_ids(8));
    auto names = conn->database->table_names({});
    ASSERT_TRUE(names) << names.error().to_string();
    EXPECT_EQ(*names, std::vector<std::string>{"t"});
    auto opened = conn->database->open_table({.name = "t"});
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*(*opened)->count_rows(), 8u);

    // The same settings as the write parameters of a table made without a connection.
    auto plain_dir = testing::fresh_test_dir("storage_options_plain_" + std::to_string(seed));
    auto reference = NativeTable::create((plain_dir / "t.torvo").string(), "t", {}, *rows_of(0, 5),
                                         nullptr, expected, std::nullopt);
    ASSERT_TRUE(reference) << reference.error().to_string();
    ASSERT_TRUE((*reference)->add(add));
    const bool on_disk = form != 2;
    EXPECT_EQ(
        layout_of(**created, on_disk ? std::optional(dir / "t.torvo") : std::nullopt),
        layout_of(**reference, on_disk ? std::optional(plain_dir / "t.torvo") : std::nullopt));
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(plain_dir);
  }
}

}  // namespace
}  // namespace torvodb
