// UPDATE and DELETE: expressions are bound against the table's own fields,
// proved free of row-dependent INTEGER/REAL mixing, and evaluated over the
// table's in-memory batches 8192 rows at a time; the complete replacement
// batch list is then committed through Session::replace_batches.
//
// An UPDATE assignment is stored as CASE WHEN predicate THEN value ELSE NULL
// END, so a value is only computed on the rows the predicate matches (an
// error it would raise elsewhere, such as a division by zero, cannot occur).
// Every row is rebuilt; the count is the number of rows matched. DELETE keeps
// the old batch boundaries minus emptied batches and writes nothing when no
// row matches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bind.h"
#include "expr.h"
#include "session.h"

namespace quorlix::session::update {

// Rows evaluated at a time.
inline constexpr int64_t kChunkRows = 8192;

// The evaluation input of one chunk and the reservation of its descriptors.
struct MutationInput {
  expr::Input input;
  memory::Reservation reservation;
};

// A session::Error for a binding, provenance or evaluation message: kind
// "unsupported" when it mentions unsupported, "resource" for budget,
// resource-limit or cancel, else "semantic".
Error expression_error(std::string message);

// The bound WHERE predicate (TRUE without one); `word` is UPDATE or DELETE.
Expected<expr::Expr> bound_predicate(const bind::Binder& binder, const std::optional<sql::Expr>& where,
                                     const char* word);

// Sum of products, saturating at 2^64 - 1.
uint64_t saturating(std::initializer_list<std::pair<uint64_t, uint64_t>> products);

Expected<MutationInput> mutation_input(const std::vector<Column>& columns, const arrow::RecordBatch& chunk,
                                       const memory::Budget& budget);

}  // namespace quorlix::session::update
