/*
 * Turns a selection of rows, held as one of six alternatives in a variant, into narrower
 * selections, 32-bit offset arrays, row ranges or display text. Each method picks the alternative
 * and works out its answer from that one value, with no other state. Bounds are checked and cut in
 * 64 bits by slice, while offset arrays and row_range_iter narrow to 32 bits. Selections with no
 * end cannot be listed on their own, so to_row_offsets and to_row_ranges refuse them, and
 * to_row_offsets_with_total closes them with a row count.
 */
#include "torvo/io/read_batch_params.h"

#include <fmt/format.h>

#include "platform/base/overloaded.h"
#include "platform/base/checked.h"

namespace torvo::io {
namespace {

TorvoError slice_error(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return TorvoError::invalid_input(fmt::format(
      "Cannot slice from {} with length {} given a selection of size {}", offset, length, size));
}

// Appends to what out already holds, so a caller can join several ranges into one list. A start at
// or above the end after narrowing adds nothing: 6..3 leaves out as it was, and 2^32+5..2^32+9
// adds 5, 6, 7 and 8.
void append_range32(std::vector<std::uint32_t>& out, std::uint64_t start, std::uint64_t end) {
  // Offsets are 32-bit: starts and ends are taken modulo 2^32.
  for (auto i = static_cast<std::uint32_t>(start); i < static_cast<std::uint32_t>(end); ++i)
    out.push_back(i);
}

RowOffsets to_array(const std::vector<std::uint32_t>& values) {
  return arrow::UInt32Array::from_values(values);
}

// The result is a view on the same values, not a copy. Offset and length must already have been
// checked against the array's length, because the casts to signed would turn a value of 2^63 or
// more negative.
RowOffsets slice_offsets(const RowOffsets& a, std::uint64_t offset, std::uint64_t length) {
  return std::dynamic_pointer_cast<const arrow::UInt32Array>(
      a->slice(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length)));
}

std::uint64_t length_of(const RowOffsets& a) { return static_cast<std::uint64_t>(a->length()); }

}  // namespace

std::string ReadBatchParams::to_string(bool alternate) const {
  // Name and payload; the payload is written as a range is written (start..end, open ends kept):
  // the file readers' refusals ("cannot read RangeFrom(10..) from file with 10 rows") quote the
  // selection in this form, and without the ".." RangeTo(5) and RangeFrom(5) read as the same
  // kind of bound.
  const auto [name, payload] = std::visit(
      base::Overloaded{
          [](const Range& r) {
            return std::pair<std::string, std::string>("Range", fmt::format("{}..{}", r.start, r.end));
          },
          [](const Ranges& r) {
            // The separator goes before each piece but the first, so an empty list prints as "[]".
            std::string list;
            for (std::size_t i = 0; i < r.ranges->size(); ++i)
              list += fmt::format("{}{}..{}", i ? ", " : "", (*r.ranges)[i].start, (*r.ranges)[i].end);
            return std::pair<std::string, std::string>("Ranges", "[" + list + "]");
          },
          [](const RangeFull&) { return std::pair<std::string, std::string>("RangeFull", ""); },
          [](const RangeTo& r) {
            return std::pair<std::string, std::string>("RangeTo", fmt::format("..{}", r.end));
          },
          [](const RangeFrom& r) {
            return std::pair<std::string, std::string>("RangeFrom", fmt::format("{}..", r.start));
          },
          [](const Indices& r) {
            // The array writes its own brackets and shows nulls as "null".
            return std::pair<std::string, std::string>("Indices", r.indices->to_string());
          },
      },
      v_);
  // RangeFull has no payload, so both forms return the bare name before any parentheses are added.
  if (std::holds_alternative<RangeFull>(v_)) return name;
  if (!alternate) return name + "(" + payload + ")";
  // The payload on lines of its own, each indented by four, closed by a comma.
  std::string indented = "    ";
  for (const char c : payload) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return name + "(\n" + indented + ",\n)";
}

