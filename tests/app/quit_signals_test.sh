#!/bin/sh
# SIGHUP (a terminal that closes), SIGINT (Ctrl+C) and SIGTERM (a logout,
# `kill`) end the app as its Quit item does: it exits with status 0 and the
# window's frame from just before the signal is saved, even when the signal
# comes at once after the user resized the window (before the delayed save).
set -eu
app=$1
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
private_home "$work"
state="$XDG_STATE_HOME/ai.qirelo.Desktop/window-state.ini"

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

size() {  # prints "WIDTH HEIGHT" of the window as the display server has it
    xwininfo -id "$window" | awk '/^ *Width/{w=$NF} /^ *Height/{h=$NF} END{print w, h}'
}

# Each signal with a size of its own, so that a frame saved by an earlier
# run cannot pass for this one.
for case in HUP:1010:700 INT:1020:710 TERM:1030:720; do
    signal=${case%%:*}
    wanted=$(echo "$case" | cut -d: -f2,3 | tr : ' ')
    : > "$work/log"
    "$app" 2>"$work/log" &
    pid=$!
    wait_for_line "$work/log" '已注入 window.VXN_NATIVE' 30 "$pid" || fail "SIG$signal: the page did not load"
    window=$(wait_app_window "$pid" 10) || fail "SIG$signal: no window"

    xdotool windowsize "$window" $wanted
    resized() { [ "$(size)" = "$wanted" ]; }
    poll 5 resized || fail "SIG$signal: the window was not resized: '$(size)'"
    kill -"$signal" "$pid"
    status=0
    wait_exit "$pid" 20 || status=$?
    [ "$status" -ne 124 ] || fail "SIG$signal: still running 20 s later"
    [ "$status" -eq 0 ] || fail "SIG$signal: exit status $status"
    saved=$(awk -F= '/^width=/{w=$2} /^height=/{h=$2} END{print w, h}' "$state")
    [ "$saved" = "$wanted" ] || fail "SIG$signal: saved size '$saved', expected '$wanted'"
done
echo "quit signals test passed"
