// Reading Parquet files into Arrow record batches.
//
// Protocol:
//   1. read_metadata(source, file_size)   -> FileMetadataRef (footer, schema,
//      Arrow schema), loaded once and shared read-only by every reader;
//      with_schema() swaps in a caller's Arrow schema (metadata only).
//   2. BatchReader::open(source, metadata, options) then next()* until it
//      yields no batch. The first error finishes the reader.
//
// Data is fetched through a ByteRangeSource, one range per needed column
// chunk per row group (predicate columns first), and a row group's bytes
// live only while that group is decoded. Batches hold the projected root
// columns in file order, never span row groups, and hold at most
// `batch_rows` rows; an empty projection yields zero-column batches that
// carry row counts.
//
// Row filters: an ordered list of predicates, each reading its own columns.
// Predicate 1 sees every row of a group, predicate k only the rows kept by
// predicates 1..k-1 (NULL counts as false); output columns are then decoded
// only for rows kept by all, skipping the others inside pages. Columns that
// a predicate and the output share are kept from the predicate's decode
// (the predicate cache, up to `predicate_cache_bytes`) instead of decoded
// twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "arrow/type.h"
#include "common/result.h"
#include "parquet/column_reader.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"

namespace quorlix::parquet {

// Where a reader gets its bytes. get_range returns the bytes [start, end);
// the buffer's owner may carry an accounting reservation, released when the
// reader drops the bytes. The column readers charge their decode buffers
// to the source too (DecodeMemory; by default nothing is charged).
class ByteRangeSource : public DecodeMemory {
 public:
  virtual ~ByteRangeSource() = default;
  virtual Result<arrow::BufferRef> get_range(uint64_t start, uint64_t end) = 0;
};

// An unaccounted source over an open file descriptor (pread). Owns the
// descriptor when asked to.
class FileSource : public ByteRangeSource {
 public:
  FileSource(int fd, bool owns_fd) : fd_(fd), owns_(owns_fd) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  static Result<std::shared_ptr<FileSource>> open(const std::string& path);
  Result<arrow::BufferRef> get_range(uint64_t start, uint64_t end) override;
  Result<uint64_t> size() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owns_;
};

// An in-memory source (tests, and files already read whole).
class BufferSource : public ByteRangeSource {
 public:
  explicit BufferSource(arrow::BufferRef bytes) : bytes_(std::move(bytes)) {}
  Result<arrow::BufferRef> get_range(uint64_t start, uint64_t end) override;
  uint64_t size() const { return bytes_->size(); }

 private:
  arrow::BufferRef bytes_;
};

struct FileMetadata {
  FileMetaData footer;
  uint64_t file_size = 0;
  std::shared_ptr<const SchemaDescriptor> descriptor;
  arrow::SchemaRef schema;  // one field per root column

  int num_row_groups() const { return int(footer.row_groups.size()); }
  int64_t num_rows() const { return footer.num_rows; }  // raw, may be negative
  int64_t row_group_rows(int g) const { return footer.row_groups[size_t(g)].num_rows; }
};
using FileMetadataRef = std::shared_ptr<const FileMetadata>;

// Reads and checks the footer of a file of `file_size` bytes: magic
// numbers, encrypted footers ("PARE") and encrypted or external column
// chunks are refused.
Result<FileMetadataRef> read_metadata(ByteRangeSource& source, uint64_t file_size);

// read_metadata, except that a footer whose bytes and file size equal those
// of a footer decoded lately is not decoded again: its metadata is shared
// (the planner and the scan of one query, and every query over an
// unchanged file, read the same footer). The footer is still read and every
// check before decoding still made, so results and messages are
// read_metadata's; a changed footer is always decoded afresh. Up to
// kSharedFooterEntries footers of kSharedFooterBytes bytes together are
// kept, process-wide, while they fit under the cap of kept memory
// (arrow/kept_memory.h); clear_shared_footers() drops them all.
inline constexpr uint64_t kSharedFooterEntries = 16;
inline constexpr uint64_t kSharedFooterBytes = uint64_t(4) << 20;
Result<FileMetadataRef> read_metadata_shared(ByteRangeSource& source, uint64_t file_size);
struct SharedFooterStatistics {
  uint64_t hits = 0;     // footers found again
  uint64_t decoded = 0;  // footers decoded by read_metadata_shared
  uint64_t entries = 0;  // footers kept now
  uint64_t bytes = 0;    // their bytes
};
SharedFooterStatistics shared_footer_statistics();
void clear_shared_footers();

// Opens `path` and reads its metadata (read_metadata_shared when `shared`).
Result<FileMetadataRef> read_metadata_file(const std::string& path, bool shared = false);

// The same metadata read under `schema`, which must have the same field
// names and types (only metadata may differ).
Result<FileMetadataRef> with_schema(const FileMetadataRef& metadata, arrow::SchemaRef schema);

// Statistics of one column chunk, for planner estimates: null count and,
// for INT32/INT64 physical columns, min/max. A wrong byte length or a
// negative null count reads as absent.
struct ColumnStatistics {
  std::optional<int64_t> null_count;
  std::optional<int64_t> min, max;
};
ColumnStatistics column_statistics(const FileMetadata& metadata, int row_group, int leaf);

// A set of root columns; nullopt in `roots` means every column.
struct ProjectionMask {
  std::optional<std::vector<bool>> roots;

