/*
 * Turns the nested validity and list offsets of arrays into flat repetition and definition levels
 * for a page, and back again. A RepDefCollector takes one array's layers from the outermost
 * inwards, checking each length against the layer above, and serialize_levels joins a page's
 * collectors and walks down the same way. Reading runs the other way: a LevelUnraveler starts at
 * the innermost layer and each decoding call consumes one layer, so the calls must follow
 * def_meaning in order. CompositeLevelUnraveler does this over several pieces and joins the
 * results into Arrow buffers.
 */
#include "torvo/encoding/structural/rep_def.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/arrow/bit_util.h"

namespace torvo::encoding {
namespace {

// For broken invariants between callers and this code. Levels that contradict their own page are
// reported as invalid input instead.
TorvoError broken(std::string text, Location loc = Location::current()) {
  return TorvoError::internal(std::move(text), loc);
}

// How many definition levels a layer takes. The LevelUnraveler constructor adds the same number of
// table entries per layer, so the two must change together.
uint16_t levels_used(DefinitionMeaning m) {
  switch (m) {
    case DefinitionMeaning::kAllValidItem:
    case DefinitionMeaning::kAllValidList:
      return 0;
    case DefinitionMeaning::kNullableAndEmptyableList:
      return 2;
    default:
      return 1;
  }
}

bool is_list(DefinitionMeaning m) {
  return m != DefinitionMeaning::kAllValidItem && m != DefinitionMeaning::kNullableItem;
}

bool can_be_null(DefinitionMeaning m) {
  return m == DefinitionMeaning::kNullableItem || m == DefinitionMeaning::kNullableList ||
         m == DefinitionMeaning::kNullableAndEmptyableList;
}

}  // namespace

// Expands to one byte per value, with the offset counted in bits. A null bitmap means every value
// is valid, and a negative length gives an empty result.
Validity validity_from_bitmap(const uint8_t* bits, int64_t offset, int64_t length) {
  Validity out(static_cast<size_t>(std::max<int64_t>(length, 0)), 1);
  if (bits == nullptr) return out;
  for (int64_t i = 0; i < length; ++i) {
    out[static_cast<size_t>(i)] = arrow::bit_util::get_bit(bits, offset + i) ? 1 : 0;
  }
  return out;
}

// Null when every flag is set (see `CompositeLevelUnraveler::decode_validity`).
arrow::BufferRef pack_validity(const Validity& flags, int64_t& null_count) {
  // The count is written on both paths, so callers can rely on it even when no buffer comes back.
  // Flags {1, 0, 1} give a count of 1 and the byte 0b101.
  null_count = static_cast<int64_t>(std::count(flags.begin(), flags.end(), uint8_t{0}));
  if (null_count == 0) return nullptr;
  std::vector<uint8_t> bits((flags.size() + 7) / 8, 0);
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return arrow::Buffer::from_vector(bits);
}

// ---- collector -----------------------------------------------------------------------------

Result<void> RepDefCollector::check_len(uint64_t len) {
  // The first layer finds no expectation and sets it. Later layers need one entry for each item of
  // the layer above, and list layers change the number for what follows them.
  if (expected_len_ && *expected_len_ != len) {
    return fail(broken(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                   *expected_len_, len)));
  }
  expected_len_ = len;
  return {};
}

Result<void> RepDefCollector::push_validity(Validity validity) {
  TRY(check_len(validity.size()));
  RepDefLayer layer;
  layer.num_values = validity.size();
  layer.validity = std::move(validity);
  layers_.push_back(std::move(layer));
  return {};
}

// Stores no flags but keeps the length, which serialize_levels needs to fill in ones when another
// array of the page has a bitmap at this depth.
Result<void> RepDefCollector::push_all_valid(uint64_t len) {
  TRY(check_len(len));
  RepDefLayer layer;
  layer.num_values = len;
  layers_.push_back(std::move(layer));
  return {};
}

