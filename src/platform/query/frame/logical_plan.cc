/*
 * Treats a plan as a variant of node kinds and implements schema lookup, display, equality,
 * hashing and ordering as a std::visit with compile-time branches per kind. The constructor
 * functions first resolve expressions against the input schemas, then derive the output schema,
 * and only then wrap the node in a shared const LogicalPlan, so a bad expression surfaces as an
 * error before a plan exists. Equality, hash and ordering recurse through the inputs and identify
 * a table by its provider pointer. Extension nodes answer through their own virtual methods. A new
 * variant alternative must be checked against each visit, because the trailing else branches take
 * whatever is left.
 */
#include "platform/query/frame/logical_plan.h"

#include <fmt/format.h>

#include <functional>
#include <type_traits>

#include "platform/base/intended_wrap.h"
#include "platform/query/frame/table_provider.h"
#include "platform/query/logical/coercion.h"

namespace query::frame {

// A hash mix: the sums and shifts are meant to wrap modulo 2^64.
KEV_INTENDED_WRAP void hash_combine(size_t& seed, size_t value) {
  // The shifted copies of the seed make the result depend on the order of calls, so callers have
  // to feed the same fields in the same order for equal values to hash equally.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The default blocks predicates on the whole output. The qualifier goes along with the name, so
// that t.id and s.id stay two distinct columns when a node outputs both.
std::vector<Column> UserDefinedLogicalNode::prevent_predicate_push_down_columns() const {
  std::vector<Column> out;
  const DFSchema& s = *schema();
  for (size_t i = 0; i < s.size(); ++i) out.push_back(Column{s.qualifier(i), s.field(i).name()});
  return out;
}

std::string SortExpr::to_string() const {
  return fmt::format("{} {} {}", expr->to_string(), asc ? "ASC" : "DESC",
                     nulls_first ? "NULLS FIRST" : "NULLS LAST");
}

namespace {

// The separator goes before each item but the first, so an empty list gives an empty text and
// {"a", "b"} gives "a, b".
std::string join_texts(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::string exprs_text(const std::vector<ExprRef>& exprs) {
  std::vector<std::string> items;
  for (const auto& e : exprs) items.push_back(e->to_string());
  return join_texts(items);
}

// ---- comparison helpers -----------------------------------------------------------------------

using Ord = std::optional<std::partial_ordering>;

// Compares the expressions by value and in order: {a, b} and {b, a} are different lists. The size
// check must come first, since the loop indexes both lists by the length of a.
bool exprs_eq(const std::vector<ExprRef>& a, const std::vector<ExprRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(*a[i] == *b[i])) return false;
  }
  return true;
}

// Widens a strong or weak ordering to a partial one, so that plain values and expressions can be
// mixed in one OrdChain.
template <class T>
Ord cmp_value(const T& a, const T& b) {
  return std::partial_ordering(a <=> b);
}

Ord cmp_expr(const ExprRef& a, const ExprRef& b) { return a->partial_compare(*b); }

Ord cmp_plan(const LogicalPlanRef& a, const LogicalPlanRef& b) { return a->partial_compare(*b); }

// Lexicographic order: the first pair that differs or is unordered decides, and a list that is a
// prefix of the other comes first. For {x} and {x, y} the loop finds nothing, and comparing the
// sizes 1 and 2 gives less.
template <class T, class Cmp>
Ord cmp_list(const std::vector<T>& a, const std::vector<T>& b, Cmp cmp) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    Ord c = cmp(a[i], b[i]);
    if (!c || *c != 0) return c;
  }
  return cmp_value(a.size(), b.size());
}

// Chains comparisons: the first that is not equivalent decides.
class OrdChain {
 public:
  // Calls f only while all earlier steps were equivalent. An unordered step (nullopt) ends the
  // chain just as a less or greater does, so later fields can't turn it back into an ordering. The
  // order of the then calls is therefore the significance of the fields.
  template <class F>
  OrdChain& then(F f) {
    if (result_ && *result_ == 0) result_ = f();
    return *this;
  }
  Ord result() const { return result_; }

 private:
  Ord result_ = std::partial_ordering::equivalent;
};

