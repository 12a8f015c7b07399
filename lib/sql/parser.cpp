/*
 * Turns SQL text into syntax trees by recursive descent, with precedence climbing for expressions
 * and set operations. The three entry points at the end tokenize the text, give the tokens to a
 * Parser that lives for that one call, and put a prefix on any error. The Parser methods share one
 * cursor: each reads from it and leaves it after what it read, while failures travel up through
 * the Result macros. Statements, queries, table factors and expressions call one another, so a
 * shared depth counter bounds their nesting. Parenthesised text that may or may not be a query is
 * tried as a query first, the one case where the cursor moves back.
 */
#include "sql/parser.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <unordered_set>

#include "sql/internal.h"

namespace quorlix::sql {
namespace {

using K = Keyword;
using T = TokenKind;

// Binding strengths; see parser.h.
constexpr int kOrPrec = 5;
// XOR sits between OR and AND, so a OR b XOR c AND d reads as a OR (b XOR (c AND d)). Only the
// order of these numbers and their ties matter to the climbing loop; the gaps leave room for more
// levels.
constexpr int kXorPrec = 6;
constexpr int kAndPrec = 10;
// The operand of a prefix NOT is parsed at this strength. It is above AND and below IS and the
// comparisons, so NOT a = b AND c reads as (NOT (a = b)) AND c, and NOT a IS NULL as NOT (a IS
// NULL).
constexpr int kNotPrec = 15;
// Weaker than the comparisons, so a = b IS NULL tests the result of the comparison: (a = b) IS
// NULL.
constexpr int kIsPrec = 17;
constexpr int kComparePrec = 20;  // = <> < LIKE IN BETWEEN
// The bit operators each have a level of their own, all tighter than the comparisons: a | b & c =
// d reads as (a | (b & c)) = d.
constexpr int kPipePrec = 21;
constexpr int kCaretPrec = 22;
constexpr int kAmpersandPrec = 23;
// Shifts are weaker than addition, so a << 1 + b shifts by (1 + b).
constexpr int kShiftPrec = 24;
constexpr int kPlusMinusPrec = 30;
// String concatenation shares this level with * / and %, so a || b + c groups as (a || b) + c.
constexpr int kMulDivPrec = 40;
// Tighter than all arithmetic: a + b AT TIME ZONE z converts b alone and then adds.
constexpr int kAtTimeZonePrec = 41;
constexpr int kCollatePrec = 42;
// Tighter than the binary operators but weaker than the postfix forms, so -a * b is (-a) * b while
// -x::int is -(x::int).
constexpr int kUnaryPrec = 45;
constexpr int kPostfixPrec = 50;  // :: and [ ]

// A linear scan over a short list. Callers pass the keyword of a token, so a word that spells no
// keyword arrives as NoKeyword and matches none of the lists below.
bool in_list(Keyword k, std::initializer_list<Keyword> list) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

// Words that end a select item instead of naming it.
bool reserved_for_column_alias(Keyword k) {
  // This applies only to an alias written without AS; callers let a quoted word or a word after AS
  // through. ON and RETURNING are listed because both may follow the source query of an INSERT: in
  // INSERT INTO t SELECT a ON CONFLICT DO NOTHING, ON must not become the name of a.
  return in_list(k, {K::FROM, K::WHERE, K::GROUP, K::HAVING, K::ORDER, K::LIMIT, K::OFFSET,
                     K::FETCH, K::UNION, K::EXCEPT, K::INTERSECT, K::MINUS, K::INTO, K::WINDOW,
                     K::QUALIFY, K::FOR, K::SETTINGS, K::FORMAT, K::ON, K::RETURNING, K::PREWHERE,
                     K::CLUSTER, K::DISTRIBUTE, K::SORT});
}

// Words that end a table factor instead of naming it.
bool reserved_for_table_alias(Keyword k) {
  // A table alias must also leave alone the words that begin a join, a join constraint or a table
  // suffix. Without SET here, UPDATE t SET a = 1 would take SET as the alias of t; without WITH,
  // the hints and WITH ORDINALITY after a table would be lost the same way.
  return reserved_for_column_alias(k) ||
         in_list(k, {K::JOIN, K::INNER, K::LEFT, K::RIGHT, K::FULL, K::CROSS, K::OUTER, K::SEMI,
                     K::ANTI, K::NATURAL, K::ON, K::USING, K::LATERAL, K::ASOF, K::APPLY,
                     K::STRAIGHT_JOIN, K::SET, K::TABLESAMPLE, K::WITH, K::PARTITION,
                     K::MATCH_CONDITION});
}

// Keywords that never start an expression as a plain name.
bool reserved_for_expression(Keyword k) {
  // Checked only for the first, unquoted word of a name, so t.order is still accepted. LEFT and
  // RIGHT are left out on purpose of syntax: left(s, 2) has to parse as a function call.
  return in_list(k, {K::SELECT, K::FROM, K::WHERE, K::GROUP, K::HAVING, K::ORDER, K::LIMIT,
                     K::OFFSET, K::UNION, K::EXCEPT, K::INTERSECT, K::JOIN, K::ON, K::USING,
                     K::AND, K::OR, K::AS, K::WHEN, K::THEN, K::ELSE, K::END, K::IS, K::IN,
                     K::BETWEEN, K::LIKE, K::ILIKE, K::INTO, K::FETCH, K::QUALIFY, K::WINDOW});
}

// Types that may stand directly before a string to form a typed literal, as in DATE '...'. Without
// a string after it, such a word stays an ordinary name, so a column called date or a call date(x)
// still works.
bool is_type_keyword(Keyword k) {
  return in_list(k, {K::DATE, K::TIME, K::TIMESTAMP, K::DATETIME, K::TEXT, K::INT, K::INTEGER,
                     K::BIGINT, K::REAL, K::FLOAT, K::DOUBLE, K::DECIMAL, K::NUMERIC, K::BOOLEAN,
                     K::BOOL, K::JSON, K::UUID, K::VARCHAR, K::CHAR, K::BLOB, K::SMALLINT,
                     K::TINYINT});
}

// Used to compare and store words that have no Keyword, such as FN, STEP, ACTION or BINDING. The
// cast to unsigned char is needed because toupper is undefined for negative values, which a plain
// char may hold for bytes above 127.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// One instance parses one token sequence once. Tokens are consumed destructively (their text is
// moved into the tree), so a second run over the same instance would find emptied tokens. Methods
// that test start with at_ and do not move the cursor; consume methods move it only on a match.
class Parser {
 public:
  // Takes over the tokens and appends an Eof token, so the vector is not empty and its last entry
  // marks the end. The dialect is held by reference and must outlive the parser.
  Parser(std::vector<Token> tokens, const Dialect& dialect, Location end)
      : toks_(std::move(tokens)), dialect_(dialect) {
    // The end token carries the position just past the text, because some messages print the
    // location of whatever token comes next, even when that is the end.
    Token eof;
    eof.kind = T::Eof;
    eof.location = end;
    toks_.push_back(std::move(eof));
  }

  // Reads the whole input. Runs of semicolons count as nothing, so an empty text or ";;" gives an
  // empty list. After a statement only a semicolon or the end may follow; this check is what
  // reports leftover words that no clause consumed.
  Result<std::vector<Statement>> statements() {
    std::vector<Statement> out;
    for (;;) {
      while (consume(T::SemiColon)) {
      }
      if (at(T::Eof)) break;
      QX_ASSIGN_OR_RETURN(Statement s, statement());
      out.push_back(std::move(s));
      if (!at(T::SemiColon) && !at(T::Eof)) return expected("end of statement");
    }
    return out;
  }

  // The check for Eof matters because expr() simply stops at the first token that cannot continue
  // the expression: for "a b" it returns a and leaves b, which has to be an error here.
  Result<Expr> expression_only() {
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    if (!at(T::Eof)) return expected("end of expression");
    return e;
  }

  Result<DataType> data_type_only() {
    QX_ASSIGN_OR_RETURN(DataType t, data_type());
    if (!at(T::Eof)) return expected("end of data type");
    return t;
  }

