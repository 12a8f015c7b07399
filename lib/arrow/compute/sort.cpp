#include "arrow/compute/sort.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "arrow/compute/row_format.h"
#include "arrow/compute/sort_key.h"

namespace quorlix::arrow::compute {

namespace {

ArrayRef indices_array(const std::vector<uint32_t>& idx) {
  auto buf = Buffer::copy_of(idx.data(), idx.size() * sizeof(uint32_t));
  return make_array(uint32(), int64_t(idx.size()), {nullptr, std::move(buf)});
}

// Places NULL rows (in input order) before or after the sorted valid rows.
struct NullSplit {
  std::vector<uint32_t> valid;
  std::vector<uint32_t> nulls;
};

NullSplit split_nulls(const ArrayData& a) {
  NullSplit s;
  const uint32_t n = uint32_t(a.length);
  if (a.null_count == 0) {
    s.valid.resize(n);
    std::iota(s.valid.begin(), s.valid.end(), 0u);
    return s;
  }
  s.valid.reserve(size_t(a.length - a.null_count));
  s.nulls.reserve(size_t(a.null_count));
  for (uint32_t i = 0; i < n; ++i) (a.is_valid(i) ? s.valid : s.nulls).push_back(i);
  return s;
}

ArrayRef assemble(NullSplit& s, const SortOptions& o) {
  std::vector<uint32_t> out;
  out.reserve(s.valid.size() + s.nulls.size());
  if (o.nulls_first) out.insert(out.end(), s.nulls.begin(), s.nulls.end());
  out.insert(out.end(), s.valid.begin(), s.valid.end());
  if (!o.nulls_first) out.insert(out.end(), s.nulls.begin(), s.nulls.end());
  return indices_array(out);
}

// Valid rows sorted by image; the row number breaks ties, so an unstable
// sort of (image, row) gives the stable order.
template <class U, class Image>
void sort_by_image(std::vector<uint32_t>& rows, bool descending, const Image& image) {
  const U mask = descending ? U(~U(0)) : U(0);
  if constexpr (sizeof(U) <= 4) {
    std::vector<uint64_t> packed(rows.size());
    for (size_t k = 0; k < rows.size(); ++k)
      packed[k] = (uint64_t(U(image(rows[k]) ^ mask)) << 32) | rows[k];
    std::sort(packed.begin(), packed.end());
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = uint32_t(packed[k]);
  } else {
    struct Entry {
      U key;
      uint32_t row;
    };
    std::vector<Entry> entries(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) entries[k] = {U(image(rows[k]) ^ mask), rows[k]};
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      return x.key < y.key || (x.key == y.key && x.row < y.row);
    });
    for (size_t k = 0; k < rows.size(); ++k) rows[k] = entries[k].row;
  }
}

template <class S>
void sort_signed(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  using U = std::make_unsigned_t<S>;
  const S* v = a.values<S>();
  sort_by_image<U>(rows, desc, [v](uint32_t i) { return flip_sign(U(v[i])); });
}

template <class U>
void sort_unsigned(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  const U* v = a.values<U>();
  sort_by_image<U>(rows, desc, [v](uint32_t i) { return v[i]; });
}

template <class O>
void sort_binary(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  const O* o = reinterpret_cast<const O*>(a.buffers[1]->data()) + a.offset;
  const char* d = reinterpret_cast<const char*>(a.value_data());
  auto value = [&](uint32_t i) { return std::string_view(d + o[i], size_t(o[i + 1] - o[i])); };
  if (desc) {
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t x, uint32_t y) { return value(y) < value(x); });
  } else {
    std::stable_sort(rows.begin(), rows.end(), [&](uint32_t x, uint32_t y) { return value(x) < value(y); });
  }
}

// Sorts the valid rows of one column; false when the type has no direct path.
bool sort_single(const ArrayData& a, std::vector<uint32_t>& rows, bool desc) {
  switch (a.type->id) {
    case TypeId::Boolean: {
      const uint8_t* bits = a.buffers[1]->data();
      const int64_t off = a.offset;
      sort_by_image<uint8_t>(rows, desc, [=](uint32_t i) { return uint8_t(get_bit(bits, off + i)); });
      return true;
    }
    case TypeId::Int8: sort_signed<int8_t>(a, rows, desc); return true;
    case TypeId::Int16: sort_signed<int16_t>(a, rows, desc); return true;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: sort_signed<int32_t>(a, rows, desc); return true;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: sort_signed<int64_t>(a, rows, desc); return true;
    case TypeId::UInt8: sort_unsigned<uint8_t>(a, rows, desc); return true;
    case TypeId::UInt16: sort_unsigned<uint16_t>(a, rows, desc); return true;
    case TypeId::UInt32: sort_unsigned<uint32_t>(a, rows, desc); return true;
    case TypeId::UInt64: sort_unsigned<uint64_t>(a, rows, desc); return true;
    case TypeId::Float32: {
      const float* v = a.values<float>();
      sort_by_image<uint32_t>(rows, desc, [v](uint32_t i) { return float_image(v[i]); });
      return true;
    }
    case TypeId::Float64: {
      const double* v = a.values<double>();
      sort_by_image<uint64_t>(rows, desc, [v](uint32_t i) { return double_image(v[i]); });
      return true;
    }
    case TypeId::Decimal128: {
      const uint8_t* v = a.buffers[1]->data() + a.offset * 16;
      sort_by_image<uint128_t>(rows, desc, [v](uint32_t i) { return decimal_image(v + size_t(i) * 16); });
      return true;
    }
    case TypeId::Utf8:
    case TypeId::Binary: sort_binary<int32_t>(a, rows, desc); return true;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: sort_binary<int64_t>(a, rows, desc); return true;
    default: return false;
  }
}

}  // namespace

Result<ArrayRef> sort_to_indices(const ArrayRef& values, SortOptions options) {
  return lexsort_to_indices({SortColumn{values, options}});
}

Result<ArrayRef> lexsort_to_indices(const std::vector<SortColumn>& columns) {
  if (columns.empty()) return Err("Invalid argument error: sort requires at least one column");
  const int64_t n = columns[0].values->length;
  for (const auto& c : columns) {
    if (c.values->length != n)
      return Err("Invalid argument error: sort columns differ in length");
  }
  if (n > kMaxSortRows) {
    return Err("Invalid argument error: sort of " + std::to_string(n) +
               " rows exceeds 32-bit indices");
  }
  std::vector<SortField> fields;
  std::vector<ArrayRef> keys;
  for (const auto& c : columns) {
    if (c.values->id() == TypeId::Null) continue;  // all NULL: no influence
    fields.push_back({c.values->type, c.options.descending, c.options.nulls_first});
    keys.push_back(c.values);
  }
  // Check types up front so every path refuses the same inputs.
  QX_ASSIGN_OR_RETURN(RowConverter converter, RowConverter::make(fields));
  if (keys.empty()) {
    std::vector<uint32_t> identity(static_cast<size_t>(n));
    std::iota(identity.begin(), identity.end(), 0u);
    return indices_array(identity);
  }
  if (keys.size() == 1) {
    NullSplit split = split_nulls(*keys[0]);
    if (sort_single(*keys[0], split.valid, fields[0].descending))
      return assemble(split, SortOptions{fields[0].descending, fields[0].nulls_first});
  }
  QX_ASSIGN_OR_RETURN(Rows rows, converter.convert(keys));
  std::vector<uint32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const std::string_view a = rows.row(x), b = rows.row(y);
    const int c = a.compare(b);
    return c < 0 || (c == 0 && x < y);
  });
  return indices_array(order);
}

}  // namespace quorlix::arrow::compute
