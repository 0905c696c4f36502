#include "torvo/table/row_versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <variant>

#include "torvo/encoding/proto/wire_check.h"
#include "torvo/table/proto/table.pb.h"

namespace torvo::table {

Result<std::vector<RowDatasetVersionRun>> RowDatasetVersionSequence::decode(
    std::span<const uint8_t> bytes) {
  // The parse keeps a known field of the wrong wire type as unknown, so a run's version or span
  // would read as 0: the wire walk refuses such bytes first, naming the field.
  if (auto wire = encoding::check_wire(bytes, *pb::RowDatasetVersionSequence::descriptor());
      !wire) {
    const BoxedError* source = wire.error().source();
    return fail(TorvoError::internal("Failed to decode RowDatasetVersionSequence: " +
                                     (source ? source->to_string() : wire.error().to_string())));
  }
  pb::RowDatasetVersionSequence message;
  if (bytes.size() > INT_MAX ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(TorvoError::internal(
        "Failed to decode RowDatasetVersionSequence: failed to decode Protobuf message: "
        "RowDatasetVersionSequence"));
  }
  std::vector<RowDatasetVersionRun> runs;
  runs.reserve(message.runs_size());
  for (const auto& run : message.runs()) {
    if (!run.has_span()) {
      return fail(TorvoError::internal("Missing positions in RowDatasetVersionRun"));
    }
    TRY_ASSIGN(auto span, segment_from_pb(run.span()));
    runs.push_back({std::move(span), run.version()});
  }
  return runs;
}

std::string RowDatasetVersionSequence::encode(std::span<const RowDatasetVersionRun> runs) {
  pb::RowDatasetVersionSequence message;
  for (const auto& run : runs) {
    auto* m = message.add_runs();
    segment_to_pb(run.span, m->mutable_span());
    m->set_version(run.version);
  }
  return message.SerializeAsString();
}

namespace {

constexpr const char* kExternal = "External file loading not yet implemented";

std::span<const uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

RowIdMeta one_run(uint64_t rows, uint64_t version) {
  RowDatasetVersionRun run{U64Segment(U64Segment::Range{0, rows}), version};
  return RowIdMeta{RowDatasetVersionSequence::encode(std::span(&run, 1))};
}

// Physical rows, else the length of inline row ids; none when neither is known. Row ids kept in
// an external file are refused rather than taken as no count: marking nothing would leave the
// rows' last-updated versions silently stale.
Result<std::optional<uint64_t>> row_count(const Fragment& fragment) {
  if (fragment.physical_rows) return fragment.physical_rows;
  if (!fragment.row_id_meta) return std::optional<uint64_t>();
  const auto* bytes = std::get_if<std::string>(&fragment.row_id_meta->value);
  if (!bytes) return fail(TorvoError::not_supported(kExternal));
  TRY_ASSIGN(auto sequence, RowIdSequence::decode(as_bytes(*bytes)));
  return std::optional<uint64_t>(sequence.len());
}

}  // namespace

Result<std::vector<RowDatasetVersionRun>> RowDatasetVersionSequence::from_meta(
    const RowIdMeta& meta) {
  const auto* bytes = std::get_if<std::string>(&meta.value);
  if (!bytes) return fail(TorvoError::not_supported(kExternal));
  return decode(as_bytes(*bytes));
}

Result<std::vector<uint64_t>> versions_of_rows(std::span<const RowDatasetVersionRun> runs,
                                               uint64_t rows) {
  uint64_t total = 0;
  for (const auto& run : runs) {
    if (run.span.len() > rows - total) {
      return fail(TorvoError::invalid_input(fmt::format(
          "the version runs cover more rows than the fragment's {}", rows)));
    }
    total += run.span.len();
  }
  std::vector<uint64_t> out;
  out.reserve(total);
  for (const auto& run : runs) out.insert(out.end(), run.span.len(), run.version);
  return out;
}

Result<std::optional<RowIdMeta>> whole_fragment_version_meta(const Fragment& fragment,
                                                             uint64_t version) {
  if (!fragment.physical_rows || *fragment.physical_rows == 0) return std::optional<RowIdMeta>();
  if (!fragment.row_id_meta) {
    return fail(TorvoError::internal(
        "Can not find row id meta, please make sure you have enabled stable row id."));
  }
  return std::optional<RowIdMeta>(one_run(*fragment.physical_rows, version));
}

Result<void> mark_fragment_updated(Fragment& fragment, uint64_t version) {
  TRY_ASSIGN(auto rows, row_count(fragment));
  if (!rows || *rows == 0) return {};
  fragment.last_updated_at_version_meta = one_run(*rows, version);
  return {};
}

Result<void> mark_rows_updated(Fragment& fragment, std::span<const uint64_t> offsets,
                               uint64_t version, uint64_t fallback) {
  TRY_ASSIGN(auto rows, row_count(fragment));
  if (!rows || *rows == 0) return {};
  // Built as runs, never one value per row: the row count is a stored number, and a fragment
  // record of 2^64 - 1 rows must not size an allocation.
  std::vector<RowDatasetVersionRun> old;
  if (fragment.last_updated_at_version_meta) {
    // Unreadable history is not fatal: those rows take the fallback.
    auto decoded = RowDatasetVersionSequence::from_meta(*fragment.last_updated_at_version_meta);
    if (!decoded && decoded.error().kind() == TorvoErrorKind::kNotSupported) {
      return fail(std::move(decoded).error());
    }
    if (decoded) old = std::move(*decoded);
  }
  std::vector<uint64_t> marked;
  marked.reserve(offsets.size());
  for (uint64_t offset : offsets) {
    if (offset < *rows) marked.push_back(offset);
  }
  std::sort(marked.begin(), marked.end());
  marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
  std::vector<RowDatasetVersionRun> runs;
  uint64_t start = 0, end = 0, current = 0;  // the run being built: [start, end) at `current`
  auto append = [&](uint64_t from, uint64_t to, uint64_t v) {
    if (from == to) return;
    if (end > start && current == v) {
      end = to;
      return;
    }
    if (end > start) runs.push_back({U64Segment(U64Segment::Range{start, end}), current});
    start = from, end = to, current = v;
  };
  auto next_mark = marked.begin();
  // The rows [from, to) at `v`, with the marked rows among them at `version`.
  auto cover = [&](uint64_t from, uint64_t to, uint64_t v) {
    for (; next_mark != marked.end() && *next_mark < to; ++next_mark) {
      append(from, *next_mark, v);
      append(*next_mark, *next_mark + 1, version);
      from = *next_mark + 1;
    }
    append(from, to, v);
  };
  uint64_t position = 0;
  for (const auto& run : old) {
    if (position == *rows) break;
    const uint64_t n = std::min(run.span.len(), *rows - position);
    cover(position, position + n, run.version);
    position += n;
  }
  cover(position, *rows, fallback);
  if (end > start) runs.push_back({U64Segment(U64Segment::Range{start, end}), current});
  fragment.last_updated_at_version_meta = RowIdMeta{RowDatasetVersionSequence::encode(runs)};
  return {};
}

}  // namespace torvo::table
