#!/usr/bin/env bash
# Builds the library and tests with ThreadSanitizer and with AddressSanitizer+UBSan, and runs the
# tests that exercise threads, outside bytes and the audio path under each.
#   tools/run-sanitizer-tests.sh [thread|address]...   (default: both)
# Which tests run under each is set by the CTest labels "sanitize-thread" / "sanitize-address".
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${AURELINE_JOBS:-$(nproc)}"
# Where ccache is installed, let build folders of other clones of this tree share its work.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(thread address)

bash "$root/tools/install-deps.sh"

# The thread stage runs without a display. Unset, JUCE would try :0, which another X server on the
# machine may hold (and a stuck one never answers): name a display number no server holds.
n=1999
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
headless_display=":$n"
# The address stage gets a private Xvfb with twm, so its editor tests that open windows (menus,
# alert windows, the editor opened and closed with them left open) run instrumented too.
source "$root/tools/test-display.sh"
trap stop_test_display EXIT

for kind in "${kinds[@]}"; do
  build="$root/build-sanitize-$kind"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAURELINE_SANITIZE="$kind" -DAURELINE_CUDA=OFF \
        -DAURELINE_WARNINGS_AS_ERRORS=ON
  cmake --build "$build" -j "$jobs" --target aureline_tests

  case "$kind" in
    thread)
      export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0" ;;
    address)
      export ASAN_OPTIONS="detect_leaks=0 halt_on_error=1"
      export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" ;;
  esac

  # The stage's tests carry the CTest label "sanitize-<kind>" (tests/CMakeLists.txt).
  test_home="$(mktemp -d)"
  if [ "$kind" = address ]; then
    start_test_display "$test_home"
    export AURELINE_REQUIRE_DISPLAY=1
  else
    export DISPLAY="$headless_display"
    unset AURELINE_REQUIRE_DISPLAY
  fi
  HOME="$test_home" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 1800 --no-tests=error -L "^sanitize-$kind\$"
  stop_test_display
  rm -rf "$test_home"
done
