#include "parquet/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "arrow/compute/filter.h"
#include "arrow/compute/gather.h"
#include "arrow/compute/interleave.h"
#include "arrow/kept_memory.h"
#include "parquet/column_reader.h"
#include "parquet/error.h"
#include "parquet/folders.h"

namespace quorlix::parquet {

// ---- Sources -------------------------------------------------------------------

FileSource::~FileSource() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<FileSource>> FileSource::open(const std::string& path) {
  const int fd = open_file(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return parquet_error("cannot open " + path + ": " + std::strerror(errno));
  return std::make_shared<FileSource>(fd, true);
}

Result<uint64_t> FileSource::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return parquet_error(std::string("cannot read file size: ") + std::strerror(errno));
  return uint64_t(st.st_size);
}

Result<arrow::BufferRef> FileSource::get_range(uint64_t start, uint64_t end) {
  if (end < start) return parquet_error("invalid byte range");
  const uint64_t n = end - start;
  if (n > uint64_t(INT64_MAX)) return parquet_error("byte range too large");
  // Filled by pread right below, so no zeroing.
  std::shared_ptr<uint8_t[]> bytes(new uint8_t[std::max<uint64_t>(n, 1)]);
  uint8_t* dst = bytes.get();
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, dst + done, size_t(std::min<uint64_t>(n - done, 1u << 30)), off_t(start + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return parquet_error(std::string("read failed: ") + std::strerror(errno));
    }
    if (r == 0) return parquet_error("unexpected end of file");
    done += uint64_t(r);
  }
  return arrow::Buffer::wrap(dst, size_t(n), std::shared_ptr<const void>(bytes, bytes.get()));
}

Result<arrow::BufferRef> BufferSource::get_range(uint64_t start, uint64_t end) {
  if (end < start || end > bytes_->size()) return parquet_error("byte range outside the file");
  return arrow::Buffer::slice(bytes_, size_t(start), size_t(end - start));
}

// ---- Metadata ------------------------------------------------------------------

namespace {
constexpr uint64_t kMagicBytes = 4;
constexpr uint64_t kTailBytes = 8;  // footer length + magic
}  // namespace

namespace {

// The footer's bytes, after the checks of the file's two magic numbers and
// the footer's length.
Result<arrow::BufferRef> read_footer(ByteRangeSource& source, uint64_t file_size) {
  if (file_size < kMagicBytes + kTailBytes) return parquet_error("file is too small to be a Parquet file");
  QX_ASSIGN_OR_RETURN(auto tail, source.get_range(file_size - kTailBytes, file_size));
  if (tail->size() != kTailBytes) return parquet_error("short read of the file tail");
  const uint8_t* t = tail->data();
  if (std::memcmp(t + 4, "PARE", 4) == 0) return parquet_error("encrypted files are not readable");
  if (std::memcmp(t + 4, "PAR1", 4) != 0) return parquet_error("not a Parquet file (no magic number at its end)");
  QX_ASSIGN_OR_RETURN(auto head, source.get_range(0, kMagicBytes));
  if (head->size() != kMagicBytes || std::memcmp(head->data(), "PAR1", 4) != 0)
    return parquet_error("not a Parquet file (no magic number at its start)");
  uint32_t footer_len;
  std::memcpy(&footer_len, t, 4);
  if (uint64_t(footer_len) > file_size - kMagicBytes - kTailBytes)
    return parquet_error("footer length exceeds the file size");
  const uint64_t footer_start = file_size - kTailBytes - footer_len;
  QX_ASSIGN_OR_RETURN(auto footer, source.get_range(footer_start, file_size - kTailBytes));
  if (footer->size() != footer_len) return parquet_error("short read of the footer");
  return footer;
}

// Decoding depends on nothing but the footer's bytes and the file's size.
Result<FileMetadataRef> decode_metadata(const arrow::Buffer& footer, uint64_t file_size) {
  auto md = std::make_shared<FileMetadata>();
  md->file_size = file_size;
  QX_ASSIGN_OR_RETURN(md->footer, decode_file_metadata(footer.data(), footer.size()));
  if (md->footer.encrypted) return parquet_error("encrypted files are not readable");
  QX_ASSIGN_OR_RETURN(md->descriptor, build_schema(md->footer));
  md->schema = md->descriptor->arrow_schema;
  const auto& leaves = md->descriptor->leaves;
  for (const auto& g : md->footer.row_groups) {
    if (g.columns.size() != leaves.size())
      return parquet_error("row group has " + std::to_string(g.columns.size()) + " column chunks for " +
                           std::to_string(leaves.size()) + " columns");
    for (size_t c = 0; c < g.columns.size(); ++c) {
      const auto& chunk = g.columns[c];
      if (chunk.encrypted) return parquet_error("encrypted column chunks are not readable");
      if (chunk.file_path) return parquet_error("column chunks stored in other files are not readable");
      if (!chunk.meta_data) return parquet_error("column chunk without metadata");
      if (chunk.meta_data->type != int32_t(leaves[c].physical))
        return parquet_error("column chunk type disagrees with the schema for " + leaves[c].path.back());
    }
  }
  return FileMetadataRef(std::move(md));
}

// Footers decoded lately, each kept with its bytes and its file's size. A
// footer is found again only by equal bytes and an equal size, never by
// path or time stamp, so a file that changed between two reads is decoded
// afresh whatever its name, size or modification time. The process's memory
// here is bounded (kSharedFooterEntries footers of at most kSharedFooterBytes
// bytes together) and belongs to no query's budget: each footer counts
// against the process-wide cap of kept memory as kCountedPerFooterByte
// times its bytes, for its bytes and the decoded metadata kept with them
// (together 6 to 10 times the footer's bytes for TPC-H tables' footers).
constexpr uint64_t kCountedPerFooterByte = 10;

class SharedFooters {
 public:
  static SharedFooters& instance() {
    static SharedFooters* footers = new SharedFooters();  // never destroyed: used until exit
    return *footers;
  }

  FileMetadataRef find(const arrow::Buffer& footer, uint64_t file_size) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.file_size == file_size && e.bytes.size() == footer.size() &&
          std::memcmp(e.bytes.data(), footer.data(), footer.size()) == 0) {
        e.used = ++clock_;
        ++statistics_.hits;
        return e.metadata;
      }
    }
    return nullptr;
  }

  void keep(const arrow::Buffer& footer, uint64_t file_size, FileMetadataRef metadata) {
    std::lock_guard lock(mutex_);
    ++statistics_.decoded;
    if (footer.size() > kSharedFooterBytes) return;
    const uint64_t counted = footer.size() * kCountedPerFooterByte;
    auto drop_oldest = [&] {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      statistics_.bytes -= oldest->bytes.size();
      kept_memory::drop(oldest->bytes.size() * kCountedPerFooterByte);
      entries_.erase(oldest);
    };
    while (!entries_.empty() &&
           (entries_.size() >= kSharedFooterEntries || statistics_.bytes + footer.size() > kSharedFooterBytes)) {
      drop_oldest();
    }
    while (!kept_memory::hold(counted)) {
      if (entries_.empty()) return;
      drop_oldest();
    }
    Entry e;
    e.file_size = file_size;
    e.bytes.assign(footer.data(), footer.data() + footer.size());
    e.metadata = std::move(metadata);
    e.used = ++clock_;
    statistics_.bytes += e.bytes.size();
    entries_.push_back(std::move(e));
  }

  SharedFooterStatistics statistics() {
    std::lock_guard lock(mutex_);
    SharedFooterStatistics s = statistics_;
    s.entries = entries_.size();
    return s;
  }

  void clear() {
    std::vector<Entry> entries;  // freed after the lock
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
    kept_memory::drop(statistics_.bytes * kCountedPerFooterByte);
    statistics_.bytes = 0;
  }

 private:
  struct Entry {
    uint64_t file_size = 0;
    std::vector<uint8_t> bytes;
    FileMetadataRef metadata;
    uint64_t used = 0;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
  SharedFooterStatistics statistics_;
};

}  // namespace

Result<FileMetadataRef> read_metadata(ByteRangeSource& source, uint64_t file_size) {
  QX_ASSIGN_OR_RETURN(auto footer, read_footer(source, file_size));
  return decode_metadata(*footer, file_size);
}

