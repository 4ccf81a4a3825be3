# Sourced (POSIX sh) by the scripts that run the built app on the test
# display: a private home, and bounded waits for what the app does. Sourcing
# it defines functions and changes nothing else.
#
# The display is the rig's (scripts/desktop-rig): Xvfb with no window
# manager, so the app's windows are children of the root window themselves.

APP_WINDOW_TITLE='QireloAI · AI 智能体'

# private_home DIR: HOME and the XDG folders under DIR/home, and no
# accessibility bus, for a run that must not see or touch the user's own.
private_home() {
    export HOME="$1/home"
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
    export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
    export NO_AT_BRIDGE=1
    mkdir -p "$HOME"
}

# poll SECONDS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds (status 0) or SECONDS have passed (status 1).
poll() {
    _poll_end=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$_poll_end" ] || return 1
        sleep 0.1
    done
}

_app_env_gone() { ! kill -0 "$1" 2>/dev/null; }

_app_env_line_or_gone() {  # FILE TEXT PID
    grep -qF -e "$2" "$1" 2>/dev/null || { [ -n "$3" ] && _app_env_gone "$3"; }
}

# wait_for_line FILE TEXT SECONDS [PID]: until FILE has a line containing
# TEXT; gives up early once the process PID has ended. Status 0 if the line
# is there.
wait_for_line() {
    poll "$3" _app_env_line_or_gone "$1" "$2" "${4:-}" || true
    grep -qF -e "$2" "$1" 2>/dev/null
}

# wait_exit PID SECONDS: waits at most SECONDS for the background job PID to
# end; its exit status, or 124 (as timeout(1) says it) if it still runs.
wait_exit() {
    poll "$2" _app_env_gone "$1" || return 124
    wait "$1"
}

# terminate_app PID [SECONDS]: sends SIGTERM to the background job PID and
# waits at most SECONDS (20) for it to end; its exit status, 124 if it still
# runs.
terminate_app() {
    kill -TERM "$1"
    wait_exit "$1" "${2:-20}"
}

# app_toplevels PID: the ids of PID's mapped, viewable top-level windows
# (by the _NET_WM_PID that GTK sets on them), dialogs included.
app_toplevels() {
    xdotool search --all --maxdepth 1 --onlyvisible --pid "$1" 2>/dev/null || true
}

# app_windows [PID]: the ids of the mapped, viewable top-level windows with
# the main window's title; of PID only when given. GTK's other windows (its
# client leader, input-only helpers) have other names or are never mapped.
app_windows() {
    if [ $# -gt 0 ]; then
        xdotool search --all --maxdepth 1 --onlyvisible --pid "$1" --name "^$APP_WINDOW_TITLE\$" 2>/dev/null || true
    else
        xdotool search --maxdepth 1 --onlyvisible --name "^$APP_WINDOW_TITLE\$" 2>/dev/null || true
    fi
}

_app_env_has_window() { [ -n "$(app_windows "$1")" ]; }

# wait_app_window PID SECONDS: prints the id of PID's main window once it is
# mapped and viewable; status 1 if it is not within SECONDS.
wait_app_window() {
    poll "$2" _app_env_has_window "$1" || return 1
    app_windows "$1" | head -n 1
}

_app_env_focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }

# press_keys PID WINDOW KEYS...: types KEYS (xdotool's names, e.g. ctrl+w)
# on the keyboard into WINDOW, once it is checked to be still PID's viewable
# main window and has the input focus. The keys go through the X server as
# a keyboard's do, not as events sent to WINDOW: a key that closes the window
# leaves the releases that follow it nowhere to be sent.
press_keys() {
    _pk_pid=$1 _pk_window=$2
    shift 2
    app_windows "$_pk_pid" | grep -qx "$_pk_window" || return 1
    xdotool windowfocus "$_pk_window" 2>/dev/null || return 1
    poll 5 _app_env_focused "$_pk_window" || return 1
    xdotool key "$@"
}
