#!/bin/sh
# Runs a command with a display of its own: an Xvfb server (which picks a free display number itself,
# so parallel tests never race for one), the openbox window manager (geometry hints, centring and the
# close button behave as on a desktop) and a private D-Bus session bus. A temporary HOME keeps WebKit's
# data folders out of the real one. Everything started here is stopped, and the folder removed, on exit.
#
#   with_display.sh PROGRAM [ARGS...]
#
# Listing a GoogleTest binary's tests (--gtest_list_tests) needs no display and runs directly.
set -eu

for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done

for tool in Xvfb openbox dbus-run-session wmctrl xwininfo xprop xdotool import; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_display.sh: '$tool' is missing; the window tests need it (scripts/setup installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/quilvo-display.XXXXXX)
xvfb_pid=""
cleanup() {
  # WebKit's helper processes may outlive the program by a moment and then report the display gone:
  # harmless.
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# Bounded waits: each condition is checked every 50 ms for at most 10 s.
wait_for() {
  tries=200
  while ! eval "$1"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then echo "with_display.sh: $2" >&2; return 1; fi
    sleep 0.05
  done
}

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
if ! wait_for '[ -s "$work/display" ]' "Xvfb did not start"; then
  cat "$work/xvfb.log" >&2
  exit 1
fi

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
DISPLAY=":$(head -n1 "$work/display")"
HOME="$work/home"
XDG_RUNTIME_DIR="$work/runtime"
export DISPLAY HOME XDG_RUNTIME_DIR
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS || true

# Inside the session bus: the window manager first, then the command; openbox goes with the bus.
status=0
dbus-run-session -- sh -c '
  openbox --sm-disable >"$HOME/openbox.log" 2>&1 &
  wm=$!
  tries=200
  until wmctrl -m >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then echo "with_display.sh: openbox did not start" >&2; kill $wm; exit 1; fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill $wm 2>/dev/null; wait $wm 2>/dev/null
  exit $status
' with_display "$@" || status=$?
exit $status
