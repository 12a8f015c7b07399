// Catalog DDL: CREATE TABLE / VIEW / [UNIQUE] INDEX, DROP TABLE / VIEW /
// INDEX. Each statement is first held against a template statement: the
// supported parts are copied from the incoming tree into a parsed template
// and the two must then be equal, so every other clause the parser can
// represent is refused with the statement's one "modifiers" message. Every
// check precedes every change.
#include <unordered_set>

#include "platform/stack.h"
#include "session.h"
#include "session/printing.h"
#include "sql/printer.h"
#include "sql/tokenizer.h"

namespace quorlix::session {

namespace {

// Parses a fixed text and moves the wanted node out of it. The text comes from this code and not
// from the user, so a node of another kind is a programming error and throws instead of returning
// a failure.
template <class T>
Expected<T> parse_template(std::string_view text) {
  QX_SESSION_ASSIGN(sql::Statement statement, parse(text));
  T* node = statement.as<T>();
  if (!node) throw std::logic_error("template statement of the wrong kind");
  return std::move(*node);
}

// A view is planned and run afresh inside every query that reads it, by
// walks that recurse once per level of its trees. The longest chains a
// query may hold and still run on an 8 MiB stack: a chain of binary
// operators (1 + 1 + ...) as one expression, and a chain of set operations
// or joins. A view longer than that could never be read, so it is refused
// when it is created rather than failing in every later query.
constexpr uint64_t kMaxViewTerms = 2048;
constexpr uint64_t kMaxViewBranches = 256;

// Judged by token kind alone, without looking at the neighbours, so a sign as in -1 counts like a
// subtraction.
bool binary_operator(sql::TokenKind kind) {
  using K = sql::TokenKind;
  switch (kind) {
    case K::Plus: case K::Minus: case K::Mul: case K::Div: case K::Mod: case K::Eq: case K::Neq:
    case K::BangEq: case K::Lt: case K::LtEq: case K::Gt: case K::GtEq: case K::StringConcat:
    case K::Spaceship: case K::Ampersand: case K::Pipe: case K::Caret: case K::ShiftLeft:
    case K::ShiftRight:
      return true;
    default:
      return false;
  }
}

// Words after which a new operand list starts (a column may be named like
// any other keyword).
bool ends_operands(sql::Keyword k) {
  using K = sql::Keyword;
  switch (k) {
    case K::SELECT: case K::FROM: case K::WHERE: case K::GROUP: case K::HAVING: case K::ORDER:
    case K::AND: case K::OR: case K::ON: case K::CASE: case K::WHEN: case K::THEN: case K::ELSE:
    case K::END: case K::LIMIT: case K::AS:
      return true;
    default:
      return false;
  }
}

// The deepest chain of the view's text, from its tokens: per parenthesis
// level, the binary operators of the current operand list (a comma or a
// clause word ends one) and the set operations and joins of the
// level; a level adds to the levels around it.
Expected<bool> view_too_deep(const sql::Query& query) {
  auto tokens = sql::tokenize(sql::to_sql(query), sql::kGenericDialect);
  if (!tokens) return fail("SQL tokenizer: " + tokens.error(), kUnsupported);
  struct Level {
    uint64_t terms = 0;
    uint64_t branches = 0;
  };
  std::vector<Level> levels(1);
  uint64_t terms = 0, branches = 0;  // sums over the open levels
  for (const sql::Token& t : *tokens) {
    Level& here = levels.back();
    // An open parenthesis counts as one term itself, so bare nesting reaches the limit too. The
    // reference here may dangle after emplace_back and must not be used past it.
    if (t.kind == sql::TokenKind::LParen) {
      levels.emplace_back();
      ++terms;
    } else if (t.kind == sql::TokenKind::RParen) {
      // The outermost level is never popped, so levels.back() stays valid even if a closing
      // parenthesis has no partner.
      if (levels.size() > 1) {
        // Takes back what the level added: its own operators plus the one term counted for its
        // opening parenthesis.
        terms -= here.terms + 1;
        branches -= here.branches;
        levels.pop_back();
      }
    } else if (binary_operator(t.kind)) {
      ++here.terms;
      ++terms;
    } else if (t.kind == sql::TokenKind::Word &&
               (t.keyword == sql::Keyword::UNION || t.keyword == sql::Keyword::EXCEPT ||
                t.keyword == sql::Keyword::INTERSECT || t.keyword == sql::Keyword::MINUS ||
                t.keyword == sql::Keyword::JOIN)) {
      ++here.branches;
      ++branches;
    } else if (t.kind == sql::TokenKind::Comma || (t.kind == sql::TokenKind::Word && ends_operands(t.keyword))) {
      // Only this level's run ends; operators pending in the levels around it still count. In 1 +
      // 2, 3 + 4 the sum is 1, then 0 at the comma, then 1 again. Branches are not reset, since
      // joins and set operations add up over the whole level.
      terms -= here.terms;
      here.terms = 0;
    }
    // The limits are inclusive: 2048 terms or 256 branches still pass, one more is refused.
    // Testing after each token catches the peak, which later tokens may lower again.
    if (terms > kMaxViewTerms || branches > kMaxViewBranches) return true;
  }
  return false;
}

// An engine DECIMAL type is built from its scale alone, so the declared precision travels beside
// it into the Column.
struct MappedType {
  types::Type type;
  uint8_t precision = kDefaultPrecision;
};

// Maps the declared type to one of the engine's six column types. Arguments a type cannot honour
// are refused rather than dropped, for instance INT(5) or FLOAT(24), and so is an explicit sign on
// any type.
Expected<MappedType> map_column_type(const sql::DataType& t) {
  using K = sql::DataTypeKind;
  auto refused = [&]() { return fail("column type: " + print_data_type(t), kUnsupported); };
  if (t.is_unsigned || t.is_signed) return refused();
  switch (t.kind) {
    case K::Char: case K::Character: case K::CharacterVarying: case K::CharVarying: case K::Varchar:
      if (t.length_max || t.length_unit != sql::CharLengthUnit::None) {
        return fail("character length unit/syntax", kUnsupported);
      }
      if (t.scale) return refused();
      return MappedType{types::Type::text()};
    case K::Text:
      if (t.precision || t.scale) return refused();
      return MappedType{types::Type::text()};
    case K::Numeric: case K::Decimal: case K::Dec: {
      // DECIMAL alone means (38, 0) and DECIMAL(10) means (10, 0). DECIMAL(5, 6) is refused
      // because its scale exceeds its precision. The range test also keeps both values small
      // enough for the uint8_t casts.
      const uint64_t p = t.precision.value_or(38);
      const uint64_t s = t.scale.value_or(0);
      if (p < 1 || p > 38 || s > p) return fail("DECIMAL precision/scale", kUnsupported);
      return MappedType{types::Type::decimal(uint8_t(s)), uint8_t(p)};
    }
    case K::Int: case K::Integer: case K::BigInt:
      if (t.precision || t.scale) return refused();
      return MappedType{types::Type::integer()};
    case K::Float: case K::Double:
      if (t.precision || t.scale) return refused();
      return MappedType{types::Type::real()};
    case K::Real: case K::DoublePrecision:
      if (t.precision || t.scale) return refused();
      return MappedType{types::Type::real()};
    case K::Bool: case K::Boolean:
      return MappedType{types::Type::boolean()};
    case K::Date:
      return MappedType{types::Type::date()};
    default:
      return refused();
  }
}

}  // namespace

// Each DECIMAL is stored with Arrow precision 38 whatever was declared, so DECIMAL(10, 2) becomes
// decimal128(38, 2). The declared precision is kept only in Column, and anything that enforces it
// must look there.
arrow::TypeRef column_arrow_type(const types::Type& type) {
  switch (type.tag) {
    case types::Tag::Int: return arrow::int64();
    case types::Tag::Decimal: return arrow::decimal128(38, int32_t(type.exact_scale()));
    case types::Tag::Float: return arrow::float64();
    case types::Tag::Bool: return arrow::boolean();
    case types::Tag::Text: return arrow::utf8();
    case types::Tag::Date: return arrow::date32();
    case types::Tag::Binary: return arrow::binary();
    default: return arrow::null();
  }
}

arrow::SchemaRef table_schema(const std::vector<Column>& columns) {
  std::vector<arrow::FieldRef> fields;
  fields.reserve(columns.size());
  for (const Column& c : columns) fields.push_back(arrow::field(c.name, column_arrow_type(c.type), c.nullable));
  return arrow::schema(std::move(fields));
}

// Accepts a single-part name, so s.t is refused. ident gets the unquoted text plus whether it was
// quoted, and its result is the form used as the catalog key.
Expected<std::string> name(const sql::ObjectName& object) {
  if (object.parts.size() != 1) return fail("qualified table names", kUnsupported);
  const sql::Ident& part = object.parts[0];
  return ident(part.value, part.quote_style != 0);
}

// ---- CREATE TABLE ------------------------------------------------------------

Expected<uint64_t> Session::create(const sql::CreateTable& statement) {
  {
    // Parts not copied keep the template's values, so a clause added to the parser is refused
    // until it is copied here. Columns and constraints are copied whole and therefore always
    // compare equal; the loops below have to judge them.
    QX_SESSION_ASSIGN(sql::CreateTable probe, parse_template<sql::CreateTable>("CREATE TABLE t(x INT)"));
    probe.name = statement.name;
    probe.columns = statement.columns;
    probe.constraints = statement.constraints;
    probe.if_not_exists = statement.if_not_exists;
    if (!(probe == statement)) return fail("CREATE TABLE modifiers/constraints", kUnsupported);
  }
  QX_SESSION_ASSIGN(std::string table_name, name(statement.name));
  if (statement.columns.empty() || statement.columns.size() > limits_.max_columns) {
    return fail("column count outside session limit", kResource);
  }
  std::vector<Column> columns;
  columns.reserve(statement.columns.size());
  std::unordered_set<std::string> seen;
  for (const sql::ColumnDef& def : statement.columns) {
    QX_SESSION_CHECK(mutation_checkpoint());
    QX_SESSION_ASSIGN(MappedType mapped, map_column_type(def.data_type));
    // A column is nullable unless NOT NULL or a primary key says otherwise.
    Column column{std::string(), mapped.type, true, mapped.precision};
    for (const sql::ColumnOptionDef& o : def.options) {
      if (o.name) return fail("named column constraints", kUnsupported);
      switch (o.option.kind) {
        case sql::ColumnOptionKind::Null:
          // An explicit NULL changes nothing here. Whether it contradicts another option is
          // decided in the second pass, once all options of the column are known.
          break;
        case sql::ColumnOptionKind::NotNull:
          column.nullable = false;
          break;
        case sql::ColumnOptionKind::Unique:
          if (o.option.characteristics) return fail("column constraint/default", kUnsupported);
          if (o.option.is_primary) column.nullable = false;
          break;
        default:
          return fail("column constraint/default", kUnsupported);
      }
    }
    QX_SESSION_ASSIGN(column.name, ident(def.name.value, def.name.quote_style != 0));
    // Compares the names as ident returns them, so two spellings that ident maps to the same name
    // are duplicates.
    if (!seen.insert(column.name).second) return fail("duplicate column: " + column.name, kSemantic);
    columns.push_back(std::move(column));
  }
  std::vector<Key> keys;
  bool has_primary = false;
  // The first pass has refused every other option kind, so this one only collects keys and finds
  // contradictions. has_primary outlives the loop because a table-level PRIMARY KEY must also see
  // one declared on a column.
  for (size_t c = 0; c < statement.columns.size(); ++c) {
    bool said_null = false, said_not_null = false, said_primary = false;
    for (const sql::ColumnOptionDef& o : statement.columns[c].options) {
      switch (o.option.kind) {
        case sql::ColumnOptionKind::Null: said_null = true; break;
        case sql::ColumnOptionKind::NotNull: said_not_null = true; break;
        case sql::ColumnOptionKind::Unique:
          if (o.option.is_primary) {
            if (has_primary) return fail("multiple primary keys", kSemantic);
            has_primary = said_primary = true;
          }
          keys.push_back(Key{c});
          break;
        default: break;
      }
    }
    // x INT NULL PRIMARY KEY is refused, while x INT NULL UNIQUE is accepted, since a unique key
    // may hold NULLs.
    if (said_null && (said_not_null || said_primary)) return fail("conflicting NULL constraints", kSemantic);
  }
  for (const sql::TableConstraint& constraint : statement.constraints) {
    const bool primary = constraint.kind == sql::TableConstraintKind::PrimaryKey;
    if (!primary && constraint.kind != sql::TableConstraintKind::Unique) return fail("table constraint", kUnsupported);
    {
      QX_SESSION_ASSIGN(sql::CreateTable holder,
                        parse_template<sql::CreateTable>(primary ? "CREATE TABLE t(x INT, PRIMARY KEY(x))"
                                                                 : "CREATE TABLE t(x INT, UNIQUE(x))"));
      // The statement-level probe copied the constraints whole and could not see inside them, so
      // each gets its own comparison here. Only its columns and name may differ from the template;
      // the constraint's name is accepted but not stored.
      sql::TableConstraint probe = holder.constraints.at(0);
      probe.columns = constraint.columns;
      probe.name = constraint.name;
      if (!(probe == constraint)) return fail("key constraint modifiers", kUnsupported);
    }
    if (primary && has_primary) return fail("multiple primary keys", kSemantic);
    if (constraint.columns.empty()) return fail("empty key constraint", kSemantic);
    Key key;
    for (const sql::IndexColumn& ic : constraint.columns) {
      const sql::Ident* id = ic.column.expr.as<sql::Ident>();
      if (!id) return fail("key expression", kUnsupported);
      if (ic.column.asc || ic.column.nulls_first || ic.column.with_fill || ic.operator_class) {
        return fail("key ordering/operator class", kUnsupported);
      }
      QX_SESSION_ASSIGN(std::string column_name, ident(id->value, id->quote_style != 0));
      // columns.size() stands for not found. The scan need not stop at a match because column
      // names are already known to be unique.
      uint64_t position = columns.size();
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].name == column_name) position = c;
      }
      if (position == columns.size()) return fail("unknown key column: " + column_name, kSemantic);
      for (uint64_t p : key) {
        if (p == position) return fail("duplicate key column", kSemantic);
      }
      // Positions keep the order written in the constraint, not the table's: with columns a, b,
      // UNIQUE(b, a) gives 1, 0. key_bytes concatenates values in this order.
      key.push_back(position);
    }
    if (primary) {
      has_primary = true;
      // Primary key columns become NOT NULL even if their definitions did not say so. The schema
      // is built later and picks this up.
      for (uint64_t p : key) columns[p].nullable = false;
    }
    keys.push_back(std::move(key));
  }
  // Tables, views and indexes share one set of names. IF NOT EXISTS excuses an existing table or
  // view but not an index of that name, so the index is tested first. A malformed statement fails
  // before reaching this point, even if the table exists.
  if (indexes_.contains(table_name)) return fail("index already exists: " + table_name, kSemantic);
  if (tables_.contains(table_name) || views_.contains(table_name)) {
    if (statement.if_not_exists) return uint64_t{0};
    return fail("table already exists: " + table_name, kSemantic);
  }
  if (tables_.size() + views_.size() >= limits_.max_objects) return fail("table count limit exceeded", kResource);
  // Table t with columns a and b and one single-column key costs 513 + 2 × 257 + 40 = 1067 bytes.
  uint64_t charge = 512 + table_name.size();
  for (const Column& c : columns) charge += c.name.size() + 256;
  for (const Key& k : keys) charge += 8 * k.size() + 32;
  QX_SESSION_CHECK(check_catalog(charge));
  QX_SESSION_ASSIGN(memory::Reservation reservation, reserve(charge));
  arrow::SchemaRef schema = table_schema(columns);
  // An empty batch list gives the new table a snapshot without rows. The file stays uncommitted
  // until the table is in the catalog, so each early return before that leaves it uncommitted.
  QX_SESSION_ASSIGN(WrittenFile snapshot, write_snapshot(schema, {}));
  // The last step that can refuse the statement; below it the catalog and the two usage counters
  // change together.
  QX_SESSION_CHECK(mutation_checkpoint());

  Table table;
  table.keys = std::move(keys);
  table.columns = std::move(columns);
  table.snapshot_path = snapshot.file.path();
  // The reservation moves into the table and so lives as long as its catalog entry.
  // catalog_charge, set just below, is the amount drop_table later subtracts.
  table.metadata_reservation = std::move(reservation);
  table.schema = std::move(schema);
  table.metadata_charge = table.catalog_charge = charge;
  table.snapshot_bytes = snapshot.size_bytes;
  tables_.emplace(table_name, std::move(table));
  catalog_bytes_used_ += charge;
  storage_bytes_used_ += snapshot.size_bytes;
  snapshot.file.commit();
  return uint64_t{0};
}