  static ProjectionMask all() { return {}; }
  // Indices out of range are ignored.
  static ProjectionMask of_roots(size_t num_roots, const std::vector<size_t>& indices);
  bool includes(size_t root) const { return !roots || (root < roots->size() && (*roots)[root]); }
  // Selected roots in ascending order.
  std::vector<size_t> selected(size_t num_roots) const;
  void unite(const ProjectionMask& other, size_t num_roots);
};

struct RowPredicate {
  ProjectionMask projection;
  // Receives a batch of exactly the projection's columns (file order) and
  // returns one Boolean per row; NULL counts as false. An error ends the
  // read with that error's text.
  std::function<Result<arrow::ArrayRef>(const arrow::RecordBatch&)> evaluate;
};

struct RowFilter {
  std::vector<RowPredicate> predicates;
};

struct ReaderOptions {
  int64_t batch_rows = 8192;                     // capped at the file's rows, at least 1
  std::optional<std::vector<int>> row_groups;    // nullopt: all, in file order
  ProjectionMask projection;
  std::optional<RowFilter> row_filter;
  uint64_t predicate_cache_bytes = 0;            // 0: no predicate cache
  // Asked right before each row group is opened; true skips the group
  // without reading any of its pages (the caller has proven from the
  // footer's statistics that none of its rows is needed).
  std::function<bool(int group)> skip_group;
  // Root Utf8 columns whose batches may come as Dictionary(uint16, utf8)
  // arrays (the rows' dictionary entry numbers, ColumnBuilder::
  // defer_strings) instead of Utf8, where a batch's rows all come from one
  // dictionary of valid UTF-8 entries. The caller turns them back into
  // Utf8. Unfiltered reads only (no row filter).
  std::vector<size_t> deferred_text;
  // Root signed integer columns (Int64 or Int32 output, stored as INT64 or
  // INT32) whose batches come as Decimal128(38, 0) arrays instead, each
  // value sign-extended to 16 bytes as it is decoded (the form the engine
  // computes integers in): the caller's own widening pass, and the 8- or
  // 4-byte array it read, are saved. Other roots listed are read as usual.
  // Unfiltered reads only (no row filter), and only while dictionaries
  // are widened as they are gathered (widens_on_gather()), so the decode
  // buffers charged are those of the plain read.
  std::vector<size_t> widened_integers;
  // Filtered reads copy the kept rows of a PLAIN fixed-width page without
  // NULLs straight from the page instead of decoding every row of the
  // span and filtering afterwards; the arrays are the same either way.
  // Off only to compare the two.
  bool gather_from_pages = true;
};

struct ReaderMetrics {
  uint64_t rows_from_cache = 0;   // output rows served from the predicate cache
  uint64_t rows_decoded = 0;      // rows decoded from file data
  // Filtered column values copied straight from their pages (PLAIN values
  // or dictionary entries) instead of decoded with their span and filtered.
  uint64_t rows_from_pages = 0;
};

// Whether output rows served from the predicate cache, where its arrays are
// of one fixed width without NULLs, are copied value by value (the default)
// or appended as row ranges by the general interleave; both give the same
// arrays, and tests switch between them to compare.
bool picks_cache_directly();
void set_pick_cache_directly(bool on);

class BatchReader {
 public:
  static Result<std::unique_ptr<BatchReader>> open(std::shared_ptr<ByteRangeSource> source,
                                                   FileMetadataRef metadata, ReaderOptions options);
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // The next batch, or nullopt at the end. After an error or the end every
  // further call returns nullopt.
  Result<std::optional<arrow::BatchRef>> next();
  const arrow::SchemaRef& schema() const;
  ReaderMetrics metrics() const;

  struct State;

 private:
  explicit BatchReader(std::unique_ptr<State> state);
  Result<std::optional<arrow::BatchRef>> next_inner();
  std::unique_ptr<State> state_;
};

}  // namespace quorlix::parquet
