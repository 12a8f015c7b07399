// Parquet scans for the executors and operators.
//
// A scan turns one Parquet file into a stream of record batches charged to
// the query's budget. Protocol: external_metadata(path) once, then
// Reader::with_transform(...) and next() until it yields no batch.
//
// Reader forms: a plain reader reads the file directly (its chunks
// unaccounted); a cached reader is chosen only when a row filter is present
// and the options carry a predicate cache limit, and reads through
// LocalFile, which reserves every byte range before reading it (n + 128
// bytes). Both charge the column readers' decode buffers (the decompressed
// page, the dictionary and its converted copy) to the budget while they are
// held; a refusal fails the read with the budget's message. A filtered wrapper
// applies the optional batch transform and holds the reservation of the
// batch it returned last until the next step, transfer_batch_ownership() or
// its destruction.
//
// Error preference: a predicate that fails inside the Parquet reader records
// the engine's message in the row filter error slot; a failing reader
// reports that message rather than the reader's own text. Likewise a failed
// range read records its message in ReadStats.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "execute/options.h"
#include "expr.h"
#include "memory.h"
#include "parquet/reader.h"

namespace quorlix::parallel_scan {
class ParallelReader;
}

namespace quorlix::parquet_scan {

// Read statistics shared by a cached reader and its LocalFile.
struct ReadStats {
  std::mutex mutex;
  std::optional<std::string> last_error;
  uint64_t bytes_read = 0;
};

// A shared, mutex-guarded optional message: where row filter predicates
// record the engine's own failure text.
struct ErrorSlot {
  std::mutex mutex;
  std::optional<std::string> message;

  void record(std::string text) {
    std::lock_guard lock(mutex);
    message = std::move(text);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return message;
  }
};
using ErrorSlotRef = std::shared_ptr<ErrorSlot>;

using RowFilterFactory = std::function<std::optional<parquet::RowFilter>(const ErrorSlotRef&)>;

struct TransformedBatch;

// How a transform's small batches go on joined: a reader holds a batch that
// carries a joiner and fewer than `rows` rows, adds the batches it reads next
// while each carries the same joiner and the same schema, until they hold
// `rows` rows or its input ends, and hands on join(held) in their place:
// one batch of their rows in order, charged to the budget (the held ones'
// reservations go with them). The batches read after a failure or a batch
// that cannot be joined wait until the held ones went on, so the consumer
// meets rows and failures in the order it met them one by one; when join
// fails (a budget refusal), the held batches go on one by one.
//
// With `copy_budget`, where every column of the batches is of fixed width,
// the reader instead copies each batch's rows, from the second on, into one
// batch as it reads it, while they are still in its cache (copied at the
// end, sixteen batches of four 16-byte columns are read back from memory),
// and hands join() that one batch. Its room, for `rows` rows and one batch
// more, is charged to the budget up front and each batch's own charge goes
// as it is copied; a batch past that room starts the next join. Where the
// free budget is not many times the room, or refuses it, the batches are
// held as they came; when join fails, the copied rows go on copied again,
// one batch at a time as each goes on, in the sizes they came in (the rest
// as one batch where the budget refuses a copy).
//
// With `alone`, a held batch that goes on by itself (not joined: the
// input's last, a join that failed, a batch already of `rows` rows) goes
// through it first: the transform may leave work to it that joined rows
// do not need (the key rows of a grouping's rows, made for the joined
// rows' groups instead).
//
// `rows` may change while readers hold the joiner (its join may raise it
// for the joins after): each reader reads it as it starts a join.
struct Joiner {
  std::atomic<uint64_t> rows = 0;
  std::function<Result<TransformedBatch>(const std::vector<TransformedBatch>&)> join;
  std::optional<memory::Budget> copy_budget;
  std::function<Result<TransformedBatch>(TransformedBatch)> alone;
};

// `t` made ready to go on by itself where its transform meant it to be
// held and joined (Joiner::alone): for callers that apply a transform to
// batches one by one without joining them.
Result<TransformedBatch> unjoined(TransformedBatch t);

struct TransformedBatch {
  arrow::BatchRef batch;
  memory::Reservation reservation;
  bool keep_empty = false;  // deliver a zero-row result instead of skipping it
  // The transform lets this batch go on joined with the next (see Joiner).
  std::shared_ptr<const Joiner> joiner = nullptr;
  // The batches read whose rows this one holds (several where the reader
  // copied them into one).
  uint64_t batches = 1;
};
using Transform = std::function<Result<TransformedBatch>(arrow::BatchRef)>;

// A transform that takes the signed integer columns at `columns`
// (positions in the delivered batch) as Decimal128(38, 0) arrays, their
// values already sign-extended to 16 bytes, wherever the reader can decode
// them so (parquet::ReaderOptions::widened_integers: INT64 and INT32
// columns of Int64 and Int32 output, unfiltered reads), and as read where
// it cannot. A Reader given a Transform holding one of these (its target)
// asks its readers for those columns widened. The transform charges a
// widened column as the column read at its stored width would have been
// charged, so what a budget fits stays the same.
struct WideningTransform {
  std::vector<size_t> columns;
  Transform transform;
  Result<TransformedBatch> operator()(arrow::BatchRef batch) const { return transform(std::move(batch)); }
};

// The accounted byte source of the cached reader.
class LocalFile : public parquet::ByteRangeSource {
 public:
  LocalFile(int fd, memory::Budget budget, std::shared_ptr<ReadStats> stats)
      : fd_(fd), budget_(std::move(budget)), stats_(std::move(stats)) {}
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  Result<arrow::BufferRef> get_range(uint64_t start, uint64_t end) override;
  Result<std::shared_ptr<void>> charge(size_t bytes) override;

