#include "parquet_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "arrow/compute/bitmap_words.h"
#include "arrow/compute/concat.h"
#include "arrow/compute/filter.h"
#include "arrow/compute/gather.h"
#include "arrow/compute/take.h"
#include "parallel_scan.h"
#include "parquet/folders.h"
#include "types.h"

namespace quorlix::parquet_scan {

namespace {

// Owner of the bytes of one accounted range read: the buffer and the
// reservation that pays for it live and die together.
struct OwnedRead {
  arrow::BufferRef bytes;
  memory::Reservation reservation;
};

// Decode buffers charged to the budget, held until the holder goes.
Result<std::shared_ptr<void>> charge_budget(const memory::Budget& budget, size_t bytes) {
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
  return std::shared_ptr<void>(std::make_shared<memory::Reservation>(std::move(reservation)));
}

// The plain reader's source: unaccounted reads (the chunks are not kept
// past their row group), the decode buffers charged to the budget.
class ChargedFile : public parquet::FileSource {
 public:
  ChargedFile(int fd, memory::Budget budget) : FileSource(fd, true), budget_(std::move(budget)) {}
  Result<std::shared_ptr<void>> charge(size_t bytes) override { return charge_budget(budget_, bytes); }

 private:
  memory::Budget budget_;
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
  // A file of the session folder is reached through the folder's handle.
  const int fd = parquet::open_file(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(io_error_text(errno) + ": " + path);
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

Result<std::shared_ptr<void>> LocalFile::charge(size_t bytes) {
  auto r = charge_budget(budget_, bytes);
  if (!r) {
    std::lock_guard lock(stats_->mutex);
    stats_->last_error = r.error();
  }
  return r;
}

Result<arrow::BufferRef> LocalFile::get_range(uint64_t start, uint64_t end) {
  auto r = read(start, end);
  if (!r) {
    std::lock_guard lock(stats_->mutex);
    stats_->last_error = r.error();
  }
  return r;
}

Result<parquet::FileMetadataRef> external_metadata(int fd, bool shared) {
  parquet::FileSource source(fd, false);
  QX_ASSIGN_OR_RETURN(uint64_t size, source.size());
  QX_ASSIGN_OR_RETURN(parquet::FileMetadataRef metadata, shared ? parquet::read_metadata_shared(source, size)
                                                                : parquet::read_metadata(source, size));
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
    if (options.cancelled()) return Err(std::string(execute::kCancelledText));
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
    if (options.cancelled()) return Err(std::string(execute::kCancelledText));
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

namespace {

// Verdicts of one prefilter over the entries of one dictionary: every entry
// is tested at once, the first time a batch of the dictionary arrives (a
// column chunk's dictionary holds the values its rows use, so that costs at
// most one test per row, and the row loop is then one lookup per row).
struct EntryVerdicts {
  enum class State { Untested, Tested, Failed };
  std::weak_ptr<const arrow::ArrayData> entries;
  State state = State::Untested;
  std::vector<uint8_t> kept;  // per entry: 1 kept, 0 dropped (false or NULL)
  uint64_t kept_count = 0;    // entries kept
};

// What one lane (thread) of a prefilter keeps between its batches: the
// verdicts of the dictionaries it read last, and a block to list a batch's
// kept rows in. A lane reads one row group (one dictionary per column) at a
// time, so a few verdict slots suffice; the oldest goes first. Both belong to
// the prefilter, not to the thread, and are charged to the statement's
// budget before they grow (`charge` holds the verdict lists' room and the
// block's bytes); everything goes with the prefilter when its scan ends.
constexpr size_t kVerdictSlots = 8;

struct Lane {
  std::thread::id thread;
  std::vector<EntryVerdicts> verdicts;
  std::unique_ptr<uint32_t[]> rows;
  size_t row_room = 0;
  memory::Reservation charge;

  // Charges `bytes` more; false (nothing charged) when the budget refuses.
  bool afford(uint64_t bytes, const memory::Budget& budget) {
    auto r = budget.reserve(bytes);
    if (!r) return false;
    charge.absorb(std::move(*r));
    return true;
  }
  void forget(const EntryVerdicts& v) { charge.release_excess(charge.bytes() - v.kept.capacity()); }

  EntryVerdicts& verdicts_for(const arrow::ArrayRef& entries) {
    for (auto& v : verdicts) {
      if (!v.entries.expired() && v.entries.lock() == entries) return v;
    }
    std::erase_if(verdicts, [&](const EntryVerdicts& v) {
      if (!v.entries.expired()) return false;
      forget(v);
      return true;
    });
    if (verdicts.size() >= kVerdictSlots) {
      forget(verdicts.front());
      verdicts.erase(verdicts.begin());
    }
    verdicts.push_back({entries, EntryVerdicts::State::Untested, {}});
    return verdicts.back();
  }
};

// The lanes of one prefilter; a lane is found once per batch.
class Lanes {
 public:
  Lane& mine() {
    const std::thread::id id = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (Lane& lane : lanes_) {
      if (lane.thread == id) return lane;
    }
    Lane& lane = lanes_.emplace_back();
    lane.thread = id;
    return lane;
  }

 private:
  std::mutex mutex_;
  std::deque<Lane> lanes_;  // stable addresses
};

// The Utf8 array of rows `rows` (all rows when null) of a deferred column:
// each valid row's entry bytes, exactly as the reader writes them. With
// `with_codes` the array also carries its rows' entry numbers
// (arrow::DictionaryCodes), for consumers that group or sort by entry.
Result<arrow::ArrayRef> text_of(const arrow::ArrayData& deferred, const std::vector<uint32_t>* rows,
                                bool with_codes) {
  const arrow::ArrayData& e = *deferred.dictionary;
  const int32_t* eo = e.offsets32();
  const uint8_t* ed = e.value_data();
  const uint16_t* codes = deferred.values<uint16_t>();
  const int64_t n = rows ? int64_t(rows->size()) : deferred.length;
  const uint32_t* picked_rows = rows ? rows->data() : nullptr;
  auto row = [picked_rows](int64_t i) { return picked_rows ? int64_t(picked_rows[i]) : i; };
  // Read once here: the byte writes below could otherwise be taken to
  // change the array's fields, which every row would then read again.
  const uint8_t* valid = deferred.null_count != 0 ? deferred.validity() : nullptr;
  const int64_t valid_offset = deferred.offset;
  auto is_valid = [valid, valid_offset](int64_t r) {
    return valid == nullptr || arrow::get_bit(valid, valid_offset + r);
  };
  uint64_t bytes = 0;
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = row(i);
    if (is_valid(r)) bytes += uint64_t(eo[codes[r] + 1] - eo[codes[r]]);
    else ++nulls;
  }
  if (bytes > uint64_t(INT32_MAX)) return Err("string data of one batch exceeds 2 GiB");
  auto offsets = arrow::Buffer::allocate_for_overwrite(size_t(n + 1) * 4);
  auto data = arrow::Buffer::allocate_for_overwrite(std::max<size_t>(size_t(bytes), 1));
  arrow::BufferRef validity;
  uint8_t* vbits = nullptr;
  if (nulls > 0) {
    auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
    vbits = bits->mutable_data();
    validity = std::move(bits);
  }
  int32_t* o = reinterpret_cast<int32_t*>(offsets->mutable_data());
  uint8_t* d = data->mutable_data();
  int32_t end = 0;
  o[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = row(i);
    if (is_valid(r)) {
      const int32_t len = eo[codes[r] + 1] - eo[codes[r]];
      // Entries are mostly short: overlapping words, not a library call.
      arrow::compute::detail::copy_value(d + end, ed + eo[codes[r]], size_t(len));
      end += len;
      if (vbits) arrow::set_bit(vbits, i);
    }
    o[i + 1] = end;
  }
  auto out = arrow::make_record<arrow::ArrayData>();
  out->type = arrow::utf8();
  out->length = n;
  out->null_count = nulls;
  out->buffers = {validity, offsets, data};
  if (with_codes) {
    auto c = std::make_shared<arrow::DictionaryCodes>();
    c->entries = deferred.dictionary;
    if (!rows && deferred.offset == 0) {
      c->codes = deferred.buffers[1];
    } else {
      auto picked = arrow::Buffer::allocate_for_overwrite(size_t(n) * 2);
      uint16_t* p = reinterpret_cast<uint16_t*>(picked->mutable_data());
      // A NULL row's code means nothing; 0 like the reader's.
      for (int64_t i = 0; i < n; ++i) {
        const int64_t r = row(i);
        p[i] = is_valid(r) ? codes[r] : 0;
      }
      c->codes = std::move(picked);
    }
    out->codes = std::move(c);
  }
  return arrow::ArrayRef(std::move(out));
}

// One term of a Scan's exact filter that reads one text column only: where
// that column comes as entry numbers its verdicts are tested once per entry
// (its own lanes: the term differs from the prefilter's), not per row.
struct EntryTerm {
  expr::Expr predicate;
  size_t column = 0;
  std::shared_ptr<Lanes> lanes;
};

// `predicate`, reading column `column` of a batch `width` columns wide,
// evaluated over `values` standing for that column.
Result<arrow::ArrayRef> evaluate_over(const expr::Expr& predicate, size_t column, size_t width,
                                      arrow::ArrayRef values, const memory::Budget& budget) {
  expr::Input input;
  input.columns.resize(width);
  input.rows = uint64_t(values->length);
  QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(std::move(values), types::Type::text(), budget));
  input.columns[column] = std::move(v);
  QX_ASSIGN_OR_RETURN(expr::Value out, predicate.eval(input, budget));
  return out.array;
}

// The lane's verdicts of `predicate` over the entries of `dictionary`,
// tested the first time the lane meets the dictionary; nothing when the
// evaluation over the entries fails or the budget refuses their room.
const EntryVerdicts* entry_verdicts(Lane& lane, const expr::Expr& predicate, size_t column, size_t width,
                                    const arrow::ArrayRef& dictionary, const memory::Budget& budget) {
  EntryVerdicts& verdicts = lane.verdicts_for(dictionary);
  if (verdicts.state == EntryVerdicts::State::Untested) {
    auto mask = evaluate_over(predicate, column, width, dictionary, budget);
    if (!mask || (*mask)->type->id != arrow::TypeId::Boolean || (*mask)->length != dictionary->length) {
      // The rows' own evaluation meets the error where it always did.
      verdicts.state = EntryVerdicts::State::Failed;
    } else {
      // Without room for the verdicts the batch goes on whole, as text
      // (the next batch of the dictionary tries again).
      if (!lane.afford(uint64_t(dictionary->length), budget)) return nullptr;
      verdicts.kept.resize(size_t(dictionary->length));
      verdicts.kept_count = 0;
      for (int64_t e = 0; e < dictionary->length; ++e) {
        verdicts.kept[size_t(e)] = uint8_t((*mask)->is_valid(e) && (*mask)->bool_value(e));
        verdicts.kept_count += verdicts.kept[size_t(e)];
      }
      verdicts.state = EntryVerdicts::State::Tested;
    }
  }
  return verdicts.state == EntryVerdicts::State::Failed ? nullptr : &verdicts;
}

// Whether `predicate` keeps a row whose text is NULL; nothing when its
// evaluation fails.
std::optional<bool> null_verdict(const expr::Expr& predicate, size_t column, size_t width,
                                 const memory::Budget& budget) {
  arrow::BinaryBuilder one(arrow::utf8());
  one.append_null();
  auto null_text = one.finish();
  if (!null_text) return std::nullopt;
  auto mask = evaluate_over(predicate, column, width, *null_text, budget);
  if (!mask || (*mask)->type->id != arrow::TypeId::Boolean || (*mask)->length != 1) return std::nullopt;
  return (*mask)->is_valid(0) && (*mask)->bool_value(0);
}

bool entry_wise(const expr::Expr& e) {
  namespace k = expr::kind;
  if (e.is<k::Column>() || e.is<k::Literal>()) return true;
  if (const auto* n = e.as<k::Not>()) return entry_wise(*n->operand);
  if (const auto* n = e.as<k::IsNull>()) return entry_wise(*n->operand);
  if (const auto* b = e.as<k::Binary>()) return entry_wise(*b->left) && entry_wise(*b->right);
  if (const auto* l = e.as<k::Like>()) return entry_wise(*l->value) && entry_wise(*l->pattern);
  return false;
}

}  // namespace

Result<arrow::ArrayRef> deferred_as_text(const arrow::ArrayData& deferred,
                                         const std::vector<uint32_t>* rows, bool with_codes) {
  if (deferred.id() != arrow::TypeId::Dictionary || !deferred.dictionary ||
      deferred.dictionary->id() != arrow::TypeId::Utf8 || deferred.buffers.size() < 2 ||
      !deferred.buffers[1]) {
    return Err("internal: expected deferred text");
  }
  return text_of(deferred, rows, with_codes);
}

std::optional<uint64_t> entry_wise_column(const expr::Expr& predicate) {
  if (!entry_wise(predicate)) return std::nullopt;
  std::set<uint64_t> columns;
  predicate.columns(columns);
  if (columns.size() != 1) return std::nullopt;
  return *columns.begin();
}

Result<Transform> text_prefilter(expr::Expr predicate, size_t column, const memory::Budget& budget,
                                 const execute::Options& options, std::optional<Transform> inner,
                                 std::optional<KeptRows> kept) {
  auto shared_predicate = std::make_shared<const expr::Expr>(std::move(predicate));
  auto lanes = std::make_shared<Lanes>();
  auto columns_of = [](const expr::Expr& e) {
    std::set<uint64_t> read;
    e.columns(read);
    return std::vector<uint64_t>(read.begin(), read.end());
  };
  std::vector<uint64_t> rest_columns;
  // The terms of `rest` over one text column each, and the conjunction of
  // the others (none: TRUE) with the columns it reads.
  auto entry_terms = std::make_shared<std::vector<EntryTerm>>();
  std::optional<expr::Expr> row_rest;
  std::vector<uint64_t> row_rest_columns;
  if (kept && kept->rest) {
    rest_columns = columns_of(*kept->rest);
    std::vector<expr::Expr> terms, row_terms;
    expr::simplify_boolean::terms(*kept->rest, expr::Op::And, terms);
    for (expr::Expr& term : terms) {
      if (auto c = entry_wise_column(term)) {
        entry_terms->push_back({std::move(term), size_t(*c), std::make_shared<Lanes>()});
      } else {
        row_terms.push_back(std::move(term));
      }
    }
    if (!row_terms.empty()) {
      row_rest = expr::simplify_boolean::join(std::move(row_terms), expr::Op::And);
      row_rest_columns = columns_of(*row_rest);
    }
  }
  auto shared_kept = kept ? std::make_shared<const KeptRows>(std::move(*kept)) : nullptr;
  auto shared_row_rest = std::make_shared<const std::optional<expr::Expr>>(std::move(row_rest));
  return Transform([shared_predicate, column, budget, options, inner = std::move(inner), shared_kept,
                    rest_columns, lanes, entry_terms, shared_row_rest,
                    row_rest_columns](arrow::BatchRef batch) -> Result<TransformedBatch> {
    if (options.cancelled()) return Err(std::string(execute::kCancelledText));
    auto pass_on = [&](arrow::BatchRef b) -> Result<TransformedBatch> {
      // Whatever is still deferred goes on as text, every row of it.
      std::vector<arrow::ArrayRef> columns;
      bool any = false;
      for (size_t c = 0; c < b->num_columns(); ++c) {
        const arrow::ArrayRef& a = b->column(c);
        if (a->type->id == arrow::TypeId::Dictionary) {
          QX_ASSIGN_OR_RETURN(arrow::ArrayRef text, text_of(*a, nullptr, true));
          columns.push_back(std::move(text));
          any = true;
        } else {
          columns.push_back(a);
        }
      }
      if (any) b = arrow::RecordBatch::make_unchecked(b->schema, std::move(columns), b->num_rows);
      if (inner) return (*inner)(std::move(b));
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::memory_size(*b)));
      return TransformedBatch{std::move(b), std::move(r), false};
    };
    if (column >= batch->num_columns() || batch->column(column)->type->id != arrow::TypeId::Dictionary) {
      return pass_on(std::move(batch));
    }
    const arrow::ArrayData& deferred = *batch->column(column);
    const int64_t n = deferred.length;
    const size_t width = batch->num_columns();
    // The rows the predicate keeps, from its verdicts over the dictionary's
    // entries and, when a row is NULL, over NULL; nothing when it fails.
    auto keep = [&]() -> Result<std::optional<std::vector<uint32_t>>> {
      Lane& lane = lanes->mine();
      const EntryVerdicts* found =
          entry_verdicts(lane, *shared_predicate, column, width, deferred.dictionary, budget);
      if (found == nullptr) return std::optional<std::vector<uint32_t>>();
      const EntryVerdicts& verdicts = *found;
      const uint8_t* const known = verdicts.kept.data();
      const uint16_t* const codes = deferred.values<uint16_t>();
      const uint8_t* const valid = deferred.null_count > 0 ? deferred.validity() : nullptr;
      // No row of a batch without NULLs is kept when no entry is (a
      // selective LIKE over the dictionary of a whole row group).
      if (valid == nullptr && verdicts.kept_count == 0) {
        return std::optional<std::vector<uint32_t>>(std::vector<uint32_t>());
      }
      // The kept rows are listed in the lane's block, not in a vector of n
      // zeroed entries: a selective filter keeps a few rows of a batch, and
      // zeroing 4 bytes for each of its rows cost more than the listing.
      // Only the kept entries are copied out. Without room for a larger
      // block the batch goes on whole.
      if (lane.row_room < size_t(n)) {
        if (!lane.afford(4 * (uint64_t(n) - lane.row_room), budget)) {
          return std::optional<std::vector<uint32_t>>();
        }
        lane.rows.reset(new uint32_t[size_t(n)]);
        lane.row_room = size_t(n);
      }
      uint32_t* const listed = lane.rows.get();
      size_t count = 0;
      if (valid == nullptr) {
        // 64 verdicts at a time into one word, then its kept rows: the
        // verdict loads do not wait on each other, and dropped rows cost
        // no store. A whole word packs eight verdicts (0 or 1) into the
        // bytes of a word and gathers their low bits into one byte with a
        // multiply (the products land on distinct bits, so nothing
        // carries): no shift by a variable count, which costs three
        // operations a row.
        uint32_t* const out = listed;
        int64_t base = 0;
        for (; base + 64 <= n; base += 64) {
          uint64_t bits = 0;
          for (int j = 0; j < 8; ++j) {
            const uint16_t* c = codes + base + 8 * j;
            const uint64_t packed =
                uint64_t(known[c[0]]) | uint64_t(known[c[1]]) << 8 | uint64_t(known[c[2]]) << 16 |
                uint64_t(known[c[3]]) << 24 | uint64_t(known[c[4]]) << 32 |
                uint64_t(known[c[5]]) << 40 | uint64_t(known[c[6]]) << 48 |
                uint64_t(known[c[7]]) << 56;
            bits |= ((packed * 0x0102040810204080ULL) >> 56) << (8 * j);
          }
          for (; bits != 0; bits &= bits - 1) out[count++] = uint32_t(base + __builtin_ctzll(bits));
        }
        if (base < n) {
          uint64_t bits = 0;
          for (int64_t k = 0; k < n - base; ++k) bits |= uint64_t(known[codes[base + k]]) << k;
          for (; bits != 0; bits &= bits - 1) out[count++] = uint32_t(base + __builtin_ctzll(bits));
        }
      } else {
        const std::optional<bool> null_kept_or = null_verdict(*shared_predicate, column, width, budget);
        if (!null_kept_or) return std::optional<std::vector<uint32_t>>();
        const bool null_kept = *null_kept_or;
        const int64_t offset = deferred.offset;
        for (int64_t r = 0; r < n; ++r) {
          if (arrow::get_bit(valid, offset + r) ? known[codes[r]] != 0 : null_kept) listed[count++] = uint32_t(r);
        }
      }
      return std::optional<std::vector<uint32_t>>(std::in_place, listed, listed + count);
    };
    QX_ASSIGN_OR_RETURN(std::optional<std::vector<uint32_t>> rows, keep());
    if (!rows) return pass_on(std::move(batch));
    // The exact filter's work on the rows the verdicts kept: the other
    // terms are evaluated over the columns they read, gathered at those
    // rows, and only the rows they keep are built.
    const auto started = std::chrono::steady_clock::now();
    const uint64_t verdict_rows = uint64_t(rows->size());
    uint64_t read_bytes = 0;
    const expr::Expr* rest = shared_kept && shared_kept->rest ? &*shared_kept->rest : nullptr;
    const std::vector<uint64_t>* rest_reads = &rest_columns;
    if (rest != nullptr && !entry_terms->empty()) {
      // Each term over one column that came as entry numbers drops rows by
      // its entries' verdicts, a lookup per row; the others are evaluated
      // over the remaining rows below. Where one cannot (a column decoded
      // as text, a failed or unpaid test), the whole conjunction is, as
      // before: no term can fail, so the rows already dropped change nothing.
      bool all = true;
      for (const EntryTerm& term : *entry_terms) {
        const arrow::ArrayData* a = term.column < width ? batch->column(term.column).get() : nullptr;
        if (a == nullptr || a->type->id != arrow::TypeId::Dictionary || !a->dictionary) {
          all = false;
          continue;
        }
        const EntryVerdicts* verdicts =
            entry_verdicts(term.lanes->mine(), term.predicate, term.column, width, a->dictionary, budget);
        std::optional<bool> null_kept = false;
        if (a->null_count > 0) null_kept = null_verdict(term.predicate, term.column, width, budget);
        if (verdicts == nullptr || !null_kept) {
          all = false;
          continue;
        }
        const uint8_t* const known = verdicts->kept.data();
        const uint16_t* const codes = a->values<uint16_t>();
        const uint8_t* const valid = a->null_count > 0 ? a->validity() : nullptr;
        size_t out = 0;
        for (const uint32_t r : *rows) {
          const bool kept_row =
              (valid == nullptr || arrow::get_bit(valid, a->offset + r)) ? known[codes[r]] != 0 : *null_kept;
          (*rows)[out] = r;
          out += kept_row;
        }
        rows->resize(out);
      }
      if (all) {
        rest = *shared_row_rest ? &**shared_row_rest : nullptr;
        rest_reads = &row_rest_columns;
      }
    }
    if (rest != nullptr) {
      expr::Input input;
      input.columns.resize(batch->num_columns());
      input.rows = uint64_t(rows->size());
      for (uint64_t c : *rest_reads) {
        if (c >= batch->num_columns()) return Err("planner removed a required column");
        const arrow::ArrayData& a = *batch->column(size_t(c));
        arrow::ArrayRef values;
        if (a.type->id == arrow::TypeId::Dictionary) {
          QX_ASSIGN_OR_RETURN(values, text_of(a, &*rows, false));
        } else {
          QX_ASSIGN_OR_RETURN(values, arrow::compute::take_u32(a, rows->data(), int64_t(rows->size())));
        }
        read_bytes += arrow::memory_size(*values);
        QX_ASSIGN_OR_RETURN(types::Type type, types::Type::from_field(*batch->schema->field(size_t(c))));
        QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(std::move(values), type, budget));
        input.columns[size_t(c)] = std::move(v);
      }
      QX_ASSIGN_OR_RETURN(expr::Value verdict, rest->eval(input, budget));
      const arrow::ArrayData& mask = expr::boolean(verdict);
      if (uint64_t(mask.length) != rows->size()) return Err("internal: filter mask length");
      size_t out = 0;
      arrow::compute::for_each_set_bit(arrow::compute::true_bits(mask),
                                       [&](int64_t i) { (*rows)[out++] = (*rows)[size_t(i)]; });
      rows->resize(out);
    }
    std::vector<arrow::ArrayRef> columns;
    for (size_t c = 0; c < batch->num_columns(); ++c) {
      const arrow::ArrayData& a = *batch->column(c);
      if (a.type->id == arrow::TypeId::Dictionary) {
        // The filter's own column rarely goes further than the filter
        // above; the others keep their entry numbers for grouping.
        QX_ASSIGN_OR_RETURN(arrow::ArrayRef text, text_of(a, &*rows, c != column));
        columns.push_back(std::move(text));
      } else {
        QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken,
                            arrow::compute::take_u32(a, rows->data(), int64_t(rows->size())));
        columns.push_back(std::move(taken));
      }
    }
    arrow::BatchRef kept_batch =
        arrow::RecordBatch::make_unchecked(batch->schema, std::move(columns), int64_t(rows->size()));
    if (!shared_kept) return pass_on(std::move(kept_batch));
    const uint64_t bytes = arrow::memory_size(*kept_batch);
    QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(bytes));
    {
      const auto& counters = shared_kept->counters;
      std::lock_guard lock(counters->mutex);
      counters->rows_in += verdict_rows;
      counters->bytes_in += read_bytes + bytes;
      counters->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      counters->batches += 1;
      counters->rows_out += uint64_t(kept_batch->num_rows);
    }
    return TransformedBatch{std::move(kept_batch), std::move(held), false};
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
                                             GroupSkip skip, DeferredText deferred,
                                             std::vector<size_t> widened) {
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
  ro.deferred_text = std::move(deferred);
  ro.widened_integers = std::move(widened);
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
  if (!cached) source = std::make_shared<ChargedFile>(fd, budget);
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
    const memory::Budget& budget, GroupSkip skip, DeferredText deferred) {
  std::vector<size_t> widened = widened_roots(transform, projection, *metadata);
  if (options.workers >= 2 && metadata->num_row_groups() >= 2) {
    memory::Workers grant = budget.workers(uint64_t(metadata->num_row_groups()), options.workers - 1);
    if (grant.count() >= 1) {
      // Every lane opens the path itself.
      ::close(fd);
      QX_ASSIGN_OR_RETURN(auto parallel, parallel_scan::ParallelReader::make(
                                             path, std::move(metadata), std::move(projection),
                                             factory, std::move(transform), options, budget,
                                             std::move(grant), std::move(skip),
                                             std::move(deferred), std::move(widened)));
      std::unique_ptr<Reader> reader(new Reader());
      reader->parallel_ = std::move(parallel);
      return reader;
    }
  }
  return open(fd, std::move(metadata), std::move(projection), factory, std::move(transform),
              options, budget, std::nullopt, std::move(skip), std::move(deferred), std::move(widened));
}

