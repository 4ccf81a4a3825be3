#!/bin/sh
# The app as the keyboard and assistive technology meet it: Alt+V opens the
# 视图 menu (a popup window comes up) and R in it chooses 重新加载 (the page
# loads again and gets its bridge again), and the accessibility bus names the
# application QireloAI, while the window's class stays the app id that the
# desktop entry's StartupWMClass names.
set -eu
app=$1
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
a11y='' registry=''
cleanup() {
    set +e
    kill $(jobs -p) 2>/dev/null
    # The registry the accessibility bus started, then the bus's launcher,
    # which takes the bus with it.
    [ -n "$registry" ] && kill "$registry" 2>/dev/null
    [ -n "$a11y" ] && kill "$a11y" 2>/dev/null && wait "$a11y" 2>/dev/null
    rm -rf "$work" 2>/dev/null
    true
}
trap cleanup EXIT
private_home "$work"
# This test is about the accessibility bus: the app is to find one.
unset NO_AT_BRIDGE

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

# The rig's session bus starts nothing on demand: the accessibility bus is
# started here, as a desktop session starts it.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/a11y.log" 2>&1 &
a11y=$!
a11y_up() { gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress >/dev/null 2>&1; }
poll 10 a11y_up || fail "no accessibility bus"
address=$(gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress | sed "s/^('\(.*\)',)$/\1/")

"$app" 2>"$work/log" &
pid=$!
wait_for_line "$work/log" '已注入 window.VXN_NATIVE' 30 "$pid" || fail "the page did not load"
window=$(wait_app_window "$pid" 10) || fail "no window"

# The names of the applications on the accessibility bus, one a line.
application_names() {
    gdbus call --address "$address" -d org.a11y.atspi.Registry -o /org/a11y/atspi/accessible/root \
        -m org.a11y.atspi.Accessible.GetChildren 2>/dev/null \
        | grep -o "('[^']*', objectpath '[^']*')" | sed "s/('\([^']*\)', objectpath '\([^']*\)')/\1 \2/" \
        | while read -r name path; do
            gdbus call --address "$address" -d "$name" -o "$path" -m org.freedesktop.DBus.Properties.Get \
                org.a11y.atspi.Accessible Name 2>/dev/null | sed -n "s/^(<'\(.*\)'>,)$/\1/p"
        done
}
named() { application_names | grep -qx 'QireloAI'; }
# The registry that asking it started, to be ended with the bus.
registry=$(gdbus call --address "$address" -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.GetConnectionUnixProcessID org.a11y.atspi.Registry 2>/dev/null \
    | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p') || true
poll 10 named || fail "the accessibility bus names no application QireloAI: '$(application_names | tr '\n' ' ')'"

class=$(xprop -id "$window" WM_CLASS)
[ "$class" = 'WM_CLASS(STRING) = "QireloAI", "ai.qirelo.Desktop"' ] || fail "window class: $class"

[ "$(app_toplevels "$pid" | wc -l)" -eq 1 ] || fail "more than one window before the keys"
press_keys "$pid" "$window" alt+v || fail "the window to press Alt+V in is gone"
menu_up() { [ "$(app_toplevels "$pid" | wc -l)" -eq 2 ]; }
poll 5 menu_up || fail "Alt+V opened no menu"
xdotool key r
injections() { grep -c '已注入 window.VXN_NATIVE' "$work/log"; }
reloaded() { [ "$(injections)" -eq 2 ]; }
poll 15 reloaded || fail "R in the open menu did not reload the page"
menu_gone() { [ "$(app_toplevels "$pid" | wc -l)" -eq 1 ]; }
poll 5 menu_gone || fail "the menu stayed open"

terminate_app "$pid" || fail "exit status $?"
echo "menu keys test passed"
