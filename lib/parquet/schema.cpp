/*
 * Turns the flat, depth-first element list of a Parquet footer into a tree of Arrow fields and a
 * list of leaf columns with their level limits and decode conversions. build_schema walks the
 * root's children through one Builder, whose cursor moves forward over the elements while leaves
 * are appended to the shared descriptor in file order. Leaf types come from leaf_type, and columns
 * that can't be decoded stay in the schema with a reason instead of failing the file. Only a
 * malformed tree is an error. Metadata from an embedded Arrow schema is laid over the finished
 * roots last, just before the Arrow schema is assembled.
 */
#include "parquet/schema.h"

#include "parquet/error.h"
#include "arrow/ipc/schema.h"

namespace quorlix::parquet {

namespace {

using arrow::TypeRef;
using K = LogicalType::Kind;

// Conversion::None marks a column that can't be decoded, and reason then says why. The type is
// still filled in so that the column can appear in the schema.
struct LeafType {
  TypeRef type;
  Conversion conversion = Conversion::None;
  std::string reason;
};

arrow::TimeUnit arrow_unit(TimeUnitKind u) {
  switch (u) {
    case TimeUnitKind::Millis: return arrow::TimeUnit::Millisecond;
    case TimeUnitKind::Micros: return arrow::TimeUnit::Microsecond;
    case TimeUnitKind::Nanos: return arrow::TimeUnit::Nanosecond;
  }
  return arrow::TimeUnit::Millisecond;
}

bool has_converted(const SchemaElement& e, ConvertedType c) {
  return e.converted_type && *e.converted_type == int32_t(c);
}

// A Decimal logical type supplies its own precision and scale; otherwise the element's older
// fields are used. Precision 10 with scale 2 gives decimal128(10, 2), while precision 5 with scale
// 7 is refused because the scale exceeds the precision.
LeafType decimal_leaf(const SchemaElement& e, Conversion conversion) {
  int32_t precision = e.logical.kind == K::Decimal ? e.logical.precision : e.precision;
  int32_t scale = e.logical.kind == K::Decimal ? e.logical.scale : e.scale;
  if (precision <= 0 || scale < 0 || scale > precision) {
    return {arrow::binary(), Conversion::None,
            "invalid decimal precision " + std::to_string(precision) + " and scale " + std::to_string(scale)};
  }
  if (precision > kMaxDecimalPrecision) {
    return {arrow::decimal256(precision, scale), Conversion::None,
            "decimal precision " + std::to_string(precision) + " exceeds 38 digits"};
  }
  return {arrow::decimal128(precision, scale), conversion, {}};
}

// Requires e.type to be set and in the range 0 to 7, which Builder::node checks before calling.
// Logical annotations are tested before the older converted types, and an annotation that doesn't
// fit the physical type falls through to the plain type.
LeafType leaf_type(const SchemaElement& e) {
  const LogicalType& lt = e.logical;
  // Tested before the physical type, so such a column becomes a null column however it is stored.
  if (lt.kind == K::Unknown) return {arrow::null(), Conversion::Null, {}};
  const bool is_decimal = lt.kind == K::Decimal || has_converted(e, ConvertedType::Decimal);
  switch (PhysicalType(*e.type)) {
    case PhysicalType::Boolean:
      return {arrow::boolean(), Conversion::Boolean, {}};
    case PhysicalType::Int32: {
      if (is_decimal) return decimal_leaf(e, Conversion::Int32ToDecimal);
      if (lt.kind == K::Date || has_converted(e, ConvertedType::Date)) return {arrow::date32(), Conversion::Int32, {}};
      if ((lt.kind == K::Time && lt.unit == TimeUnitKind::Millis) || has_converted(e, ConvertedType::TimeMillis))
        return {arrow::time32(arrow::TimeUnit::Millisecond), Conversion::Int32, {}};
      int width = 32;
      bool is_signed = true;
      // A logical integer type hides the converted type altogether. Widths other than 8 and 16 end
      // up as 32 bits.
      if (lt.kind == K::Integer) {
        width = lt.bit_width;
        is_signed = lt.is_signed;
      } else if (e.converted_type) {
        switch (ConvertedType(*e.converted_type)) {
          case ConvertedType::Int8: width = 8; break;
          case ConvertedType::Int16: width = 16; break;
          case ConvertedType::Uint8: width = 8; is_signed = false; break;
          case ConvertedType::Uint16: width = 16; is_signed = false; break;
          case ConvertedType::Uint32: is_signed = false; break;
          default: break;
        }
      }
      if (width == 8) return {is_signed ? arrow::int8() : arrow::uint8(), Conversion::Int32ToInt8, {}};
      if (width == 16) return {is_signed ? arrow::int16() : arrow::uint16(), Conversion::Int32ToInt16, {}};
      return {is_signed ? arrow::int32() : arrow::uint32(), Conversion::Int32, {}};
    }
    case PhysicalType::Int64: {
      if (is_decimal) return decimal_leaf(e, Conversion::Int64ToDecimal);
      if (lt.kind == K::Time) return {arrow::time64(arrow_unit(lt.unit)), Conversion::Int64, {}};
      if (has_converted(e, ConvertedType::TimeMicros))
        return {arrow::time64(arrow::TimeUnit::Microsecond), Conversion::Int64, {}};
      // The logical type must be tested before the converted types below: a timestamp not adjusted
      // to UTC gets no time zone here, even if the element also carries TimestampMillis, which by
      // itself would yield "+00:00".
      if (lt.kind == K::Timestamp) {
        std::optional<std::string> tz;
        if (lt.adjusted_to_utc) tz = "+00:00";
        return {arrow::timestamp(arrow_unit(lt.unit), tz), Conversion::Int64, {}};
      }
      if (has_converted(e, ConvertedType::TimestampMillis))
        return {arrow::timestamp(arrow::TimeUnit::Millisecond, "+00:00"), Conversion::Int64, {}};
      if (has_converted(e, ConvertedType::TimestampMicros))
        return {arrow::timestamp(arrow::TimeUnit::Microsecond, "+00:00"), Conversion::Int64, {}};
      bool is_signed = lt.kind == K::Integer ? lt.is_signed : !has_converted(e, ConvertedType::Uint64);
      return {is_signed ? arrow::int64() : arrow::uint64(), Conversion::Int64, {}};
    }
    case PhysicalType::Int96:
      return {arrow::timestamp(arrow::TimeUnit::Nanosecond), Conversion::Int96ToNanos, {}};
    case PhysicalType::Float:
      return {arrow::float32(), Conversion::Float, {}};
    case PhysicalType::Double:
      return {arrow::float64(), Conversion::Double, {}};
    case PhysicalType::ByteArray:
      if (is_decimal) return decimal_leaf(e, Conversion::BytesToDecimal);
      if (lt.kind == K::String || lt.kind == K::Enum || lt.kind == K::Json || has_converted(e, ConvertedType::Utf8) ||
          has_converted(e, ConvertedType::Enum) || has_converted(e, ConvertedType::Json))
        return {arrow::utf8(), Conversion::Utf8, {}};
      return {arrow::binary(), Conversion::Binary, {}};
    case PhysicalType::FixedLenByteArray:
      if (e.type_length <= 0)
        return {arrow::binary(), Conversion::None, "FIXED_LEN_BYTE_ARRAY without a positive length"};
      if (is_decimal) {
        if (e.type_length > 16 + 1024)
          return {arrow::binary(), Conversion::None, "decimal byte width out of range"};
        return decimal_leaf(e, Conversion::BytesToDecimal);
      }
      // A Float16 annotation on any length other than 2 is ignored, and the column reads as plain
      // fixed-size binary.
      if (lt.kind == K::Float16 && e.type_length == 2) return {arrow::float16(), Conversion::FixedBinary, {}};
      return {arrow::fixed_size_binary(e.type_length), Conversion::FixedBinary, {}};
  }
  return {arrow::binary(), Conversion::None, "unknown physical type " + std::to_string(*e.type)};
}

// Recursive walk over the preorder element list. One instance must serve all root columns in
// order, since the position reached by one subtree is where the next begins.
class Builder {
 public:
  explicit Builder(const std::vector<SchemaElement>& elements, SchemaDescriptor& out)
      : elements_(elements), out_(out) {}

