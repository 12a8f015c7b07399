/*
 * Decodes Arrow IPC streams and files into record batches, checking lengths, offsets and indices
 * before they are used to reach data. StreamReader walks framed messages front to back, while
 * FileReader finds its batches through the footer at the end of the file. Both unwrap a message
 * with read_frame and message_header, then hand the header table and an aligned copy of the body
 * to decode_batch, where BodyDecoder follows the schema depth first. In a stream the Dictionaries
 * object carries state between messages, so a dictionary batch has to be read before the record
 * batches whose indices point into it.
 */
#include "arrow/ipc/reader.h"

#include <cstdlib>
#include <map>

#include "arrow/ipc/flatbuf.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/schema.h"

namespace quorlix::arrow::ipc {

namespace f = format;

// Dictionaries known to a stream so far: ids in schema pre-order and the
// current values under each id.
struct Dictionaries {
  // Parallel to value_types: entry i of both describes the i-th dictionary field in pre-order. The
  // same id can appear more than once when fields share a dictionary.
  std::vector<int64_t> ids;
  std::vector<TypeRef> value_types;
  // Filled by read_dictionary as the stream advances. An id that is in `ids` but missing here has
  // not had its dictionary batch yet, and decoding a field that uses it fails.
  std::map<int64_t, ArrayRef> values;
};

namespace {

// Returns the unexpected half of a Result, so it can be returned directly from functions that
// yield either Status or Result<T>.
std::unexpected<std::string> ipc_error(std::string what) { return Err("Ipc error: " + what); }

// Copies through memcpy because the wire bytes may sit at any address; dereferencing a cast
// pointer would break alignment and aliasing rules. The bytes are taken in host order, and the
// caller must have checked that sizeof(T) bytes are there.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Stops at the first dictionary found, so a struct holding a list of dictionary values counts as
// having one.
bool has_dictionary(const DataType& t) {
  if (t.id == TypeId::Dictionary) return true;
  for (const auto& c : t.children)
    if (has_dictionary(*c->type)) return true;
  return false;
}

// Whether a field's type (at any depth) is one the batch decoder handles.
Status check_readable(const DataType& t, int depth, bool allow_dictionaries) {
  // Depth starts at 0 for a top-level field, so 64 levels below it pass and the 65th is refused.
  // This runs at open time, before any body is decoded by the same kind of recursion.
  if (depth > fb::kMaxDepth) return ipc_error("schema nesting too deep");
  switch (t.id) {
    case TypeId::Dictionary:
      if (!allow_dictionaries) return ipc_error("dictionary-encoded fields are not supported");
      // A dictionary's values are decoded without access to other dictionaries, and
      // dictionary_value_types does not look inside them, so an inner dictionary could never be
      // resolved.
      if (has_dictionary(*t.value_type)) return ipc_error("nested dictionaries are not supported");
      return Ok();
    case TypeId::Utf8View:
    case TypeId::BinaryView: return ipc_error("view types are not supported");
    default: break;
  }
  for (const auto& c : t.children)
    QX_RETURN_IF_ERROR(check_readable(*c->type, depth + 1, allow_dictionaries));
  return Ok();
}

// Streams pass true for `allow_dictionaries`. Files pass false, because FileReader loads no
// dictionary batches and has nothing to resolve indices against.
Status check_schema_readable(const Schema& s, bool allow_dictionaries) {
  for (const auto& fd : s.fields) QX_RETURN_IF_ERROR(check_readable(*fd->type, 0, allow_dictionaries));
  return Ok();
}

// The value types of the dictionary fields in schema pre-order (the order
// parse_schema reports their ids in).
void dictionary_value_types(const DataType& t, std::vector<TypeRef>& out) {
  // Stops here without visiting the value type, since check_readable has already refused nested
  // dictionaries. Adding a level here would shift later entries and pair ids with the wrong types.
  if (t.id == TypeId::Dictionary) {
    out.push_back(t.value_type);
    return;
  }
  for (const auto& c : t.children) dictionary_value_types(*c->type, out);
}

// A 64-byte aligned buffer for a message body that is about to be filled
// whole: only the padding past `size` is zeroed (zero-filling the rest first
// would cost a fifth of a read).
Result<std::shared_ptr<Buffer>> body_buffer(size_t size) {
  // aligned_alloc wants a size that is a multiple of the alignment, and an empty body still gets a
  // real block. For example, size 0 reserves 64 bytes, and size 100 reserves 128, of which the
  // last 28 are zeroed.
  const size_t capacity = round_up_64(size ? size : 1);
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, capacity));
  if (!p) return ipc_error("cannot allocate a message body of " + std::to_string(size) + " bytes");
  std::memset(p + size, 0, capacity - size);
  // Memory from aligned_alloc must go back through free, not delete, hence the custom deleter.
  // Slices of the buffer can then keep the whole body alive.
  std::shared_ptr<const void> owner(p, [](const void* q) { std::free(const_cast<void*>(q)); });
  return std::make_shared<Buffer>(p, size, capacity, std::move(owner));
}

// Gives the decoded arrays memory of their own, so they do not depend on the caller's bytes
// staying around, and puts the copy on a 64-byte boundary.
Result<BufferRef> copy_body(const uint8_t* data, size_t size) {
  QX_ASSIGN_OR_RETURN(auto b, body_buffer(size));
  if (size) std::memcpy(b->mutable_data(), data, size);
  return b;
}

// Builds arrays from a RecordBatch header and its body, consuming nodes and
// buffers in the IPC pre-order.
class BodyDecoder {
 public:
  // `dictionaries` is borrowed and may be null, in which case a dictionary-encoded field is an
  // error. One decoder serves one batch, as its cursors only move forward.
  BodyDecoder(fb::Vector nodes, fb::Vector buffers, BufferRef body, const Dictionaries* dictionaries)
      : nodes_(nodes), buffers_(buffers), body_(std::move(body)), dictionaries_(dictionaries) {}

  // Consumes one field node, then the buffers of this type, then recurses into the children. The
  // order in which buffer() and array() are called here is the wire order; swapping two calls
  // would attach the wrong bytes to a column without any structural error being certain.
  Result<ArrayRef> array(const TypeRef& type, int depth) {
    if (depth > fb::kMaxDepth) return ipc_error("array nesting too deep");
    if (next_node_ >= nodes_.size()) return ipc_error("fewer field nodes than the schema needs");
    const uint8_t* n = nodes_.element(next_node_++);
    const int64_t length = load<int64_t>(n);
    const int64_t null_count = load<int64_t>(n + 8);
    // Later code multiplies and indexes with these values, so negative ones are stopped here. A
    // node of {length 10, null_count 11} is refused as well.
    if (length < 0 || null_count < 0 || null_count > length)
      return ipc_error("invalid field node length " + std::to_string(length) + " / null count " +
                       std::to_string(null_count));
    const DataType& t = *type;
    // A null column has a node but no buffers at all, not even validity, so it must return before
    // the first buffer() call or every later column would read one buffer too far.
    if (t.id == TypeId::Null) return make_array(type, length, {nullptr});

    QX_ASSIGN_OR_RETURN(BufferRef validity, buffer());
    // The validity buffer is consumed even when there are no nulls, because its entry is still in
    // the list. Its content is then ignored, so a writer may leave it empty.
    if (null_count == 0) {
      validity = nullptr;
    } else {
      QX_RETURN_IF_ERROR(need(validity, bytes_for_bits(length), "validity"));
    }
    std::vector<BufferRef> bufs{validity};
    std::vector<ArrayRef> children;
    if (t.id == TypeId::Dictionary) return dictionary_array(type, length, null_count, std::move(validity));
    const int bw = t.bit_width();
    if (bw > 0) {
      QX_ASSIGN_OR_RETURN(BufferRef values, buffer());
      // Booleans are packed eight to a byte, so the byte width used below would come out as 1 / 8
      // = 0 and divide by zero.
      if (bw == 1) {
        QX_RETURN_IF_ERROR(need(values, bytes_for_bits(length), "values"));
      } else {
        const int64_t w = bw / 8;
        // Dividing first keeps length * w from overflowing. With w = 8, a length of INT64_MAX / 8
        // + 1 is refused here rather than wrapping to a small size that need() would accept.
        if (length > INT64_MAX / w) return ipc_error("values buffer size overflows");
        QX_RETURN_IF_ERROR(need(values, length * w, "values"));
      }
      bufs.push_back(std::move(values));
    } else if (t.is_binary_like() || t.is_large_binary_like()) {
      QX_ASSIGN_OR_RETURN(BufferRef offsets, buffer());
      QX_ASSIGN_OR_RETURN(BufferRef data, buffer());
      QX_ASSIGN_OR_RETURN(auto range, t.is_large_binary_like()
                                          ? check_offsets<int64_t>(offsets, length, int64_t(data->size()))
                                          : check_offsets<int32_t>(offsets, length, int64_t(data->size())));
      // Validates the whole used range in one call instead of string by string. With offsets {2,
      // 5, 9} the 7 bytes from position 2 are checked, and bytes outside that range are left
      // alone.
      if ((t.id == TypeId::Utf8 || t.id == TypeId::LargeUtf8) &&
          !is_valid_utf8(data->data() + range.first, size_t(range.second - range.first)))
        return ipc_error("invalid UTF-8 in column data");
      bufs.push_back(std::move(offsets));
      bufs.push_back(std::move(data));
    } else {
      switch (t.id) {
        case TypeId::List:
        case TypeId::Map:
        case TypeId::LargeList: {
          QX_ASSIGN_OR_RETURN(BufferRef offsets, buffer());
          // The child is decoded before the offsets are checked because its length is their upper
          // limit. The offsets buffer itself had to be taken first, as it precedes the child's
          // buffers on the wire.
          QX_ASSIGN_OR_RETURN(ArrayRef child, array(t.children.at(0)->type, depth + 1));
          QX_ASSIGN_OR_RETURN(auto range, t.id == TypeId::LargeList
                                              ? check_offsets<int64_t>(offsets, length, child->length)
                                              : check_offsets<int32_t>(offsets, length, child->length));
          (void)range;
          bufs.push_back(std::move(offsets));
          children.push_back(std::move(child));
          break;
        }
        case TypeId::FixedSizeList: {
          QX_ASSIGN_OR_RETURN(ArrayRef child, array(t.children.at(0)->type, depth + 1));
          // For this type byte_width holds the number of child values per list. Dividing the child
          // length avoids overflow in length * size: with size 3 and a child of 10 values, 10 / 3
          // allows at most 3 lists.
          const int64_t size = t.byte_width;
          if (size > 0 && length > child->length / size)
            return ipc_error("fixed size list child too short");
          children.push_back(std::move(child));
          break;
        }
        case TypeId::Struct: {
          for (const auto& cf : t.children) {
            QX_ASSIGN_OR_RETURN(ArrayRef child, array(cf->type, depth + 1));
            // A longer child is accepted, since the parent just leaves its tail unused. A shorter
            // one would let a row of the struct read past the child's buffers.
            if (child->length < length) return ipc_error("struct child shorter than its parent");
            children.push_back(std::move(child));
          }
          break;
        }
        default:
          return ipc_error("cannot read column of type " + t.to_string());
      }
    }
    ArrayRef a = make_array(type, length, std::move(bufs), std::move(children));
    // The declared count is not passed to make_array, so comparing it with the count the array
    // reports catches a header that contradicts its bitmap.
    if (a->null_count != null_count)
      return ipc_error("null count " + std::to_string(null_count) + " disagrees with the validity bitmap");
    return a;
  }

  // Indices into the dictionary current for this field's id; every valid
  // index must address a dictionary entry.
  Result<ArrayRef> dictionary_array(const TypeRef& type, int64_t length, int64_t null_count,
                                    BufferRef validity) {
    // Ids are taken in the order the dictionary fields are met, which matches the schema pre-order
    // in `ids`. The cursor therefore has to advance once per dictionary field, whether or not two
    // fields share an id.
    if (!dictionaries_ || next_dictionary_ >= dictionaries_->ids.size())
      return ipc_error("dictionary-encoded field without a dictionary id");
    const int64_t id = dictionaries_->ids[next_dictionary_++];
    auto found = dictionaries_->values.find(id);
    if (found == dictionaries_->values.end())
      return ipc_error("no dictionary with id " + std::to_string(id) + " before its record batch");
    const ArrayRef& dict = found->second;
    // Fields may share an id; a dictionary decoded for another value type
    // must not be read through this one.
    if (!type_equals(dict->type, type->value_type))
      return ipc_error("dictionary with id " + std::to_string(id) + " has type " +
                       dict->type->to_string() + ", field expects " + type->value_type->to_string());
    const DataType& index = *type->index_type;
    const int64_t w = index.bit_width() / 8;
    QX_ASSIGN_OR_RETURN(BufferRef indices, buffer());
    if (length > INT64_MAX / w) return ipc_error("values buffer size overflows");
    QX_RETURN_IF_ERROR(need(indices, length * w, "values"));
    // Relies on the signed integer type ids lying next to each other in TypeId, from Int8 to
    // Int64.
    const bool is_signed = index.id >= TypeId::Int8 && index.id <= TypeId::Int64;
    const uint8_t* v = validity ? validity->data() : nullptr;
    for (int64_t i = 0; i < length; ++i) {
      // The index under a null slot is not checked and may hold any bits, so consumers must look
      // at validity before following it.
      if (v && !get_bit(v, i)) continue;
      const uint8_t* p = indices->data() + i * w;
      int64_t k;
      switch (w) {
        // Signedness changes the meaning of the same byte: 0xFF is -1 when signed and is refused
        // below, but 255 when unsigned and valid in a dictionary of 256 or more entries.
        case 1: k = is_signed ? int64_t(int8_t(p[0])) : int64_t(p[0]); break;
        case 2: k = is_signed ? int64_t(load<int16_t>(p)) : int64_t(load<uint16_t>(p)); break;
        case 4: k = is_signed ? int64_t(load<int32_t>(p)) : int64_t(load<uint32_t>(p)); break;
        default: {
          const uint64_t u = load<uint64_t>(p);
          // An unsigned index above INT64_MAX does not fit in k, so it is mapped to -1 and fails
          // the range check below.
          k = !is_signed && u > uint64_t(INT64_MAX) ? -1 : int64_t(u);
        }
      }
      if (k < 0 || k >= dict->length)
        return ipc_error("dictionary index " + std::to_string(k) + " out of range");
    }
    // Works on a fresh copy of the ArrayData so that the dictionary can be attached before the
    // array is handed out as an ArrayRef.
    auto a = std::make_shared<ArrayData>(*make_array(type, length, {std::move(validity), std::move(indices)}));
    // Shares ownership of the values, so this array keeps its dictionary even if the stream later
    // replaces the one under the same id.
    a->dictionary = dict;
    if (a->null_count != null_count)
      return ipc_error("null count " + std::to_string(null_count) + " disagrees with the validity bitmap");
    return ArrayRef(std::move(a));
  }

  // Call after the last column. Leftover nodes or buffers mean the batch was written for a
  // different schema, even if the columns happened to decode.
  Status check_all_used() const {
    if (next_node_ != nodes_.size()) return ipc_error("more field nodes than the schema has");
    if (next_buffer_ != buffers_.size()) return ipc_error("more buffers than the schema has");
    return Ok();
  }

 private:
  // Takes the next {offset, length} pair and returns that part of the body, normally as a slice
  // that shares its memory.
  Result<BufferRef> buffer() {
    if (next_buffer_ >= buffers_.size()) return ipc_error("fewer buffers than the schema needs");
    const uint8_t* b = buffers_.element(next_buffer_++);
    const int64_t offset = load<int64_t>(b);
    const int64_t length = load<int64_t>(b + 8);
    const int64_t body_size = int64_t(body_->size());
    // The subtraction is done only once offset is known to lie within the body, so nothing
    // overflows. In a body of 128 bytes, {64, 64} and {128, 0} pass while {64, 65} fails.
    if (offset < 0 || length < 0 || offset > body_size || length > body_size - offset)
      return ipc_error("buffer {" + std::to_string(offset) + ", " + std::to_string(length) +
                       "} outside the message body of " + std::to_string(body_size) + " bytes");
    // Writers align buffers to 8 bytes at least; one that does not is copied
    // so that typed reads of it stay aligned.
    if (offset % 8 != 0) return copy_body(body_->data() + offset, size_t(length));
    return Buffer::slice(body_, size_t(offset), size_t(length));
  }

  // Treats a null buffer as having 0 bytes, so zero-length arrays pass. A buffer larger than
  // needed is fine, as writers pad.
  static Status need(const BufferRef& b, int64_t bytes, const char* what) {
    if (int64_t(b ? b->size() : 0) < bytes)
      return ipc_error(std::string(what) + " buffer too short: need " + std::to_string(bytes) +
                       " bytes, have " + std::to_string(b ? b->size() : 0));
    return Ok();
  }

  // Checks `length + 1` offsets: the first >= 0, non-decreasing, the last <=
  // `limit`. A zero-length array may carry an empty offsets buffer; it is
  // replaced by a single zero so consumers can always read offsets[0].
  template <class O>
  Result<std::pair<int64_t, int64_t>> check_offsets(BufferRef& offsets, int64_t length, int64_t limit) {
    if (length == 0 && offsets->size() < sizeof(O)) {
      offsets = Buffer::allocate(sizeof(O));
      return std::pair<int64_t, int64_t>{0, 0};
    }
    // Leaves room for the extra offset: any length below this bound keeps (length + 1) * sizeof(O)
    // within int64_t.
    if (length >= INT64_MAX / int64_t(sizeof(O))) return ipc_error("offsets buffer size overflows");
    QX_RETURN_IF_ERROR(need(offsets, (length + 1) * int64_t(sizeof(O)), "offsets"));
    const uint8_t* p = offsets->data();
    int64_t prev = int64_t(load<O>(p));
    const int64_t first = prev;
    if (first < 0) return ipc_error("negative offset");
    // Since the offsets never decrease, checking the first against 0 and the last against the
    // limit bounds them all. For length 3, offsets {0, 3, 3, 7} and limit 7 the result is {0, 7},
    // with an empty second entry.
    for (int64_t i = 1; i <= length; ++i) {
      const int64_t o = int64_t(load<O>(p + i * int64_t(sizeof(O))));
      if (o < prev) return ipc_error("offsets decrease");
      prev = o;
    }
    if (prev > limit) return ipc_error("offset " + std::to_string(prev) + " past the end of its data");
    return std::pair<int64_t, int64_t>{first, prev};
  }

  // Views into the message's flatbuffer, not copies, so the metadata bytes must outlive the
  // decoder.
  fb::Vector nodes_;
  fb::Vector buffers_;
  BufferRef body_;
  const Dictionaries* dictionaries_;
  // These three cursors advance independently: a null column moves just the node cursor, while a
  // string column moves one node and three buffers.
  size_t next_dictionary_ = 0;
  uint32_t next_node_ = 0;
  uint32_t next_buffer_ = 0;
};

// The table is a view whose layout depends on `type`, so check the type before reading fields from
// it by id.
struct Header {
  uint8_t type;
  fb::Table table;
};

// Checks a Message table's version; returns its header and type.
Result<Header> message_header(const fb::Table& msg) {
  // A missing version reads as 0, which is below kV4 (3) and therefore refused. A missing header
  // type likewise reads as 0, which matches none of the known tags.
  QX_ASSIGN_OR_RETURN(int16_t version, msg.get_i16(f::message::kVersion, 0));
  if (version < f::kV4 || version > f::kV5)
    return ipc_error("metadata version " + std::to_string(version) + " not supported");
  QX_ASSIGN_OR_RETURN(uint8_t type, msg.get_u8(f::message::kHeaderType, 0));
  QX_ASSIGN_OR_RETURN(auto header, msg.get_table(f::message::kHeader));
  if (!header) return ipc_error("message without header");
  return Header{type, *header};
}

// As above, insisting on one header type.
Result<fb::Table> message_header(const fb::Table& msg, uint8_t want_type) {
  QX_ASSIGN_OR_RETURN(Header h, message_header(msg));
  if (h.type != want_type) {
    if (h.type == f::message::kDictionaryBatch) return ipc_error("dictionary batches are not supported");
    return ipc_error("unexpected message type " + std::to_string(int(h.type)));
  }
  return h.table;
}

// Turns one RecordBatch table and its body into a batch. Without `dictionaries`, as for files and
// for dictionary values themselves, a dictionary-encoded field fails to decode.
Result<BatchRef> decode_batch(const SchemaRef& schema, const fb::Table& rb, BufferRef body,
                              const Dictionaries* dictionaries = nullptr) {
  QX_ASSIGN_OR_RETURN(int64_t length, rb.get_i64(f::batch::kLength, 0));
  if (length < 0) return ipc_error("negative record batch length");
  QX_ASSIGN_OR_RETURN(auto compression, rb.get_table(f::batch::kCompression));
  if (compression) return ipc_error("compressed record batches are not supported");
  QX_ASSIGN_OR_RETURN(auto variadic, rb.get_vector(f::batch::kVariadicCounts, 8));
  if (variadic && variadic->size() > 0) return ipc_error("variadic buffers are not supported");
  QX_ASSIGN_OR_RETURN(auto nodes, rb.get_vector(f::batch::kNodes, 16));
  QX_ASSIGN_OR_RETURN(auto buffers, rb.get_vector(f::batch::kBuffers, 16));
  // A batch of a schema without fields may omit both vectors; an empty Vector stands in, and any
  // column that does need a node then fails cleanly in array().
  BodyDecoder dec(nodes.value_or(fb::Vector()), buffers.value_or(fb::Vector()), std::move(body),
                  dictionaries);
  std::vector<ArrayRef> columns;
  for (const auto& fd : schema->fields) {
    QX_ASSIGN_OR_RETURN(ArrayRef col, dec.array(fd->type, 0));
    // Top-level columns must match the batch length exactly, unlike struct children, which may be
    // longer than their parent.
    if (col->length != length) return ipc_error("column length differs from the record batch length");
    columns.push_back(std::move(col));
  }
  QX_RETURN_IF_ERROR(dec.check_all_used());
  auto batch = RecordBatch::make(schema, std::move(columns), length);
  if (!batch) return ipc_error(batch.error());
  return *batch;
}

// A framed message inside `bytes` at `pos`: its flatbuffer and where its
// body starts. `end` is true at the end-of-stream marker.
struct FramedMessage {
  bool end = false;
  std::span<const uint8_t> metadata;
  size_t body_pos = 0;
};

// Requires pos <= bytes.size(), or the subtraction wraps. Callers keep to this by checking the
// body length before they advance.
Result<FramedMessage> read_frame(std::span<const uint8_t> bytes, size_t pos) {
  FramedMessage m;
  const size_t remaining = bytes.size() - pos;
  if (remaining == 0) {
    m.end = true;  // a stream may stop without its marker
    return m;
  }
  if (remaining < 4) return ipc_error("truncated message length");
  uint32_t first = load<uint32_t>(bytes.data() + pos);
  size_t prefix = 4;
  int32_t length = int32_t(first);
  // The marker would be -1 as a length, so the two framings cannot be confused. With the marker
  // and a length of 256, the metadata starts at pos + 8 and the body at pos + 264; without it,
  // they start at pos + 4 and pos + 260.
  if (first == f::kContinuation) {
    if (remaining < 8) return ipc_error("truncated message length");
    length = load<int32_t>(bytes.data() + pos + 4);
    prefix = 8;
  }
  if (length == 0) {
    m.end = true;
    return m;
  }
  if (length < 0 || size_t(length) > remaining - prefix)
    return ipc_error("message length " + std::to_string(length) + " out of range");
  m.metadata = bytes.subspan(pos + prefix, size_t(length));
  m.body_pos = pos + prefix + size_t(length);
  return m;
}

// Splits a large read into pieces of at most kReadChunkBytes. If a piece fails, `out` may already
// be partly overwritten, so its content must be dropped.
Status read_fully(Source& source, uint64_t offset, std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min(out.size(), kReadChunkBytes);
    QX_RETURN_IF_ERROR(source.read_at(offset, out.first(n)));
    offset += n;
    out = out.subspan(n);
  }
  return Ok();
}

}  // namespace

Status MemorySource::read_at(uint64_t offset, std::span<uint8_t> out) {
  // Comparing against the remaining size instead of adding offset and length keeps a huge offset
  // from wrapping around. A zero-byte read exactly at the end succeeds.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
    return Err("Io error: read past the end of the input");
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return Ok();
}

// ---- StreamReader --------------------------------------------------------------

Result<StreamReader> StreamReader::open(std::span<const uint8_t> bytes) {
  // The reader keeps a view of `bytes`, which must stay valid until the last call to next().
  StreamReader r;
  r.bytes_ = bytes;
  QX_ASSIGN_OR_RETURN(FramedMessage m, read_frame(bytes, 0));
  if (m.end) return ipc_error("stream has no schema message");
  QX_ASSIGN_OR_RETURN(fb::Table msg, fb::Table::root(m.metadata));
  QX_ASSIGN_OR_RETURN(fb::Table header, message_header(msg, f::message::kSchema));
  r.dictionaries_ = std::make_shared<Dictionaries>();
  QX_ASSIGN_OR_RETURN(r.schema_, parse_schema(header, &r.dictionaries_->ids));
  QX_RETURN_IF_ERROR(check_schema_readable(*r.schema_, true));
  for (const auto& fd : r.schema_->fields) dictionary_value_types(*fd->type, r.dictionaries_->value_types);
  // Both lists are indexed together later, so a mismatch here would pair ids with the wrong types
  // or run past the shorter list.
  if (r.dictionaries_->value_types.size() != r.dictionaries_->ids.size())
    return ipc_error("dictionary ids do not match the dictionary fields");
  QX_ASSIGN_OR_RETURN(int64_t body_length, msg.get_i64(f::message::kBodyLength, 0));
  if (body_length < 0 || uint64_t(body_length) > bytes.size() - m.body_pos)
    return ipc_error("message body length out of range");
  // Skips any body the schema message declares, leaving pos_ at the first message after it.
  r.pos_ = m.body_pos + size_t(body_length);
  return r;
}

// Returns an empty optional at the end of the stream and keeps doing so, as done_ stays set.
// Dictionary batches are absorbed on the way, so the caller sees record batches alone.
Result<std::optional<BatchRef>> StreamReader::next() {
  while (!done_) {
    QX_ASSIGN_OR_RETURN(FramedMessage m, read_frame(bytes_, pos_));
    if (m.end) {
      done_ = true;
      break;
    }
    QX_ASSIGN_OR_RETURN(fb::Table msg, fb::Table::root(m.metadata));
    QX_ASSIGN_OR_RETURN(Header header, message_header(msg));
    QX_ASSIGN_OR_RETURN(int64_t body_length, msg.get_i64(f::message::kBodyLength, 0));
    if (body_length < 0 || uint64_t(body_length) > bytes_.size() - m.body_pos)
      return ipc_error("message body length out of range");
    QX_ASSIGN_OR_RETURN(BufferRef body, copy_body(bytes_.data() + m.body_pos, size_t(body_length)));
    if (header.type == f::message::kDictionaryBatch) {
      QX_RETURN_IF_ERROR(read_dictionary(header.table, std::move(body)));
      // pos_ moves only after the message was handled. After an error, another call therefore
      // meets the same message again instead of skipping it.
      pos_ = m.body_pos + size_t(body_length);
      continue;
    }
    if (header.type != f::message::kRecordBatch)
      return ipc_error("unexpected message type " + std::to_string(int(header.type)));
    QX_ASSIGN_OR_RETURN(BatchRef batch, decode_batch(schema_, header.table, std::move(body), dictionaries_.get()));
    pos_ = m.body_pos + size_t(body_length);
    return std::optional<BatchRef>(std::move(batch));
  }
  return std::optional<BatchRef>();
}

Status StreamReader::read_dictionary(const fb::Table& table, BufferRef body) {
  QX_ASSIGN_OR_RETURN(int64_t id, table.get_i64(f::dictionary_batch::kId, 0));
  QX_ASSIGN_OR_RETURN(bool is_delta, table.get_bool(f::dictionary_batch::kIsDelta, false));
  if (is_delta) return ipc_error("delta dictionaries are not supported");
  QX_ASSIGN_OR_RETURN(auto data, table.get_table(f::dictionary_batch::kData));
  if (!data) return ipc_error("dictionary batch without data");
  TypeRef value_type;
  // Finds the value type registered for this id; when fields share the id, the last one decides.
  // If their types differ, dictionary_array reports it for the field that does not match.
  for (size_t i = 0; i < dictionaries_->ids.size(); ++i)
    if (dictionaries_->ids[i] == id) value_type = dictionaries_->value_types[i];
  if (!value_type) return ipc_error("dictionary batch for unknown id " + std::to_string(id));
  // On the wire the values are a record batch with one column, so a one-field schema lets
  // decode_batch do the work with all its checks.
  auto one = arrow::schema({field("", value_type)});
  QX_ASSIGN_OR_RETURN(BatchRef values, decode_batch(one, *data, std::move(body)));
  // A later batch with the same id replaces the values for the record batches that follow. Batches
  // already returned hold their own reference and do not change.
  dictionaries_->values[id] = values->columns[0];
  return Ok();
}

// Reads everything into memory; an error in any message discards the batches collected before it.
Result<StreamContents> read_stream(std::span<const uint8_t> bytes) {
  QX_ASSIGN_OR_RETURN(StreamReader r, StreamReader::open(bytes));
  StreamContents out;
  out.schema = r.schema();
  while (true) {
    QX_ASSIGN_OR_RETURN(auto b, r.next());
    if (!b) break;
    out.batches.push_back(std::move(*b));
  }
  return out;
}

// ---- FileReader ----------------------------------------------------------------

Result<FileReader> FileReader::open(Source& source) {
  FileReader r;
  // Kept as a plain pointer, so the source must outlive the reader and its read_batch calls.
  r.source_ = &source;
  QX_ASSIGN_OR_RETURN(uint64_t size, source.size());
  // The header is the 6-byte magic padded to 8, and the trailer is a 4-byte footer length followed
  // by the 6-byte magic.
  constexpr uint64_t kHeaderBytes = 8, kTrailerBytes = 10;
  if (size < kHeaderBytes + kTrailerBytes) return ipc_error("file too small to be an Arrow file");
  uint8_t head[6];
  QX_RETURN_IF_ERROR(read_fully(source, 0, head));
  if (std::memcmp(head, f::kFileMagic, 6) != 0) return ipc_error("missing leading file magic");
  uint8_t tail[kTrailerBytes];
  QX_RETURN_IF_ERROR(read_fully(source, size - kTrailerBytes, tail));
  if (std::memcmp(tail + 4, f::kFileMagic, 6) != 0) return ipc_error("missing trailing file magic");
  const int32_t footer_length = load<int32_t>(tail);
  if (footer_length <= 0 || uint64_t(footer_length) > size - kHeaderBytes - kTrailerBytes)
    return ipc_error("footer length " + std::to_string(footer_length) + " out of range");
  // The footer sits right before the trailer, and batches must end before it. In a file of 1000
  // bytes with a 200-byte footer, data_end_ is 790 and the footer covers bytes 790 to 989.
  r.data_end_ = size - kTrailerBytes - uint64_t(footer_length);
  std::vector<uint8_t> footer(static_cast<size_t>(footer_length));
  QX_RETURN_IF_ERROR(read_fully(source, r.data_end_, footer));
  QX_ASSIGN_OR_RETURN(fb::Table ft, fb::Table::root(footer));
  QX_ASSIGN_OR_RETURN(int16_t version, ft.get_i16(f::footer::kVersion, 0));
  if (version < f::kV4 || version > f::kV5)
    return ipc_error("metadata version " + std::to_string(version) + " not supported");
  QX_ASSIGN_OR_RETURN(auto schema_table, ft.get_table(f::footer::kSchema));
  if (!schema_table) return ipc_error("footer without schema");
  QX_ASSIGN_OR_RETURN(r.schema_, parse_schema(*schema_table));
  QX_RETURN_IF_ERROR(check_schema_readable(*r.schema_, false));
  QX_ASSIGN_OR_RETURN(auto dictionaries, ft.get_vector(f::footer::kDictionaries, f::footer::kBlockSize));
  if (dictionaries && dictionaries->size() > 0) return ipc_error("dictionary batches are not supported");
  QX_ASSIGN_OR_RETURN(auto blocks, ft.get_vector(f::footer::kRecordBatches, f::footer::kBlockSize));
  if (blocks) {
    for (uint32_t i = 0; i < blocks->size(); ++i) {
      const uint8_t* p = blocks->element(i);
      // Bytes 12 to 15 are padding, so the body length is at 16. The values are copied because
      // `footer` is freed when this function returns.
      Block b{load<int64_t>(p), load<int32_t>(p + 8), load<int64_t>(p + 16)};
      // The order of the conditions matters: signs are checked before the casts to unsigned, and
      // each subtraction follows the test that keeps it from wrapping.
      const bool inside = b.offset >= int64_t(kHeaderBytes) && b.metadata_length > 0 &&
                          b.body_length >= 0 && uint64_t(b.offset) <= r.data_end_ &&
                          uint64_t(b.metadata_length) <= r.data_end_ - uint64_t(b.offset) &&
                          uint64_t(b.body_length) <=
                              r.data_end_ - uint64_t(b.offset) - uint64_t(b.metadata_length);
      if (!inside) return ipc_error("record batch block " + std::to_string(i) + " outside the file");
      r.blocks_.push_back(b);
    }
  }
  return r;
}

// Depends on nothing but the block index, so batches can be read in any order or more than once.
// An index past the end gives an empty optional, not an error.
Result<std::optional<BatchRef>> FileReader::read_batch(size_t i) {
  if (i >= blocks_.size()) return std::optional<BatchRef>();
  const Block& b = blocks_[i];
  std::vector<uint8_t> meta(size_t(b.metadata_length));
  QX_RETURN_IF_ERROR(read_fully(*source_, uint64_t(b.offset), meta));
  QX_ASSIGN_OR_RETURN(FramedMessage m, read_frame(meta, 0));
  if (m.end) return ipc_error("record batch block holds an end-of-stream marker");
  QX_ASSIGN_OR_RETURN(fb::Table msg, fb::Table::root(m.metadata));
  QX_ASSIGN_OR_RETURN(fb::Table header, message_header(msg, f::message::kRecordBatch));
  QX_ASSIGN_OR_RETURN(int64_t body_length, msg.get_i64(f::message::kBodyLength, 0));
  // The message may declare less than its block but not more, since open() checked just the
  // block's extent against the file.
  if (body_length < 0 || body_length > b.body_length)
    return ipc_error("message body length disagrees with its block");
  QX_ASSIGN_OR_RETURN(auto body, body_buffer(size_t(body_length)));
  // The body starts where the block's metadata ends, not at m.body_pos, which can be smaller if
  // the frame is shorter than its block. Reading straight into the aligned buffer saves a second
  // copy.
  QX_RETURN_IF_ERROR(read_fully(*source_, uint64_t(b.offset) + uint64_t(b.metadata_length),
                                {body->mutable_data(), size_t(body_length)}));
  QX_ASSIGN_OR_RETURN(BatchRef batch, decode_batch(schema_, header, std::move(body)));
  return std::optional<BatchRef>(std::move(batch));
}

}  // namespace quorlix::arrow::ipc
