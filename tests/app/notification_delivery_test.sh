#!/bin/sh
# Delayed notifications outlive the app. The built app, run from a copy of
# its tree whose page asks for one delayed notification, is ended before the
# notification's time; it must still be shown, exactly once: through the
# user's systemd (a stand-in systemd-run on PATH that records its arguments
# and runs the timer's command when it comes due), or, where systemd-run
# fails, by the app's next start. The notification server is dunst, whose
# history shows what was shown.
set -eu
built=$1
. "$(dirname "$0")/../rig/app-env.sh"

work=$(mktemp -d)
cleanup() {
    set +e
    [ -n "${dunst:-}" ] && kill "$dunst" 2>/dev/null
    [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
    pkill -f "$work/prefix/bin/qireloai" 2>/dev/null
    rm -rf "$work"
    true
}
trap cleanup EXIT
private_home "$work"
store="$XDG_STATE_HOME/ai.qirelo.Desktop/pending-notifications.json"

# The app's tree, with a page of the test's own.
mkdir -p "$work/prefix/bin"
cp "$built" "$work/prefix/bin/qireloai"
cp -r "$(dirname "$built")/../share" "$work/prefix/"
app="$work/prefix/bin/qireloai"
www="$work/prefix/share/qireloai/www"

# Stand-ins for systemd-run: one that behaves as the user's systemd would,
# one that fails as it does where no user service manager runs.
mkdir -p "$work/systemd" "$work/no-systemd"
cat > "$work/systemd/systemd-run" <<STANDIN
#!/bin/sh
printf '%s\n' "\$@" > "$work/systemd-run.args"
delay=
while [ \$# -gt 0 ]; do
    case \$1 in
        --on-active=*ms) delay=\${1#--on-active=}; delay=\${delay%ms} ;;
        --setenv=*) export "\${1#--setenv=}" ;;
        --) shift; break ;;
    esac
    shift
done
[ -n "\$delay" ] || { echo "stand-in: no --on-active" >&2; exit 1; }
( sleep "\$(awk "BEGIN { print \$delay / 1000 }")"; exec "\$@" ) </dev/null >/dev/null 2>&1 &
STANDIN
printf '#!/bin/sh\necho "Failed to connect to bus: No medium found" >&2\nexit 1\n' > "$work/no-systemd/systemd-run"
chmod +x "$work/systemd/systemd-run" "$work/no-systemd/systemd-run"
base_path=$PATH

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }
now() { date +%s.%N; }
elapsed_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

server_named() {  # true while some process owns the notification server's bus name
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q 'boolean true'
}
server_unnamed() { ! server_named; }

dunst_answers() { kill -0 "$dunst" 2>/dev/null && dunstctl count history >/dev/null 2>&1; }
dunst_answers_or_gone() { dunst_answers || ! kill -0 "$dunst" 2>/dev/null; }

start_dunst() {  # a new server: an empty history
    if [ -n "${dunst:-}" ]; then
        kill "$dunst" 2>/dev/null || true
        wait "$dunst" 2>/dev/null || true
    fi
    # The bus lets go of the old server's name when it notices the old
    # connection closed, which on a busy machine can come after the new server
    # asks for the name; a server that cannot have the name exits.
    poll 10 server_unnamed || fail "the notification server's name is still owned"
    printf '[global]\n    format = "%%s %%b"\n    stack_duplicates = false\n' > "$work/dunstrc"
    for _try in 1 2 3; do
        dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
        dunst=$!
        poll 20 dunst_answers_or_gone
        dunst_answers && return
        kill "$dunst" 2>/dev/null || true
        wait "$dunst" 2>/dev/null || true
    done
    cat "$work/dunst.log" >&2
    fail "dunst did not start"
}

closed_all() {  # closes what the server shows; true once nothing is left on screen or waiting
    dunstctl close-all >/dev/null 2>&1 || true
    [ "$(dunstctl count displayed)" -eq 0 ] && [ "$(dunstctl count waiting)" -eq 0 ]
}

shown() {  # shown TITLE: how many notifications with that title the server got
    poll 5 closed_all || echo "dunst still shows notifications after close-all" >&2
    dunstctl history | grep -c "\"data\" : \"$1\"" || true
}

is_shown() { [ "$(shown "$1")" -ge 1 ]; }

wait_shown() {  # wait_shown TITLE SECONDS: until it is shown, or fail
    poll "$2" is_shown "$1" || fail "'$1' not shown within $2 s"
}

# A page that asks for one notification AFTER seconds from now, with a title
# and body no command line may see, and tells the test its answer through a
# notification of its own.
schedule_page() {
    cat > "$www/index.html" <<PAGE
<!doctype html><meta charset="utf-8"><title>定时</title><script>
(function ask() {
    if (!window.VXN_NATIVE) return setTimeout(ask, 50);
    VXN_NATIVE.notify({title: '到时提醒', body: '--help \$(touch $work/pwned) \`touch $work/pwned\`', afterSeconds: $1})
        .then(r => VXN_NATIVE.notify({title: '已答复', body: r.message}));
})();
</script>
PAGE
}
plain_page() { printf '<!doctype html><meta charset="utf-8"><title>平常</title>\n' > "$www/index.html"; }

start_app() {  # start_app PATH-FOLDER
    : > "$work/log"
    PATH="$1:$base_path" "$app" 2>"$work/log" &
    pid=$!
    wait_for_line "$work/log" '已注入 window.VXN_NATIVE' 30 "$pid" && return
    kill -0 "$pid" 2>/dev/null || fail "the app exited early"
    fail "the page did not load"
}

