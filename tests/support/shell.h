// Running node scripts from tests: quoting for /bin/sh and capturing output.
#pragma once

#include <cstdio>
#include <string>

#include "common/result.h"

namespace quorlix::test_support {

// `s` as one single-quoted shell word.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''"; else out += c;
  }
  return out + "'";
}

// The command's standard output, or its output with the command when it
// exits with a non-zero status.
inline Result<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return Err("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return Err("command failed: " + command + "\n" + out);
  return out;
}

}  // namespace quorlix::test_support
