#!/bin/sh
# The kdsim command line against socat as the library's side of a pty:
# a frame goes in, the ACK and the scripted reply come back, and the
# transcript shows both. Usage: cli_test.sh path/to/kdsim
set -u
sim=$1
command -v socat >/dev/null 2>&1 || { echo "socat not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() { echo "FAIL: $*"; echo "--- transcript"; cat "$dir/log"; exit 1; }

"$sim" --help >/dev/null || fail "--help"
"$sim" pty --rule 'bogus => ack' >/dev/null 2>&1
[ $? -eq 2 ] || fail "a bad rule must give exit code 2"

"$sim" pty --link "$dir/tty" --auto-ack --rule 'frame:"11." => delay:10 frame:"11.00"' --for 60 >"$dir/log" 2>&1 &
pid=$!
i=0
until [ -L "$dir/tty" ] && grep -q "^pty $dir/tty" "$dir/log"; do
    i=$((i + 1)); [ $i -gt 200 ] && { kill "$pid"; fail "no pty"; }
    sleep 0.05
done

# socat sends the frame, then reads for 3 s after its input ended.
printf '\00211.\003\055' | socat -t 3 - "FILE:$dir/tty,raw,echo=0" >"$dir/reply"
got=$(od -An -tx1 "$dir/reply" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
i=0
until grep -q 'disconnected' "$dir/log"; do
    i=$((i + 1)); [ $i -gt 400 ] && { kill "$pid"; fail "socat's close is not in the transcript"; }
    sleep 0.05
done
kill "$pid"
wait "$pid" 2>/dev/null
[ "$got" = "06 02 31 31 2e 30 30 03 2d" ] || fail "reply was '$got'"
grep -q '< frame 02 31 31 2E 03 2D' "$dir/log" || fail "the frame is not in the transcript"
grep -q '> 02 31 31 2E 30 30 03 2D' "$dir/log" || fail "the reply is not in the transcript"
echo "ok"
