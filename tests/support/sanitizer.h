// Whether the engine under test runs under AddressSanitizer.
//
// Test code is compiled alike in the sanitizer and the optimised build,
// without the sanitizers' instrumentation (tests/CMakeLists.txt), so
// __SANITIZE_ADDRESS__ says nothing about the engine it tests: the running
// program is asked instead. The sanitizer's runtime, which the sanitizer
// build links into every test program, defines __asan_init.
#pragma once

extern "C" void __asan_init() __attribute__((weak));

namespace quorlix::test_support {

inline bool address_sanitized() { return &__asan_init != nullptr; }

}  // namespace quorlix::test_support
