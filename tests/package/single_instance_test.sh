#!/bin/sh
# Starting the app while it runs brings the running window to the front: the
# second process exits at once and there is still one window.
set -eu
app=$1
work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
export XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config" NO_AT_BRIDGE=1
mkdir -p "$HOME"

"$app" 2>"$work/first.log" &
first=$!
for _ in $(seq 1 300); do
    grep -q '已注入 window.VXN_NATIVE' "$work/first.log" && break
    sleep 0.1
done
grep -q '已注入 window.VXN_NATIVE' "$work/first.log" || { echo "FAIL: the first instance did not load"; exit 1; }
window=$(xdotool search --onlyvisible --name 'QireloAI · AI 智能体')
xdotool windowminimize --sync "$window" 2>/dev/null || true

start=$(date +%s)
timeout 10 "$app" 2>"$work/second.log"
status=$?
took=$(( $(date +%s) - start ))
[ "$status" -eq 0 ] || { echo "FAIL: the second instance exited with $status"; exit 1; }
[ "$took" -le 5 ] || { echo "FAIL: the second instance took ${took}s"; exit 1; }
kill -0 "$first" || { echo "FAIL: the first instance is gone"; exit 1; }
grep -q '已注入' "$work/second.log" && { echo "FAIL: the second instance loaded a page of its own"; exit 1; }
[ "$(xdotool search --onlyvisible --name 'QireloAI · AI 智能体' | wc -l)" -eq 1 ] || { echo "FAIL: not exactly one window"; exit 1; }
xwininfo -id "$window" | grep -q 'Map State: IsViewable' || { echo "FAIL: the window was not brought back"; exit 1; }
kill -TERM "$first"
wait "$first"
echo "single instance test passed"
