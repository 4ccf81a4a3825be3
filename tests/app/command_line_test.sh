#!/bin/sh
# The app's command line without a display: --help and --version print and
# exit 0 before any toolkit starts; any other argument is refused with
# status 1 and a pointer to --help, as GOption refuses one. The installed
# app is checked the same way by the package test.
set -eu
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# arguments | status | standard output has (grep -E; - for nothing) | standard error has
cases='--help|0|^用法：$|-
-h|0|--version +显示版本信息并退出|-
--version|0|^qireloai [0-9]+\.[0-9]+\.[0-9]+$|-
--version --help|0|^  -h, --help +显示帮助选项$|-
--bogus|1|-|^未知选项 --bogus$
--help file.txt|1|-|运行“qireloai --help”以查看
--deliver-notification|1|-|^未知选项 --deliver-notification$'

printf '%s\n' "$cases" | while IFS='|' read -r arguments status out err; do
    actual=0
    # shellcheck disable=SC2086 # the arguments are split on purpose
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS timeout 10 "$app" $arguments \
        >"$work/out" 2>"$work/err" || actual=$?
    [ "$actual" -eq "$status" ] || fail "qireloai $arguments: status $actual, expected $status ($(cat "$work/err"))"
    has() {  # has EXPECTED FILE
        if [ "$1" = - ]; then [ ! -s "$2" ]; else grep -qE -e "$1" "$2"; fi
    }
    has "$out" "$work/out" || fail "qireloai $arguments printed: $(cat "$work/out")"
    has "$err" "$work/err" || fail "qireloai $arguments said on standard error: $(cat "$work/err")"
done
echo "the command line answers without a display"
