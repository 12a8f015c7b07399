/*
 * Converts between Arrow schemas and the flatbuffer messages that carry them, and between bytes
 * and base64 text. Writing works bottom up: encode_schema_message calls build_schema,
 * SchemaEncoder builds the type, children and metadata of a field before the table that refers to
 * them, and frame_message adds the length prefix and padding. Reading starts in
 * decode_schema_message, passes through parse_schema into parse_field, which recurses through
 * parse_children and hands the finished children to parse_type. Both directions use the same slot
 * numbers and the same depth limit, so a change on one side needs its match on the other.
 */
#include "arrow/ipc/schema.h"

#include "arrow/ipc/format.h"

namespace quorlix::arrow::ipc {

namespace f = format;

namespace {

std::unexpected<std::string> ipc_error(std::string what) { return Err("Ipc error: " + what); }

// A plain cast, so it relies on TimeUnit's enumerators keeping that order; time_unit() is its
// inverse and casts back the same way.
int16_t unit_code(TimeUnit u) { return int16_t(u); }  // SECOND..NANOSECOND = 0..3

// Holds the state of one schema's encoding. The id counter must be shared by all top-level fields,
// so build_schema uses a single encoder for the whole schema; a new one per field would hand out
// the same ids again.
struct SchemaEncoder {
  fb::Builder& b;
  int64_t next_dictionary_id = kFirstDictionaryId;

  // Adds the type-specific table of `t` (the Type union's value) and returns
  // its union tag.
  Result<std::pair<uint8_t, fb::Ref>> type_table(const DataType& t) {
    // The bare slot numbers below are the ones parse_type and int_type read back. Types without
    // parameters still get an empty table, so each supported type yields a table ref along with
    // its tag.
    auto tb = b.table();
    uint8_t tag = 0;
    auto int_type = [&](int bits, bool is_signed) {
      tb.add_i32(0, bits);
      tb.add_bool(1, is_signed);
      tag = f::type::kInt;
    };
    switch (t.id) {
      case TypeId::Null: tag = f::type::kNull; break;
      case TypeId::Boolean: tag = f::type::kBool; break;
      case TypeId::Int8: int_type(8, true); break;
      case TypeId::Int16: int_type(16, true); break;
      case TypeId::Int32: int_type(32, true); break;
      case TypeId::Int64: int_type(64, true); break;
      case TypeId::UInt8: int_type(8, false); break;
      case TypeId::UInt16: int_type(16, false); break;
      case TypeId::UInt32: int_type(32, false); break;
      case TypeId::UInt64: int_type(64, false); break;
      case TypeId::Float16:
      case TypeId::Float32:
      case TypeId::Float64:
        // Precision codes: 0 is half, 1 is single, 2 is double, matching the checks in parse_type.
        tb.add_i16(0, t.id == TypeId::Float16 ? 0 : t.id == TypeId::Float32 ? 1 : 2);
        tag = f::type::kFloatingPoint;
        break;
      case TypeId::Decimal128:
      case TypeId::Decimal256:
        tb.add_i32(0, t.precision);
        tb.add_i32(1, t.scale);
        tb.add_i32(2, t.id == TypeId::Decimal128 ? 128 : 256);
        tag = f::type::kDecimal;
        break;
      case TypeId::Utf8: tag = f::type::kUtf8; break;
      case TypeId::LargeUtf8: tag = f::type::kLargeUtf8; break;
      case TypeId::Binary: tag = f::type::kBinary; break;
      case TypeId::LargeBinary: tag = f::type::kLargeBinary; break;
      case TypeId::FixedSizeBinary:
        tb.add_i32(0, t.byte_width);
        tag = f::type::kFixedSizeBinary;
        break;
      case TypeId::Date32:
      case TypeId::Date64:
        tb.add_i16(0, t.id == TypeId::Date32 ? 0 : 1);  // DAY, MILLISECOND
        tag = f::type::kDate;
        break;
      case TypeId::Time32:
      case TypeId::Time64:
        tb.add_i16(0, unit_code(t.unit));
        tb.add_i32(1, t.id == TypeId::Time32 ? 32 : 64);
        tag = f::type::kTime;
        break;
      case TypeId::Timestamp:
        tb.add_i16(0, unit_code(t.unit));
        // With no timezone slot 1 is left unset. parse_type tests for presence, so no zone and an
        // empty zone name stay different things.
        if (t.timezone) tb.add_ref(1, b.add_string(*t.timezone));
        tag = f::type::kTimestamp;
        break;
      case TypeId::Duration:
        tb.add_i16(0, unit_code(t.unit));
        tag = f::type::kDuration;
        break;
      case TypeId::Interval:
        tb.add_i16(0, int16_t(t.interval_unit));  // YEAR_MONTH, DAY_TIME, MONTH_DAY_NANO
        tag = f::type::kInterval;
        break;
      case TypeId::List: tag = f::type::kList; break;
      case TypeId::LargeList: tag = f::type::kLargeList; break;
      case TypeId::FixedSizeList:
        // For this type byte_width carries the number of elements per list, not a count of bytes;
        // parse_type reads the slot back as the list size.
        tb.add_i32(0, t.byte_width);
        tag = f::type::kFixedSizeList;
        break;
      case TypeId::Struct: tag = f::type::kStruct; break;
      case TypeId::Map:
        tb.add_bool(0, t.keys_sorted);
        tag = f::type::kMap;
        break;
      default:
        // A Dictionary type also ends up here, since it has no union tag of its own: field()
        // unwraps one level first, so a dictionary whose values are themselves dictionary-encoded
        // is refused.
        return ipc_error("type not supported in IPC: " + t.to_string());
    }
    return std::pair<uint8_t, fb::Ref>{tag, b.add_table(std::move(tb))};
  }

