# Two entry points do all set-up on a fresh Debian machine:
#   make demo  - builds and installs the package (pip install .), runs a query
#   make test  - the C++ tests in the sanitizer and the optimised builds,
#                then every other test, ending with one summary block
#                (scripts/test_summary.py)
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
# The test programs share a precompiled header (tests/CMakeLists.txt); the
# compiler cache serves files compiled with one only when told that the
# header's macros and times may be left out of its checks (its contents are
# still hashed).
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths inside the checkout are hashed relative to the build folder, so that
# the sanitizer and the optimised build (build/asan, build/release), whose
# test programs are compiled alike, share their test objects and shared
# header, and `pip install .` (build/py-*) shares the optimised engine.
export CCACHE_BASEDIR := $(CURDIR)
# Each suite of `make test` leaves its report here for the summary.
REPORTS := build/reports

.PHONY: setup release asan install demo test test-suites test-setup test-docs test-cpp test-cpp-release test-python test-clang test-python-and-clang bench clean

setup:
	PYTHON=$(PYTHON) ./scripts/setup.sh

# The optimised build, compiled with the flags `pip install .` compiles the
# engine with (make install passes QX_WERROR too), so the compiler cache
# serves one from the other: every object but those holding test hooks is
# the same in both. It has the C++ tests (test-cpp-release runs them) and
# the benchmarks; `make test` leaves the benchmarks out (BENCH=OFF).
BENCH ?= ON
release: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=$(BENCH) -DQX_WERROR=ON \
	  -DPython3_EXECUTABLE=$(abspath $(VENV_PYTHON))
	cmake --build $(RELEASE_DIR) -j $(JOBS)

asan: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BUILD_PYTHON=OFF -DQX_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

# `pip install .` into build/venv: the build backend drives the CMake build
# (kept in build/py-*, so a second install only rebuilds what changed).
# Shows the compile steps as they go; the whole output is kept in
# build/logs/pip-install.log.
install: setup
	@echo "Building quorlix and installing it into build/venv (pip install .): a first build compiles the whole engine and takes a few minutes"
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) scripts/build_progress.py build/logs/pip-install.log -- \
	  $(VENV_PYTHON) -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
	  --config-settings=cmake.define.QX_WERROR=ON .
	@echo "quorlix installed into build/venv"

# -P: the script's own folder (python/, which holds the package's source
# without its built module) must not shadow the installed package.
demo: install
	$(VENV_PYTHON) -P python/demo.py

# Every package a CMakeLists.txt looks up is on scripts/setup.sh's list.
test-setup: setup
	@mkdir -p $(REPORTS)
	@$(PYTHON) scripts/check_setup_packages.py 2> $(REPORTS)/setup-packages.txt; \
	  status=$$?; cat $(REPORTS)/setup-packages.txt >&2; exit $$status

# No Markdown file names an absolute path of one machine (a checkout's or a
# home folder): files of the repository are named relative to its root.
test-docs:
	@mkdir -p $(REPORTS)
	@$(PYTHON) scripts/check_doc_paths.py 2> $(REPORTS)/doc-paths.txt; \
	  status=$$?; cat $(REPORTS)/doc-paths.txt >&2; exit $$status

# Each stage of `make test` runs under scripts/timed_stage.sh, which leaves
# its wall time in $(REPORTS)/times for the summary.
STAGE = scripts/timed_stage.sh $(REPORTS)

# Allocation stacks of 5 frames in place of 30: unwinding and keeping the
# stack of every allocation and free took a fifth of the sanitizer tests'
# time. Reports still show where the bad access was and, in those 5
# frames, where its memory came from.
ASAN_TEST_OPTIONS ?= malloc_context_size=5

test-cpp: test-setup
	@$(STAGE) sanitizer-build $(MAKE) --no-print-directory asan
	@$(STAGE) sanitizer-tests sh -c 'cd $(TEST_DIR) && ASAN_OPTIONS=$(ASAN_TEST_OPTIONS) ctest --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/$(REPORTS)/ctest-asan.xml'

# The same tests against the optimised build: the kept stores, pools, huge
# pages and vector levels the sanitizer build turns off are tested as they
# ship.
test-cpp-release: test-setup
	@$(STAGE) optimised-build $(MAKE) --no-print-directory release BENCH=OFF
	@$(STAGE) optimised-tests sh -c 'cd $(RELEASE_DIR) && ctest --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/$(REPORTS)/ctest-release.xml'

# pytest runs against the module `pip install .` installs into build/venv
# (the one users get); the optimised build's test copy of the module (with
# the test-only hooks the shipped one lacks) serves the panic test, which
# runs it in a subprocess.
test-python: test-setup
	@$(MAKE) --no-print-directory release BENCH=OFF
	@$(STAGE) pip-install $(MAKE) --no-print-directory install
	@if [ -d tests/python ]; then QX_EXPECT_PACKAGE_UNDER=$(CURDIR)/build/venv \
	  QX_TEST_MODULE_DIR=$(CURDIR)/$(RELEASE_DIR)/test-module $(STAGE) pytest $(VENV_PYTHON) -P -m pytest -q \
	  --junitxml=$(REPORTS)/pytest.xml tests/python tests/differential; fi

# The library and the Python module compiled with clang++ as well, so that
# code only one compiler accepts does not creep in (the engine also targets
# macOS, where clang++ is the compiler). Unoptimised and without debug
# information: only whether it compiles (and links) is asked here. The
# module goes to build/clang, not into python/quorlix.
test-clang: setup
	@mkdir -p $(REPORTS)
	cmake -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_BUILD_TYPE= \
	  -DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DCMAKE_C_COMPILER=$(CLANG_CC) \
	  -DQX_BUILD_TESTS=OFF -DQX_WERROR=ON -DQX_PYTHON_MODULE_DIR=$(abspath $(CLANG_DIR))/python
	@$(STAGE) clang-build cmake --build $(CLANG_DIR) -j $(JOBS) --target qx_engine quorlix_native
	@touch $(REPORTS)/clang-build.ok

# Every suite runs even when one fails (make -k); the summary block at the
# end gives each suite's counts, every skip with its reason, each stage's
# wall time and the verdict, and fails when anything did.
test:
	@rm -rf $(REPORTS) && mkdir -p $(REPORTS) && date +%s.%N > $(REPORTS)/started
	@$(MAKE) --no-print-directory -k test-suites; echo $$? > $(REPORTS)/make-status
	@$(PYTHON) scripts/test_summary.py $(REPORTS)

test-suites: test-setup test-docs test-cpp test-cpp-release test-python-and-clang

# pytest leaves most of a second core idle (its statements run one at a
# time), which the clang++ compile takes meanwhile.
test-python-and-clang:
	@$(MAKE) --no-print-directory -k -j2 test-python test-clang

bench: release
	@echo "see bench/README.md"

clean:
	rm -rf build
