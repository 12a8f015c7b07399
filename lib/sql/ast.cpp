/*
 * Copies, compares and destroys expression and set-operation trees, and builds small nodes from
 * parts moved into them. Expr and SetExpr work the same way: a loop follows the left links of an
 * operator chain, while right operands and other children go through Box and the variant, which
 * re-enter these members recursively.
 */
#include "sql/ast.h"

namespace quorlix::sql {

// ---------------------------------------------------------------- Expr
//
// Binary-operator chains are the one unbounded nesting in a parsed tree; the
// special members below walk their left spines in loops.

namespace {

// Copies `src`, building left spines of BinaryOp nodes bottom-up.
Expr::Node copy_node(const Expr& src) {
  // For (a + b) + c the walk collects the outer node, then the inner one, and stops at a. The
  // second loop wraps a copy of a in reverse order: a + b first, then the outer node. Fields are
  // carried over one by one, so a field added to BinaryOp needs a line here.
  std::vector<const BinaryOp*> spine;
  const Expr* cur = &src;
  while (const BinaryOp* b = cur->as<BinaryOp>()) {
    if (!b->left) break;
    spine.push_back(b);
    cur = b->left.get();
  }
  Expr::Node built = cur->node;
  for (size_t i = spine.size(); i-- > 0;) {
    BinaryOp op;
    op.op = spine[i]->op;
    op.right = spine[i]->right;
    op.left = Box<Expr>(std::make_unique<Expr>());
    op.left->node = std::move(built);
    built = Expr::Node(std::move(op));
  }
  return built;
}

}  // namespace

Expr::Expr() : node(Value{}) {}
// A moved-from BinaryOp is still a BinaryOp but with empty boxes, hence the checks for an empty
// left in this section.
Expr::Expr(Expr&& other) noexcept : node(std::move(other.node)) {}
Expr::Expr(const Expr& other) : node(copy_node(other)) {}

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) {
    // Copying first keeps the old node if the copy throws, and lets other be a subtree of this
    // one.
    Node copy = copy_node(other);
    node = std::move(copy);
  }
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this node (e = std::move(child)): take it out
    // before the old node is destroyed.
    Node taken(std::move(other.node));
    node = std::move(taken);
  }
  return *this;
}

// For ((a + b) + c) + d the loop frees (a + b) + c, then a + b, then a. Each node loses its left
// before it is deleted, so its own destructor returns at the first check instead of recursing.
Expr::~Expr() {
  BinaryOp* b = std::get_if<BinaryOp>(&node);
  if (!b || !b->left || !b->left->is<BinaryOp>()) return;
  std::unique_ptr<Expr> cur = b->left.release_unique();
  while (cur) {
    std::unique_ptr<Expr> next;
    if (BinaryOp* cb = cur->as<BinaryOp>()) next = cb->left.release_unique();
    cur.reset();
    cur = std::move(next);
  }
}

bool Expr::operator==(const Expr& other) const {
  const Expr* a = this;
  const Expr* b = &other;
  for (;;) {
    const BinaryOp* ba = a->as<BinaryOp>();
    const BinaryOp* bb = b->as<BinaryOp>();
    if (!ba || !bb) break;
    if (ba->op != bb->op || !(ba->right == bb->right)) return false;
    if (!ba->left || !bb->left) return !ba->left && !bb->left;
    a = ba->left.get();
    b = bb->left.get();
  }
  // At least one side is no BinaryOp here, so this cannot descend the spine: a + b against a
  // differs by alternative at once.
  return a->node == b->node;
}

// Defaulted here because each of these types has a vector whose element type is still incomplete
// where the header declares the struct.
bool InList::operator==(const InList&) const = default;
bool Case::operator==(const Case&) const = default;
bool FunctionArgumentClause::operator==(const FunctionArgumentClause&) const = default;
bool Function::operator==(const Function&) const = default;
bool Array::operator==(const Array&) const = default;
bool Tuple::operator==(const Tuple&) const = default;
bool Grouping::operator==(const Grouping&) const = default;
bool TableFunctionArgs::operator==(const TableFunctionArgs&) const = default;

// ---------------------------------------------------------------- SetExpr