  // Encodes one field and, recursively, its children. A dictionary-encoded field is written with
  // the type and children of its values, and the index type goes into a separate dictionary table
  // beside them; parse_field reverses this.
  Result<fb::Ref> field(const Field& fd, int depth = 0) {
    // The decoder refuses deeper schemas, so never write one.
    if (depth > fb::kMaxDepth) return ipc_error("schema nesting too deep");
    if (!fd.type) return ipc_error("field without type");
    const DataType* value_type = fd.type.get();
    // Stays a default Ref unless the field is dictionary-encoded.
    fb::Ref dictionary;
    if (fd.type->id == TypeId::Dictionary) {
      const DataType& index = *fd.type->index_type;
      QX_ASSIGN_OR_RETURN(auto index_table, type_table(index));
      // type_table accepts any supported type, so the tag is checked afterwards. Signed and
      // unsigned indices of 8 to 64 bits pass.
      if (index_table.first != f::type::kInt) return ipc_error("dictionary index type must be an integer");
      value_type = fd.type->value_type.get();
      if (!value_type) return ipc_error("dictionary without value type");
      auto db = b.table();
      // The id is taken before the loop over the children, which gives a parent a lower id than
      // any dictionary nested in it. parse_field collects ids in the same pre-order, so moving
      // this below the recursion would break the match.
      db.add_i64(f::dictionary::kId, next_dictionary_id++);
      db.add_ref(f::dictionary::kIndexType, index_table.second);
      dictionary = b.add_table(std::move(db));
    }
    QX_ASSIGN_OR_RETURN(auto type, type_table(*value_type));
    std::vector<fb::Ref> children;
    // The children come from the value type, not from fd.type: for a dictionary of structs, the
    // struct's members are what must be written.
    for (const auto& c : value_type->children) {
      QX_ASSIGN_OR_RETURN(fb::Ref r, field(*c, depth + 1));
      children.push_back(r);
    }
    auto tb = b.table();
    tb.add_ref(f::field::kName, b.add_string(fd.name));
    tb.add_bool(f::field::kNullable, fd.nullable);
    tb.add_u8(f::field::kTypeType, type.first);
    tb.add_ref(f::field::kType, type.second);
    tb.add_ref(f::field::kDictionary, dictionary);
    tb.add_ref(f::field::kChildren, b.add_table_vector(children));
    tb.add_ref(f::field::kCustomMetadata, build_metadata(b, fd.metadata));
    return b.add_table(std::move(tb));
  }
};

// ---- Decoding ----------------------------------------------------------------

Result<TimeUnit> time_unit(int16_t code) {
  // The range check has to come before the cast, as a TimeUnit outside the known values would slip
  // through later comparisons; parse_type, for one, treats whatever is not Second or Millisecond
  // as a fine unit.
  if (code < 0 || code > 3) return ipc_error("unknown time unit " + std::to_string(code));
  return TimeUnit(code);
}

// Reads the key/value vector in slot `id` of a field or schema table. A missing vector gives empty
// metadata, a missing key or value becomes an empty string, and repeated keys are kept in their
// order.
Result<Metadata> parse_metadata(const fb::Table& t, int id) {
  Metadata out;
  // 4 is the element size: a flatbuffer vector of tables stores 32-bit offsets.
  QX_ASSIGN_OR_RETURN(auto vec, t.get_vector(id, 4));
  if (!vec) return out;
  for (uint32_t i = 0; i < vec->size(); ++i) {
    QX_ASSIGN_OR_RETURN(fb::Table kv, vec->table(i));
    QX_ASSIGN_OR_RETURN(auto key, kv.get_string(f::key_value::kKey));
    QX_ASSIGN_OR_RETURN(auto value, kv.get_string(f::key_value::kValue));
    out.emplace_back(std::string(key.value_or("")), std::string(value.value_or("")));
  }
  return out;
}

// Serves both Int columns and dictionary index types. An absent bit width reads as 0 and is
// refused by the default case, while absent signedness means unsigned.
Result<TypeRef> int_type(const fb::Table& t) {
  QX_ASSIGN_OR_RETURN(int32_t bits, t.get_i32(0, 0));
  QX_ASSIGN_OR_RETURN(bool is_signed, t.get_bool(1, false));
  switch (bits) {
    case 8: return is_signed ? int8() : uint8();
    case 16: return is_signed ? int16() : uint16();
    case 32: return is_signed ? int32() : uint32();
    case 64: return is_signed ? int64() : uint64();
    default: return ipc_error("invalid integer bit width " + std::to_string(bits));
  }
}

// Declared ahead because parse_field and parse_children call each other.
Result<FieldRef> parse_field(const fb::Table& t, int depth, std::vector<int64_t>* ids);

// Parses the child fields in order, one level deeper than `depth`; the limit itself is enforced at
// the top of parse_field. A missing vector counts as no children, and parse_type then decides
// whether the type allows that.
Result<std::vector<FieldRef>> parse_children(const fb::Table& t, int depth,
                                             std::vector<int64_t>* ids) {
  std::vector<FieldRef> out;
  QX_ASSIGN_OR_RETURN(auto vec, t.get_vector(f::field::kChildren, 4));
  if (!vec) return out;
  for (uint32_t i = 0; i < vec->size(); ++i) {
    QX_ASSIGN_OR_RETURN(fb::Table c, vec->table(i));
    QX_ASSIGN_OR_RETURN(FieldRef cf, parse_field(c, depth + 1, ids));
    out.push_back(std::move(cf));
  }
  return out;
}

// Builds the type for a union tag from its parameter table and its already parsed children.
// Parameters are checked before the factory call, and `tt` may only be dereferenced after
// need_table() has succeeded. Types without parameters accept a missing table.
Result<TypeRef> parse_type(uint8_t tag, const std::optional<fb::Table>& tt,
                           std::vector<FieldRef> children) {
  auto need_table = [&]() -> Status {
    if (!tt) return ipc_error("type table missing");
    return Ok();
  };
  auto need_children = [&](size_t n) -> Status {
    if (children.size() != n)
      return ipc_error("expected " + std::to_string(n) + " child fields, got " +
                       std::to_string(children.size()));
    return Ok();
  };
  // For types that take no children: a stray child field is an error rather than being dropped.
  auto leaf = [&](TypeRef t) -> Result<TypeRef> {
    QX_RETURN_IF_ERROR(need_children(0));
    return t;
  };
  switch (tag) {
    case f::type::kNull: return leaf(null());
    case f::type::kBool: return leaf(boolean());
    case f::type::kUtf8: return leaf(utf8());
    case f::type::kLargeUtf8: return leaf(large_utf8());
    case f::type::kBinary: return leaf(binary());
    case f::type::kLargeBinary: return leaf(large_binary());
    case f::type::kInt: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(TypeRef t, int_type(*tt));
      return leaf(t);
    }
    case f::type::kFloatingPoint: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int16_t p, tt->get_i16(0, 0));
      if (p == 0) return leaf(float16());
      if (p == 1) return leaf(float32());
      if (p == 2) return leaf(float64());
      return ipc_error("invalid floating point precision " + std::to_string(p));
    }
    case f::type::kDecimal: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int32_t precision, tt->get_i32(0, 0));
      QX_ASSIGN_OR_RETURN(int32_t scale, tt->get_i32(1, 0));
      QX_ASSIGN_OR_RETURN(int32_t bits, tt->get_i32(2, 128));
      // 38 and 76 are the most decimal digits that always fit 128 and 256 bits. 0 marks any other
      // width, which the next line refuses.
      const int32_t max_precision = bits == 128 ? 38 : bits == 256 ? 76 : 0;
      if (max_precision == 0) return ipc_error("unsupported decimal bit width " + std::to_string(bits));
      if (precision < 1 || precision > max_precision)
        return ipc_error("invalid decimal precision " + std::to_string(precision));
      // Scale may equal the precision but not exceed it, and may be negative down to the width's
      // maximum. With 128 bits and precision 10, scales from -38 to 10 pass and 11 fails.
      if (scale > precision || scale < -max_precision)
        return ipc_error("invalid decimal scale " + std::to_string(scale));
      return leaf(bits == 128 ? decimal128(precision, scale) : decimal256(precision, scale));
    }
    case f::type::kDate: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int16_t unit, tt->get_i16(0, 1));
      if (unit == 0) return leaf(date32());
      if (unit == 1) return leaf(date64());
      return ipc_error("invalid date unit " + std::to_string(unit));
    }
    case f::type::kTime: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int16_t code, tt->get_i16(0, 1));
      QX_ASSIGN_OR_RETURN(int32_t bits, tt->get_i32(1, 32));
      QX_ASSIGN_OR_RETURN(TimeUnit unit, time_unit(code));
      // Seconds and milliseconds go with 32 bits, finer units with 64. A day has 86,400,000
      // milliseconds, which fits an int32, but 86,400,000,000 microseconds, which does not.
      const bool small_unit = unit == TimeUnit::Second || unit == TimeUnit::Millisecond;
      if (bits == 32 && small_unit) return leaf(time32(unit));
      if (bits == 64 && !small_unit) return leaf(time64(unit));
      return ipc_error("invalid time unit/bit width combination");
    }
    case f::type::kTimestamp: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int16_t code, tt->get_i16(0, 0));
      QX_ASSIGN_OR_RETURN(TimeUnit unit, time_unit(code));
      QX_ASSIGN_OR_RETURN(auto tz, tt->get_string(1));
      std::optional<std::string> zone;
      if (tz) zone = std::string(*tz);
      return leaf(timestamp(unit, std::move(zone)));
    }
    case f::type::kDuration: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int16_t code, tt->get_i16(0, 1));
      QX_ASSIGN_OR_RETURN(TimeUnit unit, time_unit(code));
      return leaf(duration(unit));
    }
    case f::type::kInterval: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int16_t code, tt->get_i16(0, 0));
      // Checked before the cast for the same reason as in time_unit().
      if (code < 0 || code > 2) return ipc_error("invalid interval unit " + std::to_string(code));
      return leaf(interval(IntervalUnit(code)));
    }
    case f::type::kFixedSizeBinary: {
      QX_RETURN_IF_ERROR(need_table());
      QX_ASSIGN_OR_RETURN(int32_t width, tt->get_i32(0, 0));
      // Zero is a valid width; only negative ones are refused.
      if (width < 0) return ipc_error("negative fixed size binary width");
      return leaf(fixed_size_binary(width));
    }
    case f::type::kList:
      QX_RETURN_IF_ERROR(need_children(1));
      return list(children[0]);
    case f::type::kLargeList:
      QX_RETURN_IF_ERROR(need_children(1));
      return large_list(children[0]);
    case f::type::kFixedSizeList: {
      QX_RETURN_IF_ERROR(need_table());
      QX_RETURN_IF_ERROR(need_children(1));
      QX_ASSIGN_OR_RETURN(int32_t size, tt->get_i32(0, 0));
      if (size < 0) return ipc_error("negative fixed size list size");
      return fixed_size_list(children[0], size);
    }
    // A struct takes any number of children, including none.
    case f::type::kStruct: return struct_(std::move(children));
    case f::type::kMap: {
      QX_RETURN_IF_ERROR(need_children(1));
      // Indexing children[0] depends on the count check just above. The entries type is tested as
      // parsed, so a dictionary-encoded entries field fails too, its id being Dictionary rather
      // than Struct.
      const DataType& entries = *children[0]->type;
      if (entries.id != TypeId::Struct || entries.children.size() != 2)
        return ipc_error("map entries must be a struct of two fields");
      bool sorted = false;
      // The only parameter is optional, so a missing table means unsorted keys instead of an
      // error.
      if (tt) {
        QX_ASSIGN_OR_RETURN(sorted, tt->get_bool(0, false));
      }
      return map(children[0], sorted);
    }
    default:
      return ipc_error("unsupported type tag " + std::to_string(int(tag)));
  }
}

