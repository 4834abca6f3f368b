#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
# The fuzz target of the project-file loader (clang, libFuzzer) is built first, so
# that its bounded run is one of the tests below and CTest's summary comes last.
# Qt's moc can miss a header that came with an update into an existing build folder: the
# timestamps removed before each build let it look again.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON
find build/fuzz -path '*_autogen*' -name timestamp -delete 2>/dev/null || true
cmake --build build/fuzz -j "$jobs" --target fuzz_load_project fuzz_import
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON \
  -DVELMORA_FUZZ_LOAD_PROJECT="$PWD/build/fuzz/tests/fuzz/fuzz_load_project" \
  -DVELMORA_FUZZ_IMPORT="$PWD/build/fuzz/tests/fuzz/fuzz_import"
find build/asan -path '*_autogen*' -name timestamp -delete 2>/dev/null || true
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"
