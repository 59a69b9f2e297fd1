#!/usr/bin/env bash
# Sets up, builds and runs the plug-in over the sample database.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DTESSARIN_TESTS=OFF -DTESSARIN_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tessarin tessarin_plugin
mkdir -p out
build/bin/tessarin run samples/sample.json --yes -o out/sample.json
echo "comments written to out/sample.json" >&2