  // Converts the node at next_, consuming it and its subtree.
  Result<arrow::FieldRef> node(int depth, int16_t def, int16_t rep, int root, std::vector<std::string> path,
                               bool& flat_leaf) {
    // Root columns have depth 1. The limit bounds the recursion, whose depth is otherwise set by
    // the file.
    if (depth > kMaxSchemaDepth) return parquet_error("schema nested too deeply");
    if (next_ >= elements_.size()) return parquet_error("schema has fewer elements than its groups claim");
    const SchemaElement& e = elements_[next_++];
    int32_t repetition = e.repetition.value_or(int32_t(Repetition::Optional));
    if (repetition < 0 || repetition > 2) return parquet_error("invalid repetition in schema element " + e.name);
    const bool repeated = repetition == int32_t(Repetition::Repeated);
    // Optional and repeated nodes each add a definition level, and repeated ones a repetition
    // level too. An optional list group holding a repeated group holding an optional value gives
    // that value def 3 and rep 1. The levels are passed by value, so siblings don't affect each
    // other.
    if (repetition != int32_t(Repetition::Required)) ++def;
    if (repeated) ++rep;
    path.push_back(e.name);
    const bool nullable = repetition == int32_t(Repetition::Optional);
    flat_leaf = false;

    // An element without a physical type is a group even if it has no children; it then becomes an
    // empty struct.
    if (e.num_children > 0 || !e.type) {
      // Each child takes at least one element, so a larger count can't be met. The subtraction
      // can't wrap because next_ never passes the end.
      if (e.num_children < 0 || size_t(e.num_children) > elements_.size() - next_)
        return parquet_error("schema group " + e.name + " claims more children than the schema holds");
      std::vector<arrow::FieldRef> children;
      for (int32_t i = 0; i < e.num_children; ++i) {
        bool child_flat;
        QX_ASSIGN_OR_RETURN(auto child, node(depth + 1, def, rep, root, path, child_flat));
        children.push_back(std::move(child));
      }
      TypeRef type;
      const bool is_list = e.logical.kind == K::List || has_converted(e, ConvertedType::List);
      const bool is_map = e.logical.kind == K::Map || has_converted(e, ConvertedType::Map) ||
                          has_converted(e, ConvertedType::MapKeyValue);
      if (is_list && children.size() == 1) {
        const auto& c = children[0];
        // A repeated child of a list is the element itself unless it is the
        // standard three-level wrapper (a group of one field).
        arrow::FieldRef element = c;
        // A repeated child arrives already wrapped in a list by its own call. For group a with
        // child "list" holding one field "element", c is list<struct<element>>, and the result is
        // list<element>. A repeated int32 child has no inner struct, so the int32 itself is the
        // element. The names "array" and a_tuple mark a one-field struct that is the element and
        // must be kept.
        if (c->type->id == arrow::TypeId::List && !c->type->children.empty()) {
          const auto& inner = c->type->children[0];
          if (inner->type->id == arrow::TypeId::Struct && inner->type->children.size() == 1 && c->name != "array" &&
              c->name != e.name + "_tuple") {
            element = inner->type->children[0];
          } else {
            element = inner;
          }
        }
        type = arrow::list(element);
      } else if (is_map && children.size() == 1 && children[0]->type->id == arrow::TypeId::List) {
        // Takes the struct out of the list that the repeated child was wrapped in, since the map
        // type supplies that level itself.
        auto entries = children[0]->type->children[0];
        type = arrow::map(arrow::field("entries", entries->type, false));
      } else {
        type = arrow::struct_(std::move(children));
      }
      if (repeated) type = arrow::list(arrow::field(e.name, type, false));
      return arrow::field(e.name, type, nullable);
    }

    ColumnDescriptor leaf;
    // Unsupported leaves are appended too, so an index remains the leaf's position among all
    // leaves of the file.
    leaf.leaf_index = int(out_.leaves.size());
    leaf.root_index = root;
    // path is moved from here on; later code must use leaf.path.
    leaf.path = std::move(path);
    leaf.physical = PhysicalType(*e.type);
    leaf.type_length = e.type_length;
    leaf.max_def_level = def;
    leaf.max_rep_level = rep;
    // Must come before leaf_type, which switches on this value.
    if (*e.type < 0 || *e.type > 7) {
      leaf.unsupported_reason = "unknown physical type " + std::to_string(*e.type);
      out_.leaves.push_back(std::move(leaf));
      return arrow::field(e.name, arrow::binary(), nullable);
    }
    LeafType lt = leaf_type(e);
    TypeRef type = lt.type;
    if (repeated) {
      leaf.unsupported_reason = "repeated column " + e.name + " is nested";
      type = arrow::list(arrow::field(e.name, type, false));
    } else if (depth > 1) {
      // arrow_type and conversion are left unset for nested leaves. The field returned still
      // carries the full type, so the parent's type is complete.
      leaf.unsupported_reason = "nested column " + leaf.path.front();
    } else {
      leaf.arrow_type = lt.type;
      leaf.conversion = lt.conversion;
      leaf.unsupported_reason = lt.reason;
      // The only place the flag becomes true: an unrepeated leaf directly under the root with a
      // known conversion.
      flat_leaf = lt.conversion != Conversion::None;
    }
    out_.leaves.push_back(std::move(leaf));
    return arrow::field(e.name, type, nullable);
  }

