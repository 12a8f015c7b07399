/*
 * Finds subexpressions that occur more than once in a plan's keys and aggregate arguments, turns
 * them into steps, and evaluates steps, keys and inputs for a batch. Compilation first runs
 * count() over the keys and arguments, which fills an Interner keyed by node address, so the
 * plan's expressions must stay in place until rewriting is done. Steps are then built in
 * first-seen order, and a step may read the columns of earlier ones. A second route, rewrite()
 * with StepIndex, replaces subexpressions by hash for a given step list and needs no interner.
 * Projection::unpack() instead takes apart batches whose keys and inputs are already computed.
 */
#include "expr_program.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

namespace quorlix::expr_program {

using expr::Expr;
using types::int128;
namespace k = expr::kind;

namespace {

// Children as the program sees them: none for Column, Literal and Case.
size_t children(const Expr& e, const Expr* out[2]) {
  // The count returned says how many entries of `out` were set; the rest stay uninitialised, so
  // callers read only the first n. with_children() expects its replacements in the order fixed
  // here, so the two must change together.
  return std::visit(
      [&](const auto& node) -> size_t {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, k::Position>) {
          out[0] = node.needle.get();
          out[1] = node.haystack.get();
          return 2;
        } else if constexpr (std::is_same_v<T, k::Nullif>) {
          out[0] = node.first.get();
          out[1] = node.second.get();
          return 2;
        } else if constexpr (std::is_same_v<T, k::Binary>) {
          out[0] = node.left.get();
          out[1] = node.right.get();
          return 2;
        } else if constexpr (std::is_same_v<T, k::Like>) {
          out[0] = node.value.get();
          out[1] = node.pattern.get();
          return 2;
        } else if constexpr (std::is_same_v<T, k::Substring>) {
          out[0] = node.value.get();
          return 1;
        } else if constexpr (std::is_same_v<T, k::Function>) {
          out[0] = node.argument.get();
          return 1;
        } else if constexpr (std::is_same_v<T, k::Not> || std::is_same_v<T, k::Negate> ||
                             std::is_same_v<T, k::Cast> || std::is_same_v<T, k::IsNull> ||
                             std::is_same_v<T, k::ExtractYear>) {
          out[0] = node.operand.get();
          return 1;
        } else {
          return 0;
        }
      },
      e.kind);
}

bool is_countable(const Expr& e) { return !(e.is<k::Column>() || e.is<k::Literal>() || e.is<k::Case>()); }

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Hash of a node's own fields (kind, type, flags, payload), not its children.
size_t local_hash(const Expr& e) {
  // A field left out of the hash only costs extra collisions, but a field that == ignores must not
  // go in, or equal trees would hash apart.
  size_t h = mix(e.kind.index(), (static_cast<size_t>(e.type.tag) << 8) | e.type.detail);
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, k::Column>) {
          h = mix(h, node.index);
        } else if constexpr (std::is_same_v<T, k::Function>) {
          h = mix(h, std::hash<std::string>()(node.name));
        } else if constexpr (std::is_same_v<T, k::Binary>) {
          h = mix(h, static_cast<size_t>(node.op));
        } else if constexpr (std::is_same_v<T, k::IsNull> || std::is_same_v<T, k::Like>) {
          h = mix(h, node.negated);
        } else if constexpr (std::is_same_v<T, k::Substring>) {
          h = mix(mix(h, node.skip), node.take);
        } else if constexpr (std::is_same_v<T, k::Case>) {
          h = mix(h, node.arms.size());
        } else if constexpr (std::is_same_v<T, k::Literal>) {
          h = mix(h, node.value.index());
          std::visit(
              [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, int128>) {
                  // The cast keeps the low 64 bits and the shift brings down the high 64, so 1 and
                  // 2^64 + 1 hash from different pairs, (1, 0) and (1, 1).
                  h = mix(mix(h, static_cast<size_t>(v)), static_cast<size_t>(v >> 64));
                } else if constexpr (std::is_same_v<V, bool>) {
                  h = mix(h, v);
                } else if constexpr (std::is_same_v<V, expr::TextValue>) {
                  h = mix(h, std::hash<std::string>()(v.text));
                } else if constexpr (std::is_same_v<V, expr::BytesValue>) {
                  h = mix(h, std::hash<std::string>()(v.bytes));
                } else if constexpr (std::is_same_v<V, expr::DateValue>) {
                  h = mix(h, static_cast<size_t>(v.days));
                }
              },
              node.value);
        }
      },
      e.kind);
  return h;
}

