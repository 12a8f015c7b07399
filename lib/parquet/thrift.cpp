/*
 * Decodes Thrift compact bytes through a cursor that moves forward as values are read, and encodes
 * field and list headers for the writing side. Field ids are stored as differences from the
 * previous id, so both sides keep the last id and stack it when a nested struct opens. Multi-byte
 * integers go through the varint decoder, with zigzag undone for signed values. Skipping uses the
 * same primitives, so an unknown field leaves the cursor exactly where reading it would have.
 */
#include "parquet/thrift.h"

#include <cstring>

#include "parquet/error.h"

namespace quorlix::parquet::thrift {

namespace {
// Zigzag keeps small negative numbers short: raw 3 gives 1 ^ -1 = -2, and raw 4 gives 2.
inline int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }
}  // namespace

// Takes seven bits per byte, lowest first, while the high bit is set: 0xAC 0x02 gives 44 + (2 <<
// 7) = 300.
Result<uint64_t> CompactReader::varint() {
  uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p_ >= end_) return parquet_error("truncated Thrift varint");
    uint8_t b = *p_++;
    // Nine bytes supply 63 bits, so the tenth may add only bit 0; anything higher would be shifted
    // out silently.
    if (shift == 63 && (b & 0x7e)) return parquet_error("Thrift varint overflows 64 bits");
    result |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return result;
  }
  return parquet_error("Thrift varint too long");
}

Status CompactReader::begin_struct() {
  if (++depth_ > kMaxDepth) return parquet_error("Thrift structs nested too deeply");
  // Ids restart from zero inside a struct, so the parent's last id is parked here until end_struct
  // restores it. The two calls must pair up.
  id_stack_.push_back(last_id_);
  last_id_ = 0;
  return Ok();
}

Result<bool> CompactReader::next_field(int16_t& id, CType& type) {
  if (p_ >= end_) return parquet_error("truncated Thrift struct");
  uint8_t b = *p_++;
  if (b == 0) return false;
  // The low nibble is the type and the high nibble the id step. After id 4, byte 0x35 means type 5
  // (I32) and id 7; a zero step means the full id follows as a varint.
  uint8_t t = b & 0x0f;
  if (t > 12) return parquet_error("invalid Thrift field type " + std::to_string(t));
  type = CType(t);
  uint8_t delta = b >> 4;
  if (delta) {
    id = int16_t(last_id_ + delta);
  } else {
    QX_ASSIGN_OR_RETURN(uint64_t raw, varint());
    int64_t v = unzigzag(raw);
    if (v < INT16_MIN || v > INT16_MAX) return parquet_error("invalid Thrift field id");
    id = int16_t(v);
  }
  last_id_ = id;
  return true;
}

Result<bool> CompactReader::read_bool(CType type) {
  if (type == CType::BoolTrue) return true;
  if (type == CType::BoolFalse) return false;
  return parquet_error("Thrift field is not a boolean");
}

Result<bool> CompactReader::read_list_bool() {
  if (p_ >= end_) return parquet_error("truncated Thrift boolean");
  // Inside a list a boolean takes a byte of its own, unlike a struct field, whose type nibble
  // holds the value.
  return *p_++ == 1;
}

Result<int32_t> CompactReader::read_i32() {
  QX_ASSIGN_OR_RETURN(uint64_t raw, varint());
  int64_t v = unzigzag(raw);
  if (v < INT32_MIN || v > INT32_MAX) return parquet_error("Thrift i32 out of range");
  return int32_t(v);
}

Result<int64_t> CompactReader::read_i64() {
  QX_ASSIGN_OR_RETURN(uint64_t raw, varint());
  return unzigzag(raw);
}

Result<int8_t> CompactReader::read_byte() {
  if (p_ >= end_) return parquet_error("truncated Thrift byte");
  return int8_t(*p_++);
}

Result<double> CompactReader::read_double() {
  if (end_ - p_ < 8) return parquet_error("truncated Thrift double");
  double d;
  std::memcpy(&d, p_, 8);
  p_ += 8;
  return d;
}

Result<std::string_view> CompactReader::read_binary() {
  QX_ASSIGN_OR_RETURN(uint64_t n, varint());
  // Compares against the bytes left instead of adding n to the pointer, which a huge n could
  // overflow. The returned view points into the caller's buffer and is valid only as long as that
  // buffer.
  if (n > uint64_t(end_ - p_)) return parquet_error("Thrift string runs past its buffer");
  std::string_view v(reinterpret_cast<const char*>(p_), size_t(n));
  p_ += n;
  return v;
}

