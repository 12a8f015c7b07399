/*
 * Holds bound expression trees and the columns they are evaluated over. Copying, destroying,
 * comparing, hashing and walking a tree run on explicit work lists over one shared child walk, so
 * that depth costs heap rather than call stack. Boolean predicates are normalised by flattening
 * AND/OR chains, dropping repeated terms and pulling conjuncts shared by the terms of an OR out in
 * front. The rest turns Arrow batches into evaluation inputs, gathers selected rows and builds
 * constant or computed columns. Integers and decimals share one form there, Decimal128 with
 * precision 38, and inputs carry a reservation against the memory budget for as long as they are
 * held.
 */
#include "expr.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "expr/vector_level.h"

namespace quorlix::expr {

using arrow::ArrayData;
using arrow::ArrayRef;
using arrow::Buffer;
using arrow::BufferRef;
using arrow::TypeId;

// The table is indexed by the enum's numeric value, so its order has to follow the order in which
// Op declares its operators.
const char* op_text(Op op) {
  static const char* const kTexts[] = {"+", "-", "*", "/", "%", "=", "<>",
                                       "<", "<=", ">", ">=", "AND", "OR"};
  return kTexts[size_t(op)];
}

namespace {

// Calls f on every child Box of a node, in the documented walk order: both
// children of Position, Nullif, Binary and Like; the value of Substring;
// every condition and result of Case, then its else branch; the single child
// of the other kinds; nothing below Column and Literal.
template <class E, class F>
void for_each_box(E& e, F&& f) {
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::Column> || std::is_same_v<K, kind::Literal>) {
        } else if constexpr (std::is_same_v<K, kind::Function>) {
          f(k.argument);
        } else if constexpr (std::is_same_v<K, kind::Position>) {
          f(k.needle);
          f(k.haystack);
        } else if constexpr (std::is_same_v<K, kind::Nullif>) {
          f(k.first);
          f(k.second);
        } else if constexpr (std::is_same_v<K, kind::Binary>) {
          f(k.left);
          f(k.right);
        } else if constexpr (std::is_same_v<K, kind::Like>) {
          f(k.value);
          f(k.pattern);
        } else if constexpr (std::is_same_v<K, kind::Substring>) {
          f(k.value);
        } else if constexpr (std::is_same_v<K, kind::Case>) {
          for (auto& arm : k.arms) {
            f(arm.condition);
            f(arm.result);
          }
          f(k.else_branch);
        } else {
          // A kind not named above must have a member called operand or this does not compile. A
          // new kind with an operand and a second child would compile but lose that child in every
          // walk, copies included.
          f(k.operand);
        }
      },
      e.kind);
}

template <class E, class F>
void for_each_child(E& e, F&& f) {
  // Dereferences each box, so it needs a fully built tree. Copying and destruction use
  // for_each_box instead, because they meet boxes that are still, or already, empty.
  for_each_box(e, [&](auto& box) { f(*box); });
}

}  // namespace

// ---- Box ------------------------------------------------------------------------

Box::Box() : ptr_(std::make_unique<Expr>(Expr::null_literal(types::Type::null()))) {}
Box::Box(Expr e) : ptr_(std::make_unique<Expr>(std::move(e))) {}
namespace {
// While set, copying a Box leaves it empty: the iterative deep copy below
// fills the children itself, so deep trees copy without recursion.
thread_local bool tl_shallow_copy = false;
}  // namespace

// Copies one node at a time. With the flag set, copying an Expr copies its own fields and leaves
// its child boxes empty; each empty box then gets a copy of its source child, and that pair joins
// the work list. For a + b the root comes first with two empty boxes, then b and a are filled in
// as separate nodes.
Box::Box(const Box& other) {
  if (tl_shallow_copy) return;
  // Clears the flag even when an allocation throws. If it stayed set, every later Box copy on this
  // thread would come out empty.
  struct Guard {
    Guard() { tl_shallow_copy = true; }
    ~Guard() { tl_shallow_copy = false; }
  } guard;
  // Reads through the source pointer, so a Box that was moved from must not be copied.
  ptr_ = std::make_unique<Expr>(*other.ptr_);
  std::vector<std::pair<const Expr*, Expr*>> work{{other.ptr_.get(), ptr_.get()}};
  std::vector<const Box*> sources;
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    sources.clear();
    for_each_box(*src, [&](const Box& b) { sources.push_back(&b); });
    size_t i = 0;
    // Source and copy are walked in the same order and have the same number of children (the arms
    // of a Case were copied with the node), so position i names the same child in both.
    for_each_box(*dst, [&](Box& b) {
      b.ptr_ = std::make_unique<Expr>(*sources[i]->ptr_);
      work.emplace_back(sources[i]->ptr_.get(), b.ptr_.get());
      ++i;
    });
  }
}

