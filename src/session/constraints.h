// Key constraints: the byte encoding of a row's key and the uniqueness tests
// that keep NOT NULL, PRIMARY KEY, UNIQUE and UNIQUE indexes true.
//
// Key bytes are the key columns' values concatenated in key order, each by
// its declared type, without tags or separators (one key always has the same
// column types): INTEGER 8 bytes LE, DECIMAL the unscaled 16 bytes LE, REAL
// the 8 IEEE bytes LE with -0.0 folded to +0.0, BOOLEAN one byte, TEXT a u64
// LE length then the bytes, DATE 4 bytes LE. A row with a NULL in any key
// column has no key bytes and never conflicts.
//
// The Session members that use this (validate_constraints,
// validate_unique_key, validate_index_update) charge their hash sets to the
// session budget before building them and check cancellation per row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace quorlix::session::constraints {

// The key bytes of one row of a batch's columns (table column order), none
// when a key column is NULL there, or an error.
Expected<std::optional<std::string>> key_bytes(const std::vector<Column>& columns, const Key& key,
                                               const std::vector<arrow::ArrayRef>& batch_columns, int64_t row);

// Bytes of the value buffers of the key's Utf8 columns over the batches
// (repeated positions counted again); saturates.
uint64_t key_text_bytes(const Key& key, const std::vector<arrow::BatchRef>& batches);

}  // namespace quorlix::session::constraints
