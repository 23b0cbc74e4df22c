#!/usr/bin/env bash
# Builds everything (plug-in, tools, tests, benchmarks) and runs the whole test suite.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AURELINE_BUILD_DIR:-$root/build}"
jobs="${AURELINE_JOBS:-$(nproc)}"

bash "$root/tools/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

# Tests get a private HOME so nothing they do can reach the real user's folders.
test_home="$(mktemp -d)"
trap 'rm -rf "$test_home"' EXIT
HOME="$test_home" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