Box& Box::operator=(const Box& other) {
  if (this != &other) {
    // The copy is complete before the old tree is given up. A copy that throws therefore leaves
    // this box unchanged, and `other` may lie inside the tree being replaced.
    Box copy(other);
    std::swap(ptr_, copy.ptr_);
  }
  return *this;
}
Box::~Box() {
  // Tear deep trees (long AND/OR chains) down without recursion: detach the
  // children of every node before the node itself is destroyed.
  if (!ptr_) return;
  // When a node taken from this list is destroyed, its boxes are already empty and their
  // destructors return at once, so the nesting stays constant however deep the tree is.
  std::vector<std::unique_ptr<Expr>> pending;
  pending.push_back(std::move(ptr_));
  while (!pending.empty()) {
    std::unique_ptr<Expr> node = std::move(pending.back());
    pending.pop_back();
    for_each_box(*node, [&](Box& child) {
      if (child.ptr_) pending.push_back(std::move(child.ptr_));
    });
  }
}

// ---- equality and hashing ---------------------------------------------------------------------

namespace {

// Compares the fields of two nodes of the same kind other than their children.
struct LocalEqual {
  bool operator()(const kind::Column& a, const kind::Column& b) const { return a.index == b.index; }
  bool operator()(const kind::Function& a, const kind::Function& b) const { return a.name == b.name; }
  bool operator()(const kind::Literal& a, const kind::Literal& b) const { return a.value == b.value; }
  bool operator()(const kind::Binary& a, const kind::Binary& b) const { return a.op == b.op; }
  bool operator()(const kind::IsNull& a, const kind::IsNull& b) const { return a.negated == b.negated; }
  bool operator()(const kind::Like& a, const kind::Like& b) const { return a.negated == b.negated; }
  bool operator()(const kind::Substring& a, const kind::Substring& b) const {
    return a.skip == b.skip && a.take == b.take;
  }
  bool operator()(const kind::Case& a, const kind::Case& b) const { return a.arms.size() == b.arms.size(); }
  // Takes the kinds without an overload above: two nodes of one such kind are equal as far as
  // their own fields go. A kind that gains a field needs its own overload, or nodes differing in
  // that field compare equal.
  template <class A, class B>
  bool operator()(const A&, const B&) const { return std::is_same_v<A, B>; }
};

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Covers a node's kind and type and some of its fields. Whatever is left out, such as `negated` or
// the bounds of a Substring, merely causes collisions that operator== settles; the rule to keep is
// that nodes which compare equal hash equal, so nothing may be mixed in that LocalEqual ignores.
size_t local_hash(const Expr& e) {
  size_t h = mix(e.kind.index(), size_t(e.type.tag) * 256 + e.type.detail);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, kind::Column>) {
          h = mix(h, k.index);
        } else if constexpr (std::is_same_v<K, kind::Function>) {
          h = mix(h, std::hash<std::string>{}(k.name));
        } else if constexpr (std::is_same_v<K, kind::Binary>) {
          h = mix(h, size_t(k.op));
        } else if constexpr (std::is_same_v<K, kind::Literal>) {
          h = mix(h, k.value.index());
          // Takes the low 64 bits, so the literals 1 and 2^64 + 1 collide here and are told apart
          // by operator==.
          if (const auto* v = std::get_if<int128>(&k.value)) h = mix(h, size_t(uint64_t(*v)));
          if (const auto* t = std::get_if<TextValue>(&k.value)) h = mix(h, std::hash<std::string>{}(t->text));
        }
      },
      e.kind);
  return h;
}

}  // namespace

// Equality is structural and includes every node's type: a = b and b = a differ, and so do two
// literals of the same value but different scale.
bool Expr::operator==(const Expr& other) const {
  std::vector<std::pair<const Expr*, const Expr*>> work{{this, &other}};
  std::vector<const Expr*> left, right;
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    // The kind index is compared before the visit, so LocalEqual is handed two nodes of the same
    // kind.
    if (!(a->type == b->type) || a->kind.index() != b->kind.index() ||
        !std::visit(LocalEqual{}, a->kind, b->kind)) {
      return false;
    }
    left.clear();
    right.clear();
    for_each_child(*a, [&](const Expr& c) { left.push_back(&c); });
    for_each_child(*b, [&](const Expr& c) { right.push_back(&c); });
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i) work.emplace_back(left[i], right[i]);
  }
  return true;
}