// Gives validity and fixed-size list layers an all-ones bitmap, so that each takes a definition
// level even without a null. Variable-size list layers are left as they are.
void RepDefCollector::make_every_layer_nullable() {
  for (RepDefLayer& layer : layers_) {
    const bool nullable_kind = layer.kind == RepDefLayer::Kind::kValidity ||
                               layer.kind == RepDefLayer::Kind::kFixedSizeList;
    if (nullable_kind && !layer.validity) {
      layer.validity.emplace(layer.num_values, 1);
    }
  }
}

// Every list owns `dimension` items, null or not, so 4 lists of dimension 3 make the next layer 12
// entries long.
Result<void> RepDefCollector::push_fixed_size_list(std::optional<Validity> validity,
                                                   uint64_t dimension, uint64_t num_values) {
  if (expected_len_ && *expected_len_ != num_values) {
    return fail(broken(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                   *expected_len_, num_values)));
  }
  if (validity && validity->size() != num_values) {
    return fail(broken("fixed-size list validity does not match its length"));
  }
  expected_len_ = num_values * dimension;
  RepDefLayer layer;
  layer.kind = RepDefLayer::Kind::kFixedSizeList;
  layer.validity = std::move(validity);
  layer.num_values = num_values;
  layer.dimension = dimension;
  layers_.push_back(std::move(layer));
  return {};
}

// Rebases the offsets to start at 0 and gives null lists length 0. Offsets {5, 7, 7, 10} with
// validity {1, 1, 0} become {0, 2, 2, 2} with two specials, and the next layer must have 2
// entries. The result is true when a null list covered items, as the last one does here; those
// items are no longer counted, so the layers pushed next must leave them out.
Result<bool> RepDefCollector::push_offsets(std::span<const int64_t> offsets,
                                           std::optional<Validity> validity) {
  RepDefLayer layer;
  layer.kind = RepDefLayer::Kind::kOffsets;
  layer.offsets.reserve(offsets.size());
  layer.offsets.push_back(0);
  int64_t total = 0;
  bool garbage = false;
  const size_t windows = offsets.empty() ? 0 : offsets.size() - 1;
  const size_t n = validity ? std::min(windows, validity->size()) : windows;
  for (size_t i = 0; i < n; ++i) {
    const int64_t len = offsets[i + 1] - offsets[i];
    if (len < 0) return fail(broken("list offsets run backwards"));
    // Null is tested before empty, so a null list of length 0 does not set any_empty_list and cost
    // the page an extra level.
    if (validity && !(*validity)[i]) {
      ++layer.special_count;
      if (len != 0) garbage = true;
    } else if (len == 0) {
      ++layer.special_count;
      layer.any_empty_list = true;
    } else {
      total += len;
    }
    layer.offsets.push_back(total);
  }
  if (expected_len_ && layer.offsets.size() != *expected_len_ + 1) {
    return fail(broken("assertion failed: offsets.len() == len + 1"));
  }
  layer.num_values = layer.offsets.size() - 1;
  if (validity) validity->resize(layer.num_values);
  layer.validity = std::move(validity);
  expected_len_ = static_cast<uint64_t>(total);
  layers_.push_back(std::move(layer));
  return garbage;
}

// ---- serialisation -------------------------------------------------------------------------

