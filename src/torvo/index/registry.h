// The scalar index kinds, found by name or by the details record stored with an index.
//
//   TRY_ASSIGN(auto plugin, IndexPluginRegistry::global()->get_by_details_url(details));
//   TRY_ASSIGN(auto index, plugin->open_index(store, details, cache));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/type.h"
#include "torvo/cache/torvo_cache.h"
#include "torvo/index/build_progress.h"
#include "torvo/index/expression.h"
#include "torvo/index/scalar_index.h"

namespace torvo::index {

// The details record kept in an index's metadata: a type URL and an encoded message.
struct IndexDetails {
  std::string type_url;
  std::string value;
  friend bool operator==(const IndexDetails&, const IndexDetails&) = default;
};

// What a plugin checked and parsed before training.
class TrainingRequest {
 public:
  virtual ~TrainingRequest() = default;
  virtual TrainingCriteria criteria() const { return {}; }
};

struct IndexBuildResult {
  IndexDetails index_details;
  uint32_t index_version = 0;
  std::vector<IndexFile> files;
};

class IndexPluginRegistry;

class ScalarIndexPlugin {
 public:
  virtual ~ScalarIndexPlugin() = default;
  virtual std::string debug_name() const = 0;
  virtual Result<std::unique_ptr<TrainingRequest>> new_training_request(
      const std::string& params, const arrow::Field& field) const = 0;
  // `data` has the indexed column as `value` and the row ids as `_rowid`, in any order.
  // `progress` hears of the stages of the kinds that report them.
  virtual Result<IndexBuildResult> train(
      BatchStream& data, IndexStore& store, const TrainingRequest& request,
      const std::optional<std::vector<uint32_t>>& fragments,
      const std::shared_ptr<IndexBuildProgress>& progress) const = 0;
  Result<IndexBuildResult> train(BatchStream& data, IndexStore& store,
                                 const TrainingRequest& request,
                                 const std::optional<std::vector<uint32_t>>& fragments) const {
    return train(data, store, request, fragments, std::make_shared<NoopIndexBuildProgress>());
  }
  virtual std::string_view name() const = 0;
  virtual bool is_exact() const = 0;
  virtual uint32_t version() const = 0;
  virtual IndexQueryParserRef new_query_parser(const std::string& index_name,
                                               const IndexDetails& details) const = 0;
  virtual Result<ScalarIndexRef> load_index(IndexStoreRef store, const IndexDetails& details,
                                            const TorvoCache& cache) const = 0;
  // Statistics an index keeps in its files, read without loading it: compact JSON text, or none
  // for a kind that keeps none.
  virtual Result<std::optional<std::string>> read_statistics(IndexStoreRef) const {
    return std::nullopt;
  }
  virtual void set_registry(std::shared_ptr<const IndexPluginRegistry>) {}
  // Compact JSON describing the details; an empty object unless the kind says more.
  virtual Result<std::string> details_json(const IndexDetails&) const { return std::string("{}"); }
};
using ScalarIndexPluginRef = std::shared_ptr<ScalarIndexPlugin>;

// "BTreeIndexDetails" -> "btree": lower-cased, every "indexdetails" removed from names longer
// than 11 bytes that end with it. One map serves both the details type of a stored index and the
// lower-case kind a training request names ("btree"), so a details type is matched by its kind,
// whatever its letter case.
std::string plugin_key(std::string_view type_name);

class IndexPluginRegistry : public std::enable_shared_from_this<IndexPluginRegistry> {
 public:
  static std::shared_ptr<const IndexPluginRegistry> global();
  static std::shared_ptr<IndexPluginRegistry> with_builtin_plugins();

  Result<ScalarIndexPluginRef> get_by_name(const std::string& key) const;
  Result<ScalarIndexPluginRef> get_by_details_url(const IndexDetails& details) const;

 private:
  std::map<std::string, ScalarIndexPluginRef> plugins_;
};

inline constexpr std::string_view kBTreeDetailsUrl = "/torvo.table.BTreeIndexDetails";
inline constexpr std::string_view kBitmapDetailsUrl = "/torvo.table.BitmapIndexDetails";
inline constexpr std::string_view kZoneMapDetailsUrl = "/torvo.table.ZoneMapIndexDetails";
inline constexpr std::string_view kBloomFilterDetailsUrl =
    "/torvo.index.pb.BloomFilterIndexDetails";

}  // namespace torvo::index