size_t Expr::hash() const {
  size_t h = 0;
  std::vector<const Expr*> work{this};
  while (!work.empty()) {
    const Expr* e = work.back();
    work.pop_back();
    // Folds the nodes in the order they leave the stack, children last to first. Equal trees are
    // walked alike and so reach the same hash.
    h = mix(h, local_hash(*e));
    for_each_child(*e, [&](const Expr& c) { work.push_back(&c); });
  }
  return h;
}

// A NULL literal of a numeric type gives false, since it holds a NullValue rather than a number.
bool Expr::is_numeric_literal() const {
  const auto* lit = as<kind::Literal>();
  return lit != nullptr && std::holds_alternative<int128>(lit->value);
}

Expr Expr::column(uint64_t index, types::Type type) { return Expr{kind::Column{index}, type}; }
Expr Expr::literal(Datum value, types::Type type) { return Expr{kind::Literal{std::move(value)}, type}; }
Expr Expr::null_literal(types::Type type) { return Expr{kind::Literal{NullValue{}}, type}; }
Expr Expr::binary(Op op, Expr left, Expr right, types::Type type) {
  return Expr{kind::Binary{op, Box(std::move(left)), Box(std::move(right))}, type};
}

// ---- tree walks --------------------------------------------------------------------

void Expr::columns(std::set<uint64_t>& out) const {
  // Explicit stack: bound trees may be deep (long AND/OR chains).
  std::vector<const Expr*> stack{this};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* c = e->as<kind::Column>()) out.insert(c->index);
    for_each_child(*e, [&](const Expr& child) { stack.push_back(&child); });
  }
}

// Rewrites the indexes in place, each column node once. With the mapping {none, 0}, column 1
// becomes column 0, while a reference to column 0 is refused. On failure the columns visited
// earlier already have their new indexes, so the tree must not be used or remapped again.
Status Expr::remap_columns(const std::vector<std::optional<uint64_t>>& mapping) {
  std::vector<Expr*> stack{this};
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    if (auto* c = e->as<kind::Column>()) {
      if (c->index >= mapping.size() || !mapping[c->index]) {
        return Err("planner removed a required column");
      }
      c->index = *mapping[c->index];
    }
    std::vector<Expr*> children;
    for_each_child(*e, [&](Expr& child) { children.push_back(&child); });
    // Push in reverse so children are visited in walk order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return Ok();
}

// ---- predicate normalisation ------------------------------------------------------------

namespace {

bool is_chain(const Expr& e, Op op) {
  const auto* b = e.as<kind::Binary>();
  return b != nullptr && b->op == op;
}
bool is_and_or(const Expr& e) { return is_chain(e, Op::And) || is_chain(e, Op::Or); }

// A term list that keeps first-seen order and drops structural duplicates;
// hashing keeps long chains linear.
class TermList {
 public:
  // The hash picks a bucket and operator== decides, so a collision cannot drop a distinct term.
  // Buckets hold positions rather than pointers because terms_ moves its elements as it grows.
  // Once the vector behind terms() has been moved out those positions are stale, and nothing more
  // may be added.
  void add(Expr e) {
    auto& bucket = seen_[e.hash()];
    for (size_t i : bucket) {
      if (terms_[i] == e) return;
    }
    bucket.push_back(terms_.size());
    terms_.push_back(std::move(e));
  }
  std::vector<Expr>& terms() { return terms_; }

 private:
  std::vector<Expr> terms_;
  std::unordered_map<size_t, std::vector<size_t>> seen_;
};

// Splits `e` at each nested node of `op` and adds copies of what remains. For AND, (a AND b) AND
// (c OR d) gives a, b and c OR d; an expression that is not an `op` node is itself the single
// term.
void collect(const Expr& e, Op op, TermList& out) {
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* t = stack.back();
    stack.pop_back();
    if (is_chain(*t, op)) {
      const auto* b = t->as<kind::Binary>();
      // The right side is pushed first so that the left one is popped first, which keeps the terms
      // in written order.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else {
      out.add(*t);
    }
  }
}

bool contains(const std::vector<Expr>& list, const Expr& e) {
  for (const Expr& t : list) {
    if (t == e) return true;
  }
  return false;
}