Result<PageLevels> serialize_levels(std::span<const RepDefCollector> collectors) {
  // Works in three steps: join the collectors layer by layer, count the levels needed, then expand
  // one entry per outermost row down through the layers.
  if (collectors.empty()) return fail(broken("assertion failed: !builders.is_empty()"));
  const size_t depth = collectors[0].layers().size();
  if (depth == 0) return fail(broken("a page's levels need at least one layer"));
  bool plain = true;
  for (const auto& c : collectors) {
    for (const auto& l : c.layers()) {
      // Without lists, fixed-size lists or bitmaps there is nothing to record, and the page gets
      // only its layer meanings and no level arrays.
      if (l.kind != RepDefLayer::Kind::kValidity || l.validity) plain = false;
    }
  }
  PageLevels out;
  if (plain) {
    out.def_meaning.assign(depth, DefinitionMeaning::kAllValidItem);
    return out;
  }
  // Combine the arrays' layers depth by depth.
  std::vector<RepDefLayer> combined(depth);
  for (size_t d = 0; d < depth; ++d) {
    RepDefLayer& into = combined[d];
    into.kind = collectors[0].layers()[d].kind;
    bool any_bitmap = false;
    for (const auto& c : collectors) {
      if (c.layers().size() <= d || c.layers()[d].kind != into.kind) {
        return fail(broken("the arrays of a page disagree on their layers"));
      }
      any_bitmap |= c.layers()[d].validity.has_value();
    }
    // One array with a bitmap makes the whole layer nullable; arrays without one contribute ones.
    if (any_bitmap) into.validity.emplace();
    if (into.kind == RepDefLayer::Kind::kOffsets) into.offsets.push_back(0);
    for (const auto& c : collectors) {
      const RepDefLayer& part = c.layers()[d];
      if (into.validity) {
        if (part.validity) {
          into.validity->insert(into.validity->end(), part.validity->begin(), part.validity->end());
        } else {
          into.validity->insert(into.validity->end(), part.num_values, 1);
        }
      }
      if (into.kind == RepDefLayer::Kind::kOffsets) {
        // Each part's offsets start at 0, so they are shifted by the items already joined and
        // their leading 0 is dropped: {0, 2, 3} and {0, 1} become {0, 2, 3, 4}. The base is read
        // once because the loop moves back().
        const int64_t base = into.offsets.back();
        for (size_t i = 1; i < part.offsets.size(); ++i) {
          into.offsets.push_back(part.offsets[i] + base);
        }
      }
      into.num_values += part.num_values;
      into.special_count += part.special_count;
      into.any_empty_list |= part.any_empty_list;
      into.dimension = part.dimension;
    }
  }
  uint16_t max_rep = 0;
  uint32_t max_def = 0;
  uint64_t specials = 0;
  for (const auto& l : combined) {
    if (l.kind == RepDefLayer::Kind::kOffsets) {
      ++max_rep;
      // A bitmap costs a level even if all its flags are set, since its presence is what counts.
      max_def += (l.validity ? 1 : 0) + (l.any_empty_list ? 1 : 0);
      specials += l.special_count;
    } else {
      max_def += l.validity ? 1 : 0;
    }
  }
  // Also keeps the narrowing of max_def to uint16_t below from losing bits.
  if (max_def > 32768) return fail(broken("too many definition levels"));

  // A special entry (an empty or null list, which has no item below it) is marked by its own
  // flag rather than by the sign of a level tagged with 0x7FFF: the entries live only while one
  // page's levels are built, the flag costs no more room in this struct than a signed level, and
  // the levels stored are the same either way.
  struct Entry {
    uint16_t rep = 0;
    uint16_t def = 0;
    bool special = false;
  };
  std::vector<Entry> cur(combined[0].num_values), next;
  cur.reserve(combined.back().num_values + specials);
  next.reserve(combined.back().num_values + specials);
  // The walk goes from the outermost layer inwards while the innermost layers own the lowest
  // levels, so both counters start at the top and count down.
  uint16_t next_rep = max_rep;
  uint16_t next_def = static_cast<uint16_t>(max_def);
  std::vector<DefinitionMeaning> meaning;

  // Entries that still stand for an item. Their number must equal the length of the next layer,
  // while special entries only ride along.
  auto non_special = [&]() {
    uint64_t k = 0;
    for (const auto& e : cur) k += !e.special;
    return k;
  };
  auto validity_pass = [&](const Validity& validity, uint16_t level) -> Result<void> {
    if (non_special() != validity.size()) {
      return fail(broken(
          "assertion failed: self.def_levels.len() >= validity.len() + self.current_num_specials"));
    }
    size_t k = 0;
    for (auto& e : cur) {
      if (e.special) continue;
      // An entry already null through an outer layer keeps that level, so the outermost null wins.
      if (e.def == 0 && !validity[k]) e.def = level;
      ++k;
    }
    return {};
  };

  // For [[7, null], [], null] the list layer takes level 3 for empty and 2 for null, and the item
  // layer takes 1. The three starting entries become repetition {1, 0, 1, 1} and definition {0, 0,
  // 3, 2}; the item pass then turns the second definition level into 1.
  for (const auto& layer : combined) {
    switch (layer.kind) {
      case RepDefLayer::Kind::kValidity:
      case RepDefLayer::Kind::kFixedSizeList: {
        if (layer.validity) {
          const uint16_t level = next_def--;
          meaning.push_back(DefinitionMeaning::kNullableItem);
          TRY(validity_pass(*layer.validity, level));
        } else {
          meaning.push_back(DefinitionMeaning::kAllValidItem);
          if (non_special() != layer.num_values) {
            return fail(broken("a layer's length disagrees with the layer above it"));
          }
        }
        if (layer.kind == RepDefLayer::Kind::kFixedSizeList) {
          next.clear();
          for (const auto& e : cur) {
            // A special entry has no items and is kept once. Any other is repeated with its
            // levels, which is why LevelUnraveler::decimate can keep just the first definition
            // level of each run.
            if (e.special) {
              next.push_back(e);
            } else {
              next.insert(next.end(), layer.dimension, e);
            }
          }
          std::swap(cur, next);
        }
        break;
      }
      case RepDefLayer::Kind::kOffsets: {
        const bool nullable = layer.validity.has_value();
        uint16_t null_level = 0, empty_level = 0;
        if (nullable && layer.any_empty_list) {
          meaning.push_back(DefinitionMeaning::kNullableAndEmptyableList);
          // Empty takes the higher of the two levels. LevelUnraveler::decode_offsets assigns them
          // in the same order, null first and then empty, counting up from the inside.
          empty_level = next_def;
          null_level = static_cast<uint16_t>(next_def - 1);
          next_def = static_cast<uint16_t>(next_def - 2);
        } else if (nullable) {
          meaning.push_back(DefinitionMeaning::kNullableList);
          null_level = next_def--;
        } else if (layer.any_empty_list) {
          meaning.push_back(DefinitionMeaning::kEmptyableList);
          empty_level = next_def--;
        } else {
          meaning.push_back(DefinitionMeaning::kAllValidList);
        }
        const uint16_t r = next_rep--;
        // Must run before the expansion, which tells null lists from empty ones by a nonzero
        // definition level.
        if (nullable) TRY(validity_pass(*layer.validity, null_level));
        if (non_special() != layer.num_values) {
          return fail(broken("assertion failed: self.rep_levels.len() >= expected_len - 1"));
        }
        next.clear();
        size_t k = 0;
        for (const auto& e : cur) {
          if (e.special) {
            next.push_back(e);
            continue;
          }
          const int64_t len = layer.offsets[k + 1] - layer.offsets[k];
          ++k;
          // An entry that already opens an outer list keeps that higher repetition level; only the
          // first item of a list carries one, and the rest get 0.
          const uint16_t p = e.rep != 0 ? e.rep : r;
          if (e.def == 0 && len >= 1) {
            next.push_back({p, 0, false});
            next.insert(next.end(), static_cast<size_t>(len - 1), Entry{});
          } else if (e.def == 0) {
            if (empty_level == 0) return fail(broken("assertion failed: len > 0"));
            next.push_back({p, empty_level, true});
          } else {
            // Null here or in an outer layer: one special entry stands for the list. The next
            // layer must hold no items for it, or its length check fails.
            next.push_back({p, e.def, true});
          }
        }
        std::swap(cur, next);
        break;
      }
    }
  }
  // A page with no entries stores neither array, even if its layers would use levels.
  if (!cur.empty()) {
    if (max_rep > 0) {
      out.rep.emplace();
      out.rep->reserve(cur.size());
      for (const auto& e : cur) out.rep->push_back(e.rep);
    }
    if (max_def > 0) {
      out.def.emplace();
      out.def->reserve(cur.size());
      for (const auto& e : cur) out.def->push_back(e.def);
    }
  }
  // The meanings were gathered from the outside in, but readers take them from the inside out.
  std::reverse(meaning.begin(), meaning.end());
  for (size_t i = 0; i < meaning.size(); ++i) {
    if (!is_list(meaning[i])) continue;
    // Sums the levels below the innermost list. A higher level marks an entry with no value slot;
    // with a nullable item inside a list this is 1. Without a list the field stays unset.
    uint16_t v = 0;
    for (size_t j = 0; j < i; ++j) v = static_cast<uint16_t>(v + levels_used(meaning[j]));
    out.max_visible_def = v;
    break;
  }
  out.def_meaning = std::move(meaning);
  return out;
}

