#!/bin/sh
# Builds the .deb, has lintian check it, checks that it depends on what the
# app loads at run time, installs it into this machine, checks that its
# binaries are stripped and hardened and that its copyright file covers
# every library it bundles, that its manual page and command line answer,
# that the AppArmor profile is put in place only where AppArmor can read it,
# starts the installed /usr/bin/qireloai on the test display and sees the
# bundled page load with its bridge, then removes the package again.
set -eu
build=$1

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing a package needs root"
    exit 77
fi

work=$(mktemp -d)
# An AppArmor ABI this test makes, to see the profile put in place; a
# system's own is left alone.
fake_abi=
fake_abi_dir=
trap 'set +e; kill $(jobs -p) 2>/dev/null; dpkg -s qireloai >/dev/null 2>&1 && apt-get remove -y -q qireloai >/dev/null; [ -z "$fake_abi" ] || rm -f "$fake_abi"; [ -z "$fake_abi_dir" ] || rmdir "$fake_abi_dir"; rm -rf "$work" 2>/dev/null; true' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/qireloai_*_*.deb)
echo "built $(basename "$deb"): $(stat -c %s "$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
[ -n "$(dpkg-deb -f "$deb" Homepage)" ] || { echo "FAIL: no Homepage"; exit 1; }

# A distribution would take it: neither errors nor warnings from lintian.
lintian --fail-on error,warning --display-info "$deb" || { echo "FAIL: lintian found errors or warnings in the package"; exit 1; }

# What the app loads without linking to it is depended on. One relation a
# line, versions left out.
relations=$(printf '%s\n' "$depends" | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/  */ /g' -e 's/^ //' -e 's/ $//')
depends_on() { printf '%s\n' "$relations" | grep -qx "$1"; }
# A font with Chinese glyphs: a relation whose every alternative is one.
printf '%s\n' "$relations" | grep -qxE '(fonts-noto-cjk|fonts-wqy-microhei|fonts-wqy-zenhei)( \| (fonts-noto-cjk|fonts-wqy-microhei|fonts-wqy-zenhei))*' \
    || { echo "FAIL: no dependency on a font with Chinese glyphs"; exit 1; }
# WebKit's sandbox needs both: without them the web process runs unconfined.
for tool in bubblewrap xdg-dbus-proxy; do
    depends_on "$tool" || { echo "FAIL: no dependency on $tool"; exit 1; }
done
# gdk-pixbuf's loader for every picture format the page guide says saveImage
# takes, by the package that holds it on Debian 12.
loaders='PNG libgdk-pixbuf-2.0-0
JPEG libgdk-pixbuf-2.0-0
GIF libgdk-pixbuf-2.0-0
BMP libgdk-pixbuf-2.0-0
WebP webp-pixbuf-loader'
guide="$(dirname "$0")/../../docs/page-api.md"
formats=$(sed -n 's/.*format the desktop reads (\([^)]*\)).*/\1/p' "$guide" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -v '^…$')
[ -n "$formats" ] || { echo "FAIL: found no list of picture formats in $guide"; exit 1; }
for format in $formats; do
    package=$(printf '%s\n' "$loaders" | awk -v f="$format" '$1 == f { print $2 }')
    [ -n "$package" ] || { echo "FAIL: $guide promises $format: name the package of its loader here and depend on it"; exit 1; }
    depends_on "$package" || { echo "FAIL: $format pictures need $package, which the package does not depend on"; exit 1; }
done
echo "depends on a Chinese font and on the loaders of $(echo $formats)"

DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null

test -x /usr/bin/qireloai
test -f /usr/share/qireloai/www/index.html
test -f /usr/lib/qireloai/web-extensions/qireloai-web-process.so
test -x /usr/lib/qireloai/qireloai-speech
test -f /usr/lib/qireloai/libsherpa-onnx-c-api.so
test -f /usr/lib/qireloai/libonnxruntime.so
test -f /usr/share/applications/ai.qirelo.Desktop.desktop
test -f /usr/share/metainfo/ai.qirelo.Desktop.metainfo.xml
test -f /usr/share/icons/hicolor/scalable/apps/ai.qirelo.Desktop.svg

# Every ELF file is stripped, without the compilers' .comment section.
for file in $(dpkg -L qireloai); do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    case $(file -b "$file") in
        ELF*"not stripped"*) echo "FAIL: $file is not stripped"; exit 1 ;;
        ELF*) ! readelf -S -W "$file" | grep -q ' \.comment ' || { echo "FAIL: $file has a .comment section"; exit 1; } ;;
    esac