// The normalisation of one chain of nodes of one operator (a left spine
// n0 = n1 op r0, n1 = n2 op r1, ..., nk = L op rk) whose other children are
// already normalised. Every node's normal form is computed bottom-up exactly
// as if each node were normalised on its own, but the term list is carried
// from level to level instead of being re-collected, so a chain of n terms
// costs O(n) rather than O(n^2).
class Spine {
 public:
  explicit Spine(Op op) : op_(op) {}

  // Adds the terms of one operand. For OR it also splits each new term into its conjuncts and
  // narrows common_ to those found in every term so far: after a AND b and then a AND c, common_
  // is {a}. Duplicate terms add nothing, so conjuncts_[i] stays matched to term i.
  void add(const Expr& e) {
    const size_t before = list_.terms().size();
    collect(e, op_, list_);
    if (op_ != Op::Or) return;
    for (size_t i = before; i < list_.terms().size(); ++i) {
      TermList c;
      collect(list_.terms()[i], Op::And, c);
      conjuncts_.push_back(std::move(c.terms()));
      if (i == 0) {
        // The first term seeds the intersection; starting from an empty list would leave nothing
        // in common, whatever followed.
        common_ = conjuncts_[0];
      } else {
        std::vector<Expr> kept;
        for (Expr& candidate : common_) {
          if (contains(conjuncts_[i], candidate)) kept.push_back(std::move(candidate));
        }
        common_ = std::move(kept);
      }
    }
  }

  // Closes one level: an OR whose terms share conjuncts becomes one factored
  // AND term for the levels above.
  void close_level() {
    // Fewer than two terms, or none shared, leaves the level as it is. Otherwise (a AND b) OR (a
    // AND c) becomes a AND (b OR c). A term made up wholly of shared conjuncts leaves an empty
    // remainder, which joins to TRUE: a OR (a AND b) becomes a AND (TRUE OR b).
    if (op_ != Op::Or || list_.terms().size() < 2 || common_.empty()) return;
    std::vector<Expr> rest;
    for (auto& terms : conjuncts_) {
      std::vector<Expr> kept;
      for (Expr& t : terms) {
        if (!contains(common_, t)) kept.push_back(std::move(t));
      }
      rest.push_back(simplify_boolean::join(std::move(kept), Op::And));
    }
    // common_ may be moved out only now, because the loop above tests every conjunct against it.
    std::vector<Expr> factored = std::move(common_);
    factored.push_back(simplify_boolean::join(std::move(rest), Op::Or));
    Expr single = simplify_boolean::join(std::move(factored), Op::And);
    // All three are reset before the factored term is added, so that it becomes term 0 and seeds
    // common_ again. Its conjuncts are then a and b OR c, and a following OR with a AND d can
    // factor a out once more, giving a AND ((b OR c) OR d).
    list_ = TermList();
    conjuncts_.clear();
    common_.clear();
    add(single);
  }

  // Moves the terms out, so the spine is spent afterwards.
  Expr finish() { return simplify_boolean::join(std::move(list_.terms()), op_); }

 private:
  Op op_;
  TermList list_;
  std::vector<std::vector<Expr>> conjuncts_;  // OR only: the AND terms of each term
  std::vector<Expr> common_;                  // OR only: conjuncts shared by all terms so far
};

}  // namespace

// The terms already in `out` stay in front and are not split again; duplicates are dropped across
// old and new terms alike.
void simplify_boolean::terms(const Expr& e, Op op, std::vector<Expr>& out) {
  TermList list;
  for (Expr& t : out) list.add(std::move(t));
  collect(e, op, list);
  out = std::move(list.terms());
}

Expr simplify_boolean::join(std::vector<Expr> terms, Op op) {
  // An empty list gives the operator's neutral value, TRUE for AND and FALSE for OR. close_level
  // relies on this for remainders that come out empty.
  if (terms.empty()) return Expr::literal(op == Op::And, types::Type::boolean());
  if (terms.size() == 1) return std::move(terms[0]);
  // Read before the call below, which moves the first term away.
  const types::Type first_type = terms[0].type;
  Expr acc = Expr::binary(op, std::move(terms[0]), std::move(terms[1]), first_type);
  // Builds to the left, so a, b, c becomes (a op b) op c, the left spine that simplify_boolean
  // walks.
  for (size_t i = 2; i < terms.size(); ++i) {
    acc = Expr::binary(op, std::move(acc), std::move(terms[i]), types::Type::boolean());
  }
  return acc;
}

