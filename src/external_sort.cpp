#include "external_sort.h"

namespace quorlix::external_sort {

Result<arrow::ArrayRef> sort_indices(const std::vector<SortColumn>& columns, uint64_t rows) {
  std::vector<SortColumn> keys;
  for (const auto& c : columns) {
    if (c.values->type->id != arrow::TypeId::Null) keys.push_back(c);
  }
  if (keys.empty()) {
    if (rows >= kMaxSortRows) return Err("resource-limit: sort exceeds 32-bit indices");
    arrow::BufferBuilder b(rows * 4);
    for (uint64_t i = 0; i < rows; ++i) b.append_value(uint32_t(i));
    return arrow::make_array(arrow::uint32(), int64_t(rows), {nullptr, b.finish()});
  }
  if (rows >= kMaxSortRows) return Err("resource-limit: sort exceeds 32-bit indices");
  return arrow::compute::lexsort_to_indices(keys);
}

}  // namespace quorlix::external_sort