// Seeding with the length keeps an empty list from contributing nothing and separates lists of
// different lengths even before the elements are mixed in.
size_t hash_exprs(const std::vector<ExprRef>& exprs) {
  size_t h = exprs.size();
  for (const auto& e : exprs) hash_combine(h, e->hash());
  return h;
}

}  // namespace

// ---- LogicalPlan ------------------------------------------------------------------------------

const DFSchema& LogicalPlan::schema() const { return *schema_ref(); }

// Shares the schema that was computed when the node was built; nothing is derived here. A Sort
// stores no schema because it changes no column, so the call passes down through stacked sorts to
// the first node that has one.
DFSchemaRef LogicalPlan::schema_ref() const {
  return std::visit(
      [](const auto& n) -> DFSchemaRef {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableScan>) {
          return n.projected_schema;
        } else if constexpr (std::is_same_v<T, Sort>) {
          return n.input->schema_ref();
        } else if constexpr (std::is_same_v<T, Extension>) {
          return n.node->schema();
        } else {
          return n.schema;
        }
      },
      node_);
}

// The order matters to callers: a join gives left before right, which is also the order in which
// display_indent prints the children. A scan is a leaf and gives an empty list.
std::vector<LogicalPlanRef> LogicalPlan::inputs() const {
  return std::visit(
      [](const auto& n) -> std::vector<LogicalPlanRef> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableScan>) {
          return {};
        } else if constexpr (std::is_same_v<T, Join>) {
          return {n.left, n.right};
        } else if constexpr (std::is_same_v<T, Extension>) {
          return n.node->inputs();
        } else {
          return {n.input};
        }
      },
      node_);
}

// Flattens the node's expressions into one list. Pairing and sort flags are lost on the way, so a
// caller that rebuilds a node must take those from the node itself.
std::vector<ExprRef> LogicalPlan::expressions() const {
  return std::visit(
      [](const auto& n) -> std::vector<ExprRef> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableScan>) {
          return n.filters;
        } else if constexpr (std::is_same_v<T, Projection>) {
          return n.exprs;
        } else if constexpr (std::is_same_v<T, Join>) {
          std::vector<ExprRef> out;
          // Two passes keep the sides apart: the pairs (a, x) and (b, y) come out as a, b, x, y,
          // so entry i pairs with entry i + on.size().
          for (const auto& [l, r] : n.on) out.push_back(l);
          for (const auto& [l, r] : n.on) out.push_back(r);
          return out;
        } else if constexpr (std::is_same_v<T, Sort>) {
          std::vector<ExprRef> out;
          for (const auto& s : n.exprs) out.push_back(s.expr);
          return out;
        } else if constexpr (std::is_same_v<T, Extension>) {
          return n.node->expressions();
        } else {
          return {};
        }
      },
      node_);
}

std::string LogicalPlan::display() const {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableScan>) {
          std::string out = "TableScan: " + n.table_name;
          if (n.projection) {
            // Projection entries are positions in the provider's full schema, so the names have to
            // be looked up there and not in projected_schema, whose positions are already
            // renumbered.
            const arrow::SchemaRef full = n.source->schema();
            std::vector<std::string> names;
            for (size_t i : *n.projection) names.push_back(full->field(static_cast<int>(i)).name());
            out += " projection=[" + join_texts(names) + "]";
          }
          if (!n.filters.empty()) out += ", filters=[" + exprs_text(n.filters) + "]";
          // Tested for presence and not for value, so a limit of 0 is still shown as fetch=0.
          if (n.fetch) out += fmt::format(", fetch={}", *n.fetch);
          return out;
        } else if constexpr (std::is_same_v<T, SubqueryAlias>) {
          return "SubqueryAlias: " + n.alias;
        } else if constexpr (std::is_same_v<T, Projection>) {
          return "Projection: " + exprs_text(n.exprs);
        } else if constexpr (std::is_same_v<T, Join>) {
          std::vector<std::string> keys;
          for (const auto& [l, r] : n.on) keys.push_back(l->to_string() + " = " + r->to_string());
          return fmt::format("{} Join: {}", exec::join_type_name(n.join_type), join_texts(keys));
        } else if constexpr (std::is_same_v<T, Sort>) {
          std::vector<std::string> keys;
          for (const auto& s : n.exprs) keys.push_back(s.to_string());
          return "Sort: " + join_texts(keys);
        } else {
          return n.node->fmt_for_explain();
        }
      },
      node_);
}