Result<FileMetadataRef> read_metadata_shared(ByteRangeSource& source, uint64_t file_size) {
  QX_ASSIGN_OR_RETURN(auto footer, read_footer(source, file_size));
  auto& shared = SharedFooters::instance();
  if (FileMetadataRef found = shared.find(*footer, file_size)) return found;
  QX_ASSIGN_OR_RETURN(FileMetadataRef md, decode_metadata(*footer, file_size));
  shared.keep(*footer, file_size, md);
  return md;
}

SharedFooterStatistics shared_footer_statistics() { return SharedFooters::instance().statistics(); }

void clear_shared_footers() { SharedFooters::instance().clear(); }

Result<FileMetadataRef> read_metadata_file(const std::string& path, bool shared) {
  QX_ASSIGN_OR_RETURN(auto source, FileSource::open(path));
  QX_ASSIGN_OR_RETURN(uint64_t size, source->size());
  return shared ? read_metadata_shared(*source, size) : read_metadata(*source, size);
}

Result<FileMetadataRef> with_schema(const FileMetadataRef& metadata, arrow::SchemaRef schema) {
  const auto& have = metadata->schema->fields;
  if (schema->fields.size() != have.size()) return parquet_error("supplied schema has a different number of fields");
  for (size_t i = 0; i < have.size(); ++i) {
    if (schema->fields[i]->name != have[i]->name || !arrow::type_equals(schema->fields[i]->type, have[i]->type))
      return parquet_error("supplied schema differs from the file's at field " + have[i]->name);
  }
  auto md = std::make_shared<FileMetadata>(*metadata);
  md->schema = std::move(schema);
  return FileMetadataRef(std::move(md));
}

ColumnStatistics column_statistics(const FileMetadata& metadata, int row_group, int leaf) {
  ColumnStatistics out;
  if (row_group < 0 || row_group >= metadata.num_row_groups()) return out;
  const auto& g = metadata.footer.row_groups[size_t(row_group)];
  if (leaf < 0 || size_t(leaf) >= g.columns.size() || !g.columns[size_t(leaf)].meta_data) return out;
  const auto& m = *g.columns[size_t(leaf)].meta_data;
  if (!m.statistics) return out;
  const Statistics& s = *m.statistics;
  if (s.null_count && *s.null_count >= 0) out.null_count = s.null_count;
  size_t width = 0;
  if (m.type == int32_t(PhysicalType::Int32)) width = 4;
  if (m.type == int32_t(PhysicalType::Int64)) width = 8;
  if (width == 0) return out;
  auto decode = [&](const std::optional<std::string>& v) -> std::optional<int64_t> {
    if (!v || v->size() != width) return std::nullopt;
    if (width == 4) {
      int32_t x;
      std::memcpy(&x, v->data(), 4);
      return x;
    }
    int64_t x;
    std::memcpy(&x, v->data(), 8);
    return x;
  };
  out.min = s.min_value ? decode(s.min_value) : decode(s.min);
  out.max = s.max_value ? decode(s.max_value) : decode(s.max);
  return out;
}

// ---- Projection ----------------------------------------------------------------

ProjectionMask ProjectionMask::of_roots(size_t num_roots, const std::vector<size_t>& indices) {
  ProjectionMask m;
  m.roots.emplace(num_roots, false);
  for (size_t i : indices)
    if (i < num_roots) (*m.roots)[i] = true;
  return m;
}

std::vector<size_t> ProjectionMask::selected(size_t num_roots) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < num_roots; ++i)
    if (includes(i)) out.push_back(i);
  return out;
}

void ProjectionMask::unite(const ProjectionMask& other, size_t num_roots) {
  if (!roots) return;
  if (!other.roots) {
    roots.reset();
    return;
  }
  roots->resize(num_roots, false);
  for (size_t i = 0; i < num_roots && i < other.roots->size(); ++i)
    if ((*other.roots)[i]) (*roots)[i] = true;
}

// ---- Batch reader --------------------------------------------------------------

