// The CorrelatedMark operator and the planning of correlated EXISTS /
// COUNT(*) subqueries into it. See correlated.h.
#include "rel/correlated.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>

#include "arrow/compute/sort_key.h"

#include "bind.h"
#include "common/saturating.h"
#include "join_filter.h"
#include "rel/operators.h"
#include "rel/planner.h"
#include "sql/printer.h"
#include "sql/tokenizer.h"
#include "syntax.h"

namespace quorlix::rel {

namespace {

using Clock = std::chrono::steady_clock;

Status cancelled_check(const execute::Options& options) {
  if (options.cancelled()) return Err(std::string(kCancelled));
  return Ok();
}

// State of one run of the operator for the pairwise road. Either inner or inner_files is filled,
// never both, because the choice follows context.spill; the reservations must live as long as the
// batches they pay for.
struct CorrelatedRun {
  const op::CorrelatedMark& mark;
  RunContext& context;
  const join_filter::JoinFilter& filter;
  uint64_t step = 0;
  std::vector<arrow::BatchRef> inner;
  std::vector<memory::Reservation> inner_reservations;
  // With a spill store the inner input lives here instead, one slice of at
  // most `step` rows per file, in input order.
  std::vector<spill::SpillFile> inner_files;
  double filter_seconds = 0;
  uint64_t spill_reads = 0;

  // Pairs of row `row` of `outer` with every inner row for which the
  // predicate is TRUE, added to `count` by the mode's rule: the kept
  // batches first, then the spill files, each read back for this row.
  Status count_row(const arrow::RecordBatch& outer, int64_t row, uint64_t& count) {
    for (const arrow::BatchRef& batch : inner) QX_RETURN_IF_ERROR(count_batch(outer, row, batch, count));
    for (const spill::SpillFile& file : inner_files) {
      QX_ASSIGN_OR_RETURN(spill::SpillBatch read, file.read_batch());
      ++spill_reads;
      QX_RETURN_IF_ERROR(count_batch(outer, row, read.batch, count));
    }
    return Ok();
  }

