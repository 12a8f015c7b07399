/*
 * Builds, compares and prints column types, fields and schemas. The factories fill in a mutable
 * DataType from make() and hand it out as a pointer to const, so callers share it instead of
 * copying it. Parameterless types are one instance per process, parameterised ones a new object on
 * each call. Type equality therefore tries the pointers first and then compares deeply, going from
 * a type through its child fields back into their types; to_string() recurses along the same path.
 */
#include "arrow/type.h"

#include <string_view>

namespace quorlix::arrow {

// Scans in order, so the first of duplicate keys wins. The pointer refers into `metadata` and is
// good only while that vector lives unchanged; null means the key is absent, which differs from a
// key with an empty value.
const std::string* metadata_get(const Metadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

const char* unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  // Reached only by a value outside the four enumerators.
  return "?";
}

// A fresh type of `id`, still open for the factories to fill in its
// parameters.
std::shared_ptr<DataType> make(TypeId id) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  return t;
}

TypeRef decimal(TypeId id, int32_t precision, int32_t scale) {
  auto t = make(id);
  t->precision = precision;
  t->scale = scale;
  return t;
}

TypeRef with_unit(TypeId id, TimeUnit unit) {
  auto t = make(id);
  t->unit = unit;
  return t;
}

// List types of one item field (List, LargeList, FixedSizeList, Map).
std::shared_ptr<DataType> with_item(TypeId id, FieldRef item) {
  auto t = make(id);
  // Exactly one child, the one to_string() reads back with children.at(0).
  t->children = {std::move(item)};
  return t;
}

}  // namespace

bool type_equals(const TypeRef& a, const TypeRef& b) {
  // Also covers two null pointers, so the next line only has to reject a single null before both
  // sides are dereferenced.
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

bool DataType::operator==(const DataType& o) const {
  // Every parameter is compared whatever the id: those a type does not use keep their defaults and
  // so match. The child counts are compared here as well, which keeps the loop below within
  // o.children.
  if (id != o.id || precision != o.precision || scale != o.scale || byte_width != o.byte_width ||
      unit != o.unit || timezone != o.timezone || interval_unit != o.interval_unit ||
      keys_sorted != o.keys_sorted || children.size() != o.children.size() ||
      !type_equals(index_type, o.index_type) || !type_equals(value_type, o.value_type)) {
    return false;
  }
  for (size_t i = 0; i < children.size(); ++i) {
    // Compares whole fields, not just their types: a List whose item is named "item" differs from
    // one whose item is named "element", though both may print as "List(Int32)".
    if (!(*children[i] == *o.children[i])) return false;
  }
  return true;
}

int DataType::bit_width() const {
  switch (id) {
    case TypeId::Boolean: return 1;
    case TypeId::Int8:
    case TypeId::UInt8: return 8;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 16;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32: return 32;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return 64;
    // The only id whose width depends on its unit.
    case TypeId::Interval:
      return interval_unit == IntervalUnit::YearMonth ? 32
             : interval_unit == IntervalUnit::DayTime ? 64
                                                      : 128;
    case TypeId::Decimal128: return 128;
    case TypeId::Decimal256: return 256;
    // A width of 16 gives 128 bits; a width of 0 gives 0, which is_fixed_width() reports as not
    // fixed.
    case TypeId::FixedSizeBinary: return 8 * byte_width;
    // Dictionary also lands here, although its keys may have a width of their own (ask
    // index_type), and so does FixedSizeList, whose byte_width counts items, not bytes.
    default: return 0;
  }
}

std::string DataType::to_string() const {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Decimal128:
      return "Decimal128(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    case TypeId::Decimal256:
      return "Decimal256(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::FixedSizeBinary: return "FixedSizeBinary(" + std::to_string(byte_width) + ")";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    case TypeId::Time32: return std::string("Time32(") + unit_name(unit) + ")";
    case TypeId::Time64: return std::string("Time64(") + unit_name(unit) + ")";
    case TypeId::Timestamp:
      // No timezone prints None, while an empty one prints Some(""); the two are unequal types as
      // well.
      return std::string("Timestamp(") + unit_name(unit) + ", " +
             (timezone ? "Some(\"" + *timezone + "\")" : std::string("None")) + ")";
    case TypeId::Duration: return std::string("Duration(") + unit_name(unit) + ")";
    case TypeId::Interval:
      return std::string("Interval(") +
             (interval_unit == IntervalUnit::YearMonth ? "YearMonth"
              : interval_unit == IntervalUnit::DayTime ? "DayTime"
                                                       : "MonthDayNano") +
             ")";
    // Only the item's type is printed, not its name or nullability. at() throws if a list type was
    // put together without its child, where [] would read out of bounds.
    case TypeId::List: return "List(" + children.at(0)->type->to_string() + ")";
    case TypeId::LargeList: return "LargeList(" + children.at(0)->type->to_string() + ")";
    case TypeId::FixedSizeList:
      // byte_width holds the list size here: three Int32 items per list print as
      // "FixedSizeList(Int32, 3)".
      return "FixedSizeList(" + children.at(0)->type->to_string() + ", " +
             std::to_string(byte_width) + ")";
    case TypeId::Struct: {
      // Each field prints as name, space, type, giving "Struct(a Int32, b Utf8)". Nullability and
      // metadata are left out, so equal text does not prove equal types.
      std::string s = "Struct(";
      for (size_t i = 0; i < children.size(); ++i) {
        if (i) s += ", ";
        s += children[i]->name + " " + children[i]->type->to_string();
      }
      return s + ")";
    }
    // The child is the entries field, so its whole type is printed, not a separate key and value.
    case TypeId::Map: return "Map(" + children.at(0)->type->to_string() + ", " + (keys_sorted ? "sorted" : "unsorted") + ")";
    case TypeId::Dictionary:
      // Both pointers must be set; a type made by hand with only the Dictionary id has neither.
      return "Dictionary(" + index_type->to_string() + ", " + value_type->to_string() + ")";
    case TypeId::Utf8View: return "Utf8View";
    case TypeId::BinaryView: return "BinaryView";
  }
  return "Unknown";
}