namespace {

using Run = RowRun;

// Gaps of dropped rows shorter than this are decoded and filtered out
// afterwards: decoding a few values costs less than stopping and restarting
// every decoder around them. Longer gaps are skipped inside the pages.
constexpr int64_t kDenseGap = 64;
// Selection words walked per stretch: bounds the bitmap bytes made ready
// (and zeroed) ahead of them.
constexpr int64_t kWordsPerStretch = 512;

// One batch of a filtered group: the group rows [first_row, end_row) hold
// `taken` kept rows; `steps` read (densely) or skip those rows, and the
// filter drops the rows read only to bridge short gaps.
struct ReadPlan {
  int64_t first_row = 0, end_row = 0, taken = 0;
  std::vector<Run> steps;
  int64_t dense_rows = 0;
  // The rows to keep among the dense rows, one bit each; null when every
  // dense row is kept.
  arrow::BufferRef bits;
  // The filter over `bits`, made on first use: the columns read straight
  // from their pages never need it. `shared` when several columns may.
  bool shared = false;
  mutable std::optional<arrow::compute::FilterPredicate> made;
  Result<const arrow::compute::FilterPredicate*> filter() const {
    if (!made) {
      auto mask = arrow::make_array(arrow::boolean(), dense_rows, {nullptr, bits});
      auto f = arrow::compute::FilterPredicate::make(*mask, shared);
      if (!f) return parquet_error("row selection: " + f.error());
      made.emplace(std::move(*f));
    }
    return &*made;
  }
};

// The number of ones among eight 0-or-1 bytes.
inline int64_t byte_sum(uint64_t w) { return int64_t((w * 0x0101010101010101ULL) >> 56); }

// The set bits of a word, counted by halves, nibbles and one multiply: the
// build targets machines without a population count instruction, where
// std::popcount becomes a library call.
inline int ones_of(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return int((x * 0x0101010101010101ULL) >> 56);
}

// Sixty-four 0-or-1 bytes as the bits of one word, byte i to bit i.
inline uint64_t bits_of_64(const uint8_t* p) {
  uint64_t out = 0;
  for (int j = 0; j < 8; ++j) {
    uint64_t w;
    std::memcpy(&w, p + 8 * j, 8);
    out |= ((w * 0x0102040810204080ULL) >> 56) << (8 * j);
  }
  return out;
}

// The number of ones among the 0-or-1 bytes [p, p + n): eight bytes a word
// added lane by lane (a lane cannot pass 255 within 255 words), the lanes
// summed once per 255 words.
inline int64_t ones_in(const uint8_t* p, int64_t n) {
  int64_t total = 0;
  int64_t i = 0;
  while (i + 8 <= n) {
    uint64_t lanes = 0;
    const int64_t stop = i + 8 * std::min<int64_t>((n - i) / 8, 255);
    for (; i < stop; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      lanes += w;
    }
    const uint64_t pairs = (lanes & 0x00ff00ff00ff00ffULL) + ((lanes >> 8) & 0x00ff00ff00ff00ffULL);
    total += int64_t((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < n; ++i) total += p[i];
  return total;
}

// Filtered reading keeps one byte per row of a group; Parquet pages count
// values in 32 bits and no real writer makes larger groups.
constexpr int64_t kMaxFilteredGroupRows = INT32_MAX;

}  // namespace

struct BatchReader::State {
  std::shared_ptr<ByteRangeSource> source;
  FileMetadataRef md;
  ReaderOptions options;
  arrow::SchemaRef out_schema;
  std::vector<size_t> out_roots;
  // Per output column: the leaf as read widened (ReaderOptions::
  // widened_integers), or nothing.
  std::vector<std::optional<ColumnDescriptor>> widened;
  std::vector<int> groups;
  size_t next_group = 0;
  int64_t batch_rows = 1;
  bool done = false;
  ReaderMetrics metrics;

  // The row group being served.
  bool active = false;
  int64_t group_rows = 0;
  int64_t rows_left = 0;           // unfiltered: rows not yet delivered
  std::vector<uint8_t> keep;       // filtered: one byte per row of the group
  bool keep_all = false;           // filtered: no predicate has dropped a row of the group yet
  int64_t cursor = 0;              // filtered: next row index to consider
  int64_t selected_left = 0;       // filtered: kept rows not yet delivered
  std::vector<arrow::BufferRef> chunks;  // by root, only while the group is active
  std::vector<std::unique_ptr<ColumnChunkReader>> readers;  // one per output root (null when cached)

  // Predicate cache: an output column that a predicate also reads is kept
  // as that predicate decoded it (from the last predicate reading it, which
  // saw the fewest rows) and picked from for the output, within
  // predicate_cache_bytes.
  struct CachedColumn {
    // The rows the predicate saw; null when it saw every row of the group
    // (the first predicate), so a row's place in the cache is its number.
    std::shared_ptr<const std::vector<uint8_t>> rows;
    std::vector<arrow::ArrayRef> arrays;
    std::vector<int64_t> ends;  // cumulative lengths of `arrays`
    int64_t row_cursor = 0;     // next group row not yet walked
    int64_t stream_pos = 0;     // cached values before row_cursor
    size_t array_index = 0;
  };
  std::vector<int> last_predicate;              // by root: last predicate reading it, or -1
  std::vector<std::optional<CachedColumn>> cache;  // by root
  uint64_t cache_bytes = 0;

  Status fetch_chunk(int g, size_t root);
  std::unique_ptr<ColumnChunkReader> make_reader(int g, size_t root) const;
  Status open_group(int g);
  Status run_predicate(int g, int index, const RowPredicate& p);
  // The next batch of up to `limit` kept rows from group row `at` (advanced).
  Result<ReadPlan> take_span(int64_t& at, int64_t limit, size_t columns) const;
  Result<arrow::ArrayRef> from_cache(size_t root, const ReadPlan& plan);
  void close_group() {
    active = false;
    readers.clear();
    cache.assign(cache.size(), std::nullopt);
    cache_bytes = 0;
    chunks.assign(chunks.size(), nullptr);
    keep.clear();
    keep_all = false;
  }
};

Status BatchReader::State::fetch_chunk(int g, size_t root) {
  if (chunks[root]) return Ok();
  const auto& rf = md->descriptor->roots[root];
  const auto& m = *md->footer.row_groups[size_t(g)].columns[size_t(rf.first_leaf)].meta_data;
  const int64_t start = m.dictionary_page_offset && *m.dictionary_page_offset > 0 ? *m.dictionary_page_offset
                                                                                  : m.data_page_offset;
  const int64_t length = m.total_compressed_size;
  if (start < 0 || length < 0 || uint64_t(start) > md->file_size || uint64_t(length) > md->file_size - uint64_t(start))
    return parquet_error("column chunk of " + rf.field->name + " lies outside the file");
  QX_ASSIGN_OR_RETURN(chunks[root], source->get_range(uint64_t(start), uint64_t(start + length)));
  if (chunks[root]->size() != uint64_t(length)) return parquet_error("short read of a column chunk");
  return Ok();
}

std::unique_ptr<ColumnChunkReader> BatchReader::State::make_reader(int g, size_t root) const {
  const auto& rf = md->descriptor->roots[root];
  const auto& m = *md->footer.row_groups[size_t(g)].columns[size_t(rf.first_leaf)].meta_data;
  return std::make_unique<ColumnChunkReader>(md->descriptor->leaves[size_t(rf.first_leaf)], m.codec, chunks[root],
                                             group_rows, source.get());
}

namespace {

// Appends n bits (all `value`) to a bitmap of `length` bits.
void append_bits(arrow::BufferBuilder& bits, int64_t& length, int64_t n, bool value) {
  bits.resize(size_t(arrow::bytes_for_bits(length + n)));
  if (value) {
    uint8_t* b = bits.data();
    int64_t i = length;
    const int64_t end = length + n;
    for (; i < end && (i & 7); ++i) arrow::set_bit(b, i);
    for (; i + 8 <= end; i += 8) b[i >> 3] = 0xff;
    for (; i < end; ++i) arrow::set_bit(b, i);
  }
  length += n;
}

}  // namespace

// Walks the selection eight rows at a time: a word of eight kept-or-dropped
// bytes becomes one mask byte; stretches of at least kDenseGap dropped rows
// (whole zero words) become skips.
Result<ReadPlan> BatchReader::State::take_span(int64_t& at_io, int64_t limit, size_t columns) const {
  // A local cursor: through the reference every step would go to memory.
  int64_t at = at_io;
  ReadPlan plan;
  plan.first_row = at;
  const uint8_t* k = keep.data();
  const int64_t n = group_rows;
  if (keep_all) {
    // Every row is kept: the next `limit` rows, read as one run, unfiltered.
    const int64_t rows = std::min(limit, n - at);
    if (rows > 0) {
      plan.steps.push_back({rows, true});
      plan.dense_rows = rows;
      plan.taken = rows;
      at += rows;
    }
    plan.end_row = at;
    at_io = at;
    return plan;
  }
  arrow::BufferBuilder bits(size_t(limit) / 4 + 64);
  bool dropped = false;
  auto dense = [&](int64_t rows) {
    if (!plan.steps.empty() && plan.steps.back().read) plan.steps.back().length += rows;
    else plan.steps.push_back({rows, true});
  };
  while (at < n && plan.taken < limit) {
    uint64_t w = 0;
    const bool whole = (at & 7) == 0 && at + 8 <= n;
    if (whole) std::memcpy(&w, k + at, 8);
    if (whole && w == 0) {
      int64_t j = at + 8;
      while (j + 8 <= n && (std::memcpy(&w, k + j, 8), w == 0)) j += 8;
      while (j < n && !k[j]) ++j;
      if (j == n) {  // nothing kept after this: no need to read or skip
        at = n;
        break;
      }
      const int64_t z = j - at;
      if (z >= kDenseGap) {
        plan.steps.push_back({z, false});
        at = j;
        continue;
      }
      // A short gap is read and dropped a word at a time, so reading stays
      // on word boundaries.
      w = 0;
    }
    if (whole && limit - plan.taken >= 8) {
      // The common stretch: aligned words with room for all eight rows
      // under the limit. One mask byte per word into the bitmap at any bit
      // position (a batch that starts mid-word puts every later word
      // across two bytes); a kept count by byte sum (each byte is 0 or 1,
      // so the sum cannot carry).
      const int64_t words_max = std::min((n - at) / 8, kWordsPerStretch);
      const int shift = int(plan.dense_rows & 7);
      size_t pos = size_t(plan.dense_rows >> 3);
      bits.resize(pos + size_t(words_max) + 1);  // new bytes are zero
      uint8_t* b = bits.data();
      int64_t words = 0;
      bool all = true;
      while (words < words_max && limit - plan.taken >= 8) {
        std::memcpy(&w, k + at, 8);
        if (w == 0 && words > 0) {
          // Leave long gaps (kDenseGap rows, or the rest of the group) to
          // the skipping above.
          bool long_gap = true;
          int64_t g = 8;
          for (; g < kDenseGap; g += 8) {
            uint64_t next = 0;
            if (at + g + 8 > n) break;
            std::memcpy(&next, k + at + g, 8);
            if (next != 0) {
              long_gap = false;
              break;
            }
          }
          if (long_gap) break;
          // A short gap: its g / 8 dropped words are read at once (each
          // would find the same kept word ahead), as zero mask bytes.
          const int64_t zeros = std::min(g / 8, words_max - words);
          std::memset(b + pos + 1, 0, size_t(zeros));
          pos += size_t(zeros);
          words += zeros;
          at += 8 * zeros;
          all = false;
          continue;
        }
        const int64_t c = int64_t((w * 0x0101010101010101ULL) >> 56);
        const unsigned byte = unsigned((w * 0x0102040810204080ULL) >> 56);
        b[pos] = uint8_t(b[pos] | (byte << shift));
        b[pos + 1] = uint8_t(byte >> (8 - shift));
        ++pos;
        ++words;
        all &= c == 8;
        plan.taken += c;
        at += 8;
      }
      plan.dense_rows += 8 * words;
      bits.resize(size_t(arrow::bytes_for_bits(plan.dense_rows)));
      if (words > 0) {
        dense(8 * words);
        dropped |= !all;
        continue;
      }
    }
    if (whole) {
      const int64_t c = int64_t((w * 0x0101010101010101ULL) >> 56);
      if (plan.taken + c <= limit) {
        const uint8_t byte = uint8_t((w * 0x0102040810204080ULL) >> 56);
        if ((plan.dense_rows & 7) == 0) {
          bits.append_value(byte);
        } else {
          bits.resize(size_t(arrow::bytes_for_bits(plan.dense_rows + 8)));
          uint8_t* b = bits.data();
          for (int i = 0; i < 8; ++i)
            if ((byte >> i) & 1) arrow::set_bit(b, plan.dense_rows + i);
        }
        plan.dense_rows += 8;
        dense(8);
        dropped |= c < 8;
        plan.taken += c;
        at += 8;
        continue;
      }
    }
    // One row at a time: unaligned starts, the group's tail, the limit.
    const bool kept = k[at];
    append_bits(bits, plan.dense_rows, 1, kept);
    dense(1);
    dropped |= !kept;
    plan.taken += kept;
    ++at;
  }
  plan.end_row = at;
  at_io = at;
  if (dropped && plan.taken > 0) {
    plan.bits = bits.finish();
    plan.shared = columns >= 2;
  }
  return plan;
}

namespace {

// Decimals stored as INT32/INT64 are filtered in their 4- or 8-byte form
// and widened to 16 bytes afterwards, for the kept rows only.
Result<arrow::ArrayRef> widen_to_decimal(const arrow::ArrayData& narrow, const arrow::TypeRef& type) {
  const int64_t n = narrow.length;
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * 16);  // every value written below
  auto* out = reinterpret_cast<__int128*>(values->mutable_data());
  if (narrow.type->id == arrow::TypeId::Int64) {
    const int64_t* v = narrow.values<int64_t>();
    for (int64_t i = 0; i < n; ++i) out[i] = v[i];
  } else {
    const int32_t* v = narrow.values<int32_t>();
    for (int64_t i = 0; i < n; ++i) out[i] = v[i];
  }
  arrow::BufferRef validity;
  if (narrow.null_count > 0) {
    auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
    arrow::copy_bits(narrow.validity(), narrow.offset, n, bits->mutable_data(), 0);
    validity = std::move(bits);
  }
  return arrow::make_array(type, n, {validity, values});
}

// Eight bytes of a bitmap of `size` bytes from byte `at` on (zeros past
// its end).
inline uint64_t bitmap_word(const uint8_t* bits, size_t size, size_t at) {
  uint64_t w = 0;
  if (at + 8 <= size) std::memcpy(&w, bits + at, 8);
  else if (at < size) std::memcpy(&w, bits + at, size - at);
  return w;
}

// Calls put(row) for each kept row of a filtered plan, in order, `row`
// counted from the start of step `first` (skips included).
template <class Put>
inline void for_each_kept(const ReadPlan& plan, size_t first, const Put& put) {
  const uint8_t* bits = plan.bits->data();
  const size_t size = plan.bits->size();
  int64_t dense = 0, row = 0;
  for (size_t s = first; s < plan.steps.size(); ++s) {
    const Run& r = plan.steps[s];
    if (r.read) {
      // 56 bits a step: a word loaded at any bit position holds them.
      for (int64_t i = 0; i < r.length; i += 56) {
        const int64_t at = dense + i;
        const int64_t n = std::min<int64_t>(56, r.length - i);
        uint64_t word = (bitmap_word(bits, size, size_t(at >> 3)) >> (at & 7)) & ((uint64_t(1) << n) - 1);
        for (; word != 0; word &= word - 1) put(row + i + __builtin_ctzll(word));
      }
      dense += r.length;
    }
    row += r.length;
  }
}

// Calls put(index) for each kept row among the `n` dense rows from `dense`
// on, `index` counting from 0 at `dense`.
template <class Put>
inline void for_each_kept_in(const ReadPlan& plan, int64_t dense, int64_t n, const Put& put) {
  const uint8_t* bits = plan.bits->data();
  const size_t size = plan.bits->size();
  for (int64_t i = 0; i < n; i += 56) {
    const int64_t at = dense + i;
    const int64_t m = std::min<int64_t>(56, n - i);
    uint64_t word = (bitmap_word(bits, size, size_t(at >> 3)) >> (at & 7)) & ((uint64_t(1) << m) - 1);
    for (; word != 0; word &= word - 1) put(i + __builtin_ctzll(word));
  }
}

// The kept rows' entries of a dictionary-encoded span, `in` bytes each in
// the dictionary, put into `out` bytes each of the output by put(out,
// entry): indices decoded run by run as the dense read decodes them (each
// read index checked against the dictionary, skipped ones not).
template <class Put>
Result<arrow::ArrayRef> copy_kept_entries(RleDecoder& indices, const uint8_t* entries, uint32_t count, size_t in,
                                          size_t out_width, const arrow::TypeRef& type, const ReadPlan& plan,
                                          size_t first, const Put& put) {
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(plan.taken) * out_width);
  uint8_t* out = values->mutable_data();
  uint8_t* const out_end = out + values->size();
  uint32_t idx[1024];
  int64_t dense = 0;
  for (size_t s = first; s < plan.steps.size(); ++s) {
    const Run& r = plan.steps[s];
    if (!r.read) {
      QX_RETURN_IF_ERROR(indices.skip(r.length));
      continue;
    }
    for (int64_t done = 0; done < r.length;) {
      int64_t got = 0;
      bool repeat = false;
      uint32_t value = 0;
      QX_RETURN_IF_ERROR(indices.next_batch(idx, std::min<int64_t>(r.length - done, 1024), got, repeat, value));
      if (repeat) {
        if (value >= count) return parquet_error("dictionary index out of range");
        const uint8_t* entry = entries + in * value;
        for_each_kept_in(plan, dense + done, got, [&](int64_t) {
          if (out + out_width <= out_end) put(out, entry);
          out += out_width;
        });
      } else {
        uint32_t bad = 0;
        for (int64_t i = 0; i < got; ++i) bad |= uint32_t(idx[i] >= count);
        if (bad) return parquet_error("dictionary index out of range");
        for_each_kept_in(plan, dense + done, got, [&](int64_t i) {
          if (out + out_width <= out_end) put(out, entries + in * idx[i]);
          out += out_width;
        });
      }
      done += got;
    }
    dense += r.length;
  }
  if (out != out_end) return parquet_error("row selection lost a row");
  return arrow::make_array(type, plan.taken, {nullptr, std::move(values)});
}

// read_plan_from_page for a dictionary-encoded page: only the kept rows'
// entries copied, in output form (`width` bytes each). INT32/INT64
// decimals (`widen_from`: their 4 or 8 bytes) are widened as they are
// copied unless widens_on_gather() is off, when they come from the
// dictionary's 16-byte copy.
Result<arrow::ArrayRef> read_plan_from_dictionary(ColumnChunkReader& reader, const ColumnDescriptor& leaf,
                                                  const arrow::TypeRef& type, const ReadPlan& plan, size_t first,
                                                  int64_t span, int width, int widen_from) {
  QX_ASSIGN_OR_RETURN(RleDecoder* indices, reader.take_dictionary_rows(span));
  if (indices == nullptr) return nullptr;
  uint32_t count = 0;
  const size_t from = widen_from > 0 && widens_on_gather() ? size_t(widen_from) : 0;
  QX_ASSIGN_OR_RETURN(const uint8_t* entries,
                      reader.dictionary_entries(from ? Conversion::None : leaf.conversion, count));
  if (from == 4) return copy_kept_entries(*indices, entries, count, 4, 16, type, plan, first, put_widened<int32_t>);
  if (from == 8) return copy_kept_entries(*indices, entries, count, 8, 16, type, plan, first, put_widened<int64_t>);
  const size_t w = size_t(width);
  return copy_kept_entries(*indices, entries, count, w, w, type, plan, first,
                           [w](uint8_t* out, const uint8_t* entry) { std::memcpy(out, entry, w); });
}

// The kept rows of a filtered plan copied straight from the page when all
// its rows (after a leading skip) lie in one PLAIN page of fixed-width
// values without NULLs: rows read only to bridge short gaps are never
// copied. For the column's own fixed-width form and for INT32/INT64
// decimals (widened as they are copied). The arrays are those the dense
// read, the filter and the widening would give: same type, buffer sizes
// and bytes, no validity. Null when the plan does not lie so (the reader
// has then consumed only the leading skip, whose step index is returned
// in `first`).
Result<arrow::ArrayRef> read_plan_from_page(ColumnChunkReader& reader, const ColumnDescriptor& leaf,
                                            const arrow::TypeRef& type, const ReadPlan& plan, size_t& first) {
  first = 0;
  // Physical bytes per value, where the output copies or widens them.
  const PhysicalType t = leaf.physical;
  int width = 0;
  bool widen = false;
  switch (leaf.conversion) {
    case Conversion::Int32: width = t == PhysicalType::Int32 ? 4 : 0; break;
    case Conversion::Float: width = t == PhysicalType::Float ? 4 : 0; break;
    case Conversion::Int64: width = t == PhysicalType::Int64 ? 8 : 0; break;
    case Conversion::Double: width = t == PhysicalType::Double ? 8 : 0; break;
    case Conversion::FixedBinary: width = t == PhysicalType::FixedLenByteArray ? leaf.type_length : 0; break;
    case Conversion::Int32ToDecimal: width = t == PhysicalType::Int32 ? 4 : 0; widen = true; break;
    case Conversion::Int64ToDecimal: width = t == PhysicalType::Int64 ? 8 : 0; widen = true; break;
    default: break;
  }
  if (width <= 0 || !plan.bits || plan.steps.empty()) return nullptr;
  if (!plan.steps[0].read) {
    QX_RETURN_IF_ERROR(reader.skip(plan.steps[0].length));
    first = 1;
  }
  int64_t span = 0;
  for (size_t s = first; s < plan.steps.size(); ++s) span += plan.steps[s].length;
  QX_ASSIGN_OR_RETURN(const uint8_t* page, reader.take_plain_values(span));
  if (page == nullptr)
    return read_plan_from_dictionary(reader, leaf, type, plan, first, span, widen ? 16 : width, widen ? width : 0);
  const int64_t n = plan.taken;
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * size_t(widen ? 16 : width));
  uint8_t* out = values->mutable_data();
  if (widen && width == 8) {
    for_each_kept(plan, first, [&](int64_t row) {
      int64_t v;
      std::memcpy(&v, page + 8 * row, 8);
      const uint64_t words[2] = {uint64_t(v), uint64_t(v >> 63)};
      std::memcpy(out, words, 16);
      out += 16;
    });
  } else if (widen) {
    for_each_kept(plan, first, [&](int64_t row) {
      int32_t v;
      std::memcpy(&v, page + 4 * row, 4);
      const uint64_t words[2] = {uint64_t(int64_t(v)), uint64_t(int64_t(v) >> 63)};
      std::memcpy(out, words, 16);
      out += 16;
    });
  } else if (width == 8) {
    for_each_kept(plan, first, [&](int64_t row) {
      std::memcpy(out, page + 8 * row, 8);
      out += 8;
    });
  } else if (width == 4) {
    for_each_kept(plan, first, [&](int64_t row) {
      std::memcpy(out, page + 4 * row, 4);
      out += 4;
    });
  } else {
    const size_t w = size_t(width);
    for_each_kept(plan, first, [&](int64_t row) {
      std::memcpy(out, page + w * size_t(row), w);
      out += w;
    });
  }
  if (out != values->mutable_data() + values->size()) return parquet_error("row selection lost a row");
  return arrow::make_array(type, n, {nullptr, std::move(values)});
}