// Reverses SchemaEncoder::field. Top-level fields start at depth 0, and the depth check comes
// first so that deeply nested input ends in an error before it can exhaust the stack.
Result<FieldRef> parse_field(const fb::Table& t, int depth, std::vector<int64_t>* ids) {
  if (depth > fb::kMaxDepth) return ipc_error("schema nesting too deep");
  QX_ASSIGN_OR_RETURN(auto name, t.get_string(f::field::kName));
  QX_ASSIGN_OR_RETURN(bool nullable, t.get_bool(f::field::kNullable, false));
  QX_ASSIGN_OR_RETURN(uint8_t tag, t.get_u8(f::field::kTypeType, 0));
  QX_ASSIGN_OR_RETURN(auto type_table, t.get_table(f::field::kType));
  // The dictionary id is taken before the children's, so ids come out in
  // schema pre-order.
  QX_ASSIGN_OR_RETURN(auto dict, t.get_table(f::field::kDictionary));
  // Stays null for a field that is not dictionary-encoded, which is what the wrapping step below
  // tests.
  TypeRef index;
  if (dict) {
    QX_ASSIGN_OR_RETURN(int64_t id, dict->get_i64(f::dictionary::kId, 0));
    // One entry is added per dictionary-encoded field, without removing duplicates: two fields
    // that share an id list it twice, so positions in the list line up with those fields. `ids` is
    // null when the caller does not want them.
    if (ids) ids->push_back(id);
    QX_ASSIGN_OR_RETURN(auto index_table, dict->get_table(f::dictionary::kIndexType));
    // An absent index type means int32, as the format prescribes.
    index = int32();
    if (index_table) {
      QX_ASSIGN_OR_RETURN(index, int_type(*index_table));
    }
  }
  QX_ASSIGN_OR_RETURN(auto children, parse_children(t, depth, ids));
  QX_ASSIGN_OR_RETURN(TypeRef type, parse_type(tag, type_table, std::move(children)));
  // The tag and children described the dictionary's values, so the type parsed so far becomes the
  // value type here.
  if (index) type = dictionary(index, type);
  QX_ASSIGN_OR_RETURN(Metadata metadata, parse_metadata(t, f::field::kCustomMetadata));
  return field(std::string(name.value_or("")), std::move(type), nullable, std::move(metadata));
}

}  // namespace