void Reader::transfer_batch_ownership() {
  if (parallel_) parallel_->transfer_batch_ownership();
  current_.reset();
}

Result<std::unique_ptr<Reader>> Reader::filtered_group(
    int fd, parquet::FileMetadataRef metadata, parquet::ProjectionMask projection,
    const RowFilterFactory& factory, std::optional<Transform> transform,
    const execute::Options& options, const memory::Budget& budget, int row_group, GroupSkip skip,
    DeferredText deferred, std::vector<size_t> widened) {
  return open(fd, std::move(metadata), std::move(projection), factory, std::move(transform),
              options, budget, std::vector<int>{row_group}, std::move(skip), std::move(deferred),
              std::move(widened));
}

std::vector<size_t> widened_roots(const std::optional<Transform>& transform,
                                  const parquet::ProjectionMask& projection,
                                  const parquet::FileMetadata& metadata) {
  if (!transform) return {};
  const auto* widening = transform->target<WideningTransform>();
  if (widening == nullptr) return {};
  const std::vector<size_t> roots = projection.selected(metadata.descriptor->roots.size());
  std::vector<size_t> widened;
  for (size_t at : widening->columns) {
    if (at < roots.size()) widened.push_back(roots[at]);
  }
  return widened;
}

std::string Reader::failure(std::string own) {
  if (auto recorded = slot_->get()) return *recorded;
  if (inner_->stats) {
    std::lock_guard lock(inner_->stats->mutex);
    if (inner_->stats->last_error) return *inner_->stats->last_error;
  }
  return own;
}

