#!/bin/sh
# kdtool against the TCPX terminal simulator (kdsim --protocol tcpx) on a
# pty, with the example scenarios: open (serial number 78123456 from a
# Moneris number, version 01.23) with the VEGA session, the information,
# LOAs, load id and capabilities, close; a session left open; a line with
# faults; a card left in the reader at close. The simulator's record shows
# what the terminal received. Usage: kdtool_tcpx_sim_test.sh kdtool kdsim examples-dir
set -u
T=$1
SIM=$2
EX=$3
dir=$(mktemp -d)
simpid=
stop_sim() {
    [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
    simpid=
}
cleanup() {
    stop_sim
    rm -rf "$dir"
}
trap cleanup EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# start_sim SCENARIO: the terminal on $dir/tty, its record in $dir/rec.jsonl.
start_sim() {
    stop_sim
    rm -f "$dir/tty" "$dir/rec.jsonl"
    "$SIM" --protocol tcpx --scenario "$1" --record "$dir/rec.jsonl" pty --link "$dir/tty" --quiet --for 120 \
        >"$dir/sim.log" 2>&1 &
    simpid=$!
    i=0
    until [ -e "$dir/tty" ]; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "no simulator"; cat "$dir/sim.log"; exit 1; }
        sleep 0.05
    done
}
expect() { case "$out" in *"$1"*) ;; *) bad "no '$1' in: $out" ;; esac; }
recorded() { grep -c -- "$1" "$dir/rec.jsonl"; }

start_sim "$EX/tcpx-open.json"
out=$("$T" run --timeout 15000 ingenico_tcpx SERIAL "$dir/tty" info then loas then get_loadidentifier \
    then capabilities then close 2>&1)
[ $? -eq 0 ] || bad "kdtool failed: $out"
expect "open: SUCCESS (1)"
expect "serialnum=78123456"
expect "device_appver=01.23"
expect "device_kernver=04.12"
expect "device_model=iPP320"
expect "device_app=TCPX"
expect "device_has_contactless=false"
expect "loadid=5A1B2C3D"
expect "1C,22,E0F8C8,F000F0A001,yes"
expect "capabilities: 0x65201"
expect "close: SUCCESS (1)"
# The terminal's record: what the open and close sent, the session opened
# and closed (F1 packets shown decoded).
for m in '"data":"50."' '"data":"51.S"' '"data":"5D.4"' '"data":"5D.3"' '"data":"5D.5"' '"data":"60.0"' \
         '"data":"6U.0000000"' '"session opened"' '"session closed"' '"bitmap shown: 0"'; do
    [ "$(recorded "$m")" -ge 1 ] || bad "record lacks $m"
done
[ "$(recorded '"dir":"in","kind":"msg","data":"F1.\\u0000\\u001b\\u0002')" -eq 1 ] || bad "one session open"
[ "$(recorded '"dir":"in","kind":"msg","data":"F1.\\u0000\\u001b\\u0003')" -eq 1 ] || bad "one session close"

# A session left open: closed and opened again.
start_sim "$EX/tcpx-session-open.json"
out=$("$T" run --timeout 15000 ingenico_tcpx SERIAL "$dir/tty" info then close 2>&1)
expect "open: SUCCESS (1)"
expect "serialnum=80012345"
expect "device_has_contactless=true"
expect "close: SUCCESS (1)"
[ "$(recorded '"dir":"in","kind":"msg","data":"F1.\\u0000\\u001b\\u0002')" -eq 2 ] || bad "no reopen of the session"

# Trouble on the line: the open gets through it.
start_sim "$EX/tcpx-faults.json"
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" info then close 2>&1)
expect "open: SUCCESS (1)"
expect "serialnum=78123456"
expect "close: SUCCESS (1)"
[ "$(recorded '"fault: NAK"')" -eq 1 ] || bad "no NAK"
[ "$(recorded '"fault: wrong LRC"')" -eq 1 ] || bad "no wrong LRC"

# A card left in the reader: the close prompts, beeps and waits for it.
start_sim "$EX/tcpx-card-in-reader.json"
out=$("$T" run --timeout 20000 ingenico_tcpx SERIAL "$dir/tty" close 2>&1)
expect "close: SUCCESS (1)"
[ "$(recorded '"data":"58.0040  PLEASE REMOVE')" -eq 1 ] || bad "no removal prompt"
[ "$(recorded '"data":"5B.5C"')" -ge 1 ] || bad "no beep"
[ "$(recorded '"card removed"')" -eq 1 ] || bad "the card did not leave"
stop_sim

# A TCPX terminal is on a serial line only.
"$SIM" --protocol tcpx listen --for 1 >"$dir/listen.log" 2>&1
[ $? -eq 1 ] || bad "listen accepted for tcpx"
grep -q "a TCPX terminal plays on a pty" "$dir/listen.log" || bad "listen: $(cat "$dir/listen.log")"

exit $fail