// The kept rows of a sparse filtered plan whose rows all lie in pages of
// one dictionary, across any number of pages: every read row's level and
// index decoded and checked as the dense read does them, but only the kept
// rows' entries copied, and no dense array to filter. For text and for the
// fixed-width forms read_plan_from_page copies. The arrays are those the
// dense read and the filter would give (the filter of a plan this sparse
// gathers: same type, buffer sizes, bytes, validity only when a kept row is
// NULL). Null when the plan does not lie so (nothing consumed past the
// steps before `first`, which must start at a read step or the end).
Result<arrow::ArrayRef> read_plan_picked(ColumnChunkReader& reader, const ColumnDescriptor& leaf,
                                         const arrow::TypeRef& type, const ReadPlan& plan, size_t& first) {
  const PhysicalType t = leaf.physical;
  const bool text = (leaf.conversion == Conversion::Utf8 || leaf.conversion == Conversion::Binary) &&
                    t == PhysicalType::ByteArray;
  int width = 0;      // output bytes per fixed-width value
  int widen_from = 0;  // INT32/INT64 decimals widened from their entries
  switch (leaf.conversion) {
    case Conversion::Int32: width = t == PhysicalType::Int32 ? 4 : 0; break;
    case Conversion::Float: width = t == PhysicalType::Float ? 4 : 0; break;
    case Conversion::Int64: width = t == PhysicalType::Int64 ? 8 : 0; break;
    case Conversion::Double: width = t == PhysicalType::Double ? 8 : 0; break;
    case Conversion::Int32ToDecimal:
      if (t == PhysicalType::Int32 && widens_on_gather()) width = 16, widen_from = 4;
      break;
    case Conversion::Int64ToDecimal:
      if (t == PhysicalType::Int64 && widens_on_gather()) width = 16, widen_from = 8;
      break;
    default: break;
  }
  if ((!text && width == 0) || !plan.bits || plan.taken <= 0 || !picks_dictionary_rows()) return nullptr;
  // A denser selection is filtered by runs, whose buffers are sized
  // otherwise; it would also save little.
  if (double(plan.taken) >= arrow::compute::kRangeSelectivity * double(plan.dense_rows)) return nullptr;
  if (first == 0 && !plan.steps.empty() && !plan.steps[0].read) {
    QX_RETURN_IF_ERROR(reader.skip(plan.steps[0].length));
    first = 1;
  }
  int64_t span = 0;
  for (size_t s = first; s < plan.steps.size(); ++s) span += plan.steps[s].length;
  QX_ASSIGN_OR_RETURN(bool lies, reader.dictionary_span(span));
  if (!lies) return nullptr;
  const uint32_t* text_offsets = nullptr;
  const char* text_bytes = nullptr;
  uint32_t count = 0, longest = 0;
  const uint8_t* entries = nullptr;
  if (text) {
    reader.dictionary_text(text_offsets, text_bytes, count, longest);
    // Past 2 GiB of dense text the dense read fails; leave that to it.
    if (uint64_t(plan.dense_rows) * longest > uint64_t(INT32_MAX)) return nullptr;
  } else {
    QX_ASSIGN_OR_RETURN(entries, reader.dictionary_entries(widen_from ? Conversion::None : leaf.conversion, count));
  }
  std::vector<int64_t> picks;
  picks.reserve(size_t(plan.taken));
  QX_RETURN_IF_ERROR(reader.pick_dictionary_rows(plan.steps.data() + first, plan.steps.size() - first,
                                                 plan.bits->data(), plan.bits->size(), picks));
  const int64_t n = plan.taken;
  if (int64_t(picks.size()) != n) return parquet_error("row selection lost a row");
  arrow::BufferRef validity;
  int64_t nulls = 0;
  for (int64_t p : picks) nulls += p < 0;
  if (nulls > 0) {
    auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
    uint8_t* b = bits->mutable_data();
    for (int64_t i = 0; i < n; ++i)
      if (picks[size_t(i)] >= 0) arrow::set_bit(b, i);
    validity = std::move(bits);
  }
  if (text) {
    auto offsets = arrow::Buffer::allocate_for_overwrite(size_t(n + 1) * 4);
    int32_t* o = reinterpret_cast<int32_t*>(offsets->mutable_data());
    int64_t total = 0;
    o[0] = 0;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t p = picks[size_t(i)];
      if (p >= 0) total += int64_t(text_offsets[p + 1] - text_offsets[p]);
      o[i + 1] = int32_t(total);
    }
    auto data = arrow::Buffer::allocate_for_overwrite(size_t(total));
    uint8_t* d = data->mutable_data();
    for (int64_t i = 0; i < n; ++i) {
      const int64_t p = picks[size_t(i)];
      if (p >= 0) std::memcpy(d + o[i], text_bytes + text_offsets[p], size_t(o[i + 1] - o[i]));
    }
    return arrow::make_array(type, n, {std::move(validity), std::move(offsets), std::move(data)});
  }
  const size_t w = size_t(width);
  const size_t in = widen_from ? size_t(widen_from) : w;
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * w);
  uint8_t* out = values->mutable_data();
  for (int64_t i = 0; i < n; ++i, out += w) {
    const int64_t p = picks[size_t(i)];
    if (p < 0) {
      std::memset(out, 0, w);
    } else if (widen_from == 8) {
      put_widened<int64_t>(out, entries + in * size_t(p));
    } else if (widen_from == 4) {
      put_widened<int32_t>(out, entries + in * size_t(p));
    } else {
      std::memcpy(out, entries + in * size_t(p), w);
    }
  }
  return arrow::make_array(type, n, {std::move(validity), std::move(values)});
}