// One decoded batch through the transform; nothing at the end. Batches the
// transform leaves empty are skipped unless it keeps them.
Result<std::optional<TransformedBatch>> Reader::read_transformed() {
  while (true) {
    auto item = inner_->reader->next();
    if (!item) return Err(failure(std::move(item).error()));
    if (!*item) return std::nullopt;
    fed_ = true;
    if (!transform_) return TransformedBatch{std::move(**item), memory::Reservation(), false, nullptr};
    QX_ASSIGN_OR_RETURN(TransformedBatch transformed, (*transform_)(std::move(**item)));
    if (transformed.batch->num_rows > 0 || transformed.keep_empty) return transformed;
  }
}

namespace {

// `t` made ready to go on unjoined by `joiner` (Joiner::alone).
Result<TransformedBatch> alone_from(const Joiner& joiner, TransformedBatch t) {
  if (!joiner.alone) return t;
  return joiner.alone(std::move(t));
}

}  // namespace

Result<TransformedBatch> unjoined(TransformedBatch t) {
  if (!t.joiner) return t;
  const std::shared_ptr<const Joiner> joiner = std::move(t.joiner);
  return alone_from(*joiner, std::move(t));
}

namespace {

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_copied_joins{0};
std::atomic<uint64_t> g_copied_joins_given_back{0};
void count_copied_join() { g_copied_joins.fetch_add(1, std::memory_order_relaxed); }
void count_copied_join_given_back() { g_copied_joins_given_back.fetch_add(1, std::memory_order_relaxed); }
#else
void count_copied_join() {}
void count_copied_join_given_back() {}
#endif

// The rows of held batches copied into one batch as they are read (see
// Joiner::copy_budget).
class CopiedRows {
 public:
  // The rooms the free budget must hold for a lane to copy (see start()).
  static constexpr uint64_t kFreeRooms = 16;

