/*
 * Decides whether a transaction about to commit can stand next to one that was committed
 * concurrently. RebaseContext::create captures the fragments the transaction touches as they stood
 * at its read version; check_against then takes a concurrent transaction, looks the pair up in a
 * table of letters and runs the rule the letter names. A rule answers compatible, retryable or
 * incompatible, and the last two become errors. Some compatible answers leave notes in the
 * context, so the same context has to be carried through successive checks. The rest builds and
 * compares filters over inserted key hashes, which the update rule uses to tell whether two
 * updates may have inserted the same key.
 */
#include "torvo/dataset/commit/conflict.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "torvo/core/schema.h"
#include "torvo/dataset/index_lookup/load_indices.h"
#include "torvo/dataset/index_lookup/system_indices.h"
#include "torvo/index/scalar/sbbf.h"
#include "torvo/dataset/commit/transaction_text.h"
#include "torvo/table/deletion.h"

namespace torvo::commit {

namespace {

namespace op = table::op;

// Expects the operation to hold Op already; std::get throws std::bad_variant_access otherwise. The
// rules rely on the table below to send them the right kinds, so a letter placed in a wrong cell
// surfaces here.
template <typename Op>
const Op& as(const Transaction& t) {
  return std::get<Op>(t.operation);
}

bool has_named(const std::vector<IndexMetadata>& indices, std::string_view name) {
  return std::any_of(indices.begin(), indices.end(),
                     [&](const IndexMetadata& i) { return i.name == name; });
}

// The pointer refers into the given vector and is valid as long as that vector is neither changed
// nor destroyed; null means no entry has the name.
const IndexMetadata* first_named(const std::vector<IndexMetadata>& indices, std::string_view name) {
  auto it = std::find_if(indices.begin(), indices.end(),
                         [&](const IndexMetadata& i) { return i.name == name; });
  return it == indices.end() ? nullptr : &*it;
}

// The union of the entries' coverage; none when an entry records no coverage.
std::optional<std::unordered_set<uint32_t>> covered_fragments(
    const std::vector<IndexMetadata>& indices) {
  // An empty list of entries gives an empty set, not nullopt: no coverage is a known answer, while
  // a missing bitmap makes the whole union unknown.
  std::unordered_set<uint32_t> out;
  for (const auto& i : indices) {
    if (!i.fragment_bitmap) return std::nullopt;
    for (uint32_t id : *i.fragment_bitmap) out.insert(id);
  }
  return out;
}

bool same_deletion_slot(const std::optional<table::DeletionFile>& a,
                        const std::optional<table::DeletionFile>& b) {
  // Two fragments that both lack a deletion file compare equal, and gaining or losing one counts
  // as a difference.
  return a == b;
}

// What one check decides; kCompatible may have recorded something in the context.
enum class Verdict { kCompatible, kRetryable, kIncompatible };

// Takes a Delete or an Update and nothing else; a kind other than Delete is assumed to be an
// Update. Together with removed_ids it lets the rules treat both kinds alike.
const std::vector<Fragment>& changed_fragments(const Transaction& t) {
  if (const auto* d = t.as<op::Delete>()) return d->updated_fragments;
  return as<op::Update>(t).updated_fragments;
}
const std::vector<uint64_t>& removed_ids(const Transaction& t) {
  if (const auto* d = t.as<op::Delete>()) return d->deleted_fragment_ids;
  return as<op::Update>(t).removed_fragment_ids;
}

// Collects the fragments the rewrite replaces, over all its groups. The fragments it produces are
// left out, since a concurrent transaction is compared by what it shares with the old ones.
std::vector<uint64_t> rewritten_old_ids(const op::Rewrite& r) {
  std::vector<uint64_t> out;
  for (const auto& g : r.groups) {
    for (const auto& f : g.old_fragments) out.push_back(f.id);
  }
  return out;
}

// Rule 1: overlapping deletes and updates.
Verdict overlapping_changes(RebaseContext& ctx, const Transaction& other) {
  const auto& updated = changed_fragments(other);
  const auto& removed = removed_ids(other);
  bool touched =
      std::any_of(updated.begin(), updated.end(),
                  [&](const Fragment& f) { return ctx.touched_fragment_ids.contains(f.id); }) ||
      std::any_of(removed.begin(), removed.end(),
                  [&](uint64_t id) { return ctx.touched_fragment_ids.contains(id); });
  // Disjoint fragments settle the matter. For example, with fragments 3 and 4 touched here and 5
  // changed there, the answer is compatible before any row information is needed.
  if (!touched) return Verdict::kCompatible;
  // Without row addresses an overlap can't be judged more finely than by fragment, so sharing one
  // fragment is enough for a retry.
  if (!ctx.affected_row_addrs) return Verdict::kRetryable;
  for (const auto& f : updated) {
    auto it = ctx.read_version_fragments.find(f.id);
    if (it == ctx.read_version_fragments.end()) continue;
    // Different data files mean the fragment was changed by more than a deletion, and row
    // addresses computed at the read version can't settle that.
    if (f.files != it->second.fragment.files) return Verdict::kRetryable;
    if (!same_deletion_slot(f.deletion_file, it->second.fragment.deletion_file)) {
      // A changed deletion file alone is no conflict yet. The fragment is flagged so that the
      // affected rows can still be weighed against the new deletions; the flag is not cleared by
      // later checks here.
      it->second.touched_concurrently = true;
    }
  }
  for (uint64_t id : removed) {
    // A fragment that the other side removed whole leaves nothing to merge row deletions into, so
    // the work has to be redone on the latest version.
    if (ctx.read_version_fragments.contains(id)) return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

Verdict update_against_update(RebaseContext& ctx, const Transaction& other) {
  const auto& mine = as<op::Update>(ctx.transaction);
  const auto& theirs = as<op::Update>(other);
  // The key check runs before the fragment check because two updates can insert the same key while
  // touching entirely different fragments. It is skipped when this update carries no filter.
  if (mine.inserted_rows_filter) {
    // With nothing to compare against, a duplicate key can't be ruled out, so the cautious answer
    // is a retry.
    if (!theirs.inserted_rows_filter) return Verdict::kRetryable;
    // Hashes over different key columns don't describe the same keys, and comparing them would
    // prove nothing.
    if (mine.inserted_rows_filter->field_ids != theirs.inserted_rows_filter->field_ids) {
      return Verdict::kRetryable;
    }
    auto result = filters_intersect(*mine.inserted_rows_filter, *theirs.inserted_rows_filter);
    // A comparison that fails, say on differing filter sizes, is handled like a possible hit: the
    // error is dropped and the caller sees a retryable conflict.
    if (!result || result->may_intersect) return Verdict::kRetryable;
  }
  return overlapping_changes(ctx, other);
}

// Rule d as seen from a delete or update: the fragments it changed must not be among those the
// rewrite replaced, or its changes would apply to fragments that are gone.
Verdict changes_against_rewrite(RebaseContext& ctx, const Transaction& other) {
  for (uint64_t id : rewritten_old_ids(as<op::Rewrite>(other))) {
    if (ctx.touched_fragment_ids.contains(id)) return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

// The mirror of the rule above. For a rewrite, touched_fragment_ids holds its old fragments, so a
// concurrent change to one of them would be missing from the rewritten data.
Verdict rewrite_against_changes(RebaseContext& ctx, const Transaction& other) {
  for (const auto& f : changed_fragments(other)) {
    if (ctx.touched_fragment_ids.contains(f.id)) return Verdict::kRetryable;
  }
  for (uint64_t id : removed_ids(other)) {
    if (ctx.touched_fragment_ids.contains(id)) return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

// Compares by fragment and ignores which fields were replaced, so sharing a fragment is enough for
// a retry.
Verdict changes_against_replacement(RebaseContext& ctx, const Transaction& other) {
  for (const auto& r : as<op::DataReplacement>(other).replacements) {
    if (ctx.touched_fragment_ids.contains(r.fragment_id)) return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

// Whether a concurrent schema change took away a field one of the new indexes was built on: a
// column dropped, perhaps added again under its name with a new id. Committed, the index would
// name a field the table no longer has, and every filtered read would trip over it; the build
// has to run again on the latest version.
bool removes_indexed_field(const op::CreateIndex& mine, const Transaction& other) {
  const std::vector<Field>* fields = nullptr;
  if (const auto* project = other.as<op::Project>()) fields = &project->schema.fields;
  if (const auto* merge = other.as<op::Merge>()) fields = &merge->schema.fields;
  // Kinds other than project and merge are not examined. An overwrite also brings a schema, but
  // the table already makes it incompatible with an index build.
  if (fields == nullptr) return false;
  std::unordered_set<int32_t> ids;
  FieldPreorder walk(*fields);
  while (const Field* f = walk.next()) ids.insert(f->id);
  // Works on field ids, not names. With an index on field 4 and a new schema holding ids 1, 2 and
  // 7, id 4 is missing and the answer is true, even if field 7 bears the old name.
  return std::any_of(mine.new_indices.begin(), mine.new_indices.end(), [&](const auto& index) {
    return std::any_of(index.fields.begin(), index.fields.end(),
                       [&](int32_t id) { return !ids.contains(id); });
  });
}

Verdict index_against_index(RebaseContext& ctx, const Transaction& other) {
  const auto& mine = as<op::CreateIndex>(ctx.transaction).new_indices;
  const auto& theirs = as<op::CreateIndex>(other).new_indices;
  if (has_named(mine, table::kFragReuseIndexName) &&
      has_named(theirs, table::kFragReuseIndexName)) {
    return Verdict::kRetryable;
  }
  for (const auto& m : mine) {
    // These two names have checks of their own around the loop. All three checks currently answer
    // retryable, so a shared name leads to a retry whichever one it is; keeping them apart lets
    // their verdicts differ.
    if (m.name == table::kFragReuseIndexName || m.name == table::kMemWalIndexName) continue;
    if (has_named(theirs, m.name)) return Verdict::kRetryable;
  }
  if (has_named(mine, table::kMemWalIndexName) && has_named(theirs, table::kMemWalIndexName)) {
    return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

// Shared by both directions of index against rewrite: an index and a rewrite clash when the index
// covers a fragment that the rewrite replaces. With coverage 1, 2, 3 and old fragments 3, 8 the
// answer is a retry; with old fragments 8, 9 it is compatible.
Verdict coverage_against_rewrite(const std::vector<IndexMetadata>& indices,
                                 const std::vector<uint64_t>& old_ids) {
  auto covered = covered_fragments(indices);
  // Unknown coverage might include a rewritten fragment, so it counts as a clash.
  if (!covered) return Verdict::kRetryable;
  for (uint64_t id : old_ids) {
    if (covered->contains(static_cast<uint32_t>(id))) return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

Verdict index_against_rewrite(RebaseContext& ctx, const Transaction& other) {
  const auto& mine = as<op::CreateIndex>(ctx.transaction);
  const auto& theirs = as<op::Rewrite>(other);
  if (theirs.frag_reuse_index) {
    // A rewrite that comes with a reuse index doesn't invalidate an ordinary index build, so
    // coverage is not consulted in this case.
    if (!has_named(mine.new_indices, table::kFragReuseIndexName)) return Verdict::kCompatible;
    // One index in and one out, with the reuse index among the new ones, is a plain replacement of
    // that index. It can be reconciled later, so the concurrent version is stored and the check
    // passes; another shape of change is refused outright.
    if (mine.new_indices.size() == 1 && mine.removed_indices.size() == 1) {
      ctx.frag_reuse_conflicts.push_back(*theirs.frag_reuse_index);
      return Verdict::kCompatible;
    }
    return Verdict::kIncompatible;
  }
  return coverage_against_rewrite(mine.new_indices, rewritten_old_ids(theirs));
}

Verdict rewrite_against_index(RebaseContext& ctx, const Transaction& other) {
  const auto& mine = as<op::Rewrite>(ctx.transaction);
  const auto& theirs = as<op::CreateIndex>(other);
  // The reuse index is looked at first because its presence on the other side decides the outcome
  // by itself, before coverage is considered.
  if (const auto* reuse = first_named(theirs.new_indices, table::kFragReuseIndexName)) {
    if (theirs.new_indices.size() == 1 && theirs.removed_indices.size() == 1) {
      // Stored just when this rewrite writes a reuse index too; otherwise there is nothing on this
      // side to reconcile with it.
      if (mine.frag_reuse_index) ctx.frag_reuse_conflicts.push_back(*reuse);
      return Verdict::kCompatible;
    }
    return Verdict::kIncompatible;
  }
  // The rewrite brings its own reuse index, so overlap with the coverage of a newly built index is
  // accepted. This matches the opposite direction, where an ordinary build passes against such a
  // rewrite.
  if (mine.frag_reuse_index) return Verdict::kCompatible;
  return coverage_against_rewrite(theirs.new_indices, rewritten_old_ids(mine));
}

// Ignores fragments: a new index on field 3 and a replacement file holding fields 3 and 4 clash
// wherever the file belongs. The same function serves both directions, and the caller picks which
// side supplies the indexes.
Verdict indexed_fields_against_replacement(const std::vector<IndexMetadata>& indices,
                                           const std::vector<table::DataReplacementGroup>& groups) {
  std::unordered_set<int32_t> fields;
  for (const auto& i : indices) fields.insert(i.fields.begin(), i.fields.end());
  for (const auto& r : groups) {
    for (int32_t f : r.new_file.fields) {
      if (fields.contains(f)) return Verdict::kRetryable;
    }
  }
  return Verdict::kCompatible;
}

Verdict generations_verdict(const std::vector<MergedGeneration>& committed,
                            const std::vector<MergedGeneration>& own) {
  for (const auto& c : committed) {
    for (const auto& o : own) {
      if (c.region_id == o.region_id) {
        // Generations within a region must grow. If 4 is committed and this transaction brings 5,
        // a retry can succeed; if it brings 4 or 3, that generation is already covered and no
        // retry would help. The first region found in both lists decides.
        return c.generation < o.generation ? Verdict::kRetryable : Verdict::kIncompatible;
      }
    }
  }
  return Verdict::kCompatible;
}

// Expects an Update or an UpdateMemWalState, the two kinds that meet under rule l.
const std::vector<MergedGeneration>& generations_of(const Transaction& t) {
  if (const auto* u = t.as<op::Update>()) return u->merged_generations;
  return as<op::UpdateMemWalState>(t).merged_generations;
}

Verdict rewrite_against_rewrite(RebaseContext& ctx, const Transaction& other) {
  const auto& theirs = as<op::Rewrite>(other);
  for (uint64_t id : rewritten_old_ids(theirs)) {
    if (ctx.touched_fragment_ids.contains(id)) return Verdict::kRetryable;
  }
  // Disjoint fragments don't help if both rewrites write a reuse index, because each built its own
  // without knowing of the other.
  if (as<op::Rewrite>(ctx.transaction).frag_reuse_index && theirs.frag_reuse_index) {
    return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

// Takes the two operations instead of the context so that rule n can serve both directions,
// whichever of them is committing.
Verdict replacement_against_rewrite(const std::vector<table::DataReplacementGroup>& replacements,
                                    const op::Rewrite& rewrite) {
  auto old = rewritten_old_ids(rewrite);
  for (const auto& r : replacements) {
    if (std::find(old.begin(), old.end(), r.fragment_id) != old.end()) return Verdict::kRetryable;
  }
  return Verdict::kCompatible;
}

Verdict replacement_against_replacement(RebaseContext& ctx, const Transaction& other) {
  for (const auto& mine : as<op::DataReplacement>(ctx.transaction).replacements) {
    for (const auto& theirs : as<op::DataReplacement>(other).replacements) {
      if (mine.fragment_id != theirs.fragment_id) continue;
      // Replacements in one fragment can coexist when their fields are disjoint. In fragment 7,
      // fields 1 and 2 against field 3 pass, while fields 1 and 2 against 2 and 3 need a retry.
      for (int32_t f : mine.new_file.fields) {
        const auto& tf = theirs.new_file.fields;
        if (std::find(tf.begin(), tf.end(), f) != tf.end()) return Verdict::kRetryable;
      }
    }
  }
  return Verdict::kCompatible;
}

// Reached with an UpdateConfig on at least one side, since two overwrites have a rule of their
// own. The answer is never retryable here: a clash of settings is refused.
Verdict config_against_config(RebaseContext& ctx, const Transaction& other) {
  const auto& mine_op = ctx.transaction.operation;
  const auto& theirs_op = other.operation;
  if (std::holds_alternative<op::Overwrite>(mine_op)) {
    return config_changes_conflict(mine_op, theirs_op) ? Verdict::kIncompatible
                                                       : Verdict::kCompatible;
  }
  const auto& mine = std::get<op::UpdateConfig>(mine_op);
  if (std::holds_alternative<op::Overwrite>(theirs_op)) {
    // Against an overwrite, edits to schema or field metadata are refused whatever their keys,
    // because the overwrite may have replaced the schema they were meant for. Plain config keys
    // are compared one by one.
    if (mine.schema_metadata_updates || !mine.field_metadata_updates.empty() ||
        config_changes_conflict(mine_op, theirs_op)) {
      return Verdict::kIncompatible;
    }
    return Verdict::kCompatible;
  }
  const auto& theirs = std::get<op::UpdateConfig>(theirs_op);
  // Schema metadata is judged as a whole, so two updates clash even when they set different keys.
  // Field metadata is judged per field id, and config entries per key.
  if (mine.schema_metadata_updates && theirs.schema_metadata_updates) return Verdict::kIncompatible;
  for (const auto& [id, _] : mine.field_metadata_updates) {
    if (theirs.field_metadata_updates.contains(id)) return Verdict::kIncompatible;
  }
  return config_changes_conflict(mine_op, theirs_op) ? Verdict::kIncompatible
                                                     : Verdict::kCompatible;
}

Verdict bases_against_bases(RebaseContext& ctx, const Transaction& other) {
  for (const auto& b : as<op::UpdateBases>(ctx.transaction).new_bases) {
    for (const auto& c : as<op::UpdateBases>(other).new_bases) {
      // An id of 0 is left out of the id comparison, so two bases that both carry 0 are still told
      // apart by name and path.
      if (b.id != 0 && b.id == c.id) return Verdict::kIncompatible;
      if (b.name && c.name && *b.name == *c.name) return Verdict::kIncompatible;
      if (b.path == c.path) return Verdict::kIncompatible;
    }
  }
  return Verdict::kCompatible;
}

// The decision table, committing kind by row and concurrent kind by column, in declared kind
// order: '.' compatible, 'R' retryable, 'I' incompatible, a letter a rule (a = rule 1, ...).
constexpr const char* kTable[] = {
    //              Ap De Ow CI Rw DR Me Rs RF Up Pj UC MW Cl UB
    /* Append   */ ". . I . . . . I . . . . I . .",
    /* Delete   */ ". a I . d e R I . a . . I . .",
    /* Overwrite*/ ". . p . . . . . . . . q I . .",
    /* CreateIdx*/ ". . I f g i . I . . . . j . .",
    /* Rewrite  */ ". d I h m n R I . d . . . . .",
    /* DataRepl */ ". . I i n o . I . . . . I . .",
    /* Merge    */ "R R I . R R R I . R I . I . .",
    /* Restore  */ ". . . . . . . . . . . . I . .",
    /* Reserve  */ ". . I . . . . I . . . . . . .",
    /* Update   */ "c a I . d e R I . b . . l . .",
    /* Project  */ ". . I . . . R I . . R . I . .",
    /* UpdateCfg*/ ". . q . . . . . . . . q . . .",
    /* MemWal   */ "I I I k . I I I . l I . l I .",
    /* Clone    */ ". . . . . . . . . . . . . . .",
    /* Bases    */ ". . . . . . . . . . . . . . r",
};
// Ties the number of rows to the number of operation kinds. A new kind also needs one more column
// in each row string, at the position of its variant index, and this assertion doesn't count
// columns.
static_assert(std::size(kTable) == std::variant_size_v<table::Operation>);

char table_entry(size_t committing, size_t concurrent) {
  // Cells are one letter and one space, hence the factor of two: Delete (1) against Rewrite (4)
  // reads offset 8 of row 1, a 'd'. The order of arguments matters because the table isn't
  // symmetric: Merge against Append is 'R', Append against Merge is '.'.
  return kTable[committing][2 * concurrent];
}

}  // namespace

TorvoError incompatible_conflict_error(const Transaction& committing, const Transaction& concurrent,
                                       uint64_t version) {
  return TorvoError::incompatible_transaction(fmt::format(
      "This {} transaction is incompatible with concurrent transaction {} at version {}.",
      committing.operation_name(), concurrent.operation_name(), version));
}

TorvoError retryable_conflict_error(const Transaction& committing, const Transaction& concurrent,
                                    uint64_t version) {
  return TorvoError::retryable_commit_conflict(
      version, fmt::format("This {} transaction was preempted by concurrent transaction {} at "
                           "version {}. Please retry.",
                           committing.operation_name(), concurrent.operation_name(), version));
}

// Kinds not named here yield an empty list, and so have no fragment that the overlap rules could
// match. Repeated ids are kept; the context turns them into a set.
std::vector<uint64_t> touched_fragment_ids(const table::Operation& operation) {
  std::vector<uint64_t> out;
  if (const auto* d = std::get_if<op::Delete>(&operation)) {
    for (const auto& f : d->updated_fragments) out.push_back(f.id);
    out.insert(out.end(), d->deleted_fragment_ids.begin(), d->deleted_fragment_ids.end());
  } else if (const auto* u = std::get_if<op::Update>(&operation)) {
    for (const auto& f : u->updated_fragments) out.push_back(f.id);
    out.insert(out.end(), u->removed_fragment_ids.begin(), u->removed_fragment_ids.end());
  } else if (const auto* r = std::get_if<op::Rewrite>(&operation)) {
    out = rewritten_old_ids(*r);
  } else if (const auto* dr = std::get_if<op::DataReplacement>(&operation)) {
    for (const auto& g : dr->replacements) out.push_back(g.fragment_id);
  } else if (const auto* m = std::get_if<op::Merge>(&operation)) {
    // A merge lists the fragments of its resulting table, so each of those counts as touched.
    for (const auto& f : m->fragments) out.push_back(f.id);
  }
  return out;
}

Result<RebaseContext> RebaseContext::create(const Dataset& reference, Transaction transaction,
                                            const RowAddrTreeMap* affected_row_addrs) {
  RebaseContext ctx;
  // The qualifier is needed: inside the class the bare name finds the data member, not the free
  // function.
  auto touched = commit::touched_fragment_ids(transaction.operation);
  ctx.touched_fragment_ids.insert(touched.begin(), touched.end());
  // Keeps the pointer, not a copy, so the row addresses must outlive the context. Null makes the
  // overlap rule fall back to whole fragments.
  ctx.affected_row_addrs = affected_row_addrs;
  bool load = false;
  // Fragments removed whole are loaded too: a concurrent deletion in one of them must be seen,
  // or an update would write back the rows it deleted and a delete would count them again.
  if (const auto* d = transaction.as<op::Delete>()) {
    load = !(d->updated_fragments.empty() && d->deleted_fragment_ids.empty() &&
             affected_row_addrs);
  } else if (const auto* u = transaction.as<op::Update>()) {
    load = !(u->updated_fragments.empty() && u->removed_fragment_ids.empty() &&
             affected_row_addrs);
  } else {
    load = transaction.as<op::Rewrite>() || transaction.as<op::DataReplacement>() ||
           transaction.as<op::Merge>();
  }
  if (load && !ctx.touched_fragment_ids.empty()) {
    // Owns the checked-out dataset while source points into it. If the reference is already at the
    // read version, source points at the reference and this stays null.
    std::shared_ptr<const Dataset> at_read;
    const Dataset* source = &reference;
    if (reference.version() != transaction.read_version) {
      TRY_ASSIGN(at_read,
                 reference.checkout(transaction.read_version, reference.manifest().branch));
      source = at_read.get();
    }
    // A touched id that doesn't exist at the read version gets no entry, so the overlap rule
    // passes over it when it compares files and deletions.
    for (const auto& f : *source->manifest().fragments) {
      if (ctx.touched_fragment_ids.contains(f.id)) {
        ctx.read_version_fragments[f.id] = ReadVersionFragment{f, false};
      }
    }
  }
  // A projection may turn a nullable field into a required one. Finding that out needs the schema
  // at the read version, not the one the reference happens to hold.
  if (const auto* project = transaction.as<op::Project>()) {
    std::shared_ptr<const Dataset> at_read;
    const Dataset* source = &reference;
    if (reference.version() != transaction.read_version) {
      TRY_ASSIGN(at_read,
                 reference.checkout(transaction.read_version, reference.manifest().branch));
      source = at_read.get();
    }
    std::map<int32_t, bool> was_nullable;
    FieldPreorder before(source->manifest().schema.fields);
    while (const Field* f = before.next()) was_nullable[f->id] = f->nullable;
    FieldPreorder after(project->schema.fields);
    while (const Field* f = after.next()) {
      auto it = was_nullable.find(f->id);
      // Fields are matched by id: field 5 going from nullable to required sets the flag, while an
      // id new to the projection does not.
      if (it != was_nullable.end() && it->second && !f->nullable) ctx.tightens_nullability = true;
    }
  }
  // Moved last because the operation pointers used above point into the local transaction.
  ctx.transaction = std::move(transaction);
  return ctx;
}

// Judges one concurrent transaction, and its notes add up over calls. Two checks come ahead of the
// table because they depend on the content of the operations, not just their kinds, and must be
// able to override a '.' entry.
Result<void> RebaseContext::check_against(const Transaction& other, uint64_t version) {
  // Each of these kinds may have brought nulls into a field that the projection now declares
  // required. The table alone would let most of these pairs pass.
  if (tightens_nullability && (other.as<op::Append>() || other.as<op::Update>() ||
                               other.as<op::Merge>() || other.as<op::DataReplacement>())) {
    return fail(retryable_conflict_error(transaction, other, version));
  }
  if (const auto* create = transaction.as<op::CreateIndex>();
      create != nullptr && removes_indexed_field(*create, other)) {
    return fail(retryable_conflict_error(transaction, other, version));
  }
  char entry = table_entry(transaction.operation.index(), other.operation.index());
  Verdict verdict = Verdict::kCompatible;
  // The letters 'd', 'i', 'l' and 'n' appear in both directions of a pair, so their branches work
  // out which side is committing. 'a' also covers mixed pairs of Delete and Update.
  switch (entry) {
    case '.':
      break;
    case 'R':
      verdict = Verdict::kRetryable;
      break;
    case 'I':
      verdict = Verdict::kIncompatible;
      break;
    case 'a':
      verdict = overlapping_changes(*this, other);
      break;
    case 'b':
      verdict = update_against_update(*this, other);
      break;
    case 'c':
      // No inserted-key filter is consulted for an append, so an update that must keep its keys
      // unique can't rule out a duplicate and retries.
      verdict = as<op::Update>(transaction).inserted_rows_filter ? Verdict::kRetryable
                                                                 : Verdict::kCompatible;
      break;
    case 'd':
      verdict = transaction.as<op::Rewrite>() ? rewrite_against_changes(*this, other)
                                              : changes_against_rewrite(*this, other);
      break;
    case 'e':
      verdict = changes_against_replacement(*this, other);
      break;
    case 'f':
      verdict = index_against_index(*this, other);
      break;
    case 'g':
      verdict = index_against_rewrite(*this, other);
      break;
    case 'h':
      verdict = rewrite_against_index(*this, other);
      break;
    case 'i':
      verdict =
          transaction.as<op::CreateIndex>()
              ? indexed_fields_against_replacement(as<op::CreateIndex>(transaction).new_indices,
                                                   as<op::DataReplacement>(other).replacements)
              : indexed_fields_against_replacement(
                    as<op::CreateIndex>(other).new_indices,
                    as<op::DataReplacement>(transaction).replacements);
      break;
    case 'j':
      if (has_named(as<op::CreateIndex>(transaction).new_indices, table::kMemWalIndexName)) {
        const auto& gens = as<op::UpdateMemWalState>(other).merged_generations;
        // Gathered across calls instead of judged here, so that the new index can take account of
        // generations merged in the meantime.
        concurrent_merged_generations.insert(concurrent_merged_generations.end(), gens.begin(),
                                             gens.end());
      } else {
        verdict = Verdict::kIncompatible;
      }
      break;
    // Returns directly, since check_merged_generations already produces the finished result. A
    // concurrent build without this index is compatible, and a failure to load its details is
    // passed on as it is.
    case 'k': {
      const auto* wal =
          first_named(as<op::CreateIndex>(other).new_indices, table::kMemWalIndexName);
      if (!wal) break;
      TRY_ASSIGN(auto details, load_mem_wal_index_details(*wal));
      return check_merged_generations(transaction, other, version, details.merged_generations,
                                      as<op::UpdateMemWalState>(transaction).merged_generations);
    }
    case 'l':
      // Argument order matters: the committed generations come first and this transaction's own
      // second, because a lower committed generation is the retryable case.
      verdict = generations_verdict(generations_of(other), generations_of(transaction));
      break;
    case 'm':
      verdict = rewrite_against_rewrite(*this, other);
      break;
    case 'n':
      verdict = transaction.as<op::Rewrite>()
                    ? replacement_against_rewrite(as<op::DataReplacement>(other).replacements,
                                                  as<op::Rewrite>(transaction))
                    : replacement_against_rewrite(as<op::DataReplacement>(transaction).replacements,
                                                  as<op::Rewrite>(other));
      break;
    case 'o':
      verdict = replacement_against_replacement(*this, other);
      break;
    case 'p':
      // Two overwrites are never compatible. Clashing config keys make the conflict final;
      // otherwise a retry may follow.
      verdict = config_changes_conflict(transaction.operation, other.operation)
                    ? Verdict::kIncompatible
                    : Verdict::kRetryable;
      break;
    case 'q':
      verdict = config_against_config(*this, other);
      break;
    case 'r':
      verdict = bases_against_bases(*this, other);
      break;
    // A letter without a branch ends here as an internal error, so a new rule needs both its table
    // entry and its case.
    default:
      return fail(TorvoError::internal(fmt::format("function called against a wrong operation: {}",
                                                   operation_text(transaction.operation))));
  }
  switch (verdict) {
    case Verdict::kCompatible:
      return {};
    case Verdict::kRetryable:
      return fail(retryable_conflict_error(transaction, other, version));
    case Verdict::kIncompatible:
      return fail(incompatible_conflict_error(transaction, other, version));
  }
  return {};
}

// ---- predicates ----

std::vector<std::string> upserted_config_keys(const table::Operation& operation) {
  std::vector<std::string> out;
  if (const auto* o = std::get_if<op::Overwrite>(&operation)) {
    if (o->config_upsert_values) {
      for (const auto& [k, _] : *o->config_upsert_values) out.push_back(k);
    }
  } else if (const auto* c = std::get_if<op::UpdateConfig>(&operation)) {
    if (c->config_updates) {
      for (const auto& e : c->config_updates->update_entries) {
        // An entry without a value is a deletion and belongs to deleted_config_keys. Each entry of
        // an UpdateConfig therefore falls into exactly one of the two lists.
        if (e.value) out.push_back(e.key);
      }
    }
  }
  return out;
}

// An overwrite contributes no keys here, as its config values are all upserts.
std::vector<std::string> deleted_config_keys(const table::Operation& operation) {
  std::vector<std::string> out;
  if (const auto* c = std::get_if<op::UpdateConfig>(&operation)) {
    if (c->config_updates) {
      for (const auto& e : c->config_updates->update_entries) {
        if (!e.value) out.push_back(e.key);
      }
    }
  }
  return out;
}

// Two operations clash when one sets a key that the other sets or deletes. Setting the same key to
// equal values still counts, since values aren't compared, while deleting the same key on both
// sides is fine.
bool config_changes_conflict(const table::Operation& a, const table::Operation& b) {
  auto clash = [](const table::Operation& x, const table::Operation& y) {
    auto up = upserted_config_keys(y);
    auto del = deleted_config_keys(y);
    std::unordered_set<std::string> other(up.begin(), up.end());
    other.insert(del.begin(), del.end());
    for (const auto& k : upserted_config_keys(x)) {
      if (other.contains(k)) return true;
    }
    return false;
  };
  // Both directions are needed: if a deletes a key that b sets, the first call sees no upsert in a
  // and the second one finds the clash.
  return clash(a, b) || clash(b, a);
}

// Gives code outside this namespace access to the generation rule without exposing Verdict, which
// is local. The caller supplies both lists, so they can come from index details as well as from an
// operation.
Result<void> check_merged_generations(const Transaction& committing, const Transaction& concurrent,
                                      uint64_t version,
                                      const std::vector<MergedGeneration>& committed,
                                      const std::vector<MergedGeneration>& own) {
  switch (generations_verdict(committed, own)) {
    case Verdict::kRetryable:
      return fail(retryable_conflict_error(committing, concurrent, version));
    case Verdict::kIncompatible:
      return fail(incompatible_conflict_error(committing, concurrent, version));
    case Verdict::kCompatible:
      break;
  }
  return {};
}

// ---- inserted-keys filters ----

namespace {

// The shortest text that reads back as the same double, in plain decimal: 0.00057, 1, 1e-7 as
// 0.0000001.
std::string probability_text(double p) {
  // The longest values are the tiny ones: 5e-324 takes 326 characters in fixed notation, so the
  // buffer always suffices and the error code needs no check.
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, p, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

}  // namespace

Result<FilterIntersection> filters_intersect(const table::KeyExistenceFilter& self,
                                             const table::KeyExistenceFilter& other) {
  const auto* a = std::get_if<table::BloomKeyFilter>(&self.filter);
  const auto* b = std::get_if<table::BloomKeyFilter>(&other.filter);
  if (a && b) {
    // Bits can be compared just between filters built alike, as a key sets the same bits only
    // under the same size and hashing. A mismatch is an error here, which update_against_update
    // turns into a retry.
    if (a->number_of_items != b->number_of_items ||
        std::abs(a->probability - b->probability) > std::numeric_limits<double>::epsilon()) {
      return fail(TorvoError::invalid_input(
          fmt::format("Bloom filter config mismatch: ({}, {}) vs ({}, {})", a->number_of_items,
                      probability_text(a->probability), b->number_of_items,
                      probability_text(b->probability))));
    }
    if (a->bitmap.size() != b->bitmap.size()) {
      return fail(TorvoError::invalid_input(fmt::format(
          "Invalid bloom filter data: Cannot compare bloom filters with different sizes: {} bytes "
          "vs {} bytes. Both filters must use the same configuration.",
          a->bitmap.size(), b->bitmap.size())));
    }
    for (size_t i = 0; i < a->bitmap.size(); ++i) {
      // A key in both filters sets the same bits in both, so no common bit proves there is no
      // common key. The reverse doesn't hold: 0110 and 0100 share a bit that different keys may
      // have set, hence the second true.
      if ((a->bitmap[i] & b->bitmap[i]) != 0) return FilterIntersection{true, true};
    }
    return FilterIntersection{false, false};
  }
  if (!a && !b) {
    const auto& x = std::get<table::ExactKeySetFilter>(self.filter).key_hashes;
    const auto& y = std::get<table::ExactKeySetFilter>(other.filter).key_hashes;
    for (uint64_t h : x) {
      // Equal hashes in two exact sets are reported without the false-positive mark that a bloom
      // hit carries.
      if (y.contains(h)) return FilterIntersection{true, false};
    }
    return FilterIntersection{false, false};
  }
  // One bloom filter and one exact set are not compared, so the result is the cautious one: they
  // may intersect, and that may be a false alarm.
  return FilterIntersection{true, true};
}

Result<InsertedKeysBuilder> InsertedKeysBuilder::create(std::vector<int32_t> field_ids,
                                                        uint64_t items, double probability) {
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  // Zero is allowed and one is not.
  if (!(probability >= 0.0 && probability < 1.0)) {
    return fail(TorvoError::invalid_input(fmt::format(
        "False positive probability must be between 0.0 and 1.0, got {}",
        std::isnan(probability) ? std::string("NaN") : probability_text(probability))));
  }
  uint32_t size = 1;
  if (items != 0) {
    // Bisects for the smallest log2 size whose estimated false-positive rate meets the target,
    // assuming the rate falls as size grows. If 20 is the smallest that fits, the probes are 32,
    // 16, 24, 20, 18, 19 and hi ends at 20. The upper bound of 64 is itself never probed.
    uint32_t lo = 0, hi = 64;
    while (lo + 1 < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (probability >= index::sbbf_estimate(items, mid)) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    size = hi;
  }
  InsertedKeysBuilder b;
  b.field_ids_ = std::move(field_ids);
  b.items_ = items;
  b.probability_ = probability;
  // The size lies between 1 and 64 at this point, so narrowing it to uint8_t loses nothing.
  b.bloom_ = index::Sbbf::with_log2_bytes(static_cast<uint8_t>(std::min<uint32_t>(size, 255)));
  return b;
}

void InsertedKeysBuilder::add_key_hash(uint64_t hash) { bloom_.insert_hash(hash); }

// Can be called more than once, since it copies the state and leaves the builder usable. It
// records the requested item count and probability, which filters_intersect requires to match
// before comparing bits.
table::KeyExistenceFilter InsertedKeysBuilder::finish() const {
  auto bytes = bloom_.to_bytes();
  std::string bitmap(bytes.begin(), bytes.end());
  // Taken before the bitmap is moved into the result, as its size can't be relied on afterwards.
  auto bits = static_cast<uint32_t>(bitmap.size() * 8);
  return table::KeyExistenceFilter{
      field_ids_, table::BloomKeyFilter{std::move(bitmap), bits, items_, probability_}};
}

uint64_t key_hash(std::string_view canonical_bytes) {
  return index::bloom_hash(
      std::span(reinterpret_cast<const uint8_t*>(canonical_bytes.data()), canonical_bytes.size()));
}

namespace {

// Writes eight bytes, lowest first, whatever the byte order of the machine: 258 becomes 02 01
// followed by six zero bytes. Changing this would change the hashes of integer keys.
void append_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Appends the canonical bytes of one value; false when it can't be part of a key.
bool canonical_bytes(const arrow::Array& array, int64_t row, std::string& out) {
  // Also stops nested nulls, because list items and struct children come back through this
  // function. After a false, out may hold a partial value and must be discarded.
  if (array.is_null(row)) return false;
  switch (array.type_id()) {
    case arrow::TypeId::kUtf8:
      out += array.as<arrow::StringArray>().value(row);
      return true;
    case arrow::TypeId::kLargeUtf8:
      out += array.as<arrow::LargeStringArray>().value(row);
      return true;
    case arrow::TypeId::kBinary:
      out += array.as<arrow::BinaryArray>().value(row);
      return true;
    case arrow::TypeId::kLargeBinary:
      out += array.as<arrow::LargeBinaryArray>().value(row);
      return true;
    case arrow::TypeId::kInt32:
      // Widened through int64_t to keep the sign, so -1 yields the same eight bytes as an Int32 or
      // an Int64. The unsigned types are zero-extended, and a 5 looks alike in all four.
      append_le(out, static_cast<uint64_t>(int64_t{array.as<arrow::Int32Array>().value(row)}));
      return true;
    case arrow::TypeId::kInt64:
      append_le(out, static_cast<uint64_t>(array.as<arrow::Int64Array>().value(row)));
      return true;
    case arrow::TypeId::kUInt32:
      append_le(out, array.as<arrow::UInt32Array>().value(row));
      return true;
    case arrow::TypeId::kUInt64:
      append_le(out, array.as<arrow::UInt64Array>().value(row));
      return true;
    case arrow::TypeId::kList:
    case arrow::TypeId::kLargeList: {
      arrow::ArrayRef items = array.type_id() == arrow::TypeId::kList
                                  ? array.as<arrow::ListArray>().value(row)
                                  : array.as<arrow::LargeListArray>().value(row);
      for (int64_t i = 0; i < items->length(); ++i) {
        if (!canonical_bytes(*items, i, out)) return false;
        // Ends each item with a zero byte, so the items "a", "bc" and "ab", "c" produce different
        // bytes.
        out.push_back('\0');
      }
      return true;
    }
    case arrow::TypeId::kStruct: {
      const auto& s = array.as<arrow::StructArray>();
      for (const auto& child : s.fields()) {
        if (!canonical_bytes(*child, row, out)) return false;
        out.push_back('\0');
      }
      return true;
    }
    // Types without a case, such as floating point and boolean, can't be part of a key.
    default:
      return false;
  }
}

}  // namespace

// With no key columns the hash is that of no bytes: no caller has none (a merge refuses an empty
// key list before it writes anything), so it needs no answer of its own.
std::optional<uint64_t> inserted_key_hash(std::span<const arrow::ArrayRef> key_columns,
                                          int64_t row) {
  std::string bytes;
  for (const auto& column : key_columns) {
    // One null or unsupported column makes the whole row keyless; the caller gets nullopt instead
    // of a hash over the remaining columns.
    if (!canonical_bytes(*column, row, bytes)) return std::nullopt;
    // A single column is hashed as its bare value. With several, a zero byte follows each one:
    // ("a", "bc") becomes a, 0, b, c, 0 while ("ab", "c") becomes a, b, 0, c, 0.
    if (key_columns.size() > 1) bytes.push_back('\0');
  }
  return key_hash(bytes);
}

}  // namespace torvo::commit
