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
# Each suite of `make test` leaves its report here for the summary.
REPORTS := build/reports

.PHONY: setup release asan install demo test test-suites test-setup test-docs test-cpp test-cpp-release test-python test-clang bench clean

setup:
	PYTHON=$(PYTHON) ./scripts/setup.sh

# The optimised build, compiled as `pip install .` compiles the engine, with
# the C++ tests as well (test-cpp-release runs them).
release: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=ON -DQX_WERROR=ON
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
	  $(VENV_PYTHON) -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps .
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

test-cpp: asan
	@mkdir -p $(REPORTS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/$(REPORTS)/ctest-asan.xml

# The same tests against the optimised build: the kept stores, pools, huge
# pages and vector levels the sanitizer build turns off are tested as they
# ship.
test-cpp-release: release
	@mkdir -p $(REPORTS)
	cd $(RELEASE_DIR) && ctest --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/$(REPORTS)/ctest-release.xml

# The release build stays part of the test road so the benchmarks keep
# compiling; it also makes the test copy of the module (with the test-only
# hooks the shipped one lacks), which the panic test runs in a subprocess.
test-python: release install
	@if [ -d tests/python ]; then mkdir -p $(REPORTS); QX_EXPECT_PACKAGE_UNDER=$(CURDIR)/build/venv \
	  QX_TEST_MODULE_DIR=$(CURDIR)/$(RELEASE_DIR)/test-module $(VENV_PYTHON) -P -m pytest -q \
	  --junitxml=$(REPORTS)/pytest.xml tests/python tests/differential; fi

# The library and the Python module compiled with clang++ as well, so that
# code only one compiler accepts does not creep in (the engine also targets
# macOS, where clang++ is the compiler). The module goes to build/clang, not
# into python/quorlix.
test-clang: setup
	cmake -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DCMAKE_C_COMPILER=$(CLANG_CC) \
	  -DQX_BUILD_TESTS=OFF -DQX_WERROR=ON -DQX_PYTHON_MODULE_DIR=$(abspath $(CLANG_DIR))/python
	cmake --build $(CLANG_DIR) -j $(JOBS) --target qx_engine quorlix_native
	@mkdir -p $(REPORTS) && touch $(REPORTS)/clang-build.ok

# Every suite runs even when one fails (make -k); the summary block at the
# end gives each suite's counts, every skip with its reason and the verdict,
# and fails when anything did.
test:
	@rm -rf $(REPORTS) && mkdir -p $(REPORTS)
	@$(MAKE) --no-print-directory -k test-suites; echo $$? > $(REPORTS)/make-status
	@$(PYTHON) scripts/test_summary.py $(REPORTS)

test-suites: test-setup test-docs test-cpp test-cpp-release test-python test-clang

bench: release
	@echo "see bench/README.md"

clean:
	rm -rf build