  // Starts past the root element. build_schema reads it at the end to check that everything was
  // consumed.
  size_t next_ = 1;

 private:
  const std::vector<SchemaElement>& elements_;
  SchemaDescriptor& out_;
};

void apply_arrow_schema(const FileMetaData& metadata, SchemaDescriptor& d, arrow::Metadata& schema_metadata) {
  const std::string* encoded = nullptr;
  for (const auto& kv : metadata.key_value_metadata) {
    // With duplicate keys the last embedded schema wins. The key itself is never copied to the
    // visible metadata, even when it has no value.
    if (kv.key == kArrowSchemaKey && kv.value) encoded = &*kv.value;
    else if (kv.key != kArrowSchemaKey) schema_metadata.emplace_back(kv.key, kv.value.value_or(""));
  }
  if (!encoded) return;
  // A damaged or foreign embedded schema is only a hint: ignore it.
  auto bytes = arrow::ipc::base64_decode(*encoded);
  if (!bytes) return;
  auto stored = arrow::ipc::decode_schema_message(*bytes);
  if (!stored) return;
  const auto& fields = (*stored)->fields;
  if (fields.size() != d.roots.size()) return;
  // All names are compared before any root is changed, so a mismatch leaves the roots untouched.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name != d.roots[i].field->name) return;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // Only the metadata is taken; types and nullability remain those derived from the file.
    if (!fields[i]->metadata.empty()) d.roots[i].field = d.roots[i].field->with_metadata(fields[i]->metadata);
  }
  // Replaces the key-value pairs collected above instead of merging with them.
  schema_metadata = (*stored)->metadata;
}

}  // namespace

