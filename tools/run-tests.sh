#!/usr/bin/env bash
# Builds everything (plug-in, tools, tests, benchmarks) and runs the whole test suite.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AURELINE_BUILD_DIR:-$root/build}"
jobs="${AURELINE_JOBS:-$(nproc)}"
# Where ccache is installed, let build folders of other clones of this tree share its work.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1

bash "$root/tools/install-deps.sh"

# A warning in our own sources fails the build here (cmake/Warnings.cmake).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAURELINE_WARNINGS_AS_ERRORS=ON
cmake --build "$build" -j "$jobs"

# Tests get a private HOME so nothing they do can reach the real user's folders.
test_home="$(mktemp -d)"

# --- X display for the editor tests --------------------------------------------------------
# The tests that open windows run on a private Xvfb with twm, stopped on exit, also when tests
# fail; AURELINE_REQUIRE_DISPLAY makes those tests fail rather than skip if the display is unusable.
source "$root/tools/test-display.sh"
stop_display() {
  stop_test_display
  rm -rf "$test_home"
}
trap stop_display EXIT
start_test_display "$test_home"
export AURELINE_REQUIRE_DISPLAY=1
# --------------------------------------------------------------------------------------------
HOME="$test_home" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