// Handles AND/OR nodes reachable from the root through other AND/OR nodes; one beneath a different
// kind of node, such as a Case, is left as it stands.
Expr Expr::simplify_boolean(Expr e) {
  if (!is_and_or(e)) return e;
  // Explicit stack over spines: a spine is processed (stage 1) after every
  // AND/OR child hanging off it has been normalised in place.
  struct Frame { Expr* node; bool ready; };
  std::vector<Frame> stack{{&e, false}};
  std::vector<Expr*> rights;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Op op = f.node->as<kind::Binary>()->op;
    if (!f.ready) {
      // The spine goes back on the stack beneath its AND/OR children, so by the time it is popped
      // as ready they have all been rewritten in place.
      stack.push_back({f.node, true});
      Expr* n = f.node;
      while (true) {
        auto* b = n->as<kind::Binary>();
        // A right child with the same operator counts as a spine of its own here; its terms are
        // merged into this one later, when collect splits it.
        if (is_and_or(*b->right)) stack.push_back({b->right.get(), false});
        if (is_chain(*b->left, op)) {
          n = b->left.get();
          continue;
        }
        if (is_and_or(*b->left)) stack.push_back({b->left.get(), false});
        break;
      }
      continue;
    }
    rights.clear();
    Expr* n = f.node;
    while (true) {
      auto* b = n->as<kind::Binary>();
      rights.push_back(b->right.get());
      // The spine is walked afresh because normalising a child can change its operator. In ((a AND
      // b) OR (a AND c)) AND d the left child has become a AND (b OR c), so the walk now runs on
      // into it and starts from a.
      if (!is_chain(*b->left, op)) break;
      n = b->left.get();
    }
    Spine spine(op);
    // The innermost left operand goes in first and the right ones follow from the inside out,
    // since `rights` was filled from the outside in. That keeps the terms in written order. The
    // spine holds copies, so the node can be overwritten with the result.
    spine.add(*n->as<kind::Binary>()->left);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
      spine.add(**it);
      // Closing after each operand factors level by level, as if every node of the chain had been
      // normalised separately.
      spine.close_level();
    }
    *f.node = spine.finish();
  }
  return e;
}

// ---- values ---------------------------------------------------------------------------

Result<Value> Value::adopt(ArrayRef array, const memory::Budget& budget) {
  // The array exists already; this charges its size to the budget, and a refusal is returned in
  // place of a Value.
  QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::memory_size(*array)));
  return allocated(std::move(array), std::move(r));
}

// For arrays whose memory was reserved before they were built. The reservation is shared, so
// copies of a Value hold one charge between them.
Value Value::allocated(ArrayRef array, memory::Reservation reservation) {
  return Value{std::move(array), std::make_shared<memory::Reservation>(std::move(reservation))};
}

// A wrong type here is a programming error rather than bad input, so it throws instead of
// returning an Err. Precision and scale are not checked.
const ArrayData& numeric(const ArrayData& array) {
  if (array.type->id != TypeId::Decimal128) throw std::logic_error("bound numeric array");
  return array;
}
const ArrayData& boolean(const ArrayData& array) {
  if (array.type->id != TypeId::Boolean) throw std::logic_error("bound boolean array");
  return array;
}
const ArrayData& numeric(const Value& value) { return numeric(*value.array); }
const ArrayData& boolean(const Value& value) { return boolean(*value.array); }

namespace {

// The validity bitmap of `array` re-based to offset 0 (shared when the array
// is not sliced); null when there are no NULLs.
BufferRef rebased_validity(const ArrayData& array) {
  // Dropping the bitmap when nothing is NULL spares the copy for sliced arrays too.
  if (array.null_count == 0 || array.validity() == nullptr) return nullptr;
  if (array.offset == 0) return array.buffers[0];
  auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(array.length)));
  arrow::copy_bits(array.validity(), array.offset, array.length, bits->mutable_data(), 0);
  return bits;
}

template <class T>
void widen_plain(const T* in, int64_t n, int128* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = int128(in[i]);
}

#if defined(__x86_64__)
// BIGINT values widened eight at a time: each value beside its sign word,
// two stores of four 128-bit values. The compiler leaves the plain loop
// one value at a time (a scan lane's key column of 6 million rows took a
// few percent of the lanes' time in it).
__attribute__((target("avx512f"))) void widen_int64_avx512(const int64_t* in, int64_t n, int128* out) {
  // The arguments run from the highest lane down, so low_half picks 0, 8, 1, 9, 2, 10, 3, 11.
  // Indexes below 8 select a value and the others its sign word, giving the low-word, high-word
  // order of a little-endian 128-bit integer. high_half does the same for values 4 to 7.
  const __m512i low_half = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i high_half = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i v = _mm512_loadu_si512(in + i);
    // Shifting by 63 copies the sign bit across the word: 0 for values from zero up, all ones for
    // negative ones, which is the upper half of the widened number.
    const __m512i sign = _mm512_maskz_srai_epi64(0xFF, v, 63);
    _mm512_storeu_si512(out + i, _mm512_permutex2var_epi64(v, low_half, sign));
    _mm512_storeu_si512(out + i + 4, _mm512_permutex2var_epi64(v, high_half, sign));
  }
  // Finishes the last zero to seven values; with n = 19, two rounds cover 16 and this call does 3.
  widen_plain(in + i, n - i, out + i);
}
#endif