  // Room for `rows` rows and the larger of `a` and `b` more, then a's and
  // b's rows; nothing when a column is not of fixed width or the budget
  // refuses the room.
  static std::optional<CopiedRows> start(const TransformedBatch& a, const TransformedBatch& b, uint64_t rows,
                                         const memory::Budget& budget) {
    const arrow::SchemaRef& schema = a.batch->schema;
    const uint64_t room =
        rows + uint64_t(std::max(a.batch->num_rows, b.batch->num_rows));
    if (room > uint64_t(INT32_MAX)) return std::nullopt;
    CopiedRows copied;
    copied.schema_ = schema;
    copied.room_ = room;
    uint64_t bytes = 0;
    for (size_t c = 0; c < size_t(schema->num_fields()); ++c) {
      auto layout = arrow::compute::layout_of(*schema->field(c)->type);
      if (!layout || (layout->kind != arrow::compute::Layout::Fixed && layout->kind != arrow::compute::Layout::Bit)) {
        return std::nullopt;
      }
      auto appender = arrow::compute::ArrayAppender::make(schema->field(c)->type, int64_t(room));
      if (!appender) return std::nullopt;
      bytes += appender->capacity_bytes() + arrow::kArrayOverheadBytes;
      copied.columns_.push_back(std::move(*appender));
    }
    // Only while the budget has room for many lanes' rows at once: every
    // lane takes its room up front, where held batches grow a batch at a
    // time, so near its limit a statement would pass or be refused by which
    // lane asked first. There the batches are held as they came.
    if (budget.free_bytes() / kFreeRooms < bytes) return std::nullopt;
    auto reservation = budget.reserve(bytes);
    if (!reservation) return std::nullopt;
    copied.reservation_ = std::move(*reservation);
    copied.add(a);
    copied.add(b);
    return copied;
  }

