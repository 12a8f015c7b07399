// TPC-H-shaped Parquet files for tests, made by the repository's own
// generator (bench/tpch/gen.py) with the checkout's Python environment.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "support/shell.h"

namespace quorlix::test_support {

inline std::filesystem::path venv_python() {
  return std::filesystem::path(QX_SOURCE_DIR) / "build" / "venv" / "bin" / "python";
}

// Why the generator cannot run here (callers skip, saying so), or "" when
// it can: it needs build/venv with numpy and pyarrow (and duckdb for
// --writer duckdb), which scripts/setup.sh installs.
inline std::string tpch_unavailable(bool peer_writer = false) {
  const std::filesystem::path python = venv_python();
  if (!std::filesystem::exists(python)) return "build/venv is absent (run scripts/setup.sh)";
  const std::string modules = peer_writer ? "numpy, pyarrow, duckdb" : "numpy, pyarrow";
  if (!run_command(shell_quote(python.string()) + " -c 'import " + modules + "' 2>&1")) {
    return "build/venv lacks one of " + modules + " (run scripts/setup.sh)";
  }
  return "";
}

// The folder holding the eight tables at `scale`, written into build/tpch on
// first use and reused afterwards (the generator rewrites it when it
// changes). `options` are further generator flags, such as
// "--codec zstd --row-group-rows 1000 --writer duckdb".
inline Result<std::string> tpch_data(const std::string& scale, const std::string& options = "") {
  const std::filesystem::path root = QX_SOURCE_DIR;
  const std::filesystem::path python = venv_python();
  auto out = run_command(shell_quote(python.string()) + " " + shell_quote((root / "bench" / "tpch" / "gen.py").string()) +
                         " --ensure --scale " + scale + " " + options + " 2>&1");
  if (!out) return Err("the TPC-H data generator failed: " + out.error());
  std::string dir = *out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (const size_t nl = dir.rfind('\n'); nl != std::string::npos) dir = dir.substr(nl + 1);
  return dir;
}

}  // namespace quorlix::test_support