 private:
  // ------------------------------------------------------------ token access
  const Token& peek(size_t ahead = 0) const {
    // Clamped to the Eof token, so any lookahead distance is allowed and the tests for several
    // tokens ahead need no bounds checks of their own.
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  bool at(TokenKind k) const { return peek().kind == k; }
  bool at_kw(Keyword k, size_t ahead = 0) const { return peek(ahead).is_word(k); }
  // Returns the token that was current and steps past it. On the last token, Eof, the cursor stays
  // put, so pos_ remains a valid index. The reference stays usable after the step because the
  // token vector no longer changes size once the constructor is done.
  Token& advance() {
    Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool consume(TokenKind k) {
    if (!at(k)) return false;
    advance();
    return true;
  }
  bool consume_kw(Keyword k) {
    if (!at_kw(k)) return false;
    advance();
    return true;
  }
  // All or nothing: the whole sequence is matched by lookahead before any token is consumed.
  // Clauses that share a first word depend on this. When NOT DEFERRABLE is tried against NOT NULL,
  // the cursor still stands on NOT for the next attempt.
  bool consume_kws(std::initializer_list<Keyword> ks) {
    size_t i = 0;
    for (Keyword k : ks) {
      if (!at_kw(k, i)) return false;
      ++i;
    }
    for (size_t j = 0; j < i; ++j) advance();
    return true;
  }
  // Builds the error from the current token, so it must be called before that token is consumed if
  // the token is the one to blame. It returns a bare unexpected value, which lets functions with
  // different result types return it directly.
  std::unexpected<std::string> expected(std::string_view what) const {
    const Token& t = peek();
    return Err("Expected: " + std::string(what) + ", found: " + shown_token(t) +
               (t.kind == T::Eof ? "" : location_suffix(t.location)));
  }

  // A token as quoted in a message; a long literal is cut (at a character
  // boundary) so that a message stays short whatever the input.
  static std::string shown_token(const Token& t) {
    // The limit counts bytes, not characters. With the three dots a shown token is at most 67
    // bytes long.
    constexpr size_t kMaxShownBytes = 64;
    std::string text = token_text(t);
    if (text.size() <= kMaxShownBytes) return text;
    // The size is above 64 here, so text[64] exists. The loop moves the cut back while it points
    // at a UTF-8 continuation byte: if a three-byte character starts at byte 63, the cut goes from
    // 64 to 63 and the whole character is dropped instead of being split.
    size_t cut = kMaxShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
  }
  Status expect(TokenKind k, std::string_view what) {
    if (!consume(k)) return expected(what);
    return Ok();
  }
  Status expect_kw(Keyword k) {
    if (!consume_kw(k)) return expected(keyword_text(k));
    return Ok();
  }

  // A token's text for the tree: moved out normally, copied while a
  // speculative parse may still rewind over the token.
  std::string take_text(Token& t) { return speculating_ > 0 ? t.text : std::move(t.text); }

  // ------------------------------------------------------------ depth
  struct DepthGuard {
    // Gives back every level it took when the scope ends, on success as well as on an early error
    // return. It counts because one expression may take several levels through the same guard; see
    // infix().
    int* depth;
    int held;
    ~DepthGuard() { *depth -= held; }
  };
  // Enters one level; fails past the limit.
  Status enter(DepthGuard& guard) {
    // try_parenthesized_query() recognises this failure by comparing the message text, so the two
    // strings must stay equal. The check comes before both increments, so a refused level is not
    // given back later by the guard.
    if (depth_ >= kMaxParserDepth) return Err("recursion limit exceeded");
    ++depth_;
    ++guard.held;
    return Ok();
  }

  // ------------------------------------------------------------ names
  Result<Ident> ident() {
    // Accepts any word, keywords included, because keywords are not reserved in general. Callers
    // that need to exclude some words must test for them first.
    const Token& t = peek();
    if (t.kind != T::Word) return expected("identifier");
    Token& w = advance();
    return Ident{take_text(w), w.quote_style, Span{w.location, w.location}};
  }
  // Like ident() but without the check, so the caller must already know that a word is next. It is
  // used where a lookahead has just proved that.
  Ident take_word() {
    Token& w = advance();
    return Ident{take_text(w), w.quote_style, Span{w.location, w.location}};
  }
  // Reads a, a.b, a.b.c and so on. A period is taken only when a word follows it, so a period
  // before * is left for the caller.
  Result<ObjectName> object_name() {
    ObjectName name;
    QX_ASSIGN_OR_RETURN(Ident first, ident());
    name.parts.push_back(std::move(first));
    while (at(T::Period) && peek(1).kind == T::Word) {
      advance();
      name.parts.push_back(take_word());
    }
    return name;
  }
  // After the word `kw`, an expression into `into` (a Box or an optional);
  // nothing when the next word is not `kw`.
  template <class Slot>
  Status expr_after(Keyword kw, Slot& into) {
    // A missing keyword is success with the slot unchanged, which is how the optional clauses are
    // written in one line. Once the keyword is there, an expression is required.
    if (!consume_kw(kw)) return Ok();
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    into = Slot(std::move(e));
    return Ok();
  }
  // One or more items separated by commas, each read by `item`.
  template <class Item>
  Result<std::vector<Item>> comma_separated(Result<Item> (Parser::*item)()) {
    // At least one item is required, and after each comma another one, so a trailing comma is an
    // error unless the caller handles it itself. The element parser is passed as a member pointer
    // and runs on this same parser and cursor.
    std::vector<Item> out;
    do {
      QX_ASSIGN_OR_RETURN(Item v, (this->*item)());
      out.push_back(std::move(v));
    } while (consume(T::Comma));
    return out;
  }
  // "(" then zero or more items separated by commas, then ")".
  template <class Item>
  Result<std::vector<Item>> parenthesized_list(Result<Item> (Parser::*item)()) {
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    std::vector<Item> out;
    // The test for ")" comes first because comma_separated() insists on one item; without it "()"
    // would fail.
    if (!at(T::RParen)) {
      QX_ASSIGN_OR_RETURN(out, comma_separated(item));
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return out;
  }
  Result<std::vector<Ident>> parenthesized_idents() { return parenthesized_list(&Parser::ident); }
  // Reads an unsigned decimal integer for lengths, precisions and scales. The token is examined in
  // place and consumed only after it has passed, so error messages still show it. Fractions and
  // exponents fail on their first character that is not a digit.
  Result<uint64_t> literal_uint() {
    const Token& t = peek();
    if (t.kind != T::Number) return expected("literal integer");
    uint64_t v = 0;
    for (char c : t.text) {
      if (c < '0' || c > '9') return expected("literal integer");
      unsigned d = static_cast<unsigned>(c - '0');
      // Tests for overflow before it can happen. The maximum is 18446744073709551615: with v =
      // 1844674407370955161 a last digit 5 gives the bound 1844674407370955161 and passes, while a
      // 6 gives the bound 1844674407370955160 and is refused.
      if (v > (UINT64_MAX - d) / 10) return Err("number out of range: " + t.text);
      v = v * 10 + d;
    }
    // A number marked as long is rejected too, although its text holds digits only.
    if (t.is_long) return expected("literal integer");
    advance();
    return v;
  }
  Result<std::string> literal_string() {
    if (!at(T::SingleQuotedString)) return expected("literal string");
    return take_text(advance());
  }

  // ------------------------------------------------------------ expressions
  Result<Expr> expr() { return subexpr(0); }

  Result<std::vector<Expr>> expr_list() { return comma_separated(&Parser::expr); }

  // Parses an expression made only of operators stronger than the given precedence, and leaves the
  // first weaker one for the caller. Every nested operand passes through here, so taking one depth
  // level bounds the recursion of expressions.
  Result<Expr> subexpr(int precedence) {
    DepthGuard guard{&depth_, 0};
    QX_RETURN_IF_ERROR(enter(guard));
    QX_ASSIGN_OR_RETURN(Expr e, prefix());
    return infix_loop(std::move(e), precedence, guard);
  }

  // Continues an expression whose first operand is already parsed.
  Result<Expr> continue_expr(Expr left) {
    // Used when a caller had to read the start of an expression with a higher limit and then finds
    // that the rest belongs to it too. It opens its own level because the one of the first operand
    // has been released.
    DepthGuard guard{&depth_, 0};
    QX_RETURN_IF_ERROR(enter(guard));
    return infix_loop(std::move(left), 0, guard);
  }

  // The growing left operand is moved into each new node, so the tree leans left and the loop
  // needs no recursion for a chain of operators. The guard is the one of the whole expression,
  // shared with infix().
  Result<Expr> infix_loop(Expr e, int precedence, DepthGuard& guard) {
    for (;;) {
      int next = next_precedence();
      // Equal strength ends the loop, which makes operators of one level group to the left. In a -
      // b - c the right side of the first minus is parsed with limit 30, sees the second minus (30
      // <= 30) and stops at b, giving (a - b) - c.
      if (next <= precedence) break;
      QX_ASSIGN_OR_RETURN(e, infix(std::move(e), next, guard));
    }
    return e;
  }

  // Strength of the operator at the cursor, or 0 when the token cannot continue an expression.
  // Since every limit is at least 0, a 0 ends the loop at each level. A token given a strength
  // here must be handled by binary_operator() or by one of the postfix branches of infix().
  int next_precedence() const {
    const Token& t = peek();
    switch (t.kind) {
      case T::Word:
        switch (t.keyword) {
          case K::OR: return kOrPrec;
          case K::XOR: return kXorPrec;
          case K::AND: return kAndPrec;
          case K::IS: return kIsPrec;
          case K::IN:
          case K::LIKE:
          case K::ILIKE:
          case K::BETWEEN:
          case K::SIMILAR:
            return kComparePrec;
          // NOT continues an expression only in front of IN, LIKE, ILIKE, BETWEEN or SIMILAR. This
          // lets a column definition such as DEFAULT 1 NOT NULL work: the expression ends after 1
          // and NOT NULL is left for the next column option.
          case K::NOT: {
            const Token& n = peek(1);
            if (n.is_word(K::IN) || n.is_word(K::LIKE) || n.is_word(K::ILIKE) ||
                n.is_word(K::BETWEEN) || n.is_word(K::SIMILAR)) {
              return kComparePrec;
            }
            return 0;
          }
          // All three words are required, because AT alone may follow an expression with another
          // meaning, for instance as an alias.
          case K::AT:
            return at_kw(K::TIME, 1) && at_kw(K::ZONE, 2) ? kAtTimeZonePrec : 0;
          case K::COLLATE: return kCollatePrec;
          default: return 0;
        }
      case T::Eq:
      case T::Neq:
      case T::BangEq:
      case T::Lt:
      case T::LtEq:
      case T::Gt:
      case T::GtEq:
      case T::Spaceship:
        return kComparePrec;
      case T::Pipe: return kPipePrec;
      case T::Caret: return kCaretPrec;
      case T::Ampersand: return kAmpersandPrec;
      case T::ShiftLeft:
      case T::ShiftRight:
        return kShiftPrec;
      case T::Plus:
      case T::Minus:
        return kPlusMinusPrec;
      case T::Mul:
      case T::Div:
      case T::Mod:
      case T::StringConcat:
        return kMulDivPrec;
      case T::DoubleColon:
      case T::LBracket:
        return kPostfixPrec;
      default:
        return 0;
    }
  }

  // Maps a token to its plain two-operand operator; both spellings of "not equal" give the same
  // one. Tokens without a result here, such as IS, IN, [ or ::, have their own shapes and are
  // handled further down in infix().
  static std::optional<BinaryOperator> binary_operator(const Token& t) {
    switch (t.kind) {
      case T::Plus: return BinaryOperator::Plus;
      case T::Minus: return BinaryOperator::Minus;
      case T::Mul: return BinaryOperator::Multiply;
      case T::Div: return BinaryOperator::Divide;
      case T::Mod: return BinaryOperator::Modulo;
      case T::Eq: return BinaryOperator::Eq;
      case T::Neq:
      case T::BangEq:
        return BinaryOperator::NotEq;
      case T::Lt: return BinaryOperator::Lt;
      case T::LtEq: return BinaryOperator::LtEq;
      case T::Gt: return BinaryOperator::Gt;
      case T::GtEq: return BinaryOperator::GtEq;
      case T::StringConcat: return BinaryOperator::StringConcat;
      case T::Spaceship: return BinaryOperator::Spaceship;
      case T::Ampersand: return BinaryOperator::BitwiseAnd;
      case T::Pipe: return BinaryOperator::BitwiseOr;
      case T::Caret: return BinaryOperator::BitwiseXor;
      case T::ShiftLeft: return BinaryOperator::ShiftLeft;
      case T::ShiftRight: return BinaryOperator::ShiftRight;
      case T::Word:
        if (t.keyword == K::AND) return BinaryOperator::And;
        if (t.keyword == K::OR) return BinaryOperator::Or;
        if (t.keyword == K::XOR) return BinaryOperator::Xor;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // Builds one node from the left operand and the operator at the cursor, whose strength
  // next_precedence() has already found to be above the limit. The reference t stays valid while
  // tokens are consumed, since the vector is not resized.
  Result<Expr> infix(Expr left, int precedence, DepthGuard& guard) {
    const Token& t = peek();
    if (auto op = binary_operator(t)) {
      advance();
      // x = ANY (...) / x = ALL (...)
      if ((at_kw(K::ANY) || at_kw(K::ALL)) && peek(1).kind == T::LParen) {
        // Applies after any binary operator, not only "=". The parenthesis is required because
        // without it ANY or ALL would be an ordinary name on the right side.
        bool is_all = at_kw(K::ALL);
        advance();
        QX_RETURN_IF_ERROR(enter(guard));
        QX_ASSIGN_OR_RETURN(Expr right, parenthesized_expr_or_subquery());
        return Expr(AnyAllOp{box(std::move(left)), *op, box(std::move(right)), is_all});
      }
      // The operator's own strength is the limit for its right side, which gives left grouping.
      // The level taken by that call is released when it returns, so a flat chain such as a + b +
      // c does not add up levels, unlike the postfix forms below.
      QX_ASSIGN_OR_RETURN(Expr right, subexpr(precedence));
      return Expr(BinaryOp{box(std::move(left)), *op, box(std::move(right))});
    }
    // Every other postfix form holds one level until the expression ends.
    QX_RETURN_IF_ERROR(enter(guard));
    // The target is parsed by data_type(), which also takes brackets, so x::int[] casts to an
    // array type rather than subscripting the result of the cast.
    if (t.kind == T::DoubleColon) {
      advance();
      QX_ASSIGN_OR_RETURN(DataType type, data_type());
      return Expr(Cast{CastKind::DoubleColon, box(std::move(left)), std::move(type), std::nullopt});
    }
    if (t.kind == T::LBracket) {
      advance();
      // The index is a full expression parsed from limit 0, since the closing bracket ends it
      // whatever operators it contains.
      QX_ASSIGN_OR_RETURN(Expr index, expr());
      QX_RETURN_IF_ERROR(expect(T::RBracket, "]"));
      return Expr(Subscript{box(std::move(left)), box(std::move(index))});
    }
    if (consume_kw(K::IS)) {
      // NOT is read once for all the IS forms. IS NOT NULL becomes a node type of its own, while
      // the truth tests and DISTINCT FROM record the negation as a flag.
      bool negated = consume_kw(K::NOT);
      if (consume_kw(K::NULL_)) {
        if (negated) return Expr(IsNotNull{box(std::move(left))});
        return Expr(IsNull{box(std::move(left))});
      }
      if (consume_kw(K::TRUE)) return Expr(IsTruth{box(std::move(left)), TruthValue::True, negated});
      if (consume_kw(K::FALSE)) return Expr(IsTruth{box(std::move(left)), TruthValue::False, negated});
      if (consume_kw(K::UNKNOWN)) {
        return Expr(IsTruth{box(std::move(left)), TruthValue::Unknown, negated});
      }
      if (consume_kws({K::DISTINCT, K::FROM})) {
        // The right side may contain comparisons, because they are stronger than IS: a IS DISTINCT
        // FROM b = c compares a with (b = c).
        QX_ASSIGN_OR_RETURN(Expr right, subexpr(kIsPrec));
        return Expr(IsDistinctFrom{box(std::move(left)), box(std::move(right)), negated});
      }
      return expected("[NOT] NULL or TRUE|FALSE|UNKNOWN or [NOT] DISTINCT FROM after IS");
    }
    if (at_kw(K::AT)) {
      // Skipping three tokens unchecked is correct only because next_precedence() reports a
      // strength for AT solely when TIME and ZONE follow it.
      advance();
      advance();
      advance();  // AT TIME ZONE
      QX_ASSIGN_OR_RETURN(Expr zone, subexpr(kAtTimeZonePrec));
      return Expr(AtTimeZone{box(std::move(left)), box(std::move(zone))});
    }
    if (consume_kw(K::COLLATE)) {
      // A collation is an object name, not an expression, so it may be qualified but cannot be
      // computed.
      QX_ASSIGN_OR_RETURN(ObjectName name, object_name());
      return Expr(Collate{box(std::move(left)), std::move(name)});
    }
    // From here on only the forms that allow a NOT in front remain: IN, BETWEEN and the pattern
    // matches.
    bool negated = consume_kw(K::NOT);
    if (consume_kw(K::IN)) return in_tail(std::move(left), negated);
    if (consume_kw(K::BETWEEN)) {
      // Both bounds are parsed at comparison strength so that AND (10) ends them. In x BETWEEN 1
      // AND 5 AND y the low bound stops at the first AND, the high bound at the second, and the
      // outer loop then builds (x BETWEEN 1 AND 5) AND y.
      QX_ASSIGN_OR_RETURN(Expr low, subexpr(kComparePrec));
      QX_RETURN_IF_ERROR(expect_kw(K::AND));
      QX_ASSIGN_OR_RETURN(Expr high, subexpr(kComparePrec));
      return Expr(Between{box(std::move(left)), negated, box(std::move(low)), box(std::move(high))});
    }
    LikeKind kind;
    if (consume_kw(K::LIKE)) {
      kind = LikeKind::Like;
    } else if (consume_kw(K::ILIKE)) {
      kind = LikeKind::ILike;
    } else if (consume_kws({K::SIMILAR, K::TO})) {
      kind = LikeKind::SimilarTo;
    } else {
      // Reached for SIMILAR without TO, since next_precedence() looks at the first word only.
      return expected("IN, BETWEEN, LIKE or SIMILAR TO");
    }
    Like like;
    like.kind = kind;
    like.negated = negated;
    like.expr = box(std::move(left));
    // LIKE ANY (...) sets a flag and leaves the parenthesis in place, so the pattern below is read
    // as an ordinary parenthesised expression: several patterns arrive as a Tuple, a single one as
    // a Nested node.
    if (kind != LikeKind::SimilarTo && at_kw(K::ANY) && peek(1).kind == T::LParen) {
      advance();
      like.any = true;
    }
    QX_ASSIGN_OR_RETURN(Expr pattern, subexpr(kComparePrec));
    like.pattern = box(std::move(pattern));
    // The escape is a single literal, not an expression, so nothing after it can be drawn into the
    // pattern match.
    if (consume_kw(K::ESCAPE)) {
      QX_ASSIGN_OR_RETURN(Value v, value());
      like.escape = std::move(v);
    }
    return Expr(std::move(like));
  }

  // Only the words that can open a query without doubt. TABLE and the data-changing statements are
  // also query bodies for set_primary(), but inside parentheses they are not recognised through
  // this test.
  bool at_query_start(size_t ahead = 0) const {
    return at_kw(K::SELECT, ahead) || at_kw(K::WITH, ahead) || at_kw(K::VALUES, ahead);
  }

  // After the "(" at `ahead`: more parentheses, then a query word. Such text
  // is either a query whose body is parenthesised ("((SELECT 1) ORDER BY 1)")
  // or something that merely starts with a subquery ("((SELECT 1) + 1)");
  // only trying tells them apart.
  bool at_parenthesized_query_start(size_t ahead) const {
    // For "((SELECT 1) + 1)" with ahead 0 the second token is "(", the scan stops at SELECT and
    // the answer is true. For "(SELECT 1)" the second token is no parenthesis and the answer is
    // false: that case is certain, so callers parse it directly without an attempt.
    size_t k = ahead + 1;
    if (peek(k).kind != T::LParen) return false;
    while (peek(k).kind == T::LParen) ++k;
    return at_query_start(k);
  }

  // At "(": parses "(" query ")" and returns it, or restores the position and
  // returns nothing when the text is not a parenthesised query. A depth
  // failure is final.
  Result<std::optional<Query>> try_parenthesized_query() {
    size_t save = pos_;
    // Whether "(" query ")" parses from a position does not depend on what
    // surrounds it, so a failed attempt is never repeated: without this,
    // nested attempts that each fail would re-parse their inside again at
    // every level (time exponential in the nesting).
    if (failed_attempts_.count(save)) return std::optional<Query>();
    // While this is above zero, take_text() copies instead of moving, so the tokens are intact if
    // the cursor goes back. There is no early return before the matching decrement, so the count
    // stays balanced when the query fails.
    ++speculating_;
    advance();
    auto q = query();
    // A query that parses but is not followed by ")" counts as failed too. In "((SELECT 1) + 1)"
    // the inner query is read, "+" follows, and the text has to be read again as an expression.
    bool closed = q && consume(T::RParen);
    --speculating_;
    if (closed) return std::optional<Query>(std::move(*q));
    // A too deep nesting must not be treated as "not a query": the second reading would go through
    // the same depth again. Other errors are dropped, and the message the user sees comes from the
    // second reading.
    if (!q && q.error() == "recursion limit exceeded") return Err(std::move(q).error());
    // Besides the cursor, the state for nested ARRAY types has to be reset, because the attempt
    // may have failed in the middle of one. The depth needs no repair, since the guards gave their
    // levels back while the failure returned.
    pos_ = save;
    half_closer_pending_ = false;
    open_angle_types_ = 0;
    failed_attempts_.insert(save);
    return std::optional<Query>();
  }

  // Reads what follows IN: a subquery, a list of expressions, or nothing between the parentheses
  // where the dialect allows it. The word IN and an optional NOT have been consumed.
  Result<Expr> in_tail(Expr left, bool negated) {
    // Only "((" followed by a query word is doubtful. IN ((SELECT 1) UNION SELECT 2) is one
    // subquery, whereas IN ((SELECT 1), 2) is a list whose first element is a subquery; the
    // attempt fails at the comma and the list is read below.
    if (at(T::LParen) && at_parenthesized_query_start(0)) {
      QX_ASSIGN_OR_RETURN(std::optional<Query> q, try_parenthesized_query());
      if (q) return Expr(InSubquery{box(std::move(left)), box(std::move(*q)), negated});
    }
    QX_RETURN_IF_ERROR(expect(T::LParen, "( after IN"));
    if (at_query_start()) {
      QX_ASSIGN_OR_RETURN(Query q, query());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      return Expr(InSubquery{box(std::move(left)), box(std::move(q)), negated});
    }
    InList in;
    in.expr = box(std::move(left));
    in.negated = negated;
    if (at(T::RParen)) {
      // The cursor is still on ")" here, so the message names it as the token found.
      if (!dialect_.supports_empty_in_list) return expected("an expression");
      advance();
      return Expr(std::move(in));
    }
    QX_ASSIGN_OR_RETURN(in.list, expr_list());
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(std::move(in));
  }

  // "(" already next: a subquery or an expression in parentheses.
  Result<Expr> parenthesized_expr_or_subquery() {
    // The same order as in prefix() and in_tail(): first the attempt for the doubtful case, then
    // the certain subquery, then an expression. Unlike prefix(), this returns the inner expression
    // without a Nested node and does not accept a comma list.
    if (at(T::LParen) && at_parenthesized_query_start(0)) {
      QX_ASSIGN_OR_RETURN(std::optional<Query> q, try_parenthesized_query());
      if (q) return Expr(Subquery{box(std::move(*q))});
    }
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    if (at_query_start()) {
      QX_ASSIGN_OR_RETURN(Query q, query());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      return Expr(Subquery{box(std::move(q))});
    }
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return e;
  }

  // Tokens that value() can turn into a literal. Both switches must be extended together, since
  // value() consumes the token on the strength of this answer.
  static bool is_value_token(const Token& t) {
    switch (t.kind) {
      case T::Number:
      case T::SingleQuotedString:
      case T::HexString:
      case T::NationalString:
      case T::EscapedString:
      case T::ByteString:
      case T::RawString:
      case T::UnicodeString:
      case T::DollarQuotedString:
      case T::Placeholder:
        return true;
      case T::Word:
        return t.keyword == K::TRUE || t.keyword == K::FALSE || t.keyword == K::NULL_;
      default:
        return false;
    }
  }

  // Reads exactly one literal token without a sign or an operator. It serves expressions as well
  // as clauses that allow only a literal, such as ESCAPE, SEPARATOR or an unparenthesised TOP.
  Result<Value> value() {
    if (!is_value_token(peek())) return expected("a value");
    Token& t = advance();
    Value v;
    // The text is taken first for all kinds. The keyword is a separate field of the token, so the
    // tests on t.keyword further down still work after the text has been moved out.
    v.text = take_text(t);
    switch (t.kind) {
      case T::Number:
        v.kind = ValueKind::Number;
        v.is_long = t.is_long;
        return v;
      case T::SingleQuotedString: v.kind = ValueKind::SingleQuotedString; return v;
      case T::HexString: v.kind = ValueKind::HexString; return v;
      case T::NationalString: v.kind = ValueKind::NationalString; return v;
      case T::EscapedString: v.kind = ValueKind::EscapedString; return v;
      case T::ByteString: v.kind = ValueKind::ByteString; return v;
      case T::RawString: v.kind = ValueKind::RawString; return v;
      case T::UnicodeString: v.kind = ValueKind::UnicodeString; return v;
      case T::DollarQuotedString: {
        v.kind = ValueKind::DollarQuotedString;
        // The token text holds the tag, a '$' and then the body. For "q$it costs $5" the first '$'
        // is at 1, so the tag is "q" and the body "it costs $5"; later '$' characters belong to
        // the body. With no tag the '$' is at 0 and the tag is empty.
        size_t cut = v.text.find('$');
        v.tag = v.text.substr(0, cut);
        v.text.erase(0, cut + 1);
        return v;
      }
      case T::Placeholder: v.kind = ValueKind::Placeholder; return v;
      case T::Word:
        if (t.keyword == K::TRUE || t.keyword == K::FALSE) {
          v.kind = ValueKind::Boolean;
          v.boolean = t.keyword == K::TRUE;
          // The value lives in the flag, so the spelling (true, TRUE, True) is dropped and equal
          // literals become equal nodes. NULL is treated alike.
          v.text.clear();
          return v;
        }
        if (t.keyword == K::NULL_) {
          v.kind = ValueKind::Null;
          v.text.clear();
          return v;
        }
        break;
      default:
        break;
    }
    return expected("a value");  // unreachable: is_value_token agrees with the cases
  }

  // Reads one operand: a literal, a signed or negated operand, something in parentheses or
  // brackets, or whatever starts with a word. Operators that follow are the business of
  // infix_loop().
  Result<Expr> prefix() {
    const Token& t = peek();
    // Literals; the words TRUE, FALSE and NULL are taken below with the
    // other words.
    if (t.kind != T::Word && is_value_token(t)) {
      QX_ASSIGN_OR_RETURN(Value v, value());
      return Expr(std::move(v));
    }
    switch (t.kind) {
      case T::Plus:
      case T::Minus:
      case T::Tilde:
      case T::Bang: {
        UnaryOperator op = t.kind == T::Plus    ? UnaryOperator::Plus
                           : t.kind == T::Minus ? UnaryOperator::Minus
                           : t.kind == T::Tilde ? UnaryOperator::BitwiseNot
                                                : UnaryOperator::Bang;
        advance();
        // The limit keeps binary operators out of the operand but lets :: and [ ] in. Repeated
        // signs, as in - - x, recurse through subexpr() and so count towards the depth limit.
        QX_ASSIGN_OR_RETURN(Expr operand, subexpr(kUnaryPrec));
        return Expr(UnaryOp{op, box(std::move(operand))});
      }
      case T::LParen: {
        // The attempt must come before the parenthesis is consumed, because it starts at "(" and
        // restores exactly this position when it fails.
        if (at_parenthesized_query_start(0)) {
          QX_ASSIGN_OR_RETURN(std::optional<Query> q, try_parenthesized_query());
          if (q) return Expr(Subquery{box(std::move(*q))});
        }
        advance();
        if (at_query_start()) {
          QX_ASSIGN_OR_RETURN(Query q, query());
          QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
          return Expr(Subquery{box(std::move(q))});
        }
        QX_ASSIGN_OR_RETURN(Expr first, expr());
        // The comma is what makes a tuple: (a, b) becomes a Tuple. A single expression in
        // parentheses is kept as a Nested node, so the grouping the user wrote remains visible in
        // the tree.
        if (consume(T::Comma)) {
          Tuple tuple;
          tuple.exprs.push_back(std::move(first));
          QX_ASSIGN_OR_RETURN(std::vector<Expr> rest, expr_list());
          for (Expr& e : rest) tuple.exprs.push_back(std::move(e));
          QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
          return Expr(std::move(tuple));
        }
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
        return Expr(Nested{box(std::move(first))});
      }
      case T::LBracket: {
        advance();
        return array_tail(false);
      }
      case T::LBrace:
        return odbc_call();
      case T::Word:
        return word_prefix();
      default:
        return expected("an expression");
    }
  }

  // Called after the opening bracket has been consumed. The flag tells ARRAY[1, 2] from a bare [1,
  // 2]; both may be empty.
  Result<Expr> array_tail(bool named) {
    Array a;
    a.named = named;
    if (!consume(T::RBracket)) {
      QX_ASSIGN_OR_RETURN(a.elems, expr_list());
      QX_RETURN_IF_ERROR(expect(T::RBracket, "]"));
    }
    return Expr(std::move(a));
  }

  // {fn name(args)}
  Result<Expr> odbc_call() {
    // FN is not a keyword, so its text is compared, and a quoted "fn" is refused. The name must be
    // followed by an argument list, since function_call() requires "(".
    advance();
    if (!(peek().kind == T::Word && upper_ascii(peek().text) == "FN" && !peek().quote_style)) {
      return expected("fn after {");
    }
    advance();
    QX_ASSIGN_OR_RETURN(ObjectName name, object_name());
    QX_ASSIGN_OR_RETURN(Expr call, function_call(std::move(name)));
    QX_RETURN_IF_ERROR(expect(T::RBrace, "}"));
    // function_call() returns a Function node whenever it succeeds, so the node can be reached
    // directly to set the flag.
    call.as<Function>()->uses_odbc_syntax = true;
    return call;
  }

  // Decides what an expression starting with a word is. Most keywords are special only when the
  // next token fits their form, otherwise the switch falls out and the word is read as a plain
  // name; so a column named position or cube needs no quotes. CASE and NOT have no such fallback.
  Result<Expr> word_prefix() {
    const Token& t = peek();
    // A quoted word loses its keyword, so "cast"(x) is an ordinary function call and "null" a
    // column.
    Keyword k = t.quote_style ? K::NoKeyword : t.keyword;
    bool paren_next = peek(1).kind == T::LParen;
    switch (k) {
      case K::NULL_:
      case K::TRUE:
      case K::FALSE: {
        QX_ASSIGN_OR_RETURN(Value v, value());
        return Expr(std::move(v));
      }
      case K::NOT: {
        advance();
        // NOT EXISTS (...) is folded into a single Exists node with a flag. Other uses of NOT
        // become a unary operator whose operand takes comparisons but stops at AND.
        if (at_kw(K::EXISTS) && peek(1).kind == T::LParen) {
          advance();
          return exists_tail(true);
        }
        QX_ASSIGN_OR_RETURN(Expr operand, subexpr(kNotPrec));
        return Expr(UnaryOp{UnaryOperator::Not, box(std::move(operand))});
      }
      case K::EXISTS:
        if (paren_next) {
          advance();
          return exists_tail(false);
        }
        break;
      case K::CASE:
        advance();
        return case_tail();
      case K::CAST:
      case K::TRY_CAST:
      case K::SAFE_CAST:
        if (paren_next) {
          advance();
          CastKind kind = k == K::CAST ? CastKind::Cast : k == K::TRY_CAST ? CastKind::TryCast
                                                                            : CastKind::SafeCast;
          return cast_tail(kind);
        }
        break;
      case K::EXTRACT:
        if (paren_next) return extract();
        break;
      case K::POSITION:
        // position(...) and ceil(...) may be plain calls. at_plain_call_arguments() sends the
        // certain ones to the general path; the rest is decided inside the special parser after
        // its first argument.
        if (paren_next && !at_plain_call_arguments()) return position();
        break;
      case K::SUBSTRING:
        if (paren_next) return substring();
        break;
      case K::CEIL:
      case K::CEILING:
      case K::FLOOR:
        if (paren_next && !at_plain_call_arguments()) return ceil_floor(k == K::FLOOR);
        break;
      case K::TRIM:
        if (paren_next) return trim();
        break;
      case K::OVERLAY:
        if (paren_next) return overlay();
        break;
      case K::INTERVAL: {
        // INTERVAL '1' DAY, INTERVAL 1 DAY, INTERVAL -1 DAY; otherwise a name.
        TokenKind next = peek(1).kind;
        if (next == T::SingleQuotedString || next == T::Number || next == T::Minus ||
            next == T::Plus) {
          return interval();
        }
        break;
      }
      case K::ARRAY:
        if (peek(1).kind == T::LBracket) {
          advance();
          advance();
          return array_tail(true);
        }
        break;
      case K::GROUPING:
        if (at_kw(K::SETS, 1) && peek(2).kind == T::LParen) {
          advance();
          advance();
          return grouping(GroupingKind::GroupingSets);
        }
        break;
      case K::CUBE:
        if (paren_next) {
          advance();
          return grouping(GroupingKind::Cube);
        }
        break;
      case K::ROLLUP:
        if (paren_next) {
          advance();
          return grouping(GroupingKind::Rollup);
        }
        break;
      default:
        break;
    }
    // The test comes before the check for reserved words and the name below, since a type word
    // with a string after it can only be a typed literal. data_type() reads just the word here,
    // because the string follows at once.
    if (k != K::NoKeyword && is_type_keyword(k) && peek(1).kind == T::SingleQuotedString) {
      QX_ASSIGN_OR_RETURN(DataType type, data_type());
      QX_ASSIGN_OR_RETURN(Value v, value());
      return Expr(TypedString{std::move(type), std::move(v)});
    }
    // Catches a clause word where an operand is missing, as in SELECT a, FROM t, and reports it at
    // the right place instead of reading FROM as a column.
    if (k != K::NoKeyword && reserved_for_expression(k)) return expected("an expression");
    // Name, qualified name or function call.
    std::vector<Ident> parts;
    parts.push_back(take_word());
    // After a period any word is taken, reserved or not. The loop stops before ".*", which select
    // items and function arguments recognise on their own.
    while (at(T::Period) && peek(1).kind == T::Word) {
      advance();
      parts.push_back(take_word());
    }
    // One part becomes a bare identifier, several a compound one, and a parenthesis turns either
    // into a call.
    if (at(T::LParen)) return function_call(ObjectName{std::move(parts)});
    if (parts.size() == 1) return Expr(std::move(parts[0]));
    return Expr(CompoundIdentifier{std::move(parts)});
  }

  Result<Expr> exists_tail(bool negated) {
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    QX_ASSIGN_OR_RETURN(Query q, query());
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(Exists{box(std::move(q)), negated});
  }

  // CASE has been consumed. If WHEN does not follow, the simple form CASE x WHEN 1 THEN ... is
  // meant and the operand comes first. At least one WHEN is required; THEN, WHEN, ELSE and END
  // have no strength as operators, so each of them ends the expression before it.
  Result<Expr> case_tail() {
    Case c;
    if (!at_kw(K::WHEN)) {
      QX_ASSIGN_OR_RETURN(Expr operand, expr());
      c.operand = box(std::move(operand));
    }
    QX_RETURN_IF_ERROR(expect_kw(K::WHEN));
    do {
      QX_ASSIGN_OR_RETURN(Expr cond, expr());
      QX_RETURN_IF_ERROR(expect_kw(K::THEN));
      QX_ASSIGN_OR_RETURN(Expr result, expr());
      c.whens.push_back(CaseWhen{std::move(cond), std::move(result)});
    } while (consume_kw(K::WHEN));
    QX_RETURN_IF_ERROR(expr_after(K::ELSE, c.else_result));
    QX_RETURN_IF_ERROR(expect_kw(K::END));
    return Expr(std::move(c));
  }

  // Shared by CAST, TRY_CAST and SAFE_CAST, which differ only in the kind stored. The :: form does
  // not come through here, as it has neither parentheses nor a FORMAT.
  Result<Expr> cast_tail(CastKind kind) {
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    QX_RETURN_IF_ERROR(expect_kw(K::AS));
    QX_ASSIGN_OR_RETURN(DataType type, data_type());
    std::optional<Value> format;
    if (consume_kw(K::FORMAT)) {
      QX_ASSIGN_OR_RETURN(Value v, value());
      format = std::move(v);
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(Cast{kind, box(std::move(e)), std::move(type), std::move(format)});
  }

  // Called on the word EXTRACT after the caller has seen "(", so two tokens can be skipped. The
  // field may be any word and is stored in upper case; whether it names a real field is not
  // checked here.
  Result<Expr> extract() {
    advance();
    advance();  // EXTRACT (
    if (!at(T::Word)) return expected("date/time field");
    std::string field = upper_ascii(advance().text);
    QX_RETURN_IF_ERROR(expect_kw(K::FROM));
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(Extract{std::move(field), box(std::move(e))});
  }

  // At "name(": true when the arguments cannot start a special form (no
  // argument, "*", a named argument, DISTINCT/ALL), so a plain call follows.
  bool at_plain_call_arguments() const {
    // The cursor is on the function name, so index 1 is "(" and index 2 the first token of the
    // arguments. Only lookahead is used, and the caller can still choose either path.
    const Token& a = peek(2);
    return a.kind == T::RParen || a.kind == T::Mul || at_kw(K::DISTINCT, 2) || at_kw(K::ALL, 2) ||
           (a.kind == T::Word && (peek(3).kind == T::RArrow || peek(3).kind == T::Assign)) ||
           at_qualified_wildcard_at(2);
  }

  // POSITION(needle IN haystack), or a plain call position(a, ...) decided
  // after the first argument without re-reading any token.
  Result<Expr> position() {
    // The name is kept because the text may turn out to be a plain call, which then needs it with
    // its original spelling and quoting.
    Ident name = take_word();
    advance();  // (
    // The needle binds tighter than IN so that IN ends it.
    QX_ASSIGN_OR_RETURN(Expr needle, subexpr(kComparePrec));
    if (consume_kw(K::IN)) {
      QX_ASSIGN_OR_RETURN(Expr haystack, expr());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      return Expr(Position{box(std::move(needle)), box(std::move(haystack))});
    }
    // Without IN, the needle was only the beginning of the first argument. In position(a = b, c)
    // the needle stops at a, since "=" does not exceed the limit; continuing from limit 0
    // completes a = b, and the comma then starts the next argument.
    QX_ASSIGN_OR_RETURN(Expr first, continue_expr(std::move(needle)));
    return call_after_first_argument(std::move(name), std::move(first));
  }

  // `name(first` has been read; the rest is an ordinary argument list.
  Result<Expr> call_after_first_argument(Ident name, Expr first) {
    // Builds the same node as function_arguments() would, with the first argument put in by hand.
    // The cases with DISTINCT, a named argument or * cannot arrive here, because
    // at_plain_call_arguments() filters them out.
    Function f;
    f.name.parts.push_back(std::move(name));
    f.args.kind = FunctionArgumentsKind::List;
    FunctionArg a;
    a.arg.kind = FunctionArgExprKind::Expr;
    a.arg.expr = box(std::move(first));
    f.args.list.args.push_back(std::move(a));
    while (consume(T::Comma)) {
      QX_ASSIGN_OR_RETURN(FunctionArg next, function_arg());
      f.args.list.args.push_back(std::move(next));
    }
    QX_RETURN_IF_ERROR(argument_clauses_and_close(f.args.list));
    return function_call_tail(std::move(f));
  }

  // Accepts SUBSTRING(s, 2, 3) and SUBSTRING(s FROM 2 FOR 3), and records which form was used. In
  // the word form both parts are optional, so SUBSTRING(s FOR 3) leaves the start empty.
  Result<Expr> substring() {
    advance();
    advance();  // SUBSTRING (
    Substring s;
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    s.expr = box(std::move(e));
    if (consume(T::Comma)) {
      s.comma_form = true;
      QX_ASSIGN_OR_RETURN(Expr from, expr());
      s.substring_from = box(std::move(from));
      if (consume(T::Comma)) {
        QX_ASSIGN_OR_RETURN(Expr len, expr());
        s.substring_for = box(std::move(len));
      }
    } else {
      QX_RETURN_IF_ERROR(expr_after(K::FROM, s.substring_from));
      QX_RETURN_IF_ERROR(expr_after(K::FOR, s.substring_for));
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(std::move(s));
  }

  // CEIL(x) and CEIL(x TO DAY) give a CeilFloor node. A comma after the first expression, as in
  // ceil(x, 2), shows that it is an ordinary call, and the name saved at the start goes into that
  // call.
  Result<Expr> ceil_floor(bool is_floor) {
    Ident name = take_word();
    advance();  // (
    CeilFloor c;
    c.is_floor = is_floor;
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    if (at(T::Comma)) return call_after_first_argument(std::move(name), std::move(e));
    c.expr = box(std::move(e));
    if (consume_kw(K::TO)) {
      if (!at(T::Word)) return expected("date/time field");
      c.field = upper_ascii(advance().text);
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(std::move(c));
  }

  // Covers TRIM(x), TRIM(c FROM x), TRIM(BOTH FROM x) and TRIM(BOTH c FROM x), with LEADING and
  // TRAILING like BOTH. What is being removed and what it is removed from can only be told apart
  // after the first expression.
  Result<Expr> trim() {
    advance();
    advance();
    Trim t;
    if (consume_kw(K::BOTH)) {
      t.trim_where = TrimWhere::Both;
    } else if (consume_kw(K::LEADING)) {
      t.trim_where = TrimWhere::Leading;
    } else if (consume_kw(K::TRAILING)) {
      t.trim_where = TrimWhere::Trailing;
    }
    // FROM directly after BOTH, LEADING or TRAILING means that no characters were given, so
    // trim_what stays empty and the only expression is the text to trim.
    if (t.trim_where != TrimWhere::None && consume_kw(K::FROM)) {
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      t.expr = box(std::move(e));
    } else {
      QX_ASSIGN_OR_RETURN(Expr first, expr());
      if (consume_kw(K::FROM)) {
        // When FROM follows, the expression just read was the set of characters, and the text
        // comes next; otherwise it was the text itself.
        t.trim_what = box(std::move(first));
        QX_ASSIGN_OR_RETURN(Expr e, expr());
        t.expr = box(std::move(e));
      } else {
        t.expr = box(std::move(first));
      }
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(std::move(t));
  }

  // OVERLAY(s PLACING r FROM p [FOR n]). PLACING and FROM are mandatory, and there is no form with
  // commas.
  Result<Expr> overlay() {
    advance();
    advance();
    Overlay o;
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    o.expr = box(std::move(e));
    QX_RETURN_IF_ERROR(expect_kw(K::PLACING));
    QX_ASSIGN_OR_RETURN(Expr what, expr());
    o.overlay_what = box(std::move(what));
    QX_RETURN_IF_ERROR(expect_kw(K::FROM));
    QX_ASSIGN_OR_RETURN(Expr from, expr());
    o.overlay_from = box(std::move(from));
    QX_RETURN_IF_ERROR(expr_after(K::FOR, o.overlay_for));
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(std::move(o));
  }

  Result<Expr> interval() {
    advance();  // INTERVAL
    // With this limit only :: and [ ] can extend the amount, so in INTERVAL '1' DAY + x the plus
    // is left for the outer expression. A sign in front is still read, as it is a prefix.
    QX_ASSIGN_OR_RETURN(Expr v, subexpr(kUnaryPrec));
    Interval iv;
    iv.value = box(std::move(v));
    // The units are no keywords, so they are compared by text. They are stored as written apart
    // from the case: DAY and DAYS remain distinct.
    static constexpr std::string_view kUnits[] = {
        "YEAR", "YEARS", "MONTH", "MONTHS", "WEEK", "WEEKS", "DAY", "DAYS", "HOUR", "HOURS",
        "MINUTE", "MINUTES", "SECOND", "SECONDS", "MILLISECOND", "MILLISECONDS",
        "MICROSECOND", "MICROSECONDS", "QUARTER", "QUARTERS"};
    // The unit is optional. A word that is no known unit, or a quoted one, stays unread and may
    // then serve as an alias, as in SELECT INTERVAL '1 day' d.
    if (at(T::Word) && !peek().quote_style) {
      std::string u = upper_ascii(peek().text);
      for (std::string_view unit : kUnits) {
        if (u == unit) {
          advance();
          iv.unit = std::move(u);
          break;
        }
      }
    }
    return Expr(std::move(iv));
  }

  // Used for GROUPING SETS, CUBE and ROLLUP after those words have been consumed. Every entry is
  // stored as a set: ROLLUP(a, (b, c)) gives the sets {a} and {b, c}, and "()" in GROUPING SETS
  // gives an empty set.
  Result<Expr> grouping(GroupingKind kind) {
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    Grouping g;
    g.kind = kind;
    if (!at(T::RParen)) {
      do {
        std::vector<Expr> set;
        if (consume(T::LParen)) {
          if (!at(T::RParen)) {
            QX_ASSIGN_OR_RETURN(set, expr_list());
          }
          QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
        } else {
          QX_ASSIGN_OR_RETURN(Expr e, expr());
          set.push_back(std::move(e));
        }
        g.sets.push_back(std::move(set));
      } while (consume(T::Comma));
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return Expr(std::move(g));
  }

  // ------------------------------------------------------------ functions
  // At "(" after the name.
  Result<FunctionArguments> function_arguments() {
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    FunctionArguments args;
    args.kind = FunctionArgumentsKind::List;
    if (consume(T::RParen)) return args;
    // A call may take a bare query, as in array(SELECT x FROM t), without a second pair of
    // parentheses. VALUES does not count here, so it can still begin an ordinary argument as a
    // name.
    if (at_kw(K::SELECT) || at_kw(K::WITH)) {
      QX_ASSIGN_OR_RETURN(Query q, query());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      args.kind = FunctionArgumentsKind::Subquery;
      args.subquery = box(std::move(q));
      return args;
    }
    FunctionArgumentList& list = args.list;
    if (consume_kw(K::DISTINCT)) {
      list.duplicate_treatment = DuplicateTreatment::Distinct;
    } else if (consume_kw(K::ALL)) {
      list.duplicate_treatment = DuplicateTreatment::All;
    }
    if (!at(T::RParen)) {
      QX_ASSIGN_OR_RETURN(list.args, comma_separated(&Parser::function_arg));
    }
    QX_RETURN_IF_ERROR(argument_clauses_and_close(list));
    return args;
  }

  // Clauses written after the arguments inside the parentheses, then ")".
  Status argument_clauses_and_close(FunctionArgumentList& list) {
    for (;;) {
      // The clauses may come in any order and may repeat; they are kept in the order written, and
      // nothing here checks that a combination makes sense.
      if (consume_kws({K::ORDER, K::BY})) {
        FunctionArgumentClause c;
        c.kind = FunctionArgumentClauseKind::OrderBy;
        QX_ASSIGN_OR_RETURN(c.order_by, order_by_exprs());
        list.clauses.push_back(std::move(c));
      } else if (consume_kw(K::LIMIT)) {
        FunctionArgumentClause c;
        c.kind = FunctionArgumentClauseKind::Limit;
        QX_ASSIGN_OR_RETURN(Expr e, expr());
        c.limit = box(std::move(e));
        list.clauses.push_back(std::move(c));
      } else if (at_kw(K::IGNORE, 0) && at_kw(K::NULLS, 1)) {
        advance();
        advance();
        FunctionArgumentClause c;
        c.kind = FunctionArgumentClauseKind::IgnoreOrRespectNulls;
        c.null_treatment = NullTreatment::IgnoreNulls;
        list.clauses.push_back(std::move(c));
      } else if (at_kw(K::RESPECT, 0) && at_kw(K::NULLS, 1)) {
        advance();
        advance();
        FunctionArgumentClause c;
        c.kind = FunctionArgumentClauseKind::IgnoreOrRespectNulls;
        c.null_treatment = NullTreatment::RespectNulls;
        list.clauses.push_back(std::move(c));
      } else if (consume_kw(K::SEPARATOR)) {
        FunctionArgumentClause c;
        c.kind = FunctionArgumentClauseKind::Separator;
        QX_ASSIGN_OR_RETURN(Value v, value());
        c.separator = std::move(v);
        list.clauses.push_back(std::move(c));
      } else {
        break;
      }
    }
    return expect(T::RParen, ")");
  }

  // True when the tokens ahead spell name(.name)*.*
  bool at_qualified_wildcard() const { return at_qualified_wildcard_at(0); }
  bool at_qualified_wildcard_at(size_t i) const {
    // Looks at words and periods in pairs without moving the cursor. For a.b.* it sees a and a
    // period, steps by two to b and a period, and finds the *. Anything else ends the scan, at the
    // latest the Eof token.
    if (peek(i).kind != T::Word) return false;
    for (;;) {
      if (peek(i).kind != T::Word) return false;
      if (peek(i + 1).kind != T::Period) return false;
      if (peek(i + 2).kind == T::Mul) return true;
      i += 2;
    }
  }

  Result<ObjectName> qualified_wildcard_prefix() {
    // Relies on at_qualified_wildcard() having answered true: only then do words and periods
    // alternate up to the *, which is what makes the unchecked steps correct.
    ObjectName name;
    while (!at(T::Mul)) {
      name.parts.push_back(take_word());
      advance();  // .
    }
    advance();  // *
    return name;
  }

  // Reads one argument: an optional name with its operator, then *, a qualified wildcard or an
  // expression. The wildcards must be tested before expr(), because * cannot start an expression
  // and a.b would be read without its ".*".
  Result<FunctionArg> function_arg() {
    FunctionArg a;
    if (peek().kind == T::Word &&
        (peek(1).kind == T::RArrow || peek(1).kind == T::Assign)) {
      a.named = true;
      a.name = take_word();
      a.op = advance().kind == T::RArrow ? FunctionArgOperator::RightArrow
                                          : FunctionArgOperator::Assignment;
    }
    if (at(T::Mul)) {
      advance();
      a.arg.kind = FunctionArgExprKind::Wildcard;
      return a;
    }
    if (at_qualified_wildcard()) {
      a.arg.kind = FunctionArgExprKind::QualifiedWildcard;
      QX_ASSIGN_OR_RETURN(a.arg.qualifier, qualified_wildcard_prefix());
      return a;
    }
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    a.arg.kind = FunctionArgExprKind::Expr;
    a.arg.expr = box(std::move(e));
    return a;
  }

  Result<Expr> function_call(ObjectName name) {
    Function f;
    f.name = std::move(name);
    QX_ASSIGN_OR_RETURN(f.args, function_arguments());
    return function_call_tail(std::move(f));
  }

  // After the argument list: (args) of a parameterised call, WITHIN GROUP,
  // FILTER, IGNORE/RESPECT NULLS and OVER.
  Result<Expr> function_call_tail(Function f) {
    // A second argument list means that the first one held parameters, as in quantile(0.5)(x). The
    // lists are swapped only at this point, since the first parenthesis alone does not show which
    // it is.
    if (at(T::LParen)) {
      // f(params)(args)
      f.parameters = std::move(f.args);
      QX_ASSIGN_OR_RETURN(f.args, function_arguments());
    } else {
      f.parameters.kind = FunctionArgumentsKind::None;
    }
    if (consume_kws({K::WITHIN, K::GROUP})) {
      QX_RETURN_IF_ERROR(expect(T::LParen, "("));
      QX_RETURN_IF_ERROR(expect_kw(K::ORDER));
      QX_RETURN_IF_ERROR(expect_kw(K::BY));
      QX_ASSIGN_OR_RETURN(f.within_group, order_by_exprs());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    // FILTER, IGNORE and RESPECT are tested together with what must follow them, because alone
    // they may be an alias: sum(x) filter names the column "filter".
    if (at_kw(K::FILTER) && peek(1).kind == T::LParen) {
      advance();
      advance();
      QX_RETURN_IF_ERROR(expect_kw(K::WHERE));
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      f.filter = box(std::move(e));
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    if (at_kw(K::IGNORE) && at_kw(K::NULLS, 1)) {
      advance();
      advance();
      f.null_treatment = NullTreatment::IgnoreNulls;
    } else if (at_kw(K::RESPECT) && at_kw(K::NULLS, 1)) {
      advance();
      advance();
      f.null_treatment = NullTreatment::RespectNulls;
    }
    // OVER takes a window in parentheses or the bare name of one from the WINDOW clause.
    // named_only keeps OVER w distinct from OVER (w).
    if (consume_kw(K::OVER)) {
      WindowSpec window;
      if (at(T::LParen)) {
        QX_ASSIGN_OR_RETURN(window, window_spec());
      } else {
        window.named_only = true;
        QX_ASSIGN_OR_RETURN(Ident name, ident());
        window.window_name = std::move(name);
      }
      f.over = box(std::move(window));
    }
    return Expr(std::move(f));
  }

  Result<WindowSpec> window_spec() {
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    WindowSpec window;
    // A first word that opens none of the clauses is the name of a window this one builds on, as
    // in (w ORDER BY x).
    if (at(T::Word) && !at_kw(K::PARTITION) && !at_kw(K::ORDER) && !at_kw(K::ROWS) &&
        !at_kw(K::RANGE) && !at_kw(K::GROUPS)) {
      window.window_name = take_word();
    }
    if (consume_kws({K::PARTITION, K::BY})) {
      QX_ASSIGN_OR_RETURN(window.partition_by, expr_list());
    }
    if (consume_kws({K::ORDER, K::BY})) {
      QX_ASSIGN_OR_RETURN(window.order_by, order_by_exprs());
    }
    if (at_kw(K::ROWS) || at_kw(K::RANGE) || at_kw(K::GROUPS)) {
      WindowFrame frame;
      Keyword u = advance().keyword;
      frame.units = u == K::ROWS ? WindowFrameUnits::Rows
                    : u == K::RANGE ? WindowFrameUnits::Range
                                    : WindowFrameUnits::Groups;
      // Without BETWEEN only the start is set and the end stays empty, which lets later stages
      // tell ROWS 1 PRECEDING from a frame with both bounds.
      if (consume_kw(K::BETWEEN)) {
        QX_ASSIGN_OR_RETURN(frame.start, frame_bound());
        QX_RETURN_IF_ERROR(expect_kw(K::AND));
        QX_ASSIGN_OR_RETURN(WindowFrameBound end, frame_bound());
        frame.end = std::move(end);
      } else {
        QX_ASSIGN_OR_RETURN(frame.start, frame_bound());
      }
      window.window_frame = std::move(frame);
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return window;
  }

  Result<WindowFrameBound> frame_bound() {
    WindowFrameBound b;
    if (consume_kws({K::CURRENT, K::ROW})) {
      b.kind = WindowFrameBoundKind::CurrentRow;
      return b;
    }
    if (!consume_kw(K::UNBOUNDED)) {
      // The limit keeps the AND between two bounds out of the offset: in BETWEEN 1 PRECEDING AND 2
      // FOLLOWING each bound is read on its own. For UNBOUNDED the offset stays empty.
      QX_ASSIGN_OR_RETURN(Expr e, subexpr(kComparePrec));
      b.offset = box(std::move(e));
    }
    if (consume_kw(K::PRECEDING)) {
      b.kind = WindowFrameBoundKind::Preceding;
    } else if (consume_kw(K::FOLLOWING)) {
      b.kind = WindowFrameBoundKind::Following;
    } else {
      return expected("PRECEDING or FOLLOWING");
    }
    return b;
  }

  // ------------------------------------------------------------ data types
  Result<std::optional<uint64_t>> optional_length() {
    // No parenthesis means no length; "()" is an error, because a number is required once the
    // parenthesis is open.
    if (!at(T::LParen)) return std::optional<uint64_t>();
    advance();
    QX_ASSIGN_OR_RETURN(uint64_t n, literal_uint());
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return std::optional<uint64_t>(n);
  }

  Status read_length(DataType& t) {
    QX_ASSIGN_OR_RETURN(t.precision, optional_length());
    return Ok();
  }

  // Reads nothing, (p) or (p, s). DECIMAL(10, 2) gives precision 10 and scale 2. Whether the scale
  // fits the precision is not examined here.
  Status precision_scale(DataType& t) {
    if (!consume(T::LParen)) return Ok();
    QX_ASSIGN_OR_RETURN(uint64_t p, literal_uint());
    t.precision = p;
    if (consume(T::Comma)) {
      QX_ASSIGN_OR_RETURN(uint64_t s, literal_uint());
      t.scale = s;
    }
    return expect(T::RParen, ")");
  }

  // Character types also allow MAX in place of the number and a unit after it, as in VARCHAR(20
  // OCTETS).
  Status char_length(DataType& t) {
    if (!consume(T::LParen)) return Ok();
    if (consume_kw(K::MAX)) {
      t.length_max = true;
    } else {
      QX_ASSIGN_OR_RETURN(uint64_t n, literal_uint());
      t.precision = n;
      if (consume_kw(K::CHARACTERS)) {
        t.length_unit = CharLengthUnit::Characters;
      } else if (consume_kw(K::OCTETS)) {
        t.length_unit = CharLengthUnit::Octets;
      }
    }
    return expect(T::RParen, ")");
  }

  // Both words are optional. Since it comes after the length, INT(10) UNSIGNED is accepted.
  void sign_suffix(DataType& t) {
    if (consume_kw(K::UNSIGNED)) {
      t.is_unsigned = true;
    } else if (consume_kw(K::SIGNED)) {
      t.is_signed = true;
    }
  }

  // Reads a type name with its arguments and any number of "[]" suffixes. ARRAY< > nests through
  // this method, so it takes a depth level of its own.
  Result<DataType> data_type() {
    DepthGuard guard{&depth_, 0};
    QX_RETURN_IF_ERROR(enter(guard));
    if (!at(T::Word)) return expected("a data type name");
    DataType t;
    // A quoted name is looked up as a custom type even when it spells a built-in one.
    Keyword k = peek().quote_style ? K::NoKeyword : peek().keyword;
    auto simple = [&](DataTypeKind kind) {
      advance();
      t.kind = kind;
    };
    switch (k) {
      case K::INT:
      case K::INTEGER:
      case K::BIGINT:
      case K::SMALLINT:
      case K::TINYINT:
      case K::MEDIUMINT: {
        simple(k == K::INT       ? DataTypeKind::Int
               : k == K::INTEGER ? DataTypeKind::Integer
               : k == K::BIGINT  ? DataTypeKind::BigInt
               : k == K::SMALLINT ? DataTypeKind::SmallInt
               : k == K::TINYINT ? DataTypeKind::TinyInt
                                 : DataTypeKind::MediumInt);
        QX_RETURN_IF_ERROR(read_length(t));
        sign_suffix(t);
        break;
      }
      case K::INT2: simple(DataTypeKind::Int2); sign_suffix(t); break;
      case K::INT4: simple(DataTypeKind::Int4); sign_suffix(t); break;
      case K::INT8: simple(DataTypeKind::Int8); sign_suffix(t); break;
      case K::INT64: simple(DataTypeKind::Int64); break;
      case K::REAL: simple(DataTypeKind::Real); sign_suffix(t); break;
      case K::FLOAT:
        simple(DataTypeKind::Float);
        QX_RETURN_IF_ERROR(read_length(t));
        sign_suffix(t);
        break;
      case K::FLOAT4: simple(DataTypeKind::Float4); break;
      case K::FLOAT8: simple(DataTypeKind::Float8); break;
      case K::FLOAT64: simple(DataTypeKind::Float64); break;
      case K::DOUBLE:
        advance();
        // DOUBLE PRECISION takes no arguments here, while plain DOUBLE may have a precision and a
        // scale.
        if (consume_kw(K::PRECISION)) {
          t.kind = DataTypeKind::DoublePrecision;
        } else {
          t.kind = DataTypeKind::Double;
          QX_RETURN_IF_ERROR(precision_scale(t));
        }
        sign_suffix(t);
        break;
      case K::DECIMAL:
      case K::NUMERIC:
      case K::DEC:
        simple(k == K::DECIMAL ? DataTypeKind::Decimal
               : k == K::NUMERIC ? DataTypeKind::Numeric
                                 : DataTypeKind::Dec);
        QX_RETURN_IF_ERROR(precision_scale(t));
        sign_suffix(t);
        break;
      case K::TEXT: simple(DataTypeKind::Text); break;
      case K::VARCHAR:
        simple(DataTypeKind::Varchar);
        QX_RETURN_IF_ERROR(char_length(t));
        break;
      case K::NVARCHAR:
        simple(DataTypeKind::NVarchar);
        QX_RETURN_IF_ERROR(char_length(t));
        break;
      case K::CHAR:
      case K::CHARACTER: {
        advance();
        bool varying = consume_kw(K::VARYING);
        t.kind = k == K::CHAR ? (varying ? DataTypeKind::CharVarying : DataTypeKind::Char)
                              : (varying ? DataTypeKind::CharacterVarying : DataTypeKind::Character);
        QX_RETURN_IF_ERROR(char_length(t));
        break;
      }
      case K::CLOB: simple(DataTypeKind::Clob); break;
      case K::STRING: simple(DataTypeKind::String); break;
      case K::BOOL: simple(DataTypeKind::Bool); break;
      case K::BOOLEAN: simple(DataTypeKind::Boolean); break;
      case K::DATE: simple(DataTypeKind::Date); break;
      case K::TIME:
        simple(DataTypeKind::Time);
        QX_RETURN_IF_ERROR(read_length(t));
        break;
      case K::TIMESTAMP:
        simple(DataTypeKind::Timestamp);
        QX_RETURN_IF_ERROR(read_length(t));
        break;
      case K::DATETIME:
        simple(DataTypeKind::Datetime);
        QX_RETURN_IF_ERROR(read_length(t));
        break;
      case K::INTERVAL: simple(DataTypeKind::Interval); break;
      case K::BINARY:
        simple(DataTypeKind::Binary);
        QX_RETURN_IF_ERROR(read_length(t));
        break;
      case K::VARBINARY:
        simple(DataTypeKind::Varbinary);
        QX_RETURN_IF_ERROR(read_length(t));
        break;
      case K::BLOB: simple(DataTypeKind::Blob); break;
      case K::BYTEA: simple(DataTypeKind::Bytea); break;
      case K::UUID: simple(DataTypeKind::Uuid); break;
      case K::JSON: simple(DataTypeKind::Json); break;
      case K::ARRAY:
        // ARRAY is a built-in type only with "<" after it, and ENUM below only with "(". Otherwise
        // the case falls through to the custom types, so that both words remain usable as type
        // names.
        if (peek(1).kind == T::Lt) {
          advance();
          advance();
          t.kind = DataTypeKind::Array;
          // Tells the element type that an enclosing ARRAY is still open, which is what permits it
          // to take ">>". The result is held in a plain variable instead of the usual macro, so
          // that the count goes down again before an error returns.
          ++open_angle_types_;
          auto element = data_type();
          --open_angle_types_;
          if (!element) return Err(std::move(element).error());
          t.element = box(std::move(*element));
          if (half_closer_pending_) {
            // The inner type took ">>" and left this closer's half.
            half_closer_pending_ = false;
          } else if (at(T::ShiftRight) && open_angle_types_ > 0) {
            // ARRAY<ARRAY<INT>>: ">>" closes this type and the one around it.
            advance();
            // For ARRAY<ARRAY<INT>> the count is 2 while INT is read and 1 when the inner array
            // looks for its closer. It takes the whole ">>" and sets this flag; the outer array
            // finds the flag, clears it and reads no token. At the outermost level the count is 0
            // and ">>" is refused.
            half_closer_pending_ = true;
          } else {
            QX_RETURN_IF_ERROR(expect(T::Gt, ">"));
          }
          break;
        }
        [[fallthrough]];
      case K::ENUM:
        if (k == K::ENUM && peek(1).kind == T::LParen) {
          advance();
          advance();
          t.kind = DataTypeKind::Enum;
          do {
            if (!at(T::SingleQuotedString)) return expected("literal string");
            t.args.push_back(token_text(advance()));
          } while (consume(T::Comma));
          QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
          break;
        }
        [[fallthrough]];
      default: {
        t.kind = DataTypeKind::Custom;
        // Any other name is accepted, qualified or not, and left for later stages to resolve.
        QX_ASSIGN_OR_RETURN(t.custom, object_name());
        if (consume(T::LParen)) {
          do {
            // Each modifier is exactly one token, whatever its kind, and is kept as text. The test
            // refuses empty modifiers and stops at the end of the input.
            if (at(T::RParen) || at(T::Comma) || at(T::Eof)) return expected("type modifier");
            t.args.push_back(token_text(advance()));
          } while (consume(T::Comma));
          QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
        }
        break;
      }
    }
    while (at(T::LBracket) && peek(1).kind == T::RBracket) {
      advance();
      advance();
      DataType array;
      // Each "[]" wraps the type read so far, so INT[][] is an array whose element is an array of
      // INT. An empty pair is required; the flag tells this spelling from ARRAY< >.
      array.kind = DataTypeKind::Array;
      array.array_brackets = true;
      array.element = box(std::move(t));
      t = std::move(array);
    }
    return t;
  }

  // ------------------------------------------------------------ queries
  Result<Query> query() {
    DepthGuard guard{&depth_, 0};
    QX_RETURN_IF_ERROR(enter(guard));
    Query q;
    // The order is fixed: WITH, then the body with its set operations, then ORDER BY and the other
    // trailing clauses. Those clauses therefore apply to the whole of a UNION, not to its last
    // SELECT.
    if (consume_kw(K::WITH)) {
      With w;
      w.recursive = consume_kw(K::RECURSIVE);
      QX_ASSIGN_OR_RETURN(w.cte_tables, comma_separated(&Parser::cte));
      q.with = box(std::move(w));
    }
    QX_ASSIGN_OR_RETURN(SetExpr body, set_expr());
    q.body = box(std::move(body));
    QX_RETURN_IF_ERROR(query_tail(q));
    return q;
  }

  // Reads name [(columns)] AS [NOT] MATERIALIZED (query) [FROM name]. When neither form of
  // MATERIALIZED is written, the field stays unset, which is different from an explicit NOT.
  Result<Cte> cte() {
    Cte c;
    QX_ASSIGN_OR_RETURN(c.alias.name, ident());
    if (at(T::LParen)) {
      QX_ASSIGN_OR_RETURN(c.alias.columns, parenthesized_idents());
    }
    QX_RETURN_IF_ERROR(expect_kw(K::AS));
    if (consume_kws({K::NOT, K::MATERIALIZED})) {
      c.materialized = false;
    } else if (consume_kw(K::MATERIALIZED)) {
      c.materialized = true;
    }
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    QX_ASSIGN_OR_RETURN(Query q, query());
    c.query = box(std::move(q));
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    if (consume_kw(K::FROM)) {
      QX_ASSIGN_OR_RETURN(Ident from, ident());
      c.from = std::move(from);
    }
    return c;
  }

  // Reads everything that may follow a query body. Except for LIMIT and OFFSET, the clauses are
  // accepted in one order only; one that comes too late stays unread and is reported by whoever
  // expects the end of the query.
  Status query_tail(Query& q) {
    if (consume_kws({K::ORDER, K::BY})) {
      OrderBy ob;
      // ALL is the shorthand for ordering by all columns unless "(" or "." follows, because all(x)
      // is a call and all.x a column of a table named all.
      if (at_kw(K::ALL) && peek(1).kind != T::LParen && peek(1).kind != T::Period) {
        advance();
        ob.all = true;
        if (consume_kw(K::ASC)) {
          ob.all_asc = true;
        } else if (consume_kw(K::DESC)) {
          ob.all_asc = false;
        }
        if (consume_kws({K::NULLS, K::FIRST})) {
          ob.all_nulls_first = true;
        } else if (consume_kws({K::NULLS, K::LAST})) {
          ob.all_nulls_first = false;
        }
      } else {
        QX_ASSIGN_OR_RETURN(ob.exprs, order_by_exprs());
      }
      // INTERPOLATE alone and INTERPOLATE () are different: the list is unset in the first case
      // and empty in the second. An entry without AS names only the column.
      if (consume_kw(K::INTERPOLATE)) {
        Interpolate interp;
        if (consume(T::LParen)) {
          std::vector<InterpolateExpr> list;
          if (!at(T::RParen)) {
            do {
              InterpolateExpr ie;
              QX_ASSIGN_OR_RETURN(ie.column, ident());
              QX_RETURN_IF_ERROR(expr_after(K::AS, ie.expr));
              list.push_back(std::move(ie));
            } while (consume(T::Comma));
          }
          QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
          interp.exprs = std::move(list);
        }
        ob.interpolate = std::move(interp);
      }
      q.order_by = box(std::move(ob));
    }
    // LIMIT and OFFSET in either order.
    for (int round = 0; round < 2; ++round) {
      if (consume_kw(K::LIMIT)) {
        // Either clause may come first, so whichever does creates the shared record. Two rounds
        // are enough for one of each; a third clause remains unread and fails in the caller.
        if (!q.limit_clause) q.limit_clause.emplace();
        LimitClause& lc = *q.limit_clause;
        // The comma form is tested by its kind as well, since it fills both limit and offset.
        if (lc.limit || lc.limit_all || lc.kind == LimitClauseKind::OffsetCommaLimit) {
          return Err("LIMIT specified more than once" + location_suffix(peek().location));
        }
        if (consume_kw(K::ALL)) {
          lc.limit_all = true;
        } else {
          QX_ASSIGN_OR_RETURN(Expr e, expr());
          if (consume(T::Comma)) {
            // An offset from an earlier OFFSET clause would be overwritten by the first number of
            // the comma form, so the combination is refused.
            if (lc.offset) return expected("end of LIMIT");
            QX_ASSIGN_OR_RETURN(Expr second, expr());
            lc.kind = LimitClauseKind::OffsetCommaLimit;
            // In the comma form the offset comes first: LIMIT 10, 5 skips 10 rows and returns 5.
            // The first expression was read before the comma showed which of the two it was.
            lc.offset = Offset{std::move(e), OffsetRows::None};
            lc.limit = std::move(second);
          } else {
            lc.limit = std::move(e);
          }
        }
        // LIMIT n BY exprs belongs to the LIMIT just read and shares its record, so it is not a
        // second limit.
        if (consume_kw(K::BY)) {
          QX_ASSIGN_OR_RETURN(lc.limit_by, expr_list());
        }
      } else if (consume_kw(K::OFFSET)) {
        if (!q.limit_clause) q.limit_clause.emplace();
        LimitClause& lc = *q.limit_clause;
        if (lc.offset) return Err("OFFSET specified more than once" + location_suffix(peek().location));
        QX_ASSIGN_OR_RETURN(Expr e, expr());
        OffsetRows rows = OffsetRows::None;
        if (consume_kw(K::ROW)) {
          rows = OffsetRows::Row;
        } else if (consume_kw(K::ROWS)) {
          rows = OffsetRows::Rows;
        }
        lc.offset = Offset{std::move(e), rows};
      }
    }
    if (consume_kw(K::FETCH)) {
      Fetch f;
      if (!consume_kw(K::FIRST) && !consume_kw(K::NEXT)) return expected("FIRST or NEXT");
      // The count may be left out, as in FETCH FIRST ROW ONLY, and then stays unset rather than
      // becoming 1.
      if (!at_kw(K::ROW) && !at_kw(K::ROWS)) {
        QX_ASSIGN_OR_RETURN(Expr n, subexpr(kComparePrec));
        f.quantity = std::move(n);
        f.percent = consume_kw(K::PERCENT);
      }
      if (!consume_kw(K::ROW) && !consume_kw(K::ROWS)) return expected("ROW or ROWS");
      if (consume_kw(K::ONLY)) {
        f.with_ties = false;
      } else if (consume_kws({K::WITH, K::TIES})) {
        f.with_ties = true;
      } else {
        return expected("ONLY or WITH TIES");
      }
      q.fetch = std::move(f);
    }
    while (at_kw(K::FOR)) {
      // Several locking clauses may follow one another, each with its own table and wait mode,
      // hence the loop. The second word decides: UPDATE or SHARE is a lock, any other word begins
      // the free-form clause below.
      if (at_kw(K::UPDATE, 1) || at_kw(K::SHARE, 1)) {
        advance();
        LockClause lock;
        lock.lock_type = advance().keyword == K::UPDATE ? LockType::Update : LockType::Share;
        if (consume_kw(K::OF)) {
          QX_ASSIGN_OR_RETURN(ObjectName of, object_name());
          lock.of = std::move(of);
        }
        if (consume_kw(K::NOWAIT)) {
          lock.nonblock = NonBlock::Nowait;
        } else if (consume_kws({K::SKIP, K::LOCKED})) {
          lock.nonblock = NonBlock::SkipLocked;
        }
        q.locks.push_back(std::move(lock));
      } else if (peek(1).kind == T::Word) {
        advance();
        ForClause fc;
        // The clause is stored as a list of upper-case words without interpretation. It ends at
        // the first token that is no word, or at SETTINGS or FORMAT, which have their own clauses
        // right after it.
        while (at(T::Word) && !at_kw(K::SETTINGS) && !at_kw(K::FORMAT)) {
          fc.words.push_back(upper_ascii(advance().text));
        }
        q.for_clause = std::move(fc);
        break;
      } else {
        break;
      }
    }
    if (consume_kw(K::SETTINGS)) {
      QX_ASSIGN_OR_RETURN(std::vector<Setting> s, settings());
      q.settings = std::move(s);
    }
    if (consume_kw(K::FORMAT)) {
      FormatClause fc;
      // FORMAT NULL is legal and is stored as a format clause without a name, so it differs from
      // having no clause at all.
      if (!consume_kw(K::NULL_)) {
        QX_ASSIGN_OR_RETURN(Ident i, ident());
        fc.ident = std::move(i);
      }
      q.format_clause = std::move(fc);
    }
    while (consume(T::PipeGreater)) {
      PipeOperator op;
      if (!at(T::Word)) return expected("pipe operator");
      op.name = upper_ascii(advance().text);
      // The operator name is taken from the text and any word is accepted. ORDER and GROUP absorb
      // a following BY, so it is not mistaken for the first operand.
      if ((op.name == "ORDER" || op.name == "GROUP") && consume_kw(K::BY)) op.name += " BY";
      // Operands are read only if the stage does not end here: at the next stage, the end of the
      // statement or the parenthesis around a subquery.
      if (!at(T::PipeGreater) && !at(T::Eof) && !at(T::SemiColon) && !at(T::RParen)) {
        QX_ASSIGN_OR_RETURN(op.exprs, expr_list());
      }
      q.pipe_operators.push_back(std::move(op));
    }
    return Ok();
  }

  Result<std::vector<Setting>> settings() {
    std::vector<Setting> out;
    do {
      Setting s;
      QX_ASSIGN_OR_RETURN(s.key, ident());
      QX_RETURN_IF_ERROR(expect(T::Eq, "="));
      QX_ASSIGN_OR_RETURN(s.value, expr());
      out.push_back(std::move(s));
    } while (consume(T::Comma));
    return out;
  }

  Result<std::vector<OrderByExpr>> order_by_exprs() { return comma_separated(&Parser::order_by_expr); }

  // Shared by ORDER BY items and index columns. Direction and placement of nulls stay unset when
  // not written, so the default is chosen later and not here.
  Status order_options(OrderByExpr& o) {
    if (consume_kw(K::ASC)) {
      o.asc = true;
    } else if (consume_kw(K::DESC)) {
      o.asc = false;
    }
    if (consume_kws({K::NULLS, K::FIRST})) {
      o.nulls_first = true;
    } else if (consume_kws({K::NULLS, K::LAST})) {
      o.nulls_first = false;
    }
    if (consume_kws({K::WITH, K::FILL})) {
      WithFill wf;
      QX_RETURN_IF_ERROR(expr_after(K::FROM, wf.from));
      QX_RETURN_IF_ERROR(expr_after(K::TO, wf.to));
      // STEP is no keyword, therefore the text is compared. A quoted "step" does not count.
      if (at(T::Word) && !peek().quote_style && upper_ascii(peek().text) == "STEP") {
        advance();
        QX_ASSIGN_OR_RETURN(Expr e, expr());
        wf.step = box(std::move(e));
      }
      o.with_fill = std::move(wf);
    }
    return Ok();
  }

  Result<OrderByExpr> order_by_expr() {
    OrderByExpr o;
    QX_ASSIGN_OR_RETURN(o.expr, expr());
    QX_RETURN_IF_ERROR(order_options(o));
    return o;
  }

  // Operands of set operations: SELECT, (query), VALUES, TABLE t, or a
  // data-changing statement.
  Result<SetExpr> set_primary() {
    // Reads one operand without looking at the set operator after it; set_expr() combines the
    // operands.
    if (at_kw(K::SELECT)) {
      QX_ASSIGN_OR_RETURN(Select s, select());
      return SetExpr(std::move(s));
    }
    if (at(T::LParen)) {
      advance();
      // Parentheses hold a complete query, so an operand may have an ORDER BY or LIMIT of its own.
      // This recursion goes through query() and is counted there.
      QX_ASSIGN_OR_RETURN(Query q, query());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      return SetExpr(NestedQuery{box(std::move(q))});
    }
    if (at_kw(K::VALUES)) {
      advance();
      QX_ASSIGN_OR_RETURN(Values v, values());
      return SetExpr(std::move(v));
    }
    if (at_kw(K::TABLE)) {
      advance();
      QX_ASSIGN_OR_RETURN(ObjectName name, object_name());
      return SetExpr(TableRef{std::move(name)});
    }
    // Allows WITH x AS (...) INSERT ... and the like: the WITH is read by query(), and the
    // statement after it becomes the body. REPLACE is handled as a form of INSERT.
    if (at_kw(K::INSERT) || at_kw(K::REPLACE) || at_kw(K::UPDATE) || at_kw(K::DELETE)) {
      QX_ASSIGN_OR_RETURN(Statement s, statement());
      return SetExpr(StatementBody{box(std::move(s))});
    }
    return expected("SELECT, VALUES, or a subquery in the query body");
  }

  // The strengths are separate from those of expressions and are compared only in set_expr().
  std::optional<std::pair<SetOperator, int>> set_operator() const {
    if (at_kw(K::UNION)) return std::make_pair(SetOperator::Union, 10);
    if (at_kw(K::EXCEPT)) return std::make_pair(SetOperator::Except, 10);
    if (at_kw(K::MINUS)) return std::make_pair(SetOperator::Minus, 10);
    if (at_kw(K::INTERSECT)) return std::make_pair(SetOperator::Intersect, 20);
    return std::nullopt;
  }

  // BY NAME is spelled with the unreserved word NAME.
  bool consume_by_name() {
    // Tests both words before consuming either, since BY without NAME is not part of a set
    // operation.
    if (at_kw(K::BY) && peek(1).kind == T::Word && !peek(1).quote_style &&
        upper_ascii(peek(1).text) == "NAME") {
      advance();
      advance();
      return true;
    }
    return false;
  }

  SetQuantifier quantifier() {
    // The three readings ALL BY NAME, DISTINCT BY NAME and BY NAME are kept apart from their short
    // forms, so the exact quantifier survives in the tree.
    if (consume_kw(K::ALL)) return consume_by_name() ? SetQuantifier::AllByName : SetQuantifier::All;
    if (consume_kw(K::DISTINCT)) {
      return consume_by_name() ? SetQuantifier::DistinctByName : SetQuantifier::Distinct;
    }
    if (consume_by_name()) return SetQuantifier::ByName;
    return SetQuantifier::None;
  }

  // Set operations by precedence climbing: INTERSECT binds tighter than
  // UNION, EXCEPT and MINUS; equal strengths nest to the left in a loop.
  Result<SetExpr> set_expr(int precedence = 0) {
    // No depth guard is needed for the recursion below: the right side is called with 10 or 20,
    // and with 20 no operator passes the test, so it goes at most two calls deep. Deeper nesting
    // needs parentheses, which query() counts.
    QX_ASSIGN_OR_RETURN(SetExpr left, set_primary());
    for (;;) {
      auto op = set_operator();
      // In a UNION b INTERSECT c EXCEPT d the right side of UNION is read with limit 10 and takes
      // the INTERSECT (20), then stops at EXCEPT (10). The loop continues with it, giving (a UNION
      // (b INTERSECT c)) EXCEPT d.
      if (!op || op->second <= precedence) break;
      advance();
      SetQuantifier q = quantifier();
      QX_ASSIGN_OR_RETURN(SetExpr right, set_expr(op->second));
      left = SetExpr(SetOperation{op->first, q, box(std::move(left)), box(std::move(right))});
    }
    return left;
  }

  // Each row is a parenthesised list, optionally with ROW in front, and may be empty. explicit_row
  // is one flag for the whole clause and is set as soon as one row has the word. Rows of different
  // length are not refused here.
  Result<Values> values() {
    Values v;
    do {
      bool row = consume_kw(K::ROW);
      if (row) v.explicit_row = true;
      QX_RETURN_IF_ERROR(expect(T::LParen, "("));
      std::vector<Expr> r;
      if (!at(T::RParen)) {
        QX_ASSIGN_OR_RETURN(r, expr_list());
      }
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      v.rows.push_back(std::move(r));
    } while (consume(T::Comma));
    return v;
  }

  // The clauses are read in a fixed order, with each missing one leaving its field untouched. The
  // cursor must be on SELECT.
  Result<Select> select() {
    advance();  // SELECT
    Select s;
    if (consume_kw(K::DISTINCT)) {
      Distinct d;
      if (consume_kw(K::ON)) {
        d.kind = DistinctKind::On;
        QX_RETURN_IF_ERROR(expect(T::LParen, "("));
        if (!at(T::RParen)) {
          QX_ASSIGN_OR_RETURN(d.on, expr_list());
        }
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      }
      s.distinct = std::move(d);
    } else {
      // ALL is the default, so the word is accepted and not recorded.
      consume_kw(K::ALL);
    }
    if (consume_kw(K::TOP)) {
      Top top;
      if (consume(T::LParen)) {
        top.parenthesized = true;
        QX_ASSIGN_OR_RETURN(Expr e, expr());
        top.quantity = box(std::move(e));
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      } else {
        // Without parentheses only a literal is allowed. An expression would run on into the
        // select list: in TOP 5 * the star would be read as a multiplication.
        QX_ASSIGN_OR_RETURN(Value v, value());
        top.quantity = box(Expr(std::move(v)));
      }
      top.percent = consume_kw(K::PERCENT);
      top.with_ties = consume_kws({K::WITH, K::TIES});
      s.top = std::move(top);
    }
    QX_ASSIGN_OR_RETURN(s.projection, comma_separated(&Parser::select_item));
    if (consume_kw(K::INTO)) {
      SelectInto into;
      if (consume_kw(K::TEMPORARY) || consume_kw(K::TEMP)) into.temporary = true;
      if (consume_kw(K::UNLOGGED)) into.unlogged = true;
      into.table = consume_kw(K::TABLE);
      QX_ASSIGN_OR_RETURN(into.name, object_name());
      s.into = std::move(into);
    }
    if (consume_kw(K::FROM)) {
      QX_ASSIGN_OR_RETURN(s.from, table_list());
    }
    QX_RETURN_IF_ERROR(expr_after(K::PREWHERE, s.prewhere));
    QX_RETURN_IF_ERROR(expr_after(K::WHERE, s.selection));
    if (consume_kws({K::GROUP, K::BY})) {
      // As in ORDER BY, ALL is the shorthand only when neither "(" nor "." follows it.
      if (at_kw(K::ALL) && peek(1).kind != T::LParen && peek(1).kind != T::Period) {
        advance();
        s.group_by.all = true;
      } else {
        QX_ASSIGN_OR_RETURN(s.group_by.exprs, expr_list());
      }
      for (;;) {
        // Several modifiers may be given and keep their order. The two words are matched together,
        // so a WITH that belongs to something after the query is not consumed.
        if (consume_kws({K::WITH, K::ROLLUP})) {
          s.group_by.modifiers.push_back(GroupByModifier::Rollup);
        } else if (consume_kws({K::WITH, K::CUBE})) {
          s.group_by.modifiers.push_back(GroupByModifier::Cube);
        } else if (consume_kws({K::WITH, K::TOTALS})) {
          s.group_by.modifiers.push_back(GroupByModifier::Totals);
        } else {
          break;
        }
      }
    }
    if (consume_kws({K::CLUSTER, K::BY})) {
      QX_ASSIGN_OR_RETURN(s.cluster_by, expr_list());
    }
    if (consume_kws({K::DISTRIBUTE, K::BY})) {
      QX_ASSIGN_OR_RETURN(s.distribute_by, expr_list());
    }
    if (consume_kws({K::SORT, K::BY})) {
      QX_ASSIGN_OR_RETURN(s.sort_by, order_by_exprs());
    }
    QX_RETURN_IF_ERROR(expr_after(K::HAVING, s.having));
    for (int round = 0; round < 2; ++round) {
      // WINDOW and QUALIFY may come in either order but only once each. The guards on the fields
      // keep a repeated clause unread, and the caller then reports it.
      if (s.named_window.empty() && consume_kw(K::WINDOW)) {
        do {
          NamedWindowDefinition def;
          QX_ASSIGN_OR_RETURN(def.name, ident());
          QX_RETURN_IF_ERROR(expect_kw(K::AS));
          if (at(T::LParen)) {
            QX_ASSIGN_OR_RETURN(def.window, window_spec());
          } else {
            def.window.named_only = true;
            QX_ASSIGN_OR_RETURN(Ident other, ident());
            def.window.window_name = std::move(other);
          }
          s.named_window.push_back(std::move(def));
        } while (consume(T::Comma));
        // Remembers the order so that the text can be reproduced. It is also true when no QUALIFY
        // follows at all, so it means something only together with a QUALIFY.
        if (!s.qualify) s.window_before_qualify = true;
      } else if (!s.qualify && consume_kw(K::QUALIFY)) {
        QX_ASSIGN_OR_RETURN(Expr e, expr());
        s.qualify = std::move(e);
      }
    }
    return s;
  }

  // Options after * or t.*, each at most once and in this order: ILIKE, EXCLUDE, EXCEPT, REPLACE,
  // RENAME.
  Result<WildcardOptions> wildcard_options() {
    WildcardOptions o;
    if (consume_kw(K::ILIKE)) {
      QX_ASSIGN_OR_RETURN(std::string pattern, literal_string());
      o.ilike = std::move(pattern);
    }
    if (consume_kw(K::EXCLUDE)) {
      if (at(T::LParen)) {
        QX_ASSIGN_OR_RETURN(std::vector<Ident> cols, parenthesized_idents());
        o.exclude = std::move(cols);
      } else {
        // Without parentheses only a single column can be excluded, because a comma after it
        // begins the next select item.
        QX_ASSIGN_OR_RETURN(Ident col, ident());
        o.exclude = std::vector<Ident>{std::move(col)};
        o.exclude_parenthesized = false;
      }
    }
    // The parenthesis decides: in SELECT * EXCEPT SELECT ... the word is left for the set
    // operation that follows.
    if (at_kw(K::EXCEPT) && peek(1).kind == T::LParen) {
      advance();
      QX_ASSIGN_OR_RETURN(std::vector<Ident> cols, parenthesized_idents());
      o.except = std::move(cols);
    }
    if (at_kw(K::REPLACE) && peek(1).kind == T::LParen) {
      advance();
      advance();
      std::vector<ReplaceElement> list;
      do {
        ReplaceElement r;
        QX_ASSIGN_OR_RETURN(r.expr, expr());
        r.as_keyword = consume_kw(K::AS);
        QX_ASSIGN_OR_RETURN(r.column_name, ident());
        list.push_back(std::move(r));
      } while (consume(T::Comma));
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      o.replace = std::move(list);
    }
    if (consume_kw(K::RENAME)) {
      std::vector<IdentWithAlias> list;
      bool paren = consume(T::LParen);
      do {
        IdentWithAlias r;
        QX_ASSIGN_OR_RETURN(r.ident, ident());
        QX_RETURN_IF_ERROR(expect_kw(K::AS));
        QX_ASSIGN_OR_RETURN(r.alias, ident());
        // The comma continues the list only inside parentheses; without them, the same comma
        // separates select items.
        list.push_back(std::move(r));
      } while (paren && consume(T::Comma));
      if (paren) QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      o.rename = std::move(list);
    }
    return o;
  }

  // Reads one item of a select list or of RETURNING. Both wildcard forms have to be recognised
  // before expr() is called, since it cannot read a star.
  Result<SelectItem> select_item() {
    SelectItem item;
    if (at(T::Mul)) {
      advance();
      item.kind = SelectItemKind::Wildcard;
      QX_ASSIGN_OR_RETURN(item.options, wildcard_options());
      return item;
    }
    if (at_qualified_wildcard()) {
      item.kind = SelectItemKind::QualifiedWildcard;
      QX_ASSIGN_OR_RETURN(item.qualifier, qualified_wildcard_prefix());
      QX_ASSIGN_OR_RETURN(item.options, wildcard_options());
      return item;
    }
    QX_ASSIGN_OR_RETURN(item.expr, expr());
    // Still possible after an expression that is not a plain name, such as (x).*, because
    // at_qualified_wildcard() matches only words and periods.
    if (at(T::Period) && peek(1).kind == T::Mul) {
      // expression.*: parsed so that the binder can refuse it by name.
      advance();
      advance();
      item.kind = SelectItemKind::QualifiedWildcard;
      item.expr_qualifier = true;
      QX_ASSIGN_OR_RETURN(item.options, wildcard_options());
      return item;
    }
    if (consume_kw(K::AS)) {
      // After AS any word is accepted as a name, even a reserved one. Without AS the word must be
      // quoted or not reserved; otherwise it is left as the start of the next clause, as FROM is
      // in SELECT a FROM t.
      QX_ASSIGN_OR_RETURN(item.alias, ident());
      item.kind = SelectItemKind::ExprWithAlias;
    } else if (at(T::Word) && (peek().quote_style || !reserved_for_column_alias(peek().keyword))) {
      item.alias = take_word();
      item.kind = SelectItemKind::ExprWithAlias;
    }
    return item;
  }

  Result<std::optional<TableAlias>> table_alias() {
    bool as = consume_kw(K::AS);
    // AS makes an alias mandatory and lifts the reservation of words. Without AS a reserved word
    // means that there is no alias, which is a success with an empty result.
    if (!at(T::Word) || (!as && !peek().quote_style && reserved_for_table_alias(peek().keyword))) {
      if (as) return expected("identifier");
      return std::optional<TableAlias>();
    }
    TableAlias alias;
    alias.name = take_word();
    // Column names may follow the alias: t (a, b).
    if (at(T::LParen)) {
      QX_ASSIGN_OR_RETURN(alias.columns, parenthesized_idents());
    }
    return std::optional<TableAlias>(std::move(alias));
  }

  Result<std::vector<FunctionArg>> table_function_args_list() {
    return parenthesized_list(&Parser::function_arg);
  }

  // Reads one table, function, subquery or parenthesised join, with its suffixes and alias, but no
  // join after it; table_with_joins() adds those.
  Result<TableFactor> table_factor() {
    DepthGuard guard{&depth_, 0};
    TableFactor f;
    if (consume_kw(K::LATERAL)) {
      if (at(T::LParen)) {
        advance();
        f.kind = TableFactorKind::Derived;
        f.lateral = true;
        QX_ASSIGN_OR_RETURN(Query q, query());
        f.subquery = box(std::move(q));
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      } else {
        f.kind = TableFactorKind::Function;
        f.lateral = true;
        QX_ASSIGN_OR_RETURN(f.name, object_name());
        QX_ASSIGN_OR_RETURN(f.function_args, table_function_args_list());
      }
      QX_ASSIGN_OR_RETURN(f.alias, table_alias());
      return f;
    }
    if (at(T::LParen)) {
      // Three readings of "(" are tried in turn. "((SELECT 1) UNION SELECT 2) x" succeeds as a
      // query in the attempt, "(SELECT 1) x" is certain from the next word, and "((SELECT 1) a
      // JOIN b)" fails as a query and is read as a join.
      std::optional<Query> derived;
      if (at_parenthesized_query_start(0)) {
        QX_ASSIGN_OR_RETURN(derived, try_parenthesized_query());
      }
      if (derived) {
        f.kind = TableFactorKind::Derived;
        f.subquery = box(std::move(*derived));
      } else if (at_query_start(1)) {
        advance();
        f.kind = TableFactorKind::Derived;
        QX_ASSIGN_OR_RETURN(Query q, query());
        f.subquery = box(std::move(q));
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      } else {
        advance();
        // A parenthesised join is the one recursion here that no query or
        // expression level pays for.
        QX_RETURN_IF_ERROR(enter(guard));
        f.kind = TableFactorKind::NestedJoin;
        QX_ASSIGN_OR_RETURN(TableWithJoins inner, table_with_joins());
        f.table_with_joins = box(std::move(inner));
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      }
      QX_ASSIGN_OR_RETURN(f.alias, table_alias());
      return f;
    }
    if (at_kw(K::UNNEST) && peek(1).kind == T::LParen) {
      advance();
      advance();
      f.kind = TableFactorKind::Unnest;
      QX_ASSIGN_OR_RETURN(f.array_exprs, expr_list());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      QX_ASSIGN_OR_RETURN(f.alias, table_alias());
      // Comes after the alias for UNNEST, but before it for named tables and functions below. WITH
      // is reserved for table aliases, so the alias does not take the word.
      f.with_ordinality = consume_kws({K::WITH, K::ORDINALITY});
      return f;
    }
    f.kind = TableFactorKind::Table;
    QX_ASSIGN_OR_RETURN(f.name, object_name());
    if (at_kw(K::PARTITION) && peek(1).kind == T::LParen) {
      advance();
      QX_ASSIGN_OR_RETURN(f.partitions, parenthesized_idents());
    }
    if (at(T::LParen)) {
      TableFunctionArgs args;
      advance();
      if (!at(T::RParen)) {
        do {
          // SETTINGS may stand after a comma or alone as the only content, so it is looked for
          // before each argument. It is also accepted directly after an argument, without a comma.
          if (at_kw(K::SETTINGS)) break;
          QX_ASSIGN_OR_RETURN(FunctionArg a, function_arg());
          args.args.push_back(std::move(a));
        } while (consume(T::Comma));
        if (consume_kw(K::SETTINGS)) {
          QX_ASSIGN_OR_RETURN(std::vector<Setting> s, settings());
          args.settings = std::move(s);
        }
      }
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      f.args = std::move(args);
    }
    // The suffixes come in the order arguments, ordinality, sample, alias, hints. The words are
    // matched as a pair, so WITH before the parenthesis of the hints stays available.
    f.with_ordinality = consume_kws({K::WITH, K::ORDINALITY});
    if (consume_kw(K::TABLESAMPLE)) {
      QX_RETURN_IF_ERROR(table_sample(f));
    }
    QX_ASSIGN_OR_RETURN(f.alias, table_alias());
    if (at_kw(K::WITH) && peek(1).kind == T::LParen) {
      advance();
      advance();
      QX_ASSIGN_OR_RETURN(f.with_hints, expr_list());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    // The sample may come before or after the alias, but only once: if the first place filled it,
    // a second TABLESAMPLE stays unread.
    if (!f.sample && consume_kw(K::TABLESAMPLE)) {
      QX_RETURN_IF_ERROR(table_sample(f));
    }
    return f;
  }

  Status table_sample(TableFactor& f) {
    TableSample s;
    // The method is optional and is recognised by the parenthesis behind it; TABLESAMPLE (10) has
    // none.
    if (at(T::Word) && peek(1).kind == T::LParen) s.method = upper_ascii(advance().text);
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    QX_ASSIGN_OR_RETURN(Expr e, expr());
    s.quantity = box(std::move(e));
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    f.sample = std::move(s);
    return Ok();
  }

  // Finding neither ON nor USING is no error: the constraint keeps its default kind, and whether
  // the join needs one is left to later stages.
  Status join_constraint(JoinOperator& op) {
    if (consume_kw(K::ON)) {
      op.constraint.kind = JoinConstraintKind::On;
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      op.constraint.on = std::move(e);
    } else if (consume_kw(K::USING)) {
      op.constraint.kind = JoinConstraintKind::Using;
      QX_RETURN_IF_ERROR(expect(T::LParen, "("));
      QX_ASSIGN_OR_RETURN(op.constraint.using_columns, comma_separated(&Parser::object_name));
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    return Ok();
  }

  // Joins are collected in a flat list in the order written, so a JOIN b JOIN c needs no
  // recursion. The loop ends at the first token that starts no join, and the half-filled Join is
  // dropped.
  Result<TableWithJoins> table_with_joins() {
    TableWithJoins t;
    QX_ASSIGN_OR_RETURN(t.relation, table_factor());
    for (;;) {
      Join j;
      JoinOperator& op = j.join_operator;
      bool natural = false;
      bool needs_constraint = true;
      // These forms take no condition. An ON after them is therefore left unread for whatever
      // encloses the join.
      if (consume_kws({K::CROSS, K::JOIN})) {
        op.kind = JoinOperatorKind::CrossJoin;
        needs_constraint = false;
      } else if (consume_kws({K::CROSS, K::APPLY})) {
        op.kind = JoinOperatorKind::CrossApply;
        needs_constraint = false;
      } else if (consume_kws({K::OUTER, K::APPLY})) {
        op.kind = JoinOperatorKind::OuterApply;
        needs_constraint = false;
      } else if (consume_kw(K::STRAIGHT_JOIN)) {
        op.kind = JoinOperatorKind::StraightJoin;
      } else if (consume_kws({K::ASOF, K::JOIN})) {
        op.kind = JoinOperatorKind::AsOf;
      } else {
        // NATURAL is consumed before it is known whether a join follows, which is why the lack of
        // one is an error below instead of the end of the loop. The longer forms cannot be
        // confused with the shorter ones, because each keyword sequence has to match as a whole,
        // up to JOIN.
        natural = consume_kw(K::NATURAL);
        if (consume_kw(K::JOIN)) {
          op.kind = JoinOperatorKind::Join;
        } else if (consume_kws({K::INNER, K::JOIN})) {
          op.kind = JoinOperatorKind::Inner;
        } else if (consume_kws({K::LEFT, K::OUTER, K::JOIN})) {
          op.kind = JoinOperatorKind::LeftOuter;
        } else if (consume_kws({K::LEFT, K::SEMI, K::JOIN})) {
          op.kind = JoinOperatorKind::LeftSemi;
        } else if (consume_kws({K::LEFT, K::ANTI, K::JOIN})) {
          op.kind = JoinOperatorKind::LeftAnti;
        } else if (consume_kws({K::LEFT, K::JOIN})) {
          op.kind = JoinOperatorKind::Left;
        } else if (consume_kws({K::RIGHT, K::OUTER, K::JOIN})) {
          op.kind = JoinOperatorKind::RightOuter;
        } else if (consume_kws({K::RIGHT, K::SEMI, K::JOIN})) {
          op.kind = JoinOperatorKind::RightSemi;
        } else if (consume_kws({K::RIGHT, K::ANTI, K::JOIN})) {
          op.kind = JoinOperatorKind::RightAnti;
        } else if (consume_kws({K::RIGHT, K::JOIN})) {
          op.kind = JoinOperatorKind::Right;
        } else if (consume_kws({K::FULL, K::OUTER, K::JOIN})) {
          op.kind = JoinOperatorKind::FullOuter;
          // FULL OUTER JOIN and FULL JOIN share one kind, so the word OUTER is kept in a flag. The
          // left and right joins have separate kinds instead.
          op.outer_keyword = true;
        } else if (consume_kws({K::FULL, K::JOIN})) {
          op.kind = JoinOperatorKind::FullOuter;
        } else if (consume_kws({K::SEMI, K::JOIN})) {
          op.kind = JoinOperatorKind::Semi;
        } else if (consume_kws({K::ANTI, K::JOIN})) {
          op.kind = JoinOperatorKind::Anti;
        } else if (natural) {
          return expected("a join type after NATURAL");
        } else {
          break;
        }
      }
      QX_ASSIGN_OR_RETURN(j.relation, table_factor());
      if (op.kind == JoinOperatorKind::AsOf) {
        // MATCH_CONDITION (...) is mandatory for an ASOF join and comes directly after the joined
        // table, before an optional ON or USING.
        QX_RETURN_IF_ERROR(expect_kw(K::MATCH_CONDITION));
        QX_RETURN_IF_ERROR(expect(T::LParen, "("));
        QX_ASSIGN_OR_RETURN(Expr e, expr());
        op.match_condition = std::move(e);
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      }
      // A natural join gets its constraint from the word alone; an ON behind it is not read here.
      if (natural) {
        op.constraint.kind = JoinConstraintKind::Natural;
      } else if (needs_constraint) {
        QX_RETURN_IF_ERROR(join_constraint(op));
      }
      t.joins.push_back(std::move(j));
    }
    return t;
  }

  // ------------------------------------------------------------ statements
  Result<Statement> statement() {
    DepthGuard guard{&depth_, 0};
    QX_RETURN_IF_ERROR(enter(guard));
    const Token& t = peek();
    // Everything that is a query goes through query(), including a statement that starts with a
    // parenthesis and TABLE t. A statement beginning with WITH also lands here, even when its body
    // is an INSERT or UPDATE.
    if (at_query_start() || t.kind == T::LParen || at_kw(K::TABLE)) {
      QX_ASSIGN_OR_RETURN(Query q, query());
      return Statement{std::move(q)};
    }
    if (t.kind == T::Word && !t.quote_style) {
      switch (t.keyword) {
        case K::INSERT:
        case K::REPLACE: {
          QX_ASSIGN_OR_RETURN(Insert i, insert());
          return Statement{std::move(i)};
        }
        case K::UPDATE: {
          QX_ASSIGN_OR_RETURN(Update u, update());
          return Statement{std::move(u)};
        }
        case K::DELETE: {
          QX_ASSIGN_OR_RETURN(Delete d, delete_());
          return Statement{std::move(d)};
        }
        case K::CREATE:
          return create();
        case K::DROP: {
          QX_ASSIGN_OR_RETURN(Drop d, drop());
          return Statement{std::move(d)};
        }
        case K::SET: {
          QX_ASSIGN_OR_RETURN(SetNames s, set_names());
          return Statement{std::move(s)};
        }
        default:
          break;
      }
    }
    return expected("an SQL statement");
  }

  // Called after OR has been consumed, for INSERT as well as UPDATE. Without a known action it is
  // an error, since OR cannot be given back.
  Result<ConflictAction> conflict_action() {
    if (consume_kw(K::REPLACE)) return ConflictAction::Replace;
    if (consume_kw(K::IGNORE)) return ConflictAction::Ignore;
    if (consume_kw(K::ROLLBACK)) return ConflictAction::Rollback;
    if (consume_kw(K::ABORT)) return ConflictAction::Abort;
    if (consume_kw(K::FAIL)) return ConflictAction::Fail;
    return expected("REPLACE, IGNORE, ROLLBACK, ABORT or FAIL after OR");
  }

  Result<std::vector<Assignment>> assignments() {
    std::vector<Assignment> out;
    do {
      Assignment a;
      // The target is a column, possibly qualified, or a list of columns as in (a, b) = (1, 2).
      // The "=" is consumed here, so the value is only what stands to its right.
      if (at(T::LParen)) {
        advance();
        a.target.is_tuple = true;
        QX_ASSIGN_OR_RETURN(a.target.tuple, comma_separated(&Parser::object_name));
        QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      } else {
        QX_ASSIGN_OR_RETURN(a.target.column, object_name());
      }
      QX_RETURN_IF_ERROR(expect(T::Eq, "="));
      QX_ASSIGN_OR_RETURN(a.value, expr());
      out.push_back(std::move(a));
    } while (consume(T::Comma));
    return out;
  }

  Result<std::vector<SelectItem>> returning_items() { return comma_separated(&Parser::select_item); }

  // Handles INSERT and REPLACE, with the cursor on that word. REPLACE excludes the OR action and
  // OVERWRITE, so those words stay unread after it and then fail as a table name.
  Result<Insert> insert() {
    Insert ins;
    if (consume_kw(K::REPLACE)) {
      ins.replace_into = true;
    } else {
      advance();  // INSERT
    }
    if (consume_kw(K::LOW_PRIORITY)) {
      ins.priority = InsertPriority::LowPriority;
    } else if (consume_kw(K::DELAYED)) {
      ins.priority = InsertPriority::Delayed;
    } else if (consume_kw(K::HIGH_PRIORITY)) {
      ins.priority = InsertPriority::HighPriority;
    }
    if (!ins.replace_into && consume_kw(K::OR)) {
      QX_ASSIGN_OR_RETURN(ConflictAction a, conflict_action());
      ins.or_ = a;
    }
    if (consume_kw(K::IGNORE)) ins.ignore = true;
    if (consume_kw(K::INTO)) {
      ins.into = true;
    } else if (!ins.replace_into && consume_kw(K::OVERWRITE)) {
      ins.overwrite = true;
    }
    ins.table_keyword = consume_kw(K::TABLE);
    QX_ASSIGN_OR_RETURN(ins.table_name, object_name());
    if (consume_kw(K::AS)) {
      QX_ASSIGN_OR_RETURN(Ident alias, ident());
      ins.table_alias = std::move(alias);
    }
    if (at_kw(K::PARTITION) && peek(1).kind == T::LParen) {
      advance();
      advance();
      QX_ASSIGN_OR_RETURN(std::vector<Expr> parts, expr_list());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      ins.partitioned = std::move(parts);
    }
    // A parenthesis followed by a query word is the source, not a column list: INSERT INTO t
    // (SELECT 1) has no columns, while INSERT INTO t (a) SELECT 1 has one.
    if (at(T::LParen) && !at_query_start(1)) {
      QX_ASSIGN_OR_RETURN(ins.columns, parenthesized_idents());
    }
    // A second column list is possible only if a PARTITION clause was given.
    if (ins.partitioned && at(T::LParen) && !at_query_start(1)) {
      QX_ASSIGN_OR_RETURN(ins.after_columns, parenthesized_idents());
    }
    if (consume_kws({K::DEFAULT, K::VALUES})) {
      ins.default_values = true;
    } else if (consume_kw(K::SET)) {
      QX_ASSIGN_OR_RETURN(ins.assignments, assignments());
    } else {
      // VALUES rows are read as a query as well, because VALUES is a query body. An alias after
      // the source names the new row, as in VALUES (1, 2) AS n(a, b).
      QX_ASSIGN_OR_RETURN(Query q, query());
      ins.source = box(std::move(q));
      if (consume_kw(K::AS)) {
        InsertAliases a;
        QX_ASSIGN_OR_RETURN(a.row_alias, object_name());
        if (at(T::LParen)) {
          QX_ASSIGN_OR_RETURN(a.col_aliases, parenthesized_idents());
        }
        ins.insert_alias = std::move(a);
      }
    }
    if (consume_kw(K::ON)) {
      OnInsert on;
      if (consume_kw(K::CONFLICT)) {
        on.kind = OnInsertKind::OnConflict;
        // The conflict target is optional: a constraint by name, a list of columns, or nothing
        // before DO.
        if (consume_kws({K::ON, K::CONSTRAINT})) {
          QX_ASSIGN_OR_RETURN(ObjectName n, object_name());
          on.on_conflict.on_constraint = std::move(n);
        } else if (at(T::LParen)) {
          QX_ASSIGN_OR_RETURN(on.on_conflict.target_columns, parenthesized_idents());
        }
        QX_RETURN_IF_ERROR(expect_kw(K::DO));
        if (consume_kw(K::NOTHING)) {
          on.on_conflict.action = OnConflictActionKind::DoNothing;
        } else {
          QX_RETURN_IF_ERROR(expect_kw(K::UPDATE));
          QX_RETURN_IF_ERROR(expect_kw(K::SET));
          on.on_conflict.action = OnConflictActionKind::DoUpdate;
          QX_ASSIGN_OR_RETURN(on.on_conflict.assignments, assignments());
          // This WHERE belongs to the update of the conflicting row and limits it; it is not part
          // of the source query.
          QX_RETURN_IF_ERROR(expr_after(K::WHERE, on.on_conflict.selection));
        }
      } else {
        QX_RETURN_IF_ERROR(expect_kw(K::DUPLICATE));
        QX_RETURN_IF_ERROR(expect_kw(K::KEY));
        QX_RETURN_IF_ERROR(expect_kw(K::UPDATE));
        on.kind = OnInsertKind::DuplicateKeyUpdate;
        QX_ASSIGN_OR_RETURN(on.duplicate_key_update, assignments());
      }
      ins.on = std::move(on);
    }
    if (consume_kw(K::RETURNING)) {
      QX_ASSIGN_OR_RETURN(std::vector<SelectItem> r, returning_items());
      ins.returning = std::move(r);
    }
    return ins;
  }

  // The target may carry joins, and a FROM with a further table may follow the assignments. SET
  // ends the target because it is reserved for table aliases.
  Result<Update> update() {
    advance();  // UPDATE
    Update u;
    if (consume_kw(K::OR)) {
      QX_ASSIGN_OR_RETURN(ConflictAction a, conflict_action());
      u.or_ = a;
    }
    QX_ASSIGN_OR_RETURN(u.table, table_with_joins());
    QX_RETURN_IF_ERROR(expect_kw(K::SET));
    QX_ASSIGN_OR_RETURN(u.assignments, assignments());
    if (consume_kw(K::FROM)) {
      QX_ASSIGN_OR_RETURN(TableWithJoins f, table_with_joins());
      u.from = std::move(f);
    }
    QX_RETURN_IF_ERROR(expr_after(K::WHERE, u.selection));
    if (consume_kw(K::RETURNING)) {
      QX_ASSIGN_OR_RETURN(std::vector<SelectItem> r, returning_items());
      u.returning = std::move(r);
    }
    return u;
  }

  Result<std::vector<TableWithJoins>> table_list() { return comma_separated(&Parser::table_with_joins); }

  // Accepts DELETE FROM t, DELETE t and DELETE a, b FROM a JOIN b. Without FROM as the first word,
  // the list is read before its meaning is known and is sorted out afterwards.
  Result<Delete> delete_() {
    advance();  // DELETE
    Delete d;
    if (consume_kw(K::FROM)) {
      QX_ASSIGN_OR_RETURN(d.from, table_list());
    } else {
      QX_ASSIGN_OR_RETURN(std::vector<TableWithJoins> first, table_list());
      if (consume_kw(K::FROM)) {
        for (TableWithJoins& t : first) {
          // A second FROM shows that the list read so far names the tables to delete from. Those
          // must be bare names, so an alias, a join, arguments or a subquery is refused before the
          // name is moved out.
          if (t.relation.kind != TableFactorKind::Table || !t.joins.empty() || t.relation.alias ||
              t.relation.args) {
            return Err("Expected: table names before FROM in DELETE");
          }
          d.tables.push_back(std::move(t.relation.name));
        }
        QX_ASSIGN_OR_RETURN(d.from, table_list());
      } else {
        // No FROM at all: the list is the source itself, and the flag preserves that spelling.
        d.from_keyword = false;
        d.from = std::move(first);
      }
    }
    if (consume_kw(K::USING)) {
      QX_ASSIGN_OR_RETURN(std::vector<TableWithJoins> u, table_list());
      d.using_ = std::move(u);
    }
    QX_RETURN_IF_ERROR(expr_after(K::WHERE, d.selection));
    if (consume_kw(K::RETURNING)) {
      QX_ASSIGN_OR_RETURN(std::vector<SelectItem> r, returning_items());
      d.returning = std::move(r);
    }
    // RETURNING is read before ORDER BY and LIMIT, so in the other order it would stay unread and
    // be reported as leftover text.
    if (consume_kws({K::ORDER, K::BY})) {
      QX_ASSIGN_OR_RETURN(d.order_by, order_by_exprs());
    }
    QX_RETURN_IF_ERROR(expr_after(K::LIMIT, d.limit));
    return d;
  }

  // One object type for the whole statement, followed by one or more names. ON names the table an
  // object belongs to, as in DROP INDEX i ON t, and is accepted here for every type.
  Result<Drop> drop() {
    advance();  // DROP
    Drop d;
    d.temporary = consume_kw(K::TEMPORARY);
    if (consume_kw(K::TABLE)) {
      d.object_type = ObjectType::Table;
    } else if (consume_kw(K::VIEW)) {
      d.object_type = ObjectType::View;
    } else if (consume_kw(K::INDEX)) {
      d.object_type = ObjectType::Index;
    } else if (consume_kws({K::MATERIALIZED, K::VIEW})) {
      d.object_type = ObjectType::MaterializedView;
    } else if (consume_kw(K::SCHEMA)) {
      d.object_type = ObjectType::Schema;
    } else if (consume_kw(K::DATABASE)) {
      d.object_type = ObjectType::Database;
    } else if (consume_kw(K::SEQUENCE)) {
      d.object_type = ObjectType::Sequence;
    } else {
      return expected("TABLE, VIEW, INDEX, MATERIALIZED VIEW, SCHEMA, DATABASE or SEQUENCE after DROP");
    }
    d.if_exists = consume_kws({K::IF, K::EXISTS});
    QX_ASSIGN_OR_RETURN(d.names, comma_separated(&Parser::object_name));
    if (consume_kw(K::ON)) {
      QX_ASSIGN_OR_RETURN(ObjectName t, object_name());
      d.table = std::move(t);
    }
    // These are read in this order only. With both CASCADE and RESTRICT present, the check below
    // gives a clearer message than a leftover word would.
    d.cascade = consume_kw(K::CASCADE);
    d.restrict = consume_kw(K::RESTRICT);
    d.purge = consume_kw(K::PURGE);
    if (d.cascade && d.restrict) return Err("Cannot specify both CASCADE and RESTRICT in DROP");
    return d;
  }

  // SET is supported in the form SET NAMES only. DEFAULT ends the statement at once, so no COLLATE
  // can follow it.
  Result<SetNames> set_names() {
    advance();  // SET
    if (!consume_kw(K::NAMES)) return expected("NAMES after SET");
    SetNames s;
    if (consume_kw(K::DEFAULT)) {
      s.is_default = true;
      return s;
    }
    if (at(T::SingleQuotedString)) {
      Token& t = advance();
      // A name written as a string is stored as an identifier with the single quote as its quote
      // style, which keeps it apart from a bare word.
      s.charset_name = Ident{take_text(t), '\'', Span{t.location, t.location}};
    } else {
      QX_ASSIGN_OR_RETURN(s.charset_name, ident());
    }
    if (consume_kw(K::COLLATE)) {
      if (at(T::SingleQuotedString)) {
        Token& t = advance();
        s.collation_name = Ident{take_text(t), '\'', Span{t.location, t.location}};
      } else {
        QX_ASSIGN_OR_RETURN(Ident c, ident());
        s.collation_name = std::move(c);
      }
    }
    return s;
  }

  // ------------------------------------------------------------ CREATE
  Result<Statement> create() {
    advance();  // CREATE
    // All modifiers are collected before the object type is known and are checked against it only
    // at the end. They are read in a fixed order.
    bool or_replace = false, or_alter = false;
    if (consume_kw(K::OR)) {
      if (consume_kw(K::REPLACE)) {
        or_replace = true;
      } else if (consume_kw(K::ALTER)) {
        or_alter = true;
      } else {
        return expected("REPLACE or ALTER after OR");
      }
    }
    bool global = consume_kw(K::GLOBAL);
    bool local = !global && consume_kw(K::LOCAL);
    bool temporary = consume_kw(K::TEMPORARY) || consume_kw(K::TEMP);
    bool external = consume_kw(K::EXTERNAL);
    bool transient = consume_kw(K::TRANSIENT);
    bool volatile_ = consume_kw(K::VOLATILE);
    bool materialized = consume_kw(K::MATERIALIZED);
    bool unique = consume_kw(K::UNIQUE);
    std::vector<std::string> params;
    for (;;) {
      // The options of a view are kept as text, for example "ALGORITHM = MERGE" or "SQL SECURITY
      // INVOKER". ALGORITHM and DEFINER count only with "=" after them.
      if ((at_kw(K::ALGORITHM) || at_kw(K::DEFINER)) && peek(1).kind == T::Eq) {
        std::string p = std::string(keyword_text(advance().keyword));
        advance();
        if (!at(T::Word)) return expected("identifier");
        p += " = " + token_text(advance());
        params.push_back(std::move(p));
      } else if (consume_kws({K::SQL, K::SECURITY})) {
        if (!at(T::Word)) return expected("identifier");
        params.push_back("SQL SECURITY " + upper_ascii(advance().text));
      } else {
        break;
      }
    }
    bool plain = !or_replace && !or_alter && !global && !local && !temporary && !external &&
                 !transient && !volatile_ && !materialized && !unique && params.empty();
    // Each branch lists the modifiers that its object does not allow. With a wrong one, as in
    // CREATE UNIQUE TABLE, no branch matches and the common error at the end is given, so no
    // modifier is dropped silently.
    if (at_kw(K::TABLE) && !materialized && !unique && !or_alter && params.empty()) {
      advance();
      CreateTable c;
      c.or_replace = or_replace;
      c.temporary = temporary;
      c.global = global;
      c.local = local;
      c.external = external;
      c.transient = transient;
      c.volatile_ = volatile_;
      QX_RETURN_IF_ERROR(create_table(c));
      return Statement{std::move(c)};
    }
    if (at_kw(K::VIEW) && !unique && !global && !local && !external && !transient && !volatile_) {
      advance();
      CreateView v;
      v.or_replace = or_replace;
      v.or_alter = or_alter;
      v.materialized = materialized;
      v.temporary = temporary;
      v.params = std::move(params);
      QX_RETURN_IF_ERROR(create_view(v));
      return Statement{std::move(v)};
    }
    // An index takes either no modifier at all or UNIQUE alone, which is what the long condition
    // spells out.
    if (at_kw(K::INDEX) && (plain || (unique && !or_replace && !or_alter && !global && !local &&
                                      !temporary && !external && !transient && !volatile_ &&
                                      !materialized && params.empty()))) {
      advance();
      CreateIndex i;
      i.unique = unique;
      QX_RETURN_IF_ERROR(create_index(i));
      return Statement{std::move(i)};
    }
    return expected("TABLE, VIEW or INDEX after CREATE");
  }

  Result<ConstraintCharacteristics> characteristics(bool* any) {
    ConstraintCharacteristics c;
    *any = false;
    for (;;) {
      // The words may come in any order, and a later one replaces an earlier one of its sort.
      // Because the pairs are matched as a whole, the NOT of a following NOT NULL is not consumed
      // and remains for column_option().
      if (consume_kws({K::NOT, K::DEFERRABLE})) {
        c.deferrable = false;
      } else if (consume_kw(K::DEFERRABLE)) {
        c.deferrable = true;
      } else if (consume_kws({K::INITIALLY, K::DEFERRED})) {
        c.initially = DeferrableInitial::Deferred;
      } else if (consume_kws({K::INITIALLY, K::IMMEDIATE})) {
        c.initially = DeferrableInitial::Immediate;
      } else if (consume_kws({K::NOT, K::ENFORCED})) {
        c.enforced = false;
      } else if (consume_kw(K::ENFORCED)) {
        c.enforced = true;
      } else {
        break;
      }
      *any = true;
    }
    return c;
  }

  Status optional_characteristics(std::optional<ConstraintCharacteristics>& out) {
    bool any;
    QX_ASSIGN_OR_RETURN(ConstraintCharacteristics c, characteristics(&any));
    // The output stays unset when nothing was written, so "no characteristics" differs from a
    // record holding only defaults.
    if (any) out = c;
    return Ok();
  }

  Result<ReferentialAction> referential_action() {
    if (consume_kw(K::RESTRICT)) return ReferentialAction::Restrict;
    if (consume_kw(K::CASCADE)) return ReferentialAction::Cascade;
    if (consume_kws({K::SET, K::NULL_})) return ReferentialAction::SetNull;
    // ACTION is no keyword, so it is compared by text after NO.
    if (at_kw(K::NO) && peek(1).kind == T::Word && upper_ascii(peek(1).text) == "ACTION") {
      advance();
      advance();
      return ReferentialAction::NoAction;
    }
    if (consume_kws({K::SET, K::DEFAULT})) return ReferentialAction::SetDefault;
    return expected("RESTRICT, CASCADE, SET NULL, NO ACTION or SET DEFAULT");
  }

  Status references(ObjectName& table, std::vector<Ident>& cols,
                    std::optional<ReferentialAction>& on_delete,
                    std::optional<ReferentialAction>& on_update) {
    QX_ASSIGN_OR_RETURN(table, object_name());
    if (at(T::LParen)) {
      QX_ASSIGN_OR_RETURN(cols, parenthesized_idents());
    }
    // ON DELETE and ON UPDATE may come in either order. Directly after REFERENCES, ON UPDATE is
    // read here as a referential action and not as the column option of the same name.
    for (;;) {
      if (consume_kws({K::ON, K::DELETE})) {
        QX_ASSIGN_OR_RETURN(ReferentialAction a, referential_action());
        on_delete = a;
      } else if (consume_kws({K::ON, K::UPDATE})) {
        QX_ASSIGN_OR_RETURN(ReferentialAction a, referential_action());
        on_update = a;
      } else {
        break;
      }
    }
    return Ok();
  }

  // Column option, or nullopt when none follows.
  Result<std::optional<ColumnOptionDef>> column_option() {
    // The callers repeat this until it returns nothing, so options may come in any order. It does
    // not check for options that repeat or contradict each other.
    ColumnOptionDef def;
    if (consume_kw(K::CONSTRAINT)) {
      QX_ASSIGN_OR_RETURN(Ident n, ident());
      def.name = std::move(n);
    }
    ColumnOption& o = def.option;
    if (consume_kws({K::NOT, K::NULL_})) {
      o.kind = ColumnOptionKind::NotNull;
    } else if (consume_kw(K::NULL_)) {
      o.kind = ColumnOptionKind::Null;
    } else if (consume_kw(K::DEFAULT)) {
      o.kind = ColumnOptionKind::Default;
      // A full expression without parentheses. It ends at the next option because words such as
      // NOT NULL, PRIMARY or UNIQUE do not continue an expression. COLLATE does continue one and
      // becomes part of the default.
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      o.expr = std::move(e);
    } else if (consume_kws({K::PRIMARY, K::KEY})) {
      o.kind = ColumnOptionKind::Unique;
      o.is_primary = true;
      QX_RETURN_IF_ERROR(optional_characteristics(o.characteristics));
    } else if (consume_kw(K::UNIQUE)) {
      o.kind = ColumnOptionKind::Unique;
      // UNIQUE KEY means the same as UNIQUE, so KEY is accepted and not recorded.
      consume_kw(K::KEY);
      QX_RETURN_IF_ERROR(optional_characteristics(o.characteristics));
    } else if (consume_kw(K::REFERENCES)) {
      o.kind = ColumnOptionKind::ForeignKey;
      QX_RETURN_IF_ERROR(references(o.foreign_table, o.referred_columns, o.on_delete, o.on_update));
      QX_RETURN_IF_ERROR(optional_characteristics(o.characteristics));
    } else if (consume_kw(K::CHECK)) {
      o.kind = ColumnOptionKind::Check;
      QX_RETURN_IF_ERROR(expect(T::LParen, "("));
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      o.expr = std::move(e);
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    } else if (consume_kw(K::COLLATE)) {
      o.kind = ColumnOptionKind::Collate;
      QX_ASSIGN_OR_RETURN(o.collation, object_name());
    } else if (consume_kw(K::COMMENT)) {
      o.kind = ColumnOptionKind::Comment;
      QX_ASSIGN_OR_RETURN(o.comment, literal_string());
    } else if (consume_kws({K::ON, K::UPDATE})) {
      o.kind = ColumnOptionKind::OnUpdate;
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      o.expr = std::move(e);
    } else if (consume_kws({K::CHARACTER, K::SET})) {
      o.kind = ColumnOptionKind::CharacterSet;
      QX_ASSIGN_OR_RETURN(o.collation, object_name());
    } else if (consume_kw(K::GENERATED) || (at_kw(K::AS) && peek(1).kind == T::LParen)) {
      o.kind = ColumnOptionKind::Generated;
      // Both GENERATED ALWAYS AS (...) and the short AS (...) end up here. In the short form
      // nothing has been consumed yet, so the AS expected below is still there.
      if (at(T::Word) && !peek().quote_style && upper_ascii(peek().text) == "ALWAYS") advance();
      QX_RETURN_IF_ERROR(expect_kw(K::AS));
      QX_RETURN_IF_ERROR(expect(T::LParen, "("));
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      o.expr = std::move(e);
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      if (consume_kw(K::STORED)) {
        o.generated_stored = true;
      } else {
        // VIRTUAL is what the unset flag already means; the word is only skipped.
        consume_kw(K::VIRTUAL);
      }
    } else if (consume_kw(K::AUTO_INCREMENT) || consume_kw(K::AUTOINCREMENT)) {
      o.kind = ColumnOptionKind::AutoIncrement;
    } else {
      // A name after CONSTRAINT has been consumed, so "no option" can no longer be reported as a
      // clean end and has to be an error.
      if (def.name) return expected("constraint details after CONSTRAINT <name>");
      return std::optional<ColumnOptionDef>();
    }
    return std::optional<ColumnOptionDef>(std::move(def));
  }

  Result<IndexColumn> index_column() {
    IndexColumn c;
    QX_ASSIGN_OR_RETURN(c.column.expr, expr());
    // A word after the column that starts none of the sort options is an operator class, possibly
    // qualified, as in (name text_ops DESC).
    if (at(T::Word) && !peek().quote_style && peek().keyword != K::ASC &&
        peek().keyword != K::DESC && peek().keyword != K::NULLS && peek().keyword != K::WITH) {
      QX_ASSIGN_OR_RETURN(ObjectName opclass, object_name());
      c.operator_class = std::move(opclass);
    }
    QX_RETURN_IF_ERROR(order_options(c.column));
    return c;
  }

  Result<std::vector<IndexColumn>> index_columns() { return parenthesized_list(&Parser::index_column); }

  std::optional<IndexType> index_type_after_using() {
    if (consume_kw(K::BTREE)) return IndexType::BTree;
    if (consume_kw(K::HASH)) return IndexType::Hash;
    return std::nullopt;
  }

  // Decides whether an entry in a column list is a table constraint or a column definition. Most
  // of these words are taken as constraints outright; a column with such a name has to be quoted.
  bool at_table_constraint() const {
    const Token& t = peek();
    if (t.kind != T::Word || t.quote_style) return false;
    switch (t.keyword) {
      case K::CONSTRAINT:
      case K::UNIQUE:
      case K::PRIMARY:
      case K::FOREIGN:
      case K::CHECK:
      case K::FULLTEXT:
      case K::SPATIAL:
        return true;
      case K::INDEX:
      case K::KEY:
        // INDEX and KEY are also common column names, so the next token decides. KEY (a) and KEY
        // idx (a) are constraints, whereas in key INT the next word is a keyword and the entry is
        // a column.
        return peek(1).kind == T::LParen ||
               (peek(1).kind == T::Word && peek(1).keyword == K::NoKeyword);
      default:
        return false;
    }
  }

  Result<TableConstraint> table_constraint() {
    TableConstraint c;
    if (consume_kw(K::CONSTRAINT)) {
      QX_ASSIGN_OR_RETURN(Ident n, ident());
      c.name = std::move(n);
    }
    // Any word except USING is taken as the name, so the caller must be at a place where only a
    // name, USING or "(" can follow. The lambdas here all fill the one constraint c.
    auto optional_index_name = [&]() -> Status {
      if (at(T::Word) && !at_kw(K::USING)) {
        c.index_name = take_word();
      }
      return Ok();
    };
    auto using_type = [&]() -> Status {
      if (consume_kw(K::USING)) {
        auto t = index_type_after_using();
        if (!t) return expected("BTREE or HASH");
        c.index_type = t;
      }
      return Ok();
    };
    // The index type may also be given after the columns, where it is stored as an option and not
    // as the type; the spelling can then be reproduced in its place.
    auto trailing_options = [&]() -> Status {
      while (consume_kw(K::USING)) {
        auto t = index_type_after_using();
        if (!t) return expected("BTREE or HASH");
        c.index_options.push_back(*t);
      }
      return Ok();
    };
    // What UNIQUE and PRIMARY KEY take after their own words: [name]
    // [USING type] (columns) [USING type ...] [characteristics].
    auto index_rest = [&]() -> Result<TableConstraint> {
      QX_RETURN_IF_ERROR(optional_index_name());
      QX_RETURN_IF_ERROR(using_type());
      QX_ASSIGN_OR_RETURN(c.columns, index_columns());
      QX_RETURN_IF_ERROR(trailing_options());
      QX_RETURN_IF_ERROR(optional_characteristics(c.characteristics));
      // c is captured by reference and is no local of the lambda, so a plain return would copy it.
      // The callers return the result at once and do not touch c afterwards.
      return std::move(c);
    };
    if (consume_kw(K::UNIQUE)) {
      c.kind = TableConstraintKind::Unique;
      // The longer sequence with NOT and the shorter one cannot be confused, as each has to match
      // completely. With neither, the field stays unset.
      if (consume_kws({K::NULLS, K::NOT, K::DISTINCT})) {
        c.nulls_distinct = false;
      } else if (consume_kws({K::NULLS, K::DISTINCT})) {
        c.nulls_distinct = true;
      }
      if (consume_kw(K::KEY)) {
        c.index_type_display = KeyOrIndexDisplay::Key;
      } else if (consume_kw(K::INDEX)) {
        c.index_type_display = KeyOrIndexDisplay::Index;
      }
      return index_rest();
    }
    if (consume_kws({K::PRIMARY, K::KEY})) {
      c.kind = TableConstraintKind::PrimaryKey;
      return index_rest();
    }
    if (consume_kws({K::FOREIGN, K::KEY})) {
      c.kind = TableConstraintKind::ForeignKey;
      QX_RETURN_IF_ERROR(optional_index_name());
      QX_ASSIGN_OR_RETURN(c.columns, index_columns());
      QX_RETURN_IF_ERROR(expect_kw(K::REFERENCES));
      QX_RETURN_IF_ERROR(references(c.foreign_table, c.referred_columns, c.on_delete, c.on_update));
      QX_RETURN_IF_ERROR(optional_characteristics(c.characteristics));
      return c;
    }
    if (consume_kw(K::CHECK)) {
      c.kind = TableConstraintKind::Check;
      QX_RETURN_IF_ERROR(expect(T::LParen, "("));
      QX_ASSIGN_OR_RETURN(Expr e, expr());
      c.check = std::move(e);
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
      return c;
    }
    // A plain index has no constraint name. After CONSTRAINT n, the words INDEX and KEY therefore
    // lead to the error at the end.
    if (!c.name && (at_kw(K::INDEX) || at_kw(K::KEY))) {
      c.kind = TableConstraintKind::Index;
      c.index_type_display = advance().keyword == K::KEY ? KeyOrIndexDisplay::Key
                                                          : KeyOrIndexDisplay::Index;
      QX_RETURN_IF_ERROR(optional_index_name());
      QX_RETURN_IF_ERROR(using_type());
      QX_ASSIGN_OR_RETURN(c.columns, index_columns());
      QX_RETURN_IF_ERROR(trailing_options());
      return c;
    }
    if (!c.name && (at_kw(K::FULLTEXT) || at_kw(K::SPATIAL))) {
      c.kind = advance().keyword == K::FULLTEXT ? TableConstraintKind::Fulltext
                                                 : TableConstraintKind::Spatial;
      if (consume_kw(K::KEY)) {
        c.index_type_display = KeyOrIndexDisplay::Key;
      } else if (consume_kw(K::INDEX)) {
        c.index_type_display = KeyOrIndexDisplay::Index;
      }
      QX_RETURN_IF_ERROR(optional_index_name());
      QX_ASSIGN_OR_RETURN(c.columns, index_columns());
      return c;
    }
    return expected("UNIQUE, PRIMARY KEY, FOREIGN KEY, CHECK, INDEX or KEY");
  }

  // Reads (name = value, ...) for the WITH clause of tables and views. Option names are not
  // checked, and the list may be empty.
  Result<std::vector<SqlOption>> sql_options_parenthesized() {
    QX_RETURN_IF_ERROR(expect(T::LParen, "("));
    std::vector<SqlOption> out;
    if (!at(T::RParen)) {
      do {
        SqlOption o;
        QX_ASSIGN_OR_RETURN(o.name, ident());
        QX_RETURN_IF_ERROR(expect(T::Eq, "="));
        QX_ASSIGN_OR_RETURN(o.value, expr());
        out.push_back(std::move(o));
      } while (consume(T::Comma));
    }
    QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    return out;
  }

  // Reads what follows CREATE ... TABLE; the modifiers have already been set in c by create().
  // Column list, options and query are all optional, so this accepts CREATE TABLE t AS SELECT 1 as
  // well as a plain definition.
  Status create_table(CreateTable& c) {
    c.if_not_exists = consume_kws({K::IF, K::NOT, K::EXISTS});
    QX_ASSIGN_OR_RETURN(c.name, object_name());
    if (consume_kw(K::LIKE)) {
      QX_ASSIGN_OR_RETURN(ObjectName like, object_name());
      c.like = std::move(like);
    } else if (consume_kw(K::CLONE)) {
      QX_ASSIGN_OR_RETURN(ObjectName clone, object_name());
      c.clone = std::move(clone);
    }
    // As with INSERT, a parenthesis before a query word opens the source query and not a column
    // list. has_column_list records that parentheses were written even if they are empty.
    if (at(T::LParen) && !at_query_start(1)) {
      advance();
      c.has_column_list = true;
      if (!at(T::RParen)) {
        do {
          // The loop is written out instead of using parenthesized_list() because a trailing comma
          // is allowed here, and because the entries go into two different lists.
          if (at(T::RParen)) break;  // trailing comma
          if (at_table_constraint()) {
            QX_ASSIGN_OR_RETURN(TableConstraint tc, table_constraint());
            c.constraints.push_back(std::move(tc));
          } else {
            ColumnDef col;
            QX_ASSIGN_OR_RETURN(col.name, ident());
            QX_ASSIGN_OR_RETURN(col.data_type, data_type());
            for (;;) {
              QX_ASSIGN_OR_RETURN(std::optional<ColumnOptionDef> o, column_option());
              if (!o) break;
              col.options.push_back(std::move(*o));
            }
            c.columns.push_back(std::move(col));
          }
        } while (consume(T::Comma));
      }
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    if (at_kw(K::WITH) && peek(1).kind == T::LParen) {
      advance();
      QX_ASSIGN_OR_RETURN(c.with_options, sql_options_parenthesized());
    }
    for (;;) {
      // ENGINE is enough on its own, but DEFAULT and CHARSET must be followed by "=" to count as
      // table options. The options may come in any order and mix with COMMENT.
      if (at_kw(K::ENGINE) || ((at_kw(K::DEFAULT) || at_kw(K::CHARSET)) && peek(1).kind == T::Eq)) {
        SqlOption o;
        o.name = take_word();
        QX_RETURN_IF_ERROR(expect(T::Eq, "="));
        if (at(T::Word)) {
          // A bare word such as InnoDB is stored as an identifier, keyword or not; everything else
          // must be a single literal.
          o.value = Expr(take_word());
        } else {
          QX_ASSIGN_OR_RETURN(Value v, value());
          o.value = Expr(std::move(v));
        }
        c.table_options.push_back(std::move(o));
      } else if (consume_kw(K::COMMENT)) {
        consume(T::Eq);
        QX_ASSIGN_OR_RETURN(std::string s, literal_string());
        c.comment = std::move(s);
      } else {
        break;
      }
    }
    // AS may be omitted before a query, so a query word or a parenthesis at this point begins the
    // source as well.
    if (consume_kw(K::AS) || at_query_start() || at(T::LParen)) {
      QX_ASSIGN_OR_RETURN(Query q, query());
      c.query = box(std::move(q));
    }
    return Ok();
  }

  Status create_view(CreateView& v) {
    v.if_not_exists = consume_kws({K::IF, K::NOT, K::EXISTS});
    QX_ASSIGN_OR_RETURN(v.name, object_name());
    if (at(T::LParen)) {
      advance();
      if (!at(T::RParen)) {
        do {
          ViewColumnDef col;
          QX_ASSIGN_OR_RETURN(col.name, ident());
          // The type of a view column is optional. Since a type may be any word, the words that
          // open a column option have to be excluded, or in (a COMMENT 'x') COMMENT would be read
          // as the type.
          if (at(T::Word) && !at_column_option_start()) {
            QX_ASSIGN_OR_RETURN(DataType t, data_type());
            col.data_type = std::move(t);
          }
          std::vector<ColumnOption> opts;
          for (;;) {
            QX_ASSIGN_OR_RETURN(std::optional<ColumnOptionDef> o, column_option());
            if (!o) break;
            // Only the option itself is kept; a name given with CONSTRAINT is not carried over for
            // view columns.
            opts.push_back(std::move(o->option));
          }
          if (!opts.empty()) col.options = std::move(opts);
          v.columns.push_back(std::move(col));
        } while (consume(T::Comma));
      }
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    if (at_kw(K::WITH) && peek(1).kind == T::LParen) {
      advance();
      QX_ASSIGN_OR_RETURN(v.options, sql_options_parenthesized());
    }
    if (consume_kws({K::CLUSTER, K::BY})) {
      QX_RETURN_IF_ERROR(expect(T::LParen, "("));
      QX_ASSIGN_OR_RETURN(v.cluster_by, expr_list());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    if (consume_kw(K::COMMENT)) {
      consume(T::Eq);
      QX_ASSIGN_OR_RETURN(std::string s, literal_string());
      v.comment = std::move(s);
    }
    if (consume_kw(K::TO)) {
      QX_ASSIGN_OR_RETURN(ObjectName to, object_name());
      v.to = std::move(to);
    }
    QX_RETURN_IF_ERROR(expect_kw(K::AS));
    QX_ASSIGN_OR_RETURN(Query q, query());
    v.query = box(std::move(q));
    // WITH NO is unambiguous at this point, since the query is complete and its own WITH forms are
    // matched as whole phrases.
    if (at_kw(K::WITH) && at_kw(K::NO, 1)) {
      advance();
      advance();
      // The words are compared by text, which works for both although SCHEMA is a keyword and
      // BINDING is not.
      for (const char* w : {"SCHEMA", "BINDING"}) {
        if (!(at(T::Word) && upper_ascii(peek().text) == w)) return expected(w);
        advance();
      }
      v.with_no_schema_binding = true;
    }
    return Ok();
  }

  // Must contain the options that can directly follow the name of a view column. A word missing
  // here would be taken as a data type.
  bool at_column_option_start() const {
    const Token& t = peek();
    return !t.quote_style &&
           in_list(t.keyword, {K::NOT, K::NULL_, K::DEFAULT, K::PRIMARY, K::UNIQUE, K::CHECK,
                               K::REFERENCES, K::CONSTRAINT, K::COLLATE, K::COMMENT});
  }

  Status create_index(CreateIndex& i) {
    i.concurrently = consume_kw(K::CONCURRENTLY);
    i.if_not_exists = consume_kws({K::IF, K::NOT, K::EXISTS});
    // The index name may be left out, which shows by ON coming directly after CREATE INDEX.
    if (!at_kw(K::ON)) {
      QX_ASSIGN_OR_RETURN(ObjectName n, object_name());
      i.name = std::move(n);
    }
    QX_RETURN_IF_ERROR(expect_kw(K::ON));
    QX_ASSIGN_OR_RETURN(i.table_name, object_name());
    if (consume_kw(K::USING)) {
      QX_ASSIGN_OR_RETURN(Ident u, ident());
      i.using_ = std::move(u);
    }
    QX_ASSIGN_OR_RETURN(i.columns, index_columns());
    if (consume_kw(K::INCLUDE)) {
      QX_ASSIGN_OR_RETURN(i.include, parenthesized_idents());
    }
    if (consume_kws({K::NULLS, K::NOT, K::DISTINCT})) {
      i.nulls_distinct = false;
    } else if (consume_kws({K::NULLS, K::DISTINCT})) {
      i.nulls_distinct = true;
    }
    if (at_kw(K::WITH) && peek(1).kind == T::LParen) {
      advance();
      advance();
      // The parameters of WITH are read as expressions, so fillfactor = 70 becomes a comparison
      // node and not a pair of name and value as for tables.
      QX_ASSIGN_OR_RETURN(i.with, expr_list());
      QX_RETURN_IF_ERROR(expect(T::RParen, ")"));
    }
    QX_RETURN_IF_ERROR(expr_after(K::WHERE, i.predicate));
    return Ok();
  }

  // Ends with the Eof token and keeps its size after construction, so references to tokens stay
  // valid during the whole parse. Tokens behind the cursor may have lost their text.
  std::vector<Token> toks_;
  // Index of the current token, at most that of Eof. Only try_parenthesized_query() sets it back.
  size_t pos_ = 0;
  const Dialect& dialect_;
  // Levels now open across all nested calls; changed only through enter() and DepthGuard.
  int depth_ = 0;
  // A count and not a flag, because attempts nest: when an inner one ends, the outer one may still
  // go back, and the tokens must go on being copied.
  int speculating_ = 0;
  // Set between the moment an inner ARRAY type takes ">>" and the moment the type around it uses
  // up the second half.
  bool half_closer_pending_ = false;
  int open_angle_types_ = 0;  // ARRAY< ... > types being parsed around this point
  std::unordered_set<size_t> failed_attempts_;  // token positions
};

Location end_location(std::string_view text) {
  Location loc{1, 1};
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++loc.line;
      loc.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Counts characters and not bytes: UTF-8 continuation bytes are skipped, so a two-byte
      // letter moves the column by one.
      ++loc.column;
    }
  }
  return loc;
}

// Applied at the entry points only, so messages inside the parser stay bare and get the prefix
// once, whether they come from the tokenizer or from the parser.
std::string with_prefix(std::string message) {
  return std::string(kParserErrorPrefix) + message;
}

}  // namespace

// Parses a whole script and returns its statements in order. It is all or nothing: an error in the
// third statement also discards the first two.
Result<std::vector<Statement>> parse(std::string_view text, const Dialect& dialect) {
  auto tokens = tokenize_significant(text);
  if (!tokens) return Err(with_prefix(std::move(tokens).error()));
  Parser p(std::move(*tokens), dialect, end_location(text));
  auto r = p.statements();
  if (!r) return Err(with_prefix(std::move(r).error()));
  return r;
}

// For a text that holds a single expression, with no statement around it; anything left after the
// expression is an error.
Result<Expr> parse_expression(std::string_view text, const Dialect& dialect) {
  auto tokens = tokenize_significant(text);
  if (!tokens) return Err(with_prefix(std::move(tokens).error()));
  Parser p(std::move(*tokens), dialect, end_location(text));
  auto r = p.expression_only();
  if (!r) return Err(with_prefix(std::move(r).error()));
  return r;
}

Result<DataType> parse_data_type(std::string_view text) {
  auto tokens = tokenize_significant(text);
  if (!tokens) return Err(with_prefix(std::move(tokens).error()));
  // Takes no dialect from the caller: type parsing does not consult it, and the parser needs one
  // only for its constructor.
  Parser p(std::move(*tokens), kGenericDialect, end_location(text));
  auto r = p.data_type_only();
  if (!r) return Err(with_prefix(std::move(r).error()));
  return r;
}

}  // namespace quorlix::sql
