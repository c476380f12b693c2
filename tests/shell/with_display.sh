#!/bin/sh
# Runs a command with a display of its own: an Xvfb server (which picks a free display number itself,
# so parallel tests never race for one), the openbox window manager (geometry hints, centring and the
# close button behave as on a desktop) and a private D-Bus session bus. A temporary HOME keeps WebKit's
# data folders out of the real one.
#
# Xvfb and the session (the bus, openbox, the command and whatever they start: WebKit's helper
# processes, services the bus activates such as the accessibility bus, which outlive the process that
# asked for them) each run as a session of their own (setsid), so each is one process group. On exit
# the session's group is stopped whole and waited for, then Xvfb's, and only then is the temporary
# folder removed: a helper still writing into it would make the removal fail. Every wait is bounded;
# a clean-up that cannot finish says so on standard error and never changes the exit status, which
# is the command's.
#
#   with_display.sh PROGRAM [ARGS...]
#
# Listing a GoogleTest binary's tests (--gtest_list_tests) needs no display and runs directly.
set -eu

for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done

for tool in Xvfb openbox dbus-run-session wmctrl xwininfo xprop xdotool import setsid ps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_display.sh: '$tool' is missing; the window tests need it (scripts/setup installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/quilvo-display.XXXXXX)
xvfb_pid=""

# Whether a process of the group $1 is still there; a zombie, which holds nothing open, does not count.
group_alive() {
  ps -e -o pgid= -o stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# Waits up to $2 checks, 50 ms apart, for the group $1 to be gone; false when it is still there.
group_gone() {
  tries=$2
  while group_alive "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

# Stops the process group $1 (a session started here: its leader's pid) and waits for it: TERM, and
# after 5 s KILL with 2 s more. Its leader, when a child of this shell, is reaped once it is gone.
stop_group() {
  [ -n "$1" ] || return 0
  kill -TERM "-$1" 2>/dev/null
  if ! group_gone "$1" 100; then
    kill -KILL "-$1" 2>/dev/null
    if ! group_gone "$1" 40; then
      echo "with_display.sh: processes of group $1 are still there after SIGKILL" >&2
      return 0
    fi
  fi
  wait "$1" 2>/dev/null
}

cleanup() {
  status=$?  # the command's, or 143 after a signal
  set +e
  trap - EXIT
  stop_group "$(cat "$work/session" 2>/dev/null)"
  stop_group "$xvfb_pid"
  # Nothing of ours writes there any more; a few tries only for a file system that is slow to let go.
  tries=20
  until rm -rf "$work" 2>/dev/null; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "with_display.sh: could not remove $work" >&2
      break
    fi
    sleep 0.05
  done
  exit "$status"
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

setsid Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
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

# A session of its own, whose id (its first process's pid) is noted for the clean-up; inside the
# session bus: the window manager first, then the command; openbox goes with the bus.
status=0
setsid -w sh -c 'echo $$ >"$1/session"; shift; exec dbus-run-session -- "$@"' with_display "$work" sh -c '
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
