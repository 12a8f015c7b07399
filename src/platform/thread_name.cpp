/*
 * Keeps the full name in a thread-local and gives the operating system a shortened copy.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace quorlix::platform {

namespace {
thread_local std::string logical_name;
}

std::string os_thread_name(std::string_view name) {
  std::string out(name);
  if (out.size() > kOsThreadNameBytes && out.starts_with("quorlix-")) {
    // An 18-byte "quorlix-pipeline-7" becomes 13 bytes, while "quorlix-io-3" already fits and
    // stays whole.
    out = "qx-" + out.substr(8);
  }
  // Linux rejects an overlong name with ERANGE instead of truncating it.
  if (out.size() > kOsThreadNameBytes) out.resize(kOsThreadNameBytes);
  return out;
}

void set_current_thread_name(std::string_view name) {
  logical_name.assign(name);
  const std::string os_name = os_thread_name(name);
#if defined(__APPLE__)
  pthread_setname_np(os_name.c_str());
#else
  pthread_setname_np(pthread_self(), os_name.c_str());
#endif
}

const std::string& current_thread_name() { return logical_name; }

}  // namespace quorlix::platform
