// Commit handlers for tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvo/table/commit.h"

namespace torvo::table::testing {

// A handler that runs `before` once, as its first commit starts (what other writers and a
// cleanup do between a commit's look for the newest version and its put), and otherwise does
// what `inner` does.
class BeforeFirstCommit final : public CommitHandler {
 public:
  BeforeFirstCommit(std::shared_ptr<const CommitHandler> inner, std::function<void()> before)
      : inner_(std::move(inner)), before_(std::move(before)) {}
  std::string debug_string() const override { return "BeforeFirstCommit"; }
  CommitResult commit(Manifest& manifest, const std::vector<IndexMetadata>* indices,
                      const io::ObjectPath& base, const io::ObjectStore& store,
                      const ManifestWriter& writer, ManifestNamingScheme scheme,
                      const pb::Transaction* transaction) const override {
    if (before_) std::exchange(before_, nullptr)();
    return inner_->commit(manifest, indices, base, store, writer, scheme, transaction);
  }
  Result<ManifestLocation> resolve_latest_location(const io::ObjectPath& base,
                                                   const io::ObjectStore& store) const override {
    return inner_->resolve_latest_location(base, store);
  }
  Result<ManifestLocation> resolve_version_location(const io::ObjectPath& base, uint64_t version,
                                                    const io::ObjectStore& store) const override {
    return inner_->resolve_version_location(base, version, store);
  }
  Result<std::vector<ManifestLocation>> list_manifest_locations(
      const io::ObjectPath& base, const io::ObjectStore& store) const override {
    return inner_->list_manifest_locations(base, store);
  }

 private:
  std::shared_ptr<const CommitHandler> inner_;
  mutable std::function<void()> before_;
};

}  // namespace torvo::table::testing
