#!/usr/bin/env bash
# Sets up, builds and runs every test: once plainly (in build-test/), once
# under AddressSanitizer and UndefinedBehaviorSanitizer (in build-sanitize/).
# Trees of their own, so a build/ configured by hand keeps its options.
#   JOBS=N bash scripts/test.sh     (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0) echo "test.sh: JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DTESSARIN_TESTS=ON -DTESSARIN_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build-test
(cd build-test && ctest --output-on-failure -j "$jobs")

build build-sanitize -DTESSARIN_SANITIZE=ON
(cd build-sanitize && ctest --output-on-failure -j "$jobs")
