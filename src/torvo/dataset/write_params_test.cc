/*
 * Pins the values a default-constructed WriteParams starts with, so a changed default fails here.
 * It also checks that with_storage_version keeps the default mode, and that the registry comes
 * from the session once one is set.
 */
#include "torvo/dataset/write_params.h"

#include <gtest/gtest.h>

#include "torvo/dataset/dataset.h"

namespace torvo {
namespace {

TEST(WriteParamsTest, Defaults) {
  WriteParams p;
  EXPECT_EQ(p.max_rows_per_file, 1048576u);
  EXPECT_EQ(p.max_rows_per_group, 1024u);
  // 90 GiB: 90 * 1024 * 1024 * 1024.
  EXPECT_EQ(p.max_bytes_per_file, 96636764160u);
  EXPECT_EQ(p.mode, WriteMode::kCreate);
  EXPECT_FALSE(p.data_storage_version.has_value());
  EXPECT_TRUE(p.enable_v2_manifest_paths);
  EXPECT_FALSE(p.enable_stable_row_ids);
  ASSERT_TRUE(p.auto_cleanup.has_value());
  EXPECT_EQ(p.auto_cleanup->interval, 20u);
  // 14 days of 86400 seconds.
  EXPECT_EQ(p.auto_cleanup->older_than_seconds, 1209600);
  EXPECT_EQ(p.auto_cleanup->older_than_nanos, 0u);
  EXPECT_FALSE(p.skip_auto_cleanup);
  EXPECT_FALSE(p.allow_external_blob_outside_bases);
  EXPECT_FALSE(p.initial_bases || p.target_bases || p.target_base_names_or_paths);
  EXPECT_FALSE(p.session || p.commit_handler || p.transaction_properties || p.store_params);
  EXPECT_EQ(p.progress->debug_string(), "NoopFragmentWriteProgress");

  // Copies share one progress object.
  WriteParams copy = p;
  EXPECT_EQ(copy.progress, p.progress);

  WriteParams versioned = WriteParams::with_storage_version(encoding::TorvoFileVersion::kV2_1);
  EXPECT_EQ(versioned.data_storage_version, encoding::TorvoFileVersion::kV2_1);
  EXPECT_EQ(versioned.mode, WriteMode::kCreate);
}

TEST(WriteParamsTest, StoreRegistryIsTheSessionsOrANewOne) {
  WriteParams p;
  auto a = p.store_registry();
  auto b = p.store_registry();
  // With no session set nothing is cached in the params: two calls on the same object return two
  // distinct registries.
  EXPECT_NE(a, b);
  for (const char* scheme : {"memory", "file", "file-object-store"}) {
    EXPECT_TRUE(a->get_provider(scheme)) << scheme;
  }
  EXPECT_FALSE(a->get_provider("s3"));

  p.session = Session::make_default();
  // This compares pointers, so an equal but separate registry would fail.
  EXPECT_EQ(p.store_registry(), p.session->registry());
}

}  // namespace
}  // namespace torvo
