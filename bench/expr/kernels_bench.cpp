// Arithmetic, comparison and CAST kernels at 8,192 rows per batch, each
// beside a plain C++ loop over the same data (the "Baseline" rows), then the
// expression shapes of TPC-H q01/q06 through the evaluator and the scan
// filter at 98% and 15% of rows kept.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "arrow/compute/filter.h"
#include "expr/arith.h"
#include "expr/casts.h"
#include "expr/numeric_compare.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

// Seeded columns go through the arithmetic, comparison, cast and filter code, and hand-written
// loops over the same buffers give the reference times. Expression benchmarks build a tree once,
// wrap the columns as an evaluator input, and time repeated eval calls against one budget. Decimal
// values are held as unscaled 128-bit integers, so the loops work on raw integers and leave the
// scale implied. Changing a generator or a literal on one side means changing the matching loop
// too.
constexpr int64_t kRows = 8192;
using types::Type;

arrow::ArrayRef exact_column(uint64_t seed, bool with_nulls, int64_t range = 1000000) {
  std::mt19937_64 rng(seed);
  arrow::Decimal128Builder b(38, 0);
  for (int64_t i = 0; i < kRows; ++i) {
    // About one row in ten becomes null. The null test uses up a draw of its own, so a column with
    // nulls holds different values from the null-free column of the same seed.
    if (with_nulls && rng() % 10 == 0) {
      b.append_null();
    } else {
      // With the default range the values run from -1,000,000 to 999,999.
      b.append(int128(int64_t(rng() % uint64_t(2 * range)) - range));
    }
  }
  return b.finish_unchecked();
}

arrow::ArrayRef real_column(uint64_t seed) {
  std::mt19937_64 rng(seed);
  arrow::PrimitiveBuilder<double> b(arrow::float64());
  // Dividing by 7 gives values from 0 to about 14,285.6, most of them with no exact binary form,
  // so the doubles carry full mantissas.
  for (int64_t i = 0; i < kRows; ++i) b.append(double(rng() % 100000) / 7.0);
  return b.finish();
}