  // Compares one outer row with a whole inner batch, in slices of at most `step` rows. Each slice
  // is evaluated as index pairs: the left index repeats `row` and the right index runs from 0 to l
  // - 1, so row 7 against three inner rows gives (7,0), (7,1), (7,2). In the EXISTS modes the loop
  // does not stop at the first match, so an error the filter raises on a later pair still fails
  // the query.
  Status count_batch(const arrow::RecordBatch& outer, int64_t row, const arrow::BatchRef& batch,
                     uint64_t& count) {
    const memory::Budget& budget = context.budget;
    {
      const int64_t rows = batch->num_rows;
      for (int64_t first = 0; first < rows; first += int64_t(step)) {
        QX_RETURN_IF_ERROR(cancelled_check(context.options));
        const auto start = Clock::now();
        const int64_t length = std::min<int64_t>(int64_t(step), rows - first);
        const uint64_t l = uint64_t(length);
        // Keeps 8 * l + 256 below from overflowing; the 8 bytes per pair are the two uint32
        // indices.
        if (l >= (uint64_t(1) << 61)) return Err("correlated indices overflow");
        QX_ASSIGN_OR_RETURN(memory::Reservation indexes, budget.reserve(8 * l + 256));
        // The filter takes 32-bit row indices, so a larger row must fail here and not wrap in the
        // cast below.
        if (uint64_t(row) > UINT32_MAX) return Err("correlated row overflow");
        const arrow::BatchRef slice = length == rows ? batch : batch->slice(first, length);
        const std::vector<uint32_t> left_rows(static_cast<size_t>(l), static_cast<uint32_t>(row));
        std::vector<uint32_t> right_rows(static_cast<size_t>(l));
        for (uint32_t i = 0; i < uint32_t(l); ++i) right_rows[i] = i;
        QX_ASSIGN_OR_RETURN(join_filter::JoinFilter::Evaluated verdict,
                            filter.eval(outer, *slice, left_rows.data(), right_rows.data(), l, budget));
        const arrow::ArrayData& truth = *verdict.value.array;
        uint64_t matched = 0;
        for (int64_t i = 0; i < length; ++i) matched += join_filter::passes(truth, i);
        if (mark.mode == correlated::kCount) {
          if (__builtin_add_overflow(count, matched, &count)) return Err("aggregate count overflow");
        } else {
          // Saturates at 1: a later slice without matches must not reset a match already found.
          count = (count == 1 || matched != 0) ? 1 : 0;
        }
        filter_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
    return Ok();
  }

  // Turns the per-row counts into the mark column, with no NULLs in any mode. kCount gives an
  // integer as Decimal128(38, 0), kExists is true for a count above 0, and the remaining mode is
  // true for a count of 0. Only the comparison with 0 matters outside kCount, so the search road
  // may pass full counts where the pairwise road passes 0 or 1.
  Result<arrow::ArrayRef> mark_array(const std::vector<uint64_t>& counts) const {
    if (mark.mode == correlated::kCount) {
      arrow::Decimal128Builder out(38, 0);
      out.reserve(int64_t(counts.size()));
      for (uint64_t c : counts) out.append(types::int128(c));
      return out.finish_unchecked();
    }
    arrow::BooleanBuilder out;
    out.reserve(int64_t(counts.size()));
    for (uint64_t c : counts) out.append(mark.mode == correlated::kExists ? c > 0 : c == 0);
    return out.finish();
  }
};

// ---- the search road ----------------------------------------------------------
//
// A predicate that is an AND of comparisons "outer column OP inner column"
// (one engine type per comparison) is TRUE for a pair exactly when every
// equality holds and the inner bound column lies inside every bound the
// outer row sets. So the inner rows are grouped once by their equality
// columns and sorted by the bound column within each group; an outer row's
// count is then a group look-up and two binary searches. A row with a NULL
// (or a REAL NaN, which no comparison accepts) in any compared column can
// make no term TRUE: it counts nothing on either side.

enum class Family : uint8_t { Exact, Date, Real, Text };

// Groups types by how their values are compared. INTEGER and DECIMAL share Exact since both are
// read as 128-bit numbers; a type without a family sends the whole predicate to the pairwise road.
std::optional<Family> family_of(types::Type type) {
  switch (type.tag) {
    case types::Tag::Int:
    case types::Tag::Decimal:
      return Family::Exact;
    case types::Tag::Date:
      return Family::Date;
    case types::Tag::Float:
      return Family::Real;
    case types::Tag::Text:
      return Family::Text;
    default:
      return std::nullopt;
  }
}

// outer column `outer` OP inner column `inner`, the outer column read first.
struct SearchTerm {
  uint64_t outer = 0;
  uint64_t inner = 0;
  expr::Op op = expr::Op::Eq;
  types::Type type;
  Family family = Family::Exact;
};

// A predicate taken apart for the search road. Both lists may be empty, as for the predicate TRUE;
// then every inner row matches every outer row.
struct SearchShape {
  std::vector<SearchTerm> equal;
  std::vector<SearchTerm> bounds;  // all on one inner column
};

// Walks the AND tree with an explicit stack and sorts its comparisons into equalities and bounds.
// Columns below `left_width` belong to the outer side, and the rest are inner, renumbered from 0.
// Anything that does not fit returns none, which costs only speed because the pairwise road
// evaluates the same predicate.
std::optional<SearchShape> search_shape(const expr::Expr& predicate, uint64_t left_width) {
  SearchShape shape;
  std::vector<const expr::Expr*> stack{&predicate};
  while (!stack.empty()) {
    const expr::Expr* e = stack.back();
    stack.pop_back();
    if (const auto* literal = e->as<expr::kind::Literal>()) {
      const bool* truth = std::get_if<bool>(&literal->value);
      // A TRUE term restricts nothing and is dropped. FALSE, NULL or a non-boolean literal is left
      // to the pairwise road.
      if (truth == nullptr || !*truth) return std::nullopt;
      continue;
    }
    const auto* b = e->as<expr::kind::Binary>();
    if (b == nullptr) return std::nullopt;
    if (b->op == expr::Op::And) {
      // Right goes on first so that left is popped first and the terms keep their written order.
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    const auto* l = b->left->as<expr::kind::Column>();
    const auto* r = b->right->as<expr::kind::Column>();
    // Ne is refused because the values it accepts form two ranges, not one. The two types must be
    // equal since the search compares bare numbers, with no step that would bring different
    // decimal scales together.
    if (!expr::is_comparison(b->op) || b->op == expr::Op::Ne || l == nullptr || r == nullptr ||
        !(b->left->type == b->right->type)) {
      return std::nullopt;
    }
    const std::optional<Family> family = family_of(b->left->type);
    if (!family) return std::nullopt;
    SearchTerm term;
    if (l->index < left_width && r->index >= left_width) {
      term = SearchTerm{l->index, r->index - left_width, b->op, b->left->type, *family};
    } else if (r->index < left_width && l->index >= left_width) {
      // The inner column stands on the left, so the comparison is turned round. With left_width 3,
      // "column 5 < column 1" becomes outer 1, inner 2 and the operator Gt.
      term = SearchTerm{r->index, l->index - left_width, expr::mirrored(b->op), b->left->type, *family};
    } else {
      return std::nullopt;
    }
    (term.op == expr::Op::Eq ? shape.equal : shape.bounds).push_back(term);
  }
  // Each group is sorted by a single column, so bounds on two different inner columns cannot be
  // answered by one range.
  for (const SearchTerm& t : shape.bounds) {
    if (t.inner != shape.bounds.front().inner) return std::nullopt;
  }
  return shape;
}

// Whether a column in the engine's form is one this road reads.
bool readable(const arrow::ArrayData& a, Family family) {
  switch (family) {
    case Family::Exact: return a.id() == arrow::TypeId::Decimal128;
    case Family::Date: return a.id() == arrow::TypeId::Date32;
    case Family::Real: return a.id() == arrow::TypeId::Float64;
    case Family::Text: return a.id() == arrow::TypeId::Utf8 || a.id() == arrow::TypeId::LargeUtf8;
  }
  return false;
}

// Row i as a number ordered like the engine's comparison (REAL by its order
// image, in which -0.0 is +0.0); none for NULL and NaN.
std::optional<types::int128> number_at(const arrow::ArrayData& a, int64_t i, Family family) {
  if (!a.is_valid(i)) return std::nullopt;
  switch (family) {
    case Family::Exact: return a.decimal_value(i);
    case Family::Date: return types::int128(a.values<int32_t>()[i]);
    case Family::Real: {
      const double d = a.values<double>()[i];
      if (std::isnan(d)) return std::nullopt;
      return types::int128(arrow::compute::double_image(d));
    }
    case Family::Text: break;
  }
  return std::nullopt;
}

// The bytes of row i's value in the equality key; false for NULL and NaN.
bool append_key(const arrow::ArrayData& a, int64_t i, Family family, std::string& key) {
  if (family == Family::Text) {
    if (!a.is_valid(i)) return false;
    const std::string_view v = a.binary_value(i);
    const uint64_t n = v.size();
    // The length goes ahead of the bytes so that neighbouring text columns cannot run together:
    // without it ("ab", "c") and ("a", "bc") would give the same key.
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v);
    return true;
  }
  // Numbers take a fixed 16 bytes and need no length. When this fails, key may already hold the
  // bytes of earlier columns, so the caller must discard it.
  const std::optional<types::int128> v = number_at(a, i, family);
  if (!v) return false;
  key.append(reinterpret_cast<const char*>(&*v), sizeof *v);
  return true;
}

// The inner rows grouped by their equality columns, each group's bound
// values sorted. Text bound values point into the inner batches, which the
// run keeps for as long as the index lives.
struct SearchIndex {
  SearchShape shape;
  // Maps the key bytes of the equality columns to a group number, given out in order of first
  // appearance. It stays empty when there are no equalities; all rows then belong to group 0.
  std::unordered_map<std::string, uint64_t> groups;
  std::vector<uint64_t> begin;  // group g holds entries [begin[g], begin[g + 1])
  // At most one of numbers and texts is filled, by the family of the bound column. Without bounds
  // both stay empty and the counts come from begin alone.
  std::vector<types::int128> numbers;
  std::vector<std::string_view> texts;
  std::vector<memory::Reservation> reservations;

  bool text_bounds() const { return !shape.bounds.empty() && shape.bounds.front().family == Family::Text; }
};

// Every column a list of terms reads on one side, in the engine's form (a
// column read by several terms once); none when one is in a form this road
// does not read.
Result<std::optional<std::map<uint64_t, expr::Value>>> side_columns(const arrow::RecordBatch& batch,
                                                                    const SearchShape& shape, bool outer,
                                                                    const memory::Budget& budget) {
  // Keyed by column position on the chosen side, so a column used in several terms is normalized
  // and charged once.
  std::map<uint64_t, expr::Value> columns;
  for (const auto* list : {&shape.equal, &shape.bounds}) {
    for (const SearchTerm& t : *list) {
      const uint64_t c = outer ? t.outer : t.inner;
      if (columns.contains(c)) continue;
      if (c >= uint64_t(batch.num_columns())) return Err("internal: correlated search column");
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(batch.column(int(c)), t.type, budget));
      // An unreadable form is not an error: the empty result tells the caller to leave the search
      // road.
      if (!readable(*v.array, t.family)) return std::optional<std::map<uint64_t, expr::Value>>();
      columns.emplace(c, std::move(v));
    }
  }
  return std::optional<std::map<uint64_t, expr::Value>>(std::move(columns));
}

// The index over the kept inner batches, or none when a column comes in a
// form this road does not read (the pairs are then compared one by one).
Result<std::optional<SearchIndex>> build_search(SearchShape shape, const std::vector<arrow::BatchRef>& inner,
                                                const execute::Options& options, const memory::Budget& budget) {
  // Builds the index in two passes. The first gives each usable row a group, stores its bound
  // value in arrival order and counts the group's size; the second turns the sizes into offsets
  // and puts the values in (group, value) order. The entries and sizes must grow for the same
  // rows, or the offsets would no longer match the sorted values.
  SearchIndex index;
  index.shape = std::move(shape);
  const SearchShape& sh = index.shape;
  const bool text = index.text_bounds();
  // (group, position of the value) per kept inner row, sorted afterwards.
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  std::vector<uint64_t> sizes;
  // Without equalities group 0 must exist even for an empty inner side, because search_counts
  // reads begin[0] and begin[1].
  if (sh.equal.empty()) sizes.push_back(0);
  std::string key;
  for (const arrow::BatchRef& batch : inner) {
    QX_RETURN_IF_ERROR(cancelled_check(options));
    QX_ASSIGN_OR_RETURN(auto columns, side_columns(*batch, sh, false, budget));
    if (!columns) return std::optional<SearchIndex>();
    const int64_t rows = batch->num_rows;
    // Per row: an entry, a value, and at worst a new group's key and slot.
    uint64_t bytes = 0;
    // Comes to 48 bytes per row without equalities, and 48 + 96 + 16 = 160 with one. The charge is
    // made per batch before its rows are indexed.
    uint64_t per_row = sizeof(std::pair<uint64_t, uint64_t>) + sizeof(types::int128) + 16;
    if (!sh.equal.empty()) per_row += 96 + 16 * sh.equal.size();
    if (__builtin_mul_overflow(uint64_t(rows), per_row, &bytes)) return Err("correlated search size overflow");
    // Text keys have no fixed size, so the memory of the whole column is charged as the bound for
    // the copied bytes.
    for (const SearchTerm& t : sh.equal) {
      if (t.family == Family::Text) bytes = sat_add(bytes, uint64_t(arrow::memory_size(*columns->at(t.inner).array)));
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(sat_add(bytes, 256)));
    index.reservations.push_back(std::move(r));
    for (int64_t i = 0; i < rows; ++i) {
      uint64_t group = 0;
      if (!sh.equal.empty()) {
        key.clear();
        bool ok = true;
        for (const SearchTerm& t : sh.equal) ok = ok && append_key(*columns->at(t.inner).array, i, t.family, key);
        // Skipped before a group is made, so a row with NULL or NaN in an equality column leaves
        // no trace in the index.
        if (!ok) continue;
        // The current map size is the next free group number, and sizes grows with it, so
        // sizes[group] is valid for each number given out.
        auto [it, added] = index.groups.try_emplace(key, index.groups.size());
        if (added) sizes.push_back(0);
        group = it->second;
      }
      if (!sh.bounds.empty()) {
        const SearchTerm& t = sh.bounds.front();
        const arrow::ArrayData& a = *columns->at(t.inner).array;
        if (text) {
          // The row's group may have just been created; it then stays with size 0 unless another
          // row fills it, and a look-up there finds an empty range.
          if (!a.is_valid(i)) continue;
          index.texts.push_back(a.binary_value(i));
          entries.emplace_back(group, index.texts.size() - 1);
        } else {
          const std::optional<types::int128> v = number_at(a, i, t.family);
          if (!v) continue;
          index.numbers.push_back(*v);
          entries.emplace_back(group, index.numbers.size() - 1);
        }
      }
      // Reached only by rows that passed every NULL and NaN test, which makes the size usable as a
      // match count when there are no bounds.
      ++sizes[group];
    }
  }
  // Running sums of the sizes: {2, 0, 3} gives begin {0, 2, 2, 5}, so group 1 is empty and group 2
  // holds entries 2 to 4.
  index.begin.assign(sizes.size() + 1, 0);
  for (size_t g = 0; g < sizes.size(); ++g) index.begin[g + 1] = index.begin[g] + sizes[g];
  if (!sh.bounds.empty()) {
    // Values in group order, each group's sorted.
    if (text) {
      // Sorting by group number first puts the groups in the order begin assumes. The comparison
      // reads the values through their old positions, so texts must not change until the sort is
      // done.
      std::sort(entries.begin(), entries.end(), [&](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : index.texts[x.second] < index.texts[y.second];
      });
      std::vector<std::string_view> sorted;
      sorted.reserve(entries.size());
      for (const auto& e : entries) sorted.push_back(index.texts[e.second]);
      index.texts = std::move(sorted);
    } else {
      std::sort(entries.begin(), entries.end(), [&](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : index.numbers[x.second] < index.numbers[y.second];
      });
      // The sorted copy replaces the arrival order; from here on the positions held in entries are
      // no longer valid.
      std::vector<types::int128> sorted;
      sorted.reserve(entries.size());
      for (const auto& e : entries) sorted.push_back(index.numbers[e.second]);
      index.numbers = std::move(sorted);
    }
  }
  return std::optional<SearchIndex>(std::move(index));
}

// Narrows [lo, hi) of one group's sorted values to those v with
// "x OP v" TRUE.
template <class V>
void narrow(const std::vector<V>& values, expr::Op op, const V& x, uint64_t& lo, uint64_t& hi) {
  // The range only ever shrinks from one side, so several bounds can be applied in turn. For
  // values {1, 3, 3, 7} and x = 3, Lt moves lo to 3 and leaves the 7, while Le moves lo to 1 and
  // leaves three values.
  const auto first = values.begin() + int64_t(lo);
  const auto last = values.begin() + int64_t(hi);
  switch (op) {
    case expr::Op::Lt:  // v > x
      lo = uint64_t(std::upper_bound(first, last, x) - values.begin());
      break;
    case expr::Op::Le:  // v >= x
      lo = uint64_t(std::lower_bound(first, last, x) - values.begin());
      break;
    case expr::Op::Gt:  // v < x
      hi = uint64_t(std::lower_bound(first, last, x) - values.begin());
      break;
    case expr::Op::Ge:  // v <= x
      hi = uint64_t(std::upper_bound(first, last, x) - values.begin());
      break;
    // search_shape puts only the four operators above into bounds, so no other one arrives here.
    default:
      break;
  }
}

// The counts of the rows of one outer slice; false when one of its columns
// comes in a form this road does not read.
Result<bool> search_counts(const SearchIndex& index, const arrow::RecordBatch& slice, const execute::Options& options,
                           const memory::Budget& budget, std::vector<uint64_t>& counts) {
  const SearchShape& sh = index.shape;
  QX_ASSIGN_OR_RETURN(auto columns, side_columns(slice, sh, true, budget));
  // Returns before the first push, so counts is still empty and the caller can fill it pair by
  // pair.
  if (!columns) return false;
  const bool text = index.text_bounds();
  std::string key;
  for (int64_t row = 0; row < slice.num_rows; ++row) {
    // Checks for cancellation once per 1024 rows, starting with row 0.
    if ((row & 1023) == 0) QX_RETURN_IF_ERROR(cancelled_check(options));
    uint64_t group = 0;
    bool found = true;
    if (!sh.equal.empty()) {
      // The key must be built with the same terms in the same order as in build_search, or equal
      // values would not meet.
      key.clear();
      for (const SearchTerm& t : sh.equal) found = found && append_key(*columns->at(t.outer).array, row, t.family, key);
      if (found) {
        const auto it = index.groups.find(key);
        found = it != index.groups.end();
        if (found) group = it->second;
      }
    }
    // An outer row without a group gets the empty range [0, 0). Otherwise the range starts as the
    // whole group, which is already the answer when there are no bounds.
    uint64_t lo = found ? index.begin[group] : 0;
    uint64_t hi = found ? index.begin[group + 1] : 0;
    for (const SearchTerm& t : sh.bounds) {
      if (lo >= hi) break;
      const arrow::ArrayData& a = *columns->at(t.outer).array;
      if (text) {
        if (!a.is_valid(row)) {
          // A NULL bound makes its comparison not TRUE for every inner row, so the range is
          // emptied.
          hi = lo;
          break;
        }
        narrow(index.texts, t.op, a.binary_value(row), lo, hi);
      } else {
        const std::optional<types::int128> x = number_at(a, row, t.family);
        if (!x) {
          hi = lo;
          break;
        }
        narrow(index.numbers, t.op, *x, lo, hi);
      }
    }
    // Pushes exactly one count per outer row, including rows that match nothing; mark_array relies
    // on this to keep the column as long as the slice.
    counts.push_back(hi > lo ? hi - lo : 0);
  }
  return true;
}

}  // namespace

// Runs in two phases: the right input is read to its end and kept, in memory or in spill files,
// and only then is the left input run. Each left slice gets its counts from the search index if
// there is one, else from count_row, and goes to the sink with the mark as its last column. Left
// rows are neither dropped nor reordered.
Status run_correlated_mark(const Node& node, const op::CorrelatedMark& mark, RunContext& context,
                           const Sink& sink) {
  const memory::Budget& budget = context.budget;
  // A step of 0 would keep the slicing loops from advancing, so it is raised to 1.
  const uint64_t step = context.options.batch_rows == 0 ? 1 : context.options.batch_rows;
  const uint64_t left_width = mark.left->schema->num_fields();
  const uint64_t right_width = mark.right->schema->num_fields();

  std::vector<arrow::BatchRef> inner;
  std::vector<memory::Reservation> inner_reservations;
  std::vector<spill::SpillFile> inner_files;
  QX_RETURN_IF_ERROR(mark.right->run(context, [&](arrow::BatchRef batch) -> Status {
    QX_RETURN_IF_ERROR(cancelled_check(context.options));
    if (context.spill) {
      // Slicing before writing bounds what count_row has to load at once when it reads a file
      // back.
      for (int64_t first = 0; first < batch->num_rows; first += int64_t(step)) {
        const int64_t length = std::min<int64_t>(int64_t(step), batch->num_rows - first);
        QX_ASSIGN_OR_RETURN(spill::SpillFile file,
                            context.spill->write_batch(*batch->slice(first, length)));
        inner_files.push_back(std::move(file));
      }
      return Ok();
    }
    const uint64_t bytes = arrow::memory_size(*batch);
    // Guards the + 256 of the reservation below against wrapping.
    if (bytes >= UINT64_MAX - 256) return Err("correlated retention overflow");
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes + 256));
    inner_reservations.push_back(std::move(r));
    inner.push_back(std::move(batch));
    return Ok();
  }));