end_app() {  # end_app SIGNAL
    kill "-$1" "$pid"
    status=0
    wait_exit "$pid" 20 2>/dev/null || status=$?
    [ "$status" -ne 124 ] || fail "the app still runs 20 s after SIG$1"
    pid=
}

scheduled() {  # starts the app with the scheduling page; waits for its answer
    rm -f "$store" "$work/systemd-run.args"
    start_dunst
    schedule_page "$2"
    start_app "$1"
    wait_shown '已答复' 10
    dunstctl history | grep -q '"data" : "通知已创建"' || fail "the page was not told 通知已创建"
    asked=$(now)
}

stored_count() { grep -o '"id":' "$store" 2>/dev/null | wc -l; }

# 1, 2: ended by SIGTERM or SIGKILL, delivered at its time by the service
# manager's start of the app.
for signal in TERM KILL; do
    scheduled "$work/systemd" 3
    [ "$(stored_count)" -eq 1 ] || fail "$signal: not in the store before the answer"
    poll 10 test -s "$work/systemd-run.args" || fail "$signal: not handed to systemd-run"
    end_app "$signal"
    [ "$(shown '到时提醒')" -eq 0 ] || fail "$signal: shown before its time"
    wait_shown '到时提醒' 10
    took=$(elapsed_since "$asked")
    awk -v t="$took" 'BEGIN { exit !(t >= 2 && t <= 7) }' || fail "$signal: shown after $took s, not at about 3 s"
    sleep 1  # a second showing would come now
    [ "$(shown '到时提醒')" -eq 1 ] || fail "$signal: shown more than once"
    [ "$(stored_count)" -eq 0 ] || fail "$signal: still in the store after it was shown"
    grep -q -- '--deliver-notification=' "$work/systemd-run.args" || fail "$signal: no delivery command"
    grep -q -- '--on-active=' "$work/systemd-run.args" || fail "$signal: no relative timer"
    grep -q -e 'touch' -e 'help' "$work/systemd-run.args" && fail "$signal: page text on the command line"
    [ -e "$work/pwned" ] && fail "$signal: the page's text ran as a command"
    echo "ok: ended by SIG$signal, shown once by the timer after $took s"
done

# 3: no service manager; the app comes back after the time: shown at start, once.
scheduled "$work/no-systemd" 3
wait_for_line "$work/log" 'systemd' 10 "$pid" || fail "the failed hand-over was not logged"
end_app TERM
sleep 4  # past its time, with the app closed
[ "$(shown '到时提醒')" -eq 0 ] || fail "shown while the app was closed, with no timer"
plain_page
start_app "$work/no-systemd"
wait_shown '到时提醒' 8
sleep 2  # a second showing would come now
[ "$(shown '到时提醒')" -eq 1 ] || fail "shown more than once at start"
end_app TERM
start_app "$work/no-systemd"
sleep 3  # past the start's look at what came due
[ "$(shown '到时提醒')" -eq 1 ] || fail "shown again at a later start"
end_app TERM
echo "ok: no service manager, shown once at the next start"

# 4: no service manager; the app comes back before the time: shown once, at its time.
scheduled "$work/no-systemd" 6
end_app TERM
plain_page
start_app "$work/no-systemd"
wait_shown '到时提醒' 12
took=$(elapsed_since "$asked")
awk -v t="$took" 'BEGIN { exit !(t >= 5 && t <= 10) }' || fail "restarted: shown after $took s, not at about 6 s"
sleep 3
[ "$(shown '到时提醒')" -eq 1 ] || fail "restarted before its time: shown more than once"
end_app TERM
echo "ok: restarted before its time, shown once after $took s"

# 5: the app still runs when the timer fires: the two race, one wins.
scheduled "$work/systemd" 3
wait_shown '到时提醒' 10
sleep 3
[ "$(shown '到时提醒')" -eq 1 ] || fail "the running app and the timer both showed it"
end_app TERM
echo "ok: the running app and the timer, shown once"
# 6: the service manager lost the timer (its timers end with a logout or a
# reboot; here the hand-over failed), and the app is started and closed
# again before the time: that start hands it over again, and the timer
# shows it, once.
scheduled "$work/no-systemd" 12
end_app TERM
plain_page
start_app "$work/systemd"
poll 10 test -s "$work/systemd-run.args" || fail "a start did not hand the stored notification over again"
grep -q -- '--deliver-notification=' "$work/systemd-run.args" || fail "restarted: no delivery command"
end_app TERM
[ "$(shown '到时提醒')" -eq 0 ] || fail "restarted: shown before its time (start the app sooner)"
wait_shown '到时提醒' 15
took=$(elapsed_since "$asked")
awk -v t="$took" 'BEGIN { exit !(t >= 11 && t <= 16) }' || fail "handed over again: shown after $took s, not at about 12 s"
sleep 1
[ "$(shown '到时提醒')" -eq 1 ] || fail "handed over again: shown more than once"
[ "$(stored_count)" -eq 0 ] || fail "handed over again: still in the store after it was shown"
echo "ok: closed before its time after a start that handed it over again, shown once after $took s"

# 7: a store that cannot be written (here a folder in its place): the page
# is told so, and nothing is shown later.
rm -f "$store" "$work/systemd-run.args"
mkdir -p "$store"
start_dunst
schedule_page 2
start_app "$work/systemd"
wait_shown '已答复' 10
dunstctl history | grep -q '"data" : "通知创建失败：无法保存延时通知"' || fail "the page was not told that nothing was stored"
sleep 3
[ "$(shown '到时提醒')" -eq 0 ] || fail "shown although the page was told it failed"
[ -e "$work/systemd-run.args" ] && fail "handed over although it was not stored"
end_app TERM
rmdir "$store"
echo "ok: a store that cannot be written, the page told so"
echo "notification delivery test passed"
