// INSERT ... VALUES, INSERT ... SELECT, REPLACE INTO and INSERT OR REPLACE:
// one statement builds exactly one record batch of the table's schema, paid
// for in advance, and appends it (or hands it to the REPLACE road). The
// table changes only after the new snapshot is on disk.
#include <algorithm>

#include "session.h"
#include "session/cells.h"
#include "session/printing.h"

namespace quorlix::session {

namespace {

// At most this many cells (rows × table columns) per INSERT.
constexpr uint64_t kMaxInsertCells = 100'000;

// Declared ahead because the two validators call each other: a query leads to its body, and a
// parenthesised body leads back to a query.
Done validate_body(const sql::SetExpr& body);

// Checks the WITH list before the main body, each CTE through this same function, so a writing
// statement inside a nested CTE is refused as well. The first error ends the walk.
Done validate_source(const sql::Query& query) {
  if (query.with) {
    for (const sql::Cte& cte : query.with->cte_tables) QX_SESSION_CHECK(validate_source(*cte.query));
  }
  return validate_body(*query.body);
}

// Descends through parentheses and both sides of a set operation until it reaches the leaves. A
// statement used as a body fails; whatever else is found there, such as a plain SELECT or VALUES,
// passes.
Done validate_body(const sql::SetExpr& body) {
  if (const auto* n = body.as<sql::NestedQuery>()) return validate_source(*n->query);
  if (const auto* s = body.as<sql::SetOperation>()) {
    QX_SESSION_CHECK(validate_body(*s->left));
    return validate_body(*s->right);
  }
  if (body.is<sql::StatementBody>()) {
    return fail("INSERT source must be read-only; nested INSERT, UPDATE, or DELETE is unsupported", kUnsupported);
  }
  return {};
}

// Clamps instead of wrapping, so a huge total can't come out small. A clamped total then overflows
// the Sum it is added to, and the INSERT is refused.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Literal text bytes of one VALUES expression: the text of a numeric literal
// or a single-quoted string after parentheses and one leading sign.
uint64_t literal_text_bytes(const sql::Expr& expression) {
  // Parentheses come off first, then one sign: (-12.5) counts the 4 bytes of 12.5, while -(5)
  // counts 0 because the parentheses inside the sign are not opened. Expressions that count 0 have
  // only the fixed per-cell share of the allowance.
  const sql::Expr* e = &expression;
  while (const auto* n = e->as<sql::Nested>()) e = n->expr.get();
  if (const auto* u = e->as<sql::UnaryOp>()) {
    if (u->op == sql::UnaryOperator::Plus || u->op == sql::UnaryOperator::Minus) e = u->expr.get();
  }
  if (const auto* v = e->as<sql::Value>()) {
    if (v->kind == sql::ValueKind::Number || v->kind == sql::ValueKind::SingleQuotedString) return v->text.size();
  }
  return 0;
}

// Checked arithmetic for the reservation formulas; nothing on overflow.
struct Sum {
  uint64_t value = 0;
  // Sticky: once set, no later addition clears it. The builtins store the wrapped result in
  // `value`, so `value` means nothing until this flag has been checked.
  bool overflow = false;
  Sum& add(uint64_t v) { overflow |= __builtin_add_overflow(value, v, &value); return *this; }
  Sum& add_product(uint64_t a, uint64_t b) {
    uint64_t p;
    overflow |= __builtin_mul_overflow(a, b, &p);
    return add(p);
  }
};

}  // namespace

// Checks the statement's shape, resolves the table and columns, then builds the batch here for
// VALUES or hands over to insert_query. Either road ends in append_batch or replace_insert, and
// the errors returned here come before any change to the table.
Expected<uint64_t> Session::insert(sql::Insert statement) {
  // The template is the plainest INSERT. The supported parts are copied into it and the two are
  // compared, so a modifier not copied below makes them differ and is refused without being listed
  // by name.
  QX_SESSION_ASSIGN(sql::Statement parsed_template, parse("INSERT INTO t VALUES (0)"));
  sql::Insert& probe = *parsed_template.as<sql::Insert>();
  if (!statement.source || statement.default_values || !statement.assignments.empty()) {
    return fail("INSERT requires a source query", kUnsupported);
  }
  // The source is one of the copied parts: comparing with both sources set
  // aside is the same test as copying it in, without copying a long VALUES
  // list.
  sql::Box<sql::Query> template_source = std::move(probe.source);
  sql::Box<sql::Query> source_box = std::move(statement.source);
  probe.table_name = statement.table_name;
  probe.columns = statement.columns;
  probe.into = statement.into;
  probe.replace_into = statement.replace_into;
  // Only Replace is copied. Another conflict action stays different from the template's and fails
  // the comparison.
  if (statement.or_ == sql::ConflictAction::Replace) probe.or_ = statement.or_;
  const bool same_shape = probe == statement;
  // Put back before the shape is judged, because everything below reads the source through
  // `statement`.
  statement.source = std::move(source_box);
  if (!same_shape) return fail("INSERT modifiers/constraints", kUnsupported);
  const bool replace = statement.replace_into || statement.or_ == sql::ConflictAction::Replace;
  QX_SESSION_CHECK(validate_source(*statement.source));
  QX_SESSION_ASSIGN(std::string table_name, name(statement.table_name));
  auto found = tables_.find(table_name);
  if (found == tables_.end()) return fail("unknown table: " + table_name, kSemantic);
  const Table& table = found->second;

  // positions[i] is the table column that receives the i-th source value. For a table (a, b, c),
  // the list (c, a) gives {2, 0} and b is left null; without a list it is {0, 1, 2}.
  std::vector<uint64_t> positions;
  if (statement.columns.empty()) {
    for (uint64_t c = 0; c < table.columns.size(); ++c) positions.push_back(c);
  } else {
    std::vector<std::string> seen;
    for (const sql::Ident& id : statement.columns) {
      QX_SESSION_ASSIGN(std::string column_name, ident(id.value, id.quote_style != 0));
      // Compared in the form ident() returns, the same one used for the column lookup. Without
      // this test a later value would silently overwrite an earlier one in the same cell.
      if (std::find(seen.begin(), seen.end(), column_name) != seen.end()) {
        return fail("duplicate INSERT column: " + column_name, kSemantic);
      }
      seen.push_back(column_name);
      // One past the last column stands for "not found".
      uint64_t position = table.columns.size();
      for (size_t c = 0; c < table.columns.size(); ++c) {
        if (table.columns[c].name == column_name) position = c;
      }
      if (position == table.columns.size()) return fail("unknown column: " + column_name, kSemantic);
      positions.push_back(position);
    }
  }
  const sql::Query& source = *statement.source;
  const auto* values = source.body->as<sql::Values>();
  if (!values) return insert_query(table_name, positions, source, replace);

  // ---- VALUES road
  {
    // Held against the template's source with both bodies set aside (the
    // body is the copied part).
    sql::Query& mutable_source = *statement.source;
    // `values` points into this body, so it must be the same node that is moved out and back. With
    // the bodies gone, whatever still differs, such as a WITH list, is a modifier this road
    // doesn't support.
    sql::Box<sql::SetExpr> body = std::move(mutable_source.body);
    template_source->body = sql::Box<sql::SetExpr>();
    const bool same_query = *template_source == mutable_source;
    mutable_source.body = std::move(body);
    if (!same_query || values->explicit_row) return fail("INSERT VALUES query modifiers", kUnsupported);
  }
  const uint64_t rows = values->rows.size();
  const uint64_t columns = table.columns.size();
  // The conditional keeps the unsigned subtraction from wrapping when the table is already at or
  // over the limit. With a limit of 1000 and 990 rows stored, 10 rows pass and 11 fail. REPLACE
  // skips this, since it may displace existing rows and the plain sum would not be its final
  // count.
  if (!replace && rows > (table.rows >= limits_.max_rows ? 0 : limits_.max_rows - table.rows)) {
    return fail("table row limit exceeded", kResource);
  }
  // Counts the table's columns, not the listed ones: filling one column of a ten-column table
  // still reaches the cap at 10,000 rows.
  uint64_t cells;
  if (__builtin_mul_overflow(rows, columns, &cells)) return fail("INSERT cell count overflow", kResource);
  if (cells > kMaxInsertCells) return fail("INSERT exceeds 100000 cells", kResource);
  uint64_t text_bytes = 0;
  for (const auto& row : values->rows) {
    for (const sql::Expr& e : row) text_bytes = saturating_add(text_bytes, literal_text_bytes(e));
  }
  // Two rows of three columns with 10 bytes of text give 10 + 32*6 + 512*3 + 512 = 2250 bytes.
  Sum allowance;
  allowance.add(text_bytes).add_product(32, cells).add_product(512, columns).add(512);
  if (allowance.overflow) return fail("INSERT cell count overflow", kResource);
  if (!replace) QX_SESSION_CHECK(check_catalog(allowance.value));
  QX_SESSION_ASSIGN(memory::Reservation prepaid, reserve(allowance.value));
  Sum scratch_bytes;
  scratch_bytes.add_product(3, text_bytes).add_product(64, cells).add_product(24, rows).add_product(256, columns);
  // Covers the temporary rows and is held until the function returns. An overflowed sum asks for
  // UINT64_MAX, not for the wrapped and possibly tiny value.
  QX_SESSION_ASSIGN(memory::Reservation scratch, reserve(scratch_bytes.overflow ? UINT64_MAX : scratch_bytes.value));

  arrow::BatchRef batch;
  {
    std::vector<Row> row_set;
    row_set.reserve(rows);
    for (const auto& values_row : values->rows) {
      // A checkpoint that fails between rows ends the statement with only local rows built.
      QX_SESSION_CHECK(mutation_checkpoint());
      if (values_row.size() != positions.size()) return fail("INSERT row/column count mismatch", kSemantic);
      // Starting from nulls gives unlisted columns their value; the loop below then refuses the
      // row if such a column is NOT NULL.
      Row row(columns, Cell(NullCell{}));
      for (size_t i = 0; i < positions.size(); ++i) {
        QX_SESSION_ASSIGN(row[positions[i]], literal(values_row[i], table.columns[positions[i]]));
      }
      for (size_t c = 0; c < columns; ++c) {
        if (!table.columns[c].nullable && std::holds_alternative<NullCell>(row[c])) {
          return fail("NOT NULL violation: " + table.columns[c].name, kSemantic);
        }
      }
      row_set.push_back(std::move(row));
    }
    QX_SESSION_ASSIGN(batch, make_batch(table.schema, table.columns, row_set));
  }
  // The fixed part adds 256 + 128 bytes per column, 640 for three columns. The estimate was made
  // before the batch existed, so the real size is checked against it before the surplus is given
  // back.
  const uint64_t batch_bytes = batch_memory_size(*batch) + 256 + 128 * columns;
  if (batch_bytes > prepaid.bytes()) return fail("Arrow output exceeds prepaid INSERT allowance", kResource);
  prepaid.release_excess(batch_bytes);
  if (replace) return replace_insert(table_name, std::move(batch), std::move(prepaid));
  return append_batch(table_name, std::move(batch), std::move(prepaid), batch_bytes);
}

// Prints the source back to SQL, runs it in read-only mode and copies the result cell by cell into
// a batch of the table's schema. The table is looked up after the query has run.
Expected<uint64_t> Session::insert_query(const std::string& table_name, const std::vector<uint64_t>& positions,
                                         const sql::Query& source, bool replace) {
  const std::string text = print_query(source);
  QX_SESSION_ASSIGN(Outcome outcome, execute_sql_mode(text, kReadOnlyQueryMode));
  QueryOutput* output = std::get_if<QueryOutput>(&outcome);
  if (!output) return internal("read-only INSERT source returned a statement");
  const Table& table = tables_.at(table_name);
  const arrow::RecordBatch& result = *output->batch;
  if (result.columns.size() != positions.size() || output->types.size() != positions.size()) {
    return fail("INSERT query/column count mismatch", kSemantic);
  }
  const uint64_t rows = uint64_t(result.num_rows);
  const uint64_t columns = table.columns.size();
  if (!replace && rows > (table.rows >= limits_.max_rows ? 0 : limits_.max_rows - table.rows)) {
    return fail("table row limit exceeded", kResource);
  }
  // Checked per column before any row is read, so a query that returns no rows still fails on an
  // unsuitable type.
  for (size_t i = 0; i < positions.size(); ++i) {
    QX_SESSION_CHECK(validate_assignment_type(output->types[i], table.columns[positions[i]]));
  }
  uint64_t cells;
  if (__builtin_mul_overflow(rows, columns, &cells)) return fail("INSERT cell count overflow", kResource);
  if (cells > kMaxInsertCells) return fail("INSERT exceeds 100000 cells", kResource);
  // The query's result stays in memory while it is copied, so it gets a reservation of its own.
  // Its size also takes the place of the literal text in the two sums below.
  const uint64_t output_bytes = batch_memory_size(result);
  QX_SESSION_ASSIGN(memory::Reservation output_reservation, reserve(output_bytes));
  Sum allowance;
  allowance.add(output_bytes).add_product(32, cells).add_product(512, columns).add(512);
  if (allowance.overflow) return fail("INSERT cell count overflow", kResource);
  if (!replace) QX_SESSION_CHECK(check_catalog(allowance.value));
  QX_SESSION_ASSIGN(memory::Reservation prepaid, reserve(allowance.value));
  Sum scratch_bytes;
  scratch_bytes.add_product(3, output_bytes).add_product(64, cells).add_product(24, rows);
  QX_SESSION_ASSIGN(memory::Reservation scratch, reserve(scratch_bytes.overflow ? UINT64_MAX : scratch_bytes.value));

  arrow::BatchRef batch;
  {
    std::vector<Row> row_set;
    row_set.reserve(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      QX_SESSION_CHECK(mutation_checkpoint());
      Row row(columns, Cell(NullCell{}));
      for (size_t i = 0; i < positions.size(); ++i) {
        QX_SESSION_ASSIGN(row[positions[i]], array_cell(*result.columns[i], int64_t(r), output->types[i],
                                                        table.columns[positions[i]]));
      }
      row_set.push_back(std::move(row));
    }
    QX_SESSION_ASSIGN(batch, make_batch(table.schema, table.columns, row_set));
  }
  const uint64_t batch_bytes = batch_memory_size(*batch) + 256 + 128 * columns;
  if (batch_bytes > prepaid.bytes()) return fail("Arrow output exceeds prepaid INSERT allowance", kResource);
  prepaid.release_excess(batch_bytes);
  // `output` and `result` point into the old outcome and are dangling from here on.
  outcome = Outcome(uint64_t{0});  // the query's execution goes before the append
  if (replace) return replace_insert(table_name, std::move(batch), std::move(prepaid));
  return append_batch(table_name, std::move(batch), std::move(prepaid), batch_bytes);
}

// Steps that can fail come first, and the table's fields and the totals are updated only after the
// last of them. The snapshot is written from all batches, old and new, not from the added one
// alone.
Expected<uint64_t> Session::append_batch(const std::string& table_name, arrow::BatchRef batch,
                                         memory::Reservation reservation, uint64_t batch_bytes) {
  Table& table = tables_.at(table_name);
  const uint64_t columns = table.columns.size();
  uint64_t descriptor_bytes;
  // With four batches stored and three columns this is 5 * (16*3 + 40) = 440 bytes, held only
  // while this function runs.
  if (__builtin_mul_overflow(uint64_t(table.batches.size()) + 1, 16 * columns + 40, &descriptor_bytes)) {
    return fail("INSERT descriptor size overflow", kResource);
  }
  QX_SESSION_ASSIGN(memory::Reservation descriptors, reserve(descriptor_bytes));
  // Works on a copy of the list, so an error below leaves table.batches as it was.
  std::vector<arrow::BatchRef> batches = table.batches;
  batches.push_back(batch);
  QX_SESSION_CHECK(validate_constraints(table_name, table, batches));
  QX_SESSION_ASSIGN(WrittenFile snapshot, write_snapshot(table.schema, batches));
  QX_SESSION_CHECK(mutation_checkpoint());
  // The last step that may return an error. If it does, the table still names its old snapshot and
  // the new file stays uncommitted.
  QX_SESSION_CHECK(unlink_snapshot(table.snapshot_path));
  // The total already contains this table's old snapshot, so that is swapped for the new size:
  // 1000 in use, 300 old and 350 new give 1050.
  storage_bytes_used_ = storage_bytes_used_ - table.snapshot_bytes + snapshot.size_bytes;
  table.snapshot_bytes = snapshot.size_bytes;
  table.snapshot_path = snapshot.file.path();
  table.batches = std::move(batches);
  // The table takes over the batch's reservation. The same batch_bytes goes into catalog_charge
  // and catalog_bytes_used_, and the two must move together.
  table.batch_reservations.push_back(std::move(reservation));
  table.catalog_charge += batch_bytes;
  table.rows += uint64_t(batch->num_rows);
  catalog_bytes_used_ += batch_bytes;
  snapshot.file.commit();
  return uint64_t(batch->num_rows);
}

}  // namespace quorlix::session
