/*
 * Turns record batches into framed Arrow IPC messages for the stream and file formats. A
 * BodyEncoder walks each column depth-first, recording nodes, buffer positions and the segments
 * that hold the bytes; batch_message then builds the metadata from those lists. emit sends
 * metadata and padded segments to the sink, while StreamLayout keeps the same sequence as pieces
 * and stream_size just adds up the lengths. These three paths must agree on message order and
 * padding. The writers need open, then any number of writes, then one finish, and they refuse
 * further calls after a sink failure.
 */
#include "arrow/ipc/writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "arrow/ipc/format.h"

namespace quorlix::arrow::ipc {

namespace f = format;

namespace {

// Source of the padding in emit, which takes up to 63 bytes at a time, so the array must hold at
// least that many.
constexpr uint8_t kZeros[f::kAlignment] = {};

std::unexpected<std::string> ipc_error(std::string what) { return Err("Ipc error: " + what); }

// One body segment: bytes kept alive by `keep`.
struct Segment {
  // May point into the middle of the buffer that `keep` holds, because slices are sent without
  // copying where possible.
  const uint8_t* data;
  size_t size;
  BufferRef keep;
};

// Handed to the flatbuffer builder as raw 16-byte elements, so field order and size are part of
// the wire format; the same goes for BufferSpec.
struct FieldNode {
  int64_t length;
  int64_t null_count;
};
struct BufferSpec {
  // Counted from the start of the message body, not of the stream.
  int64_t offset;
  // Length without padding; the gap up to the next offset is zero fill.
  int64_t length;
};

// Re-packs `length` bits starting at bit `start` of `bits` so they begin at
// bit 0; whole bytes at a time.
BufferRef repack_bits(const uint8_t* bits, int64_t start, int64_t length) {
  // With start 3 and length 10, n is 2, shift is 3 and src_last is 1. Output byte 0 joins the top
  // five bits of src[0] with the low three of src[1], byte 1 is src[1] shifted down by 3, and the
  // final mask keeps its low two bits.
  const size_t n = size_t(bytes_for_bits(length));
  auto out = Buffer::allocate(n);
  uint8_t* dst = out->mutable_data();
  const uint8_t* src = bits + start / 8;
  const int shift = int(start % 8);
  // The last source byte that holds a wanted bit; reading past it could run
  // off the end of the buffer.
  const size_t src_last = size_t((start % 8 + length - 1) / 8);
  for (size_t j = 0; j < n; ++j) {
    unsigned v = unsigned(src[j]) >> shift;
    if (j + 1 <= src_last) v |= unsigned(src[j + 1]) << (8 - shift);
    dst[j] = uint8_t(v);
  }
  // Clear bits past the end so the padding is deterministic.
  if (length % 8) dst[n - 1] &= uint8_t((1u << (length % 8)) - 1);
  return out;
}

// Collects one message body. Nodes and buffers are matched to the schema by position alone, so
// each type must add the same number of entries whether or not it has data.
struct BodyEncoder {
  // When set, only sizes are computed: nothing is re-packed or rebased, and
  // the segments are not usable (stream_size needs the layout, not the bytes).
  bool measure_only = false;
  std::vector<FieldNode> nodes;
  std::vector<BufferSpec> buffers;
  std::vector<Segment> segments;
  // Offset of the next buffer and, at the end, the length of the whole body; it stays a multiple
  // of 64 because add rounds up each step.
  int64_t body_length = 0;

  // A 10-byte buffer added at offset 0 is recorded as {0, 10} and moves the next offset to 64. An
  // empty buffer still gets its entry, which keeps later buffers in position, but has no segment.
  void add(const uint8_t* data, size_t size, BufferRef keep) {
    buffers.push_back({body_length, int64_t(size)});
    if (size) segments.push_back({data, size, std::move(keep)});
    body_length += int64_t(round_up_64(size));
  }
  void add_bitmap(const BufferRef& bits, int64_t start, int64_t length) {
    if (length == 0) return add(nullptr, 0, nullptr);
    // A start on a byte boundary needs no shifting, so the segment points into the shared buffer:
    // start 16 begins at byte 2.
    if (start % 8 == 0) return add(bits->data() + start / 8, size_t(bytes_for_bits(length)), bits);
    // Records the size that re-packing would give, so the measured layout matches the real one.
    if (measure_only) return add(nullptr, size_t(bytes_for_bits(length)), nullptr);
    auto packed = repack_bits(bits->data(), start, length);
    add(packed->data(), packed->size(), packed);
  }