// Post-order walk without recursion (deep trees must not overflow the call
// stack): `visit(node, n)` runs for every node after its n program children,
// which were the n nodes visited just before it, left to right. A caller that
// pushes one value per visited node onto its own stack therefore finds the
// node's children in the top n entries.
template <class Visit>
void walk_postorder(const Expr& root, Visit&& visit) {
  struct Frame {
    const Expr* node;
    bool expanded;
  };
  std::vector<Frame> stack{{&root, false}};
  while (!stack.empty()) {
    // `top` refers into the vector and may dangle after a push or pop. The flag is therefore set
    // before the children are pushed, and the node pointer is copied out before pop_back().
    Frame& top = stack.back();
    const Expr* kids[2];
    const size_t n = children(*top.node, kids);
    if (!top.expanded && n > 0) {
      top.expanded = true;
      // Pushing right to left leaves the left child on top, so it and its whole subtree are
      // visited first.
      for (size_t i = n; i-- > 0;) stack.push_back({kids[i], false});
      continue;
    }
    const Expr* node = top.node;
    stack.pop_back();
    visit(*node, n);
  }
}

// A node's structural hash from its own fields and the hashes of its n
// children, which lie on top of `hashes`; pops them.
size_t pop_children_hash(const Expr& node, std::vector<size_t>& hashes, size_t n) {
  size_t h = local_hash(node);
  // The top n entries are read from the lowest up, which is left to right: with hashes [.., l, r]
  // and n = 2, l is mixed in first.
  for (size_t i = 0; i < n; ++i) h = mix(h, hashes[hashes.size() - n + i]);
  hashes.resize(hashes.size() - n);
  return h;
}

// Structural hash of every node, children first: `visit(node, hash)`;
// returns the root's hash.
template <class Visit>
size_t postorder(const Expr& root, Visit&& visit) {
  std::vector<size_t> hashes;
  walk_postorder(root, [&](const Expr& node, size_t n) {
    const size_t h = pop_children_hash(node, hashes, n);
    visit(node, h);
    hashes.push_back(h);
  });
  return hashes.back();
}

// A copy of `e` whose program children are replaced by `kids`.
Expr with_children(const Expr& e, std::vector<Expr>::iterator kids) {
  return std::visit(
      [&](const auto& node) -> Expr {
        using T = std::decay_t<decltype(node)>;
        // The node starts empty and is filled field by field, so the old subtrees are not copied
        // only to be overwritten. A field added to a kind has to be added here too, or rewritten
        // trees lose it. The replacements are moved from, so the caller must drop those entries
        // afterwards.
        T copy;
        if constexpr (std::is_same_v<T, k::Position>) {
          copy.needle = std::move(kids[0]);
          copy.haystack = std::move(kids[1]);
        } else if constexpr (std::is_same_v<T, k::Nullif>) {
          copy.first = std::move(kids[0]);
          copy.second = std::move(kids[1]);
        } else if constexpr (std::is_same_v<T, k::Binary>) {
          copy.op = node.op;
          copy.left = std::move(kids[0]);
          copy.right = std::move(kids[1]);
        } else if constexpr (std::is_same_v<T, k::Like>) {
          copy.negated = node.negated;
          copy.value = std::move(kids[0]);
          copy.pattern = std::move(kids[1]);
        } else if constexpr (std::is_same_v<T, k::Substring>) {
          copy.skip = node.skip;
          copy.take = node.take;
          copy.value = std::move(kids[0]);
        } else if constexpr (std::is_same_v<T, k::Function>) {
          copy.name = node.name;
          copy.argument = std::move(kids[0]);
        } else if constexpr (std::is_same_v<T, k::IsNull>) {
          copy.negated = node.negated;
          copy.operand = std::move(kids[0]);
        } else if constexpr (std::is_same_v<T, k::Not> || std::is_same_v<T, k::Negate> ||
                             std::is_same_v<T, k::Cast> || std::is_same_v<T, k::ExtractYear>) {
          copy.operand = std::move(kids[0]);
        } else {
          return e;  // leaves and CASE are copied whole
        }
        return Expr{std::move(copy), e.type};
      },
      e.kind);
}

}  // namespace

