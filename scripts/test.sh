#!/usr/bin/env bash
# Sets up, builds and runs every test: once plainly, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DTESSARIN_TESTS=ON -DTESSARIN_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
(cd build && ctest --output-on-failure -j "$jobs")

build build-sanitize -DTESSARIN_SANITIZE=ON
(cd build-sanitize && ctest --output-on-failure -j "$jobs")