std::string LogicalPlan::display_indent() const {
  std::string out;
  // The lambda is held in a std::function so that it can call itself by name. The walk is
  // pre-order: a node's line comes before its children's, and a node at depth 2 is indented by
  // four spaces.
  std::function<void(const LogicalPlan&, int)> walk = [&](const LogicalPlan& p, int depth) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += p.display();
    out += '\n';
    for (const auto& in : p.inputs()) walk(*in, depth + 1);
  };
  walk(*this, 0);
  return out;
}

// Structural equality over the whole tree. The stored schemas are not compared; the constructors
// derive them from the fields that are.
bool LogicalPlan::operator==(const LogicalPlan& other) const {
  if (this == &other) return true;
  // This check must stay ahead of the visit: std::get<T> on the other node throws when it holds a
  // different alternative.
  if (node_.index() != other.node_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(other.node_);
        if constexpr (std::is_same_v<T, TableScan>) {
          // Two scans are equal only over the same provider object. Separate providers with
          // identical contents make different scans.
          return a.table_name == b.table_name && a.source == b.source &&
                 a.projection == b.projection && exprs_eq(a.filters, b.filters) &&
                 a.fetch == b.fetch;
        } else if constexpr (std::is_same_v<T, SubqueryAlias>) {
          return a.alias == b.alias && *a.input == *b.input;
        } else if constexpr (std::is_same_v<T, Projection>) {
          return exprs_eq(a.exprs, b.exprs) && *a.input == *b.input;
        } else if constexpr (std::is_same_v<T, Join>) {
          if (a.join_type != b.join_type || a.on.size() != b.on.size()) return false;
          for (size_t i = 0; i < a.on.size(); ++i) {
            if (!(*a.on[i].first == *b.on[i].first) || !(*a.on[i].second == *b.on[i].second)) {
              return false;
            }
          }
          return *a.left == *b.left && *a.right == *b.right;
        } else if constexpr (std::is_same_v<T, Sort>) {
          if (a.exprs.size() != b.exprs.size()) return false;
          for (size_t i = 0; i < a.exprs.size(); ++i) {
            if (!(*a.exprs[i].expr == *b.exprs[i].expr) || a.exprs[i].asc != b.exprs[i].asc ||
                a.exprs[i].nulls_first != b.exprs[i].nulls_first) {
              return false;
            }
          }
          return *a.input == *b.input;
        } else {
          // The two nodes may still be of different concrete types, as the variant index only says
          // that both are extensions. dyn_eq has to answer false in that case.
          return a.node->dyn_eq(*b.node);
        }
      },
      node_);
}

// Must agree with operator==: plans that compare equal have to hash equally. Whatever is mixed in
// here therefore has to be a field that equality also looks at, and the provider is hashed by
// address because it is compared by address.
size_t LogicalPlan::hash() const {
  size_t h = node_.index();
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableScan>) {
          hash_combine(h, std::hash<std::string>{}(n.table_name));
          hash_combine(h, std::hash<const void*>{}(n.source.get()));
          // Mixing in the presence flag first separates a scan without a projection (0) from one
          // with an empty projection (1), which would otherwise add the same nothing.
          hash_combine(h, n.projection.has_value());
          if (n.projection) {
            for (size_t i : *n.projection) hash_combine(h, i);
          }
          hash_combine(h, hash_exprs(n.filters));
          // The largest size_t stands for no limit. A real limit of that value would merely
          // collide, and operator== still tells the two apart.
          hash_combine(h, n.fetch.value_or(static_cast<size_t>(-1)));
        } else if constexpr (std::is_same_v<T, SubqueryAlias>) {
          hash_combine(h, std::hash<std::string>{}(n.alias));
          hash_combine(h, n.input->hash());
        } else if constexpr (std::is_same_v<T, Projection>) {
          hash_combine(h, hash_exprs(n.exprs));
          hash_combine(h, n.input->hash());
        } else if constexpr (std::is_same_v<T, Join>) {
          hash_combine(h, static_cast<size_t>(n.join_type));
          for (const auto& [l, r] : n.on) {
            hash_combine(h, l->hash());
            hash_combine(h, r->hash());
          }
          hash_combine(h, n.left->hash());
          hash_combine(h, n.right->hash());
        } else if constexpr (std::is_same_v<T, Sort>) {
          for (const auto& s : n.exprs) {
            hash_combine(h, s.expr->hash());
            // Packs both flags into one number from 0 to 3: ascending with nulls last is 1 * 2 + 0
            // = 2, descending with nulls first is 0 * 2 + 1 = 1.
            hash_combine(h, static_cast<size_t>(s.asc) * 2 + static_cast<size_t>(s.nulls_first));
          }
          hash_combine(h, n.input->hash());
        } else {
          hash_combine(h, n.node->dyn_hash());
        }
      },
      node_);
  return h;
}