template <class T>
void widen(const ArrayData& array, int128* out) {
  const T* in = array.values<T>();
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, int64_t>) {
    // The level is tested at run time because the AVX-512 function is compiled for instructions
    // that not every x86-64 processor has.
    if (vector_level::allowed() == vector_level::Level::Avx512) {
      widen_int64_avx512(in, array.length, out);
      return;
    }
  }
#endif
  widen_plain(in, array.length, out);
}

}  // namespace

Result<Input> batch_input(const arrow::RecordBatch& batch, const std::set<uint64_t>& read,
                          const memory::Budget& budget) {
  Input in;
  // One slot per batch column, read or not, so column indexes in expressions stay valid. With five
  // columns and `read` = {1, 3}, slots 0, 2 and 4 stay empty.
  in.columns.resize(batch.num_columns());
  in.rows = uint64_t(batch.num_rows);
  for (uint64_t index : read) {
    if (index >= batch.num_columns()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type type, types::Type::from_field(*batch.schema->field(size_t(index))));
    QX_ASSIGN_OR_RETURN(Value value, normalize_input(batch.column(size_t(index)), type, budget));
    in.columns[size_t(index)] = std::move(value);
  }
  return in;
}

// Brings a column to its evaluation form. Decimals are relabelled to precision 38, 32-bit and
// 64-bit integers are widened into a new 16-byte buffer, and types other than integers and
// decimals are kept as they are and merely charged to the budget.
Result<Value> normalize_input(const ArrayRef& array, types::Type type, const memory::Budget& budget) {
  const TypeId id = array->type->id;
  if (type.tag == types::Tag::Decimal) {
    numeric(*array);
    return Value::adopt(arrow::relabel(array, arrow::decimal128(38, type.exact_scale())), budget);
  }
  if (type.tag == types::Tag::Int && (id == TypeId::Int64 || id == TypeId::Int32)) {
    const uint64_t rows = uint64_t(array->length);
    const uint64_t validity_bytes =
        array->validity() != nullptr ? uint64_t(array->buffers[0]->size()) : 0;
    uint64_t bytes = 0;
    // The last test keeps the 256 added below from wrapping. For 1000 rows without a bitmap the
    // reservation is 16000 + 256 = 16256 bytes.
    if (__builtin_mul_overflow(rows, uint64_t(16), &bytes) ||
        __builtin_add_overflow(bytes, validity_bytes, &bytes) || bytes > UINT64_MAX - 256) {
      return Err("integer conversion size overflow");
    }
    // Reserved before the buffer is allocated, so a refusal by the budget costs no memory.
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes + 256));
    // widen writes every value: no zeroing first.
    auto values = Buffer::allocate_for_overwrite(size_t(rows) * 16);
    auto* out = reinterpret_cast<int128*>(values->mutable_data());
    if (id == TypeId::Int64) {
      widen<int64_t>(*array, out);
    } else {
      widen<int32_t>(*array, out);
    }
    auto widened = arrow::make_array(arrow::decimal128(38, 0), array->length,
                                     {rebased_validity(*array), values});
    return Value::allocated(std::move(widened), std::move(r));
  }
  if (type.tag == types::Tag::Int) {
    // An integer column that arrives as a decimal must have scale 0, as its stored numbers are
    // then the integers themselves and a change of label is enough.
    if (id != TypeId::Decimal128 || array->type->scale != 0) {
      return Err("unsupported cast from " + array->type->to_string() + " to Decimal128(38, 0)");
    }
    if (array->type->precision == 38) return Value::adopt(array, budget);
    return Value::adopt(arrow::relabel(array, arrow::decimal128(38, 0)), budget);
  }
  return Value::adopt(array, budget);
}

// ---- row gathering ----------------------------------------------------------------------

