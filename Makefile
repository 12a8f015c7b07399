# Two entry points do all set-up on a fresh Debian machine:
#   make demo  - optimised build, then a real query from Python
#   make test  - sanitizer build of the C++ tests, then every test
JOBS ?= $(shell nproc)
PYTHON ?= python3
RELEASE_DIR := build/release
TEST_DIR := build/asan

.PHONY: setup release asan demo test test-cpp test-python python-path bench clean

setup:
	./scripts/setup.sh

release: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

asan: setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BUILD_PYTHON=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)

# Lets `import quorlix` work from the python3 on PATH and from Debian's
# /usr/bin/python3 (which runs pytest) by writing a .pth file into each.
python-path:
	@$(PYTHON) python/install_path.py
	@if [ -x /usr/bin/python3 ]; then /usr/bin/python3 python/install_path.py; fi

demo: release python-path
	PYTHONPATH=python $(PYTHON) python/demo.py

test-cpp: asan
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: release python-path
	@if [ -d tests/python ]; then PYTHONPATH=python /usr/bin/python3 -m pytest -q tests/python; fi

test: test-cpp test-python

bench: release
	@echo "see bench/README.md"

clean:
	rm -rf build