// ---- unravelling ---------------------------------------------------------------------------

LevelUnraveler::LevelUnraveler(std::optional<std::vector<uint16_t>> rep,
                               std::optional<std::vector<uint16_t>> def,
                               std::vector<DefinitionMeaning> def_meaning, uint64_t num_items)
    : rep_(std::move(rep)),
      def_(std::move(def)),
      def_meaning_(std::move(def_meaning)),
      entries_(num_items) {
  // Maps each definition level to the number of list layers that must be consumed before an entry
  // with it counts as a slot. A nullable item inside a nullable and emptyable list gives {0, 0, 1,
  // 1}.
  level_to_lists_.push_back(0);
  uint16_t c = 0;
  for (auto m : def_meaning_) {
    switch (m) {
      case DefinitionMeaning::kAllValidItem:
        break;
      case DefinitionMeaning::kAllValidList:
        // No level of its own, but a list all the same: the levels of the layers outside it
        // show only once it is consumed too.
        ++c;
        break;
      case DefinitionMeaning::kNullableItem:
        level_to_lists_.push_back(c);
        break;
      case DefinitionMeaning::kNullableList:
      case DefinitionMeaning::kEmptyableList:
        level_to_lists_.push_back(++c);
        break;
      case DefinitionMeaning::kNullableAndEmptyableList:
        ++c;
        level_to_lists_.push_back(c);
        level_to_lists_.push_back(c);
        break;
    }
  }
}