  uint64_t fields = 0;
  // With at most 2^57 - 1 fields, fields * 128 is at most 2^64 - 128 and cannot wrap; the last
  // test then leaves room for the + 256. The order of the tests matters, since each one makes the
  // next safe to compute.
  if (__builtin_add_overflow(left_width, right_width, &fields) || fields > (uint64_t(1) << 57) - 1 ||
      fields * 128 >= UINT64_MAX - 256) {
    return Err("correlated metadata overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation metadata, budget.reserve(fields * 128 + 256));
  const arrow::SchemaRef both = combined(mark.left->schema->fields, mark.right->schema->fields);
  // Made even when the search road may serve, because a single outer slice in an unreadable form
  // still needs the pairwise filter.
  QX_ASSIGN_OR_RETURN(join_filter::JoinFilter filter, join_filter::JoinFilter::make(mark.predicate, both->fields));
  // The inner batches move into run together with their reservations and stay there until both
  // phases are over; the search index is built from run.inner, not from the emptied local.
  CorrelatedRun run{mark, context, filter, step, std::move(inner), std::move(inner_reservations),
                    std::move(inner_files)};
  std::optional<SearchIndex> search;
  // The index reads its rows from memory, so it is not built when the inner side was spilled.
  if (context.options.optimise && !context.spill) {
    if (std::optional<SearchShape> shape = search_shape(mark.predicate, left_width)) {
      QX_ASSIGN_OR_RETURN(search, build_search(std::move(*shape), run.inner, context.options, budget));
    }
  }

  // The status is kept and not returned at once, so that the metrics below are added even when the
  // left input or the sink fails.
  Status result = mark.left->run(context, [&](arrow::BatchRef batch) -> Status {
    const int64_t rows = batch->num_rows;
    for (int64_t first = 0; first < rows; first += int64_t(step)) {
      QX_RETURN_IF_ERROR(cancelled_check(context.options));
      const int64_t length = std::min<int64_t>(int64_t(step), rows - first);
      arrow::BatchRef slice = length == rows ? batch : batch->slice(first, length);
      const uint64_t l = uint64_t(length);
      uint64_t bytes = 0;
      // Below 2^60 rows the product 16 * l fits in 64 bits; the two additions after it are checked
      // one by one.
      if (l >= (uint64_t(1) << 60) ||
          __builtin_add_overflow(16 * l, uint64_t(arrow::memory_size(*slice)), &bytes) ||
          __builtin_add_overflow(bytes, 64 * uint64_t(slice->num_columns()) + 512, &bytes)) {
        return Err("correlated output overflow");
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation reserved, budget.reserve(bytes));
      std::vector<uint64_t> counts;
      counts.reserve(size_t(l));
      bool searched = false;
      if (search) {
        QX_ASSIGN_OR_RETURN(searched, search_counts(*search, *slice, context.options, budget, counts));
      }
      // Starts at the end when the search has filled counts, and at 0 otherwise. The choice is
      // made anew for each slice.
      for (int64_t k = searched ? length : 0; k < length; ++k) {
        QX_RETURN_IF_ERROR(cancelled_check(context.options));
        uint64_t count = 0;
        QX_RETURN_IF_ERROR(run.count_row(*slice, k, count));
        counts.push_back(count);
      }
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef mark_column, run.mark_array(counts));
      std::vector<arrow::ArrayRef> columns = slice->columns;
      columns.push_back(std::move(mark_column));
      QX_ASSIGN_OR_RETURN(arrow::BatchRef out,
                          arrow::RecordBatch::make(node.schema, std::move(columns), length));
      QX_RETURN_IF_ERROR(sink(std::move(out)));
    }
    return Ok();
  });
  context.metrics.filter_seconds += run.filter_seconds;
  // Grows by one per outer row and file: 10 outer rows over 3 spill files add 30.
  context.metrics.spilled_batches_replayed += run.spill_reads;
  if (context.spill) ++context.metrics.spilled_materializations;
  return result;
}

}  // namespace quorlix::rel

