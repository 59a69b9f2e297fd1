#!/usr/bin/env bash
# Sets up, builds, and runs the plug-in over the sample binary: its
# functions, each with the strings it uses, most used first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# build/, the sample's own tree (an install has build-install/), with the
# options it was given; only what the run needs is built.
cmake -S . -B build >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target tessarin tessarin_plugin sample_binary
build/bin/tessarin build/samples/notes --yes