  // Offsets of [start, start+length] rebased to 0; returns the first and
  // last original offsets.
  template <class O>
  Result<std::pair<int64_t, int64_t>> add_offsets(const ArrayData& a, int64_t start, int64_t length) {
    if (length == 0 || a.buffers.size() < 2 || !a.buffers[1]) {
      // A zero-length array still gets its one offset, which readers expect.
      auto one = Buffer::allocate(sizeof(O));
      add(one->data(), one->size(), one);
      // An empty range makes the caller add an empty data buffer or flatten zero child elements.
      return std::pair<int64_t, int64_t>{0, 0};
    }
    // `start` must already include the array's own offset, as the one flatten passes does.
    const O* o = a.buffers[1]->data_as<O>() + start;
    const O first = o[0], last = o[length];
    const size_t bytes = size_t(length + 1) * sizeof(O);
    // Rebasing changes the values but not the size, so measuring can skip the copy.
    if (first == 0 || measure_only) {
      add(reinterpret_cast<const uint8_t*>(o), bytes, a.buffers[1]);
    } else {
      auto rebased = Buffer::allocate(bytes);
      O* dst = reinterpret_cast<O*>(rebased->mutable_data());
      // Offsets 5, 8, 12 become 0, 3, 7, while the caller still gets {5, 12} to cut the data or
      // child to the same range.
      for (int64_t i = 0; i <= length; ++i) dst[i] = O(o[i] - first);
      add(rebased->data(), bytes, rebased);
    }
    return std::pair<int64_t, int64_t>{first, last};
  }

