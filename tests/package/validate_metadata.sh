#!/bin/sh
# The desktop entry and the AppStream metadata pass their validators with
# nothing to say but the pedantic.
set -eu
desktop=$1
metainfo=$2
out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
case "$out" in *"W:"*|*"E:"*) exit 1 ;; esac
echo "metadata valid"