// ---- planning --------------------------------------------------------------

namespace quorlix::rel::correlated {

bool is_column_reference(const sql::Expr& e) {
  return e.is<sql::Ident>() || e.is<sql::CompoundIdentifier>();
}

namespace {

// Folds only A to Z; other bytes, including those of non-ASCII letters, must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_subquery(const sql::Expr& e) {
  return e.is<sql::InSubquery>() || e.is<sql::Exists>() || e.is<sql::Subquery>();
}

bool is_coalesce(const sql::Expr& e) {
  const auto* call = e.as<sql::Function>();
  return call != nullptr && ascii_iequal(sql::to_sql(call->name), "coalesce");
}

}  // namespace

std::vector<arrow::FieldRef> qualified_columns(const std::vector<arrow::FieldRef>& fields,
                                               const std::string& qualifier) {
  std::vector<arrow::FieldRef> out;
  for (const auto& f : fields) {
    // The qualifier is everything before the last dot, so "t.a" matches the qualifier "T". A field
    // without a dot belongs to no qualifier and is never returned.
    const size_t dot = f->name.rfind('.');
    if (dot != std::string::npos && ascii_iequal(std::string_view(f->name).substr(0, dot), qualifier)) {
      out.push_back(f);
    }
  }
  return out;
}

Status validate_wildcard_options(const sql::WildcardOptions& options) {
  if (!options.is_plain()) return Err("unsupported: EXISTS wildcard modifiers");
  return Ok();
}