// Slots in the current layer. Definition levels {0, 1, 3, 2} with the table {0, 0, 1, 1} give 2
// items at first, since the empty and the null list hold none. Without definition levels the
// stored count is used.
uint64_t LevelUnraveler::current_entries() const {
  if (!def_) return entries_;
  uint64_t n = 0;
  for (uint16_t d : *def_) {
    n += d < level_to_lists_.size() && level_to_lists_[d] <= lists_consumed_;
  }
  return n;
}

// Only peeks at the layer, so it has to be asked before decode_validity moves the cursor.
bool LevelUnraveler::layer_can_be_null() const {
  return def_ && cursor_ < def_meaning_.size() && can_be_null(def_meaning_[cursor_]);
}

Result<std::optional<Validity>> LevelUnraveler::decode_validity() {
  if (cursor_ >= def_meaning_.size()) return fail(broken("the levels have no layer left"));
  const DefinitionMeaning m = def_meaning_[cursor_++];
  if (is_list(m)) return fail(broken("a list layer where an item layer was expected"));
  if (m == DefinitionMeaning::kAllValidItem || !def_) return std::optional<Validity>();
  // Levels up to `seen` belong to layers already read, so an entry null at one of them is valid
  // here. Anything higher is null, whether through this layer or one outside it.
  const uint16_t seen = consumed_level_;
  consumed_level_ = static_cast<uint16_t>(seen + 1);
  Validity out;
  out.reserve(def_->size());
  for (uint16_t d : *def_) {
    if (d >= level_to_lists_.size()) {
      return fail(TorvoError::invalid_input(
          fmt::format("definition level {} is past the page's layers", d)));
    }
    // An empty or null list that is not consumed yet has no slot in this layer.
    if (level_to_lists_[d] > lists_consumed_) continue;
    out.push_back(d <= seen ? 1 : 0);
  }
  return std::optional<Validity>(std::move(out));
}