// ---- CREATE VIEW -------------------------------------------------------------

Expected<uint64_t> Session::create_view(const sql::CreateView& statement) {
  {
    // The query is copied whole, so this comparison says nothing about its contents. None of the
    // tables it names are looked up in this method either; apart from its depth, the body is
    // stored as given.
    QX_SESSION_ASSIGN(sql::CreateView probe, parse_template<sql::CreateView>("CREATE VIEW v AS SELECT 1"));
    probe.name = statement.name;
    probe.columns = statement.columns;
    probe.query = statement.query;
    probe.if_not_exists = statement.if_not_exists;
    if (!(probe == statement)) return fail("CREATE VIEW modifiers", kUnsupported);
  }
  QX_SESSION_ASSIGN(std::string view_name, name(statement.name));
  if (statement.columns.size() > limits_.max_columns) {
    return fail("view column count exceeds session limit", kResource);
  }
  std::vector<std::string> column_names;
  for (const sql::ViewColumnDef& c : statement.columns) {
    if (c.data_type || c.options) return fail("view column type/options", kUnsupported);
    QX_SESSION_ASSIGN(std::string n, ident(c.name.value, c.name.quote_style != 0));
    // An empty column list is allowed and leaves column_names empty.
    for (const auto& earlier : column_names) {
      if (earlier == n) return fail("duplicate view column", kSemantic);
    }
    column_names.push_back(std::move(n));
  }
  if (indexes_.contains(view_name)) return fail("index already exists: " + view_name, kSemantic);
  if (tables_.contains(view_name) || views_.contains(view_name)) {
    if (statement.if_not_exists) return uint64_t{0};
    return fail("table/view already exists: " + view_name, kSemantic);
  }
  if (tables_.size() + views_.size() >= limits_.max_objects) {
    return fail("table/view count limit exceeded", kResource);
  }
  // Runs after the IF NOT EXISTS return, so an over-long query passes without error when the name
  // is already taken.
  QX_SESSION_ASSIGN(bool too_deep, view_too_deep(*statement.query));
  if (too_deep) return fail(platform::kDeepMessage, kUnsupported);
  // The charge grows with the printed length of the entire statement: 100 characters give 100 × 64
  // + 4096 = 10496 bytes. Overflow is reported as a resource error instead of wrapping to a small
  // charge.
  const uint64_t printed = print_statement_length(sql::Statement{statement});
  uint64_t charge;
  if (__builtin_mul_overflow(printed, uint64_t(64), &charge) || __builtin_add_overflow(charge, uint64_t(4096), &charge)) {
    return fail("view metadata overflow", kResource);
  }
  QX_SESSION_CHECK(check_catalog(charge));
  QX_SESSION_ASSIGN(memory::Reservation reservation, reserve(charge));
  // The view keeps its own copy of the query, the reservation and the charge, which drop_view
  // subtracts again.
  view::View v{view::Definition{*statement.query, std::move(column_names)}, std::move(reservation), charge};
  QX_SESSION_CHECK(mutation_checkpoint());
  views_.emplace(view_name, std::move(v));
  catalog_bytes_used_ += charge;
  return uint64_t{0};
}

