// A table built through the session, encoded as a result stream, decodes in
// the npm apache-arrow package with the same fields and values. Skips when
// node or tests/node/node_modules/apache-arrow is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "session.h"
#include "session/result_stream.h"

namespace quorlix::session {
namespace {

namespace fs = std::filesystem;

// Builds a table through a real session, encodes its batch with write_result_stream, and has
// Node's apache-arrow package print what it decodes as JSON to compare with a fixed text. run_node
// starts the script through the shell and collects its output until end of file. Standard error is
// merged into that output, so a failing script shows its message in the comparison. The stream has
// to be on disk before run_node is called.
std::string run_node(const std::string& file) {
  const std::string command = "cd '" + std::string(QX_NODE_DIR) + "' && node '" + std::string(QX_SOURCE_DIR) +
                              "/tests/session/arrow_rows.mjs' '" + file + "' 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  std::array<char, 4096> buf;
  while (p && std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  if (p) ::pclose(p);
  return out;
}

TEST(ResultInterop, ApacheArrowReadsTheStream) {
  if (std::system("node --version > /dev/null 2>&1") != 0 ||
      !fs::exists(fs::path(QX_NODE_DIR) / "node_modules" / "apache-arrow")) {
    GTEST_SKIP() << "node or tests/node/node_modules/apache-arrow is missing (run scripts/setup.sh)";
  }
  char tmpl[] = "/tmp/qx-result-interop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  {
    execute::Options o;
    o.memory_bytes = 64 << 20;
    auto session = Session::create(root, std::move(o), Limits{8 << 20});
    ASSERT_TRUE(session);
    // The values sit at edges: the smallest 64-bit integer, a decimal with fewer digits than its
    // scale, an empty string beside a NULL one, and a date before 1970.
    for (const char* sql : {"CREATE TABLE t(i INT NOT NULL, d DECIMAL(12,3), r REAL, b BOOLEAN, s TEXT, dt DATE)",
                            "INSERT INTO t VALUES (-9223372036854775808, -1.5, 0.25, TRUE, '\xc3\xa9t\xc3\xa9', "
                            "DATE '1969-12-31'), (7, NULL, NULL, FALSE, '', NULL), (0, 123456789.125, -2.5e10, NULL, "
                            "NULL, DATE '2024-02-29')"}) {
      auto r = (*session)->execute_sql_mode(sql, kPlainMode);
      ASSERT_TRUE(r) << r.error().message;
    }
    const arrow::RecordBatch& batch = *(*session)->tables().at("t").batches[0];
    ResultSink sink(UINT64_MAX);
    ASSERT_TRUE(write_result_stream(batch, sink));
    const std::string file = root + "/result.arrows";
    const auto bytes = sink.take();
    // The stream object is a temporary, so the file is flushed and closed at the end of this
    // statement, before node opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string json = run_node(file);
    // Integers and decimals are compared as strings, since a JavaScript number can't hold
    // -9223372036854775808 exactly. Dates are days since 1970-01-01: 1969-12-31 is -1 and
    // 2024-02-29 is 19782.
    EXPECT_EQ(json,
              "{\"fields\":[[\"i\",\"Int64\",false],[\"d\",\"Decimal[38e+3]\",true],[\"r\",\"Float64\",true],"
              "[\"b\",\"Bool\",true],[\"s\",\"Utf8\",true],[\"dt\",\"Date32<DAY>\",true]],"
              "\"rows\":[[\"-9223372036854775808\",\"-1.500\",0.25,true,\"\xc3\xa9t\xc3\xa9\",-1],"
              "[\"7\",null,null,false,\"\",null],[\"0\",\"123456789.125\",-25000000000,null,null,19782]]}\n");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorlix::session
