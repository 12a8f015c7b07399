#include "parquet_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "arrow/compute/filter.h"
#include "parallel_scan.h"
#include "types.h"

namespace quorlix::parquet_scan {

namespace {

// Owner of the bytes of one accounted range read: the buffer and the
// reservation that pays for it live and die together.
struct OwnedRead {
  arrow::BufferRef bytes;
  memory::Reservation reservation;
};


}  // namespace

std::string io_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

Result<int> open_read_only(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err(io_error_text(EINVAL));
  // Non-blocking, then checked on the open descriptor: a FIFO or device put
  // in the file's place can neither hang the open nor be read as Parquet.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(io_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The mode is unset when fstat fails: report its error, read nothing.
    const int error = errno;
    ::close(fd);
    return Err(io_error_text(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(std::string("Parquet error: not a regular file"));
  }
  return fd;
}

LocalFile::~LocalFile() { ::close(fd_); }

Result<arrow::BufferRef> LocalFile::read(uint64_t start, uint64_t end) {
  if (end < start) return Err("invalid Parquet byte range");
  const uint64_t n = end - start;
  if (n >= UINT64_MAX - 128) return Err("Parquet read size overflow");
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget_.reserve(n + 128));
  // pread fills every byte below, or the read fails and the buffer goes.
  auto buffer = arrow::Buffer::allocate_for_overwrite(size_t(n));
  uint64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, buffer->mutable_data() + done, size_t(n - done),
                                off_t(start + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(io_error_text(errno));
    }
    if (got == 0) return Err("failed to fill whole buffer");
    done += uint64_t(got);
  }
  {
    std::lock_guard lock(stats_->mutex);
    stats_->bytes_read += n;
  }
  auto owner = std::make_shared<OwnedRead>(OwnedRead{buffer, std::move(reservation)});
  return arrow::Buffer::wrap(buffer->data(), size_t(n), owner);
}

Result<arrow::BufferRef> LocalFile::get_range(uint64_t start, uint64_t end) {
  auto r = read(start, end);
  if (!r) {
    std::lock_guard lock(stats_->mutex);
    stats_->last_error = r.error();
  }
  return r;
}

Result<parquet::FileMetadataRef> external_metadata(int fd) {
  parquet::FileSource source(fd, false);
  QX_ASSIGN_OR_RETURN(uint64_t size, source.size());
  QX_ASSIGN_OR_RETURN(parquet::FileMetadataRef metadata, parquet::read_metadata(source, size));
  bool marked = false;
  for (const auto& f : metadata->schema->fields) {
    if (arrow::metadata_get(f->metadata, types::kWideIntegerKey)) marked = true;
  }
  if (!marked) return metadata;
  return parquet::with_schema(metadata, types::Type::external_schema(*metadata->schema));
}

Result<Transform> exact_filter(expr::Expr predicate, const arrow::Schema& schema,
                               const memory::Budget& budget, const execute::Options& options,
                               bool keep_empty, std::shared_ptr<ExactFilterCounters> counters) {
  std::set<uint64_t> columns;
  predicate.columns(columns);
  std::vector<std::pair<uint64_t, types::Type>> inputs;
  for (uint64_t c : columns) {
    if (c >= schema.num_fields()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type t, types::Type::from_field(*schema.field(c)));
    inputs.emplace_back(c, t);
  }
  auto shared_predicate = std::make_shared<const expr::Expr>(std::move(predicate));
  // The options are copied for their cancel flags only (shared with the query).
  return Transform([shared_predicate, inputs, budget, options, keep_empty,
                    counters](arrow::BatchRef batch) -> Result<TransformedBatch> {
    constexpr std::string_view kCancelled = "cancelled: query execution";
    if (options.cancelled()) return Err(std::string(kCancelled));
    const auto started = std::chrono::steady_clock::now();
    const uint64_t m = arrow::memory_size(*batch);
    QX_ASSIGN_OR_RETURN(memory::Reservation r1, budget.reserve(m));
    const uint64_t rows = uint64_t(batch->num_rows);
    arrow::ArrayRef mask;
    {
      expr::Input input;
      input.columns.resize(batch->num_columns());
      input.rows = rows;
      for (const auto& [index, type] : inputs) {
        QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(batch->column(index), type, budget));
        input.columns[index] = std::move(v);
      }
      QX_ASSIGN_OR_RETURN(expr::Value value, shared_predicate->eval(input, budget));
      mask = value.array;
    }
    uint64_t r2_bytes = UINT64_MAX;
    uint64_t twice_m, per_row, sum;
    if (!__builtin_mul_overflow(m, uint64_t{2}, &twice_m) &&
        !__builtin_mul_overflow(rows, uint64_t{32}, &per_row) &&
        !__builtin_add_overflow(twice_m, per_row, &sum) &&
        !__builtin_add_overflow(sum, uint64_t{128}, &sum)) {
      r2_bytes = sum;
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation r2, budget.reserve(r2_bytes));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef filtered,
                        arrow::compute::filter_batch(*batch, expr::boolean(*mask)));
    QX_ASSIGN_OR_RETURN(memory::Reservation r3, budget.reserve(arrow::memory_size(*filtered)));
    if (options.cancelled()) return Err(std::string(kCancelled));
    {
      std::lock_guard lock(counters->mutex);
      counters->rows_in += rows;
      counters->bytes_in += m;
      counters->seconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      counters->batches += 1;
      counters->rows_out += uint64_t(filtered->num_rows);
    }
    return TransformedBatch{std::move(filtered), std::move(r3), keep_empty};
  });
}