  // Whether `t`'s rows fit the room left.
  bool fits(const TransformedBatch& t) const { return rows_ + uint64_t(t.batch->num_rows) <= room_; }

  // Copies t's rows (of the schema it started with) after the rows so far.
  void add(const TransformedBatch& t) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      columns_[c].append_range(*t.batch->column(c), 0, t.batch->num_rows);
    }
    rows_ += uint64_t(t.batch->num_rows);
    sizes_.push_back(t.batch->num_rows);
    batches_ += t.batches;
  }

  // The rows of each batch copied, in order.
  const std::vector<int64_t>& sizes() const { return sizes_; }

  Result<TransformedBatch> finish() {
    std::vector<arrow::ArrayRef> columns;
    for (auto& c : columns_) {
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef array, c.finish());
      columns.push_back(std::move(array));
    }
    QX_ASSIGN_OR_RETURN(arrow::BatchRef batch, arrow::RecordBatch::make(schema_, std::move(columns), int64_t(rows_)));
    TransformedBatch out{std::move(batch), std::move(reservation_), false, nullptr};
    out.batches = batches_;
    return out;
  }

 private:
  CopiedRows() = default;
  arrow::SchemaRef schema_;
  std::vector<arrow::compute::ArrayAppender> columns_;
  memory::Reservation reservation_;
  uint64_t room_ = 0;
  uint64_t rows_ = 0;
  uint64_t batches_ = 0;
  std::vector<int64_t> sizes_;
};

}  // namespace

