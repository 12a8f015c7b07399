// The Filter operator: pushes a selective, total predicate into the Parquet
// decoder of the Scan below it; with workers, hands the predicate whole to
// that Scan, to an in-memory hash join below it or to the replay of a shared
// scan below it; otherwise evaluates
// the predicate itself over every batch its child yields.
#include "rel/filter.h"

#include <chrono>
#include <deque>
#include <set>
#include <vector>

#include "arrow/compute/filter.h"
#include "cardinality.h"
#include "rel/operators.h"
#include "rel/probe.h"
#include "rel/replay.h"
#include "execute/metrics.h"
#include "parquet_scan.h"

namespace quorlix::scan_predicate {

namespace {

bool decodable_operand_type(types::Type t) {
  using types::Tag;
  return t.tag == Tag::Int || t.tag == Tag::Bool || t.tag == Tag::Text || t.tag == Tag::Date ||
         t.tag == Tag::Null;
}

bool leaf(const expr::Expr& e) {
  return e.is<expr::kind::Column>() || e.is<expr::kind::Literal>();
}

}  // namespace

bool total(const expr::Expr& e) {
  if (const auto* b = e.as<expr::kind::Binary>()) {
    if (b->op == expr::Op::And || b->op == expr::Op::Or) return total(*b->left) && total(*b->right);
    if (expr::is_comparison(b->op)) {
      return leaf(*b->left) && leaf(*b->right) && b->left->type == b->right->type &&
             decodable_operand_type(b->left->type);
    }
    return false;
  }
  if (const auto* n = e.as<expr::kind::Not>()) return total(*n->operand);
  if (const auto* n = e.as<expr::kind::IsNull>()) {
    return leaf(*n->operand) && decodable_operand_type(n->operand->type);
  }
  if (leaf(e)) return e.type.tag == types::Tag::Bool;
  return false;
}

// Comparisons of one type meet in the same-type kernel; an exact literal of
// a smaller scale is raised once to the other side's scale, which cannot fail
// when it fits (checked here).
bool never_fails(const expr::Expr& e) {
  if (e.is<expr::kind::Column>() || e.is<expr::kind::Literal>()) return true;
  if (const auto* n = e.as<expr::kind::Not>()) return never_fails(*n->operand);
  if (const auto* n = e.as<expr::kind::IsNull>()) return never_fails(*n->operand);
  if (const auto* l = e.as<expr::kind::Like>()) {
    return l->pattern->is<expr::kind::Literal>() && never_fails(*l->value);
  }
  const auto* b = e.as<expr::kind::Binary>();
  if (b == nullptr) return false;
  if (b->op == expr::Op::And || b->op == expr::Op::Or) return never_fails(*b->left) && never_fails(*b->right);
  if (!expr::is_comparison(b->op) || !never_fails(*b->left) || !never_fails(*b->right)) return false;
  if (b->left->type == b->right->type) return true;
  const bool literal_left = b->left->is<expr::kind::Literal>();
  const expr::Expr& literal = literal_left ? *b->left : *b->right;
  const expr::Expr& other = literal_left ? *b->right : *b->left;
  if (!literal.is_numeric_literal() || other.is<expr::kind::Literal>() || !literal.type.is_exact() ||
      !other.type.is_exact() || literal.type.exact_scale() > other.type.exact_scale()) {
    return false;
  }
  const auto* value = std::get_if<types::int128>(&literal.as<expr::kind::Literal>()->value);
  return value != nullptr &&
         types::rescale(*value, literal.type.exact_scale(), other.type.exact_scale()).has_value();
}

namespace {

Result<Target> walk(const rel::Node& node, expr::Expr expression, const rel::RunContext* context) {
  const rel::Node* current = &node;
  while (true) {
    if (current->is<rel::op::Scan>()) return Target{{current, std::move(expression)}};
    if (context != nullptr && (rel::probe::accepts_consumer_work(*current, *context) ||
                               rel::replay::accepts_consumer_work(*current, *context))) {
      return Target{{current, std::move(expression)}};
    }
    if (const auto* r = current->as<rel::op::Rename>()) {
      current = r->child.get();
      continue;
    }
    // Stacked Filters whose predicates cannot fail keep the same rows in
    // whichever order they are applied, so the exact one passes them.
    if (const auto* f = current->as<rel::op::Filter>();
        f != nullptr && context != nullptr && never_fails(f->predicate) && never_fails(expression)) {
      current = f->child.get();
      continue;
    }
    if (const auto* p = current->as<rel::op::ColumnProject>()) {
      std::vector<std::optional<uint64_t>> mapping(p->columns.begin(), p->columns.end());
      QX_RETURN_IF_ERROR(expression.remap_columns(mapping));
      current = p->child.get();
      continue;
    }
    return Target{};
  }
}

}  // namespace

Result<Target> target(const rel::Node& node, expr::Expr expression) {
  return walk(node, std::move(expression), nullptr);
}

Result<Target> exact_target(const rel::Node& node, expr::Expr expression,
                            const rel::RunContext& context) {
  return walk(node, std::move(expression), &context);
}

}  // namespace quorlix::scan_predicate

