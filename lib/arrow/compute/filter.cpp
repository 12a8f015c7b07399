/*
 * Keeps the rows of an array or batch that a mask selects. FilterPredicate::make reduces the mask
 * to its selected bits, a count and a strategy, and apply then runs that strategy on one array
 * after another. Sparse masks are gathered row by row, dense ones copied as runs of neighbouring
 * rows, and masks that take all or none need no copying of values. filter and filter_batch wrap
 * the two steps and decide whether positions are worth storing for reuse.
 */
#include "arrow/compute/filter.h"

#include "arrow/compute/gather.h"

namespace quorlix::arrow::compute {

namespace {

// Fixed-width values copied run by run straight into the output; validity
// taken per selected row.
template <class ForEachRun>
ArrayRef filter_fixed_runs(const ArrayData& values, int width, const BitWords& bits,
                           int64_t count, const ForEachRun& for_each_run) {
  const size_t w = size_t(width);
  auto out = Buffer::allocate_for_overwrite(size_t(count) * w);
  const uint8_t* in = values.buffers[1]->data() + size_t(values.offset) * w;
  uint8_t* o = out->mutable_data();
  // Runs must arrive in ascending order and add up to count rows, since the output was allocated
  // for exactly that many and o simply advances by each run's size.
  for_each_run([&](int64_t s, int64_t e) {
    const size_t bytes = size_t(e - s) * w;
    std::memcpy(o, in + size_t(s) * w, bytes);
    o += bytes;
  });
  BufferRef validity;
  if (values.null_count > 0) {
    auto v = Buffer::allocate(size_t(bytes_for_bits(count)));
    const uint8_t* sv = values.validity();
    const int64_t off = values.offset;
    uint8_t* vo = v->mutable_data();
    int64_t j = 0;
    // i is the source row and j the output row: if rows 1 and 4 are selected, the validity of
    // source row 4 goes to bit 1. Only valid rows are set, and j advances for NULL rows too, which
    // keeps the bits in step with the values copied above.
    for_each_set_bit(bits, [&](int64_t i) {
      if (get_bit(sv, off + i)) set_bit(vo, j);
      ++j;
    });
    validity = std::move(v);
  }
  return make_array(values.type, count, {std::move(validity), std::move(out)});
}

// NULL-free text or binary values (32-bit offsets) copied run by run: each
// run's offsets rebased in one loop and its bytes moved with one memcpy.
// The builders reserve exactly what the general appender reserves, so the
// buffers come out with the same sizes, capacities and bytes.
template <class ForEachRun>
Result<ArrayRef> filter_offsets32_runs(const ArrayData& values, int64_t count, const ForEachRun& for_each_run) {
  const int32_t* o = values.offsets32();
  const uint8_t* data = values.value_data();
  // The bytes of all source rows bound those of the selected ones, so this span is enough to
  // reserve. It is measured from o[0] because a slice's offsets need not start at 0.
  const int64_t span = values.length > 0 ? int64_t(o[values.length]) - o[0] : 0;
  BufferBuilder offsets, bytes;
  offsets.reserve(size_t(count + 1) * 4);
  // count rows need count + 1 offsets. This is the leading 0, and each run then appends only the
  // end offsets of its rows.
  offsets.append_value(int32_t{0});
  if (span > 0) bytes.reserve(size_t(std::min<int64_t>(span, kMaxOffset32 + int64_t{1})));
  bool overflow = false;
  for_each_run([&](int64_t s, int64_t e) {
    const int64_t len = e - s;
    const int64_t run_bytes = int64_t(o[e]) - o[s];
    // A callback cannot stop the iteration, so the flag makes later runs return at once and the
    // error is raised after the loop. Testing before the append keeps every offset written below
    // within 32 bits.
    if (overflow || int64_t(bytes.size()) + run_bytes > kMaxOffset32) {
      overflow = true;
      return;
    }
    // Moves source offsets to the current end of the output. With 4 bytes already written and a
    // run whose offsets are 10, 13, 15, shift is -6 and the end offsets become 7 and 9.
    const int64_t shift = int64_t(bytes.size()) - o[s];
    auto* out = reinterpret_cast<int32_t*>(offsets.append_uninitialized(size_t(len) * 4));
    for (int64_t i = 0; i < len; ++i) out[i] = int32_t(o[s + i + 1] + shift);
    bytes.append(data + o[s], size_t(run_bytes));
  });
  if (overflow) return Err(offset_overflow_error(*values.type));
  return make_array(values.type, count, {nullptr, offsets.finish(), bytes.finish()});
}

}  // namespace

Result<FilterPredicate> FilterPredicate::make(const ArrayData& mask, bool optimize) {
  if (mask.id() != TypeId::Boolean && mask.id() != TypeId::Null)
    return Err("Invalid argument error: filter mask must be Boolean, got " + mask.type->to_string());
  FilterPredicate p;
  p.bits_ = true_bits(mask);
  p.count_ = p.bits_.count();
  const int64_t n = p.bits_.length;
  const bool dense = double(p.count_) >= kRangeSelectivity * double(n);
  // An empty mask has 0 selected of 0 rows and lands here, so None is chosen only for a mask that
  // has rows. Both extremes are settled before density matters.
  if (p.count_ == n) {
    p.strategy_ = Strategy::All;
  } else if (p.count_ == 0) {
    p.strategy_ = Strategy::None;
  } else if (!optimize) {
    p.strategy_ = dense ? Strategy::Runs : Strategy::Bits;
  } else if (dense) {
    p.strategy_ = Strategy::Ranges;
    p.optimized_ = true;
    for_each_set_run(p.bits_, [&](int64_t s, int64_t e) { p.ranges_.emplace_back(s, e); });
  } else {
    p.strategy_ = Strategy::Indices;
    p.optimized_ = true;
    p.indices_.reserve(size_t(p.count_));
    for_each_set_bit(p.bits_, [&](int64_t i) { p.indices_.push_back(i); });
  }
  return p;
}

Result<ArrayRef> FilterPredicate::apply(const ArrayRef& values) const {
  // Hands back the caller's own array when every row is selected. On a length mismatch it falls
  // through to the overload below, which reports the error.
  if (strategy_ == Strategy::All && values->length == bits_.length) return values;
  return apply(*values);
}

Result<ArrayRef> FilterPredicate::apply(const ArrayData& values) const {
  if (values.length != bits_.length) {
    return Err("Invalid argument error: filter mask length " + std::to_string(bits_.length) +
               " does not match array length " + std::to_string(values.length));
  }
  switch (strategy_) {
    // Only a reference is at hand here, so the result is a new ArrayData copied from it, not the
    // caller's shared pointer.
    case Strategy::All: return std::make_shared<ArrayData>(values);
    case Strategy::None: return empty_array(values.type);
    case Strategy::Bits:
      // gather receives a function that feeds it the selected row numbers, so this strategy and
      // Indices differ only in where those numbers come from.
      return gather<false>(values, count_, [&](auto&& f) { for_each_set_bit(bits_, f); });
    case Strategy::Indices:
      return gather<false>(values, count_, [&](auto&& f) {
        for (int64_t i : indices_) f(i);
      });
    case Strategy::Runs:
    case Strategy::Ranges: {
      QX_ASSIGN_OR_RETURN(LayoutInfo layout, layout_of(*values.type));
      if (layout.kind == Layout::Fixed) {
        if (strategy_ == Strategy::Ranges) {
          return filter_fixed_runs(values, layout.width, bits_, count_, [&](auto&& f) {
            for (auto [s, e] : ranges_) f(s, e);
          });
        }
        return filter_fixed_runs(values, layout.width, bits_, count_,
                                 [&](auto&& f) { for_each_set_run(bits_, f); });
      }
      // The run copier returns its array with no validity buffer, so it may take only sources
      // without NULLs. Text with NULLs goes through the general appender below.
      if (layout.kind == Layout::Offsets32 && values.null_count == 0) {
        if (strategy_ == Strategy::Ranges) {
          return filter_offsets32_runs(values, count_, [&](auto&& f) {
            for (auto [s, e] : ranges_) f(s, e);
          });
        }
        return filter_offsets32_runs(values, count_, [&](auto&& f) { for_each_set_run(bits_, f); });
      }
      // Runs are taken when most rows pass, so the source's byte span is a
      // close upper bound for variable-width data.
      int64_t bytes = 0;
      if (layout.kind == Layout::Offsets32 && values.length > 0)
        bytes = int64_t(values.offsets32()[values.length]) - values.offsets32()[0];
      else if (layout.kind == Layout::Offsets64 && values.length > 0)
        bytes = values.offsets64()[values.length] - values.offsets64()[0];
      QX_ASSIGN_OR_RETURN(ArrayAppender out, ArrayAppender::make(values.type, count_, bytes));
      if (strategy_ == Strategy::Ranges) {
        for (auto [s, e] : ranges_) out.append_range(values, s, e - s);
      } else {
        for_each_set_run(bits_, [&](int64_t s, int64_t e) { out.append_range(values, s, e - s); });
      }
      return out.finish();
    }
  }
  return Err("internal: unknown filter strategy");
}

Result<ArrayRef> filter(const ArrayData& values, const ArrayData& mask) {
  // The predicate serves a single array, so storing positions would gain nothing.
  QX_ASSIGN_OR_RETURN(FilterPredicate p, FilterPredicate::make(mask, false));
  return p.apply(values);
}

Result<BatchRef> filter_batch(const RecordBatch& batch, const ArrayData& mask) {
  // apply makes a similar check for each column, but a batch without columns would never reach it.
  if (mask.length != batch.num_rows) {
    return Err("Invalid argument error: filter mask length " + std::to_string(mask.length) +
               " does not match batch rows " + std::to_string(batch.num_rows));
  }
  QX_ASSIGN_OR_RETURN(FilterPredicate p, FilterPredicate::make(mask, batch.num_columns() > 1));
  std::vector<ArrayRef> columns;
  columns.reserve(batch.num_columns());
  for (const auto& c : batch.columns) {
    QX_ASSIGN_OR_RETURN(ArrayRef f, p.apply(c));
    columns.push_back(std::move(f));
  }
  // The row count is passed explicitly because a batch without columns has no array to take it
  // from.
  return RecordBatch::make_unchecked(batch.schema, std::move(columns), p.selected_count());
}

}  // namespace quorlix::arrow::compute