Result<arrow::ArrayRef> read_plan(ColumnChunkReader& reader, const ColumnDescriptor& leaf, const arrow::TypeRef& type,
                                  const ReadPlan& plan, bool from_pages, uint64_t& rows_from_pages) {
  size_t first = 0;
  if (plan.bits && from_pages) {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef gathered, read_plan_from_page(reader, leaf, type, plan, first));
    if (!gathered) {
      QX_ASSIGN_OR_RETURN(gathered, read_plan_picked(reader, leaf, type, plan, first));
    }
    if (gathered) {
      rows_from_pages += uint64_t(gathered->length);
      return gathered;
    }
  }
  if (plan.bits && (leaf.conversion == Conversion::Int64ToDecimal || leaf.conversion == Conversion::Int32ToDecimal)) {
    ColumnDescriptor narrow = leaf;
    const bool wide = leaf.conversion == Conversion::Int64ToDecimal;
    narrow.conversion = wide ? Conversion::Int64 : Conversion::Int32;
    ColumnBuilder builder(narrow, wide ? arrow::int64() : arrow::int32());
    builder.reserve(plan.dense_rows);
    for (size_t s = first; s < plan.steps.size(); ++s) {
      const Run& r = plan.steps[s];
      if (r.read) {
        QX_RETURN_IF_ERROR(reader.read(r.length, builder));
      } else {
        QX_RETURN_IF_ERROR(reader.skip(r.length));
      }
    }
    QX_ASSIGN_OR_RETURN(auto dense, builder.finish());
    QX_ASSIGN_OR_RETURN(const arrow::compute::FilterPredicate* filter, plan.filter());
    auto kept = filter->apply(*dense);
    if (!kept) return parquet_error("row selection: " + kept.error());
    return widen_to_decimal(**kept, type);
  }
  ColumnBuilder builder(leaf, type);
  builder.reserve(plan.dense_rows, reader.expected_bytes(plan.dense_rows));
  for (size_t s = first; s < plan.steps.size(); ++s) {
    const Run& r = plan.steps[s];
    if (r.read) {
      QX_RETURN_IF_ERROR(reader.read(r.length, builder));
    } else {
      QX_RETURN_IF_ERROR(reader.skip(r.length));
    }
  }
  QX_ASSIGN_OR_RETURN(auto dense, builder.finish());
  if (!plan.bits) return dense;
  QX_ASSIGN_OR_RETURN(const arrow::compute::FilterPredicate* filter, plan.filter());
  auto kept = filter->apply(*dense);
  if (!kept) return parquet_error("string data of one batch exceeds 2 GiB");
  return *kept;
}

}  // namespace

