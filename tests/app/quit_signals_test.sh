#!/bin/sh
# SIGHUP (a terminal that closes), SIGINT (Ctrl+C) and SIGTERM (a logout,
# `kill`) end the app as its Quit item does: it exits with status 0 and the
# window's frame from just before the signal is saved, even when the signal
# comes at once after the user resized the window (before the delayed save).
# A display server that goes away (it crashed, the session ended) takes the
# app with it, but not that last frame either.
set -eu
app=$1
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
private_home "$work"
state="$XDG_STATE_HOME/ai.qirelo.Desktop/window-state.ini"
rig_display=$DISPLAY

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

size() {  # prints "WIDTH HEIGHT" of the window as the display server has it
    xwininfo -id "$window" | awk '/^ *Width/{w=$NF} /^ *Height/{h=$NF} END{print w, h}'
}

# A display server of the case's own, which the case may end: its number,
# once it has said it, is in $work/display.
own_display() {
    : > "$work/display"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    server=$!
    has_number() { [ -s "$work/display" ]; }
    poll 10 has_number || fail "no display server of the test's own"
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
}

# Each way of ending with a size of its own, so that a frame saved by an
# earlier run cannot pass for this one.
for case in HUP:1010:700 INT:1020:710 TERM:1030:720 display-lost:1040:730; do
    how=${case%%:*}
    wanted=$(echo "$case" | cut -d: -f2,3 | tr : ' ')
    : > "$work/log"
    [ "$how" != display-lost ] || own_display
    "$app" 2>"$work/log" &
    pid=$!
    wait_for_line "$work/log" '已注入 window.VXN_NATIVE' 30 "$pid" || fail "$how: the page did not load"
    window=$(wait_app_window "$pid" 10) || fail "$how: no window"

    xdotool windowsize "$window" $wanted
    resized() { [ "$(size)" = "$wanted" ]; }
    poll 5 resized || fail "$how: the window was not resized: '$(size)'"
    status=0
    if [ "$how" = display-lost ]; then
        # The app can keep only a size it has been told of: the server is
        # ended once the app has painted the window's new bottom-right corner
        # (left black by the server until then).
        corner=$(echo "$wanted" | awk '{ print "1x1+" $1 - 3 "+" $2 - 3 }')
        painted() {
            [ "$(import -window "$window" -crop "$corner" -format '%[fx:(p{0,0}.r+p{0,0}.g+p{0,0}.b)>0]' info: \
                2>/dev/null)" = 1 ]
        }
        poll 10 painted || fail "$how: the app did not paint its new size"
        kill "$server"
        wait_exit "$pid" 20 || status=$?
        [ "$status" -ne 124 ] || fail "$how: still running 20 s later"
        wait "$server" 2>/dev/null || true
        DISPLAY=$rig_display
    else
        kill -"$how" "$pid"
        wait_exit "$pid" 20 || status=$?
        [ "$status" -ne 124 ] || fail "SIG$how: still running 20 s later"
        [ "$status" -eq 0 ] || fail "SIG$how: exit status $status"
    fi
    saved=$(awk -F= '/^width=/{w=$2} /^height=/{h=$2} END{print w, h}' "$state")
    [ "$saved" = "$wanted" ] || fail "$how: saved size '$saved', expected '$wanted'"
done
echo "quit signals test passed"