namespace quorlix::rel {

namespace {
using Clock = std::chrono::steady_clock;
using execute::seconds_since;
// A row filter pays off only when it drops most rows: the decoder evaluates
// the predicate once and the Filter evaluates it again on the kept rows.
constexpr uint64_t kRowFilterSelectivity = 16;
// Over a Scan that decodes mostly columns the predicate does not read (a
// SELECT * under a date range), a filter keeping up to twice that share
// pays too: those columns are decoded for the kept rows only. Measured on
// a 9-column table filtered on one date column: keeping 7% of the rows,
// 77 against 90 ms at one worker and 32 against 45 at eight; keeping 21%,
// about even at one worker and 39 against 70 at eight. Where the predicate
// reads most of the decoded columns (five of six) it does not pay at 14%.
constexpr uint64_t kWideRowFilterSelectivity = kRowFilterSelectivity / 2;

// Whether the columns `scan` decodes that `predicate` (over the Scan's
// columns) does not read make at least three quarters of its decoding, a
// text or binary column counting twice (its bytes are copied row by row).
bool decodes_mostly_beside(const Node& scan, const expr::Expr& predicate) {
  std::set<uint64_t> read;
  predicate.columns(read);
  uint64_t inside = 0, beside = 0;
  for (size_t c = 0; c < scan.schema->num_fields(); ++c) {
    const auto id = scan.schema->field(c)->type->id;
    const uint64_t weight = id == arrow::TypeId::Utf8 || id == arrow::TypeId::Binary ? 2 : 1;
    (read.contains(c) ? inside : beside) += weight;
  }
  return beside >= 3 * inside;
}
}  // namespace

namespace {

// Predicates handed to the node that applies them (a Scan's exact filter, an
// in-memory join's output), undone when the holder goes. A node that holds a
// predicate already takes one more only when neither can fail: it applies
// their conjunction (the new one first), which keeps the same rows in the
// same order as applying them one after the other, and raises no error.
class Handed {
 public:
  explicit Handed(std::map<const Node*, expr::Expr>& map) : map_(map) {}
  Handed(const Handed&) = delete;
  Handed& operator=(const Handed&) = delete;
  ~Handed() {
    for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) {
      if (auto at = map_.find(it->first); at != map_.end()) at->second = std::move(it->second);
    }
  }
  // False when the node holds a predicate this one may not join.
  bool hand(const Node* node, expr::Expr predicate) {
    auto it = map_.find(node);
    if (it == map_.end()) {
      map_.emplace(node, std::move(predicate));
      registrations_.emplace_back(&map_, node);
      return true;
    }
    if (!scan_predicate::never_fails(it->second) || !scan_predicate::never_fails(predicate)) return false;
    restores_.emplace_back(node, it->second);
    it->second = expr::Expr::binary(expr::Op::And, std::move(predicate), it->second, types::Type::boolean());
    return true;
  }

