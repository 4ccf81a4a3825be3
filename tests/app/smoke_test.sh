#!/bin/sh
# The built application, started from its relocatable tree on the test
# display as a user would: it loads the bundled page, comes up centred,
# remembers where the user put it, quits on Ctrl+W and on SIGTERM, and runs
# the same from a copy of the tree in another folder.
set -eu
app=$1
appdir=$(dirname "$app")/..

work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export NO_AT_BRIDGE=1
mkdir -p "$HOME"
state="$XDG_STATE_HOME/ai.qirelo.Desktop/window-state.ini"

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

start() {  # start BINARY: runs it and waits until the page has its bridge
    : > "$work/log"
    "$1" 2>"$work/log" &
    pid=$!
    for _ in $(seq 1 300); do
        grep -q '桥接语音方法：function|function' "$work/log" && break
        kill -0 "$pid" 2>/dev/null || fail "the app exited early"
        sleep 0.1
    done
    grep -q '已注入 window.VXN_NATIVE' "$work/log" || fail "the page did not load"
    window=$(xdotool search --sync --onlyvisible --name 'QireloAI · AI 智能体' | head -n 1)
    [ -n "$window" ] || fail "no window"
}

geometry() {  # prints "X Y WIDTH HEIGHT" of the window
    xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
        /^ *Width/{w=$NF} /^ *Height/{h=$NF} END{print x, y, w, h}'
}

quit_with() {  # quit_with HOW: ends the app and checks it left cleanly
    case $1 in
        ctrl-w) xdotool key --window "$window" ctrl+w ;;
        term) kill -TERM "$pid" ;;
    esac
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "exit status $status after $1"
}

# First start: centred on the 1920x1080 screen, 1200 wide, one window.
start "$app"
set -- $(geometry)
[ "$3" -eq 1200 ] || fail "width $3, expected 1200"
[ "$1" -eq 360 ] || fail "x $1: not centred"
[ "$(xdotool search --onlyvisible --name 'QireloAI · AI 智能体' | wc -l)" -eq 1 ] || fail "more than one window"
grep -q '页面加载失败' "$work/log" && fail "a load failed"

# The user moves and resizes the window, then closes it with Ctrl+W.
xdotool windowmove "$window" 100 80
xdotool windowsize "$window" 1000 700
sleep 1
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

# A copy of the tree in another folder runs the same.
mkdir -p "$work/prefix/bin"
cp "$app" "$work/prefix/bin/"
cp -r "$appdir/share" "$work/prefix/"
start "$work/prefix/bin/qireloai"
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
for _ in $(seq 1 50); do grep -q '页面加载失败' "$work/log" && break; sleep 0.1; done
grep -q '页面加载失败' "$work/log" || fail "the failing page did not fail"
sleep 0.5
kill -TERM "$pid"
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "SIGTERM did not quit while an alert was up"
wait "$pid" || fail "exit status $? after SIGTERM with an alert up"
echo "smoke test passed"