size_t structural_hash(const Expr& expression) {
  return postorder(expression, [](const Expr&, size_t) {});
}

std::optional<uint32_t> Interner::id(const Expr* node) const {
  auto it = ids_.find(node);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

uint32_t Interner::case_id(const Expr& node) {
  // The walk does not enter a CASE, so its identity cannot come from child ids. It is compared
  // with == against each distinct CASE so far, which takes time linear in their number, and those
  // are held by address, so they must outlive the interner's use.
  for (size_t i = 0; i < cases_.size(); ++i) {
    if (*cases_[i] == node) return static_cast<uint32_t>(i);
  }
  cases_.push_back(&node);
  return static_cast<uint32_t>(cases_.size() - 1);
}

uint32_t Interner::intern(const Expr& root) {
  std::vector<uint32_t> child_ids;
  uint32_t last = 0;
  walk_postorder(root, [&](const Expr& e, size_t n) {
    Key key;
    key.kind = e.kind.index();
    key.type = static_cast<uint16_t>((static_cast<unsigned>(e.type.tag) << 8) | e.type.detail);
    // Child ids are stored plus one so that 0 means no child. For a + b with ids 4 and 7 the key
    // holds first = 5 and second = 8; a NOT over id 4 holds 5 and 0.
    if (n >= 1) key.first = child_ids[child_ids.size() - n] + 1;
    if (n >= 2) key.second = child_ids[child_ids.size() - 1] + 1;
    child_ids.resize(child_ids.size() - n);
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          auto raw = [&](const void* p, size_t size) { key.payload.append(static_cast<const char*>(p), size); };
          if constexpr (std::is_same_v<T, k::Column>) {
            raw(&node.index, sizeof node.index);
          } else if constexpr (std::is_same_v<T, k::Function>) {
            key.payload = node.name;
          } else if constexpr (std::is_same_v<T, k::Binary>) {
            key.payload.push_back(static_cast<char>(node.op));
          } else if constexpr (std::is_same_v<T, k::IsNull> || std::is_same_v<T, k::Like>) {
            key.payload.push_back(node.negated ? 1 : 0);
          } else if constexpr (std::is_same_v<T, k::Substring>) {
            raw(&node.skip, sizeof node.skip);
            raw(&node.take, sizeof node.take);
          } else if constexpr (std::is_same_v<T, k::Case>) {
            const uint32_t c = case_id(e);
            raw(&c, sizeof c);
          } else if constexpr (std::is_same_v<T, k::Literal>) {
            // The alternative's index goes first, so a text and a bytes literal with the same
            // content get different keys. The variable-length part comes last and needs no
            // terminator.
            key.payload.push_back(static_cast<char>(node.value.index()));
            std::visit(
                [&](const auto& v) {
                  using V = std::decay_t<decltype(v)>;
                  if constexpr (std::is_same_v<V, int128>) {
                    raw(&v, sizeof v);
                  } else if constexpr (std::is_same_v<V, bool>) {
                    key.payload.push_back(v ? 1 : 0);
                  } else if constexpr (std::is_same_v<V, expr::TextValue>) {
                    key.payload += v.text;
                  } else if constexpr (std::is_same_v<V, expr::BytesValue>) {
                    key.payload += v.bytes;
                  } else if constexpr (std::is_same_v<V, expr::DateValue>) {
                    raw(&v.days, sizeof v.days);
                  }
                },
                node.value);
          }
        },
        e.kind);
    // The id offered is the table size before insertion. If the key is already there, emplace()
    // leaves the table as it is and `it` gives the earlier id, so ids are dense from 0.
    auto [it, inserted] = table_.emplace(std::move(key), static_cast<uint32_t>(table_.size()));
    last = it->second;
    ids_[&e] = last;
    child_ids.push_back(last);
  });
  return last;
}

