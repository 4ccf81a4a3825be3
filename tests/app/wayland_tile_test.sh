#!/bin/sh
# The window in a tile smaller than its minimum, on a Wayland desktop that
# tiles (sway, headless, with a 1080p output whose gaps leave tiles 480 px
# tall): GDK on Wayland reports the whole monitor as the work area, so the
# minimum fitted to it is still 640 tall; a placed window must take the tile
# it is given, or the page's bottom is off screen. Floated again, the window
# gets its minimum back. What the app asks the compositor for is read from
# its own Wayland traffic (its window geometry requests).
set -eu
app=$(realpath "$1")
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
sway=""
trap 'set +e; kill $(jobs -p) $sway 2>/dev/null; wait; rm -rf "$work" 2>/dev/null; true' EXIT
private_home "$work"

fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/sway.log" ] && tail -n 20 "$work/sway.log" >&2
    [ -f "$work/log" ] && grep -v '^\[' "$work/log" | tail -n 40 >&2
    exit 1
}

command -v sway >/dev/null || fail "sway is not installed (scripts/install-deps installs it)"

# sway refuses to run as root: as root, the compositor and the app run as an
# ordinary user, without the test's session bus (it takes only its own user).
as_user=""
if [ "$(id -u)" -eq 0 ]; then
    as_user="setpriv --reuid=$(id -u nobody) --regid=$(id -g nobody) --clear-groups"
    export DBUS_SESSION_BUS_ADDRESS=disabled:
fi
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
chmod a+x "$work"
[ -z "$as_user" ] || chown -R nobody "$XDG_RUNTIME_DIR" "$work/home"

cat >"$work/sway.config" <<'CONFIG'
output HEADLESS-1 resolution 1920x1080
gaps vertical 300
default_border none
xwayland disable
CONFIG

WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    $as_user sway -c "$work/sway.config" >"$work/sway.log" 2>&1 &
sway=$!
has_socket() { [ -S "$XDG_RUNTIME_DIR/wayland-1" ] && ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock >/dev/null 2>&1; }
poll 10 has_socket || fail "sway did not start"
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n 1)
export SWAYSOCK

WAYLAND_DISPLAY=wayland-1 GDK_BACKEND=wayland WAYLAND_DEBUG=client DISPLAY= $as_user "$app" 2>"$work/log" &
pid=$!
wait_for_line "$work/log" '已注入 window.VXN_NATIVE' 40 "$pid" || fail "the page did not load on sway"

geometry() {  # "WIDTH HEIGHT" of the app's last window geometry request
    grep -o 'xdg_surface@[0-9]*\.set_window_geometry([0-9, -]*)' "$work/log" | tail -n 1 \
        | sed 's/.*(\(.*\))/\1/' | awk -F', ' '{ print $3, $4 }'
}
fits_tile() { [ "$(geometry)" = "1920 480" ]; }
poll 10 fits_tile || fail "the tiled window is '$(geometry)', not the 1920 480 tile"

swaymsg "[pid=$pid] floating enable, resize set 600 400" >/dev/null || fail "swaymsg"
at_least_minimum() {
    set -- $(geometry)
    [ "$#" -eq 2 ] && [ "$1" -ge 900 ] && [ "$2" -ge 640 ] && [ "$2" -lt 1080 ]
}
poll 10 at_least_minimum || fail "the floating window is '$(geometry)', below its 900 × 640 minimum"

terminate_app "$pid" || fail "exit status $?"
echo "wayland tile test passed"