// Rebuilds one list layer and shrinks the levels in place to one entry per list. After the item
// layer is read, repetition {1, 0, 1, 1} and definition {0, 1, 3, 2} give offsets {0, 2, 2, 2} and
// validity {1, 1, 0}, leaving definition {0, 3, 2} for the layers outside.
Result<void> LevelUnraveler::decode_offsets(std::vector<int64_t>& offsets, Validity& validity,
                                            bool& any_null) {
  if (!rep_) return fail(broken("Expected repetition level but data didn't contain repetition"));
  if (cursor_ >= def_meaning_.size()) return fail(broken("the levels have no layer left"));
  const DefinitionMeaning m = def_meaning_[cursor_];
  const uint16_t seen = consumed_level_;
  uint16_t null_level = 0, empty_level = 0;
  bool has_null = false, has_empty = false;
  switch (m) {
    case DefinitionMeaning::kNullableList:
      null_level = static_cast<uint16_t>(seen + 1);
      has_null = true;
      consumed_level_ = null_level;
      break;
    case DefinitionMeaning::kEmptyableList:
      empty_level = static_cast<uint16_t>(seen + 1);
      has_empty = true;
      consumed_level_ = empty_level;
      break;
    case DefinitionMeaning::kNullableAndEmptyableList:
      null_level = static_cast<uint16_t>(seen + 1);
      empty_level = static_cast<uint16_t>(seen + 2);
      has_null = has_empty = true;
      consumed_level_ = empty_level;
      break;
    case DefinitionMeaning::kAllValidList:
      break;
    default:
      return fail(broken("an item layer where a list layer was expected"));
  }
  const uint16_t top = std::max({seen, null_level, empty_level});
  // Item layers between this list and the next list outwards, such as a nullable struct, can also
  // make the list null. Their levels still stand for a slot here, so they raise the visible limit.
  uint16_t visible = top;
  for (size_t i = cursor_ + 1; i < def_meaning_.size(); ++i) {
    if (def_meaning_[i] == DefinitionMeaning::kNullableItem) {
      ++visible;
    } else if (def_meaning_[i] != DefinitionMeaning::kAllValidItem) {
      break;
    }
  }
  ++cursor_;
  ++lists_consumed_;
  int64_t n = 0;
  // The end of the previous piece is the start of this one. After {0, 2}, a piece with one list of
  // 3 items removes the 2, pushes it again as its start and ends at 5.
  if (!offsets.empty()) {
    n = offsets.back();
    offsets.pop_back();
  }
  auto& rep = *rep_;
  size_t write = 0;
  if (def_) {
    auto& def = *def_;
    if (rep.size() != def.size()) {
      return fail(broken("assertion failed: rep_levels.len() == def_levels.len()"));
    }
    for (size_t i = 0; i < rep.size(); ++i) {
      const uint16_t r = rep[i], d = def[i];
      if (r == 0) {
        ++n;
        continue;
      }
      // Lowering the level lets the next list layer outwards find its own starts as nonzero again.
      // The write index never passes the read index, so working in place loses nothing.
      rep[write] = static_cast<uint16_t>(r - 1);
      def[write] = d;
      ++write;
      if (d == 0) {
        offsets.push_back(n);
        validity.push_back(1);
        ++n;
      } else if (d > visible) {
        // An entry of an outer list.
      } else if ((has_null && d == null_level) || (d > top && d <= visible)) {
        offsets.push_back(n);
        validity.push_back(0);
        any_null = true;
      } else if (has_empty && d == empty_level) {
        offsets.push_back(n);
        validity.push_back(1);
      } else {
        // A level from an inner layer: the list is valid and its first item, though null, still
        // takes a place.
        offsets.push_back(n);
        validity.push_back(1);
        ++n;
      }
    }
    def.resize(write);
  } else {
    // Without definition levels no list is null or empty, so every entry is an item: repetition
    // {1, 0, 1} gives offsets {0, 2, 3}.
    for (size_t i = 0; i < rep.size(); ++i) {
      if (rep[i] != 0) {
        offsets.push_back(n);
        validity.push_back(1);
        rep[write++] = static_cast<uint16_t>(rep[i] - 1);
      }
      ++n;
    }
    entries_ = write;
  }
  rep.resize(write);
  offsets.push_back(n);
  return {};
}

