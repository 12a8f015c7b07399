/*
 * Writes Arrow record batches as an uncompressed Parquet file to a sink. Opening maps the schema
 * and emits the leading magic; each batch is then split at row group limits and encoded into pages
 * held in memory per column. Flushing a group emits those pages column after column and records
 * their offsets and statistics in the footer, which closing writes last. Offsets come from a
 * running byte count, so output must pass through one emit function, which also remembers the
 * first sink failure and returns it from then on.
 */
#include "parquet/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "parquet/error.h"
#include "parquet/metadata.h"
#include "parquet/schema.h"
#include "arrow/ipc/schema.h"

namespace quorlix::parquet {

using arrow::TypeId;

Status FdSink::write(const uint8_t* data, size_t size) {
  // A descriptor may accept only part of the data, so the loop carries on from where the last call
  // stopped. An interrupted call is repeated, while a zero return is an error because retrying it
  // could spin forever.
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return parquet_error(std::string("write failed: ") + std::strerror(errno));
    }
    if (n == 0) return parquet_error("write made no progress");
    data += n;
    size -= size_t(n);
  }
  return Ok();
}

namespace {

// What one column has gathered for the open row group. The buffer, counters and has_stats are
// reset by each flush; min and max mean something only while has_stats is true.
struct ColumnState {
  arrow::FieldRef field;
  PhysicalType physical = PhysicalType::Int64;
  std::string pages;   // encoded pages of the open row group
  int64_t values = 0;  // rows in the open row group
  int64_t nulls = 0;
  bool has_stats = false;
  int64_t min = 0, max = 0;
  int64_t uncompressed = 0;
};

// Maps one Arrow field to a leaf element, or fails for a type that encode_page could not write.
// Both the older converted type and the newer logical type are filled in where an annotation is
// needed, so readers knowing either one recover the meaning.
Result<SchemaElement> schema_element(const arrow::Field& f) {
  SchemaElement e;
  e.name = f.name;
  e.repetition = int32_t(f.nullable ? Repetition::Optional : Repetition::Required);
  const auto& t = *f.type;
  switch (t.id) {
    case TypeId::Int64: e.type = int32_t(PhysicalType::Int64); break;
    case TypeId::Int32: e.type = int32_t(PhysicalType::Int32); break;
    case TypeId::Date32:
      e.type = int32_t(PhysicalType::Int32);
      e.converted_type = int32_t(ConvertedType::Date);
      e.logical.kind = LogicalType::Kind::Date;
      break;
    case TypeId::Float64: e.type = int32_t(PhysicalType::Double); break;
    case TypeId::Boolean: e.type = int32_t(PhysicalType::Boolean); break;
    case TypeId::Utf8:
      e.type = int32_t(PhysicalType::ByteArray);
      e.converted_type = int32_t(ConvertedType::Utf8);
      e.logical.kind = LogicalType::Kind::String;
      break;
    case TypeId::Binary: e.type = int32_t(PhysicalType::ByteArray); break;
    case TypeId::Decimal128:
      if (t.precision < 1 || t.precision > kMaxDecimalPrecision || t.scale < 0 || t.scale > t.precision)
        return parquet_error("cannot write decimal type " + t.to_string());
      e.type = int32_t(PhysicalType::FixedLenByteArray);
      // Must stay equal to the 16 bytes put_be128 appends for each value, because fixed-length
      // values carry no length of their own.
      e.type_length = 16;
      e.converted_type = int32_t(ConvertedType::Decimal);
      e.precision = t.precision;
      e.scale = t.scale;
      e.logical.kind = LogicalType::Kind::Decimal;
      e.logical.precision = t.precision;
      e.logical.scale = t.scale;
      break;
    default:
      return parquet_error("cannot write column " + f.name + " of type " + t.to_string());
  }
  return e;
}

void put_uleb(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// RLE / bit-packed hybrid of 0/1 levels: runs of 8 or more equal values as
// RLE runs, everything else bit-packed in groups of 8.
void encode_levels(const uint8_t* levels, int64_t n, std::string& out) {
  std::string packed;
  int64_t groups = 0;
  auto flush_packed = [&] {
    if (groups == 0) return;
    put_uleb(out, (uint64_t(groups) << 1) | 1);
    out += packed;
    packed.clear();
    groups = 0;
  };
  int64_t i = 0;
  while (i < n) {
    int64_t r = i + 1;
    while (r < n && levels[r] == levels[i]) ++r;
    if (r - i >= 8) {
      // Pending groups precede this run in row order, so they have to go out first.
      flush_packed();
      put_uleb(out, uint64_t(r - i) << 1);
      out.push_back(char(levels[i]));
      i = r;
      continue;
    }
    uint8_t byte = 0;
    // Only the last group can be short; its unused high bits stay zero, and the page's value count
    // tells a reader where to stop.
    for (int b = 0; b < 8 && i + b < n; ++b) byte |= uint8_t(levels[i + b] << b);
    packed.push_back(char(byte));
    ++groups;
    i += 8;
  }
  flush_packed();
}

// Stores the lowest byte last, so 1 becomes fifteen zero bytes and then 0x01, and -1 becomes
// sixteen 0xff bytes.
void put_be128(std::string& out, __int128 v) {
  unsigned __int128 u = (unsigned __int128)v;
  char b[16];
  for (int i = 15; i >= 0; --i) {
    b[i] = char(uint8_t(u));
    u >>= 8;
  }
  out.append(b, 16);
}

}  // namespace

struct FileWriter::State {
  // Borrowed, not owned: the sink has to outlive the writer.
  OutputSink* sink = nullptr;
  arrow::SchemaRef schema;
  WriterOptions options;
  FileMetaData footer;
  std::vector<ColumnState> columns;
  int64_t offset = 0;      // bytes written so far
  int64_t group_rows = 0;  // rows in the open row group
  std::optional<std::string> failed;
  bool closed = false;

