// Text operators and YEAR extraction: the row-level algorithms and the
// column kernels the evaluator runs for LIKE, POSITION, SUBSTRING, LENGTH,
// EXTRACT(YEAR ...) and the OR-of-equalities membership test over TEXT.
//
// Protocol: texts are UTF-8 (Arrow Utf8, 32-bit offsets); a character is one
// Unicode scalar value, recognised by its lead byte; positions and lengths
// count characters; equality is byte equality. A NULL operand row gives a
// NULL result row. Kernels take evaluated columns of one batch and build a
// new column of the same row count; they never reserve memory themselves
// (the evaluator's per-node reservation pays for their output), except the
// membership set of five or more literals, which `string_membership` reserves
// for the duration of one pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "expr.h"

namespace quorlix::expr {

// ---- Row-level algorithms -----------------------------------------------------

// Number of characters (Unicode scalar values) of a UTF-8 text.
int64_t char_count(std::string_view text);

// True when the whole `value` matches the whole LIKE `pattern` ('%' any run of
// characters, '_' exactly one character, everything else itself; no escape).
bool like(std::string_view value, std::string_view pattern);

// A constant LIKE pattern compiled once per evaluation. It borrows the
// pattern text, which must outlive it.
class LikePattern {
 public:
  // The shapes a column loop can test without the general matcher.
  enum class Form : uint8_t {
    Exact,         // no '%', no '_'
    Prefix,        // F%
    Suffix,        // %L
    PrefixSuffix,  // F%L
    Contains,      // %I%
    Pieces,        // three or more pieces, no '_'
    General,       // has '_'
  };

  explicit LikePattern(std::string_view pattern);
  // Whether the non-NULL text `value` matches.
  bool matches(std::string_view value) const;

  const std::vector<std::string_view>& pieces() const { return pieces_; }
  bool has_underscore() const { return has_underscore_; }
  Form form() const { return form_; }
  std::string_view text() const { return pattern_; }

 private:
  std::vector<std::string_view> pieces_;  // the text cut at every '%'
  std::vector<std::string_view> finders_; // inner pieces searched in order
  std::string_view pattern_;
  bool has_underscore_ = false;
  Form form_ = Form::General;
};

// POSITION(needle IN haystack): 1 + characters before the first occurrence
// of the needle's bytes, or 0 when there is none (an empty needle is at 1).
int64_t position(std::string_view needle, std::string_view haystack);

// SUBSTRING with `skip` characters passed over and up to `take` kept.
std::string_view substring(std::string_view text, uint64_t skip, uint64_t take);

// The proleptic Gregorian year (astronomical numbering) of a day count since
// 1970-01-01, or nothing when it lies outside the supported year range.
inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;
std::optional<int64_t> civil_year(int64_t days);

// ---- Column kernels -----------------------------------------------------------

// Validity of rows [0, length) of an array as a fresh (or shared, when the
// array is not sliced) bitmap starting at bit 0; null when no row is NULL.
arrow::BufferRef validity_bitmap(const arrow::ArrayData& array);
// Validity of rows where both arrays are non-NULL; null when none is NULL.
arrow::BufferRef validity_and(const arrow::ArrayData& a, const arrow::ArrayData& b);

// LIKE of every row against a compiled pattern; NULL rows stay NULL; each
// non-NULL result is inverted when `negated`.
arrow::ArrayRef like_column(const arrow::ArrayData& values, const LikePattern& pattern,
                            bool negated);
// LIKE row by row against a column of patterns.
arrow::ArrayRef like_columns(const arrow::ArrayData& values, const arrow::ArrayData& patterns,
                             bool negated);
// POSITION per row, as Decimal128(38, 0).
arrow::ArrayRef position_column(const arrow::ArrayData& needles,
                                const arrow::ArrayData& haystacks);
// SUBSTRING per row, as Utf8.
Result<arrow::ArrayRef> substring_column(const arrow::ArrayData& values, uint64_t skip,
                                         uint64_t take);
// LENGTH per row (characters), as Decimal128(38, 0).
arrow::ArrayRef length_column(const arrow::ArrayData& values);
// EXTRACT(YEAR ...) of a Date32 column, as Decimal128(38, 0); a year outside
// the supported range fails the whole column with "date out of range".
Result<arrow::ArrayRef> year_column(const arrow::ArrayData& dates);

// Membership of every row in a set of literals: true when the row's text
// equals one of them, false when it equals none, NULL when the row is NULL.
// Up to four literals are compared directly (length first, then bytes); more
// go through a hash set built once.
arrow::ArrayRef membership_column(const arrow::ArrayData& values,
                                  const std::vector<std::string_view>& literals);

// ---- OR-of-equalities membership over TEXT -------------------------------------

// Walks an OR tree (left operand before right, without recursion, so chains
// of any length are safe) and hands each '=' term's TEXT literal to `sink`.
// Accepted: OR nodes of accepted operands; the literal FALSE (contributes
// nothing); '=' between two TEXT operands of which exactly one is a non-NULL
// TEXT literal and the other is structurally equal to every other term's
// (stored in `common`). Anything else makes the tree ineligible: false.
// A NULL literal term is refused so that such a tree keeps SQL's three-valued
// OR (x NOT IN ('a', NULL) must be NULL, never TRUE).
bool string_terms(const Expr& expression, const Expr*& common,
                  const std::function<void(std::string_view)>& sink);

// Term count above which the membership pass reserves a hash set.
inline constexpr uint64_t kMembershipSlots = 4;
inline constexpr uint64_t kMembershipBytesPerTerm = 64;
inline constexpr uint64_t kMembershipBaseBytes = 256;

// The membership road for an OR node: nothing when the tree does not have
// the shape (or has fewer than two '=' terms), else the BOOLEAN column or a
// message. Evaluates the common operand once (defined with the evaluator,
// whose recursion it enters).
std::optional<Result<arrow::ArrayRef>> string_membership(const Expr& expression, const Input& input,
                                                         const memory::Budget& budget);

// Remembers, for every OR node it has been asked about, whether the node has
// the membership shape with at least two '=' terms. Each OR component is
// classified bottom-up in one pass, so an evaluator that asks at every OR
// node of a long chain does linear work in total. Answers agree exactly with
// string_terms.
class MembershipShapes {
 public:
  bool applies(const Expr& or_node);

 private:
  struct Shape {
    bool eligible = false;
    const Expr* common = nullptr;
    uint64_t count = 0;
  };
  std::unordered_map<const Expr*, Shape> shapes_;
};

}  // namespace quorlix::expr
