# Two entry points do all set-up on a fresh Debian machine:
#   make demo  - builds and installs the package (pip install .), runs a query
#   make test  - sanitizer build of the C++ tests, then every test
# Python work happens in this checkout's own virtual environment, build/venv,
# which scripts/setup.sh creates and fills with the pinned packages.
JOBS ?= $(shell nproc)
PYTHON ?= $(shell [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)
RELEASE_DIR := build/release
TEST_DIR := build/asan
VENV_PYTHON := build/venv/bin/python
CLANG_DIR := build/clang
# The second compiler of `make test` (installed by scripts/setup.sh).
CLANG_CXX ?= clang++-19
CLANG_CC ?= clang-19

.PHONY: setup release asan install demo test test-cpp test-python test-clang bench clean

setup:
	PYTHON=$(PYTHON) ./scripts/setup.sh

release: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=ON -DQX_WERROR=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

asan: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BUILD_PYTHON=OFF -DQX_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

# `pip install .` into build/venv: the build backend drives the CMake build
# (kept in build/py-*, so a second install only rebuilds what changed).
install: setup
	@echo "pip install . (into build/venv)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV_PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .

# -P: the script's own folder (python/, which holds the package's source
# without its built module) must not shadow the installed package.
demo: install
	$(VENV_PYTHON) -P python/demo.py

test-cpp: asan
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The release build stays part of the test road so the benchmarks keep
# compiling.
test-python: release install
	@if [ -d tests/python ]; then QX_EXPECT_PACKAGE_UNDER=$(CURDIR)/build/venv $(VENV_PYTHON) -P -m pytest -q tests/python tests/differential; fi

# The library and the Python module compiled with clang++ as well, so that
# code only one compiler accepts does not creep in (the engine also targets
# macOS, where clang++ is the compiler). The module goes to build/clang, not
# into python/quorlix.
test-clang: setup
	cmake -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DCMAKE_C_COMPILER=$(CLANG_CC) \
	  -DQX_BUILD_TESTS=OFF -DQX_WERROR=ON -DQX_PYTHON_MODULE_DIR=$(abspath $(CLANG_DIR))/python
	cmake --build $(CLANG_DIR) -j $(JOBS) --target qx_engine quorlix_native

test: test-cpp test-python test-clang

bench: release
	@echo "see bench/README.md"

clean:
	rm -rf build