// Different kinds are ordered by their position in the Node variant, so any TableScan sorts before
// any Join. Reordering the alternatives changes this order and also the seed used by hash().
std::optional<std::partial_ordering> LogicalPlan::partial_compare(const LogicalPlan& other) const {
  if (node_.index() != other.node_.index()) return cmp_value(node_.index(), other.node_.index());
  return std::visit(
      [&](const auto& a) -> Ord {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(other.node_);
        OrdChain c;
        if constexpr (std::is_same_v<T, TableScan>) {
          // An absent optional sorts before a present one, so a scan without a projection or limit
          // comes before an otherwise equal scan that has one.
          c.then([&] { return cmp_value(a.table_name, b.table_name); })
              .then([&] { return cmp_value(a.projection, b.projection); })
              .then([&] { return cmp_list(a.filters, b.filters, cmp_expr); })
              .then([&] { return cmp_value(a.fetch, b.fetch); })
              // Equal fields over different tables are not ordered.
              .then([&]() -> Ord {
                if (a.source == b.source) return std::partial_ordering::equivalent;
                return std::nullopt;
              });
        } else if constexpr (std::is_same_v<T, SubqueryAlias>) {
          c.then([&] { return cmp_value(a.alias, b.alias); }).then([&] {
            return cmp_plan(a.input, b.input);
          });
        } else if constexpr (std::is_same_v<T, Projection>) {
          c.then([&] { return cmp_list(a.exprs, b.exprs, cmp_expr); }).then([&] {
            return cmp_plan(a.input, b.input);
          });
        } else if constexpr (std::is_same_v<T, Join>) {
          c.then([&] {
             // Join types are ordered by their enumerator values, which carries no meaning beyond
             // giving a stable order.
             return cmp_value(static_cast<int>(a.join_type), static_cast<int>(b.join_type));
           })
              .then([&] {
                return cmp_list(a.on, b.on, [](const auto& x, const auto& y) {
                  OrdChain k;
                  k.then([&] { return cmp_expr(x.first, y.first); }).then([&] {
                    return cmp_expr(x.second, y.second);
                  });
                  return k.result();
                });
              })
              .then([&] { return cmp_plan(a.left, b.left); })
              .then([&] { return cmp_plan(a.right, b.right); });
        } else if constexpr (std::is_same_v<T, Sort>) {
          c.then([&] {
             // For bool false sorts before true, so with the same key expression descending comes
             // before ascending, and nulls last before nulls first.
             return cmp_list(a.exprs, b.exprs, [](const SortExpr& x, const SortExpr& y) {
               OrdChain k;
               k.then([&] { return cmp_expr(x.expr, y.expr); })
                   .then([&] { return cmp_value(x.asc, y.asc); })
                   .then([&] { return cmp_value(x.nulls_first, y.nulls_first); });
               return k.result();
             });
           }).then([&] { return cmp_plan(a.input, b.input); });
        } else {
          // Ordering against an extension of another type is left to dyn_ord, which gives nullopt
          // there, and the whole comparison then becomes unordered.
          c.then([&] { return a.node->dyn_ord(*b.node); });
        }
        return c.result();
      },
      node_);
}

// ---- constructors -----------------------------------------------------------------------------

