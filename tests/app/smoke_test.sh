#!/bin/sh
# The built application, started from its relocatable tree on the test
# display as a user would: it loads the bundled page, comes up centred,
# remembers where the user put it, quits on Ctrl+W and on SIGTERM, and runs
# the same from a copy of the tree in another folder.
set -eu
app=$1
appdir=$(dirname "$app")/..
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
private_home "$work"
state="$XDG_STATE_HOME/ai.qirelo.Desktop/window-state.ini"

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

start() {  # start BINARY: runs it and waits until the page has its bridge and the window is up
    : > "$work/log"
    "$1" 2>"$work/log" &
    pid=$!
    wait_for_line "$work/log" '桥接语音方法：function|function' 30 "$pid" \
        || { kill -0 "$pid" 2>/dev/null || fail "the app exited early"; }
    grep -q '已注入 window.VXN_NATIVE' "$work/log" || fail "the page did not load"
    window=$(wait_app_window "$pid" 10) || fail "no window"
}

geometry() {  # prints "X Y WIDTH HEIGHT" of the window
    xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
        /^ *Width/{w=$NF} /^ *Height/{h=$NF} END{print x, y, w, h}'
}

quit_with() {  # quit_with HOW: ends the app and checks it left cleanly
    case $1 in
        ctrl-w) press_keys "$pid" "$window" ctrl+w || fail "the window to press Ctrl+W in is gone" ;;
        term) kill -TERM "$pid" ;;
    esac
    status=0
    wait_exit "$pid" 20 || status=$?
    [ "$status" -ne 124 ] || fail "still running 20 s after $1"
    [ "$status" -eq 0 ] || fail "exit status $status after $1"
}

# First start: centred on the 1920x1080 screen, 1200 wide, one window.
start "$app"
set -- $(geometry)
[ "$3" -eq 1200 ] || fail "width $3, expected 1200"
[ "$1" -eq 360 ] || fail "x $1: not centred"
[ "$(app_toplevels "$pid" | wc -l)" -eq 1 ] || fail "more than one window"
grep -q '页面加载失败' "$work/log" && fail "a load failed"

# The user moves and resizes the window, then closes it with Ctrl+W.
moved() { [ "$(geometry)" = "100 80 1000 700" ]; }
xdotool windowmove "$window" 100 80
xdotool windowsize "$window" 1000 700
poll 10 moved || fail "the window did not move and resize: '$(geometry)'"
quit_with ctrl-w
grep -q '^\[BrindlecoveMainWindow\]' "$state" || fail "no window state written"

# Next start: the window comes back where it was left; SIGTERM quits cleanly.
start "$app"
set -- $(geometry)
[ "$1 $2 $3 $4" = "100 80 1000 700" ] || fail "restored geometry '$1 $2 $3 $4'"
quit_with term

# A corrupt state file gives the centred default.
printf '[BrindlecoveMainWindow]\nx=garbage\n' > "$state"
start "$app"
set -- $(geometry)
[ "$1" -eq 360 ] && [ "$3" -eq 1200 ] || fail "corrupt state: geometry '$*'"
quit_with term

# A copy of the tree in another folder runs the same: its page, and its
# web-process module found beside it.
mkdir -p "$work/prefix/bin"
cp "$app" "$work/prefix/bin/"
cp -r "$appdir/share" "$appdir/lib" "$work/prefix/"
start "$work/prefix/bin/qireloai"
grep -q '找不到网页进程模块' "$work/log" && fail "the copied tree did not find its web-process module"
quit_with term

# A window state from another screen, or a damaged one, comes back on screen
# and within its size.
printf '[BrindlecoveMainWindow]\nx=-100000\ny=-100000\nwidth=100000\nheight=100000\n' > "$state"
start "$work/prefix/bin/qireloai"
set -- $(geometry)
[ "$1" -ge 0 ] && [ "$2" -ge 0 ] && [ "$3" -le 1920 ] && [ "$4" -le 1080 ] || fail "damaged state: geometry '$*'"
quit_with term
grep -q "^x=-100000" "$state" && { cat "$state"; fail "the damaged frame was saved again"; }

# A page whose load fails puts up an alert; SIGTERM still quits at once.
printf '<!doctype html><title>t</title><script>setTimeout(() => { location = "missing.html"; }, 300)</script>\n' \
    > "$work/prefix/share/qireloai/www/index.html"
start "$work/prefix/bin/qireloai"
wait_for_line "$work/log" '页面加载失败' 10 "$pid" || fail "the failing page did not fail"
alert_up() { app_toplevels "$pid" | grep -qvx "$window"; }
poll 10 alert_up || fail "no alert for the failed load"
kill -TERM "$pid"
status=0
wait_exit "$pid" 5 || status=$?
[ "$status" -ne 124 ] || fail "SIGTERM did not quit while an alert was up"
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM with an alert up"
echo "smoke test passed"