namespace {

// Each of the 256 bytes as eight 0-or-1 bytes, least significant bit first.
struct BitBytes {
  uint64_t of[256];
  BitBytes() {
    for (unsigned b = 0; b < 256; ++b) {
      uint64_t w = 0;
      for (int i = 0; i < 8; ++i) w |= uint64_t((b >> i) & 1) << (8 * i);
      of[b] = w;
    }
  }
};
const BitBytes kBitBytes;

// Bits [off, off + n) of a bitmap as one 0-or-1 byte each: a whole byte of
// bits at a time where the bits start on a byte boundary.
void expand_bits(const uint8_t* bits, int64_t off, int64_t n, uint8_t* dst) {
  int64_t i = 0;
  if ((off & 7) == 0) {
    const uint8_t* b = bits + (off >> 3);
    for (; i + 8 <= n; i += 8) std::memcpy(dst + i, &kBitBytes.of[b[i >> 3]], 8);
  }
  for (; i < n; ++i) dst[i] = uint8_t((bits[(off + i) >> 3] >> ((off + i) & 7)) & 1);
}

// Bits [pos, pos + n) of a bitmap, 1 <= n <= 8, the first in bit 0. Reads
// only the one or two bytes that hold them.
inline unsigned bits_at(const uint8_t* bits, int64_t pos, int n) {
  const unsigned lo = bits[pos >> 3];
  const unsigned hi = bits[(pos + n - 1) >> 3];  // lo again when the bits lie in one byte
  return ((lo | (hi << 8)) >> (pos & 7)) & ((1u << n) - 1);
}

// Rows [0, n) of a selection: each row still kept takes the next mask entry
// (from bit `off` on, in row order) and stays only when the entry's value
// bit is set and, with a validity bitmap, its validity bit too. Eight rows
// a step: their kept bits become one byte, the entries for the kept ones
// are read as one run of bits and spread back to the kept positions, with
// no branch on any row's verdict; eight dropped rows pass as one word.
// Reads exactly the mask bits the kept rows take.
void refine_selection(uint8_t* k, int64_t n, const uint8_t* values, const uint8_t* validity, int64_t off) {
  int64_t m = off;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, k + i, 8);
    if (w == 0) continue;
    const unsigned kept = unsigned((w * 0x0102040810204080ULL) >> 56);
    const int count = int(byte_sum(w));
    unsigned entries = bits_at(values, m, count);
    if (validity) entries &= bits_at(validity, m, count);
    m += count;
    // Entry j goes to the j-th kept row.
    unsigned out = 0;
    for (int b = 0; b < 8; ++b) {
      const unsigned on = (kept >> b) & 1;
      out |= (entries & on) << b;
      entries >>= on;
    }
    std::memcpy(k + i, &kBitBytes.of[out], 8);
  }
  for (; i < n; ++i) {
    if (!k[i]) continue;
    uint8_t v = uint8_t((values[m >> 3] >> (m & 7)) & 1);
    if (validity) v &= uint8_t((validity[m >> 3] >> (m & 7)) & 1);
    k[i] = v;
    ++m;
  }
}

}  // namespace

Status BatchReader::State::run_predicate(int g, int index, const RowPredicate& p) {
  const size_t num_roots = md->descriptor->roots.size();
  const auto roots = p.projection.selected(num_roots);
  std::shared_ptr<const std::vector<uint8_t>> seen;
  for (size_t r : roots) {
    if (last_predicate[r] != index || options.predicate_cache_bytes == 0) continue;
    if (!seen && !keep_all) seen = std::make_shared<const std::vector<uint8_t>>(keep);
    cache[r].emplace();
    cache[r]->rows = seen;
  }
  std::vector<std::unique_ptr<ColumnChunkReader>> preds;
  for (size_t r : roots) {
    QX_RETURN_IF_ERROR(fetch_chunk(g, r));
    preds.push_back(make_reader(g, r));
  }
  QX_ASSIGN_OR_RETURN(auto schema, md->schema->project(roots));
  int64_t at = 0;
  while (true) {
    QX_ASSIGN_OR_RETURN(ReadPlan plan, take_span(at, batch_rows, roots.size()));
    const int64_t taken = plan.taken;
    if (taken == 0) break;
    std::vector<arrow::ArrayRef> columns;
    for (size_t i = 0; i < roots.size(); ++i) {
      const auto& rf = md->descriptor->roots[roots[i]];
      QX_ASSIGN_OR_RETURN(auto a, read_plan(*preds[i], md->descriptor->leaves[size_t(rf.first_leaf)],
                                            schema->fields[i]->type, plan, options.gather_from_pages,
                                            metrics.rows_from_pages));
      if (auto& c = cache[roots[i]]) {
        const uint64_t size = arrow::memory_size(*a);
        if (cache_bytes + size <= options.predicate_cache_bytes) {
          cache_bytes += size;
          c->ends.push_back((c->ends.empty() ? 0 : c->ends.back()) + a->length);
          c->arrays.push_back(a);
        } else {
          // Past the limit the column is decoded again for the output.
          for (const auto& held : c->arrays) cache_bytes -= arrow::memory_size(*held);
          c.reset();
        }
      }
      columns.push_back(std::move(a));
    }
    metrics.rows_decoded += uint64_t(taken);
    auto batch = arrow::RecordBatch::make_unchecked(schema, std::move(columns), taken);
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef mask, p.evaluate(*batch));
    if (!mask || mask->type->id != arrow::TypeId::Boolean)
      return parquet_error("row filter predicate did not return a Boolean array");
    if (mask->length != taken)
      return parquet_error("row filter returned " + std::to_string(mask->length) + " values for " +
                           std::to_string(taken) + " rows");
    // A row stays when its mask entry is valid and true.
    const uint8_t* values = mask->buffers[1]->data();
    const uint8_t* validity = mask->validity();
    const int64_t off = mask->offset;
    uint8_t* k = keep.data();
    if (plan.end_row - plan.first_row == taken) {
      // Every row of the span was kept so far (always so for the first
      // predicate): mask entry i is row first_row + i, no search needed.
      uint8_t* dst = k + plan.first_row;
      expand_bits(values, off, taken, dst);
      if (validity) {
        for (int64_t i = 0; i < taken; ++i) dst[i] &= uint8_t((validity[(off + i) >> 3] >> ((off + i) & 7)) & 1);
      }
      continue;
    }
    refine_selection(k + plan.first_row, plan.end_row - plan.first_row, values, validity, off);
  }
  return Ok();
}

