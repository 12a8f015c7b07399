/*
 * Runs UPDATE and DELETE by reading a table's stored batches, building a full replacement list in
 * local variables and handing it to replace_batches as the last step. Both first compare the
 * statement with a minimal parsed one, then bind and prove its expressions, and only then reserve
 * memory and evaluate chunk by chunk. Because the table is only read until the final call, an
 * error on the way leaves its batches as they were. The helpers in the update namespace sort
 * errors into kinds, compute sizes and prepare the input of a chunk.
 */
#include "session/update.h"
#include <algorithm>

#include "arrow/compute/filter.h"
#include "mixed_numeric/provenance.h"
#include "session/cells.h"

namespace quorlix::session::update {

namespace {

bool contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

}  // namespace

// Clamping matters because the result goes to reserve: a wrapped sum would ask for too few bytes,
// while UINT64_MAX stays an impossibly large request. For example {3, 1000} and {24, 10} give
// 3240.
uint64_t saturating(std::initializer_list<std::pair<uint64_t, uint64_t>> products) {
  uint64_t total = 0;
  for (auto [a, b] : products) {
    uint64_t p;
    if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(total, p, &total)) return UINT64_MAX;
  }
  return total;
}

// The kind is read from the message text, case-sensitively, so rewording a message elsewhere can
// change it. The order counts: a text with both "unsupported" and "budget" is kUnsupported.
Error expression_error(std::string message) {
  const char* kind = kSemantic;
  if (contains(message, "unsupported")) {
    kind = kUnsupported;
  } else if (contains(message, "budget") || contains(message, "resource-limit") || contains(message, "cancel")) {
    kind = kResource;
  }
  return Error{std::move(message), kind};
}

Expected<expr::Expr> bound_predicate(const bind::Binder& binder, const std::optional<sql::Expr>& where,
                                     const char* word) {
  if (!where) return expr::Expr::literal(expr::Datum(true), types::Type::boolean());
  auto bound = binder.expr(*where);
  if (!bound) return std::unexpected(expression_error(std::move(bound).error()));
  if (bound->type.tag == types::Tag::Bool) return std::move(*bound);
  // WHERE NULL is accepted by changing only the type to BOOLEAN. Rows where the predicate is null
  // are no hit in either caller, so such a statement matches nothing.
  if (bound->type.is_null()) {
    bound->type = types::Type::boolean();
    return std::move(*bound);
  }
  return fail(std::string(word) + " WHERE requires BOOLEAN", kSemantic);
}

// The descriptor bytes are reserved before any column is normalized, and the reservation travels
// with the input so that both end together. Ten columns take 88 * 10 + 256 = 1136 bytes.
Expected<MutationInput> mutation_input(const std::vector<Column>& columns, const arrow::RecordBatch& chunk,
                                       const memory::Budget& budget) {
  uint64_t bytes;
  // The second test keeps the later "+ 256" from wrapping: the largest value let through is
  // UINT64_MAX - 256.
  if (__builtin_mul_overflow(uint64_t(88), uint64_t(columns.size()), &bytes) || bytes >= UINT64_MAX - 255) {
    return fail("mutation input descriptors overflow", kResource);
  }
  auto reservation = budget.reserve(bytes + 256);
  if (!reservation) return fail(std::move(reservation).error(), kResource);
  MutationInput out{expr::Input{}, std::move(*reservation)};
  out.input.rows = uint64_t(chunk.num_rows);
  const size_t n = std::min(columns.size(), chunk.columns.size());
  out.input.columns.reserve(n);
  for (size_t c = 0; c < n; ++c) {
    auto value = expr::normalize_input(chunk.columns[c], columns[c].type, budget);
    if (!value) return std::unexpected(expression_error(std::move(value).error()));
    out.input.columns.emplace_back(std::move(*value));
  }
  return out;
}

}  // namespace quorlix::session::update