namespace {

// Gathers rows of a flat array (fixed width, Boolean, Utf8/Binary, Null).
Result<ArrayRef> gather(const ArrayData& a, const std::vector<uint32_t>& indices) {
  const int64_t n = int64_t(indices.size());
  if (a.type->id == TypeId::Null) return arrow::new_null_array(a.type, n);
  // All indices are checked up front, so the copying loops below can read without further tests.
  // Indices may repeat and come in any order.
  for (uint32_t i : indices) {
    if (int64_t(i) >= a.length) return Err("take index out of bounds");
  }
  BufferRef validity;
  if (a.null_count > 0) {
    auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
    for (int64_t k = 0; k < n; ++k) {
      if (a.is_valid(indices[size_t(k)])) arrow::set_bit(bits->mutable_data(), k);
    }
    validity = bits;
  }
  if (a.type->is_binary_like()) {
    arrow::BufferBuilder offsets, data;
    offsets.reserve(size_t(n + 1) * 4);
    offsets.append_value(int32_t(0));
    for (int64_t k = 0; k < n; ++k) {
      const uint32_t i = indices[size_t(k)];
      // A NULL row adds no bytes and so repeats the previous offset. Taking rows {2, 1, 0} of
      // "ab", NULL, "c" gives the bytes "cab" and the offsets 0, 1, 1, 3.
      if (a.is_valid(i)) {
        const std::string_view v = a.binary_value(i);
        data.append(v.data(), v.size());
      }
      // Tested before the size is narrowed to a 32-bit offset, which would otherwise wrap.
      if (data.size() > size_t(INT32_MAX)) return Err("offset overflow in take");
      offsets.append_value(int32_t(data.size()));
    }
    return arrow::make_array(a.type, n, {validity, offsets.finish(), data.finish()});
  }
  const int bw = a.type->bit_width();
  if (bw == 1) {
    auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
    for (int64_t k = 0; k < n; ++k) {
      if (a.bool_value(indices[size_t(k)])) arrow::set_bit(bits->mutable_data(), k);
    }
    return arrow::make_array(a.type, n, {validity, bits});
  }
  if (bw > 0 && bw % 8 == 0) {
    const size_t width = size_t(bw / 8);
    auto values = Buffer::allocate(size_t(n) * width);
    // This reads the raw buffer, so the start of a slice has to be added by hand.
    const uint8_t* src = a.buffers[1]->data() + size_t(a.offset) * width;
    uint8_t* dst = values->mutable_data();
    for (int64_t k = 0; k < n; ++k) {
      std::memcpy(dst + size_t(k) * width, src + size_t(indices[size_t(k)]) * width, width);
    }
    return arrow::make_array(a.type, n, {validity, values});
  }
  return Err("take is not supported for " + a.type->to_string());
}

}  // namespace