Result<TransformedBatch> Reader::next_given_back() {
  GivenBack& g = *given_back_;
  const int64_t n = g.sizes[g.next];
  // Each a copy charged at its memory size, made as it goes on, so that at
  // most one is held beside the copied rows (which go with the last); the
  // rest as one batch, under the copied rows' charge, where the budget
  // refuses a copy.
  const arrow::BatchRef part = g.all.batch->slice(g.at, n);
  std::vector<arrow::ArrayRef> columns;
  for (const auto& c : part->columns) {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef copy, arrow::compute::concat({c}));
    columns.push_back(std::move(copy));
  }
  QX_ASSIGN_OR_RETURN(arrow::BatchRef batch, arrow::RecordBatch::make(part->schema, std::move(columns), n));
  auto reservation = g.joiner->copy_budget->reserve(arrow::memory_size(*batch));
  const std::shared_ptr<const Joiner> joiner = g.joiner;
  if (!reservation) {
    TransformedBatch rest = std::move(g.all);
    rest.batch = rest.batch->slice(g.at, rest.batch->num_rows - g.at);
    given_back_.reset();
    return alone_from(*joiner, std::move(rest));
  }
  TransformedBatch piece{std::move(batch), std::move(*reservation), false, nullptr};
  g.at += n;
  if (++g.next == g.sizes.size()) given_back_.reset();
  return alone_from(*joiner, std::move(piece));
}

