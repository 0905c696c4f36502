// Helpers shared by dataset_test.cc and refs_test.cc.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc/writer.h"
#include "torvo/dataset/commit/commit_builder.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/dataset.h"
#include "torvo/dataset/fragment_reader.h"
#include "torvo/dataset/index/create.h"
#include "torvo/dataset/plan_display.h"
#include "torvo/dataset/refs.h"
#include "torvo/dataset/table_test_util.h"
#include "torvo/dataset/test_util.h"
#include "torvo/dataset/write/insert.h"
#include "torvo/io/test_util.h"
#include "torvo/table/deletion.h"
#include "torvo/table/manifest_io.h"
#include "torvo/table/memory_manifest_store.h"
#include "torvo/table/row_versions.h"

namespace torvo {
namespace {

using testing::memory_table;
using testing::mixed_batch;

// True only when the call failed and its rendered error contains the text, so a test that expects
// a failure also fails when the call succeeds. The match is a case-sensitive substring search, and
// an empty text matches every failure.
template <class T>
bool has_text(const Result<T>& r, std::string_view text) {
  // The short circuit matters: error() may be asked for only once the result is known to hold no
  // value.
  return !r.has_value() && r.error().to_string().find(text) != std::string::npos;
}

}  // namespace
}  // namespace torvo