  Status emit(const void* data, size_t n) {
    if (failed) return Err(*failed);
    auto s = sink->write(static_cast<const uint8_t*>(data), n);
    if (!s) {
      // After a failed write the sink may hold part of the data, so offset can no longer be
      // trusted; latching the error stops later calls from building on it.
      failed = s.error();
      return Err(*failed);
    }
    offset += int64_t(n);
    return Ok();
  }
  Status encode_page(ColumnState& c, const arrow::ArrayData& a, int64_t begin, int64_t end);
  Status append(const arrow::RecordBatch& batch, int64_t begin, int64_t end);
  Status flush_group();
};

// Encodes rows [begin, end) as one data page: definition levels if the column is nullable, then
// the non-null values back to back. The column's buffer and counters change only at the end, so a
// failure adds no partial page, though min and max may already have widened.
Status FileWriter::State::encode_page(ColumnState& c, const arrow::ArrayData& a, int64_t begin, int64_t end) {
  const int64_t n = end - begin;
  std::string body;
  int64_t nulls = 0;
  if (c.field->nullable) {
    std::vector<uint8_t> levels(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      // A flat optional column has a single definition level: 1 for a value, 0 for NULL.
      levels[size_t(i)] = a.is_valid(begin + i);
      nulls += !levels[size_t(i)];
    }
    std::string rle;
    encode_levels(levels.data(), n, rle);
    const uint32_t len = uint32_t(rle.size());
    // The level block is preceded by its byte length so a reader can find where the values start.
    // Bytes are copied in host order, which gives Parquet's little-endian layout on a
    // little-endian machine.
    body.append(reinterpret_cast<const char*>(&len), 4);
    body += rle;
  } else {
    for (int64_t i = 0; i < n; ++i) {
      // Without levels there is nothing to mark a gap, so a skipped NULL would shift every later
      // value in the page up by a row.
      if (!a.is_valid(begin + i)) return parquet_error("NULL in non-nullable column " + c.field->name);
    }
  }
  auto stat = [&](int64_t v) {
    if (!c.has_stats) {
      c.min = c.max = v;
      c.has_stats = true;
    } else {
      c.min = std::min(c.min, v);
      c.max = std::max(c.max, v);
    }
  };
  switch (a.type->id) {
    case TypeId::Int64: {
      const int64_t* v = a.values<int64_t>();
      for (int64_t i = begin; i < end; ++i)
        if (a.is_valid(i)) {
          body.append(reinterpret_cast<const char*>(v + i), 8);
          stat(v[i]);
        }
      break;
    }
    case TypeId::Int32:
    case TypeId::Date32: {
      const int32_t* v = a.values<int32_t>();
      for (int64_t i = begin; i < end; ++i)
        if (a.is_valid(i)) {
          body.append(reinterpret_cast<const char*>(v + i), 4);
          stat(v[i]);
        }
      break;
    }
    case TypeId::Float64: {
      const double* v = a.values<double>();
      for (int64_t i = begin; i < end; ++i)
        if (a.is_valid(i)) body.append(reinterpret_cast<const char*>(v + i), 8);
      break;
    }
    case TypeId::Boolean: {
      std::string bits;
      int64_t k = 0;
      for (int64_t i = begin; i < end; ++i) {
        if (!a.is_valid(i)) continue;
        // k counts non-null values rather than rows, so bits stay dense: true, NULL, false, true
        // gives bits 1,0,1, the byte 5.
        if (k % 8 == 0) bits.push_back(0);
        if (a.bool_value(i)) bits.back() = char(uint8_t(bits.back()) | uint8_t(1u << (k % 8)));
        ++k;
      }
      body += bits;
      break;
    }
    case TypeId::Utf8:
    case TypeId::Binary:
      for (int64_t i = begin; i < end; ++i)
        if (a.is_valid(i)) {
          auto v = a.binary_value(i);
          const uint32_t len = uint32_t(v.size());
          body.append(reinterpret_cast<const char*>(&len), 4);
          body.append(v.data(), v.size());
        }
      break;
    case TypeId::Decimal128:
      for (int64_t i = begin; i < end; ++i)
        if (a.is_valid(i)) put_be128(body, a.decimal_value(i));
      break;
    default:
      return parquet_error("cannot write column " + c.field->name + " of type " + a.type->to_string());
  }
  // The page header stores sizes as signed 32-bit integers, so a larger body could not be
  // described.
  if (body.size() > size_t(INT32_MAX)) return parquet_error("page of column " + c.field->name + " exceeds 2 GiB");
  PageHeader h;
  h.type = int32_t(PageType::DataPage);
  h.uncompressed_page_size = int32_t(body.size());
  h.compressed_page_size = int32_t(body.size());
  h.data_page.emplace();
  // Counts rows including NULLs, not the values stored; a reader needs it to know how many levels
  // to decode.
  h.data_page->num_values = int32_t(n);
  h.data_page->encoding = int32_t(Encoding::Plain);
  h.data_page->definition_level_encoding = int32_t(Encoding::Rle);
  h.data_page->repetition_level_encoding = int32_t(Encoding::Rle);
  std::string header = encode_page_header(h);
  c.uncompressed += int64_t(header.size() + body.size());
  c.pages += header;
  c.pages += body;
  c.values += n;
  c.nulls += nulls;
  return Ok();
}

// Buffers rows [begin, end) of every column; the caller ensures they fit in the open group.
// Columns cut their pages independently, so page boundaries need not line up between them, but
// each covers the same rows.
Status FileWriter::State::append(const arrow::RecordBatch& batch, int64_t begin, int64_t end) {
  for (size_t ci = 0; ci < columns.size(); ++ci) {
    ColumnState& c = columns[ci];
    const arrow::ArrayData& a = *batch.columns[ci];
    int64_t i = begin;
    while (i < end) {
      // Cut pages by rows and, for strings, by bytes.
      int64_t j = std::min(end, i + kPageRows);
      if (a.type->is_binary_like()) {
        size_t bytes = 0;
        int64_t k = i;
        // The limit is tested before a row is added, so a page may overshoot by one value, and a
        // value larger than the limit still gets a page. With a limit of 100 and rows of 60 bytes
        // including the 4-byte length, the sum goes 60, 120 and the page holds two rows.
        while (k < j && bytes < kPageBytes) {
          bytes += a.binary_value(k).size() + 4;
          ++k;
        }
        j = k;
      }
      QX_RETURN_IF_ERROR(encode_page(c, a, i, j));
      i = j;
    }
  }
  group_rows += end - begin;
  return Ok();
}

// Ends the open group and starts an empty one. With no rows buffered it does nothing, so no
// zero-row group reaches the footer.
Status FileWriter::State::flush_group() {
  if (failed) return Err(*failed);
  if (group_rows == 0) return Ok();
  RowGroup g;
  g.num_rows = group_rows;
  for (auto& c : columns) {
    ColumnChunk chunk;
    chunk.file_offset = offset;
    ColumnMetaData m;
    m.type = int32_t(c.physical);
    m.encodings = {int32_t(Encoding::Plain), int32_t(Encoding::Rle)};
    m.path_in_schema = {c.field->name};
    m.codec = int32_t(Codec::Uncompressed);
    m.num_values = c.values;
    m.total_uncompressed_size = int64_t(c.pages.size());
    m.total_compressed_size = int64_t(c.pages.size());
    // Taken before emit advances offset, so it points at the chunk's first page header.
    m.data_page_offset = offset;
    Statistics st;
    st.null_count = c.nulls;
    // Only integer-backed columns, dates included, get bounds. An all-NULL column never seeds them
    // and reports just its null count.
    if (c.has_stats && (c.physical == PhysicalType::Int32 || c.physical == PhysicalType::Int64)) {
      std::string lo, hi;
      if (c.physical == PhysicalType::Int32) {
        // Narrowing loses nothing, since these bounds came from 32-bit values; the statistic must
        // have the column's own 4-byte width.
        int32_t a = int32_t(c.min), b = int32_t(c.max);
        lo.assign(reinterpret_cast<const char*>(&a), 4);
        hi.assign(reinterpret_cast<const char*>(&b), 4);
      } else {
        lo.assign(reinterpret_cast<const char*>(&c.min), 8);
        hi.assign(reinterpret_cast<const char*>(&c.max), 8);
      }
      st.min_value = lo;
      st.max_value = hi;
    }
    m.statistics = std::move(st);
    chunk.meta_data = std::move(m);
    g.total_byte_size += int64_t(c.pages.size());
    QX_RETURN_IF_ERROR(emit(c.pages.data(), c.pages.size()));
    g.columns.push_back(std::move(chunk));
    c.pages.clear();
    // clear alone would keep the allocation, and buffered_bytes counts capacity, so it would go on
    // reporting the flushed group's memory.
    c.pages.shrink_to_fit();
    c.values = c.nulls = 0;
    c.has_stats = false;
    c.uncompressed = 0;
  }
  // Reached only once all columns are out, so a group that failed halfway is never listed.
  footer.num_rows += group_rows;
  footer.row_groups.push_back(std::move(g));
  group_rows = 0;
  return Ok();
}

FileWriter::FileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Does not close the file: a writer destroyed without close leaves output that has no footer.
FileWriter::~FileWriter() = default;

Result<std::unique_ptr<FileWriter>> FileWriter::open(OutputSink& sink, arrow::SchemaRef schema,
                                                     WriterOptions options) {
  if (options.max_row_group_rows < 1) return parquet_error("row group size must be positive");
  auto st = std::make_unique<State>();
  st->sink = &sink;
  st->options = std::move(options);
  SchemaElement root;
  root.name = "schema";
  // The element list is depth-first, so the root comes first and its child count tells readers how
  // many of the following elements belong to it.
  root.num_children = int32_t(schema->fields.size());
  st->footer.version = 1;
  st->footer.schema.push_back(root);
  for (const auto& f : schema->fields) {
    QX_ASSIGN_OR_RETURN(SchemaElement e, schema_element(*f));
    ColumnState c;
    c.field = f;
    c.physical = PhysicalType(*e.type);
    st->columns.push_back(std::move(c));
    st->footer.schema.push_back(std::move(e));
  }
  // Embedding the Arrow schema lets build_schema reapply its metadata on reading. This has to
  // happen before schema is moved into the state below.
  QX_ASSIGN_OR_RETURN(auto message, arrow::ipc::encode_schema_message(*schema));
  st->footer.key_value_metadata.push_back(
      {std::string(kArrowSchemaKey), arrow::ipc::base64_encode(std::span<const uint8_t>(message))});
  st->footer.created_by = st->options.created_by;
  st->schema = std::move(schema);
  // Emitted only after every field has been accepted, so an unsupported type leaves the sink
  // untouched. It also makes the first column chunk start at offset 4.
  QX_RETURN_IF_ERROR(st->emit("PAR1", 4));
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(st)));
}

