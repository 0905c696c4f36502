/*
 * Checks the diagnostic text of write parameters by searching the rendered string for expected
 * pieces, not by comparing it whole. One test covers default values, durations, hidden secrets,
 * sessions and storage versions; the other covers caller objects whose debug text throws. Each
 * search checks the wording and order inside its own piece, but not the order of the pieces among
 * themselves. Most failures print the full text, which shows what was rendered instead.
 */
#include "torvo/dataset/write/params_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "torvo/dataset/dataset.h"
#include "torvo/io/object_store.h"
#include "torvo/io/storage_options.h"
#include "torvo/io/url.h"

namespace torvo {
namespace {

TEST(WriteParamsTextTest, DefaultsAndDurations) {
  const std::string text = write_params_text(WriteParams{});
  // The gap between the first two pieces leaves out max_bytes_per_file, so its default is not
  // pinned here. The 1209600 seconds of older_than are 14 days.
  for (const char* part :
       {"WriteParams { max_rows_per_file: 1048576, max_rows_per_group: 1024, ",
        "mode: Create, store_params: None, progress: NoopFragmentWriteProgress, "
        "commit_handler: None, data_storage_version: None, enable_stable_row_ids: false, "
        "enable_v2_manifest_paths: true, session: None, ",
        "auto_cleanup: Some(AutoCleanupParams { interval: 20, older_than: TimeDelta { secs: "
        "1209600, nanos: 0 } }), skip_auto_cleanup: false, transaction_properties: None, "
        "initial_bases: None, target_bases: None, target_base_names_or_paths: None, "
        "allow_external_blob_outside_bases: false }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }

  // The refresh offset is given as an option string, and the accessor reports it as the number
  // 250, shown as 250ms. The 60s is the default of a separate field in the store parameters.
  io::ObjectStoreParams store;
  store.storage_options_accessor = io::StorageOptionsAccessor::with_static_options(
      {{"secret_access_key", "hidden"}, {"refresh_offset_millis", "250"}});
  const std::string params = debug_value(store).render(false);
  EXPECT_NE(params.find("s3_credentials_refresh_offset: 60s"), std::string::npos) << params;
  EXPECT_NE(params.find("StorageOptionsAccessor { has_initial_options: true, has_provider: "
                        "false, refresh_offset: 250ms }"),
            std::string::npos)
      << params;
  // Searches the whole output for the option's value, so it would also catch a leak through
  // another field.
  EXPECT_EQ(params.find("hidden"), std::string::npos);  // options never appear
  EXPECT_NE(params.find("object_store: None"), std::string::npos) << params;

  // Refresh offsets in their unit form; a ready-made store as the nameless (store, URL) pair.
  const std::pair<const char*, const char*> offsets[] = {{"0", "refresh_offset: 0ns"},
                                                         {"60000", "refresh_offset: 60s"},
                                                         {"250", "refresh_offset: 250ms"},
                                                         {"18446744073709551615",
                                                          "refresh_offset: 18446744073709551.615s"}};
  // The first three offsets take the nanosecond path. The last is the largest unsigned 64-bit
  // number, far above the 9223372036854 limit of that path, and so exercises the manual split into
  // 18446744073709551 seconds and 615 thousandths.
  for (const auto& [millis, shown] : offsets) {
    io::ObjectStoreParams p;
    p.storage_options_accessor =
        io::StorageOptionsAccessor::with_static_options({{"refresh_offset_millis", millis}});
    EXPECT_NE(debug_value(p).render(false).find(shown), std::string::npos)
        << debug_value(p).render(false);
  }
  io::ObjectStoreParams ready;
  ready.object_store = std::pair(io::ObjectStore::memory()->inner, *io::Url::parse("memory:///t"));
  const std::string with_store = debug_value(ready).render(false);
  // Two opening parentheses are expected: one belongs to Some, the other to the pair with the
  // empty name.
  EXPECT_NE(with_store.find("object_store: Some(("), std::string::npos) << with_store;
  // A password in the store's URL is never shown; the user name and the rest of it are.
  ready.object_store->second = *io::Url::parse("s3://user:hunter2@bucket/path?x=1");
  const std::string with_password = debug_value(ready).render(false);
  // Both directions are checked: the password must be gone, and the URL around the mask must still
  // be readable, query included.
  EXPECT_EQ(with_password.find("hunter2"), std::string::npos) << with_password;
  EXPECT_NE(with_password.find("s3://user:****@bucket/path?x=1"), std::string::npos)
      << with_password;

  // A session shows its own record, also in the multi-line form.
  WriteParams with_session;
  // The new session's caches are empty, hence the zero item and byte counts expected below.
  with_session.session =
      std::make_shared<Session>(1 << 20, 1 << 20, io::ObjectStoreRegistry::new_default());
  EXPECT_NE(write_params_text(with_session)
                .find("session: Some(Session { index_cache: IndexCache(items=0), "
                      "file_metadata_cache: TorvoCache(items=0, size_bytes=0), "
                      "index_extensions: [] })"),
            std::string::npos)
      << write_params_text(with_session);
  // A substring search makes the eight spaces a minimum, since a deeper indent matches too. The
  // comma at the end belongs to the piece, so the separator after the field is checked as well.
  EXPECT_NE(write_params_text(with_session, true).find("        index_cache: IndexCache(items=0),"),
            std::string::npos)
      << write_params_text(with_session, true);

  // The defaults above show None for this field, so this covers the branch where a version is set.
  WriteParams v21 = WriteParams::with_storage_version(encoding::TorvoFileVersion::kV2_1);
  EXPECT_NE(write_params_text(v21).find("data_storage_version: Some(V2_1)"), std::string::npos);
}

// Objects the caller supplied whose debug text throws show as what they are and what they threw,
// and the rest of the text is there as ever.
TEST(WriteParamsTextTest, ADebugTextThatThrowsShowsWhatItThrew) {
  // Building the text calls debug_string alone; the two callbacks just return success and play no
  // part in the result.
  struct Progress final : FragmentWriteProgress {
    std::string debug_string() const override { throw std::runtime_error("no text"); }
    Result<void> on_fragment_started(const table::Fragment&) override { return {}; }
    Result<void> on_fragment_finished(const table::Fragment&) override { return {}; }
  };
  struct Handler final : table::CommitHandler {
    // Throws an int, which carries no message as a std::exception does, so the text falls back to
    // "unknown exception".
    std::string debug_string() const override { throw 3; }
    table::CommitResult commit(table::Manifest&, const std::vector<table::IndexMetadata>*,
                               const io::ObjectPath&, const io::ObjectStore&,
                               const table::ManifestWriter&, table::ManifestNamingScheme,
                               const table::pb::Transaction*) const override {
      return std::unexpected(table::CommitError::conflict());
    }
  };
  WriteParams params;
  params.progress = std::make_shared<Progress>();
  params.commit_handler = std::make_shared<Handler>();
  const std::string text = write_params_text(params);
  // The last piece is a field listed after both throwing objects, so finding it shows that the
  // record was carried on past them.
  for (const char* part :
       {"progress: FragmentWriteProgress { debug text threw: no text }",
        "commit_handler: Some(CommitHandler { debug text threw: unknown exception })",
        "enable_v2_manifest_paths: true"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

}  // namespace
}  // namespace torvo
