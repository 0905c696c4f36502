/*
 * Keeps objects in an ordered map from path to bytes and answers store calls by looking entries up
 * or replacing them whole. Calls that change the map hold the lock exclusively, lookups and
 * listings hold it shared, and results carry their own values instead of references into the map.
 * Every stored entry takes a tag from one counter under the exclusive lock, so overwriting or
 * copying gives a new tag. A multipart upload gathers its parts outside the map and reaches it
 * once, at complete(), through the same put_opts as a plain write.
 */
#include "torvo/io/memory_store.h"

#include <fmt/format.h>

#include <mutex>

namespace torvo::io {
namespace {

class MemoryUpload final : public MultipartUpload {
 public:
  MemoryUpload(std::shared_ptr<InMemoryStore> store, ObjectPath path, PutOptions options)
      : store_(std::move(store)),
        path_(std::move(path)),
        options_(options),
        parts_(std::make_shared<Parts>()) {}

  std::string debug_string() const override {
    return fmt::format("InMemoryUpload({})", path_.as_str());
  }

  PendingPart put_part(PutPayload payload) override {
    // The slot is reserved here, when the part is announced, not when its closure runs. If parts A
    // and B are announced in that order and B finishes first, the object is still A followed by B.
    std::size_t index;
    {
      std::lock_guard lock(parts_->mu);
      index = parts_->data.size();
      parts_->data.emplace_back();
    }
    // The closure shares ownership of the part list instead of pointing at the upload, so it can
    // still run after the upload object is gone.
    auto parts = parts_;
    return [parts, index, payload = std::move(payload)]() -> ClientResult<void> {
      // Joining the chunks happens before the lock, so parts can do that work in parallel. The
      // slot is found by index because a later put_part may have moved the vector's elements.
      Bytes b = payload.concat();
      std::lock_guard lock(parts->mu);
      parts->data[index] = std::move(b);
      return {};
    };
  }

  ClientResult<PutResult> complete() override {
    PutPayload all;
    {
      std::lock_guard lock(parts_->mu);
      // A part whose closure has not run still has its default-constructed slot here, so the
      // pending parts must finish before complete() is called.
      all.chunks = parts_->data;
    }
    return store_->put_opts(path_, std::move(all), options_);
  }

  // Nothing has entered the map before complete(), so there is nothing to undo.
  ClientResult<void> abort() override { return {}; }

 private:
  struct Parts {
    std::mutex mu;
    std::vector<Bytes> data;  // guarded by mu, in put_part order
  };
  std::shared_ptr<InMemoryStore> store_;
  ObjectPath path_;
  PutOptions options_;
  std::shared_ptr<Parts> parts_;
};

// Strictly below: for prefix "a/b", the path "a/b/c" matches while "a/b" itself and "a/bc" do not.
bool below(const ObjectPath& path, const std::optional<ObjectPath>& prefix) {
  if (!prefix || prefix->is_root()) return true;
  return path != *prefix && path.starts_with(*prefix);
}

}  // namespace

ObjectMeta InMemoryStore::meta_locked(const ObjectPath& path, const Entry& e) const {
  return ObjectMeta{path, e.last_modified, e.data.size(), std::to_string(e.e_tag), std::nullopt};
}

ClientResult<PutResult> InMemoryStore::put_opts(const ObjectPath& path, PutPayload payload,
                                                const PutOptions& options) {
  // Joined before locking, so a large payload does not hold up other callers.
  Bytes data = payload.concat();
  std::unique_lock lock(mu_);
  // The check and the insert share one exclusive lock, so of two concurrent creates of a path just
  // one succeeds. A refused create uses up no tag.
  if (options.mode == PutMode::kCreate && objects_.contains(path))
    return std::unexpected(ClientError::already_exists(path.as_str()));
  const std::uint64_t tag = next_e_tag_++;
  objects_[path] = Entry{std::move(data), std::chrono::system_clock::now(), tag};
  return PutResult{std::to_string(tag), std::nullopt};
}

ClientResult<std::unique_ptr<MultipartUpload>> InMemoryStore::put_multipart_opts(
    const ObjectPath& path, const PutOptions& options) {
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<MemoryUpload>(shared_from_this(), path, options));
}