// Three outcomes: a position when the reference names a local column, none when it does not
// concern the local relation and may be an outer one, and an error when it names something local
// that cannot be bound. Callers must treat only the none case as outer.
Result<std::optional<size_t>> local_column(const std::vector<arrow::FieldRef>& local,
                                           const sql::Expr& expression) {
  bind::Binder binder(local);
  Result<expr::Expr> bound = binder.expr(expression);
  if (bound) {
    if (const auto* c = bound->as<expr::kind::Column>()) return std::optional<size_t>(size_t(c->index));
    return Err("correlated marker expected column reference");
  }
  std::string name;
  bool quoted = false;
  // The binder has refused the expression, so the name is rebuilt to find out why. A quoted
  // identifier is compared exactly; other names are compared in lower case on both sides.
  if (const auto* id = expression.as<sql::Ident>()) {
    quoted = id->quote_style != 0;
    name = quoted ? id->value : sql::unicode_lower(id->value);
  } else if (const auto* compound = expression.as<sql::CompoundIdentifier>();
             compound && compound->parts.size() == 2) {
    name = sql::unicode_lower(compound->parts[0].value) + "." + sql::unicode_lower(compound->parts[1].value);
  } else {
    return Err(bound.error());
  }
  for (const auto& f : local) {
    const std::string field = quoted ? f->name : sql::unicode_lower(f->name);
    bool match = field == name;
    // A bare name also matches the last part of a qualified field, so "a" is found in "t.a".
    if (!match && name.find('.') == std::string::npos) {
      const size_t dot = field.rfind('.');
      match = dot != std::string::npos && std::string_view(field).substr(dot + 1) == name;
    }
    // The name is local after all, so the binder's error is passed on. If the binder refuses a
    // bare "a" because both t.a and u.a are local, the reference must not quietly turn into an
    // outer column.
    if (match) return Err(bound.error());
  }
  return std::optional<size_t>();
}

