/*
 * Keeps opened fragment takers in one process-wide list, most recently used first, so that a
 * repeated take can reuse a taker instead of opening it again. cached_fragment_taker builds a text
 * key, looks it up, and on a miss opens a taker and inserts it. The lock is held inside the lookup
 * and inside the insert but not during the open, so a slow open does not block other lookups.
 */
#include "torvo/dataset/take/taker_cache.h"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/runtime/fork.h"

namespace torvo::take {

namespace {

struct Entry {
  std::string key;
  // Weak, so this reference does not keep the manifest alive; its expiry is what marks the entry
  // for removal.
  std::weak_ptr<const table::Manifest> manifest;
  std::shared_ptr<io::ObjectStore> store;
  std::optional<file::FileReaderOptions> reader_options;
  std::shared_ptr<const FragmentTaker> taker;
};

bool same_options(const std::optional<file::FileReaderOptions>& a,
                  const std::optional<file::FileReaderOptions>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->cache_repetition_index == b->cache_repetition_index &&
         a->validate_on_decode == b->validate_on_decode &&
         a->read_chunk_size == b->read_chunk_size;
}

bool same_manifest(const std::weak_ptr<const table::Manifest>& kept,
                   const std::shared_ptr<const table::Manifest>& mine) {
  // Neither side ordering before the other means both share one control block. The weak pointer
  // keeps that block allocated, so a later manifest cannot be mistaken for this one even if it
  // reuses the old address.
  return !kept.expired() && !kept.owner_before(mine) && !mine.owner_before(kept);
}

class TakerCache {
 public:
  std::shared_ptr<const FragmentTaker> find(const std::string& key, const Dataset& dataset,
                                            const DatasetFiles& files, const Schema& projection) {
    std::lock_guard lock(mu_);
    drop_expired();
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    const Entry& e = *it->second;
    // A mismatch leaves the entry in place; the insert after the caller's open replaces it under
    // the same key.
    if (!same_manifest(e.manifest, dataset.manifest_ptr()) || e.store != dataset.store() ||
        !same_options(e.reader_options, files.reader_options) ||
        !(e.taker->projection() == projection)) {
      return nullptr;
    }
    // Splicing relinks the node without invalidating iterators, so the one in by_key_ and the
    // reference e stay valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return e.taker;
  }

  void insert(Entry entry) {
    std::lock_guard lock(mu_);
    // Two threads can miss on the same key and both open a taker. The later insert wins, and
    // callers holding the earlier taker keep it through their shared_ptr.
    if (auto it = by_key_.find(entry.key); it != by_key_.end()) {
      entries_.erase(it->second);
      by_key_.erase(it);
    }
    entries_.push_front(std::move(entry));
    by_key_[entries_.front().key] = entries_.begin();
    while (entries_.size() > kMaxCachedTakers) {
      // The map goes first because the key is read from the node that pop_back destroys.
      by_key_.erase(entries_.back().key);
      entries_.pop_back();
    }
  }

 private:
  // Entries of versions no handle stands on any more can never be served again.
  void drop_expired() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->manifest.expired()) {
        by_key_.erase(it->key);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A child forked while another thread changed the entries starts with none.
  void renew_after_fork() {
    if (runtime::free_at_fork(mu_)) return;
    new (&entries_) std::list<Entry>;  // the old left as they were
    new (&by_key_) std::unordered_map<std::string, std::list<Entry>::iterator>;
  }

  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  // Declared last, so the mutex and both containers exist before the callback that uses them is
  // set up.
  runtime::ForkRenewal renewal_{[this] { renew_after_fork(); }};
};

// Never destroyed: kept takers hold schedulers and files that must not be closed after the I/O
// pool has gone at exit.
TakerCache& taker_cache() {
  static auto* cache = new TakerCache();
  return *cache;
}

std::string taker_key(const Dataset& dataset, const table::Fragment& fragment,
                      const Schema& projection, TakeColumns columns) {
  // Version 7 of uri u, fragment 3, with only the row id and fields 1 and 2, gives the lines u, 7,
  // 3, 1000 and "1,2,". Only field ids enter the key, so find compares the whole projection as
  // well.
  std::string key = fmt::format("{}\n{}\n{}\n{}{}{}{}\n", dataset.uri(), dataset.version(),
                                fragment.id, columns.with_row_id ? 1 : 0,
                                columns.with_row_addr ? 1 : 0,
                                columns.with_row_last_updated_at_version ? 1 : 0,
                                columns.with_row_created_at_version ? 1 : 0);
  FieldPreorder walk(projection.fields);
  while (const Field* f = walk.next()) key += fmt::format("{},", f->id);
  return key;
}

}  // namespace

Result<std::shared_ptr<const FragmentTaker>> cached_fragment_taker(
    const Dataset& dataset, const table::Fragment& fragment, const Schema& projection,
    TakeColumns columns, const FragmentReadConfig& config) {
  const DatasetFiles files = dataset.files();
  std::string key = taker_key(dataset, fragment, projection, columns);
  if (auto kept = taker_cache().find(key, dataset, files, projection)) return kept;
  TRY_ASSIGN(auto taker, FragmentTaker::open(dataset, fragment, projection, columns, config));
  taker_cache().insert(Entry{std::move(key), dataset.manifest_ptr(), dataset.store(),
                             files.reader_options, taker});
  return taker;
}

}  // namespace torvo::take