void count(const Expr& expression, Counts& counts) {
  counts.interner.intern(expression);
  // Children before the nodes that contain them, in first-seen order.
  walk_postorder(expression, [&](const Expr& node, size_t) {
    if (!is_countable(node)) return;
    const uint32_t id = *counts.interner.id(&node);
    // The value offered is the index a new entry would have; for a known id the existing index
    // stays and only its count grows. With (a + b) * 2 as a key and again as an argument, both a +
    // b and the product reach 2.
    auto [it, inserted] = counts.by_id.emplace(id, counts.entries.size());
    if (inserted) {
      counts.entries.push_back({&node, id, 1});
    } else {
      ++counts.entries[it->second].occurrences;
    }
  });
}

namespace {

// Steps indexed by hash for the rewrite.
class StepIndex {
 public:
  explicit StepIndex(const std::vector<Expr>& steps) : steps_(steps) {
    for (size_t i = 0; i < steps.size(); ++i) by_hash_.emplace(structural_hash(steps[i]), i);
  }
  void add(size_t i) { by_hash_.emplace(structural_hash(steps_[i]), i); }
  // Equal hashes only nominate candidates and == decides. The multimap promises no useful order
  // among them, so the lowest index is tracked explicitly to return the first matching step.
  std::optional<size_t> match(const Expr& e, size_t h) const {
    std::optional<size_t> best;
    auto [lo, hi] = by_hash_.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      if ((!best || it->second < *best) && steps_[it->second] == e) best = it->second;
    }
    return best;
  }
  bool empty() const { return by_hash_.empty(); }

 private:
  const std::vector<Expr>& steps_;
  std::unordered_multimap<size_t, size_t> by_hash_;
};

// Bottom-up: children are rewritten first, so a node whose rewritten form
// equals a step (which is itself stored rewritten) is replaced too.
Expr rewrite_with(const Expr& expression, const StepIndex& index, size_t width) {
  if (index.empty()) return expression;
  std::vector<Expr> values;
  std::vector<size_t> hashes;
  walk_postorder(expression, [&](const Expr& node, size_t n) {
    Expr rebuilt = n == 0 ? node : with_children(node, values.end() - static_cast<ptrdiff_t>(n));
    // The node's own fields survive the rewrite and `hashes` holds the hashes of the rewritten
    // children, so h is the structural hash of `rebuilt` without walking it again.
    size_t h = pop_children_hash(node, hashes, n);
    values.resize(values.size() - n);
    if (is_countable(rebuilt)) {
      if (std::optional<size_t> step = index.match(rebuilt, h)) {
        rebuilt = Expr::column(width + *step, rebuilt.type);
        // A Column has no children, so its local hash is its full structural hash. The parent must
        // mix in this one, not the hash of the subtree that was replaced.
        h = local_hash(rebuilt);
      }
    }
    values.push_back(std::move(rebuilt));
    hashes.push_back(h);
  });
  return std::move(values.back());
}

}  // namespace

Expr rewrite(const Expr& expression, const std::vector<Expr>& steps, size_t width) {
  StepIndex index(steps);
  return rewrite_with(expression, index, width);
}

namespace {

// Top-down rewrite of an interned tree: a node whose id is one of the steps
// below `limit` becomes that step's column and is not entered.
Expr rewrite_interned(const Expr& expression, const Interner& interner,
                      const std::unordered_map<uint32_t, size_t>& step_of, size_t limit, size_t width) {
  struct Frame {
    const Expr* node;
    bool expanded;
  };
  std::vector<Frame> stack{{&expression, false}};
  std::vector<Expr> values;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Expr* node = top.node;
    // The lookup comes before the children are pushed, so nothing below a replaced node is walked.
    // With width 5, step 2 becomes column 7. The limit keeps a step from reading a column that is
    // not appended yet when it runs.
    if (!top.expanded) {
      if (std::optional<uint32_t> id = interner.id(node)) {
        auto step = step_of.find(*id);
        if (step != step_of.end() && step->second < limit) {
          stack.pop_back();
          values.push_back(Expr::column(width + step->second, node->type));
          continue;
        }
      }
    }
    const Expr* kids[2];
    const size_t n = children(*node, kids);
    if (n == 0) {
      stack.pop_back();
      values.push_back(*node);
      continue;
    }
    if (!top.expanded) {
      top.expanded = true;
      for (size_t i = n; i-- > 0;) stack.push_back({kids[i], false});
      continue;
    }
    stack.pop_back();
    Expr rebuilt = with_children(*node, values.end() - static_cast<ptrdiff_t>(n));
    values.resize(values.size() - n);
    values.push_back(std::move(rebuilt));
  }
  return std::move(values.back());
}

}  // namespace