Status CompactReader::list_header(CType& element_type, int64_t& count) {
  if (p_ >= end_) return parquet_error("truncated Thrift list");
  uint8_t b = *p_++;
  uint8_t t = b & 0x0f;
  if (t > 12 || t == 0) return parquet_error("invalid Thrift list element type");
  element_type = CType(t);
  uint64_t n = b >> 4;
  // Counts up to 14 fit in the high nibble; 15 announces that the real count follows as a varint.
  if (n == 15) {
    QX_ASSIGN_OR_RETURN(n, varint());
  }
  // Every element takes at least one byte, so a count beyond the bytes left
  // is a lie that would make callers reserve absurd sizes.
  if (n > uint64_t(end_ - p_)) return parquet_error("Thrift list longer than its buffer");
  count = int64_t(n);
  return Ok();
}

Status CompactReader::skip(CType type) { return skip_inner(type, depth_); }

// The depth argument also grows through lists and maps, which never touch depth_, so a list of
// lists is bounded as well as nested structs.
Status CompactReader::skip_inner(CType type, int depth) {
  if (depth > kMaxDepth) return parquet_error("Thrift structs nested too deeply");
  switch (type) {
    case CType::BoolTrue:
    case CType::BoolFalse:
      return Ok();
    case CType::Byte:
      if (p_ >= end_) return parquet_error("truncated Thrift byte");
      ++p_;
      return Ok();
    case CType::I16:
    case CType::I32:
    case CType::I64: {
      QX_ASSIGN_OR_RETURN(uint64_t v, varint());
      (void)v;
      return Ok();
    }
    case CType::Double:
      if (end_ - p_ < 8) return parquet_error("truncated Thrift double");
      p_ += 8;
      return Ok();
    case CType::Binary: {
      QX_ASSIGN_OR_RETURN(auto v, read_binary());
      (void)v;
      return Ok();
    }
    case CType::List:
    case CType::Set: {
      CType et;
      int64_t n;
      QX_RETURN_IF_ERROR(list_header(et, n));
      for (int64_t i = 0; i < n; ++i) {
        if (et == CType::BoolTrue || et == CType::BoolFalse) {
          QX_RETURN_IF_ERROR(read_list_bool());
        } else {
          QX_RETURN_IF_ERROR(skip_inner(et, depth + 1));
        }
      }
      return Ok();
    }
    case CType::Map: {
      QX_ASSIGN_OR_RETURN(uint64_t n, varint());
      // An empty map ends after its count; reading a key/value type byte here would swallow the
      // next field's header.
      if (n == 0) return Ok();
      if (n > uint64_t(end_ - p_)) return parquet_error("Thrift map longer than its buffer");
      if (p_ >= end_) return parquet_error("truncated Thrift map");
      uint8_t kv = *p_++;
      CType kt = CType(kv >> 4), vt = CType(kv & 0x0f);
      if (uint8_t(kt) > 12 || uint8_t(vt) > 12) return parquet_error("invalid Thrift map types");
      for (uint64_t i = 0; i < n; ++i) {
        for (CType t : {kt, vt}) {
          if (t == CType::BoolTrue || t == CType::BoolFalse) {
            QX_RETURN_IF_ERROR(read_list_bool());
          } else {
            QX_RETURN_IF_ERROR(skip_inner(t, depth + 1));
          }
        }
      }
      return Ok();
    }
    case CType::Struct: {
      // Needed even though the contents are dropped: without it the inner ids would overwrite
      // last_id_ and the next sibling field would decode to a wrong id.
      QX_RETURN_IF_ERROR(begin_struct());
      while (true) {
        int16_t id;
        CType t;
        QX_ASSIGN_OR_RETURN(bool more, next_field(id, t));
        if (!more) break;
        QX_RETURN_IF_ERROR(skip_inner(t, depth + 1));
      }
      end_struct();
      return Ok();
    }
    case CType::Stop:
      break;
  }
  return parquet_error("invalid Thrift type");
}

void CompactWriter::field(int16_t id, CType type) {
  int delta = id - last_id_;
  // The short form holds steps 1 to 15. Id 20 after id 2 is a step of 18, so the type byte is
  // followed by zigzag 40; repeated or descending ids take this route too.
  if (delta > 0 && delta <= 15) {
    out_.push_back(char((delta << 4) | uint8_t(type)));
  } else {
    out_.push_back(char(uint8_t(type)));
    varint(zigzag(id));
  }
  last_id_ = id;
}

void CompactWriter::field_bool(int16_t id, bool v) { field(id, v ? CType::BoolTrue : CType::BoolFalse); }

void CompactWriter::list_header(CType element, size_t count) {
  if (count < 15) {
    out_.push_back(char((count << 4) | uint8_t(element)));
  } else {
    out_.push_back(char(0xf0 | uint8_t(element)));
    varint(count);
  }
}

}  // namespace quorlix::parquet::thrift