// The offset counts rows within the selection, not rows of the file: Range(10..20) sliced at 5 for
// 5 rows gives Range(15..20). Ranges and Indices keep their kind, and the other four become a
// closed Range.
Result<ReadBatchParams> ReadBatchParams::slice(std::uint64_t o, std::uint64_t n) const {
  // Written as a chain rather than a visitor: GCC 12 reports variant moves inside visitors as
  // uninitialised reads. Every bound is checked without a sum that could wrap: an offset or a
  // length near 2^64 is refused, not wrapped into rows outside the selection.
  const auto fits = [&](std::uint64_t size) { return o <= size && n <= size - o; };
  if (const auto* r = std::get_if<Range>(&v_)) {
    // A reversed range counts as empty. Without the test the unsigned subtraction would wrap to a
    // huge size and let nearly any slice through.
    const std::uint64_t size = r->end > r->start ? r->end - r->start : 0;
    if (!fits(size)) return fail(slice_error(o, n, size));
    return ReadBatchParams(Range{r->start + o, r->start + o + n});
  } else if (const auto* r = std::get_if<Ranges>(&v_)) {
    std::vector<RowRange> taken;
    // skip is the rows still to pass over and want the rows still to take. Slicing [0..3, 10..14]
    // at 2 for 3 rows takes 2..3 from the first piece, leaving skip 0 and want 2, then 10..12 from
    // the second.
    std::uint64_t skip = o, want = n, total = 0;
    for (const RowRange& piece : *r->ranges) {
      const std::uint64_t h = piece.end > piece.start ? piece.end - piece.start : 0;
      // Long pieces can add up to more than 64 bits hold, so the sum stops at the maximum. It is
      // only quoted in the error and decides nothing.
      total = base::saturating_add(total, h);
      if (want == 0) continue;
      // Pieces that end before the offset are used up here, which also keeps h - skip below from
      // going under zero.
      if (h < skip) {
        skip -= h;
        continue;
      }
      const std::uint64_t len = std::min(want, h - skip);
      taken.push_back({piece.start + skip, piece.start + skip + len});
      // Only the first piece taken is entered part way; later ones are read from their own start.
      skip = 0;
      want -= len;
    }
    // Only rows asked for and missing fail: no rows past the end is an empty selection.
    if (want > 0) return fail(slice_error(o, n, total));
    return ReadBatchParams::ranges(std::move(taken));
  } else if (const auto* r = std::get_if<RangeTo>(&v_)) {
    // The selection starts at row 0, so its end is also its size. A slice that fits falls through
    // to the shared return at the bottom.
    if (!fits(r->end)) return fail(slice_error(o, n, r->end));
  } else if (const auto* r = std::get_if<RangeFrom>(&v_)) {
    // Open at the end: the rows up to the largest offset are the selection.
    if (!fits(UINT64_MAX - r->start)) return fail(slice_error(o, n, UINT64_MAX - r->start));
    // The check above keeps start + o + n within 64 bits, and the open end becomes a closed one:
    // RangeFrom(6..) at 1 for 2 rows is 7..9.
    return ReadBatchParams(Range{r->start + o, r->start + o + n});
  } else if (const auto* r = std::get_if<Indices>(&v_)) {
    // Positions in the list are sliced, nulls included, so [3, null, 9] at 1 for 2 rows gives
    // [null, 9].
    if (!fits(length_of(r->indices))) return fail(slice_error(o, n, length_of(r->indices)));
    return ReadBatchParams(Indices{slice_offsets(r->indices, o, n)});
  } else if (!fits(UINT64_MAX)) {
    return fail(slice_error(o, n, UINT64_MAX));
  }
  return ReadBatchParams(Range{o, o + n});  // RangeFull and RangeTo: rows o .. o+n
}

// Indices hand back the very array they hold, nulls and all; the closed ranges are written out row
// by row into a new one.
Result<RowOffsets> ReadBatchParams::to_row_offsets() const {
  return std::visit(base::Overloaded{
                        [](const Range& r) -> Result<RowOffsets> {
                          std::vector<std::uint32_t> v;
                          append_range32(v, r.start, r.end);
                          return to_array(v);
                        },
                        [](const Ranges& r) -> Result<RowOffsets> {
                          std::vector<std::uint32_t> v;
                          // Pieces are joined in the order listed, with no sorting and no removal
                          // of repeated rows.
                          for (const auto& range : *r.ranges)
                            append_range32(v, range.start, range.end);
                          return to_array(v);
                        },
                        [](const RangeFull&) -> Result<RowOffsets> {
                          return fail(TorvoError::invalid_input("cannot materialize RangeFull"));
                        },
                        [](const RangeTo& r) -> Result<RowOffsets> {
                          std::vector<std::uint32_t> v;
                          append_range32(v, 0, r.end);
                          return to_array(v);
                        },
                        [](const RangeFrom&) -> Result<RowOffsets> {
                          return fail(TorvoError::invalid_input("cannot materialize RangeFrom"));
                        },
                        [](const Indices& r) -> Result<RowOffsets> { return r.indices; },
                    },
                    v_);
}