void exact(benchmark::State& state, Op op, bool with_nulls) {
  // Different seeds keep the two operands from being the same column. The baseline uses the same
  // pair, so it reads identical values when nulls are off.
  auto l = exact_column(1, with_nulls), r = exact_column(2, with_nulls);
  for (auto _ : state) {
    auto out = exact_arithmetic(op, *l, Type::integer(), *r, Type::integer(), Type::integer());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same sum over the same 128-bit buffers with no checks at all.
void exact_baseline(benchmark::State& state, Op op) {
  auto l = exact_column(1, false), r = exact_column(2, false);
  std::vector<int128> out(kRows);
  const int128* a = l->values<int128>();
  const int128* b = r->values<int128>();
  for (auto _ : state) {
    // Any op other than Mul adds, so only Add and Mul may be passed in. The op stays the same
    // throughout the loop.
    for (int64_t i = 0; i < kRows; ++i) out[size_t(i)] = op == Op::Mul ? a[i] * b[i] : a[i] + b[i];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ExactAdd(benchmark::State& s) { exact(s, Op::Add, false); }
void BM_ExactAddNulls(benchmark::State& s) { exact(s, Op::Add, true); }
void BM_ExactMul(benchmark::State& s) { exact(s, Op::Mul, false); }
void BM_ExactMulNulls(benchmark::State& s) { exact(s, Op::Mul, true); }
void BM_BaselineAdd128(benchmark::State& s) { exact_baseline(s, Op::Add); }
void BM_BaselineMul128(benchmark::State& s) { exact_baseline(s, Op::Mul); }

// Wide values force the checked per-row road.
void BM_ExactAddCheckedRoad(benchmark::State& state) {
  auto l = exact_column(1, false, int64_t(1) << 62), r = exact_column(2, false, int64_t(1) << 62);
  for (auto _ : state) {
    // The operands have different scales, 0 on the left and 1 on the right, so the left has to be
    // brought to tenths before adding: 5 becomes 50.
    auto out = exact_arithmetic(Op::Add, *l, Type::integer(), *r, Type::decimal(1), Type::decimal(1));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RealMul(benchmark::State& state) {
  auto l = real_column(1), r = real_column(2);
  for (auto _ : state) {
    auto out = real_arithmetic(Op::Mul, l, Type::real(), r, Type::real());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BaselineRealMul(benchmark::State& state) {
  auto l = real_column(1), r = real_column(2);
  std::vector<double> out(kRows);
  const double* a = l->values<double>();
  const double* b = r->values<double>();
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) out[size_t(i)] = a[i] * b[i];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// x < 500 through the evaluator's literal road (column node plus literal).
void BM_CompareLiteral(benchmark::State& state) {
  // The limit is 1 TiB, far above what a batch of this size needs, so it should not be what stops
  // an evaluation.
  memory::Budget budget(uint64_t(1) << 40);
  auto in = bound::input(budget, {exact_column(1, false)});
  // The column is spread evenly around zero, so x < 500 holds for about half the rows and the
  // outcome is hard to predict.
  Expr e = bound::bin(Op::Lt, bound::col(0, Type::integer()), bound::lit(500), Type::boolean());
  for (auto _ : state) {
    auto out = e.eval(in, budget);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BaselineCompareLiteral(benchmark::State& state) {
  auto l = exact_column(1, false);
  std::vector<uint8_t> bits(kRows / 8);
  const int128* a = l->values<int128>();
  for (auto _ : state) {
    // Eight results are packed into a byte, lowest bit first: if only rows 0 and 3 of a group
    // match, the byte is 1 + 8 = 9. Each step reads a full group of eight, so kRows must stay a
    // multiple of 8.
    for (int64_t i = 0; i < kRows; i += 8) {
      uint8_t byte = 0;
      for (int k = 0; k < 8; ++k) byte |= uint8_t(a[i + k] < 500) << k;
      bits[size_t(i / 8)] = byte;
    }
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

arrow::ArrayRef text_numbers() {
  std::mt19937_64 rng(5);
  arrow::BinaryBuilder b(arrow::utf8());
  // Values from -1,000,000 to 999,999 give texts of at most 8 characters, sign included.
  for (int64_t i = 0; i < kRows; ++i) b.append(std::to_string(int64_t(rng() % 2000000) - 1000000));
  return *b.finish();
}

void BM_CastTextToInteger(benchmark::State& state) {
  memory::Budget budget(uint64_t(1) << 40);
  auto v = bound::value(budget, text_numbers());
  for (auto _ : state) {
    auto out = casts::convert(v, Type::text(), Type::integer(), budget);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BaselineStrtoll(benchmark::State& state) {
  auto t = text_numbers();
  std::vector<int128> out(kRows);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) {
      const std::string_view s = t->binary_value(i);
      char buf[32];
      // strtoll needs a terminating zero, which a view into the column's text does not have, so
      // each value is copied and terminated first. The 32-byte buffer is ample for the 8-character
      // maximum.
      std::memcpy(buf, s.data(), s.size());
      buf[s.size()] = 0;
      out[size_t(i)] = std::strtoll(buf, nullptr, 10);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- q01/q06 shapes over lineitem-like columns ------------------------------------

// DECIMAL(15,2) price, DECIMAL(15,2) discount/tax/quantity and DATE columns
// with TPC-H's value ranges, in the evaluator's internal form.
struct Lineitem {
  // Field order matches the order in which run_expression passes the columns, so they become
  // column numbers 0 to 4 in the expressions.
  arrow::ArrayRef price, discount, tax, quantity, shipdate;
};

const Lineitem& lineitem() {
  static const Lineitem batch = [] {
    std::mt19937_64 rng(11);
    arrow::Decimal128Builder price(38, 2), discount(38, 2), tax(38, 2), quantity(38, 2);
    arrow::PrimitiveBuilder<int32_t> shipdate(arrow::date32());
    for (int64_t i = 0; i < kRows; ++i) {
      // Amounts are in hundredths: price runs from 900.00 to 104,999.99, discount from 0.00 to
      // 0.10, tax from 0.00 to 0.08 and quantity over whole units from 1.00 to 50.00.
      price.append(int128(90000 + int64_t(rng() % 10410000)));
      discount.append(int128(int64_t(rng() % 11)));
      tax.append(int128(int64_t(rng() % 9)));
      quantity.append(int128(100 * (1 + int64_t(rng() % 50))));
      shipdate.append(int32_t(8036 + rng() % 2526));  // 1992-01-02 .. 1998-12-01
    }
    return Lineitem{price.finish_unchecked(), discount.finish_unchecked(), tax.finish_unchecked(),
                    quantity.finish_unchecked(), shipdate.finish()};
  }();
  return batch;
}

const Type kMoney = Type::decimal(2);
// Days since 1970-01-01, the date32 unit, so the dates compare as plain integers. The last two are
// 365 days apart and bound the year 1994.
constexpr int32_t k19980902 = 10471, k19940101 = 8766, k19950101 = 9131;

Expr date_literal(int32_t days) { return Expr::literal(DateValue{days}, Type::date()); }

void run_expression(benchmark::State& state, const Expr& e) {
  memory::Budget budget(uint64_t(1) << 40);
  const Lineitem& li = lineitem();
  // The position in this list is the number that col() takes: 0 price, 1 discount, 2 tax, 3
  // quantity, 4 shipdate. Reordering it would make the expressions read the wrong columns.
  auto in = bound::input(budget, {li.price, li.discount, li.tax, li.quantity, li.shipdate});
  for (auto _ : state) {
    auto out = e.eval(in, budget);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// price * (1 - discount) * (1 + tax)
void BM_Q01Charge(benchmark::State& state) {
  using namespace bound;
  Expr disc = bin(Op::Sub, lit(1), col(1, kMoney), kMoney);
  Expr tax = bin(Op::Add, lit(1), col(2, kMoney), kMoney);
  // Scales add up under multiplication: 2 + 2 gives 4, and the tax factor makes it 6. Price
  // 1000.00, discount 0.05 and tax 0.08 are stored as 100000 * 95 * 108 = 1026000000, which is
  // 1026.000000.
  Expr e = bin(Op::Mul, bin(Op::Mul, col(0, kMoney), std::move(disc), Type::decimal(4)), std::move(tax),
               Type::decimal(6));
  run_expression(state, e);
}

// The same charge in plain 64-bit arithmetic into 128-bit results.
void BM_BaselineQ01Charge(benchmark::State& state) {
  const Lineitem& li = lineitem();
  std::vector<int128> out(kRows);
  const int128* p = li.price->values<int128>();
  const int128* d = li.discount->values<int128>();
  const int128* t = li.tax->values<int128>();
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) {
      // At scale 2 the number 1 is 100, hence 100 - d and 100 + t. The largest product, 10,499,999
      // * 100 * 108, is about 1.13e11 and fits easily in 64 bits; wider input ranges would need
      // this checked again.
      out[size_t(i)] = int128(int64_t(p[i]) * (100 - int64_t(d[i])) * (100 + int64_t(t[i])));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// price * discount
void BM_Q06Revenue(benchmark::State& state) {
  using namespace bound;
  // The raw product has scale 4: 1000.00 * 0.05 is 100000 * 5 = 500000, or 50.0000.
  run_expression(state, bin(Op::Mul, col(0, kMoney), col(1, kMoney), Type::decimal(4)));
}

void BM_BaselineQ06Revenue(benchmark::State& state) {
  const Lineitem& li = lineitem();
  std::vector<int128> out(kRows);
  const int128* p = li.price->values<int128>();
  const int128* d = li.discount->values<int128>();
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) out[size_t(i)] = int128(int64_t(p[i]) * int64_t(d[i]));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// shipdate <= DATE '1998-09-02'
void BM_Q01Predicate(benchmark::State& state) {
  using namespace bound;
  // Ship dates cover 2,526 days and 2,436 of them pass, so about 96 percent of rows are true.
  run_expression(state, bin(Op::Le, col(4, Type::date()), date_literal(k19980902), Type::boolean()));
}

// shipdate in 1994, discount BETWEEN 0.05 AND 0.07, quantity < 24
Expr q06_predicate() {
  using namespace bound;
  const Type b = Type::boolean();
  Expr e = bin(Op::Ge, col(4, Type::date()), date_literal(k19940101), b);
  // The date range is half open, so 1995-01-01 itself is excluded. The conditions nest to the
  // left, with the date tests innermost.
  e = bin(Op::And, std::move(e), bin(Op::Lt, col(4, Type::date()), date_literal(k19950101), b), b);
  // Literals typed kMoney are given in hundredths, so 5 and 7 mean 0.05 and 0.07, both included,
  // and 2400 below means 24.00.
  e = bin(Op::And, std::move(e), bin(Op::Ge, col(1, kMoney), lit(5, kMoney), b), b);
  e = bin(Op::And, std::move(e), bin(Op::Le, col(1, kMoney), lit(7, kMoney), b), b);
  return bin(Op::And, std::move(e), bin(Op::Lt, col(3, kMoney), lit(2400, kMoney), b), b);
}

void BM_Q06Predicate(benchmark::State& state) { run_expression(state, q06_predicate()); }

void BM_BaselineQ06Predicate(benchmark::State& state) {
  const Lineitem& li = lineitem();
  std::vector<uint8_t> bits(kRows / 8);
  const int32_t* s = li.shipdate->values<int32_t>();
  const int128* d = li.discount->values<int128>();
  const int128* q = li.quantity->values<int128>();
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; i += 8) {
      uint8_t byte = 0;
      for (int k = 0; k < 8; ++k) {
        const int64_t r = i + k;
        // About 14 percent of rows pass the dates, 27 percent the discount and 46 percent the
        // quantity, which together leave some 150 of 8,192. Since && stops at the first failed
        // test, most rows need only the date checks.
        byte |= uint8_t(s[r] >= k19940101 && s[r] < k19950101 && d[r] >= 5 && d[r] <= 7 && q[r] < 2400) << k;
      }
      bits[size_t(i / 8)] = byte;
    }
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- the scan filter ---------------------------------------------------------------

// A q01-like batch: four DECIMAL columns, a DATE and two one-letter TEXT
// columns; the mask keeps `percent` of the rows at random.
struct FilterCase {
  // Each row of the batch has one mask bit, drawn in the same loop that fills the text columns.
  arrow::BatchRef batch;
  arrow::ArrayRef mask;
};

FilterCase filter_case(int percent) {
  const Lineitem& li = lineitem();
  // The percentage doubles as the seed, so each case is repeatable but the 98 and 15 percent cases
  // get unrelated masks and letters.
  std::mt19937_64 rng{uint64_t(percent)};
  arrow::BinaryBuilder flag(arrow::utf8()), status(arrow::utf8());
  arrow::BooleanBuilder mask;
  for (int64_t i = 0; i < kRows; ++i) {
    // The modulus equals the number of letters, so the index never reaches the literal's
    // terminating zero.
    flag.append(std::string(1, "ANR"[rng() % 3]));
    status.append(std::string(1, "FO"[rng() % 2]));
    mask.append(int(rng() % 100) < percent);
  }
  std::vector<arrow::ArrayRef> columns = {*flag.finish(), *status.finish(), li.quantity, li.price,
                                          li.discount, li.tax, li.shipdate};
  std::vector<arrow::FieldRef> fields;
  // Fields take their types from the columns, so they must be built before the columns are moved
  // into the batch. Names are c0 to c6.
  for (size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(arrow::field("c" + std::to_string(i), columns[i]->type));
  }
  return FilterCase{arrow::RecordBatch::make_unchecked(arrow::schema(std::move(fields)), std::move(columns), kRows),
                    mask.finish()};
}

void filter(benchmark::State& state, int percent) {
  const FilterCase c = filter_case(percent);
  for (auto _ : state) {
    // The mask is passed to every call, so any work done on it per call is part of the measured
    // time.
    auto out = arrow::compute::filter_batch(*c.batch, *c.mask);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The copy floor: every fixed-width column copied whole with one memcpy.
void filter_baseline(benchmark::State& state, int percent) {
  const FilterCase c = filter_case(percent);
  // Sized for the widest column, 16 bytes a row for a decimal, and overwritten by each column in
  // turn.
  std::vector<uint8_t> out(size_t(kRows) * 16);
  for (auto _ : state) {
    for (const auto& column : c.batch->columns) {
      // Text is left out, so the floor covers the four decimals and the date but not the two
      // letter columns.
      if (column->type->id == arrow::TypeId::Utf8) continue;
      const size_t width = size_t(column->type->bit_width() / 8);
      // Buffer 1 holds the values in Arrow's fixed-width layout. Only the leading share of the
      // bytes is copied: at 15 percent a decimal column gives 8192 * 16 * 15 / 100 = 19,660 bytes.
      std::memcpy(out.data(), column->buffers[1]->data(), size_t(kRows) * width * size_t(percent) / 100);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Filter98(benchmark::State& s) { filter(s, 98); }
void BM_BaselineFilter98(benchmark::State& s) { filter_baseline(s, 98); }
void BM_Filter15(benchmark::State& s) { filter(s, 15); }
void BM_BaselineFilter15(benchmark::State& s) { filter_baseline(s, 15); }

// Registration order sets the order of the output, which is why each baseline follows the kernels
// it is read against.
BENCHMARK(BM_ExactAdd);
BENCHMARK(BM_ExactAddNulls);
BENCHMARK(BM_BaselineAdd128);
BENCHMARK(BM_ExactMul);
BENCHMARK(BM_ExactMulNulls);
BENCHMARK(BM_BaselineMul128);
BENCHMARK(BM_ExactAddCheckedRoad);
BENCHMARK(BM_RealMul);
BENCHMARK(BM_BaselineRealMul);
BENCHMARK(BM_CompareLiteral);
BENCHMARK(BM_BaselineCompareLiteral);
BENCHMARK(BM_CastTextToInteger);
BENCHMARK(BM_BaselineStrtoll);
BENCHMARK(BM_Q01Charge);
BENCHMARK(BM_BaselineQ01Charge);
BENCHMARK(BM_Q06Revenue);
BENCHMARK(BM_BaselineQ06Revenue);
BENCHMARK(BM_Q01Predicate);
BENCHMARK(BM_Q06Predicate);
BENCHMARK(BM_BaselineQ06Predicate);
BENCHMARK(BM_Filter98);
BENCHMARK(BM_BaselineFilter98);
BENCHMARK(BM_Filter15);
BENCHMARK(BM_BaselineFilter15);

}  // namespace
}  // namespace quorlix::expr

// Expands to the program's main function, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