namespace quorlix::session {

using update::expression_error;
using update::kChunkRows;

namespace {

// The catalog room a rewritten table may take: the limit minus what every
// other object holds (the table's own metadata stays charged).
uint64_t rewrite_room(uint64_t limit, uint64_t used, const Table& table) {
  // The table's old catalog charge is taken out because the rewrite replaces it, so it must
  // already be part of `used` or the unsigned subtraction wraps. With limit 1000, used 700, a
  // catalog charge of 300 and a metadata charge of 50, others is 450 and the room 550.
  const uint64_t others = used - table.catalog_charge + table.metadata_charge;
  return limit > others ? limit - others : 0;
}

bool is_plain_table(const sql::TableFactor& f) { return f.kind == sql::TableFactorKind::Table && !f.args; }

}  // namespace

Expected<uint64_t> Session::update(const sql::Update& statement) {
  // The probe is a minimal UPDATE that receives only the parts handled here: table name,
  // assignments and WHERE. If it still differs from the statement, something else was written, and
  // it is refused without listing every possible clause. A part supported later must be copied
  // into the probe too.
  QX_SESSION_ASSIGN(sql::Statement parsed, parse("UPDATE t SET x=0"));
  sql::Update probe = *parsed.as<sql::Update>();
  if (!is_plain_table(statement.table.relation)) return fail("UPDATE target must be a table", kUnsupported);
  probe.table.relation.name = statement.table.relation.name;
  probe.assignments = statement.assignments;
  probe.selection = statement.selection;
  if (!(probe == statement)) return fail("UPDATE modifiers/target", kUnsupported);
  QX_SESSION_ASSIGN(std::string table_name, name(statement.table.relation.name));
  auto found = tables_.find(table_name);
  if (found == tables_.end()) return fail("unknown table: " + table_name, kSemantic);
  const Table& table = found->second;
  const std::vector<arrow::FieldRef>& fields = table.schema->fields;
  bind::Binder binder(fields, table_name);
  QX_SESSION_ASSIGN(expr::Expr predicate, update::bound_predicate(binder, statement.selection, "UPDATE"));
  if (statement.assignments.empty()) return fail("UPDATE requires assignments", kUnsupported);

  // One column to overwrite, as an index into table.columns, with its value already wrapped in the
  // CASE guard.
  struct Assigned {
    uint64_t column;
    expr::Expr value;
  };
  std::vector<Assigned> assignments;  // collected last to first
  // Walking backwards lets the first one seen win. SET a=1, b=2, a=3 takes a=3, then b=2, and
  // skips a=1. The skipped one still has its column name resolved, so an unknown column fails
  // either way.
  for (auto it = statement.assignments.rbegin(); it != statement.assignments.rend(); ++it) {
    if (it->target.is_tuple) return fail("UPDATE tuple assignment", kUnsupported);
    QX_SESSION_ASSIGN(std::string column_name, name(it->target.column));
    // The column count serves as "not found", since no valid index reaches it.
    uint64_t position = table.columns.size();
    for (size_t c = 0; c < table.columns.size(); ++c) {
      if (table.columns[c].name == column_name) position = c;
    }
    if (position == table.columns.size()) return fail("unknown column: " + column_name, kSemantic);
    bool overridden = false;
    for (const Assigned& later : assignments) overridden |= later.column == position;
    if (overridden) continue;  // the last assignment to a column wins; this one is never bound
    auto value = binder.expr(it->value);
    if (!value) return std::unexpected(expression_error(std::move(value).error()));
    QX_SESSION_CHECK(validate_assignment_type(value->type, table.columns[position]));
    // Copied before the value is moved into the arm, because the NULL branch and the finished CASE
    // both need the type.
    const types::Type type = value->type;
    expr::kind::Case guarded;
    guarded.arms.push_back(expr::kind::CaseArm{predicate, std::move(*value)});
    // This NULL is never stored: the row loop below reads a value only where the predicate hit.
    guarded.else_branch = expr::Expr::null_literal(type);
    assignments.push_back({position, expr::Expr{std::move(guarded), type}});
  }
  // Back to statement order, which decides whose evaluation error is reported first. The stored
  // values do not depend on it, as each column occurs once.
  std::reverse(assignments.begin(), assignments.end());
  {
    // The predicate needs no entry of its own: it is the condition of every CASE, and at least one
    // assignment exists here.
    std::vector<const expr::Expr*> checked;
    for (const Assigned& a : assignments) checked.push_back(&a.value);
    Status proved = mixed_numeric::validate_expressions(fields, checked);
    if (!proved) return std::unexpected(expression_error(std::move(proved).error()));
  }
  // The whole room is reserved before the output size is known. The loop checks its running total
  // against it, and the excess is released at the end.
  const uint64_t room = rewrite_room(limits_.catalog_bytes, catalog_bytes_used_, table);
  QX_SESSION_ASSIGN(memory::Reservation allowance, reserve(room));

  const uint64_t columns = table.columns.size();
  std::vector<arrow::BatchRef> output;
  uint64_t output_bytes = 0;
  uint64_t matched = 0;
  for (const auto& batch : table.batches) {
    // Chunks do not cross batches, and each becomes an output batch: 10000 rows turn into batches
    // of 8192 and 1808.
    for (int64_t start = 0; start < batch->num_rows; start += kChunkRows) {
      QX_SESSION_CHECK(mutation_checkpoint());
      const int64_t rows = std::min(kChunkRows, batch->num_rows - start);
      arrow::BatchRef chunk = batch->slice(start, rows);
      QX_SESSION_ASSIGN(update::MutationInput input, update::mutation_input(table.columns, *chunk, budget_));
      auto where = predicate.eval(input.input, budget_);
      if (!where) return std::unexpected(expression_error(std::move(where).error()));
      const arrow::ArrayData& mask = expr::boolean(*where);
      std::vector<expr::Value> values;
      uint64_t values_bytes = 0;
      // All values are computed from the old chunk before any row is rebuilt, so SET a=b, b=a
      // swaps the two columns.
      for (const Assigned& a : assignments) {
        auto v = a.value.eval(input.input, budget_);
        if (!v) return std::unexpected(expression_error(std::move(v).error()));
        values_bytes += arrow::memory_size(v->array);
        values.push_back(std::move(*v));
      }
      const uint64_t s = arrow::held_memory_size(*chunk) + values_bytes;
      // Reserved before the rows are built and held for this chunk only. With s = 1000000, 8192
      // rows and 4 columns it is 3000000 + 3145728 + 196608 + 2048 = 6344384 bytes.
      QX_SESSION_ASSIGN(memory::Reservation cells,
                        reserve(update::saturating({{3, s}, {96, uint64_t(rows) * columns}, {24, uint64_t(rows)},
                                                    {512, columns}})));
      std::vector<Row> row_set;
      row_set.reserve(size_t(rows));
      for (int64_t r = 0; r < rows; ++r) {
        QX_SESSION_CHECK(mutation_checkpoint());
        // A null predicate result counts as no match, as SQL's WHERE requires; the validity test
        // must come first.
        const bool hit = mask.is_valid(r) && mask.bool_value(r);
        Row row;
        row.reserve(columns);
        for (uint64_t c = 0; c < columns; ++c) {
          QX_SESSION_ASSIGN(Cell cell, array_cell(*chunk->columns[c], r, table.columns[c].type, table.columns[c]));
          row.push_back(std::move(cell));
        }
        if (hit) {
          ++matched;
          for (size_t k = 0; k < assignments.size(); ++k) {
            const uint64_t c = assignments[k].column;
            QX_SESSION_ASSIGN(row[c], array_cell(*values[k].array, r, assignments[k].value.type, table.columns[c]));
          }
        }
        row_set.push_back(std::move(row));
      }
      QX_SESSION_ASSIGN(arrow::BatchRef rebuilt, make_batch(table.schema, table.columns, row_set));
      // Each batch is charged its memory plus 256 bytes and 128 per column, so 768 extra for 4
      // columns. Checking the running total here stops an oversized rewrite before the batch is
      // added.
      if (__builtin_add_overflow(output_bytes, batch_memory_size(*rebuilt) + 256 + 128 * columns, &output_bytes)) {
        return fail("UPDATE output size overflow", kResource);
      }
      if (output_bytes > allowance.bytes()) return fail("UPDATE exceeds catalog memory limit", kResource);
      output.push_back(std::move(rebuilt));
    }
  }
  allowance.release_excess(output_bytes);
  // Needs the complete output, and must come before the commit so that a refusal leaves the table
  // unchanged.
  QX_SESSION_CHECK(validate_index_update(table_name, table, output));
  return replace_batches(table_name, std::move(output), std::move(allowance), output_bytes, matched);
}

// Works in two passes: the first marks the rows to keep in every batch, the second filters the
// batches. Catalog room is reserved only in between, so a DELETE that matches nothing never needs
// it.
Expected<uint64_t> Session::delete_rows(const sql::Delete& statement) {
  if (!statement.from_keyword || statement.from.empty()) return fail("DELETE requires FROM table", kUnsupported);
  if (statement.from.size() != 1) return fail("DELETE requires one table", kUnsupported);
  if (!is_plain_table(statement.from[0].relation)) return fail("DELETE target must be a table", kUnsupported);
  // Same probe comparison as in update, with only the table name and WHERE copied over.
  QX_SESSION_ASSIGN(sql::Statement parsed, parse("DELETE FROM t"));
  sql::Delete probe = *parsed.as<sql::Delete>();
  probe.from.at(0).relation.name = statement.from[0].relation.name;
  probe.selection = statement.selection;
  if (!(probe == statement)) return fail("DELETE modifiers/target", kUnsupported);
  QX_SESSION_ASSIGN(std::string table_name, name(statement.from[0].relation.name));
  auto found = tables_.find(table_name);
  if (found == tables_.end()) return fail("unknown table: " + table_name, kSemantic);
  const Table& table = found->second;
  const std::vector<arrow::FieldRef>& fields = table.schema->fields;
  bind::Binder binder(fields, table_name);
  QX_SESSION_ASSIGN(expr::Expr predicate, update::bound_predicate(binder, statement.selection, "DELETE"));
  {
    // Checked directly, since no CASE wraps the predicate here.
    Status proved = mixed_numeric::validate_expressions(fields, {&predicate});
    if (!proved) return std::unexpected(expression_error(std::move(proved).error()));
  }
  QX_SESSION_CHECK(mutation_checkpoint());
  uint64_t selection_bytes;
  // 1088 bytes per batch and 2 per row: 3 batches with 20000 rows take 3264 + 40000 = 43264.
  if (__builtin_mul_overflow(uint64_t(1088), uint64_t(table.batches.size()), &selection_bytes) ||
      __builtin_add_overflow(selection_bytes, 2 * table.rows, &selection_bytes)) {
    return fail("DELETE selection size overflow", kResource);
  }
  QX_SESSION_ASSIGN(memory::Reservation selection, reserve(selection_bytes));
  // One byte per row, 1 for kept and 0 for deleted, so that summing a batch's flags gives its
  // surviving rows.
  std::vector<std::vector<uint8_t>> keep(table.batches.size());
  uint64_t deleted = 0;
  for (size_t b = 0; b < table.batches.size(); ++b) {
    const arrow::BatchRef& batch = table.batches[b];
    keep[b].reserve(size_t(batch->num_rows));
    for (int64_t start = 0; start < batch->num_rows; start += kChunkRows) {
      QX_SESSION_CHECK(mutation_checkpoint());
      const int64_t rows = std::min(kChunkRows, batch->num_rows - start);
      arrow::BatchRef chunk = batch->slice(start, rows);
      QX_SESSION_ASSIGN(update::MutationInput input, update::mutation_input(table.columns, *chunk, budget_));
      auto where = predicate.eval(input.input, budget_);
      if (!where) return std::unexpected(expression_error(std::move(where).error()));
      const arrow::ArrayData& mask = expr::boolean(*where);
      for (int64_t r = 0; r < rows; ++r) {
        QX_SESSION_CHECK(mutation_checkpoint());
        const bool hit = mask.is_valid(r) && mask.bool_value(r);
        if (hit && __builtin_add_overflow(deleted, uint64_t(1), &deleted)) {
          return fail("DELETE affected row count overflow", kResource);
        }
        keep[b].push_back(hit ? 0 : 1);
      }
    }
  }
  if (deleted == 0) {
    QX_SESSION_CHECK(mutation_checkpoint());
    return uint64_t{0};
  }
  const uint64_t room = rewrite_room(limits_.catalog_bytes, catalog_bytes_used_, table);
  QX_SESSION_ASSIGN(memory::Reservation allowance, reserve(room));
  const uint64_t columns = table.columns.size();
  std::vector<arrow::BatchRef> output;
  uint64_t output_bytes = 0;
  for (size_t b = 0; b < table.batches.size(); ++b) {
    QX_SESSION_CHECK(mutation_checkpoint());
    const arrow::BatchRef& batch = table.batches[b];
    uint64_t kept = 0;
    for (uint8_t k : keep[b]) kept += k;
    // Also drops batches that had no rows to begin with.
    if (kept == 0) continue;
    uint64_t filter_bytes;
    if (__builtin_mul_overflow(uint64_t(3), batch_memory_size(*batch), &filter_bytes) ||
        __builtin_add_overflow(filter_bytes, 512 * columns, &filter_bytes)) {
      return fail("DELETE filtering size overflow", kResource);
    }
    QX_SESSION_ASSIGN(memory::Reservation filtering, reserve(filter_bytes));
    // A batch that loses no row is passed on as it is, without filtering, but is still charged in
    // full below because the total covers the whole new list.
    arrow::BatchRef out = batch;
    if (kept != uint64_t(batch->num_rows)) {
      arrow::BooleanBuilder mask;
      mask.reserve(batch->num_rows);
      for (uint8_t k : keep[b]) mask.append(k != 0);
      auto filtered = arrow::compute::filter_batch(*batch, *mask.finish());
      if (!filtered) return internal(filtered.error());
      out = std::move(*filtered);
    }
    if (__builtin_add_overflow(output_bytes, batch_memory_size(*out) + 256 + 128 * columns, &output_bytes)) {
      return fail("DELETE output size overflow", kResource);
    }
    if (output_bytes > allowance.bytes()) return fail("DELETE exceeds catalog memory limit", kResource);
    output.push_back(std::move(out));
  }
  allowance.release_excess(output_bytes);
  // Returns the selection bytes before the commit instead of at the end of the method.
  selection = memory::Reservation();
  return replace_batches(table_name, std::move(output), std::move(allowance), output_bytes, deleted);
}

}  // namespace quorlix::session
