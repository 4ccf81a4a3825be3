#!/bin/sh
# Builds the .deb, installs it into this machine, starts the installed
# /usr/bin/qireloai on the test display and sees the bundled page load with
# its bridge, then removes the package again.
set -eu
build=$1

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing a package needs root"
    exit 77
fi

work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; dpkg -s qireloai >/dev/null 2>&1 && apt-get remove -y -q qireloai >/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/qireloai_*_*.deb)
echo "built $(basename "$deb")"
dpkg-deb -f "$deb" Depends
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null

test -x /usr/bin/qireloai
test -f /usr/share/qireloai/www/index.html
test -f /usr/lib/qireloai/web-extensions/qireloai-frame-guard.so
test -f /usr/lib/qireloai/libsherpa-onnx-c-api.so
test -f /usr/lib/qireloai/libonnxruntime.so
test -f /usr/share/applications/ai.qirelo.Desktop.desktop
test -f /usr/share/metainfo/ai.qirelo.Desktop.metainfo.xml
test -f /usr/share/icons/hicolor/scalable/apps/ai.qirelo.Desktop.svg

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
export XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config" NO_AT_BRIDGE=1
mkdir -p "$HOME"
# A model for the ONNX engine: the app opens the engine's library once it
# sees one, and says so at debug level (GLib writes that on standard output).
/usr/bin/python3 "$(dirname "$0")/../dictation/sherpa/make_test_model.py" \
    "$XDG_DATA_HOME/ai.qirelo.Desktop/speech/zh-CN"
G_MESSAGES_DEBUG=QireloAI /usr/bin/qireloai >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
    grep -q '已注入 window.VXN_NATIVE' "$work/log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '已注入 window.VXN_NATIVE' "$work/log" || { cat "$work/log"; echo "FAIL: the installed app did not load its page"; exit 1; }
if grep -q '找不到网页进程模块' "$work/log"; then cat "$work/log"; echo "FAIL: the installed app did not find its web-process module"; exit 1; fi
for _ in $(seq 1 100); do
    grep -q '语音识别引擎 sherpa-onnx .* 已加载：/usr/lib/qireloai' "$work/log" && break
    sleep 0.1
done
grep -q '语音识别引擎 sherpa-onnx .* 已加载：/usr/lib/qireloai' "$work/log" \
    || { cat "$work/log"; echo "FAIL: the installed app did not load its speech engine"; exit 1; }
grep -q '已注入 window.VXN_NATIVE · 系统语音可用=是' "$work/log" \
    || { cat "$work/log"; echo "FAIL: the installed app did not offer dictation with the model"; exit 1; }
kill -TERM "$pid"
wait "$pid"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q qireloai >/dev/null
test ! -e /usr/bin/qireloai
echo "package test passed"
