// Shared set-up of the planner tests: small Parquet files in a temporary
// directory, a table map, views parsed from SQL, and a compact text form of
// an operator tree (label[field names]estimate(children...)).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "bind.h"
#include "cte.h"
#include "parquet/writer.h"
#include "rel.h"
#include "rel/planner.h"

namespace quorlix::planner_test {

// Input for one Parquet column. The text flag selects which vector is written, strings or ints;
// the other is ignored. An empty optional becomes a NULL. Tests use braces such as {"b", true}, so
// the order of the first two members matters.
struct Column {
  std::string name;
  bool text = false;
  std::vector<std::optional<int64_t>> ints{};
  std::vector<std::optional<std::string>> strings{};
};

// Writes the columns to one file with at most group_rows rows in each row group. The row count is
// taken from the last column, so all columns need the same length. A failed ASSERT leaves only
// this function; the caller carries on with the failure recorded.
inline void write_parquet(const std::string& path, const std::vector<Column>& columns, int64_t group_rows) {
  std::vector<arrow::FieldRef> fields;
  std::vector<arrow::ArrayRef> arrays;
  int64_t rows = 0;
  for (const Column& c : columns) {
    if (c.text) {
      fields.push_back(arrow::field(c.name, arrow::utf8()));
      arrow::BinaryBuilder b(arrow::utf8());
      for (const auto& v : c.strings) {
        if (v) b.append(*v); else b.append_null();
      }
      arrays.push_back(*b.finish());
      rows = int64_t(c.strings.size());
    } else {
      fields.push_back(arrow::field(c.name, arrow::int64()));
      arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
      for (const auto& v : c.ints) b.append_option(v);
      arrays.push_back(b.finish());
      rows = int64_t(c.ints.size());
    }
  }
  auto schema = arrow::schema(fields);
  parquet::StringSink sink;
  parquet::WriterOptions options;
  options.max_row_group_rows = group_rows;
  auto writer = parquet::FileWriter::open(sink, schema, options);
  ASSERT_TRUE(writer) << writer.error();
  auto batch = arrow::RecordBatch::make(schema, arrays, rows);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE((*writer)->write(**batch));
  // A Parquet file ends with its footer, so the writer must be closed before the sink's bytes are
  // copied to disk.
  ASSERT_TRUE((*writer)->close());
  std::ofstream out(path, std::ios::binary);
  out << sink.bytes();
}

// Recurses through the children in order and separates them with a space. A filter-free read of
// u.a gives Rename[u.a]40(Scan[a]40). Tests compare this text literally, so any change to the
// format changes their expected strings.
inline std::string render(const rel::Node& n) {
  std::string s(n.label());
  s += "[";
  for (size_t i = 0; i < n.schema->num_fields(); ++i) {
    if (i) s += ",";
    s += n.schema->field(i)->name;
  }
  s += "]" + std::to_string(n.estimated_rows);
  auto kids = cte::children(n);
  if (!kids.empty()) {
    s += "(";
    for (size_t i = 0; i < kids.size(); ++i) {
      if (i) s += " ";
      s += render(*kids[i]);
    }
    s += ")";
  }
  return s;
}

// GoogleTest builds a new fixture object for each test, so changed options, tables and views do
// not carry over into the next one.
class PlannerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qx-planner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // t: a = 0..99 in two row groups, b = "s0".."s9", c NULL on every tenth row.
    Column a{"a"}, b{"b", true}, c{"c"};
    // Row 13, for example, holds 13, "s3" and 6, and row 20 holds 20, "s0" and NULL. Other tests
    // have counts worked out from these formulas, so changing one changes their answers.
    for (int64_t i = 0; i < 100; ++i) {
      a.ints.push_back(i);
      b.strings.push_back("s" + std::to_string(i % 10));
      c.ints.push_back(i % 10 == 0 ? std::nullopt : std::optional<int64_t>(i % 7));
    }
    write_parquet(dir_ + "/t.parquet", {a, b, c}, 50);
    // u: a = 50..89, b = "s0".."s3".
    Column ua{"a"}, ub{"b", true};
    for (int64_t i = 50; i < 90; ++i) {
      ua.ints.push_back(i);
      ub.strings.push_back("s" + std::to_string(i % 4));
    }
    write_parquet(dir_ + "/u.parquet", {ua, ub}, 1000);
    // d: one column whose name holds a dot.
    Column dotted{"x.y"};
    dotted.ints = {1, 2, 3};
    write_parquet(dir_ + "/d.parquet", {dotted}, 1000);
    tables_["t"] = dir_ + "/t.parquet";
    tables_["u"] = dir_ + "/u.parquet";
    tables_["d"] = dir_ + "/d.parquet";
    options_.memory_bytes = uint64_t(1) << 30;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Only parses the SQL and registers it under the name. The optional columns are names for the
  // view's output.
  void add_view(const std::string& name, const std::string& sql, std::vector<std::string> columns = {}) {
    auto parsed = bind::parse(sql);
    ASSERT_TRUE(parsed) << parsed.error();
    auto def = std::make_unique<rel::ViewDefinition>();
    def->query = std::move(*parsed);
    def->columns = std::move(columns);
    // The map keeps a plain pointer while view_store_ owns the definition. The pointer is taken
    // before the move and stays valid when the vector grows, because only the unique_ptr is moved.
    views_[name] = def.get();
    view_store_.push_back(std::move(def));
  }

  Result<rel::PreparedQuery> prepare(const std::string& sql) {
    return rel::prepare_with_local_files(sql, tables_, options_, views_, local_ ? &*local_ : nullptr);
  }

  // Returns a failure as text, so a test can compare a plan or an error message with the same
  // string check.
  std::string plan(const std::string& sql) {
    auto p = prepare(sql);
    if (!p) return "error: " + p.error();
    return render(p->root);
  }

  void allow_local_files() {
    // The lambda captures this to read dir_, which is fine while it stays in the fixture's own
    // member. 'u.parquet' resolves to the file of that name in the temporary directory.
    local_ = rel::LocalFiles([this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: only Parquet files in this test");
      return dir_ + "/" + std::string(path);
    });
  }

  std::string dir_;
  rel::TableMap tables_;
  rel::ViewMap views_;
  std::vector<std::unique_ptr<rel::ViewDefinition>> view_store_;
  execute::Options options_;
  // Empty until a test sets it; prepare then passes a null pointer.
  std::optional<rel::LocalFiles> local_;
};

}  // namespace quorlix::planner_test