ExpressionProgram ExpressionProgram::make(const bind::Plan& plan, size_t width, bool share) {
  ExpressionProgram p;
  p.width_ = width;
  p.share_ = share;
  const auto& aggs = plan.aggregates;
  // Without sharing there are no steps: each aggregate keeps its own argument and its own index in
  // sharing_, and the keys are copied, so evaluate() computes each of them from the input columns
  // alone.
  if (!share) {
    for (size_t i = 0; i < aggs.size(); ++i) {
      p.sharing_.push_back(i);
      p.inputs_.push_back(aggs[i].argument ? AggregateInput{*aggs[i].argument} : AggregateInput{AggregateInput::None{}});
    }
    p.keys_ = plan.group_by;
    return p;
  }

  Counts counts;
  for (const Expr& key : plan.group_by) count(key, counts);
  for (const bind::Agg& agg : aggs) {
    if (agg.argument) count(*agg.argument, counts);
  }
  std::unordered_map<uint32_t, size_t> step_of;
  for (const Counts::Entry& entry : counts.entries) {
    if (entry.occurrences < 2) continue;
    const size_t k = p.steps_.size();
    // The entry's own id enters `step_of` only after this rewrite, so the step does not become a
    // reference to itself. Children were counted first, so nested steps already exist: a + b is
    // step 0 and (a + b) * 2 becomes Column(width) * 2 as step 1.
    p.steps_.push_back(rewrite_interned(*entry.expression, counts.interner, step_of, k, width));
    step_of.emplace(entry.id, k);
  }
  const size_t all = p.steps_.size();

  // Argument identity by interned id; 0 stands for "no argument".
  std::vector<uint32_t> arg_id(aggs.size(), 0);
  for (size_t i = 0; i < aggs.size(); ++i) {
    // Columns and literals have ids too, although they are not counted, so the arguments of SUM(x)
    // and AVG(x) match here. Adding one keeps id 0 apart from a missing argument.
    if (aggs[i].argument) arg_id[i] = *counts.interner.id(&*aggs[i].argument) + 1;
  }
  auto summing = [](const bind::Agg& a) { return a.kind == bind::Aggregate::Sum || a.kind == bind::Aggregate::Avg; };
  for (size_t i = 0; i < aggs.size(); ++i) {
    size_t target = i;
    if (i > 0 && summing(aggs[i])) {
      for (size_t j = 0; j < i; ++j) {
        // DISTINCT must match because it changes which values enter the sum. SUM(x), COUNT(*),
        // AVG(x) gives sharing [0, 1, 0].
        if (summing(aggs[j]) && aggs[j].distinct == aggs[i].distinct && arg_id[j] == arg_id[i]) {
          target = j;
          break;
        }
      }
    }
    p.sharing_.push_back(target);
  }
  for (size_t i = 0; i < aggs.size(); ++i) {
    std::optional<size_t> same;
    for (size_t j = 0; j < i && !same; ++j) {
      // Skipping SameAs entries makes each reference point at a real input, not at another
      // reference: three inputs over x give x, SameAs{0}, SameAs{0}. Kind and DISTINCT do not
      // matter, as only the input column is shared. Two COUNT(*) match as well, both ids being 0,
      // and the second then refers to a None.
      if (arg_id[j] == arg_id[i] && !std::holds_alternative<AggregateInput::SameAs>(p.inputs_[j].value)) same = j;
    }
    if (same) {
      p.inputs_.push_back(AggregateInput{AggregateInput::SameAs{*same}});
    } else if (aggs[i].argument) {
      p.inputs_.push_back(AggregateInput{rewrite_interned(*aggs[i].argument, counts.interner, step_of, all, width)});
    } else {
      p.inputs_.push_back(AggregateInput{AggregateInput::None{}});
    }
  }
  for (const Expr& key : plan.group_by) {
    p.keys_.push_back(rewrite_interned(key, counts.interner, step_of, all, width));
  }
  return p;
}