ClientResult<GetResult> InMemoryStore::get_opts(const ObjectPath& path, const GetOptions& options) {
  std::shared_lock lock(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(ClientError::not_found(path.as_str()));
  GetResult result;
  result.meta = meta_locked(path, it->second);
  // From here on the call works on its own Bytes value, so the lock can go and a later overwrite
  // or delete of the entry does not change which bytes this result reads.
  const Bytes data = it->second.data;
  lock.unlock();
  ByteRange range{0, data.size()};
  if (options.range) {
    // A range past the end fails as a short read of a local file does: a clipped answer would
    // reach the readers above as a truncated buffer.
    const ByteRange& wanted = *options.range;
    if (wanted.length() > 0 && wanted.end > data.size()) {
      // For a 10-byte object, range 8..12 reports 4 wanted and 2 got; range 15..20 reports 5 and
      // 0, the test keeping the unsigned subtraction from wrapping.
      const std::uint64_t got = wanted.start < data.size() ? data.size() - wanted.start : 0;
      return std::unexpected(short_read_error(kMemoryStoreLabel, wanted.length(), got));
    }
    TRY_ASSIGN(range, resolve_range(kMemoryStoreLabel, wanted, data.size()));
  }
  result.range = range;
  if (!options.head) {
    result.read_body = [data, range]() -> ClientResult<Bytes> {
      return data.slice(range.start, range.length());
    };
  }
  return result;
}

ClientResult<void> InMemoryStore::delete_object(const ObjectPath& path) {
  std::unique_lock lock(mu_);
  if (objects_.erase(path) == 0) return std::unexpected(ClientError::not_found(path.as_str()));
  return {};
}

MetaStream InMemoryStore::list(const std::optional<ObjectPath>& prefix) {
  std::vector<ClientResult<ObjectMeta>> items;
  {
    std::shared_lock lock(mu_);
    for (const auto& [path, e] : objects_)
      if (below(path, prefix)) items.push_back(meta_locked(path, e));
  }
  return MetaStream::from_vector(std::move(items));
}

ClientResult<ListResult> InMemoryStore::list_with_delimiter(
    const std::optional<ObjectPath>& prefix) {
  const ObjectPath base = prefix.value_or(ObjectPath());
  ListResult out;
  std::shared_lock lock(mu_);
  std::vector<std::string_view> rest;
  for (const auto& [path, e] : objects_) {
    // An empty rest means the object sits at the prefix itself, which is not an entry of that
    // directory.
    if (!path.strip_prefix(base, rest) || rest.empty()) continue;
    if (rest.size() == 1) {
      out.objects.push_back(meta_locked(path, e));
    } else {
      // Fallback value: for the stored segment "50%25", child() would escape the percent sign
      // again and give "50%2525", a directory that does not exist.
      ObjectPath dir = base.child(rest[0]);
      // child() escapes leniently; the segment is already a valid segment, so parse instead.
      auto parsed = ObjectPath::parse(base.is_root() ? std::string(rest[0])
                                                     : base.as_str() + "/" + std::string(rest[0]));
      if (parsed) dir = *parsed;
      // Comparing with the last prefix is enough, since the map is sorted by path text and paths
      // sharing "dir/" are neighbours. Under "d", the objects "d/b/1" and "d/b/2" yield "d/b"
      // once.
      if (out.common_prefixes.empty() || out.common_prefixes.back() != dir)
        out.common_prefixes.push_back(std::move(dir));
    }
  }
  return out;
}

ClientResult<void> InMemoryStore::copy_impl(const ObjectPath& from, const ObjectPath& to,
                                            bool overwrite, bool remove_source) {
  std::unique_lock lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return std::unexpected(ClientError::not_found(from.as_str()));
  // Without overwrite, a source equal to the target also ends here, because the source counts as
  // the existing object.
  if (!overwrite && objects_.contains(to))
    return std::unexpected(ClientError::already_exists(to.as_str()));
  // Built before the erase below, which invalidates `it`. The target gets a fresh time and tag,
  // not those of the source.
  Entry e{it->second.data, std::chrono::system_clock::now(), next_e_tag_++};
  // Renaming a path onto itself leaves the entry in place and just renews its time and tag.
  if (remove_source && from != to) objects_.erase(it);
  objects_[to] = std::move(e);
  return {};
}

ClientResult<void> InMemoryStore::copy(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, true, false);
}
ClientResult<void> InMemoryStore::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, false, false);
}
ClientResult<void> InMemoryStore::rename(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, true, true);
}
ClientResult<void> InMemoryStore::rename_if_not_exists(const ObjectPath& from,
                                                       const ObjectPath& to) {
  return copy_impl(from, to, false, true);
}

}  // namespace torvo::io
