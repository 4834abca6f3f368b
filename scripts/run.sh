#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the program: scripts/run.sh [project.PRD]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target velmora
exec build/release/velmora "$@"