Result<Evaluated> ExpressionProgram::evaluate(const expr::Input& input, const memory::Budget& budget) const {
  return evaluate(input, budget, {});
}

Result<Evaluated> ExpressionProgram::evaluate(const expr::Input& input, const memory::Budget& budget,
                                              const std::vector<std::optional<expr::Value>>& given) const {
  // The exact width matters: the result of step k is appended at index width_ + k, and the
  // rewritten expressions read it there.
  if (input.columns.size() != width_) return Err("expression program input width mismatch");
  // The step columns extend a private copy of the column list; the values
  // themselves are shared, and a step's column is released with the last user.
  expr::Input extended = input;
  // The order is needed because a step may read the columns of earlier steps. The steps run even
  // when `given` supplies the inputs that would use them.
  for (const Expr& step : steps_) {
    QX_ASSIGN_OR_RETURN(expr::Value v, step.eval(extended, budget));
    extended.columns.push_back(std::move(v));
  }
  Evaluated out;
  out.keys.reserve(keys_.size());
  for (const Expr& key : keys_) {
    QX_ASSIGN_OR_RETURN(expr::Value v, key.eval(extended, budget));
    out.keys.push_back(std::move(v));
  }
  out.inputs.reserve(inputs_.size());
  for (size_t a = 0; a < inputs_.size(); ++a) {
    const AggregateInput& in = inputs_[a];
    // A given value wins over whatever the program holds for this index. `given` may be shorter
    // than the inputs; the remaining ones follow the program.
    if (a < given.size() && given[a]) {
      out.inputs.push_back(*given[a]);
    } else if (const auto* e = std::get_if<Expr>(&in.value)) {
      QX_ASSIGN_OR_RETURN(expr::Value v, e->eval(extended, budget));
      out.inputs.push_back(std::move(v));
    } else if (const auto* same = std::get_if<AggregateInput::SameAs>(&in.value)) {
      // The index is below a, so the value is already in place. If that earlier input came from
      // `given`, this one gets the same value.
      out.inputs.push_back(out.inputs[same->index]);
    } else {
      out.inputs.push_back(std::nullopt);
    }
  }
  return out;
}

Result<Projection::Unpacked> Projection::unpack(const arrow::RecordBatch& batch,
                                                const memory::Budget& budget) const {
  if (!schema || !batch.schema || !(*batch.schema == *schema)) return Err("aggregate projection schema mismatch");
  // The trailing prepared column is not adopted as a value, so 5 columns with prepared = 1 leave
  // 4. min() keeps the subtraction from wrapping below zero.
  const size_t plain = batch.num_columns() - std::min(prepared, batch.num_columns());
  std::vector<expr::Value> adopted;
  adopted.reserve(plain);
  for (size_t i = 0; i < plain; ++i) {
    QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(batch.column(i), budget));
    adopted.push_back(std::move(v));
  }
  Unpacked out;
  for (size_t i = 0; i < key_values && i < adopted.size(); ++i) out.keys.push_back(adopted[i]);
  for (const std::optional<size_t>& column : aggregate_columns) {
    // The index counts from the first column of the batch, keys included, so with two keys the
    // first column after them is 2. Several aggregates may name the same column, and an index
    // outside the adopted columns gives no value rather than an error.
    if (column && *column < adopted.size()) {
      out.inputs.push_back(adopted[*column]);
    } else {
      out.inputs.push_back(std::nullopt);
    }
  }
  if (prepared > 0) {
    const arrow::ArrayRef& encoded = batch.column(batch.num_columns() - 1);
    if (encoded->id() != arrow::TypeId::LargeBinary) return Err("internal: expected prepared text column");
    // Saturating sum: a figure beyond 64 bits is refused by the budget.
    uint64_t bytes = kPreparedOverheadBytes;
    for (const arrow::BufferRef& buffer : encoded->buffers) {
      if (!buffer) continue;
      const uint64_t size = buffer->size();
      bytes = bytes > UINT64_MAX - size ? UINT64_MAX : bytes + size;
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
    out.prepared = keys::Keys::prepared(encoded, std::move(reservation));
  }
  return out;
}

}  // namespace quorlix::expr_program