Result<std::shared_ptr<const SchemaDescriptor>> build_schema(const FileMetaData& metadata) {
  const auto& elements = metadata.schema;
  if (elements.empty()) return parquet_error("file schema is empty");
  const SchemaElement& root = elements[0];
  if (root.num_children < 0 || size_t(root.num_children) > elements.size() - 1)
    return parquet_error("schema root claims more children than the schema holds");
  auto d = std::make_shared<SchemaDescriptor>();
  Builder b(elements, *d);
  for (int32_t i = 0; i < root.num_children; ++i) {
    RootField rf;
    // Each root covers a contiguous run of leaves. An int, a struct of two ints and another int
    // give first_leaf 0, 1, 3 and num_leaves 1, 2, 1, with only the ints flat.
    rf.first_leaf = int(d->leaves.size());
    bool flat = false;
    QX_ASSIGN_OR_RETURN(rf.field, b.node(1, 0, 0, i, {}, flat));
    rf.num_leaves = int(d->leaves.size()) - rf.first_leaf;
    rf.flat = flat && rf.num_leaves == 1;
    d->roots.push_back(std::move(rf));
  }
  // Leftover elements mean that the child counts and the list disagree, so the tree can't be
  // relied on.
  if (b.next_ != elements.size()) return parquet_error("schema has elements outside the root's children");
  arrow::Metadata schema_metadata;
  apply_arrow_schema(metadata, *d, schema_metadata);
  std::vector<arrow::FieldRef> fields;
  // Fields are collected only now because apply_arrow_schema may have replaced those in roots.
  for (const auto& r : d->roots) fields.push_back(r.field);
  d->arrow_schema = arrow::schema(std::move(fields), std::move(schema_metadata));
  return std::shared_ptr<const SchemaDescriptor>(std::move(d));
}

}  // namespace quorlix::parquet