// Defines a factory whose type is built on the first call, once even when threads race, since it
// is a function-local static. Later calls return the same pointer, so comparing two int64()
// results ends at the pointer test in type_equals().
#define QX_SIMPLE_TYPE(fn, tid)              \
  TypeRef fn() {                             \
    static const TypeRef t = make(TypeId::tid); \
    return t;                                \
  }
QX_SIMPLE_TYPE(null, Null)
QX_SIMPLE_TYPE(boolean, Boolean)
QX_SIMPLE_TYPE(int8, Int8)
QX_SIMPLE_TYPE(int16, Int16)
QX_SIMPLE_TYPE(int32, Int32)
QX_SIMPLE_TYPE(int64, Int64)
QX_SIMPLE_TYPE(uint8, UInt8)
QX_SIMPLE_TYPE(uint16, UInt16)
QX_SIMPLE_TYPE(uint32, UInt32)
QX_SIMPLE_TYPE(uint64, UInt64)
QX_SIMPLE_TYPE(float16, Float16)
QX_SIMPLE_TYPE(float32, Float32)
QX_SIMPLE_TYPE(float64, Float64)
QX_SIMPLE_TYPE(utf8, Utf8)
QX_SIMPLE_TYPE(large_utf8, LargeUtf8)
QX_SIMPLE_TYPE(binary, Binary)
QX_SIMPLE_TYPE(large_binary, LargeBinary)
QX_SIMPLE_TYPE(date32, Date32)
QX_SIMPLE_TYPE(date64, Date64)
QX_SIMPLE_TYPE(utf8_view, Utf8View)
QX_SIMPLE_TYPE(binary_view, BinaryView)
#undef QX_SIMPLE_TYPE