Result<std::pair<std::optional<std::string>, arrow::Field>> expr_output_field(
    const ExprRef& e, const DFSchema& input) {
  // The cases go from specific to general, and the order counts: a bare column keeps its field and
  // qualifier, then a renamed column, and only the remaining expressions have their type and
  // nullability computed. A failed column lookup or type check is returned as the error.
  if (const auto* c = e->as<Column>()) {
    TRY_ASSIGN(size_t i, input.index_of(*c));
    return std::pair{input.qualifier(i), input.field(i)};
  }
  if (const auto* a = e->as<Alias>(); a && a->expr->is<Column>()) {
    // A renamed column keeps its field's metadata.
    TRY_ASSIGN(size_t i, input.index_of(*a->expr->as<Column>()));
    return std::pair{a->relation, input.field(i).with_name(a->name)};
  }
  TRY_ASSIGN(arrow::DataType type, data_type(*e, input));
  TRY_ASSIGN(bool is_nullable, nullable(*e, input));
  // An alias over a computed expression takes the relation given by the alias, whereas an
  // expression without one has no qualifier and can be found only by its text.
  if (const auto* a = e->as<Alias>()) {
    return std::pair{a->relation, arrow::Field(a->name, std::move(type), is_nullable)};
  }
  return std::pair{std::optional<std::string>(),
                   arrow::Field(e->to_string(), std::move(type), is_nullable)};
}

// The schema follows the order of the projection: {2, 0} yields the table's column 2 first and
// then column 0. Without a projection all columns come out in table order.
Result<LogicalPlanRef> table_scan(std::string table_name, TableProviderRef source,
                                  std::optional<std::vector<size_t>> projection,
                                  std::vector<ExprRef> filters, std::optional<size_t> fetch) {
  const arrow::SchemaRef full = source->schema();
  const auto n = static_cast<size_t>(full->num_fields());
  std::vector<size_t> positions;
  if (projection) {
    positions = *projection;
  } else {
    for (size_t i = 0; i < n; ++i) positions.push_back(i);
  }
  std::vector<std::optional<std::string>> qualifiers;
  std::vector<arrow::Field> fields;
  for (size_t i : positions) {
    // Has to precede the field() call below. With three columns, index 2 passes and index 3 is
    // reported as a plan error.
    if (i >= n) {
      return fail(QueryError::plan(fmt::format(
          "Projection index {} is out of bounds for table {} of {} columns", i, table_name, n)));
    }
    qualifiers.emplace_back(table_name);
    fields.push_back(full->field(static_cast<int>(i)));
  }
  // Filters may name any column of the table, projected or not.
  std::vector<std::optional<std::string>> all_qualifiers(n, table_name);
  const DFSchema table_schema(std::move(all_qualifiers), full->fields());
  // Run only for its error: a filter that names an unknown column or doesn't type-check stops the
  // scan from being built. The computed type itself is dropped.
  for (const auto& f : filters) TRY(data_type(*f, table_schema));
  auto schema = std::make_shared<const DFSchema>(std::move(qualifiers), std::move(fields));
  // The qualifiers took their copies of table_name above, so the name can be moved into the node
  // only now.
  return std::make_shared<const LogicalPlan>(TableScan{std::move(table_name), std::move(source),
                                                       std::move(projection), std::move(filters),
                                                       fetch, std::move(schema)});
}

Result<LogicalPlanRef> subquery_alias(LogicalPlanRef input, std::string alias) {
  const DFSchema& in = input->schema();
  // Copies the alias into each slot before it is moved into the node below.
  std::vector<std::optional<std::string>> qualifiers(in.size(), alias);
  std::vector<arrow::Field> fields;
  for (size_t i = 0; i < in.size(); ++i) fields.push_back(in.field(i));
  auto schema = std::make_shared<const DFSchema>(std::move(qualifiers), std::move(fields));
  return std::make_shared<const LogicalPlan>(
      SubqueryAlias{std::move(input), std::move(alias), std::move(schema)});
}

// Output column i comes from exprs[i]; the optimizer relies on this when it picks expressions by
// output position.
Result<LogicalPlanRef> projection(LogicalPlanRef input, std::vector<ExprRef> exprs) {
  std::vector<std::optional<std::string>> qualifiers;
  std::vector<arrow::Field> fields;
  for (const auto& e : exprs) {
    TRY_ASSIGN(auto qf, expr_output_field(e, input->schema()));
    qualifiers.push_back(std::move(qf.first));
    fields.push_back(std::move(qf.second));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Both parts must match for a clash: t.id next to s.id is accepted, while two unqualified
      // columns named id are refused. Each expression is compared only with earlier ones, so j is
      // the first position in the message and i the second.
      if (qualifiers[i] == qualifiers[j] && fields[i].name() == fields[j].name()) {
        return fail(QueryError::plan(fmt::format(
            "Projections require unique expression names but the expression \"{}\" at position "
            "{} and \"{}\" at position {} have the same name",
            exprs[j]->to_string(), j, exprs[i]->to_string(), i)));
      }
    }
  }
  auto schema = std::make_shared<const DFSchema>(std::move(qualifiers), std::move(fields));
  return std::make_shared<const LogicalPlan>(
      Projection{std::move(exprs), std::move(input), std::move(schema)});
}

