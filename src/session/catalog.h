// The session's catalog objects: tables (columns, keys, in-memory batches,
// current Parquet snapshot), views and indexes.
//
// Each object is charged to the catalog twice: its bytes are counted in the
// session's catalog bytes used (checked against the catalog byte limit) and
// the same bytes are held as a memory::Reservation inside the object, so
// destroying the object gives them back to the session budget. Definitions
// never change after creation; statements change only a table's batches,
// rows, snapshot and catalog charge, and only after the new snapshot file is
// on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "memory.h"
#include "sql/ast.h"
#include "types.h"

namespace quorlix::session {

// DECIMAL precision when none is declared, and for every other type.
inline constexpr uint8_t kDefaultPrecision = 38;

struct Column {
  std::string name;  // lower-cased ASCII
  types::Type type;
  bool nullable = true;
  uint8_t precision = kDefaultPrecision;
};

// A key: column positions whose values must be unique together.
using Key = std::vector<uint64_t>;

struct Table {
  std::vector<Key> keys;
  std::vector<Column> columns;
  std::vector<arrow::BatchRef> batches;
  std::string snapshot_path;
  std::vector<memory::Reservation> batch_reservations;
  memory::Reservation metadata_reservation;
  arrow::SchemaRef schema;
  uint64_t metadata_charge = 0;
  uint64_t catalog_charge = 0;
  uint64_t snapshot_bytes = 0;
  uint64_t rows = 0;
};

namespace index {

struct IndexColumn {
  std::string name;        // lower-cased
  std::optional<bool> asc;  // ASC (true) / DESC (false) when written
};

struct Index {
  std::string table;  // lower-cased table name
  std::vector<IndexColumn> columns;
  std::vector<uint64_t> positions;
  memory::Reservation reservation;
  uint64_t charge = 0;
  bool unique = false;
};

}  // namespace index

namespace view {

// The view's query exactly as parsed and its declared column names; the
// planner expands and checks it when a query uses the view.
struct Definition {
  sql::Query query;
  std::vector<std::string> columns;
};

struct View {
  Definition definition;
  memory::Reservation reservation;
  uint64_t charge = 0;
};

}  // namespace view

// The Arrow field type of a catalog column (INTEGER Int64, DECIMAL
// Decimal128(38, s), REAL Float64, BOOLEAN Boolean, TEXT Utf8, DATE Date32).
arrow::TypeRef column_arrow_type(const types::Type& type);
// The table schema: one field per column, nullable as declared, no metadata.
arrow::SchemaRef table_schema(const std::vector<Column>& columns);

}  // namespace quorlix::session
