#!/bin/sh
# The window on screens of several sizes, each a display of its own: on a
# first start it is whole on the screen, 1200 wide where that fits, and its
# minimum size (the one it gives the window manager) is 900 × 640 where the
# screen has room and smaller where it has not; a saved frame larger than the
# screen comes back within it.
set -eu
app=$1
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
private_home "$work"
state="$XDG_STATE_HOME/ai.qirelo.Desktop/window-state.ini"

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

geometry() {  # prints "X Y WIDTH HEIGHT" of the window
    xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
        /^ *Width/{w=$NF} /^ *Height/{h=$NF} END{print x, y, w, h}'
}

minimum() {  # prints "WIDTH HEIGHT" of the window's minimum size hint
    xprop -id "$window" WM_NORMAL_HINTS | sed -n 's/.*minimum size: \([0-9]*\) by \([0-9]*\).*/\1 \2/p'
}

start() {
    : > "$work/log"
    "$app" 2>"$work/log" &
    pid=$!
    wait_for_line "$work/log" '已注入 window.VXN_NATIVE' 30 "$pid" || fail "$screen: the page did not load"
    window=$(wait_app_window "$pid" 10) || fail "$screen: no window"
}

stop() {
    terminate_app "$pid" || fail "$screen: exit status $?"
}

on_screen() {  # on_screen X Y WIDTH HEIGHT: the window is whole on the screen
    [ "$1" -ge 0 ] && [ "$2" -ge 0 ] && [ $(($1 + $3)) -le "$screen_width" ] && [ $(($2 + $4)) -le "$screen_height" ]
}

# screen, expected width on a first start, expected minimum size
for case in 1920x1080:1200:900x640 1280x800:1200:900x640 1024x600:984:900x500 800x600:760:760x500; do
    screen=${case%%:*}
    expected_width=$(echo "$case" | cut -d: -f2)
    expected_minimum=$(echo "$case" | cut -d: -f3 | tr x ' ')
    screen_width=${screen%x*}
    screen_height=${screen#*x}

    : > "$work/display"
    Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb=$!
    has_display() { [ -s "$work/display" ]; }
    poll 10 has_display || fail "$screen: Xvfb did not start"
    DISPLAY=:$(cat "$work/display")
    export DISPLAY

    rm -f "$state"
    start
    set -- $(geometry)
    echo "$screen: first start at $1,$2, $3 × $4; minimum $(minimum)"
    on_screen "$@" || fail "$screen: the window is not whole on the screen: '$*'"
    [ "$3" -eq "$expected_width" ] || fail "$screen: width $3, expected $expected_width"
    [ "$(minimum)" = "$expected_minimum" ] || fail "$screen: minimum '$(minimum)', expected '$expected_minimum'"
    stop

    printf '[BrindlecoveMainWindow]\nx=0\ny=0\nwidth=3000\nheight=2000\n' > "$state"
    start
    set -- $(geometry)
    echo "$screen: a saved 3000 × 2000 frame comes back at $1,$2, $3 × $4"
    on_screen "$@" || fail "$screen: the saved frame is not whole on the screen: '$*'"
    stop

    kill "$xvfb"
    wait "$xvfb" 2>/dev/null || true
done
echo "small screen test passed"
