# Sourced by tools/run-tests.sh and tools/run-sanitizer-tests.sh: a private X display for the tests
# that open windows.
#   start_test_display <folder>   starts Xvfb (a free display number) and twm, exports DISPLAY
#   stop_test_display             stops both (safe to call twice, or when nothing started)
# JUCE windows need a window manager (bare Xvfb fails them with BadAtom); twm runs with
# tools/twmrc, which places every window itself (see there why that matters). The screen is
# 1600 x 1200 so the editor's 300 % window fits.

test_display_xvfb_pid=""
test_display_twm_pid=""

start_test_display() {
  local folder="$1"
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  # Xvfb picks a free display number itself and writes it to fd 3.
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$folder/display" 2>"$folder/xvfb.log" &
  test_display_xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$folder/display" ] && break; sleep 0.1; done
  if [ ! -s "$folder/display" ]; then
    echo "error: Xvfb did not start:" >&2
    cat "$folder/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$folder/display")"
  export DISPLAY
  twm -f "$here/twmrc" >"$folder/twm.log" 2>&1 &
  test_display_twm_pid=$!
}

stop_test_display() {
  [ -n "$test_display_twm_pid" ] && kill "$test_display_twm_pid" 2>/dev/null || true
  [ -n "$test_display_xvfb_pid" ] && kill "$test_display_xvfb_pid" 2>/dev/null || true
  test_display_twm_pid=""
  test_display_xvfb_pid=""
}