  // Appends the node and buffers of the logical range [start, start+length)
  // of `a`, children first-to-last (the IPC pre-order).
  Status flatten(const ArrayData& a, int64_t start, int64_t length, int depth) {
    // Bounds the recursion through nested children.
    if (depth > fb::kMaxDepth) return ipc_error("array nesting too deep");
    const DataType& t = *a.type;
    // The array's own offset is added here, once per level; callers pass `start` relative to the
    // array they hand over.
    const int64_t phys = a.offset + start;
    // A Null column has a node counting every row as null, and adds no buffer entries, not even an
    // empty validity one.
    if (t.id == TypeId::Null) {
      nodes.push_back({length, length});
      return Ok();
    }
    switch (t.id) {
      case TypeId::Utf8View:
      case TypeId::BinaryView:
        return ipc_error("cannot write column of type " + t.to_string());
      default: break;
    }
    const BufferRef validity = a.buffers.empty() ? nullptr : a.buffers[0];
    // Counted over the visible rows, since a slice can have fewer nulls than its buffer: 8 rows
    // with 6 bits set give 2.
    const int64_t null_count = validity && length > 0
                                   ? length - count_set_bits(validity->data(), phys, length)
                                   : 0;
    // The node goes in before any child is visited, which gives the pre-order readers expect.
    nodes.push_back({length, null_count});
    // A slice without nulls drops its bitmap even when the array has one, but keeps the empty
    // entry so the following buffers stay in place.
    if (null_count == 0) {
      add(nullptr, 0, nullptr);
    } else {
      add_bitmap(validity, phys, length);
    }
    // Dictionary-encoded: the indices travel here, the values in their own
    // dictionary batch.
    const int bw = t.id == TypeId::Dictionary ? t.index_type->bit_width() : t.bit_width();
    const BufferRef values = a.buffers.size() > 1 ? a.buffers[1] : nullptr;
    // Fixed-width values and dictionary indices end here with exactly two buffer entries, validity
    // and values.
    if (bw > 0) {
      if (length == 0 || !values) {
        add(nullptr, 0, nullptr);
      } else if (bw == 1) {
        add_bitmap(values, phys, length);
      } else {
        // For 4-byte values, phys 3 and length 5 select 20 bytes from byte 12.
        const size_t w = size_t(bw / 8);
        add(values->data() + size_t(phys) * w, size_t(length) * w, values);
      }
      return Ok();
    }
    if (t.is_binary_like() || t.is_large_binary_like()) {
      std::pair<int64_t, int64_t> range;
      if (t.is_large_binary_like()) {
        QX_ASSIGN_OR_RETURN(range, add_offsets<int64_t>(a, phys, length));
      } else {
        QX_ASSIGN_OR_RETURN(range, add_offsets<int32_t>(a, phys, length));
      }
      const BufferRef data = a.buffers.size() > 2 ? a.buffers[2] : nullptr;
      // The data starts at the first original offset, which matches the offsets just rebased to 0.
      if (range.second > range.first && data) {
        add(data->data() + range.first, size_t(range.second - range.first), data);
      } else {
        add(nullptr, 0, nullptr);
      }
      return Ok();
    }
    switch (t.id) {
      case TypeId::List:
      // Map shares the 32-bit offsets and single child of List.
      case TypeId::Map:
      case TypeId::LargeList: {
        std::pair<int64_t, int64_t> range;
        if (t.id == TypeId::LargeList) {
          QX_ASSIGN_OR_RETURN(range, add_offsets<int64_t>(a, phys, length));
        } else {
          QX_ASSIGN_OR_RETURN(range, add_offsets<int32_t>(a, phys, length));
        }
        if (a.children.size() != 1) return ipc_error("list array without its child");
        // Just the elements that the visible lists refer to are written: a range of {5, 12}
        // flattens 7 child elements from 5.
        return flatten(*a.children[0], range.first, range.second - range.first, depth + 1);
      }
      case TypeId::FixedSizeList: {
        if (a.children.size() != 1) return ipc_error("list array without its child");
        // For this type byte_width is used as the number of elements per list. With size 3, phys 2
        // and length 4, the child range starts at 6 and covers 12 elements.
        const int64_t size = t.byte_width;
        return flatten(*a.children[0], phys * size, length * size, depth + 1);
      }
      case TypeId::Struct: {
        if (a.children.size() != t.children.size()) return ipc_error("struct array child count");
        // Struct children line up with the parent's physical rows, so they receive phys and then
        // add their own offset.
        for (const auto& c : a.children) QX_RETURN_IF_ERROR(flatten(*c, phys, length, depth + 1));
        return Ok();
      }
      default:
        return ipc_error("cannot write column of type " + t.to_string());
    }
  }
};

// Schema messages and the end marker use metadata alone, with no segments and a body length of 0.
struct EncodedMessage {
  std::vector<uint8_t> metadata;  // framed and padded
  std::vector<Segment> segments;
  int64_t body_length = 0;
};

Result<BodyEncoder> encode_columns(const Schema& schema, const std::vector<ArrayRef>& columns,
                                   int64_t num_rows, bool measure_only = false) {
  if (columns.size() != schema.num_fields())
    return ipc_error("batch has " + std::to_string(columns.size()) + " columns, schema " +
                     std::to_string(schema.num_fields()));
  BodyEncoder enc;
  enc.measure_only = measure_only;
  for (size_t i = 0; i < columns.size(); ++i) {
    const ArrayData& col = *columns[i];
    // Columns are matched to fields by position and type; names are not compared.
    if (!type_equals(col.type, schema.fields[i]->type))
      return ipc_error("column " + std::to_string(i) + " has type " + col.type->to_string() +
                       ", schema says " + schema.fields[i]->type->to_string());
    if (col.length != num_rows)
      return ipc_error("column " + std::to_string(i) + " length differs from the batch's rows");
    QX_RETURN_IF_ERROR(enc.flatten(col, 0, col.length, 0));
  }
  return enc;
}

// The RecordBatch table of `enc`, wrapped in a Message: a record batch, or a
// dictionary batch for `dictionary_id`.
EncodedMessage batch_message(BodyEncoder& enc, int64_t num_rows,
                             std::optional<int64_t> dictionary_id) {
  // Built from the inside out, because a table stores Refs to parts that must already be in the
  // builder.
  fb::Builder b;
  auto rb = b.table();
  rb.add_i64(f::batch::kLength, num_rows);
  rb.add_ref(f::batch::kNodes, b.add_struct_vector(enc.nodes.data(), enc.nodes.size(), 16, 8));
  rb.add_ref(f::batch::kBuffers, b.add_struct_vector(enc.buffers.data(), enc.buffers.size(), 16, 8));
  fb::Ref header = b.add_table(std::move(rb));
  // A dictionary batch wraps the finished record batch table, so the message header is switched to
  // the wrapper.
  if (dictionary_id) {
    auto db = b.table();
    db.add_i64(f::dictionary_batch::kId, *dictionary_id);
    db.add_ref(f::dictionary_batch::kData, header);
    // Marks the values as a full replacement for this id rather than an addition to earlier ones.
    db.add_bool(f::dictionary_batch::kIsDelta, false);
    header = b.add_table(std::move(db));
  }
  auto mb = b.table();
  mb.add_i16(f::message::kVersion, f::kV5);
  mb.add_u8(f::message::kHeaderType,
            dictionary_id ? f::message::kDictionaryBatch : f::message::kRecordBatch);
  mb.add_ref(f::message::kHeader, header);
  mb.add_i64(f::message::kBodyLength, enc.body_length);
  fb::Ref m = b.add_table(std::move(mb));
  EncodedMessage out;
  out.metadata = frame_message(b.finish(m), f::kAlignment);
  // Takes the segments out of `enc`, which should not be encoded from again.
  out.segments = std::move(enc.segments);
  out.body_length = enc.body_length;
  return out;
}

Result<EncodedMessage> encode_batch(const Schema& schema, const RecordBatch& batch,
                                    bool measure_only = false) {
  QX_ASSIGN_OR_RETURN(BodyEncoder enc, encode_columns(schema, batch.columns, batch.num_rows, measure_only));
  return batch_message(enc, batch.num_rows, std::nullopt);
}

bool has_dictionary(const DataType& t) {
  // Stops at the dictionary itself; to find one nested in the values, call this on the value type,
  // as check_dictionaries does.
  if (t.id == TypeId::Dictionary) return true;
  for (const auto& c : t.children)
    if (has_dictionary(*c->type)) return true;
  return false;
}

// Checks the dictionary fields of a stream schema: integer indices, values
// without dictionaries of their own. Returns how many there are.
Result<size_t> check_dictionaries(const DataType& t, int depth) {
  if (depth > fb::kMaxDepth) return ipc_error("schema nesting too deep");
  if (t.id == TypeId::Dictionary) {
    const TypeId index = t.index_type ? t.index_type->id : TypeId::Null;
    // The range test relies on TypeId listing the integer types side by side from Int8 to UInt64.
    if (index < TypeId::Int8 || index > TypeId::UInt64)
      return ipc_error("dictionary index type must be an integer");
    if (!t.value_type || has_dictionary(*t.value_type))
      return ipc_error("nested dictionaries are not supported");
    return size_t{1};
  }
  size_t n = 0;
  for (const auto& c : t.children) {
    QX_ASSIGN_OR_RETURN(size_t k, check_dictionaries(*c->type, depth + 1));
    n += k;
  }
  return n;
}

// The dictionaries of `a` in schema pre-order, the order in which the schema
// encoder numbered them.
void collect_dictionaries(const ArrayData& a, std::vector<ArrayRef>& out) {
  if (a.type->id == TypeId::Dictionary) {
    // A missing dictionary is pushed too, so that the ones after it keep their ids;
    // dictionary_message reports it.
    out.push_back(a.dictionary);
    return;
  }
  for (const auto& c : a.children) collect_dictionaries(*c, out);
}

// The dictionary batch message of the dictionary numbered `index` in
// collect_dictionaries order; `measure_only` as for encode_columns.
Result<EncodedMessage> dictionary_message(const ArrayRef& d, size_t index, bool measure_only = false) {
  if (!d) return ipc_error("dictionary-encoded column without its dictionary");
  // The values travel as a batch with one column, whose row count is the dictionary's length.
  auto one = arrow::schema({field("", d->type)});
  QX_ASSIGN_OR_RETURN(BodyEncoder enc, encode_columns(*one, {d}, d->length, measure_only));
  return batch_message(enc, d->length, int64_t(index) + kFirstDictionaryId);
}

// Writes a message (metadata, then each body segment padded to 64 bytes) and
// sets `sink_failed` when the sink refuses.
Status emit(Sink& sink, bool& sink_failed, const EncodedMessage& m, uint64_t& position) {
  auto put = [&](std::span<const uint8_t> bytes) -> Status {
    if (bytes.empty()) return Ok();
    auto st = sink.write(bytes);
    if (!st) {
      sink_failed = true;
      return st;
    }
    // Advances after the sink has accepted the bytes, so the position counts accepted bytes alone.
    position += bytes.size();
    return Ok();
  };
  QX_RETURN_IF_ERROR(put(m.metadata));
  int64_t written = 0;
  for (const auto& p : m.segments) {
    QX_RETURN_IF_ERROR(put({p.data, p.size}));
    // A 10-byte segment gets 54 zeros and a 64-byte one none, in which case put skips the empty
    // write.
    const size_t pad = round_up_64(p.size) - p.size;
    QX_RETURN_IF_ERROR(put({kZeros, pad}));
    written += int64_t(p.size + pad);
  }
  // Buffers of length 0 take no room, so the segments cover the whole body.
  if (written != m.body_length) return ipc_error("internal: body length mismatch");
  return Ok();
}

Status flush_sink(Sink& sink, bool& sink_failed) {
  auto st = sink.flush();
  if (!st) sink_failed = true;
  return st;
}

Result<EncodedMessage> schema_message(const Schema& schema, bool allow_dictionaries) {
  for (const auto& fd : schema.fields) {
    if (!allow_dictionaries && has_dictionary(*fd->type))
      return ipc_error("cannot write column of type " + fd->type->to_string());
    // Runs before the schema is encoded, so an unsupported dictionary fails before open writes
    // anything.
    QX_RETURN_IF_ERROR(check_dictionaries(*fd->type, 0));
  }
  EncodedMessage m;
  QX_ASSIGN_OR_RETURN(m.metadata, encode_schema_message(schema, f::kAlignment));
  return m;
}

EncodedMessage end_of_stream() {
  EncodedMessage m;
  // The continuation marker followed by a metadata length of 0; stream_size counts these 8 bytes
  // by hand.
  m.metadata = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  return m;
}

}  // namespace

// ---- MemorySink ----------------------------------------------------------------

Status MemorySink::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Ok();
  // Subtracting avoids the overflow that adding the sizes could cause, and cannot wrap since the
  // held size stays within the cap. With a cap of 100 and 90 held, 10 more bytes fit and 11 are
  // refused.
  if (bytes.size() > max_bytes_ - bytes_.size()) {
    limit_hit_ = true;
    return Err(limit_message_);
  }
  try {
    if (bytes_.capacity() - bytes_.size() < bytes.size()) {
      // Geometric growth, but never past the cap: a capped sink should not
      // hold memory it can never fill.
      uint64_t want = std::max<uint64_t>(bytes_.size() + bytes.size(), bytes_.capacity() * 2);
      want = std::min<uint64_t>(want, max_bytes_);
      bytes_.reserve(size_t(want));
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc& e) {
    limit_hit_ = true;
    return Err(std::string("allocation failed: ") + e.what());
  } catch (const std::length_error& e) {
    limit_hit_ = true;
    return Err(std::string("allocation failed: ") + e.what());
  }
  return Ok();
}

void MemorySink::reserve(uint64_t bytes) {
  bytes = std::min(bytes, max_bytes_);
  try {
    // Only a hint: a failure here leaves limit_hit_ unset.
    if (bytes > bytes_.capacity()) bytes_.reserve(size_t(bytes));
  } catch (const std::exception&) {
    // Growth will be retried, and reported, by write().
  }
}

// ---- StreamWriter --------------------------------------------------------------

Result<StreamWriter> StreamWriter::open(Sink& sink, SchemaRef schema) {
  // The writer stores a pointer to the sink, so the sink must outlive it.
  StreamWriter w(sink, std::move(schema));
  QX_ASSIGN_OR_RETURN(EncodedMessage m, schema_message(*w.schema_, true));
  uint64_t pos = 0;
  QX_RETURN_IF_ERROR(emit(sink, w.sink_failed_, m, pos));
  return w;
}

Status StreamWriter::write(const RecordBatch& batch) {
  if (sink_failed_ || finished_) return ipc_error("writer is closed");
  // Encoded before anything is sent, so a type or length mismatch leaves the stream untouched.
  QX_ASSIGN_OR_RETURN(EncodedMessage m, encode_batch(*schema_, batch));
  uint64_t pos = 0;
  // Dictionaries go first, each only when it differs from the one last sent
  // under its id (a replacement is allowed in a stream).
  std::vector<ArrayRef> dictionaries;
  for (const auto& c : batch.columns) collect_dictionaries(*c, dictionaries);
  if (sent_dictionaries_.size() < dictionaries.size()) sent_dictionaries_.resize(dictionaries.size());
  for (size_t id = 0; id < dictionaries.size(); ++id) {
    const ArrayRef& d = dictionaries[id];
    // A new slot is empty and would equal a missing dictionary; testing `d` first sends that case
    // on to dictionary_message, which returns the error.
    if (d && sent_dictionaries_[id] == d) continue;
    QX_ASSIGN_OR_RETURN(EncodedMessage dm, dictionary_message(d, id));
    QX_RETURN_IF_ERROR(emit(*sink_, sink_failed_, dm, pos));
    // Remembered once it has been sent in full, so a failed send is not taken for a delivered one.
    sent_dictionaries_[id] = d;
  }
  // The batch comes last because its indices refer to the dictionaries before it.
  return emit(*sink_, sink_failed_, m, pos);
}

Status StreamWriter::finish() {
  if (sink_failed_ || finished_) return ipc_error("writer is closed");
  // Set before writing, so a finish that fails cannot be repeated and leave a second end marker.
  finished_ = true;
  uint64_t pos = 0;
  QX_RETURN_IF_ERROR(emit(*sink_, sink_failed_, end_of_stream(), pos));
  return flush_sink(*sink_, sink_failed_);
}

Status write_stream(Sink& sink, const RecordBatch& batch) {
  QX_ASSIGN_OR_RETURN(StreamWriter w, StreamWriter::open(sink, batch.schema));
  QX_RETURN_IF_ERROR(w.write(batch));
  return w.finish();
}

Result<StreamLayout> StreamLayout::make(const RecordBatch& batch) {
  // The messages in the order write_stream sends them, failing where it
  // fails: schema, then the batch's own encoding, then its dictionaries
  // (a fresh writer sends every one), then the end marker.
  std::vector<EncodedMessage> messages;
  QX_ASSIGN_OR_RETURN(EncodedMessage s, schema_message(*batch.schema, true));
  QX_ASSIGN_OR_RETURN(EncodedMessage m, encode_batch(*batch.schema, batch));
  messages.push_back(std::move(s));
  std::vector<ArrayRef> dictionaries;
  for (const auto& c : batch.columns) collect_dictionaries(*c, dictionaries);
  for (size_t id = 0; id < dictionaries.size(); ++id) {
    QX_ASSIGN_OR_RETURN(EncodedMessage dm, dictionary_message(dictionaries[id], id));
    messages.push_back(std::move(dm));
  }
  messages.push_back(std::move(m));
  messages.push_back(end_of_stream());

  StreamLayout layout;
  auto piece = [&](const uint8_t* data, uint64_t size) {
    // Skipping empty pieces leaves each one with at least one byte and the list contiguous, which
    // the search in write_range builds on.
    if (size == 0) return;
    layout.pieces_.push_back({layout.size_, data, size});
    layout.size_ += size;
  };
  for (EncodedMessage& msg : messages) {
    // Moving the metadata first lets the piece point at its final storage; when metadata_ grows,
    // the inner vectors are moved and their bytes stay put.
    layout.metadata_.push_back(std::move(msg.metadata));
    piece(layout.metadata_.back().data(), layout.metadata_.back().size());
    int64_t written = 0;
    for (Segment& seg : msg.segments) {
      piece(seg.data, seg.size);
      const size_t pad = round_up_64(seg.size) - seg.size;
      piece(nullptr, pad);
      written += int64_t(seg.size + pad);
      // The pieces hold raw pointers, so the layout must own a reference to each buffer.
      layout.keep_.push_back(std::move(seg.keep));
    }
    if (written != msg.body_length) return ipc_error("internal: body length mismatch");
  }
  return layout;
}

void StreamLayout::write_range(uint64_t from, uint64_t to, uint8_t* out) const {
  to = std::min(to, size_);
  if (from >= to) return;
  // The first piece that ends after `from`.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), from,
                             [](uint64_t at, const Piece& p) { return at < p.at + p.size; });
  // With pieces at 0, 100 and 128, the range [90, 130) takes 10 bytes from the first, all 28 of
  // the second and 2 from the third, each copied to its distance from `from`.
  for (; it != pieces_.end() && it->at < to; ++it) {
    const uint64_t lo = std::max(from, it->at), hi = std::min(to, it->at + it->size);
    uint8_t* dst = out + (lo - from);
    if (it->data) {
      std::memcpy(dst, it->data + (lo - it->at), size_t(hi - lo));
    } else {
      std::memset(dst, 0, size_t(hi - lo));
    }
  }
}