// Writes the pairs in order, repeated keys included. Empty metadata gives a default Ref and no
// vector, which parse_metadata reads back as empty when the slot is absent.
fb::Ref build_metadata(fb::Builder& b, const Metadata& metadata) {
  if (metadata.empty()) return {};
  std::vector<fb::Ref> kvs;
  for (const auto& [k, v] : metadata) {
    auto tb = b.table();
    tb.add_ref(f::key_value::kKey, b.add_string(k));
    tb.add_ref(f::key_value::kValue, b.add_string(v));
    kvs.push_back(b.add_table(std::move(tb)));
  }
  return b.add_table_vector(kvs);
}

// Adds the schema table to `b` without finishing the buffer, so the caller can place the ref
// inside a larger message. Each call numbers dictionaries from kFirstDictionaryId again. On an
// error `b` may already hold parts of the schema.
Result<fb::Ref> build_schema(fb::Builder& b, const Schema& schema) {
  SchemaEncoder enc{b};
  std::vector<fb::Ref> fields;
  for (const auto& fd : schema.fields) {
    QX_ASSIGN_OR_RETURN(fb::Ref r, enc.field(*fd));
    fields.push_back(r);
  }
  auto tb = b.table();
  tb.add_i16(f::schema::kEndianness, 0);  // little endian
  tb.add_ref(f::schema::kFields, b.add_table_vector(fields));
  tb.add_ref(f::schema::kCustomMetadata, build_metadata(b, schema.metadata));
  return b.add_table(std::move(tb));
}