Result<std::optional<TransformedBatch>> Reader::next_transformed() {
  if (given_back_) return next_given_back();
  if (!waiting_.empty()) {
    TransformedBatch t = std::move(waiting_.front());
    waiting_.pop_front();
    // A batch left waiting because it could not join the ones held before
    // it (another schema, a text key kept as entry numbers in one and not
    // the other, no room left) goes on as a batch its joiner did not join:
    // in the form the consumer reads, never in the held form.
    if (t.joiner) {
      const std::shared_ptr<const Joiner> joiner = t.joiner;
      return alone_from(*joiner, std::move(t));
    }
    return t;
  }
  if (waiting_failure_) return Err(*waiting_failure_);
  QX_ASSIGN_OR_RETURN(std::optional<TransformedBatch> first, read_transformed());
  if (!first || !first->joiner) return first;
  const std::shared_ptr<const Joiner> joiner = first->joiner;
  const uint64_t join_rows = joiner->rows.load(std::memory_order_relaxed);
  if (uint64_t(first->batch->num_rows) >= join_rows) return alone_from(*joiner, std::move(*first));
  std::vector<TransformedBatch> held;
  const arrow::SchemaRef schema = first->batch->schema;
  uint64_t rows = uint64_t(first->batch->num_rows);
  held.push_back(std::move(*first));
  std::optional<CopiedRows> copied;
  while (rows < join_rows) {
    auto more = read_transformed();
    if (!more) {
      waiting_failure_ = std::move(more).error();
      break;
    }
    if (!*more) break;
    if ((*more)->joiner != joiner || (*more)->batch->schema != schema || (*more)->batch->num_rows == 0 ||
        (copied && !copied->fits(**more))) {
      waiting_.push_back(std::move(**more));
      break;
    }
    rows += uint64_t((*more)->batch->num_rows);
    if (copied) {
      copied->add(**more);
      continue;
    }
    if (joiner->copy_budget && held.size() == 1) {
      copied = CopiedRows::start(held[0], **more, join_rows, *joiner->copy_budget);
      if (copied) {
        held.clear();
        continue;
      }
    }
    held.push_back(std::move(**more));
  }
  if (copied) {
    QX_ASSIGN_OR_RETURN(TransformedBatch all, copied->finish());
    held.push_back(std::move(all));
    count_copied_join();
    if (auto joined = joiner->join(held)) return std::move(*joined);
    count_copied_join_given_back();
    // Not joined after all: the copied rows go on in the batches they came
    // in (given_back_), before what waits.
    given_back_.emplace(GivenBack{std::move(held[0]), copied->sizes(), 0, 0, joiner});
    return next_given_back();
  }
  if (held.size() > 1) {
    if (auto joined = joiner->join(held)) {
      held.clear();
      return std::move(*joined);
    }
  }
  // One batch, or a join the budget refused: each goes on as it came.
  return go_alone(std::move(held), *joiner);
}