Result<uint64_t> stream_size(const RecordBatch& batch) {
  QX_ASSIGN_OR_RETURN(EncodedMessage s, schema_message(*batch.schema, true));
  // Measuring records the same nodes and buffer entries as real encoding, so the metadata comes
  // out equally long.
  QX_ASSIGN_OR_RETURN(EncodedMessage m, encode_batch(*batch.schema, batch, true));
  uint64_t total = s.metadata.size() + m.metadata.size() + uint64_t(m.body_length) + 8;
  std::vector<ArrayRef> dictionaries;
  for (const auto& c : batch.columns) collect_dictionaries(*c, dictionaries);
  for (size_t id = 0; id < dictionaries.size(); ++id) {
    QX_ASSIGN_OR_RETURN(EncodedMessage dm, dictionary_message(dictionaries[id], id, true));
    // Every dictionary counts, as a fresh writer has sent none yet.
    total += dm.metadata.size() + uint64_t(dm.body_length);
  }
  return total;
}

// ---- FileWriter ----------------------------------------------------------------

Status FileWriter::put(std::span<const uint8_t> bytes) {
  auto st = sink_->write(bytes);
  if (!st) {
    sink_failed_ = true;
    return st;
  }
  // finish and write depend on this total, since block offsets in the footer are taken from it.
  position_ += bytes.size();
  return Ok();
}

