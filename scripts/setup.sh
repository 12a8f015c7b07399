#!/usr/bin/env bash
# Installs everything the build and the tests need on a stock Debian machine.
# Idempotent: packages already present are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang-19 compiles the tree a second time in `make test` (the first clang
# whose C++23 support reads this libstdc++'s <expected>). Every package a
# CMakeLists.txt looks up (find_package, linked system libraries) is on this
# list: `make test` checks it with scripts/check_setup_packages.py.
packages=(g++ clang-19 cmake ninja-build ccache make pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
          libsnappy-dev libzstd-dev liblz4-dev zlib1g-dev libbrotli-dev
          python3 python3-dev python3-venv)
missing=()
# Node may come from another distribution channel that bundles npm.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages used only by the interop tests (independent Arrow and
# Parquet readers, and the peer engine for answers).
if [ -f tests/node/package.json ]; then
  if [ ! -d tests/node/node_modules ] || [ tests/node/package.json -nt tests/node/node_modules ]; then
    (cd tests/node && npm install --no-audit --no-fund --silent) || echo "setup: npm install failed; interop tests will skip"
    touch tests/node/node_modules 2>/dev/null || true
  fi
fi

# Python packages from the package index, at the exact versions pyproject.toml
# names, into this checkout's own virtual environment (build/venv). Debian's
# python3 is externally managed, and a private environment per checkout
# keeps concurrent builds in other checkouts from replacing the quorlix that
# this checkout's tests import. The build backend and pytest are required;
# pyarrow, numpy and duckdb are not: without them the demo prints less and
# the tests that need them (interop, generated TPC-H data, the peer's
# answers) skip, saying why.
base="${PYTHON:-}"
if [ -z "$base" ]; then
  if [ -x /usr/bin/python3 ]; then base=/usr/bin/python3; else base=python3; fi
fi
venv=build/venv
if ! "$venv/bin/python" -c "" >/dev/null 2>&1; then
  echo "setup: creating $venv from $base"
  rm -rf "$venv"
  "$base" -m venv "$venv"
fi
pins=$("$venv/bin/python" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    p = tomllib.load(f)
print(" ".join(p["build-system"]["requires"] + p["project"]["optional-dependencies"]["test"]))
PY
)
stamp="$venv/quorlix-pins.txt"
if [ "$(cat "$stamp" 2>/dev/null)" != "$pins" ]; then
  missing_optional=()
  for pin in $pins; do
    if ! "$venv/bin/python" -m pip install -q --disable-pip-version-check "$pin"; then
      case "$pin" in
        pyarrow*|numpy*|duckdb*) missing_optional+=("$pin") ;;
        *) echo "setup: could not install $pin from the package index; the Python build and tests need it" >&2
           exit 1 ;;
      esac
    fi
  done
  if [ ${#missing_optional[@]} -gt 0 ]; then
    echo "setup: could not install ${missing_optional[*]}; the tests that need it will skip"
  else
    echo "$pins" > "$stamp"
  fi
fi