FdGuard::~FdGuard() {
  if (fd >= 0) ::close(fd);
}

struct Reader::Inner {
  std::unique_ptr<parquet::BatchReader> reader;
  std::shared_ptr<ReadStats> stats;             // cached form only
  std::optional<memory::Reservation> cache;     // cached form only
};

Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::open(int fd, parquet::FileMetadataRef metadata,
                                             parquet::ProjectionMask projection,
                                             const RowFilterFactory& factory,
                                             std::optional<Transform> transform,
                                             const execute::Options& options,
                                             const memory::Budget& budget,
                                             std::optional<std::vector<int>> row_groups,
                                             GroupSkip skip) {
  std::unique_ptr<Reader> reader(new Reader());
  reader->slot_ = std::make_shared<ErrorSlot>();
  reader->transform_ = std::move(transform);
  auto inner = std::make_unique<Inner>();

  parquet::ReaderOptions ro;
  // Batch size capped at the file's rows, clamped to at least 1 so that a
  // damaged footer cannot make a reader that never progresses.
  int64_t batch = int64_t(std::min<uint64_t>(options.batch_rows, uint64_t(INT64_MAX)));
  if (metadata->num_rows() >= 0 && batch > metadata->num_rows()) batch = metadata->num_rows();
  ro.batch_rows = std::max<int64_t>(batch, 1);
  ro.row_groups = row_groups;
  ro.projection = projection;
  ro.skip_group = std::move(skip);
  std::optional<parquet::RowFilter> filter = factory ? factory(reader->slot_) : std::nullopt;

  std::shared_ptr<parquet::ByteRangeSource> source;
  bool cached = false;
  if (filter && options.predicate_cache_bytes) {
    const uint64_t c = std::min(*options.predicate_cache_bytes, options.memory_bytes / 64);
    const size_t roots = metadata->schema->num_fields();
    parquet::ProjectionMask unite = projection;
    for (const auto& p : filter->predicates) unite.unite(p.projection, roots);
    // L: the largest selected row group's selected chunk bytes.
    bool plain = false;
    uint64_t largest = 0;
    std::vector<int> groups;
    if (row_groups) {
      groups = *row_groups;
    } else {
      for (int g = 0; g < metadata->num_row_groups(); ++g) groups.push_back(g);
    }
    for (int g : groups) {
      if (g < 0 || g >= metadata->num_row_groups()) continue;
      uint64_t sum = 0;
      const auto& rg = metadata->footer.row_groups[size_t(g)];
      for (const auto& leaf : metadata->descriptor->leaves) {
        if (!unite.includes(size_t(leaf.root_index))) continue;
        if (size_t(leaf.leaf_index) >= rg.columns.size() || !rg.columns[size_t(leaf.leaf_index)].meta_data)
          continue;
        const int64_t compressed = rg.columns[size_t(leaf.leaf_index)].meta_data->total_compressed_size;
        if (compressed < 0 || __builtin_add_overflow(sum, uint64_t(compressed) + 128, &sum)) {
          plain = true;
          break;
        }
      }
      if (plain) break;
      largest = std::max(largest, sum);
    }
    uint64_t probe = 0;
    if (!plain && !__builtin_mul_overflow(largest, uint64_t{2}, &probe) &&
        !__builtin_add_overflow(probe, c * 3, &probe) &&
        !__builtin_add_overflow(probe, uint64_t{4096}, &probe) && c <= UINT64_MAX / 3) {
      if (budget.reserve(probe)) {
        if (auto keep = budget.reserve(3 * c + 4096)) {
          inner->cache.emplace(std::move(*keep));
          inner->stats = std::make_shared<ReadStats>();
          source = std::make_shared<LocalFile>(fd, budget, inner->stats);
          ro.predicate_cache_bytes = c;
          cached = true;
        }
      }
    }
  }
  // The source owns the descriptor from here on.
  if (!cached) source = std::make_shared<parquet::FileSource>(fd, true);
  ro.row_filter = std::move(filter);
  auto opened = parquet::BatchReader::open(source, metadata, std::move(ro));
  if (!opened) {
    if (auto recorded = reader->slot_->get()) return Err(*recorded);
    if (inner->stats) {
      std::lock_guard lock(inner->stats->mutex);
      if (inner->stats->last_error) return Err(*inner->stats->last_error);
    }
    return Err(std::move(opened).error());
  }
  inner->reader = std::move(*opened);
  reader->inner_ = std::move(inner);
  return reader;
}