// ---- CREATE INDEX ------------------------------------------------------------

Expected<uint64_t> Session::create_index(const sql::CreateIndex& statement) {
  QX_SESSION_ASSIGN(sql::CreateIndex probe, parse_template<sql::CreateIndex>("CREATE INDEX i ON t(x)"));
  if (!statement.name) return fail("CREATE INDEX requires a name", kUnsupported);
  QX_SESSION_ASSIGN(std::string index_name, name(*statement.name));
  QX_SESSION_ASSIGN(std::string table_name, name(statement.table_name));
  if (statement.columns.empty() || statement.columns.size() > limits_.max_columns) {
    return fail("index column count outside session limit", kResource);
  }
  // Index ix on t(x) costs 512 + 4 × 3 for the names, then 4 + 256 for the column: 784 bytes.
  uint64_t charge = 512 + 4 * (index_name.size() + table_name.size());
  for (const sql::IndexColumn& ic : statement.columns) {
    const sql::Ident* id = ic.column.expr.as<sql::Ident>();
    if (!id) return fail("index expressions/qualified columns", kUnsupported);
    uint64_t add;
    if (__builtin_mul_overflow(uint64_t(id->value.size()), uint64_t(4), &add) ||
        __builtin_add_overflow(add, uint64_t(256), &add) || __builtin_add_overflow(charge, add, &charge)) {
      return fail("index metadata size overflow", kResource);
    }
  }
  // Reserved before the loop below copies the column expressions into the probe.
  QX_SESSION_ASSIGN(memory::Reservation reservation, reserve(charge));
  probe.name = statement.name;
  probe.table_name = statement.table_name;
  probe.unique = statement.unique;
  probe.if_not_exists = statement.if_not_exists;
  probe.columns.clear();
  for (const sql::IndexColumn& ic : statement.columns) {
    // Only the expression and asc are carried over, so anything else set on a column, such as
    // NULLS FIRST or an operator class, makes the comparison fail.
    sql::IndexColumn copy;
    copy.column.expr = ic.column.expr;
    copy.column.asc = ic.column.asc;
    probe.columns.push_back(std::move(copy));
  }
  if (!(probe == statement)) return fail("CREATE INDEX modifiers", kUnsupported);
  std::vector<index::IndexColumn> index_columns;
  for (const sql::IndexColumn& ic : statement.columns) {
    // The pointer cannot be null here, because the charge loop has refused every expression that
    // is not a plain identifier.
    const sql::Ident& id = *ic.column.expr.as<sql::Ident>();
    QX_SESSION_ASSIGN(std::string n, ident(id.value, id.quote_style != 0));
    index_columns.push_back({std::move(n), ic.column.asc});
  }
  // IF NOT EXISTS excuses only an index of the same name, so a table or view with it is an error
  // either way. These tests precede the table lookup: a repeated CREATE INDEX IF NOT EXISTS
  // succeeds without looking at its table.
  if (tables_.contains(index_name) || views_.contains(index_name)) {
    return fail("catalog name already exists: " + index_name, kSemantic);
  }
  if (indexes_.contains(index_name)) {
    if (statement.if_not_exists) return uint64_t{0};
    return fail("index already exists: " + index_name, kSemantic);
  }
  auto table = tables_.find(table_name);
  if (table == tables_.end()) return fail("unknown table: " + table_name, kSemantic);
  std::vector<uint64_t> positions;
  // Fills positions in step with index_columns, so entry i of both describes the same column.
  for (const auto& ic : index_columns) {
    uint64_t position = table->second.columns.size();
    for (size_t c = 0; c < table->second.columns.size(); ++c) {
      if (table->second.columns[c].name == ic.name) position = c;
    }
    if (position == table->second.columns.size()) return fail("unknown column: " + ic.name, kSemantic);
    positions.push_back(position);
  }
  if (indexes_.size() >= limits_.max_objects) return fail("index count limit exceeded", kResource);
  QX_SESSION_CHECK(check_catalog(charge));
  // The existing rows must already satisfy a unique index before it is recorded, as
  // validate_index_update treats duplicates among old rows as an internal error.
  if (statement.unique) {
    QX_SESSION_CHECK(validate_unique_key(table->second.columns, positions, table->second.batches));
  }
  QX_SESSION_CHECK(mutation_checkpoint());
  indexes_.emplace(index_name, index::Index{table_name, std::move(index_columns), std::move(positions),
                                            std::move(reservation), charge, statement.unique});
  catalog_bytes_used_ += charge;
  return uint64_t{0};
}

