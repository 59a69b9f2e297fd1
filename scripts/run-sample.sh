#!/usr/bin/env bash
# Sets up, builds, and runs the plug-in over the sample binary: its
# functions, each with the strings it uses, most used first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DTESSARIN_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tessarin tessarin_plugin sample_binary
build/bin/tessarin build/samples/notes --yes