namespace {

// Same method as copy_node: (A UNION B) EXCEPT C copies A, wraps it as the UNION, then as the
// EXCEPT. Without set_quantifier, UNION ALL would turn into plain UNION.
SetExpr::Node copy_set_node(const SetExpr& src) {
  std::vector<const SetOperation*> spine;
  const SetExpr* cur = &src;
  while (const SetOperation* s = cur->as<SetOperation>()) {
    if (!s->left) break;
    spine.push_back(s);
    cur = s->left.get();
  }
  SetExpr::Node built = cur->node;
  for (size_t i = spine.size(); i-- > 0;) {
    SetOperation op;
    op.op = spine[i]->op;
    op.set_quantifier = spine[i]->set_quantifier;
    op.right = spine[i]->right;
    op.left = Box<SetExpr>(std::make_unique<SetExpr>());
    op.left->node = std::move(built);
    built = SetExpr::Node(std::move(op));
  }
  return built;
}

}  // namespace

SetExpr::SetExpr() : node(Select{}) {}
SetExpr::SetExpr(SetExpr&& other) noexcept : node(std::move(other.node)) {}
SetExpr::SetExpr(const SetExpr& other) : node(copy_set_node(other)) {}

SetExpr& SetExpr::operator=(const SetExpr& other) {
  if (this != &other) {
    Node copy = copy_set_node(other);
    node = std::move(copy);
  }
  return *this;
}

SetExpr& SetExpr::operator=(SetExpr&& other) noexcept {
  if (this != &other) {
    // Taken out first because other may sit below this node and would be destroyed with the old
    // contents.
    Node taken(std::move(other.node));
    node = std::move(taken);
  }
  return *this;
}

SetExpr::~SetExpr() {
  SetOperation* s = std::get_if<SetOperation>(&node);
  if (!s || !s->left || !s->left->is<SetOperation>()) return;
  std::unique_ptr<SetExpr> cur = s->left.release_unique();
  while (cur) {
    std::unique_ptr<SetExpr> next;
    if (SetOperation* cs = cur->as<SetOperation>()) next = cs->left.release_unique();
    cur.reset();
    cur = std::move(next);
  }
}

bool SetExpr::operator==(const SetExpr& other) const {
  const SetExpr* a = this;
  const SetExpr* b = &other;
  for (;;) {
    const SetOperation* sa = a->as<SetOperation>();
    const SetOperation* sb = b->as<SetOperation>();
    if (!sa || !sb) break;
    if (sa->op != sb->op || sa->set_quantifier != sb->set_quantifier || !(sa->right == sb->right)) {
      return false;
    }
    // Two empty left sides are equal, a single one is not; past this point both can be
    // dereferenced.
    if (!sa->left || !sb->left) return !sa->left && !sb->left;
    a = sa->left.get();
    b = sb->left.get();
  }
  return a->node == b->node;
}

// ---------------------------------------------------------------- builders

Ident ident(std::string name) { return Ident{std::move(name), 0, Span{}}; }
Ident quoted_ident(std::string name) { return Ident{std::move(name), '"', Span{}}; }
// Makes one unquoted part: a dotted string stays a single Ident and is not split into a
// CompoundIdentifier.
Expr identifier(std::string name) { return Expr(ident(std::move(name))); }

Expr boolean(bool value) {
  Value v;
  v.kind = ValueKind::Boolean;
  v.boolean = value;
  return Expr(std::move(v));
}

Expr number(std::string text) {
  Value v;
  v.kind = ValueKind::Number;
  v.text = std::move(text);
  return Expr(std::move(v));
}

Expr string_literal(std::string text) {
  Value v;
  v.kind = ValueKind::SingleQuotedString;
  v.text = std::move(text);
  return Expr(std::move(v));
}

Expr null_literal() { return Expr(Value{}); }

// Adds no Nested node, so grouping lives in the tree shape alone. Passing each result back as left
// builds the spine the loops above handle; passing it as right makes them recurse.
Expr binary(Expr left, BinaryOperator op, Expr right) {
  return Expr(BinaryOp{box(std::move(left)), op, box(std::move(right))});
}

Expr and_(Expr left, Expr right) { return binary(std::move(left), BinaryOperator::And, std::move(right)); }

Expr nested(Expr inner) { return Expr(Nested{box(std::move(inner))}); }

SelectItem aliased_item(Expr expr, Ident alias) {
  SelectItem item;
  item.kind = SelectItemKind::ExprWithAlias;
  item.expr = std::move(expr);
  item.alias = std::move(alias);
  return item;
}

SelectItem unnamed_item(Expr expr) {
  SelectItem item;
  item.kind = SelectItemKind::UnnamedExpr;
  item.expr = std::move(expr);
  return item;
}

// An empty vector gives a value equal to the default GroupByExpr a Select starts with.
GroupByExpr group_by_list(std::vector<Expr> exprs) {
  GroupByExpr g;
  g.exprs = std::move(exprs);
  return g;
}

}  // namespace quorlix::sql