Status BatchReader::State::open_group(int g) {
  group_rows = md->row_group_rows(g);
  if (group_rows < 0) return parquet_error("row group " + std::to_string(g) + " has a negative row count");
  chunks.assign(md->descriptor->roots.size(), nullptr);
  readers.clear();
  if (options.row_filter && !options.row_filter->predicates.empty()) {
    // The selection holds a byte per row of the group.
    if (group_rows > kMaxFilteredGroupRows)
      return parquet_error("row group " + std::to_string(g) + " has too many rows to filter");
    keep.assign(size_t(group_rows), 1);
    keep_all = true;
    cache.assign(md->descriptor->roots.size(), std::nullopt);
    const auto& preds = options.row_filter->predicates;
    for (size_t k = 0; k < preds.size(); ++k) {
      // A predicate only changes rows before the next span it reads, so
      // the flag holds through the first predicate's own spans.
      const Status done = run_predicate(g, int(k), preds[k]);
      keep_all = false;
      QX_RETURN_IF_ERROR(done);
    }
    selected_left = 0;
    const uint8_t* k = keep.data();
    int64_t i = 0;
    for (; i + 8 <= group_rows; i += 8) {
      uint64_t w;
      std::memcpy(&w, k + i, 8);
      selected_left += byte_sum(w);
    }
    for (; i < group_rows; ++i) selected_left += k[i];
    cursor = 0;
    if (selected_left == 0) {
      // Nothing to deliver: the output columns' chunks are not even read.
      chunks.assign(chunks.size(), nullptr);
      active = true;
      return Ok();
    }
  } else {
    rows_left = group_rows;
  }
  for (size_t r : out_roots) {
    if (!cache.empty() && cache[r]) {
      readers.push_back(nullptr);
      continue;
    }
    QX_RETURN_IF_ERROR(fetch_chunk(g, r));
    readers.push_back(make_reader(g, r));
  }
  // Predicate-only chunks are no longer needed.
  for (size_t r = 0; r < chunks.size(); ++r) {
    bool decoded_for_output = false;
    for (size_t o : out_roots) decoded_for_output |= o == r && !(!cache.empty() && cache[r]);
    if (!decoded_for_output) chunks[r] = nullptr;
  }
  active = true;
  return Ok();
}

namespace {

std::atomic<bool> direct_cache_picks{true};

// The picked values of cached arrays that are all of one fixed width W and
// hold no NULL, copied one value at a time into a buffer sized as the
// interleave's appender sizes it: the array interleave gives (no validity,
// offset 0, the same capacity), without a range append (a call, a validity
// check and a library copy) per picked row, which is what sparse picks
// are.
template <size_t W>
void copy_picks(const std::vector<const uint8_t*>& bases, const std::vector<arrow::compute::RowPick>& picks,
                uint8_t* out) {
  for (const auto& [a, row] : picks) {
    std::memcpy(out, bases[a] + row * W, W);
    out += W;
  }
}

// Null when the arrays do not qualify (a NULL, another layout, no arrays).
arrow::ArrayRef picked_fixed(const std::vector<arrow::ArrayRef>& arrays,
                             const std::vector<arrow::compute::RowPick>& picks) {
  if (arrays.empty() || !direct_cache_picks.load(std::memory_order_relaxed)) return nullptr;
  const auto layout = arrow::compute::layout_of(*arrays[0]->type);
  if (!layout || layout->kind != arrow::compute::Layout::Fixed) return nullptr;
  const size_t w = size_t(layout->width);
  if (w != 1 && w != 2 && w != 4 && w != 8 && w != 16) return nullptr;
  std::vector<const uint8_t*> bases;
  bases.reserve(arrays.size());
  for (const auto& a : arrays) {
    if (!(*a->type == *arrays[0]->type) || a->null_count != 0 || a->buffers.size() < 2 || !a->buffers[1])
      return nullptr;
    bases.push_back(a->buffers[1]->data() + size_t(a->offset) * w);
  }
  arrow::BufferBuilder values;
  values.reserve(picks.size() * w);
  uint8_t* out = values.append_uninitialized(picks.size() * w);
  switch (w) {
    case 1: copy_picks<1>(bases, picks, out); break;
    case 2: copy_picks<2>(bases, picks, out); break;
    case 4: copy_picks<4>(bases, picks, out); break;
    case 8: copy_picks<8>(bases, picks, out); break;
    default: copy_picks<16>(bases, picks, out); break;
  }
  return arrow::make_array(arrays[0]->type, int64_t(picks.size()), {nullptr, values.finish()});
}

}  // namespace

bool picks_cache_directly() { return direct_cache_picks.load(std::memory_order_relaxed); }
void set_pick_cache_directly(bool on) { direct_cache_picks.store(on, std::memory_order_relaxed); }

// The output rows of a plan picked from the cached arrays: each row's place
// in the cache is the number of rows the caching predicate saw before it
// (the row's own number when that predicate saw every row), walked forward
// as batches advance, sixty-four rows a step: only the kept rows of a step
// are visited, each placed by the seen rows before it.
Result<arrow::ArrayRef> BatchReader::State::from_cache(size_t root, const ReadPlan& plan) {
  CachedColumn& c = *cache[root];
  const uint8_t* seen = c.rows ? c.rows->data() : nullptr;
  const uint8_t* k = keep.data();
  std::vector<arrow::compute::RowPick> picks;
  picks.reserve(size_t(plan.taken));
  // Walk `seen` from row_cursor to `to` (rows before the plan, or the
  // dropped rows inside it).
  auto walk = [&](int64_t to) {
    c.stream_pos = seen ? c.stream_pos + ones_in(seen + c.row_cursor, to - c.row_cursor) : to;
    c.row_cursor = to;
  };
  walk(std::max(c.row_cursor, plan.first_row));
  // The pick of the kept row at cached place `at`.
  auto pick = [&](int64_t at) -> Status {
    while (c.array_index < c.arrays.size() && c.ends[c.array_index] <= at) ++c.array_index;
    if (c.array_index >= c.arrays.size()) return parquet_error("predicate cache lost a row");
    const int64_t start = c.array_index ? c.ends[c.array_index - 1] : 0;
    picks.emplace_back(c.array_index, size_t(at - start));
    return Ok();
  };
  const int64_t end = plan.end_row;
  int64_t row = c.row_cursor;
  // Sixty-four rows a step, their kept (and seen) bytes as one word of
  // bits each: no branch per word of dropped rows.
  for (; row + 64 <= end; row += 64) {
    const uint64_t kept = bits_of_64(k + row);
    if (seen == nullptr) {
      for (uint64_t rest = kept; rest != 0; rest &= rest - 1)
        QX_RETURN_IF_ERROR(pick(row + std::countr_zero(rest)));
      continue;
    }
    const uint64_t s = bits_of_64(seen + row);
    if (kept & ~s) return parquet_error("predicate cache lost a row");
    for (uint64_t rest = kept; rest != 0; rest &= rest - 1) {
      const uint64_t before = (rest & (0 - rest)) - 1;  // the bits below the lowest kept one
      QX_RETURN_IF_ERROR(pick(c.stream_pos + ones_of(s & before)));
    }
    c.stream_pos += ones_of(s);
  }
  if (seen == nullptr) c.stream_pos = row;
  for (; row < end; ++row) {
    if (k[row]) {
      if (seen && !seen[row]) return parquet_error("predicate cache lost a row");
      QX_RETURN_IF_ERROR(pick(c.stream_pos));
    }
    c.stream_pos += seen ? seen[row] : 1;
  }
  c.row_cursor = end;
  if (arrow::ArrayRef direct = picked_fixed(c.arrays, picks)) return direct;
  auto out = arrow::compute::interleave(c.arrays, picks);
  if (!out) return parquet_error("string data of one batch exceeds 2 GiB");
  return *out;
}