// An absent endianness reads as 0, little endian, and an absent field vector gives a schema
// without fields. Ids are appended to `dictionary_ids` without clearing it, and after a failure it
// may hold those seen so far; null skips collecting them.
Result<SchemaRef> parse_schema(const fb::Table& t, std::vector<int64_t>* dictionary_ids) {
  QX_ASSIGN_OR_RETURN(int16_t endianness, t.get_i16(f::schema::kEndianness, 0));
  if (endianness != 0) return ipc_error("big-endian data is not supported");
  std::vector<FieldRef> fields;
  QX_ASSIGN_OR_RETURN(auto vec, t.get_vector(f::schema::kFields, 4));
  if (vec) {
    for (uint32_t i = 0; i < vec->size(); ++i) {
      QX_ASSIGN_OR_RETURN(fb::Table ft, vec->table(i));
      QX_ASSIGN_OR_RETURN(FieldRef fd, parse_field(ft, 0, dictionary_ids));
      fields.push_back(std::move(fd));
    }
  }
  QX_ASSIGN_OR_RETURN(Metadata metadata, parse_metadata(t, f::schema::kCustomMetadata));
  return arrow::schema(std::move(fields), std::move(metadata));
}

// Puts the continuation marker and a 32-bit length before the flatbuffer and pads the whole with
// zeros to a multiple of the alignment, which is raised to at least 8.
std::vector<uint8_t> frame_message(const std::vector<uint8_t>& flatbuffer, int64_t alignment) {
  const size_t a = size_t(alignment < 8 ? 8 : alignment);
  // The prefix is counted in before rounding up, so whatever follows the message starts aligned.
  // 100 bytes at alignment 8 give (108 + 7) / 8 * 8 = 112; at alignment 64 they give 128.
  const size_t total = (8 + flatbuffer.size() + a - 1) / a * a;
  std::vector<uint8_t> out(total, 0);
  const uint32_t marker = f::kContinuation;
  // The stored length includes the padding but not the 8-byte prefix: 104 for a total of 112. A
  // reader that skips this many bytes lands right after the padding.
  const int32_t length = int32_t(total - 8);
  std::memcpy(out.data(), &marker, 4);
  std::memcpy(out.data() + 4, &length, 4);
  std::memcpy(out.data() + 8, flatbuffer.data(), flatbuffer.size());
  return out;
}

