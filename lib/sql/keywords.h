// Keyword identities of the SQL grammar. A word token carries the keyword it
// spells (matched case-insensitively, unquoted words only) or NoKeyword; the
// parser tests identities, never texts. Keywords are not reserved by this
// list: the parser decides per position whether a keyword may be a name.
// NULL_ is spelled NULL (the enumerator avoids the C macro).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorlix::sql {

#define QX_SQL_KEYWORDS(X)                                                                  \
  X(ABORT) X(ALGORITHM) X(ALL) X(ALTER) X(AND) X(ANTI) X(ANY) X(APPLY) X(ARRAY) X(AS)        \
  X(ASC) X(ASOF) X(AT) X(AUTOINCREMENT) X(AUTO_INCREMENT) X(BETWEEN) X(BIGINT) X(BINARY)     \
  X(BLOB) X(BOOL) X(BOOLEAN) X(BOTH) X(BROWSE) X(BTREE) X(BY) X(BYTEA) X(CASCADE) X(CASE)    \
  X(CAST) X(CEIL) X(CEILING) X(CHAR) X(CHARACTER) X(CHARACTERS) X(CHARSET) X(CHECK)          \
  X(CLOB) X(CLONE) X(CLUSTER) X(COLLATE) X(COMMENT) X(CONCURRENTLY) X(CONFLICT)              \
  X(CONSTRAINT) X(CREATE) X(CROSS) X(CUBE) X(CURRENT) X(DATABASE) X(DATE) X(DATETIME) X(DEC)           \
  X(DECIMAL) X(DEFAULT) X(DEFERRABLE) X(DEFERRED) X(DEFINER) X(DELAYED) X(DELETE) X(DESC)    \
  X(DISTINCT) X(DISTRIBUTE) X(DO) X(DOUBLE) X(DROP) X(DUPLICATE) X(ELSE) X(END) X(ENFORCED)  \
  X(ENGINE) X(ENUM) X(ESCAPE) X(EXCEPT) X(EXCLUDE) X(EXISTS) X(EXTERNAL) X(EXTRACT) X(FAIL)  \
  X(FALSE) X(FETCH) X(FILL) X(FILTER) X(FIRST) X(FLOAT) X(FLOAT4) X(FLOAT64) X(FLOAT8)       \
  X(FLOOR) X(FOLLOWING) X(FOR) X(FOREIGN) X(FORMAT) X(FROM) X(FULL) X(FULLTEXT)              \
  X(GENERATED) X(GLOBAL) X(GROUP) X(GROUPING) X(GROUPS) X(HASH) X(HAVING) X(HIGH_PRIORITY)   \
  X(IF) X(IGNORE) X(ILIKE) X(IMMEDIATE) X(IN) X(INCLUDE) X(INDEX) X(INITIALLY) X(INNER)      \
  X(INSERT) X(INT) X(INT2) X(INT4) X(INT64) X(INT8) X(INTEGER) X(INTERPOLATE) X(INTERSECT)   \
  X(INTERVAL) X(INTO) X(IS) X(JOIN) X(JSON) X(KEY) X(LAST) X(LATERAL) X(LEADING) X(LEFT)     \
  X(LIKE) X(LIMIT) X(LOCAL) X(LOCKED) X(LOW_PRIORITY) X(MATCH_CONDITION) X(MATERIALIZED)     \
  X(MAX) X(MEDIUMINT) X(MINUS) X(NAMES) X(NATURAL) X(NCHAR) X(NEXT) X(NO) X(NOT) X(NOTHING)  \
  X(NOWAIT) X(NULL_) X(NULLS) X(NUMERIC) X(NVARCHAR) X(OCTETS) X(OF) X(OFFSET) X(ON) X(ONLY)  \
  X(OR) X(ORDER) X(ORDINALITY) X(OUTER) X(OVER) X(OVERLAY) X(OVERWRITE) X(PARTITION)         \
  X(PERCENT) X(PLACING) X(POSITION) X(PRECEDING) X(PRECISION) X(PREWHERE) X(PRIMARY)         \
  X(PURGE) X(QUALIFY) X(RANGE) X(REAL) X(RECURSIVE) X(REFERENCES) X(REINDEX) X(RENAME)       \
  X(REPLACE) X(RESPECT) X(RESTRICT) X(RETURNING) X(RIGHT) X(ROLLBACK) X(ROLLUP) X(ROW)       \
  X(ROWS) X(SAFE_CAST) X(SCHEMA) X(SECURITY) X(SELECT) X(SEMI) X(SEPARATOR) X(SEQUENCE)      \
  X(SET) X(SETS) X(SETTINGS) X(SHARE) X(SIGNED) X(SIMILAR) X(SKIP) X(SMALLINT) X(SORT)       \
  X(SPATIAL) X(SQL) X(STORED) X(STRAIGHT_JOIN) X(STRING) X(SUBSTRING) X(TABLE)               \
  X(TABLESAMPLE) X(TEMP) X(TEMPORARY) X(TEXT) X(THEN) X(TIES) X(TIME) X(TIMESTAMP)           \
  X(TINYINT) X(TO) X(TOP) X(TOTALS) X(TRAILING) X(TRANSIENT) X(TRIM) X(TRUE) X(TRY_CAST)     \
  X(UNBOUNDED) X(UNION) X(UNIQUE) X(UNKNOWN) X(UNLOGGED) X(UNNEST) X(UNSIGNED) X(UPDATE)     \
  X(USING) X(UUID) X(VALUES) X(VARBINARY) X(VARCHAR) X(VARYING) X(VIEW) X(VIRTUAL)           \
  X(VOLATILE) X(WHEN) X(WHERE) X(WINDOW) X(WITH) X(WITHIN) X(XOR) X(ZONE)

enum class Keyword : uint16_t {
  NoKeyword = 0,
#define QX_SQL_KEYWORD_ENUM(k) k,
  QX_SQL_KEYWORDS(QX_SQL_KEYWORD_ENUM)
#undef QX_SQL_KEYWORD_ENUM
};

// The keyword spelled by `word` (ASCII case-insensitive), or NoKeyword.
Keyword keyword_of(std::string_view word);
// Upper-case spelling of a keyword ("" for NoKeyword).
std::string_view keyword_text(Keyword keyword);

}  // namespace quorlix::sql