TypeRef decimal128(int32_t precision, int32_t scale) {
  return decimal(TypeId::Decimal128, precision, scale);
}
TypeRef decimal256(int32_t precision, int32_t scale) {
  return decimal(TypeId::Decimal256, precision, scale);
}
TypeRef fixed_size_binary(int32_t width) {
  auto t = make(TypeId::FixedSizeBinary);
  t->byte_width = width;
  return t;
}
TypeRef time32(TimeUnit unit) { return with_unit(TypeId::Time32, unit); }
TypeRef time64(TimeUnit unit) { return with_unit(TypeId::Time64, unit); }
TypeRef timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  auto t = make(TypeId::Timestamp);
  t->unit = unit;
  t->timezone = std::move(timezone);
  return t;
}
TypeRef duration(TimeUnit unit) { return with_unit(TypeId::Duration, unit); }
TypeRef interval(IntervalUnit unit) {
  auto t = make(TypeId::Interval);
  t->interval_unit = unit;
  return t;
}
TypeRef list(FieldRef item) { return with_item(TypeId::List, std::move(item)); }
TypeRef large_list(FieldRef item) { return with_item(TypeId::LargeList, std::move(item)); }
TypeRef fixed_size_list(FieldRef item, int32_t size) {
  auto t = with_item(TypeId::FixedSizeList, std::move(item));
  t->byte_width = size;
  return t;
}
TypeRef struct_(std::vector<FieldRef> fields) {
  auto t = make(TypeId::Struct);
  t->children = std::move(fields);
  return t;
}
TypeRef map(FieldRef entries, bool keys_sorted) {
  auto t = with_item(TypeId::Map, std::move(entries));
  // Part of equality: sorted and unsorted maps over the same entries are different types.
  t->keys_sorted = keys_sorted;
  return t;
}
TypeRef dictionary(TypeRef index_type, TypeRef value_type) {
  auto t = make(TypeId::Dictionary);
  // The two types are kept outside children, so code that walks only children does not see them;
  // operator== compares them separately.
  t->index_type = std::move(index_type);
  t->value_type = std::move(value_type);
  return t;
}

bool Field::operator==(const Field& o) const {
  // The type comes last because it may recurse through nested fields, while the other parts are
  // flat comparisons.
  return name == o.name && nullable == o.nullable && metadata == o.metadata &&
         type_equals(type, o.type);
}

std::string Field::to_string() const {
  // Only non-nullable fields are marked: "id: Int64 not null" against "id: Int64". Metadata is not
  // shown, and type must be set, which a default-constructed Field does not do.
  return name + ": " + type->to_string() + (nullable ? "" : " not null");
}

FieldRef Field::with_metadata(Metadata m) const {
  // Builds a new Field because the current one may be shared through other FieldRefs. The type
  // pointer is shared, not cloned, so the copy's type compares equal by pointer.
  return std::make_shared<Field>(name, type, nullable, std::move(m));
}
FieldRef Field::with_name(std::string n) const {
  return std::make_shared<Field>(std::move(n), type, nullable, metadata);
}
FieldRef Field::with_nullable(bool n) const {
  return std::make_shared<Field>(name, type, n, metadata);
}

FieldRef field(std::string name, TypeRef type, bool nullable, Metadata metadata) {
  return std::make_shared<Field>(std::move(name), std::move(type), nullable, std::move(metadata));
}

int Schema::index_of(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name == name) return static_cast<int>(i);
  }
  return -1;
}

bool Schema::operator==(const Schema& o) const {
  if (metadata != o.metadata || fields.size() != o.fields.size()) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Schemas made by project() share their Field objects with the source, so the pointer test
    // often spares the deep comparison.
    if (fields[i] != o.fields[i] && !(*fields[i] == *o.fields[i])) return false;
  }
  return true;
}

// An empty schema gives an empty string. Schema metadata is not printed, so unequal schemas can
// have the same text.
std::string Schema::to_string() const {
  std::string s;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ", ";
    s += fields[i]->to_string();
  }
  return s;
}

// Indices may repeat and come in any order: {2, 0, 2} yields three fields, the first and last
// being the same shared object. An empty list yields a schema without fields.
Result<SchemaRef> Schema::project(const std::vector<size_t>& indices) const {
  std::vector<FieldRef> out;
  out.reserve(indices.size());
  for (size_t i : indices) {
    // The first bad index ends the call and discards what was gathered. The message quotes the
    // field count, not the last valid index: index 3 on three fields reads "project index 3 out of
    // bounds, max field 3".
    if (i >= fields.size()) {
      return Err("Schema error: project index " + std::to_string(i) +
                 " out of bounds, max field " + std::to_string(fields.size()));
    }
    out.push_back(fields[i]);
  }
  // The schema's own metadata is copied whole, whichever fields were chosen.
  return std::make_shared<Schema>(std::move(out), metadata);
}

SchemaRef schema(std::vector<FieldRef> fields, Metadata metadata) {
  return std::make_shared<Schema>(std::move(fields), std::move(metadata));
}

}  // namespace quorlix::arrow
