#!/bin/sh
# Starting the app while it runs brings the running window to the front: the
# second process exits at once and there is still one window.
set -eu
app=$1
. "$(dirname "$0")/../rig/app-env.sh"
work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
private_home "$work"

fail() { echo "FAIL: $*"; exit 1; }
hidden() { [ -z "$(app_windows "$first")" ]; }
shown() { [ -n "$(app_windows "$first")" ]; }

"$app" 2>"$work/first.log" &
first=$!
wait_for_line "$work/first.log" '已注入 window.VXN_NATIVE' 30 "$first" || fail "the first instance did not load"
window=$(wait_app_window "$first" 10) || fail "the first instance has no window"
# The display has no window manager to minimize the window; unmapping it is
# what one does to a minimized window, and presenting it maps it again.
xdotool windowunmap "$window"
poll 5 hidden || fail "the window could not be hidden"

start=$(date +%s)
status=0
timeout 10 "$app" 2>"$work/second.log" || status=$?
took=$(( $(date +%s) - start ))
[ "$status" -eq 0 ] || fail "the second instance exited with $status"
[ "$took" -le 5 ] || fail "the second instance took ${took}s"
kill -0 "$first" || fail "the first instance is gone"
grep -q '已注入' "$work/second.log" && fail "the second instance loaded a page of its own"
poll 5 shown || fail "the window was not brought back"
[ "$(app_windows)" = "$window" ] || fail "not exactly one window: $(app_windows | tr '\n' ' ')"
terminate_app "$first" || fail "the first instance exited with $? after SIGTERM"
echo "single instance test passed"