done
# The app's own binaries have Debian's hardening: full RELRO with BIND_NOW,
# the stack protector, and fortified libc calls (in at least one of them:
# a binary that calls no function with a checked variant has none).
fortified=
for file in /usr/bin/qireloai /usr/lib/qireloai/qireloai-speech /usr/lib/qireloai/web-extensions/qireloai-web-process.so; do
    readelf -l -W "$file" | grep -q GNU_RELRO || { echo "FAIL: $file has no RELRO"; exit 1; }
    readelf -d -W "$file" | grep -qE '\(FLAGS(_1)?\) .*(BIND_NOW| NOW)' || { echo "FAIL: $file is not linked with BIND_NOW"; exit 1; }
    readelf --dyn-syms -W "$file" | grep -q ' __stack_chk_fail' || { echo "FAIL: $file has no stack protector"; exit 1; }
    if readelf --dyn-syms -W "$file" | grep -qE ' __[a-z_]+_chk(@|$)'; then fortified=yes; fi
done
[ -n "$fortified" ] || { echo "FAIL: no binary calls fortified libc functions"; exit 1; }

# The manual page, and the command line without a display.
man -l /usr/share/man/man1/qireloai.1.gz 2>/dev/null | grep -q 'qireloai' || { echo "FAIL: no manual page"; exit 1; }
env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/qireloai --version | grep -qx "qireloai $(dpkg-deb -f "$deb" Version | sed 's/-.*//')" \
    || { echo "FAIL: the installed app's --version"; exit 1; }
env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/qireloai --help | grep -q -- '--version' || { echo "FAIL: the installed app's --help"; exit 1; }

# The AppArmor profile is put in place only where AppArmor knows its
# userns rule (the 4.0 ABI), and taken out with the package.
profile=/etc/apparmor.d/qireloai
if [ ! -e /etc/apparmor.d/abi/4.0 ]; then
    [ ! -e "$profile" ] || { echo "FAIL: the AppArmor profile was put in place for an AppArmor that cannot read it"; exit 1; }
    if [ ! -d /etc/apparmor.d/abi ]; then
        fake_abi_dir=/etc/apparmor.d/abi
        mkdir -p "$fake_abi_dir"
    fi
    fake_abi=/etc/apparmor.d/abi/4.0
    : > "$fake_abi"
    /var/lib/dpkg/info/qireloai.postinst configure
fi
cmp -s /usr/share/qireloai/apparmor/qireloai "$profile" || { echo "FAIL: the AppArmor profile is not in place"; exit 1; }
grep -qx '  userns,' "$profile" || { echo "FAIL: the AppArmor profile does not allow user namespaces"; exit 1; }

# The licences: Debian's machine-readable format, with a paragraph for each
# library the package bundles; the changelog's newest entry is this version.
copyright=/usr/share/doc/qireloai/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || { echo "FAIL: $copyright is not in the machine-readable format"; exit 1; }
for library in $(find /usr/lib/qireloai -maxdepth 1 -name '*.so*'); do
    grep -qx "Files: ${library#/}" "$copyright" || { echo "FAIL: $copyright names no licence for $library"; exit 1; }
done
zcat /usr/share/doc/qireloai/changelog.gz | head -n 1 | grep -q "^qireloai ($(dpkg-deb -f "$deb" Version)) " \
    || { echo "FAIL: the changelog's newest entry is not this version"; exit 1; }

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
export XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config" NO_AT_BRIDGE=1
mkdir -p "$HOME"
# A model for the ONNX engine: the app offers dictation once it sees one.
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
grep -q '已注入 window.VXN_NATIVE · 系统语音可用=是' "$work/log" \
    || { cat "$work/log"; echo "FAIL: the installed app did not offer dictation with the model"; exit 1; }
kill -TERM "$pid"
wait "$pid"

# The installed recogniser process loads the model with the engine beside
# it and decodes a second of sound, as the installer's check asks it to.
/usr/bin/python3 - "$XDG_DATA_HOME/ai.qirelo.Desktop/speech/zh-CN" <<'PY' || { echo "FAIL: the installed recogniser did not check the model"; exit 1; }
import os, socket, struct, subprocess, sys
os.open("/dev/null", os.O_RDONLY)  # holds descriptor 3 until the socket takes it
app, helper = socket.socketpair()
os.dup2(helper.fileno(), 3, inheritable=True)
process = subprocess.Popen(["/usr/lib/qireloai/qireloai-speech"], pass_fds=(3,))
os.close(3)
helper.close()
folder = sys.argv[1].encode()
app.sendall(struct.pack("<IB", len(folder) + 1, 20) + folder)
app.settimeout(60)
data = b""
while True:
    chunk = app.recv(65536)
    if not chunk:
        sys.exit("the recogniser ended: %s" % process.wait())
    data += chunk
    while len(data) >= 5:
        length, kind = struct.unpack("<IB", data[:5])
        if len(data) < 4 + length:
            break
        payload, data = data[5:4 + length], data[4 + length:]
        if kind == 5:
            app.close()
            process.wait(timeout=30)
            sys.exit(0 if payload == b"" else payload.decode())
PY
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q qireloai >/dev/null
test ! -e /usr/bin/qireloai
[ ! -e "$profile" ] || { echo "FAIL: the AppArmor profile stayed after removal"; exit 1; }
echo "package test passed"