// ---- DROP ----------------------------------------------------------------------

Expected<uint64_t> Session::drop_view(const sql::ObjectName& object, bool if_exists) {
  // Naming a table here is an error even with IF EXISTS, because the name does exist, only as
  // another kind of object.
  QX_SESSION_ASSIGN(std::string n, name(object));
  if (tables_.contains(n)) return fail("use DROP TABLE for table: " + n, kSemantic);
  auto it = views_.find(n);
  if (it != views_.end()) {
    QX_SESSION_CHECK(mutation_checkpoint());
    // The charge has to be read before erase, which invalidates the iterator.
    catalog_bytes_used_ -= it->second.charge;
    views_.erase(it);
    return uint64_t{0};
  }
  if (if_exists) return uint64_t{0};
  return fail("unknown view: " + n, kSemantic);
}

// Unlike the other two drops this does not check for another kind of object, so a table's name is
// simply an unknown index, and IF EXISTS accepts it.
Expected<uint64_t> Session::drop_index(const sql::ObjectName& object, bool if_exists) {
  QX_SESSION_ASSIGN(std::string n, name(object));
  auto it = indexes_.find(n);
  if (it != indexes_.end()) {
    QX_SESSION_CHECK(mutation_checkpoint());
    catalog_bytes_used_ -= it->second.charge;
    indexes_.erase(it);
    return uint64_t{0};
  }
  if (if_exists) return uint64_t{0};
  return fail("unknown index: " + n, kSemantic);
}

