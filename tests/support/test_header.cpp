// The program that owns the test programs' shared precompiled header
// (tests/CMakeLists.txt); it holds no tests.
#include "support/test_header.h"
