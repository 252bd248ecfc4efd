#!/bin/sh
# Runs a command against a private X server (Xvfb). Xvfb chooses a free
# display number itself and reports it on a descriptor (-displayfd), so runs
# in parallel never race for the same display.
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "Xvfb is not installed (scripts/deps.sh installs it)" >&2
    exit 1
fi
tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
i=0
while [ ! -s "$tmp/display" ]; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 $xvfb 2>/dev/null; then
        echo "Xvfb did not start:" >&2
        cat "$tmp/xvfb.log" >&2
        exit 1
    fi
    sleep 0.05
done
DISPLAY=":$(head -n 1 "$tmp/display")" QT_QPA_PLATFORM=xcb "$@"
