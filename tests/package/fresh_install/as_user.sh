#!/bin/sh
# as_user.sh MODE: runs inside the fresh system as an ordinary user, on a
# virtual display with a session bus of its own (in_fresh_root.sh starts it
# so), against the installed /usr/bin/qireloai.
#   page:  the bundled page loads and gets its bridge; a font with Chinese
#          glyphs is there; a picture of the screen, once the page shows
#          its bridge connected, is left in ~/page.xwd.
#   saves: with saves.html as the installed page: a PNG and a WebP picture
#          save through the bridge, and the page's notifications with the
#          answers reach a notification server (dunst) started here.
set -eu
mode=$1
log=$HOME/qireloai-$mode.log

fail() {
    echo "FAIL: $*"
    [ -s "$log" ] && sed 's/^/    app: /' "$log"
    exit 1
}

start_app() {
    /usr/bin/qireloai >"$log" 2>&1 &
    app=$!
    # A first start on a new system also builds the font cache.
    for _ in $(seq 1 1200); do
        grep -q '已注入 window.VXN_NATIVE' "$log" && return
        kill -0 "$app" 2>/dev/null || fail "the app exited before its page loaded"
        sleep 0.1
    done
    fail "the page did not load within 120 s"
}

stop_app() {
    kill -TERM "$app"
    status=0
    wait "$app" || status=$?
    [ "$status" -eq 0 ] || fail "the app exited with status $status after SIGTERM"
}

# png_size FILE: "WIDTH HEIGHT" of a PNG file, or nothing when it is not one.
# shows_connected FILE: whether the screen picture FILE (xwd, 24-bit colour
# in either byte order) has at least 20 pixels of the
# colour the bundled page gives the dot beside "原生桥" once its bridge is
# connected (#1F8A4C in resources/www/style.css).
shows_connected() {
    [ "$(LC_ALL=C grep -aoP '\x4c\x8a\x1f|\x1f\x8a\x4c' "$1" | wc -l)" -ge 20 ]
}

png_size() {
    [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = "89504e470d0a1a0a" ] || return 0
    od -An -tu1 -j16 -N8 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4,
                                             $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'
}

case $mode in
page)
    start_app
    echo "ok: the installed app loaded its page: $(grep -o '已注入 window.VXN_NATIVE.*' "$log" | head -n 1)"
    if grep -q '网页进程无法放进沙箱' "$log"; then
        echo "note: the web process runs unconfined here: $(grep -o '网页进程无法放进沙箱.*' "$log")"
    else
        echo "ok: the web process runs in WebKit's sandbox"
    fi
    fonts=$(fc-list :lang=zh family | sort -u | tr '\n' ';')
    [ -n "$fonts" ] || fail "no font has Chinese glyphs (fc-list :lang=zh is empty)"
    echo "ok: fonts with Chinese glyphs: $fonts"
    # The page paints its bridge's state a frame or more after the bridge
    # is set: the picture is the first that shows it connected.
    for _ in $(seq 1 100); do
        xwd -root -silent >"$HOME/page.xwd"
        shows_connected "$HOME/page.xwd" && break
        sleep 0.2
    done
    shows_connected "$HOME/page.xwd" || fail "the page did not show its bridge connected within 20 s"
    echo "ok: the page shows its bridge connected"
    stop_app
    ;;
saves)
    printf '[global]\n    format = "%%s %%b"\n    stack_duplicates = false\n' >"$HOME/dunstrc"
    dunst -config "$HOME/dunstrc" >"$HOME/dunst.log" 2>&1 &
    dunst=$!
    for _ in $(seq 1 100); do dunstctl count history >/dev/null 2>&1 && break; sleep 0.1; done
    dunstctl count history >/dev/null 2>&1 || fail "dunst did not start"
    start_app
    history=""
    for _ in $(seq 1 150); do
        dunstctl close-all >/dev/null 2>&1 || true
        history=$(dunstctl history)
        case $history in *'保存检查 WebP'*) break ;; esac
        sleep 0.2
    done
    for check in 'PNG check-png.png 4 3' 'WebP check-webp.png 5 2'; do
        set -- $check
        case $history in
            *"\"data\" : \"保存检查 $1\""*) ;;
            *) fail "no notification with the answer to the $1 save reached dunst" ;;
        esac
        answer=$(printf '%s\n' "$history" | grep -o "\"data\" : \"[^\"]*$2\"" | head -n 1)
        case $answer in
            *"成功：未获得相册权限，已保存到 "*) ;;
            *) fail "$1: the page was answered $(printf '%s\n' "$history" | sed -n 's/.*"data" : "\(失败：[^"]*\)".*/\1/p' | head -n 1)" ;;
        esac
        file=${answer#*已保存到 }
        file=${file%\"}
        size=$(png_size "$file")
        [ "$size" = "$3 $4" ] || fail "$1: $file is not a $3 × $4 PNG picture (size: '$size')"
        echo "ok: $1 saved through the bridge, $file is a $3 × $4 PNG; the answer came as a notification"
    done
    stop_app
    kill "$dunst"
    ;;
*)
    echo "as_user.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac
