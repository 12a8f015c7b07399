/*
 * Translates between Thrift compact protocol bytes and the structs for the file footer and the
 * page headers. Decoding is a tree of read_struct calls over one shared CompactReader: a callback
 * switches on the field id, stores the value or descends, and hands anything it does not want back
 * to be skipped. Since the reader only moves forward, each value has to be consumed exactly once.
 * Errors travel up through the Status macros, so a caller gets a whole result or none. Encoding
 * walks the same structs with a CompactWriter, and the field ids on both sides have to stay in
 * step.
 */
#include "parquet/metadata.h"

#include "parquet/error.h"
#include "parquet/thrift.h"

namespace quorlix::parquet {

using thrift::CompactReader;
using thrift::CompactWriter;
using thrift::CType;

// The switch has no default case, so a compiler can warn about an enumerator left out. A number
// cast from a file that matches no enumerator falls through to UNKNOWN.
const char* physical_type_name(PhysicalType t) {
  switch (t) {
    case PhysicalType::Boolean: return "BOOLEAN";
    case PhysicalType::Int32: return "INT32";
    case PhysicalType::Int64: return "INT64";
    case PhysicalType::Int96: return "INT96";
    case PhysicalType::Float: return "FLOAT";
    case PhysicalType::Double: return "DOUBLE";
    case PhysicalType::ByteArray: return "BYTE_ARRAY";
    case PhysicalType::FixedLenByteArray: return "FIXED_LEN_BYTE_ARRAY";
  }
  return "UNKNOWN";
}

// The codec number is the index into the table, so the order of the names is fixed and the bound
// has to grow with them. Numbers outside it, negative ones too, still give a usable text: 8
// becomes "codec 8".
std::string codec_name(int32_t codec) {
  static const char* names[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW"};
  if (codec >= 0 && codec < 8) return names[codec];
  return "codec " + std::to_string(codec);
}

// Indexed like codec_name. GROUP_VAR_INT fills slot 1 so that the later names keep their numbers:
// 2 is PLAIN_DICTIONARY and 8 is RLE_DICTIONARY, while 10 gives "encoding 10".
std::string encoding_name(int32_t encoding) {
  static const char* names[] = {"PLAIN", "GROUP_VAR_INT", "PLAIN_DICTIONARY", "RLE", "BIT_PACKED",
                                "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY",
                                "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
  if (encoding >= 0 && encoding < 10) return names[encoding];
  return "encoding " + std::to_string(encoding);
}

namespace {

// Field-type checks: a field whose wire type differs from the schema's is
// skipped like an unknown field rather than misread.
bool is_int(CType t) { return t == CType::I32 || t == CType::I16 || t == CType::Byte; }
// In the compact protocol a boolean field carries its value in the field type and has no bytes of
// its own. That is why two types count as boolean and why read_bool is handed the type.
bool is_bool(CType t) { return t == CType::BoolTrue || t == CType::BoolFalse; }

// Runs `on_field(id, type)` for every field of a struct; on_field returns
// Result<bool>: true when it consumed the value, false to skip it.
template <class F>
Status read_struct(CompactReader& r, F&& on_field) {
  // An error returns from here without reaching end_struct. The callers pass it straight up to the
  // decode functions, where the reader is a local that goes away, so the unfinished nesting is not
  // read from again.
  QX_RETURN_IF_ERROR(r.begin_struct());
  while (true) {
    int16_t id;
    CType type;
    QX_ASSIGN_OR_RETURN(bool more, r.next_field(id, type));
    if (!more) break;
    // A callback that returns false must not have touched the value, because skip starts at its
    // first byte. Returning true without reading the value would make its bytes pass for the next
    // field header.
    QX_ASSIGN_OR_RETURN(bool used, on_field(id, type));
    if (!used) QX_RETURN_IF_ERROR(r.skip(type));
  }
  r.end_struct();
  return Ok();
}

// Calls on_element once per element, and each call must consume exactly one. The caller's vector
// grows as elements are really read; nothing is reserved from the count in the header, which may
// be far larger than the data behind it.
template <class F>
Status read_list(CompactReader& r, CType want, F&& on_element) {
  CType et;
  int64_t n;
  QX_RETURN_IF_ERROR(r.list_header(et, n));
  if (et != want && !(want == CType::I32 && is_int(et))) {
    // A list of another element type is not an error: its elements are skipped one by one so that
    // the reader ends just past the list, and the caller's vector stays as it was.
    for (int64_t i = 0; i < n; ++i) QX_RETURN_IF_ERROR(r.skip(et));
    return Ok();
  }
  for (int64_t i = 0; i < n; ++i) QX_RETURN_IF_ERROR(on_element());
  return Ok();
}

// False means the wire type did not fit and nothing was read; callers return it straight to
// read_struct, which skips the value, and out keeps what it held. I64 is refused too, so a wide
// value is not cut down to 32 bits.
Result<bool> get_i32(CompactReader& r, CType t, int32_t& out) {
  if (!is_int(t)) return false;
  QX_ASSIGN_OR_RETURN(out, r.read_i32());
  return true;
}
// The optional stays empty when the field is absent or of another type, which keeps a missing
// number apart from a stored 0.
Result<bool> get_i32(CompactReader& r, CType t, std::optional<int32_t>& out) {
  if (!is_int(t)) return false;
  QX_ASSIGN_OR_RETURN(out, r.read_i32());
  return true;
}
// Accepts narrower integers as well: the compact protocol writes I16, I32 and I64 alike as zigzag
// varints, so read_i64 gets the right number from a field sent as I32.
Result<bool> get_i64(CompactReader& r, CType t, int64_t& out) {
  if (!is_int(t) && t != CType::I64) return false;
  QX_ASSIGN_OR_RETURN(out, r.read_i64());
  return true;
}
Result<bool> get_i64(CompactReader& r, CType t, std::optional<int64_t>& out) {
  if (!is_int(t) && t != CType::I64) return false;
  QX_ASSIGN_OR_RETURN(out, r.read_i64());
  return true;
}
// assign copies the bytes, so the decoded metadata does not point into the input buffer, which may
// be released afterwards.
Result<bool> get_string(CompactReader& r, CType t, std::string& out) {
  if (t != CType::Binary) return false;
  QX_ASSIGN_OR_RETURN(auto v, r.read_binary());
  out.assign(v);
  return true;
}
// A value of length zero still fills the optional, so an empty minimum or key-value text differs
// from one that was not written.
Result<bool> get_string(CompactReader& r, CType t, std::optional<std::string>& out) {
  if (t != CType::Binary) return false;
  QX_ASSIGN_OR_RETURN(auto v, r.read_binary());
  out.emplace(v);
  return true;
}

// The unit is a union: which field is present is the whole message, and the struct inside it is
// skipped. Id 1 gives Millis, 2 Micros and 3 Nanos; with any other id the unit keeps its earlier
// value.
Status read_time_unit(CompactReader& r, TimeUnitKind& unit) {
  return read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    if (t != CType::Struct || id < 1 || id > 3) return false;
    unit = id == 1 ? TimeUnitKind::Millis : id == 2 ? TimeUnitKind::Micros : TimeUnitKind::Nanos;
    QX_RETURN_IF_ERROR(r.skip(t));
    return true;
  });
}

// Also a union: the field id selects the kind and the struct under it holds the parameters. If a
// damaged file sets several fields, the last one decides the kind.
Status read_logical_type(CompactReader& r, LogicalType& lt) {
  return read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    if (t != CType::Struct) return false;
    using K = LogicalType::Kind;
    switch (id) {
      case 1: lt.kind = K::String; break;
      case 2: lt.kind = K::Map; break;
      case 3: lt.kind = K::List; break;
      case 4: lt.kind = K::Enum; break;
      case 5:
        lt.kind = K::Decimal;
        QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t f, CType ft) -> Result<bool> {
          // Scale comes before precision on the wire: DECIMAL(10,2) arrives as field 1 = 2 and
          // field 2 = 10.
          if (f == 1) return get_i32(r, ft, lt.scale);
          if (f == 2) return get_i32(r, ft, lt.precision);
          return false;
        }));
        // Returns instead of breaking because the nested read_struct has already consumed the
        // value; the skip after the switch would swallow whatever follows it.
        return true;
      case 6: lt.kind = K::Date; break;
      case 7:
      case 8:
        // Time and timestamp have the same layout, a UTC flag in field 1 and a unit in field 2, so
        // one reader serves both.
        lt.kind = id == 7 ? K::Time : K::Timestamp;
        QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t f, CType ft) -> Result<bool> {
          if (f == 1 && is_bool(ft)) {
            QX_ASSIGN_OR_RETURN(lt.adjusted_to_utc, r.read_bool(ft));
            return true;
          }
          if (f == 2 && ft == CType::Struct) {
            QX_RETURN_IF_ERROR(read_time_unit(r, lt.unit));
            return true;
          }
          return false;
        }));
        return true;
      case 10:
        lt.kind = K::Integer;
        QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t f, CType ft) -> Result<bool> {
          // A Thrift byte is stored raw. Width 64 arrives as 0x40, which read as a zigzag varint
          // would come out as 32, so this test has to stand before the general integer case.
          if (f == 1 && ft == CType::Byte) {
            QX_ASSIGN_OR_RETURN(int8_t w, r.read_byte());
            lt.bit_width = w;
            return true;
          }
          if (f == 1) return get_i32(r, ft, lt.bit_width);
          if (f == 2 && is_bool(ft)) {
            QX_ASSIGN_OR_RETURN(lt.is_signed, r.read_bool(ft));
            return true;
          }
          return false;
        }));
        return true;
      case 11: lt.kind = K::Unknown; break;
      case 12: lt.kind = K::Json; break;
      case 13: lt.kind = K::Bson; break;
      case 14: lt.kind = K::Uuid; break;
      case 15: lt.kind = K::Float16; break;
      case 16: lt.kind = K::Variant; break;
      case 17: lt.kind = K::Geometry; break;
      case 18: lt.kind = K::Geography; break;
      // Ids without a case, 9 among them, become Other with the id kept, so a caller can still
      // name the annotation it does not know.
      default: lt.kind = K::Other; lt.other_id = id; break;
    }
    // Reached by the kinds that left the switch with break: their struct is still unread, and
    // whatever it contains is dropped.
    QX_RETURN_IF_ERROR(r.skip(t));
    return true;
  });
}

// Decodes one node of the schema, which the format stores as a flat depth-first list; num_children
// is what lets a caller rebuild the tree. Scale and precision here belong to the converted type,
// while a logical decimal has its own pair inside e.logical. The two are not compared.
Status read_schema_element(CompactReader& r, SchemaElement& e) {
  return read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    switch (id) {
      case 1: return get_i32(r, t, e.type);
      case 2: return get_i32(r, t, e.type_length);
      case 3: return get_i32(r, t, e.repetition);
      case 4: return get_string(r, t, e.name);
      case 5: return get_i32(r, t, e.num_children);
      case 6: return get_i32(r, t, e.converted_type);
      case 7: return get_i32(r, t, e.scale);
      case 8: return get_i32(r, t, e.precision);
      case 9: return get_i32(r, t, e.field_id);
      case 10:
        if (t != CType::Struct) return false;
        QX_RETURN_IF_ERROR(read_logical_type(r, e.logical));
        return true;
    }
    return false;
  });
}

// The format deprecated fields 1 and 2 in favour of 5 and 6 because the sort order behind the old
// bounds was not well defined. Both pairs are kept apart so that the consumer can choose. Bounds
// stay as encoded bytes, since the column type is not known here.
Status read_statistics(CompactReader& r, Statistics& s) {
  return read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    switch (id) {
      case 1: return get_string(r, t, s.max);
      case 2: return get_string(r, t, s.min);
      case 3: return get_i64(r, t, s.null_count);
      case 4: return get_i64(r, t, s.distinct_count);
      case 5: return get_string(r, t, s.max_value);
      case 6: return get_string(r, t, s.min_value);
    }
    return false;
  });
}

// Offsets, sizes, counts and the codec are stored as read, negative ones included; whoever uses
// them has to check them against the file.
Status read_column_metadata(CompactReader& r, ColumnMetaData& m) {
  return read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    switch (id) {
      case 1: return get_i32(r, t, m.type);
      case 2:
        if (t != CType::List) return false;
        QX_RETURN_IF_ERROR(read_list(r, CType::I32, [&]() -> Status {
          QX_ASSIGN_OR_RETURN(int32_t v, r.read_i32());
          m.encodings.push_back(v);
          return Ok();
        }));
        return true;
      case 3:
        if (t != CType::List) return false;
        QX_RETURN_IF_ERROR(read_list(r, CType::Binary, [&]() -> Status {
          QX_ASSIGN_OR_RETURN(auto v, r.read_binary());
          m.path_in_schema.emplace_back(v);
          return Ok();
        }));
        return true;
      case 4: return get_i32(r, t, m.codec);
      case 5: return get_i64(r, t, m.num_values);
      case 6: return get_i64(r, t, m.total_uncompressed_size);
      case 7: return get_i64(r, t, m.total_compressed_size);
      case 9: return get_i64(r, t, m.data_page_offset);
      case 11: return get_i64(r, t, m.dictionary_page_offset);
      case 12:
        if (t != CType::Struct) return false;
        // Filled before reading, so an empty statistics struct gives a present Statistics with no
        // values set, unlike a missing field.
        m.statistics.emplace();
        QX_RETURN_IF_ERROR(read_statistics(r, *m.statistics));
        return true;
    }
    return false;
  });
}

Status read_column_chunk(CompactReader& r, ColumnChunk& c) {
  return read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    switch (id) {
      case 1: return get_string(r, t, c.file_path);
      case 2: return get_i64(r, t, c.file_offset);
      case 3:
        if (t != CType::Struct) return false;
        c.meta_data.emplace();
        QX_RETURN_IF_ERROR(read_column_metadata(r, *c.meta_data));
        return true;
      case 8:
      case 9:
        // Mere presence of either encryption field sets the flag. Returning false then has
        // read_struct skip the contents, so the footer still decodes and the caller can refuse
        // just this column.
        c.encrypted = true;
        return false;
    }
    return false;
  });
}

Status read_row_group(CompactReader& r, RowGroup& g) {
  return read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    switch (id) {
      case 1:
        if (t != CType::List) return false;
        QX_RETURN_IF_ERROR(read_list(r, CType::Struct, [&]() -> Status {
          // The element is appended first and filled in place. If reading fails halfway, the
          // partial element is lost with the whole result.
          g.columns.emplace_back();
          return read_column_chunk(r, g.columns.back());
        }));
        return true;
      case 2: return get_i64(r, t, g.total_byte_size);
      case 3: return get_i64(r, t, g.num_rows);
    }
    return false;
  });
}

}  // namespace

// `data` must point at the first byte of the Thrift struct. Required fields are not enforced: one
// that is missing keeps its default, so the caller has to check what it depends on. Bytes after
// the end of the struct are ignored.
Result<FileMetaData> decode_file_metadata(const uint8_t* data, size_t size) {
  CompactReader r(data, size);
  FileMetaData m;
  QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    switch (id) {
      case 1: return get_i32(r, t, m.version);
      case 2:
        if (t != CType::List) return false;
        QX_RETURN_IF_ERROR(read_list(r, CType::Struct, [&]() -> Status {
          m.schema.emplace_back();
          return read_schema_element(r, m.schema.back());
        }));
        return true;
      case 3: return get_i64(r, t, m.num_rows);
      case 4:
        if (t != CType::List) return false;
        QX_RETURN_IF_ERROR(read_list(r, CType::Struct, [&]() -> Status {
          m.row_groups.emplace_back();
          return read_row_group(r, m.row_groups.back());
        }));
        return true;
      case 5:
        if (t != CType::List) return false;
        QX_RETURN_IF_ERROR(read_list(r, CType::Struct, [&]() -> Status {
          KeyValue kv;
          QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t f, CType ft) -> Result<bool> {
            if (f == 1) return get_string(r, ft, kv.key);
            if (f == 2) return get_string(r, ft, kv.value);
            return false;
          }));
          m.key_value_metadata.push_back(std::move(kv));
          return Ok();
        }));
        return true;
      case 6: return get_string(r, t, m.created_by);
      case 8:
        // As for a column, presence alone sets the flag and the contents are skipped.
        m.encrypted = true;
        return false;
    }
    return false;
  }));
  return m;
}

// A page header has no length in front of it, so `size` may cover more than the header, and
// header_size reports where it ended: if the header takes 21 of 100 bytes, the page body starts at
// data + 21. It is set only on success.
Result<PageHeader> decode_page_header(const uint8_t* data, size_t size, size_t& header_size) {
  CompactReader r(data, size);
  PageHeader h;
  QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t id, CType t) -> Result<bool> {
    switch (id) {
      case 1: return get_i32(r, t, h.type);
      case 2: return get_i32(r, t, h.uncompressed_page_size);
      case 3: return get_i32(r, t, h.compressed_page_size);
      case 5:
        if (t != CType::Struct) return false;
        // The optional records that this struct was present. Nothing compares it with h.type, so a
        // caller must test it before use even when the type announces a data page.
        h.data_page.emplace();
        QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t f, CType ft) -> Result<bool> {
          auto& p = *h.data_page;
          switch (f) {
            case 1: return get_i32(r, ft, p.num_values);
            case 2: return get_i32(r, ft, p.encoding);
            case 3: return get_i32(r, ft, p.definition_level_encoding);
            case 4: return get_i32(r, ft, p.repetition_level_encoding);
          }
          return false;
        }));
        return true;
      case 7:
        if (t != CType::Struct) return false;
        h.dictionary_page.emplace();
        QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t f, CType ft) -> Result<bool> {
          auto& p = *h.dictionary_page;
          if (f == 1) return get_i32(r, ft, p.num_values);
          if (f == 2) return get_i32(r, ft, p.encoding);
          return false;
        }));
        return true;
      case 8:
        if (t != CType::Struct) return false;
        h.data_page_v2.emplace();
        QX_RETURN_IF_ERROR(read_struct(r, [&](int16_t f, CType ft) -> Result<bool> {
          auto& p = *h.data_page_v2;
          switch (f) {
            case 1: return get_i32(r, ft, p.num_values);
            case 2: return get_i32(r, ft, p.num_nulls);
            case 3: return get_i32(r, ft, p.num_rows);
            case 4: return get_i32(r, ft, p.encoding);
            case 5: return get_i32(r, ft, p.definition_levels_byte_length);
            case 6: return get_i32(r, ft, p.repetition_levels_byte_length);
            // The format makes this flag optional, so when it is missing the value PageHeader
            // starts with stays in force.
            case 7:
              if (!is_bool(ft)) return false;
              QX_ASSIGN_OR_RETURN(p.is_compressed, r.read_bool(ft));
              return true;
          }
          return false;
        }));
        return true;
    }
    return false;
  }));
  // Read after the outer struct has ended, so the stop byte and any skipped fields are counted.
  header_size = r.position();
  return h;
}

// ---- Encoding ---------------------------------------------------------------

namespace {

// Unset values are left out instead of written as 0 or empty, so they are still unset when read
// back. Ids go out in rising order, which lets the compact protocol store each as a small step
// from the one before.
void write_statistics(CompactWriter& w, const Statistics& s) {
  if (s.max) w.field_binary(1, *s.max);
  if (s.min) w.field_binary(2, *s.min);
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.distinct_count) w.field_i64(4, *s.distinct_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
}

// The caller opens field 10 and closes it again; this fills in the union member. A kind without
// parameters is an empty struct, as the field id already says everything.
void write_logical_type(CompactWriter& w, const LogicalType& lt) {
  using K = LogicalType::Kind;
  switch (lt.kind) {
    case K::String: w.field_struct(1); w.end_struct(); break;
    case K::Decimal:
      w.field_struct(5);
      w.field_i32(1, lt.scale);
      w.field_i32(2, lt.precision);
      w.end_struct();
      break;
    case K::Date: w.field_struct(6); w.end_struct(); break;
    case K::Integer:
      w.field_struct(10);
      w.field(1, CType::Byte);
      w.raw_byte(uint8_t(int8_t(lt.bit_width)));  // a Thrift byte is raw, not a varint
      w.field_bool(2, lt.is_signed);
      w.end_struct();
      break;
    default: break;
  }
}

}  // namespace