Result<std::vector<uint8_t>> encode_schema_message(const Schema& schema, int64_t alignment) {
  fb::Builder b;
  QX_ASSIGN_OR_RETURN(fb::Ref s, build_schema(b, schema));
  auto mb = b.table();
  mb.add_i16(f::message::kVersion, f::kV5);
  mb.add_u8(f::message::kHeaderType, f::message::kSchema);
  mb.add_ref(f::message::kHeader, s);
  // A schema message consists of metadata alone, so no body follows it.
  mb.add_i64(f::message::kBodyLength, 0);
  fb::Ref m = b.add_table(std::move(mb));
  return frame_message(b.finish(m), alignment);
}

// Accepts a message with or without the continuation marker; in the older framing the first four
// bytes are the length itself. Bytes after the stated length are ignored, and dictionary ids are
// not collected.
Result<SchemaRef> decode_schema_message(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return ipc_error("schema message too short");
  uint32_t first;
  std::memcpy(&first, bytes.data(), 4);
  size_t start = 4;
  int32_t length = int32_t(first);
  if (first == f::kContinuation) {
    if (bytes.size() < 8) return ipc_error("schema message too short");
    std::memcpy(&length, bytes.data() + 4, 4);
    start = 8;
  }
  // The sign is tested before the cast, since a negative length would turn into a huge size_t. The
  // subtraction cannot wrap, because the size checks above guarantee at least `start` bytes. A
  // zero length, which marks the end of a stream, is an error here.
  if (length <= 0 || size_t(length) > bytes.size() - start)
    return ipc_error("schema message length " + std::to_string(length) + " out of range");
  QX_ASSIGN_OR_RETURN(fb::Table msg, fb::Table::root(bytes.subspan(start, size_t(length))));
  QX_ASSIGN_OR_RETURN(int16_t version, msg.get_i16(f::message::kVersion, 0));
  if (version < f::kV4) return ipc_error("metadata version " + std::to_string(version) + " not supported");
  QX_ASSIGN_OR_RETURN(uint8_t header_type, msg.get_u8(f::message::kHeaderType, 0));
  if (header_type != f::message::kSchema) return ipc_error("expected a schema message");
  QX_ASSIGN_OR_RETURN(auto header, msg.get_table(f::message::kHeader));
  if (!header) return ipc_error("schema message without header");
  return parse_schema(*header);
}