Result<FileWriter> FileWriter::open(Sink& sink, SchemaRef schema) {
  FileWriter w(sink, std::move(schema));
  // Passing false refuses dictionary columns, and does so before the magic reaches the sink.
  QX_ASSIGN_OR_RETURN(EncodedMessage m, schema_message(*w.schema_, false));
  // Two zero bytes fill the six-letter magic up to 8, so the first message starts on an 8-byte
  // boundary.
  const uint8_t magic[8] = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  QX_RETURN_IF_ERROR(w.put(magic));
  QX_RETURN_IF_ERROR(emit(sink, w.sink_failed_, m, w.position_));
  return w;
}

Status FileWriter::write(const RecordBatch& batch) {
  if (sink_failed_ || finished_) return ipc_error("writer is closed");
  QX_ASSIGN_OR_RETURN(EncodedMessage m, encode_batch(*schema_, batch));
  // Taken before emit, which moves position_ past the message. The metadata length includes the
  // framing prefix, and the body length includes padding.
  const Block block{int64_t(position_), int32_t(m.metadata.size()), m.body_length};
  QX_RETURN_IF_ERROR(emit(*sink_, sink_failed_, m, position_));
  // Added after a successful emit, so the footer lists complete batches only.
  blocks_.push_back(block);
  return Ok();
}

