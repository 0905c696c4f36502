/*
 * Keeps the sizes of objects finished under watched directories. WriteWatches hands out watches
 * and lists them by weak reference, so a watch lives as long as its holders keep it, and its
 * deleter takes it off the list. covering() picks the watches for a path, either for an immediate
 * record or forget, or for a RecordingWriter, which carries them until its object is finished.
 */
#include "torvo/io/write_watch.h"

#include <algorithm>

namespace torvo::io {

// "a/b" becomes "a/b/", so that "a/bc" is not taken for a member. An empty directory gives an
// empty prefix, which matches any non-empty path.
WriteWatch::WriteWatch(const ObjectPath& dir)
    : prefix_(dir.as_str().empty() ? std::string() : dir.as_str() + "/") {}

bool WriteWatch::covers(const ObjectPath& path) const {
  // The strict size comparison leaves at least one character after the prefix: under "a/b/",
  // "a/b/x" is kept as "x", while "a/b/" itself is not covered.
  return path.as_str().size() > prefix_.size() && path.as_str().starts_with(prefix_);
}

void WriteWatch::record(const ObjectPath& path, std::uint64_t size) {
  if (!covers(path)) return;
  std::lock_guard lock(mu_);
  written_[path.as_str().substr(prefix_.size())] = size;
}

void WriteWatch::forget(const ObjectPath& path) {
  if (!covers(path)) return;
  std::lock_guard lock(mu_);
  written_.erase(path.as_str().substr(prefix_.size()));
}

std::vector<WrittenObject> WriteWatch::objects() const {
  std::lock_guard lock(mu_);
  std::vector<WrittenObject> out;
  out.reserve(written_.size());
  for (const auto& [path, size] : written_) out.push_back({path, size});
  return out;
}

std::shared_ptr<WriteWatches> new_write_watches() { return std::make_shared<WriteWatches>(); }

std::shared_ptr<WriteWatch> WriteWatches::open(const ObjectPath& dir) {
  auto self = shared_from_this();
  // The deleter holds a shared reference to the registry, which therefore outlives its watches.
  // shared_from_this() needs the registry itself to be owned by a shared_ptr, as
  // new_write_watches() makes it.
  std::shared_ptr<WriteWatch> watch(new WriteWatch(dir), [self](WriteWatch* w) {
    self->close(w);
    delete w;
  });
  std::lock_guard lock(mu_);
  watches_.push_back(watch);
  open_.fetch_add(1, std::memory_order_release);
  return watch;
}

void WriteWatches::close(const WriteWatch* watch) {
  std::lock_guard lock(mu_);
  // The closing watch's own weak reference has expired by now, as have those of any others
  // that closed before it.
  (void)watch;
  std::erase_if(watches_, [](const std::weak_ptr<WriteWatch>& w) { return w.expired(); });
  open_.fetch_sub(1, std::memory_order_release);
}

std::vector<std::weak_ptr<WriteWatch>> WriteWatches::covering(const ObjectPath& path) const {
  std::vector<std::weak_ptr<WriteWatch>> out;
  if (open_.load(std::memory_order_acquire) == 0) return out;
  // The watches looked at are let go of only after the lock: the last holder of one may let go
  // meanwhile, and this look would then close the watch, which takes the lock.
  std::vector<std::shared_ptr<WriteWatch>> looked_at;
  {
    std::lock_guard lock(mu_);
    looked_at.reserve(watches_.size());
    for (const auto& w : watches_) {
      auto watch = w.lock();
      if (!watch) continue;
      // Handing back the weak reference keeps a long-running writer from holding a watch open
      // after its owner dropped it.
      if (watch->covers(path)) out.push_back(w);
      looked_at.push_back(std::move(watch));
    }
  }
  return out;
}

void WriteWatches::record(const ObjectPath& path, std::uint64_t size) const {
  for (const auto& w : covering(path)) {
    // The watch may have closed since covering() returned, so it is locked again and passed over
    // if gone.
    if (auto watch = w.lock()) watch->record(path, size);
  }
}

void WriteWatches::forget(const ObjectPath& path) const {
  for (const auto& w : covering(path)) {
    if (auto watch = w.lock()) watch->forget(path);
  }
}

namespace {

class RecordingWriter final : public PositionedWriter {
 public:
  RecordingWriter(std::unique_ptr<PositionedWriter> writer, ObjectPath path,
                  std::vector<std::weak_ptr<WriteWatch>> watches)
      : writer_(std::move(writer)), path_(std::move(path)), watches_(std::move(watches)) {}

  WriteResultOr<std::size_t> write(std::span<const std::uint8_t> data) override {
    return writer_->write(data);
  }
  WriteResultOr<void> flush() override { return writer_->flush(); }
  WriteResultOr<void> close() override {
    auto closed = writer_->close();
    // A failed close records nothing. If only tell() fails, the object goes unrecorded but the
    // close still reports success.
    if (closed) {
      if (auto size = writer_->tell()) record(*size);
    }
    return closed;
  }
  Result<std::uint64_t> tell() override { return writer_->tell(); }
  Result<WriteResult> shutdown() override {
    auto done = writer_->shutdown();
    if (done) record(done->size);
    return done;
  }

 private:
  void record(std::uint64_t size) const {
    for (const auto& w : watches_) {
      if (auto watch = w.lock()) watch->record(path_, size);
    }
  }

  std::unique_ptr<PositionedWriter> writer_;
  ObjectPath path_;
  std::vector<std::weak_ptr<WriteWatch>> watches_;
};

}  // namespace

std::unique_ptr<PositionedWriter> recording_writer(std::unique_ptr<PositionedWriter> writer,
                                                   ObjectPath path,
                                                   std::vector<std::weak_ptr<WriteWatch>> watches) {
  // With nothing to tell, the caller gets its own writer back without a forwarding layer.
  if (watches.empty()) return writer;
  return std::make_unique<RecordingWriter>(std::move(writer), std::move(path), std::move(watches));
}

}  // namespace torvo::io