// The total only closes RangeFull and RangeFrom. Other kinds are expanded as they stand and are
// not clipped to it.
RowOffsets ReadBatchParams::to_row_offsets_with_total(std::uint32_t total) const {
  if (std::holds_alternative<RangeFull>(v_)) {
    std::vector<std::uint32_t> v;
    append_range32(v, 0, total);
    return to_array(v);
  }
  if (const auto* from = std::get_if<RangeFrom>(&v_)) {
    std::vector<std::uint32_t> v;
    // A start past the total gives an empty array, not an error: RangeFrom(6..) with a total of 4
    // has no rows.
    append_range32(v, from->start, total);
    return to_array(v);
  }
  // The two kinds that to_row_offsets refuses have returned above, so its result holds a value
  // here.
  return *to_row_offsets();
}

// Bounds are passed on as stored, in 64 bits; reversed or empty ranges are neither dropped nor
// reordered.
Result<std::vector<RowRange>> ReadBatchParams::to_row_ranges() const {
  return std::visit(
      base::Overloaded{
          [](const Range& r) -> Result<std::vector<RowRange>> {
            return std::vector<RowRange>{{r.start, r.end}};
          },
          [](const Ranges& r) -> Result<std::vector<RowRange>> { return *r.ranges; },
          [](const RangeFull&) -> Result<std::vector<RowRange>> {
            return fail(TorvoError::invalid_input("cannot materialize RangeFull"));
          },
          [](const RangeTo& r) -> Result<std::vector<RowRange>> {
            return std::vector<RowRange>{{0, r.end}};
          },
          [](const RangeFrom&) -> Result<std::vector<RowRange>> {
            return fail(TorvoError::invalid_input("cannot materialize RangeFrom"));
          },
          [](const Indices& r) -> Result<std::vector<RowRange>> {
            std::vector<RowRange> out;
            out.reserve(length_of(r.indices));
            // Each index becomes a range of one row, and neighbours are not merged: 3 and 4 give
            // 3..4 and 4..5. The value is widened before the 1 is added, so the largest 32-bit
            // index does not wrap to an end of 0.
            for (std::int64_t i = 0; i < r.indices->length(); ++i)
              out.push_back({r.indices->value(i), std::uint64_t{r.indices->value(i)} + 1});
            return out;
          },
      },
      v_);
}

// A refusal by to_row_ranges is passed on unchanged. Start and end are narrowed separately, each
// modulo 2^32.
Result<std::vector<RowRange32>> ReadBatchParams::row_range_iter() const {
  TRY_ASSIGN(auto ranges, to_row_ranges());
  std::vector<RowRange32> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges)
    out.push_back({static_cast<std::uint32_t>(r.start), static_cast<std::uint32_t>(r.end)});
  return out;
}

// Range and RangeFrom must start inside the rows, so even the empty Range(5..5) is refused for a
// length of 5, while RangeTo is judged by its end alone.
bool ReadBatchParams::is_valid_for_length(std::uint64_t length) const {
  return std::visit(base::Overloaded{
                        [&](const Range& r) { return r.start < length && r.end <= length; },
                        [&](const Ranges& r) {
                          // Only ends are compared, so an empty list passes, and so does 9..3 for
                          // a length of 5.
                          for (const auto& range : *r.ranges)
                            if (range.end > length) return false;
                          return true;
                        },
                        [](const RangeFull&) { return true; },
                        [&](const RangeTo& r) { return r.end <= length; },
                        [&](const RangeFrom& r) { return r.start < length; },
                        [&](const Indices& r) {
                          for (std::int64_t i = 0; i < r.indices->length(); ++i) {
                            // A null stands for row 0 and therefore fits any length but 0.
                            const std::uint64_t v =
                                r.indices->is_valid(i) ? r.indices->value(i) : 0;
                            if (v >= length) return false;
                          }
                          return true;
                        },
                    },
                    v_);
}

}  // namespace torvo::io