// Left keys are resolved against the left schema alone and right keys against the right one, so a
// pair written the wrong way round fails on lookup unless its columns happen to exist on those
// sides too.
Result<LogicalPlanRef> join(LogicalPlanRef left, LogicalPlanRef right,
                            std::vector<std::pair<ExprRef, ExprRef>> on, JoinType join_type) {
  if (on.empty()) return fail(QueryError::plan("An equality join needs at least one key pair"));
  const DFSchema& ls = left->schema();
  const DFSchema& rs = right->schema();
  for (const auto& [l, r] : on) {
    TRY_ASSIGN(arrow::DataType lt, data_type(*l, ls));
    TRY_ASSIGN(arrow::DataType rt, data_type(*r, rs));
    // Called to reject pairs without a common comparable type. The type isn't stored and no casts
    // are added here.
    TRY(join_key_type(lt, rt));
  }
  // The flags look crossed on purpose: a right join keeps unmatched right rows and fills the left
  // columns with nulls, so it is the left side that becomes nullable. A full join sets both flags,
  // and the other types set neither.
  const bool left_nullable = join_type == JoinType::kRight || join_type == JoinType::kFull;
  const bool right_nullable = join_type == JoinType::kLeft || join_type == JoinType::kFull;
  std::vector<std::optional<std::string>> qualifiers;
  std::vector<arrow::Field> fields;
  for (size_t i = 0; i < ls.size(); ++i) {
    qualifiers.push_back(ls.qualifier(i));
    fields.push_back(left_nullable ? ls.field(i).with_nullable(true) : ls.field(i));
  }
  // Right columns follow the left ones without a gap, so right column i sits at ls.size() + i. The
  // projection push-down splits positions by this rule.
  for (size_t i = 0; i < rs.size(); ++i) {
    qualifiers.push_back(rs.qualifier(i));
    fields.push_back(right_nullable ? rs.field(i).with_nullable(true) : rs.field(i));
  }
  auto schema = std::make_shared<const DFSchema>(std::move(qualifiers), std::move(fields));
  return std::make_shared<const LogicalPlan>(
      Join{std::move(left), std::move(right), std::move(on), join_type, std::move(schema)});
}

Result<LogicalPlanRef> sort(LogicalPlanRef input, std::vector<SortExpr> exprs) {
  if (exprs.empty()) return fail(QueryError::plan("A sort needs at least one key"));
  // Keys are checked against the input's columns, which are also the output columns of the sort.
  for (const auto& s : exprs) TRY(data_type(*s.expr, input->schema()));
  return std::make_shared<const LogicalPlan>(Sort{std::move(exprs), std::move(input)});
}

// The node's own invariants are checked before it is wrapped. Since rewrites come back through
// this function, a rebuilt node is checked again.
Result<LogicalPlanRef> extension(UserDefinedLogicalNodeRef node) {
  TRY(node->check_invariants());
  return std::make_shared<const LogicalPlan>(Extension{std::move(node)});
}

// Quotes win over dots: "\"a.b\"" gives the single name a.b, while a.b.c without quotes splits at
// the last dot into the relation a.b and the name c.
ExprRef ident(std::string_view text) {
  // The length check keeps a lone quote character, which is both first and last, from being taken
  // for a quoted name; substr would then get a wrapped length.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return col(std::string(text.substr(1, text.size() - 2)));
  }
  const size_t dot = text.rfind('.');
  // A dot at either end doesn't split, as one part would be empty: ".a" and "a." each stay a
  // single name.
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < text.size()) {
    return col(std::string(text.substr(0, dot)), std::string(text.substr(dot + 1)));
  }
  return col(std::string(text));
}

}  // namespace query::frame
