#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the program: scripts/run.sh [project.PRD]
set -euo pipefail
# A project path relative to where the script was started stays valid after the cd below.
args=()
for a in "$@"; do
  if [[ -e "$a" && "$a" != /* ]]; then args+=("$PWD/$a"); else args+=("$a"); fi
done
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
# Qt's moc can miss a header that came with an update into an existing build folder: let it look again.
find build/release -path '*_autogen*' -name timestamp -delete 2>/dev/null || true
cmake --build build/release --target velmora
exec build/release/velmora "${args[@]}"