BatchReader::BatchReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
BatchReader::~BatchReader() = default;

const arrow::SchemaRef& BatchReader::schema() const { return state_->out_schema; }
ReaderMetrics BatchReader::metrics() const { return state_->metrics; }

Result<std::unique_ptr<BatchReader>> BatchReader::open(std::shared_ptr<ByteRangeSource> source,
                                                       FileMetadataRef metadata, ReaderOptions options) {
  auto st = std::make_unique<State>();
  const auto& d = *metadata->descriptor;
  const size_t num_roots = d.roots.size();
  auto check_roots = [&](const ProjectionMask& mask) -> Status {
    for (size_t r : mask.selected(num_roots)) {
      const auto& rf = d.roots[r];
      if (!rf.flat) {
        std::string why = rf.num_leaves == 1 ? d.leaves[size_t(rf.first_leaf)].unsupported_reason : "";
        if (why.empty()) why = "nested type " + rf.field->type->to_string();
        return parquet_error("cannot read column " + rf.field->name + ": " + why);
      }
    }
    return Ok();
  };
  QX_RETURN_IF_ERROR(check_roots(options.projection));
  if (options.row_filter) {
    for (const auto& p : options.row_filter->predicates) QX_RETURN_IF_ERROR(check_roots(p.projection));
  }
  st->out_roots = options.projection.selected(num_roots);
  QX_ASSIGN_OR_RETURN(st->out_schema, metadata->schema->project(st->out_roots));
  st->widened.resize(st->out_roots.size());
  if (!options.widened_integers.empty() && !(options.row_filter && !options.row_filter->predicates.empty()) &&
      widens_on_gather()) {
    std::vector<arrow::FieldRef> fields = st->out_schema->fields;
    bool any = false;
    for (size_t i = 0; i < st->out_roots.size(); ++i) {
      const size_t root = st->out_roots[i];
      const auto& listed = options.widened_integers;
      if (std::find(listed.begin(), listed.end(), root) == listed.end() || !d.roots[root].flat) continue;
      const ColumnDescriptor& leaf = d.leaves[size_t(d.roots[root].first_leaf)];
      const arrow::TypeId id = fields[i]->type->id;
      Conversion widening;
      if (leaf.conversion == Conversion::Int64 && leaf.physical == PhysicalType::Int64 &&
          id == arrow::TypeId::Int64) {
        widening = Conversion::Int64ToDecimal;
      } else if (leaf.conversion == Conversion::Int32 && leaf.physical == PhysicalType::Int32 &&
                 id == arrow::TypeId::Int32) {
        widening = Conversion::Int32ToDecimal;
      } else {
        continue;
      }
      ColumnDescriptor wide = leaf;
      wide.conversion = widening;
      wide.arrow_type = arrow::decimal128(38, 0);
      fields[i] = arrow::field(fields[i]->name, wide.arrow_type, fields[i]->nullable, fields[i]->metadata);
      st->widened[i] = std::move(wide);
      any = true;
    }
    if (any) st->out_schema = arrow::schema(std::move(fields), st->out_schema->metadata);
  }
  if (options.row_groups) {
    for (int g : *options.row_groups) {
      if (g < 0 || g >= metadata->num_row_groups())
        return parquet_error("row group " + std::to_string(g) + " does not exist");
    }
    st->groups = *options.row_groups;
  } else {
    for (int g = 0; g < metadata->num_row_groups(); ++g) st->groups.push_back(g);
  }
  int64_t b = options.batch_rows;
  if (metadata->num_rows() >= 0 && metadata->num_rows() < b) b = metadata->num_rows();
  st->batch_rows = std::max<int64_t>(b, 1);
  st->last_predicate.assign(num_roots, -1);
  if (options.row_filter) {
    const auto& preds = options.row_filter->predicates;
    for (size_t k = 0; k < preds.size(); ++k)
      for (size_t r : preds[k].projection.selected(num_roots))
        if (options.projection.includes(r)) st->last_predicate[r] = int(k);
  }
  st->source = std::move(source);
  st->md = std::move(metadata);
  st->options = std::move(options);
  return std::unique_ptr<BatchReader>(new BatchReader(std::move(st)));
}

Result<std::optional<arrow::BatchRef>> BatchReader::next() {
  if (state_->done) return std::optional<arrow::BatchRef>();
  auto r = next_inner();
  if (!r || !*r) {
    state_->done = true;
    state_->close_group();
  }
  return r;
}

Result<std::optional<arrow::BatchRef>> BatchReader::next_inner() {
  State& s = *state_;
  const bool filtered = s.options.row_filter && !s.options.row_filter->predicates.empty();
  while (true) {
    if (s.active && (filtered ? s.selected_left > 0 : s.rows_left > 0)) break;
    s.close_group();
    if (s.next_group >= s.groups.size()) return std::optional<arrow::BatchRef>();
    const int g = s.groups[s.next_group++];
    if (s.options.skip_group && s.options.skip_group(g)) continue;
    QX_RETURN_IF_ERROR(s.open_group(g));
  }
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(s.out_roots.size());
  int64_t rows = 0;
  const auto& d = *s.md->descriptor;
  if (!filtered) {
    rows = std::min(s.batch_rows, s.rows_left);
    for (size_t i = 0; i < s.out_roots.size(); ++i) {
      const auto& rf = d.roots[s.out_roots[i]];
      const auto& widened = s.widened[i];
      ColumnBuilder builder(widened ? *widened : d.leaves[size_t(rf.first_leaf)], s.out_schema->fields[i]->type);
      const auto& deferred = s.options.deferred_text;
      if (std::find(deferred.begin(), deferred.end(), s.out_roots[i]) != deferred.end()) builder.defer_strings();
      // A widened column goes on as its consumer's value, to be freed on
      // whichever thread drops that.
      if (widened) builder.values_from_shared_pool();
      builder.reserve(rows, s.readers[i]->expected_bytes(rows));
      QX_RETURN_IF_ERROR(s.readers[i]->read(rows, builder));
      QX_ASSIGN_OR_RETURN(auto a, builder.finish());
      columns.push_back(std::move(a));
    }
    s.rows_left -= rows;
  } else {
    QX_ASSIGN_OR_RETURN(ReadPlan plan, s.take_span(s.cursor, s.batch_rows, s.out_roots.size()));
    rows = plan.taken;
    bool decoded = false, cached = false;
    for (size_t i = 0; i < s.out_roots.size(); ++i) {
      const auto& rf = d.roots[s.out_roots[i]];
      if (!s.readers[i]) {
        QX_ASSIGN_OR_RETURN(auto a, s.from_cache(s.out_roots[i], plan));
        columns.push_back(std::move(a));
        cached = true;
        continue;
      }
      QX_ASSIGN_OR_RETURN(auto a, read_plan(*s.readers[i], d.leaves[size_t(rf.first_leaf)],
                                            s.out_schema->fields[i]->type, plan, s.options.gather_from_pages,
                                            s.metrics.rows_from_pages));
      columns.push_back(std::move(a));
      decoded = true;
    }
    s.selected_left -= rows;
    if (cached) s.metrics.rows_from_cache += uint64_t(rows);
    if (decoded) s.metrics.rows_decoded += uint64_t(rows);
  }
  if (!filtered && !s.out_roots.empty()) s.metrics.rows_decoded += uint64_t(rows);
  return std::optional<arrow::BatchRef>(arrow::RecordBatch::make_unchecked(s.out_schema, std::move(columns), rows));
}

}  // namespace quorlix::parquet
