#!/usr/bin/env bash
# Installs the Debian packages trustbus needs to build, test and run (only those missing).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libssl-dev openssl libsqlite3-dev sqlite3
          nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev jq clang libclang-rt-14-dev
          libcli11-dev libargon2-dev libsystemd-dev systemd libtss2-dev swtpm swtpm-tools
          libpq-dev postgresql man-db bsdextrautils libunwind-dev iproute2
          libboost-dev chromium nodejs libcurl4-openssl-dev)
# npm comes with some builds of nodejs (and then conflicts with Debian's npm package).
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The console's browser test drives Debian's chromium with playwright-core from npm (which
# downloads no browser of its own), installed beside the test as its lock file says.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/console/browser"
if [ ! -f "$browser_dir/node_modules/playwright-core/package.json" ]; then
  echo "install-deps: installing playwright-core for the console's browser test"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "install-deps: playwright-core could not be installed: the console's browser test will be skipped"
fi
