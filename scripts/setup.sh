#!/usr/bin/env bash
# Installs everything the build and the tests need on a stock Debian machine.
# Idempotent: packages already present are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build ccache make pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev
          libsnappy-dev libzstd-dev liblz4-dev zlib1g-dev
          python3 python3-dev python3-pytest)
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
