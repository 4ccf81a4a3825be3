#!/bin/sh
# The built app where the system refuses user namespaces, so that WebKit's
# sandbox cannot be built: in a chroot (of the whole root, bound into a
# folder), where the kernel refuses them to every process, as it does in the
# chroots and containers users start the app in. The app warns once for its
# web process and once for its recogniser, runs them unconfined and shows
# its page with the bridge. Where the system allows the sandbox, the app
# takes it without a warning.
set -eu
app=$(realpath "$1")
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
trap 'set +e; kill $(jobs -p) 2>/dev/null; wait; umount -R "$work/root" 2>/dev/null; rmdir "$work/root" 2>/dev/null; rm -rf "$work" 2>/dev/null; true' EXIT
private_home "$work"
warning='网页进程无法放进沙箱'
recognizer_warning='识别进程无法放进沙箱'

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }

# The chroot, and an ordinary user in it (WebKit run as root did not fail
# in the chroot even before the probe), need root.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a chroot needs root"
    exit 77
fi
user=nobody
group=$(id -gn "$user")

run() {  # run [chroot]: starts the app, waits until its page has the bridge, quits it
    : > "$work/log"
    if [ "${1:-}" = chroot ]; then
        # The whole system, /tmp's display and /proc included, as the user,
        # with a home and the display's cookie the user can read. The test
        # bus takes only its own user: the app runs without a session bus.
        mkdir -p "$work/root" "$work/user"
        cp "$XAUTHORITY" "$work/user/xauthority"
        chown -R "$user:$group" "$work/user"
        chmod a+x "$work"
        unshare --mount --propagation private sh -c 'mount --rbind / "$1" && exec chroot "$1" \
            setpriv --reuid="$2" --regid="$3" --clear-groups \
            env HOME="$4" XDG_RUNTIME_DIR="$4" XAUTHORITY="$4/xauthority" DBUS_SESSION_BUS_ADDRESS=disabled: "$5"' \
            sh "$work/root" "$(id -u "$user")" "$(id -g "$user")" "$work/user" "$app" 2>"$work/log" &
    else
        "$app" 2>"$work/log" &
    fi
    pid=$!
    wait_for_line "$work/log" '桥接语音方法：' 30 "$pid" || fail "the page did not get its bridge${1:+ in the $1}"
    grep -q '已注入 window.VXN_NATIVE' "$work/log" || fail "the page did not load"
    wait_app_window "$pid" 10 >/dev/null || fail "no window"
    terminate_app "$pid" || fail "exit status $?"
}

probe() { bwrap --unshare-all --die-with-parent --ro-bind / / --proc /proc --dev /dev true 2>/dev/null; }

run chroot
[ "$(grep -c "$warning" "$work/log")" -eq 1 ] || fail "not one warning about the sandbox"
grep "$warning" "$work/log" | grep -q 'bwrap' || fail "the warning does not say bwrap refused"
[ "$(grep -c "$recognizer_warning" "$work/log")" -eq 1 ] || fail "not one warning about the recogniser's sandbox"

# Outside the chroot the same system lets bwrap build its namespaces: the
# app confines its web process and says nothing.
if probe; then
    run
    if grep -q -e "$warning" -e "$recognizer_warning" "$work/log"; then fail "a sandbox warning where bwrap works"; fi
else
    echo "this system refuses the sandbox outside the chroot too: the confined start is not tried"
fi
echo "the app shows its page where the sandbox cannot be built"
