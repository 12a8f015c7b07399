// Thread names: the engine's logical name of the current thread, and the
// operating system's name for it.
//
// set_current_thread_name(name) records `name` for thread_name() and gives
// the operating system a form it can keep: Linux keeps 15 bytes of a thread
// name, so a longer name loses its "quorlix-" prefix to "qx-" (keeping the
// family and the index, "qx-pipeline-63"), and is cut at 15 bytes only when
// that is still too long. macOS names the calling thread itself and keeps 63
// bytes. thread_name() answers from the logical name, never from the
// shortened one, so callers can test the full "quorlix-pipeline-" prefix.
#pragma once

#include <string>
#include <string_view>

namespace quorlix::platform {

// Linux: the longest thread name the kernel keeps (16 bytes with the NUL).
inline constexpr size_t kOsThreadNameBytes = 15;

// The form of `name` handed to the operating system.
std::string os_thread_name(std::string_view name);
// Names the calling thread.
void set_current_thread_name(std::string_view name);
// The calling thread's logical name; empty when it was never named here.
const std::string& current_thread_name();

}  // namespace quorlix::platform