std::string encode_file_metadata(const FileMetaData& m) {
  CompactWriter w;
  w.begin_struct();
  w.field_i32(1, m.version);
  // The list header states the count up front, so the loop must write exactly that many structs.
  // Leaving one out would make a reader take the bytes that follow for an element.
  w.field_list(2, CType::Struct, m.schema.size());
  for (const auto& e : m.schema) {
    w.begin_struct();
    if (e.type) w.field_i32(1, *e.type);
    if (e.type && *e.type == int32_t(PhysicalType::FixedLenByteArray)) w.field_i32(2, e.type_length);
    if (e.repetition) w.field_i32(3, *e.repetition);
    w.field_binary(4, e.name);
    // An element has either a type or children: a leaf is written with its type, a group with its
    // child count. A reader tells the two apart by which field is there.
    if (!e.type) w.field_i32(5, e.num_children);
    if (e.converted_type) w.field_i32(6, *e.converted_type);
    // These two fields accompany the older converted type. A decimal described only by its logical
    // type carries scale and precision inside field 10.
    if (e.converted_type && *e.converted_type == int32_t(ConvertedType::Decimal)) {
      w.field_i32(7, e.scale);
      w.field_i32(8, e.precision);
    }
    if (e.field_id) w.field_i32(9, *e.field_id);
    if (e.logical.kind != LogicalType::Kind::None) {
      w.field_struct(10);
      write_logical_type(w, e.logical);
      w.end_struct();
    }
    w.end_struct();
  }
  w.field_i64(3, m.num_rows);
  w.field_list(4, CType::Struct, m.row_groups.size());
  for (const auto& g : m.row_groups) {
    w.begin_struct();
    w.field_list(1, CType::Struct, g.columns.size());
    for (const auto& c : g.columns) {
      w.begin_struct();
      if (c.file_path) w.field_binary(1, *c.file_path);
      w.field_i64(2, c.file_offset);
      if (c.meta_data) {
        const auto& cm = *c.meta_data;
        w.field_struct(3);
        w.field_i32(1, cm.type);
        w.field_list(2, CType::I32, cm.encodings.size());
        // List elements have no field headers, hence the bare i32 and binary calls in place of the
        // field_ ones.
        for (int32_t e : cm.encodings) w.i32(e);
        w.field_list(3, CType::Binary, cm.path_in_schema.size());
        for (const auto& p : cm.path_in_schema) w.binary(p);
        w.field_i32(4, cm.codec);
        w.field_i64(5, cm.num_values);
        w.field_i64(6, cm.total_uncompressed_size);
        w.field_i64(7, cm.total_compressed_size);
        w.field_i64(9, cm.data_page_offset);
        // Left out when the chunk has no dictionary page, as a written 0 would read back as a real
        // offset.
        if (cm.dictionary_page_offset) w.field_i64(11, *cm.dictionary_page_offset);
        if (cm.statistics) {
          w.field_struct(12);
          write_statistics(w, *cm.statistics);
          w.end_struct();
        }
        w.end_struct();
      }
      w.end_struct();
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    w.end_struct();
  }
  // The list is optional in the format, so an empty one is omitted altogether; decoding gives an
  // empty vector either way.
  if (!m.key_value_metadata.empty()) {
    w.field_list(5, CType::Struct, m.key_value_metadata.size());
    for (const auto& kv : m.key_value_metadata) {
      w.begin_struct();
      w.field_binary(1, kv.key);
      if (kv.value) w.field_binary(2, *kv.value);
      w.end_struct();
    }
  }
  if (m.created_by) w.field_binary(6, *m.created_by);
  w.end_struct();
  return w.take();
}

// Writes what it is given: the caller sets the sizes beforehand and fills the one page struct that
// matches h.type, since neither is derived or checked here. The ids mirror decode_page_header.
std::string encode_page_header(const PageHeader& h) {
  CompactWriter w;
  w.begin_struct();
  w.field_i32(1, h.type);
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  if (h.data_page) {
    w.field_struct(5);
    w.field_i32(1, h.data_page->num_values);
    w.field_i32(2, h.data_page->encoding);
    w.field_i32(3, h.data_page->definition_level_encoding);
    w.field_i32(4, h.data_page->repetition_level_encoding);
    w.end_struct();
  }
  if (h.dictionary_page) {
    w.field_struct(7);
    w.field_i32(1, h.dictionary_page->num_values);
    w.field_i32(2, h.dictionary_page->encoding);
    w.end_struct();
  }
  if (h.data_page_v2) {
    const auto& p = *h.data_page_v2;
    w.field_struct(8);
    w.field_i32(1, p.num_values);
    w.field_i32(2, p.num_nulls);
    w.field_i32(3, p.num_rows);
    w.field_i32(4, p.encoding);
    w.field_i32(5, p.definition_levels_byte_length);
    w.field_i32(6, p.repetition_levels_byte_length);
    // Written for both values, so a reader does not have to fall back on the default.
    w.field_bool(7, p.is_compressed);
    w.end_struct();
  }
  w.end_struct();
  return w.take();
}

}  // namespace quorlix::parquet
