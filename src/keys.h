// Key rows: one byte string per row of a batch standing for the row's key
// (the values of its key columns), so that grouping, joins, runtime key
// filters and spill partitioning hash and compare keys as bytes.
//
// Protocol: an operator evaluates its key columns for a batch and calls
// Keys::with_text_encoding(columns, rows, budget, text_encoding); it then
// reads row(i) and valid(i). Two rows give equal bytes exactly when their key
// values are equal (NULL equal to NULL, every NaN one value) — within one
// encoding, which is fixed
// by the key columns' types and the text-encoding switch, so every side that
// compares keys must pass the same switch for the same column types.
//
// Encodings (little-endian throughout), one chosen per batch:
//   in place      one 128-bit numeric column: the 16 value bytes; NULL = ""
//   pairs         two 128-bit numeric columns: 2 presence bytes + 2 x 16
//                 value bytes (a NULL value: presence 0, 16 zero bytes)
//   direct text   switch on, one Utf8 column: the text bytes; NULL = FF
//   composite     switch on, two or more Utf8 columns: per column a 4-byte
//                 signed length (-1 for NULL) then the bytes
//   prepared      a LargeBinary column of already-encoded keys (built only
//                 by Keys::prepared, never chosen by with_text_encoding)
//   Arrow rows    everything else: the order-preserving row format, one
//                 ascending NULLs-first field per column; -0.0 is folded to
//                 0.0 first so both give one key
// The whole cost is reserved before anything is built and held as long as
// the keys live: 256 + 2 x (memory size of the key columns) +
// rows x (2 x key columns + 16) bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "arrow/array.h"
#include "arrow/compute/row_format.h"
#include "common/result.h"
#include "expr.h"
#include "memory.h"

namespace quorlix::keys {

// Base of the reservation taken for every batch's keys.
inline constexpr uint64_t kReserveBaseBytes = 256;
// Bytes reserved per row on top of the columns: 2 per key column plus 16.
inline constexpr uint64_t kReservePerRowBytes = 16;
inline constexpr uint64_t kReservePerColumnRowBytes = 2;
// Size of a pair row: two presence bytes and two 16-byte values.
inline constexpr uint64_t kPairRowBytes = 34;
// The row of a NULL direct-text key: a byte that no UTF-8 text contains.
inline constexpr char kNullTextKey = '\xFF';

enum class Encoding : uint8_t { None, InPlace, Pairs, DirectText, CompositeText, Prepared, ArrowRows };

// The composite text encoding: rows one after another in `data`; row i is
// data[offsets[i] .. offsets[i + 1]]. Arrow buffers, so that a LargeBinary
// column of the rows can share them.
struct TextRows {
  arrow::BufferRef data;
  arrow::BufferRef offsets;  // rows + 1 unsigned 64-bit offsets from 0
};
// What with_text_encoding reserves for the keys of `columns` over `rows`
// (the cost in the file comment).
Result<uint64_t> reserved_bytes(const std::vector<expr::Value>& columns, uint64_t rows);

class Keys {
 public:
  // Encodes the key columns of one batch (in key order); see the file comment.
  static Result<Keys> with_text_encoding(const std::vector<expr::Value>& columns, uint64_t rows,
                                         const memory::Budget& budget, bool text_encoding);
  // The same keys for an equality test (joins, existence tests, key
  // filters): a row whose REAL key value is NaN is invalid too, as a NULL
  // one is, since NaN = NaN is false and such a row matches no key, its own
  // included. Grouping and DISTINCT keep NaN as one value and use
  // with_text_encoding.
  static Result<Keys> for_equality(const std::vector<expr::Value>& columns, uint64_t rows,
                                   const memory::Budget& budget, bool text_encoding);
  // Keys over a LargeBinary column of already-encoded keys, paid for by
  // `reservation`; a NULL row of the column is an invalid key.
  static Keys prepared(arrow::ArrayRef column, memory::Reservation reservation);

  Keys(Keys&&) noexcept = default;
  Keys& operator=(Keys&&) noexcept = default;

  // The key bytes of row i, valid while the keys live. An index at or beyond
  // rows() is an internal fault.
  std::string_view row(uint64_t i) const;
  // Rows stored one after another (composite text and prepared keys): row i
  // is data[offsets[i] .. offsets[i + 1]). Empty pointers for other encodings.
  struct Contiguous {
    const uint8_t* data = nullptr;
    const uint64_t* offsets = nullptr;
  };
  Contiguous contiguous() const;
  // The composite text rows' buffers (null for other encodings).
  const TextRows& text_rows() const { return text_rows_; }
  // Composite text or Arrow rows as a LargeBinary column of the same row
  // bytes, without validity (what Keys::prepared reads back): the composite
  // rows share their buffers, Arrow rows' offsets are copied into one.
  // Refused for other encodings.
  Result<arrow::ArrayRef> as_large_binary() const;
  // False when row i's key holds a NULL.
  bool valid(uint64_t i) const {
    return !validity_ || arrow::get_bit(validity_->data(), int64_t(i));
  }
  // True when the keys' bytes were drawn from that very budget.
  bool funded_by(const memory::Budget& budget) const { return reservation_.funded_by(budget); }

  uint64_t rows() const { return rows_; }
  Encoding encoding() const { return encoding_; }
  uint64_t reserved_bytes() const { return reservation_.bytes(); }
  // Validity bitmap from bit 0 (null when every key is valid).
  const arrow::BufferRef& validity() const { return validity_; }
  // The in-place column (Decimal128) when the encoding is InPlace.
  const arrow::ArrayRef& numeric_column() const { return column_; }
  // The LargeBinary column of prepared keys (null for other encodings).
  arrow::ArrayRef prepared_column() const {
    return encoding_ == Encoding::Prepared ? column_ : arrow::ArrayRef();
  }

 private:
  Keys() = default;
  std::string_view bytes(const uint8_t* p, size_t n) const {
    return {reinterpret_cast<const char*>(p), n};
  }

  Encoding encoding_ = Encoding::None;
  arrow::ArrayRef column_;              // in place, direct text, prepared
  std::vector<uint8_t> pairs_;          // pairs
  TextRows text_rows_;                  // composite text
  arrow::compute::Rows arrow_rows_;     // Arrow rows
  arrow::BufferRef validity_;
  memory::Reservation reservation_;
  uint64_t rows_ = 0;
};

}  // namespace quorlix::keys