 private:
  Result<arrow::BufferRef> read(uint64_t start, uint64_t end);
  int fd_;
  memory::Budget budget_;
  std::shared_ptr<ReadStats> stats_;
};

// The four read counters of a scan.
struct Statistics {
  uint64_t cached_readers = 0;
  uint64_t rows_from_cache = 0;
  uint64_t rows_decoded = 0;
  uint64_t bytes_read = 0;
};

// Counters of an exact scan filter, shared with the caller.
struct ExactFilterCounters {
  std::mutex mutex;
  uint64_t rows_in = 0;
  uint64_t bytes_in = 0;
  double seconds = 0;
  uint64_t batches = 0;
  uint64_t rows_out = 0;
};

// A batch transform keeping exactly the rows where `predicate` (columns
// numbered as the scanned batch's) is true, evaluated with the engine's own
// evaluator and charged to the budget. Safe to call from several scan lanes.
Result<Transform> exact_filter(expr::Expr predicate, const arrow::Schema& schema,
                               const memory::Budget& budget, const execute::Options& options,
                               bool keep_empty, std::shared_ptr<ExactFilterCounters> counters);

// Opens `path` read-only (close-on-exec); the descriptor or an I/O message.
Result<int> open_read_only(const std::string& path);

// Closes a descriptor unless its ownership moved on (to a reader).
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int descriptor) : fd(descriptor) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard();
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};
// Display text of an I/O error number.
std::string io_error_text(int error_number);

// The file's reader metadata; the schema is rebuilt without the wide
// integer marker when any field carries it.
Result<parquet::FileMetadataRef> external_metadata(int fd, bool shared = false);

// Asked right before a row group is read (on whichever thread reads it);
// true skips the group unread. A consumer sets it only where it has proven
// from the footer's statistics that no row of the group can reach its
// output and that nothing evaluated over those rows could fail.
using GroupSkip = std::function<bool(int group)>;

// Root columns a consumer takes as dictionary entry numbers where the file
// allows (parquet::ReaderOptions::deferred_text): their batches may reach
// the scan's transform as Dictionary(uint16, utf8) arrays, and the
// transform must turn every one back into Utf8 (text_prefilter does).
using DeferredText = std::vector<size_t>;

// The Utf8 array of a deferred column's rows `rows` (every row when null),
// byte for byte what the reader would have built; with `with_codes` it also
// carries the rows' entry numbers (arrow::DictionaryCodes).
Result<arrow::ArrayRef> deferred_as_text(const arrow::ArrayData& deferred,
                                         const std::vector<uint32_t>* rows, bool with_codes);

// For a Scan whose exact filter is a conjunction of terms that cannot fail,
// one of them the prefilter's predicate: on the rows the entry verdicts kept
// that term is TRUE, so the exact filter there is the conjunction of the
// other terms (`rest`, columns numbered as the scanned batch's; none: TRUE).
// The prefilter evaluates `rest` over the columns it reads gathered at the
// kept rows, builds the rows it keeps, and counts the batch in `counters` as
// the exact filter would (rows in and out, batches; its bytes are those it
// built).
struct KeptRows {
  std::optional<expr::Expr> rest;
  std::shared_ptr<ExactFilterCounters> counters;
};

// A batch transform for a scan whose column `column` (a Utf8 column read
// deferred) feeds a predicate that reads no other column: the predicate is
// evaluated once per entry of the column chunk's dictionary (remembered per
// scan lane for the entries of one column chunk) and once for NULL, the rows it
// does not keep are dropped, and the kept rows' text is built from the
// entries. Other columns of the batch that come deferred are built for the
// kept rows only and keep their entry numbers (arrow::DictionaryCodes).
// Sound because the predicate's value in a row depends on that row's text
// alone; the consumers above still evaluate the predicate on the kept rows
// (always true there). When evaluating over the entries fails, the batch
// is passed on whole, its text built for every row, so the consumer's own
// evaluation meets the error where it always did. `inner` then runs on
// the result. With `kept`, the rows the entry verdicts kept go through that
// instead of `inner` (see KeptRows); a batch passed on whole still meets
// `inner`. Safe to call from several scan lanes. What each lane keeps
// between batches (the verdicts, a block for the kept rows) is charged to
// `budget` before it grows and given back when the transform is destroyed;
// when the budget refuses it, the batch is passed on whole.
Result<Transform> text_prefilter(expr::Expr predicate, size_t column, const memory::Budget& budget,
                                 const execute::Options& options, std::optional<Transform> inner,
                                 std::optional<KeptRows> kept = std::nullopt);
