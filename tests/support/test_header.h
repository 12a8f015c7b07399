// The headers compiled once, as a precompiled header, for every test
// program (tests/CMakeLists.txt): GoogleTest, the standard headers most
// tests include and the engine's central headers. Each test file still
// includes what it uses; this only saves parsing the same text again.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "execute.h"
#include "execute/stream.h"
#include "memory.h"
#include "rel/planner.h"
#include "types.h"
