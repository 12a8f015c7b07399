// Text sort keys replaced by their ranks, for the parallel ORDER BY.
//
// A text (Utf8/Binary) key column with few distinct values sorts and merges
// faster as integers: each value is replaced by its rank among all distinct
// values of the column (equal texts, equal ranks; a smaller text, a smaller
// rank, by unsigned byte order with a proper prefix first, as the sort
// compares texts). The ranks then pack with the other fixed-width keys into
// one 64-bit word, so the runs radix-sort and the merge compares machine
// words instead of strings. NULL rows keep their NULL, so descending order
// and NULL placement apply to the ranks exactly as to the texts.
//
// Protocol, per text key column, over the sort's runs:
//   collect(run's pieces) on each run (from any thread): the run's distinct
//     values in a hash table and a local id per row; gives up (nullopt) once
//     the run holds more than max_distinct values, or when another run gave
//     up (the shared flag), since the column is then sorted as text;
//   assign_ranks(every run's collection) once: merges the runs' sorted
//     distinct values into global ranks;
//   ranked_array(collection) on each run: the UInt32 rank column.
// A value decoded from a Parquet dictionary (arrow::DictionaryCodes) is
// looked up once per dictionary entry, not once per row.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "arrow/array.h"

namespace quorlix::execute::parallel_sort {

// Rows [offset, offset + rows) of a text array; the array outlives the ranks.
struct TextPiece {
  const arrow::ArrayData* array = nullptr;
  int64_t offset = 0;
  int64_t rows = 0;
};

struct TextRun {
  std::vector<std::string_view> distinct;  // by local id
  std::vector<uint32_t> sorted;            // local ids in text order
  std::vector<uint32_t> ids;               // per row: local id (0 for NULL)
  std::vector<uint32_t> rank_of;           // local id -> global rank (assign_ranks)
  arrow::BufferRef validity;               // null when the run has no NULLs
};

std::optional<TextRun> collect(const std::vector<TextPiece>& pieces, uint64_t max_distinct,
                               std::atomic<bool>& given_up);
void assign_ranks(std::vector<TextRun>& runs);
arrow::ArrayRef ranked_array(TextRun& run);

}  // namespace quorlix::execute::parallel_sort
