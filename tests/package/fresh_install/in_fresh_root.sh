#!/bin/sh
# in_fresh_root.sh ROOT DEB OUT MIRROR SOURCES: scripts/check-fresh-install's
# work, run as root in a mount namespace of its own (every mount made here
# goes when it ends). Makes a minimal Debian 12 in ROOT from MIRROR, gives
# it SOURCES as its apt sources, installs DEB there as the README says, then
# runs as_user.sh as an ordinary user. Logs and the screen picture go to OUT.
set -eu
root=$1
deb=$2
out=$3
mirror=$4
sources=$5
here=$(cd "$(dirname "$0")" && pwd)

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }
# enter CMD...: CMD with the fresh system as the whole root of a mount
# namespace of its own (pivot_root, not chroot: inside a chroot the kernel
# refuses user namespaces, and with them WebKit's sandbox, as no user's
# system does).
enter() {
    unshare --mount --propagation private sh -c '
        root=$1
        shift
        mount --rbind "$root" "$root" && cd "$root" && pivot_root . . && umount -l . && cd / && exec "$@"
    ' sh "$root" "$@"
}
# in_root CMD...: CMD in the fresh system as root, with a clean environment.
in_root() {
    enter /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
# logged LOG CMD...: CMD's output into OUT/LOG; its last lines if it fails.
logged() {
    name=$1
    shift
    "$@" >"$out/$name" 2>&1 || { tail -n 40 "$out/$name"; fail "$* (log: $out/$name)"; }
}

step "debootstrap --variant=minbase bookworm from $mirror"
logged debootstrap.log debootstrap --variant=minbase bookworm "$root" "$mirror"

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
# (The fresh system is entered only once it has its /proc: umount reads it.)
echo "a minimal Debian 12: $(in_root dpkg-query -W -f='.\n' | wc -l) packages"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$sources" "$root/etc/apt/sources.list"
# Packages' scripts start no services in here.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
logged apt-update.log in_root apt-get update

name=$(basename "$deb")
cp "$deb" "$root/root/$name"
# What it would take without the recommended packages (apt answers no).
in_root sh -c 'cd /root && apt-get install --no-install-recommends --assume-no ./qireloai_*.deb' \
    >"$out/install-without-recommends.log" 2>&1 || true
echo "without Recommends, apt would say:"
grep -E '^(Need to get|After this operation|[0-9]+ upgraded)' "$out/install-without-recommends.log" | sed 's/^/    /'
step "apt-get install ./$name (as the README says, in /root of the fresh system)"
logged install.log in_root sh -c 'cd /root && apt-get install -y ./qireloai_*.deb'
grep -E '^(Need to get|After this operation|[0-9]+ upgraded)' "$out/install.log"
echo "installed: $(in_root dpkg-query -W -f='${Package} ${Version}, Installed-Size ${Installed-Size} KiB' qireloai)"
for package in webp-pixbuf-loader fonts-noto-cjk fonts-wqy-microhei fonts-wqy-zenhei systemd; do
    in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$package" 2>/dev/null | grep '^ii' || true
done

# The stand-ins for a desktop that the check drives: an X server, a session
# bus and a notification server with its control tool (dunstctl reads the
# history through systemd's busctl), fc-list, and xwd for a picture of the
# screen. They come after the app's install, which had to stand alone.
step "adding the check's tools: Xvfb, D-Bus, dunst, fontconfig, xwd"
logged tools.log in_root apt-get install -y --no-install-recommends \
    xvfb xauth dbus-daemon dbus-bin dunst systemd fontconfig x11-apps
in_root useradd --create-home --shell /bin/sh tester
uid=$(in_root id -u tester)
gid=$(in_root id -g tester)
mkdir -p "$root/opt/qireloai-check"
cp "$here/as_user.sh" "$here/../../rig/session-bus.conf" "$root/opt/qireloai-check/"

# as_user MODE: as_user.sh as the user, on a virtual display, with a session
# bus like the tests' (it starts nothing on demand: the check starts the
# notification server it reads). What the bus and the X server say goes to
# OUT/as-user-MODE.log.
as_user() {
    enter /usr/bin/setpriv --reuid="$uid" --regid="$gid" --clear-groups \
        /usr/bin/env -i HOME=/home/tester USER=tester LOGNAME=tester \
        PATH=/usr/bin:/bin LANG=C.UTF-8 NO_AT_BRIDGE=1 \
        dbus-run-session --config-file=/opt/qireloai-check/session-bus.conf -- \
        xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
        sh /opt/qireloai-check/as_user.sh "$1" </dev/null 2>"$out/as-user-$1.log"
}

step "the installed app and its page, as user tester"
as_user page
cp "$root/home/tester/page.xwd" "$out/page.xwd"
if command -v convert >/dev/null 2>&1; then
    convert "xwd:$out/page.xwd" "$out/page.png" && echo "a picture of the screen: $out/page.png"
fi
# Recommended packages may bring such a font too; one must come from what
# the package depends on.
owners=$(in_root fc-list -f '%{file}\n' :lang=zh | while read -r font; do in_root dpkg -S "$font"; done | cut -d: -f1 | sort -u)
echo "packages of the fonts with Chinese glyphs:" $owners
depended=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed -e 's/([^)]*)//' -e 's/ //g')
found=""
for package in $owners; do
    printf '%s\n' "$depended" | grep -qx "$package" && found=$package
done
[ -n "$found" ] || fail "no font with Chinese glyphs comes from a package that $name depends on"
echo "ok: $found, a dependency of the package, has Chinese glyphs"

step "saving pictures through the bridge, answers as notifications, as user tester"
www=$root/usr/share/qireloai/www
mv "$www/index.html" "$www/index.html.bundled"
cp "$here/saves.html" "$www/index.html"
as_user saves