Result<std::unique_ptr<Reader>> Reader::with_transform(
    const std::string& path, int fd, parquet::FileMetadataRef metadata,
    parquet::ProjectionMask projection, const RowFilterFactory& factory,
    std::optional<Transform> transform, const execute::Options& options,
    const memory::Budget& budget, GroupSkip skip) {
  if (options.workers >= 2 && metadata->num_row_groups() >= 2) {
    memory::Workers grant = budget.workers(uint64_t(metadata->num_row_groups()), options.workers - 1);
    if (grant.count() >= 1) {
      // Every lane opens the path itself.
      ::close(fd);
      QX_ASSIGN_OR_RETURN(auto parallel, parallel_scan::ParallelReader::make(
                                             path, std::move(metadata), std::move(projection),
                                             factory, std::move(transform), options, budget,
                                             std::move(grant), std::move(skip)));
      std::unique_ptr<Reader> reader(new Reader());
      reader->parallel_ = std::move(parallel);
      return reader;
    }
  }
  return open(fd, std::move(metadata), std::move(projection), factory, std::move(transform),
              options, budget, std::nullopt, std::move(skip));
}

void Reader::transfer_batch_ownership() {
  if (parallel_) parallel_->transfer_batch_ownership();
  current_.reset();
}

Result<std::unique_ptr<Reader>> Reader::filtered_group(
    int fd, parquet::FileMetadataRef metadata, parquet::ProjectionMask projection,
    const RowFilterFactory& factory, std::optional<Transform> transform,
    const execute::Options& options, const memory::Budget& budget, int row_group, GroupSkip skip) {
  return open(fd, std::move(metadata), std::move(projection), factory, std::move(transform),
              options, budget, std::vector<int>{row_group}, std::move(skip));
}

Result<std::optional<arrow::BatchRef>> Reader::next() {
  if (parallel_) return parallel_->next();
  current_.reset();
  if (done_) return std::nullopt;
  while (true) {
    auto item = inner_->reader->next();
    if (!item) {
      done_ = true;
      if (auto recorded = slot_->get()) return Err(*recorded);
      if (inner_->stats) {
        std::lock_guard lock(inner_->stats->mutex);
        if (inner_->stats->last_error) return Err(*inner_->stats->last_error);
      }
      return Err(std::move(item).error());
    }
    if (!*item) {
      done_ = true;
      return std::nullopt;
    }
    if (!transform_) return *item;
    auto transformed = (*transform_)(std::move(**item));
    if (!transformed) {
      done_ = true;
      return Err(std::move(transformed).error());
    }
    if (transformed->batch->num_rows > 0 || transformed->keep_empty) {
      current_.emplace(std::move(transformed->reservation));
      return transformed->batch;
    }
  }
}

Statistics Reader::statistics() const {
  Statistics s;
  if (parallel_) {
    const auto p = parallel_->statistics();
    return {p.cached_readers, p.rows_from_cache, p.rows_decoded, p.bytes_read};
  }
  if (!inner_ || !inner_->stats) return s;
  s.cached_readers = 1;
  const auto m = inner_->reader->metrics();
  s.rows_from_cache = m.rows_from_cache;
  s.rows_decoded = m.rows_decoded;
  std::lock_guard lock(inner_->stats->mutex);
  s.bytes_read = inner_->stats->bytes_read;
  return s;
}

}  // namespace quorlix::parquet_scan