// ---- base64 -----------------------------------------------------------------

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const uint8_t> in) {
  std::string out;
  // Each started group of three bytes becomes four characters, so this is the exact output size: 4
  // bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    // No mask is needed for the top six bits because v is below 2^24.
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest) {
    // One or two bytes are left over; they sit at the top of the 24-bit group with zeros below.
    // The single byte 0x41 gives 0x410000, whose first two sextets are both 16, so the result is
    // "QQ==".
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Takes standard base64 with or without padding; whitespace and the URL-safe characters are
// refused. Its errors start with "Invalid base64: " rather than the prefix of ipc_error. Empty
// text decodes to an empty string.
Result<std::string> base64_decode(std::string_view text) {
  // At most two trailing '=' are stripped; a third one, or one in the middle, reaches the loop and
  // fails as an unexpected character.
  size_t n = text.size();
  while (n > 0 && text[n - 1] == '=' && text.size() - n < 2) --n;
  // A single leftover character carries only 6 bits, too few for a byte. Two or three leftovers
  // yield one or two bytes.
  if (n % 4 == 1) return Err("Invalid base64: bad length");
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  // Old bits may shift out of the top of `acc` without harm: the shift is unsigned, and only the
  // lowest `bits` bits are still waiting for output. `bits` never exceeds 12.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return Err("Invalid base64: unexpected character");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // For "QQ==" the two sextets of 16 make acc = 16 * 64 + 16 = 1040 with 12 bits; shifting right
    // by 4 gives 65, the letter A. The 4 bits left over are dropped at the end.
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Padded input must have the length of a whole number of quads.
  if (n != text.size() && text.size() % 4 != 0) return Err("Invalid base64: bad padding");
  return out;
}

}  // namespace quorlix::arrow::ipc