Status FileWriter::write(const arrow::RecordBatch& batch) {
  State& s = *state_;
  if (s.failed) return Err(*s.failed);
  if (s.closed) return parquet_error("write after close");
  if (batch.columns.size() != s.columns.size()) return parquet_error("batch column count differs from the schema");
  // All columns are checked before any row is buffered, so a mismatched batch is refused without
  // changing the writer, which can still take other batches.
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (!arrow::type_equals(batch.columns[i]->type, s.columns[i].field->type))
      return parquet_error("batch column " + s.columns[i].field->name + " has type " +
                           batch.columns[i]->type->to_string());
    if (batch.columns[i]->length != batch.num_rows) return parquet_error("batch column lengths differ");
  }
  int64_t at = 0;
  while (at < batch.num_rows) {
    // With a limit of 100, 70 rows buffered and a batch of 250, the slices are 30, 100, 100 and
    // 20; the first three each complete a group. Flushing as soon as a group is full keeps room at
    // one or more.
    const int64_t room = s.options.max_row_group_rows - s.group_rows;
    const int64_t take = std::min(room, batch.num_rows - at);
    auto st = s.append(batch, at, at + take);
    if (!st) {
      // Some columns may already hold this slice while others do not, so the writer must not
      // continue.
      s.failed = st.error();
      return st;
    }
    at += take;
    if (s.group_rows >= s.options.max_row_group_rows) QX_RETURN_IF_ERROR(s.flush_group());
  }
  return Ok();
}

Status FileWriter::close_row_group() {
  if (state_->closed) return parquet_error("writer is closed");
  return state_->flush_group();
}

size_t FileWriter::buffered_bytes() const {
  size_t n = 0;
  for (const auto& c : state_->columns) n += c.pages.capacity();
  // Measures allocated capacity rather than used size, so it reflects the memory held by page
  // buffers.
  return n;
}

int64_t FileWriter::buffered_rows() const { return state_->group_rows; }

// Flushes the last group, then writes the footer, its length and the closing magic in that order,
// so a reader can find the footer from the final 8 bytes. A second call after success does
// nothing; after a failure it returns the stored error.
Status FileWriter::close() {
  State& s = *state_;
  if (s.failed) return Err(*s.failed);
  if (s.closed) return Ok();
  QX_RETURN_IF_ERROR(s.flush_group());
  std::string footer = encode_file_metadata(s.footer);
  QX_RETURN_IF_ERROR(s.emit(footer.data(), footer.size()));
  const uint32_t len = uint32_t(footer.size());
  QX_RETURN_IF_ERROR(s.emit(&len, 4));
  QX_RETURN_IF_ERROR(s.emit("PAR1", 4));
  s.closed = true;
  return Ok();
}

}  // namespace quorlix::parquet