// Whether `predicate` may be evaluated per dictionary entry (row-wise and
// deterministic: columns, literals, operators, LIKE, CASE, casts and
// functions of the row's values) and reads exactly one column, which it
// returns.
std::optional<uint64_t> entry_wise_column(const expr::Expr& predicate);

class Reader {
 public:
  // A scan over the whole file. Takes ownership of `fd`.
  static Result<std::unique_ptr<Reader>> with_transform(
      const std::string& path, int fd, parquet::FileMetadataRef metadata,
      parquet::ProjectionMask projection, const RowFilterFactory& factory,
      std::optional<Transform> transform, const execute::Options& options,
      const memory::Budget& budget, GroupSkip skip = {}, DeferredText deferred = {});
  // A scan over exactly one row group. Takes ownership of `fd`.
  // `widened`: the root columns its reader decodes widened
  // (parquet::ReaderOptions::widened_integers).
  static Result<std::unique_ptr<Reader>> filtered_group(
      int fd, parquet::FileMetadataRef metadata, parquet::ProjectionMask projection,
      const RowFilterFactory& factory, std::optional<Transform> transform,
      const execute::Options& options, const memory::Budget& budget, int row_group,
      GroupSkip skip = {}, DeferredText deferred = {}, std::vector<size_t> widened = {});

  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next batch, nothing at the end, or a message; finished afterwards.
  Result<std::optional<arrow::BatchRef>> next();
  Statistics statistics() const;
  // Releases the reservation held for the current batch (the caller has
  // reserved the batch itself).
  void transfer_batch_ownership();
  // The parallel form's lanes, when the scan runs on several threads.
  const parallel_scan::ParallelReader* parallel() const { return parallel_.get(); }
  // True until a batch has gone to the transform or the caller: a reader
  // that failed before then has left no trace (the transform may keep
  // state across batches), so its groups can be read again by another.
  bool untouched() const { return !fed_; }

  struct Inner;

 private:
  Reader() = default;
  static Result<std::unique_ptr<Reader>> open(int fd, parquet::FileMetadataRef metadata,
                                              parquet::ProjectionMask projection,
                                              const RowFilterFactory& factory,
                                              std::optional<Transform> transform,
                                              const execute::Options& options,
                                              const memory::Budget& budget,
                                              std::optional<std::vector<int>> row_groups,
                                              GroupSkip skip, DeferredText deferred,
                                              std::vector<size_t> widened);

  // The next transformed batch: read and transformed, or, with joined
  // batches, the held ones joined (see Joiner); an error once what came
  // before it went on.
  Result<std::optional<TransformedBatch>> next_transformed();
  Result<std::optional<TransformedBatch>> read_transformed();
  // Held batches that go on unjoined, each through the joiner's `alone`:
  // the first returned, the rest waiting before what waited already.
  Result<TransformedBatch> go_alone(std::vector<TransformedBatch> batches, const Joiner& joiner);
  std::string failure(std::string own);

  std::unique_ptr<Inner> inner_;
  std::unique_ptr<parallel_scan::ParallelReader> parallel_;
  // Batches read while joining that go on after the joined ones, then a
  // failure met while joining.
  std::deque<TransformedBatch> waiting_;
  std::optional<std::string> waiting_failure_;
  // Rows copied to be joined that were not joined after all: they go on
  // first, in the batches they came in (sizes), from `next` on.
  struct GivenBack {
    TransformedBatch all;
    std::vector<int64_t> sizes;
    size_t next = 0;
    int64_t at = 0;
    std::shared_ptr<const Joiner> joiner;
  };
  std::optional<GivenBack> given_back_;
  Result<TransformedBatch> next_given_back();
  ErrorSlotRef slot_;
  std::optional<Transform> transform_;
  std::optional<memory::Reservation> current_;
  bool done_ = false;
  bool fed_ = false;
};

// The root columns a scan of `metadata` under `projection` reads widened
// for `transform`: those at the positions its WideningTransform names (the
// delivered batch holds the projection's roots in file order); none for
// any other transform.
std::vector<size_t> widened_roots(const std::optional<Transform>& transform,
                                  const parquet::ProjectionMask& projection,
                                  const parquet::FileMetadata& metadata);

#ifdef QX_TEST_HOOKS
namespace testing {
// Joins whose batches the reader copied into one as it read them, and of
// those the ones whose rows went on in the batches they came in (join
// failed), process-wide.
uint64_t copied_joins();
uint64_t copied_joins_given_back();
}  // namespace testing
#endif

}  // namespace quorlix::parquet_scan