// The marker replaces the EXISTS select list, so the list is checked here first; otherwise an
// invalid expression in it would go unnoticed. Nothing is changed in `items`, as the rewriting
// works on copies. `exported` must have a name for each local column.
Status validate_exists_projection(const std::vector<sql::SelectItem>& items,
                                  const std::vector<arrow::FieldRef>& local,
                                  const std::vector<arrow::FieldRef>& outer,
                                  const std::vector<std::string>& exported) {
  std::vector<arrow::FieldRef> exported_local;
  for (size_t i = 0; i < local.size() && i < exported.size(); ++i) {
    exported_local.push_back(local[i]->with_name(exported[i]));
  }
  // Local columns appear under their exported names beside the outer ones, so a local and an outer
  // column of the same name stay apart when the copy is bound.
  const std::vector<arrow::FieldRef> binding = combined(outer, exported_local)->fields;
  for (const sql::SelectItem& item : items) {
    switch (item.kind) {
      case sql::SelectItemKind::UnnamedExpr:
      case sql::SelectItemKind::ExprWithAlias: {
        sql::Expr copy = item.expr;
        QX_RETURN_IF_ERROR(syntax::rewrite(copy, [&](sql::Expr& e) -> Result<bool> {
          if (is_subquery(e)) return Err("unsupported: EXISTS projection subquery");
          if (!is_column_reference(e)) return false;
          QX_ASSIGN_OR_RETURN(std::optional<size_t> column, local_column(local, e));
          if (column) {
            e = syntax::ident(exported.at(*column));
            return true;
          }
          const auto* compound = e.as<sql::CompoundIdentifier>();
          // The qualifier names a local relation that has no such column. Without this test the
          // name would be left for the binder, which knows the local columns only by their
          // exported names.
          if (compound && compound->parts.size() == 2 &&
              !qualified_columns(local, compound->parts[0].value).empty()) {
            return Err("unknown local column: " + sql::to_sql(e));
          }
          return true;
        }));
        bind::Binder binder(binding);
        QX_RETURN_IF_ERROR(binder.expr(copy));
        break;
      }
      case sql::SelectItemKind::QualifiedWildcard: {
        QX_RETURN_IF_ERROR(validate_wildcard_options(item.options));
        if (item.qualifier.parts.size() != 1 || item.qualifier.parts[0].quote_style != 0) {
          return Err("unsupported: EXISTS wildcard qualification");
        }
        const std::string& qualifier = item.qualifier.parts[0].value;
        std::vector<arrow::FieldRef> matched = qualified_columns(local, qualifier);
        // A local relation hides an outer one of the same name; the outer fields are tried only
        // when nothing local matches.
        if (matched.empty()) matched = qualified_columns(outer, qualifier);
        if (matched.empty()) return Err("unknown wildcard qualifier: " + sql::to_sql(item.qualifier));
        // Called only for its error: each column covered by the wildcard must have a type the
        // engine knows.
        for (const auto& f : matched) QX_RETURN_IF_ERROR(types::Type::from_field(*f));
        break;
      }
      case sql::SelectItemKind::Wildcard:
        QX_RETURN_IF_ERROR(validate_wildcard_options(item.options));
        if (local.empty()) return Err("EXISTS wildcard requires a local relation");
        for (const auto& f : local) QX_RETURN_IF_ERROR(types::Type::from_field(*f));
        break;
    }
  }
  return Ok();
}

