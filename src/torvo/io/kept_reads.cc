#include "torvo/io/kept_reads.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <span>
#include <typeinfo>
#include <utility>

#include "platform/base/intended_wrap.h"
#include "torvo/io/object_reader.h"

namespace torvo::io {

KeptReads& KeptReads::process() {
  // Never destroyed: readers may still read while the process exits.
  static auto& kept = *new KeptReads(0);
  return kept;
}

void KeptReads::renew_after_fork() {
  if (runtime::free_at_fork(mu_)) return;
  // The old lists are left as they were.
  new (&files_) decltype(files_);
  new (&recency_) Recency;
  new (&probation_) Recency;
  bytes_ = 0;
  probation_bytes_ = 0;
  new (&asked_) decltype(asked_);
  new (&asked_order_) decltype(asked_order_);
}

void KeptReads::set_capacity(std::uint64_t capacity) {
  std::lock_guard lock(mu_);
  capacity_.store(capacity, std::memory_order_relaxed);
  while (bytes_ > capacity) give_up_oldest();
  // Without room nothing is found, so nothing stays on probation either.
  if (capacity == 0) {
    while (!probation_.empty()) give_up(std::prev(probation_.end()));
  }
}

void KeptReads::set_probation(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  probation_capacity_.store(bytes, std::memory_order_relaxed);
  while (probation_bytes_ > bytes) give_up(std::prev(probation_.end()));
}

std::optional<Bytes> KeptReads::find(const FileKey& file, ByteRange range) {
  if (capacity() == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto reads = files_.find(file);
  if (reads == files_.end()) return std::nullopt;
  // The kept read starting last at or before the range is the only one looked at: kept reads
  // seldom overlap, and a miss only costs the read.
  auto at = reads->second.upper_bound(range.start);
  if (at == reads->second.begin()) return std::nullopt;
  const Recency::iterator read = std::prev(at)->second;
  if (range.end > read->start + read->bytes.size()) return std::nullopt;
  Bytes found = read->bytes.slice(range.start - read->start, range.length());
  if (read->on_probation) {
    take_off_probation(read);  // may give up older reads, never this one's bytes answered
  } else {
    recency_.splice(recency_.begin(), recency_, read);
  }
  return found;
}

void KeptReads::keep(const std::string& file, std::uint64_t start, Bytes bytes) {
  std::lock_guard lock(mu_);
  const std::uint64_t capacity = capacity_.load(std::memory_order_relaxed);
  if (bytes.empty() || bytes.size() > capacity) return;
  const auto entry = files_.try_emplace(file).first;
  FileReads& reads = entry->second;
  if (auto same = reads.find(start); same != reads.end()) {
    const Recency::iterator kept = same->second;
    // The longer of the two stays; one on probation is wanted again.
    if (kept->bytes.size() >= bytes.size()) {
      if (kept->on_probation) take_off_probation(kept);
      return;
    }
    (kept->on_probation ? probation_bytes_ : bytes_) -= kept->bytes.size();
    (kept->on_probation ? probation_ : recency_).erase(kept);
    reads.erase(same);
  }
  bytes_ += bytes.size();
  recency_.push_front(Read{&entry->first, start, std::move(bytes), false});
  reads.emplace(start, recency_.begin());
  while (bytes_ > capacity) give_up_oldest();
}

void KeptReads::keep_on_probation(const std::string& file, std::uint64_t start, Bytes bytes) {
  std::lock_guard lock(mu_);
  const std::uint64_t room = probation_capacity_.load(std::memory_order_relaxed);
  // What moves off probation must fit in the rest.
  if (bytes.empty() || bytes.size() > room ||
      bytes.size() > capacity_.load(std::memory_order_relaxed)) {
    return;
  }
  const auto entry = files_.try_emplace(file).first;
  FileReads& reads = entry->second;
  if (reads.contains(start)) return;
  probation_bytes_ += bytes.size();
  probation_.push_front(Read{&entry->first, start, std::move(bytes), true});
  reads.emplace(start, probation_.begin());
  while (probation_bytes_ > room) give_up(std::prev(probation_.end()));
}

void KeptReads::take_off_probation(Recency::iterator read) {
  probation_bytes_ -= read->bytes.size();
  bytes_ += read->bytes.size();
  read->on_probation = false;
  recency_.splice(recency_.begin(), probation_, read);
  const std::uint64_t capacity = capacity_.load(std::memory_order_relaxed);
  while (bytes_ > capacity) give_up_oldest();
}

void KeptReads::give_up(Recency::iterator read) {
  auto reads = files_.find(*read->file);
  (read->on_probation ? probation_bytes_ : bytes_) -= read->bytes.size();
  reads->second.erase(read->start);
  (read->on_probation ? probation_ : recency_).erase(read);
  if (reads->second.empty()) files_.erase(reads);
}

void KeptReads::give_up_oldest() { give_up(std::prev(recency_.end())); }

bool KeptReads::asked_before(const std::string& file, std::uint64_t start, std::uint64_t length) {
  // Multiplies by odd constants, modulo 2^64, so that neighbouring ranges differ in many bits.
  const std::uint64_t h = std::hash<std::string>{}(file) ^
                          base::wrapping_mul<std::uint64_t>(start, 0x9E3779B97F4A7C15ull) ^
                          base::wrapping_mul<std::uint64_t>(length, 0xC2B2AE3D27D4EB4Full);
  std::lock_guard lock(mu_);
  if (asked_.contains(h)) return true;
  if (asked_order_.size() == kRecalledReads) {
    asked_.erase(asked_order_.front());
    asked_order_.pop_front();
  }
  asked_.insert(h);
  asked_order_.push_back(h);
  return false;
}

std::uint64_t KeptReads::bytes_kept() const {
  std::lock_guard lock(mu_);
  return bytes_ + probation_bytes_;
}

std::uint64_t KeptReads::bytes_on_probation() const {
  std::lock_guard lock(mu_);
  return probation_bytes_;
}

namespace {

// The reader itself when it reads a small object fetched whole on the first read, else null.
SmallReader* as_small(RangeReader& r) {
  return typeid(r) == typeid(SmallReader) ? static_cast<SmallReader*>(&r) : nullptr;
}

class KeepingReader final : public RangeReader {
 public:
  KeepingReader(std::shared_ptr<RangeReader> inner,
                std::shared_ptr<const KeptFileIdentity> identity, std::uint64_t size,
                KeptReads& kept)
      : inner_(std::move(inner)),
        identity_(std::move(identity)),
        key_(identity_->name, identity_->hash),
        size_(size),
        kept_(kept),
        small_(as_small(*inner_)) {}

  std::string debug_string() const override { return inner_->debug_string(); }
  std::size_t deep_size_of_children() const override {
    return inner_->deep_size() + identity_->name.capacity();
  }
  const ObjectPath& path() const override { return inner_->path(); }
  std::uint64_t block_size() const override { return inner_->block_size(); }
  std::uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  ClientResult<std::uint64_t> size() override { return size_; }
  ClientResult<Bytes> read_all() override { return inner_->read_all(); }
  bool reads_small_ranges_inline() const override { return inner_->reads_small_ranges_inline(); }

  ClientResult<Bytes> read_range(ByteRange range) override {
    if (!keeps(range)) return inner_->read_range(range);
    return kept_or_read(range);
  }

  std::optional<Bytes> kept(ByteRange range) {
    if (keeps(range)) {
      if (auto hit = kept_.find(key_, range)) return hit;
    }
    if (small_ != nullptr) return small_->held(range);
    return std::nullopt;
  }

  ClientResult<void> read_range_into(ByteRange range,
                                     std::span<const std::span<std::uint8_t>> parts) override {
    if (!keeps(range)) return inner_->read_range_into(range, parts);
    std::size_t room = 0;
    for (const auto& part : parts) room += part.size();
    // A wrong fit is the inner reader's to report.
    if (room != range.length()) return inner_->read_range_into(range, parts);
    auto bytes = kept_or_read(range);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    const std::uint8_t* from = bytes->data();
    for (const auto& part : parts) {
      if (!part.empty()) std::memcpy(part.data(), from, part.size());
      from += part.size();
    }
    return {};
  }

 protected:
  std::size_t record_size() const override { return sizeof(*this); }

 private:
  // Narrow reads are widened to whole blocks, so that the neighbouring rows' pages, which the
  // next query is likely to ask for, come with them at no further cost.
  static constexpr std::uint64_t kBlock = 4096;
  // A file of at most this many bytes (a small table's) is read whole at its first read: its
  // pages and its metadata, which lie blocks apart, then take one read of the store, not two.
  static constexpr std::uint64_t kReadWhole = 4 * kBlock;

  bool keeps(ByteRange range) const {
    return range.end > range.start && range.end <= size_ &&
           range.length() <= KeptReads::kLongestKeptRead;
  }

  // `end` rounded up to a whole block, but never past the file: rounded without adding first,
  // so an end near 2^64 cannot wrap to the start of the file.
  std::uint64_t round_up_within_file(std::uint64_t end) const {
    if (end % kBlock == 0) return std::min(size_, end);
    if (end / kBlock >= size_ / kBlock) return size_;
    return (end / kBlock + 1) * kBlock;
  }

  ClientResult<Bytes> kept_or_read(ByteRange range) {
    if (auto hit = kept_.find(key_, range)) return std::move(*hit);
    const ByteRange blocks{range.start / kBlock * kBlock,
                           round_up_within_file(range.end)};
    // Only when the kept reads have room for the whole file: otherwise nothing would be kept,
    // and the read would take more bytes than its blocks for nothing. A failed or short read of
    // the whole file leaves the read to its blocks below, which answer or fail as they would
    // have without it.
    if (size_ <= kReadWhole && blocks.length() < size_ && size_ <= kept_.capacity()) {
      if (auto whole = inner_->read_range({0, size_}); whole && whole->size() == size_) {
        kept_.keep(identity_->name, 0, *whole);
        return whole->slice(range.start, range.length());
      }
    }
    bool on_probation = false;
    if (blocks.length() > KeptReads::kLongestReadKeptAtOnce) {
      if (kept_.capacity() == 0) return inner_->read_range(range);
      if (!kept_.asked_before(identity_->name, blocks.start, blocks.length())) {
        if (kept_.probation() < blocks.length()) return inner_->read_range(range);
        on_probation = true;
      }
    }
    auto bytes = inner_->read_range(blocks);
    if (!bytes) return bytes;
    if (bytes->size() != blocks.length()) return inner_->read_range(range);
    if (on_probation) {
      kept_.keep_on_probation(identity_->name, blocks.start, *bytes);
    } else {
      kept_.keep(identity_->name, blocks.start, *bytes);
    }
    return bytes->slice(range.start - blocks.start, range.length());
  }

  const std::shared_ptr<RangeReader> inner_;
  const std::shared_ptr<const KeptFileIdentity> identity_;  // never null
  const KeptReads::FileKey key_;                            // of identity_
  const std::uint64_t size_;
  KeptReads& kept_;
  const SmallReader* const small_;  // inner_, when it is a small object's reader
};

}  // namespace

std::shared_ptr<RangeReader> keeping_reads(std::shared_ptr<RangeReader> inner,
                                           std::string identity, std::uint64_t size,
                                           KeptReads& kept) {
  return keeping_reads(std::move(inner),
                       std::make_shared<const KeptFileIdentity>(std::move(identity)), size, kept);
}

std::shared_ptr<RangeReader> keeping_reads(std::shared_ptr<RangeReader> inner,
                                           std::shared_ptr<const KeptFileIdentity> identity,
                                           std::uint64_t size, KeptReads& kept) {
  return std::make_shared<KeepingReader>(std::move(inner), std::move(identity), size, kept);
}

std::optional<Bytes> kept_bytes(RangeReader& reader, ByteRange range) {
  // Both are final: a type's identity tells them, at less cost than a cast.
  const std::type_info& type = typeid(reader);
  if (type == typeid(KeepingReader)) return static_cast<KeepingReader&>(reader).kept(range);
  if (type == typeid(SmallReader)) return static_cast<const SmallReader&>(reader).held(range);
  return std::nullopt;
}

}  // namespace torvo::io