Result<TransformedBatch> Reader::go_alone(std::vector<TransformedBatch> batches, const Joiner& joiner) {
  // Each made ready in turn. A failure ends the scan where its batch
  // stands: the batches before it go on, then the failure; nothing read
  // after it does.
  std::vector<TransformedBatch> ready;
  for (size_t i = 0; i < batches.size(); ++i) {
    auto made = alone_from(joiner, std::move(batches[i]));
    if (!made) {
      waiting_.clear();
      waiting_failure_ = std::move(made).error();
      if (ready.empty()) return Err(*waiting_failure_);
      break;
    }
    ready.push_back(std::move(*made));
  }
  for (size_t i = ready.size(); i-- > 1;) waiting_.push_front(std::move(ready[i]));
  return std::move(ready[0]);
}

Result<std::optional<arrow::BatchRef>> Reader::next() {
  if (parallel_) return parallel_->next();
  current_.reset();
  if (done_) return std::nullopt;
  auto next = next_transformed();
  if (!next) {
    done_ = true;
    return Err(std::move(next).error());
  }
  if (!*next) {
    done_ = true;
    return std::nullopt;
  }
  if (transform_) current_.emplace(std::move((*next)->reservation));
  return std::move((*next)->batch);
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

#ifdef QX_TEST_HOOKS
namespace testing {
uint64_t copied_joins() { return g_copied_joins.load(std::memory_order_relaxed); }
uint64_t copied_joins_given_back() { return g_copied_joins_given_back.load(std::memory_order_relaxed); }
}  // namespace testing
#endif

}  // namespace quorlix::parquet_scan