// Collects copies of the EXISTS and scalar subqueries that stand inside a CASE or COALESCE, whose
// parts may go unevaluated for some rows. Subqueries outside of these are not reported, and
// neither are IN subqueries. The walk runs on a copy and its callbacks change nothing.
std::vector<sql::Query> conditional_subqueries(const sql::Expr& expression) {
  std::vector<sql::Query> found;
  sql::Expr copy = expression;
  (void)syntax::rewrite(copy, [&](sql::Expr& e) -> Result<bool> {
    if (!e.is<sql::Case>() && !is_coalesce(e)) return false;
    (void)syntax::rewrite(e, [&](sql::Expr& inner) -> Result<bool> {
      if (const auto* exists = inner.as<sql::Exists>()) found.push_back(*exists->subquery);
      if (const auto* scalar = inner.as<sql::Subquery>()) found.push_back(*scalar->query);
      return false;
    });
    return true;
  });
  return found;
}

}  // namespace quorlix::rel::correlated

namespace quorlix::rel {

// Plans the subquery as the right side of a CorrelatedMark. Its select list is replaced by all
// local columns under new names, the correlated conditions are rewritten to these names, and the
// conditions are then bound over outer and inner columns together as the mark's predicate. Forms
// whose row count would not be that of the plain joined rows are refused up front.
Result<Node> Planner::correlated_marker(Node outer, sql::Query q, const Correlation& correlation,
                                        uint8_t mode, const std::string& mark_name, const Scope& scope) {
  if (q.order_by || q.limit_clause) return Err("unsupported: correlated marker ORDER BY/LIMIT");
  if (!q.body || !q.body->is<sql::Select>()) return Err("unsupported: correlated marker set operation");
  sql::Select& select = *q.body->as<sql::Select>();
  if (select.having || !select.group_by.exprs.empty() || !select.group_by.modifiers.empty() ||
      select.group_by.all) {
    return Err("unsupported: correlated marker grouping/HAVING");
  }
  const bool exists_mode = mode != correlated::kCount;
  // An aggregate without GROUP BY yields one row even from empty input, so EXISTS over it does not
  // depend on matching rows and cannot be answered by a match count.
  if (exists_mode) {
    for (const sql::SelectItem& item : select.projection) {
      if (item.kind != sql::SelectItemKind::UnnamedExpr && item.kind != sql::SelectItemKind::ExprWithAlias) continue;
      bool aggregate = false;
      sql::Expr copy = item.expr;
      (void)syntax::rewrite(copy, [&](sql::Expr& e) -> Result<bool> {
        if (syntax::is_aggregate(e)) aggregate = true;
        return false;
      });
      if (aggregate) return Err("unsupported: EXISTS aggregate projection");
    }
  }
  const std::vector<arrow::FieldRef>& local = correlation.inner->fields;
  std::vector<std::string> exported;
  for (size_t i = 0; i < local.size(); ++i) exported.push_back(fresh());
  if (exists_mode) {
    // Must run before the projection is cleared below, while the written select list is still
    // there.
    QX_RETURN_IF_ERROR(correlated::validate_exists_projection(select.projection, local,
                                                              outer.schema->fields, exported));
  }
  // All local columns are exported, not just those the conditions use, which keeps position i in
  // local, exported and the projection the same column.
  select.projection.clear();
  for (size_t i = 0; i < local.size(); ++i) {
    select.projection.push_back(sql::aliased_item(syntax::ident(local[i]->name), sql::ident(exported[i])));
  }
  // A select list cannot be empty; the constant keeps one row per inner row, which is all the
  // count needs.
  if (local.empty()) select.projection.push_back(sql::aliased_item(sql::number("1"), sql::ident(fresh())));

  std::vector<sql::Expr> conjuncts = correlation.conditions;
  std::vector<InListJoin> lists = in_list_conditions(conjuncts);
  const std::vector<arrow::FieldRef> outer_fields = outer.schema->fields;
  // Bound against the outer fields alone, so a reference that is not local must name an outer
  // column or planning fails here.
  bind::Binder outer_binder(outer_fields);
  for (sql::Expr& conjunct : conjuncts) {
    QX_RETURN_IF_ERROR(syntax::rewrite(conjunct, [&](sql::Expr& e) -> Result<bool> {
      if (!correlated::is_column_reference(e)) return false;
      if (const auto* id = e.as<sql::Ident>()) {
        // A value list's column, joined to the subquery's rows below.
        for (const InListJoin& list : lists) {
          if (id->value == list.name) return true;
        }
      }
      // Local columns are tried first, so an inner column hides an outer one of the same name, as
      // SQL scoping demands.
      QX_ASSIGN_OR_RETURN(std::optional<size_t> column, correlated::local_column(local, e));
      if (column) {
        e = syntax::ident(exported.at(*column));
        return true;
      }
      // Only the check matters; the reference keeps its outer name and is bound for good with the
      // whole predicate below.
      QX_RETURN_IF_ERROR(outer_binder.expr(e));
      return true;
    }));
  }
  // q is moved away here, and `select` refers into it, so every change to the select list has to
  // be made before this point.
  QX_ASSIGN_OR_RETURN(Node right, query(std::move(q), scope));
  // Comes before the predicate is bound, because the conditions may name value-list columns that
  // only this join adds to the right side.
  QX_ASSIGN_OR_RETURN(right, join_in_lists(outer, std::move(right), conjuncts, std::move(lists), scope));
  std::optional<sql::Expr> predicate = syntax::and_all(std::move(conjuncts));
  // Without conditions the predicate is TRUE and each outer row matches all inner rows. Column
  // numbers have to run over the outer fields first and then the right ones, which is the split
  // search_shape makes at left_width.
  QX_ASSIGN_OR_RETURN(expr::Expr bound,
                      bind_pair_expression(outer, right, predicate ? *predicate : sql::boolean(true)));
  if (bound.type.tag != types::Tag::Bool) return Err("WHERE requires boolean");

  std::vector<arrow::FieldRef> fields = outer.schema->fields;
  // Has to agree with the array mark_array builds for the same mode, and the field goes last
  // because run_correlated_mark appends the mark after the outer columns.
  const types::Type mark_type = exists_mode ? types::Type::boolean() : types::Type::integer();
  fields.push_back(mark_type.field(mark_name, true));
  // Read before outer is moved into the operator; the mark adds a column but no rows, so the outer
  // estimate carries over.
  const uint64_t rows = outer.estimated_rows;
  return make(arrow::schema(std::move(fields)),
              op::CorrelatedMark{std::move(outer), std::move(right), std::move(bound), mode}, rows);
}

}  // namespace quorlix::rel