void Session::remove_table_indexes(const std::string& table) {
  for (auto it = indexes_.begin(); it != indexes_.end();) {
    if (it->second.table == table) {
      catalog_bytes_used_ -= it->second.charge;
      // erase returns the next entry; advancing the erased iterator instead would be undefined.
      it = indexes_.erase(it);
    } else {
      ++it;
    }
  }
}

// The indexes go with the table, but views that read it stay in the catalog.
Expected<uint64_t> Session::drop_table(const sql::ObjectName& object, bool if_exists) {
  QX_SESSION_ASSIGN(std::string n, name(object));
  if (views_.contains(n)) return fail("use DROP VIEW for view: " + n, kSemantic);
  auto it = tables_.find(n);
  if (it == tables_.end()) {
    if (if_exists) return uint64_t{0};
    return fail("unknown table: " + n, kSemantic);
  }
  QX_SESSION_CHECK(mutation_checkpoint());
  // Unlinking can fail, so it comes before the first catalog change; on failure the table, its
  // indexes and both counters are as they were.
  QX_SESSION_CHECK(unlink_snapshot(it->second.snapshot_path));
  catalog_bytes_used_ -= it->second.catalog_charge;
  storage_bytes_used_ -= it->second.snapshot_bytes;
  tables_.erase(it);
  remove_table_indexes(n);
  return uint64_t{0};
}

}  // namespace quorlix::session