Status FileWriter::finish() {
  if (sink_failed_ || finished_) return ipc_error("writer is closed");
  finished_ = true;
  QX_RETURN_IF_ERROR(emit(*sink_, sink_failed_, end_of_stream(), position_));
  fb::Builder b;
  QX_ASSIGN_OR_RETURN(fb::Ref s, build_schema(b, *schema_));
  // Zero filled because the copies below leave bytes 12 to 15 of each block unwritten, the gap
  // that aligns the 8-byte body length.
  std::vector<uint8_t> block_bytes(blocks_.size() * f::footer::kBlockSize, 0);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    uint8_t* p = block_bytes.data() + i * f::footer::kBlockSize;
    std::memcpy(p, &blocks_[i].offset, 8);
    std::memcpy(p + 8, &blocks_[i].metadata_length, 4);
    std::memcpy(p + 16, &blocks_[i].body_length, 8);
  }
  auto ft = b.table();
  ft.add_i16(f::footer::kVersion, f::kV5);
  ft.add_ref(f::footer::kSchema, s);
  // Empty because open refuses dictionary columns, but the footer still carries the vector.
  ft.add_ref(f::footer::kDictionaries, b.add_struct_vector(nullptr, 0, f::footer::kBlockSize, 8));
  ft.add_ref(f::footer::kRecordBatches,
             b.add_struct_vector(block_bytes.data(), blocks_.size(), f::footer::kBlockSize, 8));
  std::vector<uint8_t> footer = b.finish(b.add_table(std::move(ft)));
  const int32_t footer_length = int32_t(footer.size());
  QX_RETURN_IF_ERROR(put(footer));
  // Readers start from the end of the file: the last 6 bytes are the magic and the 4 before them
  // the footer length, which locates the footer.
  uint8_t tail[10];
  std::memcpy(tail, &footer_length, 4);
  std::memcpy(tail + 4, f::kFileMagic, 6);
  QX_RETURN_IF_ERROR(put(tail));
  return flush_sink(*sink_, sink_failed_);
}

}  // namespace quorlix::arrow::ipc