// Turns item slots into fixed-size list slots by keeping one entry in `dimension`. The inner
// validity must be read first, or a null first item would later pass for a null list.
Result<void> LevelUnraveler::decimate(uint64_t dimension) {
  if (dimension == 0) return fail(broken("a fixed-size list of dimension 0 in levels"));
  // An outer list that is empty or null holds one entry and not `dimension` of them, so a fixed
  // stride would lose its place.
  if (rep_ && lists_consumed_ < max_rep_of(def_meaning_)) {
    return fail(TorvoError::not_supported(
        "a fixed-size list inside a list layer cannot be read from its levels"));
  }
  if (def_) {
    // In place: the first level of each list moves down to the list's slot.
    std::vector<uint16_t>& levels = *def_;
    size_t kept = 0;
    // With dimension 3, levels {0, 0, 1, 2, 2, 2} become {0, 2}.
    for (size_t i = 0; i < levels.size(); i += dimension) levels[kept++] = levels[i];
    levels.resize(kept);
  }
  entries_ /= dimension;
  return {};
}

Result<arrow::BufferRef> CompositeLevelUnraveler::decode_validity(uint64_t num_values,
                                                                  int64_t& null_count) {
  // No bitmap when no value is null (no layer can hold one, or none does): the array then has
  // no validity buffer, which Arrow reads as every value valid, and its null count is 0.
  null_count = 0;
  bool any = false;
  for (const auto& p : pieces_) any |= p.layer_can_be_null();
  if (!any) {
    // The results are dropped, but each piece still has to step past this layer.
    for (auto& p : pieces_) TRY(p.decode_validity());
    return arrow::BufferRef();
  }
  Validity flags;
  flags.reserve(num_values);
  for (auto& p : pieces_) {
    const uint64_t entries = p.current_entries();
    TRY_ASSIGN(auto v, p.decode_validity());
    if (v) {
      flags.insert(flags.end(), v->begin(), v->end());
    } else {
      // A piece without flags has no nulls in this layer, yet its slots must be filled so that
      // later pieces line up.
      flags.insert(flags.end(), entries, 1);
    }
  }
  if (flags.size() != num_values) {
    return fail(TorvoError::invalid_input(
        fmt::format("levels describe {} values where {} were decoded", flags.size(), num_values)));
  }
  return pack_validity(flags, null_count);
}

Result<CompositeLevelUnraveler::Offsets> CompositeLevelUnraveler::decode_offsets(bool large) {
  std::vector<int64_t> offsets;
  Validity validity;
  bool any_null = false;
  // All pieces append to the same vectors, and each one picks up where the last offset stopped.
  for (auto& p : pieces_) TRY(p.decode_offsets(offsets, validity, any_null));
  if (offsets.empty()) offsets.push_back(0);
  Offsets out;
  out.num_lists = offsets.size() - 1;
  out.num_items = static_cast<uint64_t>(offsets.back());
  if (large) {
    out.offsets = arrow::Buffer::from_vector(offsets);
  } else {
    // Offsets never decrease, so testing the last one covers them all.
    if (offsets.back() > std::numeric_limits<int32_t>::max()) {
      return fail(TorvoError::invalid_input(
          "A single batch had more than i32::MAX values and so a large container type is "
          "required"));
    }
    std::vector<int32_t> narrow(offsets.begin(), offsets.end());
    out.offsets = arrow::Buffer::from_vector(narrow);
  }
  // A bitmap only when some list is null: lists without one read the same as all-valid ones.
  if (any_null) out.validity = pack_validity(validity, out.null_count);
  return out;
}

Result<void> CompositeLevelUnraveler::decimate(uint64_t dimension) {
  // Each piece is thinned from its own first entry, so a fixed-size list must lie wholly within
  // one piece.
  for (auto& p : pieces_) TRY(p.decimate(dimension));
  return {};
}

}  // namespace torvo::encoding