Result<Input> take_input(const std::vector<std::optional<Value>>& columns,
                         const std::vector<uint32_t>& indices, const memory::Budget& budget,
                         const std::set<uint64_t>* only) {
  Input out;
  out.rows = indices.size();
  out.columns.reserve(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& column = columns[c];
    // A skipped column keeps an empty slot, so the ones after it keep their index.
    if (!column || (only != nullptr && !only->contains(c))) {
      out.columns.emplace_back();
      continue;
    }
    if (column->array->type->id == TypeId::Binary) {
      // BLOB rows can be large; pay for the worst case before gathering.
      uint64_t bytes = 0;
      // Reserves twice the source size plus 16 bytes per selected row: 1,000,000 bytes and 1000
      // rows ask for 2,016,000. The surplus is given back once the real size is known.
      if (__builtin_mul_overflow(uint64_t(arrow::memory_size(*column->array)), uint64_t(2), &bytes) ||
          __builtin_add_overflow(bytes, uint64_t(indices.size()) * 16, &bytes)) {
        return Err("binary selection size overflow");
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
      QX_ASSIGN_OR_RETURN(ArrayRef taken, gather(*column->array, indices));
      r.release_excess(arrow::memory_size(*taken));
      out.columns.emplace_back(Value::allocated(std::move(taken), std::move(r)));
      continue;
    }
    QX_ASSIGN_OR_RETURN(ArrayRef taken, gather(*column->array, indices));
    QX_ASSIGN_OR_RETURN(Value v, Value::adopt(std::move(taken), budget));
    out.columns.emplace_back(std::move(v));
  }
  return out;
}

// ---- result builders ---------------------------------------------------------------------

namespace {

Status check_scale(uint32_t scale) {
  if (scale > types::kMaxScale) {
    return Err("Invalid argument error: scale " + std::to_string(scale) +
               " is greater than max precision 38");
  }
  return Ok();
}

}  // namespace

Result<ArrayRef> decimal(const std::vector<std::optional<int128>>& values, uint32_t scale) {
  QX_RETURN_IF_ERROR(check_scale(scale));
  const int64_t n = int64_t(values.size());
  auto data = Buffer::allocate(size_t(n) * 16);
  auto* out = reinterpret_cast<int128*>(data->mutable_data());
  bool any_null = false;
  // A first pass looks for a NULL, so a column without any gets no validity bitmap.
  for (const auto& v : values) any_null = any_null || !v;
  std::shared_ptr<Buffer> bits;
  if (any_null) bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  for (int64_t i = 0; i < n; ++i) {
    if (values[size_t(i)]) {
      out[i] = *values[size_t(i)];
      if (bits) arrow::set_bit(bits->mutable_data(), i);
    }
  }
  return arrow::make_array(arrow::decimal128(38, int32_t(scale)), n, {bits, data});
}

Result<ArrayRef> decimal_non_null(const std::vector<int128>& values, uint32_t scale) {
  QX_RETURN_IF_ERROR(check_scale(scale));
  auto data = Buffer::copy_of(values.data(), values.size() * 16);
  return arrow::make_array(arrow::decimal128(38, int32_t(scale)), int64_t(values.size()),
                           {nullptr, data});
}

ArrayRef null_column(types::Type type, int64_t rows) {
  return arrow::new_null_array(type.internal_arrow_type(), rows);
}

// Repeats one value over `rows` rows in the layout of its type. Numbers are stored unscaled, with
// the scale taken from `type`: 150 at scale 2 stands for 1.50.
Result<ArrayRef> literal_column(const Datum& value, types::Type type, int64_t rows) {
  if (std::holds_alternative<NullValue>(value)) return null_column(type, rows);
  if (const auto* v = std::get_if<int128>(&value)) {
    QX_ASSIGN_OR_RETURN(uint32_t scale, type.scale());
    auto data = Buffer::allocate(size_t(rows) * 16);
    auto* out = reinterpret_cast<int128*>(data->mutable_data());
    for (int64_t i = 0; i < rows; ++i) out[i] = *v;
    return arrow::make_array(arrow::decimal128(38, int32_t(scale)), rows, {nullptr, data});
  }
  if (const auto* b = std::get_if<bool>(&value)) {
    const size_t bytes = size_t(arrow::bytes_for_bits(rows));
    auto bits = Buffer::allocate(bytes);
    // Fills whole bytes, so 10 rows set 16 bits; Arrow readers ignore those past the array's
    // length.
    if (*b && bytes > 0) std::memset(bits->mutable_data(), 0xFF, bytes);
    return arrow::make_array(arrow::boolean(), rows, {nullptr, bits});
  }
  if (const auto* d = std::get_if<DateValue>(&value)) {
    auto data = Buffer::allocate(size_t(rows) * 4);
    auto* out = reinterpret_cast<int32_t*>(data->mutable_data());
    for (int64_t i = 0; i < rows; ++i) out[i] = d->days;
    return arrow::make_array(arrow::date32(), rows, {nullptr, data});
  }
  const bool is_text = std::holds_alternative<TextValue>(value);
  const std::string& payload =
      is_text ? std::get<TextValue>(value).text : std::get<BytesValue>(value).bytes;
  uint64_t total = 0;
  // Offsets are signed 32-bit, so the total may reach at most 2^31 - 1 bytes. This bound also
  // makes the narrowing casts below exact.
  if (__builtin_mul_overflow(uint64_t(rows), uint64_t(payload.size()), &total) ||
      total >= (uint64_t{1} << 31)) {
    return Err(is_text ? "resource-limit: text array exceeds 32-bit offsets"
                       : "resource-limit: binary array exceeds 32-bit offsets");
  }
  auto offsets = Buffer::allocate(size_t(rows + 1) * 4);
  auto* off = reinterpret_cast<int32_t*>(offsets->mutable_data());
  auto data = Buffer::allocate(size_t(total));
  for (int64_t i = 0; i < rows; ++i) {
    // Each row has its own copy of the payload: 3 bytes over 4 rows give the offsets 0, 3, 6, 9,
    // and the closing 12 is written after the loop.
    off[i] = int32_t(size_t(i) * payload.size());
    if (!payload.empty()) std::memcpy(data->mutable_data() + off[i], payload.data(), payload.size());
  }
  off[rows] = int32_t(total);
  return arrow::make_array(is_text ? arrow::utf8() : arrow::binary(), rows, {nullptr, offsets, data});
}

}  // namespace quorlix::expr
