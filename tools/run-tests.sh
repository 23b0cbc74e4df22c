#!/usr/bin/env bash
# Builds everything (plug-in, tools, tests, benchmarks) and runs the whole test suite.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AURELINE_BUILD_DIR:-$root/build}"
jobs="${AURELINE_JOBS:-$(nproc)}"
# Where ccache is installed, let build folders of other clones of this tree share its work.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1

bash "$root/tools/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

# Tests get a private HOME so nothing they do can reach the real user's folders.
test_home="$(mktemp -d)"

# --- X display for the editor tests --------------------------------------------------------
# The tests that open windows run on a private Xvfb with twm (JUCE windows need a window
# manager: bare Xvfb fails them with BadAtom). Both are stopped on exit, also when tests fail;
# AURELINE_REQUIRE_DISPLAY makes those tests fail rather than skip if the display is unusable.
xvfb_pid=""; twm_pid=""
stop_display() {
  [ -n "$twm_pid" ] && kill "$twm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$test_home"
}
trap stop_display EXIT
# Xvfb picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$test_home/display" 2>"$test_home/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$test_home/display" ] && break; sleep 0.1; done
[ -s "$test_home/display" ] || { echo "error: Xvfb did not start:" >&2; cat "$test_home/xvfb.log" >&2; exit 1; }
display=":$(head -n 1 "$test_home/display")"
DISPLAY="$display" twm >"$test_home/twm.log" 2>&1 &
twm_pid=$!
export DISPLAY="$display" AURELINE_REQUIRE_DISPLAY=1
# --------------------------------------------------------------------------------------------
HOME="$test_home" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
