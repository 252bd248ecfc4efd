#!/bin/sh
# The kdsim command line against socat as the library's side of a pty:
# with a rule, a frame goes in, the ACK and the scripted reply come back,
# and the transcript shows both; with --protocol rba and the open example's
# scenario, the terminal answers a status request and a stored serial read
# and its record file holds both directions and is its owner's alone; as a
# HID device of the fake HID directory, a rule answers a report sent through
# the device's socket.
# Usage: cli_test.sh path/to/kdsim path/to/examples
set -u
sim=$1
examples=$2
command -v socat >/dev/null 2>&1 || { echo "socat not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() { echo "FAIL: $*"; echo "--- transcript"; cat "$dir/log"; [ -f "$dir/rec.jsonl" ] && cat "$dir/rec.jsonl"; exit 1; }

# Starts kdsim with the arguments given (after "pty --link") and waits for its pty.
start() {
    rm -f "$dir/tty"
    "$sim" "$@" >"$dir/log" 2>&1 &
    pid=$!
    i=0
    until [ -L "$dir/tty" ] && grep -q "^pty $dir/tty" "$dir/log"; do
        i=$((i + 1)); [ $i -gt 200 ] && { kill "$pid"; fail "no pty"; }
        sleep 0.05
    done
    [ "$(head -n 1 "$dir/log")" = "pty $dir/tty" ] || { kill "$pid"; fail "the first line must name the pty"; }
}

# Writes the bytes (printf escapes) to the pty and keeps what comes back
# within 3 s after, as hex.
talk() {
    printf "$1" | socat -t 3 - "FILE:$dir/tty,raw,echo=0" >"$dir/reply"
    got=$(od -v -An -tx1 "$dir/reply" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
}

"$sim" --help >/dev/null || fail "--help"
"$sim" pty --rule 'bogus => ack' >/dev/null 2>&1
[ $? -eq 2 ] || fail "a bad rule must give exit code 2"
"$sim" --protocol rba --scenario "$dir/missing.json" pty >/dev/null 2>&1
[ $? -eq 1 ] || fail "a missing scenario must give exit code 1"
"$sim" --protocol rba pty --rule 'any => ack' >/dev/null 2>&1
[ $? -eq 2 ] || fail "rules beside a protocol must give exit code 2"

# Rules.
start pty --link "$dir/tty" --auto-ack --rule 'frame:"11." => delay:10 frame:"11.00"' --for 60
talk '\00211.\003\055'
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

# The RBA terminal: "11." and the ACK of its answer, then "61.4<GS>10<FS>" and its ACK.
# The record holds what a terminal is told and typed (card numbers, PIN
# blocks): it is its owner's alone, also where an earlier run's record with
# a wider mode stood, and whatever the umask.
echo "an earlier run's record" >"$dir/rec.jsonl"
chmod 0644 "$dir/rec.jsonl"
umask 022
start --protocol rba --scenario "$examples/rba-open-isc250.json" pty --link "$dir/tty" --record "$dir/rec.jsonl" --for 60
[ "$(stat -c %a "$dir/rec.jsonl")" = "600" ] || fail "the record's mode is $(stat -c %a "$dir/rec.jsonl"), not 600"
! grep -q "earlier run" "$dir/rec.jsonl" || fail "the earlier record was not replaced"
talk '\002\061\061\056\003\055\006\002\066\061\056\064\035\061\060\034\003\036\006'
kill "$pid"
wait "$pid" 2>/dev/null
want="06 02 31 31 2e 30 30 03 2d 06 02 36 31 2e 32 34 1d 31 30 1c 38 30 30 31 32 33 34 35 03 25"
[ "$got" = "$want" ] || fail "RBA reply was '$got'"
grep -q '"dir":"in","kind":"msg","data":"61.4\\u001d10\\u001c"}' "$dir/rec.jsonl" || fail "the request is not recorded"
grep -q '"dir":"out","kind":"msg","data":"61.24\\u001d10\\u001c80012345"}' "$dir/rec.jsonl" || fail "the answer is not recorded"
# A HID device of the fake HID directory: the first line names it, its
# description and socket are there, a rule answers a report with a padded
# report (64 bytes, no id), bad settings are usage errors, and SIGTERM
# unplugs it (the directory is left empty).
hid="$dir/hid"
"$sim" hid --dir "$hid" --vendor 0acd --serial A1 >/dev/null 2>&1
[ $? -eq 2 ] || fail "hid without --product must give exit code 2"
"$sim" hid --dir "$hid" --vendor 0acd --product 10000 --serial A1 >/dev/null 2>&1
[ $? -eq 2 ] || fail "a product id beyond 16 bits must give exit code 2"
"$sim" hid --dir "$hid" --vendor 0acd --product 3820 --serial A1 --report-length 1 >/dev/null 2>&1
[ $? -eq 2 ] || fail "a report of 1 byte must give exit code 2"
"$sim" hid --dir "$hid" --vendor 0x0ACD --product 3820 --serial A1 --product-string Augusta \
    --rule 'report:7246 => report:060102' --for 60 >"$dir/log" 2>&1 &
pid=$!
i=0
until grep -q "^hid " "$dir/log"; do
    i=$((i + 1)); [ $i -gt 200 ] && { kill "$pid"; fail "no hid line"; }
    sleep 0.05
done
[ "$(head -n 1 "$dir/log")" = "hid $hid/0acd-3820-A1" ] || { kill "$pid"; fail "the first line must name the device"; }
[ -S "$hid/0acd-3820-A1/socket" ] || { kill "$pid"; fail "no socket"; }
grep -q '"vendor": 2765, "product": 14368, "product_string": "Augusta"' "$hid/0acd-3820-A1/device.json" ||
    { kill "$pid"; fail "device.json: $(cat "$hid/0acd-3820-A1/device.json")"; }
printf 'rF' | socat -t 3 - "UNIX-CONNECT:$hid/0acd-3820-A1/socket,type=5" >"$dir/reply"
got=$(od -v -An -tx1 "$dir/reply" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
want="06 01 02$(printf ' 00%.0s' $(seq 61))"
[ "$got" = "$want" ] || { kill "$pid"; fail "HID reply was '$got'"; }
grep -q '< report 72 46' "$dir/log" || { kill "$pid"; fail "the report is not in the transcript"; }
kill "$pid"
wait "$pid" 2>/dev/null
[ -z "$(ls -A "$hid")" ] || fail "the device directory is left behind: $(ls -A "$hid")"
echo "ok"