 private:
  std::map<const Node*, expr::Expr>& map_;
  std::deque<Registration> registrations_;
  std::vector<std::pair<const Node*, expr::Expr>> restores_;
};

// A condition over columns [from, to) only that holds wherever `e` is TRUE:
// AND keeps the implied parts of its terms, OR needs one from each side,
// anything else is kept whole when it reads only those columns. Nothing when
// no such condition is found. Columns are renumbered to start at 0.
std::optional<expr::Expr> implied(const expr::Expr& e, uint64_t from, uint64_t to) {
  if (const auto* b = e.as<expr::kind::Binary>(); b && (b->op == expr::Op::And || b->op == expr::Op::Or)) {
    auto left = implied(*b->left, from, to);
    auto right = implied(*b->right, from, to);
    if (b->op == expr::Op::Or) {
      if (!left || !right) return std::nullopt;
    } else if (!left || !right) {
      return left ? std::move(left) : std::move(right);
    }
    return expr::Expr::binary(b->op, std::move(*left), std::move(*right), types::Type::boolean());
  }
  std::set<uint64_t> columns;
  e.columns(columns);
  if (columns.empty()) return std::nullopt;
  if (*columns.begin() < from || *columns.rbegin() >= to) return std::nullopt;
  std::vector<std::optional<uint64_t>> mapping(to);
  for (uint64_t c = from; c < to; ++c) mapping[c] = c - from;
  expr::Expr out = e;
  if (!out.remap_columns(mapping)) return std::nullopt;
  return out;
}

// A Filter right above a hash join (through Rename and ColumnProject nodes)
// whose predicate never fails lets each input of the join drop, at its Scan
// (reached through Rename, ColumnProject and Filters that cannot fail),
// the rows that cannot yield a row the predicate keeps: the probe side for
// inner and left outer joins (a joined row's left columns are its probe
// row's), the build side for inner joins only. Every row dropped this way
// would have been rejected above the join, where the predicate, the join's
// keys and its residual (all unable to fail) would have been evaluated on it
// for nothing; the rows that remain come in the same order. The Scans then
// decode, and the join probes and gathers, only the rest (a disjunction of
// conditions over both tables, each branch restricting both).
Status side_conditions(const op::Filter& filter, RunContext& context, Handed& held) {
  if (!scan_predicate::never_fails(filter.predicate)) return Ok();
  expr::Expr predicate = filter.predicate;
  const Node* at = filter.child.get();
  while (true) {
    if (const auto* r = at->as<op::Rename>()) {
      at = r->child.get();
    } else if (const auto* p = at->as<op::ColumnProject>()) {
      std::vector<std::optional<uint64_t>> mapping(p->columns.begin(), p->columns.end());
      if (!predicate.remap_columns(mapping)) return Ok();
      at = p->child.get();
    } else {
      break;
    }
  }
  const auto* join = at->as<op::HashJoin>();
  if (join == nullptr || join->kind > 1) return Ok();
  if (join->residual && !scan_predicate::never_fails(*join->residual)) return Ok();
  const uint64_t left_width = uint64_t(join->left->schema->num_fields());
  const uint64_t width = left_width + uint64_t(join->right->schema->num_fields());
  for (const bool right : {false, true}) {
    if (right && join->kind != 0) continue;
    bool keys_safe = true;
    for (const auto& [l, r] : join->keys) keys_safe = keys_safe && scan_predicate::never_fails(right ? r : l);
    if (!keys_safe) continue;
    auto condition = right ? implied(predicate, left_width, width) : implied(predicate, 0, left_width);
    if (!condition) continue;
    QX_ASSIGN_OR_RETURN(scan_predicate::Target found,
                        scan_predicate::exact_target(right ? *join->right : *join->left, std::move(*condition),
                                                     context));
    if (found && found->first->is<op::Scan>()) held.hand(found->first, std::move(found->second));
  }
  return Ok();
}

// Whether another Filter sits right below `child` (through Rename and
// ColumnProject nodes).
bool over_stacked_filter(const Node& child) { return replay::below_renames(child)->is<op::Filter>(); }

bool reads_text(const expr::Expr& e) {
  namespace k = expr::kind;
  if (e.is<k::Column>()) return e.type.tag == types::Tag::Text;
  if (const auto* n = e.as<k::Not>()) return reads_text(*n->operand);
  if (const auto* n = e.as<k::IsNull>()) return reads_text(*n->operand);
  if (const auto* b = e.as<k::Binary>()) return reads_text(*b->left) || reads_text(*b->right);
  if (const auto* l = e.as<k::Like>()) return reads_text(*l->value) || reads_text(*l->pattern);
  return false;
}

// Whether the predicate, or one term of its conjunction, reads one column
// only and that column is text: a Scan may drop rows for it by dictionary
// entry.
bool has_text_term(const expr::Expr& predicate) {
  std::vector<expr::Expr> terms;
  expr::simplify_boolean::terms(predicate, expr::Op::And, terms);
  for (const auto& term : terms) {
    if (parquet_scan::entry_wise_column(term) && reads_text(term)) return true;
  }
  return false;
}

}  // namespace

Status run_filter(const Node& node, const op::Filter& filter, RunContext& context,
                  const Sink& sink) {
  const auto& options = context.options;
  Handed handed(context.exact_predicates);
  if (options.optimise) QX_RETURN_IF_ERROR(side_conditions(filter, context, handed));
  std::optional<Registration> row_registration;
  const bool row_filters = options.optimise && options.predicate_cache_bytes.value_or(0) != 0 &&
                           scan_predicate::total(filter.predicate);
  bool selective = row_filters && node.estimated_rows <= filter.child->estimated_rows / kRowFilterSelectivity;
  scan_predicate::Target wide;
  if (row_filters && !selective &&
      node.estimated_rows <= filter.child->estimated_rows / kWideRowFilterSelectivity) {
    QX_ASSIGN_OR_RETURN(wide, scan_predicate::target(*filter.child, filter.predicate));
    selective = wide && decodes_mostly_beside(*wide->first, wide->second);
  }
  if (selective) {
    scan_predicate::Target found = std::move(wide);
    if (!found) {
      QX_ASSIGN_OR_RETURN(found, scan_predicate::target(*filter.child, filter.predicate));
    }
    if (found && !context.row_predicates.contains(found->first)) {
      context.row_predicates.emplace(found->first, std::move(found->second));
      row_registration.emplace(&context.row_predicates, found->first);
    }
  } else if (options.optimise && options.predicate_cache_bytes.value_or(0) != 0 &&
             scan_predicate::total(filter.predicate) && scan_predicate::never_fails(filter.predicate)) {
    // The lowest of stacked Filters: those above it handed the Scan their
    // predicates already, each estimated alone (a range in two comparisons
    // looks like two halves). Their conjunction with this one, estimated
    // whole from the Scan's statistics, goes to the decoder when it keeps
    // few rows: the other columns are then decoded for those rows only.
    // A text term is left to the Scan's dictionary prefilter instead.
    QX_ASSIGN_OR_RETURN(scan_predicate::Target found,
                        scan_predicate::target(*filter.child, filter.predicate));
    if (found && !context.row_predicates.contains(found->first)) {
      const auto held = context.exact_predicates.find(found->first);
      if (held != context.exact_predicates.end() && scan_predicate::total(held->second) &&
          scan_predicate::never_fails(held->second)) {
        expr::Expr both = expr::Expr::binary(expr::Op::And, std::move(found->second), held->second,
                                             types::Type::boolean());
        if (!has_text_term(both) &&
            cardinality::selectivity(both, *found->first) * double(kRowFilterSelectivity) <= 1.0) {
          context.row_predicates.emplace(found->first, std::move(both));
          row_registration.emplace(&context.row_predicates, found->first);
        }
      }
    }
  }
  // With scan lanes the Scan applies the predicate to every batch itself
  // (on the lanes), and this Filter evaluates nothing; so does a hash join
  // right below, where its probe runs (on batch workers when it has them).
  // With one worker the Scan takes it only where that saves work: stacked
  // Filters then cost one evaluation and one gather per batch instead of one
  // each, and a term over a text column, once the Scan has dropped rows by
  // its dictionary entries, is not tested again on the rows it kept.
  if (options.optimise) {
    QX_ASSIGN_OR_RETURN(scan_predicate::Target found,
                        scan_predicate::exact_target(*filter.child, filter.predicate, context));
    const bool take = found && (options.workers >= 2 || context.exact_predicates.contains(found->first) ||
                                context.masked_scans.contains(found->first) ||
                                over_stacked_filter(*filter.child) || has_text_term(filter.predicate));
    // Below another Filter that handed its predicate to the same node, this
    // one joins it when neither can fail.
    if (take && handed.hand(found->first, std::move(found->second))) return filter.child->run(context, sink);
  }
  // Over a shared scan the replay applies the predicate to its batches
  // (on replay workers when there are enough), and this Filter evaluates
  // nothing. Spilled materialisations replay on the calling thread only.
  if (options.optimise && options.workers >= 2 && !context.spill) {
    QX_ASSIGN_OR_RETURN(replay::Target found, replay::target(*filter.child, filter.predicate));
    if (found && !context.replay_filters.contains(found->first)) {
      context.replay_filters.emplace(found->first, std::move(found->second));
      Registration replay_registration(&context.replay_filters, found->first);
      return filter.child->run(context, sink);
    }
  }
  // The Scan below may drop rows this predicate rejects before they reach
  // it, from one test per dictionary entry (it still evaluates them all).
  std::optional<Registration> prefilter_registration;
  if (options.optimise) {
    QX_ASSIGN_OR_RETURN(scan_predicate::Target found,
                        scan_predicate::target(*filter.child, filter.predicate));
    if (found && !context.text_prefilters.contains(found->first)) {
      context.text_prefilters.emplace(found->first, std::move(found->second));
      prefilter_registration.emplace(&context.text_prefilters, found->first);
    }
  }
  // A grouping right below may leave out the groups this predicate rejects;
  // it still evaluates every row it gets.
  std::optional<Registration> group_registration;
  if (options.optimise && !context.spill) {
    if (const auto* plan = filter.child->as<op::Plan>();
        plan && plan->plan.grouped && plan->plan.order.empty() && !context.group_filters.contains(filter.child.get())) {
      context.group_filters.emplace(filter.child.get(), filter.predicate);
      group_registration.emplace(&context.group_filters, filter.child.get());
    }
  }
  double seconds = 0;
  Status result = filter.child->run(context, [&](arrow::BatchRef batch) -> Status {
    const auto started = Clock::now();
    QX_ASSIGN_OR_RETURN(expr::Value mask, [&]() -> Result<expr::Value> {
      QX_ASSIGN_OR_RETURN(expr::Input in, input(*batch, context.budget, &filter.predicate));
      return filter.predicate.eval(in, context.budget);
    }());
    QX_ASSIGN_OR_RETURN(arrow::BatchRef kept,
                        arrow::compute::filter_batch(*batch, expr::boolean(mask)));
    batch.reset();
    QX_ASSIGN_OR_RETURN(memory::Reservation held,
                        context.budget.reserve(arrow::memory_size(*kept)));
    seconds += seconds_since(started);
    if (kept->num_rows == 0) return Ok();
    return sink(std::move(kept));
  });
  context.metrics.filter_seconds += seconds;
  return result;
}

}  // namespace quorlix::rel
